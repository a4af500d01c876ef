// Waiters, run over both implementations: deadlines, data, peer close and
// hang-up over real descriptors, growth of the poll arrays as logged, and
// ten thousand parked connections.
#include <dirent.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlck.h"
#include "qmgt.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qwaiter.h"
#include "waiter/waiter_priv.h"
#include "support/qsl_env.h"
#include "support/test_wait.h"

class WaiterEnv : public ::testing::Environment {
public:
	void SetUp() override {
		THR_InitKeys();
		qsl_test_init();
		// The waiters' own diagnostics are Debug records.
		qsl_test_params.qsl_mask[SLT_Debug >> 3] &=
		    (uint8_t)~(0x80U >> (SLT_Debug & 7));
		LCK_Init();
	}
};
static auto *waiter_env = ::testing::AddGlobalTestEnvironment(new WaiterEnv);

// One parked descriptor and what its callback saw.
struct parked {
	struct waited	w;
	int		fd = -1;
	int		peer = -1;
	int		ev = -1;
	double		now = NAN;	// the time the waiter passed
	double		seen = NAN;	// our own clock in the callback
	int		order = -1;
};

static std::mutex cb_mtx;
static std::condition_variable cb_cond;
static int cb_count;

static void
parked_cb(struct waited *wp, enum wait_event ev, qtim_real now)
{
	parked *p = reinterpret_cast<parked *>(wp);
	double seen = QTIM_real();
	std::lock_guard<std::mutex> g(cb_mtx);

	EXPECT_EQ(p->ev, -1) << "called back twice";
	p->ev = ev;
	p->now = now;
	p->seen = seen;
	p->order = cb_count++;
	cb_cond.notify_all();
}

// Waits until n callbacks in all have happened; false on time-out.
static bool
wait_callbacks(int n, double tmo)
{
	std::unique_lock<std::mutex> g(cb_mtx);

	return (cb_cond.wait_for(g,
	    std::chrono::duration<double>(test_wait_cap(tmo)),
	    [n] { return (cb_count >= n); }));
}

static int
thread_count(void)
{
	DIR *d = opendir("/proc/self/task");
	struct dirent *e;
	int n = 0;

	if (d == NULL)
		return (-1);
	while ((e = readdir(d)) != NULL)
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return (n);
}

static int
debug_count(const std::string &text)
{
	int n = 0;

	for (const qsl_rec &r : qsl_read().recs)
		if (r.tag == SLT_Debug && r.data == text + '\0')
			n++;
	return (n);
}

// Polls until cond holds; false only after the generous cap.
template <typename F>
static bool
wait_until(F cond)
{
	for (double t = QTIM_mono(); !cond(); QTIM_sleep(0.05))
		if (QTIM_mono() - t > TEST_WAIT_MIN)
			return (false);
	return (true);
}

class WaiterBase : public ::testing::Test {
protected:
	struct waiter *w = nullptr;
	std::vector<std::unique_ptr<parked>> recs;
	int entered = 0;

	virtual const struct waiter_impl *impl() const = 0;

	void SetUp() override {
		waiter = impl();
		{
			std::lock_guard<std::mutex> g(cb_mtx);
			cb_count = 0;
		}
		w = Waiter_New();
		ASSERT_NE(w, nullptr);
	}

	void TearDown() override {
		// Every record must be called back before the waiter goes.
		for (auto &p : recs)
			if (p->peer >= 0) {
				close(p->peer);
				p->peer = -1;
			}
		EXPECT_TRUE(wait_callbacks(entered, 30));
		if (w != nullptr)
			Waiter_Destroy(&w);
		EXPECT_EQ(w, nullptr);
		for (auto &p : recs)
			if (p->fd >= 0)
				close(p->fd);
	}

	// A socketpair with one end parked for tmo seconds from idle.
	parked *park(double tmo, double idle = NAN) {
		int sv[2];

		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		return (park_fd(sv[0], sv[1], tmo, idle));
	}

	parked *park_fd(int fd, int peer, double tmo, double idle = NAN) {
		recs.push_back(std::make_unique<parked>());
		parked *p = recs.back().get();
		memset(&p->w, 0, sizeof p->w);
		p->w.magic = WAITED_MAGIC;
		p->w.fd = fd;
		p->w.func = parked_cb;
		p->w.priv1 = p;
		p->w.tmo = tmo;
		p->w.idle = isnan(idle) ? QTIM_real() : idle;
		p->fd = fd;
		p->peer = peer;
		EXPECT_EQ(Wait_Enter(w, &p->w), 0);
		entered++;
		return (p);
	}

	static double deadline(const parked *p) {
		return (p->w.idle + p->w.tmo);
	}

	bool is_poll() const {
		return (impl() == &waiter_poll);
	}

	void run_10k(void);
};

class Waiter : public WaiterBase,
    public ::testing::WithParamInterface<const struct waiter_impl *> {
protected:
	const struct waiter_impl *impl() const override {
		return (GetParam());
	}
};

// The big runs under names of their own, so they can be picked out.
class WaiterEpoll : public WaiterBase {
protected:
	const struct waiter_impl *impl() const override {
		return (&waiter_epoll);
	}
};

class WaiterPoll : public WaiterBase {
protected:
	const struct waiter_impl *impl() const override {
		return (&waiter_poll);
	}
};

INSTANTIATE_TEST_SUITE_P(Impl, Waiter,
    ::testing::Values(&waiter_epoll, &waiter_poll),
    [](const ::testing::TestParamInfo<const struct waiter_impl *> &i) {
	    return (std::string(i.param->name));
    });

TEST_P(Waiter, names)
{
	EXPECT_STREQ(Waiter_GetName(), GetParam()->name);
	waiter = nullptr;
	EXPECT_STREQ(Waiter_GetName(), "(No Waiter?)");
	waiter = GetParam();

	struct waited *wp = (struct waited *)1;
	EXPECT_EQ(Wait_HeapDue(w, &wp), 0.0);
	EXPECT_EQ(wp, nullptr);
}

// Deadlines come in order, two equal ones in the same pass, none early.
TEST_P(Waiter, deadline_order)
{
	// The deadlines count from a second ahead, so that all five are
	// parked before the first falls due; a record parked after an earlier
	// one was delivered would make the order meaningless.
	double t0 = QTIM_real() + 1.0;
	const double tmo[] = { 0.4, 0.1, 0.3, 0.2, 0.3 };
	std::vector<parked *> p;

	for (double t : tmo)
		p.push_back(park(t, t0));
	bool late = QTIM_real() >= t0 + 0.1;
	ASSERT_TRUE(wait_callbacks(5, 10));
	if (late)
		GTEST_SKIP() << "parking outlasted the first deadline";
	std::lock_guard<std::mutex> g(cb_mtx);
	EXPECT_EQ(p[1]->order, 0);
	EXPECT_EQ(p[3]->order, 1);
	EXPECT_EQ(std::min(p[2]->order, p[4]->order), 2);
	EXPECT_EQ(std::max(p[2]->order, p[4]->order), 3);
	EXPECT_EQ(p[0]->order, 4);
	EXPECT_EQ(p[2]->now, p[4]->now);
	for (parked *q : p) {
		EXPECT_EQ(q->ev, WAITER_TIMEOUT);
		EXPECT_GE(q->now, deadline(q));
		EXPECT_GE(q->seen, deadline(q));
	}
}

// A record due before the one the thread sleeps towards is not kept waiting.
TEST_P(Waiter, earlier_deadline_wakes)
{
	// Far enough that only a waiter sleeping towards it keeps near waiting.
	parked *far = park(3600);
	QTIM_sleep(0.1);
	parked *near = park(0.1);

	ASSERT_TRUE(wait_callbacks(1, 5));
	{
		std::lock_guard<std::mutex> g(cb_mtx);
		EXPECT_EQ(near->ev, WAITER_TIMEOUT);
		EXPECT_GE(near->seen, deadline(near));
		EXPECT_EQ(far->ev, -1);
	}
	ASSERT_EQ(write(far->peer, "x", 1), 1);
	ASSERT_TRUE(wait_callbacks(2, 5));
	std::lock_guard<std::mutex> g(cb_mtx);
	EXPECT_EQ(far->ev, WAITER_ACTION);
}

// What the peer does, and the event each implementation reports at once.
TEST_P(Waiter, peer_events)
{
	struct row {
		const char	*what;
		bool		data;
		bool		close_peer;
		int		epoll_ev;
		int		poll_ev;
	};
	const row rows[] = {
		{ "data",		true,	false,	WAITER_ACTION,	WAITER_ACTION },
		// A FIN makes the socket readable, which poll sees as input.
		{ "close",		false,	true,	WAITER_REMCLOSE, WAITER_ACTION },
		// Bytes sent before the close are not lost to it.
		{ "data+close",		true,	true,	WAITER_ACTION,	WAITER_ACTION },
	};
	int n = 0;

	for (const row &r : rows) {
		parked *p = park(3600);

		if (r.data) {
			ASSERT_EQ(write(p->peer, "GET", 3), 3);
		}
		if (r.close_peer) {
			close(p->peer);
			p->peer = -1;
		}
		ASSERT_TRUE(wait_callbacks(++n, 5)) << r.what;
		std::lock_guard<std::mutex> g(cb_mtx);
		EXPECT_EQ(p->ev, is_poll() ? r.poll_ev : r.epoll_ev) << r.what;
		EXPECT_LT(p->seen, deadline(p)) << r.what;
	}
}

// Destruction waits for every record handed over, including those still on
// their way to the waiter's thread, and a record counts as held until its
// callback is over.
TEST_P(Waiter, destroy_waits_for_held_records)
{
	std::vector<parked *> p;
	double t0 = QTIM_real();
	int i;

	for (i = 0; i < 3; i++)
		p.push_back(park(20, t0));
	ASSERT_EQ(write(p[1]->peer, "x", 1), 1);
	ASSERT_TRUE(wait_callbacks(1, 5));
	// The record is let go only as its callback returns, a moment after
	// the callback has reported.
	double end = QTIM_mono() + 5;
	while (Wait_Held(w) != 2U && QTIM_mono() < end)
		usleep(1000);
	EXPECT_EQ(Wait_Held(w), 2U);
	close(p[0]->peer);
	close(p[2]->peer);
	p[0]->peer = p[2]->peer = -1;
	ASSERT_TRUE(wait_callbacks(3, 5));
	for (i = 0; i < 200; i++)
		p.push_back(park(0.2, t0));
	Waiter_Destroy(&w);
	EXPECT_EQ(w, nullptr);
	std::lock_guard<std::mutex> g(cb_mtx);
	EXPECT_EQ(cb_count, 203);
	for (i = 3; i < 203; i++)
		EXPECT_EQ(p[i]->ev, WAITER_TIMEOUT);
}

// A pipe whose writer has gone reports a hang-up without input: it is
// handed back at once, not left to fire on every pass until its deadline.
TEST_P(Waiter, hangup_without_input)
{
	int pp[2];

	ASSERT_EQ(pipe(pp), 0);
	parked *p = park_fd(pp[0], pp[1], 3600);

	close(pp[1]);
	p->peer = -1;
	ASSERT_TRUE(wait_callbacks(1, 10));
	std::lock_guard<std::mutex> g(cb_mtx);
	EXPECT_EQ(p->ev, is_poll() ? WAITER_ACTION : WAITER_REMCLOSE);
	EXPECT_LT(p->seen, deadline(p));
}

// A deadline less than a millisecond away, and one already past.
TEST_P(Waiter, short_and_past_deadlines)
{
	double t0 = QTIM_real();
	parked *a = park(0.0004, t0);
	parked *b = park(-1, t0);

	ASSERT_TRUE(wait_callbacks(2, 5));
	std::lock_guard<std::mutex> g(cb_mtx);
	for (parked *q : { a, b }) {
		EXPECT_EQ(q->ev, WAITER_TIMEOUT);
		EXPECT_GE(q->seen, deadline(q));
	}
}

TEST_F(WaiterPoll, poll_space_grows_at_1024th_record)
{
	const std::string grow = "Acceptor poll space increased by 1024 to 2048";
	// Far beyond any run, however slow: no record may time out here.
	const double tmo = 3600.;
	double t0;
	int i;

	EXPECT_EQ(debug_count("Acceptor poll space increased by 1024 to 1024"),
	    1);
	t0 = QTIM_real();
	for (i = 0; i < 1023; i++)
		park(tmo, t0);
	// The thread adds what it reads from its pipe: wait until all are in.
	const std::string last = "qwp: ADD " + std::to_string(recs.back()->fd);
	ASSERT_TRUE(wait_until([&] { return (debug_count(last) > 0); }))
	    << "the 1023rd record was never added";
	EXPECT_EQ(debug_count(grow), 0);
	park(tmo, t0);
	ASSERT_TRUE(wait_until([&] { return (debug_count(grow) > 0); }))
	    << "the 1024th record never grew the poll space";
	EXPECT_EQ(debug_count(grow), 1);
	std::lock_guard<std::mutex> g(cb_mtx);
	EXPECT_EQ(cb_count, 0);
}

// Ten thousand idle connections cost no thread and all time out, none
// before its deadline.
TEST_F(WaiterEpoll, waiter_epoll_10k)
{
	run_10k();
}

TEST_F(WaiterPoll, waiter_poll_10k)
{
	run_10k();
}

void
WaiterBase::run_10k(void)
{
	const int N = 10000;
	struct rlimit rl;
	bool both_ends;
	double t0;
	int i, sv[2], threads;

	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	rl.rlim_cur = rl.rlim_max;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	// Where the limit cannot hold a pair for every record, both ends of
	// half as many pairs are parked.
	both_ends = rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 2 * N + 200;
	ASSERT_GE(rl.rlim_cur, (rlim_t)(N + 200));

	threads = thread_count();
	ASSERT_GT(threads, 1);
	t0 = QTIM_real();
	for (i = 0; i < N; i += both_ends ? 2 : 1) {
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0) << i;
		// Spread over a second, so deadlines arrive while others
		// are still being entered and handled.
		if (both_ends) {
			park_fd(sv[0], -1, 3.0 + i * 1e-4, t0);
			park_fd(sv[1], -1, 3.0 + (i + 1) * 1e-4, t0);
		} else {
			park_fd(sv[0], sv[1], 3.0 + i * 1e-4, t0);
		}
	}
	EXPECT_EQ(thread_count(), threads);
	ASSERT_TRUE(wait_callbacks(N, 60));
	EXPECT_EQ(thread_count(), threads);
	std::lock_guard<std::mutex> g(cb_mtx);
	int early = 0, late = 0, other = 0;
	for (auto &p : recs) {
		if (p->ev != WAITER_TIMEOUT)
			other++;
		if (p->seen < deadline(p.get()) || p->now < deadline(p.get()))
			early++;
		if (p->seen > deadline(p.get()) + 2.0)
			late++;
	}
	EXPECT_EQ(other, 0);
	EXPECT_EQ(early, 0);
	EXPECT_EQ(late, 0);
}
