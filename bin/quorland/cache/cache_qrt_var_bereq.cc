// The backend request's variables: its first line and headers, the
// director it asks for, its own time-outs (NaN until set, so the backend's
// value, then the parameter, applies), its body, and what the fetch knows
// of itself: mode, retries, start, transaction and the lookup's digest.
// The pipe has a fetch context too, for its backend request and deadline.
#include <math.h>

#include "qas.h"
#include "qbo.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qobj.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qxid.h"

#include "cache/cache_par.h"
#include "cache/cache_qrt_var.h"

static struct rerazad *
var_bo(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
	return (ctx->bo);
}

static struct http *
var_bereq(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->http_bereq, HTTP_MAGIC);
	return (ctx->http_bereq);
}

QCL_HTTP
QRT_r_bereq(const struct qrt_ctx *ctx)
{
	return (var_bereq(ctx));
}

/*--------------------------------------------------------------------
 * The first line. The texts go on the message's own workspace: the
 * fetch's, or in the pipe the request's.
 */

// None of them may be empty.
QRT_VAR_HTTP_FIELD(bereq, method, var_bereq, HTTP_HDR_METHOD, 1)
QRT_VAR_HTTP_FIELD(bereq, url, var_bereq, HTTP_HDR_URL, 1)
QRT_VAR_HTTP_FIELD(bereq, proto, var_bereq, HTTP_HDR_PROTO, 1)

// Content-Length and Transfer-Encoding frame the body; only the body's
// own unset removes them.
void
QRT_u_bereq_http(const struct qrt_ctx *ctx)
{
	http_UnsetAllButFraming(var_bereq(ctx));
}

/*--------------------------------------------------------------------
 * The director asked for; the fetch holds a counted reference.
 */

QCL_BACKEND
QRT_r_bereq_backend(const struct qrt_ctx *ctx)
{
	return (var_bo(ctx)->director_req);
}

void
QRT_l_bereq_backend(const struct qrt_ctx *ctx, QCL_BACKEND v)
{
	QRT_Assign_Backend(&var_bo(ctx)->director_req, v);
}

/*--------------------------------------------------------------------
 * Time-outs: NaN is "not set", so an unset reads NaN and the backend's own
 * value, then the parameter, applies. A value is a length of time.
 */

#define BEREQ_TIMEOUTS(X)						\
	X(connect_timeout)						\
	X(first_byte_timeout)						\
	X(between_bytes_timeout)

#define BEREQ_TIMEOUT_FUNCS(f)						\
QCL_DURATION								\
QRT_r_bereq_##f(const struct qrt_ctx *ctx)				\
{									\
	return (var_bo(ctx)->f);					\
}									\
									\
void									\
QRT_l_bereq_##f(const struct qrt_ctx *ctx, QCL_DURATION v)		\
{									\
	struct rerazad *bo = var_bo(ctx);				\
									\
	if (qrt_var_duration_ok(ctx, "bereq." #f, v, 0))		\
		bo->f = v;						\
}									\
									\
void									\
QRT_u_bereq_##f(const struct qrt_ctx *ctx)				\
{									\
	var_bo(ctx)->f = NAN;						\
}

BEREQ_TIMEOUTS(BEREQ_TIMEOUT_FUNCS)
#undef BEREQ_TIMEOUT_FUNCS

// The pipe's total time; unset, the parameter is what applies, and that is
// what reads. 0 means no limit.
QCL_DURATION
QRT_r_bereq_task_deadline(const struct qrt_ctx *ctx)
{
	struct rerazad *bo = var_bo(ctx);

	return (isnan(bo->task_deadline) ? PAR(pipe_task_deadline) :
	    bo->task_deadline);
}

void
QRT_l_bereq_task_deadline(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	struct rerazad *bo = var_bo(ctx);

	if (qrt_var_duration_ok(ctx, "bereq.task_deadline", v, 0))
		bo->task_deadline = v;
}

void
QRT_u_bereq_task_deadline(const struct qrt_ctx *ctx)
{
	var_bo(ctx)->task_deadline = NAN;
}

/*--------------------------------------------------------------------
 * The body. Unset, the request goes without one: the cached body is let
 * go, or a body still unread on the client's connection is left to the
 * client's request, which reads it away once the fetch has what it needs.
 * The framing headers go with it, or the backend would wait for a body.
 */

void
QRT_u_bereq_body(const struct qrt_ctx *ctx)
{
	struct rerazad *bo = var_bo(ctx);

	if (bo->bereq_body != NULL) {
		(void)HSH_DerefObjCore(bo->wrk, &bo->bereq_body, 0);
	} else if (bo->req != NULL) {
		QCHECK_OBJ_NN(bo->fetch_objcore, OBJCORE_MAGIC);
		bo->req = NULL;
		ObjSetState(bo->wrk, bo->fetch_objcore, BOS_REQ_DONE);
	} else {
		return;
	}
	http_Unset(var_bereq(ctx), H_Content_Length);
	http_Unset(var_bereq(ctx), H_Transfer_Encoding);
}

/*--------------------------------------------------------------------
 * What the fetch knows of itself.
 */

// X(variable, flag of the fetch context)
#define BEREQ_FLAGS(X)							\
	X(is_bgfetch)							\
	X(is_hitmiss)							\
	X(is_hitpass)							\
	X(uncacheable)							\
	X(trace)

#define BEREQ_FLAG_FUNCS(f)						\
QCL_BOOL								\
QRT_r_bereq_##f(const struct qrt_ctx *ctx)				\
{									\
	return (var_bo(ctx)->f);					\
}

BEREQ_FLAGS(BEREQ_FLAG_FUNCS)
#undef BEREQ_FLAG_FUNCS

// Tracing follows at once, and in every later method of the fetch.
void
QRT_l_bereq_trace(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	var_bo(ctx)->trace = v ? 1 : 0;
	if (ctx->qpi != NULL)
		ctx->qpi->trace = v ? 1 : 0;
}

QCL_INT
QRT_r_bereq_retries(const struct qrt_ctx *ctx)
{
	return ((QCL_INT)var_bo(ctx)->retries);
}

// The fetch's first timestamp.
QCL_TIME
QRT_r_bereq_time(const struct qrt_ctx *ctx)
{
	return (var_bo(ctx)->t_first);
}

// A retry moves the fetch to a new transaction: this is the current one.
QCL_INT
QRT_r_bereq_xid(const struct qrt_ctx *ctx)
{
	return ((QCL_INT)QXID_Ident(var_bo(ctx)->qsl->wid));
}

// The lookup's digest, which the fetch keeps a copy of.
QCL_BLOB
QRT_r_bereq_hash(const struct qrt_ctx *ctx)
{
	struct rerazad *bo = var_bo(ctx);

	return (QRT_blob(ctx, "bereq.hash", bo->digest, sizeof bo->digest,
	    QRT_VAR_DIGEST_BLOB));
}
