// The lookup's decision on one head of hand-made versions, the rush of its
// waiting list, purges, the digest and the freshness clock. Vary matching
// is the test's own: a stored record "N..." never matches.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qexp.h"
#include "qhsh.h"
#include "qobj.h"
#include "qreq.h"
#include "qry.h"
#include "qsha256.h"
#include "qsl.h"

#include "cache/cache_ban.h"
#include "support/hsh_fixture.h"

extern "C" int __wrap_QRY_Match(struct req *req, const uint8_t *vary);

static unsigned qry_calls;

int
__wrap_QRY_Match(struct req *req, const uint8_t *vary)
{
	QCHECK_NN(req);
	QCHECK_NN(vary);
	qry_calls++;
	return (vary[0] != 'N');
}

static const qtim_real T_REQ = 1000.0;

// A transport that takes rushed requests back at once, in order.
static std::vector<struct req *> reembarked;

static void
test_reembark(struct worker *wrk, struct req *req)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK(req->wrk == nullptr);
	reembarked.push_back(req);
}

static struct transport test_xport = [] {
	struct transport t = {};
	t.magic = TRANSPORT_MAGIC;
	t.name = "TEST";
	t.reembark = test_reembark;
	return (t);
}();

class HshLookup : public ::testing::Test {
protected:
	struct stevedore *stv = hsh_env(&hsl_slinger);
	hsh_wrk w;

	void SetUp() override {
		reembarked.clear();
		qry_calls = 0;
		w.wrk->strangelove = 0;
	}
};

// What one row sets up and expects. Versions are made in order, each
// published one going to the front of the head's list.
struct lk_row {
	const char		*name;
	std::vector<hsh_spec>	cores;
	unsigned		ignore_busy, always_miss;
	enum lookup_e		want;
	int			want_oc;	// index into cores, -1 none
	bool			want_boc;
	int			head_refs;	// after the lookup
	int			strangelove;
	const char		*log_tag;	// "Hit", "HitMiss", "HitPass"
	const char		*log;		// its text
};

static hsh_spec
V(qtim_real t_origin, float ttl, float grace = 0, uint8_t flags = 0,
    const char *vary = nullptr)
{
	hsh_spec s;

	s.t_origin = t_origin;
	s.ttl = ttl;
	s.grace = grace;
	s.flags = flags;
	s.vary = vary;
	return (s);
}

// A version kept past its lifetime for conditional refetches.
static hsh_spec
KEPT(qtim_real t_origin, float ttl, float keep)
{
	hsh_spec s = V(t_origin, ttl);

	s.keep = keep;
	return (s);
}

static hsh_spec
BUSY(const char *vary = nullptr)
{
	hsh_spec s;

	s.busy = true;
	s.vary = vary;
	return (s);
}

static enum QSL_tag_e
tag_of(const char *name)
{
	if (!strcmp(name, "Hit"))
		return (SLT_Hit);
	if (!strcmp(name, "HitMiss"))
		return (SLT_HitMiss);
	QCHECK(!strcmp(name, "HitPass"));
	return (SLT_HitPass);
}

TEST_F(HshLookup, DecisionTable)
{
	const uint8_t HFM = OC_F_HFM, HFP = OC_F_HFP | OC_F_HFM;
	const std::vector<lk_row> rows = {
	    { "fresh", { V(990, 60, 5) }, 0, 0,
	      HSH_HIT, 0, false, 1, 0,
	      "Hit", "101 50.000000 5.000000 0.000000" },
	    { "stale within grace", { V(900, 60, 100) }, 0, 0,
	      HSH_GRACE, 0, true, 2, 0,
	      "Hit", "101 -40.000000 100.000000 0.000000" },
	    { "stale beyond grace", { V(900, 60, 10) }, 0, 0,
	      HSH_MISS, 0, true, 2, 0, nullptr, nullptr },
	    { "hit-for-miss fresh", { V(990, 60, 0, HFM) }, 0, 0,
	      HSH_HITMISS, 0, true, 2, 0, "HitMiss", "101 50.000000" },
	    { "hit-for-miss stale", { V(900, 60, 0, HFM) }, 0, 0,
	      HSH_HITMISS, -1, true, 2, 0, "HitMiss", "101 -40.000000" },
	    { "hit-for-pass", { V(990, 60, 0, HFP) }, 0, 0,
	      HSH_HITPASS, -1, false, 1, 0, "HitPass", "101 50.000000" },
	    { "busy, stale in grace", { V(900, 60, 100), BUSY() }, 0, 0,
	      HSH_GRACE, 0, false, 2, 0,
	      "Hit", "101 -40.000000 100.000000 0.000000" },
	    { "busy, stale beyond grace", { V(900, 60, 10), BUSY() }, 0, 0,
	      HSH_BUSY, -1, false, 3, 0, nullptr, nullptr },
	    { "busy of another variant", { BUSY("N") }, 0, 0,
	      HSH_MISS, -1, true, 2, 1, nullptr, nullptr },
	    { "busy of this variant", { BUSY("Y") }, 0, 0,
	      HSH_BUSY, -1, false, 2, 0, nullptr, nullptr },
	    { "hash_ignore_busy", { BUSY() }, 1, 0,
	      HSH_MISS, -1, true, 2, 0, nullptr, nullptr },
	    { "hash_always_miss", { V(990, 60) }, 0, 1,
	      HSH_MISS, -1, true, 2, 0, nullptr, nullptr },
	    { "stored variant mismatch", { V(990, 60, 0, 0, "N") }, 0, 0,
	      HSH_MISS, -1, true, 2, 1, nullptr, nullptr },
	    { "stored variant match", { V(990, 60, 0, 0, "Y") }, 0, 0,
	      HSH_HIT, 0, false, 1, 0, nullptr, nullptr },
	    // Listed newest first: the second made is met first, and an
	    // equal origin does not replace it.
	    { "equal stale origins", { V(900, 60), V(900, 60) }, 0, 0,
	      HSH_MISS, 1, true, 3, 0, nullptr, nullptr },
	    { "later stale origin", { V(910, 60), V(900, 60) }, 0, 0,
	      HSH_MISS, 0, true, 3, 0, nullptr, nullptr },
	    { "fresh after stale", { V(990, 60), V(900, 60) }, 0, 0,
	      HSH_HIT, 0, false, 2, 0, nullptr, nullptr },
	    // A lifetime of 0 is never fresh nor in grace, even at its
	    // own origin time, but the refetch revalidates from it while it
	    // is kept.
	    { "zero ttl, stale to revalidate", { KEPT(990, 0, 100) }, 0, 0,
	      HSH_MISS, 0, true, 2, 0, nullptr, nullptr },
	    { "zero ttl at the request's time", { KEPT(1000, 0, 100) }, 0, 0,
	      HSH_MISS, 0, true, 2, 0, nullptr, nullptr },
	    { "zero ttl past its keep", { KEPT(890, 0, 100) }, 0, 0,
	      HSH_MISS, -1, true, 2, 0, nullptr, nullptr },
	    // A failed fetch's answer, not cached, whether or not expiry has
	    // removed it yet: the older version serves on in its grace.
	    { "zero ttl, grace and keep", { V(990, 0) }, 0, 0,
	      HSH_MISS, -1, true, 2, 0, nullptr, nullptr },
	    { "zero ttl, grace and keep at the request's time",
	      { V(1000, 0) }, 0, 0,
	      HSH_MISS, -1, true, 2, 0, nullptr, nullptr },
	    { "stale in grace behind a failed fetch's answer",
	      { V(900, 60, 100), V(995, 0) }, 0, 0,
	      HSH_GRACE, 0, true, 3, 0,
	      "Hit", "101 -40.000000 100.000000 0.000000" },
	    { "zero ttl with grace", { V(990, 0, 100) }, 0, 0,
	      HSH_MISS, 0, true, 2, 0, nullptr, nullptr },
	    { "zero ttl, busy", { V(990, 0, 100), BUSY() }, 0, 0,
	      HSH_BUSY, -1, false, 3, 0, nullptr, nullptr },
	    { "negative ttl skipped", { V(990, -1) }, 0, 0,
	      HSH_MISS, -1, true, 2, 0, nullptr, nullptr },
	};
	unsigned id = 0;

	for (const lk_row &row : rows) {
		SCOPED_TRACE(row.name);
		hsh_req r(w.wrk, ++id, T_REQ);
		std::vector<struct objcore *> made;
		struct objcore *oc, *boc;
		unsigned u = 0;

		for (hsh_spec sp : row.cores) {
			sp.xid = 100 + ++u;
			made.push_back(hsh_make(w.wrk, r.req, stv, sp));
		}
		std::vector<int> refs;
		for (auto *m : made)
			refs.push_back(m->refcnt);

		r.req->hash_ignore_busy = row.ignore_busy;
		r.req->hash_always_miss = row.always_miss;
		w.wrk->strangelove = 0;
		enum lookup_e e = HSH_Lookup(r.req, &oc, &boc);
		EXPECT_EQ(row.want, e);
		EXPECT_EQ(row.strangelove, w.wrk->strangelove);

		struct objhead *oh = hsh_head_of(w.wrk, &hsl_slinger,
		    r.req->digest);
		ASSERT_NE(nullptr, oh);
		EXPECT_EQ(row.head_refs, oh_refcnt(oh));

		if (row.want_oc < 0) {
			EXPECT_EQ(nullptr, oc);
		} else {
			ASSERT_EQ(made[(size_t)row.want_oc], oc);
			// One more reference than before, for the caller.
			EXPECT_EQ(refs[(size_t)row.want_oc] + 1, oc->refcnt);
		}
		for (size_t i = 0; i < made.size(); i++) {
			if ((int)i != row.want_oc) {
				EXPECT_EQ(refs[i], made[i]->refcnt) << i;
			}
		}
		if (row.want_boc) {
			ASSERT_NE(nullptr, boc);
			EXPECT_EQ(1, boc->refcnt);
			EXPECT_TRUE(oc_flags(boc) & OC_F_BUSY);
			EXPECT_EQ(oh, boc->objhead);
			EXPECT_EQ(1U, boc->boc->refcount);
			EXPECT_EQ(boc, hsh_last(oh));
		} else {
			EXPECT_EQ(nullptr, boc);
		}
		if (e == HSH_BUSY) {
			EXPECT_EQ(oh, r.req->hash_objhead);
			EXPECT_EQ(nullptr, r.req->wrk);
			EXPECT_EQ(1U, r.req->waitinglist);
			EXPECT_EQ(r.req, QTAILQ_FIRST(&oh->waitinglist));
		} else {
			EXPECT_EQ(nullptr, r.req->hash_objhead);
			EXPECT_EQ(w.wrk, r.req->wrk);
		}
		if (row.log_tag != nullptr) {
			auto l = r.log(tag_of(row.log_tag));
			ASSERT_EQ(1U, l.size());
			EXPECT_EQ(row.log, l[0]);
		}
		if (e == HSH_HIT || e == HSH_GRACE) {
			EXPECT_EQ(1, oc->hits);
		}

		// Done with it: a parked request comes back when the busy
		// version is published, and finds it.
		if (e == HSH_BUSY) {
			struct objcore *b = made.back();
			ASSERT_TRUE(oc_flags(b) & OC_F_BUSY);
			r.req->transport = &test_xport;
			b->ttl = 60;
			b->t_origin = 995;
			ASSERT_EQ(0, ObjSetU64(w.wrk, b, OA_LEN, 0));
			HSH_Unbusy(w.wrk, b);
			ObjSetState(w.wrk, b, BOS_FINISHED);
			HSH_DerefBoc(w.wrk, b);
			ASSERT_EQ(1U, reembarked.size());
			EXPECT_EQ(r.req, reembarked[0]);
			EXPECT_EQ(0U, r.req->waitinglist);
			r.req->wrk = w.wrk;
			EXPECT_EQ(HSH_HIT, HSH_Lookup(r.req, &oc, &boc));
			EXPECT_EQ(b, oc);
			reembarked.clear();
		}
		if (oc != nullptr)
			(void)HSH_DerefObjCore(w.wrk, &oc, 0);
		if (boc != nullptr)
			(void)HSH_DerefObjCore(w.wrk, &boc, 0);
		for (auto *m : made)
			hsh_drop(w.wrk, &m);
		EXPECT_EQ(nullptr, hsh_head_of(w.wrk, &hsl_slinger,
		    r.req->digest));
	}
}

// Dying and failed versions are skipped, whatever their times.
TEST_F(HshLookup, DyingAndFailedSkipped)
{
	hsh_req r(w.wrk, 77, T_REQ);
	struct objcore *a, *b, *oc, *boc;

	a = hsh_make(w.wrk, r.req, stv, V(990, 60));
	b = hsh_make(w.wrk, r.req, stv, V(990, 60));
	HSH_Kill(a);
	HSH_Fail(b);
	EXPECT_EQ(HSH_MISS, HSH_Lookup(r.req, &oc, &boc));
	EXPECT_EQ(nullptr, oc);
	ASSERT_NE(nullptr, boc);
	(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	(void)HSH_DerefObjCore(w.wrk, &a, 0);
	hsh_drop(w.wrk, &b);
}

// A lookup filter sees each candidate and decides.
static const struct qcf_return *
qcf_second(struct req *req, struct objcore **oc, struct objcore **oc_exp,
    unsigned state)
{
	static unsigned n;

	(void)req;
	(void)oc_exp;
	if (state == 1) {
		EXPECT_NE(nullptr, *oc);
		return (QCF_DEFAULT);
	}
	EXPECT_EQ(0U, state);
	return (++n == 2 ? QCF_HIT : QCF_CONTINUE);
}

TEST_F(HshLookup, FilterPicksCandidate)
{
	hsh_req r(w.wrk, 78, T_REQ);
	struct objcore *a, *b, *oc, *boc;
	struct qcf f = { QCF_MAGIC, qcf_second, nullptr };

	a = hsh_make(w.wrk, r.req, stv, V(900, 60));	// stale, listed 2nd
	b = hsh_make(w.wrk, r.req, stv, V(990, 60));	// fresh, listed 1st
	r.req->qcf = &f;
	// The filter skips the fresh one and takes the stale one.
	EXPECT_EQ(HSH_HIT, HSH_Lookup(r.req, &oc, &boc));
	EXPECT_EQ(a, oc);
	EXPECT_EQ(nullptr, boc);
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	hsh_drop(w.wrk, &a);
	hsh_drop(w.wrk, &b);
}

/*--------------------------------------------------------------------
 * Rush limits and purges.
 */

// n requests parked behind one busy version, all on the test transport.
struct parked {
	std::vector<std::unique_ptr<hsh_req>>	reqs;
	struct objcore				*busy;
	struct objhead				*oh;

	parked(struct worker *wrk, struct stevedore *stv, unsigned digest,
	    unsigned n) {
		struct objcore *oc, *boc;

		reqs.emplace_back(new hsh_req(wrk, digest, T_REQ));
		busy = hsh_make(wrk, reqs[0]->req, stv, BUSY());
		reqs.clear();
		for (unsigned i = 0; i < n; i++) {
			reqs.emplace_back(new hsh_req(wrk, digest, T_REQ));
			reqs.back()->req->transport = &test_xport;
			QCHECK(HSH_Lookup(reqs.back()->req, &oc, &boc) ==
			    HSH_BUSY);
		}
		oh = busy->objhead;
	}
};

TEST_F(HshLookup, RushLimits)
{
	struct {
		int		rushmax;
		unsigned	parked, want;
	} rows[] = {
		{ 0, 4, 0 },
		{ 1, 4, 1 },
		{ -1, 5, 3 },	// rush_exponent
		{ 10, 4, 4 },	// more than the list holds
	};
	unsigned id = 200;

	for (auto &row : rows) {
		SCOPED_TRACE(row.rushmax);
		parked p(w.wrk, stv, ++id, row.parked);
		struct objcore *ref = p.busy;

		reembarked.clear();
		uint64_t wake0 = w.wrk->stats->busy_wakeup;
		HSH_Ref(ref);
		EXPECT_EQ(1, HSH_DerefObjCore(w.wrk, &ref, row.rushmax));
		ASSERT_EQ(row.want, reembarked.size());
		EXPECT_EQ(row.want, w.wrk->stats->busy_wakeup - wake0);
		// Oldest first; the rest still wait, in order.
		for (unsigned i = 0; i < row.want; i++)
			EXPECT_EQ(p.reqs[i]->req, reembarked[i]);
		unsigned left = 0;
		struct req *rq;
		QTAILQ_FOREACH(rq, &p.oh->waitinglist, w_list)
			EXPECT_EQ(p.reqs[row.want + left++]->req, rq);
		EXPECT_EQ(row.parked - row.want, left);
		EXPECT_EQ((int)(1 + row.parked), oh_refcnt(p.oh));

		// Everyone back: a failed fetch lets them all go, in waves.
		HSH_Fail(p.busy);
		while (!QTAILQ_EMPTY(&p.oh->waitinglist)) {
			HSH_Ref(p.busy);
			ref = p.busy;
			(void)HSH_DerefObjCore(w.wrk, &ref, 10);
		}
		// The rushed ones look up again, find nothing usable and
		// each makes its own busy core, which it drops.
		for (auto &rp : p.reqs) {
			struct objcore *oc, *boc;

			rp->req->wrk = w.wrk;
			EXPECT_EQ(HSH_MISS, HSH_Lookup(rp->req, &oc, &boc));
			(void)HSH_DerefObjCore(w.wrk, &boc, 0);
		}
		(void)HSH_DerefObjCore(w.wrk, &p.busy, 0);
		EXPECT_EQ(nullptr, hsh_head_of(w.wrk, &hsl_slinger,
		    p.reqs[0]->req->digest));
	}
}

// A hard purge kills every version that is not busy or dying, however
// little workspace it has; a soft one only rearms them.
TEST_F(HshLookup, Purge)
{
	struct {
		const char	*name;
		unsigned	ws_free;	// workspace bytes left free
		bool		hard;
	} rows[] = {
		{ "hard, room for all", 4096, true },
		{ "hard, under 16 bytes", 8, true },
		{ "hard, two slots", 16, true },
		{ "soft", 4096, false },
		{ "soft, under 16 bytes", 8, false },
	};
	unsigned id = 300;

	for (auto &row : rows) {
		SCOPED_TRACE(row.name);
		hsh_req r(w.wrk, ++id, T_REQ);
		std::vector<struct objcore *> v;
		struct objcore *busy, *dying;

		for (unsigned i = 0; i < 5; i++)
			v.push_back(hsh_make(w.wrk, r.req, stv,
			    V(990 + i, 60, 10)));
		dying = hsh_make(w.wrk, r.req, stv, V(990, 60));
		HSH_Kill(dying);
		busy = hsh_make(w.wrk, r.req, stv, BUSY());
		struct objhead *oh = busy->objhead;

		uintptr_t snap = WS_Snapshot(w.wrk->aws);
		unsigned all = WS_ReserveAll(w.wrk->aws);
		WS_Release(w.wrk->aws, 0);
		if (row.ws_free < all) {
			ASSERT_NE(nullptr, WS_Alloc(w.wrk->aws,
			    all - row.ws_free));
		}
		unsigned n = HSH_Purge(w.wrk, oh, T_REQ, row.hard ? 0 : 5,
		    row.hard ? 0 : 1, 0);
		EXPECT_FALSE(WS_IsReserved(w.wrk->aws));
		WS_Reset(w.wrk->aws, snap);
		EXPECT_EQ(5U, n);
		hsh_exp_settle(w.wrk);

		for (auto *oc : v) {
			if (row.hard) {
				EXPECT_TRUE(oc_flags(oc) & OC_F_DYING);
				// Expiry let go; only the maker holds it.
				EXPECT_EQ(1, oc->refcnt);
			} else {
				EXPECT_FALSE(oc_flags(oc) & OC_F_DYING);
				EXPECT_EQ(2, oc->refcnt);
				// Fresh for five more seconds from now.
				EXPECT_DOUBLE_EQ(T_REQ + 5, EXP_Ttl(nullptr, oc));
				EXPECT_FLOAT_EQ(1.0f, oc->grace);
			}
		}
		EXPECT_TRUE(oc_flags(busy) & OC_F_BUSY);
		EXPECT_FALSE(oc_flags(busy) & OC_F_DYING);
		EXPECT_EQ(1, busy->refcnt);

		for (auto *oc : v) {
			if (row.hard)
				(void)HSH_DerefObjCore(w.wrk, &oc, 0);
			else
				hsh_drop(w.wrk, &oc);
		}
		(void)HSH_DerefObjCore(w.wrk, &dying, 0);
		(void)HSH_DerefObjCore(w.wrk, &busy, 0);
		EXPECT_EQ(nullptr, hsh_head_of(w.wrk, &hsl_slinger,
		    r.req->digest));
	}
}

// Invalidating a digest kills every published version under it, each
// variant of a Vary and the kept ones alike, and marks a version being
// fetched with the time of the write (the first one); a digest nothing is
// kept under gets no head from it.
TEST_F(HshLookup, Invalidate)
{
	hsh_req r(w.wrk, 400, T_REQ);
	std::vector<struct objcore *> v;
	struct objcore *busy;

	v.push_back(hsh_make(w.wrk, r.req, stv, V(990, 60, 0, 0, "a")));
	v.push_back(hsh_make(w.wrk, r.req, stv, V(991, 60, 0, 0, "b")));
	v.push_back(hsh_make(w.wrk, r.req, stv, KEPT(992, 1, 1000)));
	busy = hsh_make(w.wrk, r.req, stv, BUSY());

	EXPECT_EQ(3U, HSH_Invalidate(w.wrk, r.req->digest));
	hsh_exp_settle(w.wrk);
	for (auto *oc : v) {
		EXPECT_TRUE(oc_flags(oc) & OC_F_DYING);
		EXPECT_EQ(1, oc->refcnt);
	}
	EXPECT_TRUE(oc_flags(busy) & OC_F_BUSY);
	EXPECT_FALSE(oc_flags(busy) & OC_F_DYING);
	qtim_real written = busy->boc->t_written;
	EXPECT_NE(0., written);
	// Nothing left to kill; the busy version still holds the head.
	EXPECT_EQ(0U, HSH_Invalidate(w.wrk, r.req->digest));
	EXPECT_EQ(written, busy->boc->t_written);
	EXPECT_EQ(busy->objhead, hsh_head_of(w.wrk, &hsl_slinger,
	    r.req->digest));

	hsh_req other(w.wrk, 401, T_REQ);
	EXPECT_EQ(0U, HSH_Invalidate(w.wrk, other.req->digest));
	EXPECT_EQ(nullptr, hsh_head_of(w.wrk, &hsl_slinger,
	    other.req->digest));

	for (auto *oc : v)
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	(void)HSH_DerefObjCore(w.wrk, &busy, 0);
	EXPECT_EQ(nullptr, hsh_head_of(w.wrk, &hsl_slinger, r.req->digest));
}

// A write answered while a version is being fetched: the requests that
// waited for it from before the write get it, all at once and whatever
// the rush policy, as their hit when they look again; a request from
// after the write does not wait for it but fetches anew, and waits only
// for that newer fetch. Once published the old version is dead: nobody
// else finds it.
TEST_F(HshLookup, WriteWhileFetched)
{
	parked p(w.wrk, stv, 850, 4);
	struct objcore *x = p.busy, *oc, *boc, *y;
	qtim_real after = QTIM_real() + 100;

	EXPECT_EQ(0U, HSH_Invalidate(w.wrk, p.reqs[0]->req->digest));
	ASSERT_NE(0., x->boc->t_written);
	ASSERT_LT(x->boc->t_written, after);

	// After the write: a fetch of its own, not the old one's waiter.
	hsh_req later(w.wrk, 850, after);
	later.req->transport = &test_xport;
	EXPECT_EQ(HSH_MISS, HSH_Lookup(later.req, &oc, &boc));
	EXPECT_EQ(nullptr, oc);
	ASSERT_NE(nullptr, boc);
	y = boc;
	// Another one after the write waits for that fetch.
	hsh_req later2(w.wrk, 850, after);
	later2.req->transport = &test_xport;
	EXPECT_EQ(HSH_BUSY, HSH_Lookup(later2.req, &oc, &boc));
	// One more from before the write still waits (for either).
	p.reqs.emplace_back(new hsh_req(w.wrk, 850, T_REQ));
	p.reqs.back()->req->transport = &test_xport;
	EXPECT_EQ(HSH_BUSY, HSH_Lookup(p.reqs.back()->req, &oc, &boc));

	// The old fetch ends.
	x->ttl = 3600;
	x->t_origin = QTIM_real();
	ASSERT_EQ(0, ObjSetU64(w.wrk, x, OA_LEN, 0));
	hsh_publish(w.wrk, x);
	EXPECT_TRUE(oc_flags(x) & OC_F_DYING);
	// All five from before, past rush_exponent (3); the one after is
	// not given it (a rush may still wake it to look again).
	ASSERT_LE(5U, reembarked.size());
	for (unsigned i = 0; i < 5; i++)
		EXPECT_EQ(p.reqs[i]->req, reembarked[i]);
	EXPECT_EQ(nullptr, later2.req->hash_handoff);
	for (auto &rp : p.reqs) {
		EXPECT_EQ(x, rp->req->hash_handoff);
		rp->req->wrk = w.wrk;
		EXPECT_EQ(HSH_HIT, HSH_Lookup(rp->req, &oc, &boc));
		EXPECT_EQ(x, oc);
		EXPECT_EQ(nullptr, boc);
		EXPECT_EQ(nullptr, rp->req->hash_handoff);
		EXPECT_EQ(1U, rp->log(SLT_Hit).size());
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
	hsh_exp_settle(w.wrk);
	// Only its maker holds it now.
	EXPECT_EQ(1, x->refcnt);

	// Nobody finds it: one from before the write waits for the newer
	// fetch, one from after does too.
	hsh_req before(w.wrk, 850, T_REQ);
	before.req->transport = &test_xport;
	EXPECT_EQ(HSH_BUSY, HSH_Lookup(before.req, &oc, &boc));
	if (!later2.req->waitinglist) {
		// Rushed meanwhile: it looks again and waits again.
		later2.req->wrk = w.wrk;
		EXPECT_EQ(HSH_BUSY, HSH_Lookup(later2.req, &oc, &boc));
	}
	reembarked.clear();
	y->ttl = 3600;
	y->t_origin = QTIM_real();
	ASSERT_EQ(1, STV_NewObject(w.wrk, y, stv, 256));
	ASSERT_EQ(0, ObjSetU64(w.wrk, y, OA_LEN, 0));
	hsh_publish(w.wrk, y);
	EXPECT_FALSE(oc_flags(y) & OC_F_DYING);
	for (hsh_req *rq : { &later2, &before }) {
		// Rushed by policy, or by the first one's hit.
		if (rq->req->waitinglist) {
			HSH_Ref(y);
			oc = y;
			(void)HSH_DerefObjCore(w.wrk, &oc, -1);
		}
		rq->req->wrk = w.wrk;
		EXPECT_EQ(HSH_HIT, HSH_Lookup(rq->req, &oc, &boc));
		EXPECT_EQ(y, oc);
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	}
	hsh_drop(w.wrk, &y);
	(void)HSH_DerefObjCore(w.wrk, &x, 0);
	EXPECT_EQ(nullptr, hsh_head_of(w.wrk, &hsl_slinger,
	    before.req->digest));
}

TEST_F(HshLookup, SnipeAndReplace)
{
	hsh_req r(w.wrk, 400, T_REQ);
	struct objcore *a, *b, *oc, *boc;

	a = hsh_make(w.wrk, r.req, stv, V(990, 60));
	b = hsh_make(w.wrk, r.req, stv, V(991, 60));
	// Held by its maker and expiry: not for sniping.
	EXPECT_EQ(0, HSH_Snipe(w.wrk, a));
	(void)HSH_DerefObjCore(w.wrk, &a, 0);
	a = hsh_last(b->objhead);
	// Only expiry holds it now; the sniper gets its own reference.
	EXPECT_EQ(1, HSH_Snipe(w.wrk, a));
	hsh_exp_settle(w.wrk);
	EXPECT_TRUE(oc_flags(a) & OC_F_DYING);
	EXPECT_EQ(1, a->refcnt);
	EXPECT_EQ(0, HSH_Snipe(w.wrk, a));
	(void)HSH_DerefObjCore(w.wrk, &a, 0);

	// A successor must hang on the same head.
	HSH_Replace(b, nullptr);
	hsh_exp_settle(w.wrk);
	EXPECT_TRUE(oc_flags(b) & OC_F_DYING);
	EXPECT_EQ(HSH_MISS, HSH_Lookup(r.req, &oc, &boc));
	EXPECT_EQ(nullptr, oc);
	(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	(void)HSH_DerefObjCore(w.wrk, &b, 0);
}

/*--------------------------------------------------------------------
 * The digest and the clock.
 */

TEST_F(HshLookup, AddString)
{
	hsh_req r(w.wrk, 500, T_REQ);
	QSHA256Context ctx;
	unsigned char d[QSHA256_LEN];
	char hex[2 * QSHA256_LEN + 1];

	QSHA256_Init(&ctx);
	HSH_AddString(r.req, &ctx, "a");
	HSH_AddString(r.req, &ctx, "b");
	HSH_AddString(r.req, &ctx, nullptr);
	QSHA256_Final(d, &ctx);
	for (unsigned i = 0; i < QSHA256_LEN; i++)
		snprintf(hex + 2 * i, 3, "%02x", d[i]);

	// python3 -c 'import hashlib;print(hashlib.sha256(b"ab\0").hexdigest())'
	std::string want;
	FILE *f = popen("python3 -c 'import hashlib;"
	    "print(hashlib.sha256(b\"ab\\0\").hexdigest())'", "r");
	ASSERT_NE(nullptr, f);
	char buf[128] = "";
	ASSERT_NE(nullptr, fgets(buf, sizeof buf, f));
	pclose(f);
	want = buf;
	want.erase(want.find_last_not_of("\n") + 1);
	EXPECT_EQ(want, hex);
	EXPECT_EQ((std::vector<std::string>{"a", "b"}), r.log(SLT_Hash));
}

TEST_F(HshLookup, TtlAndGrace)
{
	struct {
		double	d_ttl, d_grace;
		double	want_ttl, want_grace;
	} rows[] = {
		{ -1, -1, 1060, 1070 },		// no limits
		{ 0, -1, 1060, 1070 },		// d_ttl 0 ignored
		{ 20, -1, 1020, 1030 },		// d_ttl caps ttl
		{ 100, -1, 1060, 1070 },	// but never raises it
		{ -1, 0, 1060, 1060 },		// d_grace 0 honoured
		{ -1, 4, 1060, 1064 },
		{ -1, 50, 1060, 1070 },
		{ -1, -0.5, 1060, 1070 },	// negative ignored
		{ 20, 4, 1020, 1024 },
	};
	hsh_req r(w.wrk, 600, T_REQ);
	struct objcore oc = {};

	oc.magic = OBJCORE_MAGIC;
	oc.t_origin = 1000;
	oc.ttl = 60;
	oc.grace = 10;
	EXPECT_DOUBLE_EQ(1060, EXP_Ttl(nullptr, &oc));
	EXPECT_DOUBLE_EQ(1070, EXP_Ttl_grace(nullptr, &oc));
	for (auto &row : rows) {
		r.req->d_ttl = row.d_ttl;
		r.req->d_grace = row.d_grace;
		EXPECT_DOUBLE_EQ(row.want_ttl, EXP_Ttl(r.req, &oc))
		    << row.d_ttl << " " << row.d_grace;
		EXPECT_DOUBLE_EQ(row.want_grace, EXP_Ttl_grace(r.req, &oc))
		    << row.d_ttl << " " << row.d_grace;
	}
}

// With "hashedge" the first nine digests become the edge digests, in order
// of first appearance; the tenth is used as it is.
TEST_F(HshLookup, HashEdgeTable)
{
	static const unsigned char now[9][2] = {
		{ 0, 0x00 }, { 31, 0x01 }, { 31, 0x02 }, { 31, 0x40 },
		{ 31, 0x80 }, { 0, 0x01 }, { 0, 0x02 }, { 0, 0x80 },
		{ 0, 0x40 },
	};
	hsh_debug(DBG_HASHEDGE, true);
	for (unsigned i = 0; i < 11; i++) {
		SCOPED_TRACE(i);
		unsigned id = i < 10 ? 700 + i : 700;	// the 11th repeats
		hsh_req r(w.wrk, id, T_REQ);
		struct objcore *oc, *boc;
		uint8_t want[32] = {};

		testing::internal::CaptureStderr();
		EXPECT_EQ(HSH_MISS, HSH_Lookup(r.req, &oc, &boc));
		std::string err = testing::internal::GetCapturedStderr();
		if (i < 9 || i == 10) {
			unsigned row = i < 9 ? i : 0;
			want[now[row][0]] = now[row][1];
			EXPECT_EQ(0, memcmp(want, r.req->digest, 32));
			char line[160];
			std::string was, to;
			hsh_req orig(w.wrk, id, T_REQ);
			for (unsigned j = 0; j < 32; j++) {
				snprintf(line, 3, "%02x", orig.req->digest[j]);
				was += line;
				snprintf(line, 3, "%02x", want[j]);
				to += line;
			}
			EXPECT_EQ("HASHMAGIC: <" + was + "> -> <" + to + ">\n",
			    err);
		} else {
			hsh_req orig(w.wrk, id, T_REQ);
			EXPECT_EQ(0, memcmp(orig.req->digest, r.req->digest,
			    32));
			EXPECT_EQ("", err);
		}
		(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	}
	hsh_debug(DBG_HASHEDGE, false);
}

TEST_F(HshLookup, WaitingListDebugRecords)
{
	hsh_debug(DBG_WAITINGLIST, true);
	parked p(w.wrk, stv, 800, 1);
	char want[64];

	snprintf(want, sizeof want, "on waiting list <%p>", (void *)p.oh);
	EXPECT_EQ((std::vector<std::string>{want}),
	    p.reqs[0]->log(SLT_Debug));
	struct objcore *ref = p.busy;
	HSH_Ref(ref);
	QSL_Flush(w.wrk->qsl, 0);
	(void)HSH_DerefObjCore(w.wrk, &ref, -1);
	ASSERT_EQ(1U, reembarked.size());
	qsl_snap snap;
	EXPECT_EQ((std::vector<std::string>{"off waiting list"}),
	    snap.get(p.reqs[0]->req->qsl->wid.qxid, SLT_Debug));
	hsh_debug(DBG_WAITINGLIST, false);

	struct objcore *oc, *boc;
	p.reqs[0]->req->wrk = w.wrk;
	HSH_Fail(p.busy);
	EXPECT_EQ(HSH_MISS, HSH_Lookup(p.reqs[0]->req, &oc, &boc));
	(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	(void)HSH_DerefObjCore(w.wrk, &p.busy, 0);
}

// A version published without a request, as restoring storage would; a
// hit on it while its body is still being written logs the bytes so far.
TEST_F(HshLookup, InsertWithoutRequestAndHitWhileFetching)
{
	hsh_req r(w.wrk, 900, T_REQ);
	struct objcore *oc, *boc, *ins;
	hsh_spec sp;

	ins = ObjNew(w.wrk);
	oc_refcnt_store(ins, 1);
	sp.t_origin = 990;
	sp.ttl = 60;
	sp.grace = 2;
	sp.keep = 3;
	sp.xid = 4711;
	sp.busy = true;
	hsh_fill(w.wrk, ins, stv, sp);
	uint8_t *ptr;
	ssize_t sz = 7;
	ASSERT_EQ(1, ObjGetSpace(w.wrk, ins, &sz, &ptr));
	memcpy(ptr, "partial", 7);
	ObjExtend(w.wrk, ins, 7, 0);

	// A restored core comes with its ban: here the newest.
	struct ban *ban = ban_start_load();
	HSH_Insert(w.wrk, r.req->digest, ins, ban);
	EXPECT_EQ(ban, ins->ban);
	EXPECT_FALSE(oc_flags(ins) & OC_F_BUSY);
	// The creator's and expiry's.
	EXPECT_EQ(2, ins->refcnt);
	EXPECT_EQ(1, oh_refcnt(ins->objhead));

	EXPECT_EQ(HSH_HIT, HSH_Lookup(r.req, &oc, &boc));
	EXPECT_EQ(ins, oc);
	EXPECT_EQ((std::vector<std::string>{
	    "4711 50.000000 2.000000 3.000000 7"}), r.log(SLT_Hit));
	(void)HSH_DerefObjCore(w.wrk, &oc, -1);

	ASSERT_EQ(0, ObjSetU64(w.wrk, ins, OA_LEN, 7));
	ObjSetState(w.wrk, ins, BOS_FINISHED);
	HSH_DerefBoc(w.wrk, ins);
	hsh_drop(w.wrk, &ins);
	EXPECT_EQ(nullptr, hsh_head_of(w.wrk, &hsl_slinger, r.req->digest));
}
