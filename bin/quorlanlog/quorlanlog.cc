/* quorlanlog: prints the daemon's log records and transaction sets, live
 * or from a log file, or writes them to a binary log file that -r reads
 * back. */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qsig.h"
#include "qut.h"
#include "tbl/qut_options.tbl"

// Options are parsed into one static record, which qlog_print gets as its private pointer for each
// set the QUT loop dispatches and which the SIGHUP and idle callbacks reach directly. Output goes
// through ql->fo: a log opened by the QSL writer under -w, otherwise stdout. Stream and callbacks
// are in place before QUT_Setup and QUT_Main run, and the last flush comes after QUT_Fini.
#define QLOG_ROWS(FLAG, OPTARG)						\
	QUT_FRAMEOPTS(FLAG, OPTARG)					\
	QUT_HANDLEOPTS(FLAG, OPTARG)					\
	OPTARG(w, "<filename>", "Binary output file",			\
	    "Write the records to this binary log file instead of printing\n"	\
	    "them; -r reads it back. SIGHUP reopens it, SIGUSR1 flushes it.")	\
	FLAG(a, "Append to the -w file",				\
	    "Append to the -w file rather than overwriting it.")	\
	FLAG(u, "Unbuffered output",					\
	    "Write each set as soon as it is complete.")		\
	FLAG(h, "Usage help", "Print the usage and exit.")

QUT_SPEC(qlog_spec, QLOG_ROWS);

struct qlog {
	unsigned	magic;
#define QLOG_MAGIC	0x1f0a7c21
	const char	*w_arg;
	int		a_opt;
	int		u_opt;
	FILE		*fo;
	// The value of QSIG_usr1 last acted on; a difference means a flush is due.
	int		last_usr1;
};

static struct qlog qlog;

static int
qlog_print(struct QSL_data *qsl, struct QSL_transaction * const trans[],
    void *priv)
{
	struct qlog *ql;
	int i;

	QCAST_OBJ_NN(ql, static_cast<struct qlog *>(priv), QLOG_MAGIC);
	if (ql->w_arg != NULL)
		i = QSL_WriteTransactions(qsl, trans, ql->fo);
	else
		i = QSL_PrintTransactions(qsl, trans, ql->fo);
	// Flushed only after a successful write, so that an earlier error is the one returned.
	if (i == 0 && ql->u_opt && fflush(ql->fo) != 0)
		i = qsl_e_write;
	return (i);
}

static void
qlog_open(struct QUT *qut, struct qlog *ql)
{
	ql->fo = QSL_WriteOpen(qut->qsl, ql->w_arg, ql->a_opt, ql->u_opt);
	if (ql->fo == NULL)
		QUT_Error(qut, 1, "Cannot open output file %s: %s", ql->w_arg,
		    QSL_Error(qut->qsl));
}

/* SIGHUP: a rotated -w file is reopened under its name, appended to. */
static int
qlog_sighup(struct QUT *qut)
{
	struct qlog *ql = &qlog;

	QCHECK_OBJ_NN(ql, QLOG_MAGIC);
	if (ql->fo != stdout)
		(void)fclose(ql->fo);
	// Append from now on, even without -a: a SIGHUP that comes without a rename would otherwise
	// truncate the records already written.
	ql->a_opt = 1;
	qlog_open(qut, ql);
	return (0);
}

/* SIGUSR1: the frame completes the pending sets; written out here. */
static int
qlog_idle(struct QUT *qut)
{
	struct qlog *ql = &qlog;

	(void)qut;
	QCHECK_OBJ_NN(ql, QLOG_MAGIC);
	if (ql->last_usr1 != QSIG_usr1) {
		ql->last_usr1 = QSIG_usr1;
		(void)fflush(ql->fo);
	}
	return (0);
}

int
main(int argc, char * const *argv)
{
	struct qlog *ql = &qlog;
	struct QUT *qut;
	int opt, i;

	qut = QUT_Init("quorlanlog", argc, argv, &qlog_spec);
	ql->magic = QLOG_MAGIC;
	while ((opt = getopt(argc, argv, qlog_spec.qopt_optstring)) != -1) {
		switch (opt) {
		case 'a':
			ql->a_opt = 1;
			break;
		case 'h':
			QUT_Usage(qut, &qlog_spec, 0);
		case 'u':
			ql->u_opt = 1;
			break;
		case 'w':
			ql->w_arg = optarg;
			break;
		case '?':
			QUT_Usage(qut, &qlog_spec, 1);
		default:
			if (QUT_Arg(qut, opt, optarg) == 0)
				QUT_Usage(qut, &qlog_spec, 1);
		}
	}
	if (optind != argc)
		QUT_Error(qut, 1, "Unexpected argument '%s'", argv[optind]);
	if (ql->a_opt && ql->w_arg == NULL)
		QUT_Error(qut, 1, "-a appends to the -w file: give -w as well");
	if (ql->w_arg != NULL && qut->D_opt && strcmp(ql->w_arg, "-") == 0)
		QUT_Error(qut, 1, "Daemon cannot write to stdout");
	if (ql->w_arg == NULL && qut->D_opt)
		QUT_Error(qut, 1, "Daemon has no terminal to print to: "
		    "give -w <file>");

	if (ql->w_arg != NULL) {
		qlog_open(qut, ql);
		// The name "-" stands for stdout, which has no name to reopen, so SIGHUP gets no handler
		// here.
		if (strcmp(ql->w_arg, "-") != 0)
			qut->sighup_f = qlog_sighup;
	} else {
		ql->fo = stdout;
		// setvbuf has to come before the first output on the stream.
		if (ql->u_opt)
			(void)setvbuf(stdout, NULL, _IONBF, 0);
	}
	// Taken before the loop starts, so that only a later change makes qlog_idle flush.
	ql->last_usr1 = QSIG_usr1;
	qut->idle_f = qlog_idle;
	qut->dispatch_f = qlog_print;
	qut->dispatch_priv = ql;
	QUT_Setup(qut);
	i = QUT_Main(qut);
	QUT_Fini(&qut);
	// Buffered output can fail as late as this. The failure turns the exit status into 1, except
	// that QUT_EXIT_TERM is kept.
	if (ql->fo != NULL && QUT_FlushOut(ql->fo) != 0) {
		fprintf(stderr, "quorlanlog: writing output: %s\n",
		    strerror(errno));
		return (i == QUT_EXIT_TERM ? i : 1);
	}
	/* -1: the end of the log or the limit; else why the loop ended. */
	return (i == -1 ? 0 : (i > 0 ? i : 2));
}
