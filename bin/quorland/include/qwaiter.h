/*
 * Code: bin/quorland/waiter/waiter*.cc
 *
 * Waiters: idle connections parked with a deadline and watched by one thread
 * per pool, which calls each parked record back exactly once. */
#ifndef QWAITER_H
#define QWAITER_H

#include <stddef.h>

#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct waiter;
struct waited;

#ifdef __cplusplus
#  define QWAITER__ASSERT(name, cond)	static_assert(cond, #name)
#else
#  define QWAITER__ASSERT(name, cond)	\
	typedef char qwaiter__assert_##name[(cond) ? 1 : -1]
#endif

/* Why a record is called back. */
enum wait_event {
	WAITER_REMCLOSE = 0,	/* the peer closed */
	WAITER_TIMEOUT = 1,	/* the deadline passed */
	WAITER_ACTION = 2,	/* there is something to read */
	WAITER_CLOSE = 3	/* produced by no implementation */
};

typedef void waiter_handle_f(struct waited *, enum wait_event, qtim_real now);

/* Owned by the parker; the waiter borrows it from Wait_Enter until its one
 * callback.  The deadline is idle + tmo. */
struct waited {
	unsigned		magic;
#define WAITED_MAGIC		0x1743992d
	int			fd;
	unsigned		idx;
	void			*priv1;
	void			*priv2;
	waiter_handle_f		*func;
	qtim_dur		tmo;
	qtim_real		idle;
};

QWAITER__ASSERT(waited_size, sizeof(struct waited) == 56);

typedef void waiter_init_f(struct waiter *);
typedef void waiter_fini_f(struct waiter *);
typedef int waiter_enter_f(void *priv, struct waited *);
typedef void waiter_inject_f(const struct waiter *, struct waited *);

/* One constant table per implementation. */
struct waiter_impl {
	const char		*name;
	waiter_init_f		*init;
	waiter_fini_f		*fini;
	waiter_enter_f		*enter;
	waiter_inject_f		*inject;
	size_t			size;
};

extern const struct waiter_impl waiter_epoll;
extern const struct waiter_impl waiter_poll;

/* The implementation chosen in the manager and inherited by the worker;
 * null until one is chosen. */
extern const struct waiter_impl *waiter;

/* Returns a new waiter of the chosen implementation with its thread
 * running.  Failure asserts. */
struct waiter *Waiter_New(void);

/* Accepts the address of a waiter pointer (cleared); waits until every
 * record entered has been called back, stops its thread and frees it. */
void Waiter_Destroy(struct waiter **wp);

/* Returns the chosen implementation's name, or "(No Waiter?)". */
const char *Waiter_GetName(void);

/* Accepts a waiter and a record with its magic, fd > 0, func, tmo and idle
 * set; returns 0 when the waiter took it (one callback will follow), else
 * non-zero and the caller still owns the record. */
int Wait_Enter(struct waiter *w, struct waited *wp);

/* Accepts a waiter; returns the number of records entered and not yet
 * called back (a pool is destroyed with its waiter only at 0). */
unsigned Wait_Held(const struct waiter *w);

#ifdef __cplusplus
}
#endif

#endif /* QWAITER_H */
