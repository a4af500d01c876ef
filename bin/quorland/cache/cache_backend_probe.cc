// Backend health probes: one scheduler thread keeps every enabled probe in a
// heap by due time and queues each due poll on a worker thread; the answers
// become bits of history registers that decide a backend's health.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qbh.h"
#include "qbp.h"
#include "qcp.h"
#include "qlck.h"
#include "qsa.h"
#include "qsb.h"
#include "qsc.h"
#include "qsl.h"
#include "qtcp.h"
#include "qtim.h"
#include "qwrk.h"

#include "cache/cache_backend.h"

// Polls backends and turns the recent results, one bit per poll in each register, into a sick or
// healthy verdict. QBP_Insert builds a target, QBP_Control puts it into the heap or takes it out,
// and qbp_poller queues due targets as qbp_poll_task, which polls without the lock and applies the
// answer under it. qbp_mtx guards the heap, the registers, `running` and the link from target to
// backend. `running` is 0 when idle, 1 from queuing to the end of the poll, and -1 once QBP_Remove
// has run in between, which leaves the freeing to the poll's side.
static struct lock qbp_mtx;
// Signalled when an insert changes the heap's root, since qbp_poller sleeps until the due time of
// the root it last saw.
static pthread_cond_t qbp_cond;
static struct qbh *qbp_heap;
static pthread_t qbp_thread;

/*--------------------------------------------------------------------
 * The history.
 */

// What one poll found, gathered without the lock and applied under it.
struct qbp_poll {
#define QBP_REG_FIELD(f, l, n)	unsigned f:1;
	QBP_REGISTERS(QBP_REG_FIELD)
#undef QBP_REG_FIELD
	qtim_dur	last;
	// Holds either the first line of the response or the text of the failure.
	char		resp_buf[QBP_RESP_LEN];
};

// The window counts at most the 64 bits a register holds.
static uint64_t
qbp_window_mask(uint32_t window)
{
	// Shifting a 64-bit value by 64 is undefined, so a full window gets its own case. A window of
	// 8 gives 0xff.
	if (window >= 64)
		return (~(uint64_t)0);
	return (((uint64_t)1 << window) - 1);
}

// Shifts the registers left, which opens bit 0 for the new poll and drops the one from 64 polls
// ago. qbp_finish_poll must follow once the new bits are in, or `good` falls out of step with
// them.
static void
qbp_start_poll(struct qbp_target *pt)
{
	pt->last = 0;
	pt->resp_buf[0] = '\0';
#define QBP_REG_SHIFT(f, l, n)	pt->f <<= 1;
	QBP_REGISTERS(QBP_REG_SHIFT)
#undef QBP_REG_SHIFT
}

static void
qbp_finish_poll(struct qbp_target *pt)
{
	if (pt->happy & 1) {
		// The divisor grows to 4 and stays there: the first good poll sets the average outright,
		// the fourth and later ones move it by a quarter of the difference. With avg 0.10 and rate
		// 4, an answer in 0.30 s gives 0.10 + 0.20 / 4 = 0.15.
		if (pt->rate < 4.0)
			pt->rate += 1.0;
		pt->avg += (pt->last - pt->avg) / pt->rate;
	}
	// With happy at binary 10110 and a window of 4, the mask 0xf leaves 0110 and `good` becomes 2.
	pt->good = (uint32_t)__builtin_popcountll(pt->happy &
	    qbp_window_mask(pt->window));
}

static void
qbp_apply(struct qbp_target *pt, const struct qbp_poll *pp)
{
	Lck_AssertOwned(&qbp_mtx);
	qbp_start_poll(pt);
#define QBP_REG_SET(f, l, n)	pt->f |= pp->f;
	QBP_REGISTERS(QBP_REG_SET)
#undef QBP_REG_SET
	pt->last = pp->last;
	// The strcpy below has no bound of its own, so the text must fit with its ending NUL.
	QCHECK(strlen(pp->resp_buf) < sizeof pt->resp_buf);
	strcpy(pt->resp_buf, pp->resp_buf);
	qbp_finish_poll(pt);
}

// `initial` good polls; more than 64 leave the same state as 64.
static void
qbp_seed(struct qbp_target *pt)
{
	unsigned u;

	Lck_AssertOwned(&qbp_mtx);
	pt->avg = 0;
	pt->rate = 0;
#define QBP_REG_ZERO(f, l, n)	pt->f = 0;
	QBP_REGISTERS(QBP_REG_ZERO)
#undef QBP_REG_ZERO
	pt->good = 0;
	// These pretended polls take no time, so the average stays 0 while rate climbs. After two of
	// them, a first real answer in 0.3 s gives 0.3 / 3 = 0.1.
	for (u = 0; u < pt->initial && u < 64 + 4; u++) {
		qbp_start_poll(pt);
		pt->happy |= 1;
		qbp_finish_poll(pt);
	}
}

/*--------------------------------------------------------------------
 * Health.
 */

static void
qbp_update_locked(struct qbp_target *pt)
{
	struct backend *be;
	char bits[9], *p = bits;
	unsigned sick, was;
	qtim_real now;

	Lck_AssertOwned(&qbp_mtx);
// One character per register for the newest poll, its letter or a dash; `bits` has room for eight
// of them and the NUL.
#define QBP_REG_BIT(f, l, n)	*p++ = (pt->f & 1) ? (l) : '-';
	QBP_REGISTERS(QBP_REG_BIT)
#undef QBP_REG_BIT
	*p = '\0';

	be = pt->backend;
	// QBP_Remove cuts this link while a poll may still be out; its result then has nowhere to go.
	if (be == NULL)
		return;
	QCHECK_OBJ_NN(be, BACKEND_MAGIC);
	// Read before the store below, or a change could not be told from a repeat.
	was = be_sick(be);
	// With a threshold of 3, two good polls are sick and three are healthy.
	sick = pt->good < pt->threshold ? 1 : 0;
	__atomic_store_n(&be->sick, sick, __ATOMIC_RELAXED);
	QSL(SLT_Backend_health, qxid_t{0},
	    "%s %s %s %s %u %u %u %.6f %.6f \"%s\"",
	    be->qcl_name, sick != was ? "Went" : "Still",
	    sick ? "sick" : "healthy", bits, pt->good, pt->threshold,
	    pt->window, pt->last, pt->avg, pt->resp_buf);
	if (be->qsc != NULL)
		__atomic_store_n(&be->qsc->happy, pt->happy,
		    __ATOMIC_RELAXED);
	if (sick != was) {
		now = QTIM_real();
		__atomic_store(&be->changed, &now, __ATOMIC_RELAXED);
		// The listings show the director's time, not the backend's.
		if (be->director != NULL)
			QRT_SetChanged(be->director, now);
	}
}

void
QBP_Update_Backend(struct qbp_target *pt)
{
	// Adds no poll: the registers stay as they are, but the verdict is worked out and logged anew.
	QCHECK_OBJ_NN(pt, QBP_TARGET_MAGIC);
	Lck_Lock(&qbp_mtx);
	qbp_update_locked(pt);
	Lck_Unlock(&qbp_mtx);
}

/*--------------------------------------------------------------------
 * One poll, on a worker thread, without the lock.
 */

#define QBP_RESP(pp, ...) do {						\
	int qbp_n = snprintf((pp)->resp_buf, sizeof (pp)->resp_buf,	\
	    __VA_ARGS__);						\
	QCHECK(qbp_n >= 0 && (size_t)qbp_n < sizeof (pp)->resp_buf);	\
} while (0)

// Returns 0 when all bytes went out; otherwise the poll is over.
static int
qbp_write(struct qbp_poll *pp, int *fd, const void *b, size_t len)
{
	ssize_t i;
	int e;

	i = write(*fd, b, len);
	// Saved at once, because the calls below may change errno.
	e = errno;
	QCHECK(QTCP_Check(i));
	if (i == (ssize_t)len)
		return (0);
	if (i < 0) {
		pp->err_xmit = 1;
		QBP_RESP(pp, "Write error %d (%s)", e, QAS_errtxt(e));
	} else {
		QBP_RESP(pp, "Short write (%d/%zu) error %d (%s)", (int)i,
		    len, e, QAS_errtxt(e));
	}
	// The socket is closed here on failure, so callers just return.
	QTCP_close(fd);
	return (-1);
}

static void
qbp_send_proxy(struct qbp_poll *pp, int *fd, unsigned version, int *done)
{
	static const unsigned char v2[16] = {
		0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49,
		0x54, 0x0a, 0x20, 0x00, 0x00, 0x00
	};
	alignas(16) unsigned char sabuf[256];
	const struct suckaddr *sa;
	// The longest line just fits: 11 bytes for "PROXY TCP6 ", two addresses of 39, two ports of 5,
	// three spaces and CR LF make 104, plus the NUL.
	char line[105], a[64], p[16];
	int fam, n;

	if (version == 2) {
		*done = qbp_write(pp, fd, v2, sizeof v2);
		return;
	}
	QCHECK(version == 1);
	QCHECK(qsa_suckaddr_len <= sizeof sabuf);
	sa = QSA_getsockname(*fd, sabuf, qsa_suckaddr_len);
	fam = sa != NULL ? QSA_Get_Proto(sa) : -1;
	if (fam == AF_INET || fam == AF_INET6) {
		QTCP_name(sa, a, sizeof a, p, sizeof p);
		// Our own end of the connection stands for both source and destination, since no client is
		// behind a probe.
		n = snprintf(line, sizeof line, "PROXY %s %s %s %s %s\r\n",
		    fam == AF_INET ? "TCP4" : "TCP6", a, a, p, p);
	} else {
		n = snprintf(line, sizeof line, "PROXY UNKNOWN\r\n");
	}
	QCHECK(n > 0 && (size_t)n < sizeof line);
	*done = qbp_write(pp, fd, line, (size_t)n);
}

// No connect was tried: errno 0 says so, and in place of its "Success"
// the text names the holddown and what is left of it. Cut short rather
// than asserted, since the parameter's value sets its length.
static void
qbp_resp_helddown(const struct qbp_target *pt, struct qbp_poll *pp)
{
	const char *par;
	qtim_dur left;
	int e;

	left = QCP_Holddown(pt->conn_pool, &e, &par);
	(void)snprintf(pp->resp_buf, sizeof pp->resp_buf,
	    "Open error 0 (held down by %s, %.3f s left)",
	    par != NULL ? par : "a connect error", left);
}

// Fills pp with flags and text. Paths that return early leave `happy` at 0, which makes the poll
// count as bad. The timeout covers the whole exchange from the connect on, not each step.
static void
qbp_poke(struct qbp_target *pt, struct qbp_poll *pp)
{
	const struct suckaddr *sa = NULL;
	char scratch[8192];
	qtim_real t0, t_end, now;
	unsigned proxy;
	struct pollfd pfd;
	size_t rlen = 0, got = 0;
	ssize_t i;
	int fd, err, fam, r;
	char *s;

	t0 = QTIM_real();
	t_end = t0 + pt->timeout;

	fd = QCP_Open(pt->conn_pool, &sa, &err, pt->timeout);
	if (fd < 0) {
		if (err == 0)
			qbp_resp_helddown(pt, pp);
		else
			QBP_RESP(pp, "Open error %d (%s)", err,
			    QAS_errtxt(err));
		// The backend may have been removed while the connect was pending; the lock keeps the link
		// valid during the call below.
		Lck_Lock(&qbp_mtx);
		if (pt->backend != NULL && pt->backend->qsc != NULL)
			QBE_Connect_Error(pt->backend->qsc, err);
		Lck_Unlock(&qbp_mtx);
		return;
	}

	if (sa == bogo_ip) {
		pp->good_unix = 1;
	} else {
		fam = QSA_Get_Proto(sa);
		if (fam == AF_INET)
			pp->good_ipv4 = 1;
		else if (fam == AF_INET6)
			pp->good_ipv6 = 1;
		else
			QWRONG("Wrong probe protocol family");
	}

	now = QTIM_real();
	// The connection's bit is already set, so a connect that was merely too slow shows as opened
	// but without a sent request.
	if (now > t_end) {
		QBP_RESP(pp, "Open timeout %.3fs exceeded by %.3fs",
		    pt->timeout, now - t_end);
		QTCP_close(&fd);
		return;
	}

	// Copied out under the lock, since QBP_Remove may clear pt->backend as soon as it is released,
	// and the writes below run without it.
	Lck_Lock(&qbp_mtx);
	proxy = pt->backend != NULL ? pt->backend->proxy_header : 0;
	r = pt->backend != NULL;
	Lck_Unlock(&qbp_mtx);
	if (!r) {
		QBP_RESP(pp, "No backend");
		QTCP_close(&fd);
		return;
	}
	QCHECK(proxy <= 2);
	if (proxy > 0) {
		qbp_send_proxy(pp, &fd, proxy, &r);
		if (r)
			return;
	}

	// QBP_Insert sets pt->req before the target can be queued, and a running poll keeps the target
	// from being freed, so it can be read without the lock.
	if (qbp_write(pp, &fd, pt->req, (size_t)pt->req_len))
		return;
	pp->good_xmit = 1;

	for (;;) {
		now = QTIM_real();
		// Checked on each round, so a peer that trickles bytes cannot stretch the poll beyond its
		// timeout.
		if (now > t_end) {
			QBP_RESP(pp, "Poll timeout %.3fs exceeded by %.3fs",
			    pt->timeout, now - t_end);
			QTCP_close(&fd);
			pp->err_recv = 1;
			return;
		}
		// A hangup or socket error wakes poll() too; the read below then tells which it is.
		pfd.fd = fd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		i = poll(&pfd, 1, QTIM_poll_tmo(t_end - now));
		if (i < 0) {
			err = errno;
			QBP_RESP(pp, "Poll error %d (%s)", err,
			    QAS_errtxt(err));
			QTCP_close(&fd);
			pp->err_recv = 1;
			return;
		}
		if (i == 0) {
			// Silence until the deadline is a failure when the peer is expected to close.
			// Otherwise the bytes received so far are judged, and the measured time includes the
			// whole wait.
			if (pt->exp_close) {
				QBP_RESP(pp, "Poll error %d (%s)", ETIMEDOUT,
				    QAS_errtxt(ETIMEDOUT));
				QTCP_close(&fd);
				pp->err_recv = 1;
				return;
			}
			break;
		}
		// The start of the answer goes into resp_buf. The remainder is read into scratch and
		// dropped, so that the end of the stream can still be seen.
		if (rlen < sizeof pp->resp_buf)
			i = read(fd, pp->resp_buf + rlen,
			    sizeof pp->resp_buf - rlen);
		else
			i = read(fd, scratch, sizeof scratch);
		if (i < 0) {
			err = errno;
			QBP_RESP(pp, "Read error %d (%s)", err,
			    QAS_errtxt(err));
			QTCP_close(&fd);
			pp->err_recv = 1;
			return;
		}
		if (i == 0)
			break;
		// rlen has not moved since the read, so this test picks the same case as above and bytes
		// in scratch do not count as text.
		if (rlen < sizeof pp->resp_buf)
			rlen += (size_t)i;
		got += (size_t)i;
	}
	QTCP_close(&fd);

	// No byte at all, by close or by silence, sets neither good_recv nor err_recv; the text tells
	// what happened.
	if (got == 0) {
		QBP_RESP(pp, "Empty response");
		return;
	}
	pp->good_recv = 1;
	// Only the first 127 bytes stay: the last byte ends the text.
	if (rlen >= sizeof pp->resp_buf)
		rlen = sizeof pp->resp_buf - 1;
	pp->resp_buf[rlen] = '\0';
	pp->last = QTIM_real() - t0;
	// Cuts the text to the status line. The LF is looked for separately, for peers that end lines
	// without a CR.
	s = strchr(pp->resp_buf, '\r');
	if (s != NULL)
		*s = '\0';
	s = strchr(pp->resp_buf, '\n');
	if (s != NULL)
		*s = '\0';
	if (QBP_StatusHappy(pp->resp_buf, pt->exp_status))
		pp->happy = 1;
}

// Returns 1 if the status line carries the expected code. "HTTP/1.1 200 OK" leaves n at 8, past
// the version; the blank is skipped, the digits give 200, and what follows them is not looked at.
int
QBP_StatusHappy(const char *line, unsigned exp_status)
{
	const char *p;
	unsigned status = 0;
	int n = -1;

	QCHECK_NN(line);
	(void)sscanf(line, "HTTP/%*f%n", &n);
	// sscanf stores %n once everything before it has matched, so -1 means that no HTTP version was
	// found.
	if (n < 0)
		return (0);
	for (p = line + n; isspace((unsigned char)*p); p++)
		continue;
	// Digits only: a sign or a number past the word must not wrap round
	// to the status expected.
	if (!isdigit((unsigned char)*p))
		return (0);
	for (; isdigit((unsigned char)*p); p++) {
		// Tested before multiplying. 4294967496 is 2^32 + 200 and would wrap to 200; at 429496749
		// with the digit 6 to come the limit is 429496728, so it is refused.
		if (status > (UINT_MAX - (unsigned)(*p - '0')) / 10)
			return (0);
		status = status * 10 + (unsigned)(*p - '0');
	}
	return (status == exp_status);
}

/*--------------------------------------------------------------------
 * The heap.
 */

static int
qbp_cmp(void *priv, const void *a, const void *b)
{
	// Idle targets sort ahead of running ones whatever their due times; within one group the
	// earlier due time wins.
	const struct qbp_target *aa, *bb;

	(void)priv;
	aa = static_cast<const struct qbp_target *>(a);
	bb = static_cast<const struct qbp_target *>(b);
	QCHECK_OBJ_NN(aa, QBP_TARGET_MAGIC);
	QCHECK_OBJ_NN(bb, QBP_TARGET_MAGIC);
	if (aa->running == 0 && bb->running != 0)
		return (1);
	if (aa->running != 0 && bb->running == 0)
		return (0);
	return (aa->due < bb->due);
}

// The heap reports a target's position through this. QBH_delete needs that index, and the
// QBH_NOIDX checks use it to tell whether a target is in the heap.
static void
qbp_update(void *priv, void *p, unsigned u)
{
	struct qbp_target *pt;

	(void)priv;
	pt = static_cast<struct qbp_target *>(p);
	QCHECK_OBJ_NN(pt, QBP_TARGET_MAGIC);
	pt->heap_idx = (int)u;
}

static void
qbp_heap_insert(struct qbp_target *pt)
{
	Lck_AssertOwned(&qbp_mtx);
	QCHECK(pt->heap_idx == QBH_NOIDX);
	QBH_insert(qbp_heap, pt);
	// With another target at the root the poller's present sleep ends early enough, so it need not
	// be woken.
	if (QBH_root(qbp_heap) == pt)
		QCHECK_Z(pthread_cond_signal(&qbp_cond));
}

// The last step in a target's life: it must be out of the heap, and callers have released qbp_mtx
// before they come here.
static void
qbp_free(struct qbp_target *pt)
{
	QCHECK(pt->heap_idx == QBH_NOIDX);
	QCP_Rel(&pt->conn_pool);
	free(pt->req);
	QFINI_OBJ(pt);
	free(pt);
}

/*--------------------------------------------------------------------
 * Poll task and poller.
 */

void
qbp_poll_task(struct worker *wrk, void *priv)
{
	struct qbp_target *pt;
	struct qbp_poll pp;

	(void)wrk;
	QCAST_OBJ_NN(pt, static_cast<struct qbp_target *>(priv),
	    QBP_TARGET_MAGIC);
	QCHECK_NN(pt->req);

	memset(&pp, 0, sizeof pp);
	qbp_poke(pt, &pp);

	Lck_Lock(&qbp_mtx);
	QCHECK(pt->running != 0);
	qbp_apply(pt, &pp);
	qbp_update_locked(pt);
	// After a removal neither heap nor backend refers to the target, so this thread frees it.
	if (pt->running < 0) {
		QCHECK(pt->heap_idx == QBH_NOIDX);
		Lck_Unlock(&qbp_mtx);
		qbp_free(pt);
		return;
	}
	pt->running = 0;
	// The interval counts from the end of the poll.
	if (pt->heap_idx != QBH_NOIDX) {
		// Out and in again, because the heap orders by `due`. A target disabled during the poll is
		// not in the heap and stays out.
		QBH_delete(qbp_heap, (unsigned)pt->heap_idx);
		pt->due = QTIM_real() + pt->interval;
		qbp_heap_insert(pt);
	}
	Lck_Unlock(&qbp_mtx);
}

static void *
qbp_poller(struct worker *wrk, void *priv)
{
	struct qbp_target *pt;
	qtim_real now;
	int r;

	(void)wrk;
	(void)priv;
	Lck_Lock(&qbp_mtx);
	for (;;) {
		now = QTIM_real();
		pt = static_cast<struct qbp_target *>(QBH_root(qbp_heap));
		if (pt == NULL || pt->due > now) {
			// With an empty heap the thread sleeps 8.192 s at a time unless an insert signals. The
			// root is read again after waking, as the lock was released during the wait.
			r = Lck_CondWaitUntil(&qbp_cond, &qbp_mtx,
			    pt == NULL ? now + 8.192 : pt->due);
			QCHECK(r == 0 || r == EINTR || r == ETIMEDOUT);
			continue;
		}
		QCHECK_OBJ_NN(pt, QBP_TARGET_MAGIC);
		// The next due time is booked before the poll starts, so that the loop moves on to other
		// targets; qbp_poll_task books it anew at the end.
		QBH_delete(qbp_heap, (unsigned)pt->heap_idx);
		pt->due = now + pt->interval;
		QBH_insert(qbp_heap, pt);
		// The previous poll is still out. Skipping this turn keeps `task` from being queued twice.
		if (pt->running != 0)
			continue;
		// Set before the lock is dropped: a QBP_Remove that slips in must see the poll as under
		// way and not free the target.
		pt->running = 1;
		pt->task.func = qbp_poll_task;
		pt->task.priv = pt;
		Lck_Unlock(&qbp_mtx);
		r = Pool_Task_Any(&pt->task, TASK_QUEUE_REQ);
		Lck_Lock(&qbp_mtx);
		// Once queued, the poll may already have finished and freed pt, so pt must not be touched
		// again on this path.
		if (r == 0)
			continue;
		// Skipped this time. A removal meanwhile left the freeing
		// to the poll that now never runs.
		if (pt->running < 0) {
			if (pt->heap_idx != QBH_NOIDX)
				QBH_delete(qbp_heap, (unsigned)pt->heap_idx);
			Lck_Unlock(&qbp_mtx);
			qbp_free(pt);
			Lck_Lock(&qbp_mtx);
			continue;
		}
		pt->running = 0;
	}
}

/*--------------------------------------------------------------------
 * Interfaces.
 */

void
QBP__InitNoThread(void)
{
	Lck_New(&qbp_mtx, lck_probe);
	qbp_heap = QBH_new(NULL, qbp_cmp, qbp_update);
	QCHECK_NN(qbp_heap);
	QCHECK_Z(pthread_cond_init(&qbp_cond, NULL));
}

void
QBP_Init(void)
{
	QBP__InitNoThread();
	// The thread uses lock, heap and condition at once, so it starts last.
	WRK_BgThread(&qbp_thread, "backend-poller", qbp_poller, NULL);
}

void
QBP_Insert(struct backend *be, const struct qrt_backend_probe *p,
    struct conn_pool *cp)
{
	struct qbp_target *pt;
	int n;

	QCHECK_OBJ_NN(be, BACKEND_MAGIC);
	QCHECK_OBJ_NN(p, QRT_BACKEND_PROBE_MAGIC);
	QCHECK_NN(cp);
	QCHECK(be->probe == NULL);

	pt = static_cast<struct qbp_target *>(calloc(1, sizeof *pt));
	QCHECK_NN(pt);
	pt->magic = QBP_TARGET_MAGIC;
	// The target keeps its own reference, given back in qbp_free, since a poll can outlive the
	// backend.
	QCP_AddRef(cp);
	pt->conn_pool = cp;

	pt->timeout = p->timeout;
	pt->interval = p->interval;
	pt->exp_status = p->exp_status;
	pt->window = p->window;
	pt->threshold = p->threshold;
	pt->initial = p->initial;
	pt->exp_close = p->exp_close;
	// Zero stands for unset in timeout, interval, window, threshold and exp_status. An `initial`
	// of 0 is taken at its word: no good polls to start with.
	if (pt->timeout == 0.0)
		pt->timeout = 2.0;
	if (pt->interval == 0.0)
		pt->interval = 5.0;
	if (pt->window == 0)
		pt->window = 8;
	// A register holds 64 polls: a longer window would count bits that
	// do not exist.
	if (pt->window > 64)
		pt->window = 64;
	if (pt->threshold == 0)
		pt->threshold = 3;
	if (pt->exp_status == 0)
		pt->exp_status = 200;
	// Must follow the default for threshold. With 3, the target starts with 2 good polls, still
	// sick, and the first real good poll makes it healthy.
	if (pt->initial == ~0U)
		pt->initial = pt->threshold - 1;
	if (pt->initial > pt->threshold)
		pt->initial = pt->threshold;

	if (p->request != NULL) {
		pt->req = strdup(p->request);
		QCHECK_NN(pt->req);
	} else {
		QCHECK_NN(be->hosthdr);
		// Asking for the connection to be closed lets the read loop in qbp_poke end before the
		// timeout.
		n = asprintf(&pt->req,
		    "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n",
		    p->url != NULL ? p->url : "/", be->hosthdr);
		QCHECK(n > 0);
	}
	pt->req_len = (int)strlen(pt->req);

	// Linked once it is complete. The target is not in the heap yet: polling begins with
	// QBP_Control.
	Lck_Lock(&qbp_mtx);
	qbp_seed(pt);
	pt->backend = be;
	be->probe = pt;
	Lck_Unlock(&qbp_mtx);
}

void
QBP_Control(struct backend *be, int enable)
{
	struct qbp_target *pt;

	QCHECK_OBJ_NN(be, BACKEND_MAGIC);
	pt = be->probe;
	QCHECK_OBJ_NN(pt, QBP_TARGET_MAGIC);

	Lck_Lock(&qbp_mtx);
	// Both directions start the history afresh, so results from before a pause do not count.
	qbp_seed(pt);
	qbp_update_locked(pt);
	if (enable) {
		QCHECK(pt->heap_idx == QBH_NOIDX);
		pt->due = QTIM_real();
		qbp_heap_insert(pt);
	} else {
		QCHECK(pt->heap_idx != QBH_NOIDX);
		// A poll in flight goes on and its result is still applied, but the task finds the target
		// out of the heap and does not put it back.
		QBH_delete(qbp_heap, (unsigned)pt->heap_idx);
	}
	Lck_Unlock(&qbp_mtx);
}

void
QBP_Remove(struct backend *be)
{
	struct qbp_target *pt;

	QCHECK_OBJ_NN(be, BACKEND_MAGIC);
	Lck_Lock(&qbp_mtx);
	pt = be->probe;
	QCHECK_OBJ_NN(pt, QBP_TARGET_MAGIC);
	__atomic_store_n(&be->sick, 1U, __ATOMIC_RELAXED);
	be->probe = NULL;
	// From here on a poll in flight finds no backend, so it no longer reaches `be` through the
	// target.
	pt->backend = NULL;
	// Out of the heap in either case: a poll in flight must find it
	// there no more when it frees it.
	if (pt->heap_idx != QBH_NOIDX)
		QBH_delete(qbp_heap, (unsigned)pt->heap_idx);
	if (pt->running != 0) {
		pt->running = -1;
		Lck_Unlock(&qbp_mtx);
		return;
	}
	Lck_Unlock(&qbp_mtx);
	qbp_free(pt);
}

/*--------------------------------------------------------------------
 * Status for backend.list.
 */

static void
qbp_bitmap(struct qsb *qsb, char c, uint64_t map, const char *lbl)
{
	int i;

	QSB_cat(qsb, "  ");
	// Bit 63, the oldest poll, comes first and bit 0 last; a map of 5 ends in the letter, a dash
	// and the letter.
	for (i = 63; i >= 0; i--)
		QSB_bcat(qsb, (map >> i) & 1 ? &c : "-", 1);
	QSB_printf(qsb, " %s\n", lbl);
}

void
QBP_Status(struct qsb *qsb, const struct backend *be, int details, int json)
{
	const struct qbp_target *pt;

	QCHECK_NN(qsb);
	QCHECK_OBJ_NN(be, BACKEND_MAGIC);
	pt = be->probe;
	QCHECK_OBJ_NN(pt, QBP_TARGET_MAGIC);

	// Held over the whole output, so that counts and registers belong to the same poll.
	Lck_Lock(&qbp_mtx);
	if (!details) {
		if (json)
			QSB_printf(qsb, "[%u, %u, \"%s\"]", pt->good,
			    pt->window, be_sick(be) ? "sick" : "healthy");
		else
			QSB_printf(qsb, "%u/%u\t%s", pt->good, pt->window,
			    be_sick(be) ? "sick" : "healthy");
	} else if (json) {
		QSB_cat(qsb, "{\n");
		QSB_indent(qsb, 2);
#define QBP_REG_JSON(f, l, n)						\
		QSB_printf(qsb, "\"bits_%c\": %ju,\n", (l), (uintmax_t)pt->f);
		QBP_REGISTERS(QBP_REG_JSON)
#undef QBP_REG_JSON
		QSB_printf(qsb, "\"good\": %u,\n", pt->good);
		QSB_printf(qsb, "\"threshold\": %u,\n", pt->threshold);
		QSB_printf(qsb, "\"window\": %u", pt->window);
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "\n");
		QSB_cat(qsb, "},\n");
	} else {
		QSB_printf(qsb,
		    "\n Current states  good: %2u threshold: %2u window: %2u\n",
		    pt->good, pt->threshold, pt->window);
		QSB_printf(qsb,
		    "  Average response time of good probes: %.6f\n", pt->avg);
		QSB_cat(qsb,
		    "  Oldest =================================================="
		    " Newest\n");
// Registers without a set bit are left out, except `happy`, whose row is shown even when no poll
// succeeded.
#define QBP_REG_TEXT(f, l, n)						\
		if (pt->f != 0 || &pt->f == &pt->happy)			\
			qbp_bitmap(qsb, (l), pt->f, (n));
		QBP_REGISTERS(QBP_REG_TEXT)
#undef QBP_REG_TEXT
	}
	Lck_Unlock(&qbp_mtx);
}
