// Stand-in for QCL program management and the compiler's front end; replaced by them.
// Nothing compiles, so no program is ever loaded.
#include <cstdio>
#include <cstdlib>

#include "qas.h"
#include "qcli.h"

#include "mgt/mgt.h"

static const char no_pipeline[] = "the QCL compile pipeline is not built yet";

void
mgt_qcl_init(void)
{
}

void
mgt_qcl_startup(struct cli *cli, const char *qclsrc, const char *name,
    const char *origin, int C_flag)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(qclsrc);
	(void)name;
	(void)C_flag;
	QCLI_Out(cli, "Cannot compile %s: %s", origin, no_pipeline);
	QCLI_SetResult(cli, CLIS_CANT);
}

void
mgt_DumpBuiltin(void)
{
	fprintf(stderr, "Error: Cannot show the builtin QCL program: %s\n",
	    no_pipeline);
	exit(2);
}

void
QCC_QCL_Range(unsigned *lo, unsigned *hi)
{
	*lo = 40;
	*hi = 41;
}
