/* qslprint: a small log printer on the tool frame, the frame's test
 * harness: its options go through QUT_Arg, its sets through
 * QSL_PrintTransactions. */

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qut.h"

/* Prints log transactions to standard output, with the command line deciding which ones and how.
   The tables here describe the options, and main hands them to the tool frame as one spec when it
   creates the frame's state. It then parses the options, installs print_sets as the dispatch
   function with stdout as its private pointer, and runs setup, the main loop and teardown in that
   order. The loop's result becomes the exit status. */
static const struct qopt_list qslprint_opts[] = {
	{ "b", "[-b]", "Only backend records",
	  "Show only the transactions and records of backend fetches." },
	{ "c", "[-c]", "Only client records",
	  "Show only the transactions and records of client requests." },
	{ "C", "[-C]", "Caseless regular expressions",
	  "Match regular expressions and strings without regard to case." },
	{ "d", "[-d]", "Process old log entries and exit",
	  "Start at the oldest record of the log and stop at its end." },
	{ "D", "[-D]", "Daemonize", "Detach from the terminal and run in the background." },
	{ "E", "[-E]", "Show ESI records",
	  "Show the requests of ESI includes as well; implies -c." },
	{ "g", "[-g <raw|qxid|request|session>]", "Grouping mode",
	  "How records are grouped into sets; by transaction id (qxid)\n"
	  "unless given." },
	{ "h", "[-h]", "Usage help", "Print the usage and exit." },
	{ "i", "[-i <taglist>]", "Include tags",
	  "Print only records of the tags in the comma-separated list;\n"
	  "may be repeated." },
	{ "I", "[-I <[taglist:]regex>]", "Include by regex",
	  "Print only records whose payload matches the regular expression,\n"
	  "optionally for the listed tags only; may be repeated." },
	{ "k", "[-k <num>]", "Limit transactions",
	  "Stop after this many sets of transactions." },
	{ "L", "[-L <limit>]", "Incomplete transaction limit",
	  "How many incomplete transactions are kept before the oldest is\n"
	  "completed by force." },
	{ "n", "[-n <dir>]", "Instance name",
	  "The instance whose log is read: its name or working directory." },
	{ "P", "[-P <file>]", "PID file", "Write the process id to this file, removed at exit." },
	{ "q", "[-q <query>]", "Query",
	  "A query that sets must match; several are joined by newlines." },
	{ "Q", "[-Q <file>]", "Query file",
	  "Read a query from this file; joined to the others by a newline." },
	{ "r", "[-r <filename>]", "Binary file input",
	  "Read a binary log file instead of a running instance;\n"
	  "\"-\" reads standard input." },
	{ "R", "[-R <limit[/duration]>]", "Output rate limit",
	  "Print at most this many sets per duration (default one second)." },
	{ "t", "[-t <seconds>|off]", "QSM connection timeout",
	  "How long to wait for the instance's segments at start; \"off\"\n"
	  "waits for ever." },
	{ "T", "[-T <seconds>]", "Transaction end timeout",
	  "Seconds after which an incomplete transaction is completed." },
	{ "v", "[-v]", "Verbose record printing",
	  "Print every record with its transaction id and kind." },
	{ "V", "[-V]", "Version", "Print the version and exit." },
	{ "x", "[-x <taglist>]", "Exclude tags",
	  "Leave out records of the tags in the comma-separated list." },
	{ "X", "[-X <[taglist:]regex>]", "Exclude by regex",
	  "Leave out records whose payload matches the regular expression." },
};

/* Pairs of option and short text, ended by NULL instead of a count. The list is shorter than
   qslprint_opts: C, E, I, L, R, T, v, x and X are accepted but have no pair here. */
static const char * const qslprint_usage[] = {
	"-b", "Only backend records",
	"-c", "Only client records",
	"-d", "Process old log entries and exit",
	"-D", "Daemonize",
	"-g <raw|qxid|request|session>", "Grouping mode",
	"-h", "Usage help",
	"-i <taglist>", "Include tags",
	"-k <num>", "Limit transactions",
	"-n <dir>", "Instance name",
	"-P <file>", "PID file",
	"-q <query>", "Query",
	"-Q <file>", "Query file",
	"-r <filename>", "Binary file input",
	"-t <seconds>|off", "QSM connection timeout",
	"-V", "Version",
	NULL
};

/* The option string is kept by hand beside the table: a letter added to one needs adding to the
   other, with a colon when it takes an argument, as in "g:" for -g. */
static const struct qopt_spec qslprint_spec = {
	qslprint_opts,
	sizeof qslprint_opts / sizeof qslprint_opts[0],
	"bcCdDEg:hi:I:k:L:n:P:q:Q:r:R:t:T:vVx:X:",
	"[-b] [-c] [-C] [-d] [-D] [-E] [-g <raw|qxid|request|session>] [-h] "
	"[-i <taglist>] [-I <[taglist:]regex>] [-k <num>] [-L <limit>] "
	"[-n <dir>] [-P <file>] [-q <query>] [-Q <file>] [-r <filename>] "
	"[-R <limit[/duration]>] [-t <seconds>|off] [-T <seconds>] [-v] [-V] "
	"[-x <taglist>] [-X <[taglist:]regex>]",
	qslprint_usage,
};

/* priv is the stdout that main stored in dispatch_priv, so the flush below acts on the same stream
   the sets are printed to. */
static int
print_sets(struct QSL_data *qsl, struct QSL_transaction * const trans[],
    void *priv)
{
	int i;

	i = QSL_PrintTransactions(qsl, trans, priv);
	/* Sets reach a test's pipe as they come. */
	(void)fflush(stdout);
	/* The printer's result goes back unchanged, so flushing never hides a result that should reach
	   the caller. */
	return (i);
}

int
main(int argc, char * const *argv)
{
	struct QUT *qut;
	int opt, i;

	qut = QUT_Init("qslprint", argc, argv, &qslprint_spec);
	while ((opt = getopt(argc, argv, qslprint_spec.qopt_optstring)) != -1) {
		switch (opt) {
		/* Neither usage case has a break, so this switch relies on QUT_Usage not returning.
		   Requested help passes 0; getopt's '?', for an unknown letter or a missing argument,
		   passes 1. */
		case 'h':
			QUT_Usage(qut, &qslprint_spec, 0);
		case '?':
			QUT_Usage(qut, &qslprint_spec, 1);
		default:
			/* A zero result means the option was not accepted, and ends in the usage text. */
			if (QUT_Arg(qut, opt, optarg) == 0)
				QUT_Usage(qut, &qslprint_spec, 1);
		}
	}
	/* Operands are refused: "qslprint -d foo" leaves optind at 2 while argc is 3. */
	if (optind != argc)
		QUT_Usage(qut, &qslprint_spec, 1);
	qut->dispatch_f = print_sets;
	qut->dispatch_priv = stdout;
	QUT_Setup(qut);
	/* The result is kept before QUT_Fini takes the state away. Of the possible values, -1 exits
	   with 0, 1 stays 1, and 0 or -2 becomes 2. */
	i = QUT_Main(qut);
	QUT_Fini(&qut);
	/* -1: the end of the log or the limit; anything else says why the
	 * loop ended (1 after SIGHUP). */
	return (i == -1 ? 0 : (i > 0 ? i : 2));
}
