// The variables of the client's connection: the session's time-outs and
// id, the client's, server's, local and remote addresses, the identity and
// the listen socket, read and written as compiled code does.
#include <arpa/inet.h>
#include <math.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qmgt.h"
#include "qrt_vars.h"
#include "qsa.h"
#include "qses.h"

#include "support/heap_count.h"
#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"

namespace {

// Puts a session without a socket behind a request's context and gives it four different
// addresses, so that the variables can be called directly. A time-out is read from the session
// when it holds a number and from the parameters when it is NAN, which is how SetUp leaves it. The
// addresses lie in the session's workspace, so that is set up before set_addr() reserves room
// there. Failures are read from the request's log through failure(), which the tests call after a
// write that may be refused.
class Conn : public ::testing::Test {
protected:
	qrt_env env;
	alignas(8) char sws_mem[2048];
	struct listen_sock ls;
	struct qrt_ctx ctx;

	void SetUp() override {
		qcl_env_init();
		WS_Init(env.sp.ws, "ses", sws_mem, sizeof sws_mem);
		// No socket is open in most tests, and writing the time-outs still has to succeed.
		// IdleSendTimeoutReachesTheSocket puts a real descriptor here and sets it back to -1.
		env.sp.fd = -1;
		env.sp.qxid.qxid = QXID_CLIENTMARKER | 4711;
		env.sp.timeout_idle = NAN;
		env.sp.timeout_linger = NAN;
		env.sp.send_timeout = NAN;
		env.sp.idle_send_timeout = NAN;
		// The slots have to read as unset before set_addr() fills four of them and the client's
		// address is added as text.
		for (unsigned u = 0; u < SA_LAST; u++)
			env.sp.sattr[u] = SESS_ATTR_UNSET;
		set_addr(SA_REMOTE_ADDR, "192.0.2.1", 40000);
		set_addr(SA_LOCAL_ADDR, "192.0.2.2", 80);
		set_addr(SA_CLIENT_ADDR, "198.51.100.7", 40001);
		set_addr(SA_SERVER_ADDR, "203.0.113.9", 443);
		ASSERT_EQ(1, SES_Set_String_Attr(&env.sp, SA_CLIENT_IP,
		    "198.51.100.7"));
		memset(&ls, 0, sizeof ls);
		ls.magic = LISTEN_SOCK_MAGIC;
		ls.endpoint = const_cast<char *>("192.0.2.2:80");
		ls.name = "a0";
		env.sp.listen_sock = &ls;
		// The values expected whenever the session has none of its own. They are global, so they
		// are written again for each test.
		qsl_test_params.timeout_idle = 5;
		qsl_test_params.timeout_linger = 0.05;
		qsl_test_params.send_timeout = 600;
		qsl_test_params.idle_send_timeout = 60;
		ctx = env.req_ctx();
	}

	// Reserves the room for one address in the session and then builds the address in it, with IP
	// and port both in network byte order. It returns void because ASSERT_ leaves the function it
	// stands in; a failure here ends this call and is recorded, but does not by itself stop SetUp.
	void set_addr(enum sess_attr a, const char *ip, uint16_t port) {
		unsigned char b[4];
		uint16_t p = htons(port);
		struct suckaddr *sa = nullptr;
		unsigned sz = 0;
		int r = 0;

		ASSERT_EQ(1, inet_pton(AF_INET, ip, b));
		switch (a) {
		case SA_REMOTE_ADDR:
			r = SES_Reserve_remote_addr(&env.sp, &sa, &sz); break;
		case SA_LOCAL_ADDR:
			r = SES_Reserve_local_addr(&env.sp, &sa, &sz); break;
		case SA_CLIENT_ADDR:
			r = SES_Reserve_client_addr(&env.sp, &sa, &sz); break;
		case SA_SERVER_ADDR:
			r = SES_Reserve_server_addr(&env.sp, &sa, &sz); break;
		default: FAIL();
		}
		ASSERT_EQ(1, r);
		ASSERT_NE(nullptr, QSA_BuildFAP(sa, AF_INET, b, 4, &p, 2));
	}

	std::string ip(QCL_IP a) {
		// The text has no port, so AddressesOfEachEnd checks the client's port separately.
		const char *s = QRT_IP_string(&ctx, a);
		return (s != nullptr ? s : "(null)");
	}

	// The message of the call's failure, "" when it did not fail.
	std::string failure() {
		return (qrt_failure(&env.qpi, env.req->qsl));
	}
};

TEST_F(Conn, AddressesOfEachEnd)
{
	EXPECT_EQ("198.51.100.7", ip(QRT_r_client_ip(&ctx)));
	EXPECT_EQ("203.0.113.9", ip(QRT_r_server_ip(&ctx)));
	EXPECT_EQ("192.0.2.2", ip(QRT_r_local_ip(&ctx)));
	EXPECT_EQ("192.0.2.1", ip(QRT_r_remote_ip(&ctx)));
	// The client's port differs by one from the remote end's 40000, so taking the wrong end would
	// show here as well.
	EXPECT_EQ(40001u, QSA_Port(QRT_r_client_ip(&ctx)));
	EXPECT_STREQ("192.0.2.2:80", QRT_r_local_endpoint(&ctx));
	EXPECT_STREQ("a0", QRT_r_local_socket(&ctx));
	// The id reads without the client marker that SetUp put into it.
	EXPECT_EQ(4711, QRT_r_sess_xid(&ctx));
	EXPECT_EQ("", failure());
}

TEST_F(Conn, ServerNames)
{
	char host[256];

	ASSERT_EQ(0, gethostname(host, sizeof host));
	EXPECT_STREQ(host, QRT_r_server_hostname(&ctx));
	// The identity is a global that other tests share, so it is put back at the end. The checks in
	// between use EXPECT, which carries on after a failure and so reaches that line.
	char *was = heritage.identity;
	heritage.identity = const_cast<char *>("edge-7");
	EXPECT_STREQ("edge-7", QRT_r_server_identity(&ctx));
	heritage.identity = nullptr;
	EXPECT_STREQ(host, QRT_r_server_identity(&ctx));
	heritage.identity = was;
	// Without a session, as in qcl_init.
	struct qrt_ctx c = ctx;
	// The host name must be readable with neither session nor request in the context.
	c.sp = nullptr;
	c.req = nullptr;
	EXPECT_STREQ(host, QRT_r_server_hostname(&c));
}

TEST_F(Conn, ClientIdentityDefaultsToTheAddress)
{
	// The null part in the middle is left out, so the prefix and the parts give "id:abcd".
	static const char *p_ab[] = { "ab", nullptr, "cd" };
	struct strands s_ab = { 3, p_ab };

	EXPECT_STREQ("198.51.100.7", QRT_r_client_identity(&ctx));
	QRT_l_client_identity(&ctx, "id:", &s_ab);
	EXPECT_EQ("", failure());
	EXPECT_STREQ("id:abcd", QRT_r_client_identity(&ctx));
	EXPECT_TRUE(WS_Allocated(env.req->ws, env.req->client_identity, -1));

	// A fetch reads its own copy, and the address without one.
	struct qrt_ctx b = ctx;
	// Without a request the context is that of a fetch, and the identity comes from bo. The one
	// written to the request above must not show through.
	b.req = nullptr;
	b.bo = env.bo.get();
	env.bo->client_identity = "copied";
	EXPECT_STREQ("copied", QRT_r_client_identity(&b));
	env.bo->client_identity = nullptr;
	EXPECT_STREQ("198.51.100.7", QRT_r_client_identity(&b));
}

TEST_F(Conn, ClientIdentityOverflowKeepsTheOldOne)
{
	static const char *p_ok[] = { "kept" };
	struct strands s_ok = { 1, p_ok };
	// Too long for what the request's workspace can hold, so the write has to fail for lack of
	// room.
	std::string big(env.WSLEN, 'x');
	const char *p_big[] = { big.c_str() };
	struct strands s_big = { 1, p_big };

	QRT_l_client_identity(&ctx, nullptr, &s_ok);
	// Checked between the two writes, so that the overflow seen next belongs to the second. After
	// that the identity must still be the whole old text, not a cut-off new one.
	EXPECT_FALSE(WS_Overflowed(env.req->ws));
	QRT_l_client_identity(&ctx, nullptr, &s_big);
	EXPECT_TRUE(WS_Overflowed(env.req->ws));
	EXPECT_STREQ("kept", QRT_r_client_identity(&ctx));
}

TEST_F(Conn, SessionTimeouts)
{
	using rd_f = QCL_DURATION (const struct qrt_ctx *);
	using wr_f = void (const struct qrt_ctx *, QCL_DURATION);
	using un_f = void (const struct qrt_ctx *);
	struct row {
		const char	*name;
		rd_f		*rd;
		wr_f		*wr;
		un_f		*un;
		// What the variable reads before the first write and again after the unset; the numbers
		// are those from SetUp.
		double		param;
		double		too_big;	// 0: no upper bound
	} rows[] = {
		{ "timeout_idle", QRT_r_sess_timeout_idle,
		  QRT_l_sess_timeout_idle, QRT_u_sess_timeout_idle, 5, 3601 },
		{ "timeout_linger", QRT_r_sess_timeout_linger,
		  QRT_l_sess_timeout_linger, QRT_u_sess_timeout_linger, 0.05,
		  0 },
		{ "send_timeout", QRT_r_sess_send_timeout,
		  QRT_l_sess_send_timeout, QRT_u_sess_send_timeout, 600, 0 },
		{ "idle_send_timeout", QRT_r_sess_idle_send_timeout,
		  QRT_l_sess_idle_send_timeout, QRT_u_sess_idle_send_timeout,
		  60, 3601 },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string n = std::string("sess.") + r.name;
		// The parameter until the session has its own.
		EXPECT_EQ(r.param, r.rd(&ctx));
		r.wr(&ctx, 2.5);
		EXPECT_EQ("", failure());
		EXPECT_EQ(2.5, r.rd(&ctx));
		// Zero counts as set and must not bring the parameter back.
		r.wr(&ctx, 0);
		EXPECT_EQ(0.0, r.rd(&ctx));
		// Refused values keep the last one.
		r.wr(&ctx, 1.5);
		r.wr(&ctx, -1);
		EXPECT_EQ(n + " (-1.000) is negative", failure());
		r.wr(&ctx, NAN);
		EXPECT_EQ(n + ": not a number", failure());
		if (r.too_big > 0) {
			// 3601 is one above the limit of 3600 and must leave 1.5 in place. The two time-outs
			// without a limit take a million instead, and get 1.5 written back so that the check
			// after the branches fits both.
			r.wr(&ctx, r.too_big);
			EXPECT_EQ(n + " (3601.000) out of range 0..3600",
			    failure());
		} else {
			r.wr(&ctx, 1e6);
			EXPECT_EQ("", failure());
			r.wr(&ctx, 1.5);
		}
		EXPECT_EQ(1.5, r.rd(&ctx));
		r.un(&ctx);
		EXPECT_EQ(r.param, r.rd(&ctx));
	}
}

// The socket's send time-out follows the session's value, and the
// parameter again once unset.
TEST_F(Conn, IdleSendTimeoutReachesTheSocket)
{
	int sv[2];
	struct timeval tv;
	socklen_t l = sizeof tv;

	// A connected pair gives a real socket whose option can be read back, without a network.
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	env.sp.fd = sv[0];
	QRT_l_sess_idle_send_timeout(&ctx, 2.5);
	ASSERT_EQ(0, getsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &l));
	// 2.5 s is split into 2 whole seconds and 500000 microseconds; the fraction must not be lost.
	EXPECT_EQ(2, tv.tv_sec);
	EXPECT_EQ(500000, tv.tv_usec);
	// Unsetting changes the socket as well, to the parameter's 60 s, and does not wait for a later
	// write.
	QRT_u_sess_idle_send_timeout(&ctx);
	ASSERT_EQ(0, getsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &l));
	EXPECT_EQ(60, tv.tv_sec);
	EXPECT_EQ(0, tv.tv_usec);
	// A refused value leaves the socket alone.
	QRT_l_sess_idle_send_timeout(&ctx, -3);
	EXPECT_NE("", failure());
	ASSERT_EQ(0, getsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &l));
	EXPECT_EQ(60, tv.tv_sec);
	// The session forgets the descriptor before it is closed.
	env.sp.fd = -1;
	close(sv[0]);
	close(sv[1]);
}

// Reads and writes on the request path take nothing from the heap.
TEST_F(Conn, NoHeapUse)
{
	static const char *p_id[] = { "someone" };
	struct strands s_id = { 1, p_id };

	if (!HEAP_COUNT_WORKS)
		GTEST_SKIP() << "a sanitizer's allocator counts nothing here";
	(void)QRT_r_server_hostname(&ctx);	// read once, before counting
	unsigned long n = heap_allocs_of([&] {
		(void)QRT_r_client_ip(&ctx);
		(void)QRT_r_server_ip(&ctx);
		(void)QRT_r_local_ip(&ctx);
		(void)QRT_r_remote_ip(&ctx);
		(void)QRT_r_local_endpoint(&ctx);
		(void)QRT_r_local_socket(&ctx);
		(void)QRT_r_server_hostname(&ctx);
		(void)QRT_r_server_identity(&ctx);
		(void)QRT_r_client_identity(&ctx);
		// The new identity goes to the request's workspace, so even the write adds nothing to the
		// count.
		QRT_l_client_identity(&ctx, nullptr, &s_id);
		(void)QRT_r_client_identity(&ctx);
		(void)QRT_r_sess_xid(&ctx);
		QRT_l_sess_timeout_idle(&ctx, 3);
		(void)QRT_r_sess_timeout_idle(&ctx);
		QRT_u_sess_timeout_idle(&ctx);
	});
	EXPECT_EQ(0ul, n);
	EXPECT_EQ("", failure());
	// The counter counts.
	EXPECT_EQ(1ul, heap_allocs_of([] {
		// The volatile pointer keeps the compiler from dropping the malloc and free pair, which
		// would make the count 0.
		void *volatile p = malloc(16);
		free(p);
	}));
}

} // namespace
