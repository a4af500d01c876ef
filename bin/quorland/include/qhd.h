/*
 * Code: bin/quorland/hpack/hpack_decode.cc
 *
 * HPACK decoder: turns a header block, fed in any pieces, into names and
 * values written to the caller's output span, resumable at any byte. */
#ifndef QHD_H_INCLUDED
#define QHD_H_INCLUDED

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qht_table;

/* Results of QHD_Decode; the negative ones are sticky errors. */
enum qhd_ret_e {
	QHD_ERR_UPD = -6,
	QHD_ERR_HUF = -5,
	QHD_ERR_LEN = -4,
	QHD_ERR_IDX = -3,
	QHD_ERR_INT = -2,
	QHD_ERR_ARG = -1,
	QHD_OK = 0,
	QHD_MORE = 1,
	QHD_NAME = 2,
	QHD_VALUE = 3,
	QHD_NAME_SEC = 4,
	QHD_VALUE_SEC = 5,
	QHD_BUF = 6,
	QHD_AGAIN = 7,
};

/* What a state does. */
enum qhd_func_e {
	QHD_F_SKIP = 0,
	QHD_F_GOTO = 1,
	QHD_F_IDLE = 2,
	QHD_F_INTEGER = 3,
	QHD_F_SET_MAX = 4,
	QHD_F_SET_IDX = 5,
	QHD_F_LOOKUP = 6,
	QHD_F_NEW = 7,
	QHD_F_NEW_IDX = 8,
	QHD_F_BRANCH_ZIDX = 9,
	QHD_F_BRANCH_BIT0 = 10,
	QHD_F_RAW = 11,
	QHD_F_HUFFMAN = 12,
};

/*
 * The decoder's states: X(name, function, arg1, arg2).  arg1 is the
 * integer's prefix width, the result of a completed string, or the target
 * of a go-to or branch; bit 0 of arg2 sends a string's bytes to the table's
 * newest entry too.  One block per representation: HP61 indexed field,
 * HP621 incremental indexing (IN indexed name, NN new name), HP622 without
 * indexing, HP623 never indexed, HP63 table size update.
 */
#define QHD_STATES(X)							\
	X(IDLE,				QHD_F_IDLE, 0, 0)		\
	X(HP61_START,			QHD_F_SKIP, 0, 0)		\
	X(HP61_IDX,			QHD_F_INTEGER, 7, 0)		\
	X(HP61_SET_IDX,			QHD_F_SET_IDX, 0, 0)		\
	X(HP61_NAME,			QHD_F_LOOKUP, QHD_NAME, 0)	\
	X(HP61_VAL,			QHD_F_LOOKUP, QHD_VALUE, 0)	\
	X(HP61_FINISH,			QHD_F_GOTO, QHD_S_IDLE, 0)	\
	X(HP621_START,			QHD_F_SKIP, 0, 0)		\
	X(HP621_IDX,			QHD_F_INTEGER, 6, 0)		\
	X(HP621_SET_IDX,		QHD_F_SET_IDX, 0, 0)		\
	X(HP621_BRANCH_ZIDX,		QHD_F_BRANCH_ZIDX, QHD_S_HP621_NN_NEW, 0) \
	X(HP621_IN_NAME,		QHD_F_LOOKUP, QHD_NAME, 0)	\
	X(HP621_IN_NEW,			QHD_F_NEW_IDX, 0, 0)		\
	QHD__STRING_STATES(X, HP621_IN_VAL, QHD_VALUE, 1)		\
	X(HP621_IN_FINISH,		QHD_F_GOTO, QHD_S_IDLE, 0)	\
	X(HP621_NN_NEW,			QHD_F_NEW, 0, 0)		\
	QHD__STRING_STATES(X, HP621_NN_NAME, QHD_NAME, 1)		\
	QHD__STRING_STATES(X, HP621_NN_VAL, QHD_VALUE, 1)		\
	X(HP621_NN_FINISH,		QHD_F_GOTO, QHD_S_IDLE, 0)	\
	QHD__LITERAL_STATES(X, HP622, QHD_NAME, QHD_VALUE)		\
	QHD__LITERAL_STATES(X, HP623, QHD_NAME_SEC, QHD_VALUE_SEC)	\
	X(HP63_START,			QHD_F_SKIP, 0, 0)		\
	X(HP63_SIZE,			QHD_F_INTEGER, 5, 0)		\
	X(HP63_SET_MAX,			QHD_F_SET_MAX, 0, 0)		\
	X(HP63_FINISH,			QHD_F_GOTO, QHD_S_IDLE, 0)

/* A string: the Huffman bit picks the raw or the Huffman path, each reads
 * the length and then the bytes, which complete with result R; T sends
 * them to the table as well. */
#define QHD__STRING_STATES(X, P, R, T)					\
	X(P,				QHD_F_BRANCH_BIT0, QHD_S_##P##_HUFFMAN_LEN, 0) \
	X(P##_RAW_LEN,			QHD_F_INTEGER, 7, 0)		\
	X(P##_RAW,			QHD_F_RAW, R, T)		\
	X(P##_RAW_FINISH,		QHD_F_GOTO, QHD_S_##P##_EXIT, 0) \
	X(P##_HUFFMAN_LEN,		QHD_F_INTEGER, 7, 0)		\
	X(P##_HUFFMAN,			QHD_F_HUFFMAN, R, T)		\
	X(P##_EXIT,			QHD_F_SKIP, 0, 0)

/* The two literal blocks that leave the table alone differ only in their
 * results. */
#define QHD__LITERAL_STATES(X, B, RN, RV)				\
	X(B##_START,			QHD_F_SKIP, 0, 0)		\
	X(B##_IDX,			QHD_F_INTEGER, 4, 0)		\
	X(B##_SET_IDX,			QHD_F_SET_IDX, 0, 0)		\
	X(B##_BR_ZIDX,			QHD_F_BRANCH_ZIDX, QHD_S_##B##_NN_NAME, 0) \
	X(B##_IN_NAME,			QHD_F_LOOKUP, RN, 0)		\
	QHD__STRING_STATES(X, B##_IN_VAL, RV, 0)			\
	X(B##_IN_FINISH,		QHD_F_GOTO, QHD_S_IDLE, 0)	\
	QHD__STRING_STATES(X, B##_NN_NAME, RN, 0)			\
	QHD__STRING_STATES(X, B##_NN_VAL, RV, 0)			\
	X(B##_NN_FINISH,		QHD_F_GOTO, QHD_S_IDLE, 0)

enum qhd_state_e {
#define QHD__STATE_ENUM(n, f, a1, a2)	QHD_S_##n,
	QHD_STATES(QHD__STATE_ENUM)
#undef QHD__STATE_ENUM
	QHD_S__MAX
};

/* Sub-states: the working record of the current step, told apart by the
 * magic byte each begins with. */
struct qhd_int {
	uint8_t			magic;
#define QHD_INT_MAGIC		0x05
	uint8_t			pfx;
	uint8_t			m;
	uint32_t		v;
};

struct qhd_raw {
	uint8_t			magic;
#define QHD_RAW_MAGIC		0xa0
	uint32_t		l;
};

struct qhd_huffman {
	uint8_t			magic;
#define QHD_HUFFMAN_MAGIC	0x56
	uint8_t			blen;
	uint16_t		bits;
	uint16_t		pos;
	uint32_t		len;
};

struct qhd_lookup {
	uint8_t			magic;
#define QHD_LOOKUP_MAGIC	0x65
	uint32_t		l;
};

/* One header block's decoding state; all progress lives here. */
struct qhd_decode {
	uint32_t		magic;
#define QHD_DECODE_MAGIC	0x9cbc72b2
	uint32_t		index;
	uint16_t		state;
	int8_t			error;
	uint8_t			first;
	union {
		uint8_t			magic;
		struct qhd_int		integer;
		struct qhd_raw		raw;
		struct qhd_huffman	huffman;
		struct qhd_lookup	lookup;
	} u;
};

/* Accepts a record; readies it for a new header block. */
void QHD_Init(struct qhd_decode *d);
/* Accepts a decoder, a table or null (static indexes only), the input
 * [in, in + inlen) of which *inused bytes are consumed, and the output
 * [out, out + outlen) of which *outused bytes are produced; advances both
 * counters and returns QHD_NAME/QHD_VALUE (and the _SEC forms) after a
 * complete name or value, QHD_OK between fields with the input used up,
 * QHD_MORE inside a field with the input used up, QHD_BUF with the output
 * full, or a negative error that every later call returns again. */
enum qhd_ret_e QHD_Decode(struct qhd_decode *d, struct qht_table *tbl,
    const uint8_t *in, size_t inlen, size_t *inused,
    char *out, size_t outlen, size_t *outused);
/* Accepts a result; returns its constant text ("QHD_UNKNOWN" for none). */
const char *QHD_Error(int r);

#ifdef __cplusplus
}
#endif

#endif /* QHD_H_INCLUDED */
