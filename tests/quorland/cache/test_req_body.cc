// Client request bodies over a socket pair, read by the HTTP/1 body
// processors: cached and replayed, re-announced with their length, refused
// when too big, streamed once, drained, "100 Continue" on the first read
// only, the final end call of a chunked body, and storage that refuses.
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "q1f.h"
#include "qcnt.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp1.h"
#include "qrb.h"
#include "qws.h"

#include "storage/storage.h"

#include "support/reqproc_env.h"

namespace {

std::string
chunked(const std::string &body, size_t piece)
{
	std::string o;
	char b[32];

	for (size_t off = 0; off < body.size(); off += piece) {
		size_t l = std::min(piece, body.size() - off);
		snprintf(b, sizeof b, "%zx\r\n", l);
		o += b + body.substr(off, l) + "\r\n";
	}
	return (o + "0\r\n\r\n");
}

std::string
pattern(size_t n)
{
	std::string s(n, '\0');

	for (size_t i = 0; i < n; i++)
		s[i] = (char)('a' + (i * 7 + i / 251) % 26);
	return (s);
}

struct call {
	unsigned	flags;
	std::string	data;
};

int
collect(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	auto *v = static_cast<std::vector<call> *>(priv);

	v->push_back({ flags, len > 0 ? std::string((const char *)ptr,
	    (size_t)len) : "" });
	return (0);
}

// A client that sends the next piece of its body only once the last one
// was consumed, so that each comes alone; the consumer refuses its
// refuse_at-th call (0: none).
struct feed {
	std::vector<call>		calls;
	int				fd;
	std::vector<std::string>	next;
	size_t				refuse_at = 0;
};

int
fed(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	auto *f = static_cast<feed *>(priv);

	(void)collect(&f->calls, flags, ptr, len);
	if (f->calls.size() == f->refuse_at)
		return (42);
	size_t u = f->calls.size() - 1;
	if (u < f->next.size()) {
		EXPECT_EQ((ssize_t)f->next[u].size(), write(f->fd,
		    f->next[u].data(), f->next[u].size()));
	}
	return (0);
}

std::string
joined(const std::vector<call> &v)
{
	std::string s;

	for (auto &c : v)
		s += c.data;
	return (s);
}

// Storage that makes objects but never has room for a body.
int
no_space(struct worker *, struct objcore *, ssize_t *, uint8_t **)
{
	return (0);
}

class Qrb : public ::testing::Test {
protected:
	rp_pool		pool{"qrb", 256 * 1024};
	objenv_wrk	ew;
	struct sess	*sp = nullptr;
	struct req	*req = nullptr;
	int		sv[2] = { -1, -1 };
	std::thread	writer;

	void SetUp() override {
		rp_init();
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		sp = SES_New(&pool.pp);
		sp->fd = sv[0];
		sp->t_idle = QTIM_real();
		req = Req_New(sp);
		req->htc->rfd = &sp->fd;
		req->transport = &HTTP1_transport;
		rp_clear(ew.qsl);
	}
	void TearDown() override {
		if (writer.joinable())
			writer.join();
		QRB_Free(req);
		req->wrk = nullptr;
		req->acct = {};
		Req_Release(req);
		close(sv[0]);
		close(sv[1]);
		sp->fd = -1;
		SES_Rel(sp);
	}

	// The client sends the request (from a thread: it may be larger than
	// the socket holds); the head is read and dissected as the session
	// does, and the body reader pushed as the transport does.
	void Receive(const std::string &head, const std::string &body) {
		std::string all = head + "\r\n" + body;
		int fd = sv[1];

		writer = std::thread([all, fd] {
			size_t off = 0;
			while (off < all.size()) {
				ssize_t n = write(fd, all.data() + off,
				    all.size() - off);
				if (n <= 0)
					break;
				off += (size_t)n;
			}
		});
		HTC_RxInit(req->htc, req->ws);
		qtim_real now = QTIM_real();
		ASSERT_EQ(HTC_S_COMPLETE, HTC_RxStuff(req->htc, HTTP1_Complete,
		    &req->t_first, &req->t_req, now + 60, now + 60, NAN,
		    32768));
		req->qsl->wid = QXID_Get(ew.wrk, QXID_CLIENTMARKER);
		HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
		ASSERT_EQ(0, HTTP1_DissectRequest(req->htc, req->http));
		req->req_body_status = req->htc->body_status;
		HTTP_Setup(req->http0, req->ws, req->qsl, SLT_ReqMethod);
		HTTP_Dup(req->http0, req->http);
		req->want100cont = http_HdrIs(req->http, H_Expect,
		    "100-continue");
		// Attached as CNT_Embark attaches it, without a program.
		req->wrk = ew.wrk;
		ew.wrk->qsl = req->qsl;
		QFP_Setup(req->qfc, ew.wrk);
		req->qfc->resp = req->http;
		if (req->req_body_status->avail > 0)
			HTTP1_transport.req_body(req);
		// The body is cached from the program's recv method.
		req->req_step = R_STP_RECV;
	}

	// What the client has received so far.
	std::string Peer() {
		std::string s;
		char b[4096];
		ssize_t n;

		while ((n = recv(sv[1], b, sizeof b, MSG_DONTWAIT)) > 0)
			s.append(b, (size_t)n);
		return (s);
	}
	std::vector<std::string> Texts(enum QSL_tag_e t) {
		return (rp_texts(req->qsl, t));
	}
	std::string Hdr(const struct http *hp, hdr_t h) {
		const char *v;

		return (http_GetHdr(hp, h, &v) ? std::string(v) : "<unset>");
	}
};

} // namespace

// A chunked body of 1 MB, cached: replayed whole, re-announced with its
// length in both request copies, the bytes read accounted.
TEST_F(Qrb, cache_chunked_megabyte)
{
	std::string body = pattern(1024 * 1024);

	Receive("POST /up HTTP/1.1\r\nHost: x\r\n"
	    "Transfer-Encoding: chunked\r\n", chunked(body, 3000));
	ASSERT_EQ(BS_CHUNKED, req->req_body_status);
	EXPECT_EQ((ssize_t)body.size(), QRB_Cache(req, 2 * 1024 * 1024));
	EXPECT_EQ(BS_CACHED, req->req_body_status);
	EXPECT_EQ(body.size(), req->acct.req_bodybytes);
	for (struct http *hp : { req->http0, req->http }) {
		EXPECT_EQ("1048576", Hdr(hp, H_Content_Length));
		EXPECT_EQ("<unset>", Hdr(hp, H_Transfer_Encoding));
		EXPECT_EQ(1u, http_CountHdr(hp, H_Content_Length));
	}
	unsigned ts = 0;
	for (auto &t : Texts(SLT_Timestamp))
		ts += t.rfind("ReqBody: ", 0) == 0;
	EXPECT_EQ(1u, ts);
	EXPECT_TRUE(Texts(SLT_FetchError).empty());

	// Replayed as often as fetches need it, also after a restart.
	for (int i = 0; i < 2; i++) {
		std::vector<call> calls;
		EXPECT_EQ(0, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
		EXPECT_EQ(body, joined(calls));
	}
	req->restarts = 1;
	EXPECT_EQ((ssize_t)body.size(), QRB_Cache(req, 0));
	req->restarts = 0;
}

// Caching the body anywhere but in the recv step is a broken invariant.
TEST_F(Qrb, cache_outside_recv)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Receive("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n",
	    "hello");
	req->req_step = R_STP_TRANSPORT;
	EXPECT_DEATH(QRB_Cache(req, 100), "req_step == R_STP_RECV");
	req->req_step = R_STP_RECV;
	EXPECT_EQ(5, QRB_Cache(req, 100));
}

// A counted body that fits keeps its headers; one that is announced
// larger than the limit is refused before a byte is read.
TEST_F(Qrb, cache_limits)
{
	Receive("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n",
	    "0123456789");
	EXPECT_EQ(-1, QRB_Cache(req, 9));
	EXPECT_EQ(BS_ERROR, req->req_body_status);
	EXPECT_EQ(std::vector<std::string>{ "Request body too big to cache" },
	    Texts(SLT_FetchError));
	EXPECT_EQ(0u, req->acct.req_bodybytes);
	EXPECT_EQ(nullptr, req->body_oc);
	// Failed once, failed for good.
	EXPECT_EQ(-1, QRB_Cache(req, 100));
	std::vector<call> calls;
	EXPECT_EQ(-1, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
	EXPECT_EQ(std::vector<std::string>{
	    "Had failed reading req.body before." },
	    rp_texts(ew.qsl, SLT_FetchError));
	// Nobody reads it now: the connection must close.
	EXPECT_EQ(0, QRB_Ignore(req));
	EXPECT_EQ(SC_RX_BODY, req->doclose);
}

TEST_F(Qrb, cache_counted_fits)
{
	Receive("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n",
	    "0123456789");
	EXPECT_EQ(10, QRB_Cache(req, 10));
	EXPECT_EQ("10", Hdr(req->http, H_Content_Length));
	EXPECT_EQ(1u, http_CountHdr(req->http, H_Content_Length));
	std::vector<call> calls;
	EXPECT_EQ(0, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
	EXPECT_EQ("0123456789", joined(calls));
}

// Chunked, the length is known only while reading: the read stops once
// the total is past the limit.
TEST_F(Qrb, cache_chunked_over_limit)
{
	std::string body = pattern(200 * 1000);

	Receive("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
	    chunked(body, 1000));
	EXPECT_EQ(-1, QRB_Cache(req, 10000));
	EXPECT_EQ(BS_ERROR, req->req_body_status);
	EXPECT_EQ(std::vector<std::string>{ "Request body too big to cache" },
	    Texts(SLT_FetchError));
	EXPECT_GT(req->acct.req_bodybytes, 10000u);
	EXPECT_LT(req->acct.req_bodybytes, body.size());
	EXPECT_EQ(nullptr, req->body_oc);
	// The client is still sending: stop it.
	shutdown(sv[0], SHUT_RDWR);
}

// A body whose last read brings both the bytes past the limit and its
// end (one chunk and the last chunk, written at once) is refused as one
// read byte by byte would be; one of exactly the limit fits.
struct last_read_row {
	size_t	n;
	ssize_t	limit;
};

class QrbLastRead : public Qrb,
    public ::testing::WithParamInterface<last_read_row> {
};

TEST_P(QrbLastRead, limit_holds)
{
	const last_read_row &r = GetParam();
	std::string body = pattern(r.n);
	bool over = (ssize_t)r.n > r.limit;

	Receive("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
	    chunked(body, std::max<size_t>(r.n, 1)));
	EXPECT_EQ(over ? -1 : (ssize_t)r.n, QRB_Cache(req, r.limit));
	if (over) {
		EXPECT_EQ(BS_ERROR, req->req_body_status);
		EXPECT_EQ(std::vector<std::string>{
		    "Request body too big to cache" }, Texts(SLT_FetchError));
		EXPECT_EQ(nullptr, req->body_oc);
		return;
	}
	EXPECT_EQ(BS_CACHED, req->req_body_status);
	EXPECT_EQ(std::to_string(r.n), Hdr(req->http, H_Content_Length));
	std::vector<call> calls;
	EXPECT_EQ(0, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
	EXPECT_EQ(body, joined(calls));
}

INSTANTIATE_TEST_SUITE_P(Qrb, QrbLastRead, ::testing::Values(
    last_read_row{ 2000, 1024 }, last_read_row{ 1025, 1024 },
    last_read_row{ 1024, 1024 }, last_read_row{ 1, 0 },
    last_read_row{ 16384, 0 }, last_read_row{ 0, 0 },
    last_read_row{ 102401, 102400 }, last_read_row{ 102400, 102400 }),
    [](const ::testing::TestParamInfo<last_read_row> &i) {
	    return ("body" + std::to_string(i.param.n) + "_limit" +
		std::to_string(i.param.limit));
    });

// Not cached, a body can be streamed once.
TEST_F(Qrb, stream_once)
{
	Receive("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", "hello");
	std::vector<call> calls;
	EXPECT_EQ(0, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
	ASSERT_EQ(1u, calls.size());
	EXPECT_EQ(3u, calls[0].flags);
	EXPECT_EQ("hello", calls[0].data);
	EXPECT_EQ(BS_TAKEN, req->req_body_status);
	EXPECT_EQ(5u, req->acct.req_bodybytes);
	EXPECT_EQ(nullptr, req->body_oc);

	calls.clear();
	EXPECT_EQ(-1, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(std::vector<std::string>{
	    "Uncached req.body can only be consumed once." },
	    rp_texts(ew.qsl, SLT_QCL_Error));
	// Taken is not available: caching now finds nothing to cache.
	EXPECT_EQ(0, QRB_Cache(req, 100));
	req->restarts = 1;
	EXPECT_EQ(-1, QRB_Cache(req, 100));
	EXPECT_EQ("req.body must be cached before restarts",
	    Texts(SLT_QCL_Error).back());
	req->restarts = 0;
}

// The end of a chunked body comes with no bytes: the consumer still gets
// one last call with the end flag and nothing else; a counted body ends
// with its last bytes.
TEST_F(Qrb, final_end_call)
{
	Receive("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
	    "5\r\nhello\r\n");
	feed f;
	f.fd = sv[1];
	f.next = { "5\r\n worl\r\n", "1\r\nd\r\n", "0\r\n\r\n" };
	EXPECT_EQ(0, QRB_Iterate(ew.wrk, ew.qsl, req, fed, &f));
	ASSERT_EQ(4u, f.calls.size());
	EXPECT_EQ("hello world", joined(f.calls));
	for (size_t u = 0; u < 3; u++)
		EXPECT_EQ(1u, f.calls[u].flags);
	EXPECT_EQ(3u, f.calls[3].flags);
	EXPECT_EQ("", f.calls[3].data);
}

// A consumer that stops before the body's end: its result is the
// stream's, the status an error.
TEST_F(Qrb, consumer_stops)
{
	Receive("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
	    "4\r\naaaa\r\n");
	feed f;
	f.fd = sv[1];
	f.next = { "4\r\nbbbb\r\n", "4\r\ncccc\r\n", "4\r\ndddd\r\n0\r\n\r\n" };
	f.refuse_at = 3;
	EXPECT_EQ(42, QRB_Iterate(ew.wrk, ew.qsl, req, fed, &f));
	EXPECT_EQ(3u, f.calls.size());
	EXPECT_EQ(BS_ERROR, req->req_body_status);
}

// "Expect: 100-continue" is answered when the body is first read, once.
TEST_F(Qrb, continue_on_first_read)
{
	Receive("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
	    "Content-Length: 3\r\n", "abc");
	ASSERT_EQ(1u, req->want100cont);
	struct pollfd pfd = { sv[1], POLLIN, 0 };
	EXPECT_EQ(0, poll(&pfd, 1, 0));
	EXPECT_EQ("", Peer());
	EXPECT_EQ(3, QRB_Cache(req, 100));
	EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", Peer());
	EXPECT_EQ(0u, req->want100cont);
	std::vector<call> calls;
	EXPECT_EQ(0, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
	EXPECT_EQ("", Peer());
}

// No body: nothing to stream, nothing to cache, nothing to drain.
TEST_F(Qrb, no_body)
{
	Receive("GET / HTTP/1.1\r\nHost: x\r\n", "");
	EXPECT_EQ(BS_NONE, req->req_body_status);
	std::vector<call> calls;
	EXPECT_EQ(0, QRB_Iterate(ew.wrk, ew.qsl, req, collect, &calls));
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(0, QRB_Cache(req, 100));
	EXPECT_EQ(0, QRB_Ignore(req));
	EXPECT_EQ(SC_NULL, req->doclose);
}

// A body nobody read is drained, and the connection can stay.
TEST_F(Qrb, ignore_drains)
{
	Receive("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n", "abcd");
	EXPECT_EQ(0, QRB_Ignore(req));
	EXPECT_EQ(BS_TAKEN, req->req_body_status);
	EXPECT_EQ(4u, req->acct.req_bodybytes);
	EXPECT_EQ(SC_NULL, req->doclose);
}

// Storage that refuses the first piece: the body fails, whatever the
// status of the pull that never happened.
TEST_F(Qrb, storage_refuses_first_piece)
{
	static struct obj_methods meth;
	static struct stevedore *stv;

	if (stv == nullptr) {
		stv = objenv_store("malloc", "nospace", {});
		meth = *stv->methods;
		meth.objgetspace = no_space;
		stv->methods = &meth;
	}
	for (int cb = 0; cb < 2; cb++) {
		SCOPED_TRACE(cb);
		TearDown();
		SetUp();
		Receive("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n",
		    "abcd");
		req->storage = stv;
		std::vector<call> calls;
		if (cb)
			EXPECT_EQ(-1, QRB_Iterate(ew.wrk, ew.qsl, req, collect,
			    &calls));
		else
			EXPECT_EQ(-1, QRB_Cache(req, 100));
		EXPECT_EQ(BS_ERROR, req->req_body_status);
		EXPECT_EQ(nullptr, req->storage);
		EXPECT_EQ(nullptr, req->body_oc);
		EXPECT_TRUE(calls.empty());
		EXPECT_EQ(std::vector<std::string>{ "Could not get storage" },
		    Texts(SLT_FetchError));
	}
}
