// Binary heap: 1 M inserts and root deletes, as a ratio to std::priority_queue
// over the same keys in the same run.
#include <chrono>
#include <queue>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "qbh.h"

namespace {

struct item {
	unsigned key;
	unsigned idx;
};

// Nonzero means a goes nearer the root than b, so the smallest key comes out first. Equal keys
// give 0 both ways.
int
item_cmp(void *priv, const void *a, const void *b)
{
	(void)priv;
	return (static_cast<const item *>(a)->key <
	    static_cast<const item *>(b)->key);
}

// The heap reports an item's position through this callback. The store is part of the measured
// heap cost, though nothing here reads idx back.
void
item_update(void *priv, void *a, unsigned u)
{
	(void)priv;
	static_cast<item *>(a)->idx = u;
}

// std::priority_queue keeps its greatest element on top, so the comparison is turned round to make
// both heaps yield the smallest key first.
struct item_after {
	bool operator()(const item *a, const item *b) const
	{
		return (a->key > b->key);
	}
};

void
BM_qbh_insert_delete_1M(benchmark::State &state)
{
	const size_t n = 1000000;
	std::vector<item> items(n);
	std::mt19937 rng(1);
	double t_qbh = 0, t_pq = 0;

	for (auto &it : items)
		it = {static_cast<unsigned>(rng()), 0};
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		struct qbh *bh = QBH_new(NULL, item_cmp, item_update);
		for (auto &it : items)
			QBH_insert(bh, &it);
		// Index 1 is the root, so this drains the heap in key order until no root is left.
		while (QBH_root(bh) != NULL)
			QBH_delete(bh, 1);
		QBH_destroy(&bh);
		auto t1 = std::chrono::steady_clock::now();

		std::priority_queue<item *, std::vector<item *>, item_after> pq;
		for (auto &it : items)
			pq.push(&it);
		while (!pq.empty()) {
			benchmark::DoNotOptimize(pq.top());
			pq.pop();
		}
		auto t2 = std::chrono::steady_clock::now();
		t_qbh += std::chrono::duration<double>(t1 - t0).count();
		t_pq += std::chrono::duration<double>(t2 - t1).count();
	}
	state.counters["qbh_vs_priority_queue"] = t_qbh / t_pq;
}

}  // namespace

BENCHMARK(BM_qbh_insert_delete_1M)->Unit(benchmark::kMillisecond)->Iterations(3);
