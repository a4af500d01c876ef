// Per-task module slots: the intrusive tree against std::map, the tree a
// context means, slots on the workspace and on the heap, cleanup order and
// the panic dump.
#include <stdint.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "qlck.h"
#include "qpan.h"
#include "qrbt.h"
#include "qwcli.h"

#include "cache/cache_qrt.h"
#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"

namespace {

/*--------------------------------------------------------------------
 * The tree on its own.
 */

struct node {
	int			key;
	// Payload only: it takes no part in the ordering.
	int			val;
	// The links sit inside the node, so the tree allocates nothing, and a node must stay at its
	// address while it is linked.
	QRBT_ENTRY(node)	link;
};

QRBT_HEAD(ntree, node);

int
node_cmp(const struct node *a, const struct node *b)
{
	// Comparing avoids the overflow that subtracting could bring. Keys 2 and 5 give -1, 5 and 2
	// give 1, and equal keys give 0.
	return (a->key < b->key ? -1 : a->key > b->key);
}

QRBT_GENERATE(ntree, node, link, node_cmp, static);

// Black height of a subtree, or -1 when a rule is broken below it.
int
black_height(const struct node *n, const struct node *parent)
{
	// An empty subtree counts as one black level, so an empty tree also passes the caller's test
	// for a height above zero.
	if (n == NULL)
		return (1);
	if (QRBT_PARENT(n, link) != parent)
		return (-1);
	// A red node may not have a red child.
	if (QRBT_COLOR(n, link) == QRBT_RED &&
	    (QRBT_ISRED(QRBT_LEFT(n, link), link) ||
	    QRBT_ISRED(QRBT_RIGHT(n, link), link)))
		return (-1);
	// Only direct children are compared here; the in-order walk in the test below covers the order
	// of the whole tree.
	if (QRBT_LEFT(n, link) != NULL && QRBT_LEFT(n, link)->key >= n->key)
		return (-1);
	if (QRBT_RIGHT(n, link) != NULL && QRBT_RIGHT(n, link)->key <= n->key)
		return (-1);
	int l = black_height(QRBT_LEFT(n, link), n);
	int r = black_height(QRBT_RIGHT(n, link), n);
	if (l < 0 || r < 0 || l != r)
		return (-1);
	// Both sides must agree before this node is counted. A black root with two red leaves gives 1
	// for each leaf and 2 for the root.
	return (l + (QRBT_COLOR(n, link) == QRBT_BLACK));
}

TEST(Qrbt, AgreesWithStdMap)
{
	// The fixed seed makes a failure repeatable.
	std::mt19937 rng(20261212);
	// Sized once and never grown, because both the tree and the map keep pointers into it.
	std::vector<node> pool(512);
	std::map<int, node *> ref;
	struct ntree head;
	unsigned ops = 0;

	QRBT_INIT(&head);
	for (size_t i = 0; i < pool.size(); i++)
		pool[i].key = (int)i;
	for (unsigned round = 0; round < 40000; round++) {
		node *n = &pool[rng() % pool.size()];
		// Only the key is filled in, which is all the comparison reads.
		node key;
		key.key = n->key;
		bool in = ref.count(n->key) > 0;
		// Two draws in three insert and one removes.
		switch (rng() % 3) {
		case 0:
		case 1:
			if (in) {
				// An equal key is refused and named.
				node dup;
				dup.key = n->key;
				// The refused node must not be linked in, since it goes out of scope right here.
				ASSERT_EQ(n, ntree_QRBT_INSERT(&head, &dup));
			} else {
				n->val = (int)round;
				ASSERT_EQ(nullptr, ntree_QRBT_INSERT(&head, n));
				ref[n->key] = n;
			}
			break;
		default:
			if (in) {
				ntree_QRBT_REMOVE(&head, n);
				ref.erase(n->key);
			}
			// Holds whether the node was just removed or was absent from the start.
			ASSERT_EQ(nullptr, ntree_QRBT_FIND(&head, &key));
			break;
		}
		ops++;
		// The full check walks the whole tree, so it runs only in every 97th round, from round 0:
		// 413 times in 40000.
		if (round % 97 != 0)
			continue;
		ASSERT_FALSE(QRBT_ISRED(QRBT_ROOT(&head), link));
		ASSERT_GT(black_height(QRBT_ROOT(&head), NULL), 0);
		auto it = ref.begin();
		struct node *x;
		// The walk goes in ascending key order, as the map does, so the two can be stepped side by
		// side.
		QRBT_FOREACH(x, ntree, &head) {
			ASSERT_NE(it, ref.end());
			ASSERT_EQ(it->second, x);
			ASSERT_EQ(x, ntree_QRBT_FIND(&head, x));
			++it;
		}
		// Catches a tree that holds fewer nodes than the map.
		ASSERT_EQ(it, ref.end());
	}
	EXPECT_EQ(ref.empty(), QRBT_EMPTY(&head));
	EXPECT_EQ(40000u, ops);
}

/*--------------------------------------------------------------------
 * Slots.
 */

// What cleanups saw, in order.
std::vector<std::string> fini_log;

void
fini_a(const struct qrt_ctx *ctx, void *priv)
{
	(void)ctx;
	fini_log.push_back(std::string("a:") + static_cast<const char *>(priv));
}

void
fini_fails(const struct qrt_ctx *ctx, void *priv)
{
	fini_log.push_back(std::string("f:") + static_cast<const char *>(priv));
	// Logged first, failed second, so the order of cleanups stays visible even when one fails.
	QRT_fail(ctx, "cleanup fails");
}

const struct qmod_priv_methods methods_a = {
	QMOD_PRIV_METHODS_MAGIC, "type_a", fini_a
};
const struct qmod_priv_methods methods_fails = {
	QMOD_PRIV_METHODS_MAGIC, "type_f", fini_fails
};
const struct qmod_priv_methods methods_nofini = {
	QMOD_PRIV_METHODS_MAGIC, "type_n", nullptr
};

class Priv : public ::testing::Test {
protected:
	qrt_env env;

	void SetUp() override {
		// The log is global, and an earlier test's teardown may have added to it.
		fini_log.clear();
		qcl_env_init();
		QCL_TaskEnter(env.req->privs);
		QCL_TaskEnter(env.top.privs);
		QCL_TaskEnter(env.bo->privs);
		Lck_New(&env.sp.mtx, lck_sess);
	}
	void TearDown() override {
		struct qrt_ctx ctx = req_ctx();
		// Runs whatever cleanups a test left behind. Tests that already left find an empty tree
		// here, which is harmless.
		QCL_TaskLeave(&ctx, env.req->privs);
		QCL_TaskLeave(&ctx, env.top.privs);
		QCL_TaskLeave(&ctx, env.bo->privs);
		Lck_Delete(&env.sp.mtx);
	}

	// The environment's messages are markers, not records: cleanups
	// check the context, so these contexts have none.
	struct qrt_ctx req_ctx() {
		struct qrt_ctx ctx = env.req_ctx();
		ctx.http_req = ctx.http_req_top = ctx.http_resp = NULL;
		return (ctx);
	}

	struct qrt_ctx bo_ctx() {
		struct qrt_ctx ctx;
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		QCL_Bo2Ctx(&ctx, env.bo.get());
		ctx.http_bereq = ctx.http_beresp = NULL;
		return (ctx);
	}
};

TEST_F(Priv, SameIdSameSlotWithoutUsingWorkspace)
{
	struct qrt_ctx ctx = req_ctx();
	// Ids are told apart by address, not value: these two are equal but name different slots.
	static const int id1 = 0, id2 = 0;

	struct qmod_priv *p = QRT_priv_task(&ctx, &id1);
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(nullptr, p->priv);
	EXPECT_EQ(0, p->len);
	EXPECT_EQ(nullptr, p->methods);
	EXPECT_TRUE(WS_Allocated(env.req->ws, p, sizeof *p));
	// Taken after the first call, so that any later growth means a lookup allocated an entry it
	// should have found.
	uintptr_t snap = WS_Snapshot(env.req->ws);
	EXPECT_EQ(p, QRT_priv_task(&ctx, &id1));
	EXPECT_EQ(snap, WS_Snapshot(env.req->ws));
	EXPECT_EQ(p, QRT_priv_task_get(&ctx, &id1));
	// The get form does not create a slot on a miss; the snapshot check below confirms that it
	// took no workspace.
	EXPECT_EQ(nullptr, QRT_priv_task_get(&ctx, &id2));
	EXPECT_EQ(snap, WS_Snapshot(env.req->ws));
	EXPECT_NE(p, QRT_priv_task(&ctx, &id2));
	EXPECT_FALSE(WS_Overflowed(env.req->ws));
}

TEST_F(Priv, FullWorkspaceGivesAHeapSlotFreedAtLeave)
{
	struct qrt_ctx ctx = req_ctx();
	static const int id = 0;

	// Leave less than one entry free.
	unsigned u = WS_ReserveAll(env.req->ws);
	// Keeps all but eight bytes in use, too few for an entry with its tree links.
	WS_Release(env.req->ws, u - 8);
	struct qmod_priv *p = QRT_priv_task(&ctx, &id);
	ASSERT_NE(nullptr, p);
	EXPECT_FALSE(WS_Allocated(env.req->ws, p, sizeof *p));
	// Falling back to the heap must not mark the workspace as overflowed, as the task can still go
	// on.
	EXPECT_FALSE(WS_Overflowed(env.req->ws));
	static char tag[] = "heap";
	p->priv = tag;
	p->methods = &methods_a;
	EXPECT_EQ(p, QRT_priv_task(&ctx, &id));
	QCL_TaskLeave(&ctx, env.req->privs);
	EXPECT_EQ(std::vector<std::string>({"a:heap"}), fini_log);
	EXPECT_TRUE(QRBT_EMPTY(env.req->privs));
}

TEST_F(Priv, CleanupsRunInIdOrderOnce)
{
	struct qrt_ctx ctx = req_ctx();
	// Elements of one array have rising addresses, which gives the ids a known order.
	static const char ids[4] = {};
	static char n0[] = "0", n1[] = "1", n2[] = "2", n3[] = "3";
	char *names[4] = { n0, n1, n2, n3 };

	// Created out of order; ids are addresses, increasing with the index.
	for (int i : { 2, 0, 3, 1 }) {
		struct qmod_priv *p = QRT_priv_task(&ctx, &ids[i]);
		p->priv = names[i];
		// The failing cleanup is the second of four, so both an earlier and later ones are seen to
		// run.
		p->methods = i == 1 ? &methods_fails : &methods_a;
	}
	// A null priv or no fini: nothing runs.
	static const char more[2] = {};
	// These two add nothing to the log, so it does not matter whether their addresses sort before
	// or after the four ids.
	QRT_priv_task(&ctx, &more[0])->methods = &methods_a;
	QRT_priv_task(&ctx, &more[1])->priv = n0;
	QRT_priv_task(&ctx, &more[1])->methods = &methods_nofini;

	// A cleanup may fail the call; the others still run.
	QCL_TaskLeave(&ctx, env.req->privs);
	EXPECT_EQ(std::vector<std::string>({"a:0", "f:1", "a:2", "a:3"}),
	    fini_log);
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	EXPECT_TRUE(QRBT_EMPTY(env.req->privs));
	// Cleared so that the failure already checked does not carry over into the second leave.
	ctx.qpi->handling = 0;
	QCL_TaskLeave(&ctx, env.req->privs);
	EXPECT_EQ(4u, fini_log.size());
}

TEST_F(Priv, TaskEnterForgetsRecycledEntries)
{
	struct qrt_ctx ctx = req_ctx();
	static const int id = 0;

	QRT_priv_task(&ctx, &id)->methods = &methods_a;
	// The request's memory is reused without a leave: the tree starts
	// empty all the same.
	WS_Rollback(env.req->ws, 0);
	// The rollback gave up the memory the entry lies in while the head still points there.
	// Entering must therefore reset the head without following it, and nothing may touch the tree
	// between the two calls.
	QCL_TaskEnter(env.req->privs);
	EXPECT_TRUE(QRBT_EMPTY(env.req->privs));
	EXPECT_EQ(nullptr, QRT_priv_task_get(&ctx, &id));
}

TEST_F(Priv, TheTreeAContextMeans)
{
	static const int id = 0;
	struct qrt_ctx rctx = req_ctx();
	struct qrt_ctx bctx = bo_ctx();

	// One id is used in every scope below, so differing slots can only come from differing trees.
	struct qmod_priv *rp = QRT_priv_task(&rctx, &id);
	struct qmod_priv *bp = QRT_priv_task(&bctx, &id);
	EXPECT_NE(rp, bp);
	EXPECT_TRUE(WS_Allocated(env.bo->ws, bp, sizeof *bp));

	// A fetch has no top request.
	EXPECT_EQ(nullptr, QRT_priv_top(&bctx, &id));
	EXPECT_EQ(QCL_RET_FAIL, bctx.qpi->handling);
	std::vector<qrt_logrec> recs = qrt_buffered(env.bo->qsl);
	ASSERT_EQ(1u, recs.size());
	EXPECT_EQ((qrt_logrec{SLT_QCL_Error,
	    "PRIV_TOP is only accessible in client QCL context"}), recs[0]);
	// Reset so that the next check sees a failure of the get form and not the one just tested.
	bctx.qpi->handling = 0;
	EXPECT_EQ(nullptr, QRT_priv_top_get(&bctx, &id));
	EXPECT_EQ(QCL_RET_FAIL, bctx.qpi->handling);
	bctx.qpi->handling = 0;

	// Pipe has both: the request's slots.
	struct qrt_ctx pctx = req_ctx();
	// With both a request and a fetch set, the pipe method is the case under test, and the slot
	// made through the plain request context must come back.
	pctx.bo = env.bo.get();
	pctx.method = QCL_MET_PIPE;
	EXPECT_EQ(rp, QRT_priv_task(&pctx, &id));

	// The top request's scope is a tree of its own on the top request's
	// workspace.
	EXPECT_EQ(nullptr, QRT_priv_top_get(&rctx, &id));
	struct qmod_priv *tp = QRT_priv_top(&rctx, &id);
	ASSERT_NE(nullptr, tp);
	EXPECT_NE(tp, rp);
	EXPECT_EQ(tp, QRT_priv_top_get(&rctx, &id));
	// The request is its own top here, so entries of both trees lie on the same workspace.
	EXPECT_TRUE(WS_Allocated(env.req->ws, tp, sizeof *tp));
	EXPECT_EQ(0u, rctx.qpi->handling);

	// Without request or fetch: the CLI operation's.
	struct qrt_ctx *cctx = QCL_Get_CliCtx(1);
	struct qmod_priv *cp = QRT_priv_task(cctx, &id);
	EXPECT_NE(cp, rp);
	EXPECT_EQ(cp, QRT_priv_task_get(cctx, &id));
	cctx->qcl = &env.qcl;
	QCL_TaskLeave(cctx, &cli_task_privs);
	// Releasing the context hands back its message buffer, which the caller then has to destroy.
	struct qsb *m = QCL_Rel_CliCtx(&cctx);
	QSB_destroy(&m);
}

TEST_F(Priv, PanicDump)
{
	struct qrt_ctx ctx = req_ctx();
	static const char ids[2] = {};
	struct qsb *qsb;
	char buf[512];

	qsb = QSB_new_auto();
	pan_privs(qsb, NULL);
	pan_privs(qsb, env.req->privs);
	ASSERT_EQ(0, QSB_finish(qsb));
	snprintf(buf, sizeof buf, "privs = NULL\nprivs = %p {\n},\n",
	    static_cast<void *>(env.req->privs));
	EXPECT_EQ(std::string(buf), QSB_data(qsb));
	QSB_destroy(&qsb);

	// Created in reverse, so the dump shows id order and not creation order.
	struct qmod_priv *p1 = QRT_priv_task(&ctx, &ids[1]);
	struct qmod_priv *p0 = QRT_priv_task(&ctx, &ids[0]);
	static char v[] = "v";
	p1->priv = v;
	p1->len = 42;
	p1->methods = &methods_nofini;
	qsb = QSB_new_auto();
	pan_privs(qsb, env.req->privs);
	ASSERT_EQ(0, QSB_finish(qsb));
	// The entry is the slot's container; the slot follows the links.
	const char *e0 = reinterpret_cast<const char *>(p0) -
	    offsetof(struct qrt_priv, priv);
	const char *e1 = reinterpret_cast<const char *>(p1) -
	    offsetof(struct qrt_priv, priv);
	std::string want;
	snprintf(buf, sizeof buf, "privs = %p {\n",
	    static_cast<void *>(env.req->privs));
	want += buf;
	// The untouched slot prints null pointers, length 0 and an empty type. "(nil)" is how glibc
	// prints a null %p.
	snprintf(buf, sizeof buf, "  priv = %p {{p (nil) l 0 m (nil) t \"\"} "
	    "qmod %jx},\n", static_cast<const void *>(e0),
	    (uintmax_t)(uintptr_t)&ids[0]);
	want += buf;
	// The type comes from the methods, even when they have no cleanup. The id is printed as bare
	// hex, without the 0x that %p adds.
	snprintf(buf, sizeof buf, "  priv = %p {{p %p l 42 m %p t \"type_n\"} "
	    "qmod %jx},\n", static_cast<const void *>(e1),
	    static_cast<void *>(v), static_cast<const void *>(&methods_nofini),
	    (uintmax_t)(uintptr_t)&ids[1]);
	want += buf;
	want += "},\n";
	EXPECT_EQ(want, QSB_data(qsb));
	QSB_destroy(&qsb);
}

}  // namespace
