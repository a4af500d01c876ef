// Syslog receivers: a UDP socket whose address a test hands to the program
// under test, and a script of its own ("recv", "expect") on a thread of its
// own. A receiver thread is stopped by a flag it polls, never cancelled.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qre.h"
#include "qsa.h"
#include "qss.h"
#include "qtc.h"
#include "qtc_child.h"
#include "qtcp.h"

namespace {

// Runs scripted syslog sinks for a test. cmd_syslog finds or creates a server by name in the
// syslogs list, and -start binds its UDP socket if it has none, publishes the address as macros
// and starts a thread that runs the script. There recv leaves the latest datagram in rxbuf and
// expect matches against that buffer. The command side joins a running thread before it changes
// the script or an option; stop carries the request to end, and sock may be closed by either side,
// hence both are atomic.
struct syslog_srv {
	uint32_t		magic;
#define SYSLOG_SRV_MAGIC	0xbf28a692
	char			*name;
	struct qtclog		*vl;
	struct syslog_srv	*next;
	char			run;
	int			repeat;
	char			*spec;		/* the script */
	std::atomic<int>	sock;
	char			bind[256];
	// Severity a bare recv waits for, 0 to 7, or -1 when no datagram ends the wait.
	int			lvl;
	pthread_t		tp;
	ssize_t			rxbuf_left;
	size_t			rxbuf_sz;
	char			*rxbuf;
	double			timeout;
	std::atomic<int>	stop;
};

pthread_mutex_t syslog_mtx = PTHREAD_MUTEX_INITIALIZER;
struct syslog_srv *syslogs;

// The index is the severity number, so the order matters: "err" gives 3. The null entry ends the
// search in syslog_level.
const char *const syslog_levels[] = {
	"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug",
	nullptr,
};

// The severity number of a name, or -1.
int
syslog_level(const char *name)
{
	for (int i = 0; syslog_levels[i] != nullptr; i++)
		if (!strcmp(name, syslog_levels[i]))
			return (i);
	return (-1);
}

struct bind_try {
	const char	*err;
	int		errnum;
};

// Returns the bound socket, or 0 after noting the failed call and its errno in priv for the
// message in syslog_bind, which takes 0 for no socket.
int
syslog_bind_cb(void *priv, const struct suckaddr *sa)
{
	struct bind_try *bt = static_cast<struct bind_try *>(priv);
	const struct sockaddr *s;
	socklen_t sl;
	int sock;

	s = QSA_Get_Sockaddr(sa, &sl);
	sock = socket(s->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock < 0) {
		bt->err = "socket(2)";
		bt->errnum = errno;
		return (0);
	}
	if (bind(sock, s, sl) != 0) {
		bt->err = "bind(2)";
		// Saved before close, which may change errno.
		bt->errnum = errno;
		QCHECK_Z(close(sock));
		return (0);
	}
	return (sock);
}

// May be called again on a closed server, as the reset does after a finished script. The -1 makes
// syslog_start bind anew.
void
syslog_close(struct syslog_srv *s)
{
	if (s->sock < 0)
		return;
	QCHECK(close(s->sock) == 0 || errno == ECONNRESET);
	s->sock = -1;
}

void
syslog_bind(struct syslog_srv *s)
{
	struct bind_try bt = { nullptr, 0 };
	char abuf[64], pbuf[16];
	const char *err = nullptr;
	int sock;

	// The old socket goes first, since it may hold the very port that is to be bound.
	syslog_close(s);
	sock = QSS_resolver_socktype(s->bind, "0", syslog_bind_cb, &bt, &err,
	    SOCK_DGRAM);
	if (sock <= 0) {
		if (err == nullptr)
			err = bt.err != nullptr ? bt.err : "no address";
		qtc_fatal(s->vl,
		    "Syslog server bind address (%s) cannot be resolved: %s%s%s",
		    s->bind, err, bt.errnum ? " " : "",
		    bt.errnum ? strerror(bt.errnum) : "");
	}
	s->sock = sock;
	QTCP_myname(sock, abuf, sizeof abuf, pbuf, sizeof pbuf);
	macro_def(s->vl, s->name, "addr", "%s", abuf);
	macro_def(s->vl, s->name, "port", "%s", pbuf);
	if (strchr(abuf, ':') == nullptr)
		macro_def(s->vl, s->name, "sock", "%s:%s", abuf, pbuf);
	else
		macro_def(s->vl, s->name, "sock", "[%s]:%s", abuf, pbuf);
	// A later start binds the same port again.
	QCHECK((size_t)snprintf(s->bind, sizeof s->bind, "%s %s", abuf,
	    pbuf) < sizeof s->bind);
}

// Receives until a datagram of severity lvl arrives; none is wanted with
// lvl -1.
void
syslog_rx(struct syslog_srv *s, int lvl)
{
	struct pollfd pfd;
	ssize_t i;
	char *p, *e;
	long pri;

	while (!qtc_error && !s->stop) {
		pfd.fd = s->sock;
		pfd.events = POLLIN;
		pfd.revents = 0;
		// The short timeout lets the loop see stop or qtc_error within about 100 ms while no
		// datagram comes.
		i = poll(&pfd, 1, 100);
		if (i == 0 || (i < 0 && errno == EINTR))
			continue;
		// One byte is kept back for the terminator. MSG_DONTWAIT turns a false readiness into
		// EAGAIN, where a blocking recv would keep the flag unpolled.
		i = recv(s->sock, s->rxbuf, s->rxbuf_sz - 1, MSG_DONTWAIT);
		if (i < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (i < 0)
			qtc_fatal(s->vl, "%s: recv failed (fd: %d read: %s",
			    "syslog_rx", s->sock.load(), strerror(errno));
		if (i == 0)
			qtc_fatal(s->vl,
			    "syslog rx timeout (fd: %d %.3fs ret: %zd)",
			    s->sock.load(), s->timeout, i);
		s->rxbuf[i] = '\0';
		qtc_dump(s->vl, 4, "syslog", s->rxbuf, (int)i);

		if (s->rxbuf[0] != '<')
			qtc_fatal(s->vl, "syslog PRI, no '<'");
		p = strchr(s->rxbuf, '>');
		if (p == nullptr)
			qtc_fatal(s->vl, "syslog PRI, no '>'");
		// The digits must fill the space up to '>': strtol has to stop at p and to have read
		// something. It would itself accept a sign or a leading blank, hence the checks on the
		// first character.
		errno = 0;
		pri = strtol(s->rxbuf + 1, &e, 10);
		if (e != p || e == s->rxbuf + 1 || errno != 0 || pri < 0 ||
		    s->rxbuf[1] == '+' || s->rxbuf[1] == '-' ||
		    s->rxbuf[1] == ' ')
			qtc_fatal(s->vl, "syslog PRI, bad number");
		// The low three bits of PRI are the severity: <134> gives 134 & 7 = 6, "info". A datagram
		// of another level is dropped and the next one overwrites it.
		if (lvl >= 0 && lvl <= 7 && (pri & 7) == lvl)
			return;
	}
	if (s->stop) {
		// Stopped: the rest of the script must not run on an old
		// datagram.
		qtc_log(s->vl, 3, "Stopped while receiving");
		pthread_exit(nullptr);
	}
}

// The optional argument overrides the server's level for this call. With neither set, the wait
// ends by stop or qtc_error alone.
void
cmd_syslog_recv(char *const *av, void *priv, struct qtclog *vl)
{
	struct syslog_srv *s;
	int lvl;

	s = static_cast<struct syslog_srv *>(priv);
	QCHECK_OBJ_NN(s, SYSLOG_SRV_MAGIC);
	QCHECK(av[0] != nullptr && !strcmp(av[0], "recv"));
	QCHECK(av[1] == nullptr || av[2] == nullptr);
	lvl = s->lvl;
	if (av[1] != nullptr) {
		lvl = syslog_level(av[1]);
		if (lvl < 0)
			qtc_fatal(vl, "wrong syslog level '%s'\n", av[1]);
	}
	syslog_rx(s, lvl);
}

// Tests what the last recv left in rxbuf, up to its first null byte. The buffer is not cleared
// between iterations or restarts.
void
cmd_syslog_expect(char *const *av, void *priv, struct qtclog *vl)
{
	struct syslog_srv *s;
	char etxt[128];
	int eo, r;

	s = static_cast<struct syslog_srv *>(priv);
	QCHECK_OBJ_NN(s, SYSLOG_SRV_MAGIC);
	QCHECK(av[1] != nullptr && av[2] != nullptr && av[3] == nullptr);
	r = qtc_re_holds(av[1], av[2], s->rxbuf, strlen(s->rxbuf), etxt,
	    sizeof etxt, &eo);
	QCHECK(r != -2);
	if (r == -1)
		qtc_fatal(vl, "REGEXP error: '%s' (@%d) (%s)", etxt, eo,
		    av[2]);
	if (r == 0)
		qtc_fatal(vl, "EXPECT FAILED %s \"%s\"", av[1], av[2]);
	qtc_log(vl, 4, "EXPECT MATCH %s \"%s\"", av[1], av[2]);
}

const struct cmds syslog_cmds[] = {
	{ "expect", cmd_syslog_expect },
	{ "recv", cmd_syslog_recv },
	{ nullptr, nullptr },
};

void *
syslog_thread(void *priv)
{
	struct syslog_srv *s;

	s = static_cast<struct syslog_srv *>(priv);
	QCHECK_OBJ_NN(s, SYSLOG_SRV_MAGIC);
	QCHECK(s->sock >= 0);
	qtc_log(s->vl, 2, "Started on %s (level: %d)", s->bind, s->lvl);
	for (int i = 0; i < s->repeat && !s->stop; i++) {
		if (s->repeat != 1)
			qtc_log(s->vl, 3, "Iteration %d", i);
		parse_string(s->vl, s, s->spec);
		qtc_log(s->vl, 3, "shutting fd %d", s->sock.load());
	}
	syslog_close(s);
	qtc_log(s->vl, 2, "Ending");
	return (nullptr);
}

// Without stop set this waits for the script to end by itself. Clearing run and stop makes the
// server ready for another -start.
void
syslog_join(struct syslog_srv *s)
{
	void *res;

	qtc_log(s->vl, 2, "Waiting for syslog server (%d)", s->sock.load());
	QPTOK(pthread_join(s->tp, &res));
	s->tp = 0;
	s->run = 0;
	s->stop = 0;
	if (res != nullptr && !qtc_stop)
		qtc_fatal(s->vl, "Syslog server returned \"%p\"", res);
}

void
syslog_start(struct syslog_srv *s)
{
	qtc_log(s->vl, 2, "Starting syslog server");
	if (s->spec == nullptr)
		qtc_fatal(s->vl, "Syslog server has no script");
	// A socket bound by -bind is kept, with the port already given out in the macros.
	if (s->sock < 0)
		syslog_bind(s);
	qtc_log(s->vl, 1, "Bound on %s", s->bind);
	s->run = 1;
	s->stop = 0;
	QPTOK(pthread_create(&s->tp, nullptr, syslog_thread, s));
}

struct syslog_srv *
syslog_new(const char *name, struct qtclog *vl)
{
	struct syslog_srv *s;

	if (name[0] != 'S')
		qtc_fatal(vl, "Syslog name must start with '%c' (got %s)", 'S',
		    name);
	s = new syslog_srv();
	s->magic = SYSLOG_SRV_MAGIC;
	s->name = strdup(name);
	QCHECK_NN(s->name);
	s->vl = qtc_logopen("%s", name);
	qtc_log_set_cmd(s->vl, syslog_cmds);
	QCHECK(strlen(default_listen_addr) < sizeof s->bind);
	strcpy(s->bind, default_listen_addr);
	s->repeat = 1;
	s->sock = -1;
	s->lvl = -1;
	s->timeout = qtc_maxdur * .5;
	s->rxbuf_left = s->rxbuf_sz = 2097152;
	s->rxbuf = static_cast<char *>(calloc(1, s->rxbuf_sz));
	QCHECK_NN(s->rxbuf);
	qtc_lock lk(&syslog_mtx);
	struct syslog_srv **pp = &syslogs;
	while (*pp != nullptr)
		pp = &(*pp)->next;
	*pp = s;
	return (s);
}

// Unlinks one server at a time and drops the lock before the join, which may take a while.
void
syslog_reset(void)
{
	struct syslog_srv *s;

	for (;;) {
		{
			qtc_lock lk(&syslog_mtx);
			s = syslogs;
			if (s != nullptr)
				syslogs = s->next;
		}
		if (s == nullptr)
			break;
		QCHECK_OBJ_NN(s, SYSLOG_SRV_MAGIC);
		if (s->run) {
			s->stop = 1;
			syslog_join(s);
		}
		syslog_close(s);
		macro_undef(s->vl, s->name, "addr");
		macro_undef(s->vl, s->name, "port");
		macro_undef(s->vl, s->name, "sock");
		qtc_logclose(s->vl);
		free(s->name);
		free(s->rxbuf);
		free(s->spec);
		s->magic = 0;
		delete s;
	}
}

} // namespace

// A null av asks for the reset of all servers; otherwise options are carried out from left to
// right.
void
cmd_syslog(char *const *av, void *priv, struct qtclog *vl)
{
	struct syslog_srv *s;

	(void)priv;
	if (av == nullptr) {
		syslog_reset();
		return;
	}
	QCHECK(!strcmp(av[0], "syslog"));
	av++;
	if (*av == nullptr)
		qtc_fatal(vl, "syslog: a name is needed");
	{
		qtc_lock lk(&syslog_mtx);
		for (s = syslogs; s != nullptr; s = s->next)
			if (!strcmp(s->name, *av))
				break;
	}
	if (s == nullptr)
		s = syslog_new(*av, vl);

	for (av++; *av != nullptr && !qtc_error; av++) {
		if (!strcmp(*av, "-wait")) {
			if (!s->run)
				qtc_fatal(s->vl, "Syslog server not -started");
			syslog_join(s);
			continue;
		}
		if (!strcmp(*av, "-stop")) {
			// Nothing to stop: as -wait says.
			if (!s->run)
				qtc_fatal(s->vl, "Syslog server not -started");
			qtc_log(s->vl, 2, "Stopping for syslog server");
			s->stop = 1;
			syslog_join(s);
			// A thread stopped inside recv leaves by pthread_exit and skips its own close.
			syslog_close(s);
			continue;
		}
		// Any other word first lets a running script finish, so nothing below changes under a live
		// thread.
		if (s->run)
			syslog_join(s);
		if (!strcmp(*av, "-repeat")) {
			qtc_need_args(vl, av, 1);
			s->repeat = atoi(*++av);
		} else if (!strcmp(*av, "-bind")) {
			qtc_need_args(vl, av, 1);
			QCHECK(strlen(av[1]) < sizeof s->bind);
			strcpy(s->bind, *++av);
			// Bound at once, so the macros are known before -start.
			syslog_bind(s);
		} else if (!strcmp(*av, "-level")) {
			qtc_need_args(vl, av, 1);
			s->lvl = syslog_level(av[1]);
			if (s->lvl < 0)
				qtc_fatal(s->vl, "wrong syslog level '%s'\n",
				    av[1]);
			av++;
		} else if (!strcmp(*av, "-start")) {
			syslog_start(s);
		} else if (**av == '-') {
			qtc_fatal(s->vl, "Unknown syslog argument: %s", *av);
		} else {
			free(s->spec);
			s->spec = strdup(*av);
			QCHECK_NN(s->spec);
		}
	}
}
