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
QRT_r_bereq(const struct qrt_ctx *ctx)
{
	NA("bereq");
	return (NULL);
}

QCL_BACKEND
QRT_r_bereq_backend(const struct qrt_ctx *ctx)
{
	NA("bereq.backend");
	return (NULL);
}

void
QRT_l_bereq_backend(const struct qrt_ctx *ctx, QCL_BACKEND v)
{
	(void)v;
	NA("bereq.backend");
}

QCL_DURATION
QRT_r_bereq_between_bytes_timeout(const struct qrt_ctx *ctx)
{
	NA("bereq.between_bytes_timeout");
	return (0);
}

void
QRT_l_bereq_between_bytes_timeout(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("bereq.between_bytes_timeout");
}

void
QRT_u_bereq_between_bytes_timeout(const struct qrt_ctx *ctx)
{
	NA("bereq.between_bytes_timeout");
}

void
QRT_u_bereq_body(const struct qrt_ctx *ctx)
{
	NA("bereq.body");
}

QCL_DURATION
QRT_r_bereq_connect_timeout(const struct qrt_ctx *ctx)
{
	NA("bereq.connect_timeout");
	return (0);
}

void
QRT_l_bereq_connect_timeout(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("bereq.connect_timeout");
}

void
QRT_u_bereq_connect_timeout(const struct qrt_ctx *ctx)
{
	NA("bereq.connect_timeout");
}

QCL_DURATION
QRT_r_bereq_first_byte_timeout(const struct qrt_ctx *ctx)
{
	NA("bereq.first_byte_timeout");
	return (0);
}

void
QRT_l_bereq_first_byte_timeout(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("bereq.first_byte_timeout");
}

void
QRT_u_bereq_first_byte_timeout(const struct qrt_ctx *ctx)
{
	NA("bereq.first_byte_timeout");
}

QCL_BLOB
QRT_r_bereq_hash(const struct qrt_ctx *ctx)
{
	NA("bereq.hash");
	return (NULL);
}

void
QRT_u_bereq_http(const struct qrt_ctx *ctx)
{
	NA("bereq.http");
}

QCL_BOOL
QRT_r_bereq_is_bgfetch(const struct qrt_ctx *ctx)
{
	NA("bereq.is_bgfetch");
	return (0);
}

QCL_BOOL
QRT_r_bereq_is_hitmiss(const struct qrt_ctx *ctx)
{
	NA("bereq.is_hitmiss");
	return (0);
}

QCL_BOOL
QRT_r_bereq_is_hitpass(const struct qrt_ctx *ctx)
{
	NA("bereq.is_hitpass");
	return (0);
}

QCL_STRING
QRT_r_bereq_method(const struct qrt_ctx *ctx)
{
	NA("bereq.method");
	return (NULL);
}

void
QRT_l_bereq_method(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("bereq.method");
}

QCL_STRING
QRT_r_bereq_proto(const struct qrt_ctx *ctx)
{
	NA("bereq.proto");
	return (NULL);
}

void
QRT_l_bereq_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("bereq.proto");
}

QCL_INT
QRT_r_bereq_retries(const struct qrt_ctx *ctx)
{
	NA("bereq.retries");
	return (0);
}

QCL_DURATION
QRT_r_bereq_task_deadline(const struct qrt_ctx *ctx)
{
	NA("bereq.task_deadline");
	return (0);
}

void
QRT_l_bereq_task_deadline(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("bereq.task_deadline");
}

void
QRT_u_bereq_task_deadline(const struct qrt_ctx *ctx)
{
	NA("bereq.task_deadline");
}

QCL_TIME
QRT_r_bereq_time(const struct qrt_ctx *ctx)
{
	NA("bereq.time");
	return (0);
}

QCL_BOOL
QRT_r_bereq_trace(const struct qrt_ctx *ctx)
{
	NA("bereq.trace");
	return (0);
}

void
QRT_l_bereq_trace(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("bereq.trace");
}

QCL_BOOL
QRT_r_bereq_uncacheable(const struct qrt_ctx *ctx)
{
	NA("bereq.uncacheable");
	return (0);
}

QCL_STRING
QRT_r_bereq_url(const struct qrt_ctx *ctx)
{
	NA("bereq.url");
	return (NULL);
}

void
QRT_l_bereq_url(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("bereq.url");
}

QCL_INT
QRT_r_bereq_xid(const struct qrt_ctx *ctx)
{
	NA("bereq.xid");
	return (0);
}

QCL_HTTP
QRT_r_beresp(const struct qrt_ctx *ctx)
{
	NA("beresp");
	return (NULL);
}

QCL_DURATION
QRT_r_beresp_age(const struct qrt_ctx *ctx)
{
	NA("beresp.age");
	return (0);
}

QCL_BACKEND
QRT_r_beresp_backend(const struct qrt_ctx *ctx)
{
	NA("beresp.backend");
	return (NULL);
}

QCL_IP
QRT_r_beresp_backend_ip(const struct qrt_ctx *ctx)
{
	NA("beresp.backend.ip");
	return (NULL);
}

QCL_STRING
QRT_r_beresp_backend_name(const struct qrt_ctx *ctx)
{
	NA("beresp.backend.name");
	return (NULL);
}

void
QRT_l_beresp_body(const struct qrt_ctx *ctx, enum lbody_e type, QCL_BODY body)
{
	(void)type;
	(void)body;
	NA("beresp.body");
}

QCL_BOOL
QRT_r_beresp_do_esi(const struct qrt_ctx *ctx)
{
	NA("beresp.do_esi");
	return (0);
}

void
QRT_l_beresp_do_esi(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("beresp.do_esi");
}

QCL_BOOL
QRT_r_beresp_do_gunzip(const struct qrt_ctx *ctx)
{
	NA("beresp.do_gunzip");
	return (0);
}

void
QRT_l_beresp_do_gunzip(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("beresp.do_gunzip");
}

QCL_BOOL
QRT_r_beresp_do_gzip(const struct qrt_ctx *ctx)
{
	NA("beresp.do_gzip");
	return (0);
}

void
QRT_l_beresp_do_gzip(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("beresp.do_gzip");
}

QCL_BOOL
QRT_r_beresp_do_stream(const struct qrt_ctx *ctx)
{
	NA("beresp.do_stream");
	return (0);
}

void
QRT_l_beresp_do_stream(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("beresp.do_stream");
}

QCL_DURATION
QRT_r_beresp_grace(const struct qrt_ctx *ctx)
{
	NA("beresp.grace");
	return (0);
}

void
QRT_l_beresp_grace(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("beresp.grace");
}

void
QRT_u_beresp_http(const struct qrt_ctx *ctx)
{
	NA("beresp.http");
}

QCL_DURATION
QRT_r_beresp_keep(const struct qrt_ctx *ctx)
{
	NA("beresp.keep");
	return (0);
}

void
QRT_l_beresp_keep(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("beresp.keep");
}

QCL_STRING
QRT_r_beresp_proto(const struct qrt_ctx *ctx)
{
	NA("beresp.proto");
	return (NULL);
}

void
QRT_l_beresp_proto(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("beresp.proto");
}

QCL_STRING
QRT_r_beresp_reason(const struct qrt_ctx *ctx)
{
	NA("beresp.reason");
	return (NULL);
}

void
QRT_l_beresp_reason(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("beresp.reason");
}

QCL_INT
QRT_r_beresp_status(const struct qrt_ctx *ctx)
{
	NA("beresp.status");
	return (0);
}

void
QRT_l_beresp_status(const struct qrt_ctx *ctx, QCL_INT v)
{
	(void)v;
	NA("beresp.status");
}

QCL_STEVEDORE
QRT_r_beresp_storage(const struct qrt_ctx *ctx)
{
	NA("beresp.storage");
	return (NULL);
}

void
QRT_l_beresp_storage(const struct qrt_ctx *ctx, QCL_STEVEDORE v)
{
	(void)v;
	NA("beresp.storage");
}

QCL_STRING
QRT_r_beresp_storage_hint(const struct qrt_ctx *ctx)
{
	NA("beresp.storage_hint");
	return (NULL);
}

void
QRT_l_beresp_storage_hint(const struct qrt_ctx *ctx, const char *pfx, QCL_STRANDS s)
{
	(void)pfx;
	(void)s;
	NA("beresp.storage_hint");
}

QCL_TIME
QRT_r_beresp_time(const struct qrt_ctx *ctx)
{
	NA("beresp.time");
	return (0);
}

QCL_BYTES
QRT_r_beresp_transit_buffer(const struct qrt_ctx *ctx)
{
	NA("beresp.transit_buffer");
	return (0);
}

void
QRT_l_beresp_transit_buffer(const struct qrt_ctx *ctx, QCL_BYTES v)
{
	(void)v;
	NA("beresp.transit_buffer");
}

QCL_DURATION
QRT_r_beresp_ttl(const struct qrt_ctx *ctx)
{
	NA("beresp.ttl");
	return (0);
}

void
QRT_l_beresp_ttl(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	(void)v;
	NA("beresp.ttl");
}

QCL_BOOL
QRT_r_beresp_uncacheable(const struct qrt_ctx *ctx)
{
	NA("beresp.uncacheable");
	return (0);
}

void
QRT_l_beresp_uncacheable(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	(void)v;
	NA("beresp.uncacheable");
}

QCL_BOOL
QRT_r_beresp_was_304(const struct qrt_ctx *ctx)
{
	NA("beresp.was_304");
	return (0);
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
