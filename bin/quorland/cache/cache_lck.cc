// Counted locks: error-checking mutexes with their holder, per-class counters
// in shared memory, and the optional lock-order trace ("witness").
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qas.h"
#include "qlck.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"

#include "cache/cache_par.h"

// Wraps a pthread mutex in an ilck that records who holds it, so that release by another thread or
// deletion while held trips a check. Lck__New hangs the ilck on lock->priv, where later calls find
// it. The holder is set after the mutex is taken and cleared before it is released; a condition
// wait does likewise around its sleep. Counters belong to a lock class, while with witness
// debugging each thread keeps its own text chain of acquisitions.
struct ilck {
	unsigned		magic;
#define ILCK_MAGIC		0x7b86c8a5
	int			held;
	pthread_mutex_t		mtx;
	pthread_t		owner;
	// Kept as a pointer, not copied, so the name must outlive the lock.
	const char		*w;
	struct QSC_lck		*stat;
};

// Null until LCK_Init runs, and Lck__New rejects a null counter block, so no lock can be made with
// one of these before that.
#define LCK__CLASS_DEF(n)	struct QSC_lck *lck_##n;
LCK_CLASSES(LCK__CLASS_DEF)
#undef LCK__CLASS_DEF

// The chain of held locks is diagnostic only; bounding it keeps a thread
// that leaks locks from growing it without end.
#define WITNESS_SIZE	1024

/*--------------------------------------------------------------------*/

// Class counters are shared by every lock of the class and read by other
// processes; a lost increment between two locks of a class is acceptable,
// a torn word is not.
static inline void
ctr_inc(uint64_t *c)
{
	std::atomic_ref<uint64_t> a(*c);

	// Two threads that both load 7 both store 8, which is the accepted loss; in return no atomic
	// add is paid for.
	a.store(a.load(std::memory_order_relaxed) + 1,
	    std::memory_order_relaxed);
}

// held and owner are written by the holder only, but read by anybody.
static inline void
set_holder(struct ilck *il, int held, pthread_t owner)
{
	std::atomic_ref<pthread_t>(il->owner).store(owner,
	    std::memory_order_relaxed);
	std::atomic_ref<int>(il->held).store(held, std::memory_order_relaxed);
}

static inline int
get_held(const struct ilck *il)
{
	return (std::atomic_ref<int>(const_cast<int &>(il->held)).load(
	    std::memory_order_relaxed));
}

static inline bool
caller_owns(const struct ilck *il)
{
	pthread_t o = std::atomic_ref<pthread_t>(
	    const_cast<pthread_t &>(il->owner)).load(std::memory_order_relaxed);

	// Relaxed loads are enough here: a thread finds its own id only if it stored it itself, and it
	// sees its own writes in order.
	return (pthread_equal(o, pthread_self()) != 0);
}

static struct ilck *
lck_priv(const struct lock *lck)
{
	struct ilck *il;

	QCHECK_NN(lck);
	QCAST_OBJ_NN(il, static_cast<struct ilck *>(lck->priv), ILCK_MAGIC);
	return (il);
}

static void
witness_log(const char *fmt, ...)
{
	static const qxid_t no_xid = { 0 };
	va_list ap;

	va_start(ap, fmt);
	QSLv(SLT_Witness, no_xid, fmt, ap);
	va_end(ap);
}

/*--------------------------------------------------------------------*/

static char *
witness_text(void)
{
	char *p;

	p = static_cast<char *>(pthread_getspecific(witness_key));
	if (p == NULL) {
		p = static_cast<char *>(calloc(1, WITNESS_SIZE));
		QCHECK_NN(p);
		QPTOK(pthread_setspecific(witness_key, p));
	}
	return (p);
}

static void
Lck_Witness_Lock(const struct ilck *il, const char *func, int line,
    const char *attempt)
{
	char lbuf[10], *p, *q;
	size_t len, need;
	int was_empty;

	QCHECK(snprintf(lbuf, sizeof lbuf, "%d", line) < (int)sizeof lbuf);
	p = witness_text();
	was_empty = (*p == '\0');
	len = strlen(p);
	need = 1 + strlen(il->w) + strlen(attempt) + 1 + strlen(func) + 1 +
	    strlen(lbuf);
	// Drop the oldest entries until the new one fits; an entry too long
	// on its own is cut by the formatter below.
	while (len > 0 && len + need >= WITNESS_SIZE) {
		// Each entry starts with a blank, so the search from p + 1 finds the start of the second
		// entry; the tail from there, with its NUL, moves to the front.
		q = strchr(p + 1, ' ');
		if (q == NULL) {
			len = 0;
			*p = '\0';
			break;
		}
		len -= pdiff(p, q);
		memmove(p, q, len + 1);
	}
	(void)snprintf(p + len, WITNESS_SIZE - len, " %s%s,%s,%s",
	    il->w, attempt, func, lbuf);
	// A first lock shows no order. The chain is logged before the mutex is taken, so the trace is
	// out even if the thread then deadlocks.
	if (!was_empty)
		witness_log("%s", p);
}

static void
Lck_Witness_Unlock(const struct ilck *il)
{
	const char *removed;
	size_t wl;
	char *p, *q;

	p = static_cast<char *>(pthread_getspecific(witness_key));
	if (p == NULL)
		return;
	q = strrchr(p, ' ');
	if (q != NULL) {
		*q = '\0';
		removed = q + 1;
	} else
		removed = p;
	// Entries hold the name and then '?' or ','; a bare prefix match
	// would take "lck_a" for the entry of "lck_ab".
	wl = strlen(il->w);
	if (strncmp(removed, il->w, wl) == 0 &&
	    (removed[wl] == ',' || removed[wl] == '?'))
		return;
	// With the chain " lck_a,f,10 lck_b,g,20", releasing lck_a first cuts the lck_b entry and logs
	// "Unlock lck_a @ lck_b,g,20 < lck_a,f,10>".
	witness_log("Unlock %s @ %s <%s>", il->w, removed, p);
}

/*--------------------------------------------------------------------*/

void
Lck__Lock(struct lock *lck, const char *func, int line)
{
	struct ilck *il;
	// EBUSY as start value sends the normal case straight to the blocking lock; with DBG_LCK a
	// trylock comes first, to learn whether the lock was contended.
	int r = EBUSY, contended = 0;

	il = lck_priv(lck);
	if (DO_DEBUG(DBG_WITNESS))
		Lck_Witness_Lock(il, func, line, "");
	if (DO_DEBUG(DBG_LCK)) {
		r = pthread_mutex_trylock(&il->mtx);
		QCHECK(r == 0 || r == EBUSY);
		if (r == EBUSY)
			contended = 1;
	}
	if (r != 0)
		QPTOK(pthread_mutex_lock(&il->mtx));
	QCHECK_Z(il->held);
	if (contended)
		ctr_inc(&il->stat->dbg_busy);
	ctr_inc(&il->stat->locks);
	set_holder(il, 1, pthread_self());
}

void
Lck__Unlock(struct lock *lck, const char *func, int line)
{
	struct ilck *il;

	(void)func;
	(void)line;
	il = lck_priv(lck);
	QCHECK(caller_owns(il));
	QCHECK_NN(il->held);
	// Clear the owner too, so a stale pthread_t cannot pass for us later.
	set_holder(il, 0, pthread_t());
	// Released after the holder is cleared: once the mutex is free another thread may record
	// itself, and a later clear would wipe that out.
	QPTOK(pthread_mutex_unlock(&il->mtx));
	if (DO_DEBUG(DBG_WITNESS))
		Lck_Witness_Unlock(il);
}

int
Lck__Trylock(struct lock *lck, const char *func, int line)
{
	struct ilck *il;
	int r;

	il = lck_priv(lck);
	if (DO_DEBUG(DBG_WITNESS))
		Lck_Witness_Lock(il, func, line, "?");
	r = pthread_mutex_trylock(&il->mtx);
	QCHECK(r == 0 || r == EBUSY);
	if (r == 0) {
		QCHECK_Z(il->held);
		set_holder(il, 1, pthread_self());
		ctr_inc(&il->stat->locks);
	} else if (DO_DEBUG(DBG_LCK))
		ctr_inc(&il->stat->dbg_try_fail);
	return (r);
}

int
Lck__Held(const struct lock *lck)
{
	return (get_held(lck_priv(lck)));
}

int
Lck__Owned(const struct lock *lck)
{
	const struct ilck *il;

	il = lck_priv(lck);
	QCHECK(get_held(il));
	return (caller_owns(il));
}

/*--------------------------------------------------------------------*/

int
Lck_CondWaitUntil(pthread_cond_t *cond, struct lock *lck, qtim_real when)
{
	struct timespec ts;
	struct ilck *il;

	QCHECK_NN(cond);
	il = lck_priv(lck);
	QCHECK_NN(il->held);
	QCHECK(caller_owns(il));
	// The wait releases the mutex, and the next thread to lock it checks that held is 0.
	std::atomic_ref<int>(il->held).store(0, std::memory_order_relaxed);

	if (isinf(when) && when > 0) {
		errno = pthread_cond_wait(cond, &il->mtx);
		QCHECK_Z(errno);
	} else {
		// An absolute time is wanted; a plain duration such as 5 fails here.
		QCHECK(when > 1e9);
		ts = QTIM_timespec(when);
		QCHECK(ts.tv_nsec >= 0 && ts.tv_nsec <= 999999999);
		errno = pthread_cond_timedwait(cond, &il->mtx, &ts);
		QCHECK(errno == 0 || errno == ETIMEDOUT || errno == EINTR);
	}
	// The mutex is ours again even after a timeout, so the holder is restored either way. A return
	// of 0 can be a spurious wakeup, so callers must retest their condition.
	QCHECK_Z(il->held);
	set_holder(il, 1, pthread_self());
	return (errno);
}

int
Lck_CondWait(pthread_cond_t *cond, struct lock *lck)
{
	return (Lck_CondWaitUntil(cond, lck, INFINITY));
}

int
Lck_CondWaitTimeout(pthread_cond_t *cond, struct lock *lck, qtim_dur timeout)
{
	if (isinf(timeout) && timeout > 0)
		return (Lck_CondWaitUntil(cond, lck, INFINITY));
	QCHECK(timeout >= 0);
	QCHECK(timeout <= 3600);
	// The relative timeout becomes an absolute deadline; a timeout of 0 waits up to one
	// millisecond.
	return (Lck_CondWaitUntil(cond, lck,
	    QTIM_real() + fmax(timeout, 0.001)));
}

/*--------------------------------------------------------------------*/

void
Lck__New(struct lock *lck, struct QSC_lck *st, const char *w)
{
	struct ilck *il;

	QCHECK_NN(lck);
	QCHECK_NN(st);
	QCHECK_NN(w);
	QCHECK(lck->priv == NULL);
	il = static_cast<struct ilck *>(calloc(1, sizeof *il));
	QCHECK_NN(il);
	ctr_inc(&st->creat);
	il->stat = st;
	il->magic = ILCK_MAGIC;
	il->w = w;
	// With an error-checking mutex, a holder that locks again gets an error, which QPTOK catches,
	// instead of hanging.
	QPTOK(pthread_mutex_init(&il->mtx, &mtxattr_errorcheck));
	lck->priv = il;
}

void
Lck_Delete(struct lock *lck)
{
	struct ilck *il;

	QCHECK_NN(lck);
	QCHECK_NN(lck->priv);
	il = static_cast<struct ilck *>(lck->priv);
	// Detached first, so a later use finds null and the same lock can be set up again.
	lck->priv = NULL;
	QCHECK_OBJ(il, ILCK_MAGIC);
	QCHECK_Z(get_held(il));
	ctr_inc(&il->stat->destroy);
	QPTOK(pthread_mutex_destroy(&il->mtx));
	QFINI_OBJ(il);
	free(il);
}

struct QSC_lck *
Lck_CreateClass(struct qsc_seg **sg, const char *name)
{
	QCHECK_NN(name);
	return (QSC_lck_New(NULL, sg, "%s", name));
}

void
Lck_DestroyClass(struct qsc_seg **sg)
{
	QCHECK_NN(sg);
	QSC_lck_Destroy(sg);
}

void
LCK_Init(void)
{
#define LCK__CLASS_INIT(n)	lck_##n = Lck_CreateClass(NULL, #n);
	LCK_CLASSES(LCK__CLASS_INIT)
#undef LCK__CLASS_INIT
}
