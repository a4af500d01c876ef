/*
 * Code: bin/quorland/cache/cache_req_fsm.cc
 *
 * The client request state machine: its steps, its results and the calls
 * with which transports hand a request to it. */
#ifndef QCNT_H
#define QCNT_H

#ifdef __cplusplus
extern "C" {
#endif

struct req;
struct worker;

enum req_fsm_nxt {
	REQ_FSM_MORE = 0,
	REQ_FSM_DONE = 1,
	REQ_FSM_DISEMBARK = 2
};

typedef enum req_fsm_nxt req_state_f(struct worker *, struct req *);

/* One step; steps are compared by identity. */
struct req_step {
	const char		*name;
	req_state_f		*func;
};

/* The first step: a transport hands over requests at it. */
extern const struct req_step R_STP_TRANSPORT[1];
/* Where a request's program decides what to do with it. */
extern const struct req_step R_STP_RECV[1];

/* Accepts a worker and a request; attaches the worker to the request (at
 * the transport step it also takes over the worker's configuration). */
void CNT_Embark(struct worker *wrk, struct req *req);

/* Accepts an embarked request (at the transport step, or at the lookup or
 * the pass it was parked at); runs the state machine and returns
 * REQ_FSM_DONE or REQ_FSM_DISEMBARK (parked; run again through its task). */
enum req_fsm_nxt CNT_Request(struct req *req);

#ifdef __cplusplus
}
#endif

#endif /* QCNT_H */
