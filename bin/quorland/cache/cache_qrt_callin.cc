// The door into a compiled program's methods: the runtime context is built on
// the caller's stack, the call logged and its result checked against what the
// method may return; also dynamic subroutine calls and the name tables.
#include <math.h>
#include <string.h>

#include "qas.h"
#include "qbo.h"
#include "qcl.h"
#include "qhttp.h"
#include "qpi.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qtim.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "cache/cache_qcl.h"
#include "cache/cache_qrt.h"

/*--------------------------------------------------------------------
 * Names.
 */

static const char *const qcl_return_names[QCL_RET_MAX] = {
	nullptr,
#define QCL_RETURN_NAME(U, l)	#l,
	QCL_RETURN_TABLE(QCL_RETURN_NAME)
#undef QCL_RETURN_NAME
};

// Expects exactly one method bit. A combined mask, or a value that includes QCL_MET_DONE, matches
// no row and yields null.
const char *
QCL_Method_Name(unsigned method)
{
	for (const auto &m : qcl_methods)
		if (m.bit == method)
			return (m.name);
	return (NULL);
}

// Code 0, meaning no result yet, also yields null because the table's first entry is null. The
// caller must be ready for that, as the return log line is with its "(none)".
const char *
QCL_Return_Name(unsigned code)
{
	if (code >= QCL_RET_MAX)
		return (NULL);
	return (qcl_return_names[code]);
}

/*--------------------------------------------------------------------
 * Contexts.
 */

void
QCL_Req2Ctx(struct qrt_ctx *ctx, struct req *req)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(req->doclose);
	QCHECK_OBJ_NN(req->wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);

	ctx->qcl = req->qcl;
	// Delivery builds contexts for its filters before any program is
	// loaded; there is no syntax to copy then.
	if (req->qcl != NULL) {
		QCHECK_OBJ_NN(req->qcl->conf, QCL_CONF_MAGIC);
		ctx->syntax = req->qcl->conf->syntax;
	}
	ctx->qsl = req->qsl;
	ctx->http_req = req->http;
	// An ESI sub-request sees the top request's headers here; if no top request is set, the
	// request's own headers stand in.
	ctx->http_req_top = req->top->topreq != NULL ?
	    req->top->topreq->http : req->http;
	ctx->http_resp = req->resp;
	ctx->req = req;
	ctx->sp = req->sp;
	ctx->ws = req->ws;
	// The time is taken from the last timestamp, not from the clock, so "now" does not move while
	// a method runs.
	ctx->now = req->t_prev;
	ctx->qpi = req->wrk->qpi;
	// Likewise a worker that never runs a program has no call state.
	if (ctx->qpi != NULL) {
		// The result lives in the worker's state, not in the context, so building a context also
		// wipes the result of an earlier call. Read handling before building another one for the
		// same worker.
		ctx->qpi->handling = 0;
		ctx->qpi->trace = req->trace;
	}
}

// The fetch counterpart of QCL_Req2Ctx. It leaves the request's fields alone, so in a freshly
// initialised context they remain null and tell later code that it runs on the fetch side.
void
QCL_Bo2Ctx(struct qrt_ctx *ctx, struct rerazad *bo)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	QCHECK_OBJ_NN(bo->wrk, WORKER_MAGIC);

	ctx->qcl = bo->qcl;
	if (bo->qcl != NULL) {
		QCHECK_OBJ_NN(bo->qcl->conf, QCL_CONF_MAGIC);
		ctx->syntax = bo->qcl->conf->syntax;
	}
	ctx->qsl = bo->qsl;
	ctx->http_bereq = bo->bereq;
	ctx->http_beresp = bo->beresp;
	ctx->bo = bo;
	ctx->sp = bo->sp;
	ctx->ws = bo->ws;
	ctx->now = bo->t_prev;
	ctx->qpi = bo->wrk->qpi;
	if (ctx->qpi != NULL) {
		ctx->qpi->handling = 0;
		ctx->qpi->trace = bo->trace;
	}
}

void
QRT_CTX_Assert(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// A context needs somewhere to report errors: a message buffer, or failing that a log. The
	// objects further down may be absent, but if present they must carry the right magic.
	if (ctx->msg != NULL)
		QCHECK_OBJ(ctx->msg, QSB_MAGIC);
	else
		QCHECK_NN(ctx->qsl);
	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	WS_Assert(ctx->ws);

	QCHECK_OBJ_ORNULL(ctx->sp, SESS_MAGIC);
	QCHECK_OBJ_ORNULL(ctx->req, REQ_MAGIC);
	QCHECK_OBJ_ORNULL(ctx->http_req, HTTP_MAGIC);
	QCHECK_OBJ_ORNULL(ctx->http_req_top, HTTP_MAGIC);
	QCHECK_OBJ_ORNULL(ctx->http_resp, HTTP_MAGIC);
	QCHECK_OBJ_ORNULL(ctx->bo, RERAZAD_MAGIC);
	QCHECK_OBJ_ORNULL(ctx->http_bereq, HTTP_MAGIC);
	QCHECK_OBJ_ORNULL(ctx->http_beresp, HTTP_MAGIC);
}

/*--------------------------------------------------------------------
 * Calling a method.
 */

// The client is gone: the method is not run, and neither is any later one
// of this request.
static int
qcl_req_reset(struct worker *wrk, struct req *req)
{
	struct req *top;

	// The check is optional and is made on the top request's transport, because a sub-request has
	// no client connection of its own to ask. A transport without a poll function counts as still
	// connected; only a negative answer means the client has gone.
	if (!FEATURE(FEATURE_QCL_REQ_RESET))
		return (0);
	top = req->top->topreq;
	QCHECK_OBJ_NN(top, REQ_MAGIC);
	QCHECK_OBJ_NN(top->transport, TRANSPORT_MAGIC);
	if (top->transport->poll == NULL || top->transport->poll(top) >= 0)
		return (0);

	Req_LogTimestamp(wrk, req, "Reset");
	wrk->stats->req_reset++;
	// The result is set as if the method had failed, so the caller's check of allowed results
	// still has a value to look at. The req_reset flag makes later calls for this request take the
	// short way without polling again.
	wrk->qpi->handling = QCL_RET_FAIL;
	req->req_reset = 1;
	return (1);
}

// Runs one method: builds the context, makes room for the called-subroutine bitmap, logs the call,
// runs the code and logs the result. The result is left in wrk->qpi->handling for qcl_callin to
// check. On a reset request it returns before the code runs, so there are no call or return
// records.
static void
qcl_call_method(struct worker *wrk, struct req *req, struct rerazad *bo,
    void *specific, unsigned method, qcl_func_f *func, unsigned nsub)
{
	uintptr_t aws_bitmap = 0, aws;
	struct qbitmap *called = NULL;
	struct qrt_ctx ctx;
	const char *rname;
	unsigned words;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(wrk->qpi, WRK_QPI_MAGIC);
	QINIT_OBJ(&ctx, QRT_CTX_MAGIC);

	if (bo != NULL) {
		QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
		QCHECK_OBJ_NN(bo->qcl, QCL_MAGIC);
		QCL_Bo2Ctx(&ctx, bo);
		// Pipe is the one method that may have both a request and a fetch.
		QCHECK(req == NULL || method == QCL_MET_PIPE);
	}
	if (req != NULL) {
		QCHECK_OBJ_NN(req, REQ_MAGIC);
		QCHECK_OBJ_NN(req->sp, SESS_MAGIC);
		QCHECK_OBJ_NN(req->qcl, QCL_MAGIC);
		QCHECK_OBJ_NN(req->top, REQTOP_MAGIC);
		if (req->req_reset) {
			wrk->qpi->handling = QCL_RET_FAIL;
			return;
		}
		if (qcl_req_reset(wrk, req))
			return;
		// For pipe this replaces what the fetch put there but keeps
		// the fetch and its two messages.
		QCL_Req2Ctx(&ctx, req);
	}
	// The context started out zeroed, so this also catches a call made with neither a request nor
	// a fetch.
	QCHECK(ctx.now != 0);
	ctx.specific = specific;
	ctx.method = method;

	if (nsub > 0) {
		aws_bitmap = WS_Snapshot(wrk->aws);
		// One bit per subroutine, rounded up to whole 32-bit words: 33 subroutines need (33 + 31)
		// / 32 = 2 words, hence 64 bits. The words directly follow the header in the same
		// allocation, which is why bits points just past it.
		words = (nsub + 31) / 32;
		called = static_cast<struct qbitmap *>(WS_Alloc(wrk->aws,
		    sizeof *called + words * sizeof(uint32_t)));
		QCHECK_NN(called);
		memset(called, 0, sizeof *called + words * sizeof(uint32_t));
		called->bits = reinterpret_cast<uint32_t *>(called + 1);
		called->nbits = words * 32;
		ctx.called = called;
	}
	// Taken after the bitmap was allocated, so the later comparison covers only what the method
	// itself used. The earlier snapshot, aws_bitmap, is the one that gives the bitmap's space
	// back.
	aws = WS_Snapshot(wrk->aws);

	wrk->seen_methods |= method;
	wrk->cur_method = method;
	QCHECK_NN(ctx.qsl);
	QSLb(ctx.qsl, SLT_QCL_call, "%s", QCL_Method_Name(method));
	func(&ctx, QSUB_STATIC, NULL);
	rname = QCL_Return_Name(wrk->qpi->handling);
	QSLb(ctx.qsl, SLT_QCL_return, "%s", rname != NULL ? rname : "(none)");
	// The method bit stays set beside QCL_MET_DONE, so one can still see which method ran last and
	// that it has ended.
	wrk->cur_method |= QCL_MET_DONE;
	if (wrk->qpi->handling == QCL_RET_FAIL)
		wrk->stats->qcl_fail++;

	// The method gives back all it took from the worker's workspace.
	QCHECK(aws == WS_Snapshot(wrk->aws));
	if (called != NULL)
		WS_Reset(wrk->aws, aws_bitmap);
}

static void
qcl_callin(const struct qcl_method &m, struct qcl *qcl, struct worker *wrk,
    struct req *req, struct rerazad *bo, void *specific)
{
	qcl_func_f *func;
	unsigned handling;

	QCHECK_OBJ_NN(qcl, QCL_MAGIC);
	QCHECK_OBJ_NN(qcl->conf, QCL_CONF_MAGIC);
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	func = qcl->conf->*m.slot;
	QCHECK_NN(func);
	qcl_call_method(wrk, req, bo, specific, m.bit, func, qcl->conf->nsub);
	handling = wrk->qpi->handling;
	// The range test comes first because the shift is only defined for small values. After it, a
	// result outside the method's allowed set stops the process instead of reaching the caller.
	QCHECK(handling < QCL_RET_MAX && ((1U << handling) & m.allowed) != 0);
}

// The indices and the rows of qcl_methods expand from the same table, so a method's index is its
// row whatever the table's order. The assertion below ties the length to QCL_METHOD_COUNT.
enum qcl_method_index {
#define QCL_METHOD_INDEX(l, U, a)	QCL_MI_##U,
	QCL_METHOD_TABLE(QCL_METHOD_INDEX)
#undef QCL_METHOD_INDEX
	QCL_MI__COUNT
};
static_assert(QCL_MI__COUNT == QCL_METHOD_COUNT, "fourteen methods");

// Each entry function only picks its row and passes its arguments on; all checks are in
// qcl_callin.
#define QCL_METHOD_CALLIN(l, U, a)					\
void									\
QCL_##l##_method(struct qcl *qcl, struct worker *wrk, struct req *req,	\
    struct rerazad *bo, void *specific)					\
{									\
	qcl_callin(qcl_methods[QCL_MI_##U], qcl, wrk, req, bo, specific); \
}
QCL_METHOD_TABLE(QCL_METHOD_CALLIN)
#undef QCL_METHOD_CALLIN

const struct qcl_method qcl_methods[QCL_METHOD_COUNT] = {
#define QCL_METHOD_ROW(l, U, a)						\
	{ QCL_MET_##U, #U, a, &QCL_conf::l##_func, QCL_##l##_method },
	QCL_METHOD_TABLE(QCL_METHOD_ROW)
#undef QCL_METHOD_ROW
};

/*--------------------------------------------------------------------
 * Dynamic subroutine calls.
 */

const char *
QRT_check_call(const struct qrt_ctx *ctx, const struct qcl_sub *sub)
{
	// Not a value the subroutine may write: it must write one.
	enum qcl_func_fail_e r = static_cast<enum qcl_func_fail_e>(3);
	const char *p;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(sub, QCL_SUB_MAGIC);
	QCHECK_NN(sub->func);
	// In check mode the subroutine reports through r whether it may be called from this context.
	// Null means yes. Otherwise the text is built on the workspace, with a fixed string when that
	// is full, so a refusal is never mistaken for a null.
	sub->func(ctx, QSUB_CHECK, &r);
	switch (r) {
	case QSUB_E_OK:
		return (NULL);
	case QSUB_E_RECURSE:
		p = WS_Printf(ctx->ws, "Recursive dynamic call to \"sub %s{}\"",
		    sub->name);
		return (p != NULL ? p :
		    "Recursive dynamic call and workspace overflow");
	case QSUB_E_METHOD:
		p = WS_Printf(ctx->ws,
		    "Dynamic call to \"sub %s{}\" not allowed from here",
		    sub->name);
		return (p != NULL ? p :
		    "Dynamic call not allowed and workspace overflow");
	default:
		QWRONG("subroutine check gave no valid result");
	}
	return (NULL);
}

void
QRT_call(const struct qrt_ctx *ctx, const struct qcl_sub *sub)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(sub, QCL_SUB_MAGIC);
	QCHECK_OBJ_NN(ctx->qpi, WRK_QPI_MAGIC);
	// A result that is already set means the method is finished, so no further subroutine may
	// start. The call returns nothing; what the subroutine decides is found in handling.
	QCHECK(ctx->qpi->handling == 0);
	QCHECK_NN(sub->func);
	sub->func(ctx, QSUB_DYNAMIC, NULL);
}
