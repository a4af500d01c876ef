/*
 * Code: bin/quorland/http1/http1_line.cc
 *
 * The HTTP/1 line writer: gathers the pieces of an outgoing message in a
 * vector on the worker's workspace and writes them with writev, optionally
 * in chunked framing, under a total send deadline. */
#ifndef Q1L_H_INCLUDED
#define Q1L_H_INCLUDED

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "qdp.h"
#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsl_log;
struct stream_close;
struct worker;
struct ws;

/* One per worker at most, hung on worker.q1l while open. */
struct q1l {
	uint32_t			magic;
#define Q1L_MAGIC			0x2f2142e5
	int				*wfd;
	const struct stream_close	*werr;
	struct iovec			*iov;
	unsigned			siov;
	unsigned			niov;
	int64_t				liov;
	int64_t				cliov;
	unsigned			ciov;
	qtim_real			deadline;
	struct qsl_log			*qsl;
	int64_t				cnt;
	struct ws			*ws;
	uintptr_t			ws_snap;
};

/* Most vector entries a writer gets. */
#define Q1L_IOV_MAX		1024

/* The delivery processor that ends a chain in the worker's writer. */
extern const struct qdp QDP_q1l[1];

/* Accepts a worker without a writer, a workspace, a pointer to the socket,
 * a log buffer, a total deadline (NaN: none) and a vector size (0: as
 * large as the workspace allows, else at least 3).  Opens the writer, or
 * leaves none with the workspace marked overflowed when it is short. */
void Q1L_Open(struct worker *wrk, struct ws *ws, int *fd,
    struct qsl_log *qsl, qtim_real deadline, unsigned niov);

/* Accepts a worker with a writer and len bytes at ptr (-1: a NUL-terminated
 * text), which must stay valid until the next flush; returns the bytes
 * queued: 0 for nothing, when the socket is closed or after a failed
 * write. */
size_t Q1L_Write(struct worker *wrk, const void *ptr, ssize_t len);

/* Writes what is queued; returns the close reason of the first write
 * failure, SC_NULL while there has been none.  After a failure errno holds
 * the failing call's error. */
const struct stream_close *Q1L_Flush(struct worker *wrk);

/* Flushes, stores the bytes written since the open in *cnt, takes the
 * writer off the worker and rolls the workspace back to where it was before
 * the open; returns the flush's close reason. */
const struct stream_close *Q1L_Close(struct worker *wrk, uint64_t *cnt);

/* Takes the writer off the worker without writing what it still holds and
 * rolls the workspace back as Q1L_Close does. */
void Q1L_Abandon(struct worker *wrk);

/* Starts chunked framing; what is queued before stays unframed. */
void Q1L_Chunked(struct worker *wrk);

/* Sends the last data chunk, leaves chunked framing and queues the last
 * chunk marker. */
void Q1L_EndChunk(struct worker *wrk);

#ifdef __cplusplus
}
#endif

#endif /* Q1L_H_INCLUDED */
