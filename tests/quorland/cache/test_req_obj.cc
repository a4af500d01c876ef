// The request record: how one pool block is carved for two sets of
// parameters, what cleaning between transactions resets and keeps, and
// how the byte counters are logged and charged (not logged after a pipe,
// charged only through the top request).
#include <stdint.h>

#include "client_env.h"
#include "qfp.h"

namespace {

class ReqObj : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ce_init(); }
};

// The sizes of the pieces follow from global parameters, so the test changes those and builds a
// new pool for each set. The loop uses only EXPECT, so a failed check still reaches the lines that
// put the old values back.
TEST_F(ReqObj, CarvedInOrderForTwoParameterSets)
{
	struct pset {
		unsigned	nhdr;
		unsigned	qsl;
	} sets[] = { { 64, 16 * 1024 }, { 20, 4 * 1024 } };
	unsigned nhdr0 = qsl_test_params.http_max_hdr;
	unsigned qsl0 = qsl_test_params.qsl_buffer;

	for (const pset &ps : sets) {
		SCOPED_TRACE(ps.nhdr);
		// Both parameters must be set before the pool and the client are made, or the request
		// would be carved for the old ones.
		qsl_test_params.http_max_hdr = ps.nhdr;
		qsl_test_params.qsl_buffer = ps.qsl;
		rp_pool pool(ps.nhdr == 64 ? "ob64" : "ob20");
		ce_client c(pool);
		struct req *req = c.req;
		// The least space one http structure needs with its header slots; three of them lie in a
		// row.
		uintptr_t hl = HTTP_estimate(HTTP_Slots(ps.nhdr));
		// The expected order in memory. A piece added to the request or moved within it has to be
		// entered here at its place, as the checks compare neighbours.
		std::vector<uintptr_t> at = {
			(uintptr_t)req->http, (uintptr_t)req->http0,
			(uintptr_t)req->resp, (uintptr_t)req->qsl->wlb,
			(uintptr_t)req->qfc, (uintptr_t)req->qdc,
			(uintptr_t)req->htc, (uintptr_t)req->top,
			(uintptr_t)req->ws->s };

		EXPECT_GE(at[0], (uintptr_t)(req + 1));
		for (size_t i = 0; i < at.size(); i++) {
			EXPECT_EQ(0u, at[i] % 8) << i;
			if (i > 0) {
				EXPECT_LT(at[i - 1], at[i]) << i;
			}
		}
		// Each piece is as large as its parameters make it.
		EXPECT_GE(at[1] - at[0], hl);
		EXPECT_GE(at[2] - at[1], hl);
		EXPECT_GE(at[3] - at[2], hl);
		// The log buffer has exactly the size asked for, plus at most 7 bytes of alignment: 4096
		// may take up to 4103.
		EXPECT_GE(at[4] - at[3], (uintptr_t)ps.qsl);
		EXPECT_LT(at[4] - at[3], (uintptr_t)ps.qsl + 8);
		// Room for the peer's fields and for those the daemon adds.
		EXPECT_EQ(ps.nhdr + HTTP_OWN_RESERVE, req->http->shd);
		EXPECT_EQ(QFP_CTX_MAGIC, req->qfc->magic);
		EXPECT_EQ(HTTP_CONN_MAGIC, req->htc->magic);
		EXPECT_EQ(SC_NULL, req->htc->doclose);
		EXPECT_EQ(REQTOP_MAGIC, req->top->magic);
		// A new request is its own top until it is included by another.
		EXPECT_EQ(req, req->top->topreq);
		EXPECT_EQ(R_STP_TRANSPORT, req->req_step);
		EXPECT_EQ(SC_NULL, req->doclose);
		// NaN stands for a time not yet taken. It equals nothing, itself included, so only isnan
		// can test for it.
		EXPECT_TRUE(isnan(req->t_first) && isnan(req->t_prev) &&
		    isnan(req->t_req));
	}
	qsl_test_params.http_max_hdr = nhdr0;
	qsl_test_params.qsl_buffer = qsl0;
}

TEST_F(ReqObj, CleaningResetsSomeFlagsAndKeepsOthers)
{
	rp_pool pool("clean");
	ce_wrk w;
	ce_client c(pool);
	struct req *req = c.req;
	static struct qcf qcf = { QCF_MAGIC, nullptr, nullptr };

	// A whole transaction first, so that the cleaning meets a used request; the fields below are
	// then set by hand to values it must reset or keep.
	c.go(w.wrk, "GET", "/len/5", { "Host: a" });
	req->restarts = 3;
	req->esi_level = 0;
	req->hash_ignore_busy = req->hash_ignore_vary = 1;
	req->hash_always_miss = req->is_hit = 1;
	req->disable_esi = req->want100cont = req->late100cont = 1;
	req->is_hitmiss = req->is_hitpass = 1;
	req->doclose = SC_RX_BAD;
	req->htc->doclose = SC_RX_BAD;
	req->qcf = &qcf;
	WS_MarkOverflow(req->ws);
	// Zeroed after the transaction, so the one overflow counted below comes from the cleaning,
	// which finds the mark set above.
	memset(w.stats, 0, sizeof *w.stats);
	c.done(w.wrk);

	EXPECT_EQ(0u, req->restarts);
	// The flags are unsigned, so the sum is 0 only if each of them is.
	EXPECT_EQ(0u, req->hash_ignore_busy + req->hash_ignore_vary +
	    req->hash_always_miss + req->is_hit);
	// Not the cleaning's to reset: recv's first preparation does.
	EXPECT_EQ(1u, req->disable_esi);
	EXPECT_EQ(1u, req->want100cont);
	EXPECT_EQ(1u, req->late100cont);
	EXPECT_EQ(R_STP_TRANSPORT, req->req_step);
	EXPECT_EQ(nullptr, req->req_body_status);
	EXPECT_EQ(nullptr, req->qcf);
	EXPECT_EQ(SC_NULL, req->doclose);
	EXPECT_EQ(SC_NULL, req->htc->doclose);
	EXPECT_TRUE(isnan(req->t_first) && isnan(req->t_prev) &&
	    isnan(req->t_req));
	EXPECT_EQ(nullptr, req->qcl);
	EXPECT_EQ(1u, w.stats->ws_client_overflow);
	EXPECT_EQ(0u, req->qsl->wid.qxid);
	EXPECT_EQ(0u, req->acct.req_hdrbytes + req->acct.resp_bodybytes);
	// The cleaning left these set, so the test clears them itself before the client goes.
	req->want100cont = req->late100cont = req->disable_esi = 0;
}

// Calls the accounting directly on one request, with the other client only as its top.
TEST_F(ReqObj, AccountingLoggedAndCharged)
{
	rp_pool pool("acct");
	ce_wrk w;
	ce_client top(pool), sub(pool);
	struct row {
		const char	*name;
		bool		piped;
		bool		included;
		// The number of ReqAcct records, and the sum of the four byte counters added to the
		// worker's statistics.
		unsigned	logged;
		uint64_t	charged;
	} rows[] = {
		{ "plain", false, false, 1, 10 },
		{ "piped: charged, not logged", true, false, 0, 10 },
		{ "included: logged, charged through its top", false, true,
		  1, 0 },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct req *req = sub.req;
		memset(w.stats, 0, sizeof *w.stats);
		// Drops the records of the row before, so that those found below are this row's.
		rp_clear(req->qsl);
		req->qsl->wid = QXID_Get(w.wrk, QXID_CLIENTMARKER);
		// Different values show a swapped field. The record gives header, body and total for each
		// direction, 1 2 3 and 3 4 7, and the charge is 1 + 2 + 3 + 4 = 10.
		req->acct = { 1, 2, 3, 4 };
		req->res_mode = r.piped ? RES_PIPE : 0;
		req->top->topreq = r.included ? top.req : req;
		Req_AcctLogCharge(w.stats, req);
		std::vector<std::string> rec = rp_texts(req->qsl, SLT_ReqAcct);
		EXPECT_EQ(r.logged, rec.size());
		if (!rec.empty()) {
			EXPECT_EQ("1 2 3 3 4 7", rec[0]);
		}
		EXPECT_EQ(r.charged, w.stats->s_req_hdrbytes +
		    w.stats->s_req_bodybytes + w.stats->s_resp_hdrbytes +
		    w.stats->s_resp_bodybytes);
		// Emptied in all three rows, even when nothing was charged, so a second call cannot count
		// the same bytes again.
		EXPECT_EQ(0u, req->acct.req_hdrbytes + req->acct.req_bodybytes +
		    req->acct.resp_hdrbytes + req->acct.resp_bodybytes);
		// Mode, top and transaction id were set by hand, so they are put back by hand for the next
		// row and for the release of the client.
		req->res_mode = 0;
		req->top->topreq = req;
		req->qsl->wid.qxid = 0;
	}
}

}  // namespace
