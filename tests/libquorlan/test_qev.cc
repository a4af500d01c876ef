// Tests for the event loop: timers, descriptors, signals, callback results,
// stopping events during a pass and the signal dispositions left behind.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qev.h"

namespace {

double
now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (ts.tv_sec + ts.tv_nsec * 1e-9);
}

struct Rec {
	int calls = 0;
	int ret = 0;
	std::vector<int> what;
	std::vector<double> when;
	struct qev *stop_other = NULL;
	struct qev_root *loop = NULL;
	double sleep = 0;
};

int
rec_cb(struct qev *e, int what)
{
	Rec *r = static_cast<Rec *>(e->priv);
	r->calls++;
	r->what.push_back(what);
	r->when.push_back(now());
	if (r->stop_other != NULL) {
		QEV_Stop(r->loop, r->stop_other);
		r->stop_other = NULL;
	}
	if (r->sleep > 0)
		usleep((useconds_t)(r->sleep * 1e6));
	return (r->ret);
}

struct Loop : public ::testing::Test {
	struct qev_root *evb = NULL;
	std::vector<int> fds;

	void SetUp() override {
		evb = QEV_New();
		ASSERT_NE(nullptr, evb);
	}
	void TearDown() override {
		if (evb != NULL)
			QEV_Destroy(&evb);
		EXPECT_EQ(nullptr, evb);
		for (int fd : fds)
			close(fd);
	}
	// A pipe whose read end is readable; returns the read end.
	int ready_fd() {
		int p[2];
		EXPECT_EQ(0, pipe(p));
		EXPECT_EQ(1, write(p[1], "x", 1));
		fds.push_back(p[0]);
		fds.push_back(p[1]);
		return (p[0]);
	}
	struct qev *fd_event(int fd, Rec *r) {
		struct qev *e = QEV_Alloc();
		EXPECT_NE(nullptr, e);
		EXPECT_EQ(-1, e->fd);
		e->fd = fd;
		e->fd_flags = POLLIN;
		e->callback = rec_cb;
		e->priv = r;
		r->loop = evb;
		return (e);
	}
};

TEST_F(Loop, EmptyLoopEndsAtOnce)
{
	EXPECT_EQ(0, QEV_Once(evb));
	EXPECT_EQ(0, QEV_Loop(evb));
}

TEST_F(Loop, ShortTimerFiresAfterOnePoll)
{
	Rec r;
	struct qev *e = QEV_Alloc();
	e->timeout = 0.0004;
	e->callback = rec_cb;
	e->priv = &r;
	r.ret = 1;
	double t0 = now();
	ASSERT_EQ(0, QEV_Start(evb, e));
	EXPECT_EQ(1, QEV_Once(evb));
	EXPECT_EQ(1, r.calls);
	ASSERT_EQ(1u, r.what.size());
	EXPECT_EQ(0, r.what[0]);
	EXPECT_GE(r.when[0] - t0, 0.0004);
	// The timer returned non-zero: stopped and freed; nothing is left.
	EXPECT_EQ(0, QEV_Once(evb));
}

TEST_F(Loop, RepeatingTimerCountsFromCallStart)
{
	Rec r;
	struct qev *e = QEV_Alloc();
	e->timeout = 0.05;
	e->callback = rec_cb;
	e->priv = &r;
	r.sleep = 0.03;
	ASSERT_EQ(0, QEV_Start(evb, e));
	while (r.calls < 3) {
		int before = r.calls;
		double due = e->__when;
		ASSERT_EQ(1, QEV_Once(evb));
		if (r.calls == before)
			continue;
		// Never called before it was due. (The gap between two recorded
		// calls is no measure: a callback preempted before it reads the
		// clock records late, and the next one looks early.)
		EXPECT_GE(r.when.back(), due);
		// The next deadline was taken before the call began: counted
		// from its end it would lie at least the call's 30 ms later.
		// A bound on the gap between calls instead would fail
		// whenever a busy machine wakes the poll late.
		EXPECT_LE(e->__when, r.when.back() + e->timeout);
	}
}

TEST_F(Loop, CallbackResults)
{
	Rec rt, rf;
	struct qev *t = QEV_Alloc();
	t->timeout = 0.001;
	t->callback = rec_cb;
	t->priv = &rt;
	rt.ret = -7;
	ASSERT_EQ(0, QEV_Start(evb, t));
	usleep(2000);
	// A timer's negative result stops it without ending the loop.
	EXPECT_EQ(1, QEV_Once(evb));
	EXPECT_EQ(1, rt.calls);

	struct qev *f = fd_event(ready_fd(), &rf);
	rf.ret = -7;
	ASSERT_EQ(0, QEV_Start(evb, f));
	EXPECT_EQ(-7, QEV_Loop(evb));
	EXPECT_EQ(1, rf.calls);
	EXPECT_EQ(POLLIN, rf.what[0]);
	EXPECT_EQ(0, QEV_Loop(evb));
}

TEST_F(Loop, LastNegativeResultOfAPassWins)
{
	Rec r1, r2, r3;
	struct qev *e1 = fd_event(ready_fd(), &r1);
	struct qev *e2 = fd_event(ready_fd(), &r2);
	struct qev *e3 = fd_event(ready_fd(), &r3);
	r1.ret = -3;
	r2.ret = 1;
	r3.ret = -9;
	ASSERT_EQ(0, QEV_Start(evb, e1));
	ASSERT_EQ(0, QEV_Start(evb, e2));
	ASSERT_EQ(0, QEV_Start(evb, e3));
	int rv = QEV_Once(evb);
	EXPECT_EQ(1, r1.calls);
	EXPECT_EQ(1, r2.calls);
	EXPECT_EQ(1, r3.calls);
	// The walk order is the heap's, so either negative result may be last.
	EXPECT_TRUE(rv == -3 || rv == -9) << rv;
	EXPECT_EQ(0, QEV_Once(evb));
}

TEST_F(Loop, StoppingAnotherReadyEvent)
{
	// Every event stops the other in its callback: whichever runs first,
	// the other is never called and the pass ends.
	Rec ra, rb;
	struct qev a = {}, b = {};
	a.fd = ready_fd();
	a.fd_flags = POLLIN;
	a.callback = rec_cb;
	a.priv = &ra;
	b = a;
	b.fd = ready_fd();
	b.priv = &rb;
	ra.loop = rb.loop = evb;
	ra.stop_other = &b;
	rb.stop_other = &a;
	ASSERT_EQ(0, QEV_Start(evb, &a));
	ASSERT_EQ(0, QEV_Start(evb, &b));
	EXPECT_EQ(1, QEV_Once(evb));
	EXPECT_EQ(1, ra.calls + rb.calls);
	struct qev *left = ra.calls ? &a : &b;
	struct qev *gone = ra.calls ? &b : &a;
	EXPECT_EQ(-1, gone->fd);
	EXPECT_EQ(0u, gone->fd_events);
	EXPECT_EQ(0u, gone->magic);
	QEV_Stop(evb, left);
	EXPECT_EQ(-1, left->fd);
	EXPECT_EQ(0, QEV_Once(evb));
}

TEST_F(Loop, ManyReadyEventsAreServedOnce)
{
	// Enough to grow the slot arrays several times (8, 16, ..., 512, 768).
	const int n = 600;
	std::vector<Rec> recs(n);
	int fd = ready_fd();
	for (int i = 0; i < n; i++) {
		struct qev *e = fd_event(fd, &recs[i]);
		recs[i].ret = (i % 3 == 0) ? 1 : 0;
		ASSERT_EQ(0, QEV_Start(evb, e));
	}
	EXPECT_EQ(1, QEV_Once(evb));
	for (int i = 0; i < n; i++)
		EXPECT_EQ(1, recs[i].calls) << i;
	EXPECT_EQ(1, QEV_Once(evb));
	for (int i = 0; i < n; i++)
		EXPECT_EQ(i % 3 == 0 ? 1 : 2, recs[i].calls) << i;
}

TEST_F(Loop, SignalsMergeAndAreExclusive)
{
	Rec r, r2;
	struct qev *e = QEV_Alloc();
	e->sig = SIGUSR1;
	e->callback = rec_cb;
	e->priv = &r;
	ASSERT_EQ(0, QEV_Start(evb, e));

	struct qev e2 = {};
	e2.fd = -1;
	e2.sig = SIGUSR1;
	e2.callback = rec_cb;
	e2.priv = &r2;
	EXPECT_EQ(EBUSY, QEV_Start(evb, &e2));
	EXPECT_EQ(0u, e2.magic);

	e2.sig = NSIG + 5;
	EXPECT_EQ(ENOMEM, QEV_Start(evb, &e2));

	raise(SIGUSR1);
	raise(SIGUSR1);
	EXPECT_EQ(1, QEV_Once(evb));
	EXPECT_EQ(1, r.calls);
	EXPECT_EQ(-1, r.what[0]);
	EXPECT_EQ(0, r2.calls);

	// A signal that interrupts the poll is served in that pass.
	pthread_t self = pthread_self();
	std::thread t([self] {
		usleep(50000);
		pthread_kill(self, SIGUSR1);
	});
	Rec rf;
	int p[2];
	ASSERT_EQ(0, pipe(p));
	fds.push_back(p[0]);
	fds.push_back(p[1]);
	struct qev *f = fd_event(p[0], &rf);
	ASSERT_EQ(0, QEV_Start(evb, f));
	r.ret = -42;
	EXPECT_EQ(-42, QEV_Loop(evb));
	t.join();
	EXPECT_EQ(2, r.calls);
	EXPECT_EQ(0, rf.calls);

	// Its event is gone, so the number is free again.
	e2.sig = SIGUSR1;
	EXPECT_EQ(0, QEV_Start(evb, &e2));
	QEV_Stop(evb, &e2);
}

void
custom_handler(int)
{
}

TEST_F(Loop, StoppedSignalGetsItsDispositionBack)
{
	struct sigaction sa, old, cur;
	Rec r;
	struct qev e = {};

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = custom_handler;
	ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));

	e.fd = -1;
	e.sig = SIGUSR2;
	e.callback = rec_cb;
	e.priv = &r;
	ASSERT_EQ(0, QEV_Start(evb, &e));
	ASSERT_EQ(0, sigaction(SIGUSR2, NULL, &cur));
	EXPECT_NE((void *)custom_handler, (void *)cur.sa_handler);
	// Caught but never served: stopping forgets the catch.
	raise(SIGUSR2);
	QEV_Stop(evb, &e);
	ASSERT_EQ(0, sigaction(SIGUSR2, NULL, &cur));
	EXPECT_EQ((void *)custom_handler, (void *)cur.sa_handler);
	EXPECT_EQ(0, QEV_Once(evb));
	EXPECT_EQ(0, r.calls);

	// The usual case: the default disposition.
	sa.sa_handler = SIG_DFL;
	ASSERT_EQ(0, sigaction(SIGUSR2, &sa, NULL));
	ASSERT_EQ(0, QEV_Start(evb, &e));
	QEV_Stop(evb, &e);
	ASSERT_EQ(0, sigaction(SIGUSR2, NULL, &cur));
	EXPECT_EQ(SIG_DFL, cur.sa_handler);
	sigaction(SIGUSR2, &old, NULL);
}

TEST_F(Loop, DestroyFreesStartedEvents)
{
	Rec r;
	for (int i = 0; i < 20; i++) {
		struct qev *e = fd_event(ready_fd(), &r);
		if (i % 2)
			e->timeout = 10;
		ASSERT_EQ(0, QEV_Start(evb, e));
	}
	struct qev *s = QEV_Alloc();
	s->sig = SIGUSR1;
	s->callback = rec_cb;
	s->priv = &r;
	ASSERT_EQ(0, QEV_Start(evb, s));
	QEV_Destroy(&evb);
	EXPECT_EQ(nullptr, evb);
	struct sigaction cur;
	ASSERT_EQ(0, sigaction(SIGUSR1, NULL, &cur));
	EXPECT_EQ(SIG_DFL, cur.sa_handler);
}

TEST_F(Loop, StartChecks)
{
	struct qev e = {};
	e.fd = -1;
	EXPECT_DEATH(QEV_Start(evb, &e), "callback");
	e.callback = rec_cb;
	e.fd = 0;
	EXPECT_DEATH(QEV_Start(evb, &e), "fd_flags");
}

}  // namespace
