// Backends of a loaded fixture program: creation and its errors, the host
// header, and fetches against an origin thread on loopback: reuse, the one
// retry on a dead reused connection, byte counters, the connection limit,
// health, PROXY headers and the preamble of a backend reached through
// another.
#include <math.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_env.h"
#include "qbe.h"
#include "qbo.h"
#include "qfp.h"
#include "qtcp.h"
#include "qdi.h"
#include "qhttp.h"
#include "qmpl.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"

#include "cache/cache_backend.h"
#include "cache/cache_pool.h"
#include "support/qcl/qcl_env.h"

namespace {

void
bk_init(void)
{
	static bool done;
	struct params *p;

	if (done)
		return;
	done = true;
	qcl_env_init();
	be_init();
	p = &qsl_test_params;
	qsl_test_http_params(p);
	p->connect_timeout = 10.;
	p->first_byte_timeout = 60.;
	p->between_bytes_timeout = 60.;
	HTTP_Init();
	Lck_New(&qxid_lock, lck_qxid);
	QBO_Init();
	QBP__InitNoThread();
	QBE_InitCfg();
}

// An origin on loopback: every request read as a head (no bodies), and
// answered with an empty 200, or met by a close.
struct origin {
	be_listener		l;
	std::thread		t;
	std::mutex		mtx;
	std::vector<std::string> reqs;		// in arrival order
	std::vector<int>	conn_of;		// connection number of each
	std::vector<std::string> pre;		// bytes before the first head
	// The n-th request of a connection and every later one is met by
	// a close (0: never).
	std::atomic<int>	close_on{0};
	std::atomic<bool>	stop{false};
	std::vector<std::thread> conns;
	std::vector<int>	fds;			// open server ends

	origin() {
		t = std::thread([this] {
			for (int n = 0;; n++) {
				int s = l.accept1();
				if (s < 0 || stop) {
					if (s >= 0)
						close(s);
					break;
				}
				{
					std::lock_guard<std::mutex> lg(mtx);
					fds.push_back(s);
				}
				conns.emplace_back([this, s, n] { serve(s, n); });
			}
		});
	}
	~origin() {
		stop = true;
		// Wake the accept loop.
		be_endpoint e;
		e.ipv4(l.port);
		int fd = QTCP_connect(e.ep.ipv4, 0);
		if (fd >= 0)
			close(fd);
		t.join();
		// Connections still parked in a pool end from this side.
		{
			std::lock_guard<std::mutex> lg(mtx);
			for (int s : fds)
				if (s >= 0)
					(void)shutdown(s, SHUT_RDWR);
		}
		for (auto &c : conns)
			c.join();
	}
	void drop(int s) {
		std::lock_guard<std::mutex> lg(mtx);
		for (int &f : fds)
			if (f == s)
				f = -1;
		close(s);
	}
	void serve(int s, int n) {
		std::string buf;
		char b[4096];
		int k = 0;
		bool first = true;

		for (;;) {
			// Whatever comes before the request line is the
			// preamble (PROXY headers hold blank lines too).
			size_t g, e;
			while ((g = buf.find("GET ")) == std::string::npos ||
			    (e = buf.find("\r\n\r\n", g)) == std::string::npos) {
				ssize_t r = read(s, b, sizeof b);
				if (r <= 0) {
					drop(s);
					return;
				}
				buf.append(b, (size_t)r);
			}
			{
				std::lock_guard<std::mutex> lg(mtx);
				if (first)
					pre.push_back(buf.substr(0, g));
				reqs.push_back(buf.substr(g, e + 4 - g));
				conn_of.push_back(n);
			}
			buf.erase(0, e + 4);
			first = false;
			int c = close_on;
			if (c > 0 && ++k >= c) {
				drop(s);
				return;
			}
			if (c == 0)
				++k;
			static const char ok[] = "HTTP/1.1 200 OK\r\n"
			    "Content-Length: 0\r\n\r\n";
			if (write(s, ok, sizeof ok - 1) != sizeof ok - 1) {
				drop(s);
				return;
			}
		}
	}
	size_t nreq() {
		std::lock_guard<std::mutex> lg(mtx);
		return (reqs.size());
	}
};

// A warm, active fixture program, a session with addresses for PROXY
// headers, and fetch contexts for it.
struct bk_first {
	bk_first() { bk_init(); }
};

class Backend : public ::testing::Test {
protected:
	bk_first		first_;
	struct qcl		*prog = nullptr;
	be_worker		w;
	struct worker_priv	wpriv;
	struct QSC_main_wrk	wstats;
	std::vector<uint8_t>	wsmem = std::vector<uint8_t>(64 * 1024);
	struct pool		*pp = &w.pp;
	volatile struct poolparam *par = nullptr;
	volatile unsigned	*sizes = nullptr;
	struct sess		*sp = nullptr;
	struct req		*req = nullptr;
	std::string		last_msg;

	void SetUp() override {
		memset(&wpriv, 0, sizeof wpriv);
		memset(&wstats, 0, sizeof wstats);
		wpriv.magic = WORKER_PRIV_MAGIC;
		w.wrk.wpriv = &wpriv;
		w.wrk.stats = &wstats;
		WS_Init(w.wrk.aws, "wrk", wsmem.data(), (unsigned)wsmem.size());
		par = new poolparam{ 1, 8, 10. };
		sizes = new unsigned[2]{ 4096, 64 * 1024 };
		pp->mpl_sess = MPL_New("bks", par, &sizes[0]);
		pp->mpl_req = MPL_New("bkr", par, &sizes[1]);
		sp = SES_New(pp);
		sp->fd = -1;
		sp->t_open = sp->t_idle = QTIM_real();
		set_addrs();
		req = Req_New(sp);

		ASSERT_EQ(200u, qcl_cmd("qcl.load bp " +
		    qcl_fixture_path("good") + " 1auto").status);
		ASSERT_EQ(200u, qcl_cmd("qcl.use bp").status);
		prog = qcl_named("bp");
		ASSERT_NE(nullptr, prog);
	}
	void TearDown() override {
		Req_Release(req);
		SES_Rel(sp);
		qcl_discard_all();
		MPL_Destroy(&pp->mpl_req);
		MPL_Destroy(&pp->mpl_sess);
		// The memory pools' guards read these until they are gone.
		(void)qsl_test_mpl_gone("bks");
		(void)qsl_test_mpl_gone("bkr");
		delete par;
		delete[] sizes;
	}

	void set_addrs() {
		struct suckaddr *sa;
		unsigned sz;
		struct suckaddr *c = be_addr(AF_INET, 5555);
		struct suckaddr *s = be_addr(AF_INET, 80);

		QCHECK(SES_Reserve_remote_addr(sp, &sa, &sz));
		memcpy(sa, c, sz);
		sp->sattr[SA_CLIENT_ADDR] = sp->sattr[SA_REMOTE_ADDR];
		QCHECK(SES_Reserve_local_addr(sp, &sa, &sz));
		memcpy(sa, s, sz);
		sp->sattr[SA_SERVER_ADDR] = sp->sattr[SA_LOCAL_ADDR];
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_IP, "127.0.0.1"));
		QCHECK(SES_Set_String_Attr(sp, SA_CLIENT_PORT, "5555"));
		free(c);
		free(s);
	}

	// A backend of the program, or null with last_msg saying why.
	QCL_BACKEND make(struct qrt_backend &def, QCL_BACKEND via = nullptr) {
		struct qrt_ctx *ctx = QCL_Get_CliCtx(1);

		ctx->qcl = prog;
		QCL_BACKEND d = QRT_new_backend(ctx, &def, via);
		struct qsb *msg = QCL_Rel_CliCtx(&ctx);
		last_msg = msg != nullptr ? QSB_data(msg) : "";
		QSB_destroy(&msg);
		return (d);
	}
};

struct qrt_backend
bk_def(const char *name, const struct qrt_endpoint *ep)
{
	struct qrt_backend def;

	memset(&def, 0, sizeof def);
	def.magic = QRT_BACKEND_MAGIC;
	def.endpoint = ep;
	def.qcl_name = name;
	def.connect_timeout = NAN;
	def.first_byte_timeout = NAN;
	def.between_bytes_timeout = NAN;
	return (def);
}

struct backend *
bk_of(QCL_BACKEND d)
{
	return (static_cast<struct backend *>(d->priv));
}

// One fetch context of the bed's request, with a GET /x ready to go.
struct bk_fetch {
	struct rerazad	*bo;
	struct qrt_ctx	ctx;
	struct worker	*wrk;
	QCL_BACKEND	d;

	bk_fetch(Backend &b, struct worker *wk, struct req *rq,
	    struct sess *sp, struct qcl *prog, QCL_BACKEND dd) : wrk(wk), d(dd) {
		(void)b;
		bo = QBO_GetReraZad(wk, rq);
		bo->wrk = wk;
		bo->sp = sp;
		HTTP_Setup(bo->bereq, bo->ws, bo->qsl, SLT_BereqMethod);
		HTTP_Setup(bo->beresp, bo->ws, bo->qsl, SLT_BerespMethod);
		http_SetH(bo->bereq, HTTP_HDR_METHOD, "GET");
		http_SetH(bo->bereq, HTTP_HDR_URL, "/x");
		http_SetH(bo->bereq, HTTP_HDR_PROTO, "HTTP/1.1");
		bo->qfc->resp = bo->beresp;
		bo->qfc->wrk = wk;
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		ctx.qcl = prog;
		ctx.bo = bo;
		ctx.qsl = bo->qsl;
		ctx.ws = bo->ws;
		ctx.sp = sp;
		ctx.http_bereq = bo->bereq;
		ctx.http_beresp = bo->beresp;
		ctx.now = QTIM_real();
	}
	~bk_fetch() {
		if (bo->htc != nullptr)
			finish();
		QBO_ReleaseReraZad(wrk, &bo);
	}
	int gethdrs() { return (d->qdir->methods->gethdrs(&ctx, d)); }
	void finish() { d->qdir->methods->finish(&ctx, d); }
	std::vector<std::string> texts(enum QSL_tag_e tag) const {
		std::vector<std::string> v;
		for (const uint32_t *p = bo->qsl->wlb; p < bo->qsl->wlp;
		    p += QSL_WORDS(QSL_LEN(p)))
			if (QSL_TAG(p) == tag)
				v.push_back(QSL_DATA(p));
		return (v);
	}
	uint64_t bereq_bytes() const {
		return (bo->acct.bereq_hdrbytes + bo->acct.bereq_bodybytes);
	}
};

// What a backend's list method writes.
std::string
bk_list(QCL_BACKEND d, int pflag, int jflag)
{
	struct qsb *sb = QSB_new_auto();

	d->qdir->methods->list(nullptr, d, sb, pflag, jflag);
	QCHECK_Z(QSB_finish(sb));
	std::string r = QSB_data(sb);
	QSB_destroy(&sb);
	return (r);
}

uint64_t
ld(const uint64_t &v)
{
	return (__atomic_load_n(&v, __ATOMIC_RELAXED));
}

}  // namespace

/*--------------------------------------------------------------------
 * Creation.
 */

TEST_F(Backend, CreationErrors)
{
	be_endpoint none, uds, v4;
	uds.uds("/tmp/no-such-socket");
	v4.ipv4(1);

	struct qrt_backend good = bk_def("leaf", &v4.ep);
	QCL_BACKEND leaf = make(good);
	ASSERT_NE(leaf, nullptr);
	// A director of another kind, and one that resolves to nothing.
	struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
	ctx->qcl = prog;
	static const struct qdi_methods other = { QDI_METHODS_MAGIC, "other",
	    NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL };
	static const struct qdi_methods nowhere = { QDI_METHODS_MAGIC,
	    "nowhere", NULL, NULL,
	    [](const struct qrt_ctx *, QCL_BACKEND) -> QCL_BACKEND {
		    return (nullptr);
	    }, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL };
	QCL_BACKEND o = QRT_AddDirector(ctx, &other, nullptr, "other");
	QCL_BACKEND n = QRT_AddDirector(ctx, &nowhere, nullptr, "nowhere");
	struct qsb *msg = QCL_Rel_CliCtx(&ctx);
	QSB_destroy(&msg);
	ASSERT_TRUE(o && n);

	static const struct {
		const char	*what;
		int		ep;		// 0 none, 1 uds, 2 v4
		const char	*name;
		int		via;		// 0 none, 1 leaf, 2 other, 3 nowhere
		const char	*msg;
	} cases[] = {
		{ "no address", 0, "a", 0,
		    "QRT_new_backend_clustered: Illegal IP" },
		{ "via with a path", 1, "b", 1,
		    "Via is only supported for IP addresses" },
		{ "via resolves to nothing", 2, "c", 3,
		    "Via resolution failed" },
		{ "via to another kind", 2, "d", 2,
		    "Via does not resolve to a backend" },
		{ "name with a space", 2, "bad name", 0,
		    "Invalid director name 'bad name'" },
		{ "name with a quote", 2, "q\"", 0,
		    "Invalid director name 'q\"'" },
	};
	const struct qrt_endpoint *eps[] = { &none.ep, &uds.ep, &v4.ep };
	QCL_BACKEND vias[] = { nullptr, leaf, o, n };
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct qrt_backend def = bk_def(c.name, eps[c.ep]);
		EXPECT_EQ(make(def, vias[c.via]), nullptr);
		EXPECT_NE(last_msg.find(c.msg), std::string::npos) << last_msg;
	}
	// Nothing was left behind: the fixture's own backend and the three
	// made above.
	std::vector<std::string> names;
	struct qcldir *cd;
	Lck_Lock(&qcl_mtx);
	QTAILQ_FOREACH(cd, &prog->director_list, list)
		names.push_back(cd->cli_name);
	Lck_Unlock(&qcl_mtx);
	EXPECT_EQ(names, (std::vector<std::string>{ "bp.be1", "bp.leaf",
	    "bp.other", "bp.nowhere" }));
	// Kinds without events do not leave with their program.
	QRT_DelDirector(&o);
	QRT_DelDirector(&n);
}

TEST_F(Backend, HostHeader)
{
	static const struct {
		const char	*what;
		bool		v4, v6;
		const char	*uds;
		unsigned	prefer_v6;
		const char	*given;
		const char	*want;
	} cases[] = {
		{ "IPv4", true, false, nullptr, 0, nullptr, "127.0.0.1" },
		{ "IPv6", false, true, nullptr, 0, nullptr, "::1" },
		{ "both, IPv4 first", true, true, nullptr, 0, nullptr,
		    "127.0.0.1" },
		{ "both, prefer IPv6", true, true, nullptr, 1, nullptr, "::1" },
		{ "Unix socket", false, false, "/tmp/x.sock", 0, nullptr,
		    "0.0.0.0" },
		{ "given", true, false, nullptr, 0, "example.com",
		    "example.com" },
	};
	unsigned i = 0;

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		be_endpoint ep;
		if (c.v4)
			ep.ipv4(8080);
		if (c.v6)
			ep.ipv6(8080);
		if (c.uds)
			ep.uds(c.uds);
		std::string name = std::to_string(i++);
		name.insert(0, 1, 'h');
		struct qrt_backend def = bk_def(name.c_str(), &ep.ep);
		def.hosthdr = c.given;
		qsl_test_params.prefer_ipv6 = c.prefer_v6;
		QCL_BACKEND d = make(def);
		qsl_test_params.prefer_ipv6 = 0;
		ASSERT_NE(d, nullptr) << last_msg;
		EXPECT_STREQ(bk_of(d)->hosthdr, c.want);
	}
}

// Two backends of one endpoint share a pool; without a probe they list
// as healthy.
TEST_F(Backend, SharedPoolAndCounterName)
{
	be_endpoint ep;
	ep.ipv4(8081);
	struct qrt_backend d1 = bk_def("one", &ep.ep);
	struct qrt_backend d2 = bk_def("two", &ep.ep);
	QCL_BACKEND a = make(d1), b = make(d2);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(bk_of(a)->conn_pool, bk_of(b)->conn_pool);
	EXPECT_EQ(bk_list(a, 0, 0), "0/0\thealthy");
	EXPECT_EQ(bk_list(a, 1, 0), "");
	EXPECT_EQ(bk_list(a, 0, 1), "[0, 0, \"healthy\"]");
	EXPECT_EQ(bk_list(a, 1, 1), "{},\n");
}

// Deleting a program's backend: the caller's handle is cleared and its
// reference dropped, and a holder of another reference sees it deleted.
TEST_F(Backend, DeleteClearsTheHandleAndMarksItDeleted)
{
	be_endpoint ep;
	ep.ipv4(8081);
	struct qrt_backend def = bk_def("gone", &ep.ep);
	QCL_BACKEND d = make(def), kept = nullptr;
	ASSERT_NE(nullptr, d);
	EXPECT_STREQ("healthy", QDI_Ahealth(d));
	QRT_Assign_Backend(&kept, d);

	struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
	ctx->qcl = prog;
	QRT_delete_backend(ctx, &d);
	struct qsb *msg = QCL_Rel_CliCtx(&ctx);
	QSB_destroy(&msg);

	EXPECT_EQ(nullptr, d);
	EXPECT_STREQ("deleted", QDI_Ahealth(kept));
	QRT_Assign_Backend(&kept, nullptr);
	EXPECT_EQ(nullptr, kept);
}

// A counter cluster of the size QRT_backend_qsm_need() gives holds one
// backend's counters: the counter block of 160 bytes and its segment head.
TEST_F(Backend, ClusterSizedForOneBackend)
{
	EXPECT_EQ(160u + 24u, QRT_backend_qsm_need());

	be_endpoint ep;
	ep.ipv4(8081);
	struct qrt_backend def = bk_def("clustered", &ep.ep);
	struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
	ctx->qcl = prog;
	struct qsmw_cluster *qc = QRT_QSM_Cluster_New(ctx,
	    QRT_backend_qsm_need());
	ASSERT_NE(nullptr, qc);
	QCL_BACKEND d = QRT_new_backend_clustered(ctx, qc, &def, nullptr);
	EXPECT_NE(nullptr, d);
	if (d != nullptr)
		QRT_delete_backend(ctx, &d);
	QRT_QSM_Cluster_Destroy(ctx, &qc);
	struct qsb *msg = QCL_Rel_CliCtx(&ctx);
	if (msg != nullptr) {
		EXPECT_STREQ("", QSB_data(msg));
	}
	QSB_destroy(&msg);
}

/*--------------------------------------------------------------------
 * Fetches.
 */

TEST_F(Backend, FetchReuseAndHost)
{
	origin o;
	be_endpoint ep;
	ep.ipv4(o.l.port);
	struct qrt_backend def = bk_def("web", &ep.ep);
	QCL_BACKEND d = make(def);
	ASSERT_NE(d, nullptr);
	struct backend *be = bk_of(d);
	uint64_t reuse0 = ld(be_main_ctrs.backend_reuse);

	{
		bk_fetch f(*this, &w.wrk, req, sp, prog, d);
		ASSERT_EQ(f.gethdrs(), 0);
		EXPECT_EQ(be->n_conn, 1u);
		EXPECT_EQ(ld(be->qsc->conn), 1u);
		f.finish();
		std::vector<std::string> open = f.texts(SLT_BackendOpen);
		ASSERT_EQ(open.size(), 1u);
		EXPECT_NE(open[0].find(" web 127.0.0.1 " +
		    std::to_string(o.l.port) + " 127.0.0.1 "),
		    std::string::npos) << open[0];
		EXPECT_EQ(open[0].substr(open[0].size() - 8), " connect");
		std::vector<std::string> cl = f.texts(SLT_BackendClose);
		ASSERT_EQ(cl.size(), 1u);
		EXPECT_EQ(cl[0].substr(cl[0].find(' ')), " web recycle");
	}
	{
		// A Host of its own is kept.
		bk_fetch f(*this, &w.wrk, req, sp, prog, d);
		http_PrintfHeader(f.bo->bereq, "Host: mine.example");
		ASSERT_EQ(f.gethdrs(), 0);
		std::vector<std::string> open = f.texts(SLT_BackendOpen);
		ASSERT_EQ(open.size(), 1u);
		EXPECT_EQ(open[0].substr(open[0].size() - 6), " reuse");
	}
	EXPECT_EQ(ld(be_main_ctrs.backend_reuse), reuse0 + 1);
	EXPECT_EQ(be->n_conn, 0u);
	EXPECT_EQ(ld(be->qsc->req), 2u);
	ASSERT_EQ(o.nreq(), 2u);
	EXPECT_EQ(o.conn_of[0], o.conn_of[1]);
	EXPECT_NE(o.reqs[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos)
	    << o.reqs[0];
	EXPECT_NE(o.reqs[1].find("\r\nHost: mine.example\r\n"),
	    std::string::npos) << o.reqs[1];
	EXPECT_EQ(o.reqs[1].find("Host: 127.0.0.1"), std::string::npos);
}

// A reused connection the origin closes instead of answering: one retry on
// a fresh connection, which succeeds; the backend's byte counters get each
// byte once.
TEST_F(Backend, DeadReusedConnectionRetriedOnce)
{
	origin o;
	o.close_on = 2;
	be_endpoint ep;
	ep.ipv4(o.l.port);
	struct qrt_backend def = bk_def("retry", &ep.ep);
	QCL_BACKEND d = make(def);
	ASSERT_NE(d, nullptr);
	struct backend *be = bk_of(d);
	uint64_t sent = 0;

	{
		bk_fetch f(*this, &w.wrk, req, sp, prog, d);
		ASSERT_EQ(f.gethdrs(), 0);
		f.finish();
		sent += f.bereq_bytes();
	}
	uint64_t retry0 = ld(be_main_ctrs.backend_retry);
	{
		bk_fetch f(*this, &w.wrk, req, sp, prog, d);
		ASSERT_EQ(f.gethdrs(), 0);
		f.finish();
		std::vector<std::string> open = f.texts(SLT_BackendOpen);
		ASSERT_EQ(open.size(), 2u);
		EXPECT_EQ(open[0].substr(open[0].size() - 6), " reuse");
		EXPECT_EQ(open[1].substr(open[1].size() - 8), " connect");
		sent += f.bereq_bytes();
		// Both attempts' requests count in the fetch's own sums.
		EXPECT_GT(f.bo->acct.bereq_hdrbytes, 0u);
		EXPECT_EQ(ld(be->qsc->bereq_hdrbytes) +
		    ld(be->qsc->bereq_bodybytes), sent);
		EXPECT_EQ(ld(be->qsc->beresp_hdrbytes),
		    2 * (sizeof "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" - 1));
	}
	EXPECT_EQ(ld(be_main_ctrs.backend_retry), retry0 + 1);
	EXPECT_EQ(o.nreq(), 3u);

	// The reused one fails and so does the fresh one: the fetch fails
	// after its one retry.
	o.close_on = 1;
	{
		bk_fetch f(*this, &w.wrk, req, sp, prog, d);
		EXPECT_EQ(f.gethdrs(), -1);
		EXPECT_EQ(f.texts(SLT_BackendOpen).size(), 2u);
	}
	EXPECT_EQ(ld(be_main_ctrs.backend_retry), retry0 + 2);
	EXPECT_EQ(o.nreq(), 5u);
	EXPECT_EQ(be->n_conn, 0u);
}

// The connection limit and a sick probe refuse before any connect.
TEST_F(Backend, BusyAndUnhealthy)
{
	origin o;
	be_endpoint ep;
	ep.ipv4(o.l.port);
	struct qrt_backend def = bk_def("lim", &ep.ep);
	def.max_connections = 1;
	QCL_BACKEND d = make(def);
	ASSERT_NE(d, nullptr);
	uint64_t busy0 = ld(be_main_ctrs.backend_busy);
	{
		bk_fetch f1(*this, &w.wrk, req, sp, prog, d);
		ASSERT_EQ(f1.gethdrs(), 0);
		bk_fetch f2(*this, &w.wrk, req, sp, prog, d);
		EXPECT_EQ(f2.gethdrs(), -1);
		EXPECT_EQ(f2.texts(SLT_FetchError),
		    std::vector<std::string>{ "backend lim: busy" });
		EXPECT_EQ(f2.bo->htc, nullptr);
	}
	EXPECT_EQ(ld(bk_of(d)->qsc->busy), 1u);
	EXPECT_EQ(ld(be_main_ctrs.backend_busy), busy0 + 1);

	// A probe that starts with no good polls: sick from the start.
	struct qrt_backend_probe p;
	memset(&p, 0, sizeof p);
	p.magic = QRT_BACKEND_PROBE_MAGIC;
	p.initial = 0;
	struct qrt_backend def2 = bk_def("ill", &ep.ep);
	def2.probe = &p;
	QCL_BACKEND s = make(def2);
	ASSERT_NE(s, nullptr);
	size_t n0 = o.nreq();
	{
		bk_fetch f(*this, &w.wrk, req, sp, prog, s);
		EXPECT_EQ(f.gethdrs(), -1);
		EXPECT_EQ(f.texts(SLT_FetchError),
		    std::vector<std::string>{ "backend ill: unhealthy" });
		EXPECT_TRUE(f.texts(SLT_BackendOpen).empty());
	}
	EXPECT_EQ(ld(bk_of(s)->qsc->unhealthy), 1u);
	EXPECT_EQ(o.nreq(), n0);
	EXPECT_EQ(bk_list(s, 0, 0), "0/8\tsick");
}

// PROXY headers go out on every connection, which is closed after its
// fetch; the header's bytes count as request header bytes.
TEST_F(Backend, ProxyHeaderEveryConnection)
{
	for (unsigned v : { 1U, 2U }) {
		SCOPED_TRACE(v);
		origin o;
		be_endpoint ep;
		ep.ipv4(o.l.port);
		std::string name = "px" + std::to_string(v);
		struct qrt_backend def = bk_def(name.c_str(), &ep.ep);
		def.proxy_header = v;
		QCL_BACKEND d = make(def);
		ASSERT_NE(d, nullptr);
		for (int i = 0; i < 2; i++) {
			bk_fetch f(*this, &w.wrk, req, sp, prog, d);
			ASSERT_EQ(f.gethdrs(), 0);
			f.finish();
			std::vector<std::string> cl = f.texts(SLT_BackendClose);
			ASSERT_EQ(cl.size(), 1u);
			EXPECT_NE(cl[0].find(" " + name + " close "),
			    std::string::npos) << cl[0];
			EXPECT_EQ(f.texts(SLT_BackendOpen)[0].substr(
			    f.texts(SLT_BackendOpen)[0].size() - 8), " connect");
			ASSERT_TRUE(be_wait_until([&] {
				return (o.nreq() == (size_t)i + 1);
			}));
			std::lock_guard<std::mutex> lg(o.mtx);
			std::string pre = o.pre[(size_t)i];
			std::string expect = v == 1 ?
			    "PROXY TCP4 127.0.0.1 127.0.0.1 5555 80\r\n" :
			    std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"
			    "\x7f\x00\x00\x01\x7f\x00\x00\x01\x15\xb3\x00\x50",
			    28);
			EXPECT_EQ(pre, expect);
			EXPECT_EQ(f.bo->acct.bereq_hdrbytes,
			    pre.size() + o.reqs[(size_t)i].size());
		}
		EXPECT_NE(o.conn_of[0], o.conn_of[1]);
	}
}

// A backend reached through another: the preamble names the real target
// and authority as Python's own encoder of PROXY version 2 does.
TEST_F(Backend, ViaPreamble)
{
	origin o;
	be_endpoint vep, tep;
	vep.ipv4(o.l.port);
	tep.ipv4(8443);
	struct qrt_backend vdef = bk_def("gate", &vep.ep);
	QCL_BACKEND via = make(vdef);
	ASSERT_NE(via, nullptr);
	struct qrt_backend tdef = bk_def("inner", &tep.ep);
	tdef.authority = "inner.example";
	QCL_BACKEND d = make(tdef, via);
	ASSERT_NE(d, nullptr) << last_msg;

	std::string py = "python3 -c \"import struct,sys\n"
	    "sig=b'\\r\\n\\r\\n\\x00\\r\\nQUIT\\n'\n"
	    "auth=b'inner.example'\n"
	    "addr=bytes([0,0,0,0,127,0,0,1])+struct.pack('!HH',0,8443)\n"
	    "tlv=bytes([2])+struct.pack('!H',len(auth))+auth\n"
	    "body=addr+tlv\n"
	    "sys.stdout.write((sig+bytes([0x21,0x11])+struct.pack('!H',"
	    "len(body))+body).hex())\"";
	FILE *f = popen(py.c_str(), "r");
	ASSERT_NE(f, nullptr);
	char hex[512] = "";
	ASSERT_NE(fgets(hex, sizeof hex, f), nullptr);
	pclose(f);
	std::string want;
	for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
		want.push_back((char)strtoul(std::string(hex + i, 2).c_str(),
		    nullptr, 16));

	{
		bk_fetch fe(*this, &w.wrk, req, sp, prog, d);
		ASSERT_EQ(fe.gethdrs(), 0);
		fe.finish();
	}
	ASSERT_TRUE(be_wait_until([&] { return (o.nreq() == 1); }));
	std::lock_guard<std::mutex> lg(o.mtx);
	EXPECT_EQ(o.pre[0], want);
	EXPECT_NE(o.reqs[0].find("\r\nHost: 127.0.0.1\r\n"),
	    std::string::npos);
}

// A held-down pool fails fetches at once, logged with errno 0 and, in
// place of its text, the holddown, the time left of it and its cause.
TEST_F(Backend, HeldDownCountsAndLogsErrnoZero)
{
	be_closed_port cport;
	be_endpoint ep;
	ep.ipv4(cport.port);
	struct qrt_backend def = bk_def("down", &ep.ep);
	QCL_BACKEND d = make(def);
	ASSERT_NE(d, nullptr);
	qsl_test_params.backend_remote_error_holddown = 60;
	for (int i = 0; i < 2; i++) {
		bk_fetch f(*this, &w.wrk, req, sp, prog, d);
		EXPECT_EQ(f.gethdrs(), -1);
		std::vector<std::string> e = f.texts(SLT_FetchError);
		ASSERT_EQ(e.size(), 1u);
		if (i == 0) {
			EXPECT_EQ(e[0], "backend down: fail errno 111 "
			    "(Connection refused)");
			continue;
		}
		double left = -1;
		char tail[64] = "";
		EXPECT_EQ(sscanf(e[0].c_str(), "backend down: fail errno 0 "
		    "(held down by backend_remote_error_holddown, %lf s left, "
		    "%63[^\n]", &left, tail), 2) << e[0];
		EXPECT_GT(left, 0.);
		EXPECT_LE(left, 60.);
		EXPECT_STREQ(tail, "after errno 111 (Connection refused))");
	}
	qsl_test_params.backend_remote_error_holddown = 0;
	EXPECT_EQ(ld(bk_of(d)->qsc->fail_econnrefused), 1u);
	EXPECT_EQ(ld(bk_of(d)->qsc->helddown), 1u);
}
