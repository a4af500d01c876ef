// The std module's everyday functions called in-process with a request's
// context: case, logging and syslog, timestamps, files and texts, shell
// patterns, bans, the language version, headers, addresses, the client
// connection's type of service and timed calls.
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qbo.h"
#include "qhttp.h"
#include "qrnd.h"
#include "qses.h"
#include "qtcp.h"

#include "qmod_env.h"
#include "qrt_http.h"
#include "std_cxx.h"

namespace {

// What the wrapped syslog() was given.
int syslog_calls;
int syslog_prio;
// A copy, because the buffer it is made from ends with the wrapper's call.
std::string syslog_text;

}  // namespace

// The linker's --wrap=syslog option sends calls of syslog() to this name. It therefore needs C
// linkage and has to stand outside the unnamed namespace.
extern "C" void
__wrap_syslog(int prio, const char *fmt, ...)
{
	va_list ap;
	char buf[256];

	syslog_calls++;
	syslog_prio = prio;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	syslog_text = buf;
}

namespace {

TEST(StdCase, JoinsAndConverts)
{
	// NULL pieces are skipped, and no pieces at all give an empty text, not NULL. '@' and '[' are
	// the neighbours of 'A' and 'Z' in ASCII, so a range wrong by one would change them.
	static const struct {
		std::vector<const char *> in;
		const char *upper;
		const char *lower;
	} rows[] = {
		{ {"abc", "DeF"}, "ABCDEF", "abcdef" },
		{ {NULL, "x", NULL, "Y"}, "XY", "xy" },
		{ {}, "", "" },
		{ {"", NULL}, "", "" },
		// Bytes above 0x7f go through as they are.
		{ {"\xe4\xf6-\x80\xff", "z"}, "\xe4\xf6-\x80\xffZ",
		  "\xe4\xf6-\x80\xffz" },
		{ {"0-9 [@]"}, "0-9 [@]", "0-9 [@]" },
	};

	for (const auto &r : rows) {
		qmod_env env;
		strands_of s(r.in);
		EXPECT_STREQ(r.upper, qmod_toupper(&env.ctx, &s.s));
		EXPECT_STREQ(r.lower, qmod_tolower(&env.ctx, &s.s));
		EXPECT_FALSE(WS_Overflowed(env.req->ws));
	}
}

TEST(StdCase, OverflowGivesNull)
{
	// The text fits, its NUL does not; then it fits with one byte to
	// spare.
	qmod_env env;
	std::string big(64, 'a');
	strands_of s({big.c_str()});

	// The 64 letters need 65 bytes with their NUL.
	env.squeeze(64);
	EXPECT_EQ(nullptr, qmod_toupper(&env.ctx, &s.s));
	EXPECT_TRUE(WS_Overflowed(env.req->ws));

	// A new context, as the first one's workspace is already marked overflowed. Here 63 letters
	// and the NUL make 64 bytes.
	qmod_env env2;
	strands_of s2({big.c_str() + 1});
	env2.squeeze(64);
	EXPECT_EQ(std::string(63, 'A'), qmod_toupper(&env2.ctx, &s2.s));
	EXPECT_FALSE(WS_Overflowed(env2.req->ws));
}

TEST(StdLog, LogAndSyslog)
{
	qmod_env env;
	// The blank between the words belongs to the first piece; joining adds none, and the NULL
	// piece adds nothing.
	strands_of s({"one ", NULL, "two"});

	qmod_log(&env.ctx, &s.s);
	EXPECT_EQ(std::vector<std::string>({"one two"}),
	    env.texts(SLT_QCL_Log));

	uintptr_t before = WS_Snapshot(env.req->ws);
	syslog_calls = 0;
	// The priority 8 | 6 is 14, a facility and a level in one number, and must reach syslog()
	// unchanged.
	qmod_syslog(&env.ctx, 8 | 6, &s.s);
	EXPECT_EQ(1, syslog_calls);
	EXPECT_EQ(8 | 6, syslog_prio);
	EXPECT_EQ("one two", syslog_text);
	// The joined text was only lent from the workspace.
	EXPECT_EQ(before, WS_Snapshot(env.req->ws));

	// No room for the text: nothing is sent.
	env.squeeze(0);
	// The count stays at 1 from the earlier call, which shows that syslog() was not reached with a
	// missing or shortened text.
	qmod_syslog(&env.ctx, 6, &s.s);
	EXPECT_EQ(1, syslog_calls);
}

TEST(StdTimestamp, RecordsOnTheTasksLog)
{
	qmod_env env;

	// A label that is empty or NULL leaves no record at all.
	qmod_timestamp(&env.ctx, "");
	qmod_timestamp(&env.ctx, NULL);
	EXPECT_TRUE(env.records().empty());

	// The request began at 1000 and its last step was at 1001.
	qmod_timestamp(&env.ctx, "mark");
	std::vector<std::string> t = env.texts(SLT_Timestamp);
	ASSERT_EQ(1u, t.size());
	double now, since_first, since_prev;
	char label[16];
	// The label is read up to its colon, at most 15 characters plus the NUL. All four fields must
	// parse before any of them is compared.
	ASSERT_EQ(4, sscanf(t[0].c_str(), "%15[^:]: %lf %lf %lf", label, &now,
	    &since_first, &since_prev));
	EXPECT_STREQ("mark", label);
	// The differences are worked out from the printed time itself, so the clock does not matter.
	// The tolerance covers the rounding of printed decimals.
	EXPECT_NEAR(now - 1000, since_first, 1e-5);
	EXPECT_NEAR(now - 1001, since_prev, 1e-5);
	// The stamp also moves t_prev forward, so that the next one counts from here.
	EXPECT_GT(env.req->t_prev, 1001.0);

	// A fetch that never stamped: both times start now.
	struct qrt_ctx bctx;
	// The backend context is made by hand: zeroed, given its magic, then filled from the fetch.
	memset(&bctx, 0, sizeof bctx);
	bctx.magic = QRT_CTX_MAGIC;
	QCL_Bo2Ctx(&bctx, env.bo.get());
	// A first time of 0 stands for "never stamped". The call sets both times to the same moment,
	// so both differences print as 0.000000.
	env.bo->t_first = 0;
	qmod_timestamp(&bctx, "be");
	EXPECT_EQ(env.bo->t_first, env.bo->t_prev);
	// The record belongs to the fetch, so it is looked for in the fetch's log and not in the
	// request's.
	std::vector<qrt_logrec> b = qrt_buffered(env.bo->qsl);
	ASSERT_EQ(1u, b.size());
	EXPECT_EQ((unsigned)SLT_Timestamp, b[0].tag);
	EXPECT_NE(std::string::npos, b[0].text.find(" 0.000000 0.000000"));
}

TEST(StdTexts, FilesEnvironmentAndSubstrings)
{
	qmod_env env;
	// This must be a writable array, as mkstemp() puts the chosen name over the X characters.
	char path[] = "/tmp/qmod_std_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	close(fd);

	EXPECT_TRUE(qmod_file_exists(&env.ctx, path));
	EXPECT_TRUE(qmod_file_exists(&env.ctx, "/tmp"));
	// The same path is asked for again once the file is gone, so only the file's existence can
	// make the difference.
	unlink(path);
	EXPECT_FALSE(qmod_file_exists(&env.ctx, path));
	EXPECT_FALSE(qmod_file_exists(&env.ctx, NULL));

	// A variable set to nothing gives an empty text, while one that is not set gives NULL; callers
	// can tell the two apart.
	setenv("QMOD_STD_TEST", "v=1", 1);
	setenv("QMOD_STD_EMPTY", "", 1);
	EXPECT_STREQ("v=1", qmod_getenv(&env.ctx, "QMOD_STD_TEST"));
	EXPECT_STREQ("", qmod_getenv(&env.ctx, "QMOD_STD_EMPTY"));
	EXPECT_EQ(nullptr, qmod_getenv(&env.ctx, "QMOD_STD_UNSET_X"));
	EXPECT_EQ(nullptr, qmod_getenv(&env.ctx, ""));
	EXPECT_EQ(nullptr, qmod_getenv(&env.ctx, NULL));

	// One array for all the searches: EXPECT_EQ compares addresses here, so the result must point
	// into this very text. "bc" occurs at 1 and 4, and the first one counts.
	static const char hay[] = "abcabc";
	EXPECT_EQ(hay + 1, qmod_strstr(&env.ctx, hay, "bc"));
	EXPECT_EQ(hay, qmod_strstr(&env.ctx, hay, ""));
	EXPECT_EQ(nullptr, qmod_strstr(&env.ctx, hay, "cba"));
	EXPECT_EQ(nullptr, qmod_strstr(&env.ctx, NULL, "a"));
	EXPECT_EQ(nullptr, qmod_strstr(&env.ctx, hay, NULL));
	EXPECT_EQ("", env.failure());
}

TEST(StdFnmatch, Flags)
{
	// With pathname set, '*' stops at a slash. With noescape set, a backslash is an ordinary
	// character, so the pattern \* matches \x but no longer a lone star. With period set, a
	// leading dot needs a dot in the pattern, and after a slash this holds only together with
	// pathname.
	static const struct {
		const char *pattern, *subject;
		unsigned pathname, noescape, period;
		unsigned match;
	} rows[] = {
		{ "*.txt", "a/b.txt", 1, 0, 0, 0 },
		{ "*.txt", "a/b.txt", 0, 0, 0, 1 },
		{ "a/*.txt", "a/b.txt", 1, 0, 0, 1 },
		{ "\\*", "*", 0, 0, 0, 1 },
		{ "\\*", "x", 0, 0, 0, 0 },
		{ "\\*", "\\x", 0, 1, 0, 1 },
		{ "\\*", "*", 0, 1, 0, 0 },
		{ "*", ".hidden", 0, 0, 1, 0 },
		{ "*", ".hidden", 0, 0, 0, 1 },
		{ "a/*", "a/.b", 1, 0, 1, 0 },
		{ "a/*", "a/.b", 1, 0, 0, 1 },
		{ "a/*", "a/.b", 0, 0, 1, 1 },
		{ "[a-c]?", "bz", 1, 0, 0, 1 },
		{ "[!a-c]", "b", 1, 0, 0, 0 },
		{ "", "", 1, 0, 0, 1 },
	};

	for (const auto &r : rows) {
		qmod_env env;
		EXPECT_EQ(r.match, qmod_fnmatch(&env.ctx, r.pattern,
		    r.subject, r.pathname, r.noescape, r.period))
		    << r.pattern << " " << r.subject << " " << r.pathname
		    << r.noescape << r.period;
		EXPECT_EQ("", env.failure());
	}

	qmod_env env;
	// A NULL argument gives no match and also fails the task, with a message naming the argument.
	EXPECT_FALSE(qmod_fnmatch(&env.ctx, NULL, "a", 1, 0, 0));
	EXPECT_EQ("std.fnmatch(): pattern is NULL", env.failure());
	EXPECT_FALSE(qmod_fnmatch(&env.ctx, "a", NULL, 1, 0, 0));
	EXPECT_EQ("std.fnmatch(): subject is NULL", env.failure());
}

// Only the errors the ban parser finds itself: they read the same whatever
// ban builder is linked.
TEST(StdBan, ErrorsOfTheTask)
{
	qmod_env env;

	// Before any ban the error text is empty, not NULL. Afterwards it is that of the latest
	// refusal, as the next two steps show.
	EXPECT_STREQ("", qmod_ban_error(&env.ctx));
	EXPECT_FALSE(qmod_ban(&env.ctx, ""));
	EXPECT_STREQ("No ban conditions found.", qmod_ban_error(&env.ctx));
	EXPECT_FALSE(qmod_ban(&env.ctx, "req.url ~"));
	EXPECT_STREQ("Expected second operand.", qmod_ban_error(&env.ctx));
	// A refused ban is logged, never a failure of the call.
	EXPECT_EQ(std::vector<std::string>({
	    "ban(): No ban conditions found.",
	    "ban(): Expected second operand."}), env.texts(SLT_QCL_Error));
	EXPECT_EQ(0u, env.qpi.handling);
	env.end_task();
}

TEST(StdNumbers, SyntaxRoundRandom)
{
	// The task's syntax is the version times ten. The answer is 1 when the version asked for is
	// not above it: 4.1 is true at 41 and false at 40. By the last two rows, 4.04 still counts as
	// 40 but 4.05 does not.
	static const struct {
		double r;
		unsigned syntax;
		unsigned want;
	} syn[] = {
		{ 4.0, 40, 1 }, { 4.0, 41, 1 }, { 4.1, 40, 0 }, { 4.1, 41, 1 },
		{ 3.9, 40, 1 }, { 4.2, 41, 0 }, { 4.04, 40, 1 }, { 4.05, 40, 0 },
	};
	for (const auto &r : syn) {
		qmod_env env;
		env.ctx.syntax = r.syntax;
		EXPECT_EQ(r.want, qmod_syntax(&env.ctx, r.r)) << r.r << " "
		    << r.syntax;
	}

	qmod_env env;
	// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. The -0.0 row cannot check the
	// sign, because -0.0 equals 0.0.
	static const double rnd[][2] = {
		{ 0.5, 1 }, { -0.5, -1 }, { 2.5, 3 }, { -2.5, -3 },
		{ 1.49, 1 }, { -0.0, -0.0 }, { 1e300, 1e300 },
	};
	for (const auto &r : rnd)
		EXPECT_EQ(r[1], qmod_round(&env.ctx, r[0])) << r[0];
	// NaN is not equal even to itself, so it needs a check of its own.
	EXPECT_TRUE(isnan(qmod_round(&env.ctx, NAN)));

	// The worker draws under a lock of its own.
	static std::mutex rnd_mtx;
	// The hooks have to be in place before the first draw. They are plain function pointers, so
	// the lambdas capture nothing and the mutex is static, which also keeps it alive for as long
	// as the hooks stay set.
	QRND_Lock = [] { rnd_mtx.lock(); };
	QRND_Unlock = [] { rnd_mtx.unlock(); };
	// The lower bound may be drawn, the upper one may not; with equal bounds the result is the
	// bound itself.
	for (int i = 0; i < 1000; i++) {
		double v = qmod_random(&env.ctx, -3, 5);
		EXPECT_GE(v, -3);
		EXPECT_LT(v, 5);
	}
	EXPECT_EQ(7.0, qmod_random(&env.ctx, 7, 7));

	double t0 = QTIM_real();
	double n = qmod_now(&env.ctx);
	EXPECT_LE(t0, n);
	EXPECT_LE(n, QTIM_real());
}

// Kept outside the test because timed_sub is called through a plain function pointer and has no
// other way to report back.
int timed_calls;

// Stands in for a compiled subroutine. Its sleep of 0.02 seconds is the least time the caller must
// measure; no upper limit is tested, as a busy machine may take longer.
void
timed_sub(const struct qrt_ctx *ctx, enum qcl_func_call_e mode,
    enum qcl_func_fail_e *failp)
{
	(void)ctx;
	(void)failp;
	EXPECT_EQ(QSUB_DYNAMIC, mode);
	timed_calls++;
	QTIM_sleep(0.02);
}

TEST(StdNumbers, TimedCall)
{
	qmod_env env;
	struct qcl_sub sub;

	memset(&sub, 0, sizeof sub);
	sub.magic = QCL_SUB_MAGIC;
	sub.name = "slow";
	sub.func = timed_sub;
	QCL_DURATION d = qmod_timed_call(&env.ctx, &sub);
	EXPECT_EQ(1, timed_calls);
	EXPECT_GE(d, 0.02);
}

TEST(StdMessages, CollectPortHealthRollback)
{
	qmod_env env;
	alignas(8) char mem[4096];
	struct ws ws[1];

	WS_Init(ws, "req", mem, sizeof mem);
	qrt_http req(ws, env.req->qsl, SLT_ReqMethod);
	env.req->http = req.hp;
	// The context is made again after the request's headers were replaced, so that it refers to
	// the new ones.
	env.ctx = env.req_ctx();
	http_SetHeader(req.hp, "X-A: 1");
	http_SetHeader(req.hp, "X-B: b");
	http_SetHeader(req.hp, "x-a: 2");
	// The first byte, octal 004, is the length of "X-A:" with its colon. The name is matched
	// whatever its case, so "x-a: 2" is joined to "X-A: 1" in order of arrival.
	static const struct gethdr_s xa = { HDR_REQ, "\004X-A:" };
	qmod_collect(&env.ctx, &xa, "; ");
	const char *v;
	ASSERT_TRUE(http_GetHdr(req.hp, "\004X-A:", &v));
	EXPECT_STREQ("1; 2", v);
	EXPECT_EQ("", env.failure());

	// Two ways to fail: no header at all, then a header of the object, which this request context
	// cannot offer.
	qmod_collect(&env.ctx, NULL, NULL);
	EXPECT_EQ("std.collect(): header argument is NULL", env.failure());
	static const struct gethdr_s obj = { HDR_OBJ, "\004X-A:" };
	qmod_collect(&env.ctx, &obj, NULL);
	EXPECT_EQ("std.collect(): header argument can not be used here",
	    env.failure());

	EXPECT_EQ(0, qmod_port(&env.ctx, NULL));
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	// The port goes in by network byte order and must come back as the plain number 8081.
	sin.sin_port = htons(8081);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	struct suckaddr *sa = QSA_Malloc((struct sockaddr *)&sin, sizeof sin);
	EXPECT_EQ(8081, qmod_port(&env.ctx, sa));
	// QSA_Malloc() returns heap memory, which is the test's to free.
	free(sa);

	EXPECT_FALSE(qmod_healthy(&env.ctx, NULL));
}

TEST(StdRequest, Late100ContinueAndCachedBody)
{
	// The setting takes effect only while the client waits for a 100 response: with want at 0 the
	// old value stays, with want at 1 it becomes late. The want flag itself never changes.
	static const struct {
		unsigned want, late_before;
		unsigned late;
		unsigned late_after;
	} rows[] = {
		{ 0, 0, 1, 0 }, { 0, 1, 0, 1 },
		{ 1, 0, 1, 1 }, { 1, 1, 0, 0 }, { 1, 1, 1, 1 },
	};
	for (const auto &r : rows) {
		qmod_env env;
		env.ctx.method = QCL_MET_RECV;
		env.req->want100cont = r.want;
		env.req->late100cont = r.late_before;
		qmod_late_100_continue(&env.ctx, r.late);
		EXPECT_EQ(r.late_after, env.req->late100cont);
		EXPECT_EQ(r.want, env.req->want100cont);
	}

	// Outside qcl_recv the body is not cached and the refusal logged.
	qmod_env env;
	env.ctx.method = QCL_MET_DELIVER;
	EXPECT_FALSE(qmod_cache_req_body(&env.ctx, -5));
	EXPECT_EQ(std::vector<std::string>(
	    {"req.body can only be cached in qcl_recv{}"}),
	    env.texts(SLT_QCL_Error));
}

// The accepted end of a loopback connection, as a session's socket and
// local address.
struct loopback {
	// A value of -1 means not opened. The constructor cannot return an error, so an sfd still at
	// -1 tells the caller that some step failed.
	int lfd = -1, cfd = -1, sfd = -1;

	explicit loopback(int family) {
		struct sockaddr_storage ss;
		socklen_t sl;

		// The zeroed port lets the kernel choose a free one. getsockname() then writes the chosen
		// port back into ss, where connect() finds it.
		memset(&ss, 0, sizeof ss);
		ss.ss_family = (sa_family_t)family;
		if (family == AF_INET) {
			((struct sockaddr_in *)&ss)->sin_addr.s_addr =
			    htonl(INADDR_LOOPBACK);
			sl = sizeof(struct sockaddr_in);
		} else {
			((struct sockaddr_in6 *)&ss)->sin6_addr =
			    in6addr_loopback;
			sl = sizeof(struct sockaddr_in6);
		}
		lfd = socket(family, SOCK_STREAM, 0);
		if (lfd < 0 || bind(lfd, (struct sockaddr *)&ss, sl) != 0 ||
		    listen(lfd, 1) != 0 ||
		    getsockname(lfd, (struct sockaddr *)&ss, &sl) != 0)
			return;
		// One thread can play both ends: the kernel completes the connection from the listen
		// queue, so connect() returns before accept() is called.
		cfd = socket(family, SOCK_STREAM, 0);
		if (connect(cfd, (struct sockaddr *)&ss, sl) != 0)
			return;
		sfd = accept(lfd, NULL, NULL);
	}
	~loopback() {
		for (int fd : {lfd, cfd, sfd})
			if (fd >= 0)
				close(fd);
	}
};

TEST(StdSetIpTos, ReadBackFromTheSocket)
{
	static const int families[] = { AF_INET, AF_INET6 };

	for (int family : families) {
		loopback lb(family);
		// Only IPv6 may be missing on the machine; a failed IPv4 connection fails the test.
		if (family == AF_INET6 && lb.sfd < 0)
			continue;	// no IPv6 loopback here
		ASSERT_GE(lb.sfd, 0);

		qmod_env env;
		alignas(8) char smem[512];
		// The attribute table starts out as all 0xff and the session workspace is set up before
		// SES_Reserve_local_addr(), which takes the room for the address from it.
		memset(env.sp.sattr, 0xff, sizeof env.sp.sattr);
		WS_Init(env.sp.ws, "ses", smem, sizeof smem);
		env.sp.fd = lb.sfd;
		struct suckaddr *sa;
		unsigned sz;
		ASSERT_EQ(1, SES_Reserve_local_addr(&env.sp, &sa, &sz));
		// The reserved room holds no address yet. It is filled from the socket, so that its family
		// agrees with the option that has to be set.
		ASSERT_NE(nullptr, QSA_getsockname(lb.sfd, sa, sz));

		// The two lowest bits of 0x28 are zero. Linux keeps those bits of a TCP socket for
		// congestion marks, so a value that used them might not read back the same.
		qmod_set_ip_tos(&env.ctx, 0x28);
		int tos = 0;
		socklen_t tl = sizeof tos;
		if (family == AF_INET)
			ASSERT_EQ(0, getsockopt(lb.sfd, IPPROTO_IP, IP_TOS,
			    &tos, &tl));
		else
			ASSERT_EQ(0, getsockopt(lb.sfd, IPPROTO_IPV6,
			    IPV6_TCLASS, &tos, &tl));
		EXPECT_EQ(0x28, tos) << family;
	}
}

TEST(StdSetIpTos, PlaceholderAddressIsLeftAlone)
{
	qmod_env env;
	alignas(8) char smem[512];
	memset(env.sp.sattr, 0xff, sizeof env.sp.sattr);
	WS_Init(env.sp.ws, "ses", smem, sizeof smem);
	env.sp.fd = -1;		// a setsockopt would fail on it
	struct suckaddr *sa;
	unsigned sz;
	ASSERT_EQ(1, SES_Reserve_local_addr(&env.sp, &sa, &sz));
	// The placeholder is copied into the session's own slot, so it can be known only by its
	// contents, not by the address of bogo_ip.
	memcpy(sa, bogo_ip, sz);
	qmod_set_ip_tos(&env.ctx, 0x10);
	EXPECT_EQ("", env.failure());
}

}  // namespace
