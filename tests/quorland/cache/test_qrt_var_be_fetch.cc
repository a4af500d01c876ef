// The backend variables in real fetches against the canned director: what
// a program writes in the backend methods is what the backend is asked
// and what the cache stores, and what it reads is the fetch's own state.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qexp.h"
#include "qrt_vars.h"
#include "qxid.h"

#include "support/fetch_bed.h"

namespace {

// What the hooks saw, on the fetch's thread; read once the object is
// finished, which the busy state's lock orders after.
struct seen {
	std::vector<int64_t>	xids;
	std::vector<int64_t>	retries;
	QCL_BACKEND		backend = nullptr;
	std::string		backend_name;
	std::vector<std::string> backend_got;
	int64_t			status = 0;
	double			now = 0;
};
seen saw;

struct objcore *
miss(fb_worker &w, fb_client &c)
{
	struct objcore *oc = nullptr, *boc = nullptr;

	EXPECT_EQ(HSH_MISS, HSH_Lookup(c.req, &oc, &boc));
	QBF_Fetch(w.wrk, c.req, boc, nullptr, QBF_NORMAL);
	if (HSH_RefBoc(boc) != nullptr) {
		ObjWaitState(boc, BOS_FINISHED);
		HSH_DerefBoc(w.wrk, boc);
	}
	return (boc);
}

class BeFetch : public ::testing::Test {
protected:
	static void SetUpTestSuite() { fb_start(); }
	void SetUp() override {
		fb_reset();
		saw = seen();
	}
};

TEST_F(BeFetch, TheProgramSteersTheFetchAndTheObject)
{
	fb_worker w;
	fb.be_fetch = [](const struct qrt_ctx *ctx) {
		const char *p[] = { "/len/", "12" };
		struct strands s = { 2, p };

		saw.xids.push_back(QRT_r_bereq_xid(ctx));
		saw.retries.push_back(QRT_r_bereq_retries(ctx));
		saw.backend = QRT_r_bereq_backend(ctx);
		QRT_u_bereq_http(ctx);
		http_SetHeader(ctx->http_bereq, "X-Kept: no");
		QRT_l_bereq_url(ctx, NULL, &s);
	};
	canned.on_gethdrs = [](struct rerazad *bo) {
		saw.backend_got.clear();
		saw.backend_got.push_back(bo->bereq->hd[HTTP_HDR_URL].b);
		for (unsigned u = HTTP_HDR_FIRST; u < bo->bereq->nhd; u++)
			saw.backend_got.push_back(bo->bereq->hd[u].b);
	};
	fb.be_response = [](const struct qrt_ctx *ctx) {
		// The first answer is retried: a new transaction.
		if (QRT_r_bereq_retries(ctx) == 0) {
			QRT_handling(ctx, QCL_RET_RETRY);
			return;
		}
		saw.backend_name = QRT_r_beresp_backend_name(ctx);
		saw.status = QRT_r_beresp_status(ctx);
		saw.now = ctx->now;
		QRT_l_beresp_status(ctx, 203);
		QRT_l_beresp_ttl(ctx, 120);
		QRT_l_beresp_grace(ctx, 7);
		QRT_l_beresp_keep(ctx, 0);
		QRT_u_beresp_http(ctx);
	};

	fb_client c(w.wrk, "/program/decides");
	struct objcore *oc = miss(w, c);

	EXPECT_EQ(203, HTTP_GetStatusPack(w.wrk, oc));
	EXPECT_EQ(fb_canned(12), fb_body(w.wrk, oc));
	// The stored head keeps the body's length and nothing else the
	// backend sent.
	EXPECT_EQ("12", fb_hdr(w.wrk, oc, H_Content_Length));
	EXPECT_EQ("<none>", fb_hdr(w.wrk, oc, H_Date));
	// What the expiry goes by: the ttl from the call on.
	EXPECT_NEAR(saw.now + 120, EXP_Ttl(nullptr, oc), 1e-3);
	EXPECT_FLOAT_EQ(7, oc->grace);
	EXPECT_FLOAT_EQ(0, oc->keep);

	// The whole request was the program's: one header of its own, the
	// URL it wrote.
	EXPECT_EQ((std::vector<std::string>{ "/len/12", "X-Kept: no" }),
	    saw.backend_got);
	EXPECT_EQ(fb.dir, saw.backend);
	EXPECT_EQ("canned", saw.backend_name);
	EXPECT_EQ(200, saw.status);

	// One transaction per attempt, each read as itself.
	std::vector<uint64_t> links = c.fetches();
	ASSERT_EQ(1u, links.size());
	ASSERT_EQ(2u, saw.xids.size());
	EXPECT_EQ((int64_t)QXID_Ident(qxid_t{links[0]}), saw.xids[0]);
	EXPECT_NE(saw.xids[0], saw.xids[1]);
	EXPECT_EQ((std::vector<int64_t>{ 0, 1 }), saw.retries);
	// Its task is done with the client's session once it has ended.
	(void)fb_snap(links[0]);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

// backend_error builds the response the program asks for, and a status
// the program may not give fails the method, and with it the object.
TEST_F(BeFetch, BackendErrorStatusAndBody)
{
	fb_worker w;
	struct row {
		const char	*url;
		QCL_INT		status;
		bool		failed;
		unsigned	stored;
		std::string	body;
	} rows[] = {
		{ "/fail?404", 404, false, 404, "gone: 404" },
		{ "/fail?99", 99, true, 0, "" },
	};
	static QCL_INT want;
	for (const row &r : rows) {
		SCOPED_TRACE(r.url);
		want = r.status;
		fb.be_error = [](const struct qrt_ctx *ctx) {
			const char *p[] = { "gone: " };
			struct strands s = { 1, p };
			const char *q[] = { "gone", ": " };
			struct strands s2 = { 2, q };

			QRT_l_beresp_body(ctx, LBODY_ADD_STRING, &s);
			QRT_l_beresp_body(ctx, LBODY_SET_STRING, &s2);
			QRT_l_beresp_status(ctx, want);
			if (QRT_handled(ctx) != 0)
				return;
			const char *n[] = { QRT_INT_string(ctx, want) };
			struct strands s3 = { 1, n };
			QRT_l_beresp_body(ctx, LBODY_ADD_STRING, &s3);
		};
		fb_client c(w.wrk, r.url);
		struct objcore *oc = miss(w, c);
		EXPECT_EQ(r.failed, (oc_flags(oc) & OC_F_FAILED) != 0);
		if (!r.failed) {
			EXPECT_EQ(r.stored, HTTP_GetStatusPack(w.wrk, oc));
			EXPECT_EQ(r.body, fb_body(w.wrk, oc));
		}
		uint64_t xid = c.fetches()[0];
		qsl_snap s = fb_snap(xid);
		EXPECT_EQ(r.failed ? std::vector<std::string>{
		    "illegal beresp.status (99) (..0##)" } :
		    std::vector<std::string>{}, s.get(xid, SLT_QCL_Error));
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
}

} // namespace
