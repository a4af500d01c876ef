// SHA-256 throughput over 64 KiB messages, as a ratio to libsodium's
// implementation timed in the same run (ratio < 1: ours is faster).
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include "qsha256.h"

extern "C" bool qsha256_generic_only;

static void
BM_SHA256_64KiB(benchmark::State &state)
{
	std::vector<unsigned char> msg(64 * 1024);
	unsigned char o[QSHA256_LEN], s[crypto_hash_sha256_BYTES];
	double ours = 0, theirs = 0;
	QSHA256Context c;

	if (sodium_init() < 0) {
		state.SkipWithError("sodium_init failed");
		return;
	}
	for (size_t i = 0; i < msg.size(); i++)
		msg[i] = (unsigned char)(i * 131 + 7);
	// Argument 1: the portable code even where the CPU has SHA extensions.
	qsha256_generic_only = state.range(0) != 0;
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		QSHA256_Init(&c);
		QSHA256_Update(&c, msg.data(), msg.size());
		QSHA256_Final(o, &c);
		benchmark::DoNotOptimize(o);
		auto t1 = std::chrono::steady_clock::now();
		crypto_hash_sha256(s, msg.data(), msg.size());
		benchmark::DoNotOptimize(s);
		auto t2 = std::chrono::steady_clock::now();
		ours += std::chrono::duration<double>(t1 - t0).count();
		theirs += std::chrono::duration<double>(t2 - t1).count();
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)msg.size());
	if (theirs > 0)
		state.counters["time_vs_libsodium"] = ours / theirs;
	qsha256_generic_only = false;
}
BENCHMARK(BM_SHA256_64KiB)->Arg(0)->Arg(1);
