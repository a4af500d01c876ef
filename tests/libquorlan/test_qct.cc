// Character classes: every byte against every class, the case-folding table,
// the case-insensitive comparisons, the line-end test and the name check.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qct.h"

namespace {

const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kDigit = "0123456789";

// Both ends are included. The counter is an int so that range(0xf8, 0xff) can end, since an 8-bit
// counter never gets past 0xff.
std::string
range(int lo, int hi)
{
	std::string s;
	for (int c = lo; c <= hi; c++)
		s += (char)c;
	return (s);
}

// The members are a std::string because the control class begins with a NUL byte, which would end
// a C string at once.
struct cls_def {
	const char *name;
	uint16_t bit;
	std::string members;
};

// The members of each class, listed out by hand rather than derived.
std::vector<cls_def>
classes()
{
	// EveryByteEveryClass checks the lengths of entries 4 and 9 by index, so a class inserted
	// before them shifts those checks onto the wrong lists.
	return {
		{"BLANK", QCT_CLS_BLANK, "\t "},
		{"CRLF", QCT_CLS_CRLF, "\n\r"},
		{"CTL", QCT_CLS_CTL, range(0x00, 0x1f) + "\x7f"},
		{"ALPHA", QCT_CLS_ALPHA, kUpper + kLower},
		{"SEP", QCT_CLS_SEP, "(),/:;<=>?@[\\]{}\""},
		{"DIGIT", QCT_CLS_DIGIT, kDigit},
		{"HEX", QCT_CLS_HEX, kDigit + "ABCDEFabcdef"},
		{"XMLSTART", QCT_CLS_XMLSTART, ":" + kUpper + "_" + kLower +
		    range(0xc0, 0xd6) + range(0xd8, 0xf6) + range(0xf8, 0xff)},
		{"XMLNAME", QCT_CLS_XMLNAME, "-." + kDigit + "\xb7"},
		{"TPUNCT", QCT_CLS_TPUNCT, "!#$%&'*+-.^_`|~"},
		{"IDPUNCT", QCT_CLS_IDPUNCT, "-_"},
		{"B64", QCT_CLS_B64, kUpper + kLower + kDigit + "+/="},
		{"VT", QCT_CLS_VT, "\x0b"},
		{"UPPER", QCT_CLS_UPPER, kUpper},
		{"LOWER", QCT_CLS_LOWER, kLower},
	};
}

TEST(QctTable, EveryByteEveryClass)
{
	auto defs = classes();

	ASSERT_EQ(defs[4].members.size(), 17u);	// the separators
	ASSERT_EQ(defs[9].members.size(), 15u);	// token punctuation
	uint16_t all = 0;
	for (const auto &d : defs) {
		// The running union exposes a bit given to two classes when the second one comes up.
		EXPECT_EQ(all & d.bit, 0) << d.name;
		all |= d.bit;
	}
	// The classes together fill bits 0 to 14 and leave 0x8000 free; another class with its own bit
	// changes this total.
	EXPECT_EQ(all, 0x7fff);
	for (int c = 0; c < 256; c++) {
		uint16_t want = 0;
		for (const auto &d : defs) {
			// The list and the byte looked for are both held as char, so 0xe9 is found whether
			// char is signed or not.
			bool member = d.members.find((char)c) != std::string::npos;
			if (member)
				want |= d.bit;
			EXPECT_EQ(qct_is(c, d.bit) != 0, member)
			    << d.name << " byte " << c;
			// Only the low 8 bits of the byte count.
			EXPECT_EQ(qct_is((signed char)c, d.bit) != 0, member)
			    << d.name << " byte " << c;
			// For 'A' this passes 0x341, whose low byte is 0x41 again; the signed form above
			// passes 0xe9 as -23.
			EXPECT_EQ(qct_is(c + 0x300, d.bit) != 0, member)
			    << d.name << " byte " << c;
		}
		// Equality also rules out stray bits: 'A' must carry exactly ALPHA, HEX, XMLSTART, B64 and
		// UPPER.
		EXPECT_EQ(qct_typtab[c], want) << "byte " << c;
	}
}

TEST(QctTable, CompositeMasks)
{
	EXPECT_EQ(QCT_CLS_LWS, 0x0003);
	EXPECT_EQ(QCT_CLS_TOKEN, 0x0228);
	EXPECT_EQ(QCT_CLS_IDENT, 0x0428);
	struct {
		int c;
		uint16_t mask;
		bool in;
	} cases[] = {
		{0x09, QCT_CLS_LWS, true},
		{0x0b, QCT_CLS_LWS, false},
		{0x0b, QCT_CLS_LWS | QCT_CLS_VT, true},
		{'-', QCT_CLS_TOKEN, true},
		{'-', QCT_CLS_SEP, false},
		{'"', QCT_CLS_SEP, true},
		{' ', QCT_CLS_SEP, false},
		{'\t', QCT_CLS_SEP, false},
		{0xe9, QCT_CLS_XMLSTART, true},
		{0xe9, QCT_CLS_ALPHA, false},
		{0xd7, QCT_CLS_XMLSTART, false},
		{0xf7, QCT_CLS_XMLSTART, false},
		{'_', QCT_CLS_IDENT, true},
		{'.', QCT_CLS_IDENT, false},
		{'~', QCT_CLS_TOKEN, true},
		{'/', QCT_CLS_TOKEN, false},
	};
	// A mask of several bits matches a byte that is in at least one of its classes, as 0x0b does
	// once VT is added to LWS.
	for (const auto &k : cases)
		EXPECT_EQ(qct_is(k.c, k.mask) != 0, k.in)
		    << "byte " << k.c << " mask " << k.mask;
}

TEST(QctTable, Lower)
{
	for (int c = 0; c < 256; c++) {
		// Only the 26 ASCII capitals move, 'A' from 65 to 97; a Latin-1 capital such as 0xc9 maps
		// to itself.
		int want = (c >= 'A' && c <= 'Z') ? c + 32 : c;
		EXPECT_EQ(qct_lowertab[c], want) << "byte " << c;
	}
}

TEST(QctCompare, Casecmp)
{
	struct {
		const char *a, *b;
		// The exact result is expected, not just its sign: the difference of the folded bytes,
		// taken as unsigned (0xff - 'a' is 158), or 1 or -1 when one string is a prefix of the
		// other.
		int want;
	} cases[] = {
		{"Content-Length", "content-length", 0},
		{"", "", 0},
		{"abc", "abd", 'c' - 'd'},
		{"abd", "ABC", 'd' - 'c'},
		{"abc", "ab", 1},
		{"ab", "abc", -1},
		{"", "x", -1},
		{"x", "", 1},
		{"a", "B", 'a' - 'b'},
		{"[", "a", '[' - 'a'},	// '[' is not folded into the letters
		{"\xc9", "\xe9", 0xc9 - 0xe9},
		{"\xff", "a", 0xff - 'a'},
	};
	for (const auto &k : cases)
		EXPECT_EQ(qct_casecmp(k.a, k.b), k.want) << k.a << " / " << k.b;
}

TEST(QctCompare, Caselencmp)
{
	struct {
		const char *a, *b;
		// The comparison ends at len or at a NUL, whichever comes first, so "by" equals "BY" at
		// length 5. The type is signed, which lets a negative length reach the check in
		// BrokenInvariants.
		ssize_t len;
		int want;
	} cases[] = {
		{"bytes", "BYTES=", 5, 0},
		{"bytes", "BYTES=", 6, -1},
		{"by", "bytes", 5, -1},
		{"bytes", "by", 5, 1},
		{"by", "BY", 5, 0},
		{"abc", "abd", 2, 0},
		{"abc", "abd", 3, 'c' - 'd'},
		{"x", "y", 0, 0},
		{"", "", 3, 0},
		{"\xc9", "\xe9", 1, 0xc9 - 0xe9},
	};
	for (const auto &k : cases)
		EXPECT_EQ(qct_caselencmp(k.a, k.b, k.len), k.want)
		    << k.a << " / " << k.b << " / " << k.len;
}

TEST(QctCompare, Iscrlf)
{
	struct {
		const char *buf;
		size_t len, pos;
		// The result is the length of the line end at pos: 2 for CR LF, 1 for a bare LF, 0 for
		// anything else, a lone CR included.
		int want;
	} cases[] = {
		{"\r\n", 2, 0, 2},
		{"\n", 1, 0, 1},
		{"a\r", 2, 1, 0},	// CR as the last byte
		{"a\r\n", 2, 1, 0},	// the LF lies beyond the buffer
		{"ab", 2, 2, 0},	// at the end
		{"\rx", 2, 0, 0},
		{"\r\r\n", 3, 0, 0},
		{"\r\r\n", 3, 1, 2},
		{"\n\n", 2, 1, 1},
		{"x", 1, 0, 0},
	};
	for (const auto &k : cases)
		EXPECT_EQ(qct_iscrlf(k.buf + k.pos, k.buf + k.len), k.want)
		    << "case at " << k.pos << " of " << k.len;
}

TEST(QctName, InvalidName)
{
	struct {
		const char *name;
		int bad;	// offset of the offending byte, -1 for valid
	} cases[] = {
		{"boot", -1},
		{"a-b_c9", -1},
		{"Z", -1},
		{"9a", 0},
		{"a.b", 1},
		{"a b", 1},
		{"_a", 0},
		{"-a", 0},
		{"ab\xe9", 2},
		{"\xe9", 0},
		{"abc$", 3},
	};
	for (const auto &k : cases) {
		const char *r = QCT_invalid_name(k.name, nullptr);
		// These compare addresses, not text, so a pointer to an equal byte elsewhere in the name
		// would fail.
		if (k.bad < 0)
			EXPECT_EQ(r, nullptr) << k.name;
		else
			EXPECT_EQ(r, k.name + k.bad) << k.name;
		// The same with an explicit end.
		EXPECT_EQ(QCT_invalid_name(k.name, k.name + strlen(k.name)), r)
		    << k.name;
	}
	// An explicit end stops the scan before what follows.
	const char *s = "abc.def";
	EXPECT_EQ(QCT_invalid_name(s, s + 3), nullptr);
	// With one byte more the '.' falls inside the span and is reported at offset 3.
	EXPECT_EQ(QCT_invalid_name(s, s + 4), s + 3);
}

TEST(QctDeath, BrokenInvariants)
{
	const char *s = "abc";

	// An empty name is a broken precondition rather than an invalid name, whether the end is found
	// at the NUL or given, so callers must rule it out first.
	EXPECT_DEATH(QCT_invalid_name("", nullptr), "Condition");
	EXPECT_DEATH(QCT_invalid_name(s, s), "Condition");
	EXPECT_DEATH(QCT_invalid_name(nullptr, nullptr), "Condition");
	EXPECT_DEATH(qct_caselencmp("a", "a", -1), "len >= 0");
	EXPECT_DEATH(qct_iscrlf(s + 2, s + 1), "p <= e");
}

}  // namespace
