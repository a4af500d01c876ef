// The program corpus: every program under ok/ passes the checks without a
// word, every one under err/ fails with exactly the diagnostic beside it.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qcc_check_test.h"

static std::vector<std::string>
programs(const char *sub)
{
	std::vector<std::string> v;
	DIR *d = opendir(corpus_dir(sub).c_str());
	struct dirent *de;
	std::string n;

	if (d == NULL)
		return (v);
	while ((de = readdir(d)) != NULL) {
		n = de->d_name;
		if (n.size() > 4 && n.compare(n.size() - 4, 4, ".qcl") == 0)
			v.push_back(n);
	}
	closedir(d);
	std::sort(v.begin(), v.end());
	return (v);
}

TEST(QccCorpus, OkProgramsPass)
{
	std::vector<std::string> v = programs("ok");

	ASSERT_GE(v.size(), 25U);
	for (const std::string &n : v) {
		CheckResult r = check_text(read_file(corpus_dir("ok/") + n),
		    n.c_str());
		EXPECT_EQ(r.rc, 0) << n << ":\n" << r.error;
		EXPECT_EQ(r.warnings, "") << n;
	}
}

TEST(QccCorpus, ErrProgramsFailWithTheirDiagnostic)
{
	std::vector<std::string> v = programs("err");
	std::string base;

	ASSERT_GE(v.size(), 14U);
	for (const std::string &n : v) {
		base = n.substr(0, n.size() - 4);
		CheckResult r = check_text(read_file(corpus_dir("err/") + n),
		    n.c_str());
		EXPECT_EQ(r.rc, -1) << n;
		EXPECT_EQ(r.error, read_file(corpus_dir("err/") + base +
		    ".err")) << n;
	}
}

// The minimal program the compiler's next stage builds on.
TEST(QccCorpus, Minimal)
{
	EXPECT_EQ(read_file(corpus_dir("ok/minimal.qcl")),
	    "qcl 4.1;\nbackend default none;\n");
}
