// Subprocess runner: real children through /bin/sh, and the status lines
// of synthesized wait statuses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qsb.h"
#include "qsub.h"

namespace {

struct job {
	const char *sh;
	bool nocore;
};

void
run_sh(void *priv)
{
	const job *j = static_cast<const job *>(priv);

	if (j->nocore) {
		struct rlimit rl = { 0, 0 };
		(void)setrlimit(RLIMIT_CORE, &rl);
	}
	execl("/bin/sh", "sh", "-c", j->sh, (char *)nullptr);
}

void
just_return(void *)
{
}

int
run(const char *sh, int maxlines, std::string *report, bool nocore = false,
    double tmo = 0)
{
	struct qsb *sb = QSB_new_auto();
	job j = { sh, nocore };
	int r;

	EXPECT_NE(sb, nullptr);
	if (tmo > 0)
		r = QSUB_run_tmo(sb, run_sh, &j, "sh", maxlines, tmo, "t");
	else
		r = QSUB_run(sb, run_sh, &j, "sh", maxlines);
	EXPECT_EQ(QSB_finish(sb), 0);
	*report = QSB_data(sb);
	QSB_destroy(&sb);
	return (r);
}

TEST(Qsub, Children)
{
	static const struct {
		const char *sh;
		int maxlines, result;
		const char *report;
	} cases[] = {
		{ "true", -1, 0, "" },
		{ "echo a; echo b; exit 3", -1, 3,
		  "Message from sh:\na\nb\nRunning sh failed, exited with 3\n" },
		{ "printf 'l1\\nl2\\nl3\\n'", 1, 0,
		  "Message from sh:\nl1\n[2 lines truncated]\n" },
		{ "printf 'l1\\nl2\\n'", 0, 0,
		  "Message from sh:\n[2 lines truncated]\n" },
		{ "printf 'l1\\nl2\\n'", 2, 0, "Message from sh:\nl1\nl2\n" },
		// Standard error is collected too, standard input is empty.
		{ "echo out; echo err >&2; cat; exit 1", -1, 1,
		  "Message from sh:\nout\nerr\n"
		  "Running sh failed, exited with 1\n" },
		// Only 0, 1 and 2 reach the child.
		{ "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo", -1, 0,
		  "Message from sh:\n0 1 2 3 \n" },
	};

	for (const auto &c : cases) {
		std::string rep;

		EXPECT_EQ(run(c.sh, c.maxlines, &rep), c.result) << c.sh;
		EXPECT_EQ(rep, c.report) << c.sh;
		// A time limit the child keeps to changes nothing.
		EXPECT_EQ(run(c.sh, c.maxlines, &rep, false, 60), c.result)
		    << c.sh;
		EXPECT_EQ(rep, c.report) << c.sh;
	}
}

// Whether process pid is gone (or only a zombie its new parent has not
// reaped yet).
bool
gone(long pid)
{
	for (int i = 0; i < 200; i++) {
		std::string fn = "/proc/" + std::to_string(pid) + "/stat";
		FILE *f = fopen(fn.c_str(), "r");
		char buf[512];
		const char *p;

		if (f == nullptr)
			return (true);
		p = fgets(buf, sizeof buf, f);
		fclose(f);
		if (p != nullptr && (p = strrchr(buf, ')')) != nullptr &&
		    (p[2] == 'Z' || p[2] == 'X'))
			return (true);
		usleep(10000);
	}
	return (false);
}

// A child over its time is killed with all it started; one that ends
// leaves nothing behind, and what it left holding the pipe holds nothing
// up. Each case tells by its result, not by the clock: a child left to
// run would end otherwise (or never, and the test would hang).
TEST(Qsub, TimeLimit)
{
	std::string rep;
	long pid;

	EXPECT_EQ(run("echo $$; sleep 30; echo late", -1, &rep, false, 0.5),
	    2);
	ASSERT_EQ(rep.compare(0, 17, "Message from sh:\n"), 0) << rep;
	pid = atol(rep.c_str() + 17);
	EXPECT_EQ(rep.substr(rep.find('\n', 17) + 1),
	    "Running sh failed: not done within t (0.500 s), killed\n");
	EXPECT_TRUE(gone(pid));

	// The sleep in the background of a shell that is killed goes too.
	EXPECT_EQ(run("sleep 30 & echo $!; wait", -1, &rep, false, 0.5), 2);
	pid = atol(rep.c_str() + 17);
	EXPECT_GT(pid, 0) << rep;
	EXPECT_TRUE(gone(pid));

	// Ended, with a descendant still holding the pipe open beyond the
	// limit: a report that waited for the pipe would be late (2).
	EXPECT_EQ(run("sleep 300 & echo $!; exit 3", -1, &rep, false, 60), 3);
	pid = atol(rep.c_str() + 17);
	EXPECT_GT(pid, 0) << rep;
	EXPECT_EQ(rep.substr(rep.find('\n', 17) + 1),
	    "Running sh failed, exited with 3\n");
	EXPECT_TRUE(gone(pid));

	// A child that writes without end is cut off in time.
	EXPECT_EQ(run("yes", 2, &rep, false, 0.5), 2);
	EXPECT_EQ(rep.compare(0, 22, "Message from sh:\ny\ny\n["), 0) << rep;
}

// Started without waiting: the caller gets the report on a descriptor no
// exec passes on and no read waits on, the child leads a group of its own
// (what it starts goes with a kill of the group), and its stdin is empty.
TEST(Qsub, StartReturnsAtOnce)
{
	job j = { "read x; echo \"[$x] $(cut -d' ' -f5 /proc/$$/stat)\"; "
	    "exit 5", false };
	std::string rep;
	char buf[256];
	int fd = -1, st;
	ssize_t n;
	pid_t pid;

	pid = QSUB_Start(run_sh, &j, &fd);
	ASSERT_GT(pid, 0);
	ASSERT_GE(fd, 0);
	EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
	EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	for (;;) {
		n = read(fd, buf, sizeof buf);
		if (n > 0)
			rep.append(buf, (size_t)n);
		else if (n == 0 || errno != EAGAIN)
			break;
		else
			usleep(10000);
	}
	EXPECT_EQ(n, 0);
	EXPECT_EQ(rep, "[] " + std::to_string(pid) + "\n");
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 5);
	EXPECT_EQ(close(fd), 0);
}

TEST(Qsub, InheritedDescriptorIsClosed)
{
	int fd = open("/dev/null", O_RDONLY);
	std::string rep, sh;

	ASSERT_GE(fd, 0);
	sh = "if [ -e /proc/self/fd/" + std::to_string(fd) +
	    " ]; then echo open; else echo closed; fi";
	EXPECT_EQ(run(sh.c_str(), -1, &rep), 0);
	EXPECT_EQ(rep, "Message from sh:\nclosed\n");
	close(fd);
}

TEST(Qsub, SignalAndReturn)
{
	std::string rep;

	EXPECT_EQ(run("kill -SEGV $$", -1, &rep, true), 2);
	EXPECT_EQ(rep, "Running sh failed, signal 11\n");

	struct qsb *sb = QSB_new_auto();
	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(QSUB_run(sb, just_return, nullptr, "ret", 5), 4);
	ASSERT_EQ(QSB_finish(sb), 0);
	EXPECT_STREQ(QSB_data(sb), "Running ret failed, exited with 4\n");
	QSB_destroy(&sb);
}

// Long output lines arrive cut at the runner's 8191-byte lines, and all of
// a large output is read before the child is reaped.
TEST(Qsub, LongOutput)
{
	std::string rep;

	EXPECT_EQ(run("head -c 10000 /dev/zero | tr '\\0' x; echo;"
	    " seq 1 20000 | tail -1", -1, &rep), 0);
	EXPECT_EQ(rep, "Message from sh:\n" + std::string(8191, 'x') + "\n" +
	    std::string(1809, 'x') + "\n20000\n");
	EXPECT_EQ(run("seq 1 100000", 3, &rep), 0);
	EXPECT_EQ(rep, "Message from sh:\n1\n2\n3\n[99997 lines truncated]\n");
	// The same under a time limit, read while the child runs.
	EXPECT_EQ(run("seq 1 100000", 3, &rep, false, 60), 0);
	EXPECT_EQ(rep, "Message from sh:\n1\n2\n3\n[99997 lines truncated]\n");
	EXPECT_EQ(run("head -c 10000 /dev/zero | tr '\\0' x; echo;"
	    " seq 1 20000 | tail -1", -1, &rep, false, 60), 0);
	EXPECT_EQ(rep, "Message from sh:\n" + std::string(8191, 'x') + "\n" +
	    std::string(1809, 'x') + "\n20000\n");
}

// The caller is called back while the child runs: here the child waits for
// a file that only the third call makes, so it ends only through them.
struct waiter {
	std::string fn;
	int calls;
};

void
wait_cb(void *priv)
{
	waiter *w = static_cast<waiter *>(priv);

	if (++w->calls == 3) {
		int fd = open(w->fn.c_str(), O_WRONLY | O_CREAT, 0600);

		ASSERT_GE(fd, 0);
		close(fd);
	}
}

TEST(Qsub, CallsBackWhileWaiting)
{
	char dir[] = "/tmp/qsub_wait_XXXXXX";
	struct qsb *sb = QSB_new_auto();
	std::string sh;
	waiter w;
	job j;

	ASSERT_NE(mkdtemp(dir), nullptr);
	ASSERT_NE(sb, nullptr);
	w.fn = std::string(dir) + "/go";
	w.calls = 0;
	sh = "while [ ! -e " + w.fn + " ]; do sleep 0.01; done; echo went";
	j.sh = sh.c_str();
	j.nocore = false;
	EXPECT_EQ(QSUB_run_wait(sb, run_sh, &j, "sh", -1, 600, "t", wait_cb,
	    &w), 0);
	EXPECT_GE(w.calls, 3);
	ASSERT_EQ(QSB_finish(sb), 0);
	EXPECT_STREQ(QSB_data(sb), "Message from sh:\nwent\n");
	QSB_destroy(&sb);
	(void)unlink(w.fn.c_str());
	(void)rmdir(dir);
	// A callback asks for a time limit.
	EXPECT_DEATH(QSUB_run_wait(QSB_new_auto(), run_sh, &j, "sh", -1, 0,
	    "t", wait_cb, &w), "tmo > 0");
}

TEST(Qsub, StatusLines)
{
	static const struct {
		int status, result;
		const char *text;
	} cases[] = {
		{ 0, 0, "" },
		{ 3 << 8, 3, "Running x failed, exited with 3\n" },
		{ 255 << 8, 255, "Running x failed, exited with 255\n" },
		{ 11, 2, "Running x failed, signal 11\n" },
		{ 11 | WCOREFLAG, 2, "Running x failed, signal 11, core dumped\n" },
		{ 9, 2, "Running x failed, signal 9\n" },
	};

	for (const auto &c : cases) {
		struct qsb *sb = QSB_new_auto();

		ASSERT_NE(sb, nullptr);
		EXPECT_EQ(QSUB_status(sb, "x", c.status), c.result);
		ASSERT_EQ(QSB_finish(sb), 0);
		EXPECT_STREQ(QSB_data(sb), c.text) << c.status;
		QSB_destroy(&sb);
	}
}

TEST(Qsub, CloseFrom)
{
	int fd = open("/dev/null", O_RDONLY);
	int fd2 = open("/dev/null", O_RDONLY);

	ASSERT_GE(fd, 0);
	ASSERT_GT(fd2, fd);
	QSUB_closefrom(fd2);
	EXPECT_NE(fcntl(fd, F_GETFD), -1);
	EXPECT_EQ(fcntl(fd2, F_GETFD), -1);
	EXPECT_EQ(errno, EBADF);
	close(fd);
	EXPECT_DEATH(QSUB_closefrom(-1), "fd >= 0");
}

}  // namespace
