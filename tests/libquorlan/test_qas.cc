// Tests of the assertion reporter, its check forms and the version texts.
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qsb.h"
#include "qvcs.h"

namespace {

// Checks what a failed check reports and how the process ends, by two routes. Where the real abort
// matters, run_child forks, runs the code with standard error on a pipe, and hands back the wait
// status and the text. Where many failures must run in one process, jumping_hook is installed in
// QAS_Fail_Func, stores the report in seen and jumps back to the sigsetjmp that armed hook_jmp.
// That route needs hook_jmp set before each failing call. The Vcs tests compare version texts and
// option scanning directly, and use a child for the banner and for keys that abort.
struct Outcome {
	int status;
	std::string err;
};

// Runs f in a child with standard error captured; the child's exit status
// and everything it wrote come back.
Outcome
run_child(const std::function<void()> &f)
{
	int pfd[2];
	Outcome o{};

	EXPECT_EQ(pipe(pfd), 0);
	// Text still buffered here would be copied into the child, and a child that flushes stdout, as
	// the banner test does, would write it into the captured output.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	EXPECT_GE(pid, 0);
	if (pid == 0) {
		// Children abort on purpose, so the core size limit of zero keeps them from leaving core
		// files.
		struct rlimit rl = {0, 0};
		(void)setrlimit(RLIMIT_CORE, &rl);
		dup2(pfd[1], 2);
		close(pfd[0]);
		close(pfd[1]);
		f();
		// _exit runs no exit handlers and flushes no stdio buffers, so an f that prints to stdout
		// must flush it itself. An f that returns gives status 0.
		_exit(0);
	}
	// The parent's copy of the write end has to go first: while it stays open, read never reports
	// end of file and the loop below would hang.
	close(pfd[1]);
	char buf[4096];
	ssize_t n;
	// The pipe is drained before waitpid, since a child that fills it would block in write while
	// the parent waited for its exit. A read interrupted by a signal is retried.
	while ((n = read(pfd[0], buf, sizeof buf)) > 0 ||
	    (n < 0 && errno == EINTR))
		if (n > 0)
			o.err.append(buf, (size_t)n);
	close(pfd[0]);
	EXPECT_EQ(waitpid(pid, &o.status, 0), pid);
	return (o);
}

bool
aborted(const Outcome &o)
{
	return (WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT);
}

TEST(QasFail, ReportTextsByKindAndErrno)
{
	// The condition is passed in every row, but QAS_INCOMPLETE leaves it out and QAS_WRONG puts it
	// on the first line. The errno line appears only when errno is not 0.
	static const struct {
		enum qas_e kind;
		int err;
		const char *want;
	} cases[] = {
	    {QAS_MISSING, 0, "Missing error handling code in fn(), src/a.c line 12:\n"
		"  Condition(x > 1) not true.\n"},
	    {QAS_MISSING, 2, "Missing error handling code in fn(), src/a.c line 12:\n"
		"  Condition(x > 1) not true.\n"
		"  errno = 2 (No such file or directory)\n"},
	    {QAS_INCOMPLETE, 0, "Incomplete code in fn(), src/a.c line 12:\n"},
	    {QAS_INCOMPLETE, 2, "Incomplete code in fn(), src/a.c line 12:\n"
		"  errno = 2 (No such file or directory)\n"},
	    {QAS_WRONG, 0, "Wrong turn in fn(), src/a.c line 12: x > 1\n"},
	    {QAS_WRONG, 2, "Wrong turn in fn(), src/a.c line 12: x > 1\n"
		"  errno = 2 (No such file or directory)\n"},
	    {QAS_ASSERT, 0, "Assert error in fn(), src/a.c line 12:\n"
		"  Condition(x > 1) not true.\n"},
	    {QAS_ASSERT, 2, "Assert error in fn(), src/a.c line 12:\n"
		"  Condition(x > 1) not true.\n"
		"  errno = 2 (No such file or directory)\n"},
	};
	for (const auto &c : cases) {
		Outcome o = run_child([&] {
			// Set inside the child, right before the call, because the fork and descriptor work
			// ahead of it may change errno.
			errno = c.err;
			QAS_Fail("fn", "src/a.c", 12, "x > 1", c.kind);
		});
		EXPECT_TRUE(aborted(o)) << "kind " << c.kind;
		EXPECT_EQ(o.err, c.want) << "kind " << c.kind << " errno " << c.err;
	}
}

void
returning_hook(const char *func, const char *file, int line, const char *cond,
    enum qas_e kind)
{
	fprintf(stderr, "hook[%s|%s|%d|%s|%d]\n", func, file, line, cond,
	    (int)kind);
	// The report must show the errno of the failure, not the hook's.
	errno = 5;
}

TEST(QasFail, ReturningHookStillReportsAndAborts)
{
	Outcome o = run_child([] {
		// Assigned in the child only, so the parent's hook pointer is untouched.
		QAS_Fail_Func = returning_hook;
		errno = 2;
		QAS_Fail("fn", "f.c", 7, "a == b", QAS_ASSERT);
	});
	EXPECT_TRUE(aborted(o));
	// The hook's line comes first and the report still says errno 2 although the hook left 5, so
	// errno has to be saved before the hook is called.
	EXPECT_EQ(o.err, "hook[fn|f.c|7|a == b|2]\n"
	    "Assert error in fn(), f.c line 7:\n"
	    "  Condition(a == b) not true.\n"
	    "  errno = 2 (No such file or directory)\n");
}

TEST(QasFail, QclPanicWithoutHookIsAssertText)
{
	Outcome o = run_child([] {
		errno = 0;
		QAS_Fail("QCL", "", 0, "my panic", QAS_QCL);
	});
	EXPECT_TRUE(aborted(o));
	EXPECT_EQ(o.err, "Assert error in QCL(),  line 0:\n"
	    "  Condition(my panic) not true.\n");
}

// The check-form table runs in process: the hook records the report and
// jumps back out of the never-returning reporter.
sigjmp_buf hook_jmp;
struct {
	std::string func, file, cond;
	int line, kind, err;
} seen;

// Copies errno first, because the string assignments may allocate and change it. The strings are
// copied, so the report outlives the jump. siglongjmp makes sigsetjmp return 1, and control never
// goes back to the reporter.
void
jumping_hook(const char *func, const char *file, int line, const char *cond,
    enum qas_e kind)
{
	seen.err = errno;
	seen.func = func;
	seen.file = file;
	seen.line = line;
	seen.cond = cond;
	seen.kind = (int)kind;
	siglongjmp(hook_jmp, 1);
}

#define TEST_MAGIC 0x1234abcd
struct obj {
	uint32_t magic;
	int x;
};

// Each case fails on its first line; that line is recorded for comparison.
int fail_line;
// __LINE__ here and inside the check both expand to the line where AT is used, so the two numbers
// can be compared.
#define AT(stmt) do { fail_line = __LINE__; stmt; } while (0)

// A null func means the reported line must equal fail_line; otherwise the function name is
// compared instead of the line.
struct CheckCase {
	const char *name;
	std::function<void()> fn;
	const char *cond;	// null: must not fail
	enum qas_e kind;
	const char *func;
};

// A named function gives the report a predictable function name. The condition text shows the
// parameter, "(name) != 0", not the caller's ptr.
void
check_nn(const void *name)
{
	AT(QCHECK_NN(name));
}

TEST(QasChecks, ConditionTexts)
{
	int x = 2, rc = -1;
	void *ptr = nullptr;
	struct obj good = {TEST_MAGIC, 0}, bad = {0x99, 0};
	struct obj *op = nullptr, *to = nullptr, *from = nullptr;
	struct obj **pfrom = &from;
	struct qsb *sp = nullptr;
	struct qsb sbad;
	pthread_mutex_t mtx;
	pthread_mutexattr_t ma;
	char s[4];

	// Leaves the magic at 0, which cannot match QSB_MAGIC.
	memset(&sbad, 0, sizeof sbad);
	pthread_mutexattr_init(&ma);
	pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ERRORCHECK);
	pthread_mutex_init(&mtx, &ma);
	// A held lock makes trylock fail in a way sanitizers take as normal.
	pthread_mutex_lock(&mtx);

	// The lambdas share the locals by reference, so order counts: "obj null" needs sp still null
	// and must precede "obj magic", which points it at sbad. Magic numbers appear in the expected
	// texts as values, not as macro names.
	const CheckCase cases[] = {
	    {"check", [&] { AT(QCHECK(x == 3)); }, "x == 3", QAS_ASSERT, nullptr},
	    {"check ok", [&] { AT(QCHECK(x == 2)); }, nullptr, QAS_ASSERT, nullptr},
	    {"nn", [&] { check_nn(ptr); }, "(name) != 0", QAS_ASSERT, "check_nn"},
	    {"z", [&] { AT(QCHECK_Z(rc)); }, "(rc) == 0", QAS_ASSERT, nullptr},
	    {"missing", [&] { AT(QMISSING(x == 3)); }, "x == 3", QAS_MISSING, nullptr},
	    {"missing nn", [&] { AT(QMISSING_NN(ptr)); }, "(ptr) != 0", QAS_MISSING, nullptr},
	    {"missing z", [&] { AT(QMISSING_Z(rc)); }, "(rc) == 0", QAS_MISSING, nullptr},
	    {"wrong", [&] { AT(QWRONG("Wrong argument to VCS_String")); },
		"Wrong argument to VCS_String", QAS_WRONG, nullptr},
	    {"incomplete", [&] { AT(QINCOMPLETE()); }, "", QAS_INCOMPLETE, nullptr},
	    {"thread", [&] { AT(QPTOK(pthread_mutex_trylock(&mtx))); },
		"pthread_mutex_trylock(&mtx) failed", QAS_WRONG, nullptr},
	    {"obj null", [&] { AT(QCHECK_OBJ_NN(sp, QSB_MAGIC)); },
		"(sp) != NULL", QAS_ASSERT, nullptr},
	    {"obj magic", [&] { sp = &sbad; AT(QCHECK_OBJ_NN(sp, QSB_MAGIC)); },
		"(sp)->magic == 0x4a82dd8a", QAS_ASSERT, nullptr},
	    {"obj ornull null", [&] { op = nullptr; AT(QCHECK_OBJ_ORNULL(op, TEST_MAGIC)); },
		nullptr, QAS_ASSERT, nullptr},
	    {"obj ornull bad", [&] { op = &bad; AT(QCHECK_OBJ_ORNULL(op, TEST_MAGIC)); },
		"(op)->magic == 0x1234abcd", QAS_ASSERT, nullptr},
	    {"obj good", [&] { op = &good; AT(QCHECK_OBJ_NN(op, TEST_MAGIC)); },
		nullptr, QAS_ASSERT, nullptr},
	    {"cast", [&] { from = &bad; AT(QCAST_OBJ_NN(to, from, TEST_MAGIC)); },
		"(to)->magic == 0x1234abcd", QAS_ASSERT, nullptr},
	    {"take null", [&] { from = nullptr; AT(QTAKE_OBJ_NN(to, pfrom, TEST_MAGIC)); },
		"(to) != NULL", QAS_ASSERT, nullptr},
	    {"pdiff", [&] { AT((void)pdiff(s + 2, s + 1)); }, "b <= e", QAS_ASSERT, "pdiff"},
	};

	QAS_Fail_Func = jumping_hook;
	for (const auto &c : cases) {
		seen = {};
		errno = 0;
		fail_line = -1;
		// The direct call returns 0 and runs the case; a report comes back here with 1 and falls
		// through to the comparisons. The 0 argument leaves the signal mask unsaved, which is
		// enough as no signal handler is involved.
		if (sigsetjmp(hook_jmp, 0) == 0) {
			c.fn();
			// Reached only if fn returned normally, which is right just for rows with a null cond.
			EXPECT_EQ(c.cond, nullptr) << c.name << ": did not fail";
			continue;
		}
		ASSERT_NE(c.cond, nullptr) << c.name << ": failed with " << seen.cond;
		EXPECT_EQ(seen.cond, c.cond) << c.name;
		EXPECT_EQ(seen.kind, (int)c.kind) << c.name;
		// pdiff is inline in the header, and the header names itself.
		if (strcmp(c.name, "pdiff") == 0)
			EXPECT_EQ(seen.file.substr(seen.file.size() - 5), "qas.h");
		else
			EXPECT_EQ(seen.file, __FILE__) << c.name;
		if (c.func != nullptr) {
			EXPECT_EQ(seen.func, c.func) << c.name;
		} else {
			EXPECT_EQ(seen.line, fail_line) << c.name;
		}
	}
	QAS_Fail_Func = nullptr;

	// The thread form hands over the primitive's error number.
	QAS_Fail_Func = jumping_hook;
	if (sigsetjmp(hook_jmp, 0) == 0)
		QPTOK(pthread_mutex_trylock(&mtx));
	QAS_Fail_Func = nullptr;
	// pthread_mutex_trylock returns its error instead of setting errno, so the hook sees EBUSY
	// only if QPTOK stores that result in errno before reporting.
	EXPECT_EQ(seen.err, EBUSY);
	EXPECT_EQ(from, nullptr);
	pthread_mutex_unlock(&mtx);
	pthread_mutex_destroy(&mtx);
	pthread_mutexattr_destroy(&ma);
}

TEST(QasErrtxt, SystemTexts)
{
	EXPECT_STREQ(QAS_errtxt(2), "No such file or directory");
	EXPECT_STREQ(QAS_errtxt(0), strerror(0));
	// A marker value: looking up an unknown error number must give some text and leave errno as it
	// was.
	errno = 7;
	ASSERT_NE(QAS_errtxt(123456), nullptr);
	EXPECT_EQ(errno, 7);
}

TEST(Vcs, Keys)
{
	std::string r = VCS_String("R");
	ASSERT_EQ(r.size(), 40u);
	EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
	EXPECT_STREQ(VCS_String("B"), "7.5");
	EXPECT_STREQ(VCS_String("P"), "7.5.0");
	EXPECT_STREQ(VCS_String("T"), "quorlan");
	std::string v = VCS_String("V");
	EXPECT_EQ(v, "quorlan-7.5.0 revision " + r);
	std::string m = VCS_String("M");
	std::string head = "(" + v + ")\n";
	ASSERT_GT(m.size(), head.size());
	EXPECT_EQ(m.substr(0, head.size()), head);
	EXPECT_EQ(m.back(), '\n');
	// The same constant every time: callers keep and never free it.
	EXPECT_EQ(VCS_String("M"), VCS_String("M"));

	// The banner answers --version, so it goes to standard output: the
	// child's stdout is the captured pipe and its stderr goes nowhere.
	Outcome o = run_child([] {
		// run_child has the pipe on descriptor 2, so it is copied to 1 before 2 is pointed at
		// /dev/null; the other order would lose the pipe.
		dup2(2, 1);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		VCS_Message("quorland");
		fflush(stdout);
	});
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.err, "quorland " + m);
}

// --help and --version wherever options go, and only where they do: not as
// an option's value, not after the options have ended.
TEST(Vcs, AskedForAmongTheOptions)
{
	// When both are asked for, the first wins: "--version --help" gives VCS_ASK_VERSION. In "-vq
	// --version" the q ends the cluster and takes the next word as its value, so nothing is asked.
	static const struct {
		const char *optstring;
		std::vector<const char *> args;
		enum vcs_ask want;
	} cases[] = {
	    {"n:t:", {"--help"}, VCS_ASK_HELP},
	    {"n:t:", {"--version"}, VCS_ASK_VERSION},
	    {"n:t:", {"-n", "dir", "--help"}, VCS_ASK_HELP},
	    {"1n:", {"-1", "--version"}, VCS_ASK_VERSION},
	    {"1vn:", {"-1v", "-ndir", "--version", "--help"}, VCS_ASK_VERSION},
	    {"n:t:", {"-t", "5", "-n", "d", "--help"}, VCS_ASK_HELP},
	    // Operands: getopt permutes them, unless told with '+' not to.
	    {"v", {"a.qtc", "--version"}, VCS_ASK_VERSION},
	    {"+n:", {"-n", "d", "ping", "--help"}, VCS_ASK_NONE},
	    {"+n:", {"-n", "d", "--help", "ping"}, VCS_ASK_HELP},
	    // An option's value, glued or not.
	    {"q:", {"-q", "--help"}, VCS_ASK_NONE},
	    {"q:", {"-q--help"}, VCS_ASK_NONE},
	    {"vq:", {"-vq", "--version"}, VCS_ASK_NONE},
	    {"q:", {"-q", "x", "-", "--help"}, VCS_ASK_HELP},
	    // The end of the options, an option unknown (getopt reports it).
	    {"v", {"-v", "--", "--help"}, VCS_ASK_NONE},
	    {"v", {"-x", "--help"}, VCS_ASK_NONE},
	    {"v", {"-:", "--help"}, VCS_ASK_NONE},
	    {"v", {"--helpme", "--help"}, VCS_ASK_NONE},
	    {"v", {}, VCS_ASK_NONE},
	    {"", {"--help"}, VCS_ASK_HELP},
	};
	for (const auto &c : cases) {
		std::vector<char *> argv{const_cast<char *>("prog")};
		std::string line = c.optstring;

		for (const char *a : c.args) {
			argv.push_back(const_cast<char *>(a));
			line += std::string(" ") + a;
		}
		// argv ends in a null pointer that argc leaves out: "-n dir --help" makes five entries
		// with the program name and the null, and argc is 4.
		argv.push_back(nullptr);
		EXPECT_EQ(VCS_AskedFor(static_cast<int>(argv.size() - 1),
		    argv.data(), c.optstring), c.want) << line;
	}
}

TEST(Vcs, BadKeysEndTheProcess)
{
	static const struct {
		const char *key;
		const char *want;
	} cases[] = {
	    {"X", "Wrong turn in VCS_String(), "},
	    {"v", "Wrong turn in VCS_String(), "},
	    {"", "Wrong turn in VCS_String(), "},
	    {"BB", "Condition(which[1] == '\\0') not true.\n"},
	    {"RX", "Condition(which[1] == '\\0') not true.\n"},
	    {nullptr, "Condition((which) != 0) not true.\n"},
	};
	for (const auto &c : cases) {
		Outcome o = run_child([&] {
			errno = 0;
			(void)VCS_String(c.key);
		});
		EXPECT_TRUE(aborted(o)) << (c.key ? c.key : "(null)");
		// A substring search, because the full report also holds the source file and line of the
		// failing check.
		EXPECT_NE(o.err.find(c.want), std::string::npos)
		    << (c.key ? c.key : "(null)") << ": " << o.err;
		// Rows starting with W expect the unknown-key report, whose message follows the line
		// number and so needs a search of its own.
		if (c.want[0] == 'W') {
			EXPECT_NE(o.err.find(": Wrong argument to VCS_String\n"),
			    std::string::npos) << o.err;
		}
	}
}

}  // namespace
