// Caching rules: a new object's lifetimes with their TTL record, 304 answers
// to conditional requests, gzip acceptance, Vary and validators, as tables.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hdrval_fixture.h"
#include "qbo.h"
#include "qhttp.h"
#include "qobj.h"
#include "qreq.h"
#include "qwrk.h"

#include "support/obj_env.h"

namespace {

// The tables' clock: now and the HTTP dates around it, written out by hand.
const qtim_real NOW = 1000000000.;
// Suffixes give the distance from NOW in seconds, M before and P after: D_NOW_P100 is 1000000100.
// The expected log texts repeat these instants as epoch numbers, so NOW, these dates and the Ttl
// table can only change together.
#define D_NOW		"Sun, 09 Sep 2001 01:46:40 GMT"
#define D_NOW_M1	"Sun, 09 Sep 2001 01:46:39 GMT"
#define D_NOW_M5	"Sun, 09 Sep 2001 01:46:35 GMT"
#define D_NOW_M60	"Sun, 09 Sep 2001 01:45:40 GMT"
#define D_NOW_P100	"Sun, 09 Sep 2001 01:48:20 GMT"
#define D_NOW_P3600	"Sun, 09 Sep 2001 02:46:40 GMT"
#define D_NOW_M3600	"Sun, 09 Sep 2001 00:46:40 GMT"
#define D_NOW_M7200	"Sat, 08 Sep 2001 23:46:40 GMT"

// Holds one object core that a zeroed fetch and a zeroed request both point at. Only the fields
// set here and in the tests carry values, so a function under test that starts to read another
// field sees zero until SetUp fills it.
class Rfc2616 : public HdrVal {
protected:
	// Created by the first test that runs and then kept for the later ones; TearDown leaves it
	// alone.
	static inline struct stevedore *stv_;
	objenv_wrk	ew_;
	// The fixture owns the reference; bo_ and req_ merely borrow the pointer.
	struct objcore	*oc_ = nullptr;
	// Backing memory of the fetch's log buffer. It must not be resized after QSL_Setup, which was
	// given the address of its data.
	std::vector<uint32_t> bolog_;
	struct rerazad	*bo_ = nullptr;
	struct req	*req_ = nullptr;

	// The base runs first because par_ is read below. NewObj comes last because it writes through
	// both bo_ and req_.
	void SetUp() override {
		HdrVal::SetUp();
		if (stv_ == nullptr)
			stv_ = objenv_store("malloc", "Transient", {});

		bo_ = static_cast<struct rerazad *>(calloc(1, sizeof *bo_));
		ASSERT_NE(bo_, nullptr);
		bo_->magic = RERAZAD_MAGIC;
		// The buffer size is in bytes and the vector holds 32-bit words, hence the division by
		// four.
		bolog_.assign(par_.qsl_buffer / 4, 0);
		QSL_Setup(bo_->qsl, bolog_.data(), par_.qsl_buffer);
		// Gives the fetch log an id of its own, with the backend marker set in it.
		bo_->qsl->wid.qxid = 1002 | QXID_BACKENDMARKER;

		req_ = static_cast<struct req *>(calloc(1, sizeof *req_));
		ASSERT_NE(req_, nullptr);
		req_->magic = REQ_MAGIC;
		// RFC2616_Do_Cond receives nothing but the request, so the worker has to be reachable from
		// it.
		req_->wrk = ew_.wrk;
		NewObj();
	}

	// A fresh object for the request and the fetch, without attributes.
	void NewObj() {
		// The first call, from SetUp, finds no core and skips this. Later calls drop the old core
		// before its pointer is overwritten, as nothing else would release it.
		if (oc_ != nullptr) {
			EXPECT_EQ(0, HSH_DerefObjCore(ew_.wrk, &oc_, 0));
		}
		oc_ = objenv_private(ew_.wrk, stv_);
		// Both borrowers move to the new core at once; otherwise one of them would keep pointing
		// at the core just released.
		bo_->fetch_objcore = oc_;
		req_->objcore = oc_;
	}

	// Attaches an attribute to the current core, so it has to follow NewObj. A failed ASSERT
	// leaves only this helper, not the test that called it.
	void SetAttr(enum obj_attr a, const void *p, ssize_t l) {
		ASSERT_NE(nullptr, ObjSetAttr(ew_.wrk, oc_, a, l, p));
	}

	// The core is released first, while the worker member is still alive, and the base is taken
	// down last, mirroring SetUp.
	void TearDown() override {
		EXPECT_EQ(0, HSH_DerefObjCore(ew_.wrk, &oc_, 0));
		free(bo_);
		free(req_);
		HdrVal::TearDown();
	}
};

/*--------------------------------------------------------------------*/

TEST_F(Rfc2616, Ttl)
{
	// Defaults of the fixture: ttl 120, grace 10, keep 5, clock skew 10.
	static const struct {
		// Wide enough for 1200, the row which shows that a status is not reduced modulo 1000 to a
		// cacheable 200.
		uint16_t	status;
		std::vector<const char *> hdrs;
		// The first marks the object core private, which makes the row a pass. The second sets the
		// flag on the fetch and changes just the last word of the log record, not the lifetimes.
		bool		priv, uncacheable;
		// A ttl of -1 means the status earned no lifetime: 302 needs max-age or Expires to get
		// one, and 500 gets none even with max-age=5. Stale-while-revalidate replaces grace (30
		// for 10, or 0 when unreadable), but not where the ttl stays -1.
		float		ttl, grace, keep;
		double		age;		// origin = now - age
		// After the ttl, grace and keep come now, origin, Date, Expires and max-age, with 0 for a
		// header that is absent or unreadable. With Date 5 seconds back and Expires 100 ahead, the
		// record reads "RFC 100 10 5 1000000000 1000000000 999999995 1000000100 0 cacheable".
		const char	*log;		// null: no TTL record
	} tab[] = {
		{ 200, {}, false, false, 120, 10, 5, 0,
		    "RFC 120 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 201, {}, false, false, -1, 10, 5, 0,
		    "RFC -1 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 500, { "Cache-Control: max-age=5" }, false, false, -1, 10, 5,
		    0, "RFC -1 10 5 1000000000 1000000000 0 0 0 cacheable" },
		// The whole status counts, not its last three digits.
		{ 1200, {}, false, false, -1, 10, 5, 0,
		    "RFC -1 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 302, {}, false, false, -1, 10, 5, 0,
		    "RFC -1 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 302, { "Cache-Control: max-age=60" }, false, false, 60, 10, 5,
		    0, "RFC 60 10 5 1000000000 1000000000 0 0 60 cacheable" },
		{ 307, { "Expires: " D_NOW_P100 }, false, false, 100, 10, 5, 0,
		    "RFC 100 10 5 1000000000 1000000000 0 1000000100 0 "
		    "cacheable" },
		{ 404, { "Cache-Control: max-age=5" }, false, false, 5, 10, 5,
		    0, "RFC 5 10 5 1000000000 1000000000 0 0 5 cacheable" },
		{ 200, { "Cache-Control: s-maxage=10, max-age=20" }, false,
		    false, 10, 10, 5, 0,
		    "RFC 10 10 5 1000000000 1000000000 0 0 10 cacheable" },
		{ 200, { "Cache-Control: max-age=20, s-maxage=10" }, false,
		    false, 10, 10, 5, 0,
		    "RFC 10 10 5 1000000000 1000000000 0 0 10 cacheable" },
		{ 200, { "Cache-Control: public, max-age=20" }, false, false,
		    20, 10, 5, 0,
		    "RFC 20 10 5 1000000000 1000000000 0 0 20 cacheable" },
		{ 200, { "Cache-Control: max-age=-1" }, false, false, 0, 10, 5,
		    0, "RFC 0 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 200, { "Cache-Control: max-age=abc" }, false, false, 0, 10, 5,
		    0, "RFC 0 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 200, { "Cache-Control: max-age=60s" }, false, false, 0, 10, 5,
		    0, "RFC 0 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 200, { "Cache-Control: max-age=60.5" }, false, false, 60, 10,
		    5, 0, "RFC 60 10 5 1000000000 1000000000 0 0 60 cacheable" },
		{ 200, { "Cache-Control: max-age = 60 , public" }, false, false,
		    60, 10, 5, 0,
		    "RFC 60 10 5 1000000000 1000000000 0 0 60 cacheable" },
		{ 200, { "Cache-Control: max-age=99999999999" }, false, false,
		    4294967296.f, 10, 5, 0,
		    "RFC 4294967296 10 5 1000000000 1000000000 0 0 4294967295 "
		    "cacheable" },
		// An s-maxage without a value hides max-age: Expires decides.
		{ 200, { "Cache-Control: s-maxage, max-age=20",
		    "Expires: " D_NOW_P3600 }, false, false, 3600, 10, 5, 0,
		    "RFC 3600 10 5 1000000000 1000000000 0 1000003600 0 "
		    "cacheable" },
		// Max-age wins over Expires.
		{ 200, { "Cache-Control: max-age=20", "Expires: " D_NOW_P3600 },
		    false, false, 20, 10, 5, 0,
		    "RFC 20 10 5 1000000000 1000000000 0 1000003600 20 "
		    "cacheable" },
		{ 200, { "Cache-Control: max-age=0, stale-while-revalidate=30" },
		    false, false, 0, 30, 5, 0,
		    "RFC 0 30 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 200, { "Cache-Control: stale-while-revalidate=abc" }, false,
		    false, 120, 0, 5, 0,
		    "RFC 120 0 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 302, { "Cache-Control: stale-while-revalidate=30" }, false,
		    false, -1, 10, 5, 0,
		    "RFC -1 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 200, { "Expires: " D_NOW_P3600 }, false, false, 3600, 10, 5,
		    0, "RFC 3600 10 5 1000000000 1000000000 0 1000003600 0 "
		    "cacheable" },
		{ 200, { "Expires: " D_NOW_M60 }, false, false, 0, 10, 5, 0,
		    "RFC 0 10 5 1000000000 1000000000 0 999999940 0 cacheable" },
		// Date within the clock skew: Expires is taken as absolute.
		{ 200, { "Date: " D_NOW_M5, "Expires: " D_NOW_P100 }, false,
		    false, 100, 10, 5, 0,
		    "RFC 100 10 5 1000000000 1000000000 999999995 1000000100 0 "
		    "cacheable" },
		// A skewed backend clock: only Expires - Date counts.
		{ 200, { "Date: " D_NOW_M7200, "Expires: " D_NOW_M3600 }, false,
		    false, 3600, 10, 5, 0,
		    "RFC 3600 10 5 1000000000 1000000000 999992800 999996400 0 "
		    "cacheable" },
		{ 200, { "Date: " D_NOW, "Expires: " D_NOW_M60 }, false, false,
		    0, 10, 5, 0,
		    "RFC 0 10 5 1000000000 1000000000 1000000000 999999940 0 "
		    "cacheable" },
		{ 200, { "Expires: 0", "Date: " D_NOW }, false, false, 120, 10,
		    5, 0, "RFC 120 10 5 1000000000 1000000000 1000000000 0 0 "
		    "cacheable" },
		{ 200, { "Age: 100" }, false, false, 120, 10, 5, 100,
		    "RFC 120 10 5 1000000000 999999900 0 0 0 cacheable" },
		{ 200, { "Age: -5" }, false, false, 120, 10, 5, 0,
		    "RFC 120 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 200, { "Age: abc" }, false, false, 120, 10, 5, 0,
		    "RFC 120 10 5 1000000000 1000000000 0 0 0 cacheable" },
		{ 200, { "Cache-Control: max-age=60" }, false, true, 60, 10, 5,
		    0, "RFC 60 10 5 1000000000 1000000000 0 0 60 uncacheable" },
		// A pass: nothing is kept and nothing is logged, but the age
		// still dates the response.
		{ 200, { "Cache-Control: max-age=60", "Age: 7" }, true, false,
		    -1, 0, 0, 7, NULL },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_BerespMethod);
		// Collects the status and headers, so a failed check names its row.
		std::string what = std::to_string(t.status);

		Response(h, "HTTP/1.1", t.status);
		for (const char *l : t.hdrs) {
			Add(h, l);
			what += std::string(" | ") + l;
		}
		bo_->beresp = h;
		bo_->uncacheable = t.uncacheable;
		// Assigned rather than or-ed, because one core serves the whole table and a private row
		// must not affect the next.
		oc_->flags = t.priv ? OC_F_PRIVATE : 0;
		(void)Records(bo_->qsl);

		// Start values that no row expects, so a match proves that the call wrote each of the four
		// outputs, the pass row included.
		qtim_real origin = 0;
		float ttl = 1e9f, grace = 1e9f, keep = 1e9f;
		RFC2616_Ttl(bo_, NOW, &origin, &ttl, &grace, &keep);
		// Exact comparison works because the expected values are whole seconds that a float holds
		// exactly. The oversized max-age is capped at 4294967295, which as a float becomes
		// 4294967296.
		EXPECT_EQ(ttl, t.ttl) << what;
		EXPECT_EQ(grace, t.grace) << what;
		EXPECT_EQ(keep, t.keep) << what;
		// Age moves the origin back and leaves the ttl alone: "Age: 100" gives 999999900 with a
		// ttl of 120. A negative or unreadable Age counts as 0.
		EXPECT_EQ(origin, NOW - t.age) << what;

		std::vector<std::string> log = Texts(SLT_TTL, bo_->qsl);
		if (t.log == NULL) {
			EXPECT_TRUE(log.empty()) << what;
		} else {
			// Stops the test here when the count is wrong, since log[0] is read next. A record
			// left from an earlier row would also break the count.
			ASSERT_EQ(log.size(), 1U) << what;
			EXPECT_EQ(log[0], t.log) << what;
		}
	}
}

// Runs a table first, then two cases with their own request times: one for the bound that the
// request's start puts on If-Modified-Since, one for equality with the stored attribute. A result
// of 1 means the client's copy is still good.
TEST_F(Rfc2616, DoCond)
{
	// A last-modified attribute of one second after now, big-endian.
	double oa_lm = NOW + 1;
	uint64_t u;
	uint8_t oa[8];
	// Copies the bit pattern of the double, not its value, into an integer that can be shifted.
	// Filling from index 7 down puts the lowest byte last, whatever the byte order of the host.
	memcpy(&u, &oa_lm, sizeof u);
	for (int i = 7; i >= 0; i--, u >>= 8)
		oa[i] = (uint8_t)u;

	static const struct {
		uint16_t	status;
		std::vector<const char *> req;
		std::vector<const char *> resp;
		bool		attr;		// OA_LASTMODIFIED present
		// Weak and strong tags match each other on a plain request, but with a Range header both
		// must be strong: W/"a" against "a" turns from 1 to 0, while "a" against "a" stays 1. A
		// status other than 200 gives 0 even when the validators match.
		int		want;
	} tab[] = {
		{ 200, { "If-None-Match: W/\"a\"" }, { "ETag: \"a\"" }, false,
		    1 },
		{ 200, { "If-None-Match: \"a\"" }, { "ETag: W/\"a\"" }, false,
		    1 },
		{ 200, { "If-None-Match: W/\"a\"", "Range: bytes=0-1" },
		    { "ETag: \"a\"" }, false, 0 },
		{ 200, { "If-None-Match: \"a\"", "Range: bytes=0-1" },
		    { "ETag: W/\"a\"" }, false, 0 },
		{ 200, { "If-None-Match: \"a\"", "Range: bytes=0-1" },
		    { "ETag: \"a\"" }, false, 1 },
		{ 200, { "If-None-Match: \"a\"" }, { "ETag: \"b\"" }, false, 0 },
		{ 200, { "If-None-Match: \"A\"" }, { "ETag: \"a\"" }, false, 0 },
		// Values are whole texts: no list, no "*".
		{ 200, { "If-None-Match: \"b\", \"a\"" }, { "ETag: \"a\"" },
		    false, 0 },
		{ 200, { "If-None-Match: *" }, { "ETag: \"a\"" }, false, 0 },
		{ 200, { "If-None-Match: \"a\"" }, {}, false, 0 },
		// If-None-Match present: If-Modified-Since is not consulted.
		{ 200, { "If-None-Match: \"a\"", "If-Modified-Since: " D_NOW },
		    { "ETag: \"b\"", "Last-Modified: " D_NOW_M60 }, false, 0 },
		{ 206, { "If-None-Match: \"a\"" }, { "ETag: \"a\"" }, false, 0 },
		{ 200, { "If-Modified-Since: " D_NOW_M60 },
		    { "Last-Modified: " D_NOW_M60 }, false, 1 },
		{ 200, { "If-Modified-Since: " D_NOW },
		    { "Last-Modified: " D_NOW_M60 }, false, 1 },
		{ 200, { "If-Modified-Since: " D_NOW_M1 },
		    { "Last-Modified: " D_NOW }, false, 0 },
		// Later than the request's start (now + 200).
		{ 200, { "If-Modified-Since: " D_NOW_P3600 },
		    { "Last-Modified: " D_NOW_M60 }, false, 0 },
		{ 200, { "If-Modified-Since: yesterday" },
		    { "Last-Modified: " D_NOW_M60 }, false, 0 },
		{ 200, { "If-Modified-Since: " D_NOW },
		    { "Last-Modified: never" }, false, 0 },
		{ 304, { "If-Modified-Since: " D_NOW_M60 },
		    { "Last-Modified: " D_NOW_M60 }, false, 0 },
		// Without Last-Modified the object's attribute (now + 1) is
		// read.
		{ 200, { "If-Modified-Since: " D_NOW_P100 }, {}, true, 1 },
		{ 200, { "If-Modified-Since: " D_NOW }, {}, true, 0 },
		{ 200, {}, { "ETag: \"a\"", "Last-Modified: " D_NOW_M60 }, false,
		    0 },
	};

	for (const auto &t : tab) {
		// Request and response have to exist in the workspace together, so it is rewound once per
		// row, before either is made.
		WS_Reset(ws_, mark_);
		(void)Records();
		struct http *rq = NewHttp(SLT_ReqMethod);
		struct http *rs = NewHttp(SLT_RespMethod);
		// In the failure text ">" introduces a request header and "<" a response header.
		std::string what = std::to_string(t.status);

		Request(rq, "HTTP/1.1");
		for (const char *l : t.req) {
			Add(rq, l);
			what += std::string(" > ") + l;
		}
		Response(rs, "HTTP/1.1", t.status);
		for (const char *l : t.resp) {
			Add(rs, l);
			what += std::string(" < ") + l;
		}
		req_->http = rq;
		req_->resp = rs;
		// Lies between the two future dates of the table: an If-Modified-Since of now + 100 is
		// still accepted, one of now + 3600 is refused.
		req_->t_req = NOW + 200;
		// A new core per row keeps an attribute set for one row from answering for the next.
		NewObj();
		if (t.attr)
			SetAttr(OA_LASTMODIFIED, oa, 8);
		EXPECT_EQ(RFC2616_Do_Cond(req_), t.want) << what;
	}

	// The request started before the If-Modified-Since time it sends.
	WS_Reset(ws_, mark_);
	// The rewind gave up the messages of the last row, so both pointers are set again before
	// anything reads them.
	req_->http = NewHttp(SLT_ReqMethod);
	req_->resp = NewHttp(SLT_RespMethod);
	Request(req_->http, "HTTP/1.1");
	Add(req_->http, "If-Modified-Since: " D_NOW);
	Response(req_->resp, "HTTP/1.1", 200);
	Add(req_->resp, "Last-Modified: " D_NOW_M60);
	// The header's date is now 5 seconds ahead of the request, which refuses it although
	// Last-Modified is older.
	req_->t_req = NOW - 5;
	EXPECT_EQ(RFC2616_Do_Cond(req_), 0);
	// Same messages, only the start moved: a date equal to the request's start is accepted, so
	// just a strictly later one is refused.
	req_->t_req = NOW;
	EXPECT_EQ(RFC2616_Do_Cond(req_), 1);

	// The attribute read above, at its exact time: not later than IMS.
	WS_Reset(ws_, mark_);
	req_->http = NewHttp(SLT_ReqMethod);
	req_->resp = NewHttp(SLT_RespMethod);
	Request(req_->http, "HTTP/1.1");
	Response(req_->resp, "HTTP/1.1", 200);
	// Far enough ahead that the start time cannot decide the result; the comparison with the
	// attribute does.
	req_->t_req = NOW + 3600;
	NewObj();
	SetAttr(OA_LASTMODIFIED, oa, 8);
	// This is 1000000001, equal to the attribute. The table row with D_NOW, one second less, gives
	// 0.
	Add(req_->http, "If-Modified-Since: Sun, 09 Sep 2001 01:46:41 GMT");
	EXPECT_EQ(RFC2616_Do_Cond(req_), 1);
	// A needed attribute that cannot be read (a core without a stored
	// object) is a broken invariant.
	struct objcore *bare = HSH_Private(ew_.wrk);
	req_->objcore = bare;
	// The call runs in a child process, so the parent's state survives. The empty pattern accepts
	// whatever the child prints; only its death is checked.
	EXPECT_DEATH(RFC2616_Do_Cond(req_), "");
	// Points the request back at the fixture's core before the bare one is released.
	req_->objcore = oc_;
	EXPECT_EQ(0, HSH_DerefObjCore(ew_.wrk, &bare, 0));
}

// Tokens compare whole and without regard to case, so "gzipped" does not count, and neither does
// "*". A quality of zero refuses gzip however many zeros it has, while 0.001 accepts it. For
// x-gzip presence alone counts: "x-gzip;q=0" still gives 1.
TEST_F(Rfc2616, ReqGzip)
{
	static const struct {
		const char	*val;		// null: no header
		unsigned	want;
	} tab[] = {
		{ NULL, 0 },
		{ "gzip", 1 },
		{ "GZIP", 1 },
		{ "gzip;q=0", 0 },
		{ "gzip;q=0.000", 0 },
		{ "gzip;q=0.001", 1 },
		{ "x-gzip;q=0", 1 },
		{ "x-gzip", 1 },
		{ "deflate", 0 },
		{ "deflate, br;q=1, gzip;q=0.5", 1 },
		{ "gzipped", 0 },
		{ "identity, *", 0 },
		{ "", 0 },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_ReqMethod);
		// Declared outside the branch so that the header text outlives the call under test and can
		// label a failure.
		std::string line;

		Request(h, "HTTP/1.1");
		if (t.val != NULL) {
			line = std::string("Accept-Encoding: ") + t.val;
			Add(h, line.c_str());
		}
		EXPECT_EQ(RFC2616_Req_Gzip(h), t.want) << line;
	}
}

// Last-Modified is a strong validator only if it is at least one second before Date: 01:46:39
// against 01:46:40 is returned, equal times are not. Both headers must be present and readable.
TEST_F(Rfc2616, StrongLM)
{
	static const struct {
		std::vector<const char *> hdrs;
		const char	*want;		// null: no strong validator
	} tab[] = {
		{ { "Last-Modified: " D_NOW, "Date: " D_NOW }, NULL },
		{ { "Last-Modified: " D_NOW_M1, "Date: " D_NOW }, D_NOW_M1 },
		{ { "Last-Modified: " D_NOW_M3600, "Date: " D_NOW },
		    D_NOW_M3600 },
		{ { "Last-Modified: " D_NOW_P100, "Date: " D_NOW }, NULL },
		{ { "Last-Modified: " D_NOW_M60 }, NULL },
		{ { "Date: " D_NOW }, NULL },
		{ { "Last-Modified: soon", "Date: " D_NOW }, NULL },
		{ { "Last-Modified: " D_NOW_M60, "Date: now" }, NULL },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_BerespMethod);
		std::string what;

		Response(h, "HTTP/1.1", 200);
		for (const char *l : t.hdrs) {
			Add(h, l);
			what += std::string(" | ") + l;
		}
		// With a message at hand the worker and the core are not needed, so both are null here.
		const char *p = RFC2616_Strong_LM(h, NULL, NULL);
		if (t.want == NULL) {
			EXPECT_EQ(p, nullptr) << what;
		} else {
			EXPECT_STREQ(p, t.want) << what;
		}
	}

	// From the stored head when no message is given.
	static const char pk[] = "\0\10\0\310HTTP/1.1\0" "200\0" "OK\0"
	    "Last-Modified: " D_NOW_M1 "\0" "Date: " D_NOW "\0";
	// The head contains NUL bytes, so its length has to come from sizeof; strlen would stop at the
	// first of them.
	SetAttr(OA_HEADERS, pk, sizeof pk);
	EXPECT_STREQ(RFC2616_Strong_LM(NULL, ew_.wrk, oc_), D_NOW_M1);
	// Without a message both the worker and the core are required, and lacking either gives null
	// instead of a failed assertion.
	EXPECT_EQ(RFC2616_Strong_LM(NULL, NULL, oc_), nullptr);
	EXPECT_EQ(RFC2616_Strong_LM(NULL, ew_.wrk, NULL), nullptr);
}

// Both functions edit the message in place. A header they change is removed and appended, so "X:
// 1" moves ahead of it; a header that already says enough keeps its place and spelling.
TEST_F(Rfc2616, VaryAndEtag)
{
	static const struct {
		// The two functions share a signature, so one loop drives both.
		void		(*fn)(struct http *);
		std::vector<const char *> hdrs;
		std::vector<const char *> want;	// headers after, in order
	} tab[] = {
		{ RFC2616_Vary_AE, { "Vary: Cookie", "X: 1" },
		    { "X: 1", "Vary: Cookie, Accept-Encoding" } },
		{ RFC2616_Vary_AE, { "Vary: accept-encoding" },
		    { "Vary: accept-encoding" } },
		{ RFC2616_Vary_AE, { "Vary: Cookie,Accept-Encoding;x" },
		    { "Vary: Cookie,Accept-Encoding;x" } },
		{ RFC2616_Vary_AE, { "X: 1" },
		    { "X: 1", "Vary: Accept-Encoding" } },
		{ RFC2616_Vary_AE, { "Vary: Accept-Encodings" },
		    { "Vary: Accept-Encodings, Accept-Encoding" } },
		// Two Vary headers are one list: no member is dropped and
		// Accept-Encoding is found in the second.
		{ RFC2616_Vary_AE, { "Vary: Cookie", "X: 1",
		    "Vary: User-Agent" },
		    { "X: 1", "Vary: Cookie, User-Agent, Accept-Encoding" } },
		{ RFC2616_Vary_AE, { "Vary: Cookie", "Vary: Accept-Encoding" },
		    { "Vary: Cookie, Accept-Encoding" } },
		{ RFC2616_Weaken_Etag, { "ETag: \"abc\"", "X: 1" },
		    { "X: 1", "ETag: W/\"abc\"" } },
		{ RFC2616_Weaken_Etag, { "ETag: W/\"abc\"" },
		    { "ETag: W/\"abc\"" } },
		{ RFC2616_Weaken_Etag, { "X: 1" }, { "X: 1" } },
	};

	for (const auto &t : tab) {
		struct http *h = Fresh(SLT_BerespMethod);
		std::string what;

		Response(h, "HTTP/1.1", 200);
		for (const char *l : t.hdrs) {
			Add(h, l);
			what += std::string(" | ") + l;
		}
		t.fn(h);
		std::vector<std::string> got;
		// Starts after the slots of the first line. Each header is the text from b up to, but not
		// including, e.
		for (unsigned u = HTTP_HDR_FIRST; u < h->nhd; u++)
			got.push_back(std::string(h->hd[u].b, h->hd[u].e));
		// Comparing whole lists also catches a leftover duplicate, a lost header or a changed
		// order.
		EXPECT_EQ(got, std::vector<std::string>(t.want.begin(),
		    t.want.end())) << what;
	}
}

} // namespace
