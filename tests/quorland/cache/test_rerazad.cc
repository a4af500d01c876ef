// Fetch contexts: the carving of a pool item, what a hand-out sets and a
// return clears, the BereqAcct record, a client identity too long for the
// fetch workspace, and an item too small for its pieces.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "qbo.h"
#include "qfp.h"
#include "qsc.h"
#include "qws.h"

#include "support/reqproc_env.h"

namespace {

void
qbo_once(void)
{
	static bool done;

	rp_init();
	if (!done)
		QBO_Init();
	done = true;
}

class Qbo : public ::testing::Test {
protected:
	rp_pool		pool{"qbo"};
	objenv_wrk	ew;
	struct sess	*sp = nullptr;
	struct req	*req = nullptr;

	void SetUp() override {
		qbo_once();
		sp = SES_New(&pool.pp);
		req = Req_New(sp);
	}
	void TearDown() override {
		Req_Release(req);
		SES_Rel(sp);
	}
};

bool
aligned8(const void *p)
{
	return (((uintptr_t)p & 7) == 0);
}

} // namespace

TEST_F(Qbo, hand_out_and_return)
{
	for (unsigned u = 0; u < 32; u++)
		req->digest[u] = (uint8_t)(u * 7);

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		struct rerazad *bo = QBO_GetReraZad(ew.wrk, req);
		ASSERT_NE(nullptr, bo);
		EXPECT_EQ(RERAZAD_MAGIC, bo->magic);

		// The pieces in their order, each 8-byte aligned, inside the
		// item, the workspace taking the rest.
		uint8_t *p = (uint8_t *)(bo + 1);
		const void *pieces[] = { bo->bereq0, bo->bereq, bo->beresp,
		    bo->qsl->wlb, bo->qfc, bo->ws->s };
		for (const void *q : pieces) {
			EXPECT_TRUE(aligned8(q));
			EXPECT_LE(p, (const uint8_t *)q);
			EXPECT_LT((const uint8_t *)q, bo->end);
			p = (uint8_t *)q + 1;
		}
		EXPECT_EQ(HTTP_MAGIC, bo->bereq0->magic);
		EXPECT_EQ(QFP_CTX_MAGIC, bo->qfc->magic);
		EXPECT_TRUE(QTAILQ_EMPTY(&bo->qfc->qfp));
		char id[4];
		WS_Id(bo->ws, id);
		EXPECT_STREQ("bo", id);
		EXPECT_FALSE(WS_Overflowed(bo->ws));
		EXPECT_EQ(QXID_BACKENDMARKER,
		    bo->qsl->wid.qxid & QXID_BACKENDMARKER);
		EXPECT_NE(0u, bo->qsl->wid.qxid & ~QXID_BACKENDMARKER);

		// Fresh: only do_stream set, counters and retries 0, the
		// durations unset, the deadline 0.
		EXPECT_EQ(1u, bo->do_stream);
		EXPECT_EQ(0u, bo->uncacheable | bo->is_bgfetch | bo->is_hitmiss |
		    bo->is_hitpass | bo->trace | bo->do_esi | bo->do_gzip |
		    bo->do_gunzip | bo->was_304);
		EXPECT_EQ(0u, bo->retries);
		EXPECT_EQ(0u, bo->acct.bereq_hdrbytes + bo->acct.bereq_bodybytes +
		    bo->acct.beresp_hdrbytes + bo->acct.beresp_bodybytes);
		EXPECT_TRUE(isnan(bo->t_first));
		EXPECT_TRUE(isnan(bo->t_prev));
		EXPECT_TRUE(isnan(bo->connect_timeout));
		EXPECT_TRUE(isnan(bo->first_byte_timeout));
		EXPECT_TRUE(isnan(bo->between_bytes_timeout));
		EXPECT_EQ(0., bo->task_deadline);
		EXPECT_EQ(0, memcmp(bo->digest, req->digest, 32));
		EXPECT_EQ(nullptr, bo->client_identity);
		EXPECT_EQ(nullptr, bo->qcl);
		EXPECT_EQ(nullptr, bo->bereq_orig);
		EXPECT_EQ(0, bo->buffer_body_TE[0]);
		EXPECT_EQ(0, bo->err_code);

		// Used: every field a fetch changes, up to the last member.
		bo->retries = 3;
		bo->uncacheable = bo->is_hitpass = bo->was_304 = 1;
		bo->do_stream = 0;
		bo->acct.bereq_hdrbytes = 9;
		bo->task_deadline = 5.;
		bo->err_code = 503;
		bo->buffer_body_TE[0] = 'x';
		bo->bereq_orig = bo->bereq;
		bo->all_total = 77;
		QBO_ReleaseReraZad(ew.wrk, &bo);
		EXPECT_EQ(nullptr, bo);
	}
}

TEST_F(Qbo, bereq_acct_record)
{
	struct rerazad *bo = QBO_GetReraZad(ew.wrk, req);
	uint64_t xid = bo->qsl->wid.qxid;

	bo->acct.bereq_hdrbytes = 100;
	bo->acct.bereq_bodybytes = 20;
	bo->acct.beresp_hdrbytes = 300;
	bo->acct.beresp_bodybytes = 4000;
	QBO_ReleaseReraZad(ew.wrk, &bo);

	qsl_snap snap;
	EXPECT_EQ(std::vector<std::string>{ "100 20 120 300 4000 4300" },
	    snap.get(xid, SLT_BereqAcct));
	EXPECT_EQ(1u, snap.get(xid, SLT_End).size());
	EXPECT_EQ(0u, ew.stats->ws_backend_overflow);
}

// A client identity longer than the fetch workspace costs the fetch its
// identity, not the worker its life; the overflow is counted at release.
TEST_F(Qbo, identity_too_long)
{
	std::string big(256 * 1024, 'i');

	req->client_identity = "203.0.113.9";
	struct rerazad *bo = QBO_GetReraZad(ew.wrk, req);
	ASSERT_NE(nullptr, bo->client_identity);
	EXPECT_STREQ("203.0.113.9", bo->client_identity);
	EXPECT_NE(req->client_identity, bo->client_identity);
	EXPECT_TRUE(WS_Allocated(bo->ws, bo->client_identity, -1));
	QBO_ReleaseReraZad(ew.wrk, &bo);
	EXPECT_EQ(0u, ew.stats->ws_backend_overflow);

	req->client_identity = big.c_str();
	bo = QBO_GetReraZad(ew.wrk, req);
	EXPECT_EQ(nullptr, bo->client_identity);
	EXPECT_TRUE(WS_Overflowed(bo->ws));
	// The fetch goes on with what is left.
	HTTP_Setup(bo->bereq, bo->ws, bo->qsl, SLT_BereqMethod);
	http_SetHeader(bo->bereq, "Host: example.com");
	EXPECT_TRUE(http_GetHdr(bo->bereq, H_Host, nullptr));
	QBO_ReleaseReraZad(ew.wrk, &bo);
	EXPECT_EQ(1u, ew.stats->ws_backend_overflow);
	req->client_identity = nullptr;
}

// Header and log-buffer sizes that leave no room in the item end the
// process with the carving's check.
TEST_F(Qbo, DeathItemTooSmall)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		QAS_Fail_Func = qsl_test_rm_dir;
		qsl_test_params.qsl_buffer = qsl_test_params.workspace_backend;
		(void)QBO_GetReraZad(ew.wrk, req);
	}, "p < bo->end");
}
