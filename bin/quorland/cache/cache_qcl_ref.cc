// What keeps a program in use: busy references of tasks (and the one each
// worker thread caches), named holds against cooling and discarding,
// references between programs, and the switch of a request to another
// program.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qcl.h"
#include "qpi.h"
#include "qreq.h"
#include "qrt.h"
#include "qsl.h"
#include "qwcli.h"
#include "qwrk.h"

#include "cache/cache_qcl.h"

// Written under qcl_mtx; read without it where a stale value only costs a
// reference move or an early release.
static struct qcl *qcl_active;

struct qcl *
qcl_active_get(void)
{
	return (__atomic_load_n(&qcl_active, __ATOMIC_ACQUIRE));
}

void
qcl_active_set(struct qcl *qcl)
{
	Lck_AssertOwned(&qcl_mtx);
	__atomic_store_n(&qcl_active, qcl, __ATOMIC_RELEASE);
}

/*--------------------------------------------------------------------
 * Busy references.
 */

// Under qcl_mtx; atomic because a new director's creator peeks at it.
static inline void
qcl_busy_add(struct qcl *qcl, int d)
{
	Lck_AssertOwned(&qcl_mtx);
	(void)__atomic_add_fetch(&qcl->busy, (uint32_t)d, __ATOMIC_RELAXED);
}

void
QCL_Ref(struct qcl *qcl)
{
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	QCHECK(!qcl_temp(qcl)->is_cold);
	Lck_Lock(&qcl_mtx);
	QCHECK(qcl->busy > 0);
	qcl_busy_add(qcl, 1);
	Lck_Unlock(&qcl_mtx);
}

void
QCL_Rel(struct qcl **qclp)
{
	struct qcl *qcl;

	QTAKE_OBJ_NN(qcl, qclp, QCL_MAGIC);
	Lck_Lock(&qcl_mtx);
	QCHECK(qcl->busy > 0);
	qcl_busy_add(qcl, -1);
	// A program waiting to cool cools at the next poll.
	Lck_Unlock(&qcl_mtx);
}

void
QCL_Update(struct qcl **qclp, struct qcl *qcl)
{
	struct qcl *old, *target;

	QCHECK_NN(qclp);
	old = *qclp;
	*qclp = NULL;
	QCHECK_OBJ_ORNULL(old, QCL_MAGIC);
	QCHECK_OBJ_ORNULL(qcl, QCL_MAGIC);

	// Temperatures of the active program and of the target are looked
	// at under the lock: the CLI thread changes the active program and
	// then cools the old one, and a reading from before the change would
	// find it cooling.
	Lck_Lock(&qcl_mtx);
	QCHECK(qcl_active == NULL || qcl_temp(qcl_active)->is_warm);
	if (old != NULL) {
		QCHECK(old->busy > 0);
		qcl_busy_add(old, -1);
	}
	target = qcl != NULL ? qcl : qcl_active;
	QCHECK_OBJ_NN(target, QCL_MAGIC);
	// A label has no program of its own and points to one that is.
	if (target->conf == NULL) {
		QCHECK_NN(target->label);
		target = target->label;
		QCHECK_OBJ_NN(target, QCL_MAGIC);
		QCHECK_NN(target->conf);
	} else {
		QCHECK(target->label == NULL);
	}
	QCHECK(!target->discard);
	qcl_busy_add(target, 1);
	*qclp = target;
	QCHECK(qcl_temp(target)->is_warm);
	Lck_Unlock(&qcl_mtx);
}

void
QCL_Refresh(struct qcl **qclp)
{
	struct qcl *active;

	QCHECK_NN(qclp);
	while ((active = qcl_active_get()) == NULL)
		(void)usleep(100000);
	// A stale reading only costs a move or one more request on the
	// program that was active a moment ago.
	if (*qclp == active)
		return;
	QCL_Update(qclp, NULL);
}

void
QCL_Recache(struct worker *wrk, struct qcl **qclp)
{
	struct worker_priv *wpriv;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);
	QCHECK_NN(qclp);
	QCHECK_OBJ_NN(*qclp, QCL_MAGIC);

	if (*qclp != qcl_active_get() || wpriv->qcl == *qclp) {
		QCL_Rel(qclp);
		return;
	}
	if (wpriv->qcl != NULL)
		QCL_Rel(&wpriv->qcl);
	wpriv->qcl = *qclp;
	*qclp = NULL;
}

/*--------------------------------------------------------------------
 * Named holds.
 */

static struct qclref *
qcl_ref_new(struct qcl *qcl, const char *desc)
{
	struct qclref *ref;

	ref = static_cast<struct qclref *>(calloc(1, sizeof *ref));
	QMISSING_NN(ref);
	ref->magic = QCLREF_MAGIC;
	ref->qcl = qcl;
	if (desc != NULL) {
		ref->desc = strdup(desc);
		QMISSING_NN(ref->desc);
	}
	return (ref);
}

// Unlinks a hold under the lock; nrefs_delta undoes what taking it did.
static struct qcl *
qcl_ref_unlink(struct qclref **refp, int nrefs_delta)
{
	struct qclref *ref;
	struct qcl *qcl;

	QTAKE_OBJ_NN(ref, refp, QCLREF_MAGIC);
	qcl = ref->qcl;
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	Lck_Lock(&qcl_mtx);
	QCHECK(!QTAILQ_EMPTY(&qcl->ref_list));
	QTAILQ_REMOVE(&qcl->ref_list, ref, list);
	qcl->nrefs += nrefs_delta;
	Lck_Unlock(&qcl_mtx);
	free(ref->desc);
	QFINI_OBJ(ref);
	free(ref);
	return (qcl);
}

struct qclref *
QRT_QCL_Prevent_Cold(const struct qrt_ctx *ctx, const char *desc)
{
	struct qclref *ref;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	ref = qcl_ref_new(ctx->qcl, desc);
	// The busy reference first: QCL_Ref takes the lock itself.
	QCL_Ref(ctx->qcl);
	Lck_Lock(&qcl_mtx);
	QTAILQ_INSERT_TAIL(&ctx->qcl->ref_list, ref, list);
	Lck_Unlock(&qcl_mtx);
	return (ref);
}

void
QRT_QCL_Allow_Cold(struct qclref **refp)
{
	struct qcl *qcl;

	qcl = qcl_ref_unlink(refp, 0);
	QCL_Rel(&qcl);
}

struct qclref *
QRT_QCL_Prevent_Discard(const struct qrt_ctx *ctx, const char *desc)
{
	struct qclref *ref;

	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	QCHECK(qcl_temp(ctx->qcl)->is_warm);
	QCHECK_NN(desc);
	QCHECK(*desc != '\0');
	ref = qcl_ref_new(ctx->qcl, desc);
	Lck_Lock(&qcl_mtx);
	QTAILQ_INSERT_TAIL(&ctx->qcl->ref_list, ref, list);
	ctx->qcl->nrefs++;
	Lck_Unlock(&qcl_mtx);
	return (ref);
}

void
QRT_QCL_Allow_Discard(struct qclref **refp)
{
	(void)qcl_ref_unlink(refp, -1);
}

/*--------------------------------------------------------------------
 * Programs that name other programs.
 */

QCL_QCL
QPI_qcl_get(const struct qrt_ctx *ctx, const char *name)
{
	struct qcl *qcl;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	qcl = qcl_find(name);
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	Lck_Lock(&qcl_mtx);
	qcl->nrefs++;
	Lck_Unlock(&qcl_mtx);
	return (qcl);
}

void
QPI_qcl_rel(const struct qrt_ctx *ctx, QCL_QCL qcl)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// A cancelled load undoes steps that may never have run.
	if (qcl == NULL)
		return;
	QCHECK_OBJ(qcl, QCL_MAGIC);
	Lck_Lock(&qcl_mtx);
	QCHECK(qcl->nrefs > 0);
	qcl->nrefs--;
	Lck_Unlock(&qcl_mtx);
}

void
QPI_qcl_select(const struct qrt_ctx *ctx, QCL_QCL qcl)
{
	struct reqtop *top;
	struct req *req;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	req = ctx->req;
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	top = req->top;
	QCHECK_OBJ_NN(top, REQTOP_MAGIC);

	// Refused switches are reported by the request state machine. A
	// sub-request may only follow a switch its top request made, and its
	// program is then already the switched one.
	if (req->restarts > 0)
		return;
	if (top->topreq == req) {
		if (top->qcl0 != NULL)
			return;
	} else {
		if (top->qcl0 == NULL)
			return;
		QCHECK(req->qcl == top->qcl0);
	}

	Req_Rollback(ctx);
	if (top->topreq == req) {
		top->qcl0 = req->qcl;
		req->qcl = NULL;
	}
	QCL_Update(&req->qcl, qcl);
	QSLb(ctx->qsl, SLT_QCL_use, "%s via %s", req->qcl->loaded_name,
	    qcl->loaded_name);
}
