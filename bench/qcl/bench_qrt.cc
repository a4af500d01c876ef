// Configuration runtime costs as ratios measured in one run: entering a
// method through its call-in against calling the same function directly
// (without and with a subroutine bitmap), and joining strands when the one
// part is already on the workspace against a three-part join.
#include <chrono>

#include <benchmark/benchmark.h>

#include "qcl.h"
#include "qrt.h"
#include "qws.h"

#include "../runtime/bench_env.h"
#include "support/qcl/qrt_env.h"

namespace {

// Sets a return action and nothing else, so the time measured around it is almost wholly the cost
// of getting there.
void
empty_method(const struct qrt_ctx *ctx, enum qcl_func_call_e,
    enum qcl_func_fail_e *)
{
	ctx->qpi->handling = QCL_RET_HASH;
}

// Installs empty_method as the receive method and times it entered both ways. nsub is the
// subroutine count given to the configuration, which decides whether the call-in has a bitmap to
// deal with.
void
callin_vs_direct(benchmark::State &state, unsigned nsub, const char *name)
{
	qrt_env env;
	struct qrt_ctx ctx;
	double t_in = 0, t_direct = 0;
	const int rounds = 20000;

	env.conf.recv_func = empty_method;
	env.conf.nsub = nsub;
	env.req->qsl->wid.qxid = 1;
	ctx = env.req_ctx();
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++)
			QCL_recv_method(&env.qcl, &env.wrk, env.req.get(),
			    nullptr, nullptr);
		t_in += bench_since(t0);
		t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			// Clearing the action before each call and clobbering memory after it keep the
			// repeated identical stores from being folded into one.
			env.qpi.handling = 0;
			env.conf.recv_func(&ctx, QSUB_STATIC, nullptr);
			benchmark::ClobberMemory();
		}
		t_direct += bench_since(t0);
	}
	// Flushed only after the last timed round, so that this cost lands in neither sum.
	QSL_Flush(env.req->qsl, 0);
	state.counters[name] = t_in / t_direct;
}

void
BM_callin_nsub0(benchmark::State &state)
{
	callin_vs_direct(state, 0, "callin_vs_direct_call_nsub0");
}

void
BM_callin_nsub40(benchmark::State &state)
{
	callin_vs_direct(state, 40, "callin_vs_direct_call_nsub40");
}

void
BM_strands_ws(benchmark::State &state)
{
	qrt_env env;
	struct ws *ws = env.req->ws;
	// The copy has to be made before the snapshot below. WS_Reset gives back everything taken
	// after the mark, and the single part must stay on the workspace for all rounds.
	const char *on_ws = static_cast<const char *>(
	    WS_Copy(ws, "/some/path/of/typical/length", -1));
	const char *one[] = { on_ws };
	// Joined, these three give the same text as the single part, so both cases produce an equal
	// string.
	const char *three[] = { "/some/path", "/of/typical", "/length" };
	const struct strands s1 = { 1, one }, s3 = { 3, three };
	uintptr_t mark = WS_Snapshot(ws);
	double t_one = 0, t_three = 0;
	const int rounds = 100000;

	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			benchmark::DoNotOptimize(QRT_StrandsWS(ws, nullptr, &s1));
			// Without the reset, the results of 100000 rounds would use up the workspace; the
			// joining loop does the same.
			WS_Reset(ws, mark);
		}
		t_one += bench_since(t0);
		t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			benchmark::DoNotOptimize(QRT_StrandsWS(ws, nullptr, &s3));
			WS_Reset(ws, mark);
		}
		t_three += bench_since(t0);
	}
	state.counters["strands_ws_one_part_on_ws_vs_three_part_join"] =
	    t_one / t_three;
}

}  // namespace

BENCHMARK(BM_callin_nsub0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_callin_nsub40)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_strands_ws)->Unit(benchmark::kMillisecond)->Iterations(5);
