// Tests of the intrusive list macros against std::list under random
// insertions and removals, plus concatenation and swapping of tail queues.
#include <algorithm>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "qqueue.h"

namespace {

// Applies random insertions and removals to the intrusive lists, repeats each on a std::list of
// ints and compares the two after every step. Elements come from a pool in which v is the
// element's own index, so a value found in the model leads straight back to its element. The in
// flag says whether an element is linked and so decides between removing and inserting it. A
// separate test with fixed steps covers joining and swapping tail queues.
struct elem {
	int v;
	bool in;
	QTAILQ_ENTRY(elem) tq;
	QLIST_ENTRY(elem) l;
};
QTAILQ_HEAD(elem_tq, elem);
QLIST_HEAD(elem_l, elem);

std::vector<int>
forward(struct elem_tq *h)
{
	std::vector<int> r;
	struct elem *e;
	QTAILQ_FOREACH(e, h, tq)
		r.push_back(e->v);
	return (r);
}

// Walking backward relies on other links than walking forward, so damage to one direction can hide
// from the other; the tests compare both.
std::vector<int>
backward(struct elem_tq *h)
{
	std::vector<int> r;
	struct elem *e;
	QTAILQ_FOREACH_REVERSE(e, h, elem_tq, tq)
		r.push_back(e->v);
	return (r);
}

std::vector<int>
model(const std::list<int> &m)
{
	return (std::vector<int>(m.begin(), m.end()));
}

TEST(QTailq, RandomOperationsMatchModel)
{
	// The elements start zeroed, so in is false for all of them. The vector must not grow later,
	// as linked elements point at each other.
	std::vector<elem> pool(64);
	struct elem_tq h;
	std::list<int> m;
	std::mt19937 rng(7);

	QTAILQ_INIT(&h);
	for (size_t i = 0; i < pool.size(); i++)
		pool[i].v = (int)i;
	for (int step = 0; step < 5000; step++) {
		struct elem *e = &pool[rng() % pool.size()];
		if (e->in) {
			QTAILQ_REMOVE(&h, e, tq);
			// remove deletes by value, and values are unique in the pool, so just this entry goes.
			m.remove(e->v);
			e->in = false;
		} else if (m.empty() || rng() % 4 == 0) {
			if (rng() % 2) {
				QTAILQ_INSERT_HEAD(&h, e, tq);
				m.push_front(e->v);
			} else {
				QTAILQ_INSERT_TAIL(&h, e, tq);
				m.push_back(e->v);
			}
			e->in = true;
		} else {
			// Next to a random member, after or before it.
			auto it = m.begin();
			// The branch above takes the empty case, so size() is not zero here.
			std::advance(it, rng() % m.size());
			struct elem *at = &pool[(size_t)*it];
			if (rng() % 2) {
				QTAILQ_INSERT_AFTER(&h, at, e, tq);
				// std::list inserts before the iterator, so inserting after needs the next
				// position.
				m.insert(std::next(it), e->v);
			} else {
				QTAILQ_INSERT_BEFORE(at, e, tq);
				m.insert(it, e->v);
			}
			e->in = true;
		}
		ASSERT_EQ(forward(&h), model(m)) << "step " << step;
		std::vector<int> rev = model(m);
		std::reverse(rev.begin(), rev.end());
		ASSERT_EQ(backward(&h), rev) << "step " << step;
		ASSERT_EQ(QTAILQ_EMPTY(&h), m.empty());
		// An empty queue has no first or last element to read v from.
		if (!m.empty()) {
			ASSERT_EQ(QTAILQ_FIRST(&h)->v, m.front());
			ASSERT_EQ(QTAILQ_LAST(&h, elem_tq)->v, m.back());
			ASSERT_EQ(QTAILQ_PREV(QTAILQ_FIRST(&h), elem_tq, tq), nullptr);
		}
	}

	// Emptying inside the safe loops, both ways.
	struct elem *e, *t;
	int n = 0;
	// The safe form fetches the next element into t before the body runs, so e may be unlinked.
	// Elements 1, 3, 5 and so on go here; the reverse loop removes the rest.
	QTAILQ_FOREACH_SAFE(e, &h, tq, t) {
		if (n++ % 2 == 0) {
			QTAILQ_REMOVE(&h, e, tq);
			m.remove(e->v);
		}
	}
	EXPECT_EQ(forward(&h), model(m));
	QTAILQ_FOREACH_REVERSE_SAFE(e, &h, elem_tq, tq, t)
		QTAILQ_REMOVE(&h, e, tq);
	EXPECT_TRUE(QTAILQ_EMPTY(&h));
	EXPECT_EQ(QTAILQ_LAST(&h, elem_tq), nullptr);
}

TEST(QTailq, ConcatAndSwap)
{
	elem a[6] = {};
	struct elem_tq h1 = QTAILQ_HEAD_INITIALIZER(h1);
	struct elem_tq h2 = QTAILQ_HEAD_INITIALIZER(h2);

	for (int i = 0; i < 6; i++)
		a[i].v = i;
	for (int i = 0; i < 3; i++)
		QTAILQ_INSERT_TAIL(&h1, &a[i], tq);
	// Joining an empty queue must leave h1 and its tail intact, since the next join appends there.
	QTAILQ_CONCAT(&h1, &h2, tq);		// an empty second list
	EXPECT_EQ(forward(&h1), (std::vector<int>{0, 1, 2}));
	for (int i = 3; i < 6; i++)
		QTAILQ_INSERT_TAIL(&h2, &a[i], tq);
	QTAILQ_CONCAT(&h1, &h2, tq);
	EXPECT_TRUE(QTAILQ_EMPTY(&h2));
	EXPECT_EQ(forward(&h1), (std::vector<int>{0, 1, 2, 3, 4, 5}));
	EXPECT_EQ(backward(&h1), (std::vector<int>{5, 4, 3, 2, 1, 0}));

	// All six elements move to h2. Taking 0 out and adding it to h1 leaves {0} and {1, 2, 3, 4, 5}
	// for the next swap.
	QTAILQ_SWAP(&h1, &h2, elem, tq);	// one side empty
	EXPECT_TRUE(QTAILQ_EMPTY(&h1));
	EXPECT_EQ(backward(&h2), (std::vector<int>{5, 4, 3, 2, 1, 0}));
	QTAILQ_REMOVE(&h2, &a[0], tq);
	QTAILQ_INSERT_TAIL(&h1, &a[0], tq);	// the emptied side still works
	QTAILQ_SWAP(&h1, &h2, elem, tq);
	EXPECT_EQ(forward(&h1), (std::vector<int>{1, 2, 3, 4, 5}));
	EXPECT_EQ(backward(&h2), (std::vector<int>{0}));
	// Removal after a swap must fix the right head's tail.
	QTAILQ_REMOVE(&h1, &a[5], tq);
	// Appending straight after the last element was removed works only if that removal reset h1's
	// own tail.
	QTAILQ_INSERT_TAIL(&h1, &a[5], tq);
	EXPECT_EQ(backward(&h1), (std::vector<int>{5, 4, 3, 2, 1}));
}

// This list is walked forward only and gets no insertions at its tail, so new elements go to the
// head or next to a member.
TEST(QList, RandomOperationsMatchModel)
{
	std::vector<elem> pool(32);
	struct elem_l h = QLIST_HEAD_INITIALIZER(h);
	std::list<int> m;
	std::mt19937 rng(11);

	for (size_t i = 0; i < pool.size(); i++)
		pool[i].v = (int)i;
	for (int step = 0; step < 3000; step++) {
		struct elem *e = &pool[rng() % pool.size()];
		if (e->in) {
			// No head is passed, so removing the first element must update the head through the
			// element's own links.
			QLIST_REMOVE(e, l);
			m.remove(e->v);
			e->in = false;
		} else if (m.empty() || rng() % 3 == 0) {
			QLIST_INSERT_HEAD(&h, e, l);
			m.push_front(e->v);
			e->in = true;
		} else {
			auto it = m.begin();
			std::advance(it, rng() % m.size());
			struct elem *at = &pool[(size_t)*it];
			if (rng() % 2) {
				QLIST_INSERT_AFTER(at, e, l);
				m.insert(std::next(it), e->v);
			} else {
				QLIST_INSERT_BEFORE(at, e, l);
				m.insert(it, e->v);
			}
			e->in = true;
		}
		std::vector<int> got;
		struct elem *x;
		QLIST_FOREACH(x, &h, l)
			got.push_back(x->v);
		ASSERT_EQ(got, model(m)) << "step " << step;
		ASSERT_EQ(QLIST_EMPTY(&h), m.empty());
	}
	struct elem *x, *t;
	// t already holds the next element when x is unlinked, so the loop can empty the list it
	// walks.
	QLIST_FOREACH_SAFE(x, &h, l, t)
		QLIST_REMOVE(x, l);
	EXPECT_TRUE(QLIST_EMPTY(&h));
	EXPECT_EQ(QLIST_FIRST(&h), nullptr);
}

}  // namespace
