// Growable bit sets: growth to 1024-bit boundaries, caller-owned words,
// bits past the end.

#include <gtest/gtest.h>

#include "qbm.h"

TEST(Qbm, SetClearTestAndGrowth)
{
	struct qbitmap bm = {};

	EXPECT_EQ(qbm_test(&bm, 0), 0);
	EXPECT_EQ(qbm_test(&bm, 100000), 0);
	qbm_clear(&bm, 5);	// past the end: nothing to do
	EXPECT_EQ(bm.nbits, 0u);

	const struct {
		unsigned bit;
		uint32_t nbits;		// size after setting it
	} rows[] = {
		{0, 1024}, {1023, 1024}, {1024, 2048}, {31, 2048},
		{5000, 5120}, {2047, 5120}, {5120, 6144},
	};
	for (auto &r : rows) {
		qbm_set(&bm, r.bit);
		EXPECT_EQ(bm.nbits, r.nbits) << r.bit;
		EXPECT_TRUE(bm.flags & QBITMAP_FL_MALLOC_BITS);
	}
	// Growth kept every bit set before it, and nothing else.
	for (unsigned b = 0; b < 7000; b++) {
		bool want = false;
		for (auto &r : rows)
			want |= r.bit == b;
		EXPECT_EQ(qbm_test(&bm, b), want ? 1 : 0) << b;
	}
	qbm_clear(&bm, 1024);
	EXPECT_EQ(qbm_test(&bm, 1024), 0);
	EXPECT_EQ(qbm_test(&bm, 1023), 1);
	qbm_fini(&bm);
	EXPECT_EQ(bm.nbits, 0u);
	EXPECT_EQ(bm.bits, nullptr);
}

TEST(Qbm, CallerWordsMoveToTheHeapWhenOutgrown)
{
	uint32_t words[2] = {0x80000001U, 0};
	struct qbitmap bm = {0, words, 64};

	EXPECT_EQ(qbm_test(&bm, 0), 1);
	EXPECT_EQ(qbm_test(&bm, 31), 1);
	qbm_set(&bm, 63);
	EXPECT_EQ(bm.bits, words);
	EXPECT_EQ(words[1], 0x80000000U);
	qbm_set(&bm, 64);
	EXPECT_NE(bm.bits, words);
	EXPECT_EQ(bm.nbits, 1024u);
	EXPECT_EQ(qbm_test(&bm, 0) + qbm_test(&bm, 31) + qbm_test(&bm, 63) +
	    qbm_test(&bm, 64), 4);
	qbm_fini(&bm);
	// The caller's words were never freed nor changed after the move.
	EXPECT_EQ(words[0], 0x80000001U);
}
