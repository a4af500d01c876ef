// The request state machine's transitions, one row per path: the methods
// called and their returns (scripted by the request's X-Fixture header),
// the minimal responses and the delivery the transport got, the close
// reason and the counters; afterwards no object core is left that the
// row did not cache.
#include <functional>

#include "client_env.h"

namespace {

using ctr = uint64_t QSC_main_wrk::*;

// In X-Fixture, values joined by "|" are returned on successive calls of a method, and a single
// value on each call: "recv=restart|qcl" restarts once and then returns qcl, while "recv=restart"
// goes on restarting until the limit stops it.
struct fsm_row {
	const char			*name;
	std::string			method;
	std::string			url;
	std::vector<std::string>	hdrs;
	const char			*proto;
	// Runs after the request's head is built and before the machine starts; null when the row
	// needs no change. The second client serves only as the parent of an included request.
	std::function<void(ce_client &, ce_client &)> setup;
	// Expected:
	std::string			trace;
	// Status codes of the bare responses sent outside normal delivery, in order. A 100 can stand
	// here beside a delivered 200, whereas a 400 or 417 comes with nothing delivered.
	std::vector<unsigned>		minimal;
	unsigned			status;		// 0: nothing delivered
	std::string			body;
	// The name of the close reason, compared as text. "null" is itself such a name, for a request
	// that gives no reason to close, and not a missing pointer.
	const char			*doclose;
	// Only the counters listed are compared, so one that must stay at zero has to be named with 0,
	// as s_pipe is where a pipe is turned into a pass.
	std::vector<std::pair<ctr, uint64_t>>	counters;
	// The complete list of logged errors: an empty one means that none may be logged.
	std::vector<std::string>	qcl_errors;
	int				cached;	// cores the row leaves behind
};

// Makes the request an included one of another's.
void
esi(ce_client &c, ce_client &top)
{
	// Both fields are changed on a request that the row does not own for good, so the loop puts
	// them back before the client is finished.
	c.req->esi_level = 1;
	c.req->top->topreq = top.req;
}

class Fsm : public ::testing::Test {
protected:
	// Feature bits are numbered from the top of each byte: a feature numbered 10 would be mask
	// 0x20 in byte 1. The row where the client has gone depends on this one, as recv must fail
	// there before hash is called.
	static void SetUpTestSuite() {
		ce_init();
		// A client gone during a method fails it.
		qsl_test_params.feature_bits[FEATURE_QCL_REQ_RESET >> 3] |=
		    (uint8_t)(0x80U >> (FEATURE_QCL_REQ_RESET & 7));
	}
};

TEST_F(Fsm, Transitions)
{
	// The start of the trace for a request that recv sends on to the lookup; the rows append what
	// follows from there.
	static const std::string hit4 = "recv:hash hash:lookup ";
	std::string five_restarts;
	// The fifth recv still returns restart, but that restart is refused, so synth follows it where
	// a sixth recv would otherwise stand.
	for (int i = 0; i < 5; i++)
		five_restarts += "recv:restart hash:lookup ";

	// Even rows whose recv asks for pass, pipe, synth or restart show hash:lookup next, as the
	// hash method runs before that choice takes effect. A failing synth normally ends in a minimal
	// 500, but in an included request the response is delivered instead and no minimal one is
	// sent.
	const fsm_row rows[] = {
	    { "expect in capitals", "GET", "/t/expect-caps",
	      { "Host: a", "Expect: 100-CONTINUE" }, "HTTP/1.1", nullptr,
	      hit4 + "miss:fetch deliver:deliver ", { 100 }, 200, "hello\n",
	      "null", { { &QSC_main_wrk::cache_miss, 1 } }, {}, 1 },
	    { "expect with more after it", "GET", "/t/expect-junk",
	      { "Host: a", "Expect: 100-continuex" }, "HTTP/1.1", nullptr,
	      "", { 417 }, 0, "", "RX_JUNK",
	      { { &QSC_main_wrk::client_req_417, 1 } }, {}, 0 },
	    { "no 100 for HTTP/1.0", "GET", "/t/expect-10",
	      { "Host: a", "Expect: 100-continue" }, "HTTP/1.0", nullptr,
	      hit4 + "miss:fetch deliver:deliver ", {}, 200, "hello\n",
	      "REQ_HTTP10", {}, {}, 1 },
	    { "no 100 with pipelined bytes", "GET", "/t/expect-pipelined",
	      { "Host: a", "Expect: 100-continue" }, "HTTP/1.1",
	      [](ce_client &c, ce_client &) {
		      // Static, because the request goes on pointing at these bytes after the setup
		      // function has returned.
		      static char more[] = "GET / HTTP/1.1\r\n";
		      c.req->htc->pipeline_b = more;
		      // The end points just past the last byte and leaves out the literal's NUL, so 16
		      // bytes count as pipelined. A client that has already sent more is not waiting for a
		      // 100.
		      c.req->htc->pipeline_e = more + sizeof more - 1;
	      },
	      hit4 + "miss:fetch deliver:deliver ", {}, 200, "hello\n",
	      "null", {}, {}, 1 },
	    { "a failed 100 closes", "GET", "/t/expect-fails",
	      { "Host: a", "Expect: 100-continue" }, "HTTP/1.1",
	      [](ce_client &c, ce_client &) { c.seen.minimal_fails = 1; },
	      "recv:hash ", { 100 }, 0, "", "REM_CLOSE", {}, {}, 0 },
	    { "two Host headers", "GET", "/t/host2",
	      { "Host: a", "Host: b" }, "HTTP/1.1", nullptr,
	      "", { 400 }, 0, "", "RX_BAD",
	      { { &QSC_main_wrk::client_req_400, 1 } }, {}, 0 },
	    { "two Content-Length headers", "GET", "/t/cl2",
	      { "Host: a", "Content-Length: 0", "Content-Length: 0" },
	      "HTTP/1.1", nullptr, "", { 400 }, 0, "", "RX_BAD",
	      { { &QSC_main_wrk::client_req_400, 1 } }, {}, 0 },
	    { "bad Connection header", "GET", "/t/conn",
	      { "Host: a", "Connection: Host" }, "HTTP/1.1", nullptr,
	      "", { 400 }, 0, "", "RX_BAD",
	      { { &QSC_main_wrk::client_req_400, 1 } }, {}, 0 },
	    { "pipe from an included request passes", "GET", "/t/pipe-esi",
	      { "Host: a", "X-Fixture: recv=pipe" }, "HTTP/1.1", esi,
	      "recv:pipe hash:lookup pass:fetch deliver:deliver ", {}, 200,
	      "hello\n", "null", { { &QSC_main_wrk::s_pass, 1 },
	      { &QSC_main_wrk::s_pipe, 0 } },
	      { "qcl_recv{} returns pipe for ESI included object.  "
	      "Doing pass." }, 0 },
	    { "pipe from HTTP/2 passes", "GET", "/t/pipe-h2",
	      { "Host: a", "X-Fixture: recv=pipe" }, "HTTP/2.0", nullptr,
	      "recv:pipe hash:lookup pass:fetch deliver:deliver ", {}, 200,
	      "hello\n", "null", { { &QSC_main_wrk::s_pass, 1 },
	      { &QSC_main_wrk::s_pipe, 0 } },
	      { "qcl_recv{} returns pipe for HTTP/2 request.  Doing pass." },
	      0 },
	    { "return(qcl) twice", "GET", "/t/qcl2",
	      { "Host: a", "X-Fixture: recv=qcl" }, "HTTP/1.1", nullptr,
	      "recv:qcl recv:qcl hash:lookup synth:deliver ", {}, 503,
	      "503 Service Unavailable\n", "null",
	      { { &QSC_main_wrk::s_synth, 1 } },
	      { "Illegal return(qcl): Only from active QCL" }, 0 },
	    { "return(qcl) after a restart", "GET", "/t/qcl-restart",
	      { "Host: a", "X-Fixture: recv=restart|qcl" }, "HTTP/1.1",
	      nullptr, "recv:restart hash:lookup recv:qcl hash:lookup "
	      "synth:deliver ", {}, 503, "503 Service Unavailable\n", "null",
	      {}, { "Illegal return(qcl): Not after restarts" }, 0 },
	    { "the fifth restart", "GET", "/t/restarts",
	      { "Host: a", "X-Fixture: recv=restart" }, "HTTP/1.1", nullptr,
	      five_restarts + "synth:deliver ", {}, 503,
	      "503 Service Unavailable\n", "null",
	      { { &QSC_main_wrk::s_synth, 1 } }, { "Too many restarts" }, 0 },
	    { "synth fails", "GET", "/t/synth-fail",
	      { "Host: a", "X-Fixture: recv=synth, synth=fail" }, "HTTP/1.1",
	      nullptr, "recv:synth hash:lookup synth:fail ", { 500 }, 0, "",
	      "QCL_FAILURE", { { &QSC_main_wrk::s_synth, 1 } },
	      { "X-Fixture: synth=fail" }, 0 },
	    { "synth fails after a reset", "GET", "/t/synth-reset",
	      { "Host: a" }, "HTTP/1.1",
	      [](ce_client &c, ce_client &) { c.seen.gone = true; },
	      "recv:fail synth:fail ", { 408 }, 0, "", "QCL_FAILURE",
	      { { &QSC_main_wrk::req_reset, 1 } }, {}, 0 },
	    { "synth fails in an included request", "GET", "/t/synth-esi",
	      { "Host: a", "X-Fixture: recv=synth, synth=fail" }, "HTTP/1.1",
	      esi, "recv:synth hash:lookup synth:fail ", {}, 501,
	      "501 Not Implemented\n", "null", {},
	      { "X-Fixture: synth=fail" }, 0 },
	    { "synth restarts past the limit", "GET", "/t/synth-restart",
	      { "Host: a", "X-Fixture: recv=synth, synth=restart" },
	      "HTTP/1.1", nullptr,
	      [] {
		      // Five rounds end in synth:restart. The fifth restart is refused and leads to synth
		      // once more, whose own restart is refused as well, so the trace ends with a lone
		      // synth:restart and s_synth comes to 6.
		      std::string t;
		      for (int i = 0; i < 5; i++)
			      t += "recv:synth hash:lookup synth:restart ";
		      return (t + "synth:restart ");
	      }(), {}, 503, "503 Service Unavailable\n", "null",
	      { { &QSC_main_wrk::s_synth, 6 } }, { "Too many restarts" }, 0 },
	    { "a failing method", "GET", "/t/fail",
	      { "Host: a", "X-Fixture: miss=fail" }, "HTTP/1.1", nullptr,
	      hit4 + "miss:fail synth:deliver ", {}, 503,
	      "503 QCL failed\n", "QCL_FAILURE", {},
	      { "X-Fixture: miss=fail" }, 0 },
	    { "a failed fetch", "GET", "/fail", { "Host: a" }, "HTTP/1.1",
	      nullptr, hit4 + "miss:fetch synth:deliver ", {}, 503,
	      "503 Service Unavailable\n", "null",
	      { { &QSC_main_wrk::s_fetch, 1 } }, {}, 0 },
	    { "deliver restarts into synth", "GET", "/t/deliver-restart",
	      { "Host: a", "X-Fixture: recv=pass, deliver=restart|synth" },
	      "HTTP/1.1", nullptr,
	      "recv:pass hash:lookup pass:fetch deliver:restart "
	      "recv:pass hash:lookup pass:fetch deliver:synth synth:deliver ",
	      {}, 501, "501 Not Implemented\n", "null",
	      { { &QSC_main_wrk::s_pass, 2 } }, {}, 0 },
	    { "purge", "PURGE", "/t/purge", { "Host: a" }, "HTTP/1.1",
	      nullptr, "recv:purge hash:lookup purge:synth synth:deliver ",
	      {}, 200, "200 OK\n", "null", {}, {}, 0 },
	    { "an unknown method is piped", "FOO", "/t/pipe", { "Host: a" },
	      "HTTP/1.1", nullptr, "recv:pipe hash:lookup pipe:pipe ", {},
	      0, "", "null", { { &QSC_main_wrk::s_pipe, 1 } }, {}, 0 },
	};

	rp_pool pool("fsm");
	ce_wrk w;

	for (const fsm_row &r : rows) {
		SCOPED_TRACE(r.name);
		// New for each row, so what a setup function does to the connection or the transport does
		// not outlast its row.
		ce_client c(pool), top(pool);
		struct worker *wrk = w.wrk;

		// Clears the counters of earlier rows, including n_objectcore, which from here on counts
		// only the cores this row adds or frees.
		memset(w.stats, 0, sizeof *w.stats);
		// A core the worker already holds was counted before the counters were cleared, so it is
		// remembered for the sum at the end.
		int spare = w.wpriv->nobjcore != nullptr;
		ce_trace.clear();
		c.head(wrk, r.method, r.url, r.hdrs, r.proto);
		if (r.setup)
			r.setup(c, top);
		// A run that does not finish ends the whole test, since the checks below and the cleanup
		// presume a request that is done.
		ASSERT_EQ(REQ_FSM_DONE, c.run(wrk));
		EXPECT_EQ(r.trace, ce_trace);
		EXPECT_EQ(r.minimal, c.seen.minimal);
		if (r.status == 0) {
			// A row without a status must not reach delivery at all, and the others must reach it
			// exactly once.
			EXPECT_EQ(0u, c.seen.delivered);
		} else {
			EXPECT_EQ(1u, c.seen.delivered);
			EXPECT_EQ(r.status, c.seen.status);
			EXPECT_EQ(r.body, c.seen.body);
			// The Content-Length the transport saw has to match the body, also for the bodies that
			// synth makes.
			EXPECT_EQ(std::to_string(r.body.size()), c.seen.cl);
		}
		// Checked first because the next line reads the name through this pointer.
		ASSERT_NE(nullptr, c.req->doclose);
		EXPECT_STREQ(r.doclose, c.req->doclose->name);
		for (const auto &cv : r.counters)
			EXPECT_EQ(cv.second, w.stats[0].*cv.first);
		EXPECT_EQ(r.qcl_errors, c.log(SLT_QCL_Error));
		// A finished request must have given up its cores, its workspace reservation and its
		// worker, whichever path it took; anything still held would leak or block the next use.
		EXPECT_EQ(nullptr, c.req->objcore);
		EXPECT_EQ(nullptr, c.req->stale_oc);
		EXPECT_FALSE(WS_IsReserved(c.req->ws));
		EXPECT_EQ(nullptr, c.req->wrk);
		// The row's own cores are gone, but for what it cached.
		// (a lookup keeps one spare core ready).
		EXPECT_EQ((int64_t)r.cached, (int64_t)w.stats->n_objectcore -
		    (w.wpriv->nobjcore != nullptr) + spare);
		// Undoes esi(), so that the client is finished as a top-level request that points to
		// itself. For the other rows this changes nothing that matters.
		c.req->esi_level = 0;
		c.req->top->topreq = c.req;
		c.done(wrk);
	}
}

} // namespace
