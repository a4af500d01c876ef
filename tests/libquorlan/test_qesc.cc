// Terminal-safe text: which bytes go out as they are, which as "\xHH", by
// the well-formed UTF-8 of RFC 3629 (its table 3.9 boundaries) and the C0
// and C1 controls.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "qesc.h"

namespace {

// Every row also checks that QESC_Len predicts the size QESC_Fwrite produces. The checks are
// EXPECT because gtest's ASSERT macros need a function returning void.
std::string
escaped(const std::string &in, unsigned keep)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);

	EXPECT_NE(f, nullptr);
	EXPECT_EQ(QESC_Fwrite(f, in.data(), in.size(), keep), 0);
	// The stream sets buf and len only on a flush or close, so this has to come before they are
	// read; the buffer is then the caller's to free.
	EXPECT_EQ(fclose(f), 0);
	std::string r(buf, len);
	free(buf);
	EXPECT_EQ(QESC_Len(in.data(), in.size(), keep), r.size()) << in;
	return (r);
}

struct row {
	const char	*what;
	std::string	in;
	unsigned	keep;
	std::string	out;
};

// In ill-formed input each byte is escaped by itself, and plain text resumes right after it: e2 98
// followed by 'x' gives two escapes and an 'x'. Some literals are split, as in "\x9b" "31m",
// because a hex escape would otherwise swallow the digits after it.
const row rows[] = {
	{"plain ASCII", "GET /a?b=c%20d HTTP/1.1", 0,
	    "GET /a?b=c%20d HTTP/1.1"},
	{"empty", "", 0, ""},
	{"escape sequences", "x\x1b[2J\x1b]0;t\x07y", 0,
	    "x\\x1b[2J\\x1b]0;t\\x07y"},
	{"NUL and DEL", std::string("a\0b\x7f", 4), 0, "a\\x00b\\x7f"},
	{"tab and newline escaped unless kept", "a\tb\nc\r", 0,
	    "a\\x09b\\x0ac\\x0d"},
	{"tab kept", "a\tb\nc", QESC_KEEP_TAB, "a\tb\\x0ac"},
	{"tab and newline kept, CR not", "a\tb\nc\r",
	    QESC_KEEP_TAB | QESC_KEEP_NL, "a\tb\nc\\x0d"},
	{"two, three and four bytes", "\xc3\xa9\xe2\x98\x83\xf0\x9f\x98\x80", 0,
	    "\xc3\xa9\xe2\x98\x83\xf0\x9f\x98\x80"},
	{"first and last of each length", "\xc2\xa0\xdf\xbf\xe0\xa0\x80"
	    "\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 0,
	    "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80"
	    "\xf4\x8f\xbf\xbf"},
	{"C1 controls as UTF-8", "a\xc2\x9b" "31m\xc2\x80\xc2\x9f", 0,
	    "a\\xc2\\x9b31m\\xc2\\x80\\xc2\\x9f"},
	{"raw C1 byte", "a\x9b" "31m", 0, "a\\x9b31m"},
	{"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf", 0,
	    "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
	{"surrogates", "\xed\xa0\x80\xed\xbf\xbf", 0,
	    "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
	{"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80", 0,
	    "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
	{"cut short at the end", "ok\xe2\x98", 0, "ok\\xe2\\x98"},
	{"cut short by ASCII", "\xe2\x98x", 0, "\\xe2\\x98x"},
	{"stray continuation", "\x80\xbf", 0, "\\x80\\xbf"},
	{"Latin-1 byte", "caf\xe9!", 0, "caf\\xe9!"},
};

TEST(Qesc, Table)
{
	for (const auto &r : rows)
		EXPECT_EQ(escaped(r.in, r.keep), r.out) << r.what;
}

TEST(Qesc, SpanStopsAtTheFirstEscape)
{
	const std::string s = "ab\xc3\xa9" "c\x1b" "d";

	// The two-byte character counts as two, so a, b, c3, a9 and c make 5 before the escape byte.
	EXPECT_EQ(QESC_Span(s.data(), s.size(), 0), 5U);
	EXPECT_EQ(QESC_Span(s.data(), 3, 0), 2U);	// a sequence cut by len
	EXPECT_EQ(QESC_Span(s.data(), 0, 0), 0U);
}

TEST(Qesc, WriteFailureIsReported)
{
	FILE *f = fopen("/dev/full", "w");

	ASSERT_NE(f, nullptr);
	// Without buffering the failure shows in the call itself; otherwise the bytes could sit in the
	// stream until fclose.
	setvbuf(f, nullptr, _IONBF, 0);
	EXPECT_EQ(QESC_Fwrite(f, "abc", 3, 0), EOF);
	// The escaped form has to report the failure just as the plain text above does.
	EXPECT_EQ(QESC_Fwrite(f, "\x1b", 1, 0), EOF);
	fclose(f);
}

}  // namespace
