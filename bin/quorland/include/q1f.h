/*
 * Code: bin/quorland/http1/http1_{backend,deliver,fetch}.cc
 *
 * HTTP/1 bodies: client delivery through the line writer and the fetch
 * processors that read a request or response body off a connection; the
 * backend side's request sender and response head reader. */
#ifndef Q1F_H_INCLUDED
#define Q1F_H_INCLUDED

#include <stdint.h>

#include "qfp.h"
#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct boc;
struct http_conn;
struct req;
struct rerazad;
struct worker;

/* Readers by framing; an entry's priv1 is the connection, priv2 is unused
 * (until close), the bytes still to read (by length) or what is left of
 * the current chunk, -1 while a size line comes next (chunked). */
extern const struct qfp q1f_eof[1];
extern const struct qfp q1f_straight[1];
extern const struct qfp q1f_chunked[1];

/* Accepts a fetch-processor chain and a connection whose body_status is
 * BS_EOF, BS_LENGTH or BS_CHUNKED; pushes the matching reader and returns
 * 0, or ENOSPC when it cannot be pushed. */
int Q1F_Setup_Fetch(struct qfp_ctx *qfc, struct http_conn *htc);

/* Accepts a request with its response and object, the busy-object state or
 * null, and whether to send the body; settles the Connection and framing
 * headers and writes the response.  A failure ends in the request's close
 * reason through Req_Fail, or in a fixed 500 response. */
void Q1D_Deliver(struct req *req, struct boc *boc, int sendbody);

/* Accepts a worker without a line writer, a fetch context whose backend
 * connection is open and the header and body byte counters; writes the
 * backend request with its defence records and body, adding the bytes
 * written to the counters.  Returns 0, -1 (failed) or 1 (failed, another
 * connection may be tried); a failure sets the connection's doclose. */
int Q1F_SendReq(struct worker *wrk, struct rerazad *bo,
    uint64_t *ctr_hdrbytes, uint64_t *ctr_bodybytes);

/* Accepts a fetch context whose request went out on its open connection
 * and the time by which the response's first byte must have come (the
 * send time plus first_byte_timeout); reads and parses the response head
 * into beresp, sets the connection's body_status and doclose and pushes
 * the body reader onto the fetch processors.  Returns 0, 1 (the backend
 * closed the connection with nothing sent: another connection may be
 * tried) or -1; a failure sets doclose, and a first-byte timeout is
 * final. */
int Q1F_FetchRespHdr(struct rerazad *bo, qtim_real first_byte_deadline);

#ifdef __cplusplus
}
#endif

#endif /* Q1F_H_INCLUDED */
