// The peer of the client's connection, whatever a PROXY header claims.
#include "qas.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qses.h"

#include "cache/cache_qrt_var.h"

QCL_IP
QRT_r_remote_ip(const struct qrt_ctx *ctx)
{
	struct suckaddr *sa;

	QCHECK_Z(SES_Get_remote_addr(qrt_var_sess(ctx), &sa));
	return (sa);
}
