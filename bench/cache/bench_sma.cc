// Cost of a malloc store's segments as a ratio to the heap calls they wrap:
// sma_alloc and sma_free pairs against malloc and free pairs of the same
// sizes, timed in the same run.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "qlck.h"
#include "qmgt.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"

#include "objcache_env.h"
#include "storage/storage.h"

namespace {

const int N = 200000;

struct stevedore *
sma_store(void)
{
	static struct stevedore *stv;
	static char arg[] = "";
	char *av[] = { arg, nullptr };

	if (stv != nullptr)
		return (stv);
	objcache_env();
	stv = static_cast<struct stevedore *>(calloc(1, sizeof *stv));
	memcpy(stv, &sma_stevedore, sizeof *stv);
	stv->ident = "bench";
	stv->init(stv, 1, av);
	stv->open(stv);
	return (stv);
}

void
BM_Sma_alloc_free_vs_malloc_free(benchmark::State &state)
{
	struct stevedore *stv = sma_store();
	std::vector<size_t> sizes(N);
	std::mt19937 rng(1);
	double t_sma = 0, t_heap = 0;

	for (auto &s : sizes)
		s = 64 + rng() % 65536;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (size_t s : sizes) {
			struct storage *st = stv->sml_alloc(stv, s);
			benchmark::DoNotOptimize(st);
			stv->sml_free(st);
		}
		t_sma += bench_since(t0);
		t0 = std::chrono::steady_clock::now();
		for (size_t s : sizes) {
			void *p = malloc(s);
			benchmark::DoNotOptimize(p);
			free(p);
		}
		t_heap += bench_since(t0);
	}
	state.counters["sma_vs_malloc"] = t_sma / t_heap;
}

}  // namespace

BENCHMARK(BM_Sma_alloc_free_vs_malloc_free)->Iterations(5);
