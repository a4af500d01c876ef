/* Backend fetches: a miss, a pass or a background refresh fetched by a task
 * of its own while the client request streams what arrives. */
#ifndef QBF_H
#define QBF_H

#ifdef __cplusplus
extern "C" {
#endif

struct objcore;
struct req;
struct worker;

enum qbf_fetch_mode_e {
	QBF_NORMAL = 0,
	QBF_PASS = 1,
	QBF_BACKGROUND = 2
};

/* Accepts the request's worker, the request, the busy core to fill, the
 * stale core to revalidate (or null) and the mode; hands the fetch to a
 * pool thread and returns once the object may be delivered (normal and
 * pass: streaming, finished or failed; background: the request is no
 * longer needed, and its body has been discarded). The caller's references
 * are unchanged, except that background mode drops the one on oc. */
void QBF_Fetch(struct worker *wrk, struct req *req, struct objcore *oc,
    struct objcore *oldoc, enum qbf_fetch_mode_e mode);

#ifdef __cplusplus
}
#endif

#endif /* QBF_H */
