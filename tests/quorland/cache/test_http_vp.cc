// Header value parsing: Content-Length, Range, Content-Range, Connection and
// the token, q value and parameter searches, as tables of values.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdrval_fixture.h"
#include "qhttp.h"
#include "qses.h"

namespace {

using HdrValParse = HdrVal;

// The result is the length itself, -1 where the header is absent and -2 where its value is
// malformed. Only digits count: a sign, a hex prefix or an inner blank gives -2, while blanks
// around the number are accepted. INT64_MAX is the largest value taken; one more gives -2 instead
// of wrapping.
TEST_F(HdrValParse, ContentLength)
{
	static const struct {
		const char	*line;		// null: no header
		ssize_t		want;
	} tab[] = {
		{ NULL, -1 },
		{ "Content-Length: 12", 12 },
		{ "Content-Length: 12  \t", 12 },
		{ "Content-Length:12", 12 },
		{ "content-length:   0", 0 },
		{ "Content-Length: 1 2", -2 },
		{ "Content-Length: +12", -2 },
		{ "Content-Length: -1", -2 },
		{ "Content-Length: abc", -2 },
		{ "Content-Length: 12x", -2 },
		{ "Content-Length: 0x10", -2 },
		{ "Content-Length:", -2 },
		{ "Content-Length:    ", -2 },
		{ "Content-Length: 9223372036854775807", INT64_MAX },
		{ "Content-Length: 9223372036854775808", -2 },
		{ "Content-Length: 99999999999999999999999", -2 },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_BerespMethod);
		// An unrelated header with a numeric value is always there, so the row without
		// Content-Length also shows that 5 is not picked up from the wrong header.
		Add(h, "X-Other: 5");
		if (t.line != NULL)
			Add(h, t.line);
		EXPECT_EQ(http_GetContentLength(h), t.want)
		    << (t.line ? t.line : "(none)");
	}
}

// A null return means no error, and lo and hi then tell whether there is a range; an error comes
// back as text. With a length of 10, "bytes=-3" asks for the last three bytes, 10 - 3 = 7 up to 9,
// and "bytes=-20" is cut to the whole object, 0 to 9.
TEST_F(HdrValParse, Range)
{
	static const struct {
		const char	*val;		// null: no header
		// Zero is a known length and makes each range tried here fail; a negative one means
		// unknown, and then no clamping or bounds check is done.
		ssize_t		len;
		const char	*err;
		// Both are -1 where no range applies. With an unknown length a single -1 stands for the
		// side that was not given: "bytes=5-" gives 5 and -1, "bytes=-20" gives -1 and 20. The -2
		// in error rows is a filler that is not compared.
		ssize_t		lo, hi;
	} tab[] = {
		{ NULL, 10, NULL, -1, -1 },
		{ "bytes=0-0", 10, NULL, 0, 0 },
		{ "bytes=5-", 10, NULL, 5, 9 },
		{ "bytes=-20", 10, NULL, 0, 9 },
		{ "bytes=-3", 10, NULL, 7, 9 },
		{ "bytes=3-100", 10, NULL, 3, 9 },
		{ "bytes=9-9", 10, NULL, 9, 9 },
		{ "bytes=0-1  ", 10, NULL, 0, 1 },
		{ "BYTES=2-4", 10, NULL, 2, 4 },
		{ "bytes=10-", 10, "low range beyond object", -2, -2 },
		{ "bytes=-0", 10, "No low, high is zero", -2, -2 },
		{ "bytes=-", 10, "Neither high nor low", -2, -2 },
		{ "bytes=", 10, "Missing hyphen", -2, -2 },
		{ "bytes=5-3", 10, "high smaller than low", -2, -2 },
		// A set of several ranges is well formed and ignored (no range,
		// the whole body), even where some lie beyond the object; a bad
		// element anywhere in it is still an error.
		{ "bytes=0-1,3-4", 10, NULL, -1, -1 },
		{ "bytes=0-1, 5-6 ,-2", 10, NULL, -1, -1 },
		{ "bytes=0-1,,3-", 10, NULL, -1, -1 },
		{ "bytes=0-1,20-30", 10, NULL, -1, -1 },
		{ "bytes=0-1,", 10, NULL, 0, 1 },
		{ "bytes=0-1,3-2", 10, "high smaller than low", -2, -2 },
		{ "bytes=0-1,x", 10, "Missing hyphen", -2, -2 },
		{ "bytes=0-1,3-4 x", 10, "Trailing stuff", -2, -2 },
		{ "bytes=0-1;3-4", 10, "Trailing stuff", -2, -2 },
		{ "bytes=0-1 x", 10, "Trailing stuff", -2, -2 },
		{ "items=0-1", 10, "Not Bytes", -2, -2 },
		{ "bytes 0-1", 10, "Missing '='", -2, -2 },
		{ "bytes =0-1", 10, "Not Bytes", -2, -2 },
		{ "bytes=a-1", 10, "Missing hyphen", -2, -2 },
		{ "bytes=5", 10, "Missing hyphen", -2, -2 },
		{ "bytes=99999999999999999999-", 10, "Low number too big", -2, -2 },
		{ "bytes=0-99999999999999999999", 10, "High number too big",
		    -2, -2 },
		// An empty object's length is known: nothing lies within it.
		{ "bytes=0-0", 0, "low range beyond object", -2, -2 },
		{ "bytes=-20", 0, "low range beyond object", -2, -2 },
		{ "bytes=0-", 0, "low range beyond object", -2, -2 },
		{ "bytes=-1", 1, NULL, 0, 0 },
		{ "bytes=0-0", 1, NULL, 0, 0 },
		// Only a negative length is unknown: the range stays as read.
		{ "bytes=-20", -1, NULL, -1, 20 },
		{ "bytes=0-0", -1, NULL, 0, 0 },
		{ "bytes=5-", -1, NULL, 5, -1 },
		{ "bytes=5-3", -1, "high smaller than low", -2, -2 },
	};

	for (const auto &t : tab) {
		std::string what = std::string(t.val ? t.val : "(none)") +
		    " len " + std::to_string(t.len);
		struct http *h = Fresh(SLT_ReqMethod);
		std::string line;
		// 77 is expected by no row, so an output that the call leaves unwritten shows up as a
		// mismatch, also where -1 is wanted.
		ssize_t lo = 77, hi = 77;

		if (t.val != NULL) {
			line = std::string("Range: ") + t.val;
			Add(h, line.c_str());
		}
		const char *err = http_GetRange(h, &lo, &hi, t.len);
		if (t.err == NULL) {
			// The streamed text is evaluated only when the check fails, and err is not null in
			// that case.
			EXPECT_EQ(err, nullptr) << what << ": " << err;
			EXPECT_EQ(lo, t.lo) << what;
			EXPECT_EQ(hi, t.hi) << what;
		} else {
			// Stops the whole test if an expected error is missing. The contents of lo and hi
			// after an error are left open here.
			ASSERT_NE(err, nullptr) << what;
			EXPECT_STREQ(err, t.err) << what;
		}
		// Without out pointers the verdict is the same.
		const char *err2 = http_GetRange(h, NULL, NULL, t.len);
		EXPECT_EQ(err2 == NULL, err == NULL) << what;
		// The texts are compared only when both calls failed; a differing verdict has already been
		// reported just above.
		if (err != NULL && err2 != NULL) {
			EXPECT_STREQ(err, err2) << what;
		}
	}
}

TEST_F(HdrValParse, ContentRange)
{
	static const struct {
		const char	*val;		// null: no header
		ssize_t		want;
		ssize_t		lo, hi;		// -2: not checked
	} tab[] = {
		{ NULL, -1, -1, -1 },
		{ "bytes 0-9/10", 10, 0, 9 },
		{ "bytes 9-9/10", 10, 9, 9 },
		{ "BYTES 0-9/10", 10, 0, 9 },
		{ "bytes 0-9/10 \t", 10, 0, 9 },
		{ "bytes */10", 10, -1, -1 },
		// A complete length not known yet is valid; only lo > hi is not.
		{ "bytes 0-9/*", -1, 0, 9 },
		{ "bytes */*", -1, -1, -1 },
		{ "bytes 5-4/*", -2, -2, -2 },
		{ "bytes 0-10/10", -2, -2, -2 },
		{ "bytes 5-4/10", -2, -2, -2 },
		{ "bytes 0-9/0", -2, -2, -2 },
		{ "bytes 0-9/10x", -2, -2, -2 },
		{ "bytes 0-9", -2, -2, -2 },
		{ "bytes 0_9/10", -2, -2, -2 },
		{ "bytes -9/10", -2, -2, -2 },
		{ "bytes 0-/10", -2, -2, -2 },
		{ "bytes 0-99999999999999999999/10", -2, -2, -2 },
		{ "bytes 0-9/99999999999999999999", -2, -2, -2 },
		{ "items 0-9/10", -1, -1, -1 },
		{ "bytes0-9/10", -2, -1, -1 },
		{ "", -2, -1, -1 },
	};

	for (const auto &t : tab) {
		const char *what = t.val ? t.val : "(none)";
		struct http *h = Fresh(SLT_BerespMethod);
		std::string line;
		ssize_t lo = 77, hi = 77;

		if (t.val != NULL) {
			line = std::string("Content-Range: ") + t.val;
			Add(h, line.c_str());
		}
		EXPECT_EQ(http_GetContentRange(h, &lo, &hi), t.want) << what;
		// The lo column alone switches off both checks, so a row cannot skip just one of the two
		// outputs.
		if (t.lo != -2) {
			EXPECT_EQ(lo, t.lo) << what;
			EXPECT_EQ(hi, t.hi) << what;
		}
		// Callers may pass null for outputs they don't need, and the return value must not depend
		// on it.
		EXPECT_EQ(http_GetContentRange(h, NULL, NULL), t.want) << what;
	}
}

// http_DoConnection answers why the connection must close, or SC_NULL to keep it. HTTP/1.1 keeps
// it by default, while HTTP/1.0 needs an explicit keep-alive. Other names listed in Connection get
// their headers marked as filtered, but naming Host or Cache-Control is refused with SC_RX_BAD.
TEST_F(HdrValParse, Connection)
{
	static const struct {
		const char	*proto;
		std::vector<const char *> hdrs;
		// Selects the reason handed in, which comes back for an explicit close. It does not affect
		// the HTTP/1.0 default: the row with Transfer-Encoding wants SC_REQ_HTTP10 even with resp
		// true.
		bool		resp;		// SC_RESP_CLOSE, else REQ
		const struct stream_close *want;
		// Names are spelled as in the stored header, because the test compares them exactly. The
		// function itself ignores case, so one "X-Foo" in Connection marks both "X-Foo" and
		// "x-foo", yet not "X-Foobar".
		std::vector<const char *> filtered;	// header names marked
		unsigned	nconn;		// Connection headers after
	} tab[] = {
		{ "HTTP/1.1", { "Connection: close" }, false, SC_REQ_CLOSE,
		    {}, 1 },
		{ "HTTP/1.1", { "Connection: close" }, true, SC_RESP_CLOSE,
		    {}, 1 },
		{ "HTTP/1.1", { "Connection: CLOSE" }, false, SC_REQ_CLOSE,
		    {}, 1 },
		{ "HTTP/1.1", {}, false, SC_NULL, {}, 0 },
		{ "HTTP/1.0", {}, false, SC_REQ_HTTP10, {}, 0 },
		{ "HTTP/1.0", { "Connection: keep-alive" }, false, SC_NULL,
		    {}, 1 },
		{ "HTTP/1.0", { "Connection: Keep-Alive" }, false, SC_NULL,
		    {}, 1 },
		// A close anywhere decides, whatever follows it.
		{ "HTTP/1.1", { "Connection: close, keep-alive" }, false,
		    SC_REQ_CLOSE, {}, 1 },
		{ "HTTP/1.1", { "Connection: keep-alive,close" }, false,
		    SC_REQ_CLOSE, {}, 1 },
		{ "HTTP/1.0", { "Connection: close, keep-alive" }, true,
		    SC_RESP_CLOSE, {}, 1 },
		// Two headers are merged before they are read, in order.
		{ "HTTP/1.1", { "Connection: keep-alive", "X-A: 1",
		    "Connection: close" }, false, SC_REQ_CLOSE, {}, 1 },
		{ "HTTP/1.1", { "Connection: close", "X-A: 1",
		    "Connection: keep-alive" }, false, SC_REQ_CLOSE, {}, 1 },
		// HTTP/1.0 with Transfer-Encoding never keeps the connection.
		{ "HTTP/1.0", { "Transfer-Encoding: chunked",
		    "Connection: keep-alive" }, false, SC_REQ_HTTP10, {}, 1 },
		{ "HTTP/1.0", { "Connection: keep-alive",
		    "Transfer-Encoding: chunked" }, true, SC_REQ_HTTP10, {}, 1 },
		{ "HTTP/1.1", { "Transfer-Encoding: chunked",
		    "Connection: keep-alive" }, false, SC_NULL, {}, 1 },
		{ "HTTP/1.1", { "Connection: Upgrade, X-Foo", "Upgrade: h2c",
		    "X-Foo: 1", "X-Foobar: 2", "x-foo:3", "Host: a" }, false,
		    SC_NULL, { "Upgrade", "X-Foo", "x-foo" }, 1 },
		{ "HTTP/1.0", { "Connection: TE, close", "TE: trailers" }, true,
		    SC_RESP_CLOSE, { "TE" }, 1 },
		{ "HTTP/1.1", { "Connection: Host", "Host: a" }, false,
		    SC_RX_BAD, {}, 1 },
		{ "HTTP/1.1", { "Connection: keep-alive, cache-control" },
		    false, SC_RX_BAD, {}, 1 },
		{ "HTTP/1.0", { "Connection: closed, keep-alive2",
		    "closed: 1" }, false, SC_REQ_HTTP10, { "closed" }, 1 },
		{ "HTTP/1.1", { "Connection: , ,", "X-A: 1" }, false, SC_NULL,
		    {}, 1 },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_ReqMethod);
		std::string what = std::string(t.proto);

		Request(h, t.proto);
		// The order of the rows' headers is kept, since merging joins the Connection values in
		// that order.
		for (const char *l : t.hdrs) {
			Add(h, l);
			what += std::string(" | ") + l;
		}
		EXPECT_EQ(http_DoConnection(h, t.resp ? SC_RESP_CLOSE :
		    SC_REQ_CLOSE), t.want) << what;
		EXPECT_EQ(http_CountHdr(h, H_Connection), t.nconn) << what;
		// After a refusal the filter marks are not looked at, so a caller shouldn't count on them
		// either.
		if (t.want == SC_RX_BAD)
			continue;
		for (unsigned u = HTTP_HDR_FIRST; u < h->nhd; u++) {
			std::string s(h->hd[u].b, h->hd[u].e);
			// Cuts at the first colon, so "x-foo:3" yields "x-foo" whether or not a blank follows.
			std::string name = s.substr(0, s.find(':'));
			bool want = false;
			for (const char *f : t.filtered)
				want |= name == f;
			// Works in both directions: a listed header without the mark fails, and so does a
			// marked header that no row entry names.
			EXPECT_EQ((h->hdf[u] & HDF_FILTERED) != 0, want)
			    << what << " slot " << s;
		}
	}
}

TEST_F(HdrValParse, ConnectionReasonIsChecked)
{
	Request(hp, "HTTP/1.1");
	// The call runs in a child process, so its abort doesn't end the test program. The empty
	// pattern accepts any message.
	EXPECT_DEATH(http_DoConnection(hp, SC_RX_BAD), "");
}

// A token matches only as a whole list element, so neither "gzi" nor "gzipped" matches "gzip".
// Bare tokens ignore case, but a quoted one must match exactly: "\"GZIP\"" is not found as "gzip".
TEST_F(HdrValParse, TokenSearch)
{
	static const struct {
		const char	*val;
		const char	*token;
		int		found;
		// This is what remains of the token's own element, without the blanks around it: "gzip
		// ;q=0.5 , br" leaves ";q=0.5".
		const char	*rest;		// null: nothing after the token
	} tab[] = {
		{ "gzip;q=0, deflate", "gzip", 1, ";q=0" },
		{ "gzip;q=0, deflate", "deflate", 1, NULL },
		{ "gzip;q=0, deflate", "br", 0, NULL },
		{ "gzip;q=0, deflate", "Gzip", 1, ";q=0" },
		{ "gzip;q=0, deflate", "gzi", 0, NULL },
		{ "gzipped, br", "gzip", 0, NULL },
		{ "GZIP", "gzip", 1, NULL },
		{ "gzip ;q=0.5 , br", "gzip", 1, ";q=0.5" },
		{ "br,gzip  \t", "gzip", 1, NULL },
		{ "\"gzip\";q=1", "gzip", 1, ";q=1" },
		{ "\"GZIP\"", "gzip", 0, NULL },
		{ ", ,", "gzip", 0, NULL },
		{ "", "gzip", 0, NULL },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_ReqMethod);
		std::string line = std::string("Accept-Encoding: ") + t.val;
		// Both start non-null, so the null checks prove that the call clears them, also when the
		// token is not found.
		const char *b = "x", *e = "x";

		Add(h, line.c_str());
		EXPECT_EQ(http_GetHdrToken(h, H_Accept_Encoding, t.token, &b,
		    &e), t.found) << line << " / " << t.token;
		if (t.rest == NULL) {
			EXPECT_EQ(b, nullptr) << line << " / " << t.token;
			EXPECT_EQ(e, nullptr) << line << " / " << t.token;
		} else {
			ASSERT_NE(b, nullptr) << line;
			ASSERT_NE(e, nullptr) << line;
			// The pair is a half-open range inside the header, not a terminated string, so the
			// text must be built from both ends.
			EXPECT_EQ(std::string(b, e), t.rest) << line;
		}
		EXPECT_EQ(http_GetHdrToken(h, H_Accept_Encoding, t.token, NULL,
		    NULL), t.found) << line;
	}
	// A missing header counts as a token not found, not as an error.
	EXPECT_EQ(http_GetHdrToken(Fresh(SLT_ReqMethod), H_Accept_Encoding,
	    "gzip", NULL, NULL), 0);
}

// A token that is absent has q 0 and one without a q parameter has 1. An empty or non-numeric
// value gives 0, and trailing letters are dropped, so "0.5x" reads as 0.5. Nothing is clamped:
// "q=2" stays 2. The parameter name is matched as lower case q only, so "Q=0.5" is ignored and
// gives 1.
TEST_F(HdrValParse, QValue)
{
	static const struct {
		const char	*val;
		const char	*token;
		double		q;
	} tab[] = {
		{ "gzip;q=0, deflate", "gzip", 0. },
		{ "gzip;q=0, deflate", "deflate", 1. },
		{ "gzip;q=0, deflate", "br", 0. },
		{ "gzip;q=0.5", "gzip", 0.5 },
		{ "gzip; q = 0.25", "gzip", 0.25 },
		{ "gzip;Q=0.5", "gzip", 1. },
		{ "gzip;q=", "gzip", 0. },
		{ "gzip;q= ", "gzip", 0. },
		{ "gzip;q=abc", "gzip", 0. },
		{ "gzip;q=.5", "gzip", 0.5 },
		{ "gzip;q=2", "gzip", 2. },
		{ "gzip;q=1.000", "gzip", 1. },
		{ "gzip;q=0.5x", "gzip", 0.5 },
		{ "gzip;level=1;q=0.3", "gzip", 0.3 },
		{ "gzip;qs=0.2", "gzip", 1. },
		{ "gzip;q", "gzip", 1. },
		{ "br;q=0.1, gzip;q=0.7", "gzip", 0.7 },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_ReqMethod);
		std::string line = std::string("Accept-Encoding: ") + t.val;

		Add(h, line.c_str());
		EXPECT_DOUBLE_EQ(http_GetHdrQ(h, H_Accept_Encoding, t.token),
		    t.q) << line << " / " << t.token;
	}
	// No header at all: absent.
	EXPECT_EQ(http_GetHdrQ(Fresh(SLT_ReqMethod), H_Accept_Encoding,
	    "gzip"), 0.);
}

// Finds a directive by its full name and returns where its value starts. The value is not cut at
// the next comma, so "max-age" yields "60, s-maxage=30" and a caller has to stop at the comma
// itself.
TEST_F(HdrValParse, Field)
{
	static const struct {
		const char	*val;
		const char	*token;
		int		found;
		// An empty value differs from none: "max-age=" gives a pointer to an empty string, while
		// "public" gives null.
		const char	*value;		// null: no "=" value
	} tab[] = {
		{ "public, max-age=60, s-maxage=30", "max-age", 1,
		    "60, s-maxage=30" },
		{ "public, max-age=60, s-maxage=30", "public", 1, NULL },
		{ "public, max-age=60, s-maxage=30", "max", 0, NULL },
		{ "public, max-age=60, s-maxage=30", "s-maxage", 1, "30" },
		{ "max-age = \t60", "max-age", 1, "60" },
		{ "max-age=", "max-age", 1, "" },
		{ "private=\"Set-Cookie\"", "private", 1, "\"Set-Cookie\"" },
		{ "no-cache x", "no-cache", 1, NULL },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_BerespMethod);
		std::string line = std::string("Cache-Control: ") + t.val;
		// Non-null at the start, so that a null afterwards was written by the call, for a missing
		// token as well as for one without a value.
		const char *p = "x";

		Add(h, line.c_str());
		EXPECT_EQ(http_GetHdrField(h, H_Cache_Control, t.token, &p),
		    t.found) << line << " / " << t.token;
		if (t.value == NULL) {
			EXPECT_EQ(p, nullptr) << line << " / " << t.token;
		} else {
			EXPECT_STREQ(p, t.value) << line << " / " << t.token;
		}
		EXPECT_EQ(http_GetHdrField(h, H_Cache_Control, t.token, NULL),
		    t.found) << line;
	}
}

} // namespace

// Host values: uri-host [":" port], nothing else.
TEST(HdrValAuthority, HostAndPort)
{
	// The host may be empty, and so may the port after its colon. A percent sign needs two hex
	// digits, an address in brackets must be closed and non-empty, and only a port may follow it.
	// Bytes outside ASCII are refused.
	static const struct {
		const char	*val;
		int		ok;
	} tab[] = {
		{ "", 1 },
		{ "x", 1 },
		{ "x:80", 1 },
		{ "x:", 1 },
		{ "www.example.com", 1 },
		{ "a-b_c~d.e", 1 },
		{ "%41b", 1 },
		{ "!$&'()*+,;=", 1 },
		{ "192.0.2.1:8080", 1 },
		{ "[::1]", 1 },
		{ "[::1]:8080", 1 },
		{ "[v1.x]", 1 },
		{ "a b", 0 },
		{ "x/../y", 0 },
		{ "u@x", 0 },
		{ "x:8o", 0 },
		{ "x:80:80", 0 },
		{ "%4", 0 },
		{ "%zz", 0 },
		{ "[::1", 0 },
		{ "[]", 0 },
		{ "[::1]x", 0 },
		{ "x\"y", 0 },
		{ "x\ty", 0 },
		{ "x\xe9", 0 },
	};

	for (const auto &t : tab) {
		// Searching for the terminator gives its address, so b and e enclose the text without the
		// NUL, and the empty string has both equal.
		const char *e = strchr(t.val, '\0');
		EXPECT_EQ(http_IsAuthority(t.val, e), t.ok) << t.val;
	}
}
