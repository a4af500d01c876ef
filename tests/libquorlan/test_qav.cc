// Tests for argument vectors: word splitting, quoting, escapes, comma lists
// and comments, and the single-escape and span decoders.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qav.h"
#include "support/heap_scan.h"

namespace {

using words = std::vector<std::string>;

// Owns a vector from the parser so every path frees it.
struct parsed {
	int argc = -7;	// stays -7 when the parser does not set it
	char **argv;	// after argc: the parser writes argc
	parsed(const char *b, const char *e, int flag)
	    : argv(QAV_ParseTxt(b, e, &argc, flag)) {}
	~parsed() { QAV_Free(argv); }
	words list() const {
		words w;
		for (int i = 1; argv[i] != nullptr; i++)
			w.emplace_back(argv[i]);
		return w;
	}
};

const char BS_ERR[] = "Invalid backslash sequence";
const char MQ_ERR[] = "Missing '\"'";
const char IQ_ERR[] = "Invalid '\"'";
const char SEP_ERR[] = "Missing separator between arguments";

struct av_case {
	const char *in;
	int flag;
	const char *err;	// nullptr: success with the words below
	words want;
};

TEST(QavParse, Table)
{
	const int C = ARGS_COMMA, M = ARGS_COMMENT, N = ARGS_NOESC;
	static const av_case cases[] = {
		{"", 0, nullptr, {}},
		{"   \t\n", 0, nullptr, {}},
		{"foo bar", 0, nullptr, {"foo", "bar"}},
		{"  foo  bar  ", 0, nullptr, {"foo", "bar"}},
		{"a\tb\nc\vd\fe\rf", 0, nullptr, {"a", "b", "c", "d", "e", "f"}},
		{"foo,bar", 0, nullptr, {"foo,bar"}},
		{"foo,bar", C, nullptr, {"foo", "bar"}},
		{"  foo  ,  bar  ", C, nullptr, {"foo", "bar"}},
		{"foo bar ", C, nullptr, {"foo", "bar"}},
		{"foo,bar,", C, nullptr, {"foo", "bar", ""}},
		{"a,,b", C, nullptr, {"a", "", "b"}},
		{"\"a,b\",c", C, nullptr, {"a,b", "c"}},
		{"\"foo\" , \"bar\"", C, nullptr, {"foo", "bar"}},
		{"foo \"bar baz\"", 0, nullptr, {"foo", "bar baz"}},
		{"\"\"", 0, nullptr, {""}},
		{"foo #bar", 0, nullptr, {"foo", "#bar"}},
		{"foo #bar", M, nullptr, {"foo"}},
		{"foo#bar", 0, nullptr, {"foo#bar"}},
		{"foo#bar", M, nullptr, {"foo#bar"}},
		{"# all of it", M, nullptr, {}},
		{"\\", 0, BS_ERR, {}},
		{"\\", N, nullptr, {"\\"}},
		{"\\x", 0, BS_ERR, {}},
		{"\\x2", 0, BS_ERR, {}},
		{"\\x2O", 0, BS_ERR, {}},
		{"\\x20", 0, nullptr, {" "}},
		{"a\\tb \\101\\\\", 0, nullptr, {"a\tb", "A\\"}},
		{"\"a b\\\"c\\n\"", 0, nullptr, {"a b\"c\n"}},
		{"\"x\\q\"", 0, BS_ERR, {}},
		{"\"foo", 0, MQ_ERR, {}},
		{"\"", 0, MQ_ERR, {}},
		{"foo \"", 0, MQ_ERR, {"foo"}},
		{"\"foo\\\"", 0, MQ_ERR, {}},
		{"foo\"bar", 0, IQ_ERR, {}},
		{"foo\"bar", N, nullptr, {"foo\"bar"}},
		{"\"foo\" \"bar\"", 0, nullptr, {"foo", "bar"}},
		{"\"foo\",\"bar\"", C, nullptr, {"foo", "bar"}},
		{"\"foo\"\"bar\"", 0, SEP_ERR, {"foo"}},
		{"\"foo\"\"bar\"", N, nullptr, {"\"foo\"\"bar\""}},
		{"\"foo\"bar", 0, nullptr, {"foo", "bar"}},
		{"one \\N", 0, BS_ERR, {"one"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("[") + c.in + "] flag " + std::to_string(c.flag));
		parsed p(c.in, nullptr, c.flag);
		ASSERT_NE(p.argv, nullptr);
		EXPECT_EQ(p.list(), c.want);
		if (c.err == nullptr) {
			EXPECT_EQ(p.argv[0], nullptr);
			EXPECT_EQ(p.argc, (int)c.want.size() + 1);
		} else {
			EXPECT_STREQ(p.argv[0], c.err);
			EXPECT_EQ(p.argc, -7);
		}
	}
}

TEST(QavParse, ParseIsParseTxtToTheNul)
{
	int argc = 0;
	char **av = QAV_Parse("x, \"y z\"", &argc, ARGS_COMMA);
	ASSERT_NE(av, nullptr);
	EXPECT_EQ(av[0], nullptr);
	ASSERT_EQ(argc, 3);
	EXPECT_STREQ(av[1], "x");
	EXPECT_STREQ(av[2], "y z");
	EXPECT_EQ(av[3], nullptr);
	QAV_Free(av);

	// The count is optional.
	av = QAV_Parse("a b", nullptr, 0);
	ASSERT_NE(av, nullptr);
	EXPECT_STREQ(av[2], "b");
	QAV_Free(av);
}

// A span ends where the caller says, even when the text goes on: nothing
// past it may be read into a word, a quote or an escape.
TEST(QavParse, SpanEnd)
{
	struct {
		const char *in;
		size_t len;
		const char *err;
		words want;
	} cases[] = {
		{"foo bar", 5, nullptr, {"foo", "b"}},
		{"\"abc\"", 4, MQ_ERR, {}},
		{"a\\x41", 4, BS_ERR, {}},
		{"a\\n", 2, BS_ERR, {}},
		{"\\101", 3, nullptr, {"\x08"}},
		{"x,y", 2, nullptr, {"x", ""}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.in) + " len " + std::to_string(c.len));
		parsed p(c.in, c.in + c.len, ARGS_COMMA);
		EXPECT_EQ(p.list(), c.want);
		if (c.err == nullptr) {
			EXPECT_EQ(p.argv[0], nullptr);
		} else {
			EXPECT_STREQ(p.argv[0], c.err);
		}
	}
}

// Every count around the array's growth steps, with and without the empty
// word a trailing comma adds: the last word and the NULL must always fit.
TEST(QavParse, GrowthAndTrailingComma)
{
	for (int n = 1; n <= 70; n++) {
		for (int trailing = 0; trailing < 2; trailing++) {
			std::string s;
			words want;
			for (int i = 0; i < n; i++) {
				want.push_back(std::to_string(i));
				want.back().insert(0, 1, 'w');
				s += (i ? "," : "") + want.back();
			}
			if (trailing) {
				s += ",";
				want.push_back("");
			}
			SCOPED_TRACE(s);
			parsed p(s.c_str(), nullptr, ARGS_COMMA);
			EXPECT_EQ(p.argv[0], nullptr);
			EXPECT_EQ(p.argc, (int)want.size() + 1);
			EXPECT_EQ(p.list(), want);
			EXPECT_EQ(p.argv[p.argc], nullptr);
		}
	}
}

// An error after the array has grown leaves the words so far, NULL-ended,
// and QAV_Free releases them (the leak checker of a sanitizer build sees it).
TEST(QavParse, ErrorAfterTwentyWordsFrees)
{
	std::string s;
	words want;
	for (int i = 0; i < 20; i++) {
		want.push_back(std::to_string(i));
		s += want.back() + " ";
	}
	s += "\"open";
	parsed p(s.c_str(), nullptr, 0);
	EXPECT_STREQ(p.argv[0], MQ_ERR);
	EXPECT_EQ(p.list(), want);
	EXPECT_EQ(p.argv[21], nullptr);
	EXPECT_EQ(p.argc, -7);
}

struct bs_case {
	const char *in;
	int len;
	unsigned char byte;
};

TEST(QavBackSlash, Table)
{
	static const bs_case cases[] = {
		{"\\\\", 2, '\\'}, {"\\\"", 2, '"'}, {"\\n", 2, '\n'},
		{"\\r", 2, '\r'}, {"\\t", 2, '\t'}, {"\\0", 2, 0},
		{"\\7", 2, 7}, {"\\12", 3, 10}, {"\\101", 4, 'A'},
		{"\\1012", 4, 'A'}, {"\\777", 4, 0xff}, {"\\400", 4, 0},
		{"\\18", 2, 1}, {"\\x20", 4, ' '}, {"\\xfF", 4, 0xff},
		{"\\xA0z", 4, 0xa0},
		// a lone backslash leaves the output byte alone
		{"\\", 0, 0x55},
		// invalid: nothing stored but 0
		{"\\x", 0, 0}, {"\\x2", 0, 0}, {"\\x2O", 0, 0},
		{"\\xg0", 0, 0}, {"\\a", 0, 0}, {"\\8", 0, 0}, {"\\N", 0, 0},
		{"\\ ", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		char out = 0x55;
		EXPECT_EQ(QAV_BackSlash(c.in, &out), c.len);
		EXPECT_EQ((unsigned char)out, c.byte);
		EXPECT_EQ(QAV_BackSlash(c.in, nullptr), c.len);
	}
}

TEST(QavBackSlash, DecodeSpan)
{
	const char in[] = "a\\x41b\\0c\\\"";
	char *d = QAV_BackSlashDecode(in, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(memcmp(d, "aAb\0c\"", 7), 0);
	free(d);

	// Only the span: the escape cut short by its end is invalid.
	errno = 0;
	EXPECT_EQ(QAV_BackSlashDecode(in, in + 4), nullptr);
	EXPECT_EQ(errno, EINVAL);
	d = QAV_BackSlashDecode(in, in + 5);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "aA");
	free(d);

	errno = 0;
	EXPECT_EQ(QAV_BackSlashDecode("ok\\", nullptr), nullptr);
	EXPECT_EQ(errno, EINVAL);

	d = QAV_BackSlashDecode("", nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "");
	free(d);
}

// Words are a CLI command's text (a program given inline): freed, they
// leave no copy in the heap a fork would carry, be it in a vector freed
// whole, after a decoded NUL, in a vector abandoned on an error, or in a
// decode that failed half-way. The mark is in the input only as escapes,
// so the one raw copy is the parser's.
TEST(QavFree, LeavesNoCopyOfTheWords)
{
	char mark[24];
	std::string esc;

	(void)snprintf(mark, sizeof mark, "qav-%08lx-mark",
	    (unsigned long)(uintptr_t)&esc & 0xffffffffUL);
	// past the bytes a free writes over
	esc = "the-text-a-free-leaves-alone-";
	for (const char *c = mark; *c != '\0'; c++) {
		char h[8];
		(void)snprintf(h, sizeof h, "\\x%02x", (unsigned char)*c);
		esc += h;
	}
	const struct {
		const char *what;
		std::string in;
		bool decode;
	} rows[] = {
		{ "words", "one \"" + esc + "\" two", false },
		{ "after a NUL", "\"\\x00" + esc + "\"", false },
		{ "an error's vector", esc + " \"open", false },
		{ "a failed decode", esc + "\\q", true },
	};
	int before = heap_holds(mark, strlen(mark));
	if (before < 0)
		GTEST_SKIP() << "no main heap to read (a sanitizer's allocator)";
	ASSERT_EQ(before, 0);
	for (const auto &r : rows) {
		if (r.decode) {
			errno = 0;
			EXPECT_EQ(QAV_BackSlashDecode(r.in.c_str(), nullptr),
			    nullptr) << r.what;
			EXPECT_EQ(errno, EINVAL) << r.what;
		} else {
			char **av = QAV_Parse(r.in.c_str(), nullptr, 0);

			ASSERT_NE(av, nullptr) << r.what;
			if (heap_holds(mark, strlen(mark)) != 1) {
				QAV_Free(av);
				GTEST_SKIP() << "the allocator keeps blocks "
				    "outside the main heap (a sanitizer build)";
			}
			QAV_Free(av);
		}
		EXPECT_EQ(heap_holds(mark, strlen(mark)), 0) << r.what;
	}
}

}  // namespace
