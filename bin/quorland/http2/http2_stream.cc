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

// The window an upload with a task has now, and the most it grows to.
static int64_t
h2_rx_full(const struct h2_sess *h2, const struct h2_req *r2)
{
	return (std::max<int64_t>(h2->rx_window_full, r2->rx_full));
}

static int64_t
h2_rx_cap(const struct h2_sess *h2)
{
	return (std::min<int64_t>(std::max<int64_t>(h2->rx_window_full,
	    h2->rx_held_max), INT32_MAX / 2));
}

// How far a stream whose body a task reads has its window opened again:
// up to its full window less what its ring holds. Session lock held.
// The reader (all 0) opens it only once it owes the client half the full
// window (or a whole h2_rx_window_increment): a client that sends a byte
// a frame gets a WINDOW_UPDATE for every half window, not for every read,
// and one that sends large frames still has half a window in flight
// while the reader catches up. A client that has spent nearly all of its
// window (rx_spent) waits on it: its full window doubles at the next
// opening, up to what its connection may hold for bodies
// (h2_rxbuf_held_conn), so that an upload goes at the speed its task
// takes it, not a window per round trip (over a link with a round trip
// the client is not seen to spend it: h2_rtt_grow). A slow client never
// spends its window and keeps the first one, and the ring grows only
// with the bytes that come: as much as the bound while the origin takes
// them slower than the client sends.
uint32_t
h2_rx_reopen(const struct h2_sess *h2, struct h2_req *r2, int all)
{
	const struct h2_rxbuf *rxb = r2->rxbuf;
	int64_t used, incr, full, cap;

	if (r2->state != H2_S_OPEN || r2->waiting || r2->gave_way ||
	    r2->r_window >= PAR(h2_rx_window_low_water))
		return (0);
	used = rxb != NULL ? (int64_t)(rxb->head - rxb->tail) : 0;
	full = h2_rx_full(h2, r2);
	cap = h2_rx_cap(h2);
	if (!all && r2->rx_spent && full < cap) {
		full = std::min(2 * full, cap);
		r2->rx_full = full;
		r2->rx_spent = 0;
	}
	// A window grown past the first is opened again once an eighth of
	// it is owed: over a link with a round trip, half of it would stay
	// idle at the client while the rest came.
	incr = full - used - r2->r_window;
	if (!all && incr < std::min<int64_t>({full / 2, std::max<int64_t>(
	    h2->rx_window_full / 2, full / 8), PAR(h2_rx_window_increment)}))
		return (0);
	incr = std::min<int64_t>(PAR(h2_rx_window_increment), incr);
	if (incr <= 0)
		return (0);
	r2->r_window += incr;
	return ((uint32_t)incr);
}

// A body of a known length over the first window that gets its task as
// its head ends has as much window, up to what its connection may hold
// for bodies: over a link with a round trip it would otherwise go a window
// a round trip until the window had grown (h2_rtt_grow); its ring grows
// with what comes, not with the window. One that waited keeps the first
// window: the held bodies' bounds have had it send what they let it.
void
h2_rx_first(const struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	if (r2->state == H2_S_OPEN && r2->rx_cl > h2->rx_window_full)
		r2->rx_full = std::min<int64_t>(r2->rx_cl, h2_rx_cap(h2));
}

/* The least ring a stream waiting for a task starts with. */
#define H2_RING_MIN	1024
/* DATA payloads up to this many bytes go into their ring under the lock. */
#define H2_COPY_LOCKED	256

/*--------------------------------------------------------------------
 * Records.
 */

struct h2_req *
h2_new_req(struct h2_sess *h2, unsigned stream, struct req *req)
{
	struct h2_req *r2;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	// The connection's own record (stream 0) carries no request: its
	// windows and the sender's task are all it holds.
	if (req == NULL && stream != 0)
		req = Req_New(h2->sess);
	QCHECK(stream == 0 || req != NULL);
	if (req != NULL)
		QCHECK_OBJ(req, REQ_MAGIC);
	// Not on the request's workspace: a parked body's stream outlives
	// its request.
	r2 = static_cast<struct h2_req *>(calloc(1, sizeof *r2));
	QCHECK_NN(r2);
	r2->magic = H2_REQ_MAGIC;
	r2->h2sess = h2;
	r2->stream = stream;
	r2->req = req;
	// an upgraded request's head came over HTTP/1
	r2->t_first = req != NULL ? req->t_first : NAN;
	// The connection's window, and a stream's until the client has our
	// SETTINGS, are the protocol's.
	r2->r_window = stream != 0 && h2->rx_acked ?
	    h2->local_settings.initial_window_size :
	    H2_proto_settings.initial_window_size;
	r2->t_window = h2->remote_settings.initial_window_size;
	r2->rx_cl = -1;
	if (req != NULL)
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
void
h2_rxbuf_free(struct worker *wrk, struct h2_rxbuf *rxb)
{
	struct stv_buffer *stvbuf;

	QCHECK_OBJ_NN(rxb, H2_RXBUF_MAGIC);
	stvbuf = rxb->stvbuf;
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
h2_take(const struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(!r2->scheduled);
	r2->scheduled = 1;
}

void
h2_give_back(const struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(r2->scheduled);
	r2->scheduled = 0;
}

int
h2_unqueue(struct h2_sess *h2, struct h2_req *r2)
{
	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	if (r2->scheduled)
		return (1);
	if (r2->waiting)
		h2_unwait(h2, r2);
	if (h2_parked(r2)) {
		QTAILQ_REMOVE(&h2->parkq, r2, park_list);
		r2->park.state = H2P_DONE;
	}
	return (0);
}

void
h2_del_req(struct worker *wrk, struct h2_req *r2)
{
	struct h2_sess *h2;
	struct sess *sp;
	struct req *req;
	int kick;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	sp = h2->sess;
	Lck_Lock(&sp->mtx);
	// Found not held and taken out of the queues under the lock before
	// (h2_unqueue): no thread can have taken it since.
	QCHECK(!r2->scheduled && !r2->gated);
	QCHECK(!r2->waiting && !h2_parked(r2));
	QCHECK(r2->cw == 0);
	QCHECK(h2->refcnt > 0);
	h2->refcnt--;
	QTAILQ_REMOVE(&h2->streams, r2, list);
	h2_stidx_del(&h2->stidx, r2);
	kick = h2_park_uncount(h2, r2);
	// a stream that never sent its end still holds its slot
	if (r2->counted) {
		QCHECK(h2->open_streams > 0);
		h2->open_streams--;
		r2->counted = 0;
	}
	QCHECK(r2->rx_held == 0);
	QCHECK(r2->rx_rdbuf == NULL && r2->rx_oldbuf == NULL);
	Lck_Unlock(&sp->mtx);

	req = r2->req;
	h2_ring_free(wrk, r2);
	if (req == NULL) {
		// an upload that waited for a task and got none
		h2_head_drop(wrk, r2);
		// The connection is idle from when a parked body ended, as it
		// is from a request's last time stamp (Req_Cleanup): not from
		// the client's last frame, which may be older than timeout_idle
		// by the time a long download ends.
		if (r2->park_t_end > sp->t_idle)
			sp->t_idle = r2->park_t_end;
		h2_park_end(wrk, r2);
	} else {
		QCHECK_OBJ(req, REQ_MAGIC);
		QCHECK(!WS_IsReserved(req->ws));
		Req_Cleanup(sp, wrk, req);
		if (FEATURE(FEATURE_BUSY_STATS_RATE))
			WRK_AddStat(wrk);
		Req_Release(req);
	}
	// A task that gives back an object whose fetch runs on frees the
	// record too.
	if (r2->park.state == H2P_NONE || !h2_park_drop(wrk, h2, r2)) {
		QFINI_OBJ(r2);
		free(r2);
	}
	// A fetch that no longer counts lets waiting requests start; only
	// the receive thread is sure the session outlives the stream.
	if (kick && pthread_equal(h2->rxthr, pthread_self()))
		h2_sched_kick(wrk, h2);
}

void
h2_streams_stop(struct h2_sess *h2, h2_error e, int cut)
{
	struct h2_req *r2;

	Lck_AssertHeld(&h2->sess->mtx);
	QTAILQ_FOREACH(r2, &h2->streams, list) {
		if (cut && (r2 == h2->req0 || !r2->counted || r2->rst_sent))
			continue;
		if (r2->error == NULL)
			h2_st(r2->error, e);
		if (r2->cond != NULL)
			QCHECK_Z(pthread_cond_signal(r2->cond));
	}
	QCHECK_Z(pthread_cond_broadcast(&h2->winupd_cond));
}

void
h2_kill_req(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    h2_error h2e)
{
	struct h2_req *gated;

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
	// Held: its holder sees the error, gives it back, and the sweep
	// deletes it. Else taken out of the waitq and the parkq with the
	// lock held: an ending task must not start it, nor the sender send
	// from it, while it is being deleted.
	if (h2_unqueue(h2, r2)) {
		if (r2->cond != NULL)
			QCHECK_Z(pthread_cond_signal(r2->cond));
		// a request whose fetch waits on the gate runs on to its end
		// at once, not when a held-back fetch ends
		gated = h2_gate_kill(h2, r2);
		Lck_Unlock(&h2->sess->mtx);
		if (gated != NULL)
			h2_gate_run(h2, gated);
		return;
	}
	if (r2->state == H2_S_OPEN && r2->req != NULL &&
	    h2->new_req == r2->req) {
		(void)h2h_decode_fini(h2);
		h2->new_req = NULL;
	}
	Lck_Unlock(&h2->sess->mtx);
	h2_del_req(wrk, r2);
}

/*--------------------------------------------------------------------
 * Header blocks.
 */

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
	r2->rx_cl = cl;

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
	return (h2_admit(wrk, h2, r2));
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
	r2->t_first = now;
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
	// (an upload waiting without its request is no block's either)
	if (r2 == NULL || r2->state != H2_S_OPEN || r2->req == NULL ||
	    r2->req != h2->new_req)
		return (H2CE_PROTOCOL_ERROR);
	QCAST_OBJ_NN(req, r2->req, REQ_MAGIC);
	req->acct.req_hdrbytes += h2->rxf_len;
	return (h2_block_bytes(wrk, h2, r2, h2->rxf_data, h2->rxf_len,
	    "cont"));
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

// A ring for what the stream holds and len more bytes: the first, or a
// larger one that takes over the bytes of the last. It grows with the
// bytes, twice what it holds at each step, up to what the stream holds
// and may still send: a window opened wide is a promise, and a body whose
// reader keeps up holds little of it. A stream whose task reads the body
// starts with its first window (h2_initial_window_size); one waiting for
// a task may send no more than its share, and mostly sends less (a client
// of a hundred slow uploads sends a byte or so on each): its ring starts
// at a kilobyte (a larger window that the client has not seen our
// SETTINGS for yet grows it as the bytes come too). A ring its reader copies out of goes once the copy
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
	if (!end)
		sz = std::max(need, std::min(sz, std::max<uint64_t>(
		    r2->waiting ? H2_RING_MIN : h2->rx_window_full, 2 * need)));
	sz = std::min<uint64_t>(sz, UINT32_MAX - sizeof *rxb);
	Lck_Unlock(&h2->sess->mtx);
	stvbuf = STV_AllocBuf(wrk, stv_h2_rxbuf, sz + sizeof *rxb);
	Lck_Lock(&h2->sess->mtx);
	QCHECK(r2->rxbuf == old);
	if (stvbuf == NULL)
		return (H2SE_INTERNAL_ERROR);
	rxb = static_cast<struct h2_rxbuf *>(STV_GetBufPtr(stvbuf, &bsz));
	QCHECK(bsz >= sz + sizeof *rxb);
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

/*--------------------------------------------------------------------
 * Windows over a link with round trips.
 *
 * The reader opens an upload's window again once it owes the client part
 * of it (half of the first one), before the rest of it has come: over a
 * link with a round trip the client is never seen to spend it, and the
 * window would never grow from what DATA frames show (h2_rx_reopen), a
 * window a round trip. So the receive thread times the round trip with a
 * PING of ours, once an upload with a task has brought half of its first
 * window (and again a second after each answer while such an upload's
 * window may grow), and looks at what came on such an upload over each
 * stretch of a round trip or more (or less, once two thirds of its window
 * came within it): what came in a round trip at that pace is what the
 * window let the client send. Two thirds of the window or more: the
 * window held the client back, and it grows four times (twice at half or
 * more), up to what the connection may hold for bodies; less: the
 * client, or the link, is slower than the window, which stays. The
 * answer to our PING costs the client nothing from its budget.
 */

// Whether the PING answer in d is the one out (receive thread).
int
h2_rtt_answers(const struct h2_sess *h2, const uint8_t *d)
{
	uint64_t seq;

	if (!h2->rtt_out)
		return (0);
	memcpy(&seq, d, sizeof seq);
	return (seq == h2->rtt_seq);
}

void
h2_rtt_answered(struct h2_sess *h2)
{
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	h2->rtt_out = 0;
	// (at least a microsecond: 0 is "not yet")
	h2->rtt = std::max<qtim_dur>(QTIM_real() - h2->rtt_t0, 1e-6);
	h2->rtt_t0 = QTIM_real();
}

// Whether a PING goes out to time the round trip, for an upload with a
// task whose window may still grow and whose bytes just came: its
// payload, or 0. Receive thread, the session lock held.
static uint64_t
h2_rtt_start(struct h2_sess *h2, const struct h2_req *r2, qtim_real now)
{
	if (h2->rtt_out || (h2->rtt > 0 && now - h2->rtt_t0 < 1.0) ||
	    r2->rxbuf == NULL ||
	    (int64_t)r2->rxbuf->head < h2->rx_window_full / 2)
		return (0);
	h2->rtt_out = 1;
	h2->rtt_t0 = now;
	return (++h2->rtt_seq);
}

static void
h2_rtt_ping(struct worker *wrk, struct h2_sess *h2, uint64_t seq)
{
	uint8_t ping[8];

	memcpy(ping, &seq, sizeof ping);
	H2_Send_Get(wrk, h2, h2->req0);
	H2_Send_Frame(wrk, h2, H2_F_PING, 0, sizeof ping, 0, ping);
	H2_Send_Rel(h2, h2->req0);
}

// What came on an upload with a task over the last round trip or more,
// now that len more came: the window it is to grow by, added to it (0:
// none), and *ping set for a PING to time the round trip. Receive thread,
// the session lock held.
static uint32_t
h2_rtt_grow(struct h2_sess *h2, struct h2_req *r2, uint64_t len,
    uint64_t *ping)
{
	qtim_real now = h2->sess->t_idle;
	int64_t full, got, cap = h2_rx_cap(h2);
	double est;

	*ping = 0;
	full = h2_rx_full(h2, r2);
	if (r2->waiting || r2->state != H2_S_OPEN || r2->gave_way ||
	    r2->rxbuf == NULL || full >= cap)
		return (0);
	*ping = h2_rtt_start(h2, r2, now);
	// The first stretch begins with the upload's first bytes, before
	// the round trip is known: the first window the client sent at
	// once tells, as soon as it is.
	if (r2->rx_t_sample == 0 || now < r2->rx_t_sample) {
		r2->rx_t_sample = now;
		r2->rx_head_sample = r2->rxbuf->head - len;
	}
	if (h2->rtt == 0)
		return (0);
	// Two thirds of the window within less than a round trip need not
	// wait for the rest of it: the client sends at least that much in
	// one.
	got = (int64_t)(r2->rxbuf->head - r2->rx_head_sample);
	if (now - r2->rx_t_sample < h2->rtt) {
		if (3 * got < 2 * full)
			return (0);
		est = (double)got;
	} else
		est = (double)got * h2->rtt / (now - r2->rx_t_sample);
	r2->rx_t_sample = now;
	r2->rx_head_sample = r2->rxbuf->head;
	if (2 * est < (double)full)
		return (0);
	r2->rx_full = std::min(cap, 3 * est >= 2 * (double)full ? 4 * full :
	    2 * full);
	r2->rx_spent = 0;
	return (h2_rx_reopen(h2, r2, 0));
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
	uint64_t ping = 0;
	int stuck;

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

	cl = r2->rx_cl;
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
		if (r2->waiting) {
			*kept = len;
		} else {
			h2->t_rxbody = h2->sess->t_idle;
			// the client waits on the window now, unless the reader
			// is what is slow (h2_rx_reopen)
			if (r2->r_window < std::max<int64_t>(h2->rx_window_full,
			    r2->rx_full) / 4)
				r2->rx_spent = 1;
		}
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
	incr = h2_held_grow(h2, r2, &stuck);
	if (stuck)
		incr = h2_promote(h2, r2);
	else if (len > 0 && incr == 0)
		incr = h2_rtt_grow(h2, r2, (uint64_t)len, &ping);
	if (incr > 0 || stuck || ping != 0) {
		h2->rxf_plain = 0;
		Lck_Unlock(&h2->sess->mtx);
		if (incr > 0)
			h2_send_winupd(wrk, h2, h2->req0, r2->stream, incr);
		if (stuck)
			h2_promote_run(h2, r2);
		if (ping != 0)
			h2_rtt_ping(wrk, h2, ping);
		Lck_Lock(&h2->sess->mtx);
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
		// Bytes a task takes: the connection's window grows with
		// them as it does once the client has our SETTINGS, to what
		// the connection may hold for bodies once half of that is
		// spent, so that an upload begun at once does not spend its
		// first round trips on the protocol's window (the ACK comes a
		// round trip after our SETTINGS). Its waiting uploads may
		// keep no more of it than that bound.
		if (r2 != NULL && h2e == NULL && r2->scheduled &&
		    !r2->waiting && h2->req0->r_window + incr <
		    h2->rx_held_max / 2) {
			incr = (uint32_t)(h2->rx_held_max - h2->req0->r_window);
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
	// A body that waits for a task took the worker past what it holds
	// for such bodies: the connections that hold the most give way.
	if (kept > 0 && h2_rx_held_total() > (int64_t)PAR(h2_rxbuf_held_max))
		h2_held_give_way();
	return (h2e);
}

void
h2_rx_acked(struct worker *wrk, struct h2_sess *h2)
{
	struct h2_req *r2;
	uint32_t incr;
	int64_t d;
	int stuck;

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
		// A waiting upload that sent more than our window before it
		// knew of it is left below zero: the client sends nothing
		// more on it until we open it, as we do for one that spent
		// its window after our SETTINGS.
		stuck = 0;
		if (incr == 0 && r2->waiting) {
			incr = h2_held_grow(h2, r2, &stuck);
			if (stuck)
				incr = h2_promote(h2, r2);
		}
		if (incr == 0 && !stuck)
			continue;
		Lck_Unlock(&h2->sess->mtx);
		if (incr > 0)
			h2_send_winupd(wrk, h2, h2->req0, r2->stream, incr);
		if (stuck)
			h2_promote_run(h2, r2);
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
	// carry the program's answer. Its task has begun to take it:
	// REFUSED_STREAM would tell the client that nothing was processed and
	// that it may send it again.
	if (qc->failed && qfe->priv2) {
		H2_Send_Get(wrk, h2, r2);
		(void)H2_Send_RST(wrk, h2, r2, r2->stream, H2SE_CANCEL);
		H2_Send_Rel(h2, r2);
		Lck_Lock(&h2->sess->mtx);
		h2_st(r2->error, H2SE_CANCEL);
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
	int rst = !r2->rst_sent;

	QCHECK_Z(h2_unqueue(h2, r2));
	// (none for a stream reset already)
	if (rst)
		h2_st(r2->rst_sent, 1);
	Lck_Unlock(&h2->sess->mtx);
	if (rst)
		h2_rst_hold(wrk, h2, r2->stream);
	h2_del_req(wrk, r2);
	Lck_Lock(&h2->sess->mtx);
}

// A parked response whose client has not read it within send_timeout is
// reset, as an HTTP/1 connection would be closed. Called and returns with
// the session lock held.
static void
h2_sweep_expire(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    h2_error e)
{
	if (r2->error == NULL)
		h2_st(r2->error, e);
	QCHECK_Z(h2_unqueue(h2, r2));
	Lck_Unlock(&h2->sess->mtx);
	if (e->val == H2SE_CANCEL->val && !h2_ld(r2->rst_sent)) {
		H2_Send_Get(wrk, h2, r2);
		H2_Send_RST(wrk, h2, r2, r2->stream, e);
		h2_st(r2->rst_sent, 1);
		H2_Send_Rel(h2, r2);
	}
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
		// a parked body that ended within it, not deleted yet, counts
		// as its deletion will (h2_del_req)
		QTAILQ_FOREACH(r2, &h2->streams, list)
			n += r2->scheduled + r2->waiting + h2_parked(r2) +
			    (r2->park_t_end + tmo >= now);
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
			if (!r2->scheduled && !r2->waiting && !h2_parked(r2)) {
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
			if (h2_parked(r2) && !r2->scheduled) {
				// reset meanwhile (a frame the client sent on
				// it), or out of time
				e = r2->error;
				if (e == NULL)
					e = h2_stream_tmo(h2, r2, now);
				if (e != NULL && !e->connection) {
					h2_sweep_expire(wrk, h2, r2, e);
					continue;
				}
				// windows a SETTINGS opened
				if (r2->park.state == H2P_WAIT &&
				    h2_win_open(h2, r2, r2->park.need))
					r2->park.state = H2P_READY;
			} else {
				e = h2_stream_tmo(h2, r2, h2->sess->t_idle);
			}
			if (ret == NULL && e != NULL)
				ret = e;
			break;
		case H2_S_CLOSED:
			if (!h2_unqueue(h2, r2)) {
				Lck_Unlock(&h2->sess->mtx);
				h2_del_req(wrk, r2);
				Lck_Lock(&h2->sess->mtx);
			}
			break;
		default:
			QWRONG("Wrong h2 stream state");
		}
	}
	// A sender that found no thread is tried again.
	n = h2_park_want(h2);
	Lck_Unlock(&h2->sess->mtx);
	if (n)
		h2_park_start(h2);
	return (ret);
}
