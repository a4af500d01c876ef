// quorland_e2e: the manager exactly as quorland, except that its program
// manager acts as if a compiled program "boot" were active, so end-to-end
// tests run the real manager with the real worker before programs can be
// compiled.  Test-only, never installed; it goes once tests can start the
// daemon with -b.  Linked before the daemon's library, these two answers
// stand in for the library's.
#include <cstddef>

#include "qcli.h"

#include "mgt/mgt.h"

const char *
mgt_has_qcl(void)
{
	return (nullptr);
}

int
mgt_push_qcls(struct cli *cli, unsigned *status, char **text)
{
	(void)cli;
	*status = CLIS_OK;
	*text = nullptr;
	return (0);
}
