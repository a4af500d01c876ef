/*
 * Code: bin/quorland/cache/cache_mempool.cc
 *
 * Memory pools: equal-sized, zeroed blocks kept ready for requests, sessions
 * and backend fetches, stocked and trimmed by one guard thread per pool. */
#ifndef QMPL_H
#define QMPL_H

#include "qmgt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mempool;

/* Longest pool name: "MPL_" and the name make the guard's thread name,
 * which the system limits to 15 characters. */
#define MPL_NAME_MAX	11

/* Bytes in front of every block; a block's usable size is its size less
 * this. */
#define MPL_HEADER	32

/* Accepts a name of at most MPL_NAME_MAX characters (also the ident of the
 * pool's MEMPOOL counters), the pool's limits and the current block size
 * in bytes with the header, both read live through their pointers. Returns
 * the pool with its guard thread running; every failure asserts. */
struct mempool *MPL_New(const char *name, volatile struct poolparam *pp,
    volatile unsigned *cur_size);

/* Accepts the address of a pool pointer, which it clears; no block may be
 * out. The guard frees the pool and its blocks on its next pass. */
void MPL_Destroy(struct mempool **mpp);

/* Accepts a pool and where to store the usable size (non-null); returns a
 * zero-filled block. Never fails. */
void *MPL_Get(struct mempool *mpl, unsigned *size);

/* Accepts a pool and a block MPL_Get returned from it; takes it back. */
void MPL_Free(struct mempool *mpl, void *item);

/* Accepts a block pointer; asserts it carries a pool block's header. */
void MPL_AssertSane(const void *item);

#ifdef __cplusplus
}
#endif

#endif /* QMPL_H */
