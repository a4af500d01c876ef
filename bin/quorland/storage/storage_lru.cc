// Least recently used lists of finished objects, one per store that can run
// out of space; deliveries move an object to the recent end at most once
// per lru_interval.
#include <math.h>
#include <stdlib.h>

#include "qas.h"
#include "qhsh.h"
#include "qlck.h"
#include "qobj.h"
#include "qsc.h"
#include "qsl.h"
#include "qstv.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "storage/storage.h"

static struct lru *
lru_get(const struct objcore *oc)
{
	const struct stevedore *stv;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	stv = oc->stobj->stevedore;
	QCHECK_OBJ_NN(stv, STEVEDORE_MAGIC);
	QCHECK_OBJ_NN(stv->lru, LRU_MAGIC);
	return (stv->lru);
}

struct lru *
LRU_Alloc(void)
{
	struct lru *lru;

	lru = static_cast<struct lru *>(calloc(1, sizeof *lru));
	QCHECK_NN(lru);
	lru->magic = LRU_MAGIC;
	QTAILQ_INIT(&lru->lru_head);
	Lck_New(&lru->mtx, lck_lru);
	return (lru);
}

void
LRU_Free(struct lru **pp)
{
	struct lru *lru;

	QTAKE_OBJ_NN(lru, pp, LRU_MAGIC);
	Lck_Lock(&lru->mtx);
	QCHECK(QTAILQ_EMPTY(&lru->lru_head));
	Lck_Unlock(&lru->mtx);
	Lck_Delete(&lru->mtx);
	QFINI_OBJ(lru);
	free(lru);
}

void
LRU_Add(struct objcore *oc, qtim_real now)
{
	struct lru *lru;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	if (oc_flags(oc) & OC_F_PRIVATE)
		return;
	QCHECK(oc_boc(oc) == NULL);
	QCHECK(isnan(oc_last_lru(oc)));
	QCHECK(!isnan(now));
	lru = lru_get(oc);
	Lck_Lock(&lru->mtx);
	QTAILQ_INSERT_TAIL(&lru->lru_head, oc, lru_list);
	oc_last_lru_store(oc, now);
	Lck_Unlock(&lru->mtx);
}

void
LRU_Remove(struct objcore *oc)
{
	struct lru *lru;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	if (oc_flags(oc) & OC_F_PRIVATE)
		return;
	QCHECK(oc_boc(oc) == NULL);
	lru = lru_get(oc);
	Lck_Lock(&lru->mtx);
	QCHECK(!isnan(oc->last_lru));
	QTAILQ_REMOVE(&lru->lru_head, oc, lru_list);
	oc_last_lru_store(oc, NAN);
	Lck_Unlock(&lru->mtx);
}

void
LRU_Touch(struct worker *wrk, struct objcore *oc, qtim_real now)
{
	struct lru *lru;
	qtim_real last;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	if (oc_flags(oc) & OC_F_PRIVATE)
		return;
	// Cheap enough for every delivery: unlocked looks first, and a busy
	// list lock drops the move instead of waiting for it.
	last = oc_last_lru(oc);
	if (isnan(last) || now - last < PAR(lru_interval))
		return;
	lru = lru_get(oc);
	if (Lck_Trylock(&lru->mtx))
		return;
	if (!isnan(oc->last_lru)) {
		QTAILQ_REMOVE(&lru->lru_head, oc, lru_list);
		QTAILQ_INSERT_TAIL(&lru->lru_head, oc, lru_list);
		(void)__atomic_fetch_add(&QSC_C_main->n_lru_moved, 1,
		    __ATOMIC_RELAXED);
		oc_last_lru_store(oc, now);
	}
	Lck_Unlock(&lru->mtx);
}

// The list lock is held while heads are only try-locked (HSH_Snipe), so a
// nuker never waits for a head lock here. That is safe because a core
// leaves its list before it is freed and before its head reference goes.
int
LRU_NukeOne(struct worker *wrk, struct lru *lru)
{
	struct objcore *oc, *oc2;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(lru, LRU_MAGIC);

	// One budget for the whole allocation request.
	if (wrk->strangelove-- <= 0) {
		QSLb(wrk->qsl, SLT_ExpKill, "LRU reached nuke_limit");
		(void)__atomic_fetch_add(&QSC_C_main->n_lru_limited, 1,
		    __ATOMIC_RELAXED);
		return (0);
	}

	Lck_Lock(&lru->mtx);
	QTAILQ_FOREACH_SAFE(oc, &lru->lru_head, lru_list, oc2) {
		QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
		QCHECK(!isnan(oc->last_lru));
		QSLb(wrk->qsl, SLT_ExpKill, "LRU_Cand p=%p f=0x%x r=%d",
		    (void *)oc, oc_flags(oc), oc_refcnt(oc));
		if (HSH_Snipe(wrk, oc)) {
			(void)__atomic_fetch_add(&QSC_C_main->n_lru_nuked, 1,
			    __ATOMIC_RELAXED);
			// Out of the way of the next nuker.
			QTAILQ_REMOVE(&lru->lru_head, oc, lru_list);
			QTAILQ_INSERT_TAIL(&lru->lru_head, oc, lru_list);
			break;
		}
	}
	Lck_Unlock(&lru->mtx);

	if (oc == NULL) {
		QSLb(wrk->qsl, SLT_ExpKill, "LRU_Fail");
		return (0);
	}

	// The body goes now rather than when expiry lets go of the core.
	ObjSlim(wrk, oc);
	QSLb(wrk->qsl, SLT_ExpKill, "LRU xid=%ju",
	    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)));
	(void)HSH_DerefObjCore(wrk, &oc, 0);
	return (1);
}
