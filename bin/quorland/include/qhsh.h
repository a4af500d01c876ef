/*
 * Code: bin/quorland/cache/cache_hash.cc bin/quorland/hash/hash_{classic,critbit,simple_list}.cc
 *
 * The object index: object heads, the hash back-end's method table, and the
 * reference counting of heads, cores and busy-object states. */
#ifndef QHSH_H
#define QHSH_H

#include <stdint.h>

#include "qlck.h"
#include "qqueue.h"
#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ban;
struct boc;
struct objcore;
struct objhead;
struct req;
struct worker;

/* What a lookup decided; see HSH_Lookup. */
enum lookup_e {
	HSH_MISS = 0,
	HSH_HITMISS = 1,
	HSH_HITPASS = 2,
	HSH_HIT = 3,
	HSH_GRACE = 4,
	HSH_BUSY = 5
};

/* A lookup filter's verdict: one of the four constants below. */
struct qcf_return {
	const char		*name;
};

extern const struct qcf_return QCF_HIT[1];
extern const struct qcf_return QCF_MISS[1];
extern const struct qcf_return QCF_DEFAULT[1];
extern const struct qcf_return QCF_CONTINUE[1];

/* Called with state 0 for each candidate version, 1 once after the walk
 * (it may replace the candidate and the stale one) and 2 when the request
 * is done with it. */
typedef const struct qcf_return *qcf_func_f(struct req *req,
    struct objcore **oc, struct objcore **oc_exp, unsigned state);

/* A lookup filter attached to a request (req->qcf). */
struct qcf {
	uint32_t		magic;
#define QCF_MAGIC		0x183285d1
	qcf_func_f		*func;
	void			*priv;
};

/* Rows of the "hashedge" debug table. */
#define HSH_NMAGIC		9

/* One per request digest; its lock guards its lists, its count and the
 * counts and flags of its cores. */
struct objhead {
	uint32_t		magic;
#define OBJHEAD_MAGIC		0x1b96615d
	int32_t			refcnt;
	struct lock		mtx;
	QTAILQ_HEAD(, objcore)	objcs;
	uint8_t			digest[32];
	QTAILQ_HEAD(, req)	waitinglist;
	/* The hash back-end's own. */
	union {
		struct {
			QTAILQ_ENTRY(objhead)	u_n_hoh_list;
			void			*u_n_hoh_head;
		} n;
	} _u;
};

/* The count changes under the head lock (critbit) or under the bucket lock
 * (classic, simple) and is read under either: every access is atomic. */
static inline int32_t
oh_refcnt(const struct objhead *oh)
{
	return (__atomic_load_n(&oh->refcnt, __ATOMIC_RELAXED));
}

static inline int32_t
oh_refcnt_add(struct objhead *oh, int32_t d)
{
	return (__atomic_add_fetch(&oh->refcnt, d, __ATOMIC_RELAXED));
}

typedef void hash_init_f(int ac, char * const *av);
typedef void hash_start_f(void);
typedef void hash_prep_f(struct worker *);
typedef struct objhead *hash_lookup_f(struct worker *wrk, const void *digest,
    struct objhead **nobjhead);
typedef int hash_deref_f(struct worker *wrk, struct objhead *oh);

/* A hash back-end; empty slots are operations it does not offer. */
struct hash_slinger {
	uint32_t		magic;
#define SLINGER_MAGIC		0x1b720cba
	const char		*name;
	hash_init_f		*init;
	hash_start_f		*start;
	hash_prep_f		*prep;
	hash_lookup_f		*lookup;
	hash_deref_f		*deref;
};

/* The back-ends: "critbit", "classic" and "simple" (alias "simple_list"). */
extern const struct hash_slinger hcb_slinger;
extern const struct hash_slinger hcl_slinger;
extern const struct hash_slinger hsl_slinger;

/* Accepts the back-end the manager chose (heritage.hash, or null while none
 * is chosen); installs it, starts it and creates the private object head.
 * Once, at start-up. */
void HSH_Init(const struct hash_slinger *slinger);

/* Returns a new object head off every list: one reference, no cores, its
 * lock made; what a lookup keeps ready as a spare. */
struct objhead *HSH_NewObjHead(void);

/* Accepts a worker whose thread is ending; frees the spare object core,
 * object head and back-end node it holds. */
void HSH_Cleanup(const struct worker *wrk);

/* Accepts a worker; returns a new busy private core (count 1) on the
 * private head, with no storage yet. */
struct objcore *HSH_Private(const struct worker *wrk);

/* Accepts a busy core or one with storage; flags it failed. */
void HSH_Fail(struct objcore *oc);

/* Accepts a worker, a core and its boc when the caller holds a reference
 * (else null); for a private or marker object, tells its fetch to stop
 * waiting for readers, waits for it to end and drops the body. */
void HSH_Cancel(struct worker *wrk, struct objcore *oc, struct boc *boc);

/* Accepts a referenced core; takes one more reference. */
void HSH_Ref(struct objcore *oc);

/* Accepts a referenced core; returns its boc with one more reference, or
 * null when it has none or the fetch has ended. */
struct boc *HSH_RefBoc(const struct objcore *oc);

/* Accepts a worker and a core whose boc the caller references; drops that
 * reference, the last one finishing the object. */
void HSH_DerefBoc(struct worker *wrk, struct objcore *oc);

/* Accepts a worker, the address of a core reference, which it clears, and
 * how many parked requests to wake (0 none, -1 by policy, n up to n);
 * returns the references left. The last one frees the object and the
 * core. */
int HSH_DerefObjCore(struct worker *wrk, struct objcore **ocp, int rushmax);

/* Accepts a request with its worker, digest and headers, and where to put
 * the version found (*ocp) and a new busy core (*bocp); both are cleared
 * first. Returns the decision: MISS (*bocp new busy core, *ocp none or a
 * referenced stale version), HITMISS (*bocp new, *ocp the marker or none),
 * HITPASS (neither), HIT (*ocp referenced), GRACE (*ocp referenced stale,
 * *bocp new unless a fetch is already running), BUSY (neither; the request
 * is parked on the head's waiting list, has no worker and belongs to the
 * list until it is rushed). A parked request that was handed a version on
 * publication (HSH_Unbusy) gets it back as HIT. */
enum lookup_e HSH_Lookup(struct req *req, struct objcore **ocp,
    struct objcore **bocp);

/* Accepts a worker and a filled busy core with storage; publishes it and
 * wakes parked requests by policy. A core a write made stale while it was
 * fetched (HSH_Invalidate) is instead handed to the parked requests older
 * than the write and killed. */
void HSH_Unbusy(struct worker *wrk, struct objcore *oc);

/* Accepts a worker, a digest, a complete busy non-private core of count 1
 * made outside a request, and the ban to attach it to; publishes it under
 * the digest. */
void HSH_Insert(struct worker *wrk, const void *digest, struct objcore *oc,
    struct ban *ban);

/* Accepts a referenced core and its successor on the same head (or null);
 * flags it dying and takes it out of expiry. */
void HSH_Replace(struct objcore *oc, const struct objcore *new_oc);

/* HSH_Replace with no successor. */
void HSH_Kill(struct objcore *oc);

/* Accepts a worker and a core; kills it without waiting if nobody else
 * references it and its head lock is free. Returns 1 when killed (the
 * caller then holds one reference), 0 otherwise. */
int HSH_Snipe(const struct worker *wrk, struct objcore *oc);

/* Accepts a worker, a head the caller references, the time and new ttl,
 * grace and keep: all three 0 kill every version (hard purge), else each
 * version is rearmed (soft purge). Busy and dying versions are left alone.
 * Returns the number of versions handled. */
unsigned HSH_Purge(struct worker *wrk, struct objhead *oh, qtim_real ttl_now,
    qtim_dur ttl, qtim_dur grace, qtim_dur keep);

/* Accepts a worker and a digest; kills every version kept under it (all
 * its Vary variants) as a hard purge does, by looking the head up: the cost
 * does not depend on how many other objects or invalidations there are,
 * and a digest with nothing under it leaves nothing behind. A version still
 * being fetched is marked with the time instead: only requests older than
 * that may get it. Returns the number of versions killed. */
unsigned HSH_Invalidate(struct worker *wrk, const uint8_t *digest);

/* Accepts a request, its SHA-256 context and a string or null; hashes the
 * string (logged as Hash) or, for null, one zero byte (not logged). */
void HSH_AddString(struct req *req, void *ctx, const char *str);

/* Accepts a worker and an unreferenced, empty head; frees it. For hash
 * back-ends only. */
void HSH_DeleteObjHead(const struct worker *wrk, struct objhead *oh);

#ifdef __cplusplus
}
#endif

#endif /* QHSH_H */
