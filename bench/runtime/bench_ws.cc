// Workspace allocation: WS_Alloc of small sizes against a bare rounded
// pointer bump over the same block, as a ratio measured in the same run.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "qws.h"

namespace {

constexpr unsigned ws_len = 64 * 1024;
constexpr unsigned sizes[8] = {1, 7, 16, 24, 3, 40, 12, 8};

// What an allocation costs at the least: round up to 8 and advance.
struct bump {
	char *s, *f, *e;
	void *alloc(unsigned n)
	{
		size_t r = (n + 7) & ~(size_t)7;
		if (r > (size_t)(e - f))
			return (nullptr);
		char *p = f;
		f += r;
		return (p);
	}
};

void
BM_ws_alloc_vs_bump(benchmark::State &state)
{
	void *mem = aligned_alloc(8, ws_len);
	struct ws ws;
	bump b = {static_cast<char *>(mem), static_cast<char *>(mem),
	    static_cast<char *>(mem) + ws_len - 8};
	double t_ws = 0, t_bump = 0;
	const int rounds = 2000;

	WS_Init(&ws, "req", mem, ws_len);
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			unsigned i = 0;
			void *p;
			while ((p = WS_Alloc(&ws, sizes[i++ & 7])) != nullptr)
				benchmark::DoNotOptimize(p);
			WS_Rollback(&ws, 0);
		}
		auto t1 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			unsigned i = 0;
			void *p;
			while ((p = b.alloc(sizes[i++ & 7])) != nullptr)
				benchmark::DoNotOptimize(p);
			b.f = b.s;
			benchmark::ClobberMemory();
		}
		auto t2 = std::chrono::steady_clock::now();
		t_ws += std::chrono::duration<double>(t1 - t0).count();
		t_bump += std::chrono::duration<double>(t2 - t1).count();
	}
	state.counters["ws_alloc_vs_pointer_bump"] = t_ws / t_bump;
	free(mem);
}

}  // namespace

BENCHMARK(BM_ws_alloc_vs_bump)->Unit(benchmark::kMillisecond)->Iterations(3);
