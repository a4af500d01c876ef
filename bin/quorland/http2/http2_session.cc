// HTTP/2 sessions: taken over from HTTP/1 after the connection preface or
// an "Upgrade: h2c", our first SETTINGS, the receive loop on the thread
// that took the connection over, and the teardown once the session has an
// error; the transport's methods.
#include <errno.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qh2.h"
#include "qhtc.h"
#include "qht.h"
#include "qhttp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qthr.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "http2/http2.h"

// The h2 module reads and writes these under the session lock; the
// receive thread reads some of them without it.
static_assert(offsetof(struct h2_sess, magic) == 0);
static_assert(sizeof(((struct h2_sess *)0)->rapid_reset) == 8);
static_assert(sizeof(((struct h2_sess *)0)->rapid_reset_limit) == 8);
static_assert(sizeof(((struct h2_sess *)0)->rapid_reset_period) == 8);
static_assert(sizeof(((struct h2_sess *)0)->rst_budget) == 8);
static_assert(sizeof(((struct h2_sess *)0)->last_rst) == 8);
static_assert(offsetof(struct h2_sess, rapid_reset) % 8 == 0);
static_assert(offsetof(struct h2_sess, rst_budget) % 8 == 0);
static_assert(offsetof(struct h2_sess, last_rst) % 8 == 0);
static_assert(sizeof(struct h2_rxbuf) == 32);
static_assert(std::atomic_ref<h2_error>::is_always_lock_free);
static_assert(std::atomic_ref<double>::is_always_lock_free);

static const char h2_resp_101[] =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Connection: Upgrade\r\n"
    "Upgrade: h2c\r\n"
    "\r\n";

static const char h2_b64url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";

/*--------------------------------------------------------------------
 * Hand-over from HTTP/1.
 */

static void
h2_handover(struct worker *wrk, struct sess *sp, struct req *req,
    uint16_t marker, const char *how)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QSLb(req->qsl, SLT_Debug, "%s", how);
	req->err_code = marker;
	SES_SetTransport(wrk, sp, req, &HTTP2_transport);
}

void
H2_PU_Sess(struct worker *wrk, struct sess *sp, struct req *req)
{
	h2_handover(wrk, sp, req, H2_PU_MARKER, "H2 Prior Knowledge Upgrade");
}

void
H2_OU_Sess(struct worker *wrk, struct sess *sp, struct req *req)
{
	h2_handover(wrk, sp, req, H2_OU_MARKER, "H2 Optimistic Upgrade");
}

/*--------------------------------------------------------------------
 * Session records.
 */

static void
h2_del_sess(struct worker *wrk, struct h2_sess *h2,
    const struct stream_close *reason)
{
	struct sess *sp;
	struct req *req;
	uintptr_t *up;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK_Z(h2->refcnt);
	QCHECK(QTAILQ_EMPTY(&h2->streams));
	h2_stidx_fini(&h2->stidx);
	QCHECK_NN(reason);
	sp = h2->sess;
	QHT_Fini(h2->dectbl);
	QCHECK_Z(pthread_cond_destroy(&h2->winupd_cond));
	req = h2->srq;
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	h2->srq = NULL;
	QCHECK(!WS_IsReserved(req->ws));
	req->htc->priv = NULL;
	if (SES_Get_proto_priv(sp, &up) == 0)
		*up = 0;
	Req_Cleanup(sp, wrk, req);
	Req_Release(req);
	SES_Delete(sp, reason, NAN);
}

static int
h2_ou_rel(struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(req->qcl == NULL);
	Req_AcctLogCharge(wrk->stats, req);
	Req_Release(req);
	return (0);
}

// The settings an upgrade carries, in base64url, each handed to fn: 0, or
// -1 for bad ones.
static int
h2_b64url_walk(const char *s, h2_error (*fn)(void *, const uint8_t *),
    void *priv)
{
	uint8_t grp[6];
	unsigned acc = 0, bits = 0, n = 0;
	const char *p;

	for (; *s != '\0'; s++) {
		p = strchr(h2_b64url, *s);
		if (p == NULL)
			return (-1);
		acc = acc << 6 | (unsigned)(p - h2_b64url);
		bits += 6;
		if (bits < 8)
			continue;
		bits -= 8;
		grp[n++] = (uint8_t)(acc >> bits);
		if (n < sizeof grp)
			continue;
		n = 0;
		if (fn(priv, grp) != NULL)
			return (-1);
	}
	return (n == 0 ? 0 : -1);
}

static h2_error
h2_ou_setting(void *priv, const uint8_t *d)
{
	return (h2_set_setting(static_cast<struct h2_sess *>(priv), d));
}

static int
h2_b64url_settings(struct h2_sess *h2, const char *s)
{
	return (h2_b64url_walk(s, h2_ou_setting, h2));
}

// The range test of h2_set_setting, without a session to set them in.
static h2_error
h2_ou_check(void *priv, const uint8_t *d)
{
	const struct h2_setting_s *st;
	uint16_t x = (uint16_t)(d[0] << 8 | d[1]);
	uint32_t y = (uint32_t)d[2] << 24 | (uint32_t)d[3] << 16 |
	    (uint32_t)d[4] << 8 | d[5];

	(void)priv;
	if (x == 0 || x >= H2_SETTINGS_N)
		return (NULL);
	st = h2_setting_tbl[x];
	QCHECK_NN(st);
	if ((y < st->minval || y > st->maxval) && !DO_DEBUG(DBG_H2_NOCHECK))
		return (st->range_error);
	return (NULL);
}

int
H2_OU_SettingsOK(const char *b64)
{
	QCHECK_NN(b64);
	return (h2_b64url_walk(b64, h2_ou_check, NULL) == 0);
}

// The first SETTINGS: each of our settings that is not the protocol's
// default.
static void
h2_tx_settings(struct worker *wrk, struct h2_sess *h2)
{
	uint8_t buf[6 * 6], *p = buf;
	const uint32_t *l, *d;
	unsigned u;

	l = &h2->local_settings.header_table_size;
	d = &H2_proto_settings.header_table_size;
	for (u = 1; u < H2_SETTINGS_N; u++) {
		if (l[u - 1] == d[u - 1])
			continue;
		*p++ = 0;
		*p++ = (uint8_t)u;
		*p++ = (uint8_t)(l[u - 1] >> 24);
		*p++ = (uint8_t)(l[u - 1] >> 16);
		*p++ = (uint8_t)(l[u - 1] >> 8);
		*p++ = (uint8_t)l[u - 1];
	}
	H2_Send_Get(wrk, h2, h2->req0);
	H2_Send_Frame(wrk, h2, H2_F_SETTINGS, 0, (uint32_t)(p - buf), 0, buf);
	H2_Send_Rel(h2, h2->req0);
}

// Tear-down of a session that never got to its receive loop.
static void
h2_abandon(struct worker *wrk, struct h2_sess *h2)
{
	QCHECK(h2->refcnt == 1);
	if (WS_IsReserved(h2->ws))
		WS_Release(h2->ws, 0);
	h2_del_req(wrk, h2->req0);
	h2_del_sess(wrk, h2, SC_RX_JUNK);
	wrk->qsl = NULL;
}

static int
h2_upgrade(struct worker *wrk, struct h2_sess *h2, struct req *req)
{
	struct h2_req *r2;
	struct qsl_log *qsl;
	const char *p;
	ssize_t l;
	enum htc_status_e hs;

	if (!http_GetHdr(req->http, H_HTTP2_Settings, &p) ||
	    (QSLb(req->qsl, SLT_Debug, "H2CS %s", p),
	    h2_b64url_settings(h2, p) != 0)) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "H2: Bad HTTP-Settings");
		Lck_Unlock(&h2->sess->mtx);
		(void)h2_ou_rel(wrk, req);
		return (-1);
	}
	// These settings count as acknowledged: the answer's block is
	// encoded for them.
	Lck_Lock(&h2->sess->mtx);
	h2_enc_tbl_adopt(h2, UINT32_MAX);
	Lck_Unlock(&h2->sess->mtx);

	l = write(h2->sess->fd, h2_resp_101, sizeof h2_resp_101 - 1);
	QCHECK(QTCP_Check((int)l));
	if (l != (ssize_t)sizeof h2_resp_101 - 1) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug,
		    "H2: Upgrade: Error writing 101 response: %s\n",
		    QAS_errtxt(errno));
		Lck_Unlock(&h2->sess->mtx);
		(void)h2_ou_rel(wrk, req);
		return (-1);
	}

	http_Unset(req->http, H_Upgrade);
	http_Unset(req->http, H_HTTP2_Settings);
	h2->htc->pipeline_b = req->htc->pipeline_b;
	h2->htc->pipeline_e = req->htc->pipeline_e;
	req->htc->pipeline_b = NULL;
	req->htc->pipeline_e = NULL;
	HTC_RxInit(h2->htc, h2->ws);

	r2 = h2_new_req(h2, 1, req);
	req->transport = &HTTP2_transport;
	QCHECK(req->req_step == R_STP_TRANSPORT);
	req->task.func = h2_do_req;
	req->task.priv = req;
	r2->scheduled = 1;
	r2->state = H2_S_CLOS_REM;
	req->err_code = 0;
	// The head is logged whole once the request runs.
	qsl = req->http->qsl;
	req->http->qsl = NULL;
	http_SetH(req->http, HTTP_HDR_PROTO, "HTTP/2.0");
	req->http->qsl = qsl;
	req->http->protover = 20;
	h2->highest_stream = 1;

	hs = HTC_RxStuff(h2->htc, H2_prism_complete, NULL, NULL, NAN,
	    h2->sess->t_idle + PAR(timeout_idle), NAN, H2_PRISM_LEN);
	if (hs != HTC_S_COMPLETE) {
		Lck_Lock(&h2->sess->mtx);
		QSLb(h2->qsl, SLT_Debug, "H2: No/Bad OU PRISM (hs=%d)", hs);
		Lck_Unlock(&h2->sess->mtx);
		r2->scheduled = 0;
		h2_del_req(wrk, r2);
		return (-1);
	}
	return (0);
}

// Stream 1 of an upgrade runs once our SETTINGS are out: they are the
// first frame the client may see.
static int
h2_upgrade_go(struct worker *wrk, struct h2_sess *h2)
{
	struct h2_req *r2 = QTAILQ_NEXT(h2->req0, list);

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(r2->stream == 1 && r2->scheduled);
	if (Pool_Task(h2->sess->pool, &r2->req->task, TASK_QUEUE_REQ) == 0)
		return (0);
	r2->scheduled = 0;
	h2_del_req(wrk, r2);
	Lck_Lock(&h2->sess->mtx);
	QSLb(h2->qsl, SLT_Debug, "H2: No Worker-threads");
	Lck_Unlock(&h2->sess->mtx);
	return (-1);
}

// Once the loop has ended: every stream is told and waited for.
static void
h2_cleanup(struct worker *wrk, struct h2_sess *h2)
{
	struct h2_req *r2, *r22;
	h2_error e = h2_ld(h2->error);
	int n, busy;

	QCHECK_NN(e);
	Lck_Lock(&h2->sess->mtx);
	QSLb(h2->qsl, SLT_Debug, "H2 CLEANUP %s", e->name);
	h2_streams_stop(h2, e, 0);
	Lck_Unlock(&h2->sess->mtx);

	while (1) {
		n = 0;
		QTAILQ_FOREACH_SAFE(r2, &h2->streams, list, r22) {
			if (r2 == h2->req0)
				continue;
			n++;
			h2_kill_req(wrk, h2, r2, e);
		}
		Lck_Lock(&h2->sess->mtx);
		// the connection's sender ends before its session
		busy = h2->park_running;
		if (n == 0 && !busy) {
			Lck_Unlock(&h2->sess->mtx);
			break;
		}
		QTAILQ_FOREACH(r2, &h2->streams, list) {
			QSLb(h2->qsl, SLT_Debug, "ST %u %d", r2->stream,
			    r2->state);
			busy |= r2->scheduled;
		}
		// A task that ended since its stream was killed has told us
		// already: its stream goes on the next round.
		if (busy)
			(void)Lck_CondWaitTimeout(h2->cond, &h2->sess->mtx,
			    0.1);
		Lck_Unlock(&h2->sess->mtx);
	}
	QCHECK(h2->refcnt == 1);
	Lck_Lock(&h2->sess->mtx);
	h2->cond = NULL;
	Lck_Unlock(&h2->sess->mtx);
	// A client we stopped on an error may still be sending (a flood, a
	// body): what it sent unread would reset the connection and the
	// GOAWAY that says why could be lost with it. Drained once no stream
	// writes any more, and no more than a few windows' worth of a client
	// that floods on.
	if (e->send_goaway && e != H2CE_NO_ERROR && h2->sess->fd > 0)
		SES_Drain(h2->sess, 1 << 20);
	h2_del_req(wrk, h2->req0);
	h2_del_sess(wrk, h2, e->reason);
	wrk->qsl = NULL;
}

static void
h2_new_session(struct worker *wrk, void *arg)
{
	struct h2_sess h2s[1], *h2 = h2s;
	struct h2h_decode decode[1];
	struct req *req, *srq;
	struct sess *sp;
	uintptr_t *up;
	unsigned room, mfs;
	int ou;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(req, static_cast<struct req *>(arg), REQ_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);

	if (wrk->wpriv->qcl != NULL)
		QCL_Rel(&wrk->wpriv->qcl);
	QCHECK(req->transport == &HTTP2_transport);
	QCHECK(req->err_code == H2_PU_MARKER || req->err_code == H2_OU_MARKER);
	ou = req->err_code == H2_OU_MARKER;
	QCHECK(SES_Get_proto_priv(sp, &up) == 0);
	QCHECK_NN(up);
	QCHECK_Z(*up);

	srq = ou ? Req_New(sp) : req;
	if (ou)
		srq->htc->rfd = &sp->fd;

	memset(h2s, 0, sizeof h2s);
	h2->magic = H2_SESS_MAGIC;
	h2->srq = srq;
	h2->qsl = srq->qsl;
	h2->htc = srq->htc;
	h2->ws = srq->ws;
	QSL_Flush(h2->qsl, 0);
	h2->qsl->wid = sp->qxid;
	h2->htc->rfd = &sp->fd;
	h2->sess = sp;
	h2->rxthr = pthread_self();
	QCHECK_Z(pthread_cond_init(&h2->winupd_cond, NULL));
	QTAILQ_INIT(&h2->streams);
	QTAILQ_INIT(&h2->txqueue);
	QTAILQ_INIT(&h2->waitq);
	QTAILQ_INIT(&h2->parkq);
	QTAILQ_INIT(&h2->gateq);
	h2->remote_settings = H2_proto_settings;
	h2->enc_tblmax = H2_ENC_TBLMAX;
	h2->local_settings = H2_proto_settings;
	h2->local_settings.header_table_size = PAR(h2_header_table_size);
	h2->local_settings.max_concurrent_streams =
	    PAR(h2_max_concurrent_streams);
	// A stream's window before a task reads its body is its share of
	// what the connection may hold for such bodies; the rest is opened
	// once a task reads it.
	h2->rx_window_full = PAR(h2_initial_window_size);
	h2->rx_held_max = PAR(h2_rxbuf_held_conn);
	h2->local_settings.initial_window_size = std::min<uint32_t>(
	    h2->rx_window_full, (uint32_t)(h2->rx_held_max /
	    std::max(1U, PAR(h2_max_concurrent_streams))) & ~1023U);
	h2->local_settings.max_frame_size = PAR(h2_max_frame_size);
	h2->local_settings.max_header_list_size =
	    PAR(h2_max_header_list_size);
	h2->decode = decode;
	h2->rapid_reset = PAR(h2_rapid_reset);
	h2->rapid_reset_limit = PAR(h2_rapid_reset_limit);
	h2->rapid_reset_period = PAR(h2_rapid_reset_period);
	h2->rst_budget = (double)h2->rapid_reset_limit;
	QCHECK(!isnan(sp->t_open));
	h2->last_rst = sp->t_open;
	h2->frame_budget_limit = PAR(h2_frame_budget);
	h2->frame_budget = (double)h2->frame_budget_limit;
	h2->last_frame = sp->t_open;
	// Until the client has our SETTINGS it encodes for a table of 4096.
	QCHECK_Z(QHT_Init(h2->dectbl,
	    h2->local_settings.header_table_size > 4096 ?
	    h2->local_settings.header_table_size : 4096));
	*up = reinterpret_cast<uintptr_t>(h2);

	h2->req0 = h2_new_req(h2, 0, NULL);
	QCHECK(h2->htc->priv == NULL);
	h2->htc->priv = h2;
	QCHECK(wrk->qsl == NULL);
	wrk->qsl = h2->qsl;

	if (ou && h2_upgrade(wrk, h2, req) != 0) {
		h2_abandon(wrk, h2);
		return;
	}

	QCHECK(H2_prism_complete(h2->htc) == HTC_S_COMPLETE);
	HTC_RxPipeline(h2->htc, h2->htc->rxbuf_b + H2_PRISM_LEN);
	HTC_RxInit(h2->htc, h2->ws);

	// A frame, its header included, is read whole into the workspace:
	// we take none larger than the workspace holds.
	room = (unsigned)(h2->ws->r - h2->htc->rxbuf_b);
	mfs = room > H2_FRAME_HDR ? room - H2_FRAME_HDR : 0;
	if (mfs < h2->local_settings.max_frame_size)
		h2->local_settings.max_frame_size = mfs;
	if (h2->local_settings.max_frame_size < 16384) {
		Lck_Lock(&sp->mtx);
		QSLb(h2->qsl, SLT_Error, "H2: workspace_client too small for "
		    "HTTP/2 frames (%u bytes free)", room);
		Lck_Unlock(&sp->mtx);
		if (ou)
			QTAILQ_NEXT(h2->req0, list)->scheduled = 0;
		h2_sess_error(h2, H2CE_HTTP_1_1_REQUIRED);
		h2->goaway = 1;
		WS_Release(h2->ws, 0);
		h2->cond = &wrk->cond;
		h2_cleanup(wrk, h2);
		return;
	}

	Lck_Lock(&sp->mtx);
	QSLb(h2->qsl, SLT_Debug, "H2: Got pu PRISM");
	Lck_Unlock(&sp->mtx);
	THR_SetRequest(h2->srq);
	h2_tx_settings(wrk, h2);
	if (ou && h2_upgrade_go(wrk, h2) != 0) {
		THR_SetRequest(NULL);
		h2_abandon(wrk, h2);
		return;
	}
	Lck_Lock(&sp->mtx);
	h2->cond = &wrk->cond;
	Lck_Unlock(&sp->mtx);

	// Nothing makes the socket non-blocking while the session lives: it
	// never goes back to a waiter.
	QTCP_blocking(sp->fd);
	h2_held_enlist(h2);
	while (h2_rxframe(wrk, h2)) {
		if (!h2_rx_next(h2))
			HTC_RxInit(h2->htc, h2->ws);
		if (WS_Overflowed(h2->ws)) {
			Lck_Lock(&sp->mtx);
			QSLb(h2->qsl, SLT_Debug, "H2: Empty Rx Workspace");
			Lck_Unlock(&sp->mtx);
			h2_sess_error(h2, H2CE_INTERNAL_ERROR);
			break;
		}
	}
	// Refusals still held go to a client that is still there.
	if (h2_ld(h2->error) == NULL || h2_ld(h2->error)->send_goaway)
		h2_rst_flush(wrk, h2);
	h2->n_rst_held = 0;
	h2_held_delist(h2);
	if (WS_IsReserved(h2->ws))
		WS_Release(h2->ws, 0);
	THR_SetRequest(NULL);
	h2_cleanup(wrk, h2);
}

/*--------------------------------------------------------------------
 * Transport methods.
 */

static int
h2_poll(struct req *req)
{
	const struct h2_req *r2;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<const struct h2_req *>(
	    req->transport_priv), H2_REQ_MAGIC);
	return (h2_ld(r2->error) != NULL ? -1 : 1);
}

static void
h2_req_fail(struct req *req, const struct stream_close *reason)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(reason != SC_NULL);
	QCHECK(req->sp->fd != 0);
	QSLb(req->qsl, SLT_Debug, "H2FAILREQ");
}

struct transport HTTP2_transport = {
	.magic =		TRANSPORT_MAGIC,
	.number =		0,
	.name =			"HTTP/2",
	.new_session =		h2_new_session,
	.req_fail =		h2_req_fail,
	.req_body =		h2_req_body,
	.deliver =		h2_deliver,
	.sess_panic =		h2_sess_panic,
	.poll =			h2_poll,
	.fetch_gate =		h2_fetch_gate,
	.minimal_response =	h2_minimal_response,
	.list =			{},
};
