// A bed for tests of delivery processors over stored objects: a session of
// a request pool, a worker with a workspace, a transport that does nothing,
// and private objects stored from bytes in pieces of a chosen size.
#ifndef DELIVER_BED_H
#define DELIVER_BED_H

#include <string.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "qobj.h"
#include "qses.h"
#include "qstv.h"
#include "qws.h"

#include "support/reqproc_env.h"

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
};

#endif /* DELIVER_BED_H */
