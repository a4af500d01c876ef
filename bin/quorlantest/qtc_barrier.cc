// Barriers: the actors of one test (threads) meet on a condition variable;
// processes outside the driver meet on a socket, where end of file is the
// release.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qtc.h"
#include "qtcp.h"
#include "qtim.h"

// Lets a set number of parties wait for one another and then frees them together. A script's
// arguments are taken left to right: cond or sock arms a barrier with its count, -cyclic makes it
// reusable and sync joins it. With cond, the parties count themselves in waiters and sleep until
// cond_cycle moves. With sock, a thread publishes its address as macros, accepts connections and
// closes them once the count is reached. All barriers hang on one list under barrier_mtx, and both
// the cond wait and the socket thread's loop end when qtc_stop or qtc_error is set.
enum barrier_e {
	BARRIER_NONE = 0,
	BARRIER_COND = 1,
	BARRIER_SOCK = 2,
};

struct barrier {
	uint32_t		magic;
#define BARRIER_MAGIC		0x7b54c275
	char			*name;
	struct barrier		*next;
	pthread_mutex_t		mtx;
	pthread_cond_t		cond;
	// The socket thread counts without the mutex; -cyclic reads it.
	std::atomic<unsigned>	waiters;
	unsigned		expected;
	int			cyclic;
	enum barrier_e		type;
	// Goes up by one at each release of a cond barrier; a waiter sleeps until it differs from the
	// value it saw on arrival.
	unsigned		cond_cycle;
	pthread_t		sock_thread;
	// Socket thread start-up: 0 starting, 1 listening, -1 failed.
	int			sock_state;
};

static struct barrier *barriers;
// Points at the next field of the last barrier, or at the list head while the list is empty, so
// appending needs no walk.
static struct barrier **barrier_tail = &barriers;
static pthread_mutex_t barrier_mtx = PTHREAD_MUTEX_INITIALIZER;

// The value-initialisation leaves type at BARRIER_NONE and the counters at 0, which is what marks
// the barrier as not yet armed.
static struct barrier *
barrier_new(const char *name)
{
	struct barrier *b;
	pthread_condattr_t ca;

	b = new struct barrier();
	b->magic = BARRIER_MAGIC;
	b->name = strdup(name);
	QCHECK_NN(b->name);
	QPTOK(pthread_mutex_init(&b->mtx, nullptr));
	QPTOK(pthread_condattr_init(&ca));
	// The timed wait in barrier_cond_sync builds its deadline from QTIM_mono, so the condition
	// variable has to measure on the monotonic clock too.
	QPTOK(pthread_condattr_setclock(&ca, CLOCK_MONOTONIC));
	QPTOK(pthread_cond_init(&b->cond, &ca));
	QPTOK(pthread_condattr_destroy(&ca));
	return (b);
}

// Reads the count of `cond N` or `sock N` and arms the barrier. The mutex
// is released before any failure: a script thread fails without
// unwinding, and the reset must find the barrier unlocked.
static void
barrier_arm(struct barrier *b, qtc_lock &lk, const char *arg,
    struct qtclog *vl)
{
	unsigned long n;

	// Arming works once per barrier, since the callers set type right after this returns and
	// nothing puts it back to BARRIER_NONE.
	if (b->type != BARRIER_NONE) {
		lk.unlock();
		qtc_fatal(vl, "Barrier(%s) use error: already initialized",
		    b->name);
	}
	if (arg == nullptr) {
		lk.unlock();
		qtc_fatal(vl, "Barrier(%s) use error: missing count", b->name);
	}
	// Base 0 accepts decimal, octal and hex, so "0x10" means 16; text without a number gives 0 and
	// is refused below like 1, as a meeting takes at least two.
	n = strtoul(arg, nullptr, 0);
	if (n < 2 || n > 0xffffffffUL) {
		lk.unlock();
		qtc_fatal(vl, "Barrier(%s) use error: wrong expectation (%u)",
		    b->name, (unsigned)n);
	}
	b->expected = (unsigned)n;
}

static void
barrier_cond(struct barrier *b, const char *arg, struct qtclog *vl)
{
	qtc_lock lk(&b->mtx);

	barrier_arm(b, lk, arg, vl);
	b->type = BARRIER_COND;
}

/* The socket thread --------------------------------------------------*/

static void
close_conns(int *conns, unsigned n)
{
	for (unsigned u = 0; u < n; u++)
		QCHECK_Z(close(conns[u]));
}

// Holds the mutex only while it sets up the socket and macros, then serves connections without it.
// It ends after one release, or when the test stops or fails if the barrier is cyclic.
static void *
barrier_sock_thread(void *priv)
{
	struct barrier *b = static_cast<struct barrier *>(priv);
	char abuf[64], pbuf[16];
	const char *err;
	struct pollfd pfd;
	unsigned outstanding;
	int sock, *conns, e, i;

	QCHECK_OBJ_NN(b, BARRIER_MAGIC);
	qtc_lock lk(&b->mtx);
	qtc_log_holder bl{ qtc_logopen("%s", b->name) };
	struct qtclog *vl = bl.vl;

	// Port "0" lets the system pick a free port, which is read back below for the macros.
	sock = QTCP_listen_on(default_listen_addr, "0", (int)b->expected,
	    &err);
	if (sock < 0) {
		// Saved first because the calls that follow may change errno before the message is built.
		e = errno;
		// Set before the arming thread wakes, so the script stops at
		// once instead of using macros that never came.
		qtc_error = 2;
		b->sock_state = -1;
		QPTOK(pthread_cond_signal(&b->cond));
		lk.unlock();
		qtc_fatal(vl, "Barrier(%s) %s fails: %s (errno=%d)",
		    b->name, err, strerror(e), e);
	}
	QTCP_nonblocking(sock);
	QTCP_myname(sock, abuf, sizeof abuf, pbuf, sizeof pbuf);
	macro_def(vl, b->name, "addr", "%s", abuf);
	macro_def(vl, b->name, "port", "%s", pbuf);
	// An address with a colon is IPv6 and needs brackets to keep the port apart: "::1" and "8080"
	// become "[::1]:8080".
	if (strchr(abuf, ':') != nullptr)
		macro_def(vl, b->name, "sock", "[%s]:%s", abuf, pbuf);
	else
		macro_def(vl, b->name, "sock", "%s:%s", abuf, pbuf);
	b->sock_state = 1;
	QPTOK(pthread_cond_signal(&b->cond));
	lk.unlock();

	conns = static_cast<int *>(calloc(b->expected, sizeof *conns));
	QCHECK_NN(conns);
	while (!qtc_stop && !qtc_error) {
		pfd.fd = sock;
		pfd.events = POLLIN;
		pfd.revents = 0;
		// The 100 ms limit brings the loop back to its qtc_stop and qtc_error test even if nobody
		// connects.
		i = poll(&pfd, 1, 100);
		if (i == 0 || (i < 0 && errno == EINTR))
			continue;
		if (i < 0) {
			e = errno;
			QCHECK_Z(close(sock));
			qtc_fatal(vl, "Barrier(%s) select fails: %s (errno=%d)",
			    b->name, strerror(e), e);
		}
		if (b->waiters == b->expected)
			qtc_fatal(vl, "Barrier(%s) use error: "
			    "more waiters than the %u expected",
			    b->name, b->expected);
		i = accept(sock, nullptr, nullptr);
		// The socket is non-blocking, so a connection that vanished between poll and accept yields
		// EAGAIN here and not a hang.
		if (i < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (i < 0) {
			e = errno;
			QCHECK_Z(close(sock));
			qtc_fatal(vl, "Barrier(%s) accept fails: %s (errno=%d)",
			    b->name, strerror(e), e);
		}
		// The index stays below expected: a full count ends the loop, or returns to 0 when the
		// barrier is cyclic.
		conns[b->waiters++] = i;
		if (b->waiters < b->expected) {
			qtc_log(vl, 4, "Barrier(%s) wait %u of %u", b->name,
			    b->waiters.load(), b->expected);
			continue;
		}
		qtc_log(vl, 4, "Barrier(%s) wake %u", b->name, b->expected);
		// Closing the connections is the wake-up itself: each peer blocked in read gets end of
		// file.
		close_conns(conns, b->expected);
		if (!b->cyclic)
			break;
		b->waiters = 0;
	}

	// Counts connections still open. With 3 expected, a finished one-shot barrier has 3 % 3 = 0,
	// so nothing is closed twice; a cyclic one stopped after 7 arrivals has waiters at 1 and
	// closes that one.
	outstanding = b->waiters % b->expected;
	close_conns(conns, outstanding);
	free(conns);
	macro_undef(vl, b->name, "addr");
	macro_undef(vl, b->name, "port");
	macro_undef(vl, b->name, "sock");
	QCHECK_Z(close(sock));
	if (outstanding != 0 && !qtc_error)
		qtc_fatal(vl, "Barrier(%s) has %u outstanding waiters",
		    b->name, outstanding);
	return (nullptr);
}

static void
barrier_sock(struct barrier *b, const char *arg, struct qtclog *vl)
{
	qtc_lock lk(&b->mtx);

	barrier_arm(b, lk, arg, vl);
	b->type = BARRIER_SOCK;
	b->sock_state = 0;
	// Created with the mutex held: the new thread stops at its own lock until the wait below
	// releases it, so its signal cannot come before this thread is waiting.
	QPTOK(pthread_create(&b->sock_thread, nullptr, barrier_sock_thread,
	    b));
	// The guard re-owns the mutex if the wait is cancelled.
	while (b->sock_state == 0)
		QPTOK(pthread_cond_wait(&b->cond, lk.mutex()));
}

/* Participants -------------------------------------------------------*/

static void
barrier_cyclic(struct barrier *b, struct qtclog *vl)
{
	qtc_lock lk(&b->mtx);

	if (b->type == BARRIER_NONE) {
		lk.unlock();
		qtc_fatal(vl, "Barrier(%s) use error: not initialized",
		    b->name);
	}
	// Changing the mode in mid-meeting is refused; a one-shot barrier that has completed also
	// fails here, since its count stays at expected.
	if (b->waiters != 0) {
		lk.unlock();
		qtc_fatal(vl, "Barrier(%s) use error: already in use",
		    b->name);
	}
	b->cyclic = 1;
}

// The last party to arrive bumps cond_cycle and wakes the others; earlier ones wait for that bump.
// With "cond 2" the first caller gets w = 1 and sleeps, the second gets w = 2 and broadcasts.
static void
barrier_cond_sync(struct barrier *b, struct qtclog *vl)
{
	unsigned w, gen;
	struct timespec ts;
	int r;

	{
		qtc_lock lk(&b->mtx);
		// A one-shot barrier keeps its full count after release, so one sync too many ends up
		// here.
		if (b->waiters == b->expected) {
			lk.unlock();
			qtc_fatal(vl, "Barrier(%s) use error: "
			    "more waiters than the %u expected",
			    b->name, b->expected);
		}
		w = ++b->waiters;
		// Waiting on the cycle and not on waiters matters for cyclic barriers, where the release
		// sets waiters back to 0.
		gen = b->cond_cycle;
	}

	qtc_lock lk(&b->mtx);
	if (w == b->expected) {
		qtc_log(vl, 4, "Barrier(%s) wake %u", b->name, b->expected);
		b->cond_cycle++;
		if (b->cyclic)
			b->waiters = 0;
		QPTOK(pthread_cond_broadcast(&b->cond));
		return;
	}
	qtc_log(vl, 4, "Barrier(%s) wait %u of %u", b->name, w, b->expected);
	// Short slices, so that a failing or ending test never hangs here.
	while (b->cond_cycle == gen && !qtc_stop && !qtc_error) {
		ts = QTIM_timespec(QTIM_mono() + 0.1);
		r = pthread_cond_timedwait(&b->cond, lk.mutex(), &ts);
		QCHECK(r == 0 || r == ETIMEDOUT);
	}
}

// Joins as an outside process would: connect to the address in the barrier's sock macro, then
// block in read until the socket thread closes the connection.
static void
barrier_sock_sync(struct barrier *b, struct qtclog *vl)
{
	struct qsb *addr;
	const char *err;
	char buf[32];
	ssize_t sz;
	int fd, e;

	qtc_log(vl, 4, "Barrier(%s) sync with socket", b->name);
	addr = macro_expandf(vl, "${%s_sock}", b->name);
	fd = QTCP_open(QSB_data(addr), nullptr, 0, &err);
	if (fd < 0)
		qtc_fatal(vl, "Barrier(%s) connection failed: %s", b->name, err);
	QSB_destroy(&addr);
	do
		sz = read(fd, buf, sizeof buf);
	while (sz < 0 && errno == EINTR);
	// Kept because close may overwrite the errno of a failed read.
	e = errno;
	QCHECK_Z(close(fd));
	if (sz < 0)
		qtc_fatal(vl, "Barrier(%s) read failed: %s (errno=%d)",
		    b->name, strerror(e), e);
	if (sz > 0)
		qtc_fatal(vl, "Barrier(%s) unexpected data (%zdB)", b->name, sz);
}

static void
barrier_sync(struct barrier *b, struct qtclog *vl)
{
	enum barrier_e type;

	{
		qtc_lock lk(&b->mtx);
		// Only the type is read under the mutex; it must be free again before barrier_cond_sync
		// locks it.
		type = b->type;
	}
	switch (type) {
	case BARRIER_NONE:
		qtc_fatal(vl, "Barrier(%s) use error: not initialized",
		    b->name);
	case BARRIER_COND:
		barrier_cond_sync(b, vl);
		break;
	case BARRIER_SOCK:
		barrier_sock_sync(b, vl);
		break;
	}
}

/* The command --------------------------------------------------------*/

static void
barrier_reset(void)
{
	struct barrier *b;
	int r;

	qtc_lock lk(&barrier_mtx);
	for (b = barriers; b != nullptr; b = b->next) {
		QCHECK_OBJ_NN(b, BARRIER_MAGIC);
		// EBUSY is accepted, so a mutex someone still holds does not block the reset; only a lock
		// gained here is released below.
		r = pthread_mutex_trylock(&b->mtx);
		QCHECK(r == 0 || r == EBUSY);
		// The thread returns once it sees qtc_stop or qtc_error, so one of them must be set by now
		// if the barrier has not completed.
		if (b->type == BARRIER_SOCK)
			QPTOK(pthread_join(b->sock_thread, nullptr));
		if (r == 0)
			QPTOK(pthread_mutex_unlock(&b->mtx));
	}
}

void
cmd_barrier(char *const *av, void *priv, struct qtclog *vl)
{
	struct barrier *b;

	(void)priv;
	if (av == nullptr) {
		barrier_reset();
		return;
	}
	if (av[1] == nullptr)
		qtc_fatal(vl, "Barrier needs a name");
	if (av[1][0] != 'b')
		qtc_fatal(vl, "Barrier name must start with '%c' (got %s)",
		    'b', av[1]);

	{
		qtc_lock lk(&barrier_mtx);
		for (b = barriers; b != nullptr; b = b->next)
			if (!strcmp(b->name, av[1]))
				break;
		if (b == nullptr) {
			// Other threads may use a barrier but not create it, so a script has to declare it on
			// the top thread before an actor syncs on it.
			if (!pthread_equal(pthread_self(), qtc_thread)) {
				lk.unlock();
				qtc_fatal(vl, "Barrier %s can only be created "
				    "on the top thread", av[1]);
			}
			b = barrier_new(av[1]);
			*barrier_tail = b;
			barrier_tail = &b->next;
		}
	}

	for (av += 2; *av != nullptr; av++) {
		if (!strcmp(*av, "cond")) {
			barrier_cond(b, av[1], vl);
			av++;
		} else if (!strcmp(*av, "sock")) {
			barrier_sock(b, av[1], vl);
			av++;
			// The socket thread has already reported the failure and set qtc_error, so the
			// remaining arguments are dropped without a second message.
			if (b->sock_state < 0)
				return;
		} else if (!strcmp(*av, "-cyclic")) {
			barrier_cyclic(b, vl);
		} else if (!strcmp(*av, "sync")) {
			barrier_sync(b, vl);
		} else {
			qtc_fatal(vl, "Unknown barrier argument: %s", *av);
		}
	}
}
