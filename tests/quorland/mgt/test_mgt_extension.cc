// Extensions: the copies in "qext_cache" (names, contents, mode, the ident),
// their loading in a forked worker with global symbols, a copy that does not
// load, and the clean-up.  Argument errors are in the e2e table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qmgt.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "tmpdir.h"

namespace {

const std::string LIB =
    std::string(QUORLAN_BINARY_DIR) + "/tests/support/libqext_hello.so";

std::string
slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return (std::string(std::istreambuf_iterator<char>(f),
	    std::istreambuf_iterator<char>()));
}

// Whether path is "qext_cache/<base>,", 8 lower-case letters and ".so".
bool
is_copy_of(const std::string &path, const std::string &base)
{
	std::string head = "qext_cache/" + base + ",";

	if (path.size() != head.size() + 8 + 3 ||
	    path.compare(0, head.size(), head) != 0 ||
	    path.compare(path.size() - 3, 3, ".so") != 0)
		return (false);
	for (size_t i = head.size(); i < head.size() + 8; i++)
		if (path[i] < 'a' || path[i] > 'z')
			return (false);
	return (true);
}

// A working directory with "qext_cache", as start-up makes it; each test
// runs in a process of its own, so it stays the current directory.
struct workdir_fixture {
	std::string dir;
	workdir_fixture()
	{
		dir = tmpdir("qext");
		if (chdir(dir.c_str()) || mkdir("qext_cache", 0755))
			abort();
		heritage.mgt_pid = (long)getpid();
		umask(022);
	}
	~workdir_fixture()
	{
		if (chdir("/"))
			abort();
		rm_rf(dir);
	}
};

void
collect(const char *path, void *priv)
{
	static_cast<std::vector<std::string> *>(priv)->push_back(path);
}

std::vector<std::string>
cached(void)
{
	std::vector<std::string> v;
	qext_iter(collect, &v);
	return (v);
}

// Takes the arguments and copies them in; the standard error of both.
std::string
take_and_copy(const std::vector<std::string> &args, struct qsb *ident)
{
	testing::internal::CaptureStderr();
	for (auto &a : args)
		qext_argument(a.c_str());
	qext_copyin(ident);
	return (testing::internal::GetCapturedStderr());
}

TEST(MgtExtension, CopiesGetRandomNamesTheSameBytesAndTheIdent)
{
	workdir_fixture w;
	std::string lib = slurp(LIB);
	ASSERT_GT(lib.size(), 1000u);
	// A path without '/' is its own base name.
	{
		std::ofstream f("plain.so", std::ios::binary);
		f << "not really an object";
	}
	struct qsb *ident = QSB_new_auto();
	QSB_cat(ident, ",Linux");

	std::string err = take_and_copy({ LIB, LIB, "plain.so,extra,words" },
	    ident);
	ASSERT_EQ(QSB_finish(ident), 0);
	EXPECT_STREQ(QSB_data(ident),
	    ",Linux,-Elibqext_hello.so,-Elibqext_hello.so,-Eplain.so");

	auto v = cached();
	ASSERT_EQ(v.size(), 3u);
	EXPECT_TRUE(is_copy_of(v[0], "libqext_hello.so")) << v[0];
	EXPECT_TRUE(is_copy_of(v[1], "libqext_hello.so")) << v[1];
	EXPECT_TRUE(is_copy_of(v[2], "plain.so")) << v[2];
	EXPECT_FALSE(is_copy_of("qext_cache/plain.so,abcdefgH.so", "plain.so"));
	EXPECT_NE(v[0], v[1]);

	EXPECT_EQ(err,
	    "EEE <" + LIB + ">\neee <" + LIB + ">\n"
	    "EEE <" + LIB + ">\neee <" + LIB + ">\n"
	    "EEE <plain.so,extra,words>\neee <plain.so>\n"
	    "ee2 " + v[0] + "\nee2 " + v[1] + "\nee2 " + v[2] + "\n");

	for (size_t i = 0; i < v.size(); i++) {
		struct stat st;
		ASSERT_EQ(stat(v[i].c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0755u);
		EXPECT_EQ(slurp(v[i]), i < 2 ? lib : "not really an object");
	}

	// Nothing but the copies is in the cache.
	EXPECT_EQ(system("test $(ls qext_cache | wc -l) -eq 3"), 0);

	// Forgetting without removing keeps the files (qmod_so_keep).
	qext_cleanup(0);
	EXPECT_TRUE(cached().empty());
	for (auto &p : v)
		EXPECT_EQ(access(p.c_str(), F_OK), 0) << p;
	QSB_destroy(&ident);
}

TEST(MgtExtension, CleanupRemovesTheCopies)
{
	workdir_fixture w;
	struct qsb *ident = QSB_new_auto();

	(void)take_and_copy({ LIB, LIB }, ident);
	auto v = cached();
	ASSERT_EQ(v.size(), 2u);
	// One already gone is no reason to fail the manager's exit.
	ASSERT_EQ(unlink(v[1].c_str()), 0);
	qext_cleanup(1);
	EXPECT_TRUE(cached().empty());
	for (auto &p : v)
		EXPECT_EQ(access(p.c_str(), F_OK), -1) << p;
	EXPECT_EQ(rmdir("qext_cache"), 0);
	QSB_destroy(&ident);
}

typedef const char *greeting_f(void);

TEST(MgtExtension, WorkerLoadsWithGlobalSymbols)
{
	workdir_fixture w;
	struct qsb *ident = QSB_new_auto();

	(void)take_and_copy({ LIB }, ident);
	auto v = cached();
	ASSERT_EQ(v.size(), 1u);
	ASSERT_EQ(dlsym(RTLD_DEFAULT, "qext_hello_greeting"), nullptr);

	EXPECT_EXIT({
		qext_load();
		auto *f = (greeting_f *)dlsym(RTLD_DEFAULT,
		    "qext_hello_greeting");
		_exit(f != nullptr &&
		    !strcmp(f(), "Hello from an extension") ? 0 : 3);
	}, testing::ExitedWithCode(0),
	    "^Loaded -E qext_cache/libqext_hello\\.so,[a-z]{8}\\.so\n$");
	QSB_destroy(&ident);
}

void
exit_marker(void)
{
	fputs("exit handlers ran\n", stderr);
}

TEST(MgtExtension, CopyThatDoesNotLoadEndsTheWorker)
{
	workdir_fixture w;
	struct qsb *ident = QSB_new_auto();
	{
		std::ofstream f("bad.so", std::ios::binary);
		f << "#!/bin/sh\n";
	}
	(void)take_and_copy({ LIB, "bad.so" }, ident);
	auto v = cached();
	ASSERT_EQ(v.size(), 2u);

	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// The manager's exit handlers must not run in a worker.
		if (atexit(exit_marker) || dup2(fds[1], 2) < 0)
			_exit(9);
		qext_load();
		_exit(0);
	}
	close(fds[1]);
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		out.append(buf, (size_t)n);
	close(fds[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 1);

	std::string first = "Loaded -E " + v[0] + "\n";
	std::string lead = "Error: Cannot load -E " + v[1] + ": ";
	ASSERT_EQ(out.substr(0, first.size()), first);
	out.erase(0, first.size());
	ASSERT_EQ(out.substr(0, lead.size()), lead) << out;
	// The rest is the loader's own reason, one line.
	EXPECT_NE(out.find(v[1].substr(strlen("qext_cache/"))), std::string::npos);
	EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
	QSB_destroy(&ident);
}

} // namespace
