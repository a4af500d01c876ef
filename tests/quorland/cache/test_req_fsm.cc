// The request state machine's transitions, one row per path: the methods
// called and their returns (scripted by the request's X-Fixture header),
// the minimal responses and the delivery the transport got, the close
// reason and the counters; afterwards no object core is left that the
// row did not cache.
#include <functional>

#include "client_env.h"

namespace {

using ctr = uint64_t QSC_main_wrk::*;

// The fields up to setup are the input, the rest is what must come of it. An omitted trace,
// minimal or qcl_errors is still compared, as empty, so it proves that no method ran, no minimal
// response went out or no error was logged. An omitted counters list checks no counter.
struct fsm_row {
	const char			*name;
	std::string			method;
	std::string			url;
	std::vector<std::string>	hdrs;
	const char			*proto;
	// Called between head and run with the client under test and a second one, which stands for
	// the including request where a row needs it.
	std::function<void(ce_client &, ce_client &)> setup = nullptr;
	// Expected; a field a row leaves out expects nothing of its kind:
	std::string			trace = {};	// methods called
	// Statuses in the order sent. They do not count as a delivery, so a row can have { 500 } here
	// and still leave status at 0.
	std::vector<unsigned>		minimal = {};
	unsigned			status = 0;	// 0: nothing delivered
	std::string			body = {};
	// The name of the reason in req->doclose. "null" is the name of a reason too, not a missing
	// pointer.
	const char			*doclose;
	// Absolute values, since the worker's counters are zeroed before each row. An expected 0
	// proves a path was not taken: s_pipe stays 0 where a pipe is turned into a pass.
	std::vector<std::pair<ctr, uint64_t>>	counters = {};
	std::vector<std::string>	qcl_errors = {};
	// Only rows whose miss is fetched and delivered leave a core. Passes, synthetic answers and
	// failures must leave 0.
	int				cached = 0;	// cores the row leaves behind
};

// Makes the request an included one of another's.
void
esi(ce_client &c, ce_client &top)
{
	// The test loop takes both changes back before the cleanup; anything more that is changed here
	// needs its undoing there.
	c.req->esi_level = 1;
	c.req->top->topreq = top.req;
}

class Fsm : public ::testing::Test {
protected:
	// Runs once, before the first test. Feature bits count from the top bit of each byte: a
	// feature numbered 10 would be mask 0x20 (0x80 >> 2) in byte 1.
	static void SetUpTestSuite() {
		ce_init();
		// A client gone during a method fails it.
		qsl_test_params.feature_bits[FEATURE_QCL_REQ_RESET >> 3] |=
		    (uint8_t)(0x80U >> (FEATURE_QCL_REQ_RESET & 7));
	}
};

// Rows share one worker, one pool and one cache, so each has a URL of its own: a repeated one
// could find the object of an earlier row and turn an expected miss into a hit.
TEST_F(Fsm, Transitions)
{
	// The usual start of a request that gets as far as the cache lookup; the rows that use it
	// append what follows a miss.
	static const std::string hit4 = "recv:hash hash:lookup ";
	std::string five_restarts;
	// Five calls of recv are the first pass and four restarts. The fifth restart is refused, so
	// synth follows the last pair instead of another recv.
	for (int i = 0; i < 5; i++)
		five_restarts += "recv:restart hash:lookup ";

	// In X-Fixture a comma separates methods and a bar separates the answers of successive calls:
	// recv=restart|qcl restarts first and returns qcl on the second call, while a lone answer is
	// given on every call. Methods not named take their ordinary return. The traces show hash
	// called after recv even if recv chose synth, pipe or restart, but not after recv failed.
	const fsm_row rows[] = {
	    { .name = "expect in capitals", .method = "GET",
	      .url = "/t/expect-caps",
	      .hdrs = { "Host: a", "Expect: 100-CONTINUE" },
	      .proto = "HTTP/1.1",
	      .trace = hit4 + "miss:fetch deliver:deliver ", .minimal = { 100 },
	      .status = 200, .body = "hello\n", .doclose = "null",
	      .counters = { { &QSC_main_wrk::cache_miss, 1 } }, .cached = 1 },
	    { .name = "expect with more after it", .method = "GET",
	      .url = "/t/expect-junk",
	      .hdrs = { "Host: a", "Expect: 100-continuex" },
	      .proto = "HTTP/1.1", .minimal = { 417 }, .doclose = "RX_JUNK",
	      .counters = { { &QSC_main_wrk::client_req_417, 1 } } },
	    { .name = "no 100 for HTTP/1.0", .method = "GET",
	      .url = "/t/expect-10",
	      .hdrs = { "Host: a", "Expect: 100-continue" },
	      .proto = "HTTP/1.0",
	      .trace = hit4 + "miss:fetch deliver:deliver ", .status = 200,
	      .body = "hello\n", .doclose = "REQ_HTTP10", .cached = 1 },
	    { .name = "no 100 with pipelined bytes", .method = "GET",
	      .url = "/t/expect-pipelined",
	      .hdrs = { "Host: a", "Expect: 100-continue" },
	      .proto = "HTTP/1.1",
	      .setup = [](ce_client &c, ce_client &) {
		      // Static, because the connection keeps pointers into it after this function has
		      // returned.
		      static char more[] = "GET / HTTP/1.1\r\n";
		      c.req->htc->pipeline_b = more;
		      // The end excludes the terminating NUL: sizeof is 17, so 16 bytes are pipelined.
		      c.req->htc->pipeline_e = more + sizeof more - 1;
	      },
	      .trace = hit4 + "miss:fetch deliver:deliver ", .status = 200,
	      .body = "hello\n", .doclose = "null", .cached = 1 },
	    { .name = "a failed 100 closes", .method = "GET",
	      .url = "/t/expect-fails",
	      .hdrs = { "Host: a", "Expect: 100-continue" },
	      .proto = "HTTP/1.1",
	      .setup = [](ce_client &c, ce_client &) {
		      // The 100 is still recorded as tried, but the request ends there: recv has run, hash
		      // has not, and nothing is delivered.
		      c.seen.minimal_fails = 1;
	      },
	      .trace = "recv:hash ", .minimal = { 100 },
	      .doclose = "REM_CLOSE" },
	    { .name = "two Host headers", .method = "GET", .url = "/t/host2",
	      .hdrs = { "Host: a", "Host: b" }, .proto = "HTTP/1.1",
	      .minimal = { 400 }, .doclose = "RX_BAD",
	      .counters = { { &QSC_main_wrk::client_req_400, 1 } } },
	    { .name = "two Content-Length headers", .method = "GET",
	      .url = "/t/cl2",
	      .hdrs = { "Host: a", "Content-Length: 0", "Content-Length: 0" },
	      .proto = "HTTP/1.1", .minimal = { 400 }, .doclose = "RX_BAD",
	      .counters = { { &QSC_main_wrk::client_req_400, 1 } } },
	    { .name = "bad Connection header", .method = "GET",
	      .url = "/t/conn", .hdrs = { "Host: a", "Connection: Host" },
	      .proto = "HTTP/1.1", .minimal = { 400 }, .doclose = "RX_BAD",
	      .counters = { { &QSC_main_wrk::client_req_400, 1 } } },
	    { .name = "pipe from an included request passes", .method = "GET",
	      .url = "/t/pipe-esi",
	      .hdrs = { "Host: a", "X-Fixture: recv=pipe" },
	      .proto = "HTTP/1.1", .setup = esi,
	      .trace = "recv:pipe hash:lookup pass:fetch deliver:deliver ",
	      .status = 200, .body = "hello\n", .doclose = "null",
	      .counters = { { &QSC_main_wrk::s_pass, 1 },
		  { &QSC_main_wrk::s_pipe, 0 } },
	      .qcl_errors = { "qcl_recv{} returns pipe for ESI included object."
		  "  Doing pass." } },
	    { .name = "pipe from HTTP/2 passes", .method = "GET",
	      .url = "/t/pipe-h2",
	      .hdrs = { "Host: a", "X-Fixture: recv=pipe" },
	      .proto = "HTTP/2.0",
	      .trace = "recv:pipe hash:lookup pass:fetch deliver:deliver ",
	      .status = 200, .body = "hello\n", .doclose = "null",
	      .counters = { { &QSC_main_wrk::s_pass, 1 },
		  { &QSC_main_wrk::s_pipe, 0 } },
	      .qcl_errors = { "qcl_recv{} returns pipe for HTTP/2 request.  "
		  "Doing pass." } },
	    { .name = "return(qcl) twice", .method = "GET", .url = "/t/qcl2",
	      .hdrs = { "Host: a", "X-Fixture: recv=qcl" }, .proto = "HTTP/1.1",
	      .trace = "recv:qcl recv:qcl hash:lookup synth:deliver ",
	      .status = 503, .body = "503 Service Unavailable\n",
	      .doclose = "null", .counters = { { &QSC_main_wrk::s_synth, 1 } },
	      .qcl_errors = { "Illegal return(qcl): Only from active QCL" } },
	    { .name = "return(qcl) after a restart", .method = "GET",
	      .url = "/t/qcl-restart",
	      .hdrs = { "Host: a", "X-Fixture: recv=restart|qcl" },
	      .proto = "HTTP/1.1",
	      .trace = "recv:restart hash:lookup recv:qcl hash:lookup "
		  "synth:deliver ",
	      .status = 503,
	      .body = "503 Service Unavailable\n", .doclose = "null",
	      .qcl_errors = { "Illegal return(qcl): Not after restarts" } },
	    { .name = "the fifth restart", .method = "GET",
	      .url = "/t/restarts",
	      .hdrs = { "Host: a", "X-Fixture: recv=restart" },
	      .proto = "HTTP/1.1", .trace = five_restarts + "synth:deliver ",
	      .status = 503, .body = "503 Service Unavailable\n",
	      .doclose = "null", .counters = { { &QSC_main_wrk::s_synth, 1 } },
	      .qcl_errors = { "Too many restarts" } },
	    { .name = "synth fails", .method = "GET", .url = "/t/synth-fail",
	      .hdrs = { "Host: a", "X-Fixture: recv=synth, synth=fail" },
	      .proto = "HTTP/1.1",
	      .trace = "recv:synth hash:lookup synth:fail ", .minimal = { 500 },
	      .doclose = "QCL_FAILURE",
	      .counters = { { &QSC_main_wrk::s_synth, 1 } },
	      .qcl_errors = { "X-Fixture: synth=fail" } },
	    { .name = "synth fails after a reset", .method = "GET",
	      .url = "/t/synth-reset", .hdrs = { "Host: a" },
	      .proto = "HTTP/1.1",
	      .setup = [](ce_client &c, ce_client &) { c.seen.gone = true; },
	      .trace = "recv:fail synth:fail ", .minimal = { 408 },
	      .doclose = "QCL_FAILURE",
	      .counters = { { &QSC_main_wrk::req_reset, 1 } } },
	    { .name = "synth fails in an included request", .method = "GET",
	      .url = "/t/synth-esi",
	      .hdrs = { "Host: a", "X-Fixture: recv=synth, synth=fail" },
	      .proto = "HTTP/1.1", .setup = esi,
	      .trace = "recv:synth hash:lookup synth:fail ", .status = 501,
	      .body = "501 Not Implemented\n", .doclose = "null",
	      .qcl_errors = { "X-Fixture: synth=fail" } },
	    { .name = "synth restarts past the limit", .method = "GET",
	      .url = "/t/synth-restart",
	      .hdrs = { "Host: a", "X-Fixture: recv=synth, synth=restart" },
	      .proto = "HTTP/1.1",
	      .trace = [] {
		      // Each round is a whole pass that synth restarts. The fifth restart is over the
		      // limit and leads to synth once more, without recv, which makes the six s_synth
		      // counted below.
		      std::string t;
		      for (int i = 0; i < 5; i++)
			      t += "recv:synth hash:lookup synth:restart ";
		      // This last restart is not obeyed either: the 503 is delivered, and "Too many
		      // restarts" is logged only once.
		      return (t + "synth:restart ");
	      }(),
	      .status = 503, .body = "503 Service Unavailable\n",
	      .doclose = "null", .counters = { { &QSC_main_wrk::s_synth, 6 } },
	      .qcl_errors = { "Too many restarts" } },
	    { .name = "a failing method", .method = "GET", .url = "/t/fail",
	      .hdrs = { "Host: a", "X-Fixture: miss=fail" },
	      .proto = "HTTP/1.1", .trace = hit4 + "miss:fail synth:deliver ",
	      .status = 503, .body = "503 QCL failed\n",
	      .doclose = "QCL_FAILURE",
	      .qcl_errors = { "X-Fixture: miss=fail" } },
	    { .name = "a failed fetch", .method = "GET", .url = "/fail",
	      .hdrs = { "Host: a" }, .proto = "HTTP/1.1",
	      .trace = hit4 + "miss:fetch synth:deliver ", .status = 503,
	      .body = "503 Service Unavailable\n", .doclose = "null",
	      .counters = { { &QSC_main_wrk::s_fetch, 1 } } },
	    { .name = "deliver restarts into synth", .method = "GET",
	      .url = "/t/deliver-restart",
	      .hdrs = { "Host: a",
		  "X-Fixture: recv=pass, deliver=restart|synth" },
	      .proto = "HTTP/1.1",
	      .trace = "recv:pass hash:lookup pass:fetch deliver:restart "
		  "recv:pass hash:lookup pass:fetch deliver:synth "
		  "synth:deliver ",
	      .status = 501, .body = "501 Not Implemented\n", .doclose = "null",
	      .counters = { { &QSC_main_wrk::s_pass, 2 } } },
	    { .name = "purge", .method = "PURGE", .url = "/t/purge",
	      .hdrs = { "Host: a" }, .proto = "HTTP/1.1",
	      .trace = "recv:purge hash:lookup purge:synth synth:deliver ",
	      .status = 200, .body = "200 OK\n", .doclose = "null" },
	    { .name = "an unknown method is piped", .method = "FOO",
	      .url = "/t/pipe", .hdrs = { "Host: a" }, .proto = "HTTP/1.1",
	      .trace = "recv:pipe hash:lookup pipe:pipe ", .doclose = "null",
	      .counters = { { &QSC_main_wrk::s_pipe, 1 } } },
	};

	// Declared before the worker and the clients, so it is destroyed after them.
	rp_pool pool("fsm");
	ce_wrk w;

	for (const fsm_row &r : rows) {
		SCOPED_TRACE(r.name);
		ce_client c(pool), top(pool);
		struct worker *wrk = w.wrk;

		// From here n_objectcore holds only this row's change, which the core count at the end
		// relies on.
		memset(w.stats, 0, sizeof *w.stats);
		// A spare core may be left from an earlier row, and the row may use it up or leave a new
		// one. Caching the old spare and allocating another gives 1 - 1 + 1 = 1 core cached; using
		// up the spare and freeing it gives -1 - 0 + 1 = 0, which is why the sum is done in signed
		// numbers.
		int spare = w.wpriv->nobjcore != nullptr;
		ce_trace.clear();
		// Setup has to come after this, as it alters the request that head has prepared, and
		// before run, whose first steps already look at it.
		c.head(wrk, r.method, r.url, r.hdrs, r.proto);
		if (r.setup)
			r.setup(c, top);
		// Failures, refusals and pipes end in DONE as well. Any other result stops the whole test,
		// since the request would not be finished and could not be checked or cleaned up.
		ASSERT_EQ(REQ_FSM_DONE, c.run(wrk));
		EXPECT_EQ(r.trace, ce_trace);
		EXPECT_EQ(r.minimal, c.seen.minimal);
		// Covers requests answered by a minimal response alone and the piped one, which gets
		// neither kind of response.
		if (r.status == 0) {
			EXPECT_EQ(0u, c.seen.delivered);
		} else {
			EXPECT_EQ(1u, c.seen.delivered);
			EXPECT_EQ(r.status, c.seen.status);
			EXPECT_EQ(r.body, c.seen.body);
			// The length sent must fit the body: "503 QCL failed" and its newline make "15".
			EXPECT_EQ(std::to_string(r.body.size()), c.seen.cl);
		}
		// Must hold before the name is read through the pointer on the next line.
		ASSERT_NE(nullptr, c.req->doclose);
		EXPECT_STREQ(r.doclose, c.req->doclose->name);
		// Each entry pairs a pointer to a member with its value; counters that are not listed may
		// have changed.
		for (const auto &cv : r.counters)
			EXPECT_EQ(cv.second, w.stats->*cv.first);
		EXPECT_EQ(r.qcl_errors, c.log(SLT_QCL_Error));
		// Whatever path was taken, the finished request must have given up its object cores, its
		// workspace reservation and its worker.
		EXPECT_EQ(nullptr, c.req->objcore);
		EXPECT_EQ(nullptr, c.req->stale_oc);
		EXPECT_FALSE(WS_IsReserved(c.req->ws));
		EXPECT_EQ(nullptr, c.req->wrk);
		// The row's own cores are gone, but for what it cached.
		// (a lookup keeps one spare core ready).
		EXPECT_EQ((int64_t)r.cached, (int64_t)w.stats->n_objectcore -
		    (w.wpriv->nobjcore != nullptr) + spare);
		// Undoes esi(). The second client is destroyed before the first, so the first must not be
		// left pointing at it as its top request.
		c.req->esi_level = 0;
		c.req->top->topreq = c.req;
		// Last, because the cleanup resets what was checked above, doclose among it.
		c.done(wrk);
	}
}

} // namespace
