/*
 * Code: none
 *
 * Transaction ids: the 64-bit number every log record carries, with its
 * client- and backend-side marker bits. */
#ifndef QXID_H_INCLUDED
#define QXID_H_INCLUDED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* id 0 is "no transaction"; bits 51..63 are reserved for markers. */
typedef struct qxids {
	uint64_t	qxid;
} qxid_t;

#define QXID_IDENTMASK		((uint64_t)0x7ffffffffffffULL)
#define QXID_CLIENTMARKER	((uint64_t)1 << 62)
#define QXID_BACKENDMARKER	((uint64_t)1 << 63)

/* Accepts an id; returns its number without the marker bits. */
static inline uint64_t
QXID_Ident(qxid_t x)
{
	return (x.qxid & QXID_IDENTMASK);
}

#ifdef __cplusplus
}
#endif

#endif /* QXID_H_INCLUDED */
