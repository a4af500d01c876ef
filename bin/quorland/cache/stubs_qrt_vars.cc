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
