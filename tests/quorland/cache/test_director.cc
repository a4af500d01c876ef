// The director layer seen from a fetch: resolution through chains to a
// leaf, the leaf's head, address, cleanup and pipe, the failures a fetch
// logs, health with and without the operator's override, the change time,
// and the panic dump.
#include <gtest/gtest.h>

#include "director_env.h"

namespace {

using Dirs = DirectorBed;

/*--------------------------------------------------------------------
 * Resolution and the backend transaction.
 */

TEST_F(Dirs, GetHdrResolvesChainsAndFailsCleanly)
{
	struct tdir leaf, r1, r2, rnull, rvia;
	QCL_BACKEND l = add(&td_plain, &leaf, "leaf");
	QCL_BACKEND a = add(&td_resolver, &r1, "outer");
	QCL_BACKEND b = add(&td_resolver, &r2, "inner");
	QCL_BACKEND n = add(&td_resolver, &rnull, "nowhere");
	// Asking outer leads to inner and then to leaf, two hops. The resolver named nowhere gets no
	// next at all, so its chain ends in null.
	r1.next = b;
	r2.next = l;
	// A chain that ends in null names the director the fetch asked for.
	QCL_BACKEND viaNull = add(&td_resolver, &rvia, "via");
	// Here via hands on to nowhere, which has nothing to give. The expected error names via, the
	// director the fetch asked for, and not nowhere, where the chain broke.
	rvia.next = n;

	struct row {
		const char		*what;
		QCL_BACKEND		req;
		int			leaf_ret;
		int			ret;
		QCL_BACKEND		resp;
		std::vector<std::string> errors;
	} rows[] = {
		{ "leaf asked directly", l, 0, 0, l, {} },
		{ "two resolvers deep", a, 0, 0, l, {} },
		{ "leaf fails", a, -1, -1, l, {} },
		{ "leaf fails its own way", l, 1, 1, l, {} },
		{ "no director", nullptr, 0, -1, nullptr, { "No backend" } },
		{ "resolves to null", n, 0, -1, nullptr,
		    { "Director nowhere returned no backend" } },
		{ "null further down", viaNull, 0, -1, nullptr,
		    { "Director via returned no backend" } },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// Each row gets its own fetch, and the references it took must be gone by the next row:
		// the count of 3 expected when leaf is asked directly holds in the first row and again in
		// the fourth.
		td_fetch f;
		// Reset in place, because the director l was added with a pointer to this object. This
		// zeroes the call counters, so the checks below count one row only.
		leaf = tdir{};
		leaf.hdrs_ret = r.leaf_ret;
		QRT_Assign_Backend(&f.bo->director_req, r.req);
		// Left over from an earlier attempt: a failure must clear it.
		f.bo->director_state = DIR_S_BODY;

		EXPECT_EQ(r.ret, QDI_GetHdr(f.bo));
		EXPECT_EQ(r.resp, f.bo->director_resp);
		// Any nonzero result counts as a failure here: the leaf's -1 and its 1 both leave
		// DIR_S_NULL behind, although the result itself is passed through unchanged.
		EXPECT_EQ(r.ret == 0 ? DIR_S_HDRS : DIR_S_NULL,
		    f.bo->director_state);
		// A leaf that fails still stays in director_resp and was still called once. Only a chain
		// that reaches no leaf leaves it null.
		EXPECT_EQ(r.resp != nullptr ? 1u : 0u, leaf.n_hdrs);
		EXPECT_EQ(r.errors, f.texts(SLT_FetchError));
		if (leaf.n_hdrs > 0) {
			EXPECT_EQ(f.bo, leaf.last_ctx.bo);
			EXPECT_EQ(f.bo->qsl, leaf.last_ctx.qsl);
		}
		// The answering director holds a counted reference.
		if (r.resp != nullptr) {
			// One reference exists before the fetch and director_resp adds one, giving 2. When the
			// request names the leaf itself, director_req holds another, giving 3.
			EXPECT_EQ(r.req == l ? 3 : 2, r.resp->qdir->refcnt);
		}
		// After a failure the state is already DIR_S_NULL, so there is no transaction left to
		// finish.
		if (r.ret != 0)
			continue;

		// A kind without an address to give.
		EXPECT_EQ(nullptr, QDI_GetIP(f.bo));
		// Moves the fetch on to its body state by hand, so that the DIR_S_NULL checked below must
		// come from QDI_Finish.
		f.bo->director_state = DIR_S_BODY;
		QDI_Finish(f.bo);
		EXPECT_EQ(1u, leaf.n_finish);
		EXPECT_EQ(DIR_S_NULL, f.bo->director_state);
	}
}

TEST_F(Dirs, GetIPAsksTheAnsweringLeaf)
{
	struct tdir full, r;
	QCL_BACKEND l = add(&td_full, &full, "full");
	r.next = l;
	QCL_BACKEND a = add(&td_resolver, &r, "r");
	td_fetch f;

	QRT_Assign_Backend(&f.bo->director_req, a);
	ASSERT_EQ(0, QDI_GetHdr(f.bo));
	// The request names the resolver r, yet the address is the leaf's: QDI_GetHdr has to run
	// first, since it records who answered.
	EXPECT_EQ(reinterpret_cast<QCL_IP>(td_addr), QDI_GetIP(f.bo));
	EXPECT_EQ(f.bo, full.last_ctx.bo);
	QDI_Finish(f.bo);
	EXPECT_EQ(1u, full.n_finish);
}

TEST_F(Dirs, PipeRunsOnTheRequestsTask)
{
	struct tdir full, plain, r;
	QCL_BACKEND lf = add(&td_full, &full, "full");
	QCL_BACKEND lp = add(&td_plain, &plain, "plain");
	r.next = lf;
	QCL_BACKEND a = add(&td_resolver, &r, "r");

	struct row {
		const char			*what;
		QCL_BACKEND			req;
		const struct stream_close	*sc;
		QCL_BACKEND			resp;
		std::vector<std::string>	fetch_errors;
		std::vector<std::string>	qcl_errors;
	} rows[] = {
		{ "through a resolver", a, SC_REM_CLOSE, lf, {}, {} },
		{ "leaf without pipe", lp, SC_TX_ERROR, nullptr, {},
		    { "Backend does not support pipe" } },
		{ "no director", nullptr, SC_TX_ERROR, nullptr,
		    { "No backend" }, { "Backend does not support pipe" } },
	};
	for (const row &rw : rows) {
		SCOPED_TRACE(rw.what);
		td_fetch f;
		// The directors outlive the rows, so the counter is cleared for each. The recorded context
		// is not, which is why it is only looked at when n_pipe shows a call in this row.
		full.n_pipe = 0;
		// A request with only what a context takes from it, logging
		// into a buffer of its own.
		std::vector<uint32_t> rlog(1024);
		struct reqtop top{};
		// Zeroed memory leaves every field not set below null or 0. The EXPECT checks do not
		// return early, so the free at the end of the row is reached.
		struct req *req = static_cast<struct req *>(calloc(1,
		    sizeof *req));
		ASSERT_NE(nullptr, req);
		req->magic = REQ_MAGIC;
		req->doclose = SC_NULL;
		req->wrk = &f.wrk;
		top.magic = REQTOP_MAGIC;
		req->top = &top;
		// The length is in bytes: 1024 words of four bytes make 4096.
		QSL_Setup(req->qsl, rlog.data(), rlog.size() * 4);
		QRT_Assign_Backend(&f.bo->director_req, rw.req);

		EXPECT_EQ(rw.sc, QDI_Http1Pipe(req, f.bo));
		EXPECT_EQ(rw.resp, f.bo->director_resp);
		EXPECT_EQ(rw.fetch_errors, f.texts(SLT_FetchError));
		EXPECT_EQ(rw.qcl_errors, f.texts(SLT_QCL_Error));
		// Nothing of it goes to the request's log.
		EXPECT_EQ(req->qsl->wlb, req->qsl->wlp);
		EXPECT_EQ(rw.resp != nullptr ? 1u : 0u, full.n_pipe);
		if (full.n_pipe > 0) {
			EXPECT_EQ(req, full.last_ctx.req);
			// The pipe call is given the request's log, while the errors checked above are read
			// from the fetch.
			EXPECT_EQ(req->qsl, full.last_ctx.qsl);
			EXPECT_EQ(f.bo, full.last_ctx.bo);
		}
		free(req);
	}
}

/*--------------------------------------------------------------------
 * Health.
 */

TEST_F(Dirs, HealthAndItsOverride)
{
	struct tdir tp, tn;
	QCL_BACKEND probed = add(&td_probed, &tp, "probed");
	QCL_BACKEND plain = add(&td_plain, &tn, "plain");
	// The two times differ so that the result shows its source: 42 can only come from the probed
	// director, 100 only from the stored field.
	probed->qdir->health_changed = 100.;
	plain->qdir->health_changed = 100.;
	tp.probe_changed = 42.;

	// Only a probed director under QDI_AH_AUTO is asked. A plain one has no probe, so QDI_AH_AUTO
	// makes it healthy and shows that word, even with the probe value at 0.
	struct row {
		QCL_BACKEND			d;
		const struct qdi_ahealth	*ah;
		unsigned			probe;
		unsigned			healthy;
		qtim_real			changed;
		bool				asked;
		const char			*shown;
	} rows[] = {
		{ probed, QDI_AH_AUTO, 1, 1, 42., true, "probe" },
		{ probed, QDI_AH_AUTO, 0, 0, 42., true, "probe" },
		{ probed, QDI_AH_SICK, 1, 0, 100., false, "sick" },
		{ probed, QDI_AH_HEALTHY, 0, 1, 100., false, "healthy" },
		{ probed, QDI_AH_DELETED, 1, 0, 100., false, "deleted" },
		{ plain, QDI_AH_AUTO, 0, 1, 100., false, "healthy" },
		{ plain, QDI_AH_SICK, 0, 0, 100., false, "sick" },
		{ plain, QDI_AH_HEALTHY, 0, 1, 100., false, "healthy" },
		{ plain, QDI_AH_DELETED, 0, 0, 100., false, "deleted" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.d->qcl_name) + " " + r.ah->name +
		    " probe " + std::to_string(r.probe));
		r.d->qdir->admin_health = r.ah;
		tp.healthy = r.probe;
		tp.n_healthy = 0;
		qtim_real changed = -1.;
		EXPECT_EQ(r.healthy, QRT_Healthy(NULL, r.d, &changed));
		EXPECT_EQ(r.changed, changed);
		EXPECT_EQ(r.healthy, QRT_Healthy(NULL, r.d, NULL));
		// Two calls were made, with and without a place for the time, so a director that is asked
		// counts 2. An override must decide without asking, which leaves 0.
		EXPECT_EQ(r.asked ? 2u : 0u, tp.n_healthy);
		EXPECT_STREQ(r.shown, QDI_Ahealth(r.d));
	}

	// No director is not healthy, and says nothing about when.
	qtim_real changed = -1.;
	EXPECT_EQ(0u, QRT_Healthy(NULL, NULL, &changed));
	EXPECT_EQ(-1., changed);
}

TEST_F(Dirs, ChangeTimeOnlyMovesForward)
{
	struct tdir t;
	QCL_BACKEND d = add(&td_plain, &t, "d");
	d->qdir->health_changed = 100.;

	// The steps share one director, so order matters: 120 comes after 150.5 and must be ignored,
	// though it is later than the initial 100.
	const struct { qtim_real t, after; } steps[] = {
		{ 50., 100. }, { 100., 100. }, { 150.5, 150.5 }, { 120., 150.5 },
	};
	for (const auto &s : steps) {
		QRT_SetChanged(d, s.t);
		EXPECT_EQ(s.after, d->qdir->health_changed) << s.t;
	}
	// A null director must be accepted; there is nothing to compare, only that the call returns.
	QRT_SetChanged(NULL, 1e9);
}

/*--------------------------------------------------------------------
 * The panic dump.
 */

TEST_F(Dirs, PanicDump)
{
	struct tdir full, plain;
	QCL_BACKEND f = add(&td_full, &full, "f");
	QCL_BACKEND p = add(&td_plain, &plain, "p");
	// Both times are exact in binary, so the six printed decimals are certain.
	f->qdir->health_changed = 1.5;
	p->qdir->health_changed = 2.25;
	p->qdir->admin_health = QDI_AH_SICK;
	full.n_hdrs = 7;

	struct qsb *qsb = QSB_new_auto();
	QSB_cat(qsb, "bo = {\n");
	QSB_indent(qsb, 2);
	QDI_Panic(f, qsb, "director_req");
	// A null director prints nothing: the expected text goes straight from director_req to
	// director_resp.
	QDI_Panic(NULL, qsb, "director_hint");
	QDI_Panic(p, qsb, "director_resp");
	QSB_indent(qsb, -2);
	QSB_cat(qsb, "},\n");
	ASSERT_EQ(0, QSB_finish(qsb));

	// How %p looks depends on the platform and the addresses change between runs, so the expected
	// text is built from the same format.
	char fa[32], pa[32];
	snprintf(fa, sizeof fa, "%p", (const void *)f);
	snprintf(pa, sizeof pa, "%p", (const void *)p);
	EXPECT_EQ(std::string("bo = {\n") +
	    "  director_req = " + fa + " {\n"
	    "    cli_name = dp.f,\n"
	    "    admin_health = probe, changed = 1.500000,\n"
	    "    type = full {\n"
	    "      hdrs = 7,\n"
	    "    },\n"
	    "  },\n"
	    "  director_resp = " + pa + " {\n"
	    "    cli_name = dp.p,\n"
	    "    admin_health = sick, changed = 2.250000,\n"
	    "    type = plain {\n"
	    "    },\n"
	    "  },\n"
	    "},\n", QSB_data(qsb));
	QSB_destroy(&qsb);
}

} // namespace
