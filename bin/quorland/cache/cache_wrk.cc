// Worker threads and the hand-over of tasks to pools: priorities, the idle
// reserve, statistics folding, background threads and transaction ids.

#include <alloca.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qas.h"
#include "qcli.h"
#include "qcl.h"
#include "qclicmd.h"
#include "qhsh.h"
#include "qlck.h"
#include "qmgt.h"
#include "qpi.h"
#include "qrt.h"
#include "qsc.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qwcli.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "cache/cache_pool.h"

// Runs the threads of the pools and decides where a task goes. Pool_Task hands a task to an idle
// thread or puts it on one of the pool's priority queues; pool_work, the loop of a pool thread,
// takes from those queues or sleeps until it is given a task, then also runs what the task leaves
// in the thread's own slot. Counts flow from a thread's private block to its pool's active block
// and on to QSC_C_main under wstat_mtx. Where both locks are needed, wstat_mtx is taken before the
// pool's mtx.
struct lock wstat_mtx;
struct lock pool_mtx;
struct poolhead pools = QTAILQ_HEAD_INITIALIZER(pools);
struct lock qxid_lock;
uint64_t qxid_base = 1;
uint32_t qxid_chunk = 32768;

// Set on the CLI thread, consumed bit by bit by REQ submissions.
static std::atomic<uint64_t> reqpoolfail;

// Rounds up to a multiple of 16: 100 becomes 115, and clearing the low four bits leaves 112.
#define PRNDUP(x)	(((x) + 15) & ~(size_t)15)

/*--------------------------------------------------------------------
 * Transaction ids.
 */

qxid_t
QXID_Get(struct worker *wrk, uint64_t mask)
{
	struct qxid_pool *v;
	qxid_t r;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(wrk->wpriv, WORKER_PRIV_MAGIC);
	// The mask may only use bits 51 and up; the lower ones belong to the number.
	QCHECK((mask & ((1ULL<<51)-1)) == 0);
	v = &wrk->wpriv->qxid_pool;
	// Ids come from a private range, so the lock is taken once per chunk. With base 1 and chunk
	// 32768 this worker gets 1 to 32768 and the next one starts at 32769. A range that runs past
	// QXID_MAX is dropped there and a new one fetched; since the base then went back to 1, the
	// loop ends.
	while (v->count == 0 || v->next > QXID_MAX) {
		Lck_Lock(&qxid_lock);
		// A base of 0 (settable by hand) would hand out "no transaction".
		if (qxid_base == 0)
			qxid_base = 1;
		v->next = qxid_base;
		v->count = qxid_chunk > 0 ? qxid_chunk : 1;
		if (qxid_base + v->count > QXID_MAX)
			qxid_base = 1;
		else
			qxid_base += v->count;
		Lck_Unlock(&qxid_lock);
	}
	v->count--;
	QCHECK(v->next > 0);
	r.qxid = v->next | mask;
	v->next++;
	return (r);
}

/*--------------------------------------------------------------------
 * Statistics.
 */

void
Pool_Sumstat(const struct worker *wrk)
{

	Lck_Lock(&wstat_mtx);
	QSC_main_Summ_wrk(QSC_C_main, wrk->stats);
	Lck_Unlock(&wstat_mtx);
	// Cleared without the lock, as the block belongs to the calling thread. Leaving the counts in
	// place would add them again at the next fold.
	memset(wrk->stats, 0, sizeof *wrk->stats);
}

int
Pool_TrySumstat(const struct worker *wrk)
{

	// Nonzero means the lock is busy: the counts stay in the private block for a later try.
	if (Lck_Trylock(&wstat_mtx))
		return (0);
	QSC_main_Summ_wrk(QSC_C_main, wrk->stats);
	Lck_Unlock(&wstat_mtx);
	memset(wrk->stats, 0, sizeof *wrk->stats);
	return (1);
}

void
Pool_PurgeStat(unsigned nobj)
{

	Lck_Lock(&wstat_mtx);
	QSC_C_main->n_purges++;
	QSC_C_main->n_obj_purged += nobj;
	Lck_Unlock(&wstat_mtx);
}

// Folds the thread's private block into its pool's active block when due;
// returns whether a task is pending.
static int
wrk_addstat(const struct worker *wrk, const struct pool_task *tp, int locked)
{
	struct pool *pp;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	pp = wrk->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	if (locked) {
		QCHECK(Lck__Held(&pp->mtx));
		QCHECK(Lck__Owned(&pp->mtx));
	}
	// A busy thread folds only after wthread_stats_rate tasks, to spare the pool's lock; one about
	// to go idle (tp null) folds whatever it has, since it may sleep for long.
	if (wrk->stats->summs >= PAR(wthread_stats_rate) ||
	    (tp == NULL && wrk->stats->summs > 0)) {
		if (!locked)
			Lck_Lock(&pp->mtx);
		// A nonzero summs in the active block is what tells pool_work that there is something to
		// pass on.
		pp->a_stat->summs++;
		QSC_main_Summ_wrk_wrk(pp->a_stat, wrk->stats);
		memset(wrk->stats, 0, sizeof *wrk->stats);
		if (!locked)
			Lck_Unlock(&pp->mtx);
	}
	return (tp != NULL);
}

void
WRK_AddStat(struct worker *wrk)
{

	(void)wrk_addstat(wrk, &wrk->task, 0);
	// Counted after the fold, which clears the block, so this unit belongs to the next round.
	wrk->stats->summs++;
}

void
pool_stat_summ(struct worker *wrk, void *priv)
{
	struct QSC_main_wrk *src;
	struct pool *pp;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	pp = wrk->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QCHECK_NN(priv);
	// The block was the pool's active one until pool_work swapped it out, so nobody else adds to
	// it now and it can be read and cleared without the pool's lock.
	src = static_cast<struct QSC_main_wrk *>(priv);

	Lck_Lock(&wstat_mtx);
	QSC_main_Summ_wrk(QSC_C_main, src);
	Lck_Lock(&pp->mtx);
	QSC_main_Summ_pool(QSC_C_main, &pp->stats);
	memset(&pp->stats, 0, sizeof pp->stats);
	Lck_Unlock(&pp->mtx);
	Lck_Unlock(&wstat_mtx);

	memset(src, 0, sizeof *src);
	Lck_Lock(&pp->mtx);
	// The pool has two blocks, and b_stat stays null while one is being folded. That keeps a
	// second thread from starting a fold until the block is handed back here, already cleared.
	QCHECK_Z(pp->b_stat);
	pp->b_stat = src;
	Lck_Unlock(&pp->mtx);
}

/*--------------------------------------------------------------------
 * Hand-over.
 */

unsigned
pool_reserve(void)
{
	uint64_t lim, min, res;

	min = PAR(wthread_min);
	res = PAR(wthread_reserve);
	if (res == 0) {
		// With no reserve set, a twentieth of the minimum plus one: 100 threads give 6.
		lim = min / 20 + 1;
	} else {
		// A set reserve is capped at 95% of the minimum: with 100 threads, 200 becomes 95 while 50
		// stays 50.
		lim = min * 950 / 1000;
		if (lim > res)
			lim = res;
	}
	if (lim < TASK_QUEUE_RESERVE)
		return (TASK_QUEUE_RESERVE);
	return ((unsigned)lim);
}

// The most recently idle thread, if enough stay idle for priority prio;
// taken out of the idle queue. Pool lock held.
static struct worker *
pool_getidleleast(struct pool *pp, enum task_prio prio)
{
	struct pool_task *pt;
	struct worker *wrk;

	QCHECK(prio < TASK_QUEUE__END);
	Lck_AssertHeld(&pp->mtx);
	// The higher the prio number, the more threads must stay idle. With a reserve of 10, prio 3
	// needs more than 6 idle threads, while prio 0 needs just one. As nidle is above zero past
	// this test, the queue cannot be empty.
	if (pp->nidle <= (pool_reserve() * (unsigned)prio / 5))
		return (NULL);
	pt = QTAILQ_FIRST(&pp->idle_queue);
	QCHECK_NN(pt);
	QCHECK_Z(pt->func);
	QCAST_OBJ_NN(wrk, static_cast<struct worker *>(pt->priv), WORKER_MAGIC);
	QTAILQ_REMOVE(&pp->idle_queue, pt, list);
	pool_store_u(&pp->nidle, pp->nidle - 1);
	return (wrk);
}

int
Pool_Spare(const struct pool *pp)
{

	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	// Read without the pool's lock, so the answer is a hint that may be outdated by the time the
	// caller acts on it. A pool without threads counts as spare.
	if (pool_load_u(&pp->nthr) == 0)
		return (1);
	return (pool_load_u(&pp->lqueue) == 0 &&
	    pool_load_u(&pp->nidle) > pool_reserve());
}

// Returns 0 when the task was given to a thread or queued, -1 when it was refused and 1 when a
// scheduled failure hit it. After a nonzero return the task has not been taken and stays the
// caller's to deal with.
int
Pool_Task(struct pool *pp, struct pool_task *task, enum task_prio prio)
{
	struct worker *wrk;
	uint64_t old;
	qxid_t none = {0};
	unsigned lim;

	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QCHECK_NN(task);
	QCHECK_NN(task->func);
	QCHECK(prio < TASK_QUEUE__END);

	if (prio == TASK_QUEUE_REQ) {
		// Each scheduled failure must hit exactly one submission.
		old = reqpoolfail.load(std::memory_order_relaxed);
		// Takes the lowest bit and shifts the rest down. From 5 (binary 101) three submissions see
		// 1, 0, 1: fail, pass, fail. A failed exchange reloads old, so two submitters never
		// consume the same bit.
		while (old != 0 && !reqpoolfail.compare_exchange_weak(old,
		    old >> 1, std::memory_order_relaxed))
			continue;
		if (old & 1) {
			QSL(SLT_Debug, none,
			    "Failing due to reqpoolfail (next= 0x%jx)",
			    (uintmax_t)(old >> 1));
			return (1);
		}
	}

	Lck_Lock(&pp->mtx);

	wrk = pool_getidleleast(pp, prio);
	if (wrk != NULL) {
		QCHECK_Z(wrk->task.func);
		wrk->task.func = task->func;
		wrk->task.priv = task->priv;
		// Signalled under the lock: once it is released the thread may
		// run the task, go idle, be retired and destroy its condition.
		QPTOK(pthread_cond_signal(&wrk->cond));
		Lck_Unlock(&pp->mtx);
		return (0);
	}

	// Background work is never queued: it gets an idle thread at once or is turned down.
	if (prio == TASK_QUEUE_BG) {
		Lck_Unlock(&pp->mtx);
		return (-1);
	}

	if (prio == TASK_QUEUE_REQ || prio == TASK_QUEUE_STR ||
	    prio == TASK_QUEUE_BODY) {
		lim = PAR(wthread_max) + PAR(wthread_queue_limit);
		// Queued tasks and threads count together. With a maximum of 5000 and a queue limit of 20,
		// a pool of 1000 threads refuses once 4020 tasks wait. The remaining priorities are queued
		// without this limit.
		if (pp->lqueue + pool_load_u(&pp->nthr) >= lim) {
			if (prio == TASK_QUEUE_REQ)
				pp->stats.sess_dropped++;
			else
				pp->stats.req_dropped++;
			Lck_Unlock(&pp->mtx);
			return (-1);
		}
	}

	pp->stats.sess_queued++;
	pool_store_u(&pp->lqueue, pp->lqueue + 1);
	// The caller's own struct is linked in, not a copy, so it must stay valid until a thread has
	// dequeued it. In the idle-thread case above only func and priv were copied.
	QTAILQ_INSERT_TAIL(&pp->queues[prio], task, list);
	QPTOK(pthread_cond_signal(&pp->herder_cond));
	Lck_Unlock(&pp->mtx);
	return (0);
}

// Returns 1 if an idle thread got the task, or 0 if it was put in the caller's own slot, to run
// once the caller's current task returns. Nothing is queued or refused.
int
Pool_Task_Arg(struct worker *wrk, enum task_prio prio, task_func_t *func,
    const void *arg, size_t arg_len)
{
	struct worker *wrk2;
	struct pool *pp;
	int retval;
	void *p;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(func);
	QCHECK_NN(arg);
	QCHECK(arg_len > 0);
	QCHECK(arg_len <= UINT32_MAX);
	pp = wrk->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);

	Lck_Lock(&pp->mtx);
	wrk2 = pool_getidleleast(pp, prio);
	if (wrk2 != NULL)
		retval = 1;
	else {
		wrk2 = wrk;
		retval = 0;
	}
	// The caller must not already have given itself a task, as this would overwrite it.
	QCHECK_Z(wrk2->task.func);
	QCHECK(arg_len <= WS_ReserveSize(wrk2->aws, (unsigned)arg_len));
	p = WS_Reservation(wrk2->aws);
	// The argument is copied into the workspace of the thread that will run it, so the caller's
	// copy may go. An idle thread cannot wake up and use its workspace meanwhile, because the
	// pool's lock is held.
	memcpy(p, arg, arg_len);
	WS_Release(wrk2->aws, (unsigned)arg_len);
	wrk2->task.func = func;
	wrk2->task.priv = p;
	if (retval)
		QPTOK(pthread_cond_signal(&wrk2->cond));
	Lck_Unlock(&pp->mtx);
	return (retval);
}

int
Pool_Task_Any(struct pool_task *task, enum task_prio prio)
{
	struct pool *pp, *first;

	Lck_Lock(&pool_mtx);
	pp = first = QTAILQ_FIRST(&pools);
	while (pp != NULL) {
		// Moving each pool tried to the tail spreads tasks in turn: with A, B, C the next calls
		// start at B, then C.
		QTAILQ_REMOVE(&pools, pp, list);
		QTAILQ_INSERT_TAIL(&pools, pp, list);
		// A dying pool takes no new work; at least one pool lives.
		if (!pool_dying(pp))
			break;
		pp = QTAILQ_FIRST(&pools);
		if (pp == first)
			break;
	}
	Lck_Unlock(&pool_mtx);
	if (pp == NULL)
		return (-1);
	// The pool lock is never taken with pool_mtx held.
	return (Pool_Task(pp, task, prio));
}

/*--------------------------------------------------------------------
 * The worker thread.
 */

void
pool_kiss_of_death(struct worker *wrk, void *priv)
{
	(void)wrk;
	(void)priv;
}

static void
wrk_qcl_rel(struct worker *wrk)
{

	if (wrk->wpriv->qcl != NULL)
		QCL_Rel(&wrk->wpriv->qcl);
}

static void
pool_work(struct worker *wrk, struct pool *pp)
{
	struct pool_task *tp, tpx;
	qtim_real tmo, now;
	unsigned i, reserve;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wrk->pool = pp;
	while (1) {
		// Rolled back only between rounds, so an argument that Pool_Task_Arg put in this workspace
		// lives until the whole chain of tasks is done.
		WS_Rollback(wrk->aws, 0);
		QCHECK_Z(wrk->qsl);

		tp = NULL;
		Lck_Lock(&pp->mtx);
		reserve = pool_reserve();
		for (i = 0; i < TASK_QUEUES; i++) {
			// Lower priorities are served only while enough other threads are idle. With a reserve
			// of 10, queue 2 needs 4 idle threads; queue 0 is looked at even with none.
			if (pp->nidle < (reserve * i) / 5)
				break;
			tp = QTAILQ_FIRST(&pp->queues[i]);
			if (tp != NULL) {
				pool_store_u(&pp->lqueue, pp->lqueue - 1);
				__atomic_store_n(&pp->ndequeued,
				    pp->ndequeued - 1, __ATOMIC_RELAXED);
				QTAILQ_REMOVE(&pp->queues[i], tp, list);
				break;
			}
		}

		if (tp != NULL) {
			(void)wrk_addstat(wrk, tp, 1);
			// Copied under the lock, because the queued struct is the submitter's and may be
			// reused or freed once the task runs.
			tpx = *tp;
			tp = &tpx;
			wrk->stats->summs++;
		} else {
			(void)wrk_addstat(wrk, NULL, 1);
			if (pp->b_stat != NULL && pp->a_stat->summs) {
				tpx.func = pool_stat_summ;
				tpx.priv = pp->a_stat;
				pp->a_stat = pp->b_stat;
				pp->b_stat = NULL;
				tp = &tpx;
			}
		}

		if (tp == NULL) {
			if (isnan(wrk->lastused))
				wrk->lastused = QTIM_real();
			now = wrk->lastused;
			// An empty func marks the thread as free, and priv leads pool_getidleleast from the
			// queue entry back to the worker.
			wrk->task.func = NULL;
			wrk->task.priv = wrk;
			// Put at the head, where pool_getidleleast takes from, so the longest idle threads
			// gather at the tail.
			QTAILQ_INSERT_HEAD(&pp->idle_queue, &wrk->task, list);
			pool_store_u(&pp->nidle, pp->nidle + 1);
			do {
				// A thread holding a qcl reference wakes after a while to drop it; one without
				// sleeps until signalled. The debug modes shorten the wait to a second.
				if (DO_DEBUG(DBG_QCLREL) && pp->b_stat == NULL &&
				    pp->a_stat->summs)
					tmo = now + 1.;
				else if (wrk->wpriv->qcl == NULL)
					tmo = INFINITY;
				else if (DO_DEBUG(DBG_QTC_MODE))
					tmo = now + 1.;
				else
					tmo = now + 60.;
				(void)Lck_CondWaitUntil(&wrk->cond, &pp->mtx, tmo);
				if (wrk->task.func != NULL) {
					// The giver already took us off the idle queue.
					tpx = wrk->task;
					tp = &tpx;
					wrk->stats->summs++;
				} else if (pp->b_stat != NULL &&
				    pp->a_stat->summs) {
					// Nobody gave this thread a task, so it must leave the idle queue itself
					// before it unlocks, or it could be handed one while folding.
					QTAILQ_REMOVE(&pp->idle_queue, &wrk->task,
					    list);
					QCHECK(pp->nidle > 0);
					pool_store_u(&pp->nidle, pp->nidle - 1);
					tpx.func = pool_stat_summ;
					tpx.priv = pp->a_stat;
					pp->a_stat = pp->b_stat;
					pp->b_stat = NULL;
					tp = &tpx;
				} else {
					wrk_qcl_rel(wrk);
					now = QTIM_real();
				}
			} while (tp == NULL);
		}
		// The function is a marker recognised by its address; its empty body is not run.
		if (tp->func == pool_kiss_of_death) {
			// The unlock is this thread's last touch of the pool.
			QCHECK(pp->nlive > 0);
			pool_store_u(&pp->nlive, pp->nlive - 1);
			Lck_Unlock(&pp->mtx);
			break;
		}
		Lck_Unlock(&pp->mtx);

		// Busy from the task it took to its return to the idle queue,
		// the tasks it gives itself on the way included.
		(void)__atomic_fetch_add(&QSC_C_main->threads_busy, 1,
		    __ATOMIC_RELAXED);
		do {
			// Cleared before the call, so that a func found here afterwards was set by the task
			// itself.
			memset(&wrk->task, 0, sizeof wrk->task);
			QCHECK(wrk->pool == pp);
			QCHECK_NN(tp->func);
			tp->func(wrk, tp->priv);
			if (DO_DEBUG(DBG_QCLREL))
				wrk_qcl_rel(wrk);
			tpx = wrk->task;
			tp = &tpx;
			// A task the thread gave itself is a task run too: its
			// counts must be folded when the thread goes idle.
			if (tp->func != NULL)
				wrk->stats->summs++;
		} while (tp->func != NULL);
		(void)__atomic_fetch_sub(&QSC_C_main->threads_busy, 1,
		    __ATOMIC_RELAXED);

		if (WS_Overflowed(wrk->aws))
			wrk->stats->ws_thread_overflow++;
		wrk->seen_methods = 0;
	}
	wrk->pool = NULL;
}

void
WRK_Thread(struct pool *qp, size_t stacksize, unsigned thread_workspace)
{
	// The worker, its counts and both workspaces live on this thread's stack, so no pointer to
	// them may be used after the return.
	struct worker *w, ww;
	struct worker_priv wpriv[1];
	struct QSC_main_wrk ds;
	size_t wslen, qpilen;
	void *ws, *qpi;
	qxid_t none = {0};

	QCHECK_OBJ_NN(qp, POOL_MAGIC);
	(void)stacksize;
	wslen = PRNDUP((size_t)thread_workspace);
	qpilen = PRNDUP(qpi_wrk_len);
	QCHECK(wslen <= UINT32_MAX);
	ws = alloca(wslen);
	qpi = alloca(qpilen);

	w = &ww;
	QINIT_OBJ(w, WORKER_MAGIC);
	QINIT_OBJ(wpriv, WORKER_PRIV_MAGIC);
	w->wpriv = wpriv;
	memset(&ds, 0, sizeof ds);
	w->stats = &ds;
	w->lastused = NAN;

	THR_SetName("cache-worker");
	THR_SetWorker(w);
	QPTOK(pthread_cond_init(&w->cond, NULL));
	WS_Init(w->aws, "wrk", ws, (unsigned)wslen);
	QPI_wrk_init(w, qpi, qpilen);
	QCHECK_NN(w->qpi);

	QSL(SLT_WorkThread, none, "%p start", (void *)w);

	pool_work(w, qp);

	QSL(SLT_WorkThread, none, "%p end", (void *)w);
	w->pool = NULL;
	// pool_work may come back with a qcl reference still held from the last task.
	wrk_qcl_rel(w);
	QPTOK(pthread_cond_destroy(&w->cond));
	HSH_Cleanup(w);
	// Comes after the cleanup so that counts made there are kept, and goes straight to the global
	// block because the thread has left its pool.
	Pool_Sumstat(w);
	THR_SetWorker(NULL);
}

/*--------------------------------------------------------------------
 * Background threads.
 */

struct bgthread {
	uint32_t	magic;
#define BGTHREAD_MAGIC	0x23b5152b
	const char	*name;
	bgthread_t	*func;
	void		*priv;
};

// Gives the function a worker of its own for as long as it runs. No pool is attached here, and
// both WRK_AddStat and Pool_Task_Arg demand one.
static void *
wrk_bgthread(void *arg)
{
	struct bgthread *bt;
	struct worker wrk;
	struct worker_priv wpriv[1];
	struct QSC_main_wrk ds;
	void *r;

	QCAST_OBJ_NN(bt, static_cast<struct bgthread *>(arg), BGTHREAD_MAGIC);
	THR_SetName(bt->name);
	THR_Init();
	QINIT_OBJ(&wrk, WORKER_MAGIC);
	QINIT_OBJ(wpriv, WORKER_PRIV_MAGIC);
	wrk.wpriv = wpriv;
	memset(&ds, 0, sizeof ds);
	wrk.stats = &ds;

	r = bt->func(&wrk, bt->priv);
	HSH_Cleanup(&wrk);
	Pool_Sumstat(&wrk);
	// The thread's name is the caller's string, not ours: only the
	// record goes.
	bt->magic = 0;
	free(bt);
	return (r);
}

void
WRK_BgThread(pthread_t *thr, const char *name, bgthread_t *func, void *priv)
{
	struct bgthread *bt;

	QCHECK_NN(thr);
	QCHECK_NN(name);
	QCHECK_NN(func);
	// On the heap because the new thread may read it after this call has returned; that thread
	// frees it. The name is kept by pointer and must outlive the thread.
	bt = static_cast<struct bgthread *>(calloc(1, sizeof *bt));
	QMISSING_NN(bt);
	bt->magic = BGTHREAD_MAGIC;
	bt->name = name;
	bt->func = func;
	bt->priv = priv;
	QPTOK(pthread_create(thr, NULL, wrk_bgthread, bt));
}

/*--------------------------------------------------------------------
 * Debug command.
 */

static void
debug_reqpoolfail(struct cli *cli, const char * const *av, void *priv)
{
	uint64_t u = 0;
	unsigned i;

	(void)cli;
	(void)priv;
	// Position i in the word sets bit i, for the submission after i others: "fsf" gives 5.
	// Characters beyond the 64th are ignored, and the new pattern replaces what was left of an
	// earlier one.
	for (i = 0; av[2][i] != '\0' && i < 64; i++)
		if (av[2][i] == 'f' || av[2][i] == 'F')
			u |= (uint64_t)1 << i;
	reqpoolfail.store(u, std::memory_order_relaxed);
}

static struct cli_proto debug_cmds[] = {
	{ CLICMD_DEBUG_REQPOOLFAIL, "d", debug_reqpoolfail, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

void
WRK_Init(void)
{

	// pool_reserve never returns less than TASK_QUEUE_RESERVE, so a smaller minimum could not even
	// fill the reserve.
	QCHECK(PAR(wthread_min) >= TASK_QUEUE_RESERVE);
	CLI_AddFuncs(debug_cmds);
}
