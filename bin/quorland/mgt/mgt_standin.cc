// Stand-ins for storage functions whose modules have not landed yet: no
// storages are configured.
#include "qcli.h"

#include "mgt/mgt_standin.h"

int
STV__iter(struct stevedore **cursor)
{
	(void)cursor;
	return (0);
}
