// Shared log costs as ratios: a buffered record against a bare copy of its
// bytes, and direct records from 8 threads against 1.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qmgt.h"
#include "qsl.h"

static struct params par;

static void
init_once(void)
{
	static bool done;
	char tmpl[] = "/tmp/qsl_bench.XXXXXX";

	if (done)
		return;
	done = true;
	if (mkdtemp(tmpl) == NULL)
		abort();
	par.qsl_space = 64 * 1024 * 1024;
	par.qsl_buffer = 16 * 1024;
	par.qsl_reclen = 255;
	cache_param = &par;
	heritage.qsm_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
	QSM_Init();
	// The segment files stay mapped; their names can go at once.
	std::string cmd = std::string("rm -rf '") + tmpl + "'";
	if (system(cmd.c_str()) != 0)
		abort();
}

static const char text[] = "GET /some/path/of/typical/length HTTP/1.1";

// Baseline: copying the record's bytes into a buffer that is reset when full.
static void
BM_memcpy_record(benchmark::State &st)
{
	alignas(4) static char mem[16384];
	size_t off = 0, n = QSL_BYTES(sizeof text);

	for (auto _ : st) {
		if (off + n > sizeof mem)
			off = 0;
		memcpy(mem + off + 12, text, sizeof text);
		benchmark::DoNotOptimize(mem + off);
		off += n;
	}
}
BENCHMARK(BM_memcpy_record);

static void
BM_buffered_record(benchmark::State &st)
{
	alignas(4) static char mem[16384];
	struct qsl_log log;

	init_once();
	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 1;
	for (auto _ : st)
		QSLb(&log, SLT_ReqURL, "%s", text);
	QSL_Flush(&log, 0);
}
BENCHMARK(BM_buffered_record);

static void
BM_direct_record(benchmark::State &st)
{
	qxid_t id = {(uint64_t)st.thread_index() + 1};

	init_once();
	for (auto _ : st)
		QSL(SLT_Notice, id, "%s %d", text, 1);
	st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_direct_record)->Threads(1)->Threads(8)->UseRealTime();

// The ratios in one run: the counters are what to read.

static double
seconds_of(void (*fn)(int), int k)
{
	auto t0 = std::chrono::steady_clock::now();
	fn(k);
	return (std::chrono::duration<double>(
	    std::chrono::steady_clock::now() - t0).count());
}

static void
copy_k(int k)
{
	alignas(4) static char mem[16384];
	size_t off = 0, n = QSL_BYTES(sizeof text);

	for (int i = 0; i < k; i++) {
		if (off + n > sizeof mem)
			off = 0;
		memcpy(mem + off + 12, text, sizeof text);
		benchmark::ClobberMemory();
		off += n;
	}
}

static void
buffered_k(int k)
{
	alignas(4) static char mem[16384];
	struct qsl_log log;

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 1;
	for (int i = 0; i < k; i++)
		QSLb(&log, SLT_ReqURL, "%s", text);
	QSL_Flush(&log, 0);
}

static void
direct_k(int k)
{
	qxid_t id = {1};

	for (int i = 0; i < k; i++)
		QSL(SLT_Notice, id, "%s %d", text, i);
}

static void
BM_ratio_buffered_over_memcpy(benchmark::State &st)
{
	const int k = 1000000;
	double a = 0, b = 0;

	init_once();
	for (auto _ : st) {
		b += seconds_of(copy_k, k);
		a += seconds_of(buffered_k, k);
	}
	st.counters["buffered_per_memcpy"] = a / b;
}
BENCHMARK(BM_ratio_buffered_over_memcpy)->Iterations(3);

// Records per second from 8 threads over records per second from 1.
static void
BM_ratio_direct_8_over_1(benchmark::State &st)
{
	const int k = 200000;
	double one = 0, eight = 0;

	init_once();
	for (auto _ : st) {
		one += seconds_of(direct_k, k);
		auto t0 = std::chrono::steady_clock::now();
		std::vector<std::thread> th;
		for (int i = 0; i < 8; i++)
			th.emplace_back(direct_k, k);
		for (auto &t : th)
			t.join();
		eight += std::chrono::duration<double>(
		    std::chrono::steady_clock::now() - t0).count();
	}
	st.counters["throughput_8_over_1"] = (8.0 * one) / eight;
}
BENCHMARK(BM_ratio_direct_8_over_1)->Iterations(3)->UseRealTime();
