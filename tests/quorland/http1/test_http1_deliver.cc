// Client delivery over a socket pair: the Connection and framing fix-ups
// as exact response bytes and close reasons, the fixed 500 for each
// workspace that ran out, and a peer's close handed to the transport.
#include <math.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http1_fixture.h"
#include "q1f.h"
#include "q1l.h"
#include "qdp.h"
#include "qreq.h"
#include "qses.h"

#include "support/obj_env.h"

// Builds a request by hand around one end of a socket pair, runs Q1D_Deliver on it in the test's
// own thread, and then looks at the other end and at what the call left behind. The fixture wires
// session, request, object and transport together, and Request and Response fill in the headers
// before the call. Sockets, counters and request state must be fresh for each delivery, so the
// table tests run TearDown and SetUp again for each row.
static auto *h1_env = ::testing::AddGlobalTestEnvironment(new H1Env);

static const std::string R500 =
    "HTTP/1.1 500 Internal Server Error\r\nServer: Quorlan\r\n"
    "Connection: close\r\n\r\n";

// At file level because the transport callback gets only the request and the reason, not the
// fixture. SetUp clears it.
static std::vector<const struct stream_close *> failed;

static void
rec_req_fail(struct req *req, const struct stream_close *sc)
{
	(void)req;
	failed.push_back(sc);
}

class Q1d : public H1 {
protected:
	int sv[2] = { -1, -1 };
	struct sess sess_[1];
	struct req req_[1];
	struct reqtop top_[1];
	struct qdp_ctx qdc_[1];
	struct QSC_main_wrk wstats_;
	struct transport xport_;
	void *sesmem_ = nullptr;
	struct objcore *oc_ = nullptr;

	// The delivered object: private, finished and empty, as a response
	// without a body leaves it.
	struct objcore *EmptyObject() {
		// Created on first use and then shared by later calls, unlike the object, which is new for
		// each SetUp.
		static struct stevedore *stv;
		struct objcore *oc;

		if (stv == nullptr)
			stv = objenv_store("malloc", "Transient", {});
		oc = HSH_Private(wrk_);
		// The worker borrows the fixture's log only while the object is created.
		wrk_->qsl = qsl_;
		EXPECT_EQ(1, STV_NewObject(wrk_, oc, stv, 0));
		wrk_->qsl = nullptr;
		ObjExtend(wrk_, oc, 0, 1);
		EXPECT_EQ(0, ObjSetU64(wrk_, oc, OA_LEN, 0));
		ObjSetState(wrk_, oc, BOS_FINISHED);
		HSH_DerefBoc(wrk_, oc);
		return (oc);
	}

	void SetUp() override {
		H1::SetUp();
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		par_.send_timeout = 60;
		par_.http1_iovs = 64;

		memset(sess_, 0, sizeof sess_);
		sess_->magic = SESS_MAGIC;
		sess_->fd = sv[0];
		sess_->send_timeout = NAN;
		sesmem_ = aligned_alloc(8, 4096);
		WS_Init(sess_->ws, "ses", sesmem_, 4096);

		// Starting from zero lets each row expect an exact count of 0 or 1 for client_resp_500.
		memset(&wstats_, 0, sizeof wstats_);
		wrk_->stats = &wstats_;

		memset(&xport_, 0, sizeof xport_);
		xport_.magic = TRANSPORT_MAGIC;
		xport_.name = "test";
		xport_.req_fail = rec_req_fail;
		failed.clear();

		memset(top_, 0, sizeof top_);
		top_->magic = REQTOP_MAGIC;

		memset(req_, 0, sizeof req_);
		req_->magic = REQ_MAGIC;
		req_->doclose = SC_NULL;
		req_->sp = sess_;
		req_->wrk = wrk_;
		req_->top = top_;
		req_->transport = &xport_;
		req_->qdc = qdc_;
		oc_ = EmptyObject();
		req_->objcore = oc_;
		req_->t_prev = QTIM_real();
		// The request's workspace and log are the fixture's.
		memcpy(req_->ws, ws_, sizeof *ws_);
		// A copy of the struct, not of the log buffer: records written through req_->qsl advance
		// its own wlp and leave that of qsl_ alone.
		memcpy(req_->qsl, qsl_, sizeof *qsl_);
		QDP_Init(qdc_, wrk_, req_->qsl, req_);
		req_->http = Http(12, SLT_ReqMethod);
		req_->resp = Http(12, SLT_RespMethod);
		// Both header sets must use the request's copies, since fixed_500 marks req_->ws as
		// overflowed and ReqTexts reads req_->qsl.
		req_->http->ws = req_->resp->ws = req_->ws;
		req_->http->qsl = req_->resp->qsl = req_->qsl;
	}

	void TearDown() override {
		if (oc_ != nullptr) {
			EXPECT_EQ(0, HSH_DerefObjCore(wrk_, &oc_, 0));
		}
		close(sv[0]);
		if (sv[1] >= 0)
			close(sv[1]);
		free(sesmem_);
		H1::TearDown();
	}

	void Request(const char *proto) {
		http_SetH(req_->http, HTTP_HDR_METHOD, "GET");
		http_SetH(req_->http, HTTP_HDR_URL, "/");
		http_SetH(req_->http, HTTP_HDR_PROTO, proto);
	}

	// The NULL reason leaves the text to the status, so 200 comes out as "200 OK". Headers go in
	// one by one in the order given, and a name may repeat, as in the rows with two Connection
	// headers.
	void Response(std::vector<const char *> hdrs) {
		http_PutResponse(req_->resp, "HTTP/1.1", 200, NULL);
		for (const char *h : hdrs)
			http_SetHeader(req_->resp, h);
	}

	// Call after delivery has returned, when its output is already in the socket buffer. sv[0] is
	// still open then, so a blocking recv would hang once the buffer is empty; MSG_DONTWAIT ends
	// the loop instead.
	std::string Peer() {
		std::string s;
		char buf[4096];
		ssize_t n;
		while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
			s.append(buf, (size_t)n);
		return (s);
	}

	// Records of one tag in the request's own log buffer.
	std::vector<std::string> ReqTexts(unsigned tag) {
		std::vector<std::string> v;
		for (uint32_t *p = req_->qsl->wlb; p < req_->qsl->wlp;
		    p += QSL_WORDS(QSL_LEN(p))) {
			if (QSL_TAG(p) != tag)
				continue;
			std::string s(QSL_DATA(p), QSL_LEN(p));
			// Drops one closing NUL, if the record has one, so that texts compare equal to plain
			// literals.
			if (!s.empty() && s.back() == '\0')
				s.pop_back();
			v.push_back(s);
		}
		return (v);
	}
};

TEST_F(Q1d, framing_and_connection)
{
	struct row {
		const char			*what;
		const char			*proto;
		const struct stream_close	*doclose;
		std::vector<const char *>	hdrs;
		// With 0, neither chunked framing nor a close to mark the end is needed. With 1, the empty
		// object still produces the last chunk "0\r\n\r\n" when chunked.
		int				sendbody;
		std::string			head;	// after the status line
		std::string			body;
		const struct stream_close	*after;
	} rows[] = {
		{ "length, keep-alive added", "HTTP/1.1", SC_NULL,
		  { "Content-Length: 0" }, 1,
		  "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n", "",
		  SC_NULL },
		{ "no length, HTTP/1.1: chunked", "HTTP/1.1", SC_NULL, {}, 1,
		  "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
		  "0\r\n\r\n", SC_NULL },
		{ "no length, HTTP/1.0: ends with the connection", "HTTP/1.0",
		  SC_NULL, {}, 1, "Connection: close\r\n\r\n", "",
		  SC_TX_EOF },
		{ "no length, HTTP/1.0: any Connection becomes close",
		  "HTTP/1.0", SC_NULL,
		  { "Connection: keep-alive", "Connection: x-private" }, 1,
		  "Connection: close\r\n\r\n", "", SC_TX_EOF },
		{ "no length, HTTP/1.0, no body: kept alive", "HTTP/1.0",
		  SC_NULL, {}, 0, "Connection: keep-alive\r\n\r\n", "",
		  SC_NULL },
		{ "close decided earlier replaces keep-alive", "HTTP/1.0",
		  SC_REQ_HTTP10,
		  { "Connection: keep-alive", "Content-Length: 0",
		    "Connection: x" }, 1,
		  "Content-Length: 0\r\nConnection: close\r\n\r\n", "",
		  SC_REQ_HTTP10 },
		{ "close from the response", "HTTP/1.1", SC_NULL,
		  { "Connection: close", "Content-Length: 0" }, 1,
		  "Connection: close\r\nContent-Length: 0\r\n\r\n", "",
		  SC_RESP_CLOSE },
		{ "other Connection value left alone", "HTTP/1.1", SC_NULL,
		  { "Connection: x-private", "Content-Length: 0" }, 1,
		  "Connection: x-private\r\nContent-Length: 0\r\n\r\n", "",
		  SC_NULL },
		{ "no body: no framing added", "HTTP/1.1", SC_NULL, {}, 0,
		  "Connection: keep-alive\r\n\r\n", "", SC_NULL },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// gtest has already run SetUp before the first row, so tearing down first keeps the pairs
		// balanced; the last row is left to gtest's own TearDown.
		TearDown();
		SetUp();
		Request(r.proto);
		Response(r.hdrs);
		req_->doclose = r.doclose;
		uintptr_t snap = WS_Snapshot(wrk_->aws);
		Q1D_Deliver(req_, nullptr, r.sendbody);
		std::string head = "HTTP/1.1 200 OK\r\n" + r.head;
		EXPECT_EQ(head + r.body, Peer());
		EXPECT_EQ(r.after, req_->doclose);
		// Counts the status line, headers and blank line but no body: the chunked row gives 17 +
		// 24 + 28 + 2 = 71, without the 5 bytes of the last chunk.
		EXPECT_EQ(head.size(), req_->acct.resp_hdrbytes);
		EXPECT_TRUE(failed.empty());
		EXPECT_EQ(nullptr, wrk_->q1l);
		// The worker's workspace must be back where it stood, or each delivery would use up some
		// of it.
		EXPECT_EQ(snap, WS_Snapshot(wrk_->aws));
		EXPECT_EQ(0u, wstats_.client_resp_500);
	}
}

TEST_F(Q1d, fixed_500)
{
	struct row {
		const char	*what;
		int		which;
		const char	*error;
	} rows[] = {
		{ "request workspace", 0, "workspace_client overflow" },
		{ "session workspace", 1, "workspace_session overflow" },
		{ "worker workspace", 2, "workspace_thread overflow" },
		{ "delivery chain", 3, "Failure to push q1d processor" },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		TearDown();
		SetUp();
		Request("HTTP/1.1");
		Response({ "Content-Length: 0" });
		if (r.which == 0)
			WS_MarkOverflow(req_->ws);
		if (r.which == 1)
			WS_MarkOverflow(sess_->ws);
		if (r.which == 2) {
			// Too little room for the writer's vector.
			unsigned l = WS_ReserveAll(wrk_->aws);
			// Keeps all but 64 bytes in use. That is room for four 16-byte iovecs on a 64-bit
			// platform, against the 64 of http1_iovs.
			WS_Release(wrk_->aws, l - 64);
		}
		// An error already set on the chain makes the push fail. It has to come after SetUp, whose
		// QDP_Init prepares the chain.
		if (r.which == 3)
			qdc_->retval = -1;
		// Empties the log after Request and Response, so the exact comparisons below see only what
		// delivery itself writes.
		req_->qsl->wlp = req_->qsl->wlb;
		req_->qsl->wlr = 0;
		Q1D_Deliver(req_, nullptr, 1);
		EXPECT_EQ(R500, Peer());
		// 36 for the status line, 17 for Server, 19 for Connection and 2 for the blank line.
		EXPECT_EQ(74u, R500.size());
		EXPECT_EQ(SC_TX_EOF, req_->doclose);
		EXPECT_EQ(1u, wstats_.client_resp_500);
		EXPECT_EQ(std::vector<std::string>{ r.error },
		    ReqTexts(SLT_Error));
		EXPECT_EQ(std::vector<std::string>{ "500" },
		    ReqTexts(SLT_RespStatus));
		EXPECT_EQ(std::vector<std::string>{ "Internal Server Error" },
		    ReqTexts(SLT_RespReason));
		EXPECT_EQ(nullptr, wrk_->q1l);
		EXPECT_TRUE(failed.empty());
	}
}

// A client gone before the response: the writer's reason goes to the
// transport.
TEST_F(Q1d, peer_gone)
{
	Request("HTTP/1.1");
	Response({ "Content-Length: 0" });
	close(sv[1]);
	// Keeps TearDown from closing the same descriptor number a second time.
	sv[1] = -1;
	Q1D_Deliver(req_, nullptr, 1);
	// Comparing the whole vector also checks that the transport is told exactly once.
	EXPECT_EQ(std::vector<const struct stream_close *>{ SC_REM_CLOSE },
	    failed);
	EXPECT_EQ(nullptr, wrk_->q1l);
}
