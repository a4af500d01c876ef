// The line writer over socket pairs: vector sizes carved from the
// workspace, exact chunked bytes, flushes forced by a small vector, a peer
// that closes (EPIPE) or reads slowly, and the total send deadline.
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http1_fixture.h"
#include "q1l.h"
#include "qdp.h"
#include "qses.h"

#include "support/test_wait.h"

static auto *h1_env = ::testing::AddGlobalTestEnvironment(new H1Env);

class Q1l : public H1 {
protected:
	int sv[2] = { -1, -1 };

	void SetUp() override {
		H1::SetUp();
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	}

	void TearDown() override {
		if (wrk_->q1l != nullptr)
			Q1L_Abandon(wrk_);
		if (sv[0] >= 0)
			close(sv[0]);
		if (sv[1] >= 0)
			close(sv[1]);
		H1::TearDown();
	}

	// Everything the peer can read now.
	std::string Drain() {
		std::string s;
		char buf[65536];
		ssize_t n;
		while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
			s.append(buf, (size_t)n);
		return (s);
	}

	// Leaves exactly `keep` bytes of the worker workspace free.
	void Leave(unsigned keep) {
		unsigned l = WS_ReserveAll(wrk_->aws);
		ASSERT_GE(l, keep);
		WS_Release(wrk_->aws, l - keep);
		ASSERT_EQ(keep, WS_ReserveAll(wrk_->aws));
		WS_Release(wrk_->aws, 0);
	}

	void Open(unsigned niov = 0, qtim_real deadline = NAN) {
		Q1L_Open(wrk_, wrk_->aws, &sv[0], qsl_, deadline, niov);
		ASSERT_NE(wrk_->q1l, nullptr);
	}

	void SendTimeout(double s) {
		struct timeval tv;
		tv.tv_sec = (time_t)s;
		tv.tv_usec = (suseconds_t)((s - (double)tv.tv_sec) * 1e6);
		ASSERT_EQ(0, setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv,
		    sizeof tv));
	}

	static unsigned Rec() {
		return ((sizeof(struct q1l) + 7) & ~7U);
	}
};

TEST_F(Q1l, vector_sizes)
{
	struct row {
		unsigned	free;		// after the record
		unsigned	niov;
		unsigned	siov;		// 0: no writer
	} rows[] = {
		{ 20000, 0, 1024 },
		{ 1000, 0, 62 },
		{ 1000, 10, 10 },
		{ 1000, 100, 62 },
		{ 48, 0, 3 },
		{ 40, 0, 0 },
		{ 0, 0, 0 },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.free);
		WS_Rollback(wrk_->aws, 0);
		Leave(Rec() + r.free);
		uintptr_t snap = WS_Snapshot(wrk_->aws);
		Q1L_Open(wrk_, wrk_->aws, &sv[0], qsl_, NAN, r.niov);
		if (r.siov == 0) {
			EXPECT_EQ(nullptr, wrk_->q1l);
			EXPECT_TRUE(WS_Overflowed(wrk_->aws));
			// Nothing of the failed open stays allocated.
			EXPECT_EQ(Rec() + r.free, WS_ReserveAll(wrk_->aws));
			WS_Release(wrk_->aws, 0);
			continue;
		}
		ASSERT_NE(nullptr, wrk_->q1l);
		EXPECT_EQ(r.siov, wrk_->q1l->siov);
		EXPECT_EQ(r.siov, wrk_->q1l->ciov);
		uint64_t cnt = 1;
		EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));
		EXPECT_EQ(0u, cnt);
		EXPECT_EQ(nullptr, wrk_->q1l);
		EXPECT_EQ(snap, WS_Snapshot(wrk_->aws));
	}

	// An overflowed workspace gets no writer at all.
	WS_Rollback(wrk_->aws, 0);
	WS_MarkOverflow(wrk_->aws);
	Q1L_Open(wrk_, wrk_->aws, &sv[0], qsl_, NAN, 0);
	EXPECT_EQ(nullptr, wrk_->q1l);
}

TEST_F(Q1l, broken_invariants)
{
	EXPECT_DEATH(Q1L_Open(wrk_, wrk_->aws, &sv[0], qsl_, NAN, 2),
	    "niov");
	Open();
	EXPECT_DEATH(Q1L_Open(wrk_, wrk_->aws, &sv[0], qsl_, NAN, 0),
	    "q1l == NULL");
	EXPECT_DEATH(Q1L_EndChunk(wrk_), "q1l_chunked");
	Q1L_Chunked(wrk_);
	EXPECT_DEATH(Q1L_Chunked(wrk_), "q1l_chunked");
}

TEST_F(Q1l, chunked_bytes)
{
	Open();
	std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
	EXPECT_EQ(head.size(), Q1L_Write(wrk_, head.c_str(), -1));
	Q1L_Chunked(wrk_);
	EXPECT_EQ(10u, Q1L_Write(wrk_, "0123456789", 10));
	EXPECT_EQ(SC_NULL, Q1L_Flush(wrk_));
	// Nothing new: no empty chunk goes out.
	EXPECT_EQ(SC_NULL, Q1L_Flush(wrk_));
	EXPECT_EQ(0u, Q1L_Write(wrk_, "ignored", 0));
	EXPECT_EQ(0u, Q1L_Write(wrk_, "", -1));
	EXPECT_EQ(3u, Q1L_Write(wrk_, "abc", -1));
	EXPECT_EQ(2u, Q1L_Write(wrk_, "de", 2));
	std::string big(300, 'z');
	EXPECT_EQ(300u, Q1L_Write(wrk_, big.data(), 300));
	Q1L_EndChunk(wrk_);
	uint64_t cnt = 0;
	EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));

	std::string want = head + "00a\r\n0123456789\r\n" +
	    "00131\r\nabcde" + big + "\r\n" + "0\r\n\r\n";
	EXPECT_EQ(want, Drain());
	EXPECT_EQ(want.size(), cnt);
	EXPECT_EQ(0u, stats_.http1_iovs_flush);
}

// The smallest vector: every piece fills it, so every piece is flushed as
// a chunk of its own, and each forced flush is counted.
TEST_F(Q1l, small_vector)
{
	Open(3);
	EXPECT_EQ(2u, Q1L_Write(wrk_, "h\n", 2));
	Q1L_Chunked(wrk_);			// forced: counted
	for (const char *s : { "a", "bb", "ccc" })
		Q1L_Write(wrk_, s, -1);		// each one forced
	Q1L_EndChunk(wrk_);
	Q1L_Write(wrk_, "tail", -1);		// after chunking: plain again
	uint64_t cnt = 0;
	EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));
	std::string want = "h\n001\r\na\r\n002\r\nbb\r\n003\r\nccc\r\n"
	    "0\r\n\r\ntail";
	EXPECT_EQ(want, Drain());
	EXPECT_EQ(want.size(), cnt);
	EXPECT_EQ(4u, stats_.http1_iovs_flush);
}

// Unframed bytes queued before the chunking starts go out unframed with
// the first chunk, in order.
TEST_F(Q1l, chunked_after_queued_bytes)
{
	Open(6);
	Q1L_Write(wrk_, "A", 1);
	Q1L_Chunked(wrk_);
	Q1L_Write(wrk_, "xy", 2);
	Q1L_EndChunk(wrk_);
	uint64_t cnt;
	EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));
	EXPECT_EQ("A002\r\nxy\r\n0\r\n\r\n", Drain());
}

TEST_F(Q1l, peer_closed)
{
	Open();
	close(sv[1]);
	sv[1] = -1;
	EXPECT_EQ(5u, Q1L_Write(wrk_, "hello", 5));
	EXPECT_EQ(SC_REM_CLOSE, Q1L_Flush(wrk_));
	EXPECT_EQ(EPIPE, errno);
	// Later writes queue nothing, later flushes repeat the reason.
	EXPECT_EQ(0u, Q1L_Write(wrk_, "more", 4));
	EXPECT_EQ(SC_REM_CLOSE, Q1L_Flush(wrk_));
	uint64_t cnt = 1;
	EXPECT_EQ(SC_REM_CLOSE, Q1L_Close(wrk_, &cnt));
	EXPECT_EQ(0u, cnt);
	std::vector<std::string> d = Texts(SLT_Debug);
	ASSERT_EQ(1u, d.size());
	EXPECT_EQ("Write error, retval = -1, len = 5, errno = Broken pipe",
	    d[0]);
}

// A socket closed elsewhere (negative descriptor) takes nothing.
TEST_F(Q1l, socket_closed)
{
	int fd = -6;
	Q1L_Open(wrk_, wrk_->aws, &fd, qsl_, NAN, 0);
	ASSERT_NE(nullptr, wrk_->q1l);
	EXPECT_EQ(0u, Q1L_Write(wrk_, "x", 1));
	EXPECT_EQ(SC_NULL, Q1L_Flush(wrk_));
	uint64_t cnt = 1;
	EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));
	EXPECT_EQ(0u, cnt);
	EXPECT_TRUE(Records().empty());
}

// A peer that stops reading: the socket's send timeout comes back again
// and again until the total deadline ends the write.
TEST_F(Q1l, total_deadline)
{
	SendTimeout(0.05);
	std::string big(4 << 20, 'b');
	qtim_real t0 = QTIM_real();
	Open(0, t0 + 0.4);
	Q1L_Write(wrk_, big.data(), (ssize_t)big.size());
	EXPECT_EQ(SC_TX_ERROR, Q1L_Flush(wrk_));
	qtim_real t1 = QTIM_real();
	EXPECT_GE(t1 - t0, 0.4);
	uint64_t cnt;
	EXPECT_EQ(SC_TX_ERROR, Q1L_Close(wrk_, &cnt));
	EXPECT_GT(cnt, 0u);
	EXPECT_LT(cnt, big.size());
	// What was counted is what the peer can read.
	EXPECT_EQ(cnt, Drain().size());

	std::vector<std::string> d = Texts(SLT_Debug);
	ASSERT_GE(d.size(), 3u);
	for (size_t i = 0; i + 2 < d.size(); i++)
		EXPECT_EQ(0u, d[i].find("Hit idle send timeout, wrote = -1/"))
		    << d[i];
	std::string rest = std::to_string(big.size() - cnt);
	EXPECT_EQ("Hit total send timeout, wrote = -1/" + rest +
	    "; not retrying", d[d.size() - 2]);
	EXPECT_EQ("Write error, retval = -1, len = " + rest +
	    ", errno = Connection timed out", d.back());
}

// A slow peer without a deadline: the writer waits through the idle send
// timeouts and every byte arrives in order, across pieces cut anywhere.
TEST_F(Q1l, slow_reader)
{
	SendTimeout(0.02);
	std::vector<std::string> pieces;
	std::string want;
	for (int i = 0; i < 200; i++) {
		pieces.push_back(std::string((size_t)(997 * (i % 7) + 13),
		    (char)('A' + i % 26)));
		want += pieces.back();
	}
	std::string got;
	std::thread reader([&] {
		usleep(300000);
		char buf[4093];
		ssize_t n;
		while ((n = read(sv[1], buf, sizeof buf)) > 0) {
			got.append(buf, (size_t)n);
			usleep(200);
		}
	});
	Open(64);
	for (auto &p : pieces)
		Q1L_Write(wrk_, p.data(), (ssize_t)p.size());
	uint64_t cnt;
	EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));
	shutdown(sv[0], SHUT_WR);
	reader.join();
	EXPECT_EQ(want.size(), cnt);
	EXPECT_TRUE(want == got) << got.size() << " of " << want.size();
	bool idle = false;
	for (auto &s : Texts(SLT_Debug)) {
		EXPECT_EQ(0u, s.find("Hit idle send timeout, wrote = -1/"))
		    << s;
		idle = true;
	}
	EXPECT_TRUE(idle);
}

TEST_F(Q1l, abandon)
{
	uintptr_t snap = WS_Snapshot(wrk_->aws);
	Open();
	Q1L_Write(wrk_, "never", 5);
	Q1L_Abandon(wrk_);
	EXPECT_EQ(nullptr, wrk_->q1l);
	EXPECT_EQ(snap, WS_Snapshot(wrk_->aws));
	EXPECT_EQ("", Drain());
}

// The delivery processor: bytes are queued, a flush or end action writes,
// and a dead peer fails the chain.
TEST_F(Q1l, delivery_processor)
{
	struct qdp_ctx qdc;
	memset(&qdc, 0, sizeof qdc);
	qdc.magic = QDP_CTX_MAGIC;
	qdc.wrk = wrk_;
	void *priv = nullptr;

	EXPECT_STREQ("Q1B", QDP_q1l->name);
	EXPECT_EQ(nullptr, QDP_q1l->init);
	EXPECT_EQ(nullptr, QDP_q1l->fini);
	Open();
	EXPECT_EQ(0, QDP_q1l->bytes(&qdc, QDP_NULL, &priv, "abc", 3));
	EXPECT_EQ("", Drain());
	EXPECT_EQ(0, QDP_q1l->bytes(&qdc, QDP_FLUSH, &priv, "de", 2));
	EXPECT_EQ("abcde", Drain());
	EXPECT_EQ(0, QDP_q1l->bytes(&qdc, QDP_END, &priv, nullptr, 0));
	close(sv[1]);
	sv[1] = -1;
	EXPECT_EQ(-1, QDP_q1l->bytes(&qdc, QDP_END, &priv, "x", 1));
	EXPECT_EQ(-1, QDP_q1l->bytes(&qdc, QDP_NULL, &priv, "y", 1));
	uint64_t cnt;
	EXPECT_EQ(SC_REM_CLOSE, Q1L_Close(wrk_, &cnt));
	EXPECT_EQ(5u, cnt);
}
