// Byte ranges: the delivery processor that cuts a client's range out of a
// response (206, or 416 for a range it cannot serve), and the check of a
// backend's partial response against the range the fetch asked for.
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qbo.h"
#include "qdp.h"
#include "qhttp.h"
#include "qreq.h"
#include "qrg.h"
#include "qrt.h"
#include "qses.h"
#include "qsl.h"
#include "qtim.h"
#include "qws.h"

#include "cache/cache_filter.h"
#include "cache/cache_par.h"

namespace {

struct qrg_priv {
	uint32_t		magic;
#define QRG_PRIV_MAGIC		0xb886e711
	struct req		*req;
	ssize_t			range_low;
	ssize_t			range_high;
	ssize_t			range_off;
	// The body's end came in: only then can the range be known to
	// be short (a HEAD, for one, never sends the body at all).
	unsigned		end_seen;
};

// A Last-Modified this far after the response's own Date means a clock is
// off somewhere; such a validator is not trusted to name one version.
constexpr qtim_dur QRG_LM_SLACK = 60.;

// 1 when If-Range lets the range apply: no If-Range, or a validator that
// names exactly the version being delivered.
int
qrg_ifrange_ok(const struct req *req)
{
	const char *ir, *p;
	qtim_real ir_t, date_t, lm_t;

	if (!http_GetHdr(req->http, H_If_Range, &ir))
		return (1);
	if (!strncmp(ir, "W/", 2))
		return (0);
	if (*ir == '"') {
		if (!http_GetHdr(req->resp, H_ETag, &p))
			return (0);
		if (!strncmp(p, "W/", 2))
			return (0);
		return (!strcmp(ir, p));
	}
	ir_t = QTIM_parse(ir);
	if (ir_t == 0)
		return (0);
	if (!http_GetHdr(req->resp, H_Date, &p))
		return (0);
	date_t = QTIM_parse(p);
	if (date_t == 0)
		return (0);
	if (!http_GetHdr(req->resp, H_Last_Modified, &p))
		return (0);
	lm_t = QTIM_parse(p);
	if (lm_t == 0)
		return (0);
	if (lm_t > date_t + QRG_LM_SLACK)
		return (0);
	return (ir_t == lm_t);
}

void
qrg_fail416(struct req *req, const char *why)
{
	QSLb(req->qsl, SLT_Debug, "RANGE_FAIL %s", why);
	if (req->resp_len >= 0)
		http_PrintfHeader(req->resp, "Content-Range: bytes */%jd",
		    req->resp_len);
	http_PutResponse(req->resp, "HTTP/1.1", 416, NULL);
	req->resp_len = 0;
}

int
qrg_range_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	struct req *req;
	struct qrg_priv *qrg;
	ssize_t lo, hi;
	const char *err;

	(void)oc;
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCAST_OBJ_NN(req, ctx->req, REQ_MAGIC);
	QCHECK_NN(priv);

	if (!qrg_ifrange_ok(req))
		return (1);

	err = http_GetRange(req->http, &lo, &hi, (ssize_t)req->resp_len);
	if (err != NULL) {
		qrg_fail416(req, err);
		return (1);
	}
	if (lo < 0 || hi < 0)
		return (1);

	// Before any header changes: a workspace too small for this leaves
	// the 416 with the whole length, not a Content-Range for a 206.
	qrg = static_cast<struct qrg_priv *>(WS_Alloc(req->ws, sizeof *qrg));
	if (qrg == NULL) {
		qrg_fail416(req, "WS too small");
		return (1);
	}
	QINIT_OBJ(qrg, QRG_PRIV_MAGIC);
	qrg->req = req;
	qrg->range_low = lo;
	qrg->range_high = hi + 1;

	if (req->resp_len >= 0) {
		http_PrintfHeader(req->resp, "Content-Range: bytes %jd-%jd/%jd",
		    (intmax_t)lo, (intmax_t)hi, req->resp_len);
		req->resp_len = (intmax_t)(hi - lo + 1);
	} else {
		http_PrintfHeader(req->resp, "Content-Range: bytes %jd-%jd/*",
		    (intmax_t)lo, (intmax_t)hi);
	}
	*priv = qrg;
	http_PutResponse(req->resp, "HTTP/1.1", 206, NULL);
	return (0);
}

// The end of a body that stopped before the range did is a failed
// delivery: for an open length nothing else would tell the client (its
// chunked body would end cleanly).
int
qrg_end_result(const struct qrg_priv *qrg)
{
	return (qrg->range_off < qrg->range_high ? -1 : 1);
}

int
qrg_range_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	struct qrg_priv *qrg;
	const char *p;
	ssize_t l;
	int r = 0;

	QCHECK_NN(priv);
	QCAST_OBJ_NN(qrg, static_cast<struct qrg_priv *>(*priv),
	    QRG_PRIV_MAGIC);
	if (act == QDP_END)
		qrg->end_seen = 1;

	// The end went on with the range's last byte; a processor in front
	// that walks on past it gets nothing more through.
	if (qrg->range_off >= qrg->range_high)
		return (1);

	if (ptr == NULL || len == 0) {
		if (act == QDP_NULL)
			return (0);
		r = QDP_bytes(qdc, act, NULL, 0);
		if (act == QDP_END)
			return (qrg_end_result(qrg));
		return (r != 0 ? 1 : 0);
	}

	p = static_cast<const char *>(ptr);
	if (qrg->range_off < qrg->range_low) {
		l = qrg->range_low - qrg->range_off;
		if (l > len)
			l = len;
		p += l;
		len -= l;
		qrg->range_off += l;
	}
	l = qrg->range_high - qrg->range_off;
	if (l > len)
		l = len;
	qrg->range_off += len;

	if (qrg->range_off >= qrg->range_high) {
		(void)QDP_bytes(qdc, QDP_END, l > 0 ? p : NULL, l);
		return (1);
	}
	if (l > 0)
		r = QDP_bytes(qdc, act, p, l);
	else if (act != QDP_NULL)
		r = QDP_bytes(qdc, act, NULL, 0);
	if (act == QDP_END)
		return (qrg_end_result(qrg));
	return (r != 0 ? 1 : 0);
}

int
qrg_range_fini(struct qdp_ctx *qdc, void **priv)
{
	struct qrg_priv *qrg;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(priv);
	QCAST_OBJ_NN(qrg, static_cast<struct qrg_priv *>(*priv),
	    QRG_PRIV_MAGIC);
	if (qrg->end_seen && qrg->range_off < qrg->range_high) {
		Req_Fail(qrg->req, SC_RANGE_SHORT);
		qdc->retval = -1;
	}
	*priv = NULL;
	return (0);
}

} // namespace

const struct qdp QDP_range = {
	.name =		"range",
	.init =		qrg_range_init,
	.bytes =	qrg_range_bytes,
	.fini =		qrg_range_fini,
};

int
QDP_RangeOnly(const struct qdp_ctx *qdc, ssize_t *lo, ssize_t *end)
{
	const struct qdp_entry *qde;
	const struct qrg_priv *qrg;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	qde = QTAILQ_FIRST(&qdc->qdp);
	if (qde == NULL || QTAILQ_NEXT(qde, list) != NULL ||
	    qde->qdp != &QDP_range)
		return (0);
	QCAST_OBJ_NN(qrg, static_cast<const struct qrg_priv *>(qde->priv),
	    QRG_PRIV_MAGIC);
	// nothing of the body has gone through it yet
	QCHECK_Z(qrg->range_off);
	*lo = qrg->range_low;
	*end = qrg->range_high;
	return (1);
}

int
QRG_CheckBo(struct rerazad *bo)
{
	ssize_t lo, hi, cl, crl, crlo, crhi, n;
	const char *err;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	if (!PAR(http_range_support))
		return (0);

	err = http_GetRange(bo->bereq, &lo, &hi, -1);
	cl = http_GetContentLength(bo->beresp);
	// Another unit than bytes counts as no Content-Range: it says
	// nothing about which bytes came.
	crl = http_GetContentRange(bo->beresp, &crlo, &crhi);
	// Content-Range has a meaning only in a partial response and in its
	// refusal: on any other status it is not checked at all.
	if (!http_IsStatus(bo->beresp, 206) &&
	    !http_IsStatus(bo->beresp, 416)) {
		crl = -1;
		crlo = -1;
		crhi = -1;
	}

	if (err != NULL) {
		QSLb(bo->qsl, SLT_Error, "Invalid range header (%s)", err);
		return (-1);
	}
	if (crl < -1) {
		QSLb(bo->qsl, SLT_Error, "Invalid content-range header");
		return (-1);
	}
	if (cl < -1) {
		QSLb(bo->qsl, SLT_Error, "Invalid content-length header");
		return (-1);
	}

	if (crlo >= 0) {
		n = crhi - crlo + 1;
		if (lo < 0) {
			if (hi < 0) {
				QSLb(bo->qsl, SLT_Error,
				    "Unexpected content-range header");
				return (-1);
			}
			if (cl == -1 || cl == n)
				return (0);
			QSLb(bo->qsl, SLT_Error,
			    "Expected content length %zd, got %zd", n, cl);
			return (-1);
		}
		if (cl != -1 && cl != n) {
			QSLb(bo->qsl, SLT_Error,
			    "Expected content length %zd, got %zd", n, cl);
			return (-1);
		}
	} else {
		if (crl == -1)
			return (0);
		if (lo < 0 && hi < 0) {
			QSLb(bo->qsl, SLT_Error,
			    "Unexpected content-range header");
			return (-1);
		}
		if (http_IsStatus(bo->beresp, 416))
			return (0);
		if (cl != -1 && cl != crl) {
			QSLb(bo->qsl, SLT_Error,
			    "Expected content length %zd, got %zd", crl, cl);
			return (-1);
		}
		if (lo < 0)
			return (0);
		crlo = 0;
		crhi = crl - 1;
	}

	if (crlo != lo) {
		QSLb(bo->qsl, SLT_Error, "Expected low range %zd, got %zd",
		    crlo, lo);
		return (-1);
	}
	if (hi < 0 || hi >= crhi)
		return (0);
	QSLb(bo->qsl, SLT_Error, "Expected minimum high range %zd, got %zd",
	    crhi, hi);
	return (-1);
}
