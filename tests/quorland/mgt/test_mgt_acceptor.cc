// The manager's listening sockets as the worker inherits them: what -a binds
// (checked through the system's own view of each descriptor), the endpoint
// of a port-0 socket, names and protocols, Unix-domain permissions, and the
// rebinding after a worker is gone.  Argument errors are in the e2e table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qmgt.h"
#include "qqueue.h"
#include "qsa.h"
#include "qsb.h"
#include "qses.h"

#include "mgt/mgt.h"
#include "tmpdir.h"

namespace {

// What the manager's start-up has done before the first -a.
void
mgr_init(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	heritage.mgt_pid = (long)getpid();
	mgt_BuildQident();
	QTAILQ_INIT(&heritage.socks);
	XPORT_Init();
	QJ_Init("none");
	QSA_Init();
}

// The sockets MAC_Arg appended after the first n.
std::vector<struct listen_sock *>
socks_after(size_t n)
{
	std::vector<struct listen_sock *> v;
	struct listen_sock *ls;
	size_t i = 0;

	QTAILQ_FOREACH(ls, &heritage.socks, list)
		if (i++ >= n)
			v.push_back(ls);
	return (v);
}

size_t
nsocks(void)
{
	return (socks_after(0).size());
}

// Forgets the sockets a test added, so that a later reopen in the same
// process does not look for files that test has removed.
struct sock_scope {
	size_t n = nsocks();
	~sock_scope()
	{
		for (auto *ls : socks_after(n)) {
			QTAILQ_REMOVE(&heritage.socks, ls, list);
			if (ls->sock >= 0)
				close(ls->sock);
			ls->sock = -1;
		}
	}
};

struct sysname {
	int		family;
	std::string	host;
	unsigned	port;
};

// The local address as the kernel reports it, without our helpers.
sysname
kernel_name(int fd)
{
	struct sockaddr_storage ss;
	socklen_t sl = sizeof ss;
	char buf[INET6_ADDRSTRLEN];
	sysname r = { -1, "", 0 };

	if (getsockname(fd, (struct sockaddr *)&ss, &sl))
		return (r);
	r.family = ss.ss_family;
	if (ss.ss_family == AF_INET) {
		auto *s4 = (struct sockaddr_in *)&ss;
		inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
		r.host = buf;
		r.port = ntohs(s4->sin_port);
	} else if (ss.ss_family == AF_INET6) {
		auto *s6 = (struct sockaddr_in6 *)&ss;
		inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
		r.host = buf;
		r.port = ntohs(s6->sin6_port);
	}
	return (r);
}

int
sockopt(int fd, int level, int opt)
{
	int v = -1;
	socklen_t l = sizeof v;

	if (getsockopt(fd, level, opt, &v, &l))
		return (-1);
	return (v);
}

bool
have_ipv6_loopback(void)
{
	struct sockaddr_in6 s6 = {};
	int fd, r;

	fd = socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return (false);
	s6.sin6_family = AF_INET6;
	s6.sin6_addr = in6addr_loopback;
	r = bind(fd, (struct sockaddr *)&s6, sizeof s6);
	close(fd);
	return (r == 0);
}

int
connect_tcp4(unsigned port)
{
	struct sockaddr_in s4 = {};
	int fd;

	fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return (-1);
	s4.sin_family = AF_INET;
	s4.sin_port = htons((uint16_t)port);
	s4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, (struct sockaddr *)&s4, sizeof s4)) {
		int e = errno;
		close(fd);
		errno = e;
		return (-1);
	}
	return (fd);
}

struct scoped_dir {
	std::string path = tmpdir("qmac");
	~scoped_dir() { rm_rf(path); }
};

TEST(MgtAcceptor, PortZeroTakesTheBoundAddressAsEndpoint)
{
	mgr_init();

	struct {
		const char	*arg;
		int		family;
		const char	*host;
		const char	*fmt;
	} rows[] = {
		{ "127.0.0.1:0",	AF_INET,	"127.0.0.1",	"%s:%u" },
		{ "[::1]:0",		AF_INET6,	"::1",		"[%s]:%u" },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.arg);
		if (r.family == AF_INET6 && !have_ipv6_loopback())
			continue;
		size_t n = nsocks();
		MAC_Arg(r.arg);
		auto v = socks_after(n);
		ASSERT_EQ(v.size(), 1u);
		struct listen_sock *ls = v[0];
		ASSERT_EQ(ls->magic, LISTEN_SOCK_MAGIC);
		EXPECT_EQ(ls->uds, 0);
		ASSERT_GT(ls->sock, 2);

		sysname k = kernel_name(ls->sock);
		EXPECT_EQ(k.family, r.family);
		EXPECT_EQ(k.host, r.host);
		ASSERT_NE(k.port, 0u);
		char want[128];
		snprintf(want, sizeof want, r.fmt, r.host, k.port);
		EXPECT_STREQ(ls->endpoint, want);
		EXPECT_EQ(QSA_Port(ls->addr), k.port);
		EXPECT_EQ(QSA_Get_Proto(ls->addr), r.family);

		// Bound for the worker, which listens itself.
		EXPECT_EQ(sockopt(ls->sock, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
		EXPECT_EQ(sockopt(ls->sock, SOL_SOCKET, SO_ACCEPTCONN), 0);
		EXPECT_EQ(ls->conn_heritage, nullptr);
		EXPECT_EQ(ls->test_heritage, 0u);
	}
}

TEST(MgtAcceptor, WildcardGivesOneSocketPerFamilyUnderOneName)
{
	mgr_init();
	size_t n = nsocks();
	MAC_Arg(":0");
	auto v = socks_after(n);
	ASSERT_GE(v.size(), 1u);
	ASSERT_LE(v.size(), 2u);
	for (auto *ls : v) {
		sysname k = kernel_name(ls->sock);
		char want[128];
		if (k.family == AF_INET6) {
			EXPECT_EQ(k.host, "::");
			// The v4 socket has the v4 side to itself.
			EXPECT_EQ(sockopt(ls->sock, IPPROTO_IPV6, IPV6_V6ONLY), 1);
			snprintf(want, sizeof want, "[::]:%u", k.port);
		} else {
			EXPECT_EQ(k.family, AF_INET);
			EXPECT_EQ(k.host, "0.0.0.0");
			snprintf(want, sizeof want, "0.0.0.0:%u", k.port);
		}
		EXPECT_STREQ(ls->endpoint, want);
		EXPECT_STREQ(ls->name, v[0]->name);
	}
	if (have_ipv6_loopback()) {
		EXPECT_EQ(v.size(), 2u);
	}
}

TEST(MgtAcceptor, NamesAndProtocols)
{
	mgr_init();
	size_t n = nsocks();
	unsigned base;

	MAC_Arg("127.0.0.1:0");
	MAC_Arg("front=127.0.0.1:0,proxy");
	MAC_Arg("127.0.0.1:0,PROXY");
	MAC_Arg("back=127.0.0.1:0,http");
	MAC_Arg("127.0.0.1:0");
	auto v = socks_after(n);
	ASSERT_EQ(v.size(), 5u);

	ASSERT_EQ(sscanf(v[0]->name, "a%u", &base), 1);
	// A named argument takes no number from the automatic names.
	const std::string want_names[] = {
		"a" + std::to_string(base), "front",
		"a" + std::to_string(base + 1), "back",
		"a" + std::to_string(base + 2),
	};
	const char *want_xport[] = { "HTTP", "PROXY", "PROXY", "HTTP", "HTTP" };
	for (size_t i = 0; i < v.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(v[i]->name, want_names[i]);
		ASSERT_NE(v[i]->transport, nullptr);
		EXPECT_EQ(v[i]->transport->magic, TRANSPORT_MAGIC);
		EXPECT_STREQ(v[i]->transport->proto_ident, want_xport[i]);
		EXPECT_EQ(v[i]->perms, nullptr);
	}
}

TEST(MgtAcceptor, UnixSocketsAndTheirPermissions)
{
	mgr_init();
	scoped_dir d;
	sock_scope ss;
	mode_t old = umask(022);

	struct {
		std::string	arg;
		std::string	path;
		mode_t		mode;		// expected permission bits
		bool		owner;		// nobody/nogroup asked for
	} rows[] = {
		// Without permissions the file is as bind made it.
		{ d.path + "/plain", d.path + "/plain", 0755, false },
		{ d.path + "/m1,mode=640", d.path + "/m1", 0640, false },
		{ d.path + "/m2,mode=777", d.path + "/m2", 0777, false },
		{ d.path + "/m3,m=0777", d.path + "/m3", 0777, false },
		{ d.path + "/m4,mo=1", d.path + "/m4", 0001, false },
		{ "u=" + d.path + "/o,u=nobody,g=nogroup,mode=600",
		    d.path + "/o", 0600, true },
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.arg);
		if (r.owner && (geteuid() != 0 || getpwnam("nobody") == nullptr ||
		    getgrnam("nogroup") == nullptr))
			continue;
		size_t n = nsocks();
		heritage.min_qcl_version = 40;
		MAC_Arg(r.arg.c_str());
		auto v = socks_after(n);
		ASSERT_EQ(v.size(), 1u);
		struct listen_sock *ls = v[0];
		EXPECT_EQ(ls->uds, 1);
		EXPECT_EQ(ls->endpoint, r.path);
		EXPECT_EQ(QSA_Compare(ls->addr, bogo_ip), 0);
		EXPECT_EQ(heritage.min_qcl_version, 41u);
		EXPECT_EQ(ls->perms == nullptr,
		    r.arg.find(',') == std::string::npos);

		struct stat st;
		ASSERT_EQ(stat(r.path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, r.mode);
		if (r.owner) {
			EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
			EXPECT_EQ(st.st_gid, getgrnam("nogroup")->gr_gid);
			EXPECT_STREQ(ls->name, "u");
		}
		struct sockaddr_un sun = {};
		socklen_t sl = sizeof sun;
		ASSERT_EQ(getsockname(ls->sock, (struct sockaddr *)&sun, &sl), 0);
		EXPECT_EQ(sun.sun_family, AF_UNIX);
		EXPECT_STREQ(sun.sun_path, r.path.c_str());
	}

	// An abstract name: no file, and a later language version all the
	// same; a version already above stays.
	std::string abs = "@qmac-test-" + std::to_string(getpid());
	size_t n = nsocks();
	heritage.min_qcl_version = 42;
	MAC_Arg(abs.c_str());
	auto v = socks_after(n);
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0]->uds, 1);
	EXPECT_EQ(heritage.min_qcl_version, 42u);
	struct sockaddr_un sun = {};
	socklen_t sl = sizeof sun;
	ASSERT_EQ(getsockname(v[0]->sock, (struct sockaddr *)&sun, &sl), 0);
	EXPECT_EQ(sun.sun_path[0], '\0');
	EXPECT_EQ(std::string(sun.sun_path + 1, sl - offsetof(struct
	    sockaddr_un, sun_path) - 1), abs.substr(1));

	// A TCP address leaves the language version alone.
	heritage.min_qcl_version = 40;
	MAC_Arg("127.0.0.1:0");
	EXPECT_EQ(heritage.min_qcl_version, 40u);
	umask(old);
}

TEST(MgtAcceptor, ReopenBindsFreshSocketsOnTheSameAddresses)
{
	mgr_init();
	scoped_dir d;
	sock_scope ss;
	std::string path = d.path + "/s";
	size_t n = nsocks();

	MAC_Arg("127.0.0.1:0");
	MAC_Arg((path + ",mode=640").c_str());
	auto v = socks_after(n);
	ASSERT_EQ(v.size(), 2u);
	struct listen_sock *tcp = v[0], *uds = v[1];
	unsigned port = kernel_name(tcp->sock).port;

	// A worker listened on them and a client is queued.
	ASSERT_EQ(listen(tcp->sock, 8), 0);
	ASSERT_EQ(listen(uds->sock, 8), 0);
	int c = connect_tcp4(port);
	ASSERT_GE(c, 0);
	ASSERT_EQ(chmod(path.c_str(), 0600), 0);

	EXPECT_EQ(MAC_reopen_sockets(), 0);

	// Bound again to the same address, and nobody listens yet.
	EXPECT_EQ(kernel_name(tcp->sock).port, port);
	EXPECT_STREQ(tcp->endpoint, ("127.0.0.1:" + std::to_string(port)).c_str());
	EXPECT_EQ(sockopt(tcp->sock, SOL_SOCKET, SO_ACCEPTCONN), 0);
	EXPECT_EQ(sockopt(uds->sock, SOL_SOCKET, SO_ACCEPTCONN), 0);
	EXPECT_EQ(connect_tcp4(port), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
	// The queued client went with the old socket.
	char b;
	EXPECT_LE(read(c, &b, 1), 0);
	close(c);

	// The new file got its mode again.
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 0777, 0640u);

	// The next worker can listen and accept.
	ASSERT_EQ(listen(tcp->sock, 8), 0);
	c = connect_tcp4(port);
	ASSERT_GE(c, 0);
	int a = accept(tcp->sock, nullptr, nullptr);
	EXPECT_GE(a, 0);
	close(a);
	close(c);
}

TEST(MgtAcceptor, ReopenFailureIsLoggedAndTheRestStillRebound)
{
	mgr_init();
	scoped_dir d;
	sock_scope ss;
	std::string sub = d.path + "/gone";
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	std::string path = sub + "/s";
	size_t n = nsocks();

	MAC_Arg(path.c_str());
	MAC_Arg("127.0.0.1:0");
	auto v = socks_after(n);
	ASSERT_EQ(v.size(), 2u);
	unsigned port = kernel_name(v[1]->sock).port;
	ASSERT_EQ(listen(v[1]->sock, 8), 0);

	ASSERT_EQ(unlink(path.c_str()), 0);
	ASSERT_EQ(rmdir(sub.c_str()), 0);

	testing::internal::CaptureStderr();
	int e = MAC_reopen_sockets();
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(e, ENOENT);
	EXPECT_EQ(err, "Error: Could not reopen listen socket " + path +
	    ": No such file or directory\n");
	EXPECT_EQ(v[0]->sock, -1);
	EXPECT_EQ(kernel_name(v[1]->sock).port, port);
	EXPECT_EQ(sockopt(v[1]->sock, SOL_SOCKET, SO_ACCEPTCONN), 0);

	// Once the directory is back, the next attempt succeeds.
	ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
	EXPECT_EQ(MAC_reopen_sockets(), 0);
	EXPECT_GT(v[0]->sock, 2);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

} // namespace
