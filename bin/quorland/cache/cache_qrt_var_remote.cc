// The peer of the client's connection, whatever a PROXY header claims.
#include "qas.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qses.h"

QCL_IP
QRT_r_remote_ip(const struct qrt_ctx *ctx)
{
	struct suckaddr *sa;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->sp, SESS_MAGIC);
	QCHECK_Z(SES_Get_remote_addr(ctx->sp, &sa));
	return (sa);
}
