/* The random director: a member drawn in proportion to its weight among
 * the healthy ones. */
#include <stdlib.h>

#include "qrnd.h"
#include "qmod_directors.h"

/* Draws one number from 0 up to but not including 1 for a resolve and passes it, with the member
   set, to mset_pick_be, which makes the choice. Adding, removing and listing work on that same
   set, and the methods table ties these functions to the director made in qmod_random__init. */
MSET_OBJECT(random, random, QMOD_DIRECTORS_RANDOM_MAGIC)
MSET_RESOLVED(random, random, QMOD_DIRECTORS_RANDOM_MAGIC)

static QCL_BACKEND
qmod_random_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	double r;

	/* Exact: a power of two. */
	r = (double)QRND_RandomTestable() * (1.0 / 2147483648.0);
	/* A draw of 1073741824 gives 0.5; one of 2147483648 would give 1.0 and stop here, outside the
	   range handed to the pick. */
	QCHECK(r >= 0 && r < 1.0);
	return (mset_pick_be(ctx, random_of(d)->ms, r));
}

static void
qmod_random_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	mset_list(ctx, random_of(d)->ms, qsb, pflag, jflag, 1, NULL, 0);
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
	(void)random_new(ctx, rndp, name, qmod_random_methods);
}

void
qmod_random_add_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_random *rnd, QCL_BACKEND be, QCL_REAL weight)
{
	QCHECK_OBJ_NN(rnd, QMOD_DIRECTORS_RANDOM_MAGIC);
	/* A refused weight adds nothing. */
	if (mset_weight_ok(ctx, rnd->ms, weight))
		mset_add_backend(ctx, rnd->ms, be, weight);
}

void
qmod_random_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_random *rnd, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(rnd, QMOD_DIRECTORS_RANDOM_MAGIC);
	mset_remove_backend(ctx, rnd->ms, be, NULL);
}
