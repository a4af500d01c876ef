// The process actor: a shell command line under a pseudo-terminal, its
// output fed through the terminal emulator into a character screen that
// scripts inspect, its standard error captured apart.
//
// The record's mutex guards the pid, the byte counts, the screen and the
// emulator. Nothing under it fails, blocks or logs: the emulator's answers
// are queued and written after the mutex is released, a broken emulator is
// reported after the mutex is released, and screen text is copied out
// before it is logged.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "qlu.h"
#include "qre.h"
#include "qsub.h"
#include "qtc.h"
#include "qtc_child.h"
#include "teken.h"

namespace {

// Runs a shell command line on a pseudo-terminal and lets a script type at it, signal it and check
// its screen, output and exit. cmd_process finds or creates the record and walks the options in
// order; process_start forks the child and starts process_thread, which polls terminal and
// standard error, appends the bytes to files, feeds the terminal bytes to the emulator and finally
// reaps the child. The emulator calls the term_ functions, which draw into vram. A start must be
// matched by process_wait, or by process_reset at the end, since these join the thread and close
// its descriptors.
struct process {
	uint32_t		magic;
#define PROCESS_MAGIC		0x1617b43e
	char			*name;
	struct qtclog		*vl;
	struct process		*next;

	// The command line as written in the script; macros are expanded afresh at each start, and it
	// is kept for later starts.
	char			*spec;
	char			*dir;
	char			*out;
	char			*err;

	// Master side of the pseudo-terminal, -1 when there is none. The thread reads it while the
	// script's side writes to it and resizes it.
	int			fd_term;
	int			fd_stderr;
	// The thread opens both output files at its start and closes them at its end; they are -1 in
	// between runs.
	int			f_stdout;
	int			f_stderr;
	// How terminal output is logged: 0 not at all, 1 split into lines, 2 as a text dump, 3 as a
	// hex dump.
	int			log;

	// Zero before the first start, positive while the child may be signalled, -1 once the thread
	// is about to reap it.
	pid_t			pid;
	int			expect_exit;
	int			expect_signal;
	int			allow_core;

	// Neither count is reset by a start, so they add up over the runs of one process, as the
	// appended files do.
	uintmax_t		stdout_bytes;
	uintmax_t		stderr_bytes;

	pthread_mutex_t		mtx;
	pthread_t		tp;
	// Set by process_start and cleared by the join, not by the child's exit: a process that has
	// ended still needs -wait before it can start again.
	unsigned		hasthread;

	int			nlin;
	int			ncol;
	// Whether the emulator's answers are sent to the process or only logged.
	int			ansi_response;
	// The screen, nlin rows of ncol characters, each row followed by a NUL so that string
	// functions can search it.
	char			**vram;
	teken_t			tek;

	// Answers of the emulator waiting to be written (under mtx, as are
	// the exit expectation's three fields).
	struct qsb		*respond;
};

struct process *processes;

/* Screen -------------------------------------------------------------*/

void
term_putchar(void *priv, const teken_pos_t *pos, teken_char_t ch,
    const teken_attr_t *)
{
	struct process *pp = static_cast<struct process *>(priv);

	// The emulator checks positions against its window, which is ours.
	if (ch < 32 || ch > 126)
		ch = '?';
	// The replacement above keeps one printable byte per cell, so no row has a NUL before its end.
	pp->vram[pos->tp_row][pos->tp_col] = (char)ch;
}

void
term_fill(void *priv, const teken_rect_t *r, teken_char_t c,
    const teken_attr_t *attr)
{
	teken_pos_t p;

	// The end row and end column of the rectangle are exclusive.
	for (p.tp_row = r->tr_begin.tp_row; p.tp_row < r->tr_end.tp_row;
	    p.tp_row++)
		for (p.tp_col = r->tr_begin.tp_col;
		    p.tp_col < r->tr_end.tp_col; p.tp_col++)
			term_putchar(priv, &p, c, attr);
}

void
term_copy(void *priv, const teken_rect_t *r, const teken_pos_t *p)
{
	struct process *pp = static_cast<struct process *>(priv);
	int nrow = r->tr_end.tp_row - r->tr_begin.tp_row;
	int ncol = r->tr_end.tp_col - r->tr_begin.tp_col;
	int d;

	// Source and target may overlap, so rows are copied in the order that reads each one before it
	// is overwritten. Scrolling up moves row 1 to row 0 first; scrolling down starts from the last
	// row. memmove covers overlap within a row.
	if (p->tp_row < r->tr_begin.tp_row) {
		for (d = 0; d < nrow; d++)
			memmove(pp->vram[p->tp_row + d] + p->tp_col,
			    pp->vram[r->tr_begin.tp_row + d] +
			    r->tr_begin.tp_col, (size_t)ncol);
	} else {
		for (d = nrow - 1; d >= 0; d--)
			memmove(pp->vram[p->tp_row + d] + p->tp_col,
			    pp->vram[r->tr_begin.tp_row + d] +
			    r->tr_begin.tp_col, (size_t)ncol);
	}
}

void term_resize(struct process *pp, int lin, int col);

void
term_param(void *priv, int p, unsigned int v)
{
	struct process *pp = static_cast<struct process *>(priv);

	// The process itself can ask for 132 columns. This runs inside teken_input, so the mutex is
	// already held and must not be taken here.
	if (p == TP_132COLS)
		term_resize(pp, pp->nlin, v ? 132 : 80);
}

void
term_respond(void *priv, const void *p, size_t l)
{
	struct process *pp = static_cast<struct process *>(priv);

	// Only queued, since this too runs under the mutex; process_stdout takes the answer out and
	// sends it after the release.
	QSB_bcat(pp->respond, p, (ssize_t)l);
}

void
term_cursor(void *, const teken_pos_t *)
{
}

// The initializer is positional, so the entries must stay in the order of the members of
// teken_funcs_t.
const teken_funcs_t process_teken_func = {
	nullptr,
	term_cursor,
	term_putchar,
	term_fill,
	term_copy,
	nullptr,
	nullptr,
	term_param,
	term_respond,
};

void
term_resize(struct process *pp, int lin, int col)
{
	teken_pos_t pos;
	char **vram;
	int r, c;

	// The caller holds the mutex, except process_new, whose record no thread knows yet. The new
	// screen is complete before the old one is released.
	vram = static_cast<char **>(calloc((size_t)lin, sizeof *vram));
	QCHECK_NN(vram);
	for (r = 0; r < lin; r++) {
		vram[r] = static_cast<char *>(malloc((size_t)col + 1));
		QCHECK_NN(vram[r]);
		memset(vram[r], ' ', (size_t)col);
		vram[r][col] = '\0';
	}
	if (pp->vram != nullptr) {
		// Only the area common to both sizes is carried over: going from 80 to 132 columns copies
		// 80 characters per row and leaves the other 52 blank.
		c = col < pp->ncol ? col : pp->ncol;
		for (r = 0; r < lin && r < pp->nlin; r++)
			memcpy(vram[r], pp->vram[r], (size_t)c);
		for (r = 0; r < pp->nlin; r++)
			free(pp->vram[r]);
		free(pp->vram);
	}
	pp->vram = vram;
	pp->nlin = lin;
	pp->ncol = col;
	pos.tp_row = (teken_unit_t)lin;
	pos.tp_col = (teken_unit_t)col;
	// The emulator must learn the new size together with vram, because term_putchar relies on its
	// positions fitting the arrays.
	teken_set_winsize(&pp->tek, &pos);
}

/* Creation and deletion ----------------------------------------------*/

struct process *
process_new(const char *name)
{
	struct process *p;
	struct qsb *q;
	teken_pos_t pos;

	p = static_cast<struct process *>(calloc(1, sizeof *p));
	QCHECK_NN(p);
	p->magic = PROCESS_MAGIC;
	p->name = strdup(name);
	QCHECK_NN(p->name);
	QPTOK(pthread_mutex_init(&p->mtx, nullptr));
	p->vl = qtc_logopen("%s", name);
	p->respond = QSB_new_auto();
	QCHECK_NN(p->respond);

	// The directory is emptied and made anew here, once per record, and not at each start.
	q = macro_expandf(p->vl, "${tmpdir}/%s", name);
	QCHECK_NN(q);
	p->dir = strdup(QSB_data(q));
	QSB_destroy(&q);
	QCHECK(asprintf(&p->out, "%s/term", p->dir) > 0);
	QCHECK(asprintf(&p->err, "%s/stderr", p->dir) > 0);
	// No shell: the paths may hold any character.
	if (qtc_remove_tree(p->dir) || qtc_make_dirs(p->dir) ||
	    qtc_touch(p->out) || qtc_touch(p->err))
		qtc_fatal(p->vl, "Cannot set up %s: %s", p->dir,
		    strerror(errno));

	// Zero is a valid descriptor, so the cleared record needs -1 to mean closed.
	p->fd_term = -1;
	p->fd_stderr = -1;
	p->f_stdout = -1;
	p->f_stderr = -1;
	p->next = processes;
	processes = p;

	// The emulator must be initialised before term_resize, which hands it the window size; vram is
	// still null, so nothing is copied.
	teken_init(&p->tek, &process_teken_func, p);
	term_resize(p, 24, 80);
	// Text printed before any positioning starts at column 8.
	pos.tp_row = 0;
	pos.tp_col = 8;
	teken_set_cursor(&p->tek, &pos);
	return (p);
}

void
process_delete(struct process *p)
{
	// The thread must have been joined and the record unlinked from the list, as process_reset
	// does.
	QCHECK_OBJ_NN(p, PROCESS_MAGIC);
	QPTOK(pthread_mutex_destroy(&p->mtx));
	qtc_logclose(p->vl);
	free(p->name);
	free(p->dir);
	free(p->out);
	free(p->err);
	free(p->spec);
	for (int r = 0; r < p->nlin; r++)
		free(p->vram[r]);
	free(p->vram);
	QSB_destroy(&p->respond);
	p->magic = 0;
	free(p);
}

void
process_undefine(struct process *p)
{
	macro_undef(p->vl, p->name, "dir");
	macro_undef(p->vl, p->name, "out");
	macro_undef(p->vl, p->name, "err");
}

/* The process thread -------------------------------------------------*/

struct process_lines {
	struct process	*p;
	const char	*pfx;
};

int
process_line(void *priv, const char *b, const char *e)
{
	struct process_lines *pl = static_cast<struct process_lines *>(priv);

	// The line runs from b up to but not including e and need not end in a NUL, hence the length.
	qtc_dump(pl->p->vl, 4, pl->pfx, b, (int)(e - b));
	return (0);
}

void
process_append(struct process *p, int fd, const char *buf, ssize_t len)
{
	ssize_t w;

	// A write may take only part of the buffer, so it goes on with the rest until all of it is in
	// the file.
	while (len > 0) {
		w = write(fd, buf, (size_t)len);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			qtc_fatal(p->vl, "Cannot write %s: %s",
			    fd == p->f_stdout ? p->out : p->err,
			    strerror(errno));
		buf += w;
		len -= w;
	}
}

// Writes the emulator's queued answers; the mutex is not held.
void
process_respond(struct process *p, const char *buf, ssize_t len)
{
	ssize_t w;

	qtc_dump(p->vl, 4, "term_response", buf, (int)len);
	// Without -ansi-response the answer is logged but never reaches the process.
	if (!p->ansi_response)
		return;
	w = write(p->fd_term, buf, (size_t)len);
	if (w != len)
		qtc_fatal(p->vl, "Could not write to process: %s",
		    w < 0 ? strerror(errno) : "short write");
}

// One read from the terminal; false at its end.
bool
process_stdout(struct process *p, struct qlu *lu)
{
	char buf[8192];
	struct qsb *answer = nullptr;
	const char *broken;
	ssize_t i;

	i = read(p->fd_term, buf, sizeof buf);
	if (i < 0 && errno == EINTR)
		return (true);
	// On Linux, reading the master fails with EIO once the last holder of the slave has closed it,
	// so an error is the usual end here, not a failure.
	if (i <= 0) {
		qtc_log(p->vl, 4, "stdout read %d", (int)i);
		return (false);
	}
	if (p->log == 1)
		(void)QLU_Feed(lu, buf, (size_t)i);
	else if (p->log == 2)
		qtc_dump(p->vl, 4, "stdout", buf, (int)i);
	else if (p->log == 3)
		qtc_hexdump(p->vl, 4, "stdout", buf, (int)i);
	// The file is written before the bytes are counted, so when -need-bytes sees a count, the file
	// already holds that much.
	process_append(p, p->f_stdout, buf, i);

	{
		qtc_lock lk(&p->mtx);
		p->stdout_bytes += (uintmax_t)i;
		teken_input(&p->tek, buf, (size_t)i);
		broken = p->tek.t_broken;
		// The answer is copied out and the queue cleared under the mutex, so each answer is sent
		// once and the write, which may block, happens outside it.
		if (QSB_len(p->respond) > 0) {
			answer = QSB_new_auto();
			QCHECK_NN(answer);
			QSB_bcat(answer, QSB_data(p->respond),
			    QSB_len(p->respond));
			QCHECK_Z(QSB_finish(answer));
			QSB_clear(p->respond);
		}
	}
	// Owns the copy before the checks that follow, so it is freed if one of them ends the thread;
	// null when there was no answer.
	qtc_qsb_holder ah{ answer };
	if (broken != nullptr)
		qtc_fatal(p->vl, "Terminal emulator broke: %s", broken);
	if (answer != nullptr)
		process_respond(p, QSB_data(answer), QSB_len(answer));
	return (true);
}

bool
process_stderr(struct process *p)
{
	char buf[8192];
	ssize_t i;

	i = read(p->fd_stderr, buf, sizeof buf);
	if (i < 0 && errno == EINTR)
		return (true);
	if (i <= 0) {
		qtc_log(p->vl, 4, "stderr read %d", (int)i);
		return (false);
	}
	{
		qtc_lock lk(&p->mtx);
		p->stderr_bytes += (uintmax_t)i;
	}
	qtc_dump(p->vl, 4, "stderr", buf, (int)i);
	process_append(p, p->f_stderr, buf, i);
	return (true);
}

// Frees the line splitter on whichever way the thread function is left; null when output is not
// logged by lines.
struct qlu_holder {
	struct qlu	*lu;
	~qlu_holder() {
		if (lu != nullptr)
			QLU_Destroy(&lu);
	}
};

void *
process_thread(void *priv)
{
	struct process *p = static_cast<struct process *>(priv);
	struct process_lines pl = { p, "output" };
	struct pollfd pfd[2];
	siginfo_t si;
	bool term_open = true, err_open = true;
	int i, ex, sig, core;
	pid_t pid;

	QCHECK_OBJ_NN(p, PROCESS_MAGIC);
	// Append mode keeps the output of earlier runs, as the files were created empty in
	// process_new.
	p->f_stdout = open(p->out, O_WRONLY | O_APPEND | O_CLOEXEC);
	p->f_stderr = open(p->err, O_WRONLY | O_APPEND | O_CLOEXEC);
	if (p->f_stdout < 0 || p->f_stderr < 0)
		qtc_fatal(p->vl, "Cannot open %s: %s", p->dir,
		    strerror(errno));
	qlu_holder lh{ nullptr };
	if (p->log == 1) {
		lh.lu = QLU_New(process_line, &pl, 1024);
		QCHECK_NN(lh.lu);
	}

	// Runs until both streams have ended. A background program that keeps the terminal or the
	// error pipe open therefore keeps the loop going after the shell has exited.
	while (term_open || err_open) {
		// poll skips negative descriptors, so a stream that has ended is not reported again.
		pfd[0].fd = term_open ? p->fd_term : -1;
		pfd[0].events = POLLIN;
		pfd[1].fd = err_open ? p->fd_stderr : -1;
		pfd[1].events = POLLIN;
		pfd[0].revents = pfd[1].revents = 0;
		i = poll(pfd, 2, -1);
		if (i < 0 && errno == EINTR)
			continue;
		if (i < 0)
			qtc_fatal(p->vl, "poll() = %d, error %s", i,
			    strerror(errno));
		// Any event leads to a read, hangup and error included, since the read is what tells
		// remaining data from the end.
		if (pfd[0].revents != 0)
			term_open = process_stdout(p, lh.lu);
		if (pfd[1].revents != 0)
			err_open = process_stderr(p);
	}

	// The child stays a zombie until reaped: marked gone first, so that
	// nobody signals its pid once another program may own it.
	do
		i = waitid(P_PID, (id_t)p->pid, &si, WEXITED | WNOWAIT);
	while (i < 0 && errno == EINTR);
	{
		qtc_lock lk(&p->mtx);
		pid = p->pid;
		p->pid = -1;
		// The expectations are read only now, so the script can still change them while the
		// process runs.
		ex = p->expect_exit;
		sig = p->expect_signal;
		core = p->allow_core;
	}
	macro_undef(p->vl, p->name, "pid");
	QCHECK_Z(close(p->f_stdout));
	QCHECK_Z(close(p->f_stderr));
	p->f_stdout = p->f_stderr = -1;
	qtc_wait4(p->vl, pid, ex, sig, core);
	return (nullptr);
}

/* Starting -----------------------------------------------------------*/

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void
process_child(const char *slave, int errfd, unsigned short lin,
    unsigned short col, char *const *argv, char *const *envp)
{
	char notes[512];
	size_t np = 0;
	struct winsize ws;
	struct termios tt;
	int fd;

	// The plus sign must be the first byte the parent reads, so mode errors are collected behind
	// it instead of being written at once.
	notes[np++] = '+';
	// A new session makes the child leader of its own process group, which lets process_kill reach
	// the whole group through the negated pid.
	if (setsid() < 0)
		qtc_child_note(errfd, nullptr, 0, nullptr, "setsid", errno);
	// The copy made by dup2 has no close-on-exec flag, so the shell keeps the pipe as its standard
	// error.
	if (dup2(errfd, STDERR_FILENO) < 0) {
		qtc_child_note(errfd, nullptr, 0, nullptr, "dup2", errno);
		_exit(127);
	}
	(void)close(STDIN_FILENO);
	// open returns the lowest free descriptor, which is 0 because standard input was just closed.
	fd = open(slave, O_RDWR);
	if (fd != STDIN_FILENO) {
		qtc_child_note(STDERR_FILENO, nullptr, 0, nullptr,
		    "open terminal as standard input", errno);
		_exit(127);
	}
	if (ioctl(STDIN_FILENO, TIOCSCTTY, 0) < 0)
		qtc_child_note(STDERR_FILENO, nullptr, 0, nullptr,
		    "TIOCSCTTY", errno);
	if (dup2(STDIN_FILENO, STDOUT_FILENO) < 0) {
		qtc_child_note(STDERR_FILENO, nullptr, 0, nullptr, "dup2",
		    errno);
		_exit(127);
	}
	// Drops the descriptors inherited from the test program, including the original end of the
	// error pipe.
	QSUB_closefrom(STDERR_FILENO + 1);

	memset(&ws, 0, sizeof ws);
	ws.ws_row = lin;
	ws.ws_col = col;
	(void)ioctl(STDIN_FILENO, TIOCSWINSZ, &ws);

	// Sets an ordinary line-editing terminal whatever the system's defaults are. ECHO is on, so
	// text sent with -write also comes back as output, appears on the screen and counts in
	// stdout_bytes until the program turns echo off.
	memset(&tt, 0, sizeof tt);
	tt.c_iflag = BRKINT | ICRNL | IXON | IXANY | IMAXBEL;
	tt.c_oflag = OPOST | ONLCR;
	tt.c_cflag = CS8 | CREAD | HUPCL;
	tt.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOCTL | ECHOKE | IEXTEN;
	tt.c_cc[VINTR] = 0x03;
	tt.c_cc[VQUIT] = 0x1c;
	tt.c_cc[VERASE] = 0x08;
	tt.c_cc[VKILL] = 0x15;
	tt.c_cc[VEOF] = 0x04;
	if (cfsetispeed(&tt, B9600) < 0)
		qtc_child_note(-1, notes, sizeof notes, &np, "cfsetispeed",
		    errno);
	if (cfsetospeed(&tt, B9600) < 0)
		qtc_child_note(-1, notes, sizeof notes, &np, "cfsetospeed",
		    errno);
	if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &tt) < 0)
		qtc_child_note(-1, notes, sizeof notes, &np, "TCSAFLUSH",
		    errno);

	// The start signal, and what went wrong with the terminal modes.
	(void)!write(STDERR_FILENO, notes, np);
	// On success this does not return. On failure the parent has already seen the plus sign, so
	// the note ends up in the stderr file and the exit status is 127.
	execve("/bin/sh", argv, envp);
	qtc_child_note(STDERR_FILENO, nullptr, 0, nullptr, "execve /bin/sh",
	    errno);
	_exit(127);
}

void
process_start(struct process *p)
{
	static const struct qtc_envent env[] = {
		{ "TERM", "xterm", 1 },
		{ "TERMCAP", nullptr, 1 },
	};
	char *slave, c, buf[512];
	const char *argv[4];
	char **envp;
	struct qsb *cl;
	int master, ep[2];
	unsigned short lin, col;
	ssize_t i;
	pid_t pid;

	if (p->hasthread)
		qtc_fatal(p->vl, "Already running, -wait first");
	if (p->spec == nullptr)
		qtc_fatal(p->vl, "No command line to run");
	qtc_log(p->vl, 4, "CMD: %s", p->spec);
	cl = macro_expand(p->vl, p->spec);
	QCHECK_NN(cl);
	qtc_qsb_holder clh{ cl };

	master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (master < 0 || grantpt(master) || unlockpt(master))
		qtc_fatal(p->vl, "Cannot open a pseudo-terminal: %s",
		    strerror(errno));
	// ptsname returns a static buffer, so the name is copied.
	slave = strdup(ptsname(master));
	QCHECK_NN(slave);
	QCHECK_Z(pipe2(ep, O_CLOEXEC));

	argv[0] = "/bin/sh";
	argv[1] = "-c";
	argv[2] = QSB_data(cl);
	argv[3] = nullptr;
	// Built before the fork because the child may not allocate memory.
	envp = qtc_env_build(env, sizeof env / sizeof env[0]);
	{
		qtc_lock lk(&p->mtx);
		// A -winsz given before the start is honoured here, as the child sets this size on its
		// terminal.
		lin = (unsigned short)p->nlin;
		col = (unsigned short)p->ncol;
	}

	pid = fork();
	QCHECK(pid >= 0);
	if (pid == 0)
		process_child(slave, ep[1], lin, col,
		    const_cast<char *const *>(argv), envp);
	qtc_env_free(&envp);
	free(slave);
	// The parent's write end must go, or reading ep[0] would never come to an end.
	QCHECK_Z(close(ep[1]));
	qtc_log(p->vl, 3, "PID: %ld", (long)pid);

	// Waits until the child has its session and terminal, so that a signal or a write right after
	// -start finds them in place.
	do
		i = read(ep[0], &c, 1);
	while (i < 0 && errno == EINTR);
	if (i != 1 || c != '+') {
		// What the child wrote says why it did not start.
		ssize_t l = i == 1 ? 1 : 0;
		if (l == 1)
			buf[0] = c;
		// One byte is kept free for the NUL: at most 511 bytes are stored, and a full buffer makes
		// the read length 0, which ends the loop.
		while ((i = read(ep[0], buf + l, sizeof buf - 1 - (size_t)l)) > 0)
			l += i;
		buf[l] = '\0';
		(void)waitpid(pid, nullptr, 0);
		QCHECK_Z(close(ep[0]));
		QCHECK_Z(close(master));
		qtc_fatal(p->vl, "Process did not start: %s", buf);
	}
	p->fd_term = master;
	// Whatever followed the plus sign is still in the pipe and is read by the thread as ordinary
	// standard error.
	p->fd_stderr = ep[0];
	{
		qtc_lock lk(&p->mtx);
		p->pid = pid;
	}
	// Defined before the thread exists, because the thread undefines it; the other way round, a
	// short-lived process could leave a stale pid behind.
	macro_def(p->vl, p->name, "pid", "%ld", (long)pid);
	macro_def(p->vl, p->name, "dir", "%s", p->dir);
	macro_def(p->vl, p->name, "out", "%s", p->out);
	macro_def(p->vl, p->name, "err", "%s", p->err);
	p->hasthread = 1;
	QPTOK(pthread_create(&p->tp, nullptr, process_thread, p));
}

void
process_wait(struct process *p)
{
	void *v;

	if (!p->hasthread)
		qtc_fatal(p->vl, "Cannot wait for a non-running process");
	// Returns only when the thread has drained both streams and passed the child to qtc_wait4. The
	// descriptors are closed after the join, as the thread reads from them.
	QPTOK(pthread_join(p->tp, &v));
	p->hasthread = 0;
	if (p->fd_term >= 0)
		QCHECK_Z(close(p->fd_term));
	if (p->fd_stderr >= 0)
		QCHECK_Z(close(p->fd_stderr));
	p->fd_term = p->fd_stderr = -1;
	qtc_log(p->vl, 4, "stdout %ju bytes, stderr %ju bytes",
	    p->stdout_bytes, p->stderr_bytes);
}

/* Driving ------------------------------------------------------------*/

// Sends sig to the process group; the pid is read and used under the
// mutex, so the process thread cannot reap it in between.
void
process_kill(struct process *p, const char *sig)
{
	static const struct { const char *name; int sig; } names[] = {
		{ "TERM", SIGTERM }, { "INT", SIGINT }, { "KILL", SIGKILL },
		{ "HUP", SIGHUP },
	};
	char *e;
	int j = 0, r, err;
	long l;

	for (const auto &n : names)
		if (!strcmp(sig, n.name))
			j = n.sig;
	// Besides the four names a number after a dash is taken: "-9" gives j = 9, while "-0", "-9x"
	// and "9" leave j at 0 and are refused.
	if (j == 0 && sig[0] == '-') {
		l = strtol(sig + 1, &e, 10);
		if (e != sig + 1 && *e == '\0' && l > 0 && l < NSIG)
			j = (int)l;
	}
	if (j == 0)
		qtc_fatal(p->vl, "Could not grok signal (%s)", sig);
	qtc_lock lk(&p->mtx);
	if (p->pid <= 0) {
		// qtc_fatal logs, so the mutex is released first.
		lk.unlock();
		qtc_fatal(p->vl, "Cannot signal a non-running process");
	}
	// An expectation already set is kept; otherwise the negated signal, -15 for TERM, is what the
	// thread later hands to qtc_wait4.
	if (p->expect_signal == 0)
		p->expect_signal = -j;
	r = kill(-p->pid, j);
	// Saved at once, since the unlock and the logging may change errno.
	err = errno;
	lk.unlock();
	if (r < 0)
		qtc_fatal(p->vl, "Failed to send signal %d (%s)", j,
		    strerror(err));
	qtc_log(p->vl, 4, "Sent signal %d", j);
}

void
process_write(struct process *p, const char *text, size_t len)
{
	ssize_t w;

	if (!p->hasthread || p->fd_term < 0)
		qtc_fatal(p->vl, "Cannot write to a non-running process");
	qtc_log(p->vl, 4, "Writing %d bytes", (int)len);
	w = write(p->fd_term, text, len);
	if (w != (ssize_t)len)
		qtc_fatal(p->vl, "Failed to write: len=%d %s (%d)", (int)len,
		    strerror(errno), errno);
}

uintmax_t
process_bytes(struct process *p)
{
	qtc_lock lk(&p->mtx);

	return (p->stdout_bytes);
}

int
process_num(struct process *p, const char *what, const char *s)
{
	char *e;
	long l;

	errno = 0;
	// Base 0 accepts "0x10" as 16 and "010" as 8.
	l = strtol(s, &e, 0);
	if (e == s || *e != '\0' || errno != 0 || l < INT32_MIN ||
	    l > INT32_MAX)
		qtc_fatal(p->vl, "Bad %s: %s", what, s);
	return ((int)l);
}

// The bounds of -expect-text, -expect-cursor and -match-text; waits a
// little for a column beyond the screen, as a resize may be pending.
void
process_bounds(struct process *p, int row, int col, int len)
{
	int nlin, ncol;

	for (int u = 0;; u++) {
		{
			qtc_lock lk(&p->mtx);
			nlin = p->nlin;
			ncol = p->ncol;
		}
		// Eleven sleeps of 0.1 seconds give a pending switch to 132 columns about 1.1 seconds to
		// arrive before the column is refused.
		if (col <= ncol || u >= 11)
			break;
		(void)usleep(100000);
	}
	if (row < 0 || row > nlin)
		qtc_fatal(p->vl, "YYY %d nlin %d", row, nlin);
	if (col < 0 || col > ncol)
		qtc_fatal(p->vl, "XXX %d ncol %d", col, ncol);
	// With 80 columns, a text of 5 characters may start at column 76 at the latest, since 76 + 5 -
	// 1 = 80.
	if (col > 0 && col + len - 1 > ncol)
		qtc_fatal(p->vl, "XXX %d ncol %d", col + len - 1, ncol);
}

void
process_expect_text(struct process *p, const char *srow, const char *scol,
    const char *text)
{
	int row, col, len, r, fr = 0, fc = 0;
	double d = 0.01;
	char seen[512];
	const char *s;
	bool found, first = true;

	row = process_num(p, "row", srow);
	col = process_num(p, "column", scol);
	len = (int)strlen(text);
	process_bounds(p, row, col, len);
	// Repeats until the text shows up; there is no timeout here, and the loop otherwise ends only
	// when qtc_error is set.
	while (!qtc_error) {
		seen[0] = '\0';
		found = false;
		{
			qtc_lock lk(&p->mtx);
			// Rows and columns count from 1 in scripts and 0 means any. Row 3 looks at index 2
			// alone, row 0 at the whole screen.
			for (r = row ? row - 1 : 0;
			    !found && r < (row ? row : p->nlin); r++) {
				if (col == 0) {
					s = strstr(p->vram[r], text);
					if (s != nullptr) {
						found = true;
						fr = r + 1;
						fc = (int)(s - p->vram[r]) + 1;
					}
				} else if (col - 1 + len <= p->ncol &&
				    !memcmp(p->vram[r] + col - 1, text,
				    (size_t)len)) {
					found = true;
					fr = r + 1;
					fc = col;
				}
			}
			// Copied for the log while the screen is locked; possible only when both row and
			// column are given.
			if (!found && row > 0 && col > 0 && row <= p->nlin &&
			    col <= p->ncol)
				snprintf(seen, sizeof seen, "%.*s", len,
				    p->vram[row - 1] + col - 1);
		}
		if (found) {
			qtc_log(p->vl, 4, "found expected text at %d,%d: '%s'",
			    fr, fc, text);
			return;
		}
		if (first)
			qtc_log(p->vl, 4, "expecting text at %d,%d: '%s'",
			    row, col, text);
		first = false;
		if (row > 0 && col > 0)
			qtc_log(p->vl, 4, "text at %d,%d: '%s'", row, col,
			    seen);
		(void)usleep((useconds_t)(d * 1e6));
		// The pause doubles from 0.01 seconds; 2.56 is still below 3, so it settles at 5.12.
		if (d < 3)
			d *= 2;
	}
}

void
process_expect_cursor(struct process *p, const char *srow, const char *scol)
{
	int row, col, cr, cc;

	row = process_num(p, "row", srow);
	col = process_num(p, "column", scol);
	process_bounds(p, row, col, 0);
	{
		qtc_lock lk(&p->mtx);
		// The emulator counts from 0 and scripts from 1. Unlike -expect-text this looks once, so a
		// script has to wait for the screen to settle first.
		cr = teken_get_cursor(&p->tek)->tp_row + 1;
		cc = teken_get_cursor(&p->tek)->tp_col + 1;
	}
	if (row != 0 && cr != row)
		qtc_fatal(p->vl, "Cursor on line %d (expected %d)", cr, row);
	if (col != 0 && cc != col)
		qtc_fatal(p->vl, "Cursor in column %d (expected %d)", cc, col);
}

void
process_match_text(struct process *p, const char *srow, const char *scol,
    const char *pat)
{
	char etxt[256];
	struct qsb *q;
	qre_t *re;
	int row, col, eo, r;

	row = process_num(p, "row", srow);
	col = process_num(p, "column", scol);
	process_bounds(p, row, col, 0);
	// Turns script positions into indexes; 0 and 1 both mean the first row or column.
	if (row > 0)
		row--;
	if (col > 0)
		col--;
	re = qtc_re_compile(pat, etxt, sizeof etxt, &eo);
	if (re == nullptr)
		qtc_fatal(p->vl, "invalid regexp \"%s\" at %d (%s)", pat, eo,
		    etxt);
	q = QSB_new_auto();
	QCHECK_NN(q);
	{
		qtc_lock lk(&p->mtx);
		// The pattern sees the rows from the given one down to the bottom, each cut off left of
		// the given column and ended by a newline. Row 3, column 5 takes index 2 onward, each from
		// offset 4.
		for (r = row; r < p->nlin; r++) {
			QSB_cat(q, p->vram[r] + col);
			QSB_putc(q, '\n');
		}
	}
	QCHECK_Z(QSB_finish(q));
	r = QRE_match(re, QSB_data(q), QSB_len(q), 0, nullptr);
	QSB_destroy(&q);
	QRE_free(&re);
	if (r < 0)
		qtc_fatal(p->vl, "match failed: (\"%s\")", pat);
	qtc_log(p->vl, 4, "match succeeded");
}

void
process_screen_dump(struct process *p)
{
	struct qsb *q;
	int r, cr, cc, ncol;

	q = QSB_new_auto();
	QCHECK_NN(q);
	{
		qtc_lock lk(&p->mtx);
		// The width is taken along with the text, as it may change once the mutex is released.
		ncol = p->ncol;
		for (r = 0; r < p->nlin; r++)
			QSB_bcat(q, p->vram[r], ncol);
		cr = teken_get_cursor(&p->tek)->tp_row + 1;
		cc = teken_get_cursor(&p->tek)->tp_col + 1;
	}
	QCHECK_Z(QSB_finish(q));
	qtc_qsb_holder qh{ q };
	// The rows lie end to end without separators. For 24 by 80 there are 1920 bytes, so r = 23 is
	// the last that fits.
	for (r = 0; (size_t)(r + 1) * (size_t)ncol <= (size_t)QSB_len(q); r++)
		qtc_dump(p->vl, 3, "screen", QSB_data(q) + r * ncol, ncol);
	qtc_log(p->vl, 3, "Cursor at line %d column %d", cr, cc);
}

void
process_winsz(struct process *p, const char *slin, const char *scol)
{
	struct winsize ws;
	int lin, col;

	lin = process_num(p, "line count", slin);
	col = process_num(p, "column count", scol);
	if (lin < 2 || col < 2 || lin > 1000 || col > 1000)
		qtc_fatal(p->vl, "Bad window size %s %s (2 to 1000 each)",
		    slin, scol);
	{
		qtc_lock lk(&p->mtx);
		// The screen changes first, so what the process redraws on learning of the new size
		// already meets an emulator of that size.
		term_resize(p, lin, col);
	}
	if (p->fd_term >= 0) {
		memset(&ws, 0, sizeof ws);
		ws.ws_row = (unsigned short)lin;
		ws.ws_col = (unsigned short)col;
		if (ioctl(p->fd_term, TIOCSWINSZ, &ws) < 0)
			qtc_fatal(p->vl, "TIOCSWINSZ %d %d: %s", lin, col,
			    strerror(errno));
	}
}

void
process_need_bytes(struct process *p, const char *arg, uintmax_t at_start)
{
	uintmax_t want, have;
	char *e;

	errno = 0;
	want = strtoumax(arg + (*arg == '+'), &e, 0);
	if (e == arg + (*arg == '+') || *e != '\0' || errno != 0)
		qtc_fatal(p->vl, "Bad byte count: %s", arg);
	// A plus sign makes the count relative to the start of this process command: with 100 bytes
	// then, "+50" waits for 150 in total.
	if (*arg == '+')
		want += at_start;
	do {
		(void)usleep(500000);
		// The first look comes after half a second, even if enough bytes are already there.
		have = process_bytes(p);
		qtc_log(p->vl, 4, "Have %ju bytes", have);
	} while (have < want && !qtc_error);
}

void
process_reset(void)
{
	struct process *p;
	pid_t pid;

	while ((p = processes) != nullptr) {
		QCHECK_OBJ_NN(p, PROCESS_MAGIC);
		{
			qtc_lock lk(&p->mtx);
			pid = p->pid;
			if (pid > 0)
				(void)kill(-pid, SIGTERM);
		}
		if (pid > 0) {
			(void)sleep(1);
			// The mutex is free during the sleep, so the thread can mark the child gone; the pid
			// is read again and KILL is sent only if it is still there.
			qtc_lock lk(&p->mtx);
			if (p->pid > 0)
				(void)kill(-p->pid, SIGKILL);
		}
		if (p->hasthread) {
			// The join must precede closing the descriptors and deleting the record, all of which
			// the thread uses.
			QPTOK(pthread_join(p->tp, nullptr));
			p->hasthread = 0;
		}
		if (p->fd_term >= 0)
			QCHECK_Z(close(p->fd_term));
		if (p->fd_stderr >= 0)
			QCHECK_Z(close(p->fd_stderr));
		processes = p->next;
		process_undefine(p);
		process_delete(p);
	}
}

} // namespace

void
cmd_process(char *const *av, void *priv, struct qtclog *vl)
{
	struct process *p;
	uintmax_t at_start;
	bool have_cl = false;
	struct qsb *hx;

	(void)priv;
	if (av == nullptr) {
		process_reset();
		return;
	}
	QCHECK(!strcmp(av[0], "process"));
	av++;
	if (*av == nullptr)
		qtc_fatal(vl, "process: a name is needed");
	if ((*av)[0] != 'p')
		qtc_fatal(vl, "Process name must start with '%c' (got %s)",
		    'p', *av);
	for (p = processes; p != nullptr; p = p->next)
		if (!strcmp(p->name, *av))
			break;
	if (p == nullptr)
		p = process_new(*av);
	// Taken before any option runs, as the base for "-need-bytes +N".
	at_start = process_bytes(p);

	for (av++; *av != nullptr && !qtc_error; av++) {
		const char *a = *av;
		if (!strcmp(a, "-allow-core")) {
			qtc_lock lk(&p->mtx);
			p->allow_core = 1;
		} else if (!strcmp(a, "-close")) {
			if (!p->hasthread)
				qtc_fatal(p->vl,
				    "Cannot close a non-running process");
			process_kill(p, "HUP");
		} else if (!strcmp(a, "-dump") || !strcmp(a, "-hexdump") ||
		    !strcmp(a, "-log")) {
			// The thread reads this setting without the mutex, so it may change only while no
			// thread exists.
			if (p->hasthread)
				qtc_fatal(p->vl, "Cannot %s a running process",
				    a[1] == 'l' ? "log" : "dump");
			// The second letter tells the options apart: l for -log, d for -dump, h for -hexdump.
			p->log = a[1] == 'l' ? 1 : a[1] == 'd' ? 2 : 3;
		} else if (!strcmp(a, "-expect-exit")) {
			qtc_need_args(p->vl, av, 1);
			// Parsed before the mutex is taken, because a bad number ends in qtc_fatal.
			int v = process_num(p, "exit status", *++av);
			qtc_lock lk(&p->mtx);
			p->expect_exit = v;
		} else if (!strcmp(a, "-expect-signal")) {
			qtc_need_args(p->vl, av, 1);
			int v = process_num(p, "signal", *++av);
			qtc_lock lk(&p->mtx);
			p->expect_signal = v;
		} else if (!strcmp(a, "-key")) {
			qtc_need_args(p->vl, av, 1);
			static const struct { const char *n, *s; } keys[] = {
				{ "NPAGE", "\x1b[6~" }, { "PPAGE", "\x1b[5~" },
				{ "HOME", "\x1bOH" }, { "END", "\x1bOF" },
			};
			const char *seq = nullptr;
			av++;
			for (const auto &k : keys)
				if (!strcmp(*av, k.n))
					seq = k.s;
			if (seq == nullptr)
				qtc_fatal(p->vl, "Unknown key %s", *av);
			process_write(p, seq, strlen(seq));
		} else if (!strcmp(a, "-kill")) {
			qtc_need_args(p->vl, av, 1);
			process_kill(p, *++av);
		} else if (!strcmp(a, "-need-bytes")) {
			qtc_need_args(p->vl, av, 1);
			process_need_bytes(p, *++av, at_start);
		} else if (!strcmp(a, "-run")) {
			process_start(p);
			process_wait(p);
		} else if (!strcmp(a, "-ansi-response")) {
			p->ansi_response = 1;
		} else if (!strcmp(a, "-expect-text")) {
			qtc_need_args(p->vl, av, 3);
			// av still points at the option, so its arguments are av[1] to av[3]; the loop's own
			// step then passes the last one.
			process_expect_text(p, av[1], av[2], av[3]);
			av += 3;
		} else if (!strcmp(a, "-expect-cursor")) {
			qtc_need_args(p->vl, av, 2);
			process_expect_cursor(p, av[1], av[2]);
			av += 2;
		} else if (!strcmp(a, "-match-text")) {
			qtc_need_args(p->vl, av, 3);
			process_match_text(p, av[1], av[2], av[3]);
			av += 3;
		} else if (!strcmp(a, "-screen_dump") ||
		    !strcmp(a, "-screen-dump")) {
			process_screen_dump(p);
		} else if (!strcmp(a, "-start")) {
			process_start(p);
		} else if (!strcmp(a, "-stop")) {
			process_kill(p, "TERM");
			(void)sleep(1);
		} else if (!strcmp(a, "-wait")) {
			process_wait(p);
		} else if (!strcmp(a, "-winsz")) {
			qtc_need_args(p->vl, av, 2);
			process_winsz(p, av[1], av[2]);
			av += 2;
		} else if (!strcmp(a, "-write")) {
			qtc_need_args(p->vl, av, 1);
			av++;
			process_write(p, *av, strlen(*av));
		} else if (!strcmp(a, "-writehex")) {
			qtc_need_args(p->vl, av, 1);
			if (!p->hasthread)
				qtc_fatal(p->vl,
				    "Cannot write to a non-running process");
			hx = qtc_hex_to_bin(p->vl, *++av);
			qtc_qsb_holder hh{ hx };
			qtc_hexdump(p->vl, 4, "sendhex", QSB_data(hx),
			    (int)QSB_len(hx));
			process_write(p, QSB_data(hx), (size_t)QSB_len(hx));
		} else if (!strcmp(a, "-writeln")) {
			qtc_need_args(p->vl, av, 1);
			av++;
			process_write(p, *av, strlen(*av));
			process_write(p, "\n", 1);
		} else if (a[0] != '-' && !have_cl) {
			// One command line is allowed per process command; a second bare word falls through to
			// the error. It replaces the stored one and takes effect at the next start.
			have_cl = true;
			free(p->spec);
			p->spec = strdup(a);
			QCHECK_NN(p->spec);
		} else {
			qtc_fatal(p->vl, "Unknown process argument: %s", a);
		}
	}
}
