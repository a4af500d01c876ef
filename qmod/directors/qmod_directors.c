/* The directors module's weighted core, shared by round-robin, fallback,
 * random and hash, with the module function lookup and the loop check. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qbm.h"
#include "qmod_directors.h"

/* Keeps a growable set of weighted backends behind a read-write lock and answers which are
   healthy, which one a given fraction falls on and how the set is listed. mset_new ties the core
   to a director and puts it on the module's list, which is searched on each addition to refuse
   loops. Health is not kept up between calls: mset_update_health recomputes the bitmap, count and
   total weight just before they are used. Teardown runs from mset_retire through mset_release to
   mset_delete, which insists on an empty set. */
const char *
mset_name(const struct mset *ms)
{
	const char *n = QRT_BACKEND_string(ms->dir);

	return (n != NULL ? n : "(null)");
}

int
mset_weight_ok(const struct qrt_ctx *ctx, const struct mset *ms,
    double weight)
{
	/* Weights are summed, so a single NaN or infinity would spoil the total and keep mset_pick_be
	   from choosing any member. */
	if (isfinite(weight))
		return (1);
	QRT_fail(ctx, "%s: invalid weight", mset_name(ms));
	return (0);
}

/* Sizes the set to hold n bits, in whole steps of 1024 bits, so that
 * refreshing it never allocates. */
static void
mset_bitmap_fit(struct qbitmap *bm, unsigned n)
{
	if (bm->nbits >= n)
		return;
	/* Setting a bit past the end makes the bitmap grow; clearing it again leaves no false healthy
	   mark. n is at least 1 here, as 0 has already returned above. */
	qbm_set(bm, n - 1);
	qbm_clear(bm, n - 1);
	QCHECK(bm->nbits >= n && bm->nbits % 1024 == 0);
}

void
mset_new(const struct qrt_ctx *ctx, struct mset **msp, const char *name,
    const struct qdi_methods *m, void *priv)
{
	struct mset *ms;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(msp);
	QCHECK(*msp == NULL);
	QCHECK_NN(name);
	QCHECK_OBJ_NN(m, QDI_METHODS_MAGIC);
	ms = calloc(1, sizeof *ms);
	QMISSING_NN(ms);
	ms->magic = MSET_MAGIC;
	QPTOK(pthread_rwlock_init(&ms->mtx, NULL));
	mset_bitmap_fit(&ms->healthy, 1024);
	*msp = ms;
	/* The core is handed out first, so that a method called through the new director finds it. The
	   name goes through \"%s\" so that a percent sign in it is not read as a format. */
	ms->dir = QRT_AddDirector(ctx, m, priv, "%s", name);
	ms->reg.dir = ms->dir;
	ms->reg.kind = QMOD_DIR_MSET;
	ms->reg.core = ms;
	qmod_dir_register(&ms->reg);
}

int
mset_retire(struct mset **msp)
{
	struct mset *ms;

	QCHECK_NN(msp);
	ms = *msp;
	QCHECK_OBJ_NN(ms, MSET_MAGIC);
	if (ms->dir != NULL) {
		/* The destroy method may free ms from here on, so nothing may touch it after this call. */
		QRT_DelDirector(&ms->dir);
		return (0);
	}
	mset_delete(msp);
	return (1);
}

void
mset_delete(struct mset **msp)
{
	struct mset *ms;

	QCHECK_NN(msp);
	ms = *msp;
	*msp = NULL;
	QCHECK_OBJ_NN(ms, MSET_MAGIC);
	QCHECK(ms->dir == NULL);
	QCHECK(ms->n_backend == 0);
	/* The record is embedded in ms and must leave the list before the memory is freed. */
	qmod_dir_unregister(&ms->reg);
	free(ms->backend);
	free(ms->weight);
	QPTOK(pthread_rwlock_destroy(&ms->mtx));
	qbm_fini(&ms->healthy);
	ms->magic = 0;
	free(ms);
}

void
mset_rdlock(struct mset *ms)
{
	QCHECK_OBJ_NN(ms, MSET_MAGIC);
	QPTOK(pthread_rwlock_rdlock(&ms->mtx));
}

void
mset_wrlock(struct mset *ms)
{
	QCHECK_OBJ_NN(ms, MSET_MAGIC);
	QPTOK(pthread_rwlock_wrlock(&ms->mtx));
}

void
mset_unlock(struct mset *ms)
{
	QCHECK_OBJ_NN(ms, MSET_MAGIC);
	QPTOK(pthread_rwlock_unlock(&ms->mtx));
}

/* Drops the reference to each member and empties the set, as mset_delete requires; the arrays
   themselves stay until then. */
void
mset_release(struct mset *ms)
{
	unsigned u;

	mset_wrlock(ms);
	for (u = 0; u < ms->n_backend; u++)
		QRT_Assign_Backend(&ms->backend[u], NULL);
	ms->n_backend = 0;
	mset_unlock(ms);
}

void
mset_add_backend(const struct qrt_ctx *ctx, struct mset *ms, QCL_BACKEND be,
    double weight)
{
	unsigned l;

	QCHECK_OBJ_NN(ms, MSET_MAGIC);
	if (be == NULL) {
		QRT_fail(ctx, "%s: None backend cannot be added",
		    mset_name(ms));
		return;
	}
	if (qmod_dir_loop(ctx, ms->dir, mset_name(ms), be))
		return;
	mset_wrlock(ms);
	if (ms->n_backend == ms->l_backend) {
		/* Grows by 16 slots: the first addition makes room for 16, the 17th for 32. The bitmap
		   starts at 1024 bits and so grows only once the arrays pass that. */
		l = ms->l_backend + 16;
		ms->backend = realloc(ms->backend, l * sizeof *ms->backend);
		QMISSING_NN(ms->backend);
		ms->weight = realloc(ms->weight, l * sizeof *ms->weight);
		QMISSING_NN(ms->weight);
		ms->l_backend = l;
		mset_bitmap_fit(&ms->healthy, l);
	}
	/* realloc leaves the new slot undefined, and QRT_Assign_Backend must not meet a garbage
	   pointer there. */
	ms->backend[ms->n_backend] = NULL;
	QRT_Assign_Backend(&ms->backend[ms->n_backend], be);
	ms->weight[ms->n_backend] = weight;
	ms->n_backend++;
	mset_unlock(ms);
}

void
mset_remove_backend(const struct qrt_ctx *ctx, struct mset *ms,
    QCL_BACKEND be, unsigned *cur)
{
	unsigned u, n;

	QCHECK_OBJ_NN(ms, MSET_MAGIC);
	if (be == NULL) {
		QRT_fail(ctx, "%s: None backend cannot be removed",
		    mset_name(ms));
		return;
	}
	mset_wrlock(ms);
	for (u = 0; u < ms->n_backend; u++)
		if (ms->backend[u] == be)
			break;
	if (u == ms->n_backend) {
		mset_unlock(ms);
		return;
	}
	QRT_Assign_Backend(&ms->backend[u], NULL);
	n = ms->n_backend - u - 1;
	memmove(&ms->backend[u], &ms->backend[u + 1], n * sizeof *ms->backend);
	memmove(&ms->weight[u], &ms->weight[u + 1], n * sizeof *ms->weight);
	ms->n_backend--;
	/* Keeps *cur on the same member. With A B C D and *cur 2 (C), removing A makes it 1, still C.
	   Removing C itself leaves 2, now D; removing D while *cur is 3 wraps to 0. */
	if (cur != NULL) {
		QCHECK(*cur <= ms->n_backend);
		if (u < *cur)
			(*cur)--;
		else if (*cur == ms->n_backend)
			*cur = 0;
	}
	mset_unlock(ms);
}

/* Takes no lock, so the caller must hold the set's. With weights 1, 2 and 3 and the second member
   sick, n_healthy becomes 2 and total_weight 4. The director's change time becomes the latest
   among the members. */
void
mset_update_health(const struct qrt_ctx *ctx, struct mset *ms)
{
	unsigned u, nh = 0;
	double tw = 0.0;
	qtim_real c, changed = 0;
	QCL_BOOL h;

	for (u = 0; u < ms->n_backend; u++) {
		c = 0;
		h = QRT_Healthy(ctx, ms->backend[u], &c);
		if (h) {
			nh++;
			tw += ms->weight[u];
			qbm_set(&ms->healthy, u);
		} else {
			qbm_clear(&ms->healthy, u);
		}
		if (c > changed)
			changed = c;
	}
	QRT_SetChanged(ms->dir, changed);
	ms->n_healthy = nh;
	ms->total_weight = tw;
}

/* Stops at the first healthy member, so *changed is the latest time among those asked so far, not
   the whole set. An empty set yields 0 for both; changed may be NULL. */
QCL_BOOL
mset_any_healthy(const struct qrt_ctx *ctx, struct mset *ms,
    qtim_real *changed)
{
	unsigned u;
	qtim_real c;
	QCL_BOOL r = 0;

	mset_rdlock(ms);
	if (changed != NULL)
		*changed = 0;
	for (u = 0; u < ms->n_backend; u++) {
		c = 0;
		r = QRT_Healthy(ctx, ms->backend[u], &c);
		if (changed != NULL && c > *changed)
			*changed = c;
		if (r)
			break;
	}
	mset_unlock(ms);
	return (r);
}

void
mset_list_summary(const struct qrt_ctx *ctx, struct mset *ms,
    struct qsb *qsb, int jflag)
{
	unsigned nh, n;

	mset_rdlock(ms);
	mset_update_health(ctx, ms);
	nh = ms->n_healthy;
	n = ms->n_backend;
	mset_unlock(ms);
	/* Two healthy members of three print as [2, 3, \"healthy\"] or 2/3 and healthy; one healthy
	   member is enough for that word. */
	QSB_printf(qsb, jflag ? "[%u, %u, \"%s\"]" : "%u/%u\t%s", nh, n,
	    nh > 0 ? "healthy" : "sick");
}

/* Undoes two indents of 2, so the caller must have opened both the block and the members' object. */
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
mset_list_column(struct qsb *qsb, const struct mset *ms, unsigned u, int h,
    int jflag, int weight, const unsigned *cur)
{
	/* A sick member counts as 0. Weights 1, 2 (sick) and 3 show as 25%, 0% and 75% in text, while
	   JSON gives 1, 0 and 3. */
	double v = h ? ms->weight[u] : 0.0;

	if (jflag && weight)
		QSB_printf(qsb, "\"weight\": %f,\n", v);
	else if (jflag && cur != NULL)
		QSB_printf(qsb, "\"current\": %s,\n",
		    u == *cur ? "true" : "false");
	else if (jflag)
		return;
	else if (weight)
		/* With every member sick there is no share to speak of. */
		QSB_printf(qsb, "\t%6.2f%%\t", ms->total_weight > 0 ?
		    v * 100 / ms->total_weight : 0.0);
	else if (cur != NULL)
		QSB_cat(qsb, u == *cur ? "\t*\t" : "\t\t");
	else
		QSB_cat(qsb, "\t-\t");
}

void
mset_list(const struct qrt_ctx *ctx, struct mset *ms, struct qsb *qsb,
    int pflag, int jflag, int weight, const unsigned *cur, int sticky)
{
	unsigned u;
	int h;

	if (!pflag) {
		mset_list_summary(ctx, ms, qsb, jflag);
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
	mset_rdlock(ms);
	mset_update_health(ctx, ms);
	if (jflag) {
		if (weight)
			QSB_printf(qsb, "\"total_weight\": %f,\n",
			    ms->total_weight);
		QSB_cat(qsb, "\"backends\": {\n");
		QSB_indent(qsb, 2);
	}
	for (u = 0; u < ms->n_backend; u++) {
		h = qbm_test(&ms->healthy, u);
		if (!jflag) {
			QSB_printf(qsb, "\t%s", ms->backend[u]->qcl_name);
			mset_list_column(qsb, ms, u, h, jflag, weight, cur);
			QSB_printf(qsb, "%s\n", h ? "healthy" : "sick");
			continue;
		}
		/* The comma goes before each member but the first, so none trails the last. */
		if (u > 0)
			QSB_cat(qsb, ",\n");
		QSB_printf(qsb, "\"%s\": {\n", ms->backend[u]->qcl_name);
		QSB_indent(qsb, 2);
		mset_list_column(qsb, ms, u, h, jflag, weight, cur);
		QSB_printf(qsb, "\"health\": \"%s\"\n", h ? "healthy" : "sick");
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "}");
	}
	mset_unlock(ms);
	if (jflag)
		qmod_list_json_close(qsb);
}

/* Finds the member whose stretch of the healthy total contains x. With weights 1, 2 (sick) and 3
   and x 0.5, w is 2; the sums run 1, then 4, so the third is picked. x must stay below 1, or w
   reaches the total and no sum exceeds it. A zero total, as with no healthy member, gives NULL. */
QCL_BACKEND
mset_pick_be(const struct qrt_ctx *ctx, struct mset *ms, double x)
{
	QCL_BACKEND be = NULL;
	double w, sum = 0.0;
	unsigned u;

	mset_wrlock(ms);
	mset_update_health(ctx, ms);
	if (ms->total_weight > 0.0) {
		w = x * ms->total_weight;
		for (u = 0; u < ms->n_backend; u++) {
			if (!qbm_test(&ms->healthy, u))
				continue;
			sum += ms->weight[u];
			if (sum > w) {
				be = ms->backend[u];
				break;
			}
		}
		/* Not reached with finite weights: the last sum is the
		 * total. */
		QCHECK(be != NULL);
	}
	mset_unlock(ms);
	return (be);
}

QCL_BACKEND
qmod_lookup(const struct qrt_ctx *ctx, QCL_STRING name)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	/* Lookup by name is confined to the init and fini methods; a call from elsewhere trips the
	   check. */
	QCHECK(ctx->method == QCL_MET_INIT || ctx->method == QCL_MET_FINI);
	if (name == NULL)
		return (NULL);
	return (QRT_LookupDirector(ctx, name));
}

/*--------------------------------------------------------------------
 * The list of this module's directors and the loop check.
 */

static pthread_mutex_t qmod_dir_mtx = PTHREAD_MUTEX_INITIALIZER;
/* Guarded by qmod_dir_mtx and linked through records embedded in their owners, so the list
   allocates nothing. */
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
	/* Walking the links rather than the records lets the head be removed like any other entry. */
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
	struct mset *ms;
	unsigned u;
	int hit = 0;

	if (member == NULL || target == NULL)
		return (0);
	if (member == target)
		return (1);
	QPTOK(pthread_mutex_lock(&qmod_dir_mtx));
	for (r = qmod_dir_head; r != NULL; r = r->next) {
		if (r->dir == member) {
			/* Copied out so that the mutex is released before the walk: the recursion takes it
			   again, and holding it here would deadlock. */
			kind = r->kind;
			core = r->core;
			break;
		}
	}
	QPTOK(pthread_mutex_unlock(&qmod_dir_mtx));
	/* The member is held by its container, whose read lock the caller
	 * holds, or by the caller: its core outlives the walk. */
	switch (kind) {
	case QMOD_DIR_MSET:
		ms = core;
		mset_rdlock(ms);
		for (u = 0; u < ms->n_backend && !hit; u++)
			hit = qmod_dir_reaches(target, ms->backend[u]);
		mset_unlock(ms);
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
	/* Just one branch runs, so ap is consumed once; using it twice would need va_copy. */
	if (qsl != NULL)
		QSLbv(qsl, tag, fmt, ap);
	else
		QSLv(tag, none, fmt, ap);
	va_end(ap);
}
