// The response a request sends (resp), in qcl_deliver and qcl_synth: its
// first line and headers on the request's workspace, whether ESI is
// processed, whether the object is still arriving, and, in qcl_synth, the
// synthetic body.
#include "qas.h"
#include "qhttp.h"
#include "qobj.h"
#include "qreq.h"
#include "qrt.h"
#include "qrt_vars.h"

#include "cache/cache_qrt_var.h"

static struct req *
var_req(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	return (ctx->req);
}

static struct http *
var_resp(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->http_resp, HTTP_MAGIC);
	return (ctx->http_resp);
}

QCL_HTTP
QRT_r_resp(const struct qrt_ctx *ctx)
{
	return (var_resp(ctx));
}

// The synth method's body buffer.
void
QRT_l_resp_body(const struct qrt_ctx *ctx, enum lbody_e type, QCL_BODY body)
{
	qrt_var_body(ctx, type, body);
}

QCL_BOOL
QRT_r_resp_do_esi(const struct qrt_ctx *ctx)
{
	return (!var_req(ctx)->disable_esi);
}

void
QRT_l_resp_do_esi(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	var_req(ctx)->disable_esi = !v;
}

void
QRT_u_resp_http(const struct qrt_ctx *ctx)
{
	http_UnsetAllButFraming(var_resp(ctx));
}

// The object still has its busy state while its fetch runs; only the
// pointer is read, the state itself belongs to the fetch.
QCL_BOOL
QRT_r_resp_is_streaming(const struct qrt_ctx *ctx)
{
	struct req *req = var_req(ctx);

	return (req->objcore != NULL && oc_boc(req->objcore) != NULL);
}

// The reason may be empty, the protocol may not.
QRT_VAR_HTTP_FIELD(resp, proto, var_resp, HTTP_HDR_PROTO, 1)
QRT_VAR_HTTP_FIELD(resp, reason, var_resp, HTTP_HDR_REASON, 0)

QCL_INT
QRT_r_resp_status(const struct qrt_ctx *ctx)
{
	return (http_GetStatus(var_resp(ctx)));
}

// The reason becomes the standard one of the new status.
void
QRT_l_resp_status(const struct qrt_ctx *ctx, QCL_INT v)
{
	struct http *hp = var_resp(ctx);

	if (!qrt_var_status_ok(ctx, "resp.status", v))
		return;
	http_SetStatus(hp, (uint16_t)v, NULL);
}

QCL_TIME
QRT_r_resp_time(const struct qrt_ctx *ctx)
{
	return (var_req(ctx)->t_resp);
}
