// HTTP/1 session internals that the HTTP/2 hand-over may return a connection
// to: the session loop and its three state names, compared by address.
#ifndef HTTP1_H_INCLUDED
#define HTTP1_H_INCLUDED

#include "qwrk-t.h"

extern const char H1NEWREQ[];
extern const char H1PROC[];
extern const char H1CLEANUP[];

struct sess;

// The session loop; its argument is the request.
task_func_t http1_req;

// Accepts a session whose protocol-private slot is reserved and a state
// name or null (the connection belongs to HTTP/2); stores it.
void http1_setstate(const struct sess *sp, const char *state);

#endif
