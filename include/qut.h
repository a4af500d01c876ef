/*
 * Code: lib/libquorlanapi/qut.cc
 *
 * The log tools' frame: the options every log tool shares, the log source
 * (a running instance or a log file), pid file, daemon mode and the
 * dispatch loop that reconnects when the instance restarts. */
#ifndef QUT_H
#define QUT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include "qslr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsm;
struct QUT;

/* One option of a tool's table, for its usage and manual. */
struct qopt_list {
	const char	*option;
	const char	*synopsis;
	const char	*desc;
	const char	*ldesc;
};

/* A tool's option table. usage: pairs of option and one-line description,
 * ended by a null. */
struct qopt_spec {
	const struct qopt_list	*qopt;
	size_t			qopt_n;
	const char		*qopt_optstring;
	const char		*qopt_synopsis;
	const char * const	*qopt_usage;
};

typedef int QUT_cb_f(struct QUT *qut);
typedef void QUT_error_f(struct QUT *qut, int status, const char *fmt,
    va_list ap);

struct QUT {
	unsigned		magic;
#define QUT_MAGIC		0xdf3b3de8
	const char		*progname;
	int			d_opt;
	int			D_opt;
	int			g_arg;
	int			k_arg;		/* -1: no limit */
	char			*n_arg;
	char			*P_arg;
	char			*q_arg;
	char			*r_arg;
	char			*t_arg;
	struct QSL_data		*qsl;
	struct qsm		*qsm;
	struct QSLQ		*qslq;
	int			last_sighup;
	int			last_sigusr1;
	QUT_cb_f		*idle_f;
	QUT_cb_f		*sighup_f;
	QUT_error_f		*error_f;
	QSLQ_dispatch_f		*dispatch_f;
	void			*dispatch_priv;
};

/* Arms the signal counters, answers --synopsis, --options and --optstring
 * (exit 0), and makes the frame with its log handle. */
struct QUT *QUT_Init(const char *progname, int argc, char * const *argv,
    const struct qopt_spec *spec);
/* One option: 1, or the log handle's result for an option of its own (0
 * when it is nobody's); a bad value ends the program through QUT_Error. */
int QUT_Arg(struct QUT *qut, int opt, const char *arg);
/* The query, the log source, the pid file and daemon mode. */
void QUT_Setup(struct QUT *qut);
/* The dispatch loop: 1 after SIGHUP without a callback, -1 at the end of
 * the log or the transaction limit and after SIGINT, QUT_EXIT_TERM after
 * SIGTERM, else what ended it. */
int QUT_Main(struct QUT *qut);
/* A tool's exit status when SIGTERM stopped it (also while it waited for
 * the instance): what a shell reports for a process the signal ended, so
 * that a script tells it from the end of the log (0) and from a failure. */
#define QUT_EXIT_TERM		(128 + 15)
void QUT_Fini(struct QUT **pqut);
/* Flushes a tool's output at its end: 0, or EOF with errno set. Once SIGINT
 * or SIGTERM asked for a stop it waits at most half a second for a reader
 * that takes nothing (a pipe nobody reads, a terminal held by ^S): the
 * stop is not held up by the output. */
int QUT_FlushOut(FILE *f);
void QUT_Error(struct QUT *qut, int status, const char *fmt, ...)
    __attribute__((__noreturn__, __format__(__printf__, 3, 4)));
void QUT_Usage(const struct QUT *qut, const struct qopt_spec *spec,
    int status) __attribute__((__noreturn__));
/* For a tool with a handler of its own: install it for SIGHUP, SIGINT,
 * SIGTERM and SIGUSR1, and count a signal from it. */
void QUT_Signal(void (*handler)(int));
void QUT_Signaled(struct QUT *qut, int sig);

#ifdef __cplusplus
}
#endif

#endif /* QUT_H */
