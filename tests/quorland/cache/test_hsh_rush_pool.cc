// Coalescing through a real thread pool: 64 requests for one digest run
// as pool tasks; their transport has no reembark method, so the rush
// queues the parked ones on the RUSH queue of their session's pool, where
// they look up again and find the one fetched object.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qhsh.h"
#include "qobj.h"
#include "qreq.h"
#include "qses.h"
#include "qstv.h"
#include "qtim.h"
#include "qwrk.h"

#include "support/hsh_fixture.h"
#include "support/test_wait.h"
#include "support/worker_harness.h"

static const unsigned K = 64;
static const char BODY[] = "fetched once, delivered to all";

static struct transport pool_xport = [] {
	struct transport t = {};
	t.magic = TRANSPORT_MAGIC;
	t.name = "POOLTEST";
	return (t);
}();

struct pclient {
	std::unique_ptr<hsh_req>	r;
	std::vector<enum lookup_e>	results;	// by its own tasks
	std::string			body;
};

static pclient clients[K];
static struct sess fake_sp;
static std::atomic<unsigned> parked{0}, misses{0}, done{0};
static std::mutex done_mtx;
static std::condition_variable done_cv;

static void
pool_fn(struct worker *wrk, void *priv)
{
	pclient *c = static_cast<pclient *>(priv);
	struct req *req = c->r->req;
	struct objcore *oc, *boc;
	enum lookup_e e;

	req->wrk = wrk;
	e = HSH_Lookup(req, &oc, &boc);
	c->results.push_back(e);
	if (e == HSH_BUSY) {
		parked++;
		return;
	}
	if (e == HSH_MISS) {
		hsh_spec sp;
		double end = QTIM_mono() + test_wait_cap(120);

		misses++;
		// The others wait on the head before the object is there.
		while (parked < K - 1 && QTIM_mono() < end)
			std::this_thread::yield();
		sp.t_origin = QTIM_real();
		sp.ttl = 600;
		sp.xid = 99;
		sp.body = BODY;
		// A fetch logs on its own transaction.
		struct qsl_log *was = wrk->qsl;
		wrk->qsl = req->qsl;
		hsh_fill(wrk, boc, stv_transient, sp);
		hsh_publish(wrk, boc);
		wrk->qsl = was;
		c->body = hsh_body(wrk, boc);
		(void)HSH_DerefObjCore(wrk, &boc, 0);
	} else if (e == HSH_HIT) {
		c->body = hsh_body(wrk, oc);
		(void)HSH_DerefObjCore(wrk, &oc, 0);
	}
	req->wrk = nullptr;
	std::lock_guard<std::mutex> g(done_mtx);
	done++;
	done_cv.notify_all();
}

TEST(RushPool, ParkedRequestsComeBackThroughTheRushQueue)
{
	whr_opts o;
	struct pool *pp;

	o.hash = &hcb_slinger;
	whr_start(o);
	Lck_Lock(&pool_mtx);
	pp = QTAILQ_FIRST(&pools);
	Lck_Unlock(&pool_mtx);
	ASSERT_NE(nullptr, pp);
	fake_sp.magic = SESS_MAGIC;
	fake_sp.pool = pp;

	for (auto &c : clients) {
		c.r.reset(new hsh_req(nullptr, 5151, QTIM_real()));
		c.r->req->sp = &fake_sp;
		c.r->req->transport = &pool_xport;
		c.r->req->task.func = pool_fn;
		c.r->req->task.priv = &c;
	}
	for (auto &c : clients)
		ASSERT_EQ(0, Pool_Task(pp, &c.r->req->task, TASK_QUEUE_REQ));

	{
		std::unique_lock<std::mutex> g(done_mtx);
		ASSERT_TRUE(done_cv.wait_for(g,
		    std::chrono::duration<double>(test_wait_cap(300)),
		    [] { return (done == K); }));
	}
	EXPECT_EQ(1U, misses);
	EXPECT_EQ(K - 1, parked);
	for (auto &c : clients) {
		EXPECT_EQ(BODY, c.body);
		if (c.results.size() == 1) {
			EXPECT_EQ(HSH_MISS, c.results[0]);
		} else {
			// Parked once, rushed once, a hit.
			EXPECT_EQ((std::vector<enum lookup_e>{HSH_BUSY,
			    HSH_HIT}), c.results);
		}
	}
}
