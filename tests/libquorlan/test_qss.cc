// Tests for the address resolver, on numeric texts only (no DNS).
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qsa.h"
#include "qss.h"
#include "qtcp.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> addrs;

// Resolver callback that appends each address to the vector behind priv as host and port texts.
// Returning 0 keeps the walk going, so the vector ends up holding every address reported.
int
collect(void *priv, const struct suckaddr *sua)
{
	char abuf[64], pbuf[16];

	QTCP_name(sua, abuf, sizeof abuf, pbuf, sizeof pbuf);
	static_cast<addrs *>(priv)->push_back({abuf, pbuf});
	return (0);
}

TEST(QssTest, Forms)
{
	// A text with several colons and no brackets is all address: "2001:db8::1:2" keeps its ":2"
	// and takes port 85 from the default. Brackets are what let an IPv6 text carry a port. Without
	// either port the result is 0.
	struct {
		const char *text, *def_port, *host, *port;
	} cases[] = {
		{"127.0.0.1", "80", "127.0.0.1", "80"},
		{"127.0.0.1", NULL, "127.0.0.1", "0"},
		{"127.0.0.1:8080", "80", "127.0.0.1", "8080"},
		{"127.0.0.1 8080", "80", "127.0.0.1", "8080"},
		{"192.0.2.9:0", NULL, "192.0.2.9", "0"},
		{"[::1]", "81", "::1", "81"},
		{"[::1]:82", "81", "::1", "82"},
		{"[2001:db8::7] 83", NULL, "2001:db8::7", "83"},
		{"::1", "84", "::1", "84"},
		{"2001:db8::1:2", "85", "2001:db8::1:2", "85"},
		{"[::ffff:192.0.2.3]:86", NULL, "192.0.2.3", "86"},
		{"10.0.0.1:65535", NULL, "10.0.0.1", "65535"},
	};

	for (const auto &c : cases) {
		addrs got;
		// Starting from a non-null value shows that success resets err to null.
		const char *err = "junk";

		EXPECT_EQ(0, QSS_resolver(c.text, c.def_port, collect, &got,
		    &err)) << c.text;
		EXPECT_EQ(nullptr, err) << c.text;
		// This has to stop the test on failure, since got[0] below needs an element.
		ASSERT_EQ(1u, got.size()) << c.text;
		EXPECT_EQ(c.host, got[0].first) << c.text;
		EXPECT_EQ(c.port, got[0].second) << c.text;
	}
}

TEST(QssTest, WildcardGivesBothFamilies)
{
	addrs got;
	const char *err = "junk";

	EXPECT_EQ(0, QSS_resolver(":0", NULL, collect, &got, &err));
	EXPECT_EQ(nullptr, err);
	// Sets make the comparison independent of the order in which the families are reported.
	std::set<std::pair<std::string, std::string>> s(got.begin(),
	    got.end());
	std::set<std::pair<std::string, std::string>> want = {
	    {"0.0.0.0", "0"}, {"::", "0"}};
	EXPECT_EQ(want, s);

	// collect only appends, so the earlier answers must go before counting again.
	got.clear();
	EXPECT_EQ(0, QSS_resolver(":8080", "80", collect, &got, &err));
	EXPECT_EQ(2u, got.size());
	for (const auto &a : got)
		EXPECT_EQ("8080", a.second);
}

TEST(QssTest, Malformed)
{
	const char *texts[] = {
		"[::1", "[::1]x", "[::1]:", "1.2.3.4:99999", "1.2.3.4:123456",
		"1.2.3.4:", "1.2.3.4 ", "1.2.3.4:80 81",
		"1.2.3.4:no-such-service-here",
	};

	for (const char *t : texts) {
		addrs got;
		const char *err = NULL;

		EXPECT_LT(QSS_resolver(t, "80", collect, &got, &err), 0) << t;
		ASSERT_NE(nullptr, err) << t;
		EXPECT_NE('\0', *err) << t;
		EXPECT_TRUE(got.empty()) << t;
	}
	// A bad default port is refused too.
	const char *err = NULL;
	EXPECT_LT(QSS_resolver("127.0.0.1", "70000", NULL, NULL, &err), 0);
	EXPECT_NE(nullptr, err);
}

// Counts calls through priv and returns 77 on the second. The resolver must hand that value back,
// while a text with one address never reaches it and yields 0.
int
stop_at_second(void *priv, const struct suckaddr *sua)
{
	int *n = static_cast<int *>(priv);

	(void)sua;
	return (++*n == 2 ? 77 : 0);
}

TEST(QssTest, FirstNonZeroResultEndsTheWalk)
{
	const char *err;
	int n = 0;

	EXPECT_EQ(77, QSS_resolver(":0", NULL, stop_at_second, &n, &err));
	EXPECT_EQ(2, n);
	// Without this reset the count would go on from 2 to 3.
	n = 0;
	EXPECT_EQ(0, QSS_resolver("127.0.0.1", "1", stop_at_second, &n, &err));
	EXPECT_EQ(1, n);
}

TEST(QssTest, ResolveOneAndFirst)
{
	const int nf = AI_NUMERICHOST | AI_NUMERICSERV;
	unsigned char *m = (unsigned char *)malloc(qsa_suckaddr_len);
	struct suckaddr *s;

	ASSERT_NE(nullptr, m);
	s = QSS_ResolveOne(m, "192.0.2.1", "1234", AF_INET, SOCK_STREAM, nf);
	// With a caller's buffer the result is that same pointer, so m is released by free at the end.
	// With a null buffer the result is a separate object, released by QSA_free.
	ASSERT_EQ((void *)m, s);
	EXPECT_EQ(AF_INET, QSA_Get_Proto(s));
	EXPECT_EQ(1234u, QSA_Port(s));

	// The text's own port wins over the default.
	s = QSS_ResolveOne(NULL, "[2001:db8::2]:99", "1", AF_UNSPEC,
	    SOCK_STREAM, nf);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(AF_INET6, QSA_Get_Proto(s));
	EXPECT_EQ(99u, QSA_Port(s));
	QSA_free(&s);

	// Two addresses: no single answer, and dst stays as it was.
	memset(m, 0xee, qsa_suckaddr_len);
	EXPECT_EQ(nullptr, QSS_ResolveOne(m, ":0", NULL, AF_UNSPEC,
	    SOCK_STREAM, AI_PASSIVE));
	for (size_t i = 0; i < qsa_suckaddr_len; i++)
		ASSERT_EQ(0xee, m[i]);
	// The same text that ResolveOne refuses is accepted here, because the first address is enough.
	// Which family comes first is left open, so only the port is checked.
	s = QSS_ResolveFirst(m, ":0", NULL, AF_UNSPEC, SOCK_STREAM,
	    AI_PASSIVE);
	ASSERT_EQ((void *)m, s);
	EXPECT_EQ(0u, QSA_Port(s));

	// The wrong family, or a name where only numbers are allowed.
	EXPECT_EQ(nullptr, QSS_ResolveOne(NULL, "192.0.2.1", "80", AF_INET6,
	    SOCK_STREAM, nf));
	EXPECT_EQ(nullptr, QSS_ResolveOne(NULL, "localhost", "80", AF_INET,
	    SOCK_STREAM, nf));
	EXPECT_EQ(nullptr, QSS_ResolveFirst(NULL, "[::1", "80", AF_UNSPEC,
	    SOCK_STREAM, nf));
	free(m);
}

// The resolver's answers are what sockets bind to; ::1 may be missing.
TEST(QssTest, ListenOnIpv6Loopback)
{
	const char *err;
	char abuf[64], pbuf[16];
	int fd;

	fd = QTCP_listen_on("[::1]:0", NULL, 4, &err);
	if (fd < 0)
		GTEST_SKIP() << "no ::1 here: " << err;
	QTCP_myname(fd, abuf, sizeof abuf, pbuf, sizeof pbuf);
	EXPECT_STREQ("::1", abuf);
	// The port is copied out because pbuf is reused for the peer's name below.
	std::string p = pbuf;
	// No accept is needed: the kernel completes the handshake into the listen queue.
	int c = QTCP_open("::1", p.c_str(), 1.0, &err);
	ASSERT_GE(c, 0) << err;
	QTCP_hisname(c, abuf, sizeof abuf, pbuf, sizeof pbuf);
	EXPECT_STREQ("::1", abuf);
	EXPECT_EQ(p, pbuf);
	QTCP_close(&c);
	QTCP_close(&fd);
}

}  // namespace
