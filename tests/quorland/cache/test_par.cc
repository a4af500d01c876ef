// The worker's live-parameter reader: every read sees the block as it is
// now, and each bit reader reads its own field, most significant bit first.
#include <cstring>

#include <gtest/gtest.h>

#include "qmgt.h"

#include "cache/cache_par.h"

namespace {

class ParReader : public ::testing::Test {
protected:
	struct params	blk_;
	struct params	*saved_ = nullptr;

	void SetUp() override
	{
		memset(&blk_, 0, sizeof blk_);
		saved_ = cache_param;
		cache_param = &blk_;
	}
	void TearDown() override { cache_param = saved_; }
};

TEST_F(ParReader, EachReadSeesTheBlockAsItIsNow)
{
	blk_.default_ttl = 120.;
	blk_.http1_iovs = 64;
	EXPECT_EQ(120., PAR(default_ttl));
	EXPECT_EQ(64u, PAR(http1_iovs));

	// A change made while the worker runs takes effect at the next read.
	blk_.default_ttl = 7.5;
	blk_.http1_iovs = 3;
	EXPECT_EQ(7.5, PAR(default_ttl));
	EXPECT_EQ(3u, PAR(http1_iovs));

	// The reader follows the pointer too, not a copy of it.
	struct params other;
	memset(&other, 0, sizeof other);
	other.http1_iovs = 9;
	cache_param = &other;
	EXPECT_EQ(9u, PAR(http1_iovs));
}

enum bitfield { DEBUG, FEATURE_, EXPERIMENTAL };

TEST_F(ParReader, EachBitReaderReadsItsOwnBit)
{
	static const struct {
		enum bitfield	field;
		unsigned	no;
	} rows[] = {
		{ DEBUG, 0 }, { DEBUG, 9 }, { DEBUG, 23 },
		{ FEATURE_, 0 }, { FEATURE_, 7 }, { FEATURE_, 15 },
		{ EXPERIMENTAL, 1 }, { EXPERIMENTAL, 7 },
	};

	for (const auto &r : rows) {
		memset(&blk_, 0, sizeof blk_);
		uint8_t *bits = r.field == DEBUG ? blk_.debug_bits :
		    r.field == FEATURE_ ? blk_.feature_bits :
		    blk_.experimental_bits;
		// Bit n: byte n / 8, counted from the byte's top bit.
		bits[r.no / 8] = (uint8_t)(0x80U >> (r.no % 8));

		EXPECT_EQ(r.field == DEBUG, DO_DEBUG(r.no)) << r.no;
		EXPECT_EQ(r.field == FEATURE_, FEATURE(r.no)) << r.no;
		EXPECT_EQ(r.field == EXPERIMENTAL, EXPERIMENT(r.no)) << r.no;
		if (r.no > 0) {
			EXPECT_EQ(0, DO_DEBUG(r.no - 1)) << r.no;
			EXPECT_EQ(0, FEATURE(r.no - 1)) << r.no;
		}
		if (r.no % 8 != 7) {
			EXPECT_EQ(0, DO_DEBUG(r.no + 1)) << r.no;
			EXPECT_EQ(0, FEATURE(r.no + 1)) << r.no;
		}
	}
}

}
