/* quorlanadm: the operator's client for a running instance's management CLI:
 * one command, a script on standard input, or an interactive session. */

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <editline/readline.h>

#include "adm_cli.h"
#include "qas.h"
#include "qvcs.h"
#include "qcli.h"
#include "qesc.h"
#include "qin.h"
#include "qjsn.h"
#include "qsb.h"
#include "qsig.h"
#include "qsm.h"
#include "qtcp.h"

static double timeout = 5.0;
// The TCP connection itself: a busy manager's kernel still completes it.
static const double connect_timeout = 5.0;
static int p_arg;
static int line_sock = -1;
static int rl_active;

/* Answers still owed by the manager in the interactive mode; completion
 * asks on the same socket, so it only may when none is owed. */
static struct adm_pending pending;

static const char usage_line[] =
    "Usage: quorlanadm [-h] [-n ident] [-p] [-S secretfile] "
    "[-T [address]:port] [-t timeout] [command [...]]\n";

static void __attribute__((__noreturn__))
usage(int status)
{
	static const char * const opts[][2] = {
		{ "-h", "Print this help and exit" },
		{ "-n ident", "Instance name or working directory: its CLI "
		    "address and secret" },
		{ "-p", "Pass mode: machine-readable answers, never "
		    "interactive" },
		{ "-S secretfile", "Secret file for authentication (with -T)" },
		{ "-T [address]:port", "CLI address to connect to" },
		{ "-t timeout", "Seconds to wait for the connection and each "
		    "answer" },
		{ "command [...]", "One command; without, a session. "
		    "\"help\" lists the commands" },
	};

	// Help asked for is output; after a usage error, a complaint.
	if (status != 0) {
		fputs(usage_line, stderr);
		fputs("\t-n is mutually exclusive with -S and -T\n", stderr);
		exit(status);
	}
	fputs(usage_line, stdout);
	for (const auto &o : opts)
		printf("  %-20s %s\n", o[0], o[1]);
	exit(status);
}

static void
line_edit_end(void)
{
	if (rl_active) {
		rl_callback_handler_remove();
		rl_active = 0;
	}
}

/* An answer's text: the manager forwards the worker's, written by the jail's
 * user, so no control character in it reaches a terminal but the line
 * breaks and tabs of the layout.  A pipe or a file gets the bytes: there the
 * answer is data (a program's source, a parameter's value) for a program,
 * which escapes would change. */
static int
answer_raw(FILE *f)
{
	return (f == stdout && !isatty(fileno(f)));
}

static size_t
answer_len(FILE *f, const char *s)
{
	if (s == NULL)
		return (0);
	if (answer_raw(f))
		return (strlen(s));
	return (QESC_Len(s, strlen(s), QESC_KEEP_TAB | QESC_KEEP_NL));
}

static void
put_answer(FILE *f, const char *s)
{
	if (s == NULL)
		return;
	if (answer_raw(f))
		(void)fwrite(s, 1, strlen(s), f);
	else
		(void)QESC_Fwrite(f, s, strlen(s), QESC_KEEP_TAB |
		    QESC_KEEP_NL);
}

static void
cli_write(int sock, const char *s)
{
	size_t l = strlen(s);
	ssize_t i;

	while (l > 0) {
		i = send(sock, s, l, MSG_NOSIGNAL);
		if (i < 0 && errno == EINTR)
			continue;
		if (i <= 0) {
			if (i == 0)
				errno = EPIPE;
			perror("Write error CLI socket");
			line_edit_end();
			exit(1);
		}
		s += i;
		l -= static_cast<size_t>(i);
	}
}

/* Past any secret an instance is given: a longer file is no secret, and
 * one without end (a device) would hold us. */
#define SECRET_MAX	(1024 * 1024)

/* The secret file to answer with: -1 after a message. One the instance's
 * segment names (root's own name, when we run as root) is still opened
 * as the file it is: not through a link, not waiting for a FIFO, and by a
 * path no other user could make lead to a file of theirs. */
static int
secret_open(const char *S_arg, int from_segment)
{
	struct qsb *why;
	struct stat st;
	int fd;

	if (from_segment) {
		why = QSB_new_auto();
		if (why == NULL) {
			fprintf(stderr, "Out of memory\n");
			return (-1);
		}
		fd = QIN_Open(S_arg, O_RDONLY | O_NOFOLLOW | O_NONBLOCK,
		    geteuid(), why);
		if (fd == QIN_REFUSED)
			fprintf(stderr, "Cannot use \"%s\": it %s\n", S_arg,
			    QSB_data(why));
		QSB_destroy(&why);
		if (fd == QIN_REFUSED)
			return (-1);
	} else {
		fd = open(S_arg, O_RDONLY | O_CLOEXEC);
	}
	if (fd < 0) {
		fprintf(stderr, "Cannot open \"%s\": %s\n", S_arg,
		    errno == ELOOP && from_segment ?
		    "a symbolic link (-S can name it)" : strerror(errno));
		return (-1);
	}
	if (from_segment && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
		fprintf(stderr, "Cannot open \"%s\": not a regular file\n",
		    S_arg);
		(void)close(fd);
		return (-1);
	}
	return (fd);
}

/* Connects, answers the challenge and checks the connection with a ping;
 * the socket, or -1 after a message. */
static int
cli_sock(const char *T_arg, const char *S_arg, int S_from_segment)
{
	const char *err;
	char *answer = NULL;
	unsigned status;
	char buf[CLI_AUTH_RESPONSE_LEN + 1];
	int fd, sfd;

	fd = QTCP_open(T_arg, NULL, connect_timeout, &err);
	if (fd < 0) {
		fprintf(stderr, "Connection failed (%s): %s\n", T_arg, err);
		return (-1);
	}
	(void)QCLI_ReadResult(fd, &status, &answer, timeout);
	if (status == CLIS_AUTH) {
		if (S_arg == NULL) {
			fprintf(stderr, "Authentication required\n"
			    "(pass -S <working directory>/_.secret, or -n "
			    "<instance> to find both)\n");
			free(answer);
			QTCP_close(&fd);
			return (-1);
		}
		sfd = secret_open(S_arg, S_from_segment);
		if (sfd < 0) {
			free(answer);
			QTCP_close(&fd);
			return (-1);
		}
		if (answer == NULL || strlen(answer) < 32) {
			/* Too short to hold a challenge: the manager will
			 * refuse whatever we send. */
			fprintf(stderr, "Rejected %u\n", status);
			put_answer(stderr, answer);
			fputc('\n', stderr);
			free(answer);
			(void)close(sfd);
			QTCP_close(&fd);
			return (-1);
		}
		if (QCLI_AuthResponseMax(sfd, SECRET_MAX, answer, buf) != 0) {
			fprintf(stderr, "Cannot use \"%s\": longer than %d "
			    "bytes\n", S_arg, SECRET_MAX);
			free(answer);
			(void)close(sfd);
			QTCP_close(&fd);
			return (-1);
		}
		(void)close(sfd);
		free(answer);
		answer = NULL;
		cli_write(fd, "auth ");
		cli_write(fd, buf);
		cli_write(fd, "\n");
		(void)QCLI_ReadResult(fd, &status, &answer, timeout);
	}
	if (status != CLIS_OK && status != CLIS_TRUNCATED) {
		fprintf(stderr, "Rejected %u\n", status);
		put_answer(stderr, answer);
		fputc('\n', stderr);
		free(answer);
		QTCP_close(&fd);
		return (-1);
	}
	free(answer);
	answer = NULL;

	cli_write(fd, "ping\n");
	(void)QCLI_ReadResult(fd, &status, &answer, timeout);
	if (status != CLIS_OK || answer == NULL || strstr(answer, "PONG") == NULL) {
		fprintf(stderr, "No pong received from server\n");
		free(answer);
		QTCP_close(&fd);
		return (-1);
	}
	free(answer);
	return (fd);
}

/* Reads one answer and prints it; mode 1 shows the status as well. */
static unsigned
pass_answer(int fd, int mode)
{
	char *answer = NULL;
	unsigned status;
	int r;

	r = QCLI_ReadResult(fd, &status, &answer, timeout);
	if (r != 0) {
		if (answer != NULL) {
			put_answer(stderr, answer);
			fputc('\n', stderr);
		}
		free(answer);
		line_edit_end();
		exit(status == CLIS_COMMS ? 2 : 1);
	}
	if (p_arg) {
		// The length is that of the text as printed.
		printf("%-3u %-8zu\n", status, answer_len(stdout, answer));
		put_answer(stdout, answer);
	} else {
		if (mode == 1)
			printf("%u\n", status);
		put_answer(stdout, answer);
		putchar('\n');
		if (status == CLIS_TRUNCATED)
			printf("[response was truncated]\n");
	}
	free(answer);
	(void)fflush(stdout);
	return (status);
}

/* 1 when the manager has closed the connection and nothing is left to read. */
static int
peer_gone(int fd)
{
	char c;
	ssize_t i;

	do
		i = recv(fd, &c, 1, MSG_PEEK);
	while (i < 0 && errno == EINTR);
	return (i == 0);
}

static int
poll_two(struct pollfd *fds, nfds_t n)
{
	int i;

	do
		i = poll(fds, n, -1);
	while (i < 0 && errno == EINTR);
	return (i);
}

/*
 * Pass-through: standard input goes to the CLI unchanged, answers to
 * standard output. A script's commands may arrive in one read, so at its
 * end the sending side is shut and answers are printed until the manager,
 * having answered all it read, closes the connection.
 */
static void __attribute__((__noreturn__))
pass(int sock)
{
	struct pollfd fds[2];
	char buf[1024];
	int stdin_done = 0;
	unsigned last = 0;
	ssize_t n;

	for (;;) {
		fds[0].fd = sock;
		fds[0].events = POLLIN;
		fds[0].revents = 0;
		fds[1].fd = 0;
		fds[1].events = POLLIN;
		fds[1].revents = 0;
		if (poll_two(fds, stdin_done ? 1 : 2) < 0) {
			perror("poll");
			exit(1);
		}
		if (fds[0].revents != 0) {
			if ((stdin_done || last == CLIS_CLOSE) && peer_gone(sock))
				exit(0);
			last = pass_answer(sock, 0);
		}
		if (!stdin_done && fds[1].revents != 0) {
			n = read(0, buf, sizeof buf - 1);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				stdin_done = 1;
				(void)shutdown(sock, SHUT_WR);
				continue;
			}
			buf[n] = '\0';
			cli_write(sock, buf);
		}
	}
}

/*--------------------------------------------------------------------
 * Interactive mode.
 */

static const char prompt[] = "quorlan> ";

static void
send_line(char *l)
{
	if (l == NULL) {
		line_edit_end();
		exit(0);
	}
	cli_write(line_sock, l);
	cli_write(line_sock, "\n");
	ADM_Sent(&pending, l);
	if (*l != '\0')
		add_history(l);
	free(l);
	rl_callback_handler_install(prompt, send_line);
}

static struct qjsn *jsn_cmds;
static const struct qjsn_val *jsn_next;

static char *
command_generator(const char *text, int state)
{
	char *answer = NULL;
	const char *err;
	unsigned status;
	size_t len;
	const struct qjsn_val *v, *req;

	if (!state) {
		if (jsn_cmds != NULL)
			qjsn_delete(&jsn_cmds);
		jsn_next = NULL;
		cli_write(line_sock, "help -j\n");
		if (QCLI_ReadResult(line_sock, &status, &answer, timeout) != 0) {
			free(answer);
			return (NULL);
		}
		jsn_cmds = qjsn_parse(answer, &err);
		free(answer);
		if (jsn_cmds == NULL)
			return (NULL);
		jsn_next = ADM_HelpCommands(jsn_cmds->value);
		if (jsn_next == NULL) {
			qjsn_delete(&jsn_cmds);
			return (NULL);
		}
	}
	if (jsn_cmds == NULL)
		return (NULL);
	len = strlen(text);
	while (jsn_next != NULL) {
		v = jsn_next;
		jsn_next = QTAILQ_NEXT(v, list);
		req = ADM_HelpRequest(v);
		if (req != NULL && strncmp(req->value, text, len) == 0) {
			char *p = strdup(req->value);
			if (p == NULL) {
				perror("strdup");
				exit(1);
			}
			return (p);
		}
	}
	qjsn_delete(&jsn_cmds);	/* exhausted */
	return (NULL);
}

static char **
quorlanadm_completion(const char *text, int start, int end)
{
	(void)end;
	rl_attempted_completion_over = 1;
	if (start != 0 || ADM_Outstanding(&pending))
		return (NULL);
	return (rl_completion_matches(text, command_generator));
}

static void __attribute__((__noreturn__))
interactive(int sock)
{
	struct pollfd fds[2];
	unsigned status;

	line_sock = sock;
	rl_already_prompted = 1;
	rl_callback_handler_install(prompt, send_line);
	rl_active = 1;
	rl_attempted_completion_function = quorlanadm_completion;
	cli_write(sock, "banner\n");
	ADM_Sent(&pending, "banner");

	for (;;) {
		fds[0].fd = sock;
		fds[0].events = POLLIN;
		fds[0].revents = 0;
		fds[1].fd = 0;
		fds[1].events = POLLIN;
		fds[1].revents = 0;
		if (poll_two(fds, 2) < 0) {
			perror("poll");
			line_edit_end();
			exit(1);
		}
		if (fds[0].revents != 0) {
			printf("\r           \r");
			status = pass_answer(sock, 1);
			ADM_Answered(&pending);
			rl_forced_update_display();
			if (status == CLIS_CLOSE) {
				line_edit_end();
				exit(0);
			}
		}
		if (fds[1].revents != 0)
			rl_callback_read_char();
	}
}

/*--------------------------------------------------------------------*/

/* The CLI through the instance's published "-T" and "-S" segments. */
static int
cli_from_segments(const char *n_arg, const char *t_arg)
{
	struct qsm *qsm;
	char *T_arg, *S_arg, *p, *q;
	int sock = -1;

	qsm = QSM_New();
	if (QSM_Arg(qsm, 'n', n_arg) < 0 || QSM_Arg(qsm, 't', t_arg) < 0 ||
	    QSM_Attach(qsm, STDERR_FILENO) < 0) {
		fprintf(stderr, "%s\n", QSM_Error(qsm));
		QSM_Destroy(&qsm);
		exit(2);
	}
	/* They name where we connect and what we read (as root, root's
	 * files): only from segments no one else could have written. */
	T_arg = S_arg = NULL;
	if (QSM_DupTrusted(qsm, "Arg", "-T", &T_arg) < 0 ||
	    QSM_DupTrusted(qsm, "Arg", "-S", &S_arg) < 0) {
		fprintf(stderr, "Refusing the instance's -T and -S: %s\n"
		    "(-T and -S can be given on the command line)\n",
		    QSM_Error(qsm));
		free(T_arg);
		QSM_Destroy(&qsm);
		exit(2);
	}
	QSM_Destroy(&qsm);
	if (T_arg == NULL) {
		fprintf(stderr, "No -T in shared memory\n");
		free(S_arg);
		exit(2);
	}
	for (p = T_arg; *p != '\0' && sock < 0; p = q) {
		q = strchr(p, '\n');
		if (q == NULL)
			q = strchr(p, '\0');
		else
			*q++ = '\0';
		if (*p != '\0')
			sock = cli_sock(p, S_arg, 1);
	}
	free(T_arg);
	free(S_arg);
	return (sock);
}

/*--------------------------------------------------------------------
 * quorlan-reload's turns: "--reload-lock dir fd program [argument ...]"
 * opens the reload lock of the instance that -n dir names as descriptor fd
 * and runs program with it open (quorlan-reload runs itself again, and
 * waits for its turn on it with flock). The lock is opened as the file
 * the manager made, or refused before anything waits on it: by a path no
 * other user could make lead elsewhere (another instance, a directory of
 * theirs), not through a link, not waiting for a FIFO's writer, only a
 * regular file of one link that root, the caller or the working
 * directory's owner (the manager's user) owns. Status 3, without a
 * message, when there is no such directory or lock; 4 after a message
 * when it is refused or cannot be opened; else program's.
 */

static void __attribute__((__noreturn__))
reload_lock(int argc, char * const *argv)
{
	struct qsb *why;
	struct stat st, dst;
	char *wd, *ep;
	const char *lock = "_.reload_lock";
	long want;
	int dfd, fd, e;

	if (argc < 5) {
		fprintf(stderr, "Usage: quorlanadm --reload-lock dir fd "
		    "program [argument ...]\n");
		exit(2);
	}
	errno = 0;
	want = strtol(argv[3], &ep, 10);
	if (*argv[3] == '\0' || *ep != '\0' || errno != 0 || want < 3 ||
	    want > 255) {
		fprintf(stderr, "--reload-lock: Invalid descriptor: %s\n",
		    argv[3]);
		exit(2);
	}
	wd = QIN_n_Arg(argv[2]);
	why = QSB_new_auto();
	if (wd == NULL || why == NULL) {
		fprintf(stderr, "Out of memory\n");
		exit(4);
	}
	dfd = QIN_Open(wd, O_RDONLY | O_DIRECTORY, geteuid(), why);
	if (dfd == QIN_REFUSED) {
		fprintf(stderr, "Working directory '%s' (-n argument) %s, or "
		    "give -n another directory\n", wd, QSB_data(why));
		exit(4);
	}
	QSB_destroy(&why);
	if (dfd < 0 && errno == ENOENT)
		exit(3);
	if (dfd < 0) {
		fprintf(stderr, "Cannot open working directory '%s': %s\n",
		    wd, strerror(errno));
		exit(4);
	}
	fd = openat(dfd, lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
	    O_NOCTTY | O_CLOEXEC);
	e = errno;
	if (fd < 0 && e == ENOENT)
		exit(3);
	if (fd < 0 && e == EACCES) {
		fprintf(stderr, "Cannot open the reload lock %s/%s: only "
		    "those who may read the CLI's secret may reload\n", wd,
		    lock);
		exit(4);
	}
	if (fd < 0) {
		fprintf(stderr, "Cannot open the reload lock %s/%s: %s\n", wd,
		    lock, e == ELOOP ? "a symbolic link, not the file "
		    "quorland made" : strerror(e));
		exit(4);
	}
	if (fstat(fd, &st) != 0 || fstat(dfd, &dst) != 0) {
		fprintf(stderr, "Cannot open the reload lock %s/%s: %s\n", wd,
		    lock, strerror(errno));
		exit(4);
	}
	if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
	    (st.st_uid != 0 && st.st_uid != geteuid() &&
	    st.st_uid != dst.st_uid)) {
		fprintf(stderr, "Refusing the reload lock %s/%s: %s\n", wd,
		    lock, !S_ISREG(st.st_mode) ? "not a regular file, as "
		    "quorland makes it" : st.st_nlink != 1 ? "a file with "
		    "other names, not the one quorland made" : "its owner "
		    "is neither root, nor you, nor the working directory's");
		exit(4);
	}
	(void)close(dfd);
	free(wd);
	// Handed over open, as a lock is: no O_NONBLOCK, kept across exec.
	if (fcntl(fd, F_SETFL, 0) != 0 ||
	    (fd != want && dup2(fd, (int)want) < 0)) {
		perror("--reload-lock");
		exit(4);
	}
	if (fd != want)
		(void)close(fd);
	else if (fcntl(fd, F_SETFD, 0) != 0) {
		perror("--reload-lock");
		exit(4);
	}
	(void)execvp(argv[4], argv + 4);
	fprintf(stderr, "Cannot run %s: %s\n", argv[4], strerror(errno));
	exit(4);
}

/*--------------------------------------------------------------------
 * quorlan-reload's output: "--escape" copies standard input to standard
 * output with control characters (other than tabs and line breaks) shown
 * as "\xHH", as an answer is shown on a terminal. What the script prints
 * (a compiler's messages quoting files the jail's user writes, the command
 * line of whoever holds the reload lock) reaches root's terminal or log
 * this way only. Read whole first, so that no character is cut between two
 * reads; bounded, as nothing the script prints comes near it.
 */

#define ESCAPE_MAX	((size_t)64 << 20)

static void __attribute__((__noreturn__))
escape_filter(void)
{
	size_t len = 0, space = 0;
	char *buf = NULL, *nb;
	ssize_t n;

	for (;;) {
		if (len == space) {
			if (space >= ESCAPE_MAX) {
				fprintf(stderr, "--escape: more than %zu "
				    "bytes of input\n", ESCAPE_MAX);
				exit(2);
			}
			space = space == 0 ? 4096 : 2 * space;
			nb = static_cast<char *>(realloc(buf, space));
			if (nb == NULL) {
				fprintf(stderr, "Out of memory\n");
				exit(2);
			}
			buf = nb;
		}
		n = read(STDIN_FILENO, buf + len, space - len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			perror("--escape");
			exit(2);
		}
		if (n == 0)
			break;
		len += (size_t)n;
	}
	if (QESC_Fwrite(stdout, buf, len, QESC_KEEP_TAB | QESC_KEEP_NL) != 0 ||
	    fflush(stdout) != 0) {
		perror("--escape");
		exit(2);
	}
	free(buf);
	exit(0);
}

int
main(int argc, char * const *argv)
{
	// The options end at the command, whose words are the CLI's.
	static const char optstring[] = "+hn:pS:T:t:";
	const char *T_arg = NULL, *S_arg = NULL, *n_arg = NULL, *t_arg = NULL;
	char *cmd;
	unsigned status;
	int opt, sock;

	if (argc == 2 && strcmp(argv[1], "--optstring") == 0) {
		printf("%s\n", optstring + 1);
		exit(0);
	}
	if (argc >= 2 && strcmp(argv[1], "--reload-lock") == 0)
		reload_lock(argc, argv);
	if (argc == 2 && strcmp(argv[1], "--escape") == 0)
		escape_filter();
	VCS_LongOptions(argc, argv, optstring, "quorlanadm", [] { usage(0); });
	while ((opt = getopt(argc, argv, optstring)) != -1) {
		switch (opt) {
		case 'h':
			usage(0);
		case 'n':
			n_arg = optarg;
			break;
		case 'p':
			p_arg = 1;
			break;
		case 'S':
			S_arg = optarg;
			break;
		case 'T':
			T_arg = optarg;
			break;
		case 't':
			t_arg = optarg;
			break;
		default:
			usage(1);
		}
	}
	argc -= optind;
	argv += optind;

	if (n_arg != NULL && T_arg != NULL)
		usage(1);
	if (S_arg != NULL && T_arg == NULL)
		usage(1);

	/* A manager that compiles greets at once but answers the challenge
	 * and the ping only after the step: they wait as long as any answer.
	 * A -t that is no number is refused below, once connected. */
	if (t_arg != NULL)
		(void)ADM_ParseTimeout(t_arg, &timeout);
	if (T_arg != NULL)
		sock = cli_sock(T_arg, S_arg, 0);
	else
		sock = cli_from_segments(n_arg, t_arg);
	if (sock < 0)
		exit(2);

	if (t_arg != NULL && ADM_ParseTimeout(t_arg, &timeout) != 0) {
		fprintf(stderr, "-t: Invalid argument: %s\n", t_arg);
		exit(2);
	}

	if (argc > 0) {
		QSIG_Arm_int();
		QSIG_Arm_term();
		cmd = ADM_JoinWords(argc, argv);
		cli_write(sock, cmd);
		free(cmd);
		status = pass_answer(sock, 0);
		QTCP_close(&sock);
		if (status == CLIS_OK || status == CLIS_TRUNCATED)
			exit(0);
		if (!p_arg)
			fprintf(stderr, "Command failed with error code %u\n",
			    status);
		exit(1);
	}
	if (p_arg || !isatty(STDIN_FILENO))
		pass(sock);
	interactive(sock);
}
