/*
 * Code: bin/quorland/cache/cache_esi_parse.cc
 *
 * The ESI parser: reads a body in pieces of any size and builds the
 * instruction stream stored beside it, which says which stored byte runs
 * are delivered, which are dropped and where a document is included. */
#ifndef QEP_H
#define QEP_H

#include <stdint.h>
#include <sys/types.h>

#include "qgz.h"

#ifdef __cplusplus
extern "C" {
#endif

struct http;
struct qfp_ctx;
struct qsb;
struct qsl_log;
struct ws;
struct qep_state;

/* Instruction codes; the low four bits of a length-carrying code give the
 * width of its length field (1, 2 or 8 bytes, big-endian). */
#define QEP_GZIPED	'!'
#define QEP_VERBATIM	0x40	/* 'A', 'B', 'H' */
#define QEP_SKIP	0x60	/* 'a', 'b', 'h' */
#define QEP_CRC		0x50	/* 'Q', 'R', 'X': length, then 4 bytes */
#define QEP_INCLUDE	'I'
#define QEP_INCLUDE_CONT 'i'

/* Accepts the chain, its argument, a byte count (the next body bytes in
 * order) and a flush flag; returns the total output so far. */
typedef ssize_t qep_callback_t(struct qfp_ctx *vc, void *priv, ssize_t l,
    enum qgz_flag flag);

/* Accepts a fetch chain with its worker and backend response, the backend
 * request and a callback or null (plain byte counts); the parser on the
 * response's workspace, or null after an Error record when it is full. */
struct qep_state *QEP_Init(struct qfp_ctx *vc, const struct http *req,
    qep_callback_t *cb, void *cb_priv);

/* The same outside a fetch: a workspace, a log or null and the URL that
 * relative includes are resolved against. */
struct qep_state *QEP_New(struct ws *ws, struct qsl_log *qsl,
    const char *url, struct qfp_ctx *vc, qep_callback_t *cb, void *cb_priv);

/* Accepts a parser and the next l > 0 body bytes. */
void QEP_Parse(struct qep_state *qep, const char *p, ssize_t l);

/* Accepts a parser; ends the parse. The finished stream (the caller's to
 * destroy) when the body held ESI, else null. */
struct qsb *QEP_Finish(struct qep_state *qep);

/* Accepts the address of an instruction's code byte and the stream's end;
 * returns the length that follows the code (advancing past it), or -1 for
 * a bad width or a length of 0 or one that runs past the end. */
ssize_t QEP_DecodeLen(const uint8_t **pp, const uint8_t *e);

#ifdef __cplusplus
}
#endif

#endif /* QEP_H */
