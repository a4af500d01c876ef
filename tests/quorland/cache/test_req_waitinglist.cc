// Requests parked behind a busy object: all of them get it once it is
// published, and a request that gives up its own busy object (a miss that
// passes, a grace hit whose refresh it declines) wakes them. Parked
// requests come back through the transport's reembark and are run again
// by a few worker threads.
#include <condition_variable>
#include <thread>

#include "client_env.h"

namespace {

std::mutex gate_mtx;
std::condition_variable gate_cv;
unsigned parked;		// requests that returned DISEMBARK
unsigned gate_want;		// the held request goes on at this many
const char *gate_method;	// where it is held: "fetch" or a method
std::string gate_url;
bool age_next;			// the next fetched object is made stale
bool held;			// the first one is at the gate

void
gate_wait(void)
{
	std::unique_lock<std::mutex> g(gate_mtx);
	// Generous: a passing test goes on as soon as the last one parks.
	gate_cv.wait_for(g, std::chrono::seconds(120),
	    [] { return (parked >= gate_want); });
}

bool
gate_here(const char *where, const struct req *req)
{
	std::lock_guard<std::mutex> g(gate_mtx);
	if (gate_method == nullptr || strcmp(gate_method, where) ||
	    gate_url != req->http->hd[HTTP_HDR_URL].b)
		return (false);
	// Only the first one there is held.
	gate_method = nullptr;
	held = true;
	gate_cv.notify_all();
	return (true);
}

void
park_one(void)
{
	std::lock_guard<std::mutex> g(gate_mtx);
	parked++;
	gate_cv.notify_all();
}

// Those who are to park must not take the stale object.
void
hook(const char *method, struct req *req)
{
	if (!strcmp(method, "hash")) {
		const char *v;
		if (http_GetHdr(req->http, "\011X-Parker:", &v))
			req->d_grace = 0;
	}
	if (gate_here(method, req))
		gate_wait();
}

}  // namespace

namespace {

void
fetch_gate(struct req *req)
{
	if (gate_here("fetch", req))
		gate_wait();
}

void
fetch_aged(struct objcore *oc, enum qbf_mode mode)
{
	if (age_next && mode == QBF_NORMAL) {
		age_next = false;
		oc->t_origin -= 100;
		oc->ttl = 1;
		oc->grace = 1000;
	}
}

}  // namespace

namespace {

class WaitingList : public ::testing::Test {
protected:
	static void SetUpTestSuite() {
		ce_init();
		ce_hook = hook;
		ce_fetch_hook = fetch_gate;
		ce_fetch_after = fetch_aged;
	}

	// Runs the held request on a thread of its own, parks n others
	// behind it and runs whatever is rushed on four threads until all
	// of them are done. Each client's record says what it got.
	void crowd(ce_client &first, const std::vector<std::string> &hdrs0,
	    std::vector<std::unique_ptr<ce_client>> &others,
	    const std::vector<std::string> &hdrs, const std::string &url,
	    const char *where) {
		std::atomic<unsigned> done{0};
		size_t n = others.size();

		{
			std::lock_guard<std::mutex> g(gate_mtx);
			parked = 0;
			held = false;
			gate_want = (unsigned)n;
			gate_method = where;
			gate_url = url;
		}
		std::thread t0([&] {
			ce_wrk w;
			first.head(w.wrk, "GET", url, hdrs0);
			EXPECT_EQ(REQ_FSM_DONE, first.run(w.wrk));
			first.done(w.wrk);
		});
		{
			// The busy object exists once the first is held.
			std::unique_lock<std::mutex> g(gate_mtx);
			gate_cv.wait_for(g, std::chrono::seconds(120),
			    [] { return (held); });
		}
		{
			ce_wrk w;
			for (auto &c : others) {
				c->head(w.wrk, "GET", url, hdrs);
				ASSERT_EQ(REQ_FSM_DISEMBARK, c->run(w.wrk));
				EXPECT_EQ(nullptr, c->req->wrk);
				park_one();
			}
		}
		std::vector<std::thread> ts;
		auto end = std::chrono::steady_clock::now() +
		    std::chrono::seconds(120);
		for (int i = 0; i < 4; i++)
			ts.emplace_back([&] {
				ce_wrk w;
				while (done < n &&
				    std::chrono::steady_clock::now() < end) {
					struct req *req = nullptr;
					{
						std::lock_guard<std::mutex> g(
						    ce_rush_q.mtx);
						if (!ce_rush_q.reqs.empty()) {
							req = ce_rush_q.reqs.back();
							ce_rush_q.reqs.pop_back();
						}
					}
					if (req == nullptr) {
						std::this_thread::yield();
						continue;
					}
					CNT_Embark(w.wrk, req);
					if (CNT_Request(req) == REQ_FSM_DONE) {
						Req_Cleanup(req->sp, w.wrk, req);
						done++;
					}
				}
			});
		t0.join();
		for (auto &t : ts)
			t.join();
		EXPECT_EQ(n, done.load());
	}
};

std::vector<std::unique_ptr<ce_client>>
clients(rp_pool &pool, size_t n)
{
	std::vector<std::unique_ptr<ce_client>> v;

	for (size_t i = 0; i < n; i++)
		v.emplace_back(new ce_client(pool));
	return (v);
}

// The second number of X-Quorlan: the object's transaction.
std::string
object_xid(const ce_seen &s)
{
	size_t sp = s.xq.find(' ');

	return (sp == std::string::npos ? "" : s.xq.substr(sp + 1));
}

TEST_F(WaitingList, FiftyBehindOneBusyObjectAllGetIt)
{
	rp_pool pool("wl1");
	ce_client first(pool);
	auto others = clients(pool, 50);

	crowd(first, { "Host: a" }, others, { "Host: a" }, "/len/300",
	    "fetch");
	EXPECT_EQ(200u, first.seen.status);
	EXPECT_EQ(std::string::npos, first.seen.xq.find(' '));
	for (auto &c : others) {
		EXPECT_EQ(200u, c->seen.status);
		EXPECT_EQ(300u, c->seen.body.size());
		EXPECT_EQ(c->seen.body.substr(0, 27),
		    "abcdefghijklmnopqrstuvwxyz\n");
		// Each got the one object the first fetched, as a hit.
		EXPECT_NE("", object_xid(c->seen));
		EXPECT_EQ(object_xid(others[0]->seen), object_xid(c->seen));
	}
}

TEST_F(WaitingList, MissThatPassesWakesThem)
{
	rp_pool pool("wl2");
	ce_client first(pool);
	auto others = clients(pool, 20);

	crowd(first, { "Host: a", "X-Fixture: miss=pass" }, others,
	    { "Host: a" }, "/len/200", "miss");
	EXPECT_EQ(200u, first.seen.status);
	for (auto &c : others) {
		EXPECT_EQ(200u, c->seen.status);
		EXPECT_EQ(200u, c->seen.body.size());
	}
}

TEST_F(WaitingList, GraceHitThatPassesWakesThem)
{
	rp_pool pool("wl3");
	ce_wrk w;
	ce_client maker(pool), first(pool);
	auto others = clients(pool, 20);

	// A stale version within grace.
	age_next = true;
	maker.go(w.wrk, "GET", "/len/150", { "Host: a" });
	maker.done(w.wrk);
	ASSERT_FALSE(age_next);

	// The first takes the refresh (a grace hit with a busy object of
	// its own) and declines it; the others would not take the stale
	// version and park behind that busy object.
	crowd(first, { "Host: a", "X-Fixture: hit=pass" }, others,
	    { "Host: a", "X-Parker: 1" }, "/len/150", "hit");
	EXPECT_EQ(200u, first.seen.status);
	for (auto &c : others) {
		EXPECT_EQ(200u, c->seen.status);
		EXPECT_EQ(150u, c->seen.body.size());
	}
}

}  // namespace
