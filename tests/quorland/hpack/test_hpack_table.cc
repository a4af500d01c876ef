// The packed HPACK table against a plain list that evicts as the RFC says,
// over random insertions (new and indexed names, appended in pieces), size
// updates and changes of the protocol maximum; every index is compared
// after every step.
#include <stdlib.h>

#include <deque>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "qht.h"

namespace {

struct model {
	std::deque<std::pair<std::string, std::string>> e;	// newest first
	uint64_t maxsize = 0, protomax = 0;

	uint64_t size() const {
		uint64_t s = 0;
		for (const auto &p : e)
			s += p.first.size() + p.second.size() + QHT_ENTRY_SIZE;
		return (s);
	}
	void trim(uint64_t limit) {
		while (!e.empty() && size() > limit)
			e.pop_back();
	}
	void add(const std::string &n, const std::string &v) {
		uint64_t l = n.size() + v.size() + QHT_ENTRY_SIZE;

		if (l > maxsize) {
			e.clear();
			return;
		}
		trim(maxsize - l);
		e.emplace_front(n, v);
	}
};

void
compare(const struct qht_table *t, const model &m, const std::string &step)
{
	const char *p;
	size_t l;

	SCOPED_TRACE(step);
	ASSERT_EQ(t->n, m.e.size());
	ASSERT_EQ(QHT_HpackSize(t), m.size());
	ASSERT_EQ(t->maxsize, m.maxsize);
	ASSERT_EQ(t->protomax, m.protomax);
	for (uint32_t i = 0; i < m.e.size(); i++) {
		p = QHT_LookupName(t, 62 + i, &l);
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(std::string(p, l), m.e[i].first) << "index " << 62 + i;
		p = QHT_LookupValue(t, 62 + i, &l);
		ASSERT_NE(p, nullptr);
		ASSERT_EQ(std::string(p, l), m.e[i].second) << "index " << 62 + i;
	}
	EXPECT_EQ(QHT_LookupName(t, 62 + (uint32_t)m.e.size(), &l), nullptr);
	EXPECT_EQ(l, 0u);
	EXPECT_EQ(QHT_LookupValue(t, 0, &l), nullptr);
	EXPECT_EQ(l, 0u);
}

std::string
rnd_text(std::mt19937 &rng, size_t maxlen)
{
	std::string s(std::uniform_int_distribution<size_t>(0, maxlen)(rng),
	    '\0');
	for (char &c : s)
		c = (char)std::uniform_int_distribution<int>(0, 255)(rng);
	return (s);
}

// Appends in one to four pieces, as the decoder does.
void
pieces(std::mt19937 &rng, const std::string &s,
    void (*fn)(struct qht_table *, const char *, ssize_t),
    struct qht_table *t)
{
	size_t off = 0, n;

	while (off < s.size()) {
		n = std::uniform_int_distribution<size_t>(1,
		    s.size() - off)(rng);
		fn(t, s.data() + off, (ssize_t)n);
		off += n;
	}
	fn(t, s.data(), 0);
}

TEST(HpackTable, AgainstModel)
{
	const unsigned seed = 20261213;
	std::mt19937 rng(seed);
	struct qht_table t;
	model m;
	unsigned selfevict = 0, middle = 0, toobig = 0, step;

	SCOPED_TRACE("seed " + std::to_string(seed));
	ASSERT_EQ(QHT_Init(&t, 300), 0);
	m.maxsize = m.protomax = 300;
	for (step = 0; step < 60000 && !HasFatalFailure(); step++) {
		int op = std::uniform_int_distribution<int>(0, 99)(rng);
		std::string what;

		if (op < 35) {
			std::string n = rnd_text(rng, op < 2 ? 400 : 60);
			std::string v = rnd_text(rng, op < 4 ? 400 : 60);

			what = "new " + std::to_string(n.size()) + "+" +
			    std::to_string(v.size());
			if (n.size() + v.size() + 32 > m.maxsize)
				toobig++;
			m.add(n, v);
			QHT_NewEntry(&t);
			pieces(rng, n, QHT_AppendName, &t);
			pieces(rng, v, QHT_AppendValue, &t);
		} else if (op < 75) {
			uint32_t idx;
			if (!m.e.empty() && op < 70) {
				// the oldest often: it may have to make room
				// for the entry that takes its name
				idx = 62 + (op < 55 ? (uint32_t)m.e.size() - 1 :
				    std::uniform_int_distribution<uint32_t>(0,
				    (uint32_t)m.e.size() - 1)(rng));
			} else
				idx = std::uniform_int_distribution<uint32_t>(1,
				    61)(rng);
			std::string v = rnd_text(rng, 60);
			std::string n = idx < 62 ?
			    qht_static_table[idx].name : m.e[idx - 62].first;

			what = "indexed " + std::to_string(idx);
			if (idx >= 62) {
				// how many entries the name alone evicts
				size_t before = m.e.size(), pos = idx - 62;
				model probe = m;
				probe.add(n, "");
				size_t gone = before + 1 - probe.e.size();
				if (gone > 0 && pos + 1 == before)
					selfevict++;
				else if (gone > 0 && gone < before - pos)
					middle++;
			}
			m.add(n, v);
			ASSERT_EQ(QHT_NewEntry_Indexed(&t, idx), 0) << what;
			pieces(rng, v, QHT_AppendValue, &t);
		} else if (op < 85) {
			uint32_t sz = std::uniform_int_distribution<uint32_t>(0,
			    (uint32_t)m.protomax + 40)(rng);
			if (op < 78)
				sz = std::uniform_int_distribution<uint32_t>(0,
				    31)(rng);
			what = "size update " + std::to_string(sz);
			if (sz > m.protomax) {
				ASSERT_EQ(QHT_SetMaxTableSize(&t, sz), -1);
			} else {
				ASSERT_EQ(QHT_SetMaxTableSize(&t, sz), 0);
				m.maxsize = sz;
				m.trim(sz);
			}
		} else if (op < 92) {
			// an indexed field or name beyond the table is
			// refused and changes nothing
			what = "bad index";
			ASSERT_EQ(QHT_NewEntry_Indexed(&t, 0), -1);
			ASSERT_EQ(QHT_NewEntry_Indexed(&t,
			    62 + (uint32_t)m.e.size()), -1);
		} else {
			uint32_t pm = std::uniform_int_distribution<uint32_t>(0,
			    600)(rng);
			if (op < 94)
				pm = 0;
			else if (op < 96)
				pm = m.protomax;
			what = "protomax " + std::to_string(pm);
			ASSERT_EQ(QHT_SetProtoMax(&t, pm), 0);
			if (pm < m.maxsize)
				m.maxsize = pm;
			m.protomax = pm;
			m.trim(m.maxsize);
			// back to a useful size now and then
			if (op > 97 && m.maxsize < pm) {
				ASSERT_EQ(QHT_SetMaxTableSize(&t, pm), 0);
				m.maxsize = pm;
			}
		}
		compare(&t, m, "step " + std::to_string(step) + ": " + what);
	}
	EXPECT_EQ(step, 60000u);
	// the run went through the cases that matter
	EXPECT_GT(selfevict, 100u);
	EXPECT_GT(middle, 100u);
	EXPECT_GT(toobig, 100u);
	QHT_Fini(&t);
}

// A table without a buffer: nothing is kept, nothing is found.
TEST(HpackTable, ZeroProtoMax)
{
	struct qht_table t;
	size_t l;

	ASSERT_EQ(QHT_Init(&t, 0), 0);
	EXPECT_EQ(t.buf, nullptr);
	QHT_NewEntry(&t);
	QHT_AppendName(&t, "name", -1);
	QHT_AppendValue(&t, "value", 5);
	EXPECT_EQ(t.n, 0u);
	EXPECT_EQ(QHT_NewEntry_Indexed(&t, 2), 0);
	EXPECT_EQ(t.n, 0u);
	EXPECT_EQ(QHT_LookupName(&t, 62, &l), nullptr);
	EXPECT_EQ(l, 0u);
	EXPECT_EQ(QHT_SetMaxTableSize(&t, 1), -1);
	EXPECT_EQ(QHT_SetMaxTableSize(&t, 0), 0);
	// static lookups need no table at all
	const char *p = QHT_LookupValue(NULL, 16, &l);
	EXPECT_EQ(std::string(p, l), "gzip, deflate");
	EXPECT_EQ(QHT_LookupName(NULL, 62, &l), nullptr);
	QHT_Fini(&t);
	EXPECT_EQ(t.magic, 0u);
}

// The largest protocol maximum: the buffer it would need is refused, not
// wrapped around.
TEST(HpackTable, HugeProtoMax)
{
	struct qht_table t;

	EXPECT_EQ(QHT_Init(&t, 4294967296ULL), -1);
	EXPECT_EQ(t.magic, 0u);
	EXPECT_EQ(QHT_Init(&t, 4294967295ULL), -1);
	EXPECT_EQ(t.magic, 0u);
}

}  // namespace
