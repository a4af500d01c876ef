// The HTTP/1 session loop over a socket pair, run task by task as a pool
// thread would: exact bytes on the wire, close reasons, counters and log
// records for keep-alive, refused heads, the HTTP/2 preface and upgrade,
// minimal responses and the panic text.
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhtc.h"
#include "qmgt.h"
#include "qhttp.h"
#include "qreq.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_pool.h"

#include "support/proxy_env.h"

#include "support/test_wait.h"

static const std::string HELLO_KA =
    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: keep-alive\r\n\r\n"
    "hello\n";
static const std::string R400 = "HTTP/1.1 400 Bad Request\r\n\r\n";

class H1SessEnv : public ::testing::Environment {
public:
	void SetUp() override {
		struct params *p = &qsl_test_params;

		signal(SIGPIPE, SIG_IGN);
		Lck_New(&qxid_lock, lck_qxid);
		p->http_req_size = 32768;
		p->http_req_hdr_len = 8192;
		p->http_max_hdr = 64;
		p->timeout_linger = 5;
		p->send_timeout = 60;
		p->http1_iovs = 64;
		// Debug records carry the upgrade notes.
		p->qsl_mask[SLT_Debug >> 3] &=
		    (uint8_t)~(0x80U >> (SLT_Debug & 7));
		HTTP_Init();
	}
};
static auto *h1s_env = ::testing::AddGlobalTestEnvironment(new H1SessEnv);

struct h1s_out {
	std::string		peer;	// what the client received
	int			fd;	// the session's descriptor at the end
	uint64_t		xid;
	struct QSC_main_wrk	st;
};

class H1Sess : public ::testing::Test {
protected:
	px_pool			pool_{"h1s"};
	struct worker		*wrk_ = nullptr;
	struct worker_priv	wpriv_;
	struct QSC_main_wrk	stats_;
	void			*aws_ = nullptr;
	struct listen_sock	ls_;

	void SetUp() override {
		memset(&ls_, 0, sizeof ls_);
		ls_.magic = LISTEN_SOCK_MAGIC;
		ls_.name = const_cast<char *>("a0");
		ls_.endpoint = const_cast<char *>("127.0.0.1:0");
		wrk_ = (struct worker *)calloc(1, sizeof *wrk_);
		wrk_->magic = WORKER_MAGIC;
		memset(&wpriv_, 0, sizeof wpriv_);
		wpriv_.magic = WORKER_PRIV_MAGIC;
		wrk_->wpriv = &wpriv_;
		memset(&stats_, 0, sizeof stats_);
		wrk_->stats = &stats_;
		aws_ = aligned_alloc(8, 8192);
		WS_Init(wrk_->aws, "wrk", aws_, 8192);
		qsl_test_params.feature_bits[0] = 0;
		qsl_test_params.timeout_idle = 5;
	}

	void TearDown() override {
		free(aws_);
		free(wrk_);
	}

	void Feature(unsigned bit) {
		qsl_test_params.feature_bits[bit >> 3] |=
		    (uint8_t)(0x80U >> (bit & 7));
	}

	// Writes `in` (and half-closes unless `keep_open`), then runs the
	// session's tasks until none is left.
	h1s_out Run(const std::string &in, bool keep_open = false,
	    double sess_idle = NAN) {
		struct sess *sp = px_sess(pool_);
		struct req *req;
		h1s_out o;
		int sv[2];
		char buf[4096];
		ssize_t n;

		QCHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
		sp->fd = sv[0];
		sp->listen_sock = &ls_;
		sp->timeout_idle = sess_idle;
		o.xid = sp->qxid.qxid;
		req = Req_New(sp);
		req->htc->rfd = &sp->fd;
		SES_SetTransport(wrk_, sp, req, &HTTP1_transport);
		QCHECK(write(sv[1], in.data(), in.size()) == (ssize_t)in.size());
		if (!keep_open)
			shutdown(sv[1], SHUT_WR);
		SES_Ref(sp);
		while (wrk_->task.func != nullptr) {
			task_func_t *f = wrk_->task.func;
			void *p = wrk_->task.priv;
			wrk_->task.func = nullptr;
			wrk_->task.priv = nullptr;
			f(wrk_, p);
		}
		o.fd = sp->fd;
		SES_Rel(sp);
		while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
			o.peer.append(buf, (size_t)n);
		close(sv[1]);
		o.st = stats_;
		return (o);
	}

	// Texts of the records with this tag that start with `pfx`, in the
	// order written.
	static std::vector<std::string> Texts(unsigned tag,
	    const std::string &pfx) {
		std::vector<std::string> v;
		for (auto &r : qsl_read().recs)
			if (r.tag == tag && r.data.compare(0, pfx.size(), pfx) == 0) {
				std::string s = r.data;
				if (!s.empty() && s.back() == '\0')
					s.pop_back();
				v.push_back(s);
			}
		return (v);
	}
};

// The close reason a session ended with, from its descriptor.
static const struct stream_close *
reason(int fd)
{
	return (fd < 0 && -fd < SC__COUNT ? sc_lookup[-fd] : nullptr);
}

TEST_F(H1Sess, loop)
{
	struct row {
		const char			*what;
		std::string			in;
		std::string			out;
		const struct stream_close	*sc;
		uint64_t			reqs, r400, readahead;
	} rows[] = {
		{ "keep-alive, then the client's end",
		  "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HELLO_KA, SC_REM_CLOSE,
		  1, 0, 0 },
		{ "two in one write",
		  "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
		  "GET /nolen HTTP/1.1\r\nHost: x\r\n\r\n",
		  HELLO_KA + "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n"
		  "Transfer-Encoding: chunked\r\n\r\n"
		  "006\r\nhello\n\r\n0\r\n\r\n", SC_REM_CLOSE, 2, 0, 1 },
		{ "HTTP/1.0 closes",
		  "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n",
		  "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close"
		  "\r\n\r\nhello\n", SC_REQ_HTTP10, 1, 0, 0 },
		{ "refused head", "GET / HTTP/1.1\r\nHost : x\r\n\r\n"
		  "GET / HTTP/1.1\r\nHost: x\r\n\r\n", R400, SC_RX_JUNK, 0, 1,
		  0 },
		// The answer has no framing: the body must not become the
		// next request.
		{ "minimal 400 with a body behind it",
		  "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
		  "Content-Length: 5\r\n\r\nGET /x HTTP/1.1\r\n\r\n", R400,
		  SC_TX_EOF, 1, 1, 0 },
		{ "preface, http2 off",
		  "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\nGET / HTTP/1.1\r\n\r\n", "",
		  SC_REQ_HTTP20, 0, 0, 0 },
		{ "half a head", "GET / HTTP/1.1\r\nHo", "", SC_REM_CLOSE, 0,
		  0, 0 },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		memset(&stats_, 0, sizeof stats_);
		h1s_out o = Run(r.in);
		EXPECT_EQ(r.out, o.peer);
		EXPECT_EQ(r.sc, reason(o.fd));
		EXPECT_EQ(r.reqs, o.st.client_req);
		EXPECT_EQ(r.r400, o.st.client_req_400);
		EXPECT_EQ(r.readahead, o.st.sess_readahead);
		EXPECT_EQ(nullptr, wrk_->q1l);
		EXPECT_FALSE(WS_IsReserved(wrk_->aws));
	}
}

// With HTTP/2 on, the preface hands the connection to HTTP/2 (its SETTINGS
// go out, and the end of the client's bytes is a remote close); an upgrade
// it cannot take (no HTTP2-Settings, two of them, a request body) stays
// with HTTP/1 and is served.
TEST_F(H1Sess, http2_handover)
{
	struct params *p = &qsl_test_params;

	// HTTP/2 sessions start with these settings.
	p->h2_header_table_size = 4096;
	p->h2_max_concurrent_streams = 100;
	p->h2_initial_window_size = 65535;
	p->h2_max_frame_size = 16384;
	p->h2_max_header_list_size = 0x7fffffff;
	// a stream's share of what bodies without a task may hold: its whole
	// window, so that the initial window is the protocol's
	p->h2_rxbuf_held_conn = 64 << 20;
	Feature(FEATURE_HTTP2);
	// The preface: our SETTINGS (one entry, 100 streams), then the end of
	// the client's bytes between frames closes the session as the client's
	// own close, with nothing more written to a peer that has gone.
	h1s_out o = Run("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
	EXPECT_EQ(std::string("\0\0\6\4\0\0\0\0\0\0\3\0\0\0\x64", 15),
	    o.peer);
	EXPECT_EQ(SC_REM_CLOSE, reason(o.fd));

	// An upgrade without HTTP2-Settings has nothing to start from: it is
	// served as HTTP/1, and so is one with two of them.
	o = Run("GET /close HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n"
	    "HTTP2-Settings: \r\nHTTP2-Settings: \r\n\r\n");
	EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close"
	    "\r\n\r\nhello\n", o.peer);
	o = Run("GET /close HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n\r\n");
	EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close"
	    "\r\n\r\nhello\n", o.peer);
	EXPECT_EQ(SC_RESP_CLOSE, reason(o.fd));

	o = Run("POST /echo HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n"
	    "HTTP2-Settings: \r\nContent-Length: 2\r\nConnection: close"
	    "\r\n\r\nhi");
	EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close"
	    "\r\n\r\nhi", o.peer);
	EXPECT_EQ(SC_REQ_CLOSE, reason(o.fd));

	EXPECT_EQ((std::vector<std::string>{ "H2 upgrade attempt",
	    "H2 upgrade attempt", "H2 upgrade attempt has body" }),
	    Texts(SLT_Debug, "H2 upgrade"));
}

// A session's own idle time-out overrides the parameter for its heads.
TEST_F(H1Sess, session_timeout_idle)
{
	qtim_mono t0 = QTIM_mono();
	h1s_out o = Run("GET / HTTP/1.1\r\nHo", true, 0.3);
	double dt = QTIM_mono() - t0;

	EXPECT_EQ("", o.peer);
	EXPECT_EQ(SC_RX_TIMEOUT, reason(o.fd));
	EXPECT_GE(dt, 0.25);
	EXPECT_LT(dt, TEST_WAIT_MIN);
}

// Minimal responses: exact bytes, the request's error code, and a close
// for every final answer that may carry a body.
TEST_F(H1Sess, minimal_response)
{
	struct row {
		uint16_t			status;
		const struct stream_close	*before, *after;
		uint16_t			err_code;
		const char			*text;
	} rows[] = {
		{ 100, SC_NULL, SC_NULL, 0, "HTTP/1.1 100 Continue\r\n\r\n" },
		{ 200, SC_NULL, SC_TX_EOF, 0, "HTTP/1.1 200 OK\r\n\r\n" },
		{ 204, SC_NULL, SC_NULL, 0, "HTTP/1.1 204 No Content\r\n\r\n" },
		{ 304, SC_NULL, SC_NULL, 0,
		  "HTTP/1.1 304 Not Modified\r\n\r\n" },
		{ 400, SC_NULL, SC_TX_EOF, 400, R400.c_str() },
		{ 400, SC_RX_JUNK, SC_RX_JUNK, 400, R400.c_str() },
		{ 417, SC_NULL, SC_TX_EOF, 417,
		  "HTTP/1.1 417 Expectation Failed\r\n\r\n" },
		{ 999, SC_NULL, SC_TX_EOF, 999,
		  "HTTP/1.1 999 Unknown HTTP Status\r\n\r\n" },
	};
	struct sess *sp = px_sess(pool_);
	struct req *req = Req_New(sp);
	int sv[2];
	char buf[256];

	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	sp->fd = sv[0];
	req->qsl->wid.qxid = QXID_CLIENTMARKER | 1;
	for (auto &r : rows) {
		SCOPED_TRACE(r.status);
		req->doclose = r.before;
		req->err_code = 0;
		req->acct.resp_hdrbytes = 0;
		EXPECT_EQ(0, HTTP1_transport.minimal_response(req, r.status));
		ssize_t n = read(sv[1], buf, sizeof buf);
		EXPECT_EQ(std::string(r.text), std::string(buf, (size_t)n));
		EXPECT_EQ(r.after, req->doclose);
		EXPECT_EQ(r.err_code, req->err_code);
		EXPECT_EQ(strlen(r.text), req->acct.resp_hdrbytes);
	}

	// A peer gone: the write fails, the close reason says so.
	close(sv[1]);
	req->doclose = SC_NULL;
	req->acct.resp_hdrbytes = 0;
	EXPECT_EQ(-1, HTTP1_transport.minimal_response(req, 503));
	EXPECT_EQ(SC_REM_CLOSE, req->doclose);
	EXPECT_EQ(0u, req->acct.resp_hdrbytes);

	// req_fail closes an open socket with its reason, and leaves a
	// closed one alone.
	HTTP1_transport.req_fail(req, SC_RX_BODY);
	EXPECT_EQ(-SC_RX_BODY->idx, sp->fd);
	HTTP1_transport.req_fail(req, SC_OVERLOAD);
	EXPECT_EQ(-SC_RX_BODY->idx, sp->fd);

	req->qsl->wid.qxid = 0;
	req->acct.resp_hdrbytes = 0;
	Req_Release(req);
	SES_Delete(sp, SC_NULL, NAN);
}

// The panic text names the state; the HTTP/2 hand-over empties it.
TEST_F(H1Sess, panic_state)
{
	struct sess *sp = px_sess(pool_);
	struct req *req = Req_New(sp);
	struct qsb *qsb = QSB_new_auto();

	SES_SetTransport(wrk_, sp, req, &HTTP1_transport);
	HTTP1_transport.new_session(wrk_, req);
	EXPECT_EQ((void *)wrk_->task.priv, (void *)req);
	req->transport = &HTTP1_transport;
	HTTP1_transport.sess_panic(qsb, sp);
	HTTP1_transport.req_panic(qsb, req);
	ASSERT_EQ(0, QSB_finish(qsb));
	EXPECT_STREQ("state = HTTP1::NewReq\nstate = HTTP1::NewReq\n",
	    QSB_data(qsb));
	QSB_destroy(&qsb);
	wrk_->task.func = nullptr;
	WS_Release(req->ws, 0);
	Req_Release(req);
	SES_Delete(sp, SC_NULL, NAN);
}
