// Stand-in for the manager side of the hashes; replaced by the hash module.
// The -h argument is checked only as far as its kind and recorded in the
// platform ident.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qsb.h"

#include "mgt/mgt.h"

static const struct choice hsh_choice[] = {
	{ "classic",		"classic" },
	{ "simple_list",	"simple_list" },
	{ "critbit",		"critbit" },
	{ nullptr,		nullptr },
};

void
HSH_config(const char *spec)
{
	char **av;

	QCHECK(heritage.mgt_pid == (long)getpid());
	av = QAV_Parse(spec, nullptr, ARGS_COMMA);
	QCHECK_NN(av);
	if (av[0] != nullptr) {
		fprintf(stderr, "Error: %s\n", av[0]);
		fputs(usage_hint, stderr);
		exit(2);
	}
	if (av[1] == nullptr) {
		fprintf(stderr, "Error: -h argument is empty\n");
		fputs(usage_hint, stderr);
		exit(2);
	}
	(void)MGT_Pick(hsh_choice, av[1], "hash");
	QSB_printf(qident, ",-h%s", av[1]);
	QAV_Free(av);
}

