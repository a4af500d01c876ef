// Request header blocks decoded into a request's message over a hand-made
// session: method and URL fields, header slots in order, the log records
// and the results, for well-formed, malformed and oversized blocks, the
// bound on a block's cost, and the form without a request.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qh2.h"
#include "qhd.h"
#include "qht.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsc.h"
#include "qsl.h"
#include "qws.h"

#include "http2/http2.h"

#include "support/hpack_list.h"

namespace {

struct params test_params;
struct QSC_main test_main;

struct rec {
	int tag;
	std::string text;
	bool operator==(const rec &o) const {
		return (tag == o.tag && text == o.text);
	}
};

std::ostream &
operator<<(std::ostream &os, const rec &r)
{
	return (os << "{" << r.tag << ", \"" << r.text << "\"}");
}

std::vector<rec>
records(struct qsl_log *qsl)
{
	std::vector<rec> v;

	for (uint32_t *p = qsl->wlb; p < qsl->wlp; p += QSL_WORDS(QSL_LEN(p))) {
		std::string s(QSL_DATA(p), QSL_LEN(p));
		if (!s.empty() && s.back() == '\0')
			s.pop_back();
		v.push_back({(int)QSL_TAG(p), s});
	}
	qsl->wlp = qsl->wlb;
	qsl->wlr = 0;
	return (v);
}

// The workspace the headers land in, and the bound on a block's cost.
const unsigned WS_LEN = 1024;
const unsigned WS_CLIENT = 16384;
// Header slots of the message: five headers.
const uint16_t SLOTS = HTTP_HDR_FIRST + 5;
// The slots a client may fill: beyond the message's, unless a test lowers
// it.
const unsigned MAX_HDR = 64;
const unsigned REQ_SIZE = 32768;
// The default bound on a field line, beyond the workspace here.
const unsigned HDR_LEN = 8192;

class H2Hpack : public ::testing::Test {
protected:
	static void SetUpTestSuite() {
		memset(&test_params, 0, sizeof test_params);
		test_params.qsl_reclen = 4096;
		test_params.qsl_buffer = 64 * 1024;
		test_params.workspace_client = WS_CLIENT;
		test_params.http_max_hdr = MAX_HDR;
		// The default bound on a request's fields, beyond the
		// workspace here unless a test lowers it.
		test_params.http_req_size = REQ_SIZE;
		test_params.http_req_hdr_len = HDR_LEN;
		cache_param = &test_params;
		QSC_C_main = &test_main;
	}

	void SetUp() override {
		memset(&h2, 0, sizeof h2);
		h2.magic = H2_SESS_MAGIC;
		h2.decode = &dec;
		h2.qsl = &sqsl;
		sqslmem = static_cast<uint32_t *>(aligned_alloc(8, 64 * 1024));
		QSL_Setup(&sqsl, sqslmem, 64 * 1024);
		sqsl.wid.qxid = 1000 | QXID_CLIENTMARKER;
		ASSERT_EQ(QHT_Init(h2.dectbl, 4096), 0);
		new_req();
	}

	void TearDown() override {
		drop_req();
		QHT_Fini(h2.dectbl);
		free(sqslmem);
	}

	void new_req() {
		req = static_cast<struct req *>(calloc(1, sizeof *req));
		req->magic = REQ_MAGIC;
		wsmem = static_cast<char *>(aligned_alloc(8, WS_LEN));
		WS_Init(req->ws, "req", wsmem, WS_LEN);
		qslmem = static_cast<uint32_t *>(aligned_alloc(8, 64 * 1024));
		QSL_Setup(req->qsl, qslmem, 64 * 1024);
		req->qsl->wid.qxid = 1001 | QXID_CLIENTMARKER;
		unsigned l = HTTP_estimate(SLOTS);
		hblk = aligned_alloc(8, (l + 7) & ~7U);
		req->http = HTTP_create(hblk, SLOTS, l);
		HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
		http_SetH(req->http, HTTP_HDR_PROTO, "HTTP/2.0");
		records(req->qsl);
		h2.new_req = req;
	}

	void drop_req() {
		WS_Rollback(req->ws, 0);
		free(wsmem);
		free(qslmem);
		free(hblk);
		free(req);
		req = NULL;
	}

	// Feeds the block in pieces; returns the first non-null result (the
	// caller then only finishes) or null.
	h2_error feed(const std::string &blk, std::vector<size_t> cuts = {}) {
		size_t start = 0;
		h2_error e;

		cuts.push_back(blk.size());
		for (size_t end : cuts) {
			e = h2h_decode_bytes(&h2,
			    reinterpret_cast<const uint8_t *>(blk.data()) +
			    start, end - start);
			if (e != NULL)
				return (e);
			start = end;
		}
		return (NULL);
	}

	std::string slot(unsigned u) {
		const txt &t = req->http->hd[u];
		return (t.b == NULL ? "<null>" : std::string(t.b, t.e));
	}

	std::vector<std::string> headers() {
		std::vector<std::string> v;
		for (unsigned u = HTTP_HDR_FIRST; u < req->http->nhd; u++)
			v.push_back(slot(u));
		return (v);
	}

	struct h2_sess h2;
	struct h2h_decode dec;
	struct qsl_log sqsl;
	uint32_t *sqslmem, *qslmem;
	struct req *req;
	char *wsmem;
	void *hblk;
};

std::string
fields(const std::vector<std::pair<std::string, std::string>> &f)
{
	std::string b;

	for (const auto &p : f)
		b += hpack_lit(p.first, p.second);
	return (b);
}

const std::string GET = hpack_idx(2);		// :method: GET
const std::string HTTPS = hpack_idx(7);		// :scheme: https
const std::string SLASH = hpack_idx(4);		// :path: /

const int M = SLT_ReqMethod, U = SLT_ReqURL, H = SLT_ReqHeader;
const int B = SLT_BogoHeader, L = SLT_LostHeader;

struct row {
	const char			*what;
	std::string			blk;
	h2_error			bytes;
	h2_error			fini;
	std::string			method;
	std::string			url;
	std::vector<std::string>	hdrs;
	std::vector<rec>		log;
	std::vector<rec>		sesslog;
};

const std::string pad20 = std::string(40, 'v');

std::vector<row>
rows()
{
	const std::string fini_value =
	    "HPACK compression error/fini (QHD_VALUE (Value))";
	return {
	{"pseudo-headers become fields and headers",
	    fields({{":method", "GET"}, {":scheme", "https"}, {":path", "/"},
		{":authority", "example"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: example"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, "/"}, {H, "host: example"}},
	    {}},
	{"indexed pseudo-headers, a header, pseudo-headers after it",
	    GET + fields({{"accept", "*/*"}}) + HTTPS + SLASH,
	    NULL, NULL, "GET", "/", {"accept: */*", "scheme: https"},
	    {{M, "GET"}, {H, "accept: */*"}, {H, "scheme: https"}, {U, "/"}},
	    {}},
	{"a client's other host stays beside the authority",
	    GET + HTTPS + SLASH + fields({{"host", "a"}, {":authority", "b"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: a", "host: b"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, "/"}, {H, "host: a"},
		{H, "host: b"}}, {}},
	// The same host twice is one, as the authority says it (host names
	// compare without case); a second of the same kind, or a third,
	// stays for the request's checks to refuse.
	{"an equal host after the authority is one host",
	    GET + HTTPS + SLASH + fields({{":authority", "Ex.org:80"},
		{"host", "ex.ORG:80"}, {"a", "1"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: Ex.org:80",
		"a: 1"}, {}, {}},
	{"an equal host before the authority is one host",
	    GET + HTTPS + SLASH + fields({{"host", "ex.ORG"}, {"a", "1"},
		{":authority", "Ex.org"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: Ex.org",
		"a: 1"}, {}, {}},
	{"a host that differs in its port stays",
	    GET + HTTPS + SLASH + fields({{":authority", "x:80"},
		{"host", "x:81"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: x:80",
		"host: x:81"}, {}, {}},
	{"two equal authorities stay two",
	    GET + HTTPS + SLASH + fields({{":authority", "x"},
		{":authority", "x"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: x", "host: x"},
	    {}, {}},
	{"two equal hosts stay two",
	    GET + HTTPS + SLASH + fields({{"host", "x"}, {"host", "x"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: x", "host: x"},
	    {}, {}},
	{"an authority and two equal hosts: the third stays",
	    GET + HTTPS + SLASH + fields({{":authority", "x"}, {"host", "x"},
		{"host", "x"}}),
	    NULL, NULL, "GET", "/", {"scheme: https", "host: x", "host: x"},
	    {}, {}},
	// Cookie crumbs join into the one field they become, where the first
	// stood, in order and with "; " as on the way to the origin; they
	// take one slot however many they are.
	{"crumbs in a row join into one cookie",
	    GET + HTTPS + SLASH + fields({{"cookie", "a=1"}, {"cookie", "b=2"},
		{"cookie", "c=3"}, {"x", "y"}}),
	    NULL, NULL, "GET", "/", {"scheme: https",
		"cookie: a=1; b=2; c=3", "x: y"}, {}, {}},
	{"crumbs apart join where the first stood",
	    GET + HTTPS + fields({{"cookie", "a=1"}, {"x", "y"},
		{"cookie", "b=2"}, {":authority", "h"}, {"cookie", ""},
		{"cookie", "d=4"}}) + SLASH,
	    NULL, NULL, "GET", "/", {"scheme: https",
		"cookie: a=1; b=2; ; d=4", "x: y", "host: h"}, {}, {}},
	{"twelve crumbs and three fields in five slots",
	    GET + HTTPS + SLASH + fields({{"cookie", "c0=0"}, {"a", "1"},
		{"cookie", "c1=1"}, {"cookie", "c2=2"}, {"cookie", "c3=3"},
		{"b", "2"}, {"cookie", "c4=4"}, {"cookie", "c5=5"},
		{"cookie", "c6=6"}, {"cookie", "c7=7"}, {"cookie", "c8=8"},
		{"c", "3"}, {"cookie", "c9=9"}, {"cookie", "ca=a"},
		{"cookie", "cb=b"}}),
	    NULL, NULL, "GET", "/", {"scheme: https",
		"cookie: c0=0; c1=1; c2=2; c3=3; c4=4; c5=5; c6=6; c7=7; "
		"c8=8; c9=9; ca=a; cb=b", "a: 1", "b: 2", "c: 3"}, {}, {}},
	{"a field after the joined cookie still finds the slots full",
	    GET + HTTPS + SLASH + fields({{"cookie", "c0=0"}, {"a", "1"},
		{"b", "2"}, {"cookie", "c1=1"}, {"c", "3"}, {"d", "4"},
		{"e", "5"}}),
	    NULL, H2SE_ENHANCE_YOUR_CALM, "GET", "/", {"scheme: https",
		"cookie: c0=0; c1=1", "a: 1", "b: 2", "c: 3"},
	    {{L, "Too many headers: d: 4"}}, {}},
	{"a tab inside a value, never-indexed fields alike",
	    GET + HTTPS + SLASH + hpack_lit("x-a", "1\t2", 0x10),
	    NULL, NULL, "GET", "/", {"scheme: https", "x-a: 1\t2"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, "/"}, {H, "x-a: 1\t2"}}, {}},
	{"second :path", GET + HTTPS + SLASH + fields({{":path", "/b"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "/",
	    {"scheme: https"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, "/"},
		{B, "Duplicate pseudo-header :path: /b"}, {B, fini_value}},
	    {}},
	{"second :method shows 20 bytes of its value",
	    GET + fields({{":method", pad20}}), H2SE_PROTOCOL_ERROR,
	    H2CE_COMPRESSION_ERROR, "GET", "<null>", {},
	    {{M, "GET"}, {B, "Duplicate pseudo-header :method: " +
		std::string(20, 'v')}, {B, fini_value}}, {}},
	{":path *", GET + HTTPS + fields({{":path", "*"}}), NULL, NULL, "GET",
	    "*", {"scheme: https"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, "*"}}, {}},
	{":path of one letter", GET + HTTPS + fields({{":path", "a"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>",
	    {"scheme: https"},
	    {{M, "GET"}, {H, "scheme: https"},
		{B, "Illegal :path pseudo-header a"}, {B, fini_value}}, {}},
	{"empty :path", GET + HTTPS + fields({{":path", ""}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "",
	    {"scheme: https"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, ""},
		{B, "Empty pseudo-header :path: "}, {B, fini_value}}, {}},
	{":path with a blank", GET + fields({{":path", "/a b"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>", {},
	    {{M, "GET"}, {B, fini_value}}, {}},
	{":method with a control byte", fields({{":method", "G\x01T"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "<null>", "<null>",
	    {}, {{B, "Illegal field value :method: G\x01T"}, {B, fini_value}},
	    {}},
	{"upper case in a name", GET + fields({{"x-Foo", "1"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>", {},
	    {{M, "GET"},
		{B, "Illegal field header name (upper-case): x-Foo: 1"},
		{B, fini_value}}, {}},
	{"colon inside a name", GET + fields({{"a:b", "1"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>", {},
	    {{M, "GET"}, {B, "Illegal field header name (non-token): a:b: 1"},
		{B, fini_value}}, {}},
	{"empty name", GET + fields({{"", "1"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>", {},
	    {{M, "GET"}, {B, "Empty name"}, {B, fini_value}}, {}},
	{"leading blank in a value", fields({{"a", " x"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "<null>", "<null>",
	    {}, {{B, "Illegal field value start a:  x"}, {B, fini_value}}, {}},
	{"trailing tab in a value", fields({{"a", "x\t"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "<null>", "<null>",
	    {}, {{B, "Illegal field value (end) a: x\t"}, {B, fini_value}},
	    {}},
	{"DEL in a value shows 20 bytes of the text",
	    fields({{"long-name", "0123456789\x7f"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "<null>", "<null>",
	    {}, {{B, "Illegal field value long-name: 012345678"}, {B, fini_value}},
	    {}},
	{"unknown pseudo-header", fields({{":protocol", "x"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "<null>", "<null>",
	    {}, {{B, "Unknown pseudo-header: :protocol: x"}, {B, fini_value}},
	    {}},
	{"no :scheme", GET + SLASH, NULL, H2SE_MISSING_SCHEME, "GET", "/", {},
	    {{M, "GET"}, {U, "/"}}, {{SLT_Debug, "Missing :scheme"}}},
	{"empty :scheme", GET + fields({{":scheme", ""}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>", {},
	    {{M, "GET"}, {B, fini_value}}, {}},
	{"one-letter :scheme", GET + SLASH + fields({{":scheme", "x"}}),
	    NULL, NULL, "GET", "/", {"scheme: x"},
	    {{M, "GET"}, {U, "/"}, {H, "scheme: x"}}, {}},
	{"second :scheme", GET + HTTPS + fields({{":scheme", "http"}}),
	    H2SE_PROTOCOL_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>",
	    {"scheme: https"},
	    {{M, "GET"}, {H, "scheme: https"},
		{B, "Duplicate pseudo-header :scheme: :scheme: http"},
		{B, fini_value}}, {}},
	{"block that ends inside a field", GET + HTTPS + SLASH +
	    fields({{"a", "bcd"}}).substr(0, 4),
	    NULL, H2CE_COMPRESSION_ERROR, "GET", "/", {"scheme: https"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, "/"},
		{B, "HPACK compression error/fini (QHD_MORE (Feed me))"}}, {}},
	{"broken HPACK", GET + hpack_idx(70),
	    H2CE_COMPRESSION_ERROR, H2CE_COMPRESSION_ERROR, "GET", "<null>", {},
	    {{M, "GET"},
		{B, "HPACK compression error (QHD_ERR_IDX (Invalid table index))"},
		{B, "HPACK compression error/fini (QHD_ERR_IDX (Invalid table index))"}},
	    {}},
	{"more headers than the message holds", GET + HTTPS + SLASH +
	    fields({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"},
		{"f", "6"}}),
	    NULL, H2SE_ENHANCE_YOUR_CALM, "GET", "/",
	    {"scheme: https", "a: 1", "b: 2", "c: 3", "d: 4"},
	    {{M, "GET"}, {H, "scheme: https"}, {U, "/"}, {H, "a: 1"},
		{H, "b: 2"}, {H, "c: 3"}, {H, "d: 4"},
		{L, "Too many headers: e: 5"}}, {}},
	};
}

TEST_F(H2Hpack, Table)
{
	for (const row &r : rows()) {
		// whole, and cut after every byte
		for (size_t cut = 0; cut <= r.blk.size() + 1; cut++) {
			SCOPED_TRACE(std::string(r.what) + ", cut " +
			    std::to_string(cut));
			std::vector<size_t> cuts;
			if (cut <= r.blk.size())
				cuts.push_back(cut);
			drop_req();
			new_req();
			QHT_Fini(h2.dectbl);
			ASSERT_EQ(QHT_Init(h2.dectbl, 4096), 0);
			records(&sqsl);
			h2h_decode_init(&h2);
			EXPECT_EQ(dec.magic, H2H_DECODE_MAGIC);
			h2_error e = feed(r.blk, cuts);
			EXPECT_EQ(e, r.bytes) << (e ? e->name : "null");
			e = h2h_decode_fini(&h2);
			EXPECT_EQ(e, r.fini) << (e ? e->name : "null");
			EXPECT_EQ(dec.magic, 0u);
			EXPECT_FALSE(WS_IsReserved(req->ws));
			EXPECT_EQ(slot(HTTP_HDR_METHOD), r.method);
			EXPECT_EQ(slot(HTTP_HDR_URL), r.url);
			EXPECT_EQ(headers(), r.hdrs);
			// The fields of a row's log are what the request's
			// head holds; they are logged whole once the request
			// runs, never by the decoder, which logs refusals.
			std::vector<rec> refusals;
			for (const rec &x : r.log)
				if (x.tag != M && x.tag != U && x.tag != H)
					refusals.push_back(x);
			EXPECT_EQ(records(req->qsl), refusals);
			EXPECT_EQ(records(&sqsl), r.sesslog);
			// a request that is used has every text on the
			// workspace, ended by a NUL (after a reset the slots
			// point into space given back)
			for (unsigned u = HTTP_HDR_FIRST; r.fini == NULL &&
			    u < req->http->nhd; u++) {
				EXPECT_EQ(*req->http->hd[u].e, '\0');
				EXPECT_TRUE(WS_Allocated(req->ws,
				    req->http->hd[u].b, -1));
			}
			if (HasFailure())
				return;
		}
	}
}

// Headers beyond the workspace: the block is still decoded to its end, its
// entries are in the table, and the finish says so.
TEST_F(H2Hpack, Oversized)
{
	std::string blk = GET + HTTPS + SLASH +
	    hpack_lit("big", std::string(1500, 'b'), 0x40) +
	    hpack_lit("small", "s", 0x40) + hpack_lit("after", "a");

	h2h_decode_init(&h2);
	EXPECT_EQ(feed(blk, {10, 100, 1000}), nullptr);
	EXPECT_TRUE(dec.too_large);
	EXPECT_FALSE(dec.too_many);
	EXPECT_EQ(h2h_decode_fini(&h2), H2SE_ENHANCE_YOUR_CALM);
	EXPECT_EQ(h2.dectbl->n, 2u);
	size_t l;
	const char *p = QHT_LookupName(h2.dectbl, 62, &l);
	EXPECT_EQ(std::string(p, l), "small");
	p = QHT_LookupValue(h2.dectbl, 63, &l);
	EXPECT_EQ(std::string(p, l), std::string(1500, 'b'));
	EXPECT_FALSE(WS_IsReserved(req->ws));
	// nothing but the slots was logged: an oversized set is the stream's
	// own affair
	for (const rec &r : records(req->qsl))
		EXPECT_NE(r.tag, SLT_BogoHeader) << r;
}

// Fields beyond http_req_size in a workspace that would hold them: bound as
// an HTTP/1 head is, decoded to the end of the block and marked to be
// answered 431; the same fields within the bound are taken.
TEST_F(H2Hpack, BeyondRequestSize)
{
	// Each field costs its name, its value and three bytes.
	std::string blk = GET + HTTPS + SLASH +
	    hpack_lit("big", std::string(200, 'b'), 0x40) +
	    hpack_lit("after", "a");
	unsigned need = 0;
	for (const auto &f : std::vector<std::pair<std::string, std::string>>{
	    {":method", "GET"}, {":scheme", "https"}, {":path", "/"},
	    {"big", std::string(200, 'b')}, {"after", "a"}})
		need += f.first.size() + f.second.size() + 3;

	for (unsigned bound : {need, need - 1}) {
		SCOPED_TRACE(bound);
		test_params.http_req_size = bound;
		h2h_decode_init(&h2);
		EXPECT_EQ(feed(blk, {10, 100}), nullptr);
		EXPECT_EQ(dec.too_large, bound < need);
		EXPECT_EQ(h2h_decode_fini(&h2), bound < need ?
		    H2SE_ENHANCE_YOUR_CALM : nullptr);
		EXPECT_FALSE(dec.too_many);
		drop_req();
		new_req();
	}
	test_params.http_req_size = REQ_SIZE;
}

// No room at all for the fields (a bound the parameter's minimum keeps
// away, or a workspace used up): nothing can be decoded to keep the table
// in step, so the block ends the connection instead of decoding for ever,
// whether the first field is a literal or from the static table.
TEST_F(H2Hpack, NoRoom)
{
	test_params.http_req_size = 0;
	for (const std::string &blk : {GET + HTTPS + SLASH,
	    std::string("\x0a\x00", 2), hpack_lit("x-a", "1", 0x40)}) {
		h2h_decode_init(&h2);
		EXPECT_EQ(feed(blk, {1}), H2CE_ENHANCE_YOUR_CALM);
		EXPECT_EQ(h2h_decode_fini(&h2), H2CE_ENHANCE_YOUR_CALM);
		drop_req();
		new_req();
	}
	test_params.http_req_size = REQ_SIZE;
}

// Fields beyond a client's share (http_max_hdr, the first line's slots
// among them, as on HTTP/1, where the scheme is no header line: the scheme
// field is not counted): logged as HTTP/1 logs them, the block decoded to
// its end with its entries in the table, and marked to be answered 400
// instead of reset; the message's own reserve stays free. Where :scheme
// comes makes no difference.
TEST_F(H2Hpack, ClientShare)
{
	const std::string abc = fields({{"a", "1"}, {"b", "2"}}) +
	    hpack_lit("c", "3", 0x40);

	test_params.http_max_hdr = HTTP_HDR_FIRST + 3;
	for (const std::string &blk : {
	    GET + HTTPS + SLASH + abc + hpack_lit("d", "4", 0x40),
	    GET + SLASH + abc + HTTPS + hpack_lit("d", "4", 0x40)}) {
		h2h_decode_init(&h2);
		EXPECT_EQ(feed(blk, {7, 12}), nullptr);
		EXPECT_TRUE(dec.too_many);
		EXPECT_EQ(h2h_decode_fini(&h2), H2SE_ENHANCE_YOUR_CALM);
		EXPECT_EQ(req->http->nhd, HTTP_HDR_FIRST + 4);
		EXPECT_EQ(h2.dectbl->n, 2u);
		EXPECT_FALSE(WS_IsReserved(req->ws));
		// the decoder logs only the refusal; the fields are logged
		// once, with the request, when one is served
		EXPECT_EQ(records(req->qsl),
		    (std::vector<rec>{{B, "Too many headers: d: 4"}}));
		drop_req();
		new_req();
		QHT_Fini(h2.dectbl);
		ASSERT_EQ(QHT_Init(h2.dectbl, 4096), 0);
	}

	// within the share nothing is marked, the scheme beside three fields
	h2h_decode_init(&h2);
	EXPECT_EQ(feed(GET + HTTPS + SLASH + abc), nullptr);
	EXPECT_FALSE(dec.too_many);
	EXPECT_EQ(h2h_decode_fini(&h2), nullptr);
	EXPECT_EQ(headers(), (std::vector<std::string>{"scheme: https",
	    "a: 1", "b: 2", "c: 3"}));
	test_params.http_max_hdr = MAX_HDR;
}

// A field line (name, ": " and value) longer than http_req_hdr_len is
// refused as an HTTP/1 header line is: the block is decoded to its end and
// marked to be answered 431. A line of the bound is taken; :authority is
// the host line it becomes; :path is the request line's, bounded as that
// is, by the request's size alone.
TEST_F(H2Hpack, LineBound)
{
	const unsigned bound = 64;
	const std::string v(bound, 'v');
	struct {
		const char	*what;
		std::string	blk;
		bool		over;
	} rows[] = {
		{"a line at the bound", hpack_lit("x-a", v.substr(5)), false},
		{"a line one over", hpack_lit("x-a", v.substr(4)), true},
		{"host at the bound", fields({{":authority", v.substr(6)}}),
		    false},
		{"host one over", fields({{":authority", v.substr(5)}}), true},
		{"a crumb at the bound", fields({{"cookie", "a=1"},
		    {"cookie", v.substr(8)}}), false},
		{"a crumb one over", fields({{"cookie", "a=1"},
		    {"cookie", v.substr(7)}}), true},
	};

	test_params.http_req_hdr_len = bound;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		h2h_decode_init(&h2);
		EXPECT_EQ(feed(GET + HTTPS + SLASH + r.blk +
		    hpack_lit("after", "a", 0x40)), nullptr);
		EXPECT_EQ(dec.too_large, r.over);
		EXPECT_FALSE(dec.too_many);
		EXPECT_EQ(h2h_decode_fini(&h2), r.over ?
		    H2SE_ENHANCE_YOUR_CALM : nullptr);
		// decoded to the end all the same
		EXPECT_EQ(h2.dectbl->n, 1u);
		std::vector<rec> bogo;
		for (const rec &x : records(req->qsl))
			if (x.tag == B)
				bogo.push_back(x);
		EXPECT_EQ(bogo.size(), r.over ? 1u : 0u);
		for (const rec &x : bogo)
			EXPECT_EQ(x.text.rfind("Header too long: ", 0), 0u) <<
			    x.text;
		drop_req();
		new_req();
		QHT_Fini(h2.dectbl);
		ASSERT_EQ(QHT_Init(h2.dectbl, 4096), 0);
	}
	// the request line's :path is not a field line
	h2h_decode_init(&h2);
	EXPECT_EQ(feed(GET + HTTPS + fields({{":path", "/" + v + v}})),
	    nullptr);
	EXPECT_FALSE(dec.too_large);
	EXPECT_EQ(h2h_decode_fini(&h2), nullptr);
	EXPECT_EQ(slot(HTTP_HDR_URL), "/" + v + v);
	test_params.http_req_hdr_len = HDR_LEN;
}

// The bound on a block's cost: twice the client workspace, in bytes
// received (9 more per piece) or in decoded size (32 more per field).
TEST_F(H2Hpack, CostBound)
{
	const uint64_t bound = 2 * (uint64_t)WS_CLIENT;

	SCOPED_TRACE("size updates in 16 KB pieces");
	{
		std::string upd(16384, '\x20');
		h2h_decode_init(&h2);
		EXPECT_EQ(feed(upd), nullptr);
		EXPECT_EQ(feed(upd), H2CE_ENHANCE_YOUR_CALM);
		EXPECT_EQ(h2h_decode_fini(&h2), H2CE_ENHANCE_YOUR_CALM);
	}
	EXPECT_EQ(records(&sqsl), (std::vector<rec>{{SLT_Debug,
	    "HPACK block over 32768 bytes (received)"}}));
	// the updates emptied the table down to nothing
	ASSERT_EQ(h2.dectbl->maxsize, 0u);
	ASSERT_EQ(QHT_SetMaxTableSize(h2.dectbl, 4096), 0);

	// empty pieces cost their frame headers
	{
		h2h_decode_init(&h2);
		static const uint8_t nothing[1] = {0};
		unsigned n;
		h2_error e = NULL;
		for (n = 1; n <= 20000 && e == NULL; n++)
			e = h2h_decode_bytes(&h2, nothing, 0);
		EXPECT_EQ(e, H2CE_ENHANCE_YOUR_CALM);
		EXPECT_EQ(n - 1, bound / 9 + 1);
		EXPECT_EQ(h2h_decode_fini(&h2), H2CE_ENHANCE_YOUR_CALM);
	}

	// one large entry, then one-byte references to it
	{
		drop_req();
		new_req();
		records(&sqsl);
		std::string blk = GET + HTTPS + SLASH +
		    hpack_lit("x", std::string(3999, 'y'), 0x40);
		for (int i = 0; i < 1000; i++)
			blk += hpack_idx(62);
		h2h_decode_init(&h2);
		EXPECT_EQ(feed(blk), H2CE_ENHANCE_YOUR_CALM);
		// stopped at the first field past the bound
		EXPECT_GT(dec.cost_out, bound);
		EXPECT_LE(dec.cost_out, bound + 4032);
		EXPECT_EQ(h2h_decode_fini(&h2), H2CE_ENHANCE_YOUR_CALM);
		EXPECT_EQ(records(&sqsl), (std::vector<rec>{{SLT_Debug,
		    "HPACK block over 32768 bytes (decoded)"}}));
	}

	// below the bound the block behaves as before
	{
		drop_req();
		new_req();
		std::string blk = GET + HTTPS + SLASH;
		for (int i = 0; i < 4; i++)
			blk += hpack_idx(62);
		h2h_decode_init(&h2);
		EXPECT_EQ(feed(blk), nullptr);
		EXPECT_EQ(h2h_decode_fini(&h2), H2SE_ENHANCE_YOUR_CALM);
	}
}

// Crumbs that come apart are joined again after the field between them;
// one whose joined text no longer fits the workspace ends the block as
// headers beyond it do, and decoding goes on to its end.
TEST_F(H2Hpack, CrumbsBeyondWorkspace)
{
	const std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
	std::string blk = GET + HTTPS + SLASH +
	    fields({{"cookie", a}, {"x", "y"}, {"cookie", b}, {"z", "w"}});

	h2h_decode_init(&h2);
	EXPECT_EQ(feed(blk), nullptr);
	EXPECT_EQ(headers(), (std::vector<std::string>{"scheme: https",
	    "cookie: " + a + "; " + b, "x: y", "z: w"}));
	EXPECT_EQ(feed(fields({{"cookie", c}}) +
	    hpack_lit("after", "1", 0x40)), nullptr);
	EXPECT_FALSE(dec.too_many);
	EXPECT_EQ(h2h_decode_fini(&h2), H2SE_ENHANCE_YOUR_CALM);
	EXPECT_EQ(h2.dectbl->n, 1u);
	EXPECT_FALSE(WS_IsReserved(req->ws));
}

// A refused stream's block still goes through the table, on a few hundred
// bytes of scratch and without a request.
TEST_F(H2Hpack, WithoutRequest)
{
	std::string blk = GET + HTTPS + SLASH +
	    hpack_lit("x-long", std::string(700, 'z'), 0x40) +
	    hpack_lit("x-b", "2", 0x40);
	char scratch[H2H_SCRATCH];
	struct qht_table ref;

	// the same block decoded with a request, on a table of its own
	ASSERT_EQ(QHT_Init(&ref, 4096), 0);
	std::vector<hpack_field> f;
	struct qhd_decode d;
	ASSERT_EQ(hpack_decode_list(&d, &ref,
	    reinterpret_cast<const uint8_t *>(blk.data()), blk.size(), f),
	    QHD_OK);

	h2.new_req = NULL;
	h2h_decode_init_discard(&h2, scratch, sizeof scratch);
	EXPECT_EQ(feed(blk, {3, 40}), nullptr);
	EXPECT_EQ(h2h_decode_fini(&h2), nullptr);
	ASSERT_EQ(h2.dectbl->n, ref.n);
	EXPECT_EQ(QHT_HpackSize(h2.dectbl), QHT_HpackSize(&ref));
	EXPECT_EQ(memcmp(h2.dectbl->buf, ref.buf, ref.size), 0);

	// the next request finds the entries where the client expects them
	h2.new_req = req;
	h2h_decode_init(&h2);
	EXPECT_EQ(feed(GET + HTTPS + SLASH + hpack_idx(62)), nullptr);
	EXPECT_EQ(h2h_decode_fini(&h2), nullptr);
	EXPECT_EQ(headers(), (std::vector<std::string>{"scheme: https",
	    "x-b: 2"}));

	// its finish reports compression errors, and the bound
	h2.new_req = NULL;
	h2h_decode_init_discard(&h2, scratch, sizeof scratch);
	EXPECT_EQ(feed(GET + fields({{"a", "bc"}}).substr(0, 3)), nullptr);
	EXPECT_EQ(h2h_decode_fini(&h2), H2CE_COMPRESSION_ERROR);
	h2h_decode_init_discard(&h2, scratch, sizeof scratch);
	EXPECT_EQ(feed(hpack_idx(0)), H2CE_COMPRESSION_ERROR);
	EXPECT_EQ(h2h_decode_fini(&h2), H2CE_COMPRESSION_ERROR);
	h2h_decode_init_discard(&h2, scratch, sizeof scratch);
	EXPECT_EQ(feed(std::string(40000, '\x20')), H2CE_ENHANCE_YOUR_CALM);
	EXPECT_EQ(h2h_decode_fini(&h2), H2CE_ENHANCE_YOUR_CALM);
	std::vector<rec> log = records(&sqsl);
	EXPECT_EQ(log.size(), 4u);
	QHT_Fini(&ref);
}

}  // namespace
