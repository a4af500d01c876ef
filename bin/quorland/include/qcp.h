/*
 * Code: bin/quorland/cache/cache_conn_pool.cc
 *
 * Backend connection pools: idle connections to one endpoint kept for
 * reuse, shared by every backend and probe with the same endpoint. */
#ifndef QCP_H
#define QCP_H

#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct conn_pool;
struct pfd;
struct qrt_endpoint;
struct qsb;
struct suckaddr;
struct worker;

/* Handle states. */
#define PFD_STATE_AVAIL		(1 << 0)	/* idle, watched by the waiter */
#define PFD_STATE_USED		(1 << 1)	/* held by a fetch alone */
#define PFD_STATE_STOLEN	(1 << 2)	/* held, still watched */
#define PFD_STATE_CLEANUP	(1 << 3)	/* shut down, still watched */

/* Start-up: creates the connection-pool lock. */
void QCP_Init(void);

/* Accepts a valid endpoint and a non-null ident; returns the pool of that
 * key with one more reference, made when there is none. Never null. */
struct conn_pool *QCP_Ref(const struct qrt_endpoint *ep, const char *ident);

/* Accepts a pool with a reference; adds one. */
void QCP_AddRef(struct conn_pool *cp);

/* Accepts the address of a pool pointer, which it clears; drops one
 * reference. The last one shuts the parked connections down, waits until
 * the waiter reaped them and frees the pool. */
void QCP_Rel(struct conn_pool **cpp);

/* Accepts a pool, the calling worker, whether to skip idle connections,
 * where to put the errno of a failure and the connect time-out; returns a
 * handle in state used or stolen, or null with *err set (0: held down). */
struct pfd *QCP_Get(struct conn_pool *cp, struct worker *wrk,
    unsigned force_fresh, int *err, qtim_dur tmo);

/* Accepts a worker and the address of a used handle, which it clears;
 * parks the connection in the current pool's waiter for reuse, or closes it
 * when the waiter refuses it. A stolen handle nothing was sent on goes
 * back to the pool as it was. */
void QCP_Recycle(struct worker *wrk, struct pfd **pfdp);

/* Accepts the address of a used or stolen handle, which it clears; closes
 * the connection (a stolen one once the waiter lets go of it). */
void QCP_Close(struct pfd **pfdp);

/* Accepts the worker that stole the handle and a real-time deadline;
 * returns 0 once the waiter handed the connection over (state used), 1 when
 * the deadline passed first. */
int QCP_Wait(struct worker *wrk, struct pfd *pfd, qtim_real deadline);

/* Accepts a pool, where to put the address tried, where to put the errno
 * and the connect time-out; returns a connected socket with the endpoint's
 * preamble written and *err 0, or -1 with *err set (0: held down, errno
 * then holds the error that started the holddown). */
int QCP_Open(struct conn_pool *cp, const struct suckaddr **addr, int *err,
    qtim_dur tmo);

/* Accepts a pool an open of which was just held down (*err 0) and where to
 * put the errno that started the holddown and the name of the parameter
 * that set its length (null for an errno no parameter covers); returns the
 * seconds left of it, 0 when it has ended since. */
qtim_dur QCP_Holddown(struct conn_pool *cp, int *err, const char **par);

/* The address the handle's connection was opened to. */
const struct suckaddr *QCP_GetIp(const struct pfd *pfd);

/* The handle's state (read without the pool lock) and its descriptor. */
unsigned PFD_State(const struct pfd *pfd);
int *PFD_Fd(struct pfd *pfd);

/* Numeric address and port texts of the connection's own and peer end;
 * "0.0.0.0" and "0" for a Unix-domain socket. */
void PFD_LocalName(const struct pfd *pfd, char *abuf, unsigned alen,
    char *pbuf, unsigned plen);
void PFD_RemoteName(const struct pfd *pfd, char *abuf, unsigned alen,
    char *pbuf, unsigned plen);

/* Accepts a panic buffer and a pool; dumps the pool and its endpoint. */
void QCP_Panic(struct qsb *qsb, const struct conn_pool *cp);

#ifdef __cplusplus
}
#endif

#endif /* QCP_H */
