// A test double of the request state machine: a small table of answers,
// linked in place of CNT_Request (and CNT_Embark) with -Wl,--wrap, so that
// transports can be run end to end without a program.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qhsh.h"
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
#include "qrt.h"
#include "qses.h"
#include "qsc.h"
#include "qsha256.h"
#include "qsl.h"
#include "qstv.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"

// Programs are not loaded where these answers are used: the request is
// only attached to the worker.
extern "C" void
__wrap_CNT_Embark(struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	req->wrk = wrk;
	if (req->qfc != NULL)
		req->qfc->wrk = wrk;
	wrk->qsl = req->qsl;
}

/*--------------------------------------------------------------------
 * The double: what the transport and recv steps
 * check of every request, then one of a few fixed answers by URL.
 */

enum ans_ans {
	ANS_HELLO,		// 200 "hello\n"
	ANS_NOLEN,		// the same without Content-Length
	ANS_CLOSE,		// the same with "Connection: close"
	ANS_ECHO,		// the request body
	ANS_WHOAMI,		// client address and port
	ANS_HEADERS,		// the request's header lines, in order
	ANS_LEN,		// /len/N: N bytes of the alphabet and a newline
	ANS_SUM,		// the body's length and SHA-256, read streaming
};

static const struct {
	const char	*url;
	enum ans_ans	ans;
} ans_answers[] = {
	{ "/",		ANS_HELLO },
	{ "/nolen",	ANS_NOLEN },
	{ "/close",	ANS_CLOSE },
	{ "/echo",	ANS_ECHO },
	{ "/whoami",	ANS_WHOAMI },
	{ "/headers",	ANS_HEADERS },
	{ "/sum",	ANS_SUM },
};

static const char ans_len_pfx[] = "/len/";
static const char ans_alpha[] = "abcdefghijklmnopqrstuvwxyz\n";

static const char ans_hello[] = "hello\n";

struct ans_sink {
	char		*b;
	unsigned	room;
	unsigned	len;
};

static int
ans_sink_bytes(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	struct ans_sink *sk = static_cast<struct ans_sink *>(priv);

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

struct ans_sum {
	QSHA256Context	sha;
	uint64_t	len;
};

static int
ans_sum_bytes(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	struct ans_sum *sm = static_cast<struct ans_sum *>(priv);

	(void)flags;
	QCHECK(len >= 0);
	QSHA256_Update(&sm->sha, ptr, (size_t)len);
	sm->len += (uint64_t)len;
	return (0);
}

// Reads the whole body into a digest: its length and SHA-256 in hex, on
// the workspace, or null with *fail set.
static const char *
ans_sum_body(struct req *req, int *fail)
{
	struct ans_sum sm;
	unsigned char d[QSHA256_LEN];
	char hex[2 * QSHA256_LEN + 1];
	unsigned u;

	*fail = 0;
	QSHA256_Init(&sm.sha);
	sm.len = 0;
	if (req->req_body_status->avail &&
	    QRB_Iterate(req->wrk, req->qsl, req, ans_sum_bytes, &sm) < 0) {
		*fail = 1;
		return (NULL);
	}
	QSHA256_Final(d, &sm.sha);
	for (u = 0; u < QSHA256_LEN; u++)
		snprintf(hex + 2 * u, 3, "%02x", d[u]);
	return (WS_Printf(req->ws, "%ju %s\n", (uintmax_t)sm.len, hex));
}

// The request's header lines, each ending in a newline.
static const char *
ans_headers(struct req *req)
{
	const struct http *hp = req->http;
	char *b;
	unsigned u, room, l = 0, n;

	room = WS_ReserveAll(req->ws);
	b = static_cast<char *>(WS_Reservation(req->ws));
	for (u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		if (hp->hd[u].b == NULL)
			continue;
		n = (unsigned)strlen(hp->hd[u].b);
		if (l + n + 1 > room) {
			WS_Release(req->ws, 0);
			return (NULL);
		}
		memcpy(b + l, hp->hd[u].b, n);
		l += n;
		b[l++] = '\n';
	}
	if (l == room) {
		WS_Release(req->ws, 0);
		return (NULL);
	}
	b[l] = '\0';
	WS_Release(req->ws, l + 1);
	return (b);
}

// Reads the whole body: into the workspace for an echo, else nowhere.
// Returns the body (NULL for none kept) or sets *fail.
static const char *
ans_read_body(struct req *req, int keep, unsigned *lenp, int *fail)
{
	struct ans_sink sk;
	ssize_t n;

	*lenp = 0;
	*fail = 0;
	if (!req->req_body_status->avail)
		return (NULL);
	if (!keep) {
		n = QRB_Iterate(req->wrk, req->qsl, req, ans_sink_bytes, NULL);
		*fail = n < 0;
		return (NULL);
	}
	sk.room = WS_ReserveAll(req->ws);
	sk.b = static_cast<char *>(WS_Reservation(req->ws));
	sk.len = 0;
	n = QRB_Iterate(req->wrk, req->qsl, req, ans_sink_bytes, &sk);
	if (n < 0) {
		WS_Release(req->ws, 0);
		*fail = 1;
		return (NULL);
	}
	WS_Release(req->ws, sk.len);
	*lenp = sk.len;
	return (sk.b);
}

// A finished private object in Transient with the body (null: the
// alphabet repeated), as a fetch leaves it; null (and nothing left behind)
// when the store has no room.
static struct objcore *
ans_body_object(struct worker *wrk, const char *body, unsigned blen)
{
	struct objcore *oc;
	unsigned done = 0;
	uint8_t *ptr;
	ssize_t sz;

	oc = HSH_Private(wrk);
	if (!STV_NewObject(wrk, oc, stv_transient, 0)) {
		(void)HSH_DerefObjCore(wrk, &oc, 0);
		return (NULL);
	}
	while (done < blen) {
		sz = blen - done;
		if (!ObjGetSpace(wrk, oc, &sz, &ptr)) {
			HSH_Fail(oc);
			HSH_DerefBoc(wrk, oc);
			(void)HSH_DerefObjCore(wrk, &oc, 0);
			return (NULL);
		}
		if (sz > (ssize_t)(blen - done))
			sz = blen - done;
		if (body != NULL) {
			memcpy(ptr, body + done, (size_t)sz);
		} else {
			for (ssize_t i = 0; i < sz; i++)
				ptr[i] = (uint8_t)ans_alpha[(done + i) %
				    (sizeof ans_alpha - 1)];
		}
		done += (unsigned)sz;
		ObjExtend(wrk, oc, sz, done == blen);
	}
	if (blen == 0)
		ObjExtend(wrk, oc, 0, 1);
	QCHECK(ObjSetU64(wrk, oc, OA_LEN, blen) == 0);
	ObjSetState(wrk, oc, BOS_FINISHED);
	HSH_DerefBoc(wrk, oc);
	return (oc);
}

// One answer; a minimal response returns at once, as the real steps do.
static void
ans_answer(struct worker *wrk, struct req *req)
{
	const struct transport *xp = req->transport;
	const char *body = NULL, *ci, *cp, *url;
	unsigned long long llen = 0;
	char *e;
	struct objcore *oc;
	unsigned blen = 0, u;
	enum ans_ans ans = ANS_HELLO;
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
		QFP_Setup(req->qfc, wrk);
		req->qfc->resp = req->http;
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

	for (u = 0; u < sizeof ans_answers / sizeof ans_answers[0]; u++)
		if (!strcmp(req->http->hd[HTTP_HDR_URL].b,
		    ans_answers[u].url)) {
			ans = ans_answers[u].ans;
			status = 200;
			break;
		}
	url = req->http->hd[HTTP_HDR_URL].b;
	if (status != 200 && !strncmp(url, ans_len_pfx,
	    sizeof ans_len_pfx - 1)) {
		llen = strtoull(url + sizeof ans_len_pfx - 1, &e, 10);
		if (e != url + sizeof ans_len_pfx - 1 && *e == '\0' &&
		    llen <= (1ULL << 30)) {
			ans = ANS_LEN;
			status = 200;
		}
	}

	if (status == 200 && ans == ANS_SUM) {
		body = ans_sum_body(req, &fail);
	} else {
		body = ans_read_body(req, status == 200 && ans == ANS_ECHO,
		    &blen, &fail);
	}
	if (fail) {
		req->doclose = SC_RX_BODY;
		return;
	}
	if (status != 200) {
		body = "";
		blen = 0;
	} else if (ans == ANS_SUM) {
		blen = body != NULL ? (unsigned)strlen(body) : 0;
	} else if (ans == ANS_HEADERS) {
		body = ans_headers(req);
		blen = body != NULL ? (unsigned)strlen(body) : 0;
	} else if (ans == ANS_LEN) {
		body = NULL;
		blen = (unsigned)llen;
	} else if (ans == ANS_WHOAMI) {
		cp = SES_Get_String_Attr(req->sp, SA_CLIENT_PORT);
		body = WS_Printf(req->ws, "%s %s\n", ci, cp != NULL ? cp : "-");
		blen = body != NULL ? (unsigned)strlen(body) : 0;
	} else if (ans != ANS_ECHO) {
		body = ans_hello;
		blen = sizeof ans_hello - 1;
	} else if (body == NULL) {
		body = "";
	}

	HTTP_Setup(req->resp, req->ws, req->qsl, SLT_RespMethod);
	http_PutResponse(req->resp, "HTTP/1.1", status, NULL);
	if (ans != ANS_NOLEN)
		http_PrintfHeader(req->resp, "Content-Length: %u", blen);
	if (ans == ANS_CLOSE)
		http_SetHeader(req->resp, "Connection: close");

	// The body object: a private object in Transient holding these bytes.
	if (body == NULL && ans != ANS_LEN) {
		(void)xp->minimal_response(req, 500);
		return;
	}
	oc = ans_body_object(wrk, body, blen);
	if (oc == NULL) {
		(void)xp->minimal_response(req, 500);
		return;
	}

	QDP_Init(req->qdc, wrk, req->qsl, req);
	req->objcore = oc;
	xp->deliver(req, NULL, strcmp(http_GetMethod(req->http), "HEAD"));
	req->objcore = NULL;
	(void)HSH_DerefObjCore(wrk, &oc, 0);
}

extern "C" enum req_fsm_nxt
__wrap_CNT_Request(struct req *req)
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

	ans_answer(wrk, req);
	// The request ends now, as the real steps' last timestamp says: the
	// session goes idle from here, not from when the head came in.
	req->t_prev = QTIM_real();
	QCHECK(!WS_IsReserved(req->ws));
	wrk->qsl = NULL;
	req->wrk = NULL;
	return (REQ_FSM_DONE);
}
