// Client actors: connect (by default to the first daemon instance), send
// an optional PROXY preamble and run the script on the connection.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "qsa.h"
#include "qss.h"
#include "qtc_http.h"
#include "qtcp.h"
#include "qus.h"

// Runs scripted client sessions, each on a thread of its own, against an address that may hold
// macros. cmd_client finds or creates the client by name, stores its options and script, and
// starts or joins the thread. Sess_Start_Thread is handed client_conn to open the connection and
// client_disc to close it. The running flag says whether a thread is still to be joined, and a
// running client is waited for before its settings change. At the end client_reset joins what
// still runs and frees everything.
struct client {
	uint32_t		magic;
#define CLIENT_MAGIC		0x6242397c
	char			*name;
	struct qtclog		*vl;
	struct client		*next;
	struct qtc_sess		*vsp;
	char			*spec;
	char			connect[256];
	char			*addr;
	char			*proxy_spec;
	int			proxy_version;
	int			running;
	pthread_t		tp;
};

// Touched by the script's thread only.
static struct client *clients;
static struct client **clients_tail = &clients;

static void
client_proxy(struct client *c, struct qtclog *vl, int fd)
{
	struct suckaddr *sac, *sas;
	char *cs, *ss;

	cs = strdup(c->proxy_spec);
	QCHECK_NN(cs);
	// The spec is two addresses split at the first space, client then server; without a space the
	// check below fails.
	ss = strchr(cs, ' ');
	if (ss == nullptr)
		free(cs);
	QCHECK_NN(ss);
	*ss++ = '\0';
	sac = QSS_ResolveOne(nullptr, cs, nullptr, AF_UNSPEC, SOCK_STREAM,
	    AI_PASSIVE);
	sas = QSS_ResolveOne(nullptr, ss, nullptr, AF_UNSPEC, SOCK_STREAM,
	    AI_PASSIVE);
	free(cs);
	if (sac == nullptr || sas == nullptr) {
		if (sac != nullptr)
			QSA_free(&sac);
		if (sas != nullptr)
			QSA_free(&sas);
		qtc_fatal(vl, "Could not resolve %s address",
		    sac == nullptr ? "client" : "server");
	}
	if (qtc_send_proxy(fd, c->proxy_version, sac, sas)) {
		QSA_free(&sac);
		QSA_free(&sas);
		qtc_fatal(vl, "Write failed: %s", strerror(errno));
	}
	QSA_free(&sac);
	QSA_free(&sas);
}

// Returns a connected, blocking descriptor. An address QUS_is accepts goes to QUS_connect,
// anything else is opened over TCP, and failure ends in qtc_fatal, so the caller never gets a
// negative descriptor.
static int
client_conn(void *priv, struct qtclog *vl)
{
	struct client *c;
	char mabuf[64], mpbuf[16];
	const char *err;
	int fd;

	QCAST_OBJ_NN(c, static_cast<struct client *>(priv), CLIENT_MAGIC);
	qtc_log(vl, 3, "Connect to %s", c->addr);
	if (QUS_is(c->addr)) {
		fd = QUS_connect(c->addr, 10000);
		// Taken right after the connect, before logging can change errno; it is used only if fd is
		// negative.
		err = strerror(errno);
		if (fd >= 0)
			qtc_log(vl, 3, "connected fd %d to %s", fd, c->addr);
	} else {
		fd = QTCP_open(c->addr, nullptr, 10.0, &err);
		if (fd >= 0) {
			QTCP_myname(fd, mabuf, sizeof mabuf, mpbuf,
			    sizeof mpbuf);
			qtc_log(vl, 3, "connected fd %d from %s %s to %s", fd,
			    mabuf, mpbuf, c->addr);
		}
	}
	if (fd < 0)
		qtc_fatal(vl, "Failed to open %s: %s", c->addr, err);
	QTCP_blocking(fd);
	// Sent before the descriptor is handed back, so the preamble comes ahead of whatever the
	// script sends.
	if (c->proxy_spec != nullptr)
		client_proxy(c, vl, fd);
	return (fd);
}

static void
client_disc(void *priv, struct qtclog *vl, int *fd)
{
	struct client *c;

	QCAST_OBJ_NN(c, static_cast<struct client *>(priv), CLIENT_MAGIC);
	qtc_log(vl, 3, "closing fd %d", *fd);
	QCHECK(*fd >= 0);
	QCHECK_Z(close(*fd));
	*fd = -1;
}

static struct client *
client_new(const char *name)
{
	struct client *c;

	c = static_cast<struct client *>(calloc(1, sizeof *c));
	QCHECK_NN(c);
	c->magic = CLIENT_MAGIC;
	c->name = strdup(name);
	QCHECK_NN(c->name);
	c->vl = qtc_logopen("%s", name);
	QCHECK_NN(c->vl);
	c->vsp = Sess_New(c->vl, name);
	// Kept as macro text and expanded in client_start, so the client may be defined before the
	// daemon's address is known.
	snprintf(c->connect, sizeof c->connect, "%s", "${q1_sock}");
	*clients_tail = c;
	clients_tail = &c->next;
	return (c);
}

static void
client_start(struct client *c)
{
	struct qsb *qsb;

	QCHECK_OBJ_NN(c, CLIENT_MAGIC);
	QCHECK_NN(c->spec);
	qtc_log(c->vl, 2, "Starting client");
	c->running = 1;
	// Expanded afresh at each start, so a client run twice follows a macro that changed in
	// between; the address of the earlier run is freed first.
	qsb = macro_expand(c->vl, c->connect);
	free(c->addr);
	c->addr = strdup(QSB_data(qsb));
	QCHECK_NN(c->addr);
	QSB_destroy(&qsb);
	c->tp = Sess_Start_Thread(c, c->vsp, client_conn, client_disc,
	    c->addr, nullptr, c->spec);
}

static void
client_wait(struct client *c)
{
	void *res;

	QCHECK_OBJ_NN(c, CLIENT_MAGIC);
	qtc_log(c->vl, 2, "Waiting for client");
	// Waiting for a client that was not started, or was already joined, fails the test.
	QCHECK(c->running);
	QPTOK(pthread_join(c->tp, &res));
	// Cleared before the result is judged: qtc_fatal does not return, and a flag left set would
	// make client_reset join the same thread again.
	c->tp = 0;
	c->running = 0;
	if (res == PTHREAD_CANCELED)
		qtc_fatal(c->vl, "Client returned \"%s\"", "cancelled");
	if (res != nullptr)
		qtc_fatal(c->vl, "Client returned \"%s\"",
		    static_cast<char *>(res));
}

// A client still running when the test has already failed is cancelled:
// stuck in a receive it would hold the reset until its time-out.
static void
client_reset(void)
{
	struct client *c;

	while ((c = clients) != nullptr) {
		// Unlinked before it is freed, and the tail goes back to the head with the last one, so
		// that a later test can append again.
		clients = c->next;
		if (clients == nullptr)
			clients_tail = &clients;
		if (c->running) {
			if (qtc_error)
				qtc_cancel(c->tp);
			QPTOK(pthread_join(c->tp, nullptr));
		}
		// Only after the join, since until then the thread may be using the session, log, script
		// and address freed here.
		Sess_Destroy(&c->vsp);
		qtc_logclose(c->vl);
		free(c->spec);
		free(c->name);
		free(c->addr);
		free(c->proxy_spec);
		c->magic = 0;
		free(c);
	}
}

void
cmd_client(char *const *av, void *priv, struct qtclog *vl)
{
	struct client *c;

	(void)priv;
	if (av == nullptr) {
		client_reset();
		return;
	}
	QCHECK_NN(av[1]);
	if (av[1][0] != 'c')
		qtc_fatal(vl, "Client name must start with '%c' (got %s)",
		    'c', av[1]);
	for (c = clients; c != nullptr; c = c->next)
		if (!strcmp(c->name, av[1]))
			break;
	if (c == nullptr)
		c = client_new(av[1]);

	// Stops at the first option after the test has failed, so that no further client is started.
	for (av += 2; *av != nullptr && !qtc_error; av++) {
		if (!strcmp(*av, "-wait")) {
			client_wait(c);
			continue;
		}
		// Each option but -wait first joins a run in progress, so the script and address are never
		// replaced under a live thread.
		if (c->running)
			client_wait(c);
		// Session options get the first look; av goes by address so that the call can step over
		// the arguments it uses.
		if (Sess_GetOpt(c->vsp, &av))
			continue;
		if (!strcmp(*av, "-connect")) {
			qtc_need_args(vl, av, 1);
			// Too long an address fails here and is not cut short by snprintf; 255 characters plus
			// the final NUL fit.
			QCHECK(strlen(av[1]) < sizeof c->connect);
			snprintf(c->connect, sizeof c->connect, "%s", av[1]);
			av++;
		} else if (!strcmp(*av, "-proxy1") ||
		    !strcmp(*av, "-proxy2")) {
			qtc_need_args(vl, av, 1);
			free(c->proxy_spec);
			c->proxy_spec = strdup(av[1]);
			QCHECK_NN(c->proxy_spec);
			// Index 6 is the digit that ends the option: "-proxy2" gives '2' - '0' = 2.
			c->proxy_version = (*av)[6] - '0';
			av++;
		} else if (!strcmp(*av, "-start")) {
			client_start(c);
		} else if (!strcmp(*av, "-run")) {
			client_start(c);
			client_wait(c);
		} else if (**av == '-') {
			qtc_fatal(c->vl, "Unknown client argument: %s", *av);
		} else {
			// Any word without a leading dash is the script; it replaces the one before and stays
			// for later starts.
			free(c->spec);
			c->spec = strdup(*av);
			QCHECK_NN(c->spec);
		}
	}
}
