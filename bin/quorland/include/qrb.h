/*
 * Code: bin/quorland/cache/cache_req_body.cc
 *
 * The client request body as the transports and the backend layer read
 * it. */
#ifndef QRB_H
#define QRB_H

#include <sys/types.h>

#include "qobj-t.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsl_log;
struct req;
struct worker;

/* Accepts a worker, a log buffer for messages, a request, an iterator and
 * its argument; feeds the body to the iterator (from the cached object when
 * it was cached, else read once off the connection). Returns 0, the
 * iterator's non-zero result, or -1 on failure (a failed read makes the
 * body status BS_ERROR). */
ssize_t QRB_Iterate(struct worker *wrk, struct qsl_log *qsl, struct req *req,
    objiterate_f *func, void *priv);

/* Accepts a request in recv and a limit >= 0; reads the body into a private
 * object for every later fetch. Returns its length, 0 without a body, or
 * -1 on failure (too big, no storage, a read error). */
ssize_t QRB_Cache(struct req *req, ssize_t maxsize);

/* Accepts a request; drains a body nobody read unless the connection is
 * closing anyway. Returns 0. */
int QRB_Ignore(struct req *req);

/* Accepts a request; drops its reference to the cached body. */
void QRB_Free(struct req *req);

/* An iterator that takes every piece and keeps nothing. */
int httpq_req_body_discard(void *priv, unsigned flags, const void *ptr,
    ssize_t len);

#ifdef __cplusplus
}
#endif

#endif /* QRB_H */
