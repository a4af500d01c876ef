// qutil cli-server: a CLI server on a TCP listener, run from the event loop,
// with challenge authentication; used by the end-to-end CLI tests.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qcls.h"
#include "qev.h"
#include "qrnd.h"
#include "qtcp.h"
#include "qutil.h"

// Runs one event loop over a listening socket, the accepted sessions and SIGTERM. Accepting a
// connection creates a CLI session, greets it with a challenge or a ready line, and starts an
// event that polls the session on input. A correct auth response, or a server started without a
// secret file, gives the session the level at which limit, echo and big are registered. The
// sessions share one CLI server, one secret path and one reply limit.
#define AUTH_LEVEL	16
#define EXIT_SIGNAL	(-42)

static struct QCLS *srv_cls;
static const char *srv_secret;
// The CLI server is given this variable's address, so the limit command changes it by plain
// assignment.
static volatile unsigned srv_limit = 48 * 1024;

// Derives the expected response from the secret file and this session's challenge, and compares it
// ignoring case. The file is opened anew for each attempt, so a changed secret counts without a
// restart. A wrong response sets CLIS_CLOSE, an unopenable file CLIS_CANT.
static void
srv_auth(struct cli *cli, const char * const *av, void *priv)
{
	char expect[CLI_AUTH_RESPONSE_LEN + 1];
	int fd;

	(void)priv;
	if (srv_secret == NULL) {
		QCLI_Out(cli, "Secret file not configured\n");
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	fd = open(srv_secret, O_RDONLY);
	if (fd < 0) {
		QCLI_Out(cli, "Cannot open secret file (%s)\n",
		    QAS_errtxt(errno));
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	QCLI_AuthResponse(fd, cli->challenge, expect);
	(void)close(fd);
	if (strcasecmp(expect, av[2])) {
		QCLI_SetResult(cli, CLIS_CLOSE);
		return;
	}
	cli->auth = AUTH_LEVEL;
	memset(cli->challenge, 0, sizeof cli->challenge);
	QCLI_Out(cli, "qutil cli-server\n%s\n", VCS_String("V"));
}

static void
srv_limit_cmd(struct cli *cli, const char * const *av, void *priv)
{
	unsigned long u;
	char *e;

	(void)priv;
	// strtoul leaves errno alone on success, so an old value would look like an overflow.
	errno = 0;
	u = strtoul(av[2], &e, 10);
	// strtoul also takes leading blanks and a sign, hence the test that the first character is a
	// digit. The ceiling keeps the cast to unsigned lossless.
	if (errno || *e != '\0' || av[2][0] < '0' || av[2][0] > '9' ||
	    u > 100000000) {
		QCLI_Out(cli, "Bad limit \"%s\"\n", av[2]);
		QCLI_SetResult(cli, CLIS_PARAM);
		return;
	}
	srv_limit = (unsigned)u;
	QCLI_Out(cli, "limit %u\n", srv_limit);
}

// Echoes the arguments separated by blanks; a here-document comes back as
// it was sent.
static void
srv_echo(struct cli *cli, const char * const *av, void *priv)
{
	int i;

	(void)priv;
	// Arguments start at av[2]; the blank goes before each one but the first.
	for (i = 2; av[i] != NULL; i++)
		QCLI_Out(cli, "%s%s", i > 2 ? " " : "", av[i]);
}

// Writes n bytes of a repeating alphabet in 64-byte pieces, stopping early
// when the reply is full.
static void
srv_big(struct cli *cli, const char * const *av, void *priv)
{
	static const char abc[] =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
	unsigned long n, k;

	(void)priv;
	n = strtoul(av[2], NULL, 10);
	while (n > 0 && !QCLI_Overflow(cli)) {
		// For 150 the pieces are 64, 64 and 22 bytes.
		k = n < 64 ? n : 64;
		QCLI_Out(cli, "%.*s", (int)k, abc);
		n -= k;
	}
}

// The two numbers ending each description are the fewest and most arguments, -1 meaning no upper
// bound; handlers that read av[2] unchecked rely on a minimum of 1.
static struct cli_cmd_desc d_help = { "help", "help [-a|-d] [<command>]",
    "Show command/protocol help.", "", 0, 2 };
static struct cli_cmd_desc d_ping = { "ping", "ping [-j] [<timestamp>]",
    "Keep connection alive.", "", 0, 1 };
static struct cli_cmd_desc d_auth = { "auth", "auth <response>",
    "Authenticate.", "", 1, 1 };
static struct cli_cmd_desc d_quit = { "quit", "quit",
    "Close connection.", "", 0, 0 };
static struct cli_cmd_desc d_limit = { "limit", "limit <bytes>",
    "Set the reply size limit.", "", 1, 1 };
static struct cli_cmd_desc d_echo = { "echo", "echo [<word>...]",
    "Echo the arguments (a here-document too).", "", 0, -1 };
static struct cli_cmd_desc d_big = { "big", "big <bytes>",
    "Reply with that many bytes.", "", 1, 1 };

// Registered at level 0, because a client must be able to authenticate or quit before it has
// logged in. The NULL row ends the table.
static struct cli_proto srv_open_cmds[] = {
	{ &d_help, "", QCLS_func_help, QCLS_func_help_json, NULL, 0, {} },
	{ &d_ping, "", QCLS_func_ping, QCLS_func_ping_json, NULL, 0, {} },
	{ &d_auth, "", srv_auth, NULL, NULL, 0, {} },
	{ &d_quit, "", QCLS_func_close, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

static struct cli_proto srv_auth_cmds[] = {
	{ &d_limit, "", srv_limit_cmd, NULL, NULL, 0, {} },
	{ &d_echo, "", srv_echo, NULL, NULL, 0, {} },
	{ &d_big, "d", srv_big, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

// Polls with a timeout of 0, since waiting here would hold up the listener and the other sessions
// on the same loop.
static int
srv_session_cb(struct qev *e, int what)
{
	struct cli *cli = static_cast<struct cli *>(e->priv);

	(void)what;
	// Non-zero once the session is gone: the loop drops the event too.
	return (QCLS_Poll(srv_cls, cli, 0) == 1 ? 1 : 0);
}

// Sets up one session per call. A failed accept returns 0, which keeps the listener in the loop.
static int
srv_accept_cb(struct qev *e, int what)
{
	char abuf[64], pbuf[16], body[128];
	unsigned char rnd[32];
	struct qev *se;
	struct cli *cli;
	int fd, i;

	(void)what;
	fd = accept(e->fd, NULL, NULL);
	if (fd < 0)
		return (0);
	cli = QCLS_AddFd(srv_cls, fd, fd, NULL, NULL);
	QTCP_hisname(fd, abuf, sizeof abuf, pbuf, sizeof pbuf);
	// The 2 extra bytes hold the blank and the terminating NUL.
	cli->ident = static_cast<char *>(malloc(strlen(abuf) + strlen(pbuf) + 2));
	QCHECK_NN(cli->ident);
	sprintf(cli->ident, "%s %s", abuf, pbuf);
	if (srv_secret != NULL) {
		QCHECK_Z(QRND_RandomCrypto(rnd, sizeof rnd));
		// Each random byte becomes a letter, 27 giving 'b'. The newline stored after the 32
		// letters, together with the one in the body's format, leaves an empty line before the
		// text.
		for (i = 0; i < 32; i++)
			cli->challenge[i] = (char)('a' + rnd[i] % 26);
		cli->challenge[32] = '\n';
		cli->challenge[33] = '\0';
		snprintf(body, sizeof body, "%s\nAuthentication required.\n",
		    cli->challenge);
		(void)QCLI_WriteResult(fd, CLIS_AUTH, body);
	} else {
		cli->auth = AUTH_LEVEL;
		(void)QCLI_WriteResult(fd, CLIS_OK, "Ready");
	}
	// The session's event joins the loop that the listener belongs to, and finds its session
	// through priv.
	se = QEV_Alloc();
	QCHECK_NN(se);
	se->name = "cli session";
	se->fd = fd;
	se->fd_flags = POLLIN;
	se->callback = srv_session_cb;
	se->priv = cli;
	QCHECK_Z(QEV_Start(e->__qevb, se));
	return (0);
}

// Unlike the 1 from srv_session_cb, which drops one event, this value comes back out of QEV_Loop
// and marks a requested stop.
static int
srv_term_cb(struct qev *e, int what)
{
	(void)e;
	(void)what;
	return (EXIT_SIGNAL);
}

static int
cli_server_usage(void)
{
	fprintf(stderr, "usage: qutil cli-server -T address [-S secretfile]\n");
	return (2);
}

static int
cli_server_main(int argc, char **argv)
{
	const char *addr = NULL, *err = NULL;
	char abuf[64], pbuf[16];
	struct qev_root *evb;
	struct qev *e;
	int opt, fd, r;

	// getopt keeps its position in a global; scanning starts after argv[0], the subcommand name.
	optind = 1;
	while ((opt = getopt(argc, argv, "T:S:")) != -1) {
		switch (opt) {
		case 'T': addr = optarg; break;
		case 'S': srv_secret = optarg; break;
		default: return (cli_server_usage());
		}
	}
	if (addr == NULL || optind != argc)
		return (cli_server_usage());
	// Reports an unreadable file at start; srv_auth still handles an open that fails later.
	if (srv_secret != NULL && access(srv_secret, R_OK)) {
		fprintf(stderr, "Cannot read \"%s\": %s\n", srv_secret,
		    QAS_errtxt(errno));
		return (1);
	}
	fd = QTCP_listen_on(addr, "0", 10, &err);
	if (fd < 0) {
		fprintf(stderr, "Cannot listen on \"%s\": %s\n", addr,
		    err != NULL ? err : "?");
		return (1);
	}
	// A peer that hangs up must not kill the server while it replies.
	(void)signal(SIGPIPE, SIG_IGN);
	// With port 0 the kernel picks the port, so the bound address is read back and printed.
	// Without the flush a reader on a pipe could wait for it until the server exits.
	QTCP_myname(fd, abuf, sizeof abuf, pbuf, sizeof pbuf);
	printf("%s %s\n", abuf, pbuf);
	fflush(stdout);

	srv_cls = QCLS_New(NULL);
	QCLS_SetLimit(srv_cls, &srv_limit);
	QCLS_AddFunc(srv_cls, 0, srv_open_cmds);
	QCLS_AddFunc(srv_cls, AUTH_LEVEL, srv_auth_cmds);

	evb = QEV_New();
	QCHECK_NN(evb);
	e = QEV_Alloc();
	QCHECK_NN(e);
	e->name = "cli listener";
	e->fd = fd;
	e->fd_flags = POLLIN;
	e->callback = srv_accept_cb;
	QCHECK_Z(QEV_Start(evb, e));
	e = QEV_Alloc();
	QCHECK_NN(e);
	e->name = "SIGTERM";
	e->sig = SIGTERM;
	e->callback = srv_term_cb;
	QCHECK_Z(QEV_Start(evb, e));

	r = QEV_Loop(evb);
	// Events go first, as session events hold pointers to sessions of srv_cls.
	QEV_Destroy(&evb);
	QCLS_Destroy(&srv_cls);
	(void)close(fd);
	if (r != EXIT_SIGNAL && r != 0) {
		fprintf(stderr, "QEV_Loop() = %d\n", r);
		return (1);
	}
	return (0);
}

QUTIL_COMMAND("cli-server", "-T address [-S secretfile]", cli_server_main);
