/* The shard director's configuration: changes queued per task, applied at
 * .reconfigure() or at the end of the task, and the ring they build. */
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qws.h"
#include "qmod_directors_shard_dir.h"

/* Queues changes to a shard director's backends in the workspace of a task and applies them
   together. Add, remove and clear append to a list kept in a per-task slot. change_reconfigure
   then takes the director's write lock, works the list into the backend table, closes the gaps and
   has shardcfg_hashcircle build the ring again. The points of the ring name backends by table
   index, so table and ring have to change under one hold of the lock. What is still queued at the
   end of the task is applied by shard_change_fini. */
enum shard_change_task_e {
	_SHARD_TASK_E_INVALID = 0,
	CLEAR = 1,
	ADD_BE = 2,
	REMOVE_BE = 3,
	_SHARD_TASK_E_MAX = 4
};

struct shard_change_task {
	uint32_t			magic;
#define SHARD_CHANGE_TASK_MAGIC		0x1e1168af
	enum shard_change_task_e	task;
	/* Describes the backend to add or remove; NULL for CLEAR. */
	struct shard_backend		*priv;
	QCL_REAL			weight;
	struct shard_change_task	*next;
};

struct shard_change {
	uint32_t			magic;
#define SHARD_CHANGE_MAGIC		0xdff5c9a6
	struct sharddir			*shardd;
	struct shard_change_task	*first;
	/* Address of the link to fill next: first while the list is empty, then the next field of the
	   last entry. Calls stay in order, which matters because a remove followed by an add differs
	   from the reverse. */
	struct shard_change_task	**lastp;
};

static int change_reconfigure(const struct qrt_ctx *ctx,
    struct shard_change *change, QCL_INT replicas);

static void
shard_change_fini(const struct qrt_ctx *ctx, void *priv)
{
	struct shard_change *change = priv;

	/* After a .reconfigure() the list is empty and the call below returns at once. */
	QCHECK_OBJ_NN(change, SHARD_CHANGE_MAGIC);
	(void)change_reconfigure(ctx, change, 67);
}

static const struct qmod_priv_methods shard_change_priv_methods[1] = {{
	.magic = QMOD_PRIV_METHODS_MAGIC,
	.type = "qmod_directors_shard_cfg",
	.fini = shard_change_fini
}};

/* The change list lives under a key of its own, one byte past the
 * director: the director's own address keys its parameter set. */
static struct shard_change *
shard_change_get(const struct qrt_ctx *ctx, struct sharddir *shardd)
{
	struct qmod_priv *task;
	struct shard_change *change;

	task = QRT_priv_task(ctx, (const char *)shardd + 1);
	if (task == NULL) {
		QRT_fail(ctx, "qmod_directors: shard %s: %s", shardd->name,
		    "no priv_task");
		return (NULL);
	}
	if (task->priv != NULL) {
		change = task->priv;
		QCHECK_OBJ(change, SHARD_CHANGE_MAGIC);
		/* In pipe the slot is the request's and the log the fetch's:
		 * only the director identifies the list. */
		QCHECK(change->shardd == shardd);
		return (change);
	}
	change = WS_Alloc(ctx->ws, sizeof *change);
	if (change == NULL) {
		QRT_fail(ctx, "Out of workspace for SHARD_CHANGE_MAGIC");
		return (NULL);
	}
	memset(change, 0, sizeof *change);
	change->magic = SHARD_CHANGE_MAGIC;
	change->shardd = shardd;
	change->lastp = &change->first;
	task->priv = change;
	task->methods = shard_change_priv_methods;
	return (change);
}

static struct shard_change_task *
shard_change_task_add(const struct qrt_ctx *ctx, struct shard_change *change,
    enum shard_change_task_e task_e, struct shard_backend *priv)
{
	struct shard_change_task *task;

	task = WS_Alloc(ctx->ws, sizeof *task);
	if (task == NULL) {
		QRT_fail(ctx, "Out of workspace for SHARD_CHANGE_TASK_MAGIC");
		return (NULL);
	}
	memset(task, 0, sizeof *task);
	task->magic = SHARD_CHANGE_TASK_MAGIC;
	task->task = task_e;
	task->priv = priv;
	*change->lastp = task;
	change->lastp = &task->next;
	return (task);
}

static struct shard_backend *
shard_change_be(const struct qrt_ctx *ctx, struct sharddir *shardd,
    QCL_BACKEND be, QCL_STRING ident, QCL_DURATION rampup)
{
	struct shard_backend *b;

	b = WS_Alloc(ctx->ws, sizeof *b);
	if (b == NULL) {
		QRT_fail(ctx, "qmod_directors: shard %s: %s", shardd->name,
		    "could not get workspace for task");
		return (NULL);
	}
	memset(b, 0, sizeof *b);
	/* The description holds a reference of its own until it is applied or dropped. */
	QRT_Assign_Backend(&b->backend, be);
	/* The string is not copied here; apply_add makes the copy that the table keeps. An empty ident
	   counts as none. */
	b->ident = ident != NULL && *ident != '\0' ? ident : NULL;
	b->rampup = rampup;
	return (b);
}

QCL_BOOL
shardcfg_add_backend(const struct qrt_ctx *ctx, struct sharddir *shardd,
    QCL_BACKEND be, QCL_STRING ident, QCL_DURATION rampup, QCL_REAL weight)
{
	struct shard_change *change;
	struct shard_change_task *task;
	struct shard_backend *b;

	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	QCHECK_NN(be);
	QCHECK(weight >= 1 && isfinite(weight));
	change = shard_change_get(ctx, shardd);
	if (change == NULL)
		return (0);
	b = shard_change_be(ctx, shardd, be, ident, rampup);
	if (b == NULL)
		return (0);
	task = shard_change_task_add(ctx, change, ADD_BE, b);
	if (task == NULL) {
		/* The description did not get into the list, so its reference has to be given back here. */
		QRT_Assign_Backend(&b->backend, NULL);
		return (0);
	}
	task->weight = weight;
	return (1);
}

QCL_BOOL
shardcfg_remove_backend(const struct qrt_ctx *ctx, struct sharddir *shardd,
    QCL_BACKEND be, QCL_STRING ident)
{
	struct shard_change *change;
	struct shard_backend *b;

	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	QCHECK(be != NULL || ident != NULL);
	change = shard_change_get(ctx, shardd);
	if (change == NULL)
		return (0);
	b = shard_change_be(ctx, shardd, be, ident, NAN);
	if (b == NULL)
		return (0);
	if (shard_change_task_add(ctx, change, REMOVE_BE, b) == NULL) {
		QRT_Assign_Backend(&b->backend, NULL);
		return (0);
	}
	return (1);
}

QCL_BOOL
shardcfg_clear(const struct qrt_ctx *ctx, struct sharddir *shardd)
{
	struct shard_change *change;

	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	change = shard_change_get(ctx, shardd);
	if (change == NULL)
		return (0);
	return (shard_change_task_add(ctx, change, CLEAR, NULL) != NULL);
}

QCL_BOOL
shardcfg_reconfigure(const struct qrt_ctx *ctx, struct sharddir *shardd,
    QCL_INT replicas)
{
	struct shard_change *change;

	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	/* Refused before the list is touched, so the queued changes wait for a later call or the end
	   of the task. */
	if (replicas < 1) {
		sharddir_log(ctx->qsl, SLT_Error, "qmod_directors: shard %s: "
		    ".reconfigure() invalid replicas argument %ld",
		    shardd->name, (long)replicas);
		return (0);
	}
	change = shard_change_get(ctx, shardd);
	if (change == NULL)
		return (0);
	return (change_reconfigure(ctx, change, replicas));
}

void
shardcfg_set_warmup(struct sharddir *shardd, double ratio)
{
	QCHECK(ratio >= 0 && ratio < 1);
	sharddir_wrlock(shardd);
	shardd->warmup = ratio;
	sharddir_unlock(shardd);
}

void
shardcfg_set_rampup(struct sharddir *shardd, qtim_dur duration)
{
	QCHECK(duration >= 0);
	sharddir_wrlock(shardd);
	shardd->rampup_duration = duration;
	sharddir_unlock(shardd);
}

qtim_dur
shardcfg_get_rampup(const struct sharddir *shardd, unsigned host)
{
	qtim_dur r;

	QCHECK(host < shardd->n_backend);
	r = shardd->backend[host].rampup;
	/* NaN marks an entry without a ramp-up of its own. A value of 0 is a setting like any other
	   and is not replaced. */
	return (isnan(r) ? shardd->rampup_duration : r);
}

static void
shard_backend_free(struct shard_backend *b)
{
	/* Table entries own their ident. A queued description does not, so it must not be passed here. */
	free((char *)(uintptr_t)b->ident);
	QRT_Assign_Backend(&b->backend, NULL);
	/* A NULL backend is what marks a slot as free for apply_add and apply_close. */
	memset(b, 0, sizeof *b);
}

void
shardcfg_backend_clear(struct sharddir *shardd)
{
	unsigned u;

	for (u = 0; u < shardd->n_backend; u++)
		shard_backend_free(&shardd->backend[u]);
	shardd->n_backend = 0;
}

void
shardcfg_delete(struct sharddir *shardd)
{
	/* The entries have to be cleared first, or their idents and references would be lost with the
	   array. */
	QCHECK(shardd->n_backend == 0);
	free(shardd->backend);
	shardd->backend = NULL;
	shardd->l_backend = 0;
	free(shardd->hashcircle);
	shardd->hashcircle = NULL;
	shardd->n_points = 0;
}

/* 0 when description a names table entry b. */
static int
shardcfg_backend_cmp(const struct shard_backend *a,
    const struct shard_backend *b)
{
	/* The ident goes first, and the backend's name stands in where there is none: a description
	   with ident "b1" matches an entry for backend b1 that has no ident. The backends themselves
	   are compared when neither side has an ident. */
	const char *ai;

	QCHECK(a->backend != NULL || a->ident != NULL);
	QCHECK_NN(b->backend);
	ai = a->ident;
	if (ai == NULL)
		ai = a->backend->qcl_name;
	if (b->ident != NULL)
		return (strcmp(ai, b->ident));
	if (a->ident == NULL)
		return (a->backend != b->backend);
	return (strcmp(a->ident, b->backend->qcl_name));
}

/* The slots 0 .. n_backend + holes - 1 while a change list is applied. */
struct shard_apply {
	struct sharddir		*shardd;
	/* Free slots inside the range, which n_backend does not count. */
	unsigned		holes;
	/* Expected number of backends after the list, used to size the table when it grows. */
	unsigned		counted;
};

static unsigned
apply_range(const struct shard_apply *ap)
{
	return (ap->shardd->n_backend + ap->holes);
}

static void
apply_remove(struct shard_apply *ap, struct shard_backend *desc)
{
	struct sharddir *shardd = ap->shardd;
	struct shard_backend *b;
	unsigned u;
	int m;

	/* The range is worked out again for each slot, since removing the last one shortens it. */
	for (u = 0; u < apply_range(ap); u++) {
		b = &shardd->backend[u];
		if (b->backend == NULL)
			continue;
		/* A backend given without ident takes out all its entries, whatever their idents.
		   Otherwise the ident decides, and a backend given with it is not compared. */
		if (desc->backend != NULL && desc->ident == NULL)
			m = b->backend == desc->backend;
		else
			m = !shardcfg_backend_cmp(desc, b);
		if (!m)
			continue;
		/* Emptying the last slot shrinks the range instead. */
		if (u != apply_range(ap) - 1)
			ap->holes++;
		shard_backend_free(b);
		shardd->n_backend--;
	}
	QRT_Assign_Backend(&desc->backend, NULL);
}

static void
apply_add(const struct qrt_ctx *ctx, struct shard_apply *ap,
    struct shard_backend *desc, QCL_INT replicas, double weight)
{
	struct sharddir *shardd = ap->shardd;
	struct shard_backend *b;
	unsigned u, l, r = apply_range(ap);
	double pts;

	/* An entry that matches stays as it is, with its old weight and ramp-up, and the description
	   gives its reference back. */
	for (u = 0; u < r; u++) {
		b = &shardd->backend[u];
		if (b->backend == NULL || shardcfg_backend_cmp(desc, b))
			continue;
		sharddir_log(ctx->qsl, SLT_Notice, "qmod_directors: shard %s: "
		    "backend %s%s%s already exists - skipping", shardd->name,
		    QRT_BACKEND_string(desc->backend),
		    desc->ident != NULL ? "/" : "",
		    desc->ident != NULL ? desc->ident : "");
		QRT_Assign_Backend(&desc->backend, NULL);
		return;
	}
	QCHECK(weight >= 1);
	QCHECK_NN(desc->backend);
	/* Holes are filled first, so the range grows only when there are none. */
	if (ap->holes > 0) {
		for (u = 0; u < r; u++)
			if (shardd->backend[u].backend == NULL)
				break;
		QCHECK(u < r);
		ap->holes--;
	} else {
		u = r;
		if (u == shardd->l_backend) {
			/* An empty table with 5 backends expected gets 16 slots, and one with 40 expected gets
			   40. A full table already as large as that doubles, say from 16 to 32. */
			l = ap->counted > 16 ? ap->counted : 16;
			if (shardd->l_backend >= l)
				l = shardd->l_backend * 2;
			shardd->backend = realloc(shardd->backend,
			    l * sizeof *shardd->backend);
			QMISSING_NN(shardd->backend);
			/* realloc leaves the new part undefined, while the searches for free slots need NULL
			   there. */
			memset(shardd->backend + shardd->l_backend, 0,
			    (l - shardd->l_backend) * sizeof *shardd->backend);
			shardd->l_backend = l;
		}
	}
	b = &shardd->backend[u];
	/* The reference moves from the description to the table; clearing the source keeps it from
	   being given back twice. */
	b->backend = desc->backend;
	desc->backend = NULL;
	if (desc->ident != NULL) {
		b->ident = strdup(desc->ident);
		QMISSING_NN(b->ident);
	}
	b->rampup = desc->rampup;
	/* A weight of 1.5 with 67 replicas is 100.5 and gives 100 points. The limit is applied before
	   the cast, since converting a larger double to 32 bits is undefined. An entry keeps this
	   count when a later call uses other replicas. */
	pts = weight * (double)replicas;
	b->replicas = pts > 4294967295.0 ? 4294967295U : (uint32_t)pts;
	shardd->n_backend++;
}

/* Moves the last entries into the holes until the table is dense. */
static void
apply_close(struct shard_apply *ap)
{
	struct sharddir *shardd = ap->shardd;
	unsigned u, r = apply_range(ap);

	/* With A, hole, C, hole, E the last entry E moves to slot 1, the range then shrinks past the
	   hole in slot 3, and A, E, C remain. */
	for (;;) {
		while (r > 0 && shardd->backend[r - 1].backend == NULL)
			r--;
		for (u = 0; u < r; u++)
			if (shardd->backend[u].backend == NULL)
				break;
		if (u == r)
			break;
		shardd->backend[u] = shardd->backend[r - 1];
		/* The entry has moved with its ident and reference, so the old slot must not keep them
		   too. */
		memset(&shardd->backend[r - 1], 0, sizeof *shardd->backend);
		r--;
	}
	QCHECK(r == shardd->n_backend);
	ap->holes = 0;
}

static int
circlepoint_cmp(const void *a, const void *b)
{
	const struct shard_circlepoint *x = a, *y = b;

	/* Equal points sort by host, so that caches with the same table
	 * build the same ring. */
	if (x->point != y->point)
		return (x->point < y->point ? -1 : 1);
	if (x->host != y->host)
		return (x->host < y->host ? -1 : 1);
	return (0);
}

static int
shardcfg_hashcircle(const struct qrt_ctx *ctx, struct sharddir *shardd)
{
	const struct shard_backend *b;
	struct strands st;
	const char *p[2];
	char num[16];
	uint64_t n = 0;
	uint32_t cap, k, j;
	unsigned u, i = 0;

	/* The old points may name slots that have changed, so they go first. If the build fails below,
	   the director is left without points while the table keeps its changes. */
	free(shardd->hashcircle);
	shardd->hashcircle = NULL;
	shardd->n_points = 0;
	if (shardd->n_backend == 0) {
		sharddir_log(ctx->qsl, SLT_Error, "qmod_directors: shard %s: %s",
		    shardd->name, ".reconfigure() no backends");
		return (0);
	}
	/* Limits each backend's share so that the sum stays below 4294967295: with 3 backends the cap
	   is 1431655764 and the sum at most 4294967292. */
	cap = 4294967294U / shardd->n_backend;
	for (u = 0; u < shardd->n_backend; u++) {
		k = shardd->backend[u].replicas;
		n += k < cap ? k : cap;
	}
	QCHECK(n < 4294967295U);
	if (n > SHARD_MAX_POINTS) {
		sharddir_log(ctx->qsl, SLT_Error, "qmod_directors: shard %s: "
		    ".reconfigure() too many points (%ju)", shardd->name,
		    (uintmax_t)n);
		return (0);
	}
	shardd->hashcircle = calloc(n, sizeof *shardd->hashcircle);
	QMISSING_NN(shardd->hashcircle);
	st.n = 2;
	st.p = p;
	for (u = 0; u < shardd->n_backend; u++) {
		b = &shardd->backend[u];
		p[0] = b->ident != NULL ? b->ident : b->backend->qcl_name;
		QCHECK(p[0] != NULL && *p[0] != '\0');
		p[1] = num;
		k = b->replicas < cap ? b->replicas : cap;
		/* num is rewritten in place while p[1] keeps pointing to it, so a backend named b1 hashes
		   b1 with 0, b1 with 1 and so on. The points depend on name and number alone, so adding a
		   backend does not move those of the others. */
		for (j = 0; j < k; j++) {
			(void)snprintf(num, sizeof num, "%d", (int)j);
			shardd->hashcircle[i].point = QRT_HashStrands32(&st);
			shardd->hashcircle[i].host = u;
			i++;
		}
	}
	QCHECK(i == n);
	qsort(shardd->hashcircle, n, sizeof *shardd->hashcircle,
	    circlepoint_cmp);
	shardd->n_points = (uint32_t)n;
	if (__atomic_load_n(&shardd->debug_flags, __ATOMIC_RELAXED) &
	    SHARDD_DEBUG_RING) {
		qxid_t none = { 0 };

		for (i = 0; i < n; i++)
			QSL(SLT_Debug, none, "qmod_directors: shard: "
			    "hashcircle[%5jd] = {point = %8x, host = %2u}\n",
			    (intmax_t)i, shardd->hashcircle[i].point,
			    shardd->hashcircle[i].host);
	}
	return (1);
}

static int
change_reconfigure(const struct qrt_ctx *ctx, struct shard_change *change,
    QCL_INT replicas)
{
	struct sharddir *shardd = change->shardd;
	struct shard_change_task *t, *clear = NULL;
	struct shard_apply ap;
	long n;
	int r;

	QCHECK(replicas >= 1);
	/* With nothing queued the ring stays as it is, even when replicas differs from the last call. */
	if (change->first == NULL)
		return (1);
	sharddir_wrlock(shardd);
	n = shardd->n_backend;
	/* The count is an estimate, since one REMOVE_BE may match no entry or several. It is signed
	   because it can drop below 0. */
	for (t = change->first; t != NULL; t = t->next) {
		QCHECK_OBJ(t, SHARD_CHANGE_TASK_MAGIC);
		switch (t->task) {
		case CLEAR:
			n = 0;
			clear = t;
			break;
		case ADD_BE:
			n++;
			break;
		case REMOVE_BE:
			n--;
			break;
		default:
			QWRONG("shard change task");
		}
	}
	memset(&ap, 0, sizeof ap);
	ap.shardd = shardd;
	ap.counted = n > 0 ? (unsigned)n : 0;
	t = change->first;
	/* The last CLEAR wipes whatever the earlier changes would have done, so they are skipped and
	   work starts behind it. */
	if (clear != NULL) {
		/* The descriptions before it still hold their references. */
		for (; t != clear; t = t->next)
			if (t->priv != NULL)
				QRT_Assign_Backend(&t->priv->backend, NULL);
		shardcfg_backend_clear(shardd);
		t = clear->next;
	}
	for (; t != NULL; t = t->next) {
		switch (t->task) {
		case REMOVE_BE:
			apply_remove(&ap, t->priv);
			break;
		case ADD_BE:
			apply_add(ctx, &ap, t->priv, replicas, t->weight);
			break;
		default:
			QWRONG("CLEAR after the last CLEAR");
		}
	}
	/* Has to come before the ring, which reads slots 0 to n_backend - 1 without looking for holes. */
	apply_close(&ap);
	/* The list is emptied even if the ring then fails: its references have been moved or given
	   back, so it cannot be applied again. */
	change->first = NULL;
	change->lastp = &change->first;
	r = shardcfg_hashcircle(ctx, shardd);
	sharddir_unlock(shardd);
	return (r);
}
