// Formatting the texts a cache hit logs and sends: QFMT_snprintf against the
// C library's snprintf on the same formats and values, reported as the ratio
// "vs_libc" (below 1 means faster).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <benchmark/benchmark.h>

#include "qfmt.h"

namespace {

struct hit_args {
	uintmax_t	xid;
	double		ttl, grace, keep;
};

template <class F>
void
vs_libc(benchmark::State &state, F ours, F base)
{
	using clk = std::chrono::steady_clock;
	std::chrono::duration<double> t_ours{0}, t_base{0};
	char a[256], b[256];
	const int batch = 256;

	if (ours(a, sizeof a) != base(b, sizeof b) || strcmp(a, b) != 0) {
		state.SkipWithError("the two formatters disagree");
		return;
	}
	for (auto _ : state) {
		auto t0 = clk::now();
		for (int i = 0; i < batch; i++) {
			benchmark::DoNotOptimize(ours(a, sizeof a));
			benchmark::ClobberMemory();
		}
		auto t1 = clk::now();
		for (int i = 0; i < batch; i++) {
			benchmark::DoNotOptimize(base(b, sizeof b));
			benchmark::ClobberMemory();
		}
		auto t2 = clk::now();
		t_ours += t1 - t0;
		t_base += t2 - t1;
	}
	state.counters["vs_libc"] = t_ours.count() / t_base.count();
}

volatile hit_args hit = {32770, 119.999531, 10.0, 0.0};

// The record of a hit: three times with six fraction digits.
void
BM_qfmt_hit_record(benchmark::State &state)
{
	using fn = int (*)(char *, size_t);
	fn ours = [](char *p, size_t n) {
		return QFMT_snprintf(p, n, "%ju %.6f %.6f %.6f %jd%s%s",
		    hit.xid, hit.ttl, hit.grace, hit.keep, (intmax_t)-1, "", "");
	};
	fn base = [](char *p, size_t n) {
		return snprintf(p, n, "%ju %.6f %.6f %.6f %jd%s%s",
		    hit.xid, hit.ttl, hit.grace, hit.keep, (intmax_t)-1, "", "");
	};
	vs_libc(state, ours, base);
}
BENCHMARK(BM_qfmt_hit_record);

volatile uintmax_t acct[6] = {82, 0, 82, 303, 1024, 1327};

// The byte counts of a request.
void
BM_qfmt_acct_record(benchmark::State &state)
{
	using fn = int (*)(char *, size_t);
	fn ours = [](char *p, size_t n) {
		return QFMT_snprintf(p, n, "%ju %ju %ju %ju %ju %ju", acct[0],
		    acct[1], acct[2], acct[3], acct[4], acct[5]);
	};
	fn base = [](char *p, size_t n) {
		return snprintf(p, n, "%ju %ju %ju %ju %ju %ju", acct[0],
		    acct[1], acct[2], acct[3], acct[4], acct[5]);
	};
	vs_libc(state, ours, base);
}
BENCHMARK(BM_qfmt_acct_record);

const char *volatile hdr_val = "127.0.0.1";

// A header put together from its name and value.
void
BM_qfmt_header(benchmark::State &state)
{
	using fn = int (*)(char *, size_t);
	fn ours = [](char *p, size_t n) {
		return QFMT_snprintf(p, n, "%s %s", "X-Forwarded-For:", hdr_val);
	};
	fn base = [](char *p, size_t n) {
		return snprintf(p, n, "%s %s", "X-Forwarded-For:", hdr_val);
	};
	vs_libc(state, ours, base);
}
BENCHMARK(BM_qfmt_header);

volatile double age = 3.4;

void
BM_qfmt_age(benchmark::State &state)
{
	using fn = int (*)(char *, size_t);
	fn ours = [](char *p, size_t n) {
		return QFMT_snprintf(p, n, "Age: %.0f", age);
	};
	fn base = [](char *p, size_t n) {
		return snprintf(p, n, "Age: %.0f", age);
	};
	vs_libc(state, ours, base);
}
BENCHMARK(BM_qfmt_age);

} // namespace
