// The shared helpers: expect comparisons, hexadecimal text, and reaping
// children against an exit expectation.
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qtc_harness.h"

using namespace qtc_harness;

namespace {

// Clears qtc_error before each test, as many cases here fail on purpose.
class QtcSubr : public ::testing::Test {
protected:
	void SetUp() override {
		setup();
		qtc_error = 0;
	}
};

TEST_F(QtcSubr, ExpectTable)
{
	// The operators fall into four kinds. "~" and "!~" search for an expression, so "b" is found
	// in "abc". "==" and "!=" compare text, so 10 and 10.0 differ. "-eq" and its like compare
	// integers: 0x10 is 16, 010 is octal 8, and text without digits is 0. "<" and its like compare
	// numeric values, so 9 is below 10 and 10.0 equals 10, and with a side that is no number they
	// fail in either direction.
	static const struct {
		const char	*lhs;
		const char	*cmp;
		const char	*rhs;
		bool		holds;
	} cases[] = {
		{ "abc", "~", "^a.c$", true },
		{ "abc", "~", "^b", false },
		{ "abc", "!~", "^b", true },
		{ "abc", "!~", "b", false },
		{ "10", "==", "10", true },
		{ "10", "==", "10.0", false },
		{ "10", "!=", "10.0", true },
		{ "9", "-lt", "10", true },
		{ "10", "-le", "10", true },
		{ "0x10", "-eq", "16", true },
		{ "010", "-eq", "8", true },
		{ "abc", "-eq", "0", true },
		{ "3", "-ne", "3", false },
		{ "11", "-ge", "10", true },
		{ "1", "-gt", "2", false },
		{ "9", "<", "10", true },
		{ "9", ">", "10", false },
		{ "10.0", "<=", "10", true },
		{ "10.5", ">=", "10", true },
		{ "a", "<", "1", false },
		{ "1", ">", "a", false },
		// An undefined side is "<undef>" for text and integers...
		{ nullptr, "==", "<undef>", true },
		{ nullptr, "-eq", "0", true },
		{ nullptr, "~", "^<und", true },
		// ...and never compares by value.
		{ nullptr, "<", "1", false },
		{ "1", ">=", nullptr, false },
		{ nullptr, "=~", "x", false },
	};

	for (const auto &c : cases) {
		LogMark m;
		bool ok = run_actor([&](struct qtclog *vl) {
			qtc_expect(vl, "L", c.lhs, c.cmp, "R", c.rhs);
		});
		std::string l = c.lhs ? c.lhs : "<undef>";
		std::string r = c.rhs ? c.rhs : "<undef>";
		// The line is logged whether the comparison holds or not, and only its last word differs.
		// The right side appears as its quoted value, without the label R.
		std::string line = "EXPECT L (" + l + ") " + c.cmp + " \"" +
		    r + "\" " + (c.holds ? "match" : "failed");
		EXPECT_EQ(c.holds, ok) << l << c.cmp << r;
		EXPECT_NE(std::string::npos, m.text().find(line))
		    << line << "\n" << m.text();
	}
}

// With both sides defined, an unknown operator gets its own message, which does name the label R,
// unlike the plain "failed" for an undefined side. In the second message "@2" is the offset in the
// expression, here just past the two characters of "(x".
TEST_F(QtcSubr, ExpectErrors)
{
	LogMark m;

	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		qtc_expect(vl, "L", "a", "=~", "R", "b");
	}));
	EXPECT_NE(std::string::npos, m.text().find(
	    "---- t1    EXPECT L (a) =~ R (b) test not implemented\n"));
	LogMark m2;
	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		qtc_expect(vl, "L", "a", "~", "R", "(x");
	}));
	EXPECT_NE(std::string::npos, m2.text().find(
	    "---- t1    REGEXP error: missing closing parenthesis (@2) ((x)\n"))
	    << m2.text();
}

TEST_F(QtcSubr, HexToBinTable)
{
	// White space is skipped even between the two digits of a byte, so "4\n1 4 2" is 41 42, or
	// "AB". A digit left over at the end becomes the high half of a byte: "c" gives c0.
	static const struct {
		const char	*text;
		std::string	bytes;
	} cases[] = {
		{ "0a 0B c", std::string("\x0a\x0b\xc0", 3) },
		{ "", "" },
		{ "\t4\n1 4 2", "AB" },
		{ "00ff", std::string("\x00\xff", 2) },
	};

	for (const auto &c : cases) {
		struct qsb *q = qtc_hex_to_bin(vltop, c.text);
		// Compared by length, since the result may hold NUL bytes.
		EXPECT_EQ(c.bytes, std::string(QSB_data(q), QSB_len(q)));
		QSB_destroy(&q);
	}
	LogMark m;
	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		(void)qtc_hex_to_bin(vl, "0g");
	}));
	EXPECT_NE(std::string::npos, m.text().find(
	    "---- t1    Illegal hex string\n"));
}

// Forks a child that ends in the way asked for and gives its pid to the parent, which has to reap
// it. The child leaves with _exit(), so it does not run the exit handlers or flush the stdio
// buffers copied from the test process.
pid_t
child(int how)
{
	struct rlimit rl;
	pid_t pid = fork();

	if (pid != 0)
		return (pid);
	switch (how) {
	case 0:
		_exit(3);
	case 1:
		// Waits for the parent's SIGTERM, whose default action kills the child even if it arrives
		// before this call.
		pause();
		_exit(0);
	default:
		// Asks for a core of any size. The call may be refused where the hard limit is lower, and
		// the result is ignored because the caller looks at whether a core was in fact dumped.
		rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
		(void)setrlimit(RLIMIT_CORE, &rl);
		// A core file with a relative name is written to the working directory, so move to the
		// temporary one first.
		if (chdir(getenv("QTC_CORE_DIR")))
			_exit(9);
		(void)signal(SIGSEGV, SIG_DFL);
		(void)raise(SIGSEGV);
		// Reached only if the signal did not kill the child; 8 and 9 then tell the two failures
		// apart.
		_exit(8);
	}
}

TEST_F(QtcSubr, Wait4Table)
{
	// A positive signal must be the one that ended the child, and 0 asks for a normal exit. A
	// negative one is allowed but not required: -1 accepts the plain exit with 3, and -15 accepts
	// death by SIGTERM.
	static const struct {
		int	how;		// 0 exits 3, 1 is killed by SIGTERM
		int	status, sig;
		bool	ok;
	} cases[] = {
		{ 0, 3, 0, true },
		{ 0, 3, -1, true },
		{ 0, 0, 0, false },
		{ 0, 3, 9, false },
		{ 1, 0, 15, true },
		{ 1, 0, -15, true },
		{ 1, 0, 9, false },
		{ 1, 0, 0, false },
	};

	for (const auto &c : cases) {
		pid_t pid = child(c.how);
		ASSERT_GT(pid, 0);
		if (c.how == 1) {
			ASSERT_EQ(0, kill(pid, SIGTERM));
		}
		LogMark m;
		EXPECT_EQ(c.ok, run_actor([&](struct qtclog *vl) {
			qtc_wait4(vl, pid, c.status, c.sig, 0);
		})) << c.how << " " << c.status << " " << c.sig;
		EXPECT_NE(std::string::npos, m.text().find(
		    "**   t1    WAIT4 pid=" + std::to_string(pid) + " status=0x"));
		// The raw status holds the exit code in its high byte and the signal in its low bits: exit
		// 3 is 0x0300, SIGTERM is 0x000f.
		if (!c.ok) {
			EXPECT_NE(std::string::npos, m.text().find(
			    c.how == 0 ? "---- t1    Bad exit status: 0x0300 exit "
			    "0x3 signal 0 core 0\n" : "---- t1    Bad exit "
			    "status: 0x000f exit 0x0 signal 15 core 0\n"))
			    << m.text();
		}
	}
}

TEST_F(QtcSubr, Wait4CoreDump)
{
	// An array and not a pointer to a literal, because mkdtemp() writes the final name over the X
	// characters.
	char dir[] = "/tmp/qtc_core.XXXXXX";
	siginfo_t si;

	ASSERT_NE(nullptr, mkdtemp(dir));
	// Set before the fork, as the child reads the directory from its inherited environment.
	ASSERT_EQ(0, setenv("QTC_CORE_DIR", dir, 1));
	for (int allow = 0; allow < 2; allow++) {
		pid_t pid = child(2);
		ASSERT_GT(pid, 0);
		// Look without reaping: whether a core is written is the
		// system's choice.
		ASSERT_EQ(0, waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT));
		// WNOWAIT above leaves the child unreaped, so that qtc_wait4() can still collect the same
		// status.
		bool dumped = si.si_code == CLD_DUMPED;
		LogMark m;
		// Only a core that was dumped and not allowed fails the thread. Allowing one does not
		// demand it, so the second round passes either way.
		EXPECT_EQ(allow == 1 || !dumped, run_actor([&](struct qtclog *vl) {
			qtc_wait4(vl, pid, 0, SIGSEGV, allow);
		}));
		if (dumped && !allow) {
			EXPECT_NE(std::string::npos, m.text().find(
			    "signal 11 core 1\n")) << m.text();
		}
	}
	EXPECT_EQ(0, system((std::string("rm -rf ") + dir).c_str()));
}

} // namespace
