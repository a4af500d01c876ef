/*
 * Code: bin/quorland/cache/cache_shmlog.cc
 *
 * The shared log: the "Log" segment's byte layout that other processes read,
 * the per-transaction record buffer and the functions that write records. */
#ifndef QSL_H_INCLUDED
#define QSL_H_INCLUDED

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qsl-t.h"
#include "qsl_tags.h"
#include "qxid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct strands;

/* Worker start-up, before any other use of the log: creates the log,
 * counter and segment-writer mutexes, the segment writer on heritage.qsm_fd,
 * the main counter set and the "Log" segment.  Every failure asserts. */
void QSM_Init(void);

/* Accepts a tag in 1..253 (else asserts); returns non-zero when the
 * `qsl_mask` parameter suppresses it. */
int QSL_tag_is_masked(enum QSL_tag_e tag);

/* Accepts a tag, a transaction id and a printf format with its arguments;
 * writes one record straight into the ring (text cut to `qsl_reclen`). */
void QSL(enum QSL_tag_e tag, qxid_t id, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

/* QSL with a va_list. */
void QSLv(enum QSL_tag_e tag, qxid_t id, const char *fmt, va_list ap)
    __attribute__((__format__(__printf__, 3, 0)));

/* Accepts a tag, an id and a strands list (null for none); writes one
 * record of its concatenated non-empty pieces straight into the ring. */
void QSLs(enum QSL_tag_e tag, qxid_t id, const struct strands *s);

/* Accepts a buffer and its memory (4-byte aligned, at least 12 bytes) and
 * length, or null memory to take `qsl_buffer` bytes from the heap (freed by
 * the owner with free(log->wlb)); leaves it empty with id 0. */
void QSL_Setup(struct qsl_log *log, void *ptr, size_t len);

/* Accepts a buffer, a tag and a printf format with its arguments; appends
 * one text record under log->wid. */
void QSLb(struct qsl_log *log, enum QSL_tag_e tag, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

/* QSLb with a va_list. */
void QSLbv(struct qsl_log *log, enum QSL_tag_e tag, const char *fmt,
    va_list ap) __attribute__((__format__(__printf__, 3, 0)));

/* Accepts a buffer, a tag and the text [b, e) (both non-null, b <= e);
 * b == e logs the NUL-terminated string at b instead. */
void QSLbt(struct qsl_log *log, enum QSL_tag_e tag, const char *b,
    const char *e);

/* Accepts a buffer, a tag and a strands list (null for none); appends one
 * record of the concatenated non-empty pieces. */
void QSLbs(struct qsl_log *log, enum QSL_tag_e tag, const struct strands *s);

/* Accepts a buffer, a tag, a length >= 0 and non-null bytes; appends one
 * binary record, cut to `qsl_reclen` or to what an empty buffer holds. */
void QSLb_bin(struct qsl_log *log, enum QSL_tag_e tag, ssize_t len,
    const void *ptr);

/* Accepts a buffer, an event name, the first and (through pprev) previous
 * time stamps and now (neither NaN nor 0); appends a Timestamp record and
 * sets *pprev = now. */
void QSLb_ts(struct qsl_log *log, const char *event, double first,
    double *pprev, double now);

/* Accepts a buffer and whether the flush is forced by a full buffer; copies
 * its records into the ring as one batch (several when it exceeds the ring)
 * and empties it. */
void QSL_Flush(struct qsl_log *log, int overflow);

/* Accepts a buffer with a transaction id; writes End, flushes, clears wid. */
void QSL_End(struct qsl_log *log);

/* Accepts a buffer, a transaction type, a reason and the new id; writes Link
 * under the old id, ends it, and writes Begin under the new one. */
void QSL_ChgId(struct qsl_log *log, const char *type, const char *why,
    qxid_t nid);

/* Accepts a tag and a printf format with its arguments; logs from code that
 * has no transaction at hand (directly, with id 0, for now). */
void WRK_Log(enum QSL_tag_e tag, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif /* QSL_H_INCLUDED */
