/*
 * Code: lib/libquorlan/qcls.cc
 *
 * CLI server: a sorted command registry and sessions that assemble command
 * lines, dispatch them to handlers and write the replies. */
#ifndef QCLS_H
#define QCLS_H

#include "qcli.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QCLS;

/* A session's close callback; a negative result is passed on by QCLS_Poll. */
typedef int cls_cb_f(void *priv);
/* A hook run before and after every command. */
typedef void cls_cbc_f(struct cli *cli);

/* A new, empty server; with a model it takes over the model's whole command
 * list, leaving the model's list empty. */
struct QCLS *QCLS_New(struct QCLS *model);

/* The reply-size limit, read through the pointer at every command; set it
 * before the first session. */
void QCLS_SetLimit(struct QCLS *cs, volatile unsigned *limit);

/* Hooks run before and after every command; either may be null. */
void QCLS_SetHooks(struct QCLS *cs, cls_cbc_f *before, cls_cbc_f *after);

/* How long (seconds, read through the pointer) a reply may wait for its
 * peer to take it; a session whose peer takes nothing for that long is
 * closed after the stalled hook (may be null) has seen it. Without it a
 * reply waits as long as it takes. */
void QCLS_SetOutputTimeout(struct QCLS *cs, volatile double *tmo,
    cls_cbc_f *stalled);

/* Links the rows of a table (ended by a row without desc) at level auth;
 * "*" becomes the wildcard; a name registered again replaces the entry. */
void QCLS_AddFunc(struct QCLS *cs, unsigned auth, struct cli_proto *clp);

/* A new session on the two descriptors (>= 0, possibly equal); returns its
 * cli with level 0. The session closes both descriptors. */
struct cli *QCLS_AddFd(struct QCLS *cs, int fdi, int fdo, cls_cb_f *closefunc,
    void *priv);

/* Waits up to timeout ms (-1: no limit) for input on cli's session and runs
 * what arrived (while a reply waits for the peer: for the peer to take it,
 * then runs the commands that arrived meanwhile): 0 when the session stays open; 1 when it was closed (or the
 * close callback's negative result); poll's result when 0 or negative; -1
 * with errno 0 when the server has no sessions. */
int QCLS_Poll(struct QCLS *cs, const struct cli *cli, int timeout);

/* What cli's session waits for next: POLLIN with its input descriptor, or
 * POLLOUT with its output descriptor while a reply waits for the peer. */
unsigned QCLS_Want(const struct QCLS *cs, const struct cli *cli, int *fdp);

/* Closes every session, unlinks every command, frees the server and clears
 * *csp. */
void QCLS_Destroy(struct QCLS **csp);

/* Built-in handlers for owners' tables. */
cli_func_t QCLS_func_close;
cli_func_t QCLS_func_help;
cli_func_t QCLS_func_help_json;
cli_func_t QCLS_func_ping;
cli_func_t QCLS_func_ping_json;

#ifdef __cplusplus
}
#endif

#endif /* QCLS_H */
