// The client's variables: its address (as the PROXY protocol gives it, or
// the peer's) and the identity client-based directors hash on, which reads
// as the client's address until a program sets it.
#include "qas.h"
#include "qbo.h"
#include "qreq.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qses.h"
#include "qws.h"

#include "cache/cache_qrt_var.h"

QCL_IP
QRT_r_client_ip(const struct qrt_ctx *ctx)
{
	struct suckaddr *sa;

	QCHECK_Z(SES_Get_client_addr(qrt_var_sess(ctx), &sa));
	return (sa);
}

QCL_STRING
QRT_r_client_identity(const struct qrt_ctx *ctx)
{
	struct sess *sp = qrt_var_sess(ctx);
	const char *id;

	if (ctx->req != NULL) {
		QCHECK_OBJ(ctx->req, REQ_MAGIC);
		id = ctx->req->client_identity;
	} else {
		QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
		id = ctx->bo->client_identity;
	}
	if (id != NULL)
		return (id);
	id = SES_Get_String_Attr(sp, SA_CLIENT_IP);
	QCHECK_NN(id);
	return (id);
}

void
QRT_l_client_identity(const struct qrt_ctx *ctx, const char *pfx,
    QCL_STRANDS s)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	qrt_var_string(ctx->req->ws, &ctx->req->client_identity, pfx, s);
}
