// Byte ranges: the "range" delivery processor taken from the filter
// registry and run over stored objects (status, Content-Range, length to
// send, the bytes handed on, when the walk stops and when the delivery
// fails), If-Range, a body that ends before its range on the wire, and the
// check of backend partial responses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "q1f.h"
#include "qbo.h"
#include "qcl.h"
#include "qdp.h"
#include "qrg.h"
#include "qrt.h"
#include "qses.h"
#include "qws.h"

#include "cache/cache_filter.h"

#include "support/reqproc_env.h"
#include "support/qdp_sink.h"

namespace {

// The test object: what the daemon's test backend serves for /len/N.
std::string
len_body(size_t n)
{
	static const char abc[] = "abcdefghijklmnopqrstuvwxyz\n";
	std::string s(n, '\0');

	for (size_t i = 0; i < n; i++)
		s[i] = abc[i % (sizeof abc - 1)];
	return (s);
}

std::vector<const struct stream_close *> failed;

void
rec_req_fail(struct req *req, const struct stream_close *sc)
{
	(void)req;
	failed.push_back(sc);
}


void
range_once(void)
{
	static bool done;

	rp_init();
	if (!done) {
		QCL_QRT_Init();
		QBO_Init();
	}
	done = true;
}

// What one delivery came to.
struct outcome {
	int		status;
	std::string	crange;		// "" when absent
	intmax_t	resp_len;
	std::string	body;		// what reached the end of the chain
	int		deliver;	// QDP_DeliverObj's result
	int		retval;		// the chain's result after closing:
					// 1 when a processor had enough
	uint64_t	range_calls;	// calls the range processor took
	std::vector<const struct stream_close *> failed;
	std::vector<std::string> debug;
};

class Range : public ::testing::Test {
protected:
	rp_pool			pool{"rng", 256 * 1024};
	objenv_wrk		ew;
	struct transport	xport;
	struct sess		*sp = nullptr;
	struct req		*req = nullptr;
	alignas(8) char		awsmem[16 * 1024];

	void SetUp() override {
		range_once();
		memset(&xport, 0, sizeof xport);
		xport.magic = TRANSPORT_MAGIC;
		xport.name = "test";
		xport.req_fail = rec_req_fail;
		WS_Init(ew.wrk->aws, "wrk", awsmem, sizeof awsmem);
		sp = SES_New(&pool.pp);
		qsl_test_params.http_range_support = 1;
	}
	void TearDown() override {
		Drop();
		sp->fd = -1;
		SES_Rel(sp);
	}
	void Drop() {
		if (req == nullptr)
			return;
		req->wrk = nullptr;
		req->acct = {};
		Req_Release(req);
		req = nullptr;
	}

	// A fresh request: its method and headers, and the response built
	// for it, as delivery finds them before the chain is set up.
	void Request(const char *method, std::vector<std::string> reqh,
	    std::vector<std::string> resph, intmax_t resp_len) {
		Drop();
		failed.clear();
		req = Req_New(sp);
		req->wrk = ew.wrk;
		req->transport = &xport;
		req->t_prev = QTIM_real();
		req->qsl->wid.qxid = 1001 | QXID_CLIENTMARKER;
		HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
		HTTP_Setup(req->resp, req->ws, req->qsl, SLT_RespMethod);
		http_SetH(req->http, HTTP_HDR_METHOD, method);
		http_SetH(req->http, HTTP_HDR_URL, "/len/10000");
		http_SetH(req->http, HTTP_HDR_PROTO, "HTTP/1.1");
		for (auto &h : reqh)
			http_PrintfHeader(req->http, "%s", h.c_str());
		http_PutResponse(req->resp, "HTTP/1.1", 200, NULL);
		for (auto &h : resph)
			http_PrintfHeader(req->resp, "%s", h.c_str());
		req->resp_len = resp_len;
		rp_clear(req->qsl);
	}

	// The chain as delivery stacks it, the registry's "range" first.
	void Stack(sink *s) {
		struct qrt_ctx ctx;

		QDP_Init(req->qdc, ew.wrk, req->qsl, req);
		ASSERT_EQ(0, QCL_StackQDP(req, NULL, "range"));
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Req2Ctx(&ctx, req);
		ASSERT_EQ(0, QDP_Push(&ctx, req->qdc, req->ws, &sink_qdp, s));
	}

	// One delivery of a private object holding the body in pieces of
	// the given size (each delivery uses its object up); the body is
	// walked when there is one to send.
	outcome Deliver(const std::string &body, size_t piece,
	    bool sendbody) {
		struct objcore *oc = rp_object(ew.wrk, body, piece);
		sink s;
		outcome o{};

		Stack(&s);
		o.deliver = 0;
		if (sendbody && req->resp_len != 0)
			o.deliver = QDP_DeliverObj(req->qdc, oc);
		for (struct qdp_entry *e = QTAILQ_FIRST(&req->qdc->qdp);
		    e != nullptr; e = QTAILQ_NEXT(e, list))
			if (e->qdp == &QDP_range)
				o.range_calls = e->calls;
		(void)QDP_Close(req->qdc, nullptr, nullptr);
		o.retval = req->qdc->retval;
		QDP_Fini(req->qdc);
		o.status = http_GetStatus(req->resp);
		const char *cr;
		if (http_GetHdr(req->resp, H_Content_Range, &cr))
			o.crange = cr;
		EXPECT_LE(http_CountHdr(req->resp, H_Content_Range), 1u);
		o.resp_len = req->resp_len;
		o.body = s.body;
		EXPECT_FALSE(s.late) << "bytes after the end";
		if (!s.body.empty() || s.calls > 0) {
			EXPECT_TRUE(s.ended || o.deliver != 0);
		}
		o.failed = failed;
		o.debug = rp_texts(req->qsl, SLT_Debug);
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
		return (o);
	}
};

} // namespace

// The examples of RFC 9110 section 14.1.2 on a representation of 10,000
// bytes, and the ends of the object, each over objects stored in pieces
// of several sizes: a range is served from whichever pieces hold it.
// Several ranges at once are a malformed Range here: 416.
TEST_F(Range, rfc_examples_on_10000_bytes)
{
	const std::string all = len_body(10000);
	struct row {
		const char	*range;
		int		status;
		const char	*crange;
		ssize_t		lo, hi;		// the bytes sent; lo < 0: none
		const char	*fail;		// the RANGE_FAIL reason
	} rows[] = {
		{ "bytes=0-499", 206, "bytes 0-499/10000", 0, 499, nullptr },
		{ "bytes=500-999", 206, "bytes 500-999/10000", 500, 999,
		  nullptr },
		{ "bytes=-500", 206, "bytes 9500-9999/10000", 9500, 9999,
		  nullptr },
		{ "bytes=9500-", 206, "bytes 9500-9999/10000", 9500, 9999,
		  nullptr },
		// The ends of the object.
		// A blank before the first range is a syntax error.
		{ "bytes= 0-999, 4500-5499, -1000", 416, "bytes */10000", -1,
		  -1, nullptr },
		{ "bytes=0-0", 206, "bytes 0-0/10000", 0, 0, nullptr },
		{ "bytes=9999-9999", 206, "bytes 9999-9999/10000", 9999, 9999,
		  nullptr },
		{ "bytes=9990-20000", 206, "bytes 9990-9999/10000", 9990, 9999,
		  nullptr },
		{ "bytes=-20000", 206, "bytes 0-9999/10000", 0, 9999, nullptr },
		{ "bytes=10000-", 416, "bytes */10000", -1, -1,
		  "low range beyond object" },
		{ "bytes=10000-10005", 416, "bytes */10000", -1, -1,
		  "low range beyond object" },
		{ "bytes=-0", 416, "bytes */10000", -1, -1,
		  "No low, high is zero" },
		{ "bytes=20-10", 416, "bytes */10000", -1, -1,
		  "high smaller than low" },
		{ "lines=1-2", 416, "bytes */10000", -1, -1, "Not Bytes" },
	};

	// A valid set of several ranges is ignored: the whole body, as 200.
	for (const char *set : { "bytes=0-0,-1", "bytes=500-600,601-999",
	    "bytes=500-700,601-999" }) {
		SCOPED_TRACE(set);
		Request("GET", { std::string("Range: ") + set }, {}, 10000);
		outcome o = Deliver(all, 333, true);
		EXPECT_EQ(200, o.status);
		EXPECT_EQ("", o.crange);
		EXPECT_TRUE(all == o.body);
		EXPECT_TRUE(o.failed.empty());
	}

	for (size_t piece : { (size_t)333, (size_t)4096, (size_t)10000 }) {
		for (auto &r : rows) {
			SCOPED_TRACE(std::string(r.range) + " in pieces of " +
			    std::to_string(piece));
			Request("GET", { std::string("Range: ") + r.range }, {},
			    10000);
			outcome o = Deliver(all, piece, true);
			EXPECT_EQ(r.status, o.status);
			EXPECT_EQ(r.crange, o.crange);
			EXPECT_EQ(0, o.deliver);
			EXPECT_LE(0, o.retval);
			EXPECT_TRUE(o.failed.empty());
			if (r.lo < 0) {
				EXPECT_EQ(0, o.resp_len);
				EXPECT_EQ("", o.body);
				ASSERT_EQ(1u, o.debug.size());
				if (r.fail != nullptr) {
					EXPECT_EQ(std::string("RANGE_FAIL ") +
					    r.fail, o.debug[0]);
				}
				continue;
			}
			EXPECT_EQ(r.hi - r.lo + 1, o.resp_len);
			EXPECT_TRUE(all.substr((size_t)r.lo,
			    (size_t)(r.hi - r.lo + 1)) == o.body);
			EXPECT_TRUE(o.debug.empty());
			// The walk stops in the piece that holds the last
			// byte of the range.
			EXPECT_EQ((uint64_t)r.hi / piece + 1, o.range_calls);
		}
	}
}

// Every first-last and suffix range over a small object, stored in pieces
// of several sizes, against what RFC 9110 says the range selects.
TEST_F(Range, every_range_of_a_small_object)
{
	const ssize_t len = 40;
	const std::string all = len_body((size_t)len);
	std::vector<std::string> ranges;

	for (ssize_t lo = 0; lo <= len + 2; lo++)
		for (ssize_t hi = lo; hi <= len + 2; hi++)
			ranges.push_back("bytes=" + std::to_string(lo) + "-" +
			    std::to_string(hi));
	for (ssize_t n = 1; n <= len + 2; n++)
		ranges.push_back("bytes=-" + std::to_string(n));

	for (size_t piece : { (size_t)1, (size_t)3, (size_t)16, (size_t)40 }) {
		for (auto &rg : ranges) {
			ssize_t lo, hi, n;
			if (sscanf(rg.c_str(), "bytes=%zd-%zd", &lo, &hi) == 2) {
				hi = std::min(hi, len - 1);
			} else {
				ASSERT_EQ(1, sscanf(rg.c_str(), "bytes=-%zd", &n));
				lo = std::max((ssize_t)0, len - n);
				hi = len - 1;
			}
			Request("GET", { "Range: " + rg }, {}, len);
			outcome o = Deliver(all, piece, true);
			if (lo >= len) {
				ASSERT_EQ(416, o.status) << rg;
				ASSERT_EQ("bytes */40", o.crange) << rg;
				ASSERT_EQ("", o.body) << rg;
				continue;
			}
			ASSERT_EQ(206, o.status) << rg;
			ASSERT_EQ("bytes " + std::to_string(lo) + "-" +
			    std::to_string(hi) + "/40", o.crange) << rg;
			ASSERT_EQ(hi - lo + 1, o.resp_len) << rg;
			ASSERT_EQ(all.substr((size_t)lo, (size_t)(hi - lo + 1)),
			    o.body) << rg << " in pieces of " << piece;
			ASSERT_TRUE(o.failed.empty()) << rg;
		}
	}
}

// A response whose length is not known yet (its object still being
// fetched): a range with both ends goes out as "lo-hi/*" with the length
// to send left open; a range that needs the length is not applied.
TEST_F(Range, open_length)
{
	const std::string all = len_body(10000);
	struct row {
		const char	*range;
		int		status;
		const char	*crange;
		size_t		lo, n;
	} rows[] = {
		{ "bytes=0-99", 206, "bytes 0-99/*", 0, 100 },
		{ "bytes=4990-5009", 206, "bytes 4990-5009/*", 4990, 20 },
		{ "bytes=9500-", 200, "", 0, 10000 },
		{ "bytes=-500", 200, "", 0, 10000 },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.range);
		Request("GET", { std::string("Range: ") + r.range }, {}, -1);
		outcome o = Deliver(all, 1000, true);
		EXPECT_EQ(r.status, o.status);
		EXPECT_EQ(r.crange, o.crange);
		EXPECT_EQ(-1, o.resp_len);
		EXPECT_TRUE(all.substr(r.lo, r.n) == o.body);
		EXPECT_LE(0, o.retval);
		EXPECT_TRUE(o.failed.empty());
	}
}

// A body that ends before its range did fails the delivery and closes
// the connection (SC_RANGE_SHORT), whether the length was promised or
// left open; a HEAD, which never sends the body, is no such failure.
TEST_F(Range, short_body)
{
	const std::string part = len_body(5000);
	struct row {
		const char	*what;
		const char	*method;
		intmax_t	resp_len;	// as transmit found it
		const char	*range;
		const char	*crange;
		size_t		sent;
		bool		fails;
	} rows[] = {
		{ "promised 10000, 5000 came", "GET", 10000, "bytes=4000-5999",
		  "bytes 4000-5999/10000", 1000, true },
		{ "open length, 5000 came", "GET", -1, "bytes=4990-5009",
		  "bytes 4990-5009/*", 10, true },
		{ "open length, range inside", "GET", -1, "bytes=4990-4999",
		  "bytes 4990-4999/*", 10, false },
		{ "HEAD, promised length", "HEAD", 10000, "bytes=4000-5999",
		  "bytes 4000-5999/10000", 0, false },
		{ "HEAD, open length", "HEAD", -1, "bytes=0-99",
		  "bytes 0-99/*", 0, false },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		Request(r.method, { std::string("Range: ") + r.range }, {},
		    r.resp_len);
		outcome o = Deliver(part, 1000, strcmp(r.method, "HEAD") != 0);
		EXPECT_EQ(206, o.status);
		EXPECT_EQ(r.crange, o.crange);
		EXPECT_EQ(r.sent, o.body.size());
		if (r.fails) {
			EXPECT_EQ(-1, o.deliver);
			EXPECT_EQ(-1, o.retval);
			EXPECT_EQ(std::vector<const struct stream_close *>{
			    SC_RANGE_SHORT }, o.failed);
		} else {
			EXPECT_EQ(0, o.deliver);
			EXPECT_LE(0, o.retval);
			EXPECT_TRUE(o.failed.empty());
		}
	}
}

// On the wire: a chunked 206 whose body ends early never gets its last
// chunk, so the client cannot take it for complete, and the connection is
// failed as short before anything else.
TEST_F(Range, short_chunked_body_is_not_terminated)
{
	const std::string part = len_body(5000);
	int sv[2];
	std::string got;
	char buf[4096];
	ssize_t n;

	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	sp->fd = sv[0];
	for (const char *range : { "bytes=4990-4999", "bytes=4990-5009" }) {
		SCOPED_TRACE(range);
		Request("GET", { std::string("Range: ") + range }, {}, -1);
		struct objcore *oc = rp_object(ew.wrk, part, 1000);
		req->objcore = oc;
		QDP_Init(req->qdc, ew.wrk, req->qsl, req);
		ASSERT_EQ(0, QCL_StackQDP(req, NULL, "range"));
		Q1D_Deliver(req, nullptr, 1);
		QDP_Fini(req->qdc);
		req->objcore = nullptr;
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
		got.clear();
		while ((n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
			got.append(buf, (size_t)n);
		EXPECT_NE(std::string::npos, got.find("HTTP/1.1 206 "));
		EXPECT_NE(std::string::npos,
		    got.find("Transfer-Encoding: chunked\r\n"));
		EXPECT_NE(std::string::npos,
		    got.find("\r\n" + part.substr(4990, 10) + "\r\n"))
		    << got;
		bool whole = got.size() >= 5 &&
		    got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0;
		if (strcmp(range, "bytes=4990-4999") == 0) {
			EXPECT_TRUE(whole) << got;
			EXPECT_TRUE(failed.empty());
		} else {
			EXPECT_FALSE(whole) << got;
			ASSERT_FALSE(failed.empty());
			EXPECT_EQ(SC_RANGE_SHORT, failed[0]);
		}
	}
	close(sv[0]);
	close(sv[1]);
	sp->fd = -1;
}

// If-Range: the range applies only when the validator names the version
// being delivered; otherwise the whole response goes out as it is.
TEST_F(Range, if_range)
{
	const std::string all = len_body(10000);
	const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT";
	const std::string lm = "Last-Modified: Sun, 06 Nov 1994 07:49:37 GMT";
	struct row {
		const char			*what;
		std::string			ifrange;	// "" none
		std::vector<std::string>	resp;
		bool				ranged;
	} rows[] = {
		{ "no If-Range", "", { "ETag: \"v1\"" }, true },
		{ "weak tag", "W/\"v1\"", { "ETag: \"v1\"" }, false },
		{ "weak tag against a weak ETag", "W/\"v1\"",
		  { "ETag: W/\"v1\"" }, false },
		{ "equal strong tag", "\"v1\"", { "ETag: \"v1\"" }, true },
		{ "unequal strong tag", "\"v2\"", { "ETag: \"v1\"" }, false },
		{ "strong tag, ETag weak", "\"v1\"", { "ETag: W/\"v1\"" },
		  false },
		{ "strong tag, no ETag", "\"v1\"", {}, false },
		{ "strong tag differing in case", "\"V1\"", { "ETag: \"v1\"" },
		  false },
		{ "exact date", "Sun, 06 Nov 1994 07:49:37 GMT", { date, lm },
		  true },
		{ "same instant, other date format",
		  "Sunday, 06-Nov-94 07:49:37 GMT", { date, lm }, true },
		{ "date 1 s later", "Sun, 06 Nov 1994 07:49:38 GMT",
		  { date, lm }, false },
		{ "date 1 s earlier", "Sun, 06 Nov 1994 07:49:36 GMT",
		  { date, lm }, false },
		{ "Last-Modified 60 s after Date",
		  "Sun, 06 Nov 1994 08:50:37 GMT",
		  { date, "Last-Modified: Sun, 06 Nov 1994 08:50:37 GMT" },
		  true },
		{ "Last-Modified 61 s after Date",
		  "Sun, 06 Nov 1994 08:50:38 GMT",
		  { date, "Last-Modified: Sun, 06 Nov 1994 08:50:38 GMT" },
		  false },
		{ "date, no Last-Modified", "Sun, 06 Nov 1994 07:49:37 GMT",
		  { date }, false },
		{ "date, no Date", "Sun, 06 Nov 1994 07:49:37 GMT", { lm },
		  false },
		{ "date, Date unparsable", "Sun, 06 Nov 1994 07:49:37 GMT",
		  { "Date: yesterday", lm }, false },
		{ "unparsable If-Range", "soon", { date, lm }, false },
		{ "date against an ETag only", "Sun, 06 Nov 1994 07:49:37 GMT",
		  { "ETag: \"v1\"" }, false },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<std::string> rq = { "Range: bytes=100-199" };
		if (!r.ifrange.empty())
			rq.push_back("If-Range: " + r.ifrange);
		Request("GET", rq, r.resp, 10000);
		outcome o = Deliver(all, 10000, true);
		if (r.ranged) {
			EXPECT_EQ(206, o.status);
			EXPECT_EQ("bytes 100-199/10000", o.crange);
			EXPECT_EQ(100, o.resp_len);
			EXPECT_TRUE(all.substr(100, 100) == o.body);
		} else {
			EXPECT_EQ(200, o.status);
			EXPECT_EQ("", o.crange);
			EXPECT_EQ(10000, o.resp_len);
			EXPECT_TRUE(all == o.body);
		}
		EXPECT_TRUE(o.debug.empty());
	}
}

// A backend's answer to a fetch that asked for a range: one row per
// reason to refuse it, and the answers that are accepted.
TEST_F(Range, backend_partial_response)
{
	struct row {
		const char			*what;
		const char			*range;		// null: none
		int				status;
		std::vector<std::string>	resp;
		const char			*error;		// null: accepted
		unsigned			support = 1;
	} rows[] = {
		{ "bad Range", "items=0-9", 206,
		  { "Content-Range: bytes 0-9/100" },
		  "Invalid range header (Not Bytes)" },
		{ "bad Content-Range", "bytes=0-9", 206,
		  { "Content-Range: bytes 0-9/x" },
		  "Invalid content-range header" },
		{ "Content-Range past its length", "bytes=0-9", 206,
		  { "Content-Range: bytes 0-100/100" },
		  "Invalid content-range header" },
		{ "bad Content-Length", "bytes=0-9", 206,
		  { "Content-Range: bytes 0-9/100", "Content-Length: ten" },
		  "Invalid content-length header" },
		{ "range in answer to no Range", nullptr, 206,
		  { "Content-Range: bytes 0-9/100" },
		  "Unexpected content-range header" },
		{ "suffix answered with the wrong length", "bytes=-10", 206,
		  { "Content-Range: bytes 90-99/100", "Content-Length: 20" },
		  "Expected content length 10, got 20" },
		{ "range answered with the wrong length", "bytes=0-9", 206,
		  { "Content-Range: bytes 0-9/100", "Content-Length: 11" },
		  "Expected content length 10, got 11" },
		{ "from 100 on, answered with the whole object", "bytes=100-",
		  206, { "Content-Range: bytes 0-999/1000" },
		  "Expected low range 0, got 100" },
		{ "answer goes past the range", "bytes=0-49", 206,
		  { "Content-Range: bytes 0-99/1000",
		    "Content-Length: 100" },
		  "Expected minimum high range 99, got 49" },
		// Accepted.
		{ "exact answer", "bytes=0-99", 206,
		  { "Content-Range: bytes 0-99/1000", "Content-Length: 100" },
		  nullptr },
		{ "answer ends before the range", "bytes=0-499", 206,
		  { "Content-Range: bytes 0-99/1000" }, nullptr },
		{ "open end", "bytes=100-", 206,
		  { "Content-Range: bytes 100-999/1000" }, nullptr },
		{ "suffix", "bytes=-10", 206,
		  { "Content-Range: bytes 90-99/100", "Content-Length: 10" },
		  nullptr },
		{ "complete length not known", "bytes=0-99", 206,
		  { "Content-Range: bytes 0-99/*" }, nullptr },
		{ "whole object for a range from 0", "bytes=0-", 200,
		  { "Content-Range: bytes */1000", "Content-Length: 1000" },
		  nullptr },
		{ "416 with the length", "bytes=5000-", 416,
		  { "Content-Range: bytes */1000" }, nullptr },
		// Content-Range means nothing outside 206 and 416: a 200's is
		// never looked at, whatever it says.
		{ "200 with a length only, to no Range", nullptr, 200,
		  { "Content-Range: bytes */100" }, nullptr },
		{ "200 with a length its Content-Length contradicts",
		  "bytes=0-9", 200,
		  { "Content-Range: bytes */100", "Content-Length: 50" },
		  nullptr },
		{ "200 with a malformed Content-Range", "bytes=0-9", 200,
		  { "Content-Range: bytes 0-9/x" }, nullptr },
		{ "no Content-Range", "bytes=0-99", 200,
		  { "Content-Length: 1000" }, nullptr },
		{ "another unit counts as none", "bytes=0-99", 206,
		  { "Content-Range: items 0-9/10" }, nullptr },
		{ "no range support: not looked at", "items=0-9", 206,
		  { "Content-Range: bytes 0-9/x" }, nullptr, 0 },
	};

	struct req *r0 = Req_New(sp);
	r0->wrk = ew.wrk;
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		qsl_test_params.http_range_support = r.support;
		struct rerazad *bo = QBO_GetReraZad(ew.wrk, r0);
		HTTP_Setup(bo->bereq, bo->ws, bo->qsl, SLT_BereqMethod);
		HTTP_Setup(bo->beresp, bo->ws, bo->qsl, SLT_BerespMethod);
		http_SetH(bo->bereq, HTTP_HDR_METHOD, "GET");
		http_SetH(bo->bereq, HTTP_HDR_URL, "/");
		http_SetH(bo->bereq, HTTP_HDR_PROTO, "HTTP/1.1");
		if (r.range != nullptr)
			http_PrintfHeader(bo->bereq, "Range: %s", r.range);
		http_PutResponse(bo->beresp, "HTTP/1.1", (uint16_t)r.status,
		    NULL);
		for (auto &h : r.resp)
			http_PrintfHeader(bo->beresp, "%s", h.c_str());
		EXPECT_EQ(r.error != nullptr ? -1 : 0, QRG_CheckBo(bo));
		std::vector<std::string> errs = rp_texts(bo->qsl, SLT_Error);
		if (r.error != nullptr) {
			EXPECT_EQ(std::vector<std::string>{ r.error }, errs);
		} else {
			EXPECT_TRUE(errs.empty());
		}
		QBO_ReleaseReraZad(ew.wrk, &bo);
	}
	r0->wrk = nullptr;
	Req_Release(r0);
}
