/* Client sessions: one accepted connection with its attributes, close
 * reasons shared by every protocol, and the transport method table. */
#ifndef QSES_H
#define QSES_H

#include <stddef.h>
#include <stdint.h>

#include "qlck.h"
#include "qqueue.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"
#include "qxid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct boc;
struct listen_sock;
struct pool;
struct qsb;
struct req;
struct sess;
struct suckaddr;
struct worker;

/*--------------------------------------------------------------------
 * Close reasons: X(NAME, counter suffix, name, index, error, description).
 * Every reason but SC_NULL counts in the main set's sc_<suffix>.
 */

#define SESS_CLOSE(X)							\
	X(NULL, null, "null", 0, 0, "Not Closing")			\
	X(REM_CLOSE, rem_close, "REM_CLOSE", 1, 0, "Client Closed")	\
	X(REQ_CLOSE, req_close, "REQ_CLOSE", 2, 0, "Client requested close") \
	X(REQ_HTTP10, req_http10, "REQ_HTTP10", 3, 1, "Proto < HTTP/1.1") \
	X(RX_BAD, rx_bad, "RX_BAD", 4, 1, "Received bad req/resp")	\
	X(RX_BODY, rx_body, "RX_BODY", 5, 1, "Failure receiving body")	\
	X(RX_JUNK, rx_junk, "RX_JUNK", 6, 1, "Received junk data")	\
	X(RX_OVERFLOW, rx_overflow, "RX_OVERFLOW", 7, 1, "Received buffer overflow") \
	X(RX_TIMEOUT, rx_timeout, "RX_TIMEOUT", 8, 1, "Receive timeout") \
	X(RX_CLOSE_IDLE, rx_close_idle, "RX_CLOSE_IDLE", 9, 0, "timeout_idle reached") \
	X(TX_PIPE, tx_pipe, "TX_PIPE", 10, 0, "Piped transaction")	\
	X(TX_ERROR, tx_error, "TX_ERROR", 11, 1, "Error transaction")	\
	X(TX_EOF, tx_eof, "TX_EOF", 12, 0, "EOF transmission")		\
	X(RESP_CLOSE, resp_close, "RESP_CLOSE", 13, 0, "Backend/QCL requested close") \
	X(OVERLOAD, overload, "OVERLOAD", 14, 1, "Out of some resource") \
	X(PIPE_OVERFLOW, pipe_overflow, "PIPE_OVERFLOW", 15, 1, "Session pipe overflow") \
	X(RANGE_SHORT, range_short, "RANGE_SHORT", 16, 1, "Insufficient data for range") \
	X(REQ_HTTP20, req_http20, "REQ_HTTP20", 17, 1, "HTTP2 not accepted") \
	X(QCL_FAILURE, qcl_failure, "QCL_FAILURE", 18, 1, "QCL failure") \
	X(RAPID_RESET, rapid_reset, "RAPID_RESET", 19, 1, "HTTP2 rapid reset") \
	X(BANKRUPT, bankrupt, "BANKRUPT", 20, 1, "HTTP2 credit bankruptcy")

/* Constants; compared by identity. */
struct stream_close {
	uint32_t		magic;
#define STREAM_CLOSE_MAGIC	0xc879c93d
	int			idx;
	unsigned		is_err;
	const char		*name;
	const char		*desc;
};

#define SES__SC_DECL(U, l, n, i, e, d)	\
	extern const struct stream_close SC_##U[1];
SESS_CLOSE(SES__SC_DECL)
#undef SES__SC_DECL

#define SES__SC_ONE(U, l, n, i, e, d)	+ 1
enum { SC__COUNT = 0 SESS_CLOSE(SES__SC_ONE) };
#undef SES__SC_ONE

/* Index to reason, 0 .. SC__COUNT - 1. */
extern const struct stream_close * const sc_lookup[SC__COUNT];

/*--------------------------------------------------------------------
 * Session attributes: X(NAME, accessor name, stored type, fixed size).
 * A size of 0 marks an attribute without typed accessors (the transport
 * number lives in its slot; the texts have their own accessors).
 */

#define SESS_ATTR(X)							\
	X(TRANSPORT, transport, void, 0)				\
	X(REMOTE_ADDR, remote_addr, struct suckaddr, qsa_suckaddr_len)	\
	X(LOCAL_ADDR, local_addr, struct suckaddr, qsa_suckaddr_len)	\
	X(CLIENT_ADDR, client_addr, struct suckaddr, qsa_suckaddr_len)	\
	X(SERVER_ADDR, server_addr, struct suckaddr, qsa_suckaddr_len)	\
	X(CLIENT_IP, client_ip, char, 0)				\
	X(CLIENT_PORT, client_port, char, 0)				\
	X(PROXY_TLV, proxy_tlv, uintptr_t, 8)				\
	X(PROTO_PRIV, proto_priv, uintptr_t, 8)

enum sess_attr {
#define SES__SA_ENUM(U, l, t, s)	SA_##U,
	SESS_ATTR(SES__SA_ENUM)
#undef SES__SA_ENUM
	SA_LAST
};

/* The stored type of each attribute as text ("void", "struct suckaddr",
 * "char", "uintptr_t"), indexed by enum sess_attr. */
extern const char * const sess_attr_type[SA_LAST];

/* Slot value of an unset attribute; offsets above it cannot be stored. */
#define SESS_ATTR_UNSET		0xffffU

/*--------------------------------------------------------------------
 * The session: one item of its pool's session memory pool; the workspace
 * covers the rest of the item.
 */

struct sess {
	uint32_t		magic;
#define SESS_MAGIC		0x2c2f9c5a
	uint16_t		sattr[SA_LAST];
	struct listen_sock	*listen_sock;
	int			refcnt;
	int			fd;
	qxid_t			qxid;
	struct lock		mtx;
	struct pool		*pool;
	struct ws		ws[1];
	qtim_real		t_open;
	qtim_real		t_idle;
	qtim_dur		timeout_idle;
	qtim_dur		timeout_linger;
	qtim_dur		send_timeout;
	qtim_dur		idle_send_timeout;
};

/*--------------------------------------------------------------------
 * Transports: the method table of a session protocol.
 */

typedef void qtr_req_fail_f(struct req *, const struct stream_close *);
typedef void qtr_req_body_f(struct req *);
typedef void qtr_deliver_f(struct req *, struct boc *, int sendbody);
typedef void qtr_sess_panic_f(struct qsb *, const struct sess *);
typedef void qtr_req_panic_f(struct qsb *, const struct req *);
typedef void qtr_reembark_f(struct worker *, struct req *);
typedef int qtr_poll_f(struct req *);
typedef int qtr_minimal_resp_f(struct req *, uint16_t status);

struct transport {
	uint32_t		magic;
#define TRANSPORT_MAGIC		0xf157f32f
	uint16_t		number;
	const char		*proto_ident;
	const char		*name;
	task_func_t		*new_session;
	task_func_t		*unwait;
	qtr_req_fail_f		*req_fail;
	qtr_req_body_f		*req_body;
	qtr_deliver_f		*deliver;
	qtr_sess_panic_f	*sess_panic;
	qtr_req_panic_f		*req_panic;
	qtr_reembark_f		*reembark;
	qtr_poll_f		*poll;
	qtr_minimal_resp_f	*minimal_response;
	QTAILQ_ENTRY(transport)	list;
};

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
