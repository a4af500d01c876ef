// Tests of the regular-expression wrapper: substitution, capture, quoting,
// error texts, the exported block, limits and sharing one handle across threads.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qre.h"
#include "qsb.h"

namespace {

// Runs patterns through the QRE calls and checks return codes, captured spans and the text
// written. Re compiles a pattern and frees its handle on destruction, and Sb does the same for a
// string buffer, so a test usually builds one of each, calls the library and reads the result
// through Sb::str(). The export test handles raw qre_t pointers instead, because it must free the
// original while its exported block is still in use. The limit and thread tests rely on a pattern
// that backtracks heavily, to show that limits belong to a call and not to the handle.
struct Re {
	qre_t *re = nullptr;
	Re(const char *pat, unsigned opt = 0, int jit = 0)
	{
		int err = 0, off = 0;
		re = QRE_compile(pat, opt, &err, &off, jit);
		// A non-fatal check: after a failed compile the test goes on with a null handle, which is
		// why the destructor looks before freeing.
		EXPECT_NE(re, nullptr) << pat << " err " << err;
	}
	~Re() { if (re != nullptr) QRE_free(&re); }
	Re(const Re &) = delete;
	Re &operator=(const Re &) = delete;
};

struct Sb {
	struct qsb *sb = QSB_new_auto();
	~Sb() { QSB_destroy(&sb); }
	// Finishes the buffer before reading it, so call it once, after the last append. The copy goes
	// by length and would keep an embedded NUL.
	std::string str()
	{
		EXPECT_EQ(QSB_finish(sb), 0);
		return (std::string(QSB_data(sb), (size_t)QSB_len(sb)));
	}
};

std::string
span(const txt &t)
{
	return (std::string(t.b, (size_t)(t.e - t.b)));
}

// For (a+)+$ the run of 30 a's can be split in 2^29 ways, and the b makes each of them fail, so a
// match without limits would backtrack enormously.
const std::string evil = std::string(30, 'a') + "b";

TEST(QreSub, Table)
{
	struct {
		const char *pat, *rep, *subj;
		int all;
		const char *want;
	} cases[] = {
		{"x*", "-", "abc", 0, "-abc"},
		{"x*", "-", "abc", 1, "-abc"},
		{"x*", "-", "xax", 1, "-a-"},
		{"a", "\\0\\0", "banana", 1, "baanaanaa"},
		{"a", "\\0\\0", "banana", 0, "baanana"},
		{"n(a)", "\\1\\1", "banana", 1, "baaaaa"},
		{"(a)", "[\\3]", "banana", 0, "b[]nana"},
		{"(a)", "[\\1\\2]", "banana", 0, "b[a]nana"},
		{"a", "\\x", "banana", 0, "bxnana"},
		{"a", "z\\", "banana", 0, "bz\\nana"},
		{"a", "\\\\", "ba", 0, "b\\"},
		{"(b)(x)?", "<\\2|\\1>", "abc", 0, "a<|b>c"},
		{"^a", "X", "aaa", 1, "Xaa"},
		{"(?<=a)b", "X", "abab", 1, "aXaX"},
		{"$", "!", "ab", 1, "ab!"},
		{"(\\w+)@(\\w+)", "\\2 at \\1", "mail bob@host now", 0,
		    "mail host at bob now"},
	};
	// The result is 1 even when several matches are replaced: "n(a)" with "\1\1" turns "banana"
	// into "ba", "aa", "aa". A group the pattern lacks inserts nothing, an escaped ordinary
	// character stands for itself, and a trailing backslash is kept.
	for (const auto &c : cases) {
		Re r(c.pat);
		Sb sb;
		EXPECT_EQ(QRE_sub(r.re, c.subj, c.rep, sb.sb, nullptr, c.all), 1)
		    << c.pat;
		EXPECT_EQ(sb.str(), c.want) << c.pat << " / " << c.rep;
	}
}

TEST(QreSub, NoMatchAppendsNothing)
{
	for (int all = 0; all < 2; all++) {
		Re r("z");
		Sb sb;
		// Text already in the buffer shows that a substitution without a match neither clears nor
		// extends it.
		QSB_cat(sb.sb, "keep");
		EXPECT_EQ(QRE_sub(r.re, "banana", "x", sb.sb, nullptr, all),
		    QRE_ERROR_NOMATCH);
		EXPECT_EQ(sb.str(), "keep");
	}
}

TEST(QreCapture, GroupsAndUnsetSpans)
{
	const char *subj = "xaby";
	txt g[4];

	Re two("(a)(b)");
	// The count caps the result: with room for one span the call returns 1, although the pattern
	// has two groups. Spans point into the subject, here offsets 1 to 3 of "xaby".
	EXPECT_EQ(QRE_capture(two.re, subj, 0, 0, g, 1, nullptr), 1);
	EXPECT_EQ(g[0].b, subj + 1);
	EXPECT_EQ(g[0].e, subj + 3);

	EXPECT_EQ(QRE_capture(two.re, subj, 0, 0, g, 4, nullptr), 3);
	EXPECT_EQ(span(g[1]), "a");
	EXPECT_EQ(span(g[2]), "b");

	Re opt("(z)?(b)");
	// Group 1 takes no part in the match but is still counted, and it gets an empty span with a
	// non-null pointer.
	EXPECT_EQ(QRE_capture(opt.re, subj, 0, 0, g, 4, nullptr), 3);
	EXPECT_NE(g[1].b, nullptr);
	EXPECT_EQ(g[1].b, g[1].e);
	EXPECT_EQ(span(g[2]), "b");

	// A failed match still fills its groups, all empty.
	g[0].b = g[0].e = nullptr;
	EXPECT_EQ(QRE_capture(two.re, "zzz", 0, 0, g, 2, nullptr),
	    QRE_ERROR_NOMATCH);
	EXPECT_NE(g[0].b, nullptr);
	EXPECT_EQ(g[0].b, g[0].e);
	EXPECT_EQ(g[1].b, g[1].e);
}

TEST(QreMatch, LengthOptionsAndErrors)
{
	Re r("d");
	EXPECT_GE(QRE_match(r.re, "abcdef", 0, 0, nullptr), 0);
	// Length 0 above meant the whole NUL-terminated subject. Length 3 leaves only "abc" visible,
	// so the d at offset 3 is out of reach.
	EXPECT_EQ(QRE_match(r.re, "abcdef", 3, 0, nullptr), QRE_ERROR_NOMATCH);

	Re ci("^abc$", QRE_CASELESS);
	EXPECT_GE(QRE_match(ci.re, "AbC", 0, 0, nullptr), 0);
	Re cs("^abc$");
	EXPECT_EQ(QRE_match(cs.re, "AbC", 0, 0, nullptr), QRE_ERROR_NOMATCH);

	int err = 0, off = 0;
	EXPECT_EQ(QRE_compile("ab(c", 0, &err, &off, 0), nullptr);
	EXPECT_EQ(err, PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS);
	// The missing parenthesis is noticed at the end of the pattern, and "ab(c" is four characters
	// long.
	EXPECT_EQ(off, 4);

	Sb sb;
	EXPECT_EQ(QRE_error(sb.sb, err), 0);
	EXPECT_EQ(sb.str(), "missing closing parenthesis");
	Sb sb2;
	// An unknown code returns -1 and still writes a readable text.
	EXPECT_EQ(QRE_error(sb2.sb, 12345), -1);
	EXPECT_EQ(sb2.str(), "unknown pcre2 error code (12345)");
}

TEST(QreQuote, MatchesExactlyTheText)
{
	// A backslash before E would end the \Q quoting early. So the backslash is written, \E closes
	// the quote, E follows as an ordinary letter, and \Q opens again only if text remains.
	struct {
		const char *text, *want;
	} cases[] = {
		{"a\\Eb", "\\Qa\\\\EE\\Qb\\E"},
		{"\\E", "\\Q\\\\EE"},
		{"a.b", "\\Qa.b\\E"},
		{"", ""},
	};
	for (const auto &c : cases) {
		Sb sb;
		QRE_quote(sb.sb, c.text);
		std::string q = sb.str();
		EXPECT_EQ(q, c.want) << c.text;
		// The anchors force the quoted text to cover the whole subject. The group keeps them
		// outside whatever the quoting produced.
		std::string pat = "^(?:" + q + ")$";
		Re r(pat.c_str());
		EXPECT_GE(QRE_match(r.re, c.text, strlen(c.text), 0, nullptr), 0)
		    << c.text;
	}
	// The quoted form of a, backslash, E, b matches nothing else.
	Sb sb;
	QRE_quote(sb.sb, "a\\Eb");
	std::string pat = "^(?:" + sb.str() + ")$";
	Re r(pat.c_str());
	for (const char *other : {"aEb", "a\\\\Eb", "a\\E", "a\\Ebb", "ab"})
		EXPECT_EQ(QRE_match(r.re, other, 0, 0, nullptr),
		    QRE_ERROR_NOMATCH) << other;

	Sb none;
	QRE_quote(none.sb, nullptr);
	EXPECT_EQ(none.str(), "");
}

TEST(QreExport, BlockOutlivesJitOriginal)
{
	int err = 0, off = 0;
	qre_t *orig = QRE_compile("^/api/(v[0-9]+)/", 0, &err, &off, 1);
	ASSERT_NE(orig, nullptr);
	size_t sz = 0, code_sz = 0;
	qre_t *blk = QRE_export(orig, &sz);
	ASSERT_NE(blk, nullptr);
	// pcre2 reports the size of the compiled code itself, which gives an independent figure for
	// the block: a 24-byte header and then the code.
	ASSERT_EQ(pcre2_pattern_info((const pcre2_code *)QRE_unpack(orig),
	    PCRE2_INFO_SIZE, &code_sz), 0);
	EXPECT_EQ(sz, 24 + code_sz);

	static const unsigned char hdr[24] = {
		0xdc, 0x97, 0x30, 0xe8, 0, 0, 0, 0,
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
		0, 0, 0, 0, 0, 0, 0, 0,
	};
	// Comparing raw bytes pins the header layout, which blocks stored earlier depend on.
	EXPECT_EQ(memcmp(blk, hdr, sizeof hdr), 0);
	EXPECT_EQ(memcmp((char *)blk + 24, QRE_unpack(orig), code_sz), 0);
	// Unpacking a block yields a pointer into the block, just past the header, so it is valid only
	// as long as the block is.
	EXPECT_EQ(QRE_unpack(blk), (const void *)((char *)blk + 24));

	// Stored and reloaded as plain bytes elsewhere in memory.
	qre_t *copy = (qre_t *)malloc(sz);
	ASSERT_NE(copy, nullptr);
	memcpy(copy, blk, sz);

	QRE_free(&orig);
	EXPECT_EQ(orig, nullptr);
	// New JIT code may now reuse the memory the original's code was in.
	std::vector<std::unique_ptr<Re>> others;
	for (int i = 0; i < 8; i++)
		others.push_back(std::make_unique<Re>("^/other/(x+)$", 0, 1));

	for (qre_t *q : {blk, copy}) {
		txt g[2];
		const char *s = "/api/v12/items";
		EXPECT_EQ(QRE_capture(q, s, 0, 0, g, 2, nullptr), 2);
		EXPECT_EQ(span(g[1]), "v12");
		// The handles compiled above would match this subject, so a block that still ran the
		// original's released JIT code could be caught here.
		EXPECT_EQ(QRE_match(q, "/other/xx", 0, 0, nullptr),
		    QRE_ERROR_NOMATCH);
		Sb sb;
		EXPECT_EQ(QRE_sub(q, "/api/v1/x", "[\\1]", sb.sb, nullptr, 0), 1);
		EXPECT_EQ(sb.str(), "[v1]x");
	}
	QRE_free(&blk);
	EXPECT_EQ(blk, nullptr);
	// This block came from malloc and not from QRE_export, and QRE_free releases it all the same.
	QRE_free(&copy);
}

TEST(QreLimits, MatchLimitAndNoLeftover)
{
	for (int jit = 0; jit < 2; jit++) {
		Re r("(a+)+$", 0, jit);
		// The first number is the match limit and the second the depth limit, set high here so
		// that the match limit stops the search.
		struct qre_limits lim = {1000, 10000000};
		EXPECT_EQ(QRE_match(r.re, evil.c_str(), 0, 0, &lim),
		    PCRE2_ERROR_MATCHLIMIT) << "jit " << jit;
		// The limit belonged to that one match, not to the handle.
		std::string small = std::string(12, 'a') + "b";
		// Twelve a's can be split in 2^11 = 2048 ways, so a limit of 1000 left on the handle could
		// end this search early instead of letting it finish with no match.
		EXPECT_EQ(QRE_match(r.re, small.c_str(), 0, 0, nullptr),
		    QRE_ERROR_NOMATCH) << "jit " << jit;
		Sb sb;
		EXPECT_EQ(QRE_sub(r.re, evil.c_str(), "x", sb.sb, &lim, 1),
		    PCRE2_ERROR_MATCHLIMIT);
	}
	// An exported block (a stored ban's pattern) is held to the limits
	// as well: the step limit, and the depth limit of the interpreter.
	Re r("(a+)+$");
	size_t sz;
	qre_t *blk = QRE_export(r.re, &sz);
	ASSERT_NE(blk, nullptr);
	// Each row sets one limit low and the other far higher, so the returned code tells which of
	// them stopped the match.
	struct { struct qre_limits lim; int want; } rows[] = {
		{{1000, 10000000}, PCRE2_ERROR_MATCHLIMIT},
		{{10000000, 2}, PCRE2_ERROR_DEPTHLIMIT},
	};
	for (const auto &row : rows)
		EXPECT_EQ(QRE_match(blk, evil.c_str(), 0, 0, &row.lim),
		    row.want) << row.lim.match << " " << row.lim.depth;
	std::string small = std::string(12, 'a') + "b";
	EXPECT_EQ(QRE_match(blk, small.c_str(), 0, 0, nullptr),
	    QRE_ERROR_NOMATCH);
	QRE_free(&blk);
}

TEST(QreThreads, SharedHandleWithOwnLimits)
{
	for (int jit = 0; jit < 2; jit++) {
		Re r("(a+)+$", 0, jit);
		const std::string mid = std::string(14, 'a') + "b";
		std::vector<std::thread> th;
		std::vector<int> bad(8, 0);
		for (int t = 0; t < 8; t++) {
			// t is captured by value because the loop changes it. The rest is captured by
			// reference, which holds because the threads are joined before those variables go out
			// of scope.
			th.emplace_back([&, t] {
				struct qre_limits tight = {1000, 10000000};
				struct qre_limits wide = {100000000, 10000000};
				for (int i = 0; i < 100; i++) {
					int rc;
					// Odd threads use the tight limit, threads 0 and 4 the wide one, and 2 and 6
					// none. The 14 a's have 2^13 = 8192 splits, too many for 1000 steps but few
					// for the wide limit, so limits leaking between threads would change a result.
					if (t % 2) {
						rc = QRE_match(r.re, mid.c_str(), 0, 0,
						    &tight);
						bad[t] += rc != PCRE2_ERROR_MATCHLIMIT;
					} else {
						rc = QRE_match(r.re, mid.c_str(), 0, 0,
						    t % 4 ? nullptr : &wide);
						bad[t] += rc != QRE_ERROR_NOMATCH;
					}
				}
			});
		}
		for (auto &x : th)
			x.join();
		// Each thread counted only in its own element, and the totals are read after the joins, so
		// no lock is needed.
		for (int t = 0; t < 8; t++)
			EXPECT_EQ(bad[t], 0) << "thread " << t << " jit " << jit;
	}
}

TEST(QreDeath, Misuse)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Re r("a");
	txt g[1];
	EXPECT_DEATH(QRE_match(nullptr, "a", 0, 0, nullptr), "Assert error");
	EXPECT_DEATH(QRE_capture(r.re, "a", 0, 0, g, 0, nullptr), "count > 0");
	// Only the first member matters here: a value that is not the expected magic must stop the
	// call before the null pointers are used.
	struct qre fake = {0x1234, nullptr, nullptr};
	EXPECT_DEATH(QRE_match(&fake, "a", 0, 0, nullptr), "magic");
}

}  // namespace
