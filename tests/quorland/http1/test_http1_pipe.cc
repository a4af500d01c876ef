// Pipe mode: bytes relayed both ways between a client and a backend over
// socket pairs and loopback TCP, the half-closes, the idle time-out and the
// deadline, pipelined client bytes, the session limit and the accounting.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "q1p.h"
#include "qhtc.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qxid.h"

#include "support/qsl_env.h"

class PipeEnv : public ::testing::Environment {
public:
	void SetUp() override {
		// A peer's close must come back as EPIPE, not end the test.
		signal(SIGPIPE, SIG_IGN);
		THR_InitKeys();
		qsl_test_init();
		LCK_Init();
		Q1P_Init();
	}
};
static auto *pipe_env = ::testing::AddGlobalTestEnvironment(new PipeEnv);

enum pair_kind { UNIX_PAIR, TCP_PAIR };

static const char *
kind_name(pair_kind k)
{
	return (k == UNIX_PAIR ? "socketpair" : "tcp");
}

// Two connected stream sockets: a Unix-domain socket pair, or the two ends
// of a loopback TCP connection.
static void
make_pair(pair_kind k, int fd[2])
{
	if (k == UNIX_PAIR) {
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
		return;
	}
	struct sockaddr_in sin;
	socklen_t sl = sizeof sin;
	int l = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(l, 0);
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, bind(l, (struct sockaddr *)&sin, sizeof sin));
	ASSERT_EQ(0, listen(l, 1));
	ASSERT_EQ(0, getsockname(l, (struct sockaddr *)&sin, &sl));
	fd[0] = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(fd[0], 0);
	ASSERT_EQ(0, connect(fd[0], (struct sockaddr *)&sin, sizeof sin));
	fd[1] = accept(l, NULL, NULL);
	ASSERT_GE(fd[1], 0);
	close(l);
}

static std::string
random_bytes(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	std::string s(n, '\0');

	for (auto &c : s)
		c = (char)(g() & 0xff);
	return (s);
}

static bool
write_all(int fd, const std::string &s)
{
	size_t o = 0;

	while (o < s.size()) {
		ssize_t w = write(fd, s.data() + o, s.size() - o);
		if (w <= 0)
			return (false);
		o += (size_t)w;
	}
	return (true);
}

// Everything up to the peer's end, or up to max bytes; pace > 0 reads in
// small pieces with a pause after each, a receiver slower than the sender.
static std::string
read_all(int fd, size_t piece = 65536, int pace_ms = 0,
    size_t max = SIZE_MAX)
{
	std::string s;
	std::vector<char> b(piece);
	ssize_t r;

	while (s.size() < max &&
	    (r = read(fd, b.data(), std::min(b.size(), max - s.size()))) > 0) {
		s.append(b.data(), (size_t)r);
		if (pace_ms > 0)
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(pace_ms));
	}
	return (s);
}

// A piped request as the pipe sees it: the session with the client socket,
// the receive buffer that may hold pipelined bytes, and a log buffer that
// the test reads back. The relay runs on its own thread, as the client's
// worker would.
class Pipe : public ::testing::Test {
protected:
	static constexpr unsigned QSLLEN = 64 * 1024;

	struct QSC_main		stats_;
	struct sess		sess_;
	struct http_conn	htc_;
	struct req		*req_ = nullptr;
	void			*qslmem_ = nullptr;
	std::string		pipelined_;

	int			cli_[2] = { -1, -1 };	// [0] client, [1] proxy
	int			be_[2] = { -1, -1 };	// [0] proxy, [1] backend

	struct q1p_acct		acct_;
	std::future<const struct stream_close *> run_;
	double			t0_ = 0;

	void SetUp() override {
		memset(&stats_, 0, sizeof stats_);
		QSC_C_main = &stats_;
		qsl_test_params.pipe_timeout = 60.;
		qsl_test_params.pipe_sess_max = 0;

		memset(&sess_, 0, sizeof sess_);
		sess_.magic = SESS_MAGIC;
		memset(&htc_, 0, sizeof htc_);
		htc_.magic = HTTP_CONN_MAGIC;
		req_ = static_cast<struct req *>(calloc(1, sizeof *req_));
		req_->magic = REQ_MAGIC;
		req_->sp = &sess_;
		req_->htc = &htc_;
		qslmem_ = aligned_alloc(8, QSLLEN);
		QSL_Setup(req_->qsl, qslmem_, QSLLEN);
		req_->qsl->wid.qxid = 1001 | QXID_CLIENTMARKER;
		memset(&acct_, 0, sizeof acct_);
	}

	void TearDown() override {
		// A test that stopped early may leave the relay running on the
		// request and sockets below: end its sockets and wait for it
		// before they are closed and freed.
		if (run_.valid()) {
			(void)shutdown(cli_[1], SHUT_RDWR);
			(void)shutdown(be_[0], SHUT_RDWR);
			(void)run_.get();
		}
		for (int *p : { &cli_[0], &cli_[1], &be_[0], &be_[1] })
			if (*p >= 0)
				close(*p);
		free(qslmem_);
		free(req_);
		QSC_C_main = nullptr;
	}

	void Connect(pair_kind k) {
		make_pair(k, cli_);
		make_pair(k, be_);
		sess_.fd = cli_[1];
	}

	// Bytes the client sent right behind the piped head.
	void Pipeline(const std::string &s) {
		pipelined_ = s;
		htc_.pipeline_b = pipelined_.data();
		htc_.pipeline_e = pipelined_.data() + pipelined_.size();
	}

	void Start(qtim_real deadline = 0.) {
		t0_ = QTIM_mono();
		run_ = std::async(std::launch::async, [this, deadline] {
			return (Q1P_Process(req_, be_[0], &acct_, deadline));
		});
	}

	bool Running(double s) {
		return (run_.wait_for(std::chrono::duration<double>(s)) ==
		    std::future_status::timeout);
	}

	// The relay's close reason; a relay that does not end is failed and
	// then unstuck by ending both of its sockets.
	const struct stream_close *Result(double s = 20.) {
		if (Running(s)) {
			ADD_FAILURE() << "the relay did not end";
			(void)shutdown(cli_[1], SHUT_RDWR);
			(void)shutdown(be_[0], SHUT_RDWR);
		}
		return (run_.get());
	}

	// The relay's result, then the sockets closed as the session and the
	// backend layer close them: the relay leaves the last side open.
	const struct stream_close *End() {
		const struct stream_close *sc = Result();
		close(cli_[1]);
		close(be_[0]);
		cli_[1] = be_[0] = -1;
		return (sc);
	}

	double Elapsed() {
		return (QTIM_mono() - t0_);
	}

	std::vector<std::string> Acct() {
		std::vector<std::string> v;
		struct qsl_log *l = req_->qsl;

		for (uint32_t *p = l->wlb; p < l->wlp;
		    p += QSL_WORDS(QSL_LEN(p))) {
			if (QSL_TAG(p) != SLT_PipeAcct)
				continue;
			std::string s(QSL_DATA(p), QSL_LEN(p));
			if (!s.empty() && s.back() == '\0')
				s.pop_back();
			v.push_back(s);
		}
		return (v);
	}
};

static const char *
sc_name(const struct stream_close *sc)
{
	return (sc == nullptr ? "(null)" : sc->name);
}

// Which side ends its sending first; the other keeps sending after it has
// seen that end, and its bytes must still arrive.
enum close_order { CLIENT_FIRST, BACKEND_FIRST, TOGETHER };

TEST_F(Pipe, RelaysBothWaysAndHalfCloses)
{
	static const struct {
		pair_kind	kind;
		close_order	order;
		size_t		up;	// client to backend
		size_t		down;	// backend to client
	} t[] = {
		{ UNIX_PAIR, TOGETHER, 700001, 900007 },
		{ TCP_PAIR, TOGETHER, 700001, 900007 },
		{ UNIX_PAIR, CLIENT_FIRST, 5, 300000 },
		{ TCP_PAIR, CLIENT_FIRST, 5, 300000 },
		{ UNIX_PAIR, BACKEND_FIRST, 200000, 17 },
		{ TCP_PAIR, BACKEND_FIRST, 200000, 17 },
		{ TCP_PAIR, TOGETHER, 0, 0 },
		{ UNIX_PAIR, CLIENT_FIRST, 0, 1 },
	};
	unsigned seed = 1;

	for (const auto &r : t) {
		SCOPED_TRACE(std::string(kind_name(r.kind)) + " order " +
		    std::to_string(r.order) + " up " + std::to_string(r.up) +
		    " down " + std::to_string(r.down));
		TearDown();
		SetUp();
		Connect(r.kind);
		std::string up = random_bytes(r.up, seed++);
		std::string down = random_bytes(r.down, seed++);
		// Bytes the backend layer counted before the relay.
		acct_.out = 100;
		Start();

		int c = cli_[0], b = be_[1];
		const struct stream_close *sc;
		std::string got_up, got_down;
		std::thread ct, bt;
		if (r.order == TOGETHER) {
			std::thread cw([&] {
				EXPECT_TRUE(write_all(c, up));
				shutdown(c, SHUT_WR);
			});
			std::thread bw([&] {
				EXPECT_TRUE(write_all(b, down));
				shutdown(b, SHUT_WR);
			});
			ct = std::thread([&] { got_down = read_all(c); });
			bt = std::thread([&] { got_up = read_all(b); });
			cw.join();
			bw.join();
			sc = End();
			ct.join();
			bt.join();
		} else {
			bool cf = r.order == CLIENT_FIRST;
			int first = cf ? c : b, second = cf ? b : c;
			const std::string &fs = cf ? up : down;
			const std::string &ss = cf ? down : up;
			std::string &at_second = cf ? got_up : got_down;
			std::string &at_first = cf ? got_down : got_up;
			ct = std::thread([&] {
				EXPECT_TRUE(write_all(first, fs));
				shutdown(first, SHUT_WR);
				at_first = read_all(first);
			});
			bt = std::thread([&] {
				// Sends only once the first side's end
				// reached it.
				at_second = read_all(second);
				EXPECT_TRUE(write_all(second, ss));
				shutdown(second, SHUT_WR);
			});
			bt.join();
			sc = End();
			ct.join();
		}
		EXPECT_STREQ("TX_PIPE", sc_name(sc));
		EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
		EXPECT_TRUE(got_down == down) << got_down.size() << " of " <<
		    down.size();
		EXPECT_EQ(r.up, acct_.in);
		EXPECT_EQ(100 + r.down, acct_.out);
	}
}

// A side that goes away altogether ends the relay once the other side ends
// too; what the backend still sends into the dead client is not counted.
TEST_F(Pipe, ClientGoneWhileBackendSends)
{
	Connect(TCP_PAIR);
	Start();
	ASSERT_TRUE(write_all(be_[1], "first"));
	char buf[5];
	ASSERT_EQ(5, read(cli_[0], buf, 5));
	close(cli_[0]);
	cli_[0] = -1;
	// Writes into the closed client fail. The relay stops reading the
	// backend then, so these sends must not wait for room.
	std::string rest(65536, 'z');
	size_t sent = 0;
	for (int i = 0; i < 16; i++) {
		ssize_t w = send(be_[1], rest.data(), rest.size(), MSG_DONTWAIT);
		if (w > 0)
			sent += (size_t)w;
	}
	shutdown(be_[1], SHUT_WR);
	EXPECT_STREQ("TX_PIPE", sc_name(Result()));
	EXPECT_EQ(0u, acct_.in);
	EXPECT_GE(acct_.out, 5u);
	EXPECT_LE(acct_.out, 5u + sent);
}

TEST_F(Pipe, IdleTimeoutAndDeadline)
{
	static const struct {
		const char	*name;
		double		pipe_timeout;
		double		deadline;	// from the start; 0: none
		double		traffic;	// seconds the client sends
		int		every_ms;	// one byte each, or 0: flood
		double		least;		// earliest end
	} t[] = {
		{ "idle", 0.3, 0, 0, 50, 0.3 },
		{ "bytes keep it alive", 0.3, 0, 0.8, 50, 0.95 },
		{ "deadline without idle limit", 0, 0.4, 0, 50, 0.4 },
		{ "deadline before idle limit", 10, 0.4, 0, 50, 0.4 },
		{ "deadline under sparse bytes", 10, 0.5, 5, 50, 0.5 },
		// A slow backend behind a flooding client: input is pending
		// at every poll, and still the total time holds.
		{ "deadline under a flood", 10, 0.5, 5, 0, 0.5 },
	};

	for (const auto &r : t) {
		SCOPED_TRACE(r.name);
		TearDown();
		SetUp();
		Connect(UNIX_PAIR);
		qsl_test_params.pipe_timeout = r.pipe_timeout;
		std::atomic<bool> stop(false);
		size_t sent = 0;
		std::thread tw([&] {
			std::string b(r.every_ms ? 1 : 4096, 'x');
			double end = QTIM_mono() + r.traffic;
			// Never blocks, so that the end of the test cannot
			// wait for a relay that is gone.
			while (!stop && QTIM_mono() < end) {
				ssize_t w = send(cli_[0], b.data(), b.size(),
				    MSG_DONTWAIT);
				if (w < 0 && errno != EAGAIN)
					break;
				if (w > 0)
					sent += (size_t)w;
				std::this_thread::sleep_for(
				    std::chrono::milliseconds(
				    r.every_ms ? r.every_ms : 1));
			}
		});
		std::string got;
		std::thread tr([&] {
			got = read_all(be_[1], 4096, r.every_ms ? 0 : 10);
		});
		Start(r.deadline > 0 ? QTIM_real() + r.deadline : 0.);
		const struct stream_close *sc = Result();
		double e = Elapsed();
		stop = true;
		tw.join();
		shutdown(be_[0], SHUT_WR);
		tr.join();
		EXPECT_STREQ("RX_TIMEOUT", sc_name(sc));
		// Poll waits whole milliseconds.
		EXPECT_GE(e, r.least - 0.01);
		EXPECT_LT(e, r.least + 2.5);
		// Whatever was relayed arrived unchanged.
		EXPECT_LE(got.size(), sent);
		EXPECT_EQ(std::string(got.size(), 'x'), got);
		EXPECT_EQ(got.size(), acct_.in);
	}
}

// Without an idle limit or a deadline the relay waits for ever; both ends
// going away still end it.
TEST_F(Pipe, NoTimeoutWaits)
{
	Connect(UNIX_PAIR);
	qsl_test_params.pipe_timeout = 0;
	Start();
	EXPECT_TRUE(Running(0.6));
	shutdown(cli_[0], SHUT_WR);
	shutdown(be_[1], SHUT_WR);
	EXPECT_STREQ("TX_PIPE", sc_name(End()));
	EXPECT_EQ("", read_all(cli_[0]));
	EXPECT_EQ("", read_all(be_[1]));
}

// Bytes that came in behind the piped head go first and whole, even when
// the backend takes them more slowly than one write can wait, with a send
// time-out of 200 ms. Over TCP that time bounds the whole write, and a
// receiver that needs well over half a second for 2 MiB cuts it short.
// A Unix-domain write waits that long for each piece, so there the
// receiver stops for 250 ms after 256 KiB, and reads again before the
// write after the 100 ms pause could time out. (A stop over TCP with such
// small windows would wait for the sender's window probe instead.)
TEST_F(Pipe, PipelinedBytesArriveWholeAndFirst)
{
	for (pair_kind k : { UNIX_PAIR, TCP_PAIR }) {
		SCOPED_TRACE(kind_name(k));
		TearDown();
		SetUp();
		Connect(k);
		int small = 16384;
		struct timeval tv = { 0, 200000 };
		ASSERT_EQ(0, setsockopt(be_[0], SOL_SOCKET, SO_SNDBUF, &small,
		    sizeof small));
		ASSERT_EQ(0, setsockopt(be_[1], SOL_SOCKET, SO_RCVBUF, &small,
		    sizeof small));
		ASSERT_EQ(0, setsockopt(be_[0], SOL_SOCKET, SO_SNDTIMEO, &tv,
		    sizeof tv));
		// Bytes that never come must fail the test, not hang it.
		struct timeval rtv = { 10, 0 };
		ASSERT_EQ(0, setsockopt(be_[1], SOL_SOCKET, SO_RCVTIMEO, &rtv,
		    sizeof rtv));
		std::string early = random_bytes(2 << 20, 77);
		Pipeline(early);
		// Already waiting on the socket before the relay begins.
		ASSERT_TRUE(write_all(cli_[0], "LATER"));
		std::string want = early + "LATER";
		std::string got;
		std::thread tr([&] {
			if (k == UNIX_PAIR) {
				got = read_all(be_[1], 16384, 5, 256 * 1024);
				std::this_thread::sleep_for(
				    std::chrono::milliseconds(250));
			}
			got += read_all(be_[1], 16384, 5,
			    want.size() - got.size());
		});
		Start();
		tr.join();
		// Nothing else may follow; the ends go both ways.
		shutdown(cli_[0], SHUT_WR);
		got += read_all(be_[1]);
		shutdown(be_[1], SHUT_WR);
		EXPECT_STREQ("TX_PIPE", sc_name(Result()));
		EXPECT_EQ(want.size(), got.size());
		EXPECT_TRUE(got == want) << "first difference at " <<
		    std::mismatch(got.begin(), got.end(), want.begin(),
		    want.end()).first - got.begin();
		EXPECT_EQ(want.size(), acct_.in);
		EXPECT_EQ(nullptr, htc_.pipeline_b);
	}
}

// A backend that cannot take the pipelined bytes ends the session at once
// as overloaded; nothing of the client is relayed.
TEST_F(Pipe, PipelinedWriteFails)
{
	Connect(UNIX_PAIR);
	close(be_[1]);
	be_[1] = -1;
	Pipeline("GET /next HTTP/1.1\r\n\r\n");
	ASSERT_TRUE(write_all(cli_[0], "more"));
	Start();
	EXPECT_STREQ("OVERLOAD", sc_name(Result(5.)));
	EXPECT_EQ(0u, acct_.in);
	EXPECT_EQ(0u, acct_.out);
	char buf[8];
	EXPECT_EQ(4, recv(cli_[1], buf, sizeof buf, MSG_DONTWAIT));
}

TEST_F(Pipe, SessionLimit)
{
	// (pipe_sess_max, calls: +1 Enter expecting success, -1 Enter
	// expecting refusal, 0 Leave), then n_pipe.
	static const struct {
		unsigned		max;
		std::vector<int>	calls;
		uint64_t		n_pipe;
	} t[] = {
		{ 2, { 1, 1, -1, -1, 0, 1, -1 }, 2 },
		{ 1, { 1, -1, 0, 1, 0, 1 }, 1 },
		{ 0, std::vector<int>(100, 1), 100 },
	};

	for (const auto &r : t) {
		SCOPED_TRACE("pipe_sess_max " + std::to_string(r.max));
		qsl_test_params.pipe_sess_max = r.max;
		QSC_C_main->n_pipe = 0;
		unsigned i = 0;
		for (int c : r.calls) {
			SCOPED_TRACE("call " + std::to_string(i++));
			if (c == 0)
				Q1P_Leave();
			else
				EXPECT_EQ(c > 0 ? 0 : -1, Q1P_Enter());
		}
		EXPECT_EQ(r.n_pipe, QSC_C_main->n_pipe);
		while (QSC_C_main->n_pipe > 0)
			Q1P_Leave();
	}

	// The limit is read at every use: lowered below the running count, it
	// refuses until enough have left.
	qsl_test_params.pipe_sess_max = 0;
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(0, Q1P_Enter());
	qsl_test_params.pipe_sess_max = 2;
	EXPECT_EQ(-1, Q1P_Enter());
	Q1P_Leave();
	EXPECT_EQ(-1, Q1P_Enter());
	Q1P_Leave();
	EXPECT_EQ(0, Q1P_Enter());
	EXPECT_EQ(2u, QSC_C_main->n_pipe);
}

// Many threads entering and leaving at once never hold more places than
// the limit, and every admitted pipe is counted back out.
TEST_F(Pipe, SessionLimitConcurrent)
{
	constexpr unsigned MAX = 3, NTHR = 8, ROUNDS = 3000;
	std::atomic<unsigned> inside(0), peak(0), admitted(0), refused(0);
	std::vector<std::thread> v;

	qsl_test_params.pipe_sess_max = MAX;
	for (unsigned n = 0; n < NTHR; n++)
		v.emplace_back([&] {
			for (unsigned i = 0; i < ROUNDS; i++) {
				if (Q1P_Enter() != 0) {
					refused++;
					continue;
				}
				admitted++;
				unsigned u = ++inside;
				unsigned p = peak;
				while (u > p && !peak.compare_exchange_weak(p, u))
					;
				std::this_thread::yield();
				inside--;
				Q1P_Leave();
			}
		});
	for (auto &t : v)
		t.join();
	EXPECT_LE(peak.load(), MAX);
	EXPECT_GE(peak.load(), 1u);
	EXPECT_EQ(NTHR * ROUNDS, admitted + refused);
	EXPECT_EQ(0u, QSC_C_main->n_pipe);
}

TEST_F(Pipe, ChargeLogsAndCounts)
{
	struct QSC_qbe be;
	struct q1p_acct a = { 11, 22, 33, 44 };
	struct q1p_acct big = { UINT64_MAX - 11, 0, 1, 2 };

	memset(&be, 0, sizeof be);
	Q1P_Charge(req_, &a, &be);
	Q1P_Charge(req_, &a, &be);
	// The order is request header, backend request header, client to
	// backend, backend to client.
	EXPECT_EQ((std::vector<std::string>{ "11 22 33 44", "11 22 33 44" }),
	    Acct());
	EXPECT_EQ(22u, QSC_C_main->s_pipe_hdrbytes);
	EXPECT_EQ(66u, QSC_C_main->s_pipe_in);
	EXPECT_EQ(88u, QSC_C_main->s_pipe_out);
	// The backend names the directions from its side.
	EXPECT_EQ(44u, be.pipe_hdrbytes);
	EXPECT_EQ(66u, be.pipe_out);
	EXPECT_EQ(88u, be.pipe_in);
	EXPECT_EQ(0u, be.bereq_hdrbytes);
	EXPECT_EQ(0u, QSC_C_main->s_req_hdrbytes);

	req_->qsl->wlp = req_->qsl->wlb;
	Q1P_Charge(req_, &big, &be);
	EXPECT_EQ((std::vector<std::string>{ "18446744073709551604 0 1 2" }),
	    Acct());
}

// After a relay, the counts it kept are what a charge reports.
TEST_F(Pipe, RelayThenCharge)
{
	struct QSC_qbe be;

	memset(&be, 0, sizeof be);
	Connect(TCP_PAIR);
	acct_.req = 40;
	acct_.bereq = 52;
	Pipeline("abc");
	Start();
	ASSERT_TRUE(write_all(cli_[0], "defg"));
	ASSERT_TRUE(write_all(be_[1], "HTTP/1.1 200 OK\r\n\r\n"));
	shutdown(cli_[0], SHUT_WR);
	EXPECT_EQ("abcdefg", read_all(be_[1]));
	shutdown(be_[1], SHUT_WR);
	EXPECT_STREQ("TX_PIPE", sc_name(End()));
	EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", read_all(cli_[0]));
	Q1P_Charge(req_, &acct_, &be);
	EXPECT_EQ((std::vector<std::string>{ "40 52 7 19" }), Acct());
	EXPECT_EQ(7u, QSC_C_main->s_pipe_in);
	EXPECT_EQ(19u, QSC_C_main->s_pipe_out);
	EXPECT_EQ(7u, be.pipe_out);
	EXPECT_EQ(19u, be.pipe_in);
}
