// Tests for the socket-address object: building, comparing and inspecting.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qsa.h"

namespace {

// Builds address objects from system socket addresses, raw bytes and live sockets, then checks
// their family, port, address bytes and equality. QSA_Init runs once before the tests, which go on
// to use the shared bogo_ip and bogo_ip6 objects. The v4 and v6 helpers supply the system
// structures used as input and as reference. Objects the library allocated go back through
// QSA_free, while those built in a test's own memory are released with that memory. Bad input that
// a caller may meet returns null, and misuse ends the process, which the death tests check.
class QsaTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { QSA_Init(); }
};

sockaddr_in6
v6(const char *ip, unsigned port)
{
	sockaddr_in6 sa;

	// Clearing the whole structure fixes the fields not set here, such as flow label and scope, so
	// that later byte comparisons are meaningful.
	memset(&sa, 0, sizeof sa);
	sa.sin6_family = AF_INET6;
	sa.sin6_port = htons(port);
	EXPECT_EQ(1, inet_pton(AF_INET6, ip, &sa.sin6_addr));
	return (sa);
}

sockaddr_in
v4(const char *ip, unsigned port)
{
	sockaddr_in sa;

	memset(&sa, 0, sizeof sa);
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	EXPECT_EQ(1, inet_pton(AF_INET, ip, &sa.sin_addr));
	return (sa);
}

TEST_F(QsaTest, PlaceholdersAndFap)
{
	struct suckaddr *s;
	const unsigned char *p;

	ASSERT_NE(nullptr, bogo_ip);
	ASSERT_NE(nullptr, bogo_ip6);
	EXPECT_EQ(AF_INET, QSA_Get_Proto(bogo_ip));
	EXPECT_EQ(AF_INET6, QSA_Get_Proto(bogo_ip6));
	EXPECT_EQ(0u, QSA_Port(bogo_ip6));

	// Family 2 with neither address nor port is the any-address.
	s = QSA_BuildFAP(NULL, AF_INET, NULL, 0, NULL, 0);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(0, QSA_Compare(s, bogo_ip));
	QSA_free(&s);
	// Freeing takes the address of the pointer and sets it to null.
	EXPECT_EQ(nullptr, s);

	// The port bytes are in network order: 0x1f90 is 31 * 256 + 144 = 8080, which QSA_Port returns
	// as an ordinary number.
	const unsigned char a4[4] = {192, 0, 2, 7}, port[2] = {0x1f, 0x90};
	s = QSA_BuildFAP(NULL, AF_INET, a4, 4, port, 2);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(8080u, QSA_Port(s));
	EXPECT_EQ(AF_INET, QSA_GetPtr(s, &p));
	EXPECT_EQ(0, memcmp(p, a4, 4));
	sockaddr_in ref = v4("192.0.2.7", 8080);
	socklen_t sl = 0;
	const sockaddr *sa = QSA_Get_Sockaddr(s, &sl);
	ASSERT_NE(nullptr, sa);
	EXPECT_EQ(sizeof ref, sl);
	// The comparison covers the padding of sockaddr_in too, so the builder has to leave the bytes
	// it was not given at zero.
	EXPECT_EQ(0, memcmp(sa, &ref, sizeof ref));
	QSA_free(&s);

	const unsigned char a16[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
	    0, 0, 0, 0, 0, 0, 0, 1};
	s = QSA_BuildFAP(NULL, AF_INET6, a16, 16, port, 2);
	ASSERT_NE(nullptr, s);
	sockaddr_in6 ref6 = v6("2001:db8::1", 8080);
	sa = QSA_Get_Sockaddr(s, &sl);
	ASSERT_NE(nullptr, sa);
	EXPECT_EQ(sizeof ref6, sl);
	EXPECT_EQ(0, memcmp(sa, &ref6, sizeof ref6));
	QSA_free(&s);
}

TEST_F(QsaTest, FapRefusals)
{
	const unsigned char a[16] = {0}, port[4] = {0};
	// An address must be exactly 4 or 16 bytes for its family, and a port, when given, exactly 2.
	// An unsupported family is reported as such whatever the lengths are.
	struct {
		int family;
		unsigned alen, plen;
		int err;
	} cases[] = {
		{AF_INET, 16, 0, EINVAL},
		{AF_INET, 4, 4, EINVAL},
		{AF_INET, 3, 2, EINVAL},
		{AF_INET6, 4, 0, EINVAL},
		{AF_INET6, 16, 1, EINVAL},
		{AF_UNIX, 0, 0, EAFNOSUPPORT},
		{AF_UNIX, 16, 2, EAFNOSUPPORT},
		{12345, 4, 2, EAFNOSUPPORT},
	};
	for (const auto &c : cases) {
		// Cleared so that the value left by the previous case cannot satisfy this one.
		errno = 0;
		EXPECT_EQ(nullptr, QSA_BuildFAP(NULL, c.family, a, c.alen,
		    port, c.plen)) << c.family << " " << c.alen << " " << c.plen;
		EXPECT_EQ(c.err, errno) << c.family << " " << c.alen;
	}
}

TEST_F(QsaTest, BuildRefusesWrongLength)
{
	sockaddr_in s4 = v4("127.0.0.1", 1);
	sockaddr_in6 s6 = v6("::1", 1);
	sockaddr_un su;

	memset(&su, 0, sizeof su);
	su.sun_family = AF_UNIX;
	EXPECT_EQ(nullptr, QSA_Malloc((sockaddr *)&s4, sizeof s4 - 1));
	// A length that is right for the other family is refused as well, so family and size have to
	// agree.
	EXPECT_EQ(nullptr, QSA_Malloc((sockaddr *)&s4, sizeof s6));
	EXPECT_EQ(nullptr, QSA_Malloc((sockaddr *)&s6, sizeof s4));
	EXPECT_EQ(nullptr, QSA_Malloc((sockaddr *)&su, 16));
	// At 16 bytes a Unix-domain address is merely refused, but at its full size it is a failed
	// check that ends the process.
	EXPECT_DEATH(QSA_Malloc((sockaddr *)&su, sizeof su),
	    "QSA protocol vs. size");
}

TEST_F(QsaTest, Comparisons)
{
	// The same address with ports 80 and 81: QSA_Compare tells them apart, while QSA_Compare_IP
	// looks at the address alone.
	sockaddr_in6 a = v6("2001:db8::5", 80), b = v6("2001:db8::5", 81);
	sockaddr_in c = v4("192.0.2.5", 80);
	struct suckaddr *sa, *sa2, *sb, *sc, *cl;

	sa = QSA_Malloc((sockaddr *)&a, sizeof a);
	sa2 = QSA_Malloc((sockaddr *)&a, sizeof a);
	sb = QSA_Malloc((sockaddr *)&b, sizeof b);
	sc = QSA_Malloc((sockaddr *)&c, sizeof c);
	ASSERT_TRUE(sa && sa2 && sb && sc);
	EXPECT_EQ(0, QSA_Compare(sa, sa2));
	EXPECT_EQ(0, QSA_Compare_IP(sa, sa2));
	EXPECT_NE(0, QSA_Compare(sa, sb));
	EXPECT_EQ(0, QSA_Compare_IP(sa, sb));
	// Different families give -1 in either argument order.
	EXPECT_EQ(-1, QSA_Compare_IP(sa, sc));
	EXPECT_EQ(-1, QSA_Compare_IP(sc, sa));
	EXPECT_EQ(-1, QSA_Compare_IP(sc, bogo_ip6));

	cl = QSA_Clone(sb);
	EXPECT_EQ(0, QSA_Compare(cl, sb));
	EXPECT_EQ(81u, QSA_Port(cl));
	EXPECT_EQ(1, QSA_Sane(cl));
	EXPECT_EQ(0, QSA_Sane(NULL));
	QSA_free(&cl);
	QSA_free(&sa);
	QSA_free(&sa2);
	QSA_free(&sb);
	QSA_free(&sc);

	const unsigned char *p = (const unsigned char *)"x";
	EXPECT_EQ(-1, QSA_GetPtr(NULL, &p));
	// With a null object the output pointer is left as it was, unlike the Unix-domain case further
	// down, where it is set to null.
	EXPECT_STREQ("x", (const char *)p);
}

// Equal addresses are equal bytes even in reused, dirty memory, because
// connection-pool keys hash the raw object.
TEST_F(QsaTest, DirtyMemoryGivesEqualBytes)
{
	unsigned char *m1 = (unsigned char *)malloc(qsa_suckaddr_len);
	unsigned char *m2 = (unsigned char *)malloc(qsa_suckaddr_len);
	sockaddr_in6 a = v6("fe80::1", 443);

	ASSERT_TRUE(m1 && m2);
	// The two fill patterns are bitwise complements, so a byte the builder failed to write would
	// differ between the blocks.
	memset(m1, 0xa5, qsa_suckaddr_len);
	memset(m2, 0x5a, qsa_suckaddr_len);
	ASSERT_EQ((void *)m1, QSA_Build(m1, (sockaddr *)&a, sizeof a));
	ASSERT_EQ((void *)m2, QSA_Build(m2, (sockaddr *)&a, sizeof a));
	EXPECT_EQ(0, memcmp(m1, m2, qsa_suckaddr_len));

	const unsigned char a4[4] = {10, 1, 2, 3}, pt[2] = {0, 80};
	// The same check for the other builder, again with opposite bits in the two blocks.
	memset(m1, 0xff, qsa_suckaddr_len);
	memset(m2, 0x00, qsa_suckaddr_len);
	ASSERT_NE(nullptr, QSA_BuildFAP(m1, AF_INET, a4, 4, pt, 2));
	ASSERT_NE(nullptr, QSA_BuildFAP(m2, AF_INET, a4, 4, pt, 2));
	EXPECT_EQ(0, memcmp(m1, m2, qsa_suckaddr_len));
	free(m1);
	free(m2);
}

TEST_F(QsaTest, SocketNames)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	unsigned char *m = (unsigned char *)malloc(qsa_suckaddr_len);
	// Port 0 lets the kernel choose a free port at bind, which is why the port read back must be
	// non-zero.
	sockaddr_in a = v4("127.0.0.1", 0);
	struct suckaddr *s;

	ASSERT_GE(fd, 0);
	ASSERT_EQ(0, bind(fd, (sockaddr *)&a, sizeof a));
	errno = 0;
	// Even a length larger than the object is refused, with EINVAL.
	EXPECT_EQ(nullptr, QSA_getsockname(fd, m, qsa_suckaddr_len + 1));
	EXPECT_EQ(EINVAL, errno);
	s = QSA_getsockname(fd, m, qsa_suckaddr_len);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(AF_INET, QSA_Get_Proto(s));
	EXPECT_NE(0u, QSA_Port(s));
	// Unconnected: no peer, and the object stays a zeroed, valid one.
	errno = 0;
	EXPECT_EQ(nullptr, QSA_getpeername(fd, m, qsa_suckaddr_len));
	EXPECT_EQ(ENOTCONN, errno);
	// The failed call left family 0, and reading it still passes the magic check.
	EXPECT_EQ(0, QSA_Get_Proto((struct suckaddr *)m));
	close(fd);

	// A Unix-domain object is sane but hands out no system address.
	int sv[2];
	// A socket pair gives a Unix-domain socket without creating a path in the file system.
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	s = QSA_getsockname(sv[0], m, qsa_suckaddr_len);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(AF_UNIX, QSA_Get_Proto(s));
	EXPECT_EQ(1, QSA_Sane(s));
	socklen_t sl = 0;
	EXPECT_EQ(nullptr, QSA_Get_Sockaddr(s, &sl));
	// Starts out non-null, so the null seen afterwards must come from the call.
	const unsigned char *p = m;
	EXPECT_EQ(-1, QSA_GetPtr(s, &p));
	EXPECT_EQ(nullptr, p);
	EXPECT_EQ(0u, QSA_Port(s));
	close(sv[0]);
	close(sv[1]);
	free(m);
}

TEST_F(QsaTest, MisuseIsFatal)
{
	unsigned char junk[64];

	// A repeated filler byte cannot form a valid object, so the calls below must stop at their
	// check on it and not read an address from it.
	memset(junk, 0x11, sizeof junk);
	EXPECT_DEATH(QSA_Clone((struct suckaddr *)junk), "QSA_Sane");
	EXPECT_DEATH(QSA_Compare_IP(bogo_ip, (struct suckaddr *)junk),
	    "QSA_Sane");
	EXPECT_DEATH(QSA_Get_Proto((struct suckaddr *)junk), "magic");
	EXPECT_DEATH(QSA_Build(NULL, NULL, 16), "sa");
}

}  // namespace
