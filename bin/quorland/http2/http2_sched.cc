// HTTP/2 scheduling: which of a connection's requests get a pool task
// now and which wait on the connection, the bound on the threads its
// tasks hold while they wait on the client, and who starts a waiting
// request when that changes.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "http2/http2.h"


// Off the queue of requests waiting for a task. Session lock held.
void
h2_unwait(struct h2_sess *h2, struct h2_req *r2)
{
	QCHECK(r2->waiting);
	QCHECK(h2->stream_waiting > 0);
	QTAILQ_REMOVE(&h2->waitq, r2, wait_list);
	h2->stream_waiting--;
	if (r2->state == H2_S_OPEN) {
		QCHECK(h2->waiting_body > 0);
		h2->waiting_body--;
	}
	r2->waiting = 0;
	QCHECK(h2->rx_grown >= r2->rx_grown);
	h2->rx_grown -= r2->rx_grown;
	r2->rx_grown = 0;
	h2_held_update(h2, r2);
}

// Whether the bounds on the threads that wait on the client let a request
// have a task now. An upload whose body is still coming holds two while it
// comes (its task and the backend fetch that reads the body), and the
// uploads of a connection hold at most h2_max_stream_tasks so: one at a
// time at the default, as many threads as a slow HTTP/1 upload. The others
// wait without a thread, their windows opened from the held-body bounds
// (h2_held_grow), so that a client may send their bodies in any order and
// they run once whole. A complete request waits on nothing but its origin,
// as an HTTP/1 connection would: no upload holds it back, nor a fetch its
// reader holds back (the gate holds back the fetches that would be more,
// h2_fetch_gate, not the requests that fetch nothing), only responses that
// wait for the client's window, each holding its thread as a slow HTTP/1
// reader does, once the bound of them, and at least four (a browser's
// handful of slowly read downloads), wait so; a task given that has not
// begun yet may be about to wait for the window too. Session lock held.
static int
h2_cw_admits_body(const struct h2_sess *h2, int body, unsigned lim)
{
	unsigned up;

	if (lim == 0)
		return (1);
	QCHECK(h2->cw_threads >= h2->cw_window && h2->cw_window >= 0);
	if (body) {
		up = (unsigned)(h2->cw_threads - h2->cw_window);
		return (up == 0 || up + 2 <= lim);
	}
	return (h2->cw_window == 0 || (unsigned)(h2->cw_window +
	    h2_ld(h2->tasks_pending)) < std::max(lim, 4U));
}

static void
h2_pending_done(struct h2_sess *h2, struct h2_req *r2)
{
	if (!r2->pending)
		return;
	r2->pending = 0;
	QCHECK(std::atomic_ref<int>(h2->tasks_pending).fetch_sub(1) > 0);
}

// The first waiting request that may have a task, in the order they came:
// a complete request does not wait behind uploads held back by the bound.
// The bound treats all uploads alike and all complete requests alike, so
// the queue is walked only when one of a kind it lets in is there: looked
// at for every header block, a walk over the uploads that wait would cost
// a connection of 100 of them a walk for each. Session lock held.
static struct h2_req *
h2_first_admitted(const struct h2_sess *h2, unsigned lim)
{
	struct h2_req *r2;
	int body, done;

	QCHECK(h2->waiting_body >= 0 &&
	    h2->waiting_body <= h2->stream_waiting);
	body = h2->waiting_body > 0 && h2_cw_admits_body(h2, 1, lim);
	done = h2->waiting_body < h2->stream_waiting &&
	    h2_cw_admits_body(h2, 0, lim);
	if (!body && !done)
		return (NULL);
	QTAILQ_FOREACH(r2, &h2->waitq, wait_list)
		if (r2->state == H2_S_OPEN ? body : done)
			return (r2);
	QWRONG("waiting requests miscounted");
}

// Whether a request (its body still coming, or not) waits on the
// connection rather than taking a task now: beyond the bound on the
// threads that wait on the client, or while the connection's tasks keep
// starting requests (they take it then). A request with a body (posted)
// is not kept for them: it is passed to the origin, which it waits on
// as an HTTP/1 connection's would, and a hundred of them would run one
// after another. Session lock held.
static int
h2_must_wait(const struct h2_sess *h2, int body, int posted, unsigned lim,
    qtim_dur delay, qtim_real now)
{
	return (!h2_cw_admits_body(h2, body, lim) ||
	    (!posted && h2->stream_tasks > 0 && delay > 0 &&
	    (now - h2->t_task < delay || h2_ld(h2->tasks_pending) > 0 ||
	    (h2->stream_waiting > 0 && h2_first_admitted(h2, lim) != NULL))));
}

// Whether a request came with a body (one that waits without its request
// did). Receive thread, or the session lock held.
static int
h2_posted(const struct h2_req *r2)
{
	return (r2->req == NULL || r2->req->req_body_status != BS_NONE);
}

// A task for r2, whose stream its holder hands it with, charged to the
// bound while its body comes. Session lock held.
static void
h2_task_count(struct h2_sess *h2, struct h2_req *r2, qtim_real now)
{
	r2->tasked = 1;
	h2->stream_tasks++;
	h2->t_task = now;
	h2->r2_task = r2;
	r2->pending = 1;
	std::atomic_ref<int>(h2->tasks_pending).fetch_add(1);
	if (r2->state == H2_S_OPEN) {
		r2->cw = 2;
		h2->cw_threads += 2;
	}
}

// A task for r2, which nobody holds: it holds the stream. Session lock
// held.
static void
h2_task_take(struct h2_sess *h2, struct h2_req *r2, qtim_real now)
{
	h2_take(h2, r2);
	h2_task_count(h2, r2, now);
}

void
h2_cw_deliver(struct h2_sess *h2, struct h2_req *r2, int n)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(n > 0);
	if (r2->cw != 0)
		return;
	r2->cw = n;
	r2->cw_win = n;
	h2->cw_threads += n;
	h2->cw_window += n;
}

void
h2_cw_release(struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(r2->cw >= 0 && h2->cw_threads >= r2->cw);
	h2->cw_threads -= r2->cw;
	QCHECK(r2->cw_win >= 0 && h2->cw_window >= r2->cw_win);
	h2->cw_window -= r2->cw_win;
	r2->cw = 0;
	r2->cw_win = 0;
}

// The queue a stream's task waits in for a thread: one that will wait on
// the client for its body goes behind new connections and complete
// requests, so that slow uploads do not hold them up while the pools grow.
// Session lock held (or the receive thread).
static enum task_prio
h2_task_prio(const struct h2_req *r2)
{
	return (r2->state == H2_S_OPEN ? TASK_QUEUE_BODY : TASK_QUEUE_STR);
}

// A task that will not run after all. Session lock held.
static void
h2_task_drop(struct h2_sess *h2, struct h2_req *r2)
{
	h2_give_back(h2, r2);
	r2->tasked = 0;
	QCHECK(h2->stream_tasks > 0);
	h2->stream_tasks--;
	h2_cw_release(h2, r2);
	h2_pending_done(h2, r2);
}

// The receive thread looks again once the tasks have started no request
// for the delay. Session lock held.
static void
h2_spill_arm(struct h2_sess *h2, qtim_real now, qtim_dur delay)
{
	h2->t_spill = h2->t_task + delay;
	// While the task given last waits for a thread no other is given:
	// looked at again as long after as it has waited so far (at most the
	// sweep's half second), not at every poll of every connection while
	// the pools are busy.
	if (h2_ld(h2->tasks_pending) > 0)
		h2->t_spill = now + std::clamp<qtim_dur>(now - h2->t_task,
		    delay, 0.5);
	if (h2->t_spill < now)
		h2->t_spill = now;
}

// Whether a new request whose body is still coming would have to wait on
// the connection beyond what bodies that wait may hold (as h2_end_headers
// decides once its block is decoded, h2_held_refuses counting nothing):
// a client that opens a hundred uploads at once past the bounds has most
// of them refused, and each would cost a request made, decoded into and
// given back. Logged as there. Receive thread, the lock not held.
int
h2_refused_early(struct h2_sess *h2)
{
	unsigned lim = PAR(h2_max_stream_tasks);
	qtim_dur delay = PAR(h2_stream_task_delay);
	qtim_real now = delay > 0 ? QTIM_real() : 0;
	const char *bound = NULL;
	int64_t w;

	w = h2->local_settings.initial_window_size;
	if (!h2->rx_acked)
		w = std::min<int64_t>(w,
		    H2_proto_settings.initial_window_size);
	Lck_Lock(&h2->sess->mtx);
	if (w > 0 && h2_must_wait(h2, 1, 1, lim, delay, now))
		bound = h2_held_over(h2, w, h2_rx_held_total());
	if (bound != NULL)
		QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Hit %s",
		    h2->rxf_stream, bound);
	Lck_Unlock(&h2->sess->mtx);
	return (bound != NULL);
}

// Its task for a request whose header block has ended: now, or once the
// connection's tasks let it have one (it waits on the connection), or
// none when it would wait beyond what bodies that wait may hold. Receive
// thread, the lock not held; the verdict is the stream's.
h2_error
h2_admit(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	const char *bound;
	unsigned lim;
	uint32_t incr;
	qtim_dur delay;
	qtim_real now;
	enum task_prio prio;
	int wait, posted;

	QCHECK_OBJ_NN(r2->req, REQ_MAGIC);
	lim = PAR(h2_max_stream_tasks);
	delay = PAR(h2_stream_task_delay);
	now = delay > 0 ? QTIM_real() : 0;
	r2->t_rx = h2->sess->t_idle;
	posted = h2_posted(r2);
	Lck_Lock(&h2->sess->mtx);
	wait = h2_must_wait(h2, r2->state == H2_S_OPEN, posted, lim, delay,
	    now);
	if (wait && r2->state == H2_S_OPEN) {
		// A body that would wait beyond what the connection and the
		// worker hold for bodies without a task is refused: the window
		// it has from the start cannot be taken back.
		bound = h2_held_refuses(h2, r2);
		if (bound != NULL) {
			QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Hit %s",
			    r2->stream, bound);
			r2->state = H2_S_CLOSED;
			Lck_Unlock(&h2->sess->mtx);
			h2_del_req(wrk, r2);
			return (H2SE_REFUSED_STREAM);
		}
		// It waits with what its request had, not the request: a
		// client's hundred uploads that wait cost their heads and the
		// bytes they send. A task of the connection may have ended
		// meanwhile, so whether it waits is looked at again.
		Lck_Unlock(&h2->sess->mtx);
		h2_head_keep(wrk, h2, r2);
		Lck_Lock(&h2->sess->mtx);
		wait = h2_must_wait(h2, 1, 1, lim, delay, now);
	}
	if (wait) {
		// Beyond the bound, its task starts once the client has sent
		// what the connection's tasks wait for, or one of them ends:
		// a client that sends or reads slowly holds no more threads
		// than that. Within it, the tasks that keep starting requests
		// take it too, saving a thread's wake-up for each; the
		// receive thread gives it a task of its own once they stop
		// doing so.
		r2->waiting = 1;
		h2->stream_waiting++;
		if (r2->state == H2_S_OPEN)
			h2->waiting_body++;
		QTAILQ_INSERT_TAIL(&h2->waitq, r2, wait_list);
		h2_held_update(h2, r2);
		if (delay > 0 && h2_first_admitted(h2, lim) != NULL)
			h2_spill_arm(h2, now, delay);
		Lck_Unlock(&h2->sess->mtx);
		return (NULL);
	}
	h2_task_take(h2, r2, now);
	// Its task reads the body: the whole window at once.
	h2_rx_first(h2, r2);
	incr = h2_rx_reopen(h2, r2, 1);
	prio = h2_task_prio(r2);
	Lck_Unlock(&h2->sess->mtx);
	if (incr > 0)
		h2_send_winupd(wrk, h2, h2->req0, r2->stream, incr);
	if (Pool_Task(h2->sess->pool, h2_task_of(r2), prio) == 0)
		return (NULL);
	// No task will run for it: the record and its concurrency slot go
	// now, so that the client's retry is not refused for a slot that
	// only the sweep would have given back.
	Lck_Lock(&h2->sess->mtx);
	h2_task_drop(h2, r2);
	r2->state = H2_S_CLOSED;
	Lck_Unlock(&h2->sess->mtx);
	h2_del_req(wrk, r2);
	return (H2SE_REFUSED_STREAM);
}

/*--------------------------------------------------------------------
 * The request's task.
 */

// The first waiting request the bound lets in, which takes the task an
// ending stream gives up, or a new one. Session lock held.
static struct h2_req *
h2_next_waiting(struct h2_sess *h2, qtim_real now, unsigned lim)
{
	struct h2_req *r2;

	if (QTAILQ_EMPTY(&h2->waitq)) {
		QCHECK(h2->stream_waiting == 0);
		return (NULL);
	}
	r2 = h2_first_admitted(h2, lim);
	if (r2 == NULL)
		return (NULL);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(r2->waiting);
	QCHECK(!r2->scheduled);
	h2_unwait(h2, r2);
	h2_task_take(h2, r2, now);
	return (r2);
}

// The first waiting request that came with a body and has it whole now,
// if the bound lets a complete request in: it takes a task of its own at
// once, as it would have had one had it come whole. Session lock held.
static struct h2_req *
h2_next_posted(struct h2_sess *h2, qtim_real now, unsigned lim)
{
	struct h2_req *r2;

	if (h2->waiting_body == h2->stream_waiting ||
	    !h2_cw_admits_body(h2, 0, lim))
		return (NULL);
	QTAILQ_FOREACH(r2, &h2->waitq, wait_list) {
		if (r2->state == H2_S_OPEN || !h2_posted(r2))
			continue;
		QCHECK(!r2->scheduled);
		h2_unwait(h2, r2);
		h2_task_take(h2, r2, now);
		return (r2);
	}
	return (NULL);
}

// A task refused to a request that waited: closed as at the end of its
// headers, and the sweep tells the client.
static void
h2_waiting_refused(struct h2_sess *h2, struct h2_req *r2)
{
	Lck_Lock(&h2->sess->mtx);
	h2_task_drop(h2, r2);
	r2->state = H2_S_CLOS_REM;
	h2_st(h2->do_sweep, 1);
	Lck_Unlock(&h2->sess->mtx);
}

void
h2_spill(struct h2_sess *h2)
{
	struct h2_req *r2;
	qtim_dur delay = PAR(h2_stream_task_delay);
	unsigned lim = PAR(h2_max_stream_tasks);
	qtim_real now = QTIM_real();
	enum task_prio prio = TASK_QUEUE_STR;
	int posted;

	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	h2->t_spill = 0;
	// Without a delay every request the bound lets in starts at once,
	// and so does every complete request with a body.
	do {
		r2 = NULL;
		posted = 0;
		Lck_Lock(&h2->sess->mtx);
		// A task given that has not begun yet (the pool's threads
		// are busy) is not followed by another.
		if (h2->stream_waiting > 0 && (h2->stream_tasks == 0 ||
		    (now - h2->t_task >= delay &&
		    (delay == 0 || h2_ld(h2->tasks_pending) == 0))))
			r2 = h2_next_waiting(h2, now, lim);
		if (r2 == NULL && h2->stream_waiting > 0) {
			r2 = h2_next_posted(h2, now, lim);
			posted = r2 != NULL;
		}
		if (r2 != NULL)
			prio = h2_task_prio(r2);
		// Only a request that may start is looked after: uploads
		// held back by the bound wait for what frees it, not for
		// a timer.
		if (delay > 0 && h2->stream_waiting > 0 &&
		    h2_first_admitted(h2, lim) != NULL)
			h2_spill_arm(h2, now, delay);
		Lck_Unlock(&h2->sess->mtx);
		if (r2 == NULL)
			return;
		if (Pool_Task(h2->sess->pool, h2_task_of(r2), prio) != 0)
			h2_waiting_refused(h2, r2);
	} while (delay == 0 || posted);
}

uint32_t
h2_promote(struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(r2->waiting && !r2->scheduled && r2->state == H2_S_OPEN);
	QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Its connection's "
	    "h2_rxbuf_held_conn sent, a task of its own", r2->stream);
	h2_unwait(h2, r2);
	h2_task_take(h2, r2, QTIM_real());
	return (h2_rx_reopen(h2, r2, 1));
}

void
h2_promote_run(struct h2_sess *h2, struct h2_req *r2)
{
	if (Pool_Task(h2->sess->pool, h2_task_of(r2), h2_task_prio(r2)) != 0)
		h2_waiting_refused(h2, r2);
}

/*--------------------------------------------------------------------
 * The gate on fetches that their readers may hold back.
 *
 * A response the cache does not keep, streamed with transit_buffer, has
 * its fetch held back by its reader: the fetch keeps a thread and an
 * origin connection until the reader is near its end, as a slow HTTP/1
 * reader's fetch does. A connection's streams hold at most half
 * h2_max_stream_tasks of those fetches (one at the default): a request
 * about to start one more waits, without a thread, until one of them ends
 * (or its stream does). Only the fetch waits: hits, synthetic answers and
 * a hit on a busy object's stream run as before. Which fetches count: a
 * parked response whose fetch still runs (h2_park_count), and on a
 * connection whose clients' stream window is smaller than transit_buffer
 * (so that every such fetch is held back from its first bytes, before any
 * of them parks) every fetch from its start, until its response shows it
 * is not one (it is kept, or came whole: h2_deliver), or it ends.
 */

static unsigned
h2_fetch_bound(unsigned lim)
{
	return (lim == 0 ? 0 : std::max(lim / 2, 1U));
}

// Session lock held.
static void
h2_fetch_count(struct h2_sess *h2, struct h2_req *r2)
{
	QCHECK(!r2->park.fetching);
	r2->park.fetching = 1;
	h2->park_fetching++;
}

// Out of the gateq with a task: the caller owns the request now. Session
// lock held.
static void
h2_ungate(struct h2_sess *h2, struct h2_req *r2, qtim_real now)
{
	QCHECK(r2->gated && r2->scheduled);
	QCHECK_OBJ_NN(r2->req, REQ_MAGIC);
	QCHECK(r2->req->wrk == NULL);
	QCHECK(h2->stream_gated > 0);
	QTAILQ_REMOVE(&h2->gateq, r2, gate_list);
	h2->stream_gated--;
	r2->gated = 0;
	h2_task_count(h2, r2, now);
}

// The first gated request whose fetch may start now, holding its place
// from now; every one once the connection is ending (its program, seeing
// its client gone, fetches nothing). Session lock held.
static struct h2_req *
h2_gate_next(struct h2_sess *h2, qtim_real now)
{
	struct h2_req *r2;
	unsigned bound;
	int gone;

	r2 = QTAILQ_FIRST(&h2->gateq);
	if (r2 == NULL)
		return (NULL);
	bound = h2_fetch_bound(PAR(h2_max_stream_tasks));
	gone = h2_ld(h2->error) != NULL;
	if (!gone && bound != 0 && (unsigned)h2->park_fetching >= bound)
		return (NULL);
	h2_ungate(h2, r2, now);
	if (!gone && r2->error == NULL)
		h2_fetch_count(h2, r2);
	return (r2);
}

struct h2_req *
h2_gate_kill(struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	if (!r2->gated)
		return (NULL);
	h2_ungate(h2, r2, QTIM_real());
	return (r2);
}

void
h2_gate_run(struct h2_sess *h2, struct h2_req *r2)
{
	QCHECK_OBJ_NN(r2->req, REQ_MAGIC);
	// A request past its program's first steps must run to its end: the
	// rush's queue, which refuses nothing, as the waiting list's.
	QCHECK_Z(Pool_Task(h2->sess->pool, h2_task_of(r2), TASK_QUEUE_RUSH));
}

// A task that stops waiting for the client's window frees a place within
// the bounds: the requests that the bounds let in now get tasks of their
// own at once, not when some task of the connection ends (a download read
// slowly ends long after). One that begins to wait does not look: a task
// that has begun and not reached its wait is counted nowhere, and every
// look then would let in one more. A held-back fetch that ended lets the
// fetches waiting on the gate start.
void
h2_sched_kick(struct worker *wrk, struct h2_sess *h2)
{
	unsigned lim = PAR(h2_max_stream_tasks);
	qtim_real now = QTIM_real();
	enum task_prio prio = TASK_QUEUE_STR;
	struct h2_req *r2;
	uint32_t incr;

	while (1) {
		incr = 0;
		Lck_Lock(&h2->sess->mtx);
		r2 = h2->stream_waiting > 0 ? h2_next_waiting(h2, now, lim) :
		    NULL;
		if (r2 != NULL) {
			incr = h2_rx_reopen(h2, r2, 1);
			prio = h2_task_prio(r2);
		}
		Lck_Unlock(&h2->sess->mtx);
		if (r2 == NULL)
			break;
		// its task has not begun: its turn is free
		if (incr > 0)
			h2_send_winupd(wrk, h2, r2, r2->stream, incr);
		if (Pool_Task(h2->sess->pool, h2_task_of(r2), prio) != 0)
			h2_waiting_refused(h2, r2);
	}
	while (1) {
		Lck_Lock(&h2->sess->mtx);
		r2 = h2_gate_next(h2, now);
		Lck_Unlock(&h2->sess->mtx);
		if (r2 == NULL)
			return;
		h2_gate_run(h2, r2);
	}
}

// Runs a request that waited on its session: on this thread once the
// current task returns, as a task of its own only if the thread has
// another task to run next.
static void
h2_run_waiting(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    enum task_prio prio)
{
	struct pool_task *pt = h2_task_of(r2);

	if (wrk->task.func == NULL) {
		wrk->task.func = pt->func;
		wrk->task.priv = pt->priv;
		return;
	}
	if (Pool_Task(h2->sess->pool, pt, prio) != 0)
		h2_waiting_refused(h2, r2);
}

// The task a request gives up as it ends or waits without a thread: the
// first waiting request the bound lets in takes it, unless another task
// started requests meanwhile (a thread given to a waiting request while the
// others were slow goes back then). now is NAN without a delay. Session
// lock held.
static struct h2_req *
h2_task_pass(struct h2_sess *h2, struct h2_req *r2, qtim_real now)
{
	if (!r2->tasked)
		return (NULL);
	r2->tasked = 0;
	QCHECK(h2->stream_tasks > 0);
	h2->stream_tasks--;
	if (h2->stream_tasks == 0 || h2->r2_task == r2 || isnan(now) ||
	    now - h2->t_task >= PAR(h2_stream_task_delay))
		return (h2_next_waiting(h2, now, PAR(h2_max_stream_tasks)));
	return (NULL);
}

// Runs the request a task was passed to (h2_task_pass), the lock not held.
static void
h2_task_passed(struct worker *wrk, struct h2_sess *h2, struct h2_req *next,
    uint32_t incr, enum task_prio prio)
{
	if (incr > 0)
		h2_send_winupd(wrk, h2, next, next->stream, incr);
	h2_run_waiting(wrk, h2, next, prio);
}

int
h2_fetch_gate(struct req *req, int park)
{
	struct h2_req *r2, *next;
	struct h2_sess *h2;
	struct worker *wrk;
	enum task_prio prio = TASK_QUEUE_STR;
	unsigned bound;
	uint32_t incr = 0;
	qtim_real now;
	int gate, gone;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(req->transport_priv),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, req->wrk, WORKER_MAGIC);
	bound = h2_fetch_bound(PAR(h2_max_stream_tasks));
	// An upload's fetch reads its body: it is bounded with the uploads.
	if (bound == 0 || PAR(transit_buffer) == 0 || h2_posted(r2))
		return (0);
	now = PAR(h2_stream_task_delay) > 0 ? QTIM_real() : NAN;
	Lck_Lock(&h2->sess->mtx);
	QCHECK(r2->scheduled && !r2->gated && r2->req == req);
	// One that holds its place (a restart, or let through the gate)
	// goes on, and so does one whose client has gone: its program,
	// seeing that, fetches nothing.
	gone = r2->error != NULL || h2_ld(h2->error) != NULL;
	gate = !r2->park.fetching && !gone &&
	    (unsigned)h2->park_fetching >= bound;
	if (!gate) {
		if (!r2->park.fetching && !gone &&
		    h2->remote_settings.initial_window_size <
		    (uint32_t)PAR(transit_buffer))
			h2_fetch_count(h2, r2);
		Lck_Unlock(&h2->sess->mtx);
		return (0);
	}
	if (!park) {
		Lck_Unlock(&h2->sess->mtx);
		return (1);
	}
	QCHECK(r2->cw == 0);
	QSLb(req->qsl, SLT_Debug, "H2: stream %u: Its fetch waits for one of "
	    "its connection's %d held back", r2->stream, h2->park_fetching);
	r2->gated = 1;
	h2->stream_gated++;
	QTAILQ_INSERT_TAIL(&h2->gateq, r2, gate_list);
	req->wrk = NULL;
	next = h2_task_pass(h2, r2, now);
	if (next != NULL) {
		incr = h2_rx_reopen(h2, next, 1);
		prio = h2_task_prio(next);
	}
	Lck_Unlock(&h2->sess->mtx);
	// The request and its stream are the gate's: neither is touched.
	if (next != NULL)
		h2_task_passed(wrk, h2, next, incr, prio);
	return (1);
}

// The answer went whole before the client sent its body's end: a body
// the program refused (over std.cache_req_body's limit), or an answer
// that needed none of it. Nothing reads the rest, so the client is asked
// to stop sending it, without error, as the protocol lets a server that
// has answered do: RST_STREAM NO_ERROR after the answer. Left alone, the
// client would wait on a window no reader opens again while the
// connection went idle under it. What it sent before it knew is dropped
// as it comes, counted against the connection's window alone. The
// stream's own task, the stream still its.
static void
h2_body_declined(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	int rst;

	Lck_Lock(&h2->sess->mtx);
	rst = r2->state == H2_S_OPEN && (r2->park.state == H2P_NONE ||
	    r2->park.state == H2P_DONE) && r2->error == NULL &&
	    !r2->rst_sent && h2_ld(h2->error) == NULL;
	Lck_Unlock(&h2->sess->mtx);
	if (!rst)
		return;
	H2_Send_Get(wrk, h2, r2);
	(void)H2_Send_RST(wrk, h2, r2, r2->stream, H2SE_NO_ERROR);
	H2_Send_Rel(h2, r2);
}

void
h2_do_req(struct worker *wrk, void *priv)
{
	struct req *req;

	QCAST_OBJ_NN(req, static_cast<struct req *>(priv), REQ_MAGIC);
	h2_run_req(wrk, req, 0);
}

void
h2_run_req(struct worker *wrk, struct req *req, uint16_t refused)
{
	struct h2_req *r2, *next = NULL;
	struct h2_sess *h2;
	uint32_t incr = 0;
	qtim_real now;
	enum task_prio prio = TASK_QUEUE_STR;
	int sender = 0;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(req->transport_priv),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCHECK(!r2->gated);
	h2_pending_done(h2, r2);
	THR_SetRequest(req);
	req->err_code = 0;
	CNT_Embark(wrk, req);
	if (refused != 0) {
		(void)h2_minimal_response(req, refused);
	} else if (CNT_Request(req) == REQ_FSM_DISEMBARK) {
		THR_SetRequest(NULL);
		return;
	}
	wrk->stats->client_req++;
	QCHECK(!WS_IsReserved(req->ws));
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
	QCHECK(req->top->qcl0 == NULL);
	// A body parked on the connection keeps the stream, not the request.
	h2_park_detach(wrk, h2, r2, req);
	h2_body_declined(wrk, h2, r2);
	now = PAR(h2_stream_task_delay) > 0 ? QTIM_real() : NAN;
	Lck_Lock(&h2->sess->mtx);
	// A session that ends waits for its streams' tasks to end.
	if (h2->cond != NULL)
		QCHECK_Z(pthread_cond_signal(h2->cond));
	h2_give_back(h2, r2);
	// A body parked on the connection keeps its stream open, without
	// this thread; one ready already goes to the connection's sender.
	if (h2_parked(r2)) {
		if (r2->park.state == H2P_READY)
			sender = h2_park_want(h2);
	} else {
		r2->state = H2_S_CLOSED;
		h2_st(h2->do_sweep, 1);
	}
	h2_cw_release(h2, r2);
	next = h2_task_pass(h2, r2, now);
	// A body it is to read may come whole while its task starts.
	if (next != NULL) {
		incr = h2_rx_reopen(h2, next, 1);
		prio = h2_task_prio(next);
	}
	Lck_Unlock(&h2->sess->mtx);
	THR_SetRequest(NULL);
	// the sender, marked running, keeps the session
	if (sender)
		h2_park_start(h2);
	if (next != NULL)
		h2_task_passed(wrk, h2, next, incr, prio);
}
