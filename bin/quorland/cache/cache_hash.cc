// The object index: object heads, the private head of uncacheable objects,
// the per-thread spares, and the reference counts of heads, cores and
// busy-object states, all changed under the head's lock.
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qban.h"
#include "qhsh.h"
#include "qlck.h"
#include "qobj.h"
#include "qwrk.h"

static const struct hash_slinger *hash;
// Shared by every private object; never in the hash, never freed.
static struct objhead *private_oh;

static struct objhead *
hsh_newobjhead(void)
{
	struct objhead *oh;

	oh = static_cast<struct objhead *>(calloc(1, sizeof *oh));
	QCHECK_NN(oh);
	oh->magic = OBJHEAD_MAGIC;
	oh->refcnt = 1;
	QTAILQ_INIT(&oh->objcs);
	QTAILQ_INIT(&oh->waitinglist);
	Lck_New(&oh->mtx, lck_objhdr);
	return (oh);
}

void
HSH_Init(const struct hash_slinger *slinger)
{
	QCHECK_OBJ_ORNULL(slinger, SLINGER_MAGIC);
	hash = slinger;
	if (hash != NULL && hash->start != NULL)
		hash->start();
	private_oh = hsh_newobjhead();
}

void
HSH_Cleanup(const struct worker *wrk)
{
	struct worker_priv *wpriv;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);
	if (wpriv->nobjcore != NULL)
		ObjDestroy(wrk, &wpriv->nobjcore);
	if (wpriv->nobjhead != NULL) {
		QCHECK_OBJ(wpriv->nobjhead, OBJHEAD_MAGIC);
		Lck_Delete(&wpriv->nobjhead->mtx);
		QFINI_OBJ(wpriv->nobjhead);
		free(wpriv->nobjhead);
		wpriv->nobjhead = NULL;
		wrk->stats->n_objecthead--;
	}
	if (wpriv->nhashpriv != NULL) {
		free(wpriv->nhashpriv);
		wpriv->nhashpriv = NULL;
	}
}

void
HSH_DeleteObjHead(const struct worker *wrk, struct objhead *oh)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	QCHECK(oh->refcnt == 0);
	QCHECK(QTAILQ_EMPTY(&oh->objcs));
	QCHECK(QTAILQ_EMPTY(&oh->waitinglist));
	Lck_Delete(&oh->mtx);
	wrk->stats->n_objecthead--;
	QFINI_OBJ(oh);
	free(oh);
}

// Drops a head reference with the head locked, and unlocks it. Returns
// what remains for the private head, else what the back-end says.
static int
hsh_deref_objhead_unlock(struct worker *wrk, struct objhead **poh)
{
	struct objhead *oh;

	QTAKE_OBJ_NN(oh, poh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	// Requests park only behind cores that a lookup made busy; there is
	// nobody to wake here while lookups do not park them.
	QCHECK(QTAILQ_EMPTY(&oh->waitinglist));
	if (oh == private_oh) {
		QCHECK(oh->refcnt > 1);
		oh->refcnt--;
		Lck_Unlock(&oh->mtx);
		return (1);
	}
	QCHECK(oh->refcnt > 0);
	QCHECK_OBJ_NN(hash, SLINGER_MAGIC);
	QCHECK_NN(hash->deref);
	return (hash->deref(wrk, oh));
}

struct objcore *
HSH_Private(const struct worker *wrk)
{
	struct objcore *oc;

	QCHECK_OBJ_NN(private_oh, OBJHEAD_MAGIC);
	oc = ObjNew(wrk);
	oc_flags_set(oc, OC_F_PRIVATE);
	oc_refcnt_store(oc, 1);
	oc->objhead = private_oh;
	Lck_Lock(&private_oh->mtx);
	QTAILQ_INSERT_TAIL(&private_oh->objcs, oc, hsh_list);
	private_oh->refcnt++;
	Lck_Unlock(&private_oh->mtx);
	return (oc);
}

void
HSH_Fail(struct objcore *oc)
{
	struct objhead *oh;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	QCHECK((oc_flags(oc) & OC_F_BUSY) || oc->stobj->stevedore != NULL);
	Lck_Lock(&oh->mtx);
	oc_flags_set(oc, OC_F_FAILED);
	Lck_Unlock(&oh->mtx);
}

void
HSH_Cancel(struct worker *wrk, struct objcore *oc, struct boc *boc)
{
	struct boc *bocref = NULL;
	uint8_t fl;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	fl = oc_flags(oc);
	if ((fl & (OC_F_PRIVATE | OC_F_HFM | OC_F_HFP)) == 0)
		return;
	if (boc == NULL)
		bocref = boc = HSH_RefBoc(oc);
	QCHECK_OBJ_ORNULL(boc, BOC_MAGIC);
	QCHECK(!(fl & OC_F_HFP) || (fl & OC_F_HFM));
	if (boc != NULL) {
		Lck_Lock(&oc->objhead->mtx);
		oc_flags_set(oc, OC_F_CANCEL);
		Lck_Unlock(&oc->objhead->mtx);
		ObjWaitState(oc, BOS_FINISHED);
		if (bocref != NULL)
			HSH_DerefBoc(wrk, oc);
	}
	ObjSlim(wrk, oc);
}

/*--------------------------------------------------------------------
 * References.
 */

void
HSH_Ref(struct objcore *oc)
{
	struct objhead *oh;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_Lock(&oh->mtx);
	QCHECK(oc->refcnt > 0);
	oc_refcnt_store(oc, oc->refcnt + 1);
	Lck_Unlock(&oh->mtx);
}

struct boc *
HSH_RefBoc(const struct objcore *oc)
{
	struct objhead *oh;
	struct boc *boc;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	if (oc_boc(oc) == NULL)
		return (NULL);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_Lock(&oh->mtx);
	QCHECK(oc->refcnt > 0);
	boc = oc->boc;
	QCHECK_OBJ_ORNULL(boc, BOC_MAGIC);
	if (boc != NULL) {
		if (boc_state(boc) < BOS_FINISHED) {
			QCHECK(boc->refcount > 0);
			boc->refcount++;
		} else {
			boc = NULL;
		}
	}
	Lck_Unlock(&oh->mtx);
	return (boc);
}

void
HSH_DerefBoc(struct worker *wrk, struct objcore *oc)
{
	struct objhead *oh;
	struct boc *boc;
	unsigned r;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	boc = oc->boc;
	QCHECK_OBJ_NN(boc, BOC_MAGIC);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_Lock(&oh->mtx);
	QCHECK(oc->refcnt > 0);
	QCHECK(boc->refcount > 0);
	r = --boc->refcount;
	if (r == 0)
		oc_boc_store(oc, NULL);
	Lck_Unlock(&oh->mtx);
	if (r == 0)
		ObjBocDone(wrk, oc, &boc);
}

int
HSH_DerefObjCore(struct worker *wrk, struct objcore **ocp, int rushmax)
{
	struct objcore *oc;
	struct objhead *oh;
	int r;

	(void)rushmax;
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QTAKE_OBJ_NN(oc, ocp, OBJCORE_MAGIC);
	QCHECK(oc_refcnt(oc) > 0);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);

	Lck_Lock(&oh->mtx);
	QCHECK(oh->refcnt > 0);
	r = oc->refcnt - 1;
	oc_refcnt_store(oc, r);
	if (r == 0)
		QTAILQ_REMOVE(&oh->objcs, oc, hsh_list);
	QCHECK(QTAILQ_EMPTY(&oh->waitinglist));
	Lck_Unlock(&oh->mtx);
	if (r != 0)
		return (r);

	// Bans and the storage's LRU list let go of the core before it is
	// freed, and only then the head: LRU nuking try-locks the heads of
	// the cores it finds on its list.
	QCHECK(oc->exp_flags == 0);
	BAN_DestroyObj(oc);
	QCHECK(oc->ban == NULL);
	if (oc->stobj->stevedore != NULL)
		ObjFreeObj(wrk, oc);
	ObjDestroy(wrk, &oc);

	Lck_Lock(&oh->mtx);
	QCHECK(oh->refcnt > 0);
	(void)hsh_deref_objhead_unlock(wrk, &oh);
	return (0);
}
