// HTTP/2 sessions of a worker run in this process (pools, acceptor, the
// answer table in place of a program), spoken to in raw frames over
// loopback: what a frame of each kind and place gets back, settings and
// HTTP2-Settings, the table size updates our blocks begin with, DATA
// against the windows, responses split and held to the client's windows,
// bankruptcy; and the response encoder's bytes.
#include <arpa/inet.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/worker_harness.h"

#include "qhttp.h"
#include "qsb.h"
#include "qsha256.h"

#include "http2/http2.h"

namespace {

const double TMO = 60.0;
const std::string PREFACE("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

struct frame {
	uint8_t		type;
	uint8_t		flags;
	uint32_t	stream;
	std::string	payload;
};

std::string
be32(uint32_t v)
{
	std::string s(4, '\0');

	s[0] = (char)(v >> 24);
	s[1] = (char)(v >> 16);
	s[2] = (char)(v >> 8);
	s[3] = (char)v;
	return (s);
}

uint32_t
rd32(const std::string &s, size_t o)
{
	return ((uint32_t)(uint8_t)s[o] << 24 | (uint32_t)(uint8_t)s[o + 1] << 16 |
	    (uint32_t)(uint8_t)s[o + 2] << 8 | (uint8_t)s[o + 3]);
}

std::string
F(uint8_t type, uint8_t flags, uint32_t stream, const std::string &p)
{
	std::string s;

	s += (char)(p.size() >> 16);
	s += (char)(p.size() >> 8);
	s += (char)p.size();
	s += (char)type;
	s += (char)flags;
	s += be32(stream);
	return (s + p);
}

std::string
setting(uint16_t id, uint32_t v)
{
	std::string s;

	s += (char)(id >> 8);
	s += (char)id;
	return (s + be32(v));
}

// A field as a literal without indexing (new name), or with incremental
// indexing when idx is set.
std::string
lit(const std::string &n, const std::string &v, bool idx = false)
{
	std::string s;

	QCHECK(n.size() < 127 && v.size() < 127);
	s += (char)(idx ? 0x40 : 0x00);
	s += (char)n.size();
	s += n;
	s += (char)v.size();
	return (s + v);
}

std::string
req_block(const std::string &path, const std::string &method = "GET",
    const std::string &extra = "")
{
	return (lit(":method", method) + lit(":scheme", "http") +
	    lit(":path", path) + lit(":authority", "x") + extra);
}

// One client connection to the worker.
class conn {
public:
	int fd = -1;
	std::string buf;

	explicit conn(int port) {
		struct sockaddr_in sin;

		fd = socket(AF_INET, SOCK_STREAM, 0);
		QCHECK(fd >= 0);
		memset(&sin, 0, sizeof sin);
		sin.sin_family = AF_INET;
		sin.sin_port = htons((uint16_t)port);
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		QCHECK(connect(fd, (struct sockaddr *)&sin, sizeof sin) == 0);
	}
	~conn() { if (fd >= 0) close(fd); }

	void send(const std::string &s) {
		size_t o = 0;

		while (o < s.size()) {
			ssize_t n = write(fd, s.data() + o, s.size() - o);
			if (n <= 0)
				return;
			o += (size_t)n;
		}
	}

	// The next frame; false at the end of the connection.
	bool next(frame &f) {
		char b[16384];

		while (true) {
			if (buf.size() >= 9) {
				size_t l = (size_t)(uint8_t)buf[0] << 16 |
				    (size_t)(uint8_t)buf[1] << 8 |
				    (uint8_t)buf[2];
				if (buf.size() >= 9 + l) {
					f.type = (uint8_t)buf[3];
					f.flags = (uint8_t)buf[4];
					f.stream = rd32(buf, 5) & 0x7fffffff;
					f.payload = buf.substr(9, l);
					buf.erase(0, 9 + l);
					return (true);
				}
			}
			struct pollfd pfd = {fd, POLLIN, 0};
			if (poll(&pfd, 1, (int)(TMO * 1000)) != 1)
				return (false);
			ssize_t n = read(fd, b, sizeof b);
			if (n <= 0)
				return (false);
			buf.append(b, (size_t)n);
		}
	}

	// Frames up to the first of this type (and stream, unless any), or
	// to the end; the last one is that frame when found.
	std::vector<frame> until(uint8_t type, int64_t stream = -1) {
		std::vector<frame> v;
		frame f;

		while (next(f)) {
			v.push_back(f);
			if (f.type == type &&
			    (stream < 0 || f.stream == (uint32_t)stream))
				break;
		}
		return (v);
	}

	// Preface and an empty SETTINGS, then our SETTINGS is read.
	frame start(const std::string &settings = "") {
		frame f;

		send(PREFACE + F(4, 0, 0, settings));
		EXPECT_TRUE(next(f));
		EXPECT_EQ(4, f.type);
		return (f);
	}

	bool eof() {
		frame f;

		while (next(f))
			continue;
		return (true);
	}
};

int port_;

class H2Env : public ::testing::Environment {
public:
	void SetUp() override {
		whr_opts o;
		std::string out;

		signal(SIGPIPE, SIG_IGN);
		HTTP_Init();
		o.listen.push_back("127.0.0.1:0");
		o.params.push_back({"feature", "+http2"});
		o.params.push_back({"thread_pool_max", "200"});
		whr_start(o);
		QCHECK(whr_cli("start", &out) == 200);
		QCHECK(whr_cli("debug.listen_address", &out) == 200);
		port_ = atoi(out.substr(out.rfind(' ') + 1).c_str());
		QCHECK(port_ > 0);
	}
};
auto *h2_env = ::testing::AddGlobalTestEnvironment(new H2Env);

class H2Wire : public ::testing::Test {
protected:
	std::vector<std::pair<std::string, std::string>> saved_;

	void Param(const std::string &n, const std::string &v) {
		std::string txt;

		ASSERT_EQ(200u, whr_param(n, v, &txt)) << n << ": " << txt;
	}
	void TearDown() override {
		Param("h2_max_concurrent_streams", "100");
		Param("h2_header_table_size", "4096");
		Param("h2_window_timeout", "5");
		Param("send_timeout", "600");
		Param("idle_send_timeout", "60");
		Param("debug", "-h2_nocheck");
		Param("h2_frame_budget", "20000");
	}
};

// What the connection says after the frames: the last frame's type and
// its error code (GOAWAY: also the last stream), or EOF.
TEST_F(H2Wire, dispatch)
{
	const std::string get1 = F(1, 0x05, 1, req_block("/"));
	const std::string post1 = F(1, 0x04, 1,
	    req_block("/sum", "POST", lit("content-length", "10")));
	const std::string ping = F(6, 0, 0, std::string(8, 'p'));
	struct row {
		const char	*what;
		std::string	frames;
		uint8_t		type;	// the frame looked for
		int64_t		code;	// its error code, -1: none
		uint32_t	last;	// GOAWAY: last stream
	} rows[] = {
		{ "unknown type ignored", F(0x0a, 0, 0, "abc") + ping, 6, -1, 0 },
		{ "unknown flag cleared", F(1, 0x07, 1, req_block("/")) + ping,
		  6, -1, 0 },
		{ "DATA on stream 0", F(0, 0, 0, "x"), 7, 1, 0 },
		{ "WINDOW_UPDATE above highest", F(8, 0, 5, be32(1)), 7, 1, 0 },
		{ "PRIORITY above highest", F(2, 0, 5, "12345") + ping, 6, -1,
		  0 },
		{ "PRIORITY of any length", F(2, 0, 5, "1") + ping, 6, -1, 0 },
		{ "even stream", F(2, 0, 2, "12345"), 7, 1, 0 },
		{ "unknown settings acknowledged", F(4, 0, 0, setting(7, 1) +
		  setting(0x10, 2)), 4, -1, 0 },
		{ "max_frame_size 16383", F(4, 0, 0, setting(5, 16383)), 7, 1,
		  0 },
		{ "settings not a multiple of 6", F(4, 0, 0, "12345"), 7, 1, 0 },
		{ "settings ACK with payload", F(4, 1, 0, "123456"), 7, 6, 0 },
		{ "PING answered", ping, 6, -1, 0 },
		{ "PING with ACK", F(6, 1, 0, std::string(8, 'p')), 7, 1, 0 },
		{ "PING of 7 bytes", F(6, 0, 0, std::string(7, 'p')), 7, 6, 0 },
		{ "GOAWAY under 8 bytes", F(7, 0, 0, be32(0)), 7, 6, 0 },
		{ "PUSH_PROMISE", get1 + F(5, 4, 1, be32(2)), 7, 1, 1 },
		{ "WINDOW_UPDATE 0 on stream 0", F(8, 0, 0, be32(0)), 7, 1, 0 },
		{ "WINDOW_UPDATE of 3 bytes", F(8, 0, 0, "abc"), 7, 6, 0 },
		{ "connection window past 2^31-1",
		  F(8, 0, 0, be32(0x7fffffff)), 7, 3, 0 },
		{ "CONTINUATION without HEADERS", F(9, 4, 1, ""), 7, 1, 0 },
		{ "HEADERS without END_HEADERS, then PING",
		  F(1, 0x01, 1, req_block("/")) + ping, 7, 1, 1 },
		{ "trailers", post1 + F(1, 0x05, 1, lit("x", "y")), 7, 1, 1 },
		{ "Content-Length 10 and END_STREAM",
		  F(1, 0x05, 1, req_block("/", "GET",
		  lit("content-length", "10"))), 7, 1, 1 },
		{ "padding of the whole frame",
		  post1 + F(0, 0x08, 1, std::string(1, (char)255) +
		  std::string(254, 'p')), 7, 1, 1 },
		{ "DATA beyond Content-Length",
		  post1 + F(0, 0, 1, std::string(11, 'd')), 3, 1, 0 },
		{ "DATA short of Content-Length",
		  post1 + F(0, 1, 1, std::string(9, 'd')), 3, 1, 0 },
		{ "RST_STREAM of 3 bytes", post1 + F(3, 0, 1, "abc"), 7, 6, 1 },
		{ "GET with :path *", F(1, 0x05, 1,
		  lit(":method", "GET") + lit(":scheme", "http") +
		  lit(":path", "*")), 3, 1, 0 },
		{ "no :scheme", F(1, 0x05, 1, lit(":method", "GET") +
		  lit(":path", "/")), 3, 1, 0 },
		// refused on its header, FRAME_SIZE_ERROR
		{ "frame over max_frame_size",
		  F(0x0a, 0, 0, std::string(16385, 'x')), 7, 6, 0 },
	};

	for (auto &r : rows) {
		conn c(port_);
		c.start();
		c.send(r.frames);
		std::vector<frame> v = c.until(r.type);
		ASSERT_FALSE(v.empty()) << r.what;
		const frame &f = v.back();
		EXPECT_EQ(r.type, f.type) << r.what;
		if (f.type == 7) {
			EXPECT_EQ(r.last, rd32(f.payload, 0)) << r.what;
			EXPECT_EQ(r.code, (int64_t)rd32(f.payload, 4)) << r.what;
		} else if (f.type == 3) {
			EXPECT_EQ(r.code, (int64_t)rd32(f.payload, 0)) << r.what;
		} else if (f.type == 6) {
			EXPECT_EQ(1, f.flags & 1) << r.what;
			EXPECT_EQ(std::string(8, 'p'), f.payload) << r.what;
		} else if (f.type == 4) {
			EXPECT_EQ(1, f.flags & 1) << r.what;
		}
	}
}

// A GOAWAY from the client ends the session with nothing sent back.
TEST_F(H2Wire, goaway_received)
{
	conn c(port_);
	c.start();
	c.send(F(7, 0, 0, be32(0) + be32(2)));
	std::vector<frame> v = c.until(7);
	for (auto &f : v)
		EXPECT_NE(7, f.type);
}

// Our first SETTINGS: the entries that differ from the protocol's
// defaults. The initial window is a stream's share of h2_rxbuf_held_conn
// (1M / 100 streams, in whole KiB: 10240), at most h2_initial_window_size;
// with the other parameters at the protocol's defaults and a share as
// large as that, nothing.
TEST_F(H2Wire, first_settings)
{
	{
		conn c(port_);
		frame f = c.start();
		EXPECT_EQ(setting(3, 100) + setting(4, 10240), f.payload);
	}
	Param("h2_max_concurrent_streams", "4294967295");
	{
		conn c(port_);
		frame f = c.start();
		EXPECT_EQ(setting(4, 0), f.payload);
	}
	Param("h2_max_concurrent_streams", "100");
	Param("h2_rxbuf_held_conn", "64M");
	{
		conn c(port_);
		frame f = c.start();
		EXPECT_EQ(setting(3, 100), f.payload);
	}
	Param("h2_rxbuf_held_conn", "1M");
}

// Before the client has our SETTINGS it encodes for a table of 4096:
// an entry too big for our smaller table must still be there.
TEST_F(H2Wire, table_size_until_acknowledged)
{
	Param("h2_header_table_size", "64");
	conn c(port_);
	c.start();
	std::string v(100, 'v');
	c.send(F(1, 0x05, 1, req_block("/headers", "GET",
	    lit("x-big", v, true))));
	std::vector<frame> fr = c.until(0, 1);
	c.send(F(1, 0x05, 3, req_block("/headers", "GET",
	    std::string(1, (char)0xbe))));
	std::string body;
	frame f;
	while (c.next(f)) {
		if (f.type == 0 && f.stream == 3)
			body += f.payload;
		if (f.stream == 3 && (f.flags & 1))
			break;
		ASSERT_NE(7, f.type) << rd32(f.payload, 4);
	}
	EXPECT_NE(std::string::npos, body.find("x-big: " + v + "\n"));
}

// A client's header table size, acknowledged: the next block we send
// begins with the size update for it (the least size first when it
// dropped and rose again before that block), and only that block. The
// bytes are those of an independent HPACK encoder told the same sizes.
TEST_F(H2Wire, table_size_update)
{
	struct row {
		const char			*what;
		std::vector<std::string>	settings;	// SETTINGS frames
		std::string			first;	// the first block's start
	} rows[] = {
		{ "256", { setting(1, 256) }, "\x3f\xe1\x01\x88" },
		{ "0", { setting(1, 0) }, "\x20\x88" },
		{ "30, the prefix's last", { setting(1, 30) }, "\x3e\x88" },
		{ "31, the prefix full", { setting(1, 31) },
		  std::string("\x3f\x00\x88", 3) },
		{ "4096, unchanged", { setting(1, 4096) }, "\x88" },
		{ "65536, ours stays 4096", { setting(1, 65536) }, "\x88" },
		{ "256, then 4096 in one frame",
		  { setting(1, 256) + setting(1, 4096) },
		  "\x3f\xe1\x01\x3f\xe1\x1f\x88" },
		{ "256, then 100 in a second frame",
		  { setting(1, 256), setting(1, 100) }, "\x3f\x45\x88" },
		{ "0, then 256 in a second frame",
		  { setting(1, 0), setting(1, 256) }, "\x20\x3f\xe1\x01\x88" },
	};

	for (auto &r : rows) {
		conn c(port_);
		c.start(r.settings[0]);
		for (size_t i = 1; i < r.settings.size(); i++)
			c.send(F(4, 0, 0, r.settings[i]));
		std::string blk[2];
		for (uint32_t i = 0; i < 2; i++) {
			uint32_t st = 2 * i + 1;
			c.send(F(1, 0x05, st, req_block("/")));
			std::vector<frame> v = c.until(1, st);
			ASSERT_FALSE(v.empty()) << r.what;
			ASSERT_EQ(1, v.back().type) << r.what;
			blk[i] = v.back().payload;
		}
		EXPECT_EQ(r.first, blk[0].substr(0, r.first.size())) << r.what;
		EXPECT_EQ("\x88", blk[1].substr(0, 1)) << r.what;
	}
}

// DATA for a stream that is gone still counts against the connection
// window, which is opened again as for any other DATA: before the client
// has acknowledged our SETTINGS by what the frames took (nothing keeps
// it), once half of the protocol's window is spent, in one update; after
// that by h2_rx_window_increment, the first of which comes with the
// acknowledgement.
TEST_F(H2Wire, data_of_gone_stream_charged)
{
	for (int acked = 0; acked < 2; acked++) {
		conn c(port_);
		c.start();
		if (acked) {
			c.send(F(4, 1, 0, ""));
			std::vector<frame> w = c.until(8);
			ASSERT_FALSE(w.empty());
			EXPECT_EQ(0u, w.back().stream);
			EXPECT_EQ(1048576u, rd32(w.back().payload, 0));
		}
		c.send(F(1, 0x05, 1, req_block("/")));
		(void)c.until(0, 1);
		// stream 1 ends: its record goes at the next sweep
		c.send(F(6, 0, 0, std::string(8, 'p')));
		(void)c.until(6);
		std::vector<frame> v;
		// 4 x 8000 bytes leave more than half of 65535 open, the
		// fifth does not
		std::string d;
		for (int i = 0; i < (acked ? 1 : 5); i++)
			d += F(0, 0, 1, std::string(8000, 'd'));
		c.send(d);
		std::vector<frame> w = c.until(8, 0);
		ASSERT_FALSE(w.empty());
		for (const frame &f : w)
			if (f.type == 8)
				v.push_back(f);
		ASSERT_EQ(1u, v.size()) << acked;
		EXPECT_EQ(0u, v[0].stream);
		EXPECT_EQ(acked ? 1048576u : 40000u, rd32(v[0].payload, 0));
	}
}

// The frame budget counts what asks for nothing. A reader that opens the
// windows again as our DATA takes them, and a client that names the same
// large indexed fields in every request, spend none of a budget of 10 (a
// unit each would spend it many times over); window updates that open
// more than our DATA took end the connection with ENHANCE_YOUR_CALM.
TEST_F(H2Wire, frame_budget_spares_conforming_clients)
{
	Param("h2_frame_budget", "10");
	{
		conn c(port_);
		c.start(setting(4, 1000));
		c.send(F(1, 0x05, 1, req_block("/len/40000")));
		size_t got = 0;
		int frames = 0;
		frame f;
		while (c.next(f)) {
			ASSERT_NE(7, f.type) << "after " << got << " bytes";
			if (f.type != 0 || f.stream != 1)
				continue;
			got += f.payload.size();
			if (!f.payload.empty()) {
				frames++;
				c.send(F(8, 0, 1, be32((uint32_t)f.payload.size())) +
				    F(8, 0, 0, be32((uint32_t)f.payload.size())));
			}
			if (f.flags & 1)
				break;
		}
		EXPECT_EQ(40000u, got);
		EXPECT_GE(frames, 40);
		std::string more;
		for (int i = 0; i < 30; i++)
			more += F(8, 0, 0, be32(1));
		c.send(more);
		std::vector<frame> v = c.until(7);
		ASSERT_FALSE(v.empty());
		ASSERT_EQ(7, v.back().type);
		EXPECT_EQ(11u, rd32(v.back().payload, 4));
	}
	{
		// 25 fields of 100 bytes put in the table, then named in each of
		// 40 requests: a block of 30 bytes that decodes to 3.4 KB
		conn c(port_);
		c.start();
		std::string lits, idx;
		for (int i = 0; i < 25; i++) {
			lits += lit("x-f" + std::to_string(i),
			    std::string(100, (char)('a' + i)), true);
			idx += (char)(0x80 | (62 + i));
		}
		c.send(F(1, 0x05, 1, req_block("/headers", "GET", lits)));
		std::vector<frame> v = c.until(0, 1);
		ASSERT_FALSE(v.empty());
		EXPECT_NE(std::string::npos, v.back().payload.find(
		    "x-f24: " + std::string(100, 'y')));
		for (uint32_t s = 3; s < 83; s += 2) {
			c.send(F(1, 0x05, s, req_block("/", "GET", idx)));
			v = c.until(0, s);
			ASSERT_FALSE(v.empty()) << "stream " << s;
			for (const frame &x : v)
				ASSERT_NE(7, x.type) << "stream " << s;
			EXPECT_EQ("hello\n", v.back().payload) << "stream " << s;
		}
		c.send(F(6, 0, 0, std::string(8, 'p')));
		v = c.until(6);
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(6, v.back().type);
	}
}

// A response larger than the stream window goes out up to it, then waits;
// a WINDOW_UPDATE lets the rest go, split at the frame size, and the last
// frame ends the stream. Raising the initial window wakes a waiting sender
// too, and pushing a window past 2^31-1 that way ends the connection.
TEST_F(H2Wire, windows)
{
	{
		conn c(port_);
		c.start(setting(4, 10000));
		c.send(F(1, 0x05, 1, req_block("/len/40000")));
		std::vector<frame> v = c.until(0, 1);
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(10000u, v.back().payload.size());
		c.send(F(8, 0, 1, be32(30000)));
		std::vector<uint32_t> sizes;
		frame f;
		while (c.next(f)) {
			if (f.type == 0 && f.stream == 1)
				sizes.push_back((uint32_t)f.payload.size());
			if (f.stream == 1 && (f.flags & 1))
				break;
		}
		// The end of the stream rides on the last DATA when the body's
		// length is known by then, else on an empty one.
		if (!sizes.empty() && sizes.back() == 0)
			sizes.pop_back();
		EXPECT_EQ((std::vector<uint32_t>{16384, 13616}), sizes);
	}
	{
		conn c(port_);
		c.start(setting(4, 0));
		c.send(F(1, 0x05, 1, req_block("/len/100")));
		(void)c.until(1, 1);
		c.send(F(4, 0, 0, setting(4, 1000)));
		std::vector<frame> v = c.until(0, 1);
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(100u, v.back().payload.size());
	}
	{
		// a stream waiting for its body: its send window at 65536
		conn c(port_);
		c.start();
		c.send(F(1, 0x04, 1, req_block("/sum", "POST")));
		c.send(F(8, 0, 1, be32(1)));
		c.send(F(4, 0, 0, setting(4, 0x7fffffff)));
		std::vector<frame> v = c.until(7);
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(7, v.back().type);
		EXPECT_EQ(3u, rd32(v.back().payload, 4));
	}
}

// The only open stream starved of credit: it is reset with CANCEL, then
// the session ends with a GOAWAY NO_ERROR that names it, and the close.
// A body sent as stored waits on its connection up to send_timeout, and
// idle_send_timeout with nothing taken.
TEST_F(H2Wire, bankrupt)
{
	Param("h2_window_timeout", "0");
	Param("send_timeout", "1");
	Param("idle_send_timeout", "1");
	conn c(port_);
	c.start(setting(4, 0));
	c.send(F(1, 0x05, 1, req_block("/len/100")));
	std::vector<frame> v = c.until(7);
	std::vector<std::string> seen;
	for (auto &f : v) {
		if (f.type == 1)
			seen.push_back("HEADERS");
		if (f.type == 0)
			seen.push_back("DATA");
		if (f.type == 3)
			seen.push_back("RST " +
			    std::to_string(rd32(f.payload, 0)));
		if (f.type == 7)
			seen.push_back("GOAWAY " +
			    std::to_string(rd32(f.payload, 0)) + " " +
			    std::to_string(rd32(f.payload, 4)));
	}
	EXPECT_EQ((std::vector<std::string>{"HEADERS", "RST 8", "GOAWAY 1 0"}),
	    seen);
	frame f;
	EXPECT_FALSE(c.next(f));
}

// A body through the stream's ring, written by the receive thread and
// read by the request's task at the same time: whole and in order, in
// frames of every size up to the window, and the window opened again.
TEST_F(H2Wire, upload)
{
	std::string body;
	for (unsigned u = 0; u < 300000; u++)
		body += (char)(u * 7 + u / 251);
	QSHA256Context sha;
	unsigned char d[QSHA256_LEN];
	char hex[2 * QSHA256_LEN + 1];
	QSHA256_Init(&sha);
	QSHA256_Update(&sha, body.data(), body.size());
	QSHA256_Final(d, &sha);
	for (unsigned u = 0; u < QSHA256_LEN; u++)
		snprintf(hex + 2 * u, 3, "%02x", d[u]);

	// Before our SETTINGS are acknowledged the stream's window is the
	// protocol's, after that the one they advertise (10240 at the
	// defaults), opened to the full window once the task reads.
	for (int acked = 0; acked < 2; acked++) {
		conn c(port_);
		c.start();
		if (acked)
			c.send(F(4, 1, 0, ""));
		c.send(F(1, 0x04, 1, req_block("/sum", "POST")));
		// Within the stream's window, then as it is opened again.
		size_t off = 0, sz = 1;
		int64_t win = acked ? 10240 : 65535;
		std::string got;
		frame f;
		while (off < body.size()) {
			size_t n = std::min({sz, body.size() - off, (size_t)win,
			    (size_t)16384});
			if (n > 0) {
				c.send(F(0, off + n == body.size() ? 1 : 0, 1,
				    body.substr(off, n)));
				off += n;
				win -= (int64_t)n;
				sz = sz * 3 + 1;
				if (sz > 16384)
					sz = 1;
				continue;
			}
			ASSERT_TRUE(c.next(f));
			if (f.type == 8 && f.stream == 1)
				win += rd32(f.payload, 0);
		}
		while (c.next(f)) {
			if (f.type == 0 && f.stream == 1)
				got += f.payload;
			if (f.stream == 1 && (f.flags & 1))
				break;
			ASSERT_NE(3, f.type);
		}
		EXPECT_EQ("300000 " + std::string(hex) + "\n", got) << acked;
	}
}

// A stream reset by us stops, and its slot comes back when its task ends:
// with one stream allowed, a later request is answered.
TEST_F(H2Wire, reset_stream_slot)
{
	Param("h2_max_concurrent_streams", "1");
	conn c(port_);
	c.start();
	c.send(F(1, 0x04, 1, req_block("/sum", "POST")));
	c.send(F(8, 0, 1, be32(0)));
	std::vector<frame> v = c.until(3, 1);
	ASSERT_FALSE(v.empty());
	EXPECT_EQ(1u, rd32(v.back().payload, 0));
	// Refused while the task still runs; answered once it has ended.
	bool answered = false;
	for (uint32_t id = 3; id < 2000 && !answered; id += 2) {
		c.send(F(1, 0x05, id, req_block("/")));
		frame f;
		while (c.next(f)) {
			ASSERT_NE(7, f.type);
			if (f.stream != id)
				continue;
			if (f.type == 3) {
				EXPECT_EQ(7u, rd32(f.payload, 0));
				break;
			}
			if (f.type == 0 && f.payload == "hello\n") {
				answered = true;
				break;
			}
		}
	}
	EXPECT_TRUE(answered);
}

// A header block that never ends does not keep an idle connection open.
TEST_F(H2Wire, unfinished_block_idle)
{
	Param("timeout_idle", "1");
	conn c(port_);
	c.start();
	c.send(F(1, 0x00, 1, req_block("/")));
	std::vector<frame> v = c.until(7);
	Param("timeout_idle", "5");
	ASSERT_FALSE(v.empty());
	EXPECT_EQ(7, v.back().type);
	EXPECT_EQ(0u, rd32(v.back().payload, 4));
}

// An upgrade's HTTP2-Settings in base64url: accepted, or the request
// served as HTTP/1, as without the field.
TEST_F(H2Wire, upgrade_settings)
{
	struct row {
		const char	*value;
		bool		ok;
	} rows[] = {
		{ "", true },
		{ "AAMAAABk", true },
		{ "AAQAAP__", true },
		{ "AAQAAP_", false },
		{ "AAQAAAAA+A==", false },
		{ "AAQ", false },
		{ "AASAAAAA", false },
		{ "AAUAAAAB", false },
		{ "!!!!", false },
	};

	for (auto &r : rows) {
		conn c(port_);
		c.send(std::string("GET / HTTP/1.1\r\nHost: x\r\n"
		    "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
		    "HTTP2-Settings: ") + r.value + "\r\n\r\n" + PREFACE +
		    F(4, 0, 0, ""));
		char b[128];
		struct pollfd pfd = {c.fd, POLLIN, 0};
		ASSERT_EQ(1, poll(&pfd, 1, (int)(TMO * 1000)));
		ssize_t n = read(c.fd, b, sizeof b);
		if (!r.ok) {
			ASSERT_GE(n, 15) << r.value;
			EXPECT_EQ("HTTP/1.1 200 OK", std::string(b, 15))
			    << r.value;
			continue;
		}
		ASSERT_GE(n, 71) << r.value;
		EXPECT_EQ("HTTP/1.1 101 Switching Protocols\r\nConnection: "
		    "Upgrade\r\nUpgrade: h2c\r\n\r\n", std::string(b, 71));
		c.buf.assign(b + 71, (size_t)n - 71);
		std::vector<frame> v = c.until(0, 1);
		ASSERT_FALSE(v.empty()) << r.value;
		EXPECT_EQ("hello\n", v.back().payload) << r.value;
	}
	// With h2_nocheck, an initial window of 2^31 is taken as sent.
	Param("debug", "+h2_nocheck");
	conn c(port_);
	c.send(std::string("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n"
	    "HTTP2-Settings: AASAAAAA\r\n\r\n"));
	char b[128];
	struct pollfd pfd = {c.fd, POLLIN, 0};
	ASSERT_EQ(1, poll(&pfd, 1, (int)(TMO * 1000)));
	EXPECT_GE(read(c.fd, b, sizeof b), 71);
}

/*--------------------------------------------------------------------
 * The panic report of a session with a stream that holds a ring.
 */

TEST(H2Panic, text)
{
	alignas(8) static char smem[512];
	alignas(8) static uint8_t ring[sizeof(struct h2_rxbuf) + 100];
	struct sess sp;
	struct h2_sess h2;
	struct h2_req r0, r1;
	struct h2_rxbuf *rxb = reinterpret_cast<struct h2_rxbuf *>(ring);
	struct qsb *qsb;
	uintptr_t *up;
	unsigned sz;

	memset(&sp, 0, sizeof sp);
	sp.magic = SESS_MAGIC;
	memset(sp.sattr, 0xff, sizeof sp.sattr);
	WS_Init(sp.ws, "ses", smem, sizeof smem);
	memset(&h2, 0, sizeof h2);
	h2.magic = H2_SESS_MAGIC;
	h2.refcnt = 2;
	h2.bogosity = 1;
	h2.error = H2CE_PROTOCOL_ERROR;
	h2.open_streams = 1;
	h2.highest_stream = 1;
	h2.local_settings = H2_proto_settings;
	h2.local_settings.max_concurrent_streams = 100;
	h2.remote_settings = H2_proto_settings;
	h2.rxf_len = 8;
	h2.rxf_type = 6;
	h2.rxf_flags = 1;
	QTAILQ_INIT(&h2.streams);
	memset(&r0, 0, sizeof r0);
	r0.magic = H2_REQ_MAGIC;
	memset(&r1, 0, sizeof r1);
	r1.magic = H2_REQ_MAGIC;
	r1.stream = 1;
	r1.state = H2_S_OPEN;
	r1.h2sess = &h2;
	r1.t_window = -5;
	r1.r_window = 65535;
	memset(rxb, 0, sizeof *rxb);
	rxb->magic = H2_RXBUF_MAGIC;
	rxb->size = 100;
	rxb->tail = 5;
	rxb->head = 10;
	r1.rxbuf = rxb;
	QTAILQ_INSERT_TAIL(&h2.streams, &r0, list);
	QTAILQ_INSERT_TAIL(&h2.streams, &r1, list);
	ASSERT_EQ(1, SES_Reserve_proto_priv(&sp, &up, &sz));
	*up = reinterpret_cast<uintptr_t>(&h2);

	qsb = QSB_new_auto();
	h2_sess_panic(qsb, &sp);
	ASSERT_EQ(0, QSB_finish(qsb));
	std::string t = QSB_data(qsb);
	QSB_destroy(&qsb);
	for (const char *want : {
	    "h2_sess = ",
	    "  refcnt = 2, bogosity = 1, error = PROTOCOL_ERROR\n",
	    "  open_streams = 1, highest_stream = 1, goaway_last_stream = 0,\n",
	    "  local_settings = {0x1000, 0x1, 0x64, 0xffff, 0x4000, "
	    "0x7fffffff},\n",
	    "  remote_settings = {0x1000, 0x1, 0xffffffff, 0xffff, 0x4000, "
	    "0x7fffffff},\n",
	    "  {rxf_len, rxf_type, rxf_flags, rxf_stream} = {8, 6, 0x1, 0},\n",
	    "    id = 0, state = idle,\n",
	    "    id = 1, state = open,\n",
	    "    t_window = -5, r_window = 65535,\n",
	    "    rxbuf = NULL\n",
	    "      {size, tail, head} = {100, 5, 10},\n" })
		EXPECT_NE(std::string::npos, t.find(want)) << want << "\n" << t;
	// session, two streams and the ring opened; each closed
	size_t opens = 0, closes = 0;
	for (size_t p = 0; (p = t.find(" {\n", p)) != std::string::npos; p++)
		opens++;
	for (size_t p = 0; (p = t.find("},\n", p)) != std::string::npos; p++)
		closes++;
	EXPECT_EQ(4u, opens) << t;
	EXPECT_EQ(opens + 4, closes) << t;
	EXPECT_EQ("},\n", t.substr(t.size() - 3));
}

/*--------------------------------------------------------------------
 * The response encoder.
 */

std::string
enc(uint16_t status, std::vector<const char *> hdrs)
{
	static char wsbuf[8192];
	struct ws ws[1];
	struct qsb *qsb;
	struct http *hp;
	unsigned hl = HTTP_estimate(16);
	std::string s;

	WS_Init(ws, "t", wsbuf, sizeof wsbuf);
	hp = HTTP_create(WS_Alloc(ws, hl), 16, hl);
	HTTP_Setup(hp, ws, NULL, SLT_RespMethod);
	hp->status = status;
	for (auto h : hdrs)
		http_SetHeader(hp, h);
	qsb = QSB_new_auto();
	h2_enc_resp(qsb, hp, NULL);
	QCHECK_Z(QSB_finish(qsb));
	s.assign(QSB_data(qsb), (size_t)QSB_len(qsb));
	QSB_destroy(&qsb);
	return (s);
}

TEST(H2Enc, bytes)
{
	struct row {
		uint16_t			status;
		std::vector<const char *>	hdrs;
		std::string			bytes;
	} rows[] = {
		{ 200, {}, "\x88" },
		{ 1404, {}, "\x8d" },
		{ 418, {}, std::string("\x18\x03" "418") },
		{ 200, { "Content-Type: text/html" },
		  std::string("\x88\x1f\x10\x09text/html") },
		{ 200, { "Date:  x " }, std::string("\x88\x1f\x12\x02x ") },
		{ 200, { "X-Foo: Bar" },
		  std::string("\x88\x10\x05x-foo\x03" "Bar") },
		{ 200, { "www-foo: y" },
		  std::string("\x88\x10\x07www-foo\x01y") },
		{ 200, { "Warning: 1" },
		  std::string("\x88\x10\x07warning\x01" "1") },
		{ 200, { "Accept: a" }, std::string("\x88\x1f\x04\x01" "a") },
		{ 200, { "Connection: close", "Keep-Alive: 1",
		  "Transfer-Encoding: chunked", "Upgrade: h2c",
		  "HTTP2-Settings: x" }, "\x88" },
		{ 200, { "Proxy-Connection: keep-alive", "TE: trailers",
		  "proxy-connection: x", "TEx: y" },
		  std::string("\x88\x10\x03tex\x01y") },
		{ 200, { "X-Long: " "0123456789012345678901234567890123456789"
		  "0123456789012345678901234567890123456789"
		  "01234567890123456789012345678901234567890123456789" },
		  std::string("\x88\x10\x06x-long\x7f\x03") +
		  "0123456789012345678901234567890123456789"
		  "0123456789012345678901234567890123456789"
		  "01234567890123456789012345678901234567890123456789" },
	};

	for (auto &r : rows)
		EXPECT_EQ(r.bytes, enc(r.status, r.hdrs)) << r.status;
}

}  // namespace
