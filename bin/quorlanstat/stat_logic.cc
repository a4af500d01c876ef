/* quorlanstat's screen logic: everything the curses layer draws from, kept
 * free of curses so that tables can test it. */

#include <curses.h>	/* KEY_* codes of the key table only */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "stat_logic.h"

// Turns counter readings into what the screen shows. Sampling keeps rates and averages in each
// point, a rebuild filters the point list into an array, and the position code keeps selection and
// page inside it; the formatters write values as text. State lives in structures the caller owns
// and must initialize before updating. One key table yields both the key codes and the help lines,
// so they stay in step.
const char * const STAT_headings[STAT_NCOLS] = {
	"CURRENT", "CHANGE", "AVERAGE", "AVG_10", "AVG_100", "AVG_1000"
};

// The windows around the points take 8 lines. If that leaves 2 rows or fewer, info gives up its 3
// lines: 11 lines give 3 rows with info, 10 give 5 without.
void
STAT_Geometry(int lines, int cols, struct stat_geom *g)
{
	int i;

	QCHECK_NN(g);
	g->has_info = 1;
	g->l_points = lines - 8;
	if (g->l_points <= 2) {
		g->has_info = 0;
		g->l_points = lines - 5;
	}
	if (g->l_points < 3)
		g->l_points = 3;
	// Six value columns take 84, so beyond 108 columns the extra width goes to names. At 80
	// columns, 24 for the name leaves room for four.
	g->colw_name = cols <= 108 ? COLW_NAME_MIN : cols - 84;
	g->ncols = 0;
	for (i = 0; i < STAT_NCOLS; i++) {
		if (cols - (g->colw_name + i * COLW) < COLW)
			break;
		g->ncols++;
	}
}

void
STAT_MaInit(struct stat_ma *ma, unsigned nmax)
{
	QCHECK_NN(ma);
	ma->n = 0;
	ma->nmax = nmax;
	ma->acc = 0;
}

// Moves acc towards x by 1/n of the gap, so no old samples are stored. Samples 4 and 8 give 4,
// then 4 + 4 / 2 = 6.
void
STAT_MaUpdate(struct stat_ma *ma, double x)
{
	QCHECK_NN(ma);
	QCHECK(ma->nmax > 0);
	if (ma->n < ma->nmax)
		ma->n++;
	ma->acc += (x - ma->acc) / ma->n;
}

void
STAT_PtInit(struct stat_pt *pt)
{
	QCHECK_NN(pt);
	memset(pt, 0, sizeof *pt);
	pt->magic = STAT_PT_MAGIC;
	STAT_MaInit(&pt->ma_10, 10);
	STAT_MaInit(&pt->ma_100, 100);
	STAT_MaInit(&pt->ma_1000, 1000);
}

int
STAT_SamplePt(struct stat_pt *pt, uint64_t v, int semantics, int raw,
    double now, uint64_t uptime)
{
	int r = 0;

	QCHECK_OBJ_NN(pt, STAT_PT_MAGIC);
	if (semantics == 'g' && static_cast<int64_t>(v) < 0 && !raw)
		v = 0;
	// A point that has read 0 so far stays unseen and unchanged. Once it is seen, zeros are
	// samples like any other.
	if (v == 0 && !pt->seen)
		return (0);
	if (!pt->seen) {
		pt->seen = 1;
		r = 1;
	}
	pt->last = pt->cur;
	pt->cur = v;
	// On the first accepted sample t_cur is still 0, so a t_last of 0 means there is no earlier
	// reading to take a rate from.
	pt->t_last = pt->t_cur;
	pt->t_cur = now;
	// 100 at 5 s and 130 at 7 s give 15 per second. Converting before subtracting lets a falling
	// value give a negative rate instead of wrapping.
	if (pt->t_last != 0 && pt->t_cur > pt->t_last)
		pt->chg = (static_cast<double>(pt->cur) -
		    static_cast<double>(pt->last)) / (pt->t_cur - pt->t_last);
	// Gauges average their values, counters their rates. A counter's first sample has no rate yet
	// and is kept out of the averages.
	if (semantics == 'g') {
		pt->avg = 0;
		STAT_MaUpdate(&pt->ma_10, static_cast<double>(pt->cur));
		STAT_MaUpdate(&pt->ma_100, static_cast<double>(pt->cur));
		STAT_MaUpdate(&pt->ma_1000, static_cast<double>(pt->cur));
	} else if (semantics == 'c') {
		pt->avg = uptime != 0 ? static_cast<double>(pt->cur) /
		    static_cast<double>(uptime) : 0;
		if (pt->t_last != 0) {
			STAT_MaUpdate(&pt->ma_10, pt->chg);
			STAT_MaUpdate(&pt->ma_100, pt->chg);
			STAT_MaUpdate(&pt->ma_1000, pt->chg);
		}
	}
	return (r);
}

void
STAT_HitrateReset(struct stat_hitrate *hr, int known, uint64_t hit,
    uint64_t miss)
{
	QCHECK_NN(hr);
	memset(hr, 0, sizeof *hr);
	STAT_MaInit(&hr->hr_10, 10);
	STAT_MaInit(&hr->hr_100, 100);
	STAT_MaInit(&hr->hr_1000, 1000);
	if (known) {
		hr->lhit = hit;
		hr->lmiss = miss;
	}
}

void
STAT_HitrateSample(struct stat_hitrate *hr, uint64_t hit, uint64_t miss)
{
	double hits, misses, rate = 0;

	QCHECK_NN(hr);
	hits = static_cast<double>(hit - hr->lhit);
	misses = static_cast<double>(miss - hr->lmiss);
	// 30 hits and 10 misses give 0.75; an interval with neither counts as 0.
	if (hits + misses != 0)
		rate = hits / (hits + misses);
	hr->lhit = hit;
	hr->lmiss = miss;
	STAT_MaUpdate(&hr->hr_10, rate);
	STAT_MaUpdate(&hr->hr_100, rate);
	STAT_MaUpdate(&hr->hr_1000, rate);
}

/*--------------------------------------------------------------------*/

void
STAT_ViewInit(struct stat_view *v)
{
	QCHECK_NN(v);
	memset(v, 0, sizeof *v);
	QTAILQ_INIT(&v->pts);
	v->hide_unseen = 1;
	v->l_points = 3;
}

void
STAT_ViewFini(struct stat_view *v)
{
	QCHECK_NN(v);
	free(v->arr);
	v->arr = NULL;
	v->n = v->cap = 0;
}

// Limits the selection first, then moves the page just enough to show it: with 10 rows from 0,
// selecting 14 starts the page at 5.
void
STAT_UpdatePosition(struct stat_view *v)
{
	int cur, ps;

	QCHECK_NN(v);
	if (v->n == 0) {
		cur = ps = 0;
	} else {
		cur = v->current;
		if (cur < 0)
			cur = 0;
		if (cur > v->n - 1)
			cur = v->n - 1;
		ps = v->page_start;
		if (cur < ps)
			ps = cur;
		if (cur > ps + v->l_points - 1)
			ps = cur - v->l_points + 1;
		if (ps < 0)
			ps = 0;
		if (ps > v->n - 1)
			ps = v->n - 1;
	}
	if (cur != v->current || ps != v->page_start)
		v->redraw = 1;
	v->current = cur;
	v->page_start = ps;
}

void
STAT_BuildArray(struct stat_view *v)
{
	struct stat_pt *pt, *sel = NULL;
	int row = 0, n = 0, i;

	QCHECK_NN(v);
	// The selected point may already be freed, so sel is compared as an address and not read
	// through.
	if (v->n > 0 && v->current >= 0 && v->current < v->n) {
		sel = v->arr[v->current];
		row = v->current - v->page_start;
	}
	QTAILQ_FOREACH(pt, &v->pts, list)
		n++;
	if (n > v->cap) {
		v->arr = static_cast<struct stat_pt **>(
		    realloc(v->arr, sizeof *v->arr * static_cast<size_t>(n)));
		QCHECK_NN(v->arr);
		v->cap = n;
	}
	v->n = 0;
	QTAILQ_FOREACH(pt, &v->pts, list) {
		// With filters, the first build raises the verbosity to a deeper point's level. This
		// precedes the seen test, so points without a sample count too.
		if (pt->level > v->verbosity) {
			if ((v->rebuild & STAT_REBUILD_FIRST) && v->has_f)
				v->verbosity = pt->level;
			else
				continue;
		}
		if (!pt->seen && v->hide_unseen)
			continue;
		v->arr[v->n++] = pt;
	}
	/* With nothing selected before (an empty view) the selection stays
	 * at the top; a selected point that went takes it to the end. */
	if (sel != NULL)
		v->current = v->n;
	for (i = 0; sel != NULL && i < v->n; i++) {
		if (v->arr[i] == sel) {
			v->current = i;
			break;
		}
	}
	// Keeps the selection on its screen row: index 12 on a page from 10 is row 2, so at its new
	// index 9 the page starts at 7.
	v->page_start = v->current - row;
	STAT_UpdatePosition(v);
	v->rebuild = 0;
	v->redraw = 1;
}

double
STAT_StepInterval(double interval, int up)
{
	if (up)
		return (interval + 0.1);
	interval -= 0.1;
	/* Repeated tenths do not add up exactly; 0.1 is the floor. */
	if (interval < 0.1 + 1e-9)
		interval = 0.1;
	return (interval);
}

/*--------------------------------------------------------------------*/

void
STAT_FmtDuration(char *buf, size_t len, uint64_t secs)
{
	snprintf(buf, len, "%4" PRIu64 "+%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64,
	    secs / 86400, (secs % 86400) / 3600, (secs % 3600) / 60, secs % 60);
}

// 1536 becomes 1.50K. Below 1024 the unit is a blank, so digits stay aligned, and fabs lets
// negative rates scale too.
void
STAT_FmtScaled(char *buf, size_t len, double v)
{
	static const char units[] = " KMGTPEZY";
	size_t u = 0;
	int i;

	while (fabs(v) >= 1024) {
		v /= 1024;
		u++;
	}
	i = snprintf(buf, len, " %12.2f", v);
	if (u < sizeof units - 1 && i >= 0 && static_cast<size_t>(i) + 1 < len) {
		buf[i] = units[u];
		buf[i + 1] = '\0';
	}
}

void
STAT_FmtCurrent(char *buf, size_t len, uint64_t v, int format, int scale)
{
	switch (format) {
	case 'b':
		snprintf(buf, len, "   %10.10" PRIx64, v >> 24);
		break;
	case 'd':
		if (scale)
			STAT_FmtDuration(buf, len, v);
		else
			snprintf(buf, len, " %12" PRIu64, v);
		break;
	case 'B':
		if (scale && v > 1024) {
			STAT_FmtScaled(buf, len, static_cast<double>(v));
		} else if (scale || v < 1000000000000ULL) {
			snprintf(buf, len, " %12" PRIu64, v);
		} else {
			while (v > 999999999999999ULL)
				v /= 1000;
			v /= 1000;
			snprintf(buf, len, " %9" PRIu64 "...", v);
		}
		break;
	default:
		snprintf(buf, len, " %12" PRIu64, v);
		break;
	}
}

void
STAT_FmtRate(char *buf, size_t len, double v, int has, int format, int scale)
{
	if (!has)
		snprintf(buf, len, " %12s", ".  ");
	else if (format == 'B' && scale)
		STAT_FmtScaled(buf, len, v);
	else if (format == 'B')
		snprintf(buf, len, " %12.2f%c", v, ' ');
	else
		snprintf(buf, len, " %12.2f", v);
}

void
STAT_FmtBits(char *buf, size_t len, uint64_t v)
{
	int i;

	QCHECK(len > 24);
	// Bit 23 comes first, so 5 gives 21 underscores and then V_V.
	for (i = 0; i < 24; i++)
		buf[i] = (v & (1U << (23 - i))) ? 'V' : '_';
	buf[24] = '\0';
}

void
STAT_FmtBottom(char *buf, size_t len, int raw, int unseen, const char *label,
    int first, int last, int n)
{
	snprintf(buf, len, "%s%s%s  %d-%d/%d", raw ? "RAW  " : "",
	    unseen ? "UNSEEN  " : "", label, first, last, n);
}

/*--------------------------------------------------------------------*/

static const struct {
	enum stat_action	action;
	int			codes[3];
} key_rows[] = {
#define STAT_KEY_ROW(a, k, h, c1, c2, c3)	{ STAT_A_##a, { c1, c2, c3 } },
	STAT_KEYS(STAT_KEY_ROW)
#undef STAT_KEY_ROW
};

enum stat_action
STAT_KeyAction(int ch)
{
	// 0 fills unused code slots, so without this test it would match the first row and toggle the
	// help.
	if (ch == 0)
		return (STAT_A_NONE);
	for (const auto &r : key_rows)
		for (int c : r.codes)
			if (c == ch)
				return (r.action);
	return (STAT_A_NONE);
}

const char * const bindings_help[] = {
#define STAT_KEY_HELP(a, k, h, c1, c2, c3)	k, "\t" h,
	STAT_KEYS(STAT_KEY_HELP)
#undef STAT_KEY_HELP
};
const int bindings_help_len =
    static_cast<int>(sizeof bindings_help / sizeof bindings_help[0]);
