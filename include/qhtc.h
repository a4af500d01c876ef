/*
 * Code: bin/quorland/cache/cache_htc.cc
 *
 * Receive side of a connection: a workspace buffer filled from the socket
 * until a protocol's completion test finds a whole message head. */
#ifndef QHTC_H
#define QHTC_H

#include <sys/types.h>

#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ws;
struct stream_close;
struct body_status;

/* Receive statuses: X(enum value, number, name, description). */
#define HTC_STATUS(X)							\
	X(HTC_S_JUNK, -5, "junk", "Received unexpected data")		\
	X(HTC_S_CLOSE, -4, "close", "Connection closed")		\
	X(HTC_S_TIMEOUT, -3, "timeout", "Timed out")			\
	X(HTC_S_OVERFLOW, -2, "overflow", "Buffer/workspace too small")	\
	X(HTC_S_EOF, -1, "eof", "Unexpected end of input")		\
	X(HTC_S_EMPTY, 0, "empty", "Empty response")			\
	X(HTC_S_MORE, 1, "more", "More data required")			\
	X(HTC_S_COMPLETE, 2, "complete", "Data complete (no error)")	\
	X(HTC_S_IDLE, 3, "idle", "Connection was closed while idle")

enum htc_status_e {
#define HTC__ENUM(e, n, name, desc)	e = n,
	HTC_STATUS(HTC__ENUM)
#undef HTC__ENUM
	HTC_S__END
};

/* Made on the request's or the fetch's workspace by its owner; used by one
 * thread at a time. */
struct http_conn {
	unsigned			magic;
#define HTTP_CONN_MAGIC			0x3e19edd1
	int				*rfd;
	const struct stream_close	*doclose;
	const struct body_status	*body_status;
	struct ws			*ws;
	char				*rxbuf_b;
	char				*rxbuf_e;
	char				*pipeline_b;
	char				*pipeline_e;
	ssize_t				content_length;
	void				*priv;
	qtim_dur			first_byte_timeout;
	qtim_dur			between_bytes_timeout;
};

/* A protocol's completion test over rxbuf_b..rxbuf_e: HTC_S_EMPTY (only
 * discardable bytes), HTC_S_MORE, HTC_S_COMPLETE (after recording what
 * follows the message with HTC_RxPipeline), HTC_S_OVERFLOW or HTC_S_JUNK. */
typedef enum htc_status_e htc_complete_f(struct http_conn *);

/* Accepts a connection and its workspace (no reservation open); reserves all
 * free space with the pipelined bytes moved to its start and clears them. */
void HTC_RxInit(struct http_conn *htc, struct ws *ws);

/* Accepts a connection and p within rxbuf_b..rxbuf_e; records the bytes
 * from p on as pipelined (none when p is rxbuf_e). */
void HTC_RxPipeline(struct http_conn *htc, char *p);

/* Accepts a connection after HTC_RxInit, a completion test, optional first
 * and last byte time stamps (*t1 NaN on entry), the idle deadline ti, the
 * deadline tn, the between-bytes time-out td (NaN: unset; not both tn and
 * td) and a byte limit; reads until the test completes or a limit is hit.
 * Returns the status; the reservation is closed, and the bytes stay
 * allocated only for HTC_S_COMPLETE. */
enum htc_status_e HTC_RxStuff(struct http_conn *htc, htc_complete_f *func,
    qtim_real *t1, qtim_real *t2, qtim_real ti, qtim_real tn, qtim_dur td,
    int maxbytes);

/* Accepts a status of the table; sets its name and description. */
void HTC_Status(enum htc_status_e e, const char **name, const char **desc);

#ifdef __cplusplus
}
#endif

#endif /* QHTC_H */
