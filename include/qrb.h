/* The client request body as the transports and the backend layer read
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

/* Accepts a worker, a log buffer, a request, an iterator and its argument;
 * feeds the body to the iterator (from the cache when it was cached) and
 * returns the bytes fed, negative on failure (the body status then becomes
 * BS_ERROR). */
ssize_t QRB_Iterate(struct worker *wrk, struct qsl_log *qsl, struct req *req,
    objiterate_f *func, void *priv);

#ifdef __cplusplus
}
#endif

#endif /* QRB_H */
