// Child supervision: the manager forks the worker, hands it its descriptors
// and segments, reads its output, pings it, reaps it with the panic it left,
// restarts it, and answers the operators' commands about it.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcls.h"
#include "qev.h"
#include "qfil.h"
#include "qlu.h"
#include "qmgt.h"
#include "qsb.h"
#include "qsc.h"
#include "qstv.h"
#include "qtim.h"

#include "cache/cache_main.h"
#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

// The level of the manager's own command tables.
#define MCH_AUTH	16

enum child_state_e {
	CH_STOPPED = 0,
	CH_STARTING = 1,
	CH_RUNNING = 2,
	CH_STOPPING = 3,
	CH_DIED = 4,
};

// What status prints, in the order of the states.
static const char * const ch_state[] = {
	"stopped",
	"starting",
	"running",
	"stopping",
	"died, (restarting)",
};

static enum child_state_e child_state = CH_STOPPED;
static pid_t child_pid = -1;
// When this worker was first sent SIGQUIT for not answering (0: not yet).
static double child_quit_t;
static int child_cli_fd = -1;
static int child_output = -1;
static struct qlu *child_std_qlu;
static struct qev *ev_listen;
static struct qev *ev_poker;
static char *child_panic;
static const char *whining_child = C_ERR;

int mgt_max_fd;
unsigned mch_cli_fail_count;

// Descriptors the worker keeps, one bit each, grown 1024 at a time.  Plain
// memory: exit handlers that still mark or unmark must find it there.
static uint64_t *fd_map;
static size_t fd_map_bits;

static void mgt_launch_child(struct cli *cli);
static void mgt_reap_child(void);

/*--------------------------------------------------------------------
 * Descriptors the worker inherits.
 */

void
MCH_TrackHighFd(int fd)
{
	QCHECK(fd > 0);
	if (fd > mgt_max_fd)
		mgt_max_fd = fd;
}

void
MCH_Fd_Inherit(int fd, const char *what)
{
	size_t n;
	void *p;

	QCHECK(fd >= 0);
	if ((size_t)fd >= fd_map_bits) {
		n = ((size_t)fd / 1024 + 1) * 1024;
		p = realloc(fd_map, n / 8);
		QCHECK_NN(p);
		fd_map = static_cast<uint64_t *>(p);
		memset(fd_map + fd_map_bits / 64, 0, (n - fd_map_bits) / 8);
		fd_map_bits = n;
	}
	if (what != nullptr) {
		fd_map[fd / 64] |= (uint64_t)1 << (fd % 64);
		if (fd > 0)
			MCH_TrackHighFd(fd);
	} else {
		fd_map[fd / 64] &= ~((uint64_t)1 << (fd % 64));
	}
}

int
mch_fd_marked(int fd)
{
	return (fd >= 0 && (size_t)fd < fd_map_bits &&
	    (fd_map[fd / 64] >> (fd % 64)) & 1);
}

// In the new worker: every open descriptor above the standard three that
// was not marked for it still belongs to the manager (a CLI session, a pid
// file, the manager's segment directory, whatever it opened without telling
// us).  It must not reach the worker as what it is, but its number stays
// taken by /dev/null so the worker is never handed that number by mistake.
// All are walked, not only those up to the highest one tracked: a single
// untracked descriptor must not stop every worker from starting.
void
mch_child_fds(void)
{
	std::vector<int> open_fds;
	struct dirent *de;
	struct rlimit rl;
	int nfd, fd, dfd;
	rlim_t lim;
	DIR *d;

	nfd = open("/dev/null", O_RDWR);
	QCHECK(nfd > 2);
	d = opendir("/proc/self/fd");
	if (d != nullptr) {
		dfd = dirfd(d);
		while ((de = readdir(d)) != nullptr) {
			if (!isdigit((unsigned char)de->d_name[0]))
				continue;
			fd = atoi(de->d_name);
			if (fd > 2 && fd != dfd && fd != nfd)
				open_fds.push_back(fd);
		}
		QCHECK_Z(closedir(d));
	} else {
		// No /proc: ask every number the limit allows.
		QCHECK_Z(getrlimit(RLIMIT_NOFILE, &rl));
		lim = rl.rlim_cur;
		if (lim == RLIM_INFINITY || lim > (rlim_t)INT_MAX)
			lim = (rlim_t)INT_MAX;
		for (fd = 3; (rlim_t)fd < lim; fd++)
			if (fd != nfd && fcntl(fd, F_GETFD) >= 0)
				open_fds.push_back(fd);
	}
	for (int i : open_fds)
		if (!mch_fd_marked(i))
			QCHECK(dup2(nfd, i) == i);
	QCHECK_Z(close(nfd));
}

/*--------------------------------------------------------------------
 * The new worker, between the fork and child_main.
 */

static void __attribute__((__noreturn__))
mch_child(void)
{
	struct rlimit rl;
	const char *p;

	if (QMGT_feature(&mgt_param, FEATURE_NO_COREDUMP)) {
		rl.rlim_cur = 0;
		rl.rlim_max = 0;
		QCHECK_Z(setrlimit(RLIMIT_CORE, &rl));
	}

	QFIL_null_fd(0);
	QCHECK(dup2(heritage.std_fd, 1) == 1);
	QCHECK(dup2(heritage.std_fd, 2) == 2);
	setbuf(stdout, nullptr);
	setbuf(stderr, nullptr);
	printf("Child starts\n");
	closelog();

	mch_child_fds();

	mgt_ProcTitle("Child");
	heritage.cls = mgt_cls;
	p = QSB_data(qident);
	heritage.ident = *p == ',' ? p + 1 : p;
	qext_load();
	STV_Init();
	// Extensions have run their constructors with root's environment;
	// the worker, readable by its user, keeps none of it (QJ_subproc
	// wipes it).
	QJ_subproc(JAIL_SUBPROC_WORKER);
	QJ_worker_cores();
	child_main((int)mgt_param.sigsegv_handler,
	    (size_t)mgt_param.wthread_stacksize);
}

/*--------------------------------------------------------------------
 * The worker's output, its keep-alive and its CLI failures.
 */

// The worker's user chooses these bytes; they reach root's terminal and
// syslog, where an escape would retitle, recolour or forge lines.
static int
child_line(void *priv, const char *b, const char *e)
{
	// Escaped where every message is.
	MGT_Complain(whining_child, "Child (%jd) said %.*s",
	    (intmax_t)(intptr_t)priv, (int)(e - b), b);
	return (0);
}

// Reads once what is there and logs its lines: 1 when it read something,
// -1 when nothing was there (a non-blocking read), 0 at the end of the
// output or on a read error.
static int
child_read_output(void)
{
	int i;

	QCHECK(child_output >= 0);
	QCHECK_NN(child_std_qlu);
	i = QLU_Fd(child_std_qlu, child_output);
	if (i == -1 && (errno == EAGAIN || errno == EINTR))
		return (-1);
	return (i == 0);
}

static int
child_listener(struct qev *e, int what)
{
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	QCHECK(e == ev_listen);
	if ((what & POLLIN) && child_read_output() != 0 && what == POLLIN)
		return (0);
	// The reap stops and frees this event.
	mgt_reap_child();
	return (1);
}

void
MCH_Watch(void)
{
	struct pollfd pfd;

	if (ev_listen == nullptr)
		return;
	pfd.fd = child_output;
	pfd.events = POLLIN;
	pfd.revents = 0;
	if (poll(&pfd, 1, 0) <= 0)
		return;
	if ((pfd.revents & POLLIN) && child_read_output() != 0 &&
	    pfd.revents == POLLIN)
		return;
	// As the listener does: gone, reaped, and started again if so set.
	mgt_reap_child();
}

static int
child_poker(struct qev *e, int what)
{
	unsigned status;
	char *r;

	(void)what;
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	if (child_state != CH_RUNNING) {
		ev_poker = nullptr;
		return (1);
	}
	if (child_pid < 0)
		return (0);
	if (mgt_cli_askchild(&status, &r, "ping\n") == 0 && r != nullptr &&
	    !strncmp(r, "PONG ", 5)) {
		free(r);
		return (0);
	}
	MGT_Complain(C_ERR, "Unexpected reply from ping: %u %s", status,
	    r != nullptr ? r : "");
	free(r);
	// A broken channel has already reported itself.
	if (status != CLIS_COMMS)
		MCH_Cli_Fail();
	return (0);
}

void
MCH_Cli_Fail(void)
{
	int e = errno, i, ke, sig;

	mch_cli_fail_count++;
	if (child_state != CH_STARTING && child_state != CH_RUNNING)
		return;
	if (child_pid <= 0)
		return;
	// A worker that has not gone some time after its quit (stopped, or
	// wedged where it cannot act on the signal) is killed outright, or
	// the manager would go on quitting it and never start another.
	sig = SIGQUIT;
	if (child_quit_t == 0)
		child_quit_t = QTIM_mono();
	else if (QTIM_mono() - child_quit_t > mgt_param.cli_timeout + 1)
		sig = SIGKILL;
	{
		qj_level lvl(JAIL_MASTER_KILL);
		i = kill(child_pid, sig);
		ke = errno;
	}
	if (i == 0 && sig == SIGKILL)
		MGT_Complain(C_ERR,
		    "Child (%jd) not responding to CLI nor quitting, "
		    "killed it with SIGKILL.", (intmax_t)child_pid);
	else if (i == 0)
		MGT_Complain(C_ERR,
		    "Child (%jd) not responding to CLI, killed it.",
		    (intmax_t)child_pid);
	else
		MGT_Complain(C_ERR, "Failed to kill child with PID %jd: %s",
		    (intmax_t)child_pid, strerror(ke));
	errno = e;
}

/*--------------------------------------------------------------------
 * Counters: only the manager writes them, readers run at any time.
 */

#define MCH_COUNT(fld)							\
	do {								\
		if (QSC_C_mgt != nullptr)				\
			(void)__atomic_fetch_add(&QSC_C_mgt->fld, 1,	\
			    __ATOMIC_RELAXED);				\
	} while (0)

/*--------------------------------------------------------------------
 * Launch.
 */

static void
mch_launch_failed(struct cli *cli, unsigned status, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

static void
mch_launch_failed(struct cli *cli, unsigned status, const char *fmt, ...)
{
	struct qsb *sb;
	va_list ap;

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	va_start(ap, fmt);
	(void)QSB_vprintf(sb, fmt, ap);
	va_end(ap);
	QCHECK_Z(QSB_finish(sb));
	MGT_Complain(C_ERR, "%s", QSB_data(sb));
	if (cli != nullptr) {
		QCLI_Out(cli, "%s", QSB_data(sb));
		// A status that cannot stand for a failure is reported as the
		// broken channel it is.
		QCLI_SetResult(cli, status >= 300 && status <= 999 ? status :
		    (unsigned)CLIS_COMMS);
	}
	QSB_destroy(&sb);
}

static void
mgt_launch_child(struct cli *cli)
{
	unsigned u, status;
	double tmo, t0;
	char *r;
	int sp[2], pp[2];
	pid_t pid;

	if (child_state != CH_STOPPED && child_state != CH_DIED)
		return;
	// First, so that a failure has nothing else to undo.
	if (mgt_SHM_ChildNew() != 0) {
		child_state = CH_STOPPED;
		mch_launch_failed(cli, CLIS_CANT, "Child failed on launch: "
		    "no fresh segment directory (see the log)");
		return;
	}
	child_state = CH_STARTING;

	// Close-on-exec: other subprocesses of the manager (compilers) must
	// not hold the worker's channels; the worker itself never execs.
	QCHECK_Z(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp));
	QCHECK(sp[0] > 2 && sp[1] > 2);
	heritage.cli_fd = sp[0];
	MCH_Fd_Inherit(heritage.cli_fd, "cli_fd");
	child_cli_fd = sp[1];
	MCH_TrackHighFd(child_cli_fd);

	QCHECK_Z(pipe2(pp, O_CLOEXEC));
	QCHECK(pp[0] > 2 && pp[1] > 2);
	heritage.std_fd = pp[1];
	child_output = pp[0];
	// Read from the listener and from MCH_Watch: one may find empty what
	// the other found readable, and must not block on it.
	(void)QFIL_nonblocking(child_output);
	MCH_TrackHighFd(pp[0]);
	MCH_TrackHighFd(pp[1]);

	QJ_master(JAIL_MASTER_SYSTEM);
	pid = fork();
	if (pid < 0) {
		QJ_master(JAIL_MASTER_LOW);
		perror("Could not fork child");
		exit(1);
	}
	if (pid == 0)
		mch_child();
	QJ_master(JAIL_MASTER_LOW);

	QCHECK(pid > 1);
	MGT_Complain(C_DEBUG, "Child (%jd) Started", (intmax_t)pid);
	MCH_COUNT(child_start);

	QCHECK_Z(close(heritage.std_fd));
	heritage.std_fd = -1;
	MCH_Fd_Inherit(heritage.cli_fd, nullptr);
	QCHECK_Z(close(heritage.cli_fd));
	heritage.cli_fd = -1;

	child_std_qlu = QLU_New(child_line, (void *)(intptr_t)pid, 0);
	QCHECK_NN(child_std_qlu);

	tmo = mgt_param.cli_timeout;
	if (mgt_param.startup_timeout > tmo)
		tmo = mgt_param.startup_timeout;
	t0 = QTIM_mono();
	u = mgt_cli_start_child(child_cli_fd, tmo);

	if (u != CLIS_OK) {
		// Whatever the worker said instead of its greeting, it is not
		// ready: it goes, and the manager stays.
		if (QTIM_mono() - t0 < tmo)
			mch_launch_failed(cli, u, "Child failed on launch ");
		else if (mgt_param.startup_timeout < mgt_param.cli_timeout)
			mch_launch_failed(cli, u, "Child failed on launch "
			    "within %s_timeout=%.2fs%s", "cli", tmo,
			    " (tip: set startup_timeout)");
		else
			mch_launch_failed(cli, u, "Child failed on launch "
			    "within %s_timeout=%.2fs%s", "startup", tmo, "");
		child_pid = pid;
	child_quit_t = 0;
		{
			qj_level lvl(JAIL_MASTER_KILL);
			(void)kill(child_pid, SIGQUIT);
		}
		mgt_reap_child();
		child_state = CH_STOPPED;
		return;
	}

	fprintf(stderr, "Child launched OK\n");
	whining_child = C_INFO;

	ev_listen = MGT_EvStart("Child listener", child_output, POLLIN, 0,
	    child_listener, nullptr);

	if (mgt_param.ping_interval > 0) {
		ev_poker = MGT_EvStart("child poker", -1, 0,
		    mgt_param.ping_interval, child_poker, nullptr);
	}

	child_pid = pid;
	child_quit_t = 0;

	if (mgt_push_qcls(cli, &status, &r)) {
		mch_launch_failed(cli, status,
		    "Child (%jd) Pushing qcls failed:\n%s", (intmax_t)pid,
		    r != nullptr ? r : "");
	} else {
		free(r);
		r = nullptr;
		if (mgt_cli_askchild(&status, &r, "start\n") == 0) {
			free(r);
			child_state = CH_RUNNING;
			return;
		}
		mch_launch_failed(cli, status,
		    "Child (%jd) Acceptor start failed:\n%s", (intmax_t)pid,
		    r != nullptr ? r : "");
	}
	free(r);
	if (child_state == CH_STARTING || child_state == CH_RUNNING) {
		child_state = CH_STOPPING;
		MGT_Complain(C_DEBUG, "Stopping Child");
		mgt_reap_child();
	}
}

/*--------------------------------------------------------------------
 * Reap.
 */

// Waits up to secs (in steps of 0.1 s) for the worker, reading its output
// meanwhile; its pid when it has gone, 0 when not.
static pid_t
mch_wait(double secs, int *status)
{
	pid_t r;
	double n;
	int i;

	for (n = 0; n < secs * 10; n++) {
		// A worker blocked on a full pipe would never end; one that
		// writes without end must not keep us here either.
		for (i = 0; i < 64 && child_read_output() > 0; i++)
			continue;
		r = waitpid(child_pid, status, WNOHANG);
		if (r == child_pid)
			return (r);
		if (r < 0 && errno == EINTR)
			continue;
		QCHECK(r == 0);
		QTIM_sleep(0.1);
	}
	return (0);
}

static void
mch_kill(int sig)
{
	qj_level lvl(JAIL_MASTER_KILL);
	(void)kill(child_pid, sig);
}

static void
mch_keep_panic(void)
{
	char when[QTIM_FORMAT_SIZE];
	struct qsb *sb;
	size_t len;

	if (heritage.panic_str == nullptr || heritage.panic_str[0] == '\0')
		return;
	free(child_panic);
	child_panic = nullptr;
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	QTIM_format(QTIM_real(), when);
	QSB_printf(sb, "Panic at: %s\n", when);
	// The worker may have died half-way through its report.
	len = strnlen(heritage.panic_str, (size_t)heritage.panic_str_len);
	QSB_quote(sb, heritage.panic_str, (ssize_t)len, QSB_QUOTE_NONL);
	QCHECK_Z(QSB_finish(sb));
	child_panic = strdup(QSB_data(sb));
	QCHECK_NN(child_panic);
	QSB_destroy(&sb);
	MGT_Complain(C_ERR, "Child (%jd) %s", (intmax_t)child_pid,
	    child_panic);
	MCH_COUNT(child_panic);
}

static void
mgt_reap_child(void)
{
	struct qsb *sb;
	int status = 0, i;
	pid_t r;

	QCHECK(child_pid > 0);

	mgt_cli_stop_child();
	if (child_cli_fd >= 0) {
		QCHECK_Z(close(child_cli_fd));
		child_cli_fd = -1;
	}
	if (ev_poker != nullptr) {
		QEV_Stop(mgt_evb, ev_poker);
		free(ev_poker);
		ev_poker = nullptr;
	}
	if (ev_listen != nullptr) {
		QEV_Stop(mgt_evb, ev_listen);
		free(ev_listen);
		ev_listen = nullptr;
	}

	(void)QFIL_nonblocking(child_output);

	sb = QSB_new_auto();
	QCHECK_NN(sb);
	r = mch_wait(mgt_param.cli_timeout, &status);
	if (r == 0) {
		QSB_printf(sb, "Child (%jd) not dying (waitpid = %jd), "
		    "killing\n", (intmax_t)child_pid, (intmax_t)r);
		mch_kill(SIGQUIT);
		// The quit makes a panic report; a worker too far gone for
		// that must still not keep the manager waiting for ever.
		r = mch_wait(mgt_param.cli_timeout + 1, &status);
		if (r == 0) {
			mch_kill(SIGKILL);
			do
				r = waitpid(child_pid, &status, 0);
			while (r < 0 && errno == EINTR);
			QCHECK(r == child_pid);
		}
	}

	QSB_printf(sb, "Child (%jd) %s", (intmax_t)child_pid,
	    status ? "died" : "ended");
	if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
		QSB_printf(sb, " status=%d", WEXITSTATUS(status));
		exit_status |= 0x20;
		if (WEXITSTATUS(status) == 1)
			MCH_COUNT(child_exit);
		else
			MCH_COUNT(child_stop);
	}
	if (WIFSIGNALED(status)) {
		QSB_printf(sb, " signal=%d", WTERMSIG(status));
		exit_status |= 0x40;
		MCH_COUNT(child_died);
	}
	if (WIFSIGNALED(status) && WCOREDUMP(status)) {
		QSB_cat(sb, " (core dumped)");
		MCH_COUNT(child_dump);
		if (!QMGT_feature(&mgt_param, FEATURE_NO_COREDUMP))
			exit_status |= 0x80;
	}
	QCHECK_Z(QSB_finish(sb));
	MGT_Complain(status ? C_ERR : C_INFO, "%s", QSB_data(sb));
	QSB_destroy(&sb);

	mch_keep_panic();

	mgt_SHM_ChildDestroy();

	if (child_state == CH_RUNNING)
		child_state = CH_DIED;

	// Only what is there, and not for ever: a descendant of the worker
	// may still hold the pipe open.
	for (i = 0; i < 1024 && child_read_output() > 0; i++)
		continue;
	QCHECK_Z(close(child_output));
	child_output = -1;
	QLU_Destroy(&child_std_qlu);
	child_pid = -1;
	MGT_Complain(C_DEBUG, "Child cleanup complete");

	for (i = 0; MAC_reopen_sockets() != 0; i++) {
		if (i == 2) {
			MGT_Complain(C_ERR,
			    "Could not reopen listening sockets. Exiting.");
			exit(1);
		}
		QTIM_sleep(1.0);
	}

	if (child_state == CH_DIED && mgt_param.auto_restart)
		mgt_launch_child(nullptr);
	else if (child_state == CH_DIED || child_state == CH_STOPPING)
		child_state = CH_STOPPED;
}

/*--------------------------------------------------------------------
 * What the rest of the manager calls.
 */

int
MCH_Running(void)
{
	return (child_pid > 0);
}

int
MCH_Start_Child(void)
{
	mgt_launch_child(nullptr);
	return (child_state == CH_RUNNING ? 0 : 2);
}

void
MCH_Stop_Child(void)
{
	if (child_state != CH_STARTING && child_state != CH_RUNNING)
		return;
	if (child_pid <= 0)
		return;
	child_state = CH_STOPPING;
	MGT_Complain(C_DEBUG, "Stopping Child");
	mgt_reap_child();
}

/*--------------------------------------------------------------------
 * Commands.
 */

static void
mch_cli_server_status(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	(void)priv;
	QCLI_Out(cli, "Child in state %s", ch_state[child_state]);
}

static void
mch_cli_server_status_json(struct cli *cli, const char * const *av,
    void *priv)
{
	(void)priv;
	QCLI_JSON_begin(cli, 2, av);
	QCLI_Out(cli, ", ");
	QCLI_JSON_str(cli, ch_state[child_state]);
	QCLI_JSON_end(cli);
}

static void
mch_cli_server_start(struct cli *cli, const char * const *av, void *priv)
{
	const char *reason;

	(void)av;
	(void)priv;
	if (child_state != CH_STOPPED) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli, "Child in state %s", ch_state[child_state]);
		return;
	}
	reason = mgt_has_qcl();
	if (reason != nullptr) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli, "%s", reason);
		return;
	}
	mgt_launch_child(cli);
}

static void
mch_cli_server_stop(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	(void)priv;
	if (child_state != CH_RUNNING) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli, "Child in state %s", ch_state[child_state]);
		return;
	}
	child_state = CH_STOPPING;
	MGT_Complain(C_DEBUG, "Stopping Child");
	mgt_reap_child();
}

static void
mch_pid(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	(void)priv;
	QCLI_Out(cli, "Master: %10jd\n", (intmax_t)heritage.mgt_pid);
	if (child_pid > 0)
		QCLI_Out(cli, "Worker: %10jd\n", (intmax_t)child_pid);
}

static void
mch_pid_json(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	QCLI_JSON_begin(cli, 2, av);
	QCLI_Out(cli, ",\n  {\"master\": %jd", (intmax_t)heritage.mgt_pid);
	if (child_pid > 0)
		QCLI_Out(cli, ", \"worker\": %jd", (intmax_t)child_pid);
	QCLI_Out(cli, "}");
	QCLI_JSON_end(cli);
}

static void
mch_cli_panic_show(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	(void)priv;
	if (child_panic == nullptr) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli,
		    "Child has not panicked or panic has been cleared");
		return;
	}
	QCLI_Out(cli, "%s\n", child_panic);
}

static void
mch_cli_panic_show_json(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	if (child_panic == nullptr) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli,
		    "Child has not panicked or panic has been cleared");
		return;
	}
	QCLI_JSON_begin(cli, 2, av);
	QCLI_Out(cli, ",\n");
	QCLI_JSON_str(cli, child_panic);
	QCLI_JSON_end(cli);
}

static void
mch_cli_panic_clear(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	if (av[2] != nullptr && strcmp(av[2], "-z")) {
		QCLI_SetResult(cli, CLIS_PARAM);
		QCLI_Out(cli, "Unknown parameter \"%s\".", av[2]);
		return;
	}
	if (av[2] != nullptr) {
		if (QSC_C_mgt != nullptr)
			__atomic_store_n(&QSC_C_mgt->child_panic, 0,
			    __ATOMIC_RELAXED);
	} else if (child_panic == nullptr) {
		QCLI_SetResult(cli, CLIS_CANT);
		QCLI_Out(cli, "No panic to clear");
		return;
	}
	free(child_panic);
	child_panic = nullptr;
}

static struct cli_proto cli_mch[] = {
	{ CLICMD_SERVER_STATUS, "", mch_cli_server_status,
	    mch_cli_server_status_json, nullptr, 0, {} },
	{ CLICMD_SERVER_START, "", mch_cli_server_start, nullptr, nullptr, 0,
	    {} },
	{ CLICMD_SERVER_STOP, "", mch_cli_server_stop, nullptr, nullptr, 0,
	    {} },
	{ CLICMD_PANIC_SHOW, "", mch_cli_panic_show, mch_cli_panic_show_json,
	    nullptr, 0, {} },
	{ CLICMD_PANIC_CLEAR, "", mch_cli_panic_clear, nullptr, nullptr, 0,
	    {} },
	{ CLICMD_PID, "", mch_pid, mch_pid_json, nullptr, 0, {} },
	{ nullptr, nullptr, nullptr, nullptr, nullptr, 0, {} }
};

void
MCH_Init(void)
{
	QCHECK_NN(mgt_cls);
	QCLS_AddFunc(mgt_cls, MCH_AUTH, cli_mch);
}
