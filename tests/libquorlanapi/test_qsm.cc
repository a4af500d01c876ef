// Segment reader against index texts and files the test writes itself.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "qapi_fixture.h"
#include "qsig.h"
#include "qsm.h"

namespace {

// Paths of the two indexes relative to the working directory, one for the manager's set and one
// for the worker's.
const char MGT[] = "_.qsm_mgt/_.index";
const char WRK[] = "_.qsm_child/_.index";

// Segment files every row may name: four own files and one cluster.
void
lay_files(const Workdir &w)
{
	// Both sets get files of the same names, so a segment is told apart by its directory. The last
	// argument shifts the byte pattern: byte n of a file holds (n + shift) % 251, which makes _.s1
	// begin with 10 and _.s2 with 20.
	for (const char *set : {"_.qsm_mgt/", "_.qsm_child/"}) {
		for (unsigned i = 1; i <= 4; i++)
			w.file(std::string(set) + "_.s" + std::to_string(i),
			    4096, i * 10);
		// With shift 0 the low bytes of the cluster equal their own offsets, so a wrong member
		// offset shows in the first byte read.
		w.file(std::string(set) + "_.c", 8192, 0);
	}
}

std::string
segs(struct qsm *vd)
{
	struct qsm_fantom vf;
	std::string s;

	// The result keeps the order of iteration, manager segments before worker segments, and the
	// rows compare that order. A segment without an ident appears as its category alone, such as
	// "Log".
	QSM_FOREACH(&vf, vd) {
		if (!s.empty())
			s += ",";
		s += vf.category;
		if (vf.ident != nullptr)
			s += std::string(" ") + vf.ident;
	}
	return s;
}

struct qsm *
attached(const Workdir &w)
{
	// The handle passes to the caller, who destroys it. With -t 0 a missing index fails at once
	// instead of holding up the test, and -1 stands in for the descriptor that would take the
	// progress dots.
	struct qsm *vd = QSM_New();

	EXPECT_EQ(QSM_Arg(vd, 'n', w.path.c_str()), 1);
	EXPECT_EQ(QSM_Arg(vd, 't', "0"), 1);
	EXPECT_EQ(QSM_Attach(vd, -1), 0) << QSM_Error(vd);
	return vd;
}

int
get(struct qsm *vd, struct qsm_fantom *vf, const std::string &what)
{
	// "Stat A" splits at the first blank into category and ident. A name without a blank, such as
	// "Log", passes a null ident, which asks for the first segment of that category.
	size_t sp = what.find(' ');
	std::string cat = what.substr(0, sp);
	std::string id = sp == std::string::npos ? "" : what.substr(sp + 1);

	return QSM_Get(vd, vf, cat.c_str(),
	    sp == std::string::npos ? nullptr : id.c_str());
}

struct Row {
	const char *name;
	const char *mgt;		// first manager index
	const char *wrk;		// first worker index
	const char *mapped;		// segment mapped before the change
	const char *held;		// segment found, never mapped
	std::function<void(const Workdir &)> change;
	unsigned status;		// QSM_Status after the change
	const char *after;		// segments after the change
	// Validity is not the same as being listed. In the row where the manager is gone the list is
	// empty, yet the mapped Log of the worker still counts as valid.
	bool mapped_valid;
	bool held_valid;
	const char *error;		// error text after the change, or null
};

// Test names and failures show the row by its name, not its bytes.
static void
PrintTo(const Row &r, std::ostream *os)
{
	*os << r.name;
}

// After the header, a line gives file, offset, length, category and ident. The header matters for
// identity: rows that rewrite the index under the same header keep matching entries valid, while a
// changed header invalidates even an identical line.
const char M1[] = "# 1 1\n+ _.s1 0 4096 Stat A\n+ _.s2 0 4096 Stat C\n";
const char W1[] = "# 2 2\n+ _.s1 0 4096 Log\n+ _.s2 0 4096 StatDoc ff\n";

const Row rows[] = {
	{"growth between polls", M1, W1, "Stat A", "Log",
	    [](const Workdir &w) {
		// Appending leaves the inode and the text already read as they were, so the entries found
		// before must survive.
		w.add(MGT, "+ _.s3 0 4096 Stat B\n");
		w.add(WRK, "+ _.s3 0 4096 Stat W\n");
	    }, 0x202, "Stat A,Stat C,Stat B,Log,StatDoc ff,Stat W",
	    true, true, nullptr},
	{"rewrite with a new inode", M1, W1, "Stat A", "Stat C",
	    [](const Workdir &w) {
		w.replace(MGT, "# 1 1\n+ _.s1 0 4096 Stat A\n"
		    "+ _.s3 0 4096 Stat B\n");
	    }, 0x202, "Stat A,Stat B,Log,StatDoc ff", true, false, nullptr},
	{"truncation below the read position", M1, W1, "Stat A", "Stat C",
	    [](const Workdir &w) {
		// The new text is shorter than what was already read. The entry of Stat C stays valid
		// because its line is still there, although it moved from second to first place.
		w.put(MGT, "# 1 1\n+ _.s2 0 4096 Stat C\n");
	    }, 0x202, "Stat C,Log,StatDoc ff", false, true, nullptr},
	{"manager restarted", M1, W1, "Stat A", "Stat C",
	    [](const Workdir &w) {
		// The line for Stat A is unchanged, but under the new header it is a new segment, and the
		// old mapping is no longer valid.
		w.replace(MGT, "# 3 3\n+ _.s1 0 4096 Stat A\n");
	    }, 0x20e, "Stat A,Log,StatDoc ff", false, false, nullptr},
	{"worker restarted", M1, W1, "Log", "Stat A",
	    [](const Workdir &w) {
		w.replace(WRK, "# 9 9\n+ _.s1 0 4096 Log\n");
	    }, 0xe02, "Stat A,Stat C,Log", false, true, nullptr},
	{"worker directory removed", M1, W1, "Log", "StatDoc ff",
	    [](const Workdir &w) { w.rm("_.qsm_child"); },
	    0x802, "Stat A,Stat C", false, false, nullptr},
	{"manager gone: the worker set is left alone", M1, W1, "Log",
	    "Stat A",
	    [](const Workdir &w) {
		w.rm("_.qsm_mgt");
		w.rm("_.qsm_child");
	    }, 0x8, "", true, false, nullptr},
	{"cluster members", "# 1 1\n+ _.c 0 8192\n+ _.c 16 64 Stat A\n"
	    "+ _.c 80 64 Stat B\n", "# 2 2\n", "Stat A", "Stat B",
	    [](const Workdir &w) { w.add(MGT, "- _.c 80 64 Stat B\n"); },
	    0x202, "Stat A", true, false, nullptr},
	{"a cluster's removal takes its members",
	    "# 1 1\n+ _.c 0 8192\n+ _.c 16 64 Stat A\n"
	    "+ _.s1 0 4096 Stat C\n+ _.c 80 64 Stat B\n", "# 2 2\n",
	    "Stat A", "Stat B",
	    [](const Workdir &w) { w.add(MGT, "- _.c 0 8192\n"); },
	    0x202, "Stat C", false, false, nullptr},
	// Each line is matched to a live entry of its words wherever the
	// entry stands: a mapping stays valid through a rewrite in another
	// order, and equal lines keep as many entries.
	{"rewrite in another order", M1, W1, "Stat A", "Stat C",
	    [](const Workdir &w) {
		// The file lists B, C, A and the result is A, C, B: entries that were matched keep their
		// old place and the new one goes to the end.
		w.replace(MGT, "# 1 1\n+ _.s3 0 4096 Stat B\n"
		    "+ _.s2 0 4096 Stat C\n+ _.s1 0 4096 Stat A\n");
	    }, 0x202, "Stat A,Stat C,Stat B,Log,StatDoc ff", true, true,
	    nullptr},
	{"equal lines, one withdrawn",
	    "# 1 1\n+ _.s1 0 4096 Stat A\n+ _.s1 0 4096 Stat A\n"
	    "+ _.s2 0 4096 Stat C\n", W1, "Stat A", "Stat C",
	    [](const Workdir &w) {
		// One Stat A stays listed while the mapped one becomes invalid, so the withdrawal takes
		// the first of the equal entries, the one that QSM_Get had returned.
		w.replace(MGT, "# 1 1\n+ _.s2 0 4096 Stat C\n"
		    "+ _.s1 0 4096 Stat A\n+ _.s1 0 4096 Stat A\n"
		    "- _.s1 0 4096 Stat A\n");
	    }, 0x202, "Stat A,Stat C,Log,StatDoc ff", false, true, nullptr},
	{"malformed and unknown lines", M1, W1, "Stat A", "Log",
	    [](const Workdir &w) {
		// The good line for _.s3 stands between bad ones and must still be taken, so a bad line
		// may not stop the reading. The error checked is that of the last line: "+ a b" has three
		// words, hence the 3.
		w.add(MGT, "hello\n\n- _.s9 0 4096 Stat Z\n"
		    "+ _.cx 16 64 Stat M\n+ _.s4 x 4096 Stat Q\n"
		    "+ _.s4 0 0 Stat Q\n+ _.s4 0 4096 \"Stat\n"
		    "+ a b c d e f\n+ _.s3 0 4096 Stat B\n+ a b\n");
	    }, 0x202, "Stat A,Stat C,Stat B,Log,StatDoc ff", true, true,
	    "qsm_qlu_plus: bad index (3/(null))"},
};

class Index : public ::testing::TestWithParam<Row> {};

TEST_P(Index, Change)
{
	const Row &r = GetParam();
	struct qsm_fantom mapped, held;
	Workdir w;

	lay_files(w);
	w.put(MGT, r.mgt);
	w.put(WRK, r.wrk);
	struct qsm *vd = attached(w);
	ASSERT_EQ(get(vd, &mapped, r.mapped), 1);
	ASSERT_EQ(QSM_Map(vd, &mapped), 0) << QSM_Error(vd);
	// The byte is remembered before the change, to prove later that the mapping still shows the
	// same memory.
	unsigned char first = *(unsigned char *)mapped.b;
	ASSERT_EQ(get(vd, &held, r.held), 1);

	r.change(w);
	// The status call is what reads the changed index. The list and the validity checks after it
	// rely on that, so it has to come first.
	EXPECT_EQ(QSM_Status(vd), r.status);
	EXPECT_EQ(segs(vd), r.after);
	EXPECT_EQ(QSM_StillValid(vd, &mapped),
	    r.mapped_valid ? QSM_valid : QSM_invalid);
	EXPECT_EQ(QSM_StillValid(vd, &held),
	    r.held_valid ? QSM_valid : QSM_invalid);
	if (r.error != nullptr) {
		EXPECT_STREQ(QSM_Error(vd), r.error);
	}
	// A withdrawn mapping stays readable until its last unmap.
	EXPECT_EQ(*(unsigned char *)mapped.b, first);
	EXPECT_EQ(QSM_Unmap(vd, &mapped), 0);
	EXPECT_EQ(mapped.b, nullptr);
	// The answer must be the same as before the unmap, since validity belongs to the segment and
	// not to the mapping.
	EXPECT_EQ(QSM_StillValid(vd, &mapped),
	    r.mapped_valid ? QSM_valid : QSM_invalid);
	QSM_Destroy(&vd);
	EXPECT_EQ(vd, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Qsm, Index, ::testing::ValuesIn(rows),
    [](const ::testing::TestParamInfo<Row> &i) {
	// Test names may hold letters, digits and underscores, so other characters are replaced:
	// "growth between polls" becomes growth_between_polls. Row names must stay distinct after
	// this.
	std::string s;
	for (const char *p = i.param.name; *p; p++)
		s += isalnum((unsigned char)*p) ? *p : '_';
	return s;
    });

TEST(Qsm, FirstStatusAndMapping)
{
	Workdir w;

	lay_files(w);
	// Two entries are bad on purpose: _.s2 has 4096 bytes but is announced with 8192, and _.nofile
	// does not exist. Both are still listed, because the files are not looked at until a segment
	// is mapped.
	w.put(MGT, "# 1 1\n+ _.c 0 8192\n+ _.c 16 64 Stat A\n"
	    "+ _.s1 0 4096 Stat B\n+ _.s2 0 8192 Stat Long\n"
	    "+ _.nofile 0 4096 Stat Gone\n");
	struct qsm *vd = QSM_New();
	ASSERT_EQ(QSM_Arg(vd, 'n', w.path.c_str()), 1);
	ASSERT_EQ(QSM_Attach(vd, -1), 0);
	// Nothing changed since attach; the worker's set has no index.
	EXPECT_EQ(QSM_Status(vd), 0x802u);
	w.put(WRK, "# 5 6\n+ _.s3 0 4096 Log\n");
	EXPECT_EQ(QSM_Status(vd), 0xe02u);
	EXPECT_EQ(segs(vd), "Stat A,Stat B,Stat Long,Stat Gone,Log");

	struct qsm_fantom vf, vf2;
	ASSERT_EQ(QSM_Get(vd, &vf, "Stat", "A"), 1);
	ASSERT_EQ(QSM_Map(vd, &vf), 0);
	// The member's payload is bytes 16..79 of the cluster file.
	EXPECT_EQ((char *)vf.e - (char *)vf.b, 64);
	EXPECT_EQ(((unsigned char *)vf.b)[0], 16);
	EXPECT_EQ(((unsigned char *)vf.b)[63], 79);
	// A second mapping through another handle shares the first.
	ASSERT_EQ(QSM_Get(vd, &vf2, "Stat", "A"), 1);
	ASSERT_EQ(QSM_Map(vd, &vf2), 0);
	EXPECT_EQ(vf2.b, vf.b);
	// Two successful maps need two unmaps, even though both handles share one address.
	EXPECT_EQ(QSM_Unmap(vd, &vf2), 0);
	EXPECT_EQ(QSM_Unmap(vd, &vf), 0);

	// A null ident takes the first of the category.
	ASSERT_EQ(QSM_Get(vd, &vf, "Stat", nullptr), 1);
	EXPECT_STREQ(vf.ident, "A");
	// A failed lookup also clears the handle, so the values of the previous hit can't be used by
	// mistake.
	EXPECT_EQ(QSM_Get(vd, &vf, "Stat", "Nope"), 0);
	EXPECT_EQ(vf.category, nullptr);
	EXPECT_EQ(vf.priv, 0u);

	// A file shorter than its segment is never mapped (SIGBUS).
	ASSERT_EQ(QSM_Get(vd, &vf, "Stat", "Long"), 1);
	EXPECT_EQ(QSM_Map(vd, &vf), -1);
	EXPECT_STREQ(QSM_Error(vd), "Could not mmap segment");
	ASSERT_EQ(QSM_Get(vd, &vf, "Stat", "Gone"), 1);
	EXPECT_EQ(QSM_Map(vd, &vf), -1);
	EXPECT_STREQ(QSM_Error(vd), "Could not open segment");
	QSM_ResetError(vd);
	EXPECT_STREQ(QSM_Error(vd), "No QSM error");

	// The copy belongs to the caller and is freed here. No map or unmap is needed for it.
	char *d = (char *)QSM_Dup(vd, "Stat", "B");
	ASSERT_NE(d, nullptr);
	EXPECT_EQ((unsigned char)d[0], 10);
	EXPECT_EQ((unsigned char)d[4095], (4095 + 10) % 251);
	free(d);
	EXPECT_EQ(QSM_Dup(vd, "Stat", "Gone"), nullptr);
	EXPECT_EQ(QSM_Dup(vd, "Nope", nullptr), nullptr);
	QSM_Destroy(&vd);
}

TEST(Qsm, WorkdirRemoved)
{
	Workdir w;
	lay_files(w);
	w.put(MGT, "# 1 1\n+ _.s1 0 4096 Stat A\n");
	struct qsm *vd = attached(w);
	struct qsm_fantom vf;
	ASSERT_EQ(QSM_Get(vd, &vf, "Stat", "A"), 1);
	ASSERT_EQ(QSM_Map(vd, &vf), 0);
	// The empty name removes the working directory itself, and the mkdir puts an empty one in its
	// place under the same path.
	w.rm("");
	ASSERT_EQ(mkdir(w.path.c_str(), 0755), 0);
	// A new directory of that name: everything is new again.
	EXPECT_EQ(QSM_Status(vd), 0x80cu);
	EXPECT_EQ(QSM_StillValid(vd, &vf), QSM_invalid);
	EXPECT_EQ(segs(vd), "");
	// The file is deleted, but its pages remain as long as they are mapped. Byte 1 of _.s1 is 1 +
	// 10.
	EXPECT_EQ(((unsigned char *)vf.b)[1], 11);
	EXPECT_EQ(QSM_Unmap(vd, &vf), 0);
	w.rm("");
	EXPECT_EQ(QSM_Status(vd), 0x80cu);
	EXPECT_STREQ(QSM_Error(vd), "QSM_Status: Cannot open workdir");
	QSM_Destroy(&vd);
}

struct ArgRow {
	char opt;
	const char *arg;
	int ret;
	const char *error;
};

TEST(Qsm, Options)
{
	// An accepted value leaves no error behind. Refused are negative numbers, trailing characters,
	// an empty text and "inf", which a plain conversion to double would accept.
	const ArgRow rows[] = {
		{'t', "off", 1, nullptr},
		{'t', "OfF", 1, nullptr},
		{'t', "0", 1, nullptr},
		{'t', "2.5", 1, nullptr},
		{'t', "-1", -1, "-t: Invalid argument: -1"},
		{'t', "5x", -1, "-t: Invalid argument: 5x"},
		{'t', "", -1, "-t: Invalid argument: "},
		{'t', "inf", -1, "-t: Invalid argument: inf"},
		{'t', nullptr, 1, nullptr},
		{'x', "1", -1, "Unknown QSM_Arg('x')"},
	};
	for (const ArgRow &r : rows) {
		// A new handle per row, so an earlier error text can't satisfy a later check.
		struct qsm *vd = QSM_New();
		EXPECT_EQ(QSM_Arg(vd, r.opt, r.arg), r.ret) << r.arg;
		EXPECT_STREQ(QSM_Error(vd), r.error ? r.error :
		    "No QSM error") << r.arg;
		QSM_Destroy(&vd);
	}
}

// Dots written to a pipe while attaching.
std::string
drain(int fd)
{
	char buf[64];
	// The pipe is non-blocking, so reading it while empty fails at once and gives "". Otherwise
	// this read would hang, as the write end is still open.
	ssize_t n = read(fd, buf, sizeof buf);
	return n > 0 ? std::string(buf, n) : "";
}

TEST(Qsm, AttachOnceOrNotAtAll)
{
	Workdir w;
	int p[2];
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);

	// Patience 0: one try, no dots, the text of a missing instance.
	struct qsm *vd = QSM_New();
	ASSERT_EQ(QSM_Arg(vd, 'n', (w.path + "/none").c_str()), 1);
	ASSERT_EQ(QSM_Arg(vd, 't', "0"), 1);
	EXPECT_EQ(QSM_Attach(vd, p[1]), -1);
	EXPECT_EQ(std::string(QSM_Error(vd)),
	    "Could not get hold of quorland, is it running? (looked in " +
	    w.path + "/none; -n names another instance)");
	EXPECT_EQ(drain(p[0]), "");
	QSM_Destroy(&vd);

	// Success at the first poll writes nothing either.
	w.put(MGT, "# 1 1\n");
	vd = QSM_New();
	ASSERT_EQ(QSM_Arg(vd, 'n', w.path.c_str()), 1);
	// An index with a header and no segments is enough to attach. The patience is left at its
	// default here, so the lack of dots comes from succeeding at once.
	EXPECT_EQ(QSM_Attach(vd, p[1]), 0);
	EXPECT_EQ(drain(p[0]), "");
	EXPECT_EQ(segs(vd), "");
	QSM_Destroy(&vd);
	close(p[0]);
	close(p[1]);
}

TEST(Qsm, AttachInterrupted)
{
	// The counters never go back to zero: a process of its own.
	EXPECT_EXIT({
		Workdir w;
		w.put(MGT, "# 1 1\n");
		QSIG_Got_term(SIGTERM);
		struct qsm *vd = QSM_New();
		(void)QSM_Arg(vd, 'n', w.path.c_str());
		int r = QSM_Attach(vd, -1);
		r = r == -1 && !strcmp(QSM_Error(vd), "Attach interrupted");
		QSM_Destroy(&vd);
		w.~Workdir();
		exit(r ? 0 : 1);
	}, ::testing::ExitedWithCode(0), "");
	// This directory has no index, so the interrupt is tested where attaching could not succeed.
	// The explicit destructor call is needed because exit does not destroy local objects and the
	// directory would be left behind.
	EXPECT_EXIT({
		Workdir w;
		QSIG_Got_int(SIGINT);
		struct qsm *vd = QSM_New();
		(void)QSM_Arg(vd, 'n', w.path.c_str());
		(void)QSM_Arg(vd, 't', "off");
		int r = QSM_Attach(vd, -1);
		r = r == -1 && !strcmp(QSM_Error(vd), "Attach interrupted");
		QSM_Destroy(&vd);
		w.~Workdir();
		exit(r ? 0 : 1);
	}, ::testing::ExitedWithCode(0), "");
}

TEST(Qsig, CountersCountAndDefaultsStay)
{
	// Arming changes signal handling for the whole process, so this too runs in a child. raise
	// returns after the handler has run, so the counts can be read directly. Passing a null action
	// to sigaction just queries the handler.
	EXPECT_EXIT({
		struct sigaction sa;
		QSIG_Arm_hup();
		QSIG_Arm_usr1();
		sig_atomic_t seen = QSIG_hup;
		raise(SIGHUP);
		raise(SIGHUP);
		raise(SIGUSR1);
		// Never armed: the default action stays.
		sigaction(SIGTERM, nullptr, &sa);
		exit(QSIG_hup == seen + 2 && QSIG_usr1 == 1 &&
		    QSIG_int == 0 && sa.sa_handler == SIG_DFL ? 0 : 1);
	}, ::testing::ExitedWithCode(0), "");
}

}  // namespace
