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

#include "fetch_bed.h"

namespace {

// Picks the way run_fetch gets its object: MISS goes through a cache lookup that must miss, PASS
// takes a private object without a lookup.
enum fb_mode { MISS, PASS };

// What one row must end with. With status 0 only the failed flag, the flags and the log are
// compared; body and store are then ignored.
struct fb_expect {
	unsigned	status;		// stored status; 0: the object failed
	std::string	body;
	std::string	fetch_body;	// the Fetch_Body text, "" for none
	// Compared as a mask: extra bits on the object pass unnoticed, and 0 demands nothing.
	uint8_t		flags;		// object-core flags that must be set
	const char	*store;		// store the object went to
};

// One scenario of the table. prep runs after fb_reset and before the worker and client exist, so
// it is the place to install hooks; more runs while the object is still referenced.
struct fb_row {
	const char	*name;
	std::string	url;
	fb_mode		mode;
	std::function<void()> prep;
	fb_expect	exp;
	// records the fetch's transactions must hold: tag and text
	std::vector<std::pair<unsigned, std::string>> recs;
	std::function<void(struct worker *, struct objcore *)> more;
};

// Sets the three lifetimes straight on the object being fetched; meant for a backend_response
// hook, where ctx->bo is set.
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

	if (mode == PASS) {
		oc = HSH_Private(w.wrk);
		QBF_Fetch(w.wrk, c.req, oc, nullptr, QBF_PASS);
	} else {
		// A miss must hand back no hit in oc and the busy object in boc, which this fetch then
		// fills. A URL already in the cache would break both expectations, hence the distinct
		// query strings in the tests.
		EXPECT_EQ(HSH_MISS, HSH_Lookup(c.req, &oc, &boc));
		EXPECT_EQ(nullptr, oc);
		oc = boc;
		QBF_Fetch(w.wrk, c.req, oc, nullptr, QBF_NORMAL);
	}
	// There may be no boc left to reference if the fetch is already over, and then there is
	// nothing to wait for.
	struct boc *b = HSH_RefBoc(oc);
	if (b != nullptr) {
		ObjWaitState(oc, BOS_FINISHED);
		HSH_DerefBoc(w.wrk, oc);
	}
	// The reference passes to the caller, who drops it with HSH_DerefObjCore.
	return (oc);
}

std::string
store_of(struct objcore *oc)
{
	return (oc->stobj->stevedore == nullptr ? "<none>" :
	    oc->stobj->stevedore->ident);
}

// The bed is started once for the suite and reset before each test. Tests that change hooks midway
// call fb_reset again themselves.
class Fetch : public ::testing::Test {
protected:
	static void SetUpTestSuite() { fb_start(); }
	void SetUp() override { fb_reset(); }
};

} // namespace

// Runs each row as one fetch on a fresh worker and client, then compares the object first and the
// log of its single backend transaction second.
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
		// Turning streaming off shows in the log: the last word of the Fetch_Body text becomes "-"
		// where other rows have "stream".
		ctx->bo->do_stream = 0; }; },
	    { 200, fb_canned(5000), "2 chunked -", 0, "s0" }, {}, nullptr },
	{ "pass: private, hit-for-miss, in Transient", "/len/10", PASS, nullptr,
	    { 200, fb_canned(10), "3 length stream", OC_F_HFM | OC_F_PRIVATE,
	    "Transient" }, {}, nullptr },
	{ "pass from backend_response: hit-for-pass", "/", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// Unlike the pass row above, this request starts as a miss, so the object becomes
		// hit-for-pass only once the response is in. Both flags must be set.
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
		// The header is set on a response of length 0, and the check below wants it gone from the
		// stored object.
		http_SetHeader(ctx->http_beresp, "Content-Encoding: gzip"); }; },
	    { 200, "", "3 length -", 0, "s0" }, {},
	    [](struct worker *wrk, struct objcore *oc) {
		EXPECT_EQ("<none>", fb_hdr(wrk, oc, H_Content_Encoding)); } },
	{ "gzip from the backend meets the gunzip test's stand-in", "/len/9",
	    MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// With 9 bytes of body the same header does bring in the gunzip filter, which fails to
		// open here and turns the fetch into a 503.
		http_SetHeader(ctx->http_beresp, "Content-Encoding: gzip"); }; },
	    { 503, e503, "", 0, "Transient" },
	    { { SLT_FetchError, "Fetch filter testgunzip failed to open" } },
	    nullptr },
	{ "backend fails: synthetic 503", "/fail", MISS, nullptr,
	    { 503, e503, "", 0, "Transient" },
	    { { SLT_FetchError, "backend canned: connection refused" } },
	    [](struct worker *wrk, struct objcore *oc) {
		EXPECT_EQ("Quorlan", fb_hdr(wrk, oc, H_Server));
		// A lifetime of zero keeps the synthetic error from being served as a fresh object later
		// on.
		EXPECT_EQ(0.f, oc->ttl);
		EXPECT_NE("<none>", fb_hdr(wrk, oc, H_Date)); } },
	{ "backend_error sets status, reason and body", "/fail", MISS,
	    [] { fb.be_error = [](const struct qrt_ctx *ctx) {
		http_PutResponse(ctx->http_beresp, "HTTP/1.1", 418, "Teapot");
		// In backend_error ctx->specific is the buffer that becomes the synthetic body, hence the
		// cast.
		QSB_cat(static_cast<struct qsb *>(ctx->specific), "short");
	    }; },
	    { 418, "short", "", 0, "Transient" }, {}, nullptr },
	{ "backend_fetch chooses the error step", "/", MISS,
	    [] { fb.be_fetch = [](const struct qrt_ctx *ctx) {
		// Code and reason must be in place before the handling is set; the error step takes its
		// status from them, so the object ends as 599.
		ctx->bo->err_code = 599;
		ctx->bo->err_reason = "Chosen";
		QRT_handling(ctx, QCL_RET_ERROR); }; },
	    { 599, "", "", 0, "Transient" }, {},
	    [](struct worker *, struct objcore *) {
		// The error was chosen before the fetch, so the director must not have been asked for
		// headers at all.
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
		// The headers had already arrived when the program failed, so the open backend response
		// has to be closed as well.
		EXPECT_STREQ("RESP_CLOSE", canned.last_close); } },
	{ "backend_error abandons: failed object", "/fail", MISS,
	    [] { fb.be_error = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_ABANDON); }; },
	    { 0, "", "", OC_F_FAILED, "<none>" }, {}, nullptr },
	{ "shortlived: Transient", "/len/4", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// 2 + 3 + 4 = 9 seconds in total, which still counts as shortlived and sends the object to
		// Transient.
		set_ttl(ctx, 2, 3, 4); }; },
	    { 200, fb_canned(4), "3 length stream", 0, "Transient" }, {},
	    nullptr },
	{ "ttl + grace + keep of shortlived is not short", "/len/4", MISS,
	    [] { fb.be_response = [](const struct qrt_ctx *ctx) {
		// 2 + 3 + 5 = 10 seconds, exactly the limit. The comparison is strict, so the object stays
		// in s0; together with the row above this pins the boundary.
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
		EXPECT_STREQ("REQ_CLOSE", canned.last_close); } },
	};
	unsigned n = 0;

	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		fb_reset();
		// Rows check this counter and last_close for their own fetch alone, so what an earlier row
		// left behind must go first.
		__atomic_store_n(&canned.gethdrs, 0, __ATOMIC_RELAXED);
		canned.last_close = nullptr;
		if (r.prep)
			r.prep();
		fb_worker w;
		// Each row on a URL of its own.
		std::string url = r.url + "?" + std::to_string(n++);
		// n has already moved on: the first row asks for "/len/70000?0" and sends "X-Row: 1".
		fb_client c(w.wrk, url, { "X-Row: " + std::to_string(n) });
		struct objcore *oc = run_fetch(w, c, r.mode);

		uint8_t fl = oc_flags(oc);
		// Checked before the status branch, so it covers failed objects too.
		EXPECT_EQ(r.exp.flags, fl & r.exp.flags);
		if (r.exp.status == 0) {
			EXPECT_TRUE(fl & OC_F_FAILED);
		} else {
			// run_fetch waited for the end of the fetch, so a busy flag here would mean the object
			// was never published properly.
			EXPECT_FALSE(fl & (OC_F_FAILED | OC_F_BUSY));
			EXPECT_EQ(r.exp.status, HTTP_GetStatusPack(w.wrk, oc));
			EXPECT_EQ(r.exp.body, fb_body(w.wrk, oc));
			// The stored length attribute must agree with the bytes that iterating over the body
			// gives.
			EXPECT_EQ(r.exp.body.size(), ObjGetLen(w.wrk, oc));
			EXPECT_EQ(r.exp.store, store_of(oc));
		}
		if (r.more)
			r.more(w.wrk, oc);

		std::vector<uint64_t> xids = c.fetches();
		// No row retries, so exactly one backend transaction may exist. ASSERT is needed because
		// xids[0] is read next.
		ASSERT_EQ(1u, xids.size());
		qsl_snap s = fb_snap(xids[0]);
		std::vector<std::string> fbody = s.get(xids[0], SLT_Fetch_Body);
		// An empty expectation means that no Fetch_Body record may be there, not that its text is
		// empty.
		if (r.exp.fetch_body.empty())
			EXPECT_TRUE(fbody.empty());
		else
			EXPECT_EQ(std::vector<std::string>{ r.exp.fetch_body },
			    fbody);
		// Each record must appear somewhere among those with its tag; others with the same tag are
		// allowed.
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
	// Starts with the first attempt and follows each transaction's first Link record until one has
	// none.
	std::vector<uint64_t> v{ first };

	for (;;) {
		auto l = s.get(v.back(), SLT_Link);
		if (l.empty())
			return (v);
		// Skips the 6 characters of "bereq ": from "bereq 1005 retry" this reads 1005. The next
		// line rebuilds the whole text to check the rest of it.
		uint64_t n = strtoull(l[0].c_str() + 6, nullptr, 10);
		EXPECT_EQ("bereq " + std::to_string(n) + " retry", l[0]);
		// The text holds the bare number, while the snapshot is keyed by ids with the backend
		// marker, so it is put back for the next lookup.
		v.push_back(n | QXID_BACKENDMARKER);
	}
}

std::string
hdr(const struct http *hp, hdr_t h)
{
	const char *v;

	return (http_GetHdr(hp, h, &v) ? std::string(v) : "<none>");
}

// The first byte is the length of the name with its colon, in octal: "X-Quorlan:" has 10
// characters, so \012; "X-Mine:" has 7, so \007.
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
// Shared by the tests below; each clears it before installing the hook that fills it.
std::vector<seen_bereq> seen;

// Copies the values out as strings, since bereq is rewritten between attempts. The xid is stored
// without its marker bits.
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
	// Must come before the header is added below, so that the record shows bereq as the attempt
	// received it.
	note_bereq(bo);
	// The first send makes the copy, on the fetch's workspace and with as many header slots as
	// bereq has; later sends find it and restore bereq from it.
	if (bo->bereq_orig == nullptr) {
		unsigned l = HTTP_estimate(bo->bereq->shd);
		void *p = WS_Alloc(bo->ws, l);
		ASSERT_NE(nullptr, p);
		bo->bereq_orig = HTTP_create(p, bo->bereq->shd, l);
		HTTP_Clone(bo->bereq_orig, bo->bereq);
	} else
		HTTP_Dup(bo->bereq, bo->bereq_orig);
	// Added after the copy was taken. In the other order the copy would carry the header and every
	// retry would repeat it.
	http_SetHeader(bo->bereq, "X-Defence: sent");
}

} // namespace

// Covers a retry chain that runs into its limit, a limit of 0 in both backend_response and
// backend_error, and a request that forbids retrying.
TEST_F(Fetch, RetriesMoveToNewTransactions)
{
	fb_worker w;

	// Two retries from backend_response, then the limit: 503.
	ASSERT_EQ(CLIS_OK, whr_param("max_retries", "2", nullptr));
	seen.clear();
	canned.on_gethdrs = note_bereq;
	// Asks for a retry each time, so only max_retries ends it: with 2 there are three attempts,
	// and the third turns into the 503.
	fb.be_response = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_RETRY); };
	{
		fb_client c(w.wrk, "/len/3?retries");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_EQ(503, HTTP_GetStatusPack(w.wrk, oc));
		// The client knows its first fetch; the later transactions are found by following the
		// links from there.
		qsl_snap s = fb_snap(c.fetches()[0]);
		std::vector<uint64_t> chain = retry_chain(s, c.fetches()[0]);
		ASSERT_EQ(3u, chain.size());
		ASSERT_EQ(3u, seen.size());
		for (unsigned u = 0; u < 3; u++) {
			SCOPED_TRACE(u);
			// Header and recorded xid carry no marker bits, so they are masked off the chain's id
			// before comparing.
			uint64_t id = chain[u] & QXID_IDENTMASK;
			// Each attempt names its own transaction to the backend.
			EXPECT_EQ(std::to_string(id), seen[u].quorlan);
			EXPECT_EQ(id, seen[u].xid);
			if (u == 0)
				continue;
			std::string prev = std::to_string(
			    chain[u - 1] & QXID_IDENTMASK);
			// The links must hold in both directions: retry_chain followed Link forwards, and
			// Begin has to name the attempt before.
			EXPECT_EQ(std::vector<std::string>{ "bereq " + prev +
			    " retry" }, s.get(chain[u], SLT_Begin));
			auto ts = s.get(chain[u], SLT_Timestamp);
			ASSERT_FALSE(ts.empty());
			// rfind with position 0 matches only at the start, so this is a prefix test: a new
			// transaction's timestamps begin with Start.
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
		// The backend_response hook from above is still installed and asks for the retry that is
		// now refused.
		fb_client c(w.wrk, "/len/3?noretry");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_EQ(503, HTTP_GetStatusPack(w.wrk, oc));
		qsl_snap s = fb_snap(c.fetches()[0]);
		EXPECT_EQ(std::vector<std::string>{
		    "Too many retries, delivering 503" },
		    s.get(c.fetches()[0], SLT_QCL_Error));
		// Without a Link record no further transaction was opened for the refused retry.
		EXPECT_TRUE(s.get(c.fetches()[0], SLT_Link).empty());
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
	fb_reset();
	fb.be_error = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_RETRY); };
	{
		fb_client c(w.wrk, "/fail?noretry");
		struct objcore *oc = run_fetch(w, c, MISS);
		// backend_error is itself the place where a 503 is made, so a refused retry there has no
		// fallback but to fail the object.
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
	// Stands in for a sender that streamed the request body: a reason in no_retry rules out any
	// retry, even with max_retries at 4.
	fb.be_fetch = [](const struct qrt_ctx *ctx) {
		ctx->bo->no_retry = "req.body not cached"; };
	fb.be_response = [](const struct qrt_ctx *ctx) {
		QRT_handling(ctx, QCL_RET_RETRY); };
	{
		fb_client c(w.wrk, "/len/3?nobody");
		struct objcore *oc = run_fetch(w, c, MISS);
		EXPECT_TRUE(oc_flags(oc) & OC_F_FAILED);
		qsl_snap s = fb_snap(c.fetches()[0]);
		// This refusal is logged as Error, not as the QCL_Error used when the limit is reached.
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
	static std::atomic<int> responses{0};

	seen.clear();
	canned.on_gethdrs = send_like_http1;
	fb.be_response = [](const struct qrt_ctx *ctx) {
		// Only the first response asks for a retry; the second leaves the handling alone and is
		// stored as a 200.
		if (responses++ == 0)
			QRT_handling(ctx, QCL_RET_RETRY);
	};
	fb_client c(w.wrk, "/len/5?presend");
	struct objcore *oc = run_fetch(w, c, MISS);
	EXPECT_EQ(200, HTTP_GetStatusPack(w.wrk, oc));
	EXPECT_EQ(fb_canned(5), fb_body(w.wrk, oc));
	ASSERT_EQ(2u, seen.size());
	EXPECT_EQ("<none>", seen[0].defence);
	// The check that matters: the first attempt added X-Defence to bereq, and the second must not
	// have inherited it.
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
	// Static so that the hook can set them without captures; they are checked once run_fetch has
	// returned.
	static bool mine_after, at_snapshot, orig_cleared;

	seen.clear();
	canned.on_gethdrs = note_bereq;
	fb.be_fetch = [](const struct qrt_ctx *ctx) {
		struct rerazad *bo = ctx->bo;
		http_SetHeader(ctx->http_bereq, "X-Mine: 1");
		(void)WS_Alloc(bo->ws, 64);
		// No send has happened yet, so a pointer is planted here to see that the rollback clears
		// it.
		bo->bereq_orig = bo->bereq0;
		QRT_Rollback(ctx, ctx->http_bereq);
		mine_after = http_GetHdr(bo->bereq, H_X_Mine, nullptr);
		// ws_bo marks the workspace right after the pristine copy, so equality shows that the 64
		// bytes and the new header were given back.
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
		// The director's view confirms it: the header set before the rollback never went out.
		EXPECT_EQ("<none>", seen[0].mine);
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}

	fb_reset();
	canned.last_close = nullptr;
	fb.be_response = [](const struct qrt_ctx *ctx) {
		// Sets no handling, so the fetch goes on as if to store the response and only then finds
		// its backend connection gone, which gives the 503.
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
