/*
 * Code: none
 *
 * Worker threads and thread pools, their records: the task record and
 * priorities, the worker's context and the pool record. */
#ifndef QWRK_T_H
#define QWRK_T_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qlck-t.h"
#include "qqueue.h"
#include "qsc-t.h"
#include "qtim-t.h"
#include "qws-t.h"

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
struct qsl_log;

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
	/* a task that will wait on its client for a request body: after
	 * the acceptor, so that slow uploads do not hold up new clients */
	TASK_QUEUE_BODY = 5,
	TASK_QUEUE_BG = 6,
	TASK_QUEUE_RESERVE = 5,
	TASK_QUEUE__END = 7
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

#ifdef __cplusplus
}
#endif

#endif /* QWRK_T_H */
