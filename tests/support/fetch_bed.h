// Test bed for backend fetches in one process: the worker's pools, critbit
// hash and stores ("s0" and a 1 MiB "tiny", both malloc), a program built by
// hand whose backend methods a test steers, the canned director as its
// default, real sessions and requests, and the log ring read back.
#ifndef FETCH_BED_H
#define FETCH_BED_H

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qbf.h"
#include "qbo.h"
#include "qcl.h"
#include "qfp.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qobj.h"
#include "qpi.h"
#include "qreq.h"
#include "qrt.h"
#include "qsha256.h"
#include "qstv.h"

#include "cache/cache_filter.h"
#include "cache/cache_qcl.h"
#include "qsl_env.h"
#include "canned_director.h"
#include "test_wait.h"
#include "worker_harness.h"

// What the program's backend methods do: a test sets a hook, the default
// is the built-in answer (fetch, deliver, deliver).
struct fb_prog {
	struct QCL_conf		conf;
	struct qcl		qcl;
	char			name[16];
	QCL_BACKEND		dir = nullptr;
	std::function<void(const struct qrt_ctx *)> be_fetch, be_response,
	    be_error;
};
static fb_prog fb;

static void
fb_m_fetch(const struct qrt_ctx *ctx, enum qcl_func_call_e, enum qcl_func_fail_e *)
{
	if (fb.be_fetch)
		fb.be_fetch(ctx);
	if (QRT_handled(ctx) == 0)
		QRT_handling(ctx, QCL_RET_FETCH);
}

static struct stevedore *fb_s0, *fb_tiny;

static void
fb_m_response(const struct qrt_ctx *ctx, enum qcl_func_call_e, enum qcl_func_fail_e *)
{
	// The program stores in s0 unless a test picks another store.
	ctx->bo->storage = fb_s0;
	if (fb.be_response)
		fb.be_response(ctx);
	if (QRT_handled(ctx) == 0)
		QRT_handling(ctx, QCL_RET_DELIVER);
}

static void
fb_m_error(const struct qrt_ctx *ctx, enum qcl_func_call_e, enum qcl_func_fail_e *)
{
	if (fb.be_error)
		fb.be_error(ctx);
	if (QRT_handled(ctx) == 0)
		QRT_handling(ctx, QCL_RET_DELIVER);
}

static struct pool *fb_pool;

// Once per process (every TEST is a process of its own).
static inline void
fb_start(std::vector<std::pair<std::string, std::string>> params = {},
    const char *s0 = "s0=malloc,64m")
{
	whr_opts o;
	struct stevedore *stv = nullptr;

	o.hash = &hcb_slinger;
	o.params = { { "thread_pool_min", "20" },
	    { "thread_pool_max", "400" }, { "qsl_mask", "+Debug,+ExpKill" }, { "qsl_space", "8M" } };
	o.stores = { s0, "tiny=malloc,1m" };
	for (auto &p : params)
		o.params.push_back(p);
	whr_start(o);
	qsl_test_dir = whr_dir;
	cli_thread = pthread_self();
	QCL_Init();
	QCL_QRT_Init();
	HTTP_Init();
	QBO_Init();
	while (STV__iter(&stv)) {
		if (!strcmp(stv->ident, "s0"))
			fb_s0 = stv;
		if (!strcmp(stv->ident, "tiny"))
			fb_tiny = stv;
	}
	QCHECK_NN(fb_s0);
	QCHECK_NN(fb_tiny);
	Lck_Lock(&pool_mtx);
	fb_pool = QTAILQ_FIRST(&pools);
	Lck_Unlock(&pool_mtx);
	QCHECK_NN(fb_pool);

	memset(&fb.conf, 0, sizeof fb.conf);
	fb.conf.magic = QCL_CONF_MAGIC;
	fb.conf.syntax = 41;
	fb.conf.backend_fetch_func = fb_m_fetch;
	fb.conf.backend_response_func = fb_m_response;
	fb.conf.backend_error_func = fb_m_error;
	memset(&fb.qcl, 0, sizeof fb.qcl);
	fb.qcl.magic = QCL_MAGIC;
	fb.qcl.conf = &fb.conf;
	strcpy(fb.name, "boot");
	fb.qcl.loaded_name = fb.name;
	fb.qcl.temp = QCL_TEMP_WARM;
	fb.qcl.busy = 1;
	QTAILQ_INIT(&fb.qcl.director_list);
	QTAILQ_INIT(&fb.qcl.ref_list);
	QTAILQ_INIT(&fb.qcl.filters);

	struct qrt_ctx ctx;
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	ctx.qcl = &fb.qcl;
	ctx.method = QCL_MET_INIT;
	fb.dir = QRT_AddDirector(&ctx, &canned_methods, nullptr, "canned");
	QCHECK_NN(fb.dir);
}

// A worker of the test's own thread, as a pool thread has one.
struct fb_worker {
	struct worker		wrk[1];
	struct worker_priv	wpriv[1];
	struct QSC_main_wrk	stats[1];
	struct wrk_qpi		qpi[1];
	alignas(8) char		aws[8192];
	// What the test itself logs, as a fetch would on its own.
	alignas(8) uint32_t	qslmem[4096];
	struct qsl_log		qsl[1];

	fb_worker() {
		memset(wrk, 0, sizeof wrk);
		memset(wpriv, 0, sizeof wpriv);
		memset(stats, 0, sizeof stats);
		wrk->magic = WORKER_MAGIC;
		wpriv->magic = WORKER_PRIV_MAGIC;
		wrk->wpriv = wpriv;
		wrk->stats = stats;
		wrk->pool = fb_pool;
		WS_Init(wrk->aws, "wrk", aws, sizeof aws);
		QPI_wrk_init(wrk, qpi, sizeof qpi);
		QSL_Setup(qsl, qslmem, sizeof qslmem);
		wrk->qsl = qsl;
	}
	~fb_worker() {
		Pool_Sumstat(wrk);
		HSH_Cleanup(wrk);
	}
	fb_worker(const fb_worker &) = delete;
	fb_worker &operator=(const fb_worker &) = delete;
};

// A client request for a URL, on a session of its own.
struct fb_client {
	struct sess	*sp;
	struct req	*req;

	fb_client(struct worker *wrk, const std::string &url,
	    const std::vector<std::string> &hdrs = {}) {
		QSHA256Context sha;

		sp = SES_New(fb_pool);
		req = Req_New(sp);
		req->wrk = wrk;
		req->qsl->wid = QXID_Get(wrk, QXID_CLIENTMARKER);
		HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
		http_SetH(req->http, HTTP_HDR_METHOD, "GET");
		http_SetH(req->http, HTTP_HDR_URL,
		    static_cast<char *>(WS_Copy(req->ws, url.c_str(), -1)));
		http_SetH(req->http, HTTP_HDR_PROTO, "HTTP/1.1");
		http_SetHeader(req->http, "Host: fetch.test");
		for (auto &h : hdrs)
			http_SetHeader(req->http, static_cast<char *>(
			    WS_Copy(req->ws, h.c_str(), -1)));
		req->req_body_status = BS_NONE;
		req->qcl = &fb.qcl;
		req->director_hint = fb.dir;
		req->t_req = QTIM_real();
		req->d_ttl = -1;
		req->d_grace = -1;
		QSHA256_Init(&sha);
		QSHA256_Update(&sha, url.data(), url.size());
		QSHA256_Final(req->digest, &sha);
	}
	~fb_client() {
		req->qcl = nullptr;
		req->director_hint = nullptr;
		req->wrk = nullptr;
		Req_Release(req);
		SES_Rel(sp);
	}
	// Texts of the request's own records with a tag.
	std::vector<std::string> log(enum QSL_tag_e tag) const {
		std::vector<std::string> v;

		for (const uint32_t *p = req->qsl->wlb; p < req->qsl->wlp;
		    p += QSL_WORDS(QSL_LEN(p)))
			if (QSL_TAG(p) == (unsigned)tag)
				v.push_back(QSL_DATA(p));
		return (v);
	}
	// The fetch transactions this request started, oldest first.
	std::vector<uint64_t> fetches() const {
		std::vector<uint64_t> v;

		for (auto &t : log(SLT_Link))
			v.push_back(strtoull(t.c_str() + 6, nullptr, 10) |
			    QXID_BACKENDMARKER);
		return (v);
	}
	fb_client(const fb_client &) = delete;
	fb_client &operator=(const fb_client &) = delete;
};

// The body of an object, read as a delivery reads it (waiting for a
// streaming one to grow).
static inline std::string
fb_body(struct worker *wrk, struct objcore *oc)
{
	std::string s;

	(void)ObjIterate(wrk, oc, &s, [](void *priv, unsigned, const void *p,
	    ssize_t l) {
		static_cast<std::string *>(priv)->append(
		    static_cast<const char *>(p), (size_t)l);
		return (0);
	}, 0);
	return (s);
}

static inline std::string
fb_canned(size_t n)
{
	std::string s(n, '\0');

	canned_fill(reinterpret_cast<uint8_t *>(s.data()), 0, n);
	return (s);
}

static inline std::string
fb_hdr(struct worker *wrk, struct objcore *oc, hdr_t h)
{
	const char *v = HTTP_GetHdrPack(wrk, oc, h);

	return (v == nullptr ? std::string("<none>") : std::string(v));
}

// The ring once the transaction has ended (its task may still be tidying
// up after the object is finished).
static inline qsl_snap
fb_snap(uint64_t xid)
{
	qtim_mono end = QTIM_mono() + test_wait_cap(60);

	for (;;) {
		qsl_snap s;
		if (!s.get(xid, SLT_End).empty() || QTIM_mono() > end)
			return (s);
		usleep(20000);
	}
}

static inline void
fb_reset(void)
{
	fb.be_fetch = nullptr;
	fb.be_response = nullptr;
	fb.be_error = nullptr;
	canned.on_gethdrs = nullptr;
	__atomic_store_n(&canned.sick, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&canned.hold, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&canned.release, 0, __ATOMIC_RELAXED);
}

#endif // FETCH_BED_H
