// Shared set-up of the lookup tests: a malloc store, a hash back-end, a
// worker with a workspace, requests as the request state machine hands
// them to the lookup, and versions made the way a fetch makes them (a
// lookup's busy core, storage, attributes, publication).
#ifndef HSH_FIXTURE_H
#define HSH_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qexp.h"
#include "qhsh.h"
#include "qobj.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qwrk.h"
#include "qws.h"

#include "obj_env.h"
#include "cache/cache_expire.h"
#include "cache/cache_pool.h"

// Set before hsh_env for the expiry thread as the worker runs it.
static bool hsh_exp_thread;

// Once per process: parameters, the store and the back-end.
static inline struct stevedore *
hsh_env(const struct hash_slinger *hs)
{
	static struct stevedore *stv;

	if (stv != nullptr)
		return (stv);
	// Lookups must see versions whose time has passed: expiry runs only
	// when a test runs it, unless the test asked for the thread.
	if (!hsh_exp_thread)
		exp_no_thread = 1;
	objenv_exp_later = true;
	objenv_init();
	cache_param = &qsl_test_params;
	qsl_test_params.fetch_chunksize = 16 * 1024;
	qsl_test_params.fetch_maxchunksize = 256 * 1024 * 1024;
	qsl_test_params.nuke_limit = 50;
	qsl_test_params.rush_exponent = 3;
	qsl_test_params.critbit_cooloff = 180;
	stv = objenv_store("malloc", "s0", {"256m"});
	// Purges count themselves under the statistics lock.
	if (wstat_mtx.priv == nullptr)
		Lck_New(&wstat_mtx, lck_wstat);
	// Hashed strings and debug records are masked by default.
	for (unsigned t : { (unsigned)SLT_Hash, (unsigned)SLT_Debug })
		qsl_test_params.qsl_mask[t >> 3] &= (uint8_t)~(0x80U >> (t & 7));
	if (hsh_exp_thread) {
		unsigned t = (unsigned)SLT_ExpKill;
		qsl_test_params.qsl_mask[t >> 3] &= (uint8_t)~(0x80U >> (t & 7));
	}
	// The parameters are final: the expiry thread may read them.
	EXP_Init();
	if (hs != nullptr)
		HSH_Init(hs);
	return (stv);
}

// A worker as a thread has it, with a workspace and as the thread's own.
struct hsh_wrk : objenv_wrk {
	std::vector<uint64_t>	wsmem;

	explicit hsh_wrk(unsigned wslen = 4096) {
		wsmem.assign(wslen / 8, 0);
		WS_Init(wrk->aws, "wrk", wsmem.data(), wslen);
		THR_SetWorker(wrk);
	}
	~hsh_wrk() {
		HSH_Cleanup(wrk);
	}
};

// A request as the state machine hands it to the lookup: a worker, a
// digest, a log buffer, no limits on ttl and grace.
struct hsh_req {
	struct req		req[1];
	std::vector<uint32_t>	qslmem;
	char			http_dummy[8];

	hsh_req(struct worker *wrk, unsigned digest_id, qtim_real t_req) {
		memset(req, 0, sizeof req);
		req->magic = REQ_MAGIC;
		req->wrk = wrk;
		// The lookup only needs the request's headers to exist; Vary
		// matching, which reads them, is the test's own.
		req->http = reinterpret_cast<struct http *>(http_dummy);
		req->t_req = t_req;
		req->d_ttl = -1;
		req->d_grace = -1;
		set_digest(digest_id);
		qslmem.assign(4096, 0);
		QSL_Setup(req->qsl, qslmem.data(), qslmem.size() * 4);
		req->qsl->wid.qxid = 1000 + digest_id;
	}
	hsh_req(const hsh_req &) = delete;
	hsh_req &operator=(const hsh_req &) = delete;

	void set_digest(unsigned id) {
		memset(req->digest, 0, sizeof req->digest);
		memcpy(req->digest, &id, sizeof id);
		req->digest[31] = 0x5a;
	}

	// The texts of this request's buffered records with the tag.
	std::vector<std::string> log(enum QSL_tag_e tag) const {
		std::vector<std::string> out;
		const uint32_t *p = req->qsl->wlb;

		while (p < req->qsl->wlp) {
			if (QSL_TAG(p) == (unsigned)tag)
				out.push_back(std::string(QSL_DATA(p)));
			p += QSL_WORDS(QSL_LEN(p));
		}
		return (out);
	}
};

// What a version is made of.
struct hsh_spec {
	qtim_real	t_origin = 0;
	float		ttl = 0;
	float		grace = 0;
	float		keep = 0;
	uint8_t		flags = 0;	// OC_F_HFM, OC_F_HFP
	bool		busy = false;	// left unpublished
	const char	*vary = nullptr;	// stored Vary record
	uint64_t	xid = 0;
	const char	*body = nullptr;
};

// Fills a busy core as a fetch does: storage, attributes and, unless the
// version stays busy, its body and length.
static inline void
hsh_fill(struct worker *wrk, struct objcore *boc, struct stevedore *stv,
    const hsh_spec &sp)
{
	QCHECK(STV_NewObject(wrk, boc, stv, 256) == 1);
	ObjSetXID(wrk, boc, qxid_t{sp.xid});
	boc->t_origin = sp.t_origin;
	boc->ttl = sp.ttl;
	boc->grace = sp.grace;
	boc->keep = sp.keep;
	// A busy version's record is the one its fetch got from the request
	// (the boc frees it); a published one's is stored.
	if (sp.vary != nullptr && sp.busy)
		boc->boc->vary = reinterpret_cast<uint8_t *>(strdup(sp.vary));
	else if (sp.vary != nullptr)
		QCHECK(ObjSetAttr(wrk, boc, OA_VARY, (ssize_t)strlen(sp.vary) + 1,
		    sp.vary) != nullptr);
	if (sp.flags)
		oc_flags_set(boc, sp.flags);
	if (sp.busy)
		return;
	size_t len = sp.body != nullptr ? strlen(sp.body) : 0;
	if (len > 0) {
		uint8_t *ptr;
		ssize_t sz = (ssize_t)len;

		QCHECK(ObjGetSpace(wrk, boc, &sz, &ptr) == 1);
		QCHECK(sz >= (ssize_t)len);
		memcpy(ptr, sp.body, len);
		ObjExtend(wrk, boc, (ssize_t)len, 1);
	}
	QCHECK(ObjSetU64(wrk, boc, OA_LEN, len) == 0);
}

// Publishes a filled core and ends its fetch, as a fetch does.
static inline void
hsh_publish(struct worker *wrk, struct objcore *boc)
{
	HSH_Unbusy(wrk, boc);
	ObjSetState(wrk, boc, BOS_FINISHED);
	HSH_DerefBoc(wrk, boc);
}

// A version on the request's head, made as a fetch makes it: the lookup's
// busy core (hash_always_miss), filled and, unless busy, published.
// Returns the core with the maker's reference, which the caller drops.
static inline struct objcore *
hsh_make(struct worker *wrk, struct req *req, struct stevedore *stv,
    const hsh_spec &sp)
{
	struct objcore *oc, *boc;
	struct worker *was = req->wrk;
	unsigned am = req->hash_always_miss;

	req->wrk = wrk;
	req->hash_always_miss = 1;
	QCHECK(HSH_Lookup(req, &oc, &boc) == HSH_MISS);
	req->hash_always_miss = am;
	req->wrk = was;
	QCHECK(oc == nullptr);
	QCHECK_NN(boc);
	hsh_fill(wrk, boc, stv, sp);
	if (!sp.busy)
		hsh_publish(wrk, boc);
	return (boc);
}

// The body of a core, read as a delivery reads it.
static inline int
hsh_collect(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	(void)flags;
	if (len > 0)
		static_cast<std::string *>(priv)->append(
		    static_cast<const char *>(ptr), (size_t)len);
	return (0);
}

static inline std::string
hsh_body(struct worker *wrk, struct objcore *oc)
{
	std::string s;

	QCHECK(ObjIterate(wrk, oc, &s, hsh_collect, 0) == 0);
	return (s);
}

// Sets or clears a debug bit of the live parameters.
static inline void
hsh_debug(unsigned no, bool on)
{
	uint8_t *p = &qsl_test_params.debug_bits[no >> 3];

	if (on)
		*p |= (uint8_t)(0x80U >> (no & 7));
	else
		*p &= (uint8_t)~(0x80U >> (no & 7));
}

// The last version on a head's list (busy ones are appended).
static inline struct objcore *
hsh_last(struct objhead *oh)
{
	struct objcore *oc, *last = nullptr;

	QTAILQ_FOREACH(oc, &oh->objcs, hsh_list)
		last = oc;
	return (last);
}

// Applies what waits in expiry's inbox, as its thread would; expires
// nothing.
static inline void
hsh_exp_settle(struct worker *wrk)
{
	if (!hsh_exp_thread)
		while (exp_pass_inbox(wrk))
			(void)0;
}

// Drops a version the maker still holds: out of expiry first.
static inline void
hsh_drop(struct worker *wrk, struct objcore **ocp)
{
	if (!(oc_flags(*ocp) & OC_F_BUSY)) {
		HSH_Kill(*ocp);
		hsh_exp_settle(wrk);
	}
	(void)HSH_DerefObjCore(wrk, ocp, 0);
}

// The head of a request's digest as the back-end holds it, or null; takes
// no reference.
static inline struct objhead *
hsh_head_of(struct worker *wrk, const struct hash_slinger *hs,
    const uint8_t *digest)
{
	struct objhead *oh = hs->lookup(wrk, digest, nullptr);

	if (oh == nullptr)
		return (nullptr);
	// Give back the reference the look took.
	QCHECK(hs->deref(wrk, oh) != 0);
	return (oh);
}

#endif // HSH_FIXTURE_H
