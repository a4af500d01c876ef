// Stand-ins for the configuration runtime's built-in filters, task storage and modules; replaced by the runtime.
#include <stddef.h>

#include "qas.h"
#include "qcl.h"
#include "qmod.h"
#include "qrt.h"

void
QCL_QRT_Init(void)
{
}

void
QMOD_Init(void)
{
}

void
QCL_TaskEnter(struct qrt_privs *privs)
{
	QCHECK_NN(privs);
	QCHECK(privs->rbh_root == NULL);
}

// Nothing makes slots yet, so there is nothing to clean up.
void
QCL_TaskLeave(const struct qrt_ctx *ctx, struct qrt_privs *privs)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(privs);
	QCHECK(privs->rbh_root == NULL);
}

void
QMOD_Panic(struct qsb *qsb)
{
	(void)qsb;
}

void
pan_privs(struct qsb *qsb, const struct qrt_privs *privs)
{
	(void)qsb;
	(void)privs;
}
