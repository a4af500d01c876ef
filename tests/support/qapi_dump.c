/* qapi_dump: the tests' window into libquorlanapi, in plain C as its users
 * are.  Prints an instance's segments or counters.
 *
 * usage: qapi_dump [-n NAME] [-t PATIENCE] segments
 *        qapi_dump [-n NAME] [-t PATIENCE] counters [-f GLOB]...
 *        qapi_dump [-n NAME] [-t PATIENCE] log [-d] [-v] [-r FILE]
 *            [-g GROUPING] [-q QUERY]
 *
 * log prints transaction sets until the log ends (-d: what is there now;
 * else until the worker withdraws it), then "status N" with the last
 * result of the dispatcher.
 */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qscr.h"
#include "qsig.h"
#include "qslr.h"
#include "qsm.h"

static void __attribute__((__noreturn__))
usage(void)
{
	fprintf(stderr, "usage: qapi_dump [-n NAME] [-t PATIENCE] "
	    "segments | counters [-f GLOB]... | log [-d] [-v] [-r FILE] "
	    "[-g GROUPING] [-q QUERY]\n");
	exit(2);
}

static void
attach(struct qsm *vd)
{
	if (QSM_Attach(vd, -1)) {
		fprintf(stderr, "%s\n", QSM_Error(vd));
		exit(1);
	}
}

static int
print_counter(void *priv, const struct QSC_point *pt)
{
	(void)priv;
	printf("%s %" PRIu64 "\n", pt->name, (uint64_t)*pt->ptr);
	return (0);
}

static int
cmd_segments(struct qsm *vd)
{
	struct qsm_fantom vf;

	attach(vd);
	QSM_FOREACH(&vf, vd)
		printf("%s%s%s\n", vf.category, vf.ident != NULL ? " " : "",
		    vf.ident != NULL ? vf.ident : "");
	return (0);
}

static int
cmd_counters(struct qsm *vd, int argc, char **argv)
{
	struct qsc *qc;
	int o;

	attach(vd);
	qc = QSC_New();
	if (qc == NULL)
		return (1);
	optind = 1;
	while ((o = getopt(argc, argv, "f:")) != -1) {
		if (o != 'f')
			usage();
		(void)QSC_Arg(qc, 'f', optarg);
	}
	(void)QSC_Iter(qc, vd, print_counter, NULL);
	QSC_Destroy(&qc, vd);
	return (0);
}

static int
print_set(struct QSL_data *qsl, struct QSL_transaction * const trans[],
    void *priv)
{
	(void)priv;
	return (QSL_PrintTransactions(qsl, trans, stdout));
}

static int
cmd_log(struct qsm *vd, int argc, char **argv)
{
	struct QSL_cursor *c;
	struct QSL_data *qsl;
	struct QSLQ *q;
	const char *file = NULL, *query = NULL;
	int o, g = QSL_g_raw, d = 0, i;

	qsl = QSL_New();
	optind = 1;
	while ((o = getopt(argc, argv, "dvr:g:q:")) != -1) {
		switch (o) {
		case 'd':
			d = 1;
			break;
		case 'v':
			(void)QSL_Arg(qsl, 'v', NULL);
			break;
		case 'r':
			file = optarg;
			break;
		case 'g':
			g = QSLQ_Name2Grouping(optarg, -1);
			if (g < 0) {
				fprintf(stderr, "bad grouping %s\n", optarg);
				return (1);
			}
			break;
		case 'q':
			query = optarg;
			break;
		default:
			usage();
		}
	}
	if (file != NULL) {
		c = QSL_CursorFile(qsl, file, 0);
	} else {
		attach(vd);
		c = QSL_CursorQSM(qsl, vd, d ? QSL_CURSOR_TAILSTOP |
		    QSL_CURSOR_BATCH : QSL_CURSOR_BATCH);
	}
	if (c == NULL) {
		fprintf(stderr, "%s\n", QSL_Error(qsl));
		return (1);
	}
	q = QSLQ_New(qsl, &c, (enum QSL_grouping_e)g, query);
	if (q == NULL) {
		fprintf(stderr, "%s", QSL_Error(qsl));
		return (1);
	}
	while (1) {
		i = QSLQ_Dispatch(q, print_set, NULL);
		if (i == 1)
			continue;
		if (i != 0 || file != NULL)
			break;
		(void)QSM_Status(vd);
		usleep(10000);
	}
	(void)QSLQ_Flush(q, print_set, NULL);
	printf("status %d\n", i);
	QSLQ_Delete(&q);
	QSL_Delete(qsl);
	return (0);
}

int
main(int argc, char **argv)
{
	struct qsm *vd;
	int o, rv;

	vd = QSM_New();
	while ((o = getopt(argc, argv, "+n:t:")) != -1) {
		switch (o) {
		case 'n':
		case 't':
			if (QSM_Arg(vd, (char)o, optarg) < 0) {
				fprintf(stderr, "%s\n", QSM_Error(vd));
				return (1);
			}
			break;
		default:
			usage();
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1)
		usage();
	QSIG_Arm_int();
	QSIG_Arm_term();
	if (!strcmp(argv[0], "segments"))
		rv = cmd_segments(vd);
	else if (!strcmp(argv[0], "counters"))
		rv = cmd_counters(vd, argc, argv);
	else if (!strcmp(argv[0], "log"))
		rv = cmd_log(vd, argc, argv);
	else
		usage();
	QSM_Destroy(&vd);
	return (rv);
}
