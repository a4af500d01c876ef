/* The round-robin director: each resolve starts one member further on and
 * takes the first healthy member from there. */
#include <stdlib.h>

#include "qmod_directors.h"

QDIR_OBJECT(rr, round_robin, QMOD_DIRECTORS_ROUND_ROBIN_MAGIC)
QDIR_RESOLVED(rr, round_robin, QMOD_DIRECTORS_ROUND_ROBIN_MAGIC)

static QCL_BACKEND
qmod_rr_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct qmod_directors_round_robin *rr = rr_of(d);
	struct qdir *vd = rr->vd;
	QCL_BACKEND be = NULL, m;
	unsigned u, p, n;

	qdir_rdlock(vd);
	n = vd->n_backend;
	if (n == 0) {
		qdir_unlock(vd);
		return (NULL);
	}
	/* Concurrent walks may start at the same place: accepted. */
	p = __atomic_load_n(&rr->nxt, __ATOMIC_RELAXED) % n;
	for (u = 0; u < n; u++) {
		m = vd->backend[p];
		p = (p + 1) % n;
		if (QRT_Healthy(ctx, m, NULL)) {
			be = m;
			break;
		}
	}
	__atomic_store_n(&rr->nxt, p, __ATOMIC_RELAXED);
	qdir_unlock(vd);
	return (be);
}

static void
qmod_rr_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	qdir_list(ctx, rr_of(d)->vd, qsb, pflag, jflag, 0, NULL, 0);
}

static const struct qdi_methods qmod_rr_methods[1] = {{
	.magic = QDI_METHODS_MAGIC,
	.type = "round-robin",
	.healthy = qmod_rr_healthy,
	.resolve = qmod_rr_resolve,
	.release = qmod_rr_release,
	.destroy = qmod_rr_destroy,
	.list = qmod_rr_list,
}};

void
qmod_round_robin__init(const struct qrt_ctx *ctx,
    struct qmod_directors_round_robin **rrp, const char *name)
{
	(void)rr_new(ctx, rrp, name, qmod_rr_methods);
}

void
qmod_round_robin_add_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_round_robin *rr, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(rr, QMOD_DIRECTORS_ROUND_ROBIN_MAGIC);
	qdir_add_backend(ctx, rr->vd, be, 0.0);
}

void
qmod_round_robin_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_round_robin *rr, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(rr, QMOD_DIRECTORS_ROUND_ROBIN_MAGIC);
	qdir_remove_backend(ctx, rr->vd, be, NULL);
}
