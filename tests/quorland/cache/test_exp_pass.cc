// The expiry protocol one pass at a time: no thread runs, the test runs
// each pass, so the order of postings and passes is the test's own.
#include <math.h>

#include <gtest/gtest.h>

#include "exp_fixture.h"

namespace {

struct ExpPass : testing::Test {
	struct stevedore	*stv = exp_env(false);
	hsh_wrk			w;
	exp_events		ev;
	qtim_real		now = QTIM_real();

	void SetUp() override {
		// Nothing left over from another test.
		while (pass() == 0.)
			(void)0;
		exp_log_clear(w.wrk->qsl);
	}

	qtim_real pass() {
		return (exp_pass(w.wrk));
	}

	// A published version on its own head; the maker's reference is kept.
	struct objcore *make(unsigned id, qtim_real t_origin, float ttl,
	    float grace = 0, float keep = 0) {
		hsh_req r(w.wrk, id, now);
		hsh_spec sp;

		sp.t_origin = t_origin;
		sp.ttl = ttl;
		sp.grace = grace;
		sp.keep = keep;
		sp.xid = 5000 + id;
		return (hsh_make(w.wrk, r.req, stv, sp));
	}
};

TEST_F(ExpPass, InsertThenExpire)
{
	struct objcore *oc = make(1, now - 10, 1, 2, 3);

	EXPECT_EQ(ev.count(oc, OBJ_EV_INSERT), 1u);
	EXPECT_EQ(exp_flags_of(oc),
	    OC_EF_REFD | OC_EF_POSTED | OC_EF_INSERT | OC_EF_MOVE);
	EXPECT_EQ(oc_refcnt(oc), 2);

	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_flags_of(oc), OC_EF_REFD);
	EXPECT_EQ(exp_heap_top(), oc);
	EXPECT_EQ(oc->timer_when, ((now - 10 + 1.) + 2.) + 3.);
	EXPECT_EQ(ev.count(oc, OBJ_EV_TTL), 1u);

	uint64_t n = exp_counter(&QSC_C_main->n_expired);
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_heap_top(), nullptr);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_expired), n + 1);
	EXPECT_EQ(ev.count(oc, OBJ_EV_EXPIRE), 1u);
	EXPECT_TRUE(oc_flags(oc) & OC_F_DYING);
	EXPECT_EQ(exp_flags_of(oc), 0);
	EXPECT_EQ(oc_refcnt(oc), 1);
	auto recs = exp_log(w.wrk->qsl);
	EXPECT_TRUE(exp_has(recs, "EXP_Inbox flg=1e p="));
	EXPECT_TRUE(exp_has(recs, "EXP_When p="));
	EXPECT_TRUE(exp_has(recs, "EXP_Inspect p="));
	EXPECT_TRUE(exp_has(recs, "EXP_Expired x=5001 t=-9 h=0"));
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);

	// Nothing left: the next wake-up is 355/113 seconds away.
	qtim_real t0 = QTIM_real();
	qtim_real next = pass();
	EXPECT_GE(next, t0 + 355. / 113.);
	EXPECT_LE(next, QTIM_real() + 355. / 113.);
}

TEST_F(ExpPass, NotYetDueSleepsUntilItsTime)
{
	struct objcore *oc = make(2, now, 100);

	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(pass(), now + 100.);
	EXPECT_EQ(exp_heap_top(), oc);
	HSH_Kill(oc);
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_heap_top(), nullptr);
	EXPECT_TRUE(exp_has(exp_log(w.wrk->qsl), "EXP_Removed x=5002 t=100"));
	EXPECT_EQ(ev.count(oc, OBJ_EV_EXPIRE), 1u);
	EXPECT_EQ(oc_refcnt(oc), 1);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

// A ban or purge between publication and insertion: EXP_Insert itself
// finishes the removal, and the core never reaches the heap.
TEST_F(ExpPass, RemovedBeforeInsert)
{
	ev.on_insert = [](struct objcore *oc) { EXP_Remove(oc, nullptr); };
	struct objcore *oc = make(3, now, 100);
	ev.on_insert = nullptr;

	EXPECT_EQ(exp_flags_of(oc), 0);
	EXPECT_EQ(ev.count(oc, OBJ_EV_EXPIRE), 1u);
	EXPECT_EQ(oc_refcnt(oc), 1);
	EXPECT_EQ(oc->timer_idx, (unsigned)QBH_NOIDX);
	EXPECT_GT(pass(), now);
	EXPECT_EQ(exp_heap_top(), nullptr);
	EXPECT_FALSE(exp_has(exp_log(w.wrk->qsl), "EXP_Inbox"));
	hsh_drop(w.wrk, &oc);
}

// Removed while the insertion still waits in the inbox: one command with
// both bits, and the heap never sees the core.
TEST_F(ExpPass, RemovedWhileInsertIsPosted)
{
	struct objcore *oc = make(4, now, 100);
	uint64_t mailed = exp_counter(&QSC_C_main->exp_mailed);

	HSH_Kill(oc);
	EXPECT_EQ(exp_counter(&QSC_C_main->exp_mailed), mailed);
	EXPECT_EQ(exp_flags_of(oc), OC_EF_REFD | OC_EF_POSTED | OC_EF_INSERT |
	    OC_EF_MOVE | OC_EF_REMOVE);
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_heap_top(), nullptr);
	EXPECT_EQ(exp_flags_of(oc), 0);
	EXPECT_EQ(oc_refcnt(oc), 1);
	EXPECT_EQ(ev.count(oc, OBJ_EV_EXPIRE), 1u);
	EXPECT_EQ(ev.count(oc, OBJ_EV_TTL), 0u);
	auto recs = exp_log(w.wrk->qsl);
	EXPECT_TRUE(exp_has(recs, "EXP_Inbox flg=3e p="));
	EXPECT_TRUE(exp_has(recs, "EXP_Removed x=5004"));
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

// A removal jumps the queue.
TEST_F(ExpPass, RemovalIsServedFirst)
{
	struct objcore *a = make(5, now, 100);
	struct objcore *b = make(6, now, 100);

	EXPECT_EQ(pass(), 0.);		// a into the heap
	HSH_Kill(a);			// behind b's insertion, but first
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_flags_of(a), 0);
	EXPECT_EQ(exp_flags_of(b) & OC_EF_POSTED, OC_EF_POSTED);
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_heap_top(), b);
	HSH_Kill(b);
	EXPECT_EQ(pass(), 0.);
	(void)HSH_DerefObjCore(w.wrk, &a, 0);
	(void)HSH_DerefObjCore(w.wrk, &b, 0);
}

// Its time comes while a command waits in the inbox: the inbox finishes
// it, with one heap delete and one reference dropped.
TEST_F(ExpPass, ExpiresWhilePosted)
{
	struct objcore *oc = make(7, now - 10, 1);

	EXPECT_EQ(pass(), 0.);
	ASSERT_EQ(exp_heap_top(), oc);
	// Earlier still: posted with a move.
	EXP_Rearm(oc, now - 10, 0.5, NAN, NAN);
	EXPECT_EQ(exp_flags_of(oc), OC_EF_REFD | OC_EF_POSTED | OC_EF_MOVE);

	uint64_t n = exp_counter(&QSC_C_main->n_expired);
	EXPECT_EQ(exp_pass_expire(w.wrk), 0.);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_expired), n + 1);
	EXPECT_EQ(exp_flags_of(oc),
	    OC_EF_REFD | OC_EF_POSTED | OC_EF_MOVE | OC_EF_REMOVE);
	EXPECT_EQ(exp_heap_top(), oc);
	EXPECT_EQ(oc_refcnt(oc), 2);
	EXPECT_EQ(ev.count(oc, OBJ_EV_EXPIRE), 0u);

	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_heap_top(), nullptr);
	EXPECT_EQ(oc->timer_idx, (unsigned)QBH_NOIDX);
	EXPECT_EQ(exp_flags_of(oc), 0);
	EXPECT_EQ(oc_refcnt(oc), 1);
	EXPECT_EQ(ev.count(oc, OBJ_EV_EXPIRE), 1u);
	auto recs = exp_log(w.wrk->qsl);
	EXPECT_TRUE(exp_has(recs, "EXP_Removed x=5007"));
	EXPECT_FALSE(exp_has(recs, "EXP_Expired"));
	hsh_drop(w.wrk, &oc);
}

// An earlier time is posted and re-sorted; a later one is not posted and
// the core keeps its earlier place.
TEST_F(ExpPass, RearmEarlierIsPostedLaterIsNot)
{
	struct objcore *oc = make(8, now, 100);

	EXPECT_EQ(pass(), 0.);
	EXP_Rearm(oc, now, 10, NAN, NAN);
	EXPECT_EQ(exp_flags_of(oc), OC_EF_REFD | OC_EF_POSTED | OC_EF_MOVE);
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(oc->timer_when, now + (double)(float)10.);
	EXPECT_EQ(ev.count(oc, OBJ_EV_TTL), 2u);

	EXP_Rearm(oc, now, 1000, NAN, NAN);
	EXPECT_EQ(exp_flags_of(oc), OC_EF_REFD);
	EXPECT_EQ(oc->ttl, 1000.f);
	EXPECT_NEAR(oc->timer_when, now + 10., 1e-3);
	EXPECT_NEAR(pass(), now + 10., 1e-3);
	HSH_Kill(oc);
	EXPECT_EQ(pass(), 0.);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

// A soft purge (ttl 0) makes a fresh object expire now.
TEST_F(ExpPass, SoftPurgeMovesExpiryEarlier)
{
	hsh_req r(w.wrk, 9, now);
	hsh_spec sp;

	sp.t_origin = now;
	sp.ttl = 100;
	sp.xid = 5009;
	struct objcore *oc = hsh_make(w.wrk, r.req, stv, sp);
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(pass(), now + 100.);

	qtim_real t = QTIM_real();
	EXPECT_EQ(HSH_Purge(w.wrk, oc->objhead, t, 0, NAN, NAN), 1u);
	EXPECT_EQ(exp_flags_of(oc), OC_EF_REFD | OC_EF_POSTED | OC_EF_MOVE);
	EXPECT_EQ(pass(), 0.);
	EXPECT_NEAR(oc->timer_when, t, 1e-3);
	EXPECT_EQ(pass(), 0.);
	EXPECT_EQ(exp_heap_top(), nullptr);
	EXPECT_TRUE(exp_has(exp_log(w.wrk->qsl), "EXP_Expired x=5009"));
	EXPECT_EQ(ev.count(oc, OBJ_EV_EXPIRE), 1u);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

TEST_F(ExpPass, SupersededIsCounted)
{
	struct objcore *a = make(10, now, 100);
	struct objcore *b = make(11, now, 100);
	uint64_t n = exp_counter(&QSC_C_main->n_superseded);

	EXP_Remove(a, b);
	EXPECT_EQ(exp_counter(&QSC_C_main->n_superseded), n + 1);
	while (pass() == 0.)
		(void)0;
	HSH_Kill(b);
	while (pass() == 0.)
		(void)0;
	hsh_drop(w.wrk, &a);
	(void)HSH_DerefObjCore(w.wrk, &b, 0);
}

}  // namespace
