// The variables of the object a request is served: a version found by the
// hash lookup (its hits counted by each lookup) and a private one of a
// pass, read as compiled code reads them.
#include <string.h>

#include <gtest/gtest.h>

#include "qhttp.h"
#include "qrt.h"
#include "qrt_vars.h"

#include "support/hsh_fixture.h"
#include "support/heap_count.h"
#include "support/qcl/qrt_http.h"

namespace {

class ObjVars : public ::testing::Test {
protected:
	struct stevedore *stv = hsh_env(&hsl_slinger);
	hsh_wrk w;
	alignas(8) char mem[4096];
	struct ws ws[1];

	// Stores a response head as a fetch stores it.
	void store_head(struct objcore *oc, const char *proto,
	    uint16_t status, const char *reason) {
		WS_Init(ws, "hd", mem, sizeof mem);
		qrt_http h(ws, w.wrk->qsl, SLT_BerespMethod);
		http_PutResponse(h.hp, proto, status, reason);
		http_SetHeader(h.hp, "X-Stored: yes");
		unsigned len = http_EstimateWS(h.hp, HDRFLG_OBJ_INSERT);
		void *p = ObjSetAttr(w.wrk, oc, OA_HEADERS, len, nullptr);
		ASSERT_NE(nullptr, p);
		HTTP_Encode(h.hp, static_cast<uint8_t *>(p), len,
		    HDRFLG_OBJ_INSERT);
	}

	static struct qrt_ctx ctx_of(struct req *req, qtim_real now) {
		struct qrt_ctx c;

		memset(&c, 0, sizeof c);
		c.magic = QRT_CTX_MAGIC;
		c.req = req;
		c.now = now;
		return (c);
	}
};

TEST_F(ObjVars, AHitReadsItsVersion)
{
	hsh_req r(w.wrk, 31, 1000.0);
	hsh_spec sp;
	sp.t_origin = 990;
	sp.ttl = 120;
	sp.grace = 10;
	sp.keep = 30;
	sp.busy = true;
	struct objcore *made = hsh_make(w.wrk, r.req, stv, sp);
	store_head(made, "HTTP/1.1", 203, "Partly");
	ASSERT_NE(nullptr, ObjSetAttr(w.wrk, made, OA_ESIDATA, 8,
	    "esi-data"));
	ASSERT_EQ(0, ObjSetU64(w.wrk, made, OA_LEN, 0));
	hsh_publish(w.wrk, made);

	for (int64_t n = 1; n <= 2; n++) {
		SCOPED_TRACE(n);
		struct objcore *oc = nullptr, *boc = nullptr;
		ASSERT_EQ(HSH_HIT, HSH_Lookup(r.req, &oc, &boc));
		ASSERT_EQ(made, oc);
		r.req->objcore = oc;
		struct qrt_ctx c = ctx_of(r.req, 1000.0 + (double)n);

		EXPECT_EQ(n, QRT_r_obj_hits(&c));
		// What is left of the ttl; the age grows with the call's time.
		EXPECT_DOUBLE_EQ(120.0 - (10.0 + (double)n), QRT_r_obj_ttl(&c));
		EXPECT_DOUBLE_EQ(10.0 + (double)n, QRT_r_obj_age(&c));
		EXPECT_DOUBLE_EQ(10.0, QRT_r_obj_grace(&c));
		EXPECT_DOUBLE_EQ(30.0, QRT_r_obj_keep(&c));
		EXPECT_DOUBLE_EQ(990.0, QRT_r_obj_time(&c));
		EXPECT_EQ(203, QRT_r_obj_status(&c));
		EXPECT_STREQ("HTTP/1.1", QRT_r_obj_proto(&c));
		EXPECT_STREQ("Partly", QRT_r_obj_reason(&c));
		EXPECT_EQ(stv, QRT_r_obj_storage(&c));
		EXPECT_TRUE(QRT_r_obj_can_esi(&c));
		EXPECT_FALSE(QRT_r_obj_uncacheable(&c));
		// None of it takes anything from the heap.
		if (HEAP_COUNT_WORKS) {
			EXPECT_EQ(0ul, heap_allocs_of([&] {
				(void)QRT_r_obj_hits(&c);
				(void)QRT_r_obj_ttl(&c);
				(void)QRT_r_obj_age(&c);
				(void)QRT_r_obj_storage(&c);
				(void)QRT_r_obj_can_esi(&c);
				(void)QRT_r_obj_status(&c);
				(void)QRT_r_obj_proto(&c);
				(void)QRT_r_obj_reason(&c);
			}));
		}
		r.req->objcore = nullptr;
		// The maker and the expiry still hold it.
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
	hsh_drop(w.wrk, &made);
}

// A pass delivers a private object: uncacheable, never looked up.
TEST_F(ObjVars, APassIsUncacheable)
{
	hsh_req r(w.wrk, 32, 1000.0);
	struct objcore *oc = objenv_private(w.wrk, stv);
	store_head(oc, "HTTP/1.0", 200, "OK");
	r.req->objcore = oc;
	struct qrt_ctx c = ctx_of(r.req, 1000.0);

	EXPECT_TRUE(QRT_r_obj_uncacheable(&c));
	EXPECT_FALSE(QRT_r_obj_can_esi(&c));
	EXPECT_EQ(0, QRT_r_obj_hits(&c));
	EXPECT_EQ(200, QRT_r_obj_status(&c));
	EXPECT_STREQ("HTTP/1.0", QRT_r_obj_proto(&c));
	r.req->objcore = nullptr;
	EXPECT_EQ(0, HSH_DerefObjCore(w.wrk, &oc, 0));
}

} // namespace
