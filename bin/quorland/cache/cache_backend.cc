// Backends: the director kind "backend", a leaf that talks HTTP/1 to one
// origin through a connection pool, with its counters and optional probe.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qbe.h"
#include "qbo.h"
#include "qcl.h"
#include "qcp.h"
#include "qdi.h"
#include "q1f.h"
#include "q1p.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qlck.h"
#include "qpx.h"
#include "qreq.h"
#include "qrt.h"
#include "qsa.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_backend.h"
#include "cache/cache_par.h"
#include "cache/cache_qcl.h"

// Turns each origin into a leaf director: creation builds a backend with its counters, connection
// pool and optional probe, and hands the director layer a method table to call it by. A fetch
// enters at gethdrs, which takes a connection, sends the request and reads the response head; on
// success the connection stays in bo->htc until finish closes or recycles it. Piping takes the
// same connection path but finishes before it returns. Open connections and traffic are counted
// under the director's lock, while failure counters that may be raised without that lock use
// atomic adds. The backend is freed only from the destroy method or when creation fails at its
// last step.
static struct lock backends_mtx;
static unsigned n_backend;		// backends_mtx

void
QBE_InitCfg(void)
{
	Lck_New(&backends_mtx, lck_qbe);
}

void
QBE_Connect_Error(struct QSC_qbe *qsc, int err)
{
	uint64_t *c;

	QCHECK_NN(qsc);
	// A connect that was never tried arrives as 0 and is kept apart from real failures. An errno
	// without its own case, such as EHOSTUNREACH, lands in fail_other.
	switch (err) {
	case 0:			c = &qsc->helddown; break;
	case EPERM:
	case EACCES:		c = &qsc->fail_eacces; break;
	case EADDRNOTAVAIL:	c = &qsc->fail_eaddrnotavail; break;
	case ENETUNREACH:	c = &qsc->fail_enetunreach; break;
	case ETIMEDOUT:		c = &qsc->fail_etimedout; break;
	case ECONNREFUSED:	c = &qsc->fail_econnrefused; break;
	default:		c = &qsc->fail_other; break;
	}
	// The fetch counts under the director's lock, the probe under its
	// own: the two may meet.
	(void)__atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}

// These totals are shared by all backends, and a director's lock guards only its own backend, so
// the add is atomic even where a caller holds that lock.
static inline void
qbe_main(uint64_t *p)
{
	if (QSC_C_main != NULL)
		(void)__atomic_fetch_add(p, 1, __ATOMIC_RELAXED);
}

// Valid only for a director made with one of the two method tables below: for another kind, priv
// is some other type and the magic check panics.
static struct backend *
qbe_of(QCL_BACKEND d)
{
	struct backend *be;

	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	QCAST_OBJ_NN(be, static_cast<struct backend *>(d->priv),
	    BACKEND_MAGIC);
	return (be);
}

// A fetch's own value unless NaN, else the backend's if set, else the
// parameter's.
static qtim_dur
qbe_tmo(qtim_dur bo_v, qtim_dur be_v, qtim_dur par)
{
	// NaN alone means unset for the fetch, so 0 there is a real value and wins. For the backend a
	// negative value means unset: with NaN, -1 and a parameter of 3.5 the result is 3.5, while
	// NaN, 0 and 3.5 give 0.
	if (!isnan(bo_v))
		return (bo_v);
	if (be_v >= 0.)
		return (be_v);
	return (par);
}

static void
qbe_bo_ts(struct rerazad *bo, const char *event)
{
	qtim_real now = QTIM_real();

	// A fetch whose clock has not started takes this event as its start, so its first and previous
	// times are both now and no bogus span since time zero is logged.
	if (isnan(bo->t_first) || bo->t_first == 0.) {
		bo->t_first = now;
		bo->t_prev = now;
	}
	QSLb_ts(bo->qsl, event, bo->t_first, &bo->t_prev, now);
}

/*--------------------------------------------------------------------
 * Taking and ending a connection.
 */

// No connect was tried: errno 0 says so, and the text in place of its
// "Success" names the holddown, what is left of it and what started it.
static void
qbe_log_helddown(struct rerazad *bo, QCL_BACKEND d, struct conn_pool *cp)
{
	const char *par;
	qtim_dur left;
	int e;

	left = QCP_Holddown(cp, &e, &par);
	// par can be NULL, in which case the text blames a plain connect error instead of naming a
	// parameter.
	QSLb(bo->qsl, SLT_FetchError, "backend %s: fail errno 0 (held down by "
	    "%s, %.3f s left, after errno %d (%s))", QRT_BACKEND_string(d),
	    par != NULL ? par : "a connect error", left, e, QAS_errtxt(e));
}

// On success bo->htc describes the connection and n_conn counts it, and the caller must end it
// with qbe_dir_finish. On NULL there is nothing to finish: failures after bo->htc is set clear it
// again and take back what they counted.
static struct pfd *
qbe_dir_getfd(const struct qrt_ctx *ctx, struct worker *wrk, QCL_BACKEND d,
    struct backend *be, unsigned force_fresh)
{
	struct rerazad *bo;
	struct http_conn *htc;
	struct pfd *pfd;
	char abuf1[64], abuf2[64], pbuf1[16], pbuf2[16];
	qtim_dur tmo;
	uint32_t max;
	int err, *fdp, i, e;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	bo = ctx->bo;
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_NN(be->qsc);

	if (!QRT_Healthy(ctx, d, NULL)) {
		QSLb(bo->qsl, SLT_FetchError, "backend %s: unhealthy",
		    QRT_BACKEND_string(d));
		(void)__atomic_fetch_add(&be->qsc->unhealthy, 1,
		    __ATOMIC_RELAXED);
		qbe_main(&QSC_C_main->backend_unhealthy);
		return (NULL);
	}

	// Zero means no limit. With a limit of 10, a fetch that finds 10 connections open is refused
	// at once; it does not queue for a free one.
	max = be->max_connections;
	// Fetches racing here may pass the limit by a few: it is a guide.
	if (max > 0 && __atomic_load_n(&be->n_conn, __ATOMIC_RELAXED) >= max) {
		QSLb(bo->qsl, SLT_FetchError, "backend %s: busy",
		    QRT_BACKEND_string(d));
		(void)__atomic_fetch_add(&be->qsc->busy, 1, __ATOMIC_RELAXED);
		qbe_main(&QSC_C_main->backend_busy);
		return (NULL);
	}

	// The previous connection of this fetch must have been finished, since overwriting the pointer
	// would lose its handle and leave n_conn too high.
	QCHECK(bo->htc == NULL);
	htc = static_cast<struct http_conn *>(WS_Alloc(bo->ws, sizeof *htc));
	if (htc == NULL) {
		QSLb(bo->qsl, SLT_FetchError, "out of workspace");
		return (NULL);
	}
	memset(htc, 0, sizeof *htc);
	htc->magic = HTTP_CONN_MAGIC;
	htc->doclose = SC_NULL;
	bo->htc = htc;

	tmo = qbe_tmo(bo->connect_timeout, be->connect_timeout,
	    PAR(connect_timeout));
	pfd = QCP_Get(be->conn_pool, wrk, force_fresh, &err, tmo);
	// A NULL handle with err 0 means the pool is holding the backend down, so the log line is
	// built from the holddown and not from an errno.
	if (pfd == NULL) {
		Lck_Lock(d->mtx);
		QBE_Connect_Error(be->qsc, err);
		Lck_Unlock(d->mtx);
		if (err != 0)
			QSLb(bo->qsl, SLT_FetchError,
			    "backend %s: fail errno %d (%s)",
			    QRT_BACKEND_string(d), err, QAS_errtxt(err));
		else
			qbe_log_helddown(bo, d, be->conn_pool);
		qbe_main(&QSC_C_main->backend_fail);
		bo->htc = NULL;
		return (NULL);
	}

	qbe_bo_ts(bo, "Connected");
	fdp = PFD_Fd(pfd);
	QCHECK(*fdp >= 0);
	Lck_Lock(d->mtx);
	// Writers hold the lock, so a plain read and a store cannot lose an update. The store is
	// atomic for the sake of the limit test, which reads without the lock.
	__atomic_store_n(&be->n_conn, be->n_conn + 1, __ATOMIC_RELAXED);
	be->qsc->conn++;
	be->qsc->req++;
	Lck_Unlock(d->mtx);

	// The PROXY header must be the first bytes on the connection, so it goes out before the handle
	// is given to the caller for the request.
	if (be->proxy_header != 0) {
		i = QPX_Send_Proxy(*fdp, (int)be->proxy_header, bo->sp);
		if (i < 0) {
			// Saved first, because the logging calls may change errno before it is printed.
			e = errno;
			QSLb(bo->qsl, SLT_FetchError,
			    "backend %s: proxy write errno %d (%s)",
			    QRT_BACKEND_string(d), e, QAS_errtxt(e));
			qbe_main(&QSC_C_main->backend_fail);
			bo->htc = NULL;
			QCP_Close(&pfd);
			// qbe_dir_finish will not run for this connection, so the three counts made above are
			// undone here; otherwise n_conn would creep up to the limit.
			Lck_Lock(d->mtx);
			__atomic_store_n(&be->n_conn, be->n_conn - 1,
			    __ATOMIC_RELAXED);
			be->qsc->conn--;
			be->qsc->req--;
			Lck_Unlock(d->mtx);
			return (NULL);
		}
		// A result that is not negative is the number of bytes written, and counts as request
		// header traffic.
		bo->acct.bereq_hdrbytes += (uint64_t)i;
	}

	PFD_RemoteName(pfd, abuf1, sizeof abuf1, pbuf1, sizeof pbuf1);
	PFD_LocalName(pfd, abuf2, sizeof abuf2, pbuf2, sizeof pbuf2);
	QSLb(bo->qsl, SLT_BackendOpen, "%d %s %s %s %s %s %s", *fdp,
	    QRT_BACKEND_string(d), abuf1, pbuf1, abuf2, pbuf2,
	    PFD_State(pfd) == PFD_STATE_STOLEN ? "reuse" : "connect");

	memset(htc, 0, sizeof *htc);
	htc->magic = HTTP_CONN_MAGIC;
	htc->priv = pfd;
	htc->rfd = fdp;
	htc->doclose = SC_NULL;
	htc->first_byte_timeout = qbe_tmo(bo->first_byte_timeout,
	    be->first_byte_timeout, PAR(first_byte_timeout));
	htc->between_bytes_timeout = qbe_tmo(bo->between_bytes_timeout,
	    be->between_bytes_timeout, PAR(between_bytes_timeout));
	return (pfd);
}

static void
qbe_charge(uint64_t *dst, uint64_t now, uint64_t *charged)
{
	*dst += now - *charged;
	*charged = now;
}

// Ends the connection held in bo->htc, on success and failure alike. doclose must be set by then,
// as it decides between closing the connection and giving it back to the pool.
static void
qbe_dir_finish(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct rerazad *bo;
	struct backend *be;
	struct pfd *pfd;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	be = qbe_of(d);
	bo = ctx->bo;
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->htc, HTTP_CONN_MAGIC);
	QCHECK_NN(bo->htc->doclose);
	pfd = static_cast<struct pfd *>(bo->htc->priv);
	QCHECK_NN(pfd);
	bo->htc->priv = NULL;

	// A PROXY header names the client for the whole life of the connection, so a connection that
	// carried one is closed even without a close reason: reuse would credit the next client's
	// request to this one.
	if (bo->htc->doclose != SC_NULL || be->proxy_header != 0) {
		QSLb(bo->qsl, SLT_BackendClose, "%d %s close %s",
		    *PFD_Fd(pfd), QRT_BACKEND_string(d),
		    bo->htc->doclose->name);
		QCP_Close(&pfd);
		Lck_Lock(d->mtx);
	} else {
		QSLb(bo->qsl, SLT_BackendClose, "%d %s recycle",
		    *PFD_Fd(pfd), QRT_BACKEND_string(d));
		// Both branches leave with the director's lock held; it covers the counting below and is
		// released once at the end.
		Lck_Lock(d->mtx);
		qbe_main(&QSC_C_main->backend_recycle);
		QCP_Recycle(bo->wrk, &pfd);
	}
	QCHECK(be->n_conn > 0);
	__atomic_store_n(&be->n_conn, be->n_conn - 1, __ATOMIC_RELAXED);
	be->qsc->conn--;
	// acct adds up over every connection of the fetch: each finish
	// charges only what came since the last.
	qbe_charge(&be->qsc->bereq_hdrbytes, bo->acct.bereq_hdrbytes,
	    &bo->acct_charged.bereq_hdrbytes);
	qbe_charge(&be->qsc->bereq_bodybytes, bo->acct.bereq_bodybytes,
	    &bo->acct_charged.bereq_bodybytes);
	qbe_charge(&be->qsc->beresp_hdrbytes, bo->acct.beresp_hdrbytes,
	    &bo->acct_charged.beresp_hdrbytes);
	qbe_charge(&be->qsc->beresp_bodybytes, bo->acct.beresp_bodybytes,
	    &bo->acct_charged.beresp_bodybytes);
	Lck_Unlock(d->mtx);
	bo->htc = NULL;
}

// Returns 0 with the connection still open in bo->htc, or -1 with it finished. The loop runs at
// most twice: a pooled connection may have been closed by the origin while idle, so a failure on
// one earns a single retry on a fresh connection.
static int
qbe_dir_gethdrs(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct rerazad *bo;
	struct backend *be;
	struct worker *wrk;
	struct pfd *pfd;
	unsigned extrachance = 1;
	qtim_real deadline;
	int r;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	be = qbe_of(d);
	bo = ctx->bo;
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->bereq, HTTP_MAGIC);
	if (bo->htc != NULL)
		QCHECK_NN(bo->htc->doclose);
	wrk = ctx->bo->wrk;
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);

	// A Host header already in the request wins; the backend's own value only fills the gap.
	if (!http_GetHdr(bo->bereq, H_Host, NULL) && be->hosthdr != NULL)
		http_PrintfHeader(bo->bereq, "Host: %s", be->hosthdr);

	do {
		// The first round has extrachance 1 and lets the pool offer an idle connection. The second
		// has 0, which forces a new one.
		pfd = qbe_dir_getfd(ctx, wrk, d, be, extrachance == 0);
		if (pfd == NULL)
			return (-1);
		QCHECK_OBJ_NN(bo->htc, HTTP_CONN_MAGIC);
		// A new connection cannot have gone stale while idle, so its failure is real and is not
		// retried.
		if (PFD_State(pfd) != PFD_STATE_STOLEN)
			extrachance = 0;

		r = Q1F_SendReq(wrk, bo, &bo->acct.bereq_hdrbytes,
		    &bo->acct.bereq_bodybytes);
		// One first-byte time from the send covers both the wait for
		// the parked connection and the head read: the waiter may
		// hand the connection over when its idle time ends, with
		// nothing come.
		deadline = QTIM_real() + bo->htc->first_byte_timeout;

		// A connection taken from the idle pool may still be with the waiter after the send, and
		// must be handed over before this thread reads from it.
		if (r == 0 && PFD_State(pfd) != PFD_STATE_USED) {
			if (QCP_Wait(wrk, pfd, deadline) != 0) {
				bo->htc->doclose = SC_RX_TIMEOUT;
				QSLb(bo->qsl, SLT_FetchError,
				    "first byte timeout (reused connection)");
				// r is still 0 here, so clearing extrachance is what makes the test below give up.
				// The full first-byte time is already spent, and a second round would double it.
				extrachance = 0;
			}
		}

		if (bo->htc->doclose == SC_NULL) {
			// A send refused before its first byte leaves a
			// reused connection stolen, and clean.
			QCHECK(r != 0 || PFD_State(pfd) == PFD_STATE_USED);
			if (r == 0) {
				r = Q1F_FetchRespHdr(bo, deadline);
				// The head's completion test keeps its place
				// in priv while it reads: the handle goes back.
				bo->htc->priv = pfd;
			}
			if (r == 0) {
				http_QSL_log(bo->beresp);
				return (0);
			}
		}
		QCHECK_NN(bo->htc->doclose);
		// The sender and the head reader set a close reason on
		// every failure: the connection goes.
		qbe_dir_finish(ctx, d);
		QCHECK(bo->htc == NULL);
		// A negative r rules out a retry, as does no_retry. Only a positive r on a reused
		// connection goes round again.
		if (r < 0 || extrachance == 0 || bo->no_retry != NULL)
			return (-1);
		qbe_main(&QSC_C_main->backend_retry);
		extrachance = 0;
	} while (1);
}

// Usable only while the fetch holds a connection, that is after one was taken and before
// qbe_dir_finish clears bo->htc.
static QCL_IP
qbe_dir_getip(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct pfd *pfd;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	(void)qbe_of(d);
	QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(ctx->bo->htc, HTTP_CONN_MAGIC);
	pfd = static_cast<struct pfd *>(ctx->bo->htc->priv);
	QCHECK_NN(pfd);
	return (QCP_GetIp(pfd));
}

// Unlike a fetch, a pipe gets one attempt. Whatever the outcome, the byte counts are charged and a
// close reason is returned.
static const struct stream_close *
qbe_dir_http1pipe(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	const struct stream_close *retval;
	struct q1p_acct acct = {};
	struct rerazad *bo;
	struct backend *be;
	struct req *req;
	struct pfd *pfd;
	qtim_real deadline;
	int i;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	be = qbe_of(d);
	req = ctx->req;
	bo = ctx->bo;
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);

	// The request header bytes move into the pipe's account and are zeroed in the request, so they
	// are not counted in both.
	acct.req = req->acct.req_hdrbytes;
	req->acct.req_hdrbytes = 0;
	req->res_mode = RES_PIPE;

	pfd = qbe_dir_getfd(ctx, req->wrk, d, be, 0);
	if (pfd == NULL) {
		retval = SC_TX_ERROR;
	} else {
		i = Q1F_SendReq(req->wrk, bo, &acct.bereq, &acct.out);
		Req_LogTimestamp(req->wrk, req, "Pipe");
		if (i == 0) {
			deadline = bo->task_deadline;
			// NaN means the fetch set no deadline and the parameter applies. A positive value is a
			// length of time counted from t_idle: 30 with t_idle at 1000 gives 1030. Zero or less
			// is passed on unchanged.
			if (isnan(deadline))
				deadline = PAR(pipe_task_deadline);
			if (deadline > 0.)
				deadline += req->sp->t_idle;
			retval = Q1P_Process(req, *PFD_Fd(pfd), &acct,
			    deadline);
		} else {
			retval = SC_TX_ERROR;
		}
		Req_LogTimestamp(req->wrk, req, "PipeSess");
		// Must be set before the finish, which checks it and chooses by it whether to close.
		bo->htc->doclose = retval;
		qbe_dir_finish(ctx, d);
	}
	Q1P_Charge(req, &acct, be->qsc);
	QCHECK_NN(retval);
	QCHECK(retval->name != NULL);
	return (retval);
}

static QCL_BOOL
qbe_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d, qtim_real *changed)
{
	struct backend *be;

	(void)ctx;
	be = qbe_of(d);
	if (changed != NULL)
		*changed = be_changed(be);
	return (!be_sick(be));
}

/*--------------------------------------------------------------------
 * Life of a backend.
 */

static void
qbe_free(struct backend *be)
{
	// The probe goes first, because it uses the backend, its counters and the pool released
	// further down.
	QCHECK_OBJ_NN(be, BACKEND_MAGIC);
	if (be->probe != NULL)
		QBP_Remove(be);
	QSC_qbe_Destroy(&be->qsc_seg);
	Lck_Lock(&backends_mtx);
	QCHECK(n_backend > 0);
	n_backend--;
	Lck_Unlock(&backends_mtx);
	// Drops this backend's reference only; the pool is reference counted and a probe holds one of
	// its own.
	QCP_Rel(&be->conn_pool);
	free(be->qcl_name);
	free(be->hosthdr);
	free(be->authority);
	free(be->endpoint);
	QFINI_OBJ(be);
	free(be);
}

static void
qbe_destroy(QCL_BACKEND d)
{
	qbe_free(qbe_of(d));
}

static void
qbe_dir_event(QCL_BACKEND d, enum qcl_event_e ev)
{
	struct backend *be = qbe_of(d);
	QCL_BACKEND dd;

	// Warming shows the counters before the probe starts, and cooling stops the probe before
	// hiding them, so the probe is scheduled only while they are visible.
	switch (ev) {
	case QCL_EVENT_WARM:
		QRT_QSC_Reveal(be->qsc_seg);
		if (be->probe != NULL)
			QBP_Control(be, 1);
		break;
	case QCL_EVENT_COLD:
		if (be->probe != NULL)
			QBP_Control(be, 0);
		QRT_QSC_Hide(be->qsc_seg);
		break;
	case QCL_EVENT_DISCARD:
		dd = be->director;
		QRT_DelDirector(&dd);
		break;
	default:
		break;
	}
}

static void
qbe_panic(QCL_BACKEND d, struct qsb *qsb)
{
	struct backend *be = qbe_of(d);

	// Takes no lock, since the panicking thread may already hold the director's.
	QCP_Panic(qsb, be->conn_pool);
	QSB_printf(qsb, "hosthdr = %s,\n", be->hosthdr);
	QSB_printf(qsb, "n_conn = %u,\n",
	    __atomic_load_n(&be->n_conn, __ATOMIC_RELAXED));
}

static void
qbe_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	struct backend *be = qbe_of(d);

	(void)ctx;
	// Without a probe there is no history, so fixed text stands in for it: an empty object for
	// JSON details, 0 of 0 good and healthy for the short forms, and nothing for plain details.
	if (be->probe != NULL) {
		QBP_Status(qsb, be, pflag, jflag);
	} else if (jflag && pflag) {
		QSB_cat(qsb, "{},\n");
	} else if (jflag) {
		QSB_cat(qsb, "[0, 0, \"healthy\"]");
	} else if (!pflag) {
		QSB_cat(qsb, "0/0\thealthy");
	}
}

static const struct qdi_methods qbe_methods[1] = {{
	.magic =	QDI_METHODS_MAGIC,
	.type =		"backend",
	.http1pipe =	qbe_dir_http1pipe,
	.healthy =	qbe_healthy,
	.gethdrs =	qbe_dir_gethdrs,
	.getip =	qbe_dir_getip,
	.finish =	qbe_dir_finish,
	.event =	qbe_dir_event,
	.destroy =	qbe_destroy,
	.panic =	qbe_panic,
	.list =		qbe_list,
}};

// For backends without a probe. It differs from the table above only in leaving out healthy, as
// nothing measures health here. Code that tests for this kind of director must compare against
// both tables.
static const struct qdi_methods qbe_methods_noprobe[1] = {{
	.magic =	QDI_METHODS_MAGIC,
	.type =		"backend",
	.http1pipe =	qbe_dir_http1pipe,
	.gethdrs =	qbe_dir_gethdrs,
	.getip =	qbe_dir_getip,
	.finish =	qbe_dir_finish,
	.event =	qbe_dir_event,
	.destroy =	qbe_destroy,
	.panic =	qbe_panic,
	.list =		qbe_list,
}};

static char *
qbe_strdup(const char *s)
{
	char *p;

	// NULL stays NULL and a failed allocation panics, so a NULL field in the backend always means
	// the definition had none.
	if (s == NULL)
		return (NULL);
	p = strdup(s);
	QCHECK_NN(p);
	return (p);
}

QCL_BACKEND
QRT_new_backend_clustered(const struct qrt_ctx *ctx,
    struct qsmw_cluster *qc, const struct qrt_backend *def, QCL_BACKEND via)
{
	const struct qrt_backend_probe *probe;
	const struct qdi_methods *m;
	const struct qrt_endpoint *ep;
	const struct suckaddr *sa = NULL;
	struct qrt_endpoint *tep;
	struct qrt_blob blob;
	struct backend *be, *via_be = NULL;
	QCL_BACKEND d;
	struct qsb *sb;
	char abuf[64];

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(def, QRT_BACKEND_MAGIC);
	ep = def->endpoint;
	QCHECK_OBJ_NN(ep, QRT_ENDPOINT_MAGIC);
	// An endpoint is either a socket path or one or two IP addresses. Having neither fails the
	// call, while having both is a caller's error and panics.
	if (ep->uds_path == NULL) {
		if (ep->ipv4 == NULL && ep->ipv6 == NULL) {
			QRT_fail(ctx, "%s: Illegal IP",
			    "QRT_new_backend_clustered");
			return (NULL);
		}
	} else {
		QCHECK(ep->ipv4 == NULL && ep->ipv6 == NULL);
	}

	if (via != NULL) {
		if (ep->uds_path != NULL) {
			QRT_fail(ctx,
			    "Via is only supported for IP addresses");
			return (NULL);
		}
		// via may be a director that picks among others, so it is resolved to a leaf first. The
		// method tables then prove that the leaf is a backend before qbe_of relies on it.
		d = QRT_DirectorResolve(ctx, via);
		if (d == NULL) {
			QRT_fail(ctx, "Via resolution failed");
			return (NULL);
		}
		QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
		QCHECK_NN(d->qdir);
		if (d->qdir->methods != qbe_methods &&
		    d->qdir->methods != qbe_methods_noprobe) {
			QRT_fail(ctx, "Via does not resolve to a backend");
			return (NULL);
		}
		via_be = qbe_of(d);
	}

	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	QCHECK_NN(def->qcl_name);
	// The counter set's name is made from this one before the director
	// would check it: the same check goes first.
	if (!qcldir_name_ok(def->qcl_name)) {
		QRT_fail(ctx, "Invalid director name '%s'", def->qcl_name);
		return (NULL);
	}
	be = static_cast<struct backend *>(calloc(1, sizeof *be));
	if (be == NULL)
		return (NULL);
	be->magic = BACKEND_MAGIC;
	be->qcl_name = qbe_strdup(def->qcl_name);
	be->hosthdr = qbe_strdup(def->hosthdr);
	be->authority = qbe_strdup(def->authority);
	be->connect_timeout = def->connect_timeout;
	be->first_byte_timeout = def->first_byte_timeout;
	be->between_bytes_timeout = def->between_bytes_timeout;
	be->max_connections = def->max_connections;
	be->proxy_header = def->proxy_header;

	// The address is needed for the preamble of a via connection or as a fallback Host. With both
	// families present prefer_ipv6 decides; with one, that one is used. The last branch cannot
	// yield NULL, because an endpoint with neither was refused above.
	if (via_be != NULL || be->hosthdr == NULL) {
		if (ep->uds_path != NULL)
			sa = bogo_ip;
		else if (PAR(prefer_ipv6) && ep->ipv6 != NULL)
			sa = ep->ipv6;
		else if (ep->ipv4 != NULL)
			sa = ep->ipv4;
		else
			sa = ep->ipv6;
	}
	if (be->hosthdr == NULL) {
		// Only the address is asked for, so the fallback Host carries no port.
		QTCP_name(sa, abuf, sizeof abuf, NULL, 0);
		be->hosthdr = qbe_strdup(abuf);
	}

	// The counter set is named after the configuration and the backend: backend default in
	// configuration boot becomes boot.default.
	be->qsc = QSC_qbe_New(qc, &be->qsc_seg, "%s.%s", QCL_Name(ctx->qcl),
	    def->qcl_name);
	QCHECK_NN(be->qsc);
	// A backend made while its configuration is not warm starts hidden; the warm event reveals it.
	if (!qcl_temp(ctx->qcl)->is_warm)
		QRT_QSC_Hide(be->qsc_seg);

	if (via_be == NULL) {
		be->endpoint = QRT_Endpoint_Clone(ep);
	} else {
		// Connections go to the via backend's address, and a version 2 PROXY preamble tells it the
		// real destination. The source is a placeholder of the same family, since that header has
		// one family for both addresses.
		tep = QRT_Endpoint_Clone(via_be->endpoint);
		sb = QSB_new_auto();
		QCHECK_NN(sb);
		QPX_Format_Proxy(sb, 2,
		    QSA_Get_Proto(sa) == AF_INET6 ? bogo_ip6 : bogo_ip, sa,
		    be->authority);
		QCHECK_Z(QSB_finish(sb));
		blob.type = 0;
		blob.len = (size_t)QSB_len(sb);
		blob.blob = QSB_data(sb);
		tep->preamble = &blob;
		// The preamble points at a blob on this stack whose bytes belong to sb, so the second
		// clone must be taken before sb is destroyed.
		be->endpoint = QRT_Endpoint_Clone(tep);
		free(tep);
		QSB_destroy(&sb);
	}

	be->conn_pool = QCP_Ref(be->endpoint, "HTTP Backend");
	QCHECK_NN(be->conn_pool);

	// The backend's own probe wins over the configuration's default. The choice also settles which
	// method table the director gets.
	probe = def->probe;
	if (probe == NULL)
		probe = QCL_DefaultProbe(ctx->qcl);
	if (probe != NULL) {
		QBP_Insert(be, probe, be->conn_pool);
		m = qbe_methods;
	} else {
		__atomic_store_n(&be->sick, 0U, __ATOMIC_RELAXED);
		m = qbe_methods_noprobe;
	}

	// Counted before the director is added, because qbe_free on the failure path below lowers the
	// count and panics if it is zero.
	Lck_Lock(&backends_mtx);
	n_backend++;
	Lck_Unlock(&backends_mtx);

	d = QRT_AddDirector(ctx, m, be, "%s", def->qcl_name);
	if (d == NULL) {
		qbe_free(be);
		return (NULL);
	}
	// The probe was attached before the director existed. Its health is worked out and logged only
	// now, with be->director in place.
	be->director = d;
	if (be->probe != NULL)
		QBP_Update_Backend(be->probe);
	return (d);
}

QCL_BACKEND
QRT_new_backend(const struct qrt_ctx *ctx, const struct qrt_backend *def,
    QCL_BACKEND via)
{
	return (QRT_new_backend_clustered(ctx, NULL, def, via));
}

// Frees nothing directly: the director is taken out of use and the caller's reference dropped. The
// backend's memory goes when the director layer calls qbe_destroy.
void
QRT_delete_backend(const struct qrt_ctx *ctx, QCL_BACKEND *dp)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(dp);
	QCHECK_OBJ_NN(*dp, DIRECTOR_MAGIC);
	QRT_DisableDirector(*dp);
	QRT_Assign_Backend(dp, NULL);
}

// The shared memory one backend's counters take, overhead included, for callers sizing a cluster
// to pass to QRT_new_backend_clustered.
size_t
QRT_backend_qsm_need(void)
{
	return (QRT_QSC_Overhead(sizeof(struct QSC_qbe)));
}
