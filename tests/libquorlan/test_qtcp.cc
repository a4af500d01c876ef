// Tests for the TCP and Unix-domain socket helpers, on loopback only.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qsa.h"
#include "qss.h"
#include "qtcp.h"
#include "qus.h"

namespace {

using clk = std::chrono::steady_clock;

// The steady clock keeps the measured time independent of changes to the wall clock.
double
ms_since(clk::time_point t0)
{
	return (std::chrono::duration<double, std::milli>(clk::now() - t0)
	    .count());
}

// A loopback listener on a kernel-chosen port.
struct listener {
	// A negative fd means there is nothing to close. QTCP_close sets it to -1, so a test may close
	// the listener early and the destructor will not close it twice.
	int fd = -1;
	std::string port;
	struct suckaddr *sua = nullptr;

	// Port 0 lets the kernel pick a free port, which is then read back into port and sua. Fatal
	// assertions cannot be used in a constructor, so a failed listen is only recorded here and
	// each test must check fd before relying on it.
	explicit listener(int depth = 10)
	{
		const char *err = "junk";
		char abuf[64], pbuf[16];

		fd = QTCP_listen_on("127.0.0.1:0", NULL, depth, &err);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(nullptr, err);
		QTCP_myname(fd, abuf, sizeof abuf, pbuf, sizeof pbuf);
		EXPECT_STREQ("127.0.0.1", abuf);
		EXPECT_STRNE("0", pbuf);
		port = pbuf;
		sua = QTCP_my_suckaddr(fd);
	}
	~listener()
	{
		if (fd >= 0)
			QTCP_close(&fd);
		QSA_free(&sua);
	}
};

TEST(QtcpTest, Check)
{
	// A result of 0 or more passes whatever errno holds, as {0, EBADF, 1} shows. For -1 the errno
	// decides: a reset or a time-out is tolerated, while ECONNREFUSED, EINTR and a zero errno are
	// not.
	struct {
		ssize_t r;
		int err;
		int want;
	} cases[] = {
		{-1, ECONNRESET, 1}, {-1, EPIPE, 1}, {-1, EAGAIN, 1},
		{-1, ETIMEDOUT, 1}, {-1, ENOTCONN, 1}, {-1, EHOSTUNREACH, 1},
		{-1, ENETDOWN, 1}, {-1, ECONNABORTED, 1},
		{-1, ECONNREFUSED, 0}, {-1, ENOBUFS, 0}, {-1, EBADF, 0},
		{-1, EISCONN, 0}, {-1, EINTR, 0}, {-1, 0, 0},
		{0, EBADF, 1}, {1, ENOBUFS, 1}, {12345, EINVAL, 1},
	};
	for (const auto &c : cases) {
		// Set right before the call, because the checks of the previous round may have changed
		// errno.
		errno = c.err;
		EXPECT_EQ(c.want, QTCP_Check(c.r)) << c.r << " " << c.err;
	}
}

TEST(QtcpTest, NameOfMappedAddress)
{
	sockaddr_in6 sa;
	struct suckaddr *s;
	char abuf[64], pbuf[16], small[6];

	memset(&sa, 0, sizeof sa);
	sa.sin6_family = AF_INET6;
	sa.sin6_port = htons(8080);
	ASSERT_EQ(1, inet_pton(AF_INET6, "::ffff:192.0.2.1", &sa.sin6_addr));
	s = QSA_Malloc((sockaddr *)&sa, sizeof sa);
	ASSERT_NE(nullptr, s);
	QTCP_name(s, abuf, sizeof abuf, pbuf, sizeof pbuf);
	EXPECT_STREQ("192.0.2.1", abuf);
	EXPECT_STREQ("8080", pbuf);
	// Cleared so that the next check cannot pass on the port text left by the first call.
	memset(pbuf, 0, sizeof pbuf);
	QTCP_name(s, NULL, 0, pbuf, sizeof pbuf);
	EXPECT_STREQ("8080", pbuf);
	// Texts are cut to the buffer.
	QTCP_name(s, small, sizeof small, NULL, 0);
	EXPECT_STREQ("192.0", small);
	// A null buffer with length 0 means the text is not wanted, but a real buffer with length 0
	// trips the assertion.
	EXPECT_DEATH(QTCP_name(s, abuf, 0, NULL, 0), "alen > 0");
	QSA_free(&s);
}

TEST(QtcpTest, Connects)
{
	listener l;
	char abuf[64], pbuf[16];
	int fd, afd;

	ASSERT_GE(l.fd, 0);
	// Blocking.
	errno = EBADF;
	// The second argument selects the mode: 0 blocks, a positive value is a limit in milliseconds,
	// and a negative one returns without waiting for the handshake.
	fd = QTCP_connect(l.sua, 0);
	ASSERT_GE(fd, 0);
	QTCP_hisname(fd, abuf, sizeof abuf, pbuf, sizeof pbuf);
	EXPECT_STREQ("127.0.0.1", abuf);
	EXPECT_EQ(l.port, pbuf);
	// Each connection is taken off the queue before the next is made, so accept always yields the
	// peer of the current fd.
	afd = accept(l.fd, NULL, NULL);
	ASSERT_GE(afd, 0);
	QTCP_close(&fd);
	EXPECT_EQ(-1, fd);
	QTCP_close(&afd);

	// Bounded: success leaves errno 0 and a blocking socket.
	errno = EBADF;
	fd = QTCP_connect(l.sua, 1000);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(0, errno);
	afd = accept(l.fd, NULL, NULL);
	ASSERT_GE(afd, 0);
	ASSERT_EQ(3, write(afd, "abc", 3));
	char buf[8];
	EXPECT_EQ(3, QTCP_read(fd, buf, sizeof buf, 0));
	EXPECT_EQ(0, memcmp(buf, "abc", 3));
	// Nothing to read: a bounded read times out; a blocking socket
	// proves QTCP_connected switched the mode back.
	auto t0 = clk::now();
	// The limit is in seconds here. -2 means time-out, distinct from 0 for end of input and -1 for
	// an error. The check below allows 10 ms of slack on the 100 ms wait.
	EXPECT_EQ(-2, QTCP_read(fd, buf, sizeof buf, 0.1));
	EXPECT_GE(ms_since(t0), 90);
	EXPECT_EQ(0, QTCP_check_hup(fd));
	QTCP_close(&afd);
	EXPECT_EQ(0, QTCP_read(fd, buf, sizeof buf, 1.0));
	QTCP_close(&fd);

	// Non-blocking: the socket comes back at once, finished later.
	fd = QTCP_connect(l.sua, -1);
	ASSERT_GE(fd, 0);
	// POLLOUT only says that the attempt has ended, well or badly. QTCP_connected then tells
	// which, returning the fd on success.
	struct pollfd pfd = {fd, POLLOUT, 0};
	ASSERT_EQ(1, poll(&pfd, 1, 2000));
	EXPECT_EQ(fd, QTCP_connected(fd));
	EXPECT_EQ(0, errno);
	afd = accept(l.fd, NULL, NULL);
	ASSERT_GE(afd, 0);
	shutdown(fd, SHUT_RDWR);
	EXPECT_EQ(1, QTCP_check_hup(fd));
	QTCP_close(&fd);
	QTCP_close(&afd);

	EXPECT_EQ(-1, QTCP_connect(NULL, 0));
}

TEST(QtcpTest, RefusedAndInUse)
{
	listener l;
	struct suckaddr *dead;
	const char *err = "junk";
	int fd;

	ASSERT_GE(l.fd, 0);
	// A second bind to a listening port fails, and close keeps errno.
	errno = 0;
	EXPECT_EQ(-1, QTCP_listen(l.sua, 1, &err));
	EXPECT_EQ(EADDRINUSE, errno);
	EXPECT_STREQ("bind(2)", err);
	errno = 0;
	EXPECT_EQ(-1, QTCP_bind(l.sua, NULL));
	EXPECT_EQ(EADDRINUSE, errno);

	// The address is read while the socket is still open. Once the listener is closed, connecting
	// to it must be refused.
	dead = QTCP_my_suckaddr(l.fd);
	QTCP_close(&l.fd);
	for (int msec : {0, 500, -1}) {
		errno = 0;
		fd = QTCP_connect(dead, msec);
		// A non-blocking attempt may fail at once or only after the handshake is answered. In the
		// second case QTCP_connected turns the late refusal into the same -1 and errno as the
		// other modes.
		if (msec < 0 && fd >= 0) {
			struct pollfd pfd = {fd, POLLOUT, 0};
			ASSERT_EQ(1, poll(&pfd, 1, 2000));
			fd = QTCP_connected(fd);
		}
		EXPECT_EQ(-1, fd) << msec;
		EXPECT_EQ(ECONNREFUSED, errno) << msec;
	}
	std::string addr = "127.0.0.1:" + l.port;
	fd = QTCP_open(addr.c_str(), NULL, 1.0, &err);
	EXPECT_EQ(-1, fd);
	EXPECT_STREQ(strerror(ECONNREFUSED), err);
	QSA_free(&dead);

	fd = QTCP_open("[::1", "80", 1.0, &err);
	EXPECT_EQ(-1, fd);
	ASSERT_NE(nullptr, err);
	fd = QTCP_listen_on("127.0.0.1:99999", NULL, 1, &err);
	EXPECT_EQ(-1, fd);
	ASSERT_NE(nullptr, err);
	EXPECT_DEATH(QTCP_open("127.0.0.1", "80", -1, &err), "timeout >= 0");
}

TEST(QtcpTest, OpenWithTimeouts)
{
	listener l;
	const char *err = "junk";

	ASSERT_GE(l.fd, 0);
	for (double tmo : {0.0, 0.0015, 2.0}) {
		int fd = QTCP_open("127.0.0.1", l.port.c_str(), tmo, &err);
		ASSERT_GE(fd, 0) << tmo;
		EXPECT_EQ(nullptr, err);
		int afd = accept(l.fd, NULL, NULL);
		ASSERT_GE(afd, 0);
		QTCP_close(&afd);
		QTCP_close(&fd);
	}
}

// A listener with a full backlog drops further handshakes, so a bounded
// connect must give up after its time-out.
TEST(QtcpTest, ConnectTimesOut)
{
	// The test never accepts, so connections that complete stay queued and fill the backlog. How
	// many fit is up to the kernel, hence several attempts, ending at the first time-out.
	listener l(0);
	std::vector<int> held;
	bool timed_out = false;

	ASSERT_GE(l.fd, 0);
	for (int i = 0; i < 8 && !timed_out; i++) {
		auto t0 = clk::now();
		errno = 0;
		int fd = QTCP_connect(l.sua, 100);
		double ms = ms_since(t0);
		if (fd >= 0) {
			held.push_back(fd);
			continue;
		}
		ASSERT_EQ(ETIMEDOUT, errno);
		EXPECT_GE(ms, 90);
		EXPECT_LT(ms, 2000);
		timed_out = true;
	}
	for (int &fd : held)
		QTCP_close(&fd);
	// A kernel that queues all eight gives nothing to measure, so the test is skipped and not
	// failed.
	if (!timed_out)
		GTEST_SKIP() << "the kernel completed every handshake";
}

TEST(QtcpTest, Options)
{
	listener l;
	int fd = QTCP_connect(l.sua, 0);
	struct linger lin;
	struct timeval tv;
	socklen_t sl;

	ASSERT_GE(fd, 0);
	// Linger switched on with zero seconds makes close drop the connection with a reset in place
	// of the normal shutdown.
	EXPECT_EQ(0, QTCP_linger(fd, 1));
	sl = sizeof lin;
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, &sl));
	EXPECT_EQ(1, lin.l_onoff);
	EXPECT_EQ(0, lin.l_linger);
	// 2.5 must be split into 2 whole seconds and 500000 microseconds.
	QTCP_set_read_timeout(fd, 2.5);
	sl = sizeof tv;
	ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &sl));
	EXPECT_EQ(2, tv.tv_sec);
	EXPECT_EQ(500000, tv.tv_usec);
	EXPECT_EQ(0, QTCP_filter_http(l.fd));
	QTCP_nonblocking(fd);
	char c;
	errno = 0;
	EXPECT_EQ(-1, QTCP_read(fd, &c, 1, 0));
	EXPECT_EQ(EAGAIN, errno);
	QTCP_blocking(fd);
	QTCP_close(&fd);
	int afd = accept(l.fd, NULL, NULL);
	QTCP_close(&afd);

	char abuf[64], pbuf[16];
	int s = socket(AF_INET, SOCK_STREAM, 0);
	QTCP_hisname(s, abuf, sizeof abuf, pbuf, sizeof pbuf);
	EXPECT_STREQ("<none>", abuf);
	EXPECT_STREQ("<none>", pbuf);
	close(s);
}

/*--------------------------------------------------------------------*/

struct seen {
	socklen_t len = 0;
	std::string path;
	int calls = 0;
};

// Records what the resolver built and returns 42, so the caller can see that the callback's result
// is passed through. An abstract name starts with a NUL byte, which is turned back into "@" to
// compare with the text given.
int
seen_cb(void *priv, const struct sockaddr_un *uds)
{
	seen *s = static_cast<seen *>(priv);

	s->calls++;
	s->len = QUS_socklen(uds);
	EXPECT_EQ(AF_UNIX, uds->sun_family);
	if (uds->sun_path[0] == '\0')
		s->path = std::string("@") + (uds->sun_path + 1);
	else
		s->path = uds->sun_path;
	return (42);
}

// A bounded read takes what is already there, on a socket as on a pipe
// (which cannot be asked without blocking the way a socket can), reports
// the end of input and a reset as before, and times out only when nothing
// came.
TEST(QtcpTest, BoundedReadOfWhatIsThere)
{
	int sv[2], pv[2];
	char buf[8];

	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	ASSERT_EQ(0, pipe(pv));
	// Index 0 is read and index 1 written, which suits the pipe's single direction as well as the
	// socket pair. The 5 second limit is not used up: the three bytes already there are returned
	// although the buffer holds eight.
	for (int *p : {sv, pv}) {
		ASSERT_EQ(3, write(p[1], "abc", 3));
		EXPECT_EQ(3, QTCP_read(p[0], buf, sizeof buf, 5.0));
		EXPECT_EQ(0, memcmp(buf, "abc", 3));
		EXPECT_EQ(-2, QTCP_read(p[0], buf, sizeof buf, 0.01));
		close(p[1]);
		EXPECT_EQ(0, QTCP_read(p[0], buf, sizeof buf, 5.0));
		close(p[0]);
	}

	// A peer that resets: an expected failure, not a programming error.
	listener l;
	int fd = QTCP_connect(l.sua, 0);
	ASSERT_GE(fd, 0);
	int afd = accept(l.fd, NULL, NULL);
	ASSERT_GE(afd, 0);
	// Makes the close below send a reset, which the client must see as ECONNRESET.
	EXPECT_EQ(0, QTCP_linger(afd, 1));
	ASSERT_EQ(1, write(fd, "x", 1));
	QTCP_close(&afd);
	struct pollfd pfd = { fd, POLLIN, 0 };
	// Waits for the reset to arrive, so that the read reports it and not a time-out.
	ASSERT_EQ(1, poll(&pfd, 1, 5000));
	errno = 0;
	EXPECT_EQ(-1, QTCP_read(fd, buf, sizeof buf, 5.0));
	EXPECT_EQ(ECONNRESET, errno);
	QTCP_close(&fd);
}

TEST(QusTest, Names)
{
	std::string n107 = "/" + std::string(106, 'x');
	std::string n108 = "/" + std::string(107, 'x');
	std::string a107 = "@" + std::string(106, 'y');
	// Linux has 108 bytes of sun_path, so 107 characters and a terminator are the most that fit. A
	// file path gets the full structure, 2 + 108 = 110. An abstract name is counted exactly, "@"
	// standing for its NUL byte: "@a" gives 2 + 2 = 4, and 107 characters give 109.
	struct {
		std::string name;
		int ret, err;
		const char *text;
		socklen_t len;
	} cases[] = {
		{n107, 42, 0, NULL, 110},
		{a107, 42, 0, NULL, 109},
		{n108, -1, ENAMETOOLONG, "Path too long for a Unix domain socket", 0},
		{"@", -1, EINVAL, "The empty abstract socket name is not supported", 0},
		{"@a", 42, 0, NULL, 4},
		{"/", -1, EINVAL, "Path too short for a Unix domain socket", 0},
		{"/a", 42, 0, NULL, 110},
	};

	for (const auto &c : cases) {
		seen s;
		const char *err = "junk";

		errno = 0;
		EXPECT_EQ(c.ret, QUS_resolver(c.name.c_str(), seen_cb, &s, &err))
		    << c.name;
		if (c.ret < 0) {
			EXPECT_EQ(c.err, errno) << c.name;
			EXPECT_STREQ(c.text, err) << c.name;
			EXPECT_EQ(0, s.calls);
			// Cleared again to show that QUS_connect sets errno itself for the same bad name.
			errno = 0;
			EXPECT_EQ(-1, QUS_connect(c.name.c_str(), 0));
			EXPECT_EQ(c.err, errno) << c.name;
		} else {
			EXPECT_EQ(nullptr, err);
			EXPECT_EQ(1, s.calls);
			EXPECT_EQ(c.len, s.len) << c.name;
			EXPECT_EQ(c.name, s.path);
		}
	}
	const char *err = "junk";
	// Without a callback a good name gives 0, so the call serves as a mere check of the name.
	EXPECT_EQ(0, QUS_resolver("@b", NULL, NULL, &err));
	EXPECT_EQ(nullptr, err);
	// Only the first character counts: "@" qualifies although the resolver refuses it, and "x/"
	// does not.
	EXPECT_TRUE(QUS_is("/x"));
	EXPECT_TRUE(QUS_is("@"));
	EXPECT_FALSE(QUS_is("x/"));
	EXPECT_FALSE(QUS_is(""));
	EXPECT_EQ(-1, QUS_connect(NULL, 0));
}

// Binds and listens on the address it is handed, and passes the descriptor out through priv. It
// returns 0 even on failure, so callers must check the descriptor too.
int
bind_cb(void *priv, const struct sockaddr_un *uds)
{
	const char *err = "junk";
	int fd = QUS_bind(uds, &err);

	if (fd < 0)
		ADD_FAILURE() << err << " " << strerror(errno);
	else if (listen(fd, 4) != 0)
		ADD_FAILURE() << strerror(errno);
	*static_cast<int *>(priv) = fd;
	return (0);
}

TEST(QusTest, StaleFileAndConnect)
{
	char dir[] = "/tmp/test_qus.XXXXXX";
	ASSERT_NE(nullptr, mkdtemp(dir));
	std::string path = std::string(dir) + "/s";
	const char *err;
	int fd = -1, c;

	// The first socket leaves its file behind when closed.
	ASSERT_EQ(0, QUS_resolver(path.c_str(), bind_cb, &fd, &err));
	ASSERT_GE(fd, 0);
	QTCP_close(&fd);
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	ASSERT_TRUE(S_ISSOCK(st.st_mode));
	errno = 0;
	// The file exists but nobody listens behind it, which gives ECONNREFUSED; a missing file would
	// give ENOENT.
	EXPECT_EQ(-1, QUS_connect(path.c_str(), 0));
	EXPECT_EQ(ECONNREFUSED, errno);

	// A plain bind onto an existing file fails with EADDRINUSE, so success here shows that
	// QUS_bind copes with the stale one.
	ASSERT_EQ(0, QUS_resolver(path.c_str(), bind_cb, &fd, &err));
	ASSERT_GE(fd, 0);
	for (int msec : {0, 1000}) {
		c = QUS_connect(path.c_str(), msec);
		ASSERT_GE(c, 0) << msec;
		int a = accept(fd, NULL, NULL);
		ASSERT_GE(a, 0);
		ASSERT_EQ(2, write(a, "hi", 2));
		char buf[4];
		EXPECT_EQ(2, QTCP_read(c, buf, sizeof buf, 1.0));
		QTCP_close(&a);
		QTCP_close(&c);
	}
	QTCP_close(&fd);

	// An abstract name leaves no file and needs no removal.
	std::string abs = "@test_qus." + std::to_string(getpid());
	// The process id in the name keeps test runs at the same time from colliding.
	ASSERT_EQ(0, QUS_resolver(abs.c_str(), bind_cb, &fd, &err));
	ASSERT_GE(fd, 0);
	c = QUS_connect(abs.c_str(), 500);
	EXPECT_GE(c, 0);
	if (c >= 0)
		QTCP_close(&c);
	QTCP_close(&fd);

	// The socket file has to go first, since rmdir removes only an empty directory.
	unlink(path.c_str());
	rmdir(dir);
}

}  // namespace
