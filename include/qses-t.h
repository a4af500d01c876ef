/*
 * Code: none
 *
 * Client sessions, their records: the session, close reasons shared by
 * every protocol, session attributes and the transport method table. */
#ifndef QSES_T_H
#define QSES_T_H

#include <stddef.h>
#include <stdint.h>

#include "qlck-t.h"
#include "qqueue.h"
#include "qtim-t.h"
#include "qwrk-t.h"
#include "qws-t.h"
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

#define SES__SC_ONE(U, l, n, i, e, d)	+ 1
enum { SC__COUNT = 0 SESS_CLOSE(SES__SC_ONE) };
#undef SES__SC_ONE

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
/* Accepts a request about to start a fetch and whether to park it: 0 to
 * go on; 1 when it is to wait for its transport (park 0: it would; park 1:
 * it does, and belongs to the transport, which runs it again through its
 * task at the step it left). */
typedef int qtr_fetch_gate_f(struct req *, int park);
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
	qtr_fetch_gate_f	*fetch_gate;
	qtr_minimal_resp_f	*minimal_response;
	QTAILQ_ENTRY(transport)	list;
};

#ifdef __cplusplus
}
#endif

#endif /* QSES_T_H */
