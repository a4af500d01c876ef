/* The hash director: a member chosen by weight at a place given by the hash
 * of a string, so that equal strings meet the same member. */
#include <stdlib.h>

#include "qmod_directors.h"

MSET_OBJECT(hash, hash, QMOD_DIRECTORS_HASH_MAGIC)

/* Never resolved by a fetch: only its backend method picks. */
static const struct qdi_methods qmod_hash_methods[1] = {{
	.magic = QDI_METHODS_MAGIC,
	.type = "hash",
	.release = qmod_hash_release,
	.destroy = qmod_hash_destroy,
}};

void
qmod_hash__init(const struct qrt_ctx *ctx, struct qmod_directors_hash **hp,
    const char *name)
{
	(void)hash_new(ctx, hp, name, qmod_hash_methods);
}

void
qmod_hash_add_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_hash *h, QCL_BACKEND be, QCL_REAL weight)
{
	QCHECK_OBJ_NN(h, QMOD_DIRECTORS_HASH_MAGIC);
	if (mset_weight_ok(ctx, h->ms, weight))
		mset_add_backend(ctx, h->ms, be, weight);
}

void
qmod_hash_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_hash *h, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(h, QMOD_DIRECTORS_HASH_MAGIC);
	mset_remove_backend(ctx, h->ms, be, NULL);
}

QCL_BACKEND
qmod_hash_backend(const struct qrt_ctx *ctx, struct qmod_directors_hash *h,
    QCL_STRANDS s)
{
	double r;

	QCHECK_OBJ_NN(h, QMOD_DIRECTORS_HASH_MAGIC);
	QCHECK_NN(s);
	r = (double)QRT_HashStrands32(s) * (1.0 / 4294967296.0);
	QCHECK(r >= 0 && r <= 1.0);
	return (mset_pick_be(ctx, h->ms, r));
}
