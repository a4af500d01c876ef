/* The "canned" director kind: answers fetches from a table of URLs with a
 * fetch processor that makes the body, so tests and the "serve" fixture
 * need no backend. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qbo.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qrt.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qtim.h"
#include "qws.h"

#include "canned_director.h"

// Answers backend fetches without a network. canned_gethdrs picks a response from the URL path,
// fills in the headers and pushes canned_pull, which then makes the body piece by piece as the
// fetch asks for it; canned_finish ends the fetch. This shared state holds the switches that steer
// the answers and the counters and flags that report what happened. Flags and counters that
// threads use at the same time go through atomic operations.
struct canned_state canned = {
	.hold_cap = 120.,
};

// The 26 letters and the newline give the pattern a period of 27 bytes, the number used in the
// arithmetic below.
static const char canned_alpha[] = "abcdefghijklmnopqrstuvwxyz\n";
static const char canned_hello[] = "hello\n";
static const char canned_etag[] = "\"canned-1\"";
static const char canned_lm[] = "Thu, 01 Jan 2026 00:00:00 GMT";

/* Chunk size of /slow bodies. */
#define CANNED_SLOW_CHUNK	4096

/* The alphabet line repeated, so that bodies are made by copying. */
#define CANNED_PAT_LINES	256
static uint8_t canned_pat[27 * CANNED_PAT_LINES];
// Fetches can run in several threads, so the pattern is built exactly once, before the first copy
// from it.
static pthread_once_t canned_pat_once = PTHREAD_ONCE_INIT;

static void
canned_pat_init(void)
{
	unsigned u;

	for (u = 0; u < CANNED_PAT_LINES; u++)
		memcpy(canned_pat + 27 * u, canned_alpha, 27);
}

// Writes n bytes of the endless alphabet as seen from offset off. The result depends on the offset
// alone, so a body comes out the same however it is split into pulls.
void
canned_fill(uint8_t *p, uint64_t off, uint64_t n)
{
	uint64_t o, l;

	QPTOK(pthread_once(&canned_pat_once, canned_pat_init));
	while (n > 0) {
		// At offset 30 the copy starts at index 3, the letter d, and can run 6909 bytes to the end
		// of the pattern. The pattern is a whole number of lines, so the next round starts at a
		// line's beginning.
		o = off % 27;
		l = sizeof canned_pat - o;
		if (l > n)
			l = n;
		memcpy(p, canned_pat + o, (size_t)l);
		p += l;
		off += l;
		n -= l;
	}
}

/* What one response's body is, on the fetch workspace. */
struct canned_body {
	uint32_t	magic;
#define CANNED_BODY_MAGIC	0x6c0a5e11
	// NULL means the body comes from the alphabet pattern; otherwise total must not exceed the
	// literal's length.
	const char	*lit;
	uint64_t	total;
	uint64_t	sent;
	int		slow;
	// Set after the one pause before the last chunk, so a body is held at most once.
	int		held;
};

// Gives the fetch up to *len bytes and sets *len to the number delivered. The position is kept in
// cb->sent, so each call goes on where the one before stopped.
static enum qfp_status
canned_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *len)
{
	struct canned_body *cb;
	uint64_t n;
	qtim_mono end;

	(void)qc;
	QCAST_OBJ_NN(cb, qfe->priv1, CANNED_BODY_MAGIC);
	QCHECK(*len >= 0);
	n = cb->total - cb->sent;
	if (n > (uint64_t)*len)
		n = (uint64_t)*len;
	if (cb->slow) {
		if (n > CANNED_SLOW_CHUNK)
			n = CANNED_SLOW_CHUNK;
		// No pause before the first chunk, so a slow body starts at once.
		if (cb->sent > 0 && canned.slow_pace_us > 0)
			(void)usleep(canned.slow_pace_us);
		// The held turn brings no bytes, so the fetch looks at its
		// object once more before the last chunk.
		if (cb->sent + n == cb->total && !cb->held &&
		    __atomic_load_n(&canned.hold, __ATOMIC_ACQUIRE)) {
			// The deadline keeps a test that never sets release from blocking the fetch for good;
			// release is polled about every millisecond.
			end = QTIM_mono() + canned.hold_cap;
			while (!__atomic_load_n(&canned.release,
			    __ATOMIC_ACQUIRE) && QTIM_mono() < end)
				(void)usleep(1000);
			cb->held = 1;
			*len = 0;
			return (QFP_OK);
		}
	}
	if (cb->lit != NULL)
		memcpy(ptr, cb->lit + cb->sent, (size_t)n);
	else
		canned_fill(ptr, cb->sent, n);
	cb->sent += n;
	*len = (ssize_t)n;
	// The end is reported together with the last bytes, not in an extra empty pull. A body of
	// length 0 ends on its first pull.
	if (cb->sent < cb->total)
		return (QFP_OK);
	// Stored after the last bytes are copied, with release order, so a thread that sees the flag
	// through an acquire load also sees the work before it.
	if (cb->slow)
		__atomic_store_n(&canned.slow_done, 1, __ATOMIC_RELEASE);
	return (QFP_END);
}

static const struct qfp canned_qfp = {
	.name = "canned",
	.pull = canned_pull,
};

// On a match, rest points at the text after the prefix: "/len/12" with "/len/" leaves "12".
// Without a match rest is not touched.
static int
canned_prefix(const char *url, const char *pfx, const char **rest)
{
	size_t l = strlen(pfx);

	if (strncmp(url, pfx, l))
		return (0);
	*rest = url + l;
	return (1);
}

// Returns 0 with bo->htc describing the body, or -1 after logging the reason as a FetchError.
static int
canned_gethdrs(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct rerazad *bo;
	struct http_conn *htc;
	struct canned_body *cb;
	struct qfp_entry *qfe;
	const char *url, *rest;
	unsigned status = 200;
	int has_len = 1;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	bo = ctx->bo;
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	(void)__atomic_add_fetch(&canned.gethdrs, 1, __ATOMIC_RELAXED);
	// The hook runs before the health check, so a change it makes to the director's health already
	// counts for this fetch.
	if (canned.on_gethdrs != NULL)
		canned.on_gethdrs(bo);

	if (!QRT_Healthy(ctx, d, NULL)) {
		QSLb(bo->qsl, SLT_FetchError, "backend %s: unhealthy",
		    d->qcl_name);
		return (-1);
	}
	// The path alone picks the answer: tests tell fetches of one kind
	// apart by their query.
	url = bo->bereq->hd[HTTP_HDR_URL].b;
	QCHECK_NN(url);
	rest = strchr(url, '?');
	if (rest != NULL) {
		// Works on a copy so that the request keeps its query. For "/len/5?a" it copies 7 bytes,
		// and the '?' at index 6 becomes the NUL. That index is taken from the original string,
		// because url now points into the copy.
		url = WS_Copy(bo->ws, url, (int)(rest - url) + 1);
		if (url == NULL) {
			QSLb(bo->qsl, SLT_FetchError,
			    "backend %s: out of workspace", d->qcl_name);
			return (-1);
		}
		((char *)(uintptr_t)url)[rest - bo->bereq->hd[HTTP_HDR_URL].b] =
		    '\0';
	}
	if (!strcmp(url, "/fail")) {
		QSLb(bo->qsl, SLT_FetchError, "backend %s: connection refused",
		    d->qcl_name);
		return (-1);
	}

	htc = WS_Alloc(bo->ws, sizeof *htc);
	cb = WS_Alloc(bo->ws, sizeof *cb);
	if (htc == NULL || cb == NULL) {
		QSLb(bo->qsl, SLT_FetchError, "backend %s: out of workspace",
		    d->qcl_name);
		return (-1);
	}
	memset(htc, 0, sizeof *htc);
	htc->magic = HTTP_CONN_MAGIC;
	// Must be a real close reason from the start, since canned_finish checks it and reads its
	// name.
	htc->doclose = SC_NULL;
	htc->ws = bo->ws;
	memset(cb, 0, sizeof *cb);
	cb->magic = CANNED_BODY_MAGIC;
	// The default for a path that matches nothing below: status 200 and "hello\n", 6 bytes without
	// the NUL.
	cb->lit = canned_hello;
	cb->total = sizeof canned_hello - 1;

	if (canned_prefix(url, "/len/", &rest)) {
		cb->lit = NULL;
		cb->total = strtoull(rest, NULL, 10);
	} else if (canned_prefix(url, "/stream/", &rest)) {
		cb->lit = NULL;
		cb->total = strtoull(rest, NULL, 10);
		has_len = 0;
	} else if (canned_prefix(url, "/slow/", &rest)) {
		cb->lit = NULL;
		cb->total = strtoull(rest, NULL, 10);
		cb->slow = 1;
		has_len = 0;
	} else if (canned_prefix(url, "/status/", &rest)) {
		status = (unsigned)strtoul(rest, NULL, 10);
		if (status < 100 || status > 999)
			status = 200;
	} else if (!strcmp(url, "/cond") &&
	    (http_GetHdr(bo->bereq, H_If_None_Match, NULL) ||
	    http_GetHdr(bo->bereq, H_If_Modified_Since, NULL))) {
		// The presence of either conditional header is enough; its value is not compared with the
		// validators sent below.
		status = 304;
	}

	http_PutResponse(bo->beresp, "HTTP/1.1", (uint16_t)status, NULL);
	if (!strcmp(url, "/cond")) {
		http_PrintfHeader(bo->beresp, "ETag: %s", canned_etag);
		http_PrintfHeader(bo->beresp, "Last-Modified: %s", canned_lm);
	} else if (canned_prefix(url, "/vary/", &rest))
		http_PrintfHeader(bo->beresp, "Vary: %s", rest);

	// These statuses carry no body, so no processor is pushed and cb goes unused, even for a path
	// that set a length.
	if (status < 200 || status == 204 || status == 304) {
		htc->body_status = BS_NONE;
		htc->content_length = 0;
	} else if (has_len) {
		htc->body_status = BS_LENGTH;
		htc->content_length = (ssize_t)cb->total;
		http_PrintfHeader(bo->beresp, "Content-Length: %ju",
		    (uintmax_t)cb->total);
	} else {
		// The length is left unknown to the fetch. canned_pull delivers plain bytes without chunk
		// framing, so the header only describes the response.
		htc->body_status = BS_CHUNKED;
		htc->content_length = -1;
		http_SetHeader(bo->beresp, "Transfer-Encoding: chunked");
	}

	if (htc->body_status != BS_NONE) {
		qfe = QFP_Push(bo->qfc, &canned_qfp);
		if (qfe == NULL) {
			QSLb(bo->qsl, SLT_FetchError,
			    "backend %s: out of workspace", d->qcl_name);
			return (-1);
		}
		qfe->priv1 = cb;
	}
	// Set last, so the failure returns above never leave a half-prepared connection behind for
	// canned_finish.
	bo->htc = htc;
	return (0);
}

static void
canned_finish(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct rerazad *bo;

	(void)d;
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	bo = ctx->bo;
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	(void)__atomic_add_fetch(&canned.finish, 1, __ATOMIC_RELAXED);
	if (bo->htc != NULL) {
		QCHECK_OBJ_NN(bo->htc->doclose, STREAM_CLOSE_MAGIC);
		// Keeps the pointer to the reason's name, not a copy of the text.
		__atomic_store_n(&canned.last_close, bo->htc->doclose->name,
		    __ATOMIC_RELAXED);
	}
	// The connection lives on the fetch's workspace, so the pointer is dropped here and must not
	// be used after the fetch is finished.
	bo->htc = NULL;
}

static QCL_BOOL
canned_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d, qtim_real *changed)
{
	(void)ctx;
	(void)d;
	(void)__atomic_add_fetch(&canned.healthy, 1, __ATOMIC_RELAXED);
	// The time is optional: canned_gethdrs and canned_list go through QRT_Healthy with NULL when
	// they need only the verdict.
	if (changed != NULL)
		*changed = canned.changed;
	return (!__atomic_load_n(&canned.sick, __ATOMIC_RELAXED));
}

static void
canned_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	const char *h;

	(void)__atomic_add_fetch(&canned.list, 1, __ATOMIC_RELAXED);
	h = QRT_Healthy(ctx, d, NULL) ? "healthy" : "sick";
	// With both flags the details are an empty JSON object; with pflag alone nothing is printed.
	if (jflag && pflag)
		(void)QSB_cat(qsb, "{}");
	else if (jflag)
		(void)QSB_printf(qsb, "[0, 0, \"%s\"]", h);
	else if (!pflag)
		(void)QSB_printf(qsb, "0/0\t%s", h);
}

const struct qdi_methods canned_methods = {
	.magic = QDI_METHODS_MAGIC,
	.type = "canned",
	.healthy = canned_healthy,
	.gethdrs = canned_gethdrs,
	.finish = canned_finish,
	.list = canned_list,
};
