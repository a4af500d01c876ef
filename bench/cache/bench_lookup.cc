// Hits in the hash back-ends over 1,000,000 heads: each hit is a look-up
// of an existing digest (head locked and referenced) and the drop of that
// reference. Reports critbit's throughput with 8 threads against 1 thread
// and its time per hit against classic's (below 1: critbit is faster),
// timed in the same run.
#include <stdlib.h>
#include <string.h>

#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qhsh.h"
#include "qlck.h"
#include "qsc.h"
#include "qwrk.h"

#include "hash/hash_critbit.h"
#include "objcache_env.h"

namespace {

const size_t NHEADS = 1000000;
const size_t NHITS = 1000000;	// per run, spread over the threads

typedef std::array<uint8_t, 32> digest_t;

struct bwrk {
	struct worker		wrk[1];
	struct worker_priv	wpriv[1];
	struct QSC_main_wrk	stats[1];

	bwrk() {
		memset(wrk, 0, sizeof wrk);
		memset(wpriv, 0, sizeof wpriv);
		memset(stats, 0, sizeof stats);
		wrk->magic = WORKER_MAGIC;
		wpriv->magic = WORKER_PRIV_MAGIC;
		wrk->wpriv = wpriv;
		wrk->stats = stats;
	}
};

std::vector<digest_t> &
digests(void)
{
	static std::vector<digest_t> ds;
	std::mt19937_64 rng(7);

	if (ds.empty()) {
		ds.resize(NHEADS);
		for (auto &d : ds)
			for (size_t i = 0; i < 32; i += 8) {
				uint64_t x = rng();
				memcpy(d.data() + i, &x, 8);
			}
	}
	return (ds);
}

// The back-end started and filled with one head per digest, once.
const struct hash_slinger *
filled(const struct hash_slinger *hs)
{
	static bool done[2];
	unsigned i = hs == &hcb_slinger ? 0 : 1;
	bwrk w;

	if (done[i])
		return (hs);
	done[i] = true;
	objcache_env();
	hcb_no_cleaner_thread = 1;
	hs->start();
	for (auto &d : digests()) {
		struct objhead *oh, *sp;

		sp = static_cast<struct objhead *>(calloc(1, sizeof *sp));
		sp->magic = OBJHEAD_MAGIC;
		sp->refcnt = 1;
		QTAILQ_INIT(&sp->objcs);
		QTAILQ_INIT(&sp->waitinglist);
		Lck_New(&sp->mtx, lck_objhdr);
		if (hs->prep != nullptr)
			hs->prep(w.wrk);
		oh = hs->lookup(w.wrk, d.data(), &sp);
		Lck_Unlock(&oh->mtx);
	}
	return (hs);
}

// Seconds for NHITS hits spread over nthr threads.
double
hits(const struct hash_slinger *hs, unsigned nthr)
{
	std::vector<std::thread> thr;
	auto t0 = std::chrono::steady_clock::now();

	for (unsigned t = 0; t < nthr; t++)
		thr.emplace_back([hs, nthr, t] {
			bwrk w;
			std::mt19937 rng(t);
			auto &ds = digests();

			for (size_t n = 0; n < NHITS / nthr; n++) {
				struct objhead *oh = hs->lookup(w.wrk,
				    ds[rng() % NHEADS].data(), nullptr);
				benchmark::DoNotOptimize(oh);
				(void)hs->deref(w.wrk, oh);
			}
		});
	for (auto &t : thr)
		t.join();
	return (bench_since(t0));
}

void
BM_Lookup_hits(benchmark::State &state)
{
	const struct hash_slinger *hcb = filled(&hcb_slinger);
	const struct hash_slinger *hcl = filled(&hcl_slinger);
	double cb1 = 0, cb8 = 0, cl1 = 0;

	for (auto _ : state) {
		cb1 += hits(hcb, 1);
		cb8 += hits(hcb, 8);
		cl1 += hits(hcl, 1);
	}
	// Throughput with 8 threads over 1 thread; critbit's time per hit
	// over classic's.
	state.counters["critbit_8thr_vs_1thr"] = cb1 / cb8;
	state.counters["critbit_vs_classic"] = cb1 / cl1;
}

}  // namespace

BENCHMARK(BM_Lookup_hits)->Iterations(1)->Unit(benchmark::kMillisecond);
