/* The directors module's weighted core, shared by round-robin, fallback,
 * random and hash, with the module function lookup and the loop check. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qbm.h"
#include "qmod_directors.h"

const char *
qdir_name(const struct qdir *vd)
{
	const char *n = QRT_BACKEND_string(vd->dir);

	return (n != NULL ? n : "(null)");
}

int
qdir_weight_ok(const struct qrt_ctx *ctx, const struct qdir *vd,
    double weight)
{
	if (isfinite(weight))
		return (1);
	QRT_fail(ctx, "%s: invalid weight", qdir_name(vd));
	return (0);
}

/* Sizes the set to hold n bits, in whole steps of 1024 bits, so that
 * refreshing it never allocates. */
static void
qdir_bitmap_fit(struct qbitmap *bm, unsigned n)
{
	if (bm->nbits >= n)
		return;
	qbm_set(bm, n - 1);
	qbm_clear(bm, n - 1);
	QCHECK(bm->nbits >= n && bm->nbits % 1024 == 0);
}

void
qdir_new(const struct qrt_ctx *ctx, struct qdir **vdp, const char *name,
    const struct qdi_methods *m, void *priv)
{
	struct qdir *vd;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(vdp);
	QCHECK(*vdp == NULL);
	QCHECK_NN(name);
	QCHECK_OBJ_NN(m, QDI_METHODS_MAGIC);
	vd = calloc(1, sizeof *vd);
	QMISSING_NN(vd);
	vd->magic = QDIR_MAGIC;
	QPTOK(pthread_rwlock_init(&vd->mtx, NULL));
	qdir_bitmap_fit(&vd->healthy, 1024);
	*vdp = vd;
	vd->dir = QRT_AddDirector(ctx, m, priv, "%s", name);
	vd->reg.dir = vd->dir;
	vd->reg.kind = QMOD_DIR_QDIR;
	vd->reg.core = vd;
	qmod_dir_register(&vd->reg);
}

int
qdir_retire(struct qdir **vdp)
{
	struct qdir *vd;

	QCHECK_NN(vdp);
	vd = *vdp;
	QCHECK_OBJ_NN(vd, QDIR_MAGIC);
	if (vd->dir != NULL) {
		QRT_DelDirector(&vd->dir);
		return (0);
	}
	qdir_delete(vdp);
	return (1);
}

void
qdir_delete(struct qdir **vdp)
{
	struct qdir *vd;

	QCHECK_NN(vdp);
	vd = *vdp;
	*vdp = NULL;
	QCHECK_OBJ_NN(vd, QDIR_MAGIC);
	QCHECK(vd->dir == NULL);
	QCHECK(vd->n_backend == 0);
	qmod_dir_unregister(&vd->reg);
	free(vd->backend);
	free(vd->weight);
	QPTOK(pthread_rwlock_destroy(&vd->mtx));
	qbm_fini(&vd->healthy);
	vd->magic = 0;
	free(vd);
}

void
qdir_rdlock(struct qdir *vd)
{
	QCHECK_OBJ_NN(vd, QDIR_MAGIC);
	QPTOK(pthread_rwlock_rdlock(&vd->mtx));
}

void
qdir_wrlock(struct qdir *vd)
{
	QCHECK_OBJ_NN(vd, QDIR_MAGIC);
	QPTOK(pthread_rwlock_wrlock(&vd->mtx));
}

void
qdir_unlock(struct qdir *vd)
{
	QCHECK_OBJ_NN(vd, QDIR_MAGIC);
	QPTOK(pthread_rwlock_unlock(&vd->mtx));
}

void
qdir_release(struct qdir *vd)
{
	unsigned u;

	qdir_wrlock(vd);
	for (u = 0; u < vd->n_backend; u++)
		QRT_Assign_Backend(&vd->backend[u], NULL);
	vd->n_backend = 0;
	qdir_unlock(vd);
}

void
qdir_add_backend(const struct qrt_ctx *ctx, struct qdir *vd, QCL_BACKEND be,
    double weight)
{
	unsigned l;

	QCHECK_OBJ_NN(vd, QDIR_MAGIC);
	if (be == NULL) {
		QRT_fail(ctx, "%s: None backend cannot be added",
		    qdir_name(vd));
		return;
	}
	if (qmod_dir_loop(ctx, vd->dir, qdir_name(vd), be))
		return;
	qdir_wrlock(vd);
	if (vd->n_backend == vd->l_backend) {
		l = vd->l_backend + 16;
		vd->backend = realloc(vd->backend, l * sizeof *vd->backend);
		QMISSING_NN(vd->backend);
		vd->weight = realloc(vd->weight, l * sizeof *vd->weight);
		QMISSING_NN(vd->weight);
		vd->l_backend = l;
		qdir_bitmap_fit(&vd->healthy, l);
	}
	vd->backend[vd->n_backend] = NULL;
	QRT_Assign_Backend(&vd->backend[vd->n_backend], be);
	vd->weight[vd->n_backend] = weight;
	vd->n_backend++;
	qdir_unlock(vd);
}

void
qdir_remove_backend(const struct qrt_ctx *ctx, struct qdir *vd,
    QCL_BACKEND be, unsigned *cur)
{
	unsigned u, n;

	QCHECK_OBJ_NN(vd, QDIR_MAGIC);
	if (be == NULL) {
		QRT_fail(ctx, "%s: None backend cannot be removed",
		    qdir_name(vd));
		return;
	}
	qdir_wrlock(vd);
	for (u = 0; u < vd->n_backend; u++)
		if (vd->backend[u] == be)
			break;
	if (u == vd->n_backend) {
		qdir_unlock(vd);
		return;
	}
	QRT_Assign_Backend(&vd->backend[u], NULL);
	n = vd->n_backend - u - 1;
	memmove(&vd->backend[u], &vd->backend[u + 1], n * sizeof *vd->backend);
	memmove(&vd->weight[u], &vd->weight[u + 1], n * sizeof *vd->weight);
	vd->n_backend--;
	if (cur != NULL) {
		QCHECK(*cur <= vd->n_backend);
		if (u < *cur)
			(*cur)--;
		else if (*cur == vd->n_backend)
			*cur = 0;
	}
	qdir_unlock(vd);
}

void
qdir_update_health(const struct qrt_ctx *ctx, struct qdir *vd)
{
	unsigned u, nh = 0;
	double tw = 0.0;
	qtim_real c, changed = 0;
	QCL_BOOL h;

	for (u = 0; u < vd->n_backend; u++) {
		c = 0;
		h = QRT_Healthy(ctx, vd->backend[u], &c);
		if (h) {
			nh++;
			tw += vd->weight[u];
			qbm_set(&vd->healthy, u);
		} else {
			qbm_clear(&vd->healthy, u);
		}
		if (c > changed)
			changed = c;
	}
	QRT_SetChanged(vd->dir, changed);
	vd->n_healthy = nh;
	vd->total_weight = tw;
}

QCL_BOOL
qdir_any_healthy(const struct qrt_ctx *ctx, struct qdir *vd,
    qtim_real *changed)
{
	unsigned u;
	qtim_real c;
	QCL_BOOL r = 0;

	qdir_rdlock(vd);
	if (changed != NULL)
		*changed = 0;
	for (u = 0; u < vd->n_backend; u++) {
		c = 0;
		r = QRT_Healthy(ctx, vd->backend[u], &c);
		if (changed != NULL && c > *changed)
			*changed = c;
		if (r)
			break;
	}
	qdir_unlock(vd);
	return (r);
}

void
qdir_list_summary(const struct qrt_ctx *ctx, struct qdir *vd,
    struct qsb *qsb, int jflag)
{
	unsigned nh, n;

	qdir_rdlock(vd);
	qdir_update_health(ctx, vd);
	nh = vd->n_healthy;
	n = vd->n_backend;
	qdir_unlock(vd);
	QSB_printf(qsb, jflag ? "[%u, %u, \"%s\"]" : "%u/%u\t%s", nh, n,
	    nh > 0 ? "healthy" : "sick");
}

void
qmod_list_json_close(struct qsb *qsb)
{
	QSB_cat(qsb, "\n");
	QSB_indent(qsb, -2);
	QSB_cat(qsb, "}\n");
	QSB_indent(qsb, -2);
	QSB_cat(qsb, "},\n");
}

/* The column between name and health: the share of the healthy total
 * weight, the fallback's current member, or nothing. */
static void
qdir_list_column(struct qsb *qsb, const struct qdir *vd, unsigned u, int h,
    int jflag, int weight, const unsigned *cur)
{
	double v = h ? vd->weight[u] : 0.0;

	if (jflag && weight)
		QSB_printf(qsb, "\"weight\": %f,\n", v);
	else if (jflag && cur != NULL)
		QSB_printf(qsb, "\"current\": %s,\n",
		    u == *cur ? "true" : "false");
	else if (jflag)
		return;
	else if (weight)
		/* With every member sick there is no share to speak of. */
		QSB_printf(qsb, "\t%6.2f%%\t", vd->total_weight > 0 ?
		    v * 100 / vd->total_weight : 0.0);
	else if (cur != NULL)
		QSB_cat(qsb, u == *cur ? "\t*\t" : "\t\t");
	else
		QSB_cat(qsb, "\t-\t");
}

void
qdir_list(const struct qrt_ctx *ctx, struct qdir *vd, struct qsb *qsb,
    int pflag, int jflag, int weight, const unsigned *cur, int sticky)
{
	unsigned u;
	int h;

	if (!pflag) {
		qdir_list_summary(ctx, vd, qsb, jflag);
		return;
	}
	if (jflag) {
		QSB_cat(qsb, "{\n");
		QSB_indent(qsb, 2);
		if (cur != NULL)
			QSB_printf(qsb, "\"sticky\": %s,\n",
			    sticky ? "true" : "false");
	} else {
		QSB_printf(qsb, "\n\n\tBackend\t%s\tHealth\n",
		    cur != NULL ? "Current" : "Weight");
	}
	qdir_rdlock(vd);
	qdir_update_health(ctx, vd);
	if (jflag) {
		if (weight)
			QSB_printf(qsb, "\"total_weight\": %f,\n",
			    vd->total_weight);
		QSB_cat(qsb, "\"backends\": {\n");
		QSB_indent(qsb, 2);
	}
	for (u = 0; u < vd->n_backend; u++) {
		h = qbm_test(&vd->healthy, u);
		if (!jflag) {
			QSB_printf(qsb, "\t%s", vd->backend[u]->qcl_name);
			qdir_list_column(qsb, vd, u, h, jflag, weight, cur);
			QSB_printf(qsb, "%s\n", h ? "healthy" : "sick");
			continue;
		}
		if (u > 0)
			QSB_cat(qsb, ",\n");
		QSB_printf(qsb, "\"%s\": {\n", vd->backend[u]->qcl_name);
		QSB_indent(qsb, 2);
		qdir_list_column(qsb, vd, u, h, jflag, weight, cur);
		QSB_printf(qsb, "\"health\": \"%s\"\n", h ? "healthy" : "sick");
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "}");
	}
	qdir_unlock(vd);
	if (jflag)
		qmod_list_json_close(qsb);
}

QCL_BACKEND
qdir_pick_be(const struct qrt_ctx *ctx, struct qdir *vd, double x)
{
	QCL_BACKEND be = NULL;
	double w, sum = 0.0;
	unsigned u;

	qdir_wrlock(vd);
	qdir_update_health(ctx, vd);
	if (vd->total_weight > 0.0) {
		w = x * vd->total_weight;
		for (u = 0; u < vd->n_backend; u++) {
			if (!qbm_test(&vd->healthy, u))
				continue;
			sum += vd->weight[u];
			if (sum > w) {
				be = vd->backend[u];
				break;
			}
		}
		/* Not reached with finite weights: the last sum is the
		 * total. */
		QCHECK(be != NULL);
	}
	qdir_unlock(vd);
	return (be);
}

QCL_BACKEND
qmod_lookup(const struct qrt_ctx *ctx, QCL_STRING name)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK(ctx->method == QCL_MET_INIT || ctx->method == QCL_MET_FINI);
	if (name == NULL)
		return (NULL);
	return (QRT_LookupDirector(ctx, name));
}

/*--------------------------------------------------------------------
 * The list of this module's directors and the loop check.
 */

static pthread_mutex_t qmod_dir_mtx = PTHREAD_MUTEX_INITIALIZER;
static struct qmod_dir_reg *qmod_dir_head;

void
qmod_dir_register(struct qmod_dir_reg *r)
{
	QCHECK_NN(r);
	if (r->dir == NULL)
		return;
	QPTOK(pthread_mutex_lock(&qmod_dir_mtx));
	r->next = qmod_dir_head;
	qmod_dir_head = r;
	QPTOK(pthread_mutex_unlock(&qmod_dir_mtx));
}

void
qmod_dir_unregister(struct qmod_dir_reg *r)
{
	struct qmod_dir_reg **pp;

	QCHECK_NN(r);
	QPTOK(pthread_mutex_lock(&qmod_dir_mtx));
	for (pp = &qmod_dir_head; *pp != NULL; pp = &(*pp)->next) {
		if (*pp == r) {
			*pp = r->next;
			break;
		}
	}
	QPTOK(pthread_mutex_unlock(&qmod_dir_mtx));
	r->next = NULL;
}

int
qmod_dir_reaches(QCL_BACKEND target, QCL_BACKEND member)
{
	const struct qmod_dir_reg *r;
	enum qmod_dir_kind kind = 0;
	void *core = NULL;
	struct qdir *vd;
	unsigned u;
	int hit = 0;

	if (member == NULL || target == NULL)
		return (0);
	if (member == target)
		return (1);
	QPTOK(pthread_mutex_lock(&qmod_dir_mtx));
	for (r = qmod_dir_head; r != NULL; r = r->next) {
		if (r->dir == member) {
			kind = r->kind;
			core = r->core;
			break;
		}
	}
	QPTOK(pthread_mutex_unlock(&qmod_dir_mtx));
	/* The member is held by its container, whose read lock the caller
	 * holds, or by the caller: its core outlives the walk. */
	switch (kind) {
	case QMOD_DIR_QDIR:
		vd = core;
		qdir_rdlock(vd);
		for (u = 0; u < vd->n_backend && !hit; u++)
			hit = qmod_dir_reaches(target, vd->backend[u]);
		qdir_unlock(vd);
		return (hit);
	case QMOD_DIR_SHARD:
		return (sharddir_reaches(target, core));
	default:
		return (0);
	}
}

int
qmod_dir_loop(const struct qrt_ctx *ctx, QCL_BACKEND self,
    const char *selfname, QCL_BACKEND member)
{
	if (!qmod_dir_reaches(self, member))
		return (0);
	QRT_fail(ctx, "%s: adding %s would make a loop", selfname,
	    QRT_BACKEND_string(member));
	return (1);
}

void
sharddir_log(struct qsl_log *qsl, enum QSL_tag_e tag, const char *fmt, ...)
{
	qxid_t none = { 0 };
	va_list ap;

	va_start(ap, fmt);
	if (qsl != NULL)
		QSLbv(qsl, tag, fmt, ap);
	else
		QSLv(tag, none, fmt, ap);
	va_end(ap);
}
