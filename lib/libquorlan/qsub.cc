// Subprocess runner: a function run in a forked child, its output collected
// as a report, its end turned into a result code and a readable line.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qlu.h"
#include "qsb.h"
#include "qsub.h"
#include "qtim.h"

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

// Reads what is in the pipe, a bounded number of times (a child that
// writes without end must not keep the caller from its clock): 1 once the
// pipe has ended or failed, -1 when it is empty for now, 0 when there may
// be more.
static int
qsub_drain(struct qlu *l, int fd)
{
	int i, n;

	for (n = 0; n < 64; n++) {
		i = QLU_Fd(l, fd);
		if (i == 0)
			continue;
		if (i == -1 && errno == EINTR)
			continue;
		if (i == -1 && errno == EAGAIN)
			return (-1);
		return (1);
	}
	return (0);
}

// Reads a bounded child's report until the child has ended (its report is
// what the pipe holds then; a descendant left holding the pipe adds
// nothing) or the time has run out: 1 for the latter. The child is not
// reaped, so its id still names its group when the caller signals that.
// waitf, when given, is called after every step.
static int
qsub_read_bounded(struct qlu *l, int fd, pid_t pid, double tmo,
    qsub_wait_f *waitf, void *wait_priv)
{
	struct pollfd pfd;
	siginfo_t si;
	double now, end;
	int i, ms, eof = 0;

	(void)QFIL_nonblocking(fd);
	end = QTIM_mono() + tmo;
	while (1) {
		now = QTIM_mono();
		if (now >= end)
			return (1);
		// Short steps: the child's end is seen without the pipe's.
		ms = (int)ceil((end - now) * 1e3);
		if (ms > (eof ? 10 : 100))
			ms = eof ? 10 : 100;
		pfd.fd = eof ? -1 : fd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		i = poll(&pfd, 1, ms);
		if (i > 0 && !eof)
			eof = qsub_drain(l, fd) == 1;
		if (waitf != NULL)
			waitf(wait_priv);
		memset(&si, 0, sizeof si);
		if (waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG |
		    WNOWAIT) == 0 && si.si_pid == pid) {
			// What it wrote before it went is in the pipe now.
			for (i = 0; !eof && i < 64; i++)
				if (qsub_drain(l, fd) != 0)
					break;
			return (0);
		}
	}
}

// Forks the child that runs func(priv) with its output on the pipe p,
// in a process group of its own when group is set, so that what it starts
// goes with it; closes the pipe's write end in the parent.  The pid, or -1
// with errno set.
//
// Returns only once the child has closed what it inherited: until then it
// holds every descriptor of the caller's, a listening socket the caller
// is about to close and bind afresh among them, and on a busy or single
// CPU it may not run for a while.  The end of a pipe only the child holds
// open, closed with the rest, says when.
static pid_t
qsub_fork(qsub_func_f *func, void *priv, const int *p, int group)
{
	int h[2];
	ssize_t n;
	pid_t pid;
	char c;
	int e;

	QCHECK_Z(pipe2(h, O_CLOEXEC));
	QCHECK(h[0] > STDERR_FILENO);
	QCHECK(h[1] > STDERR_FILENO);
	pid = fork();
	if (pid == 0) {
		if (group)
			(void)setpgid(0, 0);
		QFIL_null_fd(STDIN_FILENO);
		QCHECK(dup2(p[1], STDOUT_FILENO) == STDOUT_FILENO);
		QCHECK(dup2(p[1], STDERR_FILENO) == STDERR_FILENO);
		QSUB_closefrom(STDERR_FILENO + 1);
		func(priv);
		_exit(4);
	}
	e = errno;
	QCHECK_Z(close(h[1]));
	if (pid > 0) {
		do
			n = read(h[0], &c, 1);
		while (n < 0 && errno == EINTR);
		QCHECK(n == 0);
	}
	QCHECK_Z(close(h[0]));
	QCHECK_Z(close(p[1]));
	// Both sides set the group: whichever comes first, no signal to the
	// group can miss the child.
	if (pid > 0 && group)
		(void)setpgid(pid, pid);
	errno = e;
	return (pid);
}

pid_t
QSUB_Start(qsub_func_f *func, void *priv, int *fdp)
{
	int p[2];
	pid_t pid;

	QCHECK_NN(func);
	QCHECK_NN(fdp);
	*fdp = -1;
	// Close-on-exec: no other subprocess of the caller holds it open.
	if (pipe2(p, O_CLOEXEC) < 0)
		return (-1);
	QCHECK(p[0] > STDERR_FILENO);
	QCHECK(p[1] > STDERR_FILENO);
	pid = qsub_fork(func, priv, p, 1);
	if (pid < 0) {
		QCHECK_Z(close(p[0]));
		return (-1);
	}
	(void)QFIL_nonblocking(p[0]);
	*fdp = p[0];
	return (pid);
}

int
QSUB_run_wait(struct qsb *sb, qsub_func_f *func, void *priv, const char *name,
    int maxlines, double tmo, const char *tmo_name, qsub_wait_f *waitf,
    void *wait_priv)
{
	struct qsub_priv sp;
	struct qlu *l;
	int p[2], status = 0, i, late = 0;
	pid_t pid, r;

	QCHECK_NN(sb);
	QCHECK_NN(func);
	QCHECK_NN(name);
	QCHECK(waitf == NULL || tmo > 0);
	if (pipe(p) < 0) {
		QSB_printf(sb, "Starting %s: pipe() failed: %s",
		    name, QAS_errtxt(errno));
		return (1);
	}
	QCHECK(p[0] > STDERR_FILENO);
	QCHECK(p[1] > STDERR_FILENO);
	pid = qsub_fork(func, priv, p, tmo > 0);
	if (pid < 0) {
		QSB_printf(sb, "Starting %s: fork() failed: %s",
		    name, QAS_errtxt(errno));
		QCHECK_Z(close(p[0]));
		return (1);
	}

	sp.sb = sb;
	sp.name = name;
	sp.maxlines = maxlines;
	sp.lines = 0;
	l = QLU_New(qsub_line, &sp, 8192);
	QMISSING_NN(l);
	if (tmo > 0) {
		late = qsub_read_bounded(l, p[0], pid, tmo, waitf,
		    wait_priv);
	} else {
		do {
			i = QLU_Fd(l, p[0]);
			// A signal to us must not cut the child's report short.
		} while (i == 0 || (i == -1 && errno == EINTR));
	}
	QLU_Destroy(&l);
	QCHECK_Z(close(p[0]));
	if (maxlines >= 0 && sp.lines > maxlines)
		QSB_printf(sb, "[%d lines truncated]\n", sp.lines - maxlines);

	// Late, or gone with something of its left behind: the group goes
	// (the child, not yet reaped, still holds its id).
	if (tmo > 0)
		(void)kill(-pid, SIGKILL);
	do
		r = waitpid(pid, &status, 0);
	while (r == -1 && errno == EINTR);
	if (r == -1) {
		QSB_printf(sb, "Running %s: waitpid() failed: %s\n",
		    name, QAS_errtxt(errno));
		return (1);
	}
	if (late) {
		QSB_printf(sb, "Running %s failed: not done within %s "
		    "(%.3f s), killed\n", name,
		    tmo_name != NULL ? tmo_name : "the time allowed", tmo);
		return (2);
	}
	return (QSUB_status(sb, name, status));
}

int
QSUB_run_tmo(struct qsb *sb, qsub_func_f *func, void *priv, const char *name,
    int maxlines, double tmo, const char *tmo_name)
{
	return (QSUB_run_wait(sb, func, priv, name, maxlines, tmo, tmo_name,
	    NULL, NULL));
}

int
QSUB_run(struct qsb *sb, qsub_func_f *func, void *priv, const char *name,
    int maxlines)
{
	return (QSUB_run_tmo(sb, func, priv, name, maxlines, 0, NULL));
}
