// The three hash back-ends through their method table: the same digests
// give the same heads as a std::map says they should, concurrent lookups
// and drops keep the counts right, and the critbit tree's edges (nodes on
// the first and last bit, deletion down to one leaf and to an empty root,
// a head met just as its count reached 0).
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qhsh.h"
#include "qlck.h"
#include "qsc.h"
#include "qtim.h"
#include "qwrk.h"

#include "hash/hash_critbit.h"
#include "support/hsh_fixture.h"
#include "support/test_wait.h"

typedef std::array<uint8_t, 32> digest_t;

// Each back-end starts once per process; the cleaner runs only by hand.
static const struct hash_slinger *
be_start(const struct hash_slinger *hs)
{
	static bool started[3];
	unsigned i = hs == &hcb_slinger ? 0 : hs == &hcl_slinger ? 1 : 2;

	(void)hsh_env(nullptr);
	if (!started[i]) {
		started[i] = true;
		hcb_no_cleaner_thread = 1;
		if (hs->start != nullptr)
			hs->start();
	}
	return (hs);
}

// A spare head as a lookup prepares it.
static struct objhead *
be_spare(struct worker *wrk, const struct hash_slinger *hs)
{
	struct objhead *oh;

	oh = HSH_NewObjHead();
	if (hs->prep != nullptr)
		hs->prep(wrk);
	return (oh);
}

// Looks a digest up, inserting a spare when it is new; returns the head
// with one more reference, unlocked.
static struct objhead *
be_get(struct worker *wrk, const struct hash_slinger *hs, const digest_t &d,
    bool *inserted = nullptr)
{
	struct objhead *spare = be_spare(wrk, hs), *sp = spare, *oh;

	oh = hs->lookup(wrk, d.data(), &sp);
	QCHECK_NN(oh);
	Lck_AssertOwned(&oh->mtx);
	QCHECK(!memcmp(oh->digest, d.data(), 32));
	if (inserted != nullptr)
		*inserted = (sp == nullptr);
	if (sp != nullptr) {
		Lck_Delete(&sp->mtx);
		free(sp);
	} else {
		QCHECK(oh == spare);
	}
	Lck_Unlock(&oh->mtx);
	return (oh);
}

static int
be_put(struct worker *wrk, const struct hash_slinger *hs, struct objhead *oh)
{
	Lck_Lock(&oh->mtx);
	return (hs->deref(wrk, oh));
}

// Critbit frees retired heads and nodes after two passes.
static void
be_settle(struct worker *wrk, const struct hash_slinger *hs)
{
	if (hs == &hcb_slinger) {
		hcb_clean_pass(wrk);
		hcb_clean_pass(wrk);
	}
}

// The nine edge digests of the "hashedge" table.
static std::vector<digest_t>
edge_digests(void)
{
	static const uint8_t rows[9][2] = {
		{ 0, 0x00 }, { 31, 0x01 }, { 31, 0x02 }, { 31, 0x40 },
		{ 31, 0x80 }, { 0, 0x01 }, { 0, 0x02 }, { 0, 0x80 },
		{ 0, 0x40 },
	};
	std::vector<digest_t> v;

	for (auto &r : rows) {
		digest_t d{};
		d[r[0]] = r[1];
		v.push_back(d);
	}
	return (v);
}

class HashBackend : public ::testing::TestWithParam<const char *> {
protected:
	const struct hash_slinger *hs = nullptr;
	hsh_wrk w;

	void SetUp() override {
		std::string n = GetParam();
		hs = be_start(n == "critbit" ? &hcb_slinger :
		    n == "classic" ? &hcl_slinger : &hsl_slinger);
	}
	void TearDown() override {
		be_settle(w.wrk, hs);
	}
};

TEST_P(HashBackend, RandomDigestsAgainstMap)
{
	std::mt19937_64 rng(0x5eed);
	std::vector<digest_t> ds = edge_digests();
	std::map<digest_t, struct objhead *> ref;
	bool ins;
	// The simple back-end's one sorted list is quadratic to fill.
	const size_t n = hs == &hsl_slinger ? 10000 : 100000;

	while (ds.size() < n + 9) {
		digest_t d;
		for (size_t i = 0; i < 32; i += 8) {
			uint64_t x = rng();
			memcpy(d.data() + i, &x, 8);
		}
		ds.push_back(d);
	}
	// A few digests twice: the second lookup finds the first's head.
	for (size_t i = 0; i < 1000; i++)
		ds.push_back(ds[i * (n / 1000)]);

	for (auto &d : ds) {
		struct objhead *oh = be_get(w.wrk, hs, d, &ins);
		auto it = ref.find(d);
		if (it == ref.end()) {
			ASSERT_TRUE(ins);
			ref[d] = oh;
			ASSERT_EQ(1, oh_refcnt(oh));
		} else {
			ASSERT_FALSE(ins);
			ASSERT_EQ(it->second, oh);
			ASSERT_NE(0, be_put(w.wrk, hs, oh));
		}
	}
	ASSERT_EQ(n + 9, ref.size());

	// Every head is found again without a spare; an absent digest is
	// not.
	for (auto &kv : ref) {
		struct objhead *oh = hs->lookup(w.wrk, kv.first.data(),
		    nullptr);
		ASSERT_EQ(kv.second, oh);
		EXPECT_EQ(2, oh_refcnt(oh));
		ASSERT_NE(0, hs->deref(w.wrk, oh));
	}
	digest_t absent{};
	absent[5] = 0x77;
	absent[17] = 0x12;
	ASSERT_EQ(0U, ref.count(absent));
	EXPECT_EQ(nullptr, hs->lookup(w.wrk, absent.data(), nullptr));

	// Drop every other head; the rest stay, the dropped are gone.
	size_t i = 0;
	for (auto &kv : ref) {
		if (i++ % 2 == 0) {
			ASSERT_EQ(0, be_put(w.wrk, hs, kv.second));
		}
	}
	be_settle(w.wrk, hs);
	i = 0;
	for (auto &kv : ref) {
		struct objhead *oh = hs->lookup(w.wrk, kv.first.data(),
		    nullptr);
		if (i++ % 2 == 0) {
			ASSERT_EQ(nullptr, oh);
		} else {
			ASSERT_EQ(kv.second, oh);
			ASSERT_NE(0, hs->deref(w.wrk, oh));
		}
	}
	i = 0;
	for (auto &kv : ref) {
		if (i++ % 2 == 1) {
			ASSERT_EQ(0, be_put(w.wrk, hs, kv.second));
		}
	}
	be_settle(w.wrk, hs);
	for (auto &kv : ref)
		ASSERT_EQ(nullptr, hs->lookup(w.wrk, kv.first.data(),
		    nullptr));
}

// Deleting down to one leaf and then to an empty root, on the edges of
// the tree: the first bit of byte 0 and the last bit of byte 31.
TEST_P(HashBackend, DeleteToOneAndToNone)
{
	std::vector<digest_t> ds = edge_digests();
	std::vector<struct objhead *> heads;

	for (auto &d : ds)
		heads.push_back(be_get(w.wrk, hs, d));
	for (size_t n = ds.size(); n > 0; n--) {
		// What is left is still found, what went is not.
		for (size_t i = 0; i < ds.size(); i++) {
			struct objhead *oh = hs->lookup(w.wrk, ds[i].data(),
			    nullptr);
			if (i < n) {
				ASSERT_EQ(heads[i], oh) << n << " " << i;
				ASSERT_NE(0, hs->deref(w.wrk, oh));
			} else {
				ASSERT_EQ(nullptr, oh) << n << " " << i;
			}
		}
		ASSERT_EQ(0, be_put(w.wrk, hs, heads[n - 1]));
	}
	be_settle(w.wrk, hs);
	// An empty structure takes a first head again.
	struct objhead *oh = be_get(w.wrk, hs, ds[4]);
	EXPECT_EQ(0, be_put(w.wrk, hs, oh));
}

// Threads look up, insert and drop heads over a small set of digests;
// every count ends where the references say.
TEST_P(HashBackend, ConcurrentLookupInsertDeref)
{
	const unsigned NTHR = 8, NDIG = 64, ROUNDS = 3000;
	std::vector<digest_t> ds;
	std::vector<std::thread> thr;

	for (unsigned i = 0; i < NDIG; i++) {
		digest_t d{};
		d[i % 32] = (uint8_t)(0x80 >> (i % 8));
		d[31 - (i % 32)] |= (uint8_t)i;
		d[7] = (uint8_t)(i / 8);
		ds.push_back(d);
	}
	std::sort(ds.begin(), ds.end());
	ds.erase(std::unique(ds.begin(), ds.end()), ds.end());

	for (unsigned t = 0; t < NTHR; t++) {
		thr.emplace_back([&, t] {
			hsh_wrk tw;
			std::mt19937 rng(t);
			std::vector<std::pair<unsigned, struct objhead *>> held;

			for (unsigned r = 0; r < ROUNDS; r++) {
				if (held.size() < 8 && (rng() & 1)) {
					unsigned k = rng() % ds.size();
					held.emplace_back(k,
					    be_get(tw.wrk, hs, ds[k]));
				} else if (!held.empty()) {
					size_t j = rng() % held.size();
					QCHECK(!memcmp(held[j].second->digest,
					    ds[held[j].first].data(), 32));
					(void)be_put(tw.wrk, hs,
					    held[j].second);
					held.erase(held.begin() + (long)j);
				}
			}
			for (auto &h : held)
				(void)be_put(tw.wrk, hs, h.second);
		});
	}
	for (auto &t : thr)
		t.join();
	be_settle(w.wrk, hs);
	for (auto &d : ds)
		EXPECT_EQ(nullptr, hs->lookup(w.wrk, d.data(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(All, HashBackend,
    ::testing::Values("critbit", "classic", "simple"),
    [](const ::testing::TestParamInfo<const char *> &i) {
	    return (std::string(i.param));
    });

/*--------------------------------------------------------------------
 * Critbit only.
 */

static char
thread_state(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string s;

	std::getline(f, s);
	size_t p = s.rfind(')');
	return (p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2]);
}

// A lookup that finds a head whose count drops to 0 while it waits for
// the head's lock searches again under the tree lock and inserts its own
// head for the digest.
TEST(Critbit, LookupMeetsRetiringHead)
{
	const struct hash_slinger *hs = be_start(&hcb_slinger);
	hsh_wrk w;
	digest_t d{};
	std::atomic<pid_t> tid{0};
	struct objhead *got = nullptr;

	d[3] = 0x42;
	struct objhead *oh = be_get(w.wrk, hs, d);
	uint64_t ins0 = QSC_C_main->hcb_insert;

	Lck_Lock(&oh->mtx);
	std::thread b([&] {
		hsh_wrk bw;

		tid = (pid_t)syscall(SYS_gettid);
		got = be_get(bw.wrk, hs, d);
		ASSERT_EQ(1, bw.wrk->stats->hcb_nolock);
	});
	// Wait until it sleeps on the head's lock (or gives up waiting for
	// that: either way it must not find the retired head).
	double end = QTIM_mono() + test_wait_cap(60);
	while (!(tid != 0 && thread_state(tid) == 'S') && QTIM_mono() < end)
		usleep(1000);
	EXPECT_EQ(0, hs->deref(w.wrk, oh));
	b.join();
	ASSERT_NE(nullptr, got);
	EXPECT_NE(oh, got);
	EXPECT_EQ(1, oh_refcnt(got));
	EXPECT_EQ(ins0 + 1, QSC_C_main->hcb_insert);
	EXPECT_EQ(0, be_put(w.wrk, hs, got));
	be_settle(w.wrk, hs);
}

// Retired heads and nodes outlive one cleaner pass and are gone after
// the second.
TEST(Critbit, CleanerFreesAfterTwoPasses)
{
	const struct hash_slinger *hs = be_start(&hcb_slinger);
	hsh_wrk w;
	std::vector<digest_t> ds = edge_digests();
	std::vector<struct objhead *> heads;

	be_settle(w.wrk, hs);
	for (auto &d : ds)
		heads.push_back(be_get(w.wrk, hs, d));
	uint64_t n0 = w.wrk->stats->n_objecthead;
	for (auto *oh : heads)
		ASSERT_EQ(0, be_put(w.wrk, hs, oh));
	hcb_clean_pass(w.wrk);
	// Still allocated: a lock-free search may be reading them.
	EXPECT_EQ(n0, w.wrk->stats->n_objecthead);
	EXPECT_EQ(OBJHEAD_MAGIC, heads[0]->magic);
	hcb_clean_pass(w.wrk);
	EXPECT_EQ(n0 - 9, w.wrk->stats->n_objecthead);
}
