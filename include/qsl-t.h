/*
 * Code: none
 *
 * The shared log, its types: the "Log" segment's byte layout that other
 * processes read and the per-transaction record buffer. */
#ifndef QSL_T_H
#define QSL_T_H

/* Fields, tables and values are aligned by hand (docs/style.md). */
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

#include "qxid.h"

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

/* clang-format on */

#endif /* QSL_T_H */
