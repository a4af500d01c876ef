/* The fallback director: the first healthy member in the order added, or,
 * sticky, the current member for as long as it stays healthy. */
#include <stdlib.h>

#include "qbm.h"
#include "qmod_directors.h"

static struct qmod_directors_fallback *
fb_of(QCL_BACKEND d)
{
	struct qmod_directors_fallback *fb;

	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	fb = d->priv;
	QCHECK_OBJ_NN(fb, QMOD_DIRECTORS_FALLBACK_MAGIC);
	return (fb);
}

static QCL_BOOL
qmod_fallback_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d,
    qtim_real *changed)
{
	return (qdir_any_healthy(ctx, fb_of(d)->vd, changed));
}

static QCL_BACKEND
qmod_fallback_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct qmod_directors_fallback *fb = fb_of(d);
	struct qdir *vd = fb->vd;
	QCL_BACKEND be = NULL;
	unsigned u;

	qdir_wrlock(vd);
	if (!fb->st)
		fb->cur = 0;
	for (u = 0; u < vd->n_backend; u++) {
		if (QRT_Healthy(ctx, vd->backend[fb->cur], NULL)) {
			be = vd->backend[fb->cur];
			break;
		}
		if (++fb->cur == vd->n_backend)
			fb->cur = 0;
	}
	qdir_unlock(vd);
	return (be);
}

static void
qmod_fallback_release(QCL_BACKEND d)
{
	qdir_release(fb_of(d)->vd);
}

static void
qmod_fallback_destroy(QCL_BACKEND d)
{
	struct qmod_directors_fallback *fb = fb_of(d);

	qdir_delete(&fb->vd);
	fb->magic = 0;
	free(fb);
}

static void
qmod_fallback_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	struct qmod_directors_fallback *fb = fb_of(d);
	struct qdir *vd = fb->vd;
	unsigned u;
	int h;

	if (!pflag) {
		qdir_list_summary(ctx, vd, qsb, jflag);
		return;
	}
	if (jflag) {
		QSB_cat(qsb, "{\n");
		QSB_indent(qsb, 2);
		QSB_printf(qsb, "\"sticky\": %s,\n", fb->st ? "true" : "false");
		QSB_cat(qsb, "\"backends\": {\n");
		QSB_indent(qsb, 2);
	} else {
		QSB_cat(qsb, "\n\n\tBackend\tCurrent\tHealth\n");
	}
	qdir_rdlock(vd);
	qdir_update_health(ctx, vd);
	for (u = 0; u < vd->n_backend; u++) {
		h = qbm_test(&vd->healthy, u);
		if (!jflag) {
			QSB_printf(qsb, "\t%s%s%s\n",
			    vd->backend[u]->qcl_name,
			    u == fb->cur ? "\t*\t" : "\t\t",
			    h ? "healthy" : "sick");
			continue;
		}
		if (u > 0)
			QSB_cat(qsb, ",\n");
		QSB_printf(qsb, "\"%s\": {\n", vd->backend[u]->qcl_name);
		QSB_indent(qsb, 2);
		QSB_printf(qsb, "\"current\": %s,\n",
		    u == fb->cur ? "true" : "false");
		QSB_printf(qsb, "\"health\": \"%s\"\n", h ? "healthy" : "sick");
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "}");
	}
	qdir_unlock(vd);
	if (jflag) {
		QSB_cat(qsb, "\n");
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "}\n");
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "},\n");
	}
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
	struct qmod_directors_fallback *fb;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(fbp);
	QCHECK(*fbp == NULL);
	fb = calloc(1, sizeof *fb);
	QMISSING_NN(fb);
	fb->magic = QMOD_DIRECTORS_FALLBACK_MAGIC;
	*fbp = fb;
	qdir_new(ctx, &fb->vd, name, qmod_fallback_methods, fb);
	fb->st = sticky;
}

void
qmod_fallback__fini(struct qmod_directors_fallback **fbp)
{
	struct qmod_directors_fallback *fb;

	QCHECK_NN(fbp);
	fb = *fbp;
	*fbp = NULL;
	if (fb == NULL)
		return;
	QCHECK_OBJ(fb, QMOD_DIRECTORS_FALLBACK_MAGIC);
	if (qdir_retire(&fb->vd)) {
		fb->magic = 0;
		free(fb);
	}
}

void
qmod_fallback_add_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_fallback *fb, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(fb, QMOD_DIRECTORS_FALLBACK_MAGIC);
	qdir_add_backend(ctx, fb->vd, be, 0.0);
}

void
qmod_fallback_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_fallback *fb, QCL_BACKEND be)
{
	QCHECK_OBJ_NN(fb, QMOD_DIRECTORS_FALLBACK_MAGIC);
	qdir_remove_backend(ctx, fb->vd, be, &fb->cur);
}

QCL_BACKEND
qmod_fallback_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_fallback *fb)
{
	(void)ctx;
	QCHECK_OBJ_NN(fb, QMOD_DIRECTORS_FALLBACK_MAGIC);
	return (fb->vd->dir);
}
