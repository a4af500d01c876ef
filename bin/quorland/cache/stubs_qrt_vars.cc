/* Stand-ins for the language-variable accessors; the variable
 * accessors of each family replace them. Generated from the
 * language-variable table by lib/libqcc/qcc_vars_gen.py: do not edit.
 * Each fails the call with "<variable>: not available yet" and
 * gives the empty value, so every program loads. */
#include <stddef.h>

#include "qrt.h"
#include "qrt_vars.h"

#define NA(v)	QRT_fail(ctx, "%s: not available yet", v)

QCL_HTTP
QRT_r_req(const struct qrt_ctx *ctx)
{
	NA("req");
	return (NULL);
}

QCL_BACKEND
QRT_r_req_backend_hint(const struct qrt_ctx *ctx)
{
	NA("req.backend_hint");
	return (NULL);
}

void
QRT_l_req_backend_hint(const struct qrt_ctx *ctx, QCL_BACKEND v)
{
	(void)v;
	NA("req.backend_hint");
}

QCL_BOOL
QRT_r_req_can_gzip(const struct qrt_ctx *ctx)
{
	NA("req.can_gzip");
	return (0);
}

QCL_BOOL
QRT_r_req_esi(const struct qrt_ctx *ctx)
{
	NA("req.esi");
	return (0);
}

void
QRT_l_req_esi(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("req.esi");
}

QCL_INT
QRT_r_req_esi_level(const struct qrt_ctx *ctx)
{
	NA("req.esi_level");
	return (0);
}

QCL_DURATION
QRT_r_req_grace(const struct qrt_ctx *ctx)
{
	NA("req.grace");
	return (0);
}

void
QRT_l_req_grace(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("req.grace");
}

QCL_BLOB
QRT_r_req_hash(const struct qrt_ctx *ctx)
{
	NA("req.hash");
	return (NULL);
}

QCL_BOOL
QRT_r_req_hash_always_miss(const struct qrt_ctx *ctx)
{
	NA("req.hash_always_miss");
	return (0);
}

void
QRT_l_req_hash_always_miss(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("req.hash_always_miss");
}

QCL_BOOL
QRT_r_req_hash_ignore_busy(const struct qrt_ctx *ctx)
{
	NA("req.hash_ignore_busy");
	return (0);
}

void
QRT_l_req_hash_ignore_busy(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("req.hash_ignore_busy");
}

QCL_BOOL
QRT_r_req_hash_ignore_vary(const struct qrt_ctx *ctx)
{
	NA("req.hash_ignore_vary");
	return (0);
}

void
QRT_l_req_hash_ignore_vary(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("req.hash_ignore_vary");
}

void
QRT_u_req_http(const struct qrt_ctx *ctx)
{
	NA("req.http");
}

QCL_BOOL
QRT_r_req_is_hitmiss(const struct qrt_ctx *ctx)
{
	NA("req.is_hitmiss");
	return (0);
}

QCL_BOOL
QRT_r_req_is_hitpass(const struct qrt_ctx *ctx)
{
	NA("req.is_hitpass");
	return (0);
}

QCL_STRING
QRT_r_req_method(const struct qrt_ctx *ctx)
{
	NA("req.method");
	return (NULL);
}

void
QRT_l_req_method(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("req.method");
}

QCL_STRING
QRT_r_req_proto(const struct qrt_ctx *ctx)
{
	NA("req.proto");
	return (NULL);
}

void
QRT_l_req_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("req.proto");
}

QCL_INT
QRT_r_req_restarts(const struct qrt_ctx *ctx)
{
	NA("req.restarts");
	return (0);
}

QCL_STEVEDORE
QRT_r_req_storage(const struct qrt_ctx *ctx)
{
	NA("req.storage");
	return (NULL);
}

void
QRT_l_req_storage(const struct qrt_ctx *ctx, QCL_STEVEDORE v)
{
	(void)v;
	NA("req.storage");
}

QCL_TIME
QRT_r_req_time(const struct qrt_ctx *ctx)
{
	NA("req.time");
	return (0);
}

QCL_BOOL
QRT_r_req_trace(const struct qrt_ctx *ctx)
{
	NA("req.trace");
	return (0);
}

void
QRT_l_req_trace(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("req.trace");
}

QCL_STRING
QRT_r_req_transport(const struct qrt_ctx *ctx)
{
	NA("req.transport");
	return (NULL);
}

QCL_DURATION
QRT_r_req_ttl(const struct qrt_ctx *ctx)
{
	NA("req.ttl");
	return (0);
}

void
QRT_l_req_ttl(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("req.ttl");
}

QCL_STRING
QRT_r_req_url(const struct qrt_ctx *ctx)
{
	NA("req.url");
	return (NULL);
}

void
QRT_l_req_url(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("req.url");
}

QCL_INT
QRT_r_req_xid(const struct qrt_ctx *ctx)
{
	NA("req.xid");
	return (0);
}

QCL_STRING
QRT_r_req_top_method(const struct qrt_ctx *ctx)
{
	NA("req_top.method");
	return (NULL);
}

QCL_STRING
QRT_r_req_top_proto(const struct qrt_ctx *ctx)
{
	NA("req_top.proto");
	return (NULL);
}

QCL_TIME
QRT_r_req_top_time(const struct qrt_ctx *ctx)
{
	NA("req_top.time");
	return (0);
}

QCL_STRING
QRT_r_req_top_url(const struct qrt_ctx *ctx)
{
	NA("req_top.url");
	return (NULL);
}

QCL_HTTP
QRT_r_resp(const struct qrt_ctx *ctx)
{
	NA("resp");
	return (NULL);
}

void
QRT_l_resp_body(const struct qrt_ctx *ctx, enum lbody_e type, QCL_BODY body)
{
	(void)type;
	(void)body;
	NA("resp.body");
}

QCL_BOOL
QRT_r_resp_do_esi(const struct qrt_ctx *ctx)
{
	NA("resp.do_esi");
	return (0);
}

void
QRT_l_resp_do_esi(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("resp.do_esi");
}

void
QRT_u_resp_http(const struct qrt_ctx *ctx)
{
	NA("resp.http");
}

QCL_BOOL
QRT_r_resp_is_streaming(const struct qrt_ctx *ctx)
{
	NA("resp.is_streaming");
	return (0);
}

QCL_STRING
QRT_r_resp_proto(const struct qrt_ctx *ctx)
{
	NA("resp.proto");
	return (NULL);
}

void
QRT_l_resp_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("resp.proto");
}

QCL_STRING
QRT_r_resp_reason(const struct qrt_ctx *ctx)
{
	NA("resp.reason");
	return (NULL);
}

void
QRT_l_resp_reason(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("resp.reason");
}

QCL_INT
QRT_r_resp_status(const struct qrt_ctx *ctx)
{
	NA("resp.status");
	return (0);
}

void
QRT_l_resp_status(const struct qrt_ctx *ctx, QCL_INT v)
{
	(void)v;
	NA("resp.status");
}

QCL_TIME
QRT_r_resp_time(const struct qrt_ctx *ctx)
{
	NA("resp.time");
	return (0);
}
