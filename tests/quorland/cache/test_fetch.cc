// Backend fetches against the canned director in one process: what the
// object, the client and the log see for the ways a fetch goes (a table),
// then the cases that need a second party: streaming, revalidation with a
// 304, the error object with requests waiting, a pass whose client left, a
// background fetch without a thread, a full store, rollback and retries
// with the sender's pre-send copy.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fetch_bed.h"

namespace {

// MISS takes the object core from a lookup, so the object is found again under its URL; PASS takes
// a private core and does no lookup. run_fetch picks the matching QBF mode.
enum fb_mode { MISS, PASS };

// What one table row must leave behind. With status 0 the test looks at the flags and the log but
// does not read the object, so body and store are then not compared.
struct fb_expect {
	unsigned	status;		// stored status; 0: the object failed
	std::string	body;
	// An empty text demands that the record is absent; it does not mean that the row leaves it
	// unchecked.
	std::string	fetch_body;	// the Fetch_Body text, "" for none
	// Compared as a subset: flags that the fetch sets beyond these do not fail the row, apart from
	// OC_F_FAILED and OC_F_BUSY when a status is expected.
	uint8_t		flags;		// object-core flags that must be set
	const char	*store;		// store the object went to
};

// One way a fetch can go. The table loop resets the bed, runs prep, does one fetch on a URL of its
// own, then compares exp, calls more and searches the log for recs.
struct fb_row {
	const char	*name;
	std::string	url;
	fb_mode		mode;
	// Runs after fb_reset, so the hooks it installs last for its own row only; null keeps the
	// default behaviour.
	std::function<void()> prep;
	fb_expect	exp;
	// records the fetch's transactions must hold: tag and text
	std::vector<std::pair<unsigned, std::string>> recs;
	// Extra checks, called while the test still holds its reference to the object.
	std::function<void(struct worker *, struct objcore *)> more;
};

// Writes the three lifetimes straight into the core being fetched, from inside a backend hook, so
// the rest of the fetch works with these values.
void
set_ttl(const struct qrt_ctx *ctx, float ttl, float grace, float keep)
{
	ctx->bo->fetch_objcore->ttl = ttl;
	ctx->bo->fetch_objcore->grace = grace;
	ctx->bo->fetch_objcore->keep = keep;
}

// Runs one fetch as the client request state machine would and returns
// the object (referenced) once it is finished or failed.
struct objcore *
run_fetch(fb_worker &w, fb_client &c, fb_mode mode)
{
	struct objcore *oc = nullptr, *boc = nullptr;

	// A pass needs no lookup, so the URL may already be cached without any effect on it.
	if (mode == PASS) {
		oc = HSH_Private(w.wrk);
		QBF_Fetch(w.wrk, c.req, oc, nullptr, QBF_PASS);
	} else {
		// A plain miss is expected here: a non-null oc would be an expired object offered for
		// revalidation, and tests that want one call HSH_Lookup themselves.
		EXPECT_EQ(HSH_MISS, HSH_Lookup(c.req, &oc, &boc));
		EXPECT_EQ(nullptr, oc);
		oc = boc;
		QBF_Fetch(w.wrk, c.req, oc, nullptr, QBF_NORMAL);
	}
	// The reference keeps the boc in place while waiting. Null means that the fetch is already
	// over and its boc gone, so there is nothing to wait for.
	struct boc *b = HSH_RefBoc(oc);
	if (b != nullptr) {
		ObjWaitState(oc, BOS_FINISHED);
		HSH_DerefBoc(w.wrk, oc);
	}
	return (oc);
}

std::string
store_of(struct objcore *oc)
{
	return (oc->stobj->stevedore == nullptr ? "<none>" :
	    oc->stobj->stevedore->ident);
}

// The bed is started once for all tests of the suite and its hooks are reset before each one.
// Tests that look at last_close or gethdrs clear these themselves just before the fetch.
class Fetch : public ::testing::Test {
protected:
	static void SetUpTestSuite() { fb_start(); }
	void SetUp() override { fb_reset(); }
};

} // namespace

// Runs every row as a separate fetch in one process and checks three views of it: the object core,
// the stored response and the log of the single backend transaction. Rows share no URL, and hooks
// are reset between them, so their order does not matter.
TEST_F(Fetch, TableOfOutcomes)
{
	const std::string hello = "hello\n";
	const std::string e503 = "";
	fb_row rows[] = {
	{ "cacheable miss with a length", "/len/70000", MISS, nullptr,
	    { 200, fb_canned(70000), "3 length stream", 0, "s0" },
	    { { SLT_Length, "70000" } }, nullptr },
	{ "do_stream off: published when done", "/stream/5000", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// With streaming off, the last word of the Fetch_Body text turns from "stream" into "-".
		ctx->bo->do_stream = 0; }; },
	    { 200, fb_canned(5000), "2 chunked -", 0, "s0" }, {}, nullptr },
	{ "pass: private, hit-for-miss, in Transient", "/len/10", PASS, nullptr,
	    { 200, fb_canned(10), "3 length stream", OC_F_HFM | OC_F_PRIVATE,
	    "Transient" }, {}, nullptr },
	{ "pass from backend_response: hit-for-pass", "/", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// Although the lookup was a miss, the decision taken here moves the object to Transient
		// and sets both the hit-for-pass and the hit-for-miss flag.
		QRT_handling(ctx, QCL_RET_PASS); }; },
	    { 200, hello, "3 length stream", OC_F_HFP | OC_F_HFM,
	    "Transient" }, {}, nullptr },
	{ "a 304 nobody asked for", "/status/304", MISS, nullptr,
	    { 503, e503, "", 0, "Transient" },
	    { { SLT_Error, "304 response but not conditional fetch" } },
	    [](struct worker *, struct objcore *) {
		EXPECT_STREQ("RX_BAD", canned.last_close); } },
	{ "a pass hands a 304 on", "/status/304", PASS, nullptr,
	    { 304, "", "0 none -", OC_F_HFM, "Transient" }, {}, nullptr },
	{ "no body: 204", "/status/204", MISS, nullptr,
	    { 204, "", "0 none -", 0, "s0" }, {}, nullptr },
	{ "length 0: empty list, no encoding, no streaming", "/len/0", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// The header claims an encoding for a body of no bytes; the check below wants it gone from
		// the stored object.
		http_SetHeader(ctx->http_beresp, "Content-Encoding: gzip"); }; },
	    { 200, "", "3 length -", 0, "s0" }, {},
	    [](struct worker *wrk, struct objcore *oc) {
		EXPECT_EQ("<none>", fb_hdr(wrk, oc, H_Content_Encoding)); } },
	{ "a body that says gzip and is not: the check fails the fetch",
	    "/len/9", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// The nine canned bytes carry no gzip header, so the failure comes while the body is read.
		// That is after the Fetch_Body record was written, which is why this row expects both that
		// text and a failed object.
		http_SetHeader(ctx->http_beresp, "Content-Encoding: gzip"); }; },
	    { 0, "", "3 length stream", OC_F_FAILED, "s0" },
	    { { SLT_FetchError, "Invalid Gzip data: incorrect header check" } },
	    nullptr },
	{ "backend fails: synthetic 503", "/fail", MISS, nullptr,
	    { 503, e503, "", 0, "Transient" },
	    { { SLT_FetchError, "backend canned: connection refused" } },
	    [](struct worker *wrk, struct objcore *oc) {
		// The response is made up locally, so Server and Date have to come from the error step,
		// and a ttl of 0 keeps the error from being reused.
		EXPECT_EQ("Quorlan", fb_hdr(wrk, oc, H_Server));
		EXPECT_EQ(0.f, oc->ttl);
		EXPECT_NE("<none>", fb_hdr(wrk, oc, H_Date)); } },
	{ "backend_error sets status, reason and body", "/fail", MISS,
	    [] { fb.be_error = [](const struct qrt_ctx *ctx) {
		// In backend_error ctx->specific is the string buffer that becomes the body, so appending
		// to it is enough; status and reason go through http_beresp.
		http_PutResponse(ctx->http_beresp, "HTTP/1.1", 418, "Teapot");
		QSB_cat(static_cast<struct qsb *>(ctx->specific), "short");
	    }; },
	    { 418, "short", "", 0, "Transient" }, {}, nullptr },
	{ "backend_fetch chooses the error step", "/", MISS,
	    [] { fb.be_fetch = [](const struct qrt_ctx *ctx) {
		ctx->bo->err_code = 599;
		ctx->bo->err_reason = "Chosen";
		QRT_handling(ctx, QCL_RET_ERROR); }; },
	    { 599, "", "", 0, "Transient" }, {},
	    [](struct worker *, struct objcore *) {
		// The loop zeroes this counter before each row, so 0 proves that the backend was not asked
		// at all.
		EXPECT_EQ(0u, canned.gethdrs); } },
	{ "backend_fetch abandons: failed object", "/", MISS,
	    [] { fb.be_fetch = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_ABANDON); }; },
	    { 0, "", "", OC_F_FAILED, "<none>" }, {}, nullptr },
	{ "backend_response fails: failed object", "/", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		QRT_fail(ctx, "no"); }; },
	    { 0, "", "", OC_F_FAILED, "<none>" }, {},
	    [](struct worker *, struct objcore *) {
		// The response headers had already arrived when the hook failed, so there is a connection
		// to close, unlike in the rows that stop in backend_fetch.
		EXPECT_STREQ("RESP_CLOSE", canned.last_close); } },
	{ "backend_error abandons: failed object", "/fail", MISS,
	    [] { fb.be_error = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_ABANDON); }; },
	    { 0, "", "", OC_F_FAILED, "<none>" }, {}, nullptr },
	{ "shortlived: Transient", "/len/4", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// The sum counts, not the ttl alone: 2 + 3 + 4 = 9 is below shortlived and goes to
		// Transient, while 2 + 3 + 5 = 10 in the next row equals it and stays in s0. Together the
		// rows pin a strict comparison.
		set_ttl(ctx, 2, 3, 4); }; },
	    { 200, fb_canned(4), "3 length stream", 0, "Transient" }, {},
	    nullptr },
	{ "ttl + grace + keep of shortlived is not short", "/len/4", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		set_ttl(ctx, 2, 3, 5); }; },
	    { 200, fb_canned(4), "3 length stream", 0, "s0" }, {}, nullptr },
	{ "malformed Vary: hit-for-miss", "/vary/a b", MISS, nullptr,
	    { 200, hello, "3 length stream", OC_F_HFM, "Transient" },
	    { { SLT_Error, "Malformed Vary header" },
	      { SLT_Error, "Illegal 'Vary' header from backend, making this "
		"a pass." } }, nullptr },
	{ "Vary stored", "/vary/Accept-Language", MISS, nullptr,
	    { 200, hello, "3 length stream", 0, "s0" }, {},
	    [](struct worker *wrk, struct objcore *oc) {
		EXPECT_TRUE(ObjHasAttr(wrk, oc, OA_VARY)); } },
	{ "a validator makes a revalidation candidate", "/cond", MISS, nullptr,
	    { 200, hello, "3 length stream", 0, "s0" }, {},
	    [](struct worker *wrk, struct objcore *oc) {
		EXPECT_TRUE(ObjCheckFlag(wrk, oc, OF_IMSCAND)); } },
	{ "Connection: close from the backend", "/", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		http_SetHeader(ctx->http_beresp, "Connection: close"); }; },
	    { 200, hello, "3 length stream", 0, "s0" }, {},
	    [](struct worker *, struct objcore *) {
		EXPECT_STREQ("RESP_CLOSE", canned.last_close); } },
	{ "Connection: close in the backend request", "/", MISS,
	    [] { fb.be_fetch = [](const struct qrt_ctx *ctx) {
		http_SetHeader(ctx->http_bereq, "Connection: close"); }; },
	    { 200, hello, "3 length stream", 0, "s0" }, {},
	    [](struct worker *, struct objcore *) {
		// The close reason tells which side asked: REQ_CLOSE for a header in our request,
		// RESP_CLOSE in the row above for one in the backend's response.
		EXPECT_STREQ("REQ_CLOSE", canned.last_close); } },
	};
	unsigned n = 0;

	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		fb_reset();
		// Cleared per row, together with last_close, so that a check in more cannot pass on what
		// an earlier row left.
		__atomic_store_n(&canned.gethdrs, 0, __ATOMIC_RELAXED);
		canned.last_close = nullptr;
		if (r.prep)
			r.prep();
		fb_worker w;
		// Each row on a URL of its own.
		std::string url = r.url + "?" + std::to_string(n++);
		// n was already incremented for the URL, so the first row asks for "/len/70000?0" and
		// sends "X-Row: 1".
		fb_client c(w.wrk, url, { "X-Row: " + std::to_string(n) });
		struct objcore *oc = run_fetch(w, c, r.mode);

		uint8_t fl = oc_flags(oc);
		EXPECT_EQ(r.exp.flags, fl & r.exp.flags);
		// A failed object may have no storage, so its status, body and length must not be read.
		if (r.exp.status == 0) {
			EXPECT_TRUE(fl & OC_F_FAILED);
		} else {
			EXPECT_FALSE(fl & (OC_F_FAILED | OC_F_BUSY));
			EXPECT_EQ(r.exp.status, HTTP_GetStatusPack(w.wrk, oc));
			EXPECT_EQ(r.exp.body, fb_body(w.wrk, oc));
			// Compares the recorded length with the bytes actually read, so a wrong OA_LEN shows
			// even if the body is right.
			EXPECT_EQ(r.exp.body.size(), ObjGetLen(w.wrk, oc));
			EXPECT_EQ(r.exp.store, store_of(oc));
		}
		if (r.more)
			r.more(w.wrk, oc);

		// Exactly one backend transaction per row: a silent retry or an extra background fetch
		// would show up here.
		std::vector<uint64_t> xids = c.fetches();
		ASSERT_EQ(1u, xids.size());
		qsl_snap s = fb_snap(xids[0]);
		std::vector<std::string> fbody = s.get(xids[0], SLT_Fetch_Body);
		if (r.exp.fetch_body.empty())
			EXPECT_TRUE(fbody.empty());
		else
			EXPECT_EQ(std::vector<std::string>{ r.exp.fetch_body },
			    fbody);
		// Each expected text must equal a whole record of that tag, but other records may stand
		// around it and their order is free.
		for (auto &rec : r.recs) {
			auto v = s.get(xids[0], rec.first);
			EXPECT_NE(v.end(), std::find(v.begin(), v.end(),
			    rec.second)) << rec.second;
		}
		// Begin and the program's name open the fetch's transaction.
		EXPECT_EQ(std::vector<std::string>{ "boot" },
		    s.get(xids[0], SLT_QCL_use));
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
}

namespace {

// The fetch transactions in the order a retry chain links them.
std::vector<uint64_t>
retry_chain(const qsl_snap &s, uint64_t first)
{
	// Follows the first Link record of each transaction until one has none. The result starts with
	// the given id, so a fetch without retries gives a chain of length 1.
	std::vector<uint64_t> v{ first };

	for (;;) {
		auto l = s.get(v.back(), SLT_Link);
		if (l.empty())
			return (v);
		// Skips the six characters of "bereq ", so "bereq 12 retry" yields 12; rebuilding the text
		// on the next line proves that nothing else was in the record.
		uint64_t n = strtoull(l[0].c_str() + 6, nullptr, 10);
		EXPECT_EQ("bereq " + std::to_string(n) + " retry", l[0]);
		// The Link text holds the bare number, while the snapshot is searched by the id with its
		// backend marker, so the marker is put back before the next round.
		v.push_back(n | QXID_BACKENDMARKER);
	}
}

std::string
hdr(const struct http *hp, hdr_t h)
{
	const char *v;

	return (http_GetHdr(hp, h, &v) ? std::string(v) : "<none>");
}

// The first byte is the length of the name with its colon, in octal: \012 is 10 for "X-Quorlan:",
// and \007 is 7 for "X-Mine:". A changed name needs a new length byte.
const char H_X_Quorlan[] = "\012X-Quorlan:";
const char H_X_Defence[] = "\012X-Defence:";
const char H_X_Mine[] = "\007X-Mine:";

// What the canned director was handed, call by call.
struct seen_bereq {
	std::string	quorlan;
	std::string	defence;
	std::string	mine;
	std::string	inm;
	std::string	ims;
	uint64_t	xid;
};
// One entry per call of the canned director, in order. Tests clear it before their fetch and read
// it once the director can add no more.
std::vector<seen_bereq> seen;

// Copies the header values out as strings, because bereq and its workspace change or disappear
// with a retry or a rollback.
void
note_bereq(struct rerazad *bo)
{
	seen.push_back({ hdr(bo->bereq, H_X_Quorlan),
	    hdr(bo->bereq, H_X_Defence), hdr(bo->bereq, H_X_Mine),
	    hdr(bo->bereq, H_If_None_Match), hdr(bo->bereq, H_If_Modified_Since),
	    QXID_Ident(bo->qsl->wid) });
}

// As the HTTP/1 sender leaves a request it sent: the copy of bereq from
// before the send, and its own headers added to bereq.
void
send_like_http1(struct rerazad *bo)
{
	// Recorded before anything is changed, so headers left over from an earlier attempt would show
	// up in the entry.
	note_bereq(bo);
	if (bo->bereq_orig == nullptr) {
		// Sized from the header slots of bereq itself, so the clone has room for every header
		// bereq can hold. The copy lives on the workspace of bo and is not freed separately.
		unsigned l = HTTP_estimate(bo->bereq->shd);
		void *p = WS_Alloc(bo->ws, l);
		ASSERT_NE(nullptr, p);
		bo->bereq_orig = HTTP_create(p, bo->bereq->shd, l);
		HTTP_Clone(bo->bereq_orig, bo->bereq);
	} else
		HTTP_Dup(bo->bereq, bo->bereq_orig);
	http_SetHeader(bo->bereq, "X-Defence: sent");
}

} // namespace

// Four fetches that end in different ways: retries up to the limit, no retry allowed from
// backend_response, the same from backend_error, and a retry forbidden by the request body. Each
// is judged by the stored result and by the log of its transactions.
TEST_F(Fetch, RetriesMoveToNewTransactions)
{
	fb_worker w;

	// Two retries from backend_response, then the limit: 503.
	ASSERT_EQ(CLIS_OK, whr_param("max_retries", "2", nullptr));
	seen.clear();
	canned.on_gethdrs = note_bereq;
	// Asks for a retry every time, so only the limit can end the loop: with max_retries 2 there
	// are 1 + 2 = 3 attempts, hence three chain entries and three sightings.
	fb.be_response = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_RETRY); };
	{
		fb_client c(w.wrk, "/len/3?retries");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_EQ(503, HTTP_GetStatusPack(w.wrk, oc));
		qsl_snap s = fb_snap(c.fetches()[0]);
		std::vector<uint64_t> chain = retry_chain(s, c.fetches()[0]);
		ASSERT_EQ(3u, chain.size());
		ASSERT_EQ(3u, seen.size());
		for (unsigned u = 0; u < 3; u++) {
			SCOPED_TRACE(u);
			uint64_t id = chain[u] & QXID_IDENTMASK;
			// Each attempt names its own transaction to the backend.
			EXPECT_EQ(std::to_string(id), seen[u].quorlan);
			EXPECT_EQ(id, seen[u].xid);
			if (u == 0)
				continue;
			std::string prev = std::to_string(
			    chain[u - 1] & QXID_IDENTMASK);
			EXPECT_EQ(std::vector<std::string>{ "bereq " + prev +
			    " retry" }, s.get(chain[u], SLT_Begin));
			auto ts = s.get(chain[u], SLT_Timestamp);
			ASSERT_FALSE(ts.empty());
			// rfind with position 0 can match only at the beginning, so this is a starts-with
			// test: the first timestamp of a retried transaction must be its Start.
			EXPECT_EQ(0u, ts[0].rfind("Start: ", 0)) << ts[0];
			// The request is logged afresh on the new transaction.
			EXPECT_EQ(std::vector<std::string>{ "GET" },
			    s.get(chain[u], SLT_BereqMethod));
		}
		EXPECT_EQ(std::vector<std::string>{
		    "Too many retries, delivering 503" },
		    s.get(chain[2], SLT_QCL_Error));
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}

	// No retries allowed: from backend_response a 503, from
	// backend_error a failed object.
	ASSERT_EQ(CLIS_OK, whr_param("max_retries", "0", nullptr));
	{
		fb_client c(w.wrk, "/len/3?noretry");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_EQ(503, HTTP_GetStatusPack(w.wrk, oc));
		qsl_snap s = fb_snap(c.fetches()[0]);
		EXPECT_EQ(std::vector<std::string>{
		    "Too many retries, delivering 503" },
		    s.get(c.fetches()[0], SLT_QCL_Error));
		// Without a Link record no second transaction was opened: the refusal happens on the first
		// one.
		EXPECT_TRUE(s.get(c.fetches()[0], SLT_Link).empty());
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
	fb_reset();
	// backend_error is already the fallback for a failed fetch, so a refused retry here has no
	// error object left to make and the object fails.
	fb.be_error = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_RETRY); };
	{
		fb_client c(w.wrk, "/fail?noretry");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_TRUE(oc_flags(oc) & OC_F_FAILED);
		qsl_snap s = fb_snap(c.fetches()[0]);
		EXPECT_EQ(std::vector<std::string>{
		    "Too many retries, failing" },
		    s.get(c.fetches()[0], SLT_QCL_Error));
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}

	// A request body sent uncached cannot be sent again.
	ASSERT_EQ(CLIS_OK, whr_param("max_retries", "4", nullptr));
	fb_reset();
	fb.be_fetch = [](const struct qrt_ctx *ctx) {
		// The string is both the ban on retries and the end of the logged message. The limit of 4
		// set above shows that the ban, not the count, stops the retry.
		ctx->bo->no_retry = "req.body not cached"; };
	fb.be_response = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_RETRY); };
	{
		fb_client c(w.wrk, "/len/3?nobody");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_TRUE(oc_flags(oc) & OC_F_FAILED);
		qsl_snap s = fb_snap(c.fetches()[0]);
		auto e = s.get(c.fetches()[0], SLT_Error);
		EXPECT_NE(e.end(), std::find(e.begin(), e.end(),
		    "Retry not possible, req.body not cached"));
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
}

// The sender keeps bereq as it was before its first send; a retry starts
// from that copy, so the backend never sees the headers the failed attempt
// added, and startfetch names the new transaction.
TEST_F(Fetch, RetryStartsFromThePreSendCopy)
{
	fb_worker w;
	// Static because the hook captures nothing. Only the first response asks for a retry; the
	// second takes the default way and ends in a 200.
	static std::atomic<int> responses{0};

	seen.clear();
	canned.on_gethdrs = send_like_http1;
	fb.be_response = [](const struct qrt_ctx *ctx) {
		if (responses++ == 0)
			QRT_handling(ctx, QCL_RET_RETRY);
	};
	fb_client c(w.wrk, "/len/5?presend");
	struct objcore *oc = run_fetch(w, c, MISS);
	EXPECT_EQ(200, HTTP_GetStatusPack(w.wrk, oc));
	EXPECT_EQ(fb_canned(5), fb_body(w.wrk, oc));
	ASSERT_EQ(2u, seen.size());
	EXPECT_EQ("<none>", seen[0].defence);
	// send_like_http1 added X-Defence to bereq after the first sighting, so its absence here
	// proves that the retry went back to the saved copy.
	EXPECT_EQ("<none>", seen[1].defence);
	EXPECT_NE(seen[0].xid, seen[1].xid);
	EXPECT_EQ(std::to_string(seen[0].xid), seen[0].quorlan);
	EXPECT_EQ(std::to_string(seen[1].xid), seen[1].quorlan);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

// A rollback rebuilds bereq from the pristine copy and returns the
// workspace to where it stood after that; in backend_response it also ends
// the backend transaction, so there is nothing to fetch a body from.
TEST_F(Fetch, Rollback)
{
	fb_worker w;
	// Set inside the hook, where the state right after the rollback can be seen, and checked once
	// the fetch has finished.
	static bool mine_after, at_snapshot, orig_cleared;

	seen.clear();
	canned.on_gethdrs = note_bereq;
	fb.be_fetch = [](const struct qrt_ctx *ctx) {
		struct rerazad *bo = ctx->bo;
		http_SetHeader(ctx->http_bereq, "X-Mine: 1");
		(void)WS_Alloc(bo->ws, 64);
		// Points the saved copy at something non-null, so that the check below can tell that the
		// rollback cleared it.
		bo->bereq_orig = bo->bereq0;
		QRT_Rollback(ctx, ctx->http_bereq);
		mine_after = http_GetHdr(bo->bereq, H_X_Mine, nullptr);
		// The 64 bytes taken above must be given back, which puts the workspace exactly at the
		// ws_bo mark.
		at_snapshot = WS_Snapshot(bo->ws) == bo->ws_bo;
		orig_cleared = bo->bereq_orig == nullptr;
	};
	{
		fb_client c(w.wrk, "/len/5?rb-fetch");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_EQ(200, HTTP_GetStatusPack(w.wrk, oc));
		EXPECT_EQ(fb_canned(5), fb_body(w.wrk, oc));
		EXPECT_FALSE(mine_after);
		EXPECT_TRUE(at_snapshot);
		EXPECT_TRUE(orig_cleared);
		ASSERT_EQ(1u, seen.size());
		EXPECT_EQ("<none>", seen[0].mine);
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}

	fb_reset();
	canned.last_close = nullptr;
	fb.be_response = [](const struct qrt_ctx *ctx) {
		QRT_Rollback(ctx, ctx->http_bereq); };
	{
		fb_client c(w.wrk, "/len/5?rb-resp");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_EQ(503, HTTP_GetStatusPack(w.wrk, oc));
		EXPECT_STREQ("RESP_CLOSE", canned.last_close);
		qsl_snap s = fb_snap(c.fetches()[0]);
		EXPECT_EQ(std::vector<std::string>{
		    "No backend connection (rollback?)" },
		    s.get(c.fetches()[0], SLT_FetchError));
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
}

// A streaming miss hands its client the object at BOS_STREAM: the first
// bytes are there while the backend still holds back the last chunk.
TEST_F(Fetch, ClientStreamsBeforeTheFetchEnds)
{
	fb_worker w;
	struct objcore *oc = nullptr, *boc = nullptr;

	__atomic_store_n(&canned.slow_done, 0, __ATOMIC_RELAXED);
	// Set before the fetch starts, so the backend cannot run through to its end before the test
	// has looked at the half-finished object.
	__atomic_store_n(&canned.hold, 1, __ATOMIC_RELEASE);
	fb_client c(w.wrk, "/slow/50000?stream");
	ASSERT_EQ(HSH_MISS, HSH_Lookup(c.req, &oc, &boc));
	QBF_Fetch(w.wrk, c.req, boc, nullptr, QBF_NORMAL);
	// Back at once: published, not busy, streaming.
	EXPECT_FALSE(oc_flags(boc) & OC_F_BUSY);
	struct boc *b = HSH_RefBoc(boc);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(BOS_STREAM, boc_state(b));
	// Waits for more than 0 bytes, so it returns as soon as some body exists, and slow_done still
	// at 0 then proves that the backend has not finished.
	EXPECT_GT(ObjWaitExtend(w.wrk, boc, 0), 0u);
	EXPECT_EQ(0, __atomic_load_n(&canned.slow_done, __ATOMIC_ACQUIRE));
	// Has to come before the body is read to its end, which would otherwise wait for the chunk the
	// backend holds back.
	__atomic_store_n(&canned.release, 1, __ATOMIC_RELEASE);
	EXPECT_EQ(fb_canned(50000), fb_body(w.wrk, boc));
	HSH_DerefBoc(w.wrk, boc);
	EXPECT_EQ(50000u, ObjGetLen(w.wrk, boc));
	(void)HSH_DerefObjCore(w.wrk, &boc, 0);
}

namespace {

// Serves three times: as stored header, parsed into OA_LASTMODIFIED, and as the If-Modified-Since
// text the backend must receive.
const char LM[] = "Thu, 01 Jan 2026 00:00:00 GMT";

// A finished object as an earlier fetch left it: expired, kept for
// revalidation, with ESI data, flags and gzip bits of its own.
struct objcore *
stale_object(fb_worker &w, fb_client &c, const std::string &body)
{
	struct objcore *oc = nullptr, *boc = nullptr;
	struct http *hp = c.req->resp;
	uint8_t bits[32];
	unsigned hl;
	uint8_t *p;
	ssize_t sz;

	EXPECT_EQ(HSH_MISS, HSH_Lookup(c.req, &oc, &boc));
	QCHECK(STV_NewObject(w.wrk, boc, fb_s0, 1024));
	HTTP_Setup(hp, c.req->ws, c.req->qsl, SLT_RespMethod);
	http_PutResponse(hp, "HTTP/1.1", 200, "OK");
	http_PrintfHeader(hp, "ETag: \"canned-1\"");
	http_PrintfHeader(hp, "Last-Modified: %s", LM);
	http_SetHeader(hp, "Content-Encoding: gzip");
	http_SetHeader(hp, "X-Old: kept");
	http_TimeHeader(hp, "Date: ", QTIM_real() - 100);
	// Estimate and encode must use the same header filter, or the space reserved for OA_HEADERS
	// would not fit what is written.
	hl = http_EstimateWS(hp, HDRFLG_OBJ_INSERT);
	p = static_cast<uint8_t *>(ObjSetAttr(w.wrk, boc, OA_HEADERS, hl,
	    nullptr));
	QCHECK_NN(p);
	HTTP_Encode(hp, p, hl, HDRFLG_OBJ_INSERT);
	QCHECK_NN(ObjSetAttr(w.wrk, boc, OA_ESIDATA, 5, "esi!!"));
	ObjSetFlag(w.wrk, boc, OF_IMSCAND, 1);
	ObjSetFlag(w.wrk, boc, OF_CHGCE, 1);
	ObjSetFlag(w.wrk, boc, OF_GZIPED, 1);
	// Gives every byte a different value, 1, 4, 7 up to 94, so a partial or shifted copy of the
	// gzip bits is noticed.
	for (unsigned u = 0; u < sizeof bits; u++)
		bits[u] = (uint8_t)(u * 3 + 1);
	QCHECK_NN(ObjSetAttr(w.wrk, boc, OA_GZIPBITS, sizeof bits, bits));
	// A number that is easy to recognise: it returns as x=777 in the superseded record that the
	// revalidation test looks for.
	ObjSetXID(w.wrk, boc, qxid_t{ 777 });
	QCHECK_Z(ObjSetDouble(w.wrk, boc, OA_LASTMODIFIED, QTIM_parse(LM)));
	sz = (ssize_t)body.size();
	QCHECK(ObjGetSpace(w.wrk, boc, &sz, &p));
	memcpy(p, body.data(), body.size());
	ObjExtend(w.wrk, boc, (ssize_t)body.size(), 1);
	QCHECK_Z(ObjSetU64(w.wrk, boc, OA_LEN, body.size()));
	// Born 100 seconds ago with a ttl of 10 and no grace, the object expired 90 seconds ago; keep
	// of 1000 leaves about 900 seconds in which a lookup still offers it for revalidation.
	boc->t_origin = QTIM_real() - 100;
	boc->ttl = 10;
	boc->grace = 0;
	boc->keep = 1000;
	ObjSetState(w.wrk, boc, BOS_PREP_STREAM);
	// Lookups can find the object from here on, so headers, attributes, body and length are
	// complete before this step.
	HSH_Unbusy(w.wrk, boc);
	ObjSetState(w.wrk, boc, BOS_FINISHED);
	HSH_DerefBoc(w.wrk, boc);
	return (boc);
}

} // namespace

// A 304 to a conditional fetch makes a 200 object from the stale one: its
// body, ESI data, flags and gzip bits; the ETag weakened because a
// processor changed the stored encoding; the stale object superseded.
TEST_F(Fetch, RevalidationWith304)
{
	fb_worker w;
	std::string body = "the stale body, kept";
	fb_client c0(w.wrk, "/cond?reval");
	struct objcore *stale = stale_object(w, c0, body);
	struct objcore *oc = nullptr, *boc = nullptr;

	seen.clear();
	canned.on_gethdrs = note_bereq;
	fb_client c1(w.wrk, "/cond?reval");
	// The lookup is a miss, yet hands back two cores: the stale object in oc and the new busy one
	// in boc. Passing both to QBF_Fetch is what makes the request conditional.
	ASSERT_EQ(HSH_MISS, HSH_Lookup(c1.req, &oc, &boc));
	ASSERT_EQ(stale, oc);
	QBF_Fetch(w.wrk, c1.req, boc, oc, QBF_NORMAL);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	EXPECT_EQ(body, fb_body(w.wrk, boc));

	ASSERT_EQ(1u, seen.size());
	EXPECT_EQ("\"canned-1\"", seen[0].inm);
	EXPECT_EQ(LM, seen[0].ims);

	EXPECT_EQ(200, HTTP_GetStatusPack(w.wrk, boc));
	// The weak mark follows from OF_CHGCE, which stale_object set; the backend was still asked
	// with the strong ETag.
	EXPECT_EQ("W/\"canned-1\"", fb_hdr(w.wrk, boc, H_ETag));
	EXPECT_EQ("kept", fb_hdr(w.wrk, boc, "\006X-Old:"));
	EXPECT_EQ("gzip", fb_hdr(w.wrk, boc, H_Content_Encoding));
	ssize_t l;
	const void *esi = ObjGetAttr(w.wrk, boc, OA_ESIDATA, &l);
	ASSERT_NE(nullptr, esi);
	EXPECT_EQ("esi!!", std::string(static_cast<const char *>(esi),
	    (size_t)l));
	EXPECT_EQ(0, memcmp(ObjGetAttr(w.wrk, boc, OA_GZIPBITS, nullptr),
	    ObjGetAttr(w.wrk, stale, OA_GZIPBITS, nullptr), 32));
	for (enum obj_flags f : { OF_IMSCAND, OF_CHGCE, OF_GZIPED })
		EXPECT_TRUE(ObjCheckFlag(w.wrk, boc, f)) << f;

	uint64_t xid = c1.fetches()[0];
	qsl_snap s = fb_snap(xid);
	// The reference held by the test keeps the stale object readable after it was superseded,
	// which the attribute comparison above relies on.
	EXPECT_TRUE(oc_flags(stale) & OC_F_DYING);
	// Expiry records belong to no transaction, so they are looked up under id 0.
	auto k = s.get(0, SLT_ExpKill);
	EXPECT_NE(k.end(), std::find(k.begin(), k.end(),
	    "QBF_Superseded x=777 n=" + std::to_string(xid & QXID_IDENTMASK)));
	EXPECT_EQ(std::vector<std::string>{ std::to_string(body.size()) },
	    s.get(xid, SLT_Length));
	(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	(void)HSH_DerefObjCore(w.wrk, &stale, 0);
}

namespace {

std::atomic<int> rushed{0};

struct transport fb_xport = [] {
	struct transport t = {};
	t.magic = TRANSPORT_MAGIC;
	t.name = "FETCHTEST";
	return (t);
}();

// Stands in for the work of a woken request: it only counts, so the test can tell that the waiter
// was rescheduled exactly once.
void
rushed_task(struct worker *, void *)
{
	rushed++;
}

} // namespace

// The error object is cached for a second while requests wait on the head,
// so they do not all try the failing backend again; without waiters it is
// not cached, and a stale object stays unless backend_error gave the new
// one a lifetime.
TEST_F(Fetch, ErrorObjectLifetime)
{
	fb_worker w;
	struct objcore *oc = nullptr, *boc = nullptr;

	{
		fb_client a(w.wrk, "/fail?waiters");
		fb_client b(w.wrk, "/fail?waiters");
		ASSERT_EQ(HSH_MISS, HSH_Lookup(a.req, &oc, &boc));
		// Transport and task are filled in before the lookup, because HSH_BUSY parks the request
		// and another thread may start its task as soon as the object is unbusied.
		b.req->transport = &fb_xport;
		b.req->task.func = rushed_task;
		b.req->task.priv = nullptr;
		struct objcore *o2 = nullptr, *b2 = nullptr;
		ASSERT_EQ(HSH_BUSY, HSH_Lookup(b.req, &o2, &b2));
		QBF_Fetch(w.wrk, a.req, boc, nullptr, QBF_NORMAL);
		EXPECT_EQ(503, HTTP_GetStatusPack(w.wrk, boc));
		EXPECT_EQ(1.f, boc->ttl);
		EXPECT_EQ(5.f, boc->grace);
		EXPECT_EQ(5.f, boc->keep);
		qtim_mono end = QTIM_mono() + test_wait_cap(60);
		while (rushed == 0 && QTIM_mono() < end)
			usleep(1000);
		EXPECT_EQ(1, rushed.load());
		b.req->wrk = w.wrk;
		(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	}

	// A stale object in keep, then a failing backend.
	fb.be_response = [](const struct qrt_ctx *ctx) {
		set_ttl(ctx, 0.5, 0, 300); };
	struct objcore *stale;
	{
		fb_client c(w.wrk, "/len/3?stale");
		stale = run_fetch(w, c, MISS);
		EXPECT_EQ(200, HTTP_GetStatusPack(w.wrk, stale));
	}
	// Until the ttl has run out, the lookup below would be a hit instead of a miss with a stale
	// object.
	while (stale->t_origin + stale->ttl >= QTIM_real())
		usleep(10000);
	__atomic_store_n(&canned.sick, 1, __ATOMIC_RELAXED);
	// The order of the rounds matters. In the first the error object gets ttl 0 and the stale
	// object survives, so the second can find it again; there backend_error sets 60 seconds and
	// the stale object is retired.
	for (int raise = 0; raise < 2; raise++) {
		SCOPED_TRACE(raise);
		if (raise)
			fb.be_error = [](const struct qrt_ctx *ctx) {
				set_ttl(ctx, 60, 0, 0); };
		fb_client c(w.wrk, "/len/3?stale");
		oc = boc = nullptr;
		ASSERT_EQ(HSH_MISS, HSH_Lookup(c.req, &oc, &boc));
		ASSERT_EQ(stale, oc);
		QBF_Fetch(w.wrk, c.req, boc, oc, QBF_NORMAL);
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
		EXPECT_EQ(503, HTTP_GetStatusPack(w.wrk, boc));
		EXPECT_EQ(raise ? 60.f : 0.f, boc->ttl);
		EXPECT_EQ(raise != 0, (oc_flags(stale) & OC_F_DYING) != 0);
		uint64_t xid = c.fetches()[0];
		qsl_snap s = fb_snap(xid);
		EXPECT_EQ(std::vector<std::string>{ "backend canned: unhealthy" },
		    s.get(xid, SLT_FetchError));
		(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	}
	(void)HSH_DerefObjCore(w.wrk, &stale, 0);
}

// The only client of a pass leaves while the body is read: the fetch stops
// reading at its next turn, closes the connection and still finishes.
TEST_F(Fetch, CancelledPass)
{
	fb_worker w;
	struct objcore *oc = HSH_Private(w.wrk);

	canned.last_close = nullptr;
	__atomic_store_n(&canned.hold, 1, __ATOMIC_RELEASE);
	fb_client c(w.wrk, "/slow/30000?cancel");
	QBF_Fetch(w.wrk, c.req, oc, nullptr, QBF_PASS);
	// Cancelling runs on its own thread, so this one stays free to release the backend.
	std::thread gone([&] { HSH_Cancel(w.wrk, oc, nullptr); });
	qtim_mono end = QTIM_mono() + test_wait_cap(60);
	// The flag has to be visible before the backend is released, or the fetch could read all 30000
	// bytes and the length check below would fail.
	while (!(oc_flags(oc) & OC_F_CANCEL) && QTIM_mono() < end)
		usleep(1000);
	__atomic_store_n(&canned.release, 1, __ATOMIC_RELEASE);
	gone.join();
	// A cancelled pass is cut short but does not count as failed.
	EXPECT_FALSE(oc_flags(oc) & OC_F_FAILED);
	EXPECT_STREQ("RX_BODY", canned.last_close);
	uint64_t xid = c.fetches()[0];
	qsl_snap s = fb_snap(xid);
	auto d = s.get(xid, SLT_Debug);
	EXPECT_NE(d.end(), std::find(d.begin(), d.end(),
	    "Fetch: Pass delivery abandoned"));
	auto l = s.get(xid, SLT_Length);
	ASSERT_EQ(1u, l.size());
	EXPECT_LT(strtoull(l[0].c_str(), nullptr, 10), 30000u);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
}

// A store too full for the object: Transient takes it, living no longer
// than shortlived.
TEST_F(Fetch, FullStoreFallsBackToTransient)
{
	fb_worker w;
	struct objcore *filler = HSH_Private(w.wrk);
	uint8_t *p;
	ssize_t sz;

	ASSERT_TRUE(STV_NewObject(w.wrk, filler, fb_tiny, 0));
	// Fills the store with ever smaller pieces: a size is repeated until refused, then halved,
	// from 65536 down to 8. What is left cannot hold the new object.
	for (ssize_t want = 64 * 1024; want >= 8; ) {
		sz = want;
		if (!ObjGetSpace(w.wrk, filler, &sz, &p)) {
			want /= 2;
			continue;
		}
		ObjExtend(w.wrk, filler, sz, 0);
	}
	fb.be_response = [](const struct qrt_ctx *ctx) {
		ctx->bo->storage = fb_tiny;
		// The sum of 180 seconds makes the object long-lived, so it is first tried in the full
		// store and reaches Transient only through the fallback, which cuts the ttl and drops
		// grace and keep.
		set_ttl(ctx, 120, 30, 30);
	};
	{
		fb_client c(w.wrk, "/len/100?full");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_EQ(200, HTTP_GetStatusPack(w.wrk, oc));
		EXPECT_EQ(fb_canned(100), fb_body(w.wrk, oc));
		EXPECT_EQ("Transient", store_of(oc));
		EXPECT_EQ((float)whr_live()->shortlived, oc->ttl);
		EXPECT_EQ(0.f, oc->grace);
		EXPECT_EQ(0.f, oc->keep);
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
	QCHECK_Z(ObjSetU64(w.wrk, filler, OA_LEN, 0));
	// The filler was never fetched, so the test itself ends its busy state and drops the boc
	// before letting go of the core.
	ObjSetState(w.wrk, filler, BOS_FINISHED);
	HSH_DerefBoc(w.wrk, filler);
	(void)HSH_DerefObjCore(w.wrk, &filler, 0);
}

namespace {

class FetchNoBgThread : public ::testing::Test {
protected:
	// Two threads kept busy leave fewer idle ones than the reserve.
	static void SetUpTestSuite() {
		// With the pool fixed at 20 threads, the two latches leave at most 18 idle, one fewer than
		// the reserve of 19, so a background fetch is refused.
		fb_start({ { "thread_pool_min", "20" },
		    { "thread_pool_max", "20" },
		    { "thread_pool_reserve", "19" } });
	}
	void SetUp() override { fb_reset(); }
};

} // namespace

TEST_F(FetchNoBgThread, RefusedBackgroundFetchFailsItsObject)
{
	fb_worker w;
	static std::atomic<int> go{0}, busy{0};
	struct pool_task latch[2];

	for (auto &t : latch) {
		memset(&t, 0, sizeof t);
		// Each latch occupies a thread until go is set, and busy tells the test that it really
		// runs and is not merely queued.
		t.func = [](struct worker *, void *) {
			busy++;
			while (!go)
				usleep(1000);
		};
		ASSERT_EQ(0, Pool_Task(fb_pool, &t, TASK_QUEUE_BO));
	}
	fb.be_response = [](const struct qrt_ctx *ctx) {
		// Half a second of ttl with a long grace makes the later lookup return HSH_GRACE, the case
		// that offers a stale object together with a core for a background fetch.
		set_ttl(ctx, 0.5, 300, 0); };
	struct objcore *stale;
	{
		fb_client c(w.wrk, "/len/7?bg");
		stale = run_fetch(w, c, MISS);
	}
	while (stale->t_origin + stale->ttl >= QTIM_real())
		usleep(10000);
	qtim_mono end = QTIM_mono() + test_wait_cap(60);
	while (busy < 2 && QTIM_mono() < end)
		usleep(1000);

	fb_client c(w.wrk, "/len/7?bg");
	struct objcore *oc = nullptr, *boc = nullptr;
	ASSERT_EQ(HSH_GRACE, HSH_Lookup(c.req, &oc, &boc));
	ASSERT_EQ(stale, oc);
	ASSERT_NE(nullptr, boc);
	// An extra reference for the test, so that the failed core can still be examined after
	// QBF_Fetch.
	HSH_Ref(boc);
	QBF_Fetch(w.wrk, c.req, boc, oc, QBF_BACKGROUND);
	EXPECT_EQ(1u, w.stats->bgfetch_no_thread);
	EXPECT_TRUE(oc_flags(boc) & OC_F_FAILED);
	// The client still has its stale object to deliver.
	EXPECT_EQ(fb_canned(7), fb_body(w.wrk, oc));
	uint64_t xid = c.fetches()[0];
	qsl_snap s = fb_snap(xid);
	EXPECT_EQ(std::vector<std::string>{ "No thread available for bgfetch" },
	    s.get(xid, SLT_FetchError));
	// The parent named here is the client request, with the reason "bgfetch", whereas a retried
	// transaction names the attempt before it.
	EXPECT_EQ(std::vector<std::string>{ "bereq " +
	    std::to_string(c.req->qsl->wid.qxid & QXID_IDENTMASK) +
	    " bgfetch" }, s.get(xid, SLT_Begin));
	// The latches are held until now, so the pool stayed short of idle threads for the whole
	// background fetch.
	go = 1;
	(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	(void)HSH_DerefObjCore(w.wrk, &stale, 0);
}
