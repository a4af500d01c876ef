// The weighted core and the four simple directors, called as a program
// and a fetch call them: choices, health, membership changes, listings,
// nesting and the refusal of loops.
#include <math.h>

#include <atomic>
#include <thread>

#include "directors_env.h"
#include "heap_count.h"

extern "C" {
#include "qmod_directors.h"
}

namespace {

// Fixture with three leaves registered as a, b and c, healthy at the start of a test. Cases steer
// health through la, lb and lc and read choices back as names, so the letters in the expected
// strings are these registrations.
class SimpleDirectors : public DirectorsBed {
protected:
	QCL_BACKEND a, b, c;
	// Borrowed pointers: the records belong to the bed's leaves vector. Each record is allocated
	// on its own, so the pointers stay valid when the vector grows.
	dleaf *la, *lb, *lc;

	// The base SetUp runs first because leaf() registers through the bed's add().
	void SetUp() override {
		DirectorsBed::SetUp();
		a = leaf("a", &la);
		b = leaf("b", &lb);
		c = leaf("c", &lc);
	}
};

// A sequence of resolves as names.
static std::string
walk(const struct qrt_ctx *ctx, QCL_BACKEND d, int n)
{
	std::string s;

	// Resolving can move a director's cursor, so two walks in a row continue one sequence instead
	// of repeating it.
	for (int i = 0; i < n; i++) {
		if (i > 0)
			s += ",";
		// dname() turns a null choice into "(null)", so a resolve that finds nobody still takes a
		// place in the string.
		s += dname(dir_resolve(ctx, d));
	}
	return (s);
}

// One continuous sequence: the cursor carries over from walk to walk, so each expected string
// depends on where the one before it stopped. Inserting a resolve shifts all that follow.
TEST_F(SimpleDirectors, RoundRobinCycles)
{
	struct qmod_directors_round_robin *rr = nullptr;
	QCL_BACKEND d;
	{
		init_ctx i(prog);
		qmod_round_robin__init(i, &rr, "rr");
		ASSERT_NE(nullptr, rr);
		d = qmod_round_robin_backend(i, rr);
		ASSERT_NE(nullptr, d);
		EXPECT_STREQ("rr", d->qcl_name);
		EXPECT_STREQ("round-robin", dir_methods(d)->type);
	}
	// One fetch task serves the whole sequence. The membership changes made later in init contexts
	// are seen by its next resolve.
	task_ctx t;
	// No members.
	EXPECT_EQ(nullptr, dir_resolve(t, d));
	{
		init_ctx i(prog);
		qmod_round_robin_add_backend(i, rr, a);
		qmod_round_robin_add_backend(i, rr, b);
		qmod_round_robin_add_backend(i, rr, c);
		// end() is called by hand to read the failure message. The destructor calls it again,
		// which does nothing more because ctx is already null.
		EXPECT_EQ("", i.end());
	}
	// Four picks over three members wrap once: a, b, c, then a again. The cursor is left at b.
	EXPECT_EQ("a,b,c,a", walk(t, d, 4));
	lb->set(0);
	// From b on: b sick is passed over.
	EXPECT_EQ("c,a,c,a", walk(t, d, 4));
	la->set(0);
	lc->set(0);
	// All sick: none, and the walk ends where it started.
	EXPECT_EQ("(null),(null)", walk(t, d, 2));
	// The failed walks left the cursor at b. With only c healthy, b is skipped and c taken, so the
	// next walk begins at a and its two picks leave the cursor at index 2.
	lc->set(1);
	EXPECT_EQ("c", walk(t, d, 1));
	la->set(1);
	lb->set(1);
	EXPECT_EQ("a,b", walk(t, d, 2));
	{
		// The cursor (now at c, index 2) beyond the new count after
		// two removals: it starts over modulo the count.
		init_ctx i(prog);
		qmod_round_robin_remove_backend(i, rr, b);
		qmod_round_robin_remove_backend(i, rr, c);
	}
	// One member is left, so index 2 modulo 1 gives 0 and a is taken every time.
	EXPECT_EQ("a,a", walk(t, d, 2));
	qmod_round_robin__fini(&rr);
	EXPECT_EQ(nullptr, rr);
}

// Sticky and non-sticky differ in the third step of "11 01 11 10". After a fell sick and b took
// over, the non-sticky director returns to a as soon as a recovers, while the sticky one stays on
// b until b itself is sick in the fourth step.
TEST_F(SimpleDirectors, FallbackStickyAndNot)
{
	static const struct {
		bool		sticky;
		const char	*steps;	// health of a,b per step: "11", "01"..
		const char	*want;
	} rows[] = {
		{ false, "11 01 11 10", "a,b,a,a" },
		{ true, "11 01 11 10", "a,b,b,a" },
		{ true, "00 01", "(null),b" },
		{ false, "00", "(null)" },
	};

	// Each row gets a director of its own, since a sticky cursor left by one row would change the
	// first choice of the next.
	for (const auto &r : rows) {
		struct qmod_directors_fallback *fb = nullptr;
		QCL_BACKEND d;
		{
			init_ctx i(prog);
			qmod_fallback__init(i, &fb, "fb", r.sticky);
			d = qmod_fallback_backend(i, fb);
			qmod_fallback_add_backend(i, fb, a);
			qmod_fallback_add_backend(i, fb, b);
		}
		task_ctx t;
		std::string got;
		// A step is two digits and a separator, hence the stride of three.
		for (const char *p = r.steps; *p != '\0'; p += 3) {
			la->set(p[0] == '1');
			lb->set(p[1] == '1');
			if (!got.empty())
				got += ",";
			got += dname(dir_resolve(t, d));
			// The last step has the terminator where the others have a space. Leaving here keeps p
			// from being moved past the end of the string.
			if (p[2] == '\0')
				break;
		}
		EXPECT_EQ(r.want, got) << "sticky " << r.sticky << " " <<
		    r.steps;
		qmod_fallback__fini(&fb);
	}
	la->set(1);
	lb->set(1);
}

TEST_F(SimpleDirectors, FallbackRemovalKeepsTheCursorOnItsMember)
{
	struct qmod_directors_fallback *fb = nullptr;
	QCL_BACKEND d;
	{
		init_ctx i(prog);
		// Sticky, so that the director stays on c after a and b recover. A non-sticky one would go
		// back to a and hide whether the cursor followed its member.
		qmod_fallback__init(i, &fb, "fb", 1);
		d = qmod_fallback_backend(i, fb);
		qmod_fallback_add_backend(i, fb, a);
		qmod_fallback_add_backend(i, fb, b);
		qmod_fallback_add_backend(i, fb, c);
	}
	task_ctx t;
	la->set(0);
	lb->set(0);
	EXPECT_STREQ("c", dname(dir_resolve(t, d)));	// cur 2
	la->set(1);
	lb->set(1);
	{
		init_ctx i(prog);
		// Removing a member in front of the cursor moves the later ones down by one. Had the
		// cursor stayed at 2, it would point past the two members that are left.
		qmod_fallback_remove_backend(i, fb, a);	// cur 1, still c
	}
	EXPECT_STREQ("c", dname(dir_resolve(t, d)));
	// In the text listing the star marks the member under the cursor, so this checks the index
	// itself and not just the outcome of a resolve.
	EXPECT_NE(std::string::npos, dir_list(d, 1, 0).find("\tc\t*\thealthy"))
	    << dir_list(d, 1, 0);
	{
		init_ctx i(prog);
		qmod_fallback_remove_backend(i, fb, c);	// current, last: 0
	}
	// Only b is left after the current member went from the end of the list, and the cursor starts
	// over at index 0.
	EXPECT_STREQ("b", dname(dir_resolve(t, d)));
	qmod_fallback__fini(&fb);
}

// The weighted pick over members with these weights at x.
TEST_F(SimpleDirectors, WeightedPick)
{
	// The point x is scaled by the healthy total and compared with the running sum, strictly
	// below. For weights 1 and 3, 0.2499 * 4 = 0.9996 is below 1 and gives a, while 0.25 * 4 = 1
	// is not and gives b. With b sick the total is 1, so 0.9999 still falls to a.
	static const struct {
		double		wa, wb;
		unsigned	ha, hb;
		double		x;
		const char	*want;
	} rows[] = {
		{ 1, 3, 1, 1, 0.0, "a" },
		{ 1, 3, 1, 1, 0.2499, "a" },
		{ 1, 3, 1, 1, 0.25, "b" },
		{ 1, 3, 1, 1, 0.9999, "b" },
		{ 1, 3, 1, 0, 0.9999, "a" },
		{ 1, 3, 0, 0, 0.5, "(null)" },
		{ 0, 3, 1, 1, 0.0, "b" },	// weight 0: never picked
		{ 0, 0, 1, 1, 0.5, "(null)" },	// healthy total 0
		// Negative: as written; the total is 2, the sums -1 and 2.
		{ -1, 3, 1, 1, 0.1, "b" },
	};

	for (const auto &r : rows) {
		// Weights are given when a member is added, so a row with other weights needs a fresh
		// director.
		struct qmod_directors_random *rnd = nullptr;
		{
			init_ctx i(prog);
			qmod_random__init(i, &rnd, "rnd");
			qmod_random_add_backend(i, rnd, a, r.wa);
			qmod_random_add_backend(i, rnd, b, r.wb);
		}
		la->set(r.ha);
		lb->set(r.hb);
		task_ctx t;
		// The pick is called with x directly, past the random draw, which makes the exact
		// boundaries reachable.
		EXPECT_STREQ(r.want, dname(mset_pick_be(t, rnd->ms, r.x))) <<
		    r.wa << ":" << r.wb << " at " << r.x;
		qmod_random__fini(&rnd);
	}
	la->set(1);
	lb->set(1);
}

TEST_F(SimpleDirectors, RandomAndHashRefuseWeightsThatAreNoNumber)
{
	struct qmod_directors_random *rnd = nullptr;
	struct qmod_directors_hash *h = nullptr;
	{
		init_ctx i(prog);
		qmod_random__init(i, &rnd, "rnd");
		qmod_hash__init(i, &h, "h");
	}
	// The first context is ended before the second is opened, because both enter the same
	// cli_task_privs.
	for (double w : { (double)NAN, (double)INFINITY, -(double)INFINITY }) {
		init_ctx i(prog);
		qmod_random_add_backend(i, rnd, a, w);
		EXPECT_EQ("rnd: invalid weight", i.end()) << w;
		init_ctx j(prog);
		qmod_hash_add_backend(j, h, a, w);
		EXPECT_EQ("h: invalid weight", j.end()) << w;
	}
	// A refused weight must leave no half-added member behind, so both sets are still empty after
	// three refusals each.
	EXPECT_EQ(0u, rnd->ms->n_backend);
	EXPECT_EQ(0u, h->ms->n_backend);
	qmod_random__fini(&rnd);
	qmod_hash__fini(&h);
}

// The generator is seeded twice with the same number: one run computes the expected letters, the
// other feeds the director. This holds only while a resolve takes exactly one draw, as a second
// one would shift the sequence.
TEST_F(SimpleDirectors, RandomFollowsTheRepeatableGenerator)
{
	struct qmod_directors_random *rnd = nullptr;
	QCL_BACKEND d;
	{
		init_ctx i(prog);
		qmod_random__init(i, &rnd, "rnd");
		d = qmod_random_backend(i, rnd);
		qmod_random_add_backend(i, rnd, a, 1);
		qmod_random_add_backend(i, rnd, b, 3);
	}
	task_ctx t;
	// The same draws decide the same way: x = r / 2^31 against 0.25.
	QRND_SeedTestable(7);
	std::string want;
	for (int n = 0; n < 20; n++) {
		// Member a has 1 of 4 weight units, hence the limit 0.25. A draw of 2^29 becomes exactly
		// 0.25 and already belongs to b.
		double x = ldexp((double)QRND_RandomTestable(), -31);
		want += x < 0.25 ? "a" : "b";
	}
	QRND_SeedTestable(7);
	std::string got;
	for (int n = 0; n < 20; n++)
		got += dname(dir_resolve(t, d));
	EXPECT_EQ(want, got);
	qmod_random__fini(&rnd);
}

TEST_F(SimpleDirectors, HashMeetsTheSameMemberForTheSameString)
{
	struct qmod_directors_hash *h = nullptr;
	{
		init_ctx i(prog);
		qmod_hash__init(i, &h, "h");
		qmod_hash_add_backend(i, h, a, 1);
		qmod_hash_add_backend(i, h, b, 1);
		qmod_hash_add_backend(i, h, c, 2);
	}
	task_ctx t;
	const char *one[] = { "/some/url" };
	const char *two[] = { "/some", "", nullptr, "/url" };
	// Both lists spell the same string. The empty and the null strand add nothing, so how a string
	// is split must not change the member it meets.
	struct strands s1 = { 1, one }, s2 = { 4, two };
	// The place is the last four digest bytes little-endian over 2^32.
	double x = ldexp((double)QRT_HashStrands32(&s1), -32);
	// Weights 1, 1 and 2 add up to 4, which puts the limits at 1/4 and 2/4 and leaves the upper
	// half to c.
	const char *want = x < 0.25 ? "a" : x < 0.5 ? "b" : "c";
	EXPECT_STREQ(want, dname(qmod_hash_backend(t, h, &s1)));
	EXPECT_STREQ(want, dname(qmod_hash_backend(t, h, &s2)));
	lb->set(0);
	la->set(0);
	lc->set(0);
	// With every member sick there is no fallback to a sick one: the result is null.
	EXPECT_EQ(nullptr, qmod_hash_backend(t, h, &s1));
	la->set(1);
	lb->set(1);
	lc->set(1);
	// No healthy or list method: the generic summary, never resolved.
	QCL_BACKEND d = QRT_LookupDirector(init_ctx(prog), "h");
	// The director is looked up by name because qmod_hash_backend() returns a chosen member, not
	// the director itself.
	ASSERT_NE(nullptr, d);
	EXPECT_EQ(nullptr, dir_methods(d)->list);
	EXPECT_EQ(nullptr, dir_methods(d)->healthy);
	EXPECT_EQ(nullptr, dir_methods(d)->resolve);
	qmod_hash__fini(&h);
}

TEST_F(SimpleDirectors, DuplicatesCountTwiceAndGoOneAtATime)
{
	struct qmod_directors_round_robin *rr = nullptr;
	QCL_BACKEND d;
	{
		init_ctx i(prog);
		qmod_round_robin__init(i, &rr, "rr");
		d = qmod_round_robin_backend(i, rr);
		qmod_round_robin_add_backend(i, rr, a);
		qmod_round_robin_add_backend(i, rr, b);
		qmod_round_robin_add_backend(i, rr, a);
	}
	task_ctx t;
	// The second a is a member in its own right, so a gets two of every three picks.
	EXPECT_EQ("a,b,a,a,b,a", walk(t, d, 6));
	{
		init_ctx i(prog);
		// One call takes out one entry, the first a. The others keep their order, so b comes
		// before the remaining a in the listing below.
		qmod_round_robin_remove_backend(i, rr, a);
		// Not a member: nothing happens.
		qmod_round_robin_remove_backend(i, rr, c);
		EXPECT_EQ("", i.end());
	}
	EXPECT_EQ("2/2\thealthy", dir_list(d, 0, 0));
	// A round-robin has no weights, so that column shows a dash.
	EXPECT_EQ("\n\n\tBackend\tWeight\tHealth\n\tb\t-\thealthy\n"
	    "\ta\t-\thealthy\n", dir_list(d, 1, 0));
	qmod_round_robin__fini(&rr);
}

TEST_F(SimpleDirectors, NullMembersAreRefused)
{
	struct qmod_directors_round_robin *rr = nullptr;
	init_ctx i(prog);

	qmod_round_robin__init(i, &rr, "rr");
	qmod_round_robin_add_backend(i, rr, nullptr);
	// init_ctx::end() strips trailing newlines, so the message is compared without one.
	EXPECT_EQ("rr: None backend cannot be added", i.end());
	init_ctx j(prog);
	qmod_round_robin_remove_backend(j, rr, nullptr);
	EXPECT_EQ("rr: None backend cannot be removed", j.end());
	EXPECT_EQ(0u, rr->ms->n_backend);
	qmod_round_robin__fini(&rr);
}

// Arrays grow by 16 slots, the health set by 1024 bits.
TEST_F(SimpleDirectors, GrowthStepsAndNoAllocationWhenPicking)
{
	struct qmod_directors_random *rnd = nullptr;
	QCL_BACKEND d;
	struct mset *ms;
	{
		init_ctx i(prog);
		qmod_random__init(i, &rnd, "rnd");
		d = qmod_random_backend(i, rnd);
	}
	ms = rnd->ms;
	ASSERT_EQ(MSET_MAGIC, ms->magic);
	EXPECT_EQ(0u, ms->l_backend);
	EXPECT_EQ(1024u, ms->healthy.nbits);
	// The member count is rounded up to a multiple of 16 for the slots: 17 needs 32, and 1025
	// needs 1040. The health bits stay at 1024 until member 1025 doubles them.
	static const struct { unsigned n, l, bits; } rows[] = {
		{ 1, 16, 1024 }, { 16, 16, 1024 }, { 17, 32, 1024 },
		{ 1024, 1024, 1024 }, { 1025, 1040, 2048 },
	};
	// The count runs on from row to row, so a row adds only what is missing to its target, all to
	// one director.
	unsigned n = 0;
	for (const auto &r : rows) {
		init_ctx i(prog);
		for (; n < r.n; n++)
			qmod_random_add_backend(i, rnd, n % 2 ? a : b, 1);
		EXPECT_EQ(r.l, ms->l_backend) << r.n;
		EXPECT_EQ(r.bits, ms->healthy.nbits) << r.n;
	}
	if (HEAP_COUNT_WORKS) {
		task_ctx t;
		// The counter is cleared after the task is built, so that only allocations made by the
		// 1000 resolves count.
		heap_allocs = 0;
		heap_counting = true;
		for (int k = 0; k < 1000; k++)
			(void)dir_resolve(t, d);
		heap_counting = false;
		EXPECT_EQ(0u, heap_allocs.load());
	}
	// Released before the skip below, because GTEST_SKIP returns from the function.
	qmod_random__fini(&rnd);
	if (!HEAP_COUNT_WORKS)
		GTEST_SKIP() << "the sanitizer keeps its own allocator";
}

}  // namespace

namespace {

// A suite name of its own over the same three leaves.
class DirectorLists : public SimpleDirectors {};

// Every kind, without and with members (a healthy, b sick), in the four
// forms backend.list asks for.
TEST_F(DirectorLists, GoldenTextAndJson)
{
	struct qmod_directors_round_robin *rr = nullptr;
	struct qmod_directors_fallback *fb = nullptr;
	struct qmod_directors_random *rnd = nullptr;
	QCL_BACKEND drr, dfb, drnd;
	{
		init_ctx i(prog);
		qmod_round_robin__init(i, &rr, "rr");
		qmod_fallback__init(i, &fb, "fb", 0);
		qmod_random__init(i, &rnd, "rnd");
		drr = qmod_round_robin_backend(i, rr);
		dfb = qmod_fallback_backend(i, fb);
		drnd = qmod_random_backend(i, rnd);
	}
	// With b sick, both health words appear in the listings and the healthy count differs from the
	// member count.
	lb->set(0);
	// The blank line where members would be is indented like them.
	static const char *empty_json = "{\n  \"backends\": {\n    \n  }\n},\n";
	// Each row is used twice, against empty directors and again with members. p asks for the
	// member table instead of the summary, j for JSON instead of text.
	const struct {
		QCL_BACKEND	d;
		int		p, j;
		const char	*empty, *full;
	} rows[] = {
		{ drr, 0, 0, "0/0\tsick", "1/2\thealthy" },
		{ drr, 0, 1, "[0, 0, \"sick\"]", "[1, 2, \"healthy\"]" },
		{ drr, 1, 0, "\n\n\tBackend\tWeight\tHealth\n",
		  "\n\n\tBackend\tWeight\tHealth\n\ta\t-\thealthy\n"
		  "\tb\t-\tsick\n" },
		{ drr, 1, 1, empty_json,
		  "{\n  \"backends\": {\n    \"a\": {\n"
		  "      \"health\": \"healthy\"\n    },\n    \"b\": {\n"
		  "      \"health\": \"sick\"\n    }\n  }\n},\n" },
		{ dfb, 0, 0, "0/0\tsick", "1/2\thealthy" },
		{ dfb, 1, 0, "\n\n\tBackend\tCurrent\tHealth\n",
		  "\n\n\tBackend\tCurrent\tHealth\n\ta\t*\thealthy\n"
		  "\tb\t\tsick\n" },
		{ dfb, 1, 1,
		  "{\n  \"sticky\": false,\n  \"backends\": {\n    \n  }\n},\n",
		  "{\n  \"sticky\": false,\n  \"backends\": {\n    \"a\": {\n"
		  "      \"current\": true,\n      \"health\": \"healthy\"\n"
		  "    },\n    \"b\": {\n      \"current\": false,\n"
		  "      \"health\": \"sick\"\n    }\n  }\n},\n" },
		{ drnd, 0, 1, "[0, 0, \"sick\"]", "[1, 2, \"healthy\"]" },
		{ drnd, 1, 0, "\n\n\tBackend\tWeight\tHealth\n",
		  "\n\n\tBackend\tWeight\tHealth\n\ta\t100.00%\thealthy\n"
		  "\tb\t  0.00%\tsick\n" },
		{ drnd, 1, 1,
		  "{\n  \"total_weight\": 0.000000,\n  \"backends\": {\n"
		  "    \n  }\n},\n",
		  "{\n  \"total_weight\": 1.000000,\n  \"backends\": {\n"
		  "    \"a\": {\n      \"weight\": 1.000000,\n"
		  "      \"health\": \"healthy\"\n    },\n    \"b\": {\n"
		  "      \"weight\": 0.000000,\n      \"health\": \"sick\"\n"
		  "    }\n  }\n},\n" },
	};
	for (const auto &r : rows)
		EXPECT_EQ(r.empty, dir_list(r.d, r.p, r.j)) << dname(r.d) <<
		    " p" << r.p << " j" << r.j;
	{
		init_ctx i(prog);
		qmod_round_robin_add_backend(i, rr, a);
		qmod_round_robin_add_backend(i, rr, b);
		qmod_fallback_add_backend(i, fb, a);
		qmod_fallback_add_backend(i, fb, b);
		// Shares are taken over healthy weight only. With weights 1 and 3 and b sick, the total is
		// 1, a has 100 percent and b has 0.
		qmod_random_add_backend(i, rnd, a, 1);
		qmod_random_add_backend(i, rnd, b, 3);
	}
	for (const auto &r : rows)
		EXPECT_EQ(r.full, dir_list(r.d, r.p, r.j)) << dname(r.d) <<
		    " p" << r.p << " j" << r.j;
	// Every member sick: no share to divide by.
	la->set(0);
	// The healthy total is 0 now. The listing must print 0.00% here, not the result of a division
	// by zero.
	EXPECT_EQ("\n\n\tBackend\tWeight\tHealth\n\ta\t  0.00%\tsick\n"
	    "\tb\t  0.00%\tsick\n", dir_list(drnd, 1, 0));
	EXPECT_EQ("0/2\tsick", dir_list(drnd, 0, 0));
	la->set(1);

	// Each as backend.list -j wraps it is JSON.
	for (QCL_BACKEND d : { drr, dfb, drnd }) {
		// The details text ends in a comma and is not JSON by itself; only the entry built around
		// it can be parsed.
		std::string j = dir_list_json(d);
		EXPECT_EQ("", py_json_error(j)) << j;
	}
	qmod_round_robin__fini(&rr);
	qmod_fallback__fini(&fb);
	qmod_random__fini(&rnd);
	lb->set(1);
}

// Directors as members of directors, over the same leaves.
class Nesting : public SimpleDirectors {};

TEST_F(Nesting, NestedDirectorsResolveToALeaf)
{
	struct qmod_directors_round_robin *rr = nullptr;
	struct qmod_directors_fallback *fb = nullptr;
	struct qmod_directors_random *rnd = nullptr;
	QCL_BACKEND d;
	{
		init_ctx i(prog);
		qmod_round_robin__init(i, &rr, "rr");
		qmod_fallback__init(i, &fb, "fb", 0);
		qmod_random__init(i, &rnd, "rnd");
		qmod_round_robin_add_backend(i, rr, b);
		qmod_round_robin_add_backend(i, rr, c);
		// A director goes in by its own handle, like a leaf. The chain becomes rnd over fb over
		// rr, with a as the second choice of fb.
		qmod_fallback_add_backend(i, fb, qmod_round_robin_backend(i, rr));
		qmod_fallback_add_backend(i, fb, a);
		qmod_random_add_backend(i, rnd, qmod_fallback_backend(i, fb), 1);
		EXPECT_EQ("", i.end());
		d = qmod_random_backend(i, rnd);
	}
	task_ctx t;
	// QRT_DirectorResolve() goes down to a leaf, where dir_resolve() takes one step. Getting b and
	// then c shows that rr advances once per full resolve.
	EXPECT_STREQ("b", dname(QRT_DirectorResolve(t, d)));
	EXPECT_STREQ("c", dname(QRT_DirectorResolve(t, d)));
	lb->set(0);
	lc->set(0);
	// rr has no healthy member: the fallback moves on to a.
	EXPECT_STREQ("a", dname(QRT_DirectorResolve(t, d)));
	// The summary counts direct members only: rnd has one, fb, and it is healthy through a
	// although rr is not.
	EXPECT_EQ("1/1\thealthy", dir_list(d, 0, 0));
	la->set(0);
	EXPECT_EQ(nullptr, QRT_DirectorResolve(t, d));
	EXPECT_EQ("0/1\tsick", dir_list(d, 0, 0));
	la->set(1);
	lb->set(1);
	lc->set(1);
	// Released from the outside in, so that no director still holds a member that is already gone.
	qmod_random__fini(&rnd);
	qmod_fallback__fini(&fb);
	qmod_round_robin__fini(&rr);
}

TEST_F(Nesting, LoopsAreRefused)
{
	struct qmod_directors_round_robin *rr = nullptr;
	struct qmod_directors_fallback *fb = nullptr;
	struct qmod_directors_hash *h = nullptr;
	struct qmod_directors_shard *sh = nullptr;
	QCL_BACKEND drr, dfb, dh, dsh;
	{
		init_ctx i(prog);
		qmod_round_robin__init(i, &rr, "rr");
		qmod_fallback__init(i, &fb, "fb", 0);
		qmod_hash__init(i, &h, "h");
		qmod_shard__init(i, &sh, "sh");
		drr = qmod_round_robin_backend(i, rr);
		dfb = qmod_fallback_backend(i, fb);
		dh = QRT_LookupDirector(i, "h");
		struct arg_directors_shard_backend ab{};
		// In an init context a shard's backend call without arguments returns the director itself,
		// which is the handle needed here.
		dsh = qmod_shard_backend(i, sh, &ab);
		ASSERT_NE(nullptr, dsh);
		qmod_round_robin_add_backend(i, rr, a);
		qmod_fallback_add_backend(i, fb, drr);	// fb > rr
		qmod_hash_add_backend(i, h, dfb, 1);	// h > fb > rr
		struct arg_directors_shard_add_backend aa{};
		aa.backend = dh;			// sh > h > fb > rr
		EXPECT_TRUE(qmod_shard_add_backend(i, sh, &aa));
		// A shard queues its additions, and ending the context applies them. Only then is the
		// chain complete for the refusals below.
		EXPECT_EQ("", i.end());
	}
	struct {
		const char	*what;
		std::string	want;
	} rows[] = {
		{ "rr self", "rr: adding rr would make a loop" },
		{ "rr > fb", "rr: adding fb would make a loop" },
		{ "rr > sh", "rr: adding sh would make a loop" },
		{ "fb > h", "fb: adding h would make a loop" },
		{ "h self", "h: adding h would make a loop" },
		{ "sh self", "sh: adding sh would make a loop" },
		{ "rr > b", "" },
	};
	// Refusal has to look below direct members: adding sh to rr closes a loop only by way of h and
	// fb, three levels down.
	for (const auto &r : rows) {
		init_ctx i(prog);
		std::string w = r.what;
		struct arg_directors_shard_add_backend aa{};
		if (w == "rr self")
			qmod_round_robin_add_backend(i, rr, drr);
		else if (w == "rr > fb")
			qmod_round_robin_add_backend(i, rr, dfb);
		else if (w == "rr > sh")
			qmod_round_robin_add_backend(i, rr, dsh);
		else if (w == "fb > h")
			qmod_fallback_add_backend(i, fb, dh);
		else if (w == "h self")
			qmod_hash_add_backend(i, h, dh, 1);
		else if (w == "sh self") {
			aa.backend = dsh;
			// The shard refuses at the call itself, not later when queued changes are applied.
			EXPECT_FALSE(qmod_shard_add_backend(i, sh, &aa));
		} else
			qmod_round_robin_add_backend(i, rr, b);
		EXPECT_EQ(r.want, i.end()) << r.what;
	}
	// Only the last row changed anything.
	EXPECT_EQ(2u, rr->ms->n_backend);
	EXPECT_EQ(1u, fb->ms->n_backend);
	EXPECT_EQ(1u, h->ms->n_backend);
	task_ctx t;
	EXPECT_STREQ("a", dname(QRT_DirectorResolve(t, dfb)));
	// sh can be asked for its health although its one member, h, has no healthy method of its own.
	EXPECT_EQ(1, QRT_Healthy(t, dsh, NULL));
	qmod_shard__fini(&sh);
	qmod_hash__fini(&h);
	qmod_fallback__fini(&fb);
	qmod_round_robin__fini(&rr);
}

// Workers resolve a fallback over a round-robin while the CLI thread lists
// both and adds members: run under the thread sanitizer.
TEST_F(Nesting, ResolvesWhileTheCliListsAndAdds)
{
	struct qmod_directors_round_robin *rr = nullptr;
	struct qmod_directors_fallback *fb = nullptr;
	QCL_BACKEND drr, dfb;
	{
		init_ctx i(prog);
		qmod_round_robin__init(i, &rr, "rr");
		qmod_fallback__init(i, &fb, "fb", 1);
		drr = qmod_round_robin_backend(i, rr);
		dfb = qmod_fallback_backend(i, fb);
		qmod_round_robin_add_backend(i, rr, a);
		qmod_round_robin_add_backend(i, rr, b);
		qmod_fallback_add_backend(i, fb, drr);
		qmod_fallback_add_backend(i, fb, c);
	}
	std::atomic<bool> stop{false};
	// Workers count wrong results in atomics, and the checks are made on the main thread once they
	// have been joined.
	std::atomic<unsigned> bad{0}, done{0};
	std::vector<std::thread> th;
	for (int n = 0; n < 16; n++)
		th.emplace_back([&] {
			// Each worker has its own task, so the two directors and the leaves are what the
			// threads share.
			task_ctx t;
			unsigned k = 0;
			// Every worker makes at least 200 resolves, even if it starts after stop has been set.
			while (!stop.load() || k < 200) {
				QCL_BACKEND l = QRT_DirectorResolve(t, dfb);
				if (l != a && l != b && l != c)
					bad++;
				k++;
			}
			done++;
		});
	for (int n = 0; n < 50; n++) {
		EXPECT_NE(std::string::npos,
		    dir_list(dfb, 1, 1).find("\"rr\": {"));
		(void)dir_list(drr, 1, 0);
		// Opened after the listings, because dir_list() takes and releases a CLI context of its
		// own.
		init_ctx i(prog);
		qmod_round_robin_add_backend(i, rr, n % 2 ? a : b);
	}
	stop = true;
	// The join must come before the directors are released, as workers resolve through them until
	// they see stop.
	for (auto &x : th)
		x.join();
	EXPECT_EQ(0u, bad.load());
	EXPECT_EQ(16u, done.load());
	// Two members from the start and one for each of the 50 rounds.
	EXPECT_EQ(52u, rr->ms->n_backend);
	qmod_fallback__fini(&fb);
	qmod_round_robin__fini(&rr);
}

}  // namespace
