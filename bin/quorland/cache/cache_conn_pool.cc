// Connection pools: idle backend connections parked with the waiter until a
// fetch reuses them, opening new ones with the endpoint's preamble, and the
// holddown that keeps a refusing endpoint from being hammered.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "qas.h"
#include "qcp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qrt.h"
#include "qsa.h"
#include "qsb.h"
#include "qsc.h"
#include "qsha256.h"
#include "qtcp.h"
#include "qus.h"
#include "qwrk.h"
#include "qpan.h"

#include "cache/cache_conn_pool.h"
#include "cache/cache_par.h"

// Shares backend connections between fetches, with one pool for each distinct digest of ident,
// addresses and preamble. QCP_Get hands out a parked handle as stolen, with the waiter still
// watching it, or opens a fresh one as used. A stolen handle turns used when the waiter calls
// qcp_handle, which wakes the fetch in QCP_Wait; QCP_Recycle or QCP_Close ends the loan.
// conn_pools_mtx guards the list of pools and their refcnt, each pool's mtx its handles and
// counters, and no code here holds both at once.
static struct lock conn_pools_mtx;
static QTAILQ_HEAD(, conn_pool) conn_pools =
    QTAILQ_HEAD_INITIALIZER(conn_pools);

static inline void
qcp_count(uint64_t *p)
{
	if (QSC_C_main != NULL)
		(void)__atomic_fetch_add(p, 1, __ATOMIC_RELAXED);
}

// Callers hold the pool lock, but PFD_State reads without it, so the store is a release: whoever
// loads the new state also sees what was written before it.
static inline void
pfd_set_state(struct pfd *pfd, uint8_t st)
{
	std::atomic_ref<uint8_t>(pfd->state).store(st,
	    std::memory_order_release);
}

unsigned
PFD_State(const struct pfd *pfd)
{
	QCHECK_OBJ_NN(pfd, PFD_MAGIC);
	return (std::atomic_ref<uint8_t>(const_cast<uint8_t &>(pfd->state))
	    .load(std::memory_order_acquire));
}

int *
PFD_Fd(struct pfd *pfd)
{
	QCHECK_OBJ_NN(pfd, PFD_MAGIC);
	return (&pfd->fd);
}

void
PFD_LocalName(const struct pfd *pfd, char *abuf, unsigned alen, char *pbuf,
    unsigned plen)
{
	QCHECK_OBJ_NN(pfd, PFD_MAGIC);
	QCHECK_OBJ_NN(pfd->conn_pool, CONN_POOL_MAGIC);
	pfd->conn_pool->methods->local_name(pfd, abuf, alen, pbuf, plen);
}

void
PFD_RemoteName(const struct pfd *pfd, char *abuf, unsigned alen, char *pbuf,
    unsigned plen)
{
	QCHECK_OBJ_NN(pfd, PFD_MAGIC);
	QCHECK_OBJ_NN(pfd->conn_pool, CONN_POOL_MAGIC);
	pfd->conn_pool->methods->remote_name(pfd, abuf, alen, pbuf, plen);
}

// The address is borrowed: it is the pool endpoint's own pointer, or bogo_ip for a Unix socket, so
// use it only while the pool is referenced.
const struct suckaddr *
QCP_GetIp(const struct pfd *pfd)
{
	QCHECK_OBJ_NN(pfd, PFD_MAGIC);
	return (pfd->addr);
}

/*--------------------------------------------------------------------
 * Pool kinds.
 */

static int
qcp_msec(qtim_dur tmo)
{
	if (!(tmo > 0.))
		return (0);
	// Two million seconds is 2000000000 ms, which still fits an int; anything longer is cut to
	// that, since the cast below would overflow.
	if (tmo > 2e6)
		return (2000000000);
	// Rounds down: 1.5 s gives 1500, but 0.0004 s gives 0, the same as no time at all.
	return (static_cast<int>(floor(tmo * 1e3)));
}

// Tries the preferred address family first, then the other, each with the whole tmo, so an open
// can take about twice that long. addr is set before each try and so names the address of the
// socket returned.
static int
qtp_open(const struct conn_pool *cp, const struct suckaddr **addr,
    qtim_dur tmo)
{
	const struct qrt_endpoint *ep = cp->endpoint;
	int msec = qcp_msec(tmo), s;
	unsigned v6 = PAR(prefer_ipv6);

	if (v6) {
		*addr = ep->ipv6;
		s = QTCP_connect(*addr, msec);
		if (s >= 0)
			return (s);
	}
	*addr = ep->ipv4;
	s = QTCP_connect(*addr, msec);
	if (s >= 0)
		return (s);
	if (!v6) {
		*addr = ep->ipv6;
		s = QTCP_connect(*addr, msec);
	}
	return (s);
}

static void
qtp_close(struct pfd *pfd)
{
	QCHECK_OBJ_NN(pfd, PFD_MAGIC);
	QTCP_close(&pfd->fd);
}

static void
qtp_local_name(const struct pfd *pfd, char *abuf, unsigned alen, char *pbuf,
    unsigned plen)
{
	QTCP_myname(pfd->fd, abuf, alen, pbuf, plen);
}

static void
qtp_remote_name(const struct pfd *pfd, char *abuf, unsigned alen, char *pbuf,
    unsigned plen)
{
	QTCP_hisname(pfd->fd, abuf, alen, pbuf, plen);
}

static int
qus_open(const struct conn_pool *cp, const struct suckaddr **addr,
    qtim_dur tmo)
{
	QCHECK_NN(cp->endpoint->uds_path);
	*addr = bogo_ip;
	return (QUS_connect(cp->endpoint->uds_path, qcp_msec(tmo)));
}

static void
qus_name(const struct pfd *pfd, char *abuf, unsigned alen, char *pbuf,
    unsigned plen)
{
	(void)pfd;
	// Strictly greater leaves room for the NUL: abuf needs at least 8 bytes and pbuf 2.
	QCHECK(alen > strlen("0.0.0.0"));
	QCHECK(plen > 1);
	strcpy(abuf, "0.0.0.0");
	strcpy(pbuf, "0");
}

const struct cp_methods qtp_methods[1] = {{
	.open =		qtp_open,
	.close =	qtp_close,
	.local_name =	qtp_local_name,
	.remote_name =	qtp_remote_name,
}};

const struct cp_methods qus_methods[1] = {{
	.open =		qus_open,
	.close =	qtp_close,
	.local_name =	qus_name,
	.remote_name =	qus_name,
}};

/*--------------------------------------------------------------------
 * Pools by key.
 */

void
QCP_Init(void)
{
	Lck_New(&conn_pools_mtx, lck_conn_pool);
}

// The pool must be off the list, or never have been on it: QCP_Ref also frees a new pool this way
// when it finds an existing twin.
static void
qcp_free(struct conn_pool *cp)
{
	Lck_Delete(&cp->mtx);
	QCHECK(cp->n_conn == 0);
	QCHECK(cp->n_kill == 0);
	free(cp->endpoint);
	QFINI_OBJ(cp);
	free(cp);
}

// Returns the pool for this endpoint and ident with one reference for the caller, who gives it
// back through QCP_Rel. A new pool is built in full before the list lock is taken, which keeps
// hashing and allocation outside it; if the digest is already listed, the new one is dropped.
struct conn_pool *
QCP_Ref(const struct qrt_endpoint *ep, const char *ident)
{
	static const char uds[4] = "UDS", ip4[4] = "IP4", ip6[4] = "IP6",
	    pre[4] = "PRE";
	struct conn_pool *cp, *cp2;
	QSHA256Context cx[1];
	unsigned char digest[QSHA256_LEN];

	QCHECK_OBJ_NN(ep, QRT_ENDPOINT_MAGIC);
	QCHECK_NN(ident);

	QSHA256_Init(cx);
	// The NUL is hashed too and ends ident, and a tag leads each later part, so bytes moved from
	// one part to the next give another digest.
	QSHA256_Update(cx, ident, strlen(ident) + 1);
	if (ep->uds_path != NULL) {
		QCHECK(ep->ipv4 == NULL && ep->ipv6 == NULL);
		QSHA256_Update(cx, uds, sizeof uds);
		QSHA256_Update(cx, ep->uds_path, strlen(ep->uds_path));
	} else {
		QCHECK(ep->ipv4 != NULL || ep->ipv6 != NULL);
		// Address objects are zeroed before they are filled, so
		// equal addresses give equal bytes.
		if (ep->ipv4 != NULL) {
			QCHECK(QSA_Sane(ep->ipv4));
			QSHA256_Update(cx, ip4, sizeof ip4);
			QSHA256_Update(cx, ep->ipv4, qsa_suckaddr_len);
		}
		if (ep->ipv6 != NULL) {
			QCHECK(QSA_Sane(ep->ipv6));
			QSHA256_Update(cx, ip6, sizeof ip6);
			QSHA256_Update(cx, ep->ipv6, qsa_suckaddr_len);
		}
	}
	if (ep->preamble != NULL && ep->preamble->len > 0) {
		QSHA256_Update(cx, pre, sizeof pre);
		QSHA256_Update(cx, ep->preamble->blob, ep->preamble->len);
	}
	QSHA256_Final(digest, cx);

	cp = static_cast<struct conn_pool *>(calloc(1, sizeof *cp));
	QCHECK_NN(cp);
	cp->magic = CONN_POOL_MAGIC;
	cp->refcnt = 1;
	cp->holddown = 0;
	cp->endpoint = QRT_Endpoint_Clone(ep);
	memcpy(cp->ident, digest, sizeof cp->ident);
	cp->methods = ep->uds_path != NULL ? qus_methods : qtp_methods;
	Lck_New(&cp->mtx, lck_conn_pool);
	QTAILQ_INIT(&cp->connlist);

	Lck_Lock(&conn_pools_mtx);
	QTAILQ_FOREACH(cp2, &conn_pools, list) {
		QCHECK_OBJ_NN(cp2, CONN_POOL_MAGIC);
		QCHECK(cp2->refcnt > 0);
		if (memcmp(cp2->ident, cp->ident, sizeof cp->ident))
			continue;
		cp2->refcnt++;
		Lck_Unlock(&conn_pools_mtx);
		qcp_free(cp);
		return (cp2);
	}
	QTAILQ_INSERT_HEAD(&conn_pools, cp, list);
	Lck_Unlock(&conn_pools_mtx);
	return (cp);
}

void
QCP_AddRef(struct conn_pool *cp)
{
	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);
	Lck_Lock(&conn_pools_mtx);
	QCHECK(cp->refcnt > 0);
	cp->refcnt++;
	Lck_Unlock(&conn_pools_mtx);
}

void
QCP_Rel(struct conn_pool **cpp)
{
	struct conn_pool *cp;
	struct pfd *pfd, *pfd2;

	QTAKE_OBJ_NN(cp, cpp, CONN_POOL_MAGIC);

	Lck_Lock(&conn_pools_mtx);
	QCHECK(cp->refcnt > 0);
	if (--cp->refcnt > 0) {
		Lck_Unlock(&conn_pools_mtx);
		return;
	}
	// Handles on loan point at the pool, so each must be recycled or closed before the last
	// reference goes.
	QCHECK(cp->n_used == 0);
	QTAILQ_REMOVE(&conn_pools, cp, list);
	Lck_Unlock(&conn_pools_mtx);

	Lck_Lock(&cp->mtx);
	QTAILQ_FOREACH_SAFE(pfd, &cp->connlist, list, pfd2) {
		QCHECK_OBJ_NN(pfd, PFD_MAGIC);
		QTAILQ_REMOVE(&cp->connlist, pfd, list);
		QCHECK(pfd->state == PFD_STATE_AVAIL);
		cp->n_conn--;
		// The handle cannot be freed here, as the waiter still holds its waited record. qcp_handle
		// does that later, and n_kill counts the handles still owed.
		pfd_set_state(pfd, PFD_STATE_CLEANUP);
		(void)shutdown(pfd->fd, SHUT_RDWR);
		cp->n_kill++;
	}
	// The waiter sees the shut-down sockets and hands each back to
	// qcp_handle, which needs this lock.
	while (cp->n_kill > 0) {
		Lck_Unlock(&cp->mtx);
		(void)usleep(20000);
		Lck_Lock(&cp->mtx);
	}
	Lck_Unlock(&cp->mtx);
	qcp_free(cp);
}

/*--------------------------------------------------------------------
 * Opening.
 */

static qtim_mono
qcp_holddown_load(const struct conn_pool *cp)
{
	return (std::atomic_ref<qtim_mono>(const_cast<qtim_mono &>(
	    cp->holddown)).load(std::memory_order_relaxed));
}

static void
qcp_holddown_store(struct conn_pool *cp, qtim_mono v)
{
	std::atomic_ref<qtim_mono>(cp->holddown).store(v,
	    std::memory_order_relaxed);
}

// The parameter that holds a pool down after a connect error, with its
// value; null for an error worth trying again at once.
static const char *
qcp_holddown_par(int e, qtim_dur *h)
{
	switch (e) {
	case EACCES:
	case EPERM:
	case EADDRNOTAVAIL:
		*h = PAR(backend_local_error_holddown);
		return ("backend_local_error_holddown");
	case ECONNREFUSED:
	case ENETUNREACH:
		*h = PAR(backend_remote_error_holddown);
		return ("backend_remote_error_holddown");
	default:
		*h = 0.;
		return (NULL);
	}
}

// Tells how much longer opens are refused, and why. The end and its errno are read under one lock
// so that they belong together: an end of 100 seen at 98.5 gives 1.5, one already past gives 0.
qtim_dur
QCP_Holddown(struct conn_pool *cp, int *err, const char **par)
{
	qtim_dur left, h;
	qtim_mono end;

	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);
	QCHECK_NN(err);
	QCHECK_NN(par);
	Lck_Lock(&cp->mtx);
	end = cp->holddown;
	*err = cp->holddown_errno;
	Lck_Unlock(&cp->mtx);
	*par = qcp_holddown_par(*err, &h);
	// An open that ran into the holddown may find it over by now.
	left = end > 0 ? end - QTIM_mono() : 0.;
	return (left > 0. ? left : 0.);
}

// Returns a connected socket with the preamble sent, or -1. On -1, *err tells two cases apart: 0
// means the holddown refused without trying, with the earlier error in errno, while a failed
// attempt puts its own errno in *err.
int
QCP_Open(struct conn_pool *cp, const struct suckaddr **addr, int *err,
    qtim_dur tmo)
{
	const struct qrt_blob *pre;
	qtim_dur h;
	qtim_mono end;
	ssize_t w;
	int s, e;

	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);
	QCHECK_NN(addr);
	QCHECK_NN(err);

	// The unlocked load spares the lock while no holddown is set. A nonzero value is checked again
	// under the lock, since another thread may have cleared it.
	if (qcp_holddown_load(cp) > 0) {
		Lck_Lock(&cp->mtx);
		if (cp->holddown > 0 && QTIM_mono() < cp->holddown) {
			*err = 0;
			errno = cp->holddown_errno;
			Lck_Unlock(&cp->mtx);
			return (-1);
		}
		qcp_holddown_store(cp, 0);
		Lck_Unlock(&cp->mtx);
	}

	*err = 0;
	errno = 0;
	s = cp->methods->open(cp, addr, tmo);
	// The socket decides: a connect that succeeds at once can leave an
	// older errno behind (from an address tried before).
	if (s >= 0) {
		pre = cp->endpoint->preamble;
		if (pre == NULL || pre->len == 0)
			return (s);
		errno = 0;
		w = write(s, pre->blob, pre->len);
		if (w == static_cast<ssize_t>(pre->len))
			return (s);
		// A short write without an error is still no connection;
		// never let it pass for a holddown (err 0).
		e = errno != 0 ? errno : EIO;
		QCHECK_Z(close(s));
		s = -1;
		errno = e;
	}
	e = errno;
	*err = e;

	// Other errors, such as ETIMEDOUT or the EIO of a short write, start no holddown, so the next
	// open tries at once.
	if (qcp_holddown_par(e, &h) == NULL)
		return (-1);
	if (!(h > 0.)) {
		errno = e;
		return (-1);
	}
	Lck_Lock(&cp->mtx);
	end = QTIM_mono() + h;
	// An earlier end is never pushed back.
	if (cp->holddown == 0 || cp->holddown > end) {
		// End and errno change as a pair: with an end of 105 stored, a new 110 changes neither,
		// and a new 102 replaces both.
		qcp_holddown_store(cp, end);
		cp->holddown_errno = e;
	}
	Lck_Unlock(&cp->mtx);
	errno = e;
	return (-1);
}

/*--------------------------------------------------------------------
 * Handles.
 */

static void
qcp_free_pfd(struct pfd *pfd)
{
	QFINI_OBJ(pfd);
	free(pfd);
}

// The waiter calls each parked handle back once: the origin sent something
// or closed, the idle time ran out, or the waiter let go of it.
static void
qcp_handle(struct waited *w, enum wait_event ev, qtim_real now)
{
	struct conn_pool *cp;
	struct pfd *pfd;

	(void)ev;
	(void)now;
	QCHECK_OBJ_NN(w, WAITED_MAGIC);
	QCAST_OBJ_NN(pfd, static_cast<struct pfd *>(w->priv1), PFD_MAGIC);
	cp = pfd->conn_pool;
	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);

	Lck_Lock(&cp->mtx);
	// The state under the lock settles who owns the handle: a fetch that stole it gets it,
	// otherwise it is closed and freed here.
	switch (pfd->state) {
	case PFD_STATE_STOLEN:
		// Whatever the event, the fetch takes the connection over:
		// its head read keeps the first-byte deadline it set at the
		// send, so an idle time that ends first grants no more.
		pfd_set_state(pfd, PFD_STATE_USED);
		QTAILQ_REMOVE(&cp->connlist, pfd, list);
		QCHECK_NN(pfd->cond);
		QCHECK_Z(pthread_cond_signal(pfd->cond));
		break;
	case PFD_STATE_AVAIL:
		cp->methods->close(pfd);
		QTAILQ_REMOVE(&cp->connlist, pfd, list);
		cp->n_conn--;
		qcp_free_pfd(pfd);
		break;
	case PFD_STATE_CLEANUP:
		cp->methods->close(pfd);
		cp->n_kill--;
		qcp_free_pfd(pfd);
		break;
	default:
		QWRONG("Wrong pfd state");
	}
	Lck_Unlock(&cp->mtx);
}

// Takes the handle from the caller in every case. A used one is entered with the waiter of the
// worker's own pool and becomes the first that QCP_Get picks; if Wait_Enter fails, it is closed.
void
QCP_Recycle(struct worker *wrk, struct pfd **pfdp)
{
	struct conn_pool *cp;
	struct pfd *pfd;
	struct waiter *wt;
	int i;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QTAKE_OBJ_NN(pfd, pfdp, PFD_MAGIC);
	cp = pfd->conn_pool;
	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);
	QCHECK(pfd->fd > 0);
	QCHECK_OBJ_NN(wrk->pool, POOL_MAGIC);
	wt = wrk->pool->waiter;
	QCHECK_NN(wt);

	Lck_Lock(&cp->mtx);
	if (pfd->state == PFD_STATE_STOLEN) {
		// Nothing was sent on it: the waiter still watches it, and it
		// goes back to the front of the list as it was. Should the
		// waiter hear from it first, the handle is already used.
		cp->n_used--;
		cp->n_conn++;
		pfd->cond = NULL;
		pfd_set_state(pfd, PFD_STATE_AVAIL);
		QTAILQ_REMOVE(&cp->connlist, pfd, list);
		QTAILQ_INSERT_HEAD(&cp->connlist, pfd, list);
		Lck_Unlock(&cp->mtx);
		return;
	}
	QCHECK(pfd->state == PFD_STATE_USED);
	cp->n_used--;
	pfd->waited->priv1 = pfd;
	pfd->waited->fd = pfd->fd;
	pfd->waited->idle = QTIM_real();
	pfd->waited->func = qcp_handle;
	pfd->waited->tmo = PAR(backend_idle_timeout);
	// Set before Wait_Enter, with the lock held until the handle is on the list: should the waiter
	// call qcp_handle at once from another thread, it must find the handle available and linked.
	pfd_set_state(pfd, PFD_STATE_AVAIL);
	i = Wait_Enter(wt, pfd->waited);
	if (i != 0) {
		cp->methods->close(pfd);
		qcp_free_pfd(pfd);
	} else {
		QTAILQ_INSERT_HEAD(&cp->connlist, pfd, list);
		cp->n_conn++;
	}
	Lck_Unlock(&cp->mtx);

	// Test scripts expect the next fetch to find the connection parked.
	if (i == 0 && DO_DEBUG(DBG_QTC_MODE))
		(void)usleep(10000);
}

void
QCP_Close(struct pfd **pfdp)
{
	struct conn_pool *cp;
	struct pfd *pfd;

	QTAKE_OBJ_NN(pfd, pfdp, PFD_MAGIC);
	QCHECK(pfd->fd > 0);
	cp = pfd->conn_pool;
	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);

	Lck_Lock(&cp->mtx);
	QCHECK(pfd->state == PFD_STATE_USED || pfd->state == PFD_STATE_STOLEN);
	cp->n_used--;
	// The waiter still watches a stolen handle, so it is only shut down here, and qcp_handle
	// closes and frees it later. A used one is out of the waiter's hands and goes at once.
	if (pfd->state == PFD_STATE_STOLEN) {
		(void)shutdown(pfd->fd, SHUT_RDWR);
		QTAILQ_REMOVE(&cp->connlist, pfd, list);
		pfd_set_state(pfd, PFD_STATE_CLEANUP);
		cp->n_kill++;
	} else {
		cp->methods->close(pfd);
		qcp_free_pfd(pfd);
	}
	Lck_Unlock(&cp->mtx);
}

// Returns null only when a new connection could not be opened, with *err as QCP_Open left it.
// force_fresh passes over the parked connections.
struct pfd *
QCP_Get(struct conn_pool *cp, struct worker *wrk, unsigned force_fresh,
    int *err, qtim_dur tmo)
{
	struct pfd *pfd;

	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(err);

	*err = 0;
	Lck_Lock(&cp->mtx);
	pfd = QTAILQ_FIRST(&cp->connlist);
	QCHECK_OBJ_ORNULL(pfd, PFD_MAGIC);
	// Available handles sit before stolen ones, because parking inserts at the head and stealing
	// moves to the tail: from A1 A2 S1 a fetch takes A1 and leaves A2 S1 A1. A stolen head
	// therefore means that none is free.
	if (force_fresh || (pfd != NULL && pfd->state == PFD_STATE_STOLEN))
		pfd = NULL;
	if (pfd != NULL) {
		QCHECK(pfd->conn_pool == cp);
		QCHECK(pfd->state == PFD_STATE_AVAIL);
		QTAILQ_REMOVE(&cp->connlist, pfd, list);
		QTAILQ_INSERT_TAIL(&cp->connlist, pfd, list);
		cp->n_conn--;
		qcp_count(&QSC_C_main->backend_reuse);
		pfd_set_state(pfd, PFD_STATE_STOLEN);
		pfd->cond = &wrk->cond;
	}
	// Counted before the connection exists, so that the slow open can run without the lock; a
	// failed open takes it back.
	cp->n_used++;
	Lck_Unlock(&cp->mtx);

	if (pfd != NULL)
		return (pfd);

	pfd = static_cast<struct pfd *>(calloc(1, sizeof *pfd));
	QCHECK_NN(pfd);
	pfd->magic = PFD_MAGIC;
	pfd->waited->magic = WAITED_MAGIC;
	pfd->state = PFD_STATE_USED;
	pfd->conn_pool = cp;
	pfd->fd = QCP_Open(cp, &pfd->addr, err, tmo);
	if (pfd->fd < 0) {
		qcp_free_pfd(pfd);
		Lck_Lock(&cp->mtx);
		cp->n_used--;
		Lck_Unlock(&cp->mtx);
		return (NULL);
	}
	qcp_count(&QSC_C_main->backend_conn);
	return (pfd);
}

// Waits until qcp_handle has turned a stolen handle into a used one; if that has already happened,
// it returns 0 without sleeping. On timeout it returns 1 and the handle stays stolen, which
// QCP_Close can deal with.
int
QCP_Wait(struct worker *wrk, struct pfd *pfd, qtim_real deadline)
{
	struct conn_pool *cp;
	int r;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(pfd, PFD_MAGIC);
	cp = pfd->conn_pool;
	QCHECK_OBJ_NN(cp, CONN_POOL_MAGIC);
	// Only a handle that QCP_Get stole for this worker passes; a freshly opened one has no cond
	// and fails here.
	QCHECK(pfd->cond == &wrk->cond);

	Lck_Lock(&cp->mtx);
	// The worker's condition variable serves other waits too: a wake-up
	// that leaves the handle stolen only means waiting again.
	while (pfd->state == PFD_STATE_STOLEN) {
		r = Lck_CondWaitUntil(&wrk->cond, &cp->mtx, deadline);
		if (r == 0 || r == EINTR)
			continue;
		if (r == ETIMEDOUT) {
			Lck_Unlock(&cp->mtx);
			return (1);
		}
		QWRONG("Lck_CondWaitUntil");
	}
	QCHECK(pfd->state == PFD_STATE_USED);
	pfd->cond = NULL;
	Lck_Unlock(&cp->mtx);
	return (0);
}

/*--------------------------------------------------------------------
 * Panic dump.
 */

void
QCP_Panic(struct qsb *qsb, const struct conn_pool *cp)
{
	// Reads without the pool lock, which the panicking thread may itself hold.
	const struct qrt_endpoint *ep;
	char a[64], p[16];

	if (PAN__DumpStruct(qsb, 1, 1, cp, "CONN_POOL_MAGIC", CONN_POOL_MAGIC,
	    "conn_pool"))
		return;
	QSB_cat(qsb, "ident = ");
	QSB_quote(qsb, cp->ident, sizeof cp->ident, QSB_QUOTE_HEX);
	QSB_cat(qsb, ",\n");
	ep = cp->endpoint;
	if (PAN__DumpStruct(qsb, 1, 0, ep, "QRT_ENDPOINT_MAGIC",
	    QRT_ENDPOINT_MAGIC, "qrt_endpoint") == 0) {
		if (ep->uds_path != NULL)
			QSB_printf(qsb, "uds_path = %s,\n", ep->uds_path);
		if (ep->ipv4 != NULL && QSA_Sane(ep->ipv4)) {
			QTCP_name(ep->ipv4, a, sizeof a, p, sizeof p);
			QSB_printf(qsb, "ipv4 = %s, port = %s,\n", a, p);
		}
		if (ep->ipv6 != NULL && QSA_Sane(ep->ipv6)) {
			QTCP_name(ep->ipv6, a, sizeof a, p, sizeof p);
			QSB_printf(qsb, "ipv6 = %s, port = %s,\n", a, p);
		}
		PAN_CloseStruct(qsb);
	}
	PAN_CloseStruct(qsb);
}
