// Entering a program's methods: the allowed returns of each method, the
// context each caller gets, the subroutine bitmap on the worker's workspace,
// the call's log records and counters, a client gone before the call, and
// dynamic subroutine calls.
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qcl.h"
#include "qmgt.h"
#include "qpi.h"
#include "qrt.h"

#include "cache/cache_qrt.h"
#include "support/qcl/qrt_env.h"

namespace {

// What the one method of the hand-built program does, and what it saw.
struct method_plan {
	// The return the method hands back. With 0 it returns without setting one, and QCL_RET_FAIL
	// goes through QRT_fail so that a message is logged too.
	unsigned		code = QCL_RET_OK;
	// Makes the method keep 8 bytes of the worker's workspace, which the caller must notice.
	bool			leave_aws = false;
	struct worker		*wrk = nullptr;
	int			calls = 0;
	// A shallow copy: the structures behind its pointers still belong to the environment.
	struct qrt_ctx		seen {};
	uintptr_t		aws_inside = 0;
	// The bitmap's words, copied during the call because the caller takes its workspace back when
	// the method returns.
	std::vector<uint32_t>	words;
	// Byte distance from the bitmap record to its words. It stays -1 until a call brings a bitmap,
	// and a later call without one does not reset it.
	ptrdiff_t		bits_at = -1;
};
// Global because the method's signature has no room for a pointer of the test's own.
method_plan plan;

// Sits in every method slot of the program. It records what it was given before acting on the
// plan, so the record shows the caller's work and not its own.
void
test_method(const struct qrt_ctx *ctx, enum qcl_func_call_e mode,
    enum qcl_func_fail_e *failp)
{
	// A call from the worker is static and has no place for a failure code; only checks of dynamic
	// calls use failp.
	EXPECT_EQ(QSUB_STATIC, mode);
	EXPECT_EQ(nullptr, failp);
	plan.calls++;
	plan.seen = *ctx;
	plan.aws_inside = WS_Snapshot(plan.wrk->aws);
	plan.words.clear();
	if (ctx->called != nullptr) {
		// nbits counts bits, 32 to a word, so 64 bits give two words to copy.
		for (unsigned u = 0; u < ctx->called->nbits / 32; u++)
			plan.words.push_back(ctx->called->bits[u]);
		plan.bits_at = reinterpret_cast<const char *>(ctx->called->bits) -
		    reinterpret_cast<const char *>(ctx->called);
	}
	if (plan.leave_aws)
		(void)WS_Alloc(plan.wrk->aws, 8);
	// QRT_fail sets the fail return itself, so it takes the place of QRT_handling. A code of 0
	// reaches neither branch.
	if (plan.code == QCL_RET_FAIL)
		QRT_fail(ctx, "method failed with %d", 7);
	else if (plan.code != 0)
		QRT_handling(ctx, plan.code);
}

// Gives each test a fresh environment whose program has test_method in all its slots, and starts
// it with the reset feature off.
class CallIn : public ::testing::Test {
protected:
	qrt_env env;

	void SetUp() override {
		// The plan outlives a test, so it goes back to its defaults here. The worker must be set
		// before any call, since test_method takes a snapshot through it.
		plan = method_plan();
		plan.wrk = &env.wrk;
// The table hands over each method's lower-case name, and pasting makes the slot from it: recv
// becomes recv_func.
#define CALLIN_SLOT(l, U, a)	env.conf.l##_func = test_method;
		QCL_METHOD_TABLE(CALLIN_SLOT)
#undef CALLIN_SLOT
		set_req_reset_feature(false);
	}
	void TearDown() override {
		// The feature bits are global parameters and would otherwise carry over into the tests
		// that follow.
		set_req_reset_feature(false);
	}

	static void set_req_reset_feature(bool on) {
		// Bits are numbered from the top of each byte. Feature 10, for example, would be in byte 1
		// (10 >> 3) under the mask 0x80 >> 2, which is 0x20.
		uint8_t *b = &qsl_test_params.feature_bits[
		    FEATURE_QCL_REQ_RESET >> 3];
		uint8_t m = (uint8_t)(0x80U >> (FEATURE_QCL_REQ_RESET & 7));

		*b = on ? (uint8_t)(*b | m) : (uint8_t)(*b & ~m);
	}

	// Calls a method the way its caller does: client methods with the
	// request, backend methods with the fetch, pipe with both; init and
	// fini have no caller in the worker and run here with the request.
	void call(qcl_callin_f *fn, unsigned bit, void *specific = nullptr) {
		struct req *req = env.req.get();
		struct rerazad *bo = env.bo.get();

		// Only pipe may keep both pointers. Any other method called with both dies on an
		// assertion, as ContextOfEachCaller checks.
		if (bit & QCL_MET_TASK_B)
			req = nullptr;
		else if (bit != QCL_MET_PIPE)
			bo = nullptr;
		fn(&env.qcl, &env.wrk, req, bo, specific);
	}
};

// The methods, their bits, names and allowed returns, written out.
const struct {
	qcl_callin_f	*fn;
	unsigned	bit;
	const char	*name;
	// Bit n stands for return code n. HASH has 0x0090, bits 4 and 7, so it may return fail and
	// lookup.
	unsigned	allowed;
} method_rows[] = {
	{ QCL_recv_method,		0x0002, "RECV",			0xde50 },
	{ QCL_pipe_method,		0x0004, "PIPE",			0x4410 },
	{ QCL_pass_method,		0x0008, "PASS",			0x5030 },
	{ QCL_hash_method,		0x0010, "HASH",			0x0090 },
	{ QCL_purge_method,		0x0020, "PURGE",		0x5010 },
	{ QCL_miss_method,		0x0040, "MISS",			0x5230 },
	{ QCL_hit_method,		0x0080, "HIT",			0x5214 },
	{ QCL_deliver_method,		0x0100, "DELIVER",		0x5014 },
	{ QCL_synth_method,		0x0200, "SYNTH",		0x1014 },
	{ QCL_backend_fetch_method,	0x0400, "BACKEND_FETCH",	0x003a },
	{ QCL_backend_response_method,	0x0800, "BACKEND_RESPONSE",	0x221e },
	{ QCL_backend_error_method,	0x1000, "BACKEND_ERROR",	0x2016 },
	{ QCL_init_method,		0x2000, "INIT",			0x0110 },
	{ QCL_fini_method,		0x4000, "FINI",			0x0100 },
};

// Compares the program's table with the literal rows above, so a changed bit, name or allowed set
// shows up here even if the rest of the code agrees with it.
TEST_F(CallIn, MethodTableIsTheFourteenMethods)
{
	// Stops the test on a mismatch, because the loop indexes both arrays up to QCL_METHOD_COUNT.
	ASSERT_EQ(sizeof method_rows / sizeof method_rows[0],
	    (size_t)QCL_METHOD_COUNT);
	for (size_t i = 0; i < QCL_METHOD_COUNT; i++) {
		const auto &w = method_rows[i];
		const auto &h = qcl_methods[i];

		EXPECT_EQ(w.bit, h.bit) << w.name;
		EXPECT_STREQ(w.name, h.name);
		EXPECT_EQ(w.allowed, h.allowed) << w.name;
		EXPECT_EQ(w.fn, h.callin) << w.name;
		EXPECT_STREQ(w.name, QCL_Method_Name(w.bit));
	}
	// The slots are compared for the first and last method only, which pins both ends of the
	// order.
	EXPECT_EQ(&QCL_conf::recv_func, qcl_methods[0].slot);
	EXPECT_EQ(&QCL_conf::fini_func, qcl_methods[13].slot);
}

// Tries every code from 1 up. Allowed ones must come back unchanged in handling, and the lowest
// refused one must abort.
TEST_F(CallIn, EveryAllowedReturnPassesAndTheFirstOtherDies)
{
	for (const auto &m : method_rows) {
		// Remains 0 while nothing was refused. For BACKEND_FETCH, 0x003a allows 1, 3, 4 and 5, so
		// 2 (deliver) ends up here.
		unsigned refused = 0;

		for (unsigned code = 1; code < QCL_RET_MAX; code++) {
			if (!(m.allowed & (1U << code))) {
				if (refused == 0)
					refused = code;
				continue;
			}
			plan.code = code;
			plan.calls = 0;
			call(m.fn, m.bit);
			EXPECT_EQ(1, plan.calls) << m.name << " " << code;
			EXPECT_EQ(code, env.qpi.handling) << m.name;
			EXPECT_EQ(m.bit, plan.seen.method) << m.name;
			// After the return the worker still names the method, with the done bit added.
			EXPECT_EQ(m.bit | QCL_MET_DONE, env.wrk.cur_method);
		}
		ASSERT_NE(0u, refused) << m.name;
		plan.code = refused;
		// The death test runs the call in a child process, so the abort leaves this process and
		// its environment as they were. Parentheses are escaped because the text is a regular
		// expression.
		EXPECT_DEATH(call(m.fn, m.bit),
		    "handling < QCL_RET_MAX && \\(\\(1U << handling\\) & "
		    "m.allowed\\) != 0")
		    << m.name << " returning " << refused;
	}
	// seen_methods gathers bits over all the calls. Each of the methods has at least one allowed
	// return and so ran above, which makes the union complete.
	EXPECT_EQ(QCL_MET_TASK_C | QCL_MET_TASK_B | QCL_MET_TASK_H,
	    env.wrk.seen_methods);
}

TEST_F(CallIn, NoReturnAndLeftoversOnTheWorkerWorkspaceDie)
{
	// 0 is below QCL_RET_MAX, but no method allows bit 0, so a missing return fails the same
	// assertion as a refused one.
	plan.code = 0;
	EXPECT_DEATH(call(QCL_recv_method, QCL_MET_RECV), "handling < ");
	// A return that recv allows, so that only the leftover allocation can be what kills the call.
	plan.code = QCL_RET_HASH;
	plan.leave_aws = true;
	EXPECT_DEATH(call(QCL_recv_method, QCL_MET_RECV),
	    "aws == WS_Snapshot\\(wrk->aws\\)");
}

TEST_F(CallIn, SubroutineBitmapOnTheWorkerWorkspace)
{
	static const struct {
		unsigned	nsub;
		// nsub rounded up to whole words of 32 bits: 32 stays 32, while 33 and 40 both give 64.
		unsigned	nbits;
	} t[] = {
		{ 0, 0 }, { 1, 32 }, { 31, 32 }, { 32, 32 }, { 33, 64 },
		{ 40, 64 }, { 65, 96 },
	};

	for (const auto &r : t) {
		env.conf.nsub = r.nsub;
		uintptr_t before = WS_Snapshot(env.wrk.aws);
		plan.code = QCL_RET_HASH;
		call(QCL_recv_method, QCL_MET_RECV);
		// Whatever the caller allocated for the bitmap must be given back, or the workspace would
		// shrink with each method.
		EXPECT_EQ(before, WS_Snapshot(env.wrk.aws)) << r.nsub;
		if (r.nsub == 0) {
			// Without subroutines there is no bitmap, and the workspace is not touched even during
			// the call.
			EXPECT_EQ(nullptr, plan.seen.called);
			EXPECT_EQ(before, plan.aws_inside);
			continue;
		}
		ASSERT_NE(nullptr, plan.seen.called) << r.nsub;
		EXPECT_EQ(r.nbits, plan.seen.called->nbits) << r.nsub;
		EXPECT_EQ(0u, plan.seen.called->flags);
		// The words must start as zeros, since a set bit means that its subroutine is already
		// running and a dynamic call to it would be refused.
		EXPECT_EQ(std::vector<uint32_t>(r.nbits / 32, 0), plan.words);
		// Record and words are one allocation.
		EXPECT_EQ((ptrdiff_t)sizeof(struct qbitmap), plan.bits_at);
		EXPECT_NE(before, plan.aws_inside);
	}
}

TEST_F(CallIn, CallAndReturnAreLoggedAndFailuresCounted)
{
	static const struct {
		unsigned			code;
		// The records in order. The method's own error message falls between the call and return
		// records.
		std::vector<qrt_logrec>		want;
		uint64_t			fails;
	} t[] = {
		{ QCL_RET_FAIL, {
			{ SLT_QCL_call, "RECV" },
			{ SLT_QCL_Error, "method failed with 7" },
			{ SLT_QCL_return, "fail" } }, 1 },
		{ QCL_RET_HASH, {
			{ SLT_QCL_call, "RECV" },
			{ SLT_QCL_return, "hash" } }, 0 },
	};

	for (const auto &r : t) {
		// A new environment for each row starts with an empty log buffer and a zero counter, so
		// both can be compared as totals.
		qrt_env e;
		// The method takes its snapshot through plan.wrk, so that has to follow to the new worker.
		plan.wrk = &e.wrk;
		plan.code = r.code;
		e.conf.recv_func = test_method;
		QCL_recv_method(&e.qcl, &e.wrk, e.req.get(), nullptr, nullptr);
		EXPECT_EQ(r.want, qrt_buffered(e.req->qsl));
		EXPECT_EQ(r.fails, e.stats.qcl_fail);
	}
}

TEST_F(CallIn, ClientGoneFailsThisAndEveryLaterMethod)
{
	// Static because the poll callback is a lambda without captures and can reach only variables
	// of static storage.
	static int poll_result;
	// The client counts as gone only if the feature is on and poll gives a negative result. With
	// 0, with 1 or with the feature off the method runs as usual.
	static const struct {
		bool	feature;
		int	poll;
		bool	reset;
	} t[] = {
		{ true, -1, true },
		{ true, 0, false },
		{ true, 1, false },
		{ false, -1, false },
	};

	env.tp.poll = [](struct req *) { return (poll_result); };
	for (const auto &r : t) {
		qrt_env e;
		e.tp.poll = env.tp.poll;
		e.conf.recv_func = e.conf.hash_func = test_method;
		plan = method_plan();
		plan.wrk = &e.wrk;
		plan.code = QCL_RET_HASH;
		set_req_reset_feature(r.feature);
		poll_result = r.poll;
		// Not a number, so that a time written by the reset path can be told from the old value.
		e.req->t_first = NAN;

		QCL_recv_method(&e.qcl, &e.wrk, e.req.get(), nullptr, nullptr);
		if (!r.reset) {
			EXPECT_EQ(1, plan.calls);
			EXPECT_EQ(0u, e.req->req_reset);
			EXPECT_EQ(0u, e.stats.req_reset);
			continue;
		}
		EXPECT_EQ(0, plan.calls);
		// The method was not entered, but its caller still finds a fail return to act on.
		EXPECT_EQ(QCL_RET_FAIL, e.qpi.handling);
		EXPECT_EQ(1u, e.req->req_reset);
		EXPECT_EQ(1u, e.stats.req_reset);
		// A reset has its own counter and does not count as a failure of the program.
		EXPECT_EQ(0u, e.stats.qcl_fail);
		EXPECT_FALSE(isnan(e.req->t_first));
		// One time serves the request's first and previous stamps and the worker's last use.
		EXPECT_EQ(e.req->t_first, e.req->t_prev);
		EXPECT_EQ(e.req->t_first, e.wrk.lastused);
		auto recs = qrt_buffered(e.req->qsl);
		// Stops before recs[0] is read from an empty list. One record also means that no call or
		// return was logged.
		ASSERT_EQ(1u, recs.size());
		EXPECT_EQ((unsigned)SLT_Timestamp, recs[0].tag);
		// rfind with position 0 can match only at the start, so this tests for a prefix.
		EXPECT_EQ(0u, recs[0].text.rfind("Reset: ", 0)) << recs[0].text;

		// Later methods fail at once, without record or count.
		poll_result = 0;
		// Poll now reports no loss, so this failure comes from the req_reset mark left by the
		// first call.
		QCL_hash_method(&e.qcl, &e.wrk, e.req.get(), nullptr, nullptr);
		EXPECT_EQ(0, plan.calls);
		EXPECT_EQ(QCL_RET_FAIL, e.qpi.handling);
		EXPECT_EQ(1u, e.stats.req_reset);
		EXPECT_EQ(1u, qrt_buffered(e.req->qsl).size());
	}
}

TEST_F(CallIn, ContextOfEachCaller)
{
	// Only its address is compared, so it needs no value.
	int digest;

	// Client method: the request's side only, with its argument.
	env.req->trace = 1;
	plan.code = QCL_RET_LOOKUP;
	QCL_hash_method(&env.qcl, &env.wrk, env.req.get(), nullptr, &digest);
	EXPECT_EQ(&digest, plan.seen.specific);
	EXPECT_EQ(env.req.get(), plan.seen.req);
	EXPECT_EQ(env.http_fake[0], plan.seen.http_req);
	// The request is its own top request here, so both pointers give the same headers.
	EXPECT_EQ(env.http_fake[0], plan.seen.http_req_top);
	EXPECT_EQ(env.http_fake[1], plan.seen.http_resp);
	EXPECT_EQ(nullptr, plan.seen.bo);
	EXPECT_EQ(nullptr, plan.seen.http_bereq);
	EXPECT_EQ(env.req->ws, plan.seen.ws);
	EXPECT_EQ(env.req->qsl, plan.seen.qsl);
	EXPECT_EQ(&env.sp, plan.seen.sp);
	EXPECT_EQ(&env.qcl, plan.seen.qcl);
	EXPECT_EQ(&env.qpi, plan.seen.qpi);
	EXPECT_EQ(41u, plan.seen.syntax);
	// now comes from the request's t_prev, which is why clearing that field at the end of this
	// test kills the call.
	EXPECT_EQ(1001.0, plan.seen.now);
	EXPECT_EQ(1u, env.qpi.trace);

	// Backend method: the fetch's side only.
	plan.code = QCL_RET_FETCH;
	QCL_backend_fetch_method(&env.qcl, &env.wrk, nullptr, env.bo.get(),
	    nullptr);
	EXPECT_EQ(nullptr, plan.seen.req);
	EXPECT_EQ(nullptr, plan.seen.http_req);
	EXPECT_EQ(env.bo.get(), plan.seen.bo);
	EXPECT_EQ(env.http_fake[2], plan.seen.http_bereq);
	EXPECT_EQ(env.http_fake[3], plan.seen.http_beresp);
	EXPECT_EQ(env.bo->ws, plan.seen.ws);
	EXPECT_EQ(env.bo->qsl, plan.seen.qsl);
	EXPECT_EQ(2002.0, plan.seen.now);
	// The hash call left a 1 here, which the backend call has to replace with the fetch's own
	// setting.
	EXPECT_EQ(0u, env.qpi.trace);

	// Pipe: the request's side over the fetch's, the fetch kept.
	plan.code = QCL_RET_PIPE;
	QCL_pipe_method(&env.qcl, &env.wrk, env.req.get(), env.bo.get(),
	    nullptr);
	EXPECT_EQ(env.req.get(), plan.seen.req);
	EXPECT_EQ(env.http_fake[0], plan.seen.http_req);
	EXPECT_EQ(env.bo.get(), plan.seen.bo);
	EXPECT_EQ(env.http_fake[2], plan.seen.http_bereq);
	EXPECT_EQ(env.http_fake[3], plan.seen.http_beresp);
	// Workspace, log and time exist on both sides, and for pipe the request's win.
	EXPECT_EQ(env.req->ws, plan.seen.ws);
	EXPECT_EQ(env.req->qsl, plan.seen.qsl);
	EXPECT_EQ(1001.0, plan.seen.now);

	// Only pipe takes both.
	EXPECT_DEATH(QCL_recv_method(&env.qcl, &env.wrk, env.req.get(),
	    env.bo.get(), nullptr), "req == NULL \\|\\| method == QCL_MET_PIPE");
	// A request without a time of its own has nothing to put in now.
	env.req->t_prev = 0;
	EXPECT_DEATH(QCL_recv_method(&env.qcl, &env.wrk, env.req.get(),
	    nullptr, nullptr), "ctx.now != 0");
}

TEST(QclNames, MethodAndReturnNames)
{
	static const struct {
		// Serves as a method bit and as a return code. As a bit 4 is PIPE, as a code it is fail;
		// 0x6000 has two bits set and so names no method.
		unsigned	v;
		const char	*method;
		const char	*ret;
	} t[] = {
		{ 0x0, nullptr, nullptr },
		{ 0x1, nullptr, "abandon" },
		{ 0x2, "RECV", "deliver" },
		{ 0x3, nullptr, "error" },
		{ 0x4, "PIPE", "fail" },
		{ 0x8, "PASS", "ok" },
		{ 15, nullptr, "qcl" },
		{ 16, "HASH", nullptr },
		{ 0x6000, nullptr, nullptr },
		{ 0x4000, "FINI", nullptr },
		{ 0x8000, nullptr, nullptr },
	};
	// In order of return code starting at 1, so entry u belongs to code u + 1.
	static const char *const all[] = { "abandon", "deliver", "error",
	    "fail", "fetch", "hash", "lookup", "ok", "pass", "pipe", "purge",
	    "restart", "retry", "synth", "qcl" };

	for (const auto &r : t) {
		EXPECT_STREQ(r.method, QCL_Method_Name(r.v)) << r.v;
		EXPECT_STREQ(r.ret, QCL_Return_Name(r.v)) << r.v;
	}
	for (unsigned u = 0; u < 15; u++)
		EXPECT_STREQ(all[u], QCL_Return_Name(u + 1));
}

TEST(ContextAssert, EachBrokenPartDies)
{
	qrt_env env;
	struct qrt_ctx good = env.req_ctx();
	// A lone word with a wrong magic. Nothing lies behind it, so the check may read no further
	// than the magic before it dies.
	uint32_t bad = 0xdeadbeef;
	struct http *bad_http = reinterpret_cast<struct http *>(&bad);

	// Null header pointers pass the check, which gives a good context in which the cases below
	// each break one part.
	good.http_req = good.http_req_top = good.http_resp = nullptr;
	QRT_CTX_Assert(&good);
	struct qrt_ctx cli = good;
	struct qsb sb;
	char buf[16];
	QSB_init(&sb, buf, sizeof buf);
	// A CLI context has a message buffer in place of a log. One of the two must be present, as the
	// case that clears only qsl shows.
	cli.qsl = nullptr;
	cli.msg = &sb;
	QRT_CTX_Assert(&cli);

	static const struct {
		const char				*dies;
		std::function<void(struct qrt_ctx &)>	 breakit;
	} t[] = {
		{ "\\(ctx\\)->magic == 0x6bb8f0db",
		  [](struct qrt_ctx &c) { c.magic = 1; } },
		{ "ctx->qsl", [](struct qrt_ctx &c) { c.qsl = nullptr; } },
		{ "\\(ctx->msg\\)->magic", [](struct qrt_ctx &c) {
		  // The casts here and below point at a live structure of another type, so the pointer is
		  // valid and only the magic is wrong.
		  c.msg = reinterpret_cast<struct qsb *>(c.qsl); } },
		{ "ctx->qcl", [](struct qrt_ctx &c) { c.qcl = nullptr; } },
		{ "ws", [](struct qrt_ctx &c) { c.ws = nullptr; } },
		{ "\\(ctx->sp\\)->magic == 0x2c2f9c5a", [](struct qrt_ctx &c) {
		  c.sp = reinterpret_cast<struct sess *>(c.qcl); } },
		{ "\\(ctx->req\\)->magic == 0xfb4abf6d", [](struct qrt_ctx &c) {
		  c.req = reinterpret_cast<struct req *>(c.qcl); } },
		{ "\\(ctx->bo\\)->magic == 0x23b95567", [](struct qrt_ctx &c) {
		  c.bo = reinterpret_cast<struct rerazad *>(c.qcl); } },
	};
	for (const auto &r : t) {
		// Starts from the good context each time, so exactly one part is broken when the assertion
		// runs.
		struct qrt_ctx c = good;
		r.breakit(c);
		EXPECT_DEATH(QRT_CTX_Assert(&c), r.dies) << r.dies;
	}
	static const struct qrt_ctx *const goodp = &good;
	// Walks the five header pointers by pointer to member, since they all die with the same kind
	// of message.
	for (struct http *qrt_ctx::*f : { &qrt_ctx::http_req,
	    &qrt_ctx::http_req_top, &qrt_ctx::http_resp,
	    &qrt_ctx::http_bereq, &qrt_ctx::http_beresp }) {
		struct qrt_ctx c = *goodp;
		c.*f = bad_http;
		EXPECT_DEATH(QRT_CTX_Assert(&c),
		    "ctx->http_[a-z_]*\\)->magic == 0x6428b5c9");
	}
}

/*--------------------------------------------------------------------
 * Dynamic subroutine calls.
 */

struct sub_plan {
	// The program named to the check. It must be the context's own, compared by address.
	const struct QCL_conf	*conf = nullptr;
	unsigned		methods = 0;
	// When false the check returns without writing its result.
	bool			answer = true;
	int			dynamic_calls = 0;
};
sub_plan subp;

// Plays a compiled subroutine: in check mode it only reports through failp whether a call would be
// allowed, otherwise it counts the call.
void
test_sub(const struct qrt_ctx *ctx, enum qcl_func_call_e mode,
    enum qcl_func_fail_e *failp)
{
	if (mode == QSUB_CHECK) {
		// The 3 is the subroutine's number and has to match its descriptor and the bit the tests
		// set in the bitmap.
		if (subp.answer)
			*failp = QPI_Call_Check(ctx, subp.conf, subp.methods, 3);
		return;
	}
	EXPECT_EQ(QSUB_DYNAMIC, mode);
	EXPECT_EQ(nullptr, failp);
	subp.dynamic_calls++;
}

TEST(DynamicCall, CheckTexts)
{
	// A method that is not allowed is reported before recursion. With a full workspace the text
	// cannot be formatted, so a fixed one without the subroutine's name is returned.
	static const struct {
		unsigned	methods;
		bool		active;
		bool		full;
		const char	*want;
	} t[] = {
		{ QCL_MET_RECV, false, false, nullptr },
		{ QCL_MET_RECV | QCL_MET_HIT, false, true, nullptr },
		{ QCL_MET_RECV, true, false,
		  "Recursive dynamic call to \"sub s1{}\"" },
		{ QCL_MET_RECV, true, true,
		  "Recursive dynamic call and workspace overflow" },
		{ QCL_MET_HIT, false, false,
		  "Dynamic call to \"sub s1{}\" not allowed from here" },
		{ QCL_MET_HIT, true, false,
		  "Dynamic call to \"sub s1{}\" not allowed from here" },
		{ QCL_MET_HIT, false, true,
		  "Dynamic call not allowed and workspace overflow" },
	};

	for (const auto &r : t) {
		qrt_env env;
		// Bit 3 set marks subroutine 3 as already running, which turns the call into a recursion.
		uint32_t word = r.active ? 1U << 3 : 0;
		struct qbitmap bm = { 0, &word, 32 };
		struct qrt_ctx ctx = env.req_ctx();
		const struct qcl_sub sub = { QCL_SUB_MAGIC, r.methods, "s1",
		    &env.conf, test_sub, 3, 0, 0 };

		// The check passes if the subroutine's methods include this one, so RECV with HIT is fine
		// and HIT alone is not.
		ctx.method = QCL_MET_RECV;
		ctx.called = &bm;
		subp = sub_plan();
		subp.conf = &env.conf;
		subp.methods = r.methods;
		// Reserving everything and releasing it as used leaves no free space.
		if (r.full)
			WS_Release(ctx.ws, WS_ReserveAll(ctx.ws));
		const char *p = QRT_check_call(&ctx, &sub);
		EXPECT_STREQ(r.want, p) << r.methods << r.active << r.full;
		// The formatted text lies on the context's workspace and lasts only as long as that does.
		if (p != nullptr && !r.full) {
			EXPECT_TRUE(WS_Allocated(ctx.ws, p, -1));
		}
		EXPECT_EQ(0, subp.dynamic_calls);
	}
}

TEST(DynamicCall, CallAndBrokenCallers)
{
	qrt_env env;
	uint32_t word = 0;
	struct qbitmap bm = { 0, &word, 32 };
	struct qrt_ctx ctx = env.req_ctx();
	const struct qcl_sub sub = { QCL_SUB_MAGIC, QCL_MET_RECV, "s1",
	    &env.conf, test_sub, 3, 0, 0 };

	ctx.method = QCL_MET_RECV;
	ctx.called = &bm;
	subp = sub_plan();
	subp.conf = &env.conf;
	QRT_call(&ctx, &sub);
	EXPECT_EQ(1, subp.dynamic_calls);

	// A subroutine that does not answer its check is broken.
	subp.answer = false;
	EXPECT_DEATH((void)QRT_check_call(&ctx, &sub),
	    "subroutine check gave no valid result");
	// Another program's descriptor.
	struct QCL_conf other = env.conf;
	subp.answer = true;
	subp.conf = &other;
	EXPECT_DEATH((void)QRT_check_call(&ctx, &sub), "conf == ctx->qcl->conf");
	// A pending return.
	env.qpi.handling = QCL_RET_PASS;
	EXPECT_DEATH(QRT_call(&ctx, &sub), "ctx->qpi->handling == 0");
}

} // namespace
