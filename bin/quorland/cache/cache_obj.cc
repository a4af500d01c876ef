// The object interface: object cores and their busy-object state, through
// which one fetch fills an object while readers stream it; attributes and
// body access dispatched to the storage's layout; object events.
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qhsh.h"
#include "qlck.h"
#include "qobj.h"
#include "qstv.h"
#include "qwrk.h"

#include "cache/cache_par.h"

// Fixed-size numbers in attributes are big-endian whatever the host.
static void
obj_be64enc(uint8_t *p, uint64_t u)
{
	// The low byte goes in last place: 0x0102 puts 0x02 in p[7], 0x01 in p[6] and zeros before
	// them.
	for (int i = 7; i >= 0; i--) {
		p[i] = (uint8_t)u;
		u >>= 8;
	}
}

// Undoes obj_be64enc: six zero bytes followed by 0x01 and 0x02 give 1 << 8 | 2, that is 258.
static uint64_t
obj_be64dec(const uint8_t *p)
{
	uint64_t u = 0;

	for (int i = 0; i < 8; i++)
		u = u << 8 | p[i];
	return (u);
}

// Needs a core that already has storage. Callers that may see one without it, such as ObjSetState
// and ObjBocDone, test stobj->stevedore first.
static const struct obj_methods *
obj_getmethods(const struct objcore *oc)
{
	QCHECK_OBJ_NN(oc->stobj->stevedore, STEVEDORE_MAGIC);
	QCHECK_NN(oc->stobj->stevedore->methods);
	return (oc->stobj->stevedore->methods);
}

// A private object, or a marker: the only kinds a transit buffer may hold
// back, since nobody else will ever read them.
static int
obj_transit_ok(const struct objcore *oc)
{
	return ((oc_flags(oc) & (OC_F_PRIVATE | OC_F_HFM | OC_F_HFP)) != 0);
}

// The zeroed allocation starts both byte counts at 0 and leaves vary null; the single reference
// belongs to whoever asked for the core.
static struct boc *
obj_newboc(void)
{
	struct boc *boc;

	boc = static_cast<struct boc *>(calloc(1, sizeof *boc));
	QCHECK_NN(boc);
	boc->magic = BOC_MAGIC;
	Lck_New(&boc->mtx, lck_rerazad);
	QPTOK(pthread_cond_init(&boc->cond, NULL));
	boc->refcount = 1;
	// Only a fetch holds back for its reader (it takes the parameter as
	// it starts): a request body or a synthetic body written by the one
	// who will read it must never wait for that reader.
	boc->transit_buffer = 0;
	return (boc);
}

// Neither the lock nor refcount is consulted, so the last user must be done: destroying a
// condition variable that still has waiters is undefined. The vary string is owned by the boc and
// goes with it.
static void
obj_deleteboc(struct boc **bocp)
{
	struct boc *boc;

	QTAKE_OBJ_NN(boc, bocp, BOC_MAGIC);
	Lck_Delete(&boc->mtx);
	QPTOK(pthread_cond_destroy(&boc->cond));
	free(boc->vary);
	QFINI_OBJ(boc);
	free(boc);
}

/*--------------------------------------------------------------------
 * Cores.
 */

struct objcore *
ObjNew(const struct worker *wrk)
{
	struct objcore *oc;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	oc = static_cast<struct objcore *>(calloc(1, sizeof *oc));
	QCHECK_NN(oc);
	oc->magic = OBJCORE_MAGIC;
	wrk->stats->n_objectcore++;
	oc->flags = OC_F_BUSY;
	// Ordered comparisons with NaN are false, so the field matches no time until a real one is
	// stored.
	oc->last_lru = NAN;
	oc->boc = obj_newboc();
	return (oc);
}

// Frees the core and any boc still attached, but not the object's storage: that is ObjFreeObj's
// work and has to come first.
void
ObjDestroy(const struct worker *wrk, struct objcore **ocp)
{
	struct objcore *oc;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QTAKE_OBJ_NN(oc, ocp, OBJCORE_MAGIC);
	if (oc->boc != NULL)
		obj_deleteboc(&oc->boc);
	QFINI_OBJ(oc);
	free(oc);
	wrk->stats->n_objectcore--;
}

/*--------------------------------------------------------------------
 * The body.
 */

int
ObjIterate(struct worker *wrk, struct objcore *oc, void *priv,
    objiterate_f *func, int final)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_NN(func);
	om = obj_getmethods(oc);
	QCHECK_NN(om->objiterator);
	return (om->objiterator(wrk, oc, priv, func, final));
}

// Space handed out here is not yet part of the body: readers learn of the bytes only when
// ObjExtend adds them to fetched_so_far.
int
ObjGetSpace(struct worker *wrk, struct objcore *oc, ssize_t *sz,
    uint8_t **ptr)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	om = obj_getmethods(oc);
	QCHECK_OBJ_NN(oc->boc, BOC_MAGIC);
	QCHECK_NN(sz);
	QCHECK_NN(ptr);
	QCHECK(*sz >= 0);
	QCHECK_NN(om->objgetspace);
	return (om->objgetspace(wrk, oc, sz, ptr));
}

// Publishes l bytes written into space from ObjGetSpace and wakes the readers waiting in
// ObjWaitExtend. With l of 0 nothing is published, but a final call still trims the storage.
void
ObjExtend(struct worker *wrk, struct objcore *oc, ssize_t l, int final)
{
	const struct obj_methods *om;
	struct boc *boc;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	om = obj_getmethods(oc);
	QCHECK_NN(om->objextend);
	QCHECK(l >= 0);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);

	Lck_Lock(&boc->mtx);
	if (l > 0) {
		// The limit is tested before the new bytes are added, so the lead can exceed it by one
		// extension. With a buffer of 1000 and nothing delivered, a fetch at 1000 may still add
		// 500; at 1500 it waits until 500 have been delivered.
		if (boc->transit_buffer > 0) {
			QCHECK(obj_transit_ok(oc));
			// Hold the fetch back while it is too far ahead of
			// the one reader, unless that reader has gone.
			while (!(oc_flags(oc) & OC_F_CANCEL) &&
			    boc->fetched_so_far >
			    boc->delivered_so_far + boc->transit_buffer)
				(void)Lck_CondWait(&boc->cond, &boc->mtx);
		}
		// The layout takes in the bytes before the count grows, all under the mutex, so a reader
		// that sees the new count finds the storage already extended.
		om->objextend(wrk, oc, l);
		boc->fetched_so_far += (uint64_t)l;
		QPTOK(pthread_cond_broadcast(&boc->cond));
	}
	Lck_Unlock(&boc->mtx);

	// Extending must end before the object is marked finished, as readers take that state to mean
	// the count no longer grows.
	QCHECK(oc->boc == NULL || boc_state(oc->boc) < BOS_FINISHED);
	if (final && om->objtrimstore != NULL)
		om->objtrimstore(wrk, oc);
}

// Waits until more than l bytes are there or the fetch has ended, and returns the total. With l at
// 100 and 100 fetched it sleeps; once 150 are in, it returns 150. A result no greater than l means
// no more will come, and the caller must look at the state to tell a complete body from a failed
// one.
uint64_t
ObjWaitExtend(const struct worker *wrk, const struct objcore *oc, uint64_t l)
{
	struct boc *boc;
	uint64_t rv;

	(void)wrk;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	Lck_Lock(&boc->mtx);
	while (1) {
		rv = boc->fetched_so_far;
		// A reader cannot have consumed more than was fetched; only a failed fetch is exempt from
		// the check.
		QCHECK(rv >= l || boc->state == BOS_FAILED);
		// Asking for bytes beyond l tells the fetch that the first l are consumed. This must
		// precede the wait below, or the reader and a held-back fetch would each sleep waiting for
		// the other.
		if (boc->transit_buffer > 0) {
			QCHECK(obj_transit_ok(oc));
			// Only news lets a held-back fetch go on; waking it
			// for nothing would only spin two waiters.
			if (boc->delivered_so_far != l) {
				boc->delivered_so_far = l;
				QPTOK(pthread_cond_broadcast(&boc->cond));
			}
		}
		if (rv > l || boc->state >= BOS_FINISHED)
			break;
		(void)Lck_CondWait(&boc->cond, &boc->mtx);
	}
	rv = boc->fetched_so_far;
	Lck_Unlock(&boc->mtx);
	return (rv);
}

int
ObjReadAt(struct worker *wrk, struct objcore *oc, struct boc *boc,
    uint64_t off, uint64_t *base, const void **ptr, size_t *len, int final)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	// A null boc is accepted here and passed on, unlike in the functions that fill the object.
	QCHECK_OBJ_ORNULL(boc, BOC_MAGIC);
	QCHECK_NN(base);
	QCHECK_NN(ptr);
	QCHECK_NN(len);
	om = obj_getmethods(oc);
	QCHECK_NN(om->objreadat);
	return (om->objreadat(wrk, oc, boc, off, base, ptr, len, final));
}

// Reports progress without waiting for more data, so a held-back fetch can go on while the reader
// is still busy. The count only moves forward here: after 300, a report of 200 is ignored.
void
ObjDelivered(const struct objcore *oc, uint64_t l)
{
	struct boc *boc;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	Lck_Lock(&boc->mtx);
	if (boc->transit_buffer > 0 && boc->delivered_so_far < l) {
		QCHECK(obj_transit_ok(oc));
		boc->delivered_so_far = l;
		QPTOK(pthread_cond_broadcast(&boc->cond));
	}
	Lck_Unlock(&boc->mtx);
}

void
ObjSetState(struct worker *wrk, const struct objcore *oc,
    enum boc_state_e next)
{
	const struct obj_methods *om;
	struct boc *boc;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	// States only advance, and repeating the current one is refused too. The state is read without
	// the mutex, which relies on one thread at a time changing it.
	QCHECK(next > boc->state);
	QCHECK_OBJ_ORNULL(oc->stobj->stevedore, STEVEDORE_MAGIC);
	QCHECK(next != BOS_STREAM || boc->state == BOS_PREP_STREAM);
	// ObjGetLen treats a missing length as fatal, so the length has to be set before the object is
	// declared finished.
	QCHECK(next != BOS_FINISHED ||
	    (__atomic_load_n(&oc->oa_present, __ATOMIC_ACQUIRE) &
	    (1U << OA_LEN)));

	// The storage hook runs before the new state is published, so that whoever wakes on the state
	// finds the hook's work done. A core may still have no storage at this point.
	if (oc->stobj->stevedore != NULL) {
		om = obj_getmethods(oc);
		if (om->objsetstate != NULL)
			om->objsetstate(wrk, oc, next);
	}

	Lck_Lock(&boc->mtx);
	// The mutex keeps a waiter from missing the change between its test and its sleep; the release
	// store serves those who read the state without the mutex.
	__atomic_store_n(&boc->state, next, __ATOMIC_RELEASE);
	QPTOK(pthread_cond_broadcast(&boc->cond));
	Lck_Unlock(&boc->mtx);
}

// Returns once the state is at least the wanted one. It may be further on by then, so a caller
// that cares must look at it again.
void
ObjWaitState(const struct objcore *oc, enum boc_state_e want)
{
	struct boc *boc;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	Lck_Lock(&boc->mtx);
	// A cancelled object's fetch may sit on its transit buffer: every
	// waiter on cond wakes, so that it is not the one left asleep.
	if (oc_flags(oc) & OC_F_CANCEL)
		QPTOK(pthread_cond_broadcast(&boc->cond));
	// The same condition variable also signals byte counts, so a wake-up does not imply a change
	// of state.
	while (boc->state < want)
		(void)Lck_CondWait(&boc->cond, &boc->mtx);
	Lck_Unlock(&boc->mtx);
}

// Lets the storage drop what it kept for the fetch, then deletes the boc. Only the caller's
// pointer is handled: if it is a copy, oc->boc must already be detached, or ObjDestroy would
// delete the same boc again.
void
ObjBocDone(struct worker *wrk, struct objcore *oc, struct boc **boc)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_NN(boc);
	QCHECK_OBJ_NN(*boc, BOC_MAGIC);
	if (oc->stobj->stevedore != NULL) {
		om = obj_getmethods(oc);
		if (om->objbocdone != NULL)
			om->objbocdone(wrk, oc, *boc);
	}
	obj_deleteboc(boc);
}

void
ObjFreeObj(struct worker *wrk, struct objcore *oc)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	om = obj_getmethods(oc);
	QCHECK_NN(om->objfree);
	om->objfree(wrk, oc);
	// The layout's objfree has to clear the stevedore pointer, which marks the core as having no
	// storage.
	QCHECK(oc->stobj->stevedore == NULL);
}

void
ObjSlim(struct worker *wrk, struct objcore *oc)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	om = obj_getmethods(oc);
	// This hook is optional, as is objtouch: a layout without it makes the call do nothing.
	if (om->objslim != NULL)
		om->objslim(wrk, oc);
}

void
ObjTouch(struct worker *wrk, struct objcore *oc, qtim_real now)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	om = obj_getmethods(oc);
	if (om->objtouch != NULL)
		om->objtouch(wrk, oc, now);
}

/*--------------------------------------------------------------------
 * Attributes.
 */

const void *
ObjGetAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    ssize_t *len)
{
	const struct obj_methods *om;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	om = obj_getmethods(oc);
	QCHECK_NN(om->objgetattr);
	return (om->objgetattr(wrk, oc, attr, len));
}

int
ObjHasAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr)
{
	uint16_t present;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	/* A client may test an attribute while the fetch is still setting
	 * others: the acquire pairs with the release in ObjSetAttr, so a set
	 * bit implies the attribute's bytes are visible. */
	present = __atomic_load_n(&oc->oa_present, __ATOMIC_ACQUIRE);
	// An empty bitmap says nothing about the attributes, so the storage is asked. Otherwise the
	// bit decides: attribute 3 is present if 0x0008 is set.
	if (present != 0)
		return ((present & (1U << attr)) != 0);
	return (ObjGetAttr(wrk, oc, attr, NULL) != NULL);
}

// Only an object that still has its boc can be changed. The returned pointer is the storage's own,
// which ObjSetFlag uses to write in place.
void *
ObjSetAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    ssize_t len, const void *ptr)
{
	const struct obj_methods *om;
	void *r;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(oc->boc, BOC_MAGIC);
	om = obj_getmethods(oc);
	QCHECK_NN(om->objsetattr);
	// The presence bitmap has 16 bits, one for each attribute number.
	QCHECK((unsigned)attr < 16);
	r = om->objsetattr(wrk, oc, attr, len, ptr);
	if (r != NULL)
		(void)__atomic_fetch_or(&oc->oa_present,
		    (uint16_t)(1U << attr), __ATOMIC_RELEASE);
	return (r);
}

int
ObjCopyAttr(struct worker *wrk, struct objcore *oc, struct objcore *ocs,
    enum obj_attr attr)
{
	const void *vps;
	ssize_t l;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(oc->boc, BOC_MAGIC);
	QCHECK_OBJ_NN(ocs, OBJCORE_MAGIC);
	vps = ObjGetAttr(wrk, ocs, attr, &l);
	// An empty attribute counts as absent, so nothing is set on the target.
	if (vps == NULL || l <= 0)
		return (-1);
	return (ObjSetAttr(wrk, oc, attr, l, vps) == NULL ? -1 : 0);
}

int
ObjSetU64(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    uint64_t t)
{
	uint8_t b[8];

	/* Encoded first and copied in by ObjSetAttr, so the attribute's
	 * presence bit is published after its bytes. */
	obj_be64enc(b, t);
	return (ObjSetAttr(wrk, oc, attr, sizeof b, b) == NULL ? -1 : 0);
}

int
ObjGetU64(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    uint64_t *d)
{
	const uint8_t *p;
	ssize_t l;

	p = static_cast<const uint8_t *>(ObjGetAttr(wrk, oc, attr, &l));
	// A wrong length is reported like a missing attribute, and *d stays as it was. With d null the
	// call only tests for a well-formed value.
	if (p == NULL || l != 8)
		return (-1);
	if (d != NULL)
		*d = obj_be64dec(p);
	return (0);
}

int
ObjSetDouble(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    double t)
{
	uint64_t u;

	static_assert(sizeof t == sizeof u, "a double is 64 bits");
	// The bit pattern is kept, not a converted number: 1.0 becomes 0x3ff0000000000000 and is
	// stored with 0x3f first.
	memcpy(&u, &t, sizeof u);
	return (ObjSetU64(wrk, oc, attr, u));
}

int
ObjGetDouble(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    double *d)
{
	const uint8_t *p;
	ssize_t l;
	uint64_t u;

	p = static_cast<const uint8_t *>(ObjGetAttr(wrk, oc, attr, &l));
	if (p == NULL)
		return (-1);
	if (d != NULL) {
		// Unlike in ObjGetU64, a wrong length is fatal here rather than an error return, though
		// only when the value is wanted.
		QCHECK(l == 8);
		u = obj_be64dec(p);
		memcpy(d, &u, sizeof *d);
	}
	return (0);
}

uint64_t
ObjGetLen(struct worker *wrk, struct objcore *oc)
{
	uint64_t len;

	QCHECK(ObjGetU64(wrk, oc, OA_LEN, &len) == 0);
	return (len);
}

void
ObjSetXID(struct worker *wrk, struct objcore *oc, qxid_t xid)
{
	// Bits outside the mask are lost, so ObjGetXID returns the masked number, not necessarily the
	// one passed in.
	QCHECK(ObjSetU64(wrk, oc, OA_QXID, xid.qxid & QXID_IDENTMASK) == 0);
}

qxid_t
ObjGetXID(struct worker *wrk, struct objcore *oc)
{
	qxid_t xid;

	QCHECK(ObjGetU64(wrk, oc, OA_QXID, &xid.qxid) == 0);
	return (xid);
}

int
ObjCheckFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of)
{
	const uint8_t *fp;

	fp = static_cast<const uint8_t *>(
	    ObjGetAttr(wrk, oc, OA_FLAGS, NULL));
	QCHECK_NN(fp);
	// The result is the masked bit, not 0 or 1: flags of 6 tested for 4 give 4. Compare it with
	// zero only.
	return (*fp & of);
}

void
ObjSetFlag(struct worker *wrk, struct objcore *oc, enum obj_flags of,
    int val)
{
	uint8_t *fp;

	// A null source asks the storage for the byte itself, to be edited in place; the other flags
	// survive only if the layout leaves the byte as it was. The update is not atomic, so two
	// threads must not set flags at once.
	fp = static_cast<uint8_t *>(ObjSetAttr(wrk, oc, OA_FLAGS, 1, NULL));
	QCHECK_NN(fp);
	if (val)
		*fp |= (uint8_t)of;
	else
		*fp &= (uint8_t)~of;
}

/*--------------------------------------------------------------------
 * Events.
 */

#define OEV_MASK	(OBJ_EV_INSERT | OBJ_EV_BAN | OBJ_EV_TTL | OBJ_EV_EXPIRE)

struct oev_entry {
	uint32_t			magic;
#define OEV_MAGIC			0xb0b7c5a1
	unsigned			mask;
	obj_event_f			*func;
	void				*priv;
	QTAILQ_ENTRY(oev_entry)		list;
};

// The write lock guards changes to the list and to oev_mask; senders walk the list under the read
// lock. ObjInit must run before any other event function.
static QTAILQ_HEAD(, oev_entry) oev_list;
static pthread_rwlock_t oev_rwl;
// Read without the lock as a quick filter.
static unsigned oev_mask;

void
ObjInit(void)
{
	QTAILQ_INIT(&oev_list);
	QPTOK(pthread_rwlock_init(&oev_rwl, NULL));
	__atomic_store_n(&oev_mask, 0U, __ATOMIC_RELAXED);
}

uintptr_t
ObjSubscribeEvents(obj_event_f *func, void *priv, unsigned mask)
{
	struct oev_entry *oev;

	QCHECK_NN(func);
	QCHECK((mask & ~OEV_MASK) == 0);
	oev = static_cast<struct oev_entry *>(calloc(1, sizeof *oev));
	QCHECK_NN(oev);
	oev->magic = OEV_MAGIC;
	oev->func = func;
	oev->priv = priv;
	oev->mask = mask;
	QPTOK(pthread_rwlock_wrlock(&oev_rwl));
	QTAILQ_INSERT_TAIL(&oev_list, oev, list);
	// The filter is the union of all subscribers' masks, so an event that nobody wants costs
	// ObjSendEvent one load and no lock.
	__atomic_store_n(&oev_mask, oev_mask | mask, __ATOMIC_RELAXED);
	QPTOK(pthread_rwlock_unlock(&oev_rwl));
	// The handle is the entry's address, valid until ObjUnsubscribeEvents frees the entry.
	return ((uintptr_t)oev);
}

void
ObjUnsubscribeEvents(uintptr_t *handle)
{
	struct oev_entry *oev, *oev2 = NULL;
	unsigned newmask = 0;

	QCHECK_NN(handle);
	QCHECK(*handle != 0);
	QPTOK(pthread_rwlock_wrlock(&oev_rwl));
	// The union is rebuilt from the remaining entries, since a bit may be shared: if one
	// subscriber wants INSERT and TTL and another TTL, removing the first must leave TTL set.
	QTAILQ_FOREACH(oev, &oev_list, list) {
		QCHECK_OBJ_NN(oev, OEV_MAGIC);
		if ((uintptr_t)oev == *handle)
			oev2 = oev;
		else
			newmask |= oev->mask;
	}
	QCHECK_OBJ_NN(oev2, OEV_MAGIC);
	QTAILQ_REMOVE(&oev_list, oev2, list);
	QCHECK((newmask & ~OEV_MASK) == 0);
	__atomic_store_n(&oev_mask, newmask, __ATOMIC_RELAXED);
	QPTOK(pthread_rwlock_unlock(&oev_rwl));
	// Senders hold the read lock throughout their callbacks, so having held the write lock means
	// none is still using this entry.
	QFINI_OBJ(oev2);
	free(oev2);
	*handle = 0;
}

void
ObjSendEvent(struct worker *wrk, struct objcore *oc, unsigned event)
{
	struct oev_entry *oev;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK((event & OEV_MASK) != 0);
	QCHECK((event & ~OEV_MASK) == 0);
	// With no lock taken, an event sent while a subscription is being added may miss the new
	// subscriber.
	if ((__atomic_load_n(&oev_mask, __ATOMIC_RELAXED) & event) == 0)
		return;
	QPTOK(pthread_rwlock_rdlock(&oev_rwl));
	// Callbacks run in order of subscription with the read lock held, so they must not subscribe
	// or unsubscribe: the write lock would wait for their own sender. Each gets the whole event
	// value, including bits it did not ask for.
	QTAILQ_FOREACH(oev, &oev_list, list) {
		QCHECK_OBJ_NN(oev, OEV_MAGIC);
		if (event & oev->mask)
			oev->func(wrk, oev->priv, oc, event);
	}
	QPTOK(pthread_rwlock_unlock(&oev_rwl));
}
