// A program, worker, request, fetch and runtime context built by hand for
// the runtime's tests, with the records of the log buffer read back.
#ifndef QRT_ENV_H
#define QRT_ENV_H

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "qbo.h"
#include "qcl.h"
#include "qpi.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_qcl.h"
#include "support/qsl_env.h"

struct qrt_logrec {
	unsigned	tag;
	std::string	text;

	bool operator==(const qrt_logrec &o) const {
		return (tag == o.tag && text == o.text);
	}
};

// Records written into a log buffer and not flushed yet.
static inline std::vector<qrt_logrec>
qrt_buffered(const struct qsl_log *log)
{
	std::vector<qrt_logrec> v;

	for (const uint32_t *p = log->wlb; p < log->wlp;
	    p += QSL_WORDS(QSL_LEN(p))) {
		unsigned len = QSL_LEN(p);
		// The stored length counts the NUL of a text record.
		v.push_back({QSL_TAG(p), std::string(QSL_DATA(p),
		    len > 0 ? strnlen(QSL_DATA(p), len) : 0)});
	}
	return (v);
}

// The message of the call's failure, "" when it did not fail. A failure
// is taken back and the records buffered so far are dropped with it.
static inline std::string
qrt_failure(struct wrk_qpi *qpi, struct qsl_log *log)
{
	if (qpi->handling != QCL_RET_FAIL)
		return ("");
	std::vector<qrt_logrec> v = qrt_buffered(log);
	qpi->handling = 0;
	log->wlp = log->wlb;
	for (const qrt_logrec &l : v)
		if (l.tag == SLT_QCL_Error)
			return (l.text);
	return ("(no message)");
}

static inline std::string
qrt_tagname(unsigned tag)
{
	switch (tag) {
#define QRT_TAGNAME(n, v, f, m)	case v: return (#n);
	QSL_TAGS(QRT_TAGNAME)
#undef QRT_TAGNAME
	default: return ("?");
	}
}

struct qrt_free {
	void operator()(void *p) const { free(p); }
};

// Everything one method call needs, zeroed and with its magics set.
struct qrt_env {
	static constexpr unsigned WSLEN = 8192;

	struct QCL_conf		conf;
	struct qcl		qcl;
	struct worker		wrk;
	struct wrk_qpi		qpi;
	struct QSC_main_wrk	stats;
	struct sess		sp;
	struct reqtop		top;
	struct transport	tp;
	std::unique_ptr<struct req, qrt_free>	req;
	std::unique_ptr<struct rerazad, qrt_free> bo;
	struct http		*http_fake[5];
	alignas(8) char		aws_mem[WSLEN];
	alignas(8) char		req_ws_mem[WSLEN];
	alignas(8) char		bo_ws_mem[WSLEN];
	alignas(8) uint32_t	req_qsl_mem[2048];
	alignas(8) uint32_t	bo_qsl_mem[2048];
	char			name[16];

	qrt_env() {
		qsl_test_init();
		memset(&conf, 0, sizeof conf);
		conf.magic = QCL_CONF_MAGIC;
		conf.syntax = 41;

		memset(&qcl, 0, sizeof qcl);
		qcl.magic = QCL_MAGIC;
		qcl.conf = &conf;
		strcpy(name, "prog");
		qcl.loaded_name = name;

		memset(&wrk, 0, sizeof wrk);
		wrk.magic = WORKER_MAGIC;
		memset(&stats, 0, sizeof stats);
		wrk.stats = &stats;
		WS_Init(wrk.aws, "wrk", aws_mem, WSLEN);
		QPI_wrk_init(&wrk, &qpi, sizeof qpi);

		memset(&sp, 0, sizeof sp);
		sp.magic = SESS_MAGIC;
		memset(&tp, 0, sizeof tp);
		tp.magic = TRANSPORT_MAGIC;

		req.reset(static_cast<struct req *>(calloc(1, sizeof(struct req))));
		req->magic = REQ_MAGIC;
		req->doclose = SC_NULL;
		req->sp = &sp;
		req->wrk = &wrk;
		req->qcl = &qcl;
		req->transport = &tp;
		memset(&top, 0, sizeof top);
		top.magic = REQTOP_MAGIC;
		top.topreq = req.get();
		req->top = &top;
		WS_Init(req->ws, "req", req_ws_mem, WSLEN);
		QSL_Setup(req->qsl, req_qsl_mem, sizeof req_qsl_mem);
		req->t_first = 1000.0;
		req->t_prev = 1001.0;
		// Distinct non-null markers: the context only copies them.
		for (unsigned u = 0; u < 5; u++)
			http_fake[u] = reinterpret_cast<struct http *>(
			    0x1000 * (u + 1));
		req->http = http_fake[0];
		req->resp = http_fake[1];

		bo.reset(static_cast<struct rerazad *>(
		    calloc(1, sizeof(struct rerazad))));
		bo->magic = RERAZAD_MAGIC;
		bo->wrk = &wrk;
		bo->sp = &sp;
		bo->qcl = &qcl;
		WS_Init(bo->ws, "bo", bo_ws_mem, WSLEN);
		QSL_Setup(bo->qsl, bo_qsl_mem, sizeof bo_qsl_mem);
		bo->t_first = 2000.0;
		bo->t_prev = 2002.0;
		bo->bereq = http_fake[2];
		bo->beresp = http_fake[3];
	}

	qrt_env(const qrt_env &) = delete;
	qrt_env &operator=(const qrt_env &) = delete;

	// A context for direct calls: the request's, as the call-in fills it.
	struct qrt_ctx req_ctx() {
		struct qrt_ctx ctx;

		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Req2Ctx(&ctx, req.get());
		return (ctx);
	}
};

#endif /* QRT_ENV_H */
