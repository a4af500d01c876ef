// The top-level request's variables, read-only: in an included fragment
// they show the request the client sent, elsewhere the request itself.
#include "qas.h"
#include "qhttp.h"
#include "qreq.h"
#include "qrt.h"
#include "qrt_vars.h"

static struct req *
var_req_top(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	QCHECK_OBJ_NN(ctx->req->top, REQTOP_MAGIC);
	QCHECK_OBJ_NN(ctx->req->top->topreq, REQ_MAGIC);
	return (ctx->req->top->topreq);
}

static struct http *
var_req_top_http(const struct qrt_ctx *ctx)
{
	struct req *top = var_req_top(ctx);

	QCHECK_OBJ_NN(top->http, HTTP_MAGIC);
	return (top->http);
}

QCL_STRING
QRT_r_req_top_method(const struct qrt_ctx *ctx)
{
	return (var_req_top_http(ctx)->hd[HTTP_HDR_METHOD].b);
}

QCL_STRING
QRT_r_req_top_url(const struct qrt_ctx *ctx)
{
	return (var_req_top_http(ctx)->hd[HTTP_HDR_URL].b);
}

QCL_STRING
QRT_r_req_top_proto(const struct qrt_ctx *ctx)
{
	return (var_req_top_http(ctx)->hd[HTTP_HDR_PROTO].b);
}

QCL_TIME
QRT_r_req_top_time(const struct qrt_ctx *ctx)
{
	return (var_req_top(ctx)->t_req);
}
