/*
 * Code: bin/quorland/http2/{http2_prism,http2_session,http2_deliver}.cc
 *
 * HTTP/2 as seen from the HTTP/1 reader: the connection preface and the
 * completeness test that recognises a prior-knowledge client. */
#ifndef QH2_H_INCLUDED
#define QH2_H_INCLUDED

#include "qh2-t.h"
#include "qhtc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The connection preface, without a terminating NUL in its length. */
#define H2_PRISM_LEN		24
extern const char H2_prism[H2_PRISM_LEN + 1];

/* Accepts a connection with rxbuf_b..rxbuf_e set; returns HTC_S_MORE while
 * the bytes are a proper prefix of the preface, HTC_S_COMPLETE when they
 * start with the whole preface, else HTC_S_JUNK.  Records no pipelined
 * bytes. */
enum htc_status_e H2_prism_complete(struct http_conn *htc);

struct req;
struct sess;
struct worker;

/* Accept the worker, a session whose HTTP/1 state slot was emptied and its
 * request: the connection preface was read (PU) or an upgrade without a
 * body asked for (OU); hand the connection over to HTTP/2. */
void H2_PU_Sess(struct worker *wrk, struct sess *sp, struct req *req);
void H2_OU_Sess(struct worker *wrk, struct sess *sp, struct req *req);

/* Accepts an upgrade's HTTP2-Settings value; returns 1 when it is base64url
 * of whole settings, each known one within its range, else 0: a request
 * whose settings are not returns 0 and stays HTTP/1. */
int H2_OU_SettingsOK(const char *b64);

/* Worker start-up: builds the HTTP/2 response encoder's index. */
void Q2D_Init(void);

#ifdef __cplusplus
}
#endif

#endif /* QH2_H_INCLUDED */
