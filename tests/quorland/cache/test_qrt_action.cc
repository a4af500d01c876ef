// Actions on the request or fetch: synthetic status and body, hit-for-pass,
// rollbacks and bans (through the real builder into the ban list).
#include <math.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qban.h"
#include "qobj.h"
#include "qsb.h"
#include "qsc.h"

#include "cache/cache_ban.h"
#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"

namespace {

// Runs the runtime's actions on a made-up request and fetch, then checks the stored fields, the
// log and the handling. The __wrap_ functions stand in for calls into the rest of the program and
// note their arguments or count calls in variables here, so those tests see what was asked for and
// not its effect. Bans differ: they pass through to the real builder and list unless this flag is
// set. The variables outlive each test, so a test clears the ones whose old value could mislead
// it.
bool ban_build_fails;

}  // namespace

// The builder as the runtime calls it, failing while a test says so.
extern "C" struct ban_proto *__real_BAN_Build(void);
// The linker's wrap option sends calls to BAN_Build here and gives the real function the __real_
// name. C linkage keeps both names as the linker expects them.
extern "C" struct ban_proto *
__wrap_BAN_Build(void)
{
	return (ban_build_fails ? NULL : __real_BAN_Build());
}

namespace {

// The newest ban's tests as ban.list shows them, and how many bans were
// added so far.
std::string
newest_ban(void)
{
	struct qsb *sb = QSB_new_auto();
	// The list must hold a ban by now, so this is called just after one was added.
	struct ban *b = ban_start_load();

	ban_render(sb, b->spec, b->tests_len, 0);
	QCHECK_Z(QSB_finish(sb));
	std::string r = QSB_data(sb);
	QSB_destroy(&sb);
	return (r);
}

uint64_t
bans_added(void)
{
	// One counter is read on its own, so it needs to be atomic but not ordered against other data.
	return (__atomic_load_n(&QSC_C_main->bans_added, __ATOMIC_RELAXED));
}

struct req *cached_req;
ssize_t cached_max;

}  // namespace

// The request body's cache as the runtime calls it.
extern "C" ssize_t
__wrap_QRB_Cache(struct req *req, ssize_t maxsize)
{
	cached_req = req;
	cached_max = maxsize;
	// Half the limit is a value the caller can recognise: 500 for a limit of 1000 shows that the
	// result came from here.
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
	// A std::string cannot be made from a null pointer, and the mark keeps null apart from the
	// empty string.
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
	// An arbitrary count, which the purge test expects to get back unchanged.
	return (3);
}

namespace {

class Action : public ::testing::Test {
protected:
	qrt_env env;

	void SetUp() override {
		// The ban list is set up once per process and keeps its bans from test to test, so tests
		// compare bans_added() with an earlier reading and not with a fixed number.
		static bool bans;

		qcl_env_init();
		if (!bans)
			BAN_Init();
		bans = true;
		ban_build_fails = false;
	}

	// Context of the fetch, as against env.req_ctx() for the request. It is zeroed and given its
	// magic before QCL_Bo2Ctx() fills it in.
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
	// An empty fail means the code is accepted. The last three digits must make at least 100: 1200
	// leaves 200 and is stored whole with the reason for 200, while 1099 leaves 99 and is refused.
	// The upper limit is 65535.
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
		// The rows share one request and one fetch. Without this reset a refused row would show
		// the code of the row before it instead of 0.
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
	// Compares the pointers, not the text: no second copy was made.
	EXPECT_EQ(on, env.req->err_reason);
	// Elsewhere: copied.
	QRT_synth(&ctx, 500, local);
	EXPECT_NE(local, env.req->err_reason);
	EXPECT_STREQ("Local reason", env.req->err_reason);
	EXPECT_TRUE(WS_Allocated(env.req->ws, env.req->err_reason, -1));
	// No room for the copy.
	unsigned u = WS_ReserveAll(env.req->ws);
	// Releasing as many bytes as were reserved uses up all the free space.
	WS_Release(env.req->ws, u);
	QRT_synth(&ctx, 501, local);
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	// The refused 501 leaves the code of the call before it.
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

	// The body is written to the buffer that the context carries in specific.
	ctx.specific = body;
	QRT_synth_strands(&ctx, &s);
	QRT_synth_page(&ctx, &s);
	QRT_synth_blob(&ctx, &blob);
	QRT_synth_blob(&ctx, &empty);
	QRT_synth_blob(&ctx, qrt_null_blob);
	QRT_synth_blob(&ctx, NULL);
	ASSERT_EQ(0, QSB_finish(body));
	// Each strands call gives the 8 bytes "a(null)b", with the null part spelled out and the empty
	// one adding nothing. Two of them and the three blob bytes make 19; the length is given
	// because one of those bytes is zero. The empty and null blobs add nothing.
	EXPECT_EQ(std::string("a(null)ba(null)bx\0y", 19),
	    std::string(QSB_data(body), (size_t)QSB_len(body)));
	QSB_destroy(&body);
}

TEST_F(Action, Bans)
{
	// err is null for a text that must be accepted, and ban is null for one that must be refused.
	struct row {
		const char	*text;
		const char	*err;
		const char	*ban;	// the new ban, rendered
	} rows[] = {
		{ "req.url ~ ^/a", NULL, "req.url ~ ^/a" },
		{ "obj.status == 200 && req.url != /x", NULL,
		  "obj.status == 200 && req.url != /x" },
		{ "req.url ~ ^/a &&", "No ban conditions found.", NULL },
		{ "", "No ban conditions found.", NULL },
		{ "req.url", "Expected comparison operator.", NULL },
		{ "req.url ~", "Expected second operand.", NULL },
		{ "req.url ~ a || req.url ~ b",
		  "Expected && between conditions, found \"||\"", NULL },
		// Backslashes are ordinary bytes.
		{ "req.url ~ a\\.b", NULL, "req.url ~ a\\.b" },
		{ "obj.ttl > 1h && obj.http.X-Y !~ z", NULL,
		  "obj.ttl > 1h && obj.http.X-Y !~ z" },
		// The builder's own refusals.
		{ "req.url < a", "expected conditional (==, !=, ~ or !~) got "
		  "\"<\"", NULL },
		{ "obj.grace == 5", "expected duration <n.nn>[ms|s|m|h|d|w|y] "
		  "got \"5\"", NULL },
		{ NULL, "Null argument", NULL },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.text != NULL ? r.text : "(null)");
		// Read again for each row, since accepted rows add to the count.
		uint64_t added = bans_added();
		env.req->qsl->wlp = env.req->qsl->wlb;
		struct qrt_ctx ctx = env.req_ctx();
		const char *err = QRT_ban_string(&ctx, r.text);
		if (r.err == NULL) {
			EXPECT_EQ(nullptr, err);
			EXPECT_TRUE(qrt_buffered(env.req->qsl).empty());
			// One ban for the whole text, however many conditions it joins.
			EXPECT_EQ(added + 1, bans_added());
			EXPECT_EQ(r.ban, newest_ban());
		} else {
			ASSERT_NE(nullptr, err);
			EXPECT_STREQ(r.err, err);
			// The log record carries the "ban(): " prefix, while the returned text does not.
			EXPECT_EQ(std::vector<qrt_logrec>({{SLT_QCL_Error,
			    std::string("ban(): ") + r.err}}),
			    qrt_buffered(env.req->qsl));
			// Nothing is added even when the first condition was good, as in "req.url ~ ^/a &&".
			EXPECT_EQ(added, bans_added());
		}
		// A ban's error never fails the call.
		EXPECT_EQ(0u, ctx.qpi->handling);
	}
}

TEST_F(Action, BanBuilderErrors)
{
	struct qrt_ctx ctx = env.req_ctx();

	ban_build_fails = true;
	// The text also names an unknown field, but getting a builder comes first, so its failure is
	// what is reported.
	EXPECT_STREQ("Out of Memory", QRT_ban_string(&ctx, "a b c"));
	ban_build_fails = false;

	// The builder's text outlives the builder: copied to the workspace.
	uint64_t added = bans_added();
	// The first condition is good and the other two are bad. The error names the first bad one,
	// and the good one adds no ban.
	const char *r = QRT_ban_string(&ctx,
	    "req.url == /x && d e f && g h i");
	EXPECT_STREQ("Unknown or unsupported field \"d\"", r);
	EXPECT_TRUE(WS_Allocated(env.req->ws, r, -1));
	EXPECT_EQ(added, bans_added());

	// A commit's refusal, once bans shut down: in a child, since that
	// is for good.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		BAN_Shutdown();
		r = QRT_ban_string(&ctx, "req.url == /x");
		// The parent cannot see checks made in the child, so the result travels as the exit
		// status. _exit() also skips the exit handlers the child inherited from the test program.
		_exit(r != NULL && !strcmp(r, "Shutting down") &&
		    WS_Allocated(env.req->ws, r, -1) &&
		    bans_added() == added ? 0 : 1);
	}
	int status;
	ASSERT_EQ(pid, waitpid(pid, &status, 0));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	// No room for the copy.
	unsigned u = WS_ReserveAll(env.req->ws);
	WS_Release(env.req->ws, u);
	// With the workspace full, a fixed text is returned in place of the builder's message. The
	// next one likewise leaves out the "found" part it would otherwise have.
	EXPECT_STREQ("Unknown error (workspace overflow)",
	    QRT_ban_string(&ctx, "a b c"));
	EXPECT_STREQ("Expected && between conditions (workspace overflow)",
	    QRT_ban_string(&ctx, "req.url == a d"));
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
	// An accepted ban writes nothing, so the message below holds just the first call's line.
	EXPECT_EQ(nullptr, QRT_ban_string(ctx, "req.url == /"));
	struct qsb *m = QCL_Rel_CliCtx(&ctx);
	EXPECT_STREQ("ban(): Expected second operand.\n", QSB_data(m));
	QSB_destroy(&m);
}

TEST_F(Action, HitForPassAndNow)
{
	struct objcore oc;

	struct qrt_ctx rctx = env.req_ctx();
	// The request and the fetch each have their own time, 1001 here and 2002 below.
	EXPECT_EQ(1001.0, QRT_r_now(&rctx));
	// On a request the duration has no effect beyond this note in the log.
	QRT_hit_for_pass(&rctx, 10);
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_Error,
	    "Note: Ignoring DURATION argument to return(pass);"}}),
	    qrt_buffered(env.req->qsl));

	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	// All three start nonzero, so the new ttl and the cleared grace and keep can be told from
	// values left alone.
	oc.ttl = 120;
	oc.grace = 10;
	oc.keep = 5;
	oc.t_origin = 1234567.25;
	env.bo->fetch_objcore = &oc;
	struct qrt_ctx bctx = bo_ctx();
	EXPECT_EQ(2002.0, QRT_r_now(&bctx));
	QRT_hit_for_pass(&bctx, 30.4);
	// The ttl is stored as a float, which cannot hold 30.4 exactly, so it is compared as one.
	EXPECT_FLOAT_EQ(30.4f, oc.ttl);
	EXPECT_EQ(0.f, oc.grace);
	EXPECT_EQ(0.f, oc.keep);
	// The record shows whole numbers: 30.4 appears as 30 and the origin 1234567.25 as 1234567.
	EXPECT_EQ(std::vector<qrt_logrec>({{SLT_TTL,
	    "HFP 30 0 0 1234567 uncacheable"}}), qrt_buffered(env.bo->qsl));
	// oc lives on this function's stack, so the fetch must not keep a pointer to it.
	env.bo->fetch_objcore = NULL;
}

TEST_F(Action, CacheReqBodyOnlyInRecv)
{
	struct qrt_ctx ctx = env.req_ctx();

	ctx.method = QCL_MET_RECV;
	EXPECT_EQ(500, QRT_CacheReqBody(&ctx, 1000));
	EXPECT_EQ(env.req.get(), cached_req);
	EXPECT_EQ(1000, cached_max);

	// Cleared so that a null afterwards proves the cache was not called.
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
	// This context writes errors to its message buffer, so the text is read from there and not
	// from a log.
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
	// Never read; only its address is used, first as the hash context and later as the object
	// head.
	int digest;

	ctx.method = QCL_MET_HASH;
	ctx.specific = &digest;
	hashed.clear();
	QRT_hashdata(&ctx, &s);
	// Each part is passed on as it is, null and empty ones too, and one more null follows the last
	// part.
	EXPECT_EQ(std::vector<std::string>({"a", "<null>", "", "b", "<null>"}),
	    hashed);

	struct objcore oc;
	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	oc.objhead = reinterpret_cast<struct objhead *>(&digest);
	env.req->objcore = &oc;
	// The purge takes the request's own time as its now.
	env.req->t_req = 4242.5;
	for (unsigned m : { QCL_MET_HIT, QCL_MET_MISS }) {
		ctx = env.req_ctx();
		ctx.method = m;
		// Cleared in each round, or the second could pass on the pointer left by the first.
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
	// oc is about to go out of scope, so the request drops its pointer.
	env.req->objcore = NULL;
}

TEST_F(Action, Rollback)
{
	resp_deliver_calls = resp_synth_calls = 0;
	req_rollback_calls = 0;

	struct qrt_ctx ctx = env.req_ctx();
	ctx.method = QCL_MET_RECV;
	QRT_Rollback(&ctx, ctx.http_req);
	// In recv just the request is rolled back, and no response head is set up again.
	EXPECT_EQ(0u, resp_deliver_calls + resp_synth_calls);
	EXPECT_EQ(1u, req_rollback_calls);
	// The counters are not reset between the steps: deliver raises only its own, then synth does
	// the same.
	ctx.method = QCL_MET_DELIVER;
	QRT_Rollback(&ctx, ctx.http_req);
	EXPECT_EQ(1u, resp_deliver_calls);
	ctx.method = QCL_MET_SYNTH;
	QRT_Rollback(&ctx, ctx.http_req);
	EXPECT_EQ(1u, resp_synth_calls);
	EXPECT_EQ(0u, ctx.qpi->handling);

	ctx.method = QCL_MET_PIPE;
	QRT_Rollback(&ctx, ctx.http_req);
	// Refusing a rollback fails the call, unlike a refused ban.
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	EXPECT_EQ((qrt_logrec{SLT_QCL_Error, "Cannot rollback in qcl_pipe {}"}),
	    qrt_buffered(env.req->qsl).back());

	struct qrt_ctx bctx = bo_ctx();
	bctx.method = QCL_MET_BACKEND_RESPONSE;
	// The fetch's response head is not one that can be rolled back. The process stops on an
	// assertion, so this runs in a child, and the pattern is looked for in what the child prints.
	EXPECT_DEATH(QRT_Rollback(&bctx, bctx.http_beresp),
	    "QRT_Rollback 'hp' invalid");
}

}  // namespace
