// Connection pools over loopback with the real waiter (and a fake one where
// the order of events must be exact): reuse of the newest idle connection,
// the hand-over of stolen connections, reaping, holddown, pool keys, Unix
// pools and the preamble.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "backend_env.h"

class ConnPool : public ::testing::Test {
protected:
	be_worker		w;
	be_listener		l;
	be_endpoint		ep;
	struct conn_pool	*cp = nullptr;

	void SetUp() override {
		ASSERT_GE(l.fd, 0);
		qsl_test_params.prefer_ipv6 = 0;
		qsl_test_params.backend_local_error_holddown = 0;
		qsl_test_params.backend_remote_error_holddown = 0;
		ep.ipv4(l.port);
		cp = QCP_Ref(&ep.ep, "HTTP Backend");
		ASSERT_NE(cp, nullptr);
	}
	void TearDown() override {
		if (cp != nullptr)
			QCP_Rel(&cp);
	}

	struct pfd *get(unsigned fresh = 0) {
		int err = -1;
		struct pfd *p = QCP_Get(cp, &w.wrk, fresh, &err, 10.);
		EXPECT_NE(p, nullptr) << "err " << err;
		EXPECT_EQ(err, 0);
		return (p);
	}
};

static std::string
read_some(int fd)
{
	char buf[256];
	ssize_t n = read(fd, buf, sizeof buf);

	return (n > 0 ? std::string(buf, (size_t)n) : std::string());
}

// The newest returned connection comes back first, still watched (stolen);
// it is handed over once the origin answers, whether the answer comes
// before or after the fetch starts waiting; releasing the pool afterwards
// reaps what is parked.
TEST_F(ConnPool, ReuseNewestAndHandOver)
{
	uint64_t reuse0 = be_main(&be_main_ctrs.backend_reuse);
	uint64_t conn0 = be_main(&be_main_ctrs.backend_conn);

	struct pfd *a = get(), *b = get();
	ASSERT_TRUE(a && b);
	EXPECT_EQ(PFD_State(a), (unsigned)PFD_STATE_USED);
	int sa = l.accept1(), sb = l.accept1();
	int fa = *PFD_Fd(a), fb = *PFD_Fd(b);
	EXPECT_EQ(be_main(&be_main_ctrs.backend_conn), conn0 + 2);

	QCP_Recycle(&w.wrk, &a);
	QCP_Recycle(&w.wrk, &b);
	EXPECT_EQ(a, nullptr);
	EXPECT_EQ(be_n(cp, &cp->n_conn), 2);

	struct pfd *c = get();
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(*PFD_Fd(c), fb);
	EXPECT_EQ(PFD_State(c), (unsigned)PFD_STATE_STOLEN);
	struct pfd *d = get();
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(*PFD_Fd(d), fa);
	EXPECT_EQ(be_main(&be_main_ctrs.backend_reuse), reuse0 + 2);
	// Both idle ones are taken: the next one is new.
	struct pfd *e = get();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(PFD_State(e), (unsigned)PFD_STATE_USED);
	EXPECT_EQ(be_main(&be_main_ctrs.backend_conn), conn0 + 3);
	int se = l.accept1();
	EXPECT_EQ(be_n(cp, &cp->n_used), 3);

	// The answer first, then the wait.
	ASSERT_EQ(write(sb, "b", 1), 1);
	EXPECT_EQ(QCP_Wait(&w.wrk, c, QTIM_real() + TEST_WAIT_MIN), 0);
	EXPECT_EQ(PFD_State(c), (unsigned)PFD_STATE_USED);
	EXPECT_EQ(read_some(*PFD_Fd(c)), "b");

	// The wait first (most likely), then the answer.
	int r = -1;
	std::thread t([&] {
		r = QCP_Wait(&w.wrk, d, QTIM_real() + TEST_WAIT_MIN);
	});
	ASSERT_EQ(write(sa, "a", 1), 1);
	t.join();
	EXPECT_EQ(r, 0);
	EXPECT_EQ(read_some(*PFD_Fd(d)), "a");

	QCP_Recycle(&w.wrk, &c);
	QCP_Recycle(&w.wrk, &d);
	QCP_Close(&e);
	EXPECT_EQ(be_n(cp, &cp->n_conn), 2);
	EXPECT_EQ(be_n(cp, &cp->n_used), 0);

	// The last reference: both parked ones are shut down and reaped
	// before the pool goes.
	QCP_Rel(&cp);
	EXPECT_EQ(cp, nullptr);
	EXPECT_EQ(Wait_Held(w.pp.waiter), 0u);
	EXPECT_EQ(read_some(sa), "");
	EXPECT_EQ(read_some(sb), "");
	EXPECT_EQ(read_some(se), "");
	close(sa);
	close(sb);
	close(se);
}

// A stolen connection that times out waiting is closed through cleanup and
// reaped by the waiter.
TEST_F(ConnPool, StolenClosedIsReaped)
{
	struct pfd *a = get();
	ASSERT_NE(a, nullptr);
	int sa = l.accept1();
	QCP_Recycle(&w.wrk, &a);
	struct pfd *b = get();
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(PFD_State(b), (unsigned)PFD_STATE_STOLEN);

	// Nothing arrives: the deadline passes and it stays stolen.
	EXPECT_EQ(QCP_Wait(&w.wrk, b, QTIM_real() + 0.05), 1);
	EXPECT_EQ(PFD_State(b), (unsigned)PFD_STATE_STOLEN);
	QCP_Close(&b);
	EXPECT_TRUE(be_wait_until([&] {
		return (be_n(cp, &cp->n_kill) == 0);
	}));
	EXPECT_EQ(be_n(cp, &cp->n_conn), 0);
	EXPECT_EQ(be_n(cp, &cp->n_used), 0);
	EXPECT_EQ(read_some(sa), "");
	close(sa);
}

// A parked connection the origin closes is reaped and never handed out.
TEST_F(ConnPool, ParkedClosedByOriginNotReused)
{
	struct pfd *a = get();
	ASSERT_NE(a, nullptr);
	int sa = l.accept1();
	QCP_Recycle(&w.wrk, &a);
	close(sa);
	EXPECT_TRUE(be_wait_until([&] {
		return (be_n(cp, &cp->n_conn) == 0);
	}));
	uint64_t reuse0 = be_main(&be_main_ctrs.backend_reuse);
	struct pfd *b = get();
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(PFD_State(b), (unsigned)PFD_STATE_USED);
	EXPECT_EQ(be_main(&be_main_ctrs.backend_reuse), reuse0);
	close(l.accept1());
	QCP_Close(&b);
}

// With the fake waiter every callback comes exactly when the test says.
class ConnPoolFake : public ConnPool {
protected:
	be_worker	fw{&fake_waiter};

	struct pfd *fget(unsigned fresh = 0) {
		int err = -1;
		struct pfd *p = QCP_Get(cp, &fw.wrk, fresh, &err, 10.);
		EXPECT_NE(p, nullptr) << "err " << err;
		return (p);
	}
};

TEST_F(ConnPoolFake, ExactOrder)
{
	fake_parked.clear();
	struct pfd *a = fget(), *b = fget();
	ASSERT_TRUE(a && b);
	int sa = l.accept1(), sb = l.accept1();
	int fa = *PFD_Fd(a), fb = *PFD_Fd(b);
	QCP_Recycle(&fw.wrk, &a);
	QCP_Recycle(&fw.wrk, &b);
	ASSERT_EQ(fake_parked.size(), 2u);

	// The origin closes a parked one nobody took: gone for good.
	close(sa);
	ASSERT_TRUE(fake_waiter_call(fw.pp.waiter, fa, WAITER_REMCLOSE));
	EXPECT_EQ(be_n(cp, &cp->n_conn), 1);

	// Stolen, then the origin closes it: handed over at once, and the
	// fetch reads the end.
	struct pfd *c = fget();
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(*PFD_Fd(c), fb);
	EXPECT_EQ(PFD_State(c), (unsigned)PFD_STATE_STOLEN);
	// Force fresh skips the stolen one at the head too.
	struct pfd *d = fget(1);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(PFD_State(d), (unsigned)PFD_STATE_USED);
	int sd = l.accept1();
	close(sb);
	ASSERT_TRUE(fake_waiter_call(fw.pp.waiter, fb, WAITER_REMCLOSE));
	EXPECT_EQ(PFD_State(c), (unsigned)PFD_STATE_USED);
	EXPECT_EQ(QCP_Wait(&fw.wrk, c, QTIM_real()), 0);
	EXPECT_EQ(read_some(*PFD_Fd(c)), "");
	QCP_Close(&c);

	// Stolen and closed before the hand-over: cleanup until the waiter
	// lets go.
	QCP_Recycle(&fw.wrk, &d);
	struct pfd *e = fget();
	ASSERT_NE(e, nullptr);
	int fe = *PFD_Fd(e);
	QCP_Close(&e);
	EXPECT_EQ(be_n(cp, &cp->n_kill), 1);
	EXPECT_EQ(read_some(sd), "");
	ASSERT_TRUE(fake_waiter_call(fw.pp.waiter, fe, WAITER_REMCLOSE));
	EXPECT_EQ(be_n(cp, &cp->n_kill), 0);
	EXPECT_EQ(be_n(cp, &cp->n_conn), 0);
	EXPECT_EQ(be_n(cp, &cp->n_used), 0);
	EXPECT_TRUE(fake_parked.empty());
	close(sd);
}

/*--------------------------------------------------------------------
 * Holddown, through a pool kind whose open fails as told.
 */

static int fake_open_calls;
static int fake_open_errno;
static int fake_open_fd = -1;

static int
fake_open(const struct conn_pool *, const struct suckaddr **addr, qtim_dur)
{
	fake_open_calls++;
	*addr = bogo_ip;
	if (fake_open_fd >= 0) {
		int fd = fake_open_fd;
		fake_open_fd = -1;
		// A connect that succeeds yet leaves an older errno behind.
		errno = fake_open_errno;
		return (fd);
	}
	errno = fake_open_errno;
	return (-1);
}

static const struct cp_methods fake_methods[1] = {{
	fake_open, qtp_methods->close, qtp_methods->local_name,
	qtp_methods->remote_name
}};

TEST_F(ConnPool, HolddownByErrno)
{
	static const struct {
		int		e;
		double		local, remote;
		bool		held;
	} cases[] = {
		{ ECONNREFUSED,		0, 60,	true },
		{ ENETUNREACH,		0, 60,	true },
		{ ECONNREFUSED,		60, 0,	false },
		{ EACCES,		60, 0,	true },
		{ EPERM,		60, 0,	true },
		{ EADDRNOTAVAIL,	60, 0,	true },
		{ EACCES,		0, 60,	false },
		{ ETIMEDOUT,		60, 60,	false },
		{ EHOSTUNREACH,		60, 60,	false },
	};
	const struct suckaddr *sa;
	int err, fd, sv[2];

	cp->methods = fake_methods;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "errno " << c.e <<
		    " local " << c.local << " remote " << c.remote);
		qsl_test_params.backend_local_error_holddown = c.local;
		qsl_test_params.backend_remote_error_holddown = c.remote;
		fake_open_calls = 0;
		fake_open_errno = c.e;
		EXPECT_EQ(QCP_Open(cp, &sa, &err, 1.), -1);
		EXPECT_EQ(err, c.e);
		errno = 0;
		EXPECT_EQ(QCP_Open(cp, &sa, &err, 1.), -1);
		if (c.held) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(errno, c.e);
			EXPECT_EQ(fake_open_calls, 1);
			// What the fetch's log tells of it.
			const char *par = NULL;
			int why = -1;
			qtim_dur left = QCP_Holddown(cp, &why, &par);
			EXPECT_GT(left, 0.);
			EXPECT_LE(left, 60.);
			EXPECT_EQ(why, c.e);
			EXPECT_STREQ(par, c.local > 0 ?
			    "backend_local_error_holddown" :
			    "backend_remote_error_holddown");
		} else {
			EXPECT_EQ(err, c.e);
			EXPECT_EQ(fake_open_calls, 2);
		}
		// The holddown ends: the next open connects again and
		// clears it.
		Lck_Lock(&cp->mtx);
		if (cp->holddown > 0)
			cp->holddown = QTIM_mono() - 1.;
		Lck_Unlock(&cp->mtx);
		if (c.held) {
			const char *par = NULL;
			int why = -1;
			EXPECT_EQ(QCP_Holddown(cp, &why, &par), 0.);
		}
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		fake_open_fd = sv[0];
		fake_open_errno = 0;
		fd = QCP_Open(cp, &sa, &err, 1.);
		EXPECT_EQ(fd, sv[0]);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(cp->holddown, 0.);
		close(sv[0]);
		close(sv[1]);
	}
}

// A refused connect to a real closed port holds down the pool: QCP_Get then
// fails at once with err 0 and opens nothing.
TEST_F(ConnPool, RefusedPortHeldDown)
{
	be_closed_port cport;
	be_endpoint e2;
	int err = -1;

	e2.ipv4(cport.port);
	struct conn_pool *cp2 = QCP_Ref(&e2.ep, "HTTP Backend");
	qsl_test_params.backend_remote_error_holddown = 60;
	uint64_t conn0 = be_main(&be_main_ctrs.backend_conn);
	EXPECT_EQ(QCP_Get(cp2, &w.wrk, 0, &err, 5.), nullptr);
	EXPECT_EQ(err, ECONNREFUSED);
	errno = 0;
	EXPECT_EQ(QCP_Get(cp2, &w.wrk, 0, &err, 5.), nullptr);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(errno, ECONNREFUSED);
	EXPECT_EQ(be_main(&be_main_ctrs.backend_conn), conn0);
	EXPECT_EQ(be_n(cp2, &cp2->n_used), 0);
	QCP_Rel(&cp2);
}

// The preamble goes out whenever the socket is good, even when the connect
// left an older errno behind; err is then 0.
TEST_F(ConnPool, PreambleOnGoodSocketWithStaleErrno)
{
	be_endpoint e2;
	const struct suckaddr *sa;
	int err = -1, sv[2];
	char buf[16];

	e2.ipv4(l.port).preamble("PRE\r\n");
	struct conn_pool *cp2 = QCP_Ref(&e2.ep, "HTTP Backend");
	cp2->methods = fake_methods;
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	fake_open_fd = sv[0];
	fake_open_errno = ECONNREFUSED;
	int fd = QCP_Open(cp2, &sa, &err, 0.);
	EXPECT_EQ(fd, sv[0]);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(read(sv[1], buf, sizeof buf), 5);
	EXPECT_EQ(std::string(buf, 5), "PRE\r\n");
	close(sv[0]);
	close(sv[1]);
	QCP_Rel(&cp2);
}

// The same with real sockets: ::1 refuses first under prefer_ipv6, then a
// blocking IPv4 connect succeeds and carries the preamble.
TEST_F(ConnPool, PreambleAfterRefusedIpv6)
{
	be_closed_port c6(AF_INET6);
	be_endpoint e2;
	const struct suckaddr *sa;
	int err = -1;
	char buf[16];

	e2.ipv4(l.port).ipv6(c6.port).preamble("HELLO");
	struct conn_pool *cp2 = QCP_Ref(&e2.ep, "HTTP Backend");
	qsl_test_params.prefer_ipv6 = 1;
	int fd = QCP_Open(cp2, &sa, &err, 0.);
	qsl_test_params.prefer_ipv6 = 0;
	ASSERT_GE(fd, 0);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(sa, cp2->endpoint->ipv4);
	int s = l.accept1();
	EXPECT_EQ(read(s, buf, sizeof buf), 5);
	EXPECT_EQ(std::string(buf, 5), "HELLO");
	close(s);
	close(fd);
	QCP_Rel(&cp2);
}

// IPv6 first under prefer_ipv6, IPv4 first without.
TEST_F(ConnPool, AddressOrder)
{
	be_listener l6(AF_INET6);
	be_endpoint e2;
	const struct suckaddr *sa;
	int err;

	if (l6.fd < 0)
		GTEST_SKIP() << "no IPv6 loopback";
	e2.ipv4(l.port).ipv6(l6.port);
	struct conn_pool *cp2 = QCP_Ref(&e2.ep, "HTTP Backend");
	for (unsigned v6 : { 1U, 0U }) {
		qsl_test_params.prefer_ipv6 = v6;
		int fd = QCP_Open(cp2, &sa, &err, 5.);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(QSA_Get_Proto(sa), v6 ? AF_INET6 : AF_INET);
		be_listener &got = v6 ? l6 : l;
		be_listener &other = v6 ? l : l6;
		EXPECT_EQ(got.pending(), 1);
		EXPECT_EQ(other.pending(), 0);
		close(got.accept1());
		close(fd);
	}
	qsl_test_params.prefer_ipv6 = 0;
	QCP_Rel(&cp2);
}

// One pool per key: the same addresses share, a preamble or an ident
// splits; the key does not depend on the name of anything.
TEST(ConnPoolKey, SharedAndSplit)
{
	be_init();
	be_endpoint a, b, c, d, u1, u2;

	a.ipv4(1111);
	b.ipv4(1111);
	c.ipv4(1111).preamble("x");
	d.ipv4(1111).ipv6(1111);
	u1.uds("/tmp/no-such-socket");
	u2.uds("/tmp/no-such-socket");

	struct conn_pool *pa = QCP_Ref(&a.ep, "HTTP Backend");
	struct conn_pool *pb = QCP_Ref(&b.ep, "HTTP Backend");
	struct conn_pool *pc = QCP_Ref(&c.ep, "HTTP Backend");
	struct conn_pool *pd = QCP_Ref(&d.ep, "HTTP Backend");
	struct conn_pool *pi = QCP_Ref(&a.ep, "Other ident");
	struct conn_pool *pu1 = QCP_Ref(&u1.ep, "HTTP Backend");
	struct conn_pool *pu2 = QCP_Ref(&u2.ep, "HTTP Backend");

	EXPECT_EQ(pa, pb);
	EXPECT_EQ(pa->refcnt, 2);
	EXPECT_NE(pa, pc);
	EXPECT_NE(pa, pd);
	EXPECT_NE(pa, pi);
	EXPECT_EQ(pu1, pu2);
	EXPECT_NE(pu1, pa);
	EXPECT_EQ(pu1->methods, qus_methods);
	EXPECT_EQ(pa->methods, qtp_methods);

	for (struct conn_pool **p : { &pa, &pb, &pc, &pd, &pi, &pu1, &pu2 })
		QCP_Rel(p);
	// Released to the last: a new reference makes a fresh pool.
	pa = QCP_Ref(&a.ep, "HTTP Backend");
	EXPECT_EQ(pa->refcnt, 1);
	QCP_Rel(&pa);
}

// A Unix-domain pool names both ends "0.0.0.0" "0", reports the placeholder
// address and writes the preamble first.
TEST(ConnPoolUnix, NamesAndPreamble)
{
	be_worker w;
	be_endpoint ep;
	struct sockaddr_un sun;
	char tmpl[] = "/tmp/qcp_uds.XXXXXX";
	char a[64], p[16], buf[16];
	int err = -1;

	ASSERT_NE(mkdtemp(tmpl), nullptr);
	std::string path = std::string(tmpl) + "/s";
	int ls = socket(AF_UNIX, SOCK_STREAM, 0);
	memset(&sun, 0, sizeof sun);
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, path.c_str());
	ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
	ASSERT_EQ(listen(ls, 8), 0);

	ep.uds(path).preamble("PX");
	struct conn_pool *cp = QCP_Ref(&ep.ep, "HTTP Backend");
	struct pfd *pfd = QCP_Get(cp, &w.wrk, 0, &err, 5.);
	ASSERT_NE(pfd, nullptr);
	EXPECT_EQ(QCP_GetIp(pfd), bogo_ip);
	PFD_LocalName(pfd, a, sizeof a, p, sizeof p);
	EXPECT_STREQ(a, "0.0.0.0");
	EXPECT_STREQ(p, "0");
	PFD_RemoteName(pfd, a, sizeof a, p, sizeof p);
	EXPECT_STREQ(a, "0.0.0.0");
	EXPECT_STREQ(p, "0");
	int s = accept(ls, nullptr, nullptr);
	EXPECT_EQ(read(s, buf, sizeof buf), 2);
	EXPECT_EQ(std::string(buf, 2), "PX");

	QCP_Recycle(&w.wrk, &pfd);
	QCP_Rel(&cp);
	EXPECT_EQ(read(s, buf, sizeof buf), 0);
	close(s);
	close(ls);
	unlink(path.c_str());
	rmdir(tmpl);
}
