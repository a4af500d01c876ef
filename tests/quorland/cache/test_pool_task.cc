// Hand-over of tasks to pools: the reserve, availability by priority, queue
// limits, scheduled REQ failures, and the order and statistics of worker
// threads running queued work.
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include "qcli.h"
#include "qcls.h"
#include "qwcli.h"

#include "pool_env.h"

/*--------------------------------------------------------------------
 * The reserve.
 */

TEST(PoolTask, ReserveTable)
{
	static const struct {
		unsigned min, reserve, r;
	} t[] = {
		{ 100, 0, 6 },		// 100 / 20 + 1
		{ 10, 0, 5 },		// 1, raised to 5
		{ 20, 50, 19 },		// 20 * 950 / 1000
		{ 1000, 0, 51 },
		{ 1000, 7, 7 },		// the parameter is the smaller
		{ 100, 200, 95 },
		{ 5, 3, 5 },
		{ 4294967295U, 0, 214748365 },	// no overflow of min / 20
		{ 4294967295U, 4294967295U, 4080218930U },
	};

	for (const auto &c : t) {
		SETPAR(wthread_min, c.min);
		SETPAR(wthread_reserve, c.reserve);
		EXPECT_EQ(pool_reserve(), c.r) << c.min << "/" << c.reserve;
	}
	pool_test_params();
}

/*--------------------------------------------------------------------
 * A pool without threads or herder: idle "threads" are worker records
 * put into the idle queue, so every decision of Pool_Task can be seen.
 */

struct hand_pool {
	struct pool pp;
	std::vector<std::unique_ptr<struct worker>> idle;

	hand_pool() {
		memset(&pp, 0, sizeof pp);
		pp.magic = POOL_MAGIC;
		Lck_New(&pp.mtx, lck_perpool);
		QTAILQ_INIT(&pp.poolsocks);
		QTAILQ_INIT(&pp.idle_queue);
		for (int i = 0; i < TASK_QUEUES; i++)
			QTAILQ_INIT(&pp.queues[i]);
		QPTOK(pthread_cond_init(&pp.herder_cond, NULL));
	}
	~hand_pool() {
		for (auto &w : idle)
			QPTOK(pthread_cond_destroy(&w->cond));
		QPTOK(pthread_cond_destroy(&pp.herder_cond));
		Lck_Delete(&pp.mtx);
	}
	struct worker *add_idle(void) {
		auto w = std::make_unique<struct worker>();

		memset(w.get(), 0, sizeof *w);
		w->magic = WORKER_MAGIC;
		QPTOK(pthread_cond_init(&w->cond, NULL));
		w->task.priv = w.get();
		Lck_Lock(&pp.mtx);
		QTAILQ_INSERT_HEAD(&pp.idle_queue, &w->task, list);
		pp.nidle++;
		Lck_Unlock(&pp.mtx);
		idle.push_back(std::move(w));
		return (idle.back().get());
	}
	unsigned queued(int prio) {
		struct pool_task *t;
		unsigned n = 0;

		QTAILQ_FOREACH(t, &pp.queues[prio], list)
			n++;
		return (n);
	}
};

static void
noop_task(struct worker *, void *)
{
}

TEST(PoolTask, AvailabilityByPriority)
{
	// r = 6: priority p needs more than 6 * p / 5 idle threads.
	static const unsigned need[TASK_QUEUE__END] = { 1, 2, 3, 4, 5, 7, 8 };
	int prio;

	SETPAR(wthread_min, 100);
	SETPAR(wthread_reserve, 0);
	ASSERT_EQ(pool_reserve(), 6u);

	for (prio = 0; prio < TASK_QUEUE__END; prio++) {
		hand_pool hp;
		struct pool_task t = {};
		struct worker *mru = NULL;
		unsigned n;

		t.func = noop_task;
		t.priv = &t;
		for (n = 0; n + 1 < need[prio]; n++)
			mru = hp.add_idle();
		// One short of the limit: queued, or refused for BG.
		if (prio == TASK_QUEUE_BG) {
			EXPECT_EQ(Pool_Task(&hp.pp, &t, (enum task_prio)prio), -1);
			EXPECT_EQ(hp.pp.lqueue, 0u);
			EXPECT_EQ(hp.pp.stats.sess_queued, 0u);
		} else {
			EXPECT_EQ(Pool_Task(&hp.pp, &t, (enum task_prio)prio), 0);
			EXPECT_EQ(hp.queued(prio), 1u) << prio;
			EXPECT_EQ(hp.pp.lqueue, 1u);
			EXPECT_EQ(hp.pp.stats.sess_queued, 1u);
		}
		EXPECT_EQ(hp.pp.nidle, need[prio] - 1);
		if (mru != NULL) {
			EXPECT_EQ(mru->task.func, nullptr);
		}

		// At the limit: the most recently idle thread gets it.
		struct pool_task t2 = {};
		t2.func = noop_task;
		t2.priv = &t2;
		mru = hp.add_idle();
		EXPECT_EQ(Pool_Task(&hp.pp, &t2, (enum task_prio)prio), 0);
		EXPECT_EQ(mru->task.func, noop_task) << prio;
		EXPECT_EQ(mru->task.priv, &t2);
		EXPECT_EQ(hp.pp.nidle, need[prio] - 1);
		EXPECT_EQ(QTAILQ_FIRST(&hp.pp.idle_queue) == &mru->task, false);
	}
	pool_test_params();
}

TEST(PoolTask, QueueLimitRefusesRequestsOnly)
{
	hand_pool hp;
	std::vector<struct pool_task> bo(20);

	SETPAR(wthread_max, 100);
	SETPAR(wthread_queue_limit, 20);
	hp.pp.nthr = 100;
	for (auto &t : bo) {
		t.func = noop_task;
		ASSERT_EQ(Pool_Task(&hp.pp, &t, TASK_QUEUE_BO), 0);
	}
	ASSERT_EQ(hp.pp.lqueue, 20u);

	struct pool_task req = {}, str = {}, rush = {}, qca = {}, bo2 = {};
	req.func = str.func = rush.func = qca.func = bo2.func = noop_task;

	EXPECT_EQ(Pool_Task(&hp.pp, &req, TASK_QUEUE_REQ), -1);
	EXPECT_EQ(hp.pp.stats.sess_dropped, 1u);
	EXPECT_EQ(hp.pp.stats.req_dropped, 0u);
	EXPECT_EQ(Pool_Task(&hp.pp, &str, TASK_QUEUE_STR), -1);
	EXPECT_EQ(hp.pp.stats.sess_dropped, 1u);
	EXPECT_EQ(hp.pp.stats.req_dropped, 1u);
	EXPECT_EQ(Pool_Task(&hp.pp, &str, TASK_QUEUE_BODY), -1);
	EXPECT_EQ(hp.pp.stats.req_dropped, 2u);
	EXPECT_EQ(hp.pp.lqueue, 20u);

	EXPECT_EQ(Pool_Task(&hp.pp, &bo2, TASK_QUEUE_BO), 0);
	EXPECT_EQ(Pool_Task(&hp.pp, &rush, TASK_QUEUE_RUSH), 0);
	EXPECT_EQ(Pool_Task(&hp.pp, &qca, TASK_QUEUE_QCA), 0);
	EXPECT_EQ(hp.pp.lqueue, 23u);
	EXPECT_EQ(hp.pp.stats.sess_queued, 23u);
	EXPECT_EQ(hp.queued(TASK_QUEUE_BO), 21u);
	EXPECT_EQ(QTAILQ_LAST(&hp.pp.queues[TASK_QUEUE_BO], taskhead), &bo2);

	// One below the limit a REQ task is queued again.
	hp.pp.nthr = 96;
	EXPECT_EQ(Pool_Task(&hp.pp, &req, TASK_QUEUE_REQ), 0);
	EXPECT_EQ(Pool_Task(&hp.pp, &str, TASK_QUEUE_STR), -1);
	EXPECT_EQ(hp.pp.stats.req_dropped, 3u);
	pool_test_params();
}

/*--------------------------------------------------------------------
 * "debug.reqpool.fail" through a CLI server.
 */

static void
cli_run(const char *cmd, unsigned *status, std::string *body)
{
	static volatile unsigned limit = 4096;
	struct QCLS *cs = QCLS_New(NULL);
	struct cli *cli;
	char *p = NULL;
	int sv[2];

	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	QCLS_SetLimit(cs, &limit);
	CLI_AttachKept(cs);
	cli = QCLS_AddFd(cs, sv[0], sv[0], NULL, NULL);
	ASSERT_NE(cli, nullptr);
	ASSERT_EQ(write(sv[1], cmd, strlen(cmd)), (ssize_t)strlen(cmd));
	ASSERT_EQ(QCLS_Poll(cs, cli, 1000), 0);
	ASSERT_EQ(QCLI_ReadResult(sv[1], status, &p, 1.0), 0);
	*body = p;
	free(p);
	CLI_AttachKept(NULL);
	QCLS_Destroy(&cs);
	close(sv[1]);
}

TEST(PoolTask, ReqPoolFailPattern)
{
	hand_pool hp;
	unsigned status;
	std::string body;
	int r[8];

	WRK_Init();
	cli_run("debug.reqpool.fail F__F_F\n", &status, &body);
	EXPECT_EQ(status, 200u);
	EXPECT_EQ(body, "");

	// Queued tasks stay linked: they must outlive the pool.
	static struct pool_task t[9];
	for (int i = 0; i < 8; i++) {
		t[i].func = noop_task;
		r[i] = Pool_Task(&hp.pp, &t[i], i == 1 ? TASK_QUEUE_BO :
		    TASK_QUEUE_REQ);
	}
	// The BO submission (second) consumes nothing.
	const int want[8] = { 1, 0, 0, 0, 1, 0, 1, 0 };
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(r[i], want[i]) << i;
	EXPECT_EQ(hp.pp.lqueue, 5u);
	EXPECT_EQ(hp.pp.stats.sess_queued, 5u);

	qsl_view v = qsl_read();
	std::vector<std::string> got;
	for (const auto &rec : v.recs)
		if (rec.tag == SLT_Debug &&
		    rec.data.rfind("Failing due to reqpoolfail", 0) == 0) {
			EXPECT_EQ(rec.id, 0u);
			EXPECT_EQ(rec.data.back(), '\0');
			got.push_back(rec.data.c_str());
		}
	EXPECT_EQ(got, (std::vector<std::string>{
	    "Failing due to reqpoolfail (next= 0x14)",
	    "Failing due to reqpoolfail (next= 0x2)",
	    "Failing due to reqpoolfail (next= 0x0)" }));

	// A pattern without f clears what is left of an earlier one.
	cli_run("debug.reqpool.fail Fxxxxxxxxxxxxxxx\n", &status, &body);
	cli_run("debug.reqpool.fail xx\n", &status, &body);
	EXPECT_EQ(status, 200u);
	t[8].func = noop_task;
	EXPECT_EQ(Pool_Task(&hp.pp, &t[8], TASK_QUEUE_REQ), 0);
}

// Each scheduled failure hits exactly one of many concurrent submitters.
TEST(PoolTask, ReqPoolFailConcurrent)
{
	hand_pool hp;
	unsigned status;
	std::string body;
	std::atomic<int> fails{0};
	std::vector<std::thread> th;
	static struct pool_task tasks[8][200];

	WRK_Init();
	// 56 marks keep the line within what a session may send before it
	// authenticates.
	cli_run(("debug.reqpool.fail " + std::string(56, 'f') + "\n").c_str(),
	    &status, &body);
	ASSERT_EQ(status, 200u);
	SETPAR(wthread_queue_limit, 100000);
	for (int i = 0; i < 8; i++)
		th.emplace_back([&, i] {
			for (auto &t : tasks[i]) {
				t.func = noop_task;
				if (Pool_Task(&hp.pp, &t, TASK_QUEUE_REQ) == 1)
					fails++;
			}
		});
	for (auto &x : th)
		x.join();
	EXPECT_EQ(fails.load(), 56);
	EXPECT_EQ(hp.pp.lqueue, 8u * 200u - 56u);
	pool_test_params();
}

/*--------------------------------------------------------------------
 * Worker threads.
 */

// All min threads bred and idle.
static struct pool *
pool_settled(unsigned n)
{
	struct pool *pp;

	SETPAR(wthread_min, n);
	SETPAR(wthread_max, n);
	pools_start();
	pp = first_pool();
	EXPECT_TRUE(wait_for([&] {
		pool_snap s = snap(pp);
		return (s.nthr == n && s.nidle == n);
	}, 10));
	return (pp);
}

struct order_task {
	struct pool_task	task;
	std::atomic<int>	*seq;
	std::atomic<int>	ran{0};

	static void run(struct worker *, void *priv) {
		order_task *o = static_cast<order_task *>(priv);
		o->ran = ++*o->seq;
	}
};

TEST(PoolTask, RushBeforeReqAndReserveOnDequeue)
{
	struct pool *pp = pool_settled(8);	// r = 5
	std::vector<latch_task> l(8);
	std::atomic<int> seq{0};
	order_task req, rush;

	for (auto &t : l)
		ASSERT_EQ(Pool_Task(pp, &t.task, TASK_QUEUE_BO), 0);
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nidle == 0); }, 5));

	req.seq = rush.seq = &seq;
	req.task = { {NULL, NULL}, order_task::run, &req };
	rush.task = { {NULL, NULL}, order_task::run, &rush };
	ASSERT_EQ(Pool_Task(pp, &req.task, TASK_QUEUE_REQ), 0);
	ASSERT_EQ(Pool_Task(pp, &rush.task, TASK_QUEUE_RUSH), 0);
	EXPECT_EQ(snap(pp).lqueue, 2u);

	// Nobody else idle: the freed thread may take only BO work.
	l[0].release();
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nidle == 1); }, 5));
	usleep(50000);
	EXPECT_EQ(rush.ran, 0);
	EXPECT_EQ(req.ran, 0);

	// One idle: RUSH (needs 5/5 = 1), not REQ (needs 10/5 = 2).
	l[1].release();
	ASSERT_TRUE(wait_for([&] { return (rush.ran != 0); }, 5));
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nidle == 2); }, 5));
	usleep(50000);
	EXPECT_EQ(req.ran, 0);
	EXPECT_EQ(snap(pp).lqueue, 1u);

	l[2].release();
	ASSERT_TRUE(wait_for([&] { return (req.ran != 0); }, 5));
	EXPECT_EQ(rush.ran, 1);
	EXPECT_EQ(req.ran, 2);
	for (auto &t : l)
		t.release();
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nidle == 8); }, 5));
	EXPECT_EQ(snap(pp).lqueue, 0u);
}

struct arg_probe {
	std::atomic<struct worker *>	parent_wrk{nullptr};
	std::atomic<int>		parent_done{0};
	std::atomic<int>		ret{-1};
	std::atomic<struct worker *>	child_wrk{nullptr};
	std::atomic<int>		child_saw_parent_done{-1};
	std::atomic<int>		child_arg{0};
	std::atomic<int>		child_ran{0};
	// The parent folds its own counts first, as the accept task does
	// before it waits in accept(), and the child counts a request.
	bool				fold_first = false;
};

struct arg_payload {
	arg_probe	*probe;
	int		value;
};

static void
arg_child(struct worker *wrk, void *priv)
{
	arg_payload a;

	memcpy(&a, priv, sizeof a);
	if (a.probe->fold_first)
		wrk->stats->client_req++;
	a.probe->child_wrk = wrk;
	a.probe->child_saw_parent_done = a.probe->parent_done.load();
	a.probe->child_arg = a.value;
	a.probe->child_ran = 1;
}

static void
arg_parent(struct worker *wrk, void *priv)
{
	arg_probe *p = static_cast<arg_probe *>(priv);
	arg_payload a = { p, 4242 };

	p->parent_wrk = wrk;
	if (p->fold_first)
		Pool_Sumstat(wrk);
	p->ret = Pool_Task_Arg(wrk, TASK_QUEUE_REQ, arg_child, &a, sizeof a);
	// The copy is what the child gets, not this stack slot.
	a.value = -1;
	usleep(20000);
	p->parent_done = 1;
}

TEST(PoolTask, TaskArgWithoutIdleThreadRunsOnCaller)
{
	struct pool *pp = pool_settled(6);
	std::vector<latch_task> l(5);
	arg_probe p;
	struct pool_task t = { {NULL, NULL}, arg_parent, &p };
	uint64_t before = MAIN_SUMMED(client_req);

	p.fold_first = true;
	for (auto &x : l)
		ASSERT_EQ(Pool_Task(pp, &x.task, TASK_QUEUE_BO), 0);
	ASSERT_EQ(Pool_Task(pp, &t, TASK_QUEUE_BO), 0);
	ASSERT_TRUE(wait_for([&] { return (p.child_ran != 0); }, 5));
	EXPECT_EQ(p.ret, 0);
	EXPECT_EQ(p.child_wrk.load(), p.parent_wrk.load());
	EXPECT_EQ(p.child_saw_parent_done, 1);
	EXPECT_EQ(p.child_arg, 4242);
	for (auto &x : l)
		x.release();
	ASSERT_TRUE(wait_for([&] { return (snap(pp).nidle == 6); }, 5));
	// The child counts as a task run by that thread, so its count is
	// folded when the thread goes idle, with no other work to nudge it.
	EXPECT_TRUE(wait_for([&] {
		return (MAIN_SUMMED(client_req) - before == 1);
	}, 20));
	EXPECT_EQ(MAIN_SUMMED(client_req) - before, 1u);

	// With idle threads (6 > 5 * 2 / 5) another one runs it at once.
	arg_probe q;
	struct pool_task t2 = { {NULL, NULL}, arg_parent, &q };
	ASSERT_EQ(Pool_Task(pp, &t2, TASK_QUEUE_BO), 0);
	// The child may run before the parent has its result back.
	ASSERT_TRUE(wait_for([&] { return (q.child_ran != 0); }, 5));
	ASSERT_TRUE(wait_for([&] { return (q.parent_done != 0); }, 5));
	EXPECT_EQ(q.ret, 1);
	EXPECT_NE(q.child_wrk.load(), q.parent_wrk.load());
	EXPECT_EQ(q.child_arg, 4242);
}

static void
count_task(struct worker *wrk, void *)
{
	wrk->stats->client_req++;
}

TEST(PoolTask, FoldedMainCountersEqualTasksRun)
{
	struct pool *pp = pool_settled(6);
	const unsigned n = 3000;
	std::vector<struct pool_task> t(n);
	uint64_t before = MAIN_SUMMED(client_req);
	unsigned i, refused = 0;

	SETPAR(wthread_stats_rate, 7);
	SETPAR(wthread_queue_limit, n);
	for (i = 0; i < n; i++) {
		t[i] = { {NULL, NULL}, count_task, NULL };
		if (Pool_Task(pp, &t[i], (enum task_prio)(i % 4)) != 0)
			refused++;
	}
	ASSERT_EQ(refused, 0u);
	ASSERT_TRUE(wait_for([&] {
		pool_snap s = snap(pp);
		return (s.lqueue == 0 && s.nidle == 6);
	}, 20));

	// Idle threads fold only when they next pass the queues: nudge them
	// with empty tasks until everything reached MAIN.
	std::vector<struct pool_task> nudge(200);
	i = 0;
	bool all = wait_for([&] {
		if (MAIN_SUMMED(client_req) - before == n)
			return (true);
		if (i < nudge.size()) {
			nudge[i] = { {NULL, NULL}, noop_task, NULL };
			(void)Pool_Task(pp, &nudge[i++], TASK_QUEUE_BO);
		}
		return (false);
	}, 10);
	EXPECT_TRUE(all);
	EXPECT_EQ(MAIN_SUMMED(client_req) - before, n);
	// Every task was counted once, plus one per fold into the pool.
	EXPECT_GE(MAIN_SUMMED(summs), (uint64_t)n);
	ASSERT_TRUE(wait_for([&] {
		pool_snap s = snap(pp);
		return (s.lqueue == 0 && s.nidle == 6);
	}, 5));
	pool_test_params();
}

TEST(PoolTask, TransactionIdsInChunks)
{
	struct worker w;
	struct worker_priv wp;
	qxid_t x;

	memset(&w, 0, sizeof w);
	w.magic = WORKER_MAGIC;
	QINIT_OBJ(&wp, WORKER_PRIV_MAGIC);
	w.wpriv = &wp;

	Lck_Lock(&qxid_lock);
	qxid_base = QXID_MAX - 2;
	qxid_chunk = 2;
	Lck_Unlock(&qxid_lock);

	x = QXID_Get(&w, QXID_CLIENTMARKER);
	EXPECT_EQ(x.qxid, (QXID_MAX - 2) | QXID_CLIENTMARKER);
	x = QXID_Get(&w, 0);
	EXPECT_EQ(x.qxid, QXID_MAX - 1);
	// The last id is handed out, then the counter starts again at 1.
	x = QXID_Get(&w, QXID_BACKENDMARKER);
	EXPECT_EQ(x.qxid, QXID_MAX | QXID_BACKENDMARKER);
	x = QXID_Get(&w, 0);
	EXPECT_EQ(x.qxid, 1u);
	x = QXID_Get(&w, 0);
	EXPECT_EQ(x.qxid, 2u);

	// A base of 0 never hands out the "no transaction" id.
	Lck_Lock(&qxid_lock);
	qxid_base = 0;
	qxid_chunk = 32768;
	Lck_Unlock(&qxid_lock);
	x = QXID_Get(&w, 0);
	EXPECT_EQ(x.qxid, 1u);
	EXPECT_DEATH(QXID_Get(&w, 1), "mask & \\(\\(1ULL<<51\\)-1\\)");
}
