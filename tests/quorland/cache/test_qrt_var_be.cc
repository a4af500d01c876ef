// The variables of a backend fetch, bereq.* and beresp.*, read and written
// as compiled code does on a fetch context built by hand: real messages on
// the fetch's workspace, a private object in a real store, directors with
// counted references.
#include <arpa/inet.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qbo.h"
#include "qdi.h"
#include "qhttp.h"
#include "qpi.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qsa.h"
#include "qsb.h"

#include "support/hsh_fixture.h"
#include "cache/cache_qcl.h"
#include "support/heap_count.h"
#include "support/qcl/qrt_http.h"
#include "storage/storage.h"

namespace {

// A leaf whose address is fixed.
alignas(8) char be_addr_mem[64];
// Null until DirectorsMoveCountedReferences builds an address in be_addr_mem and stores the result
// here. be_getip hands the pointer out as it is, so that test can compare pointers and not just
// addresses.
const struct suckaddr *be_addr;

QCL_IP
be_getip(const struct qrt_ctx *, QCL_BACKEND)
{
	return (be_addr);
}

// A type name and be_getip are all this director offers, and the other slots stay NULL. An address
// is what the variables under test ask a director for, so the fetch's connection is never opened
// through this table.
const struct qdi_methods be_leaf = {
	QDI_METHODS_MAGIC, "leaf", NULL, NULL, NULL, NULL, be_getip, NULL,
	NULL, NULL, NULL, NULL, NULL
};

// A director of a program, made by hand: the test holds one reference.
struct be_dir {
	// The two halves point at each other, as d.qdir leads to cdir and cdir.dir leads back. The
	// count of references lives in cdir, while the variables hand around &d.
	struct director		d;
	struct qcldir		cdir;

	explicit be_dir(const char *name) {
		memset(&d, 0, sizeof d);
		memset(&cdir, 0, sizeof cdir);
		d.magic = DIRECTOR_MAGIC;
		d.qcl_name = name;
		d.qdir = &cdir;
		cdir.magic = QCLDIR_MAGIC;
		// The one reference is the test's own. A director held by the fetch as well therefore
		// reads 2 from refs(), and 1 again once the fetch has let go.
		cdir.refcnt = 1;
		cdir.dir = &d;
		cdir.methods = &be_leaf;
		Lck_New(&cdir.dlck, lck_director);
		d.mtx = &cdir.dlck;
	}
	// Only the lock is given back here. The memory goes with the object whatever the count says,
	// so a test must have taken the director out of the fetch before its scope ends.
	~be_dir() {
		Lck_Delete(&cdir.dlck);
	}
	int32_t refs() const { return (cdir.refcnt); }
	// d.qdir, cdir.dir and d.mtx point into the object itself. A copy would keep pointing at the
	// first one's lock and count.
	be_dir(const be_dir &) = delete;
	be_dir &operator=(const be_dir &) = delete;
};

// Gives a test a fetch with a GET request for /a, a 200 response and a private object, plus the
// context that the QRT_ functions take. A test calls those functions directly, then looks at the
// fields of bo, at the object or at the log. failure() and logged() read the same log buffer, from
// wlb up to wlp, so the order of the two matters: failure() empties the buffer when the call did
// fail. Tests set wlp back to wlb where older records would get in the way.
class BeVars : public ::testing::Test {
protected:
	struct stevedore *stv = hsh_env(&hsl_slinger);
	hsh_wrk w;
	struct wrk_qpi qpi;
	struct rerazad *bo;
	alignas(8) char bo_ws[8192];
	alignas(8) uint32_t bo_qsl[4096];
	qrt_http *bereq, *beresp;
	struct qrt_ctx ctx;

	void SetUp() override {
		// The list of stores is global and outlives a test, while SetUp runs before each one.
		// Inserting the same store twice would tie the list into a knot, so it goes in when the
		// list is empty. StorageByStoreOrByName needs it there to find the store by name.
		if (QTAILQ_EMPTY(&stevedores))
			QTAILQ_INSERT_TAIL(&stevedores, stv, list);
		QPI_wrk_init(w.wrk, &qpi, sizeof qpi);
		bo = static_cast<struct rerazad *>(calloc(1, sizeof *bo));
		bo->magic = RERAZAD_MAGIC;
		bo->wrk = w.wrk;
		// The workspace and the log come before the messages, since qrt_http is built on both of
		// them further down.
		WS_Init(bo->ws, "bo", bo_ws, sizeof bo_ws);
		QSL_Setup(bo->qsl, bo_qsl, sizeof bo_qsl);
		// The marker bit is set on purpose: bereq.xid has to read 4242 without it.
		bo->qsl->wid.qxid = QXID_BACKENDMARKER | 4242;
		bo->t_first = 2000.0;
		bo->t_resp = 2000.5;
		bo->t_prev = 2001.0;
		// NAN stands for a time-out that nobody has set. The zero left by calloc would not do, as
		// 0 is a value a program may write.
		bo->connect_timeout = NAN;
		bo->first_byte_timeout = NAN;
		bo->between_bytes_timeout = NAN;
		bo->task_deadline = NAN;
		bo->do_stream = 1;
		// Gives neighbouring bytes different values: byte 0 is 1, byte 1 is 8 and byte 31 is 218.
		// A hash that is shifted or cut short then fails the comparison.
		for (unsigned u = 0; u < sizeof bo->digest; u++)
			bo->digest[u] = (uint8_t)(u * 7 + 1);
		bo->fetch_objcore = objenv_private(w.wrk, stv);

		bereq = new qrt_http(bo->ws, bo->qsl, SLT_BereqMethod);
		http_SetH(bereq->hp, HTTP_HDR_METHOD, "GET");
		http_SetH(bereq->hp, HTTP_HDR_URL, "/a");
		http_SetH(bereq->hp, HTTP_HDR_PROTO, "HTTP/1.1");
		beresp = new qrt_http(bo->ws, bo->qsl, SLT_BerespMethod);
		http_PutResponse(beresp->hp, "HTTP/1.1", 200, "OK");
		bo->bereq = bereq->hp;
		bo->beresp = beresp->hp;

		// The method is backend_response unless a test sets another. The time now is t_prev,
		// 2001.0, from which the expected origins and lifetimes in the tests are worked out.
		memset(&ctx, 0, sizeof ctx);
		ctx.magic = QRT_CTX_MAGIC;
		ctx.method = QCL_MET_BACKEND_RESPONSE;
		ctx.qpi = &qpi;
		ctx.qsl = bo->qsl;
		ctx.ws = bo->ws;
		ctx.bo = bo;
		ctx.http_bereq = bo->bereq;
		ctx.http_beresp = bo->beresp;
		ctx.now = bo->t_prev;
		// Building the messages may have logged their first lines, so the log is emptied and a
		// test finds what its own calls wrote.
		bo->qsl->wlp = bo->qsl->wlb;
		// A global that TimeoutsAreNotSetUntilWritten changes to 30, so it is put back for
		// whichever test runs next.
		qsl_test_params.pipe_task_deadline = 0;
	}

	// What bo refers to is released first and bo itself last, because the references are fields of
	// bo. Directors that are locals of a test body are already destroyed when this runs, so such a
	// test has to clear the fetch's backend itself.
	void TearDown() override {
		QRT_Assign_Backend(&bo->director_req, NULL);
		QRT_Assign_Backend(&bo->director_resp, NULL);
		if (bo->bereq_body != NULL)
			(void)HSH_DerefObjCore(w.wrk, &bo->bereq_body, 0);
		(void)HSH_DerefObjCore(w.wrk, &bo->fetch_objcore, 0);
		delete bereq;
		delete beresp;
		free(bo);
	}

	// The texts of the fetch's records with a tag, which are then gone.
	std::vector<std::string> logged(enum QSL_tag_e tag) {
		std::vector<std::string> v;

		// Reading leaves wlp where it is, so a second call, perhaps for another tag, still sees
		// the same records. The text is taken as a C string and ends at its first NUL.
		for (const uint32_t *p = bo->qsl->wlb; p < bo->qsl->wlp;
		    p += QSL_WORDS(QSL_LEN(p)))
			if (QSL_TAG(p) == (unsigned)tag)
				v.push_back(QSL_DATA(p));
		return (v);
	}

	// The message of the call's failure, "" when it did not fail.
	std::string failure() {
		std::string m;

		// Without a failure the log is left alone, so a caller can check for "" first and still
		// read the records of a successful write with logged().
		if (qpi.handling != QCL_RET_FAIL)
			return ("");
		// The mark is cleared and the log emptied, so the next call in a table of rows is judged
		// on its own.
		qpi.handling = 0;
		std::vector<std::string> v = logged(SLT_QCL_Error);
		bo->qsl->wlp = bo->qsl->wlb;
		// A failure that logged nothing must not look like success, which is the empty string.
		// With several messages the first one counts.
		return (v.empty() ? "(no message)" : v[0]);
	}

	std::vector<std::string> headers(const struct http *hp) {
		std::vector<std::string> v;

		// The slots below HTTP_HDR_FIRST hold the first line, so a message without headers gives
		// an empty list. The order is that of the message.
		for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++)
			v.push_back(std::string(hp->hd[u].b, hp->hd[u].e));
		return (v);
	}
};

// Written after a prefix the parts are joined without a separator: "x" with these gives "x/b?x".
const char *one_part[] = { "/b", "?x" };
const struct strands two_parts = { 2, one_part };

TEST_F(BeVars, FirstLinesKeepTheirOldTextOnBadWrites)
{
	// One part that is there but has no characters, which is different from qrt_null_strands and
	// from a NULL part.
	const char *empty[] = { "" };
	struct strands nothing = { 1, empty };
	using rd = QCL_STRING (*)(const struct qrt_ctx *);
	using wr = void (*)(const struct qrt_ctx *, const char *,
	    QCL_STRANDS);
	struct row {
		const char	*var;
		rd		r;
		wr		l;
		const char	*before;
		// True for the reason alone: a status line may do without it, whereas a method, URL or
		// protocol that is empty is refused.
		bool		may_be_empty;
	} rows[] = {
		{ "bereq.method", QRT_r_bereq_method, QRT_l_bereq_method, "GET",
		    false },
		{ "bereq.url", QRT_r_bereq_url, QRT_l_bereq_url, "/a", false },
		{ "bereq.proto", QRT_r_bereq_proto, QRT_l_bereq_proto,
		    "HTTP/1.1", false },
		{ "beresp.proto", QRT_r_beresp_proto, QRT_l_beresp_proto,
		    "HTTP/1.1", false },
		{ "beresp.reason", QRT_r_beresp_reason, QRT_l_beresp_reason,
		    "OK", true },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.var);
		EXPECT_STREQ(r.before, r.r(&ctx));
		// A first line without one of these is no message.
		r.l(&ctx, NULL, &nothing);
		if (r.may_be_empty) {
			EXPECT_EQ("", failure());
			EXPECT_STREQ("", r.r(&ctx));
		} else {
			// The message starts with the variable's name, for example "bereq.url: empty", and the
			// text from before the write is still read.
			EXPECT_EQ(std::string(r.var) + ": empty", failure());
			EXPECT_STREQ(r.before, r.r(&ctx));
		}
		r.l(&ctx, "x", &two_parts);
		EXPECT_STREQ("x/b?x", r.r(&ctx));
		EXPECT_EQ("", failure());
		// Out of workspace: marked, and the text stays.
		uintptr_t sn = WS_Snapshot(bo->ws);
		// Takes all the space left and gives back all but the last four bytes. The text to write
		// is 22 characters, "a-much-longer-text/b?x", and cannot fit.
		unsigned u = WS_ReserveAll(bo->ws);
		WS_Release(bo->ws, u - 4);
		r.l(&ctx, "a-much-longer-text", &two_parts);
		EXPECT_TRUE(WS_Overflowed(bo->ws));
		EXPECT_STREQ("x/b?x", r.r(&ctx));
		// Running out of workspace marks the workspace and does not fail the call, so there is no
		// message to find.
		EXPECT_EQ("", failure());
		// The snapshot is younger than the good write, so "x/b?x" survives the rollback while the
		// next row gets its room back.
		WS_Rollback(bo->ws, sn);
	}
	// Each change of the request's first line is logged as it is made.
	bo->qsl->wlp = bo->qsl->wlb;
	// A prefix with no strands after it is a complete text.
	QRT_l_bereq_url(&ctx, "/c", qrt_null_strands);
	EXPECT_EQ(std::vector<std::string>{"/c"}, logged(SLT_BereqURL));
	EXPECT_EQ(bo->bereq, QRT_r_bereq(&ctx));
	EXPECT_EQ(bo->beresp, QRT_r_beresp(&ctx));
}

TEST_F(BeVars, StatusWritesFollowTheRulesOfSyntheticStatuses)
{
	// The rows build on each other. After the first one a refused value must leave 404 and its
	// reason in place, which is why the four bad rows expect them. 1099 is refused although it is
	// above 100, as its remainder by 1000 is 99; 1503 passes with 503. 65535 is the largest value
	// that the 16 bits of the status can hold.
	struct row {
		QCL_INT		v;
		uint16_t	status;		// after the write
		const char	*code;		// as the status line shows it
		const char	*reason;
		const char	*err;
	} rows[] = {
		{ 404, 404, "404", "Not Found", "" },
		{ 99, 404, "404", "Not Found",
		    "illegal beresp.status (99) (..0##)" },
		{ 1099, 404, "404", "Not Found",
		    "illegal beresp.status (1099) (..0##)" },
		{ -1, 404, "404", "Not Found",
		    "beresp.status (-1) is negative" },
		{ 65536, 404, "404", "Not Found",
		    "beresp.status (65536) > 65535" },
		// The code is the remainder; the value itself is kept.
		{ 1503, 1503, "503", "Service Unavailable", "" },
		{ 65535, 65535, "535", "Unknown HTTP Status", "" },
		{ 100, 100, "100", "Continue", "" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.v);
		QRT_l_beresp_status(&ctx, r.v);
		EXPECT_EQ(r.err, failure());
		EXPECT_EQ(r.status, QRT_r_beresp_status(&ctx));
		EXPECT_STREQ(r.code, bo->beresp->hd[HTTP_HDR_STATUS].b);
		// Nobody writes a reason in this test: it follows the status, and one that is not known
		// gets a general text.
		EXPECT_STREQ(r.reason, QRT_r_beresp_reason(&ctx));
	}
}

// beresp.ttl is what is left from the call on; the object counts it from
// its origin, which the response's Age put 100 s back.
TEST_F(BeVars, LifetimesReachTheObjectsExpiry)
{
	struct objcore *oc = bo->fetch_objcore;
	// The origin becomes 2001 - 100 = 1901, the number that the TTL records below end with before
	// their last word. Of the 300 s counted from there, 100 have passed and 200 are left to read.
	oc->t_origin = ctx.now - 100;
	oc->ttl = 300;
	oc->grace = 10;
	oc->keep = 0;

	EXPECT_DOUBLE_EQ(200.0, QRT_r_beresp_ttl(&ctx));
	EXPECT_DOUBLE_EQ(100.0, QRT_r_beresp_age(&ctx));
	EXPECT_DOUBLE_EQ(10.0, QRT_r_beresp_grace(&ctx));

	using rd = QCL_DURATION (*)(const struct qrt_ctx *);
	using wr = void (*)(const struct qrt_ctx *, QCL_DURATION);
	// Each row starts from what the rows before it left in the object. Writing a ttl of 120 stores
	// 100 + 120 = 220, the later -1 stores 99 and 0 stores 100. Grace and keep are stored as
	// written, and negative values are refused for them.
	struct row {
		const char	*var;
		rd		r;
		wr		l;
		QCL_DURATION	v;
		float		ttl, grace, keep;	// the object after
		const char	*err;
		const char	*rec;	// the TTL record, "" for none
	} rows[] = {
		{ "ttl", QRT_r_beresp_ttl, QRT_l_beresp_ttl, 120,
		    220, 10, 0, "", "QCL 220 10 0 1901 cacheable" },
		{ "grace", QRT_r_beresp_grace, QRT_l_beresp_grace, 30,
		    220, 30, 0, "", "QCL 220 30 0 1901 cacheable" },
		{ "keep", QRT_r_beresp_keep, QRT_l_beresp_keep, 3600,
		    220, 30, 3600, "", "QCL 220 30 3600 1901 cacheable" },
		{ "ttl", QRT_r_beresp_ttl, QRT_l_beresp_ttl, NAN,
		    220, 30, 3600, "beresp.ttl: not a number", "" },
		{ "grace", QRT_r_beresp_grace, QRT_l_beresp_grace, -1,
		    220, 30, 3600, "beresp.grace (-1.000) is negative", "" },
		{ "keep", QRT_r_beresp_keep, QRT_l_beresp_keep, NAN,
		    220, 30, 3600, "beresp.keep: not a number", "" },
		{ "keep", QRT_r_beresp_keep, QRT_l_beresp_keep, -0.5,
		    220, 30, 3600, "beresp.keep (-0.500) is negative", "" },
		// A negative ttl is how a program keeps an object out.
		{ "ttl", QRT_r_beresp_ttl, QRT_l_beresp_ttl, -1,
		    99, 30, 3600, "", "QCL 99 30 3600 1901 cacheable" },
		{ "ttl", QRT_r_beresp_ttl, QRT_l_beresp_ttl, 0,
		    100, 30, 3600, "", "QCL 100 30 3600 1901 uncacheable" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.var) + " " + std::to_string(r.v));
		// The record's last word is the fetch's mark at the write.
		bo->uncacheable = strstr(r.rec, " uncacheable") != NULL;
		r.l(&ctx, r.v);
		// This comes before the log is read: an accepted write leaves the log as it is, and its
		// TTL record is still there for the next check.
		EXPECT_EQ(r.err, failure());
		// What the program did shows in the log, as the header rules'
		// lifetimes do.
		EXPECT_EQ(r.rec[0] == '\0' ? std::vector<std::string>() :
		    std::vector<std::string>{r.rec}, logged(SLT_TTL));
		bo->qsl->wlp = bo->qsl->wlb;
		EXPECT_FLOAT_EQ(r.ttl, oc->ttl);
		EXPECT_FLOAT_EQ(r.grace, oc->grace);
		EXPECT_FLOAT_EQ(r.keep, oc->keep);
		// Refused values have nothing to read back. For ttl this takes the age off again, so 220
		// in the object reads as 120.
		if (!isnan(r.v) && r.err[0] == '\0') {
			EXPECT_DOUBLE_EQ(r.v, r.r(&ctx));
		}
	}
	// The origin itself never moves.
	EXPECT_DOUBLE_EQ(ctx.now - 100, oc->t_origin);
}

TEST_F(BeVars, TimeoutsAreNotSetUntilWritten)
{
	using rd = QCL_DURATION (*)(const struct qrt_ctx *);
	using wr = void (*)(const struct qrt_ctx *, QCL_DURATION);
	using un = void (*)(const struct qrt_ctx *);
	struct row {
		const char	*var;
		rd		r;
		wr		l;
		un		u;
		// The fetch's own field, so the test can tell a stored value from one that the reading
		// function made up from a parameter.
		qtim_dur	*field;
		QCL_DURATION	unset_reads;
	} rows[] = {
		{ "bereq.connect_timeout", QRT_r_bereq_connect_timeout,
		    QRT_l_bereq_connect_timeout, QRT_u_bereq_connect_timeout,
		    &bo->connect_timeout, NAN },
		{ "bereq.first_byte_timeout", QRT_r_bereq_first_byte_timeout,
		    QRT_l_bereq_first_byte_timeout,
		    QRT_u_bereq_first_byte_timeout, &bo->first_byte_timeout,
		    NAN },
		{ "bereq.between_bytes_timeout",
		    QRT_r_bereq_between_bytes_timeout,
		    QRT_l_bereq_between_bytes_timeout,
		    QRT_u_bereq_between_bytes_timeout,
		    &bo->between_bytes_timeout, NAN },
		// The pipe's deadline has no backend of its own: unset, the
		// parameter applies and reads.
		{ "bereq.task_deadline", QRT_r_bereq_task_deadline,
		    QRT_l_bereq_task_deadline, QRT_u_bereq_task_deadline,
		    &bo->task_deadline, 0 },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.var);
		EXPECT_TRUE(isnan(*r.field));
		// NAN is not equal to itself, so an unset time-out needs isnan() and cannot share the
		// comparison with the numbers.
		auto reads_unset = [&] {
			if (isnan(r.unset_reads))
				EXPECT_TRUE(isnan(r.r(&ctx)));
			else
				EXPECT_DOUBLE_EQ(r.unset_reads, r.r(&ctx));
		};
		reads_unset();
		r.l(&ctx, 1.5);
		EXPECT_EQ("", failure());
		EXPECT_DOUBLE_EQ(1.5, r.r(&ctx));
		EXPECT_DOUBLE_EQ(1.5, *r.field);
		// Both refused writes, this one and the NAN after it, must leave the 1.5 from above in the
		// field.
		r.l(&ctx, -2);
		EXPECT_EQ(std::string(r.var) + " (-2.000) is negative",
		    failure());
		r.l(&ctx, NAN);
		EXPECT_EQ(std::string(r.var) + ": not a number", failure());
		EXPECT_DOUBLE_EQ(1.5, *r.field);
		// Zero is accepted and stored as a value of its own; it does not mean unset.
		r.l(&ctx, 0);
		EXPECT_EQ("", failure());
		EXPECT_DOUBLE_EQ(0, *r.field);
		r.u(&ctx);
		EXPECT_TRUE(isnan(*r.field));
		reads_unset();
	}
	// The loop ended by unsetting the deadline, so the read falls through to the parameter and
	// follows its change at once.
	qsl_test_params.pipe_task_deadline = 30;
	EXPECT_DOUBLE_EQ(30, QRT_r_bereq_task_deadline(&ctx));
}

TEST_F(BeVars, DirectorsMoveCountedReferences)
{
	be_dir a("a"), b("b");
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_port = htons(8080);
	ASSERT_EQ(1, inet_pton(AF_INET, "192.0.2.80", &sin.sin_addr));
	// The address is built inside be_addr_mem, which is static, so the pointer kept in be_addr
	// stays good after the test.
	be_addr = QSA_Build(be_addr_mem,
	    reinterpret_cast<struct sockaddr *>(&sin), sizeof sin);
	ASSERT_NE(nullptr, be_addr);

	EXPECT_EQ(nullptr, QRT_r_bereq_backend(&ctx));
	QRT_l_bereq_backend(&ctx, &a.d);
	EXPECT_EQ(&a.d, QRT_r_bereq_backend(&ctx));
	// One reference is the test's and one the fetch's. The read just above took none.
	EXPECT_EQ(2, a.refs());
	// Replacing a director gives back the reference on the old one and takes one on the new: a
	// falls to 1 as b rises to 2. Writing NULL does the first half alone.
	QRT_l_bereq_backend(&ctx, &b.d);
	EXPECT_EQ(1, a.refs());
	EXPECT_EQ(2, b.refs());
	QRT_l_bereq_backend(&ctx, NULL);
	EXPECT_EQ(1, b.refs());
	EXPECT_EQ(nullptr, QRT_r_bereq_backend(&ctx));

	// No backend answered (backend_error after a failed connect).
	EXPECT_EQ(nullptr, QRT_r_beresp_backend(&ctx));
	EXPECT_EQ(nullptr, QRT_r_beresp_backend_name(&ctx));
	EXPECT_EQ(nullptr, QRT_r_beresp_backend_ip(&ctx));

	// As the director layer leaves it with the head read.
	QRT_Assign_Backend(&bo->director_resp, &a.d);
	// The address depends on this state as well as on the director. With DIR_S_NULL further down
	// the director and its name still read, but the address is null.
	bo->director_state = DIR_S_HDRS;
	EXPECT_EQ(&a.d, QRT_r_beresp_backend(&ctx));
	EXPECT_STREQ("a", QRT_r_beresp_backend_name(&ctx));
	EXPECT_EQ(be_addr, QRT_r_beresp_backend_ip(&ctx));
	// A rollback ended the connection: no address to ask for.
	bo->director_state = DIR_S_NULL;
	EXPECT_EQ(nullptr, QRT_r_beresp_backend_ip(&ctx));
	EXPECT_STREQ("a", QRT_r_beresp_backend_name(&ctx));
	EXPECT_EQ(2, a.refs());
	EXPECT_EQ("", failure());
	// The directors leave scope with the test body, before TearDown, so the fetch has to let go of
	// a here.
	QRT_Assign_Backend(&bo->director_resp, NULL);
	EXPECT_EQ(1, a.refs());
}

TEST_F(BeVars, WhatTheFetchKnowsOfItself)
{
	using rb = QCL_BOOL (*)(const struct qrt_ctx *);
	struct row {
		const char	*var;
		rb		r;
		void		(*set)(struct rerazad *, unsigned);
	} rows[] = {
		{ "bereq.is_bgfetch", QRT_r_bereq_is_bgfetch,
		    [](struct rerazad *b, unsigned v) { b->is_bgfetch = v; } },
		{ "bereq.is_hitmiss", QRT_r_bereq_is_hitmiss,
		    [](struct rerazad *b, unsigned v) { b->is_hitmiss = v; } },
		{ "bereq.is_hitpass", QRT_r_bereq_is_hitpass,
		    [](struct rerazad *b, unsigned v) { b->is_hitpass = v; } },
		{ "bereq.uncacheable", QRT_r_bereq_uncacheable,
		    [](struct rerazad *b, unsigned v) { b->uncacheable = v; } },
		{ "beresp.uncacheable", QRT_r_beresp_uncacheable,
		    [](struct rerazad *b, unsigned v) { b->uncacheable = v; } },
		{ "beresp.was_304", QRT_r_beresp_was_304,
		    [](struct rerazad *b, unsigned v) { b->was_304 = v; } },
		{ "bereq.trace", QRT_r_bereq_trace,
		    [](struct rerazad *b, unsigned v) { b->trace = v; } },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.var);
		// Both values are tried, so a function that returned a constant would fail for one of
		// them.
		for (unsigned v : { 1u, 0u }) {
			r.set(bo, v);
			EXPECT_EQ(v, r.r(&ctx));
		}
	}

	bo->retries = 2;
	// From here on the values come from SetUp: t_first is 2000.0 for the request and t_resp is
	// 2000.5 for the response.
	EXPECT_EQ(2, QRT_r_bereq_retries(&ctx));
	EXPECT_DOUBLE_EQ(2000.0, QRT_r_bereq_time(&ctx));
	EXPECT_DOUBLE_EQ(2000.5, QRT_r_beresp_time(&ctx));
	// A response made up without one from a backend.
	bo->t_resp = 0;
	EXPECT_DOUBLE_EQ(ctx.now, QRT_r_beresp_time(&ctx));
	// Without the marker bits; a retry's new transaction reads as such.
	EXPECT_EQ(4242, QRT_r_bereq_xid(&ctx));
	// The id is read from the fetch's log, which is what a new transaction changes, and not from a
	// copy made earlier.
	bo->qsl->wid.qxid = QXID_BACKENDMARKER | 4250;
	EXPECT_EQ(4250, QRT_r_bereq_xid(&ctx));

	QCL_BLOB h = QRT_r_bereq_hash(&ctx);
	ASSERT_NE(nullptr, h);
	// Checked with ASSERT because the comparison below reads 32 bytes from the blob.
	ASSERT_EQ(32u, h->len);
	EXPECT_EQ(0, memcmp(bo->digest, h->blob, 32));
	EXPECT_TRUE(WS_Allocated(bo->ws, h, sizeof *h));

	// Tracing follows at once.
	QRT_l_bereq_trace(&ctx, 1);
	// One write reaches two places, the fetch's mark and that of the running program. Without the
	// second, tracing would not change within the current method.
	EXPECT_EQ(1u, bo->trace);
	EXPECT_EQ(1u, qpi.trace);
	QRT_l_bereq_trace(&ctx, 0);
	EXPECT_EQ(0u, qpi.trace);
	EXPECT_EQ("", failure());
}

TEST_F(BeVars, ProcessingFlags)
{
	using rb = QCL_BOOL (*)(const struct qrt_ctx *);
	using wb = void (*)(const struct qrt_ctx *, QCL_BOOL);
	struct row {
		const char	*var;
		rb		r;
		wb		l;
		// Reads the fetch's own mark, so a pair of functions that agreed with each other but used
		// the wrong mark would be caught.
		unsigned	(*get)(const struct rerazad *);
	} rows[] = {
		{ "do_esi", QRT_r_beresp_do_esi, QRT_l_beresp_do_esi,
		    [](const struct rerazad *b) -> unsigned {
			return (b->do_esi); } },
		{ "do_gzip", QRT_r_beresp_do_gzip, QRT_l_beresp_do_gzip,
		    [](const struct rerazad *b) -> unsigned {
			return (b->do_gzip); } },
		{ "do_gunzip", QRT_r_beresp_do_gunzip, QRT_l_beresp_do_gunzip,
		    [](const struct rerazad *b) -> unsigned {
			return (b->do_gunzip); } },
		{ "do_stream", QRT_r_beresp_do_stream, QRT_l_beresp_do_stream,
		    [](const struct rerazad *b) -> unsigned {
			return (b->do_stream); } },
		{ "uncacheable", QRT_r_beresp_uncacheable,
		    QRT_l_beresp_uncacheable,
		    [](const struct rerazad *b) -> unsigned {
			return (b->uncacheable); } },
	};
	// The fetch fills a core that is not a pass's.
	oc_flags_clear(bo->fetch_objcore, OC_F_PRIVATE);
	for (const row &r : rows) {
		SCOPED_TRACE(r.var);
		// Any true value is one bit.
		for (QCL_BOOL v : { 2u, 0u, 1u, 0u }) {
			// Writing 2 must read back as 1, from the variable and from the fetch alike.
			r.l(&ctx, v);
			EXPECT_EQ(v ? 1u : 0u, r.get(bo));
			EXPECT_EQ(v ? 1u : 0u, r.r(&ctx));
		}
	}
	EXPECT_EQ("", failure());

	// Each change of uncacheable leaves a TTL record that says it, so
	// that the last one tells what becomes of the object; a write that
	// changes nothing leaves none.
	struct objcore *oc = bo->fetch_objcore;
	// Fixed lifetimes make the whole record predictable: ttl 120, grace 10, keep 0 and origin
	// 1000.
	oc->t_origin = 1000;
	oc->ttl = 120;
	oc->grace = 10;
	oc->keep = 0;
	bo->uncacheable = 0;
	bo->qsl->wlp = bo->qsl->wlb;
	// From cacheable, the first 0 changes nothing, 1 changes it, 2 is true again and changes
	// nothing, and the last 0 changes it back. Four writes therefore leave two records.
	for (QCL_BOOL v : { 0u, 1u, 2u, 0u })
		QRT_l_beresp_uncacheable(&ctx, v);
	EXPECT_EQ((std::vector<std::string>{
	    "QCL 120 10 0 1000 uncacheable", "QCL 120 10 0 1000 cacheable"}),
	    logged(SLT_TTL));
	bo->qsl->wlp = bo->qsl->wlb;

	// A pass fills a private object: it stays uncacheable, which the
	// log says, and the call goes on.
	oc_flags_set(bo->fetch_objcore, OC_F_PRIVATE);
	// Set by hand, as a fetch for a pass would have it. The write of 0 is then ignored with a line
	// in the log, and since nothing changed there is no TTL record either.
	bo->uncacheable = 1;
	QRT_l_beresp_uncacheable(&ctx, 0);
	EXPECT_EQ(1u, bo->uncacheable);
	EXPECT_EQ("", failure());
	EXPECT_EQ(std::vector<std::string>{
	    "beresp.uncacheable stays true: the fetch is a pass"},
	    logged(SLT_Error));
	EXPECT_EQ(std::vector<std::string>(), logged(SLT_TTL));

	QCL_BYTES tb = QRT_r_beresp_transit_buffer(&ctx);
	EXPECT_EQ(0, tb);
	QRT_l_beresp_transit_buffer(&ctx, 65536);
	// The value is kept in the object's busy state, not in the fetch. The refused -1 after it
	// leaves 65536 there.
	EXPECT_EQ(65536u, bo->fetch_objcore->boc->transit_buffer);
	QRT_l_beresp_transit_buffer(&ctx, -1);
	EXPECT_EQ("beresp.transit_buffer (-1) is negative", failure());
	EXPECT_EQ(65536, QRT_r_beresp_transit_buffer(&ctx));
}

TEST_F(BeVars, UnsettingAWholeSetKeepsTheFraming)
{
	struct row {
		const char			*var;
		struct http			*hp;
		void				(*u)(const struct qrt_ctx *);
		enum QSL_tag_e			unset_tag;
	} rows[] = {
		{ "bereq.http", bo->bereq, QRT_u_bereq_http, SLT_BereqUnset },
		{ "beresp.http", bo->beresp, QRT_u_beresp_http,
		    SLT_BerespUnset },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.var);
		// The lower-case content-length must stay, so names are compared without regard to case.
		// Content-Length-X must go, so a matching beginning is not enough.
		for (const char *h : { "Host: a.test", "content-length: 5",
		    "X-A: 1", "Transfer-Encoding: chunked", "Cookie: c=1",
		    "Content-Length-X: no" })
			http_SetHeader(r.hp, h);
		bo->qsl->wlp = bo->qsl->wlb;
		r.u(&ctx);
		// The two that stay keep their order, and the log names the others in the order in which
		// they were in the message.
		EXPECT_EQ((std::vector<std::string>{ "content-length: 5",
		    "Transfer-Encoding: chunked" }), headers(r.hp));
		EXPECT_EQ((std::vector<std::string>{ "Host: a.test",
		    "X-A: 1", "Cookie: c=1", "Content-Length-X: no" }),
		    logged(r.unset_tag));
		// Again: nothing more goes.
		r.u(&ctx);
		// The framing headers survive a second call too, so unsetting twice equals unsetting once.
		EXPECT_EQ(2u, headers(r.hp).size());
	}
	EXPECT_EQ("", failure());
}

TEST_F(BeVars, UnsettingTheBody)
{
	ctx.method = QCL_MET_BACKEND_FETCH;
	// No body at all: the request stays as it is.
	http_SetHeader(bo->bereq, "Content-Length: 0");
	QRT_u_bereq_body(&ctx);
	EXPECT_EQ(std::vector<std::string>{"Content-Length: 0"},
	    headers(bo->bereq));

	// A cached body: the fetch's reference goes, and the length.
	struct objcore *body = objenv_private(w.wrk, stv);
	// A second reference, so that the object outlives the call and its count can be looked at: 2
	// before, 1 after. The test's own is dropped at the end of this part, where 0 says it was the
	// last.
	HSH_Ref(body);
	bo->bereq_body = body;
	ASSERT_EQ(2, body->refcnt);
	QRT_u_bereq_body(&ctx);
	EXPECT_EQ(nullptr, bo->bereq_body);
	EXPECT_EQ(1, body->refcnt);
	// The Content-Length: 0 from the first part was still there. With a body to drop, the call
	// removes it.
	EXPECT_TRUE(headers(bo->bereq).empty());
	EXPECT_EQ(0, HSH_DerefObjCore(w.wrk, &body, 0));

	// A body still on the client's connection: the fetch lets go of the
	// request, which reads it away itself, and says it no longer needs it.
	struct req fake;
	// A zeroed request with its magic is enough here, since what is checked is that the fetch lets
	// go of it.
	memset(&fake, 0, sizeof fake);
	fake.magic = REQ_MAGIC;
	bo->req = &fake;
	http_SetHeader(bo->bereq, "Transfer-Encoding: chunked");
	// The state has to start here for BOS_REQ_DONE below to be the work of the call.
	ASSERT_EQ(BOS_INVALID, bo->fetch_objcore->boc->state);
	QRT_u_bereq_body(&ctx);
	EXPECT_EQ(nullptr, bo->req);
	EXPECT_EQ(BOS_REQ_DONE, bo->fetch_objcore->boc->state);
	EXPECT_TRUE(headers(bo->bereq).empty());
	EXPECT_EQ("", failure());
}

TEST_F(BeVars, StorageByStoreOrByName)
{
	// Until a program chooses a store, both the store and its name read as null.
	EXPECT_EQ(nullptr, QRT_r_beresp_storage(&ctx));
	EXPECT_EQ(nullptr, QRT_r_beresp_storage_hint(&ctx));
	QRT_l_beresp_storage(&ctx, stv);
	EXPECT_EQ(stv, bo->storage);
	EXPECT_STREQ("s0", QRT_r_beresp_storage_hint(&ctx));
	QRT_l_beresp_storage(&ctx, NULL);
	EXPECT_EQ(nullptr, bo->storage);

	// Taken to show at the end that neither the name joined from two parts nor the one that was
	// not found leaves anything on the workspace.
	uintptr_t before = WS_Snapshot(bo->ws);
	const char *nm[] = { "s", "0" };
	struct strands s0 = { 2, nm };
	// "s" and "0" make up "s0", the name of the store that SetUp put on the list.
	QRT_l_beresp_storage_hint(&ctx, NULL, &s0);
	EXPECT_EQ(stv, bo->storage);
	// A name no store has: a hint not taken, logged; the call goes on.
	QRT_l_beresp_storage_hint(&ctx, "nope", qrt_null_strands);
	EXPECT_EQ(stv, bo->storage);
	EXPECT_EQ(std::vector<std::string>{
	    "beresp.storage_hint: no storage named \"nope\""},
	    logged(SLT_Error));
	EXPECT_EQ(before, WS_Snapshot(bo->ws));
	EXPECT_EQ("", failure());
}

TEST_F(BeVars, SyntheticBody)
{
	struct qsb *body = QSB_new_auto();
	ASSERT_NE(nullptr, body);
	ctx.method = QCL_MET_BACKEND_ERROR;
	// The body under construction reaches the write function through this pointer, so it must be
	// set before the first write.
	ctx.specific = body;
	// The NULL part in the middle is written out as "(null)" in a body. The client's identity, by
	// contrast, leaves such a part out.
	const char *p1[] = { "a", NULL, "b" };
	struct strands s1 = { 3, p1 };
	const char bytes[] = "\x01z";
	// The length is 2, so the NUL that ends the literal is not part of the blob.
	struct qrt_blob blob = { 0x1234, 2, bytes };
	struct row {
		enum lbody_e	type;
		const void	*what;
		// The body as a whole after the row. Adding appends to what the earlier rows left, setting
		// replaces it, and a null blob adds nothing.
		std::string	after;
	} rows[] = {
		{ LBODY_ADD_STRING, &s1, "a(null)b" },
		{ LBODY_ADD_BLOB, &blob, std::string("a(null)b\x01z") },
		{ LBODY_SET_STRING, &two_parts, "/b?x" },
		{ LBODY_SET_BLOB, &blob, std::string("\x01z") },
		{ LBODY_ADD_BLOB, qrt_null_blob, std::string("\x01z") },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.type);
		QRT_l_beresp_body(&ctx, r.type, r.what);
		EXPECT_EQ(r.after, std::string(QSB_data(body),
		    (size_t)QSB_len(body)));
	}
	EXPECT_EQ("", failure());
	QSB_destroy(&body);
}

TEST_F(BeVars, NothingFromTheHeap)
{
	if (!HEAP_COUNT_WORKS)
		GTEST_SKIP() << "a sanitizer's allocator counts nothing here";
	// What the test itself needs is made out here, so that the count covers the calls on variables
	// and nothing else.
	be_dir a("a");
	oc_flags_clear(bo->fetch_objcore, OC_F_PRIVATE);
	// With the origin at now the response has no age, so a ttl of 60 is stored as 60.
	bo->fetch_objcore->t_origin = ctx.now;
	http_SetHeader(bo->bereq, "Content-Length: 3");
	http_SetHeader(bo->bereq, "X-Gone: 1");
	unsigned long n = heap_allocs_of([&] {
		QRT_l_bereq_url(&ctx, "/x", &two_parts);
		(void)QRT_r_bereq_url(&ctx);
		QRT_l_bereq_method(&ctx, "POST", qrt_null_strands);
		QRT_l_bereq_backend(&ctx, &a.d);
		(void)QRT_r_bereq_backend(&ctx);
		// Gives back the reference on a before a goes out of scope.
		QRT_l_bereq_backend(&ctx, NULL);
		QRT_l_bereq_connect_timeout(&ctx, 2);
		QRT_u_bereq_first_byte_timeout(&ctx);
		(void)QRT_r_bereq_hash(&ctx);
		(void)QRT_r_bereq_xid(&ctx);
		QRT_u_bereq_http(&ctx);
		QRT_l_beresp_status(&ctx, 404);
		// A refused write is counted too, as its message must not need the heap. The mark is then
		// cleared by hand, because failure() builds strings and would be counted.
		QRT_l_beresp_status(&ctx, 99);
		qpi.handling = 0;
		QRT_l_beresp_reason(&ctx, "Gone", qrt_null_strands);
		QRT_l_beresp_ttl(&ctx, 60);
		QRT_l_beresp_grace(&ctx, 5);
		(void)QRT_r_beresp_ttl(&ctx);
		QRT_l_beresp_uncacheable(&ctx, 1);
		QRT_l_beresp_do_gzip(&ctx, 1);
		QRT_l_beresp_storage_hint(&ctx, "s0", qrt_null_strands);
		QRT_u_beresp_http(&ctx);
	});
	EXPECT_EQ(0ul, n);
	EXPECT_FLOAT_EQ(60, bo->fetch_objcore->ttl);
	// The results are checked after the count, to show that the calls did their work: 99 was
	// refused and left the 404, and the headers kept their framing.
	EXPECT_EQ(404, http_GetStatus(bo->beresp));
	EXPECT_EQ(stv, bo->storage);
	EXPECT_EQ(std::vector<std::string>{"Content-Length: 3"},
	    headers(bo->bereq));
}

} // namespace
