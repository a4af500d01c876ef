/*
 * Code: bin/quorland/cache/cache_{req,req_fsm}.cc
 *
 * The client request: the record of one client transaction and the
 * record it shares with its included sub-requests, and its life cycle. */
#ifndef QREQ_H
#define QREQ_H

#include <stdint.h>

#include "qreq-t.h"

#include "qqueue.h"
#include "qrt.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

#ifdef __cplusplus
extern "C" {
#endif

struct objcore;
struct qrt_ctx;
struct req;
struct sess;
struct stream_close;
struct worker;
struct QSC_main_wrk;

/* Accepts a session; returns a request from its pool's request memory pool,
 * carved and at R_STP_TRANSPORT with its times NaN. Never null. */
struct req *Req_New(struct sess *sp);

/* Accepts a request whose accounting is charged and that holds no
 * configuration; returns it to its session's pool. */
void Req_Release(struct req *req);

/* Accepts the session, the worker and a request of that session; ends the
 * transaction and makes the request ready for the next one. */
void Req_Cleanup(struct sess *sp, struct worker *wrk, struct req *req);
/* Req_Cleanup for a request of a session whose idle time another thread
 * keeps (an HTTP/2 connection's receive thread): that time is left alone. */
void Req_CleanupStream(struct sess *sp, struct worker *wrk, struct req *req);

/* Accepts the worker's counter block and a request; logs ReqAcct, adds the
 * byte counters to the block and zeroes them. */
void Req_AcctLogCharge(struct QSC_main_wrk *ds, struct req *req);
/* Accepts the worker's counters and a top request's accounting; adds it to
 * the counters (what Req_AcctLogCharge does beside its log record). */
void Req_AcctCharge(struct QSC_main_wrk *ds, const struct acct_req *a);
/* Accepts a transaction's log and its accounting; logs its ReqAcct. */
void Req_AcctLog(struct qsl_log *qsl, const struct acct_req *a);

/* Accepts a worker and a request; logs ReqStart and returns the client
 * address text. */
const char *Req_LogStart(const struct worker *wrk, struct req *req);

/* Accepts a worker, a request and an event name; logs a Timestamp of the
 * event now (the first of the transaction when none was yet). */
void Req_LogTimestamp(struct worker *wrk, struct req *req, const char *event);

/* Accepts a worker, a request, the object its lookup found and the bytes
 * fetched so far (negative once complete); logs Hit. */
void Req_LogHit(struct worker *wrk, struct req *req, struct objcore *oc,
    intmax_t fetched);

/* Accepts a request and a close reason; hands the failure to the
 * transport's req_fail method. */
void Req_Fail(struct req *req, const struct stream_close *reason);

/* Accepts a runtime context of a request; undoes what the program did to
 * the request since its head was received. */
void Req_Rollback(const struct qrt_ctx *ctx);

/* Accepts a request with its object; builds resp from the stored headers.
 * 0, or -1 when they cannot be decoded. */
int Resp_Setup_Deliver(struct req *req);
/* Accepts a request without an object; builds the synthetic resp from
 * err_code and err_reason. */
void Resp_Setup_Synth(struct req *req);

#ifdef __cplusplus
}
#endif

#endif /* QREQ_H */
