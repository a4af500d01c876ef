// Nuking from a full store: 100 KiB objects in a 1 MiB malloc store, the
// expiry thread running as in the worker.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorland/cache/exp_fixture.h"
#include "storage/storage_malloc.h"

namespace {

const size_t OBJ = 100 * 1024;

struct Lru : testing::Test {
	struct stevedore	*env = exp_env(true);
	struct stevedore	*stv;
	hsh_wrk			w;
	qtim_real		now = QTIM_real();
	std::vector<struct objcore *> ocs;

	void SetUp() override {
		static unsigned seq;
		std::string id = "lru" + std::to_string(seq++);

		qsl_test_params.nuke_limit = 50;
		stv = objenv_store("malloc", id.c_str(), {"1M"});
		exp_log_clear(w.wrk->qsl);
	}

	// Ten published objects of 100 KiB, oldest first; the maker's
	// references are kept when keep is set.
	void fill(bool keep) {
		std::string body(OBJ, 'x');

		for (unsigned i = 0; i < 10; i++) {
			hsh_req r(w.wrk, 100 + i, now);
			hsh_spec sp;

			sp.t_origin = now;
			sp.ttl = 1000;
			sp.xid = 6000 + i;
			sp.body = body.c_str();
			struct objcore *oc = hsh_make(w.wrk, r.req, stv, sp);
			ocs.push_back(oc);
			if (!keep)
				(void)HSH_DerefObjCore(w.wrk, &oc, 0);
		}
	}

	// What the list holds, least recently used first.
	std::vector<struct objcore *> list() {
		std::vector<struct objcore *> v;
		struct objcore *oc;

		Lck_Lock(&stv->lru->mtx);
		QTAILQ_FOREACH(oc, &stv->lru->lru_head, lru_list)
			v.push_back(oc);
		Lck_Unlock(&stv->lru->mtx);
		return (v);
	}

	struct stv_buffer *alloc(size_t n) {
		return (STV_AllocBuf(w.wrk, stv, n));
	}
};

TEST_F(Lru, EleventhAllocationNukesTheOldest)
{
	fill(false);
	auto before = list();
	ASSERT_EQ(before.size(), 10u);
	uint64_t nuked = exp_counter(&QSC_C_main->n_lru_nuked);

	struct stv_buffer *b = alloc(OBJ);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_lru_nuked), nuked + 1);
	auto recs = exp_log(w.wrk->qsl);
	ASSERT_EQ(recs.size(), 2u);
	char cand[128];
	snprintf(cand, sizeof cand, "LRU_Cand p=%p f=0x0 r=1",
	    (void *)before[0]);
	EXPECT_EQ(recs[0], cand);
	EXPECT_EQ(recs[1], "LRU xid=6000");
	STV_FreeBuf(w.wrk, &b);
}

TEST_F(Lru, NukeLimitZeroRefuses)
{
	fill(false);
	qsl_test_params.nuke_limit = 0;
	uint64_t limited = exp_counter(&QSC_C_main->n_lru_limited);

	EXPECT_EQ(alloc(OBJ), nullptr);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_lru_limited), limited + 1);
	auto recs = exp_log(w.wrk->qsl);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0], "LRU reached nuke_limit");
	EXPECT_EQ(list().size(), 10u);
}

TEST_F(Lru, EveryObjectInUseFails)
{
	fill(true);
	auto before = list();

	EXPECT_EQ(alloc(OBJ), nullptr);
	auto recs = exp_log(w.wrk->qsl);
	ASSERT_EQ(recs.size(), 11u);
	for (size_t i = 0; i < 10; i++) {
		char cand[128];
		snprintf(cand, sizeof cand, "LRU_Cand p=%p f=0x0 r=2",
		    (void *)before[i]);
		EXPECT_EQ(recs[i], cand);
	}
	EXPECT_EQ(recs[10], "LRU_Fail");
	EXPECT_EQ(list(), before);
	for (auto &oc : ocs)
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

// The budget spans the request: two nukes are not enough for a body that
// needs three, and the third attempt is refused.
TEST_F(Lru, BudgetCoversTheWholeRequest)
{
	fill(false);
	qsl_test_params.nuke_limit = 2;
	uint64_t nuked = exp_counter(&QSC_C_main->n_lru_nuked);

	EXPECT_EQ(alloc(3 * OBJ), nullptr);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_lru_nuked), nuked + 2);
	auto recs = exp_log(w.wrk->qsl);
	ASSERT_EQ(recs.size(), 5u);
	EXPECT_EQ(recs[1], "LRU xid=6000");
	EXPECT_EQ(recs[3], "LRU xid=6001");
	EXPECT_EQ(recs[4], "LRU reached nuke_limit");

	// With three it fits.
	qsl_test_params.nuke_limit = 3;
	exp_log_clear(w.wrk->qsl);
	struct stv_buffer *b = alloc(3 * OBJ);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_lru_nuked), nuked + 3);
	STV_FreeBuf(w.wrk, &b);
}

TEST_F(Lru, TouchMovesOnlyOnceTheIntervalIsReached)
{
	fill(true);
	struct objcore *oc = ocs[0];
	qtim_real last = oc_last_lru(oc);
	double iv = qsl_test_params.lru_interval;
	uint64_t moved = exp_counter(&QSC_C_main->n_lru_moved);

	ASSERT_FALSE(isnan(last));
	LRU_Touch(w.wrk, oc, nextafter(last + iv, 0));
	EXPECT_EQ(list().front(), oc);
	EXPECT_EQ(oc_last_lru(oc), last);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_lru_moved), moved);

	LRU_Touch(w.wrk, oc, last + iv);
	EXPECT_EQ(list().back(), oc);
	EXPECT_EQ(oc_last_lru(oc), last + iv);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_lru_moved), moved + 1);
	for (auto &o : ocs)
		(void)HSH_DerefObjCore(w.wrk, &o, 0);
}

// A list is freed only empty: the caller's handle is cleared, and a list
// that still holds an object is a broken invariant, never freed under it.
TEST_F(Lru, FreeTakesOnlyAnEmptyList)
{
	struct lru *lru = LRU_Alloc();

	ASSERT_NE(lru, nullptr);
	LRU_Free(&lru);
	EXPECT_EQ(lru, nullptr);

	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		struct objcore oc;
		struct lru *held = LRU_Alloc();

		// The child's own log directory goes with it.
		QAS_Fail_Func = qsl_test_rm_dir;
		memset(&oc, 0, sizeof oc);
		QTAILQ_INSERT_TAIL(&held->lru_head, &oc, lru_list);
		LRU_Free(&held);
	}, "QTAILQ_EMPTY");
}

}  // namespace
