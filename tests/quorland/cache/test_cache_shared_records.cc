// The records other subsystems share with the worker runtime: their magics
// and sizes as other programs know them, method names, the release of call
// state and configurations, a request's round trip through its pools, and
// the command tables registered before the CLI has a session.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "qas.h"
#include "qbo.h"
#include "qcl.h"
#include "qcli.h"
#include "qcls.h"
#include "qcnt.h"
#include "qdp.h"
#include "qfp.h"
#include "qhsh.h"
#include "qhtc.h"
#include "qlck.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qobj.h"
#include "qreq.h"
#include "qpi.h"
#include "qrt.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qtim.h"
#include "qwcli.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_qcl.h"
#include "support/qsl_env.h"
#include "support/obj_env.h"

class SharedRecordsEnv : public ::testing::Environment {
public:
	void SetUp() override {
		// Segments, locks and objects in stores.
		objenv_init();
	}
};
static auto *shared_records_env = ::testing::AddGlobalTestEnvironment(new SharedRecordsEnv);

// A destroyed memory pool is dismantled by its guard, which removes the
// pool's counter segment: the segment directory must outlive that. Polls
// the test-side reader until the pool's counters are gone.
static bool
pool_gone(const std::string &pool, double tmo)
{
	std::string cmd = "python3 '" QUORLAN_SOURCE_DIR
	    "/tests/support/qsm_reader.py' counters '" + qsl_test_dir + "'";
	std::string pfx = "MEMPOOL." + pool + ".";
	double end = QTIM_mono() + test_wait_cap(tmo);
	char name[256];
	unsigned long long v;
	bool found;

	do {
		FILE *f = popen(cmd.c_str(), "r");
		if (f == NULL)
			abort();
		found = false;
		while (fscanf(f, "%255s %llu", name, &v) == 2)
			if (strncmp(name, pfx.c_str(), pfx.size()) == 0)
				found = true;
		(void)pclose(f);
		if (!found)
			return (true);
		usleep(20 * 1000);
	} while (QTIM_mono() < end);
	return (false);
}

// Each record starts with its magic, whose value other programs and
// compiled code know; the numbers here are written out, not taken from the
// headers under test.
TEST(SharedRecords, RecordMagics)
{
	static const struct {
		const char	*name;
		uint32_t	have;
		uint32_t	want;
	} t[] = {
		{ "objcore", OBJCORE_MAGIC, 0x4d301302 },
		{ "boc", BOC_MAGIC, 0x70c98476 },
		{ "stevedore", STEVEDORE_MAGIC, 0x4baf43db },
		{ "stv_buffer", STV_BUFFER_MAGIC, 0xf39cb6c2 },
		{ "req", REQ_MAGIC, 0xfb4abf6d },
		{ "reqtop", REQTOP_MAGIC, 0x57fbda52 },
		{ "qdp_ctx", QDP_CTX_MAGIC, 0xee501df7 },
		{ "qdp_entry", QDP_ENTRY_MAGIC, 0x353eb781 },
		{ "qfp_ctx", QFP_CTX_MAGIC, 0x61d9d3e5 },
		{ "qfp_entry", QFP_ENTRY_MAGIC, 0xbe32a027 },
		{ "rerazad", RERAZAD_MAGIC, 0x23b95567 },
		{ "qrt_ctx", QRT_CTX_MAGIC, 0x6bb8f0db },
		{ "wrk_qpi", WRK_QPI_MAGIC, 0xaa3d3df3 },
		{ "qpi_ref", QPI_REF_MAGIC, 0xd955f567 },
		{ "qcl_sub", QCL_SUB_MAGIC, 0x12c1750b },
		{ "qcl", QCL_MAGIC, 0x214188f2 },
		{ "QCL_conf", QCL_CONF_MAGIC, 0x7406c509 },
		{ "qrt_acl", QRT_ACL_MAGIC, 0x78329d96 },
		{ "qrt_backend", QRT_BACKEND_MAGIC, 0x4799ce6c },
		{ "qrt_endpoint", QRT_ENDPOINT_MAGIC, 0xcc419347 },
		{ "qrt_backend_probe", QRT_BACKEND_PROBE_MAGIC, 0x84998490 },
		{ "director", DIRECTOR_MAGIC, 0x3336351d },
		{ "qdi_methods", QDI_METHODS_MAGIC, 0x4ec0c4bb },
		{ "qmod_priv_methods", QMOD_PRIV_METHODS_MAGIC, 0xcea5ff99 },
		{ "qrt_null_blob type", QRT_NULL_BLOB_TYPE, 0xfade4fa0 },
	};
	for (const auto &r : t)
		EXPECT_EQ(r.want, r.have) << r.name;

	EXPECT_EQ(0u, offsetof(struct objcore, magic));
	EXPECT_EQ(0u, offsetof(struct boc, magic));
	EXPECT_EQ(0u, offsetof(struct stevedore, magic));
	EXPECT_EQ(0u, offsetof(struct req, magic));
	EXPECT_EQ(0u, offsetof(struct reqtop, magic));
	EXPECT_EQ(0u, offsetof(struct qdp_ctx, magic));
	EXPECT_EQ(0u, offsetof(struct qfp_ctx, magic));
	EXPECT_EQ(0u, offsetof(struct qfp_entry, magic));
	EXPECT_EQ(0u, offsetof(struct rerazad, magic));
	EXPECT_EQ(0u, offsetof(struct qrt_ctx, magic));

	EXPECT_EQ(16u, qpi_wrk_len);
	EXPECT_EQ(32u, sizeof(struct stv_buffer));
	EXPECT_EQ(164u, sizeof(((struct rerazad *)0)->buffer_body_TE));
	EXPECT_EQ(32u, sizeof(((struct req *)0)->digest));

	// Values other Parts compare against by number.
	EXPECT_EQ(4, OA_LASTMODIFIED);
	EXPECT_EQ(6, OA_HEADERS);
	EXPECT_EQ(-1, QFP_ERROR);
	EXPECT_EQ(1, QFP_END);
	EXPECT_EQ(2, QDP_END);
	EXPECT_EQ(4u, QCL_RET_FAIL);
	EXPECT_EQ(8u, QCL_RET_OK);
}

TEST(SharedRecords, MethodNames)
{
	static const struct {
		unsigned	bit;
		const char	*name;
	} t[] = {
		{ 0x0002, "RECV" }, { 0x0004, "PIPE" }, { 0x0008, "PASS" },
		{ 0x0010, "HASH" }, { 0x0020, "PURGE" }, { 0x0040, "MISS" },
		{ 0x0080, "HIT" }, { 0x0100, "DELIVER" }, { 0x0200, "SYNTH" },
		{ 0x0400, "BACKEND_FETCH" }, { 0x0800, "BACKEND_RESPONSE" },
		{ 0x1000, "BACKEND_ERROR" }, { 0x2000, "INIT" },
		{ 0x4000, "FINI" },
		// not exactly one method bit
		{ 0x0, NULL }, { 0x1, NULL }, { 0x3, NULL }, { 0x6, NULL },
		{ 0x8000, NULL }, { 0xffffffff, NULL },
	};
	for (const auto &r : t) {
		const char *n = QCL_Method_Name(r.bit);
		if (r.name == NULL)
			EXPECT_EQ(nullptr, n) << std::hex << r.bit;
		else
			EXPECT_STREQ(r.name, n) << std::hex << r.bit;
	}
}

TEST(SharedRecords, CallStateAndConfigurationRelease)
{
	struct worker wrk;
	uint8_t space[40];

	memset(&wrk, 0, sizeof wrk);
	wrk.magic = WORKER_MAGIC;
	memset(space, 0xa5, sizeof space);
	QPI_wrk_init(&wrk, space, 16);
	ASSERT_EQ((void *)space, (void *)wrk.qpi);
	EXPECT_EQ(0xaa3d3df3u, wrk.qpi->magic);
	EXPECT_EQ(0u, wrk.qpi->handling);
	EXPECT_EQ(0u, wrk.qpi->trace);
	EXPECT_EQ(0u, wrk.qpi->ref);
	// Only the call state's own bytes are touched.
	for (size_t u = 16; u < sizeof space; u++)
		EXPECT_EQ(0xa5, space[u]) << u;

	// A busy reference on a program, as a task holds it.
	struct qcl prog;
	QINIT_OBJ(&prog, QCL_MAGIC);
	prog.busy = 2;
	if (qcl_mtx.priv == NULL)
		Lck_New(&qcl_mtx, lck_qcl);
	struct qcl *qcl = &prog;
	QCL_Rel(&qcl);
	EXPECT_EQ(nullptr, qcl);
	EXPECT_EQ(1u, prog.busy);
}

TEST(SharedRecordsDeathTest, CallStateTooSmall)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH({
		QAS_Fail_Func = qsl_test_rm_dir;
		struct worker wrk;
		uint8_t space[16];
		memset(&wrk, 0, sizeof wrk);
		wrk.magic = WORKER_MAGIC;
		QPI_wrk_init(&wrk, space, 15);
	}, "len >= qpi_wrk_len");
}

// A request comes from its session pool's request memory pool, carved into
// the record and its companions, and goes back there.
TEST(SharedRecords, RequestRoundTrip)
{
	static volatile struct poolparam pp = { 1, 4, 10. };
	static volatile unsigned cur = 32 * 1024;
	struct pool pool;
	struct sess sp;
	struct req *req, *req2;
	uint8_t *blk_b, *blk_e;

	memset(&pool, 0, sizeof pool);
	pool.magic = POOL_MAGIC;
	pool.mpl_req = MPL_New("req0", &pp, &cur);
	memset(&sp, 0, sizeof sp);
	sp.magic = SESS_MAGIC;
	sp.pool = &pool;
	sp.fd = 17;

	req = Req_New(&sp);
	ASSERT_NE(nullptr, req);
	MPL_AssertSane(req);
	EXPECT_EQ(REQ_MAGIC, req->magic);
	EXPECT_EQ(&sp, req->sp);
	EXPECT_EQ(R_STP_TRANSPORT, req->req_step);
	EXPECT_STREQ("Req Step transport", req->req_step->name);
	EXPECT_EQ(SC_NULL, req->doclose);
	EXPECT_TRUE(std::isnan(req->t_first));
	EXPECT_TRUE(std::isnan(req->t_prev));
	EXPECT_TRUE(std::isnan(req->t_req));
	EXPECT_EQ(0u, req->restarts);
	EXPECT_EQ(0u, req->esi_level);
	EXPECT_EQ(nullptr, req->qcl);

	// Every companion lies inside the block, after the record, 8-aligned.
	blk_b = (uint8_t *)req;
	blk_e = blk_b + cur - MPL_HEADER;
	auto inside = [&](const void *p, size_t len) {
		const uint8_t *q = (const uint8_t *)p;
		return (q >= blk_b + sizeof *req && q + len <= blk_e &&
		    (uintptr_t)q % 8 == 0);
	};
	ASSERT_NE(nullptr, req->top);
	EXPECT_TRUE(inside(req->top, sizeof *req->top));
	EXPECT_EQ(REQTOP_MAGIC, req->top->magic);
	EXPECT_EQ(req, req->top->topreq);
	ASSERT_NE(nullptr, req->htc);
	EXPECT_TRUE(inside(req->htc, sizeof *req->htc));
	EXPECT_EQ(HTTP_CONN_MAGIC, req->htc->magic);
	EXPECT_EQ(SC_NULL, req->htc->doclose);
	ASSERT_NE(nullptr, req->qfc);
	EXPECT_TRUE(inside(req->qfc, sizeof *req->qfc));
	EXPECT_EQ(QFP_CTX_MAGIC, req->qfc->magic);
	ASSERT_NE(nullptr, req->qdc);
	EXPECT_TRUE(inside(req->qdc, sizeof *req->qdc));
	EXPECT_TRUE(inside(req->qsl->wlb, cache_param->qsl_buffer));
	EXPECT_EQ(req->qsl->wlb, req->qsl->wlp);
	EXPECT_EQ(0u, req->qsl->wid.qxid);

	// The workspace takes the rest of the block, and it is usable.
	WS_Assert(req->ws);
	EXPECT_LE((uint8_t *)req->ws->e, blk_e);
	EXPECT_GE((uint8_t *)req->ws->e, blk_e - 16);
	EXPECT_GT(req->ws->e - req->ws->s, 8 * 1024);
	char *p = (char *)WS_Alloc(req->ws, 100);
	ASSERT_NE(nullptr, p);
	EXPECT_NE(0, WS_Allocated(req->ws, p, 100));
#ifndef QUORLAN_WS_EMU
	EXPECT_TRUE(inside(p, 100));
#endif
	// The emulator hands its heap blocks back only on a rollback, which
	// the request's transaction ends with.
	WS_Rollback(req->ws, 0);

	// The acceptor's step: the receive state reads the session's socket.
	req->htc->rfd = &sp.fd;

	Req_Release(req);

	// The block comes back from the pool, cleared and carved afresh.
	req2 = Req_New(&sp);
	ASSERT_NE(nullptr, req2);
	EXPECT_EQ(nullptr, req2->htc->rfd);
	EXPECT_EQ(&sp, req2->sp);
	Req_Release(req2);

	// The pool refuses to go while a block is out.
	MPL_Destroy(&pool.mpl_req);
	EXPECT_EQ(nullptr, pool.mpl_req);
	EXPECT_TRUE(pool_gone("req0", 5));
}

static void
release_uncharged(void)
{
	static volatile struct poolparam pp = { 1, 4, 10. };
	static volatile unsigned cur = 32 * 1024;
	struct pool pool;
	struct sess sp;

	QAS_Fail_Func = qsl_test_rm_dir;
	memset(&pool, 0, sizeof pool);
	pool.magic = POOL_MAGIC;
	pool.mpl_req = MPL_New("req1", &pp, &cur);
	memset(&sp, 0, sizeof sp);
	sp.magic = SESS_MAGIC;
	sp.pool = &pool;
	struct req *req = Req_New(&sp);
	req->acct.resp_bodybytes = 5;
	Req_Release(req);
}

TEST(SharedRecordsDeathTest, ReleaseWithUnchargedBytes)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(release_uncharged(), "resp_bodybytes");
}

// Tables registered before and after a server is attached are served by
// it, and a table registered twice is kept once.
static int stubs_cmd_calls;

static void
stubs_cmd(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	stubs_cmd_calls++;
	QCLI_Out(cli, "got %s", av[2]);
}

static const struct cli_cmd_desc stubs_desc_a = {
	"stubs.a", "stubs.a <x>", "First test command.", "", 1, 1
};
static const struct cli_cmd_desc stubs_desc_b = {
	"stubs.b", "stubs.b <x>", "Second test command.", "", 1, 1
};
static struct cli_proto stubs_tbl_a[] = {
	{ &stubs_desc_a, "", stubs_cmd, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} },
};
static struct cli_proto stubs_tbl_b[] = {
	{ &stubs_desc_b, "", stubs_cmd, NULL, NULL, 0, {} },
	{ NULL, NULL, NULL, NULL, NULL, 0, {} },
};

TEST(SharedRecords, CliTables)
{
	static volatile unsigned limit = 8192;
	struct QCLS *cs;
	struct cli *cli;
	unsigned n0, st;
	int fd[2];
	char *p;

	n0 = CLI_KeptTables();
	CLI_AddFuncs(stubs_tbl_a);
	CLI_AddFuncs(stubs_tbl_a);
	EXPECT_EQ(n0 + 1, CLI_KeptTables());

	cs = QCLS_New(NULL);
	QCLS_SetLimit(cs, &limit);
	CLI_AttachKept(cs);
	CLI_AddFuncs(stubs_tbl_b);
	EXPECT_EQ(n0 + 2, CLI_KeptTables());

	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
	cli = QCLS_AddFd(cs, fd[1], fd[1], NULL, NULL);
	static const struct {
		const char	*cmd;
		unsigned	status;
		const char	*reply;
		int		poll;
	} t[] = {
		{ "stubs.a one\n", 200, "got one", 0 },
		{ "stubs.b two\n", 200, "got two", 0 },
		// an unknown command ends a session that has not authenticated
		{ "stubs.c three\n", 101,
		    "Unknown request.\nType 'help' for more info.\n", 1 },
	};
	for (const auto &r : t) {
		ASSERT_EQ((ssize_t)strlen(r.cmd),
		    write(fd[0], r.cmd, strlen(r.cmd)));
		EXPECT_EQ(r.poll, QCLS_Poll(cs, cli, 1000)) << r.cmd;
		p = NULL;
		EXPECT_EQ(0, QCLI_ReadResult(fd[0], &st, &p, 2.0));
		EXPECT_EQ(r.status, st) << r.cmd;
		EXPECT_STREQ(r.reply, p) << r.cmd;
		free(p);
	}
	EXPECT_EQ(2, stubs_cmd_calls);
	CLI_AttachKept(NULL);
	QCLS_Destroy(&cs);
	close(fd[0]);
}
