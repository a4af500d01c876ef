// Fetch-processor chains over recording processors: opening bottom up,
// pulls passed down, transparent and finished entries, illegal results,
// one error per chain, closing top down, storage for the object being
// filled and the "debug.fragfetch" command that cuts it into pieces.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qcli.h"
#include "qcls.h"
#include "qfp.h"
#include "qrt.h"
#include "qwcli.h"
#include "qws.h"

#include "support/reqproc_env.h"

namespace {

// One recording processor: its init result, the results its pulls give
// (after the list: what the processor below gave), and the body the
// bottom one serves.
struct beh {
	enum qfp_status			init;
	// Each pull uses the count of pulls already finished as its index, so { 0, -1 } gives 0 first
	// and -1 second. The values are plain ints so that a row can ask for one the chain refuses,
	// such as 2.
	std::vector<int>		rets;
	std::string			body;
	// When false, Push stores a null init pointer, which stands for a processor that needs no
	// opening.
	bool				has_init;

	beh(enum qfp_status i = QFP_OK, std::vector<int> r = {},
	    std::string b = "", bool h = true) : init(i), rets(r), body(b),
	    has_init(h) {}
};

// One log shared by all the recorders, in call order, so a test can compare the order across
// processors. SetUp empties it.
std::vector<std::string> seen;

beh *
beh_of(const struct qfp_entry *qfe)
{
	return (static_cast<beh *>(const_cast<void *>(qfe->qfp->priv1)));
}

enum qfp_status
rec_init(const struct qrt_ctx *ctx, struct qfp_ctx *qc, struct qfp_entry *qfe)
{
	(void)ctx;
	(void)qc;
	seen.push_back(std::string(qfe->qfp->name) + " init");
	return (beh_of(qfe)->init);
}

// The bottom: serves its body in pieces as large as the buffer.
enum qfp_status
src_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr, ssize_t *len)
{
	beh *b = beh_of(qfe);
	// priv2 is the offset of the first byte not yet served; it moves on with each pull.
	size_t off = (size_t)qfe->priv2;
	size_t l = b->body.size() - off;

	(void)qc;
	if (l > (size_t)*len)
		l = (size_t)*len;
	memcpy(ptr, b->body.data() + off, l);
	qfe->priv2 += (ssize_t)l;
	*len = (ssize_t)l;
	seen.push_back(std::string(qfe->qfp->name) + " pull " +
	    std::to_string(l));
	if (qfe->calls < b->rets.size())
		return ((enum qfp_status)b->rets[qfe->calls]);
	// The end is reported together with the last bytes, not by an extra empty pull: ten bytes
	// through a buffer of four go out as 4, 4 and 2, the third with QFP_END.
	return ((size_t)qfe->priv2 == b->body.size() ? QFP_END : QFP_OK);
}

// Above it: pulls from below, upper-cases, and may say something else.
enum qfp_status
up_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr, ssize_t *len)
{
	beh *b = beh_of(qfe);
	enum qfp_status r;

	// The processor below writes straight into the caller's buffer and sets *len to what it gave.
	// The loop then changes those bytes in place whatever r is, because the last piece arrives
	// together with QFP_END.
	r = QFP_Suck(qc, ptr, len);
	for (ssize_t i = 0; i < *len; i++)
		((char *)ptr)[i] = (char)toupper(((char *)ptr)[i]);
	seen.push_back(std::string(qfe->qfp->name) + " pull " +
	    std::to_string(*len));
	if (qfe->calls < b->rets.size())
		return ((enum qfp_status)b->rets[qfe->calls]);
	return (r);
}

void
rec_fini(struct qfp_ctx *qc, struct qfp_entry *qfe)
{
	(void)qc;
	seen.push_back(std::string(qfe->qfp->name) + " fini");
}

// Holds one chain with all it needs. Tests with several rows call TearDown and SetUp themselves to
// start each row afresh, so the two must work as a repeatable pair.
class Qfp : public ::testing::Test {
protected:
	objenv_wrk		ew;
	struct qfp_ctx		qc[1];
	struct http		*resp = nullptr;
	struct ws		ws[1];
	void			*mem = nullptr;
	void			*wsmem = nullptr;
	// The chain's entries point at these and at the behs behind them, so both are kept until
	// TearDown, after the chain has been closed.
	std::vector<struct qfp *> qfps;
	std::vector<beh *>	behs;

	void SetUp() override {
		unsigned hl;

		rp_init();
		seen.clear();
		rp_clear(ew.qsl);
		wsmem = aligned_alloc(8, 8192);
		WS_Init(ws, "bo", wsmem, 8192);
		hl = HTTP_estimate(16);
		mem = aligned_alloc(8, hl);
		resp = HTTP_create(mem, 16, hl);
		HTTP_Setup(resp, ws, ew.qsl, SLT_BerespMethod);
		QFP_Setup(qc, ew.wrk);
		// Ties the chain to the workspace behind resp; push_without_workspace uses that workspace
		// up to make a push fail.
		qc->resp = resp;
	}
	void TearDown() override {
		for (auto *q : qfps)
			delete q;
		for (auto *b : behs)
			delete b;
		// SetUp does not empty the vectors, so without this the next TearDown would delete the
		// same pointers twice.
		qfps.clear();
		behs.clear();
		WS_Rollback(ws, 0);
		free(wsmem);
		free(mem);
	}
	struct qfp_entry *Push(const char *name, beh b, bool bottom) {
		// The entry keeps only a pointer to its behaviour, so the argument is copied to the heap.
		// Both allocations are listed before QFP_Push is called, so TearDown frees them even when
		// the push returns null.
		beh *bp = new beh(b);
		auto *q = new qfp{ name, b.has_init ? rec_init : nullptr,
		    bottom ? src_pull : up_pull, rec_fini, bp };
		behs.push_back(bp);
		qfps.push_back(q);
		return (QFP_Push(qc, q));
	}
	// Pulls the top until it is done; the body read and the last status.
	enum qfp_status Drain(std::string &out, ssize_t bs = 4) {
		enum qfp_status st;
		// Bounds bs: a caller may not ask for pieces larger than this buffer.
		char buf[64];

		do {
			ssize_t l = bs;
			st = QFP_Suck(qc, buf, &l);
			// Appended before the status is looked at, since the piece that comes with QFP_END, or
			// with an error from the bottom, still carries bytes. After an illegal result the
			// length is 0 and nothing is added.
			out.append(buf, (size_t)l);
		} while (st == QFP_OK);
		return (st);
	}
	std::vector<std::string> Texts(enum QSL_tag_e t) {
		return (rp_texts(ew.qsl, t));
	}
};

} // namespace

TEST_F(Qfp, chains)
{
	struct row {
		const char			*what;
		beh				src, mid, top;
		int				open;
		std::string			body;
		// Compared only when the open succeeds; rows that fail to open carry QFP_OK as a filler.
		enum qfp_status			st;
		// What QFP_Close returns is the bottom processor's byte count, not what the reader got:
		// when mid returns 2 on its second pull, src has served 8 bytes but only 4 reach the top.
		uint64_t			closed;
		// One record for each processor, top first as they are closed: name, pulls, bytes. A pull
		// with an illegal result counts as a pull, but its bytes do not.
		std::vector<std::string>	acct;
		std::vector<std::string>	err;
	} rows[] = {
		{ "three processors, opened bottom up, closed top down",
		  { QFP_OK, {}, "abcdefghij" }, {}, {}, 0, "ABCDEFGHIJ",
		  QFP_END, 10,
		  { "top 3 10", "mid 3 10", "src 3 10" }, {} },
		{ "a declined processor is skipped by every pull",
		  { QFP_OK, {}, "abcdefghij" }, { QFP_NULL }, {}, 0,
		  "ABCDEFGHIJ", QFP_END, 10,
		  { "top 3 10", "mid 0 0", "src 3 10" }, {} },
		{ "a pull returning 2 fails the body",
		  { QFP_OK, {}, "abcdefghij" }, { QFP_OK, { 0, 2 } }, {}, 0,
		  "ABCD", QFP_ERROR, 8,
		  { "top 2 4", "mid 2 4", "src 2 8" },
		  { "Fetch filter mid returned 2" } },
		{ "an error below ends the body, counted where it arose",
		  { QFP_OK, { 0, -1 }, "abcdefghij" }, {}, {}, 0, "ABCDEFGH",
		  QFP_ERROR, 8,
		  { "top 2 8", "mid 2 8", "src 2 8" }, {} },
		{ "an init failing half-way closes every processor",
		  { QFP_OK, {}, "abc" }, { QFP_ERROR }, {}, -1, "", QFP_OK, 0,
		  { "top 0 0", "mid 0 0", "src 0 0" },
		  { "Fetch filter mid failed to open" } },
		{ "an init returning END fails to open too",
		  { QFP_OK, {}, "abc" }, {}, { QFP_END }, -1, "", QFP_OK, 0,
		  { "top 0 0", "mid 0 0", "src 0 0" },
		  { "Fetch filter top failed to open" } },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		TearDown();
		SetUp();
		ASSERT_NE(nullptr, Push("src", r.src, true));
		ASSERT_NE(nullptr, Push("mid", r.mid, false));
		ASSERT_NE(nullptr, Push("top", r.top, false));
		EXPECT_EQ(r.open, QFP_Open(nullptr, qc));
		if (r.open == 0) {
			std::string out;
			EXPECT_EQ(r.st, Drain(out));
			EXPECT_EQ(r.body, out);
			// Finished: no processor is called again.
			size_t n = seen.size();
			char buf[4];
			ssize_t l = sizeof buf;
			EXPECT_EQ(r.st, QFP_Suck(qc, buf, &l));
			EXPECT_EQ(0, l);
			EXPECT_EQ(n, seen.size());
			EXPECT_EQ(r.closed, QFP_Close(qc));
		} else {
			// Closed by the failed open: every fini ran once.
			EXPECT_TRUE(QTAILQ_EMPTY(&qc->qfp));
			// The inits were logged earlier, so the last three records are the finis. They include
			// top's even in the row where mid fails and top's init is never reached.
			std::vector<std::string> fini(seen.end() - 3,
			    seen.end());
			EXPECT_EQ((std::vector<std::string>{ "top fini",
			    "mid fini", "src fini" }), fini);
		}
		EXPECT_EQ(r.acct, Texts(SLT_QfpAcct));
		EXPECT_EQ(r.err, Texts(SLT_FetchError));
		// The flag follows the logged error, not the status: src returning -1 without calling
		// QFP_Error ends the body with QFP_ERROR yet leaves failed at 0.
		EXPECT_EQ(!r.err.empty(), qc->failed != 0);
	}
}

// Entries go at the head; the first pushed opens first.
TEST_F(Qfp, order_and_debug_records)
{
	rp_debug(DBG_PROCESSORS, true);
	ASSERT_NE(nullptr, Push("src", { QFP_OK, {}, "x" }, true));
	ASSERT_NE(nullptr, Push("plain", { QFP_OK, {}, "", false }, false));
	struct qfp_entry *top = Push("top", {}, false);
	ASSERT_NE(nullptr, top);
	EXPECT_EQ(top, QTAILQ_FIRST(&qc->qfp));
	EXPECT_EQ(top, qc->qfp_nxt);
	EXPECT_EQ(0, QFP_Open(nullptr, qc));
	rp_debug(DBG_PROCESSORS, false);
	// The processor without an init is passed over in silence, here and in the debug records
	// below.
	EXPECT_EQ((std::vector<std::string>{ "src init", "top init" }), seen);
	EXPECT_EQ((std::vector<std::string>{ "QFP_Open(src)", "QFP_Open(top)" }),
	    Texts(SLT_Debug));
	(void)QFP_Close(qc);
	EXPECT_EQ(nullptr, qc->qfp_nxt);
}

// Only the first error of a chain is logged.
TEST_F(Qfp, one_error_per_chain)
{
	EXPECT_EQ(QFP_ERROR, QFP_Error(qc, "first %d", 1));
	// The second call still returns QFP_ERROR, so a processor can return its result directly
	// whether or not the text was logged.
	EXPECT_EQ(QFP_ERROR, QFP_Error(qc, "second"));
	EXPECT_EQ(std::vector<std::string>{ "first 1" },
	    Texts(SLT_FetchError));
	EXPECT_EQ(1, qc->failed);
}

// No workspace left for an entry.
TEST_F(Qfp, push_without_workspace)
{
	(void)WS_ReserveAll(ws);
	WS_Release(ws, 0);
	// Takes the smallest pieces until none is left, so that no entry can fit.
	while (WS_Alloc(ws, 8) != nullptr)
		continue;
	EXPECT_EQ(nullptr, Push("src", {}, true));
	EXPECT_EQ(std::vector<std::string>{ "Workspace overflow" },
	    Texts(SLT_FetchError));
	EXPECT_TRUE(QTAILQ_EMPTY(&qc->qfp));
}

/*--------------------------------------------------------------------
 * Storage and debug.fragfetch.
 */

namespace {

// A command session inside one thread: run writes the command to fd[0], polls the serving end on
// fd[1] once, then reads the reply back from fd[0].
struct cli_bed {
	struct QCLS	*cs;
	struct cli	*cli;
	int		fd[2];

	cli_bed() {
		// Static because its address is handed over, so it stays valid for as long as any session
		// might read it.
		static volatile unsigned limit = 8192;

		QFP_Init();
		cs = QCLS_New(NULL);
		QCLS_SetLimit(cs, &limit);
		CLI_AttachKept(cs);
		QCHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0);
		cli = QCLS_AddFd(cs, fd[1], fd[1], NULL, NULL);
	}
	~cli_bed() {
		// Detached before the destroy, so that the attached pointer never refers to a freed set.
		// fd[1] was given to QCLS_AddFd and is not closed here.
		CLI_AttachKept(NULL);
		QCLS_Destroy(&cs);
		close(fd[0]);
	}
	unsigned run(const std::string &cmd, std::string &reply) {
		std::string line = cmd + "\n";
		unsigned st = 0;
		char *p = nullptr;

		QCHECK(write(fd[0], line.data(), line.size()) ==
		    (ssize_t)line.size());
		(void)QCLS_Poll(cs, cli, 1000);
		QCHECK(QCLI_ReadResult(fd[0], &st, &p, 60.0) == 0);
		reply = p != nullptr ? p : "";
		free(p);
		return (st);
	}
};

// The pieces a filled object's storage holds, by their sizes.
int
piece_sizes(void *priv, unsigned flags, const void *ptr, ssize_t len)
{
	(void)flags;
	(void)ptr;
	// Calls without data are left out, as they are not pieces of storage.
	if (len > 0)
		static_cast<std::vector<ssize_t> *>(priv)->push_back(len);
	return (0);
}

} // namespace

TEST_F(Qfp, storage_and_fragfetch)
{
	auto *cbp = new cli_bed;
	cli_bed &cb = *cbp;
	std::string reply;
	struct row {
		// Decimal, hexadecimal and a leading zero are all accepted, the last still giving 4. The
		// row with 0 turns the cutting off and comes last, so later tests see whole pieces.
		const char		*arg;
		std::vector<ssize_t>	pieces;
	} rows[] = {
		{ "1", { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 } },
		{ "0x3", { 3, 3, 3, 1 } },
		{ "04", { 4, 4, 2 } },
		{ "0", { 10 } },
	};

	for (auto &r : rows) {
		SCOPED_TRACE(r.arg);
		TearDown();
		SetUp();
		EXPECT_EQ(200u, cb.run(std::string("debug.fragfetch ") + r.arg,
		    reply));
		struct objcore *oc = HSH_Private(ew.wrk);
		ASSERT_EQ(1, STV_NewObject(ew.wrk, oc, stv_transient, 0));
		qc->oc = oc;
		ASSERT_NE(nullptr, Push("src", { QFP_OK, {}, "abcdefghij" },
		    true));
		ASSERT_EQ(0, QFP_Open(nullptr, qc));
		enum qfp_status st;
		uint64_t total = 0;
		do {
			// Asks for room for the whole body. After the pull the same variable holds the bytes
			// written, so with an argument of 3 the rounds give 3, 3, 3 and 1.
			ssize_t sz = 10;
			uint8_t *p;
			ASSERT_EQ(QFP_OK, QFP_GetStorage(qc, &sz, &p));
			st = QFP_Suck(qc, p, &sz);
			total += (uint64_t)sz;
			// The status goes along with the length, so the storage learns of the end together
			// with the last piece.
			QFP_Extend(qc, sz, st);
		} while (st == QFP_OK);
		EXPECT_EQ(QFP_END, st);
		EXPECT_EQ(10u, QFP_Close(qc));
		// The length is set while the object is still being filled, before it is declared finished
		// and the fetch's reference is dropped. The test's own reference keeps it alive for the
		// iteration below.
		ASSERT_EQ(0, ObjSetU64(ew.wrk, oc, OA_LEN, total));
		ObjSetState(ew.wrk, oc, BOS_FINISHED);
		HSH_DerefBoc(ew.wrk, oc);
		std::vector<ssize_t> pieces;
		EXPECT_EQ(0, ObjIterate(ew.wrk, oc, &pieces, piece_sizes, 0));
		EXPECT_EQ(r.pieces, pieces);
		EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
	}

	// The beds share one attached command set, and each destructor resets it to null, so this one
	// goes before the next is made.
	delete cbp;

	// Exactly one argument (a refused command ends this session).
	struct { const char *cmd; unsigned st; const char *reply; } errs[] = {
		{ "debug.fragfetch", 104, "Too few parameters\n" },
		{ "debug.fragfetch 1 2", 105, "Too many parameters\n" },
	};
	for (auto &e : errs) {
		cli_bed eb;
		EXPECT_EQ(e.st, eb.run(e.cmd, reply)) << e.cmd;
		EXPECT_EQ(e.reply, reply) << e.cmd;
	}
}

// A store without room: the chain's error, nothing handed out.
TEST_F(Qfp, storage_refused)
{
	// Stores live to the end of the process.
	static struct stevedore *small;
	if (small == nullptr)
		small = objenv_store("malloc", "small", { "1m" });
	struct objcore *oc = HSH_Private(ew.wrk);
	ASSERT_EQ(1, STV_NewObject(ew.wrk, oc, small, 0));
	qc->oc = oc;
	ssize_t sz;
	uint8_t *p;
	enum qfp_status st;
	unsigned n = 0;
	// Fill it until it has no more room.
	do {
		sz = 0;
		// Starts as some non-null address, so the null check after the loop proves that the
		// refusal itself cleared the pointer.
		p = reinterpret_cast<uint8_t *>(&sz);
		st = QFP_GetStorage(qc, &sz, &p);
		// Claims all the room given without writing to it; only using up the store matters. The
		// cap on n keeps the loop finite should the store never fill.
		if (st == QFP_OK)
			QFP_Extend(qc, sz, QFP_OK);
	} while (st == QFP_OK && ++n < 10000);
	EXPECT_EQ(QFP_ERROR, st);
	EXPECT_EQ(0, sz);
	EXPECT_EQ(nullptr, p);
	EXPECT_EQ(std::vector<std::string>{ "Could not get storage" },
	    Texts(SLT_FetchError));
	// The object was never completed, so it is marked failed before the fetch's reference goes.
	// The last dereference must then find no references left.
	HSH_Fail(oc);
	HSH_DerefBoc(ew.wrk, oc);
	EXPECT_EQ(0, HSH_DerefObjCore(ew.wrk, &oc, 0));
}
