// Pool herders with small values written straight into the parameter
// block: breeding, retiring, the thread limit, the watchdog and the pools.
#include <vector>

#include "qsb.h"

#include "pool_env.h"

// Fast herder passes (0.5 s waits) so parameter changes are seen soon.
static void
qtc_mode(bool on)
{
	uint8_t m = (uint8_t)(0x80U >> (DBG_QTC_MODE & 7));
	uint8_t *b = &cache_param->debug_bits[DBG_QTC_MODE >> 3];

	if (on)
		(void)__atomic_fetch_or(b, m, __ATOMIC_RELAXED);
	else
		(void)__atomic_fetch_and(b, (uint8_t)~m, __ATOMIC_RELAXED);
}

// The pools, their threads and the counters outlive a test: all tests of
// the program share one process unless each is run alone. Every test starts
// from the same parameters, sets its own and then takes the pool as
// settled_pool() leaves it, counting the counters from there.
class PoolHerder : public ::testing::Test {
protected:
	void SetUp() override {
		pool_test_params();
		qtc_mode(false);
	}
};

// Wakes a herder out of a long wait, so it sees changed parameters now.
static void
herder_kick(struct pool *pp)
{

	Lck_Lock(&pp->mtx);
	QPTOK(pthread_cond_signal(&pp->herder_cond));
	Lck_Unlock(&pp->mtx);
}

// The first pool with exactly thread_pool_min threads, all idle, whatever
// an earlier test left: threads above the maximum go at once, so the
// maximum is lowered to the minimum until they have.
static struct pool *
settled_pool(void)
{
	struct pool *pp;
	unsigned min = cache_param->wthread_min;
	unsigned max = cache_param->wthread_max;
	double dd = cache_param->wthread_destroy_delay;
	bool ok;

	pools_start();
	pp = first_pool();
	if (pp == NULL)
		return (NULL);
	SETPAR(wthread_max, min);
	SETPAR(wthread_destroy_delay, 0.01);
	herder_kick(pp);
	ok = wait_for([&] {
		pool_snap x = snap(pp);
		return (x.nthr == min && x.nidle == min &&
		    MAIN_GAUGE(threads) == min);
	}, 5);
	SETPAR(wthread_max, max);
	SETPAR(wthread_destroy_delay, dd);
	herder_kick(pp);
	return (ok ? pp : NULL);
}

TEST_F(PoolHerder, InitWaitsForFirstThreadThenBreedsToMin)
{
	struct pool *pp;
	pool_snap s;

	if (pools_started)
		GTEST_SKIP() << "the pools started in an earlier test of this"
		    " process";
	SETPAR(wthread_min, 7);
	SETPAR(wthread_add_delay, 0.05);
	pools_start();
	pp = first_pool();
	ASSERT_NE(pp, nullptr);
	EXPECT_EQ(MAIN_GAUGE(pools), 1u);
	// Pool_Init returned once the first thread was idle; the others are
	// bred one per pass, add_delay apart.
	s = snap(pp);
	EXPECT_GE(s.nidle, 1u);
	EXPECT_LT(s.nthr, 7u);
	ASSERT_TRUE(wait_for([&] {
		pool_snap x = snap(pp);
		return (x.nidle == 7 && x.nthr == 7);
	}, 60));
	// The threads publish their gauges on their own, after the pool
	// counts them: wait for those too.
	EXPECT_TRUE(wait_for([&] {
		return (MAIN_GAUGE(threads) == 7 &&
		    MAIN_GAUGE(threads_created) == 7);
	}, 60)) << MAIN_GAUGE(threads) << " " << MAIN_GAUGE(threads_created);
	EXPECT_EQ(MAIN_GAUGE(threads_destroyed), 0u);
	usleep(200000);
	EXPECT_EQ(MAIN_GAUGE(threads_created), 7u);
}

TEST_F(PoolHerder, QueuedWorkBreedsUpToMax)
{
	struct pool *pp;
	std::vector<latch_task> l(9);

	SETPAR(wthread_min, 2);
	SETPAR(wthread_max, 6);
	ASSERT_NE(pp = settled_pool(), nullptr);
	for (auto &t : l)
		ASSERT_EQ(Pool_Task(pp, &t.task, TASK_QUEUE_BO), 0);
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nthr == 6); }, 5));
	usleep(300000);
	EXPECT_EQ(snap(pp).nthr, 6u);
	EXPECT_EQ(snap(pp).lqueue, 3u);
	for (auto &t : l)
		t.release();
	ASSERT_TRUE(all_done(l));
}

// threads_busy counts the threads that run a task, whatever the pool's
// size: not the idle ones at the minimum, not those bred for queued work
// before they take it, and each one again once it is idle.
TEST_F(PoolHerder, BusyCountsThreadsRunningTasks)
{
	struct pool *pp;
	std::vector<latch_task> l(3);
	std::vector<latch_task> more(4);

	SETPAR(wthread_min, 8);
	SETPAR(wthread_max, 10);
	ASSERT_NE(pp = settled_pool(), nullptr);
	EXPECT_TRUE(wait_for([&] { return (MAIN_GAUGE(threads_busy) == 0); },
	    5)) << MAIN_GAUGE(threads_busy);
	for (auto &t : l)
		ASSERT_EQ(Pool_Task(pp, &t.task, TASK_QUEUE_BO), 0);
	ASSERT_TRUE(all_started(l));
	EXPECT_EQ(MAIN_GAUGE(threads_busy), 3u);
	EXPECT_EQ(MAIN_GAUGE(threads), 8u);

	// Past the idle threads: the pool breeds up to its maximum, and
	// only the tasks that run are counted, not those still queued.
	for (auto &t : more)
		ASSERT_EQ(Pool_Task(pp, &t.task, TASK_QUEUE_BO), 0);
	ASSERT_TRUE(all_started(more));
	EXPECT_EQ(MAIN_GAUGE(threads_busy), 7u);

	l[0].release();
	ASSERT_TRUE(wait_for([&] { return (MAIN_GAUGE(threads_busy) == 6); },
	    5)) << MAIN_GAUGE(threads_busy);
	for (auto &t : l)
		t.release();
	for (auto &t : more)
		t.release();
	ASSERT_TRUE(all_done(l));
	ASSERT_TRUE(all_done(more));
	EXPECT_TRUE(wait_for([&] { return (MAIN_GAUGE(threads_busy) == 0); },
	    5)) << MAIN_GAUGE(threads_busy);
}

TEST_F(PoolHerder, RetiresAfterTimeoutOnePerDestroyDelay)
{
	struct pool *pp;
	std::vector<latch_task> l(6);
	std::vector<double> drops;
	qtim_mono t0;
	unsigned last;
	uint64_t destroyed;

	SETPAR(wthread_min, 2);
	SETPAR(wthread_max, 6);
	SETPAR(wthread_timeout, 1.0);
	SETPAR(wthread_destroy_delay, 0.3);
	qtc_mode(true);
	ASSERT_NE(pp = settled_pool(), nullptr);
	destroyed = MAIN_GAUGE(threads_destroyed);
	for (auto &t : l)
		ASSERT_EQ(Pool_Task(pp, &t.task, TASK_QUEUE_BO), 0);
	ASSERT_TRUE(all_started(l));
	// A new thread may start its first task before the herder counts it.
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nthr == 6); }, 2));

	// Every thread last worked now.
	for (auto &t : l)
		t.release();
	t0 = QTIM_mono();
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nidle == 6); }, 5));

	last = 6;
	// Watched until the fourth drop, however late a loaded machine makes
	// it, then a while past it, so an extra one would show.
	while (QTIM_mono() - t0 <
	    (last > 2 ? TEST_WAIT_MIN : drops.back() + 1.5)) {
		unsigned n = snap(pp).nthr;
		while (n < last) {
			drops.push_back(QTIM_mono() - t0);
			last--;
		}
		usleep(5000);
	}
	ASSERT_EQ(drops.size(), 4u);
	EXPECT_EQ(snap(pp).nthr, 2u);
	EXPECT_EQ(snap(pp).nidle, 2u);
	EXPECT_EQ(MAIN_GAUGE(threads), 2u);
	EXPECT_EQ(MAIN_GAUGE(threads_destroyed) - destroyed, 4u);
	// Not before the time-out, then destroy_delay apart.
	EXPECT_GE(drops[0], 0.95);
	for (size_t i = 1; i < drops.size(); i++)
		EXPECT_GE(drops[i] - drops[i - 1], 0.25) << i;
}

TEST_F(PoolHerder, LoweredMaxRetiresAtOnce)
{
	struct pool *pp;
	uint64_t destroyed;

	SETPAR(wthread_min, 6);
	SETPAR(wthread_max, 10);
	SETPAR(wthread_timeout, 300);
	SETPAR(wthread_destroy_delay, 0.01);
	qtc_mode(true);
	ASSERT_NE(pp = settled_pool(), nullptr);
	destroyed = MAIN_GAUGE(threads_destroyed);

	// Far from idle long enough, but above the new maximum.
	SETPAR(wthread_min, 2);
	usleep(800000);
	EXPECT_EQ(snap(pp).nthr, 6u);
	SETPAR(wthread_max, 3);
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nthr == 3); }, 2));
	usleep(800000);
	EXPECT_EQ(snap(pp).nthr, 3u);
	EXPECT_EQ(MAIN_GAUGE(threads_destroyed) - destroyed, 3u);
}

TEST_F(PoolHerder, ThreadsLimitedCountsWakesNotTimeouts)
{
	struct pool *pp;
	// Five threads: fewer could never take queued REQ work (a thread
	// needs 2r/5 = 2 others idle for it).
	std::vector<latch_task> l(5);
	std::vector<latch_task> q(2);
	uint64_t limited;

	SETPAR(wthread_min, 5);
	SETPAR(wthread_max, 5);
	SETPAR(wthread_queue_limit, 100);
	ASSERT_NE(pp = settled_pool(), nullptr);
	for (auto &t : l)
		ASSERT_EQ(Pool_Task(pp, &t.task, TASK_QUEUE_BO), 0);
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nidle == 0); }, 5));
	limited = MAIN_GAUGE(threads_limited);

	// Queued work wakes the herder, which finds the pool at its limit.
	ASSERT_EQ(Pool_Task(pp, &q[0].task, TASK_QUEUE_REQ), 0);
	ASSERT_TRUE(wait_for([&] {
		return (MAIN_GAUGE(threads_limited) - limited == 1);
	}, 2));
	// Its 1 s waits that time out do not count.
	usleep(2500000);
	EXPECT_EQ(MAIN_GAUGE(threads_limited) - limited, 1u);
	ASSERT_EQ(Pool_Task(pp, &q[1].task, TASK_QUEUE_REQ), 0);
	ASSERT_TRUE(wait_for([&] {
		return (MAIN_GAUGE(threads_limited) - limited == 2);
	}, 2));
	usleep(1500000);
	EXPECT_EQ(MAIN_GAUGE(threads_limited) - limited, 2u);
	EXPECT_EQ(snap(pp).nthr, 5u);

	for (auto &t : l)
		t.release();
	for (auto &t : q)
		t.release();
	ASSERT_TRUE(all_done(q));
	ASSERT_TRUE(all_done(l));
}

// Queued REQ work alone never looks like a stuck BO queue.
TEST_F(PoolHerder, WatchdogIgnoresOtherQueues)
{
	struct pool *pp;
	std::vector<latch_task> l(5);
	latch_task q;

	SETPAR(wthread_min, 5);
	SETPAR(wthread_max, 5);
	SETPAR(wthread_watchdog, 0.3);
	qtc_mode(true);
	ASSERT_NE(pp = settled_pool(), nullptr);
	for (auto &t : l)
		ASSERT_EQ(Pool_Task(pp, &t.task, TASK_QUEUE_BO), 0);
	ASSERT_EQ(Pool_Task(pp, &q.task, TASK_QUEUE_REQ), 0);
	usleep(1500000);
	for (auto &t : l)
		t.release();
	q.release();
	ASSERT_TRUE(wait_for([&] { return (q.done != 0); }, 5));
	ASSERT_TRUE(all_done(l));
}

static void
stuck_bo_queue(void)
{
	static std::vector<latch_task> l(3);
	struct pool *pp;

	SETPAR(wthread_min, 2);
	SETPAR(wthread_max, 2);
	SETPAR(wthread_watchdog, 0.5);
	qtc_mode(true);
	pools_start();
	pp = first_pool();
	(void)wait_for([&] { return (snap(pp).nidle == 2); }, 5);
	for (auto &t : l)
		(void)Pool_Task(pp, &t.task, TASK_QUEUE_BO);
	sleep(10);
	fprintf(stderr, "watchdog did not fire\n");
	exit(0);
}

TEST(PoolHerderDeathTest, WatchdogPanicsOnStuckBoQueue)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(stuck_bo_queue(),
	    "Worker Pool Queue does not move - see thread_pool_watchdog"
	    " parameter");
}

TEST_F(PoolHerder, PanicSection)
{
	struct qsb *qsb;
	std::string want;
	char line[128];
	struct pool *pp;

	SETPAR(wthread_min, 5);
	ASSERT_NE(pp = settled_pool(), nullptr);
	qsb = QSB_new_auto();
	ASSERT_NE(qsb, nullptr);
	pan_pool(qsb);
	ASSERT_EQ(QSB_finish(qsb), 0);
	snprintf(line, sizeof line, "pool = %p {\n", (void *)pp);
	want = std::string("pools = {\n  ") + line +
	    "    nidle = 5,\n    nthr = 5,\n    lqueue = 0\n  },\n},\n";
	EXPECT_EQ(std::string(QSB_data(qsb)), want);
	QSB_destroy(&qsb);
}

/*--------------------------------------------------------------------
 * Dropping pools (experimental): a dying pool goes only when nothing can
 * reach it any more.
 */

static std::atomic<int> fake_busy{1};

static int
fake_pool_busy(const struct pool *)
{
	return (fake_busy.load());
}

static struct pool *
dying_pool(void)
{
	struct pool *pp, *r = NULL;

	Lck_Lock(&pool_mtx);
	QTAILQ_FOREACH(pp, &pools, list)
		if (pool_dying(pp))
			r = pp;
	Lck_Unlock(&pool_mtx);
	return (r);
}

struct where_task {
	struct pool_task	task;
	std::atomic<struct pool *> pool{nullptr};

	where_task() { task = { {NULL, NULL}, run, this }; }
	static void run(struct worker *wrk, void *priv) {
		static_cast<where_task *>(priv)->pool = wrk->pool;
	}
};

TEST_F(PoolHerder, DropPoolsReapsOnlyWhenDrained)
{
	struct pool *dp;
	uint8_t bit = (uint8_t)(0x80U >> (EXPERIMENT_DROP_POOLS & 7));

	fake_busy = 1;
	pool_busy = fake_pool_busy;
	SETPAR(wthread_pools, 2);
	SETPAR(wthread_destroy_delay, 0.01);
	pools_start();
	ASSERT_TRUE(wait_for([] { return (MAIN_GAUGE(pools) == 2); }, 5));

	(void)__atomic_fetch_or(
	    &cache_param->experimental_bits[EXPERIMENT_DROP_POOLS >> 3], bit,
	    __ATOMIC_RELAXED);
	SETPAR(wthread_pools, 1);
	ASSERT_TRUE(wait_for([] { return (dying_pool() != NULL); }, 15));
	dp = dying_pool();

	// Its threads all go, but with a session still parked it stays.
	ASSERT_TRUE(wait_for([&] { return (snap(dp).nthr == 0); }, 15));
	usleep(1500000);
	EXPECT_EQ(MAIN_GAUGE(pools), 2u);
	EXPECT_EQ(dying_pool(), dp);

	// Work that reaches it now (a parked session waking) still runs.
	where_task w;
	ASSERT_EQ(Pool_Task(dp, &w.task, TASK_QUEUE_REQ), 0);
	ASSERT_TRUE(wait_for([&] { return (w.pool.load() != nullptr); }, 15));
	EXPECT_EQ(w.pool.load(), dp);
	ASSERT_TRUE(wait_for([&] { return (snap(dp).nthr == 0); }, 15));

	// Work for any pool goes to the living one.
	std::vector<where_task> any(4);
	for (auto &a : any)
		ASSERT_EQ(Pool_Task_Any(&a.task, TASK_QUEUE_REQ), 0);
	for (auto &a : any) {
		ASSERT_TRUE(wait_for([&] { return (a.pool.load() != nullptr); },
		    15));
		EXPECT_NE(a.pool.load(), dp);
	}

	fake_busy = 0;
	ASSERT_TRUE(wait_for([] { return (MAIN_GAUGE(pools) == 1); }, 15));
	EXPECT_EQ(dying_pool(), nullptr);
	// Only the living pool's threads are left. A loaded machine may have
	// had it breed one more for the queued tasks, which it keeps until
	// the long thread time-out.
	struct pool *lp = first_pool();
	ASSERT_NE(lp, nullptr);
	EXPECT_NE(lp, dp);
	EXPECT_TRUE(wait_for([&] {
		return (MAIN_GAUGE(threads) == snap(lp).nthr);
	}, 15)) << MAIN_GAUGE(threads) << " " << snap(lp).nthr;
	EXPECT_GE(snap(lp).nthr, 5u);
}
