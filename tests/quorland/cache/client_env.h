// Test bed for client requests run through the request state machine in
// this process: the serving program loaded and active, a hash, Transient
// and a main store, workers as threads have them, and a transport that
// records what the state machine hands it (minimal responses and
// deliveries with their heads and bodies) instead of writing a socket.
#ifndef CLIENT_ENV_H
#define CLIENT_ENV_H

#include <fcntl.h>
#include <math.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qcnt.h"
#include "q1p.h"
#include "qbf.h"
#include "qbo.h"
#include "qdp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qpi.h"
#include "qrb.h"
#include "qreq.h"
#include "qses.h"
#include "qxid.h"

#include "cache/cache_filter.h"

#include "support/hsh_fixture.h"
#include "fetch_double.h"
#include "support/qcl/qcl_env.h"
#include "support/reqproc_env.h"

// The store that objects of a lookup go to (the daemon's round robin).
static struct stevedore *ce_main_store;

extern "C" struct stevedore *
__wrap_STV_next(void)
{
	return (ce_main_store);
}

// Once per process: everything above, and the program "serve" in use.
static inline void
ce_init(void)
{
	static bool done;

	if (done)
		return;
	done = true;
	ce_main_store = hsh_env(&hsl_slinger);
	rp_init();
	qcl_env_init();
	qsl_test_params.max_restarts = 4;
	qsl_test_params.http_range_support = 1;
	qsl_test_params.http_gzip_support = 0;
	qsl_test_params.default_ttl = 120;
	qsl_test_params.default_grace = 10;
	qsl_test_params.vary_notice = 10;
	qsl_test_params.rush_exponent = 3;
	QCL_QRT_Init();
	Q1P_Init();
	QBO_Init();
	QCHECK(qcl_cmd("qcl.load serve " + qcl_fixture_path("serve") +
	    " 1auto").status == 200);
	QCHECK(qcl_cmd("qcl.use serve").status == 200);
}

/*--------------------------------------------------------------------
 * The methods a thread's requests called and what they returned, as
 * "method:return " (the call-ins linked with --wrap).
 */

static thread_local std::string ce_trace;
// A thread that must not allocate records nothing.
static thread_local bool ce_trace_off;
// Called before each of those methods, when set (before threads start).
static void (*ce_hook)(const char *method, struct req *req);

#define CE_TRACE_WRAP(l)						\
extern "C" void __real_QCL_##l##_method(struct qcl *, struct worker *,	\
    struct req *, struct rerazad *, void *);				\
extern "C" void								\
__wrap_QCL_##l##_method(struct qcl *qcl, struct worker *wrk,		\
    struct req *req, struct rerazad *bo, void *specific)		\
{									\
	const char *r;							\
									\
	if (ce_hook != nullptr)						\
		ce_hook(#l, req);					\
	__real_QCL_##l##_method(qcl, wrk, req, bo, specific);		\
	r = QCL_Return_Name(wrk->qpi->handling);			\
	if (!ce_trace_off)						\
		ce_trace += std::string(#l ":") + (r != nullptr ? r : "?") + \
		    " ";						\
}
CE_TRACE_WRAP(recv)
CE_TRACE_WRAP(pipe)
CE_TRACE_WRAP(pass)
CE_TRACE_WRAP(hash)
CE_TRACE_WRAP(purge)
CE_TRACE_WRAP(miss)
CE_TRACE_WRAP(hit)
CE_TRACE_WRAP(deliver)
CE_TRACE_WRAP(synth)
#undef CE_TRACE_WRAP

/*--------------------------------------------------------------------
 * What the transport saw of one request.
 */

struct ce_seen {
	std::vector<unsigned>	minimal;	// statuses, in order
	unsigned		delivered = 0;
	unsigned		status = 0;
	int			sendbody = -1;
	std::string		cl = "-";	// Content-Length sent, "-" none
	std::string		xq;		// X-Quorlan
	std::string		age = "-";
	std::string		body;
	int			minimal_fails = 0;	// this many fail
	bool			gone = false;	// poll says the client left
	bool			quiet = false;	// keep nothing (no heap)
};

static int
ce_sink(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	struct ce_seen *s = static_cast<struct ce_seen *>(*priv);

	(void)qdc;
	(void)act;
	if (s != nullptr && !s->quiet && len > 0)
		s->body.append(static_cast<const char *>(ptr), (size_t)len);
	return (0);
}

static int
ce_sink_fini(struct qdp_ctx *qdc, void **priv)
{
	(void)qdc;
	*priv = nullptr;
	return (0);
}

static const struct qdp ce_sink_qdp = { "ce_sink", nullptr, ce_sink,
    ce_sink_fini, nullptr };

static inline std::string
ce_hdr(const struct http *hp, hdr_t h, const char *none)
{
	const char *v;

	return (http_GetHdr(hp, h, &v) ? std::string(v) : std::string(none));
}

static void
ce_deliver(struct req *req, struct boc *boc, int sendbody)
{
	struct ce_seen *s = static_cast<struct ce_seen *>(req->transport_priv);
	struct qrt_ctx ctx[1];
	static const char xq[] = "\012X-Quorlan:";

	QCHECK_NN(s);
	s->delivered++;
	if (!s->quiet) {
		s->status = http_GetStatus(req->resp);
		s->sendbody = sendbody;
		s->cl = ce_hdr(req->resp, H_Content_Length, "-");
		s->xq = ce_hdr(req->resp, xq, "");
		s->age = ce_hdr(req->resp, H_Age, "-");
	}
	if (sendbody) {
		QINIT_OBJ(ctx, QRT_CTX_MAGIC);
		QCL_Req2Ctx(ctx, req);
		QCHECK_Z(QDP_Push(ctx, req->qdc, req->ws, &ce_sink_qdp, s));
		(void)QDP_DeliverObj(req->qdc, req->objcore);
	}
	req->acct.resp_bodybytes += QDP_Close(req->qdc, req->objcore, boc);
}

static int
ce_minimal(struct req *req, uint16_t status)
{
	struct ce_seen *s = static_cast<struct ce_seen *>(req->transport_priv);

	QCHECK_NN(s);
	s->minimal.push_back(status);
	if (s->minimal_fails > 0) {
		s->minimal_fails--;
		return (-1);
	}
	return (0);
}

static int
ce_poll(struct req *req)
{
	struct ce_seen *s = static_cast<struct ce_seen *>(
	    req->top->topreq->transport_priv);

	return (s != nullptr && s->gone ? -1 : 0);
}

static void
ce_req_fail(struct req *req, const struct stream_close *sc)
{
	(void)req;
	(void)sc;
}

// Requests woken from a waiting list, for whoever runs them again.
struct ce_rushed {
	std::mutex			mtx;
	std::vector<struct req *>	reqs;
};
static ce_rushed ce_rush_q;

static void
ce_reembark(struct worker *wrk, struct req *req)
{
	(void)wrk;
	std::lock_guard<std::mutex> g(ce_rush_q.mtx);
	ce_rush_q.reqs.push_back(req);
}

static struct transport ce_transport = [] {
	struct transport t;
	memset(&t, 0, sizeof t);
	t.magic = TRANSPORT_MAGIC;
	t.number = 99;
	t.name = "ce";
	t.deliver = ce_deliver;
	t.minimal_response = ce_minimal;
	t.poll = ce_poll;
	t.req_fail = ce_req_fail;
	t.reembark = ce_reembark;
	return (t);
}();

/*--------------------------------------------------------------------
 * A worker with its call state, as a worker thread has one.
 */

struct ce_wrk : hsh_wrk {
	struct wrk_qpi	qpi;

	ce_wrk() : hsh_wrk(16384) {
		QPI_wrk_init(wrk, &qpi, sizeof qpi);
		wrk->stats = stats;
	}
	~ce_wrk() {
		if (wpriv->qcl != nullptr)
			QCL_Rel(&wpriv->qcl);
	}
};

/*--------------------------------------------------------------------
 * A client: a session with a request, reused transaction after
 * transaction as a connection reuses it.
 */

static struct listen_sock *
ce_listen_sock(void)
{
	static struct listen_sock ls;

	if (ls.magic == 0) {
		ls.magic = LISTEN_SOCK_MAGIC;
		ls.name = "a0";
		ls.endpoint = const_cast<char *>("127.0.0.1:0");
	}
	return (&ls);
}

struct ce_client {
	struct sess	*sp;
	struct req	*req;
	ce_seen		seen;

	explicit ce_client(rp_pool &pool) {
		sp = SES_New(&pool.pp);
		QCHECK_NN(sp);
		// Something a pipe can close.
		sp->fd = open("/dev/null", O_RDWR);
		QCHECK(sp->fd > 0);
		sp->t_idle = QTIM_real();
		sp->listen_sock = ce_listen_sock();
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_IP, "127.0.0.1") == 1);
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_PORT, "4711") == 1);
		req = Req_New(sp);
		req->transport = &ce_transport;
		req->transport_priv = &seen;
	}
	~ce_client() {
		Req_Release(req);
		if (sp->fd > 0)
			(void)close(sp->fd);
		sp->fd = -1;
		SES_Rel(sp);
	}
	ce_client(const ce_client &) = delete;
	ce_client &operator=(const ce_client &) = delete;

	// A head as a transport hands it over: "METHOD URL PROTO" and header
	// lines, each "Name: value".
	void head(struct worker *wrk, const std::string &method,
	    const std::string &url, const std::vector<std::string> &hdrs,
	    const char *proto = "HTTP/1.1") {
		qtim_real now = QTIM_real();

		seen = ce_seen{};
		WS_Rollback(req->ws, 0);
		req->qsl->wid = QXID_Get(wrk, QXID_CLIENTMARKER);
		QSLb(req->qsl, SLT_Begin, "req 1 rxreq");
		req->t_first = req->t_prev = req->t_req = now;
		HTTP_Setup(req->http, req->ws, req->qsl, SLT_ReqMethod);
		http_SetH(req->http, HTTP_HDR_METHOD, dup(method));
		http_SetH(req->http, HTTP_HDR_URL, dup(url));
		http_SetH(req->http, HTTP_HDR_PROTO, proto);
		for (const std::string &h : hdrs)
			http_SetHeader(req->http, dup(h));
		req->req_body_status = BS_NONE;
		QCL_TaskEnter(req->privs);
		QCL_TaskEnter(req->top->privs);
	}
	const char *dup(const std::string &s) {
		char *p = static_cast<char *>(WS_Copy(req->ws, s.c_str(),
		    (int)s.size() + 1));
		QCHECK_NN(p);
		return (p);
	}

	// Runs the request until it is done or parked.
	enum req_fsm_nxt run(struct worker *wrk) {
		CNT_Embark(wrk, req);
		return (CNT_Request(req));
	}

	// Ends the transaction as the transport does.
	void done(struct worker *wrk) {
		Req_Cleanup(sp, wrk, req);
	}

	// One whole transaction.
	ce_seen &go(struct worker *wrk, const std::string &method,
	    const std::string &url, const std::vector<std::string> &hdrs = {},
	    const char *proto = "HTTP/1.1") {
		head(wrk, method, url, hdrs, proto);
		EXPECT_EQ(REQ_FSM_DONE, run(wrk));
		return (seen);
	}

	std::vector<std::string> log(enum QSL_tag_e t) const {
		return (rp_texts(req->qsl, t));
	}
};

#endif // CLIENT_ENV_H
