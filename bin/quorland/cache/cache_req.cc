// The client request's life cycle: a request carved from its session
// pool's request memory pool, its reset between transactions, its return,
// and the byte accounting charged at the end of each transaction.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qdp.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qcl.h"
#include "qcnt.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qobj.h"
#include "qreq.h"
#include "qrt.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_expire.h"
#include "cache/cache_par.h"

// Lays each request out in a single pool block: the struct first, then its heads, log buffer,
// contexts and top record, with the rest left as workspace. A block can serve many transactions.
// Req_Cleanup or Req_CleanupStream resets it after one, charging its bytes and giving up its qcl,
// and Req_Release insists on both before the block goes back. Req_Rollback works inside a
// transaction and returns only to the parsed head. The timestamps t_first and t_prev link the log
// helpers to the session's idle clock.
static uint8_t *
req_rnd8(uint8_t *p)
{
	// Rounds up to a multiple of 8: 13 becomes 20 and masks to 16, while 16 becomes 23 and masks
	// back to 16.
	return ((uint8_t *)(((uintptr_t)p + 7) & ~(uintptr_t)7));
}

// Takes len bytes at *pp for one piece of the block, which must end before
// the block does: the pool's item size must leave room for all pieces.
static void *
req_carve(uint8_t **pp, const uint8_t *e, size_t len)
{
	uint8_t *p = *pp;

	QCHECK(p < e && len < (size_t)(e - p));
	*pp = req_rnd8(p + len);
	// Rounding can eat the last bytes: with 64 left, a len of 60 passes the check above but rounds
	// to 64 and stops here, while 56 leaves 8.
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
	p = req_rnd8((uint8_t *)(req + 1));
	QCHECK(p < e);

	// The manager may change the sizes meanwhile: carve and set up
	// with the values read once.
	nhttp = HTTP_Slots(PAR(http_max_hdr));
	hl = HTTP_estimate(nhttp);
	// http and http0 are cloned into each other in both directions, so they get the same slot
	// count and size.
	req->http = HTTP_create(req_carve(&p, e, hl), nhttp, hl);
	req->http0 = HTTP_create(req_carve(&p, e, hl), nhttp, hl);
	req->resp = HTTP_create(req_carve(&p, e, hl), nhttp, hl);

	qsl_len = PAR(qsl_buffer);
	QSL_Setup(req->qsl, req_carve(&p, e, qsl_len), qsl_len);

	req->qfc = (struct qfp_ctx *)req_carve(&p, e, sizeof *req->qfc);
	req->qfc->magic = QFP_CTX_MAGIC;

	// Its magic is set when a delivery starts.
	req->qdc = (struct qdp_ctx *)req_carve(&p, e, sizeof *req->qdc);

	req->htc = (struct http_conn *)req_carve(&p, e, sizeof *req->htc);
	req->htc->magic = HTTP_CONN_MAGIC;
	req->htc->doclose = SC_NULL;

	// A new request is its own top. Comparing topreq with the request is how later code tells a
	// top request from an included one.
	req->top = (struct reqtop *)req_carve(&p, e, sizeof *req->top);
	req->top->magic = REQTOP_MAGIC;
	req->top->topreq = req;
	req->top->esi_includes = 0;

	// The workspace comes last and takes whatever remains, so larger header or log settings shrink
	// it.
	WS_Init(req->ws, "req", p, (unsigned)(e - p));

	req->req_step = R_STP_TRANSPORT;
	req->doclose = SC_NULL;
	// NAN marks a time as not yet set: Req_LogTimestamp starts its clock on it, and cnt_recv
	// asserts that all three have been filled in.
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

	// Bytes still counted here would be lost to the statistics; Req_AcctLogCharge zeroes them once
	// charged.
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
	// The pool was read from the session above, because this cuts the link to it.
	req->sp = NULL;
	MPL_AssertSane(req);
	// The log buffer lies inside the block, so it has to be flushed before the block is freed.
	QSL_Flush(req->qsl, 0);
	MPL_Free(pp->mpl_req, req);
}

static void
req_cleanup(struct sess *sp, struct worker *wrk, struct req *req, int idle)
{
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(req->sp == sp);
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
	if (req->top->topreq == req) {
		QCHECK(req->top->qcl0 == NULL);
		QCHECK(req->director_hint == NULL);
		req->top->esi_includes = 0;
	}

	req->restarts = 0;
	// With qcl given up and the step back at transport, CNT_Embark picks a fresh program for the
	// next transaction.
	if (req->qcl != NULL)
		QCL_Recache(wrk, &req->qcl);
	// Charging comes before the id is dropped, since the accounting record is written only while
	// an id is set.
	if (req->qsl->wid.qxid != 0) {
		if (wrk->stats != NULL)
			Req_AcctLogCharge(wrk->stats, req);
		// An id shared with the session is merely forgotten here; QSL_End is kept for an id of the
		// request's own.
		if (req->qsl->wid.qxid == sp->qxid.qxid)
			req->qsl->wid.qxid = 0;
		else
			QSL_End(req->qsl);
	}
	// The next head's deadlines count from here: a session that kept
	// its first idle time would time out its later requests once it had
	// lived longer than timeout_idle.
	if (idle) {
		// With t_idle at 100 and t_prev at 105 the clock moves to 105; an unset or older t_prev
		// gives the current time instead. This must run before t_prev is reset below.
		if (!isnan(req->t_prev) && req->t_prev > 0. &&
		    req->t_prev > sp->t_idle)
			sp->t_idle = req->t_prev;
		else
			sp->t_idle = wrk->lastused = QTIM_real();
	}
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

	if (WS_Overflowed(req->ws) && wrk->stats != NULL)
		wrk->stats->ws_client_overflow++;
	wrk->seen_methods = 0;
	// A transaction that ended in a minimal response never set up its
	// delivery chain.
	if (req->qdc != NULL && req->qdc->magic == QDP_CTX_MAGIC)
		QDP_Fini(req->qdc);
}

void
Req_Cleanup(struct sess *sp, struct worker *wrk, struct req *req)
{
	req_cleanup(sp, wrk, req, 1);
}

// Leaves the session's t_idle alone, unlike Req_Cleanup.
void
Req_CleanupStream(struct sess *sp, struct worker *wrk, struct req *req)
{
	req_cleanup(sp, wrk, req, 0);
}

void
Req_Rollback(const struct qrt_ctx *ctx)
{
	struct req *req;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	req = ctx->req;
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);

	// The top's private state belongs to the whole request tree, so an included request leaves it
	// untouched.
	if (req->top->topreq == req)
		QCL_TaskLeave(ctx, req->top->privs);
	QCL_TaskLeave(ctx, req->privs);
	QCL_TaskEnter(req->privs);
	if (req->top->topreq == req)
		QCL_TaskEnter(req->top->privs);
	HTTP_Clone(req->http, req->http0);
	req->qdp_filter_list = NULL;
	req->qcf = NULL;
	if (WS_Overflowed(req->ws) && req->wrk != NULL &&
	    req->wrk->stats != NULL)
		req->wrk->stats->ws_client_overflow++;
	// cnt_transport takes this snapshot once the head is parsed. Zero would roll back the entire
	// workspace, head included.
	QCHECK(req->ws_req != 0);
	WS_Rollback(req->ws, req->ws_req);
}

void
Req_AcctLogCharge(struct QSC_main_wrk *ds, struct req *req)
{
	struct acct_req *a;

	QCHECK_NN(ds);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
	a = &req->acct;

	// A piped request gets no record here, but its bytes are still charged below.
	if (req->qsl->wid.qxid != 0 && !(req->res_mode & RES_PIPE))
		Req_AcctLog(req->qsl, a);
	// Included sub-requests count only through their top request.
	if (req->top->topreq == req)
		Req_AcctCharge(ds, a);
	// Zeroing keeps a second call from charging the same bytes twice.
	memset(a, 0, sizeof *a);
}

void
Req_AcctLog(struct qsl_log *qsl, const struct acct_req *a)
{
	QCHECK_NN(a);
	// Each direction is logged as header, body and sum: 200 header and 50 body bytes give "200 50
	// 250".
	QSLb(qsl, SLT_ReqAcct, "%ju %ju %ju %ju %ju %ju",
	    (uintmax_t)a->req_hdrbytes, (uintmax_t)a->req_bodybytes,
	    (uintmax_t)(a->req_hdrbytes + a->req_bodybytes),
	    (uintmax_t)a->resp_hdrbytes, (uintmax_t)a->resp_bodybytes,
	    (uintmax_t)(a->resp_hdrbytes + a->resp_bodybytes));
}

void
Req_AcctCharge(struct QSC_main_wrk *ds, const struct acct_req *a)
{
	QCHECK_NN(ds);
	QCHECK_NN(a);
	ds->s_req_hdrbytes += a->req_hdrbytes;
	ds->s_req_bodybytes += a->req_bodybytes;
	ds->s_resp_hdrbytes += a->resp_hdrbytes;
	ds->s_resp_bodybytes += a->resp_bodybytes;
}

// Returns the client address it logged, which cnt_recv then appends to X-Forwarded-For.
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
Req_LogTimestamp(struct worker *wrk, struct req *req, const char *event)
{
	qtim_real now;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	now = QTIM_real();
	wrk->lastused = now;
	if (isnan(req->t_first) || req->t_first == 0.) {
		req->t_first = now;
		req->t_prev = now;
	}
	// t_prev goes by address so that the next event can be measured from this one.
	QSLb_ts(req->qsl, event, req->t_first, &req->t_prev, now);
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
Req_LogHit(struct worker *wrk, struct req *req, struct objcore *oc,
    intmax_t fetched)
{
	const char *clen;
	qxid_t xid;
	double dttl;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);

	xid = ObjGetXID(wrk, oc);
	// The lifetime left when the request came: a ttl of 120 on an object from 1000, requested at
	// 1030, gives 90. It is negative once the ttl has run out.
	dttl = exp_getf(oc->ttl) - (req->t_req - oc->t_origin);
	// A negative fetched selects the short record, without progress or length.
	if (fetched < 0) {
		QSLb(req->qsl, SLT_Hit, "%ju %.6f %.6f %.6f",
		    (uintmax_t)xid.qxid, dttl, (double)exp_getf(oc->grace),
		    (double)exp_getf(oc->keep));
		return;
	}
	clen = NULL;
	if (ObjHasAttr(wrk, oc, OA_HEADERS))
		clen = HTTP_GetHdrPack(wrk, oc, H_Content_Length);
	QSLb(req->qsl, SLT_Hit, "%ju %.6f %.6f %.6f %jd%s%s",
	    (uintmax_t)xid.qxid, dttl, (double)exp_getf(oc->grace),
	    (double)exp_getf(oc->keep),
	    fetched, clen != NULL ? " " : "", clen != NULL ? clen : "");
}
