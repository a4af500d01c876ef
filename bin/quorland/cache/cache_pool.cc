// Thread pools and their herders: the herder of pools keeps the number of
// pools right, each pool's herder breeds, retires and watches its threads.

#include <errno.h>
#include <math.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qca.h"
#include "qlck.h"
#include "qpan.h"
#include "qmgt.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "cache/cache_pool.h"

pthread_t thr_pool_herder;
int (*pool_busy)(const struct pool *pp);

// Start record of a worker thread; freed by the thread when it ends.
struct pool_info {
	uint32_t	magic;
#define POOL_INFO_MAGIC	0x4e4442d3
	size_t		stacksize;
	struct pool	*qp;
};

// Global counters changed here; Pool_Init reads `pools` without a lock,
// and threads_limited is counted while the pool's lock is held, where
// pool_mtx may not be taken.
static void
main_add(uint64_t *p, int64_t d)
{
	(void)__atomic_fetch_add(p, (uint64_t)d, __ATOMIC_RELAXED);
}

static unsigned
pool_nthr(const struct pool *pp)
{
	return (pool_load_u(&pp->nthr));
}

/*--------------------------------------------------------------------
 * Breeding a worker thread.
 */

static void *
pool_thread(void *priv)
{
	struct pool_info *pi;

	QCAST_OBJ_NN(pi, static_cast<struct pool_info *>(priv),
	    POOL_INFO_MAGIC);
	THR_Init();
	WRK_Thread(pi->qp, pi->stacksize, PAR(workspace_thread));
	QFINI_OBJ(pi);
	free(pi);
	return (NULL);
}

// *ahead: the threads bred since the herder last gave the processor up.
// It gives it up once it has bred as many as tasks are queued: a new
// thread takes a queued task once it runs, and a herder that yields after
// each thread, among the many threads that a burst of connections keeps
// busy, waits its turn for every one of them while the queue grows.
static void
pool_breed(struct pool *qp, unsigned *ahead)
{
	pthread_t tp;
	pthread_attr_t tp_attr;
	struct pool_info *pi;
	qxid_t none = {0};
	int rc;

	QPTOK(pthread_attr_init(&tp_attr));
	QPTOK(pthread_attr_setdetachstate(&tp_attr, PTHREAD_CREATE_DETACHED));

	// A stack of 4294967295 bytes means the system's default.
	if ((size_t)PAR(wthread_stacksize) != 4294967295UL)
		QPTOK(pthread_attr_setstacksize(&tp_attr,
		    (size_t)PAR(wthread_stacksize)));

	pi = static_cast<struct pool_info *>(calloc(1, sizeof *pi));
	QMISSING_NN(pi);
	pi->magic = POOL_INFO_MAGIC;
	QPTOK(pthread_attr_getstacksize(&tp_attr, &pi->stacksize));
	pi->qp = qp;

	Lck_Lock(&qp->mtx);
	pool_store_u(&qp->nlive, qp->nlive + 1);
	Lck_Unlock(&qp->mtx);
	rc = pthread_create(&tp, &tp_attr, pool_thread, pi);
	if (rc != 0) {
		Lck_Lock(&qp->mtx);
		pool_store_u(&qp->nlive, qp->nlive - 1);
		Lck_Unlock(&qp->mtx);
		QFINI_OBJ(pi);
		free(pi);
		QSL(SLT_Debug, none, "Create worker thread failed %d %s",
		    rc, strerror(rc));
		Lck_Lock(&pool_mtx);
		main_add(&QSC_C_main->threads_failed, 1);
		Lck_Unlock(&pool_mtx);
		QTIM_sleep(PAR(wthread_fail_delay));
	} else {
		pool_store_u(&qp->nthr, qp->nthr + 1);
		Lck_Lock(&pool_mtx);
		main_add(&QSC_C_main->threads, 1);
		main_add(&QSC_C_main->threads_created, 1);
		Lck_Unlock(&pool_mtx);
		if (PAR(wthread_add_delay) > 0) {
			QTIM_sleep(PAR(wthread_add_delay));
		} else if (++*ahead >= pool_load_u(&qp->lqueue)) {
			*ahead = 0;
			(void)sched_yield();
		}
	}

	QPTOK(pthread_attr_destroy(&tp_attr));
}

/*--------------------------------------------------------------------
 * A pool's herder.
 */

// A dying pool may be reaped only when nothing can reach it any more: no
// threads (retired ones gone from it too), no queued work, and no live
// session, request or parked connection (their memory pools and the
// waiter refuse to go otherwise). Takes the pool's lock: never call it
// with pool_mtx held.
static int
pool_quiet(const struct pool *pp)
{

	return (pool_nthr(pp) == 0 && pool_load_u(&pp->lqueue) == 0);
}

static int
pool_drained(struct pool *pp)
{
	int r;

	if (!pool_quiet(pp))
		return (0);
	Lck_Lock(&pp->mtx);
	r = pp->nlive == 0 && pp->lqueue == 0;
	Lck_Unlock(&pp->mtx);
	return (r && (pool_busy == NULL || !pool_busy(pp)));
}

static void *
pool_herder(void *priv)
{
	struct pool *pp;
	struct pool_task *pt;
	struct worker *wrk;
	qtim_dur delay, wd;
	qtim_real t_idle;
	qtim_mono dqt = 0, now;
	uintmax_t dq = (uintmax_t)1 << 31, ndq;
	unsigned min, nthr, ahead = 0;
	int wait_res = 0, bo_empty, die;
	qxid_t none = {0};

	QCAST_OBJ_NN(pp, static_cast<struct pool *>(priv), POOL_MAGIC);
	THR_SetName("pool_herder");
	THR_Init();

	while (1) {
		die = pool_dying(pp);
		if (die && pool_drained(pp))
			break;

		// Watchdog on the BO queue. Its emptiness is read under the
		// lock; the counters the herder only needs recent values of.
		Lck_Lock(&pp->mtx);
		bo_empty = QTAILQ_EMPTY(&pp->queues[TASK_QUEUE_BO]);
		Lck_Unlock(&pp->mtx);
		ndq = __atomic_load_n(&pp->ndequeued, __ATOMIC_RELAXED);
		if (bo_empty) {
			dq = ndq + 1;
		} else if (dq != ndq) {
			dq = ndq;
			dqt = QTIM_mono();
		} else {
			now = QTIM_mono();
			wd = PAR(wthread_watchdog);
			if (now - dqt > wd) {
				QSL(SLT_Error, none,
				    "Pool Herder: Queue does not move ql=%u dt=%f",
				    pool_load_u(&pp->lqueue), now - dqt);
				QWRONG("Worker Pool Queue does not move"
				    " - see thread_pool_watchdog parameter");
			}
		}

		min = die ? 0 : PAR(wthread_min);
		nthr = pool_nthr(pp);

		if (nthr < min || (pool_load_u(&pp->lqueue) > 0 &&
		    nthr < PAR(wthread_max))) {
			pool_breed(pp, &ahead);
			continue;
		}

		ahead = 0;
		delay = PAR(wthread_timeout);

		if (nthr > min) {
			t_idle = QTIM_real() - PAR(wthread_timeout);
			Lck_Lock(&pp->mtx);
			pt = QTAILQ_LAST(&pp->idle_queue, taskhead);
			if (pt != NULL) {
				QCHECK(pp->nidle > 0);
				QCHECK_Z(pt->func);
				QCAST_OBJ_NN(wrk,
				    static_cast<struct worker *>(pt->priv),
				    WORKER_MAGIC);
				if (die || wrk->lastused < t_idle ||
				    nthr > PAR(wthread_max)) {
					QTAILQ_REMOVE(&pp->idle_queue, pt, list);
					pool_store_u(&pp->nidle,
					    pp->nidle - 1);
					pt->func = pool_kiss_of_death;
					QPTOK(pthread_cond_signal(&wrk->cond));
					Lck_Unlock(&pp->mtx);
					pool_store_u(&pp->nthr, pp->nthr - 1);
					Lck_Lock(&pool_mtx);
					main_add(&QSC_C_main->threads, -1);
					main_add(&QSC_C_main->threads_destroyed,
					    1);
					Lck_Unlock(&pool_mtx);
					delay = PAR(wthread_destroy_delay);
				} else {
					delay = wrk->lastused - t_idle;
					Lck_Unlock(&pp->mtx);
					delay = fmax(delay,
					    PAR(wthread_destroy_delay));
				}
			} else {
				Lck_Unlock(&pp->mtx);
				delay = fmax(PAR(wthread_timeout),
				    PAR(wthread_destroy_delay));
			}
		}

		if (die) {
			QTIM_sleep(delay < 2. ? 0.01 : 1.);
			continue;
		}

		Lck_Lock(&pp->mtx);
		if (pp->lqueue == 0) {
			if (DO_DEBUG(DBG_QTC_MODE))
				delay = 0.5;
			wait_res = Lck_CondWaitTimeout(&pp->herder_cond,
			    &pp->mtx, fmin(fmax(delay, 0.), 3600.));
		} else if (pool_nthr(pp) >= PAR(wthread_max)) {
			if (wait_res != ETIMEDOUT)
				main_add(&QSC_C_main->threads_limited, 1);
			wait_res = Lck_CondWaitTimeout(&pp->herder_cond,
			    &pp->mtx, 1.);
		}
		Lck_Unlock(&pp->mtx);
	}
	return (NULL);
}

/*--------------------------------------------------------------------
 * Making a pool.
 */

// Added on the CLI thread before the herders start; only read after.
#define POOL_PARTS_MAX	4
static const struct pool_part *pool_parts[POOL_PARTS_MAX];
static unsigned pool_nparts;

void
Pool_AddPart(const struct pool_part *part)
{

	QCHECK_NN(part);
	// Start-up code may run more than once in a test process.
	for (unsigned u = 0; u < pool_nparts; u++)
		if (pool_parts[u] == part)
			return;
	QCHECK(pool_nparts < POOL_PARTS_MAX);
	pool_parts[pool_nparts++] = part;
}

static struct pool *
pool_mkpool(unsigned pool_no)
{
	struct pool *pp;
	int i;

	pp = static_cast<struct pool *>(calloc(1, sizeof *pp));
	if (pp == NULL)
		return (NULL);
	pp->magic = POOL_MAGIC;
	pp->a_stat = static_cast<struct QSC_main_wrk *>(
	    calloc(1, sizeof *pp->a_stat));
	QMISSING_NN(pp->a_stat);
	pp->b_stat = static_cast<struct QSC_main_wrk *>(
	    calloc(1, sizeof *pp->b_stat));
	QMISSING_NN(pp->b_stat);

	Lck_New(&pp->mtx, lck_perpool);
	QTAILQ_INIT(&pp->poolsocks);
	QTAILQ_INIT(&pp->idle_queue);
	for (i = 0; i < TASK_QUEUES; i++)
		QTAILQ_INIT(&pp->queues[i]);
	QPTOK(pthread_cond_init(&pp->herder_cond, NULL));
	QPTOK(pthread_create(&pp->herder_thr, NULL, pool_herder, pp));

	while (1) {
		Lck_Lock(&pp->mtx);
		i = QTAILQ_EMPTY(&pp->idle_queue);
		Lck_Unlock(&pp->mtx);
		if (!i)
			break;
		QTIM_sleep(0.01);
	}

	for (unsigned u = 0; u < pool_nparts; u++)
		if (pool_parts[u]->made != NULL)
			pool_parts[u]->made(pp, pool_no);

	Lck_Lock(&pool_mtx);
	QTAILQ_INSERT_TAIL(&pools, pp, list);
	main_add(&QSC_C_main->pools, 1);
	Lck_Unlock(&pool_mtx);
	return (pp);
}

static void
pool_reap(struct pool *pp)
{

	QPTOK(pthread_join(pp->herder_thr, NULL));
	QPTOK(pthread_cond_destroy(&pp->herder_cond));
	free(pp->a_stat);
	free(pp->b_stat);
	for (unsigned u = pool_nparts; u-- > 0; )
		if (pool_parts[u]->reap != NULL)
			pool_parts[u]->reap(pp);
	Lck_Delete(&pp->mtx);
	QFINI_OBJ(pp);
	free(pp);
}

/*--------------------------------------------------------------------
 * The herder of pools.
 */

static void *
pool_poolherder(void *priv)
{
	unsigned nwq;
	struct pool *pp, *ppx;
	uint64_t u;
	qxid_t none = {0};
	int die;

	(void)priv;
	THR_SetName("pool_poolherder");
	THR_Init();

	nwq = 0;
	while (1) {
		if (nwq < PAR(wthread_pools)) {
			if (pool_mkpool(nwq) != NULL) {
				nwq++;
				continue;
			}
		} else if (nwq > PAR(wthread_pools) &&
		    EXPERIMENT(EXPERIMENT_DROP_POOLS)) {
			Lck_Lock(&pool_mtx);
			pp = QTAILQ_FIRST(&pools);
			QCHECK_OBJ_NN(pp, POOL_MAGIC);
			QTAILQ_REMOVE(&pools, pp, list);
			QTAILQ_INSERT_TAIL(&pools, pp, list);
			die = pool_dying(pp);
			if (!die)
				nwq--;
			Lck_Unlock(&pool_mtx);
			if (!die) {
				QSL(SLT_Debug, none, "XXX Kill Pool %p",
				    (void *)pp);
				__atomic_store_n(&pp->die, 1, __ATOMIC_RELEASE);
				for (unsigned u = 0; u < pool_nparts; u++)
					if (pool_parts[u]->kill != NULL)
						pool_parts[u]->kill(pp);
				// Under the pool lock, so the herder cannot
				// miss it between its test and its wait.
				Lck_Lock(&pp->mtx);
				QPTOK(pthread_cond_signal(&pp->herder_cond));
				Lck_Unlock(&pp->mtx);
			}
		}
		QTIM_sleep(1.);

		u = 0;
		ppx = NULL;
		Lck_Lock(&pool_mtx);
		QTAILQ_FOREACH(pp, &pools, list) {
			QCHECK_OBJ_NN(pp, POOL_MAGIC);
			if (pool_dying(pp) && pool_quiet(pp))
				ppx = pp;
			u += pool_load_u(&pp->lqueue);
		}
		Lck_Unlock(&pool_mtx);
		// Only this thread unlinks pools, so ppx stays valid; its own
		// lock is taken only now that pool_mtx is free.
		if (ppx != NULL && pool_drained(ppx)) {
			Lck_Lock(&pool_mtx);
			QTAILQ_REMOVE(&pools, ppx, list);
			main_add(&QSC_C_main->pools, -1);
			Lck_Unlock(&pool_mtx);
			pool_reap(ppx);
		}
		__atomic_store_n(&QSC_C_main->thread_queue_len, u,
		    __ATOMIC_RELAXED);
	}
	return (NULL);
}

/*--------------------------------------------------------------------
 * Start-up and panic.
 */

static void
pool_pan_dump(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)ptr;
	(void)aux;
	(void)label;
	pan_pool(qsb);
}

void
Pool_Init(void)
{
	PAN_AddDumper(PAN_DUMP_POOLS, pool_pan_dump);

	Lck_New(&wstat_mtx, lck_wstat);
	Lck_New(&pool_mtx, lck_wq);
	QPTOK(pthread_create(&thr_pool_herder, NULL, pool_poolherder, NULL));
	while (!__atomic_load_n(&QSC_C_main->pools, __ATOMIC_RELAXED))
		QTIM_sleep(0.01);
}

void
pan_pool(struct qsb *qsb)
{
	struct pool *pp;

	QSB_cat(qsb, "pools = {\n");
	QSB_indent(qsb, 2);
	QTAILQ_FOREACH(pp, &pools, list) {
		if (PAN__DumpStruct(qsb, 1, 1, pp, "POOL_MAGIC", POOL_MAGIC,
		    "pool"))
			continue;
		// No locks: the worker is dying, and they may be held.
		QSB_printf(qsb, "nidle = %u,\n", pool_load_u(&pp->nidle));
		QSB_printf(qsb, "nthr = %u,\n", pool_load_u(&pp->nthr));
		QSB_printf(qsb, "lqueue = %u\n", pool_load_u(&pp->lqueue));
		PAN_CloseStruct(qsb);
	}
	PAN_CloseStruct(qsb);
}
