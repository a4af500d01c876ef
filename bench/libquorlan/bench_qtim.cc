// HTTP date reading: QTIM_parse against strptime plus timegm on the same text,
// reported as the ratio "vs_libc" (below 1 means faster).
#include <chrono>
#include <ctime>

#include <benchmark/benchmark.h>

#include "qtim.h"

static const char kDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

// Reads the text as UTC, since timegm ignores the local time zone. Text that does not fit the
// format gives 0, the same value as the epoch itself.
static double
libc_parse(const char *s)
{
	// Zeroed first, because strptime need not set fields that the format does not name.
	struct tm tm = {};

	if (strptime(s, "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr)
		return (0);
	return ((double)timegm(&tm));
}

static void
BM_qtim_parse_vs_libc(benchmark::State &state)
{
	using clk = std::chrono::steady_clock;
	std::chrono::duration<double> ours{0}, base{0};
	const int batch = 256;

	// Both readers must give the same whole second, 784111777 for this date, before their speeds
	// are compared.
	if (QTIM_parse(kDate) != libc_parse(kDate)) {
		state.SkipWithError("the two readers disagree");
		return;
	}
	for (auto _ : state) {
		auto t0 = clk::now();
		for (int i = 0; i < batch; i++)
			benchmark::DoNotOptimize(QTIM_parse(kDate));
		auto t1 = clk::now();
		for (int i = 0; i < batch; i++)
			benchmark::DoNotOptimize(libc_parse(kDate));
		auto t2 = clk::now();
		ours += t1 - t0;
		base += t2 - t1;
	}
	state.counters["vs_libc"] = ours.count() / base.count();
}
BENCHMARK(BM_qtim_parse_vs_libc);
