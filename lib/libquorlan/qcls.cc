// CLI server: the command registry, sessions that turn bytes into command
// lines and here-documents, dispatch, and the reply functions for handlers.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qas.h"
#include "qav.h"
#include "qcli.h"
#include "qcls.h"
#include "qct.h"
#include "qqueue.h"
#include "qsb.h"
#include "qtim.h"

// Everything the server itself answers, with its status.
#define QCLS_MSG_LIST							\
	QCLS_MSG(SYNTAX,	CLIS_SYNTAX,	"Syntax Error: %s\n")	\
	QCLS_MSG(EMPTY,		CLIS_SYNTAX,	"Empty CLI command.\n")	\
	QCLS_MSG(LOWER,		CLIS_UNKNOWN,	"All commands are in lower-case.\n") \
	QCLS_MSG(UNKNOWN,	CLIS_UNKNOWN,					\
	    "Unknown request.\nType 'help' for more info.\n")		\
	QCLS_MSG(JSON_UNIMPL,	CLIS_UNIMPL,	"JSON unimplemented\n")	\
	QCLS_MSG(UNIMPL,	CLIS_UNIMPL,	"Unimplemented\n")	\
	QCLS_MSG(TOOFEW,	CLIS_TOOFEW,	"Too few parameters\n")	\
	QCLS_MSG(TOOMANY,	CLIS_TOOMANY,	"Too many parameters\n") \
	QCLS_MSG(BADFLAG,	CLIS_UNKNOWN,	"Unknown flag\n")	\
	QCLS_MSG(NUL,		CLIS_SYNTAX,	"NUL byte in command\n") \
	QCLS_MSG(CLOSING,	CLIS_CLOSE,	"Closing CLI connection")

enum qcls_msg_e {
#define QCLS_MSG(name, status, text) QCLS_M_##name,
	QCLS_MSG_LIST
#undef QCLS_MSG
};

static const struct qcls_msg {
	unsigned		status;
	const char		*text;
} qcls_msgs[] = {
#define QCLS_MSG(name, status, text) { status, text },
	QCLS_MSG_LIST
#undef QCLS_MSG
};

// An unauthenticated peer never gets more than this into one command line.
#define QCLS_UNAUTH_LINE_MAX	80
// Bytes taken from a session per poll.
#define QCLS_READ_SIZE		8192

struct QCLS_fd {
	uint32_t		magic;
#define QCLS_FD_MAGIC		0x010dbd1e
	QTAILQ_ENTRY(QCLS_fd)	list;
	int			fdi;
	int			fdo;
	struct QCLS		*cls;
	struct cli		*cli;
	struct cli		clis;
	cls_cb_f		*closefunc;
	void			*priv;
	struct qsb		*last_arg;
	char			**argv;
	int			argc;
	char			*match;
	// A NUL byte went into the line or here-document being received.
	int			nul;
	// A command asked for the close: it comes once its reply is out.
	int			closing;
	// Reply bytes the peer has not taken yet, obuf[ooff..olen); while
	// any wait, no further command runs and input waits in ibuf[ib..ie).
	char			*obuf;
	size_t			osize;
	size_t			olen;
	size_t			ooff;
	double			t_out;
	size_t			ib;
	size_t			ie;
	char			ibuf[QCLS_READ_SIZE];
};

struct QCLS {
	uint32_t		magic;
#define QCLS_MAGIC		0x60f044a3
	QTAILQ_HEAD(, QCLS_fd)	fds;
	unsigned		nfd;
	QTAILQ_HEAD(, cli_proto) funcs;
	cls_cbc_f		*before;
	cls_cbc_f		*after;
	volatile unsigned	*limit;
	volatile double		*out_tmo;
	cls_cbc_f		*stalled;
	struct cli_proto	*wildcard;
	char			rbuf[QCLS_READ_SIZE];
};

static void qcls_msg(struct cli *cli, int m, ...);

/*--------------------------------------------------------------------
 * Reply building.
 */

static void
qcli_vout(struct cli *cli, const char *fmt, va_list ap)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(cli->limit);
	if (QSB_len(cli->sb) < (ssize_t)*cli->limit)
		(void)QSB_vprintf(cli->sb, fmt, ap);
	else if (cli->result == CLIS_OK)
		cli->result = CLIS_TRUNCATED;
}

void
QCLI_Out(struct cli *cli, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	qcli_vout(cli, fmt, ap);
	va_end(ap);
}

int
QCLI_QTE_format(void *priv, const char *fmt, ...)
{
	struct cli *cli;
	va_list ap;

	QCAST_OBJ_NN(cli, static_cast<struct cli *>(priv), CLI_MAGIC);
	va_start(ap, fmt);
	qcli_vout(cli, fmt, ap);
	va_end(ap);
	return (0);
}

void
QCLI_SetResult(struct cli *cli, unsigned res)
{
	if (cli == NULL) {
		printf("CLI result = %u\n", res);
		return;
	}
	QCHECK_OBJ(cli, CLI_MAGIC);
	if (cli->result != CLIS_TRUNCATED || res != CLIS_OK)
		cli->result = res;
}

int
QCLI_Overflow(const struct cli *cli)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	if (cli->result == CLIS_TRUNCATED ||
	    QSB_len(cli->sb) >= (ssize_t)*cli->limit)
		return (1);
	return (0);
}

void
QCLI_Quote(struct cli *cli, const char *s)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(s);
	QSB_quote(cli->sb, s, -1, 0);
}

void
QCLI_JSON_str(struct cli *cli, const char *s)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(s);
	(void)QSB_putc(cli->sb, '"');
	QSB_quote(cli->sb, s, -1, QSB_QUOTE_JSON);
	(void)QSB_putc(cli->sb, '"');
}

void
QCLI_JSON_begin(struct cli *cli, unsigned ver, const char * const *av)
{
	int i;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(av);
	QCLI_Out(cli, "[ %u, [", ver);
	for (i = 1; av[i] != NULL; i++) {
		if (i > 1)
			QCLI_Out(cli, ", ");
		QCLI_JSON_str(cli, av[i]);
	}
	QCLI_Out(cli, "], %.3f", QTIM_real());
	QSB_indent(cli->sb, 2);
}

void
QCLI_JSON_end(struct cli *cli)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QSB_indent(cli->sb, -2);
	QCLI_Out(cli, "\n");
	QCLI_Out(cli, "]\n");
}

static void
qcls_msg(struct cli *cli, int m, ...)
{
	va_list ap;

	va_start(ap, m);
	qcli_vout(cli, qcls_msgs[m].text, ap);
	va_end(ap);
	QCLI_SetResult(cli, qcls_msgs[m].status);
}

/*--------------------------------------------------------------------
 * Built-in handlers.
 */

void
QCLS_func_close(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	(void)priv;
	qcls_msg(cli, QCLS_M_CLOSING);
}

void
QCLS_func_ping(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	(void)priv;
	QCLI_Out(cli, "PONG %jd 1.0", (intmax_t)time(NULL));
}

void
QCLS_func_ping_json(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	QCLI_JSON_begin(cli, 2, av);
	QCLI_Out(cli, ", \"PONG\"\n");
	QCLI_JSON_end(cli);
}

static int
qcls_visible(const struct cli *cli, const struct cli_proto *clp)
{
	return (clp->auth <= cli->auth);
}

static int
qcls_is_debug(const struct cli_proto *clp)
{
	return (clp->flags != NULL && strchr(clp->flags, 'd') != NULL);
}

void
QCLS_func_help(struct cli *cli, const char * const *av, void *priv)
{
	enum { F_PLAIN, F_ALL, F_DEBUG } filter = F_PLAIN;
	struct cli_proto *clp;
	struct QCLS *cs;
	int i, d;

	(void)priv;
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCAST_OBJ_NN(cs, cli->cls, QCLS_MAGIC);

	for (i = 2; av[i] != NULL && av[i][0] == '-'; i++) {
		if (!strcmp(av[i], "-a")) {
			filter = F_ALL;
		} else if (!strcmp(av[i], "-d")) {
			filter = F_DEBUG;
		} else {
			qcls_msg(cli, QCLS_M_BADFLAG);
			return;
		}
	}
	if (av[i] != NULL) {
		QTAILQ_FOREACH(clp, &cs->funcs, list) {
			if (qcls_visible(cli, clp) &&
			    !strcmp(clp->desc->request, av[i])) {
				QCLI_Out(cli, "%s\n%s\n", clp->desc->syntax,
				    clp->desc->help);
				return;
			}
		}
		qcls_msg(cli, QCLS_M_UNKNOWN);
		return;
	}
	QTAILQ_FOREACH(clp, &cs->funcs, list) {
		if (!qcls_visible(cli, clp))
			continue;
		d = qcls_is_debug(clp);
		if ((filter == F_PLAIN && d) || (filter == F_DEBUG && !d))
			continue;
		QCHECK_NN(clp->desc->syntax);
		QCLI_Out(cli, "%s\n", clp->desc->syntax);
	}
}

void
QCLS_func_help_json(struct cli *cli, const char * const *av, void *priv)
{
	struct cli_proto *clp;
	struct QCLS *cs;

	(void)priv;
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCAST_OBJ_NN(cs, cli->cls, QCLS_MAGIC);

	QCLI_JSON_begin(cli, 2, av);
	QTAILQ_FOREACH(clp, &cs->funcs, list) {
		if (!qcls_visible(cli, clp))
			continue;
		QCLI_Out(cli, ",\n  {\n");
		QSB_indent(cli->sb, 2);
		QCLI_Out(cli, "\"request\": ");
		QCLI_JSON_str(cli, clp->desc->request);
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "\"syntax\": ");
		QCLI_JSON_str(cli, clp->desc->syntax);
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "\"help\": ");
		QCLI_JSON_str(cli, clp->desc->help);
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "\"minarg\": %d", clp->desc->minarg);
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "\"maxarg\": %d", clp->desc->maxarg);
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "\"flags\": ");
		QCLI_JSON_str(cli, clp->flags != NULL ? clp->flags : "");
		QCLI_Out(cli, ",\n");
		QCLI_Out(cli, "\"json\": %s",
		    clp->jsonfunc != NULL ? "true" : "false");
		QCLI_Out(cli, "\n");
		QSB_indent(cli->sb, -2);
		QCLI_Out(cli, "}");
	}
	QCLI_JSON_end(cli);
}

/*--------------------------------------------------------------------
 * The server.
 */

struct QCLS *
QCLS_New(struct QCLS *model)
{
	struct QCLS *cs;

	QCHECK_OBJ_ORNULL(model, QCLS_MAGIC);
	cs = static_cast<struct QCLS *>(calloc(1, sizeof *cs));
	QCHECK_NN(cs);
	cs->magic = QCLS_MAGIC;
	QTAILQ_INIT(&cs->fds);
	QTAILQ_INIT(&cs->funcs);
	if (model != NULL)
		QTAILQ_CONCAT(&cs->funcs, &model->funcs, list);
	return (cs);
}

void
QCLS_SetLimit(struct QCLS *cs, volatile unsigned *limit)
{
	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	QCHECK_NN(limit);
	cs->limit = limit;
}

void
QCLS_SetHooks(struct QCLS *cs, cls_cbc_f *before, cls_cbc_f *after)
{
	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	cs->before = before;
	cs->after = after;
}

void
QCLS_SetOutputTimeout(struct QCLS *cs, volatile double *tmo,
    cls_cbc_f *stalled)
{
	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	QCHECK_NN(tmo);
	cs->out_tmo = tmo;
	cs->stalled = stalled;
}

void
QCLS_AddFunc(struct QCLS *cs, unsigned auth, struct cli_proto *clp)
{
	struct cli_proto *clp2;
	int i;

	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	QCHECK_NN(clp);
	for (; clp->desc != NULL; clp++) {
		QCHECK_NN(clp->desc->request);
		clp->auth = auth;
		if (!strcmp(clp->desc->request, "*")) {
			cs->wildcard = clp;
			continue;
		}
		i = 0;
		QTAILQ_FOREACH(clp2, &cs->funcs, list) {
			i = strcmp(clp2->desc->request, clp->desc->request);
			if (i >= 0)
				break;
		}
		if (clp2 == NULL) {
			QTAILQ_INSERT_TAIL(&cs->funcs, clp, list);
		} else {
			QTAILQ_INSERT_BEFORE(clp2, clp, list);
			if (i == 0)
				QTAILQ_REMOVE(&cs->funcs, clp2, list);
		}
	}
}

struct cli *
QCLS_AddFd(struct QCLS *cs, int fdi, int fdo, cls_cb_f *closefunc, void *priv)
{
	struct QCLS_fd *cfd;

	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	QCHECK(fdi >= 0);
	QCHECK(fdo >= 0);
	QCHECK_NN(cs->limit);
	cfd = static_cast<struct QCLS_fd *>(calloc(1, sizeof *cfd));
	QCHECK_NN(cfd);
	cfd->magic = QCLS_FD_MAGIC;
	cfd->cls = cs;
	cfd->fdi = fdi;
	cfd->fdo = fdo;
	cfd->cli = &cfd->clis;
	cfd->cli->magic = CLI_MAGIC;
	cfd->cli->priv = priv;
	cfd->cli->sb = QSB_new_auto();
	QCHECK_NN(cfd->cli->sb);
	cfd->cli->limit = cs->limit;
	cfd->closefunc = closefunc;
	cfd->priv = priv;
	QTAILQ_INSERT_TAIL(&cs->fds, cfd, list);
	cs->nfd++;
	return (cfd->cli);
}

static int
qcls_close_fd(struct QCLS *cs, struct QCLS_fd *cfd)
{
	struct cli *cli;
	int retval = 0;

	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	QCHECK_OBJ_NN(cfd, QCLS_FD_MAGIC);
	cli = cfd->cli;
	QTAILQ_REMOVE(&cs->fds, cfd, list);
	// An unfinished command is answered with nothing: the after hook sees
	// an empty reply marked truncated.
	if (cfd->match != NULL || cli->cmd != NULL) {
		QSB_clear(cli->sb);
		(void)QSB_finish(cli->sb);
	}
	if (cfd->match != NULL) {
		cli->result = CLIS_TRUNCATED;
		if (cs->after != NULL)
			cs->after(cli);
		QSB_destroy(&cfd->last_arg);
		QAV_Free(cfd->argv);
		cfd->argv = NULL;
		cfd->match = NULL;
		QSB_destroy(&cli->cmd);
	} else if (cli->cmd != NULL) {
		(void)QSB_finish(cli->cmd);
		cli->result = CLIS_TRUNCATED;
		if (cs->after != NULL)
			cs->after(cli);
		QSB_destroy(&cli->cmd);
	}
	cs->nfd--;
	QSB_destroy(&cli->sb);
	if (cfd->obuf != NULL)
		explicit_bzero(cfd->obuf, cfd->osize);
	free(cfd->obuf);
	if (cfd->closefunc != NULL)
		retval = cfd->closefunc(cfd->priv);
	(void)close(cfd->fdi);
	if (cfd->fdo != cfd->fdi)
		(void)close(cfd->fdo);
	free(cli->ident);
	QFINI_OBJ(cli);
	QFINI_OBJ(cfd);
	explicit_bzero(cfd, sizeof *cfd);
	free(cfd);
	return (retval);
}

static struct cli_proto *
qcls_lookup(const struct QCLS *cs, const struct cli *cli, const char *cmd)
{
	struct cli_proto *clp;

	QTAILQ_FOREACH(clp, &cs->funcs, list)
		if (qcls_visible(cli, clp) && !strcmp(clp->desc->request, cmd))
			return (clp);
	if (cs->wildcard != NULL && qcls_visible(cli, cs->wildcard))
		return (cs->wildcard);
	return (NULL);
}

/*--------------------------------------------------------------------
 * Replies go out without blocking: what the peer does not take at once
 * waits in the session, and the session reads no further command until it
 * is gone. One slow or hostile reader thus holds at most one reply and
 * never the thread that polls all the sessions.
 */

// Writes what the descriptor takes now: the count, or -1 on an error.
static ssize_t
qcls_write_some(int fd, const char *p, size_t len)
{
	struct pollfd pfd;
	ssize_t i;

	i = send(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	if (i >= 0)
		return (i);
	if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
		return (0);
	if (errno != ENOTSOCK)
		return (-1);
	// Pipes, terminals and files: once the descriptor is writable, a
	// write of at most PIPE_BUF bytes does not wait.
	pfd.fd = fd;
	pfd.events = POLLOUT;
	pfd.revents = 0;
	if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLOUT))
		return ((pfd.revents & (POLLERR | POLLHUP)) ? -1 : 0);
	i = write(fd, p, len < PIPE_BUF ? len : PIPE_BUF);
	if (i < 0 && (errno == EAGAIN || errno == EINTR))
		return (0);
	return (i);
}

// Sends what is pending as far as the peer takes it: 0, or -1 when the
// connection failed.
static int
qcls_flush(struct QCLS_fd *cfd)
{
	ssize_t i;

	while (cfd->ooff < cfd->olen) {
		i = qcls_write_some(cfd->fdo, cfd->obuf + cfd->ooff,
		    cfd->olen - cfd->ooff);
		if (i < 0)
			return (-1);
		if (i == 0)
			break;
		cfd->ooff += (size_t)i;
		cfd->t_out = QTIM_mono();
	}
	if (cfd->ooff == cfd->olen) {
		// What went out is the peer's now, and no longer ours to keep.
		explicit_bzero(cfd->obuf, cfd->olen);
		cfd->ooff = cfd->olen = 0;
	}
	return (0);
}

static int
qcls_pending(const struct QCLS_fd *cfd)
{
	return (cfd->olen > 0);
}

// Queues one reply in the wire format and sends what goes at once.
static int
qcls_reply(struct QCLS_fd *cfd, unsigned status, const char *body)
{
	char head[CLI_LINE0_LEN + 1];
	size_t len, need;

	QCHECK(!qcls_pending(cfd));
	len = strlen(body);
	QCLI_ReplyHead(head, status, len);
	need = CLI_LINE0_LEN + len + 1;
	if (need > cfd->osize) {
		// Empty between replies: nothing to copy, nothing left behind
		// but zeros.
		free(cfd->obuf);
		cfd->obuf = static_cast<char *>(malloc(need));
		QCHECK_NN(cfd->obuf);
		cfd->osize = need;
	}
	memcpy(cfd->obuf, head, CLI_LINE0_LEN);
	memcpy(cfd->obuf + CLI_LINE0_LEN, body, len);
	cfd->obuf[need - 1] = '\n';
	cfd->olen = need;
	cfd->ooff = 0;
	cfd->t_out = QTIM_mono();
	return (qcls_flush(cfd));
}

// Runs one command of ac words at av[1..ac]; non-zero when the session is
// to be closed.
static int
qcls_dispatch(struct QCLS_fd *cfd, char * const *av, int ac)
{
	const char * const *cav = const_cast<const char * const *>(av);
	struct QCLS *cs = cfd->cls;
	struct cli *cli = cfd->cli;
	struct cli_proto *clp;
	cli_func_t *func;
	unsigned lim;
	int json, nargs, r;

	cli->result = CLIS_UNKNOWN;
	QSB_clear(cli->sb);
	if (cs->before != NULL)
		cs->before(cli);

	do {
		if (ac < 0) {
			qcls_msg(cli, QCLS_M_NUL);
			break;
		}
		if (av[0] != NULL) {
			qcls_msg(cli, QCLS_M_SYNTAX, av[0]);
			break;
		}
		if (ac < 1 || av[1] == NULL) {
			qcls_msg(cli, QCLS_M_EMPTY);
			break;
		}
		if (av[1][0] < 'a' || av[1][0] > 'z') {
			qcls_msg(cli, QCLS_M_LOWER);
			break;
		}
		clp = qcls_lookup(cs, cli, av[1]);
		if (clp == NULL) {
			qcls_msg(cli, QCLS_M_UNKNOWN);
			break;
		}
		QSB_clear(cli->sb);
		json = (ac >= 2 && !strcmp(av[2], "-j"));
		func = json ? clp->jsonfunc : clp->func;
		if (func == NULL) {
			qcls_msg(cli,
			    json ? QCLS_M_JSON_UNIMPL : QCLS_M_UNIMPL);
			break;
		}
		nargs = ac - 1;
		if (nargs < clp->desc->minarg + json) {
			qcls_msg(cli, QCLS_M_TOOFEW);
			break;
		}
		if (clp->desc->maxarg >= 0 &&
		    nargs > clp->desc->maxarg + json) {
			qcls_msg(cli, QCLS_M_TOOMANY);
			break;
		}
		cli->cls = cs;
		cli->result = CLIS_OK;
		func(cli, cav, clp->priv);
		cli->cls = NULL;
	} while (0);

	(void)QSB_finish(cli->sb);
	if (cs->after != NULL)
		cs->after(cli);

	// A reply of exactly the limit goes out whole; a longer one is cut.
	lim = *cs->limit;
	if (QSB_len(cli->sb) > (ssize_t)lim) {
		if (cli->result == CLIS_OK)
			cli->result = CLIS_TRUNCATED;
		QSB_data(cli->sb)[lim > 0 ? lim - 1 : 0] = '\0';
	}
	r = qcls_reply(cfd, cli->result, QSB_data(cli->sb));
	// The reply is on its way: the text it quotes is kept nowhere else.
	QSB_clear(cli->sb);
	return (r != 0 || cli->result == CLIS_CLOSE ||
	    (cli->auth == 0 && cli->result != CLIS_OK));
}

// A NUL would end the text of a word early and run a different command
// than was sent: the whole line is refused instead.
static int
qcls_nul(struct QCLS_fd *cfd)
{
	char *av[2] = { NULL, NULL };

	cfd->nul = 0;
	return (qcls_dispatch(cfd, av, -1));
}

static int
qcls_count(char * const *av)
{
	int n;

	for (n = 0; av[n + 1] != NULL; n++)
		continue;
	return (n);
}

// The body of a here-document is complete: run the command with the body
// as its last argument in place of "<<" and the terminator.
static int
qcls_heredoc_run(struct QCLS_fd *cfd)
{
	struct cli *cli = cfd->cli;
	char *ltlt, *term;
	int r;

	(void)QSB_finish(cfd->last_arg);
	ltlt = cfd->argv[cfd->argc - 2];
	term = cfd->argv[cfd->argc - 1];
	cfd->argv[cfd->argc - 2] = QSB_data(cfd->last_arg);
	cfd->argv[cfd->argc - 1] = NULL;
	r = cfd->nul ? qcls_nul(cfd) :
	    qcls_dispatch(cfd, cfd->argv, cfd->argc - 2);
	cfd->argv[cfd->argc - 2] = ltlt;
	cfd->argv[cfd->argc - 1] = term;
	QAV_Free(cfd->argv);
	cfd->argv = NULL;
	cfd->argc = 0;
	cfd->match = NULL;
	QSB_destroy(&cfd->last_arg);
	QSB_destroy(&cli->cmd);
	return (r);
}

// An escape that decodes to a NUL would cut its argument short as a raw NUL
// byte would: the line is refused the same way.
static int
qcls_escaped_nul(const char *p)
{
	char c;
	int i;

	while ((p = strchr(p, '\\')) != NULL) {
		i = QAV_BackSlash(p, &c);
		if (i == 0)
			return (0);
		if (c == '\0')
			return (1);
		p += i;
	}
	return (0);
}

// A command line is complete: start a here-document or run it.
static int
qcls_line(struct QCLS_fd *cfd)
{
	struct cli *cli = cfd->cli;
	const char *p;
	char **av;
	int ac, r;

	(void)QSB_finish(cli->cmd);
	if (cfd->nul || qcls_escaped_nul(QSB_data(cli->cmd))) {
		r = qcls_nul(cfd);
		QSB_destroy(&cli->cmd);
		return (r);
	}
	p = QSB_data(cli->cmd);
	if (*p == '-')
		p++;
	av = QAV_Parse(p, NULL, 0);
	QCHECK_NN(av);
	ac = av[0] == NULL ? qcls_count(av) : 0;
	if (cli->auth > 0 && av[0] == NULL && ac >= 2 &&
	    !strcmp(av[ac - 1], "<<") && *av[ac] != '\0') {
		cfd->argv = av;
		cfd->argc = ac + 1;
		cfd->match = av[ac];
		cfd->last_arg = QSB_new_auto();
		QCHECK_NN(cfd->last_arg);
		return (0);
	}
	r = qcls_dispatch(cfd, av, ac);
	QAV_Free(av);
	QSB_destroy(&cli->cmd);
	return (r);
}

// Input is wiped as soon as it has been fed: a command's text (a program
// given inline, a secret's answer) lives on only where a command keeps it.
static void
qcls_ibuf_drop(struct QCLS_fd *cfd)
{
	if (cfd->ie > 0)
		explicit_bzero(cfd->ibuf, sizeof cfd->ibuf);
	cfd->ib = cfd->ie = 0;
}

// Feeds received bytes through the line assembler; non-zero when a command
// asked for the session to close (the remaining bytes are dropped). Stops
// behind a command whose reply is still waiting for the peer and keeps the
// bytes not yet fed for later.
static int
qcls_feed(struct QCLS_fd *cfd, const char *p, const char *e)
{
	struct cli *cli = cfd->cli;
	const char *term;
	size_t m, n;
	int c, r;

	for (; p < e; p++) {
		c = *(const unsigned char *)p;
		if (cli->cmd == NULL) {
			if (qct_isspace(c))
				continue;
			cli->cmd = QSB_new_auto();
			QCHECK_NN(cli->cmd);
		}
		if (cfd->match != NULL) {
			term = cfd->argv[cfd->argc - 1];
			m = (size_t)(cfd->match - term);
			n = strlen(term);
			if (m == n && (c == '\n' || c == '\r')) {
				r = qcls_heredoc_run(cfd);
			} else {
				if (m < n && c == (unsigned char)term[m]) {
					cfd->match++;
				} else {
					(void)QSB_bcat(cfd->last_arg, term,
					    (ssize_t)m);
					cfd->match = cfd->argv[cfd->argc - 1];
					(void)QSB_putc(cfd->last_arg, c);
					cfd->nul |= c == '\0';
				}
				continue;
			}
		} else if (c != '\n' && c != '\r' && (cli->auth > 0 ||
		    QSB_len(cli->cmd) < QCLS_UNAUTH_LINE_MAX)) {
			(void)QSB_putc(cli->cmd, c);
			cfd->nul |= c == '\0';
			continue;
		} else {
			// A line end, or a full line: it runs as it is, and
			// a byte that did not fit is dropped.
			r = qcls_line(cfd);
		}
		if (r)
			return (1);
		if (qcls_pending(cfd)) {
			p++;
			QCHECK((size_t)(e - p) <= sizeof cfd->ibuf);
			if (p < e)
				memmove(cfd->ibuf, p, (size_t)(e - p));
			cfd->ib = 0;
			cfd->ie = (size_t)(e - p);
			explicit_bzero(cfd->ibuf + cfd->ie,
			    sizeof cfd->ibuf - cfd->ie);
			return (0);
		}
	}
	qcls_ibuf_drop(cfd);
	return (0);
}

static int
qcls_closed(struct QCLS *cs, struct QCLS_fd *cfd)
{
	int i;

	i = qcls_close_fd(cs, cfd);
	return (i < 0 ? i : 1);
}

// Milliseconds to wait for the peer to take a pending reply, no more than
// timeout; -2 when the time for that is up.
static int
qcls_out_wait(const struct QCLS *cs, const struct QCLS_fd *cfd, int timeout)
{
	double left;
	int ms;

	if (cs->out_tmo == NULL || std::isinf(*cs->out_tmo))
		return (timeout);
	left = cfd->t_out + *cs->out_tmo - QTIM_mono();
	if (left <= 0.0)
		return (-2);
	ms = QTIM_poll_tmo(left);
	if (ms < 1)
		ms = 1;
	return (timeout < 0 || ms < timeout ? ms : timeout);
}

int
QCLS_Poll(struct QCLS *cs, const struct cli *cli, int timeout)
{
	struct QCLS_fd *cfd;
	struct pollfd pfd = { -1, 0, 0 };
	ssize_t n;
	int i, w;

	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	if (cs->nfd == 0) {
		errno = 0;
		return (-1);
	}
	QTAILQ_FOREACH(cfd, &cs->fds, list)
		if (cfd->cli == cli)
			break;
	QCHECK_NN(cfd);
	QCHECK_OBJ(cfd, QCLS_FD_MAGIC);

	if (qcls_pending(cfd)) {
		// A reply waits for the peer: only its going out counts.
		w = qcls_out_wait(cs, cfd, timeout);
		if (w != -2) {
			pfd.fd = cfd->fdo;
			pfd.events = POLLOUT;
			pfd.revents = 0;
			i = poll(&pfd, 1, w);
			if (i < 0)
				return (i);
			if (i > 0 && qcls_flush(cfd))
				return (qcls_closed(cs, cfd));
			if (qcls_pending(cfd)) {
				if (qcls_out_wait(cs, cfd, 0) != -2)
					return (0);
				w = -2;
			}
		}
		if (w == -2) {
			if (cs->stalled != NULL)
				cs->stalled(cfd->cli);
			return (qcls_closed(cs, cfd));
		}
		if (cfd->closing)
			return (qcls_closed(cs, cfd));
		// All out: the commands that came meanwhile run now.
		i = qcls_feed(cfd, cfd->ibuf + cfd->ib, cfd->ibuf + cfd->ie);
	} else {
		pfd.fd = cfd->fdi;
		pfd.events = POLLIN;
		pfd.revents = 0;
		i = poll(&pfd, 1, timeout);
		if (i <= 0)
			return (i);

		// Input that arrived before a hang-up is still read and run;
		// only a hang-up or error with nothing to read closes at once.
		if (!(pfd.revents & POLLIN))
			i = 1;
		else {
			n = read(cfd->fdi, cs->rbuf, sizeof cs->rbuf);
			if (n <= 0) {
				i = 1;
			} else {
				i = qcls_feed(cfd, cs->rbuf, cs->rbuf + n);
				explicit_bzero(cs->rbuf, (size_t)n);
			}
		}
	}
	if (i == 0)
		return (0);
	// The reply of the command that asked for the close goes out first,
	// within the time any reply has.
	if (qcls_pending(cfd) && !(pfd.revents & (POLLHUP | POLLERR))) {
		cfd->closing = 1;
		qcls_ibuf_drop(cfd);
		return (0);
	}
	return (qcls_closed(cs, cfd));
}

unsigned
QCLS_Want(const struct QCLS *cs, const struct cli *cli, int *fdp)
{
	const struct QCLS_fd *cfd;

	QCHECK_OBJ_NN(cs, QCLS_MAGIC);
	QCHECK_NN(fdp);
	QTAILQ_FOREACH(cfd, &cs->fds, list)
		if (cfd->cli == cli)
			break;
	QCHECK_NN(cfd);
	if (qcls_pending(cfd)) {
		*fdp = cfd->fdo;
		return (POLLOUT);
	}
	*fdp = cfd->fdi;
	return (POLLIN);
}

void
QCLS_Destroy(struct QCLS **csp)
{
	struct QCLS *cs;
	struct QCLS_fd *cfd, *cfd2;
	struct cli_proto *clp, *clp2;

	QTAKE_OBJ_NN(cs, csp, QCLS_MAGIC);
	QTAILQ_FOREACH_SAFE(cfd, &cs->fds, list, cfd2)
		(void)qcls_close_fd(cs, cfd);
	QTAILQ_FOREACH_SAFE(clp, &cs->funcs, list, clp2)
		QTAILQ_REMOVE(&cs->funcs, clp, list);
	cs->wildcard = NULL;
	QFINI_OBJ(cs);
	free(cs);
}
