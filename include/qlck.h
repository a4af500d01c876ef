/*
 * Code: bin/quorland/cache/cache_lck.cc
 *
 * Counted locks: error-checking mutexes that know their holder, count their
 * use per lock class and can trace the order in which a thread takes them. */
#ifndef QLCK_H
#define QLCK_H

#include <pthread.h>

#include "qas.h"
#include "qlck-t.h"
#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QSC_lck;
struct qsc_seg;

/* The worker's lock classes in creation order: X(class name). */
#define LCK_CLASSES(X)							\
	X(ban)								\
	X(rerazad)							\
	X(cli)								\
	X(director)							\
	X(exp)								\
	X(hcb)								\
	X(lru)								\
	X(mempool)							\
	X(objhdr)							\
	X(perpool)							\
	X(pipestat)							\
	X(probe)							\
	X(sess)								\
	X(conn_pool)							\
	X(qbe)								\
	X(qcapace)							\
	X(qcl)								\
	X(qxid)								\
	X(waiter)							\
	X(wq)								\
	X(wstat)

/* Each class's counter block, set by LCK_Init: lck_ban, lck_cli ... */
#define LCK__CLASS_DECL(n)	extern struct QSC_lck *lck_##n;
LCK_CLASSES(LCK__CLASS_DECL)
#undef LCK__CLASS_DECL

/* Accepts a lock whose priv is null, a class and a name (both non-null; the
 * name must outlive the lock); creates the lock. */
void Lck__New(struct lock *lck, struct QSC_lck *st, const char *w);
/* Accepts an existing lock that nobody holds; destroys it, clears priv. */
void Lck_Delete(struct lock *lck);
/* Accepts a lock the caller does not hold and the caller's function and
 * line; takes the lock, blocking. */
void Lck__Lock(struct lock *lck, const char *func, int line);
/* Accepts a lock the caller holds; releases it. */
void Lck__Unlock(struct lock *lck, const char *func, int line);
/* Accepts a lock; returns 0 when it was taken, EBUSY when another holds it. */
int Lck__Trylock(struct lock *lck, const char *func, int line);
/* Accepts a lock; returns non-zero while any thread holds it (an unlocked
 * read, for assertions). */
int Lck__Held(const struct lock *lck);
/* Accepts a held lock; returns non-zero when the caller holds it. */
int Lck__Owned(const struct lock *lck);

/* Accepts a condition, a lock the caller holds and an absolute real time
 * (infinity: no limit); waits for a signal or the time. Returns 0, EINTR or
 * ETIMEDOUT, always with the lock held again. */
int Lck_CondWaitUntil(pthread_cond_t *cond, struct lock *lck, qtim_real when);
/* The same without a time limit; returns 0. */
int Lck_CondWait(pthread_cond_t *cond, struct lock *lck);
/* The same with a relative limit: infinity, or 0 to 3600 seconds (at least
 * a millisecond is waited). */
int Lck_CondWaitTimeout(pthread_cond_t *cond, struct lock *lck,
    qtim_dur timeout);

/* Accepts the address for the class's counter segment (or null) and the
 * class name; returns the class's counter block in the "lck" set. */
struct QSC_lck *Lck_CreateClass(struct qsc_seg **sg, const char *name);
/* Accepts the address of a class's counter segment; removes the class. */
void Lck_DestroyClass(struct qsc_seg **sg);

/* Creates the worker's lock classes (LCK_CLASSES). */
void LCK_Init(void);

/* The forms callers use: a class is named by its pointer, which also names
 * the lock ("lck_cli"); operations carry the caller's function and line. */
#define Lck_New(l, c)		Lck__New(l, c, #c)
#define Lck_Lock(l)		Lck__Lock(l, __func__, __LINE__)
#define Lck_Unlock(l)		Lck__Unlock(l, __func__, __LINE__)
#define Lck_Trylock(l)		Lck__Trylock(l, __func__, __LINE__)
#define Lck_AssertHeld(l)	QCHECK(Lck__Held(l))
#define Lck_AssertOwned(l)	QCHECK(Lck__Owned(l))

#ifdef __cplusplus
}
#endif

#endif /* QLCK_H */
