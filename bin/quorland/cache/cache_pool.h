// Worker-internal side of the thread pools: what the task code and the
// herders share (locks, the pool list, the reserve, the worker thread body).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qmgt.h"
#include "qwrk.h"

QTAILQ_HEAD(poolhead, pool);

// Created by Pool_Init. Lock order: wstat_mtx before a pool's mtx; pool_mtx
// is never held together with a pool's mtx.
extern struct lock wstat_mtx;
extern struct lock pool_mtx;
extern struct poolhead pools;		// guarded by pool_mtx
extern pthread_t thr_pool_herder;

// The global transaction-id counter; the start-up creates qxid_lock
// (Lck_New(&qxid_lock, lck_qxid)) before any thread calls QXID_Get.
extern struct lock qxid_lock;
extern uint64_t qxid_base;		// guarded by qxid_lock
extern uint32_t qxid_chunk;		// guarded by qxid_lock
#define QXID_MAX	999999999999998ULL

// The number of idle threads a pool keeps back for higher priorities,
// from the live parameters.
unsigned pool_reserve(void);

// Runs the worker thread's life on the calling thread (which the pool's
// herder created with a stack of stacksize bytes).
void WRK_Thread(struct pool *qp, size_t stacksize, unsigned thread_workspace);

// The mark a herder puts into a retiring thread's slot; never runs.
task_func_t pool_kiss_of_death;
// Folds a pool's statistics block (priv) into the global counters.
task_func_t pool_stat_summ;

// Set by the session module: non-zero while the pool has a live session or
// request item or a connection parked in its waiter. A dying pool is not
// reaped while it answers so. Null: only threads and queued work count.
extern int (*pool_busy)(const struct pool *pp);

// What another module keeps per pool. Made, in the order the parts were
// added, once the pool's first thread is idle and before the pool is
// listed; killed when the pool is told to die; reaped, latest part first,
// after its herder has ended. Any slot may be null.
struct pool_part {
	void	(*made)(struct pool *pp, unsigned pool_no);
	void	(*kill)(struct pool *pp);
	void	(*reap)(struct pool *pp);
};

// Start-up, before Pool_Init: every pool made from then on gets the part.
// The worker's pools have the session module's memory pools and waiter,
// then the acceptor's accept tasks; the pool tests run without either.
void Pool_AddPart(const struct pool_part *part);
extern const struct pool_part SES_pool_part;	// cache_session_pool.cc
extern const struct pool_part QCA_pool_part;	// cache_acceptor.cc

// Reads of fields that other threads write under the pool lock.
static inline unsigned
pool_load_u(const unsigned *p)
{
	return (__atomic_load_n(p, __ATOMIC_RELAXED));
}

static inline void
pool_store_u(unsigned *p, unsigned v)
{
	__atomic_store_n(p, v, __ATOMIC_RELAXED);
}

static inline int
pool_dying(const struct pool *pp)
{
	return (__atomic_load_n(&pp->die, __ATOMIC_ACQUIRE));
}
