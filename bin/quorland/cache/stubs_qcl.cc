// Stand-in for the configuration runtime's loaded programs, task storage and modules; replaced by the runtime.
// No program is ever loaded.
#include <stddef.h>

#include "qas.h"
#include "qcl.h"
#include "qmod.h"
#include "qrt.h"

void
QCL_Init(void)
{
}

void
QCL_QRT_Init(void)
{
}

void
QMOD_Init(void)
{
}

void
QCL_Poll(void)
{
}

void
QCL_Rel(struct qcl **qclp)
{
	QCHECK_NN(qclp);
	// Nothing is loaded, so there is no busy count to drop.
	*qclp = NULL;
}

void
QCL_TaskEnter(struct qrt_privs *privs)
{
	QCHECK_NN(privs);
	QCHECK(privs->rbh_root == NULL);
}

void
QCL_Panic(struct qsb *qsb, const char *label, const struct qcl *qcl)
{
	(void)qsb;
	(void)label;
	(void)qcl;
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
