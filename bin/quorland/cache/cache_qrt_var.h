// What the accessors of the language variables share: the records of the
// call, the rule for STRING writes, the checks of status and duration
// writes, and BODY writes.
#pragma once

#include <math.h>
#include <stdint.h>

#include "qas.h"
#include "qhttp.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qsb.h"
#include "qses.h"
#include "qws.h"

// The client's session; every method but qcl_init and qcl_fini has one.
static inline struct sess *
qrt_var_sess(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->sp, SESS_MAGIC);
	return (ctx->sp);
}

// A STRING write: the joined text, on the workspace of the record that
// owns the field, replaces *dst; on overflow the workspace is marked (the
// task fails at its end) and *dst keeps its old value.
static inline void
qrt_var_string(struct ws *ws, const char **dst, const char *pfx,
    QCL_STRANDS s)
{
	const char *b = QRT_StrandsWS(ws, pfx, s);

	if (b == NULL) {
		WS_MarkOverflow(ws);
		return;
	}
	*dst = b;
}

// A STRING write to a field of a message's first line, joined on the
// message's own workspace: on overflow the workspace is marked and the
// field keeps its old text. A field the message cannot go without
// (nonempty) refuses the empty text and fails the call.
static inline void
qrt_var_http_field(const struct qrt_ctx *ctx, struct http *hp, unsigned n,
    const char *name, int nonempty, const char *pfx, QCL_STRANDS s)
{
	const char *b;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	b = QRT_StrandsWS(hp->ws, pfx, s);
	if (b == NULL) {
		WS_MarkOverflow(hp->ws);
		return;
	}
	if (nonempty && *b == '\0') {
		QRT_fail(ctx, "%s: empty", name);
		return;
	}
	http_SetH(hp, n, b);
}

// The read and the write of one first-line field of a family's message:
// QRT_VAR_HTTP_FIELD(req, method, var_req_http, HTTP_HDR_METHOD, 1) gives
// QRT_r_req_method and QRT_l_req_method, the message from the getter.
#define QRT_VAR_HTTP_FIELD(fam, field, getter, slot, nonempty)		\
QCL_STRING								\
QRT_r_##fam##_##field(const struct qrt_ctx *ctx)			\
{									\
	return (getter(ctx)->hd[slot].b);				\
}									\
									\
void									\
QRT_l_##fam##_##field(const struct qrt_ctx *ctx, const char *pfx,	\
    QCL_STRANDS s)							\
{									\
	qrt_var_http_field(ctx, getter(ctx), slot, #fam "." #field,	\
	    nonempty, pfx, s);						\
}

// A status as a response may carry: 0 to 65535, with a code (the value
// modulo 1000) of at least 100. Otherwise the call fails naming the
// variable, and the caller keeps the old status.
static inline int
qrt_var_status_ok(const struct qrt_ctx *ctx, const char *name, QCL_INT v)
{
	if (v < 0) {
		QRT_fail(ctx, "%s (%jd) is negative", name, (intmax_t)v);
		return (0);
	}
	if (v > 65535) {
		QRT_fail(ctx, "%s (%jd) > 65535", name, (intmax_t)v);
		return (0);
	}
	if (v % 1000 < 100) {
		QRT_fail(ctx, "illegal %s (%jd) (..0##)", name, (intmax_t)v);
		return (0);
	}
	return (1);
}

// A duration a field can hold: never NaN, and not negative unless the
// field gives negative values a meaning. Otherwise the call fails naming
// the variable, and the caller keeps the old value.
static inline int
qrt_var_duration_ok(const struct qrt_ctx *ctx, const char *name,
    QCL_DURATION v, int negative_ok)
{
	if (isnan(v)) {
		QRT_fail(ctx, "%s: not a number", name);
		return (0);
	}
	if (!negative_ok && v < 0) {
		QRT_fail(ctx, "%s (%.3f) is negative", name, v);
		return (0);
	}
	return (1);
}

// A BODY write: the strands or the blob are appended to the body buffer
// the method was called with, emptied first for an assignment.
static inline void
qrt_var_body(const struct qrt_ctx *ctx, enum lbody_e type, QCL_BODY body)
{
	struct qsb *qsb;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCAST_OBJ_NN(qsb, static_cast<struct qsb *>(ctx->specific), QSB_MAGIC);
	if (type == LBODY_SET_STRING || type == LBODY_SET_BLOB)
		QSB_clear(qsb);
	if (type == LBODY_SET_BLOB || type == LBODY_ADD_BLOB)
		QRT_synth_blob(ctx, static_cast<QCL_BLOB>(body));
	else
		QRT_synth_strands(ctx, static_cast<QCL_STRANDS>(body));
}

// The type tag of a lookup digest handed out as a blob.
#define QRT_VAR_DIGEST_BLOB	0x5ad19e57U
