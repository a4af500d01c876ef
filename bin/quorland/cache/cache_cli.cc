// The worker's CLI: the server taken over from the manager at the fork, the
// hooks that serialise and log every command, and the registration of
// subsystems' command tables.
#include <pthread.h>
#include <stddef.h>

#include "qas.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcls.h"
#include "qlck.h"
#include "qmgt.h"
#include "qsb.h"
#include "qsl.h"
#include "qwcli.h"

#include "cache/cache_main.h"

pthread_t cli_thread;
struct QCLS *cache_cls;
struct lock cli_mtx;

static int add_check;

// Set by the before hook of the command in progress: the server also runs
// the after hook for a command cut off by the end of the connection, whose
// before hook never ran, and that one must not unlock.
static int cli_locked;

static const qxid_t cli_noxid = {0};

// The configurations' housekeeping, registered by their start-up.
static void (*cli_poll)(void);

static void
cli_cb_before(struct cli *cli)
{

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK(IS_CLI());
	QSL(SLT_CLI, cli_noxid, "Rd %s",
	    cli->cmd != NULL ? QSB_data(cli->cmd) : "");
	Lck_Lock(&cli_mtx);
	cli_locked = 1;
	if (cli_poll != NULL)
		cli_poll();
}

static void
cli_cb_after(struct cli *cli)
{

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK(IS_CLI());
	if (cli_locked) {
		cli_locked = 0;
		Lck_Unlock(&cli_mtx);
	}
	QSL(SLT_CLI, cli_noxid, "Wr %03u %zd %s", (unsigned)cli->result,
	    QSB_len(cli->sb), QSB_data(cli->sb));
}

static struct cli_proto cli_cmds[] = {
	{ CLICMD_PING, "i", QCLS_func_ping, QCLS_func_ping_json, NULL, 0, {} },
	{ CLICMD_HELP, "i", QCLS_func_help, QCLS_func_help_json, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

void
CLI_Init(void)
{

	QCHECK_NN(cache_param);
	Lck_New(&cli_mtx, lck_cli);
	cli_thread = pthread_self();
	cache_cls = QCLS_New(heritage.cls);
	QCHECK_NN(cache_cls);
	// Through the live block, so a change of cli_limit applies at once.
	QCLS_SetLimit(cache_cls, &cache_param->cli_limit);
	QCLS_SetHooks(cache_cls, cli_cb_before, cli_cb_after);
	CLI_AddFuncs(cli_cmds);
}

// Tables registered while the process has no worker CLI server (tests and
// harnesses that run parts of the worker), kept for a server of their own.
#define CLI_KEPT_MAX	64

static pthread_mutex_t cli_kept_mtx = PTHREAD_MUTEX_INITIALIZER;
static struct cli_proto *cli_kept_tables[CLI_KEPT_MAX];
static unsigned cli_kept_n;
static struct QCLS *cli_kept_cls;

// Keeps p (once, however often it comes) and adds it to the attached
// server, if any.
static void
cli_keep(struct cli_proto *p)
{
	unsigned u;

	QCHECK_NN(p);
	QPTOK(pthread_mutex_lock(&cli_kept_mtx));
	// Start-up code may run once per test in one process; linking a row
	// into the server it is already in would corrupt the list.
	for (u = 0; u < cli_kept_n; u++)
		if (cli_kept_tables[u] == p)
			break;
	if (u == cli_kept_n) {
		QCHECK(cli_kept_n < CLI_KEPT_MAX);
		cli_kept_tables[cli_kept_n++] = p;
		if (cli_kept_cls != NULL)
			QCLS_AddFunc(cli_kept_cls, 0, p);
	}
	QPTOK(pthread_mutex_unlock(&cli_kept_mtx));
}

void
CLI_AttachKept(struct QCLS *cs)
{
	unsigned u;

	QPTOK(pthread_mutex_lock(&cli_kept_mtx));
	cli_kept_cls = cs;
	if (cs != NULL)
		for (u = 0; u < cli_kept_n; u++)
			QCLS_AddFunc(cs, 0, cli_kept_tables[u]);
	QPTOK(pthread_mutex_unlock(&cli_kept_mtx));
}

unsigned
CLI_KeptTables(void)
{
	unsigned n;

	QPTOK(pthread_mutex_lock(&cli_kept_mtx));
	n = cli_kept_n;
	QPTOK(pthread_mutex_unlock(&cli_kept_mtx));
	return (n);
}

void
CLI_AddFuncs(struct cli_proto *p)
{

	QCHECK_NN(p);
	QCHECK_Z(add_check);
	if (cache_cls == NULL) {
		cli_keep(p);
		return;
	}
	Lck_Lock(&cli_mtx);
	QCLS_AddFunc(cache_cls, 0, p);
	Lck_Unlock(&cli_mtx);
}

void
CLI_SetPoll(void (*func)(void))
{

	QCHECK_NN(func);
	QCHECK_Z(add_check);
	cli_poll = func;
}

void
CLI_Run(void)
{
	struct cli *cli;
	int i;

	QCHECK_NN(cache_cls);
	add_check = 1;

	// The manager waits for this before it sends anything.
	QCHECK(QCLI_WriteResult(heritage.cli_fd, CLIS_OK, "Ready") == 0);

	cli = QCLS_AddFd(cache_cls, heritage.cli_fd, heritage.cli_fd, NULL,
	    NULL);
	QCHECK_NN(cli);
	// The manager has checked who may send what: nothing is hidden here.
	cli->auth = 255;

	do
		i = QCLS_Poll(cache_cls, cli, -1);
	while (i == 0);
	QSL(SLT_CLI, cli_noxid, "EOF on CLI connection, worker stops");
}
