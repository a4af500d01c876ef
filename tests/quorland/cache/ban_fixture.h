// Shared set-up of the ban tests: bans with the start-up hold kept (no
// lurker thread), versions published with a stored response head, requests
// with a real URL and headers, bans made and read back, and the counters.
#ifndef BAN_FIXTURE_H
#define BAN_FIXTURE_H

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qhttp.h"
#include "qsb.h"
#include "qsc.h"

#include "../../hash/hsh_fixture.h"
#include "../../qcl/qrt_http.h"
#include "cache/cache_ban.h"

// Once per process: the store, a hash back-end and bans, with the start-up
// hold kept.
static inline struct stevedore *
ban_env(void)
{
	static struct stevedore *stv;

	if (stv != nullptr)
		return (stv);
	stv = hsh_env(&hsl_slinger);
	HTTP_Init();
	qsl_test_params.ban_dups = 1;
	qsl_test_params.ban_lurker_age = 0;
	qsl_test_params.ban_lurker_batch = 1000;
	qsl_test_params.ban_lurker_sleep = 0.01;
	qsl_test_params.ban_lurker_holdoff = 0.01;
	qsl_test_params.ban_cutoff = 0;
	return (stv);
}

static inline uint64_t
ban_counter(uint64_t *c)
{
	return (__atomic_load_n(c, __ATOMIC_RELAXED));
}

// Builds and commits one ban from words (triples and "&&"); returns the
// error text or "".
static inline std::string
ban_add(const std::vector<std::string> &w)
{
	struct ban_proto *bp = BAN_Build();
	const char *err = nullptr;

	QCHECK_NN(bp);
	for (size_t u = 0; u + 2 < w.size() && err == nullptr; u += 4)
		err = BAN_AddTest(bp, w[u].c_str(), w[u + 1].c_str(),
		    w[u + 2].c_str());
	if (err == nullptr)
		err = BAN_Commit(bp);
	if (err == nullptr)
		return ("");
	std::string r = err;
	BAN_Abandon(bp);
	return (r);
}

// Commits a ban that must be accepted; returns it (the newest).
static inline struct ban *
ban_must(const std::vector<std::string> &w)
{
	std::string e = ban_add(w);

	QCHECK(e.empty());
	return (ban_start_load());
}

// A ban's tests as ban.list shows them.
static inline std::string
ban_text(const struct ban *b)
{
	struct qsb *sb = QSB_new_auto();

	ban_render(sb, b->spec, b->tests_len, 0);
	QCHECK_Z(QSB_finish(sb));
	std::string r = QSB_data(sb);
	QSB_destroy(&sb);
	return (r);
}

// Completes every ban so far and lets a lurker pass free all it can:
// each test starts with the newest ban alone holding objects.
static inline void
ban_settle(struct worker *wrk)
{
	struct ban *b;

	Lck_Lock(&ban_mtx);
	QTAILQ_FOREACH(b, &ban_head, list)
		ban_mark_completed(b);
	Lck_Unlock(&ban_mtx);
	ban_cleantail(nullptr);
	(void)wrk;
}

// Drops a version a test made, killed (by a ban or here) or not.
static inline void
ban_drop(struct worker *wrk, struct objcore **ocp)
{
	if (!(oc_flags(*ocp) & OC_F_DYING))
		HSH_Kill(*ocp);
	hsh_exp_settle(wrk);
	(void)HSH_DerefObjCore(wrk, ocp, 0);
}

// A request as the lookup gets it, with a real URL and headers.
struct ban_req : hsh_req {
	alignas(8) char		mem[8192];
	struct ws		ws[1];
	std::unique_ptr<qrt_http> h;

	ban_req(struct worker *wrk, unsigned digest, qtim_real t,
	    const char *url, const std::vector<std::string> &hdrs = {})
	    : hsh_req(wrk, digest, t) {
		WS_Init(ws, "req", mem, sizeof mem);
		req->qsl->wid.qxid |= QXID_CLIENTMARKER;
		h = std::make_unique<qrt_http>(ws, req->qsl, SLT_ReqMethod);
		http_SetH(h->hp, HTTP_HDR_METHOD, "GET");
		http_SetH(h->hp, HTTP_HDR_URL, url);
		http_SetH(h->hp, HTTP_HDR_PROTO, "HTTP/1.1");
		// The record keeps pointers: the texts live on the
		// workspace.
		for (auto &x : hdrs)
			http_SetHeader(h->hp, static_cast<const char *>(
			    WS_Copy(ws, x.c_str(), -1)));
		req->http = h->hp;
	}
	void url(const char *u) {
		http_SetH(h->hp, HTTP_HDR_URL, u);
	}
};

// Stores a response head on a busy core as a fetch stores it.
static inline void
ban_store_head(struct worker *wrk, struct objcore *oc, uint16_t status,
    const std::vector<std::string> &hdrs)
{
	alignas(8) static char mem[8192];
	struct ws ws[1];

	WS_Init(ws, "hd", mem, sizeof mem);
	qrt_http h(ws, wrk->qsl, SLT_BerespMethod);
	http_PutResponse(h.hp, "HTTP/1.1", status, "Reason");
	for (auto &x : hdrs)
		http_SetHeader(h.hp, static_cast<const char *>(
		    WS_Copy(ws, x.c_str(), -1)));
	unsigned len = http_EstimateWS(h.hp, HDRFLG_OBJ_INSERT);
	void *p = ObjSetAttr(wrk, oc, OA_HEADERS, len, nullptr);
	QCHECK_NN(p);
	HTTP_Encode(h.hp, static_cast<uint8_t *>(p), len, HDRFLG_OBJ_INSERT);
}

// A published version with a stored head on the request's digest; the
// maker's reference stays with the caller.
static inline struct objcore *
ban_obj(struct worker *wrk, struct req *req, struct stevedore *stv,
    uint16_t status, const std::vector<std::string> &hdrs, uint64_t xid,
    qtim_real t_origin = 0, float ttl = 3600, float grace = 10,
    float keep = 0)
{
	hsh_spec sp;

	// Fresh for a lookup at the real time unless told otherwise.
	sp.t_origin = t_origin != 0 ? t_origin : QTIM_real();
	sp.ttl = ttl;
	sp.grace = grace;
	sp.keep = keep;
	sp.xid = xid;
	sp.busy = true;
	struct objcore *oc = hsh_make(wrk, req, stv, sp);
	ban_store_head(wrk, oc, status, hdrs);
	QCHECK(ObjSetU64(wrk, oc, OA_LEN, 0) == 0);
	hsh_publish(wrk, oc);
	return (oc);
}

#endif // BAN_FIXTURE_H
