// Backends: the director kind "backend", a leaf that talks HTTP/1 to one
// origin through a connection pool, with its counters and optional probe.
#include <errno.h>

#include "qas.h"
#include "qbe.h"
#include "qlck.h"
#include "qsc.h"

#include "cache/cache_backend.h"

static struct lock backends_mtx;

void
QBE_InitCfg(void)
{
	Lck_New(&backends_mtx, lck_qbe);
}

void
QBE_Connect_Error(struct QSC_qbe *qsc, int err)
{
	uint64_t *c;

	QCHECK_NN(qsc);
	switch (err) {
	case 0:			c = &qsc->helddown; break;
	case EPERM:
	case EACCES:		c = &qsc->fail_eacces; break;
	case EADDRNOTAVAIL:	c = &qsc->fail_eaddrnotavail; break;
	case ENETUNREACH:	c = &qsc->fail_enetunreach; break;
	case ETIMEDOUT:		c = &qsc->fail_etimedout; break;
	case ECONNREFUSED:	c = &qsc->fail_econnrefused; break;
	default:		c = &qsc->fail_other; break;
	}
	// The fetch counts under the director's lock, the probe under its
	// own: the two may meet.
	(void)__atomic_fetch_add(c, 1, __ATOMIC_RELAXED);
}
