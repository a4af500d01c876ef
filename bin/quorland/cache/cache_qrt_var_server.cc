// The server's variables: the host's name, the instance's identity (-i,
// the host's name by default) and the address the client connected to.
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qmgt.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qses.h"

#include "cache/cache_qrt_var.h"

// Read once: the name does not change under a running worker.
static const char *
var_hostname(void)
{
	static const char *name = [] {
		static char buf[HOST_NAME_MAX + 1];

		if (gethostname(buf, sizeof buf) != 0)
			strcpy(buf, "localhost");
		buf[sizeof buf - 1] = '\0';
		return (buf);
	}();
	return (name);
}

QCL_STRING
QRT_r_server_hostname(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	return (var_hostname());
}

QCL_STRING
QRT_r_server_identity(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (heritage.identity != NULL)
		return (heritage.identity);
	return (var_hostname());
}

QCL_IP
QRT_r_server_ip(const struct qrt_ctx *ctx)
{
	struct suckaddr *sa;

	QCHECK_Z(SES_Get_server_addr(qrt_var_sess(ctx), &sa));
	return (sa);
}
