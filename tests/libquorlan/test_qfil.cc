// Files, lock files and instance directories, in private temporary
// directories; lock contention between real processes.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qfil.h"
#include "qfl.h"
#include "qin.h"

namespace {

class TmpDir : public ::testing::Test {
protected:
	std::string dir;

	void SetUp() override {
		char tmpl[] = "/tmp/test_qfil.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override {
		std::filesystem::remove_all(dir);
	}
	std::string path(const std::string &n) const { return (dir + "/" + n); }
	static void put(const std::string &fn, const std::string &s) {
		std::ofstream(fn, std::ios::binary) << s;
	}
	static std::string get(const std::string &fn) {
		std::ifstream f(fn, std::ios::binary);
		std::stringstream ss;
		ss << f.rdbuf();
		return (ss.str());
	}
};

using Qfil = TmpDir;
using Qfl = TmpDir;

TEST_F(Qfil, ReadFile)
{
	ssize_t sz = -1;
	char *p;

	put(path("empty"), "");
	p = QFIL_readfile(nullptr, path("empty").c_str(), &sz);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "");
	EXPECT_EQ(sz, 0);
	free(p);

	put(path("data"), std::string("ab\0cd\n", 6));
	p = QFIL_readfile(dir.c_str() + 1, "data", &sz);	// "/" + prefix
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(std::string(p, (size_t)sz), std::string("ab\0cd\n", 6));
	EXPECT_EQ(p[6], '\0');
	free(p);
	// An absolute name ignores the prefix; the size may be left out.
	p = QFIL_readfile("/nonexistent", path("data").c_str(), nullptr);
	ASSERT_NE(p, nullptr);
	free(p);

	static const struct { const char *fn; int err; } bad[] = {
		{ "/tmp", EISDIR },
		{ "/dev/null", EINVAL },
		{ "/nonexistent/file", ENOENT },
	};
	for (const auto &b : bad) {
		errno = 0;
		EXPECT_EQ(QFIL_readfile(nullptr, b.fn, &sz), nullptr) << b.fn;
		EXPECT_EQ(errno, b.err) << b.fn;
	}

	// A FIFO without a writer is refused at once, not waited for (a
	// blocking open would hang here); so is one with a writer.
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
	errno = 0;
	EXPECT_EQ(QFIL_readfile(nullptr, path("fifo").c_str(), &sz), nullptr);
	EXPECT_EQ(errno, EINVAL);
	{
		int w, r = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);

		ASSERT_GE(r, 0);
		w = open(path("fifo").c_str(), O_WRONLY);
		ASSERT_GE(w, 0);
		ASSERT_EQ(write(w, "x\n", 2), 2);
		errno = 0;
		EXPECT_EQ(QFIL_readfile(nullptr, path("fifo").c_str(), &sz),
		    nullptr);
		EXPECT_EQ(errno, EINVAL);
		(void)close(w);
		(void)close(r);
	}

	// The descriptor form reads from the start, wherever the offset
	// stands, and leaves the descriptor open.
	{
		int fd = open(path("data").c_str(), O_RDONLY);

		ASSERT_GE(fd, 0);
		ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
		p = QFIL_readfd(fd, &sz);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(std::string(p, (size_t)sz),
		    std::string("ab\0cd\n", 6));
		free(p);
		EXPECT_EQ(fcntl(fd, F_GETFD), 0);
		EXPECT_EQ(close(fd), 0);
	}

	// A joined name beyond the limit is refused like a failed open.
	std::string longpfx(PATH_MAX, 'd');
	errno = 0;
	EXPECT_EQ(QFIL_readfile(longpfx.c_str(), "f", &sz), nullptr);
	EXPECT_EQ(errno, ENAMETOOLONG);
	errno = 0;
	EXPECT_EQ(QFIL_writefile(longpfx.c_str(), "f", "x", 1), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
}

// The bound holds whatever the file's size says: exactly the bound reads,
// one byte more is refused, and a sparse file of a terabyte is refused
// after the bound's worth of reading (room made for all of it would fail
// the allocation and end the process).  A file that reports no size
// (/proc) is read all the same.
TEST_F(Qfil, ReadBounded)
{
	static const struct {
		const char	*what;
		off_t		size;
		size_t		max;
		int		err;
	} rows[] = {
		{ "empty", 0, 0, 0 },
		{ "at the bound", 100, 100, 0 },
		{ "one past it", 101, 100, EFBIG },
		{ "beyond a first guess", 300000, 300000, 0 },
		{ "sparse, a terabyte", (off_t)1 << 40, 1 << 20, EFBIG },
	};
	ssize_t sz;
	char *p;

	for (const auto &r : rows) {
		int fd = open(path("b").c_str(), O_RDWR | O_CREAT | O_TRUNC,
		    0600);

		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, r.size), 0) << r.what;
		if (r.size > 0 && r.size < 1000000) {
			ASSERT_EQ(pwrite(fd, "x", 1, r.size - 1), 1);
		}
		errno = 0;
		sz = -1;
		p = QFIL_readfd_max(fd, r.max, &sz);
		if (r.err != 0) {
			EXPECT_EQ(p, nullptr) << r.what;
			EXPECT_EQ(errno, r.err) << r.what;
		} else {
			ASSERT_NE(p, nullptr) << r.what;
			EXPECT_EQ(sz, r.size) << r.what;
			EXPECT_EQ(p[sz], '\0') << r.what;
			if (sz > 0) {
				EXPECT_EQ(p[sz - 1], 'x') << r.what;
			}
		}
		free(p);
		EXPECT_EQ(close(fd), 0);
	}

	int fd = open("/proc/self/cmdline", O_RDONLY);
	struct stat st;
	ASSERT_GE(fd, 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_size, 0);
	p = QFIL_readfd(fd, &sz);
	ASSERT_NE(p, nullptr);
	EXPECT_GT(sz, 0);
	EXPECT_NE(strstr(p, "test_qfil"), nullptr);
	free(p);
	(void)close(fd);
}

// Another process flips the file between a few bytes and a terabyte while
// it is read, over and over: every read ends with the whole small file or
// a refusal, never with more memory than the bound or a failed check.
TEST_F(Qfil, ReadBoundedFlipped)
{
	const size_t max = 1 << 20;
	int fd, ok = 0, big = 0;
	ssize_t sz;
	pid_t pid;
	char *p;

	fd = open(path("flip").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, "0123456789", 10, 0), 10);
	pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		for (;;) {
			if (ftruncate(fd, (off_t)1 << 40) != 0 ||
			    ftruncate(fd, 10) != 0)
				_exit(1);
		}
	}
	for (int i = 0; i < 2000; i++) {
		errno = 0;
		p = QFIL_readfd_max(fd, max, &sz);
		if (p == nullptr) {
			EXPECT_EQ(errno, EFBIG);
			big++;
			continue;
		}
		EXPECT_LE((size_t)sz, max);
		EXPECT_EQ(std::string(p, 10), "0123456789");
		free(p);
		ok++;
	}
	(void)kill(pid, SIGKILL);
	(void)waitpid(pid, nullptr, 0);
	(void)close(fd);
	EXPECT_EQ(ok + big, 2000);
}

TEST_F(Qfil, WriteFile)
{
	struct stat st;

	put(path("w"), "old content");
	EXPECT_EQ(QFIL_writefile(dir.c_str() + 1, "w", "", 0), 0);
	EXPECT_EQ(get(path("w")), "");
	EXPECT_EQ(QFIL_writefile(nullptr, path("new").c_str(), nullptr, 0), 0);
	ASSERT_EQ(stat(path("new").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);

	mode_t old = umask(0);
	std::string big(300000, 'z');
	big[12345] = '\0';
	EXPECT_EQ(QFIL_writefile(nullptr, path("big").c_str(), big.data(),
	    big.size()), 0);
	umask(old);
	EXPECT_EQ(get(path("big")), big);
	ASSERT_EQ(stat(path("big").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0660u);

	errno = 0;
	EXPECT_LT(QFIL_writefile(nullptr, path("no/such").c_str(), "x", 1), 0);
	EXPECT_EQ(errno, ENOENT);
}

TEST(QfilFd, NullFdAndNonblocking)
{
	struct stat st, nst;
	int fd;

	ASSERT_EQ(stat("/dev/null", &nst), 0);
	// On the lowest free descriptor the temporary one is the target
	// itself; it must stay open.
	fd = dup(0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(close(fd), 0);
	QFIL_null_fd(fd);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_rdev, nst.st_rdev);

	int fd2 = open("/tmp", O_RDONLY);
	ASSERT_GE(fd2, 0);
	QFIL_null_fd(fd2);
	ASSERT_EQ(fstat(fd2, &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	EXPECT_EQ(st.st_rdev, nst.st_rdev);
	EXPECT_EQ(fcntl(fd2, F_GETFL) & O_ACCMODE, O_RDWR);

	EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(QFIL_nonblocking(fd), 0);
	EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	close(fd);
	close(fd2);
}

// Compared with what df(1) reports for the same file system.
TEST_F(Qfil, FsInfo)
{
	unsigned bs = 0;
	uintmax_t size = 0, space = 0;
	int fd = open(dir.c_str(), O_RDONLY);

	ASSERT_GE(fd, 0);
	ASSERT_EQ(QFIL_fsinfo(fd, &bs, &size, &space), 0);
	EXPECT_EQ(QFIL_fsinfo(fd, nullptr, nullptr, nullptr), 0);
	close(fd);
	std::string cmd = "df -B1 --output=size '" + dir + "' | tail -1";
	FILE *f = popen(cmd.c_str(), "r");
	ASSERT_NE(f, nullptr);
	unsigned long long dfsize = 0;
	ASSERT_EQ(fscanf(f, "%llu", &dfsize), 1);
	pclose(f);
	EXPECT_EQ(size, dfsize);
	EXPECT_GT(bs, 0u);
	EXPECT_LE(space, size);
	EXPECT_EQ(QFIL_fsinfo(-1, &bs, &size, &space), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(Qfil, Allocate)
{
	uintmax_t space = 0;
	struct stat st;
	int fd = open(path("a").c_str(), O_RDWR | O_CREAT, 0600);

	ASSERT_GE(fd, 0);
	ASSERT_EQ(QFIL_fsinfo(fd, nullptr, nullptr, &space), 0);
	off_t want = (off_t)space + 100;
	errno = 0;
	EXPECT_EQ(QFIL_allocate(fd, want, 0), -1);
	EXPECT_EQ(errno, ENOSPC);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_size, want);

	// On ext4 the space is made real by preallocation.
	EXPECT_EQ(QFIL_allocate(fd, 1 << 20, 0), 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_size, 1 << 20);
	EXPECT_GE(st.st_blocks * 512, 1 << 20);

	// Without insisting the file is sized, nothing else is promised.
	EXPECT_EQ(QFIL_allocate(fd, 12345, 0), 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_size, 12345);
	close(fd);

	errno = 0;
	EXPECT_EQ(QFIL_allocate(-1, 100, 0), -1);
	EXPECT_EQ(errno, EBADF);
}

// Where no preallocation is tried (tmpfs), insisting writes zeros exactly
// up to the size, not a whole last chunk past it, and rewinds.
TEST(QfilShm, AllocateInsisting)
{
	char tmpl[] = "/dev/shm/test_qfil.XXXXXX";
	int fd = mkstemp(tmpl);
	struct stat st;
	char *p;
	ssize_t sz;

	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "junk", 4), 4);
	EXPECT_EQ(QFIL_allocate(fd, 70000, 1), 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_size, 70000);
	EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
	p = QFIL_readfile(nullptr, tmpl, &sz);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sz, 70000);
	EXPECT_EQ(std::string(p, 70000).find_first_not_of('\0'),
	    std::string::npos);
	free(p);
	close(fd);
	unlink(tmpl);
}

struct tried {
	std::vector<std::string> names;
	size_t accept_at = SIZE_MAX;
};

int
try_name(void *priv, const char *fn)
{
	auto *t = static_cast<tried *>(priv);

	t->names.emplace_back(fn);
	return (t->names.size() - 1 == t->accept_at ? 0 : 1);
}

// Kept reachable so the path objects do not count as leaks.
struct qfil_path *search_path;

TEST_F(Qfil, SearchPath)
{
	// The empty piece puts "/" before the name: a name that is the
	// temporary directory without its leading "/" reaches dir/n there.
	std::string rel = dir.substr(1) + "/n";
	std::vector<std::string> cands = {
		path("a") + "/" + rel, "/" + rel, path("b") + "/" + rel,
	};
	for (const auto &c : cands) {
		std::filesystem::create_directories(
		    std::filesystem::path(c).parent_path());
		put(c, "content of " + c);
	}
	QFIL_setpath(&search_path, "/nonexistent");
	QFIL_setpath(&search_path, (path("a") + "::" + path("b")).c_str());

	tried t;
	char *found = (char *)1;
	EXPECT_EQ(QFIL_searchpath(search_path, try_name, &t, rel.c_str(),
	    &found), -1);
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(t.names, cands);

	t = tried();
	t.accept_at = 1;
	EXPECT_EQ(QFIL_searchpath(search_path, try_name, &t, rel.c_str(),
	    &found), 0);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(std::string(found), cands[1]);
	free(found);

	// Candidates that do not exist are never offered, but an operator
	// told where a name was looked for hears of every place.
	std::filesystem::remove(cands[0]);
	t = tried();
	EXPECT_EQ(QFIL_searchpath(search_path, try_name, &t, rel.c_str(),
	    &found), -1);
	EXPECT_EQ(t.names, (std::vector<std::string>{cands[1], cands[2]}));
	char *where = QFIL_candidates(search_path, rel.c_str());
	ASSERT_NE(where, nullptr);
	EXPECT_EQ(std::string(where), cands[0] + ", " + cands[1] + ", " +
	    cands[2]);
	free(where);

	// Absolute names go straight to the function.
	t = tried();
	found = (char *)1;
	EXPECT_EQ(QFIL_searchpath(search_path, try_name, &t, "/abs/x",
	    &found), 1);
	EXPECT_EQ(found, nullptr);
	t = tried();
	t.accept_at = 0;
	EXPECT_EQ(QFIL_searchpath(search_path, try_name, &t, "/abs/x",
	    &found), 0);
	ASSERT_NE(found, nullptr);
	EXPECT_STREQ(found, "/abs/x");
	free(found);

	// Without a function the file is read; an unreadable candidate (a
	// directory here) passes the search on.
	std::filesystem::create_directories(path("a") + "/" + rel);
	char *text = nullptr;
	EXPECT_EQ(QFIL_searchpath(search_path, nullptr, &text, rel.c_str(),
	    &found), 0);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(std::string(found), cands[1]);
	ASSERT_NE(text, nullptr);
	EXPECT_EQ(std::string(text), "content of " + cands[1]);
	free(found);
	free(text);

	QFIL_setpath(&search_path, "");
	t = tried();
	EXPECT_EQ(QFIL_searchpath(search_path, try_name, &t, rel.c_str(),
	    &found), -1);
	EXPECT_EQ(t.names, (std::vector<std::string>{cands[1]}));

	// A failed search says why through errno: the last candidate's
	// read error, or ENOENT when no candidate existed at all.
	QFIL_setpath(&search_path, (path("a") + ":" + path("b")).c_str());
	std::filesystem::remove(cands[2]);
	errno = 0;
	EXPECT_EQ(QFIL_searchpath(search_path, nullptr, &text, rel.c_str(),
	    &found), -1);
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(errno, EISDIR);
	errno = 0;
	EXPECT_EQ(QFIL_searchpath(search_path, nullptr, &text, "no-such-name",
	    &found), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST(Qin, NArg)
{
	static const struct { const char *in, *out; } cases[] = {
		{ nullptr, "/var/run/quorland" },
		{ "", "/var/run/quorland" },
		{ "foo", "/var/run/foo" },
		{ "a/b", "/var/run/a/b" },
		{ "/srv/inst", "/srv/inst" },
	};
	for (const auto &c : cases) {
		char *p = QIN_n_Arg(c.in);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(p, c.out);
		free(p);
	}
}

// Runs f in a child and returns its exit status (or 100 + signal).
template <class F> int
in_child(F f)
{
	pid_t pid = fork();
	int st;

	if (pid == 0)
		_exit(f());
	if (pid < 0 || waitpid(pid, &st, 0) != pid)
		return (-1);
	return (WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st));
}

TEST_F(Qfl, SecondOpenerWouldBlock)
{
	std::string fn = path("lock");
	int fd = QFL_Open(fn.c_str(), O_RDWR | O_CREAT, 0600);
	struct stat st;

	ASSERT_GE(fd, 0);
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(write(fd, "1234\n", 5), 5);
	// The loser gets EWOULDBLOCK and its O_TRUNC must not have
	// touched the holder's content.
	EXPECT_EQ(in_child([&] {
		close(fd);
		int r = QFL_Open(fn.c_str(), O_RDWR | O_TRUNC | O_NONBLOCK);
		return (r == -1 && errno == EWOULDBLOCK ? 0 : 1);
	}), 0);
	EXPECT_EQ(get(fn), "1234\n");
	ASSERT_EQ(close(fd), 0);
	// Free again: the lock is taken and only then the file truncated.
	EXPECT_EQ(in_child([&] {
		int r = QFL_Open(fn.c_str(), O_RDWR | O_TRUNC | O_NONBLOCK);
		return (r >= 0 ? 0 : 1);
	}), 0);
	EXPECT_EQ(get(fn), "");
	errno = 0;
	EXPECT_EQ(QFL_Open(path("none/x").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
}

// Whether pid waits for a lock, as /proc/locks shows it.
bool
waits_for_lock(pid_t pid)
{
	std::ifstream f("/proc/locks");
	std::string line, want = " " + std::to_string(pid) + " ";

	while (std::getline(f, line))
		if (line.find("->") != std::string::npos &&
		    line.find(want) != std::string::npos)
			return (true);
	return (false);
}

TEST_F(Qfl, WaiterEndsUpOnReplacement)
{
	std::string fn = path("lock"), tmp = path("lock.new");
	int fd = QFL_Open(fn.c_str(), O_RDWR | O_CREAT, 0600);

	ASSERT_GE(fd, 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The inherited descriptor shares the parent's lock.
		close(fd);
		alarm(30);
		int lfd = QFL_Open(fn.c_str(), O_RDWR);
		char buf[16] = "";
		struct stat a, b;
		if (lfd < 0 || fstat(lfd, &a) || stat(fn.c_str(), &b) ||
		    a.st_ino != b.st_ino)
			_exit(1);
		ssize_t n = pread(lfd, buf, sizeof buf - 1, 0);
		_exit(n == 3 && !memcmp(buf, "new", 3) ? 0 : 2);
	}
	for (int i = 0; i < 500 && !waits_for_lock(pid); i++)
		usleep(10000);
	EXPECT_TRUE(waits_for_lock(pid));
	put(tmp, "new");
	ASSERT_EQ(rename(tmp.c_str(), fn.c_str()), 0);
	ASSERT_EQ(close(fd), 0);
	int st;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
