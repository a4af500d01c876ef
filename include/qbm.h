/*
 * Code: lib/libquorlan/qbm.cc
 *
 * Growable bit sets (struct qbitmap of qrt.h): bits past the end read as
 * clear, and setting one grows the set to the next 1024-bit boundary. */
#ifndef QBM_H
#define QBM_H

#include "qrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Accepts a bit set whose words may be the caller's (flags without
 * QBITMAP_FL_MALLOC_BITS) or null with nbits 0; sets bit n, growing the
 * words on the heap first when n is past the end. */
void qbm_set(struct qbitmap *bm, unsigned n);

/* Clears bit n; a bit past the end is already clear. */
void qbm_clear(struct qbitmap *bm, unsigned n);

/* 1 when bit n is set, else 0. */
int qbm_test(const struct qbitmap *bm, unsigned n);

/* Frees heap words and leaves an empty set. */
void qbm_fini(struct qbitmap *bm);

#ifdef __cplusplus
}
#endif

#endif /* QBM_H */
