// HTTP/2 request bodies that wait for a task: what they hold, per
// connection and over the worker, and the connections that give way when
// the worker's bound is passed.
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

// The window a stream has open, at most the one we advertised, unless we
// opened it further from the bounds (counted then). Session lock held.
static int64_t
h2_open_window(const struct h2_sess *h2, const struct h2_req *r2)
{
	if (r2->rx_grown > 0)
		return (std::max<int64_t>(r2->r_window, 0));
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
void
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
const char *
h2_held_over(const struct h2_sess *h2, int64_t w, int64_t total)
{
	int64_t sure;

	int64_t held = h2->rx_held - h2->rx_grown;

	if (held + w > h2->rx_held_max)
		return ("h2_rxbuf_held_conn");
	if (total + w <= (int64_t)PAR(h2_rxbuf_held_max))
		return (NULL);
	sure = std::max(w, std::min(h2_held_fair(h2), h2->rx_held_max / 8));
	return (held + w > sure ? "h2_rxbuf_held_max" : NULL);
}

// A client sends an upload waiting for a task no more than the window we
// advertised for it, and may send its bodies in any order, or strictly in
// turn: one that waits for that window before it sends on the upload that
// has the task would wait on us for ever. So the window of an upload that
// waits is opened again, once the client has sent half of it: to what its
// ring holds (at least the window advertised), doubling with the body, so
// that a body that fits comes whole and then runs as a complete request.
// What is opened so comes on top of the windows first advertised, which
// stay sure for every stream the connection may open: at most as much
// again as the connection's bound, and never past the worker's (no
// connection gives way for this). Less than half a window is not worth a
// frame: the client waits then, as the bounds mean it to.
uint32_t
h2_held_grow(struct h2_sess *h2, struct h2_req *r2)
{
	const struct h2_rxbuf *rxb = r2->rxbuf;
	int64_t base = h2->local_settings.initial_window_size;
	int64_t lim = (int64_t)PAR(h2_rxbuf_held_max);
	int64_t used, want, cur, d;

	Lck_AssertHeld(&h2->sess->mtx);
	if (!r2->waiting || r2->state != H2_S_OPEN || r2->gave_way ||
	    !h2->rx_acked || base == 0 || r2->r_window > base / 2)
		return (0);
	used = rxb != NULL ? (int64_t)(rxb->head - rxb->tail) : 0;
	want = std::max(base, used) - std::max<int64_t>(r2->r_window, 0);
	want = std::min(want, h2->rx_held_max - h2->rx_grown);
	// the protocol's largest window
	want = std::min<int64_t>(want, INT32_MAX - std::max<int64_t>(
	    r2->r_window, 0));
	cur = h2_rx_held_all.load(std::memory_order_relaxed);
	do {
		want = std::min(want, lim - cur);
		if (want < base / 2 || want <= 0)
			return (0);
	} while (!h2_rx_held_all.compare_exchange_weak(cur, cur + want,
	    std::memory_order_relaxed));
	r2->r_window += want;
	r2->rx_grown += want;
	h2->rx_grown += want;
	// (less than taken where padding left the ring larger than what it
	// holds and may still take)
	d = h2_held_of(h2, r2) - r2->rx_held;
	QCHECK(d <= want);
	if (d != want)
		h2_rx_held_all.fetch_add(d - want, std::memory_order_relaxed);
	h2_held_add(h2, r2, d, 0);
	return ((uint32_t)want);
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
const char *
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
void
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
