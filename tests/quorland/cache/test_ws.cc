// Workspace tests: one operation table that both implementations (the arena
// and, in a QUORLAN_WS_EMU build, the heap emulator) must follow exactly.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qpan.h"
#include "qsb.h"
#include "qws.h"
#include "support/qsl_env.h"

namespace {

#ifdef QUORLAN_WS_EMU
constexpr bool emu = true;
constexpr unsigned char dump_pad = 0xa5;
#else
constexpr bool emu = false;
constexpr unsigned char dump_pad = 0x15;
#endif

// The owner's block, 8-aligned and pre-filled so that stray writes show.
struct block {
	alignas(8) unsigned char mem[256];
	block() { memset(mem, 0x5a, sizeof mem); }
};

// Where the workspace stands, read through the interface only: the next
// free virtual offset (or the reservation's), the reservation's size or -1,
// and the overflow mark.
struct where {
	unsigned off;
	int rsv;
	bool ovf;
};

where
probe(struct ws *ws)
{
	where w;

	w.ovf = WS_Overflowed(ws) != 0;
	if (WS_IsReserved(ws)) {
		w.off = WS_ReservationOffset(ws);
		w.rsv = (int)(ws->r - ws->f);
	} else {
		(void)WS_ReserveAll(ws);
		w.off = WS_ReservationOffset(ws);
		WS_Release(ws, 0);
		w.rsv = -1;
	}
	return (w);
}

enum op {
	ALLOC,		// arg bytes; res 1 pointer, 0 null
	COPY,		// a text of arg bytes with its NUL; res as ALLOC
	PRINTF,		// a text of arg characters; res as ALLOC
	SNAP,		// into slot arg
	RESET,		// to slot arg
	ROLLBACK,	// to slot arg; slot 9 holds 0, "the start"
	RSV_ALL,	// res: the size returned
	RSV_SIZE,	// arg bytes; res: the size returned
	RELEASE,	// arg bytes kept
	RELEASEP,	// at the reservation start + arg
	MARK,
	QSB_NEW,	// res 1: the dummy buffer, 0: the reservation
	QSB_CAT,	// arg characters
	QSB_FIN,	// res 1 text (checked), 0 null
};

struct step {
	op o;
	unsigned arg;
	long res;
	unsigned off;
	int rsv;	// -1: no reservation
	bool ovf;
};

struct ws_case {
	const char *name;
	unsigned len;
	std::vector<step> steps;
};

const std::vector<ws_case> ws_cases = {
	{"init 100", 100, {}},
	{"init 104", 104, {}},
	{"one byte takes eight", 100, {
		{ALLOC, 1, 1, 8, -1, false},
		{ALLOC, 1, 1, 16, -1, false},
		{COPY, 9, 1, 32, -1, false},
	}},
	{"exact fit then one byte more", 100, {
		{ALLOC, 96, 1, 96, -1, false},
		{ALLOC, 1, 0, 96, -1, true},
		{COPY, 1, 0, 96, -1, true},
	}},
	{"rounding counts against the free space", 100, {
		{ALLOC, 8, 1, 8, -1, false},
		{ALLOC, 89, 0, 8, -1, true},
		{ALLOC, 88, 1, 96, -1, true},
	}},
	{"mark survives snapshot and reset until rollback", 104, {
		{ALLOC, 8, 1, 8, -1, false},
		{SNAP, 0, 0, 8, -1, false},
		{ALLOC, 80, 1, 88, -1, false},
		{ALLOC, 16, 0, 88, -1, true},
		{SNAP, 1, 0, 88, -1, true},
		{ALLOC, 8, 1, 96, -1, true},
		{RESET, 1, 0, 96, -1, true},
		{RESET, 0, 0, 8, -1, true},
		{SNAP, 2, 0, 8, -1, true},
		{ROLLBACK, 0, 0, 8, -1, false},
		{ALLOC, 8, 1, 16, -1, false},
		{ROLLBACK, 9, 0, 0, -1, false},
	}},
	{"reserve beyond the free space", 100, {
		{ALLOC, 64, 1, 64, -1, false},
		{RSV_SIZE, 33, 0, 64, -1, true},
		{RSV_SIZE, 32, 32, 64, 32, true},
		{RELEASE, 32, 0, 96, -1, true},
	}},
	{"reserve all when full does not mark", 100, {
		{ALLOC, 96, 1, 96, -1, false},
		{RSV_ALL, 0, 0, 96, 0, false},
		{RELEASE, 0, 0, 96, -1, false},
	}},
	{"release rounds up and 0 keeps nothing", 100, {
		{RSV_ALL, 0, 96, 0, 96, false},
		{RELEASE, 5, 0, 8, -1, false},
		{RSV_SIZE, 10, 10, 8, 10, false},
		{RELEASE, 0, 0, 8, -1, false},
		{RSV_ALL, 0, 88, 8, 88, false},
		{RELEASEP, 0, 0, 8, -1, false},
		{RSV_ALL, 0, 88, 8, 88, false},
		{RELEASEP, 13, 0, 24, -1, false},
		{RSV_SIZE, 72, 72, 24, 72, false},
		{RELEASEP, 72, 0, 96, -1, false},
	}},
	{"printf exact fit", 100, {
		{PRINTF, 95, 1, 96, -1, false},
	}},
	{"printf text as long as the free space", 100, {
		{ALLOC, 8, 1, 8, -1, false},
		{PRINTF, 88, 0, 8, -1, true},
		{PRINTF, 87, 1, 96, -1, true},
	}},
	{"string buffer over the free space", 100, {
		{ALLOC, 8, 1, 8, -1, false},
		{QSB_NEW, 0, 0, 8, 88, false},
		{QSB_CAT, 5, 0, 8, 88, false},
		{QSB_FIN, 0, 1, 16, -1, false},
		{QSB_NEW, 0, 0, 16, 80, false},
		{QSB_CAT, 79, 0, 16, 80, false},
		{QSB_FIN, 0, 1, 96, -1, false},
	}},
	{"string buffer text too long", 100, {
		{QSB_NEW, 0, 0, 0, 96, false},
		{QSB_CAT, 96, 0, 0, 96, false},
		{QSB_FIN, 0, 0, 0, -1, true},
	}},
	{"string buffer dummy when overflowed", 100, {
		{MARK, 0, 0, 0, -1, true},
		{QSB_NEW, 0, 1, 0, 96, true},
		{QSB_CAT, 1, 0, 0, 96, true},
		{QSB_FIN, 0, 0, 0, -1, true},
	}},
	{"string buffer dummy when full", 100, {
		{ALLOC, 96, 1, 96, -1, false},
		{QSB_NEW, 0, 1, 96, 0, false},
		{QSB_FIN, 0, 0, 96, -1, true},
	}},
};

void
check_id(const struct ws *ws, const char *id, bool ovf, const std::string &ctx)
{
	char buf[4];

	WS_Id(ws, buf);
	EXPECT_STREQ(buf, id) << ctx;
	std::string raw(id);
	if (ovf)
		raw[0] = (char)(raw[0] & ~0x20);
	EXPECT_STREQ(ws->id, raw.c_str()) << ctx;
}

void
run_case(const ws_case &c)
{
	block b;
	struct ws ws;
	uintptr_t slot[10] = {};
	struct qsb qsb;
	std::string qsb_text;

	WS_Init(&ws, "req", b.mem, c.len);
	EXPECT_EQ(ws.e - ws.s, 96) << c.name;
	where w = probe(&ws);
	EXPECT_EQ(w.off, 0U) << c.name;
	EXPECT_EQ(w.rsv, -1) << c.name;
	EXPECT_FALSE(w.ovf) << c.name;
	check_id(&ws, "req", false, c.name);

	for (size_t i = 0; i < c.steps.size(); i++) {
		const step &s = c.steps[i];
		std::string ctx = std::string(c.name) + ", step " +
		    std::to_string(i);
		std::string text;
		void *p = nullptr;

		switch (s.o) {
		case ALLOC:
			p = WS_Alloc(&ws, s.arg);
			EXPECT_EQ(p != nullptr, s.res == 1) << ctx;
			if (p != nullptr) {
				memset(p, 'a', s.arg);
				EXPECT_TRUE(WS_Allocated(&ws, p, s.arg)) << ctx;
			}
			break;
		case COPY:
			text.assign(s.arg - 1, 'c');
			p = WS_Copy(&ws, text.c_str(), -1);
			EXPECT_EQ(p != nullptr, s.res == 1) << ctx;
			if (p != nullptr) {
				EXPECT_NE(p, (void *)text.c_str()) << ctx;
				EXPECT_STREQ((char *)p, text.c_str()) << ctx;
				EXPECT_TRUE(WS_Allocated(&ws, p, -1)) << ctx;
			}
			break;
		case PRINTF:
			text.assign(s.arg, 'x');
			p = WS_Printf(&ws, "%s", text.c_str());
			EXPECT_EQ(p != nullptr, s.res == 1) << ctx;
			if (p != nullptr) {
				EXPECT_STREQ((char *)p, text.c_str()) << ctx;
			}
			break;
		case SNAP:
			slot[s.arg] = WS_Snapshot(&ws);
			if (!emu && !s.ovf) {
				EXPECT_EQ(slot[s.arg], (uintptr_t)ws.s + s.off)
				    << ctx;
			}
			break;
		case RESET:
			WS_Reset(&ws, slot[s.arg]);
			break;
		case ROLLBACK:
			WS_Rollback(&ws, slot[s.arg]);
			break;
		case RSV_ALL:
			EXPECT_EQ(WS_ReserveAll(&ws), (unsigned)s.res) << ctx;
			break;
		case RSV_SIZE:
			EXPECT_EQ(WS_ReserveSize(&ws, s.arg), (unsigned)s.res)
			    << ctx;
			break;
		case RELEASE:
			WS_Release(&ws, s.arg);
			break;
		case RELEASEP:
			WS_ReleaseP(&ws, (char *)WS_Reservation(&ws) + s.arg);
			break;
		case MARK:
			WS_MarkOverflow(&ws);
			break;
		case QSB_NEW:
			WS_QSB_new(&qsb, &ws);
			qsb_text.clear();
			EXPECT_EQ(QSB_data(&qsb) != WS_Reservation(&ws),
			    s.res == 1) << ctx;
			break;
		case QSB_CAT:
			text.assign(s.arg, 'q');
			QSB_cat(&qsb, text.c_str());
			qsb_text += text;
			break;
		case QSB_FIN: {
			size_t len = 12345;
			char *r = WS_QSB_finish(&qsb, &ws, &len);
			EXPECT_EQ(r != nullptr, s.res == 1) << ctx;
			if (r != nullptr) {
				EXPECT_STREQ(r, qsb_text.c_str()) << ctx;
				EXPECT_EQ(len, qsb_text.size()) << ctx;
				EXPECT_TRUE(WS_Allocated(&ws, r, -1)) << ctx;
			} else {
				EXPECT_EQ(len, 0U) << ctx;
			}
			break;
		}
		}
		WS_Assert(&ws);
		w = probe(&ws);
		EXPECT_EQ(w.off, s.off) << ctx;
		EXPECT_EQ(w.rsv, s.rsv) << ctx;
		EXPECT_EQ(w.ovf, s.ovf) << ctx;
		check_id(&ws, "req", s.ovf, ctx);
	}
	if (WS_IsReserved(&ws))
		WS_Release(&ws, 0);
	WS_Rollback(&ws, 0);	// gives the emulator's blocks back
}

TEST(WsTable, EveryCase)
{
	for (const ws_case &c : ws_cases)
		run_case(c);
}

// 100 bytes: 4 canary bytes; 104: 8. The emulator writes no canary and
// touches nothing behind its 32-byte record.
TEST(WsInit, CanaryAndUsableSize)
{
	for (unsigned len : {100U, 104U, 9U, 32U}) {
		block b;
		struct ws ws;

		if (emu && len < 32)
			continue;
		WS_Init(&ws, "ses", b.mem, len);
		unsigned u = (len - 1) & ~7U;
		EXPECT_EQ((unsigned)(ws.e - ws.s), u) << len;
		EXPECT_EQ(ws.s, (char *)b.mem);
		for (unsigned i = emu ? 32 : 0; i < sizeof b.mem; i++) {
			unsigned char want = 0x5a;
			if (!emu && i >= u && i < len)
				want = WS_REDZONE_END;
			ASSERT_EQ(b.mem[i], want) << len << " at " << i;
		}
		if (emu) {
			EXPECT_EQ(ws.f, nullptr);
			EXPECT_EQ(ws.r, nullptr);
		} else {
			EXPECT_EQ(ws.f, ws.s);
			EXPECT_EQ(ws.r, nullptr);
		}
	}
}

TEST(WsPipeline, ReqRollsBackAndMovesCarriedBytes)
{
	block b;
	struct ws ws;
	const char req[] = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
	const size_t l = sizeof req - 1;

	WS_Init(&ws, "req", b.mem, 104);
	ASSERT_NE(WS_Alloc(&ws, 16), nullptr);
	// The next request's bytes sit in the space the rollback frees.
	char *carried = (char *)WS_Copy(&ws, req, sizeof req);
	ASSERT_NE(carried, nullptr);
	ASSERT_EQ(WS_Alloc(&ws, 200), nullptr);
	ASSERT_TRUE(WS_Overflowed(&ws));

	EXPECT_EQ(WS_ReqPipeline(&ws, carried, carried + l), l);
	EXPECT_FALSE(WS_Overflowed(&ws));
	ASSERT_TRUE(WS_IsReserved(&ws));
	EXPECT_EQ(WS_ReservationOffset(&ws), 0U);
	EXPECT_EQ(ws.r - ws.f, 96);
	EXPECT_EQ(memcmp(WS_Reservation(&ws), req, l), 0);
	WS_Release(&ws, (unsigned)l);
	EXPECT_EQ(probe(&ws).off, 32U);

	// Without carried bytes: everything freed, all of it reserved.
	EXPECT_EQ(WS_ReqPipeline(&ws, nullptr, nullptr), 0U);
	EXPECT_EQ(WS_ReservationOffset(&ws), 0U);
	EXPECT_EQ(ws.r - ws.f, 96);
	WS_Release(&ws, 0);
}

TEST(WsPipeline, SessionKeepsItsAllocations)
{
	block b;
	struct ws ws;

	WS_Init(&ws, "ses", b.mem, 104);
	char *p = (char *)WS_Copy(&ws, "sessiondata", -1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(WS_ReqPipeline(&ws, nullptr, nullptr), 0U);
	ASSERT_TRUE(WS_IsReserved(&ws));
	EXPECT_EQ(WS_ReservationOffset(&ws), 16U);
	EXPECT_EQ(ws.r - ws.f, 80);
	EXPECT_TRUE(WS_Allocated(&ws, p, -1));
	EXPECT_STREQ(p, "sessiondata");
	WS_Release(&ws, 0);
	WS_Rollback(&ws, 0);
}

TEST(WsDump, ErrorsAndPadding)
{
	block b;
	struct ws ws;
	unsigned char buf[24];

	WS_Init(&ws, "req", b.mem, 100);
	std::string a(88, 'A'), z(8, 'Z');
	ASSERT_NE(WS_Copy(&ws, a.data(), 88), nullptr);

	struct {
		char where;
		size_t off;
		size_t ret;
		int err;
	} const rows[] = {
		{'x', 0, 0, EINVAL},
		{'r', 0, 0, EAGAIN},		// no reservation
		{'s', 96, 0, EFAULT},		// the offset at the end
		{'s', 1000, 0, EFAULT},
	};
	for (const auto &r : rows) {
		memset(buf, 0, sizeof buf);
		errno = 0;
		EXPECT_EQ(WS_Dump(&ws, r.where, r.off, buf, sizeof buf), r.ret)
		    << r.where << r.off;
		EXPECT_EQ(errno, r.err) << r.where << r.off;
	}
	unsigned char want[24];
	memset(want, 'A', 8);
	memset(want + 8, dump_pad, 16);
	ASSERT_NE(WS_Copy(&ws, z.data(), 8), nullptr);
	// The last 16 bytes of the workspace: the end of one allocation and
	// all of the next; the rest of buf is padding.
	memcpy(want + 8, z.data(), 8);
	memset(want + 16, dump_pad, 8);
	memset(buf, 0, sizeof buf);
	EXPECT_EQ(WS_Dump(&ws, 's', 80, buf, sizeof buf), 16U);
	EXPECT_EQ(memcmp(buf, want, sizeof buf), 0);

	// From the reservation's start: the free part is empty, so EFAULT.
	(void)WS_ReserveAll(&ws);
	errno = 0;
	EXPECT_EQ(WS_Dump(&ws, 'f', 0, buf, sizeof buf), 0U);
	EXPECT_EQ(errno, EFAULT);
	WS_Release(&ws, 0);
	WS_Rollback(&ws, 0);

	// A reservation holding text: 'f' starts at it, 'r' past it.
	ASSERT_EQ(WS_ReserveSize(&ws, 4), 4U);
	memcpy(WS_Reservation(&ws), "abcd", 4);
	memset(buf, 0, sizeof buf);
	EXPECT_EQ(WS_Dump(&ws, 'f', 1, buf, 3), 3U);
	EXPECT_EQ(memcmp(buf, "bcd", 3), 0);
	errno = 0;
	if (!emu) {
		// The arena's 'r' reads the free bytes behind the reservation.
		EXPECT_EQ(WS_Dump(&ws, 'r', 0, buf, 4), 4U);
		EXPECT_EQ(errno, 0);
	}
	WS_Release(&ws, 0);
}

std::string
ptr_text(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%p", p);
	return (buf);
}

TEST(WsPanic, ExactText)
{
	static block b;
	static struct ws ws;
	char out[1024];
	struct qsb qsb;

	WS_Init(&ws, "req", b.mem, 104);
	void *a = WS_Alloc(&ws, 3);
	ASSERT_NE(a, nullptr);
	WS_MarkOverflow(&ws);
	QSB_init(&qsb, out, sizeof out);
	WS_Panic(&qsb, &ws);
	std::string want = "ws = " + ptr_text(&ws) + " {\n";
	want += "  OVERFLOWED id = \"Req\",\n";
	if (!emu) {
		want += "  {s, f, r, e} = {" + ptr_text(ws.s) +
		    ", +8, (nil), +96},\n";
	} else {
		want += "  {s, e} = {" + ptr_text(ws.s) + ", +96},\n";
		want += "  {f, r} = {(nil), (nil)},\n";
		want += "  ws_emu = " + ptr_text(ws.s) + " {\n";
		want += "    len = 96,\n";
		want += "    ws_alloc = " + ptr_text(nullptr) + " {";
	}
	ASSERT_EQ(QSB_finish(&qsb), 0);
	std::string got = QSB_data(&qsb);
	if (!emu) {
		want += "},\n";
		EXPECT_EQ(got, want);
	} else {
		// The record's own address is not visible through the
		// interface: compare around it.
		size_t at = want.rfind("ws_alloc = ");
		ASSERT_EQ(got.compare(0, at + 11, want, 0, at + 11), 0) << got;
		std::string tail = " {off, len, ptr} = {0, 3, " +
		    ptr_text(a) + "}\n  },\n},\n";
		ASSERT_GE(got.size(), tail.size());
		EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
	}

	// A workspace met twice is printed once.
	QSB_clear(&qsb);
	WS_Panic(&qsb, &ws);
	ASSERT_EQ(QSB_finish(&qsb), 0);
	EXPECT_EQ(std::string(QSB_data(&qsb)), "ws = " + ptr_text(&ws) +
	    " {\n  [Already dumped, see above]\n},\n");
	WS_Rollback(&ws, 0);
}

// With the debug bit "workspace" on, each operation leaves Debug records in
// the shared log with id 0, read back through the test-side reader.
TEST(WsDebug, RecordsInTheSharedLog)
{
	static block b;
	static struct ws ws;
	char w[32], sp[32], p3[32];

	qsl_test_init();
	uint8_t *mask = &qsl_test_params.qsl_mask[SLT_Debug >> 3];
	uint8_t *dbg = &qsl_test_params.debug_bits[DBG_WORKSPACE >> 3];
	*mask &= (uint8_t)~(0x80U >> (SLT_Debug & 7));
	*dbg |= (uint8_t)(0x80U >> (DBG_WORKSPACE & 7));
	WS_Init(&ws, "req", b.mem, 104);
	void *p = WS_Alloc(&ws, 3);
	EXPECT_EQ(WS_ReserveSize(&ws, 100), 0U);
	EXPECT_EQ(WS_Snapshot(&ws), WS_Snapshot(&ws));
	*dbg &= (uint8_t)~(0x80U >> (DBG_WORKSPACE & 7));
	*mask |= (uint8_t)(0x80U >> (SLT_Debug & 7));
	WS_Rollback(&ws, 0);

	snprintf(w, sizeof w, "%p", (void *)&ws);
	snprintf(sp, sizeof sp, "%p", (void *)b.mem);
	snprintf(p3, sizeof p3, "%p", p);
	std::string W = w, S = sp, P = p3;
	std::vector<std::string> want;
	if (!emu) {
		auto chk = [&](const char *id, int f) {
			return ("WS(" + std::string(id) + ", " + W + ") = {" +
			    S + " " + std::to_string(f) + " 0 96}");
		};
		want = {
			"WS_Init(req, " + W + ", " + S + ", 104)", chk("req", 0),
			chk("req", 0), "WS_Alloc(req, " + W + ", 8) = " + P,
			chk("req", 8),
			chk("req", 8), "WS_ReserveSize(Req, " + W + ", 100/88) = 0",
			chk("Req", 8),
			chk("Req", 8), "WS_Snapshot(Req, " + W + ") = overflowed",
			chk("Req", 8), "WS_Snapshot(Req, " + W + ") = overflowed",
		};
	} else {
		auto chk = [&](const char *id, int f) {
			return ("WS(" + W + ") = (" + std::string(id) + ", " +
			    S + " " + std::to_string(f) + " 0 96)");
		};
		want = {
			"WS_Init(" + W + ", \"req\", " + S + ", 104)", chk("req", 0),
			chk("req", 0), "WS_Alloc(" + W + ", 3) = " + P,
			chk("req", 8),
			chk("req", 8), "WS_ReserveSize(" + W + ", 100/88) = 0",
			chk("Req", 8),
			chk("Req", 8), "WS_Snapshot(" + W + ") = overflowed",
			chk("Req", 8), "WS_Snapshot(" + W + ") = overflowed",
		};
	}
	qsl_view v = qsl_read();
	std::vector<std::string> got;
	for (const qsl_rec &r : v.recs) {
		if (r.tag != SLT_Debug)
			continue;
		EXPECT_EQ(r.id, 0U);
		std::string t = r.data;
		while (!t.empty() && t.back() == '\0')
			t.pop_back();
		got.push_back(t);
	}
	EXPECT_EQ(got, want) << v.status;
}

#ifdef QUORLAN_WS_EMU
#if defined(__SANITIZE_ADDRESS__)
// Each allocation is a heap block of exactly its size, and a reset gives
// back exactly the blocks allocated after the snapshot.
TEST(WsEmuDeathTest, BlockBoundsAndResetFreesExactly)
{
	block b;
	struct ws ws;

	WS_Init(&ws, "bo", b.mem, 104);
	char *p3 = (char *)WS_Alloc(&ws, 3);
	ASSERT_NE(p3, nullptr);
	EXPECT_EQ(probe(&ws).off, 8U);
	EXPECT_DEATH(((volatile char *)p3)[3] = 1, "heap-buffer-overflow");

	uintptr_t m = WS_Snapshot(&ws);
	char *q[3];
	for (auto &x : q) {
		x = (char *)WS_Alloc(&ws, 8);
		ASSERT_NE(x, nullptr);
	}
	WS_Reset(&ws, m);
	EXPECT_EQ(probe(&ws).off, 8U);
	p3[2] = 'k';
	for (auto &x : q)
		EXPECT_DEATH(((volatile char *)x)[0] = 1, "heap-use-after-free");
	WS_Rollback(&ws, 0);
}
#endif
#endif

// Broken caller obligations end in the assertion reporter.
TEST(WsDeathTest, CallerObligations)
{
	block b;
	struct ws ws;

	WS_Init(&ws, "req", b.mem, 104);
	EXPECT_DEATH(WS_Alloc(&ws, 0), "Condition\\(bytes > 0\\)");
	EXPECT_DEATH(WS_ReserveSize(&ws, 0), "Condition\\(bytes > 0\\)");
	EXPECT_DEATH(WS_Release(&ws, 0), "Condition");
	EXPECT_DEATH(WS_Rollback(&ws, WS_Snapshot(&ws) + 1), "Condition");
	EXPECT_DEATH(WS_Init(&ws, "Req", b.mem, 104), "0x20");
	EXPECT_DEATH(WS_Init(&ws, "reqs", b.mem, 104), "strlen\\(id\\)");
	EXPECT_DEATH(WS_Init(&ws, "req", b.mem + 4, 104),
	    "Condition\\(WS_PAOK\\(space\\)\\)");
	EXPECT_DEATH(WS_Init(&ws, "req", b.mem, emu ? 31 : 8), "Condition");
	EXPECT_DEATH(WS_Init(&ws, "req", b.mem, 0), "Condition");

	// Nothing may be allocated, snapshotted or reset during a reservation.
	(void)WS_ReserveAll(&ws);
	EXPECT_DEATH(WS_Alloc(&ws, 8), "Condition");
	EXPECT_DEATH(WS_Snapshot(&ws), "Condition");
	EXPECT_DEATH(WS_Release(&ws, 97), "Condition");
	WS_Release(&ws, 0);

	// The overflow mark of a workspace that has not overflowed.
	WS_MarkOverflow(&ws);
	uintptr_t om = WS_Snapshot(&ws);
	EXPECT_DEATH(WS_Rollback(&ws, om), "Condition\\(WS_Overflowed\\(ws\\)\\)");
	WS_Rollback(&ws, 0);
	EXPECT_DEATH(WS_Reset(&ws, om), "Condition\\(WS_Overflowed\\(ws\\)\\)");

	EXPECT_DEATH(WS_AtOffset(&ws, 8, 8), emu ? "invalid offset" : "Condition");
	EXPECT_DEATH(WS_ReqPipeline(&ws, "x", nullptr), "Condition");
	EXPECT_DEATH(WS_Dump(&ws, 's', 0, nullptr, 8), "Condition");

	if (!emu) {
		// A write past the usable end is caught by the canary.
		ws.e[0] = 0;
		EXPECT_DEATH(WS_Assert(&ws), "WS_REDZONE_END");
		ws.e[0] = WS_REDZONE_END;
	}
	struct ws bad = ws;
	bad.magic = 0;
	EXPECT_DEATH(WS_Assert(&bad), "0x35fac554");
}

}  // namespace
