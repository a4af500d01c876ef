// The transport registry: the built-in session protocols, numbered in the
// manager and inherited by the worker, found by number or identifier.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "qas.h"
#include "qca.h"
#include "qmgt.h"
#include "qqueue.h"
#include "qreq.h"
#include "qses.h"
#include "qtim.h"
#include "qwrk.h"

/*--------------------------------------------------------------------
 * Until the protocols land, every session is parked at once and whatever
 * the client sends is read and dropped: connections live until the idle
 * time-out or the client's close.
 */

static void
xport_standin_new_session(struct worker *wrk, void *arg)
{
	struct req *req;
	struct sess *sp;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(req, (struct req *)arg, REQ_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);
	Req_Release(req);
	// The PROXY and HTTP/2 stand-ins have no unwait of their own.
	SES_Wait(sp, &HTTP1_transport);
}

// Bytes drained per wake-up: a client that keeps sending is parked again
// rather than holding the worker.
#define XPORT_DRAIN_MAX		(64 * 1024)

static void
xport_standin_unwait(struct worker *wrk, void *arg)
{
	struct sess *sp;
	char buf[512];
	ssize_t n;
	size_t total = 0;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(sp, (struct sess *)arg, SESS_MAGIC);
	// The task record lives in the session workspace's reservation.
	WS_Release(sp->ws, 0);

	while (total < XPORT_DRAIN_MAX) {
		n = read(sp->fd, buf, sizeof buf);
		if (n > 0) {
			total += (size_t)n;
			continue;
		}
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		if (n < 0 && errno == EINTR)
			continue;
		// End of file, or the peer reset the connection.
		SES_Delete(sp, SC_REM_CLOSE, NAN);
		return;
	}
	sp->t_idle = QTIM_real();
	SES_Wait(sp, &HTTP1_transport);
}

/*--------------------------------------------------------------------
 * The built-in tables (PROXY lives with its protocol code).
 */

struct transport HTTP1_transport = {
	TRANSPORT_MAGIC, 0, "HTTP", "HTTP/1",
	xport_standin_new_session, xport_standin_unwait, NULL, NULL, NULL,
	NULL, NULL, NULL, NULL, NULL, {}
};

struct transport HTTP2_transport = {
	TRANSPORT_MAGIC, 0, NULL, "HTTP/2",
	xport_standin_new_session, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
	NULL, NULL, {}
};

static QTAILQ_HEAD(, transport) transports =
    QTAILQ_HEAD_INITIALIZER(transports);
static uint16_t next_xport;

static void
xport_register(struct transport *xp)
{

	QCHECK_OBJ_NN(xp, TRANSPORT_MAGIC);
	QCHECK_Z(xp->number);
	xp->number = ++next_xport;
	QTAILQ_INSERT_TAIL(&transports, xp, list);
}

void
XPORT_Init(void)
{

	QCHECK(heritage.mgt_pid == (long)getpid());
	xport_register(&PROXY_transport);
	xport_register(&HTTP1_transport);
	xport_register(&HTTP2_transport);
}

const struct transport *
XPORT_Find(const char *name)
{
	const struct transport *xp;

	QCHECK(heritage.mgt_pid == (long)getpid());
	QCHECK_NN(name);
	QTAILQ_FOREACH(xp, &transports, list)
		if (xp->proto_ident != NULL &&
		    !strcasecmp(xp->proto_ident, name))
			return (xp);
	return (NULL);
}

const struct transport *
XPORT_ByNumber(unsigned no)
{
	const struct transport *xp;

	QTAILQ_FOREACH(xp, &transports, list)
		if (xp->number == no)
			return (xp);
	return (NULL);
}
