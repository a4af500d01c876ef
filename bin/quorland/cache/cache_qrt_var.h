// What the accessors of the language variables share: the records of the
// call and the rule for STRING writes.
#pragma once

#include "qas.h"
#include "qrt.h"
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
