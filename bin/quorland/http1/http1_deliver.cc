// HTTP/1 client delivery: settles the Connection and framing headers of a
// response, ends the delivery chain in the line writer and writes head and
// body; a delivery that cannot even start gets a fixed 500.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include "q1f.h"
#include "q1l.h"
#include "qas.h"
#include "qcl.h"
#include "qdp.h"
#include "qhttp.h"
#include "qhttp1.h"
#include "qmgt.h"
#include "qreq.h"
#include "qrt.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"

static const char r_500[] =
    "HTTP/1.1 500 Internal Server Error\r\n"
    "Server: Quorlan\r\n"
    "Connection: close\r\n"
    "\r\n";
static_assert(sizeof r_500 - 1 == 74, "the fixed 500 is 74 bytes");

static void
q1d_error(struct req *req, struct boc *boc, const char *msg)
{
	ssize_t r;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->wrk, WORKER_MAGIC);
	QCHECK(req->wrk->q1l == NULL);
	QSLb(req->qsl, SLT_Error, "%s", msg);
	QSLb(req->qsl, SLT_RespProtocol, "HTTP/1.1");
	QSLb(req->qsl, SLT_RespStatus, "500");
	QSLb(req->qsl, SLT_RespReason, "Internal Server Error");
	req->wrk->stats->client_resp_500++;
	// A socket already closed elsewhere has nobody to answer.
	if (req->sp->fd >= 0) {
		r = write(req->sp->fd, r_500, sizeof r_500 - 1);
		QCHECK(QTCP_Check(r));
	}
	req->doclose = SC_TX_EOF;
	req->acct.resp_bodybytes += QDP_Close(req->qdc, req->objcore, boc);
}

// A connection that ends after this response says so in its head.
static void
q1d_say_close(struct req *req)
{
	if (http_HdrIs(req->resp, H_Connection, "close"))
		return;
	http_Unset(req->resp, H_Connection);
	http_SetHeader(req->resp, "Connection: close");
}

void
Q1D_Deliver(struct req *req, struct boc *boc, int sendbody)
{
	struct worker *wrk;
	struct sess *sp;
	struct qrt_ctx ctx[1];
	const struct stream_close *sc;
	qtim_dur tmo;
	uint64_t cnt;
	unsigned hdrbytes;
	int chunked = 0, err = 0;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(req->objcore);
	QCAST_OBJ_NN(wrk, req->wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);
	QCHECK_OBJ_NN(req->resp, HTTP_MAGIC);

	if (req->doclose == SC_NULL) {
		if (http_HdrIs(req->resp, H_Connection, "close"))
			req->doclose = SC_RESP_CLOSE;
		else if (!http_GetHdr(req->resp, H_Connection, NULL))
			http_SetHeader(req->resp, "Connection: keep-alive");
	} else {
		q1d_say_close(req);
	}

	if (sendbody) {
		if (!http_GetHdr(req->resp, H_Content_Length, NULL)) {
			if (req->http->protover == 11) {
				http_SetHeader(req->resp,
				    "Transfer-Encoding: chunked");
				chunked = 1;
			} else {
				// The body ends with the connection, so the
				// head must not promise to keep it.
				req->doclose = SC_TX_EOF;
				q1d_say_close(req);
			}
		}
		QINIT_OBJ(ctx, QRT_CTX_MAGIC);
		QCL_Req2Ctx(ctx, req);
		if (QDP_Push(ctx, req->qdc, req->ws, QDP_q1l, NULL)) {
			q1d_error(req, boc, "Failure to push q1d processor");
			return;
		}
	}

	if (WS_Overflowed(req->ws)) {
		q1d_error(req, boc, "workspace_client overflow");
		return;
	}
	if (WS_Overflowed(sp->ws)) {
		q1d_error(req, boc, "workspace_session overflow");
		return;
	}

	tmo = isnan(sp->send_timeout) ? PAR(send_timeout) :
	    sp->send_timeout;
	Q1L_Open(wrk, wrk->aws, &sp->fd, req->qsl, req->t_prev + tmo,
	    PAR(http1_iovs));
	if (WS_Overflowed(wrk->aws)) {
		q1d_error(req, boc, "workspace_thread overflow");
		return;
	}

	hdrbytes = HTTP1_Write(wrk, req->resp, HTTP1_Resp);

	if (sendbody) {
		if (DO_DEBUG(DBG_FLUSH_HEAD))
			(void)Q1L_Flush(wrk);
		if (chunked) {
			Q1L_Chunked(wrk);
			err = QDP_DeliverObj(req->qdc, req->objcore);
			if (err == 0)
				Q1L_EndChunk(wrk);
		} else {
			err = QDP_DeliverObj(req->qdc, req->objcore);
		}
	}

	sc = Q1L_Close(wrk, &cnt);
	req->acct.resp_hdrbytes += hdrbytes;
	req->acct.resp_bodybytes += QDP_Close(req->qdc, req->objcore, boc);

	if (sc == SC_NULL && err && sp->fd >= 0)
		sc = SC_REM_CLOSE;
	if (sc != SC_NULL)
		Req_Fail(req, sc);
}
