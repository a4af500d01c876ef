/*
 * Code: bin/quorland/cache/cache_{pool,wrk}.cc
 *
 * Worker threads and thread pools: the task record and priorities, the
 * worker's context, the pool record and the calls that hand work to pools. */
#ifndef QWRK_H
#define QWRK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qwrk-t.h"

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

struct qsb;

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

/* Accepts a pool; non-zero while it has a thread to spare for waiting on
 * one quiet connection: no queued work and more idle threads than it keeps
 * in reserve (so new work still finds one without the pool growing). A
 * pool without threads of its own (its tasks run on the caller's thread)
 * always has. Read without the pool lock: a hint, not a promise. */
int Pool_Spare(const struct pool *pp);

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
