// Files, lock files and instance directories, in private temporary
// directories; lock contention between real processes.
#include <array>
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
#include "qsb.h"
#include "support/heap_scan.h"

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

// A start file may be a secret: a buffer the read grew out of, or dropped
// on a refusal, leaves no copy in the heap a fork would carry. At its
// bound the read starts small and grows twice; one byte over, it grows and
// refuses.
TEST_F(Qfil, ReadLeavesNoCopyBehind)
{
	const size_t size = 20000;
	unsigned char mark[32];
	char *p;
	ssize_t sz;

	for (size_t i = 0; i < sizeof mark; i++)
		mark[i] = (unsigned char)(0xa5 ^ (i * 73) ^ (unsigned)getpid());
	int fd = open(path("secret").c_str(), O_RDWR | O_CREAT | O_TRUNC,
	    0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
	ASSERT_EQ(pwrite(fd, mark, sizeof mark, 100), (ssize_t)sizeof mark);
	int before = heap_holds(mark, sizeof mark);
	if (before < 0)
		GTEST_SKIP() << "no main heap to read (a sanitizer's allocator)";
	ASSERT_EQ(before, 0);

	p = QFIL_readfd_max(fd, size, &sz);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(sz, (ssize_t)size);
	EXPECT_EQ(memcmp(p + 100, mark, sizeof mark), 0);
	if (heap_holds(mark, sizeof mark) != 1) {
		free(p);
		(void)close(fd);
		GTEST_SKIP() << "the allocator keeps blocks outside the main "
		    "heap (a sanitizer build)";
	}
	explicit_bzero(p, (size_t)sz);
	free(p);
	EXPECT_EQ(heap_holds(mark, sizeof mark), 0) << "grown";

	errno = 0;
	EXPECT_EQ(QFIL_readfd_max(fd, size - 1, &sz), nullptr);
	EXPECT_EQ(errno, EFBIG);
	EXPECT_EQ(heap_holds(mark, sizeof mark), 0) << "refused";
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

// An ACL in the kernel's extended-attribute form, from (tag, perm, id).
static std::string
acl_bytes(const std::vector<std::array<unsigned, 3>> &ents, unsigned version = 2)
{
	std::string b;

	auto le = [&b](unsigned v, int n) {
		for (int i = 0; i < n; i++)
			b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
	};
	le(version, 4);
	for (const auto &e : ents) {
		le(e[0], 2);
		le(e[1], 2);
		le(e[2], 4);
	}
	return (b);
}

TEST(QfilAcl, Beyond)
{
	enum { UO = 1, U = 2, GO = 4, G = 8, M = 0x10, O = 0x20 };
	const unsigned X = ~0U;
	static const struct {
		const char *what;
		std::vector<std::array<unsigned, 3>> ents;
		unsigned other;
		int r;			// -1, 0 or 1
		int group;
		unsigned id, perm;
	} cases[] = {
		{ "owner, group and others only (what chmod keeps)",
		    {{UO, 7, X}, {GO, 5, X}, {O, 5, X}}, 5, 0, 0, 0, 0 },
		{ "a named user with more than others",
		    {{UO, 7, X}, {U, 7, 65534}, {GO, 5, X}, {M, 7, X},
		    {O, 5, X}}, 5, 1, 0, 65534, 2 },
		{ "the mask bounds it (wherever it stands)",
		    {{UO, 7, X}, {U, 7, 65534}, {GO, 5, X}, {O, 0, X},
		    {M, 5, X}}, 0, 1, 0, 65534, 5 },
		{ "a named user bounded to what others have",
		    {{UO, 7, X}, {U, 7, 65534}, {GO, 5, X}, {M, 5, X},
		    {O, 5, X}}, 5, 0, 0, 0, 0 },
		{ "a named user with nothing",
		    {{UO, 7, X}, {U, 0, 65534}, {GO, 5, X}, {M, 5, X},
		    {O, 0, X}}, 0, 0, 0, 0, 0 },
		{ "a named group, after a harmless user",
		    {{UO, 7, X}, {U, 4, 1}, {GO, 0, X}, {G, 6, 100},
		    {M, 7, X}, {O, 4, X}}, 4, 1, 1, 100, 2 },
		{ "a default ACL's named user against nothing",
		    {{UO, 7, X}, {U, 5, 65534}, {GO, 5, X}, {M, 7, X},
		    {O, 5, X}}, 0, 1, 0, 65534, 5 },
		{ "the owning group is the mode's business",
		    {{UO, 7, X}, {GO, 7, X}, {M, 5, X}, {O, 0, X}}, 0, 0, 0,
		    0, 0 },
		{ "an unknown tag", {{UO, 7, X}, {0x40, 7, 1}}, 0, -1, 0, 0, 0 },
	};
	struct qfil_acl_grant g;

	for (const auto &c : cases) {
		const std::string b = acl_bytes(c.ents);

		memset(&g, 0xa5, sizeof g);
		errno = 0;
		EXPECT_EQ(QFIL_acl_beyond(b.data(), b.size(), c.other, &g), c.r)
		    << c.what;
		if (c.r == 1) {
			EXPECT_EQ(g.is_default, 0) << c.what;
			EXPECT_EQ(g.group, c.group) << c.what;
			EXPECT_EQ(g.id, c.id) << c.what;
			EXPECT_EQ(g.perm, c.perm) << c.what;
		} else if (c.r < 0) {
			EXPECT_EQ(errno, EINVAL) << c.what;
		}
	}
	// Not an ACL at all: short, torn or of another version.
	const std::string ok = acl_bytes({{UO, 7, X}, {O, 5, X}});
	EXPECT_EQ(QFIL_acl_beyond(ok.data(), 3, 0, &g), -1);
	EXPECT_EQ(QFIL_acl_beyond(ok.data(), ok.size() - 1, 0, &g), -1);
	const std::string v1 = acl_bytes({{UO, 7, X}}, 1);
	EXPECT_EQ(QFIL_acl_beyond(v1.data(), v1.size(), 0, &g), -1);
	EXPECT_EQ(QFIL_acl_beyond(nullptr, 0, 0, &g), -1);
}

// The walk to an instance's directory, in directories of root's and of
// another user's (uid 65534, as root only), sticky or not, with links.
class QinWalk : public TmpDir {
protected:
	struct qsb *why = nullptr;

	void SetUp() override {
		TmpDir::SetUp();
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		why = QSB_new_auto();
		ASSERT_NE(why, nullptr);
	}
	void TearDown() override {
		QSB_destroy(&why);
		TmpDir::TearDown();
	}
	void mkd(const std::string &n, mode_t m) {
		ASSERT_EQ(mkdir(path(n).c_str(), 0700), 0) << n;
		ASSERT_EQ(chmod(path(n).c_str(), m), 0) << n;
	}
	// The inode the walk reached, or 0.
	static ino_t ino(int fd) {
		struct stat st;

		if (fd < 0 || fstat(fd, &st) != 0)
			return (0);
		return (st.st_ino);
	}
	static ino_t ino(const std::string &p) {
		struct stat st;

		return (stat(p.c_str(), &st) == 0 ? st.st_ino : 0);
	}
};

TEST_F(QinWalk, Open)
{
	const bool root = geteuid() == 0;
	const uid_t me = geteuid();

	mkd("a", 0755);
	put(path("a/f"), "x");
	mkd("gw", 0775);
	mkd("gw/x", 0755);
	mkd("st", 01777);
	mkd("st/mine", 0755);
	ASSERT_EQ(symlink(path("a").c_str(), path("st/mylink").c_str()), 0);
	ASSERT_EQ(symlink("../a", path("a/up").c_str()), 0);
	ASSERT_EQ(symlink(path("loop").c_str(), path("loop").c_str()), 0);
	if (root) {
		mkd("st/theirs", 0755);
		ASSERT_EQ(chown(path("st/theirs").c_str(), 65534, 65534), 0);
		ASSERT_EQ(symlink(path("a").c_str(),
		    path("st/theirlink").c_str()), 0);
		ASSERT_EQ(lchown(path("st/theirlink").c_str(), 65534, 65534),
		    0);
		mkd("nob", 0755);
		mkd("nob/x", 0755);
		ASSERT_EQ(chown(path("nob").c_str(), 65534, 65534), 0);
	}

	static const struct {
		const char *name;	// below dir
		int flags;
		bool as_root;		// needs another user's files
		const char *reached;	// what it must reach, or null
		int err;		// errno of -1, 0 when refused
		const char *said;	// the refusal (%s: dir)
	} cases[] = {
		{ "a", O_RDONLY | O_DIRECTORY, false, "a", 0, nullptr },
		{ "a/f", O_RDONLY, false, "a/f", 0, nullptr },
		{ "a/../a//./f", O_RDONLY, false, "a/f", 0, nullptr },
		{ "a/up/f", O_RDONLY, false, "a/f", 0, nullptr },
		{ "st/mine", O_RDONLY | O_DIRECTORY, false, "st/mine", 0,
		    nullptr },
		{ "st/mylink/f", O_RDONLY, false, "a/f", 0, nullptr },
		{ "st/mylink", O_RDONLY | O_NOFOLLOW, false, nullptr, ELOOP,
		    nullptr },
		{ "a/f", O_RDONLY | O_DIRECTORY, false, nullptr, ENOTDIR,
		    nullptr },
		{ "a/none", O_RDONLY, false, nullptr, ENOENT, nullptr },
		{ "loop/x", O_RDONLY, false, nullptr, ELOOP, nullptr },
		{ "gw/x", O_RDONLY | O_DIRECTORY, false, nullptr, 0,
		    "is reached through '%s/gw', which its group or others "
		    "may write (mode 0775, owned by " },
		{ "gw", O_RDONLY | O_DIRECTORY, false, nullptr, 0,
		    "may be written by its group or by others (mode 0775, "
		    "owned by " },
		{ "st", O_RDONLY | O_DIRECTORY, false, nullptr, 0,
		    "may be written by its group or by others (mode 1777, "
		    "owned by " },
		{ "st/theirs", O_RDONLY | O_DIRECTORY, true, nullptr, 0,
		    "is reached through '%s/st/theirs', owned by user nobody "
		    "(uid 65534) in '%s/st', which others may write, so that "
		    "user could make it lead elsewhere: rm -r '%s/st/theirs'" },
		{ "st/theirlink/f", O_RDONLY, true, nullptr, 0,
		    "is reached through '%s/st/theirlink', owned by user "
		    "nobody (uid 65534) in '%s/st', which others may write, so "
		    "that user could make it lead elsewhere: rm "
		    "'%s/st/theirlink'" },
		{ "nob/x", O_RDONLY | O_DIRECTORY, true, nullptr, 0,
		    "is reached through '%s/nob', owned by user nobody (uid "
		    "65534), who could make it lead elsewhere: chown root "
		    "'%s/nob'" },
	};
	for (const auto &c : cases) {
		if (c.as_root && !root)
			continue;
		errno = 0;
		const int fd = QIN_Open(path(c.name).c_str(), c.flags, me, why);
		const int e = errno;

		if (c.reached != nullptr) {
			EXPECT_GE(fd, 0) << c.name << ": " << strerror(e) <<
			    " " << QSB_data(why);
			EXPECT_EQ(ino(fd), ino(path(c.reached))) << c.name;
		} else if (c.said == nullptr) {
			EXPECT_EQ(fd, -1) << c.name;
			EXPECT_EQ(e, c.err) << c.name << ": " << strerror(e);
		} else {
			std::string want = c.said;
			for (size_t at; (at = want.find("%s")) !=
			    std::string::npos; )
				want.replace(at, 2, dir);
			EXPECT_EQ(fd, QIN_REFUSED) << c.name;
			EXPECT_NE(std::string(QSB_data(why)).find(want),
			    std::string::npos) << c.name << ": " <<
			    QSB_data(why) << "\n wanted: " << want;
		}
		if (fd >= 0)
			(void)close(fd);
	}

	// Relative to the current directory, whose own path is walked.
	char *cwd = getcwd(nullptr, 0);
	ASSERT_NE(cwd, nullptr);
	ASSERT_EQ(chdir(path("a").c_str()), 0);
	int fd = QIN_Open("f", O_RDONLY, me, why);
	EXPECT_EQ(ino(fd), ino(path("a/f")));
	if (fd >= 0)
		(void)close(fd);
	ASSERT_EQ(chdir(cwd), 0);
	free(cwd);
}

TEST_F(QinWalk, OpenParent)
{
	char *last = nullptr;
	int fd;

	mkd("st", 01777);
	mkd("gw", 0775);
	// The last name is the caller's to look at, in a sticky directory too.
	fd = QIN_OpenParent(path("st/new").c_str(), geteuid(), &last, why);
	EXPECT_EQ(ino(fd), ino(path("st")));
	ASSERT_NE(last, nullptr);
	EXPECT_STREQ(last, "new");
	free(last);
	if (fd >= 0)
		(void)close(fd);
	// The directory holding it is checked.
	EXPECT_EQ(QIN_OpenParent(path("gw/new").c_str(), geteuid(), &last,
	    why), QIN_REFUSED);
	EXPECT_EQ(last, nullptr);
	// No last name.
	errno = 0;
	EXPECT_EQ(QIN_OpenParent("/", geteuid(), &last, why), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(QIN_OpenParent(path("st/..").c_str(), geteuid(), &last,
	    why), -1);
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
