// Expiry: the times at which an object stops being fresh and its grace
// ends, and the thread that drops the cache's reference to a published
// object once its ttl, grace and keep have run out.
//
// Only the expiry thread touches the heap. Other threads post a core with
// command bits into the thread's inbox and return at once; a core already
// posted only gains the new bits. The thread never holds the expiry lock
// while it calls into the hash or sends events, since those take head
// locks, which come before the expiry lock.
#include <math.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>

#include "qas.h"
#include "qbh.h"
#include "qexp.h"
#include "qhsh.h"
#include "qlck.h"
#include "qobj.h"
#include "qreq.h"
#include "qsc.h"
#include "qsl.h"
#include "qwrk.h"

#include "cache/cache_expire.h"

struct exp_priv {
	uint32_t		magic;
#define EXP_PRIV_MAGIC		0x9db22482
	struct lock		mtx;
	// A singly linked tail queue through the cores' exp_list.
	struct objcore		*inbox_first;
	struct objcore		**inbox_last;
	pthread_cond_t		condvar;
	struct worker		*wrk;
	struct qsl_log		qsl[1];
	struct qbh		*heap;
	pthread_t		thread;
};

int exp_no_thread;

static struct exp_priv *exphdl;
static std::atomic<int> exp_shutdown;

/*--------------------------------------------------------------------
 * Other threads read timer_when while the thread sets it.
 */

static inline qtim_real
exp_when_of(const struct objcore *oc)
{
	return (std::atomic_ref<qtim_real>(
	    const_cast<qtim_real &>(oc->timer_when)).load(
	    std::memory_order_relaxed));
}

static inline void
exp_when_set(struct objcore *oc, qtim_real when)
{
	std::atomic_ref<qtim_real>(oc->timer_when).store(when,
	    std::memory_order_relaxed);
}

// The added order matters: the same sum everywhere, in double.
static inline qtim_real
exp_when(const struct objcore *oc)
{
	double when = oc->t_origin + (double)exp_getf(oc->ttl);

	when += (double)exp_getf(oc->grace);
	when += (double)exp_getf(oc->keep);
	return (when);
}

static inline void
exp_count(uint64_t *c)
{
	(void)__atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

/*--------------------------------------------------------------------
 * Freshness and grace for a request.
 */

qtim_real
EXP_Ttl(const struct req *req, const struct objcore *oc)
{
	qtim_dur r;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	r = exp_getf(oc->ttl);
	if (req != NULL) {
		QCHECK_OBJ(req, REQ_MAGIC);
		if (req->d_ttl > 0. && req->d_ttl < r)
			r = req->d_ttl;
	}
	return (oc->t_origin + r);
}

qtim_real
EXP_Ttl_grace(const struct req *req, const struct objcore *oc)
{
	qtim_dur g, d;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	d = exp_getf(oc->ttl);
	g = exp_getf(oc->grace);
	if (req != NULL) {
		QCHECK_OBJ(req, REQ_MAGIC);
		if (req->d_grace >= 0. && req->d_grace < g)
			g = req->d_grace;
		if (req->d_ttl > 0. && req->d_ttl < d)
			d = req->d_ttl;
	}
	return ((oc->t_origin + d) + g);
}

qtim_real
EXP_When(const struct objcore *oc)
{

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	return (exp_when(oc));
}

/*--------------------------------------------------------------------
 * Posting to the thread, expiry lock held.
 */

static void
exp_mail_it(struct objcore *oc, uint8_t cmds)
{
	struct exp_priv *ep = exphdl;

	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc_refcnt(oc) > 0);
	Lck_AssertOwned(&ep->mtx);

	if (!(oc->exp_flags & OC_EF_REFD))
		return;
	if (!(oc->exp_flags & OC_EF_POSTED)) {
		// A removal jumps the queue: it frees space and nobody
		// wants the core any more.
		if (cmds & OC_EF_REMOVE) {
			oc->exp_list.stqe_next = ep->inbox_first;
			if (ep->inbox_first == NULL)
				ep->inbox_last = &oc->exp_list.stqe_next;
			ep->inbox_first = oc;
		} else {
			oc->exp_list.stqe_next = NULL;
			*ep->inbox_last = oc;
			ep->inbox_last = &oc->exp_list.stqe_next;
		}
		exp_count(&QSC_C_main->exp_mailed);
	}
	oc->exp_flags |= cmds | OC_EF_POSTED;
	QPTOK(pthread_cond_signal(&ep->condvar));
}

static struct objcore *
exp_take_first(struct exp_priv *ep)
{
	struct objcore *oc = ep->inbox_first;

	if (oc == NULL)
		return (NULL);
	ep->inbox_first = oc->exp_list.stqe_next;
	if (ep->inbox_first == NULL)
		ep->inbox_last = &ep->inbox_first;
	oc->exp_list.stqe_next = NULL;
	return (oc);
}

/*--------------------------------------------------------------------
 * What the rest of the cache calls.
 */

void
EXP_RefNewObjcore(struct objcore *oc)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	Lck_AssertOwned(&oc->objhead->mtx);
	QCHECK(oc->exp_flags == 0);
	QCHECK(oc->refcnt >= 1);
	// The head lock comes before the expiry lock.
	QCHECK_OBJ_NN(exphdl, EXP_PRIV_MAGIC);
	Lck_Lock(&exphdl->mtx);
	oc->exp_flags = OC_EF_NEW | OC_EF_REFD;
	Lck_Unlock(&exphdl->mtx);
	oc_refcnt_store(oc, oc->refcnt + 1);
}

void
EXP_Insert(struct worker *wrk, struct objcore *oc)
{
	struct exp_priv *ep = exphdl;
	int remove = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(!(oc_flags(oc) & OC_F_BUSY));
	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);

	Lck_Lock(&ep->mtx);
	if (!(oc->exp_flags & OC_EF_REFD)) {
		Lck_Unlock(&ep->mtx);
		return;
	}
	Lck_Unlock(&ep->mtx);
	QCHECK(oc_refcnt(oc) >= 2);

	ObjSendEvent(wrk, oc, OBJ_EV_INSERT);

	Lck_Lock(&ep->mtx);
	QCHECK(oc->exp_flags & OC_EF_NEW);
	oc->exp_flags &= ~OC_EF_NEW;
	QCHECK(!(oc->exp_flags & (OC_EF_INSERT | OC_EF_MOVE | OC_EF_POSTED)));
	if (oc->exp_flags & OC_EF_REMOVE) {
		// Removed between publication and now: it never reaches
		// the heap.
		oc->exp_flags &= ~(OC_EF_REMOVE | OC_EF_REFD | OC_EF_NEW);
		remove = 1;
	} else {
		exp_mail_it(oc, OC_EF_INSERT | OC_EF_MOVE);
	}
	Lck_Unlock(&ep->mtx);
	if (remove) {
		ObjSendEvent(wrk, oc, OBJ_EV_EXPIRE);
		QCHECK(oc_refcnt(oc) >= 2);
		QCHECK(HSH_DerefObjCore(wrk, &oc, 0) >= 1);
	}
}

void
EXP_Remove(struct objcore *oc, const struct objcore *new_oc)
{
	struct exp_priv *ep = exphdl;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_ORNULL(new_oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);

	Lck_Lock(&ep->mtx);
	if (!(oc->exp_flags & OC_EF_REFD)) {
		Lck_Unlock(&ep->mtx);
		return;
	}
	if (new_oc != NULL)
		exp_count(&QSC_C_main->n_superseded);
	if (oc->exp_flags & OC_EF_NEW) {
		// EXP_Insert finishes the removal.
		QCHECK(!(oc->exp_flags & OC_EF_POSTED));
		oc->exp_flags |= OC_EF_REMOVE;
	} else {
		exp_mail_it(oc, OC_EF_REMOVE);
	}
	Lck_Unlock(&ep->mtx);
}

void
EXP_Rearm(struct objcore *oc, qtim_real now, qtim_dur ttl, qtim_dur grace,
    qtim_dur keep)
{
	struct exp_priv *ep = exphdl;
	qtim_real when, was;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc_refcnt(oc) > 0);
	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);

	Lck_Lock(&ep->mtx);
	if (!(oc->exp_flags & OC_EF_REFD)) {
		Lck_Unlock(&ep->mtx);
		return;
	}
	Lck_Unlock(&ep->mtx);

	if (!isnan(ttl))
		exp_setf(oc->ttl, (float)(now + ttl - oc->t_origin));
	if (!isnan(grace))
		exp_setf(oc->grace, (float)grace);
	if (!isnan(keep))
		exp_setf(oc->keep, (float)keep);

	when = exp_when(oc);
	was = exp_when_of(oc);
	QSL(SLT_ExpKill, qxid_t{0}, "EXP_Rearm p=%p E=%.6f e=%.6f f=0x%x",
	    (void *)oc, was, when, oc_flags(oc));

	// A later time is not posted: the heap keeps the earlier one and the
	// core expires then.
	if (when < oc->t_origin || when < was) {
		Lck_Lock(&ep->mtx);
		if (!(oc->exp_flags & OC_EF_NEW))
			exp_mail_it(oc, OC_EF_MOVE);
		Lck_Unlock(&ep->mtx);
	}
}

/*--------------------------------------------------------------------
 * The thread's side.
 */

static void
exp_inbox(struct exp_priv *ep, struct worker *wrk, struct objcore *oc,
    unsigned flags, qtim_real now)
{
	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc_refcnt(oc) > 0);

	QSLb(wrk->qsl, SLT_ExpKill, "EXP_Inbox flg=%x p=%p e=%.6f f=0x%x",
	    flags, (void *)oc, exp_when_of(oc), oc_flags(oc));

	if (flags & OC_EF_REMOVE) {
		if (!(flags & OC_EF_INSERT)) {
			QCHECK(oc->timer_idx != QBH_NOIDX);
			QBH_delete(ep->heap, oc->timer_idx);
		}
		QCHECK(oc->timer_idx == QBH_NOIDX);
		QCHECK(oc_refcnt(oc) > 0);
		QCHECK(oc->exp_flags == 0);
		QSLb(wrk->qsl, SLT_ExpKill, "EXP_Removed x=%ju t=%.0f h=%jd",
		    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)),
		    EXP_Ttl(NULL, oc) - now, (intmax_t)oc->hits);
		ObjSendEvent(wrk, oc, OBJ_EV_EXPIRE);
		(void)HSH_DerefObjCore(wrk, &oc, 0);
		return;
	}

	if (flags & OC_EF_MOVE) {
		exp_when_set(oc, exp_when(oc));
		ObjSendEvent(wrk, oc, OBJ_EV_TTL);
	} else if (!(flags & OC_EF_INSERT)) {
		QWRONG("Objcore state wrong in inbox");
	}
	QSLb(wrk->qsl, SLT_ExpKill, "EXP_When p=%p e=%.6f f=0x%x",
	    (void *)oc, exp_when_of(oc), flags);
	if (flags & OC_EF_INSERT) {
		QCHECK(oc->timer_idx == QBH_NOIDX);
		QBH_insert(ep->heap, oc);
	} else {
		QCHECK(oc->timer_idx != QBH_NOIDX);
		QBH_reorder(ep->heap, oc->timer_idx);
	}
	QCHECK(oc->timer_idx != QBH_NOIDX);
}

static qtim_real
exp_expire(struct exp_priv *ep, struct worker *wrk, qtim_real now)
{
	struct objcore *oc;
	qtim_real when;

	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);
	oc = static_cast<struct objcore *>(QBH_root(ep->heap));
	if (oc == NULL)
		return (now + 355. / 113.);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	when = exp_when_of(oc);
	QSLb(wrk->qsl, SLT_ExpKill, "EXP_Inspect p=%p e=%.6f f=0x%x",
	    (void *)oc, when - now, oc_flags(oc));
	if (when > now)
		return (when);

	exp_count(&QSC_C_main->n_expired);
	Lck_Lock(&ep->mtx);
	QCHECK(oc->exp_flags & OC_EF_REFD);
	if (oc->exp_flags & OC_EF_POSTED) {
		// The inbox finishes it; expiring it here as well would take
		// it out of the heap and drop the reference twice.
		oc->exp_flags |= OC_EF_REMOVE;
		Lck_Unlock(&ep->mtx);
		return (0);
	}
	oc->exp_flags &= ~OC_EF_REFD;
	Lck_Unlock(&ep->mtx);

	if (!(oc_flags(oc) & OC_F_DYING))
		HSH_Kill(oc);
	QCHECK(oc->timer_idx != QBH_NOIDX);
	QBH_delete(ep->heap, oc->timer_idx);
	QCHECK(oc->timer_idx == QBH_NOIDX);
	QCHECK_OBJ_NN(oc->objhead, OBJHEAD_MAGIC);
	QSLb(wrk->qsl, SLT_ExpKill, "EXP_Expired x=%ju t=%.0f h=%jd",
	    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)),
	    EXP_Ttl(NULL, oc) - now, (intmax_t)oc->hits);
	ObjSendEvent(wrk, oc, OBJ_EV_EXPIRE);
	(void)HSH_DerefObjCore(wrk, &oc, 0);
	return (0);
}

// A core just taken from the inbox, expiry lock held: its commands.
static unsigned
exp_take_cmds(struct objcore *oc)
{
	unsigned flags;

	QCHECK_OBJ(oc, OBJCORE_MAGIC);
	QCHECK(oc_refcnt(oc) >= 1);
	exp_count(&QSC_C_main->exp_received);
	flags = oc->exp_flags;
	if (flags & OC_EF_REMOVE)
		oc->exp_flags = 0;
	else
		oc->exp_flags &= OC_EF_REFD;
	return (flags);
}

// One pass; with may_sleep the thread waits for a posting, shutdown or
// *tnext first when the inbox is empty and nothing is due.
static void
exp_step(struct exp_priv *ep, struct worker *wrk, qtim_real *tnext,
    qtim_real *t, int may_sleep)
{
	struct objcore *oc;
	unsigned flags;

	Lck_Lock(&ep->mtx);
	oc = exp_take_first(ep);
	if (oc != NULL) {
		flags = exp_take_cmds(oc);
		Lck_Unlock(&ep->mtx);
		*t = QTIM_real();
		exp_inbox(ep, wrk, oc, flags, *t);
		*tnext = 0;
		return;
	}
	if (may_sleep && *tnext > *t) {
		QSL_Flush(wrk->qsl, 0);
		Pool_Sumstat(wrk);
		(void)Lck_CondWaitUntil(&ep->condvar, &ep->mtx, *tnext);
	}
	Lck_Unlock(&ep->mtx);
	*t = QTIM_real();
	*tnext = exp_expire(ep, wrk, *t);
}

static int
object_cmp(void *priv, const void *a, const void *b)
{
	const struct objcore *aa, *bb;

	(void)priv;
	QCAST_OBJ_NN(aa, static_cast<const struct objcore *>(a),
	    OBJCORE_MAGIC);
	QCAST_OBJ_NN(bb, static_cast<const struct objcore *>(b),
	    OBJCORE_MAGIC);
	return (exp_when_of(aa) < exp_when_of(bb));
}

static void
object_update(void *priv, void *p, unsigned u)
{
	struct objcore *oc;

	(void)priv;
	QCAST_OBJ_NN(oc, static_cast<struct objcore *>(p), OBJCORE_MAGIC);
	oc->timer_idx = u;
}

static void *
exp_thread(struct worker *wrk, void *priv)
{
	struct exp_priv *ep;
	qtim_real t = 0, tnext = 0;

	QCAST_OBJ_NN(ep, static_cast<struct exp_priv *>(priv),
	    EXP_PRIV_MAGIC);
	ep->wrk = wrk;
	QSL_Setup(ep->qsl, NULL, 0);
	wrk->qsl = ep->qsl;
	ep->heap = QBH_new(NULL, object_cmp, object_update);
	QCHECK_NN(ep->heap);
	while (!exp_shutdown.load())
		exp_step(ep, wrk, &tnext, &t, 1);
	QSL_Flush(wrk->qsl, 0);
	wrk->qsl = NULL;
	return (NULL);
}

qtim_real
exp_pass(struct worker *wrk)
{
	struct exp_priv *ep = exphdl;
	qtim_real t = 0, tnext = 0;

	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);
	QCHECK(exp_no_thread);
	exp_step(ep, wrk, &tnext, &t, 0);
	return (tnext);
}

int
exp_pass_inbox(struct worker *wrk)
{
	struct exp_priv *ep = exphdl;
	struct objcore *oc;
	unsigned flags;

	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);
	QCHECK(exp_no_thread);
	Lck_Lock(&ep->mtx);
	oc = exp_take_first(ep);
	if (oc == NULL) {
		Lck_Unlock(&ep->mtx);
		return (0);
	}
	flags = exp_take_cmds(oc);
	Lck_Unlock(&ep->mtx);
	exp_inbox(ep, wrk, oc, flags, QTIM_real());
	return (1);
}

qtim_real
exp_pass_expire(struct worker *wrk)
{
	struct exp_priv *ep = exphdl;

	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);
	QCHECK(exp_no_thread);
	return (exp_expire(ep, wrk, QTIM_real()));
}

struct objcore *
exp_heap_top(void)
{
	QCHECK_OBJ_NN(exphdl, EXP_PRIV_MAGIC);
	QCHECK_NN(exphdl->heap);
	return (static_cast<struct objcore *>(QBH_root(exphdl->heap)));
}

/*--------------------------------------------------------------------
 * Start and stop.
 */

void
EXP_Init(void)
{
	struct exp_priv *ep;
	pthread_t pt;

	ep = static_cast<struct exp_priv *>(calloc(1, sizeof *ep));
	QCHECK_NN(ep);
	ep->magic = EXP_PRIV_MAGIC;
	Lck_New(&ep->mtx, lck_exp);
	ep->inbox_first = NULL;
	ep->inbox_last = &ep->inbox_first;
	QPTOK(pthread_cond_init(&ep->condvar, NULL));
	if (exp_no_thread) {
		ep->heap = QBH_new(NULL, object_cmp, object_update);
		QCHECK_NN(ep->heap);
		exphdl = ep;
		return;
	}
	// The thread waits on the lock until the state is published.
	Lck_Lock(&ep->mtx);
	WRK_BgThread(&pt, "cache-exp", exp_thread, ep);
	exphdl = ep;
	ep->thread = pt;
	Lck_Unlock(&ep->mtx);
}

void
EXP_Shutdown(void)
{
	struct exp_priv *ep = exphdl;
	void *status;

	QCHECK_OBJ_NN(ep, EXP_PRIV_MAGIC);
	Lck_Lock(&ep->mtx);
	exp_shutdown.store(1);
	QPTOK(pthread_cond_signal(&ep->condvar));
	Lck_Unlock(&ep->mtx);
	if (exp_no_thread)
		return;
	QCHECK(ep->thread != 0);
	QPTOK(pthread_join(ep->thread, &status));
	QCHECK(status == NULL);
	ep->thread = 0;
}
