/*
 * Code: bin/quorland/http1/http1_proto.cc
 *
 * HTTP/1 on the wire: the completeness test the receive loop runs after
 * every read, the request and response dissectors and the head writer. */
#ifndef QHTTP1_H_INCLUDED
#define QHTTP1_H_INCLUDED

#include <stdint.h>

#include "qhtc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct http;
struct worker;

/* Slots the three parts of a first line go to: method, URL, protocol for a
 * request; protocol, status, reason for a response.  Only these two. */
extern const unsigned HTTP1_Req[3];
extern const unsigned HTTP1_Resp[3];

/* Accepts a connection whose buffer lies in its workspace's open
 * reservation; returns HTC_S_EMPTY (white space only), HTC_S_MORE or
 * HTC_S_COMPLETE, or the preface test's answer while the bytes may still be
 * the HTTP/2 preface.  Keeps where to go on in the connection's priv while
 * it answers HTC_S_MORE, so a head that arrives a byte at a time is scanned
 * once; any other answer leaves priv null. */
enum htc_status_e HTTP1_Complete(struct http_conn *htc);

/* Accepts a connection holding a complete request head and a bound, empty
 * request record; splits the head into the record in place (NUL bytes are
 * written into the buffer), sets body_status and content_length, moves
 * rxbuf_e behind the head and records what follows as pipelined.  Returns
 * 0, or 400 for a request to be refused. */
uint16_t HTTP1_DissectRequest(struct http_conn *htc, struct http *hp);

/* Accepts a connection holding a complete response head, a bound, empty
 * response record and the backend request it answers; the same as above.
 * Returns 0, or 503 with the record's status set to 503. */
uint16_t HTTP1_DissectResponse(struct http_conn *htc, struct http *hp,
    const struct http *rhttp);

/* Accepts a worker with an open line writer, a message and HTTP1_Req or
 * HTTP1_Resp; queues the head and returns the bytes queued. */
unsigned HTTP1_Write(struct worker *w, const struct http *hp,
    const unsigned *hf);

#ifdef __cplusplus
}
#endif

#endif /* QHTTP1_H_INCLUDED */
