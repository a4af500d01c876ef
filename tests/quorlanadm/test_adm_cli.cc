// quorlanadm's helpers: -t values, the joined command line, the answers the
// interactive mode still waits for, and the command list of "help -j".

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <vector>

#include "adm_cli.h"
#include "qjsn.h"

// Runs the command-line helpers over tables of inputs, with the row's input or label in the
// failure message where a table loops. The pending-answer cases replay a session against one state
// that carries over from step to step. The help cases parse a JSON reply and flatten its command
// list to strings, so one comparison covers content and order.
TEST(AdmTimeout, Table)
{
	struct {
		const char *arg;
		int ok;
		double want;
	} rows[] = {
		{"5", 1, 5.0},
		{"0", 1, 0.0},
		{"2.5", 1, 2.5},
		{"1e1", 1, 10.0},
		{"-1", 0, 0},
		{"5x", 0, 0},
		{"", 0, 0},
		{"inf", 0, 0},
		{"nan", 0, 0},
		{"1 ", 0, 0},
	};
	for (const auto &r : rows) {
		// No row parses to 99, so a rejected argument such as "5x" must also leave the caller's
		// value untouched.
		double t = 99.0;
		int i = ADM_ParseTimeout(r.arg, &t);
		EXPECT_EQ(i == 0, r.ok != 0) << r.arg;
		EXPECT_EQ(t, r.ok ? r.want : 99.0) << r.arg;
	}
}

TEST(AdmJoin, Words)
{
	const char *av[] = {"param.set", "ttl", "10"};
	char *p = ADM_JoinWords(3, av);
	EXPECT_STREQ(p, "param.set ttl 10\n");
	free(p);
	// The count limits the join, not the array: the two further words must stay out.
	p = ADM_JoinWords(1, av);
	EXPECT_STREQ(p, "param.set\n");
	free(p);
}

// Lines typed in order, and after each whether an answer is owed; "<a>"
// stands for an answer arriving.
TEST(AdmPending, Lines)
{
	struct {
		const char *what;
		std::vector<const char *> steps;
		std::vector<int> owed;
	} rows[] = {
		{"one command", {"ping", "<a>"}, {1, 0}},
		{"blank lines get no answer", {"", "  \t", "ping", "", "<a>"},
		 {0, 0, 1, 1, 0}},
		{"two commands, two answers", {"ping", "status", "<a>", "<a>"},
		 {1, 1, 1, 0}},
		{"here-document answered after its end",
		 {"qcl.inline p << EOF", "line 1", "", "EOF", "<a>"},
		 {1, 1, 1, 1, 0}},
		{"terminator at the end of a body line",
		 {"x << END", "abcEND", "ping", "<a>", "<a>"},
		 {1, 1, 1, 1, 0}},
		{"<< without a word is a plain line",
		 {"x <<", "ping", "<a>", "<a>"}, {1, 1, 1, 0}},
		{"<<word is not a here-document", {"x <<EOF", "<a>", "ping"},
		 {1, 0, 1}},
		{"an extra answer never goes below zero", {"<a>", "ping"},
		 {0, 1}},
	};
	for (const auto &r : rows) {
		struct adm_pending ap = {};
		ASSERT_EQ(r.steps.size(), r.owed.size()) << r.what;
		for (size_t i = 0; i < r.steps.size(); i++) {
			if (std::string(r.steps[i]) == "<a>")
				ADM_Answered(&ap);
			else
				ADM_Sent(&ap, r.steps[i]);
			// The answer is yes or no, not a count: after "ping" and "status" two answers are
			// owed, after one "<a>" a single one, and both give 1.
			EXPECT_EQ(ADM_Outstanding(&ap), r.owed[i])
			    << r.what << " step " << i;
		}
		free(ap.heredoc_end);
	}
}

static std::vector<std::string>
names(const char *json)
{
	std::vector<std::string> v;
	const char *err;
	struct qjsn *doc = qjsn_parse(json, &err);

	if (doc == nullptr)
		return {"<parse error>"};
	const struct qjsn_val *c = ADM_HelpCommands(doc->value);
	if (c == nullptr)
		v.push_back("<no list>");
	for (; c != nullptr; c = QTAILQ_NEXT(c, list)) {
		const struct qjsn_val *r = ADM_HelpRequest(c);
		// A skipped entry keeps its place as a marker. The strings are copies, so they outlive the
		// document deleted below.
		v.push_back(r != nullptr ? r->value : "<skip>");
	}
	qjsn_delete(&doc);
	return v;
}

TEST(AdmHelpJson, Table)
{
	using V = std::vector<std::string>;
	EXPECT_EQ(names("[2, [\"help\", \"-j\"], 1.5,"
	    " {\"request\": \"ping\", \"syntax\": \"ping\"},"
	    " {\"request\": \"param.set\"}]"), (V{"ping", "param.set"}));
	EXPECT_EQ(names("[2, [\"help\"], 1]"), (V{"<no list>"}));
	// "request" counts only as the first member and with a string value, so the first three
	// entries are skipped without ending the walk.
	EXPECT_EQ(names("[2, [\"help\"], 1, {\"syntax\": \"x\", \"request\": \"y\"},"
	    " {\"request\": 3}, [\"request\"], {\"request\": \"ok\"}]"),
	    (V{"<skip>", "<skip>", "<skip>", "ok"}));
	EXPECT_EQ(names("{\"request\": \"ping\"}"), (V{"<no list>"}));
	EXPECT_EQ(names("[\"2\", [], 1, {\"request\": \"ping\"}]"),
	    (V{"<no list>"}));
	EXPECT_EQ(names("[2, {}, 1, {\"request\": \"ping\"}]"),
	    (V{"<no list>"}));
	EXPECT_EQ(names("[2, []]"), (V{"<no list>"}));
}
