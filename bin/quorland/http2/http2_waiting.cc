// HTTP/2 uploads that wait for a task: their requests let go while they
// wait, what each had kept in a block the size of it, and the request made
// again from that block by the task that takes the upload.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qhttp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "http2/http2.h"

// What a waiting upload's request had: its log transaction (the records it
// logged, their count, its id), its byte counts, its times and its body's
// framing, then, in data: the records (nlog words), each field's length
// with its NUL (nhd of them, 0: no field), each field's flags (nhd bytes)
// and the fields' texts, one after the other.
struct h2_head {
	uint32_t			magic;
#define H2_HEAD_MAGIC			0x2b91c4e7
	uint16_t			nhd;
	unsigned			wlr;
	size_t				nlog;
	size_t				text;
	qxid_t				wid;
	struct acct_req			acct;
	qtim_real			t_first;
	qtim_real			t_prev;
	qtim_real			t_req;
	const struct body_status	*body_status;
	uint32_t			data[];
};

static uint32_t *
h2_head_lens(struct h2_head *hd)
{
	return (hd->data + hd->nlog);
}

static uint8_t *
h2_head_flags(struct h2_head *hd)
{
	return (reinterpret_cast<uint8_t *>(h2_head_lens(hd) + hd->nhd));
}

static char *
h2_head_text(struct h2_head *hd)
{
	return (reinterpret_cast<char *>(h2_head_flags(hd) + hd->nhd));
}

// An upload that is to wait for a task keeps what its request had and lets
// the request go: its workspace, header sets and log buffer (some 17 KB a
// stream that a hundred waiting uploads of a client would each hold), as a
// parked response does (h2_park_detach). Its request has not run: nothing
// of the program's (recv, its private storage) is lost or done twice when
// its task makes it again.
void
h2_head_keep(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2)
{
	const struct http *hp;
	struct h2_head *hd;
	struct req *req;
	size_t nlog, text, l;
	uint32_t *lens;
	uint8_t *flags;
	char *p;
	unsigned u;

	QCHECK(pthread_equal(h2->rxthr, pthread_self()));
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCAST_OBJ_NN(req, r2->req, REQ_MAGIC);
	// The receive thread's alone: in no queue, held by nobody.
	QCHECK(!r2->scheduled && !r2->waiting && r2->head == NULL);
	QCHECK(r2->state == H2_S_OPEN);
	QCHECK(!WS_IsReserved(req->ws));
	hp = req->http;
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	nlog = (size_t)(req->qsl->wlp - req->qsl->wlb);
	text = 0;
	for (u = 0; u < hp->nhd; u++)
		if (hp->hd[u].b != NULL)
			text += pdiff(hp->hd[u].b, hp->hd[u].e) + 1;
	hd = static_cast<struct h2_head *>(malloc(sizeof *hd + 4 * nlog +
	    5 * (size_t)hp->nhd + text));
	QCHECK_NN(hd);
	hd->magic = H2_HEAD_MAGIC;
	hd->nhd = hp->nhd;
	hd->nlog = nlog;
	hd->text = text;
	hd->wlr = req->qsl->wlr;
	hd->wid = req->qsl->wid;
	hd->acct = req->acct;
	hd->t_first = req->t_first;
	hd->t_prev = req->t_prev;
	hd->t_req = req->t_req;
	hd->body_status = req->req_body_status;
	memcpy(hd->data, req->qsl->wlb, 4 * nlog);
	lens = h2_head_lens(hd);
	flags = h2_head_flags(hd);
	p = h2_head_text(hd);
	for (u = 0; u < hp->nhd; u++) {
		flags[u] = hp->hdf[u];
		lens[u] = 0;
		if (hp->hd[u].b == NULL)
			continue;
		l = pdiff(hp->hd[u].b, hp->hd[u].e);
		memcpy(p, hp->hd[u].b, l);
		p[l] = '\0';
		lens[u] = (uint32_t)(l + 1);
		p += l + 1;
	}

	// the records and the counts are the stream's now
	req->qsl->wlp = req->qsl->wlb;
	req->qsl->wlr = 0;
	req->qsl->wid.qxid = 0;
	memset(&req->acct, 0, sizeof req->acct);
	Req_CleanupStream(h2->sess, wrk, req);
	Req_Release(req);
	Lck_Lock(&h2->sess->mtx);
	r2->req = NULL;
	r2->head = hd;
	Lck_Unlock(&h2->sess->mtx);
}

// The records kept, back in a request's log, ahead of what it logs next: a
// log buffer made smaller (qsl_buffer) while the upload waited has them go
// out first, as a buffer that fills does.
static void
h2_head_log(struct h2_head *hd, struct qsl_log *qsl)
{
	struct qsl_log kept;

	if (hd->nlog <= (size_t)(qsl->wle - qsl->wlb)) {
		memcpy(qsl->wlb, hd->data, 4 * hd->nlog);
		qsl->wlp = qsl->wlb + hd->nlog;
		qsl->wlr = hd->wlr;
	} else {
		kept.wlb = hd->data;
		kept.wlp = hd->data + hd->nlog;
		kept.wle = kept.wlp;
		kept.wlr = hd->wlr;
		kept.wid = hd->wid;
		QSL_Flush(&kept, 1);
	}
	qsl->wid = hd->wid;
}

// The fields into the request's workspace, as its header block left them:
// 0, or the status its head now gets, should the fields no longer fit
// what a request may hold (workspace_client, http_max_hdr lowered while it
// waited): 400 for too many, 431 for too large, as a head received so.
static uint16_t
h2_head_fields(struct h2_head *hd, struct req *req)
{
	struct http *hp = req->http;
	const uint32_t *lens = h2_head_lens(hd);
	const uint8_t *flags = h2_head_flags(hd);
	char *p;
	unsigned u;

	HTTP_Setup(hp, req->ws, NULL, SLT_ReqMethod);
	hp->qsl = req->qsl;
	hp->protover = 20;
	if (hd->nhd > hp->shd)
		return (400);
	if (WS_ReserveAll(req->ws) < hd->text) {
		WS_Release(req->ws, 0);
		return (431);
	}
	p = static_cast<char *>(WS_Reservation(req->ws));
	memcpy(p, h2_head_text(hd), hd->text);
	WS_Release(req->ws, (unsigned)hd->text);
	for (u = 0; u < hd->nhd; u++) {
		hp->hdf[u] = flags[u];
		if (lens[u] == 0) {
			hp->hd[u].b = NULL;
			hp->hd[u].e = NULL;
			continue;
		}
		hp->hd[u].b = p;
		hp->hd[u].e = p + lens[u] - 1;
		p += lens[u];
	}
	hp->nhd = hd->nhd;
	return (0);
}

// The task of an upload that waited without its request: the request made
// again from its head, then run as any stream's.
static void
h2_do_waited(struct worker *wrk, void *priv)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct h2_head *hd;
	struct req *req;
	uint16_t refused;

	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(priv), H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	// Held by this task (h2_take by the one that queued it): the head
	// is read by none but it.
	QCAST_OBJ_NN(hd, r2->head, H2_HEAD_MAGIC);
	req = Req_New(h2->sess);
	req->transport = &HTTP2_transport;
	req->transport_priv = r2;
	req->t_first = hd->t_first;
	req->t_prev = hd->t_prev;
	req->t_req = hd->t_req;
	req->acct = hd->acct;
	req->req_body_status = hd->body_status;
	req->htc->content_length = r2->rx_cl;
	h2_head_log(hd, req->qsl);
	refused = h2_head_fields(hd, req);
	if (refused != 0)
		QSLb(req->qsl, SLT_Error, "H2: stream %u: its head no longer "
		    "fits a request (%s)", r2->stream, refused == 400 ?
		    "http_max_hdr" : "workspace_client");
	QCL_TaskEnter(req->privs);
	QCL_TaskEnter(req->top->privs);
	req->task.func = h2_do_req;
	req->task.priv = req;
	Lck_Lock(&h2->sess->mtx);
	QCHECK(r2->scheduled && r2->req == NULL && r2->head == hd);
	r2->req = req;
	r2->head = NULL;
	Lck_Unlock(&h2->sess->mtx);
	free(hd);
	h2_run_req(wrk, req, refused);
}

struct pool_task *
h2_task_of(struct h2_req *r2)
{
	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	QCHECK(r2->scheduled);
	if (r2->req != NULL) {
		QCHECK_OBJ(r2->req, REQ_MAGIC);
		QCHECK(r2->head == NULL);
		return (&r2->req->task);
	}
	QCHECK_OBJ_NN(r2->head, H2_HEAD_MAGIC);
	r2->head_task.func = h2_do_waited;
	r2->head_task.priv = r2;
	return (&r2->head_task);
}

// Room for what a transaction that ends here adds: ReqAcct and End.
static constexpr size_t H2_HEAD_LOG_ROOM = 256;

// An upload that waited for a task and got none (reset, timed out, its
// connection ended): its transaction ends as its request's would have,
// with the records it logged, ReqAcct and End, in one batch.
void
h2_head_drop(struct worker *wrk, struct h2_req *r2)
{
	struct h2_head *hd = r2->head;
	struct qsl_log qsl;
	struct sess *sp;
	uint32_t *b;

	if (hd == NULL)
		return;
	QCHECK_OBJ(hd, H2_HEAD_MAGIC);
	QCHECK(!r2->scheduled && r2->req == NULL);
	r2->head = NULL;
	if (hd->wid.qxid != 0) {
		b = static_cast<uint32_t *>(malloc(4 * hd->nlog +
		    H2_HEAD_LOG_ROOM));
		QCHECK_NN(b);
		QSL_Setup(&qsl, b, 4 * hd->nlog + H2_HEAD_LOG_ROOM);
		memcpy(b, hd->data, 4 * hd->nlog);
		qsl.wlp = b + hd->nlog;
		qsl.wlr = hd->wlr;
		qsl.wid = hd->wid;
		Req_AcctLog(&qsl, &hd->acct);
		QSL_End(&qsl);
		free(b);
		if (wrk->stats != NULL)
			Req_AcctCharge(wrk->stats, &hd->acct);
	}
	// the connection is idle from its last time stamp, as from a
	// request's (Req_Cleanup)
	sp = r2->h2sess->sess;
	if (!isnan(hd->t_prev) && hd->t_prev > sp->t_idle)
		sp->t_idle = hd->t_prev;
	QFINI_OBJ(hd);
	free(hd);
}
