// Filters: the registries and their duplicate rules, lists turned into
// processor stacks, the default lists of a fetch and of a delivery, and the
// two list variables. Objects' attributes and flags are what the test
// says (ObjHasAttr and ObjCheckFlag are wrapped).
#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdp.h"
#include "qfp.h"
#include "qhtc.h"
#include "qobj.h"

#include "cache/cache_filter.h"
#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"
#include "support/qcl/qrt_http.h"

namespace {

// What the wrapped object functions below answer. SetUp clears both.
int esidata, gziped;

}  // namespace

// The linker's wrap option sends calls of ObjHasAttr here. C linkage keeps the symbol name plain,
// which that option depends on.
extern "C" int
__wrap_ObjHasAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr)
{
	(void)wrk;
	(void)oc;
	// Any attribute other than the ESI data reads as absent.
	return (attr == OA_ESIDATA ? esidata : 0);
}

extern "C" int
__wrap_ObjCheckFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of)
{
	(void)wrk;
	(void)oc;
	return (of == OF_GZIPED ? gziped : 0);
}

namespace {

// Processors of the tests, registered globally once.
std::vector<std::string> pushed;

// Adds one entry to pushed for each processor that is initialised, so the delivery test can count
// how far a list got.
int
t_qdp_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	(void)ctx;
	(void)qdc;
	(void)oc;
	pushed.push_back(static_cast<const char *>(*priv == NULL ? "" : "?"));
	return (0);
}

enum qfp_status
t_qfp_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr, ssize_t *len)
{
	(void)qc;
	(void)qfe;
	(void)ptr;
	(void)len;
	// The tests only build stacks and move no data, so a pull is answered with an error.
	return (QFP_ERROR);
}

int
t_qdp_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	(void)qdc;
	(void)act;
	(void)priv;
	(void)ptr;
	(void)len;
	return (-1);
}

const struct qfp t1_qfp = { "t1", NULL, t_qfp_pull, NULL, NULL };
const struct qfp t2_qfp = { "t2", NULL, t_qfp_pull, NULL, NULL };
const struct qdp t1_qdp = { "t1", t_qdp_init, t_qdp_bytes, NULL, NULL };
const struct qdp t2_qdp = { "t2", t_qdp_init, t_qdp_bytes, NULL, NULL };
// A module's, for one program.
const struct qfp m_qfp = { "mod", NULL, t_qfp_pull, NULL, NULL };
const struct qdp m_qdp = { "mod", t_qdp_init, t_qdp_bytes, NULL, NULL };
// Differs from the built-in range only in case. Registration ignores case when it compares names,
// while the lookup in a list does not, as T2 shows in FetchListsStack.
const struct qdp range_qdp = { "Range", NULL, t_qdp_bytes, NULL, NULL };
const struct qfp gzip2_qfp = { "GZip", NULL, t_qfp_pull, NULL, NULL };

void
globals_once(void)
{
	static bool done;

	// The global registry lasts for the whole process, and adding t1 a second time would be
	// refused as already registered.
	if (done)
		return;
	done = true;
	QCL_QRT_Init();
	ASSERT_EQ(nullptr, QRT_AddFilter(NULL, &t1_qfp, &t1_qdp));
	// The two t2 processors come in separate calls. A fetch and a delivery processor may share a
	// name, as names clash only within one kind.
	ASSERT_EQ(nullptr, QRT_AddFilter(NULL, &t2_qfp, NULL));
	ASSERT_EQ(nullptr, QRT_AddFilter(NULL, NULL, &t2_qdp));
}

class Filter : public ::testing::Test {
protected:
	qrt_env env;

	void SetUp() override {
		qcl_env_init();
		// The messages log as a client's and a backend's.
		env.req->qsl->wid.qxid = QXID_CLIENTMARKER | 1001;
		env.bo->qsl->wid.qxid = QXID_BACKENDMARKER | 1002;
		globals_once();
		// The program's own filters live on this list, which must be initialised before anything
		// is added or looked up.
		QTAILQ_INIT(&env.qcl.filters);
		pushed.clear();
		esidata = gziped = 0;
		// Some tests switch these global parameters off, so each test turns them on again.
		qsl_test_params.http_gzip_support = 1;
		qsl_test_params.http_range_support = 1;
	}

	// A CLI context of the environment's program, as a module's LOAD has.
	struct qrt_ctx *cli_ctx() {
		struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
		ctx->qcl = &env.qcl;
		return (ctx);
	}

	// Ends the CLI context and returns its messages. The text is copied into a string before its
	// buffer is destroyed.
	std::string release(struct qrt_ctx **ctxp) {
		struct qsb *m = QCL_Rel_CliCtx(ctxp);
		std::string s = QSB_data(m);
		QSB_destroy(&m);
		return (s);
	}
};

TEST_F(Filter, RegistrationRules)
{
	struct qrt_ctx *ctx;

	// Global duplicates, with and without a context.
	struct row {
		const struct qfp	*qfp;
		const struct qdp	*qdp;
		// The same processor again is "already registered"; a different one under a taken name is
		// "name already used".
		const char		*err;
	} rows[] = {
		{ &t1_qfp, NULL, "QFP already registered" },
		{ NULL, &t1_qdp, "QDP already registered" },
		{ &gzip2_qfp, NULL, "QFP name already used" },
		{ NULL, &range_qdp, "QDP name already used" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.err);
		// Without a context the error is only returned. With one it also fails the context and
		// leaves a message there.
		EXPECT_STREQ(r.err, QRT_AddFilter(NULL, r.qfp, r.qdp));
		ctx = cli_ctx();
		EXPECT_STREQ(r.err, QRT_AddFilter(ctx, r.qfp, r.qdp));
		EXPECT_EQ(QCL_RET_FAIL, ctx->qpi->handling);
		std::string name = r.qfp != NULL ? r.qfp->name : r.qdp->name;
		// For the first row this is "t1: QFP already registered (global)" and a newline.
		EXPECT_EQ(name + ": " + r.err + " (global)\n", release(&ctx));
	}
	// The refused filters must not have landed on the program's list either.
	EXPECT_TRUE(QTAILQ_EMPTY(&env.qcl.filters));

	// A program's own, then the same again.
	ctx = cli_ctx();
	EXPECT_EQ(nullptr, QRT_AddFilter(ctx, &m_qfp, &m_qdp));
	EXPECT_STREQ("QFP already registered",
	    QRT_AddFilter(ctx, &m_qfp, NULL));
	EXPECT_EQ("mod: QFP already registered (per-qcl)\n", release(&ctx));
	// A new context, because the refused registration failed the old one and handling is expected
	// to be 0 at the end.
	ctx = cli_ctx();
	// Removal needs exactly the pointers the entry has.
	QRT_RemoveFilter(ctx, &m_qfp, &m_qdp);
	EXPECT_TRUE(QTAILQ_EMPTY(&env.qcl.filters));
	// Added one by one these are two entries, so each can be removed by its single pointer.
	QRT_AddQDP(ctx, &m_qdp);
	QRT_AddQFP(ctx, &m_qfp);
	QRT_RemoveQDP(ctx, &m_qdp);
	QRT_RemoveQFP(ctx, &m_qfp);
	EXPECT_TRUE(QTAILQ_EMPTY(&env.qcl.filters));
	EXPECT_EQ(0u, ctx->qpi->handling);
	EXPECT_EQ("", release(&ctx));
}

TEST_F(Filter, RemovingWhatIsNotThereIsABrokenCaller)
{
	// This style starts the test program anew for the child and does not continue from a plain
	// fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The pair is one entry, so asking for the fetch processor alone matches nothing and aborts.
	EXPECT_DEATH({
		// The child's own log directory goes with it.
		QAS_Fail_Func = qsl_test_rm_dir;
		struct qrt_ctx *ctx = cli_ctx();
		QRT_AddFilter(ctx, &m_qfp, &m_qdp);
		QRT_RemoveQFP(ctx, &m_qfp);
	}, "not registered");
}

// The chain of a fetch whose entries the real push puts on its workspace.
struct fetch_chain {
	struct qfp_ctx qfc;

	// Sets up just what the push needs. The worker borrows the fetch's log, so the records land
	// where the test reads them.
	explicit fetch_chain(qrt_env &env, struct http *resp) {
		memset(&qfc, 0, sizeof qfc);
		qfc.magic = QFP_CTX_MAGIC;
		qfc.wrk = &env.wrk;
		qfc.resp = resp;
		QTAILQ_INIT(&qfc.qfp);
		env.wrk.qsl = env.bo->qsl;
	}

	// Gives the stack in the order of the list, joined by commas, so "t1 t2" reads back as
	// "t1,t2".
	std::string names() const {
		std::string s;
		const struct qfp_entry *e;
		// The last pushed is first: read backwards.
		QTAILQ_FOREACH_REVERSE(e, &qfc.qfp, qfp_entry_s, list)
			s += std::string(s.empty() ? "" : ",") + e->qfp->name;
		return (s);
	}
};

TEST_F(Filter, FetchListsStack)
{
	qrt_http beresp(env.bo->ws, env.bo->qsl, SLT_BerespMethod);

	struct row {
		const char	*list;
		int		rc;
		// Filters ahead of an unknown name stay pushed when the call fails: "t1  foo" returns -1
		// and leaves t1.
		std::string	stack;
		// Quotes the rest of the list from the name that failed, so "t1 T2 t2" reports "T2 t2".
		std::string	error;
	} rows[] = {
		{ "t1", 0, "t1", "" },
		{ " \tt1 \n\r\vt2\t ", 0, "t1,t2", "" },
		{ "t1 t1", 0, "t1,t1", "" },
		{ "", 0, "", "" },
		{ "t1  foo", -1, "t1", "Filter '...foo' not found" },
		{ "esi  foo", -1, "esi", "Filter '...foo' not found" },
		{ "t1 T2 t2", -1, "t1", "Filter '...T2 t2' not found" },
		// A program's filter counts only for that program.
		{ "mod", -1, "", "Filter '...mod' not found" },
		// Delivery-only names are not fetch filters.
		{ "range", -1, "", "Filter '...range' not found" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.list);
		fetch_chain fc(env, beresp.hp);
		// Rewinds the log buffer to its start, so only this row's records are compared.
		env.bo->qsl->wlp = env.bo->qsl->wlb;
		EXPECT_EQ(r.rc, QCL_StackQFP(&fc.qfc, &env.qcl, r.list));
		EXPECT_EQ(r.stack, fc.names());
		// The list is logged as it was given, spaces included, before any error and even when it
		// is empty.
		std::vector<qrt_logrec> want = {{SLT_Filters, r.list}};
		if (!r.error.empty())
			want.push_back({SLT_FetchError, r.error});
		EXPECT_EQ(want, qrt_buffered(env.bo->qsl));
	}

	struct qrt_ctx *ctx = cli_ctx();
	QRT_AddQFP(ctx, &m_qfp);
	(void)release(&ctx);
	fetch_chain fc(env, beresp.hp);
	EXPECT_EQ(0, QCL_StackQFP(&fc.qfc, &env.qcl, "t1 mod"));
	EXPECT_EQ("t1,mod", fc.names());
	fetch_chain none(env, beresp.hp);
	// Without a program only the global filters are searched, so mod is unknown although it is
	// registered by now.
	EXPECT_EQ(-1, QCL_StackQFP(&none.qfc, NULL, "mod"));
	ctx = cli_ctx();
	QRT_RemoveQFP(ctx, &m_qfp);
	(void)release(&ctx);
}

TEST_F(Filter, DeliveryListsStack)
{
	struct qdp_ctx qdc;
	qrt_http req(env.req->ws, env.req->qsl, SLT_ReqMethod);

	env.req->http = req.hp;
	env.req->resp = NULL;
	struct row {
		const char	*list;
		int		rc;
		// Counts the processors initialised before the list ended or failed. gzip is a fetch
		// filter only, so "t1 gzip" stops after one.
		unsigned	npushed;
		std::string	error;
	} rows[] = {
		{ "\tt1  t2\t", 0, 2, "" },
		{ "t2 t2", 0, 2, "" },
		{ "t1  foo", -1, 1, "Filter '...foo' not found" },
		{ "t1 gzip", -1, 1, "Filter '...gzip' not found" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.list);
		memset(&qdc, 0, sizeof qdc);
		qdc.magic = QDP_CTX_MAGIC;
		QTAILQ_INIT(&qdc.qdp);
		env.req->qdc = &qdc;
		// Drops the previous row's records from the buffer.
		env.req->qsl->wlp = env.req->qsl->wlb;
		pushed.clear();
		EXPECT_EQ(r.rc, QCL_StackQDP(env.req.get(), &env.qcl, r.list));
		EXPECT_EQ(r.npushed, pushed.size());
		std::vector<qrt_logrec> want = {{SLT_Filters, r.list}};
		// An unknown name is logged as a plain error here, where a fetch logs a fetch error.
		if (!r.error.empty())
			want.push_back({SLT_Error, r.error});
		EXPECT_EQ(want, qrt_buffered(env.req->qsl));
	}
	// qdc is local to this test, while the request lives on in the fixture.
	env.req->qdc = NULL;
}

TEST_F(Filter, DefaultFetchList)
{
	struct http_conn htc;
	qrt_http beresp(env.bo->ws, env.bo->qsl, SLT_BerespMethod);

	memset(&htc, 0, sizeof htc);
	htc.magic = HTTP_CONN_MAGIC;
	// A body of known length that is not 0, since a fetch without a body gets no filters at all.
	htc.body_status = BS_LENGTH;
	htc.content_length = 100;
	env.bo->htc = &htc;
	env.bo->beresp = beresp.hp;

	struct row {
		const char	*ce;
		unsigned	esi, gzip, gunzip;
		// Each name is preceded by a space. For a gzip body do_gunzip decides and do_gzip changes
		// nothing: ESI alone gives " gunzip esi_gzip", which packs the result again, and with
		// do_gunzip " gunzip esi". Plain delivery of gzip data is only tested.
		const char	*list;
	} rows[] = {
		{ NULL, 0, 0, 0, "" },
		{ NULL, 0, 0, 1, "" },
		{ NULL, 0, 1, 0, " gzip" },
		{ NULL, 0, 1, 1, " gzip" },
		{ NULL, 1, 0, 0, " esi" },
		{ NULL, 1, 0, 1, " esi" },
		{ NULL, 1, 1, 0, " esi_gzip" },
		{ NULL, 1, 1, 1, " esi_gzip" },
		{ "Content-Encoding: gzip", 0, 0, 0, " testgunzip" },
		{ "Content-Encoding: GZIP", 0, 1, 0, " testgunzip" },
		{ "Content-Encoding: gzip", 1, 0, 0, " gunzip esi_gzip" },
		{ "Content-Encoding: gzip", 1, 1, 0, " gunzip esi_gzip" },
		{ "Content-Encoding: gzip", 0, 0, 1, " gunzip" },
		{ "Content-Encoding: gzip", 0, 1, 1, " gunzip" },
		{ "Content-Encoding: gzip", 1, 0, 1, " gunzip esi" },
		{ "Content-Encoding: gzip", 1, 1, 1, " gunzip esi" },
		{ "Content-Encoding: br", 0, 1, 1, "" },
		{ "Content-Encoding: br", 1, 1, 1, " esi" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.ce ? r.ce : "-") + " " +
		    std::to_string(r.esi) + std::to_string(r.gzip) +
		    std::to_string(r.gunzip));
		// Removes the header of the row before, so that rows without one really have none.
		http_Unset(beresp.hp, H_Content_Encoding);
		if (r.ce != NULL)
			http_SetHeader(beresp.hp, r.ce);
		env.bo->do_esi = r.esi;
		env.bo->do_gzip = r.gzip;
		env.bo->do_gunzip = r.gunzip;
		EXPECT_STREQ(r.list, QBF_Get_Filter_List(env.bo.get()));
	}

	// Without gzip support do_gzip and do_gunzip count as off.
	qsl_test_params.http_gzip_support = 0;
	http_Unset(beresp.hp, H_Content_Encoding);
	http_SetHeader(beresp.hp, "Content-Encoding: gzip");
	env.bo->do_esi = 0;
	// The last row left do_gunzip on, so without the parameter this would be " gunzip".
	EXPECT_STREQ(" testgunzip", QBF_Get_Filter_List(env.bo.get()));
	env.bo->do_esi = 1;
	qsl_test_params.http_gzip_support = 1;

	// No body, no filters.
	htc.content_length = 0;
	EXPECT_STREQ("", QBF_Get_Filter_List(env.bo.get()));
	// With BS_NONE there is no body whatever the length says. Chunked keeps the -1 and still gets
	// filters, so an unknown length does not count as empty.
	htc.content_length = -1;
	htc.body_status = BS_NONE;
	EXPECT_STREQ("", QBF_Get_Filter_List(env.bo.get()));
	htc.body_status = BS_CHUNKED;
	EXPECT_STREQ(" gunzip esi", QBF_Get_Filter_List(env.bo.get()));

	// The variable: the default until set; a set that overflows keeps
	// the old value.
	struct qrt_ctx ctx;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	QCL_Bo2Ctx(&ctx, env.bo.get());
	EXPECT_STREQ(" gunzip esi", QRT_r_beresp_filters(&ctx));
	const char *parts[] = { "t1", " ", "t2" };
	struct strands s = { 3, parts };
	// The first string goes in front of the strands: "esi " with "t1", " " and "t2" gives "esi t1
	// t2".
	QRT_l_beresp_filters(&ctx, "esi ", &s);
	EXPECT_STREQ("esi t1 t2", QRT_r_beresp_filters(&ctx));
	unsigned u = WS_ReserveAll(env.bo->ws);
	// Leaves at most 4 bytes free, and "gzip" needs 5 with its terminator.
	WS_Release(env.bo->ws, u - 4);
	QRT_l_beresp_filters(&ctx, "gzip", qrt_null_strands);
	EXPECT_STREQ("esi t1 t2", QRT_r_beresp_filters(&ctx));
	EXPECT_TRUE(WS_Overflowed(env.bo->ws));
	// htc is local to this test and must not stay reachable from the fetch.
	env.bo->htc = NULL;
}

TEST_F(Filter, DefaultDeliveryList)
{
	qrt_http req(env.req->ws, env.req->qsl, SLT_ReqMethod);
	qrt_http resp(env.req->ws, env.req->qsl, SLT_RespMethod);
	struct objcore oc;

	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	env.req->http = req.hp;
	env.req->resp = resp.hp;
	http_SetStatus(resp.hp, 200, NULL);

	struct row {
		// Without an object neither ESI nor gzip is looked up, whatever the wrapped functions
		// would answer. Range does not need one.
		bool		obj;
		int		esi, gz;
		unsigned	disable_esi;
		const char	*ae;
		const char	*range;
		// Range is added for a 200 only among these rows; the 206 row has the same header and gets
		// nothing.
		unsigned	status;
		const char	*list;
	} rows[] = {
		{ false, 1, 1, 0, NULL, NULL, 200, "" },
		{ true, 1, 0, 0, NULL, NULL, 200, " esi" },
		{ true, 1, 0, 1, NULL, NULL, 200, "" },
		{ true, 0, 1, 0, NULL, NULL, 200, " gunzip" },
		{ true, 0, 1, 0, "Accept-Encoding: gzip", NULL, 200, "" },
		{ true, 1, 1, 0, NULL, "Range: bytes=0-1", 200,
		  " esi gunzip range" },
		{ true, 0, 0, 0, NULL, "Range: bytes=0-1", 206, "" },
		{ false, 0, 0, 0, NULL, "Range: bytes=0-1", 200, " range" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.list);
		env.req->objcore = r.obj ? &oc : NULL;
		esidata = r.esi;
		gziped = r.gz;
		env.req->disable_esi = r.disable_esi;
		// Clears both request headers, as each row sets only those it names.
		http_Unset(req.hp, H_Accept_Encoding);
		http_Unset(req.hp, H_Range);
		if (r.ae != NULL)
			http_SetHeader(req.hp, r.ae);
		if (r.range != NULL)
			http_SetHeader(req.hp, r.range);
		http_SetStatus(resp.hp, (uint16_t)r.status, NULL);
		EXPECT_STREQ(r.list, resp_Get_Filter_List(env.req.get()));
	}
	// The last row left a Range header, status 200 and no Accept-Encoding, so only these switches
	// keep gunzip and range off the list.
	qsl_test_params.http_gzip_support = 0;
	qsl_test_params.http_range_support = 0;
	env.req->objcore = &oc;
	esidata = gziped = 1;
	EXPECT_STREQ(" esi", resp_Get_Filter_List(env.req.get()));

	struct qrt_ctx ctx = env.req_ctx();
	EXPECT_STREQ(" esi", QRT_r_resp_filters(&ctx));
	// Setting nothing stores an empty list, which is not the same as unset: the default " esi" no
	// longer comes back.
	QRT_l_resp_filters(&ctx, NULL, qrt_null_strands);
	EXPECT_STREQ("", QRT_r_resp_filters(&ctx));
	// oc is local to this test, so the request lets go of it.
	env.req->objcore = NULL;
}

}  // namespace
