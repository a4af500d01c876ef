/* quorlanstat's screen logic without curses: geometry, value formatting,
 * moving averages, sampling, the shown array, position and the key table. */
#ifndef STAT_LOGIC_H
#define STAT_LOGIC_H

#include <stddef.h>
#include <stdint.h>

#include "qqueue.h"

struct QSC_point;

#define COLW		14	/* every value column */
#define COLW_NAME_MIN	24
#define STAT_NCOLS	6	/* CURRENT CHANGE AVERAGE AVG_10 AVG_100 AVG_1000 */

extern const char * const STAT_headings[STAT_NCOLS];

struct stat_geom {
	int	l_points;	/* rows of the points window */
	int	has_info;	/* room for the info window */
	int	colw_name;
	int	ncols;		/* value columns that fit */
};
void STAT_Geometry(int lines, int cols, struct stat_geom *g);

/* Moving average: plain mean of the first nmax samples, then each new
 * one weighs 1/nmax. */
struct stat_ma {
	unsigned	n;
	unsigned	nmax;
	double		acc;
};
void STAT_MaInit(struct stat_ma *ma, unsigned nmax);
void STAT_MaUpdate(struct stat_ma *ma, double x);

/* One counter on the screen. */
struct stat_pt {
	unsigned			magic;
#define STAT_PT_MAGIC			0x41698E4F
	const struct QSC_point		*vpt;
	int				level;	/* 0 info, 1 diag, 2 debug */
	QTAILQ_ENTRY(stat_pt)		list;
	uint8_t				seen;
	uint64_t			cur, last;
	double				t_cur, t_last;
	double				chg;
	double				avg;
	struct stat_ma			ma_10, ma_100, ma_1000;
};
QTAILQ_HEAD(stat_pt_head, stat_pt);

void STAT_PtInit(struct stat_pt *pt);

/* Takes one sample of a point: v is the value read, raw the screen's raw
 * flag, uptime the worker's uptime (0 when unknown). 1 when the point has
 * just been seen for the first time (the shown array must be rebuilt). */
int STAT_SamplePt(struct stat_pt *pt, uint64_t v, int semantics, int raw,
    double now, uint64_t uptime);

struct stat_hitrate {
	uint64_t	lhit, lmiss;
	struct stat_ma	hr_10, hr_100, hr_1000;
};
void STAT_HitrateReset(struct stat_hitrate *hr, int known, uint64_t hit,
    uint64_t miss);
void STAT_HitrateSample(struct stat_hitrate *hr, uint64_t hit, uint64_t miss);

/* What the counter view shows and where the selection is. */
struct stat_view {
	struct stat_pt_head	pts;
	struct stat_pt		**arr;
	int			n;		/* entries of arr in use */
	int			cap;
	int			current;
	int			page_start;
	int			l_points;
	int			verbosity;	/* 0 info .. 2 debug */
	int			hide_unseen;
	int			has_f;
	unsigned		rebuild;
#define STAT_REBUILD		1
#define STAT_REBUILD_FIRST	2
	int			redraw;
};

void STAT_ViewInit(struct stat_view *v);
void STAT_ViewFini(struct stat_view *v);
/* Rebuilds arr from the list, keeping the selection on its point and row. */
void STAT_BuildArray(struct stat_view *v);
/* Limits current and page_start to the shown points; sets redraw on any
 * change. */
void STAT_UpdatePosition(struct stat_view *v);

/* Refresh interval after "+" (up) or "-": steps of 0.1 s, never below 0.1. */
double STAT_StepInterval(double interval, int up);

/* Value texts, each written to buf (at least 64 bytes). */
void STAT_FmtDuration(char *buf, size_t len, uint64_t secs);
void STAT_FmtScaled(char *buf, size_t len, double v);
void STAT_FmtCurrent(char *buf, size_t len, uint64_t v, int format, int scale);
/* CHANGE, AVERAGE and the moving averages; has is 0 for ".  ". */
void STAT_FmtRate(char *buf, size_t len, double v, int has, int format,
    int scale);
void STAT_FmtBits(char *buf, size_t len, uint64_t v);
/* The right end of the bottom bar: flags, verbosity and position. */
void STAT_FmtBottom(char *buf, size_t len, int raw, int unseen,
    const char *label, int first, int last, int n);

/* Keys: one row per action with its key codes (curses KEY_* names or
 * characters; 0 fills) and its help text. */
#define STAT_CTRL(c)	((c) & 0x1f)
#define STAT_KEYS(X)							\
	X(HELP,	"<h>", "Toggle the help screen",			\
	    'h', 0, 0)							\
	X(UP,	"<UP> or <k>", "Select the previous counter; in the help, scroll up", \
	    KEY_UP, 'k', 0)						\
	X(DOWN,	"<DOWN> or <j>", "Select the next counter; in the help, scroll down", \
	    KEY_DOWN, 'j', 0)						\
	X(PAGEUP, "<PAGEUP>, <b> or <Ctrl-B>", "One page up",		\
	    KEY_PPAGE, 'b', STAT_CTRL('b'))				\
	X(PAGEDOWN, "<PAGEDOWN>, <SPACE> or <Ctrl-F>", "One page down",	\
	    KEY_NPAGE, ' ', STAT_CTRL('f'))				\
	X(TOP,	"<HOME> or <g>", "Select the first counter",		\
	    KEY_HOME, 'g', 0)						\
	X(BOTTOM, "<END> or <G>", "Select the last counter",		\
	    KEY_END, 'G', 0)						\
	X(UNSEEN, "<d>", "Toggle showing counters that never had a value", \
	    'd', 0, 0)							\
	X(SCALE, "<e>", "Toggle scaling of values",			\
	    'e', 0, 0)							\
	X(RAW,	"<r>", "Toggle raw or adjusted gauge values",		\
	    'r', 0, 0)							\
	X(VERB_UP, "<v>", "Show more detailed counters: INFO, DIAG, DEBUG", \
	    'v', 0, 0)							\
	X(VERB_DOWN, "<V>", "Show less detailed counters",		\
	    'V', 0, 0)							\
	X(SAMPLE, "<Ctrl-T>", "Sample now",				\
	    STAT_CTRL('t'), 0, 0)					\
	X(SLOWER, "<+>", "Lengthen the refresh interval by 0.1 seconds", \
	    '+', 0, 0)							\
	X(FASTER, "<->", "Shorten the refresh interval by 0.1 seconds",	\
	    '-', 0, 0)							\
	X(QUIT,	"<q>", "Quit",						\
	    'q', 0, 0)							\
	X(SIGINT, "<Ctrl-C>", "Quit",					\
	    STAT_CTRL('c'), 0, 0)					\
	X(SIGTSTP, "<Ctrl-Z>", "Suspend",				\
	    STAT_CTRL('z'), 0, 0)

enum stat_action {
	STAT_A_NONE = 0,
#define STAT_KEY_ENUM(a, k, h, c1, c2, c3)	STAT_A_##a,
	STAT_KEYS(STAT_KEY_ENUM)
#undef STAT_KEY_ENUM
};

/* The action of a key code (curses KEY_* or a character), or NONE. */
enum stat_action STAT_KeyAction(int ch);

/* Help lines made from the key table: a key line, then its description
 * after a tab. */
extern const char * const bindings_help[];
extern const int bindings_help_len;

#endif /* STAT_LOGIC_H */
