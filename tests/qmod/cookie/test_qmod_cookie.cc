// The cookie module called in-process: headers taken apart as written,
// pairs set, read and deleted, lists and regular expressions that keep or
// filter, the header rebuilt, workspace shortage, and random well-formed
// headers against Python's http.cookies (cookie_ref.py).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qre.h"

#include "py_oracle.h"
#include "qmod_env.h"

extern "C" {
#include "qmod_cookie_if.h"
}

namespace {

// Gives each test an environment with a task slot, through which all calls of one test share one
// cookie list. Debug records are let through while a test runs, and compiled expressions are kept
// until it ends.
class Cookie : public ::testing::Test {
protected:
	qmod_env env;
	struct qmod_priv *task = nullptr;
	std::vector<qre_t *> res;
	static constexpr const char *id = "cookie test";

	void SetUp() override {
		// The module's debug records are what these tests read.
		qsl_test_params.qsl_mask[SLT_Debug >> 3] &=
		    (uint8_t)~(0x80U >> (SLT_Debug & 7));
		// The parameters' defaults.
		qsl_test_params.qre_limits.match = 10000;
		// The limits are in a global structure, so a test that changes them has to put them back,
		// as FailedMatchStopsTheWalk does.
		qsl_test_params.qre_limits.depth = 20;
		task = QRT_priv_task(&env.ctx, id);
		// A fatal failure in SetUp makes gtest skip the test's body, so no test runs with a null
		// slot.
		ASSERT_NE(nullptr, task);
	}
	void TearDown() override {
		env.end_task();
		for (qre_t *re : res)
			QRE_free(&re);
		// The mask is global too; setting the bit again hides debug records from whatever test
		// runs next.
		qsl_test_params.qsl_mask[SLT_Debug >> 3] |=
		    (uint8_t)(0x80U >> (SLT_Debug & 7));
	}

	void parse(const char *h) { qmod_parse(&env.ctx, task, h); }
	std::string str() {
		// NULL and an empty header are different results, and a std::string can't be built from
		// NULL, hence the marker text.
		const char *s = qmod_get_string(&env.ctx, task);
		return (s != NULL ? s : "(null)");
	}
	QCL_REGEX re(const char *p) {
		int err, off;
		qre_t *r = QRE_compile(p, 0, &err, &off, 0);
		// ASSERT_NE would not compile here, as gtest's fatal checks need a function that returns
		// void.
		EXPECT_NE(nullptr, r) << p;
		res.push_back(r);
		return (r);
	}
};

TEST_F(Cookie, ParseAsWritten)
{
	static const struct {
		const char *header;
		const char *pairs;
		// Counts the pairs read, not those left in the list: "a=1; a=2" counts 2 and keeps one,
		// and "a=; b=2" counts 2 although the empty a is dropped. A name runs up to the next
		// equals sign, even over a semicolon, so "x; b=2" is one pair named "x; b". A value runs
		// up to the semicolon and may hold more equals signs. Blanks are dropped only in front of
		// a name.
		int parsed;
	} rows[] = {
		{ "a=1; b=2;c=3", "a=1; b=2; c=3", 3 },
		{ "a=1; a=2", "a=2", 2 },
		{ "a=1; b=2; a=3", "a=3; b=2", 3 },
		{ "a=; b=2", "b=2", 2 },
		{ "x; b=2", "x; b=2", 1 },
		{ "a=1; junk", "a=1", 1 },
		{ "  a = 1 ;b=x=y", "a = 1 ; b=x=y", 2 },
		{ "a=1;", "a=1", 1 },
		{ "a=1;;b=2", "a=1; ;b=2", 2 },
		{ "=1; b=2", "b=2", 2 },
		{ "\t\r\n a=\t", "a=\t", 1 },
		{ "novalue", "", 0 },
	};

	for (const auto &r : rows) {
		// Starts each row with an empty list and, with the records read off next, an empty log, so
		// that the single record expected below is this parse's own.
		qmod_clean(&env.ctx, task);
		(void)env.records();
		parse(r.header);
		EXPECT_EQ(r.pairs, str()) << r.header;
		EXPECT_EQ(std::vector<std::string>({"cookie: parsed " +
		    std::to_string(r.parsed) + " cookies."}),
		    env.texts(SLT_Debug)) << r.header;
	}
	EXPECT_EQ("", env.failure());
}

TEST_F(Cookie, ParseReplacesOrKeeps)
{
	parse("a=1; b=2");
	// A second header replaces the first one's pairs instead of adding to them.
	parse("c=3");
	EXPECT_EQ("c=3", str());
	(void)env.records();
	// An empty or missing header is no header at all: it is logged, and the list stays as it was.
	parse("");
	parse(NULL);
	EXPECT_EQ("c=3", str());
	EXPECT_EQ(std::vector<std::string>({"cookie: nothing to parse",
	    "cookie: nothing to parse"}), env.texts(SLT_Debug));
}

TEST_F(Cookie, SetGetDelete)
{
	EXPECT_EQ("", str());
	qmod_set(&env.ctx, task, "a", "1");
	qmod_set(&env.ctx, task, "b", "2");
	// Setting a name again changes the value in its old place, so a stays in front of b.
	qmod_set(&env.ctx, task, "a", "3");
	// From the empty c to the NULL d, these calls store nothing and don't fail the request either.
	qmod_set(&env.ctx, task, "c", "");
	qmod_set(&env.ctx, task, "", "x");
	qmod_set(&env.ctx, task, NULL, "x");
	qmod_set(&env.ctx, task, "d", NULL);
	EXPECT_EQ("a=3; b=2", str());

	EXPECT_TRUE(qmod_isset(&env.ctx, task, "a"));
	EXPECT_FALSE(qmod_isset(&env.ctx, task, "A"));
	EXPECT_FALSE(qmod_isset(&env.ctx, task, "c"));
	EXPECT_FALSE(qmod_isset(&env.ctx, task, ""));
	EXPECT_FALSE(qmod_isset(&env.ctx, task, NULL));
	EXPECT_STREQ("2", qmod_get(&env.ctx, task, "b"));
	// Names are compared whole: b is no match for "bb", nor is the text of a pair for its name.
	EXPECT_EQ(nullptr, qmod_get(&env.ctx, task, "bb"));
	EXPECT_EQ(nullptr, qmod_get(&env.ctx, task, "a=3"));
	EXPECT_EQ(nullptr, qmod_get(&env.ctx, task, NULL));

	qmod_delete(&env.ctx, task, "a");
	qmod_delete(&env.ctx, task, "zz");
	qmod_delete(&env.ctx, task, NULL);
	EXPECT_EQ("b=2", str());
	qmod_clean(&env.ctx, task);
	EXPECT_EQ("", str());
	EXPECT_EQ("", env.failure());
}

TEST_F(Cookie, KeepAndFilterLists)
{
	static const struct {
		// Names are separated by commas. Blanks in front of a name are skipped, but one behind it
		// belongs to the name, so "a, b ,c" picks "b =4" and leaves "b=2". Order in the list
		// doesn't matter, as the pairs stay in the header's order. An empty or NULL list names
		// nothing: keep then removes all pairs and filter none.
		const char *list;
		const char *keep, *filter;
	} rows[] = {
		{ "a, b ,c", "a=1; c=3; b =4", "b=2" },
		{ "b ", "b =4", "a=1; b=2; c=3" },
		{ ",,a,,", "a=1", "b=2; c=3; b =4" },
		{ " c,  a", "a=1; c=3", "b=2; b =4" },
		{ "", "", "a=1; b=2; c=3; b =4" },
		{ NULL, "", "a=1; b=2; c=3; b =4" },
		{ "a=1", "", "a=1; b=2; c=3; b =4" },
		{ "A,B,C", "", "a=1; b=2; c=3; b =4" },
	};

	for (const auto &r : rows) {
		parse("a=1; b=2;c=3; b =4");
		qmod_keep(&env.ctx, task, r.list);
		EXPECT_EQ(r.keep, str()) << (r.list ? r.list : "NULL");
		// Keep has already removed pairs, so filter needs the full header again.
		parse("a=1; b=2;c=3; b =4");
		qmod_filter(&env.ctx, task, r.list);
		EXPECT_EQ(r.filter, str()) << (r.list ? r.list : "NULL");
	}
}

TEST_F(Cookie, RegularExpressions)
{
	parse("sess=1; _ga=2; _gid=3; theme=dark");
	(void)env.records();
	EXPECT_STREQ("2", qmod_get_re(&env.ctx, task, re("^_g")));
	// The walk stops at the first match: _gid would match too, but is not even checked.
	EXPECT_EQ(std::vector<std::string>({"cookie: checking sess",
	    "cookie: checking _ga"}), env.texts(SLT_Debug));
	EXPECT_EQ(nullptr, qmod_get_re(&env.ctx, task, re("^x")));
	// Without a match all four names are checked.
	EXPECT_EQ(4u, env.texts(SLT_Debug).size());

	qmod_filter_re(&env.ctx, task, re("^_g"));
	EXPECT_EQ("sess=1; theme=dark", str());
	EXPECT_EQ(std::vector<std::string>({
	    "Removing matching cookie _ga (value: 2)",
	    "Removing matching cookie _gid (value: 3)"}),
	    env.texts(SLT_Debug));
	// The expression is not anchored, so "e" is found in both sess and theme. Nothing is removed
	// and nothing logged, which is why the record expected further down is theme's alone.
	qmod_keep_re(&env.ctx, task, re("e"));
	EXPECT_EQ("sess=1; theme=dark", str());
	qmod_keep_re(&env.ctx, task, re("^s"));
	EXPECT_EQ("sess=1", str());
	EXPECT_EQ(std::vector<std::string>({
	    "Removing cookie theme (value: dark)"}), env.texts(SLT_Debug));
	EXPECT_EQ("", env.failure());
}

// A match that fails the call leaves the pairs it had not decided on.
TEST_F(Cookie, FailedMatchStopsTheWalk)
{
	parse("ab=1; aaaaaaaaaaaaaaaaaaaaaaaaaaaaac=2; c=3");
	// The long name fits a run of a's up to its final c, and the ways to divide that run into a
	// and aa grow exponentially. Backtracking through them exceeds the match limit of 100 set
	// below, while "ab" matches at once.
	QCL_REGEX r = re("^ab$|^(a|aa)+$");
	struct qre_limits saved = qsl_test_params.qre_limits;
	qsl_test_params.qre_limits.match = 100;
	qmod_keep_re(&env.ctx, task, r);
	// Put back before the checks, so that later tests get the usual limits whatever happens here.
	qsl_test_params.qre_limits = saved;
	EXPECT_EQ(0u, env.failure().find("Regexp matching failed: "));
	// c=3 doesn't match, so it would be gone had the walk gone on past the failure.
	EXPECT_EQ("ab=1; aaaaaaaaaaaaaaaaaaaaaaaaaaaaac=2; c=3", str());
}

TEST_F(Cookie, FormatDate)
{
	// The last argument is a number of seconds added to the time: 784111777 is 6 November 1994,
	// and 86400 moves it on by one day.
	EXPECT_STREQ("Mon, 07 Nov 1994 08:49:37 GMT",
	    qmod_format_date(&env.ctx, task, 784111777, 86400));
	EXPECT_STREQ("Thu, 01 Jan 1970 00:00:00 GMT",
	    qmod_format_date(&env.ctx, task, 10, -10));
}

// Picks one tag's texts from records already fetched, so that two tags can be checked from a
// single reading of the log.
std::vector<std::string>
texts_of(const std::vector<qrt_logrec> &recs, unsigned tag)
{
	std::vector<std::string> v;
	for (const qrt_logrec &r : recs)
		if (r.tag == tag)
			v.push_back(r.text);
	return (v);
}

TEST_F(Cookie, WorkspaceShortage)
{
	parse("a=1; b=2");
	(void)env.records();

	// Every pair on the workspace, then no room for a value.
	ASSERT_EQ(0u, env.squeeze(0));
	qmod_set(&env.ctx, task, "a", "new");
	// A set that finds no room must leave the old value readable.
	EXPECT_STREQ("1", qmod_get(&env.ctx, task, "a"));
	qmod_set(&env.ctx, task, "c", "3");
	EXPECT_EQ(nullptr, qmod_get(&env.ctx, task, "c"));
	EXPECT_EQ(nullptr, qmod_get_string(&env.ctx, task));
	EXPECT_EQ((unsigned)QCL_RET_FAIL, env.qpi.handling);
	std::vector<qrt_logrec> recs = env.records();
	EXPECT_EQ(std::vector<std::string>({
	    "cookie: Workspace overflow in set()",
	    "cookie: Workspace overflow"}), texts_of(recs, SLT_Error));
	EXPECT_EQ(std::vector<std::string>({
	    "Out of workspace for QMOD_COOKIE_ENTRY_MAGIC"}),
	    texts_of(recs, SLT_QCL_Error));
}

TEST_F(Cookie, WorkspaceShortageForTheTexts)
{
	// Room for the entry, none for its name and value.
	std::string big(256, 'v');
	// 64 bytes can't hold the 256-character value, whatever the entry itself takes.
	unsigned room = env.squeeze(64);
	ASSERT_EQ(64u, room);
	qmod_set(&env.ctx, task, "name", big.c_str());
	EXPECT_EQ(std::vector<std::string>({
	    "cookie: unable to get storage for cookie"}),
	    env.texts(SLT_Error));
	// Unlike a missing entry, missing room for the texts is only logged and doesn't fail the
	// request. The pair is left out, and the header is empty rather than NULL.
	EXPECT_EQ("", env.failure());
	EXPECT_STREQ("", qmod_get_string(&env.ctx, task));
}

// The list is the task's: it goes with the task, and a new task starts
// with none.
TEST(CookieTask, EndsWithTheTask)
{
	qmod_env env;
	static const char id[] = "cookie task";
	struct qmod_priv *p = QRT_priv_task(&env.ctx, id);
	ASSERT_NE(nullptr, p);
	qmod_parse(&env.ctx, p, "a=1");
	ASSERT_NE(nullptr, p->priv);
	EXPECT_STREQ("qmod_cookie_cobj", p->methods->type);
	env.end_task();

	// No slot at all fails the call.
	qmod_parse(&env.ctx, NULL, "a=1");
	EXPECT_EQ("cookie: no task slot (out of workspace?)", env.failure());
}

TEST_F(Cookie, RandomAgainstPython)
{
	static const char tchar[] = "!#$%&'*+-.^_`|~0123456789"
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
	// Python's http.cookies takes these names, in either case, and names starting with a dollar
	// sign as attributes of the cookie before, not as cookies, so the generator leaves them out.
	static const char *attrs[] = { "path", "domain", "expires", "max-age",
	    "secure", "httponly", "version", "comment", "samesite",
	    "partitioned" };
	std::mt19937 rng(1712);
	std::vector<std::string> headers;

	auto word = [&](bool name) {
		std::string w;
		size_t n = 1 + rng() % (name ? 4 : 12);
		for (size_t i = 0; i < n; i++) {
			if (name) {
				w += tchar[rng() % (sizeof tchar - 1)];
				continue;
			}
			char c;
			// Draws from 0x21 to 0x7e, printable ASCII without the blank, and draws again for
			// characters that aren't allowed in a plain value. An equals sign may come up.
			do
				c = (char)(0x21 + rng() % 0x5e);
			while (c == '"' || c == ',' || c == ';' || c == '\\');
			w += c;
		}
		return (w);
	};
	while (headers.size() < 2000) {
		std::vector<std::string> names;
		std::string h;
		size_t n = 1 + rng() % 8;
		for (size_t i = 0; i < n; i++) {
			std::string nm;
			// About one later pair in four reuses an earlier name, so that duplicates occur often.
			if (!names.empty() && rng() % 4 == 0)
				nm = names[rng() % names.size()];
			else
				nm = word(true);
			std::string low;
			for (char c : nm)
				low += (char)tolower((unsigned char)c);
			bool attr = nm[0] == '$';
			for (const char *a : attrs)
				attr |= low == a;
			if (attr)
				continue;
			names.push_back(nm);
			if (!h.empty())
				h += rng() % 2 ? "; " : ";";
			h += nm + "=" + word(false);
		}
		// If every name drawn was an attribute the header is empty; it is dropped and the loop
		// draws another.
		if (!h.empty())
			headers.push_back(h);
	}

	std::string all;
	for (const std::string &h : headers)
		all += h + "\n";
	std::vector<std::string> want = py_oracle(
	    py_script("tests/qmod/cookie/cookie_ref.py"), all);
	ASSERT_EQ(headers.size(), want.size());

	for (size_t i = 0; i < headers.size(); i++) {
		// Each header gets its own environment and task, so the fixture's list plays no part.
		qmod_env e;
		struct qmod_priv *t = QRT_priv_task(&e.ctx, id);
		qmod_parse(&e.ctx, t, headers[i].c_str());
		const char *got = qmod_get_string(&e.ctx, t);
		ASSERT_NE(nullptr, got);
		EXPECT_EQ(want[i], got) << headers[i];
		e.end_task();
	}
}

}  // namespace
