/*
 * Code: lib/libquorlan/qev.cc
 *
 * Single-threaded event loop over poll(2): descriptor readiness, timers and
 * signals, for the manager and the test driver. */
#ifndef QEV_H
#define QEV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qev;
struct qev_root;

/* Called with what = -1 for a signal, 0 for a timer, else the poll bits.
 * 0 keeps the event; anything else stops and frees it, and a negative value
 * also becomes the result of the pass. */
typedef int qev_cb_f(struct qev *e, int what);

struct qev {
	uint32_t		magic;
#define QEV_MAGIC		0x46bbd419
	const char		*name;
	int			fd;
	unsigned		fd_flags;
	unsigned		fd_events;
	int			sig;
	unsigned		sig_flags;
	double			timeout;
	qev_cb_f		*callback;
	void			*priv;

	/* The loop's own bookkeeping. */
	double			__when;
	unsigned		__binheap_idx;
	unsigned		__privflags;
	struct qev_root		*__qevb;
};

#define QEV_ROOT_MAGIC		0x477bcf3d

/* A loop owned by the calling thread; null when memory is short. */
struct qev_root *QEV_New(void);

/* Releases every event still started (freeing them) and the loop; clears
 * *pqevb. */
void QEV_Destroy(struct qev_root **pqevb);

/* A zeroed event with fd -1, to be released with free(3) by its user unless
 * the loop frees it; null when memory is short. */
struct qev *QEV_Alloc(void);

/* Starts e in the loop: 0; ENOMEM when the signal number is beyond the
 * signal table; EBUSY when another event holds the signal. */
int QEV_Start(struct qev_root *qevb, struct qev *e);

/* Stops a started event; the user keeps the memory. A signal gets back the
 * disposition it had before the event started. */
void QEV_Stop(struct qev_root *qevb, struct qev *e);

/* One pass: 1 to go on, 0 when nothing is left to wait for, -1 when poll(2)
 * failed, or a negative callback result. */
int QEV_Once(struct qev_root *qevb);

/* Runs passes while they return 1; returns the first other result. */
int QEV_Loop(struct qev_root *qevb);

#ifdef __cplusplus
}
#endif

#endif /* QEV_H */
