/*
 * Code: bin/quorland/cache/cache_session*.cc bin/quorland/http1/http1_session.cc bin/quorland/http2/http2_session.cc bin/quorland/proxy/proxy.cc
 *
 * Client sessions: one accepted connection with its attributes, close
 * reasons shared by every protocol, and the transport method table. */
#ifndef QSES_H
#define QSES_H

#include <stddef.h>
#include <stdint.h>

#include "qses-t.h"

#include "qlck.h"
#include "qqueue.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"
#include "qxid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct pool;
struct qsb;
struct req;
struct sess;
struct worker;

/*--------------------------------------------------------------------
 * Constants and method tables.
 */

#define SES__SC_DECL(U, l, n, i, e, d)	\
	extern const struct stream_close SC_##U[1];
SESS_CLOSE(SES__SC_DECL)
#undef SES__SC_DECL

/* Index to reason, 0 .. SC__COUNT - 1. */
extern const struct stream_close * const sc_lookup[SC__COUNT];

/* The stored type of each attribute as text ("void", "struct suckaddr",
 * "char", "uintptr_t"), indexed by enum sess_attr. */
extern const char * const sess_attr_type[SA_LAST];

/* The built-in protocols; numbered by XPORT_Init in the manager. */
extern struct transport PROXY_transport;
extern struct transport HTTP1_transport;
extern struct transport HTTP2_transport;

/*--------------------------------------------------------------------
 * Functions.
 */

/* Accepts a pool with its session memory pool; returns a session with
 * refcnt 1, every attribute unset, its times NaN and its lock made. */
struct sess *SES_New(struct pool *pp);

/* Typed accessors of the fixed-size attributes:
 *  SES_Reserve_<a>(sp, &dst, &sz): reserves fresh bytes for the attribute;
 *   1 with *dst and *sz set, or 0 with *sz 0 when out of workspace or the
 *   offset would not fit the slot (nothing kept then).
 *  SES_Set_<a>(sp, src): copies into the reserved bytes; 0, or -1 unset.
 *  SES_Get_<a>(sp, &dst): 0 with *dst at the bytes, or -1 with *dst null. */
#define SES__SA_PROTO(U, l, t, s)					\
	int SES_Reserve_##l(struct sess *sp, t **dst, unsigned *sz);	\
	int SES_Set_##l(const struct sess *sp, const t *src);		\
	int SES_Get_##l(const struct sess *sp, t **dst);
SESS_ATTR(SES__SA_PROTO)
#undef SES__SA_PROTO

/* Accepts a "char" attribute and a text; stores a copy and returns 1, or
 * 0 when the workspace is short. */
int SES_Set_String_Attr(struct sess *sp, enum sess_attr a, const char *src);

/* Accepts a "char" attribute; returns its text, or null when unset. */
const char *SES_Get_String_Attr(const struct sess *sp, enum sess_attr a);

/* Accepts the worker, a session, its request and a registered transport;
 * records the transport and makes its new_session the worker's next task. */
void SES_SetTransport(struct worker *wrk, struct sess *sp, struct req *req,
    const struct transport *xp);

/* Accepts an open session with no reservation; parks it in its pool's
 * waiter to resume with xp->unwait, or ends it when it cannot be parked. */
void SES_Wait(struct sess *sp, const struct transport *xp);

/* Accepts an open session whose client may still be sending and the most
 * bytes to take (0: no bound): shuts the write side and reads and drops
 * what comes for a moment (at most 2 s, or until half a second passes
 * without a byte), so that closing does not reset the connection and take
 * the last answer with it. */
void SES_Drain(const struct sess *sp, size_t most);

/* Accepts an open session and a reason other than SC_NULL; closes the
 * socket, stores minus the reason's index in fd and counts the reason. */
void SES_Close(struct sess *sp, const struct stream_close *reason);

/* Accepts a session (closed already when reason is SC_NULL) and the time
 * (NaN: now); logs its end and drops the caller's reference. */
void SES_Delete(struct sess *sp, const struct stream_close *reason,
    qtim_real now);

/* SES_Delete with the reason of a failed receive status (-5 .. -1). */
void SES_DeleteHS(struct sess *sp, int hs, qtim_real now);

/* Add or drop a reference; the last one returns the session's item. */
void SES_Ref(struct sess *sp);
void SES_Rel(struct sess *sp);

/* Make and dismantle a pool's request and session memory pools and its
 * waiter. */
void SES_NewPool(struct pool *pp, unsigned pool_no);
void SES_DestroyPool(struct pool *pp);

/* Enter and remove a pool in the session module's live-session count. */
void SES_PoolAdd(const struct pool *pp);
void SES_PoolDel(const struct pool *pp);

#ifdef __cplusplus
}
#endif

#endif /* QSES_H */
