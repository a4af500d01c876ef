/* The log tools' frame: shared options, the log source, pid file and
 * daemon mode, and the loop that hands transactions to the tool and
 * reconnects to the log of a restarted instance. */

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qpf.h"
#include "qsig.h"
#include "qsl_priv.h"
#include "qslr.h"
#include "qsm.h"
#include "qtim.h"
#include "qut.h"
#include "qvcs.h"

#define QSM_WRK_RESTARTED	0x800

/* The one pid file of the process: the path and error callback moved out
 * of the frame, so that the exit handler outlives it. */
static struct QUT pfh_qut;
static struct qpf_fh *pfh;
static int daemonized;

/*--------------------------------------------------------------------*/

static void
print_indented(const char *s)
{
	int bol = 1;

	for (; *s != '\0'; s++) {
		if (bol)
			putchar('\t');
		putchar(*s);
		bol = (*s == '\n');
	}
}

static void
print_options(const struct qopt_spec *spec)
{
	const char *b, *e;

	for (size_t u = 0; u < spec->qopt_n; u++) {
		b = spec->qopt[u].synopsis;
		e = b + strlen(b);
		while (*b == ' ' || *b == '\t' || *b == '\n')
			b++;
		while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\n'))
			e--;
		if (e - b >= 2 && *b == '[' && e[-1] == ']') {
			b++;
			e--;
		}
		printf("%.*s\n\n", static_cast<int>(e - b), b);
		print_indented(spec->qopt[u].ldesc);
		printf("\n\n");
	}
	printf("--optstring\n"
	    "\tPrint the optstring parameter to ``getopt(3)`` to help writing"
	    " wrapper scripts.\n\n");
}

// On standard output when asked for (-h, --help), on standard error after a
// usage error.
static void
print_usage(FILE *f, const char *progname, const struct qopt_spec *spec)
{
	const char * const *p;

	fprintf(f, "Usage: %s <options>\n\n", progname);
	fprintf(f, "Options:\n");
	for (p = spec->qopt_usage; p != NULL && p[0] != NULL; p += 2) {
		QCHECK_NN(p[1]);
		fprintf(f, " %-25s %s\n", p[0], p[1]);
	}
	(void)fflush(f);
}

struct QUT *
QUT_Init(const char *progname, int argc, char * const *argv,
    const struct qopt_spec *spec)
{
	struct QUT *qut;

	QCHECK_NN(progname);
	QCHECK_NN(spec);
	QSIG_Arm_hup();
	QSIG_Arm_int();
	QSIG_Arm_term();
	QSIG_Arm_usr1();

	if (argc == 2 && argv != NULL && argv[1] != NULL) {
		if (strcmp(argv[1], "--synopsis") == 0) {
			printf(".. |synopsis| replace:: %s\n", spec->qopt_synopsis);
			exit(0);
		}
		if (strcmp(argv[1], "--options") == 0) {
			print_options(spec);
			exit(0);
		}
		if (strcmp(argv[1], "--optstring") == 0) {
			printf("%s\n", spec->qopt_optstring);
			exit(0);
		}
	}
	// What most programs answer to: -V and -h, asked the long way.
	switch (VCS_AskedFor(argc, argv, spec->qopt_optstring)) {
	case VCS_ASK_VERSION:
		VCS_Message(progname);
		exit(0);
	case VCS_ASK_HELP:
		print_usage(stdout, progname, spec);
		exit(0);
	case VCS_ASK_NONE:
		break;
	}

	qut = static_cast<struct QUT *>(calloc(1, sizeof *qut));
	QCHECK_NN(qut);
	qut->magic = QUT_MAGIC;
	qut->progname = progname;
	qut->g_arg = QSL_g_qxid;
	qut->k_arg = -1;
	qut->qsl = QSL_New();
	QCHECK_NN(qut->qsl);
	return (qut);
}

void
QUT_Error(struct QUT *qut, int status, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(qut, QUT_MAGIC);
	QCHECK(status != 0);
	va_start(ap, fmt);
	if (qut->error_f != NULL) {
		qut->error_f(qut, status, fmt, ap);
	} else {
		vfprintf(stderr, fmt, ap);
		fprintf(stderr, "\n");
	}
	va_end(ap);
	exit(status);
}

void
QUT_Usage(const struct QUT *qut, const struct qopt_spec *spec, int status)
{

	QCHECK_OBJ_NN(qut, QUT_MAGIC);
	QCHECK_NN(spec);
	print_usage(status == 0 ? stdout : stderr, qut->progname, spec);
	exit(status);
}

static void
replace(char **dst, const char *arg)
{
	free(*dst);
	*dst = NULL;
	if (arg != NULL) {
		*dst = strdup(arg);
		QCHECK_NN(*dst);
	}
}

static void
add_query(struct QUT *qut, const char *text)
{
	char *p;

	if (qut->q_arg == NULL) {
		qut->q_arg = strdup(text);
		QCHECK_NN(qut->q_arg);
		return;
	}
	QCHECK(asprintf(&p, "%s\n%s", qut->q_arg, text) >= 0);
	free(qut->q_arg);
	qut->q_arg = p;
}

/* A transaction limit: the whole argument a decimal above 0. */
static int
parse_limit(const char *arg, int *k)
{
	char *e;
	long l;

	if (*arg < '0' || *arg > '9')
		return (-1);
	errno = 0;
	l = strtol(arg, &e, 10);
	if (*e != '\0' || errno != 0 || l <= 0 || l > 0x7fffffff)
		return (-1);
	*k = static_cast<int>(l);
	return (0);
}

int
QUT_Arg(struct QUT *qut, int opt, const char *arg)
{
	char *text;
	int i;

	QCHECK_OBJ_NN(qut, QUT_MAGIC);
	QCHECK(opt != 0);
	switch (opt) {
	case 'D':
		qut->D_opt = 1;
		return (1);
	case 'V':
		VCS_Message(qut->progname);
		exit(0);
	case 'd':
		qut->d_opt = 1;
		return (1);
	case 't':
		replace(&qut->t_arg, arg);
		return (1);
	default:
		break;
	}
	switch (opt) {
	case 'P':
		QCHECK_NN(arg);
		replace(&qut->P_arg, arg);
		return (1);
	case 'Q':
		QCHECK_NN(arg);
		text = QFIL_readfile(NULL, arg, NULL);
		if (text == NULL)
			QUT_Error(qut, 1, "-Q %s: %s", arg, strerror(errno));
		add_query(qut, text);
		free(text);
		return (1);
	case 'g':
		QCHECK_NN(arg);
		i = QSLQ_Name2Grouping(arg, -1);
		if (i == -2)
			QUT_Error(qut, 1, "Ambiguous grouping type: %s", arg);
		if (i < 0)
			QUT_Error(qut, 1, "Unknown grouping type: %s", arg);
		qut->g_arg = i;
		return (1);
	case 'k':
		QCHECK_NN(arg);
		if (parse_limit(arg, &qut->k_arg) != 0)
			QUT_Error(qut, 1, "-k: Invalid number '%s'", arg);
		return (1);
	case 'n':
		QCHECK_NN(arg);
		replace(&qut->n_arg, arg);
		return (1);
	case 'q':
		QCHECK_NN(arg);
		add_query(qut, arg);
		return (1);
	case 'r':
		QCHECK_NN(arg);
		replace(&qut->r_arg, arg);
		return (1);
	default:
		i = QSL_Arg(qut->qsl, opt, arg);
		if (i < 0)
			QUT_Error(qut, 1, "%s", QSL_Error(qut->qsl));
		return (i);
	}
}

/*--------------------------------------------------------------------*/

static void
pidfile_remove(void)
{
	if (pfh != NULL)
		(void)QPF_Remove(pfh);
	pfh = NULL;
	free(pfh_qut.P_arg);
	memset(&pfh_qut, 0, sizeof pfh_qut);
}

void
QUT_Setup(struct QUT *qut)
{
	struct QSL_cursor *c;

	QCHECK_OBJ_NN(qut, QUT_MAGIC);
	QCHECK_NN(qut->qsl);
	QCHECK(qut->qsm == NULL);
	QCHECK(qut->qslq == NULL);

	if (qut->r_arg != NULL) {
		if (qut->n_arg != NULL)
			QUT_Error(qut, 1, "Only one of -n and -r options may be used");
		if (strcmp(qut->r_arg, "-") == 0 && qut->D_opt)
			QUT_Error(qut, 1, "Daemon cannot read from stdin");
	}

	qut->qslq = QSLQ_New(qut->qsl, NULL,
	    static_cast<enum QSL_grouping_e>(qut->g_arg), qut->q_arg);
	if (qut->qslq == NULL)
		QUT_Error(qut, 1, "Query expression error:\n%s",
		    QSL_Error(qut->qsl) != NULL ? QSL_Error(qut->qsl) : "");

	if (qut->r_arg != NULL) {
		c = QSL_CursorFile(qut->qsl, qut->r_arg, 0);
		if (c == NULL)
			QUT_Error(qut, 1, "%s", QSL_Error(qut->qsl));
		QSLQ_SetCursor(qut->qslq, &c);
	} else {
		qut->qsm = QSM_New();
		QCHECK_NN(qut->qsm);
		if (qut->n_arg != NULL &&
		    QSM_Arg(qut->qsm, 'n', qut->n_arg) < 1)
			QUT_Error(qut, 1, "%s", QSM_Error(qut->qsm));
		if (qut->t_arg != NULL &&
		    QSM_Arg(qut->qsm, 't', qut->t_arg) < 1)
			QUT_Error(qut, 1, "%s", QSM_Error(qut->qsm));
		if (QSM_Attach(qut->qsm, STDERR_FILENO) != 0) {
			// Stopped while it waited for the instance.
			if (QSIG_term)
				exit(QUT_EXIT_TERM);
			QUT_Error(qut, 1, "QSM: %s", QSM_Error(qut->qsm));
		}
	}

	if (qut->P_arg != NULL) {
		if (pfh != NULL)
			QUT_Error(qut, 1, "PID file already created");
		pfh = QPF_Open(qut->P_arg, 0644, NULL);
		if (pfh == NULL)
			QUT_Error(qut, 1, "%s: %s", qut->P_arg, strerror(errno));
	}

	if (qut->D_opt) {
		if (daemonized)
			QUT_Error(qut, 1, "Already running as a daemon");
		if (daemon(0, 0) != 0)
			QUT_Error(qut, 1, "Daemon mode: %s", strerror(errno));
		daemonized = 1;
	}

	if (pfh != NULL && qut->P_arg != NULL) {
		if (QPF_Write(pfh) != 0)
			QUT_Error(qut, 1, "%s: %s", qut->P_arg, strerror(errno));
		pfh_qut.magic = QUT_MAGIC;
		pfh_qut.P_arg = qut->P_arg;
		pfh_qut.error_f = qut->error_f;
		qut->P_arg = NULL;
		QCHECK(atexit(pidfile_remove) == 0);
	}
}

/* Hands one set of transactions to the tool, counting down the limit. */
static int
qut_dispatch(struct QSL_data *qsl, struct QSL_transaction * const trans[],
    void *priv)
{
	struct QUT *qut;
	int i;

	QCAST_OBJ_NN(qut, static_cast<struct QUT *>(priv), QUT_MAGIC);
	QCHECK_NN(qut->dispatch_f);
	if (qut->k_arg == 0)
		return (-1);
	i = qut->dispatch_f(qsl, trans, qut->dispatch_priv);
	if (qut->k_arg > 0)
		qut->k_arg--;
	if (i >= 0 && qut->k_arg == 0)
		return (-1);
	return (i);
}

/* Whether a tool that has waited so long for a log its index refuses
 * gives up: a one-shot run (-d) at once, and with -t the wait it was given.
 * A follower told nothing waits on: the worker writes a fresh index when it
 * starts again. */
static int
qut_gives_up(const struct QUT *qut, double waited)
{
	double t;

	if (qut->qsm == NULL || QSM_Refused(qut->qsm) == NULL)
		return (0);
	if (qut->d_opt)
		return (1);
	if (qut->t_arg == NULL || !strcasecmp(qut->t_arg, "off"))
		return (0);
	t = strtod(qut->t_arg, NULL);	// checked when the handle took it
	return (waited >= t);
}

/* A log that cannot be read on: said on standard error; the loop ends with
 * an input error, not at the end of the log. */
static int
qut_broken(struct QUT *qut)
{
	fprintf(stderr, "%s\n", QSL_Error(qut->qsl));
	return (qsl_e_io);
}

static int qut_loop(struct QUT *qut);

int
QUT_Main(struct QUT *qut)
{
	int i;

	i = qut_loop(qut);
	// A stop asked for by SIGTERM ends as such, not as the end of the log.
	if (i == -1 && QSIG_term)
		return (QUT_EXIT_TERM);
	return (i);
}

static int
qut_loop(struct QUT *qut)
{
	struct QSL_cursor *c;
	int hascursor = -1;
	double t_failcursor = 0, t_nolog = 0, now;
	unsigned status;
	const char *e;
	int i = -1;

	QCHECK_OBJ_NN(qut, QUT_MAGIC);
	QCHECK_NN(qut->qslq);
	if (QSIG_int)
		return (-1);

	// SIGTERM and SIGINT are a stop asked for: -1, whatever the last turn
	// returned.
	for (;;) {
		if (QSIG_term)
			return (-1);
		if (QSIG_hup != qut->last_sighup) {
			qut->last_sighup = QSIG_hup;
			if (qut->sighup_f == NULL)
				return (1);
			i = qut->sighup_f(qut);
			if (i != 0)
				return (i);
		}
		if (QSIG_usr1 != qut->last_sigusr1) {
			qut->last_sigusr1 = QSIG_usr1;
			(void)QSLQ_Flush(qut->qslq, qut_dispatch, qut);
		}

		if (qut->qsm != NULL) {
			status = QSM_Status(qut->qsm);
			if ((status & QSM_WRK_RESTARTED) && hascursor < 1) {
				/* The bit stays set while the worker is down:
				 * one message per loss of the log. */
				if (hascursor != 0)
					fprintf(stderr, "Log abandoned (qsm)\n");
				QSLQ_SetCursor(qut->qslq, NULL);
				hascursor = 0;
			}
			if (hascursor < 1) {
				QTIM_sleep(0.1);
				c = QSL_CursorQSM(qut->qsl, qut->qsm, qut->d_opt ?
				    QSL_CURSOR_TAILSTOP | QSL_CURSOR_BATCH :
				    QSL_CURSOR_TAIL | QSL_CURSOR_BATCH);
				if (c == NULL && qut->qsl->broken)
					return (qut_broken(qut));
				if (c == NULL) {
					now = QTIM_mono();
					if (t_nolog == 0)
						t_nolog = now;
					if (t_failcursor == 0 ||
					    now - t_failcursor >= 1.0 ||
					    qut_gives_up(qut, now - t_nolog)) {
						e = QSL_Error(qut->qsl);
						fprintf(stderr,
						    "Failed to acquire log: %s\n",
						    e != NULL ? e :
						    "Missing diagnostic");
						t_failcursor = now;
					}
					if (qut_gives_up(qut, now - t_nolog))
						return (1);
					QSL_ResetError(qut->qsl);
					if (QSIG_int)
						return (-1);
					continue;
				}
				if (hascursor == 0)
					fprintf(stderr, "Log reacquired\n");
				hascursor = 1;
				t_nolog = 0;
				QSLQ_SetCursor(qut->qslq, &c);
			}
		}

		// A log that never runs dry still yields to a stop.
		do
			i = QSLQ_Dispatch(qut->qslq, qut_dispatch, qut);
		while (i == qsl_more && QSIG_hup == qut->last_sighup &&
		    QSIG_usr1 == qut->last_sigusr1 && !QSIG_term && !QSIG_int);

		if (i == qsl_more) {
			/* a signal is waiting: the next turn takes it */
		} else if (i == qsl_end) {
			if (qut->idle_f != NULL) {
				i = qut->idle_f(qut);
				if (i != 0)
					return (i);
			}
			QTIM_sleep(0.01);
		} else if (i == qsl_e_eof) {
			return (-1);
		} else if (qut->qsm == NULL) {
			if (qut->qsl->broken)
				return (qut_broken(qut));
			return (i);
		} else if (QSIG_term || QSIG_int) {
			// Cut short by the stop (a write it interrupted, a
			// transaction it was handing on): nothing more to show.
			return (-1);
		} else {
			(void)QSLQ_Flush(qut->qslq, qut_dispatch, qut);
			if (qut->qsl->broken) {
				return (qut_broken(qut));
			} else if (i == qsl_e_abandon || i == qsl_e_overrun) {
				fprintf(stderr, i == qsl_e_abandon ?
				    "Log abandoned (qsl)\n" : "Log overrun\n");
				QSLQ_SetCursor(qut->qslq, NULL);
				hascursor = 0;
			} else {
				fprintf(stderr, "Error %d from QSLQ_Dispatch()\n", i);
			}
		}
		if (QSIG_int)
			return (-1);
	}
}

void
QUT_Fini(struct QUT **pqut)
{
	struct QUT *qut;

	QCHECK_NN(pqut);
	qut = *pqut;
	*pqut = NULL;
	QCHECK_OBJ_NN(qut, QUT_MAGIC);
	QCHECK_NN(qut->progname);
	QCHECK(qut->P_arg == NULL);
	free(qut->n_arg);
	free(qut->q_arg);
	free(qut->r_arg);
	free(qut->t_arg);
	if (qut->qslq != NULL)
		QSLQ_Delete(&qut->qslq);
	if (qut->qsl != NULL)
		QSL_Delete(qut->qsl);
	if (qut->qsm != NULL)
		QSM_Destroy(&qut->qsm);
	free(qut);
}

static void
qut_alarm(int sig)
{
	(void)sig;	// only to interrupt the flush
}

int
QUT_FlushOut(FILE *f)
{
	struct itimerval it, none;
	struct sigaction sa, osa;
	int r, e;

	if (!QSIG_term && !QSIG_int)
		return (fflush(f));
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = qut_alarm;
	(void)sigemptyset(&sa.sa_mask);
	QCHECK_Z(sigaction(SIGALRM, &sa, &osa));
	memset(&it, 0, sizeof it);
	memset(&none, 0, sizeof none);
	it.it_value.tv_usec = 500000;
	QCHECK_Z(setitimer(ITIMER_REAL, &it, NULL));
	r = fflush(f);
	e = errno;
	QCHECK_Z(setitimer(ITIMER_REAL, &none, NULL));
	QCHECK_Z(sigaction(SIGALRM, &osa, NULL));
	errno = e;
	return (r);
}

void
QUT_Signal(void (*handler)(int))
{
	(void)signal(SIGHUP, handler);
	(void)signal(SIGINT, handler);
	(void)signal(SIGTERM, handler);
	(void)signal(SIGUSR1, handler);
}

void
QUT_Signaled(struct QUT *qut, int sig)
{
	QCHECK_OBJ_NN(qut, QUT_MAGIC);
	switch (sig) {
	case SIGHUP:	QSIG_hup = QSIG_hup + 1; break;
	case SIGINT:	QSIG_int = QSIG_int + 1; break;
	case SIGTERM:	QSIG_term = QSIG_term + 1; break;
	case SIGUSR1:	QSIG_usr1 = QSIG_usr1 + 1; break;
	default:	break;
	}
}
