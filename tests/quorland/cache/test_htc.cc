// Connection receive over a socketpair with a CRLF-CRLF completion test:
// what each peer behaviour and deadline returns, when, and what stays on the
// workspace.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qas.h"
#include "qhtc.h"
#include "qthr.h"
#include "qtim.h"
#include "qws.h"
#include "support/qsl_env.h"

class HtcEnv : public ::testing::Environment {
public:
	void SetUp() override {
		THR_InitKeys();
		qsl_test_init();
	}
};
static auto *htc_env = ::testing::AddGlobalTestEnvironment(new HtcEnv);

static int test_calls;

// Blank lines before a head are discardable; a head ends at CRLF CRLF.
static enum htc_status_e
crlf_complete(struct http_conn *htc)
{
	char *p = htc->rxbuf_b;

	test_calls++;
	while (p < htc->rxbuf_e && (*p == '\r' || *p == '\n'))
		p++;
	if (p == htc->rxbuf_e)
		return (HTC_S_EMPTY);
	for (; p + 3 < htc->rxbuf_e; p++) {
		if (!memcmp(p, "\r\n\r\n", 4)) {
			HTC_RxPipeline(htc, p + 4);
			return (HTC_S_COMPLETE);
		}
	}
	return (HTC_S_MORE);
}

class Htc : public ::testing::Test {
protected:
	int sv[2] = { -1, -1 };
	int fd = -1;
	void *space = nullptr;
	struct ws ws[1];
	struct http_conn htc[1];

	void SetUp() override {
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		fd = sv[0];
		space = aligned_alloc(8, 4096);
		ASSERT_NE(space, nullptr);
		WS_Init(ws, "req", space, 4096);
		memset(htc, 0, sizeof htc);
		htc->magic = HTTP_CONN_MAGIC;
		htc->rfd = &fd;
		test_calls = 0;
	}

	void TearDown() override {
		close(sv[0]);
		if (sv[1] >= 0)
			close(sv[1]);
		// What the emulator keeps on the heap goes back on a rollback.
		if (WS_IsReserved(ws))
			WS_Release(ws, 0);
		WS_Rollback(ws, 0);
		free(space);
	}

	void send_peer(const std::string &s) {
		ASSERT_EQ(write(sv[1], s.data(), s.size()), (ssize_t)s.size());
	}

	std::string rx() const {
		return (std::string(htc->rxbuf_b, htc->rxbuf_e));
	}
};

TEST(HtcStatus, texts)
{
	struct { int e; const char *name, *desc; } rows[] = {
		{ -5, "junk", "Received unexpected data" },
		{ -4, "close", "Connection closed" },
		{ -3, "timeout", "Timed out" },
		{ -2, "overflow", "Buffer/workspace too small" },
		{ -1, "eof", "Unexpected end of input" },
		{ 0, "empty", "Empty response" },
		{ 1, "more", "More data required" },
		{ 2, "complete", "Data complete (no error)" },
		{ 3, "idle", "Connection was closed while idle" },
	};
	const char *n, *d;

	for (auto &r : rows) {
		HTC_Status((enum htc_status_e)r.e, &n, &d);
		EXPECT_STREQ(n, r.name);
		EXPECT_STREQ(d, r.desc);
	}
	EXPECT_DEATH(HTC_Status((enum htc_status_e)4, &n, &d), "HTC_Status");
}

// One row per peer behaviour: what the peer sends first, whether it then
// closes, the deadlines relative to the start (NaN: unset), the byte limit,
// and the status with the window of time it must come in.  A deadline that
// must not be the one that ends the wait lies far out (F), and the window
// closes well before it: a loaded machine may be late, but a wait that ran
// to the wrong deadline is later still.
TEST_F(Htc, rxstuff_table)
{
	struct row {
		const char	*what;
		std::string	send;
		bool		close_peer;
		double		ti, tn, td;
		int		maxbytes;
		enum htc_status_e want;
		double		min_t, max_t;
		std::string	kept;
	};
	const double U = NAN;
	const double F = 2 * TEST_WAIT_MIN, W = TEST_WAIT_MIN;
	const row rows[] = {
		{ "CRLF only goes idle at ti", "\r\n\r\n\r\n", false,
		  0.3, F, U, 4096, HTC_S_IDLE, 0.3, W, "" },
		{ "half a head times out at tn", "GET / HTTP/1.1\r\nHost: a\r\n",
		  false, 0.1, 0.4, U, 4096, HTC_S_TIMEOUT, 0.4, W, "" },
		{ "half a head times out after td", "GET / HTTP/1.1\r\n",
		  false, U, F, 0.3, 4096, HTC_S_TIMEOUT, 0.3, W, "" },
		{ "peer close with bytes", "GET / HT", true,
		  U, F, U, 4096, HTC_S_EOF, 0, W, "" },
		{ "peer close without bytes", "", true,
		  F, F + 1, U, 4096, HTC_S_EOF, 0, W, "" },
		{ "maxbytes reached", std::string(40, 'x'), false,
		  U, F, U, 16, HTC_S_OVERFLOW, 0, W, "" },
		{ "deadline past, nothing there", "", false,
		  U, -1.0, U, 4096, HTC_S_IDLE, 0.001, W, "" },
		{ "deadline past, half a head", "GET /", false,
		  U, -1.0, U, 4096, HTC_S_TIMEOUT, 0.001, W, "" },
		{ "deadline past, head already there",
		  "GET / HTTP/1.1\r\n\r\n", false, U, -1.0, U, 4096,
		  HTC_S_COMPLETE, 0, W, "GET / HTTP/1.1\r\n\r\n" },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		int sp[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
		fd = sp[0];
		if (!r.send.empty()) {
			ASSERT_EQ(write(sp[1], r.send.data(), r.send.size()),
			    (ssize_t)r.send.size());
		}
		if (r.close_peer)
			close(sp[1]);

		WS_Rollback(ws, 0);
		uintptr_t snap0 = WS_Snapshot(ws);
		HTC_RxInit(htc, ws);
		double t0 = QTIM_real();
		double t1 = NAN, t2 = NAN;
		enum htc_status_e hs = HTC_RxStuff(htc, crlf_complete, &t1,
		    &t2, t0 + r.ti, t0 + r.tn, r.td, r.maxbytes);
		double dt = QTIM_real() - t0;

		EXPECT_EQ(hs, r.want);
		// Waits are whole milliseconds, cut down from the time left.
		EXPECT_GE(dt, r.min_t - 0.001);
		EXPECT_LT(dt, r.max_t);
		EXPECT_FALSE(WS_IsReserved(ws));
		if (hs == HTC_S_COMPLETE) {
			EXPECT_EQ(rx(), r.kept);
			EXPECT_TRUE(WS_Allocated(ws, htc->rxbuf_b,
			    htc->rxbuf_e - htc->rxbuf_b));
			EXPECT_EQ(t1, t2);
		} else {
			// Nothing stays allocated.
			EXPECT_EQ(WS_Snapshot(ws), snap0);
		}
		if (r.want == HTC_S_TIMEOUT) {
			// t1 marks the first look that wanted more.
			EXPECT_GE(t1, t0);
			EXPECT_LE(t1, t0 + dt);
		}
		close(sp[0]);
		if (!r.close_peer)
			close(sp[1]);
		fd = sv[0];
	}
}

// A second head that came with the first is complete without a read: the
// bytes the peer sends afterwards stay in the socket.
TEST_F(Htc, pipelined_complete_without_read)
{
	double t1 = NAN, t2 = NAN, t0 = QTIM_real();
	char c;

	send_peer("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET");
	HTC_RxInit(htc, ws);
	ASSERT_EQ(HTC_RxStuff(htc, crlf_complete, &t1, &t2, NAN, t0 + 2, NAN,
	    4096), HTC_S_COMPLETE);
	EXPECT_EQ(rx().substr(0, 19), "GET /a HTTP/1.1\r\n\r\n");
	EXPECT_EQ(std::string(htc->pipeline_b, htc->pipeline_e),
	    "GET /b HTTP/1.1\r\n\r\nGET");

	send_peer("Z");
	HTC_RxInit(htc, ws);
	EXPECT_EQ(rx(), "GET /b HTTP/1.1\r\n\r\nGET");
	EXPECT_EQ(htc->pipeline_b, nullptr);
	t1 = t2 = NAN;
	test_calls = 0;
	ASSERT_EQ(HTC_RxStuff(htc, crlf_complete, &t1, &t2, NAN,
	    QTIM_real() + 2, NAN, 4096), HTC_S_COMPLETE);
	EXPECT_EQ(test_calls, 1);
	EXPECT_EQ(t1, t2);
	EXPECT_EQ(std::string(htc->pipeline_b, htc->pipeline_e), "GET");
	ASSERT_EQ(recv(sv[0], &c, 1, MSG_DONTWAIT), 1);
	EXPECT_EQ(c, 'Z');

	// Carried "GET" is examined, then the rest is read.
	HTC_RxInit(htc, ws);
	send_peer(" /c HTTP/1.1\r\n\r\n");
	t1 = t2 = NAN;
	ASSERT_EQ(HTC_RxStuff(htc, crlf_complete, &t1, &t2, NAN,
	    QTIM_real() + 2, NAN, 4096), HTC_S_COMPLETE);
	EXPECT_EQ(rx(), "GET /c HTTP/1.1\r\n\r\n");
	EXPECT_EQ(htc->pipeline_b, nullptr);

	// Nothing carried: the next receive starts empty.
	HTC_RxInit(htc, ws);
	EXPECT_EQ(htc->rxbuf_e, htc->rxbuf_b);
	WS_Release(ws, 0);
}

// A buffer already full: overflow without a look at the bytes.
TEST_F(Htc, full_at_entry)
{
	HTC_RxInit(htc, ws);
	htc->rxbuf_e = ws->r;
	EXPECT_EQ(HTC_RxStuff(htc, crlf_complete, NULL, NULL, NAN,
	    QTIM_real() + 2, NAN, 100000), HTC_S_OVERFLOW);
	EXPECT_EQ(test_calls, 0);
	EXPECT_FALSE(WS_IsReserved(ws));
}

// Protocol garbage ends the receive with nothing kept.
static enum htc_status_e
junk_complete(struct http_conn *htc)
{
	return (htc->rxbuf_e > htc->rxbuf_b && htc->rxbuf_b[0] == '\x16' ?
	    HTC_S_JUNK : HTC_S_MORE);
}

TEST_F(Htc, junk)
{
	send_peer("\x16\x03\x01");
	uintptr_t snap0 = WS_Snapshot(ws);
	HTC_RxInit(htc, ws);
	EXPECT_EQ(HTC_RxStuff(htc, junk_complete, NULL, NULL, NAN,
	    QTIM_real() + 2, NAN, 4096), HTC_S_JUNK);
	EXPECT_FALSE(WS_IsReserved(ws));
	EXPECT_EQ(WS_Snapshot(ws), snap0);
}
