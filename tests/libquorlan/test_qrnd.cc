// Random numbers: the repeatable generator against an independent Python
// model, the [0, 1) double, the lock hooks, and the kernel source.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "qrnd.h"

// Checks a seedable generator by comparing its draws with the output of a Python script, then
// checks the double built from two draws, the locking and the kernel's random bytes. The QRND
// fixture installs t_lock and t_unlock, which take this mutex and count their calls, so tests can
// both draw from several threads and verify how often the lock was used. Drawing requires both
// hooks, while seeding also works with neither.
static pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
// Both counters change only while the mutex is held, so plain ints are enough even with several
// drawing threads.
static int nlock, nunlock;

static void
t_lock(void)
{
	pthread_mutex_lock(&mtx);
	nlock++;
}

static void
t_unlock(void)
{
	nunlock++;
	pthread_mutex_unlock(&mtx);
}

class QRND : public testing::Test {
protected:
	// Reinstalls the hooks for each test, since some tests clear or replace them, and restarts the
	// counts.
	void SetUp() override {
		QRND_Lock = t_lock;
		QRND_Unlock = t_unlock;
		nlock = nunlock = 0;
	}
	void TearDown() override {
		QRND_Lock = nullptr;
		QRND_Unlock = nullptr;
	}
};

// Runs the model and reads its decimal numbers until the first item that is not one. If the
// command cannot be started the vector is empty, which the callers' comparisons then reject.
static std::vector<long>
reference(unsigned long seed, int count)
{
	std::string cmd = std::string("python3 ") + QUORLAN_SOURCE_DIR +
	    "/tests/libquorlan/qrnd_ref.py " + std::to_string(seed) + " " +
	    std::to_string(count);
	std::vector<long> v;
	FILE *f = popen(cmd.c_str(), "r");
	long x;

	if (f == nullptr)
		return (v);
	while (fscanf(f, "%ld", &x) == 1)
		v.push_back(x);
	EXPECT_EQ(pclose(f), 0) << cmd;
	return (v);
}

static std::vector<long>
draws(int count)
{
	std::vector<long> v;

	for (int i = 0; i < count; i++)
		v.push_back(QRND_RandomTestable());
	return (v);
}

TEST_F(QRND, SequencesMatchReference)
{
	// Zero and 4294967295 are the two ends of the 32-bit seed range.
	for (unsigned long seed : { 0UL, 1UL, 4294967295UL }) {
		std::vector<long> want = reference(seed, 1000);
		ASSERT_EQ(want.size(), 1000u) << "seed " << seed;
		QRND_SeedTestable((uint32_t)seed);
		std::vector<long> got = draws(1000);
		EXPECT_EQ(got, want) << "seed " << seed;
		for (long x : got)
			ASSERT_TRUE(x >= 0 && x <= 0x7fffffffL);
		// Seeding again restarts the sequence.
		QRND_SeedTestable((uint32_t)seed);
		EXPECT_EQ(draws(1000), want) << "seed " << seed;
	}
}

TEST_F(QRND, DrawsAndSeedingUseTheHooks)
{
	QRND_SeedTestable(7);
	EXPECT_EQ(nlock, 1);
	EXPECT_EQ(nunlock, 1);
	(void)QRND_RandomTestable();
	EXPECT_EQ(nlock, 2);
	(void)QRND_RandomTestableDouble();
	// A double takes two draws, each locking for itself, so the count goes from 2 to 4.
	EXPECT_EQ(nlock, 4);
	EXPECT_EQ(nunlock, 4);
}

TEST_F(QRND, SeedingWithoutHooksWorks)
{
	std::vector<long> want = reference(42, 5);

	QRND_Lock = nullptr;
	QRND_Unlock = nullptr;
	QRND_SeedTestable(42);
	// The hooks go back in before drawing, because a draw without them is a failed check.
	QRND_Lock = t_lock;
	QRND_Unlock = t_unlock;
	EXPECT_EQ(draws(5), want);
}

TEST_F(QRND, MisuseIsAFailedCheck)
{
	QRND_Lock = nullptr;
	QRND_Unlock = nullptr;
	EXPECT_DEATH(QRND_RandomTestable(), "\\(QRND_Lock\\) != 0");
	QRND_Lock = t_lock;
	// With the first hook set, the check on the second one is reached.
	EXPECT_DEATH(QRND_RandomTestable(), "\\(QRND_Unlock\\) != 0");
	// One hook without the other is a broken program, seeding or not.
	EXPECT_DEATH(QRND_SeedTestable(1), "Assert error");
}

TEST_F(QRND, UnseededStateIsSeedOne)
{
	std::vector<long> want = reference(1, 20);

	// A fresh process, so nothing has seeded the generator yet.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The child reports through its exit status, since a failed expectation inside it would not
	// reach the parent.
	EXPECT_EXIT({
		QRND_Lock = t_lock;
		QRND_Unlock = t_unlock;
		exit(draws(20) == want ? 0 : 1);
	}, testing::ExitedWithCode(0), "");
}

TEST_F(QRND, CombineStaysBelowOne)
{
	// The result is r1 / 2^31 + r2 / 2^62. With r1 at its maximum and r2 = 2^31 - 257 the sum is 1
	// - 257/2^62; doubles just below 1 are 512/2^62 apart, so it rounds down to 1 - 2^-53. With r2
	// one higher the sum lies exactly halfway, and ties-to-even gives 1.0, which must be pulled
	// back.
	static const struct { long r1, r2; double want; } t[] = {
		{ 0, 0, 0.0 },
		{ 1, 0, 0x1p-31 },
		{ 0, 1, 0x1p-62 },
		{ 1L << 30, 0, 0.5 },
		{ 123456789, 987654321, 0x1.d6f3455d6f346p-5 },
		{ 0x7ffffffeL, 0x7fffffffL, 0x1.fffffffc00000p-1 },
		{ 0x7fffffffL, 0, 0x1.fffffffc00000p-1 },
		// The largest sum that rounds below 1 on its own.
		{ 0x7fffffffL, 0x7fffffffL - 256, 0x1.fffffffffffffp-1 },
		// These round to 1.0 and are pulled back below it.
		{ 0x7fffffffL, 0x7fffffffL - 255, 0x1.fffffffffffffp-1 },
		{ 0x7fffffffL, 0x7fffffffL, 0x1.fffffffffffffp-1 },
	};

	for (const auto &v : t)
		EXPECT_EQ(QRND_Combine(v.r1, v.r2), v.want)
		    << v.r1 << ", " << v.r2;
	EXPECT_EQ(QRND_Combine(0x7fffffffL, 0x7fffffffL), std::nextafter(1.0, 0.0));
}

TEST_F(QRND, DoubleIsTwoDrawsCombined)
{
	QRND_SeedTestable(99);
	std::vector<long> r = draws(2000);
	QRND_SeedTestable(99);
	for (size_t i = 0; i < r.size(); i += 2) {
		double d = QRND_RandomTestableDouble();
		// The first draw of a pair supplies the high part and the second the low part, so their
		// order matters.
		ASSERT_EQ(d, QRND_Combine(r[i], r[i + 1]));
		ASSERT_TRUE(d >= 0.0 && d < 1.0);
	}
}

TEST_F(QRND, ConcurrentDrawsLoseNothing)
{
	const int nthr = 4, per = 20000;
	std::vector<std::vector<long>> got(nthr);
	std::vector<std::thread> th;

	QRND_SeedTestable(3);
	std::vector<long> want = draws(nthr * per);
	QRND_SeedTestable(3);
	// Which thread gets which number is left open, so both sides are sorted before comparing. A
	// state update lost between threads would repeat or skip values and change the sorted list.
	for (int i = 0; i < nthr; i++)
		th.emplace_back([&got, i] { got[i] = draws(per); });
	for (auto &t : th)
		t.join();
	std::vector<long> all;
	for (auto &g : got)
		all.insert(all.end(), g.begin(), g.end());
	std::sort(all.begin(), all.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(all, want);
}

TEST(QRNDCrypto, FillsBuffers)
{
	unsigned char a[64], b[64];
	static const unsigned char zero[64] = {};

	EXPECT_EQ(QRND_RandomCrypto(a, 0), 0);
	memset(a, 0, sizeof a);
	memset(b, 0, sizeof b);
	ASSERT_EQ(QRND_RandomCrypto(a, sizeof a), 0);
	ASSERT_EQ(QRND_RandomCrypto(b, sizeof b), 0);
	// 512 random bits: all zero or equal twice only by a broken source.
	EXPECT_NE(memcmp(a, zero, sizeof a), 0);
	EXPECT_NE(memcmp(a, b, sizeof a), 0);

	std::vector<unsigned char> big(1 << 20);
	ASSERT_EQ(QRND_RandomCrypto(big.data(), big.size()), 0);
	// The vector starts zeroed, so a fill that stopped early would leave zeros in these last 64
	// bytes.
	EXPECT_NE(memcmp(big.data() + big.size() - 64, zero, 64), 0);
}

TEST_F(QRND, SeedAllSeedsFreshly)
{
	QRND_SeedAll();
	std::vector<long> a = draws(4);
	QRND_SeedAll();
	std::vector<long> b = draws(4);
	EXPECT_NE(a, b);
	EXPECT_EQ(nlock, 10);	// two seedings and eight draws
}
