/* The object index: object heads, the hash back-end's method table, and the
 * reference counting of heads, cores and busy-object states. */
#ifndef QHSH_H
#define QHSH_H

#include <stdint.h>

#include "qlck.h"
#include "qqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct boc;
struct objcore;
struct objhead;
struct req;
struct worker;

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

/* Accepts the back-end the manager chose (heritage.hash, or null while none
 * is chosen); installs it, starts it and creates the private object head.
 * Once, at start-up. */
void HSH_Init(const struct hash_slinger *slinger);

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
 * how many parked requests to wake (0 none, -1 by policy); returns the
 * references left. The last one frees the object and the core. */
int HSH_DerefObjCore(struct worker *wrk, struct objcore **ocp, int rushmax);

/* Accepts a worker and an unreferenced, empty head; frees it. For hash
 * back-ends only. */
void HSH_DeleteObjHead(const struct worker *wrk, struct objhead *oh);

#ifdef __cplusplus
}
#endif

#endif /* QHSH_H */
