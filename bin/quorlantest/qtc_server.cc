// Server actors: listen on TCP, a path or an abstract name, publish the
// address as macros, and run the script on each accepted connection; s0 can
// dispatch every connection to a server of its own. The list also feeds
// the backend declarations of daemon programs and HAProxy configurations.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "qtc_http.h"
#include "qtcp.h"
#include "qus.h"

// Keeps a linked list of servers: cmd_server creates an entry when a name is first used, and frees
// them all when called with a null av. Its words act in order: script and address are stored, then
// a start binds the socket and gives it to a thread. That thread is either the session loop, with
// server_conn and server_disc around the script, or the accept loop of s0, which adds an entry and
// a thread per connection. While run is set there is a thread to join, and words other than -wait
// and -break join it first, so spec and listen stay unchanged under it.
struct server {
	uint32_t		magic;
#define SERVER_MAGIC		0x55286619
	char			*name;
	struct qtclog		*vl;
	struct server		*next;
	struct qtc_sess		*vsp;
	char			*spec;
	int			depth;
	int			sock;
	// The connection the accept loop hands to a dispatched server; -1 in other servers.
	int			fd;
	// Holds the address asked for until server_listen rewrites a TCP one as the address bound, so
	// a later start asks for that same port again.
	char			listen[256];
	char			aaddr[64];
	char			aport[32];
	int			run;
	int			dispatched;
	pthread_t		tp;
};

static pthread_mutex_t server_mtx = PTHREAD_MUTEX_INITIALIZER;
static struct server *servers;
// Points at the last entry's next field, or at servers when the list is empty, so appending needs
// no walk and no special case.
static struct server **servers_tail = &servers;

static struct server *
server_new(const char *name)
{
	struct server *s;

	s = static_cast<struct server *>(calloc(1, sizeof *s));
	QCHECK_NN(s);
	s->magic = SERVER_MAGIC;
	s->name = strdup(name);
	QCHECK_NN(s->name);
	s->vl = qtc_logopen("%s", name);
	QCHECK_NN(s->vl);
	s->vsp = Sess_New(s->vl, name);
	snprintf(s->listen, sizeof s->listen, "%s", default_listen_addr);
	s->depth = 10;
	// calloc leaves 0, which is a valid descriptor; -1 says there is none to close.
	s->sock = -1;
	s->fd = -1;
	qtc_lock lk(&server_mtx);
	*servers_tail = s;
	servers_tail = &s->next;
	return (s);
}

/* Listening ---------------------------------------------------------*/

static int
uds_listen_cb(void *priv, const struct sockaddr_un *uds)
{
	struct server *s = static_cast<struct server *>(priv);
	const char **err = nullptr;
	int e;

	s->sock = QUS_bind(uds, err);
	if (s->sock < 0)
		return (-1);
	if (listen(s->sock, s->depth) != 0) {
		// The close may change errno, which server_listen falls back on for its message.
		e = errno;
		QTCP_close(&s->sock);
		errno = e;
		return (-1);
	}
	return (0);
}

static void
server_listen(struct server *s)
{
	const char *err = nullptr;
	mode_t old;
	int r;

	if (s->sock >= 0)
		QTCP_close(&s->sock);
	if (QUS_is(s->listen)) {
		// Only a path leaves a file behind, and bind fails on an existing one. An abstract name
		// has nothing to unlink.
		if (s->listen[0] == '/' && unlink(s->listen) != 0 &&
		    errno != ENOENT)
			qtc_fatal(s->vl, "Could not unlink %s before bind: %s",
			    s->listen, strerror(errno));
		// The mask would take permissions off the socket file. It belongs to the whole process, so
		// it is put back right after the bind.
		old = umask(0);
		r = QUS_resolver(s->listen, uds_listen_cb, s, &err);
		(void)umask(old);
		if (r != 0)
			qtc_fatal(s->vl,
			    "Server listen address (%s) cannot be resolved: %s",
			    s->listen, err != nullptr ? err : strerror(errno));
		// A Unix socket has no IP address or port; the placeholders keep both macros defined for
		// scripts that use them.
		snprintf(s->aaddr, sizeof s->aaddr, "%s", "0.0.0.0");
		snprintf(s->aport, sizeof s->aport, "%s", "0");
		macro_def(s->vl, s->name, "addr", "%s", s->aaddr);
		macro_def(s->vl, s->name, "port", "%s", s->aport);
		macro_def(s->vl, s->name, "sock", "%s", s->listen);
	} else {
		s->sock = QTCP_listen_on(s->listen, "0", s->depth, &err);
		if (s->sock < 0)
			qtc_fatal(s->vl,
			    "Server listen address (%s) cannot be resolved: %s",
			    s->listen, err);
		// Reads back what was really bound, so a port picked by the kernel becomes known to the
		// macros.
		QTCP_myname(s->sock, s->aaddr, sizeof s->aaddr, s->aport,
		    sizeof s->aport);
		if (strchr(s->aaddr, ':') != nullptr)
			snprintf(s->listen, sizeof s->listen, "[%s]:%s",
			    s->aaddr, s->aport);
		else
			snprintf(s->listen, sizeof s->listen, "%s:%s",
			    s->aaddr, s->aport);
		macro_def(s->vl, s->name, "addr", "%s", s->aaddr);
		macro_def(s->vl, s->name, "port", "%s", s->aport);
		macro_def(s->vl, s->name, "sock", "%s", s->listen);
	}
	QCHECK(s->sock > 0);
}

/* The session's ends ------------------------------------------------*/

static int
server_conn(void *priv, struct qtclog *vl)
{
	struct server *s;
	char abuf[64], pbuf[16];
	int fd;

	QCAST_OBJ_NN(s, static_cast<struct server *>(priv), SERVER_MAGIC);
	// Blocks until a client comes. accept is a cancellation point, so server_break can end a
	// thread that no client reaches.
	fd = accept(s->sock, nullptr, nullptr);
	if (fd < 0)
		qtc_fatal(vl, "Accept failed: %s", strerror(errno));
	if (QUS_is(s->listen)) {
		qtc_log(vl, 3, "accepted fd %d 0.0.0.0 0", fd);
	} else {
		QTCP_hisname(fd, abuf, sizeof abuf, pbuf, sizeof pbuf);
		qtc_log(vl, 3, "accepted fd %d %s %s", fd, abuf, pbuf);
	}
	return (fd);
}

// Half-closes first, so the peer reads all that was sent before the end.
static void
server_shut(struct qtclog *vl, int *fd)
{
	int r;

	qtc_log(vl, 3, "shutting fd %d", *fd);
	r = shutdown(*fd, SHUT_WR);
	if (r != 0 && !QTCP_Check(r) && !qtc_stop)
		qtc_fatal(vl, "Shutdown failed: %s", strerror(errno));
	if (*fd >= 0)
		QTCP_close(fd);
}

static void
server_disc(void *priv, struct qtclog *vl, int *fd)
{
	(void)priv;
	server_shut(vl, fd);
}

static void
server_start(struct server *s)
{
	QCHECK_NN(s->spec);
	qtc_log(s->vl, 2, "Starting server");
	// Must precede the thread, which accepts on this socket. The macros are also defined by the
	// time -start returns, so later commands can use them.
	server_listen(s);
	qtc_log(s->vl, 1, "Listen on %s", s->listen);
	s->run = 1;
	s->tp = Sess_Start_Thread(s, s->vsp, server_conn, server_disc,
	    s->listen, &s->sock, s->spec);
}

static void
server_wait(struct server *s)
{
	void *res;

	qtc_log(s->vl, 2, "Waiting for server (%d/%d)", s->sock, s->fd);
	// Only the thread ends here; the listening socket stays open until a new start, -listen,
	// -break or the reset.
	QPTOK(pthread_join(s->tp, &res));
	s->tp = 0;
	s->run = 0;
	// sess_thread returns null when it runs to its end, so another value means it was cut short.
	if (res != nullptr && !qtc_stop)
		qtc_fatal(s->vl, "Server returned \"%p\"", res);
}

static void
server_break(struct server *s)
{
	qtc_log(s->vl, 2, "Breaking for server");
	qtc_cancel(s->tp);
	// Joined before the socket is closed, since the thread may still be using it.
	QPTOK(pthread_join(s->tp, nullptr));
	s->tp = 0;
	if (s->sock >= 0)
		QTCP_close(&s->sock);
	s->run = 0;
}

/* Dispatch ----------------------------------------------------------*/

// A dispatched server has no listening socket of its own: it points at
// its sock, which stays -1, so it is still a server for the side checks
// while "accept" and "close" find no socket to use.
static void *
server_dispatch_wrk(void *priv)
{
	struct server *s;
	int fd;

	QCAST_OBJ_NN(s, static_cast<struct server *>(priv), SERVER_MAGIC);
	qtc_log_holder lh{ qtc_logopen("%s", s->name) };
	struct qtclog *vl = lh.vl;

	qtc_log(vl, 3, "start with fd %d", s->fd);
	fd = sess_process(vl, s->vsp, s->spec, s->fd, &s->sock, s->listen);
	// server_shut closes the descriptor next; without this reset server_reset would close the same
	// number again. A thread cancelled earlier leaves fd set, and server_reset closes it.
	s->fd = -1;
	server_shut(vl, &fd);
	qtc_log(vl, 2, "Ending");
	return (nullptr);
}

static void *
server_dispatch_thread(void *priv)
{
	// Incremented before use, so the first connection goes to s1 and the second to s2.
	static int sn;
	struct server *s, *s2;
	char snbuf[16];
	int fd;

	QCAST_OBJ_NN(s, static_cast<struct server *>(priv), SERVER_MAGIC);
	QCHECK(s->sock >= 0);
	qtc_log_holder lh{ qtc_logopen("%s", s->name) };
	struct qtclog *vl = lh.vl;

	qtc_log(vl, 2, "Dispatch started on %s", s->listen);
	while (!qtc_stop) {
		fd = accept(s->sock, nullptr, nullptr);
		if (fd < 0)
			qtc_fatal(vl, "Accepted failed: %s", strerror(errno));
		snprintf(snbuf, sizeof snbuf, "s%d", ++sn);
		qtc_log(vl, 3, "dispatch fd %d -> %s", fd, snbuf);
		s2 = server_new(snbuf);
		s2->dispatched = 1;
		// A copy, because server_reset frees the spec of each entry.
		s2->spec = strdup(s->spec);
		QCHECK_NN(s2->spec);
		snprintf(s2->listen, sizeof s2->listen, "%s", s->listen);
		// Set before the thread is created, as server_dispatch_wrk reads it at once.
		s2->fd = fd;
		s2->run = 1;
		QPTOK(pthread_create(&s2->tp, nullptr, server_dispatch_wrk,
		    s2));
	}
	return (nullptr);
}

static void
server_dispatch(struct server *s)
{
	if (strcmp(s->name, "s0"))
		qtc_fatal(s->vl, "server -dispatch only works on s0");
	QCHECK_NN(s->spec);
	server_listen(s);
	qtc_log(s->vl, 2, "Starting dispatch server");
	s->run = 1;
	QPTOK(pthread_create(&s->tp, nullptr, server_dispatch_thread, s));
}

/* The command -------------------------------------------------------*/

static void
server_reset(void)
{
	struct server *s;

	for (;;) {
		{
			// The lock covers only the unlinking. Joining under it could deadlock with a dispatch
			// thread waiting for it in server_new; entries added meanwhile are taken by a later
			// round.
			qtc_lock lk(&server_mtx);
			s = servers;
			if (s == nullptr)
				break;
			servers = s->next;
			// The tail pointed into the entry about to be freed.
			if (servers == nullptr)
				servers_tail = &servers;
		}
		if (s->run) {
			qtc_cancel(s->tp);
			QPTOK(pthread_join(s->tp, nullptr));
		}
		if (s->sock >= 0)
			QTCP_close(&s->sock);
		if (s->fd >= 0)
			QTCP_close(&s->fd);
		Sess_Destroy(&s->vsp);
		// A dispatched server never went through server_listen, so it has no macros to remove.
		if (!s->dispatched) {
			macro_undef(s->vl, s->name, "addr");
			macro_undef(s->vl, s->name, "port");
			macro_undef(s->vl, s->name, "sock");
		}
		qtc_logclose(s->vl);
		free(s->name);
		free(s->spec);
		s->magic = 0;
		free(s);
	}
}

void
cmd_server(char *const *av, void *priv, struct qtclog *vl)
{
	struct server *s;

	(void)priv;
	if (av == nullptr) {
		server_reset();
		return;
	}
	QCHECK_NN(av[1]);
	if (av[1][0] != 's')
		qtc_fatal(vl, "Server name must start with '%c' (got %s)",
		    's', av[1]);
	{
		// Released before server_new, which takes the same lock itself.
		qtc_lock lk(&server_mtx);
		for (s = servers; s != nullptr; s = s->next)
			if (!strcmp(s->name, av[1]))
				break;
	}
	if (s == nullptr)
		s = server_new(av[1]);

	for (av += 2; *av != nullptr && !qtc_error; av++) {
		if (!strcmp(*av, "-wait")) {
			if (!s->run)
				qtc_fatal(s->vl, "Server not -started");
			server_wait(s);
			continue;
		}
		if (!strcmp(*av, "-break")) {
			server_break(s);
			continue;
		}
		// "-start -repeat 2" thus lets the first run finish before the count changes.
		if (s->run)
			server_wait(s);
		if (Sess_GetOpt(s->vsp, &av))
			continue;
		if (!strcmp(*av, "-listen")) {
			qtc_need_args(vl, av, 1);
			// Leaves room for the final NUL: at most 255 characters.
			QCHECK(strlen(av[1]) < sizeof s->listen);
			if (s->sock >= 0)
				QTCP_close(&s->sock);
			snprintf(s->listen, sizeof s->listen, "%s", av[1]);
			av++;
		} else if (!strcmp(*av, "-start")) {
			server_start(s);
		} else if (!strcmp(*av, "-dispatch")) {
			server_dispatch(s);
		} else if (**av == '-') {
			qtc_fatal(s->vl, "Unknown server argument: %s", *av);
		} else {
			// A bare word is the script; it replaces the previous one and serves the next start.
			free(s->spec);
			s->spec = strdup(*av);
			QCHECK_NN(s->spec);
		}
	}
}

/* Backend declarations ----------------------------------------------*/

void
cmd_server_gen_qcl(struct qsb *qsb)
{
	qtc_lock lk(&server_mtx);

	for (struct server *s = servers; s != nullptr; s = s->next) {
		// Connections for these arrive through s0, which is declared itself.
		if (s->dispatched)
			continue;
		if (QUS_is(s->listen))
			QSB_printf(qsb, "backend %s { .path = \"%s\"; }\n",
			    s->name, s->listen);
		else
			QSB_printf(qsb,
			    "backend %s { .host = \"%s\"; .port = \"%s\"; }\n",
			    s->name, s->aaddr, s->aport);
	}
}

void
cmd_server_gen_haproxy_conf(struct qsb *qsb)
{
	qtc_lock lk(&server_mtx);
	struct server *s;

	for (s = servers; s != nullptr; s = s->next) {
		if (QUS_is(s->listen)) {
			lk.unlock();
			QINCOMPLETE();
		}
		// Skipping the leading 's' makes s1 into be1 and srv1.
		QSB_printf(qsb, "\n    backend be%s\n\tserver srv%s %s:%s\n",
		    s->name + 1, s->name + 1, s->aaddr, s->aport);
	}
	// A second pass puts the frontends after all backends. For s1 the bind reads fd@${fe1}, a
	// descriptor number HAProxy takes from its environment.
	for (s = servers; s != nullptr; s = s->next)
		QSB_printf(qsb, "\n    frontend http%s\n\tuse_backend be%s\n"
		    "\tbind \"fd@${fe%s}\"\n", s->name + 1, s->name + 1,
		    s->name + 1);
}
