// The response a request sends, read and written as compiled code does in
// qcl_deliver and qcl_synth: its first line, status rules, headers as a
// whole, ESI switch, streaming state and the synthetic body.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qobj.h"
#include "qrt_vars.h"
#include "qsb.h"

#include "support/heap_count.h"
#include "support/qcl/qrt_env.h"
#include "support/qcl/qrt_http.h"

namespace {

// Puts a 203 response on a request and checks the QRT calls that read, write and unset it,
// including the status rules, the ESI switch, the streaming state and the synthetic body. The
// tests share env, resp and ctx; ctx is taken once the response is attached. A failed call leaves
// its mark in env.qpi.handling and its message in the log, and failure() returns that message
// while clearing both, so calling it between steps gives the next step a fresh start.
class Resp : public ::testing::Test {
protected:
	qrt_env env;
	qrt_http resp{env.req->ws, env.req->qsl, SLT_RespMethod};
	struct qrt_ctx ctx;

	void SetUp() override {
		env.req->qsl->wid.qxid = QXID_CLIENTMARKER | 1001;
		// The reason is not the standard one for 203, so a refused status write that still renewed
		// the reason would show.
		http_PutResponse(resp.hp, "HTTP/1.1", 203, "Partly");
		env.req->resp = resp.hp;
		env.req->t_resp = 1234.5;
		ctx = env.req_ctx();
	}

	// The message of the call's failure, "" when it did not fail; the
	// log buffer is emptied either way.
	std::string failure() {
		// The records are taken out before the rewind below empties the buffer.
		std::vector<qrt_logrec> v = qrt_buffered(env.req->qsl);
		std::string m;

		env.req->qsl->wlp = env.req->qsl->wlb;
		if (env.qpi.handling != QCL_RET_FAIL)
			return ("");
		// Without this reset a later call that succeeds would still look failed.
		env.qpi.handling = 0;
		for (const qrt_logrec &l : v)
			if (l.tag == SLT_QCL_Error)
				return (l.text);
		// A failure that logged no message must not look like success, which is the empty string.
		return ("(no message)");
	}

	std::vector<std::string> headers() const {
		std::vector<std::string> v;

		for (unsigned u = HTTP_HDR_FIRST; u < resp.hp->nhd; u++)
			v.emplace_back(resp.hp->hd[u].b, resp.hp->hd[u].e);
		return (v);
	}
};

TEST_F(Resp, StatusWritesFollowTheSyntheticRules)
{
	// The last three digits decide: 1200 % 1000 is 200, giving OK, while 1099 % 1000 is 99, below
	// 100 and refused. 65535 is the largest value taken; its 535 has no known reason. A refused
	// write leaves both status and reason at 203 Partly.
	struct row {
		QCL_INT		v;
		QCL_INT		status;		// after the write
		const char	*reason;
		const char	*fail;		// null: the write is taken
	} rows[] = {
		{ 404, 404, "Not Found", nullptr },
		// The last three digits say what the client sees.
		{ 1200, 1200, "OK", nullptr },
		{ 100, 100, "Continue", nullptr },
		{ 65535, 65535, "Unknown HTTP Status", nullptr },
		{ 99, 203, "Partly",
		  "illegal resp.status (99) (..0##)" },
		{ 1099, 203, "Partly",
		  "illegal resp.status (1099) (..0##)" },
		{ 0, 203, "Partly",
		  "illegal resp.status (0) (..0##)" },
		{ -200, 203, "Partly",
		  "resp.status (-200) is negative" },
		{ 65536, 203, "Partly",
		  "resp.status (65536) > 65535" },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.v);
		// A taken write changes status and reason, so each row starts again from 203 Partly.
		http_PutResponse(resp.hp, "HTTP/1.1", 203, "Partly");
		(void)failure();
		QRT_l_resp_status(&ctx, r.v);
		EXPECT_EQ(r.fail != nullptr ? r.fail : "", failure());
		EXPECT_EQ(r.status, QRT_r_resp_status(&ctx));
		EXPECT_STREQ(r.reason, QRT_r_resp_reason(&ctx));
	}
	// What is sent: three digits.
	QRT_l_resp_status(&ctx, 1302);
	// The status line gets 1302 % 1000, so the client is sent 302.
	EXPECT_STREQ("302", resp.hp->hd[HTTP_HDR_STATUS].b);
}

TEST_F(Resp, FirstLineAndTimes)
{
	// The null strand is skipped when joining: the result is Very Fine.
	static const char *p_r[] = { "Very ", nullptr, "Fine" };
	struct strands s_r = { 3, p_r };
	static const char *p_p[] = { "HTTP/1.0" };
	struct strands s_p = { 1, p_p };

	EXPECT_EQ(resp.hp, QRT_r_resp(&ctx));
	EXPECT_STREQ("HTTP/1.1", QRT_r_resp_proto(&ctx));
	EXPECT_STREQ("Partly", QRT_r_resp_reason(&ctx));
	EXPECT_DOUBLE_EQ(1234.5, QRT_r_resp_time(&ctx));

	QRT_l_resp_reason(&ctx, nullptr, &s_r);
	EXPECT_STREQ("Very Fine", QRT_r_resp_reason(&ctx));
	// Writing a reason leaves the status alone, whereas a status write replaces the reason.
	EXPECT_EQ(203, QRT_r_resp_status(&ctx));
	QRT_l_resp_proto(&ctx, nullptr, &s_p);
	EXPECT_STREQ("HTTP/1.0", QRT_r_resp_proto(&ctx));
	EXPECT_EQ(10, resp.hp->protover);
	EXPECT_TRUE(WS_Allocated(env.req->ws, QRT_r_resp_reason(&ctx), -1));
	EXPECT_EQ("", failure());
	// A status line needs its protocol; an empty reason is fine.
	static const char *p_none[] = { "" };
	struct strands s_none = { 1, p_none };
	QRT_l_resp_proto(&ctx, nullptr, &s_none);
	EXPECT_EQ("resp.proto: empty", failure());
	EXPECT_STREQ("HTTP/1.0", QRT_r_resp_proto(&ctx));
	QRT_l_resp_reason(&ctx, nullptr, &s_none);
	EXPECT_EQ("", failure());
	EXPECT_STREQ("", QRT_r_resp_reason(&ctx));
	// Puts a known text back, so the overflow below has an old value to keep.
	QRT_l_resp_reason(&ctx, nullptr, &s_r);

	// Out of workspace: marked, and the reason stays.
	std::string big(env.WSLEN, 'x');
	const char *p_big[] = { big.c_str() };
	struct strands s_big = { 1, p_big };
	QRT_l_resp_reason(&ctx, nullptr, &s_big);
	EXPECT_TRUE(WS_Overflowed(env.req->ws));
	EXPECT_STREQ("Very Fine", QRT_r_resp_reason(&ctx));
}

// resp.do_esi (a 4.1 variable) is the request's ESI switch turned round.
TEST_F(Resp, DoEsiIsTheRequestsSwitch)
{
	// In each row the value read is the opposite of disable_after. The first two rows only read,
	// and show that reading changes nothing.
	struct row {
		unsigned	disable_before;
		int		write;		// -1: no write
		QCL_BOOL	reads;
		unsigned	disable_after;
	} rows[] = {
		{ 0, -1, 1, 0 },
		{ 1, -1, 0, 1 },
		{ 0, 0, 0, 1 },
		{ 1, 1, 1, 0 },
		{ 1, 0, 0, 1 },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.disable_before << " "
		    << r.write);
		env.req->disable_esi = r.disable_before;
		if (r.write >= 0)
			QRT_l_resp_do_esi(&ctx, (QCL_BOOL)r.write);
		EXPECT_EQ(r.reads, QRT_r_resp_do_esi(&ctx));
		EXPECT_EQ(r.disable_after, env.req->disable_esi);
	}
}

TEST_F(Resp, UnsetKeepsOnlyTheBodysFraming)
{
	// Names match without regard to case and as a whole: transfer-encoding stays, Content-Lengthy
	// goes although it begins like a framing header. A repeated Content-Length is kept both times.
	static const char *const set[] = {
		"X-First: 1", "Content-Length: 5", "Via: 1.1 x",
		"Content-Lengthy: no", "transfer-encoding: chunked",
		"content-length: 5", "X-Last: 2",
	};
	for (const char *h : set)
		http_SetHeader(resp.hp, h);
	(void)failure();

	QRT_u_resp_http(&ctx);
	EXPECT_EQ((std::vector<std::string>{ "Content-Length: 5",
	    "transfer-encoding: chunked", "content-length: 5" }), headers());
	EXPECT_STREQ("HTTP/1.1", QRT_r_resp_proto(&ctx));
	EXPECT_EQ(203, QRT_r_resp_status(&ctx));
	// Each removed header is logged as unset, in order.
	std::vector<std::string> unset;
	for (const qrt_logrec &l : qrt_buffered(env.req->qsl))
		if (l.tag == SLT_RespUnset)
			unset.push_back(l.text);
	EXPECT_EQ((std::vector<std::string>{ "X-First: 1", "Via: 1.1 x",
	    "Content-Lengthy: no", "X-Last: 2" }), unset);

	// Nothing left to remove: nothing changes.
	QRT_u_resp_http(&ctx);
	EXPECT_EQ(3u, headers().size());
}

TEST_F(Resp, StreamingWhileTheFetchRuns)
{
	// Streaming needs an object that has a boc attached: no object and an object without one both
	// read false. A zeroed boc is enough to turn the answer to true.
	struct objcore oc;
	struct boc boc;

	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	memset(&boc, 0, sizeof boc);
	// A synthetic response has no object yet.
	EXPECT_FALSE(QRT_r_resp_is_streaming(&ctx));
	env.req->objcore = &oc;
	EXPECT_FALSE(QRT_r_resp_is_streaming(&ctx));
	oc_boc_store(&oc, &boc);
	EXPECT_TRUE(QRT_r_resp_is_streaming(&ctx));
	// The object lives on this function's stack, so the request must let go of it before the test
	// returns.
	env.req->objcore = nullptr;
}

TEST_F(Resp, SynthBodySetsAndAppends)
{
	struct qsb *body = QSB_new_auto();
	static const char *p_a[] = { "a", nullptr, "", "b" };
	struct strands s_a = { 4, p_a };
	static const char *p_c[] = { "c" };
	struct strands s_c = { 1, p_c };
	static const char bytes[] = { 'x', '\0', 'y' };
	// Type, length and data: the length counts three bytes, including the zero in the middle.
	struct qrt_blob blob = { 1, sizeof bytes, bytes };
	struct qrt_blob empty = { 1, 0, nullptr };

	ASSERT_NE(nullptr, body);
	// The body call finds the buffer to write to through this field.
	ctx.specific = body;
	QSB_cat(body, "before ");
	// The rows run in order on one buffer, each starting from what the last one left: ADD appends
	// and SET replaces. Unlike in a first-line field, a null strand is written out as (null).
	// Adding an empty blob changes nothing, while setting one empties the body.
	struct row {
		enum lbody_e	type;
		const void	*value;
		std::string	body;
	} rows[] = {
		{ LBODY_ADD_STRING, &s_a, "before a(null)b" },
		{ LBODY_SET_STRING, &s_c, "c" },
		{ LBODY_ADD_BLOB, &blob, std::string("cx\0y", 4) },
		{ LBODY_ADD_BLOB, &empty, std::string("cx\0y", 4) },
		{ LBODY_SET_BLOB, &blob, std::string("x\0y", 3) },
		{ LBODY_SET_BLOB, &empty, "" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.body);
		QRT_l_resp_body(&ctx, r.type, r.value);
		// Compared by length, since a body may hold zero bytes that would end a C string early.
		EXPECT_EQ(r.body, std::string(QSB_data(body),
		    (size_t)QSB_len(body)));
	}
	EXPECT_EQ("", failure());
	QSB_destroy(&body);
}

// The deliver method's writes and reads work on the workspace only.
TEST_F(Resp, NoHeapUse)
{
	static const char *p_r[] = { "Fine" };
	struct strands s_r = { 1, p_r };

	if (!HEAP_COUNT_WORKS)
		GTEST_SKIP() << "the sanitizer keeps its own allocator";
	// Both headers are added before counting starts, so the unset below has one to keep and one to
	// remove.
	http_SetHeader(resp.hp, "Content-Length: 5");
	http_SetHeader(resp.hp, "X-Gone: 1");
	unsigned long n = heap_allocs_of([&] {
		// A refused status, so the failing path is counted too. The mark is then cleared by hand,
		// because failure() builds strings and vectors that may allocate.
		QRT_l_resp_status(&ctx, 99);
		env.qpi.handling = 0;
		QRT_l_resp_status(&ctx, 299);
		QRT_l_resp_reason(&ctx, "So ", &s_r);
		QRT_l_resp_proto(&ctx, nullptr, &s_r);
		QRT_l_resp_do_esi(&ctx, 0);
		QRT_u_resp_http(&ctx);
		(void)QRT_r_resp_status(&ctx);
		(void)QRT_r_resp_reason(&ctx);
		(void)QRT_r_resp_proto(&ctx);
		(void)QRT_r_resp_do_esi(&ctx);
		(void)QRT_r_resp_is_streaming(&ctx);
		(void)QRT_r_resp_time(&ctx);
	});
	EXPECT_EQ(0ul, n);
	EXPECT_EQ(299, QRT_r_resp_status(&ctx));
	EXPECT_STREQ("So Fine", QRT_r_resp_reason(&ctx));
	EXPECT_EQ((std::vector<std::string>{ "Content-Length: 5" }),
	    headers());
}

} // namespace
