// Responses over HTTP/2: the head as an HPACK block that needs no table on
// the client's side, the body as DATA frames pushed by the delivery chain,
// and bare status answers.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qcl.h"
#include "qdp.h"
#include "qh2.h"
#include "qht.h"
#include "qhttp.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "http2/http2.h"

/*--------------------------------------------------------------------
 * The static names, each with its colon, and where each first byte starts.
 */

struct hpack_static {
	uint8_t			idx;
	const char		*name;
	const char		*val;
};

#define HP_ROWS		(QHT_STATIC_LEN + 2)

static struct hpack_static hp_static[HP_ROWS];
static char hp_names[QHT_STATIC_LEN + 1][32];
static const struct hpack_static *hp_idx[256];

void
Q2D_Init(void)
{
	unsigned u;

	hp_static[0] = {0, "", ""};
	for (u = 1; u <= QHT_STATIC_LEN; u++) {
		QCHECK(qht_static_table[u].namelen + 2 <= sizeof hp_names[u]);
		memcpy(hp_names[u], qht_static_table[u].name,
		    qht_static_table[u].namelen);
		hp_names[u][qht_static_table[u].namelen] = ':';
		hp_names[u][qht_static_table[u].namelen + 1] = '\0';
		hp_static[u] = {(uint8_t)u, hp_names[u],
		    qht_static_table[u].value};
	}
	hp_static[HP_ROWS - 1] = {0, "\xff:", ""};
	memset(hp_idx, 0, sizeof hp_idx);
	for (u = 1; u < HP_ROWS; u++) {
		uint8_t c = (uint8_t)hp_static[u].name[0];

		if (hp_idx[c] == NULL)
			hp_idx[c] = &hp_static[u];
	}
}

/*--------------------------------------------------------------------
 * The encoder.
 */

// An integer with an n-bit prefix whose upper bits are pfx.
static void
h2_enc_int(struct qsb *qsb, uint8_t pfx, unsigned n, uint64_t v)
{
	unsigned max = (1U << n) - 1;

	if (v < max) {
		QSB_putc(qsb, pfx | (uint8_t)v);
		return;
	}
	QSB_putc(qsb, pfx | (uint8_t)max);
	v -= max;
	while (v >= 0x80) {
		QSB_putc(qsb, (uint8_t)(0x80 | (v & 0x7f)));
		v >>= 7;
	}
	QSB_putc(qsb, (uint8_t)v);
}

void
h2_enc_status(struct qsb *qsb, unsigned status)
{
	char buf[4];

	QCHECK(status >= 100 && status <= 999);
	switch (status) {
	case 200: QSB_putc(qsb, 0x88); return;
	case 204: QSB_putc(qsb, 0x89); return;
	case 206: QSB_putc(qsb, 0x8a); return;
	case 304: QSB_putc(qsb, 0x8b); return;
	case 400: QSB_putc(qsb, 0x8c); return;
	case 404: QSB_putc(qsb, 0x8d); return;
	case 500: QSB_putc(qsb, 0x8e); return;
	default: break;
	}
	QSB_putc(qsb, 0x18);
	QSB_putc(qsb, 0x03);
	(void)snprintf(buf, sizeof buf, "%03u", status);
	QSB_bcat(qsb, buf, 3);
}

// The static row of a header's name (with its colon), or null.
static const struct hpack_static *
h2_enc_find(const char *hdr, size_t nl)
{
	const struct hpack_static *hps;
	int c;

	hps = hp_idx[(uint8_t)tolower((uint8_t)hdr[0])];
	if (hps == NULL)
		return (NULL);
	for (; hps->idx != 0; hps++) {
		c = strncasecmp(hps->name, hdr, nl);
		if (c == 0)
			return (hps);
		if (c > 0)
			return (NULL);
	}
	return (NULL);
}

// Connection-specific names the well-known headers do not flag for
// HTTP/2 (no origin's TE reaches a response, but a program may set one):
// an HTTP/2 client refuses a response that carries one.
static bool
h2_enc_conn_only(const char *hdr, size_t nl)
{
	static const char * const names[] = { "Proxy-Connection:", "TE:" };

	for (const char *n : names)
		if (strlen(n) == nl && !strncasecmp(n, hdr, nl))
			return (true);
	return (false);
}

void
h2_enc_resp(struct qsb *qsb, const struct http *hp, struct qsl_log *qsl)
{
	const struct hpack_static *hps;
	const char *h, *c, *v, *e;
	size_t nl;
	unsigned u;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(hp->status % 1000 >= 100);
	h2_enc_status(qsb, hp->status % 1000);
	for (u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		if (QSB_error(qsb))
			break;
		h = hp->hd[u].b;
		if (h == NULL)
			continue;
		c = strchr(h, ':');
		QCHECK_NN(c);
		nl = (size_t)(c - h) + 1;
		if (http_IsFiltered(hp, u, HDRFLG_CONN_SPECIFIC) ||
		    h2_enc_conn_only(h, nl))
			continue;
		hps = h2_enc_find(h, nl);
		if (hps != NULL) {
			if (qsl != NULL)
				QSLb(qsl, SLT_Debug, "HP {%d, \"%s\", \"%s\"} <%s>",
				    hps->idx, hps->name, hps->val, h);
			if (hps->idx < 15)
				QSB_putc(qsb, hps->idx);
			else
				h2_enc_int(qsb, 0x10, 4, hps->idx);
		} else {
			QSB_putc(qsb, 0x10);
			h2_enc_int(qsb, 0x00, 7, nl - 1);
			for (v = h; v < c; v++)
				QSB_putc(qsb, tolower((uint8_t)*v));
		}
		v = c + 1;
		while (*v == ' ' || *v == '\t' || *v == '\r' || *v == '\n')
			v++;
		e = hp->hd[u].e != NULL ? hp->hd[u].e : v + strlen(v);
		h2_enc_int(qsb, 0x00, 7, (uint64_t)(e - v));
		QSB_bcat(qsb, v, e - v);
	}
}

/*--------------------------------------------------------------------
 * Delivery.
 */

static const uint8_t h2_500_resp[] = {
	0x8e,
	0x1f, 0x0d, 0x01, '0',
	0x1f, 0x27, 0x07, 'Q', 'u', 'o', 'r', 'l', 'a', 'n',
};

static int
h2_qdp_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	(void)oc;
	QCHECK_NN(ctx);
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(priv);
	QCHECK_OBJ_NN(static_cast<struct h2_req *>(*priv), H2_REQ_MAGIC);
	return (0);
}

// The kept-back header block on its own, the turn held.
static void
h2_send_held(struct worker *wrk, struct h2_req *r2)
{
	struct h2_held *hd = r2->held;

	QCHECK_NN(hd);
	r2->held = NULL;
	H2_Send(wrk, r2, H2_F_HEADERS, hd->flags, hd->len, hd->blk,
	    hd->counter);
}

static int
h2_qdp_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(*priv), H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, qdc->wrk, WORKER_MAGIC);
	if (h2_ld(h2->error) != NULL || h2_ld(r2->error) != NULL)
		return (-1);
	if (len == 0 && (r2->held == NULL || act != QDP_END))
		return (0);
	H2_Send_Get(wrk, h2, r2);
	qdc->bytes_done = 0;
	// A small object goes out whole, its headers, body and end in one
	// write and one turn.
	if (r2->held != NULL && !H2_Send_Held(wrk, r2, ptr, (uint32_t)len,
	    act == QDP_END, &qdc->bytes_done))
		h2_send_held(wrk, r2);
	if (r2->held == NULL && !r2->sent_end && len > 0 &&
	    qdc->bytes_done == 0)
		H2_Send(wrk, r2, H2_F_DATA, H2FF_NONE, (uint32_t)len, ptr,
		    &qdc->bytes_done);
	H2_Send_Rel(h2, r2);
	return (0);
}

static int
h2_qdp_fini(struct qdp_ctx *qdc, void **priv)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(*priv), H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, qdc->wrk, WORKER_MAGIC);
	*priv = NULL;
	if (h2_ld(r2->error) != NULL || r2->sent_end)
		return (0);
	H2_Send_Get(wrk, h2, r2);
	if (r2->held != NULL)
		h2_send_held(wrk, r2);
	if (qdc->retval < 0) {
		Lck_Lock(&h2->sess->mtx);
		h2_st(r2->error, H2SE_INTERNAL_ERROR);
		Lck_Unlock(&h2->sess->mtx);
		H2_Send_RST(wrk, h2, r2, r2->stream, H2SE_INTERNAL_ERROR);
	} else {
		H2_Send(wrk, r2, H2_F_DATA, H2FF_DATA_END_STREAM, 0, NULL,
		    NULL);
	}
	H2_Send_Rel(h2, r2);
	return (0);
}

static const struct qdp h2_qdp[1] = {{
	.name =		"H2B",
	.init =		h2_qdp_init,
	.bytes =	h2_qdp_bytes,
	.fini =		h2_qdp_fini,
}};

void
h2_deliver(struct req *req, struct boc *boc, int sendbody)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;
	struct qrt_ctx ctx[1];
	struct qsb qsb[1];
	struct h2_held held;
	uint8_t hbuf[2048];
	uintptr_t ss;
	const void *blk;
	char *p;
	size_t sz;
	uint8_t flags;
	int err = 0;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(wrk, req->wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(req->transport_priv),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCHECK_OBJ_NN(req->resp, HTTP_MAGIC);

	QSLb(req->qsl, SLT_RespProtocol, "HTTP/2.0");
	(void)http_DoConnection(req->resp, SC_RESP_CLOSE);

	ss = WS_Snapshot(req->ws);
	WS_QSB_new(qsb, req->ws);
	h2_enc_resp(qsb, req->resp, req->qsl);
	p = WS_QSB_finish(qsb, req->ws, &sz);

	if (p == NULL) {
		QSLb(req->qsl, SLT_Error, "workspace_client overflow");
		QSLb(req->qsl, SLT_RespStatus, "500");
		QSLb(req->qsl, SLT_RespReason, "Internal Server Error");
		wrk->stats->client_resp_500++;
		blk = h2_500_resp;
		sz = sizeof h2_500_resp;
		flags = H2FF_HEADERS_END_HEADERS | H2FF_HEADERS_END_STREAM;
		sendbody = 0;
		err = 1;
	} else {
		blk = p;
		flags = H2FF_HEADERS_END_HEADERS;
		if (!sendbody)
			flags |= H2FF_HEADERS_END_STREAM;
	}

	QCHECK(wrk->q1l == NULL);
	// The receiving thread's sweep reads it under the session lock.
	Lck_Lock(&h2->sess->mtx);
	r2->t_send = req->t_prev;
	Lck_Unlock(&h2->sess->mtx);
	QCHECK_Z(r2->held);
	r2->sent_end = 0;
	if (sendbody && !err && sz <= sizeof hbuf) {
		// Kept back for the body's first DATA: one write instead of
		// two, or three for an object that ends there.
		memcpy(hbuf, blk, sz);
		held = {hbuf, (uint32_t)sz, flags, &req->acct.resp_hdrbytes};
		r2->held = &held;
	} else {
		H2_Send_Get(wrk, h2, r2);
		H2_Send(wrk, r2, H2_F_HEADERS, flags, (uint32_t)sz, blk,
		    &req->acct.resp_hdrbytes);
		H2_Send_Rel(h2, r2);
	}
	WS_Reset(req->ws, ss);

	if (sendbody && !err) {
		QINIT_OBJ(ctx, QRT_CTX_MAGIC);
		QCL_Req2Ctx(ctx, req);
		if (!QDP_Push(ctx, req->qdc, req->ws, h2_qdp, r2))
			(void)QDP_DeliverObj(req->qdc, req->objcore);
	}
	if (r2->held != NULL) {
		H2_Send_Get(wrk, h2, r2);
		h2_send_held(wrk, r2);
		H2_Send_Rel(h2, r2);
	}
	QCHECK(wrk->q1l == NULL);
	req->acct.resp_bodybytes += QDP_Close(req->qdc, req->objcore, boc);
}

int
h2_minimal_response(struct req *req, uint16_t status)
{
	struct h2_req *r2;
	struct h2_sess *h2;
	struct worker *wrk;
	struct qsb *qsb;
	const char *reason;
	uint8_t flags;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCAST_OBJ_NN(r2, static_cast<struct h2_req *>(req->transport_priv),
	    H2_REQ_MAGIC);
	QCAST_OBJ_NN(h2, r2->h2sess, H2_SESS_MAGIC);
	QCAST_OBJ_NN(wrk, req->wrk, WORKER_MAGIC);
	QCHECK(status >= 100 && status <= 999);

	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	h2_enc_status(qsb, status);
	QCHECK_Z(QSB_finish(qsb));

	reason = http_Status2Reason(status, NULL);
	QSLb(req->qsl, SLT_RespProtocol, "HTTP/2.0");
	QSLb(req->qsl, SLT_RespStatus, "%03d", status);
	QSLb(req->qsl, SLT_RespReason, "%s", reason);
	if (status >= 400)
		req->err_code = status;
	flags = H2FF_HEADERS_END_HEADERS;
	if (status >= 200)
		flags |= H2FF_HEADERS_END_STREAM;
	H2_Send_Get(wrk, h2, r2);
	H2_Send(wrk, r2, H2_F_HEADERS, flags, (uint32_t)QSB_len(qsb),
	    QSB_data(qsb), &req->acct.resp_hdrbytes);
	H2_Send_Rel(h2, r2);
	QSB_destroy(&qsb);
	return (0);
}
