// The std module's conversions: for each function with an argument record,
// one table over its sources (accepted, rejected, with and without a
// fallback, none and two of them); the conversions with a fallback between
// REAL, TIME and INT with NaN and out-of-range values; IP addresses; time
// formatting against Python's time.strftime.
#include <arpa/inet.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qtcp.h"

#include "py_oracle.h"
#include "qmod_env.h"
#include "std_cxx.h"

namespace {

// The order must match the names in describe(), which uses these values as an index.
enum src { S, FB, REAL, INT, BOOL, BYTES, DUR, TIME };

struct given {
	// Tells which value below counts: the text for S, d for REAL, DUR, TIME and FB, i for INT,
	// BOOL and BYTES.
	src		k;
	const char	*s = nullptr;
	double		d = 0;
	int64_t		i = 0;
};

// The short makers let a row read like an argument list. s(NULL) is a source that was given but
// holds NULL, which is not the same as giving none.
given s(const char *v) { return {S, v}; }
// The value is stored both ways, though record() takes d and casts it. It must fit an int64_t for
// the cast here.
given fb(double v) { return {FB, nullptr, v, (int64_t)v}; }
given real(double v) { return {REAL, nullptr, v}; }
given integer(int64_t v) { return {INT, nullptr, 0, v}; }
given boolean(int64_t v) { return {BOOL, nullptr, 0, v}; }
given bytes(int64_t v) { return {BYTES, nullptr, 0, v}; }
given duration(double v) { return {DUR, nullptr, v}; }
given time(double v) { return {TIME, nullptr, v}; }

// err: the failure's message, "" when the call does not fail.
struct row {
	std::vector<given>	in;
	// A double for every result type. The integers in the tables stay below 2^53, so they are held
	// exactly; NAN asks for a NaN result.
	double			want;
	const char		*err;
};

std::string
describe(const row &r)
{
	// Names the row in a failed check. Both numbers are printed whatever the kind, so real(2.5)
	// reads "real=2.5/0".
	std::string d;
	static const char *names[] = {
	    "s", "fallback", "real", "integer", "bool", "bytes", "duration",
	    "time" };
	for (const given &g : r.in) {
		char buf[64];
		if (g.k == S)
			snprintf(buf, sizeof buf, "s=%s ", g.s ? g.s : "NULL");
		else
			snprintf(buf, sizeof buf, "%s=%g/%jd ", names[g.k],
			    g.d, (intmax_t)g.i);
		d += buf;
	}
	return (d);
}

// An argument record A with the sources given set (each must be a member
// of A), the rest unset.
template <typename A>
A
record(const std::vector<given> &in)
{
	A a;

	// Clears every valid_ flag, so a source counts as given only when the loop sets it.
	memset(&a, 0, sizeof a);
	for (const given &g : in) {
		bool set = false;
// The requires test is settled when the template is compiled, so a record type without the member
// gets no code for it. For one that has it, SET(REAL, real, g.d) sets valid_real to 1 and real to
// g.d.
#define SET(kind, member, value)					\
		if constexpr (requires { a.member; })			\
			if (g.k == kind) {				\
				a.valid_##member = 1;			\
				a.member = value;			\
				set = true;				\
			}
		SET(S, s, g.s)
		SET(FB, fallback, (decltype(a.fallback))g.d)
		SET(REAL, real, g.d)
		SET(INT, integer, g.i)
		SET(BYTES, bytes, g.i)
		SET(DUR, duration, g.d)
		SET(TIME, time, g.d)
#undef SET
		if constexpr (requires { a.bool_; })
			if (g.k == BOOL) {
				// Written out by hand because the two names do not follow one pattern: std_cxx.h
				// turns the member "bool" into bool_, while valid_bool is a different word to the
				// preprocessor and keeps its name.
				a.valid_bool = 1;
				a.bool_ = (unsigned)g.i;
				set = true;
			}
		// Catches a table that names a source its function does not have; otherwise the row would
		// quietly test a call without it.
		EXPECT_TRUE(set) << "no such source: " << g.k;
	}
	return (a);
}

// Each row through one conversion.
template <typename A, typename R>
void
run(const char *fn, const std::vector<row> &rows,
    R (*conv)(const struct qrt_ctx *, A *))
{
	// Every row gets a new context, so no failure or used workspace carries over. The result is
	// checked for failing rows too, where the tables expect 0.
	for (const row &r : rows) {
		qmod_env env;
		A a = record<A>(r.in);
		double got = (double)conv(&env.ctx, &a);
		EXPECT_EQ(r.err, env.failure()) << fn << ": " << describe(r);
		if (isnan(r.want))
			EXPECT_TRUE(isnan(got)) << fn << ": " << describe(r);
		else
			EXPECT_EQ(r.want, got) << fn << ": " << describe(r);
	}
}

TEST(StdConv, Duration)
{
	// A number needs its unit, so "10" is refused while "1.5m" gives 90. The fallback is no
	// source: alone it is not enough, and it does not excuse giving two.
	const char *nok = "std.duration: conversion failed";
	run("duration", {
		{ {s("10s")}, 10, "" },
		{ {s("1.5m")}, 90, "" },
		{ {s(" 2h ")}, 7200, "" },
		{ {s("100ms")}, 0.1, "" },
		{ {s("-1d")}, -86400, "" },
		{ {s("10")}, 0, nok },
		{ {s("10x")}, 0, nok },
		{ {s(NULL)}, 0, nok },
		{ {s("10"), fb(-3)}, -3, "" },
		{ {s("10s"), fb(-3)}, 10, "" },
		{ {real(2.5)}, 2.5, "" },
		{ {real(-1e300)}, -1e300, "" },
		{ {integer(3)}, 3, "" },
		{ {}, 0, "std.duration: not enough arguments" },
		{ {fb(4)}, 0, "std.duration: not enough arguments" },
		{ {s("10s"), real(1)}, 0, "std.duration: too many arguments" },
		{ {s("1s"), real(1), integer(1), fb(1)}, 0,
		  "std.duration: too many arguments" },
	}, qmod_duration);
}

TEST(StdConv, Bytes)
{
	// Results end at 2^53 - 1: 7P is 7 x 2^50 and passes, 8P is 2^53 and fails. Fractions are cut,
	// 1.9 to 1, but -0.5 is refused and not cut to 0. The fallback is returned unchecked, even
	// when negative.
	const char *nok = "std.bytes: conversion failed";
	run("bytes", {
		{ {s("1k")}, 1024, "" },
		{ {s("1024")}, 1024, "" },
		{ {s("1.5K")}, 1536, "" },
		{ {s("7P")}, 7.0 * 1125899906842624, "" },
		{ {s("8P")}, 0, nok },		// 2^53
		{ {s("-1")}, 0, nok },
		{ {s("1q")}, 0, nok },
		{ {s("")}, 0, nok },
		{ {s(NULL)}, 0, nok },
		{ {s("1q"), fb(-5)}, -5, "" },
		{ {real(1.9)}, 1, "" },
		{ {real(0)}, 0, "" },
		{ {real(-1)}, 0, nok },
		{ {real(NAN)}, 0, nok },
		{ {real(9007199254740991.0)}, 9007199254740991.0, "" },
		{ {real(9007199254740992.0)}, 0, nok },
		{ {real(-0.5), fb(9)}, 9, "" },
		{ {integer(5)}, 5, "" },
		{ {integer(-1)}, 0, nok },
		{ {integer(-1), fb(2)}, 2, "" },
		{ {}, 0, "std.bytes: not enough arguments" },
		{ {real(1), integer(1)}, 0, "std.bytes: too many arguments" },
	}, qmod_bytes);
}

TEST(StdConv, Integer)
{
	// Text may have at most 15 digits and no real fraction, so "1.0" passes and "1.5" does not.
	// Numbers from REAL, TIME and DURATION are cut towards zero, -1.9 to -1, and are refused from
	// 1e15 on. Where the number parser has a message of its own, it is added to this one.
	const char *nok = "std.integer: conversion failed";
	run("integer", {
		{ {s("12")}, 12, "" },
		{ {s(" 12 ")}, 12, "" },
		{ {s("-7")}, -7, "" },
		{ {s("1.0")}, 1, "" },
		{ {s("999999999999999")}, 999999999999999, "" },
		// A number with a fraction has no parser text.
		{ {s("1.5")}, 0, nok },
		{ {s("12abc")}, 0, nok },
		{ {s(NULL)}, 0, nok },
		{ {s("abc")}, 0, "std.integer: conversion failed: "
		  "Invalid number" },
		{ {s("")}, 0, "std.integer: conversion failed: "
		  "Invalid number" },
		{ {s("1234567890123456")}, 0, "std.integer: conversion "
		  "failed: Too many digits" },
		{ {s("1.5"), fb(42)}, 42, "" },
		{ {s("abc"), fb(-1)}, -1, "" },
		{ {boolean(1)}, 1, "" },
		{ {boolean(0)}, 0, "" },
		{ {bytes(1 << 20)}, 1 << 20, "" },
		{ {duration(1.9)}, 1, "" },
		{ {duration(-1.9)}, -1, "" },
		{ {real(-2.7)}, -2, "" },
		{ {real(1e15)}, 0, nok },
		{ {real(999999999999999.0)}, 999999999999999, "" },
		{ {real(-999999999999999.9)}, -999999999999999, "" },
		{ {real(NAN)}, 0, nok },
		{ {real(INFINITY), fb(3)}, 3, "" },
		{ {time(3.5)}, 3, "" },
		{ {time(-1e16)}, 0, nok },
		{ {}, 0, "std.integer: not enough arguments" },
		{ {fb(1)}, 0, "std.integer: not enough arguments" },
		{ {boolean(1), real(1)}, 0, "std.integer: too many arguments" },
		{ {s("1"), time(1)}, 0, "std.integer: too many arguments" },
	}, qmod_integer);
}

TEST(StdConv, Real)
{
	// Text is held to the parser's limits: no exponent, and 13 digits before the point are too
	// many. Typed sources pass as they are, even 1e10 or NaN.
	const char *nok = "std.real: conversion failed";
	run("real", {
		{ {s("1.5")}, 1.5, "" },
		{ {s(" -2 ")}, -2, "" },
		{ {s("0.125")}, 0.125, "" },
		{ {s("1e3")}, 0, nok },
		{ {s("1.5x")}, 0, nok },
		{ {s(NULL)}, 0, nok },
		{ {s("abc")}, 0, "std.real: conversion failed: Invalid number" },
		{ {s("1000000000000.5")}, 0, "std.real: conversion failed: "
		  "Too many digits" },
		{ {s("1e3"), fb(-1.5)}, -1.5, "" },
		{ {integer(3)}, 3, "" },
		{ {boolean(1)}, 1, "" },
		{ {boolean(0)}, 0, "" },
		{ {bytes(7)}, 7, "" },
		{ {duration(0.25)}, 0.25, "" },
		{ {time(1e10)}, 1e10, "" },
		{ {time(NAN)}, NAN, "" },
		{ {}, 0, "std.real: not enough arguments" },
		{ {integer(1), bytes(1)}, 0, "std.real: too many arguments" },
	}, qmod_real);
}

TEST(StdConv, Time)
{
	// Text may be an HTTP date or a number of seconds. As text the number must be above zero, so
	// "0" and "-5" fail, while integer(-5) is taken as it is.
	const char *nok = "std.time: conversion failed";
	run("time", {
		{ {s("Thu, 01 Jan 1970 00:00:01 GMT")}, 1, "" },
		{ {s("Sun, 06 Nov 1994 08:49:37 GMT")}, 784111777, "" },
		{ {s("12.5")}, 12.5, "" },
		{ {s("0")}, 0, nok },
		{ {s("-5")}, 0, nok },
		{ {s("abc")}, 0, nok },
		{ {s(NULL)}, 0, nok },
		{ {s("0"), fb(77)}, 77, "" },
		{ {integer(5)}, 5, "" },
		{ {integer(-5)}, -5, "" },
		{ {real(1.5)}, 1.5, "" },
		{ {}, 0, "std.time: not enough arguments" },
		{ {real(1), integer(1)}, 0, "std.time: too many arguments" },
	}, qmod_time);
}

TEST(StdConv, WithFallbacks)
{
	qmod_env env;
	struct qrt_ctx *c = &env.ctx;
	// Each value goes through both functions with 7 as the fallback. Halves are rounded away from
	// zero, 1.5 to 2 and -1.5 to -2, unlike std.integer, which cuts them off.
	static const struct {
		double v;
		int64_t r2i, t2i;
	} ints[] = {
		{ 1.5, 2, 2 },
		{ -1.5, -2, -2 },
		{ 2.4999, 2, 2 },
		{ 999999999999.0, 999999999999, 999999999999 },
		// Beyond a valid REAL, still a valid INT from a TIME.
		{ 1e13, 7, 10000000000000 },
		{ 999999999999999.0, 7, 999999999999999 },
		{ 1e15, 7, 7 },
		{ -1e15, 7, 7 },
		{ NAN, 7, 7 },
		{ INFINITY, 7, 7 },
		{ -INFINITY, 7, 7 },
	};
	for (const auto &r : ints) {
		EXPECT_EQ(r.r2i, qmod_real2integer(c, r.v, 7)) << r.v;
		EXPECT_EQ(r.t2i, qmod_time2integer(c, r.v, 7)) << r.v;
	}

	// Input and expected result, the same in both directions. Only NaN and the infinities take the
	// fallback 5; a size such as -1e300 is no obstacle.
	static const double reals[][2] = {
		{ 1.5, 1.5 }, { -1e300, -1e300 }, { NAN, 5 }, { INFINITY, 5 },
		{ -INFINITY, 5 }, { 0, 0 },
	};
	for (const auto &r : reals) {
		EXPECT_EQ(r[1], qmod_real2time(c, r[0], 5)) << r[0];
		EXPECT_EQ(r[1], qmod_time2real(c, r[0], 5)) << r[0];
	}
	// One context served every call, so this shows that taking a fallback never fails the task.
	EXPECT_EQ("", env.failure());
}

std::string
ip_text(QCL_IP ip)
{
	char a[64], p[16];

	if (ip == NULL)
		return ("NULL");
	QTCP_name(ip, a, sizeof a, p, sizeof p);
	return (std::string(a) + " " + p);
}

TEST(StdConv, Ip)
{
	// The port is 80 unless p or the text itself names one, as in "[2001:db8::1]:81". With resolve
	// at 0 the names "http" and "localhost" are both refused, as each would need a lookup.
	static const struct {
		const char *s;
		const char *p;		// NULL: not given
		unsigned resolve;
		const char *want;
		const char *err;
	} rows[] = {
		{ "192.0.2.1", NULL, 0, "192.0.2.1 80", "" },
		{ "192.0.2.1", "8080", 0, "192.0.2.1 8080", "" },
		{ "2001:db8::1", NULL, 0, "2001:db8::1 80", "" },
		{ "[2001:db8::1]:81", NULL, 0, "2001:db8::1 81", "" },
		{ "192.0.2.1", "http", 0, "0.0.0.0 0",
		  "std.ip: conversion failed" },
		{ "localhost", NULL, 0, "0.0.0.0 0",
		  "std.ip: conversion failed" },
		{ "not an address", NULL, 0, "0.0.0.0 0",
		  "std.ip: conversion failed" },
		{ NULL, NULL, 0, "0.0.0.0 0", "std.ip: conversion failed" },
	};
	for (const auto &r : rows) {
		qmod_env env;
		struct arg_std_ip a;
		memset(&a, 0, sizeof a);
		a.s = r.s;
		a.resolve = r.resolve;
		// This flag, not the pointer, tells the function whether a port was given.
		a.valid_p = r.p != NULL;
		a.p = r.p;
		QCL_IP ip = qmod_ip(&env.ctx, &a);
		EXPECT_EQ(r.want, ip_text(ip)) << (r.s ? r.s : "NULL");
		EXPECT_EQ(r.err, env.failure()) << (r.s ? r.s : "NULL");
		// A failed call must return bogo_ip itself, hence the comparison of pointers. A good
		// address lies in the request's workspace.
		if (*r.err != '\0')
			EXPECT_EQ(bogo_ip, ip);
		else
			EXPECT_TRUE(WS_Allocated(env.req->ws, ip, 1));
	}

	// A name is looked up only when asked for.
	qmod_env env;
	struct arg_std_ip a;
	memset(&a, 0, sizeof a);
	a.s = "localhost";
	a.resolve = 1;
	QCL_IP ip = qmod_ip(&env.ctx, &a);
	EXPECT_EQ("", env.failure());
	std::string t = ip_text(ip);
	// The host's resolver decides which family comes first, so either loopback address will do.
	EXPECT_TRUE(t == "127.0.0.1 80" || t == "::1 80") << t;

	// A good fallback answers for a bad text, silently.
	struct arg_std_ip f;
	memset(&f, 0, sizeof f);
	// Resolve is left at 0, so the text fails without a lookup. The result is the fallback's own
	// pointer, not a copy.
	f.s = "example.invalid";
	f.valid_fallback = 1;
	f.fallback = ip;
	EXPECT_EQ(ip, qmod_ip(&env.ctx, &f));
	EXPECT_EQ("", env.failure());

	// A missing fallback is refused before anything else.
	f.s = "192.0.2.1";
	// The address text is good this time, which shows that the NULL fallback alone makes the call
	// fail.
	f.fallback = NULL;
	EXPECT_EQ(bogo_ip, qmod_ip(&env.ctx, &f));
	EXPECT_EQ("std.ip: invalid fallback", env.failure());

	// No room for the address.
	env.squeeze(0);
	// Lack of room is not covered by the fallback: its pointer is returned, yet the task fails all
	// the same.
	f.fallback = ip;
	EXPECT_EQ(ip, qmod_ip(&env.ctx, &f));
	EXPECT_EQ("std.ip: insufficient workspace", env.failure());
}

// Python's time.strftime over time.gmtime is the reference.
TEST(StdConv, StrftimeAgainstPython)
{
	// The edges of a day, with and without a fraction; the first and last second of 29 February
	// 2000; the start of 2100; and the last second of the year 9999.
	static const double times[] = {
		0, 1, 86399.9, 951782400, 951868799, 1234567890.75,
		4102444800, 253402300799,
	};
	static const char *fmts[] = {
		"%Y-%m-%d %H:%M:%S", "%a, %d %b %Y %T GMT", "%j %U %W %w %u",
		"%y %C %e %I %p %M", "%G-W%V-%u", "%%|%n|%t", "%c", "%D %R",
	};
	std::string fl;
	for (const char *fmt : fmts)
		fl += std::string(fmt) + "\n";
	// The formats go in on standard input and the times as arguments. The script stands in single
	// quotes, so it must not contain one itself.
	std::string args = "-c '"
	    "import sys, time\n"
	    "fmts = sys.stdin.read().splitlines()\n"
	    "for t in sys.argv[1:]:\n"
	    "    for f in fmts:\n"
	    "        print(repr(time.strftime(f, time.gmtime(float(t)))))\n"
	    "'";
	for (double t : times) {
		char b[32];
		// Two decimals are enough for the fractions used, .9 and .75.
		snprintf(b, sizeof b, " %.2f", t);
		args += b;
	}
	std::vector<std::string> want = py_oracle(args, fl);
	// Eight times with eight formats need 64 answers. The check stands before the loop, which
	// reads the list without looking at its end.
	ASSERT_EQ(sizeof times / sizeof *times * (sizeof fmts / sizeof *fmts),
	    want.size());

	size_t k = 0;
	// Times outside and formats inside, the same nesting as in the script, so that k stays in step
	// with the answers.
	for (double t : times)
		for (const char *fmt : fmts) {
			qmod_env env;
			std::string got = qmod_strftime(&env.ctx, t, fmt);
			// Python's repr of a text of printable ASCII, TAB
			// and LF.
			std::string r = "'";
			for (char ch : got)
				r += ch == '\n' ? "\\n" : ch == '\t' ? "\\t" :
				    ch == '\'' ? "\\'" : std::string(1, ch);
			r += "'";
			EXPECT_EQ(want[k++], r) << t << " " << fmt;
		}
}

TEST(StdConv, StrftimeEmpty)
{
	qmod_env env;

	// An empty format, NaN and a time too large for a calendar date all give an empty text, not
	// NULL.
	EXPECT_STREQ("", qmod_strftime(&env.ctx, 0, ""));
	EXPECT_STREQ("", qmod_strftime(&env.ctx, NAN, "%Y"));
	EXPECT_STREQ("", qmod_strftime(&env.ctx, 1e300, "%Y"));
	// Out of room: the empty string, nothing kept.
	ASSERT_EQ(8u, env.squeeze(8));
	// The text would take 13 characters and a NUL, more than the 8 bytes left. "1970" with its NUL
	// needs 5 and fits afterwards, so the call before it gave its room back.
	EXPECT_STREQ("", qmod_strftime(&env.ctx, 0, "%Y-%m-%d %H"));
	EXPECT_STREQ("1970", qmod_strftime(&env.ctx, 0, "%Y"));
}

}  // namespace
