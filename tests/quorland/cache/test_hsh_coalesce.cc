// Coalescing: 64 threads look up one digest at once. One fetches, the rest
// park on the head's waiting list and come back through the transport's
// reembark method in waves of at most rush_exponent per woken request,
// each finding the one object. Meant to run under ThreadSanitizer too.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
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

#include "support/hsh_fixture.h"

static const unsigned K = 64;
static const char BODY[] = "one body for everyone";

// One client: its request, and what happened to it.
struct client {
	std::unique_ptr<hsh_req>	r;
	std::mutex			mtx;
	std::condition_variable		cv;
	bool				back = false;
	int				wave = -1;
	std::atomic<unsigned>		rushed{0};
	std::vector<enum lookup_e>	results;
	std::string			body;
};

static thread_local client *cur_client;

static void
co_reembark(struct worker *wrk, struct req *req)
{
	client *c = static_cast<client *>(req->transport_priv);

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(cur_client);
	QCHECK(req->wrk == nullptr);
	c->rushed++;
	std::lock_guard<std::mutex> g(c->mtx);
	c->wave = cur_client->wave + 1;
	c->back = true;
	c->cv.notify_one();
}

static struct transport co_xport = [] {
	struct transport t = {};
	t.magic = TRANSPORT_MAGIC;
	t.name = "COALESCE";
	t.reembark = co_reembark;
	return (t);
}();

struct coalesce {
	struct stevedore	*stv = hsh_env(&hcb_slinger);
	client			cl[K];
	std::atomic<unsigned>	parked{0}, misses{0};
	std::atomic<uint64_t>	busy_sleep{0}, busy_wakeup{0};
	bool			fail_first;

	explicit coalesce(bool ff) : fail_first(ff) {
		for (unsigned i = 0; i < K; i++) {
			cl[i].r.reset(new hsh_req(nullptr, 4242, 1000.0));
			cl[i].r->req->transport = &co_xport;
			cl[i].r->req->transport_priv = &cl[i];
		}
	}

	void run(client *c) {
		hsh_wrk tw;
		struct req *req = c->r->req;
		struct objcore *oc, *boc;

		cur_client = c;
		while (1) {
			req->wrk = tw.wrk;
			enum lookup_e e = HSH_Lookup(req, &oc, &boc);
			c->results.push_back(e);
			if (e == HSH_BUSY) {
				// The request is the waiting list's now.
				parked++;
				std::unique_lock<std::mutex> g(c->mtx);
				c->cv.wait(g, [c] { return (c->back); });
				c->back = false;
				continue;
			}
			if (e == HSH_MISS) {
				fetch(tw.wrk, boc);
				if (oc_flags(boc) & OC_F_FAILED) {
					// The failed fetch lets its waiters go
					// and looks up again like them.
					(void)HSH_DerefObjCore(tw.wrk, &boc, -1);
					continue;
				}
				c->body = hsh_body(tw.wrk, boc);
				(void)HSH_DerefObjCore(tw.wrk, &boc, 0);
				break;
			}
			EXPECT_EQ(HSH_HIT, e);
			if (e != HSH_HIT)
				break;
			c->body = hsh_body(tw.wrk, oc);
			// Delivery done; the waves are the lookups' own.
			(void)HSH_DerefObjCore(tw.wrk, &oc, 0);
			break;
		}
		busy_sleep += tw.wrk->stats->busy_sleep;
		busy_wakeup += tw.wrk->stats->busy_wakeup;
	}

	void fetch(struct worker *wrk, struct objcore *boc) {
		hsh_spec sp;
		unsigned n = misses++;

		if (n == 0) {
			cur_client->wave = 0;
			// Everyone else must be waiting before the object
			// is there.
			while (parked < K - 1)
				std::this_thread::yield();
		}
		if (n == 0 && fail_first) {
			HSH_Fail(boc);
			ObjSetState(wrk, boc, BOS_FAILED);
			HSH_DerefBoc(wrk, boc);
			return;
		}
		sp.t_origin = 990;
		sp.ttl = 60;
		sp.xid = 77;
		sp.body = BODY;
		hsh_fill(wrk, boc, stv, sp);
		hsh_publish(wrk, boc);
	}

	void go() {
		std::vector<std::thread> thr;

		for (unsigned i = 0; i < K; i++)
			thr.emplace_back([this, i] { run(&cl[i]); });
		for (auto &t : thr)
			t.join();
	}
};

TEST(Coalesce, OneFetchManyWaves)
{
	coalesce co(false);
	std::map<int, unsigned> waves;

	co.go();
	EXPECT_EQ(1U, co.misses);
	EXPECT_EQ(K - 1, co.busy_sleep);
	EXPECT_EQ(K - 1, co.busy_wakeup);
	for (auto &c : co.cl) {
		EXPECT_EQ(BODY, c.body);
		waves[c.wave]++;
		if (c.wave == 0) {
			EXPECT_EQ(std::vector<enum lookup_e>{HSH_MISS},
			    c.results);
			EXPECT_EQ(0U, c.rushed);
		} else {
			EXPECT_EQ((std::vector<enum lookup_e>{HSH_BUSY,
			    HSH_HIT}), c.results);
			EXPECT_EQ(1U, c.rushed);
		}
	}
	// Each wave is at most rush_exponent times the one before it.
	EXPECT_EQ(1U, waves[0]);
	EXPECT_EQ(0U, waves.count(-1));
	unsigned sum = 0;
	for (auto &w : waves) {
		sum += w.second;
		if (w.first > 0) {
			EXPECT_LE(w.second, 3 * waves[w.first - 1]) << w.first;
		}
	}
	EXPECT_EQ(K, sum);

	// The object outlives its clients: expiry holds it.
	hsh_wrk w;
	struct objcore *oc, *boc;
	hsh_req r(w.wrk, 4242, 1000.0);
	ASSERT_EQ(HSH_HIT, HSH_Lookup(r.req, &oc, &boc));
	EXPECT_EQ((int64_t)K, oc->hits);
	EXPECT_EQ(2, oc->refcnt);
	hsh_drop(w.wrk, &oc);
}

// The first fetch fails: its requests come back, one of them fetches
// again, and everyone else hits that.
TEST(Coalesce, FirstFetchFails)
{
	coalesce co(true);
	unsigned hits = 0;

	co.go();
	EXPECT_EQ(2U, co.misses);
	for (auto &c : co.cl) {
		EXPECT_EQ(BODY, c.body);
		hits += c.results.back() == HSH_HIT;
	}
	// Only the second fetch's own client does not hit.
	EXPECT_EQ(K - 1, hits);
	EXPECT_EQ(co.busy_sleep, co.busy_wakeup);

	hsh_wrk w;
	struct objcore *oc, *boc;
	hsh_req r(w.wrk, 4242, 1000.0);
	ASSERT_EQ(HSH_HIT, HSH_Lookup(r.req, &oc, &boc));
	hsh_drop(w.wrk, &oc);
}
