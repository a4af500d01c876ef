// The shard director: queued changes and their application, the ring, the
// choice of a host with alternatives, ramp-up and warmup, the parameter
// sets, and its listing.
#include <math.h>

#include <deque>
#include <optional>
#include <sstream>

#include "directors_env.h"
#include "heap_count.h"

extern "C" {
#include "qmod_directors_shard_dir.h"
}

namespace {

// Fixture with one empty shard director and three healthy leaves. Its helpers wrap the argument
// structs of the module's calls, read the applied table and ring, and work out the expected host
// separately from the director's own choice.
class Shard : public DirectorsBed {
protected:
	QCL_BACKEND a, b, c;
	dleaf *la, *lb, *lc;
	struct qmod_directors_shard *sh = nullptr;
	// The handle under which the director is resolved and listed; sh is the object its methods are
	// called on.
	QCL_BACKEND dsh = nullptr;

	void SetUp() override {
		DirectorsBed::SetUp();
		a = leaf("a", &la);
		b = leaf("b", &lb);
		c = leaf("c", &lc);
		init_ctx i(prog);
		qmod_shard__init(i, &sh, "sh");
		dsh = sh->dir;
	}
	// The director goes before the bed it was created in.
	void TearDown() override {
		qmod_shard__fini(&sh);
		DirectorsBed::TearDown();
	}
	struct sharddir *sd() { return (sh->shardd); }

	// An optional left out clears the valid flag, which is not the same as passing 0: a rampup of
	// 0 overrides the director's setting, a missing one does not. The call only queues the change,
	// and true means it was accepted, not that the table has changed.
	bool add(const struct qrt_ctx *ctx, QCL_BACKEND be,
	    const char *ident = nullptr,
	    std::optional<double> weight = std::nullopt,
	    std::optional<double> rampup = std::nullopt) {
		struct arg_directors_shard_add_backend x{};
		x.backend = be;
		x.valid_ident = ident != nullptr;
		x.ident = ident;
		x.valid_weight = weight.has_value();
		x.weight = weight.value_or(0);
		x.valid_rampup = rampup.has_value();
		x.rampup = rampup.value_or(0);
		return (qmod_shard_add_backend(ctx, sh, &x));
	}
	// Naming neither backend nor ident leaves both flags clear, which the director refuses.
	bool remove(const struct qrt_ctx *ctx, QCL_BACKEND be,
	    const char *ident = nullptr) {
		struct arg_directors_shard_remove_backend x{};
		x.valid_backend = be != nullptr;
		x.backend = be;
		x.valid_ident = ident != nullptr;
		x.ident = ident;
		return (qmod_shard_remove_backend(ctx, sh, &x));
	}
	// Members as "backend/ident" in table order.
	std::string table() {
		// Reads the applied table, so queued changes do not show until a reconfigure or the end of
		// their task.
		std::string s;
		for (unsigned u = 0; u < sd()->n_backend; u++) {
			const struct shard_backend *e = &sd()->backend[u];
			if (!s.empty())
				s += " ";
			s += e->backend->qcl_name;
			if (e->ident != nullptr)
				s += std::string("/") + e->ident;
		}
		return (s);
	}
	// Three members of weight 1 give 3 * 67 = 201 points with the default. The leaves are added in
	// order, so hosts 0, 1 and 2 are a, b and c.
	void abc(unsigned replicas = 67) {
		init_ctx i(prog);
		add(i, a);
		add(i, b);
		add(i, c);
		EXPECT_TRUE(qmod_shard_reconfigure(i, sh, replicas));
		EXPECT_EQ("", i.end());
	}
	// The host of the first member, in ring order from the key, that
	// passes the filter.
	unsigned ring_host(uint32_t key, int nth = 0,
	    const std::vector<unsigned> &healthy = {}) {
		// A linear search for the first point not below the key. It stops at the last point, so a
		// key above all of them gets that point and not the first. A ring must exist, since n - 1
		// would wrap at 0.
		unsigned n = sd()->n_points, i = 0;
		while (i < n - 1 && sd()->hashcircle[i].point < key)
			i++;
		// A host has many points on the ring but counts once, at the first one met.
		std::vector<bool> seen(sd()->n_backend);
		for (unsigned k = 0; k < n; k++) {
			// From the starting point on, the walk does wrap, so that every host is met within n
			// steps.
			unsigned h = sd()->hashcircle[(i + k) % n].host;
			if (seen[h])
				continue;
			seen[h] = true;
			bool ok = healthy.empty();
			for (unsigned x : healthy)
				ok = ok || x == h;
			// nth goes down only for hosts that pass the filter: nth 1 returns the second distinct
			// one.
			if (ok && nth-- == 0)
				return (h);
		}
		// Fewer than nth + 1 hosts passed; no host has this index.
		return (~0U);
	}
	// Calls the choice directly, past the argument checks of qmod_shard_backend(). The default
	// warmup of -1 stands for the director's own setting.
	QCL_BACKEND pick(const struct qrt_ctx *ctx, uint32_t key,
	    QCL_INT alt = 0, QCL_ENUM healthy = qmod_enum_CHOSEN,
	    double warmup = -1, bool rampup = true) {
		return (sharddir_pick_be(ctx, sd(), key, alt, warmup, rampup,
		    healthy));
	}
	QCL_BACKEND host_be(unsigned h) { return (sd()->backend[h].backend); }
};

TEST_F(Shard, ChangesApplyAtTheEndOfTheTask)
{
	{
		init_ctx i(prog);
		add(i, a);
		add(i, b, nullptr, 2);
		// Both additions were accepted but are still queued, so the table is empty.
		EXPECT_EQ(0u, sd()->n_backend);
		EXPECT_EQ("", i.end());
	}
	EXPECT_EQ("a b", table());
	// Ending the task applied the queue without a reconfigure call, at 67 points per unit of
	// weight: 67 for a, 134 for b with weight 2, together 201.
	EXPECT_EQ(67u, sd()->backend[0].replicas);
	EXPECT_EQ(134u, sd()->backend[1].replicas);
	EXPECT_EQ(201u, sd()->n_points);
	// The ring has to be in ascending order for the search by key; equal neighbours are allowed.
	for (unsigned u = 1; u < sd()->n_points; u++)
		ASSERT_LE(sd()->hashcircle[u - 1].point,
		    sd()->hashcircle[u].point);
	// Nothing queued: true, the ring as it was.
	const struct shard_circlepoint *ring = sd()->hashcircle;
	init_ctx i(prog);
	// With nothing queued, the 5 replicas have no effect. The pointer comparison shows that the
	// ring was not even rebuilt.
	EXPECT_TRUE(qmod_shard_reconfigure(i, sh, 5));
	EXPECT_EQ(ring, sd()->hashcircle);
}

// Additions, removals and clears take effect in the order they were queued. Removing by backend
// alone drops every entry of it, as with a/x and a/y. In "+a +b +c -a" the last member fills the
// hole, hence "c b"; if an addition follows, it takes the hole and the others stay put.
TEST_F(Shard, ChangeListRows)
{
	static const struct {
		const char	*ops;	// +x add x, +x/i with ident, -x remove
					// backend, ~i remove ident, C clear
		const char	*table;
		const char	*notice;
	} rows[] = {
		{ "+a +b +c", "a b c", "" },
		{ "+a +a", "a",
		  "qmod_directors: shard sh: backend a already exists - "
		  "skipping" },
		{ "+a/x +b/x", "a/x",
		  "qmod_directors: shard sh: backend b/x already exists - "
		  "skipping" },
		// The ident of one meets the backend name of the other.
		{ "+a +b/a", "a",
		  "qmod_directors: shard sh: backend b/a already exists - "
		  "skipping" },
		{ "+a/x +a/y +b -a", "b", "" },
		{ "+a +b/k ~a", "b/k", "" },
		{ "+a +b/k ~k", "a", "" },
		{ "+a +b +c C +b", "b", "" },
		{ "+a C +b C +c", "c", "" },
		// Removing a middle member leaves a hole the next addition
		// takes.
		{ "+a +b +c -a +a/z", "a/z b c", "" },
		{ "+a +b +c -a", "c b", "" },
		{ "+a -a +b", "b", "" },
	};

	for (const auto &r : rows) {
		task_ctx t;
		{
			// Brings the director to the same state for each row, one applied member a, from a
			// context with slots of its own.
			init_ctx i(prog);
			EXPECT_TRUE(qmod_shard_clear(i, sh));
			EXPECT_TRUE(add(i, a));
			EXPECT_TRUE(qmod_shard_reconfigure(i, sh, 1));
		}
		// The applied a is dropped by this queued clear, so a row's own "+a" is no duplicate of
		// it.
		EXPECT_TRUE(qmod_shard_clear(t, sh));
		std::istringstream ops(r.ops);
		std::string op;
		// The idents live as long as the task, as a program's do.
		std::deque<std::string> keep;
		while (ops >> op) {
			std::string arg = op.substr(1);
			// For "+b/x" be is "b" and id is "x". Without a slash, substr(0, npos) keeps the whole
			// word and id is empty.
			size_t sl = arg.find('/');
			std::string be = arg.substr(0, sl);
			// Each operation stores two strings, the whole word first. That is why "~k" finds its
			// ident at the last but one place. A deque keeps earlier strings in place as it grows,
			// so the pointers handed on stay valid.
			keep.push_back(arg);
			const std::string &id = keep.emplace_back(
			    sl == std::string::npos ? "" : arg.substr(sl + 1));
			QCL_BACKEND d = be == "a" ? a : be == "b" ? b : c;
			if (op[0] == '+')
				EXPECT_TRUE(add(t, d, id.empty() ? nullptr :
				    id.c_str()));
			else if (op[0] == '-')
				EXPECT_TRUE(remove(t, d));
			else if (op[0] == '~')
				EXPECT_TRUE(remove(t, nullptr,
				    keep[keep.size() - 2].c_str()));
			else
				EXPECT_TRUE(qmod_shard_clear(t, sh));
		}
		// Applies the queue at once, so that table and log can be read while the task is still
		// open.
		EXPECT_TRUE(qmod_shard_reconfigure(t, sh, 3));
		EXPECT_EQ(r.table, table()) << r.ops;
		std::vector<std::string> n = t.texts(SLT_Notice);
		EXPECT_EQ(r.notice, n.empty() ? "" : n[0]) << r.ops;
		EXPECT_EQ("", t.failure()) << r.ops;
	}
}

TEST_F(Shard, ReconfigureRefusals)
{
	task_ctx t;
	EXPECT_TRUE(add(t, a));
	// A refusal for 0 replicas keeps the queue: the next call finds a still waiting and succeeds.
	EXPECT_FALSE(qmod_shard_reconfigure(t, sh, 0));
	EXPECT_TRUE(qmod_shard_reconfigure(t, sh, 2));
	EXPECT_TRUE(remove(t, a));
	EXPECT_FALSE(qmod_shard_reconfigure(t, sh, 2));
	EXPECT_EQ(nullptr, pick(t, 0));
	// A ring too large to keep: the table stays, picks find no ring.
	EXPECT_TRUE(add(t, b, nullptr, 300000));
	// 300000 * 67 = 20100000 points are refused. The member change has been made all the same, so
	// b is in the table without a ring.
	EXPECT_FALSE(qmod_shard_reconfigure(t, sh, 67));
	EXPECT_EQ("b", table());
	EXPECT_EQ(nullptr, sd()->hashcircle);
	EXPECT_EQ(nullptr, pick(t, 0));
	std::vector<std::string> want = {
		"qmod_directors: shard sh: .reconfigure() invalid replicas "
		    "argument 0",
		"qmod_directors: shard sh: .reconfigure() no backends",
		"qmod_directors: shard sh: no backends",
		"qmod_directors: shard sh: .reconfigure() too many points "
		    "(20100000)",
		"qmod_directors: shard sh: no backends",
	};
	// All errors in call order, including one for each of the two picks that found no ring.
	EXPECT_EQ(want, t.texts(SLT_Error));
	// These refusals are logged and returned as false, but they do not fail the task.
	EXPECT_EQ("", t.failure());
}

// Weights that are no number, infinite or below 1 count as 1.
TEST_F(Shard, WeightsBelowOneOrNoNumber)
{
	task_ctx t;
	const double w[] = { 0.5, NAN, INFINITY, -INFINITY };
	const char *want[] = { "0.500000", "nan", "inf", "-inf" };
	for (unsigned u = 0; u < 4; u++) {
		// Drops the a of the round before, which would otherwise make this addition a duplicate.
		EXPECT_TRUE(qmod_shard_clear(t, sh));
		EXPECT_TRUE(add(t, a, nullptr, w[u]));
		EXPECT_TRUE(qmod_shard_reconfigure(t, sh, 67));
		// A weight of 1 times 67 replicas.
		EXPECT_EQ(67u, sd()->backend[0].replicas) << w[u];
		std::vector<std::string> n = t.texts(SLT_Notice);
		ASSERT_EQ(1u, n.size());
		EXPECT_EQ(std::string("qmod_directors: shard sh: "
		    ".add_backend(weight=") + want[u] + ") ignored", n[0]);
		// Leaves the next round with its own notice only.
		t.clear_log();
	}
	// Unlike an odd weight, a missing backend fails the call itself.
	EXPECT_FALSE(add(t, nullptr));
	EXPECT_EQ("qmod_directors: shard sh: None backend cannot be added",
	    t.failure());
	EXPECT_FALSE(remove(t, nullptr));
	EXPECT_EQ("qmod_directors: shard sh: .remove_backend(): either "
	    "backend or ident are required", t.failure());
}

// Changes queued in recv and in pipe of one request share its slot; the
// log is the one of the context at hand.
TEST_F(Shard, ChangesInRecvAndPipeOfOneRequest)
{
	task_ctx t(QCL_MET_RECV);
	EXPECT_TRUE(add(t, a));
	// Turns the running task into its pipe stage: method, fetch and log change, the slots stay the
	// request's. t.log has to follow, or texts() would read the log of the recv stage.
	t.ctx.method = QCL_MET_PIPE;
	t.ctx.bo = t.env->bo.get();
	t.ctx.qsl = t.env->bo->qsl;
	t.log = t.env->bo->qsl;
	EXPECT_TRUE(add(t, a));
	EXPECT_TRUE(add(t, b));
	EXPECT_TRUE(qmod_shard_reconfigure(t, sh, 67));
	EXPECT_EQ("a b", table());
	std::vector<std::string> n = t.texts(SLT_Notice);
	// The second a is met as a duplicate of the one queued in recv, which proves that both stages
	// filled one queue.
	ASSERT_EQ(1u, n.size());
	EXPECT_EQ("qmod_directors: shard sh: backend a already exists - "
	    "skipping", n[0]);
}

TEST_F(Shard, NoWrapAroundAboveTheLastPoint)
{
	abc();
	task_ctx t;
	unsigned n = sd()->n_points;
	uint32_t last = sd()->hashcircle[n - 1].point;
	// Without room above the last point, the next check would prove nothing about larger keys.
	ASSERT_LT(last, 4294967295U);
	// IGNORE keeps health out of the choice, so only the position on the ring decides.
	EXPECT_EQ(host_be(sd()->hashcircle[n - 1].host), pick(t, 4294967295U,
	    0, qmod_enum_IGNORE));
	EXPECT_EQ(host_be(sd()->hashcircle[0].host), pick(t, 0, 0,
	    qmod_enum_IGNORE));
	// A key equal to a point belongs to that point, and one more belongs to the next. The largest
	// index is n - 2, so that i + 1 still exists.
	for (unsigned i : { 0U, 1U, n / 2, n - 2 }) {
		uint32_t p = sd()->hashcircle[i].point;
		EXPECT_EQ(host_be(sd()->hashcircle[i].host),
		    pick(t, p, 0, qmod_enum_IGNORE)) << i;
		EXPECT_EQ(host_be(sd()->hashcircle[i + 1].host),
		    pick(t, p + 1, 0, qmod_enum_IGNORE)) << i;
	}
}

// The visited-host set of a pick lives on the stack.
TEST_F(Shard, PicksAllocateNothing)
{
	abc();
	if (!HEAP_COUNT_WORKS)
		GTEST_SKIP() << "the sanitizer keeps its own allocator";
	task_ctx t;
	// Counting starts once ring and task exist, which leaves only the picks.
	heap_allocs = 0;
	heap_counting = true;
	for (uint32_t k = 0; k < 1000; k++)
		(void)dir_resolve(t, dsh);
	heap_counting = false;
	EXPECT_EQ(0u, heap_allocs.load());
}

// Beyond 1024 members the set goes on the task's workspace, for the pick
// only.
TEST_F(Shard, PicksOverManyMembers)
{
	std::vector<QCL_BACKEND> m;
	// 1100 members are more than the 1024 that fit the set on the stack.
	for (int n = 0; n < 1100; n++) {
		// Built by appending: gcc 12 at -O3 misreads the inlined
		// "literal" + std::string as an overlapping copy (-Wrestrict).
		std::string name("m");
		name += std::to_string(n);
		m.push_back(leaf(name.c_str()));
	}
	{
		init_ctx i(prog);
		for (QCL_BACKEND d : m)
			EXPECT_TRUE(add(i, d));
	}
	{
		init_ctx i(prog);
		EXPECT_TRUE(qmod_shard_reconfigure(i, sh, 1));
	}
	ASSERT_EQ(1100u, sd()->n_backend);
	task_ctx t;
	// The same position before and after shows that each pick gave its workspace back. Otherwise a
	// task with many picks would use it up.
	uintptr_t before = WS_Snapshot(t.ctx.ws);
	for (unsigned i : { 0U, 500U, 1099U }) {
		uint32_t p = sd()->hashcircle[i].point;
		EXPECT_EQ(host_be(sd()->hashcircle[i].host), pick(t, p)) << i;
	}
	EXPECT_EQ(before, WS_Snapshot(t.ctx.ws));
}

TEST_F(Shard, AltAndHealthPolicies)
{
	abc();
	task_ctx t;
	// Using a point as the key makes its host h0. h1 and h2 are the next distinct hosts on the
	// ring, whatever their table order.
	uint32_t key = sd()->hashcircle[0].point;
	unsigned h0 = ring_host(key, 0), h1 = ring_host(key, 1),
	    h2 = ring_host(key, 2);
	// Indexed by host number, which abc() makes the same as the order a, b, c.
	dleaf *l[3] = { la, lb, lc };

	EXPECT_EQ(host_be(h0), pick(t, key, 0));
	EXPECT_EQ(host_be(h1), pick(t, key, 1));
	EXPECT_EQ(host_be(h2), pick(t, key, 2));
	// An alt out of range is logged and brought into it: -1 becomes 0, and 5 becomes 2, the last
	// alternative among three members.
	EXPECT_EQ(host_be(h0), pick(t, key, -1));
	EXPECT_EQ(host_be(h2), pick(t, key, 5));
	std::vector<std::string> want = {
		"qmod_directors: shard sh: invalid negative parameter alt=-1, "
		    "set to 0",
		"qmod_directors: shard sh: parameter alt=5 limited to 2",
	};
	EXPECT_EQ(want, t.texts(SLT_Error));

	// The chosen host sick: CHOSEN moves on, IGNORE stays.
	l[h0]->set(0);
	// With alt 0, CHOSEN passes over the sick h0 to the next healthy host, while IGNORE returns h0
	// regardless.
	EXPECT_EQ(host_be(h1), pick(t, key, 0));
	EXPECT_EQ(host_be(h0), pick(t, key, 0, qmod_enum_IGNORE));
	// ALL with alt 1 and one healthy host: the first walk takes it,
	// the second finds none and nothing was passed: none.
	l[h1]->set(0);
	EXPECT_EQ(nullptr, pick(t, key, 1, qmod_enum_ALL));
	// ALL with alt 2 and two healthy hosts: the first is passed and
	// remembered, the second chosen, the second walk finds none: the
	// first.
	l[h1]->set(1);
	EXPECT_EQ(host_be(h1), pick(t, key, 2, qmod_enum_ALL));
	// CHOSEN with alt 1: the first walk takes h0 whatever its health,
	// the second the next healthy host.
	EXPECT_EQ(host_be(h1), pick(t, key, 1));
	l[h0]->set(1);
}

// With one member there is no alternative to divert to, so neither ramp-up nor warmup may lose a
// pick. Both are set to divert nearly everything: healthy for 1 of 100 seconds, and a warmup of
// 0.99.
TEST_F(Shard, SingleMemberKeepsEveryPick)
{
	{
		init_ctx i(prog);
		add(i, a, nullptr, std::nullopt, 100);
		qmod_shard_set_warmup(i, sh, 0.99);
	}
	task_ctx t;
	la->changed = t.ctx.now - 1;
	for (int n = 0; n < 50; n++)
		ASSERT_EQ(a, pick(t, (uint32_t)n * 85899345U));
}

// The draws of the repeatable generator decide: the same draws here give
// the exact count.
TEST_F(Shard, RampupAndWarmupShares)
{
	abc();
	task_ctx t;
	uint32_t key = sd()->hashcircle[0].point;
	unsigned h0 = ring_host(key, 0), h1 = ring_host(key, 1);
	dleaf *l[3] = { la, lb, lc };
	const int N = 1000;

	{
		init_ctx i(prog);
		qmod_shard_set_rampup(i, sh, 100);
	}
	// Chosen healthy for a quarter of its ramp-up, the next long since.
	l[h0]->changed = t.ctx.now - 25;
	l[h1]->changed = t.ctx.now - 1000;
	for (unsigned h = 0; h < 3; h++)
		if (h != h0 && h != h1)
			l[h]->changed = t.ctx.now - 1000;
	// Seeded again before the picks, so both loops see the same draws. The counts agree only if a
	// pick takes one draw.
	QRND_SeedTestable(11);
	int want = 0;
	for (int n = 0; n < N; n++)
		want += 25 > QRND_RandomTestableDouble() * 100;
	QRND_SeedTestable(11);
	int got = 0;
	for (int n = 0; n < N; n++)
		got += pick(t, key) == host_be(h0);
	EXPECT_EQ(want, got);
	// Wide limits around the expected 250 of 1000, so that equal but senseless counts would not
	// pass.
	EXPECT_GT(got, N / 8);
	EXPECT_LT(got, N * 3 / 8);
	// rampup false: the ramping host keeps every pick.
	for (int n = 0; n < 20; n++)
		ASSERT_EQ(host_be(h0), pick(t, key, 0, qmod_enum_CHOSEN, 0,
		    false));
	// The next host ramping as well: the chosen one keeps them.
	l[h1]->changed = t.ctx.now - 10;
	for (int n = 0; n < 20; n++)
		ASSERT_EQ(host_be(h0), pick(t, key));

	// Warmup 0.5, nothing ramping.
	l[h0]->changed = t.ctx.now - 1000;
	l[h1]->changed = t.ctx.now - 1000;
	QRND_SeedTestable(12);
	want = 0;
	for (int n = 0; n < N; n++)
		want += QRND_RandomTestableDouble() > 0.5;
	// The chosen host keeps a pick when the draw is above the warmup, so 0.5 sends about half to
	// the next host.
	QRND_SeedTestable(12);
	got = 0;
	for (int n = 0; n < N; n++)
		got += pick(t, key, 0, qmod_enum_CHOSEN, 0.5) == host_be(h0);
	EXPECT_EQ(want, got);
	// Warmup -1 takes the director's: 0 here, so no draw at all.
	for (int n = 0; n < 20; n++)
		ASSERT_EQ(host_be(h0), pick(t, key, 0, qmod_enum_CHOSEN, -1));
}

// Builds backend arguments in a chain. Each setter also raises the valid flag, so an argument not
// named counts as not given.
struct bargs {
	struct arg_directors_shard_backend a{};

	bargs &by(QCL_ENUM v) { a.valid_by = 1; a.by = v; return (*this); }
	bargs &key(QCL_INT v) { a.valid_key = 1; a.key = v; return (*this); }
	bargs &blob(QCL_BLOB v) {
		a.valid_key_blob = 1; a.key_blob = v; return (*this);
	}
	bargs &alt(QCL_INT v) { a.valid_alt = 1; a.alt = v; return (*this); }
	bargs &warmup(QCL_REAL v) {
		a.valid_warmup = 1; a.warmup = v; return (*this);
	}
	bargs &param(QCL_BLOB v) {
		a.valid_param = 1; a.param = v; return (*this);
	}
	bargs &resolve(QCL_ENUM v) {
		a.valid_resolve = 1; a.resolve = v; return (*this);
	}
};

TEST_F(Shard, BackendArgumentChecks)
{
	abc();
	static const uint8_t three[] = { 1, 2, 3 };
	struct qrt_blob b3 = { 0x1234, 3, three };
	struct qrt_blob empty = { 0x1234, 0, nullptr };
	// An empty fail marks a call that must return a backend. Keys are 32 bits, so 4294967296 is
	// the first one too large. A warmup of exactly 1 is accepted here, although set_warmup()
	// ignores it.
	const struct {
		bargs		args;
		const char	*fail;
	} rows[] = {
		{ bargs().by(qmod_enum_KEY),
		  "qmod_directors: shard sh: shard.backend() missing key "
		  "argument with by=KEY" },
		{ bargs().by(qmod_enum_KEY).key(-1),
		  "qmod_directors: shard sh: shard.backend() invalid key "
		  "argument -1 with by=KEY" },
		{ bargs().by(qmod_enum_KEY).key(4294967296LL),
		  "qmod_directors: shard sh: shard.backend() invalid key "
		  "argument 4294967296 with by=KEY" },
		{ bargs().by(qmod_enum_URL).key(3),
		  "qmod_directors: shard sh: shard.backend() key and key_blob "
		  "arguments are invalid with by=URL" },
		{ bargs().key(3),
		  "qmod_directors: shard sh: shard.backend() key and key_blob "
		  "arguments are invalid with by=HASH" },
		{ bargs().by(qmod_enum_BLOB),
		  "qmod_directors: shard sh: shard.backend() missing key_blob "
		  "argument with by=BLOB" },
		{ bargs().by(qmod_enum_KEY).key(1).alt(-2),
		  "qmod_directors: shard sh: shard.backend() invalid alt "
		  "argument -2" },
		{ bargs().by(qmod_enum_KEY).key(1).warmup(1.5),
		  "qmod_directors: shard sh: shard.backend() invalid warmup "
		  "argument 1.500000" },
		{ bargs().by(qmod_enum_KEY).key(1).param(&b3),
		  "qmod_directors: shard sh: shard.backend() invalid param "
		  "argument" },
		{ bargs().by(qmod_enum_KEY).key(1).warmup(1), "" },
		{ bargs().by(qmod_enum_KEY).key(0x10203), "" },
		{ bargs().by(qmod_enum_BLOB).blob(&b3), "" },
		{ bargs().by(qmod_enum_BLOB).blob(&empty), "" },
		{ bargs().by(qmod_enum_BLOB).blob(qrt_null_blob), "" },
	};
	task_ctx t;
	for (const auto &r : rows) {
		bargs x = r.args;
		QCL_BACKEND got = qmod_shard_backend(t, sh, &x.a);
		// failure() also takes the failure back, so each row starts with a clean task.
		EXPECT_EQ(r.fail, t.failure());
		if (*r.fail != '\0')
			EXPECT_EQ(nullptr, got);
		else
			EXPECT_NE(nullptr, got);
	}
	// A 3-byte blob is read as a big-endian number of its length, an
	// empty one gives key 0.
	bargs k1 = bargs().by(qmod_enum_KEY).key(0x10203);
	bargs k2 = bargs().by(qmod_enum_BLOB).blob(&b3);
	bargs k3 = bargs().by(qmod_enum_KEY).key(0);
	bargs k4 = bargs().by(qmod_enum_BLOB).blob(&empty);
	EXPECT_EQ(qmod_shard_backend(t, sh, &k1.a),
	    qmod_shard_backend(t, sh, &k2.a));
	EXPECT_EQ(qmod_shard_backend(t, sh, &k3.a),
	    qmod_shard_backend(t, sh, &k4.a));
	std::vector<std::string> e = t.texts(SLT_Error);
	ASSERT_FALSE(e.empty());
	// An empty blob is no failure: the pick goes on with key 0 and leaves this error in the log.
	EXPECT_EQ("qmod_directors: shard sh: shard.backend() by=BLOB but no or "
	    "empty key_blob - using key 0", e.back());
}

TEST_F(Shard, BackendInInitIsLazy)
{
	init_ctx i(prog);
	bargs none;
	// Without arguments there is nothing to decide yet, so the director itself is returned.
	EXPECT_EQ(dsh, qmod_shard_backend(i, sh, &none.a));
	bargs now = bargs().resolve(qmod_enum_NOW);
	EXPECT_EQ(nullptr, qmod_shard_backend(i, sh, &now.a));
	EXPECT_EQ("qmod_directors: shard sh: .backend(resolve=NOW) can not be "
	    "used in qcl_init{}/qcl_fini{}", i.end());
	init_ctx j(prog);
	// Accepted in a fetch, where the arguments wait for the task's resolve; an init context
	// refuses them.
	bargs lazy = bargs().resolve(qmod_enum_LAZY).alt(1);
	EXPECT_EQ(nullptr, qmod_shard_backend(j, sh, &lazy.a));
	EXPECT_EQ("qmod_directors: shard sh: .backend(resolve=LAZY) with other "
	    "parameters can only be used in backend/pipe context", j.end());
}

TEST_F(Shard, WarmupSettingAndAssociate)
{
	task_ctx t;
	qmod_shard_set_warmup(t, sh, 1);
	qmod_shard_set_warmup(t, sh, -0.1);
	qmod_shard_set_warmup(t, sh, 0.25);
	qmod_shard_set_rampup(t, sh, -1);
	qmod_shard_set_rampup(t, sh, 2.5);
	std::vector<std::string> want = {
		"qmod_directors: shard sh: .set_warmup(1.000000) ignored",
		"qmod_directors: shard sh: .set_warmup(-0.100000) ignored",
		"qmod_directors: shard sh: .set_rampup(-1.000000) ignored",
	};
	EXPECT_EQ(want, t.texts(SLT_Notice));
	// These settings take effect at once, not queued like membership. Refused values left them
	// alone. Both numbers are exact in binary, so plain equality will do.
	EXPECT_EQ(0.25, sd()->warmup);
	EXPECT_EQ(2.5, sd()->rampup_duration);
	// The type is right but the content is eight plain bytes, so the type alone must not be enough
	// to accept it.
	struct qrt_blob bad = { QMOD_SHARD_PARAM_BLOB, 8, "12345678" };
	struct arg_directors_shard_associate as{};
	as.valid_param = 1;
	as.param = &bad;
	qmod_shard_associate(t, sh, &as);
	EXPECT_EQ("qmod_directors: shard sh: shard .associate param invalid",
	    t.failure());
	// A refused blob leaves the director with the default set.
	EXPECT_EQ(shard_param_default, sharddir_param(sd()));
}

// Adds a parameter set p and a ring of three members to the shard fixture.
class ShardParam : public Shard {
protected:
	struct qmod_directors_shard_param *p = nullptr;

	void SetUp() override {
		Shard::SetUp();
		abc();
		init_ctx i(prog);
		qmod_shard_param__init(i, &p, "p");
	}
	// p is released before the director, so a case that associates the two has to undo that
	// itself.
	void TearDown() override {
		qmod_shard_param__fini(&p);
		Shard::TearDown();
	}
	// Copies values together with their valid flags; param and resolve are not carried over.
	void set(const struct qrt_ctx *ctx, bargs x) {
		struct arg_directors_shard_param_set s{};
		s.valid_by = x.a.valid_by; s.by = x.a.by;
		s.valid_key = x.a.valid_key; s.key = x.a.key;
		s.valid_key_blob = x.a.valid_key_blob; s.key_blob = x.a.key_blob;
		s.valid_alt = x.a.valid_alt; s.alt = x.a.alt;
		s.valid_warmup = x.a.valid_warmup; s.warmup = x.a.warmup;
		qmod_shard_param_set(ctx, p, &s);
	}
};

TEST_F(ShardParam, SetsGettersAndScopes)
{
	static const uint8_t three[] = { 1, 2, 3 };
	struct qrt_blob b3 = { 0x1234, 3, three };
	{
		init_ctx i(prog);
		// The values of a set nobody has touched; a warmup of -1 leaves the choice to the
		// director.
		EXPECT_STREQ("HASH", qmod_shard_param_get_by(i, p));
		EXPECT_STREQ("CHOSEN", qmod_shard_param_get_healthy(i, p));
		EXPECT_EQ(1u, qmod_shard_param_get_rampup(i, p));
		EXPECT_EQ(-1.0, qmod_shard_param_get_warmup(i, p));
		set(i, bargs().by(qmod_enum_BLOB).blob(&b3));
		// The blob is turned into its number: 1, 2, 3 reads back as 0x10203.
		EXPECT_EQ(0x10203, qmod_shard_param_get_key(i, p));
		set(i, bargs().alt(1).warmup(1));
		// A second set replaces the first.
		EXPECT_STREQ("HASH", qmod_shard_param_get_by(i, p));
		EXPECT_EQ(1, qmod_shard_param_get_alt(i, p));
		EXPECT_EQ(1.0, qmod_shard_param_get_warmup(i, p));
		set(i, bargs().alt(2));
		// The earlier warmup of 1 is gone because this set() did not name it; values do not add up
		// over calls.
		EXPECT_EQ(-1.0, qmod_shard_param_get_warmup(i, p));
		EXPECT_EQ(2, qmod_shard_param_get_alt(i, p));
		qmod_shard_param_clear(i, p);
		EXPECT_EQ(0, qmod_shard_param_get_alt(i, p));
		EXPECT_EQ("", i.end());
	}
	task_ctx r(QCL_MET_RECV);
	set(r, bargs().alt(1));
	EXPECT_EQ("qmod_directors: shard p: shard_param.set() may only be used "
	    "in qcl_init and in backend/pipe context", r.failure());
	qmod_shard_param_clear(r, p);
	EXPECT_EQ("qmod_directors: shard p: shard_param.clear() may only be "
	    "used in qcl_init and in backend/pipe context", r.failure());
	// Unlike set() and clear(), use() is allowed in recv.
	QCL_BLOB u = qmod_shard_param_use(r, p);
	ASSERT_NE(nullptr, u);
	EXPECT_EQ(0xdf5ca116u, u->type);
	EXPECT_EQ(72u, u->len);
	// The blob refers to the object itself, not to a copy of its values.
	EXPECT_EQ(p, u->blob);
}

// A set associated with the director decides its picks; a set() in one
// fetch changes only that fetch; passed as the param argument the object's
// own values count.
TEST_F(ShardParam, AssociatedPerTaskAndPassed)
{
	uint32_t k5 = 0, k7 = 0;
	unsigned h5 = ~0U, h7 = ~0U;
	// Looks for two points on different hosts: the first point gives k5, the next one with another
	// host gives k7. Picks by the two keys can then be told apart.
	for (unsigned i = 0; i < sd()->n_points && h7 == ~0U; i++) {
		unsigned h = sd()->hashcircle[i].host;
		if (h5 == ~0U) {
			h5 = h;
			k5 = sd()->hashcircle[i].point;
		} else if (h != h5) {
			h7 = h;
			k7 = sd()->hashcircle[i].point;
		}
	}
	struct qrt_blob ub;
	{
		QCL_BLOB use;
		init_ctx i(prog);
		set(i, bargs().by(qmod_enum_KEY).key(k5));
		use = qmod_shard_param_use(i, p);
		struct arg_directors_shard_associate as{};
		as.valid_param = 1;
		as.param = use;
		qmod_shard_associate(i, sh, &as);
		// Copies the blob's header for use after this context has ended; its pointer still leads
		// to p.
		ub = *use;
		EXPECT_EQ("", i.end());
	}
	{
		task_ctx t;
		// This task sets nothing, so the associated set with k5 decides.
		EXPECT_EQ(host_be(h5), dir_resolve(t, dsh));
	}
	{
		task_ctx t;
		set(t, bargs().by(qmod_enum_KEY).key(k7));
		EXPECT_EQ("", t.failure());
		EXPECT_EQ((QCL_INT)k7, qmod_shard_param_get_key(t, p));
		// The director's resolve follows the set() made in this task, although the association
		// dates from init.
		EXPECT_EQ(host_be(h7), dir_resolve(t, dsh));
		// Passed as the argument, the object's own values count.
		bargs x = bargs().param(&ub);
		EXPECT_EQ(host_be(h5), qmod_shard_backend(t, sh, &x.a));
		// A LAZY call with arguments leaves them for the resolve.
		bargs lz = bargs().resolve(qmod_enum_LAZY).by(qmod_enum_KEY)
		    .key(k5);
		// The call returns the director, and its arguments take effect in the resolve below, where
		// k5 wins over the k7 this task has set.
		EXPECT_EQ(dsh, qmod_shard_backend(t, sh, &lz.a));
		EXPECT_EQ(host_be(h5), dir_resolve(t, dsh));
	}
	{
		task_ctx t;
		// A new task sees k5 again: the set() of the task before ended with it.
		EXPECT_EQ((QCL_INT)k5, qmod_shard_param_get_key(t, p));
		EXPECT_EQ(host_be(h5), dir_resolve(t, dsh));
	}
	init_ctx i(prog);
	// Associating without a param puts the default set back, before TearDown releases p.
	struct arg_directors_shard_associate none{};
	qmod_shard_associate(i, sh, &none);
	EXPECT_EQ(shard_param_default, sharddir_param(sd()));
}

TEST_F(Shard, Listings)
{
	EXPECT_EQ("0/0\tsick", dir_list(dsh, 0, 0));
	EXPECT_EQ("[0, 0, \"sick\"]", dir_list(dsh, 0, 1));
	EXPECT_EQ("\n\n\tBackend\tIdent\tHealth\tRampup  Remaining\n",
	    dir_list(dsh, 1, 0));
	EXPECT_EQ("{\n  \"warmup\": 0.000000,\n  \"rampup_duration\": "
	    "0.000000,\n  \"backends\": {\n    \n  }\n},\n", dir_list(dsh, 1, 1));
	{
		init_ctx i(prog);
		qmod_shard_set_rampup(i, sh, 10);
		add(i, a);
		// A quote and a backslash in the ident, which JSON has to escape and the text listing
		// prints as they are.
		add(i, b, "q\"uo\\te");
		// Its own rampup of 0 overrides the director's 10 seconds.
		add(i, c, "cc", std::nullopt, 0);
		EXPECT_TRUE(qmod_shard_reconfigure(i, sh, 2));
	}
	lc->set(0);
	// a turned healthy 2.5 s ago, ramping for 10 s.
	la->changed = 1000 - 2.5;
	// The time is passed in, so the result does not depend on the clock: 2.5 of 10 seconds give 25
	// percent with 7.5 seconds left.
	std::string s = dir_list(dsh, 1, 0, 1000);
	EXPECT_EQ("2/3\thealthy", dir_list(dsh, 0, 0));
	// Found at 0 means the listing starts with this text. Member a was added without an ident and
	// is listed under its name.
	EXPECT_EQ(0u, s.find("\n\n\tBackend\tIdent\tHealth\tRampup  "
	    "Remaining\n\ta\ta\thealthy\t 25.00%    7.500s\n")) << s;
	// b changed at time 0, long before, so it is fully ramped. c is sick and shows 0 percent with
	// nothing remaining.
	EXPECT_NE(std::string::npos, s.find("\tb\tq\"uo\\te\thealthy\t100.00%"
	    "    0.000s\n\tc\tcc\tsick\t  0.00%    0.000s\n")) << s;
	std::string j = dir_list(dsh, 1, 1, 1000);
	EXPECT_NE(std::string::npos, j.find("    \"b\": {\n      \"ident\": "
	    "\"q\\\"uo\\\\te\",\n      \"health\": \"healthy\",\n      "
	    "\"rampup\": 1.000000,\n      \"rampup_remaining\": 0.000\n    }"))
	    << j;
	// As backend.list -j wraps it.
	std::string w = dir_list_json(dsh, 1000);
	EXPECT_EQ("", py_json_error(w)) << w;
	lc->set(1);
}

}  // namespace
