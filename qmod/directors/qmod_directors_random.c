/* The random director: a member drawn in proportion to its weight among
 * the healthy ones. */
#include <math.h>
#include <stdlib.h>

#include "qrnd.h"
#include "qmod_directors.h"

static struct qmod_directors_random *
rnd_of(QCL_BACKEND d)
{
	struct qmod_directors_random *rnd;

	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	rnd = d->priv;
	QCHECK_OBJ_NN(rnd, QMOD_DIRECTORS_RANDOM_MAGIC);
	return (rnd);
}

static QCL_BOOL
qmod_random_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d,
    qtim_real *changed)
{
	return (qdir_any_healthy(ctx, rnd_of(d)->vd, changed));
}

static QCL_BACKEND
qmod_random_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct qmod_directors_random *rnd = rnd_of(d);
	double r;

	/* Exact: a power of two. */
	r = (double)QRND_RandomTestable() * (1.0 / 2147483648.0);
	QCHECK(r >= 0 && r < 1.0);
	return (qdir_pick_be(ctx, rnd->vd, r));
}

static void
qmod_random_release(QCL_BACKEND d)
{
	qdir_release(rnd_of(d)->vd);
}

static void
qmod_random_destroy(QCL_BACKEND d)
{
	struct qmod_directors_random *rnd = rnd_of(d);

	qdir_delete(&rnd->vd);
	rnd->magic = 0;
	free(rnd);
}

static void
qmod_random_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	qdir_list(ctx, rnd_of(d)->vd, qsb, pflag, jflag, 1);
}

static const struct qdi_methods qmod_random_methods[1] = {{
	.magic = QDI_METHODS_MAGIC,
	.type = "random",
	.healthy = qmod_random_healthy,
	.resolve = qmod_random_resolve,
	.release = qmod_random_release,
	.destroy = qmod_random_destroy,
	.list = qmod_random_list,
}};

void
qmod_random__init(const struct qrt_ctx *ctx,
    struct qmod_directors_random **rndp, const char *name)
{
	struct qmod_directors_random *rnd;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(rndp);
	QCHECK(*rndp == NULL);
	rnd = calloc(1, sizeof *rnd);
	QMISSING_NN(rnd);
	rnd->magic = QMOD_DIRECTORS_RANDOM_MAGIC;
	*rndp = rnd;
	qdir_new(ctx, &rnd->vd, name, qmod_random_methods, rnd);
}

void
qmod_random__fini(struct qmod_directors_random **rndp)
{
	struct qmod_directors_random *rnd;

	QCHECK_NN(rndp);
	rnd = *rndp;
	*rndp = NULL;
	if (rnd == NULL)
		return;
	QCHECK_OBJ(rnd, QMOD_DIRECTORS_RANDOM_MAGIC);
	if (qdir_retire(&rnd->vd)) {
		rnd->magic = 0;
		free(rnd);
	}
}

void
qmod_random_add_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_random *rnd, QCL_BACKEND be, QCL_REAL weight)
{
	QCHECK_OBJ_NN(rnd, QMOD_DIRECTORS_RANDOM_MAGIC);
	if (qdir_weight_ok(ctx, rnd->vd, weight))
		qdir_add_backend(ctx, rnd->vd, be, weight);
}

void
qmod_random_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_random *rnd, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(rnd, QMOD_DIRECTORS_RANDOM_MAGIC);
	qdir_remove_backend(ctx, rnd->vd, be, NULL);
}

QCL_BACKEND
qmod_random_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_random *rnd)
{
	(void)ctx;
	QCHECK_OBJ_NN(rnd, QMOD_DIRECTORS_RANDOM_MAGIC);
	return (rnd->vd->dir);
}
