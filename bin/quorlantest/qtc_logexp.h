/* Log expectations: ordered checks of a daemon instance's shared log,
 * matched on a thread of their own. The matcher works on plain record
 * fields so that it can be driven without a log. */
#ifndef QTC_LOGEXP_H
#define QTC_LOGEXP_H

#include <atomic>
#include <cstdint>

#include "qqueue.h"
#include "qre.h"
#include "qtc.h"

#define LE_ANY		(-1)
#define LE_STAR		LE_ANY
#define LE_SAME		(-2)
#define LE_ALT		(-3)
#define LE_SEEN		(-4)
#define LE_FAILADD	(-5)
#define LE_CLEAR	(-6)
#define LE_HALT		(-7)

enum le_match_e {
	LEM_OK,
	LEM_SKIP,
	LEM_FAIL,
};

struct logexp_test {
	unsigned			magic;
#define LOGEXP_TEST_MAGIC		0x6F62B350
	QTAILQ_ENTRY(logexp_test)	list;
	QTAILQ_ENTRY(logexp_test)	faillist;
	char				*str;
	int64_t				qxid;
	int				tag;
	qre_t				*qre;
	int				skip_max;
};

QTAILQ_HEAD(logexp_tests, logexp_test);

struct QSL_data;
struct QSLQ;
struct qsm;

struct logexp {
	unsigned			magic;
#define LOGEXP_MAGIC			0xE81D9F1B
	QTAILQ_ENTRY(logexp)		list;
	char				*name;
	char				*vname;
	struct qtclog			*vl;
	int				run;

	struct logexp_tests		tests;
	struct logexp_test		*test;
	int				skip_cnt;
	int64_t				qxid_last;
	int				tag_last;
	struct logexp_tests		fail;

	int				m_arg;
	int				err_arg;
	int				d_arg;
	int				g_arg;
	char				*query;

	struct qsm			*qsm;
	struct QSL_data			*qsl;
	struct QSLQ			*qslq;
	pthread_t			tp;
	/* Set by the reset: the thread ends at its next look. */
	std::atomic<int>		stop;
};

/* One record against the current entry. */
enum le_match_e logexp_match(struct logexp *le, struct logexp_test *test,
    int64_t qxid, int tag, char type, const char *data, int len);

/* Steps to the next entry (the first when none is current). */
void logexp_next(struct logexp *le);

/* One record through the fail conditions and the current entry: 0 take
 * the next, 1 everything expected was seen, 2 failed. */
int logexp_record(struct logexp *le, int64_t qxid, int tag, char type,
    const char *data, int len);

/* An expectation without a log reader, for driving the matcher: entries
 * come from a script run on its log. */
struct logexp *logexp_new_bare(const char *name);
void logexp_spec(struct logexp *le, const char *spec);
void logexp_delete(struct logexp *le);

#endif /* QTC_LOGEXP_H */
