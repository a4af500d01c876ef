// Writing to an HTTP/2 connection: one thread at a time, in the order the
// turns were asked for; payloads split at the client's frame size and held
// to its windows; the session's part of a panic report.
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>

#include "qas.h"
#include "qlck.h"
#include "qpan.h"
#include "qreq.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "http2/http2.h"

void
h2_sess_error(struct h2_sess *h2, h2_error e)
{
	h2_error none = NULL;

	QCHECK_NN(e);
	(void)std::atomic_ref<h2_error>(h2->error).compare_exchange_strong(
	    none, e, std::memory_order_acq_rel);
}

void
h2_sess_force_error(struct h2_sess *h2, h2_error e)
{
	QCHECK_NN(e);
	h2_st(h2->error, e);
}

/*--------------------------------------------------------------------
 * Turns.
 */

static void
h2_send_get_locked(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	Lck_AssertHeld(&h2->sess->mtx);
	if (&wrk->cond == h2->cond)
		QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	r2->wrk = wrk;
	QTAILQ_INSERT_TAIL(&h2->txqueue, r2, tx_list);
	while (QTAILQ_FIRST(&h2->txqueue) != r2)
		QCHECK_Z(Lck_CondWait(&wrk->cond, &h2->sess->mtx));
	r2->wrk = NULL;
}

static void
h2_send_rel_locked(struct h2_sess *h2, const struct h2_req *r2)
{
	struct h2_req *nx;

	Lck_AssertHeld(&h2->sess->mtx);
	QCHECK(QTAILQ_FIRST(&h2->txqueue) == r2);
	QTAILQ_REMOVE(&h2->txqueue, const_cast<struct h2_req *>(r2),
	    tx_list);
	nx = QTAILQ_FIRST(&h2->txqueue);
	if (nx != NULL) {
		QCHECK_OBJ_NN(nx->wrk, WORKER_MAGIC);
		QCHECK_Z(pthread_cond_signal(&nx->wrk->cond));
	}
}

void
H2_Send_Get(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	Lck_Lock(&h2->sess->mtx);
	h2_send_get_locked(wrk, h2, r2);
	Lck_Unlock(&h2->sess->mtx);
}

void
H2_Send_Rel(struct h2_sess *h2, const struct h2_req *r2)
{
	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	Lck_Lock(&h2->sess->mtx);
	h2_send_rel_locked(h2, r2);
	Lck_Unlock(&h2->sess->mtx);
}

static int
h2_holds_turn(struct h2_sess *h2, const struct h2_req *r2)
{
	int r;

	Lck_Lock(&h2->sess->mtx);
	r = QTAILQ_FIRST(&h2->txqueue) == r2;
	Lck_Unlock(&h2->sess->mtx);
	return (r);
}

/*--------------------------------------------------------------------
 * One frame.
 */

static void
h2_mk_hdr(uint8_t *hdr, h2_frame ftyp, uint8_t flags, uint32_t len,
    uint32_t stream)
{
	hdr[0] = (uint8_t)(len >> 16);
	hdr[1] = (uint8_t)(len >> 8);
	hdr[2] = (uint8_t)len;
	hdr[3] = ftyp->type;
	hdr[4] = flags;
	hdr[5] = (uint8_t)(stream >> 24);
	hdr[6] = (uint8_t)(stream >> 16);
	hdr[7] = (uint8_t)(stream >> 8);
	hdr[8] = (uint8_t)stream;
}

/* One frame of a write. */
struct h2_txf {
	h2_frame			ftyp;
	uint8_t				flags;
	uint32_t			len;
	const void			*ptr;
};

#define H2_TXF_MAX		3

/*--------------------------------------------------------------------
 * The table size our header blocks are encoded for.
 */

static void
h2_enc_tbl_set(struct h2_sess *h2, uint32_t u)
{
	if (u > H2_ENC_TBLMAX)
		u = H2_ENC_TBLMAX;
	if (u == h2->enc_tblmax)
		return;
	if (!h2->enc_tblupd || u < h2->enc_tblmin)
		h2->enc_tblmin = u;
	h2->enc_tblmax = u;
	h2->enc_tblupd = 1;
}

void
h2_enc_tbl_adopt(struct h2_sess *h2, uint32_t least)
{
	uint32_t u;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	Lck_AssertHeld(&h2->sess->mtx);
	u = h2->remote_settings.header_table_size;
	if (least < u)
		h2_enc_tbl_set(h2, least);
	h2_enc_tbl_set(h2, u);
}

static size_t
h2_enc_tbl_upd(uint8_t *p, uint32_t v)
{
	size_t n = 0;

	if (v < 31) {
		p[n++] = (uint8_t)(0x20 | v);
		return (n);
	}
	p[n++] = 0x3f;
	v -= 31;
	while (v >= 0x80) {
		p[n++] = (uint8_t)(0x80 | (v & 0x7f));
		v >>= 7;
	}
	p[n++] = (uint8_t)v;
	return (n);
}

size_t
h2_enc_tbl_take(struct h2_sess *h2, uint8_t *p)
{
	size_t n = 0;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	Lck_AssertHeld(&h2->sess->mtx);
	if (!h2->enc_tblupd)
		return (0);
	QCHECK(h2->enc_tblmin <= h2->enc_tblmax);
	QCHECK(h2->enc_tblmax <= H2_ENC_TBLMAX);
	if (h2->enc_tblmin < h2->enc_tblmax)
		n += h2_enc_tbl_upd(p + n, h2->enc_tblmin);
	n += h2_enc_tbl_upd(p + n, h2->enc_tblmax);
	QCHECK(n <= H2_ENC_UPDMAX);
	h2->enc_tblupd = 0;
	QSLb(h2->qsl, SLT_Debug, "HPACK table size update %u (least %u)",
	    h2->enc_tblmax, h2->enc_tblmin);
	return (n);
}

// Frames of one stream in one writev, logged and counted under one hold
// of the lock on each side of it. A HEADERS frame begins with the table
// size updates its block owes, taken here so that blocks carry them in the
// order they go out.
// A write that did not go out whole (s, errno set when negative).
static void
h2_send_failed(struct h2_sess *h2, ssize_t s, uint32_t stream)
{
	// A client that has gone away is a remote close, as on HTTP/1, and
	// an error the session already ends on stays its reason.
	if (s < 0 && (errno == EPIPE || errno == ECONNRESET)) {
		h2_sess_error(h2, H2CE_PEER_CLOSED);
		return;
	}
	// A blocking write comes back short, or with EAGAIN when nothing
	// went out, only when the socket's send time-out struck.
	if (s >= 0 || errno == EAGAIN) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Hit idle_send_timeout",
		    stream);
		Lck_Unlock(&h2->sess->mtx);
	}
	h2_sess_force_error(h2, H2CE_PROTOCOL_ERROR);
}

static void
h2_send_frames(struct h2_sess *h2, uint32_t stream, const struct h2_txf *f,
    int nf)
{
	uint8_t hdr[H2_TXF_MAX][H2_FRAME_HDR];
	uint8_t upd[H2_ENC_UPDMAX];
	struct iovec iov[3 * H2_TXF_MAX];
	size_t total = 0, nupd;
	uint32_t len;
	ssize_t s;
	int i, n = 0;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK(nf > 0 && nf <= H2_TXF_MAX);
	Lck_Lock(&h2->sess->mtx);
	for (i = 0; i < nf; i++) {
		QCHECK_NN(f[i].ftyp);
		QCHECK((f[i].flags & ~f[i].ftyp->flags) == 0);
		if (stream == 0)
			QCHECK(f[i].ftyp->act_szero == NULL);
		else
			QCHECK(f[i].ftyp->act_snonzero == NULL);
		QCHECK(f[i].len == 0 || f[i].ptr != NULL);
		nupd = 0;
		if (f[i].ftyp == H2_F_HEADERS)
			nupd = h2_enc_tbl_take(h2, upd);
		len = f[i].len + (uint32_t)nupd;
		QCHECK(len < (1U << 24));
		h2_mk_hdr(hdr[i], f[i].ftyp, f[i].flags, len, stream);
		iov[n].iov_base = hdr[i];
		iov[n++].iov_len = H2_FRAME_HDR;
		if (nupd > 0) {
			iov[n].iov_base = upd;
			iov[n++].iov_len = nupd;
		}
		if (f[i].len > 0) {
			iov[n].iov_base = const_cast<void *>(f[i].ptr);
			iov[n++].iov_len = f[i].len;
		}
		total += H2_FRAME_HDR + len;
		QSLb_bin(h2->qsl, SLT_H2TxHdr, H2_FRAME_HDR, hdr[i]);
		// Data the client asked for earns back what its window
		// updates cost.
		if (f[i].ftyp == H2_F_DATA && f[i].len > 0 &&
		    h2->frame_budget < (double)h2->frame_budget_limit)
			h2->frame_budget += 1;
		h2->srq->acct.resp_hdrbytes += H2_FRAME_HDR;
		if (f[i].ftyp->overhead)
			h2->srq->acct.resp_bodybytes += f[i].len;
	}
	Lck_Unlock(&h2->sess->mtx);

	s = writev(h2->sess->fd, iov, n);
	if (s == (ssize_t)total) {
		Lck_Lock(&h2->sess->mtx);
		for (i = 0; i < nf; i++)
			if (f[i].len > 0)
				QSLb_bin(h2->qsl, SLT_H2TxBody, f[i].len,
				    f[i].ptr);
		Lck_Unlock(&h2->sess->mtx);
		return;
	}
	h2_send_failed(h2, s, stream);
}

void
H2_Send_Frame(struct worker *wrk, struct h2_sess *h2, h2_frame ftyp,
    uint8_t flags, uint32_t len, uint32_t stream, const void *ptr)
{
	const struct h2_txf f = {ftyp, flags, len, ptr};

	(void)wrk;
	h2_send_frames(h2, stream, &f, 1);
}

// A client that opens a hundred streams at once, past what the bounds
// let wait, has most of them refused: one write for each refusal cost
// more than the rest of the stream did.
void
h2_rst_hold(struct worker *wrk, struct h2_sess *h2, uint32_t stream)
{
	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	QCHECK(stream != 0);
	Lck_Lock(&h2->sess->mtx);
	QSLb(h2->qsl, SLT_Debug, "H2: stream %u: %s", stream,
	    H2SE_REFUSED_STREAM->txt);
	Lck_Unlock(&h2->sess->mtx);
	if (h2->n_rst_held == H2_RST_HELD)
		h2_rst_flush(wrk, h2);
	h2->rst_held[h2->n_rst_held++] = stream;
}

void
h2_rst_flush(struct worker *wrk, struct h2_sess *h2)
{
	uint8_t buf[H2_RST_HELD][H2_FRAME_HDR + 4];
	uint32_t v = H2SE_REFUSED_STREAM->val;
	unsigned u, n = h2->n_rst_held;
	ssize_t s;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	QCHECK(n <= H2_RST_HELD);
	if (n == 0)
		return;
	h2->n_rst_held = 0;
	H2_Send_Get(wrk, h2, h2->req0);
	Lck_Lock(&h2->sess->mtx);
	for (u = 0; u < n; u++) {
		h2_mk_hdr(buf[u], H2_F_RST_STREAM, 0, 4, h2->rst_held[u]);
		buf[u][H2_FRAME_HDR] = (uint8_t)(v >> 24);
		buf[u][H2_FRAME_HDR + 1] = (uint8_t)(v >> 16);
		buf[u][H2_FRAME_HDR + 2] = (uint8_t)(v >> 8);
		buf[u][H2_FRAME_HDR + 3] = (uint8_t)v;
		QSLb_bin(h2->qsl, SLT_H2TxHdr, H2_FRAME_HDR, buf[u]);
		h2->srq->acct.resp_hdrbytes += H2_FRAME_HDR;
		if (H2_F_RST_STREAM->overhead)
			h2->srq->acct.resp_bodybytes += 4;
	}
	Lck_Unlock(&h2->sess->mtx);
	s = write(h2->sess->fd, buf, n * sizeof buf[0]);
	if (s == (ssize_t)(n * sizeof buf[0])) {
		Lck_Lock(&h2->sess->mtx);
		for (u = 0; u < n; u++)
			QSLb_bin(h2->qsl, SLT_H2TxBody, 4,
			    buf[u] + H2_FRAME_HDR);
		Lck_Unlock(&h2->sess->mtx);
	} else {
		h2_send_failed(h2, s, h2->rst_held[0]);
	}
	H2_Send_Rel(h2, h2->req0);
}

// A stream is reset once at most, and never in answer to the client's
// own RST_STREAM: whoever comes first marks it.
int
H2_Send_RST(struct worker *wrk, struct h2_sess *h2, const struct h2_req *r2,
    uint32_t stream, h2_error h2e)
{
	struct h2_req *r2s;
	uint8_t b[4];

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK_NN(h2e);
	Lck_Lock(&h2->sess->mtx);
	QCHECK(QTAILQ_FIRST(&h2->txqueue) == r2);
	r2s = r2->stream == stream ? const_cast<struct h2_req *>(r2) :
	    h2_stidx_get(&h2->stidx, stream);
	if (r2s != NULL) {
		if (r2s->rst_sent) {
			Lck_Unlock(&h2->sess->mtx);
			return (0);
		}
		h2_st(r2s->rst_sent, 1);
	}
	QSLb(h2->qsl, SLT_Debug, "H2: stream %u: %s", stream, h2e->txt);
	Lck_Unlock(&h2->sess->mtx);
	b[0] = (uint8_t)(h2e->val >> 24);
	b[1] = (uint8_t)(h2e->val >> 16);
	b[2] = (uint8_t)(h2e->val >> 8);
	b[3] = (uint8_t)h2e->val;
	H2_Send_Frame(wrk, h2, H2_F_RST_STREAM, 0, sizeof b, stream, b);
	return (1);
}

void
h2_send_winupd(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    uint32_t stream, uint32_t incr)
{
	uint8_t b[4];

	QCHECK(incr > 0 && incr <= 0x7fffffff);
	b[0] = (uint8_t)(incr >> 24);
	b[1] = (uint8_t)(incr >> 16);
	b[2] = (uint8_t)(incr >> 8);
	b[3] = (uint8_t)incr;
	H2_Send_Get(wrk, h2, r2);
	H2_Send_Frame(wrk, h2, H2_F_WINDOW_UPDATE, 0, sizeof b, stream, b);
	H2_Send_Rel(h2, r2);
}

/*--------------------------------------------------------------------
 * Windows.
 */

h2_error
h2_errcheck(const struct h2_req *r2, const struct h2_sess *h2)
{
	h2_error e;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	e = h2_ld(r2->error);
	if (e != NULL)
		return (e);
	e = h2_ld(h2->error);
	if (e != NULL && r2->stream > h2->goaway_last_stream)
		return (e);
	return (NULL);
}

static int64_t
h2_win_limit(const struct h2_req *r2, const struct h2_sess *h2)
{
	return (r2->t_window < h2->req0->t_window ? r2->t_window :
	    h2->req0->t_window);
}

static void
h2_win_charge(struct h2_req *r2, const struct h2_sess *h2, int64_t w)
{
	r2->t_window -= w;
	h2->req0->t_window -= w;
	r2->t_unopened += w;
	h2->req0->t_unopened += w;
	r2->t_spent += w;
	h2->req0->t_spent += w;
}

// DATA frames are not cut smaller than this because the client's window
// is: a client that opens its window a few bytes at a time would cost a
// frame, and a wake-up of the stream's task, for every few bytes.
static constexpr int64_t H2_TX_MIN_DATA = 512;

// Whether a send window (a stream's or the connection's) lets a frame go
// to a sender that wants at least need bytes: it holds them, or it holds
// the rest of what the client opened in one go, at least H2_TX_MIN_DATA
// (what our DATA left of a window the client opened whole). Session lock
// held.
static int
h2_win_usable(const struct h2_req *r2, int64_t need)
{
	return (r2->t_window >= need || (r2->t_window > 0 &&
	    r2->t_window + r2->t_spent >= H2_TX_MIN_DATA));
}

// With both windows open and no error: the lesser of them and what is
// wanted, charged at once; else 0.
static int64_t
h2_win_grant(struct h2_req *r2, const struct h2_sess *h2, int64_t wanted)
{
	int64_t w;

	if (h2_errcheck(r2, h2) != NULL)
		return (0);
	w = h2_win_limit(r2, h2);
	if (w > wanted)
		w = wanted;
	QCHECK(w > 0);
	h2_win_charge(r2, h2, w);
	return (w);
}

int
h2_win_open(const struct h2_sess *h2, const struct h2_req *r2, int64_t need)
{
	Lck_AssertHeld(&h2->sess->mtx);
	if (need > H2_TX_MIN_DATA)
		need = H2_TX_MIN_DATA;
	return (h2_win_usable(r2, need) && h2_win_usable(h2->req0, need));
}

int64_t
h2_win_take(struct h2_sess *h2, struct h2_req *r2, int64_t wanted)
{
	Lck_AssertHeld(&h2->sess->mtx);
	if (wanted <= 0 || !h2_win_open(h2, r2, wanted))
		return (0);
	return (h2_win_grant(r2, h2, wanted));
}

// The send_timeout and idle_send_timeout of the stream's client: its
// session's, else the parameters.
static void
h2_send_tmos(const struct h2_sess *h2, qtim_dur *st, qtim_dur *idle)
{
	*st = h2->sess->send_timeout;
	if (isnan(*st))
		*st = PAR(send_timeout);
	*idle = h2->sess->idle_send_timeout;
	if (isnan(*idle))
		*idle = PAR(idle_send_timeout);
}

// A response that waits for its client, parked or its task waiting on a
// window, goes on past send_timeout while its client still takes it, as an
// HTTP/1 write that the client keeps taking goes on: it ends once its
// client has also taken nothing for idle_send_timeout, the time an HTTP/1
// write that makes no progress waits before the connection's time is
// looked at. Whatever changes its body (gzip, ESI, a range of an object
// the cache does not keep) waits so too: a client that pauses keeps its
// stream and its connection as over HTTP/1.
static int
h2_waits_on_client(const struct h2_req *r2)
{
	return (h2_parked(r2) || r2->t_winupd != 0);
}

h2_error
h2_stream_tmo(struct h2_sess *h2, const struct h2_req *r2, qtim_real now)
{
	h2_error e = h2_ld(h2->error);
	qtim_dur st, idle;

	Lck_AssertHeld(&h2->sess->mtx);
	if (e != NULL && e->connection && !e->send_goaway)
		return (e);
	if (r2->t_send == 0)
		return (NULL);
	h2_send_tmos(h2, &st, &idle);
	if (now - r2->t_send <= st)
		return (NULL);
	if (h2_waits_on_client(r2) && now - h2_ld(r2->t_took) <= idle)
		return (NULL);
	QSLb(h2->qsl, SLT_Debug, "H2: stream %u: Hit send_timeout",
	    r2->stream);
	return (H2SE_CANCEL);
}

// A task waits for the window until its client opens it or h2_stream_tmo
// gives the stream up; a WINDOW_UPDATE too small wakes it early, and it
// waits out what is left.
static void
h2_cond_wait(pthread_cond_t *cond, struct h2_sess *h2, struct h2_req *r2)
{
	qtim_dur st, idle, tmo;
	qtim_real now;
	h2_error h2e;
	int r;

	Lck_AssertHeld(&h2->sess->mtx);
	h2_send_tmos(h2, &st, &idle);
	now = QTIM_real();
	tmo = std::max(r2->t_send + st, h2_ld(r2->t_took) + idle) - now;
	r = Lck_CondWaitTimeout(cond, &h2->sess->mtx, tmo > 0 ? tmo : 0);
	QCHECK(r == 0 || r == ETIMEDOUT);
	h2e = h2_stream_tmo(h2, r2, QTIM_real());
	if (r2->error == NULL && h2e != NULL)
		h2_st(r2->error, h2e);
}

static int64_t
h2_do_window(struct worker *wrk, struct h2_req *r2, struct h2_sess *h2,
    int64_t wanted)
{
	struct h2_req *r0 = h2->req0;
	int64_t w = 0, need;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	if (wanted == 0)
		return (0);
	need = wanted < H2_TX_MIN_DATA ? wanted : H2_TX_MIN_DATA;

	Lck_Lock(&h2->sess->mtx);
	if (h2_win_usable(r2, need) && h2_win_usable(r0, need)) {
		w = h2_win_grant(r2, h2, wanted);
		Lck_Unlock(&h2->sess->mtx);
		return (w);
	}

	// What went before it the client has taken: its idle time counts
	// from here.
	r2->t_winupd = QTIM_real();
	h2_st(r2->t_took, r2->t_winupd);
	h2_send_rel_locked(h2, r2);
	h2_cw_deliver(h2, r2, 1);
	// A WINDOW_UPDATE wakes the task only once the window holds what
	// it waits for (t_need), not for every byte the client opens.
	while (h2_errcheck(r2, h2) == NULL) {
		if (!h2_win_usable(r2, need)) {
			r2->t_need = need;
			r2->cond = &wrk->cond;
			h2_cond_wait(r2->cond, h2, r2);
			r2->cond = NULL;
			r2->t_need = 0;
		} else if (!h2_win_usable(r0, need)) {
			if (r0->t_need == 0 || need < r0->t_need)
				r0->t_need = need;
			h2_cond_wait(&h2->winupd_cond, h2, r2);
		} else {
			break;
		}
	}
	w = h2_win_grant(r2, h2, wanted);
	h2_send_get_locked(wrk, h2, r2);
	r2->t_winupd = 0;
	Lck_Unlock(&h2->sess->mtx);
	return (w);
}

/*--------------------------------------------------------------------
 * A whole payload.
 */

void
H2_Send(struct worker *wrk, struct h2_req *r2, h2_frame ftyp, uint8_t flags,
    uint32_t len, const void *ptr, uint64_t *counter)
{
	const uint8_t *p = static_cast<const uint8_t *>(ptr);
	struct h2_sess *h2;
	uint8_t final_flags, f;
	uint32_t mfs, tf, n;
	int64_t w = 0;
	h2_frame ctyp;
	h2_error h2e;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCHECK(len == 0 || ptr != NULL);
	QCHECK(h2_holds_turn(h2, r2));

	if (h2_errcheck(r2, h2) != NULL)
		goto out;

	QCHECK((flags & ~ftyp->flags) == 0);
	if (r2->stream == 0)
		QCHECK(ftyp->act_szero == NULL);
	else
		QCHECK(ftyp->act_snonzero == NULL);

	Lck_Lock(&h2->sess->mtx);
	mfs = h2->remote_settings.max_frame_size;
	// Room for the table size updates a header block may begin with.
	if (ftyp == H2_F_HEADERS)
		mfs -= H2_ENC_UPDMAX;
	if (r2->counted && (
	    (ftyp == H2_F_HEADERS && (flags & H2FF_HEADERS_END_STREAM)) ||
	    (ftyp == H2_F_DATA && (flags & H2FF_DATA_END_STREAM)) ||
	    ftyp == H2_F_RST_STREAM)) {
		QCHECK(h2->open_streams > 0);
		h2->open_streams--;
		r2->counted = 0;
	}
	Lck_Unlock(&h2->sess->mtx);

	if (ftyp->respect_window) {
		tf = len < mfs ? len : mfs;
		w = h2_do_window(wrk, r2, h2, tf);
		if (w == 0 && tf > 0)
			goto out;
		QCHECK(h2_holds_turn(h2, r2));
		if (tf == 0)
			w = 0;
	}

	if (ftyp->respect_window ? len <= (uint64_t)w : len <= mfs) {
		H2_Send_Frame(wrk, h2, ftyp, flags, len, r2->stream, ptr);
		if (counter != NULL)
			*counter += len;
		goto out;
	}

	final_flags = ftyp->final_flags & flags;
	f = flags & ~ftyp->final_flags;
	ctyp = ftyp;
	while (1) {
		if (ftyp->respect_window) {
			n = (uint32_t)w;
		} else {
			n = len < mfs ? len : mfs;
		}
		QCHECK(n <= len);
		if (n == len) {
			if (ftyp->respect_window)
				QCHECK((uint64_t)w == len);
			f |= final_flags;
		}
		f &= ctyp->flags;
		H2_Send_Frame(wrk, h2, ctyp, f, n, r2->stream, p);
		if (counter != NULL)
			*counter += n;
		p += n;
		len -= n;
		if (len == 0)
			break;
		if (h2_ld(h2->error) != NULL)
			break;
		f = flags & ~ftyp->final_flags;
		if (!ftyp->respect_window) {
			QCHECK_NN(ftyp->continuation);
			ctyp = ftyp->continuation;
			continue;
		}
		w = h2_do_window(wrk, r2, h2, len < mfs ? len : mfs);
		QCHECK(h2_holds_turn(h2, r2));
		if (w == 0)
			break;
	}

  out:
	h2e = h2_errcheck(r2, h2);
	if (h2e != NULL && h2e->val == H2SE_CANCEL->val &&
	    !h2_ld(r2->rst_sent))
		(void)H2_Send_RST(wrk, h2, r2, r2->stream, h2e);
}

/*--------------------------------------------------------------------
 * A kept-back header block with the body's next piece.
 */

int
H2_Send_Held(struct worker *wrk, struct h2_req *r2, const void *ptr,
    uint32_t len, int end, uint64_t *counter)
{
	struct h2_txf f[H2_TXF_MAX];
	struct h2_sess *h2;
	struct h2_held *hd;
	uint32_t mfs;
	int n = 0, ok = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	hd = r2->held;
	QCHECK_NN(hd);
	QCHECK(len == 0 || ptr != NULL);
	QCHECK(!(hd->flags & H2FF_HEADERS_END_STREAM));

	Lck_Lock(&h2->sess->mtx);
	QCHECK(QTAILQ_FIRST(&h2->txqueue) == r2);
	mfs = h2->remote_settings.max_frame_size;
	if (h2_errcheck(r2, h2) == NULL && hd->len + H2_ENC_UPDMAX <= mfs &&
	    len <= mfs &&
	    (len == 0 || ((int64_t)len <= r2->t_window &&
	    (int64_t)len <= h2->req0->t_window))) {
		h2_win_charge(r2, h2, len);
		if (end && r2->counted) {
			QCHECK(h2->open_streams > 0);
			h2->open_streams--;
			r2->counted = 0;
		}
		ok = 1;
	}
	Lck_Unlock(&h2->sess->mtx);
	if (!ok)
		return (0);

	f[n++] = {H2_F_HEADERS, hd->flags, hd->len, hd->blk};
	if (len > 0)
		f[n++] = {H2_F_DATA, H2FF_NONE, len, ptr};
	if (end)
		f[n++] = {H2_F_DATA, H2FF_DATA_END_STREAM, 0, NULL};
	h2_send_frames(h2, r2->stream, f, n);
	if (hd->counter != NULL)
		*hd->counter += hd->len;
	if (counter != NULL)
		*counter += len;
	r2->held = NULL;
	r2->sent_end = end;
	return (1);
}

/*--------------------------------------------------------------------
 * The panic report.
 */

static void
h2_panic_settings(struct qsb *qsb, const struct h2_settings *s)
{
	QSB_printf(qsb, "0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x",
	    s->header_table_size, s->enable_push, s->max_concurrent_streams,
	    s->initial_window_size, s->max_frame_size,
	    s->max_header_list_size);
}

static const char * const h2_state_names[] = {
	"idle", "r-loc", "r-rem", "open", "c-loc", "c-rem", "closed",
};

void
h2_sess_panic(struct qsb *qsb, const struct sess *sp)
{
	const struct h2_sess *h2;
	const struct h2_req *r2;
	const struct h2_rxbuf *rxb;
	uintptr_t *up;
	h2_error e;

	QCHECK(SES_Get_proto_priv(sp, &up) == 0);
	QCHECK_NN(up);
	h2 = reinterpret_cast<const struct h2_sess *>(*up);
	if (PAN__DumpStruct(qsb, 1, 1, h2, "H2_SESS_MAGIC", H2_SESS_MAGIC,
	    "h2_sess"))
		return;
	e = h2->error;
	QSB_printf(qsb, "refcnt = %d, bogosity = %d, error = %s\n",
	    h2->refcnt, h2->bogosity, e != NULL ? e->name : "(null)");
	QSB_printf(qsb, "open_streams = %u, highest_stream = %u, "
	    "goaway_last_stream = %u,\n", (unsigned)h2->open_streams,
	    h2->highest_stream, h2->goaway_last_stream);
	QSB_cat(qsb, "local_settings = {");
	h2_panic_settings(qsb, &h2->local_settings);
	QSB_cat(qsb, "},\n");
	QSB_cat(qsb, "remote_settings = {");
	h2_panic_settings(qsb, &h2->remote_settings);
	QSB_cat(qsb, "},\n");
	QSB_printf(qsb, "{rxf_len, rxf_type, rxf_flags, rxf_stream} = "
	    "{%u, %u, 0x%x, %u},\n", h2->rxf_len, h2->rxf_type, h2->rxf_flags,
	    h2->rxf_stream);
	QTAILQ_FOREACH(r2, &h2->streams, list) {
		if (PAN__DumpStruct(qsb, 1, 1, r2, "H2_REQ_MAGIC",
		    H2_REQ_MAGIC, "stream"))
			continue;
		QSB_printf(qsb, "id = %u, state = ", r2->stream);
		if (r2->state >= H2_S_IDLE && r2->state <= H2_S_CLOSED)
			QSB_cat(qsb, h2_state_names[r2->state]);
		else
			QSB_printf(qsb, " 0x%x", (unsigned)r2->state);
		QSB_cat(qsb, ",\n");
		e = r2->error;
		QSB_printf(qsb, "h2_sess = %p, scheduled = %d, error = %s,\n",
		    (const void *)r2->h2sess, r2->scheduled,
		    e != NULL ? e->name : "(null)");
		QSB_printf(qsb, "t_send = %f, t_winupd = %f,\n", r2->t_send,
		    r2->t_winupd);
		QSB_printf(qsb, "t_window = %jd, r_window = %jd,\n",
		    (intmax_t)r2->t_window, (intmax_t)r2->r_window);
		rxb = r2->rxbuf;
		if (!PAN__DumpStruct(qsb, 1, 1, rxb, "H2_RXBUF_MAGIC",
		    H2_RXBUF_MAGIC, "rxbuf")) {
			QSB_printf(qsb, "stvbuf = %p,\n",
			    (const void *)rxb->stvbuf);
			QSB_printf(qsb, "{size, tail, head} = {%u, %ju, %ju},\n",
			    rxb->size, (uintmax_t)rxb->tail,
			    (uintmax_t)rxb->head);
			PAN_CloseStruct(qsb);
		}
		PAN_CloseStruct(qsb);
	}
	PAN_CloseStruct(qsb);
}
