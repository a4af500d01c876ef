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

#include "qsl_tags.h"
#include "qxid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct strands;

#ifdef __cplusplus
#  define QSL__ASSERT(name, cond)	static_assert(cond, #name)
#else
#  define QSL__ASSERT(name, cond)	\
	typedef char qsl__assert_##name[(cond) ? 1 : -1]
#endif

/*
 * Head of the "Log" segment; the ring of 8 * segsize words follows it.
 * A contract with the readers: the marker is stored last at creation,
 * segment_n only grows (modulo 2^32) and offset[k] always names a record
 * boundary in ring segment k (-1 before the writer first got there).
 */
#define QSL_HEAD_MARKER		"QSLHEAD2"
#define QSL_SEGMENTS		8

struct QSL_head {
	char		marker[8];
	int64_t		segsize;
	uint32_t	segment_n;
	uint32_t	pad;
	int64_t		offset[QSL_SEGMENTS];
};
#define QSL_HEAD_SIZE		88

QSL__ASSERT(head_marker, offsetof(struct QSL_head, marker) == 0);
QSL__ASSERT(head_segsize, offsetof(struct QSL_head, segsize) == 8);
QSL__ASSERT(head_segment_n, offsetof(struct QSL_head, segment_n) == 16);
QSL__ASSERT(head_offset, offsetof(struct QSL_head, offset) == 24);
QSL__ASSERT(head_size, sizeof(struct QSL_head) == QSL_HEAD_SIZE);

/* Accepts a head; returns the first ring word, at byte 88 of the segment. */
#define QSL_RING(h)		((uint32_t *)(void *)((char *)(h) + QSL_HEAD_SIZE))

/*
 * Records: word 0 the header (tag << 24 | version << 16 | length), words 1-2
 * the transaction id (low half first), then the payload padded to 4 bytes.
 */
#define QSL_OVERHEAD		3
#define QSL_VERSION		1
#define QSL_MAXLEN		65535
#define QSL_WORDS(len)		(QSL_OVERHEAD + ((size_t)(len) + 3) / 4)
#define QSL_BYTES(len)		(4 * QSL_WORDS(len))
#define QSL_HEADER(tag, len)	\
	(((uint32_t)(tag) << 24) | ((uint32_t)QSL_VERSION << 16) | (uint32_t)(len))
#define QSL_TAG(p)		((unsigned)((p)[0] >> 24))
#define QSL_LEN(p)		((unsigned)((p)[0] & 0xffff))
#define QSL_ID(p)		((uint64_t)(p)[1] | ((uint64_t)(p)[2] << 32))
#define QSL_DATA(p)		((const char *)(const void *)((p) + QSL_OVERHEAD))

/* Words at a record position that are not records. */
#define QSL_ENDMARKER		0xfe454545U
#define QSL_WRAPMARKER		0xfe575757U
#define QSL_BATCH_ID		0xff000000U

/*
 * A transaction's record buffer.  Belongs to one thread at a time; records
 * reach the ring as one batch per QSL_Flush.  wlb <= wlp <= wle always.
 */
struct qsl_log {
	uint32_t	*wlb;
	uint32_t	*wlp;
	uint32_t	*wle;
	unsigned	wlr;
	qxid_t		wid;
};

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
