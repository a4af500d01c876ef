// HAProxy instances: a configuration written into the instance's directory,
// a listening socket handed over for every "fd@${NAME}" in it, the program
// started through the shell with every path single-quoted, its pid file
// followed, its CLIs driven by a small script language, and escalating
// signals to stop it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "qfil.h"
#include "qpf.h"
#include "qre.h"
#include "qsub.h"
#include "qtc.h"
#include "qtc_child.h"
#include "qtc_http.h"
#include "qtcp.h"

namespace {

// Runs HAProxy processes for test scripts, from configuration text to a checked exit. cmd_haproxy
// finds or creates the named instance and applies its arguments in order. haproxy_store_conf opens
// listening sockets and expands the text; haproxy_start writes the file, forks and hands the
// sockets over; a thread records the output; haproxy_wait runs the CLI scripts, signals the
// process and reaps it. Sockets belong to the instance until it is deleted, so their ports stay
// the same over restarts. The output thread reports the end of output to the waiting thread
// through its_dead_jim.
struct haproxy_cli {
	uint32_t		magic;
#define HAPROXY_CLI_MAGIC	0xb09a4ed8
	struct qtclog		*vl;
	char			running;
	// An owned copy of the script; null means there is nothing to run.
	char			*spec;
	int			sock;
	// Holds a macro reference and not an address; cli_connect expands it.
	char			connect[256];
	pthread_t		tp;
	size_t			txbuf_sz;
	char			*txbuf;
	size_t			rxbuf_sz;
	char			*rxbuf;
	double			timeout;
};

// A socket handed to HAProxy: name is the variable used in the configuration and value the
// descriptor number as text. The strings and the socket belong to the instance until
// haproxy_delete.
struct envar {
	char			*name;
	char			*value;
	int			fd;	/* the socket it names */
};

struct haproxy {
	uint32_t		magic;
#define HAPROXY_MAGIC		0x8a45cf75
	char			*name;
	struct qtclog		*vl;
	struct haproxy		*next;

	char			*filename;
	struct qsb		*args;
	int			opt_worker;
	int			opt_mcli;
	int			opt_daemon;
	int			opt_check_mode;
	char			*pid_fn;
	// The process to signal: 0 before the first start and -1 after a wait. In daemon mode it
	// becomes the number from the PID file, while ppid stays the forked child that has to be
	// reaped.
	pid_t			pid;
	pid_t			ppid;
	// Slot 0 reads the process's output and slot 1 is the writing end of its standard input; the
	// other two stay -1.
	int			fds[4];
	char			*cfg_fn;
	struct qsb		*cfg_qsb;
	pthread_t		tp;
	int			expect_exit;
	int			expect_signal;
	// Written by the output thread and read in haproxy_wait, hence atomic.
	std::atomic<int>	its_dead_jim;
	char			*cli_fn;
	struct haproxy_cli	*cli;
	struct haproxy_cli	*mcli;
	char			*workdir;
	// Collects the output during a configuration check and is null otherwise.
	struct qsb		*msgs;
	char			closed_sock[256];
	std::vector<envar>	*envars;
	// Opened by the first start that needs it and reused by later ones; -1 until then.
	int			mcli_fd;
};

// Kept in order of creation, which is also the order of teardown.
struct haproxy *haproxies;

/* Text helpers -------------------------------------------------------*/

// s in single quotes for the shell: nothing in it is expanded.
void
shell_quote(struct qsb *q, const char *s)
{
	// A quote in the text closes the string, adds an escaped quote and opens it again, so it's
	// becomes 'it'\''s'.
	QSB_putc(q, '\'');
	for (; *s != '\0'; s++) {
		if (*s == '\'')
			QSB_cat(q, "'\\''");
		else
			QSB_putc(q, *s);
	}
	QSB_putc(q, '\'');
}

void
define_sock(struct qtclog *vl, const char *pfx, int sock)
{
	char abuf[64], pbuf[16];

	QTCP_myname(sock, abuf, sizeof abuf, pbuf, sizeof pbuf);
	macro_def(vl, pfx, "addr", "%s", abuf);
	macro_def(vl, pfx, "port", "%s", pbuf);
	// A colon marks an IPv6 address, which needs brackets to keep it apart from the port, as in
	// [::1]:80.
	if (strchr(abuf, ':') == nullptr)
		macro_def(vl, pfx, "sock", "%s:%s", abuf, pbuf);
	else
		macro_def(vl, pfx, "sock", "[%s]:%s", abuf, pbuf);
}

// Has to drop the same names that define_sock sets.
void
undefine_sock(struct qtclog *vl, const char *pfx)
{
	macro_undef(vl, pfx, "addr");
	macro_undef(vl, pfx, "port");
	macro_undef(vl, pfx, "sock");
}

/* CLI clients --------------------------------------------------------*/

void
cli_close(struct haproxy_cli *c)
{
	// A closed client has sock at -1, so a repeated call does nothing and the next send connects
	// anew.
	if (c->sock < 0)
		return;
	qtc_log(c->vl, 3, "CLI closing fd %d", c->sock);
	QCHECK_Z(close(c->sock));
	c->sock = -1;
}

void
cli_connect(struct haproxy_cli *c)
{
	char abuf[64], pbuf[16], hbuf[64], hpbuf[16];
	const char *err;
	struct qsb *q;

	// Expanded here and not in cli_new, because the socket macro is defined later, by
	// haproxy_store_conf or haproxy_start.
	q = macro_expand(c->vl, c->connect);
	if (q == nullptr)
		qtc_fatal(c->vl, "CLI cannot expand %s", c->connect);
	qtc_qsb_holder qh{ q };
	c->sock = QTCP_open(QSB_data(q), nullptr, 10.0, &err);
	if (c->sock < 0)
		qtc_fatal(c->vl, "CLI failed to open %s: %s", QSB_data(q),
		    err != nullptr ? err : strerror(errno));
	QTCP_myname(c->sock, abuf, sizeof abuf, pbuf, sizeof pbuf);
	QTCP_hisname(c->sock, hbuf, sizeof hbuf, hpbuf, sizeof hpbuf);
	qtc_log(c->vl, 3, "CLI connected fd %d from %s %s to %s", c->sock,
	    abuf, pbuf, QSB_data(q));
	QTCP_blocking(c->sock);
}

// Sends one line and shuts the writing side, so the peer sees the end of input and a connection
// carries a single send. An expect in between closes the socket, which makes the next send
// reconnect.
void
cmd_haproxy_cli_send(char *const *av, void *priv, struct qtclog *vl)
{
	struct haproxy_cli *c = static_cast<struct haproxy_cli *>(priv);
	size_t l;
	ssize_t w;

	QCHECK_OBJ_NN(c, HAPROXY_CLI_MAGIC);
	if (av[1] == nullptr || av[2] != nullptr)
		qtc_fatal(vl, "CLI send needs exactly one argument");
	if (c->sock < 0)
		cli_connect(c);
	l = strlen(av[1]);
	// Leaves room for the newline and one spare byte.
	if (l + 2 > c->txbuf_sz)
		qtc_fatal(vl, "CLI send: text too long (%zu)", l);
	memcpy(c->txbuf, av[1], l);
	c->txbuf[l++] = '\n';
	qtc_dump(vl, 4, "CLI send", c->txbuf, (int)l);
	w = write(c->sock, c->txbuf, l);
	if (w != (ssize_t)l)
		qtc_fatal(vl, "CLI fd %d send error %s", c->sock,
		    w < 0 ? strerror(errno) : "short write");
	qtc_log(vl, 3, "CLI shutting fd %d", c->sock);
	if (shutdown(c->sock, SHUT_WR) != 0)
		qtc_fatal(vl, "Shutdown failed: %s", strerror(errno));
}

// Reads the answer up to the peer's close, closes the socket and then matches the pattern. An
// answer that is empty or lacks a final newline fails, even if the pattern would fit it.
void
cmd_haproxy_cli_expect(char *const *av, void *priv, struct qtclog *vl)
{
	struct haproxy_cli *c = static_cast<struct haproxy_cli *>(priv);
	char etxt[128];
	size_t have = 0;
	struct pollfd pfd;
	ssize_t r = 0;
	int eo, m;

	QCHECK_OBJ_NN(c, HAPROXY_CLI_MAGIC);
	if (av[1] == nullptr || av[2] == nullptr || av[3] != nullptr)
		qtc_fatal(vl, "CLI expect needs an operator and a pattern");
	if (strcmp(av[1], "~") && strcmp(av[1], "!~"))
		qtc_fatal(vl, "CLI expect: unknown operator %s", av[1]);
	if (c->sock < 0)
		qtc_fatal(vl, "CLI expect without a connection (send first)");

	// Until the peer closes; polled so that a failed test ends it.
	while (have < c->rxbuf_sz - 1 && !qtc_error && !qtc_stop) {
		pfd.fd = c->sock;
		pfd.events = POLLIN;
		pfd.revents = 0;
		r = poll(&pfd, 1, 100);
		if (r == 0 || (r < 0 && errno == EINTR))
			continue;
		// One byte of the buffer stays free for the NUL written after the loop.
		r = read(c->sock, c->rxbuf + have,
		    std::min(c->rxbuf_sz - 1 - have, (size_t)16384));
		if (r < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (r < 0)
			qtc_fatal(vl, "CLI fd %d recv() failed (%s)", c->sock,
			    strerror(errno));
		if (r == 0)
			break;
		have += (size_t)r;
	}
	c->rxbuf[have] = '\0';
	if (r != 0 || have == 0 || c->rxbuf[have - 1] != '\n')
		qtc_fatal(vl, "CLI rx timeout (fd: %d %.3fs ret: %zd)",
		    c->sock, c->timeout, r);
	qtc_log(vl, 4, "CLI connection normally closed");
	cli_close(c);
	qtc_dump(vl, 4, "CLI recv", c->rxbuf, (int)have);

	m = qtc_re_holds(av[1], av[2], c->rxbuf, have, etxt, sizeof etxt,
	    &eo);
	if (m == -1)
		qtc_fatal(vl, "CLI regexp error: '%s' (@%d) (%s)", etxt, eo,
		    av[2]);
	if (m == 0)
		qtc_fatal(vl, "CLI expect failed %s \"%s\"", av[1], av[2]);
	qtc_log(vl, 4, "CLI expect match %s \"%s\"", av[1], av[2]);
}

const struct cmds haproxy_cli_cmds[] = {
	{ "send", cmd_haproxy_cli_send },
	{ "expect", cmd_haproxy_cli_expect },
	{ nullptr, nullptr },
};

// For the instance h1 and "cli", connect becomes ${h1_cli_sock}, which matches the prefix
// haproxy_store_conf builds for fd@${cli}. The command table is attached to the log handle that
// cli_thread passes to parse_string.
struct haproxy_cli *
cli_new(const char *name, const char *which)
{
	struct haproxy_cli *c;

	c = static_cast<struct haproxy_cli *>(calloc(1, sizeof *c));
	QCHECK_NN(c);
	c->magic = HAPROXY_CLI_MAGIC;
	c->vl = qtc_logopen("%s", name);
	qtc_log_set_cmd(c->vl, haproxy_cli_cmds);
	c->sock = -1;
	QCHECK((size_t)snprintf(c->connect, sizeof c->connect, "${%s_%s_sock}",
	    name, which) < sizeof c->connect);
	c->txbuf_sz = c->rxbuf_sz = 2048 * 1024;
	c->txbuf = static_cast<char *>(malloc(c->txbuf_sz));
	c->rxbuf = static_cast<char *>(malloc(c->rxbuf_sz));
	QCHECK_NN(c->txbuf);
	QCHECK_NN(c->rxbuf);
	return (c);
}

void
cli_delete(struct haproxy_cli **cp)
{
	struct haproxy_cli *c = *cp;

	*cp = nullptr;
	QCHECK_OBJ_NN(c, HAPROXY_CLI_MAGIC);
	if (c->sock >= 0)
		QCHECK_Z(close(c->sock));
	qtc_logclose(c->vl);
	free(c->spec);
	free(c->txbuf);
	free(c->rxbuf);
	c->magic = 0;
	free(c);
}

void *
cli_thread(void *priv)
{
	struct haproxy_cli *c = static_cast<struct haproxy_cli *>(priv);

	QCHECK_OBJ_NN(c, HAPROXY_CLI_MAGIC);
	// Connecting ahead of the script lets it begin with expect, which refuses to run without a
	// connection.
	cli_connect(c);
	parse_string(c->vl, c, c->spec);
	qtc_log(c->vl, 2, "CLI ending");
	cli_close(c);
	return (nullptr);
}

// The script gets a thread of its own, but the join follows at once, so the caller is blocked
// until the script has ended.
void
cli_run(struct haproxy_cli *c)
{
	void *res;

	qtc_log(c->vl, 2, "CLI starting");
	c->running = 1;
	QPTOK(pthread_create(&c->tp, nullptr, cli_thread, c));
	qtc_log(c->vl, 2, "CLI waiting");
	QPTOK(pthread_join(c->tp, &res));
	c->running = 0;
	if (res != nullptr && res != PTHREAD_CANCELED)
		qtc_fatal(c->vl, "CLI returned \"%s\"",
		    static_cast<const char *>(res));
}

/* Configuration ------------------------------------------------------*/

void
haproxy_store_conf(struct haproxy *h, const char *cfg, int want_backends)
{
	// Builds the full text, opens a listener for each new fd@${NAME} and then expands macros.
	// Expansion comes last so that the text can refer to a socket created here, such as
	// ${h1_fe_sock} for fd@${fe}. The result replaces an earlier configuration, while the sockets
	// of that one are kept.
	struct qsb *q;
	const char *p, *e;
	char *nm, pfx[256];
	const char *err;
	int sock;

	q = QSB_new_auto();
	QCHECK_NN(q);
	// The stats socket is named relative to the instance's directory,
	// where HAProxy runs: HAProxy expands "$" even inside quotes, and
	// the directory's path may hold one.
	QSB_printf(q, "    global\n\tstats socket \"unix@%s\" level admin "
	    "mode 600\n", "stats.sock");
	// This listener is the one that the instance's "cli" client connects to; the loop below opens
	// it like the others.
	QSB_cat(q, "    stats socket \"fd@${cli}\" level admin\n");
	QSB_cat(q, cfg);
	if (want_backends)
		cmd_server_gen_haproxy_conf(q);
	QCHECK_Z(QSB_finish(q));
	qtc_qsb_holder qh{ q };

	for (p = QSB_data(q); (p = strstr(p, "fd@${")) != nullptr; p = e) {
		// Skips the five characters of the marker, so that p and e enclose the name.
		p += 5;
		e = strchr(p, '}');
		if (e == nullptr)
			break;
		nm = strndup(p, (size_t)(e - p));
		QCHECK_NN(nm);
		bool seen = false;
		// A name met before, in this text or an earlier one, keeps its socket and port.
		for (const auto &v : *h->envars)
			if (!strcmp(v.name, nm))
				seen = true;
		if (seen) {
			free(nm);
			continue;
		}
		// Port 0 lets the kernel choose. The socket stays open from here on, so the port is still
		// held when HAProxy starts.
		sock = QTCP_listen_on("127.0.0.1:0", nullptr, 100, &err);
		if (sock < 0) {
			free(nm);
			qtc_fatal(h->vl, "Create listen socket failed: %s",
			    err != nullptr ? err : strerror(errno));
		}
		QCHECK((size_t)snprintf(pfx, sizeof pfx, "%s_%s", h->name,
		    nm) < sizeof pfx);
		define_sock(h->vl, pfx, sock);
		envar v;
		v.name = nm;
		// haproxy_start puts this into the environment: with the socket on descriptor 7, the
		// variable fe holds "7" and HAProxy reads fd@${fe} as fd@7.
		QCHECK(asprintf(&v.value, "%d", sock) > 0);
		v.fd = sock;
		h->envars->push_back(v);
		qtc_log(h->vl, 4, "setenv(%s, %s)", v.name, v.value);
	}
	if (h->cfg_qsb != nullptr)
		QSB_destroy(&h->cfg_qsb);
	h->cfg_qsb = macro_expand(h->vl, QSB_data(q));
	if (h->cfg_qsb == nullptr)
		qtc_fatal(h->vl, "Cannot expand the configuration");
}

/* Output -------------------------------------------------------------*/

void *
haproxy_thread(void *priv)
{
	struct haproxy *h = static_cast<struct haproxy *>(priv);

	QCHECK_OBJ_NN(h, HAPROXY_MAGIC);
	(void)qtc_record(h->vl, h->fds[0], h->msgs);
	// Set after qtc_record has returned; haproxy_wait then stops signalling a foreground process.
	h->its_dead_jim = 1;
	return (nullptr);
}

/* Start and stop -----------------------------------------------------*/

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void
haproxy_child(const char *dir, int in, int out, const int *keep, size_t nkeep,
    char *const *argv, char *const *envp)
{
	// With 5 and 9 to keep, the ranges closed are 3 to 4, 6 to 8 and 10 upwards. An unsorted list
	// would close descriptors that are still to be kept.
	unsigned from = STDERR_FILENO + 1;

	if (chdir(dir) != 0) {
		// Standard error is not redirected yet, so the note goes straight to the output pipe.
		qtc_child_note(out, nullptr, 0, nullptr, "chdir", errno);
		_exit(127);
	}
	// Copies made by dup2 do not carry close-on-exec, so they survive the execve although the pipe
	// ends were opened with that flag.
	if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
	    dup2(out, STDERR_FILENO) < 0) {
		qtc_child_note(out, nullptr, 0, nullptr, "dup2", errno);
		_exit(127);
	}
	// Everything inherited goes but the sockets handed over (sorted).
	for (size_t u = 0; u < nkeep; u++) {
		// Skips an empty gap, whose last number would lie below its first.
		if ((unsigned)keep[u] > from)
			(void)close_range(from, (unsigned)keep[u] - 1, 0);
		(void)fcntl(keep[u], F_SETFD, 0);
		from = (unsigned)keep[u] + 1;
	}
	(void)close_range(from, ~0U, 0);
	execve("/bin/sh", argv, envp);
	// By now standard error is the output pipe, so the note ends up in the instance's log.
	qtc_child_note(STDERR_FILENO, nullptr, 0, nullptr, "execve /bin/sh",
	    errno);
	_exit(127);
}

// True once HAProxy (or its shell) has ended; a child of ours is not
// reaped here.
bool
haproxy_gone(struct haproxy *h)
{
	siginfo_t si;

	if (h->pid == h->ppid) {
		// With no ended child, WNOHANG makes waitid succeed with si_pid at 0. WNOWAIT leaves the
		// exit status in place for haproxy_wait to collect.
		memset(&si, 0, sizeof si);
		if (waitid(P_PID, (id_t)h->ppid, &si,
		    WEXITED | WNOHANG | WNOWAIT) != 0)
			return (true);
		return (si.si_pid != 0);
	}
	// A daemon is not our child and cannot be waited for; signal 0 merely asks whether the process
	// exists.
	return (kill(h->pid, 0) < 0 && errno == ESRCH);
}

void
haproxy_start(struct haproxy *h)
{
	// Builds the shell command, writes the configuration, forks and starts the output thread. For
	// a check, or without worker and daemon mode, it returns as soon as the thread runs. Otherwise
	// it waits until the PID file names a live process and fails the test if that does not happen
	// in time.
	struct qsb *cmd;
	const char *argv[4], *err;
	std::vector<int> keep;
	std::vector<qtc_envent> env;
	char **envp, reason[256];
	int pi[2], po[2];
	pid_t pid;

	qtc_log(h->vl, 2, "%s", __func__);
	qtc_log(h->vl, 4, "opt_worker %d opt_daemon %d opt_check_mode %d "
	    "opt_mcli %d", h->opt_worker, h->opt_daemon, h->opt_check_mode,
	    h->opt_mcli);
	if (h->cfg_qsb == nullptr)
		qtc_fatal(h->vl, "No configuration to run (-conf first)");

	cmd = QSB_new_auto();
	QCHECK_NN(cmd);
	qtc_qsb_holder ch{ cmd };
	// With exec, HAProxy takes over the shell's process, so the PID from fork is HAProxy's own.
	// The PID file comparison below relies on it.
	QSB_cat(cmd, "exec ");
	shell_quote(cmd, h->filename);
	// These three exclude each other: a check wins over daemon mode, and -d is used when neither
	// is set.
	if (h->opt_check_mode)
		QSB_cat(cmd, " -c");
	else if (h->opt_daemon)
		QSB_cat(cmd, " -D");
	else
		QSB_cat(cmd, " -d");
	if (h->opt_worker) {
		QSB_cat(cmd, " -W");
		if (h->opt_mcli) {
			if (h->mcli_fd < 0) {
				char pfx[256];
				h->mcli_fd = QTCP_listen_on(default_listen_addr,
				    nullptr, 100, &err);
				if (h->mcli_fd < 0)
					qtc_fatal(h->vl,
					    "Create listen socket failed: %s",
					    err != nullptr ? err :
					    strerror(errno));
				snprintf(pfx, sizeof pfx, "%s_mcli", h->name);
				define_sock(h->vl, pfx, h->mcli_fd);
			}
			// This descriptor is given by number on the command line, unlike the configuration's
			// sockets, which go through the environment.
			QSB_printf(cmd, " -S \"fd@%d\"", h->mcli_fd);
			keep.push_back(h->mcli_fd);
		}
	}
	// Not quoted, so the shell splits the arguments into words and expands what is in them.
	QSB_printf(cmd, " %s", QSB_data(h->args));
	QSB_cat(cmd, " -f ");
	shell_quote(cmd, h->cfg_fn);
	QSB_cat(cmd, " ");
	if (h->opt_worker || h->opt_daemon) {
		QSB_cat(cmd, " -p ");
		shell_quote(cmd, h->pid_fn);
	}
	QCHECK_Z(QSB_finish(cmd));
	qtc_dump(h->vl, 4, "argv", QSB_data(cmd), -1);

	// Overrides a value that -expectexit set before the start; one set after the start holds.
	if (h->opt_worker && !h->opt_daemon)
		h->expect_exit = 130;

	qtc_dump(h->vl, 4, "conf", QSB_data(h->cfg_qsb), -1);
	if (QFIL_writefile(nullptr, h->cfg_fn, QSB_data(h->cfg_qsb),
	    QSB_len(h->cfg_qsb)) != 0)
		qtc_fatal(h->vl,
		    "failed to write haproxy configuration file: %s (%d)",
		    strerror(errno), errno);

	for (const auto &v : *h->envars) {
		env.push_back({ v.name, v.value, 0 });
		keep.push_back(v.fd);
	}
	// haproxy_child closes the gaps between these numbers and needs them in ascending order.
	std::sort(keep.begin(), keep.end());
	// Built ahead of the fork, because the child must not allocate memory.
	envp = qtc_env_build(env.data(), env.size());
	argv[0] = "/bin/sh";
	argv[1] = "-c";
	argv[2] = QSB_data(cmd);
	argv[3] = nullptr;
	// Close-on-exec keeps these ends out of programs that other threads may start in the meantime.
	QCHECK_Z(pipe2(pi, O_CLOEXEC));
	QCHECK_Z(pipe2(po, O_CLOEXEC));

	pid = fork();
	QCHECK(pid >= 0);
	if (pid == 0)
		haproxy_child(h->workdir, pi[0], po[1], keep.data(),
		    keep.size(), const_cast<char *const *>(argv), envp);
	qtc_env_free(&envp);
	// The parent has to drop the child's ends. While it held the writing end of the output pipe,
	// the reader would not see the end of output.
	QCHECK_Z(close(pi[0]));
	QCHECK_Z(close(po[1]));
	h->ppid = h->pid = pid;
	qtc_log(h->vl, 3, "PID: %ld", (long)pid);
	macro_def(h->vl, h->name, "pid", "%ld", (long)pid);
	macro_def(h->vl, h->name, "name", "%s", h->workdir);
	h->fds[0] = po[0];
	h->fds[1] = pi[1];
	// Reset before the thread exists; afterwards this could wipe out the thread's own mark.
	h->its_dead_jim = 0;
	QPTOK(pthread_create(&h->tp, nullptr, haproxy_thread, h));

	if (h->opt_check_mode || !(h->opt_worker || h->opt_daemon))
		return;
	qtc_log(h->vl, 3, "wait-pid-file");
	// Up to 3000 tries with a millisecond's sleep after a failed one, so about three seconds or
	// more. reason keeps the latest failure for the final message.
	for (int u = 0; u < 3000; u++) {
		pid_t fpid;

		if (QPF_Read(h->pid_fn, &fpid) != 0) {
			snprintf(reason, sizeof reason,
			    "Could not read PID file '%s'", h->pid_fn);
		} else if (!h->opt_daemon && fpid != pid) {
			// Without daemon mode the file has to name the very process that was forked.
			snprintf(reason, sizeof reason,
			    "PID file has different PID (%ld != %lld)",
			    (long)fpid, (long long)pid);
		} else if (kill(fpid, 0) < 0) {
			snprintf(reason, sizeof reason,
			    "Could not find PID %ld process", (long)fpid);
		} else {
			// For a daemon this is another process than the forked one, so later signals go to it
			// and the pid macro is defined again.
			h->pid = fpid;
			macro_def(h->vl, h->name, "pid", "%ld", (long)fpid);
			qtc_log(h->vl, 2, "haproxy PID %ld successfully started",
			    (long)fpid);
			return;
		}
		(void)usleep(1000);
	}
	qtc_fatal(h->vl, "haproxy %s PID file check failed:\n\t%s\n",
	    h->name, reason);
}

void
haproxy_wait(struct haproxy *h)
{
	// Takes an instance from running to reaped: it starts one that has no process, runs the CLI
	// scripts, closes the standard input, signals with growing force, joins the output thread and
	// collects the exit status. The scripts come first because they need a live process to talk
	// to.
	int sig = SIGINT, r, e;

	qtc_log(h->vl, 2, "Wait");
	if (h->pid <= 0)
		haproxy_start(h);
	if (h->cli->spec != nullptr)
		cli_run(h->cli);
	if (h->mcli->spec != nullptr)
		cli_run(h->mcli);
	// From here on the process reads an end of file on its standard input.
	if (h->fds[1] >= 0) {
		QCHECK_Z(close(h->fds[1]));
		h->fds[1] = -1;
	}
	qtc_log(h->vl, 2, "Stop HAproxy pid=%ld", (long)h->pid);

	// A check outside daemon mode ends by itself and gets no signal. Another foreground run is
	// signalled until its output has ended, and a daemon until its process is gone.
	while (h->opt_daemon || (!h->its_dead_jim && !h->opt_check_mode)) {
		r = kill(h->pid, sig);
		// Saved because logging may change errno.
		e = errno;
		if (r < 0 && e == ESRCH)
			break;
		qtc_log(h->vl, 4, "Kill(%d)=%d: %s", sig, r,
		    r < 0 ? strerror(e) : "Success");
		// A delivered signal may also end it cleanly.
		h->expect_signal = -sig;
		// Twenty waits of 100 ms give the process two seconds per signal. SIGINT then gives way to
		// SIGTERM and that to SIGKILL, which is repeated.
		for (int u = 0; u < 20 && !haproxy_gone(h); u++)
			(void)usleep(100000);
		if (haproxy_gone(h))
			break;
		sig = sig == SIGINT ? SIGTERM : SIGKILL;
	}

	// The thread still reads from this descriptor, so it must have ended before the close.
	QPTOK(pthread_join(h->tp, nullptr));
	QCHECK_Z(close(h->fds[0]));
	h->fds[0] = -1;
	// In daemon mode the forked child has merely launched the daemon, so it is reaped without
	// judging its status.
	if (!h->opt_daemon)
		qtc_wait4(h->vl, h->ppid, h->expect_exit, h->expect_signal, 0);
	else
		(void)waitpid(h->ppid, nullptr, 0);
	// Not 0, so that -arg can tell that a start has happened; a later start or wait runs the
	// program again.
	h->pid = -1;
}

void
haproxy_check_conf(struct haproxy *h, const char *expect)
{
	// Does one start and one wait in check mode. The exit status is judged in haproxy_wait against
	// expect_exit, which the caller sets beforehand; the message is judged here. The text is
	// complete by then, as haproxy_wait has joined the thread that fills it.
	h->msgs = QSB_new_auto();
	QCHECK_NN(h->msgs);
	h->opt_check_mode = 1;
	haproxy_start(h);
	haproxy_wait(h);
	h->opt_check_mode = 0;
	QCHECK_Z(QSB_finish(h->msgs));
	bool found = strstr(QSB_data(h->msgs), expect) != nullptr;
	QSB_destroy(&h->msgs);
	if (!found)
		qtc_fatal(h->vl, "Did not find expected string '%s'", expect);
	qtc_log(h->vl, 2, "Found expected '%s'", expect);
}

/* Creation and deletion ----------------------------------------------*/

struct haproxy *
haproxy_new(const char *name)
{
	struct haproxy *h;
	const char *err, *env;
	struct qsb *q;
	int sock;

	// The parentheses zero the plain members, so pid starts at 0 and the pointers start as null.
	h = new haproxy();
	h->magic = HAPROXY_MAGIC;
	h->name = strdup(name);
	QCHECK_NN(h->name);
	h->vl = qtc_logopen("%s", name);
	qtc_log_set_cmd(h->vl, haproxy_cli_cmds);
	h->cli = cli_new(name, "cli");
	h->mcli = cli_new(name, "mcli");
	env = getenv("HAPROXY_PROGRAM");
	// A plain name without a slash is looked up in PATH by the shell that runs the command.
	h->filename = strdup(env != nullptr ? env : "haproxy");
	QCHECK_NN(h->filename);
	h->args = QSB_new_auto();
	QCHECK_NN(h->args);
	env = getenv("HAPROXY_ARGS");
	if (env != nullptr)
		QSB_printf(h->args, "%s ", env);
	QCHECK_Z(QSB_finish(h->args));
	h->fds[0] = h->fds[1] = h->fds[2] = h->fds[3] = -1;
	h->mcli_fd = -1;
	h->envars = new std::vector<envar>();

	q = macro_expandf(h->vl, "${tmpdir}/%s", name);
	QCHECK_NN(q);
	h->workdir = strdup(QSB_data(q));
	QSB_destroy(&q);
	QCHECK(asprintf(&h->pid_fn, "%s/pid", h->workdir) > 0);
	QCHECK(asprintf(&h->cfg_fn, "%s/cfg", h->workdir) > 0);
	QCHECK(asprintf(&h->cli_fn, "%s/stats.sock", h->workdir) > 0);

	snprintf(h->closed_sock, sizeof h->closed_sock, "%s_closed", name);
	// Finds a port with no listener behind it: the socket is bound, its address is published under
	// the closed prefix, as in ${h1_closed_sock}, and the socket is closed again.
	sock = QTCP_listen_on("127.0.0.1:0", nullptr, 100, &err);
	if (sock < 0)
		qtc_fatal(h->vl, "Create listen socket failed: %s",
		    err != nullptr ? err : strerror(errno));
	define_sock(h->vl, h->closed_sock, sock);
	QCHECK_Z(close(sock));

	h->next = nullptr;
	struct haproxy **pp = &haproxies;
	while (*pp != nullptr)
		pp = &(*pp)->next;
	*pp = h;

	// No shell: the path may hold any character.
	if (qtc_remove_tree(h->workdir) || qtc_make_dirs(h->workdir))
		qtc_fatal(h->vl, "Cannot set up %s: %s", h->workdir,
		    strerror(errno));
	return (h);
}

void
haproxy_delete(struct haproxy *h)
{
	char pfx[256];

	// The macros are undefined and the last message is logged while the names and the log handle
	// still exist, which fixes the order of the steps below. A running process must have been
	// waited for first, as cmd_haproxy does.
	QCHECK_OBJ_NN(h, HAPROXY_MAGIC);
	undefine_sock(h->vl, h->closed_sock);
	for (auto &v : *h->envars) {
		snprintf(pfx, sizeof pfx, "%s_%s", h->name, v.name);
		undefine_sock(h->vl, pfx);
		QCHECK_Z(close(v.fd));
		free(v.name);
		free(v.value);
	}
	delete h->envars;
	if (h->mcli_fd >= 0) {
		snprintf(pfx, sizeof pfx, "%s_mcli", h->name);
		undefine_sock(h->vl, pfx);
		QCHECK_Z(close(h->mcli_fd));
	}
	if (!leave_temp && qtc_remove_tree(h->workdir) != 0)
		qtc_log(h->vl, 0, "Cannot remove %s: %s", h->workdir,
		    strerror(errno));
	qtc_logclose(h->vl);
	cli_delete(&h->cli);
	cli_delete(&h->mcli);
	free(h->name);
	free(h->filename);
	QSB_destroy(&h->args);
	free(h->pid_fn);
	free(h->cfg_fn);
	free(h->cli_fn);
	free(h->workdir);
	if (h->cfg_qsb != nullptr)
		QSB_destroy(&h->cfg_qsb);
	if (h->fds[1] >= 0)
		QCHECK_Z(close(h->fds[1]));
	h->magic = 0;
	delete h;
}

void
haproxy_set_cli(struct haproxy *h, struct haproxy_cli *c, const char *spec)
{
	// The new script replaces the old one. A running instance gets it at once and the caller waits
	// for its end; otherwise it is held for haproxy_wait.
	free(c->spec);
	c->spec = strdup(spec);
	QCHECK_NN(c->spec);
	if (h->pid > 0)
		cli_run(c);
}

} // namespace

void
cmd_haproxy(char *const *av, void *priv, struct qtclog *vl)
{
	struct haproxy *h;

	(void)priv;
	// A null av asks for teardown: instances are unlinked one by one, waited for if they have a
	// process, and deleted.
	if (av == nullptr) {
		while ((h = haproxies) != nullptr) {
			haproxies = h->next;
			qtc_log(h->vl, 2, "Reset and free %s haproxy %ld",
			    h->name, (long)h->pid);
			if (h->pid > 0)
				haproxy_wait(h);
			haproxy_delete(h);
		}
		return;
	}
	QCHECK(!strcmp(av[0], "haproxy"));
	av++;
	if (*av == nullptr)
		qtc_fatal(vl, "haproxy: a name is needed");
	if ((*av)[0] != 'h')
		qtc_fatal(vl, "haproxy name must start with '%c' (got %s)",
		    'h', *av);
	for (h = haproxies; h != nullptr; h = h->next)
		if (!strcmp(h->name, *av))
			break;
	// The first mention of a name creates the instance with its directory and macros, even when no
	// option follows.
	if (h == nullptr)
		h = haproxy_new(*av);

	// Options act at once and in order, so -D, -W and -S have to stand before the -start they are
	// meant for. They stay set for later starts.
	for (av++; *av != nullptr && !qtc_error; av++) {
		const char *a = *av;
		if (!strcmp(a, "-conf-OK")) {
			qtc_need_args(h->vl, av, 1);
			haproxy_store_conf(h, *++av, 0);
			h->expect_exit = 0;
			haproxy_check_conf(h, "");
		} else if (!strcmp(a, "-conf-BAD")) {
			// The expected message comes first and the configuration second. An exit status of 1
			// is set for this run and 0 is put back after it.
			qtc_need_args(h->vl, av, 2);
			haproxy_store_conf(h, av[2], 0);
			h->expect_exit = 1;
			haproxy_check_conf(h, av[1]);
			h->expect_exit = 0;
			av += 2;
		} else if (!strcmp(a, "-D")) {
			h->opt_daemon = 1;
		} else if (!strcmp(a, "-W")) {
			h->opt_worker = 1;
		} else if (!strcmp(a, "-S")) {
			h->opt_mcli = 1;
		} else if (!strcmp(a, "-arg")) {
			qtc_need_args(h->vl, av, 1);
			// pid is -1 after a wait, so an instance that has been stopped is refused as well.
			if (h->pid != 0)
				qtc_fatal(h->vl,
				    "-arg only before the first start");
			// args is kept finished so that haproxy_start can print it, which is why a longer one
			// is built and swapped in.
			struct qsb *n = QSB_new_auto();
			QCHECK_NN(n);
			QSB_printf(n, "%s %s", QSB_data(h->args), *++av);
			QCHECK_Z(QSB_finish(n));
			QSB_destroy(&h->args);
			h->args = n;
		} else if (!strcmp(a, "-cli")) {
			qtc_need_args(h->vl, av, 1);
			haproxy_set_cli(h, h->cli, *++av);
		} else if (!strcmp(a, "-mcli")) {
			qtc_need_args(h->vl, av, 1);
			haproxy_set_cli(h, h->mcli, *++av);
		} else if (!strcmp(a, "-conf")) {
			qtc_need_args(h->vl, av, 1);
			haproxy_store_conf(h, *++av, 0);
		} else if (!strcmp(a, "-conf+backend")) {
			qtc_need_args(h->vl, av, 1);
			haproxy_store_conf(h, *++av, 1);
		} else if (!strcmp(a, "-expectexit")) {
			qtc_need_args(h->vl, av, 1);
			// Base 0 accepts decimal, octal and hexadecimal numbers.
			h->expect_exit = (int)strtoul(*++av, nullptr, 0);
		} else if (!strcmp(a, "-start")) {
			haproxy_start(h);
		} else if (!strcmp(a, "-wait")) {
			haproxy_wait(h);
		} else {
			qtc_fatal(h->vl, "Unknown haproxy argument: %s", a);
		}
	}
}
