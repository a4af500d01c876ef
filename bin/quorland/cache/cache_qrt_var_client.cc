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

static struct sess *
var_client_sess(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->sp, SESS_MAGIC);
	return (ctx->sp);
}

QCL_IP
QRT_r_client_ip(const struct qrt_ctx *ctx)
{
	struct suckaddr *sa;

	QCHECK_Z(SES_Get_client_addr(var_client_sess(ctx), &sa));
	return (sa);
}

QCL_STRING
QRT_r_client_identity(const struct qrt_ctx *ctx)
{
	struct sess *sp = var_client_sess(ctx);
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
	const char *id;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	id = QRT_StrandsWS(ctx->req->ws, pfx, s);
	if (id == NULL) {
		// The old identity stays; the request fails at its end.
		WS_MarkOverflow(ctx->req->ws);
		return;
	}
	ctx->req->client_identity = id;
}
