// Sessions: the client connection's record carved from its pool's session
// memory pool, its attributes, close reasons, parking in the waiter and end.
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>

#include "qas.h"
#include "qhtc.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qreq.h"
#include "qsa.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qtim.h"
#include "qwaiter.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "cache/cache_pool.h"

/*--------------------------------------------------------------------
 * Close reasons.
 */

#define SES__SC_DEF(U, l, n, i, e, d)					\
	const struct stream_close SC_##U[1] = {{			\
		STREAM_CLOSE_MAGIC, i, e, n, d				\
	}};
SESS_CLOSE(SES__SC_DEF)
#undef SES__SC_DEF

#define SES__SC_LOOKUP(U, l, n, i, e, d)	SC_##U,
const struct stream_close * const sc_lookup[SC__COUNT] = {
	SESS_CLOSE(SES__SC_LOOKUP)
};
#undef SES__SC_LOOKUP

// sc_lookup is indexed by position: the table must list the reasons in
// index order.
#define SES__SC_IDX(U, l, n, i, e, d)	i,
static constexpr int sc_idx[SC__COUNT] = { SESS_CLOSE(SES__SC_IDX) };
#undef SES__SC_IDX
static constexpr bool
sc_in_order(void)
{
	for (int u = 0; u < SC__COUNT; u++)
		if (sc_idx[u] != u)
			return (false);
	return (true);
}
static_assert(sc_in_order(), "close reasons out of index order");

// Where each reason counts. SC_NULL has no counter: its row is never read,
// and sc_null only stands in to keep the table regular.
#define sc_null	sess_closed
#define SES__SC_OFF(U, l, n, i, e, d)	offsetof(struct QSC_main, sc_##l),
static const size_t sc_counter[SC__COUNT] = {
	SESS_CLOSE(SES__SC_OFF)
};
#undef SES__SC_OFF
#undef sc_null

// Counters of the main set that no worker folds: plain updates, as the
// design allows them to lose an increment under contention.
static void
ses_count(uint64_t *p)
{
	__atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + 1,
	    __ATOMIC_RELAXED);
}

static uint64_t *
ses_main_field(size_t off)
{
	QCHECK_NN(QSC_C_main);
	return ((uint64_t *)(void *)((char *)QSC_C_main + off));
}

/*--------------------------------------------------------------------
 * Live sessions per pool: a dying pool is not reaped while one is out.
 * The table is only appended to and cleared under its mutex; lookups by the
 * session paths scan it without the lock (slots are never reused while a
 * session of their pool lives).
 */

#define SES_POOLS_MAX	1024

struct ses_poolcount {
	std::atomic<const struct pool *>	pool;
	std::atomic<long>			live;
};

static struct ses_poolcount ses_pools[SES_POOLS_MAX];
static std::atomic<unsigned> ses_npools;
static pthread_mutex_t ses_pools_mtx = PTHREAD_MUTEX_INITIALIZER;

static struct ses_poolcount *
ses_poolcount(const struct pool *pp)
{
	unsigned u, n;

	n = ses_npools.load(std::memory_order_acquire);
	for (u = 0; u < n; u++)
		if (ses_pools[u].pool.load(std::memory_order_acquire) == pp)
			return (&ses_pools[u]);
	return (NULL);
}

static int
ses_pool_busy(const struct pool *pp)
{
	struct ses_poolcount *pc = ses_poolcount(pp);

	return (pc != NULL && pc->live.load(std::memory_order_acquire) > 0);
}

void
SES_PoolAdd(const struct pool *pp)
{
	unsigned u, n;

	QPTOK(pthread_mutex_lock(&ses_pools_mtx));
	n = ses_npools.load(std::memory_order_relaxed);
	for (u = 0; u < n; u++)
		if (ses_pools[u].pool.load(std::memory_order_relaxed) == NULL)
			break;
	QCHECK(u < SES_POOLS_MAX);
	ses_pools[u].live.store(0, std::memory_order_relaxed);
	ses_pools[u].pool.store(pp, std::memory_order_release);
	if (u == n)
		ses_npools.store(n + 1, std::memory_order_release);
	pool_busy = ses_pool_busy;
	QPTOK(pthread_mutex_unlock(&ses_pools_mtx));
}

void
SES_PoolDel(const struct pool *pp)
{
	struct ses_poolcount *pc;

	QPTOK(pthread_mutex_lock(&ses_pools_mtx));
	pc = ses_poolcount(pp);
	if (pc != NULL) {
		QCHECK_Z(pc->live.load());
		pc->pool.store(NULL, std::memory_order_release);
	}
	QPTOK(pthread_mutex_unlock(&ses_pools_mtx));
}

static void
ses_live(const struct pool *pp, long d)
{
	struct ses_poolcount *pc = ses_poolcount(pp);

	if (pc != NULL)
		pc->live.fetch_add(d, std::memory_order_acq_rel);
}

/*--------------------------------------------------------------------
 * Life.
 */

struct sess *
SES_New(struct pool *pp)
{
	struct sess *sp;
	unsigned sz;
	char *p, *e;

	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QCHECK_NN(pp->mpl_sess);
	sp = (struct sess *)MPL_Get(pp->mpl_sess, &sz);
	QCHECK_NN(sp);
	QCHECK(sz >= sizeof *sp);
	memset(sp, 0, sizeof *sp);
	sp->magic = SESS_MAGIC;
	sp->pool = pp;
	sp->refcnt = 1;
	memset(sp->sattr, 0xff, sizeof sp->sattr);

	e = (char *)sp + sz;
	p = (char *)(sp + 1);
	p = (char *)(((uintptr_t)p + 7) & ~(uintptr_t)7);
	QCHECK(p < e);
	WS_Init(sp->ws, "ses", p, (unsigned)(e - p));

	sp->t_open = NAN;
	sp->t_idle = NAN;
	sp->timeout_idle = NAN;
	sp->timeout_linger = NAN;
	sp->send_timeout = NAN;
	sp->idle_send_timeout = NAN;
	Lck_New(&sp->mtx, lck_sess);
	ses_live(pp, 1);
	return (sp);
}

void
SES_SetTransport(struct worker *wrk, struct sess *sp, struct req *req,
    const struct transport *xp)
{

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(xp, TRANSPORT_MAGIC);
	QCHECK(xp->number > 0);
	QCHECK_NN(xp->new_session);

	sp->sattr[SA_TRANSPORT] = xp->number;
	req->transport = xp;
	wrk->task.func = xp->new_session;
	wrk->task.priv = req;
}

/*--------------------------------------------------------------------
 * Closing with what the client sent still unread would reset the
 * connection and could take the answer just written with it: the write
 * side is shut and the rest read and dropped for a moment first.
 */

void
SES_Drain(const struct sess *sp, size_t most)
{
	char drain[4096];
	qtim_real end;
	size_t got = 0;

	(void)shutdown(sp->fd, SHUT_WR);
	end = QTIM_real() + 2.;
	while (QTIM_real() < end) {
		struct pollfd pfd = { sp->fd, POLLIN, 0 };
		int i = poll(&pfd, 1, 500);
		if (i < 0 && errno == EINTR)
			continue;
		// Half a second without a byte: the client has sent all.
		if (i <= 0)
			break;
		ssize_t n = recv(sp->fd, drain, sizeof drain, MSG_DONTWAIT);
		if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
			break;
		if (n > 0)
			got += (size_t)n;
		if (most > 0 && got >= most)
			break;
	}
}

void
SES_Close(struct sess *sp, const struct stream_close *reason)
{
	int i;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(reason, STREAM_CLOSE_MAGIC);
	QCHECK(reason->idx > 0);
	QCHECK(reason->idx < SC__COUNT);
	QCHECK(sp->fd > 0);
	i = close(sp->fd);
	QCHECK(i == 0 || errno != EBADF);
	sp->fd = -reason->idx;
	ses_count(ses_main_field(sc_counter[reason->idx]));
	if (reason->is_err)
		ses_count(&QSC_C_main->sess_closed_err);
}

void
SES_Delete(struct sess *sp, const struct stream_close *reason, qtim_real now)
{

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(reason, STREAM_CLOSE_MAGIC);

	if (reason != SC_NULL)
		SES_Close(sp, reason);
	QCHECK(sp->fd < 0);

	if (isnan(now))
		now = QTIM_real();
	QCHECK(!isnan(sp->t_open));
	if (now < sp->t_open) {
		QSL(SLT_Debug, sp->qxid, "Clock step (now=%f < t_open=%f)",
		    now, sp->t_open);
		if (now + PAR(clock_step) < sp->t_open)
			QWRONG("Clock step detected");
		now = sp->t_open;
	}

	if (reason == SC_NULL) {
		QCHECK(-sp->fd < SC__COUNT);
		reason = sc_lookup[-sp->fd];
	}

	QSL(SLT_SessClose, sp->qxid, "%s %.3f", reason->name, now - sp->t_open);
	QSL(SLT_End, sp->qxid, "%s", "");

	if (WS_Overflowed(sp->ws))
		ses_count(&QSC_C_main->ws_session_overflow);

	SES_Rel(sp);
}

void
SES_DeleteHS(struct sess *sp, int hs, qtim_real now)
{
	const struct stream_close *sc;

	switch (hs) {
	case HTC_S_JUNK:	sc = SC_RX_JUNK; break;
	case HTC_S_CLOSE:	sc = SC_REM_CLOSE; break;
	case HTC_S_TIMEOUT:	sc = SC_RX_TIMEOUT; break;
	case HTC_S_OVERFLOW:	sc = SC_RX_OVERFLOW; break;
	case HTC_S_EOF:		sc = SC_REM_CLOSE; break;
	default:
		QWRONG("htc_status (bad)");
	}
	SES_Delete(sp, sc, now);
}

void
SES_Ref(struct sess *sp)
{

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	Lck_Lock(&sp->mtx);
	QCHECK(sp->refcnt > 0);
	sp->refcnt++;
	Lck_Unlock(&sp->mtx);
}

void
SES_Rel(struct sess *sp)
{
	struct pool *pp;
	int i;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	pp = sp->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);

	Lck_Lock(&sp->mtx);
	QCHECK(sp->refcnt > 0);
	i = --sp->refcnt;
	Lck_Unlock(&sp->mtx);
	if (i)
		return;
#ifdef QUORLAN_WS_EMU
	// The arena goes with the block, but the emulator's heap blocks come
	// back only through a rollback.
	if (WS_IsReserved(sp->ws))
		WS_Release(sp->ws, 0);
	WS_Rollback(sp->ws, 0);
#endif
	Lck_Delete(&sp->mtx);
	QFINI_OBJ(sp);
	MPL_Free(pp->mpl_sess, sp);
	ses_live(pp, -1);
}

/*--------------------------------------------------------------------
 * Parking.
 */

static void
ses_handle(struct waited *wp, enum wait_event ev, qtim_real now)
{
	struct sess *sp;
	const struct transport *xp;
	struct pool_task *tp;
	struct pool *pp;

	QCHECK_OBJ_NN(wp, WAITED_MAGIC);
	QCAST_OBJ_NN(sp, (struct sess *)wp->priv1, SESS_MAGIC);
	QCAST_OBJ_NN(xp, (const struct transport *)wp->priv2, TRANSPORT_MAGIC);
	QCHECK(WS_IsReserved(sp->ws));
	QCHECK((void *)wp == WS_Reservation(sp->ws));
	wp->magic = 0;
	wp = NULL;
	WS_Release(sp->ws, 0);

	switch (ev) {
	case WAITER_TIMEOUT:
		SES_Delete(sp, SC_RX_CLOSE_IDLE, now);
		break;
	case WAITER_REMCLOSE:
		SES_Delete(sp, SC_REM_CLOSE, now);
		break;
	case WAITER_ACTION:
		pp = sp->pool;
		QCHECK_OBJ_NN(pp, POOL_MAGIC);
		QCHECK(WS_ReserveSize(sp->ws, sizeof *tp) == sizeof *tp);
		tp = (struct pool_task *)WS_Reservation(sp->ws);
		memset(tp, 0, sizeof *tp);
		QCHECK_NN(xp->unwait);
		tp->func = xp->unwait;
		tp->priv = sp;
		if (Pool_Task(pp, tp, TASK_QUEUE_REQ) != 0) {
			WS_Release(sp->ws, 0);
			SES_Delete(sp, SC_OVERLOAD, now);
		}
		break;
	case WAITER_CLOSE:
		QWRONG("Should not see WAITER_CLOSE on client side");
	default:
		QWRONG("Wrong event in ses_handle");
	}
}

void
SES_Wait(struct sess *sp, const struct transport *xp)
{
	struct pool *pp;
	struct waited *wp;
	unsigned u;

	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(xp, TRANSPORT_MAGIC);
	pp = sp->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QCHECK(sp->fd > 0);

	QTCP_nonblocking(sp->fd);

	u = WS_ReserveAll(sp->ws);
	if (u < sizeof *wp) {
		WS_Release(sp->ws, 0);
		WS_MarkOverflow(sp->ws);
		SES_Delete(sp, SC_OVERLOAD, NAN);
		return;
	}
	wp = (struct waited *)WS_Reservation(sp->ws);
	memset(wp, 0, sizeof *wp);
	wp->magic = WAITED_MAGIC;
	wp->fd = sp->fd;
	wp->priv1 = sp;
	wp->priv2 = (void *)(uintptr_t)xp;
	wp->func = ses_handle;
	wp->idle = sp->t_idle;
	wp->tmo = isnan(sp->timeout_idle) ? PAR(timeout_idle) :
	    sp->timeout_idle;
	// From here the waiter may call back at any time.
	if (Wait_Enter(pp->waiter, wp) != 0) {
		WS_Release(sp->ws, 0);
		SES_Delete(sp, SC_PIPE_OVERFLOW, NAN);
	}
}
