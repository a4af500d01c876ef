// HTTP/1 body readers: the fetch processors that pull a request or
// response body off a connection, until close, by length or chunked, taking
// the bytes that came in behind the head first.
#include <errno.h>
#include <sys/socket.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "q1f.h"
#include "qas.h"
#include "qct.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qwrk.h"

#include "cache/cache_par.h"

// Reads up to len (> 0) bytes: pipelined bytes first, and only when there
// were none, one read.  Bytes that came with the head go on at once: an
// origin that sends its first event and then pauses has it delivered then,
// not when it sends again.  Returns the bytes, 0 at end of file (the peer
// closed) or the read's negative result.
static ssize_t
q1f_read(const struct qfp_ctx *qc, struct http_conn *htc, void *d,
    ssize_t len)
{
	char *p = static_cast<char *>(d);
	ssize_t l = 0, i;
	int err;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);
	QCHECK(len > 0);

	if (htc->pipeline_b != NULL) {
		l = htc->pipeline_e - htc->pipeline_b;
		QCHECK(l > 0);
		if (l > len)
			l = len;
		memcpy(p, htc->pipeline_b, (size_t)l);
		p += l;
		len -= l;
		htc->pipeline_b += l;
		if (htc->pipeline_b == htc->pipeline_e)
			htc->pipeline_b = htc->pipeline_e = NULL;
	}
	if (l > 0)
		return (l);

	i = read(*htc->rfd, p, (size_t)len);
	if (i < 0) {
		err = errno;
		QCHECK(QTCP_Check(i));
		if (qc->wrk != NULL && qc->wrk->qsl != NULL)
			QSLb(qc->wrk->qsl, SLT_FetchError, "%s",
			    QAS_errtxt(err));
		errno = err;
		return (i);
	}
	if (i == 0)
		htc->doclose = SC_RESP_CLOSE;
	return (i);
}

static struct http_conn *
q1f_htc(const struct qfp_ctx *qc, const struct qfp_entry *qfe)
{
	struct http_conn *htc;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(qfe, QFP_ENTRY_MAGIC);
	QCAST_OBJ_NN(htc, static_cast<struct http_conn *>(qfe->priv1),
	    HTTP_CONN_MAGIC);
	return (htc);
}

/*--------------------------------------------------------------------
 * Chunked.  What has already arrived is taken in one pass: the bytes that
 * came with the head, then what the socket holds, looked at without
 * taking it, de-chunked, and only the bytes that belong to the body taken
 * off, so nothing of the next message is ever taken off the connection.
 * A framing line that has not come whole is read a byte at a time, as it
 * arrives.  One parser reads both ways, so a body is framed alike however
 * it was cut.
 */

// Digits of a size line, with the byte that ends them.
#define Q1F_CHUNK_DIGITS	20

// priv2 after a chunk's data: its line end, then a size line.  Without the
// line end, bytes past the announced size that happen to be hexadecimal
// would frame the rest of the body anew, so the size decides nothing.
#define Q1F_CHUNK_DATA_END	(-2)

// Chunk data left at least this long is read straight into the caller's
// buffer; shorter chunks are de-chunked out of what the socket holds.
#define Q1F_CHUNK_DIRECT	1024

// Framing read from the connection, pipelined bytes first: a byte at a
// time, never past the body.
struct q1f_conn_src {
	const struct qfp_ctx	*qc;
	struct http_conn	*htc;

	bool get(char *c) { return (q1f_read(qc, htc, c, 1) > 0); }
};

// Framing read from bytes in memory; running out of them leaves `more`
// set, and what was read of the line is to be read again.
struct q1f_mem_src {
	const char		*p;
	const char		*e;
	bool			more = false;

	bool get(char *c) {
		if (p == e) {
			more = true;
			return (false);
		}
		*c = *p++;
		return (true);
	}
};

// Reads the rest of a line whose first `used` bytes are taken, up to its
// LF: chunk extensions and trailer fields, which are read and dropped.  A
// NUL, a CR not followed by LF and a line longer than http_req_hdr_len are
// errors, and so is an LF without its CR when crlf is set.  *lenp gets the
// bytes before the line end.
template <class S>
static const char *
q1f_line_rest(S &s, size_t used, size_t *lenp, bool crlf)
{
	size_t max = PAR(http_req_hdr_len);
	char c;

	for (*lenp = used; ; (*lenp)++) {
		if (!s.get(&c))
			return ("chunked read err");
		if (c == '\n')
			return (crlf ? "chunked extension bare LF" : NULL);
		if (c == '\r') {
			if (!s.get(&c))
				return ("chunked read err");
			return (c == '\n' ? NULL : "chunked line bare CR");
		}
		if (c == '\0')
			return ("chunked line NUL");
		if (*lenp >= max)
			return ("chunked line too long");
	}
}

// The line end after a chunk's data.
template <class S>
static const char *
q1f_data_end(S &s)
{
	char c;

	if (!s.get(&c) || (c == '\r' && !s.get(&c)))
		return ("chunked read err");
	return (c == '\n' ? NULL : "chunked data no NL");
}

// A size line, with its extensions; *szp gets the size.
template <class S>
static const char *
q1f_size_line(S &s, ssize_t *szp)
{
	char buf[Q1F_CHUNK_DIGITS];
	const char *err;
	uintmax_t cll;
	char *q;
	size_t l;
	unsigned u;

	// The size starts the line: a peer in front of us that skips
	// blanks or blank lines here would split the body elsewhere.
	if (!s.get(buf))
		return ("chunked read err");
	if (qct_hexval(buf[0]) < 0)
		return ("chunked header non-hex");

	// A run of leading zeros counts as one digit.
	for (u = 1; u < sizeof buf; u++) {
		do {
			if (!s.get(buf + u))
				return ("chunked read err");
		} while (u == 1 && buf[0] == '0' && buf[u] == '0');
		if (qct_hexval(buf[u]) < 0)
			break;
	}
	if (u >= sizeof buf)
		return ("chunked header too long");

	while (buf[u] == ' ' || buf[u] == '\t') {
		if (!s.get(buf + u))
			return ("chunked read err");
	}
	if (buf[u] == ';') {
		// Extensions mean nothing to us: read past them, to a CRLF
		// only. A peer in front of us that reads a bare LF as part of
		// an extension would take the chunk's data for more of the
		// line.
		err = q1f_line_rest(s, u + 1, &l, true);
		if (err != NULL)
			return (err);
	} else {
		// A CR only as the first half of the line end.
		if (buf[u] == '\r' && !s.get(buf + u))
			return ("chunked read err");
		if (buf[u] != '\n')
			return ("chunked header no NL");
	}
	buf[u] = '\0';

	errno = 0;
	cll = strtoumax(buf, &q, 16);
	if (q == NULL || *q != '\0')
		return ("chunked header number syntax");
	if (cll > INT64_MAX || (cll == UINTMAX_MAX && errno == ERANGE))
		return ("bogusly large chunk size");
	*szp = (ssize_t)cll;
	return (NULL);
}

// After the last chunk: trailer fields, read and dropped, up to an empty
// line; no more of them than a head may have.
template <class S>
static const char *
q1f_trailer(S &s)
{
	const char *err;
	unsigned u;
	size_t l;

	for (u = 0; u <= PAR(http_max_hdr); u++) {
		err = q1f_line_rest(s, 0, &l, false);
		if (err != NULL)
			return (err);
		if (l == 0)
			return (NULL);
	}
	return ("chunked trailer too many fields");
}

// The next framing line or lines, per priv2: the line end after data and
// the size line after it, the size line, or the trailer.  After a size
// line priv2 is the chunk's size (0: the trailer comes next); after the
// trailer the body is over.
template <class S>
static const char *
q1f_framing(S &s, struct qfp_entry *qfe)
{
	const char *err;
	ssize_t sz;

	if (qfe->priv2 == Q1F_CHUNK_DATA_END) {
		err = q1f_data_end(s);
		if (err != NULL)
			return (err);
		qfe->priv2 = -1;
	}
	if (qfe->priv2 == -1) {
		err = q1f_size_line(s, &sz);
		if (err != NULL)
			return (err);
		qfe->priv2 = sz;
		return (NULL);
	}
	QCHECK_Z(qfe->priv2);
	return (q1f_trailer(s));
}

enum q1f_scan {
	Q1F_SCAN_MORE,		// used up, or the output is full
	Q1F_SCAN_SHORT,		// stopped before a line not come whole
	Q1F_SCAN_BAD,		// stopped before a line in error
	Q1F_SCAN_END,		// the body ended
};

// De-chunks the bytes in[0..inlen) into out (room bytes; out may be in
// itself, the data only ever moves down).  *used gets the input bytes
// taken, which end with whole lines only, *made the data bytes, *err the
// text of a line in error.
static enum q1f_scan
q1f_dechunk(struct qfp_entry *qfe, const char *in, size_t inlen, char *out,
    size_t room, size_t *used, size_t *made, const char **err)
{
	struct q1f_mem_src s;
	size_t n;

	s.p = in;
	s.e = in + inlen;
	*made = 0;
	while (1) {
		*used = (size_t)(s.p - in);
		if (qfe->priv2 > 0) {
			n = std::min({ (size_t)qfe->priv2,
			    (size_t)(s.e - s.p), room - *made });
			if (n == 0)
				return (Q1F_SCAN_MORE);
			memmove(out + *made, s.p, n);
			s.p += n;
			*made += n;
			qfe->priv2 -= (ssize_t)n;
			if (qfe->priv2 == 0)
				qfe->priv2 = Q1F_CHUNK_DATA_END;
			continue;
		}
		if (s.p == s.e)
			return (Q1F_SCAN_MORE);
		// A line is read again from its start, with priv2 as it was.
		ssize_t was = qfe->priv2;
		bool last = was == 0;
		*err = q1f_framing(s, qfe);
		if (s.more || *err != NULL) {
			qfe->priv2 = was;
			return (s.more ? Q1F_SCAN_SHORT : Q1F_SCAN_BAD);
		}
		if (last) {
			*used = (size_t)(s.p - in);
			return (Q1F_SCAN_END);
		}
	}
}

// The chunked reader as it always read: framing a byte at a time, then at
// most one read of data.
static enum qfp_status
q1f_chunked_slow(struct qfp_ctx *qc, struct qfp_entry *qfe,
    struct http_conn *htc, void *ptr, ssize_t len, ssize_t *lp)
{
	struct q1f_conn_src s = { qc, htc };
	const char *err;
	ssize_t lr;

	while (qfe->priv2 <= 0) {
		bool last = qfe->priv2 == 0;
		err = q1f_framing(s, qfe);
		if (err != NULL)
			return (QFP_Error(qc, "%s", err));
		if (last)
			return (QFP_END);
	}
	if (len > qfe->priv2)
		len = qfe->priv2;
	lr = q1f_read(qc, htc, ptr, len);
	if (lr <= 0)
		return (QFP_Error(qc, "chunked insufficient bytes"));
	*lp = lr;
	qfe->priv2 -= lr;
	if (qfe->priv2 == 0)
		qfe->priv2 = Q1F_CHUNK_DATA_END;
	return (QFP_OK);
}

// A read or look that failed with nothing taken yet: logged and told as
// the byte-at-a-time reader would.
static enum qfp_status
q1f_chunked_fail(struct qfp_ctx *qc, const struct qfp_entry *qfe,
    struct http_conn *htc, ssize_t i)
{
	int err = errno;

	if (i < 0) {
		QCHECK(QTCP_Check(i));
		if (qc->wrk != NULL && qc->wrk->qsl != NULL)
			QSLb(qc->wrk->qsl, SLT_FetchError, "%s",
			    QAS_errtxt(err));
	} else {
		htc->doclose = SC_RESP_CLOSE;
	}
	return (QFP_Error(qc, qfe->priv2 > 0 ? "chunked insufficient bytes" :
	    "chunked read err"));
}

static enum qfp_status
q1f_chunked_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *lp)
{
	struct http_conn *htc = q1f_htc(qc, qfe);
	char *out = static_cast<char *>(ptr);
	char sbuf[256];
	enum q1f_scan r;
	const char *err = NULL;
	size_t len, made = 0, used, m, room, plen, n;
	char *pb, *dst;
	ssize_t i, pk;
	int flags;

	QCHECK_NN(ptr);
	QCHECK_NN(lp);
	QCHECK(*lp > 0);
	len = (size_t)*lp;
	*lp = 0;

	if (htc->pipeline_b != NULL) {
		r = q1f_dechunk(qfe, htc->pipeline_b,
		    (size_t)(htc->pipeline_e - htc->pipeline_b), out, len,
		    &used, &made, &err);
		htc->pipeline_b += used;
		if (htc->pipeline_b == htc->pipeline_e)
			htc->pipeline_b = htc->pipeline_e = NULL;
		*lp = (ssize_t)made;
		if (r == Q1F_SCAN_END)
			return (QFP_END);
		if (made > 0 && (r != Q1F_SCAN_MORE || made == len))
			return (QFP_OK);
		if (r == Q1F_SCAN_BAD)
			return (QFP_Error(qc, "%s", err));
		// A line begun behind the head ends on the socket.
		if (r == Q1F_SCAN_SHORT)
			return (q1f_chunked_slow(qc, qfe, htc, ptr,
			    (ssize_t)len, lp));
		QCHECK_Z(htc->pipeline_b);
	}

	while (made < len) {
		room = len - made;
		// Once some of the body is in hand, only what has already
		// come is taken: a body that trickles in goes on as it comes.
		flags = made > 0 ? MSG_DONTWAIT : 0;
		if (qfe->priv2 >= Q1F_CHUNK_DIRECT) {
			n = std::min(room, (size_t)qfe->priv2);
			if (flags == 0)
				i = read(*htc->rfd, out + made, n);
			else
				i = recv(*htc->rfd, out + made, n, flags);
			if (i > 0) {
				made += (size_t)i;
				qfe->priv2 -= i;
				if (qfe->priv2 == 0)
					qfe->priv2 = Q1F_CHUNK_DATA_END;
				if ((size_t)i < n)
					break;
				continue;
			}
		} else {
			// Looked at in the free half of the caller's buffer,
			// so that the bytes taken off after it fit behind the
			// data de-chunked in place.
			if (room >= 2 * sizeof sbuf) {
				pb = out + made;
				plen = room / 2;
			} else {
				pb = sbuf;
				plen = sizeof sbuf;
			}
			pk = i = recv(*htc->rfd, pb, plen, MSG_PEEK | flags);
			if (i < 0 && errno == ENOTSOCK) {
				// Not a socket (a test's pipe): no looking.
				if (made > 0)
					break;
				return (q1f_chunked_slow(qc, qfe, htc, ptr,
				    (ssize_t)len, lp));
			}
			if (i > 0) {
				r = q1f_dechunk(qfe, pb, (size_t)pk, out + made,
				    room, &used, &m, &err);
				dst = pb == sbuf ? sbuf : out + made + m;
				made += m;
				while (used > 0) {
					i = recv(*htc->rfd, dst, used, 0);
					if (i <= 0)
						return (q1f_chunked_fail(qc,
						    qfe, htc, i));
					used -= (size_t)i;
				}
				if (r == Q1F_SCAN_END) {
					*lp = (ssize_t)made;
					return (QFP_END);
				}
				if (made > 0 && (r != Q1F_SCAN_MORE ||
				    (size_t)pk < plen))
					break;
				if (r == Q1F_SCAN_BAD)
					return (QFP_Error(qc, "%s", err));
				if (r == Q1F_SCAN_SHORT)
					return (q1f_chunked_slow(qc, qfe, htc,
					    ptr, (ssize_t)len, lp));
				continue;
			}
		}
		if (made > 0) {
			// Whatever failed fails again on the next pull.
			if (i < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
			    errno != ENOTSOCK && qc->wrk != NULL &&
			    qc->wrk->qsl != NULL)
				QSLb(qc->wrk->qsl, SLT_FetchError, "%s",
				    QAS_errtxt(errno));
			break;
		}
		return (q1f_chunked_fail(qc, qfe, htc, i));
	}
	*lp = (ssize_t)made;
	return (QFP_OK);
}

/*--------------------------------------------------------------------*/

static enum qfp_status
q1f_straight_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *lp)
{
	struct http_conn *htc = q1f_htc(qc, qfe);
	ssize_t l, lr;

	QCHECK_NN(ptr);
	QCHECK_NN(lp);
	l = *lp;
	*lp = 0;
	if (qfe->priv2 == 0)
		return (QFP_END);
	QCHECK(l > 0);
	if (l > qfe->priv2)
		l = qfe->priv2;
	lr = q1f_read(qc, htc, ptr, l);
	if (lr <= 0)
		return (QFP_Error(qc, "straight insufficient bytes"));
	*lp = lr;
	qfe->priv2 -= lr;
	return (qfe->priv2 == 0 ? QFP_END : QFP_OK);
}

static enum qfp_status
q1f_eof_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *lp)
{
	struct http_conn *htc = q1f_htc(qc, qfe);
	ssize_t l, lr;

	QCHECK_NN(ptr);
	QCHECK_NN(lp);
	l = *lp;
	*lp = 0;
	QCHECK(l > 0);
	lr = q1f_read(qc, htc, ptr, l);
	if (lr < 0)
		return (QFP_Error(qc, "eof socket fail"));
	if (lr == 0)
		return (QFP_END);
	*lp = lr;
	return (QFP_OK);
}

const struct qfp q1f_eof[1] = {{
	.name =		"Q1F_EOF",
	.pull =		q1f_eof_pull,
}};

const struct qfp q1f_straight[1] = {{
	.name =		"Q1F_STRAIGHT",
	.pull =		q1f_straight_pull,
}};

const struct qfp q1f_chunked[1] = {{
	.name =		"Q1F_CHUNKED",
	.pull =		q1f_chunked_pull,
}};

int
Q1F_Setup_Fetch(struct qfp_ctx *qfc, struct http_conn *htc)
{
	const struct qfp *qfp;
	struct qfp_entry *qfe;
	ssize_t priv2;

	QCHECK_OBJ_NN(qfc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);

	if (htc->body_status == BS_EOF) {
		QCHECK(htc->content_length == -1);
		qfp = q1f_eof;
		priv2 = 0;
	} else if (htc->body_status == BS_LENGTH) {
		QCHECK(htc->content_length > 0);
		qfp = q1f_straight;
		priv2 = htc->content_length;
	} else if (htc->body_status == BS_CHUNKED) {
		QCHECK(htc->content_length == -1);
		qfp = q1f_chunked;
		priv2 = -1;
	} else {
		QWRONG("Wrong body_status");
	}
	qfe = QFP_Push(qfc, qfp);
	if (qfe == NULL)
		return (ENOSPC);
	qfe->priv1 = htc;
	qfe->priv2 = priv2;
	return (0);
}
