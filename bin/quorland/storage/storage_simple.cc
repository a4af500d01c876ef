// The simple object layout, shared by every storage back-end: an object is
// a record segment, an optional ESI segment and a chain of body segments.
// Readers stream the body while it is fetched; trimming gives back what the
// last segment did not use; a sole reader frees what it has delivered.
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qhsh.h"
#include "qobj.h"
#include "qsb.h"
#include "qstv.h"
#include "qtim.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "storage/storage.h"

// Marks a boc whose object was trimmed without keeping a segment aside.
static char trim_once_sentinel;
// An address that no segment can have. It gives stevedore_priv three states: NULL before trimming,
// this value once trimming has run and left nothing to free, or the replaced segment that
// sml_bocfini still has to free.
static void * const trim_once = &trim_once_sentinel;

// SML_EXACT fails rather than give less than was asked, for data that must lie in one piece.
// SML_MAY_SHRINK accepts a smaller segment, which suits body bytes since the chain can grow by
// another.
enum sml_alloc_e {
	SML_EXACT = 0,
	SML_MAY_SHRINK = 1,
};

static size_t
sml_maxseg(void)
{
	size_t m = (size_t)PAR(fetch_maxchunksize);

	return (m < SML_MAX_SEGMENT ? m : SML_MAX_SEGMENT);
}

// Tries the store without evicting anything. A shrinking request is capped, then halved after each
// failure until a size at or below fetch_chunksize has failed too. With a chunk size of 16384, a
// request for 65536 tries 65536, 32768 and 16384, then returns NULL.
static struct storage *
sml_stv_alloc(const struct stevedore *stv, size_t size, enum sml_alloc_e fl)
{
	struct storage *st;
	size_t maxseg = sml_maxseg();

	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_NN(stv->sml_alloc);
	if (fl == SML_EXACT) {
		if (size > maxseg)
			return (NULL);
		return (stv->sml_alloc(stv, size));
	}
	if (size > maxseg)
		size = maxseg;
	QCHECK(size > 0);
	QCHECK(size <= UINT_MAX);
	while (1) {
		st = stv->sml_alloc(stv, size);
		if (st != NULL)
			return (st);
		if (size <= (size_t)PAR(fetch_chunksize))
			return (NULL);
		size >>= 1;
	}
}

static void
sml_stv_free(const struct stevedore *stv, struct storage *st)
{
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_OBJ_NN(st, STORAGE_MAGIC);
	if (stv->sml_free != NULL)
		stv->sml_free(st);
}

// Allocates a segment, evicting from the store's LRU list while that
// makes room.
static struct storage *
objallocwithnuke(struct worker *wrk, const struct stevedore *stv,
    size_t size, enum sml_alloc_e fl)
{
	struct storage *st;
	size_t maxseg = sml_maxseg();

	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	// An exact request above the cap can never succeed, so it fails here before any object is
	// evicted for it.
	if (size > maxseg) {
		if (fl == SML_EXACT)
			return (NULL);
		size = maxseg;
	}
	QCHECK(size <= UINT_MAX);
	while (1) {
		// After each eviction a shrinking request starts again from its full size, so the room
		// just made can yield a large segment.
		st = sml_stv_alloc(stv, size, fl);
		if (st != NULL)
			return (st);
		if (stv->lru == NULL || !LRU_NukeOne(wrk, stv->lru))
			return (NULL);
	}
}

// Finds the record behind an objcore. A store with its own sml_getobj decides for itself;
// otherwise priv points straight at the record, and NULL means that there is none.
static struct object *
sml_getobj(struct worker *wrk, struct objcore *oc)
{
	const struct stevedore *stv;
	struct object *o;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	if (stv->sml_getobj != NULL)
		return (stv->sml_getobj(wrk, oc));
	if (oc->stobj->priv == NULL)
		return (NULL);
	o = static_cast<struct object *>(oc->stobj->priv);
	QCHECK_OBJ(o, OBJECT_MAGIC);
	return (o);
}

// Builds an empty object in memory the caller supplies and ties the objcore to it and to its
// store. It leaves objstore alone: the caller sets that, as SML_allocobj does.
struct object *
SML_MkObject(const struct stevedore *stv, struct objcore *oc, void *ptr)
{
	struct object *o;

	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_NN(ptr);
	// The record is used in place and holds pointers, so its memory must start on an 8-byte
	// boundary.
	QCHECK(((uintptr_t)ptr & 7) == 0);
	o = static_cast<struct object *>(ptr);
	QINIT_OBJ(o, OBJECT_MAGIC);
	QTAILQ_INIT(&o->list);
	oc->stobj->stevedore = stv;
	oc->stobj->priv = o;
	oc->stobj->priv2 = 0;
	return (o);
}

int
SML_allocobj(struct worker *wrk, const struct stevedore *stv,
    struct objcore *oc, uint32_t wsl)
{
	struct storage *st;
	struct object *o;
	size_t ltot;

	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_NN(stv->sml_alloc);
	// wsl is the room for variable attributes behind the record, rounded up to a multiple of 8: 13
	// becomes 20, then 16. It is widened first so that adding 7 cannot wrap at 32 bits.
	ltot = sizeof(struct object) + (((size_t)wsl + 7) & ~(size_t)7);
	// A segment's space is 32 bits; room beyond that cannot be granted.
	if (ltot > UINT_MAX)
		return (0);
	while (1) {
		// Called directly and not through sml_stv_alloc, so fetch_maxchunksize does not limit the
		// size of a record.
		st = stv->sml_alloc(stv, ltot);
		// The record cannot be split, so a segment that came out too small is handed back and
		// counts as a failure, which leads on to eviction.
		if (st != NULL && st->space < ltot) {
			QCHECK_NN(stv->sml_free);
			stv->sml_free(st);
			st = NULL;
		}
		if (st != NULL)
			break;
		if (stv->lru == NULL || !LRU_NukeOne(wrk, stv->lru))
			return (0);
	}
	QCHECK_OBJ_NN(st, STORAGE_MAGIC);
	o = SML_MkObject(stv, oc, st->ptr);
	// len counts the bytes in use. Starting it just past the record makes sml_setattr append the
	// variable attributes there.
	st->len = sizeof *o;
	// The record lies inside the very segment it points to, so freeing objstore frees the record
	// as well.
	o->objstore = st;
	return (1);
}

// Lends out a buffer that belongs to no object. The caller must keep *ppriv and pass it to
// SML_FreeBuf with the same store; on failure *ppriv is not written.
void *
SML_AllocBuf(struct worker *wrk, const struct stevedore *stv, size_t size,
    uintptr_t *ppriv)
{
	struct storage *st;

	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_NN(ppriv);
	if (size > UINT_MAX)
		return (NULL);
	st = objallocwithnuke(wrk, stv, size, SML_EXACT);
	if (st == NULL)
		return (NULL);
	QCHECK(st->space >= size);
	st->len = (uint32_t)size;
	*ppriv = (uintptr_t)st;
	return (st->ptr);
}

void
SML_FreeBuf(struct worker *wrk, const struct stevedore *stv, uintptr_t priv)
{
	struct storage *st;

	(void)wrk;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCAST_OBJ_NN(st, (struct storage *)priv, STORAGE_MAGIC);
	sml_stv_free(stv, st);
}

/*--------------------------------------------------------------------
 * Freeing, slimming, finishing.
 */

static void
sml_slim(struct worker *wrk, struct objcore *oc)
{
	const struct stevedore *stv;
	struct object *o;
	struct storage *st, *stn;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	o = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(o, OBJECT_MAGIC);
	// Only the ESI data and the body go; the record and the attributes in its segment stay
	// readable. The pointer is cleared and the list emptied, so sml_objfree can run this again on
	// an object already slimmed.
	if (o->aa_esidata != NULL) {
		sml_stv_free(stv, o->aa_esidata);
		o->aa_esidata = NULL;
	}
	QTAILQ_FOREACH_SAFE(st, &o->list, list, stn) {
		QCHECK_OBJ_NN(st, STORAGE_MAGIC);
		QTAILQ_REMOVE(&o->list, st, list);
		sml_stv_free(stv, st);
	}
}

// Gives back the old last segment that trimming kept for readers.
static void
sml_bocfini(const struct stevedore *stv, struct boc *boc)
{
	struct storage *st;

	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	if (boc->stevedore_priv == NULL || boc->stevedore_priv == trim_once)
		return;
	QCAST_OBJ_NN(st, static_cast<struct storage *>(boc->stevedore_priv),
	    STORAGE_MAGIC);
	// Set before the free so that a second call, from sml_objfree after sml_bocdone, finds nothing
	// left, while sml_trimstore still sees that it has run.
	boc->stevedore_priv = trim_once;
	sml_stv_free(stv, st);
}

static void
sml_objfree(struct worker *wrk, struct objcore *oc)
{
	const struct stevedore *stv;
	struct object *o;
	struct boc *boc;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	o = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(o, OBJECT_MAGIC);
	sml_slim(wrk, oc);
	// The record goes back to the store with its segment; a stale
	// pointer to it must fail its magic check.
	*(volatile uint32_t *)&o->magic = 0;
	// sml_bocdone is what puts an object on the LRU list. One that still has its boc is therefore
	// taken as not listed and may hold a segment kept by trimming; one without is taken off the
	// list.
	boc = oc_boc(oc);
	if (boc != NULL)
		sml_bocfini(stv, boc);
	else if (stv->lru != NULL)
		LRU_Remove(oc);
	// This must come after everything that reads the record, which vanishes with the segment. The
	// store was copied to a local earlier, as the next step wipes the objcore's link to it.
	sml_stv_free(stv, o->objstore);
	memset(oc->stobj, 0, sizeof oc->stobj);
	wrk->stats->n_object--;
}

// Ends the busy state: the segment kept for readers is freed, and the object joins the LRU list,
// from where it can be evicted.
static void
sml_bocdone(struct worker *wrk, struct objcore *oc, struct boc *boc)
{
	const struct stevedore *stv;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	sml_bocfini(stv, boc);
	if (stv->lru != NULL) {
		// NaN means that this worker has no time noted yet, so the clock is read only then.
		if (isnan(wrk->lastused))
			wrk->lastused = QTIM_real();
		LRU_Add(oc, wrk->lastused);
	}
}

/*--------------------------------------------------------------------
 * Reading the body.
 */

static int
sml_iterator(struct worker *wrk, struct objcore *oc, void *priv,
    objiterate_f *func, int final)
{
	const struct stevedore *stv;
	struct object *obj;
	struct boc *boc;
	struct storage *st, *stn, *checkpoint = NULL;
	enum boc_state_e state = BOS_INVALID;
	uint64_t delivered = 0, checkpoint_len = 0, have, ol, sl;
	const unsigned char *p = NULL;
	ssize_t l = 0;
	unsigned u = 0;
	int ret = 0, ret2;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	obj = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(obj, OBJECT_MAGIC);
	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);

	// The result picks the mode: NULL means a complete object that can be walked without the lock,
	// otherwise the body is streamed as it grows. The reference must be given back on every way
	// out of the streaming part.
	boc = HSH_RefBoc(oc);
	if (boc == NULL && (oc_flags(oc) & OC_F_FAILED)) {
		// The fetch failed before this reader came: what is stored is
		// a body cut short, never one to end cleanly.
		return (-1);
	}
	if (boc == NULL) {
		// Complete: oldest segment first, nobody writes any more.
		QTAILQ_FOREACH_REVERSE_SAFE(st, &obj->list, storagehead, list,
		    stn) {
			QCHECK_OBJ_NN(st, STORAGE_MAGIC);
			// New segments go in at the head, so the tail is the oldest and PREV leads towards
			// newer ones. No PREV means the last piece of the body.
			u = QTAILQ_PREV(st, storagehead, list) == NULL ?
			    OBJ_ITER_END : 0;
			// The segment is freed as soon as func returns, so the receiver must not hold on to
			// its bytes.
			if (final)
				u |= OBJ_ITER_FLUSH;
			if (ret == 0 && st->len > 0)
				ret = func(priv, u, st->ptr, st->len);
			// After an error a final walk goes on without calling func, so that the remaining
			// segments are still freed.
			if (final) {
				QTAILQ_REMOVE(&obj->list, st, list);
				sml_stv_free(stv, st);
			} else if (ret != 0) {
				break;
			}
		}
		return (ret);
	}

	Lck_Lock(&boc->mtx);
	have = boc->fetched_so_far;
	Lck_Unlock(&boc->mtx);
	// Nothing has arrived yet, so an empty flush lets the receiver pass on what it already holds
	// before this thread waits for the first byte.
	if (have == 0) {
		ret = func(priv, OBJ_ITER_FLUSH, NULL, 0);
		if (ret != 0) {
			HSH_DerefBoc(wrk, oc);
			return (ret);
		}
	}

	u = 0;
	while (1) {
		have = ObjWaitExtend(wrk, oc, delivered);
		state = boc_state(boc);
		// A failed fetch ends delivery at once, even if stored bytes have not been delivered yet.
		if (state == BOS_FAILED) {
			ret = -1;
			break;
		}
		if (have == delivered) {
			if (state == BOS_FINISHED)
				break;
			continue;
		}

		Lck_Lock(&boc->mtx);
		QCHECK(!QTAILQ_EMPTY(&obj->list));
		// sl is the body offset where st begins and ol the offset inside it. Take segments of 100,
		// 100 and 50 with 150 delivered and no checkpoint: ol starts at 150, the first segment is
		// passed, leaving ol at 50 and sl at 100, and the second becomes the checkpoint. The next
		// 50 bytes come from its middle, and later rounds start there instead of at the tail.
		if (checkpoint == NULL) {
			st = QTAILQ_LAST(&obj->list, storagehead);
			sl = 0;
		} else {
			st = checkpoint;
			sl = checkpoint_len;
		}
		ol = delivered - sl;
		while (st != NULL) {
			QCHECK_OBJ_NN(st, STORAGE_MAGIC);
			if (st->len > ol) {
				p = st->ptr + ol;
				l = (ssize_t)(st->len - ol);
				break;
			}
			ol -= st->len;
			sl += st->len;
			st = QTAILQ_PREV(st, storagehead, list);
			// The newest segment is never a checkpoint: trimming
			// may still replace it.
			if (st != NULL &&
			    QTAILQ_PREV(st, storagehead, list) != NULL) {
				// Moving past the old checkpoint means that all its bytes have been delivered, so
				// a sole reader can free it.
				if (final && checkpoint != NULL) {
					QTAILQ_REMOVE(&obj->list, checkpoint,
					    list);
					sml_stv_free(stv, checkpoint);
				}
				checkpoint = st;
				checkpoint_len = sl;
			}
		}
		// More bytes were announced than delivered, so some segment must hold them; NULL would
		// mean that the count and the list disagree.
		QCHECK_NN(st);
		stn = QTAILQ_PREV(st, storagehead, list);
		// Read again under the lock, together with the list, so that END is set only when the
		// fetch is over and no newer segment holds bytes.
		state = boc->state;
		// With more bytes ready the receiver may gather them first, unless this reader frees
		// segments as it goes. With none ready the next step may be a wait, so what is there is
		// flushed.
		if (stn != NULL && stn->len > 0) {
			u = final ? OBJ_ITER_FLUSH : 0;
		} else {
			u = OBJ_ITER_FLUSH;
			if (state == BOS_FINISHED)
				u |= OBJ_ITER_END;
		}
		// func runs unlocked so that a slow receiver does not hold up the fetch. p and l stay good
		// meanwhile: sml_extend only adds bytes behind them, and sml_trimstore keeps a replaced
		// segment until the busy state ends.
		Lck_Unlock(&boc->mtx);
		QCHECK(l > 0 || state == BOS_FINISHED);

		ret = func(priv, u, p, l);
		delivered += (uint64_t)l;
		if (ret != 0)
			break;
	}

	HSH_DerefBoc(wrk, oc);
	// u still has the flags of the last call. If they lacked END, the receiver gets an empty
	// closing call, even after an error, and an earlier error wins over the result of that call.
	if ((u & OBJ_ITER_END) == 0) {
		ret2 = func(priv, OBJ_ITER_END, NULL, 0);
		if (ret == 0)
			ret = ret2;
	}
	return (ret);
}

// A reader that comes back for more later (a response parked on its
// client) finds its place by offset: what it has read of a private object
// is freed as it goes, counted in *base, as the iterator's checkpoints do.
static int
sml_readat(struct worker *wrk, struct objcore *oc, struct boc *boc,
    uint64_t off, uint64_t *base, const void **ptr, size_t *len, int final)
{
	const struct stevedore *stv;
	struct object *obj;
	struct storage *st, *stn;
	enum boc_state_e state = BOS_FINISHED;
	uint64_t sl;
	int ret;

	// Returns 0 with *ptr and *len set, 1 at the end of the body, 2 when more is still to come,
	// and -1 when the fetch failed.
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	obj = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(obj, OBJECT_MAGIC);
	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	if (boc == NULL && (oc_flags(oc) & OC_F_FAILED))
		return (-1);
	if (boc != NULL) {
		Lck_Lock(&boc->mtx);
		state = boc->state;
		if (state == BOS_FAILED) {
			Lck_Unlock(&boc->mtx);
			return (-1);
		}
		if (boc->fetched_so_far <= off) {
			Lck_Unlock(&boc->mtx);
			return (state == BOS_FINISHED ? 1 : 2);
		}
	}
	// *base is the offset at which the oldest remaining piece starts. With *base 100, pieces of
	// 100 and 50 and off 220, the first piece is passed and sl becomes 200. The second then yields
	// its last 30 bytes from position 20; a final reader has freed the first and moved *base to
	// 200.
	sl = *base;
	ret = 1;
	st = QTAILQ_LAST(&obj->list, storagehead);
	while (st != NULL) {
		QCHECK_OBJ_NN(st, STORAGE_MAGIC);
		// A reader can only move forward: bytes before *base have been freed.
		QCHECK(off >= sl);
		stn = QTAILQ_PREV(st, storagehead, list);
		if (off - sl < st->len) {
			*ptr = st->ptr + (off - sl);
			*len = st->len - (size_t)(off - sl);
			ret = 0;
			break;
		}
		sl += st->len;
		// The newest piece of a busy object is never freed: trimming
		// may still replace it.
		if (final && (boc == NULL || stn != NULL)) {
			QTAILQ_REMOVE(&obj->list, st, list);
			*base += st->len;
			sml_stv_free(stv, st);
		}
		st = stn;
	}
	if (boc != NULL)
		Lck_Unlock(&boc->mtx);
	// Past every stored piece with more fetched: the count and the
	// pieces disagree.
	QCHECK(ret == 0 || boc == NULL || state == BOS_FINISHED);
	return (ret);
}

/*--------------------------------------------------------------------
 * Writing the body.
 */

static int
sml_getspace(struct worker *wrk, struct objcore *oc, ssize_t *sz,
    uint8_t **ptr)
{
	struct object *o;
	struct storage *st;
	struct boc *boc;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_NN(sz);
	QCHECK_NN(ptr);
	if (*sz == 0)
		*sz = PAR(fetch_chunksize);
	QCHECK(*sz > 0);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	o = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(o, OBJECT_MAGIC);

	// Room left in the newest segment is used up first, so *sz comes back as what is there, which
	// may be less or more than was asked.
	st = QTAILQ_FIRST(&o->list);
	if (st != NULL && st->len < st->space) {
		*sz = st->space - st->len;
		*ptr = st->ptr + st->len;
		return (1);
	}

	st = objallocwithnuke(wrk, oc->stobj->stevedore, (size_t)*sz,
	    SML_MAY_SHRINK);
	if (st == NULL)
		return (0);
	QCHECK_OBJ_NN(st, STORAGE_MAGIC);
	// Readers walk the list under this lock. The allocation was done before taking it, so they are
	// not held up while the store evicts.
	Lck_Lock(&boc->mtx);
	QTAILQ_INSERT_HEAD(&o->list, st, list);
	Lck_Unlock(&boc->mtx);

	*sz = st->space - st->len;
	QCHECK(*sz > 0);
	*ptr = st->ptr + st->len;
	return (1);
}

// Runs with the boc lock held (ObjExtend).
static void
sml_extend(struct worker *wrk, struct objcore *oc, ssize_t l)
{
	struct object *o;
	struct storage *st;

	QCHECK(l > 0);
	o = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(o, OBJECT_MAGIC);
	st = QTAILQ_FIRST(&o->list);
	QCHECK_OBJ_NN(st, STORAGE_MAGIC);
	// The new bytes must fit the space that sml_getspace handed out. Raising len is what makes
	// them visible to readers, so they must have been written before.
	QCHECK((uint64_t)st->len + (uint64_t)l <= st->space);
	st->len += (uint32_t)l;
}

static void
sml_trimstore(struct worker *wrk, struct objcore *oc)
{
	const struct stevedore *stv;
	struct storage *st, *st1;
	struct object *o;
	struct boc *boc;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	if (boc->stevedore_priv != NULL)
		QWRONG("sml_trimstore already called");
	// Set before the early returns below, so that each of them leaves the mark that trimming has
	// run.
	boc->stevedore_priv = trim_once;

	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	if (stv->sml_free == NULL)
		return;
	o = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(o, OBJECT_MAGIC);
	st = QTAILQ_FIRST(&o->list);
	if (st == NULL)
		return;
	QCHECK_OBJ(st, STORAGE_MAGIC);

	// No reader can hold bytes of an empty segment, so it is freed at once instead of being kept
	// aside.
	if (st->len == 0) {
		Lck_Lock(&boc->mtx);
		QTAILQ_REMOVE(&o->list, st, list);
		Lck_Unlock(&boc->mtx);
		sml_stv_free(stv, st);
		return;
	}
	// Saving less than 512 bytes is not worth a copy: with a space of 16384, a len of 16000 stays
	// as it is, while 15000 is copied.
	if (st->space - st->len < 512)
		return;

	// Plain allocation without eviction: no other object is thrown out just to make this one
	// smaller, and on failure the old segment simply stays.
	st1 = sml_stv_alloc(stv, st->len, SML_EXACT);
	if (st1 == NULL)
		return;
	QCHECK_OBJ(st1, STORAGE_MAGIC);
	QCHECK(st1->space >= st->len);
	memcpy(st1->ptr, st->ptr, st->len);
	st1->len = st->len;
	// The copy is already complete, and both steps of the swap happen under one lock. A reader
	// finds either segment in the same place with the same len, so its offsets stay right.
	Lck_Lock(&boc->mtx);
	QTAILQ_REMOVE(&o->list, st, list);
	QTAILQ_INSERT_HEAD(&o->list, st1, list);
	Lck_Unlock(&boc->mtx);
	// A reader may still be handing on bytes of the old segment: it
	// goes when the busy state ends.
	boc->stevedore_priv = st;
}

/*--------------------------------------------------------------------
 * Attributes.
 */

// Fixed attributes: X(attribute, field).
#define SML_FIXATTRS(X)							\
	X(OA_LEN, fa_len)						\
	X(OA_QXID, fa_qxid)						\
	X(OA_FLAGS, fa_flags)						\
	X(OA_GZIPBITS, fa_gzipbits)					\
	X(OA_LASTMODIFIED, fa_lastmodified)

// Variable attributes, inside the record's segment: X(attribute, field).
#define SML_VARATTRS(X)							\
	X(OA_VARY, vary)						\
	X(OA_HEADERS, headers)

// Hands out a pointer into the object itself, not a copy, so it is good only as long as the
// object's storage is.
static const void *
sml_getattr(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    ssize_t *len)
{
	struct object *o;
	ssize_t dummy;

	if (len == NULL)
		len = &dummy;
	o = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(o, OBJECT_MAGIC);
	switch (attr) {
#define SML_GETFIX(a, f)						\
	case a:								\
		*len = (ssize_t)sizeof o->f;				\
		return (o->f);
	SML_FIXATTRS(SML_GETFIX)
#undef SML_GETFIX
#define SML_GETVAR(a, f)						\
	case a:								\
		*len = o->va_##f##_len;					\
		return (o->va_##f);
	SML_VARATTRS(SML_GETVAR)
#undef SML_GETVAR
	case OA_ESIDATA:
		// *len is not written when there is no ESI data, so a caller must test the pointer first.
		if (o->aa_esidata == NULL)
			return (NULL);
		QCHECK_OBJ(o->aa_esidata, STORAGE_MAGIC);
		*len = o->aa_esidata->len;
		return (o->aa_esidata->ptr);
	default:
		break;
	}
	QWRONG("Unsupported OBJ_ATTR");
	return (NULL);
}

static void *
sml_setattr(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    ssize_t len, const void *ptr)
{
	struct object *o;
	struct storage *st;
	void *retval = NULL;

	o = sml_getobj(wrk, oc);
	QCHECK_OBJ_NN(o, OBJECT_MAGIC);
	// Variable attributes are packed behind the record and never move. With 16 bytes of room, a
	// first attribute of 10 leaves 6, and a second of 10 returns NULL. Setting one again must use
	// the same length and overwrites it in place.
	st = o->objstore;
	QCHECK_OBJ_NN(st, STORAGE_MAGIC);

	switch (attr) {
#define SML_SETFIX(a, f)						\
	case a:								\
		QCHECK(len == (ssize_t)sizeof o->f);			\
		retval = o->f;						\
		break;
	SML_FIXATTRS(SML_SETFIX)
#undef SML_SETFIX
#define SML_SETVAR(a, f)						\
	case a:								\
		if (o->va_##f != NULL) {				\
			QCHECK(len == (ssize_t)o->va_##f##_len);	\
			retval = o->va_##f;				\
		} else if (len > 0) {					\
			QCHECK((uint64_t)len <= UINT_MAX);		\
			if (st->len + (uint64_t)len > st->space)	\
				return (NULL);				\
			o->va_##f##_len = (uint32_t)len;		\
			o->va_##f = st->ptr + st->len;			\
			st->len += (uint32_t)len;			\
			retval = o->va_##f;				\
		}							\
		break;
	SML_VARATTRS(SML_SETVAR)
#undef SML_SETVAR
	case OA_ESIDATA:
		if (o->aa_esidata != NULL) {
			QCHECK(len == (ssize_t)o->aa_esidata->len);
			retval = o->aa_esidata->ptr;
		} else if (len > 0) {
			// ESI data gets a segment of its own and so does not use up the room reserved with the
			// record; getting it may evict other objects.
			st = objallocwithnuke(wrk, oc->stobj->stevedore,
			    (size_t)len, SML_EXACT);
			if (st == NULL)
				return (NULL);
			QCHECK(st->space >= (uint64_t)len);
			st->len = (uint32_t)len;
			o->aa_esidata = st;
			retval = st->ptr;
		}
		break;
	default:
		QWRONG("Unsupported OBJ_ATTR");
		break;
	}
	// With a NULL ptr the caller gets the room to fill in itself. A new variable or ESI attribute
	// of length 0 stores nothing and returns NULL, so NULL alone does not prove a failure.
	if (retval != NULL && ptr != NULL)
		memcpy(retval, ptr, (size_t)len);
	return (retval);
}

// A store using these methods must supply sml_alloc. Its sml_getobj may be NULL, and so may
// sml_free if its segments never come out short; sml_stv_free then does nothing.
const struct obj_methods SML_methods = {
	.objfree	= sml_objfree,
	.objiterator	= sml_iterator,
	.objgetspace	= sml_getspace,
	.objextend	= sml_extend,
	.objgetattr	= sml_getattr,
	.objsetattr	= sml_setattr,
	.objtrimstore	= sml_trimstore,
	.objbocdone	= sml_bocdone,
	.objslim	= sml_slim,
	.objtouch	= LRU_Touch,
	.objreadat	= sml_readat,
};

/*--------------------------------------------------------------------
 * Panic dump.
 */

static void
sml_panic_st(struct qsb *qsb, const char *hd, const struct storage *st)
{
	QSB_printf(qsb, "%s = %p {priv=%p, ptr=%p, len=%u, space=%u},\n",
	    hd, (const void *)st, st->priv, (const void *)st->ptr, st->len,
	    st->space);
}

void
SML_panic(struct qsb *qsb, const struct objcore *oc)
{
	const struct object *o;
	const struct storage *st;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	// Read directly, without sml_getobj or a check of the record's magic, so that a damaged record
	// is still printed and does not stop the dump.
	o = static_cast<const struct object *>(oc->stobj->priv);
	QSB_printf(qsb, "Simple = %p,\n", (const void *)o);
	if (o == NULL)
		return;
	if (o->objstore != NULL)
		sml_panic_st(qsb, "Obj", o->objstore);
#define SML_PANFIX(n, f)						\
	QSB_printf(qsb, "%s = ", n);					\
	QSB_quote(qsb, o->f, (ssize_t)sizeof o->f, QSB_QUOTE_HEX);	\
	QSB_cat(qsb, ",\n");
	SML_PANFIX("LEN", fa_len)
	SML_PANFIX("QXID", fa_qxid)
	SML_PANFIX("FLAGS", fa_flags)
	SML_PANFIX("GZIPBITS", fa_gzipbits)
	SML_PANFIX("LASTMODIFIED", fa_lastmodified)
#undef SML_PANFIX
	QSB_printf(qsb, "%s = {len=%u, ptr=%p},\n", "VARY", o->va_vary_len,
	    (const void *)o->va_vary);
	QSB_printf(qsb, "%s = {len=%u, ptr=%p},\n", "HEADERS",
	    o->va_headers_len, (const void *)o->va_headers);
	if (o->aa_esidata != NULL)
		sml_panic_st(qsb, "ESIDATA", o->aa_esidata);
	// The newest segment is printed first, the reverse of body order.
	QTAILQ_FOREACH(st, &o->list, list)
		sml_panic_st(qsb, "Body", st);
}
