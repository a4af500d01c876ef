// quorlanstat's screen logic: window geometry, value texts, moving averages,
// sampling, the shown array and the selection's position.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <curses.h>

#include "qscr.h"
#include "stat_logic.h"

// Checks the screen logic as plain calls, with no curses screen opened. A test fills a struct or
// buffer through a STAT_ function and compares its fields or the exact text, blanks included. The
// view tests share ViewFixture, which links points into a stat_view that is then rebuilt or
// repositioned. Order matters where state is kept: an Init or Reset comes first, and a later
// sample or build starts from what the one before it left.
TEST(StatGeometry, Table)
{
	// A value column takes 14 and the name at least 24, so 80 columns hold 24 + 4 * 14. The name
	// widens only in the rows where all six fit: 120 - 6 * 14 = 36. At 107 five fit, and the 13
	// spare columns stay unused.
	struct {
		int lines, cols;
		// The info area costs three rows of points: 24 lines give 24 - 8 = 16 with it, 10 lines
		// give 10 - 5 = 5 without. It goes when fewer than 3 rows would be left, as in 10 - 8 = 2.
		int l_points, has_info, colw_name, ncols;
	} rows[] = {
		{24, 120, 16, 1, 36, 6},
		{24, 80, 16, 1, 24, 4},
		{10, 80, 5, 0, 24, 4},
		{11, 80, 3, 1, 24, 4},		// 3 rows still leave room for info
		{7, 80, 3, 0, 24, 4},		// never fewer than 3 rows
		{50, 108, 42, 1, 24, 6},	// 24 + 6 * 14 = 108 exactly
		{50, 107, 42, 1, 24, 5},
		{50, 109, 42, 1, 25, 6},
		{24, 37, 16, 1, 24, 0},
	};
	for (const auto &r : rows) {
		struct stat_geom g;
		STAT_Geometry(r.lines, r.cols, &g);
		EXPECT_EQ(g.l_points, r.l_points) << r.lines << "x" << r.cols;
		EXPECT_EQ(g.has_info, r.has_info) << r.lines << "x" << r.cols;
		EXPECT_EQ(g.colw_name, r.colw_name) << r.lines << "x" << r.cols;
		EXPECT_EQ(g.ncols, r.ncols) << r.lines << "x" << r.cols;
	}
}

// Returning a std::string makes EXPECT_EQ compare the text, not buffer addresses. The leading
// blanks count too, because they align the column.
static std::string
cur(uint64_t v, int format, int scale)
{
	char buf[64];
	STAT_FmtCurrent(buf, sizeof buf, v, format, scale);
	return (buf);
}

static std::string
rate(double v, int has, int format, int scale)
{
	char buf[64];
	STAT_FmtRate(buf, sizeof buf, v, has, format, scale);
	return (buf);
}

// Scaling of 'B' starts above 1024: 1024 stays a plain number, 1025 becomes 1.00K. Unscaled, a
// value over 12 digits loses three digits at a time until it fits, then gets "...", so 13 digits
// keep 10 and 18 keep 12. 'i' has no such cut.
TEST(StatFormat, Current)
{
	struct {
		uint64_t v;
		// Scaled 'd' splits seconds into days and a clock: 90061 = 86400 + 3661 gives 1+01:01:01.
		// 'b' drops the low 24 bits and pads the remaining abcdef with zeros to ten digits.
		int format, scale;
		const char *want;
	} rows[] = {
		{1536, 'B', 1, "         1.50K"},
		{1024, 'B', 1, "         1024"},
		{1025, 'B', 1, "         1.00K"},
		{3ULL << 30, 'B', 1, "         3.00G"},
		{1536, 'B', 0, "         1536"},
		{999999999999ULL, 'B', 0, " 999999999999"},
		{1000000000000ULL, 'B', 0, " 1000000000..."},
		{123456789012345678ULL, 'B', 0, " 123456789012..."},
		{90061, 'd', 1, "   1+01:01:01"},
		{59, 'd', 1, "   0+00:00:59"},
		{90061, 'd', 0, "        90061"},
		{42, 'i', 1, "           42"},
		{1ULL << 40, 'i', 1, " 1099511627776"},
		{0xabcdef000123ULL, 'b', 1, "   0000abcdef"},
	};
	for (const auto &r : rows)
		EXPECT_EQ(cur(r.v, r.format, r.scale), r.want)
		    << r.v << " " << static_cast<char>(r.format) << r.scale;
}

TEST(StatFormat, Rates)
{
	// With has at 0 the value is ignored: the 5 does not show, only a dot.
	EXPECT_EQ(rate(5, 0, 'i', 1), "          .  ");
	EXPECT_EQ(rate(5, 0, 'B', 1), "          .  ");
	EXPECT_EQ(rate(2.5, 1, 'i', 1), "         2.50");
	EXPECT_EQ(rate(1536, 1, 'i', 1), "      1536.00");
	EXPECT_EQ(rate(1536, 1, 'B', 1), "         1.50K");
	// The size decides the unit and not the sign, so -2048 is scaled like 2048.
	EXPECT_EQ(rate(-2048, 1, 'B', 1), "        -2.00K");
	// The trailing blank stands where a unit letter would, which keeps the digits aligned with
	// scaled rows. 'i' has no unit place and so no blank.
	EXPECT_EQ(rate(1536, 1, 'B', 0), "      1536.00 ");
	EXPECT_EQ(rate(100, 1, 'B', 1), "       100.00 ");
}

TEST(StatFormat, ScalingPastTheLastUnit)
{
	char buf[64];
	// Eight divisions by 1024 reach Y and leave about 827180, still too large. The ninth gives
	// 807.79, for which there is no letter.
	STAT_FmtScaled(buf, sizeof buf, 1e30);		// beyond Y: no unit
	EXPECT_EQ(std::string(buf), "       807.79");
	STAT_FmtScaled(buf, sizeof buf, 1e27);
	EXPECT_EQ(std::string(buf), "       827.18Y");
}

TEST(StatFormat, BitsAndBottomBar)
{
	char buf[128];
	// Only the low 24 bits are drawn: bits 23 and 0 give the two end marks, and the 0xff above
	// them must leave no trace.
	STAT_FmtBits(buf, sizeof buf, 0x800001 | (0xffULL << 24));
	EXPECT_EQ(std::string(buf), "V______________________V");
	STAT_FmtBottom(buf, sizeof buf, 0, 0, "INFO", 1, 16, 40);
	EXPECT_EQ(std::string(buf), "INFO  1-16/40");
	STAT_FmtBottom(buf, sizeof buf, 1, 1, "DIAG", 17, 20, 20);
	EXPECT_EQ(std::string(buf), "RAW  UNSEEN  DIAG  17-20/20");
}

// An update raises n, up to nmax, then adds (value - acc) / n. While n grows that is the plain
// mean: 3 + (6 - 3) / 2 = 4.5, then 4.5 + (9 - 4.5) / 3 = 6.
TEST(StatMa, MeanThenWeighted)
{
	struct stat_ma ma;
	STAT_MaInit(&ma, 3);
	STAT_MaUpdate(&ma, 3);
	EXPECT_DOUBLE_EQ(ma.acc, 3);
	STAT_MaUpdate(&ma, 6);
	EXPECT_DOUBLE_EQ(ma.acc, 4.5);
	STAT_MaUpdate(&ma, 9);
	EXPECT_DOUBLE_EQ(ma.acc, 6);		// plain mean of the first three
	EXPECT_EQ(ma.n, 3U);
	STAT_MaUpdate(&ma, 12);
	EXPECT_DOUBLE_EQ(ma.acc, 8);		// 6 + (12 - 6) / 3
	EXPECT_EQ(ma.n, 3U);
}

TEST(StatSample, CounterGaugeAndUnseen)
{
	struct stat_pt pt;

	// A counter: nothing until it leaves 0; the change and the moving
	// averages start with the second sample.
	STAT_PtInit(&pt);
	EXPECT_EQ(STAT_SamplePt(&pt, 0, 'c', 0, 10.0, 100), 0);
	EXPECT_EQ(pt.seen, 0);
	EXPECT_EQ(pt.t_cur, 0);
	// The return value is 1 only on the sample that turns the point seen, here at 50. The average
	// is value over uptime, 50 / 100.
	EXPECT_EQ(STAT_SamplePt(&pt, 50, 'c', 0, 11.0, 100), 1);
	EXPECT_EQ(pt.t_last, 0);
	EXPECT_DOUBLE_EQ(pt.avg, 0.5);
	EXPECT_EQ(pt.ma_10.n, 0U);
	EXPECT_EQ(STAT_SamplePt(&pt, 70, 'c', 0, 13.0, 0), 0);
	// (70 - 50) / (13 - 11) = 10: the change is per second between samples, not the bare
	// difference.
	EXPECT_DOUBLE_EQ(pt.chg, 10);
	EXPECT_DOUBLE_EQ(pt.avg, 0);		// no worker uptime
	EXPECT_EQ(pt.ma_10.n, 1U);
	EXPECT_DOUBLE_EQ(pt.ma_1000.acc, 10);
	// Once seen, a 0 is a sample like any other.
	EXPECT_EQ(STAT_SamplePt(&pt, 0, 'c', 0, 14.0, 0), 0);
	EXPECT_EQ(pt.cur, 0U);
	// A falling counter must give a signed change. Unsigned subtraction of 0 - 70 would wrap to a
	// huge rate.
	EXPECT_DOUBLE_EQ(pt.chg, -70);

	// A gauge: the averages take its value; a negative one reads 0
	// unless raw, so it stays unseen.
	STAT_PtInit(&pt);
	EXPECT_EQ(STAT_SamplePt(&pt, static_cast<uint64_t>(-5), 'g', 0, 1, 9), 0);
	EXPECT_EQ(pt.seen, 0);
	// The same point is sampled again, still unseen after the call before, so raw mode can turn it
	// seen with the bits kept as they are.
	EXPECT_EQ(STAT_SamplePt(&pt, static_cast<uint64_t>(-5), 'g', 1, 1, 9), 1);
	EXPECT_EQ(pt.cur, static_cast<uint64_t>(-5));
	STAT_PtInit(&pt);
	EXPECT_EQ(STAT_SamplePt(&pt, 4, 'g', 0, 1, 9), 1);
	EXPECT_EQ(STAT_SamplePt(&pt, 8, 'g', 0, 2, 9), 0);
	// The lifetime average stays 0 for a gauge even with an uptime of 9. The moving average is of
	// the values: (4 + 8) / 2 = 6.
	EXPECT_DOUBLE_EQ(pt.avg, 0);
	EXPECT_DOUBLE_EQ(pt.ma_10.acc, 6);
}

TEST(StatHitrate, RateAndReset)
{
	struct stat_hitrate hr;
	STAT_HitrateReset(&hr, 1, 100, 50);
	// The counts are compared with those of the reset: 3 new hits and 1 new miss give 3 / 4 =
	// 0.75.
	STAT_HitrateSample(&hr, 103, 51);
	EXPECT_DOUBLE_EQ(hr.hr_10.acc, 0.75);
	STAT_HitrateSample(&hr, 103, 51);	// nothing new: rate 0
	// The 0 counts as a sample, so the mean is (0.75 + 0) / 2. Without a guard the rate would be 0
	// / 0, and a NaN would stay in the average.
	EXPECT_DOUBLE_EQ(hr.hr_10.acc, 0.375);
	EXPECT_EQ(hr.hr_1000.n, 2U);
	STAT_HitrateReset(&hr, 1, 0, 0);
	EXPECT_EQ(hr.hr_10.n, 0U);
	EXPECT_EQ(hr.hr_100.nmax, 100U);
}

TEST(StatInterval, StepsOfATenth)
{
	double iv = 1.0;
	char buf[64];
	// Nine steps reach 0.1 and two more push against the floor. The text hides rounding noise, so
	// the bound is also checked on the number itself.
	for (int i = 0; i < 11; i++)
		iv = STAT_StepInterval(iv, 0);
	snprintf(buf, sizeof buf, "%.1f", iv);
	EXPECT_STREQ(buf, "0.1");
	EXPECT_GE(iv, 0.1);
	iv = STAT_StepInterval(1.0, 1);
	snprintf(buf, sizeof buf, "%.1f", iv);
	EXPECT_STREQ(buf, "1.1");
}

// A view over n points with the given levels and seen flags.
struct ViewFixture : public ::testing::Test {
	struct stat_view v;
	// The list and the shown array hold pointers into this vector, so it must not grow while the
	// view is in use.
	std::vector<struct stat_pt> pts;

	// The vector gets its full size before the first insert, since a later reallocation would
	// leave the list links dangling.
	void make(const std::vector<std::pair<int, int>> &lv_seen) {
		STAT_ViewInit(&v);
		pts.resize(lv_seen.size());
		for (size_t i = 0; i < pts.size(); i++) {
			STAT_PtInit(&pts[i]);
			pts[i].level = lv_seen[i].first;
			pts[i].seen = static_cast<uint8_t>(lv_seen[i].second);
			QTAILQ_INSERT_TAIL(&v.pts, &pts[i], list);
		}
	}
	// Turns a shown row back into the point's number in make's list, by its distance from the
	// start of pts.
	int idx(int i) { return (static_cast<int>(v.arr[i] - pts.data())); }
	void TearDown() override { STAT_ViewFini(&v); }
};

TEST_F(ViewFixture, PositionTable)
{
	struct {
		int n, l, cur, ps;
		int want_cur, want_ps, redraw;
	} rows[] = {
		{0, 5, 3, 2, 0, 0, 1},
		{0, 5, 0, 0, 0, 0, 0},
		{10, 5, 12, 0, 9, 5, 1},	// past the end: last, page follows
		{10, 5, -1, 0, 0, 0, 1},
		{10, 5, 2, 4, 2, 2, 1},		// above the page
		{10, 5, 7, 2, 7, 3, 1},		// below the page
		{10, 5, 4, 2, 4, 2, 0},		// on the page: nothing changes
		{10, 5, 9, 12, 9, 9, 1},
	};
	// STAT_UpdatePosition needs only the numbers set below, so n can be 10 with no points behind
	// it. make still has to run because TearDown finishes the view.
	make({});
	for (const auto &r : rows) {
		v.n = r.n;
		v.l_points = r.l;
		v.current = r.cur;
		v.page_start = r.ps;
		// Cleared for each row, so the rows that change nothing can prove that redraw stays 0.
		v.redraw = 0;
		STAT_UpdatePosition(&v);
		EXPECT_EQ(v.current, r.want_cur) << r.n << " " << r.cur << " " << r.ps;
		EXPECT_EQ(v.page_start, r.want_ps) << r.n << " " << r.cur << " " << r.ps;
		EXPECT_EQ(v.redraw, r.redraw) << r.n << " " << r.cur << " " << r.ps;
	}
}

TEST_F(ViewFixture, FiltersAndSelection)
{
	// level, seen
	make({{0, 1}, {1, 1}, {0, 0}, {0, 1}, {2, 1}, {0, 1}});
	v.l_points = 3;
	// Points 1 and 4 are above verbosity 0 and point 2 is unseen, which leaves 0, 3 and 5.
	STAT_BuildArray(&v);
	ASSERT_EQ(v.n, 3);
	EXPECT_EQ(v.current, 0);	// from an empty view: the first row
	EXPECT_EQ(idx(0), 0);
	EXPECT_EQ(idx(1), 3);
	EXPECT_EQ(idx(2), 5);

	// Select point 5 and show the unseen: it keeps its row.
	v.current = 2;
	v.page_start = 1;
	v.hide_unseen = 0;
	// The array becomes 0, 2, 3, 5. The selection moves from row 2 to 3 and the page start from 1
	// to 2, so the point stays one line below the top.
	STAT_BuildArray(&v);
	ASSERT_EQ(v.n, 4);
	EXPECT_EQ(idx(v.current), 5);
	EXPECT_EQ(v.current - v.page_start, 1);

	// More verbosity shows the diag point.
	v.verbosity = 1;
	STAT_BuildArray(&v);
	EXPECT_EQ(v.n, 5);
	EXPECT_EQ(idx(v.current), 5);

	// The selected point goes: the selection falls to the end.
	QTAILQ_REMOVE(&v.pts, &pts[5], list);
	STAT_BuildArray(&v);
	EXPECT_EQ(v.n, 4);
	EXPECT_EQ(v.current, 3);
	EXPECT_EQ(v.rebuild, 0U);
	EXPECT_EQ(v.redraw, 1);
}

TEST_F(ViewFixture, FirstBuildWithFiltersRaisesVerbosity)
{
	// The highest level is not last, so taking the last point's level would give 1 instead of 2.
	make({{0, 1}, {2, 1}, {1, 1}});
	v.has_f = 1;
	v.rebuild = STAT_REBUILD_FIRST;
	STAT_BuildArray(&v);
	EXPECT_EQ(v.verbosity, 2);
	EXPECT_EQ(v.n, 3);

	// Later builds, and first builds without filters, do not.
	ViewFixture::TearDown();
	make({{0, 1}, {2, 1}});
	v.rebuild = STAT_REBUILD_FIRST;
	STAT_BuildArray(&v);
	EXPECT_EQ(v.verbosity, 0);
	EXPECT_EQ(v.n, 1);
}

TEST(StatKeys, TableDrivesKeysAndHelp)
{
	struct {
		int ch;
		enum stat_action a;
	} rows[] = {
		{'h', STAT_A_HELP}, {'k', STAT_A_UP}, {KEY_UP, STAT_A_UP},
		{' ', STAT_A_PAGEDOWN}, {6, STAT_A_PAGEDOWN}, {2, STAT_A_PAGEUP},
		{KEY_END, STAT_A_BOTTOM}, {'G', STAT_A_BOTTOM}, {20, STAT_A_SAMPLE},
		{'+', STAT_A_SLOWER}, {'-', STAT_A_FASTER}, {3, STAT_A_SIGINT},
		{26, STAT_A_SIGTSTP}, {'x', STAT_A_NONE}, {0, STAT_A_NONE},
	};
	for (const auto &r : rows)
		EXPECT_EQ(STAT_KeyAction(r.ch), r.a) << r.ch;
	// Keys and their texts come in pairs, the text marked by a leading tab. An odd length would
	// leave a key without text.
	ASSERT_EQ(bindings_help_len % 2, 0);
	for (int i = 0; i < bindings_help_len; i++)
		EXPECT_EQ(bindings_help[i][0] == '\t', i % 2 == 1) << i;
	EXPECT_STREQ(bindings_help[0], "<h>");
}
