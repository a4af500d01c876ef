// Test set-up for the thread pools: a parameter block with small values
// written straight into it, the log and counters, latched tasks, and pools
// whose session and accept parts are empty (those modules test themselves).
#ifndef POOL_ENV_H
#define POOL_ENV_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qas.h"
#include "qca.h"
#include "qlck.h"
#include "qmgt.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "cache/cache_pool.h"
#include "support/qsl_env.h"
#include "support/test_wait.h"

// Parameters change under running threads, as when the manager sets them.
template <typename T, typename V>
static inline void
par_set(T *p, V v)
{
	T x = (T)v;

	__atomic_store(p, &x, __ATOMIC_RELAXED);
}
#define SETPAR(f, v)	par_set(&cache_param->f, v)

static void
pool_test_params(void)
{
	SETPAR(workspace_thread, 16384);
	SETPAR(wthread_stacksize, 4294967295UL);
	SETPAR(wthread_pools, 1);
	SETPAR(wthread_min, 5);
	SETPAR(wthread_max, 50);
	SETPAR(wthread_reserve, 0);
	SETPAR(wthread_timeout, 300);
	SETPAR(wthread_watchdog, 60);
	SETPAR(wthread_destroy_delay, 1);
	SETPAR(wthread_add_delay, 0);
	SETPAR(wthread_fail_delay, 0.2);
	SETPAR(wthread_stats_rate, 10);
	SETPAR(wthread_queue_limit, 20);
}

class PoolEnv : public ::testing::Environment {
public:
	void SetUp() override {
		THR_InitKeys();
		qsl_test_init();
		LCK_Init();
		Lck_New(&qxid_lock, lck_qxid);
		pool_test_params();
		// Debug records are what the reqpoolfail test reads back.
		cache_param->qsl_mask[SLT_Debug >> 3] &=
		    (uint8_t)~(0x80U >> (SLT_Debug & 7));
		QAS_Fail_Func = qsl_test_rm_dir;
	}
};
static auto *pool_env = ::testing::AddGlobalTestEnvironment(new PoolEnv);

// Pools start once per process; tests then steer them through the live
// parameters.
static bool pools_started;

static inline void
pools_start(void)
{

	if (!pools_started) {
		pools_started = true;
		Pool_Init();
	}
}

static inline struct pool *
first_pool(void)
{
	struct pool *pp;

	Lck_Lock(&pool_mtx);
	pp = QTAILQ_FIRST(&pools);
	Lck_Unlock(&pool_mtx);
	return (pp);
}

struct pool_snap {
	unsigned	nidle;
	unsigned	nthr;
	unsigned	lqueue;
};

static inline pool_snap
snap(struct pool *pp)
{
	pool_snap s;

	Lck_Lock(&pp->mtx);
	s.nidle = pp->nidle;
	s.nthr = pool_load_u(&pp->nthr);
	s.lqueue = pp->lqueue;
	Lck_Unlock(&pp->mtx);
	return (s);
}

// Gauges and thread counters of MAIN that the herders keep.
#define MAIN_GAUGE(f)	__atomic_load_n(&QSC_C_main->f, __ATOMIC_RELAXED)

// A counter that folds add up, read under the statistics lock.
#define MAIN_SUMMED(f)	main_summed(&QSC_C_main->f)
static inline uint64_t
main_summed(const uint64_t *p)
{
	uint64_t v;

	Lck_Lock(&wstat_mtx);
	v = *p;
	Lck_Unlock(&wstat_mtx);
	return (v);
}

static inline bool
wait_for(const std::function<bool()> &pred, double tmo)
{
	qtim_mono end = QTIM_mono() + test_wait_cap(tmo);

	while (!pred()) {
		if (QTIM_mono() > end)
			return (false);
		usleep(2000);
	}
	return (true);
}

// A task that holds its worker until released; like real tasks it notes
// the time it last worked.
struct latch_task {
	struct pool_task	task;
	std::atomic<int>	started{0};
	std::atomic<int>	go{0};
	std::atomic<int>	done{0};
	std::atomic<struct worker *> wrk{nullptr};

	latch_task() {
		memset(&task, 0, sizeof task);
		task.func = run;
		task.priv = this;
	}
	static void run(struct worker *w, void *priv) {
		latch_task *lt = static_cast<latch_task *>(priv);

		lt->wrk = w;
		lt->started = 1;
		while (!lt->go)
			usleep(1000);
		w->lastused = QTIM_real();
		lt->done = 1;
	}
	void release(void) { go = 1; }
};

// Every task of l has begun on a thread of its own.
static inline bool
all_started(std::vector<latch_task> &l, double tmo = 5)
{
	return (wait_for([&] {
		for (auto &t : l)
			if (!t.started)
				return (false);
		return (true);
	}, tmo));
}

// Tasks must be over before their records go.
static inline bool
all_done(std::vector<latch_task> &l, double tmo = 5)
{
	return (wait_for([&] {
		for (auto &t : l)
			if (!t.done)
				return (false);
		return (true);
	}, tmo));
}

#endif // POOL_ENV_H
