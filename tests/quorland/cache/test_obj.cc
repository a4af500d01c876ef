// The object interface over a malloc store: attribute bytes as stored,
// their misuse, busy-object references, the life of private cores and the
// object-event bus.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhsh.h"
#include "qobj.h"
#include "qstv.h"

#include "support/obj_fixture.h"

namespace {

// Runs the object attribute, state, reference and event calls against real cores and checks both
// return values and the raw stored bytes. One malloc store is made on first use and shared by the
// tests, while each test gets its own worker and so its own counters. A test makes a busy private
// core with New, drives it through the Obj and HSH calls, and ends by dropping its reference,
// where a result of 0 shows that nothing else still held the core. Store counters and the event
// log outlive a single test, so they are compared with an earlier reading or cleared first.
class Obj : public ::testing::Test {
protected:
	static inline struct stevedore *stv;
	objenv_wrk ew;
	// Initialised from ew, so ew has to stay declared above it: members are initialised in
	// declaration order.
	struct worker *wrk = ew.wrk;

	void SetUp() override {
		objfix_params();
		if (stv == nullptr)
			stv = objenv_store("malloc", "s0", {});
	}

	// room is the space set aside for variable-length attributes such as OA_VARY and OA_HEADERS;
	// the default is ample for tests that do not measure it.
	struct objcore *New(unsigned room = 256) {
		return (objenv_private(wrk, stv, room));
	}

	// Takes the length explicitly because attribute bytes contain zeros, at which a plain C string
	// conversion would stop.
	static std::string Bytes(const void *p, ssize_t l) {
		return (std::string(static_cast<const char *>(p), (size_t)l));
	}
};

TEST_F(Obj, FixedAttributesAreBigEndian)
{
	static const struct {
		enum obj_attr	attr;
		uint64_t	val;
		const char	*want;		// 8 bytes
	} tab[] = {
		{ OA_LEN, 0x0102030405060708ULL,
		    "\x01\x02\x03\x04\x05\x06\x07\x08" },
		{ OA_LEN, 1, "\0\0\0\0\0\0\0\x01" },
		{ OA_LASTMODIFIED, 0xfedcba9876543210ULL,
		    "\xfe\xdc\xba\x98\x76\x54\x32\x10" },
	};
	for (const auto &t : tab) {
		struct objcore *oc = New();
		ASSERT_EQ(0, ObjSetU64(wrk, oc, t.attr, t.val));
		// Starts at an impossible length, so the 8 checked below must have come from the call.
		ssize_t l = -1;
		const void *p = ObjGetAttr(wrk, oc, t.attr, &l);
		ASSERT_NE(nullptr, p);
		EXPECT_EQ(8, l);
		// The explicit 8 matters: the second row begins with a NUL and would otherwise compare as
		// an empty string.
		EXPECT_EQ(std::string(t.want, 8), Bytes(p, l));
		uint64_t u = 0;
		EXPECT_EQ(0, ObjGetU64(wrk, oc, t.attr, &u));
		EXPECT_EQ(t.val, u);
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}

	// A double is its bit pattern: 1.5 is 0x3ff8000000000000.
	struct objcore *oc = New();
	ASSERT_EQ(0, ObjSetDouble(wrk, oc, OA_LASTMODIFIED, 1.5));
	EXPECT_EQ(std::string("\x3f\xf8\0\0\0\0\0\0", 8),
	    Bytes(ObjGetAttr(wrk, oc, OA_LASTMODIFIED, NULL), 8));
	double d = 0;
	EXPECT_EQ(0, ObjGetDouble(wrk, oc, OA_LASTMODIFIED, &d));
	EXPECT_EQ(1.5, d);
	// Without a result pointer only presence is reported.
	EXPECT_EQ(0, ObjGetDouble(wrk, oc, OA_LASTMODIFIED, NULL));

	// The flags byte and the 32 gzip bytes.
	ObjSetFlag(wrk, oc, OF_GZIPED, 1);
	// Setting a second flag and then clearing the first must touch one bit each: what stays is
	// 0x10, the ESIPROC bit alone.
	ObjSetFlag(wrk, oc, OF_ESIPROC, 1);
	ObjSetFlag(wrk, oc, OF_GZIPED, 0);
	EXPECT_EQ(std::string("\x10", 1),
	    Bytes(ObjGetAttr(wrk, oc, OA_FLAGS, NULL), 1));
	EXPECT_EQ(0, ObjCheckFlag(wrk, oc, OF_GZIPED));
	// A set flag is reported as its own bit, not as 1.
	EXPECT_EQ(OF_ESIPROC, ObjCheckFlag(wrk, oc, OF_ESIPROC));
	std::string gz = objfix_pattern(32, 3);
	ASSERT_NE(nullptr, ObjSetAttr(wrk, oc, OA_GZIPBITS, 32, gz.data()));
	ssize_t l = 0;
	EXPECT_EQ(gz, Bytes(ObjGetAttr(wrk, oc, OA_GZIPBITS, &l), 32));
	EXPECT_EQ(32, l);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

TEST_F(Obj, TransactionIdKeepsItsLow51Bits)
{
	// The mask is 2^51 - 1 = 0x7ffffffffffff. In the third row bit 51 is dropped and 5 remains; in
	// the fourth bits 63 and 62 go, while the low 1 is already part of the odd number 1001.
	static const struct {
		uint64_t	in, out;
	} tab[] = {
		{ 1001, 1001 },
		{ 0x7ffffffffffffULL, 0x7ffffffffffffULL },
		{ 0x8000000000000ULL | 5, 5 },
		{ 0xc000000000000001ULL | 1001, 1001 },
		{ ~0ULL, 0x7ffffffffffffULL },
	};
	for (const auto &t : tab) {
		struct objcore *oc = New();
		qxid_t x = { t.in };
		ObjSetXID(wrk, oc, x);
		EXPECT_EQ(t.out, ObjGetXID(wrk, oc).qxid) << std::hex << t.in;
		uint8_t want[8];
		// Builds the big-endian form by hand, top byte first: 1001 is 0x3e9, so the shifts by 8
		// and 0 give 0x03 and 0xe9 as the last two bytes and the rest are zero.
		for (int i = 0; i < 8; i++)
			want[i] = (uint8_t)(t.out >> (56 - 8 * i));
		EXPECT_EQ(0, memcmp(want, ObjGetAttr(wrk, oc, OA_QXID, NULL),
		    8));
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}
}

TEST_F(Obj, VariableAndAuxiliaryAttributes)
{
	// Room for exactly the two variable attributes set below: 24 + 40 = 64.
	struct objcore *oc = New(64);
	ssize_t l = -1;

	EXPECT_EQ(nullptr, ObjGetAttr(wrk, oc, OA_VARY, &l));
	EXPECT_FALSE(ObjHasAttr(wrk, oc, OA_HEADERS));
	// Length 0 is refused and leaves the attribute unset.
	EXPECT_EQ(nullptr, ObjSetAttr(wrk, oc, OA_VARY, 0, NULL));
	EXPECT_EQ(nullptr, ObjGetAttr(wrk, oc, OA_VARY, NULL));
	EXPECT_FALSE(ObjHasAttr(wrk, oc, OA_VARY));

	std::string v = objfix_pattern(24, 1), h = objfix_pattern(40, 2);
	void *pv = ObjSetAttr(wrk, oc, OA_VARY, (ssize_t)v.size(), v.data());
	ASSERT_NE(nullptr, pv);
	ASSERT_NE(nullptr, ObjSetAttr(wrk, oc, OA_HEADERS, (ssize_t)h.size(),
	    h.data()));
	EXPECT_EQ(v, Bytes(ObjGetAttr(wrk, oc, OA_VARY, &l), 24));
	EXPECT_EQ(24, l);
	EXPECT_EQ(h, Bytes(ObjGetAttr(wrk, oc, OA_HEADERS, &l), 40));
	EXPECT_EQ(40, l);
	// The same length again reuses the place.
	EXPECT_EQ(pv, ObjSetAttr(wrk, oc, OA_VARY, 24, NULL));
	EXPECT_TRUE(ObjHasAttr(wrk, oc, OA_VARY));
	EXPECT_TRUE(ObjHasAttr(wrk, oc, OA_HEADERS));
	EXPECT_FALSE(ObjHasAttr(wrk, oc, OA_LEN));
	// Beyond the room the record was made with: none.
	EXPECT_EQ(nullptr, ObjSetAttr(wrk, oc, OA_ESIDATA, 0, NULL));
	// The room is used up by now, so storing 5000 bytes shows that OA_ESIDATA does not draw on it.
	std::string e = objfix_pattern(5000, 4);
	ASSERT_NE(nullptr, ObjSetAttr(wrk, oc, OA_ESIDATA, (ssize_t)e.size(),
	    e.data()));
	EXPECT_EQ(e, Bytes(ObjGetAttr(wrk, oc, OA_ESIDATA, &l), 5000));

	// Copies: present ones; an absent one is -1.
	struct objcore *oc2 = New(64);
	EXPECT_EQ(0, ObjCopyAttr(wrk, oc2, oc, OA_HEADERS));
	EXPECT_EQ(h, Bytes(ObjGetAttr(wrk, oc2, OA_HEADERS, &l), 40));
	// oc2 received only the headers, so it serves as the source here; oc does have a vary and
	// would not give -1.
	EXPECT_EQ(-1, ObjCopyAttr(wrk, oc2, oc2, OA_VARY));
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc2, 0));
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

TEST_F(Obj, VariableAttributeBeyondRoomIsRefused)
{
	struct objcore *oc = New(16);
	std::string v = objfix_pattern(17, 1);

	// The refused 17 bytes must leave no trace: the next call still finds all 16 bytes free, and
	// is not stopped by the rule that a set attribute keeps its length.
	EXPECT_EQ(nullptr, ObjSetAttr(wrk, oc, OA_VARY, 17, v.data()));
	EXPECT_NE(nullptr, ObjSetAttr(wrk, oc, OA_VARY, 16, v.data()));
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

TEST_F(Obj, MisuseIsFatal)
{
	// Each fn does one forbidden thing, and msg is a regular expression looked for in what the
	// dying process prints. The lambdas capture nothing, which lets them convert to plain function
	// pointers.
	static const struct {
		const char	*what;
		void		(*fn)(struct worker *, struct objcore *);
		const char	*msg;
	} tab[] = {
		{ "vary twice, other length",
		  [](struct worker *w, struct objcore *oc) {
			(void)ObjSetAttr(w, oc, OA_VARY, 8, "abcdefgh");
			(void)ObjSetAttr(w, oc, OA_VARY, 9, "abcdefghi");
		  }, "len == " },
		{ "fixed attribute, wrong length",
		  [](struct worker *w, struct objcore *oc) {
			(void)ObjSetAttr(w, oc, OA_LEN, 4, "abcd");
		  }, "len == " },
		{ "attribute number above 15",
		  [](struct worker *w, struct objcore *oc) {
			(void)ObjSetAttr(w, oc, (enum obj_attr)16, 1, "a");
		  }, "< 16" },
		{ "unknown attribute",
		  [](struct worker *w, struct objcore *oc) {
			(void)ObjGetAttr(w, oc, (enum obj_attr)9, NULL);
		  }, "Unsupported OBJ_ATTR" },
		{ "finished without OA_LEN",
		  [](struct worker *w, struct objcore *oc) {
			// The fixed field exists; only a written one counts.
			ObjSetFlag(w, oc, OF_GZIPED, 1);
			ObjSetState(w, oc, BOS_FINISHED);
		  }, "OA_LEN" },
		{ "state backwards",
		  [](struct worker *w, struct objcore *oc) {
			ObjSetState(w, oc, BOS_PREP_STREAM);
			ObjSetState(w, oc, BOS_REQ_DONE);
		  }, "next > " },
		{ "stream not after prep_stream",
		  [](struct worker *w, struct objcore *oc) {
			ObjSetState(w, oc, BOS_STREAM);
		  }, "BOS_PREP_STREAM" },
		{ "negative extension",
		  [](struct worker *w, struct objcore *oc) {
			ObjExtend(w, oc, -1, 0);
		  }, "l >= 0" },
	};
	for (const auto &t : tab) {
		struct objcore *oc = New();
		// fn runs in a child process, so the parent's core is unchanged and is still released
		// normally below.
		EXPECT_DEATH(t.fn(wrk, oc), t.msg) << t.what;
		EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	}
}

TEST_F(Obj, ObjGetLenOfAWrittenLength)
{
	struct objcore *oc = New();

	// The length is readable as soon as it is written; no body and no state change is needed.
	ASSERT_EQ(0, ObjSetU64(wrk, oc, OA_LEN, 12345));
	EXPECT_EQ(12345u, ObjGetLen(wrk, oc));
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

/*--------------------------------------------------------------------
 * Cores, heads and busy states.
 */

TEST_F(Obj, PrivateCoresAndTheirHead)
{
	struct objcore *oc = HSH_Private(wrk);
	struct objhead *oh = oc->objhead;

	ASSERT_NE(nullptr, oh);
	EXPECT_EQ(OC_F_BUSY | OC_F_PRIVATE, oc->flags);
	EXPECT_EQ(1, oc->refcnt);
	EXPECT_EQ(1u, (unsigned)wrk->stats->n_objectcore);
	// Private cores share this head, so its count is only compared with this reading. At least 2
	// means that someone besides oc holds it, which is why oh can still be read after both cores
	// are gone.
	int32_t heads = oh->refcnt;
	EXPECT_GE(heads, 2);

	struct objcore *oc2 = HSH_Private(wrk);
	EXPECT_EQ(oh, oc2->objhead);
	EXPECT_EQ(heads + 1, oh->refcnt);
	// Only oc2 gets an object, so n_object is 1 while there are two cores.
	ASSERT_EQ(1, STV_NewObject(wrk, oc2, stv, 0));
	EXPECT_EQ(1u, (unsigned)wrk->stats->n_object);

	// A second reference keeps the core; the last one frees it, its
	// object and its head reference.
	struct objcore *keep = oc2;
	HSH_Ref(oc2);
	EXPECT_EQ(1, HSH_DerefObjCore(wrk, &oc2, 0));
	EXPECT_EQ(nullptr, oc2);
	EXPECT_EQ(heads + 1, oh->refcnt);
	// The release cleared oc2 although a reference was left, so the saved address is needed for
	// the second one.
	oc2 = keep;
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc2, 0));
	EXPECT_EQ(heads, oh->refcnt);
	EXPECT_EQ(0u, (unsigned)wrk->stats->n_object);
	EXPECT_EQ(1u, (unsigned)wrk->stats->n_objectcore);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
	EXPECT_EQ(heads - 1, oh->refcnt);
	EXPECT_EQ(0u, (unsigned)wrk->stats->n_objectcore);
}

TEST_F(Obj, BocReferences)
{
	struct objcore *oc = New();

	// The core's own reference plus one for a reader.
	struct boc *boc = HSH_RefBoc(oc);
	ASSERT_NE(nullptr, boc);
	EXPECT_EQ(2u, boc->refcount);
	// States may only move forward, and BOS_STREAM is accepted only straight after
	// BOS_PREP_STREAM.
	ObjSetState(wrk, oc, BOS_REQ_DONE);
	ObjSetState(wrk, oc, BOS_PREP_STREAM);
	ObjSetState(wrk, oc, BOS_STREAM);
	// Must come before BOS_FINISHED, which is fatal while OA_LEN has not been written, even for an
	// empty body.
	ASSERT_EQ(0, ObjSetU64(wrk, oc, OA_LEN, 0));
	ObjSetState(wrk, oc, BOS_FINISHED);
	// Once finished nobody gets a new reference.
	EXPECT_EQ(nullptr, HSH_RefBoc(oc));
	// The count goes from 2 to 1 here and the boc stays attached; the second release takes it to 0
	// and detaches it from the core.
	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(boc, oc->boc);
	HSH_DerefBoc(wrk, oc);
	EXPECT_EQ(nullptr, oc->boc);
	EXPECT_EQ(nullptr, HSH_RefBoc(oc));
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));

	// A failed fetch also refuses new references.
	oc = New();
	HSH_Fail(oc);
	EXPECT_TRUE(oc->flags & OC_F_FAILED);
	// HSH_Fail sets the flag on the core; the state is moved separately.
	ObjSetState(wrk, oc, BOS_FAILED);
	EXPECT_EQ(nullptr, HSH_RefBoc(oc));
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

TEST_F(Obj, CancelSlimsAPrivateObject)
{
	struct objcore *oc = New();

	objfix_write(wrk, oc, objfix_pattern(40000, 1));
	objfix_finish(wrk, oc, 40000);
	EXPECT_LT(0u, (unsigned)objfix_stats(stv)->g_alloc);
	// The store is shared with other tests, so the effect is measured as a difference: exactly one
	// allocation, the body, goes away.
	uint64_t before = objfix_stats(stv)->g_alloc;
	HSH_Cancel(wrk, oc, NULL);
	// The body went, the record stays.
	EXPECT_EQ(before - 1, objfix_stats(stv)->g_alloc);
	objfix_seen s;
	EXPECT_EQ(0, ObjIterate(wrk, oc, &s, objfix_collect, 0));
	EXPECT_TRUE(s.flags.empty());
	// The length is an attribute in the record, so it outlives the body it described.
	EXPECT_EQ(40000u, ObjGetLen(wrk, oc));
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

/*--------------------------------------------------------------------
 * Events.
 */

struct ev_call {
	// The subscriber's number, passed through the priv pointer.
	int		who;
	// The whole event mask as delivered, not just the bits subscribed to.
	unsigned	ev;
};

static std::vector<ev_call> ev_calls;

// Logs each call in arrival order. priv holds a small integer cast to a pointer and is never
// dereferenced.
static void
ev_func(struct worker *, void *priv, struct objcore *, unsigned ev)
{
	ev_calls.push_back({ (int)(intptr_t)priv, ev });
}

TEST_F(Obj, EventsReachTheirSubscribersInOrder)
{
	struct objcore *oc = New();

	ev_calls.clear();
	// Nobody subscribed: nothing happens.
	ObjSendEvent(wrk, oc, OBJ_EV_TTL);
	uintptr_t a = ObjSubscribeEvents(ev_func, (void *)1,
	    OBJ_EV_INSERT | OBJ_EV_TTL);
	uintptr_t b = ObjSubscribeEvents(ev_func, (void *)2, OBJ_EV_EXPIRE);
	uintptr_t c = ObjSubscribeEvents(ev_func, (void *)3,
	    OBJ_EV_TTL | OBJ_EV_BAN);
	ASSERT_NE(0u, a);

	ObjSendEvent(wrk, oc, OBJ_EV_TTL);
	// One overlapping bit is enough for delivery, and the mask arrives whole: subscriber 1 matches
	// on INSERT, 2 on EXPIRE, and both see the two bits. Subscriber 3 matches neither. Within one
	// event, calls follow the order of subscription.
	ObjSendEvent(wrk, oc, OBJ_EV_EXPIRE | OBJ_EV_INSERT);
	ObjSendEvent(wrk, oc, OBJ_EV_BAN);
	std::vector<std::pair<int, unsigned>> got, want = {
		{ 1, OBJ_EV_TTL }, { 3, OBJ_EV_TTL },
		{ 1, OBJ_EV_EXPIRE | OBJ_EV_INSERT },
		{ 2, OBJ_EV_EXPIRE | OBJ_EV_INSERT },
		{ 3, OBJ_EV_BAN },
	};
	for (const auto &e : ev_calls)
		got.emplace_back(e.who, e.ev);
	EXPECT_EQ(want, got);

	// Gone subscribers are no longer called.
	ObjUnsubscribeEvents(&c);
	// Unsubscribing zeroes the handle, which is why a live one must not be 0.
	EXPECT_EQ(0u, c);
	ObjUnsubscribeEvents(&a);
	ev_calls.clear();
	ObjSendEvent(wrk, oc, OBJ_EV_TTL);
	ObjSendEvent(wrk, oc, OBJ_EV_BAN);
	ObjSendEvent(wrk, oc, OBJ_EV_EXPIRE);
	// With 1 and 3 gone, TTL and BAN reach nobody and only EXPIRE is delivered, to 2.
	ASSERT_EQ(1u, ev_calls.size());
	EXPECT_EQ(2, ev_calls[0].who);

	// A handle never handed out, and bits outside the four.
	uintptr_t bogus = (uintptr_t)&bogus;
	// These calls die in child processes, so subscriber 2 is still registered here afterwards.
	EXPECT_DEATH(ObjUnsubscribeEvents(&bogus), "");
	EXPECT_DEATH(ObjSendEvent(wrk, oc, 0x20), "");
	EXPECT_DEATH(ObjSendEvent(wrk, oc, 0), "");
	EXPECT_DEATH((void)ObjSubscribeEvents(ev_func, NULL, 0x01), "");
	// A subscription is not tied to this core; left in place, it would keep logging events sent by
	// later tests.
	ObjUnsubscribeEvents(&b);
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));
}

}  // namespace
