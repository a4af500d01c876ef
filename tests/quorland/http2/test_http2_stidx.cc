// The index of a session's stream records by id, held against a std::map
// under long random runs of adds, removals and lookups: ids as clients
// send them (odd and rising), and ids whose home slots are the last of
// the table at every size it passes through, so that their probe chains
// wrap around the end of the slots and records are taken out of the
// middle of such chains.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "http2/http2.h"

namespace {

// Records made for the test: the index reads only their magic and id.
struct records {
	std::vector<std::unique_ptr<struct h2_req>> all;

	struct h2_req *make(uint32_t id) {
		all.push_back(std::make_unique<struct h2_req>());
		struct h2_req *r2 = all.back().get();
		r2->magic = H2_REQ_MAGIC;
		r2->stream = id;
		return (r2);
	}
};

// The slot an id lands in when it is alone in an index of 1 << bits
// slots: its home, told by the index itself (grown to that size by
// records put and taken out again), so the test needs no copy of its hash.
struct sized_indexes {
	std::map<uint32_t, struct h2_stidx> by_bits;
	records fillers;

	~sized_indexes() {
		for (auto &[bits, idx] : by_bits)
			h2_stidx_fini(&idx);
	}
};

uint32_t
home(uint32_t bits, uint32_t id)
{
	static sized_indexes sized;
	struct h2_stidx &idx = sized.by_bits[bits];
	std::vector<struct h2_req *> f;

	if (idx.slot == NULL) {
		for (uint32_t u = 0; idx.bits < bits; u++) {
			f.push_back(sized.fillers.make(2 * u + 1));
			h2_stidx_put(&idx, f.back());
		}
		for (struct h2_req *r2 : f)
			h2_stidx_del(&idx, r2);
		EXPECT_EQ(idx.bits, bits);
	}
	struct h2_req r2 = {};
	r2.magic = H2_REQ_MAGIC;
	r2.stream = id;
	h2_stidx_put(&idx, &r2);
	uint32_t slot = UINT32_MAX;
	for (uint32_t i = 0; i < 1U << bits; i++)
		if (idx.slot[i].r2 == &r2)
			slot = i;
	h2_stidx_del(&idx, &r2);
	EXPECT_EQ(idx.n, 0u);
	return (slot);
}

// Rising odd ids whose home is the last slot at every size from 16 to
// 1 << top slots.
std::vector<uint32_t>
wrapping_ids(size_t n, uint32_t top)
{
	std::vector<uint32_t> ids;

	for (uint32_t id = 1; ids.size() < n; id += 2) {
		bool last = true;
		for (uint32_t b = 4; b <= top && last; b++)
			last = home(b, id) == (1U << b) - 1;
		if (last)
			ids.push_back(id);
	}
	return (ids);
}

// What the index must agree with after every step: every id of the model
// found as its record, ids it does not hold (removed, never added, even)
// not found, as many slots taken as it says it holds, never more than half
// of them. Whether a record sits below its home slot (its chain wrapped).
bool
agrees(const struct h2_stidx &idx,
    const std::map<uint32_t, struct h2_req *> &model,
    const std::vector<uint32_t> &absent)
{
	uint32_t taken = 0;
	bool wrapped = false;

	for (const auto &[id, r2] : model)
		EXPECT_EQ(h2_stidx_get(&idx, id), r2) << "id " << id;
	for (uint32_t id : absent) {
		if (model.count(id) == 0) {
			EXPECT_EQ(h2_stidx_get(&idx, id), nullptr) << "id " << id;
		}
	}
	EXPECT_EQ(idx.n, model.size());
	if (idx.slot == NULL)
		return (false);
	for (uint32_t i = 0; i < 1U << idx.bits; i++) {
		if (idx.slot[i].r2 == NULL)
			continue;
		taken++;
		EXPECT_EQ(idx.slot[i].id, idx.slot[i].r2->stream);
		if (i < home(idx.bits, idx.slot[i].id))
			wrapped = true;
	}
	EXPECT_EQ(taken, idx.n);
	EXPECT_LE(2 * idx.n, 1U << idx.bits);
	return (wrapped);
}

struct run {
	const char	*what;
	// ids in the order a client opens them
	std::vector<uint32_t> (*ids)();
	// streams open at most at once, and ops after each add
	size_t		open_max;
	unsigned	seed;
	// the least number of slots the index must have reached
	uint32_t	bits_min;
	// whether some chain must have wrapped around the end
	bool		wraps;
};

std::vector<uint32_t>
rising()
{
	std::vector<uint32_t> v;

	for (uint32_t id = 1; v.size() < 3000; id += 2)
		v.push_back(id);
	return (v);
}

std::vector<uint32_t>
colliding()
{
	return (wrapping_ids(300, 9));
}

// Client ids and colliding ones, rising together.
std::vector<uint32_t>
mixed()
{
	std::vector<uint32_t> v = wrapping_ids(150, 9);

	for (uint32_t id = 1; id < v.back(); id += 14)
		v.push_back(id);
	std::sort(v.begin(), v.end());
	v.erase(std::unique(v.begin(), v.end()), v.end());
	return (v);
}

const struct run runs[] = {
	// a client keeping up to 100 streams open: the table doubles from
	// 16 slots to 256
	{ "rising ids", rising, 100, 1, 8, false },
	// every id homed on the last slot: one long chain that wraps
	{ "colliding ids", colliding, 200, 2, 9, true },
	// few at once, so that chains are short and wrap past holes
	{ "colliding ids, few open", colliding, 7, 3, 4, true },
	{ "mixed ids", mixed, 120, 4, 8, true },
};

TEST(H2StreamIndex, AgreesWithAMap)
{
	for (const struct run &r : runs) {
		SCOPED_TRACE(r.what);
		std::mt19937 rng(r.seed);
		std::map<uint32_t, struct h2_req *> model;
		std::vector<uint32_t> ids = r.ids(), gone;
		struct h2_stidx idx = {};
		records recs;
		uint32_t bits_max = 0;
		bool wrapped = false;
		size_t next = 0;

		// The session's own record, id 0, is there from the start.
		struct h2_req *r0 = recs.make(0);
		h2_stidx_put(&idx, r0);
		model[0] = r0;
		while (next < ids.size() || model.size() > 1) {
			bool add = next < ids.size() &&
			    (model.size() < 2 || (model.size() - 1 < r.open_max &&
			    rng() % 3 != 0));
			if (add) {
				struct h2_req *r2 = recs.make(ids[next++]);
				h2_stidx_put(&idx, r2);
				model[r2->stream] = r2;
			} else {
				// any open stream ends, not only the oldest
				auto it = std::next(model.begin(),
				    1 + rng() % (model.size() - 1));
				h2_stidx_del(&idx, it->second);
				gone.push_back(it->first);
				model.erase(it);
			}
			bits_max = std::max(bits_max, idx.bits);
			// The whole table is checked now and then, the ids
			// around the change every time.
			std::vector<uint32_t> absent = { 2, 4 * ids[0] + 2,
			    ids[std::min(next, ids.size() - 1)] };
			if (!gone.empty())
				absent.push_back(gone.back());
			if (next % 16 == 0 || model.size() < 20) {
				absent.insert(absent.end(), gone.begin(),
				    gone.end());
				wrapped |= agrees(idx, model, absent);
			} else {
				for (uint32_t id : absent) {
					if (model.count(id) == 0) {
						EXPECT_EQ(h2_stidx_get(&idx,
						    id), nullptr);
					}
				}
				for (const auto &[id, r2] : model)
					ASSERT_EQ(h2_stidx_get(&idx, id), r2)
					    << "id " << id << " after " <<
					    (add ? "adding " : "removing ") <<
					    (add ? ids[next - 1] : gone.back());
			}
			if (::testing::Test::HasFailure())
				break;
		}
		EXPECT_GE(bits_max, r.bits_min);
		if (r.wraps) {
			EXPECT_TRUE(wrapped) << "no chain wrapped";
		}
		// Emptied but for the session's record, then empty.
		h2_stidx_del(&idx, r0);
		model.erase(0);
		agrees(idx, model, ids);
		EXPECT_EQ(h2_stidx_get(&idx, 0), nullptr);
		h2_stidx_fini(&idx);
		EXPECT_EQ(idx.slot, nullptr);
		EXPECT_EQ(h2_stidx_get(&idx, ids[0]), nullptr);
		// and taken into use again after its fini
		h2_stidx_put(&idx, r0);
		EXPECT_EQ(h2_stidx_get(&idx, 0), r0);
		h2_stidx_del(&idx, r0);
		h2_stidx_fini(&idx);
	}
}

// An index never used: looked up and finished as it is.
TEST(H2StreamIndex, NeverUsed)
{
	struct h2_stidx idx = {};

	EXPECT_EQ(h2_stidx_get(&idx, 1), nullptr);
	EXPECT_EQ(h2_stidx_get(&idx, 0), nullptr);
	h2_stidx_fini(&idx);
	EXPECT_EQ(idx.slot, nullptr);
	EXPECT_EQ(idx.bits, 0u);
}

}  // namespace
