// The client request's variables: its working head (first line and
// headers), what the program asks of the lookup and of the objects it
// makes, and what the lookup found. Everything lives in the request record;
// strings a program writes go on the request's workspace.
#include "qas.h"
#include "qdi.h"
#include "qhttp.h"
#include "qreq.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qses.h"
#include "qxid.h"

#include "cache/cache_qrt_var.h"

static struct req *
var_req(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	return (ctx->req);
}

// The working head, the one the program's header accesses change.
static struct http *
var_req_http(const struct qrt_ctx *ctx)
{
	(void)var_req(ctx);
	QCHECK_OBJ_NN(ctx->http_req, HTTP_MAGIC);
	return (ctx->http_req);
}

QCL_HTTP
QRT_r_req(const struct qrt_ctx *ctx)
{
	return (var_req_http(ctx));
}

// Every header goes but those framing the body, which no program changes.
void
QRT_u_req_http(const struct qrt_ctx *ctx)
{
	http_UnsetAllButFraming(var_req_http(ctx));
}

// A request goes nowhere without any of them: none may be written empty.
QRT_VAR_HTTP_FIELD(req, method, var_req_http, HTTP_HDR_METHOD, 1)
QRT_VAR_HTTP_FIELD(req, url, var_req_http, HTTP_HDR_URL, 1)
QRT_VAR_HTTP_FIELD(req, proto, var_req_http, HTTP_HDR_PROTO, 1)

// Flags the program sets for the lookup: X(variable and field)
#define REQ_HASH_FLAGS(X)						\
	X(hash_always_miss)						\
	X(hash_ignore_busy)						\
	X(hash_ignore_vary)

#define REQ_FLAG_FUNCS(f)						\
QCL_BOOL								\
QRT_r_req_##f(const struct qrt_ctx *ctx)				\
{									\
	return (var_req(ctx)->f);					\
}									\
									\
void									\
QRT_l_req_##f(const struct qrt_ctx *ctx, QCL_BOOL v)			\
{									\
	var_req(ctx)->f = v ? 1 : 0;					\
}

REQ_HASH_FLAGS(REQ_FLAG_FUNCS)
#undef REQ_FLAG_FUNCS

// What the lookup found: X(variable and field)
#define REQ_FOUND_FLAGS(X)						\
	X(is_hitmiss)							\
	X(is_hitpass)

#define REQ_FOUND_FUNCS(f)						\
QCL_BOOL								\
QRT_r_req_##f(const struct qrt_ctx *ctx)				\
{									\
	return (var_req(ctx)->f);					\
}

REQ_FOUND_FLAGS(REQ_FOUND_FUNCS)
#undef REQ_FOUND_FUNCS

QCL_BOOL
QRT_r_req_esi(const struct qrt_ctx *ctx)
{
	return (!var_req(ctx)->disable_esi);
}

void
QRT_l_req_esi(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	var_req(ctx)->disable_esi = v ? 0 : 1;
}

QCL_BOOL
QRT_r_req_trace(const struct qrt_ctx *ctx)
{
	return (var_req(ctx)->trace);
}

// The running call traces from here on, not only the next one.
void
QRT_l_req_trace(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	var_req(ctx)->trace = v ? 1 : 0;
	QRT_trace(ctx, v);
}

// The request's upper limits on the ttl and grace of objects it may use:
// X(variable, field). A request starts with -1, no limit; the expiry
// applies a ttl above 0 and a grace from 0. A program never writes a
// negative one: that would read as "no limit" where it meant a tight one.
#define REQ_LIMITS(X)							\
	X(ttl, d_ttl)							\
	X(grace, d_grace)

#define REQ_LIMIT_FUNCS(v, f)						\
QCL_DURATION								\
QRT_r_req_##v(const struct qrt_ctx *ctx)				\
{									\
	return (var_req(ctx)->f);					\
}									\
									\
void									\
QRT_l_req_##v(const struct qrt_ctx *ctx, QCL_DURATION d)		\
{									\
	struct req *req = var_req(ctx);					\
									\
	if (!qrt_var_duration_ok(ctx, "req." #v, d, 0))			\
		return;							\
	req->f = d;							\
}

REQ_LIMITS(REQ_LIMIT_FUNCS)
#undef REQ_LIMIT_FUNCS

QCL_BACKEND
QRT_r_req_backend_hint(const struct qrt_ctx *ctx)
{
	return (var_req(ctx)->director_hint);
}

void
QRT_l_req_backend_hint(const struct qrt_ctx *ctx, QCL_BACKEND v)
{
	QRT_Assign_Backend(&var_req(ctx)->director_hint, v);
}

QCL_STEVEDORE
QRT_r_req_storage(const struct qrt_ctx *ctx)
{
	return (var_req(ctx)->storage);
}

void
QRT_l_req_storage(const struct qrt_ctx *ctx, QCL_STEVEDORE v)
{
	var_req(ctx)->storage = v;
}

QCL_BOOL
QRT_r_req_can_gzip(const struct qrt_ctx *ctx)
{
	return (RFC2616_Req_Gzip(var_req_http(ctx)) != 0);
}

QCL_INT
QRT_r_req_esi_level(const struct qrt_ctx *ctx)
{
	return ((QCL_INT)var_req(ctx)->esi_level);
}

QCL_INT
QRT_r_req_restarts(const struct qrt_ctx *ctx)
{
	return ((QCL_INT)var_req(ctx)->restarts);
}

// The digest lives in the request; only the blob record is new.
QCL_BLOB
QRT_r_req_hash(const struct qrt_ctx *ctx)
{
	struct req *req = var_req(ctx);

	return (QRT_blob(ctx, "req.hash", req->digest, sizeof req->digest,
	    QRT_VAR_DIGEST_BLOB));
}

QCL_TIME
QRT_r_req_time(const struct qrt_ctx *ctx)
{
	return (var_req(ctx)->t_req);
}

QCL_STRING
QRT_r_req_transport(const struct qrt_ctx *ctx)
{
	struct req *req = var_req(ctx);

	QCHECK_OBJ_NN(req->transport, TRANSPORT_MAGIC);
	return (req->transport->name);
}

QCL_INT
QRT_r_req_xid(const struct qrt_ctx *ctx)
{
	return ((QCL_INT)QXID_Ident(var_req(ctx)->qsl->wid));
}
