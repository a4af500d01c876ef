/*
 * Code: lib/libquorlan/qsub.cc
 *
 * Subprocess runner: runs a function in a forked child and reports its
 * output and its fate; closing inherited descriptors. */
#ifndef QSUB_H
#define QSUB_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

/* Runs in the child; the child exits with status 4 if it returns. */
typedef void qsub_func_f(void *priv);

/* Runs func(priv) in a child with standard input on /dev/null and standard
 * output and error collected into sb as a report headed by name, at most
 * maxlines lines of it (negative: all). Returns 0 when the child exited 0,
 * 1 when starting or waiting for it failed, 2 when a signal ended it, else
 * its exit status. */
int QSUB_run(struct qsb *sb, qsub_func_f *func, void *priv, const char *name,
    int maxlines);

/* QSUB_run with a time limit when tmo is above 0: the child runs in a
 * process group of its own, which is killed (SIGKILL) once the child has
 * ended, so nothing it started outlives it, or once tmo seconds have passed;
 * then the report says it was not done within tmo_name (a text naming the
 * limit; null: "the time allowed") and 2 is returned. The report ends with
 * the child: a descendant that keeps the pipe open holds nothing up. */
int QSUB_run_tmo(struct qsb *sb, qsub_func_f *func, void *priv,
    const char *name, int maxlines, double tmo, const char *tmo_name);

/* Called by QSUB_run_wait in the parent while the child runs. */
typedef void qsub_wait_f(void *priv);

/* QSUB_run_tmo (tmo above 0) that also calls waitf(wait_priv) at least
 * every 100 ms while the child runs, so that the caller can see to other
 * things meanwhile. The time waitf takes counts against tmo. */
int QSUB_run_wait(struct qsb *sb, qsub_func_f *func, void *priv,
    const char *name, int maxlines, double tmo, const char *tmo_name,
    qsub_wait_f *waitf, void *wait_priv);

/* Starts func(priv) in a child that runs in a process group of its own,
 * with standard input on /dev/null and standard output and error on a pipe
 * whose read end (close-on-exec, non-blocking) is stored in *fdp; returns at
 * once. The child's pid, or -1 with errno set and nothing started. The
 * caller reads and closes the pipe, reaps the child, and kills its group
 * (kill(-pid, ...) before the child is reaped) when it must not run on. */
pid_t QSUB_Start(qsub_func_f *func, void *priv, int *fdp);

/* Appends the "Running <name> failed" line for a wait status unless it is a
 * clean exit; returns what QSUB_run returns for that status. */
int QSUB_status(struct qsb *sb, const char *name, int status);

/* Closes every descriptor from fd (0 or more) up. */
void QSUB_closefrom(int fd);

#ifdef __cplusplus
}
#endif

#endif /* QSUB_H */
