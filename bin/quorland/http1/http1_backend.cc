// HTTP/1 towards a backend: writes a backend request (head, body and the
// request-chain defence records) and reads the response head, deciding how
// the response body is to be read.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "q1f.h"
#include "q1l.h"
#include "qas.h"
#include "qbo.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qhttp1.h"
#include "qmgt.h"
#include "qobj.h"
#include "qrb.h"
#include "qrcd.h"
#include "qreq.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"

static const struct qrcd_wr q1f_wr = {
	.write =	Q1L_Write,
	.flush =	Q1L_Flush,
	.endchunk =	Q1L_EndChunk,
};

namespace {

// The send's chunked flag lives on this stack frame: the fetch context
// must not keep pointing at it once the send is over.
struct chunk_flag {
	struct rerazad	*bo;
	int		chunked = 0;

	explicit chunk_flag(struct rerazad *b) noexcept : bo(b) {}
	~chunk_flag() { bo->do_chunked_global = NULL; }
	chunk_flag(const chunk_flag &) = delete;
	chunk_flag &operator=(const chunk_flag &) = delete;
};

}  // namespace

static void
q1f_timestamp(struct rerazad *bo, qtim_real now)
{
	if (isnan(bo->t_first) || bo->t_first == 0) {
		bo->t_first = now;
		bo->t_prev = now;
	}
	QSLb_ts(bo->qsl, "Bereq", bo->t_first, &bo->t_prev, now);
}

int
Q1F_SendReq(struct worker *wrk, struct rerazad *bo, uint64_t *ctr_hdrbytes,
    uint64_t *ctr_bodybytes)
{
	struct http_conn *htc;
	const struct stream_close *sc;
	const char *fault = NULL;
	unsigned hdrbytes;
	uint64_t bytes = 0;
	ssize_t i = 0;
	int r, err = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->bereq, HTTP_MAGIC);
	htc = bo->htc;
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK_NN(htc->rfd);
	QCHECK(*htc->rfd > 0);
	QCHECK_NN(ctr_hdrbytes);
	QCHECK_NN(ctr_bodybytes);
	QCHECK(wrk->q1l == NULL);

	chunk_flag cf(bo);
	if (QRCD_Begin(bo, &cf.chunked, &q1f_wr) != 0)
		return (-1);

	if (bo->req != NULL) {
		QCHECK_OBJ_NN(bo->req, REQ_MAGIC);
		QCHECK_NN(bo->req->req_body_status);
		if (!bo->req->req_body_status->length_known) {
			uint16_t n = bo->bereq->nhd;
			http_SetHeader(bo->bereq, "Transfer-Encoding: chunked");
			// Chunked framing under a head that does not say so
			// would be read as a different message.
			if (bo->bereq->nhd != n + 1) {
				QRCD_Release(bo);
				htc->doclose = SC_TX_ERROR;
				return (-1);
			}
			cf.chunked = 1;
		}
	}
	if (QRCD_Headers(bo) != 0)
		return (-1);

	QTCP_blocking(*htc->rfd);
	Q1L_Open(wrk, wrk->aws, htc->rfd, bo->qsl, NAN, 0);
	if (wrk->q1l == NULL) {
		QRCD_Release(bo);
		QSLb(bo->qsl, SLT_FetchError, "Workspace overflow");
		htc->doclose = SC_OVERLOAD;
		return (-1);
	}
	hdrbytes = HTTP1_Write(wrk, bo->bereq, HTTP1_Req);

	if (bo->bereq_body != NULL) {
		QCHECK(bo->req == NULL);
		QCHECK(!cf.chunked);
		i = ObjIterate(wrk, bo->bereq_body, bo, qbf_iter_req_body, 0);
		err = errno;
	} else if (bo->req != NULL && bo->req->req_body_status != BS_NONE) {
		if (cf.chunked)
			Q1L_Chunked(wrk);
		i = QRB_Iterate(wrk, bo->qsl, bo->req, qbf_iter_req_body, bo);
		err = errno;
		if (bo->req->req_body_status != BS_CACHED)
			bo->no_retry = "req.body not cached";
		if (bo->req->req_body_status == BS_ERROR) {
			QCHECK(i < 0);
			// A body that broke off in its framing left no error
			// number: its chain says what was wrong.
			if (bo->req->qfc->failed && bo->req->qfc->error[0])
				fault = bo->req->qfc->error;
			if (fault != NULL)
				QSLb(bo->qsl, SLT_FetchError,
				    "req.body read error: %s", fault);
			else
				QSLb(bo->qsl, SLT_FetchError,
				    "req.body read error: %d (%s)", err,
				    QAS_errtxt(err));
			bo->req->doclose = SC_RX_BODY;
		}
		if (cf.chunked && i >= 0) {
			r = QRCD_AfterChunked(bo);
			if (r != 0) {
				Q1L_Abandon(wrk);
				return (r);
			}
		}
	}

	if (i < 0) {
		// A body cut short must never look whole to the backend: the
		// last chunk or what the writer still holds would complete it.
		QCHECK_OBJ_NN(wrk->q1l, Q1L_MAGIC);
		bytes = (uint64_t)wrk->q1l->cnt;
		sc = wrk->q1l->werr;
		Q1L_Abandon(wrk);
		QRCD_Release(bo);
		if (sc == SC_NULL)
			sc = SC_TX_ERROR;
	} else {
		if (QRCD_FinalCheck(bo) != 0) {
			Q1L_Abandon(wrk);
			return (-1);
		}
		sc = Q1L_Close(wrk, &bytes);
		err = errno;
	}

	if (bytes < hdrbytes) {
		*ctr_hdrbytes += bytes;
	} else {
		*ctr_hdrbytes += hdrbytes;
		*ctr_bodybytes += bytes - hdrbytes;
	}

	if (sc != SC_NULL) {
		// The writer that was abandoned for a client body's fault had
		// no error number of its own.
		if (err == 0 && fault != NULL)
			QSLb(bo->qsl, SLT_FetchError,
			    "backend write error: %s (%s)", fault, sc->desc);
		else
			QSLb(bo->qsl, SLT_FetchError,
			    "backend write error: %d (%s) (%s)", err,
			    QAS_errtxt(err), sc->desc);
		q1f_timestamp(bo, QTIM_real());
		htc->doclose = sc;
		return (-1);
	}
	q1f_timestamp(bo, QTIM_real());
	return (0);
}

/*--------------------------------------------------------------------*/

// How a response head that never completed is told and closed.
static const struct stream_close *
q1f_rx_fail(struct rerazad *bo, enum htc_status_e hs)
{
	const char *name, *desc;

	switch (hs) {
	case HTC_S_JUNK:
		QSLb(bo->qsl, SLT_FetchError, "Received junk");
		return (SC_RX_JUNK);
	case HTC_S_CLOSE:
	case HTC_S_EOF:
		// The receive loop reports a peer's close as end of input.
		QSLb(bo->qsl, SLT_FetchError, "backend closed");
		return (SC_RESP_CLOSE);
	case HTC_S_TIMEOUT:
		QSLb(bo->qsl, SLT_FetchError, "timeout");
		return (SC_RX_TIMEOUT);
	case HTC_S_OVERFLOW:
		QSLb(bo->qsl, SLT_FetchError, "overflow");
		return (SC_RX_OVERFLOW);
	case HTC_S_IDLE:
		QSLb(bo->qsl, SLT_FetchError, "first byte timeout");
		return (SC_RX_TIMEOUT);
	default:
		HTC_Status(hs, &name, &desc);
		QSLb(bo->qsl, SLT_FetchError, "HTC %s (%s)", name, desc);
		return (SC_RX_BAD);
	}
}

// Sets how the response body is framed and counts the decision.
static void
q1f_body(struct rerazad *bo, struct http_conn *htc)
{
	struct QSC_main_wrk *st = bo->wrk->stats;

	if (!strcmp(http_GetMethod(bo->bereq), "HEAD")) {
		htc->body_status = BS_NONE;
		st->fetch_head++;
	} else if (http_GetStatus(bo->beresp) <= 199) {
		htc->body_status = BS_ERROR;
		st->fetch_1xx++;
	} else if (http_IsStatus(bo->beresp, 204)) {
		st->fetch_204++;
		if ((http_GetHdr(bo->beresp, H_Content_Length, NULL) &&
		    http_GetContentLength(bo->beresp) != 0) ||
		    http_GetHdr(bo->beresp, H_Transfer_Encoding, NULL))
			htc->body_status = BS_ERROR;
		else
			htc->body_status = BS_NONE;
	} else if (http_IsStatus(bo->beresp, 304)) {
		htc->body_status = BS_NONE;
		st->fetch_304++;
	} else if (htc->body_status == BS_CHUNKED) {
		st->fetch_chunked++;
	} else if (htc->body_status == BS_LENGTH) {
		QCHECK(htc->content_length > 0);
		st->fetch_length++;
	} else if (htc->body_status == BS_EOF) {
		st->fetch_eof++;
	} else if (htc->body_status == BS_ERROR) {
		st->fetch_bad++;
	} else if (htc->body_status == BS_NONE) {
		st->fetch_none++;
		// Framed only by "Connection: keep-alive": whatever body
		// follows anyway would be read as the next response.
		if (htc->content_length < 0)
			htc->doclose = SC_RESP_CLOSE;
	} else {
		QWRONG("wrong bodystatus");
	}
}

int
Q1F_FetchRespHdr(struct rerazad *bo, qtim_real first_byte_deadline)
{
	struct http_conn *htc;
	enum htc_status_e hs;
	uintptr_t snap;
	unsigned room;
	uint16_t i, st;
	size_t l;
	int interim = 0;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->wrk, WORKER_MAGIC);
	QCHECK_NN(bo->wrk->stats);
	QCHECK_OBJ_NN(bo->bereq, HTTP_MAGIC);
	QCHECK_OBJ_NN(bo->beresp, HTTP_MAGIC);
	htc = bo->htc;
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK_NN(htc->rfd);
	QCHECK(*htc->rfd > 0);

	if (QSC_C_main != NULL)
		(void)__atomic_fetch_add(&QSC_C_main->backend_req, 1,
		    __ATOMIC_RELAXED);
	snap = WS_Snapshot(bo->ws);
	HTC_RxInit(htc, bo->ws);
	while (1) {
		hs = HTC_RxStuff(htc, HTTP1_Complete, NULL, NULL,
		    first_byte_deadline, NAN, htc->between_bytes_timeout,
		    (int)PAR(http_resp_size));
		if (hs != HTC_S_COMPLETE) {
			bo->acct.beresp_hdrbytes +=
			    (uint64_t)(htc->rxbuf_e - htc->rxbuf_b);
			htc->doclose = q1f_rx_fail(bo, hs);
			// Closed with nothing sent: a reused connection the
			// backend had let go of, which a fresh one may well
			// answer. A silent backend had its whole first-byte
			// time: no second wait.
			return ((hs == HTC_S_EOF || hs == HTC_S_CLOSE) &&
			    htc->rxbuf_e == htc->rxbuf_b && !interim ? 1 : -1);
		}
		QTCP_set_read_timeout(*htc->rfd, htc->between_bytes_timeout);

		i = HTTP1_DissectResponse(htc, bo->beresp, bo->bereq);
		bo->acct.beresp_hdrbytes +=
		    (uint64_t)(htc->rxbuf_e - htc->rxbuf_b);
		if (i != 0) {
			QSLb(bo->qsl, SLT_FetchError, "http format error");
			htc->doclose = SC_RX_JUNK;
			return (-1);
		}
		st = http_GetStatus(bo->beresp);
		if (st > 199 || st == 101)
			break;
		// An interim response announces the final one, which HTTP
		// says to read on to; a protocol switch stays refused below.
		QSLb(bo->qsl, SLT_Notice, "Interim response %u skipped",
		    (unsigned)st);
		interim = 1;
		l = htc->pipeline_b == NULL ? 0 :
		    (size_t)(htc->pipeline_e - htc->pipeline_b);
		// What followed the interim head moves down to where it began,
		// so a run of interim responses costs no workspace.
		WS_Reset(bo->ws, snap);
		room = WS_ReserveAll(bo->ws);
		QCHECK(l <= room);
		htc->rxbuf_b = static_cast<char *>(WS_Reservation(bo->ws));
		if (l > 0)
			memmove(htc->rxbuf_b, htc->pipeline_b, l);
		htc->rxbuf_e = htc->rxbuf_b + l;
		htc->pipeline_b = NULL;
		htc->pipeline_e = NULL;
		HTTP_Setup(bo->beresp, bo->ws, bo->qsl, SLT_BerespMethod);
	}

	htc->doclose = http_DoConnection(bo->beresp, SC_RESP_CLOSE);
	q1f_body(bo, htc);

	QCHECK_OBJ_NN(bo->qfc, QFP_CTX_MAGIC);
	QCHECK(bo->qfc->resp == bo->beresp);
	if (htc->body_status == BS_CHUNKED || htc->body_status == BS_LENGTH ||
	    htc->body_status == BS_EOF) {
		if (Q1F_Setup_Fetch(bo->qfc, htc) != 0) {
			QSLb(bo->qsl, SLT_FetchError, "overflow");
			htc->doclose = SC_RX_OVERFLOW;
			return (-1);
		}
	}
	return (0);
}
