// The epoll waiter: one thread sleeps in epoll_wait exactly until the
// earliest deadline, and a byte in a pipe wakes it when a record with an
// earlier deadline arrives.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qas.h"
#include "qlck.h"
#include "qsl.h"
#include "qthr.h"
#include "waiter/waiter_priv.h"

#define NEEV	8192

struct qwe {
	unsigned		magic;
#define QWE_MAGIC		0x6bd73424
	int			epfd;
	struct waiter		*waiter;
	pthread_t		thread;
	qtim_real		next;
	int			pipe[2];
	unsigned		nwaited;
	int			die;
	struct lock		mtx;
};

static_assert(sizeof(struct qwe) == 56, "epoll private area");

static void
qwe_del(const struct qwe *vwe, int fd)
{
	QCHECK(epoll_ctl(vwe->epfd, EPOLL_CTL_DEL, fd, NULL) == 0);
}

// A peer's FIN makes the socket readable as well, so EPOLLIN alone cannot
// tell a close from data: a hang-up with nothing left to read is a close,
// while bytes that came before the FIN are still handed over as data.
static enum wait_event
qwe_event(int fd, uint32_t events)
{
	int n;

	if (events & EPOLLRDHUP) {
		if (ioctl(fd, FIONREAD, &n) == 0 && n == 0)
			return (WAITER_REMCLOSE);
	}
	if (events & EPOLLIN)
		return (WAITER_ACTION);
	return (WAITER_REMCLOSE);
}

static void *
qwe_thread(void *priv)
{
	struct epoll_event *ev, *ep;
	struct qwe *vwe;
	struct waited *wp;
	struct waiter *w;
	qtim_real now, then;
	double dt;
	int i, n, ms, done;
	char c;

	QCAST_OBJ_NN(vwe, static_cast<struct qwe *>(priv), QWE_MAGIC);
	w = vwe->waiter;
	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	THR_Init();
	THR_SetName("cache-epoll");

	ev = static_cast<struct epoll_event *>(malloc(NEEV * sizeof *ev));
	QCHECK_NN(ev);

	now = QTIM_real();
	do {
		Lck_Lock(&vwe->mtx);
		while (1) {
			then = Wait_HeapDue(w, &wp);
			if (wp == NULL) {
				then = now + 100;
				break;
			}
			if (then > now)
				break;
			qwe_del(vwe, wp->fd);
			QCHECK(vwe->nwaited > 0);
			vwe->nwaited--;
			QCHECK(Wait_HeapDelete(w, wp));
			Lck_Unlock(&vwe->mtx);
			Wait_Call(w, wp, WAITER_TIMEOUT, now);
			Lck_Lock(&vwe->mtx);
		}
		// The last records may have timed out just now, after the stop
		// byte was read: do not go to sleep with nothing left to wake us.
		if (vwe->die && vwe->nwaited == 0) {
			Lck_Unlock(&vwe->mtx);
			break;
		}
		vwe->next = then;
		dt = ceil(1e3 * (then - now));
		QCHECK(dt > 0);
		// A far deadline sleeps as long as an int allows and looks again.
		ms = dt < (double)INT_MAX ? (int)dt : INT_MAX;
		Lck_Unlock(&vwe->mtx);

		do {
			n = epoll_wait(vwe->epfd, ev, NEEV, ms);
		} while (n < 0 && errno == EINTR);
		QCHECK(n >= 0);

		now = QTIM_real();
		for (i = 0, ep = ev; i < n; i++, ep++) {
			if (ep->data.ptr == vwe) {
				QCHECK(read(vwe->pipe[0], &c, 1) == 1);
				continue;
			}
			wp = static_cast<struct waited *>(ep->data.ptr);
			QCHECK_OBJ_NN(wp, WAITED_MAGIC);
			Lck_Lock(&vwe->mtx);
			if (!Wait_HeapDelete(w, wp)) {
				Lck_Unlock(&vwe->mtx);
				WRK_Log(SLT_Debug, "epoll: spurious event (%d)",
				    wp->fd);
				continue;
			}
			qwe_del(vwe, wp->fd);
			QCHECK(vwe->nwaited > 0);
			vwe->nwaited--;
			Lck_Unlock(&vwe->mtx);
			Wait_Call(w, wp, qwe_event(wp->fd, ep->events), now);
		}

		Lck_Lock(&vwe->mtx);
		done = vwe->nwaited == 0 && vwe->die;
		Lck_Unlock(&vwe->mtx);
	} while (!done);

	free(ev);
	QCHECK(close(vwe->pipe[0]) == 0);
	QCHECK(close(vwe->pipe[1]) == 0);
	QCHECK(close(vwe->epfd) == 0);
	return (NULL);
}

static int
qwe_enter(void *priv, struct waited *wp)
{
	struct epoll_event ee;
	struct qwe *vwe;

	QCAST_OBJ_NN(vwe, static_cast<struct qwe *>(priv), QWE_MAGIC);
	memset(&ee, 0, sizeof ee);
	ee.events = EPOLLIN | EPOLLRDHUP;
	ee.data.ptr = wp;
	Lck_Lock(&vwe->mtx);
	vwe->nwaited++;
	Wait_HeapInsert(vwe->waiter, wp);
	QCHECK(epoll_ctl(vwe->epfd, EPOLL_CTL_ADD, wp->fd, &ee) == 0);
	if (Wait_When(wp) < vwe->next)
		QCHECK(write(vwe->pipe[1], "X", 1) == 1);
	Lck_Unlock(&vwe->mtx);
	return (0);
}

static void
qwe_init(struct waiter *w)
{
	struct epoll_event ee;
	struct qwe *vwe;

	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	vwe = static_cast<struct qwe *>(w->priv);
	QINIT_OBJ(vwe, QWE_MAGIC);
	vwe->waiter = w;

	vwe->epfd = epoll_create1(EPOLL_CLOEXEC);
	QCHECK(vwe->epfd >= 0);
	Lck_New(&vwe->mtx, lck_waiter);
	QCHECK(pipe2(vwe->pipe, O_CLOEXEC) == 0);
	memset(&ee, 0, sizeof ee);
	ee.events = EPOLLIN | EPOLLRDHUP;
	ee.data.ptr = vwe;
	QCHECK(epoll_ctl(vwe->epfd, EPOLL_CTL_ADD, vwe->pipe[0], &ee) == 0);
	QPTOK(pthread_create(&vwe->thread, NULL, qwe_thread, vwe));
}

static void
qwe_fini(struct waiter *w)
{
	struct qwe *vwe;
	void *vp;

	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	QCAST_OBJ_NN(vwe, static_cast<struct qwe *>(w->priv), QWE_MAGIC);
	Lck_Lock(&vwe->mtx);
	vwe->die = 1;
	QCHECK(write(vwe->pipe[1], "Y", 1) == 1);
	Lck_Unlock(&vwe->mtx);
	QPTOK(pthread_join(vwe->thread, &vp));
	Lck_Delete(&vwe->mtx);
	vwe->magic = 0;
}

const struct waiter_impl waiter_epoll = {
	.name =		"epoll",
	.init =		qwe_init,
	.fini =		qwe_fini,
	.enter =	qwe_enter,
	.size =		sizeof(struct qwe),
};
