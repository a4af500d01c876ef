// A client's HPACK header block, in the pieces its HEADERS and CONTINUATION
// frames carry, decoded straight into the request's workspace and checked
// field by field into its message. The cost of a block is bounded, so that
// a client cannot keep the receive thread decoding.
#include <ctype.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

#include "qas.h"
#include "qct.h"
#include "qhd.h"
#include "qht.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsl.h"
#include "qws.h"

#include "cache/cache_http_priv.h"
#include "cache/cache_par.h"
#include "http2/http2.h"

// The header text a log record shows.
#define H2H_SHOW	20

static struct h2h_decode *
h2h_get(const struct h2_sess *h2)
{
	struct h2h_decode *d;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCAST_OBJ_NN(d, h2->decode, H2H_DECODE_MAGIC);
	return (d);
}

static int
h2h_show(size_t l)
{
	return ((int)std::min<size_t>(l, H2H_SHOW));
}

// Records about the block go to the request's log, or to the session's
// when the block has no request.
static struct qsl_log *
h2h_log(const struct h2_sess *h2, const struct h2h_decode *d)
{
	if (d->no_req)
		return (h2->qsl);
	QCHECK_OBJ_NN(h2->new_req, REQ_MAGIC);
	return (h2->new_req->qsl);
}

static void
h2h_start(struct h2h_decode *d)
{
	QCHECK_NN(d);
	memset(d, 0, sizeof *d);
	d->magic = H2H_DECODE_MAGIC;
	QHD_Init(&d->qhd);
}

void
h2h_decode_init(struct h2_sess *h2)
{
	struct h2h_decode *d;
	struct req *req;
	unsigned l;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCAST_OBJ_NN(req, h2->new_req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->http, HTTP_MAGIC);
	d = h2->decode;
	h2h_start(d);
	l = WS_ReserveAll(req->ws);
	QMISSING(l > 0);
	d->out = static_cast<char *>(WS_Reservation(req->ws));
	d->reset = d->out;
	d->out_l = l;
}

// The room left for the fields: they are bounded as an HTTP/1 head is
// (http_req_size), not by the workspace alone, since a fetch copies them
// into a workspace that must also take the backend response's head.
static size_t
h2h_room(const struct h2h_decode *d, const struct req *req)
{
	const char *e = req->ws->r;

	if (pdiff(d->reset, e) > PAR(http_req_size))
		e = d->reset + PAR(http_req_size);
	return (d->out < e ? pdiff(d->out, e) : 0);
}

void
h2h_decode_init_discard(struct h2_sess *h2, char *scratch, size_t len)
{
	struct h2h_decode *d;

	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	QCHECK_NN(scratch);
	QCHECK(len > 2);
	d = h2->decode;
	h2h_start(d);
	d->no_req = 1;
	d->error = H2SE_ENHANCE_YOUR_CALM;
	d->out = scratch;
	d->reset = scratch;
	d->out_l = len;
}

// Back to the start of the reservation: what follows is decoded only so
// that the table stays in step with the client.
static void
h2h_reset(struct h2h_decode *d)
{
	d->too_large = 1;
	d->out_l += d->out - d->reset;
	d->out = d->reset;
	d->out_u = 0;
	d->namelen = 0;
}

static h2_error
h2h_bogo(struct h2_sess *h2, struct h2h_decode *d, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

static h2_error
h2h_bogo(struct h2_sess *h2, struct h2h_decode *d, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	QSLbv(h2h_log(h2, d), SLT_BogoHeader, fmt, ap);
	va_end(ap);
	return (H2SE_PROTOCOL_ERROR);
}

static h2_error
h2h_checkheader(struct h2_sess *h2, struct h2h_decode *d)
{
	const char *p = d->out, *v;
	size_t nl, vl, u;
	int c;

	QCHECK(d->namelen >= 2);
	nl = d->namelen - 2;
	v = p + d->namelen;
	vl = d->out_u - d->namelen;
	if (nl == 0)
		return (h2h_bogo(h2, d, "Empty name"));
	for (u = 0; u < nl; u++) {
		c = (unsigned char)p[u];
		if (c == ':' && u == 0)
			continue;
		if (isupper(c))
			return (h2h_bogo(h2, d,
			    "Illegal field header name (upper-case): %.*s",
			    h2h_show(d->out_u), p));
		if (!qct_is(c, QCT_CLS_TOKEN))
			return (h2h_bogo(h2, d,
			    "Illegal field header name (non-token): %.*s",
			    h2h_show(d->out_u), p));
	}
	if (vl > 0 && qct_is(v[0], QCT_CLS_BLANK))
		return (h2h_bogo(h2, d, "Illegal field value start %.*s",
		    h2h_show(d->out_u), p));
	for (u = 0; u < vl; u++) {
		c = (unsigned char)v[u];
		if ((c < 0x20 && c != '\t') || c == 0x7f)
			return (h2h_bogo(h2, d, "Illegal field value %.*s",
			    h2h_show(d->out_u), p));
	}
	if (vl > 0 && qct_is(v[vl - 1], QCT_CLS_BLANK))
		return (h2h_bogo(h2, d, "Illegal field value (end) %.*s",
		    h2h_show(d->out_u), p));
	d->error = NULL;
	if (d->out_u > UINT32_MAX) {
		QSLb(h2h_log(h2, d), SLT_BogoHeader, "Header too large: %.20s",
		    p);
		return (H2SE_ENHANCE_YOUR_CALM);
	}
	return (NULL);
}

static bool
h2h_has(const char *b, const char *e, unsigned cls)
{
	for (; b < e; b++)
		if (qct_is(*b, cls))
			return (true);
	return (false);
}

// The method or URL field: one value each.
static h2_error
h2h_setfield(struct h2_sess *h2, struct h2h_decode *d, struct http *hp,
    unsigned slot)
{
	const char *v = d->out + d->namelen, *e = d->out + d->out_u;

	if (hp->hd[slot].b != NULL)
		return (h2h_bogo(h2, d, "Duplicate pseudo-header %.*s%.*s",
		    (int)d->namelen, d->out, h2h_show(pdiff(v, e)), v));
	// Not logged here: the request logs its head whole once received.
	hp->hd[slot].b = v;
	hp->hd[slot].e = e;
	hp->hdf[slot] = 0;
	if (v == e)
		return (h2h_bogo(h2, d, "Empty pseudo-header %.*s",
		    (int)d->namelen, d->out));
	return (NULL);
}

// A crumb of the cookie (the client may split it into many fields) joins
// the cookie before it with "; ", as one field, so that crumbs count as the
// one field they become. Crumbs mostly follow one another: the joined text
// then grows in place over the crumb's name; otherwise the joined text is
// made again here and the old one is left behind.
static h2_error
h2h_crumb(struct h2h_decode *d, struct http *hp, size_t *used)
{
	const size_t nl = sizeof "cookie: " - 1;
	txt *c = &hp->hd[d->cookie];
	size_t vl, ol;
	char *p;

	QCHECK(d->namelen == nl);
	vl = d->out_u - nl;
	if (c->e + 1 == d->out) {
		// its NUL and the crumb's first byte become the separator
		p = d->out - 1;
		p[0] = ';';
		p[1] = ' ';
		memmove(p + 2, d->out + nl, vl);
		p[2 + vl] = '\0';
		c->e = p + 2 + vl;
		*used = vl + 2;
		return (NULL);
	}
	ol = pdiff(c->b, c->e) - nl;
	if (nl + ol + 2 + vl >= d->out_l)
		return (H2SE_ENHANCE_YOUR_CALM);
	p = d->out;
	memmove(p + nl + ol + 2, p + nl, vl);
	memcpy(p + nl, c->b + nl, ol);
	p[nl + ol] = ';';
	p[nl + ol + 1] = ' ';
	p[nl + ol + 2 + vl] = '\0';
	c->b = p;
	c->e = p + nl + ol + 2 + vl;
	*used = nl + ol + 2 + vl + 1;
	return (NULL);
}

// :authority and a host field that say the same (host names compare
// without regard to case) are one host, kept as :authority says it; two of
// one kind, or a third, stay apart for the request's checks to refuse.
// Whether the field at b..e was taken so.
static bool
h2h_samehost(struct h2h_decode *d, struct http *hp, bool auth,
    const char *b, const char *e, size_t *used)
{
	txt *h;

	if (d->host == 0 || d->host_merged || (bool)d->host_auth == auth)
		return (false);
	h = &hp->hd[d->host];
	if (pdiff(h->b, h->e) != pdiff(b, e) ||
	    strncasecmp(h->b, b, pdiff(b, e)) != 0)
		return (false);
	d->host_merged = 1;
	if (auth) {
		h->b = b;
		h->e = e;
		d->host_auth = 1;
	} else {
		*used = 0;
	}
	return (true);
}

// Adds the field to the message; *used is what its text keeps of the
// workspace.
static h2_error
h2h_addhdr(struct h2_sess *h2, struct h2h_decode *d, struct http *hp,
    size_t *used)
{
	char *b = d->out, *v = d->out + d->namelen, *e = d->out + d->out_u;
	bool auth = false, host, cookie;

	*used = d->out_u + 1;
#define H2H_IS(s)	(d->namelen == sizeof(s ": ") - 1 &&		\
			 !memcmp(b, s ": ", sizeof(s ": ") - 1))
	cookie = H2H_IS("cookie");
	if (b[0] == ':') {
		if (H2H_IS(":method")) {
			if (h2h_has(v, e, QCT_CLS_BLANK | QCT_CLS_CTL))
				return (H2SE_PROTOCOL_ERROR);
			return (h2h_setfield(h2, d, hp, HTTP_HDR_METHOD));
		}
		if (H2H_IS(":path")) {
			if (v < e && *v != '/' && !(e - v == 1 && *v == '*'))
				return (h2h_bogo(h2, d,
				    "Illegal :path pseudo-header %.*s",
				    (int)pdiff(v, e), v));
			if (h2h_has(v, e,
			    QCT_CLS_BLANK | QCT_CLS_CRLF | QCT_CLS_CTL))
				return (H2SE_PROTOCOL_ERROR);
			return (h2h_setfield(h2, d, hp, HTTP_HDR_URL));
		}
		if (H2H_IS(":scheme")) {
			if (d->has_scheme)
				return (h2h_bogo(h2, d,
				    "Duplicate pseudo-header %.*s%.*s",
				    (int)d->namelen, b, h2h_show(d->out_u),
				    b));
			d->has_scheme = 1;
			if (v == e ||
			    h2h_has(v, e, QCT_CLS_BLANK | QCT_CLS_CTL))
				return (H2SE_PROTOCOL_ERROR);
			b += 1;
		} else if (H2H_IS(":authority")) {
			memcpy(b + 6, "host", 4);
			b += 6;
			auth = true;
		} else
			return (h2h_bogo(h2, d, "Unknown pseudo-header: %.*s",
			    h2h_show(d->out_u), b));
	}
#undef H2H_IS
	// A field line is bounded as an HTTP/1 header line is (a length
	// equal to the bound is taken); a crumb of the cookie is one line.
	if (pdiff(b, e) > PAR(http_req_hdr_len)) {
		QSLb(h2h_log(h2, d), SLT_BogoHeader, "Header too long: %.*s",
		    h2h_show(pdiff(b, e)), b);
		return (H2SE_ENHANCE_YOUR_CALM);
	}
	if (cookie && d->cookie != 0)
		return (h2h_crumb(d, hp, used));
	host = pdiff(b, v) == sizeof "host: " - 1 &&
	    !memcmp(b, "host: ", sizeof "host: " - 1);
	if (host && h2h_samehost(d, hp, auth, b, e, used))
		return (NULL);
	// The client gets http_max_hdr slots, as on HTTP/1: the rest of the
	// set is for what the daemon adds to the request. The scheme field
	// is not counted: an HTTP/1 request says its scheme in no header
	// line, and the set has room for it among the daemon's own.
	if (hp->nhd >= PAR(http_max_hdr) + d->has_scheme) {
		QSLb(h2h_log(h2, d), SLT_BogoHeader, "Too many headers: %.*s",
		    h2h_show(pdiff(b, e)), b);
		d->too_many = 1;
		return (H2SE_ENHANCE_YOUR_CALM);
	}
	if (hp->nhd >= hp->shd) {
		QSLb(h2h_log(h2, d), SLT_LostHeader, "Too many headers: %.*s",
		    h2h_show(pdiff(b, e)), b);
		return (H2SE_ENHANCE_YOUR_CALM);
	}
	if (cookie)
		d->cookie = hp->nhd;
	if (host && d->host == 0) {
		d->host = hp->nhd;
		d->host_auth = auth;
	}
	hp->hd[hp->nhd].b = b;
	hp->hd[hp->nhd].e = e;
	hp->hdf[hp->nhd] = 0;
	hp->nhd++;
	return (NULL);
}

// The block's cost, against twice the client workspace: beyond it a
// client only keeps the receive thread busy.
static bool
h2h_over(struct h2_sess *h2, struct h2h_decode *d)
{
	uint64_t bound = 2 * (uint64_t)cache_param->workspace_client;

	if (d->cost_in <= bound && d->cost_out <= bound)
		return (false);
	QSLb(h2->qsl, SLT_Debug, "HPACK block over %ju bytes (%s)",
	    (uintmax_t)bound, d->cost_in > bound ? "received" : "decoded");
	d->error = H2CE_ENHANCE_YOUR_CALM;
	return (true);
}

h2_error
h2h_decode_bytes(struct h2_sess *h2, const uint8_t *in, size_t in_l)
{
	struct h2h_decode *d = h2h_get(h2);
	struct http *hp = NULL;
	struct req *req;
	size_t in_u = 0, o, kept;
	h2_error err;

	QCHECK(d->error == NULL || d->error == H2SE_ENHANCE_YOUR_CALM);
	if (!d->no_req) {
		QCAST_OBJ_NN(req, h2->new_req, REQ_MAGIC);
		hp = req->http;
		QCHECK_OBJ_NN(hp, HTTP_MAGIC);
		QCHECK(WS_IsReserved(req->ws));
		QCHECK(d->reset == WS_Reservation(req->ws));
		QCHECK(d->out >= d->reset && d->out <= req->ws->r);
		d->out_l = h2h_room(d, req);
	}
	d->cost_in += in_l + 9;
	if (h2h_over(h2, d))
		return (d->error);

	for (;;) {
		o = d->out_u;
		d->qhd_ret = QHD_Decode(&d->qhd, h2->dectbl, in, in_l, &in_u,
		    d->out, d->out_l, &d->out_u);
		d->cost_out += d->out_u - o;
		if (d->qhd_ret == QHD_VALUE || d->qhd_ret == QHD_VALUE_SEC)
			d->cost_out += QHT_ENTRY_SIZE;
		if (h2h_over(h2, d))
			return (d->error);

		if (d->qhd_ret < 0) {
			QSLb(h2h_log(h2, d), SLT_BogoHeader,
			    "HPACK compression error (%s)",
			    QHD_Error(d->qhd_ret));
			d->error = H2CE_COMPRESSION_ERROR;
			return (d->error);
		}
		if (d->qhd_ret == QHD_OK || d->qhd_ret == QHD_MORE) {
			QCHECK(in_u == in_l);
			return (d->error == H2SE_ENHANCE_YOUR_CALM ?
			    NULL : d->error);
		}
		if (d->error == H2SE_ENHANCE_YOUR_CALM) {
			// Stuffed with nothing written: there is no room to
			// decode even a byte into, so the table cannot be kept
			// in step with the client and calling again would only
			// spin.
			if (d->qhd_ret == QHD_BUF && d->out_u == 0) {
				QSLb(h2->qsl, SLT_Debug,
				    "HPACK block with no room to decode");
				d->error = H2CE_ENHANCE_YOUR_CALM;
				return (d->error);
			}
			d->out_u = 0;
			d->namelen = 0;
			continue;
		}
		switch (d->qhd_ret) {
		case QHD_BUF:
			d->error = H2SE_ENHANCE_YOUR_CALM;
			h2h_reset(d);
			break;
		case QHD_NAME:
		case QHD_NAME_SEC:
			QCHECK(d->namelen == 0);
			if (d->out_l - d->out_u < 2) {
				d->error = H2SE_ENHANCE_YOUR_CALM;
				h2h_reset(d);
				break;
			}
			d->out[d->out_u++] = ':';
			d->out[d->out_u++] = ' ';
			d->namelen = d->out_u;
			break;
		case QHD_VALUE:
		case QHD_VALUE_SEC:
			QCHECK(d->namelen > 0);
			if (d->out_u >= d->out_l) {
				d->error = H2SE_ENHANCE_YOUR_CALM;
				h2h_reset(d);
				break;
			}
			// terminated before the checks, so that an empty
			// value logs as one
			d->out[d->out_u] = '\0';
			err = h2h_checkheader(h2, d);
			if (err == NULL)
				err = h2h_addhdr(h2, d, hp, &kept);
			if (err != NULL) {
				d->error = err;
				if (err != H2SE_ENHANCE_YOUR_CALM)
					return (err);
				h2h_reset(d);
				break;
			}
			d->error = NULL;
			d->namelen = 0;
			d->out += kept;
			d->out_l -= kept;
			d->out_u = 0;
			break;
		default:
			QWRONG("Unhandled return value");
		}
	}
}

h2_error
h2h_decode_fini(struct h2_sess *h2)
{
	struct h2h_decode *d = h2h_get(h2);
	struct req *req;
	h2_error ret;

	if (!d->no_req) {
		QCAST_OBJ_NN(req, h2->new_req, REQ_MAGIC);
		WS_ReleaseP(req->ws, d->out);
	}
	if (d->error == H2CE_ENHANCE_YOUR_CALM) {
		ret = d->error;
	} else if (d->qhd_ret != QHD_OK) {
		QSLb(h2h_log(h2, d), SLT_BogoHeader,
		    "HPACK compression error/fini (%s)",
		    QHD_Error(d->qhd_ret));
		ret = H2CE_COMPRESSION_ERROR;
	} else if (d->no_req) {
		ret = NULL;
	} else {
		ret = d->error;
		if (ret == NULL && !d->has_scheme) {
			QSLb(h2->qsl, SLT_Debug, "Missing :scheme");
			ret = H2SE_MISSING_SCHEME;
		}
	}
	d->magic = 0;
	return (ret);
}
