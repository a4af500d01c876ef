// A bed for tests of delivery processors over stored objects: a session of
// a request pool, a worker with a workspace, a transport that does nothing,
// private objects stored from bytes in pieces of a chosen size, and one
// delivery of such an object through a processor into a recording sink.
#ifndef DELIVER_BED_H
#define DELIVER_BED_H

#include <string.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "qcl.h"
#include "qdp.h"
#include "qhsh.h"
#include "qobj.h"
#include "qrt.h"
#include "qses.h"
#include "qstv.h"
#include "qws.h"

#include "support/qdp_sink.h"
#include "support/reqproc_env.h"

// What the client side of one delivery saw.
struct bed_delivery {
	intmax_t	resp_len;
	bool		ce_gone;
	int		deliver;
};

class DeliverBed : public ::testing::Test {
protected:
	rp_pool			pool{"dlv", 256 * 1024};
	objenv_wrk		ew;
	struct transport	xport;
	struct sess		*sp = nullptr;
	alignas(8) char		awsmem[16 * 1024];

	void SetUp() override {
		rp_init();
		memset(&xport, 0, sizeof xport);
		xport.magic = TRANSPORT_MAGIC;
		xport.name = "test";
		WS_Init(ew.wrk->aws, "wrk", awsmem, sizeof awsmem);
		sp = SES_New(&pool.pp);
	}
	void TearDown() override {
		sp->fd = -1;
		SES_Rel(sp);
	}

	// A private object in Transient holding bytes, extended in pieces of
	// `piece` bytes (0: as much as the store gives at a time), the last
	// one final; its state and attributes are the caller's to set.
	struct objcore *store(const std::string &bytes, size_t piece = 0) {
		struct objcore *oc = HSH_Private(ew.wrk);
		size_t done = 0;

		QCHECK(STV_NewObject(ew.wrk, oc, stv_transient, 0) == 1);
		while (done < bytes.size()) {
			size_t want = std::min(piece ? piece : bytes.size(),
			    bytes.size() - done);
			ssize_t sz = (ssize_t)want;
			uint8_t *p;
			QCHECK(ObjGetSpace(ew.wrk, oc, &sz, &p) == 1);
			sz = std::min(sz, (ssize_t)want);
			memcpy(p, bytes.data() + done, (size_t)sz);
			done += (size_t)sz;
			ObjExtend(ew.wrk, oc, sz, done == bytes.size());
		}
		return (oc);
	}

	// A stored gzip member: OA_GZIPBITS holding the plain length given
	// (0: left open) and OA_LEN the member's; the state is the caller's.
	struct objcore *store_gzip(const std::string &member,
	    uint64_t len_field, size_t piece = 0) {
		struct objcore *oc = store(member, piece);
		uint8_t *b = static_cast<uint8_t *>(ObjSetAttr(ew.wrk, oc,
		    OA_GZIPBITS, 32, NULL));

		QCHECK(b != NULL);
		memset(b, 0, 32);
		for (int i = 0; i < 8; i++)
			b[31 - i] = (uint8_t)(len_field >> (8 * i));
		QCHECK(ObjSetU64(ew.wrk, oc, OA_LEN, member.size()) == 0);
		return (oc);
	}

	// One delivery of oc to s, through `first` when given, for a 200
	// of the object's stored length, "Content-Encoding: gzip" when
	// ce_gzip. An object whose boc is still held is finished once the
	// chain is set up, and its boc let go. The worker's log is cleared
	// first and left for the caller to read; oc stays the caller's.
	bed_delivery deliver(struct objcore *oc, const struct qdp *first,
	    sink &s, bool ce_gzip) {
		struct req *req = Req_New(sp);
		struct qrt_ctx ctx;
		bed_delivery d{};

		req->wrk = ew.wrk;
		req->transport = &xport;
		req->qsl->wid.qxid = 1001 | QXID_CLIENTMARKER;
		HTTP_Setup(req->resp, req->ws, req->qsl, SLT_RespMethod);
		http_PutResponse(req->resp, "HTTP/1.1", 200, NULL);
		if (ce_gzip)
			http_SetHeader(req->resp, "Content-Encoding: gzip");
		req->resp_len = (intmax_t)ObjGetLen(ew.wrk, oc);
		req->objcore = oc;
		rp_clear(ew.qsl);
		QDP_Init(req->qdc, ew.wrk, ew.qsl, req);
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Req2Ctx(&ctx, req);
		if (first != NULL) {
			EXPECT_EQ(0, QDP_Push(&ctx, req->qdc, req->ws, first,
			    NULL));
		}
		EXPECT_EQ(0, QDP_Push(&ctx, req->qdc, req->ws, &sink_qdp,
		    &s));
		d.resp_len = req->resp_len;
		d.ce_gone = !http_GetHdr(req->resp, H_Content_Encoding, NULL);
		if (oc->boc != NULL) {
			if (oc->boc->state < BOS_FINISHED)
				ObjSetState(ew.wrk, oc, BOS_FINISHED);
			HSH_DerefBoc(ew.wrk, oc);
		}
		d.deliver = QDP_DeliverObj(req->qdc, oc);
		(void)QDP_Close(req->qdc, oc, NULL);
		req->objcore = nullptr;
		req->wrk = nullptr;
		req->acct = {};
		Req_Release(req);
		return (d);
	}
};

#endif /* DELIVER_BED_H */
