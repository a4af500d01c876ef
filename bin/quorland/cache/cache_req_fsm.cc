// The client request state machine: one request, top-level or included,
// from its parsed head to its response (or pipe, or parking on a waiting
// list), with the program's method called at every decision; also the
// response heads built from an object or from a synthetic status.
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qbf.h"
#include "qbo.h"
#include "qcl.h"
#include "qcnt.h"
#include "qdi.h"
#include "qdp.h"
#include "qfp.h"
#include "qhsh.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "q1p.h"
#include "qrb.h"
#include "qreq.h"
#include "qrt.h"
#include "qry.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsha256.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"
#include "qxid.h"

#include "cache/cache_filter.h"
#include "cache/cache_par.h"
#include "cache/cache_qcl.h"

/*--------------------------------------------------------------------
 * The steps: X(descriptor suffix, step name).
 */

#define REQ_STEP_TABLE(X)						\
	X(TRANSPORT, transport)						\
	X(RESTART, restart)						\
	X(RECV, recv)							\
	X(PIPE, pipe)							\
	X(PASS, pass)							\
	X(LOOKUP, lookup)						\
	X(PURGE, purge)							\
	X(MISS, miss)							\
	X(FETCH, fetch)							\
	X(DELIVER, deliver)						\
	X(QCLFAIL, qclfail)						\
	X(SYNTH, synth)							\
	X(TRANSMIT, transmit)

#define REQ_STEP_FUNC(U, l)	static req_state_f cnt_##l;
REQ_STEP_TABLE(REQ_STEP_FUNC)
#undef REQ_STEP_FUNC

// Those qcnt.h does not declare stay local to this file (const).
#define REQ_STEP_DESC(U, l)						\
	const struct req_step R_STP_##U[1] = {{				\
		.name = "Req Step " #l,					\
		.func = cnt_##l,					\
	}};
REQ_STEP_TABLE(REQ_STEP_DESC)
#undef REQ_STEP_DESC

/*--------------------------------------------------------------------
 * Where each method's return leads: {return, next step} rows ending in a
 * row without a step. A return missing from its method's table is one the
 * compiler lets no program make.
 */

struct cnt_next {
	unsigned		ret;
	const struct req_step	*step;
};

#define CNT_NEXT_END	{ 0, NULL }

static const struct cnt_next recv_next[] = {
	{ QCL_RET_FAIL,		R_STP_QCLFAIL },
	{ QCL_RET_HASH,		R_STP_LOOKUP },
	{ QCL_RET_PASS,		R_STP_PASS },
	{ QCL_RET_PIPE,		R_STP_PIPE },
	{ QCL_RET_PURGE,	R_STP_PURGE },
	{ QCL_RET_RESTART,	R_STP_RESTART },
	{ QCL_RET_SYNTH,	R_STP_SYNTH },
	{ QCL_RET_QCL,		R_STP_SYNTH },
	CNT_NEXT_END
};

static const struct cnt_next pipe_next[] = {
	{ QCL_RET_PIPE,		R_STP_PIPE },
	{ QCL_RET_FAIL,		R_STP_QCLFAIL },
	{ QCL_RET_SYNTH,	R_STP_SYNTH },
	CNT_NEXT_END
};

static const struct cnt_next pass_next[] = {
	{ QCL_RET_FETCH,	R_STP_FETCH },
	{ QCL_RET_FAIL,		R_STP_QCLFAIL },
	{ QCL_RET_RESTART,	R_STP_RESTART },
	{ QCL_RET_SYNTH,	R_STP_SYNTH },
	CNT_NEXT_END
};

static const struct cnt_next hit_next[] = {
	{ QCL_RET_DELIVER,	R_STP_DELIVER },
	{ QCL_RET_PASS,		R_STP_PASS },
	{ QCL_RET_FAIL,		R_STP_QCLFAIL },
	{ QCL_RET_RESTART,	R_STP_RESTART },
	{ QCL_RET_SYNTH,	R_STP_SYNTH },
	CNT_NEXT_END
};

static const struct cnt_next miss_next[] = {
	{ QCL_RET_FETCH,	R_STP_FETCH },
	{ QCL_RET_FAIL,		R_STP_QCLFAIL },
	{ QCL_RET_PASS,		R_STP_PASS },
	{ QCL_RET_RESTART,	R_STP_RESTART },
	{ QCL_RET_SYNTH,	R_STP_SYNTH },
	CNT_NEXT_END
};

static const struct cnt_next purge_next[] = {
	{ QCL_RET_RESTART,	R_STP_RESTART },
	{ QCL_RET_FAIL,		R_STP_QCLFAIL },
	{ QCL_RET_SYNTH,	R_STP_SYNTH },
	CNT_NEXT_END
};

static const struct cnt_next deliver_next[] = {
	{ QCL_RET_DELIVER,	R_STP_TRANSMIT },
	{ QCL_RET_RESTART,	R_STP_RESTART },
	{ QCL_RET_SYNTH,	R_STP_SYNTH },
	{ QCL_RET_FAIL,		R_STP_QCLFAIL },
	CNT_NEXT_END
};

// Accepts a method's table, its return and the text naming the method;
// returns the next step, or ends in an assertion for a return not in it.
static const struct req_step *
cnt_next_step(const struct cnt_next *tbl, unsigned h, const char *illegal)
{
	for (; tbl->step != NULL; tbl++)
		if (tbl->ret == h)
			return (tbl->step);
	QWRONG(illegal);
	return (NULL);
}

static inline unsigned
cnt_handling(const struct worker *wrk)
{
	QCHECK_OBJ_NN(wrk->qpi, WRK_QPI_MAGIC);
	return (wrk->qpi->handling);
}

static inline int
cnt_is_top(const struct req *req)
{
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
	return (req->top->topreq == req);
}

// The fetch context's timestamps follow the request's rule.
static void
cnt_bo_timestamp(struct worker *wrk, struct rerazad *bo, const char *event)
{
	qtim_real now = QTIM_real();

	wrk->lastused = now;
	if (isnan(bo->t_first) || bo->t_first == 0.) {
		bo->t_first = now;
		bo->t_prev = now;
	}
	QSLb_ts(bo->qsl, event, bo->t_first, &bo->t_prev, now);
}

/*--------------------------------------------------------------------
 * The response heads.
 */

int
Resp_Setup_Deliver(struct req *req)
{
	struct worker *wrk;
	struct objcore *oc;
	struct http *h;
	const void *hdrs;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	wrk = req->wrk;
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	oc = req->objcore;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	h = req->resp;
	QCHECK_NN(h);

	HTTP_Setup(h, req->ws, req->qsl, SLT_RespMethod);
	hdrs = ObjGetAttr(wrk, oc, OA_HEADERS, NULL);
	if (hdrs == NULL ||
	    HTTP_Decode(h, static_cast<const uint8_t *>(hdrs)))
		return (-1);
	http_ForceField(h, HTTP_HDR_PROTO, "HTTP/1.1");
	if (req->is_hit)
		http_PrintfHeader(h, "X-Quorlan: %ju %ju",
		    (uintmax_t)QXID_Ident(req->qsl->wid),
		    (uintmax_t)QXID_Ident(ObjGetXID(wrk, oc)));
	else
		http_PrintfHeader(h, "X-Quorlan: %ju",
		    (uintmax_t)QXID_Ident(req->qsl->wid));
	// %.0f alone would round half a second up.
	http_PrintfHeader(h, "Age: %.0f",
	    floor(fmax(0., req->t_prev - oc->t_origin)));
	http_AppendHeader(h, H_Via, http_ViaHeader());
	if (PAR(http_gzip_support) && ObjCheckFlag(wrk, oc, OF_GZIPED) &&
	    !RFC2616_Req_Gzip(req->http))
		RFC2616_Weaken_Etag(h);
	return (0);
}

void
Resp_Setup_Synth(struct req *req)
{
	struct http *h;
	qtim_real now;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(req->objcore == NULL);
	h = req->resp;
	QCHECK_NN(h);

	HTTP_Setup(h, req->ws, req->qsl, SLT_RespMethod);
	http_PutResponse(h, "HTTP/1.1", req->err_code, req->err_reason);
	now = QTIM_real();
	if (req->wrk != NULL)
		req->wrk->lastused = now;
	http_TimeHeader(h, "Date: ", now);
	http_SetHeader(h, "Server: Quorlan");
	http_PrintfHeader(h, "X-Quorlan: %ju",
	    (uintmax_t)QXID_Ident(req->qsl->wid));
	// The client still waits for the 100 it asked for: it may send the
	// body anyway, and nothing reads it.
	if (req->want100cont)
		http_SetHeader(h, "Connection: close");
}

/*--------------------------------------------------------------------
 * deliver: an object becomes a response head; the program has its say.
 */

static enum req_fsm_nxt
cnt_deliver(struct worker *wrk, struct req *req)
{
	struct objcore *oc;
	unsigned h;

	oc = req->objcore;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(oc->objhead, OBJHEAD_MAGIC);
	QCHECK(oc_refcnt(oc) > 0);
	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK(req->stale_oc == NULL);

	ObjTouch(wrk, oc, req->t_prev);

	if (Resp_Setup_Deliver(req)) {
		(void)HSH_DerefObjCore(wrk, &req->objcore, -1);
		req->err_code = 500;
		req->req_step = R_STP_SYNTH;
		return (REQ_FSM_MORE);
	}
	if (http_IsStatus(req->resp, 200) && PAR(http_range_support) &&
	    !(oc_flags(oc) & OC_F_PRIVATE))
		http_ForceHeader(req->resp, H_Accept_Ranges, "bytes");

	req->t_resp = wrk->lastused = QTIM_real();
	QCL_deliver_method(req->qcl, wrk, req, NULL, NULL);
	QCHECK(req->restarts <= PAR(max_restarts));
	h = cnt_handling(wrk);
	req->req_step = cnt_next_step(deliver_next, h,
	    "Illegal return from qcl_deliver{}");

	if (h == QCL_RET_DELIVER) {
		Req_LogTimestamp(wrk, req, "Process");
		if (cnt_is_top(req) && RFC2616_Do_Cond(req))
			http_PutResponse(req->resp, "HTTP/1.1", 304, NULL);
		return (REQ_FSM_MORE);
	}

	HSH_Cancel(wrk, req->objcore, NULL);
	(void)HSH_DerefObjCore(wrk, &req->objcore, -1);
	http_Teardown(req->resp);
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * synth: the program writes a body, which goes into a private object in
 * transient storage.
 */

// Copies the body into the core's storage; 0, or -1 when storage refused.
static int
cnt_synth_store(struct worker *wrk, struct objcore *oc, const char *body,
    ssize_t len)
{
	ssize_t done = 0, sz;
	uint8_t *ptr;

	if (!STV_NewObject(wrk, oc, stv_transient, 0))
		return (-1);
	while (done < len) {
		sz = len - done;
		if (!ObjGetSpace(wrk, oc, &sz, &ptr))
			return (-1);
		if (sz > len - done)
			sz = len - done;
		memcpy(ptr, body + done, (size_t)sz);
		done += sz;
		ObjExtend(wrk, oc, sz, done == len);
	}
	QCHECK_Z(ObjSetU64(wrk, oc, OA_LEN, (uint64_t)len));
	return (0);
}

static enum req_fsm_nxt
cnt_synth(struct worker *wrk, struct req *req)
{
	struct qsb *synth_body;
	unsigned h;
	int r;

	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);

	wrk->stats->s_synth++;
	if (req->err_code < 100)
		req->err_code = 501;
	Resp_Setup_Synth(req);
	req->qdp_filter_list = NULL;

	synth_body = QSB_new_auto();
	QCHECK_NN(synth_body);
	req->t_resp = wrk->lastused = QTIM_real();
	QCL_synth_method(req->qcl, wrk, req, NULL, synth_body);
	QCHECK_Z(QSB_finish(synth_body));
	Req_LogTimestamp(wrk, req, "Process");
	h = cnt_handling(wrk);

	if (h == QCL_RET_FAIL && req->esi_level == 0) {
		QSB_destroy(&synth_body);
		(void)QRB_Ignore(req);
		(void)req->transport->minimal_response(req,
		    req->req_reset ? 408 : 500);
		req->doclose = SC_QCL_FAILURE;
		Req_LogTimestamp(wrk, req, "Resp");
		http_Teardown(req->resp);
		return (REQ_FSM_DONE);
	}
	if (h == QCL_RET_RESTART && req->restarts <= PAR(max_restarts)) {
		HTTP_Setup(req->resp, req->ws, req->qsl, SLT_RespMethod);
		QSB_destroy(&synth_body);
		req->req_step = R_STP_RESTART;
		return (REQ_FSM_MORE);
	}
	// An included request that failed, or a restart beyond the budget,
	// delivers what the method wrote.
	QCHECK(h == QCL_RET_DELIVER || h == QCL_RET_FAIL ||
	    h == QCL_RET_RESTART);

	http_Unset(req->resp, H_Content_Length);
	http_PrintfHeader(req->resp, "Content-Length: %zd",
	    QSB_len(synth_body));
	if (req->doclose == SC_NULL &&
	    http_HdrIs(req->resp, H_Connection, "close"))
		req->doclose = SC_RESP_CLOSE;
	(void)QRB_Ignore(req);

	req->objcore = HSH_Private(wrk);
	QCHECK_NN(req->objcore);
	r = cnt_synth_store(wrk, req->objcore, QSB_data(synth_body),
	    QSB_len(synth_body));
	HSH_DerefBoc(wrk, req->objcore);
	QSB_destroy(&synth_body);

	if (r < 0) {
		QSLb(req->qsl, SLT_Error, "Could not get storage");
		req->doclose = SC_OVERLOAD;
		Req_LogTimestamp(wrk, req, "Resp");
		(void)HSH_DerefObjCore(wrk, &req->objcore, 1);
		http_Teardown(req->resp);
		return (REQ_FSM_DONE);
	}
	req->req_step = R_STP_TRANSMIT;
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * transmit: the delivery chain, the framing, the transport.
 */

static enum req_fsm_nxt
cnt_transmit(struct worker *wrk, struct req *req)
{
	struct objcore *oc;
	struct boc *boc;
	const char *method;
	ssize_t clval;
	uint16_t status;
	int sendbody, head;

	QCHECK_OBJ_NN(req->transport, TRANSPORT_MAGIC);
	oc = req->objcore;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(req->stale_oc == NULL);
	QCHECK_Z(req->res_mode);

	boc = HSH_RefBoc(oc);
	if (boc != NULL && boc_state(boc) < BOS_STREAM)
		ObjWaitState(oc, BOS_STREAM);

	clval = http_GetContentLength(req->resp);
	status = http_GetStatus(req->resp);
	method = http_GetMethod(req->http0);
	head = method != NULL && !strcmp(method, "HEAD");

	if (boc != NULL || (oc_flags(oc) & OC_F_FAILED))
		req->resp_len = clval;
	else
		req->resp_len = (intmax_t)ObjGetLen(wrk, oc);

	sendbody = status >= 200 && !head && status != 204 && status != 304;

	QDP_Init(req->qdc, wrk, req->qsl, req);
	if (req->qdp_filter_list == NULL)
		req->qdp_filter_list = resp_Get_Filter_List(req);
	if (req->qdp_filter_list == NULL ||
	    QCL_StackQDP(req, req->qcl, req->qdp_filter_list)) {
		QSLb(req->qsl, SLT_Error, "Failure to push processors");
		req->doclose = SC_OVERLOAD;
		req->acct.resp_bodybytes += QDP_Close(req->qdc, oc, boc);
	} else {
		if (status < 200 || status == 204 || status == 304) {
			http_Unset(req->resp, H_Content_Length);
			if (req->resp_len == 0)
				sendbody = 0;
		} else if (clval >= 0 && clval == req->resp_len) {
			if (req->resp_len == 0)
				sendbody = 0;
		} else if (head && (oc_flags(oc) & OC_F_HFM)) {
			// The marker's body is not the one a GET would get.
			if (req->resp_len == 0)
				sendbody = 0;
		} else {
			http_Unset(req->resp, H_Content_Length);
			if (req->resp_len >= 0) {
				http_PrintfHeader(req->resp,
				    "Content-Length: %jd", req->resp_len);
				if (req->resp_len == 0)
					sendbody = 0;
			}
		}
		req->transport->deliver(req, boc, sendbody);
	}

	Req_LogTimestamp(wrk, req, "Resp");
	if (req->doclose == SC_NULL && (oc_flags(oc) & OC_F_FAILED))
		req->doclose = SC_TX_ERROR;
	if (boc != NULL)
		HSH_DerefBoc(wrk, oc);
	(void)HSH_DerefObjCore(wrk, &req->objcore, -1);
	http_Teardown(req->resp);
	req->res_mode = 0;
	req->qdp_filter_list = NULL;
	return (REQ_FSM_DONE);
}

/*--------------------------------------------------------------------
 * A request body that broke off or was malformed is the client's fault:
 * it is told so, and the connection, whose framing is lost, goes.
 */

static enum req_fsm_nxt
cnt_bad_body(struct worker *wrk, struct req *req)
{

	QCHECK(req->req_body_status == BS_ERROR);
	wrk->stats->client_req_400++;
	req->doclose = SC_RX_BODY;
	(void)req->transport->minimal_response(req, 400);
	Req_LogTimestamp(wrk, req, "Resp");
	return (REQ_FSM_DONE);
}

/*--------------------------------------------------------------------
 * fetch: the fetch has the object ready to deliver, or failed.
 */

static enum req_fsm_nxt
cnt_fetch(struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(req->objcore, OBJCORE_MAGIC);
	QCHECK(req->stale_oc == NULL);

	wrk->stats->s_fetch++;
	(void)QRB_Ignore(req);
	if (oc_flags(req->objcore) & OC_F_FAILED) {
		(void)HSH_DerefObjCore(wrk, &req->objcore, 1);
		if (req->req_body_status == BS_ERROR)
			return (cnt_bad_body(wrk, req));
		req->err_code = 503;
		req->req_step = R_STP_SYNTH;
		return (REQ_FSM_MORE);
	}
	req->req_step = R_STP_DELIVER;
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * lookup: find the object, or park behind the one being fetched.
 */

// Whether the request's fetch, about to start, waits on its transport
// (park: the request is handed to it, and runs again from this step).
static int
cnt_fetch_waits(struct req *req, int park)
{
	if (req->transport->fetch_gate == NULL)
		return (0);
	return (req->transport->fetch_gate(req, park));
}

static enum req_fsm_nxt
cnt_lookup(struct worker *wrk, struct req *req)
{
	struct objcore *oc, *busy;
	enum lookup_e lr;
	int had_objhead;
	unsigned h;

	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);

	QRY_Prep(req);
	had_objhead = req->hash_objhead != NULL;
	wrk->strangelove = 0;
	lr = HSH_Lookup(req, &oc, &busy);
	if (lr == HSH_BUSY) {
		// Parked: the waiting list owns the request now.
		return (REQ_FSM_DISEMBARK);
	}

	QCHECK(wrk->strangelove >= 0);
	if ((unsigned)wrk->strangelove >= PAR(vary_notice))
		QSLb(req->qsl, SLT_Notice, "qsl: High number of variants (%d)",
		    wrk->strangelove);
	if (had_objhead)
		Req_LogTimestamp(wrk, req, "Waitinglist");

	if (req->qcf != NULL) {
		QCHECK_OBJ(req->qcf, QCF_MAGIC);
		(void)req->qcf->func(req, NULL, NULL, 2);
		req->qcf = NULL;
	}

	if (busy == NULL) {
		QRY_Finish(req, DISCARD);
	} else {
		QCHECK(oc_flags(busy) & OC_F_BUSY);
		QRY_Finish(req, KEEP);
	}

	switch (lr) {
	case HSH_MISS:
	case HSH_HITMISS:
		QCHECK_OBJ_NN(busy, OBJCORE_MAGIC);
		QCHECK(oc_flags(busy) & OC_F_BUSY);
		if (cnt_fetch_waits(req, 0)) {
			// No busy core waits on a request without a thread:
			// whoever waits behind it looks again, and so does
			// this request once its fetch may start.
			if (oc != NULL)
				(void)HSH_DerefObjCore(wrk, &oc, 0);
			(void)HSH_DerefObjCore(wrk, &busy, 1);
			QRY_Clear(req);
			return (cnt_fetch_waits(req, 1) ? REQ_FSM_DISEMBARK :
			    REQ_FSM_MORE);
		}
		req->objcore = busy;
		req->stale_oc = oc;
		if (lr == HSH_HITMISS)
			req->is_hitmiss = 1;
		req->req_step = R_STP_MISS;
		return (REQ_FSM_MORE);
	case HSH_HITPASS:
		QCHECK(busy == NULL);
		QCHECK(oc == NULL);
		req->is_hitpass = 1;
		req->req_step = R_STP_PASS;
		return (REQ_FSM_MORE);
	case HSH_HIT:
	case HSH_GRACE:
		break;
	default:
		QWRONG("Unexpected lookup result");
	}

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(!(oc_flags(oc) & OC_F_BUSY));
	req->objcore = oc;
	QCHECK(!(oc_flags(oc) & OC_F_HFM));

	QCL_hit_method(req->qcl, wrk, req, NULL, NULL);
	h = cnt_handling(wrk);
	req->req_step = cnt_next_step(hit_next, h,
	    "Illegal return from qcl_hit{}");

	if (h == QCL_RET_DELIVER) {
		if (busy != NULL) {
			// A grace hit whose refresh falls to us: the fetch
			// takes the busy core over.
			QCHECK_OBJ_NN(busy->boc, BOC_MAGIC);
			QBF_Fetch(wrk, req, busy, oc, QBF_BACKGROUND);
			wrk->stats->s_fetch++;
			wrk->stats->s_bgfetch++;
		} else {
			(void)QRB_Ignore(req);
		}
		wrk->stats->cache_hit++;
		req->is_hit = 1;
		if (lr == HSH_GRACE)
			wrk->stats->cache_hit_grace++;
		return (REQ_FSM_MORE);
	}
	if (h == QCL_RET_PASS) {
		wrk->stats->cache_hit++;
		req->is_hit = 1;
	}

	(void)HSH_DerefObjCore(wrk, &req->objcore, -1);
	if (busy != NULL) {
		// Our own busy core is abandoned: whoever waits behind it
		// must look again.
		(void)HSH_DerefObjCore(wrk, &busy, 1);
		QRY_Clear(req);
	}
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * miss: fetch into the busy core, or give it up.
 */

static enum req_fsm_nxt
cnt_miss(struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK_OBJ_NN(req->objcore, OBJCORE_MAGIC);
	QCHECK_OBJ_ORNULL(req->stale_oc, OBJCORE_MAGIC);

	QCL_miss_method(req->qcl, wrk, req, NULL, NULL);
	req->req_step = cnt_next_step(miss_next, cnt_handling(wrk),
	    "Illegal return from qcl_miss{}");
	if (cnt_handling(wrk) == QCL_RET_FETCH) {
		wrk->stats->cache_miss++;
		QBF_Fetch(wrk, req, req->objcore, req->stale_oc, QBF_NORMAL);
		if (req->stale_oc != NULL)
			(void)HSH_DerefObjCore(wrk, &req->stale_oc, 0);
		return (REQ_FSM_MORE);
	}
	QRY_Clear(req);
	if (req->stale_oc != NULL)
		(void)HSH_DerefObjCore(wrk, &req->stale_oc, 0);
	QCHECK_Z(HSH_DerefObjCore(wrk, &req->objcore, 1));
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * pass: fetch into a private core.
 */

static enum req_fsm_nxt
cnt_pass(struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);

	// Before its method, which runs once however long the fetch waits.
	if (cnt_fetch_waits(req, 1))
		return (REQ_FSM_DISEMBARK);
	QCL_pass_method(req->qcl, wrk, req, NULL, NULL);
	req->req_step = cnt_next_step(pass_next, cnt_handling(wrk),
	    "Illegal return from cnt_pass{}");
	if (cnt_handling(wrk) == QCL_RET_FETCH) {
		wrk->stats->s_pass++;
		req->objcore = HSH_Private(wrk);
		QCHECK_NN(req->objcore);
		QBF_Fetch(wrk, req, req->objcore, NULL, QBF_PASS);
	}
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * purge: every version under the request's digest goes.
 */

static enum req_fsm_nxt
cnt_purge(struct worker *wrk, struct req *req)
{
	struct objcore *oc, *boc;
	enum lookup_e lr;

	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);

	QRY_Prep(req);
	req->hash_always_miss = 1;
	lr = HSH_Lookup(req, &oc, &boc);
	QCHECK(lr == HSH_MISS);
	QCHECK(oc == NULL);
	QCHECK_OBJ_NN(boc, OBJCORE_MAGIC);
	QRY_Finish(req, DISCARD);

	(void)HSH_Purge(wrk, boc->objhead, req->t_req, 0, 0, 0);
	QCHECK_Z(HSH_DerefObjCore(wrk, &boc, 1));

	QCL_purge_method(req->qcl, wrk, req, NULL, NULL);
	req->req_step = cnt_next_step(purge_next, cnt_handling(wrk),
	    "Illegal return from qcl_purge{}");
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * pipe: the connection is handed to the backend whole.
 */

// The program chose pipe: the connection goes to the backend, unless too
// many pipes are open already.
static enum req_fsm_nxt
cnt_pipe_through(struct worker *wrk, struct req *req, struct rerazad *bo)
{
	const struct stream_close *sc;

	Req_LogTimestamp(wrk, req, "Process");
	cnt_bo_timestamp(wrk, bo, "Process");
	if (Q1P_Enter()) {
		wrk->stats->pipe_limited++;
		req->req_step = R_STP_QCLFAIL;
		return (REQ_FSM_MORE);
	}
	QCHECK(bo->req == NULL);
	bo->req = req;
	bo->wrk = wrk;
	// The body travels through the pipe.
	if (req->req_body_status != BS_CACHED)
		req->req_body_status = BS_NONE;
	sc = QDI_Http1Pipe(req, bo);
	SES_Close(req->sp, sc);
	Q1P_Leave();
	return (REQ_FSM_DONE);
}

static enum req_fsm_nxt
cnt_pipe(struct worker *wrk, struct req *req)
{
	struct rerazad *bo;
	enum req_fsm_nxt nxt = REQ_FSM_MORE;

	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);

	wrk->stats->s_pipe++;
	bo = QBO_GetReraZad(wrk, req);
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QSLb(bo->qsl, SLT_Begin, "bereq %ju pipe",
	    (uintmax_t)QXID_Ident(req->qsl->wid));
	QSLb(req->qsl, SLT_Link, "bereq %ju pipe",
	    (uintmax_t)QXID_Ident(bo->qsl->wid));
	cnt_bo_timestamp(wrk, bo, "Start");

	THR_SetRerazad(bo);
	bo->sp = req->sp;
	SES_Ref(bo->sp);
	HTTP_Setup(bo->bereq, req->ws, bo->qsl, SLT_BereqMethod);
	http_FilterReq(bo->bereq, req->http, 0);
	http_PrintfHeader(bo->bereq, "X-Quorlan: %ju",
	    (uintmax_t)QXID_Ident(req->qsl->wid));
	http_ForceHeader(bo->bereq, H_Connection, "close");
	if (req->want100cont) {
		http_SetHeader(bo->bereq, "Expect: 100-continue");
		req->want100cont = 0;
	}
	bo->wrk = wrk;
	bo->task_deadline = NAN;

	if (WS_Overflowed(req->ws)) {
		wrk->qpi->handling = QCL_RET_FAIL;
		req->req_step = R_STP_QCLFAIL;
	} else {
		QCL_pipe_method(req->qcl, wrk, req, bo, NULL);
		req->req_step = cnt_next_step(pipe_next, cnt_handling(wrk),
		    "Illegal return from qcl_pipe{}");
		if (req->req_step == R_STP_PIPE)
			nxt = cnt_pipe_through(wrk, req, bo);
	}
	http_Teardown(bo->bereq);
	SES_Rel(bo->sp);
	QBO_ReleaseReraZad(wrk, &bo);
	THR_SetRerazad(NULL);
	return (nxt);
}

/*--------------------------------------------------------------------
 * restart: recv once more, within the budget.
 */

static enum req_fsm_nxt
cnt_restart(struct worker *wrk, struct req *req)
{
	qxid_t wid;

	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);

	if (++req->restarts > PAR(max_restarts)) {
		QSLb(req->qsl, SLT_QCL_Error, "Too many restarts");
		req->err_code = 503;
		req->req_step = R_STP_SYNTH;
		return (REQ_FSM_MORE);
	}
	Req_LogTimestamp(wrk, req, "Restart");
	wid = QXID_Get(wrk, QXID_CLIENTMARKER);
	QSL_ChgId(req->qsl, "req", "restart", wid);
	if (isnan(req->t_first) || req->t_first == 0.)
		req->t_first = req->t_prev;
	Req_LogTimestamp(wrk, req, "Start");
	req->err_code = 0;
	req->req_step = R_STP_RECV;
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * qclfail: undo what the program did and answer 503 (408 when the
 * client is gone).
 */

static enum req_fsm_nxt
cnt_qclfail(struct worker *wrk, struct req *req)
{
	struct qrt_ctx ctx[1];

	(void)wrk;
	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);

	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QCL_Req2Ctx(ctx, req);
	Req_Rollback(ctx);

	if (req->req_reset) {
		req->err_code = 408;
		req->err_reason = "Client disconnected";
	} else {
		req->err_code = 503;
		req->err_reason = "QCL failed";
	}
	req->qdp_filter_list = NULL;
	req->doclose = SC_QCL_FAILURE;
	req->req_step = R_STP_SYNTH;
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * transport: the head as the transport parsed it.
 */

static enum req_fsm_nxt
cnt_transport(struct worker *wrk, struct req *req)
{
	const char *p;

	QCHECK_OBJ_NN(req->http, HTTP_MAGIC);
	QCHECK_OBJ_NN(req->transport, TRANSPORT_MAGIC);
	QCHECK_NN(req->req_body_status);
	QCHECK_Z(req->err_code);

	if (http_GetHdr(req->http, H_Expect, &p)) {
		if (strcasecmp(p, "100-continue")) {
			req->doclose = SC_RX_JUNK;
			(void)req->transport->minimal_response(req, 417);
			wrk->stats->client_req_417++;
			return (REQ_FSM_DONE);
		}
		// A 100 after bytes that already came would arrive late.
		if (req->http->protover > 10 &&
		    (req->htc == NULL || req->htc->pipeline_b == NULL ||
		    req->htc->pipeline_b == req->htc->pipeline_e))
			req->want100cont = 1;
		http_Unset(req->http, H_Expect);
	}

	req->doclose = http_DoConnection(req->http, SC_REQ_CLOSE);
	if (req->doclose == SC_RX_BAD) {
		wrk->stats->client_req_400++;
		(void)req->transport->minimal_response(req, 400);
		return (REQ_FSM_DONE);
	}

	if (req->req_body_status->avail == 1) {
		QCHECK_NN(req->transport->req_body);
		QFP_Setup(req->qfc, wrk);
		req->qfc->resp = req->http;
		req->transport->req_body(req);
	}

	req->ws_req = WS_Snapshot(req->ws);
	HTTP_Clone(req->http0, req->http);
	req->req_step = R_STP_RECV;
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * recv: the program's first decision, then the digest.
 */

static void
cnt_recv_prep(struct req *req, const char *ci)
{
	if (req->restarts == 0) {
		http_AppendHeader(req->http, H_X_Forwarded_For, ci);
		http_AppendHeader(req->http, H_Via, http_ViaHeader());
		http_CollectHdr(req->http, H_Cache_Control);
		QRT_Assign_Backend(&req->director_hint,
		    QCL_DefaultDirector(req->qcl));
		req->disable_esi = 0;
		req->hash_ignore_busy = 0;
		req->hash_ignore_vary = 0;
		req->hash_always_miss = 0;
		req->client_identity = NULL;
		req->storage = NULL;
		req->d_ttl = -1;
		req->d_grace = -1;
		req->trace = FEATURE(FEATURE_TRACE);
	}
	req->is_hit = 0;
	req->is_hitmiss = 0;
	req->is_hitpass = 0;
	req->err_code = 0;
	req->err_reason = NULL;
}

static enum req_fsm_nxt
cnt_recv(struct worker *wrk, struct req *req)
{
	QSHA256Context sha256ctx;
	const char *ci, *bogo = NULL, *host;
	unsigned recv_handling;

	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK(req->objcore == NULL);
	QCHECK(req->stale_oc == NULL);
	QCHECK_Z(req->err_code);
	QCHECK(!isnan(req->t_first));
	QCHECK(!isnan(req->t_prev));
	QCHECK(!isnan(req->t_req));

	ci = Req_LogStart(wrk, req);
	http_QSL_log(req->http);

	if (http_CountHdr(req->http0, H_Host) > 1)
		bogo = "Multiple Host: headers";
	else if (http_CountHdr(req->http0, H_Content_Length) > 1)
		bogo = "Multiple Content-Length: headers";
	else if (http_GetHdr(req->http0, H_Host, &host)) {
		if (!http_IsAuthority(host, strchr(host, '\0')))
			bogo = "Host is no host[:port]";
		// An HTTP/2 request carries its authority itself; an
		// empty one names no host at all.
		else if (*host == '\0' && req->http0->protover >= 20)
			bogo = "Empty Host: header";
	} else if (req->http0->protover >= 11)
		bogo = "Missing Host: header";
	if (bogo != NULL) {
		QSLb(req->qsl, SLT_BogoHeader, "%s", bogo);
		wrk->stats->client_req_400++;
		// The body, if any, is still unread on the connection: it
		// must not be taken for the next request.
		req->doclose = SC_RX_BAD;
		(void)req->transport->minimal_response(req, 400);
		return (REQ_FSM_DONE);
	}

	cnt_recv_prep(req, ci);

	if (req->req_body_status == BS_ERROR) {
		req->doclose = SC_OVERLOAD;
		return (REQ_FSM_DONE);
	}

	QCL_recv_method(req->qcl, wrk, req, NULL, NULL);
	if (cnt_handling(wrk) == QCL_RET_FAIL) {
		req->req_step = R_STP_QCLFAIL;
		return (REQ_FSM_MORE);
	}

	if (cnt_handling(wrk) == QCL_RET_QCL && req->restarts == 0) {
		// The switch rolled the request back to its head.
		QCHECK(WS_Snapshot(req->ws) == req->ws_req);
		cnt_recv_prep(req, ci);
		QCL_recv_method(req->qcl, wrk, req, NULL, NULL);
	}

	// A body the program has refused already (too big to cache) is
	// never asked for.
	if (req->want100cont && !req->late100cont) {
		req->want100cont = 0;
		if (req->req_body_status != BS_ERROR &&
		    req->transport->minimal_response(req, 100)) {
			req->doclose = SC_REM_CLOSE;
			return (REQ_FSM_DONE);
		}
	}

	// After a body that failed the program's own answer (a 413 from
	// synth) still goes out, but the connection, whose framing is
	// lost, goes after it; any other way on would need the body.
	if (req->req_body_status == BS_ERROR) {
		if (cnt_handling(wrk) != QCL_RET_SYNTH)
			return (cnt_bad_body(wrk, req));
		req->doclose = SC_RX_BODY;
	}

	recv_handling = cnt_handling(wrk);

	if (PAR(http_gzip_support) && recv_handling != QCL_RET_PASS &&
	    recv_handling != QCL_RET_PIPE) {
		if (RFC2616_Req_Gzip(req->http))
			http_ForceHeader(req->http, H_Accept_Encoding, "gzip");
		else
			http_Unset(req->http, H_Accept_Encoding);
	}

	QSHA256_Init(&sha256ctx);
	QCL_hash_method(req->qcl, wrk, req, NULL, &sha256ctx);
	QSHA256_Final(req->digest, &sha256ctx);
	if (cnt_handling(wrk) == QCL_RET_FAIL)
		recv_handling = QCL_RET_FAIL;
	else
		QCHECK(cnt_handling(wrk) == QCL_RET_LOOKUP);

	req->req_step = cnt_next_step(recv_next, recv_handling,
	    "Illegal return from qcl_recv{}");
	if (recv_handling == QCL_RET_PIPE && !cnt_is_top(req)) {
		QSLb(req->qsl, SLT_QCL_Error, "qcl_recv{} returns pipe "
		    "for ESI included object.  Doing pass.");
		req->req_step = R_STP_PASS;
	} else if (recv_handling == QCL_RET_PIPE &&
	    req->http0->protover > 11) {
		QSLb(req->qsl, SLT_QCL_Error, "qcl_recv{} returns pipe "
		    "for HTTP/2 request.  Doing pass.");
		req->req_step = R_STP_PASS;
	} else if (recv_handling == QCL_RET_QCL) {
		QSLb(req->qsl, SLT_QCL_Error, "Illegal return(qcl): %s",
		    req->restarts > 0 ? "Not after restarts" :
		    "Only from active QCL");
		req->err_code = 503;
	}
	return (REQ_FSM_MORE);
}

/*--------------------------------------------------------------------
 * The entries.
 */

void
CNT_Embark(struct worker *wrk, struct req *req)
{
	struct worker_priv *wpriv;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);

	req->wrk = wrk;
	if (req->qfc != NULL)
		req->qfc->wrk = wrk;
	wrk->qsl = req->qsl;
	if (req->req_step == R_STP_TRANSPORT && req->qcl == NULL) {
		QCL_Refresh(&wpriv->qcl);
		req->qcl = wpriv->qcl;
		wpriv->qcl = NULL;
		QSLb(req->qsl, SLT_QCL_use, "%s", QCL_Name(req->qcl));
	}
	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
}

enum req_fsm_nxt
CNT_Request(struct req *req)
{
	struct worker *wrk;
	struct qrt_ctx ctx[1];
	enum req_fsm_nxt nxt;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	wrk = req->wrk;
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK(req->req_step == R_STP_TRANSPORT ||
	    req->req_step == R_STP_LOOKUP || req->req_step == R_STP_PASS);
	QCHECK(req->qsl->wid.qxid & QXID_CLIENTMARKER);
	QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
	QCHECK_OBJ_NN(req->transport, TRANSPORT_MAGIC);
	QCHECK_NN(req->transport->deliver);
	QCHECK_NN(req->transport->minimal_response);

	for (nxt = REQ_FSM_MORE; nxt == REQ_FSM_MORE; ) {
		QCHECK_OBJ_NN(wrk->wpriv, WORKER_PRIV_MAGIC);
		QCHECK_OBJ_ORNULL(wrk->wpriv->nobjhead, OBJHEAD_MAGIC);
		QCHECK_OBJ_NN(req, REQ_MAGIC);
		QCHECK_NN(req->doclose);
		QCHECK_NN(req->req_step);
		QCHECK_NN(req->req_step->name);
		QCHECK_NN(req->req_step->func);
		if (DO_DEBUG(DBG_REQ_STATE)) {
			QSLb(req->qsl, SLT_Debug, "qxid %ju STP_%s sp %p qcl %p",
			    (uintmax_t)QXID_Ident(req->qsl->wid),
			    req->req_step->name, (void *)req->sp,
			    (void *)req->qcl);
			QSL_Flush(req->qsl, 0);
		}
		nxt = req->req_step->func(wrk, req);
	}
	wrk->qsl = NULL;

	if (nxt == REQ_FSM_DONE) {
		QINIT_OBJ(ctx, QRT_CTX_MAGIC);
		QCL_Req2Ctx(ctx, req);
		if (cnt_is_top(req)) {
			QCL_TaskLeave(ctx, req->top->privs);
			if (req->top->qcl0 != NULL)
				QCL_Recache(wrk, &req->top->qcl0);
		}
		QCL_TaskLeave(ctx, req->privs);
		QCHECK(req->qsl->wid.qxid != 0);
		QRB_Free(req);
		QRT_Assign_Backend(&req->director_hint, NULL);
		req->wrk = NULL;
	}
	if (nxt != REQ_FSM_DISEMBARK)
		QCHECK(!WS_IsReserved(req->ws));
	return (nxt);
}
