/* The purge module: hard and soft purges of the object head the current
 * lookup found. The runtime refuses them outside qcl_hit and qcl_miss. */
#include <math.h>

#include "qas.h"

#include "qmod_purge_if.h"

QCL_INT
qmod_hard(const struct qrt_ctx *ctx)
{
	QRT_CHECK_CTX(ctx);
	return (QRT_purge(ctx, 0, 0, 0));
}

/* A negative grace or keep leaves the objects' own as they are. */
QCL_INT
qmod_soft(const struct qrt_ctx *ctx, QCL_DURATION ttl, QCL_DURATION grace,
    QCL_DURATION keep)
{
	QRT_CHECK_CTX(ctx);
	if (grace < 0)
		grace = NAN;
	if (keep < 0)
		keep = NAN;
	return (QRT_purge(ctx, ttl, grace, keep));
}
