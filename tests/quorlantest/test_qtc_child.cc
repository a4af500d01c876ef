// Helpers of the actors that fork programs: environments built before the
// fork, a child's report bytes, and directory trees made and removed
// without a shell.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qtc_child.h"

namespace {

std::string
env_get(char **envp, const char *name)
{
	size_t l = strlen(name);

	for (char **e = envp; *e != nullptr; e++)
		if (!strncmp(*e, name, l) && (*e)[l] == '=')
			return (*e + l + 1);
	return ("<unset>");
}

int
env_count(char **envp, const char *name)
{
	size_t l = strlen(name);
	int n = 0;

	for (char **e = envp; *e != nullptr; e++)
		if (!strncmp(*e, name, l) && (*e)[l] == '=')
			n++;
	return (n);
}

TEST(QtcChild, EnvironmentTable)
{
	ASSERT_EQ(setenv("QTC_T_KEEP", "old", 1), 0);
	ASSERT_EQ(setenv("QTC_T_OVER", "old", 1), 0);
	ASSERT_EQ(setenv("QTC_T_GONE", "old", 1), 0);
	ASSERT_EQ(unsetenv("QTC_T_NEW"), 0);
	static const struct qtc_envent ents[] = {
		{ "QTC_T_KEEP", "new", 0 },	/* an existing one stays */
		{ "QTC_T_OVER", "new", 1 },
		{ "QTC_T_GONE", nullptr, 1 },
		{ "QTC_T_NEW", "v=1", 0 },
		{ "QTC_T_ABSENT", nullptr, 1 },
	};
	char **envp = qtc_env_build(ents, sizeof ents / sizeof ents[0]);

	EXPECT_EQ(env_get(envp, "QTC_T_KEEP"), "old");
	EXPECT_EQ(env_get(envp, "QTC_T_OVER"), "new");
	EXPECT_EQ(env_get(envp, "QTC_T_GONE"), "<unset>");
	EXPECT_EQ(env_get(envp, "QTC_T_NEW"), "v=1");
	EXPECT_EQ(env_get(envp, "QTC_T_ABSENT"), "<unset>");
	EXPECT_EQ(env_count(envp, "QTC_T_OVER"), 1);
	EXPECT_EQ(env_get(envp, "PATH"), getenv("PATH"));
	// The process's own environment is left alone.
	EXPECT_STREQ(getenv("QTC_T_OVER"), "old");
	EXPECT_STREQ(getenv("QTC_T_GONE"), "old");
	qtc_env_free(&envp);
	EXPECT_EQ(envp, nullptr);
}

TEST(QtcChild, NotesAsBytes)
{
	char buf[64];
	size_t pos = 0;
	int p[2];

	qtc_child_note(-1, buf, sizeof buf, &pos, "cfsetispeed", 22);
	qtc_child_note(-1, buf, sizeof buf, &pos, "TCSAFLUSH", 0);
	EXPECT_EQ(std::string(buf, pos),
	    "cfsetispeed failed: errno 22\nTCSAFLUSH failed: errno 0\n");
	// A note that does not fit is dropped whole.
	size_t before = pos;
	qtc_child_note(-1, buf, sizeof buf, &pos, "a longer set-up step", 123);
	EXPECT_EQ(pos, before);

	ASSERT_EQ(pipe(p), 0);
	qtc_child_note(p[1], nullptr, 0, nullptr, "execve /bin/sh", 2);
	ASSERT_EQ(close(p[1]), 0);
	ssize_t n = read(p[0], buf, sizeof buf);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(buf, (size_t)n),
	    "execve /bin/sh failed: errno 2\n");
	ASSERT_EQ(close(p[0]), 0);
}

// Paths with the characters a shell would act on are only paths here; a
// symbolic link in the tree is removed, never followed.
TEST(QtcChild, TreesWithoutAShell)
{
	char tmpl[] = "/tmp/qtc_child.XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string top = tmpl;
	std::string outside = top + "/outside";
	std::string dir = top + "/p $(touch x) ;`y` 'z'/a/b";
	struct stat st;

	ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
	ASSERT_EQ(qtc_touch((outside + "/keep").c_str()), 0);
	ASSERT_EQ(qtc_make_dirs(dir.c_str()), 0);
	ASSERT_EQ(qtc_make_dirs(dir.c_str()), 0);
	ASSERT_EQ(qtc_touch((dir + "/f").c_str()), 0);
	ASSERT_EQ(qtc_touch((dir + "/f").c_str()), 0);
	ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
	ASSERT_EQ(stat((dir + "/f").c_str(), &st), 0);

	std::string rm = top + "/p $(touch x) ;`y` 'z'";
	EXPECT_EQ(qtc_remove_tree(rm.c_str()), 0);
	EXPECT_NE(stat(rm.c_str(), &st), 0);
	EXPECT_EQ(stat((outside + "/keep").c_str(), &st), 0);
	EXPECT_NE(stat((top + "/x").c_str(), &st), 0);
	// Missing is no error; a file is a tree of one.
	EXPECT_EQ(qtc_remove_tree(rm.c_str()), 0);
	EXPECT_EQ(qtc_remove_tree((outside + "/keep").c_str()), 0);
	EXPECT_EQ(qtc_remove_tree(top.c_str()), 0);
	EXPECT_NE(stat(top.c_str(), &st), 0);

	// A parent that is a file fails with its errno.
	EXPECT_EQ(qtc_make_dirs("/dev/null/x"), -1);
	EXPECT_EQ(errno, ENOTDIR);
}

} // namespace
