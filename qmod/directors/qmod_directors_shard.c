/* The shard director's language face: the shard and shard_param objects,
 * the layered parameter sets, the key of a request, and the director
 * methods behind resolve, health and backend.list. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qbo.h"
#include "qhttp-t.h"
#include "qws.h"
#include "qmod_directors_shard_dir.h"

/* Turns the parameters of a request into a 32-bit key and has sharddir_pick_be choose a backend
   for it. Values come in layers linked through defaults: a set on the stack or in the task, then a
   shard_param object, then the builtin defaults here, whose full mask ends the search.
   shard_param_args checks and stores what one call gives, and shard_param_merge fills the rest
   from the layers below. The pick is made at once in qmod_shard_backend or later in
   qmod_shard_resolve. Changes to the backends are handed to the shardcfg functions. */
const struct qmod_directors_shard_param shard_param_default[1] = {{
	.magic = QMOD_SHARD_SHARD_PARAM_MAGIC,
	.key = 0,
	.qcl_name = "builtin defaults",
	.defaults = NULL,
	.scope = SCOPE_QMOD,
	.by = NULL,
	.healthy = NULL,
	.mask = SHARD_ARG_MASK,
	.rampup = 1,
	.alt = 0,
	.warmup = -1,
}};

#define SHARD_MSG	"qmod_directors: shard %s: "

/* Both magics are checked, so a director of another kind stops here instead of being read as a
   sharddir. */
static struct sharddir *
shardd_of(QCL_BACKEND d)
{
	struct sharddir *shardd;

	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	shardd = d->priv;
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	return (shardd);
}

/*--------------------------------------------------------------------
 * Parameter sets.
 */

static QCL_ENUM
param_by(const struct qmod_directors_shard_param *p)
{
	/* NULL means that no layer named a by; the builtin defaults leave it NULL, so HASH is the
	   final answer. */
	return (p->by != NULL ? p->by : qmod_enum_HASH);
}

static QCL_ENUM
param_healthy(const struct qmod_directors_shard_param *p)
{
	return (p->healthy != NULL ? p->healthy : qmod_enum_CHOSEN);
}

/* These two carry their key in the set itself; for the others shard_get_key works it out from the
   request. */
static int
by_has_key(QCL_ENUM by)
{
	return (by == qmod_enum_KEY || by == qmod_enum_BLOB);
}

/* Reads up to four leading bytes as one number, most significant byte first. The bytes 01 02 give
   0x0102 = 258, and 01 02 03 04 05 give 0x01020304, the fifth byte having no effect. */
static uint32_t
blob_key(QCL_BLOB b)
{
	const uint8_t *u = b->blob;
	uint32_t k = 0;
	size_t i, n = b->len < 4 ? b->len : 4;

	for (i = 0; i < n; i++)
		k = (k << 8) | u[i];
	return (k);
}

/* The argument check: the set keeps its values when it fails. */
static int
shard_param_args(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p, const char *func, uint32_t args,
    QCL_ENUM by, QCL_INT key, QCL_REAL warmup, QCL_BLOB key_blob,
    QCL_INT alt, QCL_BOOL rampup, QCL_ENUM healthy)
{
	uint32_t k = 0;

	QCHECK_OBJ_NN(p, QMOD_SHARD_SHARD_PARAM_MAGIC);
	QCHECK((args & ~0x7fU) == 0);
	/* Without by the checks run as for HASH, so a key given alone is refused below. The BY bit
	   stays clear in the mask, and the merge still takes by from the next layer. */
	if (!(args & SHARD_ARG_BY) || by == NULL)
		by = qmod_enum_HASH;
	if (by == qmod_enum_KEY) {
		if (!(args & SHARD_ARG_KEY)) {
			QRT_fail(ctx, SHARD_MSG "%s missing key argument "
			    "with by=%s", p->qcl_name, func, by);
			return (0);
		}
		/* The key has to fit in 32 bits: 4294967295 is the largest one taken, and -1 fails. */
		if (key < 0 || key > 4294967295LL) {
			QRT_fail(ctx, SHARD_MSG "%s invalid key argument %jd "
			    "with by=%s", p->qcl_name, func, (intmax_t)key, by);
			return (0);
		}
		k = (uint32_t)key;
	} else if (by == qmod_enum_BLOB) {
		if (!(args & SHARD_ARG_KEYBLOB)) {
			QRT_fail(ctx, SHARD_MSG "%s missing key_blob argument "
			    "with by=%s", p->qcl_name, func, by);
			return (0);
		}
		/* An empty blob is logged but does not fail the call; requests that come this way share
		   the key 0. */
		if (key_blob == NULL || key_blob->len == 0 ||
		    key_blob->blob == NULL) {
			sharddir_log(ctx->qsl, SLT_Error, SHARD_MSG "%s by=BLOB"
			    " but no or empty key_blob - using key 0",
			    p->qcl_name, func);
			k = 0;
		} else {
			k = blob_key(key_blob);
		}
	} else if (args & (SHARD_ARG_KEY | SHARD_ARG_KEYBLOB)) {
		/* With by=URL, for instance, a key would have no effect, so it is refused rather than
		   dropped in silence. */
		QRT_fail(ctx, SHARD_MSG "%s key and key_blob arguments are "
		    "invalid with by=%s", p->qcl_name, func, by);
		return (0);
	}
	if ((args & SHARD_ARG_ALT) && alt < 0) {
		QRT_fail(ctx, SHARD_MSG "%s invalid alt argument %jd",
		    p->qcl_name, func, (intmax_t)alt);
		return (0);
	}
	/* -1 is accepted beside the range 0 to 1, being the builtin value as well. The range test is
	   negated so that NaN, which fails both comparisons, is refused. */
	if ((args & SHARD_ARG_WARMUP) && warmup != -1 &&
	    !(warmup >= 0 && warmup <= 1)) {
		QRT_fail(ctx, SHARD_MSG "%s invalid warmup argument %f",
		    p->qcl_name, func, warmup);
		return (0);
	}
	/* The writes begin here, so a new check that can return 0 belongs above this line. */
	p->by = by;
	p->key = k;
	if (args & SHARD_ARG_ALT)
		p->alt = alt;
	if (args & SHARD_ARG_WARMUP)
		p->warmup = warmup;
	if (args & SHARD_ARG_RAMPUP)
		p->rampup = rampup;
	if (args & SHARD_ARG_HEALTHY) {
		QCHECK(healthy == qmod_enum_CHOSEN ||
		    healthy == qmod_enum_IGNORE || healthy == qmod_enum_ALL);
		p->healthy = healthy;
	}
	/* The mask is replaced, not added to. After set(alt=1) and then set(rampup=false) just the
	   rampup bit is left, and alt comes from the defaults again although p->alt still holds 1. */
	p->mask = args & SHARD_ARG_MASK;
	return (1);
}

/* Fills the gaps of one set from a chain of defaults, nearest layer first. The mask takes in the
   bits of each layer passed, so a value found early is not overwritten by a later one: alt=2 in
   the task's copy wins over alt=1 in the object below it. The walk ends when the mask is full or
   the chain runs out. */
static void
shard_param_merge(struct qmod_directors_shard_param *to,
    const struct qmod_directors_shard_param *from)
{
	while (to->mask != SHARD_ARG_MASK && from != NULL) {
		QCHECK_OBJ(from, QMOD_SHARD_SHARD_PARAM_MAGIC);
		/* by and key are taken from the same layer, since a by=KEY from one and a key from another
		   would point to the wrong backend. For HASH and URL the key is left alone because
		   shard_get_key does not read it. */
		if (!(to->mask & SHARD_ARG_BY) && (from->mask & SHARD_ARG_BY)) {
			to->by = from->by;
			if (by_has_key(param_by(from)))
				to->key = from->key;
		}
		if (!(to->mask & SHARD_ARG_ALT) && (from->mask & SHARD_ARG_ALT))
			to->alt = from->alt;
		if (!(to->mask & SHARD_ARG_WARMUP) &&
		    (from->mask & SHARD_ARG_WARMUP))
			to->warmup = from->warmup;
		if (!(to->mask & SHARD_ARG_RAMPUP) &&
		    (from->mask & SHARD_ARG_RAMPUP))
			to->rampup = from->rampup;
		if (!(to->mask & SHARD_ARG_HEALTHY) &&
		    (from->mask & SHARD_ARG_HEALTHY))
			to->healthy = from->healthy;
		to->mask |= from->mask;
		from = from->defaults;
	}
}

/* The mask starts at 0, so a new set has no values of its own and is read through defaults. The
   name is kept as a pointer and must outlive the set. */
static void
shard_param_init(struct qmod_directors_shard_param *p, const char *name,
    enum qmod_directors_shard_param_scope scope,
    const struct qmod_directors_shard_param *defaults)
{
	memset(p, 0, sizeof *p);
	p->magic = QMOD_SHARD_SHARD_PARAM_MAGIC;
	p->qcl_name = name;
	p->scope = scope;
	p->defaults = defaults;
}

static const struct qmod_directors_shard_param *
shard_param_slot(const struct qmod_priv *task, const char *name)
{
	const struct qmod_directors_shard_param *p = task->priv;

	/* These checks stop a slot that holds something else under the same id, or a set made for
	   another name. */
	QCHECK_OBJ_NN(p, QMOD_SHARD_SHARD_PARAM_MAGIC);
	QCHECK(p->scope == SCOPE_TASK);
	QCHECK(!strcmp(p->qcl_name, name));
	return (p);
}

/* The task's own copy of a set, to write to. */
static struct qmod_directors_shard_param *
shard_param_task_l(const struct qrt_ctx *ctx, const void *id,
    const char *name, const struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param *t;
	struct qmod_priv *task;

	task = QRT_priv_task(ctx, id);
	if (task == NULL) {
		QRT_fail(ctx, SHARD_MSG "%s", name, "no priv_task");
		return (NULL);
	}
	/* There is one copy for an id in a task: later calls get the same set, with what earlier ones
	   wrote. */
	if (task->priv != NULL)
		return ((struct qmod_directors_shard_param *)(uintptr_t)
		    shard_param_slot(task, name));
	t = WS_Alloc(ctx->ws, sizeof *t);
	if (t == NULL) {
		QRT_fail(ctx, "Out of workspace for QMOD_SHARD_SHARD_PARAM_MAGIC");
		return (NULL);
	}
	/* The set lies in the workspace and is not freed by hand. */
	shard_param_init(t, name, SCOPE_TASK, NULL);
	task->priv = t;
	task->len = sizeof *t;
	/* A shard_param object below gets a task copy of its own, and defaults points to that copy, so
	   a later .set() on the object in the same task is still seen through this set. The inner call
	   has id equal to p, takes the other branch and so goes no deeper. */
	if (id != p && p->scope == SCOPE_QCL)
		t->defaults = shard_param_task_l(ctx, p, p->qcl_name, p);
	else
		t->defaults = p;
	return (t);
}

/* The set a task reads: its own copy when it made one. */
static const struct qmod_directors_shard_param *
shard_param_task_r(const struct qrt_ctx *ctx, const void *id,
    const char *name, const struct qmod_directors_shard_param *p)
{
	struct qmod_priv *task;

	task = QRT_priv_task_get(ctx, id);
	if (task != NULL && task->priv != NULL)
		return (shard_param_slot(task, name));
	/* With no copy under id, a shard_param object is looked up once more under its own address,
	   where shard_param_prep keeps its task copy. If there is none either, the object itself is
	   read. */
	if (id == p || p->scope != SCOPE_QCL)
		return (p);
	return (shard_param_task_r(ctx, p, p->qcl_name, p));
}

static int
method_backend_side(const struct qrt_ctx *ctx)
{
	return ((ctx->method & (QCL_MET_TASK_B | QCL_MET_PIPE)) != 0);
}

static int
method_housekeeping(const struct qrt_ctx *ctx)
{
	return ((ctx->method & QCL_MET_TASK_H) != 0);
}

/* Chooses the set that .set() and .clear() write to. In backend and pipe context it is the task's
   copy, so other tasks don't see the change; in housekeeping it is the object itself, and the
   change outlasts the task. NULL means that the call has already failed. */
static struct qmod_directors_shard_param *
shard_param_prep(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p, const char *func)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(p, QMOD_SHARD_SHARD_PARAM_MAGIC);
	/* Tested before the client mask, so that a method found in both counts as backend side. */
	if (method_backend_side(ctx))
		return (shard_param_task_l(ctx, p, p->qcl_name, p));
	if (ctx->method & QCL_MET_TASK_C) {
		QRT_fail(ctx, SHARD_MSG "%s may only be used in qcl_init and "
		    "in backend/pipe context", p->qcl_name, func);
		return (NULL);
	}
	if (method_housekeeping(ctx))
		return (p);
	QWRONG("shard_param outside any subroutine");
	return (NULL);
}

/* The effective values, complete, in a set on the caller's stack. */
static const struct qmod_directors_shard_param *
shard_param_read(const struct qrt_ctx *ctx, const void *id, const char *name,
    const struct qmod_directors_shard_param *p,
    struct qmod_directors_shard_param *stack)
{
	const struct qmod_directors_shard_param *start;

	/* Outside backend and pipe context, neither shard_param_prep nor qmod_shard_backend makes a
	   task copy, so the lookup is skipped. */
	if (!method_backend_side(ctx) &&
	    (ctx->method & (QCL_MET_TASK_C | QCL_MET_TASK_H)))
		start = p;
	else
		start = shard_param_task_r(ctx, id, name, p);
	shard_param_init(stack, name, SCOPE_STACK, start);
	shard_param_merge(stack, start);
	/* Relies on the chain ending in shard_param_default. A chain that broke off earlier would
	   leave bits unset and stop here. */
	QCHECK(stack->mask == SHARD_ARG_MASK);
	return (stack);
}

/* KEY and BLOB return the number that shard_param_args stored. HASH takes the first four bytes of
   the digest when ctx has a bo, and otherwise hashes the URL just as by=URL does. The URL way
   needs http_req or http_bereq to be set, and http_req goes first. */
static uint32_t
shard_get_key(const struct qrt_ctx *ctx,
    const struct qmod_directors_shard_param *p)
{
	QCL_ENUM by = param_by(p);
	const struct http *hp;
	const char *url[1];
	struct strands s;
	const uint8_t *dg;

	if (by_has_key(by))
		return (p->key);
	if (by == qmod_enum_HASH && ctx->bo != NULL) {
		QCHECK_OBJ(ctx->bo, RERAZAD_MAGIC);
		dg = ctx->bo->digest;
		/* Digest bytes 01 02 03 04 give 0x01020304. The cast comes before the shift because a byte
		   of 0x80 or more would overflow an int when shifted by 24. */
		return ((uint32_t)dg[0] << 24 | (uint32_t)dg[1] << 16 |
		    (uint32_t)dg[2] << 8 | dg[3]);
	}
	QCHECK(by == qmod_enum_HASH || by == qmod_enum_URL);
	hp = ctx->http_req != NULL ? ctx->http_req : ctx->http_bereq;
	QCHECK_NN(hp);
	url[0] = hp->hd[HTTP_HDR_URL].b;
	s.n = 1;
	s.p = url;
	return (QRT_HashStrands32(&s));
}

/*--------------------------------------------------------------------
 * The director's methods.
 */

static QCL_BOOL
qmod_shard_healthy(const struct qrt_ctx *ctx, QCL_BACKEND d,
    qtim_real *changed)
{
	return (sharddir_any_healthy(ctx, shardd_of(d), changed));
}

static QCL_BACKEND
qmod_shard_resolve(const struct qrt_ctx *ctx, QCL_BACKEND d)
{
	struct sharddir *shardd = shardd_of(d);
	struct qmod_directors_shard_param sstack[1];
	const struct qmod_directors_shard_param *pp;

	/* The parameters are read now and not when the director was handed out, so what
	   .backend(resolve=LAZY) stored in this task takes effect here. pp points into sstack, which
	   has to last until the pick is done. */
	pp = shard_param_read(ctx, shardd, shardd->name,
	    sharddir_param(shardd), sstack);
	return (sharddir_pick_be(ctx, shardd, shard_get_key(ctx, pp),
	    pp->alt, pp->warmup, pp->rampup, param_healthy(pp)));
}

static void
qmod_shard_release(QCL_BACKEND d)
{
	sharddir_release(shardd_of(d));
}

static void
qmod_shard_destroy(QCL_BACKEND d)
{
	struct sharddir *shardd = shardd_of(d);

	sharddir_delete(&shardd);
}

/* Idents are any program text: escaped, so the listing stays JSON. */
static void
shard_json_str(struct qsb *qsb, const char *pre, const char *s,
    const char *post)
{
	/* pre and post are JSON text with the quotes in them and go out unchanged; s alone is escaped. */
	QSB_cat(qsb, pre);
	QSB_quote(qsb, s, -1, QSB_QUOTE_JSON);
	QSB_cat(qsb, post);
}

static void
qmod_shard_list(const struct qrt_ctx *ctx, QCL_BACKEND d, struct qsb *qsb,
    int pflag, int jflag)
{
	struct sharddir *shardd = shardd_of(d);
	const struct shard_backend *b;
	unsigned u, nh = 0;
	qtim_real c, dd, pr, share, rem;
	QCL_BOOL h;
	const char *id;

	/* The short form gives counts: two healthy backends out of three print as 2/3 and healthy, or
	   as [2, 3, "healthy"] in JSON. A single healthy backend is enough for that word. */
	if (!pflag) {
		sharddir_rdlock(shardd);
		for (u = 0; u < shardd->n_backend; u++)
			nh += QRT_Healthy(ctx, shardd->backend[u].backend,
			    NULL) != 0;
		/* Copied under the lock, since the table may change once it is released. */
		u = shardd->n_backend;
		sharddir_unlock(shardd);
		QSB_printf(qsb, jflag ? "[%u, %u, \"%s\"]" : "%u/%u\t%s", nh,
		    u, nh > 0 ? "healthy" : "sick");
		return;
	}
	if (jflag) {
		QSB_cat(qsb, "{\n");
		QSB_indent(qsb, 2);
	} else {
		QSB_cat(qsb, "\n\n\tBackend\tIdent\tHealth\tRampup  Remaining\n");
	}
	sharddir_rdlock(shardd);
	if (jflag) {
		QSB_printf(qsb, "\"warmup\": %f,\n", shardd->warmup);
		QSB_printf(qsb, "\"rampup_duration\": %f,\n",
		    shardd->rampup_duration);
		QSB_cat(qsb, "\"backends\": {\n");
		QSB_indent(qsb, 2);
	}
	for (u = 0; u < shardd->n_backend; u++) {
		b = &shardd->backend[u];
		c = 0;
		h = QRT_Healthy(ctx, b->backend, &c);
		share = 0;
		rem = 0;
		/* The share grows with the time since the last health change. With a ramp-up of 30 seconds
		   and a change 12 seconds ago, share is 0.4 and rem is 18; once the ramp-up is over they
		   are 1 and 0. A sick backend shows 0 for both. */
		if (h) {
			dd = ctx->now - c;
			pr = shardcfg_get_rampup(shardd, u);
			if (pr > dd) {
				share = dd / pr;
				rem = pr - dd;
			} else {
				share = 1;
			}
		}
		id = b->ident != NULL ? b->ident : b->backend->qcl_name;
		if (!jflag) {
			QSB_printf(qsb, "\t%s\t%s\t%s\t%6.2f%% %8.3fs\n",
			    b->backend->qcl_name, id, h ? "healthy" : "sick",
			    share * 100, rem);
			continue;
		}
		/* The comma goes before an entry and not after it, because JSON allows none behind the
		   last. */
		if (u > 0)
			QSB_cat(qsb, ",\n");
		shard_json_str(qsb, "\"", b->backend->qcl_name, "\": {\n");
		QSB_indent(qsb, 2);
		shard_json_str(qsb, "\"ident\": \"", id, "\",\n");
		QSB_printf(qsb, "\"health\": \"%s\",\n",
		    h ? "healthy" : "sick");
		QSB_printf(qsb, "\"rampup\": %f,\n", share);
		QSB_printf(qsb, "\"rampup_remaining\": %.3f\n", rem);
		QSB_indent(qsb, -2);
		QSB_cat(qsb, "}");
	}
	sharddir_unlock(shardd);
	if (jflag)
		qmod_list_json_close(qsb);
}

static const struct qdi_methods qmod_shard_methods[1] = {{
	.magic = QDI_METHODS_MAGIC,
	.type = "shard",
	.healthy = qmod_shard_healthy,
	.resolve = qmod_shard_resolve,
	.release = qmod_shard_release,
	.destroy = qmod_shard_destroy,
	.list = qmod_shard_list,
}};

/*--------------------------------------------------------------------
 * The shard object.
 */

void
qmod_shard__init(const struct qrt_ctx *ctx, struct qmod_directors_shard **sp,
    const char *name)
{
	struct qmod_directors_shard *s;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(sp);
	QCHECK(*sp == NULL);
	s = calloc(1, sizeof *s);
	QMISSING_NN(s);
	s->magic = QMOD_SHARD_SHARD_MAGIC;
	*sp = s;
	/* Made before the director, whose methods reach the sharddir through priv. */
	sharddir_new(&s->shardd, name, shard_param_default);
	s->dir = QRT_AddDirector(ctx, qmod_shard_methods, s->shardd, "%s",
	    name);
	s->shardd->reg.dir = s->dir;
	s->shardd->reg.kind = QMOD_DIR_SHARD;
	s->shardd->reg.core = s->shardd;
	/* Registered last, when dir, kind and core are filled in. */
	qmod_dir_register(&s->shardd->reg);
}

void
qmod_shard__fini(struct qmod_directors_shard **sp)
{
	struct qmod_directors_shard *s;

	QCHECK_NN(sp);
	s = *sp;
	*sp = NULL;
	if (s == NULL)
		return;
	QCHECK_OBJ(s, QMOD_SHARD_SHARD_MAGIC);
	/* A director that exists has qmod_shard_destroy delete the sharddir, and deleting it here too
	   would free it twice. The other branch serves an object that has no director. */
	if (s->dir != NULL)
		QRT_DelDirector(&s->dir);
	else
		sharddir_delete(&s->shardd);
	s->magic = 0;
	free(s);
}

static struct sharddir *
shard_of(const struct qmod_directors_shard *s)
{
	QCHECK_OBJ_NN(s, QMOD_SHARD_SHARD_MAGIC);
	QCHECK_OBJ_NN(s->shardd, SHARDDIR_MAGIC);
	return (s->shardd);
}

void
qmod_shard_set_warmup(const struct qrt_ctx *ctx,
    struct qmod_directors_shard *s, QCL_REAL probability)
{
	struct sharddir *shardd = shard_of(s);

	/* The negated range refuses NaN too. A value of 1 is refused here, while the warmup argument
	   of .backend() may be 1. */
	if (!(probability >= 0 && probability < 1)) {
		sharddir_log(ctx->qsl, SLT_Notice, SHARD_MSG
		    ".set_warmup(%f) ignored", shardd->name, probability);
		return;
	}
	shardcfg_set_warmup(shardd, probability);
}

void
qmod_shard_set_rampup(const struct qrt_ctx *ctx,
    struct qmod_directors_shard *s, QCL_DURATION duration)
{
	struct sharddir *shardd = shard_of(s);

	/* A ramp-up that ended before it began means nothing. */
	if (!(duration >= 0)) {
		sharddir_log(ctx->qsl, SLT_Notice, SHARD_MSG
		    ".set_rampup(%f) ignored", shardd->name, duration);
		return;
	}
	shardcfg_set_rampup(shardd, duration);
}

/* Type, length and pointer are compared before the blob is read as a set. A mismatch gives NULL,
   which the caller reports as a failure; a wrong magic behind a matching blob stops at the check
   instead. */
static const struct qmod_directors_shard_param *
param_of_blob(QCL_BLOB b)
{
	const struct qmod_directors_shard_param *p;

	if (b == NULL || b->type != QMOD_SHARD_PARAM_BLOB ||
	    b->len != QMOD_SHARD_PARAM_SIZE || b->blob == NULL)
		return (NULL);
	p = b->blob;
	QCHECK_OBJ(p, QMOD_SHARD_SHARD_PARAM_MAGIC);
	return (p);
}

void
qmod_shard_associate(const struct qrt_ctx *ctx,
    struct qmod_directors_shard *s, struct arg_directors_shard_associate *a)
{
	struct sharddir *shardd = shard_of(s);
	const struct qmod_directors_shard_param *p;

	/* Calling .associate() without param puts the builtin defaults back. */
	if (!a->valid_param) {
		sharddir_set_param(shardd, shard_param_default);
		return;
	}
	p = param_of_blob(a->param);
	if (p == NULL) {
		QRT_fail(ctx, SHARD_MSG "%s", shardd->name,
		    "shard .associate param invalid");
		return;
	}
	sharddir_set_param(shardd, p);
}

QCL_BOOL
qmod_shard_add_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_shard *s, struct arg_directors_shard_add_backend *a)
{
	struct sharddir *shardd = shard_of(s);
	QCL_REAL weight = 1;

	if (a->backend == NULL) {
		QRT_fail(ctx, SHARD_MSG "%s", shardd->name,
		    "None backend cannot be added");
		return (0);
	}
	if (qmod_dir_loop(ctx, s->dir, shardd->name, a->backend))
		return (0);
	/* A weight of 0.5 is logged and becomes 1, because shardcfg_add_backend requires a finite
	   weight of at least 1. */
	if (a->valid_weight) {
		weight = a->weight;
		/* Not a number or infinite counts as below 1. */
		if (!isfinite(weight) || weight < 1) {
			sharddir_log(ctx->qsl, SLT_Notice, SHARD_MSG
			    ".add_backend(weight=%f) ignored", shardd->name,
			    weight);
			weight = 1;
		}
	}
	/* This queues the change, and the ring stays as it is until the queue is applied. NAN says
	   that the backend has no ramp-up of its own, for which shardcfg_get_rampup later answers with
	   the director's duration. */
	return (shardcfg_add_backend(ctx, shardd, a->backend,
	    a->valid_ident ? a->ident : NULL,
	    a->valid_rampup ? a->rampup : NAN, weight));
}

QCL_BOOL
qmod_shard_remove_backend(const struct qrt_ctx *ctx,
    struct qmod_directors_shard *s,
    struct arg_directors_shard_remove_backend *a)
{
	struct sharddir *shardd = shard_of(s);
	QCL_BACKEND be = a->valid_backend ? a->backend : NULL;
	QCL_STRING ident = a->valid_ident ? a->ident : NULL;

	if (be == NULL && ident == NULL) {
		QRT_fail(ctx, SHARD_MSG "%s", shardd->name,
		    ".remove_backend(): either backend or ident are required");
		return (0);
	}
	return (shardcfg_remove_backend(ctx, shardd, be, ident));
}

QCL_BOOL
qmod_shard_clear(const struct qrt_ctx *ctx, struct qmod_directors_shard *s)
{
	return (shardcfg_clear(ctx, shard_of(s)));
}

QCL_BOOL
qmod_shard_reconfigure(const struct qrt_ctx *ctx,
    struct qmod_directors_shard *s, QCL_INT replicas)
{
	return (shardcfg_reconfigure(ctx, shard_of(s), replicas));
}

QCL_INT
qmod_shard_key(const struct qrt_ctx *ctx, struct qmod_directors_shard *s,
    QCL_STRANDS st)
{
	(void)ctx;
	(void)shard_of(s);
	/* shard_get_key hashes the URL with the same function, so .key() on the URL as a single string
	   gives the key that by=URL would use. */
	return ((QCL_INT)QRT_HashStrands32(st));
}

void
qmod_shard_debug(const struct qrt_ctx *ctx, struct qmod_directors_shard *s,
    QCL_INT flags)
{
	(void)ctx;
	sharddir_debug(shard_of(s), (uint32_t)flags);
}

static uint32_t
shard_backend_args(const struct arg_directors_shard_backend *a)
{
	return ((a->valid_by ? SHARD_ARG_BY : 0) |
	    (a->valid_key ? SHARD_ARG_KEY : 0) |
	    (a->valid_key_blob ? SHARD_ARG_KEYBLOB : 0) |
	    (a->valid_alt ? SHARD_ARG_ALT : 0) |
	    (a->valid_warmup ? SHARD_ARG_WARMUP : 0) |
	    (a->valid_rampup ? SHARD_ARG_RAMPUP : 0) |
	    (a->valid_healthy ? SHARD_ARG_HEALTHY : 0));
}

/* With NOW the arguments go into a set on the stack and the pick is made before returning. With
   LAZY they are stored in the task's copy and the director itself is returned; the pick waits
   until qmod_shard_resolve reads that copy. */
QCL_BACKEND
qmod_shard_backend(const struct qrt_ctx *ctx, struct qmod_directors_shard *s,
    struct arg_directors_shard_backend *a)
{
	struct sharddir *shardd = shard_of(s);
	struct qmod_directors_shard_param pstack[1];
	struct qmod_directors_shard_param *pp;
	const struct qmod_directors_shard_param *ppt;
	QCL_ENUM resolve;
	uint32_t args = shard_backend_args(a);

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (a->valid_resolve) {
		resolve = a->resolve;
		if (resolve == qmod_enum_NOW && method_housekeeping(ctx)) {
			QRT_fail(ctx, SHARD_MSG "%s", shardd->name,
			    ".backend(resolve=NOW) can not be used in "
			    "qcl_init{}/qcl_fini{}");
			return (NULL);
		}
	} else {
		/* Housekeeping has no request to pick for, so the default there is LAZY. */
		resolve = method_housekeeping(ctx) ? qmod_enum_LAZY :
		    qmod_enum_NOW;
	}
	QCHECK(resolve == qmod_enum_NOW || resolve == qmod_enum_LAZY);

	if (resolve == qmod_enum_LAZY) {
		/* With nothing to store, the plain director will do, and this works in any context. */
		if (args == 0 && !a->valid_param)
			return (s->dir);
		if (!method_backend_side(ctx)) {
			QRT_fail(ctx, SHARD_MSG "%s", shardd->name,
			    ".backend(resolve=LAZY) with other parameters can "
			    "only be used in backend/pipe context");
			return (NULL);
		}
		pp = shard_param_task_l(ctx, shardd, shardd->name,
		    sharddir_param(shardd));
		if (pp == NULL)
			return (NULL);
	} else {
		/* Its defaults are what the task reads at present, so a NOW call sees the values of an
		   earlier LAZY call in the same task but leaves them unchanged. */
		pp = pstack;
		shard_param_init(pp, shardd->name, SCOPE_STACK,
		    shard_param_task_r(ctx, shardd, shardd->name,
		    sharddir_param(shardd)));
	}

	if (a->valid_param) {
		ppt = param_of_blob(a->param);
		if (ppt == NULL) {
			QRT_fail(ctx, SHARD_MSG "%s", shardd->name,
			    "shard.backend() invalid param argument");
			return (NULL);
		}
		/* param takes the place of the set that defaults pointed to. Arguments given in the call
		   still win, because the merge keeps what pp itself has. */
		pp->defaults = ppt;
	}

	/* This runs even when param is the sole argument: args is then 0, which empties the mask, so
	   values left in the task's copy by an earlier LAZY call do not hide those of param. */
	if (!shard_param_args(ctx, pp, "shard.backend()", args, a->by,
	    a->key, a->warmup, a->key_blob, a->alt, a->rampup, a->healthy))
		return (NULL);

	/* The task's copy is left unmerged; shard_param_read fills its gaps at resolve time. */
	if (resolve == qmod_enum_LAZY)
		return (s->dir);

	shard_param_merge(pp, pp->defaults);
	QCHECK(pp->mask == SHARD_ARG_MASK);
	return (sharddir_pick_be(ctx, shardd, shard_get_key(ctx, pp),
	    pp->alt, pp->warmup, pp->rampup, param_healthy(pp)));
}

/*--------------------------------------------------------------------
 * The shard_param object.
 */

void
qmod_shard_param__init(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param **pp, const char *name)
{
	struct qmod_directors_shard_param *p;
	char *nm;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(pp);
	QCHECK(*pp == NULL);
	p = malloc(sizeof *p);
	QMISSING_NN(p);
	/* shard_param_init keeps the pointer it gets, so the object needs a name of its own that lasts
	   until the fini. */
	nm = strdup(name);
	QMISSING_NN(nm);
	shard_param_init(p, nm, SCOPE_QCL, shard_param_default);
	*pp = p;
}

void
qmod_shard_param__fini(struct qmod_directors_shard_param **pp)
{
	struct qmod_directors_shard_param *p;

	QCHECK_NN(pp);
	p = *pp;
	*pp = NULL;
	if (p == NULL)
		return;
	QCHECK_OBJ(p, QMOD_SHARD_SHARD_PARAM_MAGIC);
	/* The name belongs to the object here. Task and stack sets merely borrow theirs, and freeing
	   those would be wrong. */
	free((char *)(uintptr_t)p->qcl_name);
	p->magic = 0;
	free(p);
}

void
qmod_shard_param_set(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p,
    struct arg_directors_shard_param_set *a)
{
	struct qmod_directors_shard_param *w;
	uint32_t args;

	w = shard_param_prep(ctx, p, "shard_param.set()");
	if (w == NULL)
		return;
	args = (a->valid_by ? SHARD_ARG_BY : 0) |
	    (a->valid_key ? SHARD_ARG_KEY : 0) |
	    (a->valid_key_blob ? SHARD_ARG_KEYBLOB : 0) |
	    (a->valid_alt ? SHARD_ARG_ALT : 0) |
	    (a->valid_warmup ? SHARD_ARG_WARMUP : 0) |
	    (a->valid_rampup ? SHARD_ARG_RAMPUP : 0) |
	    (a->valid_healthy ? SHARD_ARG_HEALTHY : 0);
	(void)shard_param_args(ctx, w, "shard_param.set()", args, a->by,
	    a->key, a->warmup, a->key_blob, a->alt, a->rampup, a->healthy);
}

void
qmod_shard_param_clear(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param *w;

	w = shard_param_prep(ctx, p, "shard_param.clear()");
	/* The values stay in memory but count as unset, so reads go through to defaults. In a task
	   this uncovers what the object itself holds. */
	if (w != NULL)
		w->mask = 0;
}

/* The result points into the set that the getter supplies from its own frame, so the getter must
   take the value out before it returns. */
static const struct qmod_directors_shard_param *
param_effective(const struct qrt_ctx *ctx,
    const struct qmod_directors_shard_param *p,
    struct qmod_directors_shard_param *stack)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(p, QMOD_SHARD_SHARD_PARAM_MAGIC);
	return (shard_param_read(ctx, p, p->qcl_name, p, stack));
}

QCL_STRING
qmod_shard_param_get_by(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param st[1];

	return (param_by(param_effective(ctx, p, st)));
}

QCL_INT
qmod_shard_param_get_key(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param st[1];

	/* For HASH and URL no key is stored, so the answer depends on the request in ctx. */
	return ((QCL_INT)shard_get_key(ctx, param_effective(ctx, p, st)));
}

QCL_INT
qmod_shard_param_get_alt(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param st[1];

	return (param_effective(ctx, p, st)->alt);
}

QCL_REAL
qmod_shard_param_get_warmup(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param st[1];

	return (param_effective(ctx, p, st)->warmup);
}

QCL_BOOL
qmod_shard_param_get_rampup(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param st[1];

	return (param_effective(ctx, p, st)->rampup);
}

QCL_STRING
qmod_shard_param_get_healthy(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	struct qmod_directors_shard_param st[1];

	return (param_healthy(param_effective(ctx, p, st)));
}

QCL_BLOB
qmod_shard_param_use(const struct qrt_ctx *ctx,
    struct qmod_directors_shard_param *p)
{
	QCHECK_OBJ_NN(p, QMOD_SHARD_SHARD_PARAM_MAGIC);
	/* param_of_blob compares this type and size when the blob comes back through .associate() or
	   .backend(). */
	return (QRT_blob(ctx, "xshard_param.use()", p, sizeof *p,
	    QMOD_SHARD_PARAM_BLOB));
}
