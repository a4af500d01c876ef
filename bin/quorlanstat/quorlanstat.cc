/* quorlanstat: a running instance's counters, on a live screen or listed
 * once. */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qesc.h"
#include "qvcs.h"
#include "qscr.h"
#include "qsm.h"
#include "stat_curses.h"

// Reads the options into two handles, one for reaching the instance and one for choosing counters,
// and attaches once the arguments are accepted. With -1, print_once is called back for the chosen
// counters and writes a line for each; otherwise do_curses gets both handles for the live screen.
// usage() writes to stdout for status 0, else to stderr, and does not return, which the option
// switch relies on where it has no break.
static void __attribute__((__noreturn__))
usage(int status)
{
	FILE *f = status == 0 ? stdout : stderr;

	fprintf(f, "Usage: quorlanstat [-1hrV] [-n ident] [-t seconds] "
	    "[-f glob] [-I glob] [-X glob] [-R glob]\n"
	    "\t-1\tlist each counter once as \"name value\" and exit\n"
	    "\t-f glob\tinclude the counters matching glob "
	    "(\"^glob\" excludes them)\n"
	    "\t-I glob\tinclude the counters matching glob\n"
	    "\t-X glob\texclude the counters matching glob\n"
	    "\t-R glob\trequire a match of glob\n"
	    "\t-h\tthis help\n"
	    "\t-n ident\tthe instance's name or working directory\n"
	    "\t-r\traw values of gauges\n"
	    "\t-t seconds\ttime to wait for the instance, or \"off\"\n"
	    "\t-V\tversion\n"
	    "Without -1 standard output must be a terminal.\n");
	exit(status);
}

static int
print_once(void *priv, const struct QSC_point *pt)
{
	uint64_t v;

	(void)priv;
	// Read once up front, as the running instance may change the counter meanwhile.
	v = *pt->ptr;
	// Names come from the instance's descriptions: text, not commands
	// for the terminal.
	(void)QESC_Fwrite(stdout, pt->name, strlen(pt->name), 0);
	printf(" %" PRIu64 "\n", v);
	return (0);
}

int
main(int argc, char * const *argv)
{
	struct qsm *qsm;
	struct qsc *qsc;
	int opt, once = 0, has_f = 0;

	static const char optstring[] = "1f:I:X:R:hn:rt:V";

	VCS_LongOptions(argc, argv, optstring, "quorlanstat",
	    [] { usage(0); });
	qsm = QSM_New();
	qsc = QSC_New();
	QCHECK_NN(qsc);
	while ((opt = getopt(argc, argv, optstring)) != -1) {
		switch (opt) {
		case '1':
			once = 1;
			break;
		case 'f':
		case 'I':
		case 'X':
		case 'R':
		case 'r':
			QCHECK(QSC_Arg(qsc, static_cast<char>(opt), optarg) == 1);
			// -r goes through the same call but selects no counters, so it does not count as a
			// filter for do_curses.
			if (opt != 'r')
				has_f = 1;
			break;
		case 'n':
		case 't':
			if (QSM_Arg(qsm, static_cast<char>(opt), optarg) < 0) {
				fprintf(stderr, "%s\n", QSM_Error(qsm));
				exit(1);
			}
			break;
		case 'V':
			VCS_Message("quorlanstat");
			exit(0);
		case 'h':
			usage(0);
		default:
			usage(1);
		}
	}
	if (optind != argc)
		usage(1);
	// Tested before attaching, so that nobody waits for the instance only to be refused.
	if (!once && !isatty(STDOUT_FILENO)) {
		fprintf(stderr, "quorlanstat: standard output is not a terminal;"
		    " -1 lists the counters once\n");
		exit(1);
	}
	if (QSM_Attach(qsm, STDERR_FILENO) < 0) {
		fprintf(stderr, "%s\n", QSM_Error(qsm));
		exit(1);
	}
	if (once) {
		// An index the reader refused is said; the rest is listed.
		(void)QSM_Status(qsm);
		if (QSM_Refused(qsm) != NULL)
			fprintf(stderr, "quorlanstat: %s\n", QSM_Refused(qsm));
		(void)QSC_Iter(qsc, qsm, print_once, NULL);
		// stdout is buffered, so a failed write may show only at this flush.
		if (fflush(stdout) != 0) {
			perror("quorlanstat: standard output");
			exit(1);
		}
		// Destroying qsc still takes qsm, so qsm has to go last.
		QSC_Destroy(&qsc, qsm);
		QSM_Destroy(&qsm);
		exit(0);
	}
	do_curses(qsm, qsc, has_f);
	exit(0);
}
