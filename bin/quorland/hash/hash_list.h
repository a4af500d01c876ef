// Sorted lists of object heads under one lock: a bucket of the classic
// hash, or the one list of the simple hash.
#pragma once

#include "qhsh.h"
#include "qlck.h"
#include "qqueue.h"

struct QSC_lck;

// Heads sorted by digest ascending (byte-wise); each head points back to
// its list through u_n_hoh_head.
struct hcl_hd {
	uint32_t		magic;
#define HCL_HEAD_MAGIC		0x0f327016
	QTAILQ_HEAD(, objhead)	head;
	struct lock		mtx;
};

// Accepts a zeroed list, its lock class and the lock's name (which must
// outlive the lock).
void hsh_list_init(struct hcl_hd *hd, struct QSC_lck *cls, const char *name);

// Accepts a list, a digest and the caller's spare head (or null); returns
// the digest's head locked and counted up, inserting the spare (and
// clearing the caller's pointer) when the digest is new; null when it is
// new and there is no spare. The list lock is never held with a head lock.
struct objhead *hsh_list_lookup(struct hcl_hd *hd, const void *digest,
    struct objhead **noh);

// Accepts a worker and a locked head; unlocks it and drops one reference
// under the list lock. Returns 1 while references remain, else 0 after
// unlinking and freeing the head.
int hsh_list_deref(struct worker *wrk, struct objhead *oh);
