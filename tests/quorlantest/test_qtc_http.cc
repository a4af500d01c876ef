// The HTTP/1 emulation on socketpairs: what the receiving commands make of
// exact bytes, the exact bytes the sending commands write, and the PROXY
// preambles.
#include <cerrno>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "qss.h"
#include "qsa.h"
#include "qtc_harness.h"
#include "qtc_http.h"

using namespace qtc_harness;
using namespace std::string_literals;

namespace {

// Runs HTTP/1 scripts of the test driver on one end of a socketpair and checks the results.
// run_on_pair is the path for both directions: it puts the peer's input in the socket, runs the
// script in an actor, collects the log written meanwhile and reads what the script sent until the
// end of the stream. The receiving tests judge by expect commands in the script and by text in the
// log, while the sending tests compare the output byte for byte with the Date value masked. The
// PROXY tests run no script and call the sender on a socketpair directly.
struct wire_result {
	bool		ok;
	std::string	log;
	std::string	sent;
};

void
write_all(int fd, const std::string &s)
{
	size_t done = 0;
	ssize_t i;

	// write may take just part of the data. A failed assertion returns from this function only,
	// not from the caller.
	while (done < s.size()) {
		i = write(fd, s.data() + done, s.size() - done);
		ASSERT_GT(i, 0);
		done += (size_t)i;
	}
}

std::string
read_all(int fd)
{
	std::string r;
	char buf[4096];
	ssize_t i;

	// Reads to the end of the stream, so each descriptor of the other end has to be closed first
	// or the loop waits forever.
	while ((i = read(fd, buf, sizeof buf)) > 0)
		r.append(buf, (size_t)i);
	return (r);
}

// Frees the session however the actor's thread ends.
struct sess_holder {
	struct qtc_sess	*sp;
	~sess_holder() { Sess_Destroy(&sp); }
};

// Runs a script on one end of a socketpair, as server or client, after the
// peer wrote `incoming` (and ended its side when eof is set); returns
// whether the script ran to its end, the log and what the script wrote.
wire_result
run_on_pair(bool server, const std::string &incoming, bool eof,
    const char *spec)
{
	int sv[2], lsock = -1;
	wire_result r;

	EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	// Nothing reads yet, so incoming has to fit in the socket buffer. The same goes for the
	// script's output, which is read only after the actor has ended.
	write_all(sv[1], incoming);
	// Closes the sending direction alone; what the script writes can still be read from sv[1].
	if (eof) {
		EXPECT_EQ(0, shutdown(sv[1], SHUT_WR));
	}
	LogMark m;
	r.ok = run_actor([&](struct qtclog *vl) {
		sess_holder sh{ Sess_New(vl, server ? "s1" : "c1") };
		// A server is given the address of a listening socket, which is -1 here since the
		// connection exists already; a client is given null.
		int fd = http_process(vl, sh.sp, spec, sv[0],
		    server ? &lsock : nullptr, "127.0.0.1:80", 0);
		if (fd >= 0)
			(void)close(fd);
	});
	// A script that failed never reached the close in the actor, so its end is closed here;
	// otherwise read_all would wait forever.
	if (!r.ok)
		(void)close(sv[0]);
	r.log = m.text();
	r.sent = read_all(sv[1]);
	(void)close(sv[1]);
	return (r);
}

class QtcHttp : public ::testing::Test {
protected:
	void SetUp() override {
		static bool once;

		setup();
		// The macro is kept for the whole process, so only the first test defines it.
		if (!once) {
			once = true;
			extmacro_def("localhost", nullptr, "%s", "127.0.0.1");
		}
		// Globals of the driver, set again before each test so that a change or an error from the
		// one before does not carry over.
		qtc_maxdur = 4;
		qtc_error = 0;
	}
};

TEST_F(QtcHttp, Receive)
{
	// It has no line end, so that each case adds its own: with CRLF CRLF the head is 15 + 2 + 17 +
	// 4 = 38 bytes, with CRLF LF 37. The HEAD case appends a 0 and so announces 20 bytes that
	// never come.
	static const std::string cl2 = "HTTP/1.1 200 OK\r\nContent-Length: 2";
	static const std::string chunked =
	    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
	// ok tells whether the script has to run to its end, and needle is text the log has to hold,
	// or null for no check. In the broken pattern, byte 8 has to be '0' again, since the pattern
	// repeats every eight characters, but it is '9': 0x30 against 0x39.
	static const struct {
		const char	*name;
		bool		server;
		std::string	wire;
		bool		eof;
		const char	*spec;
		bool		ok;
		const char	*needle;
	} cases[] = {
		{ "CRLF CRLF", false, cl2 + "\r\n\r\nhi", false,
		  "rxresp\nexpect resp.body == hi\nexpect resp.reason == OK",
		  true, "rxhdrlen = 38" },
		{ "LF LF", false, "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi",
		  false, "rxresp\nexpect resp.body == hi\n"
		  "expect resp.http.content-length == 2", true,
		  "bodylen = 2" },
		{ "CRLF LF", false, cl2 + "\r\n\nhi", false,
		  "rxresp\nexpect resp.body == hi", true, "rxhdrlen = 37" },
		{ "LF CRLF", false, "HTTP/1.1 200 OK\nContent-Length: 2\n\r\nhi",
		  false, "rxresp\nexpect resp.body == hi", true, "c-l|hi" },
		{ "no reason phrase", false, "HTTP/1.1 204\r\n\r\n", false,
		  "rxresp\nexpect resp.status == 204\n"
		  "expect resp.reason == <undef>\nexpect resp.bodylen == 0",
		  true, "http[ 2] |(null)" },
		{ "two-word reason, 404 without framing", false,
		  "HTTP/1.1 404 Not Found\r\n\r\nnot a body", true,
		  "rxresp\nexpect resp.reason == \"Not Found\"\n"
		  "expect resp.bodylen == 0", true, nullptr },
		{ "200 without framing runs to the close", false,
		  "HTTP/1.1 200 OK\r\n\r\nuntil the end", true,
		  "rxresp\nexpect resp.body == \"until the end\"", true,
		  "eof|until the end" },
		{ "no body after HEAD", false, cl2 + "0\r\n\r\n", false,
		  "txreq -method HEAD\nrxresp\n"
		  "expect resp.bodylen == <undef>", true, nullptr },
		{ "chunked", false, chunked + "5\r\nhello\r\n3\r\n, x\r\n0\r\n\r\n",
		  false, "rxresp\nexpect resp.body == \"hello, x\"\n"
		  "expect resp.bodylen == 8\nexpect resp.chunklen == 0",
		  true, "chunked|hello, x" },
		{ "chunked with lone LFs", false,
		  chunked + "5\nhello\n1\n!\n0\n\n", false,
		  "rxresp\nexpect resp.body == hello!", true, nullptr },
		{ "chunk extension", false, chunked + "5;ext=1\r\nhello\r\n",
		  false, "rxresp", false, "Chunklen fail (3b @ 1)" },
		{ "trailer", false,
		  chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", false,
		  "rxresp", false, "Chunklen without CRLF" },
		{ "chunk data without its CRLF", false,
		  chunked + "5\r\nhelloX\r\n0\r\n\r\n", false, "rxresp", false,
		  "Chunklen without CRLF" },
		{ "two Content-Length headers", false,
		  cl2 + "\r\ncontent-length: 2\r\n\r\nhi", false, "rxresp",
		  false, "Multiple Content-Length headers." },
		{ "Content-Length and chunked", false,
		  cl2 + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n",
		  false, "rxresp", false, "Both C-E: Chunked and C-L" },
		{ "incomplete head", false, "HTTP/1.1 200 OK\r\nX: y", true,
		  "rxresp", false, "HTTP header is incomplete" },
		{ "-max portions add up", false,
		  "HTTP/1.1 200 OK\r\nContent-Length: 250\r\n\r\n" +
		  std::string(250, 'x'), false,
		  "rxresp -no_obj\nrxrespbody -max 100\n"
		  "expect resp.bodylen == 100\nrxrespbody -max 100\n"
		  "expect resp.bodylen == 200\nrxrespbody -max 100\n"
		  "expect resp.bodylen == 250", true, nullptr },
		{ "request with a body", true,
		  "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
		  false, "rxreq\nexpect req.method == POST\n"
		  "expect req.url == /p\nexpect req.http.HOST == h\n"
		  "expect req.body == abc", true, nullptr },
		{ "request without framing has no body", true,
		  "GET / HTTP/1.1\r\n\r\nGET", false,
		  "rxreq\nexpect req.bodylen == 0", true, nullptr },
		{ "a space before the colon is another name", true,
		  "GET / HTTP/1.1\r\nHost : h\r\n\r\n", false,
		  "rxreq\nexpect req.http.host == <undef>", true, nullptr },
		{ "pattern", true,
		  "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456701",
		  false, "rxreq\nexpect_pattern", true,
		  "EXPECT PATTERN SUCCESS" },
		{ "broken pattern", true,
		  "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456791",
		  false, "rxreq\nexpect_pattern", false,
		  "EXPECT PATTERN FAIL @8 should 0x30 is 0x39" },
		{ "white space, then the close", false, " \r\n", true,
		  "expect_close", true, "EOF, as expected" },
		{ "data instead of the close", false, "x", false,
		  "expect_close", false, "Expecting close: read = 1, c = 0x78" },
		{ "client command on a server", true, "", false, "rxresp",
		  false, "\"rxresp\" only possible in client" },
		{ "server command on a client", false, "", false, "accept",
		  false, "\"accept\" only possible in server" },
		{ "settings on HTTP/1", false, "", false, "settings -dectbl 0",
		  false, "Only possible in H/2 mode" },
		{ "unknown rxreq argument", true, "", false, "rxreq -x", false,
		  "Unknown http rxreq spec: -x" },
		{ "timeout needs a number", false, "", false, "timeout soon",
		  false, "timeout is not a number (soon)" },
		{ "non_fatal receive that times out", false, "", false,
		  "non_fatal\ntimeout 0.1\nrxresp\n"
		  "expect resp.status == <undef>", true, nullptr },
		{ "receive that times out", false, "", false,
		  "timeout 0.1\nrxresp", false, "HTTP rx timeout (fd:" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire_result r = run_on_pair(c.server, c.wire, c.eof, c.spec);
		EXPECT_EQ(c.ok, r.ok) << r.log;
		if (c.needle != nullptr) {
			EXPECT_NE(std::string::npos, r.log.find(c.needle))
			    << r.log;
		}
		// A script that ran to its end must not have logged this mark either, so the return value
		// alone is not enough to pass.
		if (c.ok) {
			EXPECT_EQ(std::string::npos, r.log.find("---- "))
			    << r.log;
		}
	}
}

// Replaces the value of the Date header, which moves with the clock.
std::string
no_date(std::string s)
{
	size_t b = s.find("Date: "), e;

	if (b == std::string::npos)
		return (s);
	// The value ends at the next CRLF, or at the end of the text when none follows.
	e = s.find("\r\n", b);
	if (e == std::string::npos)
		e = s.size();
	// Built by appending rather than replace(): gcc 12 at -O3 misreads
	// the inlined replace as an overlapping copy (-Wrestrict).
	std::string r = s.substr(0, b + 6);
	r += 'X';
	r.append(s, e, std::string::npos);
	return (r);
}

std::string
run_of(char first, int n)
{
	std::string s;

	for (int i = 0; i < n; i++)
		s += (char)(first + i);
	return (s);
}

TEST_F(QtcHttp, Send)
{
	static const std::string line0 = run_of('!', 63);
	// The s suffix keeps NUL bytes at which a plain literal would be cut. The body of 100 is made
	// of lines of up to 63 characters and a newline, each starting one character later: 64 bytes,
	// then 35 characters and a newline make the other 36.
	static const struct {
		const char	*name;
		bool		server;
		const char	*spec;
		std::string	bytes;
	} cases[] = {
		{ "txreq defaults", false, "txreq",
		  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: c1\r\n\r\n" },
		{ "txresp defaults", true, "txresp",
		  "HTTP/1.1 200 OK\r\nDate: X\r\nServer: s1\r\n"
		  "Content-Length: 0\r\n\r\n" },
		{ "HTTP/1.0 has no Host", false, "txreq -proto HTTP/1.0",
		  "GET / HTTP/1.0\r\nUser-Agent: c1\r\n\r\n" },
		{ "a Host line replaces the automatic one", false,
		  "txreq -url /u -hdr \"Host: h\"",
		  "GET /u HTTP/1.1\r\nHost: h\r\nUser-Agent: c1\r\n\r\n" },
		{ "HEAD without User-Agent", false,
		  "txreq -method HEAD -nouseragent",
		  "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" },
		{ "content-length in lower case", true,
		  "txresp -noserver -hdr \"content-length: 5\" -body hello",
		  "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nDate: X\r\n\r\nhello" },
		{ "-hdrlen", true, "txresp -status 404 -reason Gone -noserver "
		  "-nodate -hdrlen X 12 -hdrlen Y 0",
		  "HTTP/1.1 404 Gone\r\nX: 109876543210\r\nY: \r\n"
		  "Content-Length: 0\r\n\r\n" },
		{ "-body with a NUL", false, "txreq -nouseragent -body {a\\0b}",
		  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
		  "Content-Length: 3\r\n\r\na\0b"s },
		{ "no escape right after a produced NUL", false,
		  "txreq -nouseragent -nohost -body {\\0\\0}",
		  "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\n"
		  "\0\\0"s },
		{ "-bodylen 100", true, "txresp -noserver -nodate -bodylen 100",
		  "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + line0 +
		  "\n" + run_of('"', 35) + "\n" },
		{ "-nolen", true, "txresp -noserver -nodate -nolen -body x",
		  "HTTP/1.1 200 OK\r\n\r\nx" },
		{ "chunked", false, "chunked hello", "5\r\nhello\r\n" },
		{ "chunkedlen", false, "chunkedlen 10",
		  "a\r\n0123456701\r\n" },
		{ "chunkedlen 0", false, "chunkedlen 0", "0\r\n\r\n" },
		{ "send, send_n and sendhex", false,
		  "send {a b}\nsend_n 3 xy\nsendhex {41 42 0d 0a}",
		  "a bxyxyxyAB\r\n" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		wire_result r = run_on_pair(c.server, "", false, c.spec);
		EXPECT_TRUE(r.ok) << r.log;
		EXPECT_EQ(c.bytes, no_date(r.sent));
	}
}

TEST_F(QtcHttp, SendLongChunkKeepsThePattern)
{
	wire_result r = run_on_pair(false, "", false, "chunkedlen 40000");
	std::string want = "9c40\r\n";

	for (int i = 0; i < 40000; i++)
		want += (char)('0' + (i & 7));
	want += "\r\n";
	EXPECT_TRUE(r.ok);
	EXPECT_EQ(want, r.sent);
}

TEST_F(QtcHttp, SendFailures)
{
	// Options are taken in stages: after a header option the request line ones are no longer
	// known, and after a body the header ones. The scripts run as a client, which is why txresp is
	// refused.
	static const struct {
		const char	*spec;
		const char	*needle;
	} cases[] = {
		{ "txreq -hdr \"X: 1\" -url /x", "Unknown http txreq spec: -url" },
		{ "txreq -body a -hdr \"X: 1\"", "Unknown http txreq spec: -hdr" },
		{ "txresp", "\"txresp\" only possible in server" },
		{ "txreq -body a -bodylen 3", "Assert error" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.spec);
		wire_result r = run_on_pair(false, "", false, c.spec);
		EXPECT_FALSE(r.ok);
		EXPECT_NE(std::string::npos, r.log.find(c.needle)) << r.log;
	}
}

// Returns an address that the caller frees with QSA_free, or null. AF_UNSPEC lets one call take
// IPv4 and IPv6 text alike.
struct suckaddr *
resolve(const char *a)
{
	return (QSS_ResolveOne(nullptr, a, nullptr, AF_UNSPEC, SOCK_STREAM,
	    AI_PASSIVE));
}

TEST(QtcProxy, Preambles)
{
	// Version 2 has a head of 16 bytes: a signature of 12, then 0x21 for version 2 and PROXY, the
	// family and the length of what follows. For IPv4 that length is 4 + 4 + 2 + 2 = 12, so 28
	// bytes in all; for IPv6 it is 36, so 52. Port 1111 is 04 57. The string lengths are given
	// because the bytes hold NULs.
	static const struct {
		const char	*client;
		const char	*server;
		int		version;
		std::string	bytes;
	} cases[] = {
		{ "192.0.2.1:1111", "192.0.2.2:2222", 1,
		  "PROXY TCP4 192.0.2.1 192.0.2.2 1111 2222\r\n" },
		{ "[2001:db8::1]:1111", "[2001:db8::2]:2222", 1,
		  "PROXY TCP6 2001:db8::1 2001:db8::2 1111 2222\r\n" },
		{ "192.0.2.1:1111", "192.0.2.2:2222", 2,
		  std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"
		  "\xc0\x00\x02\x01\xc0\x00\x02\x02\x04\x57\x08\xae", 28) },
		{ "[2001:db8::1]:1111", "[2001:db8::2]:2222", 2,
		  std::string("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24"
		  "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"
		  "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02"
		  "\x04\x57\x08\xae", 52) },
	};
	int sv[2];

	for (const auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		struct suckaddr *sac = resolve(c.client);
		struct suckaddr *sas = resolve(c.server);
		ASSERT_NE(nullptr, sac);
		ASSERT_NE(nullptr, sas);
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
		EXPECT_EQ(0, qtc_send_proxy(sv[0], c.version, sac, sas));
		(void)close(sv[0]);
		EXPECT_EQ(c.bytes, read_all(sv[1]));
		(void)close(sv[1]);
		QSA_free(&sac);
		QSA_free(&sas);
	}
}

TEST(QtcProxy, WriteFailureIsReported)
{
	struct suckaddr *sac = resolve("192.0.2.1:1");
	struct suckaddr *sas = resolve("192.0.2.2:2");
	int sv[2];

	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	(void)close(sv[1]);
	// With the peer's end closed the write fails with EPIPE. The process has to survive SIGPIPE
	// for the check to be reached, and errno is compared before close can change it.
	EXPECT_NE(0, qtc_send_proxy(sv[0], 2, sac, sas));
	EXPECT_EQ(EPIPE, errno);
	(void)close(sv[0]);
	QSA_free(&sac);
	QSA_free(&sas);
}

} // namespace
