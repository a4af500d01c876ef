// Stand-ins for the fetch- and delivery-processor chains, directors,
// backends and fetch contexts until request processing lands: chains stay
// empty and nothing is ever fetched.
#include <stdarg.h>
#include <stddef.h>

#include "qas.h"
#include "qbe.h"
#include "qbo.h"
#include "qbp.h"
#include "qcp.h"
#include "qdi.h"
#include "qdp.h"
#include "qfp.h"
#include "qsl.h"
#include "qwrk.h"

void
QFP_Init(void)
{
}

struct qfp_entry *
QFP_Push(struct qfp_ctx *qc, const struct qfp *qfp)
{
	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_NN(qfp);
	// No processor can run here, so the push fails as if the workspace
	// were exhausted and the owner takes its failure path.
	(void)QFP_Error(qc, "Workspace overflow");
	return (NULL);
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

int
QDP_Push(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, struct ws *ws,
    const struct qdp *qdp, void *priv)
{
	(void)ctx;
	(void)ws;
	(void)priv;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	QCHECK_NN(qdp);
	return (qdc->retval);
}

int
QDP_DeliverObj(struct qdp_ctx *qdc, struct objcore *oc)
{
	(void)oc;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	return (qdc->retval < 0 ? qdc->retval : 0);
}

uint64_t
QDP_Close(struct qdp_ctx *qdc, struct objcore *oc, struct boc *boc)
{
	(void)oc;
	(void)boc;
	QCHECK_OBJ_NN(qdc, QDP_CTX_MAGIC);
	return (0);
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
