// Test bed for request processing: the worker's log, locks, objects and
// Transient store (once per process), a worker with counters, a pool whose
// memory pools hand out real requests and sessions, objects holding given
// bodies, and the records a log buffer holds.
#ifndef REQPROC_ENV_H
#define REQPROC_ENV_H

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qas.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qobj.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qwrk.h"
#include "qxid.h"

#include "cache/cache_pool.h"

#include "qsl_env.h"
#include "obj_env.h"

static inline void
rp_init(void)
{
	static bool done;
	struct params *p;

	if (done)
		return;
	done = true;
	signal(SIGPIPE, SIG_IGN);
	objenv_init();
	p = &qsl_test_params;
	qsl_test_http_params(p);
	// Debug records carry the processor pushes; the accounting of the
	// chains is off by default.
	for (unsigned t : { SLT_Debug, SLT_QdpAcct, SLT_QfpAcct })
		p->qsl_mask[t >> 3] &= (uint8_t)~(0x80U >> (t & 7));
	Lck_New(&qxid_lock, lck_qxid);
	HTTP_Init();
	stv_transient = objenv_store("malloc", "Transient", {});
}

static inline void
rp_debug(unsigned bit, bool on)
{
	uint8_t m = (uint8_t)(0x80U >> (bit & 7));

	if (on)
		qsl_test_params.debug_bits[bit >> 3] |= m;
	else
		qsl_test_params.debug_bits[bit >> 3] &= (uint8_t)~m;
}

// The texts of the records of one tag in a log buffer, in order.
static inline std::vector<std::string>
rp_texts(const struct qsl_log *qsl, enum QSL_tag_e tag)
{
	std::vector<std::string> v;

	for (const uint32_t *p = qsl->wlb; p < qsl->wlp;
	    p += QSL_WORDS(QSL_LEN(p)))
		if (QSL_TAG(p) == tag)
			v.push_back(QSL_DATA(p));
	return (v);
}

static inline void
rp_clear(struct qsl_log *qsl)
{
	qsl->wlp = qsl->wlb;
	qsl->wlr = 0;
}

// A finished private object in Transient holding the body in pieces of at
// most `piece` bytes.
static inline struct objcore *
rp_object(struct worker *wrk, const std::string &body, size_t piece = 0)
{
	struct objcore *oc = HSH_Private(wrk);
	size_t done = 0;
	uint8_t *p;
	ssize_t sz;

	QCHECK(STV_NewObject(wrk, oc, stv_transient, 0) == 1);
	while (done < body.size()) {
		sz = (ssize_t)(piece ? piece : body.size() - done);
		if (sz > (ssize_t)(body.size() - done))
			sz = (ssize_t)(body.size() - done);
		QCHECK(ObjGetSpace(wrk, oc, &sz, &p) == 1);
		if (piece && sz > (ssize_t)piece)
			sz = (ssize_t)piece;
		if (sz > (ssize_t)(body.size() - done))
			sz = (ssize_t)(body.size() - done);
		memcpy(p, body.data() + done, (size_t)sz);
		done += (size_t)sz;
		ObjExtend(wrk, oc, sz, done == body.size());
	}
	if (body.empty())
		ObjExtend(wrk, oc, 0, 1);
	QCHECK(ObjSetU64(wrk, oc, OA_LEN, body.size()) == 0);
	ObjSetState(wrk, oc, BOS_FINISHED);
	HSH_DerefBoc(wrk, oc);
	return (oc);
}

// A pool with only what sessions and requests use; the memory pools'
// guards read the parameters until they are gone, so those live on.
struct rp_pool {
	struct pool			pp;
	volatile struct poolparam	*par;
	volatile unsigned		*sizes;
	std::string			n;

	explicit rp_pool(const char *name, unsigned req_size = 64 * 1024) :
	    n(name) {
		rp_init();
		memset(&pp, 0, sizeof pp);
		pp.magic = POOL_MAGIC;
		par = new poolparam{ 1, 8, 10. };
		sizes = new unsigned[2]{ 4096, req_size };
		pp.mpl_sess = MPL_New((n + "s").c_str(), par, &sizes[0]);
		pp.mpl_req = MPL_New((n + "r").c_str(), par, &sizes[1]);
	}
	// The guards dismantle the pools on their next pass; the process
	// must not end under them.
	~rp_pool() {
		MPL_Destroy(&pp.mpl_req);
		MPL_Destroy(&pp.mpl_sess);
		bool gone = qsl_test_mpl_gone(n + "r");
		gone = qsl_test_mpl_gone(n + "s") && gone;
		EXPECT_TRUE(gone) << "memory pools of " << n;
		if (gone) {
			delete par;
			delete[] sizes;
		}
	}
	rp_pool(const rp_pool &) = delete;
	rp_pool &operator=(const rp_pool &) = delete;
};

#endif // REQPROC_ENV_H
