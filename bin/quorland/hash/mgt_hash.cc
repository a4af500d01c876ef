// The manager's choice of hash (-h): the back-end and its arguments, read
// once while the command line is applied and inherited by the worker.
#include <stdio.h>
#include <stdlib.h>

#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qhsh.h"
#include "qmgt.h"
#include "qsb.h"

#include "mgt/mgt.h"

static const struct choice hsh_choice[] = {
	{ "classic",		&hcl_slinger },
	{ "simple",		&hsl_slinger },
	{ "simple_list",	&hsl_slinger },
	{ "critbit",		&hcb_slinger },
	{ nullptr,		nullptr },
};

void
HSH_config(const char *h_arg)
{
	const struct hash_slinger *hp;
	char **av;
	int ac;

	QCHECK(heritage.mgt_pid == (long)getpid());
	QCHECK_NN(h_arg);
	av = QAV_Parse(h_arg, &ac, ARGS_COMMA);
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
	hp = static_cast<const struct hash_slinger *>(
	    MGT_Pick(hsh_choice, av[1], "hash"));
	QCHECK_OBJ_NN(hp, SLINGER_MAGIC);
	QSB_printf(qident, ",-h%s", av[1]);
	heritage.hash = hp;
	if (hp->init != nullptr) {
		hp->init(ac - 2, av + 2);
	} else if (ac > 2) {
		fprintf(stderr, "Error: Hash method \"%s\" takes no arguments\n",
		    hp->name);
		fputs(usage_hint, stderr);
		exit(2);
	}
	QAV_Free(av);
}
