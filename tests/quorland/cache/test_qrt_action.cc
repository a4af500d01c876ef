// Actions on the request or fetch: synthetic status and body, hit-for-pass,
// rollbacks and bans (against the recording ban-builder stand-in).
#include <math.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qobj.h"

#include "cache/stubs_ban.h"
#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"

namespace {

struct req *cached_req;
ssize_t cached_max;

}  // namespace

// The request body's cache as the runtime calls it.
extern "C" ssize_t
__wrap_QRB_Cache(struct req *req, ssize_t maxsize)
{
	cached_req = req;
	cached_max = maxsize;
	return (maxsize / 2);
}

namespace {

unsigned resp_deliver_calls;
unsigned resp_synth_calls;
unsigned req_rollback_calls;

}  // namespace

// The request's rollback and the response heads, as the runtime's rollback
// calls them: the request here is made up and has no messages to rebuild.
extern "C" void
__wrap_Req_Rollback(const struct qrt_ctx *ctx)
{
	(void)ctx;
	req_rollback_calls++;
}

extern "C" int
__wrap_Resp_Setup_Deliver(struct req *req)
{
	(void)req;
	resp_deliver_calls++;
	return (0);
}

extern "C" void
__wrap_Resp_Setup_Synth(struct req *req)
{
	(void)req;
	resp_synth_calls++;
}

namespace {

std::vector<std::string> hashed;
struct objhead *purged_oh;
qtim_real purged_now;
qtim_dur purged_d[3];

}  // namespace

// The hash's add-string operation and purge as the runtime calls them.
extern "C" void
__wrap_HSH_AddString(struct req *req, void *ctx, const char *str)
{
	(void)req;
	(void)ctx;
	hashed.push_back(str != NULL ? str : "<null>");
}

extern "C" unsigned
__wrap_HSH_Purge(struct worker *wrk, struct objhead *oh, qtim_real ttl_now,
    qtim_dur ttl, qtim_dur grace, qtim_dur keep)
{
	(void)wrk;
	purged_oh = oh;
	purged_now = ttl_now;
	purged_d[0] = ttl;
	purged_d[1] = grace;
	purged_d[2] = keep;
	return (3);
}

namespace {

class Action : public ::testing::Test {
protected:
	qrt_env env;

	void SetUp() override {
		qcl_env_init();
		STUB_ban_calls.clear();
		STUB_ban_build_null = 0;
		STUB_ban_test_err = NULL;
		STUB_ban_test_err_at = 0;
		STUB_ban_commit_err = NULL;
	}

	struct qrt_ctx bo_ctx() {
		struct qrt_ctx ctx;
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Bo2Ctx(&ctx, env.bo.get());
		return (ctx);
	}
};

TEST_F(Action, SynthStatusAndReason)
{
	struct row {
		bool		req;
		QCL_INT		code;
		const char	*reason;
		std::string	fail;
		uint16_t	stored;
		std::string	stored_reason;
	} rows[] = {
		{ true, 1200, NULL, "", 1200, "OK" },
		{ true, 404, "Gone fishing", "", 404, "Gone fishing" },
		{ true, 65535, NULL, "", 65535, "Unknown HTTP Status" },
		{ true, 1099, NULL,
		  "illegal return(synth()) status code (1099) (..0##)", 0, "" },
		{ true, 99, NULL,
		  "illegal return(synth()) status code (99) (..0##)", 0, "" },
		{ true, -1, NULL,
		  "return(synth()) status code (-1) is negative", 0, "" },
		{ true, 65536, NULL,
		  "return(synth()) status code (65536) > 65535", 0, "" },
		{ false, 503, NULL, "", 503, "Service Unavailable" },
		{ false, 1000, NULL,
		  "illegal return(error()) status code (1000) (..0##)", 0, "" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.code);
		env.req->err_code = 0;
		env.req->err_reason = NULL;
		env.bo->err_code = 0;
		env.bo->err_reason = NULL;
		env.req->qsl->wlp = env.req->qsl->wlb;
		env.bo->qsl->wlp = env.bo->qsl->wlb;
		struct qrt_ctx ctx = r.req ? env.req_ctx() : bo_ctx();
		QRT_synth(&ctx, r.code, r.reason);
		struct qsl_log *qsl = r.req ? env.req->qsl : env.bo->qsl;
		uint16_t code = r.req ? env.req->err_code : env.bo->err_code;
		const char *reason = r.req ? env.req->err_reason :
		    env.bo->err_reason;
		if (r.fail.empty()) {
			EXPECT_EQ(0u, ctx.qpi->handling);
			EXPECT_EQ(r.stored, code);
			ASSERT_NE(nullptr, reason);
			EXPECT_EQ(r.stored_reason, reason);
			EXPECT_TRUE(qrt_buffered(qsl).empty());
		} else {
			EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
			EXPECT_EQ(0u, code);
			EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_Error,
			    r.fail}}), qrt_buffered(qsl));
		}
	}
}

TEST_F(Action, SynthReasonLivesOnTheWorkspace)
{
	struct qrt_ctx ctx = env.req_ctx();
	char local[] = "Local reason";

	// Already there: kept as it is.
	const char *on = WS_Printf(env.req->ws, "On the workspace");
	QRT_synth(&ctx, 500, on);
	EXPECT_EQ(on, env.req->err_reason);
	// Elsewhere: copied.
	QRT_synth(&ctx, 500, local);
	EXPECT_NE(local, env.req->err_reason);
	EXPECT_STREQ("Local reason", env.req->err_reason);
	EXPECT_TRUE(WS_Allocated(env.req->ws, env.req->err_reason, -1));
	// No room for the copy.
	unsigned u = WS_ReserveAll(env.req->ws);
	WS_Release(env.req->ws, u);
	QRT_synth(&ctx, 501, local);
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	EXPECT_EQ(500, env.req->err_code);
	EXPECT_EQ((qrt_logrec{SLT_QCL_Error, "Workspace overflow"}),
	    qrt_buffered(env.req->qsl).back());
}

TEST_F(Action, SynthBody)
{
	struct qrt_ctx ctx = env.req_ctx();
	struct qsb *body = QSB_new_auto();
	const char *parts[] = { "a", NULL, "", "b" };
	struct strands s = { 4, parts };
	static const char bytes[] = { 'x', '\0', 'y' };
	struct qrt_blob blob = { 0, 3, bytes };
	struct qrt_blob empty = { 0, 0, bytes };

	ctx.specific = body;
	QRT_synth_strands(&ctx, &s);
	QRT_synth_page(&ctx, &s);
	QRT_synth_blob(&ctx, &blob);
	QRT_synth_blob(&ctx, &empty);
	QRT_synth_blob(&ctx, qrt_null_blob);
	QRT_synth_blob(&ctx, NULL);
	ASSERT_EQ(0, QSB_finish(body));
	EXPECT_EQ(std::string("a(null)ba(null)bx\0y", 19),
	    std::string(QSB_data(body), (size_t)QSB_len(body)));
	QSB_destroy(&body);
}

TEST_F(Action, Bans)
{
	struct row {
		const char	*text;
		const char	*err;
		std::string	calls;
	} rows[] = {
		{ "req.url ~ ^/a", NULL,
		  "build\ntest req.url ~ ^/a\ncommit\n" },
		{ "obj.status == 200 && req.url != /x", NULL,
		  "build\ntest obj.status == 200\ntest req.url != /x\n"
		  "commit\n" },
		{ "req.url ~ ^/a &&", "No ban conditions found.",
		  "build\ntest req.url ~ ^/a\nabandon\n" },
		{ "", "No ban conditions found.", "build\nabandon\n" },
		{ "req.url", "Expected comparison operator.",
		  "build\nabandon\n" },
		{ "req.url ~", "Expected second operand.", "build\nabandon\n" },
		{ "req.url ~ a || req.url ~ b",
		  "Expected && between conditions, found \"||\"",
		  "build\ntest req.url ~ a\nabandon\n" },
		// Backslashes are ordinary bytes.
		{ "req.url ~ a\\.b", NULL,
		  "build\ntest req.url ~ a\\.b\ncommit\n" },
		{ NULL, "Null argument", "" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.text != NULL ? r.text : "(null)");
		STUB_ban_calls.clear();
		env.req->qsl->wlp = env.req->qsl->wlb;
		struct qrt_ctx ctx = env.req_ctx();
		const char *err = QRT_ban_string(&ctx, r.text);
		if (r.err == NULL) {
			EXPECT_EQ(nullptr, err);
			EXPECT_TRUE(qrt_buffered(env.req->qsl).empty());
		} else {
			ASSERT_NE(nullptr, err);
			EXPECT_STREQ(r.err, err);
			EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_Error,
			    std::string("ban(): ") + r.err}}),
			    qrt_buffered(env.req->qsl));
		}
		// A ban's error never fails the call.
		EXPECT_EQ(0u, ctx.qpi->handling);
		EXPECT_EQ(r.calls, STUB_ban_calls);
	}
}

TEST_F(Action, BanBuilderErrors)
{
	struct qrt_ctx ctx = env.req_ctx();
	char err[] = "Unknown field";

	STUB_ban_build_null = 1;
	EXPECT_STREQ("Out of Memory", QRT_ban_string(&ctx, "a b c"));
	STUB_ban_build_null = 0;

	// The builder's text outlives the builder: copied to the workspace.
	STUB_ban_calls.clear();
	STUB_ban_test_err = err;
	STUB_ban_test_err_at = 2;
	const char *r = QRT_ban_string(&ctx, "a b c && d e f && g h i");
	EXPECT_STREQ("Unknown field", r);
	EXPECT_NE(err, r);
	EXPECT_TRUE(WS_Allocated(env.req->ws, r, -1));
	EXPECT_EQ("build\ntest a b c\ntest d e f\nabandon\n", STUB_ban_calls);
	STUB_ban_test_err = NULL;

	STUB_ban_calls.clear();
	STUB_ban_commit_err = "Ban list full";
	r = QRT_ban_string(&ctx, "a b c");
	EXPECT_STREQ("Ban list full", r);
	EXPECT_EQ("build\ntest a b c\ncommit\nabandon\n", STUB_ban_calls);

	// No room for the copy.
	unsigned u = WS_ReserveAll(env.req->ws);
	WS_Release(env.req->ws, u);
	EXPECT_STREQ("Unknown error (workspace overflow)",
	    QRT_ban_string(&ctx, "a b c"));
	EXPECT_STREQ("Expected && between conditions (workspace overflow)",
	    QRT_ban_string(&ctx, "a b c d"));
	STUB_ban_commit_err = NULL;
	EXPECT_EQ(0u, ctx.qpi->handling);
}

// The init code's context has a message buffer and no log: the error goes
// into the message, not into a missing log.
TEST_F(Action, BanFromInitWritesTheMessage)
{
	struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
	ctx->method = QCL_MET_INIT;
	EXPECT_STREQ("Expected second operand.",
	    QRT_ban_string(ctx, "req.url =="));
	EXPECT_EQ(nullptr, QRT_ban_string(ctx, "req.url == /"));
	struct qsb *m = QCL_Rel_CliCtx(&ctx);
	EXPECT_STREQ("ban(): Expected second operand.\n", QSB_data(m));
	QSB_destroy(&m);
}

TEST_F(Action, HitForPassAndNow)
{
	struct objcore oc;

	struct qrt_ctx rctx = env.req_ctx();
	EXPECT_EQ(1001.0, QRT_r_now(&rctx));
	QRT_hit_for_pass(&rctx, 10);
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_Error,
	    "Note: Ignoring DURATION argument to return(pass);"}}),
	    qrt_buffered(env.req->qsl));

	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	oc.ttl = 120;
	oc.grace = 10;
	oc.keep = 5;
	oc.t_origin = 1234567.25;
	env.bo->fetch_objcore = &oc;
	struct qrt_ctx bctx = bo_ctx();
	EXPECT_EQ(2002.0, QRT_r_now(&bctx));
	QRT_hit_for_pass(&bctx, 30.4);
	EXPECT_FLOAT_EQ(30.4f, oc.ttl);
	EXPECT_EQ(0.f, oc.grace);
	EXPECT_EQ(0.f, oc.keep);
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_TTL,
	    "HFP 30 0 0 1234567 uncacheable"}}), qrt_buffered(env.bo->qsl));
	env.bo->fetch_objcore = NULL;
}

TEST_F(Action, CacheReqBodyOnlyInRecv)
{
	struct qrt_ctx ctx = env.req_ctx();

	ctx.method = QCL_MET_RECV;
	EXPECT_EQ(500, QRT_CacheReqBody(&ctx, 1000));
	EXPECT_EQ(env.req.get(), cached_req);
	EXPECT_EQ(1000, cached_max);

	cached_req = NULL;
	ctx.method = QCL_MET_DELIVER;
	EXPECT_EQ(-1, QRT_CacheReqBody(&ctx, 1000));
	EXPECT_EQ(nullptr, cached_req);
	// The method goes on.
	EXPECT_EQ(0u, ctx.qpi->handling);
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_Error,
	    "req.body can only be cached in qcl_recv{}"}}),
	    qrt_buffered(env.req->qsl));

	struct qrt_ctx *cctx = QCL_Get_CliCtx(1);
	cctx->method = QCL_MET_INIT;
	EXPECT_EQ(-1, QRT_CacheReqBody(cctx, 10));
	struct qsb *m = QCL_Rel_CliCtx(&cctx);
	EXPECT_STREQ("req.body can only be cached in qcl_recv{}\n",
	    QSB_data(m));
	QSB_destroy(&m);
}

TEST_F(Action, HashdataAndPurge)
{
	struct qrt_ctx ctx = env.req_ctx();
	const char *parts[] = { "a", NULL, "", "b" };
	struct strands s = { 4, parts };
	int digest;

	ctx.method = QCL_MET_HASH;
	ctx.specific = &digest;
	hashed.clear();
	QRT_hashdata(&ctx, &s);
	EXPECT_EQ(std::vector<std::string>({"a", "<null>", "", "b", "<null>"}),
	    hashed);

	struct objcore oc;
	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	oc.objhead = reinterpret_cast<struct objhead *>(&digest);
	env.req->objcore = &oc;
	env.req->t_req = 4242.5;
	for (unsigned m : { QCL_MET_HIT, QCL_MET_MISS }) {
		ctx = env.req_ctx();
		ctx.method = m;
		purged_oh = NULL;
		EXPECT_EQ(3, QRT_purge(&ctx, 10, 20, 30));
		EXPECT_EQ(oc.objhead, purged_oh);
		EXPECT_EQ(4242.5, purged_now);
		EXPECT_EQ(10, purged_d[0]);
		EXPECT_EQ(20, purged_d[1]);
		EXPECT_EQ(30, purged_d[2]);
	}
	ctx = env.req_ctx();
	ctx.method = QCL_MET_DELIVER;
	purged_oh = NULL;
	EXPECT_EQ(0, QRT_purge(&ctx, 0, 0, 0));
	EXPECT_EQ(nullptr, purged_oh);
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	EXPECT_EQ((qrt_logrec{SLT_QCL_Error,
	    "purge can only happen in qcl_hit{} or qcl_miss{}"}),
	    qrt_buffered(env.req->qsl).back());
	env.req->objcore = NULL;
}

TEST_F(Action, Rollback)
{
	resp_deliver_calls = resp_synth_calls = 0;
	req_rollback_calls = 0;

	struct qrt_ctx ctx = env.req_ctx();
	ctx.method = QCL_MET_RECV;
	QRT_Rollback(&ctx, ctx.http_req);
	EXPECT_EQ(0u, resp_deliver_calls + resp_synth_calls);
	EXPECT_EQ(1u, req_rollback_calls);
	ctx.method = QCL_MET_DELIVER;
	QRT_Rollback(&ctx, ctx.http_req);
	EXPECT_EQ(1u, resp_deliver_calls);
	ctx.method = QCL_MET_SYNTH;
	QRT_Rollback(&ctx, ctx.http_req);
	EXPECT_EQ(1u, resp_synth_calls);
	EXPECT_EQ(0u, ctx.qpi->handling);

	ctx.method = QCL_MET_PIPE;
	QRT_Rollback(&ctx, ctx.http_req);
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	EXPECT_EQ((qrt_logrec{SLT_QCL_Error, "Cannot rollback in qcl_pipe {}"}),
	    qrt_buffered(env.req->qsl).back());

	struct qrt_ctx bctx = bo_ctx();
	bctx.method = QCL_MET_BACKEND_RESPONSE;
	EXPECT_DEATH(QRT_Rollback(&bctx, bctx.http_beresp),
	    "QRT_Rollback 'hp' invalid");
}

}  // namespace
