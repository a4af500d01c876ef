// HTTP/1 body readers: the fetch processors that pull a request or
// response body off a connection, until close, by length or chunked, taking
// the bytes that came in behind the head first.
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// Reads up to len (> 0) bytes: pipelined bytes first, then at most one
// read.  Returns the bytes, 0 at end of file (the peer closed) or the
// read's negative result.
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
	if (len == 0)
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
	return (i + l);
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
 * Chunked.  The size lines are read a byte at a time, so nothing of the
 * next message is ever taken off the connection.
 */

// Digits of a size line, with the byte that ends them.
#define Q1F_CHUNK_DIGITS	20

// priv2 after a chunk's data: its line end, then a size line.  Without the
// line end, bytes past the announced size that happen to be hexadecimal
// would frame the rest of the body anew, so the size decides nothing.
#define Q1F_CHUNK_DATA_END	(-2)

// Reads the rest of a line whose first `used` bytes are taken, up to its
// LF: chunk extensions and trailer fields, which are read and dropped.  A
// NUL, a CR not followed by LF and a line longer than http_req_hdr_len are
// errors, and so is an LF without its CR when crlf is set.  *lenp gets the
// bytes before the line end.
static const char *
q1f_line_rest(const struct qfp_ctx *qc, struct http_conn *htc, size_t used,
    size_t *lenp, bool crlf)
{
	size_t max = PAR(http_req_hdr_len);
	char c;

	for (*lenp = used; ; (*lenp)++) {
		if (q1f_read(qc, htc, &c, 1) <= 0)
			return ("chunked read err");
		if (c == '\n')
			return (crlf ? "chunked extension bare LF" : NULL);
		if (c == '\r') {
			if (q1f_read(qc, htc, &c, 1) <= 0)
				return ("chunked read err");
			return (c == '\n' ? NULL : "chunked line bare CR");
		}
		if (c == '\0')
			return ("chunked line NUL");
		if (*lenp >= max)
			return ("chunked line too long");
	}
}

static enum qfp_status
q1f_chunked_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr,
    ssize_t *lp)
{
	struct http_conn *htc = q1f_htc(qc, qfe);
	char buf[Q1F_CHUNK_DIGITS];
	char *q;
	uintmax_t cll;
	ssize_t lr, len;
	unsigned u;

	QCHECK_NN(ptr);
	QCHECK_NN(lp);
	len = *lp;
	*lp = 0;
	QCHECK(len > 0);

	if (qfe->priv2 == Q1F_CHUNK_DATA_END) {
		if (q1f_read(qc, htc, buf, 1) <= 0 || (buf[0] == '\r' &&
		    q1f_read(qc, htc, buf, 1) <= 0))
			return (QFP_Error(qc, "chunked read err"));
		if (buf[0] != '\n')
			return (QFP_Error(qc, "chunked data no NL"));
		qfe->priv2 = -1;
	}

	if (qfe->priv2 == -1) {
		// The size starts the line: a peer in front of us that skips
		// blanks or blank lines here would split the body elsewhere.
		if (q1f_read(qc, htc, buf, 1) <= 0)
			return (QFP_Error(qc, "chunked read err"));
		if (qct_hexval(buf[0]) < 0)
			return (QFP_Error(qc, "chunked header non-hex"));

		// A run of leading zeros counts as one digit.
		for (u = 1; u < sizeof buf; u++) {
			do {
				if (q1f_read(qc, htc, buf + u, 1) <= 0)
					return (QFP_Error(qc,
					    "chunked read err"));
			} while (u == 1 && buf[0] == '0' && buf[u] == '0');
			if (qct_hexval(buf[u]) < 0)
				break;
		}
		if (u >= sizeof buf)
			return (QFP_Error(qc, "chunked header too long"));

		while (buf[u] == ' ' || buf[u] == '\t') {
			if (q1f_read(qc, htc, buf + u, 1) <= 0)
				return (QFP_Error(qc, "chunked read err"));
		}
		if (buf[u] == ';') {
			// Extensions mean nothing to us: read past them, to
			// a CRLF only. A peer in front of us that reads a
			// bare LF as part of an extension would take the
			// chunk's data for more of the line.
			size_t l;
			const char *err = q1f_line_rest(qc, htc, u + 1, &l,
			    true);
			if (err != NULL)
				return (QFP_Error(qc, "%s", err));
		} else {
			// A CR only as the first half of the line end.
			if (buf[u] == '\r' &&
			    q1f_read(qc, htc, buf + u, 1) <= 0)
				return (QFP_Error(qc, "chunked read err"));
			if (buf[u] != '\n')
				return (QFP_Error(qc, "chunked header no NL"));
		}
		buf[u] = '\0';

		errno = 0;
		cll = strtoumax(buf, &q, 16);
		if (q == NULL || *q != '\0')
			return (QFP_Error(qc, "chunked header number syntax"));
		if (cll > INT64_MAX || (cll == UINTMAX_MAX && errno == ERANGE))
			return (QFP_Error(qc, "bogusly large chunk size"));
		qfe->priv2 = (ssize_t)cll;
	}

	if (qfe->priv2 > 0) {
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

	QCHECK_Z(qfe->priv2);
	// The last chunk: trailer fields, read and dropped, up to an empty
	// line; no more of them than a head may have.
	for (u = 0; u <= PAR(http_max_hdr); u++) {
		size_t l;
		const char *err = q1f_line_rest(qc, htc, 0, &l, false);
		if (err != NULL)
			return (QFP_Error(qc, "%s", err));
		if (l == 0)
			return (QFP_END);
	}
	return (QFP_Error(qc, "chunked trailer too many fields"));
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
