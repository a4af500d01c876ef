/*
 * Code: bin/quorland/http1/http1_pipe.cc
 *
 * HTTP/1 pipe: once a request is piped, bytes are relayed unchanged between
 * the client and the backend; this module limits how many such relays run
 * at once and accounts for the bytes they move. */
#ifndef Q1P_H
#define Q1P_H

#include <stdint.h>

#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct req;
struct stream_close;
struct QSC_qbe;

/* Byte counts of one pipe session. req: the client request's header bytes;
 * bereq: the backend request's header bytes; in: relayed from the client
 * to the backend; out: relayed from the backend to the client (the caller
 * may have counted other bytes into it before). */
struct q1p_acct {
	uint64_t	req;
	uint64_t	bereq;
	uint64_t	in;
	uint64_t	out;
};

/* Creates the lock of the pipe counters; once, at worker start. */
void Q1P_Init(void);

/* Returns 0 after counting one more running pipe, or -1 when pipe_sess_max
 * (non-zero) pipes already run; the caller counts the refusal. */
int Q1P_Enter(void);

/* Counts a pipe that Q1P_Enter admitted as ended. */
void Q1P_Leave(void);

/* Accepts a request whose backend request went out on the socket fd
 * (above 0), its counts and an absolute deadline (0 or less: none).
 * Relays both ways, pipelined client bytes first, until both sides ended,
 * a time-out or an error; adds what it moved to acct->in and acct->out.
 * Returns the client session's close reason: SC_RX_TIMEOUT for a time-out
 * or the deadline, SC_OVERLOAD when the pipelined bytes could not be
 * written, SC_TX_PIPE otherwise. */
const struct stream_close *Q1P_Process(struct req *req, int fd,
    struct q1p_acct *acct, qtim_real deadline);

/* Accepts a request, its pipe counts and the backend's counters (non-null);
 * logs PipeAcct in the request's log and adds the counts to the main and
 * the backend's pipe counters. */
void Q1P_Charge(struct req *req, const struct q1p_acct *acct,
    struct QSC_qbe *qsc);

#ifdef __cplusplus
}
#endif

#endif /* Q1P_H */
