// Delivery-processor chains over recording processors: who takes part,
// what each is handed, how results merge, what closing logs and returns,
// the panic text, and the invariants whose breach ends the process.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdp.h"
#include "qrt.h"
#include "qsb.h"
#include "qws.h"

#include "support/reqproc_env.h"

namespace {

// What one recording processor does: its init result, the results of its
// byte calls in turn (0 after the list), whether it hands its bytes on,
// and by how much it corrects bytes_done.
struct beh {
	int			init;
	std::vector<int>	rets;
	bool			pass;
	int			fini;
	bool			keep_priv;
	int64_t			adjust;

	beh(int i = 0, std::vector<int> r = {}, bool p = true, int f = 0,
	    bool k = false, int64_t a = 0) : init(i), rets(r), pass(p),
	    fini(f), keep_priv(k), adjust(a) {}
};

std::vector<std::string> seen;
std::vector<struct objcore *> init_oc;

struct rec_priv {
	const char	*name;
	beh		*b;
	unsigned	n;
	std::string	got;
};

int
rec_init(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, void **priv,
    struct objcore *oc)
{
	auto *rp = static_cast<rec_priv *>(*priv);

	(void)ctx;
	(void)qdc;
	init_oc.push_back(oc);
	seen.push_back(std::string(rp->name) + " init");
	return (rp->b->init);
}

int
rec_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	auto *rp = static_cast<rec_priv *>(*priv);
	int r = 0, down = 0;

	// While a processor runs, the chain's next entry is the one after it.
	EXPECT_NE(qdc->nxt == nullptr ? nullptr : qdc->nxt->priv, *priv);
	seen.push_back(std::string(rp->name) + " " +
	    (act == QDP_END ? "end" : act == QDP_FLUSH ? "flush" : "null") +
	    " " + std::to_string(len));
	if (len > 0)
		rp->got.append(static_cast<const char *>(ptr), (size_t)len);
	if (rp->b->pass && qdc->nxt != nullptr)
		down = QDP_bytes(qdc, act, ptr, len);
	if (rp->n < rp->b->rets.size())
		r = rp->b->rets[rp->n];
	rp->n++;
	qdc->bytes_done = (uint64_t)((int64_t)qdc->bytes_done + rp->b->adjust);
	(void)down;
	return (r);
}

int
rec_fini(struct qdp_ctx *qdc, void **priv)
{
	auto *rp = static_cast<rec_priv *>(*priv);

	(void)qdc;
	seen.push_back(std::string(rp->name) + " fini");
	if (!rp->b->keep_priv)
		*priv = nullptr;
	return (rp->b->fini);
}

const struct qdp a_qdp = { "A", rec_init, rec_bytes, rec_fini, nullptr };
const struct qdp b_qdp = { "B", rec_init, rec_bytes, rec_fini, nullptr };
const struct qdp c_qdp = { "C", rec_init, rec_bytes, rec_fini, nullptr };

class Qdp : public ::testing::Test {
protected:
	objenv_wrk		ew;
	struct qdp_ctx		qdc[1];
	struct ws		ws[1];
	alignas(8) char		wsmem[4096];
	struct req		req[1];
	struct qrt_ctx		ctx[1];
	std::vector<rec_priv *>	privs;
	std::vector<struct objcore *> ocs;

	void SetUp() override {
		rp_init();
		seen.clear();
		init_oc.clear();
		rp_clear(ew.qsl);
		WS_Init(ws, "req", wsmem, sizeof wsmem);
		memset(req, 0, sizeof req);
		req->magic = REQ_MAGIC;
		QDP_Init(qdc, ew.wrk, ew.qsl, req);
		QINIT_OBJ(ctx, QRT_CTX_MAGIC);
	}
	void TearDown() override {
		for (auto *p : privs)
			delete p;
		for (auto *oc : ocs)
			EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
#ifdef QUORLAN_WS_EMU
		WS_Rollback(ws, 0);
#endif
	}

	int Push(const struct qdp *d, beh &b) {
		auto *p = new rec_priv{ d->name, &b, 0, "" };
		privs.push_back(p);
		return (QDP_Push(ctx, qdc, ws, d, p));
	}
	struct objcore *Obj(const std::string &body, size_t piece) {
		struct objcore *oc = rp_object(ew.wrk, body, piece);
		ocs.push_back(oc);
		return (oc);
	}
	std::vector<std::string> Acct() {
		return (rp_texts(ew.qsl, SLT_QdpAcct));
	}
};

} // namespace

// One table of chains, each delivering "hello world" stored in pieces of
// four bytes (each handed on with a flush): what each processor saw, what
// the delivery and the close returned and what was accounted.
TEST_F(Qdp, chains)
{
	struct row {
		const char			*what;
		beh				a, b;
		int				push_b;	// QDP_Push result for B
		int				deliver;
		uint64_t			closed;
		std::vector<std::string>	seen;
		std::vector<std::string>	acct;
	} rows[] = {
		{ "both take part, the last gets everything",
		  {}, {}, 0, 0, 11,
		  { "A init", "B init",
		    "A flush 4", "B flush 4", "A flush 4", "B flush 4",
		    "A end 3", "B end 3", "A fini", "B fini" },
		  { "A 3 11", "B 3 11" } },
		{ "init above 0 declines: no part, no accounting",
		  { 1 }, {}, 0, 0, 11,
		  { "A init", "B init", "B flush 4", "B flush 4", "B end 3",
		    "B fini" },
		  { "B 3 11" } },
		{ "a negative init is the chain's result",
		  {}, { -3 }, -3, -3, 0,
		  { "A init", "B init", "A fini", "B fini" },
		  { "A 0 0", "B 0 0" } },
		{ "a positive stop ends the walk, delivery succeeds",
		  { 0, { 0, 1 } }, {}, 0, 0, 8,
		  { "A init", "B init", "A flush 4", "B flush 4", "A flush 4",
		    "B flush 4", "A fini", "B fini" },
		  { "A 2 8", "B 2 8" } },
		{ "-1 below, then 1: the lower result stays",
		  { 0, { 1 } }, { 0, { -1 } }, 0, -1, 4,
		  { "A init", "B init", "A flush 4", "B flush 4", "A fini",
		    "B fini" },
		  { "A 1 4", "B 1 4" } },
		{ "bytes_done corrected by the processor",
		  { 0, {}, true, 0, false, -1 }, {}, 0, 0, 11,
		  { "A init", "B init",
		    "A flush 4", "B flush 4", "A flush 4", "B flush 4",
		    "A end 3", "B end 3", "A fini", "B fini" },
		  { "A 3 8", "B 3 11" } },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		TearDown();
		privs.clear();
		ocs.clear();
		SetUp();
		struct objcore *oc = Obj("hello world", 4);
		req->objcore = oc;
		EXPECT_EQ(0, Push(&a_qdp, r.a));
		EXPECT_EQ(r.push_b, Push(&b_qdp, r.b));
		if (r.push_b == 0) {
			EXPECT_EQ(r.deliver, QDP_DeliverObj(qdc, oc));
			EXPECT_EQ(nullptr, qdc->req);
		} else {
			EXPECT_EQ(r.deliver, qdc->retval);
		}
		EXPECT_EQ(r.closed, QDP_Close(qdc, nullptr, nullptr));
		EXPECT_EQ(r.seen, seen);
		EXPECT_EQ(r.acct, Acct());
		QDP_Fini(qdc);
		// Only the first in the chain sees the stored object: B is
		// first once A has declined.
		ASSERT_EQ(2u, init_oc.size());
		EXPECT_EQ(oc, init_oc[0]);
		EXPECT_EQ(r.a.init > 0 ? oc : nullptr, init_oc[1]);
	}
}

// An end with no bytes reaches every processor once.
TEST_F(Qdp, end_without_bytes)
{
	beh a, b, c;

	ASSERT_EQ(0, Push(&a_qdp, a));
	ASSERT_EQ(0, Push(&b_qdp, b));
	ASSERT_EQ(0, Push(&c_qdp, c));
	EXPECT_EQ(0, QDP_bytes(qdc, QDP_END, nullptr, 0));
	EXPECT_EQ(qdc->nxt, QTAILQ_FIRST(&qdc->qdp));
	EXPECT_EQ((std::vector<std::string>{ "A init", "B init", "C init",
	    "A end 0", "B end 0", "C end 0" }), seen);
	struct qdp_entry *e;
	QTAILQ_FOREACH(e, &qdc->qdp, list) {
		EXPECT_EQ(QDP_END, e->end);
		EXPECT_EQ(1u, e->calls);
	}
	EXPECT_EQ(0u, QDP_Close(qdc, nullptr, nullptr));
	EXPECT_EQ((std::vector<std::string>{ "A 1 0", "B 1 0", "C 1 0" }),
	    Acct());
}

// Out of workspace while pushing, the chain fails for good.
TEST_F(Qdp, workspace_exhausted)
{
	beh a;
	int r = 0;
	unsigned n = 0;

	while (r == 0 && n < 1000) {
		r = Push(&a_qdp, a);
		n++;
	}
	EXPECT_EQ(-1, r);
	EXPECT_GT(n, 1u);
	EXPECT_EQ(-1, qdc->retval);
	EXPECT_EQ(-1, Push(&b_qdp, a));
	EXPECT_EQ(-1, QDP_bytes(qdc, QDP_NULL, "x", 1));
	struct objcore *oc = Obj("abc", 0);
	EXPECT_EQ(-1, QDP_DeliverObj(qdc, oc));
	// Nothing got past the failed chain.
	EXPECT_EQ(n - 1, seen.size());
	for (auto &s : seen)
		EXPECT_EQ("A init", s);
	(void)QDP_Close(qdc, nullptr, nullptr);
}

// Closing an empty chain returns 0 and still cancels the object: a private
// object being fetched learns that nobody reads it any more.
TEST_F(Qdp, close_empty_cancels)
{
	struct objcore *oc = HSH_Private(ew.wrk);
	ASSERT_EQ(1, STV_NewObject(ew.wrk, oc, stv_transient, 0));
	ObjExtend(ew.wrk, oc, 0, 1);
	ASSERT_EQ(0, ObjSetU64(ew.wrk, oc, OA_LEN, 0));
	ObjSetState(ew.wrk, oc, BOS_FINISHED);
	struct boc *boc = oc->boc;
	ASSERT_NE(nullptr, boc);

	EXPECT_EQ(0u, QDP_Close(qdc, oc, boc));
	EXPECT_TRUE(oc_flags(oc) & OC_F_CANCEL);
	// The caller's busy-object reference is still the caller's.
	EXPECT_EQ(boc, oc->boc);
	EXPECT_EQ(1u, boc->refcount);
	HSH_DerefBoc(ew.wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
	EXPECT_TRUE(Acct().empty());
}

TEST_F(Qdp, push_debug_record)
{
	beh a;

	rp_debug(DBG_PROCESSORS, true);
	EXPECT_EQ(0, Push(&a_qdp, a));
	rp_debug(DBG_PROCESSORS, false);
	EXPECT_EQ(0, Push(&b_qdp, a));
	EXPECT_EQ(std::vector<std::string>{ "QDP_push(A)" },
	    rp_texts(ew.qsl, SLT_Debug));
	(void)QDP_Close(qdc, nullptr, nullptr);
}

TEST_F(Qdp, panic_text)
{
	char buf[2048], want[2048];
	struct qsb qsb[1];
	beh a, b;

	ASSERT_EQ(0, Push(&a_qdp, a));
	ASSERT_EQ(0, Push(&b_qdp, b));
	qdc->retval = -2;
	struct qdp_entry *e1 = QTAILQ_FIRST(&qdc->qdp);
	struct qdp_entry *e2 = QTAILQ_NEXT(e1, list);
	QSB_init(qsb, buf, sizeof buf);
	QDP_Panic(qsb, qdc);
	ASSERT_EQ(0, QSB_finish(qsb));
	snprintf(want, sizeof want,
	    "qdc = %p {\n"
	    "  nxt = %p,\n"
	    "  retval = -2,\n"
	    "  filters = {\n"
	    "    A = %p { priv = %p }\n"
	    "    B = %p { priv = %p }\n"
	    "  },\n"
	    "},\n", (void *)qdc, (void *)qdc->nxt, (void *)e1, e1->priv,
	    (void *)e2, e2->priv);
	EXPECT_STREQ(want, QSB_data(qsb));
	qdc->retval = 0;
	(void)QDP_Close(qdc, nullptr, nullptr);

	// An empty chain has no filters (a chain once dumped is not dumped
	// again: another one); a null pointer says so.
	struct qdp_ctx empty[1];
	QDP_Init(empty, ew.wrk, ew.qsl, nullptr);
	QSB_init(qsb, buf, sizeof buf);
	QDP_Panic(qsb, empty);
	ASSERT_EQ(0, QSB_finish(qsb));
	snprintf(want, sizeof want, "qdc = %p {\n  nxt = (nil),\n"
	    "  retval = 0,\n},\n", (void *)empty);
	EXPECT_STREQ(want, QSB_data(qsb));
	QSB_init(qsb, buf, sizeof buf);
	QDP_Panic(qsb, nullptr);
	ASSERT_EQ(0, QSB_finish(qsb));
	EXPECT_STREQ("qdc = NULL\n", QSB_data(qsb));
}

// Broken invariants end the process.
TEST_F(Qdp, DeathInvariants)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char	*what;
		beh		b;
		int		how;
		const char	*msg;
	} rows[] = {
		{ "bytes after the end", {}, 0, "end == QDP_NULL" },
		{ "an empty QDP_NULL call", {}, 1, "len > 0" },
		{ "a fini that fails", { 0, {}, true, 7 }, 2, "fini" },
		{ "a fini that keeps its private pointer",
		  { 0, {}, true, 0, true }, 2, "priv == NULL" },
		{ "an action that is none of the three", {}, 3,
		  "delivery action" },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_DEATH({
			QAS_Fail_Func = qsl_test_rm_dir;
			(void)Push(&a_qdp, r.b);
			if (r.how == 0) {
				(void)QDP_bytes(qdc, QDP_END, "x", 1);
				(void)QDP_bytes(qdc, QDP_FLUSH, nullptr, 0);
			} else if (r.how == 1) {
				(void)QDP_bytes(qdc, QDP_NULL, "", 0);
			} else if (r.how == 2) {
				(void)QDP_Close(qdc, nullptr, nullptr);
			} else {
				(void)QDP_bytes(qdc, (enum qdp_action)7, "x",
				    1);
			}
		}, r.msg);
	}
}
