// Stand-in for the fetch and delivery chains, directors and backends; replaced by request processing.
// Chains hold the transport's own processors and carry the bytes of a
// stored body straight to them; nothing is ever fetched.
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include "qas.h"
#include "qhttp.h"
#include "qobj.h"
#include "qws.h"
#include "qbe.h"
#include "qbo.h"
#include "qbp.h"
#include "qcp.h"
#include "qdi.h"
#include "qdp.h"
#include "qfp.h"
#include "qsl.h"
#include "qwrk.h"

#include "cache/cache_qcl.h"

void
QFP_Init(void)
{
}

struct qfp_entry *
QFP_Push(struct qfp_ctx *qc, const struct qfp *qfp)
{
	struct qfp_entry *qfe;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_NN(qfp);
	// Entries live on the message's workspace; a chain without one fails
	// its push as if the workspace were exhausted.
	if (qc->resp == NULL || qc->resp->ws == NULL) {
		(void)QFP_Error(qc, "Workspace overflow");
		return (NULL);
	}
	qfe = static_cast<struct qfp_entry *>(WS_Alloc(qc->resp->ws,
	    sizeof *qfe));
	if (qfe == NULL) {
		(void)QFP_Error(qc, "Workspace overflow");
		return (NULL);
	}
	memset(qfe, 0, sizeof *qfe);
	qfe->magic = QFP_ENTRY_MAGIC;
	qfe->qfp = qfp;
	qfe->closed = QFP_OK;
	if (qc->qfp.tqh_last == NULL)
		QTAILQ_INIT(&qc->qfp);
	QTAILQ_INSERT_HEAD(&qc->qfp, qfe, list);
	return (qfe);
}

enum qfp_status
QFP_Error(struct qfp_ctx *qc, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_NN(fmt);
	if (!qc->failed) {
		if (qc->wrk != NULL && qc->wrk->qsl != NULL) {
			va_start(ap, fmt);
			QSLbv(qc->wrk->qsl, SLT_FetchError, fmt, ap);
			va_end(ap);
		}
		qc->failed = 1;
	}
	return (QFP_ERROR);
}

// A chain made by zeroing its context has an unset list head.
static void
stubs_qdp_list(struct qdp_ctx *qdc)
{
	if (qdc->qdp.tqh_last == NULL)
		QTAILQ_INIT(&qdc->qdp);
}

int
QDP_Push(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, struct ws *ws,
    const struct qdp *qdp, void *priv)
{
	struct qdp_entry *qde;
	int r;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(qdp);
	if (qdc->retval)
		return (qdc->retval);
	QCHECK_NN(ws);
	stubs_qdp_list(qdc);
	qde = static_cast<struct qdp_entry *>(WS_Alloc(ws, sizeof *qde));
	if (qde == NULL)
		return (-1);
	memset(qde, 0, sizeof *qde);
	qde->magic = QDP_ENTRY_MAGIC;
	qde->qdp = qdp;
	qde->priv = priv;
	if (qdp->init != NULL) {
		r = qdp->init(ctx, qdc, &qde->priv, NULL);
		if (r > 0)
			return (0);
		if (r < 0)
			return (r);
	}
	QTAILQ_INSERT_TAIL(&qdc->qdp, qde, list);
	return (0);
}

// The first processor gets the bytes; passing them on is the real chain's.
static int
stubs_qdp_bytes(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	struct qdp_ctx *qdc;
	struct qdp_entry *qde;
	int r;

	QCAST_OBJ_NN(qdc, static_cast<struct qdp_ctx *>(priv), QDP_CTX_MAGIC);
	qde = QTAILQ_FIRST(&qdc->qdp);
	if (qde == NULL)
		return (0);
	QCHECK_OBJ_NN(qde, QDP_ENTRY_MAGIC);
	qdc->nxt = QTAILQ_NEXT(qde, list);
	qde->calls++;
	qde->bytes_in += (uint64_t)len;
	r = qde->qdp->bytes(qdc, (flags & OBJ_ITER_END) ? QDP_END :
	    (flags & OBJ_ITER_FLUSH) ? QDP_FLUSH : QDP_NULL, &qde->priv, ptr,
	    len);
	if (r < 0 && (qdc->retval == 0 || r < qdc->retval))
		qdc->retval = r;
	return (r < 0 ? r : 0);
}

int
QDP_DeliverObj(struct qdp_ctx *qdc, struct objcore *oc)
{
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	if (qdc->retval < 0)
		return (qdc->retval);
	stubs_qdp_list(qdc);
	// A test's placeholder core has nothing stored.
	if (oc == NULL || oc->magic != OBJCORE_MAGIC)
		return (0);
	return (ObjIterate(qdc->wrk, oc, qdc, stubs_qdp_bytes, 1) < 0 ?
	    -1 : 0);
}

uint64_t
QDP_Close(struct qdp_ctx *qdc, struct objcore *oc, struct boc *boc)
{
	struct qdp_entry *qde;
	uint64_t bytes = 0;

	(void)oc;
	(void)boc;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	stubs_qdp_list(qdc);
	QTAILQ_FOREACH(qde, &qdc->qdp, list) {
		if (qde->qdp->fini != NULL)
			(void)qde->qdp->fini(qdc, &qde->priv);
		bytes = qde->bytes_in;
	}
	QTAILQ_INIT(&qdc->qdp);
	qdc->nxt = NULL;
	return (bytes);
}

void
QDP_Panic(struct qsb *qsb, const struct qdp_ctx *qdc)
{
	(void)qsb;
	(void)qdc;
}

void
QDI_Init(void)
{
}

void
QDI_Panic(const struct director *d, struct qsb *qsb, const char *nm)
{
	(void)d;
	(void)qsb;
	(void)nm;
}

void
QBO_Init(void)
{
}

void
QCP_Init(void)
{
}

void
QCP_Recycle(struct worker *wrk, struct pfd **pfdp)
{
	(void)wrk;
	QCHECK_NN(pfdp);
	*pfdp = NULL;
}

void
QBP_Init(void)
{
}

void
QBE_InitCfg(void)
{
}

const struct qdi_ahealth QDI_AH_DELETED[1] = {{ "deleted", 0 }};
const struct qdi_ahealth QDI_AH_AUTO[1] = {{ "auto", -1 }};
const struct qdi_ahealth QDI_AH_SICK[1] = {{ "sick", 0 }};
const struct qdi_ahealth QDI_AH_HEALTHY[1] = {{ "healthy", 1 }};

void
QDI_Event(const struct director *d, enum qcl_event_e ev)
{
	const struct qdi_methods *m;

	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	QCHECK_NN(d->qdir);
	m = d->qdir->methods;
	QCHECK_OBJ_NN(m, QDI_METHODS_MAGIC);
	if (m->event != NULL)
		m->event(d, ev);
}
