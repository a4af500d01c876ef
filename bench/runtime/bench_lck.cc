// Costs of the counted lock and the memory pool as ratios to what they wrap:
// a bare pthread mutex, and malloc with free, timed in the same run.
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
#include "qmpl.h"
#include "qsc.h"
#include "qsmw.h"
#include "qthr.h"

#include "bench_env.h"

namespace {

const int N = 1000000;

struct params lck_par;

// Other benchmarks of this program may set up the log first (which makes
// the segment writer); use theirs when present, else make one.
void
init_once(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	THR_InitKeys();
	if (cache_param == NULL)
		cache_param = &lck_par;
	if (heritage.proc_qsmw == NULL) {
		heritage.proc_qsmw = QSMW_New(bench_scratch_dir("lck_bench"),
		    0640, QSMW_INDEX_NAME);
	}
	if (lck_mempool == NULL)
		lck_mempool = Lck_CreateClass(NULL, "mempool");
}

void
BM_counted_lock_vs_mutex(benchmark::State &state)
{
	static struct QSC_lck cls;
	struct lock l = {};
	pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
	double t_lck = 0, t_mtx = 0;

	init_once();
	Lck__New(&l, &cls, "lck_bench");
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < N; i++) {
			Lck_Lock(&l);
			Lck_Unlock(&l);
		}
		t_lck += bench_since(t0);
		t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < N; i++) {
			pthread_mutex_lock(&m);
			benchmark::ClobberMemory();
			pthread_mutex_unlock(&m);
		}
		t_mtx += bench_since(t0);
	}
	Lck_Delete(&l);
	state.counters["counted_vs_bare_mutex"] = t_lck / t_mtx;
}

void
BM_mempool_vs_malloc(benchmark::State &state)
{
	static volatile struct poolparam pp = { 10, 100, 10. };
	static volatile unsigned cur = 1024;
	static struct mempool *mpl;
	double t_mpl = 0, t_mal = 0;
	unsigned sz;

	init_once();
	// Kept for the life of the process: another benchmark may replace
	// the segment writer its counters belong to.
	if (mpl == NULL)
		mpl = MPL_New("bench", &pp, &cur);
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < N; i++) {
			void *p = MPL_Get(mpl, &sz);
			benchmark::DoNotOptimize(p);
			MPL_Free(mpl, p);
		}
		t_mpl += bench_since(t0);
		t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < N; i++) {
			void *p = malloc(cur - MPL_HEADER);
			benchmark::DoNotOptimize(p);
			free(p);
		}
		t_mal += bench_since(t0);
	}
	state.counters["mpl_vs_malloc"] = t_mpl / t_mal;
}

}  // namespace

BENCHMARK(BM_counted_lock_vs_mutex)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_mempool_vs_malloc)->Unit(benchmark::kMillisecond)->Iterations(3);
