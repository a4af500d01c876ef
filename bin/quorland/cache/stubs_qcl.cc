// Stand-in for the configuration runtime's start-up, reference, context and panic calls; replaced by the runtime.
// No program is ever loaded.
#include <stddef.h>
#include <string.h>

#include "qas.h"
#include "qcl.h"
#include "qmod.h"
#include "qreq.h"
#include "qpi.h"
#include "qrt.h"
#include "qwrk.h"

static_assert(sizeof(struct wrk_qpi) == 16, "the call state is 16 bytes");

const size_t qpi_wrk_len = sizeof(struct wrk_qpi);

void
QCL_Init(void)
{
}

void
QCL_QRT_Init(void)
{
}

void
QMOD_Init(void)
{
}

void
QCL_Poll(void)
{
}

void
QCL_Rel(struct qcl **qclp)
{
	QCHECK_NN(qclp);
	// Nothing is loaded, so there is no busy count to drop.
	*qclp = NULL;
}

void
QCL_TaskEnter(struct qrt_privs *privs)
{
	QCHECK_NN(privs);
	QCHECK(privs->rbh_root == NULL);
}

void
QCL_Req2Ctx(struct qrt_ctx *ctx, struct req *req)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_OBJ_NN(req->wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);

	ctx->qcl = req->qcl;
	ctx->qsl = req->qsl;
	ctx->req = req;
	ctx->sp = req->sp;
	ctx->http_req = req->http;
	ctx->http_req_top = req->top->topreq != NULL ?
	    req->top->topreq->http : NULL;
	ctx->http_resp = req->resp;
	ctx->ws = req->ws;
	ctx->now = req->t_prev;
	ctx->qpi = req->wrk->qpi;
	if (ctx->qpi != NULL) {
		ctx->qpi->handling = 0;
		ctx->qpi->trace = req->trace;
	}
}

void
QCL_Panic(struct qsb *qsb, const char *label, const struct qcl *qcl)
{
	(void)qsb;
	(void)label;
	(void)qcl;
}

void
QMOD_Panic(struct qsb *qsb)
{
	(void)qsb;
}

void
QPI_wrk_init(struct worker *wrk, void *space, size_t len)
{
	struct wrk_qpi *qpi;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(space);
	QCHECK(len >= qpi_wrk_len);
	qpi = static_cast<struct wrk_qpi *>(space);
	memset(qpi, 0, qpi_wrk_len);
	qpi->magic = WRK_QPI_MAGIC;
	wrk->qpi = qpi;
}

void
QPI_Panic(struct qsb *qsb, const struct wrk_qpi *qpi, const struct qcl *qcl)
{
	(void)qsb;
	(void)qpi;
	(void)qcl;
}

void
pan_privs(struct qsb *qsb, const struct qrt_privs *privs)
{
	(void)qsb;
	(void)privs;
}

static const struct {
	unsigned	bit;
	const char	*name;
} method_names[] = {
	{ QCL_MET_RECV,			"RECV" },
	{ QCL_MET_PIPE,			"PIPE" },
	{ QCL_MET_PASS,			"PASS" },
	{ QCL_MET_HASH,			"HASH" },
	{ QCL_MET_PURGE,		"PURGE" },
	{ QCL_MET_MISS,			"MISS" },
	{ QCL_MET_HIT,			"HIT" },
	{ QCL_MET_DELIVER,		"DELIVER" },
	{ QCL_MET_SYNTH,		"SYNTH" },
	{ QCL_MET_BACKEND_FETCH,	"BACKEND_FETCH" },
	{ QCL_MET_BACKEND_RESPONSE,	"BACKEND_RESPONSE" },
	{ QCL_MET_BACKEND_ERROR,	"BACKEND_ERROR" },
	{ QCL_MET_INIT,			"INIT" },
	{ QCL_MET_FINI,			"FINI" },
};

const char *
QCL_Method_Name(unsigned method)
{
	for (const auto &m : method_names)
		if (m.bit == method)
			return (m.name);
	return (NULL);
}
