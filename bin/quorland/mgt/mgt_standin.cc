// Stand-ins for manager and storage functions whose modules have not landed
// yet: no storages are configured and no worker process ever runs.
#include "qcli.h"

#include "mgt/mgt_standin.h"

struct QCLS *mgt_cls;

const struct cli_cmd_desc CLICMD_PARAM_SHOW[1] = {{
	"param.show", "param.show [-l|-j] [<param>|changed]",
	"Show parameters and their values.", "", 0, 2,
}};
const struct cli_cmd_desc CLICMD_PARAM_SET[1] = {{
	"param.set", "param.set [-j] <param> <value>",
	"Set parameter value.", "", 2, 2,
}};
const struct cli_cmd_desc CLICMD_PARAM_RESET[1] = {{
	"param.reset", "param.reset [-j] <param>",
	"Reset parameter to default value.", "", 1, 1,
}};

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
