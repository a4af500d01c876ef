// The object index: object heads, the private head of uncacheable objects,
// the lookup that decides between hit, grace, marker, miss and waiting, the
// waiting lists and their rush, and the reference counts of heads, cores
// and busy-object states, all changed under the head's lock.
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qban.h"
#include "qexp.h"
#include "qhsh.h"
#include "qlck.h"
#include "qmgt.h"
#include "qobj.h"
#include "qreq.h"
#include "qry.h"
#include "qses.h"
#include "qsha256.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_expire.h"
#include "cache/cache_par.h"

const struct qcf_return QCF_HIT[1] = {{ "HIT" }};
const struct qcf_return QCF_MISS[1] = {{ "MISS" }};
const struct qcf_return QCF_DEFAULT[1] = {{ "DEFAULT" }};
const struct qcf_return QCF_CONTINUE[1] = {{ "CONTINUE" }};

// Requests taken off a waiting list under the head lock, rescheduled once
// it is released.
struct rush {
	uint32_t		magic;
#define RUSH_MAGIC		0xa1af5f01
	QTAILQ_HEAD(, req)	reqs;
};

static const struct hash_slinger *hash;
// Shared by every private object; never in the hash, never freed.
static struct objhead *private_oh;

struct objhead *
HSH_NewObjHead(void)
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

// Fills the thread's spares before any lock is taken: nothing is
// allocated under a head lock.
static void
hsh_prealloc(struct worker *wrk)
{
	struct worker_priv *wpriv;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);
	if (wpriv->nobjcore == NULL)
		wpriv->nobjcore = ObjNew(wrk);
	QCHECK_OBJ_NN(wpriv->nobjcore, OBJCORE_MAGIC);
	if (wpriv->nobjhead == NULL) {
		wpriv->nobjhead = HSH_NewObjHead();
		wrk->stats->n_objecthead++;
	}
	QCHECK_OBJ_NN(wpriv->nobjhead, OBJHEAD_MAGIC);
	QCHECK_OBJ_NN(hash, SLINGER_MAGIC);
	if (hash->prep != NULL)
		hash->prep(wrk);
}

void
HSH_Init(const struct hash_slinger *slinger)
{
	QCHECK_OBJ_ORNULL(slinger, SLINGER_MAGIC);
	hash = slinger;
	if (hash != NULL && hash->start != NULL)
		hash->start();
	// Test beds install their back-end after a first set-up without
	// one; the private head they have is kept.
	if (private_oh == NULL)
		private_oh = HSH_NewObjHead();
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
	QCHECK(oh_refcnt(oh) == 0);
	QCHECK(QTAILQ_EMPTY(&oh->objcs));
	QCHECK(QTAILQ_EMPTY(&oh->waitinglist));
	Lck_Delete(&oh->mtx);
	wrk->stats->n_objecthead--;
	QFINI_OBJ(oh);
	free(oh);
}

/*--------------------------------------------------------------------
 * The "hashedge" debug table: the first nine distinct digests seen are
 * replaced by digests that sit on the edges of the back-ends' structures.
 * Any thread may learn a row, hence the lock.
 */

static struct hsh_magiclist {
	unsigned char	was[QSHA256_LEN];
	unsigned char	now[QSHA256_LEN];
} hsh_magiclist[HSH_NMAGIC];
static unsigned hsh_nmagic;
static pthread_mutex_t hsh_magic_mtx = PTHREAD_MUTEX_INITIALIZER;

static void
hsh_initmagic(void)
{
	static const struct {
		unsigned	byte;
		unsigned char	val;
	} rows[HSH_NMAGIC] = {
		{ 0, 0x00 }, { 31, 0x01 }, { 31, 0x02 }, { 31, 0x40 },
		{ 31, 0x80 }, { 0, 0x01 }, { 0, 0x02 }, { 0, 0x80 },
		{ 0, 0x40 },
	};

	for (unsigned i = 0; i < HSH_NMAGIC; i++)
		hsh_magiclist[i].now[rows[i].byte] = rows[i].val;
}

static void
hsh_testmagic(void *result)
{
	unsigned char *digest = static_cast<unsigned char *>(result);
	unsigned i, j;

	QPTOK(pthread_mutex_lock(&hsh_magic_mtx));
	if (hsh_nmagic == 0 && hsh_magiclist[7].now[0] == 0)
		hsh_initmagic();
	for (i = 0; i < hsh_nmagic; i++)
		if (!memcmp(hsh_magiclist[i].was, digest, QSHA256_LEN))
			break;
	if (i == hsh_nmagic && i < HSH_NMAGIC)
		memcpy(hsh_magiclist[hsh_nmagic++].was, digest, QSHA256_LEN);
	if (i < hsh_nmagic) {
		fprintf(stderr, "HASHMAGIC: <");
		for (j = 0; j < QSHA256_LEN; j++)
			fprintf(stderr, "%02x", digest[j]);
		fprintf(stderr, "> -> <");
		for (j = 0; j < QSHA256_LEN; j++)
			fprintf(stderr, "%02x", hsh_magiclist[i].now[j]);
		fprintf(stderr, ">\n");
		memcpy(digest, hsh_magiclist[i].now, QSHA256_LEN);
	}
	QPTOK(pthread_mutex_unlock(&hsh_magic_mtx));
}

/*--------------------------------------------------------------------
 * Strings that make up the digest.
 */

void
HSH_AddString(struct req *req, void *ctx, const char *str)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(ctx);
	if (str != NULL) {
		QSHA256_Update(static_cast<QSHA256Context *>(ctx), str,
		    strlen(str));
		QSLb(req->qsl, SLT_Hash, "%s", str);
	} else {
		QSHA256_Update(static_cast<QSHA256Context *>(ctx), "", 1);
	}
}

/*--------------------------------------------------------------------
 * The rush: requests come off the waiting list under the head lock and
 * are handed on only after it is released.
 */

static void
hsh_rush1(const struct worker *wrk, struct objhead *oh, struct rush *r,
    int max)
{
	struct req *req;
	int i;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	QCHECK_OBJ_NN(r, RUSH_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	if (max == 0)
		return;
	if (max == -1)
		max = (int)PAR(rush_exponent);
	QCHECK(max > 0);
	for (i = 0; i < max; i++) {
		req = QTAILQ_FIRST(&oh->waitinglist);
		if (req == NULL)
			break;
		QCHECK_OBJ(req, REQ_MAGIC);
		wrk->stats->busy_wakeup++;
		QCHECK(req->wrk == NULL);
		QTAILQ_REMOVE(&oh->waitinglist, req, w_list);
		QTAILQ_INSERT_TAIL(&r->reqs, req, w_list);
		req->waitinglist = 0;
	}
}

static void
hsh_rush2(struct worker *wrk, struct rush *r)
{
	struct req *req;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(r, RUSH_MAGIC);
	while ((req = QTAILQ_FIRST(&r->reqs)) != NULL) {
		QCHECK_OBJ(req, REQ_MAGIC);
		QTAILQ_REMOVE(&r->reqs, req, w_list);
		if (DO_DEBUG(DBG_WAITINGLIST))
			QSL(SLT_Debug, req->qsl->wid, "off waiting list");
		QCHECK_NN(req->transport);
		// Once handed on, the request belongs to another thread.
		if (req->transport->reembark != NULL) {
			req->transport->reembark(wrk, req);
		} else {
			QCHECK_OBJ_NN(req->sp, SESS_MAGIC);
			QCHECK(Pool_Task(req->sp->pool, &req->task,
			    TASK_QUEUE_RUSH) == 0);
		}
	}
}

static inline void
hsh_rush_init(struct rush *r)
{
	r->magic = RUSH_MAGIC;
	QTAILQ_INIT(&r->reqs);
}

// Drops a head reference with the head locked, and unlocks it, waking up
// to max parked requests. Returns what remains for the private head, else
// what the back-end says.
static int
hsh_deref_objhead_unlock(struct worker *wrk, struct objhead **poh, int max)
{
	struct objhead *oh;
	struct rush rush;
	int r;

	QTAKE_OBJ_NN(oh, poh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	if (oh == private_oh) {
		QCHECK(QTAILQ_EMPTY(&oh->waitinglist));
		QCHECK(oh_refcnt(oh) > 1);
		(void)oh_refcnt_add(oh, -1);
		Lck_Unlock(&oh->mtx);
		return (1);
	}
	hsh_rush_init(&rush);
	if (!QTAILQ_EMPTY(&oh->waitinglist)) {
		QCHECK(oh_refcnt(oh) > 1);
		hsh_rush1(wrk, oh, &rush, max);
	}
	if (oh_refcnt(oh) == 1)
		QCHECK(QTAILQ_EMPTY(&oh->waitinglist));
	QCHECK(oh_refcnt(oh) > 0);
	QCHECK_OBJ_NN(hash, SLINGER_MAGIC);
	QCHECK_NN(hash->deref);
	r = hash->deref(wrk, oh);
	hsh_rush2(wrk, &rush);
	return (r);
}

/*--------------------------------------------------------------------
 * The lookup.
 */

// The thread's spare core becomes the head's new busy core; the lookup's
// head reference passes to it.
static struct objcore *
hsh_insert_rerazad(const struct worker *wrk, struct objhead *oh)
{
	struct worker_priv *wpriv;
	struct objcore *oc;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	QTAKE_OBJ_NN(oc, &wpriv->nobjcore, OBJCORE_MAGIC);
	QCHECK(oc_flags(oc) & OC_F_BUSY);
	oc_refcnt_store(oc, 1);
	oc->objhead = oh;
	QTAILQ_INSERT_TAIL(&oh->objcs, oc, hsh_list);
	return (oc);
}

// Bytes fetched so far of a core still being filled, -1 once complete.
static intmax_t
hsh_progress(const struct objcore *oc)
{
	struct boc *boc;
	intmax_t r;

	if (oc == NULL)
		return (-1);
	boc = oc->boc;
	if (boc == NULL)
		return (-1);
	QCHECK_OBJ(boc, BOC_MAGIC);
	Lck_Lock(&boc->mtx);
	r = (intmax_t)boc->fetched_so_far;
	Lck_Unlock(&boc->mtx);
	return (r);
}

// Whether a stale core may still be served in its grace: one with a
// lifetime of 0 must be revalidated first.
static int
hsh_in_grace(const struct req *req, const struct objcore *oc)
{

	return (exp_getf(oc->ttl) > 0. && EXP_Ttl_grace(req, oc) >= req->t_req);
}

// A core with a lifetime of 0 is kept for a conditional refetch only as
// long as its grace and keep last. Past them, or with none (a failed
// fetch's answer, not cached), it is gone whether or not the expiry thread
// has come to it yet: taken for the stale candidate, it would hide an older
// object still in its grace.
static int
hsh_zero_ttl_gone(const struct req *req, const struct objcore *oc)
{
	qtim_real end = EXP_When(oc);

	return (end <= oc->t_origin || end < req->t_req);
}

// What remains of a marker's ttl at the request's time.
static float
hsh_dttl(const struct req *req, const struct objcore *oc)
{
	return ((float)(exp_getf(oc->ttl) - (req->t_req - oc->t_origin)));
}

// Walks the head's cores for one the request may use: returns it (null
// for none or a program's miss), and leaves in *exp_ocp the expired core
// of the latest origin (a candidate for grace), and in *busy_found whether a core
// being fetched could serve the request.
static struct objcore *
hsh_match_core(struct worker *wrk, struct req *req, struct objhead *oh,
    struct objcore **exp_ocp, int *busy_found)
{
	struct objcore *oc;
	const struct qcf_return *qr;
	const uint8_t *vary;
	qtim_real t_origin = 0.0;

	*exp_ocp = NULL;
	*busy_found = 0;
	QTAILQ_FOREACH(oc, &oh->objcs, hsh_list) {
		QCHECK(oh_refcnt(oh) > 1);
		QCHECK_OBJ(oc, OBJCORE_MAGIC);
		QCHECK(oc->objhead == oh);
		QCHECK(oc->refcnt > 0);

		if (oc_flags(oc) & (OC_F_DYING | OC_F_FAILED))
			continue;

		if (oc_flags(oc) & OC_F_BUSY) {
			if (req->hash_ignore_busy)
				continue;
			// A write was answered while this version was being
			// fetched: a request from after the write fetches
			// anew rather than wait for it (HSH_Invalidate).
			if (oc->boc != NULL && oc->boc->t_written != 0. &&
			    !(req->t_req < oc->boc->t_written))
				continue;
			if (oc->boc != NULL && oc->boc->vary != NULL &&
			    !req->hash_ignore_vary &&
			    !QRY_Match(req, oc->boc->vary)) {
				wrk->strangelove++;
				continue;
			}
			*busy_found = 1;
			continue;
		}

		// A negative lifetime is a removal; one of 0 is never fresh
		// but stays the object a conditional refetch starts from.
		if (exp_getf(oc->ttl) < 0. ||
		    (exp_getf(oc->ttl) == 0. && hsh_zero_ttl_gone(req, oc)))
			continue;

		if (BAN_CheckObject(wrk, oc, req)) {
			oc_flags_set(oc, OC_F_DYING);
			EXP_Remove(oc, NULL);
			continue;
		}

		if (!req->hash_ignore_vary && ObjHasAttr(wrk, oc, OA_VARY)) {
			vary = static_cast<const uint8_t *>(
			    ObjGetAttr(wrk, oc, OA_VARY, NULL));
			QCHECK_NN(vary);
			if (!QRY_Match(req, vary)) {
				wrk->strangelove++;
				continue;
			}
		}

		if (req->qcf != NULL) {
			qr = req->qcf->func(req, &oc, exp_ocp, 0);
			if (qr == QCF_CONTINUE)
				continue;
			if (qr == QCF_MISS) {
				oc = NULL;
				break;
			}
			if (qr == QCF_HIT)
				break;
			QCHECK(qr == QCF_DEFAULT);
		}

		if (exp_getf(oc->ttl) > 0. && EXP_Ttl(req, oc) > req->t_req)
			break;

		if ((exp_getf(oc->ttl) == 0. ||
		    EXP_Ttl(NULL, oc) < req->t_req) &&
		    oc->t_origin > t_origin) {
			*exp_ocp = oc;
			t_origin = oc->t_origin;
		}
	}
	return (oc);
}

// A hit-for-miss marker: the request fetches anew, on a busy core of the
// head, and the log says which marker sent it there.
static enum lookup_e
hsh_hitmiss(struct worker *wrk, struct req *req, struct objhead *oh,
    struct objcore *marker, struct objcore **bocp)
{
	qxid_t xid;
	float dttl;

	xid = ObjGetXID(wrk, marker);
	dttl = hsh_dttl(req, marker);
	*bocp = hsh_insert_rerazad(wrk, oh);
	Lck_Unlock(&oh->mtx);
	wrk->stats->cache_hitmiss++;
	QSLb(req->qsl, SLT_HitMiss, "%u %.6f", (unsigned)xid.qxid, dttl);
	return (HSH_HITMISS);
}

enum lookup_e
HSH_Lookup(struct req *req, struct objcore **ocp, struct objcore **bocp)
{
	struct worker *wrk;
	struct worker_priv *wpriv;
	struct objhead *oh;
	struct objcore *oc, *exp_oc;
	intmax_t progress;
	qxid_t xid;
	float dttl;
	int busy_found;

	QCHECK_NN(ocp);
	*ocp = NULL;
	QCHECK_NN(bocp);
	*bocp = NULL;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(req->hash_handoff == NULL || req->hash_objhead != NULL);
	wrk = req->wrk;
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);
	QCHECK_NN(req->http);
	QCHECK_OBJ_ORNULL(req->qcf, QCF_MAGIC);
	QCHECK_OBJ_NN(hash, SLINGER_MAGIC);

	hsh_prealloc(wrk);
	if (DO_DEBUG(DBG_HASHEDGE))
		hsh_testmagic(req->digest);

	if (req->hash_objhead != NULL) {
		// Back from a waiting list: the parked reference becomes
		// the lookup's.
		oh = req->hash_objhead;
		QCHECK_OBJ(oh, OBJHEAD_MAGIC);
		Lck_Lock(&oh->mtx);
		req->hash_objhead = NULL;
		if (req->hash_handoff != NULL) {
			// The version it waited for, made stale by a write
			// since and no longer in the index: handed over with
			// a reference (HSH_Unbusy).
			oc = req->hash_handoff;
			req->hash_handoff = NULL;
			QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
			QCHECK(oc->objhead == oh);
			QCHECK(!(oc_flags(oc) & OC_F_BUSY));
			*ocp = oc;
			oc->hits++;
			progress = hsh_progress(oc);
			QCHECK(hsh_deref_objhead_unlock(wrk, &oh, -1) != 0);
			Req_LogHit(wrk, req, oc, progress);
			return (HSH_HIT);
		}
	} else {
		QCHECK_OBJ_NN(wpriv->nobjhead, OBJHEAD_MAGIC);
		oh = hash->lookup(wrk, req->digest, &wpriv->nobjhead);
	}
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);

	if (req->hash_always_miss) {
		*bocp = hsh_insert_rerazad(wrk, oh);
		Lck_Unlock(&oh->mtx);
		return (HSH_MISS);
	}

	QCHECK(oh_refcnt(oh) > 0);
	oc = hsh_match_core(wrk, req, oh, &exp_oc, &busy_found);

	if (req->qcf != NULL)
		(void)req->qcf->func(req, &oc, &exp_oc, 1);

	if (oc != NULL) {
		QCHECK_OBJ(oc, OBJCORE_MAGIC);
		if (oc_flags(oc) & OC_F_HFP) {
			xid = ObjGetXID(wrk, oc);
			dttl = hsh_dttl(req, oc);
			QCHECK(hsh_deref_objhead_unlock(wrk, &oh, -1) != 0);
			wrk->stats->cache_hitpass++;
			QSLb(req->qsl, SLT_HitPass, "%u %.6f",
			    (unsigned)xid.qxid, dttl);
			return (HSH_HITPASS);
		}

		*ocp = oc;
		oc_refcnt_store(oc, oc->refcnt + 1);
		if (oc_flags(oc) & OC_F_HFM)
			return (hsh_hitmiss(wrk, req, oh, oc, bocp));

		oc->hits++;
		progress = hsh_progress(oc);
		QCHECK(hsh_deref_objhead_unlock(wrk, &oh, -1) != 0);
		Req_LogHit(wrk, req, oc, progress);
		return (HSH_HIT);
	}

	// A stale marker still says "fetch anew", but hands out no object.
	if (exp_oc != NULL && (oc_flags(exp_oc) & OC_F_HFM))
		return (hsh_hitmiss(wrk, req, oh, exp_oc, bocp));

	progress = hsh_progress(exp_oc);

	if (!busy_found) {
		*bocp = hsh_insert_rerazad(wrk, oh);
		if (exp_oc != NULL) {
			oc_refcnt_store(exp_oc, exp_oc->refcnt + 1);
			*ocp = exp_oc;
			if (hsh_in_grace(req, exp_oc)) {
				exp_oc->hits++;
				Lck_Unlock(&oh->mtx);
				Req_LogHit(wrk, req, exp_oc, progress);
				return (HSH_GRACE);
			}
		}
		Lck_Unlock(&oh->mtx);
		return (HSH_MISS);
	}

	if (exp_oc != NULL && hsh_in_grace(req, exp_oc)) {
		// The running fetch refreshes it: no second busy core.
		oc_refcnt_store(exp_oc, exp_oc->refcnt + 1);
		*ocp = exp_oc;
		exp_oc->hits++;
		QCHECK(hsh_deref_objhead_unlock(wrk, &oh, 0) != 0);
		Req_LogHit(wrk, req, exp_oc, progress);
		return (HSH_GRACE);
	}

	// Park: the head reference stays with the request, which belongs to
	// the waiting list until a rush hands it on.
	QTAILQ_INSERT_TAIL(&oh->waitinglist, req, w_list);
	QCHECK(!req->hash_ignore_busy);
	req->hash_objhead = oh;
	req->wrk = NULL;
	req->waitinglist = 1;
	if (DO_DEBUG(DBG_WAITINGLIST))
		QSLb(req->qsl, SLT_Debug, "on waiting list <%p>", (void *)oh);
	Lck_Unlock(&oh->mtx);
	wrk->stats->busy_sleep++;
	return (HSH_BUSY);
}

/*--------------------------------------------------------------------
 * Publishing.
 */

// A version a write made stale while it was being fetched goes to the
// requests that waited for it from before the write (and whose Vary it
// fits), each with a reference; the lookup they come back to returns it
// as their hit. Nobody else gets it: the caller kills it. Returns how many
// got it.
static unsigned
hsh_handoff(struct worker *wrk, struct objhead *oh, struct objcore *oc,
    struct rush *r)
{
	struct req *req, *req2;
	const uint8_t *vary = NULL;
	unsigned n = 0;

	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	QCHECK_OBJ_NN(r, RUSH_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	QCHECK(oc->boc->t_written != 0.);
	if (ObjHasAttr(wrk, oc, OA_VARY)) {
		vary = static_cast<const uint8_t *>(
		    ObjGetAttr(wrk, oc, OA_VARY, NULL));
		QCHECK_NN(vary);
	}
	QTAILQ_FOREACH_SAFE(req, &oh->waitinglist, w_list, req2) {
		QCHECK_OBJ(req, REQ_MAGIC);
		QCHECK(req->wrk == NULL);
		QCHECK(req->hash_handoff == NULL);
		if (!(req->t_req < oc->boc->t_written) || req->qcf != NULL)
			continue;
		if (vary != NULL && !req->hash_ignore_vary &&
		    !QRY_Match(req, vary))
			continue;
		oc_refcnt_store(oc, oc->refcnt + 1);
		req->hash_handoff = oc;
		wrk->stats->busy_wakeup++;
		QTAILQ_REMOVE(&oh->waitinglist, req, w_list);
		QTAILQ_INSERT_TAIL(&r->reqs, req, w_list);
		req->waitinglist = 0;
		n++;
	}
	return (n);
}

void
HSH_Unbusy(struct worker *wrk, struct objcore *oc)
{
	struct objhead *oh;
	struct rush rush;
	unsigned handed = 0;
	int written = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(oc->boc, BOC_MAGIC);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	QCHECK_NN(oc->stobj->stevedore);
	QCHECK(oc_flags(oc) & OC_F_BUSY);
	QCHECK(oc_refcnt(oc) > 0);
	QCHECK(oh_refcnt(oh) > 0);
	hsh_rush_init(&rush);

	if (!(oc_flags(oc) & OC_F_PRIVATE)) {
		BAN_NewObjCore(oc);
		QCHECK_NN(oc->ban);
	}

	Lck_Lock(&oh->mtx);
	if (!(oc_flags(oc) & OC_F_PRIVATE))
		EXP_RefNewObjcore(oc);
	QTAILQ_REMOVE(&oh->objcs, oc, hsh_list);
	QTAILQ_INSERT_HEAD(&oh->objcs, oc, hsh_list);
	oc_flags_clear(oc, OC_F_BUSY);
	if (oc->boc->t_written != 0.) {
		if (oc_flags(oc) & (OC_F_HFM | OC_F_HFP)) {
			// A marker serves nothing of the old version.
			oc->boc->t_written = 0.;
		} else {
			handed = hsh_handoff(wrk, oh, oc, &rush);
			oc_flags_set(oc, OC_F_DYING);
			written = 1;
		}
	}
	if (!QTAILQ_EMPTY(&oh->waitinglist)) {
		QCHECK(oh_refcnt(oh) > 1);
		hsh_rush1(wrk, oh, &rush, -1);
	}
	Lck_Unlock(&oh->mtx);
	if (written) {
		// Not kept: it never reaches the expiry heap.
		QSL(SLT_ExpKill, qxid_t{0}, "HSH_Written x=%ju w=%u",
		    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)), handed);
		EXP_Remove(oc, NULL);
	}
	EXP_Insert(wrk, oc);
	hsh_rush2(wrk, &rush);
}

void
HSH_Insert(struct worker *wrk, const void *digest, struct objcore *oc,
    struct ban *ban)
{
	struct worker_priv *wpriv;
	struct objhead *oh;
	struct rush rush;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);
	QCHECK_NN(digest);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_NN(ban);
	QCHECK(oc_flags(oc) & OC_F_BUSY);
	QCHECK(!(oc_flags(oc) & OC_F_PRIVATE));
	QCHECK(oc_refcnt(oc) == 1);
	hsh_rush_init(&rush);

	hsh_prealloc(wrk);
	oh = hash->lookup(wrk, digest, &wpriv->nobjhead);
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	QCHECK(oh_refcnt(oh) > 0);

	// The lookup's head reference passes to the core.
	oc->objhead = oh;
	QTAILQ_INSERT_TAIL(&oh->objcs, oc, hsh_list);
	EXP_RefNewObjcore(oc);
	Lck_Unlock(&oh->mtx);

	BAN_RefBan(oc, ban);
	QCHECK_NN(oc->ban);

	Lck_Lock(&oh->mtx);
	QTAILQ_REMOVE(&oh->objcs, oc, hsh_list);
	QTAILQ_INSERT_HEAD(&oh->objcs, oc, hsh_list);
	oc_flags_clear(oc, OC_F_BUSY);
	if (!QTAILQ_EMPTY(&oh->waitinglist)) {
		QCHECK(oh_refcnt(oh) > 1);
		hsh_rush1(wrk, oh, &rush, -1);
	}
	Lck_Unlock(&oh->mtx);
	hsh_rush2(wrk, &rush);
	EXP_Insert(wrk, oc);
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
	(void)oh_refcnt_add(private_oh, 1);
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
 * Killing: versions that lookups skip from now on.
 */

void
HSH_Replace(struct objcore *oc, const struct objcore *new_oc)
{
	struct objhead *oh;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	if (new_oc != NULL) {
		QCHECK_OBJ(new_oc, OBJCORE_MAGIC);
		QCHECK(oh == new_oc->objhead);
	}
	Lck_Lock(&oh->mtx);
	oc_flags_set(oc, OC_F_DYING);
	Lck_Unlock(&oh->mtx);
	EXP_Remove(oc, new_oc);
}

void
HSH_Kill(struct objcore *oc)
{
	HSH_Replace(oc, NULL);
}

int
HSH_Snipe(const struct worker *wrk, struct objcore *oc)
{
	struct objhead *oh;
	int retval = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);

	if (oc_refcnt(oc) != 1)
		return (0);
	if (Lck_Trylock(&oh->mtx))
		return (0);
	if (oc->refcnt == 1 && !(oc_flags(oc) & OC_F_DYING)) {
		oc_flags_set(oc, OC_F_DYING);
		// The sniper's own reference.
		oc_refcnt_store(oc, 2);
		retval = 1;
	}
	Lck_Unlock(&oh->mtx);
	if (retval)
		EXP_Remove(oc, NULL);
	return (retval);
}

/*--------------------------------------------------------------------
 * Purging all versions of a head.
 */

unsigned
HSH_Purge(struct worker *wrk, struct objhead *oh, qtim_real ttl_now,
    qtim_dur ttl, qtim_dur grace, qtim_dur keep)
{
	struct objcore *oc, *oc_nows[2], **ocp;
	unsigned i, j, n, n_max, total = 0;
	int is_purge;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);

	is_purge = (ttl == 0 && grace == 0 && keep == 0);
	n_max = WS_ReserveAll(wrk->aws);
	if (n_max < 2 * sizeof *ocp) {
		ocp = oc_nows;
		n_max = 2;
	} else {
		ocp = static_cast<struct objcore **>(
		    WS_Reservation(wrk->aws));
		n_max /= sizeof *ocp;
	}
	QCHECK(n_max >= 2);

	Lck_Lock(&oh->mtx);
	QCHECK(oh_refcnt(oh) > 0);
	n = 0;
	oc = QTAILQ_FIRST(&oh->objcs);
	while (1) {
		for (; oc != NULL && n < n_max;
		    oc = QTAILQ_NEXT(oc, hsh_list)) {
			QCHECK_OBJ(oc, OBJCORE_MAGIC);
			QCHECK(oc->objhead == oh);
			if (oc_flags(oc) & (OC_F_BUSY | OC_F_DYING))
				continue;
			if (is_purge)
				oc_flags_set(oc, OC_F_DYING);
			oc_refcnt_store(oc, oc->refcnt + 1);
			ocp[n++] = oc;
		}
		Lck_Unlock(&oh->mtx);

		if (n == 0)
			break;

		// Out of room with versions left: the last one collected
		// stays referenced, so its place on the list is still
		// valid to go on from.
		j = n;
		if (oc != NULL) {
			QCHECK(n > 1);
			j = n - 1;
		}
		for (i = 0; i < j; i++) {
			if (is_purge)
				EXP_Remove(ocp[i], NULL);
			else
				EXP_Rearm(ocp[i], ttl_now, ttl, grace, keep);
			(void)HSH_DerefObjCore(wrk, &ocp[i], 0);
			total++;
		}
		if (j == n)
			break;

		Lck_Lock(&oh->mtx);
		ocp[0] = ocp[j];
		oc = QTAILQ_NEXT(ocp[0], hsh_list);
		n = 1;
	}

	WS_Release(wrk->aws, 0);
	if (is_purge)
		Pool_PurgeStat(total);
	return (total);
}

unsigned
HSH_Invalidate(struct worker *wrk, const uint8_t *digest)
{
	struct objhead *oh;
	struct objcore *oc;
	qtim_real now;
	uint8_t d[QSHA256_LEN];
	unsigned n = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(digest);
	QCHECK_OBJ_NN(hash, SLINGER_MAGIC);

	memcpy(d, digest, sizeof d);
	// The head a lookup of this digest would have found.
	if (DO_DEBUG(DBG_HASHEDGE))
		hsh_testmagic(d);
	// No spare head: a digest nothing is kept under is not added.
	oh = hash->lookup(wrk, d, NULL);
	if (oh == NULL)
		return (0);
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	// Versions still being fetched began before the write: whoever
	// waits for them already gets them, nobody after it (hsh_match_core,
	// HSH_Unbusy). The earliest write counts.
	now = QTIM_real();
	QTAILQ_FOREACH(oc, &oh->objcs, hsh_list) {
		QCHECK_OBJ(oc, OBJCORE_MAGIC);
		if ((oc_flags(oc) & (OC_F_BUSY | OC_F_DYING | OC_F_FAILED)) !=
		    OC_F_BUSY)
			continue;
		QCHECK_OBJ_ORNULL(oc->boc, BOC_MAGIC);
		if (oc->boc != NULL && oc->boc->t_written == 0.)
			oc->boc->t_written = now;
	}
	if (!QTAILQ_EMPTY(&oh->objcs)) {
		Lck_Unlock(&oh->mtx);
		n = HSH_Purge(wrk, oh, 0, 0, 0, 0);
		Lck_Lock(&oh->mtx);
	}
	(void)hsh_deref_objhead_unlock(wrk, &oh, 0);
	return (n);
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
	struct rush rush;
	int r;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QTAKE_OBJ_NN(oc, ocp, OBJCORE_MAGIC);
	QCHECK(oc_refcnt(oc) > 0);
	oh = oc->objhead;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	hsh_rush_init(&rush);

	Lck_Lock(&oh->mtx);
	QCHECK(oh_refcnt(oh) > 0);
	r = oc->refcnt - 1;
	oc_refcnt_store(oc, r);
	if (r == 0)
		QTAILQ_REMOVE(&oh->objcs, oc, hsh_list);
	if (!QTAILQ_EMPTY(&oh->waitinglist)) {
		QCHECK(oh_refcnt(oh) > 1);
		hsh_rush1(wrk, oh, &rush, rushmax);
	}
	Lck_Unlock(&oh->mtx);
	hsh_rush2(wrk, &rush);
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

	QCHECK(oh_refcnt(oh) > 0);
	Lck_Lock(&oh->mtx);
	(void)hsh_deref_objhead_unlock(wrk, &oh, 0);
	return (0);
}
