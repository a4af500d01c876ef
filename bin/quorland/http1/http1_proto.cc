// HTTP/1 message heads: the completeness test, the dissectors that split a
// head in place into a header set and decide the body framing, and the
// writer that queues a head on the line writer.
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <initializer_list>

#include "qas.h"
#include "qct.h"
#include "qh2.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qhttp1.h"
#include "q1l.h"
#include "qmgt.h"
#include "qsl.h"
#include "qws.h"

#include "cache/cache_http_priv.h"
#include "cache/cache_par.h"

const unsigned HTTP1_Req[3] = {
	HTTP_HDR_METHOD, HTTP_HDR_URL, HTTP_HDR_PROTO
};
const unsigned HTTP1_Resp[3] = {
	HTTP_HDR_PROTO, HTTP_HDR_STATUS, HTTP_HDR_REASON
};

// Refusal texts show at most this much of the offending header.
#define HTTP1_SHOW	20

static inline int
is_blank(int c)
{
	return (c == ' ' || c == '\t');
}

static inline int
is_white(int c)
{
	return (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}

static inline int
is_ctrl(int c)
{
	return ((unsigned char)c < 0x20 || (unsigned char)c == 0x7f);
}

/*--------------------------------------------------------------------
 * Completeness.  The scan for the empty line goes on where the previous
 * call stopped, kept in htc->priv while the answer is "more", so a head
 * that trickles in is looked at once in total instead of once per read.
 */

enum htc_status_e
HTTP1_Complete(struct http_conn *htc)
{
	char *p, *q, *e, *l;
	enum htc_status_e hs;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK_NN(htc->ws);
	QCHECK(WS_IsReserved(htc->ws));
	QCHECK(htc->rxbuf_b >= static_cast<char *>(WS_Reservation(htc->ws)));
	QCHECK(htc->rxbuf_b <= htc->rxbuf_e);
	QCHECK(htc->rxbuf_e <= htc->ws->r);

	e = htc->rxbuf_e;
	q = static_cast<char *>(htc->priv);
	htc->priv = NULL;
	if (q != NULL && q >= htc->rxbuf_b && q <= e) {
		p = q;
	} else {
		for (p = htc->rxbuf_b; p < e && is_white(*p); p++)
			continue;
		if (p == e)
			return (HTC_S_EMPTY);
		hs = H2_prism_complete(htc);
		if (hs != HTC_S_JUNK)
			return (hs);
	}

	while (p < e) {
		l = static_cast<char *>(memchr(p, '\n', pdiff(p, e)));
		if (l == NULL) {
			p = e;
			break;
		}
		q = l + 1;
		if (q < e && *q == '\r')
			q++;
		if (q == e) {
			// Look at this line end again once more has come.
			p = l;
			break;
		}
		if (*q == '\n')
			return (HTC_S_COMPLETE);
		p = l + 1;
	}
	htc->priv = p;
	return (HTC_S_MORE);
}

/*--------------------------------------------------------------------*/

static void
http1_log(const struct http *hp, enum QSL_tag_e tag, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

static void
http1_log(const struct http *hp, enum QSL_tag_e tag, const char *fmt, ...)
{
	va_list ap;

	if (hp->qsl == NULL)
		return;
	va_start(ap, fmt);
	QSLbv(hp->qsl, tag, fmt, ap);
	va_end(ap);
}

static inline int
http1_show(const char *b, const char *e)
{
	size_t l = pdiff(b, e);

	return ((int)(l > HTTP1_SHOW ? HTTP1_SHOW : l));
}

// Fields are not logged here: the request's and the backend response's
// callers log the whole head once it is complete.
static void
http1_set_field(struct http *hp, unsigned u, const char *b, const char *e)
{
	hp->hd[u].b = b;
	hp->hd[u].e = e;
	hp->hdf[u] = 0;
}

// A field the dissector fills in itself, logged with the rest of the head.
static void
http1_set_quiet(struct http *hp, unsigned u, const char *t)
{
	struct qsl_log *qsl = hp->qsl;

	hp->qsl = NULL;
	http_SetH(hp, u, t);
	hp->qsl = qsl;
}

/*
 * The header lines, from p to the empty line that ends the head.  Returns 0
 * with the head's end recorded, or 400.
 */
static uint16_t
http1_dissect_hdrs(struct http *hp, char *p, struct http_conn *htc,
    unsigned maxhdr)
{
	char *q, *r, *s, *e = htc->rxbuf_e;
	int folded;

	while (p < e) {
		// An empty line ends the head.
		if (*p == '\n')
			break;
		if (*p == '\r' && p + 1 < e && p[1] == '\n')
			break;

		// Find where the header ends, joining folded lines.
		folded = 0;
		for (q = p; ; q++) {
			QCHECK(q < e);
			if (!is_ctrl(*q) || *q == '\t')
				continue;
			if (*q == '\n' ||
			    (*q == '\r' && q + 1 < e && q[1] == '\n')) {
				r = q + (*q == '\r' ? 2 : 1);
				if (r == e || *r == '\n' || *r == '\r' ||
				    !is_blank(*r))
					break;
				// Obsolete line folding: the line end and the
				// blanks that open the next line become spaces.
				for (s = q; s < r; s++)
					*s = ' ';
				for (; r < e && is_blank(*r); r++)
					*r = ' ';
				folded = 1;
				q = r - 1;
				continue;
			}
			http1_log(hp, SLT_BogoHeader,
			    "Header has ctrl char 0x%02x", (unsigned char)*q);
			return (400);
		}
		r = q + (*q == '\r' ? 2 : 1);

		if (pdiff(p, q) > maxhdr) {
			http1_log(hp, SLT_BogoHeader, "Header too long: %.*s",
			    http1_show(p, q), p);
			return (400);
		}
		if (is_white(*p)) {
			http1_log(hp, SLT_BogoHeader,
			    "1st header has white space: %.*s",
			    http1_show(p, q), p);
			return (400);
		}
		if (*p == ':') {
			http1_log(hp, SLT_BogoHeader,
			    "Missing header name: %.*s", http1_show(p, q), p);
			return (400);
		}

		while (q > p && is_blank(q[-1]))
			q--;
		*q = '\0';

		for (s = p; s < q && *s != ':'; s++) {
			if (qct_is(*s, QCT_CLS_TOKEN))
				continue;
			http1_log(hp, SLT_BogoHeader,
			    "Illegal char 0x%02x in header name",
			    (unsigned char)*s);
			return (400);
		}
		if (s == q) {
			http1_log(hp, SLT_BogoHeader, "Header without ':' %.*s",
			    http1_show(p, q), p);
			return (400);
		}

		// The peer gets http_max_hdr slots; the rest of the set is
		// for what the daemon adds.
		if (hp->nhd >= hp->shd || hp->nhd >= PAR(http_max_hdr)) {
			http1_log(hp, SLT_BogoHeader, "Too many headers: %.*s",
			    http1_show(p, q), p);
			return (400);
		}
		http1_set_field(hp, hp->nhd, p, q);
		// A peer that does not join folded lines reads a different
		// framing than ours: refuse instead of guessing.
		if (folded) {
			for (const char *fh : { H_Transfer_Encoding,
			    H_Content_Length }) {
				if (!http_IsHdr(&hp->hd[hp->nhd], fh))
					continue;
				http1_log(hp, SLT_BogoHeader,
				    "Folded %.*s %.*s", (int)fh[0],
				    fh + 1, http1_show(p, q), p);
				return (400);
			}
		}
		hp->nhd++;
		p = r;
	}
	// The completeness test found the empty line.
	QCHECK(p < e);
	p += (*p == '\r') ? 2 : 1;
	HTC_RxPipeline(htc, p);
	htc->rxbuf_e = p;
	return (0);
}

/*
 * The first line into the three slots hf names, then the headers.
 */
static uint16_t
http1_splitline(struct http *hp, struct http_conn *htc, const unsigned *hf,
    unsigned maxhdr)
{
	char *p, *b, *e = htc->rxbuf_e;

	QCHECK(hf == HTTP1_Req || hf == HTTP1_Resp);
	for (unsigned i = 0; i < 3; i++)
		QCHECK(hp->hd[hf[i]].b == NULL);

	for (p = htc->rxbuf_b; p < e && is_white(*p); p++)
		continue;

	// First field, ended by one blank.
	for (b = p; p < e && !is_blank(*p); p++)
		if (is_ctrl(*p))
			return (400);
	if (p == e || p == b)
		return (400);
	http1_set_field(hp, hf[0], b, p);
	*p++ = '\0';

	// Only SP may follow the byte that ended it.
	for (; p < e && is_blank(*p); p++)
		if (*p == '\t')
			return (400);
	if (p == e || is_white(*p))
		return (400);

	// Second field, ended by any white space.
	for (b = p; p < e && !is_white(*p); p++)
		if (is_ctrl(*p))
			return (400);
	if (p == e)
		return (400);
	http1_set_field(hp, hf[1], b, p);
	if (is_blank(*p)) {
		char *nul = p;
		for (; p < e && is_blank(*p); p++)
			if (*p == '\t')
				return (400);
		*nul = '\0';
	}

	// Third field, optional, up to the line end.
	for (b = p; ; p++) {
		if (p == e)
			return (400);
		if (*p == '\n')
			break;
		if (*p == '\r') {
			if (p + 1 < e && p[1] == '\n')
				break;
			return (400);
		}
		if (is_ctrl(*p) && *p != '\t')
			return (400);
	}
	if (p > b)
		http1_set_field(hp, hf[2], b, p);
	char *nl = p + (*p == '\r' ? 2 : 1);
	*p = '\0';
	http_Proto(hp);

	hp->nhd = HTTP_HDR_FIRST;
	return (http1_dissect_hdrs(hp, nl, htc, maxhdr));
}

/*--------------------------------------------------------------------
 * How the body after the head is framed.
 */

static const struct body_status *
http1_body_status(const struct http *hp, struct http_conn *htc, int request)
{
	ssize_t cl;

	htc->content_length = -1;
	cl = http_GetContentLength(hp);
	if (cl == -2)
		return (BS_ERROR);
	if (http_GetHdr(hp, H_Transfer_Encoding, NULL)) {
		// Two Transfer-Encoding lines are a list of codings as much
		// as one line with a comma is.
		if (http_CountHdr(hp, H_Transfer_Encoding) != 1 ||
		    !http_HdrIs(hp, H_Transfer_Encoding, "chunked"))
			return (BS_ERROR);
		if (cl != -1)
			return (BS_ERROR);
		return (BS_CHUNKED);
	}
	if (cl >= 0) {
		htc->content_length = cl;
		return (cl == 0 ? BS_NONE : BS_LENGTH);
	}
	if (request && hp->protover == 11)
		return (BS_NONE);
	if (http_HdrIs(hp, H_Connection, "keep-alive"))
		return (BS_NONE);
	return (BS_EOF);
}

static int
http1_prefix(const char *b, const char *e, const char *pfx)
{
	size_t l = strlen(pfx);

	return (pdiff(b, e) >= l && !qct_caselencmp(b, pfx, (ssize_t)l));
}

uint16_t
HTTP1_DissectRequest(struct http_conn *htc, struct http *hp)
{
	uint16_t retval;
	const char *b, *e, *p;
	struct qsl_log *qsl;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK_NN(htc->rxbuf_b);
	QCHECK(htc->rxbuf_b < htc->rxbuf_e);

	retval = http1_splitline(hp, htc, HTTP1_Req,
	    PAR(http_req_hdr_len));
	if (retval != 0)
		return (retval);
	if (hp->protover != 10 && hp->protover != 11)
		return (400);

	// An absolute URL names the host the request is for, whatever Host
	// says; its authority ends at the path, the query or the fragment.
	b = hp->hd[HTTP_HDR_URL].b;
	e = hp->hd[HTTP_HDR_URL].e;
	p = NULL;
	if (http1_prefix(b, e, "http://"))
		p = b + 7;
	else if (FEATURE(FEATURE_HTTPS_SCHEME) &&
	    http1_prefix(b, e, "https://"))
		p = b + 8;
	if (p != NULL) {
		const char *rest = p;
		while (rest < e && *rest != '/' && *rest != '?' &&
		    *rest != '#')
			rest++;
		// Userinfo would have the next hop reach another host than
		// the one checked here; an empty host reaches none.
		if (rest == p || *p == ':' || !http_IsAuthority(p, rest)) {
			http1_log(hp, SLT_BogoHeader, "Bad authority: %.*s",
			    http1_show(b, e), b);
			return (400);
		}
		// Silently too: the head is logged as it ends up.
		qsl = hp->qsl;
		hp->qsl = NULL;
		http_Unset(hp, H_Host);
		http_PrintfHeader(hp, "Host: %.*s", (int)(rest - p), p);
		hp->qsl = qsl;
		if (rest == e || *rest != '/') {
			// "http://z?q" asks for "/?q": the authority's last
			// byte, copied into Host above, becomes the slash.
			rest--;
			*const_cast<char *>(rest) = '/';
		}
		hp->hd[HTTP_HDR_URL].b = rest;
	}

	htc->body_status = http1_body_status(hp, htc, 1);
	if (htc->body_status == BS_ERROR)
		return (400);

	b = hp->hd[HTTP_HDR_METHOD].b;
	if (htc->body_status == BS_EOF) {
		// Only a request without body can end with the connection.
		if (!strcmp(b, "POST") || !strcmp(b, "PUT"))
			return (400);
		htc->body_status = BS_NONE;
	}
	if (!strcmp(b, "HEAD") && (htc->body_status == BS_LENGTH ||
	    htc->body_status == BS_CHUNKED))
		return (400);
	return (0);
}

uint16_t
HTTP1_DissectResponse(struct http_conn *htc, struct http *hp,
    const struct http *rhttp)
{
	uint16_t retval = 0;
	const char *p;

	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK_OBJ_NN(rhttp, HTTP_MAGIC);
	QCHECK_NN(htc->rxbuf_b);
	QCHECK(htc->rxbuf_b < htc->rxbuf_e);

	if (http1_splitline(hp, htc, HTTP1_Resp,
	    PAR(http_resp_hdr_len)))
		retval = 503;

	if (retval == 0 && hp->protover >= 10) {
		if (hp->protover > rhttp->protover) {
			QCHECK_NN(rhttp->hd[HTTP_HDR_PROTO].b);
			http1_set_quiet(hp, HTTP_HDR_PROTO,
			    rhttp->hd[HTTP_HDR_PROTO].b);
		}
		p = hp->hd[HTTP_HDR_STATUS].b;
		if (p != NULL && pdiff(p, hp->hd[HTTP_HDR_STATUS].e) == 3 &&
		    p[0] >= '1' && p[0] <= '9' &&
		    qct_is(p[1], QCT_CLS_DIGIT) && qct_is(p[2], QCT_CLS_DIGIT))
			hp->status = (uint16_t)(100 * (p[0] - '0') +
			    10 * (p[1] - '0') + (p[2] - '0'));
		else
			retval = 503;
	} else {
		retval = 503;
	}

	if (retval != 0) {
		http1_log(hp, SLT_HttpGarbage, "%.*s",
		    (int)pdiff(htc->rxbuf_b, htc->rxbuf_e), htc->rxbuf_b);
		http_SetStatus(hp, 503, NULL);
	}

	if (hp->hd[HTTP_HDR_REASON].b == NULL ||
	    hp->hd[HTTP_HDR_REASON].b == hp->hd[HTTP_HDR_REASON].e) {
		// The caller logs a head it takes, not one refused here.
		if (retval != 0)
			http_SetH(hp, HTTP_HDR_REASON,
			    http_Status2Reason(hp->status, NULL));
		else
			http1_set_quiet(hp, HTTP_HDR_REASON,
			    http_Status2Reason(hp->status, NULL));
	}

	htc->body_status = http1_body_status(hp, htc, 0);
	return (retval);
}

/*--------------------------------------------------------------------*/

static unsigned
http1_WrTxt(struct worker *wrk, const txt *hh, const char *suf,
    size_t suflen)
{
	unsigned u;

	QCHECK_NN(wrk);
	QCHECK_NN(hh);
	QCHECK_NN(hh->b);
	QCHECK_NN(hh->e);
	QCHECK_NN(suf);
	QCHECK(suflen > 0);
	u = (unsigned)Q1L_Write(wrk, hh->b, (ssize_t)pdiff(hh->b, hh->e));
	u += (unsigned)Q1L_Write(wrk, suf, (ssize_t)suflen);
	return (u);
}

unsigned
HTTP1_Write(struct worker *w, const struct http *hp, const unsigned *hf)
{
	unsigned u, l;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(hf == HTTP1_Req || hf == HTTP1_Resp);
	QCHECK_NN(hp->hd[hf[0]].b);
	QCHECK_NN(hp->hd[hf[1]].b);
	QCHECK_NN(hp->hd[hf[2]].b);
	// The separators' lengths are known: no strlen for each line.
	l = http1_WrTxt(w, &hp->hd[hf[0]], " ", 1);
	l += http1_WrTxt(w, &hp->hd[hf[1]], " ", 1);
	l += http1_WrTxt(w, &hp->hd[hf[2]], "\r\n", 2);
	for (u = HTTP_HDR_FIRST; u < hp->nhd; u++)
		l += http1_WrTxt(w, &hp->hd[u], "\r\n", 2);
	l += (unsigned)Q1L_Write(w, "\r\n", 2);
	return (l);
}
