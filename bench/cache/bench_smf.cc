// Cost of a file store's chunks as a ratio to a malloc store's segments:
// smf_alloc and smf_free pairs of 1 to 31 pages against malloc-store pairs
// of the same sizes, timed in the same run.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qstv.h"

#include "objcache_env.h"
#include "storage/storage.h"

namespace {

const int N = 200000;

struct stevedore *
bench_store(const struct stevedore *proto, const char *ident,
    std::vector<std::string> args)
{
	struct stevedore *stv;
	std::vector<char *> av;

	objcache_env();
	stv = static_cast<struct stevedore *>(calloc(1, sizeof *stv));
	memcpy(stv, proto, sizeof *stv);
	stv->ident = ident;
	for (auto &a : args)
		av.push_back(strdup(a.c_str()));
	av.push_back(nullptr);
	stv->init(stv, (int)args.size(), av.data());
	stv->open(stv);
	return (stv);
}

void
BM_Smf_alloc_free_vs_sma(benchmark::State &state)
{
	static struct stevedore *smf, *sma;
	std::vector<size_t> sizes(N);
	std::mt19937 rng(1);
	size_t pg = (size_t)getpagesize();
	double t_smf = 0, t_sma = 0;

	if (smf == nullptr) {
		char dir[] = "/tmp/smf_bench.XXXXXX";
		if (mkdtemp(dir) == nullptr)
			abort();
		// A directory: the store's file is unlinked at once.
		smf = bench_store(&smf_stevedore, "bench_smf", {dir, "64M"});
		sma = bench_store(&sma_stevedore, "bench_sma", {""});
		(void)rmdir(dir);
	}
	for (auto &s : sizes)
		s = (1 + rng() % 31) * pg;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (size_t s : sizes) {
			struct storage *st = smf->sml_alloc(smf, s);
			benchmark::DoNotOptimize(st);
			smf->sml_free(st);
		}
		t_smf += bench_since(t0);
		t0 = std::chrono::steady_clock::now();
		for (size_t s : sizes) {
			struct storage *st = sma->sml_alloc(sma, s);
			benchmark::DoNotOptimize(st);
			sma->sml_free(st);
		}
		t_sma += bench_since(t0);
	}
	state.counters["smf_vs_sma"] = t_smf / t_sma;
}

}  // namespace

BENCHMARK(BM_Smf_alloc_free_vs_sma)->Iterations(5);
