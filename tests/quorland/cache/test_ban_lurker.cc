// The ban lurker one pass at a time, run by the test (the start-up hold
// keeps the thread from starting): kills and moves, completion and tail
// freeing, the cutoff, the request-ban barrier, young bans, the switch
// that turns it off, and a head lock held elsewhere.
#include <gtest/gtest.h>

#include <thread>

#include "ban_fixture.h"

namespace {

struct bed {
	struct worker			*wrk;
	struct stevedore		*stv;
	std::vector<std::unique_ptr<ban_req>> reqs;
	std::vector<struct objcore *>	ocs;
	std::vector<struct ban *>	bans;	// [0]: the settled newest
	std::vector<unsigned>		evs;
	uintptr_t			handle;

	bed(struct worker *w, struct stevedore *s) : wrk(w), stv(s) {
		bans.push_back(ban_start_load());
	}

	// A version with the status on the newest ban; its xid is 500 + n.
	struct objcore *obj(uint16_t status) {
		unsigned n = (unsigned)ocs.size();
		reqs.push_back(std::make_unique<ban_req>(wrk, 500 + n,
		    QTIM_real(), "/"));
		ocs.push_back(ban_obj(wrk, reqs.back()->req, stv, status, {},
		    500 + n));
		evs.push_back(0);
		return (ocs.back());
	}
	struct ban *ban(const std::vector<std::string> &w) {
		bans.push_back(ban_must(w));
		return (bans.back());
	}
	// Where a core is: the index of its ban, -1 when it was killed.
	int where(unsigned i) {
		if (oc_flags(ocs[i]) & OC_F_DYING)
			return (-1);
		for (unsigned u = 0; u < bans.size(); u++)
			if (ocs[i]->ban == bans[u])
				return ((int)u);
		return (-2);
	}
	static void cb(struct worker *, void *priv, struct objcore *oc,
	    unsigned) {
		auto *b = static_cast<bed *>(priv);

		for (unsigned u = 0; u < b->ocs.size(); u++)
			if (b->ocs[u] == oc)
				b->evs[u]++;
	}
};

struct pass_case {
	const char	*name;
	double		age;		// ban_lurker_age
	double		sleep;		// ban_lurker_sleep
	unsigned	cutoff;
	void		(*setup)(bed &b);
	std::vector<int> where;		// per core after the pass
	std::vector<unsigned> events;	// OBJ_EV_BAN per core
	// Per ban made by the case after the pass (the settled one may be
	// freed by it).
	std::vector<bool> completed;
	std::vector<std::string> exp_ban;	// the pass's ExpBan records
	uint64_t	killed, killed_cutoff;
	double		dt_max;		// the pass's answer is at most this
};

class BanLurker : public ::testing::Test {
protected:
	struct stevedore *stv = ban_env();
	hsh_wrk w;

	void SetUp() override {
		ban_settle(w.wrk);
	}
	void TearDown() override {
		qsl_test_params.ban_lurker_age = 0;
		qsl_test_params.ban_lurker_sleep = 0.01;
		qsl_test_params.ban_cutoff = 0;
	}
	void drop(struct objcore **ocp) {
		ban_drop(w.wrk, ocp);
	}
};

TEST_F(BanLurker, Passes)
{
	static const pass_case cases[] = {
		// The objects on older bans: 404 killed, the rest moved up to
		// the ban, which is then completed.
		{ "kills and moves", 0, 0.01, 0, [](bed &b) {
			b.obj(404);
			b.obj(200);
			b.ban({"obj.status", "==", "404"});
			b.obj(404);
		  }, {-1, 1, 1}, {0, 1, 0}, {true},
		  {"500 banned by lurker"}, 1, 0, 49.62 },
		// Bans above a request ban are applied below it, but its
		// objects stay right under it, for a lookup.
		{ "request-ban barrier", 0, 0.01, 0, [](bed &b) {
			b.obj(200);
			b.ban({"obj.status", "==", "999"});
			b.ban({"req.url", "==", "/x"});
			b.ban({"obj.status", "==", "998"});
		  }, {1}, {1}, {true, false, true}, {}, 0, 0, 49.62 },
		// Within the cutoff tested, beyond it killed untested.
		{ "cutoff 1", 0, 0.01, 1, [](bed &b) {
			b.ban({"obj.status", "==", "999"});
			b.obj(200);
			b.ban({"obj.status", "==", "998"});
			b.obj(200);
			b.ban({"obj.status", "==", "997"});
		  }, {-1, 3}, {0, 1}, {true, true, true},
		  {"500 killed for lurker cutoff"}, 0, 1, 49.62 },
		// A ban younger than ban_lurker_age is left alone; the pass
		// wakes when it comes of age.
		{ "young ban", 10, 0.01, 0, [](bed &b) {
			b.obj(404);
			b.ban({"obj.status", "==", "404"});
		  }, {0}, {0}, {false}, {}, 0, 0, 10 },
		// Switched off: nothing tested, nothing moved.
		{ "sleep 0", 0, 0, 0, [](bed &b) {
			b.obj(404);
			b.ban({"obj.status", "==", "404"});
		  }, {0}, {0}, {false}, {}, 0, 0, 49.62 },
	};
	for (const pass_case &c : cases) {
		SCOPED_TRACE(c.name);
		ban_settle(w.wrk);
		qsl_test_params.ban_lurker_age = c.age;
		qsl_test_params.ban_lurker_sleep = c.sleep;
		qsl_test_params.ban_cutoff = c.cutoff;
		bed b(w.wrk, stv);
		b.handle = ObjSubscribeEvents(bed::cb, &b, OBJ_EV_BAN);
		c.setup(b);
		struct QSC_main c0 = *QSC_C_main;
		w.wrk->qsl->wlp = w.wrk->qsl->wlb;

		double dt = ban_lurker_work(w.wrk, w.wrk->qsl);
		EXPECT_LE(dt, c.dt_max);
		EXPECT_GT(dt, c.dt_max - 1);
		ObjUnsubscribeEvents(&b.handle);

		std::vector<int> where;
		for (unsigned u = 0; u < b.ocs.size(); u++)
			where.push_back(b.where(u));
		EXPECT_EQ(c.where, where);
		EXPECT_EQ(c.events, b.evs);
		std::vector<bool> done;
		for (unsigned u = 1; u < b.bans.size(); u++)
			done.push_back(ban_completed(b.bans[u]));
		EXPECT_EQ(c.completed, done);
		std::vector<std::string> recs;
		const uint32_t *p = w.wrk->qsl->wlb;
		while (p < w.wrk->qsl->wlp) {
			if (QSL_TAG(p) == (unsigned)SLT_ExpBan)
				recs.push_back(QSL_DATA(p));
			p += QSL_WORDS(QSL_LEN(p));
		}
		EXPECT_EQ(c.exp_ban, recs);
		EXPECT_EQ(c0.bans_lurker_obj_killed + c.killed,
		    QSC_C_main->bans_lurker_obj_killed);
		EXPECT_EQ(c0.bans_lurker_obj_killed_cutoff + c.killed_cutoff,
		    QSC_C_main->bans_lurker_obj_killed_cutoff);
		for (auto *&oc : b.ocs)
			drop(&oc);
	}
}

// The ban whose objects were all moved is freed in the same pass; one
// that still holds a killed object only once that object is gone.
TEST_F(BanLurker, TailFreeing)
{
	bed b(w.wrk, stv);
	b.handle = ObjSubscribeEvents(bed::cb, &b, OBJ_EV_BAN);
	struct objcore *k = b.obj(404);
	struct ban *b1 = b.ban({"obj.status", "==", "999"});
	struct objcore *m = b.obj(200);
	struct ban *b2 = b.ban({"obj.status", "==", "404"});
	ObjUnsubscribeEvents(&b.handle);
	uint64_t deleted = QSC_C_main->bans_deleted;

	(void)ban_lurker_work(w.wrk, w.wrk->qsl);
	EXPECT_TRUE(oc_flags(k) & OC_F_DYING);
	EXPECT_EQ(b2, m->ban);
	// The oldest still holds the killed core: nothing freed.
	EXPECT_EQ(b.bans[0], QTAILQ_LAST(&ban_head, banhead_s));
	EXPECT_EQ(deleted, QSC_C_main->bans_deleted);

	drop(&k);
	(void)ban_lurker_work(w.wrk, w.wrk->qsl);
	EXPECT_EQ(b2, QTAILQ_LAST(&ban_head, banhead_s));
	EXPECT_EQ(deleted + 2, QSC_C_main->bans_deleted);
	(void)b1;
	drop(&m);
}

// A core whose head lock is held elsewhere is retried after the others;
// when only it is left the lurker counts contention and pauses until the
// lock is free.
TEST_F(BanLurker, HeadLockHeldElsewhere)
{
	bed b(w.wrk, stv);
	struct objcore *held = b.obj(200);
	struct objcore *free_ = b.obj(200);
	struct ban *b1 = b.ban({"obj.status", "==", "999"});
	// Counted under the ban lock, which the lurker lets go of while it
	// pauses.
	auto contention = [] {
		Lck_Lock(&ban_mtx);
		uint64_t v = QSC_C_main->bans_lurker_contention;
		Lck_Unlock(&ban_mtx);
		return (v);
	};
	uint64_t c0 = contention();

	Lck_Lock(&held->objhead->mtx);
	std::thread lurker([] {
		hsh_wrk lw;

		(void)ban_lurker_work(lw.wrk, lw.wrk->qsl);
	});
	double end = QTIM_mono() + test_wait_cap(60);
	while (contention() == c0 && QTIM_mono() < end)
		QTIM_sleep(0.001);
	EXPECT_GT(contention(), c0);
	// The other core went first.
	Lck_Lock(&ban_mtx);
	EXPECT_EQ(b1, free_->ban);
	EXPECT_EQ(b.bans[0], held->ban);
	Lck_Unlock(&ban_mtx);
	Lck_Unlock(&held->objhead->mtx);
	lurker.join();
	EXPECT_EQ(b1, held->ban);
	EXPECT_TRUE(ban_completed(b1));
	drop(&held);
	drop(&free_);
}

}  // namespace
