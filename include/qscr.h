/*
 * Code: lib/libquorlanapi/qscr.cc
 *
 * Counter reader: every counter an instance publishes, by name ("MAIN.uptime"),
 * with a live pointer to its value, filtered by globs. */
#ifndef QSCR_H
#define QSCR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsm;
struct qsc;

/* Levels of detail, in increasing verbosity: QSC_levels[0..2]. */
struct QSC_level_desc {
	const char	*name;
	const char	*label;
	const char	*sdesc;
	const char	*ldesc;
};
extern const struct QSC_level_desc QSC_levels[3];

/* One counter.  Read *ptr with one volatile 64-bit load: the instance
 * keeps writing it.  Texts other than name live with the description. */
struct QSC_point {
	const volatile uint64_t		*ptr;
	const char			*name;
	const char			*ctype;
	int				semantics;	/* 'c' 'g' 'b' '?' */
	int				format;		/* 'i' 'B' 'b' 'd' '?' */
	const struct QSC_level_desc	*level;
	const char			*sdesc;
	const char			*ldesc;
	void				*priv;
	unsigned			raw;
};

/* Nonzero stops QSC_Iter, which returns it. */
typedef int QSC_iter_f(void *priv, const struct QSC_point *pt);
/* Returns what the point's priv is set to. */
typedef void *QSC_new_f(void *priv, const struct QSC_point *pt);
typedef void QSC_destroy_f(void *priv, const struct QSC_point *pt);

/* An empty reader, or null when memory is exhausted. */
struct qsc *QSC_New(void);

/* 'f', 'I', 'X', 'R' add a glob filter (arg required), 'r' toggles raw;
 * 1 when the option is one of these, else 0. */
int QSC_Arg(struct qsc *qc, char opt, const char *arg);

unsigned QSC_IsRaw(const struct qsc *qc);

/* Both callbacks or neither; clearing them first runs the disappear
 * callback for every counter that appeared.  Effective at the next pass. */
void QSC_State(struct qsc *qc, QSC_new_f *fnew, QSC_destroy_f *fdestroy,
    void *priv);

/* Brings the counter list up to date against an attached reader and calls
 * func (may be null) for every visible counter; 0 or func's first nonzero. */
int QSC_Iter(struct qsc *qc, struct qsm *vd, QSC_iter_f *func, void *priv);

/* The level chg steps away from old (null: the first), kept in range. */
const struct QSC_level_desc *QSC_ChangeLevel(
    const struct QSC_level_desc *old, int chg);

/* Frees everything, with disappear callbacks; clears *pvsc. */
void QSC_Destroy(struct qsc **pvsc, struct qsm *vd);

#ifdef __cplusplus
}
#endif

#endif /* QSCR_H */
