// Headers for compiled code: the HTTP object a header reference means,
// reading, removing, and setting a header by building its whole line in
// one reservation of the object's workspace.
#include <string.h>

#include "qas.h"
#include "qhttp.h"
#include "qreq.h"
#include "qrt.h"
#include "qsl.h"
#include "qws.h"

#include "cache/cache_par.h"

QCL_HTTP
QRT_selecthttp(const struct qrt_ctx *ctx, enum gethdr_e where)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	switch (where) {
	case HDR_REQ:		return (ctx->http_req);
	case HDR_REQ_TOP:	return (ctx->http_req_top);
	case HDR_RESP:		return (ctx->http_resp);
	case HDR_OBJ:		return (NULL);
	case HDR_BEREQ:		return (ctx->http_bereq);
	case HDR_BERESP:	return (ctx->http_beresp);
	}
	QWRONG("QRT_selecthttp 'where' invalid");
}

// The object a change goes to: it must exist, and stored headers never
// change.
static struct http *
qrt_hdr_target(const struct qrt_ctx *ctx, QCL_HEADER hs)
{
	struct http *hp;

	QCHECK_NN(hs);
	QCHECK_NN(hs->what);
	QCHECK(hs->where != HDR_OBJ);
	hp = QRT_selecthttp(ctx, hs->where);
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	return (hp);
}

QCL_STRING
QRT_GetHdr(const struct qrt_ctx *ctx, QCL_HEADER hs)
{
	const struct http *hp;
	const char *p;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(hs);
	QCHECK_NN(hs->what);
	if (hs->where == HDR_OBJ) {
		QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
		return (HTTP_GetHdrPack(ctx->req->wrk, ctx->req->objcore,
		    hs->what));
	}
	hp = QRT_selecthttp(ctx, hs->where);
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	if (!http_GetHdr(hp, hs->what, &p))
		return (NULL);
	return (p);
}

void
QRT_UnsetHdr(const struct qrt_ctx *ctx, QCL_HEADER hs)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	http_Unset(qrt_hdr_target(ctx, hs), hs->what);
}

static inline int
qrt_hdr_bad(unsigned char c)
{
	return ((c < 0x20 && c != '\t') || c == 0x7f);
}

QCL_BOOL
QRT_ValidHdr(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	const unsigned char *p;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(s);
	for (int i = 0; i < s->n; i++) {
		if (s->p[i] == NULL)
			continue;
		for (p = reinterpret_cast<const unsigned char *>(s->p[i]);
		    *p != '\0'; p++)
			if (qrt_hdr_bad(*p))
				return (0);
	}
	return (1);
}

void
QRT_SetHdr(const struct qrt_ctx *ctx, QCL_HEADER hs, const char *pfx,
    QCL_STRANDS s)
{
	struct http *hp;
	struct ws *ws;
	const unsigned char *p;
	char *b, *e;
	unsigned u, h, l;
	size_t pl;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	hp = qrt_hdr_target(ctx, hs);
	ws = hp->ws;
	h = (unsigned char)hs->what[0];
	pl = pfx != NULL ? strlen(pfx) : 0;

	u = WS_ReserveAll(ws);
	b = static_cast<char *>(WS_Reservation(ws));
	// The name, its colon and a blank, the prefix, then the value.
	if ((size_t)u <= h + 1 + pl)
		goto overflow;
	l = h + 1 + (unsigned)pl;
	if (s != NULL) {
		e = QRT_Strands(b + l, u - l, s);
		if (e == NULL)
			goto overflow;
	} else {
		b[l] = '\0';
		e = b + l + 1;
	}
	memcpy(b, hs->what + 1, h);
	b[h] = ' ';
	if (pl > 0)
		memcpy(b + h + 1, pfx, pl);

	if (FEATURE(FEATURE_VALIDATE_HEADERS)) {
		for (p = reinterpret_cast<const unsigned char *>(b); *p != '\0';
		    p++) {
			if (!qrt_hdr_bad(*p))
				continue;
			QRT_fail(ctx, "Bad header %s", b);
			WS_Release(ws, 0);
			return;
		}
	}
	WS_ReleaseP(ws, e);
	http_Unset(hp, hs->what);
	http_SetHeader(hp, b);
	return;

overflow:
	// The program goes on with the old headers; the request or fetch
	// sees the overflow mark later.
	WS_Release(ws, 0);
	WS_MarkOverflow(ws);
	if (ctx->qsl != NULL)
		QSLb(ctx->qsl, SLT_LostHeader, "%s", hs->what + 1);
}
