// Stand-in for the worker's CLI server where a process runs parts of the worker without one; replaced by it once CLI_Init made one.
// It keeps the command tables registered meanwhile (tests and harnesses),
// which tests can serve from a server of their own.
#include <pthread.h>
#include <stddef.h>

#include "qas.h"
#include "qcli.h"
#include "qcls.h"

#include "cache/stubs_cli.h"

#define STUB_CLI_MAX	64

static pthread_mutex_t stubs_cli_mtx = PTHREAD_MUTEX_INITIALIZER;
static struct cli_proto *stubs_cli_tables[STUB_CLI_MAX];
static unsigned stubs_cli_n;
static struct QCLS *stubs_cli_cls;

void
STUB_CLI_Keep(struct cli_proto *p)
{
	unsigned u;

	QCHECK_NN(p);
	QPTOK(pthread_mutex_lock(&stubs_cli_mtx));
	// Start-up code may run once per test in one process; linking a row
	// into the server it is already in would corrupt the list.
	for (u = 0; u < stubs_cli_n; u++)
		if (stubs_cli_tables[u] == p)
			break;
	if (u == stubs_cli_n) {
		QCHECK(stubs_cli_n < STUB_CLI_MAX);
		stubs_cli_tables[stubs_cli_n++] = p;
		if (stubs_cli_cls != NULL)
			QCLS_AddFunc(stubs_cli_cls, 0, p);
	}
	QPTOK(pthread_mutex_unlock(&stubs_cli_mtx));
}

void
STUB_CLI_Attach(struct QCLS *cs)
{
	unsigned u;

	QPTOK(pthread_mutex_lock(&stubs_cli_mtx));
	stubs_cli_cls = cs;
	if (cs != NULL)
		for (u = 0; u < stubs_cli_n; u++)
			QCLS_AddFunc(cs, 0, stubs_cli_tables[u]);
	QPTOK(pthread_mutex_unlock(&stubs_cli_mtx));
}

unsigned
STUB_CLI_Tables(void)
{
	unsigned n;

	QPTOK(pthread_mutex_lock(&stubs_cli_mtx));
	n = stubs_cli_n;
	QPTOK(pthread_mutex_unlock(&stubs_cli_mtx));
	return (n);
}
