// Panic reporter tests: dump heads, the dumpers' exact texts, and whole
// reports written by forked children into a private shared buffer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "qas.h"
#include "qbo.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qpan.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qses.h"
#include "qthr.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_thr.h"

namespace {

std::string
P(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%p", p);
	return (buf);
}

// A growing buffer for one dump; freed at the end of the scope.
struct Buf {
	struct qsb *sb = QSB_new_auto();
	~Buf() { QSB_destroy(&sb); }
	std::string str() {
		EXPECT_EQ(0, QSB_finish(sb));
		std::string s(QSB_data(sb), (size_t)QSB_len(sb));
		QSB_clear(sb);
		return (s);
	}
};

// The worker's start-up registers these right after PAN_Init; the dumpers
// here run without it.
class PanDumpersEnv : public ::testing::Environment {
public:
	void SetUp() override {
		WS_PanInit();
		QDP_PanInit();
		QCL_PanInit();
	}
};
const auto *pan_env =
    ::testing::AddGlobalTestEnvironment(new PanDumpersEnv);

struct Magic32 {
	uint32_t magic;
	uint32_t pad[3];
};

TEST(PanDumpStruct, HeadsByCase)
{
	Buf b;
	Magic32 good = { 0x11223344, {} };
	Magic32 bad = { 0xdeadbeef, {} };

	EXPECT_EQ(-1, PAN__DumpStruct(b.sb, 1, 1, nullptr, "X_MAGIC",
	    0x11223344, "thing[%s]", "a"));
	EXPECT_EQ("thing[a] = NULL\n", b.str());

	EXPECT_EQ(-3, PAN__DumpStruct(b.sb, 1, 1, &bad, "X_MAGIC",
	    0x11223344, "thing"));
	EXPECT_EQ("thing = " + P(&bad) + " {\n  .magic = 0xdeadbeef"
	    " EXPECTED: X_MAGIC=0x11223344\n}\n", b.str());
	EXPECT_EQ(-3, PAN__DumpStruct(b.sb, 0, 0, &bad, "X_MAGIC",
	    0x00000007, "t"));
	EXPECT_EQ("t = " + P(&bad) + " {  .magic = 0xdeadbeef"
	    " EXPECTED: X_MAGIC=0x00000007}\n", b.str());

	// Block mode indents what the caller prints inside.
	ASSERT_EQ(0, PAN__DumpStruct(b.sb, 1, 1, &good, "X_MAGIC",
	    0x11223344, "thing"));
	QSB_cat(b.sb, "a = 1,\n");
	QSB_indent(b.sb, -2);
	QSB_cat(b.sb, "},\n");
	EXPECT_EQ("thing = " + P(&good) + " {\n  a = 1,\n},\n", b.str());

	// Tracked once above: printed as a repeat now, in both modes.
	EXPECT_EQ(-2, PAN__DumpStruct(b.sb, 1, 1, &good, "X_MAGIC",
	    0x11223344, "again"));
	EXPECT_EQ("again = " + P(&good) +
	    " {\n  [Already dumped, see above]\n},\n", b.str());
	EXPECT_EQ(-2, PAN__DumpStruct(b.sb, 0, 1, &good, "X_MAGIC",
	    0x11223344, "again"));
	EXPECT_EQ("again = " + P(&good) +
	    " {  [Already dumped, see above]},\n", b.str());

	// Untracked dumps neither look the list up nor add to it.
	Magic32 fresh = { 0x11223344, {} };
	EXPECT_EQ(0, PAN__DumpStruct(b.sb, 0, 0, &fresh, "X_MAGIC",
	    0x11223344, "u"));
	EXPECT_EQ(0, PAN__DumpStruct(b.sb, 0, 1, &fresh, "X_MAGIC",
	    0x11223344, "u"));
	EXPECT_EQ("u = " + P(&fresh) + " {u = " + P(&fresh) + " {", b.str());
}

// Runs fn in a forked child, so what it changes stays there; the child
// exits 0 when every check there held.
void
in_child(const std::function<bool()> &fn)
{
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(fn() ? 0 : 1);
	int st;
	ASSERT_EQ(pid, waitpid(pid, &st, 0));
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(PanDumpStruct, ListHolds256Pointers)
{
	// The list must start empty, but a forked child inherits whatever
	// the tests run before this one in the process tracked (HeadsByCase,
	// the dumpers), so the check runs in a freshly started copy of the
	// program that runs only this test.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT({
		static Magic32 m[258];
		struct qsb *sb = QSB_new_auto();
		bool ok = true;
		for (auto &x : m)
			x.magic = 1;
		for (unsigned u = 0; u < 256; u++)
			ok &= PAN__DumpStruct(sb, 0, 1, &m[u], "M", 1, "m") == 0;
		// The list is full: later pointers are dumped every time.
		ok &= PAN__DumpStruct(sb, 0, 1, &m[256], "M", 1, "m") == 0;
		ok &= PAN__DumpStruct(sb, 0, 1, &m[256], "M", 1, "m") == 0;
		ok &= PAN__DumpStruct(sb, 0, 1, &m[257], "M", 1, "m") == 0;
		// ... and the first 256 are still known.
		ok &= PAN__DumpStruct(sb, 0, 1, &m[0], "M", 1, "m") == -2;
		ok &= PAN__DumpStruct(sb, 0, 1, &m[255], "M", 1, "m") == -2;
		QSB_destroy(&sb);
		_exit(ok ? 0 : 1);
	}, testing::ExitedWithCode(0), "");
}

/*--------------------------------------------------------------------*/

TEST(PanDumpers, NullRecords)
{
	Buf b;
	const struct {
		std::function<void(struct qsb *)> f;
		const char *want;
	} cases[] = {
		{ [](struct qsb *s) { pan_req(s, nullptr); }, "req = NULL\n" },
		{ [](struct qsb *s) { pan_busyobj(s, nullptr); },
		    "rerazad = NULL\n" },
		{ [](struct qsb *s) { pan_sess(s, nullptr); }, "sess = NULL\n" },
		{ [](struct qsb *s) { pan_wrk(s, nullptr); }, "worker = NULL\n" },
		{ [](struct qsb *s) { pan_http(s, "bereq", nullptr); },
		    "http[bereq] = NULL\n" },
		{ [](struct qsb *s) { pan_htc(s, nullptr); },
		    "http_conn = NULL\n" },
		{ [](struct qsb *s) { pan_objcore(s, "REQ", nullptr); },
		    "objcore[REQ] = NULL\n" },
		{ [](struct qsb *s) { WS_Panic(s, nullptr); }, "ws = NULL\n" },
	};
	for (const auto &c : cases) {
		c.f(b.sb);
		EXPECT_EQ(c.want, b.str());
	}
}

TEST(PanDumpers, WrongMagic)
{
	Buf b;
	// Big enough for any of the records; only the first word is read.
	static uint32_t junk[8][64];
	const struct {
		std::function<void(struct qsb *, const void *)> f;
		const char *head;
		const char *magic;
	} cases[] = {
		{ [](struct qsb *s, const void *p) {
		    pan_req(s, (const struct req *)p); },
		    "req", "REQ_MAGIC=0xfb4abf6d" },
		{ [](struct qsb *s, const void *p) {
		    pan_busyobj(s, (const struct rerazad *)p); },
		    "rerazad", "RERAZAD_MAGIC=0x23b95567" },
		{ [](struct qsb *s, const void *p) {
		    pan_sess(s, (const struct sess *)p); },
		    "sess", "SESS_MAGIC=0x2c2f9c5a" },
		{ [](struct qsb *s, const void *p) {
		    pan_wrk(s, (const struct worker *)p); },
		    "worker", "WORKER_MAGIC=0x6391adcf" },
		{ [](struct qsb *s, const void *p) {
		    pan_http(s, "resp", (const struct http *)p); },
		    "http[resp]", "HTTP_MAGIC=0x6428b5c9" },
		{ [](struct qsb *s, const void *p) {
		    pan_htc(s, (const struct http_conn *)p); },
		    "http_conn", "HTTP_CONN_MAGIC=0x3e19edd1" },
		{ [](struct qsb *s, const void *p) {
		    pan_objcore(s, "BODY", (const struct objcore *)p); },
		    "objcore[BODY]", "OBJCORE_MAGIC=0x4d301302" },
		{ [](struct qsb *s, const void *p) {
		    WS_Panic(s, (const struct ws *)p); },
		    "ws", "WS_MAGIC=0x35fac554" },
	};
	unsigned i = 0;
	for (const auto &c : cases) {
		junk[i][0] = 0x0badf00d + i;
		c.f(b.sb, junk[i]);
		char m[16];
		snprintf(m, sizeof m, "0x%08x", 0x0badf00d + i);
		EXPECT_EQ(std::string(c.head) + " = " + P(junk[i]) +
		    " {\n  .magic = " + m + " EXPECTED: " + c.magic + "\n}\n",
		    b.str());
		i++;
	}
}

std::string
bad_ws(const struct ws *ws)
{
	return ("  ws = " + P(ws) + " {\n    .magic = 0x00000000"
	    " EXPECTED: WS_MAGIC=0x35fac554\n  }\n");
}

TEST(PanDumpers, WorkerMethods)
{
	Buf b;
	const struct {
		unsigned cur, seen;
		const char *want;
	} cases[] = {
		{ 0, QCL_MET_RECV, "  QCL::method = none,\n" },
		{ QCL_MET_RECV, QCL_MET_RECV | QCL_MET_DELIVER,
		    "  QCL::method = inside RECV,\n"
		    "  QCL::methods = {RECV, DELIVER},\n" },
		{ QCL_MET_DELIVER | QCL_MET_DONE, QCL_MET_DELIVER,
		    "  QCL::method = DELIVER,\n  QCL::methods = {DELIVER},\n" },
		{ 0x8000, 0x8000 | QCL_MET_HASH,
		    "  QCL::method = inside 0x8000,\n"
		    "  QCL::methods = {HASH, 0x8000},\n" },
	};
	for (const auto &c : cases) {
		auto *wrk = static_cast<struct worker *>(
		    calloc(1, sizeof(struct worker)));
		wrk->magic = WORKER_MAGIC;
		wrk->cur_method = c.cur;
		wrk->seen_methods = c.seen;
		pan_wrk(b.sb, wrk);
		EXPECT_EQ("worker = " + P(wrk) + " {\n" + bad_ws(wrk->aws) +
		    c.want + "},\n", b.str());
		pan_wrk(b.sb, wrk);
		EXPECT_EQ("worker = " + P(wrk) +
		    " {\n  [Already dumped, see above]\n},\n", b.str());
		// Not freed: a fresh allocation at the same address would
		// count as already dumped.
	}
}

TEST(PanDumpers, HttpHeaders)
{
	Buf b;
	auto *h = static_cast<struct http *>(calloc(1, sizeof(struct http)));
	auto *ws = static_cast<struct ws *>(calloc(1, sizeof(struct ws)));
	txt hd[7] = {};
	static const char get[] = "GET", url[] = "/x", host[] = "Host: a";
	hd[0] = { get, get + 3 };
	hd[1] = { url, url + 2 };
	hd[5] = { host, host + 7 };
	hd[6] = { host, nullptr };	// half a span: shown empty
	h->magic = HTTP_MAGIC;
	h->hd = hd;
	h->nhd = 7;
	h->ws = ws;
	pan_http(b.sb, "req", h);
	EXPECT_EQ("http[req] = " + P(h) + " {\n" + bad_ws(ws) +
	    "  hdrs {\n    \"GET\",\n    \"/x\",\n    \"Host: a\",\n"
	    "    \"\",\n  },\n},\n", b.str());
}

TEST(PanDumpers, ConnectionAndObjcore)
{
	Buf b;
	auto *htc = static_cast<struct http_conn *>(
	    calloc(1, sizeof(struct http_conn)));
	int fd = 7;
	htc->magic = HTTP_CONN_MAGIC;
	htc->rfd = &fd;
	htc->doclose = SC_RX_TIMEOUT;
	htc->body_status = BS_CHUNKED;
	htc->content_length = -1;
	htc->first_byte_timeout = 1.5;
	htc->between_bytes_timeout = 0.25;
	pan_htc(b.sb, htc);
	EXPECT_EQ("http_conn = " + P(htc) + " {\n  fd = 7 (@" + P(&fd) +
	    "),\n  doclose = RX_TIMEOUT(Receive timeout)\n  ws = NULL\n"
	    "  {rxbuf_b, rxbuf_e} = {(nil), (nil)},\n"
	    "  {pipeline_b, pipeline_e} = {(nil), (nil)},\n"
	    "  content_length = -1,\n  body_status = chunked,\n"
	    "  first_byte_timeout = 1.500000,\n"
	    "  between_bytes_timeout = 0.250000,\n},\n", b.str());

	auto *oc = static_cast<struct objcore *>(
	    calloc(1, sizeof(struct objcore)));
	auto *boc = static_cast<struct boc *>(calloc(1, sizeof(struct boc)));
	oc->magic = OBJCORE_MAGIC;
	oc->refcnt = 3;
	oc->flags = OC_F_BUSY | OC_F_PRIVATE | OC_F_DYING;
	oc->exp_flags = OC_EF_REFD | OC_EF_NEW;
	oc->boc = boc;
	oc->t_origin = 100;
	oc->ttl = 120;
	oc->grace = 10;
	oc->keep = 0;
	boc->magic = BOC_MAGIC;
	boc->refcount = 2;
	boc->state = BOS_STREAM;
	pan_objcore(b.sb, "REQ", oc);
	EXPECT_EQ("objcore[REQ] = " + P(oc) + " {\n  refcnt = 3,\n"
	    "  flags = {busy, private, dying},\n"
	    "  exp_flags = {refd, new},\n"
	    "  boc = " + P(boc) + " {\n    refcnt = 2,\n"
	    "    state = stream,\n    vary = (nil),\n"
	    "    stevedore_priv = (nil),\n  },\n"
	    "  exp = {100.000000, 120.000000, 10.000000, 0.000000},\n"
	    "  objhead = (nil),\n  stevedore = (nil),\n},\n", b.str());
	boc->state = (enum boc_state_e)9;
	oc->flags = 0;
	oc->exp_flags = 0;
	oc->refcnt = 1;
	struct objcore oc2;
	memcpy(&oc2, oc, sizeof oc2);
	// Copied after the first dump, so boc has been seen: repeat mark.
	pan_objcore(b.sb, "stale_oc", &oc2);
	EXPECT_NE(std::string::npos, b.str().find("flags = {},\n"
	    "  exp_flags = {},\n  boc = " + P(boc) +
	    " {\n    [Already dumped, see above]\n  },\n"));
}

TEST(PanDumpers, RequestWithItselfAsTop)
{
	Buf b;
	auto *req = static_cast<struct req *>(calloc(1, sizeof(struct req)));
	auto *top = static_cast<struct reqtop *>(
	    calloc(1, sizeof(struct reqtop)));
	req->magic = REQ_MAGIC;
	req->qsl->wid.qxid = QXID_CLIENTMARKER | 1234;
	req->top = top;
	req->err_code = 503;
	req->is_hit = 1;
	req->trace = 1;
	req->d_ttl = -1;
	top->magic = REQTOP_MAGIC;
	top->topreq = req;
	pan_req(b.sb, req);
	std::string s = b.str();
	std::string want = "req = " + P(req) + " {\n"
	    "  qxid = 1234, transport = NULL\n"
	    "  step = R_STP_TRANSPORT\n"
	    "  req_body = NULL,\n"
	    "  err_code = 503, err_reason = (null),\n"
	    "  restarts = 0, esi_level = 0,\n"
	    "  vary_b = (nil), vary_e = (nil),\n"
	    "  d_ttl = -1.000000, d_grace = 0.000000,\n"
	    "  storage = (nil),\n";
	EXPECT_EQ(want, s.substr(0, want.size()));
	EXPECT_NE(std::string::npos, s.find("  http[req] = NULL\n"));
	EXPECT_NE(std::string::npos, s.find(
	    "  flags = {\n    is_hit,\n    trace,\n  },\n"));
	EXPECT_NE(std::string::npos, s.find("  qcl[qcl] = NULL\n"));
	// The slots of both scopes, none here.
	EXPECT_NE(std::string::npos, s.find("  privs = " + P(req->privs) +
	    " {\n  },\n  top = "));
	std::string tail = "  top = " + P(top) + " {\n    req = " + P(req) +
	    " {\n      [Already dumped, see above]\n    },\n"
	    "    privs = " + P(top->privs) + " {\n    },\n"
	    "    qcl[qcl0] = NULL\n  },\n},\n";
	ASSERT_GE(s.size(), tail.size());
	EXPECT_EQ(tail, s.substr(s.size() - tail.size()));
}

/*--------------------------------------------------------------------
 * Workspace dump, in whichever workspace build this is.
 */

TEST(PanDumpers, Workspace)
{
	Buf b;
	auto *ws = static_cast<struct ws *>(calloc(1, sizeof(struct ws)));
	void *space = aligned_alloc(16, 256);
	WS_Init(ws, "tst", space, 256);
	ASSERT_NE(nullptr, WS_Alloc(ws, 16));
	ASSERT_NE(nullptr, WS_Alloc(ws, 40));
	unsigned r = WS_ReserveSize(ws, 24);
	ASSERT_EQ(24u, r);
	WS_Panic(b.sb, ws);
	std::string s = b.str();
#if defined(QUORLAN_WS_EMU) && QUORLAN_WS_EMU
	std::string want = "ws = " + P(ws) + " {\n  id = \"tst\",\n"
	    "  {s, e} = {" + P(ws->s) + ", +" +
	    std::to_string(ws->e - ws->s) + "},\n  {f, r} = {" + P(ws->f) +
	    ", +" + std::to_string(ws->r - ws->f) + "},\n"
	    "  ws_emu = " + P(ws->s) + " {\n";
	ASSERT_EQ(want, s.substr(0, want.size()));
	// One line per allocation with its offset and length, in order.
	std::vector<std::pair<unsigned, unsigned>> got;
	size_t at = 0;
	while ((at = s.find("{off, len, ptr} = {", at)) != std::string::npos) {
		unsigned o, l;
		ASSERT_EQ(2, sscanf(s.c_str() + at, "{off, len, ptr} = {%u, %u",
		    &o, &l));
		got.emplace_back(o, l);
		at++;
	}
	ASSERT_EQ(2u, got.size()) << s;
	EXPECT_EQ(std::make_pair(0u, 16u), got[0]);
	EXPECT_EQ(std::make_pair(16u, 40u), got[1]);
	EXPECT_EQ("    },\n},\n", s.substr(s.size() - 10));
#else
	EXPECT_EQ("ws = " + P(ws) + " {\n  id = \"tst\",\n"
	    "  {s, f, r, e} = {" + P(space) + ", +56, +80, +248},\n},\n", s);
#endif
	WS_Release(ws, 0);
	WS_MarkOverflow(ws);
	auto *ws2 = static_cast<struct ws *>(calloc(1, sizeof(struct ws)));
	memcpy(ws2, ws, sizeof *ws2);
	WS_Panic(b.sb, ws2);
	s = b.str();
	EXPECT_NE(std::string::npos, s.find("  OVERFLOWED id = \"")) << s;
}

/*--------------------------------------------------------------------
 * Whole reports, each from a forked child over a private shared buffer.
 */

struct Report {
	int status = 0;
	std::string text;
	size_t nul_at = 0;	// where the text's NUL lies
};

Report
run_report(const std::function<void()> &fn, size_t bufsz = 65536,
    const char *ident = "test-ident")
{
	Report r;
	char *buf = static_cast<char *>(mmap(nullptr, bufsz,
	    PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	EXPECT_NE(MAP_FAILED, (void *)buf);
	memset(buf, 'X', bufsz);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		struct rlimit rl = { 0, 0 };
		(void)setrlimit(RLIMIT_CORE, &rl);
		static char a0[] = "quorland", a1[] = "-n\t\"x\"";
		static char *av[] = { a0, a1, nullptr };
		heritage.argc = 2;
		heritage.argv = av;
		heritage.ident = ident;
		heritage.panic_str = buf;
		heritage.panic_str_len = (ssize_t)bufsz;
		THR_InitKeys();
		PAN_Init();
		fn();
		_exit(0);
	}
	// Bounded: a hung child is killed and shows as SIGKILL.
	int st = 0;
	for (int i = 0; i < 300; i++) {
		if (waitpid(pid, &st, WNOHANG) == pid)
			break;
		if (i == 299) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
		}
		usleep(100000);
	}
	r.status = st;
	r.nul_at = strnlen(buf, bufsz);
	r.text.assign(buf, r.nul_at);
	munmap(buf, bufsz);
	return (r);
}

bool
aborted(const Report &r)
{
	return (WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT);
}

TEST(PanReport, AssertReportSections)
{
	Report r = run_report([]() { QCHECK(1 + 1 == 3); });
	ASSERT_TRUE(aborted(r)) << r.status;
	const std::string &t = r.text;
	EXPECT_EQ(0u, t.find("Assert error in operator()(), "));
	EXPECT_NE(std::string::npos, t.find(
	    "  Condition(1 + 1 == 3) not true.\nversion = "));
	EXPECT_NE(std::string::npos, t.find(", qrt api = 19.0\n"
	    "ident = test-ident,(No Waiter?)\nnow = "));
	EXPECT_NE(std::string::npos, t.find(" (real)\nBacktrace:\n  0x"));
	// The report names its own frames: the test links with exported
	// symbols, as the daemon does.
	EXPECT_NE(std::string::npos, t.find("(pan_ic+0x")) << t;
	EXPECT_NE(std::string::npos, t.find("(QAS_Fail+0x")) << t;
	EXPECT_NE(std::string::npos, t.find(
	    "argv = {\n  [0] = \"quorland\",\n  [1] = \"-n\\011\\\"x\\\"\",\n}\n"
	    "pthread.self = 0x")) << t;
	EXPECT_NE(std::string::npos, t.find("\npthread.attr = {\n  guard = "));
	EXPECT_NE(std::string::npos, t.find("\n  stack_size = "));
	std::string tail = "}\nthr.req = NULL\nthr.rerazad = NULL\n"
	    "thr.worker = NULL\n";
	EXPECT_NE(std::string::npos, t.find(tail)) << t;
	EXPECT_EQ(std::string::npos, t.find("errno = "));
	EXPECT_EQ("\n", t.substr(t.size() - 1));
	EXPECT_EQ(std::string::npos, t.find("This is a test"));
}

TEST(PanReport, FirstLinesByKind)
{
	const struct {
		std::function<void()> f;
		std::string want;
	} cases[] = {
		{ []() { QAS_Fail("fn", "f.c", 12, "went astray", QAS_WRONG); },
		    "Wrong turn at f.c:12:\nwent astray\nversion = " },
		{ []() { QAS_Fail("fn", "f.c", 13, "x > 1", QAS_MISSING); },
		    "Missing errorhandling code in fn(), f.c line 13:\n"
		    "  Condition(x > 1) not true.\nversion = " },
		{ []() { QAS_Fail("fn", "f.c", 14, "", QAS_INCOMPLETE); },
		    "Incomplete code in fn(), f.c line 14:\nversion = " },
		{ []() { QAS_Fail("fn", "f.c", 15, "from the program",
		    QAS_QCL); },
		    "Panic from QCL:\n  from the program\nversion = " },
		{ []() { QAS_Fail("fn", "f.c", 16, "a == b", QAS_ASSERT); },
		    "Assert error in fn(), f.c line 16:\n"
		    "  Condition(a == b) not true.\nversion = " },
	};
	for (const auto &c : cases) {
		Report r = run_report(c.f);
		EXPECT_TRUE(aborted(r)) << r.status;
		EXPECT_EQ(c.want, r.text.substr(0, c.want.size()));
	}
	// errno at the failure is reported.
	Report r = run_report([]() { errno = ENOENT; QWRONG("gone"); });
	EXPECT_NE(std::string::npos, r.text.find("errno = 2 (" +
	    std::string(strerror(ENOENT)) + ")\nargv = {\n"));
}

TEST(PanReport, TwoThreadsLeaveOneReport)
{
	Report r = run_report([]() {
		static pthread_barrier_t bar;
		pthread_barrier_init(&bar, nullptr, 3);
		auto fail = [](void *) -> void * {
			THR_Init();
			pthread_barrier_wait(&bar);
			QCHECK(getpid() == 0);
			return (nullptr);
		};
		pthread_t t1, t2;
		pthread_create(&t1, nullptr, fail, nullptr);
		pthread_create(&t2, nullptr, fail, nullptr);
		pthread_barrier_wait(&bar);
		pthread_join(t1, nullptr);
		pthread_join(t2, nullptr);
	});
	ASSERT_TRUE(aborted(r)) << r.status;
	size_t first = r.text.find("Assert error in ");
	EXPECT_EQ(0u, first);
	EXPECT_EQ(std::string::npos, r.text.find("Assert error in ", 1));
	EXPECT_NE(std::string::npos, r.text.find("thr.worker = NULL\n"));
	EXPECT_EQ(std::string::npos, r.text.find("REENTRANCY"));
}

// A transport whose request dumper fails, so the report fails midway.
void
bad_req_panic(struct qsb *qsb, const struct req *req)
{
	(void)qsb;
	QCHECK(req == nullptr);
}

TEST(PanReport, FailureInsideReport)
{
	Report r = run_report([]() {
		static struct transport xp;
		auto *req = static_cast<struct req *>(
		    calloc(1, sizeof(struct req)));
		xp.magic = TRANSPORT_MAGIC;
		xp.name = "BAD";
		xp.req_panic = bad_req_panic;
		req->magic = REQ_MAGIC;
		req->transport = &xp;
		THR_SetRequest(req);
		QCHECK(req == nullptr);
	});
	ASSERT_TRUE(aborted(r)) << r.status;
	EXPECT_EQ(0u, r.text.find("Assert error in operator()(), "));
	EXPECT_NE(std::string::npos, r.text.find("thr.req = 0x"));
	// The text goes through the buffer, indented as the dump was.
	std::string end =
	    "transport = BAD {\n    \n    \n    PANIC REENTRANCY\n    \n";
	ASSERT_GE(r.text.size(), end.size());
	EXPECT_EQ(end, r.text.substr(r.text.size() - end.size())) << r.text;
	EXPECT_EQ(std::string::npos, r.text.find("thr.rerazad"));
}

TEST(PanReport, ShortPanic)
{
	Report r = run_report([]() {
		static struct params pp;
		pp.feature_bits[FEATURE_SHORT_PANIC >> 3] |=
		    (uint8_t)(0x80U >> (FEATURE_SHORT_PANIC & 7));
		cache_param = &pp;
		auto *wrk = static_cast<struct worker *>(
		    calloc(1, sizeof(struct worker)));
		wrk->magic = WORKER_MAGIC;
		THR_SetWorker(wrk);
		QCHECK(wrk == nullptr);
	});
	ASSERT_TRUE(aborted(r)) << r.status;
	std::string end = "}\nFeature short panic suppressed details.\n\n";
	ASSERT_GE(r.text.size(), end.size());
	EXPECT_EQ(end, r.text.substr(r.text.size() - end.size()));
	EXPECT_EQ(std::string::npos, r.text.find("thr."));
}

// The dumps without an object close the report in the table's order
// (modules, then pools), whatever order their modules started in; one
// registered again replaces the first.
TEST(PanReport, RegisteredDumpersCloseInTableOrder)
{
	Report r = run_report([]() {
		PAN_AddDumper(PAN_DUMP_POOLS, [](struct qsb *s, const void *,
		    const void *, const char *) { QSB_cat(s, "[first]\n"); });
		PAN_AddDumper(PAN_DUMP_POOLS, [](struct qsb *s, const void *,
		    const void *, const char *) { QSB_cat(s, "[pools]\n"); });
		PAN_AddDumper(PAN_DUMP_QMODS, [](struct qsb *s, const void *,
		    const void *, const char *) { QSB_cat(s, "[qmods]\n"); });
		QCHECK(2 + 2 == 5);
	});
	ASSERT_TRUE(aborted(r)) << r.status;
	std::string end = "thr.req = NULL\nthr.rerazad = NULL\n"
	    "thr.worker = NULL\n[qmods]\n[pools]\n\n";
	ASSERT_GE(r.text.size(), end.size()) << r.text;
	EXPECT_EQ(end, r.text.substr(r.text.size() - end.size())) << r.text;
	EXPECT_EQ(std::string::npos, r.text.find("[first]"));
}

TEST(PanReport, TextBeyondTheBufferIsDropped)
{
	// 200 bytes hold the first lines only; the process still aborts and
	// the text stays terminated inside the buffer.
	Report r = run_report([]() { QCHECK(0 == 1); }, 200);
	ASSERT_TRUE(aborted(r)) << r.status;
	EXPECT_LT(r.nul_at, 200u);
	EXPECT_EQ(0u, r.text.find("Assert error in operator()(), "));
}

TEST(PanReport, InitLeavesAnEmptyText)
{
	Report r = run_report([]() {
		// The check text went through the buffer and was wiped with
		// it: empty, and nothing of it left behind the NUL.
		for (size_t i = 0; i < 16; i++)
			if (heritage.panic_str[i] != '\0')
				_exit(3);
		if (QAS_Fail_Func != pan_ic)
			_exit(4);
	});
	EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
	    << r.status;
	EXPECT_EQ("", r.text);
}

/*--------------------------------------------------------------------
 * A report while another thread holds the heap's lock.  The sanitizers
 * bring allocators of their own, so this runs only without them.
 */

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {

// A stand-in for the allocator's lock: once a thread holds it, every other
// allocation in the process waits for it, as it would on the real one.
pthread_mutex_t stand_in_heap_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> heap_held;

void
heap_gate(void)
{
	if (heap_held.load(std::memory_order_acquire))
		(void)pthread_mutex_lock(&stand_in_heap_lock);
}

void *
hold_heap(void *)
{
	(void)pthread_mutex_lock(&stand_in_heap_lock);
	heap_held.store(1, std::memory_order_release);
	while (1)
		pause();
	return (nullptr);
}

} // namespace

extern "C" void *
malloc(size_t n)
{
	heap_gate();
	return (__libc_malloc(n));
}

extern "C" void *
calloc(size_t n, size_t sz)
{
	heap_gate();
	return (__libc_calloc(n, sz));
}

extern "C" void *
realloc(void *p, size_t n)
{
	heap_gate();
	return (__libc_realloc(p, n));
}

extern "C" void
free(void *p)
{
	heap_gate();
	__libc_free(p);
}

// A failure while the heap is locked still reports in full: nothing on the
// way allocates.  (A report that allocated would hang here and be killed.)
TEST(PanReport, WholeWithTheHeapLockHeld)
{
	Report r = run_report([]() {
		pthread_t t;
		if (pthread_create(&t, nullptr, hold_heap, nullptr) != 0)
			_exit(3);
		while (!heap_held.load(std::memory_order_acquire))
			sched_yield();
		QCHECK(1 + 1 == 3);
	});
	ASSERT_TRUE(aborted(r)) << r.status << "\n" << r.text;
	const std::string &t = r.text;
	EXPECT_EQ(0u, t.find("Assert error in operator()(), ")) << t;
	EXPECT_NE(std::string::npos, t.find("Backtrace:\n  0x")) << t;
	EXPECT_NE(std::string::npos, t.find("(QAS_Fail+0x")) << t;
	EXPECT_NE(std::string::npos, t.find("\npthread.attr = {\n")) << t;
	EXPECT_NE(std::string::npos, t.find("thr.worker = NULL\n")) << t;
	EXPECT_EQ("\n", t.substr(t.size() - 1));
}

#endif

namespace {

/*--------------------------------------------------------------------
 * Alternate signal stacks: one per thread, of the process's size.
 */

struct AltSeen {
	void *sp;
	size_t size;
	// Threads that must be alive at once (a stack freed by one that
	// ended could be mapped again for the next).
	pthread_barrier_t *together;
};

void *
alt_thread(void *priv)
{
	auto *seen = static_cast<AltSeen *>(priv);
	stack_t cur;

	THR_Init();
	THR_Init();	// a second call keeps the thread's stack
	if (sigaltstack(nullptr, &cur) != 0 || (cur.ss_flags & SS_DISABLE))
		return (nullptr);
	seen->sp = cur.ss_sp;
	seen->size = cur.ss_size;
	if (seen->together != nullptr)
		pthread_barrier_wait(seen->together);
	return (nullptr);
}

TEST(ThrAltstack, OnePerThread)
{
	in_child([]() {
		THR_InitKeys();
		size_t sz = 3 * 65536;
		void *p = mmap(nullptr, sz, PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		altstack.ss_sp = p;
		altstack.ss_size = sz;
		altstack.ss_flags = 0;
		if (sigaltstack(&altstack, nullptr) != 0)
			return (false);
		THR_Init();	// the thread that made it keeps it
		stack_t cur;
		if (sigaltstack(nullptr, &cur) != 0 || cur.ss_sp != p)
			return (false);
		pthread_barrier_t bar;
		pthread_barrier_init(&bar, nullptr, 2);
		AltSeen a = {}, b = {};
		a.together = b.together = &bar;
		pthread_t t1, t2;
		pthread_create(&t1, nullptr, alt_thread, &a);
		pthread_create(&t2, nullptr, alt_thread, &b);
		pthread_join(t1, nullptr);
		pthread_join(t2, nullptr);
		bool ok = a.sp != nullptr && b.sp != nullptr && a.sp != b.sp &&
		    a.sp != p && b.sp != p && a.size == sz && b.size == sz;
		// Both are unmapped once their threads have ended.
		unsigned char v;
		ok &= mincore(a.sp, 4096, &v) == -1 && errno == ENOMEM;
		ok &= mincore(b.sp, 4096, &v) == -1 && errno == ENOMEM;
		return (ok);
	});
}

TEST(ThrAltstack, NoneWithoutTheProcessStack)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer gives every thread an alternate "
	    "signal stack of its own, so no thread is ever without one";
#endif
	in_child([]() {
		THR_InitKeys();
		altstack = {};
		AltSeen a = {};
		pthread_t t;
		pthread_create(&t, nullptr, alt_thread, &a);
		pthread_join(t, nullptr);
		return (a.sp == nullptr);
	});
}

}  // namespace
