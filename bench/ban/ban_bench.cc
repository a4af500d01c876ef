// ban_bench: what bans cost, as ratios against a baseline measured in the
// same run.
//   1. BAN_CheckObject for an object behind 10 non-matching req.url bans,
//      against the same call for an object already on the newest ban.
//   2. One lurker pass over 10,000 objects (each tested and moved up),
//      against walking the same objects taking and releasing each head
//      lock.
#include <stdio.h>

#include <vector>

#include "../../tests/quorland/cache/ban_fixture.h"

static double
now(void)
{
	return (QTIM_mono());
}

// A fresh ban below everything to come, holding every object; the older
// bans are completed and freed.
static void
rebase(const std::vector<struct objcore *> &ocs)
{
	struct ban *b;

	Lck_Lock(&ban_mtx);
	QTAILQ_FOREACH(b, &ban_head, list)
		ban_mark_completed(b);
	Lck_Unlock(&ban_mtx);
	struct ban *base = ban_must({"obj.status", "==", "998"});
	Lck_Lock(&ban_mtx);
	for (auto *oc : ocs)
		if (oc->ban != base)
			ban_move_core(oc, base);
	ban_mark_completed(base);
	Lck_Unlock(&ban_mtx);
	ban_cleantail(NULL);
}

int
main(void)
{
	struct stevedore *stv = ban_env();
	hsh_wrk w;
	const unsigned nobj = 10000, rounds = 5;
	std::vector<std::unique_ptr<ban_req>> reqs;
	std::vector<struct objcore *> ocs;
	double t_check = 0, t_base = 0, t_lurk = 0, t_walk = 0, t;

	qsl_test_params.ban_lurker_batch = 1000000;
	ban_settle(w.wrk);
	for (unsigned u = 0; u < nobj; u++) {
		reqs.push_back(std::make_unique<ban_req>(w.wrk, 1000 + u,
		    QTIM_real(), "/bench"));
		ocs.push_back(ban_obj(w.wrk, reqs.back()->req, stv, 200, {},
		    1000 + u));
	}

	for (unsigned r = 0; r < rounds; r++) {
		// Ten bans above every object.
		rebase(ocs);
		for (unsigned k = 0; k < 10; k++)
			(void)ban_must({"req.url", "==",
			    "/nope-" + std::to_string(r) + "-" +
			    std::to_string(k)});

		// The first round of checks moves every object to the
		// newest ban, which the second finds them on.
		for (double *acc : { &t_check, &t_base }) {
			t = now();
			for (unsigned u = 0; u < nobj; u++) {
				Lck_Lock(&ocs[u]->objhead->mtx);
				QCHECK(!BAN_CheckObject(w.wrk, ocs[u],
				    reqs[u]->req));
				Lck_Unlock(&ocs[u]->objhead->mtx);
			}
			*acc += now() - t;
		}

		// One object-only ban above: a pass tests and moves every
		// object.
		rebase(ocs);
		struct ban *top = ban_must({"obj.status", "==", "999"});
		t = now();
		(void)ban_lurker_work(w.wrk, w.wrk->qsl);
		t_lurk += now() - t;
		QCHECK(ocs[0]->ban == top);
		w.wrk->qsl->wlp = w.wrk->qsl->wlb;
		t = now();
		Lck_Lock(&ban_mtx);
		for (auto *oc : ocs) {
			Lck_Lock(&oc->objhead->mtx);
			Lck_Unlock(&oc->objhead->mtx);
		}
		Lck_Unlock(&ban_mtx);
		t_walk += now() - t;
	}
	printf("BAN_CheckObject behind 10 req.url bans / on the newest ban: "
	    "%.1f\n", t_check / t_base);
	printf("lurker pass over %u objects / head-lock walk: %.1f\n", nobj,
	    t_lurk / t_walk);
	for (auto *&oc : ocs)
		ban_drop(w.wrk, &oc);
	return (0);
}
