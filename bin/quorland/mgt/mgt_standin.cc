// Stand-ins for manager and storage functions whose modules have not landed
// yet: no storages are configured and no worker process ever runs.
#include "qcli.h"

#include "mgt/mgt_standin.h"

int
STV__iter(struct stevedore **cursor)
{
	(void)cursor;
	return (0);
}

int
MCH_Running(void)
{
	return (0);
}
