// Stand-ins for the client request's life cycle and the request state
// machine until request processing lands: requests are carved from the
// session pool's request memory pool, and a small table of answers stands
// in for the state machine so that transports can be run end to end.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "qas.h"
#include "qhttp.h"
#include "qobj.h"
#include "qcl.h"
#include "qcnt.h"
#include "qdp.h"
#include "qfp.h"
#include "qhtc.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qrb.h"
#include "qreq.h"
#include "qses.h"
#include "qsc.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_pool.h"

static enum req_fsm_nxt
stubs_cnt_transport(struct worker *wrk, struct req *req)
{
	(void)wrk;
	(void)req;
	return (REQ_FSM_DONE);
}

const struct req_step R_STP_TRANSPORT[1] = {{
	"Req Step transport", stubs_cnt_transport
}};

static uint8_t *
stubs_rnd8(uint8_t *p)
{
	return ((uint8_t *)(((uintptr_t)p + 7) & ~(uintptr_t)7));
}

// Takes len bytes at *pp for one piece of the block, which must end before
// the block does: the pool's item size must leave room for all pieces.
static void *
stubs_carve(uint8_t **pp, const uint8_t *e, size_t len)
{
	uint8_t *p = *pp;

	QCHECK(p < e && len < (size_t)(e - p));
	*pp = stubs_rnd8(p + len);
	QCHECK(*pp < e);
	return (p);
}

struct req *
Req_New(struct sess *sp)
{
	struct pool *pp;
	struct req *req;
	uint8_t *p, *e;
	unsigned sz, qsl_len, hl;
	uint16_t nhttp;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	pp = sp->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QCHECK_NN(pp->mpl_req);
	QCHECK_NN(cache_param);

	req = (struct req *)MPL_Get(pp->mpl_req, &sz);
	QCHECK_NN(req);
	req->magic = REQ_MAGIC;
	req->sp = sp;

	e = (uint8_t *)req + sz;
	p = stubs_rnd8((uint8_t *)(req + 1));
	QCHECK(p < e);

	// The manager may change the sizes meanwhile: carve and set up
	// with the values read once.
	nhttp = (uint16_t)PAR(http_max_hdr);
	hl = HTTP_estimate(nhttp);
	req->http = HTTP_create(stubs_carve(&p, e, hl), nhttp, hl);
	req->http0 = HTTP_create(stubs_carve(&p, e, hl), nhttp, hl);
	req->resp = HTTP_create(stubs_carve(&p, e, hl), nhttp, hl);

	qsl_len = PAR(qsl_buffer);
	QSL_Setup(req->qsl, stubs_carve(&p, e, qsl_len), qsl_len);

	req->qfc = (struct qfp_ctx *)stubs_carve(&p, e, sizeof *req->qfc);
	req->qfc->magic = QFP_CTX_MAGIC;

	// Its magic is set when a delivery starts.
	req->qdc = (struct qdp_ctx *)stubs_carve(&p, e, sizeof *req->qdc);

	req->htc = (struct http_conn *)stubs_carve(&p, e, sizeof *req->htc);
	req->htc->magic = HTTP_CONN_MAGIC;
	req->htc->doclose = SC_NULL;

	req->top = (struct reqtop *)stubs_carve(&p, e, sizeof *req->top);
	req->top->magic = REQTOP_MAGIC;
	req->top->topreq = req;

	WS_Init(req->ws, "req", p, (unsigned)(e - p));

	req->req_step = R_STP_TRANSPORT;
	req->doclose = SC_NULL;
	req->t_first = NAN;
	req->t_prev = NAN;
	req->t_req = NAN;
	return (req);
}

void
Req_Release(struct req *req)
{
	struct sess *sp;
	struct pool *pp;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	sp = req->sp;
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	pp = sp->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QCHECK_NN(pp->mpl_req);

	QCHECK_Z(req->acct.req_hdrbytes);
	QCHECK_Z(req->acct.req_bodybytes);
	QCHECK_Z(req->acct.resp_hdrbytes);
	QCHECK_Z(req->acct.resp_bodybytes);
	QCHECK(req->qcl == NULL);

	if (req->qsl->wid.qxid != 0)
		QSL_End(req->qsl);
#ifdef QUORLAN_WS_EMU
	// The block goes back whole, but the emulator's heap blocks come back
	// only through a rollback.
	if (WS_IsReserved(req->ws))
		WS_Release(req->ws, 0);
	WS_Rollback(req->ws, 0);
#endif
	req->sp = NULL;
	MPL_AssertSane(req);
	QSL_Flush(req->qsl, 0);
	MPL_Free(pp->mpl_req, req);
}

void
Req_Cleanup(struct sess *sp, struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(req->sp == sp);
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);

	req->restarts = 0;
	if (req->qcl != NULL)
		QCL_Rel(&req->qcl);
	if (req->qsl->wid.qxid != 0) {
		if (wrk->stats != NULL)
			Req_AcctLogCharge(wrk->stats, req);
		if (req->qsl->wid.qxid == sp->qxid.qxid)
			req->qsl->wid.qxid = 0;
		else
			QSL_End(req->qsl);
	}
	// The next head's deadlines count from here: a session that kept
	// its first idle time would time out its later requests once it had
	// lived longer than timeout_idle.
	if (!isnan(req->t_prev) && req->t_prev > 0. &&
	    req->t_prev > sp->t_idle)
		sp->t_idle = req->t_prev;
	else
		sp->t_idle = wrk->lastused = QTIM_real();
	req->hash_ignore_busy = 0;
	req->hash_ignore_vary = 0;
	req->hash_always_miss = 0;
	req->is_hit = 0;
	req->req_step = R_STP_TRANSPORT;
	req->req_body_status = NULL;
	req->esi_level = 0;
	req->qcf = NULL;
	req->doclose = SC_NULL;
	req->t_first = NAN;
	req->t_prev = NAN;
	req->t_req = NAN;
	if (req->htc != NULL)
		req->htc->doclose = SC_NULL;
}

void
Req_AcctLogCharge(struct QSC_main_wrk *ds, struct req *req)
{
	struct acct_req *a;

	QCHECK_NN(ds);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
	a = &req->acct;

	if (req->qsl->wid.qxid != 0 && !(req->res_mode & RES_PIPE))
		QSLb(req->qsl, SLT_ReqAcct, "%ju %ju %ju %ju %ju %ju",
		    (uintmax_t)a->req_hdrbytes, (uintmax_t)a->req_bodybytes,
		    (uintmax_t)(a->req_hdrbytes + a->req_bodybytes),
		    (uintmax_t)a->resp_hdrbytes, (uintmax_t)a->resp_bodybytes,
		    (uintmax_t)(a->resp_hdrbytes + a->resp_bodybytes));
	// Included sub-requests count only through their top request.
	if (req->top->topreq == req) {
		ds->s_req_hdrbytes += a->req_hdrbytes;
		ds->s_req_bodybytes += a->req_bodybytes;
		ds->s_resp_hdrbytes += a->resp_hdrbytes;
		ds->s_resp_bodybytes += a->resp_bodybytes;
	}
	memset(a, 0, sizeof *a);
}

const char *
Req_LogStart(const struct worker *wrk, struct req *req)
{
	const char *ci, *cp, *endpname;
	struct sess *sp;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	sp = req->sp;
	QCHECK_OBJ_NN(sp, SESS_MAGIC);

	ci = SES_Get_String_Attr(sp, SA_CLIENT_IP);
	cp = SES_Get_String_Attr(sp, SA_CLIENT_PORT);
	QCHECK_NN(ci);
	QCHECK_NN(cp);
	QCHECK_OBJ_NN(sp->listen_sock, LISTEN_SOCK_MAGIC);
	endpname = sp->listen_sock->name;
	QCHECK_NN(endpname);
	QSLb(req->qsl, SLT_ReqStart, "%s %s %s", ci, cp, endpname);
	return (ci);
}

void
Req_Fail(struct req *req, const struct stream_close *reason)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->transport, TRANSPORT_MAGIC);
	QCHECK_NN(req->transport->req_fail);
	req->transport->req_fail(req, reason);
}

void
CNT_Embark(struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	req->wrk = wrk;
	if (req->qfc != NULL)
		req->qfc->wrk = wrk;
	wrk->qsl = req->qsl;
}

/*--------------------------------------------------------------------
 * The request state machine's stand-in: what the transport and recv steps
 * check of every request, then one of a few fixed answers by URL.
 */

enum stubs_ans {
	STUBS_HELLO,		// 200 "hello\n"
	STUBS_NOLEN,		// the same without Content-Length
	STUBS_CLOSE,		// the same with "Connection: close"
	STUBS_ECHO,		// the request body
	STUBS_WHOAMI,		// client address and port
};

static const struct {
	const char	*url;
	enum stubs_ans	ans;
} stubs_answers[] = {
	{ "/",		STUBS_HELLO },
	{ "/nolen",	STUBS_NOLEN },
	{ "/close",	STUBS_CLOSE },
	{ "/echo",	STUBS_ECHO },
	{ "/whoami",	STUBS_WHOAMI },
};

static const char stubs_hello[] = "hello\n";

struct stubs_sink {
	char		*b;
	unsigned	room;
	unsigned	len;
};

static int
stubs_sink_bytes(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	struct stubs_sink *sk = static_cast<struct stubs_sink *>(priv);

	(void)flags;
	QCHECK(len >= 0);
	if (sk == NULL || len == 0)
		return (0);
	if ((size_t)len > sk->room - sk->len)
		return (-1);
	memcpy(sk->b + sk->len, ptr, (size_t)len);
	sk->len += (unsigned)len;
	return (0);
}

// Reads the whole body: into the workspace for an echo, else nowhere.
// Returns the body (NULL for none kept) or sets *fail.
static const char *
stubs_read_body(struct req *req, int keep, unsigned *lenp, int *fail)
{
	struct stubs_sink sk;
	ssize_t n;

	*lenp = 0;
	*fail = 0;
	if (!req->req_body_status->avail)
		return (NULL);
	if (!keep) {
		n = QRB_Iterate(req->wrk, req->qsl, req, stubs_sink_bytes, NULL);
		*fail = n < 0;
		return (NULL);
	}
	sk.room = WS_ReserveAll(req->ws);
	sk.b = static_cast<char *>(WS_Reservation(req->ws));
	sk.len = 0;
	n = QRB_Iterate(req->wrk, req->qsl, req, stubs_sink_bytes, &sk);
	if (n < 0) {
		WS_Release(req->ws, 0);
		*fail = 1;
		return (NULL);
	}
	WS_Release(req->ws, sk.len);
	*lenp = sk.len;
	return (sk.b);
}

// One answer; a minimal response returns at once, as the real steps do.
static void
stubs_answer(struct worker *wrk, struct req *req)
{
	const struct transport *xp = req->transport;
	const char *body = NULL, *ci, *cp;
	struct objcore *oc;
	unsigned blen = 0, u;
	enum stubs_ans ans = STUBS_HELLO;
	uint16_t status = 404;
	int fail;

	req->doclose = http_DoConnection(req->http, SC_REQ_CLOSE);
	if (req->doclose == SC_RX_BAD) {
		wrk->stats->client_req_400++;
		(void)xp->minimal_response(req, 400);
		return;
	}
	if (req->req_body_status->avail) {
		QCHECK_NN(xp->req_body);
		memset(req->qfc, 0, sizeof *req->qfc);
		req->qfc->magic = QFP_CTX_MAGIC;
		QTAILQ_INIT(&req->qfc->qfp);
		req->qfc->resp = req->http;
		req->qfc->wrk = wrk;
		xp->req_body(req);
	}

	ci = Req_LogStart(wrk, req);
	if (http_CountHdr(req->http, H_Host) > 1 ||
	    http_CountHdr(req->http, H_Content_Length) > 1) {
		QSLb(req->qsl, SLT_BogoHeader, "Multiple %s: headers",
		    http_CountHdr(req->http, H_Host) > 1 ? "Host" :
		    "Content-Length");
		wrk->stats->client_req_400++;
		(void)xp->minimal_response(req, 400);
		return;
	}
	if (req->req_body_status == BS_ERROR) {
		req->doclose = SC_OVERLOAD;
		return;
	}

	for (u = 0; u < sizeof stubs_answers / sizeof stubs_answers[0]; u++)
		if (!strcmp(req->http->hd[HTTP_HDR_URL].b,
		    stubs_answers[u].url)) {
			ans = stubs_answers[u].ans;
			status = 200;
			break;
		}

	body = stubs_read_body(req, status == 200 && ans == STUBS_ECHO,
	    &blen, &fail);
	if (fail) {
		req->doclose = SC_RX_BODY;
		return;
	}
	if (status != 200) {
		body = "";
		blen = 0;
	} else if (ans == STUBS_WHOAMI) {
		cp = SES_Get_String_Attr(req->sp, SA_CLIENT_PORT);
		body = WS_Printf(req->ws, "%s %s\n", ci, cp != NULL ? cp : "-");
		blen = body != NULL ? (unsigned)strlen(body) : 0;
	} else if (ans != STUBS_ECHO) {
		body = stubs_hello;
		blen = sizeof stubs_hello - 1;
	} else if (body == NULL) {
		body = "";
	}

	HTTP_Setup(req->resp, req->ws, req->qsl, SLT_RespMethod);
	http_PutResponse(req->resp, "HTTP/1.1", status, NULL);
	if (ans != STUBS_NOLEN)
		http_PrintfHeader(req->resp, "Content-Length: %u", blen);
	if (ans == STUBS_CLOSE)
		http_SetHeader(req->resp, "Connection: close");

	// The body object: a core whose stored body is these bytes.
	oc = static_cast<struct objcore *>(WS_Alloc(req->ws, sizeof *oc));
	if (oc == NULL || body == NULL) {
		(void)xp->minimal_response(req, 500);
		return;
	}
	memset(oc, 0, sizeof *oc);
	oc->magic = OBJCORE_MAGIC;
	oc->stobj->priv = const_cast<char *>(body);
	oc->stobj->priv2 = blen;

	memset(req->qdc, 0, sizeof *req->qdc);
	req->qdc->magic = QDP_CTX_MAGIC;
	QTAILQ_INIT(&req->qdc->qdp);
	req->qdc->wrk = wrk;
	req->qdc->qsl = req->qsl;
	req->qdc->req = req;
	req->objcore = oc;
	xp->deliver(req, NULL, strcmp(http_GetMethod(req->http), "HEAD"));
	req->objcore = NULL;
}

enum req_fsm_nxt
CNT_Request(struct req *req)
{
	struct worker *wrk;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(req->req_step);
	wrk = req->wrk;
	// A request made up by a test without a message goes nowhere.
	if (req->http == NULL || req->req_body_status == NULL ||
	    req->transport == NULL || wrk == NULL)
		return (REQ_FSM_DONE);
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req->http, HTTP_MAGIC);
	QCHECK_OBJ_NN(req->transport, TRANSPORT_MAGIC);
	QCHECK_Z(req->err_code);

	stubs_answer(wrk, req);
	// The request ends now, as the real steps' last timestamp says: the
	// session goes idle from here, not from when the head came in.
	req->t_prev = QTIM_real();
	QCHECK(!WS_IsReserved(req->ws));
	wrk->qsl = NULL;
	req->wrk = NULL;
	return (REQ_FSM_DONE);
}

ssize_t
QRB_Iterate(struct worker *wrk, struct qsl_log *qsl, struct req *req,
    objiterate_f *func, void *priv)
{
	struct qfp_ctx *qfc;
	struct qfp_entry *qfe;
	enum qfp_status st;
	char buf[4096];
	ssize_t l, total = 0;

	(void)wrk;
	(void)qsl;
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(func);
	if (req->req_body_status == NULL || !req->req_body_status->avail)
		return (0);
	QCAST_OBJ_NN(qfc, req->qfc, QFP_CTX_MAGIC);
	qfe = qfc->qfp.tqh_last != NULL ? QTAILQ_FIRST(&qfc->qfp) : NULL;
	if (qfe == NULL) {
		req->req_body_status = BS_ERROR;
		return (-1);
	}
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);

	// The reader at the top of the chain: the only processor here.
	do {
		l = sizeof buf;
		st = qfe->qfp->pull(qfc, qfe, buf, &l);
		qfe->calls++;
		if (st == QFP_ERROR)
			break;
		if (l > 0) {
			qfe->bytes_out += (uint64_t)l;
			total += l;
			req->acct.req_bodybytes += (uint64_t)l;
			if (func(priv, st == QFP_END, buf, l)) {
				st = QFP_ERROR;
				break;
			}
		}
	} while (st == QFP_OK);

	QTAILQ_FOREACH(qfe, &qfc->qfp, list)
		if (qfe->qfp->fini != NULL)
			qfe->qfp->fini(qfc, qfe);
	if (st == QFP_ERROR) {
		req->req_body_status = BS_ERROR;
		return (-1);
	}
	req->req_body_status = BS_TAKEN;
	return (total);
}
