// The acceptor: "start" makes the inherited sockets listen, accept tasks turn
// connections into sessions, and one thread keeps socket options current.
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "qas.h"
#include "qca.h"
#include "qcl.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qhtc.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsa.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qthr.h"
#include "qtim.h"
#include "qwcli.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_acceptor.h"
#include "cache/cache_par.h"
#include "cache/cache_pool.h"

/*--------------------------------------------------------------------
 * Records.
 */

struct conn_heritage {
	// Each listen socket has an array of these, indexed like sock_opts. sess_set becomes 1 once an
	// accepted socket was seen not to inherit the option, and nothing here clears it again.
	unsigned	sess_set;	// atomic: set by any session's test
	// The option's change counter when it was last set on the listen socket; calloc leaves it 0,
	// which matches no counter, as those start at 1.
	unsigned	listen_mod;
};

// One accept task: ties a pool to one listen socket. The task frees it when it sees the pool
// dying, so whoever queued the task must not use it afterwards.
struct poolsock {
	uint32_t		magic;
#define POOLSOCK_MAGIC		0x1b0a2d38
	QTAILQ_ENTRY(poolsock)	list;
	struct listen_sock	*lsock;
	struct pool_task	task;
	struct pool		*pool;
	// Tells the dying task whether the list entry is still there to remove, as QCA_DestroyPool may
	// have removed it first.
	int			linked;		// under the pool's lock
};

// Copied by the pool into the receiving worker's workspace.
struct wrk_accept {
	uint32_t		magic;
#define WRK_ACCEPT_MAGIC	0x8c4b4d59
	struct sockaddr_storage	acceptaddr;
	socklen_t		acceptaddrlen;
	int			acceptsock;
	struct listen_sock	*acceptlsock;
};

// On a 64-bit build: 4 bytes of magic, 4 of padding, 128 of address, 4 of length, 4 of descriptor
// and an 8-byte pointer make 152.
static_assert(sizeof(struct wrk_accept) == 152, "wrk_accept size");

/*--------------------------------------------------------------------
 * Module state.
 */

static pthread_t qca_thread;
// Seconds an accept task sleeps before each accept(); 0 means no shortage, and is tested without
// the lock.
static std::atomic<double> qca_pace;		// changed under pace_mtx
static struct lock pace_mtx;
// Gate for the accept tasks: pools may queue them before "start", and they hold off until the
// acceptor thread sets this.
static std::atomic<int> pool_accepting;
// Held while walking the listen sockets and using their descriptors, so that QCA_Shutdown cannot
// close one halfway through.
static pthread_mutex_t shut_mtx = PTHREAD_MUTEX_INITIALIZER;
// Set by the first "start", whatever its outcome: a second run would find
// the listen sockets half set up. qca_listening only when it succeeded.
static std::atomic<int> qca_started;
static std::atomic<int> qca_listening;

static const qxid_t qca_noxid = {0};

/*--------------------------------------------------------------------
 * Socket options.
 */

union sock_arg {
	struct linger	lg;
	struct timeval	tv;
	int		i;
};

struct sock_opt {
	int		level;
	int		optname;
	const char	*strname;
	unsigned	mod;
	socklen_t	sz;
	union sock_arg	arg;
};

// The counter starts at 1, so a listen socket whose listen_mod is still 0 gets every applicable
// option on the first pass, even those whose value stayed zero.
#define SOCK_OPT(lvl, nam, typ) { lvl, nam, #nam, 1, sizeof(typ), {} }
// Values and change counters are written by "start" and the acceptor
// thread and read by every session: opt_mtx keeps each copy whole.
static struct sock_opt sock_opts[] = {
	SOCK_OPT(SOL_SOCKET, SO_LINGER, struct linger),
	SOCK_OPT(SOL_SOCKET, SO_KEEPALIVE, int),
	SOCK_OPT(SOL_SOCKET, SO_SNDTIMEO, struct timeval),
	SOCK_OPT(SOL_SOCKET, SO_RCVTIMEO, struct timeval),
	SOCK_OPT(IPPROTO_TCP, TCP_NODELAY, int),
	SOCK_OPT(IPPROTO_TCP, TCP_KEEPIDLE, int),
	SOCK_OPT(IPPROTO_TCP, TCP_KEEPCNT, int),
	SOCK_OPT(IPPROTO_TCP, TCP_KEEPINTVL, int),
};
#undef SOCK_OPT
static const int n_sock_opts = sizeof sock_opts / sizeof sock_opts[0];
// The functions that take a snapshot have arrays of 8 on their stacks, and the copy is as long as
// the table: a ninth option must enlarge them too.
static_assert(sizeof sock_opts / sizeof sock_opts[0] == 8, "8 options");
static pthread_mutex_t opt_mtx = PTHREAD_MUTEX_INITIALIZER;

// Copies the whole table, so that callers can log and make system calls without holding opt_mtx.
// dst must have room for n_sock_opts entries.
static void
qca_opt_snapshot(struct sock_opt *dst)
{
	QPTOK(pthread_mutex_lock(&opt_mtx));
	memcpy(dst, sock_opts, sizeof sock_opts);
	QPTOK(pthread_mutex_unlock(&opt_mtx));
}

// Called with opt_mtx held. Returns 1 and advances the counter only when the bytes differ, so an
// unchanged parameter causes no further setsockopt.
static int
qca_opt_store(struct sock_opt *so, const void *val, socklen_t sz)
{
	QCHECK(so->sz == sz);
	if (!memcmp(&so->arg, val, sz))
		return (0);
	memcpy(&so->arg, val, sz);
	so->mod++;
	return (1);
}

// Brings the table in line with the parameters; nonzero when one of the stored values changed,
// which tells the acceptor thread to go over the listen sockets again.
static int
qca_sock_opt_init(void)
{
	struct sock_opt *so;
	struct linger lg;
	struct timeval tv;
	int i, chg = 0;

	QPTOK(pthread_mutex_lock(&opt_mtx));
	for (i = 0; i < n_sock_opts; i++) {
		so = &sock_opts[i];
		if (!strcmp(so->strname, "SO_LINGER")) {
			QCHECK(so->sz == sizeof lg);
			memset(&lg, 0, sizeof lg);
			// Linger stays off. This value and the two switches below are constants, so they are
			// written without advancing the counter: the initial 1 already gets them set once.
			memcpy(&so->arg.lg, &lg, sizeof lg);
		} else if (!strcmp(so->strname, "SO_KEEPALIVE") ||
		    !strcmp(so->strname, "TCP_NODELAY")) {
			QCHECK(so->sz == sizeof so->arg.i);
			so->arg.i = 1;
		} else if (!strcmp(so->strname, "SO_SNDTIMEO")) {
			tv = QTIM_timeval_sock(PAR(idle_send_timeout));
			chg |= qca_opt_store(so, &tv, sizeof tv);
		} else if (!strcmp(so->strname, "SO_RCVTIMEO")) {
			tv = QTIM_timeval_sock(PAR(timeout_idle));
			chg |= qca_opt_store(so, &tv, sizeof tv);
		} else if (!strcmp(so->strname, "TCP_KEEPIDLE")) {
			int v = (int)PAR(tcp_keepalive_time);
			chg |= qca_opt_store(so, &v, sizeof v);
		} else if (!strcmp(so->strname, "TCP_KEEPCNT")) {
			int v = (int)PAR(tcp_keepalive_probes);
			chg |= qca_opt_store(so, &v, sizeof v);
		} else if (!strcmp(so->strname, "TCP_KEEPINTVL")) {
			int v = (int)PAR(tcp_keepalive_intvl);
			chg |= qca_opt_store(so, &v, sizeof v);
		} else {
			QWRONG("unknown socket option");
		}
	}
	QPTOK(pthread_mutex_unlock(&opt_mtx));
	return (chg);
}

static void
qca_setsockopt(int fd, const struct sock_opt *so)
{
	int r;

	// An error is let through only if QTCP_Check accepts it, for instance because the peer has
	// already gone; another one fails the check.
	r = setsockopt(fd, so->level, so->optname, &so->arg, so->sz);
	if (r != 0)
		QCHECK(QTCP_Check(r));
}

// Acquire and release pair up for flags that live as plain integers in shared structs and are read
// and written by different threads without a lock.
static unsigned
qca_load(const unsigned *p)
{
	return (__atomic_load_n(p, __ATOMIC_ACQUIRE));
}

static void
qca_store(unsigned *p, unsigned v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// sp null: the listen socket itself.
static void
qca_sock_opt_set(struct listen_sock *ls, const struct sess *sp)
{
	// On a listen socket an option is set when its counter moved: with mod 2 and listen_mod 1 it
	// is set and listen_mod becomes 2, and the next pass skips it. On a session it is set only
	// when a test has shown that accepted sockets do not inherit it, which saves system calls per
	// connection.
	struct sock_opt opts[8];
	struct conn_heritage *ch;
	const struct sock_opt *so;
	qxid_t id = sp != NULL ? sp->qxid : qca_noxid;
	int n, fd;

	QCHECK_OBJ_NN(ls, LISTEN_SOCK_MAGIC);
	QCHECK_NN(ls->conn_heritage);
	qca_opt_snapshot(opts);
	fd = sp != NULL ? sp->fd : ls->sock;
	for (n = 0; n < n_sock_opts; n++) {
		so = &opts[n];
		ch = &ls->conn_heritage[n];
		// TCP-level options do not apply to a UNIX domain socket.
		if (so->level == IPPROTO_TCP && ls->uds) {
			QSL(SLT_Debug, id,
			    "sockopt: Not setting incompatible %s for %s=%s",
			    so->strname, ls->name, ls->endpoint);
			continue;
		}
		if (sp != NULL) {
			if (!qca_load(&ch->sess_set)) {
				QSL(SLT_Debug, id,
				    "sockopt: %s may be inherited for %s=%s",
				    so->strname, ls->name, ls->endpoint);
				continue;
			}
		} else if (so->mod == ch->listen_mod) {
			QSL(SLT_Debug, id,
			    "sockopt: Not setting unmodified %s for %s=%s",
			    so->strname, ls->name, ls->endpoint);
			continue;
		}
		QSL(SLT_Debug, id, "sockopt: Setting %s for %s=%s",
		    so->strname, ls->name, ls->endpoint);
		qca_setsockopt(fd, so);
		// Only the listen socket's own state is recorded; a session's setsockopt says nothing
		// about the listener.
		if (sp == NULL)
			ch->listen_mod = so->mod;
	}
}

// Compares what an accepted socket really has with what the listen socket was given. If
// TCP_KEEPIDLE is 600 in the table but reads 7200 here, sess_set becomes 1 and sessions get the
// option explicitly from then on.
static void
qca_sock_opt_test(struct listen_sock *ls, const struct sess *sp)
{
	struct sock_opt opts[8];
	struct conn_heritage *ch;
	const struct sock_opt *so;
	union sock_arg tmp;
	socklen_t l;
	int n, r;

	QCHECK_OBJ_NN(ls, LISTEN_SOCK_MAGIC);
	QCHECK_NN(ls->conn_heritage);
	static_assert(sizeof tmp == 16, "option buffer");
	qca_opt_snapshot(opts);
	for (n = 0; n < n_sock_opts; n++) {
		so = &opts[n];
		ch = &ls->conn_heritage[n];
		if (qca_load(&ch->sess_set)) {
			QSL(SLT_Debug, sp->qxid,
			    "sockopt: Not testing nonhereditary %s for %s=%s",
			    so->strname, ls->name, ls->endpoint);
			continue;
		}
		if (so->level == IPPROTO_TCP && ls->uds) {
			QSL(SLT_Debug, sp->qxid,
			    "sockopt: Not testing incompatible %s for %s=%s",
			    so->strname, ls->name, ls->endpoint);
			continue;
		}
		memset(&tmp, 0, sizeof tmp);
		// getsockopt overwrites the length, so it is reset for each option.
		l = so->sz;
		r = getsockopt(sp->fd, so->level, so->optname, &tmp, &l);
		if (r == 0 && memcmp(&tmp, &so->arg, so->sz)) {
			QSL(SLT_Debug, sp->qxid,
			    "sockopt: Test confirmed %s non heredity for %s=%s",
			    so->strname, ls->name, ls->endpoint);
			qca_store(&ch->sess_set, 1);
		}
		// An option the protocol does not know is no failure here: it just leaves sess_set as it
		// was.
		if (r != 0 && errno != ENOPROTOOPT)
			QCHECK(QTCP_Check(r));
	}
	// One session's sample is enough until the acceptor thread changes an option and asks for
	// another test.
	qca_store(&ls->test_heritage, 0);
}

/*--------------------------------------------------------------------
 * Pacing.
 */

void
qca_pace_raise(void)
{

	// The lock keeps the read, the addition and the store together, so that two failures at once
	// count as two. With an increment of 0.001 and a maximum of 0.05, the pace climbs by a
	// millisecond per failure and stops at 50.
	Lck_Lock(&pace_mtx);
	qca_pace.store(fmin(qca_pace.load(std::memory_order_relaxed) +
	    PAR(acceptor_sleep_incr), PAR(acceptor_sleep_max)),
	    std::memory_order_relaxed);
	Lck_Unlock(&pace_mtx);
}

void
qca_pace_lower(void)
{
	double d;

	// Run for each new session, so the usual case of no pacing avoids the lock.
	if (qca_pace.load(std::memory_order_relaxed) == 0.)
		return;
	Lck_Lock(&pace_mtx);
	d = qca_pace.load(std::memory_order_relaxed) *
	    PAR(acceptor_sleep_decay);
	// Decay alone would approach zero without reaching it. With a factor of 0.9 and an increment
	// of 0.001, 0.0011 becomes 0.00099, which is below the increment and so ends the pacing.
	if (d < PAR(acceptor_sleep_incr))
		d = 0.;
	qca_pace.store(d, std::memory_order_relaxed);
	Lck_Unlock(&pace_mtx);
}

double
qca_pace_get(void)
{
	return (qca_pace.load(std::memory_order_relaxed));
}

static void
qca_pace_wait(void)
{
	double d;

	if (qca_pace.load(std::memory_order_relaxed) == 0.)
		return;
	Lck_Lock(&pace_mtx);
	d = qca_pace.load(std::memory_order_relaxed);
	Lck_Unlock(&pace_mtx);
	// Sleeps after unlocking, so that other workers can still raise or lower the pace meanwhile.
	if (d > 0.)
		QTIM_sleep(d);
}

/*--------------------------------------------------------------------
 * Session building, on the worker that received the accepted socket.
 */

static void
qca_make_session(struct worker *wrk, void *arg)
{
	struct wrk_accept *wa;
	struct listen_sock *ls;
	struct suckaddr *sa;
	struct sess *sp;
	struct req *req;
	unsigned sz;
	char raddr[64], rport[16], laddr[64], lport[16];

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(wa, (struct wrk_accept *)arg, WRK_ACCEPT_MAGIC);
	QCAST_OBJ_NN(ls, wa->acceptlsock, LISTEN_SOCK_MAGIC);
	QCHECK(wa->acceptsock >= 0);

	QTCP_blocking(wa->acceptsock);
	sp = SES_New(wrk->pool);
	wrk->stats->s_sess++;
	sp->t_open = sp->t_idle = QTIM_real();
	sp->qxid = QXID_Get(wrk, QXID_CLIENTMARKER);
	sp->fd = wa->acceptsock;
	// The session owns the descriptor from here on; the copied record must not appear to hold it
	// as well.
	wa->acceptsock = -1;
	sp->listen_sock = ls;

	if (!ls->uds) {
		QCHECK(wa->acceptaddrlen <= qsa_suckaddr_len);
		QCHECK(SES_Reserve_remote_addr(sp, &sa, &sz));
		QCHECK(sz == qsa_suckaddr_len);
		QCHECK_NN(QSA_Build(sa, (const struct sockaddr *)
		    &wa->acceptaddr, wa->acceptaddrlen));
		// The client address starts out as the remote one, sharing its attribute; the server
		// address does the same with the local one below.
		sp->sattr[SA_CLIENT_ADDR] = sp->sattr[SA_REMOTE_ADDR];
		QTCP_name(sa, raddr, sizeof raddr, rport, sizeof rport);
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_IP, raddr));
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_PORT, rport));

		QCHECK(SES_Reserve_local_addr(sp, &sa, &sz));
		// Asked of the connection, not the listener: a socket listening on a wildcard address only
		// has a definite local address once accepted.
		QCHECK_NN(QSA_getsockname(sp->fd, sa, sz));
		sp->sattr[SA_SERVER_ADDR] = sp->sattr[SA_LOCAL_ADDR];
		QTCP_name(sa, laddr, sizeof laddr, lport, sizeof lport);
	} else {
		QCHECK(SES_Reserve_remote_addr(sp, &sa, &sz));
		// A UNIX domain peer has no IP address or port, so a placeholder fills all four address
		// attributes and the log line keeps its number of fields.
		QCHECK_Z(SES_Set_remote_addr(sp, bogo_ip));
		sp->sattr[SA_CLIENT_ADDR] = sp->sattr[SA_REMOTE_ADDR];
		sp->sattr[SA_LOCAL_ADDR] = sp->sattr[SA_REMOTE_ADDR];
		sp->sattr[SA_SERVER_ADDR] = sp->sattr[SA_REMOTE_ADDR];
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_IP, "0.0.0.0"));
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_PORT, "0"));
		strcpy(raddr, "0.0.0.0");
		strcpy(laddr, "0.0.0.0");
		strcpy(rport, "0");
		strcpy(lport, "0");
	}

	QCHECK_OBJ_NN(ls->transport, TRANSPORT_MAGIC);
	QSL(SLT_Begin, sp->qxid, "sess 0 %s", ls->transport->name);
	QSL(SLT_SessOpen, sp->qxid, "%s %s %s %s %s %.6f %d", raddr, rport,
	    ls->name, laddr, lport, sp->t_open, sp->fd);

	// A connection that got as far as a session is the sign that the shortage is easing.
	qca_pace_lower();
	wrk->stats->sess_conn++;

	// The test comes first, so that an option it finds missing is set on this very session by the
	// call after it.
	if (qca_load(&ls->test_heritage))
		qca_sock_opt_test(ls, sp);
	qca_sock_opt_set(ls, sp);

	req = Req_New(sp);
	QCHECK_NN(req->htc);
	req->htc->rfd = &sp->fd;
	SES_SetTransport(wrk, sp, req, ls->transport);
	// The wrk_accept copy was kept on the worker's workspace by the pool,
	// which rolls that back when the worker next goes idle.
}

/*--------------------------------------------------------------------
 * Accept tasks.
 */

static int
qca_sock(const struct listen_sock *ls)
{
	// The descriptor is replaced by -2 at shutdown while accept tasks are running, hence the
	// atomic load on each use.
	return (__atomic_load_n(&ls->sock, __ATOMIC_ACQUIRE));
}

// Counts a failed accept() by cause and in the total, and logs it. err is passed in because the
// calls in between may change errno.
static void
qca_accept_fail(struct worker *wrk, const struct listen_sock *ls, int err)
{
	char laddr[64], lport[16];
	int raise = 1;

	switch (err) {
	case EBADF:
		wrk->stats->sess_fail_ebadf++;
		break;
	case ENOMEM:
	case ENOBUFS:
		wrk->stats->sess_fail_enomem++;
		break;
	case EMFILE:
		wrk->stats->sess_fail_emfile++;
		break;
	case ECONNABORTED:
		wrk->stats->sess_fail_econnaborted++;
		// A client that gave up, or a signal, is no lack of resources: slowing down would only
		// delay the other clients.
		raise = 0;
		break;
	case EINTR:
		wrk->stats->sess_fail_eintr++;
		raise = 0;
		break;
	default:
		wrk->stats->sess_fail_other++;
		break;
	}
	if (raise)
		qca_pace_raise();
	wrk->stats->sess_fail++;
	if (ls->uds) {
		strcpy(laddr, "0.0.0.0");
		strcpy(lport, "0");
	} else {
		QTCP_myname(qca_sock(ls), laddr, sizeof laddr, lport,
		    sizeof lport);
	}
	QSL(SLT_SessError, qca_noxid, "%s %s %s %d %d \"%s\"", ls->name,
	    laddr, lport, qca_sock(ls), err, strerror(err));
	(void)Pool_TrySumstat(wrk);
}

// Accepts until a connection falls to this worker itself; then it queues the accept task again and
// returns to build the session. While other workers take the connections, it stays in the loop.
static void
qca_accept_task(struct worker *wrk, void *arg)
{
	struct poolsock *ps;
	struct listen_sock *ls;
	struct wrk_accept wa;
	struct pool *pp;
	int i, err;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(ps, (struct poolsock *)arg, POOLSOCK_MAGIC);
	QCAST_OBJ_NN(ls, ps->lsock, LISTEN_SOCK_MAGIC);
	pp = ps->pool;
	QCHECK_OBJ_NN(pp, POOL_MAGIC);

	while (!pool_accepting.load(std::memory_order_acquire))
		QTIM_sleep(.1);
	// A reference kept through an accept() of unknown length would stay held for as long as no
	// client comes.
	if (wrk->wpriv != NULL && wrk->wpriv->qcl != NULL)
		QCL_Rel(&wrk->wpriv->qcl);
	// This thread may block in accept() for as long as no client comes:
	// the counts of the session it last served go to the main counters
	// now, not when the next client arrives.
	Pool_Sumstat(wrk);

	while (!pool_dying(pp)) {
		memset(&wa, 0, sizeof wa);
		wa.magic = WRK_ACCEPT_MAGIC;
		wa.acceptlsock = ls;

		qca_pace_wait();

		do {
			// accept() overwrites the length with that of the peer's address, so each attempt
			// needs the full size again.
			wa.acceptaddrlen = sizeof wa.acceptaddr;
			i = accept(qca_sock(ls),
			    (struct sockaddr *)&wa.acceptaddr,
			    &wa.acceptaddrlen);
			// Saved at once, before pool_dying or a log call can change it.
			err = errno;
		} while (i < 0 && err == EAGAIN && !pool_dying(pp));

		if (i < 0) {
			if (pool_dying(pp))
				break;
			// Shut down, not failing: without the sleep the loop would spin on a descriptor that
			// can only give errors, and these are not counted.
			if (qca_sock(ls) == -2) {
				QTIM_sleep(2.);
				continue;
			}
			qca_accept_fail(wrk, ls, err);
			continue;
		}

		wa.acceptsock = i;
		// Nonzero when another worker has taken the session, zero when this one will run it. The
		// pool copies wa, so the local record can be reused in the next round.
		if (Pool_Task_Arg(wrk, TASK_QUEUE_REQ, qca_make_session, &wa,
		    sizeof wa)) {
			if (pool_dying(pp))
				break;
			if (DO_DEBUG(DBG_SLOW_ACCEPTOR)) {
				QTIM_sleep(2.);
				if (pool_dying(pp))
					break;
			}
			continue;
		}
		// This worker builds the session next; another picks the
		// accept task up again later.
		if (pool_dying(pp))
			break;
		// Without this the pool would stop accepting on this socket. From here another worker may
		// run the task and free ps, so it is not touched again.
		QCHECK_Z(Pool_Task(pp, &ps->task, TASK_QUEUE_QCA));
		return;
	}

	QSL(SLT_Debug, qca_noxid, "XXX Accept thread dies %p", (void *)ps);
	Lck_Lock(&pp->mtx);
	// Removing an entry that QCA_DestroyPool has already taken off would corrupt the list.
	if (ps->linked)
		QTAILQ_REMOVE(&pp->poolsocks, ps, list);
	Lck_Unlock(&pp->mtx);
	QFINI_OBJ(ps);
	free(ps);
}

// Gives the pool one accept task for each listen socket.
void
QCA_NewPool(struct pool *pp)
{
	struct listen_sock *ls;
	struct poolsock *ps;

	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QTAILQ_FOREACH(ls, &heritage.socks, list) {
		QCHECK_OBJ_NN(ls, LISTEN_SOCK_MAGIC);
		ps = (struct poolsock *)calloc(1, sizeof *ps);
		QMISSING_NN(ps);
		ps->magic = POOLSOCK_MAGIC;
		ps->lsock = ls;
		ps->task.func = qca_accept_task;
		ps->task.priv = ps;
		ps->pool = pp;
		Lck_Lock(&pp->mtx);
		QTAILQ_INSERT_TAIL(&pp->poolsocks, ps, list);
		ps->linked = 1;
		Lck_Unlock(&pp->mtx);
		// Comes after the linking, since the task may start at once and, in a dying pool, unlink
		// and free ps.
		QCHECK_Z(Pool_Task(pp, &ps->task, TASK_QUEUE_QCA));
	}
}

// A task may see the pool dying and free its poolsock at any time, so both
// sides unlink under the pool's lock.
void
QCA_DestroyPool(struct pool *pp)
{
	// Only empties the list; the memory is left to the tasks, which may still be blocked in
	// accept() with a pointer to it.
	struct poolsock *ps;

	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	Lck_Lock(&pp->mtx);
	while (!QTAILQ_EMPTY(&pp->poolsocks)) {
		ps = QTAILQ_FIRST(&pp->poolsocks);
		QCHECK_OBJ_NN(ps, POOLSOCK_MAGIC);
		QTAILQ_REMOVE(&pp->poolsocks, ps, list);
		ps->linked = 0;
	}
	Lck_Unlock(&pp->mtx);
}

static void
qca_pool_made(struct pool *pp, unsigned pool_no)
{
	(void)pool_no;
	QCA_NewPool(pp);
}

// The hooks through which the creation and the end of a pool reach the acceptor.
const struct pool_part QCA_pool_part = {
	.made =		qca_pool_made,
	.kill =		QCA_DestroyPool,
};

/*--------------------------------------------------------------------
 * The acceptor thread.
 */

static void
qca_postel(void)
{
	// Copies the feature bit to where the time code reads it; a lone flag that orders no other
	// data, so relaxed is enough.
	__atomic_store_n(&QTIM_postel,
	    (unsigned)FEATURE(FEATURE_HTTP_DATE_POSTEL),
	    __ATOMIC_RELAXED);
}

// Started by "start". Opens the gate for the accept tasks, then about once a second applies
// changed parameters to the listen sockets and updates the uptime.
static void *
qca_acct(void *arg)
{
	struct listen_sock *ls;
	qtim_real t0;

	(void)arg;
	THR_SetName("cache-acceptor");
	THR_Init();
	t0 = QTIM_real();
	__atomic_store_n(&QSC_C_main->uptime, 0, __ATOMIC_RELAXED);
	pool_accepting.store(1, std::memory_order_release);
	qca_postel();

	while (1) {
		QTIM_sleep(1.);
		if (qca_sock_opt_init()) {
			// Keeps each descriptor open between the check for -2 and the setsockopt calls.
			QPTOK(pthread_mutex_lock(&shut_mtx));
			QTAILQ_FOREACH(ls, &heritage.socks, list) {
				if (qca_sock(ls) == -2)
					continue;
				QCHECK(qca_sock(ls) > 0);
				qca_sock_opt_set(ls, NULL);
				// New values need a new test: an inherited default may have equalled the old value
				// but not this one.
				qca_store(&ls->test_heritage, 1);
			}
			QPTOK(pthread_mutex_unlock(&shut_mtx));
		}
		__atomic_store_n(&QSC_C_main->uptime,
		    (uint64_t)(QTIM_real() - t0), __ATOMIC_RELAXED);
		qca_postel();
	}
	return (NULL);
}

/*--------------------------------------------------------------------
 * CLI.
 */

static void
ccf_start(struct cli *cli, const char * const *av, void *priv)
{
	// Per socket the order is listen, heritage records, options. The thread that lets accept tasks
	// through is created only after the last socket succeeded, so a failure midway leaves them
	// waiting.
	struct listen_sock *ls;

	(void)av;
	(void)priv;

	// Setting the sockets up twice would trip over what the first run
	// left; refuse instead of panicking the worker.
	if (qca_started.exchange(1)) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli, "Acceptor already started");
		return;
	}

	(void)qca_sock_opt_init();

	QTAILQ_FOREACH(ls, &heritage.socks, list) {
		QCHECK_OBJ_NN(ls, LISTEN_SOCK_MAGIC);
		QCHECK_OBJ_NN(ls->transport, TRANSPORT_MAGIC);
		QCHECK(ls->sock > 0);

		if (PAR(tcp_fastopen) &&
		    QTCP_fastopen(ls->sock, (int)PAR(listen_depth)))
			QSL(SLT_Error, qca_noxid,
			    "Kernel TCP Fast Open: sock=%d, errno=%d %s",
			    ls->sock, errno, strerror(errno));
		if (listen(ls->sock, (int)PAR(listen_depth))) {
			QCLI_SetResult(cli, CLIS_CANT);
			QCLI_Out(cli, "Listen failed on socket '%s': %s",
			    ls->endpoint, strerror(errno));
			return;
		}
		QCHECK(ls->conn_heritage == NULL);
		// Zeroed, so that no option counts as set on the listener and none as known to be lost on
		// accept.
		ls->conn_heritage = (struct conn_heritage *)calloc(
		    (size_t)n_sock_opts, sizeof *ls->conn_heritage);
		QMISSING_NN(ls->conn_heritage);
		qca_store(&ls->test_heritage, 1);
		qca_sock_opt_set(ls, NULL);
		if (PAR(accept_filter) && QTCP_filter_http(ls->sock))
			QSL(SLT_Error, qca_noxid,
			    "Kernel filtering: sock=%d, errno=%d %s",
			    ls->sock, errno, strerror(errno));
	}

	QPTOK(pthread_create(&qca_thread, NULL, qca_acct, NULL));
	// Set only once the thread exists: "debug.listen_address" relies on it to know that its wait
	// for pool_accepting will end.
	qca_listening.store(1, std::memory_order_release);
}

static void
ccf_listen_address(struct cli *cli, const char * const *av, void *priv)
{
	struct listen_sock *ls;
	char h[64], p[16];

	(void)av;
	(void)priv;

	// Waiting here without a running acceptor would hold the only
	// thread that could start it.
	if (!qca_listening.load(std::memory_order_acquire)) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli, "Acceptor not started");
		return;
	}
	while (!pool_accepting.load(std::memory_order_acquire))
		QTIM_sleep(.1);
	QPTOK(pthread_mutex_lock(&shut_mtx));
	QTAILQ_FOREACH(ls, &heritage.socks, list) {
		// A UNIX domain socket has a path and no port; the dash keeps three fields on each line.
		if (ls->uds) {
			QCLI_Out(cli, "%s %s -\n", ls->name, ls->endpoint);
		} else {
			QTCP_myname(qca_sock(ls), h, sizeof h, p, sizeof p);
			QCLI_Out(cli, "%s %s %s\n", ls->name, h, p);
		}
	}
	QPTOK(pthread_mutex_unlock(&shut_mtx));
}

static struct cli_proto qca_cmds[] = {
	{ CLICMD_SERVER_START, "", ccf_start, NULL, NULL, 0, {} },
	{ CLICMD_DEBUG_LISTEN_ADDRESS, "d", ccf_listen_address, NULL, NULL,
	    0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

void
QCA_Init(void)
{

	CLI_AddFuncs(qca_cmds);
	// Must come before the first accept task or session, as both may take this lock.
	Lck_New(&pace_mtx, lck_qcapace);
}

void
QCA_Shutdown(void)
{
	struct listen_sock *ls;
	int i;

	QPTOK(pthread_mutex_lock(&shut_mtx));
	QTAILQ_FOREACH(ls, &heritage.socks, list) {
		i = qca_sock(ls);
		// Marked before the close, so that a task whose accept() then fails finds -2 instead of
		// counting an error, and no new call picks up a number the system may give to another
		// file.
		__atomic_store_n(&ls->sock, -2, __ATOMIC_RELEASE);
		// A second shutdown finds -2 here and closes nothing.
		if (i >= 0)
			(void)close(i);
	}
	QPTOK(pthread_mutex_unlock(&shut_mtx));
}
