/* The fallback director: the first healthy member in the order added, or,
 * sticky, the current member for as long as it stays healthy. */
#include <stdlib.h>

#include "qmod_directors.h"

/* Resolves to a healthy member by trying them in order from a current position, which is reset to
   the first on each resolve unless the director is sticky. */
MSET_OBJECT(fallback, fallback, QMOD_DIRECTORS_FALLBACK_MAGIC)
MSET_RESOLVED(fallback, fallback, QMOD_DIRECTORS_FALLBACK_MAGIC)

static QCL_BACKEND
qmod_fallback_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct qmod_directors_fallback *fb = fallback_of(d);
	struct mset *ms = fb->ms;
	QCL_BACKEND be = NULL;
	unsigned u;

	/* A write lock, because the search moves fb->cur. */
	mset_wrlock(ms);
	if (!fb->st)
		fb->cur = 0;
	/* u only limits the tries to one round while cur walks and wraps: from 2 among three members
	   it tries 2, 0, 1. If all are sick, cur ends where it began and NULL is returned. */
	for (u = 0; u < ms->n_backend; u++) {
		if (QRT_Healthy(ctx, ms->backend[fb->cur], NULL)) {
			be = ms->backend[fb->cur];
			break;
		}
		if (++fb->cur == ms->n_backend)
			fb->cur = 0;
	}
	mset_unlock(ms);
	return (be);
}

static void
qmod_fallback_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	struct qmod_directors_fallback *fb = fallback_of(d);

	mset_list(ctx, fb->ms, qsb, pflag, jflag, 0, &fb->cur, fb->st);
}

static const struct qdi_methods qmod_fallback_methods[1] = {{
	.magic = QDI_METHODS_MAGIC,
	.type = "fallback",
	.healthy = qmod_fallback_healthy,
	.resolve = qmod_fallback_resolve,
	.release = qmod_fallback_release,
	.destroy = qmod_fallback_destroy,
	.list = qmod_fallback_list,
}};

void
qmod_fallback__init(const struct qrt_ctx *ctx,
    struct qmod_directors_fallback **fbp, const char *name, QCL_BOOL sticky)
{
	/* cur starts at 0 from the calloc in fallback_new. */
	fallback_new(ctx, fbp, name, qmod_fallback_methods)->st = sticky;
}

void
qmod_fallback_add_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_fallback *fb, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(fb, QMOD_DIRECTORS_FALLBACK_MAGIC);
	/* The weight is a filler: members are chosen by order, and the listing shows the current one
	   instead. */
	mset_add_backend(ctx, fb->ms, be, 0.0);
}

void
qmod_fallback_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_fallback *fb, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(fb, QMOD_DIRECTORS_FALLBACK_MAGIC);
	/* Passing cur lets it be adjusted under the same lock as the removal. */
	mset_remove_backend(ctx, fb->ms, be, &fb->cur);
}
