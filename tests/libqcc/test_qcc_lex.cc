// The lexer: input to tokens, and the errors of unterminated constructs.
#include <gtest/gtest.h>

#include <string>

#include "qcc_test.h"

namespace {

// "KIND:text" of each token but the end, by spaces; CSTR shows its decoded
// text in brackets.
std::string
tokens(QccT &q)
{
	std::string s;
	const struct token *t;

	// The end token closes the list, so the loop stops there and leaves it out of the text.
	QTAILQ_FOREACH(t, &q.tl->tokens, list) {
		if (t->tok == EOI)
			break;
		// The space goes in front of a token, not after it, so the result has none at its end and
		// empty input gives an empty string.
		if (!s.empty())
			s += ' ';
		s.append(qcc_TokName(t->tok)).append(":");
		// A string shows what the lexer decoded, without its delimiters. Other kinds show the
		// source bytes from b up to but not including e, so a CSRC token keeps its C{ and }C.
		if (t->tok == CSTR)
			s.append("[").append(t->dec).append("]");
		else
			s += std::string(t->b, (size_t)(t->e - t->b));
	}
	return (s);
}

}  // namespace

TEST(QccLex, Tokens)
{
	// A minus belongs to a number or a name depending on what stands before it. After '=', '(' or
	// ',' it joins the number, as in "x=-1"; after a name and a space it is an operator, so "x -1"
	// gives three tokens. Directly behind a name character it continues the name: "x-1" and "j--"
	// are one ID, while "j --" is two tokens. A dot is part of a name only between name
	// characters, so "req." and "a..b" split.
	static const struct {
		const char	*in;
		const char	*out;
	} cases[] = {
		{ "req.http.\"X y\"", "ID:req.http '.':. CSTR:[X y]" },
		{ "req.", "ID:req '.':." },
		{ "a.b-c_d.e9", "ID:a.b-c_d.e9" },
		{ "j-- x-1", "ID:j-- ID:x-1" },
		{ "a..b", "ID:a '.':. '.':. ID:b" },
		{ "+glob -glob + glob", "'+':+ ID:glob '-':- ID:glob '+':+ "
		    "ID:glob" },
		{ "10ms 10 ms", "CNUM:10 ID:ms CNUM:10 ID:ms" },
		{ "1.5KB 1. 2", "FNUM:1.5 ID:KB CNUM:1 '.':. CNUM:2" },
		{ "x=-1", "ID:x '=':= CNUM:-1" },
		{ "x -1", "ID:x '-':- CNUM:1" },
		{ "x - 1", "ID:x '-':- CNUM:1" },
		{ "f(-1, -2.5)", "ID:f '(':( CNUM:-1 ',':, FNUM:-2.5 ')':)" },
		{ "a == b != c <= d >= e && f || g !~ h", "ID:a '==':== ID:b "
		    "'!=':!= ID:c '<=':<= ID:d '>=':>= ID:e '&&':&& ID:f "
		    "'||':|| ID:g '!~':!~ ID:h" },
		{ "x += 1; y -= 2; z *= 3; w /= 4; i++; j --;", "ID:x '+=':+= "
		    "CNUM:1 ';':; ID:y '-=':-= CNUM:2 ';':; ID:z '*=':*= "
		    "CNUM:3 ';':; ID:w '/=':/= CNUM:4 ';':; ID:i '++':++ "
		    "';':; ID:j '--':-- ';':;" },
		{ "{\"a\nb\"} {\"x\"y\"}", "CSTR:[a\nb] CSTR:[x\"y]" },
		{ "\"\" {\"\"}", "CSTR:[] CSTR:[]" },
		{ "a # x\nb // y\nc /* z\n */ d", "ID:a ID:b ID:c ID:d" },
		{ "/* a */ /**/x", "ID:x" },
		{ "C{ int x; }C y", "CSRC:C{ int x; }C ID:y" },
		{ "Cx C {", "ID:Cx ID:C '{':{" },
		{ "", "" },
		{ "\t\r\n ", "" },
	};
	for (const auto &c : cases) {
		QccT q;
		// A source that does not lex ends the test here, as its token list would say nothing; a
		// wrong listing below lets the other rows run.
		ASSERT_TRUE(q.src(c.in)) << c.in << q.err();
		EXPECT_EQ(tokens(q), c.out) << c.in;
	}
}

TEST(QccLex, Positions)
{
	QccT q;

	ASSERT_TRUE(q.src("a\n\tbc \"d\"\n{\"e\nf\"} g"));
	const struct token *t = QTAILQ_FIRST(&q.tl->tokens);
	static const struct {
		size_t		off;
		unsigned	line, pos;
	} want[] = {
		{ 0, 1, 1 }, { 3, 2, 2 }, { 6, 2, 5 }, { 10, 3, 1 },
		{ 18, 4, 5 }, { 19, 4, 6 },
	};
	for (const auto &w : want) {
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->off, w.off);
		EXPECT_EQ(t->line, w.line);
		EXPECT_EQ(t->pos, w.pos);
		t = QTAILQ_NEXT(t, list);
	}
	// Six rows use up the list: five tokens and the end token, whose offset 19 is the length of
	// the input.
	EXPECT_EQ(t, nullptr);
}

TEST(QccLex, Errors)
{
	// The report shows the line where the construct starts and marks only its first character, as
	// there is no end to mark. The marker line copies tabs, so in the last row "-\t-#" stays
	// aligned below "a\tb".
	static const struct {
		const char	*in;
		const char	*err;
	} cases[] = {
		{ "a \"bc\nd\"", "Unterminated string at\n(input Line 1 Pos 3)\n"
		    "a \"bc\n--#\n" },
		{ "x\n  \"abc", "Unterminated string at\n(input Line 2 Pos 3)\n"
		    "  \"abc\n--#\n" },
		{ "{\"abc\n", "Unterminated long-string, starting at\n(input Line "
		    "1 Pos 1)\n{\"abc\n#\n" },
		{ "/* x", "Unterminated /* ... */ comment, starting at\n(input "
		    "Line 1 Pos 1)\n/* x\n#\n" },
		{ "C{ x", "Unterminated inline C source, starting at\n(input Line "
		    "1 Pos 1)\nC{ x\n#\n" },
		{ "a @ b", "Syntax error at\n(input Line 1 Pos 3)\na @ b\n--#\n" },
		{ "a\tb\x01", "Syntax error at\n(input Line 1 Pos 4)\na\tb\x01\n"
		    "-\t-#\n" },
	};
	for (const auto &c : cases) {
		QccT q;
		EXPECT_FALSE(q.src(c.in)) << c.in;
		EXPECT_EQ(q.err(), c.err) << c.in;
	}
}
