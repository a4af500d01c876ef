/*
 * Code: bin/quorland/cache/cache_obj.cc
 *
 * Cached objects as the rest of the worker sees them: the object core, the
 * busy-object state of an object being fetched, attributes and flags. */
#ifndef QOBJ_H
#define QOBJ_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "qobj-t.h"

#include "qlck.h"
#include "qqueue.h"
#include "qtim.h"
#include "qxid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct objcore;
struct worker;

/*--------------------------------------------------------------------
 * Fields that are read without the head lock that guards their changes:
 * every access is atomic, flag changes are read-modify-write.
 */

static inline uint8_t
oc_flags(const struct objcore *oc)
{
	return (__atomic_load_n(&oc->flags, __ATOMIC_RELAXED));
}

static inline void
oc_flags_set(struct objcore *oc, uint8_t bits)
{
	(void)__atomic_fetch_or(&oc->flags, bits, __ATOMIC_RELAXED);
}

static inline void
oc_flags_clear(struct objcore *oc, uint8_t bits)
{
	(void)__atomic_fetch_and(&oc->flags, (uint8_t)~bits, __ATOMIC_RELAXED);
}

static inline int32_t
oc_refcnt(const struct objcore *oc)
{
	return (__atomic_load_n(&oc->refcnt, __ATOMIC_RELAXED));
}

static inline void
oc_refcnt_store(struct objcore *oc, int32_t v)
{
	__atomic_store_n(&oc->refcnt, v, __ATOMIC_RELAXED);
}

static inline struct boc *
oc_boc(const struct objcore *oc)
{
	/* Pairs with the release in oc_boc_store(): a reader that finds no
	 * busy state also sees every byte the fetch wrote before it let go. */
	return (__atomic_load_n(&oc->boc, __ATOMIC_ACQUIRE));
}

static inline void
oc_boc_store(struct objcore *oc, struct boc *boc)
{
	__atomic_store_n(&oc->boc, boc, __ATOMIC_RELEASE);
}

static inline qtim_real
oc_last_lru(const struct objcore *oc)
{
	qtim_real t;

	__atomic_load(&oc->last_lru, &t, __ATOMIC_RELAXED);
	return (t);
}

static inline void
oc_last_lru_store(struct objcore *oc, qtim_real t)
{
	__atomic_store(&oc->last_lru, &t, __ATOMIC_RELAXED);
}

/* The state changes under the boc lock; a reference taker reads it under
 * the head lock instead. The acquire pairs with the release in
 * ObjSetState(): a reader that finds BOS_FINISHED and so treats the object
 * as complete also sees the attributes the fetch set before. */
static inline enum boc_state_e
boc_state(const struct boc *boc)
{
	return (__atomic_load_n(&boc->state, __ATOMIC_ACQUIRE));
}

/*--------------------------------------------------------------------
 * Functions.
 */

/* Worker start-up, before the pools: empties the event subscriber list and
 * creates its lock; failures assert. */
void ObjInit(void);

/* Accepts a worker, a core, an attribute and where to store its length (or
 * null); returns the attribute's bytes, valid while the caller holds the
 * core, or null when the object has no such attribute. */
const void *ObjGetAttr(struct worker *wrk, struct objcore *oc,
    enum obj_attr attr, ssize_t *len);

/* Accepts a worker, a core, an attribute and where to store its value;
 * returns 0 when the attribute exists and was decoded, non-zero otherwise. */
int ObjGetDouble(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    double *d);

/* Accepts a worker, a core, the callback's argument, the callback and the
 * final flag (the storage may free what was delivered); returns the
 * callback's first non-zero result, else the storage's. */
int ObjIterate(struct worker *wrk, struct objcore *oc, void *priv,
    objiterate_f *func, int final);

/* Accepts a worker; returns a new busy core (flag OC_F_BUSY) with a boc of
 * one reference and no storage. */
struct objcore *ObjNew(const struct worker *wrk);

/* Accepts a worker and the address of a core, which it clears; frees the
 * core and the boc still attached to it. */
void ObjDestroy(const struct worker *wrk, struct objcore **ocp);

/* Accepts a worker, a busy core, the size wanted (0: fetch_chunksize) and
 * where to store the space; returns 1 with the granted size in *sz, or 0
 * when the storage has no room. */
int ObjGetSpace(struct worker *wrk, struct objcore *oc, ssize_t *sz,
    uint8_t **ptr);

/* Accepts a worker, a busy core, the number of bytes written into the space
 * last granted (may be 0) and whether this is the last extension; commits
 * them and wakes the readers. */
void ObjExtend(struct worker *wrk, struct objcore *oc, ssize_t l, int final);

/* Accepts a worker, a busy core and the bytes a reader has; returns the
 * committed length once it is larger, or at once when the fetch ended. */
uint64_t ObjWaitExtend(const struct worker *wrk, const struct objcore *oc,
    uint64_t l);

/* Accepts a worker, a core, its busy state while the caller holds one
 * (else null), an offset into the body and the bytes freed ahead of what
 * is stored (kept by the caller between calls, 0 at first); never waits.
 * Returns 0 with *ptr and *len the stored bytes at off (up to the end of
 * their piece), 1 when the body is whole and ends at off, 2 when nothing
 * is stored at off yet, -1 when the fetch failed. With final (the one
 * reader of a private object) the pieces wholly before off are freed. The
 * bytes stay valid while the caller holds the busy state, or the core
 * once it is complete. */
int ObjReadAt(struct worker *wrk, struct objcore *oc, struct boc *boc,
    uint64_t off, uint64_t *base, const void **ptr, size_t *len, int final);

/* Accepts a busy core and how far its one reader has delivered: a fetch
 * held back by its transit buffer may go on. */
void ObjDelivered(const struct objcore *oc, uint64_t l);

/* Accepts a worker, a busy core and a later state; advances to it. */
void ObjSetState(struct worker *wrk, const struct objcore *oc,
    enum boc_state_e next);

/* Accepts a busy core and a state; returns when the state reaches it. */
void ObjWaitState(const struct objcore *oc, enum boc_state_e want);

/* Accepts a worker and a core; lets the storage drop the body. */
void ObjSlim(struct worker *wrk, struct objcore *oc);

/* Accepts a worker, a core and the address of its detached boc, which it
 * clears; finishes the object in storage and frees the boc. */
void ObjBocDone(struct worker *wrk, struct objcore *oc, struct boc **boc);

/* Accepts a worker and a core with storage; frees the stored object. */
void ObjFreeObj(struct worker *wrk, struct objcore *oc);

/* Accepts a worker, a core and an attribute; returns 1 when present. */
int ObjHasAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr);

/* Accepts a worker, a busy core, an attribute, its length and its bytes (or
 * null to only reserve them); returns the attribute's place, or null when
 * the storage refused it. */
void *ObjSetAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    ssize_t len, const void *ptr);

/* Accepts a worker, a busy destination, a source and an attribute; returns
 * 0 when copied, -1 when absent, empty or refused. */
int ObjCopyAttr(struct worker *wrk, struct objcore *oc, struct objcore *ocs,
    enum obj_attr attr);

/* Accepts a worker and a core whose OA_LEN is set; returns the length. */
uint64_t ObjGetLen(struct worker *wrk, struct objcore *oc);

/* Accepts a worker, a busy core and an id; stores its low 51 bits. */
void ObjSetXID(struct worker *wrk, struct objcore *oc, qxid_t xid);

/* Accepts a worker and a core whose OA_QXID is set; returns the id. */
qxid_t ObjGetXID(struct worker *wrk, struct objcore *oc);

/* Accepts a worker, a busy core, an attribute and a value; returns 0, or
 * -1 when the storage refused it. Stored big-endian. */
int ObjSetDouble(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    double t);
int ObjSetU64(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    uint64_t t);

/* Accepts a worker, a core, an attribute and where to store its value (or
 * null); returns 0 when it is present with 8 bytes, -1 otherwise. */
int ObjGetU64(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    uint64_t *d);

/* Accepts a worker, a core whose OA_FLAGS is set and a flag; returns the
 * flag's bit when set, else 0. */
int ObjCheckFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of);

/* Accepts a worker, a busy core, a flag and 0 or 1; clears or sets it. */
void ObjSetFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of,
    int val);

/* Accepts a worker, a core and the time of its use; tells the storage. */
void ObjTouch(struct worker *wrk, struct objcore *oc, qtim_real now);

/* Accepts a function, its argument and a set of OBJ_EV_* bits; returns the
 * subscription's handle. */
uintptr_t ObjSubscribeEvents(obj_event_f *func, void *priv, unsigned mask);

/* Accepts the address of a handle, which it clears; ends the subscription. */
void ObjUnsubscribeEvents(uintptr_t *handle);

/* Accepts a worker, a core and a set of OBJ_EV_* bits; calls each
 * subscriber that wants one of them, in subscription order. */
void ObjSendEvent(struct worker *wrk, struct objcore *oc, unsigned event);

#ifdef __cplusplus
}
#endif

#endif /* QOBJ_H */
