// HTTP/1 heads: the completeness test against an independent scan at every
// length, and the request and response dissectors against tables of exact
// fields, framing, pipelined bytes and log texts, smuggling attempts first.
#include <math.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http1_fixture.h"
#include "q1l.h"
#include "qh2.h"
#include "qses.h"

// Held in a static only so that the call runs during static initialisation, before main starts the
// tests. googletest owns the environment from here on and sets it up ahead of the first test, so
// nothing may delete it.
static auto *h1_env = ::testing::AddGlobalTestEnvironment(new H1Env);

/*--------------------------------------------------------------------
 * Completeness
 */

// What the answer must be for these bytes, worked out without the code
// under test: blank lines are discardable, the preface is recognised by
// prefix, and a head ends at a line end followed by an empty line.
static enum htc_status_e
oracle(const std::string &s)
{
	// Blanks and line ends alone are no head yet. The index of the first other byte is kept,
	// because the search for the empty line has to start there.
	size_t i = s.find_first_not_of(" \t\r\n");
	if (i == std::string::npos)
		return (HTC_S_EMPTY);
	// The preface goes before the search for an empty line because it holds one itself: its first
	// 18 bytes are "PRI * HTTP/2.0" and two CR LF pairs, which the search below would call
	// complete. While the input is still a shorter prefix of the preface the answer is "more".
	std::string pri(H2_prism, H2_PRISM_LEN);
	if (s.size() < pri.size() && pri.compare(0, s.size(), s) == 0)
		return (HTC_S_MORE);
	// An input shorter than the preface cannot match here, since compare then sees strings of
	// unequal length. Bytes after the preface do not matter.
	if (s.compare(0, pri.size(), pri) == 0)
		return (HTC_S_COMPLETE);
	// Searching from i skips leading blank lines: in "\r\n\r\nGET / HTTP/1.1\r\n" the empty line
	// at the front lies before i = 4 and does not end the head. The two patterns cover an empty
	// line with and without CR; whatever ended the line before it, its last byte is LF.
	if (s.find("\n\n", i) != std::string::npos ||
	    s.find("\n\r\n", i) != std::string::npos)
		return (HTC_S_COMPLETE);
	return (HTC_S_MORE);
}

// Each row is held against the code under test and against oracle(), so the table also vouches for
// the oracle that complete_trickled leans on.
TEST_F(H1, complete_table)
{
	struct row {
		std::string	in;
		int		hs;
	} rows[] = {
		{ "", HTC_S_EMPTY },
		{ "\r\n\r\n \t", HTC_S_EMPTY },
		{ "GET / HTTP/1.1\r\n", HTC_S_MORE },
		{ "GET / HTTP/1.1\r\n\r", HTC_S_MORE },
		{ "GET / HTTP/1.1\r\n\r\n", HTC_S_COMPLETE },
		{ "GET / HTTP/1.1\n\n", HTC_S_COMPLETE },
		{ "GET / HTTP/1.1\n\r\n", HTC_S_COMPLETE },
		{ "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", HTC_S_COMPLETE },
		// a CR CR pair is not an empty line
		{ "GET / HTTP/1.1\r\n\r\r\n", HTC_S_MORE },
		// the first 16 bytes of the preface, then all of it
		{ std::string(H2_prism, 16), HTC_S_MORE },
		{ std::string(H2_prism, 24), HTC_S_COMPLETE },
		{ std::string(H2_prism, 24) + std::string("\0\0\x12", 3),
		  HTC_S_COMPLETE },
		// off the preface after its own empty line: an HTTP/1 head
		{ "PRI * HTTP/2.0\r\n\r\nXY", HTC_S_COMPLETE },
		{ "PRI * HTTP/2.1\r\n", HTC_S_MORE },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.in);
		Load(r.in);
		EXPECT_EQ(r.hs, HTTP1_Complete(htc_));
		EXPECT_EQ(r.hs, oracle(r.in));
		// Only "more" leaves a place to go on from.
		if (r.hs != HTC_S_MORE) {
			// A resume point left behind after an empty or complete answer would make a later scan
			// start in the middle of another head.
			EXPECT_EQ(htc_->priv, nullptr);
		}
		EXPECT_EQ(htc_->pipeline_b, nullptr);
		// Gives the workspace back with no bytes kept, so that the next row can load afresh. Tests
		// that go on to dissect call Keep() instead.
		WS_Release(ws_, 0);
	}
}

// Heads that arrive a byte at a time: at every length the answer with the
// kept resume point equals a fresh scan and the independent one.
TEST_F(H1, complete_trickled)
{
	// Inputs chosen for states that change as bytes arrive. In the third, LF CR looks like the
	// start of an empty line until the B arrives, so a resumed scan must step back out of it. In
	// the last, 19 bytes are still a prefix of the preface and mean "more"; the 20th, an X, breaks
	// the match, and the empty line already received makes the head complete at once.
	const std::string heads[] = {
		"GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\nNEXT",
		"\r\n\n  GET /x HTTP/1.0\nA: b\n \tc\n\nbody",
		"GET / HTTP/1.1\r\nA: \r\r\n\rB: c\n\r\n",
		"POST / HTTP/1.1\r\nX: \n\r\n",
		std::string(H2_prism, 24) + "more",
		"PRI * HTTP/2.0\r\n\r\nSX\r\n\r\n",
	};

	for (auto &h : heads) {
		Load(h);
		char *b = htc_->rxbuf_b;
		// Starts at zero bytes and includes the full length. Only rxbuf_e moves: the bytes behind
		// it are already the real continuation, so a scan that ran past the end would answer too
		// early and differ from the oracle.
		for (size_t n = 0; n <= h.size(); n++) {
			SCOPED_TRACE(h.substr(0, n));
			htc_->rxbuf_e = b + n;
			// The first call goes on from the priv that the previous length left; the second has
			// priv cleared and scans from the start.
			enum htc_status_e resumed = HTTP1_Complete(htc_);
			void *keep = htc_->priv;
			htc_->priv = nullptr;
			EXPECT_EQ(resumed, HTTP1_Complete(htc_));
			EXPECT_EQ(resumed, oracle(h.substr(0, n)));
			// The fresh scan may have set a resume point of its own. Putting the old one back
			// keeps the chain of resumed scans unbroken for the next length.
			htc_->priv = keep;
			// A completed head ends the trickle, as it would end a receive loop; the remaining
			// bytes belong to whatever follows the head.
			if (resumed == HTC_S_COMPLETE)
				break;
		}
		WS_Release(ws_, 0);
	}
}

// The receive loop with this test: a head sent in pieces completes, one
// that outgrows the byte limit overflows.
TEST_F(H1, complete_through_receive)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	htc_->rfd = &sv[0];

	std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b";
	// The cut after ten bytes falls inside the protocol, at "GET /a HTT". The socket buffer holds
	// both writes until the receive below reads them, so no second thread is needed.
	ASSERT_EQ(write(sv[1], head.data(), 10), 10);
	ASSERT_EQ(write(sv[1], head.data() + 10, head.size() - 10),
	    (ssize_t)(head.size() - 10));
	// An empty load makes every byte of the head come from the socket.
	Load("");
	qtim_real t1 = NAN, t2 = NAN;
	qtim_real now = QTIM_real();
	// The deadline two seconds ahead keeps a broken receive from hanging the test. The limit of
	// 32768 is far above the size of the head, so it plays no part here.
	EXPECT_EQ(HTC_S_COMPLETE, HTC_RxStuff(htc_, HTTP1_Complete, &t1, &t2,
	    NAN, now + 2, NAN, 32768));
	struct http *hp = Http(20, SLT_ReqMethod);
	EXPECT_EQ(0, HTTP1_DissectRequest(htc_, hp));
	EXPECT_EQ("/a", Slot(hp, HTTP_HDR_URL));
	// The start of the second request came in with the first and must be handed on untouched, not
	// dropped or taken into the head.
	EXPECT_EQ("GET /b", Pipelined(htc_));

	// A head over the byte limit.
	htc_->pipeline_b = htc_->pipeline_e = nullptr;
	// 16 bytes of request line, 3 of "X: " and 300 of filler make 319 bytes with no empty line.
	// The completeness test can only ask for more, so it is the limit of 256 that has to end the
	// receive.
	std::string big = "GET / HTTP/1.1\r\nX: " + std::string(300, 'y');
	ASSERT_EQ(write(sv[1], big.data(), big.size()), (ssize_t)big.size());
	Load("");
	t1 = NAN;
	EXPECT_EQ(HTC_S_OVERFLOW, HTC_RxStuff(htc_, HTTP1_Complete, &t1,
	    &t2, NAN, QTIM_real() + 2, NAN, 256));
	close(sv[0]);
	close(sv[1]);
}

/*--------------------------------------------------------------------
 * Requests
 */

struct req_row {
	// Names the row in the trace of a failing check.
	const char			*what;
	std::string			in;
	// 0 for a head that is taken, otherwise the status of the refusal.
	unsigned			ret;
	// method, URL, protocol ("<none>" when absent)
	std::vector<std::string>	line;
	// Whole fields as "Name: value", in stored order. They are compared only when line is not
	// empty, so refused rows leave both empty.
	std::vector<std::string>	hdrs;
	// nullptr skips the check of the framing and of cl with it, for heads refused before their
	// framing matters.
	const struct body_status	*bs;
	// -1 stands for no usable length, as with chunked or failed framing. An explicit
	// "Content-Length: 0" gives 0 instead, though its body status is BS_NONE too.
	ssize_t				cl;
	// Text of the one SLT_BogoHeader record, or empty when none may be logged. The excerpt of the
	// header in it stops at 20 bytes: "Transfer-Encoding: chunked" shows up as "Transfer-Encoding:
	// c".
	std::string			bogo;
	// What must be left after the head; looked at only when the head is taken.
	std::string			rest;
};

static const std::vector<std::string> GET11 = { "GET", "/", "HTTP/1.1" };

// Takes one row through the whole path from raw bytes to parsed request, so that the tables hold
// nothing but input and expectation.
class H1Req : public H1 {
protected:
	// The order is fixed: the head has to be complete before it is kept, and kept before a record
	// is set up and the head split into it. A failed ASSERT leaves only this function, so the
	// caller's loop goes on to the next row.
	void Run(const req_row &r) {
		SCOPED_TRACE(r.what);
		Load(r.in);
		ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
		Keep();
		struct http *hp = Http(12, SLT_ReqMethod);
		// Cleared so that a body status seen afterwards was set by this dissection and not by an
		// earlier row.
		htc_->body_status = nullptr;
		EXPECT_EQ(r.ret, HTTP1_DissectRequest(htc_, hp));
		std::vector<std::string> bogo = Texts(SLT_BogoHeader);
		EXPECT_EQ(r.bogo, bogo.empty() ? "" : bogo[0]);
		// A refusal stops at the first bad header, so a second record would mean that parsing went
		// on.
		EXPECT_LE(bogo.size(), 1u);
		if (!r.line.empty()) {
			EXPECT_EQ(r.line[0], Slot(hp, HTTP_HDR_METHOD));
			EXPECT_EQ(r.line[1], Slot(hp, HTTP_HDR_URL));
			EXPECT_EQ(r.line[2], Slot(hp, HTTP_HDR_PROTO));
			EXPECT_EQ(r.hdrs, Headers(hp));
			// Every stored field is a NUL-terminated string too.
			for (unsigned u = 0; u < hp->nhd; u++)
				if (hp->hd[u].b != nullptr) {
					// The end pointer must sit on the terminator itself, so that a field reads the
					// same by its pointers and as a C string. Slots that were not filled have a
					// null start and are skipped.
					EXPECT_EQ('\0', *hp->hd[u].e);
				}
		}
		if (r.bs != nullptr) {
			EXPECT_EQ(r.bs, htc_->body_status)
			    << (htc_->body_status ? htc_->body_status->name :
			    "(null)");
			EXPECT_EQ(r.cl, htc_->content_length);
		}
		if (r.ret == 0) {
			EXPECT_EQ(r.rest, Pipelined(htc_));
		}
	}
};

TEST_F(H1Req, smuggling)
{
	// Heads on which two parsers could disagree about where the body ends. The 20-digit length is
	// 2^64 + 5 and would wrap round to 5 in 64 bits, so it must be refused and not cut down. In a
	// joined fold each byte of the line end and of the indent turns into one blank: CR, LF and two
	// spaces give the four blanks in "a    b", LF and a tab give two. Folds that touch a framing
	// header are refused outright.
	const req_row rows[] = {
		{ "CL and TE",
		  "POST / HTTP/1.1\r\nContent-Length: 3\r\n"
		  "Transfer-Encoding: chunked\r\n\r\nabc", 400,
		  {}, {}, BS_ERROR, -1, "", "" },
		{ "TE and CL, other order",
		  "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
		  "Content-Length: 3\r\n\r\n", 400, {}, {}, BS_ERROR, -1, "",
		  "" },
		{ "TE list",
		  "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
		  400, {}, {}, BS_ERROR, -1, "", "" },
		{ "TE list as two lines",
		  "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
		  "Transfer-Encoding: gzip\r\n\r\n", 400, {}, {}, BS_ERROR, -1,
		  "", "" },
		{ "TE chunked twice",
		  "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
		  "transfer-encoding: chunked\r\n\r\n", 400, {}, {}, BS_ERROR,
		  -1, "", "" },
		{ "TE empty",
		  "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", 400, {}, {},
		  BS_ERROR, -1, "", "" },
		{ "TE identity",
		  "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400,
		  {}, {}, BS_ERROR, -1, "", "" },
		{ "TE chunked in odd case",
		  "POST / HTTP/1.1\r\ntransfer-ENCODING: ChUnKeD\r\n\r\n5\r\n",
		  0, { "POST", "/", "HTTP/1.1" },
		  { "transfer-ENCODING: ChUnKeD" }, BS_CHUNKED, -1, "",
		  "5\r\n" },
		{ "CL with plus sign",
		  "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, {}, {},
		  BS_ERROR, -1, "", "" },
		{ "CL list",
		  "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", 400, {},
		  {}, BS_ERROR, -1, "", "" },
		{ "CL of 20 digits",
		  "POST / HTTP/1.1\r\nContent-Length: 18446744073709551621\r\n"
		  "\r\n", 400, {}, {}, BS_ERROR, -1, "", "" },
		{ "CL empty",
		  "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, {}, {},
		  BS_ERROR, -1, "", "" },
		// Differing lengths leave the body's end unknown; equal ones
		// are one length.
		{ "two differing CL headers",
		  "POST / HTTP/1.1\r\nContent-Length: 5\r\n"
		  "Content-Length: 6\r\n\r\nhello", 400, {}, {}, BS_ERROR, -1,
		  "", "" },
		{ "two equal CL headers",
		  "POST / HTTP/1.1\r\nContent-Length: 5\r\n"
		  "Content-Length:  5 \r\n\r\nhello", 0,
		  { "POST", "/", "HTTP/1.1" },
		  { "Content-Length: 5", "Content-Length:  5" }, BS_LENGTH, 5,
		  "", "hello" },
		{ "space before colon",
		  "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 400, {}, {},
		  nullptr, 0, "Illegal char 0x20 in header name", "" },
		{ "bare CR in a value",
		  "GET / HTTP/1.1\r\nX: a\rContent-Length: 5\r\n\r\n", 400, {},
		  {}, nullptr, 0, "Header has ctrl char 0x0d", "" },
		{ "NUL in a value",
		  std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), 400,
		  {}, {}, nullptr, 0, "Header has ctrl char 0x00", "" },
		{ "DEL in a value",
		  "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400, {}, {}, nullptr, 0,
		  "Header has ctrl char 0x7f", "" },
		{ "vertical tab in a name",
		  "GET / HTTP/1.1\r\nX\x0b: a\r\n\r\n", 400, {}, {}, nullptr, 0,
		  "Header has ctrl char 0x0b", "" },
		{ "bare LF head, parsed as CR LF",
		  "POST /p HTTP/1.1\nHost: x\nContent-Length: 2\n\nokGET", 0,
		  { "POST", "/p", "HTTP/1.1" },
		  { "Host: x", "Content-Length: 2" }, BS_LENGTH, 2, "",
		  "okGET" },
		{ "mixed line ends",
		  "GET / HTTP/1.1\nA: 1\r\nB: 2\n\r\n", 0, GET11,
		  { "A: 1", "B: 2" }, BS_NONE, -1, "", "" },
		{ "obs-fold joined",
		  "GET / HTTP/1.1\r\nX-A: a\r\n  b\r\nY: c\r\n\r\n", 0, GET11,
		  { "X-A: a    b", "Y: c" }, BS_NONE, -1, "", "" },
		{ "obs-fold with a tab and a bare LF",
		  "GET / HTTP/1.1\nX-A: a\n\tb\n\n", 0, GET11,
		  { "X-A: a  b" }, BS_NONE, -1, "", "" },
		{ "obs-fold onto Transfer-Encoding",
		  "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
		  400, {}, {}, nullptr, 0,
		  "Folded Transfer-Encoding: Transfer-Encoding:  ", "" },
		{ "obs-fold onto chunked",
		  "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n \r\n\r\n",
		  400, {}, {}, nullptr, 0,
		  "Folded Transfer-Encoding: Transfer-Encoding: c", "" },
		{ "obs-fold onto Content-Length",
		  "POST / HTTP/1.1\r\nContent-Length:\r\n 5\r\n\r\nhello",
		  400, {}, {}, nullptr, 0,
		  "Folded Content-Length: Content-Length:   5", "" },
		{ "first header starts with a blank",
		  "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400, {}, {}, nullptr, 0,
		  "1st header has white space:  Host: x", "" },
		{ "missing name",
		  "GET / HTTP/1.1\r\n: x\r\n\r\n", 400, {}, {}, nullptr, 0,
		  "Missing header name: : x", "" },
		{ "no colon",
		  "GET / HTTP/1.1\r\nHostx\r\n\r\n", 400, {}, {}, nullptr, 0,
		  "Header without ':' Hostx", "" },
		{ "HTTP/1.0 POST without length",
		  "POST / HTTP/1.0\r\nHost: x\r\n\r\n", 400, {}, {}, BS_EOF, -1,
		  "", "" },
		{ "HTTP/1.0 PUT without length",
		  "PUT / HTTP/1.0\r\n\r\n", 400, {}, {}, BS_EOF, -1, "", "" },
		{ "HTTP/1.0 POST with keep-alive",
		  "POST / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0,
		  { "POST", "/", "HTTP/1.0" }, { "Connection: keep-alive" },
		  BS_NONE, -1, "", "" },
		{ "HTTP/1.0 GET without length",
		  "GET / HTTP/1.0\r\n\r\n", 0, { "GET", "/", "HTTP/1.0" }, {},
		  BS_NONE, -1, "", "" },
		{ "HEAD with a body",
		  "HEAD / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 400, {}, {},
		  BS_LENGTH, 5, "", "" },
		{ "HEAD chunked",
		  "HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
		  {}, {}, BS_CHUNKED, -1, "", "" },
		{ "HEAD with an empty body",
		  "HEAD / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0,
		  { "HEAD", "/", "HTTP/1.1" }, { "Content-Length: 0" },
		  BS_NONE, 0, "", "" },
	};

	for (auto &r : rows)
		Run(r);
}

TEST_F(H1Req, lines)
{
	// Request lines and header syntax away from framing. For an absolute URL the authority
	// replaces the Host headers, whatever their case: with "Host: a" and "host: b" sent, both go,
	// and one Host made from the URL stands after the other headers. The target keeps just path
	// and query, with "/" put in front when the path is missing.
	const req_row rows[] = {
		{ "plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, GET11,
		  { "Host: x" }, BS_NONE, -1, "", "" },
		{ "bare LF LF", "GET / HTTP/1.1\n\n", 0, GET11, {}, BS_NONE,
		  -1, "", "" },
		{ "leading blank lines and blanks",
		  "\r\n\r\n \tGET / HTTP/1.1\r\n\r\n", 0, GET11, {}, BS_NONE,
		  -1, "", "" },
		{ "several spaces", "GET   /x   HTTP/1.1\r\n\r\n", 0,
		  { "GET", "/x", "HTTP/1.1" }, {}, BS_NONE, -1, "", "" },
		{ "HT ends the method", "GET\t/ HTTP/1.1\r\n\r\n", 0, GET11, {},
		  BS_NONE, -1, "", "" },
		{ "SP then HT", "GET \t/ HTTP/1.1\r\n\r\n", 400, {}, {},
		  nullptr, 0, "", "" },
		{ "HT after the URL", "GET /\tHTTP/1.1\r\n\r\n", 400, {}, {},
		  nullptr, 0, "", "" },
		{ "CR inside the line", "GET / HTTP/1.1\rX\r\n\r\n", 400, {},
		  {}, nullptr, 0, "", "" },
		{ "control byte in the method", "G\x01T / HTTP/1.1\r\n\r\n", 400,
		  {}, {}, nullptr, 0, "", "" },
		{ "control byte in the URL", "GET /\x01 HTTP/1.1\r\n\r\n", 400,
		  {}, {}, nullptr, 0, "", "" },
		{ "no protocol", "GET /\r\n\r\n", 400, {}, {}, nullptr, 0, "",
		  "" },
		{ "no URL", "GET \r\n\r\n", 400, {}, {}, nullptr, 0, "", "" },
		{ "HTTP/2.0 line", "GET / HTTP/2.0\r\n\r\n", 400, {}, {},
		  nullptr, 0, "", "" },
		{ "the preface's line spoilt", "PRI * HTTP/2.0\r\n\r\nSX", 400,
		  {}, {}, nullptr, 0, "", "" },
		{ "no blank after the colon, blanks after the value",
		  "GET / HTTP/1.1\r\nHost:x \t \r\nA:\r\n\r\n", 0, GET11,
		  { "Host:x", "A:" }, BS_NONE, -1, "", "" },
		{ "bytes 0x80-0xff in a value",
		  "GET / HTTP/1.1\r\nX: \x80\xe9\xff\r\n\r\n", 0, GET11,
		  { "X: \x80\xe9\xff" }, BS_NONE, -1, "", "" },
		{ "token characters in a name",
		  "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~09aZ: v\r\n\r\n", 0, GET11,
		  { "!#$%&'*+-.^_`|~09aZ: v" }, BS_NONE, -1, "", "" },
		{ "separator in a name", "GET / HTTP/1.1\r\nA/B: v\r\n\r\n", 400,
		  {}, {}, nullptr, 0, "Illegal char 0x2f in header name", "" },
		{ "two requests in one buffer",
		  "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", 0,
		  { "GET", "/1", "HTTP/1.1" }, {}, BS_NONE, -1, "",
		  "GET /2 HTTP/1.1\r\n\r\n" },
		{ "absolute URL",
		  "GET http://h.example:8080/x?y HTTP/1.1\r\nHost: a\r\n"
		  "X: 1\r\nhost: b\r\n\r\n", 0,
		  { "GET", "/x?y", "HTTP/1.1" }, { "X: 1", "Host: h.example:8080" },
		  BS_NONE, -1, "", "" },
		{ "absolute URL, scheme in capitals",
		  "GET HTTP://H/ HTTP/1.1\r\n\r\n", 0, GET11, { "Host: H" },
		  BS_NONE, -1, "", "" },
		// Without a path the authority still names the host, and the
		// target is the root.
		{ "absolute URL without a path",
		  "GET http://h.example HTTP/1.1\r\nHost: a\r\n\r\n", 0,
		  { "GET", "/", "HTTP/1.1" }, { "Host: h.example" },
		  BS_NONE, -1, "", "" },
		{ "absolute URL with a query and no path",
		  "GET http://z?q HTTP/1.1\r\nHost: a\r\n\r\n", 0,
		  { "GET", "/?q", "HTTP/1.1" }, { "Host: z" }, BS_NONE, -1, "",
		  "" },
		{ "absolute URL with userinfo",
		  "GET http://x@evil/f HTTP/1.1\r\nHost: a\r\n\r\n", 400, {},
		  {}, nullptr, -1, "Bad authority: http://x@evil/f", "" },
		{ "absolute URL with an empty host",
		  "GET http:///f HTTP/1.1\r\nHost: a\r\n\r\n", 400, {}, {},
		  nullptr, -1, "Bad authority: http:///f", "" },
		{ "absolute URL with only a port",
		  "GET http://:80/f HTTP/1.1\r\nHost: a\r\n\r\n", 400, {}, {},
		  nullptr, -1, "Bad authority: http://:80/f", "" },
		{ "https left alone without the feature",
		  "GET https://h/x HTTP/1.1\r\nHost: a\r\n\r\n", 0,
		  { "GET", "https://h/x", "HTTP/1.1" }, { "Host: a" }, BS_NONE,
		  -1, "", "" },
	};

	for (auto &r : rows)
		Run(r);

	// Switched on only after the table, whose last row needs the feature off. Bits count from the
	// top of each byte: a feature numbered 10 would be byte 1, mask 0x80 >> 2 = 0x20.
	par_.feature_bits[FEATURE_HTTPS_SCHEME >> 3] |=
	    (uint8_t)(0x80U >> (FEATURE_HTTPS_SCHEME & 7));
	Run({ "https with the feature",
	    "GET https://h/x HTTP/1.1\r\nHost: a\r\n\r\n", 0,
	    { "GET", "/x", "HTTP/1.1" }, { "Host: h" }, BS_NONE, -1, "", "" });
}

// The header length limit and the record's capacity, at and one over.
TEST_F(H1Req, limits)
{
	// "X-Long: " is 8 bytes, so 32 more reach exactly 40 and one further byte is too many. The
	// folded case has 8 + 20 + 10 = 38 bytes of text, which would fit; the CR LF and two blanks
	// bring it to 42.
	par_.http_req_hdr_len = 40;
	std::string at = "X-Long: " + std::string(32, 'v');
	std::string over = at + "w";
	Run({ "at the limit", "GET / HTTP/1.1\r\n" + at + "\r\n\r\n", 0,
	    GET11, { at }, BS_NONE, -1, "", "" });
	Run({ "one over", "GET / HTTP/1.1\r\n" + over + "\r\n\r\n", 400, {},
	    {}, nullptr, 0, "Header too long: X-Long: vvvvvvvvvvvv", "" });
	// Folded lines count together, line ends and blanks included.
	Run({ "folded over", "GET / HTTP/1.1\r\nX-Long: " +
	    std::string(20, 'v') + "\r\n  " + std::string(10, 'v') +
	    "\r\n\r\n", 400, {}, {}, nullptr, 0,
	    "Header too long: X-Long: vvvvvvvvvvvv", "" });
	// Raised again so that the heads below can fail only for want of slots.
	par_.http_req_hdr_len = 8192;

	// Twelve slots: seven headers fit.
	std::string h;
	std::vector<std::string> seven;
	for (int i = 0; i < 7; i++) {
		std::string line = "H";
		line += std::to_string(i);
		line += ": v";
		seven.push_back(line);
		h += line;
		h += "\r\n";
	}
	// Seven headers in twelve slots leave five for the fields that come ahead of them in the
	// record, the request line among these. The last header fills the last slot.
	Run({ "as many headers as slots", "GET / HTTP/1.1\r\n" + h + "\r\n",
	    0, GET11, seven, BS_NONE, -1, "", "" });
	// The eighth header has a long name, so the log text also shows the excerpt cut at 20 bytes.
	Run({ "one header too many", "GET / HTTP/1.1\r\n" + h +
	    "Too-Many-Headers-Here: 1\r\n\r\n", 400, {}, {}, nullptr, 0,
	    "Too many headers: Too-Many-Headers-Her", "" });
}

// http_max_hdr bounds the peer; the set the daemon makes for it has room on
// top for every field of its own, on either side, so nothing the parser
// admitted overflows later.
#define OWN_NONE_(name)
TEST_F(H1Req, peer_bound_and_own_fields)
{
// Turns a field name into a string literal and a comma, so that a name Foo gives "Foo: x", in the
// initialiser. HTTP_OWN_FIELDS takes one macro for each side, and passing OWN_NONE_ for the other
// side drops its names.
#define OWN_FIELD(name)	#name ": x",
	const std::vector<const char *> req_side = {
		HTTP_OWN_FIELDS(OWN_FIELD, OWN_NONE_)
	};
	const std::vector<const char *> resp_side = {
		HTTP_OWN_FIELDS(OWN_NONE_, OWN_FIELD)
	};
#undef OWN_FIELD
	// The bound counts slots, not headers: the reserved ones below HTTP_HDR_FIRST are part of the
	// 32. That is why the loop starts at HTTP_HDR_FIRST and why nhd is 32 after parsing.
	par_.http_max_hdr = 32;
	std::string fields;
	// Appended piece by piece: gcc 12 at -O3 misreads the inlined
	// "literal" + std::string as an overlapping copy (-Wrestrict).
	for (unsigned u = HTTP_HDR_FIRST; u < 32; u++) {
		fields += 'H';
		fields += std::to_string(u);
		fields += ": v\r\n";
	}

	for (const auto *own : { &req_side, &resp_side }) {
		// Fails when a field is added to the list without raising the reserve to match.
		ASSERT_LE(own->size(), (size_t)HTTP_OWN_RESERVE);
		Load("GET / HTTP/1.1\r\n" + fields + "\r\n");
		ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
		Keep();
		struct http *hp = Http(HTTP_Slots(32), SLT_ReqMethod);
		ASSERT_EQ(0, HTTP1_DissectRequest(htc_, hp));
		ASSERT_EQ(32, hp->nhd);
		for (const char *f : *own)
			http_SetHeader(hp, f);
		// Each own field must have taken a slot of its own. A field dropped for lack of slots
		// would leave the count short, and one dropped for lack of workspace would show in the
		// check below.
		EXPECT_EQ(32 + own->size(), (size_t)hp->nhd);
		EXPECT_FALSE(WS_Overflowed(ws_));
	}

	// The record still has its reserve free here, so this refusal proves that the peer is held to
	// http_max_hdr and cannot use the room set aside for own fields.
	Load("GET / HTTP/1.1\r\n" + fields + "H32: v\r\n\r\n");
	ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
	Keep();
	EXPECT_EQ(400, HTTP1_DissectRequest(htc_,
	    Http(HTTP_Slots(32), SLT_ReqMethod)));
	EXPECT_EQ(std::vector<std::string>{ "Too many headers: H32: v" },
	    Texts(SLT_BogoHeader));

	// The slots stop at what the record can count.
	const unsigned slots[][2] = {
		{ 32, 32 + HTTP_OWN_RESERVE }, { 64, 64 + HTTP_OWN_RESERVE },
		{ 65535 - HTTP_OWN_RESERVE, 65535 }, { 65535, 65535 },
	};
	// 65535 less the reserve is the largest bound that still gets the full reserve; above it the
	// sum is held at 65535 instead of wrapping round.
	for (const auto &s : slots)
		EXPECT_EQ(s[1], HTTP_Slots(s[0])) << s[0];
}

// Refusals leave the log with nothing but what the table says; a head
// taken logs nothing while it is split (its callers log it whole, once),
// and the head as stored is the one they log.
TEST_F(H1Req, logged_fields)
{
	// The input differs from what is stored in three ways that the log must reflect: the URL loses
	// its scheme and host, X loses its trailing blanks, and Host is replaced and moves to the end.
	Load("GET http://h/p HTTP/1.1\r\nHost: a\r\nX: y  \r\n\r\n");
	ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
	Keep();
	struct http *hp = Http(12, SLT_ReqMethod);
	ASSERT_EQ(0, HTTP1_DissectRequest(htc_, hp));
	// Checked before http_QSL_log(), so that records written by the dissection cannot be mistaken
	// for those of the logging call.
	EXPECT_TRUE(Records().empty());
	http_QSL_log(hp);
	std::vector<std::pair<unsigned, std::string>> want = {
		{ SLT_ReqMethod, "GET" },
		{ SLT_ReqURL, "/p" },
		{ SLT_ReqProtocol, "HTTP/1.1" },
		{ SLT_ReqHeader, "X: y" },
		{ SLT_ReqHeader, "Host: h" },
	};
	std::vector<std::pair<unsigned, std::string>> got;
	for (auto &r : Records())
		got.push_back({ r.tag, r.text });
	EXPECT_EQ(want, got);
}

// A response head without a reason, from an older protocol than the
// request's, is filled in without a word, the same as the request.
TEST_F(H1, response_logged_once)
{
	// The dissector reads the request's protocol from this record, so it has to be set before the
	// response is split.
	struct http *bereq = Http(12, SLT_BereqMethod);
	http_SetH(bereq, HTTP_HDR_PROTO, "HTTP/1.0");
	// The log's id carries the backend marker because a response from a backend is being parsed.
	qsl_->wid.qxid = 1002 | QXID_BACKENDMARKER;
	Load("HTTP/1.1 204\r\nA: 1\r\n\r\n");
	ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
	Keep();
	(void)Records();
	struct http *hp = Http(12, SLT_BerespMethod);
	ASSERT_EQ(0, HTTP1_DissectResponse(htc_, hp, bereq));
	EXPECT_TRUE(Records().empty());
	http_QSL_log(hp);
	// The protocol is lowered from the received HTTP/1.1 to the request's HTTP/1.0, and the
	// missing reason is filled in from the status. Each field appears once, in its final form.
	std::vector<std::pair<unsigned, std::string>> want = {
		{ SLT_BerespProtocol, "HTTP/1.0" },
		{ SLT_BerespStatus, "204" },
		{ SLT_BerespReason, "No Content" },
		{ SLT_BerespHeader, "A: 1" },
	};
	std::vector<std::pair<unsigned, std::string>> got;
	for (auto &r : Records())
		got.push_back({ r.tag, r.text });
	EXPECT_EQ(want, got);
}

/*--------------------------------------------------------------------
 * Responses
 */

struct resp_row {
	const char			*what;
	std::string			in;
	// Protocol of the request being answered. A newer response is lowered to it, so HTTP/1.1 in
	// reply to HTTP/1.0 is stored as HTTP/1.0.
	const char			*reqproto;
	unsigned			ret;
	// Status left in the record. After a refusal this is 503 and not the number received.
	unsigned			status;
	// protocol, status, reason
	std::vector<std::string>	line;
	std::vector<std::string>	hdrs;
	// Compared in every row, refusals included; those leave BS_EOF.
	const struct body_status	*bs;
	ssize_t				cl;
	std::string			rest;
};

TEST_F(H1, responses)
{
	// Unlike a request, a response with contradictory framing is still taken, with BS_ERROR as its
	// body status. Without any framing the body runs to the end of the connection, unless
	// keep-alive is announced, in which case there is none. A refusal rewrites status and reason
	// to 503 but keeps the protocol and the headers split so far.
	const resp_row rows[] = {
		{ "length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
		  "HTTP/1.1", 0, 200, { "HTTP/1.1", "200", "OK" },
		  { "Content-Length: 5" }, BS_LENGTH, 5, "hello" },
		{ "no reason", "HTTP/1.1 200\r\n\r\n", "HTTP/1.1", 0, 200,
		  { "HTTP/1.1", "200", "OK" }, {}, BS_EOF, -1, "" },
		{ "empty reason", "HTTP/1.1 404 \r\n\r\n", "HTTP/1.1", 0, 404,
		  { "HTTP/1.1", "404", "Not Found" }, {}, BS_EOF, -1, "" },
		{ "own reason with blanks", "HTTP/1.1 299 Fine\tand Dandy\r\n\r\n",
		  "HTTP/1.1", 0, 299, { "HTTP/1.1", "299", "Fine\tand Dandy" },
		  {}, BS_EOF, -1, "" },
		{ "keep-alive without framing",
		  "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.1",
		  0, 200, { "HTTP/1.1", "200", "OK" },
		  { "Connection: keep-alive" }, BS_NONE, -1, "" },
		{ "chunked",
		  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
		  "HTTP/1.1", 0, 200, { "HTTP/1.1", "200", "OK" },
		  { "Transfer-Encoding: chunked" }, BS_CHUNKED, -1,
		  "0\r\n\r\n" },
		{ "CL and TE: an error body, not a refusal",
		  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
		  "Content-Length: 4\r\n\r\n", "HTTP/1.1", 0, 200,
		  { "HTTP/1.1", "200", "OK" },
		  { "Transfer-Encoding: chunked", "Content-Length: 4" }, BS_ERROR,
		  -1, "" },
		{ "newer than the request",
		  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0", 0,
		  200, { "HTTP/1.0", "200", "OK" }, { "Content-Length: 0" },
		  BS_NONE, 0, "" },
		{ "two-digit status", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1", 503,
		  503, { "HTTP/1.1", "503", "Service Unavailable" }, {}, BS_EOF,
		  -1, "" },
		{ "four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1",
		  503, 503, { "HTTP/1.1", "503", "Service Unavailable" }, {},
		  BS_EOF, -1, "" },
		{ "status from 0", "HTTP/1.1 099 OK\r\n\r\n", "HTTP/1.1", 503,
		  503, { "HTTP/1.1", "503", "Service Unavailable" }, {}, BS_EOF,
		  -1, "" },
		{ "status with a letter", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1",
		  503, 503, { "HTTP/1.1", "503", "Service Unavailable" }, {},
		  BS_EOF, -1, "" },
		{ "old protocol", "HTTP/0.9 200 OK\r\n\r\n", "HTTP/1.1", 503,
		  503, { "HTTP/0.9", "503", "Service Unavailable" }, {}, BS_EOF,
		  -1, "" },
		{ "bad header: what was parsed stays",
		  "HTTP/1.1 200 OK\r\nA: 1\r\nB : 2\r\n\r\n", "HTTP/1.1", 503,
		  503, { "HTTP/1.1", "503", "Service Unavailable" }, { "A: 1" },
		  BS_EOF, -1, "" },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		// A new request record for each row, since the protocol to answer changes from row to row.
		struct http *bereq = Http(12, SLT_BereqMethod);
		http_SetH(bereq, HTTP_HDR_METHOD, "GET");
		http_SetH(bereq, HTTP_HDR_URL, "/");
		http_SetH(bereq, HTTP_HDR_PROTO, r.reqproto);
		qsl_->wid.qxid = 1002 | QXID_BACKENDMARKER;
		Load(r.in);
		ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
		Keep();
		(void)Records();
		struct http *hp = Http(12, SLT_BerespMethod);
		EXPECT_EQ(r.ret, HTTP1_DissectResponse(htc_, hp, bereq));
		EXPECT_EQ(r.status, hp->status);
		EXPECT_EQ(r.line[0], Slot(hp, HTTP_HDR_PROTO));
		EXPECT_EQ(r.line[1], Slot(hp, HTTP_HDR_STATUS));
		EXPECT_EQ(r.line[2], Slot(hp, HTTP_HDR_REASON));
		EXPECT_EQ(r.hdrs, Headers(hp));
		EXPECT_EQ(r.bs, htc_->body_status);
		EXPECT_EQ(r.cl, htc_->content_length);
		// A refused response logs its head as one SLT_HttpGarbage record; a response that is taken
		// must log none.
		std::vector<std::string> g = Texts(SLT_HttpGarbage);
		if (r.ret == 0) {
			EXPECT_TRUE(g.empty());
			EXPECT_EQ(r.rest, Pipelined(htc_));
		} else {
			// The head as received, up to the first NUL the
			// split wrote into it.
			ASSERT_EQ(1u, g.size());
			// The split ends the protocol with a NUL, so "HTTP/1.1 20 OK" is logged as just
			// "HTTP/1.1".
			EXPECT_EQ(r.line[0], g[0]);
		}
	}
}

TEST_F(H1, response_bogo_header)
{
	struct http *bereq = Http(12, SLT_BereqMethod);
	http_SetH(bereq, HTTP_HDR_PROTO, "HTTP/1.1");
	qsl_->wid.qxid = 1002 | QXID_BACKENDMARKER;
	// "Server: 0123456789" is 8 + 10 = 18 bytes, one over this limit. Responses have their own
	// parameter, separate from http_req_hdr_len. At 18 bytes the text also fits whole into the log
	// excerpt.
	par_.http_resp_hdr_len = 17;
	Load("HTTP/1.1 200 OK\r\nServer: 0123456789\r\n\r\n");
	ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
	Keep();
	(void)Records();
	struct http *hp = Http(12, SLT_BerespMethod);
	EXPECT_EQ(503, HTTP1_DissectResponse(htc_, hp, bereq));
	EXPECT_EQ(std::vector<std::string>{
	    "Header too long: Server: 0123456789" }, Texts(SLT_BogoHeader));
}

/*--------------------------------------------------------------------
 * Writing heads
 */

TEST_F(H1, write_heads)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);

	// A parsed request goes out normalised: single spaces, CR LF line
	// ends, folds joined, trailing blanks gone.
	Load("GET\t/x  HTTP/1.1\nHost:  h \r\nA: 1\n  2\n\nrest");
	ASSERT_EQ(HTC_S_COMPLETE, HTTP1_Complete(htc_));
	Keep();
	struct http *hp = Http(12, SLT_ReqMethod);
	ASSERT_EQ(0, HTTP1_DissectRequest(htc_, hp));

	Q1L_Open(wrk_, wrk_->aws, &sv[0], qsl_, NAN, 0);
	ASSERT_NE(wrk_->q1l, nullptr);
	// Blanks before a value are kept as received, hence the two after "Host:". The fold gives
	// three blanks, one for the LF and two for the indent. "rest" lies behind the head and must
	// not be written.
	std::string want = "GET /x HTTP/1.1\r\nHost:  h\r\nA: 1   2\r\n\r\n";
	// The size is checked twice: the writer returns what it queued for the head, and Q1L_Close()
	// reports what the connection took.
	EXPECT_EQ(want.size(), HTTP1_Write(wrk_, hp, HTTP1_Req));
	uint64_t cnt = 0;
	EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));
	EXPECT_EQ(want.size(), cnt);

	struct http *rp = Http(12, SLT_RespMethod);
	// With NULL for the reason the standard text for the status is used, here "Not Found".
	http_PutResponse(rp, "HTTP/1.1", 404, NULL);
	http_SetHeader(rp, "Content-Length: 0");
	Q1L_Open(wrk_, wrk_->aws, &sv[0], qsl_, NAN, 0);
	std::string want2 =
	    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
	EXPECT_EQ(want2.size(), HTTP1_Write(wrk_, rp, HTTP1_Resp));
	EXPECT_EQ(SC_NULL, Q1L_Close(wrk_, &cnt));

	char buf[512];
	std::string got;
	// A stream keeps no message borders, so one read may return part of a head or both together.
	// Reading goes on until the expected total is there, and the ASSERT ends the test on end of
	// file or an error instead of looping.
	while (got.size() < want.size() + want2.size()) {
		ssize_t n = read(sv[1], buf, sizeof buf);
		ASSERT_GT(n, 0);
		got.append(buf, (size_t)n);
	}
	EXPECT_EQ(want + want2, got);
	close(sv[0]);
	close(sv[1]);
}
