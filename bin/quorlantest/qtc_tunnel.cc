// Tunnels: a TCP relay between a client and a target whose script can
// pause it, let exactly N bytes through in one direction and resume it,
// so the far side sees the traffic arrive in chosen pieces.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qtc.h"
#include "qtcp.h"
#include "qtim.h"

// Relays bytes between one accepted client and one target under a script's control. A start opens
// the listening socket and creates two threads: the script thread accepts the client, connects to
// the target and runs the commands, while the poll thread moves the bytes through two lanes. They
// share the state and the lane counters under the tunnel's mutex, and pause, send and recv block
// until the poll thread reports a hand-over. tunnel_wait joins both threads and returns the tunnel
// to TUNNEL_STOPPED, from which it can start again.
enum tunnel_state_e {
	TUNNEL_ACCEPT,
	TUNNEL_RUNNING,
	TUNNEL_PAUSED,
	TUNNEL_SPEC_DONE,
	TUNNEL_POLL_DONE,
	TUNNEL_STOPPED,
};

struct tunnel_lane {
	char		buf[1024];
	// 0 when empty, above 0 for bytes read but not yet written, -1 once the source reached its
	// end, which closes the tunnel for both lanes.
	ssize_t		buf_len;
	// Bytes the script still allows through while paused; no limit in any other state.
	size_t		wrk_len;
	int		*rfd;
	int		*wfd;
};

struct tunnel {
	unsigned		magic;
#define TUNNEL_MAGIC		0x7f59913d
	char			*name;
	struct qtclog		*vl;
	struct tunnel		*next;
	enum tunnel_state_e	state;
	unsigned		start_paused;
	char			*spec;
	char			connect[256];
	int			csock;
	char			listen[256];
	int			lsock;
	char			laddr[64];
	char			lport[16];
	int			asock;
	struct tunnel_lane	send_lane[1];
	struct tunnel_lane	recv_lane[1];
	// Covers state, handovers and the two counters of each lane. The buffers are touched by the
	// poll thread alone, without it.
	pthread_mutex_t		mtx;
	pthread_cond_t		cond;
	/* Counts the poll thread's hand-overs: a command waits for the
	 * count to move. */
	unsigned		handovers;
	pthread_t		tspec;
	pthread_t		tpoll;
};

static pthread_mutex_t tunnel_mtx = PTHREAD_MUTEX_INITIALIZER;
static struct tunnel *tunnels;

static cmd_f cmd_tunnel_pause;
static cmd_f cmd_tunnel_send;
static cmd_f cmd_tunnel_recv;
static cmd_f cmd_tunnel_resume;

static const struct cmds tunnel_cmds[] = {
	{ "pause",	cmd_tunnel_pause },
	{ "send",	cmd_tunnel_send },
	{ "recv",	cmd_tunnel_recv },
	{ "resume",	cmd_tunnel_resume },
	{ nullptr,	nullptr },
};

/* The script's commands --------------------------------------------------*/

static struct tunnel *
tunnel_of(void *priv)
{
	struct tunnel *t;

	QCAST_OBJ_NN(t, static_cast<struct tunnel *>(priv), TUNNEL_MAGIC);
	return (t);
}

// Every command needs a relay still open; checked under the lock, failed
// without it, so the poll thread and the reset never block on it.
static void
tunnel_check_open(struct tunnel *t, qtc_lock &lk, struct qtclog *vl)
{
	// An end of file on either lane counts as closed, even before the poll thread has set its
	// final state. The comparison relies on the order of the enum.
	if (t->send_lane->buf_len < 0 || t->recv_lane->buf_len < 0 ||
	    t->state >= TUNNEL_SPEC_DONE) {
		lk.unlock();
		qtc_fatal(vl, "Tunnel already closed");
	}
}

// With the tunnel's lock held: wakes the poll thread and waits until it
// has moved every byte it was allowed and sleeps paused, or the relay
// ended.
static void
tunnel_handover(struct tunnel *t)
{
	// A count and not a flag, so an earlier hand-over cannot be taken for this one: if 4 is seen
	// here, the wait ends when the poll thread makes it 5.
	unsigned seen = t->handovers;

	QPTOK(pthread_cond_broadcast(&t->cond));
	while (t->handovers == seen && t->send_lane->buf_len >= 0 &&
	    t->recv_lane->buf_len >= 0 && t->state == TUNNEL_PAUSED &&
	    !qtc_stop)
		QPTOK(pthread_cond_wait(&t->cond, &t->mtx));
}

// Returns after the poll thread has written out what it had already read, so no stray bytes pass
// once the script goes on.
static void
cmd_tunnel_pause(char *const *av, void *priv, struct qtclog *vl)
{
	struct tunnel *t = tunnel_of(priv);

	QCHECK(av[1] == nullptr);
	qtc_lock lk(&t->mtx);
	tunnel_check_open(t, lk, vl);
	if (t->state == TUNNEL_PAUSED) {
		lk.unlock();
		qtc_fatal(vl, "Tunnel already paused");
	}
	QCHECK(t->state == TUNNEL_RUNNING);
	t->state = TUNNEL_PAUSED;
	tunnel_handover(t);
}

// Lets n bytes through one lane of a paused tunnel and waits for them. If the relay ends first, it
// is the next command that fails.
static void
cmd_tunnel_send(char *const *av, void *priv, struct qtclog *vl)
{
	struct tunnel *t = tunnel_of(priv);
	struct tunnel_lane *lane;
	char *end;
	unsigned long n;

	QCHECK(av[1] != nullptr && av[2] == nullptr);
	n = strtoul(av[1], &end, 10);
	// "12x" leaves end on the x and is refused. The empty string needs its own test, as strtoul
	// stops at its end and gives 0.
	if (*av[1] == '\0' || *end != '\0')
		qtc_fatal(vl, "%s: not a byte count: %s", av[0], av[1]);
	lane = !strcmp(av[0], "recv") ? t->recv_lane : t->send_lane;
	qtc_lock lk(&t->mtx);
	tunnel_check_open(t, lk, vl);
	if (t->state == TUNNEL_RUNNING) {
		lk.unlock();
		qtc_fatal(vl, "Tunnel still running");
	}
	QCHECK(t->state == TUNNEL_PAUSED);
	QCHECK(t->send_lane->wrk_len == 0);
	QCHECK(t->recv_lane->wrk_len == 0);
	// Waiting would hang here: the sleeping poll thread finds no work, sleeps on and never moves
	// the count.
	if (n == 0)
		return;
	lane->wrk_len = n;
	tunnel_handover(t);
}

static void
cmd_tunnel_recv(char *const *av, void *priv, struct qtclog *vl)
{
	cmd_tunnel_send(av, priv, vl);
}

static void
cmd_tunnel_resume(char *const *av, void *priv, struct qtclog *vl)
{
	struct tunnel *t = tunnel_of(priv);

	QCHECK(av[1] == nullptr);
	qtc_lock lk(&t->mtx);
	tunnel_check_open(t, lk, vl);
	if (t->state == TUNNEL_RUNNING) {
		lk.unlock();
		qtc_fatal(vl, "Tunnel already running");
	}
	QCHECK(t->state == TUNNEL_PAUSED);
	t->state = TUNNEL_RUNNING;
	QPTOK(pthread_cond_broadcast(&t->cond));
}

/* The relay ---------------------------------------------------------------*/

static void
tunnel_read(struct tunnel *t, struct qtclog *vl, struct tunnel_lane *lane)
{
	enum tunnel_state_e state;
	size_t wrk_len, len;
	ssize_t i;

	{
		qtc_lock lk(&t->mtx);
		wrk_len = lane->wrk_len;
		state = t->state;
		QCHECK(lane->buf_len == 0);
	}
	// Reached when a pause came after poll, or when poll reports a hang-up, which it does even
	// with no events asked for. Bytes or end of file stay in the socket until allowed.
	if (state == TUNNEL_PAUSED && wrk_len == 0)
		return;
	len = sizeof lane->buf;
	// With 1500 bytes allowed the first read takes at most 1024; once those are written wrk_len is
	// 476, and that caps the next read.
	if (state == TUNNEL_PAUSED && wrk_len < len)
		len = wrk_len;
	i = read(*lane->rfd, lane->buf, len);
	if (i < 0 && errno == EINTR)
		return;
	if (i < 0)
		qtc_fatal(vl, "Read failed: %s", strerror(errno));
	qtc_lock lk(&t->mtx);
	// A read of 0 is the end of the stream and becomes -1, since 0 here means an empty buffer.
	lane->buf_len = i > 0 ? i : -1;
}

static void
tunnel_write(struct tunnel *t, struct qtclog *vl, struct tunnel_lane *lane,
    const char *action)
{
	ssize_t len, l, i;

	{
		qtc_lock lk(&t->mtx);
		len = lane->buf_len;
	}
	if (len > 0) {
		qtc_log(vl, 3, "%s %zd bytes", action, len);
		for (l = 0; l < len; l += i) {
			i = write(*lane->wfd, lane->buf + l, len - l);
			// The loop still adds i after continue, so it must be 0 here and not -1.
			if (i < 0 && errno == EINTR) {
				i = 0;
				continue;
			}
			if (i <= 0)
				qtc_fatal(vl, "Write failed: %s",
				    strerror(errno));
		}
	}
	qtc_lock lk(&t->mtx);
	if (lane->wrk_len > 0 && lane->buf_len != -1) {
		QCHECK(lane->buf_len >= 0);
		// Holds since tunnel_read capped the piece at wrk_len, and a pause returns only when bytes
		// read before it are written.
		QCHECK((size_t)lane->buf_len <= lane->wrk_len);
		lane->wrk_len -= lane->buf_len;
	}
	if (lane->buf_len > 0)
		lane->buf_len = 0;
}

// Each round reads at most one piece per lane, then writes both out. It goes on after the script
// has ended, until one side closes or qtc_stop is set.
static void *
tunnel_poll_thread(void *priv)
{
	struct tunnel *t = tunnel_of(priv);
	qtc_log_holder lc{ qtc_logopen("%s", t->name) };
	enum tunnel_state_e state;
	struct pollfd pfd[2];
	bool paused, swork, rwork;
	int i;

	while (!qtc_stop) {
		{
			qtc_lock lk(&t->mtx);
			if (t->send_lane->buf_len < 0 ||
			    t->recv_lane->buf_len < 0)
				break;
			// The descriptors are not valid until the script thread has left TUNNEL_ACCEPT.
			while (t->state == TUNNEL_ACCEPT && !qtc_stop)
				QPTOK(pthread_cond_wait(&t->cond, &t->mtx));
			state = t->state;
			paused = state == TUNNEL_PAUSED;
			swork = !paused || t->send_lane->wrk_len > 0;
			rwork = !paused || t->recv_lane->wrk_len > 0;
		}
		if (qtc_stop || state == TUNNEL_STOPPED)
			break;
		QCHECK(state < TUNNEL_POLL_DONE);

		// A paused lane without work leaves its bytes in the
		// socket, so it is not watched.
		memset(pfd, 0, sizeof pfd);
		pfd[0].fd = *t->send_lane->rfd;
		pfd[0].events = swork ? POLLIN : 0;
		pfd[1].fd = *t->recv_lane->rfd;
		pfd[1].events = rwork ? POLLIN : 0;
		// The timeout bounds how long a pause or qtc_stop goes unnoticed on quiet sockets.
		i = poll(pfd, 2, 100);
		if (i < 0 && errno != EINTR)
			qtc_fatal(lc.vl, "Poll failed: %s", strerror(errno));
		if (i > 0) {
			if (pfd[0].revents)
				tunnel_read(t, lc.vl, t->send_lane);
			if (pfd[1].revents)
				tunnel_read(t, lc.vl, t->recv_lane);
		}

		{
			qtc_lock lk(&t->mtx);
			// The hand-over: a paused relay with nothing to do
			// tells the waiting command and sleeps until the
			// next one.
			if (t->state == TUNNEL_PAUSED &&
			    t->send_lane->wrk_len == 0 &&
			    t->recv_lane->wrk_len == 0 &&
			    t->send_lane->buf_len == 0 &&
			    t->recv_lane->buf_len == 0) {
				t->handovers++;
				QPTOK(pthread_cond_broadcast(&t->cond));
				while (t->state == TUNNEL_PAUSED &&
				    t->send_lane->wrk_len == 0 &&
				    t->recv_lane->wrk_len == 0 && !qtc_stop)
					QPTOK(pthread_cond_wait(&t->cond,
					    &t->mtx));
			}
		}
		if (qtc_stop)
			break;
		tunnel_write(t, lc.vl, t->send_lane, "Sending");
		tunnel_write(t, lc.vl, t->recv_lane, "Receiving");
	}

	// A command still waiting learns that the relay ended.
	qtc_lock lk(&t->mtx);
	if (t->send_lane->buf_len >= 0 && t->recv_lane->buf_len >= 0 &&
	    !qtc_stop)
		t->send_lane->buf_len = -1;
	t->state = TUNNEL_POLL_DONE;
	QPTOK(pthread_cond_broadcast(&t->cond));
	return (nullptr);
}

static void *
tunnel_spec_thread(void *priv)
{
	struct tunnel *t = tunnel_of(priv);
	qtc_log_holder lc{ qtc_logopen("%s", t->name) };
	struct qsb *qsb;
	const char *err;
	int fd;

	QCHECK(t->connect[0] != '\0');
	qtc_log_set_cmd(lc.vl, tunnel_cmds);

	QCHECK(t->lsock >= 0);
	QCHECK(t->asock < 0 && t->csock < 0);
	qtc_log(lc.vl, 4, "Accepting");
	fd = accept(t->lsock, nullptr, nullptr);
	if (fd < 0)
		qtc_fatal(lc.vl, "Accept failed: %s", strerror(errno));
	qtc_log(lc.vl, 3, "Accepted socket fd is %d", fd);

	// Expanded now and not at -connect, so a target that gets its macros after the tunnel started
	// is found.
	qsb = macro_expand(lc.vl, t->connect);
	if (qsb == nullptr) {
		(void)close(fd);
		qtc_fatal(lc.vl, "Failed to expand %s", t->connect);
	}
	{
		qtc_qsb_holder h{ qsb };
		int cfd = QTCP_open(QSB_data(qsb), nullptr, 10., &err);

		if (cfd < 0) {
			(void)close(fd);
			qtc_fatal(lc.vl, "Failed to open %s: %s",
			    QSB_data(qsb), err);
		}
		qtc_log(lc.vl, 3, "Connected socket fd is %d", cfd);
		// tunnel_write counts on blocking sockets: any write error but EINTR is fatal there.
		QTCP_blocking(fd);
		QTCP_blocking(cfd);

		// Descriptors and state are set under one lock, so the poll thread cannot see the new
		// state with old descriptors.
		qtc_lock lk(&t->mtx);
		t->asock = fd;
		t->csock = cfd;
		t->send_lane->buf_len = 0;
		t->send_lane->wrk_len = 0;
		t->recv_lane->buf_len = 0;
		t->recv_lane->wrk_len = 0;
		t->state = t->start_paused ? TUNNEL_PAUSED : TUNNEL_RUNNING;
		QPTOK(pthread_cond_broadcast(&t->cond));
	}

	parse_string(lc.vl, t, t->spec);

	{
		qtc_lock lk(&t->mtx);
		bool paused = t->state == TUNNEL_PAUSED &&
		    t->send_lane->buf_len >= 0 && t->recv_lane->buf_len >= 0;

		// The resume command takes the same lock itself.
		lk.unlock();
		// A tunnel is never left paused by its script.
		if (paused && !qtc_stop)
			parse_string(lc.vl, t, "resume");
	}

	qtc_lock lk(&t->mtx);
	if (t->state != TUNNEL_POLL_DONE)
		t->state = TUNNEL_SPEC_DONE;
	QPTOK(pthread_cond_broadcast(&t->cond));
	lk.unlock();
	qtc_log(lc.vl, 2, "Ending");
	return (nullptr);
}

/* Starting and waiting ----------------------------------------------------*/

static void
tunnel_listen(struct tunnel *t)
{
	const char *err;

	// A restart listens on the same port unless -listen changed it, because listen was overwritten
	// with the real address; the old socket has to go first.
	if (t->lsock >= 0)
		QTCP_close(&t->lsock);
	t->lsock = QTCP_listen_on(t->listen, "0", 1, &err);
	if (t->lsock < 0)
		qtc_fatal(t->vl,
		    "Tunnel listen address (%s) cannot be resolved: %s",
		    t->listen, err);
	QCHECK(t->lsock > 0);
	QTCP_myname(t->lsock, t->laddr, sizeof t->laddr, t->lport,
	    sizeof t->lport);
	if (strchr(t->laddr, ':') != nullptr)
		snprintf(t->listen, sizeof t->listen, "[%s]:%s", t->laddr,
		    t->lport);
	else
		snprintf(t->listen, sizeof t->listen, "%s:%s", t->laddr,
		    t->lport);
	macro_def(t->vl, t->name, "addr", "%s", t->laddr);
	macro_def(t->vl, t->name, "port", "%s", t->lport);
	macro_def(t->vl, t->name, "sock", "%s %s", t->laddr, t->lport);
	qtc_log(t->vl, 1, "Listen on %s", t->listen);
}

static void
tunnel_start(struct tunnel *t)
{
	QCHECK_NN(t->spec);
	qtc_log(t->vl, 2, "Starting tunnel");
	tunnel_listen(t);
	{
		qtc_lock lk(&t->mtx);
		QCHECK(t->state == TUNNEL_STOPPED);
		// Must be set before the poll thread exists, which quits on TUNNEL_STOPPED.
		t->state = TUNNEL_ACCEPT;
		t->send_lane->buf_len = 0;
		t->send_lane->wrk_len = 0;
		t->recv_lane->buf_len = 0;
		t->recv_lane->wrk_len = 0;
	}
	QPTOK(pthread_create(&t->tpoll, nullptr, tunnel_poll_thread, t));
	QPTOK(pthread_create(&t->tspec, nullptr, tunnel_spec_thread, t));
}

// The script thread is joined first, as it lifts a pause its script left; the relay then runs
// until a side closes. The listening socket stays open.
static void
tunnel_wait(struct tunnel *t)
{
	void *res;

	qtc_log(t->vl, 2, "Waiting for tunnel");
	{
		qtc_lock lk(&t->mtx);
		QPTOK(pthread_cond_broadcast(&t->cond));
	}
	QPTOK(pthread_join(t->tspec, &res));
	if (res != nullptr && !qtc_stop)
		qtc_fatal(t->vl, "Tunnel spec returned \"%p\"", res);
	// The poll thread may sleep in a hand-over the script left behind.
	{
		qtc_lock lk(&t->mtx);
		QPTOK(pthread_cond_broadcast(&t->cond));
	}
	QPTOK(pthread_join(t->tpoll, &res));
	if (res != nullptr && !qtc_stop)
		qtc_fatal(t->vl, "Tunnel poll returned \"%p\"", res);
	if (t->csock >= 0)
		QTCP_close(&t->csock);
	if (t->asock >= 0)
		QTCP_close(&t->asock);
	t->tspec = 0;
	t->tpoll = 0;
	qtc_lock lk(&t->mtx);
	t->state = TUNNEL_STOPPED;
}

static struct tunnel *
tunnel_new(const char *name)
{
	struct tunnel *t, **tp;

	t = static_cast<struct tunnel *>(calloc(1, sizeof *t));
	QCHECK_NN(t);
	t->magic = TUNNEL_MAGIC;
	t->name = strdup(name);
	QCHECK_NN(t->name);
	t->vl = qtc_logopen("%s", name);
	QCHECK_NN(t->vl);
	t->state = TUNNEL_STOPPED;
	snprintf(t->connect, sizeof t->connect, "%s", "${q1_sock}");
	snprintf(t->listen, sizeof t->listen, "%s", default_listen_addr);
	t->csock = -1;
	t->lsock = -1;
	t->asock = -1;
	// The lanes point at the descriptor fields, so they stay right over restarts. send runs from
	// client to target, recv back.
	t->send_lane->rfd = &t->asock;
	t->send_lane->wfd = &t->csock;
	t->recv_lane->rfd = &t->csock;
	t->recv_lane->wfd = &t->asock;
	QPTOK(pthread_mutex_init(&t->mtx, nullptr));
	QPTOK(pthread_cond_init(&t->cond, nullptr));
	qtc_lock lk(&tunnel_mtx);
	for (tp = &tunnels; *tp != nullptr; tp = &(*tp)->next)
		continue;
	*tp = t;
	return (t);
}

// True only before a start or after tunnel_wait: threads that have ended but are not joined still
// count as running.
static bool
tunnel_stopped(struct tunnel *t)
{
	qtc_lock lk(&t->mtx);
	return (t->state == TUNNEL_STOPPED);
}

// Joins a running tunnel first, since its threads use the lock, the name and the sockets released
// here.
static void
tunnel_free(struct tunnel *t)
{
	if (!tunnel_stopped(t))
		tunnel_wait(t);
	QCHECK(t->asock < 0 && t->csock < 0);
	if (t->lsock >= 0)
		QTCP_close(&t->lsock);
	macro_undef(t->vl, t->name, "addr");
	macro_undef(t->vl, t->name, "port");
	macro_undef(t->vl, t->name, "sock");
	qtc_logclose(t->vl);
	QPTOK(pthread_mutex_destroy(&t->mtx));
	QPTOK(pthread_cond_destroy(&t->cond));
	free(t->spec);
	free(t->name);
	t->magic = 0;
	free(t);
}

// A null av frees all tunnels, each unlinked under tunnel_mtx but joined without it.
void
cmd_tunnel(char *const *av, void *priv, struct qtclog *vl)
{
	struct tunnel *t;

	(void)priv;
	if (av == nullptr) {
		for (;;) {
			{
				qtc_lock lk(&tunnel_mtx);
				t = tunnels;
				if (t != nullptr)
					tunnels = t->next;
			}
			if (t == nullptr)
				break;
			tunnel_free(t);
		}
		return;
	}
	QCHECK(!strcmp(av[0], "tunnel"));
	av++;
	QCHECK_NN(*av);
	if (**av != 't')
		qtc_fatal(vl, "Tunnel name must start with '%c' (got %s)", 't',
		    *av);
	{
		qtc_lock lk(&tunnel_mtx);
		for (t = tunnels; t != nullptr; t = t->next)
			if (!strcmp(t->name, *av))
				break;
	}
	if (t == nullptr)
		t = tunnel_new(*av);
	av++;

	for (; *av != nullptr; av++) {
		if (qtc_error)
			break;
		if (!strcmp(*av, "-wait")) {
			if (tunnel_stopped(t))
				qtc_fatal(t->vl, "Tunnel not -started");
			tunnel_wait(t);
			continue;
		}
		// All options but -wait let a running tunnel finish first, so "-start -start" makes two
		// full runs, one after the other.
		if (!tunnel_stopped(t))
			tunnel_wait(t);
		QCHECK(tunnel_stopped(t));
		if (!strcmp(*av, "-connect")) {
			QCHECK(av[1] != nullptr && strlen(av[1]) < 256);
			snprintf(t->connect, sizeof t->connect, "%s", av[1]);
			av++;
		} else if (!strcmp(*av, "-listen")) {
			QCHECK(av[1] != nullptr && strlen(av[1]) < 256);
			snprintf(t->listen, sizeof t->listen, "%s", av[1]);
			av++;
		} else if (!strcmp(*av, "-start")) {
			t->start_paused = 0;
			tunnel_start(t);
		} else if (!strcmp(*av, "-start+pause")) {
			t->start_paused = 1;
			tunnel_start(t);
		} else if (**av == '-') {
			qtc_fatal(t->vl, "Unknown tunnel argument: %s", *av);
		} else {
			// No thread is left that could still read the old script.
			free(t->spec);
			t->spec = strdup(*av);
			QCHECK_NN(t->spec);
		}
	}
}
