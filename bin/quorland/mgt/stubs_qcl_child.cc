// Stand-in for program management's answers to the child supervisor; replaced by it.
// No program is ever loaded.  Kept in a file of its own so a test link of
// the manager can answer differently (tests/support/quorland_e2e.cc).
#include <cstddef>

#include "qcli.h"

#include "mgt/mgt.h"

const char *
mgt_has_qcl(void)
{
	return ("No QCL loaded");
}

int
mgt_push_qcls(struct cli *cli, unsigned *status, char **text)
{
	(void)cli;
	*status = CLIS_OK;
	*text = nullptr;
	return (0);
}
