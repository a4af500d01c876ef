// Coalescing: a hundred clients ask for one slow URL as pool tasks; one
// fetch serves them all, and each client gets its first bytes while the
// backend still holds back the last chunk, which it releases only once
// every client has seen some of the body.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fetch_bed.h"

namespace {

const unsigned K = 100;
const size_t LEN = 100000;

struct cl {
	std::unique_ptr<fb_client>	c;
	std::string			body;
	std::vector<enum lookup_e>	looked;
	bool				early = false;
};

cl clients[K];
std::atomic<unsigned> firsts{0}, done{0};
std::mutex done_mtx;
std::condition_variable done_cv;

struct transport xport = [] {
	struct transport t = {};
	t.magic = TRANSPORT_MAGIC;
	t.name = "COALESCE";
	return (t);
}();

int
take(void *priv, unsigned, const void *p, ssize_t l)
{
	cl *c = static_cast<cl *>(priv);

	if (l > 0 && c->body.empty()) {
		c->early = !__atomic_load_n(&canned.slow_done,
		    __ATOMIC_ACQUIRE);
		firsts++;
	}
	c->body.append(static_cast<const char *>(p), (size_t)l);
	return (0);
}

// A client's task, run again by the rush when it was parked.
void
client_task(struct worker *wrk, void *priv)
{
	cl *c = static_cast<cl *>(priv);
	struct req *req = c->c->req;
	struct objcore *oc = nullptr, *boc = nullptr;
	enum lookup_e e;

	req->wrk = wrk;
	e = HSH_Lookup(req, &oc, &boc);
	c->looked.push_back(e);
	if (e == HSH_BUSY)
		return;
	if (e == HSH_MISS) {
		QBF_Fetch(wrk, req, boc, nullptr, QBF_NORMAL);
		oc = boc;
	}
	if (oc != nullptr) {
		(void)ObjIterate(wrk, oc, c, take, 0);
		(void)HSH_DerefObjCore(wrk, &oc, 0);
	}
	req->wrk = nullptr;
	std::lock_guard<std::mutex> g(done_mtx);
	done++;
	done_cv.notify_all();
}

} // namespace

TEST(FetchCoalesce, HundredClientsOneFetch)
{
	fb_worker w;

	fb_start();
	fb_reset();
	__atomic_store_n(&canned.gethdrs, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&canned.slow_done, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&canned.hold, 1, __ATOMIC_RELEASE);
	canned.slow_pace_us = 200;

	for (auto &c : clients) {
		c.c.reset(new fb_client(w.wrk, "/slow/100000"));
		c.c->req->wrk = nullptr;
		c.c->req->transport = &xport;
		c.c->req->task.func = client_task;
		c.c->req->task.priv = &c;
	}
	for (auto &c : clients)
		ASSERT_EQ(0, Pool_Task(fb_pool, &c.c->req->task,
		    TASK_QUEUE_REQ));

	// The backend's last chunk waits for every client's first bytes.
	qtim_mono end = QTIM_mono() + test_wait_cap(120);
	while (firsts < K && QTIM_mono() < end)
		usleep(2000);
	EXPECT_EQ(K, firsts.load());
	__atomic_store_n(&canned.release, 1, __ATOMIC_RELEASE);
	{
		std::unique_lock<std::mutex> g(done_mtx);
		ASSERT_TRUE(done_cv.wait_for(g, std::chrono::duration<double>(
		    test_wait_cap(300)), [] { return (done == K); }));
	}

	EXPECT_EQ(1u, __atomic_load_n(&canned.gethdrs, __ATOMIC_RELAXED));
	const std::string want = fb_canned(LEN);
	unsigned misses = 0;
	for (auto &c : clients) {
		EXPECT_EQ(want.size(), c.body.size());
		EXPECT_TRUE(c.body == want);
		EXPECT_TRUE(c.early);
		misses += c.looked.front() == HSH_MISS;
		c.c->req->wrk = w.wrk;
		c.c.reset();
	}
	EXPECT_EQ(1u, misses);
}
