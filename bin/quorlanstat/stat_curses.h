/* quorlanstat's screen: runs until quit or a signal; owns both readers from
 * the call on and destroys them before it returns. */
#ifndef STAT_CURSES_H
#define STAT_CURSES_H

struct qsm;
struct qsc;

/* has_f: counter filters were given, so the first build shows the levels
 * of the counters that pass them. */
void do_curses(struct qsm *qsm, struct qsc *qsc, int has_f);

#endif /* STAT_CURSES_H */
