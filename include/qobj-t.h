/*
 * Code: none
 *
 * Cached objects, their records: the object core, the busy-object state
 * of an object being fetched, attributes, flags and the object methods. */
#ifndef QOBJ_T_H
#define QOBJ_T_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "qlck-t.h"
#include "qqueue.h"
#include "qtim-t.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ban;
struct boc;
struct objcore;
struct objhead;
struct stevedore;
struct worker;

/*--------------------------------------------------------------------
 * Busy-object state.
 */

enum boc_state_e {
	BOS_INVALID = 0,
	BOS_REQ_DONE = 1,
	BOS_PREP_STREAM = 2,
	BOS_STREAM = 3,
	BOS_FINISHED = 4,
	BOS_FAILED = 5
};

/* One fetch fills the object while any number of deliveries read it; state
 * only ever grows, and the head lock guards refcount. */
struct boc {
	uint32_t		magic;
#define BOC_MAGIC		0x70c98476
	uint32_t		refcount;
	struct lock		mtx;
	pthread_cond_t		cond;
	void			*stevedore_priv;
	enum boc_state_e	state;
	uint8_t			*vary;
	/* When a write to the object's URL was answered while it was being
	 * fetched (0: none): only requests older than that may have it. */
	qtim_real		t_written;
	uint64_t		fetched_so_far;
	uint64_t		delivered_so_far;
	uint64_t		transit_buffer;
};

/*--------------------------------------------------------------------
 * Object core.
 */

/* The storage handle: both private fields belong to the stevedore. */
struct storeobj {
	const struct stevedore	*stevedore;
	void			*priv;
	uint64_t		priv2;
};

/* Values of objcore.flags. */
#define OC_F_BUSY		0x02
#define OC_F_HFM		0x04
#define OC_F_HFP		0x08
#define OC_F_CANCEL		0x10
#define OC_F_PRIVATE		0x20
#define OC_F_FAILED		0x40
#define OC_F_DYING		0x80

/* Values of objcore.exp_flags. */
#define OC_EF_POSTED		0x02
#define OC_EF_REFD		0x04
#define OC_EF_MOVE		0x08
#define OC_EF_INSERT		0x10
#define OC_EF_REMOVE		0x20
#define OC_EF_NEW		0x40

/* One cached version of a resource; counts and flags change only under the
 * head's lock. */
struct objcore {
	uint32_t		magic;
#define OBJCORE_MAGIC		0x4d301302
	int32_t			refcnt;
	struct storeobj		stobj[1];
	struct objhead		*objhead;
	struct boc		*boc;
	qtim_real		timer_when;
	int64_t			hits;

	qtim_real		t_origin;
	float			ttl;
	float			grace;
	float			keep;

	uint8_t			flags;
	uint8_t			exp_flags;
	uint16_t		oa_present;

	uint32_t		timer_idx;
	qtim_real		last_lru;

	QTAILQ_ENTRY(objcore)	hsh_list;
	QTAILQ_ENTRY(objcore)	lru_list;
	QTAILQ_ENTRY(objcore)	ban_list;
	/* the expiry inbox is a singly linked tail queue */
	struct {
		struct objcore	*stqe_next;
	}			exp_list;
	struct ban		*ban;
};

/*--------------------------------------------------------------------
 * Attributes, flags and events.
 */

enum obj_attr {
	OA_LEN = 0,
	OA_QXID = 1,
	OA_FLAGS = 2,
	OA_GZIPBITS = 3,
	OA_LASTMODIFIED = 4,
	OA_VARY = 5,
	OA_HEADERS = 6,
	OA_ESIDATA = 7,
	OA__MAX = 8
};

enum obj_flags {
	OF_GZIPED = 0x02,
	OF_CHGCE = 0x04,
	OF_IMSCAND = 0x08,
	OF_ESIPROC = 0x10
};

#define OBJ_EV_INSERT		0x02
#define OBJ_EV_BAN		0x04
#define OBJ_EV_TTL		0x08
#define OBJ_EV_EXPIRE		0x10

/* Bits of the flags an iteration callback gets: the bytes are to be handed
 * on now, and they are the last of the body. Neither set: more follows. */
#define OBJ_ITER_FLUSH		0x01
#define OBJ_ITER_END		0x02

/* Receives the body in order; a non-zero result stops the iteration. flags
 * is a set of OBJ_ITER_* bits; the call carrying OBJ_ITER_END may have
 * length 0 (and no bytes). */
typedef int objiterate_f(void *priv, unsigned flags, const void *ptr,
    ssize_t len);

/*--------------------------------------------------------------------
 * Object methods of a stevedore's layout.
 */

typedef void objfree_f(struct worker *, struct objcore *);
typedef int objiterator_f(struct worker *, struct objcore *, void *priv,
    objiterate_f *func, int final);
typedef int objgetspace_f(struct worker *, struct objcore *, ssize_t *sz,
    uint8_t **ptr);
typedef void objextend_f(struct worker *, struct objcore *, ssize_t l);
typedef const void *objgetattr_f(struct worker *, struct objcore *,
    enum obj_attr attr, ssize_t *len);
typedef void *objsetattr_f(struct worker *, struct objcore *,
    enum obj_attr attr, ssize_t len, const void *ptr);
typedef void objtrimstore_f(struct worker *, struct objcore *);
typedef void objbocdone_f(struct worker *, struct objcore *, struct boc *);
typedef void objslim_f(struct worker *, struct objcore *);
typedef void objtouch_f(struct worker *, struct objcore *, qtim_real now);
typedef void objsetstate_f(struct worker *, const struct objcore *,
    enum boc_state_e next);
typedef int objreadat_f(struct worker *, struct objcore *, struct boc *,
    uint64_t off, uint64_t *base, const void **ptr, size_t *len, int final);

struct obj_methods {
	objfree_f		*objfree;
	objiterator_f		*objiterator;
	objgetspace_f		*objgetspace;
	objextend_f		*objextend;
	objgetattr_f		*objgetattr;
	objsetattr_f		*objsetattr;
	objtrimstore_f		*objtrimstore;
	objbocdone_f		*objbocdone;
	objslim_f		*objslim;
	objtouch_f		*objtouch;
	objsetstate_f		*objsetstate;
	objreadat_f		*objreadat;
};

/* A subscriber to object events: called with the events that it wanted. */
typedef void obj_event_f(struct worker *, void *priv, struct objcore *,
    unsigned events);

#ifdef __cplusplus
}
#endif

#endif /* QOBJ_T_H */
