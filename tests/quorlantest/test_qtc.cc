// The interpreter: how script text becomes command lines and tokens, loops,
// and macro expansion with its failures.
#include <string>
#include <vector>

#include "qsb.h"
#include "qtc_harness.h"

using namespace qtc_harness;

namespace {

// Feeds script text to parse_string and macro_expand and checks what comes out. Successful scripts
// run on vltop, where the rec command adds its joined arguments to recorded. A failure ends the
// thread it happens on, so failing scripts go through run_actor, and their message is looked up in
// the log text written since a LogMark. The log and the macros last for the whole program, so
// SetUp resets only the flags and recorded, and tests undefine the macros they add.
class QtcParse : public ::testing::Test {
protected:
	void SetUp() override {
		setup();
		recorded.clear();
		// A value left here or in qtc_stop would make parse_string return before the first
		// command, and later tests would record nothing.
		qtc_error = 0;
		qtc_stop = 0;
		ign_unknown_macro = 0;
	}
};

// n counts the command itself: words(3) is "rec w1 w2".
std::string
words(int n)
{
	std::string s = "rec";

	for (int i = 1; i < n; i++)
		s += " w" + std::to_string(i);
	return (s);
}

TEST_F(QtcParse, TokensTable)
{
	static const struct {
		const char			*spec;
		// One entry for each rec that ran, its arguments joined with "|". An empty entry is a rec
		// without arguments, and a bar at the end shows that an empty quoted token was kept.
		std::vector<std::string>	want;
	} cases[] = {
		// A quoted escape is decoded, the same outside quotes is not.
		{ "rec \"a\\tb\" a\\tb", { "a\tb|a\\tb" } },
		{ "rec \"q\\\"x\" \"\"", { "q\"x|" } },
		// Blocks: adjacent, nested, and verbatim inside.
		{ "rec {x}{y}", { "x|y" } },
		{ "rec {a {b} c}", { "a {b} c" } },
		{ "rec {\"x\\n\" # y\nz}", { "\"x\\n\" # y\nz" } },
		{ "rec \"q\"next", { "q|next" } },
		// Quotes inside a word are ordinary characters.
		{ "rec a\"b\"c", { "a\"b\"c" } },
		// A line continuation only where a token begins.
		{ "rec a \\\n b", { "a|b" } },
		{ "rec a\\\nrec b", { "a\\", "b" } },
		{ "\\\n\nrec z", { "z" } },
		// "#" starts a comment only where a command begins.
		{ "rec a#b # c", { "a#b|#|c" } },
		{ "# rec no\n  # rec no\nrec yes # not a comment", { "yes|#|not|a|comment" } },
		{ "\n\n  rec x\n\n\trec y\n", { "x", "y" } },
		{ "rec", { "" } },
		// Loops: decimal, hexadecimal, octal, none.
		{ "loop 3 {rec i}", { "i", "i", "i" } },
		{ "loop 0x2 {rec i}\nrec end", { "i", "i", "end" } },
		{ "loop 010 {rec i}", std::vector<std::string>(8, "i") },
		{ "loop 0 {rec i}", {} },
		{ "loop 2 {loop 2 {rec i}}", { "i", "i", "i", "i" } },
	};

	for (const auto &c : cases) {
		recorded.clear();
		parse_string(vltop, nullptr, c.spec);
		EXPECT_EQ(c.want, recorded) << c.spec;
	}
}

TEST_F(QtcParse, TokenLimit)
{
	// 199 tokens, the command and w1 to w198, are the most that one line may hold. One more trips
	// the assertion.
	std::string s = words(199);

	parse_string(vltop, nullptr, s.c_str());
	// Stops the test here if nothing ran, since recorded[0] below would then be out of range.
	ASSERT_EQ(1U, recorded.size());
	EXPECT_EQ(0U, recorded[0].find("w1|w2|"));
	EXPECT_NE(std::string::npos, recorded[0].find("|w198"));

	s = words(200);
	LogMark m;
	// Capturing s and others by reference is sound because run_actor joins the thread before it
	// returns.
	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		parse_string(vl, nullptr, s.c_str());
	}));
	EXPECT_NE(std::string::npos, m.text().find(
	    "---- t1    Assert error in parse_string(), "));
	EXPECT_NE(std::string::npos, m.text().find(
	    "Condition(tn < QTC_MAX_TOKENS) not true."));
	// Still the one entry from the first half: the line that was too long never reached its
	// command.
	EXPECT_EQ(1U, recorded.size());
}

TEST_F(QtcParse, LoggedCommandLines)
{
	std::string sixty(60, 'x'), sixtyone(61, 'y');
	LogMark m;

	// substr(4) makes room for "rec ", so the two command lines are exactly 60 and 61 characters
	// long.
	parse_string(vltop, nullptr, ("rec " + sixty.substr(4) + "\n" +
	    "rec " + sixtyone.substr(4) + "\n").c_str());
	EXPECT_NE(std::string::npos, m.text().find(
	    "**   top   === rec " + sixty.substr(4) + "\n"));
	// From 61 characters on the log keeps the first 60, "rec " and 56 more, and then adds "...".
	EXPECT_NE(std::string::npos, m.text().find(
	    "**   top   === rec " + sixtyone.substr(4, 56) + "...\n"));
}

TEST_F(QtcParse, FailuresTable)
{
	static const struct {
		const char	*spec;
		// The text is searched for anywhere in the new log output, so an entry may stop early, as
		// the assertion's does before its details. "t1" is the log name that run_actor gives its
		// thread.
		const char	*line;
	} cases[] = {
		{ "rec \"ab\nrec x", "---- t1    Unterminated quoted string in line: rec \"ab\n" },
		{ "nope a b", "---- t1    Unknown command: \"nope\"\n" },
		{ "rec ok\nloop 3", "---- t1    loop needs a count and a block\n" },
		{ "rec \"a\\q\"", "---- t1    Invalid backslash escape in line: rec \"a\\\n" },
		{ "rec {a {b}", "---- t1    Assert error in parse_string()" },
		{ "rec ${nope}", "---- t1    Macro ${nope} not found\n" },
		// An option's value missing at the end of the line.
		{ "shell -exit", "---- t1    Missing argument for -exit\n" },
		{ "shell -match", "---- t1    Missing argument for -match\n" },
	};

	for (const auto &c : cases) {
		LogMark m;
		recorded.clear();
		// run_actor also expects qtc_error to be 2 after a failure and clears it, without which
		// the next case would stop before its first line.
		EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
			parse_string(vl, nullptr, c.spec);
		})) << c.spec;
		EXPECT_NE(std::string::npos, m.text().find(c.line))
		    << c.spec << "\n" << m.text();
	}
}

TEST_F(QtcParse, ErrorStopsBeforeNextLine)
{
	qtc_error = 2;
	parse_string(vltop, nullptr, "rec a\nrec b");
	EXPECT_TRUE(recorded.empty());
	// Cleared first, so that the second half shows qtc_stop alone holding the script back.
	qtc_error = 0;
	qtc_stop = 2;
	parse_string(vltop, nullptr, "rec a");
	EXPECT_TRUE(recorded.empty());
	qtc_stop = 0;
}

/* Macros -------------------------------------------------------------*/

std::string
expand(struct qtclog *vl, const char *text)
{
	struct qsb *q = macro_expand(vl, text);
	// The text is copied out before the buffer it lives in is destroyed.
	std::string s(QSB_data(q));

	QSB_destroy(&q);
	return (s);
}

TEST_F(QtcParse, MacroExpansionTable)
{
	static const struct {
		const char	*text;
		// A macro without its closing brace stays as text, even after another was expanded. Blanks
		// around a name are dropped, and quotes keep a blank inside an argument: "a b" twice gives
		// "a ba b".
		const char	*want;
	} cases[] = {
		{ "${v1}", "one" },
		{ "a${v1}b${v1}", "aoneb" "one" },
		{ "${v1", "${v1" },
		{ "x${v1}${v1", "xone${v1" },
		{ "${ v1 }", "one" },
		{ "${inst_name}", "val" },
		{ "${string repeat,3,ab}", "ababab" },
		{ "${string repeat, 2, \"a b\"}", "a ba b" },
		{ "${string repeat,0,ab}", "" },
		{ "${pwd}/x", "/here/x" },
	};

	macro_def(vltop, nullptr, "v1", "%s", "one");
	// The two name parts are joined with an underscore, which is how the table reaches it as
	// ${inst_name}.
	macro_def(vltop, "inst", "name", "%s", "val");
	EXPECT_EQ(1, macro_isdef("inst", "name"));
	for (const auto &c : cases)
		EXPECT_EQ(c.want, expand(vltop, c.text)) << c.text;

	// Defining a name again replaces its value, with no undefine in between.
	macro_def(vltop, nullptr, "v1", "%d", 2);
	EXPECT_EQ("2", expand(vltop, "${v1}"));
	macro_undef(vltop, nullptr, "v1");
	EXPECT_EQ(0, macro_isdef(nullptr, "v1"));
	macro_undef(vltop, "inst", "name");
	// Parsed tokens are expanded whole, once per dispatch.
	macro_def(vltop, nullptr, "v2", "%s", "two");
	// The bare word, the block and the quoted string are all expanded. A block is verbatim only
	// while tokens are split.
	parse_string(vltop, nullptr, "rec ${v2} {${v2}} \"${v2}\"");
	EXPECT_EQ(std::vector<std::string>{ "two|two|two" }, recorded);
	macro_undef(vltop, nullptr, "v2");
}

TEST_F(QtcParse, MacroFailuresTable)
{
	static const struct {
		const char	*text;
		// The macro is quoted with its arguments, followed by the reason. "3x" and "x" fail
		// differently: the first starts with a number but has something left over, the second has
		// no number at all. The last entry stops before the reason, which is not checked.
		const char	*line;
	} cases[] = {
		{ "${nope}", "Macro ${nope} not found" },
		{ "${pwd 1}", "Macro ${pwd 1} failed: macro does not take arguments" },
		{ "${string}", "Macro ${string} failed: missing action" },
		{ "${string twice,3,ab}", "Macro ${string twice,3,ab} failed: unknown action" },
		{ "${string repeat,3}", "Macro ${string repeat,3} failed: repeat takes 2 arguments" },
		{ "${string repeat,-1,ab}", "Macro ${string repeat,-1,ab} failed: invalid number of repetitions" },
		{ "${string repeat,3x,ab}", "Macro ${string repeat,3x,ab} failed: invalid number of repetitions" },
		{ "${string repeat,x,ab}", "Macro ${string repeat,x,ab} failed: Invalid number" },
		{ "${date x}", "Macro ${date x} failed: macro does not take arguments" },
		{ "${pwd \"x}", "Macro ${pwd \"x} parsing failed: " },
	};

	for (const auto &c : cases) {
		LogMark m;
		// Expansion has to use the actor's own log, both for the "t1" in the message and so that
		// the failure ends that thread and not the test's.
		EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
			(void)expand(vl, c.text);
		})) << c.text;
		EXPECT_NE(std::string::npos,
		    m.text().find(std::string("---- t1    ") + c.line))
		    << c.text << "\n" << m.text();
	}
}

TEST_F(QtcParse, UnknownMacroKeptWhenIgnored)
{
	ign_unknown_macro = 1;
	// The arguments are kept too, so the text comes back unchanged and nothing fails.
	EXPECT_EQ("a${nope 1,2}b", expand(vltop, "a${nope 1,2}b"));
	// QtcBarrier's SetUp does not reset this flag, so it is put back here.
	ign_unknown_macro = 0;
}

TEST_F(QtcParse, DateMacroIsAnHttpDate)
{
	std::string d = expand(vltop, "${date}");

	// Checked first because substr(25) throws on a string shorter than that. The form has a fixed
	// length, 25 characters and then " GMT", which makes 29.
	ASSERT_EQ(29U, d.size()) << d;
	EXPECT_EQ(" GMT", d.substr(25));
	EXPECT_EQ(',', d[3]);
}

} // namespace
