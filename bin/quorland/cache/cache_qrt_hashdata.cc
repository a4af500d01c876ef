/* hash_data() of the hash method: the parts of its argument feed the
 * request's digest as one group. */
#include "qas.h"
#include "qhsh.h"
#include "qreq.h"
#include "qrt.h"

void
QRT_hashdata(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	QCHECK_NN(ctx->specific);
	QCHECK_NN(s);
	for (int i = 0; i < s->n; i++)
		HSH_AddString(ctx->req, ctx->specific, s->p[i]);
	// A null text ends the group, so "ab" + "c" and "a" + "bc" differ.
	HSH_AddString(ctx->req, ctx->specific, NULL);
}
