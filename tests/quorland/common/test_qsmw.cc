// Tests of the shared-memory segment writer: the index text other programs
// follow, cluster file names and sizes, and when the index is rewritten.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qsmw.h"
#include "support/qsl_env.h"

namespace {

class Qsmw : public ::testing::Test {
protected:
	std::string dir;
	struct qsmw *sc = nullptr;
	time_t t0 = 0;

	void SetUp() override {
		char tmpl[] = "/tmp/qsmw-test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		qsl_test_rm_on_death(dir);
		t0 = time(nullptr);
		int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GT(fd, 0);
		sc = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	}
	void TearDown() override {
		if (sc != nullptr)
			QSMW_Destroy(&sc);
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
	std::string path(const std::string &fn) const { return dir + "/" + fn; }
	std::string index() const {
		std::string s;
		FILE *f = fopen(path(QSMW_INDEX_NAME).c_str(), "r");
		if (f == nullptr)
			return "<missing>";
		char b[4096];
		size_t n;
		while ((n = fread(b, 1, sizeof b, f)) > 0)
			s.append(b, n);
		fclose(f);
		return s;
	}
	ino_t index_inode() const {
		struct stat st;
		EXPECT_EQ(stat(path(QSMW_INDEX_NAME).c_str(), &st), 0);
		return st.st_ino;
	}
	// The cluster file name of the index line "+ <fn> ...".
	static std::string fn_of(const std::string &line) {
		return line.substr(2, line.find(' ', 2) - 2);
	}
	std::vector<std::string> lines() const {
		std::vector<std::string> v;
		std::string s = index();
		size_t b = 0, e;
		while ((e = s.find('\n', b)) != std::string::npos) {
			v.push_back(s.substr(b, e - b + 1));
			b = e + 1;
		}
		return v;
	}
	bool exists(const std::string &fn) const {
		return access(path(fn).c_str(), F_OK) == 0;
	}
	off_t fsize(const std::string &fn) const {
		struct stat st;
		if (stat(path(fn).c_str(), &st) != 0)
			return -1;
		return st.st_size;
	}
};

// Whether fn is "_.<prefix>.<16 lower-case hex digits>".
bool
page_name(const std::string &fn, const std::string &prefix)
{
	std::string head = "_." + prefix + ".";
	if (fn.size() != head.size() + 16 || fn.compare(0, head.size(), head))
		return false;
	return fn.find_first_not_of("0123456789abcdef", head.size()) ==
	    std::string::npos;
}

TEST_F(Qsmw, FreshIndexHoldsOnlyTheHead)
{
	std::string s = index();
	long pid = 0, birth = 0;
	int end = 0;
	ASSERT_EQ(sscanf(s.c_str(), "# %ld %ld\n%n", &pid, &birth, &end), 2);
	EXPECT_EQ((size_t)end, s.size()) << s;
	EXPECT_EQ(s, "# " + std::to_string(pid) + " " + std::to_string(birth) +
	    "\n");
	EXPECT_EQ(pid, (long)getpid());
	EXPECT_GE(birth, (long)t0 - 1);
	EXPECT_LE(birth, (long)time(nullptr));
}

TEST_F(Qsmw, SegmentOfItsOwnFile)
{
	std::string h = index();
	char *p = (char *)QSMW_Allocf(sc, nullptr, "Log", 100, "%s-%d", "id", 7);
	ASSERT_NE(p, nullptr);
	std::vector<std::string> v = lines();
	ASSERT_EQ(v.size(), 2u);
	EXPECT_EQ(v[0], h);
	std::string fn = fn_of(v[1]);
	EXPECT_TRUE(page_name(fn, "Log")) << fn;
	EXPECT_EQ(v[1], "+ " + fn + " 0 104 Log id-7\n");
	EXPECT_EQ(fsize(fn), sysconf(_SC_PAGESIZE));

	// Zero-filled, and the mapping is the file others read.
	for (int i = 0; i < 104; i++)
		ASSERT_EQ(p[i], 0) << i;
	memcpy(p, "hello", 5);
	char b[6] = {};
	int fd = open(path(fn).c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(pread(fd, b, 5, 0), 5);
	close(fd);
	EXPECT_STREQ(b, "hello");

	void *vp = p;
	QSMW_Free(sc, &vp);
	EXPECT_EQ(vp, nullptr);
	EXPECT_EQ(index(), h + "+ " + fn + " 0 104 Log id-7\n" +
	    "- " + fn + " 0 104 Log id-7\n");
	EXPECT_FALSE(exists(fn));
}

TEST_F(Qsmw, NamedClusterAndItsSegments)
{
	long ps = sysconf(_SC_PAGESIZE);
	std::string h = index();
	struct qsmw_cluster *qc = QSMW_NewCluster(sc, 1000, "QSC_cluster");
	ASSERT_NE(qc, nullptr);
	std::vector<std::string> v = lines();
	ASSERT_EQ(v.size(), 2u);
	std::string fn = fn_of(v[1]);
	EXPECT_TRUE(page_name(fn, "QSC_cluster")) << fn;
	// Empty category and id: two spaces before the newline.
	EXPECT_EQ(v[1], "+ " + fn + " 0 " + std::to_string(ps) + "  \n");

	void *a = QSMW_Allocf(sc, qc, "Stat", 20, "%s", "A");
	void *b = QSMW_Allocf(sc, qc, "Stat", 8, "%s", "B");
	EXPECT_EQ((char *)b - (char *)a, 24);
	v = lines();
	ASSERT_EQ(v.size(), 4u);
	EXPECT_EQ(v[2], "+ " + fn + " 16 24 Stat A\n");
	EXPECT_EQ(v[3], "+ " + fn + " 40 8 Stat B\n");

	// The creator's reference keeps the cluster after its segments go.
	QSMW_Free(sc, &a);
	QSMW_Free(sc, &b);
	EXPECT_TRUE(exists(fn));
	// Space given back is not handed out again.
	void *c = QSMW_Allocf(sc, qc, "Stat", 8, "%s", "C");
	EXPECT_EQ(lines().back(), "+ " + fn + " 48 8 Stat C\n");
	QSMW_Free(sc, &c);

	QSMW_DestroyCluster(sc, &qc);
	EXPECT_EQ(qc, nullptr);
	EXPECT_FALSE(exists(fn));
	EXPECT_EQ(lines().back(), "- " + fn + " 0 " + std::to_string(ps) +
	    "  \n");
}

// Removals append "-" lines until ten are pending and they are at least half
// of the live segments; then the index is rewritten whole, by rename.
TEST_F(Qsmw, RewriteRule)
{
	static const struct {
		int	nseg;
		int	rewrite_at;	// the removal that rewrites
	} cases[] = {
		{ 31, 11 },	// 20 left after the eleventh
		{ 40, 14 },	// 2 * 13 >= 26
		{ 12, 11 },
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.nseg);
		if (sc != nullptr)
			QSMW_Destroy(&sc);
		int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GT(fd, 0);
		sc = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
		std::string h = index();

		std::vector<void *> segs;
		std::vector<std::string> plus;
		for (int i = 0; i < tc.nseg; i++) {
			segs.push_back(QSMW_Allocf(sc, nullptr, "T", 8,
			    "%d", i));
			plus.push_back(lines().back());
		}
		for (int k = 1; k < tc.rewrite_at; k++) {
			ino_t ino = index_inode();
			QSMW_Free(sc, &segs[k - 1]);
			ASSERT_EQ(index_inode(), ino) << k;
			std::string minus = plus[k - 1];
			minus[0] = '-';
			ASSERT_EQ(lines().back(), minus) << k;
		}
		ino_t ino = index_inode();
		QSMW_Free(sc, &segs[tc.rewrite_at - 1]);
		EXPECT_NE(index_inode(), ino);
		std::string want = h;
		for (int i = tc.rewrite_at; i < tc.nseg; i++)
			want += plus[i];
		EXPECT_EQ(index(), want);
		// Nothing but the index is left over from the rewrite.
		int files = 0;
		for (int i = 0; i < tc.nseg; i++)
			if (exists(fn_of(plus[i])))
				files++;
		EXPECT_EQ(files, tc.nseg - tc.rewrite_at);

		// Pending removals start again from nothing.
		if (tc.rewrite_at < tc.nseg) {
			ino = index_inode();
			QSMW_Free(sc, &segs[tc.rewrite_at]);
			EXPECT_EQ(index_inode(), ino);
			std::string minus = plus[tc.rewrite_at];
			minus[0] = '-';
			EXPECT_EQ(lines().back(), minus);
		}
		for (size_t i = tc.rewrite_at + 1; i < segs.size(); i++)
			QSMW_Free(sc, &segs[i]);
	}
	std::string cmd = "ls -A '" + dir + "' | grep -v '^_.index$' | wc -l";
	FILE *f = popen(cmd.c_str(), "r");
	ASSERT_NE(f, nullptr);
	int n = -1;
	EXPECT_EQ(fscanf(f, "%d", &n), 1);
	pclose(f);
	EXPECT_EQ(n, 0);
}

TEST_F(Qsmw, DestroyRemovesTheIndexButLeavesMappings)
{
	char *p = (char *)QSMW_Allocf(sc, nullptr, "Panic", 64, "%s", "x");
	std::string fn = fn_of(lines().back());
	QSMW_Destroy(&sc);
	EXPECT_EQ(sc, nullptr);
	EXPECT_FALSE(exists(QSMW_INDEX_NAME));
	// Its user may still write to it until the process ends.
	EXPECT_TRUE(exists(fn));
	p[0] = 'x';
	munmap(p, sysconf(_SC_PAGESIZE));
}

using QsmwDeath = Qsmw;

TEST_F(QsmwDeath, Misuse)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		struct qsmw_cluster *qc = QSMW_NewCluster(sc, 100, "C");
		(void)QSMW_Allocf(sc, qc, "Stat", 8192, "%s", "big");
	}, "qc->len");
	EXPECT_DEATH({
		int x;
		void *vp = &x;
		QSMW_Free(sc, &vp);
	}, "seg");
	// Readers split the index into words: no ident or category may hold
	// a line end, a blank, a quote or a backslash.
	for (const char *bad : {"two\nlines", "a b", "a\tb", "a\"b", "a\\b"}) {
		EXPECT_DEATH({
			(void)QSMW_Allocf(sc, nullptr, "Stat", 8, "%s", bad);
		}, "strpbrk") << bad;
	}
	EXPECT_DEATH({
		(void)QSMW_Allocf(sc, nullptr, "St at", 8, "%s", "x");
	}, "strpbrk");
}

}
