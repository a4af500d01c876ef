/* The round-robin director: each resolve starts one member further on and
 * takes the first healthy member from there. */
#include <stdlib.h>

#include "qmod_directors.h"

/* Walks the members in a circle under the set's read lock, starting from nxt, and returns the
   first one that QRT_Healthy accepts. nxt is shared by the resolves of one director and ends up
   one place past the member picked. */
MSET_OBJECT(rr, round_robin, QMOD_DIRECTORS_ROUND_ROBIN_MAGIC)
MSET_RESOLVED(rr, round_robin, QMOD_DIRECTORS_ROUND_ROBIN_MAGIC)

static QCL_BACKEND
qmod_rr_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct qmod_directors_round_robin *rr = rr_of(d);
	struct mset *ms = rr->ms;
	QCL_BACKEND be = NULL, m;
	unsigned u, p, n;

	mset_rdlock(ms);
	n = ms->n_backend;
	/* The modulo below would divide by zero on an empty set. */
	if (n == 0) {
		mset_unlock(ms);
		return (NULL);
	}
	/* Concurrent walks may start at the same place: accepted. */
	p = __atomic_load_n(&rr->nxt, __ATOMIC_RELAXED) % n;
	/* One round at most: with n = 3 and nxt = 5 it tries 2, 0 and 1. If none is healthy, p is back
	   at 2 and be is still NULL. */
	for (u = 0; u < n; u++) {
		m = ms->backend[p];
		p = (p + 1) % n;
		if (QRT_Healthy(ctx, m, NULL)) {
			be = m;
			break;
		}
	}
	__atomic_store_n(&rr->nxt, p, __ATOMIC_RELAXED);
	mset_unlock(ms);
	return (be);
}

static void
qmod_rr_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	mset_list(ctx, rr_of(d)->ms, qsb, pflag, jflag, 0, NULL, 0);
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
	mset_add_backend(ctx, rr->ms, be, 0.0);
}

void
qmod_round_robin_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_round_robin *rr, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(rr, QMOD_DIRECTORS_ROUND_ROBIN_MAGIC);
	mset_remove_backend(ctx, rr->ms, be, NULL);
}
