// Time and HTTP dates: the date reader against hand-made and python-made
// dates, the writer against python's, and the duration conversions.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "qtim.h"

#include "support/test_wait.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// glibc's timegm as the independent reckoning of the calendar.
double
utc(int y, int mon, int d, int h, int mi, int s)
{
	struct tm tm = {};

	tm.tm_year = y - 1900;
	tm.tm_mon = mon - 1;
	tm.tm_mday = d;
	tm.tm_hour = h;
	tm.tm_min = mi;
	tm.tm_sec = s;
	// A double holds whole numbers exactly up to 2^53, far above the last second of year 9999, so
	// times can be compared with EXPECT_EQ.
	return ((double)timegm(&tm));
}

// Turns the lenient reading on for one scope. The flag is global, so leaving it set would change
// what later tests accept. The destructor stores 0, not the earlier value, so these objects must
// not be nested.
class postel_on {
public:
	postel_on() { __atomic_store_n(&QTIM_postel, 1U, __ATOMIC_RELAXED); }
	~postel_on() { __atomic_store_n(&QTIM_postel, 0U, __ATOMIC_RELAXED); }
};

// One instant in the RFC 1123, asctime, ISO 8601 and RFC 850 layouts. The Postel test takes entry
// 0 by index, so the RFC 1123 form has to stay first.
const char *const kExamples[] = {
	"Sun, 06 Nov 1994 08:49:37 GMT",
	"Sun Nov  6 08:49:37 1994",
	"1994-11-06T08:49:37",
	"Sunday, 06-Nov-94 08:49:37 GMT",
};

TEST(QtimParse, FourLayouts)
{
	for (const char *s : kExamples) {
		EXPECT_EQ(QTIM_parse(s), 784111777.0) << s;
		// Every proper prefix is no date.
		std::string t(s);
		// Runs from the empty string to one character short, so even a date cut inside its last
		// field, such as 1994-11-06T08:49:3, must be refused.
		for (size_t n = 0; n < t.size(); n++)
			EXPECT_EQ(QTIM_parse(t.substr(0, n).c_str()), 0.0)
			    << "prefix " << n << " of " << s;
		// Spaces around are fine, anything else after is not.
		EXPECT_EQ(QTIM_parse(("  " + t + "   ").c_str()), 784111777.0) << s;
		// After skipping spaces the reader must be at the end of the string. A space followed by x
		// catches one that stops at the first space.
		EXPECT_EQ(QTIM_parse((t + "x").c_str()), 0.0) << s;
		EXPECT_EQ(QTIM_parse((t + " x").c_str()), 0.0) << s;
		EXPECT_EQ(QTIM_parse((t + "\t").c_str()), 0.0) << s;
		EXPECT_EQ(QTIM_parse(("\t" + t).c_str()), 0.0) << s;
	}
}

// A result of 0 means no date but is also the true value of 1970-01-01T00:00:00, so that row
// cannot tell the two apart. The row expecting 1 shows that the epoch day is read, and -1 is a
// real time, not an error.
TEST(QtimParse, Table)
{
	// The weekday has to fit the date: 16 Nov 1994 passes as Wed and fails as Sun. Two-digit years
	// up to 68 fall in the 2000s, from 69 on in the 1900s. Second 60 is taken as 59, so 08:49:60
	// gives 784111777 - 37 + 59 = 784111799, while 61 is refused.
	struct {
		const char *text;
		double want;
	} cases[] = {
		{"Sun Nov 06 08:49:37 1994", 784111777},
		{"Sun Nov 16 08:49:37 1994", 0},	// a Wednesday
		{"Wed Nov 16 08:49:37 1994", utc(1994, 11, 16, 8, 49, 37)},
		{"Sun Nov 6 08:49:37 1994", 0},
		{"Mon, 06 Nov 1994 08:49:37 GMT", 0},
		{"sun, 06 Nov 1994 08:49:37 GMT", 0},
		{"SUN, 06 Nov 1994 08:49:37 GMT", 0},
		{"Sun, 06 nov 1994 08:49:37 GMT", 0},
		{"Sun, 06 Nov 1994 08:49:37 gmt", 0},
		{"Sun, 06 Nov 1994 08:49:37 UTC", 0},
		{"Sun, 6 Nov 1994 08:49:37 GMT", 0},
		{"Sun,06 Nov 1994 08:49:37 GMT", 0},
		{"Sun, 06 Nov 94 08:49:37 GMT", 0},
		{"Sun, 06 Nov 1994 8:49:37 GMT", 0},
		{"Sun, 06 Nov 1994 08:49 GMT", 0},
		{"Sun, 06 Nov 1994 08:49:37  GMT", 0},
		{"Sun, 06-Nov-1994 08:49:37 GMT", 0},
		{"Sunday, 06 Nov 1994 08:49:37 GMT", 0},
		{"Sundae, 06-Nov-94 08:49:37 GMT", 0},
		{"Sunday 06-Nov-94 08:49:37 GMT", 0},
		{"Sunday, 06-Nov-94 08:49:37", 0},
		{"Sunday, 06-Nov-1994 08:49:37 GMT", 0},
		{"Wednesday, 09-Nov-94 08:49:37 GMT", utc(1994, 11, 9, 8, 49, 37)},
		{"Wedday, 09-Nov-94 08:49:37 GMT", 0},
		{"Thursday, 01-Jan-70 00:00:01 GMT", 1},
		{"Saturday, 01-Jan-00 00:00:00 GMT", utc(2000, 1, 1, 0, 0, 0)},
		{"Sun, 06 Nov 1994 08:49:37", 0},
		{"Xyz, 06 Nov 1994 08:49:37 GMT", 0},
		{"Su", 0},
		{"1994-11-06 08:49:37", 0},
		{"1994-11-06T08:49:37Z", 0},
		{"1994-11-06T08:49:37+00:00", 0},
		{"94-11-06T08:49:37", 0},
		{"1994-1-06T08:49:37", 0},
		{"1994-11-6T08:49:37", 0},
		{"1994-11-06t08:49:37", 0},
		{"1994-00-06T08:49:37", 0},
		{"1994-13-06T08:49:37", 0},
		{"1994-11-00T08:49:37", 0},
		{"1994-11-31T08:49:37", 0},
		{"1994-12-31T23:59:59", utc(1994, 12, 31, 23, 59, 59)},
		{"1994-11-06T24:00:00", 0},
		{"1994-11-06T23:60:00", 0},
		{"1994-11-06T08:49:60", 784111777 - 37 + 59},
		{"1994-11-06T08:49:61", 0},
		{"Sun, 06 Nov 1994 08:49:60 GMT", 784111777 - 37 + 59},
		{"Sun, 06 Nov 1994 08:49:61 GMT", 0},
		{"2000-02-29T12:00:00", utc(2000, 2, 29, 12, 0, 0)},
		{"2024-02-29T12:00:00", utc(2024, 2, 29, 12, 0, 0)},
		{"Tue, 29 Feb 2000 12:00:00 GMT", utc(2000, 2, 29, 12, 0, 0)},
		{"1900-02-29T12:00:00", 0},
		{"2023-02-29T12:00:00", 0},
		{"2023-02-30T12:00:00", 0},
		{"2024-02-30T12:00:00", 0},
		{"2023-04-31T00:00:00", 0},
		{"1898-12-31T23:59:59", 0},
		{"Sat, 31 Dec 1898 23:59:59 GMT", 0},
		{"1899-01-01T00:00:00", utc(1899, 1, 1, 0, 0, 0)},
		{"Sun, 01 Jan 1899 00:00:00 GMT", utc(1899, 1, 1, 0, 0, 0)},
		{"1969-12-31T23:59:59", -1},
		{"1970-01-01T00:00:00", 0},
		{"9999-12-31T23:59:59", utc(9999, 12, 31, 23, 59, 59)},
		{"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
		{"0000-01-01T00:00:00", 0},
		{"Tuesday, 01-Jan-68 00:00:00 GMT", 0},	// 2068 is a Sunday
		{"Sunday, 01-Jan-68 00:00:00 GMT", utc(2068, 1, 1, 0, 0, 0)},
		{"Wednesday, 01-Jan-69 00:00:00 GMT", utc(1969, 1, 1, 0, 0, 0)},
		{"Friday, 31-Dec-99 23:59:59 GMT", utc(1999, 12, 31, 23, 59, 59)},
		{"Fri Dec 31 23:59:59 1999", utc(1999, 12, 31, 23, 59, 59)},
		{"Fri Dec 31 23:59:59 99", 0},
		{"Fri Dec 31 23:59:59 1999 GMT", 0},
		{"   ", 0},
		{"", 0},
		{"\xff\xfe", 0},
	};
	for (const auto &k : cases)
		EXPECT_EQ(QTIM_parse(k.text), k.want) << k.text;
	EXPECT_EQ(QTIM_parse(nullptr), 0.0);
}

TEST(QtimParse, Postel)
{
	const char *one = "Sun, 6 Nov 1994 08:49:37 GMT";

	EXPECT_EQ(QTIM_parse(one), 0.0);
	{
		// The inner block ends the lenient reading before the last check, which shows that strict
		// reading is back.
		postel_on on;
		EXPECT_EQ(QTIM_parse(one), 784111777.0);
		EXPECT_EQ(QTIM_parse(kExamples[0]), 784111777.0);
		// Only the RFC 1123 layout relaxes, and only to one digit then a space.
		EXPECT_EQ(QTIM_parse("Sun, 6Nov 1994 08:49:37 GMT"), 0.0);
		EXPECT_EQ(QTIM_parse("Sun, 6 Nov 1994 08:49:37 GMTx"), 0.0);
		EXPECT_EQ(QTIM_parse("Sunday, 6-Nov-94 08:49:37 GMT"), 0.0);
		EXPECT_EQ(QTIM_parse("Sun, 0 Nov 1994 08:49:37 GMT"), 0.0);
		EXPECT_EQ(QTIM_parse("Tue, 1 Nov 1994 08:49:37 GMT"),
		    utc(1994, 11, 1, 8, 49, 37));
	}
	EXPECT_EQ(QTIM_parse(one), 0.0);
}

// Dates that python writes for random times from 1899 to 9999.
const char kPyScript[] = R"PY(
import calendar, email.utils, random, time
FULL = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday',
        'Saturday', 'Sunday']
MON = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep',
       'Oct', 'Nov', 'Dec']
r = random.Random(0x71746d)
lo = calendar.timegm((1899, 1, 1, 0, 0, 0))
hi = calendar.timegm((9999, 12, 31, 23, 59, 59))
lo850 = calendar.timegm((1969, 1, 1, 0, 0, 0))
hi850 = calendar.timegm((2068, 12, 31, 23, 59, 59))
ts = [lo, hi, lo850, hi850, -1, 0, 1, 951782400, 1709164800]
ts += [r.randint(lo, hi) for _ in range(200)]
ts += [r.randint(lo850, hi850) for _ in range(200)]
for t in ts:
    g = time.gmtime(t)
    rfc850 = '-'
    if 1969 <= g.tm_year <= 2068:
        rfc850 = '%s, %02d-%s-%02d %02d:%02d:%02d GMT' % (
            FULL[g.tm_wday], g.tm_mday, MON[g.tm_mon - 1], g.tm_year % 100,
            g.tm_hour, g.tm_min, g.tm_sec)
    print('|'.join([str(t), email.utils.formatdate(t, usegmt=True),
                    time.asctime(g), '%04d-%02d-%02dT%02d:%02d:%02d' % g[:6],
                    rfc850]))
)PY";

// Runs kPyScript in a scratch directory and returns one row per output line: seconds, RFC 1123,
// asctime, ISO 8601, RFC 850. If the directory or script cannot be created the table is empty,
// which the caller catches by its row count.
std::vector<std::vector<std::string>>
python_table()
{
	std::vector<std::vector<std::string>> rows;
	char dir[] = "/tmp/test_qtim.XXXXXX";

	if (mkdtemp(dir) == nullptr)
		return (rows);
	std::string script = std::string(dir) + "/dates.py";
	FILE *f = fopen(script.c_str(), "w");
	if (f != nullptr) {
		fputs(kPyScript, f);
		// Closing flushes the buffered script, so it must come before python3 opens the file.
		fclose(f);
		std::string cmd = "python3 " + script;
		FILE *p = popen(cmd.c_str(), "r");
		if (p != nullptr) {
			char line[256];
			while (fgets(line, sizeof line, p) != nullptr) {
				std::string s(line);
				if (!s.empty() && s.back() == '\n')
					s.pop_back();
				std::vector<std::string> row;
				size_t b = 0, e;
				// Each bar closes one column and the rest of the line is added after the loop, so
				// four bars give five columns.
				while ((e = s.find('|', b)) != std::string::npos) {
					row.push_back(s.substr(b, e - b));
					b = e + 1;
				}
				row.push_back(s.substr(b));
				rows.push_back(row);
			}
			EXPECT_EQ(pclose(p), 0);
		}
	}
	unlink(script.c_str());
	rmdir(dir);
	return (rows);
}

TEST(QtimPython, ParseAndFormatAgree)
{
	auto rows = python_table();
	size_t n850 = 0;
	char buf[QTIM_FORMAT_SIZE];

	// 9 fixed times and two batches of 200 make 409. The test must stop here on a mismatch, since
	// an empty table would pass the loop without checking anything.
	ASSERT_EQ(rows.size(), 409u);
	for (const auto &row : rows) {
		ASSERT_EQ(row.size(), 5u);
		double t = strtod(row[0].c_str(), nullptr);
		for (size_t i = 1; i < 4; i++)
			EXPECT_EQ(QTIM_parse(row[i].c_str()), t) << row[i];
		if (row[4] != "-") {
			EXPECT_EQ(QTIM_parse(row[4].c_str()), t) << row[4];
			n850++;
		}
		QTIM_format(t, buf);
		EXPECT_STREQ(buf, row[1].c_str()) << row[0];
	}
	// The whole second batch lies between 1969 and 2068, so at least 200 rows must have gone
	// through the RFC 850 check.
	EXPECT_GE(n850, 200u);
}

TEST(QtimFormat, Table)
{
	// Fractions are dropped, so .9 still shows second 37. The year takes exactly four places: 999
	// is padded with a space and -999 just fits, while 10000 and -1000 need five and give an empty
	// string.
	struct {
		double t;
		const char *want;
	} cases[] = {
		{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
		{784111777.9, "Sun, 06 Nov 1994 08:49:37 GMT"},
		{0, "Thu, 01 Jan 1970 00:00:00 GMT"},
		{-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
		{253402300799.0, "Fri, 31 Dec 9999 23:59:59 GMT"},
		{253402300800.0, ""},	// year 10000
		{1e12, ""},
		{-30610224001.0, "Tue, 31 Dec  999 23:59:59 GMT"},
		// Far years as gmtime_r breaks them down (glibc's calendar
		// drifts a day from the proleptic one before year 0).
		{-93692592000.0, "Thu, 01 Jan -999 00:00:00 GMT"},
		{-93692592001.0, ""},	// year -1000
		{1e30, ""},
		{-1e30, ""},
		{0x1p63, ""},
		{-0x1p63, ""},
		{kInf, ""},
		{-kInf, ""},
		{kNaN, ""},
	};
	for (const auto &k : cases) {
		// Nothing may land past the 30 bytes the caller gives.
		unsigned char buf[64];
		// The fill also gives the empty results meaning: buf[0] reads as NUL only if QTIM_format
		// stores it.
		memset(buf, 0xa5, sizeof buf);
		QTIM_format(k.t, (char *)buf);
		EXPECT_STREQ((char *)buf, k.want) << k.t;
		for (size_t i = QTIM_FORMAT_SIZE; i < sizeof buf; i++)
			ASSERT_EQ(buf[i], 0xa5) << k.t << " at " << i;
	}
}

// Seconds become whole milliseconds, cut toward zero: 2.9999 gives 2999. Finite negatives give 0,
// an infinity of either sign gives -1, which poll takes as no timeout, and anything above the int
// range stays at 2147483647.
TEST(QtimDuration, PollTmo)
{
	struct {
		double d;
		int want;
	} cases[] = {
		{1.5, 1500},
		{0.0009, 0},
		{-3, 0},
		{-0.0005, 0},
		{0, 0},
		{0.001, 1},
		{2.9999, 2999},
		{kInf, -1},
		{-kInf, -1},
		{2147483.0, 2147483000},
		{2147483.647, 2147483647},
		{2147483.648, 2147483647},
		{3e6, 2147483647},
		{1e300, 2147483647},
		{std::numeric_limits<double>::max(), 2147483647},
		{-1e300, 0},
	};
	for (const auto &k : cases)
		EXPECT_EQ(QTIM_poll_tmo(k.d), k.want) << k.d;
	EXPECT_DEATH(QTIM_poll_tmo(kNaN), "isnan");
}

TEST(QtimDuration, Timeval)
{
	// A zero timeval as a socket timeout means waiting without limit. So infinities map to 0/0,
	// whereas 0, negatives, NaN and 0.0005 are raised to 1000 microseconds. The plain conversion
	// keeps 0 as 0 and holds 1e30 at the largest time_t.
	struct {
		double d;
		long sec, usec;
	} sock[] = {
		{0, 0, 1000},
		{kInf, 0, 0},
		{-kInf, 0, 0},
		{kNaN, 0, 1000},
		{-5, 0, 1000},
		{0.0005, 0, 1000},
		{2.5, 2, 500000},
		{10, 10, 0},
	}, plain[] = {
		{2.5, 2, 500000},
		{0, 0, 0},
		{1.0000019, 1, 1},
		{86400.25, 86400, 250000},
		{1e30, std::numeric_limits<time_t>::max(), 0},
	};
	for (const auto &k : sock) {
		struct timeval tv = QTIM_timeval_sock(k.d);
		EXPECT_EQ(tv.tv_sec, k.sec) << k.d;
		EXPECT_EQ(tv.tv_usec, k.usec) << k.d;
	}
	for (const auto &k : plain) {
		struct timeval tv = QTIM_timeval(k.d);
		EXPECT_EQ(tv.tv_sec, k.sec) << k.d;
		EXPECT_EQ(tv.tv_usec, k.usec) << k.d;
	}
	struct timespec ts = QTIM_timespec(1.5);
	EXPECT_EQ(ts.tv_sec, 1);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	// Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, and 0.25 is an exact multiple of
	// that step, so the nanoseconds can be compared exactly.
	ts = QTIM_timespec(1.7e9 + 0.25);
	EXPECT_EQ(ts.tv_sec, 1700000000);
	EXPECT_EQ(ts.tv_nsec, 250000000);
	EXPECT_DEATH(QTIM_timeval(kNaN), "isnan");
	EXPECT_DEATH(QTIM_timespec(kNaN), "isnan");
}

TEST(QtimClock, ClocksAndSleep)
{
	double r = QTIM_real();
	EXPECT_NEAR(r, (double)time(nullptr), 2.0);
	// The fraction is there, not just whole seconds.
	bool frac = false;
	// A reading may happen to fall on a whole second, so up to 100 tries are made and one fraction
	// is enough.
	for (int i = 0; i < 100 && !frac; i++)
		frac = QTIM_mono() != std::floor(QTIM_mono());
	EXPECT_TRUE(frac);

	double m0 = QTIM_mono();
	QTIM_sleep(0.05);
	double m1 = QTIM_mono();
	EXPECT_GE(m1 - m0, 0.05);
	EXPECT_LT(m1 - m0, TEST_WAIT_MIN);

	// A negative duration does not sleep.
	m0 = QTIM_mono();
	QTIM_sleep(-1);
	EXPECT_LT(QTIM_mono() - m0, 0.5);
}

}  // namespace
