// Reading structured values out of header values: tokens with their q values
// and parameters, Host, Content-Length, Range, Content-Range and
// Connection.
#include <string.h>
#include <sys/types.h>

#include "qas.h"
#include "qct.h"
#include "qhttp.h"
#include "qnum.h"
#include "qses.h"

/*
 * Splits the next element off a list.  Blanks and separator bytes before it
 * are skipped; with an empty separator set an element ends at a blank,
 * otherwise at a separator, and then loses its trailing blanks.  Returns 0
 * with both ends null when nothing is left before the stop (null: the NUL).
 */
static int
http_split(const char **ip, const char *stop, const char *sep,
    const char **pb, const char **pe)
{
	const char *p, *q;

	QCHECK_NN(ip);
	QCHECK_NN(*ip);
	QCHECK_NN(sep);
	p = *ip;
	if (stop == NULL)
		stop = strchr(p, '\0');
	QCHECK(p <= stop);
	// strchr finds the NUL of sep too, so bytes are tested before it.
	while (p < stop && (qct_is(*p, QCT_CLS_BLANK) ||
	    (*p != '\0' && strchr(sep, *p) != NULL)))
		p++;
	*ip = p;
	if (p >= stop) {
		*pb = NULL;
		*pe = NULL;
		return (0);
	}
	*pb = p;
	if (*sep == '\0') {
		for (q = p + 1; q < stop && !qct_is(*q, QCT_CLS_BLANK); q++)
			continue;
		*ip = q;
		*pe = q;
		return (1);
	}
	for (q = p + 1; q < stop && (*q == '\0' || strchr(sep, *q) == NULL);
	    q++)
		continue;
	*ip = q;
	while (q > p && qct_is(q[-1], QCT_CLS_BLANK))
		q--;
	*pe = q;
	return (1);
}

int
http_GetHdrToken(const struct http *hp, hdr_t hdr, const char *token,
    const char **pb, const char **pe) noexcept
{
	const char *h, *b, *e;
	size_t fl;

	if (pb != NULL)
		*pb = NULL;
	if (pe != NULL)
		*pe = NULL;
	QCHECK_NN(token);
	if (!http_GetHdr(hp, hdr, &h))
		return (0);
	QCHECK_NN(h);
	fl = strlen(token);

	b = e = NULL;
	while (http_split(&h, NULL, ",", &b, &e)) {
		if ((size_t)(e - b) >= fl + 2 && *b == '"' &&
		    !strncmp(b + 1, token, fl) && b[fl + 1] == '"') {
			b += fl + 2;
			break;
		}
		if ((size_t)(e - b) >= fl && !qct_caselencmp(b, token,
		    (ssize_t)fl) && (b + fl == e ||
		    !qct_is(b[fl], QCT_CLS_TOKEN))) {
			b += fl;
			break;
		}
	}
	if (b == NULL)
		return (0);
	if (pb != NULL) {
		while (b < e && qct_is(*b, QCT_CLS_LWS))
			b++;
		if (b == e) {
			b = NULL;
			e = NULL;
		}
		*pb = b;
		if (pe != NULL)
			*pe = e;
	}
	return (1);
}

double
http_GetHdrQ(const struct http *hp, hdr_t hdr, const char *token) noexcept
{
	const char *hb, *he, *b, *e;
	double a, f;

	if (!http_GetHdrToken(hp, hdr, token, &hb, &he))
		return (0.);
	if (hb == NULL)
		return (1.);

	b = e = NULL;
	while (http_split(&hb, he, ";", &b, &e)) {
		if (*b != 'q')
			continue;
		for (b++; b < e && qct_is(*b, QCT_CLS_BLANK); b++)
			continue;
		if (b < e && *b == '=')
			break;
	}
	if (b == NULL)
		return (1.);
	for (b++; b < e && qct_is(*b, QCT_CLS_BLANK); b++)
		continue;
	if (b >= e || (!qct_is(*b, QCT_CLS_DIGIT) && *b != '.'))
		return (0.);
	a = 0.;
	for (; b < e && qct_is(*b, QCT_CLS_DIGIT); b++)
		a = a * 10. + (*b - '0');
	if (b < e && *b == '.') {
		f = 1.;
		for (b++; b < e && qct_is(*b, QCT_CLS_DIGIT); b++) {
			f *= 10.;
			a += (*b - '0') / f;
		}
	}
	return (a);
}

int
http_GetHdrField(const struct http *hp, hdr_t hdr, const char *token,
    const char **ptr) noexcept
{
	const char *h;
	int i;

	if (ptr == NULL)
		return (http_GetHdrToken(hp, hdr, token, NULL, NULL));
	*ptr = NULL;
	i = http_GetHdrToken(hp, hdr, token, &h, NULL);
	if (!i || h == NULL)
		return (i);
	while (qct_is(*h, QCT_CLS_BLANK))
		h++;
	if (*h == '=') {
		for (h++; qct_is(*h, QCT_CLS_BLANK); h++)
			continue;
		*ptr = h;
	}
	return (i);
}

// uri-host [":" port]: an IP literal in brackets or a registered name
// (unreserved, percent-encoded and sub-delimiter bytes), then digits after
// a colon. Empty is valid: a Host that names no host.
int
http_IsAuthority(const char *b, const char *e) noexcept
{
	static const char sub_delims[] = "!$&'()*+,;=";
	const char *p = b;

	auto plain = [](char c) {
		return (qct_is(c, QCT_CLS_ALPHA) || qct_is(c, QCT_CLS_DIGIT) ||
		    (c != '\0' && strchr("-._~", c) != NULL) ||
		    (c != '\0' && strchr(sub_delims, c) != NULL));
	};
	if (p < e && *p == '[') {
		for (p++; p < e && *p != ']'; p++)
			if (!plain(*p) && *p != ':')
				return (0);
		if (p == e || p == b + 1)
			return (0);
		p++;
	} else {
		for (; p < e && *p != ':'; p++) {
			if (plain(*p))
				continue;
			if (*p == '%' && e - p >= 3 &&
			    qct_is(p[1], QCT_CLS_HEX) &&
			    qct_is(p[2], QCT_CLS_HEX)) {
				p += 2;
				continue;
			}
			return (0);
		}
	}
	if (p == e)
		return (1);
	if (*p++ != ':')
		return (0);
	for (; p < e; p++)
		if (!qct_is(*p, QCT_CLS_DIGIT))
			return (0);
	return (1);
}

// Several Content-Length fields are one when they agree (a list that an
// intermediary split); any disagreement leaves the framing unknown (-2).
ssize_t
http_GetContentLength(const struct http *hp) noexcept
{
	const char *b;
	ssize_t cl = -1, v;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		if (!http_IsHdr(&hp->hd[u], H_Content_Length))
			continue;
		b = hp->hd[u].b + (unsigned char)H_Content_Length[0];
		while (qct_is(*b, QCT_CLS_BLANK))
			b++;
		v = QNUM_uint(b, NULL, &b);
		if (v < 0)
			return (-2);
		while (qct_is(*b, QCT_CLS_LWS))
			b++;
		if (*b != '\0' || (cl >= 0 && v != cl))
			return (-2);
		cl = v;
	}
	return (cl);
}

ssize_t
http_GetContentRange(const struct http *hp, ssize_t *lo, ssize_t *hi)
    noexcept
{
	ssize_t tmp_lo, tmp_hi, cl, n;
	const char *b, *t;

	if (lo == NULL)
		lo = &tmp_lo;
	if (hi == NULL)
		hi = &tmp_hi;
	*lo = *hi = -1;

	if (!http_GetHdr(hp, H_Content_Range, &b))
		return (-1);
	QCHECK_NN(b);
	t = strchr(b, ' ');
	if (t == NULL)
		return (-2);
	if (t - b != 5 || qct_caselencmp(b, "bytes", 5))
		return (-1);
	b = t + 1;
	if (*b == '*') {
		b++;
	} else {
		n = QNUM_uint(b, NULL, &b);
		if (n < 0)
			return (-2);
		*lo = n;
		if (*b != '-')
			return (-2);
		n = QNUM_uint(b + 1, NULL, &b);
		if (n < 0)
			return (-2);
		*hi = n;
	}
	if (*b != '/')
		return (-2);
	b++;
	if (*b == '*') {
		cl = -1;
		b++;
	} else {
		cl = QNUM_uint(b, NULL, &b);
		if (cl <= 0)
			return (-2);
	}
	while (qct_is(*b, QCT_CLS_LWS))
		b++;
	if (*b != '\0')
		return (-2);
	if (*lo > *hi)
		return (-2);
	// An unknown complete length is no fault: a 206 may not know it yet.
	if (cl == -1)
		return (-1);
	if (*lo >= cl || *hi >= cl)
		return (-2);
	return (cl);
}

// One range-spec at *bp ("lo-hi", "lo-" or "-suffix"); leaves *bp after it.
static const char *
http_range_spec(const char **bp, ssize_t *lo, ssize_t *hi)
{
	ssize_t n;
	const char *b;

	n = QNUM_uint(*bp, NULL, &b);
	if (n == -2)
		return ("Low number too big");
	*lo = n;
	if (*b != '-')
		return ("Missing hyphen");
	n = QNUM_uint(b + 1, NULL, &b);
	if (n == -2)
		return ("High number too big");
	*hi = n;
	*bp = b;
	if (*lo == -1 && *hi == -1)
		return ("Neither high nor low");
	if (*lo == -1 && *hi == 0)
		return ("No low, high is zero");
	if (*hi >= 0 && *hi < *lo)
		return ("high smaller than low");
	return (NULL);
}

const char *
http_GetRange(const struct http *hp, ssize_t *lo, ssize_t *hi, ssize_t len)
    noexcept
{
	ssize_t tmp_lo, tmp_hi, olo, ohi;
	const char *b, *t, *err;
	int several = 0;

	if (lo == NULL)
		lo = &tmp_lo;
	if (hi == NULL)
		hi = &tmp_hi;
	*lo = *hi = -1;

	if (!http_GetHdr(hp, H_Range, &b))
		return (NULL);
	QCHECK_NN(b);
	t = strchr(b, '=');
	if (t == NULL)
		return ("Missing '='");
	if (t - b != 5 || qct_caselencmp(b, "bytes", 5))
		return ("Not Bytes");

	b = t + 1;
	err = http_range_spec(&b, lo, hi);
	if (err != NULL)
		return (err);
	// Further ranges make a set that is answered with the whole body;
	// each of them must still be well formed.
	while (1) {
		while (qct_is(*b, QCT_CLS_LWS))
			b++;
		if (*b != ',')
			break;
		for (b++; qct_is(*b, QCT_CLS_LWS) || *b == ','; b++)
			continue;
		if (*b == '\0')
			break;
		err = http_range_spec(&b, &olo, &ohi);
		if (err != NULL) {
			*lo = *hi = -1;
			return (err);
		}
		several = 1;
	}
	if (*b != '\0') {
		*lo = *hi = -1;
		return ("Trailing stuff");
	}
	if (several) {
		*lo = *hi = -1;
		return (NULL);
	}

	// An empty object has a known length: any range on it is beyond it.
	if (len < 0)
		return (NULL);
	QCHECK(*lo >= -1);
	if (*lo == -1) {
		QCHECK(*hi > 0);
		*lo = len - *hi;
		if (*lo < 0)
			*lo = 0;
		*hi = len - 1;
	} else if (*hi == -1 || *hi >= len) {
		*hi = len - 1;
	}
	if (*lo >= len)
		return ("low range beyond object");
	return (NULL);
}

const struct stream_close *
http_DoConnection(struct http *hp, const struct stream_close *sc_close)
    noexcept
{
	const struct stream_close *retval;
	const struct http_hdrflg *f;
	const char *h, *b, *e;
	unsigned v;
	size_t u;
	int fixed = 0;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(sc_close == SC_REQ_CLOSE || sc_close == SC_RESP_CLOSE);

	retval = hp->protover == 10 ? SC_REQ_HTTP10 : SC_NULL;
	// An HTTP/1.0 peer in front of us may not know Transfer-Encoding and
	// frame the body differently: whatever follows this message on the
	// connection is never trusted.
	if (hp->protover == 10 && http_GetHdr(hp, H_Transfer_Encoding, NULL))
		fixed = 1;
	http_CollectHdr(hp, H_Connection);
	if (!http_GetHdr(hp, H_Connection, &h))
		return (retval);
	QCHECK_NN(h);
	while (http_split(&h, NULL, ",", &b, &e)) {
		u = (size_t)(e - b);
		// Once asked to close, no later token keeps the connection:
		// an intermediary may have honoured the first.
		if (!fixed && u == 5 && !qct_caselencmp(b, "close", 5)) {
			retval = sc_close;
			fixed = 1;
		}
		if (!fixed && u == 10 && !qct_caselencmp(b, "keep-alive", 10))
			retval = SC_NULL;

		// Only hop-by-hop headers may be named: dropping any other
		// well-known header would change what the message means.
		f = http_hdr_flags(b, e);
		if (f != NULL && !(f->flag & HDRFLG_BEREQ_PASS))
			return (SC_RX_BAD);

		for (v = HTTP_HDR_FIRST; v < hp->nhd; v++) {
			const txt *hd = &hp->hd[v];

			QCHECK_NN(hd->b);
			if ((size_t)(hd->e - hd->b) < u + 1 || hd->b[u] != ':')
				continue;
			if (qct_caselencmp(b, hd->b, (ssize_t)u))
				continue;
			hp->hdf[v] |= HDF_FILTERED;
		}
	}
	return (retval);
}
