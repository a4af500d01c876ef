// Delivery-processor chains: a stored body pushed from the object through
// the transforming processors to the transport's writer, the last in line.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qdp.h"
#include "qhsh.h"
#include "qmgt.h"
#include "qobj.h"
#include "qpan.h"
#include "qreq.h"
#include "qsb.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"

void
QDP_Init(struct qdp_ctx *qdc, struct worker *wrk, struct qsl_log *qsl,
    struct req *req)
{
	QCHECK_NN(qdc);
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(qsl);
	QCHECK_OBJ_ORNULL(req, REQ_MAGIC);
	QINIT_OBJ(qdc, QDP_CTX_MAGIC);
	QTAILQ_INIT(&qdc->qdp);
	qdc->wrk = wrk;
	qdc->qsl = qsl;
	qdc->req = req;
}

void
QDP_Fini(const struct qdp_ctx *qdc)
{
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK(QTAILQ_EMPTY(&qdc->qdp));
}

int
QDP_Push(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, struct ws *ws,
    const struct qdp *qdp, void *priv)
{
	struct qdp_entry *qde;
	struct objcore *oc = NULL;
	int r;

	QCHECK_NN(ctx);
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(ws);
	QCHECK_NN(qdp);
	QCHECK_NN(qdp->name);
	QCHECK_NN(qdp->bytes);

	if (qdc->retval)
		return (qdc->retval);

	if (DO_DEBUG(DBG_PROCESSORS))
		QSLb(qdc->qsl, SLT_Debug, "QDP_push(%s)", qdp->name);

	qde = static_cast<struct qdp_entry *>(WS_Alloc(ws, sizeof *qde));
	if (qde == NULL) {
		qdc->retval = -1;
		return (-1);
	}
	QINIT_OBJ(qde, QDP_ENTRY_MAGIC);
	qde->qdp = qdp;
	qde->priv = priv;
	QTAILQ_INSERT_TAIL(&qdc->qdp, qde, list);
	qdc->nxt = QTAILQ_FIRST(&qdc->qdp);

	if (qdp->init == NULL)
		return (0);

	// Only the first processor sees the stored object: later ones get
	// what the processors before them made of it.
	if (qde == QTAILQ_FIRST(&qdc->qdp) && qdc->req != NULL)
		oc = qdc->req->objcore;
	r = qdp->init(ctx, qdc, &qde->priv, oc);
	qdc->retval = r;
	if (r > 0) {
		QTAILQ_REMOVE(&qdc->qdp, qde, list);
		qdc->nxt = QTAILQ_FIRST(&qdc->qdp);
		qdc->retval = 0;
		return (0);
	}
	return (r);
}

int
QDP_bytes(struct qdp_ctx *qdc, enum qdp_action act, const void *ptr,
    ssize_t len)
{
	struct qdp_entry *qde;
	int r;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	if (qdc->retval)
		return (qdc->retval);
	qde = qdc->nxt;
	QCHECK_OBJ_NN(qde, QDP_ENTRY_MAGIC);
	QCHECK(qde->end == QDP_NULL);
	QCHECK(len >= 0);
	switch (act) {
	case QDP_NULL:
		QCHECK(len > 0);
		break;
	case QDP_FLUSH:
		break;
	case QDP_END:
		qde->end = QDP_END;
		break;
	default:
		QWRONG("delivery action");
	}

	// The processor hands its output on through this same call: the next
	// one must be the entry after it while it runs.
	qdc->nxt = QTAILQ_NEXT(qde, list);
	qde->calls++;
	qdc->bytes_done = (uint64_t)len;
	r = qde->qdp->bytes(qdc, act, &qde->priv, ptr, len);
	qde->bytes_in += qdc->bytes_done;
	if (r != 0 && (qdc->retval == 0 || qdc->retval > r))
		qdc->retval = r;
	qdc->nxt = qde;
	return (qdc->retval);
}

uint64_t
QDP_Close(struct qdp_ctx *qdc, struct objcore *oc, struct boc *boc)
{
	struct qdp_entry *qde;
	uint64_t rv = 0;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_OBJ_NN(qdc->wrk, WORKER_MAGIC);
	QCHECK_OBJ_ORNULL(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_ORNULL(boc, BOC_MAGIC);

	while ((qde = QTAILQ_FIRST(&qdc->qdp)) != NULL) {
		QCHECK_OBJ(qde, QDP_ENTRY_MAGIC);
		rv = qde->bytes_in;
		QSLb(qdc->qsl, SLT_QdpAcct, "%s %ju %ju", qde->qdp->name,
		    (uintmax_t)qde->calls, (uintmax_t)qde->bytes_in);
		if (qde->qdp->fini != NULL)
			QCHECK_Z(qde->qdp->fini(qdc, &qde->priv));
		QCHECK(qde->priv == NULL);
		QTAILQ_REMOVE(&qdc->qdp, qde, list);
		qdc->nxt = QTAILQ_FIRST(&qdc->qdp);
	}
	// The busy-object reference stays the caller's: whoever took it
	// drops it, after the delivery.
	if (oc != NULL)
		HSH_Cancel(qdc->wrk, oc, boc);
	return (rv);
}

static int
qdp_objiterate(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	enum qdp_action act;

	if (flags & OBJ_ITER_END)
		act = QDP_END;
	else if (flags & OBJ_ITER_FLUSH)
		act = QDP_FLUSH;
	else
		act = QDP_NULL;
	return (QDP_bytes(static_cast<struct qdp_ctx *>(priv), act, ptr,
	    len));
}

int
QDP_DeliverObj(struct qdp_ctx *qdc, struct objcore *oc)
{
	int r, final;

	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_NN(qdc->wrk, WORKER_MAGIC);
	QCHECK_NN(qdc->qsl);
	// Processors that need the request keep their own pointer to it.
	qdc->req = NULL;
	final = (oc_flags(oc) & (OC_F_PRIVATE | OC_F_HFM | OC_F_HFP)) != 0;
	r = ObjIterate(qdc->wrk, oc, qdc, qdp_objiterate, final);
	if (r > 0)
		r = 0;
	// A body that failed in the store, not in a processor, must still
	// reach the transport's end as a failure, never as a clean end.
	if (r < 0 && qdc->retval == 0)
		qdc->retval = r;
	return (r);
}

void
QDP_Panic(struct qsb *qsb, const struct qdp_ctx *qdc)
{
	const struct qdp_entry *qde;

	if (PAN__DumpStruct(qsb, 1, 1, qdc, "QDP_CTX_MAGIC", QDP_CTX_MAGIC,
	    "qdc") != 0)
		return;
	QSB_printf(qsb, "nxt = %p,\n", (const void *)qdc->nxt);
	QSB_printf(qsb, "retval = %d,\n", qdc->retval);
	if (!QTAILQ_EMPTY(&qdc->qdp)) {
		QSB_cat(qsb, "filters = {\n");
		QSB_indent(qsb, 2);
		QTAILQ_FOREACH(qde, &qdc->qdp, list)
			QSB_printf(qsb, "%s = %p { priv = %p }\n",
			    qde->qdp->name, (const void *)qde, qde->priv);
		PAN_CloseStruct(qsb);
	}
	PAN_CloseStruct(qsb);
}

static void
qdp_pan_dump(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)aux;
	(void)label;
	QDP_Panic(qsb, static_cast<const struct qdp_ctx *>(ptr));
}

void
QDP_PanInit(void)
{
	PAN_AddDumper(PAN_DUMP_QDP, qdp_pan_dump);
}
