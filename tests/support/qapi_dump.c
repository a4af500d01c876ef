/* qapi_dump: the tests' window into libquorlanapi, in plain C as its users
 * are.  Prints an instance's segments or counters.
 *
 * usage: qapi_dump [-n NAME] [-t PATIENCE] segments
 *        qapi_dump [-n NAME] [-t PATIENCE] counters [-f GLOB]...
 */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qscr.h"
#include "qsig.h"
#include "qsm.h"

static void __attribute__((__noreturn__))
usage(void)
{
	fprintf(stderr, "usage: qapi_dump [-n NAME] [-t PATIENCE] "
	    "segments | counters [-f GLOB]...\n");
	exit(2);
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

	QSM_FOREACH(&vf, vd)
		printf("%s%s%s\n", vf.category, vf.ident != NULL ? " " : "",
		    vf.ident != NULL ? vf.ident : "");
	return (0);
}

static int
cmd_counters(struct qsm *vd, int argc, char **argv)
{
	struct qsc *vsc;
	int o;

	vsc = QSC_New();
	if (vsc == NULL)
		return (1);
	optind = 1;
	while ((o = getopt(argc, argv, "f:")) != -1) {
		if (o != 'f')
			usage();
		(void)QSC_Arg(vsc, 'f', optarg);
	}
	(void)QSC_Iter(vsc, vd, print_counter, NULL);
	QSC_Destroy(&vsc, vd);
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
	if (QSM_Attach(vd, -1)) {
		fprintf(stderr, "%s\n", QSM_Error(vd));
		return (1);
	}
	if (!strcmp(argv[0], "segments"))
		rv = cmd_segments(vd);
	else if (!strcmp(argv[0], "counters"))
		rv = cmd_counters(vd, argc, argv);
	else
		usage();
	QSM_Destroy(&vd);
	return (rv);
}
