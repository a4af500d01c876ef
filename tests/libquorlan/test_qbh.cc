// Tests for the binary heap: position rules, order, positions reported to
// the owners, and row growth and shrinking.
#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "qbh.h"

namespace {

struct elem {
	unsigned key;
	unsigned idx;
	unsigned serial;
};

struct model {
	std::map<unsigned, elem *> at;	// position -> element, from updates
	unsigned updates = 0;
};

int
cmp(void *priv, const void *a, const void *b)
{
	(void)priv;
	return (static_cast<const elem *>(a)->key <
	    static_cast<const elem *>(b)->key);
}

void
update(void *priv, void *a, unsigned u)
{
	model *m = static_cast<model *>(priv);
	elem *e = static_cast<elem *>(a);

	m->updates++;
	if (e->idx != QBH_NOIDX) {
		auto it = m->at.find(e->idx);
		if (it != m->at.end() && it->second == e)
			m->at.erase(it);
	}
	e->idx = u;
	if (u != QBH_NOIDX)
		m->at[u] = e;
}

bool
page_is_512()
{
	return (sysconf(_SC_PAGESIZE) / sizeof(void *) == 512);
}

TEST(QbhTest, PositionTable)
{
	struct qbh *bh;
	model m;
	struct {
		unsigned u, c1, c2, parent;
	} rows[] = {
		{1, 2, 3, 0},
		{2, 4, 5, 1},
		{255, 510, 511, 127},
		{256, 512, 513, 128},
		{257, 1024, 1025, 128},
		{511, 131072, 131073, 255},
		{512, 514, 514, 256},
		{513, 515, 515, 256},
		{514, 516, 517, 512},
		{1024, 1026, 1026, 257},
	};

	if (!page_is_512())
		GTEST_SKIP() << "the table is for 512 pointers per page";
	bh = QBH_new(&m, cmp, update);
	ASSERT_NE(nullptr, bh);
	for (const auto &r : rows) {
		unsigned a, b;

		QBH__child(bh, r.u, &a, &b);
		EXPECT_EQ(r.c1, a) << r.u;
		EXPECT_EQ(r.c2, b) << r.u;
		if (r.u > 1) {
			EXPECT_EQ(r.parent, QBH__parent(bh, r.u)) << r.u;
		}
	}
	QBH_destroy(&bh);
	EXPECT_EQ(nullptr, bh);
}

// Every child names its parent back, near every power of two; children
// either fit 32 bits or there are none.
TEST(QbhTest, ChildAndParentInvert)
{
	struct qbh *bh;
	model m;
	unsigned checked = 0, childless = 0;

	bh = QBH_new(&m, cmp, update);
	ASSERT_NE(nullptr, bh);
	for (unsigned sh = 1; sh <= 31; sh++) {
		uint64_t base = 1ULL << sh;
		for (int64_t d = -1030; d <= 1030; d++) {
			int64_t uu = (int64_t)base + d;
			if (uu < 1 || uu > (int64_t)UINT_MAX)
				continue;
			unsigned u = (unsigned)uu, a, b;
			QBH__child(bh, u, &a, &b);
			if (a == 0xffffffffU) {
				EXPECT_EQ(0xffffffffU, b) << u;
				childless++;
				continue;
			}
			ASSERT_GT(a, u) << u;
			ASSERT_LE(a, b) << u;
			ASSERT_LE(b - a, 1u) << u;
			EXPECT_EQ(u, QBH__parent(bh, a)) << u;
			EXPECT_EQ(u, QBH__parent(bh, b)) << u;
			if (u > 1) {
				unsigned p = QBH__parent(bh, u), pa, pb;
				ASSERT_LT(p, u);
				QBH__child(bh, p, &pa, &pb);
				EXPECT_TRUE(pa == u || pb == u) << u;
			}
			checked++;
		}
	}
	EXPECT_GT(checked, 40000u);
	EXPECT_GT(childless, 0u);
	QBH_destroy(&bh);
}

TEST(QbhTest, SmallCases)
{
	model m;
	struct qbh *bh = QBH_new(&m, cmp, update);
	elem e[3] = {{5, 0, 0}, {3, 0, 1}, {9, 0, 2}};

	ASSERT_NE(nullptr, bh);
	EXPECT_EQ(nullptr, QBH_root(bh));
	QBH_insert(bh, &e[0]);
	EXPECT_EQ(1u, e[0].idx);
	EXPECT_EQ(&e[0], QBH_root(bh));
	QBH_insert(bh, &e[1]);
	QBH_insert(bh, &e[2]);
	EXPECT_EQ(&e[1], QBH_root(bh));
	EXPECT_EQ(1u, e[1].idx);
	EXPECT_EQ(2u, e[0].idx);
	EXPECT_EQ(3u, e[2].idx);

	// The last position only clears its slot: nobody else moves.
	unsigned before = m.updates;
	QBH_delete(bh, 3);
	EXPECT_EQ(QBH_NOIDX, e[2].idx);
	EXPECT_EQ(before + 1, m.updates);
	EXPECT_EQ(1u, e[1].idx);
	EXPECT_EQ(2u, e[0].idx);

	e[0].key = 1;
	QBH_reorder(bh, e[0].idx);
	EXPECT_EQ(&e[0], QBH_root(bh));
	EXPECT_EQ(2u, e[1].idx);

	EXPECT_DEATH(QBH_destroy(&bh), "next");
	EXPECT_DEATH(QBH_delete(bh, 3), "idx < bh->next");
	EXPECT_DEATH(QBH_reorder(bh, 0), "idx >= ROOT_IDX");
	QBH_delete(bh, 1);
	QBH_delete(bh, 1);
	EXPECT_EQ(nullptr, QBH_root(bh));
	EXPECT_DEATH(QBH_delete(bh, 1), "next > ROOT_IDX");
	QBH_destroy(&bh);
}

// Positions reported through update match the heap's own order: every
// element's parent slot holds an element that is not below it.
void
check_heap(struct qbh *bh, const model &m, size_t n)
{
	ASSERT_EQ(n, m.at.size());
	if (n == 0) {
		ASSERT_EQ(nullptr, QBH_root(bh));
		return;
	}
	ASSERT_EQ(1u, m.at.begin()->first);
	ASSERT_EQ(n, m.at.rbegin()->first);
	ASSERT_EQ(m.at.begin()->second, QBH_root(bh));
	for (const auto &[pos, e] : m.at) {
		ASSERT_EQ(pos, e->idx);
		if (pos == 1)
			continue;
		elem *p = m.at.at(QBH__parent(bh, pos));
		ASSERT_LE(p->key, e->key) << pos;
	}
}

TEST(QbhTest, RandomAgainstModel)
{
	const unsigned N = 131101;
	model m;
	struct qbh *bh = QBH_new(&m, cmp, update);
	std::mt19937 rng(4711);
	std::vector<elem> pool(N + 1000);
	std::multiset<unsigned> keys;
	std::vector<elem *> in;		// elements currently in the heap
	unsigned next_free = 0;

	ASSERT_NE(nullptr, bh);
	for (auto &e : pool)
		e = {0, QBH_NOIDX, 0};

	// Grow past two rows with keys only; full checks every few thousand.
	for (unsigned i = 0; i < N; i++) {
		elem *e = &pool[next_free++];
		e->key = rng() % 100000;
		QBH_insert(bh, e);
		keys.insert(e->key);
		in.push_back(e);
		ASSERT_NE(QBH_NOIDX, e->idx);
		ASSERT_EQ(e, m.at.at(e->idx));
		if (i % 8192 == 0)
			check_heap(bh, m, in.size());
	}
	check_heap(bh, m, in.size());
	EXPECT_EQ(3u * 65536, QBH__length(bh));
	EXPECT_EQ(*keys.begin(), static_cast<elem *>(QBH_root(bh))->key);

	// Mixed random work around the big heap, checked every step cheaply
	// and fully now and then.
	for (unsigned i = 0; i < 3000; i++) {
		unsigned op = rng() % 3;
		if (op == 0 && next_free < pool.size()) {
			elem *e = &pool[next_free++];
			e->key = rng() % 100000;
			QBH_insert(bh, e);
			keys.insert(e->key);
			in.push_back(e);
		} else if (op == 1) {
			size_t j = rng() % in.size();
			elem *e = in[j];
			unsigned pos = e->idx;
			QBH_delete(bh, pos);
			ASSERT_EQ(QBH_NOIDX, e->idx);
			keys.erase(keys.find(e->key));
			in[j] = in.back();
			in.pop_back();
		} else {
			elem *e = in[rng() % in.size()];
			keys.erase(keys.find(e->key));
			e->key = rng() % 100000;
			keys.insert(e->key);
			QBH_reorder(bh, e->idx);
		}
		ASSERT_EQ(keys.size(), m.at.size());
		ASSERT_EQ(1u, m.at.begin()->first);
		ASSERT_EQ(keys.size(), m.at.rbegin()->first);
		ASSERT_EQ(m.at.begin()->second, QBH_root(bh));
		ASSERT_EQ(*keys.begin(),
		    static_cast<elem *>(QBH_root(bh))->key);
		if (i % 500 == 0)
			check_heap(bh, m, in.size());
	}
	check_heap(bh, m, in.size());

	// Drain through the root: keys come out in order, and rows are given
	// back only with one spare row of hysteresis.
	unsigned len = QBH__length(bh);
	while (!keys.empty()) {
		elem *r = static_cast<elem *>(QBH_root(bh));
		ASSERT_NE(nullptr, r);
		ASSERT_EQ(*keys.begin(), r->key);
		ASSERT_EQ(1u, r->idx);
		QBH_delete(bh, 1);
		ASSERT_EQ(QBH_NOIDX, r->idx);
		keys.erase(keys.begin());
		unsigned next = keys.size() + 1;
		unsigned l = QBH__length(bh);
		if (l != len) {
			ASSERT_EQ(len - 65536, l);
			ASSERT_LE(next + 131072, len);
			len = l;
		}
		ASSERT_GT(next + 131072, len) << "a row was kept too long";
		if (keys.size() % 20000 == 0)
			check_heap(bh, m, keys.size());
	}
	EXPECT_EQ(2u * 65536, QBH__length(bh));
	EXPECT_EQ(nullptr, QBH_root(bh));
	QBH_destroy(&bh);
}

// Equal keys: a new element stops below an equal parent, and the heap still
// empties in order.
TEST(QbhTest, Ties)
{
	model m;
	struct qbh *bh = QBH_new(&m, cmp, update);
	elem e[4] = {{7, 0, 0}, {7, 0, 1}, {7, 0, 2}, {7, 0, 3}};

	for (auto &x : e)
		QBH_insert(bh, &x);
	for (unsigned i = 0; i < 4; i++)
		EXPECT_EQ(i + 1, e[i].idx);
	EXPECT_EQ(&e[0], QBH_root(bh));
	for (unsigned i = 0; i < 4; i++)
		QBH_delete(bh, 1);
	QBH_destroy(&bh);
}

}  // namespace
