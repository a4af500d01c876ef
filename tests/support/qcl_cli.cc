// qcl_cli: the worker's program commands served on standard input and
// output, as the worker runs them (a poll of the programs before each
// command); with -t FILE it only test-loads FILE, as the manager does after
// compiling.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qas.h"
#include "qbe.h"
#include "qcl.h"
#include "qcli.h"
#include "qcls.h"
#include "qcp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qmod.h"
#include "qsa.h"
#include "qsl.h"
#include "qwcli.h"

#include "cache/cache_backend.h"

static struct params qcl_cli_params;
static std::string qcl_cli_dir;

static int
stdin_closed(void *priv)
{
	(void)priv;
	return (-42);
}

static void
before(struct cli *cli)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCL_Poll();
}

static void
usage(void)
{
	fprintf(stderr, "usage: qcl_cli [-t file]\n");
	exit(2);
}

int
main(int argc, char **argv)
{
	static volatile unsigned limit = 65536;
	char tmpl[] = "/tmp/qcl_cli.XXXXXX";
	const char *test_file = nullptr;
	struct QCLS *cls;
	struct cli *sess;
	int o, i;

	while ((o = getopt(argc, argv, "t:")) != -1) {
		switch (o) {
		case 't':
			test_file = optarg;
			break;
		default:
			usage();
		}
	}
	if (optind != argc)
		usage();

	heritage.min_qcl_version = 40;
	heritage.max_qcl_version = 41;
	if (test_file != nullptr)
		return (QCL_TestLoad(test_file) == 0 ? 0 : 1);

	qcl_cli_params.qsl_space = 1024 * 1024;
	qcl_cli_params.qsl_buffer = 16 * 1024;
	qcl_cli_params.qsl_reclen = 255;
	qcl_cli_params.workspace_client = 96 * 1024;
	qcl_cli_params.cli_limit = limit;
	cache_param = &qcl_cli_params;

	if (mkdtemp(tmpl) == nullptr) {
		perror("mkdtemp");
		return (2);
	}
	qcl_cli_dir = tmpl;
	atexit([] {
		std::string cmd = "rm -rf '" + qcl_cli_dir + "'";
		if (system(cmd.c_str()) != 0)
			fprintf(stderr, "cannot remove %s\n",
			    qcl_cli_dir.c_str());
	});
	heritage.qsm_fd = open(tmpl, O_RDONLY | O_DIRECTORY);
	QCHECK(heritage.qsm_fd > 0);
	QSM_Init();
	LCK_Init();
	cli_thread = pthread_self();
	// Programs' backends: pools and probe state, but no poller, since
	// nothing here fetches.
	QSA_Init();
	QCP_Init();
	QBP__InitNoThread();
	QBE_InitCfg();
	QCL_Init();
	QMOD_Init();

	cls = QCLS_New(nullptr);
	QCHECK_NN(cls);
	QCLS_SetLimit(cls, &limit);
	QCLS_SetHooks(cls, before, nullptr);
	CLI_AttachKept(cls);
	sess = QCLS_AddFd(cls, 0, 1, stdin_closed, nullptr);
	QCHECK_NN(sess);
	sess->auth = 255;
	do
		i = QCLS_Poll(cls, sess, -1);
	while (i == 0);
	CLI_AttachKept(nullptr);
	QCLS_Destroy(&cls);
	return (0);
}
