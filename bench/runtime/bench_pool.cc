// Cost of handing a task to a pool's worker thread and waiting for it, as a
// ratio to a bare condition-variable round trip between two threads.
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "qlck.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"
#include "qthr.h"
#include "qwrk.h"

#include "cache/cache_pool.h"
#include "bench_env.h"

namespace {

// Handoffs timed per benchmark iteration, for the baseline and for the pool alike; the nanosecond
// counters divide by it too.
const int N = 20000;

struct params pool_par;

// Other benchmarks of this program may have set up the log already.
void
init_once(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	THR_InitKeys();
	// A null QSC_C_main is taken to mean that no log exists yet. The sizes and cache_param are set
	// before QSM_Init() runs.
	if (QSC_C_main == NULL) {
		pool_par.qsl_space = 4 * 1024 * 1024;
		pool_par.qsl_buffer = 16 * 1024;
		pool_par.qsl_reclen = 255;
		cache_param = &pool_par;
		heritage.qsm_fd = bench_scratch_dir("pool_bench");
		QSM_Init();
	}
	if (lck_perpool == NULL)
		LCK_Init();
	// Written through cache_param, so the values land in whichever params struct is installed,
	// which may be another benchmark's.
	cache_param->workspace_thread = 16384;
	cache_param->wthread_min = 5;
	cache_param->wthread_stats_rate = 10;
	if (wstat_mtx.priv == NULL)
		Lck_New(&wstat_mtx, lck_wstat);
}

// Baseline: one job slot, one thread, a condition variable each way.
struct pingpong {
	pthread_mutex_t	mtx = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t	to_thr = PTHREAD_COND_INITIALIZER;
	pthread_cond_t	to_main = PTHREAD_COND_INITIALIZER;
	int		job = 0;
	int		done = 0;
	int		stop = 0;

	static void *run(void *priv) {
		pingpong *p = static_cast<pingpong *>(priv);

		// The mutex is held except inside pthread_cond_wait(), so a job posted between the test
		// and the wait cannot be missed.
		pthread_mutex_lock(&p->mtx);
		while (!p->stop) {
			if (p->job) {
				p->job = 0;
				p->done = 1;
				pthread_cond_signal(&p->to_main);
			} else
				pthread_cond_wait(&p->to_thr, &p->mtx);
		}
		pthread_mutex_unlock(&p->mtx);
		return (NULL);
	}
};

// A pool made by hand with one worker thread and no herder.
struct bench_pool {
	struct pool	pp;
	pthread_mutex_t	mtx = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t	cond = PTHREAD_COND_INITIALIZER;
	int		done = 0;

	static void *thread(void *priv) {
		THR_Init();
		WRK_Thread(static_cast<struct pool *>(priv), 0,
		    cache_param->workspace_thread);
		return (NULL);
	}
	// Runs on the pool's worker thread. Setting done under mtx lets the benchmark thread test it
	// and go to sleep without losing the signal.
	static void task(struct worker *, void *priv) {
		bench_pool *b = static_cast<bench_pool *>(priv);

		pthread_mutex_lock(&b->mtx);
		b->done = 1;
		pthread_cond_signal(&b->cond);
		pthread_mutex_unlock(&b->mtx);
	}
};

void
BM_Pool_Task_vs_cond_pingpong(benchmark::State &state)
{
	// Static because the detached threads go on using both objects after this function returns.
	static bench_pool bp;
	static pingpong pp;
	// With no fixed iteration count the library may call this function several times; the pool and
	// both threads are made on the first call only.
	static bool started;
	struct pool_task t;
	pthread_t thr;
	double t_pool = 0, t_cv = 0;
	int i;

	init_once();
	if (!started) {
		started = true;
		memset(&bp.pp, 0, sizeof bp.pp);
		bp.pp.magic = POOL_MAGIC;
		Lck_New(&bp.pp.mtx, lck_perpool);
		QTAILQ_INIT(&bp.pp.idle_queue);
		for (i = 0; i < TASK_QUEUES; i++)
			QTAILQ_INIT(&bp.pp.queues[i]);
		pthread_cond_init(&bp.pp.herder_cond, NULL);
		bp.pp.a_stat = static_cast<struct QSC_main_wrk *>(
		    calloc(1, sizeof *bp.pp.a_stat));
		// With no herder to count threads, the one created below is entered by hand.
		bp.pp.nthr = 1;
		pthread_create(&thr, NULL, bench_pool::thread, &bp.pp);
		pthread_detach(thr);
		pthread_create(&thr, NULL, pingpong::run, &pp);
		pthread_detach(thr);
		// Wait until the worker has registered as idle, so that its startup is not timed. The
		// count is read under the pool's lock.
		while (1) {
			Lck_Lock(&bp.pp.mtx);
			i = bp.pp.nidle;
			Lck_Unlock(&bp.pp.mtx);
			if (i)
				break;
			usleep(1000);
		}
	}
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (i = 0; i < N; i++) {
			pthread_mutex_lock(&pp.mtx);
			pp.job = 1;
			pthread_cond_signal(&pp.to_thr);
			// The flag decides, not the wakeup: a spurious return waits again, and an answer
			// already given skips the wait.
			while (!pp.done)
				pthread_cond_wait(&pp.to_main, &pp.mtx);
			pp.done = 0;
			pthread_mutex_unlock(&pp.mtx);
		}
		t_cv += bench_since(t0);

		t0 = std::chrono::steady_clock::now();
		for (i = 0; i < N; i++) {
			// The same task struct serves each handoff; it is refilled only after done shows that
			// the previous task function ran.
			t.func = bench_pool::task;
			t.priv = &bp;
			(void)Pool_Task(&bp.pp, &t, TASK_QUEUE_BO);
			pthread_mutex_lock(&bp.mtx);
			while (!bp.done)
				pthread_cond_wait(&bp.cond, &bp.mtx);
			bp.done = 0;
			pthread_mutex_unlock(&bp.mtx);
		}
		t_pool += bench_since(t0);
	}
	state.counters["pool_over_cond"] = t_pool / t_cv;
	// Total seconds become nanoseconds per handoff: 0.3 s over one iteration gives 1e9 * 0.3 /
	// 20000 = 15000.
	state.counters["pool_ns"] = 1e9 * t_pool /
	    ((double)N * (double)state.iterations());
	state.counters["cond_ns"] = 1e9 * t_cv /
	    ((double)N * (double)state.iterations());
}

// Wall time, because the main thread spends much of each round trip asleep, which its CPU time
// would not show.
BENCHMARK(BM_Pool_Task_vs_cond_pingpong)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
