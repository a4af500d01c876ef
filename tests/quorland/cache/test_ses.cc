// Sessions: close reasons and their counters, attributes in the session
// workspace, the end of a session (log, clock steps) and parking failures.
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qhtc.h"
#include "qlck.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qsa.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "qwaiter.h"
#include "qwrk.h"
#include "qws.h"
#include "support/qsl_env.h"

// Prepares the process before the first test: thread keys and log first, then parameters, locks,
// addresses and the kind of waiter. The death tests in "threadsafe" style start the program anew,
// so it runs again in each of their children.
class SesEnv : public ::testing::Environment {
public:
	void SetUp() override {
		THR_InitKeys();
		qsl_test_init();
		// The mask has one bit per tag, highest bit first: a tag of 10 would be byte 1, bit 0x20.
		// Clearing the bit lets Debug records through, which ClockStepBack reads.
		qsl_test_params.qsl_mask[SLT_Debug >> 3] &=
		    (uint8_t)~(0x80U >> (SLT_Debug & 7));
		// The clock tests are built around this limit: a step back of 0.5 is tolerated, one of 1.5
		// panics.
		qsl_test_params.clock_step = 1.;
		// Deliberately different from the 0.3 that ParkedSessionTimesOut sets on its session, so
		// that test can tell which of the two was used.
		qsl_test_params.timeout_idle = 0.2;
		LCK_Init();
		QSA_Init();
		// Has to be chosen before a fake_pool calls Waiter_New.
		waiter = &waiter_epoll;
		QAS_Fail_Func = qsl_test_rm_dir;
	}
};
// The variable exists so that registration happens during static initialisation, before the tests
// run. Googletest owns the object and deletes it.
static auto *ses_env = ::testing::AddGlobalTestEnvironment(new SesEnv);

// A pool with only what sessions use: a session memory pool of `size`
// bytes per item and, when asked, a waiter.
struct fake_pool {
	struct pool			pp;
	// The memory pool is given the addresses of par and size, not their values, so both live
	// beside it and outlast it.
	volatile struct poolparam	par = { 1, 8, 10. };
	volatile unsigned		size;
	// Kept for the check in the destructor, which looks the pool up by name; each test therefore
	// uses a name of its own.
	const char			*name;

	// Clearing pp first leaves the waiter null unless one is asked for, and the destructor relies
	// on that. The size is stored before MPL_New gets its address.
	fake_pool(const char *nm, unsigned sz, bool with_waiter = false) {
		name = nm;
		memset(&pp, 0, sizeof pp);
		pp.magic = POOL_MAGIC;
		size = sz;
		pp.mpl_sess = MPL_New(name, &par, &size);
		if (with_waiter)
			pp.waiter = Waiter_New();
	}
	// The null check covers pools made without a waiter and the test that destroys its waiter
	// early.
	~fake_pool() {
		// The waiter's callbacks return sessions to the memory pool.
		if (pp.waiter != NULL)
			Waiter_Destroy(&pp.waiter);
		MPL_Destroy(&pp.mpl_sess);
		EXPECT_TRUE(qsl_test_mpl_gone(name)) << "memory pool " << name;
	}
};

// A new number per session keeps the log lookups apart, since the tests find a session's records
// by this id.
static uint64_t next_xid = 1000;

// A session on one end of a socket pair, opened at t_open.
static struct sess *
open_sess(fake_pool &fp, int *peer, qtim_real t_open = NAN)
{
	struct sess *sp;
	int sv[2];

	sp = SES_New(&fp.pp);
	EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	// The session owns this end and closes it. The other end goes to the caller, who must close
	// it.
	sp->fd = sv[0];
	*peer = sv[1];
	// The marker is part of the id, so tests look records up with the complete qxid and not with
	// the bare number.
	sp->qxid.qxid = QXID_CLIENTMARKER | next_xid++;
	// NAN stands for the current time. It never compares equal, not even to itself, hence isnan.
	// Tests that check an exact duration or clock step work from t_open.
	sp->t_open = sp->t_idle = isnan(t_open) ? QTIM_real() : t_open;
	return (sp);
}

static std::vector<std::string>
records(uint64_t xid, unsigned tag)
{
	// Takes a new snapshot per call, so it has to be called after the session has ended. Tests
	// with many sessions take one snapshot and query it repeatedly.
	return (qsl_snap().get(xid, tag));
}

/*--------------------------------------------------------------------*/

struct sc_row {
	const struct stream_close	*sc;
	// Position in sc_lookup and, negated, the value that SES_Close leaves in fd.
	int				idx;
	const char			*name;
	unsigned			err;
	const char			*desc;
	// A pointer to member names the counter without an instance, so the same row can read it
	// before and after a close. It is null for SC_NULL, which has none.
	uint64_t			QSC_main::*counter;
};

// Written out by hand and ordered by index, so that a changed number, name, text or error flag
// shows up as a failure.
static const sc_row sc_rows[] = {
	{ SC_NULL, 0, "null", 0, "Not Closing", nullptr },
	{ SC_REM_CLOSE, 1, "REM_CLOSE", 0, "Client Closed",
	    &QSC_main::sc_rem_close },
	{ SC_REQ_CLOSE, 2, "REQ_CLOSE", 0, "Client requested close",
	    &QSC_main::sc_req_close },
	{ SC_REQ_HTTP10, 3, "REQ_HTTP10", 1, "Proto < HTTP/1.1",
	    &QSC_main::sc_req_http10 },
	{ SC_RX_BAD, 4, "RX_BAD", 1, "Received bad req/resp",
	    &QSC_main::sc_rx_bad },
	{ SC_RX_BODY, 5, "RX_BODY", 1, "Failure receiving body",
	    &QSC_main::sc_rx_body },
	{ SC_RX_JUNK, 6, "RX_JUNK", 1, "Received junk data",
	    &QSC_main::sc_rx_junk },
	{ SC_RX_OVERFLOW, 7, "RX_OVERFLOW", 1, "Received buffer overflow",
	    &QSC_main::sc_rx_overflow },
	{ SC_RX_TIMEOUT, 8, "RX_TIMEOUT", 1, "Receive timeout",
	    &QSC_main::sc_rx_timeout },
	{ SC_RX_CLOSE_IDLE, 9, "RX_CLOSE_IDLE", 0, "timeout_idle reached",
	    &QSC_main::sc_rx_close_idle },
	{ SC_TX_PIPE, 10, "TX_PIPE", 0, "Piped transaction",
	    &QSC_main::sc_tx_pipe },
	{ SC_TX_ERROR, 11, "TX_ERROR", 1, "Error transaction",
	    &QSC_main::sc_tx_error },
	{ SC_TX_EOF, 12, "TX_EOF", 0, "EOF transmission",
	    &QSC_main::sc_tx_eof },
	{ SC_RESP_CLOSE, 13, "RESP_CLOSE", 0, "Backend/QCL requested close",
	    &QSC_main::sc_resp_close },
	{ SC_OVERLOAD, 14, "OVERLOAD", 1, "Out of some resource",
	    &QSC_main::sc_overload },
	{ SC_PIPE_OVERFLOW, 15, "PIPE_OVERFLOW", 1, "Session pipe overflow",
	    &QSC_main::sc_pipe_overflow },
	{ SC_RANGE_SHORT, 16, "RANGE_SHORT", 1, "Insufficient data for range",
	    &QSC_main::sc_range_short },
	{ SC_REQ_HTTP20, 17, "REQ_HTTP20", 1, "HTTP2 not accepted",
	    &QSC_main::sc_req_http20 },
	{ SC_QCL_FAILURE, 18, "QCL_FAILURE", 1, "QCL failure",
	    &QSC_main::sc_qcl_failure },
	{ SC_RAPID_RESET, 19, "RAPID_RESET", 1, "HTTP2 rapid reset",
	    &QSC_main::sc_rapid_reset },
	{ SC_BANKRUPT, 20, "BANKRUPT", 1, "HTTP2 credit bankruptcy",
	    &QSC_main::sc_bankrupt },
};

TEST(Ses, CloseReasonTable)
{
	// Indices run from 0 to 20. A new reason fails here until the table and this count have been
	// extended.
	ASSERT_EQ(21, SC__COUNT);
	for (auto &r : sc_rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(STREAM_CLOSE_MAGIC, r.sc->magic);
		EXPECT_EQ(r.idx, r.sc->idx);
		EXPECT_STREQ(r.name, r.sc->name);
		EXPECT_EQ(r.err, r.sc->is_err);
		EXPECT_STREQ(r.desc, r.sc->desc);
		// Compares addresses: the lookup must lead back to the very object that callers pass as
		// the reason.
		EXPECT_EQ(r.sc, sc_lookup[r.idx]);
	}
}

// Each reason closes the socket, leaves minus its index in fd, counts its
// own counter and, for errors, sess_closed_err; the name goes to SessClose.
TEST(Ses, CloseCountsAndLogs)
{
	fake_pool fp("sesc", 2048);
	// Remembers row and id, because the log is read only after all the sessions have ended.
	std::vector<std::pair<const sc_row *, uint64_t>> done;
	char c;

	for (auto &r : sc_rows) {
		// SC_NULL means the session is not closing, so it is no reason to close with; minus its
		// index would be 0, not a negative mark.
		if (r.idx == 0)
			continue;
		SCOPED_TRACE(r.name);
		// Saves all the counters, not just the one expected to move, so a reason that bumps a
		// wrong counter is noticed.
		std::vector<uint64_t> before;
		for (auto &o : sc_rows)
			before.push_back(o.counter ? QSC_C_main->*o.counter : 0);
		uint64_t err0 = QSC_C_main->sess_closed_err;
		int peer;
		struct sess *sp = open_sess(fp, &peer);
		done.push_back({&r, sp->qxid.qxid});

		SES_Close(sp, r.sc);
		// SC_REQ_CLOSE, for example, leaves -2.
		EXPECT_EQ(-r.idx, sp->fd);
		// The peer sees the close.
		EXPECT_EQ(0, read(peer, &c, 1));
		close(peer);
		// The socket is closed already, so SC_NULL is passed and the reason is recovered from fd.
		// The counter checks below also show that this second step does not count the close again.
		SES_Delete(sp, SC_NULL, NAN);

		for (size_t u = 0; u < sizeof sc_rows / sizeof sc_rows[0]; u++) {
			if (sc_rows[u].counter == nullptr)
				continue;
			// Adds one for the row under test and zero for the others.
			EXPECT_EQ(before[u] + (&sc_rows[u] == &r ? 1 : 0),
			    QSC_C_main->*sc_rows[u].counter) << sc_rows[u].name;
		}
		EXPECT_EQ(err0 + r.err, QSC_C_main->sess_closed_err);
	}
	qsl_snap log;
	for (auto &d : done) {
		SCOPED_TRACE(d.first->name);
		auto sc = log.get(d.second, SLT_SessClose);
		ASSERT_EQ(1u, sc.size());
		// The duration comes from the running clock, so only its start is fixed: anything printed
		// as 0.0xx passes.
		EXPECT_EQ(0u, sc[0].find(std::string(d.first->name) + " 0.0"))
		    << sc[0];
		auto end = log.get(d.second, SLT_End);
		ASSERT_EQ(1u, end.size());
		EXPECT_EQ("", end[0]);
	}
}

// Receive statuses translate to close reasons, and two of them, HTC_S_CLOSE and HTC_S_EOF, share
// REM_CLOSE.
TEST(Ses, DeleteHSMapping)
{
	static const struct {
		int		hs;
		const char	*name;
	} rows[] = {
		{ HTC_S_JUNK, "RX_JUNK" },
		{ HTC_S_CLOSE, "REM_CLOSE" },
		{ HTC_S_TIMEOUT, "RX_TIMEOUT" },
		{ HTC_S_OVERFLOW, "RX_OVERFLOW" },
		{ HTC_S_EOF, "REM_CLOSE" },
	};
	fake_pool fp("seshs", 2048);
	// Filled in the order of rows, so the same index finds the id and the expected name below.
	std::vector<uint64_t> xids;

	for (auto &r : rows) {
		int peer;
		struct sess *sp = open_sess(fp, &peer);
		xids.push_back(sp->qxid.qxid);
		// An explicit end time makes the logged duration exact: 0.25 seconds after opening prints
		// as 0.250.
		SES_DeleteHS(sp, r.hs, sp->t_open + 0.25);
		close(peer);
	}
	qsl_snap log;
	for (size_t u = 0; u < xids.size(); u++) {
		auto sc = log.get(xids[u], SLT_SessClose);
		ASSERT_EQ(1u, sc.size());
		EXPECT_EQ(std::string(rows[u].name) + " 0.250", sc[0]);
	}
}

// Only statuses that end a session may be passed to SES_DeleteHS; the others must panic.
TEST(SesDeathTest, DeleteHSRejectsOtherStatuses)
{
	// This style runs the program again for the child instead of continuing from a fork. The pool
	// and session are made inside the statement, so the parent never has them.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The casts give the list a single type, which the loop needs to deduce it.
	for (int hs : { (int)HTC_S_EMPTY, (int)HTC_S_MORE,
	    (int)HTC_S_COMPLETE, (int)HTC_S_IDLE, 7 }) {
		EXPECT_DEATH({
			fake_pool fp("sesd", 2048);
			int peer;
			struct sess *sp = open_sess(fp, &peer);
			SES_DeleteHS(sp, hs, NAN);
		}, "htc_status \\(bad\\)") << hs;
	}
}

// The caller closed the socket itself: the reason comes from fd.
TEST(Ses, DeleteAfterCallerClosed)
{
	fake_pool fp("sesn", 2048);
	int peer;
	struct sess *sp = open_sess(fp, &peer);
	// Copied now, because the session record must not be read after SES_Delete has dropped the
	// last reference.
	uint64_t xid = sp->qxid.qxid;

	// Leaves -12 in fd, and SES_Delete turns that back into TX_EOF.
	SES_Close(sp, SC_TX_EOF);
	SES_Delete(sp, SC_NULL, sp->t_open + 1.5);
	close(peer);
	auto sc = records(xid, SLT_SessClose);
	ASSERT_EQ(1u, sc.size());
	EXPECT_EQ("TX_EOF 1.500", sc[0]);
}

// A wall clock behind t_open within clock_step logs the step and a zero
// duration; beyond it the worker panics.
TEST(Ses, ClockStepBack)
{
	fake_pool fp("sesk", 2048);
	int peer;
	// The fraction .25 is exact in binary, so the six decimals in the expected log text are
	// predictable.
	qtim_real t0 = 1700000000.25;
	struct sess *sp = open_sess(fp, &peer, t0);
	uint64_t xid = sp->qxid.qxid;

	// Half a second before t_open: the difference of -0.5 is within the limit of 1 and is logged
	// as 0.000.
	SES_Delete(sp, SC_REM_CLOSE, t0 - 0.5);
	close(peer);
	auto dbg = records(xid, SLT_Debug);
	ASSERT_EQ(1u, dbg.size());
	EXPECT_EQ("Clock step (now=1699999999.750000 < t_open=1700000000.250000)",
	    dbg[0]);
	auto sc = records(xid, SLT_SessClose);
	ASSERT_EQ(1u, sc.size());
	EXPECT_EQ("REM_CLOSE 0.000", sc[0]);
}

TEST(SesDeathTest, ClockStepBeyondLimit)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// 1.5 seconds back exceeds the clock_step of 1 set in SesEnv.
	EXPECT_DEATH({
		fake_pool fp("sesk2", 2048);
		int peer;
		struct sess *sp = open_sess(fp, &peer, 1700000000.);
		SES_Delete(sp, SC_REM_CLOSE, 1700000000. - 1.5);
	}, "Clock step detected");
}

/*--------------------------------------------------------------------*/

TEST(Ses, NewSessionIsUnset)
{
	fake_pool fp("sesu", 2048);
	int peer;
	struct sess *sp = open_sess(fp, &peer);
	// Both pointers start out non-null, so the null checks below prove that the failing getters
	// cleared them.
	struct suckaddr *sa = (struct suckaddr *)&sp;
	uintptr_t *up = (uintptr_t *)&sp;

	EXPECT_EQ(SESS_MAGIC, sp->magic);
	EXPECT_EQ(1, sp->refcnt);
	EXPECT_EQ(&fp.pp, sp->pool);
	// 0xffff marks a slot without an attribute; other values are offsets into the workspace.
	for (unsigned u = 0; u < SA_LAST; u++)
		EXPECT_EQ(0xffff, sp->sattr[u]) << u;
	// NAN marks a timeout that has not been set for this session.
	EXPECT_TRUE(isnan(sp->timeout_idle));
	EXPECT_TRUE(isnan(sp->timeout_linger));
	EXPECT_TRUE(isnan(sp->send_timeout));
	EXPECT_TRUE(isnan(sp->idle_send_timeout));
	// The workspace starts 8-aligned after the record and ends with the
	// item.
	EXPECT_EQ(0u, (uintptr_t)sp->ws->s % 8);
	EXPECT_GE(sp->ws->s, (char *)(sp + 1));
	// Rounding up to a multiple of 8 skips at most 7 bytes after the record.
	EXPECT_LT(sp->ws->s, (char *)(sp + 1) + 8);
	EXPECT_STREQ("ses", sp->ws->id);

	EXPECT_EQ(-1, SES_Get_remote_addr(sp, &sa));
	EXPECT_EQ(nullptr, sa);
	EXPECT_EQ(-1, SES_Get_proto_priv(sp, &up));
	EXPECT_EQ(nullptr, up);
	// String getters report a missing attribute with null, where the address getters return -1.
	EXPECT_EQ(nullptr, SES_Get_String_Attr(sp, SA_CLIENT_IP));
	EXPECT_EQ(nullptr, SES_Get_String_Attr(sp, SA_CLIENT_PORT));

	// Setting before reserving stores nothing.
	uintptr_t snap = WS_Snapshot(sp->ws);
	EXPECT_EQ(-1, SES_Set_client_addr(sp, bogo_ip));
	EXPECT_EQ(snap, WS_Snapshot(sp->ws));
	EXPECT_EQ(0xffff, sp->sattr[SA_CLIENT_ADDR]);

	SES_Delete(sp, SC_REM_CLOSE, NAN);
	close(peer);
}

// Shared slots: the acceptor points client at remote; PROXY reserving the
// client address anew leaves the remote address alone.
TEST(Ses, AttributesAndAliases)
{
	fake_pool fp("sesa", 2048);
	int peer;
	struct sess *sp = open_sess(fp, &peer);
	struct suckaddr *ra, *ca, *x;
	uintptr_t *pp, *pq;
	unsigned sz;

	// The return conventions differ: reserving gives 1 for success and 0 for failure, while
	// getting and setting an address give 0 for success and -1 for failure.
	ASSERT_EQ(1, SES_Reserve_remote_addr(sp, &ra, &sz));
	EXPECT_EQ(qsa_suckaddr_len, sz);
	EXPECT_EQ(0, SES_Set_remote_addr(sp, bogo_ip6));
	// Copies the offset, not the address, so both slots now name the same bytes and the getter
	// returns ra.
	sp->sattr[SA_CLIENT_ADDR] = sp->sattr[SA_REMOTE_ADDR];
	ASSERT_EQ(0, SES_Get_client_addr(sp, &ca));
	EXPECT_EQ(ra, ca);
	EXPECT_EQ(0, QSA_Compare(ca, bogo_ip6));

	// Takes new space and redirects the client slot alone. Writing through the old shared slot
	// would have changed the remote address too.
	ASSERT_EQ(1, SES_Reserve_client_addr(sp, &x, &sz));
	EXPECT_NE(ra, x);
	EXPECT_EQ(0, SES_Set_client_addr(sp, bogo_ip));
	ASSERT_EQ(0, SES_Get_client_addr(sp, &ca));
	EXPECT_EQ(x, ca);
	EXPECT_EQ(0, QSA_Compare(ca, bogo_ip));
	ASSERT_EQ(0, SES_Get_remote_addr(sp, &x));
	EXPECT_EQ(ra, x);
	EXPECT_EQ(0, QSA_Compare(x, bogo_ip6));

	ASSERT_EQ(1, SES_Reserve_proto_priv(sp, &pp, &sz));
	// The slot holds one uintptr_t, 8 bytes on a 64-bit platform.
	EXPECT_EQ(8u, sz);
	*pp = 0xfeedface;
	ASSERT_EQ(0, SES_Get_proto_priv(sp, &pq));
	EXPECT_EQ(0xfeedfaceu, *pq);
	uintptr_t v = 17;
	// Overwrites the reserved space in place, so pq, fetched earlier, shows the new value without
	// another get.
	EXPECT_EQ(0, SES_Set_proto_priv(sp, &v));
	EXPECT_EQ(17u, *pq);

	// Unlike the address setters this one reserves and stores in a single call, and returns 1 for
	// success.
	EXPECT_EQ(1, SES_Set_String_Attr(sp, SA_CLIENT_IP, "192.0.2.7"));
	EXPECT_EQ(1, SES_Set_String_Attr(sp, SA_CLIENT_PORT, "40000"));
	EXPECT_STREQ("192.0.2.7", SES_Get_String_Attr(sp, SA_CLIENT_IP));
	EXPECT_STREQ("40000", SES_Get_String_Attr(sp, SA_CLIENT_PORT));

	SES_Delete(sp, SC_REM_CLOSE, NAN);
	close(peer);
}

// Offsets must fit the 16-bit slot: a reservation that would land above
// 0xfffe is given back and the workspace stays as it was.
TEST(Ses, ReserveAboveSlotLimit)
{
	fake_pool fp("sesbig", 128 * 1024);
	int peer;
	struct sess *sp = open_sess(fp, &peer);
	struct suckaddr *sa;
	uintptr_t *up;
	// Neither 0 nor a plausible address size, so the check for 0 shows that the failed reserve
	// wrote it.
	unsigned sz = 99;

	// Uses up 65536 bytes, which puts the next offset past 0xfffe (65534) while the 128 KiB item
	// still has room.
	ASSERT_NE(nullptr, WS_Alloc(sp->ws, 0x10000));
	uintptr_t snap = WS_Snapshot(sp->ws);
	EXPECT_EQ(0, SES_Reserve_remote_addr(sp, &sa, &sz));
	EXPECT_EQ(0u, sz);
	EXPECT_EQ(0, SES_Reserve_proto_priv(sp, &up, &sz));
	EXPECT_EQ(0, SES_Set_String_Attr(sp, SA_CLIENT_IP, "1.2.3.4"));
	EXPECT_EQ(snap, WS_Snapshot(sp->ws));
	// The space was there and only the offset did not fit, so the workspace must not be marked as
	// overflowed.
	EXPECT_FALSE(WS_Overflowed(sp->ws));
	EXPECT_EQ(0xffff, sp->sattr[SA_REMOTE_ADDR]);
	EXPECT_EQ(nullptr, SES_Get_String_Attr(sp, SA_CLIENT_IP));
	SES_Delete(sp, SC_REM_CLOSE, NAN);
	close(peer);
}

// A workspace that cannot supply the bytes refuses the reserve.
TEST(Ses, ReserveWhenFull)
{
	fake_pool fp("sesful", 1024);
	int peer;
	struct sess *sp = open_sess(fp, &peer);
	struct suckaddr *sa;
	unsigned sz = 99;

	// Reserves all that is left and keeps all but 8 bytes of it. Neither an address nor the 20
	// bytes of the text below, its NUL included, fit into the rest.
	unsigned u = WS_ReserveAll(sp->ws);
	WS_Release(sp->ws, u - 8);
	EXPECT_EQ(0, SES_Reserve_remote_addr(sp, &sa, &sz));
	EXPECT_EQ(0u, sz);
	EXPECT_EQ(0, SES_Set_String_Attr(sp, SA_CLIENT_IP,
	    "2001:db8::1234:5678"));
	SES_Delete(sp, SC_REM_CLOSE, NAN);
	close(peer);
}

TEST(SesDeathTest, AccessorMisuse)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Three misuses, each in its own child: a string stored in an address slot, a client_ip
	// reserved without a length (strings go through SES_Set_String_Attr), and a second close,
	// which finds -1 in fd.
	EXPECT_DEATH({
		fake_pool fp("sesm1", 2048);
		int peer;
		struct sess *sp = open_sess(fp, &peer);
		(void)SES_Set_String_Attr(sp, SA_REMOTE_ADDR, "x");
	}, "wrong sess_attr: not char");
	EXPECT_DEATH({
		fake_pool fp("sesm2", 2048);
		int peer;
		struct sess *sp = open_sess(fp, &peer);
		char *p;
		unsigned sz;
		(void)SES_Reserve_client_ip(sp, &p, &sz);
	}, "0 > 0");
	EXPECT_DEATH({
		fake_pool fp("sesm3", 2048);
		int peer;
		struct sess *sp = open_sess(fp, &peer);
		SES_Close(sp, SC_REM_CLOSE);
		SES_Close(sp, SC_REM_CLOSE);
	}, "fd > 0");
}

/*--------------------------------------------------------------------*/

TEST(Ses, References)
{
	fake_pool fp("sesr", 2048);
	int peer;
	struct sess *sp = open_sess(fp, &peer);

	SES_Ref(sp);
	EXPECT_EQ(2, sp->refcnt);
	// Closes the session and drops one of the two references; the record stays until SES_Rel drops
	// the other.
	SES_Delete(sp, SC_REM_CLOSE, NAN);
	// Still held: the record is intact.
	EXPECT_EQ(SESS_MAGIC, sp->magic);
	EXPECT_EQ(1, sp->refcnt);
	// Minus the index of SC_REM_CLOSE.
	EXPECT_EQ(-1, sp->fd);
	SES_Rel(sp);
	close(peer);
}

// Too little workspace to hold the waited record: overflow and OVERLOAD.
TEST(Ses, TooSmallToPark)
{
	fake_pool fp("sesp", 2048, true);
	int peer;
	struct sess *sp = open_sess(fp, &peer);
	uint64_t xid = sp->qxid.qxid;
	uint64_t ov = QSC_C_main->sc_overload;
	uint64_t wso = QSC_C_main->ws_session_overflow;
	char c;

	// Leaves 48 bytes free, too few for the record that SES_Wait has to place in the workspace.
	unsigned u = WS_ReserveAll(sp->ws);
	WS_Release(sp->ws, u - 48);
	// The session is gone when this returns, so its id was saved beforehand and the checks use
	// only counters, the peer and the log.
	SES_Wait(sp, &HTTP1_transport);
	EXPECT_EQ(ov + 1, QSC_C_main->sc_overload);
	EXPECT_EQ(wso + 1, QSC_C_main->ws_session_overflow);
	EXPECT_EQ(0, read(peer, &c, 1));
	close(peer);
	auto sc = records(xid, SLT_SessClose);
	ASSERT_EQ(1u, sc.size());
	EXPECT_EQ(0u, sc[0].find("OVERLOAD "));
}

// A parked session whose idle deadline passes ends with RX_CLOSE_IDLE; the
// duration is the session's age at the deadline.
TEST(Ses, ParkedSessionTimesOut)
{
	fake_pool fp("sest", 2048, true);
	int peer;
	// Taken before the session opens and also used as its t_open and t_idle, so the deadline is t0
	// + 0.3 and the elapsed time below is measured from the same instant.
	qtim_real t0 = QTIM_real();
	struct sess *sp = open_sess(fp, &peer, t0);
	uint64_t xid = sp->qxid.qxid;
	uint64_t idle = QSC_C_main->sc_rx_close_idle;
	char c;

	sp->timeout_idle = 0.3;
	// From here the session belongs to the waiter, and sp must not be used any more.
	SES_Wait(sp, &HTTP1_transport);
	// The peer reads end of file once the waiter closes the session.
	struct timeval tv = { (time_t)TEST_WAIT_MIN, 0 };
	// Bounds the read below: if the session is never closed, read returns -1 and the test fails
	// instead of hanging.
	ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
	EXPECT_EQ(0, read(peer, &c, 1));
	qtim_real dt = QTIM_real() - t0;
	// A loaded machine may run the waiter late, never early.
	EXPECT_GE(dt, 0.3);
	close(peer);
	// The waiter closes the socket before it counts, logs and returns
	// the session; once the waiter is gone all of that is done.
	Waiter_Destroy(&fp.pp.waiter);
	EXPECT_EQ(idle + 1, QSC_C_main->sc_rx_close_idle);
	auto sc = records(xid, SLT_SessClose);
	ASSERT_EQ(1u, sc.size());
	// Asserted because the next line skips exactly this prefix to reach the number.
	ASSERT_EQ(0u, sc[0].find("RX_CLOSE_IDLE "));
	double d = atof(sc[0].c_str() + strlen("RX_CLOSE_IDLE "));
	// Slightly below 0.3 to leave room for the rounding of the printed value; the upper bound is
	// wide for slow machines.
	EXPECT_GE(d, 0.29);
	EXPECT_LT(d, 10.0);
	EXPECT_STREQ("timeout_idle reached", SC_RX_CLOSE_IDLE->desc);
}
