// Jails: -j choice and its refusals, the working directory with its probe,
// subdirectories, removals, and (as root with the jail users) the unix jail's
// ids per level, file modes and subprocess ids.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "tmpdir.h"

namespace {

// Closes the stderr text of each refusal here that exits with status 2. A failure that is only
// returned, such as that of QJ_make_subdir, comes without it.
const char hint[] = "(-? gives usage)\n";

// Runs fn in a child (which exits 0 when fn returns) and gives back its
// exit status (or minus the signal) and everything it wrote to stderr.
template <class F> std::pair<int, std::string>
child_stderr(F fn)
{
	int pfd[2];
	std::string out;
	char buf[512];
	ssize_t n;
	int st;

	if (pipe(pfd))
		abort();
	// Text still buffered at the fork would exist in both processes and could be written twice,
	// once by each.
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0)
		abort();
	if (pid == 0) {
		close(pfd[0]);
		// Descriptor 2 itself is replaced, so output through stdio and direct writes both end up
		// in the pipe. The spare copy is closed so that the child holds the write end only as its
		// stderr.
		dup2(pfd[1], 2);
		close(pfd[1]);
		fn();
		fflush(stderr);
		// Leaving with _exit skips the exit handlers and test framework state copied by the fork.
		// It does not flush stdio either, hence the fflush just before it.
		_exit(0);
	}
	// While the parent still held a write end, the read loop would never see end of file.
	close(pfd[1]);
	// The pipe is drained before waitpid: a child that filled it would otherwise block in write
	// while the parent waited for its exit.
	while ((n = read(pfd[0], buf, sizeof buf)) > 0)
		out.append(buf, n);
	close(pfd[0]);
	waitpid(pid, &st, 0);
	// A child that calls exit(2) yields 2, while one killed by SIGABRT (6) yields -6, so a crash
	// cannot be mistaken for an expected status.
	return { WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), out };
}

// What a manager process has before the jail is chosen; complaints stay
// out of syslog.
void
manager_setup(void)
{
	heritage.mgt_pid = (long)getpid();
	// Debug bits are stored with the highest bit of each byte first. Bit number 10, for instance,
	// lies in byte 10 >> 3 = 1 under the mask 0x80 >> 2 = 0x20.
	mgt_param.debug_bits[DBG_QTC_MODE >> 3] |= 0x80 >> (DBG_QTC_MODE & 7);
	mgt_BuildQident();
}

// The text QJ_Init appended to the platform ident.
std::string
ident_tail(void)
{
	const char *s = QSB_data(qident);
	// The search starts at the comma, so the result includes it, as in ",-jnone". The "(none)"
	// fallback equals no expected text and makes a missing entry show up in the comparison.
	const char *p = strstr(s, ",-j");
	return (p == nullptr ? std::string("(none)") : std::string(p));
}

// Body of the children that test the choice of a jail. A refused argument ends the process inside
// QJ_Init, so stderr holds either the complaint or the ident text, not both. The buffer has to be
// finished before ident_tail reads it.
void
init_and_print(const char *arg)
{
	manager_setup();
	QJ_Init(arg);
	QCHECK_Z(QSB_finish(qident));
	fprintf(stderr, "%s\n", ident_tail().c_str());
}

bool
user_exists(const char *n)
{
	return (getpwnam(n) != nullptr);
}

/*--------------------------------------------------------------------*/

struct init_row {
	// One -j argument with the exit status and the complete stderr text expected from
	// init_and_print.
	const char	*arg;
	int		status;
	std::string	err;
};

TEST(JailInit, ChoiceAndRefusals)
{
	const init_row rows[] = {
		{ "none", 0, ",-jnone\n" },
		{ "none,x", 2, "Error: -jnone takes no arguments.\n" +
		    std::string(hint) },
		{ "bogus", 2, "Error: Unknown jail method \"bogus\"\n" +
		    std::string(hint) },
		{ "", 2, "Error: -j argument is empty\n" + std::string(hint) },
		{ "\"none", 2, "Error: -j argument: Missing '\"'\n" +
		    std::string(hint) },
	};
	// Each argument gets a child of its own, because a refusal ends the process and an accepted
	// jail changes state that the next row must not inherit.
	for (const init_row &r : rows) {
		auto res = child_stderr([&] { init_and_print(r.arg); });
		EXPECT_EQ(res.first, r.status) << r.arg;
		EXPECT_EQ(res.second, r.err) << r.arg;
	}
}

TEST(JailInit, UnixMustBeRoot)
{
	// The group ids are changed first, since after setresuid has given up root setresgid would no
	// longer be permitted. Status 98 keeps a failed change apart from the refusal's 2.
	auto res = child_stderr([] {
		// As root, becoming someone else is what "not root" means.
		// All ids, so that a leak checker at exit can still trace.
		if (geteuid() == 0 && (setresgid(65534, 65534, 65534) ||
		    setresuid(65534, 65534, 65534)))
			_exit(98);
		init_and_print("unix");
	});
	EXPECT_EQ(res.first, 2);
	EXPECT_EQ(res.second, "Error: Unix Jail: Must be root.\n" +
	    std::string(hint));
}

TEST(JailInit, AutomaticChoice)
{
	// The unix jail is expected only when both conditions hold, root and an existing "quorlan"
	// user. The expectation is worked out here because it depends on the machine running the test.
	const char *want = geteuid() == 0 && user_exists("quorlan") ?
	    ",-junix\n" : ",-jnone\n";
	auto res = child_stderr([] { init_and_print(nullptr); });
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, want);

	// Whoever is not root cannot use the unix jail, users or not.
	res = child_stderr([] {
		// All ids, so that a leak checker at exit can still trace.
		if (geteuid() == 0 && (setresgid(65534, 65534, 65534) ||
		    setresuid(65534, 65534, 65534)))
			_exit(98);
		init_and_print(nullptr);
	});
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, ",-jnone\n");
}

TEST(JailInit, UnixSubArgumentRefusals)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "the unix jail's arguments are read only as root";
	// These texts lack the usage hint, which the loop below appends before comparing. The last two
	// rows show that an unknown name and a known name without "=value" get the same complaint.
	std::vector<init_row> rows = {
		{ "unix,user=qj_no_such_user", 2,
		    "Error: Unix jail: qj_no_such_user user not found.\n" },
		{ "unix,workuser=qj_no_such_user", 2,
		    "Error: Unix jail: qj_no_such_user user not found.\n" },
		{ "unix,ccgroup=qj_no_such_group", 2,
		    "Error: Unix jail: qj_no_such_group group not found.\n" },
		{ "unix,frob=1", 2,
		    "Error: Unix jail: unknown sub-argument 'frob=1'\n" },
		{ "unix,user", 2,
		    "Error: Unix jail: unknown sub-argument 'user'\n" },
	};
	// Plain "unix" is refused only on a machine without the default user, so the row is added only
	// there.
	if (!user_exists("quorlan"))
		rows.push_back({ "unix", 2,
		    "Error: Unix jail: quorlan user not found.\n" });
	// Two system users with different login groups.
	struct passwd *a = getpwnam("daemon"), *b = nullptr;
	// The group id is copied before the second lookup, because getpwnam may reuse one static entry
	// for both results. After that call, a serves only as a test for null.
	gid_t ga = a != nullptr ? a->pw_gid : 0;
	b = getpwnam("bin");
	if (a != nullptr && b != nullptr && b->pw_gid != ga)
		rows.push_back({ "unix,user=daemon,workuser=bin", 2,
		    "Error: Unix jail: user daemon and bin have different "
		    "login groups\n" });
	// The rows are taken by non-const reference so that the hint can be added to each in place.
	for (init_row &r : rows) {
		r.err += hint;
		auto res = child_stderr([&] { init_and_print(r.arg); });
		EXPECT_EQ(res.first, r.status) << r.arg;
		EXPECT_EQ(res.second, r.err) << r.arg;
	}
}

/*--------------------------------------------------------------------
 * The none jail's working directory and file operations.
 */

// How the refusals name an owner.
static std::string
owner_text(uid_t uid)
{
	// Gives "user root (uid 0)" for an id with a passwd entry and "uid 12345" for one without. The
	// result is compared as part of a whole message, so its form has to match the jail's wording
	// exactly.
	struct passwd *pw = getpwuid(uid);

	if (pw == nullptr)
		return "uid " + std::to_string(uid);
	return "user " + std::string(pw->pw_name) + " (uid " +
	    std::to_string(uid) + ")";
}

// One way to spoil the working directory. The members are plain function pointers, so the lambdas
// in the table cannot capture anything and get the paths as arguments.
struct wd_row {
	const char	*what;
	// Prepares base (a fresh directory) and returns the -n directory.
	std::string	(*prep)(const std::string &base);
	// Builds the expected complaint, without the usage hint, from the directory that prep
	// returned.
	std::string	(*err)(const std::string &dir);
};

TEST(JailWorkdir, CreatedEnteredAndProbed)
{
	std::string base = tmpdir("qjail");
	std::string d = base + "/wd";
	auto res = child_stderr([&] {
		char cwd[4096];
		struct stat st;

		manager_setup();
		// Fixes the umask so that the 0755 checked at the end does not depend on the environment
		// the tests were started from.
		umask(022);
		QJ_Init("none");
		if (QJ_make_workdir(d.c_str()) != 0)
			_exit(90);
		// The path printed later comes from getcwd, which resolves symbolic links. It equals d
		// only while the path given by tmpdir contains none.
		if (getcwd(cwd, sizeof cwd) == nullptr)
			_exit(91);
		// The relative name also relies on the directory having been entered. Requiring ENOENT
		// tells a removed probe from one that could not be looked up.
		if (stat("_.testfile", &st) == 0 || errno != ENOENT)
			_exit(92);
		// A second start finds it in place.
		if (QJ_make_workdir(d.c_str()) != 0)
			_exit(93);
		fprintf(stderr, "%s\n", cwd);
	});
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, d + "\n");
	struct stat st;
	ASSERT_EQ(stat(d.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0755u);
	rm_rf(base);
}

TEST(JailWorkdir, Refusals)
{
	const wd_row rows[] = {
		{ "missing parent",
		    [](const std::string &b) { return b + "/no/wd"; },
		    [](const std::string &d) {
			return "Error: Cannot create working directory '" + d +
			    "': No such file or directory\n";
		    } },
		{ "a file in its place",
		    [](const std::string &b) {
			std::string d = b + "/f";
			close(open(d.c_str(), O_CREAT | O_WRONLY, 0644));
			return d;
		    },
		    [](const std::string &d) {
			return "Error: Cannot change to working directory '" +
			    d + "': Not a directory\n";
		    } },
		{ "a link in its place",
		    [](const std::string &b) {
			std::string d = b + "/l";
			// The link leads to an existing directory of mode 0700, which leaves the link itself
			// as the only thing to object to. Its target is relative and resolves inside base.
			mkdir((b + "/real").c_str(), 0700);
			(void)!symlink("real", d.c_str());
			return d;
		    },
		    [](const std::string &d) {
			return "Error: Working directory '" + d + "' (-n "
			    "argument) is a symbolic link, owned by " +
			    owner_text(geteuid()) + ": remove the link (rm '" +
			    d + "'), or give -n another directory\n";
		    } },
		{ "a directory others may write",
		    [](const std::string &b) {
			std::string d = b + "/wd";
			mkdir(d.c_str(), 0700);
			// The umask filters the mode given to mkdir but not the one given to chmod. Under
			// umask 022, mkdir with 0703 would have made 0701, which others cannot write.
			chmod(d.c_str(), 0703);
			return d;
		    },
		    [](const std::string &d) {
			return "Error: Working directory '" + d + "' (-n "
			    "argument) may be written by its group or by "
			    "others (mode 0703, owned by " +
			    owner_text(geteuid()) + "): chmod go-w '" + d +
			    "', or give -n another directory\n";
		    } },
		{ "a probe left behind",
		    [](const std::string &b) {
			std::string d = b + "/wd";
			mkdir(d.c_str(), 0755);
			// An empty file under the probe's name is enough to provoke the "File exists" error.
			close(open((d + "/_.testfile").c_str(),
			    O_CREAT | O_WRONLY, 0600));
			return d;
		    },
		    [](const std::string &d) {
			return "Error: Cannot create test-file in " + d +
			    " (File exists)\nCheck permissions (or delete old "
			    "directory)\n";
		    } },
	};
	for (const wd_row &r : rows) {
		// Every row starts from a fresh base, as two of them use the same name "wd". The
		// preparation runs in the parent, which needs the path again for the expected text.
		std::string base = tmpdir("qjail");
		std::string d = r.prep(base);
		auto res = child_stderr([&] {
			manager_setup();
			QJ_Init("none");
			(void)QJ_make_workdir(d.c_str());
		});
		EXPECT_EQ(res.first, 2) << r.what;
		EXPECT_EQ(res.second, r.err(d) + hint) << r.what;
		rm_rf(base);
	}
}

// A file system mounted noexec, in a private mount namespace of a child, so
// nothing outside the test sees it.  Exit 77: no namespace to be had.
TEST(JailWorkdir, NoexecRefusedAndProbeRemoved)
{
	std::string base = tmpdir("qjail");
	auto res = child_stderr([&] {
		// Status 77 covers missing privilege as well as missing kernel support, and the parent
		// turns it into a skip rather than a failure.
		if (unshare(CLONE_NEWNS) != 0)
			_exit(77);
		// A new namespace can inherit shared propagation, through which the tmpfs mount would
		// still reach the outside. Marking the whole tree private prevents that.
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
			_exit(77);
		if (mount("none", base.c_str(), "tmpfs", MS_NOEXEC, "mode=0755"))
			_exit(77);
		std::string d = base + "/wd";
		// The refusal ends the process that makes the directory, so it runs in a second child. The
		// outer child stays alive to look for the probe, since the mount is visible only in its
		// namespace.
		auto in = child_stderr([&] {
			manager_setup();
			QJ_Init("none");
			(void)QJ_make_workdir(d.c_str());
		});
		struct stat st;
		bool probe_gone = stat((d + "/_.testfile").c_str(), &st) != 0 &&
		    errno == ENOENT;
		// The inner status leads the line, so the expected text begins with "2 Error:". A probe
		// left behind would put its own line between the two and break the comparison.
		fprintf(stderr, "%d %s%s", in.first,
		    probe_gone ? "" : "PROBE LEFT\n", in.second.c_str());
		(void)umount(base.c_str());
	});
	if (res.first == 77) {
		rm_rf(base);
		GTEST_SKIP() << "no private mount namespace here";
	}
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, "2 Error: Working directory " + base +
	    "/wd (-n argument) can not reside on a file system mounted "
	    "noexec\n" + hint);
	rm_rf(base);
}

TEST(JailFiles, SubdirUnlinkRmdir)
{
	std::string base = tmpdir("qjail");
	auto res = child_stderr([&] {
		struct qsb *msg;

		manager_setup();
		QJ_Init("none");
		if (chdir(base.c_str()))
			_exit(90);
		// The directory is asked for twice because finding it already there has to count as
		// success, as on a restart.
		fprintf(stderr, "subdir %d\n",
		    QJ_make_subdir("qmod_cache", "QMOD cache", nullptr));
		fprintf(stderr, "again %d\n",
		    QJ_make_subdir("qmod_cache", "QMOD cache", nullptr));
		msg = QSB_new_auto();
		// With a buffer the complaint goes there and stderr stays quiet; with a null pointer the
		// same text appears on stderr after "Error: ". Both cases return 1.
		fprintf(stderr, "buffered %d\n",
		    QJ_make_subdir("no/x", "QMOD cache", msg));
		QCHECK_Z(QSB_finish(msg));
		fprintf(stderr, "msg [%s]\n", QSB_data(msg));
		QSB_destroy(&msg);
		fprintf(stderr, "logged %d\n",
		    QJ_make_subdir("no/x", "QMOD cache", nullptr));

		close(open("qmod_cache/f", O_CREAT | O_WRONLY, 0644));
		// Only three of these six calls leave a complaint: the first rmdir, because the directory
		// still holds f, one of the two unlink calls made after f is gone, and the last rmdir,
		// whose target no longer exists.
		QJ_rmdir("qmod_cache");
		QJ_unlink("qmod_cache/f", 0);
		QJ_unlink("qmod_cache/f", 1);
		QJ_unlink("qmod_cache/f", 0);
		QJ_rmdir("qmod_cache");
		QJ_rmdir("qmod_cache");
	});
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second,
	    "subdir 0\n"
	    "again 0\n"
	    "buffered 1\n"
	    "msg [Cannot create QMOD cache directory 'no/x': "
	    "No such file or directory\n]\n"
	    "Error: Cannot create QMOD cache directory 'no/x': "
	    "No such file or directory\n"
	    "logged 1\n"
	    "Could not rmdir 'qmod_cache': Directory not empty\n"
	    "Could not delete 'qmod_cache/f': No such file or directory\n"
	    "Could not rmdir 'qmod_cache': No such file or directory\n");
	struct stat st;
	EXPECT_NE(stat((base + "/qmod_cache").c_str(), &st), 0);
	rm_rf(base);
}

TEST(JailFiles, NoneLeavesModesAlone)
{
	std::string base = tmpdir("qjail");
	std::string f = base + "/f";
	auto res = child_stderr([&] {
		manager_setup();
		QJ_Init("none");
		int fd = open(f.c_str(), O_CREAT | O_RDWR, 0644);
		// The explicit fchmod undoes the effect of the umask, so the file starts at exactly 0644
		// and a later difference can only come from the jail calls.
		if (fd < 0 || fchmod(fd, 0644))
			_exit(90);
		QJ_fix_fd(fd, JAIL_FIXFD_FILE);
		QJ_fix_fd(fd, JAIL_FIXFD_QSMMGT);
		QJ_fix_fd(fd, JAIL_FIXFD_QSMWRK);
		// Walks the levels by enum value, which relies on them being consecutive from LOW to KILL.
		for (int l = JAIL_MASTER_LOW; l <= JAIL_MASTER_KILL; l++)
			QJ_master((enum jail_master_e)l);
		fprintf(stderr, "%d %d\n", (int)geteuid() == (int)getuid(),
		    (int)getegid() == (int)getgid());
	});
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, "1 1\n");
	struct stat st;
	ASSERT_EQ(stat(f.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
	rm_rf(base);
}

/*--------------------------------------------------------------------
 * The unix jail proper: only as root, with the jail users present.
 * QJ_TEST_USER and QJ_TEST_WORKUSER name other existing users (with one
 * login group) on a machine without them.
 */

struct ju {
	// The parts of a passwd entry the tests need, held as a copy so that they survive later
	// lookups.
	std::string	name;
	uid_t		uid = 0;
	gid_t		gid = 0;
};

// Fills u only on success. The fixture looks up two users in turn, so keeping the pointer from
// getpwnam would not do.
bool
lookup(const char *n, ju &u)
{
	struct passwd *pw = getpwnam(n);
	if (pw == nullptr)
		return (false);
	u.name = pw->pw_name;
	u.uid = pw->pw_uid;
	u.gid = pw->pw_gid;
	return (true);
}

// Real and effective user id, then the same for the group, such as "0/1001 0/1001". This has to
// stay in step with the format of idline.
std::string
ids(void)
{
	char b[80];
	snprintf(b, sizeof b, "%d/%d %d/%d", (int)getuid(), (int)geteuid(),
	    (int)getgid(), (int)getegid());
	return (b);
}

// Supplies the jail users and the matching -j argument. A skip in SetUp keeps the test body from
// running, so the tests may rely on root, an existing jail user and one common login group.
class UnixJail : public ::testing::Test {
protected:
	// When no worker user exists, work is a copy of user, so expectations written in terms of work
	// hold in both cases.
	ju user, work;
	bool has_work = false;
	std::string arg;

	void SetUp() override
	{
		const char *u = getenv("QJ_TEST_USER");
		const char *w = getenv("QJ_TEST_WORKUSER");

		if (geteuid() != 0)
			GTEST_SKIP() << "the unix jail needs root";
		if (!lookup(u != nullptr ? u : "quorlan", user))
			GTEST_SKIP() << "no jail user";
		has_work = lookup(w != nullptr ? w : "qcache", work);
		// The jail refuses users with different login groups, so such a pair could not get past
		// QJ_Init.
		if (has_work && work.gid != user.gid)
			GTEST_SKIP() << "jail and worker users differ in group";
		if (!has_work)
			work = user;
		// With both default users present this becomes "unix,user=quorlan,workuser=qcache".
		// Without a worker user the second part is left out.
		arg = "unix,user=" + user.name;
		if (has_work)
			arg += ",workuser=" + work.name;
	}

	// The real ids are fixed at 0: the manager lowers only its effective ids, which is what lets
	// it rise again. For user and group 1001, "low" gives "low 0/1001 0/1001".
	std::string idline(const char *what, uid_t eu, gid_t eg)
	{
		char b[120];
		snprintf(b, sizeof b, "%s 0/%d 0/%d\n", what, (int)eu,
		    (int)eg);
		return (b);
	}
};

TEST_F(UnixJail, EffectiveIdsPerLevel)
{
	std::string a = arg;
	auto res = child_stderr([&] {
		manager_setup();
		QJ_Init(a.c_str());
		fprintf(stderr, "init %s\n", ids().c_str());
		// Returning to LOW after each level makes every rise start from the jail user's ids
		// instead of from a level that is already root.
		for (int l = JAIL_MASTER_SYSTEM; l <= JAIL_MASTER_KILL; l++) {
			QJ_master((enum jail_master_e)l);
			fprintf(stderr, "up%d %s\n", l, ids().c_str());
			QJ_master(JAIL_MASTER_LOW);
			fprintf(stderr, "low %s\n", ids().c_str());
		}
		{
			// The guard sits in a block of its own so that its destructor has run before "after"
			// is printed, which must show the jail user's ids again.
			qj_level lvl(JAIL_MASTER_FILE);
			fprintf(stderr, "guard %s\n", ids().c_str());
		}
		fprintf(stderr, "after %s\n", ids().c_str());
		QCHECK_Z(QSB_finish(qident));
		fprintf(stderr, "%s\n", ident_tail().c_str());
	});
	std::string want = idline("init", user.uid, user.gid);
	for (int l = JAIL_MASTER_SYSTEM; l <= JAIL_MASTER_KILL; l++) {
		want += idline(("up" + std::to_string(l)).c_str(), 0, 0);
		want += idline("low", user.uid, user.gid);
	}
	want += idline("guard", 0, 0);
	want += idline("after", user.uid, user.gid);
	// The ident records just the name of the jail, although the argument also named the users.
	want += ",-junix\n";
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, want);
}

// The groups the manager was started with (a root login's 0 and adm) are
// not kept: at level LOW it is the jail user with that user's groups only.
TEST_F(UnixJail, StartGroupsDropped)
{
	std::string a = arg;
	auto res = child_stderr([&] {
		gid_t g[] = { 0, 4 }, l[256];
		int n;

		manager_setup();
		// Has to come before QJ_Init, as setgroups needs the privilege that the jail gives up. The
		// two groups are the ones that must be missing from the result.
		QCHECK_Z(setgroups(2, g));
		QJ_Init(a.c_str());
		n = getgroups(256, l);
		QCHECK(n >= 0);
		// The order of getgroups is not specified, so both lists are sorted before they are
		// compared.
		std::sort(l, l + n);
		for (int i = 0; i < n; i++)
			fprintf(stderr, "%d\n", (int)l[i]);
	});
	gid_t l[256];
	int n = 256;
	// On entry n is the capacity of the list and on success the number of groups found. A list too
	// small gives -1, which the assertion catches.
	ASSERT_GE(getgrouplist(user.name.c_str(), user.gid, l, &n), 0);
	std::sort(l, l + n);
	std::string want;
	for (int i = 0; i < n; i++)
		want += std::to_string(l[i]) + "\n";
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, want);
}

TEST_F(UnixJail, DirectoriesAndFileModes)
{
	std::string base = tmpdir("qjail");
	std::string a = arg, d = base + "/wd";
	// The jail user has to pass through base to reach the working directory, which the mode set by
	// tmpdir might not allow.
	ASSERT_EQ(chmod(base.c_str(), 0755), 0);
	auto res = child_stderr([&] {
		manager_setup();
		umask(022);
		QJ_Init(a.c_str());
		if (QJ_make_workdir(d.c_str()) != 0)
			_exit(90);
		fprintf(stderr, "workdir %s\n", ids().c_str());
		if (QJ_make_subdir("qmod_cache", "QMOD cache", nullptr))
			_exit(91);
		// The index doubles as the jail_fixfd_e value, so the names must stay in the order of that
		// enum.
		const char *fn[] = { "file", "qsmmgt", "qsmwrk" };
		for (int i = 0; i < 3; i++) {
			// Raises the level for a single file. The destructor lowers it at the end of each
			// pass, so the last call below starts from LOW.
			qj_level lvl(JAIL_MASTER_FILE);
			int fd = open(fn[i], O_CREAT | O_RDWR, 0644);
			if (fd < 0)
				_exit(92);
			QJ_fix_fd(fd, (enum jail_fixfd_e)i);
			close(fd);
		}
		// A refusal still hands the effective ids back to the jail user.
		fprintf(stderr, "subdir %d\n",
		    QJ_make_subdir("/proc/qj", "QMOD cache", nullptr) ? 1 : 0);
		fprintf(stderr, "end %s\n", ids().c_str());
	});
	EXPECT_EQ(res.first, 0);
	EXPECT_EQ(res.second, idline("workdir", user.uid, user.gid) +
	    "Error: Cannot create QMOD cache directory '/proc/qj': "
	    "No such file or directory\nsubdir 1\n" +
	    idline("end", user.uid, user.gid));
	struct row { std::string p; unsigned mode; uid_t u; gid_t g; };
	// Ownership differs by purpose: the working directory and "qsmmgt" stay with root under the
	// jail's group, the cache directory belongs to the jail user, and the other two files go to
	// the worker user.
	const row rows[] = {
		{ d, 0755, 0, user.gid },
		{ d + "/qmod_cache", 0755, user.uid, user.gid },
		{ d + "/file", 0600, work.uid, work.gid },
		{ d + "/qsmmgt", 02750, 0, user.gid },
		{ d + "/qsmwrk", 0750, work.uid, work.gid },
	};
	for (const row &r : rows) {
		struct stat st;
		ASSERT_EQ(stat(r.p.c_str(), &st), 0) << r.p;
		// The mask 07777 keeps the set-id bits, without which 02750 and 0750 would look alike.
		EXPECT_EQ(st.st_mode & 07777, r.mode) << r.p;
		EXPECT_EQ(st.st_uid, r.u) << r.p;
		EXPECT_EQ(st.st_gid, r.g) << r.p;
	}
	rm_rf(base);
}

TEST_F(UnixJail, SubprocessesDropRootForGood)
{
	struct group *cg = getgrnam("users");
	if (cg == nullptr)
		cg = getgrnam("nogroup");
	ASSERT_NE(cg, nullptr);
	gid_t ccg = cg->gr_gid;
	std::vector<std::string> members;
	// A user listed as a member gets this group from the group database even when the jail does
	// not add it, so the names are kept for the expectation below.
	for (char **m = cg->gr_mem; *m != nullptr; m++)
		members.emplace_back(*m);
	std::string a = arg + ",ccgroup=" + cg->gr_name;
	// Each kind of subprocess needs a new child, since the drop cannot be undone within a process.
	for (int k = JAIL_SUBPROC_QCC; k <= JAIL_SUBPROC_WORKER; k++) {
		auto res = child_stderr([&] {
			manager_setup();
			QJ_Init(a.c_str());
			QJ_subproc((enum jail_subproc_e)k);
			// No fork but the worker may be read by the jail's user
			// while it holds the manager's memory; the worker asks
			// for its cores after the drop.
			int dump = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
			if (k == JAIL_SUBPROC_WORKER)
				QJ_worker_cores();
			gid_t gl[64];
			int n = getgroups(64, gl);
			bool has_cc = false;
			for (int i = 0; i < n; i++)
				has_cc |= gl[i] == ccg;
			// The root field tries to take uid 0 back: it would succeed if the saved user id were
			// still root, so 0 shows that the drop is permanent.
			fprintf(stderr, "%d/%d %d/%d cc=%d root=%d dump=%d/%d\n",
			    (int)getuid(), (int)geteuid(), (int)getgid(),
			    (int)getegid(), has_cc ? 1 : 0,
			    seteuid(0) == 0 ? 1 : 0, dump,
			    prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
		});
		// Code that loads configurations and the worker run as the worker user, the other kinds as
		// the jail user.
		const ju &as = (k == JAIL_SUBPROC_QCLLOAD ||
		    k == JAIL_SUBPROC_WORKER) ? work : user;
		// Groups come from initgroups; only the C compiler gets the
		// extra group on top.
		bool cc = k == JAIL_SUBPROC_CC || ccg == as.gid;
		// Membership counts for every kind of subprocess, so on a machine where the user is listed
		// in the group, cc=1 is right even for those that are not the C compiler.
		for (const std::string &m : members)
			cc |= m == as.name;
		char want[160];
		// For a C compiler running as 1001 this gives "1001/1001 1001/1001 cc=1 root=0 dump=0/0".
		// Only the worker ends in "dump=0/1", having called QJ_worker_cores between the two
		// readings.
		snprintf(want, sizeof want,
		    "%d/%d %d/%d cc=%d root=0 dump=0/%d\n", (int)as.uid,
		    (int)as.uid, (int)as.gid, (int)as.gid, cc ? 1 : 0,
		    k == JAIL_SUBPROC_WORKER ? 1 : 0);
		EXPECT_EQ(res.first, 0) << k;
		EXPECT_EQ(res.second, want) << k;
	}
}

} // namespace
