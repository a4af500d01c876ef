// The qtc module in-process with a request's context: structure sizes and
// PROXY headers against Python (ctypes, tests/support/proxy_v2.py), the
// barrier against a Python barrier, the workspace functions on every
// workspace they can pick, and log records written and replayed into the
// shared log, read back by the test-side reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qsa.h"

#include "py_oracle.h"
#include "qmod_env.h"

extern "C" {
#include "qmod_qtc_if.h"
}

namespace {

// The quotes keep the script path one word of the command; each test appends the mode it wants,
// such as typesize or proxy.
const std::string REF = "'" + py_script("tests/qmod/qtc/qtc_ref.py") + "'";

// Expected sizes come from the Python reference and are matched to the formats by position, so the
// reference has to answer every input line, the empty one included.
TEST(QtcTypesize, AgreesWithCtypes)
{
	static const char letters[] = "csfiudjlopz";
	// Hand-picked formats come first, among them letters outside the table and the empty text.
	// With the 11 x 11 pairs and the 200 random ones that makes 330 inputs.
	std::vector<std::string> in = {"c", "ci", "ic", "cs", "pcc", "cp",
	    "x", "cx", ""};
	for (const char *a = letters; *a; a++)
		for (const char *b = letters; *b; b++)
			in.push_back(std::string(1, *a) + *b);
	// The seed is fixed so that a failing format turns up again on the next run. The raw generator
	// output is reduced with %, because library distributions may differ between implementations.
	std::mt19937 rng(20261213);
	for (int i = 0; i < 200; i++) {
		std::string s;
		// Lengths run from 1 to 12. The letter index below is taken modulo 11, as sizeof counts
		// the closing NUL too.
		size_t n = 1 + rng() % 12;
		for (size_t j = 0; j < n; j++)
			s += letters[rng() % (sizeof letters - 1)];
		in.push_back(s);
	}
	std::string text;
	for (const std::string &s : in)
		text += s + "\n";
	std::vector<std::string> want = py_oracle(REF + " typesize", text);
	ASSERT_EQ(in.size(), want.size());

	qmod_env e;
	for (size_t i = 0; i < in.size(); i++) {
		SCOPED_TRACE(in[i]);
		EXPECT_EQ(std::stoll(want[i]),
		    qmod_typesize(&e.ctx, in[i].c_str()));
	}
	// One context serves all the formats, and a format the function cannot read has to show in the
	// returned number, never as a failed task.
	EXPECT_EQ("", e.failure());
}

TEST(QtcProxyHeader, AgreesWithPython)
{
	// The two ports of a row differ, so that swapped ends would show. Ports 1 and 65535 sit at the
	// edges of the 16-bit range, and the authority is given in v2 rows only.
	static const struct {
		const char *v, *src, *dst;
		unsigned sport, dport;
		const char *authority;
	} rows[] = {
		{"v1", "192.0.2.9", "198.51.100.3", 4321, 8080, ""},
		{"v1", "2001:db8::1", "2001:db8::2", 1, 65535, ""},
		{"v2", "192.0.2.9", "198.51.100.3", 4321, 8080, ""},
		{"v2", "192.0.2.9", "198.51.100.3", 4321, 8080, "example.com"},
		{"v2", "2001:db8::1", "::1", 443, 80, "h.example"},
	};
	std::string text;
	for (const auto &r : rows)
		text += std::string(r.v) + " " + r.src + " " + r.dst + " " +
		    std::to_string(r.sport) + " " + std::to_string(r.dport) +
		    " " + r.authority + "\n";
	std::vector<std::string> want = py_oracle(REF + " proxy", text);
	ASSERT_EQ(std::size(rows), want.size());

	for (size_t i = 0; i < std::size(rows); i++) {
		// The empty substr() makes the first operand a std::string; two plain C strings could not
		// be joined with +.
		SCOPED_TRACE(text.substr(0, 0) + rows[i].v + " " + rows[i].src);
		qmod_env e;
		ip_of c(rows[i].src, rows[i].sport), s(rows[i].dst,
		    rows[i].dport);
		// The second character of the version picks the constant: "v1"[1] is '1'. The module gets
		// its own enum constants, not the text of the row.
		QCL_BLOB b = qmod_proxy_header(&e.ctx, rows[i].v[1] == '1' ?
		    qmod_enum_v1 : qmod_enum_v2, c.sa, s.sa, rows[i].authority);
		ASSERT_NE(nullptr, b);
		EXPECT_EQ(0xc8f34f78U, b->type);
		EXPECT_EQ(want[i], hex_of(b->blob, b->len));
		// The header must lie in the request's workspace, which is why its address is checked as
		// well as its bytes.
		EXPECT_TRUE(WS_Allocated(e.req->ws, b->blob, (ssize_t)b->len));
		EXPECT_EQ("", e.failure());
	}
}

// Addresses the encoder cannot take fail the call instead of the worker.
TEST(QtcProxyHeader, RefusesMixedOrMissingAddresses)
{
	// First a v4 client meets a v6 server, then the client is missing altogether. Both give the
	// same message, and reading it clears it for the next call.
	qmod_env e;
	ip_of v4("192.0.2.1", 1), v6("::1", 2);

	EXPECT_EQ(nullptr, qmod_proxy_header(&e.ctx, qmod_enum_v2, v4.sa,
	    v6.sa, ""));
	EXPECT_EQ("proxy_header: client and server must be addresses of one"
	    " family", e.failure());
	EXPECT_EQ(nullptr, qmod_proxy_header(&e.ctx, qmod_enum_v1, NULL,
	    v4.sa, ""));
	EXPECT_EQ("proxy_header: client and server must be addresses of one"
	    " family", e.failure());
}

// A Python barrier serving one participant; its port is read back.
struct py_barrier {
	pid_t pid = -1;
	// Write end of the child's standard input. Nothing is ever written to it; closing it gives the
	// child end of file.
	int to = -1;
	// Stays empty when the child ends before printing a port, which the test checks before it
	// connects.
	std::string port;

	// Starts the script with both its standard streams on pipes and returns only once the port
	// line has been read, so the caller can connect right away.
	explicit py_barrier(const char *mode) {
		int in[2], out[2];
		EXPECT_EQ(0, pipe(in));
		EXPECT_EQ(0, pipe(out));
		pid = fork();
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			// The child drops its copies of the parent's ends. If it kept the write end of its own
			// input, the parent's close() could never bring it end of file.
			close(in[1]);
			close(out[0]);
			std::string s = py_script("tests/qmod/qtc/qtc_ref.py");
			execlp("python3", "python3", s.c_str(), "barrier", mode,
			    (char *)NULL);
			// Reached only when python3 could not be started. _exit() skips the exit handlers and
			// buffered output inherited from the test program, and the status 127 makes the
			// destructor's check fail.
			_exit(127);
		}
		close(in[0]);
		// Without this close the parent would itself hold the pipe open for writing, and the read
		// loop below would hang if the child died early.
		close(out[1]);
		to = in[1];
		char c;
		while (read(out[0], &c, 1) == 1 && c != '\n')
			port += c;
		close(out[0]);
	}
	// The input is closed before the wait, so that a child waiting for its end can finish. A
	// status other than 0 fails the test, so errors of the script are not lost.
	~py_barrier() {
		int st;
		close(to);
		EXPECT_EQ(pid, waitpid(pid, &st, 0));
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	}
};

// Debug records are masked by default.
void
unmask_debug()
{
	// Tag n has bit 0x80 >> (n & 7) of byte n >> 3: tag 10 would be bit 0x20 of byte 1. A cleared
	// bit lets the tag through.
	qsl_test_params.qsl_mask[SLT_Debug >> 3] &=
	    (uint8_t)~(0x80U >> (SLT_Debug & 7));
}

TEST(QtcBarrier, Outcomes)
{
	// Only the silent peer gets a timeout, of 0.2 seconds, as nothing else would end that read.
	// Failures are compared by their start, since the read error goes on after the colon.
	static const struct {
		const char *mode;
		qtim_dur tmo;
		const char *failure;	// its start
	} rows[] = {
		{"close", 0, ""},
		{"byte", 0, "Barrier unexpected data (1B)"},
		{"silent", 0.2, "Barrier read failed: "},
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.mode);
		qmod_env e;
		unmask_debug();
		py_barrier b(r.mode);
		ASSERT_FALSE(b.port.empty());
		std::string a = "127.0.0.1:" + b.port;
		qmod_barrier_sync(&e.ctx, a.c_str(), r.tmo);
		std::vector<qrt_logrec> recs = qrt_buffered(e.req->qsl);
		// The first record is looked at next, so an empty list has to stop the test here.
		ASSERT_FALSE(recs.empty());
		EXPECT_EQ(SLT_Debug, recs[0].tag);
		EXPECT_EQ("barrier_sync(\"" + a + "\")", recs[0].text);
		std::string f = e.failure();
		EXPECT_EQ(r.failure, f.substr(0, strlen(r.failure)));
		// An empty expected start matches any failure, as substr(0, 0) is always empty. The row
		// that should succeed therefore compares the whole text.
		if (*r.failure == '\0') {
			EXPECT_EQ("", f);
		}
	}

	qmod_env e;
	// Nothing is expected to listen on port 1, so connecting itself fails. The 27 characters
	// compared are the message up to and including the blank after its colon.
	qmod_barrier_sync(&e.ctx, "127.0.0.1:1", 0);
	EXPECT_EQ("Barrier connection failed: ",
	    e.failure().substr(0, 27));
}

/*--------------------------------------------------------------------
 * Workspaces.
 */

struct ws_env : qmod_env {
	alignas(8) char sess_ws_mem[4096];

	// The session workspace gets memory of its own here, held in the object so that both last
	// equally long.
	ws_env() { WS_Init(sp.ws, "ses", sess_ws_mem, sizeof sess_ws_mem); }
};

TEST(QtcWorkspace, EveryWorkspace)
{
	ws_env e;
	struct qrt_ctx bctx = e.backend_ctx();
	static const char *const whiches[] = {
		qmod_enum_client, qmod_enum_backend, qmod_enum_session,
		qmod_enum_thread,
	};
	// Same order as whiches: entry i is the workspace that name i has to pick. The backend one is
	// reached through a context of its own.
	struct ws *wss[] = {e.req->ws, e.bo->ws, e.sp.ws, e.wrk.aws};

	for (size_t i = 0; i < std::size(whiches); i++) {
		SCOPED_TRACE(whiches[i]);
		const struct qrt_ctx *ctx =
		    whiches[i] == qmod_enum_backend ? &bctx : &e.ctx;
		struct ws *ws = wss[i];
		QCL_ENUM w = whiches[i];
		// Failures are read from the log of the context in use, which for the backend differs from
		// the request's.
		struct qsl_log *log = ctx->qsl;
		auto failure = [&]() { return (qrt_failure(&e.qpi, log)); };
		// The free size is taken from the workspace directly and released with 0, so nothing is
		// used up; u is the yardstick for all that follows.
		unsigned u = WS_ReserveAll(ws);
		WS_Release(ws, 0);

		EXPECT_EQ((QCL_INT)u, qmod_workspace_free(ctx, w));
		// Eight bytes more than there are cannot be reserved and give 0. The rollback puts the
		// workspace back before the reservation that fits, which must leave the free size at u.
		EXPECT_EQ(0, qmod_workspace_reserve(ctx, w, u + 8));
		WS_Rollback(ws, 0);
		EXPECT_EQ(64, qmod_workspace_reserve(ctx, w, 64));
		EXPECT_EQ((QCL_INT)u, qmod_workspace_free(ctx, w));

		qmod_workspace_snapshot(ctx, w);
		qmod_workspace_alloc(ctx, w, 16);
		EXPECT_EQ((QCL_INT)u - 16, qmod_workspace_free(ctx, w));
		qmod_workspace_reset(ctx, w);
		EXPECT_EQ((QCL_INT)u, qmod_workspace_free(ctx, w));

		// A negative size means all but that many bytes. At most 10 may remain, which leaves room
		// for rounding; asking to spare a million is then more than there is, and fails.
		qmod_workspace_alloc(ctx, w, -10);
		EXPECT_LE(qmod_workspace_free(ctx, w), 10);
		EXPECT_FALSE(qmod_workspace_overflowed(ctx, w));
		qmod_workspace_alloc(ctx, w, -1000000);
		EXPECT_EQ("Attempted negative WS allocation", failure());
		EXPECT_EQ(0, qmod_workspace_reserve(ctx, w, -1000000));
		EXPECT_EQ("Attempted negative WS reservation", failure());
		// Too large a request both fails the call and marks the workspace overflowed. Rolling back
		// clears the mark, and workspace_overflow sets it again without any allocation.
		qmod_workspace_alloc(ctx, w, 100000);
		EXPECT_EQ("qtc.workspace_alloc", failure());
		EXPECT_TRUE(qmod_workspace_overflowed(ctx, w));
		WS_Rollback(ws, 0);
		EXPECT_FALSE(qmod_workspace_overflowed(ctx, w));
		qmod_workspace_overflow(ctx, w);
		EXPECT_TRUE(qmod_workspace_overflowed(ctx, w));
		WS_Rollback(ws, 0);
		// Each failure above was cleared when it was read, so anything found here came from a call
		// that should have been silent.
		EXPECT_EQ("", failure());
	}
}

// Without a workspace of its own the context has nothing to work on.
TEST(QtcWorkspace, NoClientWorkspace)
{
	qmod_env e;
	e.ctx.ws = NULL;

	// Each function has a quiet answer of its own: -1 free, 0 reserved, not overflowed, no blob.
	// The single check at the end covers all five calls.
	EXPECT_EQ(-1, qmod_workspace_free(&e.ctx, qmod_enum_client));
	EXPECT_EQ(0, qmod_workspace_reserve(&e.ctx, qmod_enum_client, 8));
	EXPECT_FALSE(qmod_workspace_overflowed(&e.ctx, qmod_enum_client));
	qmod_workspace_alloc(&e.ctx, qmod_enum_client, 8);
	EXPECT_EQ(nullptr, qmod_workspace_dump(&e.ctx, qmod_enum_client,
	    qmod_enum_s, 0, 8));
	EXPECT_EQ("", e.failure());
}

TEST(QtcWorkspace, Dump)
{
	ws_env e;
	char *p = static_cast<char *>(WS_Alloc(e.sp.ws, 16));
	ASSERT_NE(nullptr, p);
	memcpy(p, "0123456789abcdef", 16);

	// The 16 bytes are the first thing in the session workspace, so offset 4 and length 8 give
	// "456789ab". The copy is made in the request's workspace, not in the one being dumped.
	QCL_BLOB b = qmod_workspace_dump(&e.ctx, qmod_enum_session,
	    qmod_enum_s, 4, 8);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(0xd000d000U, b->type);
	EXPECT_EQ(std::string("456789ab"),
	    std::string(static_cast<const char *>(b->blob), b->len));
	EXPECT_TRUE(WS_Allocated(e.req->ws, b->blob, (ssize_t)b->len));

	// Offset 100000 lies far past the 4096 bytes and -1 before the start. Length 1025 is one over
	// the limit, while 1024 is accepted after the loop.
	static const struct {
		const char *where;
		QCL_BYTES off, len;
		const char *failure;
	} rows[] = {
		{"s", 0, 1025, "workspace_dump: max length is 1024"},
		{"r", 0, 8, "workspace_dump: NULL"},
		{"s", 100000, 8, "workspace_dump: off limit"},
		{"s", -1, 8, "workspace_dump: off limit"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.failure);
		QCL_ENUM w = r.where[0] == 'r' ? qmod_enum_r : qmod_enum_s;
		EXPECT_EQ(nullptr, qmod_workspace_dump(&e.ctx,
		    qmod_enum_session, w, r.off, r.len));
		EXPECT_EQ(r.failure, e.failure());
	}
	EXPECT_NE(nullptr, qmod_workspace_dump(&e.ctx, qmod_enum_session,
	    qmod_enum_s, 0, 1024));

	// The source is still readable; only the request's workspace, where the copy would go, has no
	// room left.
	e.squeeze(0);
	EXPECT_EQ(nullptr, qmod_workspace_dump(&e.ctx, qmod_enum_session,
	    qmod_enum_s, 0, 8));
	EXPECT_EQ("workspace_dump: copy failed", e.failure());
}

/*--------------------------------------------------------------------
 * Shared-log records.
 */

// The records of the shared log for that transaction id.
std::vector<qsl_rec>
recs_of(uint64_t id)
{
	std::vector<qsl_rec> v;

	// The log is read anew on every call and keeps what other tests wrote, so the tests use ids
	// that do not overlap.
	for (const qsl_rec &r : qsl_read().recs)
		if (r.id == id)
			v.push_back(r);
	return (v);
}

std::string
text_of(const qsl_rec &r)
{
	// Without a NUL, find() gives npos and substr() takes the whole data.
	return (r.data.substr(0, r.data.find('\0')));
}

TEST(QtcQsl, WritesAndRefuses)
{
	qmod_env e;
	strands_of s({"pay", "load"});

	// The side b puts the backend marker on the id, so the record is looked up under marker and
	// number together.
	qmod_qsl(&e.ctx, 424242, "Notice", qmod_enum_b, &s.s);
	std::vector<qsl_rec> v = recs_of(QXID_BACKENDMARKER | 424242);
	ASSERT_EQ(1U, v.size());
	EXPECT_EQ((unsigned)SLT_Notice, v[0].tag);
	EXPECT_EQ("payload", text_of(v[0]));

	// Each refused call is wrong in one way only: first the tag with a valid id, then ids below
	// and above the range with a tag that exists.
	qmod_qsl(&e.ctx, 1, "NoSuchTag", qmod_enum_c, &s.s);
	EXPECT_EQ("No such tag: NoSuchTag", e.failure());
	qmod_qsl(&e.ctx, -1, "Debug", qmod_enum_c, &s.s);
	EXPECT_EQ("id out of bounds", e.failure());
	qmod_qsl(&e.ctx, 1000000000000000LL, "Debug", qmod_enum_c, &s.s);
	EXPECT_EQ("id out of bounds", e.failure());
}

// Every tag name finds its own number (those the log writes by default).
TEST(QtcQsl, EveryTag)
{
	qmod_env e;
	strands_of s({"x"});
	uint64_t id = 500000;

// Expanded once for each tag in the list. Numbers are used only for tags that pass the filter,
// starting at 500001 because the id is raised first.
#define QTC_TEST_TAG(n, v, f, m)					\
	if (!((f) & (QSL_TAGF_BINARY | QSL_TAGF_NOWRITE)) && !(m)) {					\
		qmod_qsl(&e.ctx, (QCL_INT)++id, #n, qmod_enum_c, &s.s);	\
		EXPECT_EQ("", e.failure()) << #n;			\
	}
	QSL_TAGS(QTC_TEST_TAG)
#undef QTC_TEST_TAG
	std::vector<qsl_rec> all = qsl_read().recs;
	id = 500000;
// The filter must stay the same as in the first pass: the ids are counted out again, and a
// difference would pair a tag with another tag's record.
#define QTC_TEST_SEEN(n, v, f, m)					\
	if (!((f) & (QSL_TAGF_BINARY | QSL_TAGF_NOWRITE)) && !(m)) {					\
		uint64_t want = QXID_CLIENTMARKER | ++id;		\
		bool seen = false;					\
		for (const qsl_rec &r : all)				\
			if (r.id == want)				\
				seen = seen || r.tag == (v);		\
		EXPECT_TRUE(seen) << #n;				\
	}
	QSL_TAGS(QTC_TEST_SEEN)
#undef QTC_TEST_SEEN
}

TEST(QtcQsl, Replay)
{
	qmod_env e;
	// Lines split across pieces, CR LF and LF ends, a "*" line without
	// "qsl|", a line without an id, a side that is neither c nor b, and
	// a last line without its end.
	strands_of s({
	    "**** v1    qsl|      1001 Begin          c sess 0 HTTP/1\n"
	    "**** v1    log|      1002 Begin c skipped\r\n",
	    "**** v1    qsl|      1003 ReqMethod      c GE",
	    "T\n",
	    "noid Begin c skipped\n",
	    "1004 Begin x skipped\n",
	    "1005 Link b\n",
	    "1006 ReqURL c /last",
	});
	qmod_qsl_replay(&e.ctx, &s.s);
	EXPECT_EQ("", e.failure());

	// Only these four lines leave records. "GE" and "T" come from two pieces and join to "GET",
	// and a line that ends after its side gives an empty text.
	static const struct {
		uint64_t id;
		unsigned tag;
		const char *text;
	} want[] = {
		{QXID_CLIENTMARKER | 1001, SLT_Begin, "sess 0 HTTP/1"},
		{QXID_CLIENTMARKER | 1003, SLT_ReqMethod, "GET"},
		{QXID_BACKENDMARKER | 1005, SLT_Link, ""},
		{QXID_CLIENTMARKER | 1006, SLT_ReqURL, "/last"},
	};
	for (const auto &w : want) {
		SCOPED_TRACE(w.text);
		std::vector<qsl_rec> v = recs_of(w.id);
		ASSERT_EQ(1U, v.size());
		EXPECT_EQ(w.tag, v[0].tag);
		EXPECT_EQ(w.text, text_of(v[0]));
	}
	for (uint64_t id : {1002, 1004})
		EXPECT_TRUE(recs_of(QXID_CLIENTMARKER | id).empty()) << id;

	// Lines that do not fit the pattern are skipped quietly, but a well-formed line with an
	// unknown tag fails the call.
	strands_of bad({"1007 NoSuchTag c x\n"});
	qmod_qsl_replay(&e.ctx, &bad.s);
	EXPECT_EQ("No such tag: NoSuchTag", e.failure());

	// The buffer holds a line while it lasts: a line longer than the
	// workspace fails the call.
	e.squeeze(64);
	std::string big(200, 'a');
	strands_of over({big.c_str()});
	qmod_qsl_replay(&e.ctx, &over.s);
	EXPECT_EQ("out of workspace", e.failure());
}

}  // namespace
