// TCP socket helpers: every program's opens, binds, listens, time-limited
// connects and its test of which socket failures are normal network events.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qas.h"
#include "qsa.h"
#include "qss.h"
#include "qtcp.h"
#include "qtcp_priv.h"

// Room for one address object on the stack, aligned like a system address.
union sua_buf {
	struct sockaddr_storage	ss;
	unsigned char		b[sizeof(struct sockaddr_storage)];
};

static struct suckaddr *
sua_space(union sua_buf *ub)
{
	// The address code states its own object size, so the stack space is checked against it before
	// an address is written there.
	QCHECK(qsa_suckaddr_len <= sizeof ub->b);
	return (reinterpret_cast<struct suckaddr *>(ub->b));
}

// Takes the result of a system call just made, while errno is still that call's. EINTR is not in
// the list, so QTCP_read repeats an interrupted call before it asks; an error such as EBADF gives
// 0 and trips the caller's QCHECK.
int
QTCP_Check(ssize_t r)
{
	if (r >= 0)
		return (1);
	switch (errno) {
	case EAGAIN:
	case EPIPE:
	case ENETDOWN:
	case ENETUNREACH:
	case ENETRESET:
	case ECONNABORTED:
	case ECONNRESET:
	case ENOTCONN:
	case ETIMEDOUT:
	case EHOSTDOWN:
	case EHOSTUNREACH:
		return (1);
	default:
		return (0);
	}
}

// For failure paths: close may set errno itself, and the caller has to see why the earlier call
// failed.
static void
close_keep_errno(int fd)
{
	int e = errno;

	QCHECK(close(fd) == 0);
	errno = e;
}

/*--------------------------------------------------------------------*/

static void
cut_copy(char *dst, unsigned len, const char *src)
{
	if (dst == NULL)
		return;
	// Text that does not fit is cut and still ends in a NUL: "8080" in three bytes becomes "80".
	snprintf(dst, len, "%s", src);
}

// Either buffer may be NULL when the caller wants only the other half, but one that is given needs
// room for at least the NUL. The mapped prefix is seven characters long, so host + 7 starts at the
// first IPv4 digit.
void
QTCP_name(const struct suckaddr *sua, char *abuf, unsigned alen,
    char *pbuf, unsigned plen)
{
	const struct sockaddr *sa;
	char host[NI_MAXHOST], serv[NI_MAXSERV];
	socklen_t sl;
	int i;

	QCHECK(abuf == NULL || alen > 0);
	QCHECK(pbuf == NULL || plen > 0);
	sa = QSA_Get_Sockaddr(sua, &sl);
	QCHECK_NN(sa);
	// The numeric flags keep this from asking a name server, which could block the caller.
	i = getnameinfo(sa, sl, host, sizeof host, serv, sizeof serv,
	    NI_NUMERICHOST | NI_NUMERICSERV);
	if (i != 0) {
		fprintf(stderr, "getnameinfo = %d %s\n", i, gai_strerror(i));
		if (i == EAI_SYSTEM)
			fprintf(stderr, "errno = %d %s\n", errno,
			    QAS_errtxt(errno));
		cut_copy(abuf, alen, "Conversion");
		cut_copy(pbuf, plen, "Failed");
		return;
	}
	// An IPv4 peer on a dual-stack socket: show the plain IPv4 text. Only
	// a mapped address has a dotted tail; "::ffff:ffff:1:2" is not one.
	if (!strncmp(host, "::ffff:", 7) && strchr(host + 7, ':') == NULL)
		cut_copy(abuf, alen, host + 7);
	else
		cut_copy(abuf, alen, host);
	cut_copy(pbuf, plen, serv);
}

void
QTCP_myname(int fd, char *abuf, unsigned alen, char *pbuf, unsigned plen)
{
	union sua_buf ub;
	struct suckaddr *sua;

	sua = QSA_getsockname(fd, sua_space(&ub), qsa_suckaddr_len);
	QCHECK_NN(sua);
	QTCP_name(sua, abuf, alen, pbuf, plen);
}

void
QTCP_hisname(int fd, char *abuf, unsigned alen, char *pbuf, unsigned plen)
{
	union sua_buf ub;
	struct suckaddr *sua;
	socklen_t sl;

	// A peer may be gone or never have been connected, so unlike in QTCP_myname a NULL here is
	// answered with text and not with a check.
	sua = QSA_getpeername(fd, sua_space(&ub), qsa_suckaddr_len);
	// A Unix-domain peer has no numeric host either.
	if (sua == NULL || QSA_Get_Sockaddr(sua, &sl) == NULL) {
		cut_copy(abuf, alen, "<none>");
		cut_copy(pbuf, plen, "<none>");
		return;
	}
	QTCP_name(sua, abuf, alen, pbuf, plen);
}

struct suckaddr *
QTCP_my_suckaddr(int fd)
{
	union sua_buf ub;
	struct suckaddr *sua;

	sua = QSA_getsockname(fd, sua_space(&ub), qsa_suckaddr_len);
	QCHECK_NN(sua);
	// The caller gets a copy of its own, as ub ends with this call.
	return (QSA_Clone(sua));
}

/*--------------------------------------------------------------------*/

int
QTCP_filter_http(int fd)
{
	int i = 1;

	// The kernel holds a connection back from accept until data has arrived; the value is a time
	// in seconds.
	return (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &i, sizeof i));
}

int
QTCP_fastopen(int fd, int depth)
{
	return (setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &depth,
	    sizeof depth));
}

/*--------------------------------------------------------------------*/

int
QTCP_bind(const struct suckaddr *sua, const char **err)
{
	const struct sockaddr *sa;
	socklen_t sl;
	int fd, val;

	if (err != NULL)
		*err = NULL;
	sa = QSA_Get_Sockaddr(sua, &sl);
	QCHECK_NN(sa);
	fd = socket(sa->sa_family, SOCK_STREAM, 0);
	if (fd < 0) {
		// The label names the step that failed; errno, kept across the close, tells why.
		if (err != NULL)
			*err = "socket(2)";
		return (-1);
	}
	// Set before bind, so that a restarted program can take its port again while old connections
	// are still in TIME_WAIT.
	val = 1;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof val) != 0) {
		if (err != NULL)
			*err = "setsockopt(SO_REUSEADDR, 1)";
		close_keep_errno(fd);
		return (-1);
	}
	// Without V6ONLY an IPv6 wildcard would also take the IPv4 port.
	val = 1;
	if (sa->sa_family == PF_INET6 &&
	    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &val, sizeof val) != 0) {
		if (err != NULL)
			*err = "setsockopt(IPV6_V6ONLY, 1)";
		close_keep_errno(fd);
		return (-1);
	}
	if (bind(fd, sa, sl) != 0) {
		if (err != NULL)
			*err = "bind(2)";
		close_keep_errno(fd);
		return (-1);
	}
	return (fd);
}

int
QTCP_listen(const struct suckaddr *sua, int depth, const char **err)
{
	int fd;

	fd = QTCP_bind(sua, err);
	if (fd < 0)
		return (fd);
	if (listen(fd, depth) != 0) {
		if (err != NULL)
			*err = "listen(2)";
		close_keep_errno(fd);
		return (-1);
	}
	return (fd);
}

// Carries arguments into the resolver callbacks and results out: listen_cb uses err and depth,
// open_cb uses msec and latest_errno, and both leave their socket in sock.
struct helper {
	unsigned		magic;
#define HELPER_MAGIC		0xca70b0e7
	const char		**err;
	int			depth;
	int			sock;
	int			latest_errno;
	int			msec;
};

static int
listen_cb(void *priv, const struct suckaddr *sua)
{
	struct helper *hp;
	int fd;

	QCAST_OBJ_NN(hp, static_cast<struct helper *>(priv), HELPER_MAGIC);
	fd = QTCP_listen(sua, hp->depth, hp->err);
	if (fd < 0) {
		// QTCP_listen_on reads a NULL *err as success, so a failure has to leave a label.
		QCHECK_NN(*hp->err);
		return (0);
	}
	*hp->err = NULL;
	hp->sock = fd;
	return (1);
}

int
QTCP_listen_on(const char *addr, const char *def_port, int depth,
    const char **err)
{
	struct helper h;

	QCHECK_NN(err);
	*err = NULL;
	QINIT_OBJ(&h, HELPER_MAGIC);
	h.err = err;
	h.depth = depth;
	// Remains -1 if no callback stores a socket.
	h.sock = -1;
	(void)QSS_resolver(addr, def_port, listen_cb, &h, err);
	if (*err != NULL)
		return (-1);
	return (h.sock);
}

/*--------------------------------------------------------------------*/

int
qtcp_connect_sa(const struct sockaddr *sa, socklen_t sl, int msec, int nodelay)
{
	struct pollfd pfd;
	int fd, i, val;

	fd = socket(sa->sa_family, SOCK_STREAM, 0);
	if (fd < 0)
		return (fd);
	// Zero leaves connect to block for as long as the kernel tries. Any other value needs a
	// non-blocking socket, so that connect returns EINPROGRESS and the wait is done here or, for a
	// negative msec, by the caller.
	if (msec != 0)
		QTCP_nonblocking(fd);
	// The option belongs to TCP; a Unix-domain socket would refuse it and trip the check.
	if (nodelay) {
		val = 1;
		QCHECK(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &val,
		    sizeof val) == 0);
	}
	i = connect(fd, sa, sl);
	if (i == 0) {
		errno = 0;
		return (fd);
	}
	if (errno != EINPROGRESS) {
		close_keep_errno(fd);
		return (-1);
	}
	if (msec < 0)
		return (fd);
	QCHECK(msec > 0);
	pfd.fd = fd;
	// The socket turns writable when the attempt is over, whether it succeeded or failed;
	// QTCP_connected finds out which.
	pfd.events = POLLWRNORM;
	pfd.revents = 0;
	do {
		i = poll(&pfd, 1, msec);
	} while (i < 0 && errno == EINTR);
	if (i == 0) {
		close_keep_errno(fd);
		// A poll that runs out of time sets no errno, so the reason is supplied here.
		errno = ETIMEDOUT;
		return (-1);
	}
	if (i < 0) {
		close_keep_errno(fd);
		return (-1);
	}
	return (QTCP_connected(fd));
}

int
QTCP_connect(const struct suckaddr *sua, int msec)
{
	const struct sockaddr *sa;
	socklen_t sl;

	if (sua == NULL)
		return (-1);
	QCHECK(QSA_Sane(sua));
	sa = QSA_Get_Sockaddr(sua, &sl);
	QCHECK_NN(sa);
	return (qtcp_connect_sa(sa, sl, msec, 1));
}

// Ends a connect that was in progress. On failure fd is closed and must not be used again; on
// success it is returned in blocking mode.
int
QTCP_connected(int fd)
{
	int k;
	socklen_t l;

	l = sizeof k;
	QCHECK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &k, &l) == 0);
	// Reading SO_ERROR also clears it in the socket, so errno is now the only record of the
	// failure.
	errno = k;
	if (k) {
		close_keep_errno(fd);
		return (-1);
	}
	QTCP_blocking(fd);
	errno = 0;
	return (fd);
}

static int
open_cb(void *priv, const struct suckaddr *sua)
{
	struct helper *hp;
	int fd;

	QCAST_OBJ_NN(hp, static_cast<struct helper *>(priv), HELPER_MAGIC);
	// QTCP_connect returns -1 for a NULL address without setting errno; clearing it keeps an older
	// error from being recorded.
	errno = 0;
	fd = QTCP_connect(sua, hp->msec);
	if (fd < 0) {
		hp->latest_errno = errno;
		return (0);
	}
	hp->sock = fd;
	return (1);
}

int
QTCP_open(const char *addr, const char *def_port, qtim_dur timeout,
    const char **err)
{
	struct helper h;
	int r;

	QCHECK_NN(err);
	*err = NULL;
	QCHECK(timeout >= 0);
	QINIT_OBJ(&h, HELPER_MAGIC);
	h.sock = -1;
	// 1.5 s becomes 1500 ms. Above 2000000 s, infinity included, the value stops at 2000000000 ms,
	// which still fits an int.
	h.msec = timeout > 2e9 / 1e3 ? 2000000000 :
	    static_cast<int>(floor(timeout * 1e3));
	r = QSS_resolver(addr, def_port, open_cb, &h, err);
	if (r < 0) {
		QCHECK_NN(*err);
		return (-1);
	}
	// Names were resolved but no connection was made: the last failure recorded by open_cb is
	// reported.
	if (h.sock < 0) {
		*err = QAS_errtxt(h.latest_errno);
		errno = h.latest_errno;
		return (-1);
	}
	return (h.sock);
}

/*--------------------------------------------------------------------*/

static void
set_nbio(int fd, int on)
{
	int i;

	i = ioctl(fd, FIONBIO, &on);
	QCHECK(QTCP_Check(i));
}

void
QTCP_blocking(int fd)
{
	set_nbio(fd, 0);
}

void
QTCP_nonblocking(int fd)
{
	set_nbio(fd, 1);
}

// Setting the caller's variable to -1 makes a second close trip the check on entry. An error such
// as ECONNRESET from close is accepted.
void
QTCP_close(int *fd)
{
	int i;

	QCHECK_NN(fd);
	QCHECK(*fd >= 0);
	i = close(*fd);
	QCHECK(QTCP_Check(i));
	*fd = -1;
}

void
QTCP_set_read_timeout(int fd, qtim_dur d)
{
	struct timeval tv;
	int i;

	// An infinite d becomes zero, which the kernel takes as no time-out; a finite one below 1 ms
	// is raised to 1 ms.
	tv = QTIM_timeval_sock(d);
	i = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	QCHECK(QTCP_Check(i));
}

int
QTCP_linger(int fd, int linger)
{
	struct linger lin;
	int i;

	memset(&lin, 0, sizeof lin);
	// An on/off switch, not a time: l_linger stays zero, so when it is on, close drops unsent data
	// and resets the connection.
	lin.l_onoff = linger;
	i = setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
	QCHECK(QTCP_Check(i));
	return (i);
}

int
QTCP_check_hup(int fd)
{
	struct pollfd pfd;

	QCHECK(fd > 0);
	pfd.fd = fd;
	pfd.events = POLLOUT;
	pfd.revents = 0;
	// POLLHUP is reported without being asked for, and the zero time-out makes this a look, not a
	// wait. On TCP it needs both directions shut, so a peer that has only finished sending does
	// not count.
	if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP))
		return (1);
	return (0);
}

static int
qtcp_read_result(ssize_t i)
{

	QCHECK(QTCP_Check(i));
	if (i < 0)
		return (-1);
	return (static_cast<int>(i));
}

// Returns the byte count, 0 at the end of the stream, -1 for a network failure and -2 when the
// time ran out. Without a positive timeout it goes straight to read, which waits or not as the
// descriptor's own mode says.
int
QTCP_read(int fd, void *buf, size_t len, qtim_dur timeout)
{
	struct pollfd pfd;
	ssize_t i;
	int j;

	if (timeout > 0) {
		// Bytes already there need no wait: look without blocking
		// first and sleep in poll only when nothing has arrived. What
		// is not a socket cannot be asked that way and is polled.
		do {
			i = recv(fd, buf, len, MSG_DONTWAIT);
		} while (i < 0 && errno == EINTR);
		if (i >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK &&
		    errno != ENOTSOCK))
			return (qtcp_read_result(i));
		pfd.fd = fd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		do {
			// 0.25 s polls for 250 ms, and an infinite timeout becomes -1, a wait without end.
			j = poll(&pfd, 1, QTIM_poll_tmo(timeout));
		} while (j < 0 && errno == EINTR);
		if (j == 0)
			return (-2);
		QCHECK(j > 0);
	}
	// A signal is no network event: read again.
	do {
		i = read(fd, buf, len);
	} while (i < 0 && errno == EINTR);
	return (qtcp_read_result(i));
}
