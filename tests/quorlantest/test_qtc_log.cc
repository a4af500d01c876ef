// The test log: line format, time stamps, dumps and hexdumps, the failing
// level and the assertion hook.
#include <string>

#include "qtc_harness.h"

using namespace qtc_harness;

namespace {

// Every test starts with setup() and a cleared qtc_error, so a failure logged on purpose in one
// test does not count in the next.
class QtcLog : public ::testing::Test {
protected:
	void SetUp() override {
		setup();
		qtc_error = 0;
	}
};

// The text without its time-stamp lines.
std::string
nodt(const std::string &s)
{
	// A last line without a newline is kept: e becomes s.size(), substr() stops at the end of the
	// text, and b = e + 1 ends the loop. A line shorter than the eight-character prefix compares
	// unequal and is kept too.
	std::string r;
	size_t b = 0, e;

	for (; b < s.size(); b = e + 1) {
		e = s.find('\n', b);
		if (e == std::string::npos)
			e = s.size();
		if (s.compare(b, 8, "**** dT ") != 0)
			r += s.substr(b, e + 1 - b);
	}
	return (r);
}

size_t
count(const std::string &s, const std::string &what)
{
	size_t n = 0;

	// The search moves on by one character, not by the length of what, so overlapping matches
	// count: "aa" is found twice in "aaa".
	for (size_t p = s.find(what); p != std::string::npos;
	    p = s.find(what, p + 1))
		n++;
	return (n);
}

TEST_F(QtcLog, LinesAndMillisecondStamps)
{
	struct qtclog *vl = qtc_logopen("a23456");

	// Stamps are seconds since 1000, so 1003.25 shows as 3.250. A stamp line is written only when
	// the millisecond changes: 1003.2504 is still 3.250 and adds none, while 1004.002 does.
	fake_now = 1003.25;
	LogMark m;
	qtc_log(vl, 1, "one %d", 1);
	qtc_log(vl, 4, "two");
	fake_now = 1003.2504;
	qtc_log(vltop, 3, "three");
	qtc_log(vltop, -1, "never");
	fake_now = 1004.002;
	qtc_log(vltop, 2, "four");
	// Put the clock back before the check, so that nothing later runs with the time left at
	// 1004.002.
	fake_now = 1000.0;
	EXPECT_EQ(
	    "**** dT    3.250\n"
	    "*    a23456 one 1\n"
	    "**** a23456 two\n"
	    "***  top   three\n"
	    "**** dT    4.002\n"
	    "**   top   four\n", m.text());
	qtc_logclose(vl);
}

TEST_F(QtcLog, DumpTable)
{
	// Eight bytes more than the 8192 that a dump shows; the rest is reported only as " [...] (8)".
	std::string big(8200, 'a');
	// Holds a NUL byte, so its case passes the length 4; a length of -1 stands for the whole
	// string. Data starting with 1f 8b comes out as one hexadecimal number, not as escaped text.
	// Level -1 is still dumped, with one star, though qtc_log() writes nothing for it.
	static const char gz[] = "\x1f\x8b\x08\x00";
	static const struct {
		int		lvl;
		const char	*str;
		int		len;
		const char	*want;
	} cases[] = {
		{ 3, "two\nlines", -1, "***  top   p|two\n***  top   p|lines\n" },
		{ 4, "ctl\x01\xff", -1, "**** top   p|ctl\\x01\\xff\n" },
		{ 2, "abcdef", 3, "**   top   p|abc\n" },
		{ 4, nullptr, 0, "**** top   p|(null)\n" },
		{ 3, gz, 4, "***  top   p|0x1f8b0800\n" },
		{ -1, "neg", -1, "*    top   p|neg\n" },
	};

	for (const auto &c : cases) {
		LogMark m;
		qtc_dump(vltop, c.lvl, "p", c.str, c.len);
		EXPECT_EQ(c.want, nodt(m.text()));
	}

	LogMark m;
	qtc_dump(vltop, 4, "big", big.c_str(), (int)big.size());
	EXPECT_EQ("**** top   big|" + std::string(8192, 'a') + "\n"
	    "**** top   big| [...] (8)\n", nodt(m.text()));
}

TEST_F(QtcLog, HexdumpShows513Bytes)
{
	// Longer than the limit of 513, so that the dump is cut. Byte u holds u modulo 256, which
	// makes the last one shown, number 512, a 00.
	unsigned char b[600];
	std::string t;

	for (unsigned u = 0; u < sizeof b; u++)
		b[u] = (unsigned char)u;
	LogMark m;
	qtc_hexdump(vltop, 4, "h", b, (int)sizeof b);
	t = nodt(m.text());
	EXPECT_EQ(0U, t.find("**** top   h|  00 01 02 03 04 05 06 07 08 09 "
	    "0a 0b 0c 0d 0e 0f\n**** top   h|  10 11"));
	// 513 bytes at 16 a line are 32 full lines and one with a single byte, 33 in all. The prefix
	// itself holds five blanks, hence the 33 * 5 taken off below.
	EXPECT_EQ(33U, count(t, "**** top   h| "));
	EXPECT_EQ("**** top   h|  00...\n", t.substr(t.rfind("**** top")));
	// Every shown byte is " %02x": 32 full lines and one more byte.
	EXPECT_EQ(513U, count(t, " ") - 33 * 5);

	// Exactly 513 bytes fit, so no "..." may follow. This is checked before the next two dumps add
	// their own text.
	LogMark m2;
	qtc_hexdump(vltop, 4, "h", b, 513);
	EXPECT_EQ(std::string::npos, m2.text().find("..."));
	qtc_hexdump(vltop, 4, "h", b, 0);
	qtc_hexdump(vltop, 4, "h", nullptr, 3);
	EXPECT_EQ("**** top   h| (null)\n",
	    nodt(m2.text()).substr(nodt(m2.text()).rfind("**** top")));
}

// A level 0 line ends the calling thread inside the log call: run_actor() gives false and the
// statement after the call is not run. A dump at level 0 does the same.
TEST_F(QtcLog, LevelZeroEndsTheActorThread)
{
	LogMark m;
	bool after = false;

	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		qtc_log(vl, 0, "bad %s", "thing");
		after = true;
	}));
	EXPECT_FALSE(after);
	EXPECT_EQ("---- t1    bad thing\n", nodt(m.text()));

	LogMark m2;
	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		qtc_dump(vl, 0, "d", "x", -1);
	}));
	EXPECT_EQ("---- t1    d|x\n", nodt(m2.text()));
}

TEST_F(QtcLog, AssertionFailsTheThreadWithItsLine)
{
	LogMark m;

	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		// A known errno gives the message a fixed number and text. The function name is operator()
		// because the check sits in a lambda.
		errno = ENOENT;
		QCHECK(1 == 2);
		qtc_log(vl, 1, "not reached");
	}));
	EXPECT_NE(std::string::npos, m.text().find(
	    "---- t1    Assert error in operator()(), "));
	EXPECT_NE(std::string::npos, m.text().find(
	    ":  Condition(1 == 2) not true.  Errno=2 No such file or directory\n"));
	EXPECT_EQ(std::string::npos, m.text().find("not reached"));
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not take the other tests
// with it. The empty pattern accepts whatever the child writes to stderr.
TEST_F(QtcLog, ScriptThreadFailureResetsAndExits)
{
	// The reset runs every handler; the stand-in actors have nothing to
	// stop, and the child leaves with status 2.
	EXPECT_EXIT({
		qtc_fatal(vltop, "going");
	}, ::testing::ExitedWithCode(2), "");
}

TEST_F(QtcLog, FailOutVerdicts)
{
	// A set qtc_stop decides first and gives 1, even with an error of 2; otherwise the error
	// itself is the result.
	static const struct {
		int	stop, error, want;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0, 2, 2 },
		{ 2, 0, 1 },
		{ 2, 2, 1 },
	};

	for (const auto &c : cases) {
		// The globals are set in the child only, so the test process keeps its own values, and
		// _exit() hands the verdict straight back as the exit status.
		EXPECT_EXIT({
			qtc_stop = c.stop;
			qtc_error = c.error;
			_exit(fail_out());
		}, ::testing::ExitedWithCode(c.want), "") << c.stop << c.error;
	}
}

} // namespace
