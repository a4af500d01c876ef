// The acceptor in one process through the test harness: the transport
// registry, session attributes as the acceptor sets them, socket options
// and their refresh, and the pace under EMFILE.
#include <errno.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhtc.h"
#include "qreq.h"

#include "support/test_wait.h"
#include "support/worker_harness.h"
#include "cache/cache_acceptor.h"
#include "support/qsl_env.h"

/*--------------------------------------------------------------------
 * A transport that notes what the acceptor gave the session, then goes on
 * as the stand-in does.
 */

struct seen_sess {
	int		same_slots;	// remote, client, local, server alike
	int		remote_is_bogo;
	std::string	ip, port;
	uint16_t	xport_no;
	int		htc_fd_ok;
};

static std::vector<seen_sess> seen;
static std::atomic<unsigned> nseen;
static pthread_mutex_t seen_mtx = PTHREAD_MUTEX_INITIALIZER;

static void
probe_new_session(struct worker *wrk, void *arg)
{
	struct req *req = (struct req *)arg;
	struct sess *sp = req->sp;
	struct suckaddr *sa;
	seen_sess s;

	s.same_slots = sp->sattr[SA_REMOTE_ADDR] != 0xffff &&
	    sp->sattr[SA_CLIENT_ADDR] == sp->sattr[SA_REMOTE_ADDR] &&
	    sp->sattr[SA_LOCAL_ADDR] == sp->sattr[SA_REMOTE_ADDR] &&
	    sp->sattr[SA_SERVER_ADDR] == sp->sattr[SA_REMOTE_ADDR];
	s.remote_is_bogo = SES_Get_remote_addr(sp, &sa) == 0 &&
	    QSA_Compare(sa, bogo_ip) == 0;
	s.ip = SES_Get_String_Attr(sp, SA_CLIENT_IP);
	s.port = SES_Get_String_Attr(sp, SA_CLIENT_PORT);
	s.xport_no = sp->sattr[SA_TRANSPORT];
	s.htc_fd_ok = req->htc->rfd == &sp->fd;
	QPTOK(pthread_mutex_lock(&seen_mtx));
	seen.push_back(s);
	QPTOK(pthread_mutex_unlock(&seen_mtx));
	nseen++;
	HTTP1_transport.new_session(wrk, arg);
}

static struct transport probe_transport;

static bool
wait_for(const std::function<bool()> &pred, double tmo)
{
	qtim_mono end = QTIM_mono() + test_wait_cap(tmo);

	while (!pred()) {
		if (QTIM_mono() > end)
			return (false);
		usleep(5000);
	}
	return (true);
}

// Workers fold their counts into MAIN under the statistics lock.
static uint64_t
main_ctr(const uint64_t *p)
{
	uint64_t v;

	Lck_Lock(&wstat_mtx);
	v = __atomic_load_n(p, __ATOMIC_RELAXED);
	Lck_Unlock(&wstat_mtx);
	return (v);
}

static struct listen_sock *
lsock(unsigned n)
{
	struct listen_sock *ls = QTAILQ_FIRST(&heritage.socks);

	while (n-- > 0)
		ls = QTAILQ_NEXT(ls, list);
	return (ls);
}

static int tcp_port;
static std::string uds_path;

// One harness per process: started here, "start" sent once.
static void
harness(void)
{
	static bool up;
	std::string out;

	if (up)
		return;
	up = true;
	whr_opts o;
	o.listen = { "127.0.0.1:0", "@s.sock" };
	o.params = {
		{ "qsl_mask", "+Debug" },
		{ "acceptor_sleep_incr", "0.01" },
		{ "acceptor_sleep_max", "0.05" },
		{ "acceptor_sleep_decay", "0.9" },
	};
	whr_start(o);
	qsl_test_dir = whr_dir;

	probe_transport = HTTP1_transport;
	probe_transport.new_session = probe_new_session;
	lsock(1)->transport = &probe_transport;

	ASSERT_EQ(300u, whr_cli("debug.listen_address", &out));
	EXPECT_EQ("Acceptor not started", out);
	ASSERT_EQ(200u, whr_cli("start", &out)) << out;
	ASSERT_EQ(300u, whr_cli("start", &out));
	EXPECT_EQ("Acceptor already started", out);
	ASSERT_EQ(200u, whr_cli("debug.listen_address", &out));
	uds_path = whr_dir + "/s.sock";
	char h[64];
	ASSERT_EQ(1, sscanf(out.c_str(), "a0 127.0.0.1 %d\n", &tcp_port)) << out;
	snprintf(h, sizeof h, "a0 127.0.0.1 %d\n", tcp_port);
	EXPECT_EQ(std::string(h) + "a1 " + uds_path + " -\n", out);
	EXPECT_EQ(HTTP1_transport.number, lsock(0)->transport->number);
}

static int
connect_tcp(int fd = -1)
{
	struct sockaddr_in sin;

	if (fd < 0)
		fd = socket(AF_INET, SOCK_STREAM, 0);
	EXPECT_GE(fd, 0);
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons((uint16_t)tcp_port);
	EXPECT_EQ(0, connect(fd, (struct sockaddr *)&sin, sizeof sin));
	return (fd);
}

static int
connect_uds(void)
{
	struct sockaddr_un sun;
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);

	EXPECT_GE(fd, 0);
	memset(&sun, 0, sizeof sun);
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, uds_path.c_str());
	EXPECT_EQ(0, connect(fd, (struct sockaddr *)&sun, sizeof sun));
	return (fd);
}

// Texts of the records with a tag (and id, when given).
static std::vector<std::string>
texts(const std::vector<qsl_rec> &recs, unsigned tag, uint64_t id = ~0ULL)
{
	std::vector<std::string> out;

	for (auto &r : recs)
		if (r.tag == tag && (id == ~0ULL || r.id == id))
			out.push_back(std::string(r.data.c_str()));
	return (out);
}

static bool
has(const std::vector<std::string> &v, const std::string &s)
{
	return (std::find(v.begin(), v.end(), s) != v.end());
}

/*--------------------------------------------------------------------*/

TEST(Acceptor, TransportRegistry)
{
	static const struct {
		const char		*name;
		const struct transport	*want;
	} rows[] = {
		{ "PROXY", &PROXY_transport },
		{ "proxy", &PROXY_transport },
		{ "Proxy", &PROXY_transport },
		{ "http", &HTTP1_transport },
		{ "HTTP", &HTTP1_transport },
		{ "HTTP/1", nullptr },
		{ "HTTP/2", nullptr },
		{ "h2", nullptr },
		{ "", nullptr },
	};

	harness();
	for (auto &r : rows)
		EXPECT_EQ(r.want, XPORT_Find(r.name)) << r.name;
	EXPECT_EQ(1, PROXY_transport.number);
	EXPECT_EQ(2, HTTP1_transport.number);
	EXPECT_EQ(3, HTTP2_transport.number);
	EXPECT_STREQ("PROXY", PROXY_transport.name);
	EXPECT_STREQ("HTTP/1", HTTP1_transport.name);
	EXPECT_STREQ("HTTP/2", HTTP2_transport.name);
	EXPECT_EQ(nullptr, HTTP2_transport.proto_ident);
	EXPECT_EQ(&PROXY_transport, XPORT_ByNumber(1));
	EXPECT_EQ(&HTTP1_transport, XPORT_ByNumber(2));
	EXPECT_EQ(&HTTP2_transport, XPORT_ByNumber(3));
	EXPECT_EQ(nullptr, XPORT_ByNumber(0));
	EXPECT_EQ(nullptr, XPORT_ByNumber(4));
}

// A Unix-domain session: one placeholder address in all four slots, the
// placeholder texts, and no TCP-level option touched.
TEST(Acceptor, UnixSession)
{
	harness();
	unsigned n0 = nseen;
	int fd = connect_uds();

	ASSERT_TRUE(wait_for([&] { return (nseen > n0); }, 10.));
	seen_sess s;
	QPTOK(pthread_mutex_lock(&seen_mtx));
	s = seen.back();
	QPTOK(pthread_mutex_unlock(&seen_mtx));
	EXPECT_TRUE(s.same_slots);
	EXPECT_TRUE(s.remote_is_bogo);
	EXPECT_EQ("0.0.0.0", s.ip);
	EXPECT_EQ("0", s.port);
	EXPECT_EQ(HTTP1_transport.number, s.xport_no);
	EXPECT_TRUE(s.htc_fd_ok);
	close(fd);
	usleep(200000);

	auto recs = qsl_read().recs;
	uint64_t id = 0;
	for (auto &r : recs)
		if (r.tag == SLT_SessOpen &&
		    std::string(r.data.c_str()).find("0.0.0.0 0 a1 0.0.0.0 0 ")
		    == 0)
			id = r.id;
	ASSERT_NE(0u, id);
	auto dbg = texts(recs, SLT_Debug, id);
	std::string ep = "a1=" + uds_path;
	EXPECT_TRUE(has(dbg, "sockopt: Not setting incompatible TCP_NODELAY for "
	    + ep));
	EXPECT_TRUE(has(dbg, "sockopt: Not testing incompatible TCP_KEEPIDLE for "
	    + ep));
	for (auto &d : dbg)
		EXPECT_EQ(std::string::npos, d.find("Setting TCP_")) << d;
	auto sc = texts(recs, SLT_SessClose, id);
	ASSERT_EQ(1u, sc.size());
	EXPECT_EQ(0u, sc[0].find("REM_CLOSE "));
	// The listen socket itself got the socket-level options at "start".
	auto lst = texts(recs, SLT_Debug, 0);
	EXPECT_TRUE(has(lst, "sockopt: Setting SO_RCVTIMEO for " + ep));
	EXPECT_TRUE(has(lst, "sockopt: Not setting incompatible TCP_KEEPCNT for "
	    + ep));
}

// The pace: five resource failures reach the maximum, a sixth stays there,
// and built sessions bring it down by the decay until it falls below the
// increment.
TEST(Acceptor, PaceArithmetic)
{
	static const double down[] = {
		0.045, 0.0405, 0.03645, 0.032805, 0.0295245, 0.02657205,
		0.023914845, 0.0215233605, 0.01937102445, 0.017433922005,
		0.0156905298045, 0.01412147682405, 0.012709329141645,
		0.0114383962274805, 0.01029455660473245, 0.
	};
	harness();
	ASSERT_EQ(0., qca_pace_get());
	for (int i = 1; i <= 6; i++) {
		qca_pace_raise();
		EXPECT_NEAR(i < 5 ? 0.01 * i : 0.05, qca_pace_get(), 1e-12) << i;
	}
	for (double d : down) {
		qca_pace_lower();
		EXPECT_NEAR(d, qca_pace_get(), 1e-12);
	}
	qca_pace_lower();
	EXPECT_EQ(0., qca_pace_get());

	// Without an increment nothing ever raises it.
	std::string txt;
	ASSERT_EQ(CLIS_OK, whr_param("acceptor_sleep_incr", "0", &txt)) << txt;
	for (int i = 0; i < 3; i++)
		qca_pace_raise();
	EXPECT_EQ(0., qca_pace_get());
	ASSERT_EQ(CLIS_OK, whr_param("acceptor_sleep_incr", "0.01", &txt));
}

// EMFILE from a lowered descriptor limit: counted, logged, and pacing the
// accepts; once descriptors are back the waiting connection becomes a
// session and the pace comes down by the decay.
TEST(Acceptor, EmfilePacing)
{
	struct rlimit rl0, rl;
	int fd1, fd2, probe;

	harness();
	ASSERT_EQ(0., qca_pace_get());
	uint64_t emfile0 = main_ctr(&QSC_C_main->sess_fail_emfile);
	uint64_t conn0 = main_ctr(&QSC_C_main->sess_conn);

	// Client sockets exist before the limit drops; connecting takes no
	// new descriptor.
	fd1 = socket(AF_INET, SOCK_STREAM, 0);
	fd2 = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd1, 0);
	ASSERT_GE(fd2, 0);
	probe = dup(0);
	ASSERT_GE(probe, 0);
	close(probe);
	ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl0));
	rl = rl0;
	rl.rlim_cur = (rlim_t)probe;
	ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
	// An accept already waiting holds its descriptor and takes this one;
	// every later accept fails at once.
	(void)connect_tcp(fd1);
	bool maxed = wait_for([&] {
		return (qca_pace_get() >= 0.05 - 1e-12 &&
		    main_ctr(&QSC_C_main->sess_fail_emfile) >= emfile0 + 6);
	}, 20.);
	(void)connect_tcp(fd2);
	usleep(100000);
	double at_max = qca_pace_get();
	ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl0));
	ASSERT_TRUE(maxed) << qca_pace_get();
	EXPECT_NEAR(0.05, at_max, 1e-12);

	// One or both connections (when none was waiting) become sessions.
	ASSERT_TRUE(wait_for([&] {
		return (main_ctr(&QSC_C_main->sess_conn) >= conn0 + 2);
	}, 10.));
	double p = qca_pace_get();
	EXPECT_TRUE(fabs(p - 0.045) < 1e-12 || fabs(p - 0.0405) < 1e-12) << p;
	close(fd1);
	close(fd2);

	auto recs = qsl_read().recs;
	char want[128];
	snprintf(want, sizeof want, "a0 127.0.0.1 %d %d 24 \"%s\"", tcp_port,
	    lsock(0)->sock, strerror(EMFILE));
	auto errs = texts(recs, SLT_SessError, 0);
	EXPECT_GE(errs.size(), 6u);
	EXPECT_TRUE(has(errs, want)) << (errs.empty() ? "" : errs[0]);
	// The later tests start from no pace.
	while (qca_pace_get() > 0.)
		qca_pace_lower();
}

// A timeout_idle change reaches the listen sockets within about a second,
// and the next session on each tests heredity again.
TEST(Acceptor, TimeoutIdleRefresh)
{
	struct timeval tv;
	socklen_t l = sizeof tv;
	std::string txt;

	harness();
	int fd = connect_tcp();
	ASSERT_TRUE(wait_for([&] {
		return (!__atomic_load_n(&lsock(0)->test_heritage,
		    __ATOMIC_ACQUIRE));
	}, 10.));
	close(fd);

	ASSERT_EQ(CLIS_OK, whr_param("timeout_idle", "7", &txt)) << txt;
	ASSERT_TRUE(wait_for([&] {
		memset(&tv, 0, sizeof tv);
		return (getsockopt(lsock(0)->sock, SOL_SOCKET, SO_RCVTIMEO,
		    &tv, &l) == 0 && tv.tv_sec == 7);
	}, 5.));
	ASSERT_TRUE(wait_for([&] {
		return (getsockopt(lsock(1)->sock, SOL_SOCKET, SO_RCVTIMEO,
		    &tv, &l) == 0 && tv.tv_sec == 7);
	}, 5.));
	EXPECT_EQ(1u, __atomic_load_n(&lsock(0)->test_heritage,
	    __ATOMIC_ACQUIRE));

	fd = connect_tcp();
	EXPECT_TRUE(wait_for([&] {
		return (!__atomic_load_n(&lsock(0)->test_heritage,
		    __ATOMIC_ACQUIRE));
	}, 10.));
	close(fd);

	auto lst = texts(qsl_read().recs, SLT_Debug, 0);
	const std::string a0 = " for a0=127.0.0.1:0";
	const std::string a1 = " for a1=" + uds_path;
	// Once at "start" and once after the change.
	EXPECT_EQ(2, std::count(lst.begin(), lst.end(),
	    "sockopt: Setting SO_RCVTIMEO" + a0));
	EXPECT_EQ(2, std::count(lst.begin(), lst.end(),
	    "sockopt: Setting SO_RCVTIMEO" + a1));
	EXPECT_TRUE(has(lst, "sockopt: Not setting unmodified SO_LINGER" + a0));
	EXPECT_TRUE(has(lst, "sockopt: Not setting unmodified SO_SNDTIMEO" + a0));
	EXPECT_TRUE(has(lst, "sockopt: Not setting unmodified TCP_KEEPCNT" + a0));
	EXPECT_TRUE(has(lst, "sockopt: Not setting incompatible TCP_NODELAY" +
	    a1));
	ASSERT_EQ(CLIS_OK, whr_param("timeout_idle", "5", &txt));
}
