// Segment reader against what another user may put in an instance's
// directories: indexes and segment files that are no files an instance
// writes (links, FIFOs, devices, sizes without end, names that lead out
// of the directory), and the ownership a text that steers the caller
// must have to be taken.

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "qapi_fixture.h"
#include "qsm.h"

namespace {

const char MGT[] = "_.qsm_mgt/_.index";
const char WRK[] = "_.qsm_child/_.index";
const char M1[] = "# 1 1\n+ _.s1 0 4096 Arg -T\n+ _.s2 0 4096 Arg -S\n";
const char W1[] = "# 2 2\n+ _.w1 0 4096 Log\n";

// Another user's id for the rows that need one (root only).
const uid_t OTHER = 54321;

void
lay(const Workdir &w)
{
	w.put(MGT, M1);
	w.put(WRK, W1);
	w.put("_.qsm_mgt/_.s1", std::string("127.0.0.1 6082\n") +
	    std::string(4096 - 15, '\0'));
	w.put("_.qsm_mgt/_.s2", std::string("/secret") +
	    std::string(4096 - 7, '\0'));
	w.file("_.qsm_child/_.w1", 4096, 1);
}

struct qsm *
reader(const Workdir &w)
{
	struct qsm *vd = QSM_New();

	EXPECT_EQ(QSM_Arg(vd, 'n', w.path.c_str()), 1);
	EXPECT_EQ(QSM_Arg(vd, 't', "0"), 1);
	return vd;
}

// An index or segment file in place of the one the instance wrote: what
// the reader must say, never waiting, never reading through it.
struct Spoil {
	const char *name;
	const char *path;		// relative to the working directory
	std::function<void(const std::string &)> make;
	const char *said;		// in the error text
};

void
PrintTo(const Spoil &r, std::ostream *os)
{
	*os << r.name;
}

void
swap_for_link(const std::string &p, const char *to)
{
	ASSERT_EQ(unlink(p.c_str()), 0);
	ASSERT_EQ(symlink(to, p.c_str()), 0);
}

const Spoil index_rows[] = {
	{"worker index a link to /dev/zero", WRK,
	    [](const std::string &p) { swap_for_link(p, "/dev/zero"); },
	    "_.qsm_child/_.index: a symbolic link; not read"},
	{"worker index a FIFO", WRK,
	    [](const std::string &p) {
		ASSERT_EQ(unlink(p.c_str()), 0);
		ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
	    }, "_.qsm_child/_.index: not a regular file; not read"},
	{"worker index a directory", WRK,
	    [](const std::string &p) {
		ASSERT_EQ(unlink(p.c_str()), 0);
		ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
	    }, "_.qsm_child/_.index: not a regular file; not read"},
	{"worker index sparse, 8 GB", WRK,
	    [](const std::string &p) {
		ASSERT_EQ(truncate(p.c_str(), 8LL << 30), 0);
	    }, "_.qsm_child/_.index: larger than any instance's index; "
	    "not read"},
	{"worker index names a path", WRK,
	    [](const std::string &p) {
		int fd = open(p.c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		const char l[] = "+ ../../../../etc/shadow 0 100 Stat X\n";
		ASSERT_EQ(write(fd, l, sizeof l - 1), (ssize_t)sizeof l - 1);
		close(fd);
	    }, "_.qsm_child/_.index: names the segment file "
	    "\"../../../../etc/shadow\", which is no name in its directory"},
	{"worker index names the parent", WRK,
	    [](const std::string &p) {
		int fd = open(p.c_str(), O_WRONLY | O_APPEND);
		ASSERT_GE(fd, 0);
		const char l[] = "+ .. 0 100 Stat X\n";
		ASSERT_EQ(write(fd, l, sizeof l - 1), (ssize_t)sizeof l - 1);
		close(fd);
	    }, "names the segment file \"..\""},
};

class SpoiledIndex : public ::testing::TestWithParam<Spoil> {};

TEST_P(SpoiledIndex, RefusedUnreadSaid)
{
	const Spoil &r = GetParam();
	Workdir w;
	struct qsm *vd;
	unsigned st;

	lay(w);
	vd = reader(w);
	ASSERT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
	EXPECT_EQ(QSM_Refused(vd), nullptr);
	r.make(w.at(r.path));
	// A full re-read for a changed file, and the next poll alike: the
	// refusal stands as long as the index does.
	for (int i = 0; i < 2; i++) {
		QSM_ResetError(vd);
		st = QSM_Status(vd);
		EXPECT_EQ(st & (QSM_S_MGT_RUNNING | QSM_S_WRK_RUNNING |
		    QSM_S_WRK_RESTARTED), QSM_S_MGT_RUNNING |
		    QSM_S_WRK_RESTARTED) << i;
		EXPECT_NE(strstr(QSM_Error(vd), r.said), nullptr)
		    << i << ": " << QSM_Error(vd);
		EXPECT_NE(strstr(QSM_Error(vd), w.path.c_str()), nullptr);
		ASSERT_NE(QSM_Refused(vd), nullptr);
		EXPECT_STREQ(QSM_Refused(vd), QSM_Error(vd));
	}
	// The manager's segments still serve.
	char *t = nullptr;
	EXPECT_EQ(QSM_DupTrusted(vd, "Arg", "-T", &t), 1) << QSM_Error(vd);
	EXPECT_STREQ(t, "127.0.0.1 6082\n");
	free(t);
	QSM_Destroy(&vd);
}

INSTANTIATE_TEST_SUITE_P(Qsm, SpoiledIndex, ::testing::ValuesIn(index_rows));

TEST(QsmTrust, ManagerIndexRefusedAttachSaysWhy)
{
	Workdir w;
	struct qsm *vd;

	lay(w);
	ASSERT_EQ(unlink(w.at(MGT).c_str()), 0);
	ASSERT_EQ(mkfifo(w.at(MGT).c_str(), 0644), 0);
	vd = reader(w);
	EXPECT_EQ(QSM_Attach(vd, -1), -1);
	EXPECT_NE(strstr(QSM_Error(vd), "Could not get hold of quorland"),
	    nullptr) << QSM_Error(vd);
	EXPECT_NE(strstr(QSM_Error(vd),
	    "_.qsm_mgt/_.index: not a regular file; not read"), nullptr)
	    << QSM_Error(vd);
	QSM_Destroy(&vd);
}

// Segment files the index names that are no files an instance writes:
// not mapped, not waited for, said with their names.
TEST(QsmTrust, SegmentFilesNotMapped)
{
	const struct {
		const char *what;
		std::function<void(const std::string &)> make;
		const char *said;
	} rows[] = {
		{"a FIFO", [](const std::string &p) {
			ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
		    "not a regular file"},
		{"a link to /dev/zero", [](const std::string &p) {
			ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
		    "a symbolic link"},
		{"a directory", [](const std::string &p) {
			ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
		    "not a regular file"},
	};
	for (const auto &r : rows) {
		Workdir w;
		struct qsm_fantom vf;
		struct qsm *vd;

		lay(w);
		ASSERT_EQ(unlink(w.at("_.qsm_child/_.w1").c_str()), 0);
		r.make(w.at("_.qsm_child/_.w1"));
		vd = reader(w);
		ASSERT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
		ASSERT_EQ(QSM_Get(vd, &vf, "Log", nullptr), 1) << r.what;
		EXPECT_EQ(QSM_Map(vd, &vf), -1) << r.what;
		EXPECT_EQ(std::string(QSM_Error(vd)), "Could not open segment " +
		    w.path + "/_.qsm_child/_.w1: " + r.said) << r.what;
		EXPECT_EQ(QSM_Dup(vd, "Log", nullptr), nullptr) << r.what;
		QSM_Destroy(&vd);
	}
}

// A text without its NUL still ends inside the copy.
TEST(QsmTrust, DupEndsTexts)
{
	Workdir w;
	struct qsm *vd;
	char *p;

	lay(w);
	w.put("_.qsm_mgt/_.s1", std::string(4096, 'x'));
	vd = reader(w);
	ASSERT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
	p = static_cast<char *>(QSM_Dup(vd, "Arg", "-T"));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(strlen(p), 4096u);
	free(p);
	ASSERT_EQ(QSM_DupTrusted(vd, "Arg", "-T", &p), 1);
	EXPECT_EQ(strlen(p), 4096u);
	free(p);
	QSM_Destroy(&vd);
}

// Who may have written what a caller takes as its own: the segment's
// file, its directory and that directory's index.
struct TrustRow {
	const char *name;
	bool as_root;			// needs a chown to another user
	std::function<void(const Workdir &)> change;
	const char *ident;		// looked up under "Arg"
	int result;
	const char *said;		// in the error text, for -1
};

void
PrintTo(const TrustRow &r, std::ostream *os)
{
	*os << r.name;
}

void
own(const Workdir &w, const char *rel)
{
	ASSERT_EQ(chown(w.at(rel).c_str(), OTHER, (gid_t)-1), 0) << rel;
}

void
mode(const Workdir &w, const char *rel, mode_t m)
{
	ASSERT_EQ(chmod(w.at(rel).c_str(), m), 0) << rel;
}

const TrustRow trust_rows[] = {
	{"the instance's own", false, [](const Workdir &) {}, "-T", 1,
	    nullptr},
	{"no such segment", false, [](const Workdir &) {}, "-i", 0, nullptr},
	{"directory another user's", true,
	    [](const Workdir &w) { own(w, "_.qsm_mgt"); }, "-T", -1,
	    "_.qsm_mgt is owned by uid 54321, not by root"},
	{"index another user's", true,
	    [](const Workdir &w) { own(w, MGT); }, "-S", -1,
	    "_.qsm_mgt/_.index is owned by uid 54321"},
	{"segment file another user's", true,
	    [](const Workdir &w) { own(w, "_.qsm_mgt/_.s1"); }, "-T", -1,
	    "_.qsm_mgt/_.s1 is owned by uid 54321"},
	{"directory open to its group", false,
	    [](const Workdir &w) { mode(w, "_.qsm_mgt", 0775); }, "-T", -1,
	    "_.qsm_mgt may be written by its group or others (mode 0775)"},
	{"index open to all", false,
	    [](const Workdir &w) { mode(w, MGT, 0666); }, "-T", -1,
	    "_.qsm_mgt/_.index may be written by its group or others "
	    "(mode 0666)"},
	{"segment file open to its group", false,
	    [](const Workdir &w) { mode(w, "_.qsm_mgt/_.s2", 0660); }, "-S",
	    -1, "_.qsm_mgt/_.s2 may be written by its group or others "
	    "(mode 0660)"},
	{"read-only for all, set-group-id directory", false,
	    [](const Workdir &w) {
		mode(w, "_.qsm_mgt", 02750);
		mode(w, MGT, 0444);
		mode(w, "_.qsm_mgt/_.s1", 0640);
	    }, "-T", 1, nullptr},
	// The worker's directory is another user's: what it lists there
	// under the manager's names is not taken.
	{"only in the worker's set", true,
	    [](const Workdir &w) {
		w.put(MGT, "# 1 1\n+ _.s1 0 4096 Arg -T\n");
		w.put(WRK, "# 2 2\n+ _.w1 0 4096 Arg -S\n");
		own(w, "_.qsm_child");
	    }, "-S", -1, "_.qsm_child is owned by uid 54321"},
	{"a cluster member, the cluster another user's", true,
	    [](const Workdir &w) {
		w.put(MGT, "# 1 1\n+ _.c 0 8192\n+ _.c 16 64 Arg -T\n");
		w.file("_.qsm_mgt/_.c", 8192, 0);
		own(w, "_.qsm_mgt/_.c");
	    }, "-T", -1, "_.qsm_mgt/_.c is owned by uid 54321"},
};

class Trust : public ::testing::TestWithParam<TrustRow> {};

TEST_P(Trust, TakenOnlyFromRootOrTheCaller)
{
	const TrustRow &r = GetParam();
	Workdir w;
	struct qsm *vd;
	char *p = nullptr;

	if (r.as_root && geteuid() != 0)
		GTEST_SKIP() << "needs root to give a file to another user";
	lay(w);
	r.change(w);
	vd = reader(w);
	ASSERT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
	EXPECT_EQ(QSM_DupTrusted(vd, "Arg", r.ident, &p), r.result)
	    << QSM_Error(vd);
	if (r.result == 1) {
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p[strlen(p) - 1], '\n');
	} else {
		EXPECT_EQ(p, nullptr);
	}
	if (r.said != nullptr) {
		EXPECT_NE(strstr(QSM_Error(vd), r.said), nullptr)
		    << QSM_Error(vd);
	}
	free(p);
	QSM_Destroy(&vd);
}

INSTANTIATE_TEST_SUITE_P(Qsm, Trust, ::testing::ValuesIn(trust_rows));

}  // namespace
