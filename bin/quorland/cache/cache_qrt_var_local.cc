// The local end of the client's connection: the socket's own address and
// the listen socket it was accepted on, by endpoint and by name.
#include "qas.h"
#include "qmgt.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qses.h"

#include "cache/cache_qrt_var.h"

static const struct listen_sock *
var_listen_sock(const struct qrt_ctx *ctx)
{
	struct sess *sp = qrt_var_sess(ctx);

	QCHECK_OBJ_NN(sp->listen_sock, LISTEN_SOCK_MAGIC);
	return (sp->listen_sock);
}

QCL_IP
QRT_r_local_ip(const struct qrt_ctx *ctx)
{
	struct suckaddr *sa;

	QCHECK_Z(SES_Get_local_addr(qrt_var_sess(ctx), &sa));
	return (sa);
}

QCL_STRING
QRT_r_local_endpoint(const struct qrt_ctx *ctx)
{
	return (var_listen_sock(ctx)->endpoint);
}

QCL_STRING
QRT_r_local_socket(const struct qrt_ctx *ctx)
{
	return (var_listen_sock(ctx)->name);
}
