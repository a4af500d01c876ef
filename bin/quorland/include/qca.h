/*
 * Code: bin/quorland/cache/cache_{acceptor,transport}.cc
 *
 * The acceptor and the transport registry: listen sockets turned into
 * sessions, and the session protocols found by number or identifier. */
#ifndef QCA_H
#define QCA_H

#ifdef __cplusplus
extern "C" {
#endif

struct pool;
struct transport;

/* Manager only: numbers PROXY, HTTP/1 and HTTP/2 (1, 2, 3) and lists them.
 * Once per process. */
void XPORT_Init(void);

/* Manager only: accepts a protocol identifier; returns the first registered
 * transport whose identifier matches ignoring case, or null. */
const struct transport *XPORT_Find(const char *name);

/* Accepts a number; returns the registered transport with it, or null. */
const struct transport *XPORT_ByNumber(unsigned no);

/* Worker start-up: registers "start" and "debug.listen_address" and makes
 * the pace lock. */
void QCA_Init(void);

/* Accepts a new pool; queues one accept task per listen socket on it. */
void QCA_NewPool(struct pool *pp);

/* Accepts a dying pool; unlinks its accept tasks, which free themselves. */
void QCA_DestroyPool(struct pool *pp);

/* Worker shut-down: closes every listen socket and marks it -2. */
void QCA_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* QCA_H */
