// Every example of the language reference: a "qcl" block passes the checks,
// a "qcl-fails" block fails with exactly the diagnostic in the block after
// it.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qcc_check_test.h"

struct Example {
	std::string	text;
	bool		fails;
	std::string	diag;
	// Line of the opening fence, counted from 1, so that a failure message points at the example
	// in docs/qcl.md.
	unsigned	line;
};

static std::vector<Example>
examples(const std::string &doc)
{
	std::vector<Example> v;
	std::istringstream in(doc);
	// Points into the last element of v. The closing fence sets it back to NULL before another
	// push_back can move the elements.
	std::string l, *into = NULL;
	unsigned n = 0;
	bool want_diag = false;

	while (std::getline(in, l)) {
		n++;
		if (into != NULL) {
			if (l == "```") {
				into = NULL;
				continue;
			}
			*into += l + "\n";
			continue;
		}
		if (l == "```qcl" || l == "```qcl-fails") {
			v.push_back({ "", l == "```qcl-fails", "", n });
			into = &v.back().text;
			want_diag = v.back().fails;
		} else if (l == "```" && want_diag) {
			// A plain block counts as a diagnostic only while a failing example waits for one.
			// Prose in between is skipped, and a new example drops the wait.
			into = &v.back().diag;
			want_diag = false;
		}
	}
	return (v);
}

TEST(QccDocs, ExamplesCheckAsShown)
{
	std::string doc = read_file(std::string(QUORLAN_SOURCE_DIR) +
	    "/docs/qcl.md");
	std::vector<Example> v = examples(doc);
	unsigned nfail = 0;

	ASSERT_GE(v.size(), 8U);
	for (const Example &x : v) {
		CheckResult r = check_text(x.text, "example");
		if (!x.fails) {
			EXPECT_EQ(r.rc, 0) << "docs/qcl.md:" << x.line << "\n"
			    << r.error;
			EXPECT_EQ(r.warnings, "") << "docs/qcl.md:" << x.line;
			continue;
		}
		nfail++;
		EXPECT_EQ(r.rc, -1) << "docs/qcl.md:" << x.line;
		// A failing example with no plain block after it leaves diag empty and is caught here.
		EXPECT_NE(x.diag, "") << "docs/qcl.md:" << x.line;
		EXPECT_EQ(r.error, x.diag) << "docs/qcl.md:" << x.line;
	}
	EXPECT_GE(nfail, 4U);
}
