/*
 * Code: bin/quorland/cache/cache_fetch.cc
 *
 * Backend fetches as the client request state machine starts them. */
#ifndef QBF_H
#define QBF_H

#ifdef __cplusplus
extern "C" {
#endif

struct objcore;
struct req;
struct worker;

/* How a fetch is run and what it makes. */
enum qbf_mode {
	QBF_NORMAL = 0,		/* a cacheable object */
	QBF_PASS = 1,		/* an uncacheable private object */
	QBF_BACKGROUND = 2	/* a refresh the client does not wait for */
};

/* Accepts the request's worker, the request, a busy core to fill, the
 * stale version to revalidate (or null) and the mode; returns once the
 * object may be delivered (or has failed), for QBF_BACKGROUND once the
 * fetch no longer needs the request. The caller's references stay, but
 * for QBF_BACKGROUND its reference on the core is dropped. */
void QBF_Fetch(struct worker *wrk, struct req *req, struct objcore *oc,
    struct objcore *oldoc, enum qbf_mode mode);

#ifdef __cplusplus
}
#endif

#endif /* QBF_H */
