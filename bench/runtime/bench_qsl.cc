// Shared log costs as ratios: a buffered record against a bare copy of its
// bytes, direct records from 8 threads against 1, the log's share of a
// cache hit from 1, 2, 4 and 8 threads against 1, and a Timestamp record
// against a plain buffered record.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"

#include "bench_env.h"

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

// What a cache hit leaves in the log: a Link record straight into the
// session's transaction, then the request's own records, flushed as one
// batch when it ends.  Bare, it leaves only a few records of fixed text,
// so that taking ring space is most of its cost.
static void
hit_k(int k, bool bare)
{
	alignas(4) static thread_local char mem[16384];
	static std::atomic<uint64_t> next_id{100};
	qxid_t sess = {next_id.fetch_add(1) | QXID_CLIENTMARKER};
	struct qsl_log log;
	double t = 1700000000.123456, prev;

	QSL_Setup(&log, mem, sizeof mem);
	for (int i = 0; i < k; i++) {
		qxid_t req = {next_id.fetch_add(1) | QXID_CLIENTMARKER};
		QSL(SLT_Link, sess, "req %ju rxreq",
		    (uintmax_t)QXID_Ident(req));
		log.wid = req;
		QSLb(&log, SLT_Begin, "req %ju rxreq",
		    (uintmax_t)QXID_Ident(sess));
		if (bare) {
			QSLb(&log, SLT_ReqURL, "%s", "/obj/1k");
			QSLb(&log, SLT_RespStatus, "%s", "200");
			QSL_End(&log);
			continue;
		}
		prev = t;
		QSLb_ts(&log, "Start", t, &prev, t);
		QSLb_ts(&log, "Req", t, &prev, t + 1e-6);
		QSLb(&log, SLT_ReqStart, "%s %s %s", "127.0.0.1", "40000",
		    "a0");
		static const char get[] = "GET";
		QSLbt(&log, SLT_ReqMethod, get, get + 3);
		QSLb(&log, SLT_ReqURL, "%s", "/obj/1k");
		QSLb(&log, SLT_ReqProtocol, "%s", "HTTP/1.1");
		QSLb(&log, SLT_ReqHeader, "%s", "Host: 127.0.0.1:8080");
		QSLb(&log, SLT_ReqHeader, "%s", "User-Agent: bench");
		QSLb(&log, SLT_QCL_call, "%s", "RECV");
		QSLb(&log, SLT_QCL_return, "%s", "hash");
		QSLb(&log, SLT_Hit, "%u %.6f %.6f %.6f %u %u", 7u, 100.0,
		    10.0, 0.0, 7u, 0u);
		QSLb_ts(&log, "Fetch", t, &prev, t + 5e-6);
		QSLb(&log, SLT_RespProtocol, "%s", "HTTP/1.1");
		QSLb(&log, SLT_RespStatus, "%s", "200");
		QSLb(&log, SLT_RespReason, "%s", "OK");
		QSLb(&log, SLT_RespHeader, "%s", "Content-Length: 1024");
		QSLb(&log, SLT_RespHeader, "%s", "Age: 3");
		QSLb_ts(&log, "Process", t, &prev, t + 8e-6);
		QSLb_ts(&log, "Resp", t, &prev, t + 2.1e-5);
		QSLb(&log, SLT_ReqAcct, "%ju %ju %ju %ju %ju %ju",
		    (uintmax_t)78, (uintmax_t)0, (uintmax_t)78,
		    (uintmax_t)240, (uintmax_t)1024, (uintmax_t)1264);
		QSL_End(&log);
		t += 1e-4;
	}
}

struct hit_cost {
	double		cpu = 0;	// CPU seconds, all threads
	double		sleeps = 0;	// voluntary context switches
};

// What n threads spent on k hits each: CPU time, since on a busy machine
// the threads wait for a core, which is not what is measured here, and how
// often they went to sleep.
static hit_cost
hits_on_threads(int n, int k, bool bare)
{
	std::vector<std::thread> th;
	std::vector<hit_cost> c((size_t)n);

	for (int i = 0; i < n; i++)
		th.emplace_back([&c, i, k, bare] {
			struct timespec a, b;
			struct rusage ra, rb;
			clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
			getrusage(RUSAGE_THREAD, &ra);
			hit_k(k, bare);
			getrusage(RUSAGE_THREAD, &rb);
			clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
			c[(size_t)i].cpu = (double)(b.tv_sec - a.tv_sec) +
			    (double)(b.tv_nsec - a.tv_nsec) * 1e-9;
			c[(size_t)i].sleeps =
			    (double)(rb.ru_nvcsw - ra.ru_nvcsw);
		});
	for (auto &t : th)
		t.join();
	hit_cost sum;
	for (auto &x : c) {
		sum.cpu += x.cpu;
		sum.sleeps += x.sleeps;
	}
	return (sum);
}

// CPU time per hit on n threads over that on 1, in the same run (1.0: the
// log costs a hit the same however many threads write); how many ring
// reservations found the log busy and how many times a thread slept, per
// hit.
static void
BM_ratio_hit_threads(benchmark::State &st)
{
	const bool bare = st.range(0) != 0;
	const int k = bare ? 400000 : 100000;
	const int ns[] = {1, 2, 4, 8};
	double cpu[4] = {}, sleeps[4] = {};
	uint64_t cont[4] = {};

	init_once();
	// Once round the ring first, so no run pays for its first touch.
	hits_on_threads(1, k, bare);
	for (auto _ : st) {
		for (int j = 0; j < 4; j++) {
			uint64_t c0 = QSC_C_main->shm_cont;
			hit_cost hc = hits_on_threads(ns[j], k, bare);
			cpu[j] += hc.cpu / ns[j];
			sleeps[j] += hc.sleeps;
			cont[j] += QSC_C_main->shm_cont - c0;
		}
	}
	for (int j = 0; j < 4; j++) {
		std::string n = std::to_string(ns[j]);
		double hits = (double)st.iterations() * ns[j] * k;
		st.counters["cpu_us_per_hit_" + n] = 1e6 * cpu[j] /
		    ((double)st.iterations() * k);
		st.counters["cost_" + n + "_over_1"] = cpu[j] / cpu[0];
		st.counters["busy_per_hit_" + n] = (double)cont[j] / hits;
		st.counters["sleeps_per_hit_" + n] = sleeps[j] / hits;
	}
}
BENCHMARK(BM_ratio_hit_threads)->Arg(0)->Arg(1)->ArgName("bare")
    ->Iterations(3)->UseRealTime();

// A Timestamp record over a formatted record of three short numbers.
static void
ts_k(int k)
{
	alignas(4) static char mem[16384];
	struct qsl_log log;
	double t = 1700000000.123456, prev = t;

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 1;
	for (int i = 0; i < k; i++) {
		QSLb_ts(&log, "Resp", t, &prev, t + 2.1e-5 * (i & 7));
		if (log.wlp - log.wlb > 3000)
			log.wlp = log.wlb;
	}
}

static void
fmt_k(int k)
{
	alignas(4) static char mem[16384];
	struct qsl_log log;

	QSL_Setup(&log, mem, sizeof mem);
	log.wid.qxid = 1;
	for (int i = 0; i < k; i++) {
		QSLb(&log, SLT_Hit, "%u %u %u", 7u, (unsigned)i, 3u);
		if (log.wlp - log.wlb > 3000)
			log.wlp = log.wlb;
	}
}

static void
BM_ratio_timestamp_over_record(benchmark::State &st)
{
	const int k = 1000000;
	double a = 0, b = 0;

	init_once();
	for (auto _ : st) {
		b += seconds_of(fmt_k, k);
		a += seconds_of(ts_k, k);
	}
	st.counters["timestamp_per_record"] = a / b;
}
BENCHMARK(BM_ratio_timestamp_over_record)->Iterations(3);
