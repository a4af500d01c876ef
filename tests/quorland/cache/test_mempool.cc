// Memory pools with small parameters: what gets, frees and the guard thread
// do to the pool, read back from the MEMPOOL counters as other programs do.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qas.h"
#include "qlck.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qthr.h"
#include "qtim.h"
#include "support/qsl_env.h"

class MplEnv : public ::testing::Environment {
public:
	void SetUp() override {
		THR_InitKeys();
		qsl_test_init();
		LCK_Init();
	}
};
static auto *mpl_env = ::testing::AddGlobalTestEnvironment(new MplEnv);

typedef std::map<std::string, uint64_t> ctrs;

// The pool's counters as the test-side reader finds them; empty when the
// pool's segment is gone.
static ctrs
pool_counters(const std::string &pool)
{
	std::string cmd = "python3 '" QUORLAN_SOURCE_DIR
	    "/tests/support/qsm_reader.py' counters '" + qsl_test_dir + "'";
	std::string pfx = "MEMPOOL." + pool + ".";
	char name[256];
	unsigned long long v;
	ctrs m;
	FILE *f = popen(cmd.c_str(), "r");

	if (f == NULL)
		abort();
	while (fscanf(f, "%255s %llu", name, &v) == 2)
		if (strncmp(name, pfx.c_str(), pfx.size()) == 0)
			m[name + pfx.size()] = v;
	EXPECT_EQ(pclose(f), 0);
	return (m);
}

// Polls the counters until pred holds or the time is up; returns the last.
template <class P>
static ctrs
wait_for(const std::string &pool, double tmo, P pred)
{
	double end = QTIM_mono() + test_wait_cap(tmo);
	ctrs m;

	do {
		m = pool_counters(pool);
		if (pred(m))
			break;
		usleep(20 * 1000);
	} while (QTIM_mono() < end);
	return (m);
}

template <class T>
static void
set_live(volatile T *p, T v)
{
	__atomic_store_n(const_cast<T *>(p), v, __ATOMIC_RELAXED);
}

// The guard dismantles the pool at its next pass and its counters go; the
// segment directory must outlive that.
static void
destroy_and_wait(struct mempool **mpp, const std::string &pool)
{
	MPL_Destroy(mpp);
	EXPECT_EQ(*mpp, nullptr);
	ctrs m = wait_for(pool, 5, [](const ctrs &c) { return c.empty(); });
	EXPECT_TRUE(m.empty()) << pool;
}

static bool
all_zero(const void *p, size_t n)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);

	for (size_t i = 0; i < n; i++)
		if (b[i] != 0)
			return (false);
	return (true);
}

/*--------------------------------------------------------------------*/

TEST(Mpl, FillsServesRecyclesAndTrims)
{
	static volatile struct poolparam pp = { 10, 15, 100. };
	static volatile unsigned cur = 1024;
	struct mempool *mpl;
	std::vector<void *> b;
	std::set<void *> seen;
	unsigned sz;
	ctrs m;

	mpl = MPL_New("req0", &pp, &cur);
	// One block per pass, 0.01 s apart after the first 0.15 s; reading
	// the counters takes longer than that.
	m = wait_for("req0", 8, [](const ctrs &c) { return c.at("pool") == 10; });
	EXPECT_EQ(m["pool"], 10u);
	EXPECT_EQ(m["allocs"], 0u);
	EXPECT_EQ(m["sz_wanted"], 1024u);
	EXPECT_EQ(m["sz_actual"], 992u);

	// Keep the guard from restocking while the test takes blocks.
	set_live(&pp.min_pool, 0u);
	for (int i = 0; i < 20; i++) {
		void *p = MPL_Get(mpl, &sz);
		ASSERT_EQ(sz, 992u);
		EXPECT_EQ((uintptr_t)p % 16, 0u);
		EXPECT_TRUE(all_zero(p, sz));
		EXPECT_TRUE(seen.insert(p).second);
		MPL_AssertSane(p);
		memset(p, 0xa5, sz);
		b.push_back(p);
	}
	m = pool_counters("req0");
	EXPECT_EQ(m["allocs"], 20u);
	EXPECT_EQ(m["recycle"], 10u);
	EXPECT_EQ(m["randry"], 10u);
	EXPECT_EQ(m["live"], 20u);
	EXPECT_EQ(m["pool"], 0u);

	for (void *p : b)
		MPL_Free(mpl, p);
	m = pool_counters("req0");
	EXPECT_EQ(m["frees"], 20u);
	EXPECT_EQ(m["live"], 0u);
	EXPECT_GE(m["pool"], 15u);

	// Twenty in a pool of at most 15: the guard frees five.
	m = wait_for("req0", 8, [](const ctrs &c) { return c.at("pool") <= 15; });
	EXPECT_EQ(m["pool"], 15u);
	EXPECT_EQ(m["surplus"], 5u);
	usleep(400 * 1000);
	m = pool_counters("req0");
	EXPECT_EQ(m["pool"], 15u);
	EXPECT_EQ(m["surplus"], 5u);
	EXPECT_EQ(m["timeout"], 0u);

	// The block returned last comes back first, cleared.
	void *p = MPL_Get(mpl, &sz);
	EXPECT_TRUE(all_zero(p, sz));
	memset(p, 0x5a, sz);
	MPL_Free(mpl, p);
	void *q = MPL_Get(mpl, &sz);
	EXPECT_EQ(q, p);
	EXPECT_TRUE(all_zero(q, sz));
	MPL_Free(mpl, q);

	destroy_and_wait(&mpl, "req0");
}

TEST(Mpl, RaisingTheSizeRetiresOldBlocks)
{
	static volatile struct poolparam pp = { 0, 10, 100. };
	static volatile unsigned cur = 1024;
	struct mempool *mpl;
	unsigned sz;
	ctrs m;

	mpl = MPL_New("sess0", &pp, &cur);
	void *a = MPL_Get(mpl, &sz);
	void *b = MPL_Get(mpl, &sz);
	EXPECT_EQ(sz, 992u);
	MPL_Free(mpl, a);
	set_live(&cur, 2048u);
	// A returned old block goes to the surplus at once...
	MPL_Free(mpl, b);
	// ...and one met in the pool by a get, which then allocates anew.
	void *c = MPL_Get(mpl, &sz);
	EXPECT_EQ(sz, 2016u);
	EXPECT_TRUE(all_zero(c, sz));
	m = pool_counters("sess0");
	EXPECT_EQ(m["toosmall"], 2u);
	EXPECT_EQ(m["recycle"], 0u);
	EXPECT_EQ(m["randry"], 3u);
	EXPECT_EQ(m["pool"], 0u);
	EXPECT_EQ(m["sz_wanted"], 2048u);
	EXPECT_EQ(m["sz_actual"], 2016u);

	// A smaller size is not honoured: larger blocks stay in use.
	set_live(&cur, 512u);
	MPL_Free(mpl, c);
	void *d = MPL_Get(mpl, &sz);
	EXPECT_EQ(d, c);
	EXPECT_EQ(sz, 2016u);
	m = pool_counters("sess0");
	EXPECT_EQ(m["recycle"], 1u);
	EXPECT_EQ(m["toosmall"], 2u);
	MPL_Free(mpl, d);
	destroy_and_wait(&mpl, "sess0");
}

// Pages of [p, p + n) that are in memory.
static size_t
resident_pages(const void *p, size_t n)
{
	size_t pg = (size_t)sysconf(_SC_PAGESIZE);
	uintptr_t b = (uintptr_t)p / pg * pg;
	std::vector<unsigned char> v((n + ((uintptr_t)p - b) + pg - 1) / pg);
	size_t r = 0;

	EXPECT_EQ(0, mincore((void *)b, (uintptr_t)p - b + n, v.data()));
	for (unsigned char c : v)
		r += c & 1;
	return (r);
}

// A workspace-sized block waiting in the pool holds at most the page with
// its header: what a request wrote into it is cleared by giving the pages
// back, and it reads as zero when taken again, also at a size that is no
// multiple of the page size.
TEST(Mpl, LargeBlocksGiveTheirPagesBack)
{
	static volatile struct poolparam pp = { 0, 10, 100. };
	static volatile unsigned cur = 100001;
	struct mempool *mpl;
	unsigned sz;

	mpl = MPL_New("big", &pp, &cur);
	void *p = MPL_Get(mpl, &sz);
	ASSERT_EQ(sz, 100001u - 32u);
	EXPECT_EQ((uintptr_t)p % 16, 0u);
	EXPECT_TRUE(all_zero(p, sz));
	memset(p, 0xa5, sz);
	size_t all = resident_pages(p, sz);
	EXPECT_GE(all, (size_t)sz / (size_t)sysconf(_SC_PAGESIZE));
	MPL_Free(mpl, p);
	EXPECT_LE(resident_pages(p, sz), 1u);

	void *q = MPL_Get(mpl, &sz);
	EXPECT_EQ(q, p);
	EXPECT_TRUE(all_zero(q, sz));
	MPL_AssertSane(q);
	MPL_Free(mpl, q);
	destroy_and_wait(&mpl, "big");
}

// A block that a request used only a little of is written over where it
// was touched and keeps those pages for the next user; one that held many
// pages hands them back. Either way every byte reads zero again.
TEST(Mpl, LargeBlocksClearWhatWasTouched)
{
	static volatile struct poolparam pp = { 0, 10, 100. };
	// One size per pool: a destroyed pool's guard may still read its
	// size while the next pool is made.
	static volatile unsigned sizes[] = { 200001, 300001 };
	const size_t pg = (size_t)sysconf(_SC_PAGESIZE);
	const size_t LAST = SIZE_MAX;
	struct mempool *mpl;
	unsigned sz;
	struct {
		std::vector<size_t> pages;	// touched, by number
		bool kept;			// pages stay in memory
	} cases[] = {
		{ {0}, true },
		{ {0, 3, 20}, true },
		{ {1, LAST}, true },		// the last page, not the first
		{ {0, 1, 2, 3, 4, 5, 6, 7}, true },
		{ {0, 1, 2, 3, 4, 5, 6, 7, 8}, false },
		{ {2, 5, 9, 13, 17, 21, 25, 29, 33, 37, 40}, false },
	};

	// Blocks of 49 and of 74 pages: the second is looked at in parts.
	for (volatile unsigned &cur : sizes) {
		const unsigned size = cur;
		SCOPED_TRACE(size);
		mpl = MPL_New("bigclr", &pp, &cur);
		for (const auto &c : cases) {
			SCOPED_TRACE(c.pages.size());
			// Reading a page maps it as well: the first look at
			// the returned block's bytes comes after its pages are
			// counted, and that look leaves every page mapped, so
			// the block goes back in full at the end of the round.
			char *p = static_cast<char *>(MPL_Get(mpl, &sz));
			ASSERT_EQ(sz, size - 32u);
			ASSERT_LE(resident_pages(p, sz), 1u);
			// Page numbers count from the block's header, 32 bytes
			// ahead.
			char *base = p - 32;
			size_t last = (sz + 32 - 1) / pg;
			for (size_t n : c.pages) {
				if (n == LAST)
					n = last;
				ASSERT_LE(n, last);
				char *b = n == 0 ? p : base + n * pg;
				size_t l = n == last ? (size_t)(p + sz - b) :
				    pg - (n == 0 ? 32 : 0);
				memset(b, 0x5a, l);
			}
			size_t before = resident_pages(p, sz);
			MPL_Free(mpl, p);
			char *q = static_cast<char *>(MPL_Get(mpl, &sz));
			ASSERT_EQ(q, p);
			size_t after = resident_pages(q, sz);
			if (c.kept)
				EXPECT_EQ(after, before);
			else
				EXPECT_LE(after, 1u);
			EXPECT_TRUE(all_zero(q, sz));
			MPL_Free(mpl, q);
		}
		destroy_and_wait(&mpl, "bigclr");
	}
}

// Every block of a's index i reads as written: its bytes i * 7 + 1 on,
// its index in the first and last eight.
static void
fill(char *p, unsigned sz, uint64_t i)
{
	for (unsigned u = 0; u < sz; u++)
		p[u] = (char)(i * 7 + 1 + u);
	memcpy(p, &i, sizeof i);
	memcpy(p + sz - sizeof i, &i, sizeof i);
}

static bool
intact(const char *p, unsigned sz, uint64_t i)
{
	uint64_t a, b;

	memcpy(&a, p, sizeof a);
	memcpy(&b, p + sz - sizeof b, sizeof b);
	if (a != i || b != i)
		return (false);
	for (unsigned u = sizeof i; u < sz - sizeof i; u++)
		if (p[u] != (char)(i * 7 + 1 + u))
			return (false);
	return (true);
}

// The counters named in want hold those values.
static void
expect_ctrs(const char *when, const ctrs &m, const ctrs &want)
{
	for (const auto &[k, v] : want) {
		auto it = m.find(k);
		EXPECT_TRUE(it != m.end() && it->second == v) << when << ": " <<
		    k << " " << (it == m.end() ? 0 : it->second) << ", not " << v;
	}
}

// A pool that has run dry maps its large blocks a run at a time. Each
// block of a run is a block of its own: handed out whole and apart from
// the others, and freed back to the pool, or by the guard (surplus, old),
// without touching the bytes of the others still in use.
TEST(Mpl, DryPoolsMapLargeBlocksInRuns)
{
	static volatile struct poolparam pp = { 0, 100, 100. };
	// not a multiple of the page size
	static volatile unsigned cur = 70001;
	const unsigned want = 70001 - 32;
	struct mempool *mpl;
	std::map<char *, uint64_t> held;
	std::vector<char *> order;
	unsigned sz;
	ctrs m;

	mpl = MPL_New("runs", &pp, &cur);
	// The first get finds the pool dry: one block out, the rest of its
	// run in the pool. Those are handed out next, then a second run.
	for (uint64_t i = 0; i < 20; i++) {
		char *p = static_cast<char *>(MPL_Get(mpl, &sz));
		ASSERT_EQ(sz, want);
		EXPECT_EQ((uintptr_t)p % 16, 0u);
		MPL_AssertSane(p);
		EXPECT_TRUE(all_zero(p, sz)) << i;
		EXPECT_TRUE(held.emplace(p, i).second) << i;
		order.push_back(p);
		if (i == 0)
			expect_ctrs("a dry get", pool_counters("runs"),
			    { {"randry", 1}, {"live", 1}, {"pool", 15} });
	}
	expect_ctrs("twenty gets", pool_counters("runs"),
	    { {"allocs", 20}, {"randry", 2}, {"recycle", 18}, {"live", 20},
	    {"pool", 12} });
	// No two overlap.
	for (auto it = held.begin(); std::next(it) != held.end(); it++)
		EXPECT_LE(it->first + want, std::next(it)->first);
	for (auto &[p, i] : held)
		fill(p, want, i);

	auto check_held = [&](const char *when) {
		for (auto &[p, i] : held)
			EXPECT_TRUE(intact(p, want, i)) << when << ": block " << i;
	};
	// Freed in an order of their own, from both runs.
	auto free_some = [&](size_t n) {
		std::shuffle(order.begin(), order.end(), std::mt19937(n));
		for (size_t k = 0; k < n; k++) {
			char *p = order.back();
			order.pop_back();
			held.erase(p);
			MPL_Free(mpl, p);
		}
	};
	free_some(8);
	check_held("after frees");
	expect_ctrs("eight frees", pool_counters("runs"),
	    { {"live", 12}, {"pool", 20} });

	// The guard frees the surplus, block by block.
	set_live(&pp.max_pool, 3u);
	m = wait_for("runs", 20, [](const ctrs &c) { return c.at("pool") <= 3; });
	expect_ctrs("the surplus freed", m, { {"pool", 3}, {"surplus", 17} });
	check_held("after the surplus went");

	// Blocks outgrown by a larger size go as they come back, and those
	// left in the pool once they are old.
	set_live(&cur, 80001u);
	free_some(4);
	std::atomic_ref<double>(const_cast<double &>(pp.max_age)).store(0.01,
	    std::memory_order_relaxed);
	m = wait_for("runs", 20, [](const ctrs &c) { return c.at("pool") == 0; });
	expect_ctrs("old and outgrown blocks freed", m, { {"pool", 0},
	    {"timeout", 3}, {"toosmall", 4}, {"live", 8} });
	check_held("after old and outgrown blocks went");

	free_some(order.size());
	expect_ctrs("all freed", pool_counters("runs"),
	    { {"live", 0}, {"frees", 20} });
	destroy_and_wait(&mpl, "runs");
}

TEST(Mpl, IdleBlocksAgeOut)
{
	static volatile struct poolparam pp = { 0, 10, 1. };
	static volatile unsigned cur = 256;
	struct mempool *mpl;
	unsigned sz;
	ctrs m;

	// Returned blocks carry the guard's latest wake-up time, which is
	// never earlier than the pool's creation.
	double t0 = QTIM_mono();
	mpl = MPL_New("age", &pp, &cur);
	MPL_Free(mpl, MPL_Get(mpl, &sz));
	m = wait_for("age", 10, [](const ctrs &c) { return c.at("timeout") > 0; });
	double dt = QTIM_mono() - t0;
	EXPECT_EQ(m["timeout"], 1u);
	EXPECT_EQ(m["pool"], 0u);
	// Not before its idle time is up; how late depends on the machine.
	EXPECT_GE(dt, 1.0);
	destroy_and_wait(&mpl, "age");
}

// "MPL_" and eleven characters make a fifteen-character thread name.
TEST(Mpl, ElevenCharacterNamesNameTheGuard)
{
	static volatile struct poolparam pp = { 1, 10, 100. };
	static volatile unsigned cur = 256;
	struct mempool *mpl;
	bool found = false;

	mpl = MPL_New("req9999999", &pp, &cur);
	struct mempool *mpl2 = MPL_New("abcdefghijk", &pp, &cur);
	for (int i = 0; i < 100 && !found; i++) {
		DIR *d = opendir("/proc/self/task");
		struct dirent *de;

		ASSERT_NE(d, nullptr);
		while ((de = readdir(d)) != NULL) {
			char path[300], nm[64] = "";
			snprintf(path, sizeof path, "/proc/self/task/%s/comm",
			    de->d_name);
			FILE *f = fopen(path, "r");
			if (f == NULL)
				continue;
			if (fgets(nm, sizeof nm, f) != NULL &&
			    strcmp(nm, "MPL_abcdefghijk\n") == 0)
				found = true;
			fclose(f);
		}
		closedir(d);
		usleep(10 * 1000);
	}
	EXPECT_TRUE(found);
	EXPECT_EQ(pool_counters("abcdefghijk").count("live"), 1u);
	EXPECT_EQ(pool_counters("req9999999").count("live"), 1u);
	destroy_and_wait(&mpl, "req9999999");
	destroy_and_wait(&mpl2, "abcdefghijk");
}

/*--------------------------------------------------------------------*/

TEST(MplDeathTest, Misuse)
{
	static volatile struct poolparam pp = { 0, 10, 100. };
	static volatile unsigned cur = 256;

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		QAS_Fail_Func = qsl_test_rm_dir;
		struct mempool *mpl = MPL_New("out", &pp, &cur);
		unsigned sz;
		(void)MPL_Get(mpl, &sz);
		MPL_Destroy(&mpl);
	}, "\\(mpl->live\\) == 0");
	EXPECT_DEATH({
		QAS_Fail_Func = qsl_test_rm_dir;
		(void)MPL_New("abcdefghijkl", &pp, &cur);
	},
	    "strlen\\(name\\) <= MPL_NAME_MAX");
	EXPECT_DEATH({
		QAS_Fail_Func = qsl_test_rm_dir;
		struct mempool *mpl = MPL_New("bad", &pp, &cur);
		char junk[64] = {};
		MPL_Free(mpl, junk + 32);
	}, "magic == 0x42e55401");
	EXPECT_DEATH({
		QAS_Fail_Func = qsl_test_rm_dir;
		struct mempool *mpl = MPL_New("twice", &pp, &cur);
		unsigned sz;
		void *p = MPL_Get(mpl, &sz);
		MPL_Free(mpl, p);
		MPL_Free(mpl, p);
	}, "mpl->live > 0");
}
