// The management CLI: the manager's command tables, sessions on -d, -I, -T
// and -M, authentication against the secret file, and forwarding to the worker.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qas.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcls.h"
#include "qct.h"
#include "qesc.h"
#include "qev.h"
#include "qqueue.h"
#include "qrnd.h"
#include "qsa.h"
#include "qsb.h"
#include "qss.h"
#include "qtcp.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

// Authentication levels of the manager's tables.
#define MCF_NOAUTH	0
#define MCF_AUTH	16

// How long a -T listener rests after running out of descriptors.
#define TELNET_EMFILE_PAUSE	0.1

// Numeric host and port texts of a socket address.
#define MGT_ABUF	64
#define MGT_PBUF	16

struct QCLS *mgt_cls;

static struct qsb *cli_buf;
static int cli_i = -1;
static int cli_o = -1;
static char *secret_file;
// The secret's name in the working directory when it is the manager's own
// (reached through workdir_fd), or null for the file -S names.
static const char *secret_wd_name;
// The -d session, whose answers a terminal of root's shows.
static struct cli *cli_tty;

/*--------------------------------------------------------------------
 * Start-up errors: "Error: " and the message, the usage hint, exit 2.
 */

static void __attribute__((__noreturn__, __format__(__printf__, 1, 2)))
mgt_cli_argv_err(const char *fmt, ...)
{
	va_list ap;

	fprintf(stderr, "Error: ");
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fprintf(stderr, "(-? gives usage)\n");
	exit(2);
}

/*--------------------------------------------------------------------
 * The manager's own commands.
 */

static void
mcf_banner(struct cli *cli, const char * const *av, void *priv)
{
	const char *p = "";

	(void)av;
	(void)priv;
	if (qident != NULL) {
		p = QSB_data(qident);
		if (*p == ',')
			p++;
	}
	QCLI_Out(cli, "-----------------------------\n");
	QCLI_Out(cli, "Quorlan Cache CLI 1.0\n");
	QCLI_Out(cli, "-----------------------------\n");
	QCLI_Out(cli, "%s\n", p);
	QCLI_Out(cli, "%s\n", VCS_String("V"));
	QCLI_Out(cli, "\n");
	QCLI_Out(cli, "Type 'help' for command list.\n");
	QCLI_Out(cli, "Type 'quit' to close CLI session.\n");
	if (!MCH_Running())
		QCLI_Out(cli, "Type 'start' to launch worker process.\n");
	QCLI_SetResult(cli, CLIS_OK);
}

static void
mcf_panic(struct cli *cli, const char * const *av, void *priv)
{
	(void)cli;
	(void)av;
	(void)priv;
	QCHECK_Z(strcmp("", "You asked for it"));
}

// Writes all of len bytes, resuming after short writes; 0 or -1.
static int
mgt_cli_write_all(int fd, const char *p, size_t len)
{
	ssize_t i;

	while (len > 0) {
		i = write(fd, p, len);
		if (i < 0 && errno == EINTR)
			continue;
		if (i <= 0)
			return (-1);
		p += i;
		len -= (size_t)i;
	}
	return (0);
}

// A status outside 100..999 cannot be passed on to a session: the reply
// becomes a communication error.  Non-zero when it did.
static int
mgt_cli_bad_status(unsigned *status, char **reply)
{
	if (*status >= 100 && *status <= 999)
		return (0);
	free(*reply);
	*reply = strdup("CLI communication error (bad status)");
	QCHECK_NN(*reply);
	*status = CLIS_COMMS;
	return (1);
}

static void
mcf_askchild(struct cli *cli, const char * const *av, void *priv)
{
	unsigned u;
	char *q;
	int i;

	(void)priv;
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(av);
	if (cli_o <= 0) {
		QCLI_SetResult(cli, CLIS_UNKNOWN);
		QCLI_Out(cli, "Unknown request in manager process "
		    "(child not running).\nType 'help' for more info.");
		return;
	}
	QCHECK_NN(cli_buf);
	QSB_clear(cli_buf);
	// The plain quoting escapes but does not delimit: the double quotes
	// keep blanks and empty words intact on the worker's side.
	for (i = 1; av[i] != NULL; i++) {
		(void)QSB_putc(cli_buf, '"');
		QSB_quote(cli_buf, av[i], -1, 0);
		(void)QSB_cat(cli_buf, "\" ");
	}
	(void)QSB_putc(cli_buf, '\n');
	QCHECK_Z(QSB_finish(cli_buf));
	if (mgt_cli_write_all(cli_o, QSB_data(cli_buf),
	    (size_t)QSB_len(cli_buf))) {
		QCLI_SetResult(cli, CLIS_COMMS);
		QCLI_Out(cli, "CLI communication error");
		MCH_Cli_Fail();
		return;
	}
	if (QCLI_ReadResult(cli_i, &u, &q, mgt_param.cli_timeout) ||
	    mgt_cli_bad_status(&u, &q))
		MCH_Cli_Fail();
	QCLI_SetResult(cli, u);
	QCLI_Out(cli, "%s", q != NULL ? q : "");
	free(q);
}

static void
mcf_help(struct cli *cli, const char * const *av, void *priv)
{
	if (cli_o > 0)
		mcf_askchild(cli, av, priv);
	else
		QCLS_func_help(cli, av, priv);
}

static void
mcf_help_json(struct cli *cli, const char * const *av, void *priv)
{
	if (cli_o > 0)
		mcf_askchild(cli, av, priv);
	else
		QCLS_func_help_json(cli, av, priv);
}

// Equal ignoring case, in time independent of where the texts differ.
static int
mgt_cli_same_response(const char *want, const char *got)
{
	size_t lw = strlen(want), lg = strlen(got), i;
	unsigned diff;

	diff = (lw != lg);
	for (i = 0; i < lw; i++)
		diff |= (unsigned)(qct_lowertab[(unsigned char)want[i]] ^
		    qct_lowertab[(unsigned char)(i < lg ? got[i] : '\0')]);
	return (diff == 0);
}

// The secret is read whole at each authentication: a FIFO, a device or a
// file far past any secret put in its place would hold the manager.
static int
mgt_secret_open(void)
{
	struct stat st;
	int fd, e;

	{
		qj_level lvl(JAIL_MASTER_FILE);

		if (secret_wd_name != NULL)
			fd = openat(workdir_fd, secret_wd_name, O_RDONLY |
			    O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
		else
			fd = open(secret_file,
			    O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	}
	if (fd < 0)
		return (-1);
	QCHECK_Z(fstat(fd, &st));
	if (S_ISREG(st.st_mode) && st.st_size <= MGT_SECRET_MAX)
		return (fd);
	e = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
	(void)close(fd);
	errno = e;
	return (-1);
}

static void
mcf_auth(struct cli *cli, const char * const *av, void *priv)
{
	char response[CLI_AUTH_RESPONSE_LEN + 1];
	int fd, e, i;

	(void)priv;
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	QCHECK_NN(av[2]);
	if (secret_file == NULL) {
		QCLI_Out(cli, "Secret file not configured\n");
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	fd = mgt_secret_open();
	e = errno;
	if (fd < 0) {
		QCLI_Out(cli, "Cannot open secret file (%s)\n", strerror(e));
		QCLI_SetResult(cli, CLIS_CANT);
		return;
	}
	QCLI_AuthResponse(fd, cli->challenge, response);
	(void)close(fd);
	i = mgt_cli_same_response(response, av[2]);
	explicit_bzero(response, sizeof response);
	if (!i) {
		MGT_Complain(C_SECURITY, "CLI Authentication failure from %s",
		    cli->ident);
		QCLI_SetResult(cli, CLIS_CLOSE);
		return;
	}
	cli->auth = MCF_AUTH;
	memset(cli->challenge, 0, sizeof cli->challenge);
	mcf_banner(cli, av, priv);
}

static struct cli_proto cli_auth[] = {
	{ CLICMD_HELP, "", mcf_help, mcf_help_json, NULL, 0, {} },
	{ CLICMD_PING, "", QCLS_func_ping, QCLS_func_ping_json, NULL, 0, {} },
	{ CLICMD_AUTH, "", mcf_auth, NULL, NULL, 0, {} },
	{ CLICMD_QUIT, "", QCLS_func_close, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

static struct cli_proto cli_proto[] = {
	{ CLICMD_BANNER, "", mcf_banner, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

static struct cli_proto cli_debug[] = {
	{ CLICMD_DEBUG_PANIC_MASTER, "d", mcf_panic, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

static struct cli_proto cli_askchild[] = {
	{ CLICMD_WILDCARD, "h*", mcf_askchild, mcf_askchild, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} }
};

/*--------------------------------------------------------------------
 * Logging of every command; the -I session also checks each result.
 */

static void
mgt_cli_cb_before(struct cli *cli)
{
	const char *cmd;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	cmd = cli->cmd != NULL ? QSB_data(cli->cmd) : "";
	if (cli->priv == stderr)
		fprintf(stderr, "> %s\n", cmd);
	MGT_Complain(C_CLI, "CLI %s Rd %s", cli->ident, cmd);
}

static void
mgt_cli_cb_after(struct cli *cli)
{
	const char *cmd;

	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	// The worker's answers quote what its users wrote (a stored
	// header, a program's text): none of it acts on the terminal.
	if (cli == cli_tty) {
		QSB_clear(cli_buf);
		(void)QESC_Bcat(cli_buf, QSB_data(cli->sb),
		    (size_t)QSB_len(cli->sb), QESC_KEEP_TAB | QESC_KEEP_NL);
		QCHECK_Z(QSB_finish(cli_buf));
		QSB_clear(cli->sb);
		(void)QSB_bcat(cli->sb, QSB_data(cli_buf), QSB_len(cli_buf));
		(void)QSB_finish(cli->sb);
		QSB_clear(cli_buf);
	}
	MGT_Complain(C_CLI, "CLI %s Wr %03u %s", cli->ident, cli->result,
	    QSB_data(cli->sb));
	if (cli->priv != stderr)
		return;
	cmd = cli->cmd != NULL ? QSB_data(cli->cmd) : "";
	if (cli->result == CLIS_TRUNCATED)
		mgt_cli_argv_err(
		    "-I file had incomplete CLI command at the end\n");
	if (cli->result != CLIS_OK && *cmd != '-')
		mgt_cli_argv_err("-I file CLI command failed (%d)\n%s\n",
		    cli->result, QSB_data(cli->sb));
}

static void
mgt_cli_cb_stalled(struct cli *cli)
{
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	MGT_Complain(C_ERR, "CLI %s closed: reply not taken within "
	    "cli_timeout (%.3f s)", cli->ident != NULL ? cli->ident : "",
	    mgt_param.cli_timeout);
}

void
mgt_cli_init_cls(void)
{
	mgt_cls = QCLS_New(NULL);
	QCHECK_NN(mgt_cls);
	QCLS_SetHooks(mgt_cls, mgt_cli_cb_before, mgt_cli_cb_after);
	QCLS_SetLimit(mgt_cls, &mgt_param.cli_limit);
	QCLS_SetOutputTimeout(mgt_cls, &mgt_param.cli_timeout,
	    mgt_cli_cb_stalled);
	QCLS_AddFunc(mgt_cls, MCF_NOAUTH, cli_auth);
	QCLS_AddFunc(mgt_cls, MCF_AUTH, cli_proto);
	QCLS_AddFunc(mgt_cls, MCF_AUTH, cli_debug);
	QCLS_AddFunc(mgt_cls, MCF_AUTH, cli_askchild);
	if (cli_buf == NULL)
		cli_buf = QSB_new_auto();
	QCHECK_NN(cli_buf);
}

void
mgt_cli_close_all(void)
{
	if (mgt_cls != NULL)
		QCLS_Destroy(&mgt_cls);
}

/*--------------------------------------------------------------------
 * Sessions.
 */

// While a reply waits for its reader the session watches its output, with
// a timer so that a peer that never reads is still noticed.
#define MGT_CLI_STALL_CHECK	1.0

// The kernel's share of a session's unread replies. Left to itself the
// kernel grows a socket's send buffer to megabytes, all of it taken from a
// peer that reads nothing, and a reply waits in the session (where
// cli_timeout sees it) only once that is full: a flooder whose connection
// has slowed down could hold it for good. With the buffer fixed, a peer that
// stops reading is held back after this much.
#define MGT_CLI_SNDBUF		(64 * 1024)

static int
mgt_cli_callback2(struct qev *e, int what)
{
	struct cli *cli;
	unsigned want;
	int fd, r;

	(void)what;
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	cli = static_cast<struct cli *>(e->priv);
	r = QCLS_Poll(mgt_cls, cli, 0);
	if (r != 0)
		return (r);
	want = QCLS_Want(mgt_cls, cli, &fd);
	if (fd == e->fd && want == e->fd_flags)
		return (0);
	(void)MGT_EvStart(cli->ident, fd, want,
	    want == POLLOUT ? MGT_CLI_STALL_CHECK : 0.0, mgt_cli_callback2,
	    cli);
	// This event makes way for the one just started.
	return (1);
}

// 32 letters and a newline; -1 (errno set) when the random source fails.
static int
mgt_cli_challenge(char *challenge)
{
	unsigned char rnd[32];
	int i;

	if (QRND_RandomCrypto(rnd, sizeof rnd))
		return (-1);
	for (i = 0; i < 32; i++)
		challenge[i] = (char)('a' + rnd[i] % 26);
	challenge[32] = '\n';
	challenge[33] = '\0';
	return (0);
}

void
mgt_cli_setup(int fdi, int fdo, int auth, const char *ident,
    mgt_cli_close_f *close_func, void *priv)
{
	char challenge[sizeof ((struct cli *)0)->challenge];
	struct cli *cli;
	int sndbuf;

	QCHECK_NN(mgt_cls);
	QCHECK_NN(ident);
	auth = auth || secret_file == NULL;
	// A peer can bring the manager to its descriptor limit, and the
	// random source needs one: refuse that session, keep the manager.
	if (!auth && mgt_cli_challenge(challenge)) {
		MGT_Complain(C_ERR, "CLI %s refused: no challenge (%s)", ident,
		    strerror(errno));
		(void)close(fdi);
		if (fdo != fdi)
			(void)close(fdo);
		if (close_func != NULL)
			(void)close_func(priv);
		return;
	}
	// Pipes, terminals and files refuse this; they hold little anyway.
	sndbuf = MGT_CLI_SNDBUF;
	(void)setsockopt(fdo, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
	cli = QCLS_AddFd(mgt_cls, fdi, fdo, close_func, priv);
	QCHECK_OBJ_NN(cli, CLI_MAGIC);
	cli->ident = strdup(ident);
	QCHECK_NN(cli->ident);
	// Only -d's session writes to standard output.
	if (fdo == STDOUT_FILENO)
		cli_tty = cli;

	QSB_clear(cli->sb);
	if (!auth) {
		cli->auth = MCF_NOAUTH;
		memcpy(cli->challenge, challenge, sizeof cli->challenge);
		cli->result = CLIS_AUTH;
		QCLI_Out(cli, "%s\nAuthentication required.\n",
		    cli->challenge);
	} else {
		cli->auth = MCF_AUTH;
		cli->result = CLIS_OK;
		mcf_banner(cli, NULL, NULL);
	}
	(void)QSB_finish(cli->sb);
	// A peer that is already gone shows up at the first read.
	(void)QCLI_WriteResult(fdo, cli->result, QSB_data(cli->sb));
	QSB_clear(cli->sb);

	(void)MGT_EvStart(cli->ident, fdi, POLLIN, 0, mgt_cli_callback2, cli);
}

/*--------------------------------------------------------------------
 * -S: the secret file.
 */

void
mgt_cli_secret(const char *S_arg, const char *wd_name)
{
	char *buf;
	ssize_t i;
	int fd;

	QCHECK_NN(S_arg);
	(void)mgt_SHM_static_alloc(S_arg, (ssize_t)strlen(S_arg) + 1L, "Arg",
	    "-S");

	free(secret_file);
	secret_file = strdup(S_arg);
	QCHECK_NN(secret_file);
	secret_wd_name = wd_name;
	fd = mgt_secret_open();
	if (fd < 0) {
		fprintf(stderr, "Can not open secret-file \"%s\": %s\n", S_arg,
		    errno == EINVAL ? "not a regular file" : strerror(errno));
		exit(2);
	}
	buf = static_cast<char *>(malloc(8192));
	QCHECK_NN(buf);
	i = read(fd, buf, 8192);
	// Every process forked later (the worker, the compile steps, which
	// the jail's user may read) would carry what is left in the heap.
	explicit_bzero(buf, 8192);
	free(buf);
	(void)close(fd);
	if (i == 0) {
		fprintf(stderr, "Empty secret-file \"%s\"\n", S_arg);
		exit(2);
	}
	if (i < 0) {
		fprintf(stderr, "Can not read secret-file \"%s\"\n", S_arg);
		exit(2);
	}
}

/*--------------------------------------------------------------------
 * -T: telnet-style listeners.
 */

static int telnet_accept(struct qev *ev, int what);

// The -T sockets, for the greeting of sessions while the manager is busy.
static std::vector<int> telnet_fds;

static void
telnet_arm(int fd)
{

	(void)MGT_EvStart("mgt_cli_telnet", fd, POLLIN, 0, telnet_accept,
	    nullptr);
}

static int
telnet_rearm(struct qev *ev, int what)
{
	(void)what;
	QCHECK_OBJ_NN(ev, QEV_MAGIC);
	telnet_arm((int)(intptr_t)ev->priv);
	return (1);		// one shot
}

// Accepts one connection on a -T socket and opens its session: -1 when the
// socket is gone, 1 when out of descriptors, else 0.
static int
telnet_take(int lfd)
{
	struct sockaddr_storage addr;
	socklen_t addrlen;
	char abuf1[MGT_ABUF], pbuf1[MGT_PBUF];
	char abuf2[MGT_ABUF], pbuf2[MGT_PBUF];
	struct qsb *sb;
	int fd;

	addrlen = sizeof addr;
	fd = accept(lfd, reinterpret_cast<struct sockaddr *>(&addr),
	    &addrlen);
	if (fd < 0 && errno == EBADF)
		return (-1);
	if (fd < 0 && (errno == EMFILE || errno == ENFILE))
		return (1);
	// EAGAIN included: taken by the other side, or gone meanwhile.
	if (fd < 0)
		return (0);
	// Sessions read and write as they did on a blocking socket.
	QTCP_blocking(fd);
	MCH_TrackHighFd(fd);
	QTCP_hisname(fd, abuf1, sizeof abuf1, pbuf1, sizeof pbuf1);
	QTCP_myname(fd, abuf2, sizeof abuf2, pbuf2, sizeof pbuf2);
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	QSB_printf(sb, "%s %s %s %s %s", "telnet", abuf1, pbuf1, abuf2, pbuf2);
	QCHECK_Z(QSB_finish(sb));
	mgt_cli_setup(fd, fd, 0, QSB_data(sb), NULL, NULL);
	QSB_destroy(&sb);
	return (0);
}

static int
telnet_accept(struct qev *ev, int what)
{
	int r;

	(void)what;
	QCHECK_OBJ_NN(ev, QEV_MAGIC);
	r = telnet_take(ev->fd);
	if (r < 0)
		return (1);
	if (r > 0) {
		// The pending connection keeps the socket readable, so
		// listening on would spin; rest, then listen again.
		(void)MGT_EvStart("mgt_cli_telnet rest", -1, 0,
		    TELNET_EMFILE_PAUSE, telnet_rearm,
		    (void *)(intptr_t)ev->fd);
		return (1);
	}
	return (0);
}

void
mgt_cli_greet_waiting(void)
{
	struct pollfd pfd;
	int n;

	for (int lfd : telnet_fds) {
		// A few per socket and call: a flood of connections must not
		// hold up what the manager is busy with.
		for (n = 0; n < 8; n++) {
			pfd.fd = lfd;
			pfd.events = POLLIN;
			pfd.revents = 0;
			if (poll(&pfd, 1, 0) <= 0 || pfd.revents != POLLIN)
				break;
			if (telnet_take(lfd) != 0)
				break;
		}
	}
}

// The addresses listened on, and each one refused with its reason.
struct mct_result {
	struct qsb	*sb;
	struct qsb	*failed;
};

static int
mct_callback(void *priv, const struct suckaddr *sa)
{
	char abuf[MGT_ABUF], pbuf[MGT_PBUF];
	struct mct_result *mr;
	const char *err;
	int sock, e;

	mr = static_cast<struct mct_result *>(priv);
	{
		qj_level lvl(JAIL_MASTER_PRIVPORT);
		sock = QTCP_listen(sa, 10, &err);
		e = errno;
	}
	if (sock < 0) {
		QTCP_name(sa, abuf, sizeof abuf, pbuf, sizeof pbuf);
		QSB_printf(mr->failed, "%s %s: %s\n", abuf, pbuf,
		    e != 0 ? strerror(e) : err);
		return (0);
	}
	// Both the event loop and a compile step accept here: whichever
	// comes second must find nothing, not wait for the next connection.
	QTCP_nonblocking(sock);
	QTCP_myname(sock, abuf, sizeof abuf, pbuf, sizeof pbuf);
	QSB_printf(mr->sb, "%s %s\n", abuf, pbuf);
	telnet_arm(sock);
	telnet_fds.push_back(sock);
	return (0);
}

void
mgt_cli_telnet(const char *T_arg)
{
	struct mct_result mr;
	struct qsb *sb;
	const char *err;

	QCHECK_NN(T_arg);
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	mr.sb = sb;
	mr.failed = QSB_new_auto();
	QCHECK_NN(mr.failed);
	(void)QSS_resolver(T_arg, NULL, mct_callback, &mr, &err);
	if (err != NULL)
		mgt_cli_argv_err(
		    "Could not resolve -T argument to address\n\t%s\n", err);
	QCHECK_Z(QSB_finish(sb));
	QCHECK_Z(QSB_finish(mr.failed));
	if (QSB_len(sb) == 0)
		mgt_cli_argv_err("-T %s could not be listened on.\n%s", T_arg,
		    QSB_data(mr.failed));
	QSB_destroy(&mr.failed);
	(void)mgt_SHM_static_alloc(QSB_data(sb), QSB_len(sb) + 1L, "Arg",
	    "-T");
	QSB_destroy(&sb);
}

/*--------------------------------------------------------------------
 * -M: a reverse CLI connection to a listening master.
 */

struct m_addr {
	unsigned		magic;
#define M_ADDR_MAGIC		0xbc6217ed
	struct suckaddr		*sa;
	QTAILQ_ENTRY(m_addr)	list;
};

static QTAILQ_HEAD(, m_addr) m_addr_list =
    QTAILQ_HEAD_INITIALIZER(m_addr_list);
static int M_fd = -1;
static double M_poll = 0.1;
static struct qev *M_poker;
static struct qev *M_conn;

static int
Marg_closer(void *priv)
{
	(void)priv;
	M_fd = -1;
	return (0);
}

static int
Marg_connect(struct qev *e, int what)
{
	char abuf1[MGT_ABUF], pbuf1[MGT_PBUF];
	char abuf2[MGT_ABUF], pbuf2[MGT_PBUF];
	struct m_addr *ma;
	struct qsb *sb;

	(void)what;
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	M_conn = NULL;
	M_fd = QTCP_connected(M_fd);
	if (M_fd < 0) {
		MGT_Complain(C_INFO, "Could not connect to CLI-master: %s",
		    strerror(errno));
		ma = QTAILQ_FIRST(&m_addr_list);
		QCHECK_OBJ_NN(ma, M_ADDR_MAGIC);
		QTAILQ_REMOVE(&m_addr_list, ma, list);
		QTAILQ_INSERT_TAIL(&m_addr_list, ma, list);
		if (M_poll < 10.)
			M_poll += 1.0;
		return (1);
	}
	QTCP_hisname(M_fd, abuf1, sizeof abuf1, pbuf1, sizeof pbuf1);
	QTCP_myname(M_fd, abuf2, sizeof abuf2, pbuf2, sizeof pbuf2);
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	QSB_printf(sb, "%s %s %s %s %s", "master", abuf1, pbuf1, abuf2, pbuf2);
	QCHECK_Z(QSB_finish(sb));
	M_poll = 1.0;
	mgt_cli_setup(M_fd, M_fd, 0, QSB_data(sb), Marg_closer, NULL);
	QSB_destroy(&sb);
	return (1);
}

static int
Marg_poker(struct qev *e, int what)
{
	struct m_addr *ma;

	(void)what;
	QCHECK_OBJ_NN(e, QEV_MAGIC);
	e->timeout = M_poll;
	if (M_fd > 0)
		return (0);
	ma = QTAILQ_FIRST(&m_addr_list);
	QCHECK_OBJ_NN(ma, M_ADDR_MAGIC);
	M_fd = QTCP_connect(ma->sa, -1);
	if (M_fd < 0) {
		// Refused at once: reported like a refusal that comes later.
		MGT_Complain(C_INFO, "Could not connect to CLI-master: %s",
		    strerror(errno));
		M_fd = -1;
		QTAILQ_REMOVE(&m_addr_list, ma, list);
		QTAILQ_INSERT_TAIL(&m_addr_list, ma, list);
		if (M_poll < 10.)
			M_poll += 1.0;
		return (0);
	}
	MCH_TrackHighFd(M_fd);
	M_conn = MGT_EvStart("-M connector", M_fd, POLLOUT, 0, Marg_connect,
	    nullptr);
	return (0);
}

static int
marg_cb(void *priv, const struct suckaddr *sa)
{
	struct m_addr *ma;

	ma = static_cast<struct m_addr *>(calloc(1, sizeof *ma));
	QCHECK_NN(ma);
	ma->magic = M_ADDR_MAGIC;
	ma->sa = QSA_Clone(sa);
	QCHECK_NN(ma->sa);
	QTAILQ_INSERT_TAIL(&m_addr_list, ma, list);
	(*static_cast<unsigned *>(priv))++;
	return (0);
}

void
mgt_cli_master(const char *M_arg)
{
	const char *err;
	unsigned n = 0;

	QCHECK_NN(M_arg);
	(void)QSS_resolver(M_arg, NULL, marg_cb, &n, &err);
	if (err != NULL)
		mgt_cli_argv_err(
		    "Could not resolve -M argument to address\n\t%s\n", err);
	if (n == 0)
		mgt_cli_argv_err("Could not resolve -M argument to address\n");
	// A further -M joins the rotation of the one poker.
	if (M_poker != NULL)
		return;
	M_poker = MGT_EvStart("-M poker", -1, 0, M_poll, Marg_poker, nullptr);
}

/*--------------------------------------------------------------------
 * The channel to the worker's CLI.
 */

int
mgt_cli_askchild(unsigned *status, char **resp, const char *fmt, ...)
{
	struct qsb *sb;
	va_list ap;
	unsigned u;
	char *q;

	if (resp != NULL)
		*resp = NULL;
	if (status != NULL)
		*status = CLIS_CANT;
	if (cli_i < 0 || cli_o < 0)
		return (CLIS_CANT);
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	va_start(ap, fmt);
	(void)QSB_vprintf(sb, fmt, ap);
	va_end(ap);
	QCHECK_Z(QSB_finish(sb));
	QCHECK(QSB_len(sb) > 0 && QSB_data(sb)[QSB_len(sb) - 1] == '\n');
	if (mgt_cli_write_all(cli_o, QSB_data(sb), (size_t)QSB_len(sb))) {
		QSB_destroy(&sb);
		if (resp != NULL) {
			*resp = strdup("CLI communication error");
			QCHECK_NN(*resp);
		}
		if (status != NULL)
			*status = CLIS_COMMS;
		MCH_Cli_Fail();
		return (CLIS_COMMS);
	}
	QSB_destroy(&sb);
	if (QCLI_ReadResult(cli_i, &u, &q, mgt_param.cli_timeout) ||
	    mgt_cli_bad_status(&u, &q))
		MCH_Cli_Fail();
	if (status != NULL)
		*status = u;
	if (resp != NULL)
		*resp = q;
	else
		free(q);
	return (u == CLIS_OK || u == CLIS_TRUNCATED ? 0 : (int)u);
}

unsigned
mgt_cli_start_child(int fd, double tmo)
{
	unsigned u;
	char *q;

	cli_i = fd;
	cli_o = fd;
	(void)QCLI_ReadResult(cli_i, &u, &q, tmo);
	free(q);
	return (u);
}

void
mgt_cli_stop_child(void)
{
	cli_i = -1;
	cli_o = -1;
}

/*--------------------------------------------------------------------
 * -x cli
 */

static int
mgt_cli_cmp(const void *a, const void *b)
{
	const struct cli_cmd_desc * const *da =
	    static_cast<const struct cli_cmd_desc * const *>(a);
	const struct cli_cmd_desc * const *db =
	    static_cast<const struct cli_cmd_desc * const *>(b);

	return (strcmp((*da)->request, (*db)->request));
}

void
mgt_DumpRstCli(void)
{
	const struct cli_cmd_desc *tbl[QCLICMD_N];
	const struct cli_cmd_desc *d;
	const char *p;
	size_t n = 0, u;
	int i;

	for (i = 0; QCLICMD_all[i] != NULL; i++)
		if (strcmp(QCLICMD_all[i]->request, "*"))
			tbl[n++] = QCLICMD_all[i];
	qsort(tbl, n, sizeof tbl[0], mgt_cli_cmp);
	for (u = 0; u < n; u++) {
		d = tbl[u];
		if (!strncmp(d->request, "debug.", 6))
			continue;
		printf(".. _ref_cli_");
		for (p = d->request; *p != '\0'; p++)
			putchar(*p == '.' ? '_' : *p);
		printf(":\n\n");
		printf("%s\n", d->syntax);
		for (p = d->syntax; *p != '\0'; p++)
			putchar('~');
		putchar('\n');
		printf("  %s\n", d->help);
		if (*d->doc != '\0')
			printf("\n%s\n", d->doc);
		putchar('\n');
	}
}
