// Tests for pid files: exclusion between processes, contents, removal.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qpf.h"

namespace {

// Checks who may hold a pid file, what is written to it, what is read back and when it is removed.
// The fixture gives each test its own temporary directory and the name of a pid file inside it.
// Exclusion is tested with a forked child that holds the file while two pipes keep parent and
// child in step. The other tests swap the file under an open handle, read malformed contents, or
// open the name through a directory descriptor with something else in its place.
class QpfTest : public ::testing::Test {
protected:
	// mkdtemp writes the real name over the Xs, so this has to be a writable array.
	char dir[32] = "/tmp/test_qpf.XXXXXX";
	std::string path;

	void SetUp() override
	{
		ASSERT_NE(nullptr, mkdtemp(dir));
		path = std::string(dir) + "/_.pid";
	}
	// rmdir needs an empty directory, so a test that makes other names must remove them itself.
	// Unlinking a name that is already gone merely fails, which does no harm.
	void TearDown() override
	{
		unlink(path.c_str());
		unlink((path + ".new").c_str());
		rmdir(dir);
	}
	std::string slurp()
	{
		char buf[64];
		int fd = open(path.c_str(), O_RDONLY);
		if (fd < 0)
			return ("<none>");
		ssize_t n = read(fd, buf, sizeof buf);
		close(fd);
		return (std::string(buf, n < 0 ? 0 : n));
	}
	void put(const std::string &p, const char *text)
	{
		// Mode "w" empties an existing file, so rows can reuse one path. A failed ASSERT below
		// leaves only this helper, not the calling test.
		FILE *f = fopen(p.c_str(), "w");
		ASSERT_NE(nullptr, f);
		fputs(text, f);
		fclose(f);
	}
};

// The descriptor that has path open, or -1.
int
fd_of(const std::string &path)
{
	// Each entry in /proc/self/fd is a link to what that descriptor has open, so its target can be
	// compared with path.
	DIR *d = opendir("/proc/self/fd");
	struct dirent *de;
	char buf[PATH_MAX];
	int found = -1;

	if (d == NULL)
		return (-1);
	while ((de = readdir(d)) != NULL) {
		std::string l = std::string("/proc/self/fd/") + de->d_name;
		ssize_t n = readlink(l.c_str(), buf, sizeof buf - 1);
		// readlink adds no NUL, so the string is built from the returned length.
		if (n > 0 && path == std::string(buf, n))
			found = atoi(de->d_name);
	}
	closedir(d);
	return (found);
}

// The child reports on up once its pid is in the file, then blocks on down, so it is still alive
// while the parent looks at the file.
TEST_F(QpfTest, SecondProcessLearnsTheHolder)
{
	int up[2], down[2];
	char c;
	pid_t other = 0, child;

	ASSERT_EQ(0, pipe(up));
	ASSERT_EQ(0, pipe(down));
	child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		struct qpf_fh *h = QPF_Open(path.c_str(), 0644, NULL);
		int ok = h != NULL && QPF_Write(h) == 0;
		(void)!write(up[1], ok ? "y" : "n", 1);
		(void)!read(down[0], &c, 1);
		// _exit skips the exit handlers and stdio buffers copied from the parent. The handle is
		// not removed, so the file stays behind with a stale pid for the second half of the test.
		_exit(ok ? 0 : 1);
	}
	ASSERT_EQ(1, read(up[0], &c, 1));
	ASSERT_EQ('y', c);

	errno = 0;
	EXPECT_EQ(nullptr, QPF_Open(path.c_str(), 0644, &other));
	EXPECT_EQ(EEXIST, errno);
	EXPECT_EQ(child, other);
	pid_t r = 0;
	EXPECT_EQ(0, QPF_Read(path.c_str(), &r));
	EXPECT_EQ(child, r);
	EXPECT_EQ(std::to_string(child) + "\n", slurp());

	ASSERT_EQ(1, write(down[1], "x", 1));
	int st;
	// Waiting makes sure the holder has ended before the file is opened again.
	ASSERT_EQ(child, waitpid(child, &st, 0));
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	for (int fd : {up[0], up[1], down[0], down[1]})
		close(fd);

	// The holder is gone: the file is ours now, stale pid and all.
	struct qpf_fh *h = QPF_Open(path.c_str(), 0644, &other);
	ASSERT_NE(nullptr, h);
	int fd = fd_of(path);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
	struct stat sb;
	ASSERT_EQ(0, stat(path.c_str(), &sb));
	// umask can only be read by setting it, so it is put back at once. With a umask of 027 the
	// expected mode is 0640.
	mode_t um = umask(0);
	umask(um);
	EXPECT_EQ(0644u & ~um, sb.st_mode & 0777);
	ASSERT_EQ(0, QPF_Write(h));
	EXPECT_EQ(std::to_string(getpid()) + "\n", slurp());
	// A second write must replace the first: the file still holds one line.
	ASSERT_EQ(0, QPF_Write(h));
	EXPECT_EQ(std::to_string(getpid()) + "\n", slurp());
	EXPECT_EQ(0, QPF_Remove(h));
	EXPECT_NE(0, access(path.c_str(), F_OK));
	EXPECT_EQ(-1, fd_of(path));
}

TEST_F(QpfTest, RemoveSparesAReplacedFile)
{
	struct qpf_fh *h = QPF_Open(path.c_str(), 0644, NULL);

	ASSERT_NE(nullptr, h);
	ASSERT_EQ(0, QPF_Write(h));
	put(path + ".new", "4242\n");
	// The rename puts another file at path while the handle keeps the old one open. Removal must
	// notice the difference, report success and leave "4242" in place.
	ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
	EXPECT_EQ(0, QPF_Remove(h));
	EXPECT_EQ("4242\n", slurp());
}

TEST_F(QpfTest, ReadRefusals)
{
	pid_t p = 99;
	// Digits must start the file and may be followed by a newline. Zero, signs, leading blanks and
	// numbers too big for a pid are refused, and then p keeps its 99.
	struct {
		const char *text;
		int ok;
		pid_t pid;
	} cases[] = {
		{"123\n", 1, 123}, {"7", 1, 7}, {"", 0, 0}, {"\n", 0, 0},
		{"abc\n", 0, 0}, {"12x\n", 0, 0}, {"-5\n", 0, 0}, {"0\n", 0, 0},
		{" 12\n", 0, 0}, {"99999999999999999999\n", 0, 0},
	};

	errno = 0;
	EXPECT_NE(0, QPF_Read(path.c_str(), &p));
	EXPECT_EQ(ENOENT, errno);
	for (const auto &c : cases) {
		put(path, c.text);
		p = 99;
		if (c.ok) {
			EXPECT_EQ(0, QPF_Read(path.c_str(), &p)) << c.text;
			EXPECT_EQ(c.pid, p) << c.text;
		} else {
			EXPECT_NE(0, QPF_Read(path.c_str(), &p)) << c.text;
			EXPECT_EQ(99, p) << c.text;
		}
	}
	errno = 0;
	EXPECT_EQ(nullptr, QPF_Open((std::string(dir) + "/no/such").c_str(),
	    0644, &p));
	EXPECT_EQ(ENOENT, errno);
}

// Through a directory's descriptor: what is at the name is taken only as
// a regular file of its own, never through a link; the handle's file is
// removed through the same descriptor, and nothing else is.
TEST_F(QpfTest, OpenAtTakesTheNameAsItIs)
{
	std::string target = std::string(dir) + "/target";
	int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	struct stat sb;

	ASSERT_GE(dfd, 0);
	put(target, "4242\n");
	// 0600 differs from the 0644 passed to QPF_OpenAt, so a mode change made through a link would
	// show in the later stat.
	ASSERT_EQ(0, chmod(target.c_str(), 0600));
	// make puts an obstacle at path and err is the errno that opening it must give. ENXIO is what
	// a non-blocking, write-only open of a FIFO without a reader returns; a blocking one would
	// hang here.
	struct {
		const char *what;
		int (*make)(const std::string &path, const std::string &to);
		int err;
	} rows[] = {
		{ "a link to a file",
		    [](const std::string &p, const std::string &to) {
			return (symlink(to.c_str(), p.c_str()));
		    }, ELOOP },
		{ "a dangling link",
		    [](const std::string &p, const std::string &to) {
			return (symlink((to + ".none").c_str(), p.c_str()));
		    }, ELOOP },
		{ "a FIFO",
		    [](const std::string &p, const std::string &) {
			return (mkfifo(p.c_str(), 0644));
		    }, ENXIO },
		{ "a directory",
		    [](const std::string &p, const std::string &) {
			return (mkdir(p.c_str(), 0755));
		    }, EISDIR },
	};
	for (const auto &r : rows) {
		ASSERT_EQ(0, r.make(path, target)) << r.what;
		errno = 0;
		EXPECT_EQ(nullptr, QPF_OpenAt(dfd, "_.pid", 0644, NULL))
		    << r.what;
		EXPECT_EQ(r.err, errno) << r.what;
		// unlink fails on a directory, so that row is cleared by rmdir.
		if (unlink(path.c_str()) != 0) {
			ASSERT_EQ(0, rmdir(path.c_str())) << r.what;
		}
	}
	ASSERT_EQ(0, stat(target.c_str(), &sb));
	EXPECT_EQ(0600u, sb.st_mode & 07777);
	FILE *f = fopen(target.c_str(), "r");
	ASSERT_NE(nullptr, f);
	char buf[16] = "";
	EXPECT_NE(nullptr, fgets(buf, sizeof buf, f));
	fclose(f);
	EXPECT_STREQ("4242\n", buf);

	// A file of its own: written and removed through the descriptor,
	// even after the directory's path has changed.
	struct qpf_fh *h = QPF_OpenAt(dfd, "_.pid", 0644, NULL);
	ASSERT_NE(nullptr, h);
	ASSERT_EQ(0, QPF_Write(h));
	EXPECT_EQ(std::to_string(getpid()) + "\n", slurp());
	std::string moved = std::string(dir) + ".moved";
	// dfd names the directory itself and not its path, so removal still finds the file after the
	// rename.
	ASSERT_EQ(0, rename(dir, moved.c_str()));
	EXPECT_EQ(0, QPF_Remove(h));
	EXPECT_NE(0, access((moved + "/_.pid").c_str(), F_OK));
	// The old name is restored so that TearDown can find the directory.
	ASSERT_EQ(0, rename(moved.c_str(), dir));
	unlink(target.c_str());
	close(dfd);
}

}  // namespace
