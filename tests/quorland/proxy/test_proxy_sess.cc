// The PROXY transport's session entry over a socket pair: what it hands to
// HTTP/1 (addresses, the bytes after the header) and how each bad header,
// overflow, time-out and close ends the session.
#include <math.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qhtc.h"
#include "qpx.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "proxy/proxy.h"

#include "support/proxy_env.h"

// Source and destination address plus both ports take 4 + 4 + 2 + 2 = 12 bytes; the size sums in
// the test below count on that 12.
static const std::string A4 = px_addrs(AF_INET, "192.0.2.1", "198.51.100.2",
    1234, 80);
static const std::string REQ = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// One case. The fields up to timeout_idle drive the run, the rest say what must come out. With sc
// set, pipeline, unread and client_ip are not compared.
struct sess_row {
	const char		*what;
	std::string		first;		// written before the entry runs
	std::string		later;		// written 100 ms into it
	bool			close_peer;	// after what was written
	double			timeout_idle;
	const struct stream_close *sc;		// null: handed to HTTP/1
	// Must not be null: it is dereferenced for every row. Empty means that no SLT_ProxyGarbage
	// record may exist.
	const char		*garbage;
	std::string		pipeline;	// read with the header
	std::string		unread;		// left in the socket
	const char		*client_ip;
};

// Copies of what a run left behind, because the rows are checked after their sessions are gone.
// xid finds the session's log records. The three strings stay empty unless the session was handed
// on.
struct sess_out {
	uint64_t		xid;
	int			fd;
	bool			handed;
	std::string		pipeline;
	std::string		unread;
	std::string		client_ip;
};

// Plays the worker for one row. The entry either ends the session itself or leaves a task in wrk,
// which is inspected here and not run.
static sess_out
run_entry(px_pool &p, const sess_row &r)
{
	struct worker *wrk = (struct worker *)calloc(1, sizeof *wrk);
	struct sess *sp = px_sess(p);
	struct req *req;
	std::thread later;
	sess_out o;
	int sv[2];

	wrk->magic = WORKER_MAGIC;
	QCHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
	sp->fd = sv[0];
	o.xid = sp->qxid.qxid;
	req = Req_New(sp);
	req->htc->rfd = &sp->fd;
	// A global parameter, so rows must run one after another.
	qsl_test_params.timeout_idle = r.timeout_idle;
	sp->t_idle = QTIM_real();

	if (!r.first.empty())
		QCHECK(write(sv[1], r.first.data(), r.first.size()) ==
		    (ssize_t)r.first.size());
	if (!r.later.empty()) {
		std::string s = r.later;
		int fd = sv[1];
		later = std::thread([s, fd] {
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(100));
			QCHECK(write(fd, s.data(), s.size()) ==
			    (ssize_t)s.size());
		});
	}
	// A half-close: the entry reads what was written, then end of file. It comes at once, so a row
	// can't combine it with later, whose delayed write would fail.
	if (r.close_peer)
		shutdown(sv[1], SHUT_WR);

	// Keeps sp readable after an entry that ends the session; the SES_Rel() at the end drops it.
	SES_Ref(sp);
	qpx_new_session(wrk, req);
	if (later.joinable())
		later.join();

	// Taken before the clean-up below, so that it shows what the entry did to the descriptor.
	o.fd = sp->fd;
	o.handed = wrk->task.func != nullptr;
	if (o.handed) {
		EXPECT_EQ((void *)HTTP1_transport.new_session,
		    (void *)wrk->task.func);
		EXPECT_EQ((void *)req, wrk->task.priv);
		EXPECT_EQ(&HTTP1_transport, req->transport);
		EXPECT_EQ(HTTP1_transport.number, sp->sattr[SA_TRANSPORT]);
		if (req->htc->pipeline_b != nullptr)
			o.pipeline.assign(req->htc->pipeline_b,
			    req->htc->pipeline_e);
		o.client_ip = SES_Get_String_Attr(sp, SA_CLIENT_IP);
		// HTTP/1 starts its receive buffer with the pipelined bytes.
		HTC_RxInit(req->htc, req->ws);
		EXPECT_EQ(o.pipeline, std::string(req->htc->rxbuf_b,
		    req->htc->rxbuf_e));
		WS_Release(req->ws, 0);
		// What the header read left in the socket.
		shutdown(sv[1], SHUT_WR);
		char buf[256];
		ssize_t n;
		// Ends at 0 because the peer's side was just shut down; otherwise the read would block
		// once the socket was empty.
		while ((n = read(sp->fd, buf, sizeof buf)) > 0)
			o.unread.append(buf, (size_t)n);
		// No HTTP/1 task runs, so request and session are ended here. This is also where the
		// REM_CLOSE record that the test expects comes from.
		Req_Release(req);
		SES_Delete(sp, SC_REM_CLOSE, NAN);
	}
	SES_Rel(sp);
	close(sv[1]);
	free(wrk);
	return (o);
}

TEST(ProxySess, Entry)
{
	// 12 address bytes, 3 of TLV head and 1009 of value make 1024; with the 16 fixed bytes the
	// header is 1040 long. The next one has one value byte more.
	std::string big = px_v2(0x21, 0x11,
	    A4 + px_tlv(0xe0, std::string(1024 - 12 - 3, 'v')));
	std::string over = px_v2(0x21, 0x11,
	    A4 + px_tlv(0xe0, std::string(1025 - 12 - 3, 'v')));
	// The checksum value starts at 16 + 12 + 3 = 31.
	std::string crc = px_with_crc(px_v2(0x21, 0x11,
	    A4 + px_tlv(0x03, std::string(4, '\0'))), 31);
	std::string badcrc = crc;
	// Byte 20 is 16 + 4, the first of the destination address: 198 becomes 199. The header stays
	// well formed and only the checksum can fail.
	badcrc[20] ^= 1;
	const std::string v1 = "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n";

	// The cut at 20 falls right after the version 1 source address, the one at 30 inside the
	// destination. LOCAL carries no address, so its expected one can't come from the header.
	std::vector<sess_row> rows = {
	    { "version 1 and a request in one write", v1 + REQ, "", false, 5.,
	      nullptr, "", REQ, "", "192.0.2.1" },
	    { "version 1 split over two reads", v1.substr(0, 20),
	      v1.substr(20) + REQ, false, 5., nullptr, "", REQ, "",
	      "192.0.2.1" },
	    { "version 2 with a checksum", crc + REQ, "", false, 5., nullptr,
	      "", REQ, "", "192.0.2.1" },
	    // The longest header fills the read limit exactly; what follows
	    // stays in the socket for HTTP/1.
	    { "version 2 of 16 + 1024 bytes", big + REQ, "", false, 5.,
	      nullptr, "", "", REQ, "192.0.2.1" },
	    { "version 2 LOCAL", px_v2(0x20, 0x00, "") + REQ, "", false, 5.,
	      nullptr, "", REQ, "", "203.0.113.9" },
	    { "version 2 of 16 + 1025 bytes", over, "", false, 5.,
	      SC_RX_OVERFLOW, "", "", "", "" },
	    { "version 1 past its limit",
	      "PROXY " + std::string(200, 'x') + "\r\n", "", false, 5.,
	      SC_RX_OVERFLOW, "", "", "", "" },
	    { "no LF within the read limit",
	      "PROXY " + std::string(2000, 'x'), "", false, 5.,
	      SC_RX_OVERFLOW, "", "", "", "" },
	    { "a plain request", REQ, "", false, 5., SC_RX_JUNK, "", "", "",
	      "" },
	    { "bad checksum", badcrc + REQ, "", false, 5., SC_RX_JUNK,
	      "PROXY2: CRC error", "", "", "" },
	    { "bad version 1 line",
	      "PROXY TCP5 192.0.2.1 198.51.100.2 1234 80\r\n", "", false, 5.,
	      SC_RX_JUNK, "PROXY1: Wrong TCP[46] field", "", "", "" },
	    { "peer closes half-way", v1.substr(0, 30), "", true, 5.,
	      SC_REM_CLOSE, "", "", "", "" },
	    { "peer closes at once", "", "", true, 5., SC_REM_CLOSE, "", "",
	      "", "" },
	    { "half a header, then silence", big.substr(0, 100), "", false,
	      0.3, SC_RX_TIMEOUT, "", "", "", "" },
	};

	px_pool p("pxses");
	std::vector<sess_out> out;
	for (auto &r : rows)
		out.push_back(run_entry(p, r));
	qsl_test_params.timeout_idle = 5.;

	// One snapshot after all runs; the xid separates the rows' records.
	qsl_snap log;
	for (size_t i = 0; i < rows.size(); i++) {
		auto &r = rows[i];
		auto &o = out[i];
		auto g = log.get(o.xid, SLT_ProxyGarbage);
		auto sc = log.get(o.xid, SLT_SessClose);

		SCOPED_TRACE(r.what);
		// Must be fatal, since sc[0] is used below.
		ASSERT_EQ(1u, sc.size());
		if (r.sc == nullptr) {
			EXPECT_TRUE(o.handed);
			EXPECT_EQ(r.pipeline, o.pipeline);
			EXPECT_EQ(r.unread, o.unread);
			EXPECT_EQ(r.client_ip, o.client_ip);
			// rfind() from position 0 gives 0 only if the text starts with the name.
			EXPECT_EQ(0u, sc[0].rfind("REM_CLOSE ", 0)) << sc[0];
			EXPECT_EQ(1u, log.get(o.xid, SLT_Proxy).size());
		} else {
			EXPECT_FALSE(o.handed);
			// A session ended by the entry holds the negated index of its close reason in place of
			// a descriptor.
			EXPECT_EQ(-r.sc->idx, o.fd);
			EXPECT_EQ(0u, sc[0].rfind(std::string(r.sc->name) + " ",
			    0)) << sc[0];
		}
		if (*r.garbage == '\0') {
			EXPECT_TRUE(g.empty());
		} else {
			EXPECT_EQ(std::vector<std::string>{ r.garbage }, g);
		}
	}
}
