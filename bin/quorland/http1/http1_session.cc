// The HTTP/1 transport of the worker: a client connection's loop of reading
// a request head, running the request, cleaning up and starting over, or
// parking the idle connection in the waiter.
#include <errno.h>
#include <poll.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "q1f.h"
#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qh2.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qhttp1.h"
#include "qmgt.h"
#include "qqueue.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qthr.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "http1/http1.h"

// The texts are what panic dumps print; the loop compares the addresses.
const char H1NEWREQ[] = "HTTP1::NewReq";
const char H1PROC[] = "HTTP1::Proc";
const char H1CLEANUP[] = "HTTP1::Cleanup";

/*--------------------------------------------------------------------
 * The state lives in the session's protocol-private slot.
 */

void
http1_setstate(const struct sess *sp, const char *state)
{
	uintptr_t u = (uintptr_t)state;

	QCHECK(SES_Set_proto_priv(sp, &u) == 0);
}

static const char *
http1_getstate(const struct sess *sp)
{
	uintptr_t *up;

	QCHECK(SES_Get_proto_priv(sp, &up) == 0);
	QCHECK_NN(up);
	return ((const char *)*up);
}

// A panic must not fail on a session that never got its slot.
static void
http1_panic(struct qsb *qsb, const struct sess *sp)
{
	uintptr_t *up;
	const char *st = NULL;

	if (SES_Get_proto_priv(sp, &up) == 0 && up != NULL)
		st = (const char *)*up;
	QSB_printf(qsb, "state = %s\n", st != NULL ? st : "NULL");
}

static void
http1_sess_panic(struct qsb *qsb, const struct sess *sp)
{
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	http1_panic(qsb, sp);
}

static void
http1_req_panic(struct qsb *qsb, const struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	if (req->sp == NULL)
		return;
	http1_panic(qsb, req->sp);
}

/*--------------------------------------------------------------------
 * Methods the request state machine calls.
 */

static void
http1_req_fail(struct req *req, const struct stream_close *reason)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->sp, SESS_MAGIC);
	QCHECK_OBJ_NN(reason, STREAM_CLOSE_MAGIC);
	QCHECK(reason != SC_NULL);
	QCHECK(req->sp->fd != 0);
	if (req->sp->fd > 0)
		SES_Close(req->sp, reason);
}

static void
http1_req_body(struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	if (Q1F_Setup_Fetch(req->qfc, req->htc) != 0)
		req->req_body_status = BS_ERROR;
}

static int
http1_minimal_response(struct req *req, uint16_t status)
{
	struct sess *sp;
	const char *reason;
	char buf[80];
	ssize_t wl;
	int l;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);
	QCHECK(status >= 100 && status <= 999);

	reason = http_Status2Reason(status, NULL);
	l = snprintf(buf, sizeof buf, "HTTP/1.1 %03d %s\r\n\r\n", status,
	    reason);
	QCHECK(l > 0 && (size_t)l < sizeof buf);

	QSLb(req->qsl, SLT_RespProtocol, "HTTP/1.1");
	QSLb(req->qsl, SLT_RespStatus, "%03d", status);
	QSLb(req->qsl, SLT_RespReason, "%s", reason);

	if (status >= 400)
		req->err_code = status;

	wl = sp->fd > 0 ? write(sp->fd, buf, (size_t)l) : -1;
	if (wl > 0)
		req->acct.resp_hdrbytes += (uint64_t)wl;
	if (wl != l) {
		if (req->doclose == SC_NULL)
			req->doclose = SC_REM_CLOSE;
		return (-1);
	}
	// The answer carries no framing, so whatever body the client sends
	// behind its request would be read as the next request: a final
	// answer that may have a body ends the connection.
	if (status >= 200 && status != 204 && status != 304 &&
	    req->doclose == SC_NULL)
		req->doclose = SC_TX_EOF;
	return (0);
}

/*--------------------------------------------------------------------
 * Lingering for the next head holds a thread per connection. While the pool
 * has threads to spare that is what keeps a quick next request free of a
 * trip through the waiter; once it has none, a connection with nothing to
 * read goes to the waiter at once instead of making the pool grow a thread
 * for the next connection that arrives.
 */

static int
http1_park_now(const struct sess *sp, const struct http_conn *htc)
{
	ssize_t i;
	char c;

	if (htc->rxbuf_e != htc->rxbuf_b || Pool_Spare(sp->pool))
		return (0);
	do {
		i = recv(sp->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
	} while (i < 0 && errno == EINTR);
	// Bytes, the end of input and errors are the receive's to report.
	return (i < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

/*--------------------------------------------------------------------
 * Right after a response the client has rarely sent its next request yet,
 * so a look without waiting would only cost a system call: the lingering
 * thread waits for the first byte at once. Returns 0 when nothing came
 * before the linger deadline, 1 when there is something (bytes, the end
 * of input or an error) for the receive to read.
 */

static int
http1_linger(const struct sess *sp, qtim_real deadline)
{
	struct pollfd pfd;
	qtim_dur tmo;
	int i;

	do {
		tmo = deadline - QTIM_real();
		if (tmo <= 0)
			return (0);
		pfd.fd = sp->fd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		i = poll(&pfd, 1, QTIM_poll_tmo(tmo));
	} while (i < 0 && errno == EINTR);
	QCHECK(i >= 0);
	return (i > 0);
}

/*--------------------------------------------------------------------
 * A head longer than http_req_size gets a word before the close: 414 while
 * the request line itself has not ended, else 431.
 */

static void
http1_refuse_head(struct sess *sp, const struct http_conn *htc)
{
	const char *p = htc->rxbuf_b;
	const char *reason;
	uint16_t status;
	char buf[128];
	int l;

	while (p < htc->rxbuf_e && (*p == '\r' || *p == '\n'))
		p++;
	status = memchr(p, '\n', pdiff(p, htc->rxbuf_e)) == NULL ? 414 : 431;
	reason = http_Status2Reason(status, NULL);
	l = snprintf(buf, sizeof buf, "HTTP/1.1 %03d %s\r\n"
	    "Connection: close\r\nContent-Length: 0\r\n\r\n", status, reason);
	QCHECK(l > 0 && (size_t)l < sizeof buf);
	if (sp->fd < 0 || write(sp->fd, buf, (size_t)l) != l)
		return;
	SES_Drain(sp, 0);
}

/*--------------------------------------------------------------------
 * Reading and parsing one head.  Returns the next state, or null when the
 * loop ends (the request and maybe the session are gone).
 */

static const char *
http1_newreq(struct worker *wrk, struct sess *sp, struct req *req,
    int after_resp)
{
	struct http_conn *htc = req->htc;
	enum htc_status_e hs;
	qtim_dur idle, linger;
	const char *st = H1PROC, *h2s;

	QCHECK(isnan(req->t_prev));
	QCHECK(isnan(req->t_req));
	QCHECK(req->qcl == NULL);
	QCHECK_Z(req->esi_level);
	QCHECK(WS_IsReserved(req->ws));
	QCHECK(htc->rxbuf_b == WS_Reservation(req->ws));

	idle = isnan(sp->timeout_idle) ? PAR(timeout_idle) : sp->timeout_idle;
	linger = isnan(sp->timeout_linger) ? PAR(timeout_linger) :
	    sp->timeout_linger;
	if (http1_park_now(sp, htc) || (after_resp &&
	    htc->rxbuf_e == htc->rxbuf_b &&
	    sp->t_idle + linger > QTIM_real() &&
	    !http1_linger(sp, sp->t_idle + linger))) {
		WS_Release(req->ws, 0);
		hs = HTC_S_IDLE;
	} else {
		hs = HTC_RxStuff(htc, HTTP1_Complete, &req->t_first,
		    &req->t_req, sp->t_idle + linger, sp->t_idle + idle, NAN,
		    (int)PAR(http_req_size));
	}
	QCHECK(!WS_IsReserved(req->ws));

	if (hs == HTC_S_OVERFLOW)
		http1_refuse_head(sp, htc);
	if (hs < HTC_S_EMPTY) {
		req->acct.req_hdrbytes += (uint64_t)(htc->rxbuf_e - htc->rxbuf_b);
		Req_AcctLogCharge(wrk->stats, req);
		Req_Release(req);
		SES_DeleteHS(sp, hs, NAN);
		return (NULL);
	}
	if (hs == HTC_S_IDLE) {
		wrk->stats->sess_herd++;
		Req_Release(req);
		SES_Wait(sp, &HTTP1_transport);
		return (NULL);
	}
	if (hs != HTC_S_COMPLETE)
		QWRONG("htc_status (nonbad)");

	if (H2_prism_complete(htc) == HTC_S_COMPLETE) {
		if (FEATURE(FEATURE_HTTP2)) {
			http1_setstate(sp, NULL);
			H2_PU_Sess(wrk, sp, req);
			return (NULL);
		}
		SES_Close(sp, SC_REQ_HTTP20);
		return (H1CLEANUP);
	}

	QCHECK_Z(req->qsl->wid.qxid);
	req->qsl->wid = QXID_Get(wrk, QXID_CLIENTMARKER);
	QSLb(req->qsl, SLT_Begin, "req %ju rxreq",
	    (uintmax_t)QXID_Ident(sp->qxid));
	QSL(SLT_Link, sp->qxid, "req %ju rxreq",
	    (uintmax_t)QXID_Ident(req->qsl->wid));

	QCHECK(!isnan(req->t_first));
	QCHECK(!isnan(req->t_req));
	req->t_prev = req->t_first;
	QSLb_ts(req->qsl, "Start", req->t_first, &req->t_prev, req->t_first);
	QSLb_ts(req->qsl, "Req", req->t_first, &req->t_prev, req->t_req);

	HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
	req->err_code = HTTP1_DissectRequest(htc, req->http);

	if (req->err_code != 0) {
		QSLb(req->qsl, SLT_HttpGarbage, "%.*s",
		    (int)(htc->rxbuf_e - htc->rxbuf_b), htc->rxbuf_b);
		wrk->stats->client_req_400++;
		(void)Req_LogStart(wrk, req);
		req->doclose = SC_RX_JUNK;
		(void)HTTP1_transport.minimal_response(req, 400);
		req->acct.req_hdrbytes += (uint64_t)(htc->rxbuf_e - htc->rxbuf_b);
		if (sp->fd > 0)
			SES_Close(sp, req->doclose);
		QCHECK(!WS_IsReserved(req->ws));
		QCHECK(!WS_IsReserved(wrk->aws));
		return (H1CLEANUP);
	}

	QCHECK(req->req_body_status == NULL);
	req->req_body_status = htc->body_status;
	req->acct.req_hdrbytes += (uint64_t)(htc->rxbuf_e - htc->rxbuf_b);

	if (http_HdrIs(req->http, H_Upgrade, "h2c")) {
		// Without exactly one HTTP2-Settings that holds valid
		// settings there are none to start from: the request stays
		// HTTP/1, as an upgrade may always be declined.
		if (FEATURE(FEATURE_HTTP2) &&
		    http_CountHdr(req->http, H_HTTP2_Settings) != 1) {
			QSLb(req->qsl, SLT_Debug, "H2 upgrade attempt");
		} else if (FEATURE(FEATURE_HTTP2) &&
		    (!http_GetHdr(req->http, H_HTTP2_Settings, &h2s) ||
		    !H2_OU_SettingsOK(h2s))) {
			QSLb(req->qsl, SLT_Debug,
			    "H2 upgrade attempt has bad HTTP2-Settings");
		} else if (FEATURE(FEATURE_HTTP2)) {
			if (req->req_body_status == BS_NONE) {
				http1_setstate(sp, NULL);
				req->err_code = H2_OU_MARKER;
				H2_OU_Sess(wrk, sp, req);
				return (NULL);
			}
			QSLb(req->qsl, SLT_Debug,
			    "H2 upgrade attempt has body");
		} else {
			QSLb(req->qsl, SLT_Debug, "H2 upgrade attempt");
		}
	}

	QCHECK(req->req_step == R_STP_TRANSPORT);
	QCL_TaskEnter(req->privs);
	QCL_TaskEnter(req->top->privs);
	return (st);
}

static const char *
http1_proc(struct worker *wrk, struct req *req)
{

	req->task.func = http1_req;
	req->task.priv = req;
	CNT_Embark(wrk, req);
	if (CNT_Request(req) == REQ_FSM_DISEMBARK)
		return (NULL);
	wrk->stats->client_req++;
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
	QCHECK(req->top->qcl0 == NULL);
	req->task.func = NULL;
	req->task.priv = NULL;
	QCHECK(!WS_IsReserved(req->ws));
	QCHECK(!WS_IsReserved(wrk->aws));
	return (H1CLEANUP);
}

static const char *
http1_cleanup(struct worker *wrk, struct sess *sp, struct req *req)
{

	QCHECK(!WS_IsReserved(req->ws));
	QCHECK(!WS_IsReserved(wrk->aws));

	// A body refused part-way leaves the rest of it in flight, which
	// would turn the close into a reset that can cost the client the
	// answer (the 400, or the program's own synth).
	if (sp->fd > 0 && req->doclose == SC_RX_BODY && req->err_code != 0)
		SES_Drain(sp, 0);
	if (sp->fd > 0 && req->doclose != SC_NULL)
		SES_Close(sp, req->doclose);

	if (sp->fd < 0) {
		wrk->stats->sess_closed++;
		Req_Cleanup(sp, wrk, req);
		Req_Release(req);
		SES_Delete(sp, SC_NULL, NAN);
		return (NULL);
	}

	Req_Cleanup(sp, wrk, req);
	HTC_RxInit(req->htc, req->ws);
	if (req->htc->rxbuf_e != req->htc->rxbuf_b)
		wrk->stats->sess_readahead++;
	if (FEATURE(FEATURE_BUSY_STATS_RATE))
		WRK_AddStat(wrk);
	return (H1NEWREQ);
}

/*--------------------------------------------------------------------
 * The loop.
 */

void
http1_req(struct worker *wrk, void *arg)
{
	struct req *req;
	struct sess *sp;
	const char *st;
	int after_resp = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(req, static_cast<struct req *>(arg), REQ_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);

	THR_SetRequest(req);
	req->transport = &HTTP1_transport;
	QCHECK(!WS_IsReserved(wrk->aws));

	st = http1_getstate(sp);
	if (st == H1NEWREQ)
		QTCP_blocking(sp->fd);

	while (st != NULL) {
		if (st == H1NEWREQ) {
			st = http1_newreq(wrk, sp, req, after_resp);
		} else if (st == H1PROC) {
			st = http1_proc(wrk, req);
		} else if (st == H1CLEANUP) {
			st = http1_cleanup(wrk, sp, req);
			after_resp = 1;
		} else
			QWRONG("Wrong H1 session state");
		// Whoever took the session over may already be running it.
		if (st != NULL)
			http1_setstate(sp, st);
	}

	QCHECK(wrk->q1l == NULL);
	WS_Assert(wrk->aws);
	QCHECK(!WS_IsReserved(wrk->aws));
	THR_SetRequest(NULL);
}

/*--------------------------------------------------------------------
 * Entries.
 */

static void
http1_new_session(struct worker *wrk, void *arg)
{
	struct req *req;
	struct sess *sp;
	uintptr_t *up;
	unsigned sz;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(req, static_cast<struct req *>(arg), REQ_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);

	HTC_RxInit(req->htc, req->ws);
	if (!SES_Reserve_proto_priv(sp, &up, &sz)) {
		QSL(SLT_Error, sp->qxid, "insufficient workspace (proto_priv)");
		WS_Release(req->ws, 0);
		Req_Release(req);
		SES_Delete(sp, SC_RX_JUNK, NAN);
		return;
	}
	QCHECK(sz == sizeof *up);
	http1_setstate(sp, H1NEWREQ);
	wrk->task.func = http1_req;
	wrk->task.priv = req;
}

static void
http1_unwait(struct worker *wrk, void *arg)
{
	struct sess *sp;
	struct req *req;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(sp, static_cast<struct sess *>(arg), SESS_MAGIC);
	// The task record lay in the waiter's reservation.
	WS_Release(sp->ws, 0);
	req = Req_New(sp);
	QCHECK_NN(req);
	req->htc->rfd = &sp->fd;
	HTC_RxInit(req->htc, req->ws);
	http1_setstate(sp, H1NEWREQ);
	wrk->task.func = http1_req;
	wrk->task.priv = req;
}

struct transport HTTP1_transport = {
	.magic =		TRANSPORT_MAGIC,
	.number =		0,
	.proto_ident =		"HTTP",
	.name =			"HTTP/1",
	.new_session =		http1_new_session,
	.unwait =		http1_unwait,
	.req_fail =		http1_req_fail,
	.req_body =		http1_req_body,
	.deliver =		Q1D_Deliver,
	.sess_panic =		http1_sess_panic,
	.req_panic =		http1_req_panic,
	.minimal_response =	http1_minimal_response,
	.list =			{},
};
