// Stand-in for the manager side of the storages; replaced by the storage module.
// -s arguments are checked only as far as their kind and recorded in the
// platform ident; no storage exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qsb.h"

#include "mgt/mgt.h"

// Names of the queued stores; plain memory, so it stays reachable to the
// end of the process instead of going with static destructors.
static char **stv_idents;
static unsigned stv_n;
static unsigned stv_unnamed;

void
STV_Config(const char *spec)
{
	const char *name;
	char **av;
	char *id;

	QCHECK(heritage.mgt_pid == (long)getpid());
	av = MGT_NamedArg(spec, &name, "-s");
	if (av[1] == nullptr) {
		fprintf(stderr,
		    "Error: -s argument lacks strategy {malloc, file, ...}\n");
		fputs(usage_hint, stderr);
		exit(2);
	}
	QSB_printf(qident, ",-s%s", av[1]);
	if (name == nullptr) {
		QCHECK(asprintf(&id, "s%u", stv_unnamed++) > 0);
	} else {
		id = strdup(name);
		QCHECK_NN(id);
		free((void *)(uintptr_t)name);
	}
	for (unsigned u = 0; u < stv_n; u++) {
		if (!strcmp(stv_idents[u], id)) {
			fprintf(stderr, "Error: (-s %s) '%s' is already defined\n",
			    spec, id);
			fputs(usage_hint, stderr);
			exit(2);
		}
	}
	stv_idents = (char **)realloc(stv_idents,
	    (stv_n + 1) * sizeof *stv_idents);
	QCHECK_NN(stv_idents);
	stv_idents[stv_n++] = id;
	QAV_Free(av);
}

void
STV_Init(void)
{
	QCHECK(heritage.mgt_pid != (long)getpid());
}

void
STV_Config_Final(void)
{
	for (unsigned u = 0; u < stv_n; u++)
		if (!strcmp(stv_idents[u], "Transient"))
			return;
	STV_Config("Transient=default");
}

int
STV__iter(struct stevedore **cursor)
{
	(void)cursor;
	return (0);
}
