/* Worker threads and thread pools: the task record and priorities, the
 * worker's context, the pool record and the calls that hand work to pools. */
#ifndef QWRK_H
#define QWRK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qlck.h"
#include "qqueue.h"
#include "qsc.h"
#include "qsl.h"
#include "qtim.h"
#include "qws.h"
#include "qxid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct worker;
struct objhead;
struct objcore;
struct qcl;
struct q1l;
struct wrk_qpi;
struct mempool;
struct waiter;
struct qsb;

#ifdef __cplusplus
#  define QWRK__ASSERT(name, cond)	static_assert(cond, #name)
#else
#  define QWRK__ASSERT(name, cond)	\
	typedef char qwrk__assert_##name[(cond) ? 1 : -1]
#endif

/*--------------------------------------------------------------------
 * Tasks.
 */

typedef void task_func_t(struct worker *wrk, void *priv);

/* Owned by the submitter and linked in place while queued: it must stay
 * valid until the task has run. */
struct pool_task {
	QTAILQ_ENTRY(pool_task)	list;
	task_func_t		*func;
	void			*priv;
};

QWRK__ASSERT(pool_task_size, sizeof(struct pool_task) == 32);

QTAILQ_HEAD(taskhead, pool_task);

enum task_prio {
	TASK_QUEUE_BO = 0,
	TASK_QUEUE_RUSH = 1,
	TASK_QUEUE_REQ = 2,
	TASK_QUEUE_STR = 3,
	TASK_QUEUE_QCA = 4,
	TASK_QUEUE_BG = 5,
	TASK_QUEUE_RESERVE = TASK_QUEUE_BG,
	TASK_QUEUE__END = 6
};

/* Number of real queues: background work is never queued. */
#define TASK_QUEUES	TASK_QUEUE_BG

/*--------------------------------------------------------------------
 * The worker: one per thread, built on that thread's stack.
 */

/* A worker's run of transaction ids, refilled from the global counter. */
struct qxid_pool {
	uint64_t	next;
	uint32_t	count;
};

struct worker_priv {
	uint32_t		magic;
#define WORKER_PRIV_MAGIC	0x3047db99
	struct objhead		*nobjhead;
	struct objcore		*nobjcore;
	void			*nhashpriv;
	struct qxid_pool	qxid_pool;
	struct qcl		*qcl;
};

struct worker {
	uint32_t		magic;
#define WORKER_MAGIC		0x6391adcf
	int32_t			strangelove;
	struct worker_priv	*wpriv;
	struct pool		*pool;
	struct QSC_main_wrk	*stats;
	struct qsl_log		*qsl;

	struct pool_task	task;

	qtim_real		lastused;

	struct q1l		*q1l;

	pthread_cond_t		cond;

	struct ws		aws[1];

	unsigned		cur_method;
	unsigned		seen_methods;

	struct wrk_qpi		*qpi;
};

/*--------------------------------------------------------------------
 * Thread pools.
 */

struct poolsock;
QTAILQ_HEAD(poolsockhead, poolsock);

/* The pool lock guards everything from nidle on, except the memory pools
 * and the waiter. `die` is written with release and read with acquire. */
struct pool {
	uint32_t		magic;
#define POOL_MAGIC		0x606658fa
	QTAILQ_ENTRY(pool)	list;
	struct poolsockhead	poolsocks;

	int			die;
	pthread_cond_t		herder_cond;
	pthread_t		herder_thr;

	struct lock		mtx;
	unsigned		nidle;
	struct taskhead		idle_queue;
	struct taskhead		queues[TASK_QUEUES];
	unsigned		nthr;
	/* Threads that may still touch the pool: a retired thread leaves
	 * only when it has taken its kiss of death. */
	unsigned		nlive;
	unsigned		lqueue;
	uintmax_t		ndequeued;
	struct QSC_main_pool	stats;
	struct QSC_main_wrk	*a_stat;
	struct QSC_main_wrk	*b_stat;

	struct mempool		*mpl_req;
	struct mempool		*mpl_sess;
	struct waiter		*waiter;
};

/* Start record of a background thread. */
typedef void *bgthread_t(struct worker *wrk, void *priv);

/*--------------------------------------------------------------------
 * Functions.
 */

/* Accepts a pool, a task with its function set and a priority below
 * TASK_QUEUE__END; returns 0 when an idle thread took it or it was queued,
 * -1 when refused (background work without a thread, or the queue limit for
 * REQ and STR), 1 when a scheduled "debug.reqpool.fail" hit a REQ task. */
int Pool_Task(struct pool *pp, struct pool_task *task, enum task_prio prio);

/* Accepts the calling worker, a priority, a function and arg_len (> 0)
 * bytes at arg to copy; returns 1 when another idle thread runs it, 0 when
 * the calling thread runs it after its current task. Never refuses. */
int Pool_Task_Arg(struct worker *wrk, enum task_prio prio, task_func_t *func,
    const void *arg, size_t arg_len);

/* Accepts a task and a priority; hands it to the next pool in turn and
 * returns Pool_Task's result, or -1 when there is no pool. */
int Pool_Task_Any(struct pool_task *task, enum task_prio prio);

/* Accepts a worker serving many requests in one task: folds its counters
 * into the pool when due and counts one more task. */
void WRK_AddStat(struct worker *wrk);

/* Accepts a worker; folds its private counters into the global ones and
 * zeroes them. */
void Pool_Sumstat(const struct worker *wrk);

/* Accepts a worker; as Pool_Sumstat if the statistics lock is free at once.
 * Returns 1 if folded, 0 if not. */
int Pool_TrySumstat(const struct worker *wrk);

/* Accepts the number of objects one purge removed; counts the purge. */
void Pool_PurgeStat(unsigned nobj);

/* Accepts where to store the thread id, a name that outlives the thread, a
 * function and its argument; starts a joinable background thread running
 * func with a worker of its own. Failure asserts. */
void WRK_BgThread(pthread_t *thr, const char *name, bgthread_t *func,
    void *priv);

/* Checks the thread_pool_min parameter and registers the worker's
 * thread-pool debug command. */
void WRK_Init(void);

/* Creates the statistics and pool-list locks and the herder of pools;
 * returns once the first pool has an idle worker thread. */
void Pool_Init(void);

/* Accepts a panic buffer; writes the pools' section of a panic report. */
void pan_pool(struct qsb *qsb);

/* Accepts a worker and marker bits (none of the low 51 bits set); returns
 * the next transaction id with those markers. */
qxid_t QXID_Get(struct worker *wrk, uint64_t mask);

#ifdef __cplusplus
}
#endif

#endif /* QWRK_H */
