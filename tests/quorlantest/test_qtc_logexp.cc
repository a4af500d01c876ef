// Log expectations over made-up records: skips, any and same transaction,
// unordered alternatives, fail conditions, the end of an exactly matched
// transaction, and script errors.
#include <string>
#include <vector>

#include "qsl_tags.h"
#include "qtc_harness.h"
#include "qtc_logexp.h"

using namespace qtc_harness;

namespace {

// One made-up log record. The data must end in a NUL, as its length is taken with strlen().
struct rec {
	int64_t		qxid;
	int		tag;
	const char	*data;
};

// A script and the records fed to it, one by one, until a call gives something other than 0: 1
// when the whole script is met, 2 when it has failed.
struct match_case {
	const char		*what;
	const char		*spec;
	std::vector<rec>	recs;
	int			result;		// of the record at index at
	// Equals recs.size() when no record decides, as in the case with result 0 at index 3.
	size_t			at;
	const char		*logged;	// in the log, or null
};

// The skip number is how many records that do not match may pass: with 1, "x" is let by and "y"
// fails at index 1. "=" stands for the transaction matched last: once ReqURL has matched in 1001,
// the status 200 of 1002 does not count, and the End of 1001 fails the script at index 2. A fail
// condition still set when the entries run out keeps the result at 0, so the case with "fail add
// =" ends at index 3, while "fail clear" lets its script finish with 1.
const std::vector<match_case> match_cases = {
	{ "skip 0: the very next record",
	  "expect 0 1001 ReqURL ^/foo",
	  { { 1001, SLT_ReqURL, "/foo" } }, 1, 0,
	  "match|       1001 ReqURL          c /foo" },
	{ "skip 0: another record first fails",
	  "expect 0 1001 ReqURL ^/foo",
	  { { 1001, SLT_Debug, "x" } }, 2, 0,
	  "err  |       1001 Debug           c x" },
	{ "skip 1 admits one record",
	  "expect 1 1001 ReqURL ^/foo",
	  { { 1001, SLT_Debug, "x" }, { 1001, SLT_ReqURL, "/foo" } }, 1, 1,
	  nullptr },
	{ "skip 1 and two records",
	  "expect 1 1001 ReqURL ^/foo",
	  { { 1001, SLT_Debug, "x" }, { 1001, SLT_Debug, "y" } }, 2, 1,
	  "err  |       1001 Debug           c y" },
	{ "the expression decides",
	  "expect * 1001 ReqURL ^/foo$",
	  { { 1001, SLT_ReqURL, "/foobar" }, { 1002, SLT_ReqURL, "/foo" },
	    { 1001, SLT_ReqURL, "/foo" } }, 1, 2, nullptr },
	{ "= waits for the End of the same transaction",
	  "expect * 1001 ReqURL\nexpect * = End",
	  { { 1001, SLT_ReqURL, "/" }, { 1002, SLT_End, "" },
	    { 1001, SLT_Debug, "d" }, { 1001, SLT_End, "" } }, 1, 3,
	  nullptr },
	{ "End of the transaction before the record",
	  "expect * 1001 ReqURL\nexpect * = RespStatus ^200$",
	  { { 1001, SLT_ReqURL, "/" }, { 1002, SLT_RespStatus, "200" },
	    { 1001, SLT_End, "" } }, 2, 2,
	  "end  |       1001 End             c " },
	{ "any transaction: an End is skipped",
	  "expect * * RespStatus ^200$",
	  { { 1001, SLT_End, "" }, { 1002, SLT_RespStatus, "200" } }, 1, 1,
	  nullptr },
	{ "alternatives in order",
	  "expect ? 1001 ReqURL\nexpect ? 1001 RespStatus",
	  { { 1001, SLT_ReqURL, "/" }, { 1001, SLT_RespStatus, "200" } },
	  1, 1, nullptr },
	{ "alternatives reversed",
	  "expect ? 1001 ReqURL\nexpect ? 1001 RespStatus",
	  { { 1001, SLT_RespStatus, "200" }, { 1001, SLT_ReqURL, "/" } },
	  1, 1, "alt  | expect ? 1001 RespStatus " },
	{ "a record matching no alternative",
	  "expect ? 1001 ReqURL\nexpect ? 1001 RespStatus",
	  { { 1001, SLT_Debug, "x" } }, 2, 0, nullptr },
	{ "alternatives, then an ordered entry",
	  "expect ? 1001 ReqURL\nexpect ? 1001 RespStatus\n"
	  "expect 0 1001 End",
	  { { 1001, SLT_RespStatus, "200" }, { 1001, SLT_ReqURL, "/" },
	    { 1001, SLT_End, "" } }, 1, 2, nullptr },
	{ "a fail condition met",
	  "fail add * Error\nexpect * 1001 End",
	  { { 1001, SLT_Debug, "d" }, { 1002, SLT_Error, "bad" },
	    { 1001, SLT_End, "" } }, 2, 1,
	  "fail |       1002 Error           c bad" },
	{ "a fail condition cleared",
	  "fail add * Error\nexpect * 1001 ReqURL\nfail clear\n"
	  "expect * 1001 End",
	  { { 1001, SLT_ReqURL, "/" }, { 1001, SLT_Error, "bad" },
	    { 1001, SLT_End, "" } }, 1, 2, "cond | fail clear" },
	{ "a fail condition with = on another transaction",
	  "expect * 1001 ReqURL\nfail add = Error\nexpect * = End",
	  { { 1001, SLT_ReqURL, "/" }, { 1002, SLT_Error, "other" },
	    { 1001, SLT_End, "" } }, 0, 3, "fmiss|       1002 Error" },
	{ "tag * ignores the expression",
	  "expect 0 1001 * ^nomatch",
	  { { 1001, SLT_Debug, "hello" } }, 1, 0, nullptr },
	{ "tag = is the last matched tag",
	  "expect * 1001 Debug ^a\nexpect 0 * =",
	  { { 1001, SLT_Debug, "a" }, { 1002, SLT_Debug, "b" } }, 1, 1,
	  nullptr },
};

class QtcLogexp : public ::testing::Test {
protected:
	// Clears both globals, since the failing scripts below could otherwise leave their marks on
	// later tests.
	void SetUp() override {
		setup();
		qtc_error = 0;
		qtc_stop = 0;
	}
};

TEST_F(QtcLogexp, MatchTable)
{
	for (const auto &c : match_cases) {
		SCOPED_TRACE(c.what);
		LogMark mark;
		struct logexp *le = logexp_new_bare("l1");
		int r = 0;
		size_t i;

		le->m_arg = 1;
		// The script is parsed in an actor thread because a script error ends the thread that
		// parses it. Here each script must parse.
		ASSERT_TRUE(run_actor([&](struct qtclog *) {
			logexp_spec(le, c.spec);
		}));
		// Has to come before the first record: it moves to the first entry to be matched and
		// carries out "fail" lines on the way.
		logexp_next(le);
		for (i = 0; i < c.recs.size(); i++) {
			const rec &x = c.recs[i];

			// The 'c' is the same for all records and shows up as the "c" column in the expected
			// log lines.
			r = logexp_record(le, x.qxid, x.tag, 'c', x.data,
			    (int)strlen(x.data));
			if (r != 0)
				break;
		}
		EXPECT_EQ(c.result, r);
		// The break leaves i at the deciding record; a loop that runs out leaves it at the number
		// of records.
		EXPECT_EQ(c.at, i);
		if (c.logged != nullptr) {
			EXPECT_NE(std::string::npos,
			    mark.text().find(c.logged)) << mark.text();
		}
		logexp_delete(le);
	}
}

// A new run starts from the first entry, with matched alternatives
// expected again and no fail condition left from the last run.
TEST_F(QtcLogexp, NextRunStartsAfresh)
{
	struct logexp *le = logexp_new_bare("l1");

	ASSERT_TRUE(run_actor([&](struct qtclog *) {
		// The alternatives are listed as ReqURL, RespStatus but fed the other way round, so both
		// have to be marked as matched on their own.
		logexp_spec(le, "fail add * Error\n"
		    "expect ? 1 ReqURL\nexpect ? 1 RespStatus");
	}));
	// The second pass gives the same results only if the first left no alternative marked as
	// matched; with such a mark left, its records would not be taken again.
	for (int run = 0; run < 2; run++) {
		// With no current entry, logexp_next() begins at the head of the list.
		le->test = nullptr;
		logexp_next(le);
		// The "fail add" line comes first in the script and is already in force before any record
		// is seen.
		EXPECT_FALSE(QTAILQ_EMPTY(&le->fail));
		// Both calls give 0, the second one too although it meets the last alternative, because
		// the fail condition keeps the run open until a record trips it.
		EXPECT_EQ(0, logexp_record(le, 1, SLT_RespStatus, 'c', "1", 1));
		EXPECT_EQ(0, logexp_record(le, 1, SLT_ReqURL, 'c', "/", 1));
		// Only the fail condition is left.
		EXPECT_EQ(nullptr, le->test);
		// The Error record meets the fail condition and ends the run with 2.
		EXPECT_EQ(2, logexp_record(le, 1, SLT_Error, 'c', "e", 1));
	}
	logexp_delete(le);
}

TEST_F(QtcLogexp, ScriptErrors)
{
	// "expect" takes a skip number, a transaction and a tag, with at most one expression after
	// them, so two words are too few and five too many. "fail add" needs both a transaction and a
	// tag. Only part of each message is compared.
	static const struct {
		const char	*spec;
		const char	*msg;
	} bad[] = {
		{ "expect 0 1001", "Syntax error" },
		{ "expect 0 1001 ReqURL a b", "Syntax error" },
		{ "expect -1 1001 ReqURL", "Not a positive integer: '-1'" },
		{ "expect 0 x ReqURL", "Not a positive integer: 'x'" },
		{ "expect 0 1 NoSuchTag", "Unknown tag name: 'NoSuchTag'" },
		{ "expect 0 1 ReqURL (", "Regex error (" },
		{ "fail", "Syntax error" },
		{ "fail add *", "Syntax error" },
		{ "fail remove", "Unknown fail argument 'remove'" },
		{ "abort 0 1", "Syntax error" },
	};

	for (const auto &b : bad) {
		SCOPED_TRACE(b.spec);
		LogMark mark;
		struct logexp *le = logexp_new_bare("l1");

		// The script error ends the actor thread inside logexp_spec(), so run_actor() gives false.
		EXPECT_FALSE(run_actor([&](struct qtclog *) {
			logexp_spec(le, b.spec);
		}));
		EXPECT_NE(std::string::npos, mark.text().find(b.msg))
		    << mark.text();
		// The object belongs to the test, not to the thread that failed, and is freed here even
		// though its script was not fully accepted.
		logexp_delete(le);
	}
}

} // namespace
