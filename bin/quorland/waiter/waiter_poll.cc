// The poll waiter: worker threads hand records over through a pipe, and one
// thread owns the pollfd array and the deadline heap.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "qas.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "waiter/waiter_priv.h"

struct qwp {
	unsigned		magic;
#define QWP_MAGIC		0x4b2cc735
	struct waiter		*waiter;
	int			pipes[2];
	pthread_t		thread;
	struct pollfd		*pollfd;
	struct waited		**idx;
	size_t			npoll;
	size_t			hpoll;
};

static_assert(sizeof(struct qwp) == 64, "poll private area");

// fini watches hpoll from another thread while this one changes it.
static inline void
qwp_set_hpoll(struct qwp *vwp, size_t v)
{
	std::atomic_ref<size_t>(vwp->hpoll).store(v, std::memory_order_release);
}

static inline size_t
qwp_get_hpoll(struct qwp *vwp)
{
	return (std::atomic_ref<size_t>(vwp->hpoll).load(
	    std::memory_order_acquire));
}

static void
qwp_extend_pollspace(struct qwp *vwp)
{
	size_t inc, i;

	if (vwp->npoll < (1 << 12))
		inc = (1 << 10);
	else if (vwp->npoll < (1 << 14))
		inc = (1 << 12);
	else if (vwp->npoll < (1 << 16))
		inc = (1 << 14);
	else
		inc = (1 << 16);

	WRK_Log(SLT_Debug, "Acceptor poll space increased by %zu to %zu",
	    inc, vwp->npoll + inc);

	vwp->pollfd = static_cast<struct pollfd *>(realloc(vwp->pollfd,
	    (vwp->npoll + inc) * sizeof *vwp->pollfd));
	QCHECK_NN(vwp->pollfd);
	vwp->idx = static_cast<struct waited **>(realloc(vwp->idx,
	    (vwp->npoll + inc) * sizeof *vwp->idx));
	QCHECK_NN(vwp->idx);
	for (i = vwp->npoll; i < vwp->npoll + inc; i++) {
		memset(&vwp->pollfd[i], 0, sizeof vwp->pollfd[i]);
		vwp->pollfd[i].fd = -1;
		vwp->idx[i] = NULL;
	}
	vwp->npoll += inc;
}

static void
qwp_add(struct qwp *vwp, struct waited *wp)
{
	size_t h = vwp->hpoll;

	QCHECK_OBJ_NN(wp, WAITED_MAGIC);
	if (h == vwp->npoll)
		qwp_extend_pollspace(vwp);
	QCHECK(h < vwp->npoll);
	QCHECK(vwp->pollfd[h].fd == -1);
	QCHECK(vwp->idx[h] == NULL);
	vwp->pollfd[h].fd = wp->fd;
	vwp->pollfd[h].events = POLLIN;
	vwp->pollfd[h].revents = 0;
	vwp->idx[h] = wp;
	qwp_set_hpoll(vwp, h + 1);
	Wait_HeapInsert(vwp->waiter, wp);
}

static void
qwp_del(struct qwp *vwp, size_t z)
{
	size_t h;

	QCHECK(vwp->hpoll > 1);
	h = vwp->hpoll - 1;
	QCHECK(z <= h);
	if (z != h) {
		vwp->pollfd[z] = vwp->pollfd[h];
		vwp->idx[z] = vwp->idx[h];
	}
	memset(&vwp->pollfd[h], 0, sizeof vwp->pollfd[h]);
	vwp->pollfd[h].fd = -1;
	vwp->idx[h] = NULL;
	qwp_set_hpoll(vwp, h);
}

// Returns 1 when the stop request was read.
static int
qwp_dopipe(struct qwp *vwp)
{
	struct waited *w[128];
	ssize_t ss;
	size_t i, n;

	do {
		ss = read(vwp->pipes[0], w, sizeof w);
	} while (ss < 0 && errno == EINTR);
	QCHECK(ss > 0);
	// Every write is one whole pointer and the pipe keeps them whole.
	QCHECK(ss % sizeof w[0] == 0);
	n = (size_t)ss / sizeof w[0];
	for (i = 0; i < n; i++) {
		if (w[i] == NULL) {
			QCHECK(n == 1);
			QCHECK(vwp->hpoll == 1);
			return (1);
		}
		QCHECK_OBJ(w[i], WAITED_MAGIC);
		QCHECK(w[i]->fd > 0);
		WRK_Log(SLT_Debug, "qwp: ADD %d", w[i]->fd);
		qwp_add(vwp, w[i]);
	}
	return (0);
}

static void
qwp_done(struct qwp *vwp, size_t z, struct waited *wp, enum wait_event ev,
    qtim_real now)
{
	struct waiter *w = vwp->waiter;

	QCHECK(Wait_HeapDelete(w, wp));
	qwp_del(vwp, z);
	Wait_Call(w, wp, ev, now);
}

static void *
qwp_thread(void *priv)
{
	struct waited *wp;
	struct waiter *w;
	struct qwp *vwp;
	qtim_real now, then;
	double dt;
	size_t z;
	int tmo, v, pipe_ready;

	QCAST_OBJ_NN(vwp, static_cast<struct qwp *>(priv), QWP_MAGIC);
	w = vwp->waiter;
	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	THR_Init();
	THR_SetName("cache-poll");

	while (1) {
		then = Wait_HeapDue(w, &wp);
		if (wp == NULL) {
			tmo = -1;
		} else {
			// Rounded up, so a deadline less than a millisecond
			// away is slept through rather than polled for with
			// 0 until it passes; one already past polls with 0.
			dt = ceil(1e3 * (then - QTIM_real()));
			if (dt <= 0)
				tmo = 0;
			else if (dt < (double)INT_MAX)
				tmo = (int)dt;
			else
				tmo = INT_MAX;
		}
		v = poll(vwp->pollfd, vwp->hpoll, tmo);
		if (v < 0 && errno == EINTR)
			continue;
		QCHECK(v >= 0);
		now = QTIM_real();
		pipe_ready = vwp->pollfd[0].revents != 0;
		if (pipe_ready)
			v--;
		for (z = 1; z < vwp->hpoll;) {
			QCHECK(vwp->pollfd[z].fd != vwp->pipes[0]);
			wp = vwp->idx[z];
			QCHECK_OBJ_NN(wp, WAITED_MAGIC);
			if (v == 0 && Wait_HeapDue(w, NULL) > now)
				break;
			if (vwp->pollfd[z].revents)
				v--;
			if (Wait_When(wp) <= now) {
				qwp_done(vwp, z, wp, WAITER_TIMEOUT, now);
			} else if (vwp->pollfd[z].revents & POLLIN) {
				QCHECK(wp->fd == vwp->pollfd[z].fd);
				qwp_done(vwp, z, wp, WAITER_ACTION, now);
			} else if (vwp->pollfd[z].revents) {
				// POLLERR, POLLHUP or POLLNVAL without input:
				// left in place, poll would report it again at
				// once on every pass.  The owner's read meets
				// the error.
				qwp_done(vwp, z, wp, WAITER_ACTION, now);
			} else {
				z++;
			}
		}
		if (pipe_ready && qwp_dopipe(vwp))
			break;
	}
	return (NULL);
}

static int
qwp_enter(void *priv, struct waited *wp)
{
	struct qwp *vwp;
	ssize_t ss;

	QCAST_OBJ_NN(vwp, static_cast<struct qwp *>(priv), QWP_MAGIC);
	do {
		ss = write(vwp->pipes[1], &wp, sizeof wp);
	} while (ss < 0 && errno == EINTR);
	if (ss != (ssize_t)sizeof wp)
		return (-1);
	return (0);
}

static void
qwp_init(struct waiter *w)
{
	struct qwp *vwp;

	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	vwp = static_cast<struct qwp *>(w->priv);
	QINIT_OBJ(vwp, QWP_MAGIC);
	vwp->waiter = w;
	QCHECK(pipe2(vwp->pipes, O_CLOEXEC) == 0);
	vwp->hpoll = 1;
	qwp_extend_pollspace(vwp);
	vwp->pollfd[0].fd = vwp->pipes[0];
	vwp->pollfd[0].events = POLLIN;
	QPTOK(pthread_create(&vwp->thread, NULL, qwp_thread, vwp));
}

static void
qwp_fini(struct waiter *w)
{
	struct qwp *vwp;
	struct waited *stop = NULL;
	void *vp;

	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	QCAST_OBJ_NN(vwp, static_cast<struct qwp *>(w->priv), QWP_MAGIC);
	// Records still in the pipe are not in the array yet: wait for every
	// record handed over, not only for those the thread has added.
	while (Wait_Held(w) > 0 || qwp_get_hpoll(vwp) > 1)
		QTIM_sleep(0.1);
	QCHECK(write(vwp->pipes[1], &stop, sizeof stop) == sizeof stop);
	QPTOK(pthread_join(vwp->thread, &vp));
	QCHECK(close(vwp->pipes[0]) == 0);
	QCHECK(close(vwp->pipes[1]) == 0);
	free(vwp->pollfd);
	free(vwp->idx);
	vwp->magic = 0;
}

const struct waiter_impl waiter_poll = {
	.name =		"poll",
	.init =		qwp_init,
	.fini =		qwp_fini,
	.enter =	qwp_enter,
	.size =		sizeof(struct qwp),
};
