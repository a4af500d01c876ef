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

// What a connection that holds bodies counts besides their bytes: its
// streams' first rings and records, so that many connections holding a
// byte each still count for what they cost.
#define H2_HELD_ALLOW		(16 << 10)

// What a connection counts against h2_rxbuf_held_max: its bodies' bytes
// and, while it holds any, its allowance.
static int64_t
h2_held_charge(int64_t held)
{
	return (held > 0 ? held + H2_HELD_ALLOW : 0);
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
		hs->held.store(h2_held_charge(h2->rx_held),
		    std::memory_order_relaxed);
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
// sessions that hold some, the gauge and the worker's count, less what
// the caller took there already. Session lock held.
static void
h2_held_add(struct h2_sess *h2, struct h2_req *r2, int64_t d,
    int64_t taken)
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
		h2->held_slot->held.store(h2_held_charge(old + d),
		    std::memory_order_relaxed);
	h2_rx_held_all.fetch_add(h2_held_charge(old + d) -
	    h2_held_charge(old) - taken, std::memory_order_relaxed);
	if (QSC_C_main != NULL)
		(void)__atomic_fetch_add(&QSC_C_main->h2_rx_held, (uint64_t)d,
		    __ATOMIC_RELAXED);
}

// A connection's fair share of h2_rxbuf_held_max: the total divided by
// the connections that hold bodies (this one among them), its allowance
// with it.
static int64_t
h2_held_fair(const struct h2_sess *h2)
{
	int64_t n = h2_rx_holders.load(std::memory_order_relaxed);

	if (h2 != NULL && h2->rx_held == 0)
		n++;
	return ((int64_t)PAR(h2_rxbuf_held_max) / std::max<int64_t>(n, 1));
}

// The window a stream has open, at most the one we advertised, unless we
// opened it further as its body came (counted then). Session lock held.
static int64_t
h2_open_window(const struct h2_sess *h2, const struct h2_req *r2)
{
	if (r2->rx_grown > 0)
		return (std::max<int64_t>(r2->r_window, 0));
	return (std::clamp<int64_t>(r2->r_window, 0,
	    h2->local_settings.initial_window_size));
}

// What a stream waiting for a task holds: the bytes its client sent that
// no task has read, and what is left of the window we opened further for
// it because it sent (h2_held_grow). The window first advertised is a
// promise, not memory: a stream that sends nothing into it costs
// nothing, and what it sends is counted once it comes. Session lock
// held.
static int64_t
h2_held_of(const struct h2_req *r2)
{
	const struct h2_rxbuf *rxb = r2->rxbuf;
	int64_t n = 0;

	if (!r2->waiting)
		return (0);
	if (rxb != NULL)
		n = (int64_t)(rxb->head - rxb->tail);
	if (r2->state == H2_S_OPEN && r2->rx_grown > 0)
		n += std::clamp<int64_t>(r2->r_window, 0, r2->rx_grown);
	return (n);
}

// The stream's share in the session's and the worker's count brought up
// to date. Session lock held.
void
h2_held_update(struct h2_sess *h2, struct h2_req *r2)
{
	int64_t d;

	Lck_AssertHeld(&h2->sess->mtx);
	d = h2_held_of(r2) - r2->rx_held;
	if (d == 0)
		return;
	h2_held_add(h2, r2, d, 0);
}

// The bound a request of window w would pass if it waited now, the
// worker's count at total; null if none. A connection holds at most its
// own bound; past h2_rxbuf_held_max it is still sure of its fair share,
// at most an eighth of its own bound and at least the one window: the
// connections that hold the most are the ones refused. Session lock held.
static int
h2_held_worker_over(const struct h2_sess *h2, int64_t w, int64_t total)
{
	int64_t sure;

	if (total + w <= (int64_t)PAR(h2_rxbuf_held_max))
		return (0);
	sure = std::max(w, std::min(h2_held_fair(h2), h2->rx_held_max / 8));
	return (h2->rx_held + w > sure);
}

// (Against the connection's bound, the windows opened further as bodies
// came count apart, in rx_grown, as h2_held_grow bounds them.)
const char *
h2_held_over(const struct h2_sess *h2, int64_t w, int64_t total)
{
	if (std::max<int64_t>(h2->rx_held - h2->rx_grown, 0) + w >
	    h2->rx_held_max)
		return ("h2_rxbuf_held_conn");
	if (h2_held_worker_over(h2, w, total))
		return ("h2_rxbuf_held_max");
	return (NULL);
}

// What a waiting upload whose client waits on it, the connection's bound
// spent, must hold to be given a task of its own: a quarter of that bound,
// or, when more uploads than that share it, half of what each holds on
// the average, and at least the window first advertised. A client that
// sends many uploads strictly in turn spreads the bound over all of them
// and waits on each in turn: the one it waits on is the one it is
// sending. Each such thread has cost its client at least a window sent
// on that upload, never a byte, and only while the connection holds all
// its bound lets it; one it has not begun holds nothing and never gets
// one. Session lock held.
static int64_t
h2_promote_least(const struct h2_sess *h2, int64_t base)
{
	int64_t avg = h2->rx_held / std::max(2 * h2->waiting_body, 2);

	return (std::min(h2->rx_held_max / 4, std::max(base, avg)));
}

// A client sends an upload waiting for a task no more than the window we
// advertised for it, and may send its bodies in any order, or strictly in
// turn: one that waits for that window before it sends on the upload that
// has the task would wait on us for ever. So the window of an upload that
// waits is opened again as its body comes, once the client has sent half
// of it: to what its ring holds (at least the window advertised),
// doubling with the body, so that a body that fits comes whole and then
// runs as a complete request. What is opened so comes on top of the
// windows first advertised, at most as much again as the connection's
// bound, and counts as held from the moment it is opened (the client
// has shown it sends). While the worker's count is near
// h2_rxbuf_held_max, only a connection that holds less than it is sure
// of has its windows opened: the ones that hold the most wait. Less than
// half a window is not worth a frame.
//
// A client that has sent all its connection may hold this way and waits
// on the window of one of them (*stuck set) waits on us, not on itself:
// strictly in turn, it sends nothing more to the upload that has the
// task either. While the worker has room, that upload has a task of its
// own then (h2_promote), over h2_max_stream_tasks, once it holds what
// h2_promote_least asks.
uint32_t
h2_held_grow(struct h2_sess *h2, struct h2_req *r2, int *stuck)
{
	const struct h2_rxbuf *rxb = r2->rxbuf;
	int64_t base = h2->local_settings.initial_window_size;
	int64_t used, want, room, cur;
	int conn;

	Lck_AssertHeld(&h2->sess->mtx);
	*stuck = 0;
	if (!r2->waiting || r2->state != H2_S_OPEN || r2->gave_way ||
	    !h2->rx_acked || base == 0 || r2->r_window > base / 2)
		return (0);
	used = rxb != NULL ? (int64_t)(rxb->head - rxb->tail) : 0;
	want = std::max(base, used) - std::max<int64_t>(r2->r_window, 0);
	// the protocol's largest window
	want = std::min<int64_t>(want, INT32_MAX - std::max<int64_t>(
	    r2->r_window, 0));
	// what its connection's bound leaves
	room = h2->rx_held_max - h2->rx_grown;
	conn = want > room;
	want = std::min(want, room);
	cur = h2_rx_held_total();
	if (want < base / 2 || want <= 0) {
		*stuck = conn && r2->r_window <= 0 &&
		    used >= h2_promote_least(h2, base) &&
		    !h2_held_worker_over(h2, base, cur);
		return (0);
	}
	// taken from the worker's count at once, so that other connections
	// cannot take it too
	do {
		if (h2_held_worker_over(h2, want, cur))
			return (0);
	} while (!h2_rx_held_all.compare_exchange_weak(cur, cur + want,
	    std::memory_order_relaxed));
	r2->r_window += want;
	r2->rx_grown += want;
	h2->rx_grown += want;
	h2_held_add(h2, r2, h2_held_of(r2) - r2->rx_held, want);
	return ((uint32_t)want);
}

// Whether a request whose body is still coming may wait for a task: what
// its connection holds and the window it has from the start must fit the
// connection's bound, and the worker's unless the connection holds less
// than it is sure of. Nothing is counted until its body comes. Null if
// so, else the name of the bound it would pass. Session lock held.
const char *
h2_held_refuses(struct h2_sess *h2, struct h2_req *r2)
{
	int64_t w = h2_open_window(h2, r2);

	QCHECK(!r2->waiting && r2->rx_held == 0);
	if (w == 0)
		return (NULL);
	return (h2_held_over(h2, w, h2_rx_held_total()));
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
	    r2 != NULL && h2_held_charge(h2->rx_held) > fair &&
	    h2_rx_held_total() > lim;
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

// Past h2_rxbuf_held_max, the connections that hold more than their fair
// share give way, the one that came last first, until the worker's count
// is within the bound again; one that holds less never does (receive
// thread of the connection whose body passed it, its session lock not
// held). One look at a time: a receive thread that finds another looking
// goes on, the other gives back what passes.
void
h2_held_give_way(void)
{
	struct h2_held_slot *hs, *last;
	int64_t fair, lim = (int64_t)PAR(h2_rxbuf_held_max);
	unsigned u;

	if (pthread_mutex_trylock(&h2_held_mtx) != 0)
		return;
	while (h2_rx_held_total() > lim) {
		fair = h2_held_fair(NULL);
		last = NULL;
		for (u = 0; u < h2_held_used; u++) {
			hs = h2_held_place(u);
			if (hs->h2 != NULL &&
			    hs->held.load(std::memory_order_relaxed) > fair &&
			    (last == NULL || hs->seq > last->seq))
				last = hs;
		}
		if (last == NULL || h2_held_shed(last->h2, fair, lim) == 0)
			break;
	}
	QCHECK_Z(pthread_mutex_unlock(&h2_held_mtx));
}
