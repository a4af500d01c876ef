// Headers through the runtime: which object a reference means, reading
// (also from a stored, packed head), removing, and setting with its
// workspace and control-character rules. Stored heads are what the test
// packed (ObjGetAttr is wrapped).
#include <stdint.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qobj.h"

#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"
#include "support/qcl/qrt_http.h"

namespace {

// Shared between the wrapped getter and the tests. While it is empty the getter reports no
// attribute, so a test that fills it must clear it again, or later tests would see a stored head.
std::vector<uint8_t> packed;

}  // namespace

// The worker and object are ignored, so whatever objcore a test supplies yields the same head. The
// returned pointer borrows the vector's memory and holds only until `packed` is resized or
// cleared.
extern "C" const void *
__wrap_ObjGetAttr(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    ssize_t *len)
{
	(void)wrk;
	(void)oc;
	if (attr != OA_HEADERS || packed.empty())
		return (NULL);
	if (len != NULL)
		*len = (ssize_t)packed.size();
	return (packed.data());
}

namespace {

// "\006X-Foo:"
const char xfoo[] = "\006X-Foo:";
// The leading byte of the name is its length with the colon, six for "X-Foo:", and does not count
// the NUL.
const struct gethdr_s hdr_xfoo = { HDR_REQ, xfoo };

void
set_validate(int on)
{
	// Bits are counted from the top of each byte: number 10 would be byte 1 with mask 0x80 >> 2,
	// which is 0x20.
	uint8_t *b = &qsl_test_params.feature_bits[FEATURE_VALIDATE_HEADERS / 8];
	uint8_t m = (uint8_t)(0x80U >> (FEATURE_VALIDATE_HEADERS % 8));

	*b = (uint8_t)(on ? (*b | m) : (*b & ~m));
}

class Hdr : public ::testing::Test {
protected:
	qrt_env env;
	alignas(8) char mem[4096];
	struct ws ws[1];
	// Built in SetUp because it needs an initialised workspace. Declared last, so it is destroyed
	// before the workspace, its memory and the log it uses.
	std::unique_ptr<qrt_http> req;

	void SetUp() override {
		qcl_env_init();
		// The messages log as a client's and a backend's.
		env.req->qsl->wid.qxid = QXID_CLIENTMARKER | 1001;
		env.bo->qsl->wid.qxid = QXID_BACKENDMARKER | 1002;
		WS_Init(ws, "req", mem, sizeof mem);
		req = std::make_unique<qrt_http>(ws, env.req->qsl,
		    SLT_ReqMethod);
		env.req->http = req->hp;
		// Moves the log's write position back to the start, so a test reads only the records it
		// causes itself.
		env.req->qsl->wlp = env.req->qsl->wlb;
		// The bit lives in global parameters, so each test starts from a known setting.
		set_validate(0);
	}

	struct qrt_ctx ctx() {
		struct qrt_ctx c = env.req_ctx();
		c.http_req_top = NULL;
		c.http_resp = NULL;
		return (c);
	}

	std::vector<std::string> values() {
		std::vector<std::string> v;
		// The slots below HTTP_HDR_FIRST hold the start line and are skipped. Order is kept,
		// because the tests check where a new header lands.
		for (unsigned u = HTTP_HDR_FIRST; u < req->hp->nhd; u++)
			v.push_back(std::string(req->hp->hd[u].b,
			    req->hp->hd[u].e));
		return (v);
	}

	// Leaves exactly n bytes (a multiple of 8) free.
	void leave_free(unsigned n) {
		// Reserving everything and releasing zero bytes measures the free space without using it
		// up.
		unsigned u = WS_ReserveAll(ws);
		WS_Release(ws, 0);
		// A failed ASSERT returns from this helper only; the calling test goes on.
		ASSERT_GE(u, n);
		if (u > n) {
			ASSERT_NE(nullptr, WS_Alloc(ws, u - n));
		}
		// Measured again, so that any rounding in the allocation shows up here and not as a
		// puzzling row failure.
		u = WS_ReserveAll(ws);
		WS_Release(ws, 0);
		ASSERT_EQ(n, u);
	}
};


TEST_F(Hdr, SetHdrTable)
{
	// Empty and NULL parts add nothing: the prefix "a" with these four gives "abc".
	static const char *p_bc[] = { "b", "", NULL, "c" };
	static const char *p_tab[] = { "a\tb" };
	static const char *p_cr[] = { "a\rb" };
	static const char *p_8[] = { "12345678" };
	// Seven bytes of "X-Foo: ", nine of value and the NUL make 17, one more than the 16 that the
	// tight rows leave.
	static const char *p_9[] = { "123456789" };
	struct strands s_bc = { 4, p_bc }, s_tab = { 1, p_tab },
	    s_cr = { 1, p_cr }, s_8 = { 1, p_8 }, s_9 = { 1, p_9 };
	struct row {
		const char		*what;
		const char		*pfx;
		const struct strands	*s;
		int			validate;
		unsigned		free;	// 0: plenty
		// Headers after, and the records and handling.
		std::vector<std::string> after;
		std::vector<qrt_logrec>	recs;
		unsigned		handling;
		bool			overflow;
	} rows[] = {
		{ "prefix and parts", "a", &s_bc, 0, 0,
		  { "X-Bar: 1", "X-Foo: abc" }, {}, 0, false },
		{ "neither", NULL, NULL, 0, 0,
		  { "X-Bar: 1", "X-Foo: " }, {}, 0, false },
		{ "tab, validating", NULL, &s_tab, 1, 0,
		  { "X-Bar: 1", "X-Foo: a\tb" }, {}, 0, false },
		{ "cr, validating", NULL, &s_cr, 1, 0,
		  { "X-Foo: old1", "X-Bar: 1", "X-Foo: old2" },
		  { { SLT_QCL_Error, "Bad header X-Foo: a\rb" } },
		  QCL_RET_FAIL, false },
		{ "tab", NULL, &s_tab, 0, 0,
		  { "X-Bar: 1", "X-Foo: a\tb" }, {}, 0, false },
		{ "cr", NULL, &s_cr, 0, 0,
		  { "X-Bar: 1", "X-Foo: a\rb" }, {}, 0, false },
		// "X-Foo: " and eight bytes and the NUL: sixteen.
		{ "exact fit", NULL, &s_8, 0, 16,
		  { "X-Bar: 1", "X-Foo: 12345678" }, {}, 0, false },
		{ "one byte short", NULL, &s_9, 0, 16,
		  { "X-Foo: old1", "X-Bar: 1", "X-Foo: old2" },
		  { { SLT_LostHeader, "X-Foo:" } }, 0, true },
		{ "prefix alone too long", "123456789", NULL, 0, 16,
		  { "X-Foo: old1", "X-Bar: 1", "X-Foo: old2" },
		  { { SLT_LostHeader, "X-Foo:" } }, 0, true },
		{ "prefix alone fits", "12345678", NULL, 0, 16,
		  { "X-Bar: 1", "X-Foo: 12345678" }, {}, 0, false },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// A row may follow one that overflowed and still expect no overflow, so each starts from
		// an emptied workspace and a message set up anew.
		WS_Rollback(ws, 0);
		http_Teardown(req->hp);
		HTTP_Setup(req->hp, ws, env.req->qsl, SLT_ReqMethod);
		// Two old values with another header between them: a successful set must remove both and
		// append the new one last, while a refused set must keep all three in order.
		http_SetHeader(req->hp, "X-Foo: old1");
		http_SetHeader(req->hp, "X-Bar: 1");
		http_SetHeader(req->hp, "X-Foo: old2");
		env.req->qsl->wlp = env.req->qsl->wlb;
		set_validate(r.validate);
		// Comes after the rest of the row's setup, so nothing but the call under test draws on the
		// measured bytes.
		if (r.free != 0)
			leave_free(r.free);
		uintptr_t snap = WS_Snapshot(ws);
		struct qrt_ctx c = ctx();
		QRT_SetHdr(&c, &hdr_xfoo, r.pfx, r.s);
		EXPECT_EQ(r.after, values());
		// The message logs its own changes; these are the runtime's.
		std::vector<qrt_logrec> recs;
		for (const qrt_logrec &l : qrt_buffered(env.req->qsl))
			if (l.tag == SLT_QCL_Error || l.tag == SLT_LostHeader)
				recs.push_back(l);
		EXPECT_EQ(r.recs, recs);
		EXPECT_EQ(r.handling, c.qpi->handling);
		EXPECT_EQ(r.overflow, WS_Overflowed(ws) != 0);
		// The branch follows the expected result. A refused row also ends in an "X-Foo: " line, so
		// the handling must be looked at too. Overflowing rows get neither workspace check.
		if (!r.after.empty() && r.after.back().rfind("X-Foo: ", 0) == 0 &&
		    r.handling == 0 && !r.overflow) {
			// The line lies on the workspace, kept with its NUL.
			EXPECT_TRUE(WS_Allocated(ws,
			    req->hp->hd[req->hp->nhd - 1].b, -1));
		} else if (!r.overflow) {
			// A value refused for its characters must leave no workspace in use.
			EXPECT_EQ(snap, WS_Snapshot(ws));
		}
	}
	set_validate(0);
}

TEST_F(Hdr, GetUnsetAndSelect)
{
	struct qrt_ctx c = ctx();
	qrt_http beresp(env.bo->ws, env.bo->qsl, SLT_BerespMethod);

	http_SetHeader(req->hp, "X-Foo:   spaced");
	// The blanks after the colon are not part of the value.
	EXPECT_STREQ("spaced", QRT_GetHdr(&c, &hdr_xfoo));
	QRT_UnsetHdr(&c, &hdr_xfoo);
	// An absent header reads as NULL, which callers can tell from a header with no text.
	EXPECT_EQ(nullptr, QRT_GetHdr(&c, &hdr_xfoo));

	c.http_beresp = beresp.hp;
	const struct gethdr_s be = { HDR_BERESP, xfoo };
	http_SetHeader(beresp.hp, "X-Foo: be");
	EXPECT_STREQ("be", QRT_GetHdr(&c, &be));

	EXPECT_EQ(req->hp, QRT_selecthttp(&c, HDR_REQ));
	EXPECT_EQ(beresp.hp, QRT_selecthttp(&c, HDR_BERESP));
	EXPECT_EQ(nullptr, QRT_selecthttp(&c, HDR_OBJ));
	EXPECT_EQ(nullptr, QRT_selecthttp(&c, HDR_RESP));
	// The death test runs in a child process, so the abort leaves this test's state alone.
	EXPECT_DEATH((void)QRT_selecthttp(&c, static_cast<enum gethdr_e>(6)),
	    "QRT_selecthttp 'where' invalid");
	// Stored headers never change.
	const struct gethdr_s obj = { HDR_OBJ, xfoo };
	EXPECT_DEATH(QRT_UnsetHdr(&c, &obj), "");
}

TEST_F(Hdr, ObjHeaderFromAPackedHead)
{
	qrt_http stored(ws, env.req->qsl, SLT_RespMethod);
	struct objcore oc;

	http_PutResponse(stored.hp, "HTTP/1.1", 200, "OK");
	http_SetHeader(stored.hp, "X-Foo: from the object");
	http_SetHeader(stored.hp, "X-Other: 1");
	// The buffer gets its size before its address is taken, since a later resize could move it.
	packed.resize(http_EstimateWS(stored.hp, 0));
	HTTP_Encode(stored.hp, packed.data(), (unsigned)packed.size(), 0);
	// A zeroed object with just its magic is enough, because the header bytes come from the
	// wrapper.
	memset(&oc, 0, sizeof oc);
	oc.magic = OBJCORE_MAGIC;
	env.req->objcore = &oc;

	struct qrt_ctx c = ctx();
	const struct gethdr_s obj = { HDR_OBJ, xfoo };
	EXPECT_STREQ("from the object", QRT_GetHdr(&c, &obj));
	const struct gethdr_s none = { HDR_OBJ, "\006X-Bar:" };
	EXPECT_EQ(nullptr, QRT_GetHdr(&c, &none));
	// The object is a local of this test, so the request must not keep pointing at it during
	// teardown.
	env.req->objcore = NULL;
	packed.clear();
}

TEST_F(Hdr, ValidHdr)
{
	struct qrt_ctx c = ctx();
	struct row {
		std::vector<const char *>	parts;
		unsigned			valid;
	} rows[] = {
		{ {}, 1 },
		{ { "plain", NULL, "" }, 1 },
		{ { "tab\there" }, 1 },
		{ { "ok", "cr\r" }, 0 },
		{ { "\x7f" }, 0 },
		{ { "\x01" }, 0 },
		{ { "\x80\xff high bytes" }, 1 },
	};
	for (const row &r : rows) {
		// An empty row gives a count of zero, so its possibly null data pointer is not to be read.
		// The cast only fits the struct's pointer type.
		struct strands s = { (int)r.parts.size(),
		    const_cast<const char **>(r.parts.data()) };
		EXPECT_EQ(r.valid, QRT_ValidHdr(&c, &s));
	}
}

}  // namespace
