// The worker's launch seen from inside: which descriptors a new worker keeps
// and which it sees as /dev/null, and the stack-overflow hint of the
// fatal-signal handler at the edges of its window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qwrk.h"

#include "cache/cache_main.h"
#include "mgt/mgt.h"

namespace {

std::string
fd_target(int fd)
{
	char path[64], buf[PATH_MAX];
	ssize_t n;

	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	n = readlink(path, buf, sizeof buf - 1);
	if (n < 0)
		return ("(closed)");
	return (std::string(buf, (size_t)n));
}

// In a forked child: descriptors at low and very high numbers (far beyond
// anything the manager tracked), some marked for the worker, then the walk.
// The child reports "fd target" lines on a marked socket.
TEST(ChildFds, UnmarkedPointAtNullMarkedStay)
{
	int sp[2];

	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		std::vector<int> want_null, want_kept;
		std::string rep;
		int p[2], f;

		(void)close(sp[0]);
		MCH_Fd_Inherit(sp[1], "report");
		if (pipe(p) != 0)
			_exit(2);
		f = open("/proc/self/exe", O_RDONLY);
		if (f < 0)
			_exit(2);
		// Marked: a pipe end at a high number, the file low.
		if (dup2(p[0], 900) != 900 || dup2(f, 1500) != 1500)
			_exit(2);
		MCH_Fd_Inherit(900, "pipe");
		MCH_Fd_Inherit(f, "file");
		// Unmarked: the other pipe end, the file again far up, and a
		// mark taken back.
		MCH_Fd_Inherit(1500, "gone");
		MCH_Fd_Inherit(1500, nullptr);
		want_kept = { sp[1], 900, f };
		want_null = { p[0], p[1], 1500 };
		std::string before_kept;
		for (int fd : want_kept)
			before_kept += fd_target(fd) + "\n";

		mch_child_fds();

		for (int fd : want_null)
			rep += "null " + std::to_string(fd) + " " +
			    fd_target(fd) + "\n";
		std::string after_kept;
		for (int fd : want_kept)
			after_kept += fd_target(fd) + "\n";
		rep += "kept " + std::string(before_kept == after_kept ?
		    "same" : before_kept + "->" + after_kept) + "\n";
		// Numbers nobody opened stay closed.
		rep += "closed " + fd_target(1499) + "\n";
		if (write(sp[1], rep.data(), rep.size()) !=
		    (ssize_t)rep.size())
			_exit(3);
		_exit(0);
	}
	(void)close(sp[1]);
	std::string got;
	char buf[4096];
	ssize_t n;
	while ((n = read(sp[0], buf, sizeof buf)) > 0)
		got.append(buf, (size_t)n);
	(void)close(sp[0]);
	int st;
	ASSERT_EQ(pid, waitpid(pid, &st, 0));
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

	// The pipe's numbers depend on what the test runner has open; read
	// them back from the report.
	std::vector<std::string> lines;
	size_t b = 0, e;
	while ((e = got.find('\n', b)) != std::string::npos) {
		lines.push_back(got.substr(b, e - b));
		b = e + 1;
	}
	ASSERT_EQ(lines.size(), 5U) << got;
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(0U, lines[i].rfind("null ", 0)) << lines[i];
		EXPECT_EQ(lines[i].substr(lines[i].rfind(' ') + 1), "/dev/null")
		    << lines[i];
	}
	EXPECT_EQ(lines[2], "null 1500 /dev/null");
	EXPECT_EQ(lines[3], "kept same");
	EXPECT_EQ(lines[4], "closed (closed)");
}

TEST(ChildFds, MarksGrowAndTrackTheHighest)
{
	int before = mgt_max_fd;

	EXPECT_FALSE(mch_fd_marked(5000));
	MCH_Fd_Inherit(5000, "x");
	EXPECT_TRUE(mch_fd_marked(5000));
	EXPECT_FALSE(mch_fd_marked(4999));
	EXPECT_FALSE(mch_fd_marked(5001));
	EXPECT_EQ(mgt_max_fd, before > 5000 ? before : 5000);
	MCH_Fd_Inherit(5000, nullptr);
	EXPECT_FALSE(mch_fd_marked(5000));
	// Unmarking leaves the highest number known as it was.
	EXPECT_EQ(mgt_max_fd, before > 5000 ? before : 5000);
	EXPECT_FALSE(mch_fd_marked(-1));
	EXPECT_FALSE(mch_fd_marked(1 << 20));
}

/*--------------------------------------------------------------------
 * The hint covers [end - 2 * stack, end + stack], end just past the
 * worker record at the top of the thread's stack.
 */

TEST(SigsegvHint, WindowBounds)
{
	static const char hint[] = "\nTHIS PROBABLY IS A STACK OVERFLOW - "
	    "check thread_pool_stack parameter";
	const size_t ss = 80 * 1024;
	const uintptr_t w = (uintptr_t)1 << 40;
	const struct worker *wrk = reinterpret_cast<const struct worker *>(w);
	const uintptr_t end = w + sizeof(struct worker);
	const struct {
		uintptr_t	addr;
		bool		hinted;
	} cases[] = {
		{ end - 2 * ss - 1,	false },
		{ end - 2 * ss,		true },
		{ w,			true },
		{ end,			true },
		{ end + ss,		true },
		{ end + ss + 1,		false },
		{ 0,			false },
	};

	for (const auto &c : cases)
		EXPECT_STREQ(child_sigsegv_hint((const void *)c.addr, wrk, ss),
		    c.hinted ? hint : "") << std::hex << c.addr;
	EXPECT_STREQ(child_sigsegv_hint((const void *)end, nullptr, ss), "");

	// A worker near either end of the address space: the window is cut
	// there instead of wrapping round to catch unrelated addresses.
	const struct worker *low = reinterpret_cast<const struct worker *>(
	    (uintptr_t)4096);
	EXPECT_STREQ(child_sigsegv_hint((const void *)UINTPTR_MAX, low, ss),
	    "");
	EXPECT_STREQ(child_sigsegv_hint((const void *)0, low, ss), hint);
	const struct worker *high = reinterpret_cast<const struct worker *>(
	    UINTPTR_MAX - sizeof(struct worker) - 4096);
	EXPECT_STREQ(child_sigsegv_hint((const void *)0, high, ss), "");
	EXPECT_STREQ(child_sigsegv_hint((const void *)UINTPTR_MAX, high, ss),
	    hint);
}

}  // namespace
