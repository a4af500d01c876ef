// Stand-ins for what the manager's start-up calls of modules that have not
// landed yet: storage, hash and waiter selection, QCL program management
// and the compiler's range.
// Each function goes when its module arrives.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qcli.h"
#include "qsb.h"
#include "qwaiter.h"

#include "mgt/mgt.h"

static const char usage_hint[] = "(-? gives usage)\n";
static const char no_pipeline[] = "the QCL compile pipeline is not built yet";

/*--------------------------------------------------------------------
 * Storage, hash and waiter selection: arguments are checked as
 * far as their kind and recorded in the platform ident.
 */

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

// The waiters exist: the choice is real, and the worker's pools read it.
static const struct choice waiter_choice[] = {
	{ "epoll",	&waiter_epoll },
	{ "poll",	&waiter_poll },
	{ nullptr,	nullptr },
};

void
Wait_config(const char *spec)
{
	QCHECK(heritage.mgt_pid == (long)getpid());
	if (spec == nullptr)
		waiter = &waiter_epoll;
	else
		waiter = static_cast<const struct waiter_impl *>(
		    MGT_Pick(waiter_choice, spec, "waiter"));
}

/*--------------------------------------------------------------------
 * QCL program management and the compiler front end: nothing compiles yet.
 */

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
