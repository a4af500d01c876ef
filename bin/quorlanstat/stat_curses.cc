/* quorlanstat's curses screen: the counters of a running instance with
 * their rates and averages, refreshed every interval, scrolled by keys. */

#include <curses.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qesc.h"
#include "qsb.h"
#include "qscr.h"
#include "qsig.h"
#include "qsm.h"
#include "qtim.h"
#include "stat_curses.h"
#include "stat_logic.h"

// Runs the interactive counter view. Reader callbacks add points to the shared view and remove
// them; the loop in do_curses polls the readers, rebuilds the shown array if asked, samples when
// the interval has passed or a key demands it, redraws, then waits for a key until the next sample
// is due. Keys and samples change the static state here and set view.rebuild or view.redraw. A
// rebuild must come before drawing, because the array can still hold points that a callback has
// freed.
#define MGT_RUNNING	0x2
#define MGT_RESTARTED	0x8
#define CHILD_RUNNING	0x200
#define CHILD_RESTARTED	0x800

static struct stat_view view;
static struct stat_geom geom;
static struct stat_hitrate hitrate;
static double interval = 1.0;
static int scale = 1;
static int keep_running = 1;
static int show_help;
static int help_line;
static unsigned raw_qsc;
static int sample;
static double t_sample;
static unsigned qsm_status;
static char notification_message[256];
static double notification_eol;

static const volatile uint64_t *mgt_uptime;
static const volatile uint64_t *main_uptime;
static const volatile uint64_t *main_cache_hit;
static const volatile uint64_t *main_cache_miss;

static WINDOW *w_status, *w_bar_t, *w_points, *w_bar_b, *w_info;

// Counters whose values are needed outside their own row. newpt fills the pointers by name and
// delpt clears them, so a user must check for NULL.
static const struct {
	const char			*name;
	const volatile uint64_t		**ptr;
} remembered[] = {
	{ "MGT.uptime", &mgt_uptime },
	{ "MAIN.uptime", &main_uptime },
	{ "MAIN.cache_hit", &main_cache_hit },
	{ "MAIN.cache_miss", &main_cache_miss },
};

static void
hitrate_reset(void)
{
	STAT_HitrateReset(&hitrate, main_cache_hit != NULL &&
	    main_cache_miss != NULL,
	    main_cache_hit != NULL ? *main_cache_hit : 0,
	    main_cache_miss != NULL ? *main_cache_miss : 0);
}

// The returned stat_pt comes back as vpt->priv in delpt, which frees it. vpt is borrowed, so the
// point must go no later than its counter.
static void *
newpt(void *priv, const struct QSC_point *vpt)
{
	struct stat_pt *pt;

	(void)priv;
	QCHECK_NN(vpt);
	pt = static_cast<struct stat_pt *>(malloc(sizeof *pt));
	QCHECK_NN(pt);
	STAT_PtInit(pt);
	pt->vpt = vpt;
	// The distance is an index into QSC_levels, the scale view.verbosity also uses.
	pt->level = static_cast<int>(vpt->level - QSC_levels);
	QTAILQ_INSERT_TAIL(&view.pts, pt, list);
	view.rebuild |= STAT_REBUILD;
	for (const auto &r : remembered)
		if (strcmp(vpt->name, r.name) == 0)
			*r.ptr = vpt->ptr;
	return (pt);
}

// view.arr keeps the freed pointer until STAT_BuildArray runs. The rebuild bit makes the main loop
// refill the array before anything is drawn from it.
static void
delpt(void *priv, const struct QSC_point *vpt)
{
	struct stat_pt *pt;

	(void)priv;
	QCHECK_NN(vpt);
	QCAST_OBJ_NN(pt, static_cast<struct stat_pt *>(vpt->priv),
	    STAT_PT_MAGIC);
	QTAILQ_REMOVE(&view.pts, pt, list);
	view.rebuild |= STAT_REBUILD;
	for (const auto &r : remembered)
		if (*r.ptr == vpt->ptr)
			*r.ptr = NULL;
	free(pt);
}

// Hidden points are sampled too, since this is how a first nonzero value is noticed and brings a
// counter onto the screen.
static void
sample_points(double now)
{
	struct stat_pt *pt;
	uint64_t up = main_uptime != NULL ? *main_uptime : 0;

	QTAILQ_FOREACH(pt, &view.pts, list) {
		if (STAT_SamplePt(pt, *pt->vpt->ptr, pt->vpt->semantics,
		    static_cast<int>(raw_qsc), now, up))
			view.rebuild |= STAT_REBUILD;
	}
	if (main_cache_hit != NULL && main_cache_miss != NULL)
		STAT_HitrateSample(&hitrate, *main_cache_hit, *main_cache_miss);
}

static void
delete_windows(void)
{
	WINDOW **w[] = { &w_status, &w_bar_t, &w_points, &w_bar_b, &w_info };

	for (auto p : w) {
		if (*p != NULL)
			delwin(*p);
		*p = NULL;
	}
}

static WINDOW *
window(int lines, int y)
{
	WINDOW *w = newwin(lines, COLS, y, 0);

	QCHECK_NN(w);
	return (w);
}

// Stacks the windows from the top. With 24 lines l_points is 16, so points cover rows 4 to 19, the
// bottom bar is row 20 and info takes 21 to 23.
static void
make_windows(void)
{
	delete_windows();
	STAT_Geometry(LINES, COLS, &geom);
	view.l_points = geom.l_points;
	w_status = window(3, 0);
	w_bar_t = window(1, 3);
	wbkgd(w_bar_t, A_REVERSE);
	w_points = window(geom.l_points, 4);
	w_bar_b = window(1, 4 + geom.l_points);
	wbkgd(w_bar_b, A_REVERSE);
	if (geom.has_info)
		w_info = window(3, 5 + geom.l_points);
	// Keypad mode belongs to one window, so it is set on each new w_status, the one wgetch reads.
	// Without it arrow keys would not arrive as KEY_ codes.
	keypad(w_status, TRUE);
	view.redraw = 1;
	clearok(curscr, TRUE);
}

static void
draw_uptime(int row, const char *label, const volatile uint64_t *up,
    unsigned running)
{
	char buf[64];

	mvwprintw(w_status, row, 0, "%s", label);
	if (qsm_status & running) {
		STAT_FmtDuration(buf, sizeof buf, up != NULL ? *up : 0);
		wprintw(w_status, "%s", buf);
	} else {
		wstandout(w_status);
		wprintw(w_status, "  Not Running");
		wstandend(w_status);
	}
}

static void
draw_status(void)
{
	werase(w_status);
	draw_uptime(0, "Uptime mgt:   ", mgt_uptime, MGT_RUNNING);
	draw_uptime(1, "Uptime child: ", main_uptime, CHILD_RUNNING);
	if (QTIM_mono() < notification_eol)
		mvwprintw(w_status, 2, 0, "%s", notification_message);
	else
		mvwprintw(w_status, 2, 0, "Press <h> to toggle help screen");
	// Both texts are 37 columns wide, 11 for the label and 26 for three numbers with two spaces,
	// so they end at the right edge.
	if (COLS > 70) {
		mvwprintw(w_status, 0, COLS - 37, "Hitrate n: %8u %8u %8u",
		    hitrate.hr_10.n, hitrate.hr_100.n, hitrate.hr_1000.n);
		mvwprintw(w_status, 1, COLS - 37,
		    "   avg(n): %8.4f %8.4f %8.4f", hitrate.hr_10.acc,
		    hitrate.hr_100.acc, hitrate.hr_1000.acc);
	}
	wnoutrefresh(w_status);
}

static void
draw_bar_t(void)
{
	int i;

	werase(w_bar_t);
	if (view.page_start > 0)
		mvwprintw(w_bar_t, 0, 0, "^^^");
	mvwaddnstr(w_bar_t, 0, 4, "NAME", geom.colw_name - 4);
	for (i = 0; i < geom.ncols; i++)
		mvwprintw(w_bar_t, 0, geom.colw_name + i * COLW, " %12.12s",
		    STAT_headings[i]);
	wnoutrefresh(w_bar_t);
}

/* A counter's name or text as shown: the worker's come from a segment its
 * user writes, and curses passes some bytes (C1 controls among UTF-8)
 * through to the terminal.  Good until the next call. */
static const char *
shown(const char *s, unsigned keep)
{
	static struct qsb *sb;

	if (sb == NULL) {
		sb = QSB_new_auto();
		QCHECK_NN(sb);
	}
	QSB_clear(sb);
	(void)QESC_Bcat(sb, s, strlen(s), keep);
	QCHECK_Z(QSB_finish(sb));
	return (QSB_data(sb));
}

// name points into the buffer that shown reuses, so it must be drawn before shown is called again.
static void
draw_pt(int row, const struct stat_pt *pt)
{
	const struct QSC_point *vpt = pt->vpt;
	const char *name = shown(vpt->name, 0);
	char buf[64];
	int x = geom.colw_name, l;

	l = static_cast<int>(strlen(name));
	if (l > geom.colw_name)
		mvwprintw(w_points, row, 0, "%.*s...", geom.colw_name - 3,
		    name);
	else
		mvwprintw(w_points, row, 0, "%s", name);
	if (geom.ncols < 1)
		return;
	STAT_FmtCurrent(buf, sizeof buf, pt->cur, vpt->format, scale);
	mvwprintw(w_points, row, x, "%s", buf);
	if (vpt->format == 'b') {
		// The 24 flags start 4 columns after the value column ends, so 4 + 24 = 28 columns must be
		// free there.
		if (COLS - (x + COLW) >= 28) {
			STAT_FmtBits(buf, sizeof buf, pt->cur);
			mvwprintw(w_points, row, x + 18, "%s", buf);
		}
		return;
	}
	if (vpt->format == 'd')
		return;
	// In heading order after CURRENT. CHANGE has no value until a seen point has two samples, and
	// an AVERAGE of 0, as gauges have, counts as none.
	const struct {
		double	v;
		int	has;
	} cols[STAT_NCOLS - 1] = {
		{ pt->chg, pt->t_last != 0 },
		{ pt->avg, pt->avg != 0 },
		{ pt->ma_10.acc, 1 },
		{ pt->ma_100.acc, 1 },
		{ pt->ma_1000.acc, 1 },
	};
	for (int i = 1; i < geom.ncols; i++) {
		STAT_FmtRate(buf, sizeof buf, cols[i - 1].v, cols[i - 1].has,
		    vpt->format, scale);
		mvwprintw(w_points, row, x + i * COLW, "%s", buf);
	}
}

static void
draw_points(void)
{
	int r, i;

	werase(w_points);
	for (r = 0; r < view.l_points; r++) {
		i = view.page_start + r;
		if (i >= view.n)
			break;
		if (i == view.current)
			wattron(w_points, A_BOLD);
		draw_pt(r, view.arr[i]);
		if (i == view.current)
			wattroff(w_points, A_BOLD);
	}
	wnoutrefresh(w_points);
}

static void
draw_bar_b(void)
{
	char buf[128];
	int last, l;

	werase(w_bar_b);
	if (view.page_start + view.l_points < view.n)
		mvwprintw(w_bar_b, 0, 0, "vvv");
	if (view.current < view.n)
		mvwprintw(w_bar_b, 0, 4, "%s",
		    shown(view.arr[view.current]->vpt->name, 0));
	// With page_start 20, 16 rows and 30 points, last is cut from 36 to 30 and the bar shows
	// 21-30/30.
	last = view.page_start + view.l_points;
	if (last > view.n)
		last = view.n;
	STAT_FmtBottom(buf, sizeof buf, static_cast<int>(raw_qsc),
	    !view.hide_unseen, QSC_levels[view.verbosity].label,
	    view.page_start + 1, last, view.n);
	l = static_cast<int>(strlen(buf));
	if (l < COLS)
		mvwprintw(w_bar_b, 0, COLS - l, "%s", buf);
	wnoutrefresh(w_bar_b);
}

static void
draw_info(void)
{
	const struct QSC_point *vpt;

	if (w_info == NULL)
		return;
	werase(w_info);
	if (view.current < view.n) {
		vpt = view.arr[view.current]->vpt;
		mvwprintw(w_info, 0, 0, "%s:", shown(vpt->sdesc, 0));
		mvwprintw(w_info, 1, 0, "%s", shown(vpt->ldesc,
		    QESC_KEEP_NL));
	}
	wnoutrefresh(w_info);
}

// Highest first line that still fills the page: 36 help lines on 16 rows give 20.
static int
help_max(void)
{
	int m = bindings_help_len - view.l_points;

	return (m < 0 ? 0 : m);
}

static void
draw_help(void)
{
	const char *p;
	int r;

	werase(w_bar_t);
	wnoutrefresh(w_bar_t);
	werase(w_bar_b);
	wnoutrefresh(w_bar_b);
	if (w_info != NULL) {
		werase(w_info);
		wnoutrefresh(w_info);
	}
	// A resize can enlarge the page after help_line was set.
	if (help_line > help_max())
		help_line = help_max();
	werase(w_points);
	for (r = 0; r < view.l_points && help_line + r < bindings_help_len; r++) {
		p = bindings_help[help_line + r];
		if (*p == '\t') {
			mvwprintw(w_points, r, 0, "    %.*s", COLS - 4, p + 1);
		} else {
			wattron(w_points, A_BOLD);
			mvwprintw(w_points, r, 0, "%.*s", COLS, p);
			wattroff(w_points, A_BOLD);
		}
	}
	wnoutrefresh(w_points);
}

// The draw functions queue their windows with wnoutrefresh, and one doupdate then sends the
// combined changes to the terminal.
static void
draw_screen(void)
{
	draw_status();
	if (show_help) {
		draw_help();
	} else {
		draw_bar_t();
		draw_points();
		draw_bar_b();
		draw_info();
	}
	doupdate();
	view.redraw = 0;
}

static void
help_scroll(int to)
{
	if (to > help_max())
		to = help_max();
	if (to < 0)
		to = 0;
	if (to != help_line) {
		help_line = to;
		view.redraw = 1;
	}
}

// Replaces the help hint until the first redraw after 1.25 seconds. fmt must use just the one
// double.
static void
notify(const char *fmt, double v)
{
	snprintf(notification_message, sizeof notification_message, fmt, v);
	notification_eol = QTIM_mono() + 1.25;
	view.redraw = 1;
}

static void
set_verbosity(int step)
{
	const struct QSC_level_desc *l;

	l = QSC_ChangeLevel(&QSC_levels[view.verbosity], step);
	view.verbosity = static_cast<int>(l - QSC_levels);
	view.rebuild |= STAT_REBUILD;
}

// Help, quit and signal keys work in both views. With the help open, other keys scroll it or do
// nothing. In the counter view a move may leave current or page_start out of range, which
// STAT_UpdatePosition corrects at the end.
static void
handle_key(struct qsc *qsc, int ch)
{
	enum stat_action a = STAT_KeyAction(ch);
	int l = view.l_points;

	switch (a) {
	case STAT_A_HELP:
		show_help = !show_help;
		help_line = 0;
		view.redraw = 1;
		return;
	case STAT_A_QUIT:
		keep_running = 0;
		return;
	// raw() keeps the terminal from turning Ctrl-C and Ctrl-Z into signals, so they arrive as
	// characters and are raised here.
	case STAT_A_SIGINT:
		(void)raise(SIGINT);
		return;
	case STAT_A_SIGTSTP:
		(void)raise(SIGTSTP);
		return;
	default:
		break;
	}
	if (show_help) {
		switch (a) {
		case STAT_A_UP:		help_scroll(help_line - 1); break;
		case STAT_A_DOWN:	help_scroll(help_line + 1); break;
		case STAT_A_PAGEUP:	help_scroll(help_line - l); break;
		case STAT_A_PAGEDOWN:	help_scroll(help_line + l); break;
		case STAT_A_TOP:	help_scroll(0); break;
		case STAT_A_BOTTOM:	help_scroll(help_max()); break;
		default:		break;
		}
		return;
	}
	switch (a) {
	case STAT_A_UP:
		view.current--;
		break;
	case STAT_A_DOWN:
		view.current++;
		break;
	case STAT_A_PAGEUP:
		view.current -= l;
		view.page_start -= l;
		break;
	case STAT_A_PAGEDOWN:
		view.current += l;
		// With 25 points and 10 rows, pages start at 0, 10 and 20. From 20 the page stays and the
		// selection goes to the last point.
		if (view.page_start + l < view.n - 1)
			view.page_start += l;
		break;
	case STAT_A_TOP:
		view.current = 0;
		break;
	case STAT_A_BOTTOM:
		view.current = view.n - 1;
		break;
	case STAT_A_UNSEEN:
		view.hide_unseen = !view.hide_unseen;
		view.rebuild |= STAT_REBUILD;
		break;
	case STAT_A_SCALE:
		scale = !scale;
		view.rebuild |= STAT_REBUILD;
		break;
	case STAT_A_RAW:
		(void)QSC_Arg(qsc, 'r', NULL);
		raw_qsc = QSC_IsRaw(qsc);
		view.rebuild |= STAT_REBUILD;
		break;
	case STAT_A_VERB_UP:
		set_verbosity(1);
		break;
	case STAT_A_VERB_DOWN:
		set_verbosity(-1);
		break;
	case STAT_A_SAMPLE:
		sample = 1;
		break;
	case STAT_A_SLOWER:
		interval = STAT_StepInterval(interval, 1);
		notify("Refresh interval set to %.1f seconds.", interval);
		break;
	case STAT_A_FASTER:
		interval = STAT_StepInterval(interval, 0);
		notify("Refresh interval set to %.1f seconds.", interval);
		break;
	default:
		return;
	}
	STAT_UpdatePosition(&view);
}

void
do_curses(struct qsm *qsm, struct qsc *qsc, int has_f)
{
	double now;
	long tmo;
	int ch;

	QCHECK_NN(qsm);
	QCHECK_NN(qsc);
	STAT_ViewInit(&view);
	view.has_f = has_f;
	view.verbosity = static_cast<int>(QSC_ChangeLevel(NULL, 0) - QSC_levels);
	QSIG_Arm_int();
	QSIG_Arm_term();
	QSIG_Arm_hup();

	(void)initscr();
	raw();
	noecho();
	nonl();
	curs_set(0);
	make_windows();

	QSC_State(qsc, newpt, delpt, NULL);
	raw_qsc = QSC_IsRaw(qsc);
	// Set before the first build, which clears it, so that given filters can raise the verbosity
	// once.
	view.rebuild |= STAT_REBUILD_FIRST;
	(void)QSC_Iter(qsc, qsm, NULL, NULL);
	STAT_BuildArray(&view);
	hitrate_reset();

	while (keep_running && !QSIG_int && !QSIG_term && !QSIG_hup) {
		(void)QSC_Iter(qsc, qsm, NULL, NULL);
		qsm_status = QSM_Status(qsm);
		// Restarted counters begin again from low values, and against the old baseline the
		// unsigned differences in STAT_HitrateSample would wrap to huge numbers.
		if (qsm_status & (MGT_RESTARTED | CHILD_RESTARTED))
			hitrate_reset();
		if (view.rebuild)
			STAT_BuildArray(&view);
		now = QTIM_mono();
		if (now - t_sample > interval)
			sample = 1;
		if (sample) {
			t_sample = now;
			sample = 0;
			view.redraw = 1;
			sample_points(now);
			/* Counters seen for the first time show at once. */
			if (view.rebuild)
				STAT_BuildArray(&view);
		}
		if (view.redraw)
			draw_screen();
		// Time left until the next sample: after a sample at 100.0 with interval 1.0, at 100.3 the
		// wait is 700 ms. An overdue sample must give 0, since wtimeout takes a negative delay as
		// waiting without limit.
		tmo = static_cast<long>((t_sample + interval - QTIM_mono()) * 1e3);
		if (tmo < 0)
			tmo = 0;
		wtimeout(w_status, static_cast<int>(tmo));
		ch = wgetch(w_status);
		if (ch == ERR)
			continue;
		if (ch == KEY_RESIZE) {
			// Windows keep their size, so a resize replaces them, and the position is then limited
			// to the new l_points.
			make_windows();
			STAT_UpdatePosition(&view);
			continue;
		}
		handle_key(qsc, ch);
	}

	// Destroying the counter reader must return the remaining points through delpt, as the next
	// check demands; STAT_ViewFini frees just the array. qsm is still needed here, so it is
	// destroyed afterwards.
	QSC_Destroy(&qsc, qsm);
	QCHECK(QTAILQ_EMPTY(&view.pts));
	QSM_Destroy(&qsm);
	STAT_ViewFini(&view);
	delete_windows();
	endwin();
}
