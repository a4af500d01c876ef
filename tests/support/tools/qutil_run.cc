// qutil run: a shell command through the subprocess runner, printing the
// report it collects and exiting with the runner's result.
#include <cstdio>

#include <unistd.h>

#include "qas.h"
#include "qsb.h"
#include "qsub.h"
#include "qutil.h"

static void
run_sh(void *priv)
{
	execl("/bin/sh", "sh", "-c", (const char *)priv, (char *)NULL);
	// Returning makes the child exit 4, which says the exec failed.
}

static int
cmd_run(int argc, char **argv)
{
	struct qsb *sb;
	int r;

	if (argc != 2) {
		fprintf(stderr, "usage: qutil run '<shell text>'\n");
		return (2);
	}
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	r = QSUB_run(sb, run_sh, argv[1], "sh", -1);
	QCHECK_Z(QSB_finish(sb));
	fputs(QSB_data(sb), stdout);
	QSB_destroy(&sb);
	return (r);
}

QUTIL_COMMAND("run", "'<shell text>'", cmd_run);
