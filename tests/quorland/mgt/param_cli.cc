// param_cli: initialises the manager's parameters, applies -p and -r as the
// manager's start-up does, then answers CLI commands on standard input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qcls.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

// Applies -p and -r in command-line order, running mgt_cli_check after each on one shared cli
// whose buffer lasts until parsing ends. Then it either dumps the parameters for -x or serves a
// CLI session on descriptors 0 and 1.
static void
usage(void)
{
	fprintf(stderr, "usage: param_cli [-p name=value] [-r list] ...\n"
	    "       param_cli -x parameter\n");
	exit(1);
}

static int
stdin_closed(void *priv)
{
	(void)priv;
	return (-42);
}

int
main(int argc, char **argv)
{
	static volatile unsigned startup_limit = 32768;
	struct cli cli[1];
	struct cli *sess;
	const char *dump = nullptr;
	char *p;
	int o, i;

	memset(cli, 0, sizeof cli);
	cli->magic = CLI_MAGIC;
	cli->sb = QSB_new_auto();
	QCHECK_NN(cli->sb);
	cli->result = CLIS_OK;
	cli->limit = &startup_limit;

	mgt_cls = QCLS_New(nullptr);
	QCHECK_NN(mgt_cls);
	MCF_InitParams(cli);
	mgt_cli_check(cli);

	while ((o = getopt(argc, argv, "p:r:x:")) != -1) {
		switch (o) {
		case 'p':
			// The split is at the first '=', so "a=b=c" sets a to "b=c" and "a=" passes an empty
			// value.
			p = strchr(optarg, '=');
			if (p == nullptr) {
				fprintf(stderr, "Error: \t-p lacks '='\n");
				exit(2);
			}
			*p++ = '\0';
			MCF_ParamSet(cli, optarg, p);
			mgt_cli_check(cli);
			break;
		case 'r':
			MCF_ParamProtect(cli, optarg);
			mgt_cli_check(cli);
			break;
		case 'x':
			// Only noted here, so the dump follows every -p and -r; a repeated -x keeps the last.
			dump = optarg;
			break;
		default:
			usage();
		}
	}
	if (optind != argc)
		usage();
	QSB_destroy(&cli->sb);
	if (dump != nullptr) {
		if (strcmp(dump, "parameter"))
			usage();
		MCF_DumpRstParam();
		QCLS_Destroy(&mgt_cls);
		return (0);
	}

	QCLS_SetLimit(mgt_cls, &mgt_param.cli_limit);
	sess = QCLS_AddFd(mgt_cls, 0, 1, stdin_closed, nullptr);
	QCHECK_NN(sess);
	sess->auth = 16;
	// Polls until QCLS_Poll returns nonzero; that value is dropped, so the exit status is still 0.
	do
		i = QCLS_Poll(mgt_cls, sess, -1);
	while (i == 0);
	QCLS_Destroy(&mgt_cls);
	return (0);
}
