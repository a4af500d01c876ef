// Daemon instances: "quorland" started in debug mode with test-friendly
// parameters, its reverse CLI authenticated and driven from the script,
// its output and its shared log copied into the instance's log, counters
// compared and listen addresses published as macros.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qcli.h"
#include "qjsn.h"
#include "qre.h"
#include "qslr.h"
#include "qsm.h"
#include "qsub.h"
#include "qtc_http.h"
#include "qtc_quorlan.h"
#include "qtcp.h"
#include "qtim.h"

// Runs daemon instances for a test script. cmd_quorlan finds or creates an instance by name and
// works through its options; those that need a running daemon launch it first. The launch forks
// the daemon, accepts its CLI connection, authenticates and attaches to its shared memory. From
// then on the calling thread drives the CLI and reads counters, while one thread records the
// daemon's output and another copies its log. The threads share the instance, with atomics for
// what the log thread reports, and quorlan_cleanup ends them in a fixed order before the process
// is reaped.
extern char **environ;

#define QCL_TOKEN	"%POQHQZY|)Dfao7W"

// One daemon under test. It stays on the quorlans list from its creation to the closing call of
// cmd_quorlan, so a later command with the same name picks up the same state, even after the
// daemon has stopped.
struct quorlan {
	// Checked when a thread or callback casts its void pointer back to an instance, and zeroed
	// just before the delete.
	uint32_t		magic;
#define QUORLAN_MAGIC		0x208cd8e3
	char			*name;
	struct qtclog		*vl;
	struct quorlan		*next;

	// Collects the text of each -arg, with a leading space per piece, until the launch finishes
	// the buffer and expands it into the command line.
	struct qsb		*args;
	// Slot 0 is the read end of the daemon's output and slot 1 the write end of its input; -1
	// marks a closed slot.
	int			fds[4];
	pid_t			pid;
	double			syntax;

	pthread_t		tp;
	pthread_t		tp_qsl;
	// Each flag tells whether its thread exists and still has to be joined, so a cleanup after a
	// half-done launch joins just what was started.
	bool			tp_run;
	bool			tp_qsl_run;
	/* 1 while the daemon's input pipe is open: the log thread reads on. */
	std::atomic<int>	input_open;

	// Handed to qtc_wait4 when the process is reaped; 0 unless -expectexit sets it.
	int			expect_exit;
	// Also the test for "launched": -1 until the daemon has connected back, and -1 again after
	// cleanup.
	int			cli_fd;
	int			qcl_nbr;
	char			*workdir;
	char			*jail;
	char			*proto;

	// The log and the counters have separate handles because the log thread polls the first while
	// the script's thread uses the second.
	struct qsm		*qsm_qsl;
	struct qsm		*qsm_qsc;
	struct qsc		*qsc;

	// Set when the script passes its own -a, which keeps the default listen address off the
	// command line.
	int			has_a_arg;

	unsigned		qsl_tag_count[256];	/* the log thread's own */
	// Turns 1 at the first log record and is not reset; -start waits for it.
	std::atomic<int>	qsl_rec;
	// Goes up each time the log thread runs out of records; -qsl_catchup waits for it to move.
	std::atomic<int>	qsl_idle;
};

static struct quorlan *quorlans;
// Points at the link the next instance goes into: the list head at first, then the last instance's
// next field. Appending therefore needs no special case for an empty list.
static struct quorlan **quorlans_tail = &quorlans;

/* Shell text and the working directory --------------------------------*/

static void
closefd(int *fd)
{
	// Closing twice trips this check instead of closing a descriptor that has since been reused,
	// because the slot is set to -1 afterwards.
	QCHECK(*fd >= 0);
	(void)close(*fd);
	*fd = -1;
}

void
quorlan_shell_quote(struct qsb *qsb, const char *path)
{
	QSB_putc(qsb, '\'');
	for (const char *p = path; *p != '\0'; p++) {
		// A quote can't be escaped inside single quotes, so it closes the string, adds an escaped
		// quote and opens a new string: it's becomes 'it'\''s'.
		if (*p == '\'')
			QSB_cat(qsb, "'\\''");
		else
			QSB_putc(qsb, *p);
	}
	QSB_putc(qsb, '\'');
}

// Callback for nftw: a non-zero return stops the walk. An entry that has already gone counts as
// removed, so something else deleting files at the same time does no harm.
static int
rm_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
	(void)st;
	(void)ftw;
	// FTW_DP marks a directory whose contents have been visited already, so rmdir finds it empty.
	if (flag == FTW_DP)
		return (rmdir(path) != 0 && errno != ENOENT ? -1 : 0);
	return (unlink(path) != 0 && errno != ENOENT ? -1 : 0);
}

// Removes the tree and makes the directory afresh, its parents too; no
// shell ever sees the path.
static int
quorlan_fresh_dir(const char *dir)
{
	char *p, *q;

	// FTW_DEPTH visits contents before their directory, and FTW_PHYS keeps the walk from following
	// symbolic links, so a link is removed but its target stays. A tree that doesn't exist yet
	// gives ENOENT, which is fine.
	if (nftw(dir, rm_entry, 16, FTW_DEPTH | FTW_PHYS) != 0 &&
	    errno != ENOENT)
		return (-1);
	p = strdup(dir);
	QCHECK_NN(p);
	// Cuts the path at each slash in turn: /tmp/a/q1 makes /tmp, then /tmp/a, then /tmp/a/q1. The
	// search starts at p + 1 so that a leading slash doesn't yield an empty path.
	for (q = strchr(p + 1, '/'); ; q = strchr(q + 1, '/')) {
		if (q != nullptr)
			*q = '\0';
		// Parents usually exist, so EEXIST is no failure.
		if (mkdir(p, 0755) != 0 && errno != EEXIST) {
			free(p);
			return (-1);
		}
		if (q == nullptr)
			break;
		*q = '/';
	}
	free(p);
	return (0);
}

/* Creation -----------------------------------------------------------*/

static struct quorlan *
quorlan_new(const char *name)
{
	struct quorlan *v;
	struct qsb *qsb;

	// The parentheses zero the members, so unset pointers are null and delete or free can take
	// them. Descriptors need -1 set by hand, as 0 is a valid one.
	v = new struct quorlan();
	v->magic = QUORLAN_MAGIC;
	v->name = strdup(name);
	QCHECK_NN(v->name);
	v->vl = qtc_logopen("%s", name);
	QCHECK_NN(v->vl);
	v->args = QSB_new_auto();
	QCHECK_NN(v->args);
	// An empty string rather than null, because the launch expands it whether or not -jail was
	// given.
	v->jail = strdup("");
	QCHECK_NN(v->jail);
	v->cli_fd = -1;
	for (int &fd : v->fds)
		fd = -1;

	qsb = macro_expandf(v->vl, "${tmpdir}/%s", name);
	QCHECK_NN(qsb);
	v->workdir = strdup(QSB_data(qsb));
	QCHECK_NN(v->workdir);
	QSB_destroy(&qsb);

	*quorlans_tail = v;
	// Linked in before the directory is made, so the final clean-up still finds the instance if
	// that step fails.
	quorlans_tail = &v->next;
	if (quorlan_fresh_dir(v->workdir) != 0)
		qtc_fatal(v->vl, "Cannot make working directory %s: %s",
		    v->workdir, strerror(errno));
	return (v);
}

// Expects a daemon that has been cleaned up already: it joins no thread and closes no descriptor.
// The counter handle goes before qsm_qsc, which its destruction takes as an argument.
static void
quorlan_delete(struct quorlan *v)
{
	QCHECK_OBJ_NN(v, QUORLAN_MAGIC);
	if (v->qsc != nullptr)
		QSC_Destroy(&v->qsc, v->qsm_qsc);
	if (v->qsm_qsc != nullptr)
		QSM_Destroy(&v->qsm_qsc);
	if (v->qsm_qsl != nullptr)
		QSM_Destroy(&v->qsm_qsl);
	qtc_logclose(v->vl);
	free(v->name);
	free(v->workdir);
	free(v->jail);
	free(v->proto);
	QSB_destroy(&v->args);
	v->magic = 0;
	delete v;
}

/* The shared log, copied into the instance's log ----------------------*/

static void
quorlan_qsl_record(struct quorlan *v, const uint32_t *p, bool client,
    bool backend)
{
	// Two digits for each byte of the longest record, plus the final NUL.
	char hex[2 * QSL_MAXLEN + 1];
	unsigned tag, len;
	uintmax_t qxid;
	const char *data;
	char type;

	tag = QSL_TAG(p);
	v->qsl_tag_count[tag]++;
	qxid = QSL_ID(p) & QSL_IDENTMASK;
	type = client ? 'c' : backend ? 'b' : '-';
	len = QSL_LEN(p);
	data = QSL_DATA(p);
	// Binary payloads are printed as hex. Each snprintf writes two digits and a NUL that the next
	// one overwrites, so bytes 0x0a 0xff give 0aff; the line after the loop ends the string even
	// when the record is empty.
	if (QSL_tagflags[tag] & QSL_TAGF_BINARY) {
		for (unsigned i = 0; i < len; i++)
			snprintf(hex + 2 * i, 3, "%02x",
			    (unsigned char)data[i]);
		hex[2 * len] = '\0';
		qtc_log(v->vl, 4, "qsl| %10ju %-15s %c [%s]", qxid,
		    QSL_tags[tag], type, hex);
	} else {
		// The precision limits the print to the record's own length, so the text need not end in a
		// NUL.
		qtc_log(v->vl, 4, "qsl| %10ju %-15s %c %.*s", qxid,
		    QSL_tags[tag], type, (int)len, data);
	}
}

// Body of the log thread. It opens a cursor when it has none, logs records until it meets the end,
// and drops the cursor when the worker is gone or the log has moved on, to open a new one on the
// next turn. It ends when input_open is cleared, on an unexpected result, or when the test has
// failed while no cursor is open.
static void *
quorlanlog_thread(void *priv)
{
	struct quorlan *v;
	struct QSL_data *qsl;
	struct QSL_cursor *c = nullptr;
	bool opened_once = false;
	const uint32_t *p;
	int i;

	QCAST_OBJ_NN(v, static_cast<struct quorlan *>(priv), QUORLAN_MAGIC);
	qsl = QSL_New();
	QCHECK_NN(qsl);

	while (v->input_open) {
		if (c == nullptr) {
			if (qtc_error)
				break;
			QTIM_sleep(0.1);
			(void)QSM_Status(v->qsm_qsl);
			// Older records only until a cursor first opened:
			// before that, the worker's first records are the
			// ones the test waits for.
			c = QSL_CursorQSM(qsl, v->qsm_qsl,
			    opened_once ? QSL_CURSOR_TAIL : 0);
			// No log to open yet, for instance before the worker starts: note the reason, clear it
			// and try again after the next sleep.
			if (c == nullptr) {
				qtc_log(v->vl, 3, "qsl|%s", QSL_Error(qsl));
				QSL_ResetError(qsl);
				continue;
			}
			opened_once = true;
		}
		i = QSL_Next(c);
		if (i == qsl_more) {
			// Set before the tag is looked at, so even a record that is skipped below releases a
			// waiting -start.
			v->qsl_rec = 1;
			p = c->rec.ptr;
			if (QSL_TAG(p) == 255)
				continue;
			quorlan_qsl_record(v, p, QSL_CLIENT(p) != 0,
			    QSL_BACKEND(p) != 0);
			continue;
		}
		if (i == qsl_end) {
			v->qsl_idle++;
			// At the end with a live worker more records may follow, so the cursor is kept.
			// Without one the cursor is dropped and the top of the loop looks for a new log.
			if (QSM_Status(v->qsm_qsl) & QSM_S_WRK_RUNNING) {
				QTIM_sleep(0.1);
				continue;
			}
			QSL_DeleteCursor(c);
			c = nullptr;
			continue;
		}
		QSL_DeleteCursor(c);
		c = nullptr;
		// Only an abandoned log is worth reopening; other results end the thread.
		if (i != qsl_e_abandon)
			break;
	}
	if (c != nullptr)
		QSL_DeleteCursor(c);
	QSL_Delete(qsl);
	return (nullptr);
}

// Records the daemon's output through the read end of its pipe, so that descriptor must stay open
// until this thread has been joined.
static void *
quorlan_output_thread(void *priv)
{
	struct quorlan *v;

	QCAST_OBJ_NN(v, static_cast<struct quorlan *>(priv), QUORLAN_MAGIC);
	return (qtc_record(v->vl, v->fds[0], nullptr));
}

/* CLI ----------------------------------------------------------------*/

static unsigned
quorlan_ask_cli(const struct quorlan *v, const char *cmd, char **repl)
{
	unsigned retval = 0;
	char *r = nullptr;
	size_t l;
	int i;

	if (cmd != nullptr) {
		l = strlen(cmd);
		qtc_dump(v->vl, 4, "CLI TX", cmd, (int)l);
		// Errors are fatal except once qtc_stop is set; then the function carries on, and the
		// status stays 0 if no reply could be read.
		if ((write(v->cli_fd, cmd, l) != (ssize_t)l ||
		    write(v->cli_fd, "\n", 1) != 1) && !qtc_stop)
			qtc_fatal(v->vl, "CLI write failed (%s) = %u %s",
			    cmd, errno, strerror(errno));
	}
	i = QCLI_ReadResult(v->cli_fd, &retval, &r, qtc_maxdur);
	if (i != 0 && !qtc_stop)
		qtc_fatal(v->vl, "CLI failed (%s) = %d %u %s",
		    cmd != nullptr ? cmd : "NULL", i, retval,
		    r != nullptr ? r : "");
	qtc_log(v->vl, 3, "CLI RX  %u", retval);
	if (r != nullptr)
		qtc_dump(v->vl, 4, "CLI RX", r, -1);
	if (repl != nullptr)
		*repl = r;
	else
		free(r);
	return (retval);
}

// Fails with the format, which takes the status and the reply (freed).
[[noreturn]] static void
quorlan_fail_reply(const struct quorlan *v, const char *fmt, unsigned u,
    char *r)
{
	char msg[512];

	// The reply is copied to the stack, cut to 511 characters, because it has to be freed before
	// qtc_fatal, which does not return.
	snprintf(msg, sizeof msg, "%s", r != nullptr ? r : "");
	free(r);
	qtc_fatal(v->vl, fmt, u, msg);
}

// The reply of a command that must answer 200.
static char *
quorlan_must(const struct quorlan *v, const char *cmd, const char *fail)
{
	unsigned u;
	char *r = nullptr;

	u = quorlan_ask_cli(v, cmd, &r);
	if (u != CLIS_OK)
		quorlan_fail_reply(v, fail, u, r);
	return (r);
}

/* Waiting on the worker ------------------------------------------------*/

static void
quorlan_listen(struct quorlan *v, char *l)
{
	char *nl, *h, *p, *n, *sv;
	char prev[64] = "";
	char sock[300];
	bool first = true;

	for (; *l != '\0'; l = nl) {
		nl = strchr(l, '\n');
		// The last line may lack a newline; nl then points at the final NUL and the loop ends
		// after this line.
		if (nl == nullptr)
			nl = strchr(l, '\0');
		else
			*nl++ = '\0';
		n = strtok_r(l, " ", &sv);
		h = strtok_r(nullptr, " ", &sv);
		p = strtok_r(nullptr, " ", &sv);
		if (n == nullptr || h == nullptr || p == nullptr)
			continue;
		if (!strcmp(p, "-")) {
			snprintf(sock, sizeof sock, "%s", h);
			h = const_cast<char *>("0.0.0.0");
			p = const_cast<char *>("0");
		} else if (strchr(h, ':') != nullptr) {
			// IPv6 addresses hold colons themselves, so they get brackets to keep the port apart:
			// ::1 and 80 give [::1]:80.
			snprintf(sock, sizeof sock, "[%s]:%s", h, p);
		} else {
			snprintf(sock, sizeof sock, "%s:%s", h, p);
		}
		if (first) {
			qtc_log(v->vl, 2, "Listen on %s %s", h, p);
			macro_def(v->vl, v->name, "addr", "%s", h);
			macro_def(v->vl, v->name, "port", "%s", p);
			macro_def(v->vl, v->name, "sock", "%s", sock);
			first = false;
		}
		if (strcmp(n, prev) != 0) {
			char mn[80];

			// Keeps the name whole in both buffers: 63 characters and a NUL fill prev, and the
			// longest suffix of 5 brings mn to 69 of its 80 bytes.
			if (strlen(n) > 63)
				qtc_fatal(v->vl, "Listen name too long: %s",
				    n);
			snprintf(mn, sizeof mn, "%s_addr", n);
			macro_def(v->vl, v->name, mn, "%s", h);
			snprintf(mn, sizeof mn, "%s_port", n);
			macro_def(v->vl, v->name, mn, "%s", p);
			snprintf(mn, sizeof mn, "%s_sock", n);
			macro_def(v->vl, v->name, mn, "%s", sock);
			snprintf(prev, sizeof prev, "%s", n);
		}
	}
}

static void
quorlan_need_launched(const struct quorlan *v, const char *opt)
{
	if (v->cli_fd < 0)
		qtc_fatal(v->vl, "%s: %s is not launched", opt, v->name);
}

// Asks for the status every 0.2 seconds until the child has stopped. A set qtc_stop ends the wait
// without an error, so the caller can't take the return as proof of a stopped child.
static void
wait_stopped(const struct quorlan *v)
{
	char *r = nullptr;
	unsigned st;

	while (!qtc_stop) {
		qtc_log(v->vl, 3, "wait-stopped");
		st = quorlan_ask_cli(v, "status", &r);
		if (st != CLIS_OK)
			quorlan_fail_reply(v,
			    "CLI status command failed: %u %s", st, r);
		if (!strcmp(r, "Child in state stopped")) {
			free(r);
			break;
		}
		free(r);
		r = nullptr;
		QTIM_sleep(0.2);
	}
}

// Returns once the child is running and debug.listen_address answers 200 too, since a running
// child may not have its addresses ready. A child seen as stopped fails the test at once instead
// of being waited for.
static void
wait_running(const struct quorlan *v)
{
	char *r;
	unsigned st;

	while (1) {
		qtc_log(v->vl, 3, "wait-running");
		r = quorlan_must(v, "status",
		    "CLI status command failed: %u %s");
		if (!strcmp(r, "Child in state stopped"))
			quorlan_fail_reply(v,
			    "Child stopped before running: %u %s", CLIS_OK, r);
		if (!strcmp(r, "Child in state running")) {
			free(r);
			r = nullptr;
			st = quorlan_ask_cli(v, "debug.listen_address", &r);
			free(r);
			if (st == CLIS_OK)
				break;
		} else {
			free(r);
		}
		QTIM_sleep(0.2);
	}
}

/* Launch ---------------------------------------------------------------*/

// Expands a piece of the launch line; a failed expansion ends the test.
static void
quorlan_cat_expanded(struct quorlan *v, struct qsb *cmd, const char *text)
{
	struct qsb *e;

	e = macro_expand(v->vl, text);
	if (e == nullptr)
		qtc_fatal(v->vl, "Launch line: macro expansion failed");
	QSB_cat(cmd, QSB_data(e));
	QSB_destroy(&e);
}

static void
quorlan_launch(struct quorlan *v)
{
	struct qsb *cmd, *pwd;
	char abuf[128], pbuf[128];
	char *argv[4];
	const char *err;
	struct pollfd fd[2];
	int i, nfd, lsock;
	char *r;
	unsigned u;

	qtc_log(v->vl, 2, "Launch");
	// The test listens first and passes the address with -M, so the daemon connects back to it and
	// no port has to be guessed.
	lsock = QTCP_listen_on(default_listen_addr, nullptr, 1, &err);
	if (lsock < 0)
		qtc_fatal(v->vl, "Create CLI listen socket failed: %s", err);
	QCHECK(lsock > 0);
	QTCP_myname(lsock, abuf, sizeof abuf, pbuf, sizeof pbuf);

	// Paths go in single quotes after expansion; the other pieces are
	// the script's own shell text, expanded here.
	cmd = QSB_new_auto();
	QCHECK_NN(cmd);
	pwd = macro_expand(v->vl, "${pwd}");
	QCHECK_NN(pwd);
	QSB_cat(cmd, "cd ");
	quorlan_shell_quote(cmd, QSB_data(pwd));
	QSB_destroy(&pwd);
	QSB_cat(cmd, " && exec quorland ");
	quorlan_cat_expanded(v, cmd, v->jail);
	QSB_cat(cmd, " -d -n ");
	quorlan_shell_quote(cmd, v->workdir);
	QSB_cat(cmd, " -i ");
	quorlan_shell_quote(cmd, v->name);
	// Arguments from the prepend macro come ahead of the built-in parameters, and those from the
	// append macro come last, after the script's own -arg text.
	if (macro_isdef(nullptr, "quorland_args_prepend")) {
		QSB_putc(cmd, ' ');
		quorlan_cat_expanded(v, cmd, "${quorland_args_prepend}");
	}
	if (params_qsb != nullptr)
		quorlan_cat_expanded(v, cmd, QSB_data(params_qsb));
	if (leave_temp)
		QSB_cat(cmd, " -p debug=+qcl_keep -p debug=+qmod_so_keep"
		    " -p debug=+qsm_keep");
	QSB_cat(cmd, " -l 2m -p auto_restart=off -p syslog_cli_traffic=off"
	    " -p thread_pool_min=10 -p debug=+qtc_mode"
	    " -p qsl_mask=+Debug,+H2RxHdr,+H2RxBody"
	    " -p h2_initial_window_size=1m"
	    " -p h2_rx_window_low_water=64k");
	// With -proto PROXY the address is followed by ",PROXY" inside the same quotes.
	if (!v->has_a_arg) {
		QSB_printf(cmd, " -a '%s", default_listen_addr);
		if (v->proto != nullptr)
			QSB_printf(cmd, ",%s", v->proto);
		QSB_putc(cmd, '\'');
	}
	QSB_printf(cmd, " -M '%s %s'", abuf, pbuf);
	QSB_cat(cmd, " -P ");
	{
		struct qsb *pid = QSB_new_auto();

		QCHECK_NN(pid);
		QSB_printf(pid, "%s/quorland.pid", v->workdir);
		QCHECK_Z(QSB_finish(pid));
		quorlan_shell_quote(cmd, QSB_data(pid));
		QSB_destroy(&pid);
	}
	if (qmod_path != nullptr) {
		QSB_cat(cmd, " -p qmod_path=");
		quorlan_shell_quote(cmd, qmod_path);
	}
	// The buffer must be finished before its data can be read.
	QCHECK_Z(QSB_finish(v->args));
	QSB_putc(cmd, ' ');
	quorlan_cat_expanded(v, cmd, QSB_data(v->args));
	if (macro_isdef(nullptr, "quorland_args_append")) {
		QSB_putc(cmd, ' ');
		quorlan_cat_expanded(v, cmd, "${quorland_args_append}");
	}
	QCHECK_Z(QSB_finish(cmd));
	qtc_log(v->vl, 3, "CMD: %s", QSB_data(cmd));

	// Everything the child needs exists before the fork.
	argv[0] = const_cast<char *>("/bin/sh");
	argv[1] = const_cast<char *>("-c");
	argv[2] = QSB_data(cmd);
	argv[3] = nullptr;
	// Through in the test holds the daemon's standard input open; out carries both its standard
	// output and its standard error.
	int in[2], out[2];
	QCHECK_Z(pipe(in));
	QCHECK_Z(pipe(out));
	v->pid = fork();
	QCHECK(v->pid >= 0);
	if (v->pid == 0) {
		(void)dup2(in[0], 0);
		(void)dup2(out[1], 1);
		(void)dup2(out[1], 2);
		// Drops the inherited pipe ends among others. A child that kept its own copy of in[1]
		// would never see the end of its input, which is what quorlan_cleanup uses to end it.
		QSUB_closefrom(3);
		(void)execve(argv[0], argv, environ);
		// Reached only when execve fails. _exit skips the exit handlers and stdio buffers
		// inherited from the parent; 127 is the shell's usual code for a command not found.
		_exit(127);
	}
	QSB_destroy(&cmd);
	qtc_log(v->vl, 3, "PID: %ld", (long)v->pid);
	macro_def(v->vl, v->name, "pid", "%ld", (long)v->pid);
	macro_def(v->vl, v->name, "name", "%s", v->workdir);

	// The parent must let go of the child's ends. While it held out[1] the output thread would get
	// no end of file, and while it held in[0] the poll below couldn't tell that the daemon had
	// died.
	closefd(&in[0]);
	closefd(&out[1]);
	v->fds[0] = out[0];
	v->fds[1] = in[1];
	v->input_open = 1;
	// Started before the wait for the CLI, so that output from start-up is drained and a full pipe
	// can't block the daemon.
	QPTOK(pthread_create(&v->tp, nullptr, quorlan_output_thread, v));
	v->tp_run = true;

	// Zeroed so that a failed poll leaves revents at 0 and ends in the wait-failure branch.
	memset(fd, 0, sizeof fd);
	fd[0].fd = lsock;
	fd[0].events = POLLIN;
	fd[1].fd = v->fds[1];
	// No events are asked for because poll reports POLLERR and POLLHUP anyway.
	fd[1].events = 0;
	// Waits a third of the test's time limit, in milliseconds: a limit of 60 seconds gives 20000.
	i = poll(fd, 2, (int)(qtc_maxdur * 1000 / 3));
	qtc_log(v->vl, 4, "CLIPOLL %d 0x%x 0x%x 0x%x", i, fd[0].events,
	    fd[0].revents, fd[1].revents);
	if (i == 0) {
		closefd(&lsock);
		qtc_fatal(v->vl, "FAIL timeout waiting for CLI connection");
	}
	// A pipe whose reader has gone shows POLLERR on its write end.
	if (fd[1].revents & (POLLHUP | POLLERR)) {
		closefd(&lsock);
		qtc_fatal(v->vl, "FAIL debug pipe closed");
	}
	if (!(fd[0].revents & POLLIN)) {
		closefd(&lsock);
		qtc_fatal(v->vl, "FAIL CLI connection wait failure");
	}
	nfd = accept(lsock, nullptr, nullptr);
	closefd(&lsock);
	if (nfd < 0)
		qtc_fatal(v->vl, "FAIL no CLI connection accepted");
	v->cli_fd = nfd;
	qtc_log(v->vl, 3, "CLI connection fd = %d", v->cli_fd);

	r = nullptr;
	// The first message comes unasked: a demand for authentication whose text holds the challenge.
	// The answer is worked out from that text and the secret file in the working directory.
	u = quorlan_ask_cli(v, nullptr, &r);
	if (u != CLIS_AUTH)
		quorlan_fail_reply(v, "CLI auth demand expected: %u %s", u, r);
	{
		char abuf2[CLI_AUTH_RESPONSE_LEN + 1];
		struct qsb *sfn, *line;
		int sfd;

		sfn = QSB_new_auto();
		QCHECK_NN(sfn);
		QSB_printf(sfn, "%s/_.secret", v->workdir);
		QCHECK_Z(QSB_finish(sfn));
		sfd = open(QSB_data(sfn), O_RDONLY);
		if (sfd < 0) {
			free(r);
			qtc_fatal(v->vl, "Cannot open %s: %s", QSB_data(sfn),
			    strerror(errno));
		}
		QSB_destroy(&sfn);
		// QCLI_AuthResponse gets the reply as its challenge, so anything shorter than 32
		// characters is turned away here.
		if (r == nullptr || strlen(r) < 32) {
			closefd(&sfd);
			qtc_fatal(v->vl, "CLI auth demand expected: %u %s", u,
			    r != nullptr ? r : "");
		}
		QCLI_AuthResponse(sfd, r, abuf2);
		closefd(&sfd);
		free(r);
		line = QSB_new_auto();
		QCHECK_NN(line);
		QSB_printf(line, "auth %s", abuf2);
		QCHECK_Z(QSB_finish(line));
		r = nullptr;
		u = quorlan_ask_cli(v, QSB_data(line), &r);
		QSB_destroy(&line);
		if (u != CLIS_OK)
			quorlan_fail_reply(v, "CLI auth command failed: %u %s",
			    u, r);
		free(r);
	}

	v->qsm_qsc = QSM_New();
	QCHECK_NN(v->qsm_qsc);
	v->qsc = QSC_New();
	QCHECK_NN(v->qsc);
	v->qsm_qsl = QSM_New();
	QCHECK_NN(v->qsm_qsl);
	if (QSM_Arg(v->qsm_qsc, 'n', v->workdir) != 1 ||
	    QSM_Attach(v->qsm_qsc, -1) != 0)
		qtc_fatal(v->vl, "Counter segments: %s",
		    QSM_Error(v->qsm_qsc));
	if (QSM_Arg(v->qsm_qsl, 'n', v->workdir) != 1 ||
	    QSM_Attach(v->qsm_qsl, -1) != 0)
		qtc_fatal(v->vl, "Log segments: %s", QSM_Error(v->qsm_qsl));
	// Last, because the thread uses qsm_qsl at once and needs it attached.
	QPTOK(pthread_create(&v->tp_qsl, nullptr, quorlanlog_thread, v));
	v->tp_qsl_run = true;
}

static void
quorlan_launch_if(struct quorlan *v)
{
	if (v->cli_fd < 0)
		quorlan_launch(v);
}

/* Programs -------------------------------------------------------------*/

static void
quorlan_qcl(struct quorlan *v, const char *qcl, bool expect_ok,
    const char *errtext)
{
	struct qsb *cmd;
	char *r = nullptr;
	unsigned u;
	bool ok;

	// Counts failed loads too, so the names qcl1, qcl2 and so on don't repeat within an instance.
	v->qcl_nbr++;
	cmd = QSB_new_auto();
	QCHECK_NN(cmd);
	// The token opens and closes the inline text, which lets the program span lines and hold
	// quotes. The syntax prints with one decimal, so 4.1 gives "qcl 4.1;".
	QSB_printf(cmd, "qcl.inline qcl%d << %s\nqcl %.1f;\n%s\n%s\n",
	    v->qcl_nbr, QCL_TOKEN, v->syntax, qcl, QCL_TOKEN);
	QCHECK_Z(QSB_finish(cmd));
	u = quorlan_ask_cli(v, QSB_data(cmd), &r);
	QSB_destroy(&cmd);
	ok = (u == CLIS_OK);
	if (ok) {
		cmd = QSB_new_auto();
		QCHECK_NN(cmd);
		QSB_printf(cmd, "qcl.use qcl%d", v->qcl_nbr);
		QCHECK_Z(QSB_finish(cmd));
		ok = (quorlan_ask_cli(v, QSB_data(cmd), nullptr) == CLIS_OK);
		QSB_destroy(&cmd);
	}
	if (ok && !expect_ok) {
		free(r);
		qtc_fatal(v->vl, "QCL compilation succeeded expected failure");
	}
	if (!ok && expect_ok) {
		free(r);
		qtc_fatal(v->vl, "QCL compilation failed expected success");
	}
	if (!expect_ok) {
		qtc_log(v->vl, 2, "QCL compilation failed (as expected)");
		if (errtext != nullptr) {
			if (r != nullptr && strstr(r, errtext) != nullptr) {
				qtc_log(v->vl, 3,
				    "Found expected string: (\"%s\")",
				    errtext);
			} else {
				free(r);
				qtc_fatal(v->vl,
				    "Did not find expected string: (\"%s\")",
				    errtext);
			}
		}
	}
	free(r);
}

static void
quorlan_qcl_backend(struct quorlan *v, const char *qcl)
{
	struct qsb *pfx, *cmd;
	unsigned u;

	pfx = QSB_new_auto();
	QCHECK_NN(pfx);
	QSB_printf(pfx, "qcl %.1f;\n", v->syntax);
	cmd_server_gen_qcl(pfx);
	QCHECK_Z(QSB_finish(pfx));
	v->qcl_nbr++;
	cmd = QSB_new_auto();
	QCHECK_NN(cmd);
	QSB_printf(cmd, "qcl.inline qcl%d << %s\n%s\n%s\n%s\n", v->qcl_nbr,
	    QCL_TOKEN, QSB_data(pfx), qcl, QCL_TOKEN);
	QCHECK_Z(QSB_finish(cmd));
	QSB_destroy(&pfx);
	u = quorlan_ask_cli(v, QSB_data(cmd), nullptr);
	QSB_destroy(&cmd);
	if (u != CLIS_OK)
		qtc_fatal(v->vl, "FAIL QCL does not compile");
	cmd = QSB_new_auto();
	QCHECK_NN(cmd);
	QSB_printf(cmd, "qcl.use qcl%d", v->qcl_nbr);
	QCHECK_Z(QSB_finish(cmd));
	u = quorlan_ask_cli(v, QSB_data(cmd), nullptr);
	QSB_destroy(&cmd);
	if (u != CLIS_OK)
		qtc_fatal(v->vl, "FAIL QCL does not compile");
}

/* CLI commands with checks ----------------------------------------------*/

static void
quorlan_cli(struct quorlan *v, const char *cmd, unsigned exp,
    const char *re)
{
	struct qre *qre = nullptr;
	char err[512];
	char *r = nullptr;
	unsigned u;
	int erroffset;

	// Compiled before the command is sent, so a bad pattern fails the test before the daemon has
	// acted on anything.
	if (re != nullptr) {
		qre = qtc_re_compile(re, err, sizeof err, &erroffset);
		if (qre == nullptr)
			qtc_fatal(v->vl, "Illegal regexp: %s (@%d)", err,
			    erroffset);
	}
	u = quorlan_ask_cli(v, cmd, &r);
	qtc_log(v->vl, 2, "CLI %03u <%s>", u, cmd);
	if (exp != 0 && exp != u) {
		free(r);
		if (qre != nullptr)
			QRE_free(&qre);
		qtc_fatal(v->vl, "FAIL CLI response %u expected %u", u, exp);
	}
	if (qre != nullptr) {
		int i = QRE_match(qre, r != nullptr ? r : "", 0, 0, nullptr);

		QRE_free(&qre);
		// A negative result covers both no match and a matching error. The err buffer is reused to
		// hold its text.
		if (i < 0) {
			struct qsb sb;

			free(r);
			(void)QSB_init(&sb, err, (ssize_t)sizeof err);
			(void)QRE_error(&sb, i);
			(void)QSB_finish(&sb);
			qtc_fatal(v->vl, "Expect failed (%s)", err);
		}
	}
	free(r);
}

static void
quorlan_cli_json(struct quorlan *v, const char *cmd)
{
	struct qjsn *doc;
	const char *err = nullptr;
	char *r = nullptr;
	unsigned u;

	u = quorlan_ask_cli(v, cmd, &r);
	qtc_log(v->vl, 2, "CLI %03u <%s>", u, cmd);
	if (u != CLIS_OK) {
		free(r);
		qtc_fatal(v->vl, "FAIL CLI response %u expected %u", u,
		    CLIS_OK);
	}
	doc = qjsn_parse(r != nullptr ? r : "", &err);
	free(r);
	if (doc == nullptr) {
		char msg[512];

		snprintf(msg, sizeof msg, "%s", err != nullptr ? err : "");
		qtc_fatal(v->vl, "FAIL CLI, not good JSON: %s", msg);
	}
	qjsn_delete(&doc);
}

/* Counters ---------------------------------------------------------------*/

int
stat_match(const char *pattern, const char *name)
{
	if (strchr(pattern, '.') == nullptr) {
		if (strncmp(name, "MAIN.", 5) != 0)
			return (0);
		return (!fnmatch(pattern, name + 5, 0));
	}
	return (!fnmatch(pattern, name, 0));
}

uintmax_t
stat_value(const struct QSC_point *pt, unsigned raw)
{
	uint64_t u = *pt->ptr;

	if (!raw && pt->semantics == 'g' && (int64_t)u < 0)
		return (0);
	return (u);
}

// Carries the two sides being looked up and the raw flag through the walk's single void pointer.
struct stat_walk {
	struct stat_priv	*sp;
	unsigned		raw;
};

static int
do_expect_cb(void *priv, const struct QSC_point *pt)
{
	struct stat_walk *w = static_cast<struct stat_walk *>(priv);
	struct stat_priv *sp = w->sp;

	if (pt == nullptr || strcmp(pt->ctype, "uint64_t") != 0)
		return (0);
	if (!sp->lhs.good && stat_match(sp->lhs.pattern, pt->name)) {
		sp->lhs.val = stat_value(pt, w->raw);
		sp->lhs.good = 1;
	}
	if (sp->rhs.pattern != nullptr && !sp->rhs.good &&
	    stat_match(sp->rhs.pattern, pt->name)) {
		sp->rhs.val = stat_value(pt, w->raw);
		sp->rhs.good = 1;
	}
	return (sp->lhs.good && sp->rhs.good);
}

int
quorlan_expect(struct qtclog *vl, char *const *av, const struct stat_src *src)
{
	struct stat_priv sp;
	struct stat_walk w{ &sp, src->raw };
	const char *err = nullptr;
	bool not_ = false, ok = false;
	char *end;
	int n, i, r = 0;

	memset(&sp, 0, sizeof sp);
	QCHECK_NN(av[0]);
	if (av[0][0] == '!') {
		not_ = true;
		sp.lhs.pattern = av[0] + 1;
		n = 1;
	} else {
		if (av[1] == nullptr || av[2] == nullptr)
			qtc_fatal(vl, "Missing -expect argument");
		sp.lhs.pattern = av[0];
		errno = 0;
		// Base 0 takes decimal, octal and 0x forms. Text that isn't wholly a number is kept as a
		// counter pattern, so two counters can be compared.
		sp.rhs.val = strtoumax(av[2], &end, 0);
		if (*av[2] != '\0' && *end == '\0' && errno == 0 &&
		    sp.rhs.val != UINTMAX_MAX)
			sp.rhs.good = 1;
		else
			sp.rhs.pattern = av[2];
		n = 3;
	}
	// Marks the missing right side as known, so the callback can end the walk as soon as the
	// unwanted counter turns up.
	if (not_)
		sp.rhs.good = 1;

	for (i = 0; i < 50; i++, QTIM_sleep(src->pause)) {
		sp.lhs.good = 0;
		sp.lhs.val = 0;
		// Only a counter on the right is looked up afresh; a literal number keeps its value and
		// its good flag through the rounds.
		if (sp.rhs.pattern != nullptr) {
			sp.rhs.good = 0;
			sp.rhs.val = 0;
		}
		err = nullptr;
		r = src->walk(src->priv, do_expect_cb, &w, &err);
		if (not_) {
			if (sp.lhs.good)
				qtc_fatal(vl, "Found (not expected): %s",
				    av[0] + 1);
			// Absence has to hold in all 50 rounds, so this form takes the full time when it
			// succeeds.
			continue;
		}
		if (!sp.lhs.good || !sp.rhs.good)
			continue;
		const char *op = av[1];
		uintmax_t a = sp.lhs.val, b = sp.rhs.val;
		if (!strcmp(op, "=="))
			ok = a == b;
		else if (!strcmp(op, "!="))
			ok = a != b;
		else if (!strcmp(op, ">"))
			ok = a > b;
		else if (!strcmp(op, "<"))
			ok = a < b;
		else if (!strcmp(op, ">="))
			ok = a >= b;
		else if (!strcmp(op, "<="))
			ok = a <= b;
		else
			qtc_fatal(vl, "comparison %s unknown", op);
		if (ok) {
			qtc_log(vl, 2, "as expected: %s (%ju) %s %s (%ju)",
			    av[0], a, op, av[2], b);
			return (n);
		}
	}
	// Checked ahead of the "not found" result, so a failed last read isn't mistaken for an absent
	// counter.
	if (r < 0)
		qtc_fatal(vl, "QSM error: %s", err != nullptr ? err : "");
	if (not_) {
		qtc_log(vl, 2, "not found (as expected): %s", av[0] + 1);
		return (n);
	}
	if (!sp.lhs.good)
		qtc_fatal(vl, "stats field %s unknown", av[0]);
	if (!sp.rhs.good)
		qtc_fatal(vl, "stats field %s unknown", av[2]);
	qtc_fatal(vl, "Not true: %s (%ju) %s %s (%ju)", av[0], sp.lhs.val,
	    av[1], av[2], sp.rhs.val);
}

static int
quorlan_walk(void *priv, QSC_iter_f *func, void *fpriv, const char **err)
{
	struct quorlan *v;
	int r;

	QCAST_OBJ_NN(v, static_cast<struct quorlan *>(priv), QUORLAN_MAGIC);
	(void)QSM_Status(v->qsm_qsc);
	QSM_ResetError(v->qsm_qsc);
	r = QSC_Iter(v->qsc, v->qsm_qsc, func, fpriv);
	if (strcmp(QSM_Error(v->qsm_qsc), "No QSM error") != 0) {
		*err = QSM_Error(v->qsm_qsc);
		return (-1);
	}
	return (r);
}

struct dump_priv {
	const char	*arg;
	struct quorlan	*v;
};

static int
do_qsc_cb(void *priv, const struct QSC_point *pt)
{
	struct dump_priv *dp = static_cast<struct dump_priv *>(priv);

	if (pt == nullptr || strcmp(pt->ctype, "uint64_t") != 0)
		return (0);
	if (strcmp(dp->arg, "*") != 0 && fnmatch(dp->arg, pt->name, 0) != 0)
		return (0);
	qtc_log(dp->v->vl, 4, "QSC %s %ju", pt->name,
	    stat_value(pt, QSC_IsRaw(dp->v->qsc)));
	// Always 0, so the walk goes on through the remaining counters.
	return (0);
}

/* Stopping and clean-up ---------------------------------------------------*/

static void
quorlan_stop(struct quorlan *v)
{
	qtc_log(v->vl, 2, "Stop");
	(void)quorlan_ask_cli(v, "stop", nullptr);
	wait_stopped(v);
}

static void
quorlan_cleanup(struct quorlan *v)
{
	void *res;

	if (v->cli_fd >= 0)
		closefd(&v->cli_fd);
	// The daemon in debug mode ends at the end of its input.
	v->input_open = 0;
	if (v->fds[1] >= 0)
		closefd(&v->fds[1]);
	if (v->tp_run) {
		QPTOK(pthread_join(v->tp, &res));
		v->tp_run = false;
	}
	if (v->fds[0] >= 0)
		closefd(&v->fds[0]);
	if (v->tp_qsl_run) {
		QPTOK(pthread_join(v->tp_qsl, &res));
		v->tp_qsl_run = false;
	}
	if (v->pid > 0) {
		pid_t pid = v->pid;

		// Cleared before the wait, so if qtc_wait4 fails the test, a later cleanup won't wait for
		// the same process again.
		v->pid = 0;
		qtc_wait4(v->vl, pid, v->expect_exit, 0, 0);
	}
}

static void
quorlan_wait(struct quorlan *v)
{
	unsigned u;

	qtc_log(v->vl, 2, "Wait");
	if (v->cli_fd >= 0) {
		if (!qtc_error)
			(void)quorlan_ask_cli(v, "backend.list", nullptr);
		quorlan_stop(v);
		u = quorlan_ask_cli(v, "panic.show", nullptr);
		// CLIS_CANT is the answer expected when there is no panic to show. If the test has already
		// failed, a panic is only logged, so that the clean-up still runs.
		if (u != CLIS_CANT) {
			if (!qtc_error)
				qtc_fatal(v->vl, "Unexpected panic");
			qtc_log(v->vl, 1, "Unexpected panic");
		}
	}
	quorlan_cleanup(v);
}

/* The command -------------------------------------------------------------*/

static const char *
need_arg(struct quorlan *v, char *const *av)
{
	if (av[1] == nullptr)
		qtc_fatal(v->vl, "Missing %s argument", av[0]);
	return (av[1]);
}

static void
only_before_launch(const struct quorlan *v, const char *opt)
{
	if (v->cli_fd >= 0 || v->pid > 0)
		qtc_fatal(v->vl, "%s: %s is already launched", opt, v->name);
}

void
cmd_quorlan(char *const *av, void *priv, struct qtclog *vl)
{
	struct quorlan *v, *v2;

	(void)priv;
	if (av == nullptr) {
		// Half-done launches are cleaned up too.
		for (v = quorlans; v != nullptr; v = v->next)
			if (v->cli_fd >= 0 || v->pid > 0)
				quorlan_wait(v);
		for (v = quorlans; v != nullptr; v = v2) {
			v2 = v->next;
			quorlan_delete(v);
		}
		quorlans = nullptr;
		quorlans_tail = &quorlans;
		return;
	}
	QCHECK(!strcmp(av[0], "quorlan"));
	av++;
	if (*av == nullptr)
		qtc_fatal(vl, "quorlan: missing instance name");
	if (**av != 'q')
		qtc_fatal(vl, "Quorlan name must start with '%c' (got %s)",
		    'q', *av);
	for (v = quorlans; v != nullptr; v = v->next)
		if (!strcmp(v->name, *av))
			break;
	if (v == nullptr)
		v = quorlan_new(*av);
	av++;
	// Set anew for each command, so -syntax affects only the options after it in the same command.
	v->syntax = 4.1;

	for (; *av != nullptr; av++) {
		// An error raised elsewhere, such as in another thread, stops the remaining options.
		if (qtc_error)
			break;
		if (!strcmp(*av, "-arg")) {
			const char *a = need_arg(v, av);

			only_before_launch(v, *av);
			QSB_printf(v->args, " %s", a);
			if (!strncmp(a, "-a", 2))
				v->has_a_arg = 1;
			av++;
		} else if (!strcmp(*av, "-cleanup")) {
			if (av[1] != nullptr)
				qtc_fatal(v->vl, "-cleanup must be last");
			// Unlike -wait, this sends no stop command and doesn't look for a panic.
			quorlan_cleanup(v);
		} else if (!strcmp(*av, "-cli")) {
			need_arg(v, av);
			quorlan_launch_if(v);
			quorlan_cli(v, av[1], 0, nullptr);
			av++;
		} else if (!strcmp(*av, "-clierr")) {
			need_arg(v, av);
			if (av[2] == nullptr)
				qtc_fatal(v->vl, "Missing -clierr argument");
			quorlan_launch_if(v);
			// A status of 0, which strtoul also gives for text that isn't a number, accepts any
			// reply.
			quorlan_cli(v, av[2],
			    (unsigned)strtoul(av[1], nullptr, 10), nullptr);
			av += 2;
		} else if (!strcmp(*av, "-cliexpect")) {
			need_arg(v, av);
			if (av[2] == nullptr)
				qtc_fatal(v->vl, "Missing -cliexpect argument");
			quorlan_launch_if(v);
			quorlan_cli(v, av[2], 0, av[1]);
			av += 2;
		} else if (!strcmp(*av, "-clijson")) {
			need_arg(v, av);
			quorlan_launch_if(v);
			quorlan_cli_json(v, av[1]);
			av++;
		} else if (!strcmp(*av, "-cliok")) {
			need_arg(v, av);
			quorlan_launch_if(v);
			quorlan_cli(v, av[1], CLIS_OK, nullptr);
			av++;
		} else if (!strcmp(*av, "-errqcl")) {
			need_arg(v, av);
			if (av[2] == nullptr)
				qtc_fatal(v->vl, "Missing -errqcl argument");
			quorlan_launch_if(v);
			quorlan_qcl(v, av[2], false, av[1]);
			av += 2;
		} else if (!strcmp(*av, "-expect")) {
			struct stat_src src{ quorlan_walk, v, 0, 0.1 };

			need_arg(v, av);
			quorlan_launch_if(v);
			// Filled in after the launch because qsc doesn't exist before it.
			src.raw = QSC_IsRaw(v->qsc);
			// Steps over the expression's 1 or 3 arguments; the loop's own increment then passes
			// the option itself.
			av += quorlan_expect(v->vl, av + 1, &src);
		} else if (!strcmp(*av, "-expectexit")) {
			v->expect_exit =
			    (int)strtoul(need_arg(v, av), nullptr, 0);
			av++;
		} else if (!strcmp(*av, "-jail")) {
			const char *a = need_arg(v, av);

			only_before_launch(v, *av);
			free(v->jail);
			v->jail = strdup(a);
			QCHECK_NN(v->jail);
			av++;
		} else if (!strcmp(*av, "-proto")) {
			const char *a = need_arg(v, av);

			only_before_launch(v, *av);
			free(v->proto);
			v->proto = strdup(a);
			QCHECK_NN(v->proto);
			av++;
		} else if (!strcmp(*av, "-start")) {
			char *r;

			quorlan_launch_if(v);
			qtc_log(v->vl, 2, "Start");
			free(quorlan_must(v, "start",
			    "CLI start command failed: %u %s"));
			// quorlan_listen needs the addresses, and they can be had only once this returns.
			wait_running(v);
			free(quorlan_must(v, "debug.xid 1000",
			    "CLI debug.xid command failed: %u %s"));
			r = quorlan_must(v, "debug.listen_address",
			    "CLI debug.listen_address command failed: %u %s");
			quorlan_listen(v, r);
			free(r);
			// Holds the script until the log thread has read something, so that log output is
			// flowing before the next step. On a later -start the flag is already set and this
			// passes at once.
			while (!v->qsl_rec && !qtc_error)
				QTIM_sleep(0.1);
		} else if (!strcmp(*av, "-stop")) {
			quorlan_launch_if(v);
			quorlan_stop(v);
		} else if (!strcmp(*av, "-syntax")) {
			v->syntax = strtod(need_arg(v, av), nullptr);
			av++;
		} else if (!strcmp(*av, "-qcl")) {
			need_arg(v, av);
			quorlan_launch_if(v);
			quorlan_qcl(v, av[1], true, nullptr);
			av++;
		} else if (!strcmp(*av, "-qcl+backend")) {
			need_arg(v, av);
			quorlan_launch_if(v);
			quorlan_qcl_backend(v, av[1]);
			av++;
		} else if (!strcmp(*av, "-qsc")) {
			struct dump_priv dp{ need_arg(v, av), v };

			quorlan_launch_if(v);
			(void)QSM_Status(v->qsm_qsc);
			(void)QSC_Iter(v->qsc, v->qsm_qsc, do_qsc_cb, &dp);
			av++;
		} else if (!strcmp(*av, "-wait-stopped")) {
			// These waits talk to the CLI, so they fail on an instance that isn't launched rather
			// than launching it.
			quorlan_need_launched(v, *av);
			wait_stopped(v);
		} else if (!strcmp(*av, "-wait-running")) {
			quorlan_need_launched(v, *av);
			wait_running(v);
		} else if (!strcmp(*av, "-wait")) {
			// Does nothing for an instance that was never launched or is already cleaned up, so it
			// can be repeated.
			if (v->cli_fd >= 0 || v->pid > 0)
				quorlan_wait(v);
		} else if (!strcmp(*av, "-qsl_catchup")) {
			int idle;

			quorlan_launch_if(v);
			// Any change from this snapshot shows that the log thread has run out of records; the
			// exact count doesn't matter.
			idle = v->qsl_idle;
			while (idle == v->qsl_idle && !qtc_error)
				QTIM_sleep(0.1);
		} else {
			qtc_fatal(v->vl, "Unknown quorlan argument: %s", *av);
		}
	}
}
