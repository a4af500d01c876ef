// The client request's variables and those of its top-level request, read
// and written as compiled code does, on a request with a real head.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdi.h"
#include "qexp.h"
#include "qhttp.h"
#include "qobj.h"
#include "qrt_vars.h"
#include "qstv.h"

#include "cache/cache_qrt_var.h"
#include "support/heap_count.h"
#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"
#include "support/qcl/qrt_http.h"

namespace {

// Builds a client request with a real head on its own workspace and checks the QRT calls that
// read, write and unset its variables. SetUp fills the head, attaches it to the request, takes the
// context from that request and then rewinds the log buffer. Each test calls through the shared
// ctx and looks for the effect in three places: the next read, the request record itself, and the
// log, seen through failure() and logged(). Refused or oversized values must leave the old ones
// standing. Other tests cover the top request of a fragment, the reference count of a backend hint
// and heap use.
class ReqVars : public ::testing::Test {
protected:
	qrt_env env;
	qrt_http head{env.req->ws, env.req->qsl, SLT_ReqMethod};
	struct qrt_ctx ctx;

	void SetUp() override {
		struct http *hp = head.hp;

		// The marker bit is stored along with the number so that the xid read can be seen to strip
		// it and return 1001.
		env.req->qsl->wid.qxid = QXID_CLIENTMARKER | 1001;
		http_SetH(hp, HTTP_HDR_METHOD, "GET");
		http_SetH(hp, HTTP_HDR_URL, "/a.txt?x=1");
		http_SetH(hp, HTTP_HDR_PROTO, "HTTP/1.1");
		// Several tests depend on this list: gzip is accepted for the can_gzip rows, and
		// Content-Length and Transfer-Encoding are the two headers that must survive an unset of
		// all.
		for (const char *h : { "Host: example.com",
		    "Accept-Encoding: gzip, deflate", "Content-Length: 3",
		    "Cookie: a=b", "Transfer-Encoding: chunked",
		    "X-Forwarded-For: 192.0.2.1" })
			http_SetHeader(hp, h);
		env.req->http = hp;
		env.req->t_req = 1000.5;
		// A negative limit stands for no limit, so lookups fall back on the object's own ttl and
		// grace.
		env.req->d_ttl = -1;
		env.req->d_grace = -1;
		env.tp.name = "HTTP/1";
		// Taken after the head is attached, because the context carries its own pointer to the
		// request's head.
		ctx = env.req_ctx();
		// Rewinding to the start of the buffer drops whatever was logged while the head was built,
		// so logged() returns only records a test has caused.
		env.req->qsl->wlp = env.req->qsl->wlb;
	}

	// The message of the call's failure, "" when it did not fail.
	std::string failure() {
		return (qrt_failure(&env.qpi, env.req->qsl));
	}

	// The records logged since the last look, as "Tag text".
	std::vector<std::string> logged() {
		std::vector<std::string> v;

		for (const qrt_logrec &l : qrt_buffered(env.req->qsl))
			v.push_back(qrt_tagname(l.tag) + " " + l.text);
		// The records are copied out first; the rewind then empties the buffer for the next look.
		env.req->qsl->wlp = env.req->qsl->wlb;
		return (v);
	}

	// Header fields start at HTTP_HDR_FIRST, behind the slots of the request line, and come back
	// in the order they are stored.
	std::vector<std::string> headers() {
		std::vector<std::string> v;

		for (unsigned u = HTTP_HDR_FIRST; u < head.hp->nhd; u++)
			v.emplace_back(head.hp->hd[u].b, head.hp->hd[u].e);
		return (v);
	}
};

// A std::string cannot be built from a null pointer, so null gets a text of its own, which also
// keeps it apart from an empty string.
std::string
str(const char *s)
{
	return (s != nullptr ? s : "(null)");
}

// Three decimals turn a double into text the table can compare: 1000.5 becomes 1000.500 and -1
// becomes -1.000.
std::string
num(double d)
{
	char b[32];

	snprintf(b, sizeof b, "%.3f", d);
	return (b);
}

// A store only ever compared by address here.
const struct stevedore *
a_store(void)
{
	// Being static, it has the same address on each call, which the comparisons with req->storage
	// need.
	static struct stevedore stv;

	stv.magic = STEVEDORE_MAGIC;
	stv.name = "a";
	return (&stv);
}

// What each variable reads from the record it stands for.
TEST_F(ReqVars, ReadsTheRecord)
{
	using state_f = std::function<void(struct req *)>;
	using read_f = std::function<std::string(const struct qrt_ctx *)>;
	const state_f as_is = [](struct req *) {};
	// One row: set changes the record, get reads the variable as text, want is the expected text.
	// Rows about several flags pack them into one number, so a read that mixes them up shows:
	// hitmiss * 10 + hitpass gives 10 for a hitmiss alone, and the hash flags use 100, 10 and 1.
	struct row {
		const char	*what;
		state_f		set;
		read_f		get;
		std::string	want;
	} rows[] = {
		{ "method", as_is, [](auto c) { return str(QRT_r_req_method(c)); },
		  "GET" },
		{ "url", as_is, [](auto c) { return str(QRT_r_req_url(c)); },
		  "/a.txt?x=1" },
		{ "proto", as_is, [](auto c) { return str(QRT_r_req_proto(c)); },
		  "HTTP/1.1" },
		{ "time", as_is, [](auto c) { return num(QRT_r_req_time(c)); },
		  "1000.500" },
		{ "xid without the marker", as_is,
		  [](auto c) { return std::to_string(QRT_r_req_xid(c)); },
		  "1001" },
		{ "transport", as_is,
		  [](auto c) { return str(QRT_r_req_transport(c)); }, "HTTP/1" },
		{ "restarts", [](struct req *r) { r->restarts = 2; },
		  [](auto c) { return std::to_string(QRT_r_req_restarts(c)); },
		  "2" },
		{ "esi_level", [](struct req *r) { r->esi_level = 3; },
		  [](auto c) { return std::to_string(QRT_r_req_esi_level(c)); },
		  "3" },
		{ "ttl: no limit", as_is,
		  [](auto c) { return num(QRT_r_req_ttl(c)); }, "-1.000" },
		{ "grace: no limit", as_is,
		  [](auto c) { return num(QRT_r_req_grace(c)); }, "-1.000" },
		{ "ttl limit", [](struct req *r) { r->d_ttl = 30; },
		  [](auto c) { return num(QRT_r_req_ttl(c)); }, "30.000" },
		{ "esi, not disabled", as_is,
		  [](auto c) { return std::to_string(QRT_r_req_esi(c)); }, "1" },
		{ "esi, disabled", [](struct req *r) { r->disable_esi = 1; },
		  [](auto c) { return std::to_string(QRT_r_req_esi(c)); }, "0" },
		{ "is_hitmiss", [](struct req *r) { r->is_hitmiss = 1; },
		  [](auto c) { return std::to_string(QRT_r_req_is_hitmiss(c) * 10 +
		    QRT_r_req_is_hitpass(c)); }, "10" },
		{ "is_hitpass", [](struct req *r) { r->is_hitpass = 1; },
		  [](auto c) { return std::to_string(QRT_r_req_is_hitmiss(c) * 10 +
		    QRT_r_req_is_hitpass(c)); }, "1" },
		{ "hash flags", [](struct req *r) { r->hash_ignore_busy = 1; },
		  [](auto c) { return std::to_string(
		    QRT_r_req_hash_always_miss(c) * 100 +
		    QRT_r_req_hash_ignore_busy(c) * 10 +
		    QRT_r_req_hash_ignore_vary(c)); }, "10" },
		{ "trace", [](struct req *r) { r->trace = 1; },
		  [](auto c) { return std::to_string(QRT_r_req_trace(c)); }, "1" },
		{ "no storage chosen", as_is,
		  [](auto c) { return str(QRT_STEVEDORE_string(
		    QRT_r_req_storage(c))); }, "(null)" },
		{ "storage", [](struct req *r) { r->storage = a_store(); },
		  [](auto c) { return str(QRT_r_req_storage(c)->name); }, "a" },
		{ "no backend hint", as_is,
		  [](auto c) { return str(QRT_BACKEND_string(
		    QRT_r_req_backend_hint(c))); }, "(null)" },
		{ "can_gzip", as_is,
		  [](auto c) { return std::to_string(QRT_r_req_can_gzip(c)); },
		  "1" },
		{ "can_gzip, gzip refused",
		  [](struct req *r) { http_ForceHeader(r->http,
		    H_Accept_Encoding, "gzip;q=0, br"); },
		  [](auto c) { return std::to_string(QRT_r_req_can_gzip(c)); },
		  "0" },
		{ "can_gzip, nothing accepted",
		  [](struct req *r) { http_Unset(r->http, H_Accept_Encoding); },
		  [](auto c) { return std::to_string(QRT_r_req_can_gzip(c)); },
		  "0" },
		{ "the head itself", as_is,
		  [](auto c) { return std::to_string(QRT_r_req(c) ==
		    c->req->http); }, "1" },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// A fresh request record for each row, with the same head.
		struct req *req = env.req.get();
		// All rows share one request, so each field that some row's set changes is put back here.
		// A new row that changes another field needs its reset added, or later rows will see the
		// change.
		req->restarts = 0;
		req->esi_level = 0;
		req->d_ttl = -1;
		req->disable_esi = req->is_hitmiss = req->is_hitpass = 0;
		req->hash_ignore_busy = req->trace = 0;
		req->storage = nullptr;
		// Undoes both the row that refuses gzip with q=0 and the row that removes the header
		// altogether.
		http_ForceHeader(req->http, H_Accept_Encoding, "gzip, deflate");
		r.set(req);
		EXPECT_EQ(r.want, r.get(&ctx));
		EXPECT_EQ("", failure());
	}
}

// The digest is handed out as it is, not copied: 32 bytes.
TEST_F(ReqVars, HashIsTheDigest)
{
	// Fills the digest with 32 different bytes, 0xe0 up to 0xff, so a shifted or shortened blob
	// would show in the printed text.
	for (unsigned u = 0; u < 32; u++)
		env.req->digest[u] = (uint8_t)(0xe0 + u);
	QCL_BLOB b = QRT_r_req_hash(&ctx);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(32u, b->len);
	// The same address, not just equal bytes: the blob points into the request and lasts no longer
	// than it does.
	EXPECT_EQ(env.req->digest, b->blob);
	EXPECT_EQ(QRT_VAR_DIGEST_BLOB, b->type);
	// Only the small blob structure is allocated, on the request's workspace.
	EXPECT_TRUE(WS_Allocated(env.req->ws, b, sizeof *b));
	// As a program prints it: base64 between colons.
	EXPECT_EQ(":4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=:",
	    str(QRT_BLOB_string(&ctx, b)));
}

// A write shows in the next read and where the request's code looks.
TEST_F(ReqVars, WritesReachTheRecord)
{
	// A null strand adds nothing when joined, though it is counted: the prefix /x and these three
	// entries give /x/b?c.
	static const char *p_ab[] = { "/b", nullptr, "?c" };
	static const char *p_put[] = { "PUT" };
	static const char *p_10[] = { "HTTP/1.0" };
	struct strands s_ab = { 3, p_ab }, s_put = { 1, p_put };
	struct strands s_10 = { 1, p_10 };
	struct req *req = env.req.get();

	QRT_l_req_url(&ctx, "/x", &s_ab);
	EXPECT_STREQ("/x/b?c", QRT_r_req_url(&ctx));
	EXPECT_TRUE(WS_Allocated(req->ws, QRT_r_req_url(&ctx), -1));
	QRT_l_req_method(&ctx, nullptr, &s_put);
	EXPECT_STREQ("PUT", http_GetMethod(req->http));
	// The value stays in ctx, so the rest of this test runs under this syntax too.
	ctx.syntax = 40;
	QRT_l_req_proto(&ctx, nullptr, &s_10);
	EXPECT_STREQ("HTTP/1.0", QRT_r_req_proto(&ctx));
	// Writing the protocol also renews the parsed version number: HTTP/1.0 gives 10.
	EXPECT_EQ(10, req->http->protover);
	// One record for each write, in the order of the writes, holding the joined text and not its
	// pieces.
	EXPECT_EQ((std::vector<std::string>{ "ReqURL /x/b?c",
	    "ReqMethod PUT", "ReqProtocol HTTP/1.0" }), logged());

	// A request line needs all three: nothing joined is refused.
	static const char *p_none[] = { nullptr, "" };
	// A null and an empty string join to nothing. The URL write adds a null prefix and the method
	// write an empty one; both are refused and the old text stays.
	struct strands s_none = { 2, p_none };
	QRT_l_req_url(&ctx, nullptr, &s_none);
	EXPECT_EQ("req.url: empty", failure());
	EXPECT_STREQ("/x/b?c", QRT_r_req_url(&ctx));
	QRT_l_req_method(&ctx, "", &s_none);
	EXPECT_EQ("req.method: empty", failure());
	EXPECT_STREQ("PUT", QRT_r_req_method(&ctx));

	QRT_l_req_hash_always_miss(&ctx, 1);
	// A true value other than 1 is stored as 1.
	QRT_l_req_hash_ignore_vary(&ctx, 7);
	EXPECT_EQ(1u, req->hash_always_miss);
	EXPECT_EQ(1u, req->hash_ignore_vary);
	// The three hash flags are independent: setting the other two has left this one clear, and
	// below it is set while another is cleared.
	EXPECT_EQ(0u, req->hash_ignore_busy);
	QRT_l_req_hash_ignore_busy(&ctx, 1);
	QRT_l_req_hash_always_miss(&ctx, 0);
	EXPECT_EQ(1u, req->hash_ignore_busy);
	EXPECT_EQ(0u, req->hash_always_miss);

	// In 4.0 a program switches ESI off for the request.
	QRT_l_req_esi(&ctx, 0);
	// The record holds the opposite of the variable: writing 0 to req.esi sets disable_esi to 1.
	EXPECT_EQ(1u, req->disable_esi);
	EXPECT_FALSE(QRT_r_req_esi(&ctx));
	QRT_l_req_esi(&ctx, 1);
	EXPECT_EQ(0u, req->disable_esi);

	// Tracing starts with the running call.
	QRT_l_req_trace(&ctx, 1);
	EXPECT_EQ(1u, req->trace);
	EXPECT_EQ(1u, env.qpi.trace);
	QRT_l_req_trace(&ctx, 0);
	EXPECT_EQ(0u, env.qpi.trace);

	QRT_l_req_storage(&ctx, a_store());
	EXPECT_EQ(a_store(), req->storage);
	// Null is a valid value here: it takes the choice back and the call does not fail.
	QRT_l_req_storage(&ctx, nullptr);
	EXPECT_EQ(nullptr, QRT_r_req_storage(&ctx));
	EXPECT_EQ("", failure());
}

// req.ttl and req.grace cap what a lookup lets the request use of an
// object; a refused value keeps the limit it had.
TEST_F(ReqVars, TtlAndGraceLimitTheObject)
{
	struct objcore oc;

	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	// Lifetimes count from t_origin: 1000 + 120 ends the ttl at 1120, and 60 more of grace ends at
	// 1180.
	oc.t_origin = 1000;
	oc.ttl = 120;
	oc.grace = 60;
	// No limit: the object's own.
	EXPECT_DOUBLE_EQ(1120.0, EXP_Ttl(env.req.get(), &oc));
	EXPECT_DOUBLE_EQ(1180.0, EXP_Ttl_grace(env.req.get(), &oc));

	// The smaller value wins in both cases: min(120, 10) gives 1010, and min(60, 5) on top of that
	// gives 1015.
	QRT_l_req_ttl(&ctx, 10);
	QRT_l_req_grace(&ctx, 5);
	EXPECT_EQ("", failure());
	EXPECT_DOUBLE_EQ(10.0, QRT_r_req_ttl(&ctx));
	EXPECT_DOUBLE_EQ(5.0, QRT_r_req_grace(&ctx));
	EXPECT_DOUBLE_EQ(1010.0, EXP_Ttl(env.req.get(), &oc));
	EXPECT_DOUBLE_EQ(1015.0, EXP_Ttl_grace(env.req.get(), &oc));

	// A call, a value it must refuse, and the message. The record uses -1 for no limit, but a
	// program cannot write it. NaN needs a check of its own, since it compares false with zero and
	// would pass a test for negative values.
	struct bad {
		void		(*wr)(const struct qrt_ctx *, QCL_DURATION);
		QCL_DURATION	v;
		const char	*msg;
	} bads[] = {
		{ QRT_l_req_ttl, -1, "req.ttl (-1.000) is negative" },
		{ QRT_l_req_ttl, NAN, "req.ttl: not a number" },
		{ QRT_l_req_grace, -0.5, "req.grace (-0.500) is negative" },
		{ QRT_l_req_grace, NAN, "req.grace: not a number" },
	};
	for (const bad &b : bads) {
		SCOPED_TRACE(b.msg);
		b.wr(&ctx, b.v);
		EXPECT_EQ(b.msg, failure());
		// Both limits are read after each refusal, so a failed write to one is also seen not to
		// disturb the other.
		EXPECT_DOUBLE_EQ(10.0, QRT_r_req_ttl(&ctx));
		EXPECT_DOUBLE_EQ(5.0, QRT_r_req_grace(&ctx));
	}

	// No grace at all is a limit too.
	QRT_l_req_grace(&ctx, 0);
	// Zero is not the same as unset: 1000 + 10 + 0 gives 1010, where no limit would have brought
	// back the object's 60 seconds.
	EXPECT_DOUBLE_EQ(1010.0, EXP_Ttl_grace(env.req.get(), &oc));
	EXPECT_EQ("", failure());
}

// A full workspace loses the new value, not the old one, and marks the
// workspace so that the request fails at its end; the call goes on.
TEST_F(ReqVars, OverflowKeepsTheOldUrl)
{
	// With the slash in front, the joined URL is longer than WSLEN.
	std::string big(qrt_env::WSLEN, 'u');
	const char *p_big[] = { "/", big.c_str() };
	struct strands s_big = { 2, p_big };

	QRT_l_req_url(&ctx, nullptr, &s_big);
	EXPECT_TRUE(WS_Overflowed(env.req->ws));
	EXPECT_STREQ("/a.txt?x=1", QRT_r_req_url(&ctx));
	// The workspace is already marked as overflowed; a further write is dropped in the same way.
	QRT_l_req_method(&ctx, "P", &s_big);
	EXPECT_STREQ("GET", QRT_r_req_method(&ctx));
	// Running out of space is not reported as a failure of the call, and nothing is logged for
	// values that were never stored.
	EXPECT_EQ("", failure());
	EXPECT_EQ(std::vector<std::string>{}, logged());
}

// unset req.http: the body's framing stays, everything else goes.
TEST_F(ReqVars, UnsetAllKeepsFraming)
{
	// Content-Length and Transfer-Encoding tell where the request body ends, so losing them would
	// leave the body unreadable. The request line is not a header and stays too.
	QRT_u_req_http(&ctx);
	EXPECT_EQ((std::vector<std::string>{ "Content-Length: 3",
	    "Transfer-Encoding: chunked" }), headers());
	EXPECT_STREQ("GET", QRT_r_req_method(&ctx));
	EXPECT_STREQ("/a.txt?x=1", QRT_r_req_url(&ctx));
	EXPECT_EQ((std::vector<std::string>{ "ReqUnset Host: example.com",
	    "ReqUnset Accept-Encoding: gzip, deflate",
	    "ReqUnset Cookie: a=b",
	    "ReqUnset X-Forwarded-For: 192.0.2.1" }), logged());
	// Twice is harmless; a later header is kept.
	QRT_u_req_http(&ctx);
	// The two framing headers and this one make three.
	http_SetHeader(head.hp, "X-New: 1");
	EXPECT_EQ(3u, headers().size());
	EXPECT_EQ("", failure());
}

// In an included fragment req_top shows the request the client sent;
// in that request itself, the request.
TEST_F(ReqVars, TopRequest)
{
	// The client's request is its own top request, so both sets of variables agree here.
	EXPECT_STREQ("GET", QRT_r_req_top_method(&ctx));
	EXPECT_STREQ("/a.txt?x=1", QRT_r_req_top_url(&ctx));
	EXPECT_STREQ("HTTP/1.1", QRT_r_req_top_proto(&ctx));
	EXPECT_DOUBLE_EQ(1000.5, QRT_r_req_top_time(&ctx));

	// The fragment's own request, sharing the top record.
	alignas(8) char ws_mem[1024];
	struct ws ws[1];
	// The fragment's head gets a workspace of its own, apart from the client request's.
	WS_Init(ws, "esi", ws_mem, sizeof ws_mem);
	qrt_http sub_head(ws, nullptr, SLT_ReqMethod);
	http_SetH(sub_head.hp, HTTP_HDR_METHOD, "GET");
	http_SetH(sub_head.hp, HTTP_HDR_URL, "/frag");
	http_SetH(sub_head.hp, HTTP_HDR_PROTO, "HTTP/1.1");
	struct req sub;
	memset(&sub, 0, sizeof sub);
	sub.magic = REQ_MAGIC;
	// The req_top reads get from the fragment to the client's request through this shared record.
	sub.top = &env.top;
	sub.http = sub_head.hp;
	sub.esi_level = 1;
	sub.t_req = 1002.25;
	struct qrt_ctx c = ctx;
	// The request and its head are separate pointers in the context, so both must be switched
	// together.
	c.req = &sub;
	c.http_req = sub.http;

	EXPECT_STREQ("/frag", QRT_r_req_url(&c));
	EXPECT_EQ(1, QRT_r_req_esi_level(&c));
	EXPECT_STREQ("/a.txt?x=1", QRT_r_req_top_url(&c));
	EXPECT_STREQ("GET", QRT_r_req_top_method(&c));
	// The two times differ so that a read from the wrong request shows.
	EXPECT_DOUBLE_EQ(1000.5, QRT_r_req_top_time(&c));
	EXPECT_DOUBLE_EQ(1002.25, QRT_r_req_time(&c));
}

// A bare director type with a name and no callbacks: the test only counts references and prints
// the name.
const struct qdi_methods hint_methods = {
	QDI_METHODS_MAGIC, "hint", NULL, NULL, NULL, NULL, NULL, NULL, NULL,
	NULL, NULL, NULL, NULL
};

// The hint holds a counted reference to its director, which a write moves.
TEST_F(ReqVars, BackendHintHoldsAReference)
{
	// Directors are created on behalf of a loaded program, so one is loaded first and set in the
	// CLI context before the directors are added.
	qcl_env_init();
	ASSERT_EQ(200u, qcl_cmd("qcl.load hp " + qcl_fixture_path("good") +
	    " 1auto").status);
	struct qrt_ctx *cli = QCL_Get_CliCtx(1);
	cli->qcl = qcl_named("hp");
	QCL_BACKEND d1 = QRT_AddDirector(cli, &hint_methods, nullptr, "d1");
	QCL_BACKEND d2 = QRT_AddDirector(cli, &hint_methods, nullptr, "d2");
	// Giving the context back hands over its message buffer, which the caller must destroy.
	struct qsb *m = QCL_Rel_CliCtx(&cli);
	QSB_destroy(&m);
	ASSERT_NE(nullptr, d1);
	ASSERT_NE(nullptr, d2);

	QRT_l_req_backend_hint(&ctx, d1);
	EXPECT_EQ(d1, QRT_r_req_backend_hint(&ctx));
	// One reference from creation and one held by the hint.
	EXPECT_EQ(2, d1->qdir->refcnt);
	// The write moves the hint's reference: d1 drops from 2 to 1 and d2 rises from 1 to 2.
	QRT_l_req_backend_hint(&ctx, d2);
	EXPECT_EQ(1, d1->qdir->refcnt);
	EXPECT_EQ(2, d2->qdir->refcnt);
	EXPECT_STREQ("d2", QRT_BACKEND_string(QRT_r_req_backend_hint(&ctx)));
	// Clearing the hint also gives up its reference, so both directors are back at 1 before they
	// are deleted below.
	QRT_l_req_backend_hint(&ctx, nullptr);
	EXPECT_EQ(nullptr, env.req->director_hint);
	EXPECT_EQ(1, d2->qdir->refcnt);
	EXPECT_EQ("", failure());

	QRT_DelDirector(&d1);
	QRT_DelDirector(&d2);
	qcl_discard_all();
}

// Reads and writes take nothing from the heap: results live on the
// request's workspace.
TEST_F(ReqVars, NoHeapUse)
{
	static const char *p_url[] = { "/n", "ew" };
	struct strands s_url = { 2, p_url };

	if (!HEAP_COUNT_WORKS)
		GTEST_SKIP() << "a sanitizer's allocator counts nothing here";
	unsigned long n = heap_allocs_of([&] {
		(void)QRT_r_req(&ctx);
		(void)QRT_r_req_method(&ctx);
		(void)QRT_r_req_url(&ctx);
		(void)QRT_r_req_proto(&ctx);
		QRT_l_req_url(&ctx, "/o", &s_url);
		QRT_l_req_method(&ctx, nullptr, &s_url);
		(void)QRT_r_req_hash(&ctx);
		(void)QRT_r_req_can_gzip(&ctx);
		(void)QRT_r_req_xid(&ctx);
		(void)QRT_r_req_time(&ctx);
		(void)QRT_r_req_transport(&ctx);
		QRT_l_req_ttl(&ctx, 3);
		(void)QRT_r_req_ttl(&ctx);
		// A refused value on purpose: the failure and its message must not touch the heap either.
		QRT_l_req_grace(&ctx, -3);
		QRT_l_req_esi(&ctx, 0);
		QRT_l_req_hash_always_miss(&ctx, 1);
		QRT_l_req_backend_hint(&ctx, nullptr);
		(void)QRT_r_req_top_url(&ctx);
		(void)QRT_r_req_top_time(&ctx);
		QRT_u_req_http(&ctx);
	});
	EXPECT_EQ(0ul, n);
	// Checked outside the counted block, because failure() returns a std::string, which may
	// allocate.
	EXPECT_EQ("req.grace (-3.000) is negative", failure());
}

} // namespace
