/* Daemon instances of a test: the counter expectations of "quorlan
 * -expect", kept apart from the instance so that they can be driven over
 * any list of counters. */
#ifndef QTC_QUORLAN_H
#define QTC_QUORLAN_H

#include <cstdint>

#include "qscr.h"
#include "qtc.h"

/* One side of a counter comparison: a pattern, or a number (good set). */
struct stat_arg {
	const char	*pattern;
	uintmax_t	val;
	unsigned	good;
};

struct stat_priv {
	struct stat_arg	lhs;
	struct stat_arg	rhs;
};

/* 1 when the counter name matches the pattern; a pattern without '.'
 * names a counter of the MAIN set. */
int stat_match(const char *pattern, const char *name);

/* The counter's value as the expectation reads it: a gauge that is
 * negative as a signed number reads 0 unless raw. */
uintmax_t stat_value(const struct QSC_point *pt, unsigned raw);

/* Walks every counter once, calling func for each: 0, func's nonzero
 * result, or -1 with *err set when the walk fails. */
typedef int stat_walk_f(void *priv, QSC_iter_f *func, void *fpriv,
    const char **err);

struct stat_src {
	stat_walk_f	*walk;
	void		*priv;
	unsigned	raw;
	double		pause;		/* seconds between attempts */
};

/* "-expect": av[0] is the first word after the option. Fails the test on
 * vl as the expectation demands; returns how many words it took. */
int quorlan_expect(struct qtclog *vl, char *const *av,
    const struct stat_src *src);

/* Shell text of a path: in single quotes, a ' written as '\''. */
void quorlan_shell_quote(struct qsb *qsb, const char *path);

#endif /* QTC_QUORLAN_H */
