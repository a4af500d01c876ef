// HTTP/2 inside the worker: the error descriptors every HTTP/2 operation
// answers with, and the decoding of a request's header block into its
// message. Not part of the C interface.
#ifndef HTTP2_H_INCLUDED
#define HTTP2_H_INCLUDED

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qh2-t.h"
#include "qhd.h"
#include "qhtc.h"
#include "qqueue.h"
#include "qreq-t.h"
#include "qwrk-t.h"
#include "qtim.h"

struct boc;
struct http;
struct qdp;
struct qfp;
struct qsl_log;
struct qsb;
struct stream_close;
struct stv_buffer;
struct worker;

/* An error: connection errors end the session with a GOAWAY, stream errors
 * reset their stream; used by pointer only, null being no error. */
struct h2_error_s {
	const char			*name;
	const char			*txt;
	uint32_t			val;
	int				stream;
	int				connection;
	int				send_goaway;
	const struct stream_close	*reason;
};

/*
 * The descriptors: X(kind, name, code, description, send_goaway, reason).
 * kind CE is a connection error, SE a stream error.  The code tables hold
 * the first descriptor of each code; the descriptors after them share a
 * code and stay out of the tables.  BANKRUPT and BROKE_WINDOW, for a
 * client that stopped reading, say NO_ERROR: such a client breaks no rule.
 * Nothing ends a connection with them any more: a response that waits on
 * its client is reset at send_timeout, its connection kept, as over
 * HTTP/1.
 */
#define H2_ERRORS(X)							\
	X(CE, NO_ERROR, 0, "Graceful shutdown", 1, REM_CLOSE)		\
	X(CE, PROTOCOL_ERROR, 1, "Protocol error detected", 1, RX_JUNK)	\
	X(CE, INTERNAL_ERROR, 2, "Implementation fault", 1, QCL_FAILURE) \
	X(CE, FLOW_CONTROL_ERROR, 3, "Flow-control limits exceeded", 1, OVERLOAD) \
	X(CE, SETTINGS_TIMEOUT, 4, "Settings not acknowledged", 1, RX_TIMEOUT) \
	X(CE, FRAME_SIZE_ERROR, 6, "Frame size incorrect", 1, RX_JUNK)	\
	X(CE, COMPRESSION_ERROR, 9, "Compression state not updated", 1, RX_JUNK) \
	X(CE, ENHANCE_YOUR_CALM, 11, "Processing capacity exceeded", 1, OVERLOAD) \
	X(CE, INADEQUATE_SECURITY, 12, "Negotiated TLS parameters not acceptable", 1, RX_JUNK) \
	X(CE, HTTP_1_1_REQUIRED, 13, "Use HTTP/1.1 for the request", 1, REQ_HTTP20) \
	X(CE, RAPID_RESET, 11, "http/2 rapid reset detected", 1, RAPID_RESET) \
	X(CE, BANKRUPT, 0, "http/2 bankrupt connection", 1, BANKRUPT)	\
	X(CE, BROKE_WINDOW, 0, "http/2 connection out of window credits", 1, BANKRUPT) \
	X(CE, PEER_CLOSED, 0, "Client closed the connection", 0, REM_CLOSE) \
	X(CE, PEER_CLOSED_BODY, 1, "Client closed the connection inside a request body", 0, RX_BODY) \
	X(CE, PEER_CLOSED_FRAME, 1, "Client closed the connection inside a frame", 0, RX_JUNK) \
	X(SE, NO_ERROR, 0, "Graceful shutdown", 1, REM_CLOSE)		\
	X(SE, PROTOCOL_ERROR, 1, "Protocol error detected", 1, RX_JUNK)	\
	X(SE, INTERNAL_ERROR, 2, "Implementation fault", 1, QCL_FAILURE) \
	X(SE, FLOW_CONTROL_ERROR, 3, "Flow-control limits exceeded", 1, OVERLOAD) \
	X(SE, STREAM_CLOSED, 5, "Frame received for closed stream", 1, NULL) \
	X(SE, FRAME_SIZE_ERROR, 6, "Frame size incorrect", 1, RX_JUNK)	\
	X(SE, REFUSED_STREAM, 7, "Stream not processed", 1, NULL)	\
	X(SE, CANCEL, 8, "Stream cancelled", 1, NULL)			\
	X(SE, CONNECT_ERROR, 10, "TCP connection error for CONNECT method", 1, NULL) \
	X(SE, ENHANCE_YOUR_CALM, 11, "Processing capacity exceeded", 1, OVERLOAD) \
	X(SE, MISSING_SCHEME, 1, "Missing :scheme pseudo-header", 1, NULL) \
	X(SE, BROKE_WINDOW, 8, "http/2 stream out of window credits", 0, NULL)

#define H2__ERR_DECL(k, n, c, t, g, r)	\
	extern const struct h2_error_s H2##k##_##n[1];
H2_ERRORS(H2__ERR_DECL)
#undef H2__ERR_DECL

/* A received error code that no table slot covers. */
extern const struct h2_error_s H2NN_ERROR[1];

/* By code: 14 connection errors (5, 7, 8, 10 empty), 12 stream errors
 * (4 and 9 empty). */
#define H2_CONN_ERRORS		14
#define H2_STREAM_ERRORS	12
extern const h2_error conn_errors[H2_CONN_ERRORS];
extern const h2_error stream_errors[H2_STREAM_ERRORS];

/*--------------------------------------------------------------------
 * Request header blocks.
 */

/* The block being decoded for the session's new request.  out..out + out_l
 * is the rest of the reservation, out_u bytes of it the current header;
 * namelen counts its name with ": " once the name is complete. */
struct h2h_decode {
	uint32_t			magic;
#define H2H_DECODE_MAGIC		0xd092bde4
	unsigned			has_scheme:1;
	unsigned			no_req:1;
	/* more fields than a client may send: answered 400 once the
	 * block has been decoded to its end */
	unsigned			too_many:1;
	/* the fields did not fit in http_req_size (or the workspace):
	 * answered 431 once the block has been decoded to its end */
	unsigned			too_large:1;
	/* the host field came from :authority; a host field of the other
	 * kind has been taken as the same one */
	unsigned			host_auth:1;
	unsigned			host_merged:1;
	/* the slots of the host field and of the cookie that later crumbs
	 * join (0: none yet) */
	uint16_t			host;
	uint16_t			cookie;
	h2_error			error;
	enum qhd_ret_e			qhd_ret;
	char				*out;
	char				*reset;
	size_t				out_l;
	size_t				out_u;
	size_t				namelen;
	/* the block's cost: input bytes plus 9 a piece, and the decoded
	 * size with 32 a field */
	uint64_t			cost_in;
	uint64_t			cost_out;
	struct qhd_decode		qhd;
};

/* Scratch bytes a caller without a request lends the discarding form. */
#define H2H_SCRATCH		H2_DISCARD_SCRATCH

/* Accepts a session whose decode record and new request (its http message
 * set up on its workspace) are in place; starts a block and reserves the
 * whole free workspace for its headers. */
void h2h_decode_init(struct h2_sess *h2);
/* Accepts a session and a scratch span (at least a few bytes) on the
 * caller's stack; starts a block for a refused stream, decoded only to keep
 * the table in step. */
void h2h_decode_init_discard(struct h2_sess *h2, char *scratch, size_t len);
/* Accepts a session and one frame payload; returns null while decoding may
 * go on, else an error after which the caller only finishes. */
h2_error h2h_decode_bytes(struct h2_sess *h2, const uint8_t *in, size_t len);
/* Accepts a session; ends the block, keeping the complete headers, and
 * returns its result: null, a stream error or a connection error. */
h2_error h2h_decode_fini(struct h2_sess *h2);

/*--------------------------------------------------------------------
 * Frames.
 */

#define H2FF_NONE			0x00
#define H2FF_DATA_END_STREAM		0x01
#define H2FF_DATA_PADDED		0x08
#define H2FF_HEADERS_END_STREAM		0x01
#define H2FF_HEADERS_END_HEADERS	0x04
#define H2FF_HEADERS_PADDED		0x08
#define H2FF_HEADERS_PRIORITY		0x20
#define H2FF_SETTINGS_ACK		0x01
#define H2FF_PING_ACK			0x01
#define H2FF_PUSH_PROMISE_END_HEADERS	0x04
#define H2FF_PUSH_PROMISE_PADDED	0x08
#define H2FF_CONTINUATION_END_HEADERS	0x04

#define H2_FRAME_HDR			9

enum h2_stream_e {
	H2_STREAM__DUMMY = -1,
	H2_S_IDLE = 0,
	H2_S_RESV_LOC = 1,
	H2_S_RESV_REM = 2,
	H2_S_OPEN = 3,
	H2_S_CLOS_LOC = 4,
	H2_S_CLOS_REM = 5,
	H2_S_CLOSED = 6,
};

/* A stream's request-body ring: size bytes of data after the header;
 * tail <= head <= tail + size, both only grow. stvbuf is its storage. */
struct h2_rxbuf {
	uint32_t			magic;
#define H2_RXBUF_MAGIC			0x73f9fb27
	uint32_t			size;
	uint64_t			tail;
	uint64_t			head;
	struct stv_buffer		*stvbuf;
	uint8_t				data[];
};

/* A response's header block kept back by its stream's thread, so that it
 * goes out in one write with the body's first DATA. */
struct h2_held {
	const void			*blk;
	uint32_t			len;
	uint8_t				flags;
	uint64_t			*counter;
};

/* A response body parked on its connection: what is left of a stored
 * object goes out as the client opens its windows, with no task waiting
 * on them. RUN: a thread sends it; WAIT: it waits for the windows (in the
 * session's parkq); READY: for the connection's sender (in the parkq);
 * DONE: sent or given up, the request's own task still to end. The state
 * under the session lock; the rest its sender's. */
enum h2_park_e {
	H2P_NONE = 0,
	H2P_RUN,
	H2P_WAIT,
	H2P_READY,
	H2P_DONE,
};

struct h2_park {
	enum h2_park_e			state;
	struct objcore			*oc;
	struct boc			*boc;
	/* where the body's next byte lies in the object (a range starts
	 * past 0); bytes of a private object freed behind them */
	uint64_t			off;
	uint64_t			base;
	/* where the body ends (the object's length, or a range's end) when
	 * the object was whole at the start, else -1; what the window must
	 * hold for the next frame */
	int64_t				len;
	int64_t				need;
	int				final;
	/* its request's own task left it parked (written and read by that
	 * task alone) */
	int				own_left;
	/* its fetch counted in the session's park_fetching (under the
	 * session lock) */
	int				fetching;
};

/*
 * Who owns a stream record, and who may free it.
 *
 * The receive thread alone makes records and frees them (h2_del_req). A
 * thread that works on a stream holds it: `scheduled` is set, under the
 * session lock, by the one taking it (h2_take): the receive thread giving
 * the request its task, a task giving a waiting request one, or the
 * connection's sender taking a ready parked response off the parkq. The
 * holder may hand the stream on without letting go (the sender to a task
 * that waits for the fetch: `scheduled` stays set), and gives it back with
 * h2_give_back under the lock, after which it touches the record no more.
 * A stream nobody holds is in at most one queue: the waitq (waiting for a
 * task) or the parkq (parked, WAIT or READY), and is taken only from
 * there. So the receive thread frees a record only after it found it not
 * held and took it out of both queues within one hold of the lock
 * (h2_unqueue): no thread can take it between that look and the free. A
 * stream held when it is to go (a reset, send_timeout, the connection
 * closing) gets its error and is freed by the sweep once its holder gave
 * it back. A parked body's object whose fetch is still running is given
 * back by a task (freeing the record), so that neither the receive thread
 * nor the sender waits on an origin.
 *
 * An upload that waits for a task with its body still coming has no
 * request: the receive thread lets it go when the stream begins to wait
 * (h2_head_keep), before the stream is in the waitq, and keeps what it had
 * in `head` (its fields, the records it logged, its times and counts). The
 * thread that takes such a stream off the waitq queues h2_task_of's task,
 * which, holding the stream, alone reads the head, makes the request again
 * from it and publishes it in `req` under the lock, the head freed. The
 * receive thread reads `req` of a stream that may be held only under the
 * lock, and frees a head only with its stream, once it found it not held
 * (h2_unqueue): a reset, a time-out or the connection's end of a waiting
 * upload frees all it kept, and one whose task has begun is the task's.
 *
 * A request whose fetch waits for one of its connection's held-back
 * fetches to end (h2_fetch_gate) keeps its stream held, without a thread:
 * its task parks it in the gateq (`gated`, its req's wrk null) under the
 * lock and touches neither again. Whoever takes it out of the gateq under
 * the lock (h2_gate_next: a kick once a held-back fetch ended, or the
 * receive thread killing the stream) owns the request and hands it to the
 * pool, where its task runs it on from the step it left; so a reset or a
 * closing connection runs it on too (its program, seeing the client gone,
 * fetches nothing), and the record goes once that task gives it back.
 */

/* What a waiting upload's request had (see above), in one block. */
struct h2_head;

/* One stream; its request may be let go before it (a parked body). */
struct h2_req {
	uint32_t			magic;
#define H2_REQ_MAGIC			0x03411584
	uint32_t			stream;
	int				scheduled;
	enum h2_stream_e		state;
	int				counted;
	struct h2_sess			*h2sess;
	struct req			*req;
	qtim_real			t_send;
	qtim_real			t_winupd;
	pthread_cond_t			*cond;
	QTAILQ_ENTRY(h2_req)		list;
	int64_t				t_window;
	int64_t				r_window;
	/* DATA bytes sent that no WINDOW_UPDATE has opened again (stream
	 * 0's record: the connection's); under the session lock */
	int64_t				t_unopened;
	/* DATA bytes sent since the client last opened the window, and
	 * while the stream's task waits for the window, what it waits for
	 * (stream 0's record: the least any waiting task waits for); both
	 * under the session lock */
	int64_t				t_spent;
	int64_t				t_need;
	struct worker			*wrk;
	struct h2_rxbuf			*rxbuf;
	QTAILQ_ENTRY(h2_req)		tx_list;
	h2_error			error;
	/* the stream's own thread alone: its kept-back header block, and
	 * whether the body's end went out with it */
	struct h2_held			*held;
	int				sent_end;
	/* holds one of the session's stream_tasks; waits for one (both
	 * under the session lock) */
	int				tasked;
	int				waiting;
	QTAILQ_ENTRY(h2_req)		wait_list;
	struct h2_park			park;
	QTAILQ_ENTRY(h2_req)		park_list;
	/* the threads its task holds against the session's cw_threads, and
	 * how many of them count in its cw_window, a response's delivery
	 * that may wait on the window (both under the session lock); when
	 * its last DATA frame or its header block came (receive thread) */
	int				cw;
	int				cw_win;
	qtim_real			t_rx;
	/* counted in the session's tasks_pending until its task begins */
	int				pending;
	/* what it counts in the session's rx_held and the worker's while it
	 * waits for a task; the ring its reader copies out of without the
	 * lock, and one the receive thread replaced meanwhile, which the
	 * reader frees (all under the session lock) */
	int64_t				rx_held;
	struct h2_rxbuf			*rx_rdbuf;
	struct h2_rxbuf			*rx_oldbuf;
	/* taken off the wait to give way for other connections' bodies: the
	 * receive thread refuses it (under the session lock) */
	int				gave_way;
	/* how far its window, while it waits for a task, has been opened
	 * beyond the one we advertised (counted in the session's rx_grown;
	 * under the session lock) */
	int64_t				rx_grown;
	/* a RST_STREAM has gone for it, or came from the client: no other
	 * goes (set under the session lock) */
	int				rst_sent;
	/* the window its reader opens it to, once the client has waited on
	 * the first (0: h2_initial_window_size), and whether the client has
	 * spent nearly all of it since it last grew (under the session
	 * lock) */
	int64_t				rx_full;
	int				rx_spent;
	/* when its head came; when the stretch of a round trip over which
	 * its body's bytes are looked at began, and what had come then (the
	 * receive thread alone) */
	qtim_real			t_first;
	qtim_real			rx_t_sample;
	uint64_t			rx_head_sample;
	/* the task that sends a parked body on once its fetch has more
	 * (stream 0's record: the connection's sender) */
	struct pool_task		park_task;
	/* a parked body whose request has been let go (req null, set under
	 * the session lock): the log transaction that ends with the stream
	 * and what the request had counted, with what goes out since */
	qxid_t				park_wid;
	struct acct_req			park_acct;
	/* the records its request logged, kept until the stream ends (wlb
	 * null: none); when the request began and its last time stamp; when
	 * the body went out whole or was given up (0: not yet) */
	struct qsl_log			park_log;
	qtim_real			park_t_first;
	qtim_real			park_t_prev;
	qtim_real			park_t_end;
	/* when its client last took a DATA frame of a parked body (its
	 * sender's; the sweep reads it under the session lock) */
	qtim_real			t_took;
	/* an upload waiting for a task without its request, and the task
	 * that makes it again (see the ownership rule above); the body's
	 * declared length (-1: none), which its DATA frames are held to */
	struct h2_head			*head;
	struct pool_task		head_task;
	int64_t				rx_cl;
	/* its request waits in the gateq for its fetch (under the session
	 * lock) */
	int				gated;
	QTAILQ_ENTRY(h2_req)		gate_list;
};

/* Accepts a session (its lock held) and a stream nobody holds: the
 * calling thread holds it now. */
void h2_take(const struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held) and a stream the calling thread holds:
 * given back; the caller touches it no more once the lock is let go. */
void h2_give_back(const struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held, receive thread) and a stream about to
 * be freed: 0 with it out of the waitq and the parkq (a parked body given
 * up), so that no thread can take it; 1 when a thread holds it. */
int h2_unqueue(struct h2_sess *h2, struct h2_req *r2);

typedef h2_error h2_rxframe_f(struct worker *, struct h2_sess *,
    struct h2_req *);

/* A frame type: what it may carry and where, in both directions. */
struct h2_frame_s {
	const char			*name;
	h2_rxframe_f			*rxfunc;
	uint8_t				type;
	uint8_t				flags;
	h2_error			act_szero;
	h2_error			act_snonzero;
	h2_error			act_sidle;
	int				respect_window;
	const struct h2_frame_s		*continuation;
	uint8_t				final_flags;
	int				overhead;
};
typedef const struct h2_frame_s *h2_frame;

#define H2_FRAMES(X)							\
	X(DATA, 0)							\
	X(HEADERS, 1)							\
	X(PRIORITY, 2)							\
	X(RST_STREAM, 3)						\
	X(SETTINGS, 4)							\
	X(PUSH_PROMISE, 5)						\
	X(GOAWAY, 7)							\
	X(PING, 6)							\
	X(WINDOW_UPDATE, 8)						\
	X(CONTINUATION, 9)

#define H2__FRAME_DECL(n, t)	extern const struct h2_frame_s H2_F_##n[1];
H2_FRAMES(H2__FRAME_DECL)
#undef H2__FRAME_DECL

#define H2_FRAME_TYPES		10
extern const h2_frame h2flist[H2_FRAME_TYPES];

/* A setting: identifier, default, range and what a value out of it is. */
struct h2_setting_s {
	const char			*name;
	void				(*setfunc)(struct h2_settings *,
					    uint32_t);
	uint16_t			ident;
	uint32_t			defval;
	uint32_t			minval;
	uint32_t			maxval;
	h2_error			range_error;
};

#define H2_SETTINGS_N		7
extern const struct h2_setting_s * const h2_setting_tbl[H2_SETTINGS_N];

/* The values every peer starts from. */
extern const struct h2_settings H2_proto_settings;

/*--------------------------------------------------------------------
 * The session's error and other fields read without the lock.
 */

template <typename T>
static inline T
h2_ld(const T &f)
{
	return (std::atomic_ref<T>(const_cast<T &>(f)).load(
	    std::memory_order_acquire));
}

template <typename T>
static inline void
h2_st(T &f, T v)
{
	std::atomic_ref<T>(f).store(v, std::memory_order_release);
}

/* The first error set is kept; a failed write or bankruptcy overwrite. */
void h2_sess_error(struct h2_sess *h2, h2_error e);
void h2_sess_force_error(struct h2_sess *h2, h2_error e);

/*--------------------------------------------------------------------
 * Frames in (http2_proto.cc).
 */

int h2_rxframe(struct worker *wrk, struct h2_sess *h2);
/* Accepts a session (its lock held) and the frame just read, of its
 * type: counts its bytes as received. */
void h2_rx_count(struct h2_sess *h2, h2_frame h2f);
/* Accepts a session whose frame has been taken: 1 with the next frame,
 * whole in the buffer already, made the one to take; else 0. */
int h2_rx_next(struct h2_sess *h2);
enum htc_status_e h2_frame_complete(struct http_conn *htc);
h2_error h2_set_setting(struct h2_sess *h2, const uint8_t *d);
void h2_tx_goaway(struct worker *wrk, struct h2_sess *h2, h2_error h2e);
/* Accepts a session (its lock held) and a cost; charges the frame budget
 * and returns null, or H2CE_ENHANCE_YOUR_CALM, logged, once it is spent. */
h2_error h2_frame_charge(struct h2_sess *h2, double cost);
/* Accepts a session whose header block has ended without a request being
 * made of it; charges the frame budget for what the block decoded to
 * beyond eight times its size. */
h2_error h2_block_charge(struct h2_sess *h2);
h2_rxframe_f h2_rx_data, h2_rx_headers, h2_rx_continuation;

/*--------------------------------------------------------------------
 * Sending (http2_send.cc).
 */

void H2_Send_Get(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2);
void H2_Send_Rel(struct h2_sess *h2, const struct h2_req *r2);
void H2_Send_Frame(struct worker *wrk, struct h2_sess *h2, h2_frame ftyp,
    uint8_t flags, uint32_t len, uint32_t stream, const void *ptr);
/* Accepts the stream holding the turn and the id to reset: 1 with the
 * frame sent, 0 when one went already or the client reset it. */
int H2_Send_RST(struct worker *wrk, struct h2_sess *h2,
    const struct h2_req *r2, uint32_t stream, h2_error h2e);
void H2_Send(struct worker *wrk, struct h2_req *r2, h2_frame ftyp,
    uint8_t flags, uint32_t len, const void *ptr, uint64_t *counter);
/* Accepts a stream holding its turn and a kept-back header block, and the
 * body's next piece (end: the body's last); writes them in one go when
 * both fit the frame size and the windows and returns 1, else 0 with
 * nothing sent. */
int H2_Send_Held(struct worker *wrk, struct h2_req *r2, const void *ptr,
    uint32_t len, int end, uint64_t *counter);
/* Accepts a session, its lock held, and the least header table size the
 * client's settings just acknowledged went through (or more): the last
 * one becomes the size our blocks are encoded for; a change is owed to
 * the next block. Called with the turn that sends the acknowledgement,
 * so no block goes out between the two. */
void h2_enc_tbl_adopt(struct h2_sess *h2, uint32_t least);
/* Accepts a session, its lock held, and room for H2_ENC_UPDMAX bytes;
 * writes the table size updates the next block owes (none, the least
 * size and the current one, or the current one) and returns their
 * length. */
size_t h2_enc_tbl_take(struct h2_sess *h2, uint8_t *p);
h2_error h2_errcheck(const struct h2_req *r2, const struct h2_sess *h2);
h2_error h2_stream_tmo(struct h2_sess *h2, const struct h2_req *r2,
    qtim_real now);
void h2_sess_panic(struct qsb *qsb, const struct sess *sp);
/* Accepts a session (receive thread) and a stream refused before a task
 * took it: its RST_STREAM REFUSED_STREAM is held, to go with the others
 * the frames read at once earn; flush sends what is held. */
void h2_rst_hold(struct worker *wrk, struct h2_sess *h2, uint32_t stream);
void h2_rst_flush(struct worker *wrk, struct h2_sess *h2);
/* Accepts a session (its lock held), a stream and the bytes it would
 * send: what both windows let go now, charged, or 0 (never waits). */
int64_t h2_win_take(struct h2_sess *h2, struct h2_req *r2, int64_t wanted);
/* Accepts a session (its lock held), a stream and what it waits to send:
 * whether both windows let a frame go. */
int h2_win_open(const struct h2_sess *h2, const struct h2_req *r2,
    int64_t need);
/* A window update of incr for the stream's id, taking r2's turn. */
void h2_send_winupd(struct worker *wrk, struct h2_sess *h2,
    struct h2_req *r2, uint32_t stream, uint32_t incr);

/*--------------------------------------------------------------------
 * Streams (http2_stream.cc).
 */

/* Accepts a session (its lock held) and a stream whose body no task reads
 * yet: the bytes its client sent that no task has read, brought up to date
 * in its connection's count and the worker's. */
void h2_held_update(struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held), a window and the worker's count:
 * the name of the held-body bound a body of that window waiting would
 * pass, or null. */
const char *h2_held_over(const struct h2_sess *h2, int64_t w, int64_t total);
/* Accepts a session (its lock held, receive thread) and a request waiting
 * for a task whose body is still coming: how far its window is opened
 * again as its body comes, within the held-body bounds, added to it (0:
 * not now). */
uint32_t h2_held_grow(struct h2_sess *h2, struct h2_req *r2, int *stuck);
/* Accepts a session (its lock held, receive thread) and a waiting upload
 * stuck on its connection's bound (h2_held_grow): off the wait with a
 * task taken for it; its window's increment to send (0: none). Then,
 * with the lock let go, h2_promote_run gives the task to the pool. */
uint32_t h2_promote(struct h2_sess *h2, struct h2_req *r2);
void h2_promote_run(struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held) and a request about to wait for a task
 * with its body still coming: null, else the bound it would pass. */
const char *h2_held_refuses(struct h2_sess *h2, struct h2_req *r2);
/* Past h2_rxbuf_held_max (a session's lock not held): the connections
 * that hold the most give way. */
void h2_held_give_way(void);
/* Accepts a session (its lock held) and a waiting request: off the wait. */
void h2_unwait(struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (receive thread) about to open a stream with a body:
 * 1 when it would be refused for the held-body bounds (logged). */
int h2_refused_early(struct h2_sess *h2);
/* Accepts a stream whose header block has ended as a request (receive
 * thread): a task for it now or later; a verdict for the stream, or null. */
h2_error h2_admit(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session one of whose tasks stopped waiting for the window, or
 * one of whose held-back fetches ended (the lock not held, no turn held):
 * every waiting request the bounds now let in gets its task, and so does
 * every request whose fetch the bound on held-back fetches now lets
 * start. */
void h2_sched_kick(struct worker *wrk, struct h2_sess *h2);
/* Accepts a session (its lock held) and a stream given its task as its
 * head ended: the window its task opens to, for a body of a known length
 * larger than the first. */
void h2_rx_first(const struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held) and a stream whose body a task reads:
 * how far its window is opened again (all: at once), added to it. */
uint32_t h2_rx_reopen(const struct h2_sess *h2, struct h2_req *r2, int all);

/* Accepts a session and a PING answer's payload (receive thread): whether
 * it answers the PING of ours out; h2_rtt_answered then takes the round
 * trip it timed. */
int h2_rtt_answers(const struct h2_sess *h2, const uint8_t *d);
void h2_rtt_answered(struct h2_sess *h2);

/* The stream records by id. Accepts an index and a record whose id none
 * of its records has: adds it. Accepts a record it holds: removes it.
 * Accepts an id: its record, or null. Fini gives the slots back. */
void h2_stidx_put(struct h2_stidx *idx, struct h2_req *r2);
void h2_stidx_del(struct h2_stidx *idx, const struct h2_req *r2);
struct h2_req *h2_stidx_get(const struct h2_stidx *idx, uint32_t stream);
void h2_stidx_fini(struct h2_stidx *idx);

struct h2_req *h2_new_req(struct h2_sess *h2, unsigned stream,
    struct req *req);
void h2_del_req(struct worker *wrk, struct h2_req *r2);
/* Accepts a session (its lock held), an error and whether only the streams
 * a connection's end cuts (open on our side, not reset yet) are meant, or
 * every record: each gets the error unless it has one, and a task waiting
 * on a window is woken to see it. */
void h2_streams_stop(struct h2_sess *h2, h2_error e, int cut);
void h2_kill_req(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    h2_error h2e);
h2_error h2_sweep(struct worker *wrk, struct h2_sess *h2);
/* A task of its own for the first waiting request, when the connection's
 * tasks have left it waiting long enough (receive thread). */
void h2_spill(struct h2_sess *h2);
/* The request's transport's fetch gate (see qtr_fetch_gate_f): a request
 * about to start a fetch that its reader may hold back waits, without a
 * thread, while its connection holds its bound of such fetches. */
int h2_fetch_gate(struct req *req, int park);
/* Accepts a session (its lock held, receive thread) and a stream being
 * killed: a request waiting on the gate taken out of it, to be run on
 * (h2_gate_run, once the lock is let go), else null. */
struct h2_req *h2_gate_kill(struct h2_sess *h2, struct h2_req *r2);
void h2_gate_run(struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held) and one of its streams; gives back the
 * threads the stream's task held against the bound on tasks that wait on
 * the client. */
/* Accepts a session (its lock held) and a stream whose task sends its
 * response through the delivery chain (gzip, ESI, a range of an object the
 * cache does not keep), n threads for it (two while its object is still
 * fetched: the fetch's too): counted against the connection's bound on
 * threads that may wait on the client from then until the task ends,
 * whether it waits now or not, as a response read slowly waits again after
 * each window. A stream counted already (an upload's task) stays as it
 * is. */
void h2_cw_deliver(struct h2_sess *h2, struct h2_req *r2, int n);
void h2_cw_release(struct h2_sess *h2, struct h2_req *r2);
void h2_do_req(struct worker *wrk, void *priv);
/* Accepts a request made again for its stream's task (the thread holds the
 * stream), and 0, or the status to answer it with at once, its head no
 * longer fitting the request's limits: runs it, then ends the task. */
void h2_run_req(struct worker *wrk, struct req *req, uint16_t refused);
/* Accepts a stream whose header block has ended as a request that is to
 * wait for a task with its body still coming (receive thread; nobody
 * holds it and it is in no queue): its request is let go, what it had
 * kept in its head. */
void h2_head_keep(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2);
/* Accepts a stream being deleted (receive thread, nobody holding it):
 * a head it kept is freed, its log transaction ended and counted. */
void h2_head_drop(struct worker *wrk, struct h2_req *r2);
/* Accepts a stream that the calling thread took for its task: the task to
 * queue for it (its request's, or the one that makes it again first). */
struct pool_task *h2_task_of(struct h2_req *r2);
void h2_req_body(struct req *req);
/* Accepts a session (receive thread): wakes the body reader that the DATA
 * frames read so far left to be woken, if any. */
void h2_rx_wake(struct h2_sess *h2);
void h2_ring_free(struct worker *wrk, struct h2_req *r2);
/* Accepts a ring taken off its stream: its storage goes back (none for a
 * ring on the request's workspace); the lock not held. */
void h2_rxbuf_free(struct worker *wrk, struct h2_rxbuf *rxb);
/* Accepts the session whose SETTINGS ACK just came (receive thread): the
 * streams' windows become those of our SETTINGS. */
void h2_rx_acked(struct worker *wrk, struct h2_sess *h2);
/* The bytes held for request bodies without a task, over all sessions. */
int64_t h2_rx_held_total(void);
/* Accepts a session whose receive loop begins, or has ended: among those
 * that give way for other connections' bodies, or out of them. */
void h2_held_enlist(struct h2_sess *h2);
void h2_held_delist(struct h2_sess *h2);
extern const struct qfp H2_BODY[1];

/*--------------------------------------------------------------------
 * Responses (http2_deliver.cc).
 */

/* Accepts a string buffer, a response message and the log for the name
 * lookups (or null); appends the HPACK block of its status and headers. */
void h2_enc_resp(struct qsb *qsb, const struct http *hp, struct qsl_log *qsl);
/* Accepts a string buffer and a status (100..999); appends its field. */
void h2_enc_status(struct qsb *qsb, unsigned status);
void h2_deliver(struct req *req, struct boc *boc, int sendbody);
/* Accepts a session (its lock held) and a stream whose windows the client
 * opened (stream 0: the connection's): the parked responses they let go
 * on become ready; 1 when the sender is to be kicked. */
int h2_park_winupd(struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock not held): a task sends its ready parked
 * responses, unless one runs already. */
void h2_park_kick(struct h2_sess *h2);
/* Accepts a session (its lock held): 1, with its sender marked running
 * (which keeps the session), when the caller is to start it with
 * h2_park_start once the lock is let go. */
int h2_park_want(struct h2_sess *h2);
void h2_park_start(struct h2_sess *h2);
/* Accepts a parked stream that the calling thread holds (RUN): sends what
 * the windows let go, then parks it again, readies it for the sender, or
 * ends it. */
void h2_park_send(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2,
    int own, int may_wait);
/* Accepts a stream whose request's task ends (it holds the stream) and
 * the request: a body still parked keeps the stream, not the request,
 * which is let go (its log and accounting end with the stream). */
void h2_park_detach(struct worker *wrk, struct h2_sess *h2,
    struct h2_req *r2, struct req *req);
/* Accepts a stream being deleted whose request was let go: ends its log
 * transaction with what it counted and charges that to the worker. */
void h2_park_end(struct worker *wrk, struct h2_req *r2);
/* Accepts a stream being deleted (receive thread, nobody holding it)
 * whose body was parked: its object given back, 0; or 1 when that is
 * handed to a task (the fetch still runs), which frees the record. */
int h2_park_drop(struct worker *wrk, struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held) and a stream ending or whose fetch
 * has ended: its fetch no longer counts in park_fetching; 1 when waiting
 * or gated requests may start now (h2_sched_kick, once the lock is let
 * go). */
int h2_park_uncount(struct h2_sess *h2, struct h2_req *r2);
/* Accepts a session (its lock held) and a parked stream without a thread:
 * whether it is in the parkq (so no thread owns it). */
static inline int
h2_parked(const struct h2_req *r2)
{
	return (r2->park.state == H2P_WAIT || r2->park.state == H2P_READY);
}
int h2_minimal_response(struct req *req, uint16_t status);

#endif /* HTTP2_H_INCLUDED */
