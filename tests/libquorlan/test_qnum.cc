// Tests for number parsing: structured-field numbers, durations, byte sizes
// and span integers, with error texts compared by identity.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "qnum.h"

namespace {

// Runs the number parsers over tables of input, expected value, expected error and stopping point,
// and checks two of them against the C library on random input. Error texts are compared as
// pointers, because two of them are spelled alike and only the address tells them apart. Many
// calls start from a stale error text and errno 42, so success has to clear both and failure has
// to set both. Rows that expect an error often pin the returned value too, since some parsers hand
// back a partial number along with the error.
const char *const NODIG = QNUM_err_no_digits;
const char *const INVAL = QNUM_err_invalid_num;
const char *const FAT = QNUM_err_fatnum;
const char *const UNIT = QNUM_err_unknown_bytes;
const char *const FRAC = QNUM_err_fractional_bytes;

// A stale errtxt and errno, so a parser that forgets to clear them fails.
const char STALE[] = "stale";

TEST(QnumTexts, ExactTextsAndDistinctInvalidNumbers)
{
	EXPECT_STREQ(NODIG, "Invalid number");
	EXPECT_STREQ(INVAL, "Invalid number");
	// On two char pointers EXPECT_NE compares addresses, so this demands two separate objects with
	// equal text. If they were merged, a row expecting INVAL could no longer be told from one
	// expecting NODIG.
	EXPECT_NE(NODIG, INVAL);
	EXPECT_STREQ(FAT, "Too many digits");
	EXPECT_STREQ(UNIT, "Unknown BYTES unit of measurement ([KMGTP][B])");
	EXPECT_STREQ(FRAC, "Fractional BYTES not allowed");
}

// stop is the cursor's offset after the call and is checked on errors as well: "- 12" stops at 1,
// just past the sign.
struct int_case {
	const char *in;
	int64_t val;
	const char *err;
	size_t stop;
};

// Blanks on both sides belong to the number, so " -1234 " stops at 7. What follows them is left to
// the caller without an error: "-12 34" gives -12 and stops at 4, on the 3. A sixteenth digit is
// an error, yet the value of the first fifteen is still returned.
TEST(QnumSfInteger, Table)
{
	static const int_case cases[] = {
		{"1234", 1234, nullptr, 4},
		{" -1234 ", -1234, nullptr, 7},
		{"\t7\t", 7, nullptr, 3},
		{"0", 0, nullptr, 1},
		{"- 12", 0, NODIG, 1},
		{"", 0, NODIG, 0},
		{"  ", 0, NODIG, 2},
		{"x", 0, NODIG, 0},
		{"--1", 0, NODIG, 1},
		{"999999999999999", 999999999999999, nullptr, 15},
		{"-999999999999999", -999999999999999, nullptr, 16},
		{"1234567890123456", 123456789012345, FAT, 15},
		{"-12 34", -12, nullptr, 4},
		{"12.5", 12, nullptr, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		const char *p = c.in, *err = STALE;
		// 42 is neither of the two values expected below, so the call itself must store 0 or
		// EINVAL.
		errno = 42;
		int64_t v = SF_Parse_Integer(&p, &err);
		EXPECT_EQ(v, c.val);
		EXPECT_EQ(err, c.err);
		EXPECT_EQ(errno, c.err ? EINVAL : 0);
		EXPECT_EQ((size_t)(p - c.in), c.stop);

		// The error text is optional.
		p = c.in;
		EXPECT_EQ(SF_Parse_Integer(&p, nullptr), c.val);
		EXPECT_EQ(errno, c.err ? EINVAL : 0);
	}
}

// Without strict, "12." and ".5" are accepted and fraction digits past the third are dropped, not
// rounded: "12.3456" gives 12.345. With strict, all three are errors. val is compared on errors
// too, so the lax sixteen-digit row expects the first fifteen digits beside FAT.
struct num_case {
	const char *in;
	int strict;
	double val;
	const char *err;
	size_t stop;	// checked on success only
};

// The digit limit depends on the point: fifteen digits pass without one, but only twelve may stand
// before one. So "999999999999999" is good while "1234567890123.0" is FAT.
TEST(QnumSfNumber, Table)
{
	static const num_case cases[] = {
		// strict
		{"12.", 1, 0, INVAL, 0},
		{"12.345", 1, 12.345, nullptr, 6},
		{"12.3456", 1, 0, FAT, 0},
		{".5", 1, 0, NODIG, 0},
		{".", 1, 0, NODIG, 0},
		{"", 1, 0, NODIG, 0},
		{"1234567890123.0", 1, 0, FAT, 0},
		{"123456789012.123", 1, 123456789012.123, nullptr, 16},
		{"-123456789012.123", 1, -123456789012.123, nullptr, 17},
		{"1234567890123456", 1, 0, FAT, 0},
		{"999999999999999", 1, 999999999999999., nullptr, 15},
		{" -12.5  x", 1, -12.5, nullptr, 8},
		{"7.05", 1, 7.05, nullptr, 4},
		// not strict
		{"12.", 0, 12, nullptr, 3},
		{"12.3456", 0, 12.345, nullptr, 7},
		{"12.3456789 ", 0, 12.345, nullptr, 11},
		{".5", 0, 0.5, nullptr, 2},
		{"-.25", 0, -0.25, nullptr, 4},
		{".", 0, 0, NODIG, 0},
		{"-.", 0, 0, NODIG, 0},
		{"", 0, 0, NODIG, 0},
		{"1234567890123.5", 0, 0, FAT, 0},
		{"1234567890123456", 0, 123456789012345., FAT, 0},
		{"42", 0, 42, nullptr, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.in) + (c.strict ? " strict" : ""));
		const char *p = c.in, *err = STALE;
		errno = 42;
		double v = SF_Parse_Number(&p, c.strict, &err);
		EXPECT_DOUBLE_EQ(v, c.val);
		EXPECT_EQ(err, c.err);
		EXPECT_EQ(errno, c.err ? EINVAL : 0);
		if (c.err == nullptr) {
			EXPECT_EQ((size_t)(p - c.in), c.stop);
		}
	}
}

TEST(QnumSfNumber, NegativeZeroKeepsItsSign)
{
	const char *p = "-.0", *err;
	double v = SF_Parse_Number(&p, 0, &err);
	EXPECT_EQ(errno, 0);
	// Negative zero equals zero, so this line cannot see the sign and the signbit check is needed.
	// Negating an integer zero before converting it to double would lose the sign.
	EXPECT_EQ(v, 0.0);
	EXPECT_TRUE(std::signbit(v));
}

// Against the C library's correctly rounded reader, over the whole grammar.
TEST(QnumSfNumber, AgreesWithStrtod)
{
	// The fixed seed gives the same inputs on each run, so a failure can be repeated.
	std::mt19937_64 rng(20240611);
	char buf[64];

	for (int i = 0; i < 20000; i++) {
		// The remainder keeps the integer part within twelve digits and nfrac is at most 3. Both
		// are the most a strict decimal allows, so no generated input may be refused.
		unsigned long long ip = rng() % 1000000000000ULL;
		int nfrac = (int)(rng() % 4);
		int n = snprintf(buf, sizeof buf, "%s%llu", rng() % 2 ? "-" : "", ip);
		// The fraction is padded with zeros to nfrac digits, and its bound keeps it from growing
		// wider: with nfrac 3 a drawn 5 is written as ".005".
		if (nfrac > 0)
			snprintf(buf + n, sizeof buf - n, ".%0*llu", nfrac,
			    (unsigned long long)(rng() % (nfrac == 1 ? 10 : nfrac == 2 ? 100 : 1000)));
		SCOPED_TRACE(buf);
		const char *p = buf, *err;
		double v = SF_Parse_Decimal(&p, 1, &err);
		ASSERT_EQ(errno, 0);
		ASSERT_EQ(*p, '\0');
		ASSERT_DOUBLE_EQ(v, strtod(buf, nullptr));
	}
}

// Here the limit is on the magnitude, with or without a point: twelve nines pass and 1000000000000
// is FAT, for either sign. Fifteen digits, which SF_Parse_Integer takes, are refused.
TEST(QnumSfDecimal, Range)
{
	static const num_case cases[] = {
		{"999999999999.999", 0, 999999999999.999, nullptr, 16},
		{"-999999999999.999", 1, -999999999999.999, nullptr, 17},
		{"999999999999", 1, 999999999999., nullptr, 12},
		{"1000000000000", 0, 0, FAT, 0},
		{"-1000000000000", 1, 0, FAT, 0},
		{"999999999999999", 0, 0, FAT, 0},
		{"x", 0, 0, NODIG, 0},
		{"1.2345", 1, 0, FAT, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		const char *p = c.in, *err = STALE;
		double v = SF_Parse_Decimal(&p, c.strict, &err);
		EXPECT_DOUBLE_EQ(v, c.val);
		EXPECT_EQ(err, c.err);
		EXPECT_EQ(errno, c.err ? EINVAL : 0);
		if (c.err == nullptr) {
			EXPECT_EQ((size_t)(p - c.in), c.stop);
		}
	}
}

struct dbl_case {
	const char *in;
	double val;	// NAN: must be NaN
};

// The whole string must be one number with optional blanks around it, so "1 2" and "1A" give NaN.
// Extra fraction digits are cut as in the lax parser, but a sixteenth digit gives NaN and no
// partial value.
TEST(QnumGeneral, Table)
{
	static const dbl_case cases[] = {
		{"12.34e-3", NAN}, {"1A", NAN}, {" 12 ", 12}, {".", NAN},
		{"", NAN}, {"1 2", NAN}, {"12.3456", 12.345}, {"-3", -3},
		{"\t.5\t", 0.5}, {"1234567890123456", NAN}, {"+1", NAN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		double v = QNUM(c.in);
		// NaN is not equal even to itself, so EXPECT_DOUBLE_EQ could not check these rows.
		if (std::isnan(c.val))
			EXPECT_TRUE(std::isnan(v)) << v;
		else
			EXPECT_DOUBLE_EQ(v, c.val);
	}
	double z = QNUM("-.0");
	EXPECT_EQ(z, 0.0);
	EXPECT_TRUE(std::signbit(z));
}

// A unit is required and its case matters: "10" and "10S" are both NaN. Blanks may stand before
// and after the unit. A year counts as 365 days, 365 * 86400 = 31536000.
TEST(QnumDuration, Table)
{
	static const dbl_case cases[] = {
		{"10s", 10}, {"1.5m", 90}, {"100ms", 0.1}, {"2 h", 7200},
		{"1y", 31536000}, {"1w", 604800}, {"1d", 86400}, {" 3 ms ", 0.003},
		{"-2s", -2}, {"10", NAN}, {"10S", NAN}, {"10s x", NAN},
		{"10 ", NAN}, {"ms", NAN}, {"1 min", NAN}, {"1mss", NAN},
		{"1sec", NAN}, {"", NAN}, {"1.2.3s", NAN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		double v = QNUM_duration(c.in);
		if (std::isnan(c.val))
			EXPECT_TRUE(std::isnan(v)) << v;
		else
			EXPECT_DOUBLE_EQ(v, c.val);
	}
	EXPECT_TRUE(std::isnan(QNUM_duration(nullptr)));
}

TEST(QnumDuration, UnitOverSpan)
{
	const char *u = "hx";
	// The end pointer hides the x, leaving "h": 2 * 3600 = 7200. With a null end the unit runs to
	// the NUL, and "hx" is unknown.
	EXPECT_DOUBLE_EQ(QNUM_duration_unit(2, u, u + 1), 7200);
	EXPECT_TRUE(std::isnan(QNUM_duration_unit(2, u, nullptr)));
	u = "ms";
	// Cut after "m", the unit is minutes, not milliseconds.
	EXPECT_DOUBLE_EQ(QNUM_duration_unit(2, u, u + 1), 120);
	EXPECT_DOUBLE_EQ(QNUM_duration_unit(2, u, nullptr), 0.002);
	EXPECT_TRUE(std::isnan(QNUM_duration_unit(2, u, u)));
	EXPECT_DOUBLE_EQ(QNUM_duration_unit(1.5, " \tw\t ", nullptr), 907200);
}

// rel is the whole that a percentage is taken of: "50%" of 4096 is 2048. With rel 0 the percent
// sign is an unknown unit.
struct bytes_case {
	const char *in;
	uint64_t rel;
	uint64_t val;
	const char *err;
};

// A fraction is fine as long as the product is whole: "1.5k" is 1536, while "1.3B" is FRAC. The
// largest accepted row, 8191P, lies just below 2^63, which is 8192 * 2^50.
TEST(QnumBytes, Table)
{
	static const bytes_case cases[] = {
		{"1", 0, 1, nullptr},
		{"1B", 0, 1, nullptr},
		{"1 B", 0, 1, nullptr},
		{"1b ", 0, 1, nullptr},
		{"1k", 0, 1024, nullptr},
		{"1kB", 0, 1024, nullptr},
		{"1KB", 0, 1024, nullptr},
		{"1 kb ", 0, 1024, nullptr},
		{"0.75kB", 0, 768, nullptr},
		{"1.5k", 0, 1536, nullptr},
		{"3M", 0, 3ULL << 20, nullptr},
		{"2G", 0, 2ULL << 30, nullptr},
		{"1t", 0, 1ULL << 40, nullptr},
		{"1P", 0, 1ULL << 50, nullptr},
		{"8191P", 0, 8191ULL << 50, nullptr},
		{"1.3B", 0, 0, FRAC},
		{"1.5", 0, 0, FRAC},
		{"3*", 0, 0, UNIT},
		{"1BB", 0, 0, UNIT},
		{"1kx", 0, 0, UNIT},
		{"1kBB", 0, 0, UNIT},
		{"1 k b", 0, 0, UNIT},
		{"-1", 0, 0, INVAL},
		{"m", 0, 0, NODIG},
		{"", 0, 0, INVAL},
		{"1.0001k", 0, 0, FAT},
		{"1.5%", 0, 0, UNIT},
		{"1.5%", 1000, 15, nullptr},
		{"50%", 4096, 2048, nullptr},
		{"1.5011%", 1000, 0, FAT},
		{"10%B", 1000, 0, UNIT},
		// The product beyond the signed 64-bit range.
		{"8192P", 0, 0, FAT},
		{"99999P", 0, 0, FAT},
		{"999999999999999T", 0, 0, FAT},
		{"999999999999999%", UINT64_MAX, 0, FAT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.in) + " rel " + std::to_string(c.rel));
		// An arbitrary marker. Rows with an error compare against it, so their val is not used.
		uint64_t r = 4711;
		const char *err = QNUM_2bytes(c.in, &r, c.rel);
		EXPECT_EQ(err, c.err);
		// An error leaves the result alone.
		EXPECT_EQ(r, c.err ? 4711 : c.val);
	}
	uint64_t r = 4711;
	EXPECT_EQ(QNUM_2bytes(nullptr, &r, 0), INVAL);
	EXPECT_EQ(r, 4711U);
}

// res is checked on errors too: FRAC comes with the value cut toward zero, so -2.5 gives -2, while
// FAT and UNIT come with 0.
struct unit_case {
	double val;
	const char *unit;
	int64_t res;
	const char *err;
};

// The range is lopsided: -8192P is exactly INT64_MIN and fits, but 2^63 does not. The accepted
// 9223372036854774784 is 2^63 - 1024, the next double below. NaN fails every ordered comparison,
// so a test for "too large or too small" alone would let it through.
TEST(QnumBytesUnit, Table)
{
	static const unit_case cases[] = {
		{1.5, "", 1, FRAC},		// truncated value, with the error
		{-2.5, " ", -2, FRAC},
		{7, "  ", 7, nullptr},
		{-8192, "P", INT64_MIN, nullptr},
		{99999, "P", 0, FAT},
		{99999, "pb", 0, FAT},
		{1e30, "", 0, FAT},
		{-1e30, "", 0, FAT},
		{9223372036854775808.0, "", 0, FAT},
		{9223372036854774784.0, "", 9223372036854774784LL, nullptr},
		{NAN, "k", 0, FAT},
		{INFINITY, "B", 0, FAT},
		{1.5, "kB", 1536, nullptr},
		{1, "q", 0, UNIT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.val) + " '" + c.unit + "'");
		const char *err = STALE;
		errno = 42;
		int64_t v = QNUM_bytes_unit(c.val, c.unit, nullptr, 0, &err);
		EXPECT_EQ(v, c.res);
		EXPECT_EQ(err, c.err);
		EXPECT_EQ(errno, c.err ? EINVAL : 0);
	}

	// The unit span ends before the rest of the text.
	const char *u = "kXYZ", *err;
	EXPECT_EQ(QNUM_bytes_unit(2, u, u + 1, 0, &err), 2048);
	EXPECT_EQ(err, nullptr);
	EXPECT_EQ(QNUM_bytes_unit(2, u, u + 2, 0, &err), 0);
	EXPECT_EQ(err, UNIT);
}

// val doubles as the status: -1 means no digits and -2 means the number does not fit.
struct uint_case {
	int hex;
	const char *in;
	ssize_t end;	// -1: to the NUL
	ssize_t val;
	size_t stop;
};

// On overflow the stop is the digit that no longer fits, so 9223372036854775808 stops at 18. Hex
// takes no prefix: "0x10" is 0 and stops at the x. The rows with @, G, ` and g sit just outside
// the ASCII letter ranges.
TEST(QnumUint, Table)
{
	static const uint_case cases[] = {
		{0, "123abc", -1, 123, 3},
		{0, "abc", -1, -1, 0},
		{0, "", -1, -1, 0},
		{0, "-1", -1, -1, 0},
		{0, " 1", -1, -1, 0},
		{0, "+1", -1, -1, 0},
		{0, "12:", -1, 12, 2},
		{0, "007", -1, 7, 3},
		{0, "9223372036854775807", -1, INT64_MAX, 19},
		{0, "9223372036854775808", -1, -2, 18},
		{0, "92233720368547758070", -1, -2, 19},
		{0, "12345", 2, 12, 2},
		{0, "12345", 0, -1, 0},
		{1, "fF", -1, 255, 2},
		{1, "0x10", -1, 0, 1},
		{1, "AbC9", -1, 0xabc9, 4},
		{1, "g", -1, -1, 0},
		{1, "G", -1, -1, 0},
		{1, "@", -1, -1, 0},
		{1, "`", -1, -1, 0},
		{1, "7fffffffffffffff", -1, INT64_MAX, 16},
		{1, "8000000000000000", -1, -2, 15},
		{1, "ffffg", 3, 0xfff, 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.in) + (c.hex ? " hex" : " dec"));
		const char *stop = nullptr;
		const char *e = c.end < 0 ? nullptr : c.in + c.end;
		ssize_t v = c.hex ? QNUM_hex(c.in, e, &stop) : QNUM_uint(c.in, e, &stop);
		EXPECT_EQ(v, c.val);
		EXPECT_EQ((size_t)(stop - c.in), c.stop);
	}
}

// Against strtoull over random digit strings up to and past the limit.
TEST(QnumUint, AgreesWithStrtoull)
{
	std::mt19937_64 rng(7);
	char buf[32];

	for (int i = 0; i < 20000; i++) {
		int hex = i & 1;
		// INT64_MAX has 19 decimal or 16 hex digits, so the longest strings have one digit more
		// and reach the overflow path.
		int len = 1 + (int)(rng() % (hex ? 17 : 20));
		for (int j = 0; j < len; j++)
			buf[j] = "0123456789abcdef"[rng() % (hex ? 16 : 10)];
		buf[len] = '\0';
		SCOPED_TRACE(buf);
		// strtoull leaves errno alone on success, so an old ERANGE would be taken for an overflow.
		errno = 0;
		unsigned long long want = strtoull(buf, nullptr, hex ? 16 : 10);
		// strtoull overflows only past 64 unsigned bits; values from 2^63 up to there need the
		// second test.
		bool over = errno == ERANGE || want > (unsigned long long)INT64_MAX;
		const char *stop;
		ssize_t v = hex ? QNUM_hex(buf, nullptr, &stop) : QNUM_uint(buf, nullptr, &stop);
		if (over)
			ASSERT_EQ(v, -2);
		else {
			// A wrong -1 or -2 turns into a huge unsigned value here and cannot equal want, which
			// is at most INT64_MAX.
			ASSERT_EQ((unsigned long long)v, want);
			ASSERT_EQ(stop, buf + len);
		}
	}
}

}  // namespace
