// PROXY protocol headers: the completion test, both dissectors with the
// exact log texts they leave, the TLV walk and lookup, CRC-32C and the
// headers formatted for backends.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhtc.h"
#include "qpx.h"
#include "qreq.h"
#include "qsa.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qss.h"
#include "qws.h"

#include "proxy/proxy.h"

#include "support/proxy_env.h"

/*--------------------------------------------------------------------
 * CRC-32C.
 */

TEST(ProxyCrc, PublishedVectors)
{
	std::string asc;

	for (int i = 0; i < 32; i++)
		asc.push_back((char)i);
	// The remaining vectors cover text, no data, all zeros, all ones and a rising sequence. The
	// empty input gives 0 because the starting value and the final inversion cancel out.
	EXPECT_EQ(0xE3069283U, qpx_crc32c("123456789", 9));
	EXPECT_EQ(0U, qpx_crc32c("", 0));
	EXPECT_EQ(0x8A9136AAU, qpx_crc32c(std::string(32, '\0').data(), 32));
	EXPECT_EQ(0x62A8AB43U, qpx_crc32c(std::string(32, '\xff').data(), 32));
	EXPECT_EQ(0x46DD794EU, qpx_crc32c(asc.data(), asc.size()));

	// Against the bitwise reference on every byte value and odd lengths.
	std::string s;
	// 7 is odd, so i * 7 + 3 runs through all 256 byte values before it repeats, and 1031 bytes
	// contain each of them. The lengths below include odd ones and both sides of a power of two,
	// where code that works in larger steps has to handle a remainder.
	for (int i = 0; i < 1031; i++)
		s.push_back((char)(i * 7 + 3));
	for (size_t l : { 1ul, 3ul, 255ul, 256ul, 1031ul })
		EXPECT_EQ(px_ref_crc32c(s.substr(0, l)),
		    qpx_crc32c(s.data(), l)) << l;
}

/*--------------------------------------------------------------------
 * Completion.
 */

static enum htc_status_e
px_complete(const std::string &in)
{
	struct http_conn htc;
	// An exact-size copy, so a look past the received bytes is caught.
	char *b = (char *)malloc(in.size() + 1);

	memcpy(b, in.data(), in.size());
	// The completion test gets a connection with just the magic and the two ends of the received
	// bytes set; the other fields are zero.
	memset(&htc, 0, sizeof htc);
	htc.magic = HTTP_CONN_MAGIC;
	htc.rxbuf_b = b;
	htc.rxbuf_e = b + in.size();
	// The status is taken before the buffer is freed, since htc points into it.
	enum htc_status_e hs = qpx_complete(&htc);
	free(b);
	return (hs);
}

TEST(ProxyComplete, Table)
{
	const std::string v1 = "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n";
	// 6 + 101 makes 107 bytes. With the LF as byte 108 the line is complete, and with one more
	// byte before the LF it overflows.
	std::string l107 = "PROXY " + std::string(101, 'x');
	// A version 2 header has 16 fixed bytes and then the area whose length they give. 1024 bytes
	// is the largest area accepted; the next string has one more.
	std::string big = px_v2(0x21, 0x11, std::string(1024, 'a'));
	std::string over = px_v2(0x21, 0x11, std::string(1025, 'a'));
	// A line with no LF yet keeps asking for more, even at 507 bytes, while a version 2 header is
	// refused as soon as its 16 fixed bytes are there, since they already state the length. A
	// prefix wants more as long as it agrees with one of the two signatures, and the first byte
	// that disagrees makes it junk. Strings with NUL bytes need an explicit length, as a plain
	// literal would end at the first one.
	struct row {
		std::string	in;
		enum htc_status_e hs;
	} rows[] = {
		{ "", HTC_S_MORE },
		{ "P", HTC_S_MORE },
		{ "PROX", HTC_S_MORE },
		{ "PROXY", HTC_S_MORE },
		{ "PROXY TCP4", HTC_S_MORE },
		{ v1, HTC_S_COMPLETE },
		{ v1 + "GET / HTTP/1.1\r\n", HTC_S_COMPLETE },
		// The LF ends the line whatever comes before it.
		{ "PROXY\n", HTC_S_COMPLETE },
		{ l107 + "\n", HTC_S_COMPLETE },
		{ l107 + "y\n", HTC_S_OVERFLOW },
		{ l107 + std::string(400, 'y'), HTC_S_MORE },
		{ "G", HTC_S_JUNK },
		{ "GET / HTTP/1.1\r\n\r\n", HTC_S_JUNK },
		{ "PROXz", HTC_S_JUNK },
		{ "proxy", HTC_S_JUNK },
		{ "\r", HTC_S_MORE },
		{ std::string("\r\n\r\n\0\r\nQUI", 10), HTC_S_MORE },
		{ std::string("\r\n\r\n\0\r\nQUIX", 11), HTC_S_JUNK },
		{ std::string("\r\n\r\n\x01", 5), HTC_S_JUNK },
		{ px_sig, HTC_S_MORE },
		{ px_sig + "\x21\x11\x00", HTC_S_MORE },
		{ px_sig + std::string("\x21\x11\x00\x00", 4), HTC_S_COMPLETE },
		{ big.substr(0, 16 + 1023), HTC_S_MORE },
		{ big, HTC_S_COMPLETE },
		{ big + "GET", HTC_S_COMPLETE },
		{ over.substr(0, 16), HTC_S_OVERFLOW },
		{ px_sig + std::string("\x21\x11\xff\xff", 4), HTC_S_OVERFLOW },
	};

	for (auto &r : rows)
		EXPECT_EQ(r.hs, px_complete(r.in)) << "input: " << r.in;
}

// Header split over reads: every shorter prefix wants more, the whole one
// is complete.
TEST(ProxyComplete, EveryPrefix)
{
	// Cuts fall inside the signature, the length field, the addresses and the TLV, so no place in
	// either version may read bytes that have not arrived.
	std::string hs[] = {
		"PROXY TCP6 2001:db8::1 2001:db8::2 1234 80\r\n",
		px_v2(0x21, 0x11, px_addrs(AF_INET, "192.0.2.1",
		    "198.51.100.2", 1234, 80) + px_tlv(0xe0, "abc")),
	};

	for (auto &h : hs) {
		for (size_t i = 0; i < h.size(); i++)
			EXPECT_EQ(HTC_S_MORE, px_complete(h.substr(0, i))) << i;
		EXPECT_EQ(HTC_S_COMPLETE, px_complete(h));
	}
}

/*--------------------------------------------------------------------
 * Dissectors.
 */

struct px_result {
	// Preset to a value the tests never expect, so a result that was not filled in cannot pass for
	// a 0 or a -1.
	int		rv = 99;
	// Kept because log records are looked up by it after the session is gone.
	uint64_t	xid = 0;
	std::string	ci, cp;
	std::string	pipeline;
	std::string	after;		// the received bytes after the call
	// Separate from tlv because a stored empty list and no list at all are different results.
	bool		has_tlv = false;
	std::string	tlv;
};

// Runs the completion test and the dissector the first byte picks over an
// exact-size copy of the bytes, on a fresh session.
static px_result
px_dissect(px_pool &p, const std::string &in, struct sess **keep = nullptr)
{
	struct http_conn htc;
	struct sess *sp = px_sess(p);
	// Allocated at exactly the input's size, so a memory checker notices a read past the last
	// received byte.
	char *b = (char *)malloc(in.size());
	px_result r;
	uintptr_t *up;

	memcpy(b, in.data(), in.size());
	memset(&htc, 0, sizeof htc);
	htc.magic = HTTP_CONN_MAGIC;
	htc.rxbuf_b = b;
	htc.rxbuf_e = b + in.size();
	// Read while the session is still held; it may be released before this function returns.
	r.xid = sp->qxid.qxid;
	// The dissectors count on a header that has passed the completion test, so each input must be
	// complete here even if its content is wrong.
	EXPECT_EQ(HTC_S_COMPLETE, qpx_complete(&htc)) << in;
	if (b[0] == 'P')
		r.rv = qpx_proto1(sp, &htc);
	else
		r.rv = qpx_proto2(sp, &htc);
	// A null start means that nothing followed the header. Otherwise these are the bytes that
	// belong to the request after it.
	if (htc.pipeline_b != nullptr)
		r.pipeline.assign(htc.pipeline_b, htc.pipeline_e);
	// Compared with the input by the checksum tests, which demand that dissecting leaves the
	// received bytes alone.
	r.after.assign(b, in.size());
	r.ci = SES_Get_String_Attr(sp, SA_CLIENT_IP);
	r.cp = SES_Get_String_Attr(sp, SA_CLIENT_PORT);
	// The attribute's storage holds an address, so it takes two steps to reach the qpx_tlv. Its
	// bytes are copied out here because the session may be released below.
	if (SES_Get_proxy_tlv(sp, &up) == 0) {
		auto *qt = (const struct qpx_tlv *)*up;
		EXPECT_EQ(QPX_TLV_MAGIC, qt->magic);
		r.has_tlv = true;
		r.tlv.assign((const char *)qt->tlv, qt->len);
	}
	free(b);
	// With keep set, the session passes to the caller, who must release it with SES_Rel.
	if (keep != nullptr)
		*keep = sp;
	else
		SES_Rel(sp);
	return (r);
}

// The expected texts are "" rather than null when no record is wanted, because the table runner
// looks at their first character.
struct px_row {
	const char	*what;
	std::string	in;
	int		rv;
	const char	*garbage;	// the ProxyGarbage text, "" for none
	const char	*proxy;		// the Proxy text, "" for none
	const char	*ci, *cp;	// client texts afterwards
	std::string	pipeline;
};

static void
px_run_table(const char *name, std::vector<px_row> &rows)
{
	// One pool serves the whole table, while each input gets a session of its own and with it an
	// xid of its own.
	px_pool p(name);
	std::vector<px_result> res;

	for (auto &r : rows)
		res.push_back(px_dissect(p, r.in));
	// The log is read once, after the last dissection, so the records of each row are in the
	// snapshot. The xid then separates one row's records from another's.
	qsl_snap log;
	for (size_t i = 0; i < rows.size(); i++) {
		auto &r = rows[i];
		auto &x = res[i];
		auto g = log.get(x.xid, SLT_ProxyGarbage);
		auto pr = log.get(x.xid, SLT_Proxy);

		SCOPED_TRACE(r.what);
		EXPECT_EQ(r.rv, x.rv);
		if (*r.garbage == '\0') {
			// The streamed g[0] is evaluated only when the expectation fails, and then there is a
			// first record.
			EXPECT_TRUE(g.empty()) << g[0];
		} else {
			// Fatal, because the next line reads g[0]. It leaves this function, so the rows after
			// it are not checked.
			ASSERT_EQ(1u, g.size());
			EXPECT_EQ(r.garbage, g[0]);
		}
		if (*r.proxy == '\0') {
			EXPECT_TRUE(pr.empty()) << pr[0];
		} else {
			ASSERT_EQ(1u, pr.size());
			EXPECT_EQ(r.proxy, pr[0]);
		}
		EXPECT_EQ(r.ci, x.ci);
		EXPECT_EQ(r.cp, x.cp);
		// After a refusal the connection is not used further, so the bytes behind the header
		// matter for accepted rows alone.
		if (r.rv == 0) {
			EXPECT_EQ(r.pipeline, x.pipeline);
		}
		// Malformed input belongs under ProxyGarbage; an Error record would point to a shortage on
		// this side, as the workspace test shows.
		EXPECT_TRUE(log.get(x.xid, SLT_Error).empty());
	}
}

// The client address a fresh test session starts with. Seeing it afterwards means the header did
// not replace it.
static const char *const ACC_IP = "203.0.113.9";
static const char *const ACC_PORT = "5555";

TEST(ProxyV1, Table)
{
	// Contains CR LF itself, so a search for the line's end that ran past the first LF would find
	// one here.
	const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
	// An empty field counts as a field. "TCP4", two spaces and four more fields make six, which is
	// too many; leaving out the source makes five, so the count passes and the empty source is
	// refused at the address step. Two spaces before UNKNOWN put an empty word first, so UNKNOWN
	// is not recognised and the line has too few fields. The count is checked first, then the
	// protocol word, then source before destination, and the first failure is the one logged.
	std::vector<px_row> rows = {
	    { "plain IPv4",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n", 0, "",
	      "1 192.0.2.1 1234 198.51.100.2 80", "192.0.2.1", "1234", "" },
	    { "request in the same packet",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n" + req, 0, "",
	      "1 192.0.2.1 1234 198.51.100.2 80", "192.0.2.1", "1234", req },
	    { "IPv6",
	      "PROXY TCP6 2001:db8::1 2001:db8::2 65535 443\r\n", 0, "",
	      "1 2001:db8::1 65535 2001:db8::2 443", "2001:db8::1", "65535",
	      "" },
	    { "extra field",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80 x\r\n", -1,
	      "PROXY1: Too many fields", "", ACC_IP, ACC_PORT, "" },
	    { "two spaces",
	      "PROXY TCP4  192.0.2.1 198.51.100.2 1234 80\r\n", -1,
	      "PROXY1: Too many fields", "", ACC_IP, ACC_PORT, "" },
	    { "four fields",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234\r\n", -1,
	      "PROXY1: Too few fields", "", ACC_IP, ACC_PORT, "" },
	    { "no fields", "PROXY\r\n", -1,
	      "PROXY1: Too few fields", "", ACC_IP, ACC_PORT, "" },
	    // UNKNOWN keeps the connection's own addresses, whatever
	    // follows it on the line.
	    { "UNKNOWN with addresses",
	      "PROXY UNKNOWN 192.0.2.1 198.51.100.2 1234 80\r\n" + req, 0, "",
	      "1 unknown unknown unknown unknown", ACC_IP, ACC_PORT, req },
	    { "UNKNOWN alone", "PROXY UNKNOWN\r\n" + req, 0, "",
	      "1 unknown unknown unknown unknown", ACC_IP, ACC_PORT, req },
	    { "UNKNOWN with two fields", "PROXY UNKNOWN x y\r\n", 0, "",
	      "1 unknown unknown unknown unknown", ACC_IP, ACC_PORT, "" },
	    { "UNKNOWN run into the next word",
	      "PROXY UNKNOWNX 192.0.2.1 198.51.100.2 1234 80\r\n", -1,
	      "PROXY1: Wrong TCP[46] field", "", ACC_IP, ACC_PORT, "" },
	    { "UNKNOWN after two spaces", "PROXY  UNKNOWN\r\n", -1,
	      "PROXY1: Too few fields", "", ACC_IP, ACC_PORT, "" },
	    { "lower-case unknown", "PROXY unknown\r\n", -1,
	      "PROXY1: Too few fields", "", ACC_IP, ACC_PORT, "" },
	    { "lower-case protocol",
	      "PROXY tcp4 192.0.2.1 198.51.100.2 1234 80\r\n", -1,
	      "PROXY1: Wrong TCP[46] field", "", ACC_IP, ACC_PORT, "" },
	    { "IPv6 source under TCP4",
	      "PROXY TCP4 2001:db8::1 198.51.100.2 1234 80\r\n", -1,
	      "PROXY1: Cannot resolve source address", "", ACC_IP, ACC_PORT,
	      "" },
	    { "IPv4 under TCP6",
	      "PROXY TCP6 192.0.2.1 2001:db8::2 1234 80\r\n", -1,
	      "PROXY1: Cannot resolve source address", "", ACC_IP, ACC_PORT,
	      "" },
	    { "host name",
	      "PROXY TCP4 localhost 198.51.100.2 1234 80\r\n", -1,
	      "PROXY1: Cannot resolve source address", "", ACC_IP, ACC_PORT,
	      "" },
	    { "port out of range",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 65536 80\r\n", -1,
	      "PROXY1: Cannot resolve source address", "", ACC_IP, ACC_PORT,
	      "" },
	    // The resolver would take the port from the address text.
	    { "port inside the address",
	      "PROXY TCP4 192.0.2.1:99 198.51.100.2 1234 80\r\n", -1,
	      "PROXY1: Cannot resolve source address", "", ACC_IP, ACC_PORT,
	      "" },
	    { "bracketed IPv6",
	      "PROXY TCP6 [2001:db8::1] 2001:db8::2 1234 80\r\n", -1,
	      "PROXY1: Cannot resolve source address", "", ACC_IP, ACC_PORT,
	      "" },
	    // An empty host would resolve to the local host.
	    { "empty source",
	      "PROXY TCP4  198.51.100.2 1234 80\r\n", -1,
	      "PROXY1: Cannot resolve source address", "", ACC_IP, ACC_PORT,
	      "" },
	    { "bad destination",
	      "PROXY TCP4 192.0.2.1 198.51.100.256 1234 80\r\n", -1,
	      "PROXY1: Cannot resolve destination address", "", ACC_IP,
	      ACC_PORT, "" },
	    { "service name as port",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234 http\r\n", -1,
	      "PROXY1: Cannot resolve destination address", "", ACC_IP,
	      ACC_PORT, "" },
	    { "signed port",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234 +80\r\n", -1,
	      "PROXY1: Cannot resolve destination address", "", ACC_IP,
	      ACC_PORT, "" },
	    // Malformed line ends are junk and leave no record.
	    { "bare LF",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\n", -1, "", "",
	      ACC_IP, ACC_PORT, "" },
	    { "bare LF, CR LF in the request after it",
	      "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\n" + req, -1, "", "",
	      ACC_IP, ACC_PORT, "" },
	    { "CR inside the line",
	      "PROXY TCP4 192.0.2.1\r198.51.100.2 1234 80\r\n", -1, "", "",
	      ACC_IP, ACC_PORT, "" },
	    { "NUL inside the line",
	      std::string("PROXY TCP4 192.0.2.1\0x 198.51.100.2 1234 80\r\n",
	      46), -1, "", "", ACC_IP, ACC_PORT, "" },
	    { "longer signature",
	      "PROXYZ TCP4 192.0.2.1 198.51.100.2 1234 80\r\n", -1, "", "",
	      ACC_IP, ACC_PORT, "" },
	};

	px_run_table("pxv1", rows);
}

// The line of the longest addresses still fits the completion limit.
TEST(ProxyV1, LongestLine)
{
	std::string l = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
	    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe 65535 65535\r\n";
	px_pool p("pxv1l");

	// 11 bytes of "PROXY TCP6 ", two addresses of 39, two ports of 5, three spaces and CR LF make
	// 104, below the 108 bytes that the completion test accepts.
	EXPECT_EQ(104u, l.size());
	px_result r = px_dissect(p, l);
	EXPECT_EQ(0, r.rv);
	EXPECT_EQ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", r.ci);
	EXPECT_EQ("65535", r.cp);
}

// Address block of 12 bytes: source and destination of 4 each, then two ports of 2. The IPv6 block
// below has 16 + 16 + 2 + 2 = 36.
static const std::string A4 = px_addrs(AF_INET, "192.0.2.1", "198.51.100.2",
    1234, 80);
static const std::string A6 = px_addrs(AF_INET6, "2001:db8::1",
    "2001:db8::2", 40000, 443);

TEST(ProxyV2, Table)
{
	const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
	// The value of an SSL TLV: a head of 5 bytes, then a TLV list of its own, which is walked and
	// checked like the outer one.
	const std::string ssl = std::string("\x01\0\0\0\0", 5) +
	    px_tlv(0x21, "TLSv1.3");
	// The first argument of px_v2 holds the version in its high four bits and the command in the
	// low ones, so 0x21 is version 2 with PROXY and 0x20 is LOCAL. A family that is not used or a
	// block that is too short leaves a log text but returns 0: the header is skipped and the
	// connection keeps its addresses. The addresses are taken and logged before the TLV list is
	// checked, so the framing errors return -1 with the new client address in place and with both
	// records.
	std::vector<px_row> rows = {
	    { "IPv4", px_v2(0x21, 0x11, A4), 0, "",
	      "2 192.0.2.1 1234 198.51.100.2 80", "192.0.2.1", "1234", "" },
	    { "IPv4 and a request", px_v2(0x21, 0x11, A4) + req, 0, "",
	      "2 192.0.2.1 1234 198.51.100.2 80", "192.0.2.1", "1234", req },
	    { "IPv6", px_v2(0x21, 0x21, A6), 0, "",
	      "2 2001:db8::1 40000 2001:db8::2 443", "2001:db8::1", "40000",
	      "" },
	    // Not a mapped IPv4 address, though it starts like one.
	    { "IPv6 near the mapped range",
	      px_v2(0x21, 0x21, px_addrs(AF_INET6, "::ffff:ffff:ff0f:0",
	      "::ffff:192.0.2.1", 1, 2)), 0, "",
	      "2 ::ffff:ffff:ff0f:0 1 192.0.2.1 2", "::ffff:ffff:ff0f:0", "1",
	      "" },
	    { "LOCAL keeps the socket's addresses",
	      px_v2(0x20, 0x11, A4) + req, 0, "", "2 local local local local",
	      ACC_IP, ACC_PORT, req },
	    { "version 1 nibble", px_v2(0x11, 0x11, A4), -1,
	      "PROXY2: bad version (1)", "", ACC_IP, ACC_PORT, "" },
	    { "version 3", px_v2(0x31, 0x11, A4), -1,
	      "PROXY2: bad version (3)", "", ACC_IP, ACC_PORT, "" },
	    { "command 2", px_v2(0x22, 0x11, A4), -1,
	      "PROXY2: bad command (2)", "", ACC_IP, ACC_PORT, "" },
	    { "command 15", px_v2(0x2f, 0x11, A4), -1,
	      "PROXY2: bad command (15)", "", ACC_IP, ACC_PORT, "" },
	    { "unix stream", px_v2(0x21, 0x31, std::string(216, 'u')) + req, 0,
	      "PROXY2: Ignoring unsupported protocol (0x31)", "", ACC_IP,
	      ACC_PORT, req },
	    { "UDP over IPv4", px_v2(0x21, 0x12, A4), 0,
	      "PROXY2: Ignoring unsupported protocol (0x12)", "", ACC_IP,
	      ACC_PORT, "" },
	    { "unspecified", px_v2(0x21, 0x00, ""), 0,
	      "PROXY2: Ignoring UNSPEC|UNSPEC addresses", "", ACC_IP,
	      ACC_PORT, "" },
	    { "short IPv4", px_v2(0x21, 0x11, A4.substr(0, 11)), 0,
	      "PROXY2: Ignoring short IPv4 addresses (11)", "", ACC_IP,
	      ACC_PORT, "" },
	    { "short IPv6", px_v2(0x21, 0x21, A4), 0,
	      "PROXY2: Ignoring short IPv6 addresses (12)", "", ACC_IP,
	      ACC_PORT, "" },
	    { "one dribble byte", px_v2(0x21, 0x11, A4 + "\x05"), -1,
	      "PROXY2: TLV Dribble bytes", "2 192.0.2.1 1234 198.51.100.2 80",
	      "192.0.2.1", "1234", "" },
	    { "two dribble bytes after a TLV",
	      px_v2(0x21, 0x11, A4 + px_tlv(0xe0, "x") + std::string("\x05\x00", 2)), -1,
	      "PROXY2: TLV Dribble bytes", "2 192.0.2.1 1234 198.51.100.2 80",
	      "192.0.2.1", "1234", "" },
	    { "TLV longer than the area",
	      px_v2(0x21, 0x11, A4 + std::string("\xe0\x00\x04xyz", 6)), -1,
	      "PROXY2: TLV Length Error", "2 192.0.2.1 1234 198.51.100.2 80",
	      "192.0.2.1", "1234", "" },
	    { "SSL TLV of 4 bytes",
	      px_v2(0x21, 0x11, A4 + px_tlv(0x20, std::string(4, '\0'))), -1,
	      "PROXY2: TLV Length Error", "2 192.0.2.1 1234 198.51.100.2 80",
	      "192.0.2.1", "1234", "" },
	    { "SSL TLV with its head only",
	      px_v2(0x21, 0x11, A4 + px_tlv(0x20, std::string(5, '\0'))), 0,
	      "", "2 192.0.2.1 1234 198.51.100.2 80", "192.0.2.1", "1234", "" },
	    { "SSL sub-list dribbles",
	      px_v2(0x21, 0x11, A4 + px_tlv(0x20, ssl + "\x22")), -1,
	      "PROXY2: TLV Dribble bytes", "2 192.0.2.1 1234 198.51.100.2 80",
	      "192.0.2.1", "1234", "" },
	    { "SSL sub-TLV too long",
	      px_v2(0x21, 0x11, A4 + px_tlv(0x20, ssl + std::string("\x22\x00\x09zz", 5))), -1,
	      "PROXY2: TLV Length Error", "2 192.0.2.1 1234 198.51.100.2 80",
	      "192.0.2.1", "1234", "" },
	    { "sound SSL and other TLVs",
	      px_v2(0x21, 0x11, A4 + px_tlv(0x20, ssl) + px_tlv(0xe1, "")), 0,
	      "", "2 192.0.2.1 1234 198.51.100.2 80", "192.0.2.1", "1234", "" },
	};

	px_run_table("pxv2", rows);
}

// What is stored is the TLV area exactly as received; only headers with
// addresses store one.
TEST(ProxyV2, StoredTlvs)
{
	px_pool p("pxv2s");
	// The second TLV has no value, so its three head bytes must be kept as well.
	std::string area = px_tlv(0x02, "example.com") + px_tlv(0xe0, "");

	px_result r = px_dissect(p, px_v2(0x21, 0x11, A4 + area));
	EXPECT_EQ(0, r.rv);
	EXPECT_TRUE(r.has_tlv);
	EXPECT_EQ(area, r.tlv);

	r = px_dissect(p, px_v2(0x21, 0x21, A6));
	EXPECT_EQ(0, r.rv);
	// An address header without TLVs still stores a list, of length zero.
	EXPECT_TRUE(r.has_tlv);
	EXPECT_EQ("", r.tlv);

	// LOCAL, an unspecified family and a unix address. Each carries bytes that could be taken for
	// a list, but as the addresses are not used, none is stored.
	for (auto &h : { px_v2(0x20, 0x11, A4 + area),
	    px_v2(0x21, 0x00, area), px_v2(0x21, 0x31, A6 + area) }) {
		r = px_dissect(p, h);
		EXPECT_EQ(0, r.rv);
		EXPECT_FALSE(r.has_tlv);
	}
}

// A header whose area fills the whole QPX_MAX_LEN.
TEST(ProxyV2, LongestHeader)
{
	px_pool p("pxv2l");
	// 12 address bytes, 3 for the TLV's type and length and 1009 of value fill the 1024 exactly.
	std::string area = px_tlv(0xe0, std::string(1024 - 12 - 3, 'v'));
	std::string h = px_v2(0x21, 0x11, A4 + area);

	ASSERT_EQ(16u + 1024u, h.size());
	px_result r = px_dissect(p, h + "GET");
	EXPECT_EQ(0, r.rv);
	EXPECT_EQ(area, r.tlv);
	EXPECT_EQ("GET", r.pipeline);
}

/*--------------------------------------------------------------------
 * CRC TLV.
 */

TEST(ProxyV2, CrcTlv)
{
	px_pool p("pxcrc");
	// The checksum TLV comes first, with four zero bytes as its value, because the sum is computed
	// as if the value were zero.
	std::string body = A4 + px_tlv(0x03, std::string(4, '\0')) +
	    px_tlv(0xe0, "payload");
	// The value's offset: 16 bytes of fixed header, 12 of addresses and 3 of the TLV's own type
	// and length, so it occupies bytes 31 to 34.
	std::string h = px_with_crc(px_v2(0x21, 0x11, body), 16 + 12 + 3);
	std::vector<std::pair<std::string, px_result>> bad;
	px_result r;

	r = px_dissect(p, h);
	EXPECT_EQ(0, r.rv);
	// The check counts the value as zero without writing it.
	EXPECT_EQ(h, r.after);

	// A flipped bit in the signature is no header at all.
	for (size_t i = 0; i < 12; i++)
		for (int bit = 0; bit < 8; bit++) {
			std::string f = h;
			f[i] = (char)(f[i] ^ (1 << bit));
			EXPECT_EQ(HTC_S_JUNK, px_complete(f));
		}

	// One flipped bit in the addresses, the ports, the checksum or
	// another TLV's value.
	std::vector<size_t> at;
	// Bytes 16 to 27 are addresses and ports, 31 to 34 the checksum, and 38 onwards the payload.
	// The skipped bytes 12 to 15, 28 to 30 and 35 to 37 hold version, family, types and lengths,
	// where a flipped bit can lead to a different error or result than a wrong checksum.
	for (size_t i = 16; i < 28; i++)
		at.push_back(i);
	for (size_t i = 31; i < 35; i++)
		at.push_back(i);
	for (size_t i = 38; i < h.size(); i++)
		at.push_back(i);
	for (size_t i : at)
		for (int bit = 0; bit < 8; bit++) {
			std::string f = h;
			f[i] = (char)(f[i] ^ (1 << bit));
			bad.emplace_back(f, px_dissect(p, f));
		}

	// Read after the last of the 23 * 8 damaged headers, so one snapshot serves the whole loop.
	qsl_snap log;
	EXPECT_TRUE(log.get(r.xid, SLT_ProxyGarbage).empty());
	for (auto &b : bad) {
		// The addresses in the header may well parse, yet the header is refused.
		EXPECT_EQ(-1, b.second.rv);
		EXPECT_EQ(std::vector<std::string>{ "PROXY2: CRC error" },
		    log.get(b.second.xid, SLT_ProxyGarbage));
		EXPECT_EQ(b.first, b.second.after);
	}
}

// A checksum TLV of any length but four is a framing error, wherever it
// sits: nothing before or after the area is read or written.
TEST(ProxyV2, CrcTlvOtherLengths)
{
	px_pool p("pxcrcl");
	std::vector<std::pair<std::string, px_result>> res;

	// Lengths on both sides of four, including none at all.
	for (unsigned l : { 0u, 1u, 2u, 3u, 5u, 8u }) {
		std::string v(l, '\x5a');
		// As the last TLV a short value ends with the buffer, so reading four bytes would run past
		// the received data. With another TLV behind it, the same read would land in that one and
		// go unnoticed by a memory checker, which leaves the log text to show it.
		for (bool last : { true, false }) {
			std::string body = A4 + px_tlv(0x03, v);
			if (!last)
				body += px_tlv(0xe0, "x");
			std::string h = px_v2(0x21, 0x11, body);
			res.emplace_back(h, px_dissect(p, h));
		}
	}
	qsl_snap log;
	for (auto &x : res) {
		SCOPED_TRACE(x.first.size());
		EXPECT_EQ(-1, x.second.rv);
		EXPECT_EQ(std::vector<std::string>{ "PROXY2: TLV Length Error" },
		    log.get(x.second.xid, SLT_ProxyGarbage));
		// Zeroing four bytes in place would show here as changed input.
		EXPECT_EQ(x.first, x.second.after);
	}
}

/*--------------------------------------------------------------------
 * Workspace shortage.
 */

TEST(ProxyWs, Shortage)
{
	px_pool p("pxws");
	std::string hs[] = {
		"PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n",
		px_v2(0x21, 0x11, A4),
		px_v2(0x21, 0x11, A4 + px_tlv(0xe0, std::string(200, 't'))),
	};
	std::vector<uint64_t> xids;

	for (auto &in : hs) {
		// Leave too little room for the addresses, or for the TLVs.
		for (unsigned left : { 0u, 24u, 160u }) {
			struct sess *sp = px_sess(p);
			struct http_conn htc;
			std::string b = in;
			// Reserving everything and giving back 0 used bytes is a way to ask how much room is
			// free.
			unsigned free_ = WS_ReserveAll(sp->ws);
			WS_Release(sp->ws, 0);
			// Takes so much that exactly the wanted number of bytes remains.
			if (free_ > left) {
				ASSERT_NE(nullptr, WS_Alloc(sp->ws, free_ - left));
			}
			memset(&htc, 0, sizeof htc);
			htc.magic = HTTP_CONN_MAGIC;
			htc.rxbuf_b = &b[0];
			htc.rxbuf_e = &b[0] + b.size();
			int rv = b[0] == 'P' ? qpx_proto1(sp, &htc) :
			    qpx_proto2(sp, &htc);
			// With 0 or 24 bytes left, the addresses do not fit for any of the three headers. 160
			// bytes are enough for the addresses but not for a list of more than 200 bytes, so
			// there just the third header fails. The comparison by address works because the loop
			// runs over references.
			if (left < 160 || &in == &hs[2]) {
				EXPECT_EQ(-1, rv) << left;
				// Noted before SES_Rel, for the log check after the loop.
				xids.push_back(sp->qxid.qxid);
			} else {
				EXPECT_EQ(0, rv) << left;
			}
			SES_Rel(sp);
		}
	}
	qsl_snap log;
	// Each of the seven failures leaves exactly one record, so a shortage can be told from a bad
	// header.
	for (uint64_t x : xids)
		EXPECT_EQ(std::vector<std::string>{ "insufficient workspace" },
		    log.get(x, SLT_Error));
}

/*--------------------------------------------------------------------
 * TLV walk and lookup.
 */

TEST(ProxyTlv, Iterator)
{
	// A TLV needs 3 bytes for type and length: fewer left over is "Dribble bytes", while a length
	// beyond the end is "Length Error". TLVs before the bad spot are still delivered. The value of
	// 300 bytes uses both length bytes, 0x01 and 0x2c, so an order mix-up would show.
	struct row {
		std::string			in;
		std::vector<std::pair<int, std::string>> tlvs;
		const char			*err;
	} rows[] = {
		{ "", {}, nullptr },
		{ px_tlv(1, "a"), { { 1, "a" } }, nullptr },
		{ px_tlv(1, "") + px_tlv(0xff, "bc"), { { 1, "" },
		    { 0xff, "bc" } }, nullptr },
		{ px_tlv(2, "x") + "\x07", { { 2, "x" } }, "Dribble bytes" },
		{ std::string("\x07\x00", 2), {}, "Dribble bytes" },
		{ std::string("\x07\x00\x01", 3), {}, "Length Error" },
		{ px_tlv(2, "x") + std::string("\x07\x00\x02y", 4),
		    { { 2, "x" } }, "Length Error" },
		{ px_tlv(3, std::string(300, 'z')), { { 3,
		    std::string(300, 'z') } }, nullptr },
	};

	for (auto &r : rows) {
		struct qpx_tlv_iter it;
		std::vector<std::pair<int, std::string>> got;
		char *b = (char *)malloc(r.in.size() + 1);

		memcpy(b, r.in.data(), r.in.size());
		qpx_tlv_iter0(&it, b, (unsigned)r.in.size());
		// it.p points into b, so each value is copied out and b is freed after the last call.
		while (qpx_tlv_itern(&it))
			got.emplace_back(it.t,
			    std::string((const char *)it.p, it.l));
		EXPECT_EQ(r.tlvs, got);
		if (r.err == nullptr)
			EXPECT_EQ(nullptr, it.e);
		else
			EXPECT_STREQ(r.err, it.e);
		// Once stopped, it stays stopped.
		EXPECT_EQ(0, qpx_tlv_itern(&it));
		free(b);
	}
}

// Types inside the SSL TLV are asked for by their own number, with no sign that they sit one level
// deeper.
TEST(ProxyTlv, Lookup)
{
	px_pool p("pxlk");
	std::string ssl = std::string("\x05\0\0\0\0", 5) +
	    px_tlv(0x21, "TLSv1.3") + px_tlv(0x23, "TLS_AES_128_GCM_SHA256");
	// Type 0xe0 occurs twice, and the lookup must return the first.
	std::string area = px_tlv(0xe0, "first") + px_tlv(0x20, ssl) +
	    px_tlv(0x02, "example.com") + px_tlv(0xe0, "second");
	struct sess *sp;
	const void *v;
	int l;

	// Passing &sp keeps the session, whose stored list the lookups read.
	px_result r = px_dissect(p, px_v2(0x21, 0x11, A4 + area), &sp);
	ASSERT_EQ(0, r.rv);
	// The lookup gets a request with just its magic and its session filled in.
	struct req *req = (struct req *)calloc(1, sizeof *req);
	req->magic = REQ_MAGIC;
	req->sp = sp;

	struct row {
		int		typ;
		int		rv;
		// 0x21 and 0x23 are found by searching behind the 5-byte head of the SSL value. 0x22 is in
		// neither list and 0x03 was not sent.
		std::string	val;
	} rows[] = {
		{ 0x02, 0, "example.com" },
		{ 0xe0, 0, "first" },
		{ 0x20, 0, ssl },
		{ 0x21, 0, "TLSv1.3" },
		{ 0x23, 0, "TLS_AES_128_GCM_SHA256" },
		{ 0x22, -1, "" },
		{ 0x03, -1, "" },
	};
	for (auto &x : rows) {
		// Both results start out wrong, so the checks prove that a failed lookup sets them to null
		// and 0 and does not leave them as they were.
		v = &l;
		l = 77;
		EXPECT_EQ(x.rv, QPX_tlv(req, x.typ, &v, &l)) << x.typ;
		if (x.rv == 0) {
			ASSERT_NE(nullptr, v);
			EXPECT_EQ(x.val, std::string((const char *)v, l));
		} else {
			EXPECT_EQ(nullptr, v);
			EXPECT_EQ(0, l);
		}
	}
	SES_Rel(sp);

	// Sessions without a version 2 address header have no list.
	for (auto &h : { std::string("PROXY TCP4 192.0.2.1 198.51.100.2 1 2\r\n"),
	    px_v2(0x20, 0x11, A4 + area) }) {
		px_dissect(p, h, &sp);
		req->sp = sp;
		v = &l;
		l = 77;
		EXPECT_EQ(-1, QPX_tlv(req, 0x02, &v, &l));
		EXPECT_EQ(nullptr, v);
		EXPECT_EQ(0, l);
		SES_Rel(sp);
	}
	// A session that has seen no PROXY header at all must give the same refusal as one with a
	// header that stores no list.
	sp = px_sess(p);
	req->sp = sp;
	EXPECT_EQ(-1, QPX_tlv(req, 0x02, &v, &l));
	SES_Rel(sp);
	free(req);
}

/*--------------------------------------------------------------------
 * Formatting for backends.
 */

static struct suckaddr *
px_sa(void *m, const char *host, const char *port)
{
	// The address is built in the caller's memory, so m must live as long as the result is used.
	// The numeric flags rule out name and service lookups, which keeps the tests independent of
	// the host's resolver.
	return (QSS_ResolveOne(m, host, port, AF_UNSPEC, SOCK_STREAM,
	    AI_NUMERICHOST | AI_NUMERICSERV));
}

static std::string
px_format(int version, struct suckaddr *c, struct suckaddr *s,
    const char *auth)
{
	struct qsb *sb = QSB_new_auto();
	std::string out;

	QPX_Format_Proxy(sb, version, c, s, auth);
	// Taken by length, because a version 2 header contains NUL bytes.
	out.assign(QSB_data(sb), (size_t)QSB_len(sb));
	QSB_destroy(&sb);
	return (out);
}

TEST(ProxyFormat, Vectors)
{
	alignas(8) char m1[64], m2[64], m3[64], m4[64];
	struct suckaddr *c4 = px_sa(m1, "192.0.2.1", "1234");
	struct suckaddr *s4 = px_sa(m2, "198.51.100.2", "80");
	struct suckaddr *c6 = px_sa(m3, "2001:db8::1", "40000");
	struct suckaddr *s6 = px_sa(m4, "2001:db8::2", "443");

	ASSERT_TRUE(c4 && s4 && c6 && s6);
	EXPECT_EQ("PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n",
	    px_format(1, c4, s4, nullptr));
	// Version 1 carries no authority.
	EXPECT_EQ("PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n",
	    px_format(1, c4, s4, "www.test.org"));
	EXPECT_EQ("PROXY TCP6 2001:db8::1 2001:db8::2 40000 443\r\n",
	    px_format(1, c6, s6, nullptr));

	const std::string v4 = px_sig + std::string(
	    "\x21\x11\x00\x0c"
	    "\xc0\x00\x02\x01" "\xc6\x33\x64\x02" "\x04\xd2" "\x00\x50", 16);
	EXPECT_EQ(v4, px_format(2, c4, s4, nullptr));
	// An empty authority is treated like none, so no TLV of length zero is added.
	EXPECT_EQ(v4, px_format(2, c4, s4, ""));

	std::string a = px_format(2, c4, s4, "www.test.org");
	// The length grows to 0x1b, which is 12 for the addresses, 3 for the TLV head and 12 for the
	// name. The name follows as type 2.
	std::string want = px_sig + std::string(
	    "\x21\x11\x00\x1b"
	    "\xc0\x00\x02\x01" "\xc6\x33\x64\x02" "\x04\xd2" "\x00\x50"
	    "\x02\x00\x0c", 19) + "www.test.org";
	EXPECT_EQ(want, a);
	EXPECT_EQ(27, (unsigned char)a[14] << 8 | (unsigned char)a[15]);

	EXPECT_EQ(px_v2(0x21, 0x21, A6), px_format(2, c6, s6, nullptr));

	// A version other than 1 or 2, and a pair of different families, are programming errors that
	// end the process, so callers must rule them out beforehand.
	EXPECT_DEATH(px_format(3, c4, s4, nullptr), "");
	EXPECT_DEATH(px_format(1, c4, s6, nullptr), "");
}

// What this side formats, the receiving side reads back unchanged.
TEST(ProxyFormat, RoundTrip)
{
	alignas(8) char m1[64], m2[64], m3[64], m4[64];
	struct suckaddr *c4 = px_sa(m1, "192.0.2.1", "1234");
	struct suckaddr *s4 = px_sa(m2, "198.51.100.2", "80");
	struct suckaddr *c6 = px_sa(m3, "2001:db8::1", "40000");
	struct suckaddr *s6 = px_sa(m4, "2001:db8::2", "443");
	px_pool p("pxrt");
	struct sess *sp;
	struct suckaddr *sa;

	// Two versions by two families. The addresses are compared as stored in the session, not as
	// text, so the ports count too.
	for (int v : { 1, 2 }) {
		for (auto pr : { std::make_pair(c4, s4),
		    std::make_pair(c6, s6) }) {
			std::string h = px_format(v, pr.first, pr.second,
			    "www.test.org");
			px_result r = px_dissect(p, h, &sp);
			EXPECT_EQ(0, r.rv);
			ASSERT_EQ(0, SES_Get_client_addr(sp, &sa));
			EXPECT_EQ(0, QSA_Compare(sa, pr.first));
			ASSERT_EQ(0, SES_Get_server_addr(sp, &sa));
			EXPECT_EQ(0, QSA_Compare(sa, pr.second));
			// Version 1 has no place for the authority, so just version 2 can bring it back.
			if (v == 2) {
				EXPECT_EQ(px_tlv(2, "www.test.org"), r.tlv);
			}
			SES_Rel(sp);
		}
	}
}

// IPv4 clients of an IPv6 listen socket have mapped addresses, whose text
// is the IPv4 one: the line's protocol follows the texts so that it reads
// back, and never names TCP6 with an IPv4 text.
TEST(ProxyFormat, MappedAddresses)
{
	// The returned pointers refer to these buffers, which therefore have to last for the whole
	// test.
	alignas(8) char m1[64], m2[64], m3[64];
	struct suckaddr *c = px_sa(m1, "::ffff:192.0.2.1", "1234");
	struct suckaddr *s = px_sa(m2, "::ffff:198.51.100.2", "80");
	struct suckaddr *s6 = px_sa(m3, "2001:db8::2", "443");
	px_pool p("pxmap");
	// Two mapped addresses shorten to IPv4 texts and TCP4. If just one side is mapped the line
	// must be TCP6, where a bare IPv4 text would be refused on reading, so that side keeps its
	// ::ffff: form. The logged text after reading is the short form in both cases.
	struct {
		struct suckaddr	*c, *s;
		std::string	line;
		const char	*proxy;
	} rows[] = {
		{ c, s, "PROXY TCP4 192.0.2.1 198.51.100.2 1234 80\r\n",
		  "1 192.0.2.1 1234 198.51.100.2 80" },
		{ c, s6, "PROXY TCP6 ::ffff:192.0.2.1 2001:db8::2 1234 443\r\n",
		  "1 192.0.2.1 1234 2001:db8::2 443" },
		{ s6, c, "PROXY TCP6 2001:db8::2 ::ffff:192.0.2.1 443 1234\r\n",
		  "1 2001:db8::2 443 192.0.2.1 1234" },
	};
	std::vector<uint64_t> xids;

	ASSERT_TRUE(c && s && s6);
	for (auto &r : rows) {
		EXPECT_EQ(r.line, px_format(1, r.c, r.s, nullptr));
		px_result x = px_dissect(p, r.line);
		EXPECT_EQ(0, x.rv) << r.line;
		xids.push_back(x.xid);
	}
	qsl_snap log;
	for (size_t i = 0; i < xids.size(); i++)
		EXPECT_EQ(std::vector<std::string>{ rows[i].proxy },
		    log.get(xids[i], SLT_Proxy));

	// Sending names the client by its text the same way.
	struct sess *sp = px_sess(p);
	struct suckaddr *sa;
	unsigned sz;
	char buf[256];
	int sv[2];

	ASSERT_EQ(1, SES_Reserve_server_addr(sp, &sa, &sz));
	memcpy(sa, s6, sz);
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	EXPECT_GT(QPX_Send_Proxy(sv[0], 1, sp), 0);
	ssize_t n = read(sv[1], buf, sizeof buf);
	// A failed read returns -1, which would turn into a huge length; 0 gives an empty string and a
	// plain mismatch.
	EXPECT_EQ("PROXY TCP6 ::ffff:203.0.113.9 2001:db8::2 5555 443\r\n",
	    std::string(buf, n > 0 ? n : 0));
	close(sv[0]);
	close(sv[1]);
	SES_Rel(sp);
}

TEST(ProxySend, BothVersions)
{
	px_pool p("pxsnd");
	struct sess *sp = px_sess(p);
	char buf[256];
	int sv[2];

	// A connected pair stands in for the backend connection: what is sent on one end can be read
	// back from the other.
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	// The header is logged only with the protocol debug bit set and the Debug tag not masked, so
	// both are changed here. The parameters are shared by the tests of this program and are put
	// back further down.
	qsl_test_params.debug_bits[DBG_PROTOCOL >> 3] |=
	    (uint8_t)(0x80U >> (DBG_PROTOCOL & 7));
	qsl_test_params.qsl_mask[SLT_Debug >> 3] &=
	    (uint8_t)~(0x80U >> (SLT_Debug & 7));

	std::string v1 = "PROXY TCP4 203.0.113.9 203.0.113.1 5555 80\r\n";
	// The return value is the number of bytes sent, which must cover the whole header.
	EXPECT_EQ((int)v1.size(), QPX_Send_Proxy(sv[0], 1, sp));
	ASSERT_EQ((ssize_t)v1.size(), read(sv[1], buf, sizeof buf));
	EXPECT_EQ(v1, std::string(buf, v1.size()));

	std::string v2 = px_v2(0x21, 0x11, px_addrs(AF_INET, "203.0.113.9",
	    "203.0.113.1", 5555, 80));
	EXPECT_EQ((int)v2.size(), QPX_Send_Proxy(sv[0], 2, sp));
	ASSERT_EQ((ssize_t)v2.size(), read(sv[1], buf, sizeof buf));
	EXPECT_EQ(v2, std::string(buf, v2.size()));

	// Version 1 names the client by its texts, which the PROXY header
	// in front of this session may have replaced.
	ASSERT_TRUE(SES_Set_String_Attr(sp, SA_CLIENT_IP, "192.0.2.77"));
	// The text is replaced while the stored address stays, so the line shows which of the two
	// version 1 uses.
	EXPECT_GT(QPX_Send_Proxy(sv[0], 1, sp), 0);
	ssize_t n = read(sv[1], buf, sizeof buf);
	EXPECT_EQ("PROXY TCP4 192.0.2.77 203.0.113.1 5555 80\r\n",
	    std::string(buf, n > 0 ? n : 0));

	// The reverse of the two changes at the start; the three records are already written by now.
	qsl_test_params.debug_bits[DBG_PROTOCOL >> 3] &=
	    (uint8_t)~(0x80U >> (DBG_PROTOCOL & 7));
	qsl_test_params.qsl_mask[SLT_Debug >> 3] |=
	    (uint8_t)(0x80U >> (SLT_Debug & 7));

	qsl_snap log;
	// These records are not tied to a session's xid, so they are found under 0. Other debug
	// records may be there too, which is why they are picked by prefix.
	auto d = log.get(0, SLT_Debug);
	std::vector<std::string> hdr;
	for (auto &s : d)
		if (s.rfind("PROXY_HDR ", 0) == 0)
			hdr.push_back(s);
	ASSERT_EQ(3u, hdr.size());
	EXPECT_EQ("PROXY_HDR PROXY TCP4 203.0.113.9 203.0.113.1 5555 80\\015\\n",
	    hdr[0]);
	EXPECT_EQ("PROXY_HDR 0x0d0a0d0a000d0a515549540a2111000c"
	    "cb007109cb00710115b30050", hdr[1]);

	close(sv[0]);
	close(sv[1]);
	SES_Rel(sp);
}
