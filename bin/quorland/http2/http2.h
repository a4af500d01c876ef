// HTTP/2 inside the worker: the error descriptors every HTTP/2 operation
// answers with, and the decoding of a request's header block into its
// message. Not part of the C interface.
#ifndef HTTP2_H_INCLUDED
#define HTTP2_H_INCLUDED

#include <stddef.h>
#include <stdint.h>

#include "qh2-t.h"
#include "qhd.h"

struct stream_close;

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
 * code and stay out of the tables.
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
	X(CE, BANKRUPT, 11, "http/2 bankrupt connection", 0, BANKRUPT)	\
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
#define H2H_SCRATCH		256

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

#endif /* HTTP2_H_INCLUDED */
