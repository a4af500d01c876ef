// The simple object layout: what readers get while a fetch writes and after
// it, by offset too, trimming of the last segment, a transit buffer holding
// a fetch back until its reader cancels, and the panic dumps of a stored
// object.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qhsh.h"
#include "qobj.h"
#include "qpan.h"
#include "qsb.h"
#include "qstv.h"

#include "support/obj_fixture.h"

namespace {

class Sml : public ::testing::Test {
protected:
	static inline struct stevedore *stv;
	objenv_wrk ew;
	struct worker *wrk = ew.wrk;

	void SetUp() override {
		objfix_params();
		if (stv == nullptr)
			stv = objenv_store("malloc", "s0", {});
	}

	static struct object *Obj(struct objcore *oc) {
		return (static_cast<struct object *>(oc->stobj->priv));
	}
	static std::vector<uint32_t> Spaces(struct objcore *oc) {
		std::vector<uint32_t> v;
		struct storage *st;
		QTAILQ_FOREACH(st, &Obj(oc)->list, list)
			v.push_back(st->space);
		return (v);
	}
};

// A reader on a thread of its own, with its own worker.
struct reader {
	objfix_seen	seen;
	int		ret = 99;
	std::thread	thr;

	void Start(struct objcore *oc, int final,
	    objiterate_f *fn = objfix_collect, void *priv = nullptr) {
		HSH_Ref(oc);
		thr = std::thread([this, oc, final, fn, priv] {
			objenv_wrk ew;
			struct objcore *o = oc;
			ret = ObjIterate(ew.wrk, o, priv ? priv : &seen, fn,
			    final);
			(void)HSH_DerefObjCore(ew.wrk, &o, 0);
		});
	}
};

TEST_F(Sml, CompleteBodies)
{
	static const struct {
		std::vector<size_t>	pieces;	// segment sizes
		int			final;
		std::vector<unsigned>	flags;
	} tab[] = {
		{ { 1000 }, 0, { 2 } },
		{ { 1000 }, 1, { 3 } },
		{ { 100, 200, 300 }, 0, { 0, 0, 2 } },
		{ { 100, 200, 300 }, 1, { 1, 1, 3 } },
		// No body: the iterator calls nobody.
		{ {}, 0, {} },
	};
	for (const auto &t : tab) {
		struct objcore *oc = objenv_private(wrk, stv);
		std::string body;
		uint8_t *p;
		for (size_t n : t.pieces) {
			// A fresh exact segment for each piece.
			ssize_t sz = (ssize_t)n;
			qsl_test_params.fetch_maxchunksize = (ssize_t)n;
			ASSERT_EQ(1, ObjGetSpace(wrk, oc, &sz, &p));
			ASSERT_EQ((ssize_t)n, sz);
			std::string b = objfix_pattern(n, (unsigned)n);
			memcpy(p, b.data(), n);
			ObjExtend(wrk, oc, (ssize_t)n, 0);
			body += b;
		}
		objfix_params();
		ObjExtend(wrk, oc, 0, 1);
		objfix_finish(wrk, oc, body.size());
		objfix_seen s;
		EXPECT_EQ(0, ObjIterate(wrk, oc, &s, objfix_collect, t.final));
		EXPECT_EQ(body, s.bytes);
		EXPECT_EQ(t.flags, s.flags);
		if (t.final) {
			EXPECT_TRUE(Spaces(oc).empty());
		}
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}

	// A non-zero result stops a plain reader; a final one still frees
	// everything but calls nobody after it.
	for (int final = 0; final < 2; final++) {
		struct objcore *oc = objenv_private(wrk, stv);
		std::string b = objfix_pattern(3000, 1);
		objfix_write(wrk, oc, b, 1000);
		objfix_finish(wrk, oc, b.size());
		objfix_seen s;
		s.stop_at = 0;
		EXPECT_EQ(1, ObjIterate(wrk, oc, &s, objfix_collect, final));
		EXPECT_EQ(1u, s.flags.size());
		EXPECT_EQ(final ? 0u : 3u, Spaces(oc).size());
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}
}

TEST_F(Sml, StreamedFetchThatFails)
{
	struct objcore *oc = objenv_private(wrk, stv);
	std::promise<void> got;
	struct ctx {
		objfix_seen		s;
		std::promise<void>	*got;
	} c;
	c.got = &got;

	std::string b = objfix_pattern(100, 1);
	objfix_write(wrk, oc, b, 0);
	reader r;
	r.Start(oc, 0, [](void *priv, unsigned fl, const void *p,
	    ssize_t l) {
		auto *cx = static_cast<ctx *>(priv);
		int rv = objfix_collect(&cx->s, fl, p, l);
		if (cx->s.flags.size() == 1)
			cx->got->set_value();
		return (rv);
	}, &c);
	got.get_future().wait();
	HSH_Fail(oc);
	ObjSetState(wrk, oc, BOS_FAILED);
	r.thr.join();
	EXPECT_EQ(-1, r.ret);
	EXPECT_EQ(b, c.s.bytes);
	EXPECT_EQ((std::vector<unsigned>{ 1, 2 }), c.s.flags);
	EXPECT_EQ(0, c.s.lens.back());
	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

TEST_F(Sml, StreamedFetchThatFinishesWhileTheReaderWaits)
{
	struct objcore *oc = objenv_private(wrk, stv);
	struct ctx {
		objfix_seen		s;
		std::function<void()>	first;
	} c;
	std::string b = objfix_pattern(150, 1);
	uint8_t *p;
	ssize_t sz = 1000;

	ASSERT_EQ(1, ObjGetSpace(wrk, oc, &sz, &p));
	memcpy(p, b.data(), 100);
	ObjExtend(wrk, oc, 100, 0);
	ObjSetState(wrk, oc, BOS_PREP_STREAM);
	ObjSetState(wrk, oc, BOS_STREAM);
	// The rest comes, and the fetch ends, while the reader hands on
	// its first bytes.
	c.first = [&] {
		memcpy(p + 100, b.data() + 100, 50);
		ObjExtend(wrk, oc, 50, 1);
		ASSERT_EQ(0, ObjSetU64(wrk, oc, OA_LEN, 150));
		ObjSetState(wrk, oc, BOS_FINISHED);
	};
	reader r;
	r.Start(oc, 0, [](void *priv, unsigned fl, const void *pp,
	    ssize_t l) {
		auto *cx = static_cast<ctx *>(priv);
		int rv = objfix_collect(&cx->s, fl, pp, l);
		if (cx->s.flags.size() == 1)
			cx->first();
		return (rv);
	}, &c);
	r.thr.join();
	EXPECT_EQ(0, r.ret);
	EXPECT_EQ(b, c.s.bytes);
	EXPECT_EQ((std::vector<unsigned>{ 1, 3 }), c.s.flags);
	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

TEST_F(Sml, TrimmingTheLastSegment)
{
	static const struct {
		unsigned	unused;
		bool		copied;
	} tab[] = {
		{ 0, false }, { 1, false }, { 511, false }, { 512, true },
		{ 4000, true },
	};
	for (const auto &t : tab) {
		struct objcore *oc = objenv_private(wrk, stv);
		const struct QSC_sma *st = objfix_stats(stv);
		uint8_t *p;
		ssize_t sz = 4096;

		ASSERT_EQ(1, ObjGetSpace(wrk, oc, &sz, &p));
		ASSERT_EQ(4096, sz);
		unsigned used = 4096 - t.unused;
		memset(p, 'x', used);
		uint64_t alloc0 = st->g_alloc, freed0 = st->c_freed;
		ObjExtend(wrk, oc, used, 1);
		// A copy is made; the old segment waits for the busy state
		// to end, since a reader may still be on it.
		EXPECT_EQ(alloc0 + (t.copied ? 1 : 0), st->g_alloc) << used;
		EXPECT_EQ(std::vector<uint32_t>{ t.copied ? used : 4096 },
		    Spaces(oc)) << used;
		objfix_finish(wrk, oc, used);
		EXPECT_EQ(alloc0, st->g_alloc) << used;
		EXPECT_EQ(freed0 + (t.copied ? 4096 : 0), st->c_freed) << used;
		objfix_seen s;
		EXPECT_EQ(0, ObjIterate(wrk, oc, &s, objfix_collect, 0));
		EXPECT_EQ(std::string(used, 'x'), s.bytes);
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}

	// An empty newest segment goes at once; trimming twice is wrong.
	struct objcore *oc = objenv_private(wrk, stv);
	uint8_t *p;
	ssize_t sz = 100;
	ASSERT_EQ(1, ObjGetSpace(wrk, oc, &sz, &p));
	ObjExtend(wrk, oc, 0, 1);
	EXPECT_TRUE(Spaces(oc).empty());
	EXPECT_DEATH(ObjExtend(wrk, oc, 0, 1), "sml_trimstore already called");
	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

TEST_F(Sml, LongBodyHintsAreClippedNotFatal)
{
	// fetch_maxchunksize has no upper bound, and a Content-Length of
	// 5 GB asks for that much at once: it gets the largest segment a
	// 10 MiB store grants, halving down from 2 GiB.
	struct stevedore *small = objenv_store("malloc", "small", { "10M" });
	struct objcore *oc = objenv_private(wrk, small);
	qsl_test_params.fetch_maxchunksize = (ssize_t)8 << 30;
	uint8_t *p;
	ssize_t sz = (ssize_t)5000000000LL;

	ASSERT_EQ(1, ObjGetSpace(wrk, oc, &sz, &p));
	EXPECT_EQ((ssize_t)8 << 20, sz);
	// An exact request above the largest segment gets none.
	uintptr_t priv;
	EXPECT_EQ(nullptr, SML_AllocBuf(wrk, small, ((size_t)2 << 30) + 1,
	    &priv));
	EXPECT_EQ(nullptr, SML_AllocBuf(wrk, small, (size_t)5000000000ULL,
	    &priv));
	objfix_params();
	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

/*--------------------------------------------------------------------
 * Streaming with many readers.
 */

struct round_result {
	std::string	written;
	bool		failed;
};

// Writes random pieces; ends with 511 or 512 bytes unused in the last
// segment, or fails after some bytes.
static round_result
write_randomly(struct worker *wrk, struct objcore *oc, std::mt19937 &rng,
    bool fail)
{
	round_result r;
	size_t total = 20000 + rng() % 200000;
	unsigned unused = 511 + rng() % 2;
	uint8_t *p;
	ssize_t sz;

	r.failed = fail;
	ObjSetState(wrk, oc, BOS_REQ_DONE);
	ObjSetState(wrk, oc, BOS_PREP_STREAM);
	ObjSetState(wrk, oc, BOS_STREAM);
	while (r.written.size() < total) {
		sz = (ssize_t)(1 + rng() % 70000);
		QCHECK(ObjGetSpace(wrk, oc, &sz, &p) == 1);
		ssize_t n = (ssize_t)(1 + rng() % (unsigned)sz);
		if (n > (ssize_t)(total - r.written.size()))
			n = (ssize_t)(total - r.written.size());
		std::string b = objfix_pattern((size_t)n,
		    (unsigned)r.written.size());
		memcpy(p, b.data(), (size_t)n);
		r.written += b;
		ObjExtend(wrk, oc, n, 0);
		if (rng() % 4 == 0)
			std::this_thread::yield();
	}
	if (fail) {
		HSH_Fail(oc);
		ObjSetState(wrk, oc, BOS_FAILED);
		HSH_DerefBoc(wrk, oc);
		return (r);
	}
	// The last extension: a fresh segment, filled but for the tail.
	do {
		sz = 4096;
		QCHECK(ObjGetSpace(wrk, oc, &sz, &p) == 1);
		if (sz > (ssize_t)unused + 1024)
			break;
		std::string b = objfix_pattern((size_t)sz,
		    (unsigned)r.written.size());
		memcpy(p, b.data(), (size_t)sz);
		r.written += b;
		ObjExtend(wrk, oc, sz, 0);
	} while (1);
	ssize_t n = sz - (ssize_t)unused;
	std::string b = objfix_pattern((size_t)n, (unsigned)r.written.size());
	memcpy(p, b.data(), (size_t)n);
	r.written += b;
	ObjExtend(wrk, oc, n, 1);
	objfix_finish(wrk, oc, r.written.size());
	return (r);
}

TEST_F(Sml, ManyReadersStreamOneFetch)
{
	std::mt19937 rng(20261212);

	for (unsigned round = 0; round < 24; round++) {
		// Rounds with eight plain readers, and rounds with the one
		// final reader a private object may have.
		bool final = round % 3 == 2;
		bool fail = round % 4 == 3;
		unsigned nreaders = final ? 1 : 8;
		struct objcore *oc = objenv_private(wrk, stv);
		// A cacheable object ends up on the store's LRU list.
		if (round % 2 && !final)
			oc_flags_clear(oc, OC_F_PRIVATE);
		std::vector<reader> rd(nreaders);
		for (auto &r : rd)
			r.Start(oc, final);
		// Every reader streams: each holds the busy state before
		// the first byte is written.
		while (1) {
			Lck_Lock(&oc->objhead->mtx);
			unsigned refs = oc->boc->refcount;
			Lck_Unlock(&oc->objhead->mtx);
			if (refs == 1 + nreaders)
				break;
			std::this_thread::yield();
		}
		round_result w = write_randomly(wrk, oc, rng, fail);
		for (auto &r : rd) {
			r.thr.join();
			const objfix_seen &s = r.seen;
			SCOPED_TRACE("round " + std::to_string(round));
			ASSERT_FALSE(s.flags.empty());
			// One end flag, on the last call.
			unsigned ends = 0;
			for (unsigned f : s.flags)
				ends += (f & OBJ_ITER_END) ? 1 : 0;
			EXPECT_EQ(1u, ends);
			EXPECT_TRUE(s.flags.back() & OBJ_ITER_END);
			if (fail) {
				EXPECT_EQ(-1, r.ret);
				EXPECT_EQ(w.written.substr(0, s.bytes.size()),
				    s.bytes);
			} else {
				EXPECT_EQ(0, r.ret);
				EXPECT_TRUE(s.bytes == w.written) <<
				    s.bytes.size() << " of " <<
				    w.written.size() << " first diff at " <<
				    std::distance(s.bytes.begin(), std::mismatch(
				    s.bytes.begin(), s.bytes.end(),
				    w.written.begin(), w.written.end()).first);
			}
		}
		// Complete, it reads the same (unless a final reader has
		// freed it as it went).
		if (!fail && !final) {
			objfix_seen s;
			EXPECT_EQ(0, ObjIterate(wrk, oc, &s, objfix_collect,
			    0));
			EXPECT_TRUE(s.bytes == w.written);
		}
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}
	EXPECT_EQ(0u, objfix_stats(stv)->g_alloc);
}

// Reads the whole body by offset in steps of at most step bytes, the way a
// response parked on its connection comes back for more; what it got.
static std::string
read_by_offset(struct worker *wrk, struct objcore *oc, struct boc *boc,
    size_t step, int final, int *end)
{
	std::string got;
	uint64_t base = 0;
	const void *ptr;
	size_t len;
	int r;

	while (1) {
		r = ObjReadAt(wrk, oc, boc, got.size(), &base, &ptr, &len,
		    final);
		if (r == 2) {
			(void)ObjWaitExtend(wrk, oc, got.size());
			continue;
		}
		if (r != 0)
			break;
		EXPECT_GT(len, 0u);
		got.append(static_cast<const char *>(ptr),
		    std::min(len, step));
		if (boc != NULL)
			ObjDelivered(oc, got.size());
	}
	*end = r;
	return (got);
}

TEST_F(Sml, ReadByOffset)
{
	// A complete body in three pieces, read in steps that do and do not
	// meet the pieces' ends; a private one's pieces go as it is read.
	for (size_t step : {1u, 7u, 100u, 1000u, 4096u}) {
		for (int final = 0; final < 2; final++) {
			struct objcore *oc = objenv_private(wrk, stv);
			std::string b = objfix_pattern(3000, (unsigned)step);
			int end = 99;
			objfix_write(wrk, oc, b, 1000);
			objfix_finish(wrk, oc, b.size());
			EXPECT_EQ(b, read_by_offset(wrk, oc, NULL, step, final,
			    &end));
			EXPECT_EQ(1, end);
			EXPECT_EQ(final ? 0u : 3u, Spaces(oc).size());
			EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
		}
	}

	// A failed fetch's body is never one to end cleanly.
	{
		struct objcore *oc = objenv_private(wrk, stv);
		const void *ptr;
		size_t len;
		uint64_t base = 0;
		objfix_write(wrk, oc, objfix_pattern(100, 1), 100);
		ObjSetState(wrk, oc, BOS_FAILED);
		oc_flags_set(oc, OC_F_FAILED);
		HSH_DerefBoc(wrk, oc);
		EXPECT_EQ(-1, ObjReadAt(wrk, oc, NULL, 0, &base, &ptr, &len,
		    1));
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}

	// A private body streamed through a transit buffer by a fetch on its
	// own thread: the reader gets every byte in order, the fetch never
	// runs further ahead than the buffer and a piece, and what was read
	// is freed behind the reader.
	static constexpr unsigned PIECE = 1000, PIECES = 20, TRANSIT = 2000;
	struct objcore *oc = objenv_private(wrk, stv);
	std::string b = objfix_pattern(PIECE * PIECES, 7);
	std::atomic<bool> ahead{false};
	size_t most = 0;
	oc->boc->transit_buffer = TRANSIT;
	struct boc *boc = HSH_RefBoc(oc);
	ASSERT_NE(nullptr, boc);
	std::thread fetch([&] {
		objenv_wrk few;
		objfix_write(few.wrk, oc, b, PIECE);
		objfix_finish(few.wrk, oc, b.size());
	});
	std::string got;
	uint64_t base = 0;
	const void *ptr;
	size_t len;
	int r;
	while (1) {
		r = ObjReadAt(wrk, oc, boc, got.size(), &base, &ptr, &len, 1);
		if (r == 2) {
			(void)ObjWaitExtend(wrk, oc, got.size());
			continue;
		}
		if (r != 0)
			break;
		Lck_Lock(&boc->mtx);
		if (boc->fetched_so_far > got.size() + TRANSIT + 2 * PIECE)
			ahead = true;
		most = std::max(most, Spaces(oc).size());
		Lck_Unlock(&boc->mtx);
		got.append(static_cast<const char *>(ptr),
		    std::min<size_t>(len, 333));
		ObjDelivered(oc, got.size());
	}
	fetch.join();
	EXPECT_EQ(1, r);
	EXPECT_EQ(b, got);
	EXPECT_FALSE(ahead);
	EXPECT_LE(most, (size_t)(TRANSIT / PIECE + 3));
	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	EXPECT_EQ(0u, objfix_stats(stv)->g_alloc);
}

TEST_F(Sml, TransitBufferHoldsTheFetchUntilCancelled)
{
	static constexpr unsigned PIECE = 1000, PIECES = 10, TRANSIT = 100;
	struct objcore *oc = objenv_private(wrk, stv);
	std::atomic<unsigned> extended{0};

	oc->boc->transit_buffer = TRANSIT;
	std::thread fetch([&] {
		objenv_wrk few;
		std::string b = objfix_pattern(PIECE, 0);
		uint8_t *p;
		ssize_t sz;
		for (unsigned u = 0; u < PIECES; u++) {
			sz = PIECE;
			QCHECK(ObjGetSpace(few.wrk, oc, &sz, &p) == 1);
			memcpy(p, b.data(), PIECE);
			ObjExtend(few.wrk, oc, PIECE, u + 1 == PIECES);
			extended++;
		}
		QCHECK(ObjSetU64(few.wrk, oc, OA_LEN, PIECE * PIECES) == 0);
		ObjSetState(few.wrk, oc, BOS_FINISHED);
		HSH_DerefBoc(few.wrk, oc);
	});

	// Nobody reads: after its first piece the fetch cannot go on.
	while (1) {
		Lck_Lock(&oc->boc->mtx);
		uint64_t f = oc->boc->fetched_so_far;
		Lck_Unlock(&oc->boc->mtx);
		if (f >= PIECE) {
			EXPECT_EQ(PIECE, f);
			break;
		}
		std::this_thread::yield();
	}

	// A reader that lets it run, but never more than the buffer and one
	// piece ahead of what it has.
	struct ctx {
		struct objcore	*oc;
		uint64_t	have = 0;
		bool		ok = true;
		unsigned	calls = 0;
	} c;
	c.oc = oc;
	reader r;
	r.Start(oc, 1, [](void *priv, unsigned, const void *, ssize_t l) {
		auto *cx = static_cast<ctx *>(priv);
		struct boc *boc = oc_boc(cx->oc);
		if (boc != NULL) {
			Lck_Lock(&boc->mtx);
			if (boc->fetched_so_far > cx->have + TRANSIT + PIECE +
			    (uint64_t)l)
				cx->ok = false;
			Lck_Unlock(&boc->mtx);
		}
		cx->have += (uint64_t)l;
		// The reader goes away after three calls.
		return (++cx->calls == 3 ? 1 : 0);
	}, &c);
	r.thr.join();
	EXPECT_EQ(1, r.ret);
	EXPECT_TRUE(c.ok);
	EXPECT_LT(extended.load(), PIECES);

	// Its consumer is done: cancelling lets the fetch run to its end.
	HSH_Cancel(wrk, oc, NULL);
	fetch.join();
	EXPECT_EQ(PIECES, extended.load());
	EXPECT_TRUE(oc->flags & OC_F_CANCEL);
	EXPECT_TRUE(Spaces(oc).empty());
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

/*--------------------------------------------------------------------
 * Panic dumps.
 */

static std::string
P(const void *p)
{
	char buf[32];

	snprintf(buf, sizeof buf, "%p", p);
	return (buf);
}

static std::string
SegLine(const char *hd, const struct storage *st)
{
	char buf[256];

	snprintf(buf, sizeof buf, "%s = %p {priv=%p, ptr=%p, len=%u, "
	    "space=%u},\n", hd, (const void *)st, st->priv,
	    (const void *)st->ptr, st->len, st->space);
	return (buf);
}

static std::string
Dump(void (*fn)(struct qsb *, const struct objcore *),
    const struct objcore *oc)
{
	struct qsb *sb = QSB_new_auto();

	fn(sb, oc);
	QCHECK(QSB_finish(sb) == 0);
	std::string s(QSB_data(sb), (size_t)QSB_len(sb));
	QSB_destroy(&sb);
	return (s);
}

TEST_F(Sml, PanicDumps)
{
	struct objcore *oc = objenv_private(wrk, stv, 16);
	struct object *o = Obj(oc);

	std::string simple = Dump(SML_panic, oc);
	EXPECT_EQ("Simple = " + P(o) + ",\n" + SegLine("Obj", o->objstore) +
	    "LEN = 0x0...0,\nQXID = 0x0...0,\nFLAGS = 0x0...0,\n"
	    "GZIPBITS = 0x0...0,\nLASTMODIFIED = 0x0...0,\n"
	    "VARY = {len=0, ptr=(nil)},\nHEADERS = {len=0, ptr=(nil)},\n",
	    simple);

	ASSERT_EQ(0, ObjSetU64(wrk, oc, OA_LEN, 0x0102));
	qxid_t x = { 0x1234 };
	ObjSetXID(wrk, oc, x);
	ObjSetFlag(wrk, oc, OF_GZIPED, 1);
	ASSERT_NE(nullptr, ObjSetAttr(wrk, oc, OA_VARY, 3, "abc"));
	ASSERT_NE(nullptr, ObjSetAttr(wrk, oc, OA_ESIDATA, 5, "esi!!"));
	qsl_test_params.fetch_maxchunksize = 64;
	objfix_write(wrk, oc, objfix_pattern(100, 0), 64);
	objfix_params();
	ASSERT_EQ(2u, Spaces(oc).size());
	struct storage *newest = QTAILQ_FIRST(&o->list);
	struct storage *oldest = QTAILQ_NEXT(newest, list);

	std::string want = "Simple = " + P(o) + ",\n" +
	    SegLine("Obj", o->objstore) +
	    "LEN = 0x0000000000000102,\nQXID = 0x0000000000001234,\n"
	    "FLAGS = 0x02,\nGZIPBITS = 0x0...0,\nLASTMODIFIED = 0x0...0,\n"
	    "VARY = {len=3, ptr=" + P(o->va_vary) + "},\n"
	    "HEADERS = {len=0, ptr=(nil)},\n" +
	    SegLine("ESIDATA", o->aa_esidata) + SegLine("Body", newest) +
	    SegLine("Body", oldest);
	EXPECT_EQ(want, Dump(SML_panic, oc));

	// The core's dump carries its store and the layout's lines.
	struct qsb *sb = QSB_new_auto();
	pan_objcore(sb, "REQ", oc);
	ASSERT_EQ(0, QSB_finish(sb));
	std::string core(QSB_data(sb), (size_t)QSB_len(sb));
	QSB_destroy(&sb);
	std::string inner;
	for (size_t b = 0, e; b < want.size(); b = e + 1) {
		e = want.find('\n', b);
		inner += "    " + want.substr(b, e - b + 1);
	}
	EXPECT_EQ("objcore[REQ] = " + P(oc) + " {\n  refcnt = 1,\n"
	    "  flags = {busy, private},\n  exp_flags = {},\n"
	    "  boc = " + P(oc->boc) + " {\n    refcnt = 1,\n"
	    "    state = invalid,\n    vary = (nil),\n"
	    "    stevedore_priv = " + P(oc->boc->stevedore_priv) + ",\n"
	    "  },\n"
	    "  exp = {0.000000, 0.000000, 0.000000, 0.000000},\n"
	    "  objhead = " + P(oc->objhead) + ",\n"
	    "  stevedore = " + P(stv) + " (malloc s0) {\n" + inner +
	    "  },\n},\n", core);

	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

}  // namespace
