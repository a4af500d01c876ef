/*
 * Code: lib/libquorlanapi/qsl*.cc
 *
 * Log readers: cursors over the live "Log" segment and over log files, the
 * log handle with its options and filters, printing and writing records, and
 * the dispatcher that groups records into transactions and sets. */
#ifndef QSLR_H
#define QSLR_H

#include <stdint.h>
#include <stdio.h>

#include "qsl.h"
#include "qsl_tags.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsm;

/* Log files: this id, then records back to back. */
#define QSL_FILE_ID		"QSL2"
extern const char qsl_file_id[4];

/* Tag names and readers' flags (QSL_TAGF_*) by tag number. */
extern const char * const QSL_tags[256];
extern const unsigned QSL_tagflags[256];

/* Transaction ids as records carry them (word 1 low, word 2 high). */
#define QSL_IDENTMASK		QXID_IDENTMASK
#define QSL_CLIENTMARKER	(1U << 30)	/* in word 2 */
#define QSL_BACKENDMARKER	(1U << 31)	/* in word 2 */
#define QSL_IDENT(p)		(QSL_ID(p) & QSL_IDENTMASK)
#define QSL_CLIENT(p)		((p)[2] & QSL_CLIENTMARKER)
#define QSL_BACKEND(p)		((p)[2] & QSL_BACKENDMARKER)
/* A batch: its records take word 1 bytes after its 3 header words. */
#define QSL_BATCHLEN(p)		((p)[1])
#define QSL_BATCHWORDS(p)	(QSL_OVERHEAD + ((size_t)(p)[1] + 3) / 4)

/*--------------------------------------------------------------------
 * Cursors
 */

/* A place in the log; priv is the live cursor's segment number. */
struct QSLC_ptr {
	const uint32_t		*ptr;
	unsigned		priv;
};

struct QSL_cursor {
	struct QSLC_ptr		rec;	/* current record, or null */
	const void		*priv_tbl;
	void			*priv_data;
};

enum qsl_status {
	qsl_e_write = -5,
	qsl_e_io = -4,
	qsl_e_overrun = -3,
	qsl_e_abandon = -2,
	qsl_e_eof = -1,
	qsl_end = 0,
	qsl_more = 1
};

enum qsl_check {
	qsl_check_e_notsupp = -1,
	qsl_check_e_inval = 0,
	qsl_check_warn = 1,
	qsl_check_valid = 2
};

#define QSL_CURSOR_TAIL		1U	/* start at the newest record */
#define QSL_CURSOR_BATCH	2U	/* a batch is one record */
#define QSL_CURSOR_TAILSTOP	4U	/* end of log instead of waiting */

typedef void qslc_delete_f(const struct QSL_cursor *c);
typedef enum qsl_status qslc_next_f(const struct QSL_cursor *c);
typedef enum qsl_status qslc_reset_f(const struct QSL_cursor *c);
typedef enum qsl_check qslc_check_f(const struct QSL_cursor *c,
    const struct QSLC_ptr *ptr);

#define QSLC_TBL_MAGIC		0x5007C0DEU
struct qslc_tbl {
	unsigned		magic;
	qslc_delete_f		*del;
	qslc_next_f		*next;
	qslc_reset_f		*reset;
	qslc_check_f		*check;
};

struct QSL_data;

/* A cursor on the live log of an attached reader, or null with the
 * diagnostic in qsl.  Its records are copies, good until the next step:
 * the worker's user may rewrite the ring at any time, and the copy's header
 * holds the length and tag the cursor checked. */
struct QSL_cursor *QSL_CursorQSM(struct QSL_data *qsl, struct qsm *vd,
    unsigned options);
/* A cursor on a log file ("-": standard input), or null. */
struct QSL_cursor *QSL_CursorFile(struct QSL_data *qsl, const char *name,
    unsigned options);
/* Steps to the next record: a qsl_status. */
int QSL_Next(const struct QSL_cursor *c);
/* Rewinds: the cursor's result, or -1 when it cannot. */
int QSL_ResetCursor(const struct QSL_cursor *c);
/* Whether a position from this cursor is still readable: a qsl_check (a
 * live cursor's record, a copy, is at best a warning: copy it to keep it). */
int QSL_Check(const struct QSL_cursor *c, const struct QSLC_ptr *ptr);
void QSL_DeleteCursor(const struct QSL_cursor *c);

/*--------------------------------------------------------------------
 * Groupings and transactions
 */

enum QSL_grouping_e {
	QSL_g_raw,
	QSL_g_qxid,
	QSL_g_request,
	QSL_g_session,
	QSL_g__MAX
};
extern const char * const QSLQ_grouping[QSL_g__MAX];

enum QSL_transaction_e {
	QSL_t_unknown,
	QSL_t_sess,
	QSL_t_req,
	QSL_t_bereq,
	QSL_t_raw,
	QSL_t__MAX
};
/* Printed headers, 14 characters each. */
extern const char * const QSL_transactions[QSL_t__MAX];

enum QSL_reason_e {
	QSL_r_unknown,
	QSL_r_http_1,
	QSL_r_rxreq,
	QSL_r_esi,
	QSL_r_restart,
	QSL_r_pass,
	QSL_r_fetch,
	QSL_r_bgfetch,
	QSL_r_pipe,
	QSL_r__MAX
};

/* One transaction of a set; valid during the callback only. */
struct QSL_transaction {
	int				level;
	int64_t				qxid;
	int64_t				qxid_parent;
	enum QSL_transaction_e		type;
	enum QSL_reason_e		reason;
	struct QSL_cursor		*c;
};

/*--------------------------------------------------------------------
 * The log handle
 */

/* A handle with the defaults, or null. */
struct QSL_data *QSL_New(void);
void QSL_Delete(struct QSL_data *qsl);
/* The last diagnostic, or null. */
const char *QSL_Error(const struct QSL_data *qsl);
void QSL_ResetError(struct QSL_data *qsl);
/* Replaces the diagnostic; returns -1. */
int qsl_diag(struct QSL_data *qsl, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

/* One of -b -c -C -E -i -I -L -R -T -v -x -X: 1 handled, 0 not one of
 * these, -1 with the diagnostic. */
int QSL_Arg(struct QSL_data *qsl, int opt, const char *arg);

typedef void QSL_tagfind_f(int tag, void *priv);
/* Tag number of a name or unique prefix (l -1: up to the NUL); -1
 * unknown, -2 ambiguous. */
int QSL_Name2Tag(const char *name, int l);
/* Tags named by a glob with at most one "*", or a comma-separated list of
 * them, each passed to func (may be null); their number, or -1 none, -2
 * ambiguous, -3 syntax error. */
int QSL_Glob2Tags(const char *glob, int l, QSL_tagfind_f *func,
    void *priv);
int QSL_List2Tags(const char *list, int l, QSL_tagfind_f *func,
    void *priv);
/* Grouping number of a name or unique prefix; -1 unknown, -2 ambiguous. */
int QSLQ_Name2Grouping(const char *name, int l);

/* 1 when the cursor's record passes the handle's filters. */
int QSL_Match(struct QSL_data *qsl, const struct QSL_cursor *c);

/* Print the current record (null file: standard output): 0, or -5. */
int QSL_Print(const struct QSL_data *qsl, const struct QSL_cursor *c,
    void *fo);
int QSL_PrintTerse(const struct QSL_data *qsl, const struct QSL_cursor *c,
    void *fo);
/* Every matching record until the cursor's first result other than 1. */
int QSL_PrintAll(struct QSL_data *qsl, const struct QSL_cursor *c,
    void *fo);
/* A null-terminated transaction set. */
int QSL_PrintTransactions(struct QSL_data *qsl,
    struct QSL_transaction * const pt[], void *fo);

/* A log file opened for writing ("-": standard output), its id written
 * when it starts empty; null with the diagnostic. */
FILE *QSL_WriteOpen(struct QSL_data *qsl, const char *name, int append,
    int unbuf);
int QSL_Write(const struct QSL_data *qsl, const struct QSL_cursor *c,
    void *fo);
int QSL_WriteAll(struct QSL_data *qsl, const struct QSL_cursor *c,
    void *fo);
int QSL_WriteTransactions(struct QSL_data *qsl,
    struct QSL_transaction * const pt[], void *fo);

/*--------------------------------------------------------------------
 * The dispatcher
 */

struct QSLQ;

/* Gets a null-terminated set, valid during the call; nonzero stops. */
typedef int QSLQ_dispatch_f(struct QSL_data *qsl,
    struct QSL_transaction * const trans[], void *priv);

/* The dispatcher's monotonic clock (time-outs, rate limit): replaceable. */
typedef double QSLQ_clock_f(void);
extern QSLQ_clock_f *QSLQ_Clock;

/* A dispatcher taking over *cp (cleared; cp may be null), or null with
 * the diagnostic: a grouping above session, or a query that does not
 * compile (an empty diagnostic when it holds no expression). */
struct QSLQ *QSLQ_New(struct QSL_data *qsl, struct QSL_cursor **cp,
    enum QSL_grouping_e grouping, const char *query);
/* Discards what is pending and the cursor; takes over *cp if given. */
void QSLQ_SetCursor(struct QSLQ *q, struct QSL_cursor **cp);
/* One record (or batch): 1 again, 0 nothing now, a negative status, or
 * the callback's nonzero result. */
int QSLQ_Dispatch(struct QSLQ *q, QSLQ_dispatch_f *func, void *priv);
/* Forces everything pending out to func: 0 or its nonzero result. */
int QSLQ_Flush(struct QSLQ *q, QSLQ_dispatch_f *func, void *priv);
void QSLQ_Delete(struct QSLQ **pq);

/*--------------------------------------------------------------------
 * The query language
 */

struct qex;
struct qsb;
struct qslq_query;

/* Compiles a query (options 1: caseless): the tree, or null with the
 * error in sb, or null with sb untouched when there is no expression. */
struct qex *qex_New(const char *text, struct qsb *sb, unsigned options);
void qex_Free(struct qex **px);
/* As qex_New; with a stream, also prints the token list after lexing and
 * the tree after parsing to it (a debug build's qex_New uses stderr). */
struct qex *qex_NewTrace(const char *text, struct qsb *sb, unsigned options,
    FILE *trace);
/* The compiled tree, one node a line, indented by depth. */
void qex_PrintTree(const struct qex *x, FILE *fp);
/* With the handle's -C; null with the error as its diagnostic. */
struct qslq_query *qslq_newquery(struct QSL_data *qsl,
    enum QSL_grouping_e grouping, const char *text);
/* Nonzero when the set matches, or a negative cursor status; the
 * cursors are rewound afterwards. */
int qslq_runquery(const struct qslq_query *q,
    struct QSL_transaction * const trans[]);
void qslq_deletequery(struct qslq_query **pq);

#ifdef __cplusplus
}
#endif

#endif /* QSLR_H */
