// The client request body: read once off the connection through the
// request's fetch-processor chain, either streamed to one consumer or
// cached in a private object for every later fetch of the request, or
// drained when nobody wants it.
#include <stddef.h>
#include <stdint.h>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qfp.h"
#include "qhsh.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qlck.h"
#include "qobj.h"
#include "qrb.h"
#include "qreq.h"
#include "qrt.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qtim.h"
#include "qwrk.h"

// Drops the body object of a pull that went wrong; nobody else has it.
static void
qrb_drop(struct worker *wrk, struct req *req)
{
	HSH_DerefBoc(wrk, req->body_oc);
	QCHECK_Z(HSH_DerefObjCore(wrk, &req->body_oc, 0));
}

// Reads the body off the connection: into the consumer func when there is
// one (the object's storage serves only as the buffer), else into the
// object. maxsize < 0: no limit.
static ssize_t
qrb_pull(struct worker *wrk, struct req *req, ssize_t maxsize,
    objiterate_f *func, void *priv)
{
	const struct stevedore *stv;
	struct qrt_ctx ctx[1];
	struct qfp_ctx *qfc;
	enum qfp_status st = QFP_ERROR;
	ssize_t l, r = 0, yet, sz;
	uint64_t total = 0;
	unsigned flags = OBJ_ITER_FLUSH;
	uint8_t *ptr;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req->htc, HTTP_CONN_MAGIC);
	QCAST_OBJ_NN(qfc, req->qfc, QFP_CTX_MAGIC);
	QCHECK(req->body_oc == NULL);

	req->body_oc = HSH_Private(wrk);
	QCHECK_NN(req->body_oc);
	stv = req->storage != NULL ? req->storage : stv_transient;
	req->storage = NULL;
	if (stv == NULL || !STV_NewObject(wrk, req->body_oc, stv, 0)) {
		req->req_body_status = BS_ERROR;
		qrb_drop(wrk, req);
		(void)QFP_Error(qfc,
		    "Object allocation failed: Ran out of space in %s",
		    stv != NULL ? stv->qclname : "Transient");
		return (-1);
	}

	qfc->oc = req->body_oc;
	QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	QCL_Req2Ctx(ctx, req);
	if (QFP_Open(ctx, qfc) < 0) {
		req->req_body_status = BS_ERROR;
		qfc->oc = NULL;
		qrb_drop(wrk, req);
		return (-1);
	}

	// The client waits for this before it sends what we now read.
	if (req->htc->content_length != 0 && req->want100cont) {
		req->want100cont = 0;
		(void)req->transport->minimal_response(req, 100);
	}

	yet = req->htc->content_length > 0 ? req->htc->content_length : 0;
	do {
		QCHECK(!qfc->failed);
		sz = maxsize > 0 ? yet : 0;
		if (QFP_GetStorage(qfc, &sz, &ptr) != QFP_OK)
			break;
		l = sz;
		st = QFP_Suck(qfc, ptr, &l);
		if (l > 0) {
			if (st == QFP_ERROR)
				break;
			total += (uint64_t)l;
			// After every read, the one that also brought the end
			// included: how the client cut its body (one write,
			// byte by byte, the end alone) must not decide whether
			// the limit holds. maxsize -1 is no limit.
			if (total > (uint64_t)maxsize) {
				(void)QFP_Error(qfc,
				    "Request body too big to cache");
				st = QFP_ERROR;
				break;
			}
			yet = yet > l ? yet - l : 0;
			if (func != NULL) {
				if (st == QFP_END)
					flags |= OBJ_ITER_END;
				r = func(priv, flags, ptr, l);
				if (r)
					break;
			} else {
				QFP_Extend(qfc, l, st);
			}
		} else if (st == QFP_END && func == NULL) {
			// Nothing came with the end: the object still learns
			// that it is complete.
			QFP_Extend(qfc, 0, st);
		}
	} while (st == QFP_OK);

	req->acct.req_bodybytes += QFP_Close(qfc);
	Req_LogTimestamp(wrk, req, "ReqBody");
	qfc->oc = NULL;

	if (func != NULL) {
		qrb_drop(wrk, req);
		if (st != QFP_END) {
			req->req_body_status = BS_ERROR;
			return (r ? r : -1);
		}
		if (r)
			return (r);
		if (!(flags & OBJ_ITER_END))
			return (func(priv, OBJ_ITER_FLUSH | OBJ_ITER_END, NULL,
			    0));
		return (0);
	}

	QCHECK_Z(ObjSetU64(wrk, req->body_oc, OA_LEN, total));
	HSH_DerefBoc(wrk, req->body_oc);
	if (st != QFP_END) {
		req->req_body_status = BS_ERROR;
		QCHECK_Z(HSH_DerefObjCore(wrk, &req->body_oc, 0));
		return (-1);
	}
	if (req->htc->content_length < 0 ||
	    total != (uint64_t)req->htc->content_length) {
		// Sent again later, the body goes with its real length.
		http_Unset(req->http0, H_Content_Length);
		http_Unset(req->http0, H_Transfer_Encoding);
		http_PrintfHeader(req->http0, "Content-Length: %ju",
		    (uintmax_t)total);
		http_Unset(req->http, H_Content_Length);
		http_Unset(req->http, H_Transfer_Encoding);
		http_PrintfHeader(req->http, "Content-Length: %ju",
		    (uintmax_t)total);
	}
	req->req_body_status = BS_CACHED;
	return ((ssize_t)total);
}

ssize_t
QRB_Iterate(struct worker *wrk, struct qsl_log *qsl, struct req *req,
    objiterate_f *func, void *priv)
{
	int avail;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(qsl);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(func);
	QCHECK_NN(req->req_body_status);

	if (req->req_body_status == BS_CACHED) {
		QCHECK_OBJ_NN(req->body_oc, OBJCORE_MAGIC);
		return (ObjIterate(wrk, req->body_oc, priv, func, 0) ? -1 : 0);
	}
	if (req->req_body_status == BS_NONE)
		return (0);
	if (req->req_body_status == BS_TAKEN) {
		QSLb(qsl, SLT_QCL_Error,
		    "Uncached req.body can only be consumed once.");
		return (-1);
	}
	if (req->req_body_status == BS_ERROR) {
		QSLb(qsl, SLT_FetchError,
		    "Had failed reading req.body before.");
		return (-1);
	}

	// A fetch's thread and the request's own may both come for it:
	// only one of them reads.
	QCHECK_OBJ_NN(req->sp, SESS_MAGIC);
	Lck_Lock(&req->sp->mtx);
	avail = req->req_body_status->avail > 0;
	if (avail)
		req->req_body_status = BS_TAKEN;
	Lck_Unlock(&req->sp->mtx);
	if (!avail) {
		QSLb(qsl, SLT_QCL_Error,
		    "Multiple attempts to access non-cached req.body");
		return (-1);
	}
	return (qrb_pull(wrk, req, -1, func, priv));
}

ssize_t
QRB_Cache(struct req *req, ssize_t maxsize)
{
	uint64_t u;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->wrk, WORKER_MAGIC);
	QCHECK_NN(req->req_body_status);
	QCHECK(req->req_step == R_STP_RECV);
	QCHECK(maxsize >= 0);

	if (req->restarts > 0 && req->req_body_status != BS_CACHED) {
		QSLb(req->qsl, SLT_QCL_Error,
		    "req.body must be cached before restarts");
		return (-1);
	}
	if (req->req_body_status == BS_CACHED) {
		QCHECK_Z(ObjGetU64(req->wrk, req->body_oc, OA_LEN, &u));
		return ((ssize_t)u);
	}
	if (req->req_body_status->avail <= 0)
		return (req->req_body_status->avail);
	QCHECK_OBJ_NN(req->htc, HTTP_CONN_MAGIC);
	if (req->htc->content_length > maxsize) {
		req->req_body_status = BS_ERROR;
		(void)QFP_Error(req->qfc, "Request body too big to cache");
		return (-1);
	}
	return (qrb_pull(req->wrk, req, maxsize, NULL, NULL));
}

int
httpq_req_body_discard(void *priv, unsigned flags, const void *ptr,
    ssize_t len)
{
	(void)priv;
	(void)flags;
	(void)ptr;
	(void)len;
	return (0);
}

int
QRB_Ignore(struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	if (req->doclose != SC_NULL)
		return (0);
	if (req->req_body_status->avail > 0)
		(void)QRB_Iterate(req->wrk, req->qsl, req,
		    httpq_req_body_discard, NULL);
	if (req->req_body_status == BS_ERROR)
		req->doclose = SC_RX_BODY;
	return (0);
}

void
QRB_Free(struct req *req)
{
	int r;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	if (req->body_oc == NULL)
		return;
	QCHECK_OBJ_NN(req->wrk, WORKER_MAGIC);
	r = HSH_DerefObjCore(req->wrk, &req->body_oc, 0);
	// Backend fetches that sent the body may each still hold one.
	QCHECK(r >= 0 && r <= (int)req->restarts + 1);
}
