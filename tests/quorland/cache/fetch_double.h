// A fetch double for the in-process tests: fills the object from a canned
// table on the request's own thread, where there is no pool to run a
// fetch task.
#ifndef FETCH_DOUBLE_H
#define FETCH_DOUBLE_H

#include <inttypes.h>
#include <stdlib.h>

#include "qbf.h"
#include "qhsh.h"
#include "qobj.h"
#include "qstv.h"

#include "cache/cache_par.h"

/*--------------------------------------------------------------------
 * A fetch double, on the caller's thread, linked in place of QBF_Fetch: "/len/N" N bytes of the
 * alphabet with Content-Length, "/stream/N" the same without it, "/fail"
 * a failed fetch, "/status/NNN" that status, anything else 200 "hello\n".
 */

static const char cef_alpha[] = "abcdefghijklmnopqrstuvwxyz\n";
static const char cef_hello[] = "hello\n";

struct cef_canned {
	uint16_t	status;
	int		fail;
	int		alpha;
	int		with_len;
	uintmax_t	len;
};

static int
cef_number(const char *url, const char *pfx, uintmax_t *np)
{
	size_t l = strlen(pfx);
	char *e;

	if (strncmp(url, pfx, l) || url[l] < '0' || url[l] > '9')
		return (0);
	*np = strtoumax(url + l, &e, 10);
	return (*e == '\0' || *e == '?');
}

static void
cef_canned_for(const char *url, struct cef_canned *c)
{
	uintmax_t n;

	memset(c, 0, sizeof *c);
	c->status = 200;
	c->with_len = 1;
	c->len = sizeof cef_hello - 1;
	if (cef_number(url, "/len/", &n)) {
		c->alpha = 1;
		c->len = n;
	} else if (cef_number(url, "/stream/", &n)) {
		c->alpha = 1;
		c->with_len = 0;
		c->len = n;
	} else if (!strcmp(url, "/fail")) {
		c->fail = 1;
	} else if (cef_number(url, "/status/", &n) && n >= 100 && n <= 999) {
		c->status = (uint16_t)n;
	}
}

// The response head, packed into the object's headers; 0, or -1 when the
// store refused.
static int
cef_canned_head(struct worker *wrk, struct req *req, struct objcore *oc,
    const struct stevedore *stv, const struct cef_canned *c, unsigned how)
{
	struct http *h;
	uintptr_t snap;
	unsigned hl, len;
	void *p;
	int r = -1;

	snap = WS_Snapshot(req->ws);
	hl = HTTP_estimate(16);
	p = WS_Alloc(req->ws, hl);
	if (p == NULL) {
		WS_Reset(req->ws, snap);
		return (-1);
	}
	h = HTTP_create(p, 16, hl);
	HTTP_Setup(h, req->ws, req->qsl, SLT_BerespMethod);
	http_PutResponse(h, "HTTP/1.1", c->status, NULL);
	http_TimeHeader(h, "Date: ", QTIM_real());
	// A validator, for conditional requests.
	http_SetHeader(h, "ETag: \"cef-1\"");
	if (c->with_len)
		http_PrintfHeader(h, "Content-Length: %ju", c->len);
	len = http_EstimateWS(h, how);
	if (STV_NewObject(wrk, oc, stv, len)) {
		p = ObjSetAttr(wrk, oc, OA_HEADERS, len, NULL);
		if (p != NULL) {
			HTTP_Encode(h, static_cast<uint8_t *>(p), len, how);
			r = 0;
		}
	}
	http_Teardown(h);
	WS_Reset(req->ws, snap);
	return (r);
}

static int
cef_canned_body(struct worker *wrk, struct objcore *oc,
    const struct cef_canned *c)
{
	const char *src = c->alpha ? cef_alpha : cef_hello;
	size_t srclen = c->alpha ? sizeof cef_alpha - 1 :
	    sizeof cef_hello - 1;
	uintmax_t done = 0;
	uint8_t *ptr;
	ssize_t sz, u;

	while (done < c->len) {
		sz = (ssize_t)(c->len - done);
		if (!ObjGetSpace(wrk, oc, &sz, &ptr))
			return (-1);
		if ((uintmax_t)sz > c->len - done)
			sz = (ssize_t)(c->len - done);
		for (u = 0; u < sz; u++)
			ptr[u] = (uint8_t)src[(done + (uintmax_t)u) % srclen];
		done += (uintmax_t)sz;
		ObjExtend(wrk, oc, sz, done == c->len);
	}
	return (ObjSetU64(wrk, oc, OA_LEN, c->len) == 0 ? 0 : -1);
}

static void
ce_fetch(struct worker *wrk, struct req *req, struct objcore *oc,
    struct objcore *oldoc, enum qbf_mode mode)
{
	struct cef_canned c;
	const struct stevedore *stv;
	struct boc *boc;
	const char *url;
	qtim_real now;
	unsigned how;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_ORNULL(oldoc, OBJCORE_MAGIC);
	QCHECK(oc_flags(oc) & OC_F_BUSY);
	boc = HSH_RefBoc(oc);
	QCHECK_NN(boc);

	// The request's Vary record goes to the busy state, as a fetch
	// takes it.
	boc->vary = req->vary_b;
	req->vary_b = NULL;

	url = req->http->hd[HTTP_HDR_URL].b;
	cef_canned_for(url != NULL ? url : "", &c);
	if (mode == QBF_PASS) {
		stv = stv_transient;
		how = HDRFLG_OBJ_PASS;
	} else {
		stv = STV_next();
		how = HDRFLG_OBJ_INSERT;
	}

	if (c.fail || cef_canned_head(wrk, req, oc, stv, &c, how) ||
	    cef_canned_body(wrk, oc, &c)) {
		HSH_Fail(oc);
		ObjSetState(wrk, oc, BOS_FAILED);
	} else {
		now = QTIM_real();
		ObjSetXID(wrk, oc, QXID_Get(wrk, QXID_BACKENDMARKER));
		oc->t_origin = now;
		oc->ttl = (float)PAR(default_ttl);
		oc->grace = (float)PAR(default_grace);
		oc->keep = (float)PAR(default_keep);
		HSH_Unbusy(wrk, oc);
		ObjSetState(wrk, oc, BOS_FINISHED);
	}
	Req_LogTimestamp(wrk, req, "Fetch");
	HSH_DerefBoc(wrk, oc);
	if (mode == QBF_BACKGROUND)
		(void)HSH_DerefObjCore(wrk, &oc, -1);
}

// Called before the double fills an object and after, when set.
static void (*ce_fetch_hook)(struct req *req);
static void (*ce_fetch_after)(struct objcore *oc, enum qbf_mode mode);

extern "C" void
__wrap_QBF_Fetch(struct worker *wrk, struct req *req, struct objcore *oc,
    struct objcore *oldoc, enum qbf_mode mode)
{
	if (ce_fetch_hook != nullptr)
		ce_fetch_hook(req);
	ce_fetch(wrk, req, oc, oldoc, mode);
	if (ce_fetch_after != nullptr && mode != QBF_BACKGROUND)
		ce_fetch_after(oc, mode);
}

#endif // FETCH_DOUBLE_H
