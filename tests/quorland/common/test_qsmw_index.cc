// The segment writer against an index that is no longer its own file
// (removed, a FIFO, a link, a directory): it says so through its
// complaint hook, writes the index whole again, and never aborts, waits
// or writes through the name.

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qsmw.h"
#include "support/qsl_env.h"

namespace {

std::vector<std::string> complaints;

void
collect(const char *msg)
{
	complaints.push_back(msg);
}

struct Row {
	const char *name;
	// Puts something else in the index's place (dir, index path, a
	// victim file outside the directory).
	std::function<void(const std::string &, const std::string &,
	    const std::string &)> spoil;
	// Whether the next change can write the index whole at once.
	bool mended_at_once;
};

void
PrintTo(const Row &r, std::ostream *os)
{
	*os << r.name;
}

const Row rows[] = {
	{"removed",
	    [](const std::string &, const std::string &idx,
	    const std::string &) { ASSERT_EQ(unlink(idx.c_str()), 0); },
	    true},
	{"a FIFO no one reads",
	    [](const std::string &, const std::string &idx,
	    const std::string &) {
		ASSERT_EQ(unlink(idx.c_str()), 0);
		ASSERT_EQ(mkfifo(idx.c_str(), 0666), 0);
	    }, true},
	{"a link to a file outside",
	    [](const std::string &, const std::string &idx,
	    const std::string &victim) {
		ASSERT_EQ(unlink(idx.c_str()), 0);
		ASSERT_EQ(symlink(victim.c_str(), idx.c_str()), 0);
	    }, true},
	{"a directory",
	    [](const std::string &, const std::string &idx,
	    const std::string &) {
		ASSERT_EQ(unlink(idx.c_str()), 0);
		ASSERT_EQ(mkdir(idx.c_str(), 0755), 0);
	    }, false},
};

class Spoiled : public ::testing::TestWithParam<Row> {
protected:
	std::string dir, victim;
	struct qsmw *sc = nullptr;
	qsmw_complain_f *was = nullptr;

	void SetUp() override {
		char tmpl[] = "/tmp/qsmw-spoil.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		qsl_test_rm_on_death(dir);
		ASSERT_EQ(mkdir((dir + "/d").c_str(), 0755), 0);
		victim = dir + "/victim";
		FILE *f = fopen(victim.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs("VICTIM\n", f);
		fclose(f);
		int fd = open((dir + "/d").c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GT(fd, 0);
		complaints.clear();
		was = qsmw_complain;
		qsmw_complain = collect;
		sc = QSMW_New(fd, 0640, QSMW_INDEX_NAME);
	}
	void TearDown() override {
		if (sc != nullptr)
			QSMW_Destroy(&sc);
		qsmw_complain = was;
		std::string cmd = "rm -rf '" + dir + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}
	std::string idx() const { return dir + "/d/" QSMW_INDEX_NAME; }
	std::string read(const std::string &p) const {
		std::string s;
		int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
		if (fd < 0)
			return "<none>";
		char b[4096];
		ssize_t n;
		while ((n = ::read(fd, b, sizeof b)) > 0)
			s.append(b, (size_t)n);
		close(fd);
		return s;
	}
	// The index's "+" lines' categories and ids, in order.
	std::string listed() const {
		std::string s = read(idx()), out;
		size_t b = 0, e;
		while ((e = s.find('\n', b)) != std::string::npos) {
			std::string l = s.substr(b, e - b);
			b = e + 1;
			if (l[0] != '+')
				continue;
			// "+ file off len category id"
			size_t c = 0;
			for (int i = 0; i < 4; i++)
				c = l.find(' ', c) + 1;
			if (!out.empty())
				out += ',';
			out += l.substr(c);
		}
		return out;
	}
	bool regular() const {
		struct stat st;
		return lstat(idx().c_str(), &st) == 0 && S_ISREG(st.st_mode);
	}
};

TEST_P(Spoiled, ComplainedRewrittenNothingLost)
{
	const Row &r = GetParam();
	void *a, *b, *c;

	a = QSMW_Allocf(sc, nullptr, "Stat", 64, "A");
	b = QSMW_Allocf(sc, nullptr, "Stat", 64, "B");
	ASSERT_EQ(listed(), "Stat A,Stat B");
	ASSERT_TRUE(complaints.empty());

	r.spoil(dir + "/d", idx(), victim);
	c = QSMW_Allocf(sc, nullptr, "Arg", 64, "C");
	ASSERT_NE(c, nullptr);
	ASSERT_EQ(complaints.size(), r.mended_at_once ? 1u : 2u);
	EXPECT_NE(complaints[0].find(QSMW_INDEX_NAME), std::string::npos)
	    << complaints[0];
	EXPECT_EQ(read(victim), "VICTIM\n");
	if (!r.mended_at_once) {
		// Still in the way: said again at every change, never an
		// abort; once it is gone, the index comes back whole.
		QSMW_Free(sc, &a);
		EXPECT_EQ(complaints.size(), 3u);
		ASSERT_EQ(rmdir(idx().c_str()), 0);
		void *d = QSMW_Allocf(sc, nullptr, "Stat", 64, "D");
		EXPECT_EQ(complaints.size(), 3u);
		EXPECT_TRUE(regular());
		EXPECT_EQ(listed(), "Stat B,Arg C,Stat D");
		QSMW_Free(sc, &d);
	} else {
		EXPECT_TRUE(regular());
		EXPECT_EQ(listed(), "Stat A,Stat B,Arg C");
		// Back to appending: one line more, no complaint.
		QSMW_Free(sc, &a);
		EXPECT_EQ(complaints.size(), 1u);
		EXPECT_EQ(listed(), "Stat A,Stat B,Arg C");
		EXPECT_NE(read(idx()).find("\n- "), std::string::npos);
	}
	EXPECT_EQ(read(victim), "VICTIM\n");
	QSMW_Free(sc, &b);
	QSMW_Free(sc, &c);
}

INSTANTIATE_TEST_SUITE_P(Qsmw, Spoiled, ::testing::ValuesIn(rows),
    [](const ::testing::TestParamInfo<Row> &i) {
	    std::string n;
	    for (const char *p = i.param.name; *p != '\0'; p++)
		    if (isalnum((unsigned char)*p))
			    n += *p;
	    return n;
    });

}  // namespace
