// Cost of the regular-expression wrapper over a bare engine match: an anchored
// URL pattern, JIT-compiled, reported as a ratio to the bare call.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstring>

#include <benchmark/benchmark.h>

#include "qre.h"

namespace {

const char url[] =
    "/static/assets/v2024/images/products/thumbnails/large/item-000123.jpg?w=128x1024";
// The greedy .* first runs to the end of the URL and then backs up to ".jpg", where the "?"
// satisfies the last group. The engine therefore does real work on each match.
const char pattern[] = "^/static/assets/v[0-9]+/images/.*\\.(jpg|png)(\\?|$)";
static_assert(sizeof url - 1 == 80);

void
BM_qre_vs_bare(benchmark::State &state)
{
	int err, off;
	qre_t *re = QRE_compile(pattern, 0, &err, &off, 1);
	if (re == nullptr) {
		state.SkipWithError("compile failed");
		return;
	}
	// Both sides run the same compiled code, so the ratio shows only what the wrapper adds. The
	// pointer is borrowed from re and is not freed separately.
	const pcre2_code *code = (const pcre2_code *)QRE_unpack(re);
	// Made once, outside the timing, and reused by every bare call.
	pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, NULL);
	const size_t len = strlen(url);
	const int rounds = 64;
	double t_bare = 0, t_qre = 0;

	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < rounds; i++)
			benchmark::DoNotOptimize(pcre2_match(code,
			    (PCRE2_SPTR)url, len, 0, 0, md, NULL));
		auto t1 = std::chrono::steady_clock::now();
		for (int i = 0; i < rounds; i++)
			benchmark::DoNotOptimize(QRE_match(re, url, len, 0,
			    nullptr));
		auto t2 = std::chrono::steady_clock::now();
		t_bare += std::chrono::duration<double>(t1 - t0).count();
		t_qre += std::chrono::duration<double>(t2 - t1).count();
	}
	// Guards the division in case the bare time is zero.
	if (t_bare > 0)
		state.counters["qre_over_bare"] = t_qre / t_bare;
	pcre2_match_data_free(md);
	QRE_free(&re);
}
BENCHMARK(BM_qre_vs_bare);

}  // namespace
