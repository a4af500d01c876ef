// HTTP/2 streams: records made and ended by the receive thread, header
// blocks turned into requests that run as pool tasks, request bodies held
// in one ring per stream under both receive windows, and the sweep that
// ends finished and stuck streams.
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

/*--------------------------------------------------------------------
 * What request bodies without a task hold.
 */

static std::atomic<int64_t> h2_rx_held_all;
// The sessions that hold some.
static std::atomic<int> h2_rx_holders;

// The sessions that may have to give way for the others, each in a place
// of its own in a table that never moves: its count is written there
// under its own lock alone, and the look for the connection that gives
// way reads the counts side by side rather than a record on every
// receive thread's stack. seq orders the places by when their receive
// loops began; a place with no session is free. Places and the table
// under h2_held_mtx, each count written under its session's lock.
struct h2_held_slot {
	std::atomic<int64_t>	held;
	uint64_t		seq;
	struct h2_sess		*h2;
	unsigned		idx;
};

#define H2_HELD_CHUNK		1024U
#define H2_HELD_CHUNKS		1024U

static pthread_mutex_t h2_held_mtx = PTHREAD_MUTEX_INITIALIZER;
static struct h2_held_slot *h2_held_chunk[H2_HELD_CHUNKS];
static unsigned h2_held_used;	// places ever handed out
static unsigned h2_held_nfree;
static unsigned *h2_held_free;	// h2_held_nfree of them
static uint64_t h2_held_seq;

static struct h2_held_slot *
h2_held_place(unsigned u)
{
	return (&h2_held_chunk[u / H2_HELD_CHUNK][u % H2_HELD_CHUNK]);
}

int64_t
h2_rx_held_total(void)
{
	return (h2_rx_held_all.load(std::memory_order_relaxed));
}

// A session past the table's size (a million connections) is left out:
// it never gives way.
void
h2_held_enlist(struct h2_sess *h2)
{
	struct h2_held_slot *hs = NULL;
	unsigned u;

	QCHECK_Z(pthread_mutex_lock(&h2_held_mtx));
	QCHECK_Z(h2->held_slot);
	if (h2_held_nfree > 0) {
		u = h2_held_free[--h2_held_nfree];
		hs = h2_held_place(u);
	} else if (h2_held_used < H2_HELD_CHUNK * H2_HELD_CHUNKS) {
		u = h2_held_used;
		if (u % H2_HELD_CHUNK == 0) {
			h2_held_chunk[u / H2_HELD_CHUNK] =
			    new struct h2_held_slot[H2_HELD_CHUNK]();
			for (unsigned v = 0; v < H2_HELD_CHUNK; v++)
				h2_held_place(u + v)->idx = u + v;
			h2_held_free = static_cast<unsigned *>(realloc(
			    h2_held_free, (u + H2_HELD_CHUNK) *
			    sizeof *h2_held_free));
			QMISSING_NN(h2_held_free);
		}
		h2_held_used++;
		hs = h2_held_place(u);
	}
	if (hs != NULL) {
		QCHECK_Z(hs->h2);
		hs->h2 = h2;
		hs->seq = ++h2_held_seq;
		Lck_Lock(&h2->sess->mtx);
		hs->held.store(h2->rx_held, std::memory_order_relaxed);
		h2->held_slot = hs;
		Lck_Unlock(&h2->sess->mtx);
	}
	QCHECK_Z(pthread_mutex_unlock(&h2_held_mtx));
}

void
h2_held_delist(struct h2_sess *h2)
{
	struct h2_held_slot *hs;

	QCHECK_Z(pthread_mutex_lock(&h2_held_mtx));
	Lck_Lock(&h2->sess->mtx);
	hs = h2->held_slot;
	h2->held_slot = NULL;
	Lck_Unlock(&h2->sess->mtx);
	if (hs != NULL) {
		QCHECK(hs->h2 == h2);
		hs->h2 = NULL;
		hs->held.store(0, std::memory_order_relaxed);
		h2_held_free[h2_held_nfree++] = hs->idx;
	}
	QCHECK_Z(pthread_mutex_unlock(&h2_held_mtx));
}

// d more (or less) held by a stream, in its session's count, the count of
// sessions that hold some, the gauge and, unless the caller took it there
// already, the worker's count. Session lock held.
static void
h2_held_add(struct h2_sess *h2, struct h2_req *r2, int64_t d, int all)
{
	int64_t old = h2->rx_held;

	r2->rx_held += d;
	h2_st(h2->rx_held, old + d);
	QCHECK(r2->rx_held >= 0 && h2->rx_held >= 0);
	if (old == 0 && d > 0)
		h2_rx_holders.fetch_add(1, std::memory_order_relaxed);
	else if (old > 0 && old + d == 0)
		h2_rx_holders.fetch_sub(1, std::memory_order_relaxed);
	if (h2->held_slot != NULL)
		h2->held_slot->held.store(old + d, std::memory_order_relaxed);
	if (all)
		h2_rx_held_all.fetch_add(d, std::memory_order_relaxed);
	if (QSC_C_main != NULL)
		(void)__atomic_fetch_add(&QSC_C_main->h2_rx_held, (uint64_t)d,
		    __ATOMIC_RELAXED);
}

// A connection's fair share of h2_rxbuf_held_max: the total divided by
// the connections that hold bodies (this one among them).
static int64_t
h2_held_fair(const struct h2_sess *h2)
{
	int64_t n = h2_rx_holders.load(std::memory_order_relaxed);

	if (h2 != NULL && h2->rx_held == 0)
		n++;
	return ((int64_t)PAR(h2_rxbuf_held_max) / std::max<int64_t>(n, 1));
}

// The window a stream has open, at most the one we advertised.  Session
// lock held.
static int64_t
h2_open_window(const struct h2_sess *h2, const struct h2_req *r2)
{
	return (std::clamp<int64_t>(r2->r_window, 0,
	    h2->local_settings.initial_window_size));
}

// What a stream waiting for a task holds: its ring, or what it holds and
// may still send into its window if that is more. A window beyond the
// one we advertised (the protocol's, until the client acknowledges our
// SETTINGS) is bounded by the connection's first window instead, which
// opens again only for bytes no waiting stream keeps. Session lock held.
static int64_t
h2_held_of(const struct h2_sess *h2, const struct h2_req *r2)
{
	const struct h2_rxbuf *rxb = r2->rxbuf;
	int64_t used = 0, size = 0, w = 0;

	if (!r2->waiting)
		return (0);
	if (rxb != NULL) {
		used = (int64_t)(rxb->head - rxb->tail);
		size = rxb->size;
	}
	if (r2->state == H2_S_OPEN)
		w = h2_open_window(h2, r2);
	return (std::max(size, used + w));
}

// The stream's share in the session's and the worker's count brought up
// to date. Session lock held.
static void
h2_held_update(struct h2_sess *h2, struct h2_req *r2)
{
	int64_t d;

	Lck_AssertHeld(&h2->sess->mtx);
	d = h2_held_of(h2, r2) - r2->rx_held;
	if (d == 0)
		return;
	h2_held_add(h2, r2, d, 1);
}

// The bound a request of window w would pass if it waited now, the
// worker's count at total; null if none. Past h2_rxbuf_held_max the
// connection is still sure of its fair share, at most an eighth of its own
// bound and at least the one window. Session lock held.
static const char *
h2_held_over(const struct h2_sess *h2, int64_t w, int64_t total)
{
	int64_t sure;

	if (h2->rx_held + w > h2->rx_held_max)
		return ("h2_rxbuf_held_conn");
	if (total + w <= (int64_t)PAR(h2_rxbuf_held_max))
		return (NULL);
	sure = std::max(w, std::min(h2_held_fair(h2), h2->rx_held_max / 8));
	return (h2->rx_held + w > sure ? "h2_rxbuf_held_max" : NULL);
}

// Whether a request whose body is still coming may wait for a task: the
// window it has from the start must fit what its connection may hold for
// such bodies, and what the worker may hold, unless the connection holds
// less than what it is sure of: its fair share, at most an eighth of its
// own bound and at least the one window. If so it is counted, taken from
// the worker's count at once so that other connections cannot take it
// too, and null is returned, *give_way set when the connections that hold
// the most have to give back what passes the worker's bound; if not, the
// name of the bound it would pass. Session lock held.
static const char *
h2_held_refuses(struct h2_sess *h2, struct h2_req *r2, int *give_way)
{
	int64_t w = h2_open_window(h2, r2);
	int64_t cur, lim = (int64_t)PAR(h2_rxbuf_held_max);
	const char *bound;

	QCHECK(!r2->waiting && r2->rx_held == 0);
	if (w == 0)
		return (NULL);
	cur = h2_rx_held_all.load(std::memory_order_relaxed);
	do {
		bound = h2_held_over(h2, w, cur);
		if (bound != NULL)
			return (bound);
		if (cur + w > lim)
			break;
	} while (!h2_rx_held_all.compare_exchange_weak(cur, cur + w,
	    std::memory_order_relaxed));
	if (cur + w > lim) {
		h2_rx_held_all.fetch_add(w, std::memory_order_relaxed);
		*give_way = 1;
	}
	h2_held_add(h2, r2, w, 0);
	return (NULL);
}

static void h2_unwait(struct h2_sess *h2, struct h2_req *r2);

// The newest requests waiting on a connection that holds more than its
// fair share, taken off the wait until it holds no more or the worker's
// count is within lim again: their rings go back, counted at once, and
// the receive thread refuses them (REFUSED_STREAM: the client may send
// them again). No more is taken than that, so that what is given back
// goes to the connection it was given way for. Returns how many. The
// list's lock held, not the session's.
static int
h2_held_shed(struct h2_sess *h2, int64_t fair, int64_t lim)
{
	struct h2_req *r2, *prev;
	int n = 0;

	Lck_Lock(&h2->sess->mtx);
	for (r2 = QTAILQ_LAST(&h2->waitq, h2_sess::h2_waitq_head);
	    r2 != NULL && h2->rx_held > fair && h2_rx_held_total() > lim;
	    r2 = prev) {
		prev = QTAILQ_PREV(r2, h2_sess::h2_waitq_head, wait_list);
		if (r2->rx_held == 0)
			continue;
		h2_unwait(h2, r2);
		r2->gave_way = 1;
		QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Gave way for "
		    "h2_rxbuf_held_max", r2->stream);
		n++;
	}
	if (n > 0)
		h2_st(h2->do_sweep, 1);
	Lck_Unlock(&h2->sess->mtx);
	return (n);
}

// Past h2_rxbuf_held_max for a connection that held less than it is sure
// of, the connections that hold more than their fair share give way, the
// one that came last first, until the worker's count is within the bound
// again (receive thread of the connection that passed it, its session
// lock not held).
static void
h2_held_give_way(const struct h2_sess *self)
{
	struct h2_held_slot *hs, *last;
	int64_t fair, lim = (int64_t)PAR(h2_rxbuf_held_max);
	unsigned u;

	QCHECK_Z(pthread_mutex_lock(&h2_held_mtx));
	while (h2_rx_held_total() > lim) {
		fair = h2_held_fair(NULL);
		last = NULL;
		for (u = 0; u < h2_held_used; u++) {
			hs = h2_held_place(u);
			if (hs->h2 != NULL && hs->h2 != self &&
			    hs->held.load(std::memory_order_relaxed) > fair &&
			    (last == NULL || hs->seq > last->seq))
				last = hs;
		}
		if (last == NULL || h2_held_shed(last->h2, fair, lim) == 0)
			break;
	}
	QCHECK_Z(pthread_mutex_unlock(&h2_held_mtx));
}

// How far a stream whose body a task reads has its window opened again:
// up to the full window less what its ring holds. Session lock held.
// The reader (all 0) opens it only once it owes the client half the full
// window (or a whole h2_rx_window_increment): a client that sends a byte
// a frame gets a WINDOW_UPDATE for every half window, not for every read,
// and one that sends large frames still has half a window in flight
// while the reader catches up.
static uint32_t
h2_rx_reopen(const struct h2_sess *h2, struct h2_req *r2, int all)
{
	const struct h2_rxbuf *rxb = r2->rxbuf;
	int64_t used, incr;

	if (r2->state != H2_S_OPEN || r2->waiting || r2->gave_way ||
	    r2->r_window >= PAR(h2_rx_window_low_water))
		return (0);
	used = rxb != NULL ? (int64_t)(rxb->head - rxb->tail) : 0;
	incr = (int64_t)h2->rx_window_full - used - r2->r_window;
	if (!all && incr < std::min<int64_t>(h2->rx_window_full / 2,
	    PAR(h2_rx_window_increment)))
		return (0);
	incr = std::min<int64_t>(PAR(h2_rx_window_increment), incr);
	if (incr <= 0)
		return (0);
	r2->r_window += incr;
	return ((uint32_t)incr);
}

/* The least ring a stream waiting for a task starts with. */
#define H2_RING_MIN	1024
/* DATA payloads up to this many bytes go into their ring under the lock. */
#define H2_COPY_LOCKED	256

/*--------------------------------------------------------------------
 * Records.
 */

// A frame names its stream by id: a client with many streams open (or
// many bodies trickling in) must not cost a walk over all their records,
// each on a workspace of its own, for every frame. Client stream ids are
// odd and rise, so the id's half, spread by a multiplier, is the hash.
static uint32_t
h2_stidx_home(const struct h2_stidx *idx, uint32_t id)
{
	return ((uint32_t)((id >> 1) * 0x9e3779b1U) >> (32 - idx->bits));
}

static void
h2_stidx_place(struct h2_stidx *idx, uint32_t id, struct h2_req *r2)
{
	uint32_t mask = (1U << idx->bits) - 1, i;

	for (i = h2_stidx_home(idx, id); idx->slot[i].r2 != NULL;
	    i = (i + 1) & mask)
		QCHECK(idx->slot[i].id != id);
	idx->slot[i].id = id;
	idx->slot[i].r2 = r2;
}

void
h2_stidx_put(struct h2_stidx *idx, struct h2_req *r2)
{
	struct h2_stslot *old = idx->slot;
	uint32_t u, n_old = idx->slot != NULL ? 1U << idx->bits : 0;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	if (old == NULL || (idx->n + 1) * 2 > n_old) {
		idx->bits = old == NULL ? 4 : idx->bits + 1;
		QCHECK(idx->bits < 32);
		idx->slot = static_cast<struct h2_stslot *>(
		    calloc(1U << idx->bits, sizeof *idx->slot));
		QMISSING_NN(idx->slot);
		for (u = 0; u < n_old; u++)
			if (old[u].r2 != NULL)
				h2_stidx_place(idx, old[u].id, old[u].r2);
		free(old);
	}
	h2_stidx_place(idx, r2->stream, r2);
	idx->n++;
}

struct h2_req *
h2_stidx_get(const struct h2_stidx *idx, uint32_t stream)
{
	uint32_t mask, i;

	if (idx->slot == NULL)
		return (NULL);
	mask = (1U << idx->bits) - 1;
	for (i = h2_stidx_home(idx, stream); idx->slot[i].r2 != NULL;
	    i = (i + 1) & mask)
		if (idx->slot[i].id == stream)
			return (idx->slot[i].r2);
	return (NULL);
}

// Taken out, and the slots after it that probed past it moved back, so
// that no lookup stops short at the hole.
void
h2_stidx_del(struct h2_stidx *idx, const struct h2_req *r2)
{
	uint32_t mask, i, j, k;

	QCHECK_NN(idx->slot);
	mask = (1U << idx->bits) - 1;
	for (i = h2_stidx_home(idx, r2->stream); idx->slot[i].r2 != r2;
	    i = (i + 1) & mask)
		QCHECK_NN(idx->slot[i].r2);
	for (j = i;;) {
		j = (j + 1) & mask;
		if (idx->slot[j].r2 == NULL)
			break;
		k = h2_stidx_home(idx, idx->slot[j].id);
		// j stays where it is when its home lies in (i, j]
		if (i <= j ? (i < k && k <= j) : (i < k || k <= j))
			continue;
		idx->slot[i] = idx->slot[j];
		i = j;
	}
	idx->slot[i].id = 0;
	idx->slot[i].r2 = NULL;
	QCHECK(idx->n > 0);
	idx->n--;
}

void
h2_stidx_fini(struct h2_stidx *idx)
{
	QCHECK_Z(idx->n);
	free(idx->slot);
	idx->slot = NULL;
	idx->bits = 0;
}

// Off the queue of requests waiting for a task. Session lock held.
static void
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
	h2_held_update(h2, r2);
}

// Whether the bound on the threads that wait on the client lets a request
// have a task now. One whose body is still coming holds two while it
// comes: its task and the backend fetch that reads the body. A complete
// one waits on nothing but its origin, as an HTTP/1 connection would, and
// is held back only while tasks of the connection wait for the client's
// window and the bound is reached. Session lock held.
static int
h2_cw_admits_body(const struct h2_sess *h2, int body, unsigned lim)
{
	if (lim == 0 || h2->cw_threads == 0)
		return (1);
	if (body)
		return ((unsigned)h2->cw_threads + 2 <= lim);
	// a task not begun yet may be about to wait for the window too
	return (h2->cw_window == 0 || (unsigned)(h2->cw_threads +
	    h2_ld(h2->tasks_pending)) < lim);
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
// starting requests (they take it then). Session lock held.
static int
h2_must_wait(const struct h2_sess *h2, int body, unsigned lim, qtim_dur delay,
    qtim_real now)
{
	return (!h2_cw_admits_body(h2, body, lim) ||
	    (h2->stream_tasks > 0 && delay > 0 && (now - h2->t_task < delay ||
	    h2_ld(h2->tasks_pending) > 0 ||
	    (h2->stream_waiting > 0 && h2_first_admitted(h2, lim) != NULL))));
}

// A task for r2, charged to the bound while its body comes. Session lock
// held.
static void
h2_task_take(struct h2_sess *h2, struct h2_req *r2, qtim_real now)
{
	r2->tasked = 1;
	h2->stream_tasks++;
	r2->scheduled = 1;
	h2->t_task = now;
	h2->r2_task = r2;
	r2->pending = 1;
	std::atomic_ref<int>(h2->tasks_pending).fetch_add(1);
	if (r2->state == H2_S_OPEN) {
		r2->cw = 2;
		h2->cw_threads += 2;
	}
}

void
h2_cw_release(struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(r2->cw >= 0 && h2->cw_threads >= r2->cw);
	h2->cw_threads -= r2->cw;
	if (r2->cw_win) {
		QCHECK(h2->cw_window > 0);
		h2->cw_window--;
	}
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
	r2->scheduled = 0;
	r2->tasked = 0;
	QCHECK(h2->stream_tasks > 0);
	h2->stream_tasks--;
	h2_cw_release(h2, r2);
	h2_pending_done(h2, r2);
}

struct h2_req *
h2_new_req(struct h2_sess *h2, unsigned stream, struct req *req)
{
	struct h2_req *r2;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	if (req == NULL)
		req = Req_New(h2->sess);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	r2 = static_cast<struct h2_req *>(WS_Alloc(req->ws, sizeof *r2));
	QCHECK_NN(r2);
	memset(r2, 0, sizeof *r2);
	r2->magic = H2_REQ_MAGIC;
	r2->h2sess = h2;
	r2->stream = stream;
	r2->req = req;
	// The connection's window, and a stream's until the client has our
	// SETTINGS, are the protocol's.
	r2->r_window = stream != 0 && h2->rx_acked ?
	    h2->local_settings.initial_window_size :
	    H2_proto_settings.initial_window_size;
	r2->t_window = h2->remote_settings.initial_window_size;
	req->transport_priv = r2;
	Lck_Lock(&h2->sess->mtx);
	if (stream != 0) {
		r2->counted = 1;
		h2->open_streams++;
	}
	QTAILQ_INSERT_TAIL(&h2->streams, r2, list);
	h2_stidx_put(&h2->stidx, r2);
	Lck_Unlock(&h2->sess->mtx);
	h2->refcnt++;
	return (r2);
}

// A ring's storage back to its stevedore; the lock not held.
static void
h2_rxbuf_free(struct worker *wrk, struct h2_rxbuf *rxb)
{
	struct stv_buffer *stvbuf;

	QCHECK_OBJ_NN(rxb, H2_RXBUF_MAGIC);
	stvbuf = rxb->stvbuf;
	// none: on its request's workspace, which goes with the request
	if (stvbuf == NULL)
		return;
	STV_FreeBuf(wrk, &stvbuf);
	QCHECK(stvbuf == NULL);
}

void
h2_ring_free(struct worker *wrk, struct h2_req *r2)
{
	struct h2_rxbuf *rxb = r2->rxbuf;

	if (rxb == NULL)
		return;
	r2->rxbuf = NULL;
	h2_rxbuf_free(wrk, rxb);
}

void
h2_del_req(struct worker *wrk, struct h2_req *r2)
{
	struct h2_sess *h2;
	struct sess *sp;
	struct req *req;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(!r2->scheduled);
	QCHECK(r2->cw == 0);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	sp = h2->sess;
	Lck_Lock(&sp->mtx);
	QCHECK(h2->refcnt > 0);
	h2->refcnt--;
	QTAILQ_REMOVE(&h2->streams, r2, list);
	h2_stidx_del(&h2->stidx, r2);
	if (r2->waiting)
		h2_unwait(h2, r2);
	// a stream that never sent its end still holds its slot
	if (r2->counted) {
		QCHECK(h2->open_streams > 0);
		h2->open_streams--;
		r2->counted = 0;
	}
	QCHECK(r2->rx_held == 0);
	QCHECK(r2->rx_rdbuf == NULL && r2->rx_oldbuf == NULL);
	Lck_Unlock(&sp->mtx);

	QCAST_OBJ_NN(req, r2->req, REQ_MAGIC);
	QCHECK(!WS_IsReserved(req->ws));
	h2_ring_free(wrk, r2);
	Req_Cleanup(sp, wrk, req);
	if (FEATURE(FEATURE_BUSY_STATS_RATE))
		WRK_AddStat(wrk);
	Req_Release(req);
}

void
h2_kill_req(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    h2_error h2e)
{
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK_NN(h2e);
	Lck_Lock(&h2->sess->mtx);
	QSLb(h2->qsl, SLT_Debug, "KILL st=%u state=%d sched=%d", r2->stream,
	    r2->state, r2->scheduled);
	if (r2->counted) {
		QCHECK(h2->open_streams > 0);
		h2->open_streams--;
		r2->counted = 0;
	}
	if (r2->error == NULL)
		h2_st(r2->error, h2e);
	if (r2->scheduled) {
		if (r2->cond != NULL)
			QCHECK_Z(pthread_cond_signal(r2->cond));
		Lck_Unlock(&h2->sess->mtx);
		return;
	}
	// Taken off the wait with the lock held: an ending task must not
	// start it while it is being deleted.
	if (r2->waiting)
		h2_unwait(h2, r2);
	if (r2->state == H2_S_OPEN && h2->new_req == r2->req) {
		(void)h2h_decode_fini(h2);
		h2->new_req = NULL;
	}
	Lck_Unlock(&h2->sess->mtx);
	h2_del_req(wrk, r2);
}

/*--------------------------------------------------------------------
 * Header blocks.
 */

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

// A block that no request will be made for: decoded all the same, so that
// the table follows the client; the stream is refused once it is whole.
static h2_error
h2_refused_block(struct h2_sess *h2, const uint8_t *p, size_t l, int start)
{
	h2_error h2e;

	if (start)
		h2h_decode_init_discard(h2, h2->discard, sizeof h2->discard);
	h2e = h2h_decode_bytes(h2, p, l);
	if (h2e == NULL && !(h2->rxf_flags & H2FF_HEADERS_END_HEADERS)) {
		h2->refused_stream = h2->rxf_stream;
		return (NULL);
	}
	h2->refused_stream = 0;
	if (h2e == NULL)
		h2e = h2h_decode_fini(h2);
	else
		(void)h2h_decode_fini(h2);
	if (h2e == NULL || !h2e->connection)
		h2e = h2_block_charge(h2);
	if (h2e != NULL && h2e->connection)
		return (h2e);
	return (H2SE_REFUSED_STREAM);
}

// A request with more fields than a client may send (400), or fields
// longer than a head may be (431): refused as on HTTP/1, on its stream
// alone. Its fields are gone, so nothing runs for it; a body still coming
// is declined with NO_ERROR.
static h2_error
h2_refuse_head(struct worker *wrk, struct h2_sess *h2, struct req *req,
    struct h2_req *r2, uint16_t status)
{
	struct qsb *qsb;
	h2_error h2e = NULL;

	QSLb(req->qsl, SLT_RespProtocol, "HTTP/2.0");
	QSLb(req->qsl, SLT_RespStatus, "%u", (unsigned)status);
	QSLb(req->qsl, SLT_RespReason, "%s",
	    http_Status2Reason(status, NULL));
	req->err_code = status;
	if (status == 400)
		wrk->stats->client_req_400++;
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	h2_enc_status(qsb, status);
	QCHECK_Z(QSB_finish(qsb));
	H2_Send_Get(wrk, h2, h2->req0);
	H2_Send_Frame(wrk, h2, H2_F_HEADERS,
	    H2FF_HEADERS_END_HEADERS | H2FF_HEADERS_END_STREAM,
	    (uint32_t)QSB_len(qsb), r2->stream, QSB_data(qsb));
	H2_Send_Rel(h2, h2->req0);
	req->acct.resp_hdrbytes += QSB_len(qsb);
	QSB_destroy(&qsb);
	if (req->req_body_status != BS_NONE)
		h2e = H2SE_NO_ERROR;
	h2_kill_req(wrk, h2, r2, H2SE_NO_ERROR);
	return (h2e);
}

static h2_error
h2_end_headers(struct worker *wrk, struct h2_sess *h2, struct req *req,
    struct h2_req *r2)
{
	h2_error h2e, e;
	ssize_t cl;
	const char *m;
	int too_many, too_large;
	const char *bound;
	unsigned lim;
	uint32_t incr;
	qtim_dur delay;
	qtim_real now;
	enum task_prio prio;
	int give_way = 0;

	QCHECK(r2->state == H2_S_OPEN);
	too_many = h2->decode->too_many;
	too_large = h2->decode->too_large;
	h2e = h2h_decode_fini(h2);
	h2->new_req = NULL;
	// A block taken as a request is bounded by the header limits and
	// paid for by its response; one that is not pays for its expansion.
	if (h2e != NULL && !h2e->connection) {
		e = h2_block_charge(h2);
		if (e != NULL)
			h2e = e;
	}
	// A spent budget ends the connection before the stream's own 400.
	if (h2e == H2SE_ENHANCE_YOUR_CALM && too_many)
		return (h2_refuse_head(wrk, h2, req, r2, 400));
	if (h2e == H2SE_ENHANCE_YOUR_CALM && too_large)
		return (h2_refuse_head(wrk, h2, req, r2, 431));
	if (h2e != NULL) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "HPACK/FINI %s", h2e->name);
		Lck_Unlock(&h2->sess->mtx);
		h2_kill_req(wrk, h2, r2, h2e);
		return (h2e);
	}

	if (req->t_first == 0 || isnan(req->t_first)) {
		req->t_first = req->t_req;
		req->t_prev = req->t_req;
	}
	QSLb_ts(req->qsl, "Req", req->t_first, &req->t_prev, req->t_req);
	http_CollectHdrSep(req->http, H_Cookie, "; ");

	cl = http_GetContentLength(req->http);
	QCHECK(cl >= -2);
	if (cl == -2) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "Non-parseable Content-Length");
		Lck_Unlock(&h2->sess->mtx);
		h2_kill_req(wrk, h2, r2, H2SE_PROTOCOL_ERROR);
		return (H2SE_PROTOCOL_ERROR);
	}

	if (req->req_body_status != NULL) {
		QCHECK(req->req_body_status == BS_NONE);
		Lck_Lock(&h2->sess->mtx);
		r2->state = H2_S_CLOS_REM;
		Lck_Unlock(&h2->sess->mtx);
		if (cl > 0)
			return (H2CE_PROTOCOL_ERROR);
	} else {
		req->req_body_status = cl == -1 ? BS_EOF : BS_LENGTH;
	}
	req->htc->content_length = cl;

	h2e = NULL;
	if (req->http->hd[HTTP_HDR_METHOD].b == NULL) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "Missing :method");
		Lck_Unlock(&h2->sess->mtx);
		h2e = H2SE_PROTOCOL_ERROR;
	} else if (req->http->hd[HTTP_HDR_URL].b == NULL) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "Missing :path");
		Lck_Unlock(&h2->sess->mtx);
		h2e = H2SE_PROTOCOL_ERROR;
	} else {
		QCHECK_NN(req->http->hd[HTTP_HDR_PROTO].b);
		m = req->http->hd[HTTP_HDR_METHOD].b;
		if (!strcmp(m, "CONNECT")) {
			// A CONNECT names no scheme and no path; one that
			// does is malformed, never a request to forward.
			Lck_Lock(&h2->sess->mtx);
			QSLb(h2->qsl, SLT_BogoHeader,
			    "CONNECT with :scheme or :path");
			Lck_Unlock(&h2->sess->mtx);
			h2e = H2SE_PROTOCOL_ERROR;
		} else if (req->http->hd[HTTP_HDR_URL].b[0] == '*' &&
		    strcmp(m, "OPTIONS")) {
			Lck_Lock(&h2->sess->mtx);
			QSLb(h2->qsl, SLT_BogoHeader,
			    "Illegal :path pseudo-header");
			Lck_Unlock(&h2->sess->mtx);
			h2e = H2SE_PROTOCOL_ERROR;
		}
	}
	if (h2e != NULL) {
		// Nothing will run for it: gone at once, not at the sweep.
		h2_kill_req(wrk, h2, r2, h2e);
		return (h2e);
	}

	QCHECK(req->req_step == R_STP_TRANSPORT);
	QCL_TaskEnter(req->privs);
	QCL_TaskEnter(req->top->privs);
	req->task.func = h2_do_req;
	req->task.priv = req;
	lim = PAR(h2_max_stream_tasks);
	delay = PAR(h2_stream_task_delay);
	now = delay > 0 ? QTIM_real() : 0;
	r2->t_rx = h2->sess->t_idle;
	Lck_Lock(&h2->sess->mtx);
	if (h2_must_wait(h2, r2->state == H2_S_OPEN, lim, delay, now)) {
		// Beyond the bound, its task starts once the client has sent
		// what the connection's tasks wait for, or one of them ends:
		// a client that sends or reads slowly holds no more threads
		// than that. Within it, the tasks that keep starting requests
		// take it too, saving a thread's wake-up for each; the
		// receive thread gives it a task of its own once they stop
		// doing so. A body that would wait beyond what the connection
		// and the worker hold for bodies without a task is refused:
		// the window it has from the start cannot be taken back.
		bound = r2->state == H2_S_OPEN ? h2_held_refuses(h2, r2,
		    &give_way) : NULL;
		if (bound != NULL) {
			QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Hit %s",
			    r2->stream, bound);
			r2->state = H2_S_CLOSED;
			Lck_Unlock(&h2->sess->mtx);
			h2_del_req(wrk, r2);
			return (H2SE_REFUSED_STREAM);
		}
		r2->waiting = 1;
		h2->stream_waiting++;
		if (r2->state == H2_S_OPEN)
			h2->waiting_body++;
		QTAILQ_INSERT_TAIL(&h2->waitq, r2, wait_list);
		h2_held_update(h2, r2);
		if (delay > 0 && h2_first_admitted(h2, lim) != NULL)
			h2_spill_arm(h2, now, delay);
		Lck_Unlock(&h2->sess->mtx);
		if (give_way)
			h2_held_give_way(h2);
		return (NULL);
	}
	h2_task_take(h2, r2, now);
	// Its task reads the body: the whole window at once.
	incr = h2_rx_reopen(h2, r2, 1);
	prio = h2_task_prio(r2);
	Lck_Unlock(&h2->sess->mtx);
	if (incr > 0)
		h2_send_winupd(wrk, h2, h2->req0, r2->stream, incr);
	if (Pool_Task(h2->sess->pool, &req->task, prio) == 0)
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

// A piece of a stream's header block, and its end when END_HEADERS (the
// same flag on HEADERS and CONTINUATION) is set.
static h2_error
h2_block_bytes(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    const uint8_t *p, size_t l, const char *what)
{
	h2_error h2e;

	h2e = h2h_decode_bytes(h2, p, l);
	if (h2e != NULL) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "HPACK(%s) %s", what, h2e->name);
		Lck_Unlock(&h2->sess->mtx);
		(void)h2h_decode_fini(h2);
		// new_req stays: the table cannot follow the client now, and
		// the next frame ends the connection
		h2_del_req(wrk, r2);
		return (h2e);
	}
	if (h2->rxf_flags & H2FF_HEADERS_END_HEADERS)
		return (h2_end_headers(wrk, h2, r2->req, r2));
	return (NULL);
}

// Padding and priority in front of a HEADERS block: the block's bytes, or
// a protocol error.
static h2_error
h2_headers_payload(const struct h2_sess *h2, const uint8_t **pp, size_t *lp)
{
	const uint8_t *p = h2->rxf_data;
	size_t l = h2->rxf_len;
	size_t pad;

	if (h2->rxf_flags & H2FF_HEADERS_PADDED) {
		if (l < 1)
			return (H2CE_PROTOCOL_ERROR);
		pad = *p;
		if (pad + 1 > l)
			return (H2CE_PROTOCOL_ERROR);
		p++;
		l -= pad + 1;
	}
	if (h2->rxf_flags & H2FF_HEADERS_PRIORITY) {
		if (l < 5)
			return (H2CE_PROTOCOL_ERROR);
		p += 5;
		l -= 5;
	}
	*pp = p;
	*lp = l;
	return (NULL);
}

// Whether a new request whose body is still coming would have to wait on
// the connection beyond what bodies that wait may hold (as h2_end_headers
// decides once its block is decoded, h2_held_refuses counting nothing):
// a client that opens a hundred uploads at once past the bounds has most
// of them refused, and each would cost a request made, decoded into and
// given back. Logged as there. Receive thread, the lock not held.
static int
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
	if (w > 0 && h2_must_wait(h2, 1, lim, delay, now))
		bound = h2_held_over(h2, w, h2_rx_held_total());
	if (bound != NULL)
		QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Hit %s",
		    h2->rxf_stream, bound);
	Lck_Unlock(&h2->sess->mtx);
	return (bound != NULL);
}

h2_error
h2_rx_headers(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	struct req *req;
	const uint8_t *p;
	size_t l;
	h2_error h2e;
	qtim_real now;
	int full;

	if (r2 == NULL) {
		if (h2->rxf_stream <= h2->highest_stream)
			return (H2CE_PROTOCOL_ERROR);
		Lck_Lock(&h2->sess->mtx);
		full = (uint32_t)h2->open_streams >=
		    h2->local_settings.max_concurrent_streams;
		if (full)
			QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Hit maximum "
			    "number of concurrent streams", h2->rxf_stream);
		Lck_Unlock(&h2->sess->mtx);
		if (full) {
			// The id is used up all the same: DATA the client
			// sent before it saw the refusal is for a closed
			// stream, not an idle one, and the id cannot open
			// a stream later.
			h2->highest_stream = h2->rxf_stream;
			h2e = h2_headers_payload(h2, &p, &l);
			if (h2e != NULL)
				return (h2e);
			return (h2_refused_block(h2, p, l, 1));
		}
		h2->highest_stream = h2->rxf_stream;
		// One that would be refused once its block is decoded is
		// refused on its first frame: no request is made for it.
		if (!(h2->rxf_flags & H2FF_HEADERS_END_STREAM) &&
		    h2_refused_early(h2)) {
			h2e = h2_headers_payload(h2, &p, &l);
			if (h2e != NULL)
				return (h2e);
			return (h2_refused_block(h2, p, l, 1));
		}
		r2 = h2_new_req(h2, h2->rxf_stream, NULL);
	}
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	if (r2->state != H2_S_IDLE)
		return (H2CE_PROTOCOL_ERROR);

	QCAST_OBJ_NN(req, r2->req, REQ_MAGIC);
	Lck_Lock(&h2->sess->mtx);
	r2->state = H2_S_OPEN;
	Lck_Unlock(&h2->sess->mtx);
	req->qsl->wid = QXID_Get(wrk, QXID_CLIENTMARKER);
	QSLb(req->qsl, SLT_Begin, "req %ju rxreq",
	    (uintmax_t)QXID_Ident(h2->sess->qxid));
	Lck_Lock(&h2->sess->mtx);
	QSLb(h2->qsl, SLT_Link, "req %ju rxreq",
	    (uintmax_t)QXID_Ident(req->qsl->wid));
	Lck_Unlock(&h2->sess->mtx);
	h2->new_req = req;
	req->sp = h2->sess;
	req->transport = &HTTP2_transport;
	now = QTIM_real();
	req->t_first = now;
	req->t_req = now;
	req->t_prev = now;
	QSLb_ts(req->qsl, "Start", req->t_first, &req->t_prev, now);
	req->acct.req_hdrbytes += h2->rxf_len;
	// The head is logged whole once received, the protocol with it.
	HTTP_Setup(req->http, req->ws, NULL, SLT_ReqMethod);
	http_SetH(req->http, HTTP_HDR_PROTO, "HTTP/2.0");
	req->http->qsl = req->qsl;
	req->http->protover = 20;
	h2h_decode_init(h2);

	h2e = h2_headers_payload(h2, &p, &l);
	if (h2e != NULL)
		return (h2e);
	if (h2->rxf_flags & H2FF_HEADERS_END_STREAM)
		req->req_body_status = BS_NONE;
	return (h2_block_bytes(wrk, h2, r2, p, l, "hdr"));
}

h2_error
h2_rx_continuation(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	struct req *req;

	if (h2->refused_stream != 0) {
		if (h2->rxf_stream != h2->refused_stream || r2 != NULL)
			return (H2CE_PROTOCOL_ERROR);
		return (h2_refused_block(h2, h2->rxf_data, h2->rxf_len, 0));
	}
	if (r2 == NULL || r2->state != H2_S_OPEN || r2->req != h2->new_req)
		return (H2CE_PROTOCOL_ERROR);
	QCAST_OBJ_NN(req, r2->req, REQ_MAGIC);
	req->acct.req_hdrbytes += h2->rxf_len;
	return (h2_block_bytes(wrk, h2, r2, h2->rxf_data, h2->rxf_len,
	    "cont"));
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
	struct req *req;
	enum task_prio prio = TASK_QUEUE_STR;

	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	h2->t_spill = 0;
	// Without a delay every request the bound lets in starts at once.
	do {
		r2 = NULL;
		Lck_Lock(&h2->sess->mtx);
		// A task given that has not begun yet (the pool's threads
		// are busy) is not followed by another.
		if (h2->stream_waiting > 0 && (h2->stream_tasks == 0 ||
		    (now - h2->t_task >= delay &&
		    (delay == 0 || h2_ld(h2->tasks_pending) == 0))))
			r2 = h2_next_waiting(h2, now, lim);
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
		QCAST_OBJ_NN(req, r2->req, REQ_MAGIC);
		if (Pool_Task(h2->sess->pool, &req->task, prio) != 0)
			h2_waiting_refused(h2, r2);
	} while (delay == 0);
}

// Runs a request that waited on its session: on this thread once the
// current task returns, as a task of its own only if the thread has
// another task to run next.
static void
h2_run_waiting(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    enum task_prio prio)
{
	struct req *req;

	QCAST_OBJ_NN(req, r2->req, REQ_MAGIC);
	if (wrk->task.func == NULL) {
		wrk->task.func = req->task.func;
		wrk->task.priv = req->task.priv;
		return;
	}
	if (Pool_Task(h2->sess->pool, &req->task, prio) != 0)
		h2_waiting_refused(h2, r2);
}

void
h2_do_req(struct worker *wrk, void *priv)
{
	struct req *req;
	struct h2_req *r2, *next = NULL;
	struct h2_sess *h2;
	uint32_t incr = 0;
	qtim_real now;
	enum task_prio prio = TASK_QUEUE_STR;

	QCAST_OBJ_NN(req, static_cast<struct req *>(priv), REQ_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(req->transport_priv),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	h2_pending_done(h2, r2);
	THR_SetRequest(req);
	req->err_code = 0;
	CNT_Embark(wrk, req);
	if (CNT_Request(req) == REQ_FSM_DISEMBARK) {
		THR_SetRequest(NULL);
		return;
	}
	wrk->stats->client_req++;
	QCHECK(!WS_IsReserved(req->ws));
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
	QCHECK(req->top->qcl0 == NULL);
	now = PAR(h2_stream_task_delay) > 0 ? QTIM_real() : NAN;
	Lck_Lock(&h2->sess->mtx);
	// A session that ends waits for its streams' tasks to end.
	if (h2->cond != NULL)
		QCHECK_Z(pthread_cond_signal(h2->cond));
	r2->scheduled = 0;
	r2->state = H2_S_CLOSED;
	h2_st(h2->do_sweep, 1);
	h2_cw_release(h2, r2);
	if (r2->tasked) {
		r2->tasked = 0;
		QCHECK(h2->stream_tasks > 0);
		h2->stream_tasks--;
		// A thread given to a waiting request while the others were
		// slow goes back once another task is starting requests again.
		if (h2->stream_tasks == 0 || h2->r2_task == r2 || isnan(now) ||
		    now - h2->t_task >= PAR(h2_stream_task_delay))
			next = h2_next_waiting(h2, now,
			    PAR(h2_max_stream_tasks));
	}
	// A body it is to read may come whole while its task starts.
	if (next != NULL) {
		incr = h2_rx_reopen(h2, next, 1);
		prio = h2_task_prio(next);
	}
	Lck_Unlock(&h2->sess->mtx);
	THR_SetRequest(NULL);
	if (next == NULL)
		return;
	if (incr > 0)
		h2_send_winupd(wrk, h2, next, next->stream, incr);
	h2_run_waiting(wrk, h2, next, prio);
}

/*--------------------------------------------------------------------
 * Request bodies.
 */

static void
h2_wake(const struct h2_req *r2)
{
	if (r2->cond != NULL)
		QCHECK_Z(pthread_cond_signal(r2->cond));
}

// The reader a DATA frame left to be woken (receive thread, session lock
// held); a stream gone meanwhile has none.
static void
h2_rx_wake_locked(struct h2_sess *h2)
{
	struct h2_req *r2;

	if (h2->rx_wake == 0)
		return;
	r2 = h2_stidx_get(&h2->stidx, h2->rx_wake);
	h2->rx_wake = 0;
	if (r2 != NULL)
		h2_wake(r2);
}

// Bytes into the ring from position off (in), or out of it, wrapping at
// its size; the caller owns that span.
static void
h2_ring_copy(struct h2_rxbuf *rxb, uint64_t off, const void *buf, uint64_t l,
    int in)
{
	uint8_t *b = static_cast<uint8_t *>(const_cast<void *>(buf));
	uint64_t n;

	while (l > 0) {
		n = std::min<uint64_t>(l, rxb->size - off % rxb->size);
		if (in)
			memcpy(rxb->data + off % rxb->size, b, n);
		else
			memcpy(b, rxb->data + off % rxb->size, n);
		b += n;
		off += n;
		l -= n;
	}
}

static h2_error
h2_data_fail(struct h2_sess *h2, struct h2_req *r2, h2_error h2e,
    const char *msg)
{
	Lck_AssertHeld(&h2->sess->mtx);
	if (msg != NULL)
		QSLb(h2->qsl, SLT_Debug, "H2: stream %u: %s", r2->stream, msg);
	h2_st(r2->error, h2e);
	h2_wake(r2);
	return (h2e);
}

// len bytes of a request's workspace for a ring, when the workspace has
// room to spare for the request beyond them; never marked overflowed.
static struct h2_rxbuf *
h2_ring_on_ws(struct ws *ws, size_t len)
{
	unsigned u;
	void *p;

	u = WS_ReserveAll(ws);
	if (u < 4 * len) {
		WS_Release(ws, 0);
		return (NULL);
	}
	p = WS_Reservation(ws);
	WS_Release(ws, (unsigned)len);
	return (static_cast<struct h2_rxbuf *>(p));
}

// A ring for what the stream holds and len more bytes: the first, or a
// larger one that takes over the bytes of the last. For a stream whose
// task reads the body it is as large as what the stream holds and may
// still send, so it grows with the window. A stream waiting for a task
// may send no more than its share, and mostly sends less (a client of a
// hundred slow uploads sends a byte or so on each): its ring grows with
// the bytes, twice what it holds at each step, up to the share (a larger
// window that the client has not seen our SETTINGS for yet grows it as
// the bytes come too). A ring its reader copies out of goes once the copy
// is done. Called and returns with the session lock held; the receive
// thread alone replaces a ring.
static h2_error
h2_ring_grow(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    uint64_t len, int end)
{
	struct h2_rxbuf *rxb, *old = r2->rxbuf;
	struct stv_buffer *stvbuf;
	uint64_t used, need, sz, pos, n;
	int64_t w;
	size_t bsz;

	used = old != NULL ? old->head - old->tail : 0;
	need = used + len;
	QCHECK((int64_t)len <= r2->r_window);
	w = r2->r_window;
	if (r2->waiting)
		w = std::min<int64_t>(w, h2->local_settings.initial_window_size);
	sz = end ? need : std::max(need, used + (uint64_t)std::max<int64_t>(
	    w, 0));
	if (r2->waiting && !end)
		sz = std::max(need, std::min(sz, std::max<uint64_t>(
		    H2_RING_MIN, 2 * need)));
	sz = std::min<uint64_t>(sz, UINT32_MAX - sizeof *rxb);
	// The first small ring of a request that waits for a task is taken
	// from its own workspace, which no one else uses before a task
	// takes it (and none can while the lock is held): a hundred such
	// streams of a connection would each have the heap grown for it.
	rxb = NULL;
	stvbuf = NULL;
	if (old == NULL && r2->waiting && sz <= H2_RING_MIN &&
	    !WS_IsReserved(r2->req->ws))
		rxb = h2_ring_on_ws(r2->req->ws, sz + sizeof *rxb);
	if (rxb == NULL) {
		Lck_Unlock(&h2->sess->mtx);
		stvbuf = STV_AllocBuf(wrk, stv_h2_rxbuf, sz + sizeof *rxb);
		Lck_Lock(&h2->sess->mtx);
		QCHECK(r2->rxbuf == old);
		if (stvbuf == NULL)
			return (H2SE_INTERNAL_ERROR);
		rxb = static_cast<struct h2_rxbuf *>(STV_GetBufPtr(stvbuf,
		    &bsz));
		QCHECK(bsz >= sz + sizeof *rxb);
	}
	QCHECK(((uintptr_t)rxb & 7) == 0);
	memset(rxb, 0, sizeof *rxb);
	rxb->magic = H2_RXBUF_MAGIC;
	rxb->size = (uint32_t)sz;
	rxb->stvbuf = stvbuf;
	r2->rxbuf = rxb;
	if (old == NULL)
		return (NULL);
	// The reader only moves the tail, under the lock: what it has not
	// taken yet comes along, at the same positions.
	QCHECK_OBJ_NN(old, H2_RXBUF_MAGIC);
	for (pos = old->tail; pos < old->head; pos += n) {
		n = std::min<uint64_t>(old->head - pos,
		    old->size - pos % old->size);
		h2_ring_copy(rxb, pos, old->data + pos % old->size, n, 1);
	}
	rxb->tail = old->tail;
	rxb->head = old->head;
	if (r2->rx_rdbuf == old) {
		QCHECK(r2->rx_oldbuf == NULL);
		r2->rx_oldbuf = old;
		return (NULL);
	}
	Lck_Unlock(&h2->sess->mtx);
	h2_rxbuf_free(wrk, old);
	Lck_Lock(&h2->sess->mtx);
	return (NULL);
}

// A DATA frame for a stream: into its ring. *kept: the bytes a stream
// waiting for a task keeps of it. Session lock held, and held again at
// the end.
static h2_error
h2_rx_data_stream(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    int64_t *kept)
{
	struct h2_rxbuf *rxb;
	uint32_t incr = 0;
	uint64_t l, off;
	h2_error h2e;
	int64_t cl;
	int64_t len;
	uint8_t *src;

	Lck_AssertHeld(&h2->sess->mtx);
	if (r2->state == H2_S_CLOS_REM || r2->state == H2_S_CLOSED) {
		h2_st(r2->error, H2SE_STREAM_CLOSED);
		h2_wake(r2);
		return (H2SE_STREAM_CLOSED);
	}
	if (h2_ld(h2->error) != NULL || r2->error != NULL) {
		h2_wake(r2);
		h2e = h2_ld(h2->error);
		return (h2e != NULL ? h2e : r2->error);
	}
	// Refused at the next sweep: what still comes for it is dropped.
	if (r2->gave_way)
		return (NULL);

	src = h2->rxf_data;
	len = h2->rxf_len;
	if (h2->rxf_flags & H2FF_DATA_PADDED) {
		if (h2->rxf_len == 0 || *src >= h2->rxf_len)
			return (h2_data_fail(h2, r2, H2CE_PROTOCOL_ERROR,
			    "Padding larger than frame length"));
		len = h2->rxf_len - *src - 1;
		src++;
	}

	cl = r2->req->htc->content_length;
	if (cl >= 0) {
		l = r2->rxbuf != NULL ? r2->rxbuf->head : 0;
		if (l + (uint64_t)len > (uint64_t)cl ||
		    ((h2->rxf_flags & H2FF_DATA_END_STREAM) &&
		    l + (uint64_t)len != (uint64_t)cl))
			return (h2_data_fail(h2, r2, H2SE_PROTOCOL_ERROR,
			    "Received data and Content-Length mismatch"));
	}

	if ((int64_t)h2->rxf_len > r2->r_window)
		return (h2_data_fail(h2, r2, H2SE_FLOW_CONTROL_ERROR,
		    "Exceeded stream receive window"));

	if (len == 0) {
		// Padding alone took the window: opened again, as far as it
		// was, when nothing is left to read that would open it.
		r2->r_window -= h2->rxf_len;
		incr = 0;
		if (r2->r_window == 0 && (r2->rxbuf == NULL ||
		    r2->rxbuf->head == r2->rxbuf->tail)) {
			incr = r2->waiting ?
			    h2->local_settings.initial_window_size :
			    h2->rx_window_full;
			r2->r_window = incr;
		}
		h2_held_update(h2, r2);
		if (incr > 0) {
			Lck_Unlock(&h2->sess->mtx);
			h2_send_winupd(wrk, h2, h2->req0, r2->stream, incr);
			Lck_Lock(&h2->sess->mtx);
		}
	} else {
		rxb = r2->rxbuf;
		h2->rxf_plain = rxb != NULL &&
		    rxb->head - rxb->tail + (uint64_t)len <= rxb->size;
		if (!h2->rxf_plain) {
			h2e = h2_ring_grow(wrk, h2, r2, (uint64_t)len,
			    (h2->rxf_flags & H2FF_DATA_END_STREAM) != 0);
			if (h2e != NULL)
				return (h2_data_fail(h2, r2, h2e,
				    "Failed to allocate request body buffer"));
		}
		rxb = r2->rxbuf;
		QCHECK_OBJ_NN(rxb, H2_RXBUF_MAGIC);
		QCHECK((uint64_t)len <= rxb->size - (rxb->head - rxb->tail));
		off = rxb->head;
		// The reader reads below the head alone: a large frame is
		// copied without the lock, a few bytes cost less than
		// letting it go and taking it again.
		if (len > H2_COPY_LOCKED) {
			Lck_Unlock(&h2->sess->mtx);
			h2_ring_copy(rxb, off, src, (uint64_t)len, 1);
			Lck_Lock(&h2->sess->mtx);
		} else
			h2_ring_copy(rxb, off, src, (uint64_t)len, 1);
		r2->r_window -= h2->rxf_len;
		rxb->head += (uint64_t)len;
		if (r2->waiting)
			*kept = len;
		else
			h2->t_rxbody = h2->sess->t_idle;
		h2_held_update(h2, r2);
		r2->t_rx = h2->sess->t_idle;
	}
	if (h2->rxf_flags & H2FF_DATA_END_STREAM) {
		r2->t_rx = h2->sess->t_idle;
		if (r2->waiting && r2->state == H2_S_OPEN) {
			QCHECK(h2->waiting_body > 0);
			h2->waiting_body--;
		}
		r2->state = H2_S_CLOS_REM;
		h2_held_update(h2, r2);
		// The client has sent all it owes: its task waits on no one
		// but the origin now, and a waiting request may take its
		// place (or, complete now itself, start).
		if (r2->cw > 0 && !r2->cw_win)
			h2_cw_release(h2, r2);
		if (h2->stream_waiting > 0)
			h2->t_spill = h2->sess->t_idle;
	}
	// Its reader is woken once for what the frames read so far bring,
	// not for each: a client that sends a byte a frame would have it
	// wake, take the lock and read a byte for every frame.
	if (r2->cond != NULL && h2->rx_wake != r2->stream) {
		h2_rx_wake_locked(h2);
		h2->rx_wake = r2->stream;
	}
	return (NULL);
}

void
h2_rx_wake(struct h2_sess *h2)
{
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	if (h2->rx_wake == 0)
		return;
	Lck_Lock(&h2->sess->mtx);
	h2_rx_wake_locked(h2);
	Lck_Unlock(&h2->sess->mtx);
}

h2_error
h2_rx_data(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	int64_t kept = 0;
	uint32_t incr = 0;
	h2_error h2e = NULL;

	// Every DATA frame counts against the connection window, whatever
	// becomes of its stream: the client counts it too.
	Lck_Lock(&h2->sess->mtx);
	if (h2->rxf_uncounted)
		h2_rx_count(h2, H2_F_DATA);
	if ((int64_t)h2->rxf_len > h2->req0->r_window) {
		QSLb(h2->qsl, SLT_Debug,
		    "H2: stream %u: Exceeded connection receive window",
		    h2->rxf_stream);
		if (r2 != NULL) {
			h2_st(r2->error, H2CE_FLOW_CONTROL_ERROR);
			h2_wake(r2);
		}
		Lck_Unlock(&h2->sess->mtx);
		return (H2CE_FLOW_CONTROL_ERROR);
	}
	h2->req0->r_window -= h2->rxf_len;

	// One hold of the lock for the frame: a client that sends a byte a
	// frame would have it taken and given back a few times a byte.
	if (r2 != NULL)
		h2e = h2_rx_data_stream(wrk, h2, r2, &kept);
	if (h2e != NULL && h2e->connection) {
		Lck_Unlock(&h2->sess->mtx);
		h2->rxf_plain = 0;
		return (h2e);
	}

	// Until the client has our SETTINGS its streams each have the
	// protocol's window: once the streams waiting for a task hold more
	// than the bounds allow, the connection's opens again only for what
	// none of them keeps, so that they hold no more than its first
	// window beyond. It is opened once half of that window is spent, not
	// for every frame: a client that opens a hundred streams at once and
	// sends a byte on each would have a WINDOW_UPDATE written for each.
	if (!h2->rx_acked) {
		h2->rx_owed += h2->rxf_len - (h2->rx_held > h2->rx_held_max ||
		    h2_rx_held_total() > (int64_t)PAR(h2_rxbuf_held_max) ?
		    (uint32_t)kept : 0);
		if (h2->req0->r_window <
		    (int64_t)H2_proto_settings.initial_window_size / 2) {
			incr = h2->rx_owed;
			h2->rx_owed = 0;
		}
	} else if (h2->req0->r_window < PAR(h2_rx_window_low_water))
		incr = PAR(h2_rx_window_increment);
	h2->req0->r_window += incr;
	Lck_Unlock(&h2->sess->mtx);
	if (incr > 0 || h2e != NULL)
		h2->rxf_plain = 0;
	if (incr > 0)
		h2_send_winupd(wrk, h2, h2->req0, 0, incr);
	return (h2e);
}

void
h2_rx_acked(struct worker *wrk, struct h2_sess *h2)
{
	struct h2_req *r2;
	uint32_t incr;
	int64_t d;

	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	if (h2->rx_acked)
		return;
	h2->rx_acked = 1;
	d = (int64_t)h2->local_settings.initial_window_size -
	    (int64_t)H2_proto_settings.initial_window_size;
	Lck_Lock(&h2->sess->mtx);
	// Only this thread adds or removes records, so the next one stays
	// while the lock is let go to write.
	QTAILQ_FOREACH(r2, &h2->streams, list) {
		if (r2 == h2->req0)
			continue;
		r2->r_window += d;
		h2_held_update(h2, r2);
		incr = h2_rx_reopen(h2, r2, 1);
		if (incr == 0)
			continue;
		Lck_Unlock(&h2->sess->mtx);
		h2_send_winupd(wrk, h2, h2->req0, r2->stream, incr);
		Lck_Lock(&h2->sess->mtx);
	}
	// What was owed goes now, in this update or one of its own.
	incr = h2->rx_owed;
	h2->rx_owed = 0;
	if (h2->req0->r_window + incr < PAR(h2_rx_window_low_water))
		incr = std::max<uint32_t>(incr, PAR(h2_rx_window_increment));
	h2->req0->r_window += incr;
	Lck_Unlock(&h2->sess->mtx);
	if (incr > 0)
		h2_send_winupd(wrk, h2, h2->req0, 0, incr);
}

static enum qfp_status
h2_qfp_body(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *lp)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct h2_rxbuf *rxb, *old;
	struct worker *wrk;
	enum qfp_status st;
	uint64_t have, l;
	uint32_t incr;
	uint8_t *dst = static_cast<uint8_t *>(ptr);
	qtim_dur tmo;
	qtim_real deadline, now;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(qfe->priv1),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, qc->wrk, WORKER_MAGIC);
	QCHECK_NN(lp);

	tmo = h2->sess->timeout_idle;
	if (isnan(tmo))
		tmo = PAR(timeout_idle);
	// Frames that bring no body (empty DATA, padding, the window's
	// acknowledgement) wake the reader without putting the time off.
	deadline = QTIM_real() + tmo;

	Lck_Lock(&h2->sess->mtx);
	r2->cond = &wrk->cond;
	while (1) {
		rxb = r2->rxbuf;
		have = rxb != NULL ? rxb->head - rxb->tail : 0;
		if (h2_ld(h2->error) != NULL || r2->error != NULL) {
			r2->cond = NULL;
			Lck_Unlock(&h2->sess->mtx);
			*lp = 0;
			qfe->priv2 = 1;
			return (QFP_ERROR);
		}
		if ((r2->state == H2_S_CLOS_REM || r2->state == H2_S_CLOSED) &&
		    have <= (uint64_t)*lp) {
			st = QFP_END;
			break;
		}
		if (have > 0) {
			st = QFP_OK;
			break;
		}
		// Nothing to read: what the client is owed is its own.
		incr = h2_rx_reopen(h2, r2, 0);
		if (incr > 0) {
			Lck_Unlock(&h2->sess->mtx);
			h2_send_winupd(wrk, h2, r2, r2->stream, incr);
			Lck_Lock(&h2->sess->mtx);
			continue;
		}
		now = QTIM_real();
		if (now >= deadline) {
			r2->cond = NULL;
			Lck_Unlock(&h2->sess->mtx);
			*lp = 0;
			// failed: the stream is reset when the body ends
			qfe->priv2 = 1;
			return (QFP_Error(qc, "H2: stream %u: Hit "
			    "timeout_idle reading its body", r2->stream));
		}
		(void)Lck_CondWaitTimeout(&wrk->cond, &h2->sess->mtx,
		    deadline - now);
	}
	r2->cond = NULL;
	l = std::min<uint64_t>(have, (uint64_t)*lp);
	*lp = (ssize_t)l;
	if (l == 0) {
		Lck_Unlock(&h2->sess->mtx);
		return (st);
	}
	// The receive thread may put a larger ring in its place meanwhile:
	// this one stays until the copy is done.
	r2->rx_rdbuf = rxb;
	Lck_Unlock(&h2->sess->mtx);

	h2_ring_copy(rxb, rxb->tail, dst, l, 0);

	Lck_Lock(&h2->sess->mtx);
	r2->rx_rdbuf = NULL;
	old = r2->rx_oldbuf;
	r2->rx_oldbuf = NULL;
	rxb = r2->rxbuf;
	QCHECK_OBJ_NN(rxb, H2_RXBUF_MAGIC);
	rxb->tail += l;
	QCHECK(rxb->tail <= rxb->head);
	incr = h2_rx_reopen(h2, r2, 0);
	Lck_Unlock(&h2->sess->mtx);
	if (old != NULL)
		h2_rxbuf_free(wrk, old);
	if (incr > 0)
		h2_send_winupd(wrk, h2, r2, r2->stream, incr);
	return (st);
}

static void
h2_qfp_body_fini(struct qfp_ctx *qc, struct qfp_entry *qfe)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct h2_rxbuf *rxb = NULL;
	struct worker *wrk;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(qfe->priv1),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, r2->req->wrk, WORKER_MAGIC);

	// Reset only when the stream itself failed the read (priv2): a body
	// its reader refused (over the program's limit) leaves the stream to
	// carry the program's answer.
	if (qc->failed && qfe->priv2) {
		H2_Send_Get(wrk, h2, r2);
		H2_Send_RST(wrk, h2, r2, r2->stream, H2SE_REFUSED_STREAM);
		H2_Send_Rel(h2, r2);
		Lck_Lock(&h2->sess->mtx);
		h2_st(r2->error, H2SE_REFUSED_STREAM);
		Lck_Unlock(&h2->sess->mtx);
	}
	Lck_Lock(&h2->sess->mtx);
	if ((r2->state == H2_S_CLOS_REM || r2->state == H2_S_CLOSED) &&
	    r2->rxbuf != NULL) {
		rxb = r2->rxbuf;
		r2->rxbuf = NULL;
	}
	Lck_Unlock(&h2->sess->mtx);
	if (rxb != NULL)
		h2_rxbuf_free(wrk, rxb);
}

const struct qfp H2_BODY[1] = {{
	.name =		"H2_BODY",
	.pull =		h2_qfp_body,
	.fini =		h2_qfp_body_fini,
}};

void
h2_req_body(struct req *req)
{
	struct qfp_entry *qfe;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	qfe = QFP_Push(req->qfc, H2_BODY);
	QCHECK_NN(qfe);
	qfe->priv1 = req->transport_priv;
}

/*--------------------------------------------------------------------
 * The sweep.
 */

// A stream the sweep ends without a task: refused, and gone. Called and
// returns with the session lock held.
static void
h2_sweep_refuse(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{

	Lck_Unlock(&h2->sess->mtx);
	h2_rst_hold(wrk, h2, r2->stream);
	h2_del_req(wrk, r2);
	Lck_Lock(&h2->sess->mtx);
}

h2_error
h2_sweep(struct worker *wrk, struct h2_sess *h2)
{
	struct h2_req *r2, *r22;
	h2_error ret, e;
	qtim_dur tmo;
	qtim_real now, since;
	int n;

	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	// Idle means no request running: a stream whose header block never
	// ends has no task and must not hold the connection open.
	ret = h2_ld(h2->error);
	tmo = h2->sess->timeout_idle;
	if (isnan(tmo))
		tmo = PAR(timeout_idle);
	now = QTIM_real();
	h2->t_sweep = now + 0.5;
	if (ret == NULL && now > h2->sess->t_idle + tmo) {
		n = 0;
		Lck_Lock(&h2->sess->mtx);
		QTAILQ_FOREACH(r2, &h2->streams, list)
			n += r2->scheduled + r2->waiting;
		Lck_Unlock(&h2->sess->mtx);
		if (n == 0)
			ret = H2CE_NO_ERROR;
	}
	h2_st(h2->do_sweep, 0);
	// One lock for the walk, let go only to write or delete: it runs
	// after every finished request, while the tasks want the same lock.
	// Only this thread adds or removes records, so the next one stays.
	Lck_Lock(&h2->sess->mtx);
	QTAILQ_FOREACH_SAFE(r2, &h2->streams, list, r22) {
		QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
		if (r2 == h2->req0) {
			QCHECK(r2->state == H2_S_IDLE);
			continue;
		}
		switch (r2->state) {
		case H2_S_CLOS_REM:
			if (!r2->scheduled && !r2->waiting) {
				h2_sweep_refuse(wrk, h2, r2);
				continue;
			}
			/* FALLTHROUGH */
		case H2_S_OPEN:
		case H2_S_CLOS_LOC:
			// A request waiting for a task whose body stopped
			// coming goes as a task's body read would, and its
			// ring with it, whether its window is open or spent.
			// One whose window is spent waits on us, not on the
			// client, while the bodies the connection's tasks
			// read still come: its time counts from the last of
			// those.
			if (r2->gave_way && !r2->scheduled) {
				h2_sweep_refuse(wrk, h2, r2);
				continue;
			}
			since = r2->t_rx;
			if (r2->r_window <= 0 && h2->t_rxbody > since)
				since = h2->t_rxbody;
			if (r2->waiting && r2->state == H2_S_OPEN &&
			    now > since + tmo) {
				QSLb(h2->qsl, SLT_Debug, "H2: stream %u: "
				    "Hit timeout_idle waiting for its body",
				    r2->stream);
				// off the wait first: an ending task must not
				// start it now
				h2_unwait(h2, r2);
				h2_sweep_refuse(wrk, h2, r2);
				continue;
			}
			e = h2_stream_tmo(h2, r2, h2->sess->t_idle);
			if (ret == NULL && e != NULL)
				ret = e;
			break;
		case H2_S_CLOSED:
			if (!r2->scheduled) {
				Lck_Unlock(&h2->sess->mtx);
				h2_del_req(wrk, r2);
				Lck_Lock(&h2->sess->mtx);
			}
			break;
		default:
			QWRONG("Wrong h2 stream state");
		}
	}
	Lck_Unlock(&h2->sess->mtx);
	return (ret);
}
