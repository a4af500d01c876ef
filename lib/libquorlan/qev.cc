// Event loop: poll(2) over descriptors, timers ordered in a binary heap whose
// positions double as the poll slots, and signals caught into pending marks.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <pthread.h>

#include "qas.h"
#include "qbh.h"
#include "qev.h"
#include "qtim.h"

// Runs callbacks for timers, descriptors and signals, all on the thread that created the loop. A
// started event sits in the heap, and its heap index is also its slot in pfd and pev, so each heap
// move rewrites the poll array. One pass serves pending signals, or else one due timer, or else
// polls and serves the ready descriptors. A callback gets -1 for a signal, 0 for a timeout and the
// poll bits for a descriptor; a nonzero result makes the loop stop and free the event. Callbacks
// may stop events themselves, which the running and nready fields keep track of.
#define QEV_NOTIMER	9e99
#define QEV_POLLMASK	(POLLIN | POLLOUT | POLLERR | POLLHUP)

struct qev_root {
	uint32_t		magic;
	struct pollfd		*pfd;
	struct qev		**pev;
	unsigned		npfd;
	// One past the last used slot. Slot 0 is never used because the heap root has index 1, so lpfd
	// - 1 events are started.
	unsigned		lpfd;
	struct qbh		*binheap;
	// Counts the signals marked as happened but not yet served, which spares QEV_Once() a scan of
	// the signal table.
	std::atomic<unsigned>	psig;
	pthread_t		thread;

	// Ready events of the running pass not yet served; the event whose
	// callback runs, and whether that callback stopped it.
	unsigned		nready;
	struct qev		*running;
	int			running_stopped;
};

// One entry per signal number, for the whole process. The table is never
// reallocated, so the catcher can read it at any moment; only the loop
// pointer and the pending mark are shared with signal context.
struct qev_sig {
	std::atomic<struct qev_root *>	qevb;
	struct qev			*qev;
	struct sigaction		sigact;
	struct sigaction		saved;
	std::atomic<unsigned char>	happened;
};

static struct qev_sig qev_sigs[NSIG];
static const int qev_nsig = NSIG;

// The signal handler touches these atomics, and one built on a lock could deadlock if the signal
// interrupted its holder.
static_assert(std::atomic<unsigned>::is_always_lock_free);
static_assert(std::atomic<unsigned char>::is_always_lock_free);
static_assert(std::atomic<struct qev_root *>::is_always_lock_free);

static void
qev_sighandler(int sig)
{
	struct qev_sig *es;
	struct qev_root *qevb;

	if (sig <= 0 || sig >= qev_nsig)
		return;
	es = &qev_sigs[sig];
	qevb = es->qevb.load(std::memory_order_acquire);
	if (qevb == nullptr)
		return;
	// A second delivery before the loop serves the first merges into it.
	if (!es->happened.exchange(1))
		qevb->psig.fetch_add(1);
}

// Earliest deadline first, so the heap root is the next timer due.
static int
qev_cmp(void *priv, const void *a, const void *b)
{
	const struct qev *ea = static_cast<const struct qev *>(a);
	const struct qev *eb = static_cast<const struct qev *>(b);

	(void)priv;
	return (ea->__when < eb->__when);
}

// The heap reports an event's new index here. Moving a slot clears revents, which is why
// qev_sched_fds() copies the results into the events before it runs a callback.
static void
qev_update(void *priv, void *a, unsigned u)
{
	struct qev_root *qevb = static_cast<struct qev_root *>(priv);
	struct qev *e = static_cast<struct qev *>(a);

	QCHECK_OBJ_NN(qevb, QEV_ROOT_MAGIC);
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	QCHECK(u < qevb->lpfd);
	e->__binheap_idx = u;
	if (u != QBH_NOIDX) {
		qevb->pev[u] = e;
		qevb->pfd[u].fd = e->fd;
		qevb->pfd[u].events = (short)(e->fd_flags & QEV_POLLMASK);
		qevb->pfd[u].revents = 0;
	}
}

static void
qev_check_thread(const struct qev_root *qevb)
{
	QCHECK(pthread_equal(qevb->thread, pthread_self()));
}

struct qev_root *
QEV_New(void)
{
	struct qev_root *qevb;

	qevb = static_cast<struct qev_root *>(calloc(1, sizeof *qevb));
	if (qevb == nullptr)
		return (nullptr);
	qevb->magic = QEV_ROOT_MAGIC;
	qevb->npfd = 8;
	qevb->pfd = static_cast<struct pollfd *>(
	    calloc(qevb->npfd, sizeof *qevb->pfd));
	qevb->pev = static_cast<struct qev **>(
	    calloc(qevb->npfd, sizeof *qevb->pev));
	if (qevb->pfd == nullptr || qevb->pev == nullptr) {
		free(qevb->pfd);
		free(qevb->pev);
		free(qevb);
		return (nullptr);
	}
	qevb->lpfd = 1;
	qevb->binheap = QBH_new(qevb, qev_cmp, qev_update);
	if (qevb->binheap == nullptr) {
		free(qevb->pfd);
		free(qevb->pev);
		free(qevb);
		return (nullptr);
	}
	qevb->psig.store(0);
	qevb->thread = pthread_self();
	return (qevb);
}

// The zeroed event would name descriptor 0, so fd is set to -1, meaning none.
struct qev *
QEV_Alloc(void)
{
	struct qev *e;

	e = static_cast<struct qev *>(calloc(1, sizeof *e));
	if (e == nullptr)
		return (nullptr);
	e->fd = -1;
	return (e);
}

// Makes room for one more event before it is inserted. Sizes double up to 512 and then rise by
// 256: 8, 16, ... 512, 768. The arrays may move, so pointers into them must not be held across
// QEV_Start().
static void
qev_grow(struct qev_root *qevb)
{
	unsigned n;
	void *p;

	if (qevb->lpfd + 1 < qevb->npfd)
		return;
	n = qevb->npfd;
	if (n < 8)
		n = 8;
	else if (n <= 256)
		n *= 2;
	else
		n += 256;
	p = realloc(qevb->pfd, n * sizeof *qevb->pfd);
	QCHECK_NN(p);
	qevb->pfd = static_cast<struct pollfd *>(p);
	p = realloc(qevb->pev, n * sizeof *qevb->pev);
	QCHECK_NN(p);
	qevb->pev = static_cast<struct qev **>(p);
	memset(qevb->pfd + qevb->npfd, 0, (n - qevb->npfd) * sizeof *qevb->pfd);
	memset(qevb->pev + qevb->npfd, 0, (n - qevb->npfd) * sizeof *qevb->pev);
	qevb->npfd = n;
}

// Returns 0, ENOMEM for a signal number outside the table, or EBUSY if the signal already has an
// event. On an error the event is left unstarted and still belongs to the caller.
int
QEV_Start(struct qev_root *qevb, struct qev *e)
{
	struct qev_sig *es = nullptr;

	QCHECK_OBJ_NN(qevb, QEV_ROOT_MAGIC);
	QCHECK_NN(e);
	QCHECK(e->magic == 0);
	QCHECK_NN(e->callback);
	QCHECK(e->sig >= 0);
	QCHECK(e->timeout >= 0.0);
	QCHECK(e->fd < 0 || e->fd_flags);
	qev_check_thread(qevb);

	qev_grow(qevb);

	if (e->sig > 0) {
		if (e->sig >= qev_nsig)
			return (ENOMEM);
		QCHECK(e->fd < 0);
		es = &qev_sigs[e->sig];
		if (es->qev != nullptr)
			return (EBUSY);
		QCHECK(es->happened.load() == 0);
		es->qev = e;
		memset(&es->sigact, 0, sizeof es->sigact);
		es->sigact.sa_flags = (int)e->sig_flags;
		es->sigact.sa_handler = qev_sighandler;
		sigemptyset(&es->sigact.sa_mask);
		// The loop pointer is published before sigaction() below installs the handler, which
		// ignores a signal that has no loop.
		es->qevb.store(qevb, std::memory_order_release);
	}

	e->magic = QEV_MAGIC;
	e->fd_events = 0;
	e->__privflags = 0;
	if (e->timeout != 0.0)
		e->__when = QTIM_mono() + e->timeout;
	else
		e->__when = QEV_NOTIMER;

	// Raised before the insertion, because qev_update() checks the new index against lpfd.
	qevb->lpfd++;
	QBH_insert(qevb->binheap, e);
	e->__qevb = qevb;

	if (es != nullptr)
		QCHECK_Z(sigaction(e->sig, &es->sigact, &es->saved));
	return (0);
}

// Takes the event out of the loop without freeing it or closing its descriptor. As fd is reset to
// -1, a caller who wants to start the event again must set it anew.
void
QEV_Stop(struct qev_root *qevb, struct qev *e)
{
	struct qev_sig *es;

	QCHECK_OBJ_NN(qevb, QEV_ROOT_MAGIC);
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	QCHECK(e->__qevb == qevb);
	qev_check_thread(qevb);
	QCHECK(e->__binheap_idx > 0 && e->__binheap_idx < qevb->lpfd);
	QCHECK(qevb->pev[e->__binheap_idx] == e);

	e->fd = -1;
	// A ready event stopped during the pass is served no more.
	if (e == qevb->running)
		qevb->running_stopped = 1;
	else if (e->fd_events != 0)
		qevb->nready--;
	e->fd_events = 0;
	QBH_delete(qevb->binheap, e->__binheap_idx);
	qevb->lpfd--;

	if (e->sig > 0) {
		es = &qev_sigs[e->sig];
		QCHECK(es->qev == e);
		// The earlier disposition comes back first, so that later deliveries no longer go to this
		// handler while the entry is cleared.
		QCHECK_Z(sigaction(e->sig, &es->saved, nullptr));
		es->qevb.store(nullptr, std::memory_order_release);
		es->qev = nullptr;
		// A catch nobody will serve must not keep the loop busy.
		if (es->happened.exchange(0))
			qevb->psig.fetch_sub(1);
	}
	e->__qevb = nullptr;
	e->magic = 0;
}

// Frees the events still started, so they must come from QEV_Alloc() or another malloc-family
// call.
void
QEV_Destroy(struct qev_root **pqevb)
{
	struct qev_root *qevb;
	struct qev *e;

	QCHECK_NN(pqevb);
	qevb = *pqevb;
	*pqevb = nullptr;
	QCHECK_OBJ_NN(qevb, QEV_ROOT_MAGIC);
	qev_check_thread(qevb);
	while ((e = static_cast<struct qev *>(QBH_root(qevb->binheap))) != nullptr) {
		QEV_Stop(qevb, e);
		free(e);
	}
	QBH_destroy(&qevb->binheap);
	free(qevb->pfd);
	free(qevb->pev);
	qevb->magic = 0;
	free(qevb);
}

// Calls e's callback; returns its result and whether the loop still owns
// the event afterwards (the callback may have stopped it itself).
static int
qev_call(struct qev_root *qevb, struct qev *e, int what, int *stopped)
{
	int r;

	qevb->running = e;
	qevb->running_stopped = 0;
	r = e->callback(e, what);
	*stopped = qevb->running_stopped;
	qevb->running = nullptr;
	qevb->running_stopped = 0;
	return (r);
}

static int
qev_sched_signals(struct qev_root *qevb)
{
	struct qev_sig *es;
	struct qev *e;
	int i, r, stopped, retval = 1;

	for (i = 1; i < qev_nsig; i++) {
		es = &qev_sigs[i];
		if (es->qevb.load(std::memory_order_acquire) != qevb)
			continue;
		if (!es->happened.load())
			continue;
		e = es->qev;
		QCHECK_OBJ_NN(e, QEV_MAGIC);
		// The mark is cleared before the callback runs, so a signal arriving during the callback
		// is marked afresh and served later.
		qevb->psig.fetch_sub(1);
		es->happened.store(0);
		r = qev_call(qevb, e, -1, &stopped);
		// After the callback has stopped e it may also have freed it, so e is not touched then.
		if (r != 0 && !stopped) {
			QEV_Stop(qevb, e);
			free(e);
		}
		if (r < 0)
			retval = r;
	}
	return (retval);
}

static void
qev_sched_timeout(struct qev_root *qevb, struct qev *e, double t)
{
	int r, stopped;

	r = qev_call(qevb, e, 0, &stopped);
	if (stopped)
		return;
	if (r != 0) {
		QEV_Stop(qevb, e);
		free(e);
		return;
	}
	// Counted from the time read before the callback, not from the old deadline, so missed periods
	// are not made up: due at 100, served at 102 with a timeout of 5, it is next due at 107.
	e->__when = t + e->timeout;
	QBH_reorder(qevb->binheap, e->__binheap_idx);
}

static int
qev_sched_fds(struct qev_root *qevb, int nready)
{
	struct qev *e;
	unsigned u;
	int i, r, stopped, what, retval = 1;

	i = 0;
	for (u = 1; u < qevb->lpfd; u++) {
		e = qevb->pev[u];
		QCHECK_OBJ_NN(e, QEV_MAGIC);
		e->fd_events = qevb->pfd[u].revents;
		if (e->fd_events)
			i++;
	}
	// poll() returns the number of slots with nonzero revents, so the two counts must agree.
	QCHECK(i == nready);
	qevb->nready = (unsigned)nready;

	// Stopping moves events between slots, so walk again from the start
	// until every ready event that is still started has been served.
	while (qevb->nready > 0) {
		for (u = 1; u < qevb->lpfd && qevb->nready > 0; u++) {
			e = qevb->pev[u];
			if (e->fd_events == 0)
				continue;
			// Taken off before the call, since QEV_Stop() does not lower the count for the running
			// event.
			qevb->nready--;
			what = (int)e->fd_events;
			r = qev_call(qevb, e, what, &stopped);
			if (stopped)
				continue;
			e->fd_events = 0;
			if (r != 0) {
				QEV_Stop(qevb, e);
				free(e);
			}
			if (r < 0)
				retval = r;
		}
	}
	return (retval);
}

// Returns 1 to go on, 0 when no event is started, and a negative value when poll() or a callback
// fails.
int
QEV_Once(struct qev_root *qevb)
{
	struct qev *e;
	double t;
	int i, tmo;

	QCHECK_OBJ_NN(qevb, QEV_ROOT_MAGIC);
	qev_check_thread(qevb);

	if (qevb->psig.load() > 0)
		return (qev_sched_signals(qevb));

	tmo = -1;
	e = static_cast<struct qev *>(QBH_root(qevb->binheap));
	if (e != nullptr) {
		QCHECK_OBJ(e, QEV_MAGIC);
		QCHECK(e->__binheap_idx == 1);
		t = QTIM_mono();
		if (e->__when <= t) {
			qev_sched_timeout(qevb, e, t);
			return (1);
		}
		if (e->__when != QEV_NOTIMER) {
			tmo = (int)((e->__when - t) * 1e3);
			// Less than a millisecond truncates to 0, which would make poll() return at once and
			// the loop spin until the deadline.
			if (tmo < 1)
				tmo = 1;
		}
	}
	if (qevb->lpfd == 1)
		return (0);

	// Timer and signal events have slots too, but poll() skips negative descriptors.
	i = poll(qevb->pfd + 1, qevb->lpfd - 1, tmo);
	if (i < 0) {
		if (errno == EINTR)
			return (qev_sched_signals(qevb));
		return (-1);
	}
	if (i == 0) {
		e = static_cast<struct qev *>(QBH_root(qevb->binheap));
		QCHECK_OBJ_NN(e, QEV_MAGIC);
		t = QTIM_mono();
		// Truncation can end the wait slightly early; the timer is then left for the next pass.
		if (e->__when <= t)
			qev_sched_timeout(qevb, e, t);
		return (1);
	}
	return (qev_sched_fds(qevb, i));
}

int
QEV_Loop(struct qev_root *qevb)
{
	int i;

	do
		i = QEV_Once(qevb);
	while (i == 1);
	return (i);
}
