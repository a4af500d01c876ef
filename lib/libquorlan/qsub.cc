// Subprocess runner: a function run in a forked child, its output collected
// as a report, its end turned into a result code and a readable line.
#include <cerrno>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qlu.h"
#include "qsb.h"
#include "qsub.h"

struct qsub_priv {
	struct qsb	*sb;
	const char	*name;
	int		maxlines;
	int		lines;
};

static int
qsub_line(void *priv, const char *b, const char *e)
{
	struct qsub_priv *sp = (struct qsub_priv *)priv;

	(void)e;
	if (sp->lines == 0)
		QSB_printf(sp->sb, "Message from %s:\n", sp->name);
	if (sp->maxlines < 0 || sp->lines < sp->maxlines)
		QSB_printf(sp->sb, "%s\n", b);
	sp->lines++;
	return (0);
}

void
QSUB_closefrom(int fd)
{
	QCHECK(fd >= 0);
	// Called between fork and exec of threaded programs: one system call,
	// nothing that allocates or reads /proc.
	if (close_range((unsigned)fd, ~0U, 0) == 0)
		return;
	for (long u = sysconf(_SC_OPEN_MAX) - 1; u >= fd; u--)
		(void)close((int)u);
}

int
QSUB_status(struct qsb *sb, const char *name, int status)
{
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return (0);
	QSB_printf(sb, "Running %s failed", name);
	if (WIFEXITED(status))
		QSB_printf(sb, ", exited with %d", WEXITSTATUS(status));
	if (WIFSIGNALED(status)) {
		QSB_printf(sb, ", signal %d", WTERMSIG(status));
		if (WCOREDUMP(status))
			QSB_cat(sb, ", core dumped");
	}
	QSB_cat(sb, "\n");
	if (WIFEXITED(status))
		return (WEXITSTATUS(status));
	return (2);
}

int
QSUB_run(struct qsb *sb, qsub_func_f *func, void *priv, const char *name,
    int maxlines)
{
	struct qsub_priv sp;
	struct qlu *l;
	int p[2], status, i;
	pid_t pid, r;

	QCHECK_NN(sb);
	QCHECK_NN(func);
	QCHECK_NN(name);
	if (pipe(p) < 0) {
		QSB_printf(sb, "Starting %s: pipe() failed: %s",
		    name, QAS_errtxt(errno));
		return (1);
	}
	QCHECK(p[0] > STDERR_FILENO);
	QCHECK(p[1] > STDERR_FILENO);
	pid = fork();
	if (pid < 0) {
		QSB_printf(sb, "Starting %s: fork() failed: %s",
		    name, QAS_errtxt(errno));
		QCHECK_Z(close(p[0]));
		QCHECK_Z(close(p[1]));
		return (1);
	}
	if (pid == 0) {
		QFIL_null_fd(STDIN_FILENO);
		QCHECK(dup2(p[1], STDOUT_FILENO) == STDOUT_FILENO);
		QCHECK(dup2(p[1], STDERR_FILENO) == STDERR_FILENO);
		QSUB_closefrom(STDERR_FILENO + 1);
		func(priv);
		_exit(4);
	}
	QCHECK_Z(close(p[1]));

	sp.sb = sb;
	sp.name = name;
	sp.maxlines = maxlines;
	sp.lines = 0;
	l = QLU_New(qsub_line, &sp, 8192);
	QMISSING_NN(l);
	do {
		i = QLU_Fd(l, p[0]);
		// A signal to us must not cut the child's report short.
	} while (i == 0 || (i == -1 && errno == EINTR));
	QLU_Destroy(&l);
	QCHECK_Z(close(p[0]));
	if (maxlines >= 0 && sp.lines > maxlines)
		QSB_printf(sb, "[%d lines truncated]\n", sp.lines - maxlines);

	do
		r = waitpid(pid, &status, 0);
	while (r == -1 && errno == EINTR);
	if (r == -1) {
		QSB_printf(sb, "Running %s: waitpid() failed: %s\n",
		    name, QAS_errtxt(errno));
		return (1);
	}
	return (QSUB_status(sb, name, status));
}
