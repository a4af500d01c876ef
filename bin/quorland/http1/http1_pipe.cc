// Pipe mode: after the backend request is out, the client connection stops
// being HTTP and bytes are copied both ways until both sides are done.
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include "q1p.h"
#include "qas.h"
#include "qhtc.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qtim.h"

#include "cache/cache_par.h"

// Guards n_pipe and the pipe byte counters of the main and backend sets.
static struct lock pipestat_mtx;

// A slow receiver is paced by sleeping between partial writes rather than
// by polling it for room.
static constexpr qtim_dur Q1P_PACE = 0.1;
static constexpr size_t Q1P_CHUNK = 8192;

void
Q1P_Init(void)
{
	Lck_New(&pipestat_mtx, lck_pipestat);
}

int
Q1P_Enter(void)
{
	unsigned max;
	int r = 0;

	QCHECK_NN(QSC_C_main);
	max = PAR(pipe_sess_max);
	Lck_Lock(&pipestat_mtx);
	if (max != 0 && QSC_C_main->n_pipe >= max)
		r = -1;
	else
		QSC_C_main->n_pipe++;
	Lck_Unlock(&pipestat_mtx);
	return (r);
}

void
Q1P_Leave(void)
{
	QCHECK_NN(QSC_C_main);
	Lck_Lock(&pipestat_mtx);
	QCHECK(QSC_C_main->n_pipe > 0);
	QSC_C_main->n_pipe--;
	Lck_Unlock(&pipestat_mtx);
}

// Writes all of [p, p + len) to fd, counting what went out; after a partial
// write the rest follows a pause. Returns the length, or the failing write's
// result (0 or less, errno as the write left it).
static ssize_t
q1p_write(int fd, const char *p, size_t len, uint64_t *cnt)
{
	size_t done = 0;
	ssize_t w;

	while (done < len) {
		w = write(fd, p + done, len - done);
		if (w <= 0)
			return (w);
		*cnt += (uint64_t)w;
		done += (size_t)w;
		if (done < len)
			QTIM_sleep(Q1P_PACE);
	}
	return ((ssize_t)len);
}

// One copy step from src to dst. Returns 0 while the relay goes on, 1 when
// this direction has ended (the source's end or error, or a failed write).
static int
q1p_rdf(int src, int dst, uint64_t *cnt)
{
	char buf[Q1P_CHUNK];
	ssize_t r;

	r = read(src, buf, sizeof buf);
	if (r <= 0) {
		QCHECK(QTCP_Check(r));
		return (1);
	}
	if (q1p_write(dst, buf, (size_t)r, cnt) != r)
		return (1);
	return (0);
}

const struct stream_close *
Q1P_Process(struct req *req, int fd, struct q1p_acct *acct,
    qtim_real deadline)
{
	struct http_conn *htc;
	struct pollfd fds[2];
	qtim_dur tmo, left;
	size_t len;
	ssize_t w;
	int i;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->sp, SESS_MAGIC);
	QCHECK(req->sp->fd > 0);
	QCHECK(fd > 0);
	QCHECK_NN(acct);
	htc = req->htc;
	QCHECK_OBJ_NN(htc, HTTP_CONN_MAGIC);

	// Bytes the client sent behind the piped head belong to the backend
	// before anything read later; a short write must not drop the rest.
	if (htc->pipeline_b != NULL) {
		QCHECK(htc->pipeline_e > htc->pipeline_b);
		len = (size_t)(htc->pipeline_e - htc->pipeline_b);
		w = q1p_write(fd, htc->pipeline_b, len, &acct->in);
		if (w != (ssize_t)len) {
			QCHECK(QTCP_Check(w));
			return (SC_OVERLOAD);
		}
		htc->pipeline_b = NULL;
		htc->pipeline_e = NULL;
	}

	fds[0].fd = fd;
	fds[0].events = POLLIN;
	fds[1].fd = req->sp->fd;
	fds[1].events = POLLIN;

	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		fds[0].revents = 0;
		fds[1].revents = 0;
		tmo = PAR(pipe_timeout);
		if (tmo == 0.)
			tmo = INFINITY;
		if (deadline > 0.) {
			left = deadline - QTIM_real();
			// Steady traffic must not outlast the total time.
			if (left <= 0.)
				return (SC_RX_TIMEOUT);
			if (left < tmo)
				tmo = left;
		}
		i = poll(fds, 2, QTIM_poll_tmo(tmo));
		if (i == 0)
			return (SC_RX_TIMEOUT);
		if (i < 0)
			return (SC_TX_PIPE);

		if (fds[0].revents != 0 &&
		    q1p_rdf(fds[0].fd, req->sp->fd, &acct->out)) {
			if (fds[1].fd < 0)
				return (SC_TX_PIPE);
			(void)shutdown(fd, SHUT_RD);
			(void)shutdown(req->sp->fd, SHUT_WR);
			fds[0].fd = -1;
		}
		if (fds[1].revents != 0 &&
		    q1p_rdf(fds[1].fd, fd, &acct->in)) {
			if (fds[0].fd < 0)
				return (SC_TX_PIPE);
			(void)shutdown(req->sp->fd, SHUT_RD);
			(void)shutdown(fd, SHUT_WR);
			fds[1].fd = -1;
		}
	}
	return (SC_TX_PIPE);
}

void
Q1P_Charge(struct req *req, const struct q1p_acct *acct, struct QSC_qbe *qsc)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(acct);
	QCHECK_NN(qsc);
	QCHECK_NN(QSC_C_main);

	QSLb(req->qsl, SLT_PipeAcct, "%ju %ju %ju %ju",
	    (uintmax_t)acct->req, (uintmax_t)acct->bereq,
	    (uintmax_t)acct->in, (uintmax_t)acct->out);

	Lck_Lock(&pipestat_mtx);
	QSC_C_main->s_pipe_hdrbytes += acct->req;
	QSC_C_main->s_pipe_in += acct->in;
	QSC_C_main->s_pipe_out += acct->out;
	// The backend's counters name the directions from its side.
	qsc->pipe_hdrbytes += acct->bereq;
	qsc->pipe_out += acct->in;
	qsc->pipe_in += acct->out;
	Lck_Unlock(&pipestat_mtx);
}
