// QFMT_snprintf against the C library's snprintf: the same bytes and the
// same result for every format, value and buffer size, whether it formats
// the text itself or hands it over.
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cfenv>
#include <random>
#include <string>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "qfmt.h"

// Odd and refused formats are the point here.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace {

// Formats with both at buffer sizes from none to roomy; each text and
// result must agree, and no byte past the size may change.
#define SAME(...) do {							\
	char want_[256], got_[256];					\
	int wn_ = snprintf(want_, sizeof want_, __VA_ARGS__);		\
	for (size_t sz_ : {(size_t)0, (size_t)1, (size_t)2, (size_t)5,	\
	    (size_t)wn_, (size_t)wn_ + 1, sizeof got_}) {		\
		if (sz_ > sizeof got_)					\
			continue;					\
		memset(want_, 'Z', sizeof want_);			\
		memset(got_, 'Z', sizeof got_);				\
		int a_ = snprintf(want_, sz_, __VA_ARGS__);		\
		int b_ = QFMT_snprintf(got_, sz_, __VA_ARGS__);		\
		ASSERT_EQ(a_, b_) << #__VA_ARGS__ << " size " << sz_;	\
		ASSERT_EQ(0, memcmp(want_, got_, sizeof got_))		\
		    << #__VA_ARGS__ << " size " << sz_ << ": \""	\
		    << std::string(want_, strnlen(want_, sz_)) << "\" \""\
		    << std::string(got_, strnlen(got_, sz_)) << "\"";	\
	}								\
} while (0)

// Each value is cast down to the type its conversion reads, so one table also tests wrapped
// values: 65536 prints as 0 under %hd, and 65535 as -1.
TEST(Qfmt, IntegersAsPrintf)
{
	// The values sit where the digit count or a type's range changes. The last one exceeds
	// INTMAX_MAX and is stored as a negative number; the cast to uintmax_t brings back its 19
	// digits.
	const intmax_t vals[] = {0, 1, -1, 7, 9, 10, 99, 100, 101, -100, 999,
	    12345, 65535, 65536, -65536, INT_MAX, INT_MIN, UINT_MAX,
	    (intmax_t)1 << 40, INTMAX_MAX, INTMAX_MIN, 1000000000000000000LL,
	    (intmax_t)9999999999999999999ULL};

	for (intmax_t v : vals) {
		SAME("%d", (int)v);
		// Some flags cancel others: a precision switches off zero padding, so 7 under %08.3d is
		// five spaces and 007. %.0d prints nothing for 0, and a negative * width means
		// left-justify.
		SAME("%i|%5d|%-5d|%05d|%.3d|%08.3d|%-08d|%.0d|%*d|%-*d", (int)v,
		    (int)v, (int)v, (int)v, (int)v, (int)v, (int)v, (int)v,
		    7, (int)v, -7, (int)v);
		SAME("%u %x %X %03u %.0u %#x", (unsigned)v, (unsigned)v,
		    (unsigned)v, (unsigned)v, (unsigned)v, (unsigned)v);
		SAME("%hhd %hd %hhu %hu %hx", (int)v, (int)v, (unsigned)v,
		    (unsigned)v, (unsigned)v);
		SAME("%ld %lu %lld %llu %lx", (long)v, (unsigned long)v,
		    (long long)v, (unsigned long long)v, (unsigned long)v);
		SAME("%jd %ju %zd %zu %td %jx %20ju %-20jd|", v, (uintmax_t)v,
		    (ssize_t)v, (size_t)v, (ptrdiff_t)v, (uintmax_t)v,
		    (uintmax_t)v, v);
		// The remainder stays within -999 to 999, around the width of three: 7 gives 007, -1 gives
		// -01, and -100 overflows the width uncut.
		SAME("%03d", (int)(v % 1000));
		SAME("%+d % d %'d", (int)v, (int)v, (int)v);
	}
}

TEST(Qfmt, TextsAndLiterals)
{
	const char *txt[] = {"", "a", "Content-Length", "0123456789abcdef",
	    "with % sign"};

	SAME("plain text without conversions");
	SAME("");
	SAME("100%% sure %%d %%");
	for (const char *s : txt) {
		SAME("%s", s);
		SAME("%s %s, %s", "X-Forwarded-For:", s, "127.0.0.1");
		// The stars take int arguments ahead of their string. Content-Length gives Co for %.*s
		// with 2, and five spaces and C for %*.*s with 6 and 1.
		SAME("[%10s][%-10s][%.3s][%.*s][%*.*s][%.0s]", s, s, s, 2, s, 6,
		    1, s, s);
		// A negative precision counts as none given, so the whole string is printed.
		SAME("%.*s|", -1, s);
		// %c with 0 writes a NUL that counts towards the result, 9 here. SAME compares whole
		// buffers, so the bytes after that NUL are checked too.
		SAME("%c%c%-3c|%3c", 'a', 0, 'b', 'c');
	}
	SAME("%s|%.3s|%.8s", (const char *)NULL, (const char *)NULL,
	    (const char *)NULL);
	SAME("%ls", L"wide");
	SAME("%p %p", (void *)0, (void *)&txt);
	SAME("%2$s %1$s", "a", "b");
	// If the library answers -1 for the unfinished %, SAME turns it into a huge size, which it
	// skips, and into size 0; the fixed sizes are still compared.
	SAME("%5%|%q|%");
	SAME("%s %d %y %s", "before", 3, "after");
}

TEST(Qfmt, FixedPointAsPrintf)
{
	// Exact halves such as 0.5 and 2.5 go to the even neighbour under %.0f, giving 0 and 2. 2.675
	// is stored slightly low, so two decimals give 2.67. The last value is 2 to the power 64, one
	// past uint64_t.
	const double vals[] = {0.0, -0.0, 0.5, 1.5, 2.5, -0.5, -2.5, 0.4,
	    -0.4, 1e-7, -1e-7, 5e-7, 4.9999999e-7, 5.0000001e-7, 1.0000005,
	    0.0000015, 0.0000025, 2.675, 1.005, 123456.7890125, 86400.0,
	    3600.000001, 1765600000.123456, 9.9999995, 9.9999994999,
	    0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 1e15 + 0.3, 4503599627370495.5,
	    9007199254740993.0, 9.223372036854775e18, -9.2233720368547e18,
	    DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN, 1e300, -1e300, DBL_MAX,
	    INFINITY, -INFINITY, NAN, 18446744073709551616.0};

	for (double v : vals) {
		// 1e300 needs 308 bytes here, more than SAME's buffers hold, so the sizes built from the
		// result are skipped and the 256-byte run compares cut-off text.
		SAME("%f", v);
		SAME("%.6f %.0f %.1f %.3f %.9f %.10f %.17f", v, v, v, v, v, v,
		    v);
		SAME("[%12.3f][%-12.3f][%012.3f][%-012.1f][%3.0f][%*.*f]", v, v,
		    v, v, v, 10, 2, v);
		SAME("%lf %Lf %e %g %a %+f %#.0f", v, (long double)v, v, v, v,
		    v, v);
	}
	// The records that carry them: a hit's times and an age.
	SAME("%ju %.6f %.6f %.6f %jd%s%s", (uintmax_t)32770, 119.99953,
	    10.0, 0.0, (intmax_t)-1, " ", "1024");
	SAME("Age: %.0f", 0.4999999);
	SAME("Age: %.0f", 12.5);

	// Random values over many magnitudes, and the halfway points of
	// each precision, which need the exact binary value to round.
	std::mt19937_64 rnd(34);
	// The generator's seed is fixed, so a failing value comes up again on the next run.
	for (int i = 0; i < 20000; i++) {
		double v;
		if (i % 3 == 0) {
			uint64_t bits = rnd();
			// Raw bits can form any double, including subnormals, infinities and NaNs.
			memcpy(&v, &bits, sizeof v);
		} else if (i % 3 == 1) {
			// The shift leaves 53 bits, which a double holds exactly; the exponent then runs from
			// -100 to 19.
			v = std::ldexp((double)(rnd() >> 11),
			    (int)(rnd() % 120) - 100);
		} else {
			int p = (int)(rnd() % 10);
			// With p 3, 12.5 becomes 0.0125, a tie at three decimals on paper only: the stored
			// double lies just off it, and that decides the rounding.
			v = ((double)(rnd() % 100000000) + 0.5) /
			    std::pow(10.0, p);
		}
		SAME("%.6f|%.0f|%.3f|%.9f|%f", v, v, v, v, v);
	}
}

TEST(Qfmt, FixedPointInOtherRoundingModes)
{
	const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

	for (int m : modes) {
		ASSERT_EQ(0, fesetround(m));
		for (double v : {0.5, 1.5, -2.5, 0.1234565, 1e-7})
			SAME("%.6f %.0f", v, v);
		// The rounding mode is state of the thread, which later code would inherit.
		fesetround(FE_TONEAREST);
	}
}

TEST(Qfmt, VeryLongWidthsAndTexts)
{
	static char big[1 << 20];
	std::string s(300, 'x');

	SAME("%s", s.c_str());
	SAME("%300d|%-300s|", 5, "a");
	// The result counts all 999999 characters, though at most 255 of them are stored.
	SAME("%999999d", 1);
	memset(big, 0, sizeof big);
	EXPECT_EQ(QFMT_snprintf(big, sizeof big, "%*d", 600000, 1),
	    snprintf(NULL, 0, "%*d", 600000, 1));
	EXPECT_EQ(big[599999], '1');
	EXPECT_EQ(big[600000], '\0');
}

} // namespace
