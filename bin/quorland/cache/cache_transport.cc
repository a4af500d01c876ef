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

// Each protocol's table lives with its code.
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
