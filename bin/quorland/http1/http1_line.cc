// The HTTP/1 line writer: pieces of a message are queued as a vector and
// written with one writev per flush, so heads and bodies go out without
// copying; chunked framing and the total send deadline are applied here.
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include "q1l.h"
#include "qas.h"
#include "qdp.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

static struct q1l *
q1l_get(const struct worker *wrk)
{
	struct q1l *q1l;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(q1l, wrk->q1l, Q1L_MAGIC);
	return (q1l);
}

static void
q1l_count_flush(void)
{
	if (QSC_C_main != NULL)
		(void)__atomic_fetch_add(&QSC_C_main->http1_iovs_flush, 1,
		    __ATOMIC_RELAXED);
}

static void
q1l_log(const struct q1l *q1l, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

static void
q1l_log(const struct q1l *q1l, const char *fmt, ...)
{
	va_list ap;

	if (q1l->qsl == NULL)
		return;
	va_start(ap, fmt);
	QSLbv(q1l->qsl, SLT_Debug, fmt, ap);
	va_end(ap);
}

void
Q1L_Open(struct worker *wrk, struct ws *ws, int *fd, struct qsl_log *qsl,
    qtim_real deadline, unsigned niov)
{
	struct q1l *q1l;
	uintptr_t snap;
	unsigned u;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK(wrk->q1l == NULL);
	QCHECK_NN(ws);
	QCHECK_NN(fd);
	QCHECK(niov == 0 || niov >= 3);

	if (WS_Overflowed(ws))
		return;
	snap = WS_Snapshot(ws);
	q1l = static_cast<struct q1l *>(WS_Alloc(ws, sizeof *q1l));
	if (q1l == NULL)
		return;
	QINIT_OBJ(q1l, Q1L_MAGIC);

	u = WS_ReserveAll(ws);
	if (u < 3 * sizeof(struct iovec)) {
		WS_Release(ws, 0);
		WS_MarkOverflow(ws);
		// Nothing of a writer that never opened stays behind.
		WS_Reset(ws, snap);
		return;
	}
	u /= sizeof(struct iovec);
	if (u > Q1L_IOV_MAX)
		u = Q1L_IOV_MAX;
	if (niov != 0 && niov < u)
		u = niov;
	q1l->iov = static_cast<struct iovec *>(WS_Reservation(ws));
	WS_Release(ws, u * sizeof(struct iovec));
	q1l->siov = u;
	q1l->ciov = u;
	q1l->werr = SC_NULL;
	q1l->wfd = fd;
	q1l->qsl = qsl;
	q1l->deadline = deadline;
	q1l->ws = ws;
	q1l->ws_snap = snap;
	wrk->q1l = q1l;
}

// Drops the first `bytes` written bytes from the vector.
static void
q1l_prune(struct q1l *q1l, ssize_t bytes)
{
	unsigned j;

	QCHECK(bytes > 0 && bytes < q1l->liov);
	for (j = 0; j < q1l->niov; j++) {
		if ((size_t)bytes >= q1l->iov[j].iov_len) {
			bytes -= (ssize_t)q1l->iov[j].iov_len;
			q1l->liov -= (int64_t)q1l->iov[j].iov_len;
			continue;
		}
		q1l->iov[j].iov_base =
		    static_cast<char *>(q1l->iov[j].iov_base) + bytes;
		q1l->iov[j].iov_len -= (size_t)bytes;
		q1l->liov -= bytes;
		break;
	}
	QCHECK(j < q1l->niov);
	memmove(q1l->iov, q1l->iov + j, (q1l->niov - j) * sizeof *q1l->iov);
	q1l->niov -= j;
}

static int
q1l_chunked(const struct q1l *q1l)
{
	return (q1l->ciov < q1l->siov);
}

const struct stream_close *
Q1L_Flush(struct worker *wrk)
{
	struct q1l *q1l = q1l_get(wrk);
	char cbuf[32];
	ssize_t i = 0;
	size_t l;
	int err;

	if (*q1l->wfd >= 0 && q1l->liov > 0 && q1l->werr == SC_NULL) {
		if (q1l_chunked(q1l) && q1l->cliov > 0) {
			QCHECK(q1l->niov <= q1l->siov);
			(void)snprintf(cbuf, sizeof cbuf, "00%zx\r\n",
			    (size_t)q1l->cliov);
			l = strlen(cbuf);
			q1l->iov[q1l->ciov].iov_base = cbuf;
			q1l->iov[q1l->ciov].iov_len = l;
			q1l->liov += (int64_t)l;
			// The held-back entry: the header's own line end.
			q1l->iov[q1l->niov].iov_base = cbuf + l - 2;
			q1l->iov[q1l->niov].iov_len = 2;
			q1l->niov++;
			q1l->liov += 2;
		} else if (q1l_chunked(q1l)) {
			q1l->iov[q1l->ciov].iov_base = cbuf;
			q1l->iov[q1l->ciov].iov_len = 0;
		}

		while (1) {
			if (!isnan(q1l->deadline) &&
			    QTIM_real() > q1l->deadline) {
				q1l_log(q1l, "Hit total send timeout, "
				    "wrote = %zd/%zd; not retrying",
				    i, (ssize_t)q1l->liov);
				i = -1;
				errno = ETIMEDOUT;
				break;
			}
			errno = 0;
			i = writev(*q1l->wfd, q1l->iov, (int)q1l->niov);
			if (i > 0)
				q1l->cnt += i;
			if (i == q1l->liov)
				break;
			if (i < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
				// The socket's own send timeout: the
				// deadline decides when to give up.
				q1l_log(q1l, "Hit idle send timeout, "
				    "wrote = %zd/%zd; retrying",
				    i, (ssize_t)q1l->liov);
				continue;
			}
			if (i > 0) {
				q1l_prune(q1l, i);
				continue;
			}
			break;
		}
		if (i != q1l->liov) {
			err = errno;
			q1l_log(q1l, "Write error, retval = %zd, len = %zd, "
			    "errno = %s", i, (ssize_t)q1l->liov,
			    QAS_errtxt(err));
			QCHECK(q1l->werr == SC_NULL);
			q1l->werr = (err == EPIPE) ? SC_REM_CLOSE : SC_TX_ERROR;
			errno = err;
		}
	}
	q1l->liov = 0;
	q1l->cliov = 0;
	q1l->niov = 0;
	if (q1l_chunked(q1l)) {
		q1l->ciov = 0;
		q1l->iov[0].iov_base = NULL;
		q1l->iov[0].iov_len = 0;
		q1l->niov = 1;
	}
	return (q1l->werr);
}

size_t
Q1L_Write(struct worker *wrk, const void *ptr, ssize_t len)
{
	struct q1l *q1l = q1l_get(wrk);

	QCHECK(q1l->niov < q1l->siov);
	QCHECK(len >= -1);
	// After a failed write nothing more can go out: saying so at once
	// lets a delivery stop instead of pushing a whole body nowhere.
	if (len == 0 || *q1l->wfd < 0 || q1l->werr != SC_NULL)
		return (0);
	QCHECK_NN(ptr);
	if (len == -1) {
		len = (ssize_t)strlen(static_cast<const char *>(ptr));
		if (len == 0)
			return (0);
	}
	q1l->iov[q1l->niov].iov_base = const_cast<void *>(ptr);
	q1l->iov[q1l->niov].iov_len = (size_t)len;
	q1l->liov += len;
	q1l->cliov += len;
	q1l->niov++;
	if (q1l->niov >= q1l->siov) {
		(void)Q1L_Flush(wrk);
		q1l_count_flush();
	}
	return ((size_t)len);
}

void
Q1L_Chunked(struct worker *wrk)
{
	struct q1l *q1l = q1l_get(wrk);

	QCHECK(!q1l_chunked(q1l));
	QCHECK(q1l->siov >= 3);
	// Room for the header slot, one piece and the held-back trailer.
	if (q1l->niov + 3 >= q1l->siov) {
		(void)Q1L_Flush(wrk);
		q1l_count_flush();
	}
	q1l->ciov = q1l->niov++;
	q1l->iov[q1l->ciov].iov_base = NULL;
	q1l->iov[q1l->ciov].iov_len = 0;
	q1l->siov--;
	q1l->cliov = 0;
}

void
Q1L_EndChunk(struct worker *wrk)
{
	struct q1l *q1l = q1l_get(wrk);

	QCHECK(q1l_chunked(q1l));
	(void)Q1L_Flush(wrk);
	q1l->niov = 0;
	q1l->cliov = 0;
	q1l->siov++;
	q1l->ciov = q1l->siov;
	(void)Q1L_Write(wrk, "0\r\n\r\n", -1);
}

// Takes the writer off the worker, erases it and gives the workspace back.
static void
q1l_drop(struct worker *wrk, struct q1l *q1l)
{
	struct ws *ws = q1l->ws;
	uintptr_t snap = q1l->ws_snap;

	wrk->q1l = NULL;
	memset(q1l, 0, sizeof *q1l);
	WS_Reset(ws, snap);
}

const struct stream_close *
Q1L_Close(struct worker *wrk, uint64_t *cnt)
{
	struct q1l *q1l = q1l_get(wrk);
	const struct stream_close *sc;
	int err;

	QCHECK_NN(cnt);
	sc = Q1L_Flush(wrk);
	err = errno;
	*cnt = (uint64_t)q1l->cnt;
	q1l_drop(wrk, q1l);
	errno = err;
	return (sc);
}

void
Q1L_Abandon(struct worker *wrk)
{
	q1l_drop(wrk, q1l_get(wrk));
}

/*--------------------------------------------------------------------
 * The delivery processor at the end of a chain.
 */

static int
q1l_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	size_t u = 0;

	(void)priv;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK(qdc->nxt == NULL);
	QCHECK_OBJ_NN(qdc->wrk, WORKER_MAGIC);
	if (len > 0)
		u = Q1L_Write(qdc->wrk, ptr, len);
	if (act > QDP_NULL && Q1L_Flush(qdc->wrk) != SC_NULL)
		return (-1);
	if (len > 0 && u != (size_t)len)
		return (-1);
	return (0);
}

const struct qdp QDP_q1l[1] = {{
	.name =		"Q1B",
	.bytes =	q1l_bytes,
}};
