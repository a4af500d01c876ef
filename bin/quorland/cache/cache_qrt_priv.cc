// Per-task private slots of modules: one red-black tree per request, fetch,
// top-level request and CLI operation, keyed by the module's identifier,
// with the slots' cleanups run in key order when the task ends.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qbo.h"
#include "qcl.h"
#include "qpan.h"
#include "qrbt.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qses.h"
#include "qwcli.h"
#include "qws.h"

#include "cache/cache_qcl.h"
#include "cache/cache_qrt.h"

static inline int
qrt_priv_cmp(const struct qrt_priv *a, const struct qrt_priv *b)
{
	if (a->qmod_id < b->qmod_id)
		return (-1);
	if (a->qmod_id > b->qmod_id)
		return (1);
	return (0);
}

QRBT_GENERATE(qrt_privs, qrt_priv, entry, qrt_priv_cmp, static);

// A request and a fetch together only in pipe and outside methods; the
// slots are the request's then.
static struct qrt_privs *
qrt_task_privs(const struct qrt_ctx *ctx)
{
	if (ctx->req != NULL) {
		QCHECK_OBJ(ctx->req, REQ_MAGIC);
		if (ctx->bo != NULL)
			QCHECK(ctx->method == 0 || ctx->method == QCL_MET_PIPE);
		return (ctx->req->privs);
	}
	if (ctx->bo != NULL) {
		QCHECK_OBJ(ctx->bo, RERAZAD_MAGIC);
		return (ctx->bo->privs);
	}
	QCHECK(IS_CLI());
	return (&cli_task_privs);
}

static struct qrt_priv *
qrt_priv_find(const struct qrt_privs *privs, uintptr_t id)
{
	struct qrt_priv key, *p;

	QCHECK_NN(privs);
	key.qmod_id = id;
	p = qrt_privs_QRBT_FIND(privs, &key);
	if (p != NULL)
		QCHECK_OBJ(p, QRT_PRIV_MAGIC);
	return (p);
}

// The entry goes where a workspace has room, else to the heap: a full
// workspace never costs a module its slot.
static struct qmod_priv *
qrt_priv_get(struct ws *ws, struct qrt_privs *privs, uintptr_t id)
{
	struct qrt_priv *p, *old;
	unsigned u;

	QCHECK_NN(privs);
	QCHECK(id != 0);
	// Most calls find the slot: they cost one walk down the tree.
	old = qrt_priv_find(privs, id);
	if (old != NULL)
		return (&old->priv);
	u = WS_ReserveAll(ws);
	if (u >= sizeof *p) {
		p = static_cast<struct qrt_priv *>(WS_Reservation(ws));
		memset(p, 0, sizeof *p);
		p->storage = QRT_PRIV_ST_WS;
	} else {
		WS_Release(ws, 0);
		p = static_cast<struct qrt_priv *>(calloc(1, sizeof *p));
		QMISSING_NN(p);
		p->storage = QRT_PRIV_ST_HEAP;
	}
	p->magic = QRT_PRIV_MAGIC;
	p->qmod_id = id;
	old = qrt_privs_QRBT_INSERT(privs, p);
	if (old != NULL) {
		QCHECK_OBJ(old, QRT_PRIV_MAGIC);
		if (p->storage == QRT_PRIV_ST_WS) {
			WS_Release(ws, 0);
		} else {
			QFINI_OBJ(p);
			free(p);
		}
		return (&old->priv);
	}
	if (p->storage == QRT_PRIV_ST_WS)
		WS_Release(ws, sizeof *p);
	return (&p->priv);
}

struct qmod_priv *
QRT_priv_task(const struct qrt_ctx *ctx, const void *qmod_id)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	return (qrt_priv_get(ctx->ws, qrt_task_privs(ctx),
	    (uintptr_t)qmod_id));
}

struct qmod_priv *
QRT_priv_task_get(const struct qrt_ctx *ctx, const void *qmod_id)
{
	struct qrt_priv *p;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	p = qrt_priv_find(qrt_task_privs(ctx), (uintptr_t)qmod_id);
	return (p != NULL ? &p->priv : NULL);
}

// The top-level request's tree is shared with its ESI sub-requests, which
// may run on other threads: the session's lock guards it.
static struct qmod_priv *
qrt_priv_top(const struct qrt_ctx *ctx, const void *qmod_id, int create)
{
	struct qrt_priv *p;
	struct qmod_priv *mp;
	struct req *req;
	struct reqtop *top;
	struct sess *sp;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (ctx->req == NULL) {
		QRT_fail(ctx, "PRIV_TOP is only accessible in client QCL context");
		return (NULL);
	}
	QCHECK_OBJ(ctx->req, REQ_MAGIC);
	sp = ctx->req->sp;
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	top = ctx->req->top;
	QCHECK_OBJ_NN(top, REQTOP_MAGIC);
	req = top->topreq;
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	Lck_Lock(&sp->mtx);
	if (create) {
		mp = qrt_priv_get(req->ws, top->privs, (uintptr_t)qmod_id);
	} else {
		p = qrt_priv_find(top->privs, (uintptr_t)qmod_id);
		mp = p != NULL ? &p->priv : NULL;
	}
	Lck_Unlock(&sp->mtx);
	return (mp);
}

struct qmod_priv *
QRT_priv_top(const struct qrt_ctx *ctx, const void *qmod_id)
{
	return (qrt_priv_top(ctx, qmod_id, 1));
}

struct qmod_priv *
QRT_priv_top_get(const struct qrt_ctx *ctx, const void *qmod_id)
{
	return (qrt_priv_top(ctx, qmod_id, 0));
}

void
QRT_priv_fini(const struct qrt_ctx *ctx, const struct qmod_priv *p)
{
	const struct qmod_priv_methods *m;

	QCHECK_NN(p);
	m = p->methods;
	if (m == NULL)
		return;
	QCHECK_OBJ(m, QMOD_PRIV_METHODS_MAGIC);
	if (p->priv == NULL || m->fini == NULL)
		return;
	QRT_CTX_Assert(ctx);
	m->fini(ctx, p->priv);
	// A cleanup may fail the call, nothing else.
	QCHECK(ctx->qpi->handling == 0 || ctx->qpi->handling == QCL_RET_FAIL);
}

/*--------------------------------------------------------------------
 * Task scopes.
 */

// Entries left over from a task whose trees are recycled are dropped, not
// reported: the tree starts empty whatever it held.
void
QCL_TaskEnter(struct qrt_privs *privs)
{
	QCHECK_NN(privs);
	QRBT_INIT(privs);
}

void
QCL_TaskLeave(const struct qrt_ctx *ctx, struct qrt_privs *privs)
{
	struct qrt_priv *p;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	QCHECK_NN(privs);
	QCHECK(ctx->qpi->handling == 0 || ctx->qpi->handling == QCL_RET_FAIL);
	// The smallest key first, each one gone before the next one's
	// cleanup runs, whatever a cleanup does to the tree.
	while ((p = qrt_privs_QRBT_MIN(privs)) != NULL) {
		QCHECK_OBJ(p, QRT_PRIV_MAGIC);
		qrt_privs_QRBT_REMOVE(privs, p);
		QRT_priv_fini(ctx, &p->priv);
		if (p->storage == QRT_PRIV_ST_HEAP) {
			QFINI_OBJ(p);
			free(p);
		} else {
			QCHECK(p->storage == QRT_PRIV_ST_WS);
		}
	}
	QCHECK(QRBT_EMPTY(privs));
}

/*--------------------------------------------------------------------
 * Panic dump.
 */

void
pan_privs(struct qsb *qsb, const struct qrt_privs *privs)
{
	const struct qrt_priv *p;
	const struct qmod_priv *mp;
	const char *type;
	int r;

	QCHECK_NN(qsb);
	if (privs == NULL) {
		QSB_cat(qsb, "privs = NULL\n");
		return;
	}
	QSB_printf(qsb, "privs = %p {\n", static_cast<const void *>(privs));
	QSB_indent(qsb, 2);
	for (p = qrt_privs_QRBT_MIN(privs); p != NULL;
	    p = qrt_privs_QRBT_NEXT(p)) {
		r = PAN__DumpStruct(qsb, 0, 1, p, "QRT_PRIV_MAGIC",
		    QRT_PRIV_MAGIC, "priv");
		if (r == -2)
			continue;
		// A bad magic leaves nothing to trust, links included.
		if (r != 0)
			break;
		mp = &p->priv;
		type = mp->methods != NULL ? mp->methods->type : NULL;
		QSB_printf(qsb, "{p %p l %ld m %p t \"%s\"} qmod %jx},\n",
		    mp->priv, mp->len, static_cast<const void *>(mp->methods),
		    type != NULL ? type : "", (uintmax_t)p->qmod_id);
	}
	PAN_CloseStruct(qsb);
}
