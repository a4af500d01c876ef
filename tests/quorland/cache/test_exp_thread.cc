// The expiry thread as the worker runs it: objects with ttls of a fraction
// of a second leave the cache on their own; shutdown wakes the sleeping
// thread.
#include <math.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "exp_fixture.h"
#include "storage/storage_malloc.h"

namespace {

uint64_t
store_objects(const struct stevedore *stv)
{
	auto *sc = static_cast<struct sma_sc *>(stv->priv);
	uint64_t n;

	Lck_Lock(&sc->sma_mtx);
	n = sc->stats->g_alloc;
	Lck_Unlock(&sc->sma_mtx);
	return (n);
}

// Whether the shared log holds an expiry record that starts with the text;
// waits for the thread to flush it.
bool
wait_log(const std::string &start)
{
	qtim_real end = QTIM_real() + test_wait_cap(30);

	do {
		for (auto &r : qsl_read().recs)
			if (r.tag == (unsigned)SLT_ExpKill &&
			    r.data.compare(0, start.size(), start) == 0)
				return (true);
		usleep(100 * 1000);
	} while (QTIM_real() < end);
	return (false);
}

TEST(ExpThread, ObjectExpiresOnItsOwn)
{
	struct stevedore *stv = exp_env(true);
	hsh_wrk w;
	exp_events ev;
	qtim_real now = QTIM_real();
	uint64_t n = exp_counter(&QSC_C_main->n_expired);
	uint64_t segs = store_objects(stv);
	hsh_req r(w.wrk, 1, now);
	hsh_spec sp;

	sp.t_origin = now;
	sp.ttl = 0.2f;
	sp.grace = 0.1f;
	sp.keep = 0.1f;
	sp.xid = 7001;
	sp.body = "expires";
	struct objcore *oc = hsh_make(w.wrk, r.req, stv, sp);
	qtim_real when = ((now + (double)0.2f) + (double)0.1f) + (double)0.1f;
	struct objcore *seen = oc;
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);

	qtim_real t = ev.wait(seen, OBJ_EV_EXPIRE);
	ASSERT_FALSE(isnan(t));
	EXPECT_GE(t, when);
	EXPECT_EQ(ev.count(seen, OBJ_EV_INSERT), 1u);
	EXPECT_EQ(ev.count(seen, OBJ_EV_TTL), 1u);
	EXPECT_GE(exp_counter(&QSC_C_main->n_expired), n + 1);
	// The core and its storage are freed once expiry lets go.
	qtim_real end = QTIM_real() + test_wait_cap(30);
	while (store_objects(stv) != segs && QTIM_real() < end)
		usleep(10 * 1000);
	EXPECT_EQ(store_objects(stv), segs);
	EXPECT_TRUE(wait_log("EXP_Expired x=7001 "));
}

TEST(ExpThread, EarlierRearmIsHonoured)
{
	struct stevedore *stv = exp_env(true);
	hsh_wrk w;
	exp_events ev;
	qtim_real now = QTIM_real();
	hsh_req r(w.wrk, 2, now);
	hsh_spec sp;

	sp.t_origin = now;
	sp.ttl = 3600;
	sp.xid = 7002;
	struct objcore *oc = hsh_make(w.wrk, r.req, stv, sp);
	ASSERT_FALSE(isnan(ev.wait(oc, OBJ_EV_TTL)));
	EXP_Rearm(oc, QTIM_real(), 0.1, 0, 0);
	EXPECT_FALSE(isnan(ev.wait(oc, OBJ_EV_EXPIRE)));
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

TEST(ExpThread, ShutdownWakesTheSleepingThread)
{
	struct stevedore *stv = exp_env(true);
	hsh_wrk w;
	exp_events ev;
	qtim_real now = QTIM_real();
	hsh_req r(w.wrk, 3, now);
	hsh_spec sp;

	// The thread sleeps until this object's time, an hour away.
	sp.t_origin = now;
	sp.ttl = 3600;
	sp.xid = 7003;
	struct objcore *oc = hsh_make(w.wrk, r.req, stv, sp);
	ASSERT_FALSE(isnan(ev.wait(oc, OBJ_EV_TTL)));
	EXPECT_TRUE(wait_log("EXP_Inspect p="));
	EXP_Shutdown();
	SUCCEED();
}

}  // namespace
