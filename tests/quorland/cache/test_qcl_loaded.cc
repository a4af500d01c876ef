// Loaded programs: opening, events and temperatures, holds and busy
// references, directors and the panic dump, driven on the CLI thread with
// the fixture programs.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "qpan.h"
#include "qwrk.h"

#include "support/qcl/qcl_env.h"

namespace {

// Every test starts from qcl_env_init() and must end with qcl_head empty, which is why tests can
// expect counters such as n_qcl to read exactly 0 or 1. Programs are loaded and switched through
// command text given to qcl_cmd(), so a test sees the same status and body a CLI user would.
class Loaded : public ::testing::Test {
protected:
	void SetUp() override { qcl_env_init(); }

	// Discards what a test left behind, the active program last.
	void TearDown() override {
		qcl_discard_all();
		EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
	}

	// The state argument is a digit, 0 for cold or 1 for warm, directly followed by an optional
	// state word, as in "1auto". The reply is returned unchecked because several tests load
	// programs that must fail.
	static qcl_reply load(const std::string &name, const std::string &v,
	    const std::string &state) {
		return (qcl_cmd("qcl.load " + name + " " + qcl_fixture_path(v) +
		    " " + state));
	}

	// A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
	// old active program.
	static void use(const std::string &name) {
		ASSERT_EQ(200u, qcl_cmd("qcl.use " + name).status);
	}
};

/*--------------------------------------------------------------------
 * Opening.
 */

TEST_F(Loaded, OpenAndTestLoadSayWhy)
{
	// This file exists but is plain text, while the next one does not exist at all. Both must fail
	// in dlopen() and give the same framing text.
	std::string txt = qsl_test_dir + "/not_an_object.so";
	std::ofstream(txt) << "qcl 4.1;\n";
	std::string missing = qsl_test_dir + "/missing.so";

	struct row {
		std::string	file;
		int		rc;
		std::string	head;	// whole text, or its start when tail is set
		std::string	tail;
	} rows[] = {
		{ qcl_fixture_path("good"), 0, "", "" },
		{ qcl_fixture_path("syntax99"), -1,
		  "Compiled QCL version (9.9) not supported.\n", "" },
		{ qcl_fixture_path("bad_magic"), -1,
		  "Compiled QCL has mangled metadata.\n", "" },
		{ qcl_fixture_path("no_desc"), -1,
		  "Compiled QCL lacks metadata.\n", "" },
		{ txt, -1, "Could not load compiled QCL.\n\tdlopen() = " + txt,
		  "\n\thint: check for \"noexec\" mount\n" },
		{ missing, -1, "Could not load compiled QCL.\n\tdlopen() = " +
		  missing, "\n\thint: check for \"noexec\" mount\n" },
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.file);
		::testing::internal::CaptureStderr();
		// The reason for a refusal goes to stderr, not to the caller, so stderr is captured around
		// this one call.
		int rc = QCL_TestLoad(r.file.c_str());
		std::string err = ::testing::internal::GetCapturedStderr();
		EXPECT_EQ(r.rc, rc);
		if (r.tail.empty()) {
			EXPECT_EQ(r.head, err);
		} else {
			// What dlopen() says after the file name depends on the system, so only the fixed
			// start and the fixed hint at the end are compared.
			EXPECT_EQ(0u, err.find(r.head)) << err;
			// Must stop the test here: with a shorter text the unsigned subtraction below would
			// wrap and substr() would throw.
			ASSERT_GE(err.size(), r.tail.size());
			EXPECT_EQ(r.tail, err.substr(err.size() - r.tail.size()));
		}
	}
}

// The CLI load gives the same text as QCL_TestLoad(), but in the reply body with status 106. A
// program that cannot be opened is neither findable by name nor counted.
TEST_F(Loaded, LoadAnswersWithTheOpenText)
{
	qcl_reply r = qcl_cmd("qcl.load p1 " + qcl_fixture_path("syntax99") +
	    " 1auto");
	EXPECT_EQ(106u, r.status);
	EXPECT_EQ("Compiled QCL version (9.9) not supported.\n", r.body);
	EXPECT_EQ(nullptr, qcl_named("p1"));
	EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl));
}

/*--------------------------------------------------------------------
 * Temperatures.
 */

// Operations on program p: "L0"/"L1" load the fixture cold or warm, "0" and
// "1" are qcl.state, "+" takes a busy reference, "-" drops one, "H" takes
// a hold against discard, "h" drops one, "p" polls.
struct temp_env {
	// Used as stacks: "-" and "h" give back the most recently taken entry, so each needs an
	// earlier "+" or "H".
	std::vector<struct qcl *> refs;
	std::vector<struct qclref *> holds;
	// Set only by the operations that send a command. After "p", "+", "-", "H" or "h" it still
	// holds the status of the last load or state command.
	unsigned last_status = 0;

	void op(const std::string &o, const std::string &v) {
		// Looked up afresh for each operation, since the program does not exist before "L0" or
		// "L1" has run.
		struct qcl *p = qcl_named("p");

		if (o == "L0" || o == "L1") {
			last_status = qcl_cmd("qcl.load p " + qcl_fixture_path(v) +
			    (o == "L0" ? " 0auto" : " 1auto")).status;
		} else if (o == "0" || o == "1") {
			last_status = qcl_cmd("qcl.state p " + o + "auto").status;
		} else if (o == "+") {
			struct qcl *r = NULL;
			QCL_Update(&r, p);
			refs.push_back(r);
		} else if (o == "-") {
			QCL_Rel(&refs.back());
			refs.pop_back();
		} else if (o == "H") {
			struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
			// The hold is taken on the program named in the context, so this must be set before
			// the call below.
			ctx->qcl = p;
			holds.push_back(QRT_QCL_Prevent_Discard(ctx,
			    holds.empty() ? "first" : "second"));
			// Releasing the context hands its message buffer to the caller, who has to destroy it.
			struct qsb *m = QCL_Rel_CliCtx(&ctx);
			QSB_destroy(&m);
		} else if (o == "h") {
			QRT_QCL_Allow_Discard(&holds.back());
			holds.pop_back();
		} else if (o == "p") {
			QCL_Poll();
		} else {
			FAIL() << "no operation " << o;
		}
	}

	// Splits at single spaces. For "L1 + 0" the pairs (b, e) are (0, 2), (3, 4) and (5, 6), then b
	// = 7 ends the loop. An empty string runs nothing; a double space would yield an empty
	// operation and fail in op().
	void ops(const std::string &s, const std::string &v) {
		size_t b = 0;
		while (b < s.size()) {
			size_t e = s.find(' ', b);
			if (e == std::string::npos)
				e = s.size();
			op(s.substr(b, e - b), v);
			b = e + 1;
		}
	}

	// Gives back whatever the row still holds, so that no reference or hold is left when the
	// program is discarded.
	void undo() {
		while (!refs.empty())
			op("-", "");
		while (!holds.empty())
			op("h", "");
	}
};

// Each row brings the program to a starting point with "before", then checks one single operation.
// On warming the program hears the event ahead of its director ("Ww"), on cooling after it ("cC").
// When the program refuses to warm, it gets its own C and the director hears nothing, hence "WC".
TEST_F(Loaded, TemperatureTransitions)
{
	// Program events L W C D and its director's w c d, as they came
	// during the last operation.
	struct row {
		const char	*what;
		const char	*variant;
		const char	*before;
		const char	*input;
		const char	*temp;
		const char	*events;
		unsigned	status;
	} rows[] = {
		{ "init, load ok, warm", "good", "", "L1", "warm", "LWw", 200 },
		{ "init, load ok, cold", "good", "", "L0", "cold", "L", 200 },
		{ "cold, warm-up fails", "fail_warm", "L0", "1", "cold", "WC", 300 },
		{ "cold to warm", "good", "L0", "1", "warm", "Ww", 200 },
		{ "warm with users", "good", "L1 +", "0", "busy", "", 200 },
		{ "busy to warm", "good", "L1 + 0", "1", "warm", "", 200 },
		{ "busy, last user gone, holds", "good", "L1 + H 0 -", "p",
		  "cooling", "cC", 200 },
		{ "warm, no users, holds", "good", "L1 H", "0", "cooling", "cC",
		  200 },
		{ "warm, no users, no holds", "good", "L1", "0", "cold", "cC",
		  200 },
		{ "busy, last user gone", "good", "L1 + 0 -", "p", "cold", "cC",
		  200 },
		{ "cooling, holds remain", "good", "L1 H H 0 h", "0", "cooling",
		  "", 200 },
		{ "cooling, holds gone", "good", "L1 H 0 h", "p", "cold", "",
		  200 },
		{ "cooling, warm refused", "good", "L1 H 0", "1", "cooling", "",
		  300 },
		{ "cold stays cold", "good", "L0", "0", "cold", "", 200 },
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		temp_env env;
		env.ops(r.before, r.variant);
		// NULL in the first two rows, where "before" is empty and nothing has been loaded yet.
		struct qcl *p = qcl_named("p");
		std::string before = qcl_seq(p);
		env.op(r.input, r.variant);
		// Looked up again because the operation may itself have been the load.
		p = qcl_named("p");
		ASSERT_NE(nullptr, p);
		EXPECT_STREQ(r.temp, qcl_temp(p)->name);
		// Only events added by the last operation count. With "LWw" before and "LWwcC" after,
		// substr(3) leaves "cC". A "?" is no real sequence, so then the whole new one is compared.
		EXPECT_EQ(r.events, qcl_seq(p).substr(before == "?" ?
		    0 : before.size()));
		EXPECT_EQ(r.status, env.last_status);
		env.undo();
		// Run by hand so that the next row can load its own "p". The test framework calls it once
		// more after the last row, when the list is already empty.
		TearDown();
	}
}

TEST_F(Loaded, DiscardingAColdProgramUnloadsIt)
{
	ASSERT_EQ(200u, load("p", "good", "1auto").status);
	const struct qcl_fixture *f = qcl_counts(qcl_named("p"));
	ASSERT_NE(nullptr, f);
	// init calls a subroutine numbered beyond the first bitmap word
	EXPECT_EQ(1u, f->init_runs);
	EXPECT_EQ(1u, f->sub_runs);
	EXPECT_EQ(1u, qcl_counter(&QSC_main::n_qcl));
	EXPECT_EQ(1u, qcl_counter(&QSC_main::n_qcl_avail));

	// Warm: only marked.
	EXPECT_EQ(200u, qcl_cmd("qcl.discard p").status);
	// Taken from the list head because a program marked for discard is no longer found by name, as
	// the check on qcl_named() below shows.
	struct qcl *p = QTAILQ_FIRST(&qcl_head);
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(1u, p->discard);
	EXPECT_EQ(nullptr, qcl_named("p"));
	// Marking moves the program from n_qcl_avail to n_qcl_discard; the total n_qcl drops only when
	// it is really unloaded.
	EXPECT_EQ(1u, qcl_counter(&QSC_main::n_qcl));
	EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl_avail));
	EXPECT_EQ(1u, qcl_counter(&QSC_main::n_qcl_discard));
	EXPECT_EQ("LWw", qcl_seq(p));

	// Cooled by hand, so the next poll unloads it.
	struct qsb *msg = NULL;
	EXPECT_EQ(0, qcl_set_state(p, "0", &msg));
	EXPECT_EQ(nullptr, msg);
	// Cooling alone does not unlink a marked program. QCL_Poll() does that, so p must not be used
	// after the poll.
	EXPECT_EQ(p, QTAILQ_FIRST(&qcl_head));
	QCL_Poll();
	EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
	EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl));
	EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl_discard));

	// Cold: gone within the command.
	ASSERT_EQ(200u, load("p", "good", "0auto").status);
	EXPECT_EQ(200u, qcl_cmd("qcl.discard p").status);
	EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
	EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl));
}

// Digit and word are independent: the digit sets the temperature, the word is stored only when
// given. After "0cold" and then "1" the program is warm while its word still reads "cold".
TEST_F(Loaded, StateDigitAloneKeepsTheStateWord)
{
	ASSERT_EQ(200u, load("p", "good", "0cold").status);
	EXPECT_STREQ("cold", qcl_named("p")->state);
	EXPECT_EQ(200u, qcl_cmd("qcl.state p 1").status);
	EXPECT_STREQ("warm", qcl_temp(qcl_named("p"))->name);
	EXPECT_STREQ("cold", qcl_named("p")->state);
	EXPECT_EQ(200u, qcl_cmd("qcl.state p 0auto").status);
	EXPECT_STREQ("auto", qcl_named("p")->state);
}

// The counterpart of a failing init: the program's own text is the message,
// the load is undone (DISCARD and directors gone) and nothing is counted.
TEST_F(Loaded, FailuresOfInitAndWarmUpCancelTheLoad)
{
	// Initialization runs for cold and warm loads alike, so fail_init fails with both digits. The
	// failing warm-up matters only with "1".
	struct row {
		const char	*variant;
		const char	*state;
		const char	*reply;
	} rows[] = {
		{ "fail_init", "1auto", "QCL \"p\" Failed initialization\n"
		  "Message:\n\tfixture init fails on purpose\n" },
		{ "fail_init", "0auto", "QCL \"p\" Failed initialization\n"
		  "Message:\n\tfixture init fails on purpose\n" },
		{ "fail_warm", "1auto", "QCL \"p\" Failed warmup\n"
		  "Message:\n\tfixture warm-up fails on purpose\n" },
	};

	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.variant) + " " + r.state);
		qcl_reply rep = load("p", r.variant, r.state);
		EXPECT_EQ(300u, rep.status);
		EXPECT_EQ(r.reply, rep.body);
		EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
		EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl));
		EXPECT_EQ(0u, qcl_counter(&QSC_main::n_qcl_avail));
		// Unloaded: the file opens again.
		EXPECT_EQ(200u, load("p", "good", "0auto").status);
		// Frees the name "p" for the next row.
		EXPECT_EQ(200u, qcl_cmd("qcl.discard p").status);
	}

	// A cold load of the failing warm-up never warms.
	EXPECT_EQ(200u, load("p", "fail_warm", "0auto").status);
	EXPECT_EQ("L", qcl_seq(qcl_named("p")));
}

// Events of a load that is undone, seen before the program goes away.
TEST_F(Loaded, CancelledLoadSendsDiscardToProgramAndDirector)
{
	// Walks through the steps of a load by hand instead of using the CLI, so that the program is
	// still open when its recorded events are read.
	struct qsb *msg = QSB_new_auto();
	struct qcl *qcl = QCL_Open(qcl_fixture_path("fail_warm").c_str(), msg);
	QSB_destroy(&msg);
	ASSERT_NE(nullptr, qcl);
	qcl->loaded_name = strdup("p");
	QTAILQ_INIT(&qcl->director_list);
	QTAILQ_INIT(&qcl->ref_list);
	// The lists, the name and this starting temperature must be in place before the first event is
	// sent.
	qcl_temp_set(qcl, QCL_TEMP_INIT);

	EXPECT_EQ(0, qcl_send_event(qcl, QCL_EVENT_LOAD, &msg));
	ASSERT_NE(nullptr, msg);
	// A successful LOAD still hands back a buffer, empty but owned by the caller. DISCARD further
	// down leaves msg NULL.
	EXPECT_EQ(0, QSB_len(msg));
	QSB_destroy(&msg);
	EXPECT_NE(0, qcl_set_state(qcl, "1auto", &msg));
	ASSERT_NE(nullptr, msg);
	EXPECT_STREQ("fixture warm-up fails on purpose\n", QSB_data(msg));
	QSB_destroy(&msg);
	EXPECT_EQ(QCL_TEMP_COLD, qcl_temp(qcl));
	// The word "auto" is not stored when the change of state fails, and the program ends up cold.
	EXPECT_STREQ("", qcl->state);

	EXPECT_EQ(0, qcl_send_event(qcl, QCL_EVENT_DISCARD, &msg));
	EXPECT_EQ(nullptr, msg);
	qcl_KillBackends(qcl);
	const struct qcl_fixture *f = qcl_counts(qcl);
	// W is the failed warm-up and C its cancellation, followed by D. The director has no w or c,
	// as it was never warmed, but still gets its d. This must be read before QCL_Close().
	EXPECT_EQ("LWCDdx", std::string(f->seq, f->nseq));
	EXPECT_EQ(1u, f->fini_runs);
	EXPECT_EQ(1u, f->dir_destroyed);
	free(qcl->loaded_name);
	QCL_Close(&qcl);
}

// By the time fini runs the discard can no longer be refused: the command answers 200 and the
// program goes away. The failure leaves two log records, the program's own text first and then the
// note that it had no effect.
TEST_F(Loaded, FailingFiniIsOnlyLogged)
{
	ASSERT_EQ(200u, load("p", "fini_fail", "0auto").status);
	EXPECT_EQ(200u, qcl_cmd("qcl.discard p").status);
	EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
	qsl_snap snap;
	std::vector<std::string> err = snap.get(0, SLT_QCL_Error);
	ASSERT_EQ(2u, err.size());
	EXPECT_EQ("fixture fini fails on purpose", err[0]);
	EXPECT_EQ("QRT_fail() from qcl_fini{} has no effect", err[1]);
}

/*--------------------------------------------------------------------
 * Holds and busy references.
 */

TEST_F(Loaded, WarmingWaitsForTheHolds)
{
	ASSERT_EQ(200u, load("p", "hold", "1auto").status);
	// This fixture takes both holds itself and keeps them in its holds array, from where they are
	// released below.
	EXPECT_EQ(2, qcl_named("p")->nrefs);
	qcl_reply r = qcl_cmd("qcl.state p 0auto");
	EXPECT_EQ(200u, r.status);
	EXPECT_STREQ("cooling", qcl_temp(qcl_named("p"))->name);
	r = qcl_cmd("qcl.state p 1warm");
	EXPECT_EQ(300u, r.status);
	// The refusal lists the description of each remaining hold, and the state word stays "auto"
	// instead of becoming "warm".
	EXPECT_EQ("Failed <qcl.state p warm>\nMessage:\n\t"
	    "QCL p is waiting for:\n\t- a\n\t- b", r.body);
	EXPECT_STREQ("auto", qcl_named("p")->state);

	// Once the holds are gone the poll before the next command cools it.
	struct qcl_fixture *f = qcl_counts(qcl_named("p"));
	QRT_QCL_Allow_Discard(&f->holds[0]);
	QRT_QCL_Allow_Discard(&f->holds[1]);
	EXPECT_EQ(0, qcl_named("p")->nrefs);
	EXPECT_EQ(200u, qcl_cmd("qcl.list").status);
	EXPECT_STREQ("cold", qcl_temp(qcl_named("p"))->name);
}

// A hold from QRT_QCL_Prevent_Cold() counts as a user in p->busy, unlike one against discard,
// which lets the program go on to cooling.
TEST_F(Loaded, HoldAgainstCoolingKeepsItBusy)
{
	ASSERT_EQ(200u, load("p", "good", "1auto").status);
	struct qcl *p = qcl_named("p");
	struct qcl *task = NULL;
	QCL_Update(&task, p);
	struct qrt_ctx ctx;
	QINIT_OBJ(&ctx, QRT_CTX_MAGIC);
	ctx.qcl = p;
	struct qclref *hold = QRT_QCL_Prevent_Cold(&ctx, NULL);
	// The hold was taken while the task still had its reference. The count of 1 that remains is
	// the hold's own.
	QCL_Rel(&task);
	EXPECT_EQ(1u, p->busy);

	EXPECT_EQ(200u, qcl_cmd("qcl.state p 0").status);
	EXPECT_STREQ("busy", qcl_temp(p)->name);
	// Any command polls first, and this poll must not cool the program while the hold exists.
	EXPECT_EQ(200u, qcl_cmd("qcl.list").status);
	EXPECT_STREQ("busy", qcl_temp(p)->name);
	QRT_QCL_Allow_Cold(&hold);
	EXPECT_EQ(nullptr, hold);
	EXPECT_EQ(0u, p->busy);
	EXPECT_TRUE(QTAILQ_EMPTY(&p->ref_list));
	EXPECT_EQ(200u, qcl_cmd("qcl.list").status);
	EXPECT_STREQ("cold", qcl_temp(p)->name);
	// One COLD, after the last user.
	EXPECT_EQ("LWwcC", qcl_seq(p));
}

// Follows one busy reference between a request (req) and the worker's cache slot (wpriv.qcl).
// Exactly one of the two owns it at a time, and p->busy shows whether a move kept, dropped or
// replaced it.
TEST_F(Loaded, BusyReferencesFollowTheActiveProgram)
{
	struct worker_priv wpriv;
	struct worker wrk;

	memset(&wpriv, 0, sizeof wpriv);
	wpriv.magic = WORKER_PRIV_MAGIC;
	memset(&wrk, 0, sizeof wrk);
	wrk.magic = WORKER_MAGIC;
	wrk.wpriv = &wpriv;

	ASSERT_EQ(200u, load("p1", "good", "1auto").status);
	use("p1");
	struct qcl *p1 = qcl_named("p1");

	// Two requests in a row on one thread: the second takes no lock.
	struct qcl *req = NULL;
	QCL_Refresh(&req);
	EXPECT_EQ(p1, req);
	EXPECT_EQ(1u, p1->busy);
	// Moves the reference into the worker: req becomes NULL and busy stays 1.
	QCL_Recache(&wrk, &req);
	EXPECT_EQ(nullptr, req);
	EXPECT_EQ(p1, wpriv.qcl);
	EXPECT_EQ(1u, p1->busy);
	uint64_t locks = __atomic_load_n(&lck_qcl->locks, __ATOMIC_RELAXED);
	// Takes the cached reference over for the next request. The slot is cleared so that the
	// reference does not have two owners.
	req = wpriv.qcl;
	wpriv.qcl = NULL;
	QCL_Refresh(&req);
	QCL_Recache(&wrk, &req);
	// The lock's own counter proves the claim: since the cached program is still the active one,
	// neither call took qcl_mtx.
	EXPECT_EQ(locks, __atomic_load_n(&lck_qcl->locks, __ATOMIC_RELAXED));
	EXPECT_EQ(p1, wpriv.qcl);

	// A new active program: the next request moves the reference.
	ASSERT_EQ(200u, load("p2", "fini_fail", "1auto").status);
	use("p2");
	struct qcl *p2 = qcl_named("p2");
	req = wpriv.qcl;
	wpriv.qcl = NULL;
	QCL_Refresh(&req);
	EXPECT_EQ(p2, req);
	// One QCL_Refresh() released the old program and took the new one: busy goes from 1 to 0 on p1
	// and from 0 to 1 on p2.
	EXPECT_EQ(0u, p1->busy);
	EXPECT_EQ(1u, p2->busy);

	// A reference to a program no longer active is released, not kept.
	use("p1");
	QCL_Recache(&wrk, &req);
	EXPECT_EQ(nullptr, req);
	EXPECT_EQ(nullptr, wpriv.qcl);
	EXPECT_EQ(0u, p2->busy);

	// A request on a label holds the labelled program, never the label.
	ASSERT_EQ(200u, qcl_cmd("qcl.label l1 p2").status);
	use("l1");
	QCL_Refresh(&req);
	EXPECT_EQ(p2, req);
	EXPECT_EQ(1u, p2->busy);
	EXPECT_EQ(0u, qcl_named("l1")->busy);
	QCL_Recache(&wrk, &req);
	// The active program is now the label, not p2 itself, so the reference is given back and not
	// kept in the worker.
	EXPECT_EQ(0u, p2->busy);
}

/*--------------------------------------------------------------------
 * Directors.
 */

// A director kind of the test's own: its events, in order.
struct test_dir {
	std::string	seen;
	unsigned	destroyed = 0;
};

static void
test_dir_event(QCL_BACKEND d, enum qcl_event_e ev)
{
	// Uses the event's number as an index, so it relies on the enum running load, warm, cold,
	// discard from 0. Warm is 1 and appends "w".
	static_cast<test_dir *>(d->priv)->seen += "lwcd"[ev];
}

static void
test_dir_destroy(QCL_BACKEND d)
{
	static_cast<test_dir *>(d->priv)->destroyed++;
}

// Filled by position, so the entries must keep the order of the struct's members. Only the event
// and destroy callbacks are set.
static const struct qdi_methods test_dir_methods = {
	QDI_METHODS_MAGIC, "test", NULL, NULL, NULL, NULL, NULL, NULL,
	test_dir_event, NULL, test_dir_destroy, NULL, NULL
};

// Adds a director through a CLI context. Returns NULL when it is refused; the reason is copied to
// *fail if the caller asks for it. td is stored as the director's private data and must outlive
// it.
static QCL_BACKEND
add_dir(struct qcl *qcl, test_dir *td, const char *name, std::string *fail)
{
	struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
	ctx->qcl = qcl;
	// The name goes through "%s" so that a percent sign in it would not be read as a format.
	QCL_BACKEND d = QRT_AddDirector(ctx, &test_dir_methods, td, "%s",
	    name);
	struct qsb *m = QCL_Rel_CliCtx(&ctx);
	if (fail != NULL)
		*fail = QSB_data(m);
	QSB_destroy(&m);
	return (d);
}

static int
count_dir(struct cli *cli, struct director *d, void *priv)
{
	(void)cli;
	*static_cast<std::string *>(priv) += std::string(d->qdir->cli_name) +
	    " ";
	// Returning 0 lets the walk continue to the next director.
	return (0);
}

TEST_F(Loaded, DirectorsOfAProgram)
{
	ASSERT_EQ(200u, load("boot", "good", "1auto").status);
	struct qcl *boot = qcl_named("boot");
	const struct qcl_fixture *f = qcl_counts(boot);
	ASSERT_NE(nullptr, f->be);
	EXPECT_STREQ("be1", f->be->qcl_name);
	EXPECT_STREQ("boot.be1", f->be->qdir->cli_name);
	EXPECT_EQ(f->be, QCL_DefaultDirector(boot));

	// Warm program: WARM before the call returns.
	test_dir b1, c1;
	QCL_BACKEND d1 = add_dir(boot, &b1, "b1", NULL);
	ASSERT_NE(nullptr, d1);
	EXPECT_STREQ("b1", d1->qcl_name);
	EXPECT_STREQ("boot.b1", d1->qdir->cli_name);
	EXPECT_EQ("w", b1.seen);
	QCL_BACKEND d2 = add_dir(boot, &c1, "c1", NULL);

	// Names that would break counter names are refused.
	for (const char *bad : { "b 1", "b\t1", "b\"1", "b\\1", "b\r", "\n" }) {
		std::string fail;
		test_dir x;
		EXPECT_EQ(nullptr, add_dir(boot, &x, bad, &fail));
		EXPECT_EQ("Invalid director name '" + std::string(bad) + "'\n",
		    fail);
	}

	// Assigning a director to the slot that holds it changes nothing.
	QCL_BACKEND slot = NULL;
	QRT_Assign_Backend(&slot, d1);
	// One reference comes from creating the director and one from the slot.
	EXPECT_EQ(2, d1->qdir->refcnt);
	QRT_Assign_Backend(&slot, d1);
	EXPECT_EQ(2, d1->qdir->refcnt);

	// Walks by pattern: the active program's, or with a dot everyone's.
	ASSERT_EQ(200u, load("other", "fail_warm", "0auto").status);
	use("boot");
	std::string seen;
	// Without a dot the pattern is matched against the names in the active program only, so
	// other.be1 is left out.
	EXPECT_EQ(2, QCL_IterDirector(NULL, "b*", count_dir, &seen));
	EXPECT_EQ("boot.be1 boot.b1 ", seen);
	seen.clear();
	EXPECT_EQ(1, QCL_IterDirector(NULL, "c*", count_dir, &seen));
	EXPECT_EQ("boot.c1 ", seen);
	seen.clear();
	EXPECT_EQ(3, QCL_IterDirector(NULL, NULL, count_dir, &seen));
	EXPECT_EQ("boot.be1 boot.b1 boot.c1 ", seen);
	seen.clear();
	// With a dot the program part is matched too, and cold programs such as "other" take part.
	// boot.c1 fails on the "b*".
	EXPECT_EQ(3, QCL_IterDirector(NULL, "*.b*", count_dir, &seen));
	EXPECT_EQ("boot.be1 boot.b1 other.be1 ", seen);

	// Deleted while a slot holds it: retired when the slot lets go.
	QRT_DelDirector(&d1);
	// The caller's pointer is cleared at once, but the slot's reference keeps the director alive,
	// so it has had no event yet.
	EXPECT_EQ(nullptr, d1);
	EXPECT_EQ("w", b1.seen);
	EXPECT_EQ(0u, b1.destroyed);
	QRT_Assign_Backend(&slot, NULL);
	EXPECT_EQ("wc", b1.seen);
	EXPECT_EQ(1u, b1.destroyed);

	// Cooling: none added, the list unchanged.
	QRT_DelDirector(&d2);
	// No slot holds this one, so it is retired within the call.
	EXPECT_EQ("wc", c1.seen);
	struct qcl_fixture *fx = qcl_counts(boot);
	struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
	ctx->qcl = boot;
	// This hold stops the program at cooling; without it, the state command below would take it
	// straight to cold.
	fx->holds[0] = QRT_QCL_Prevent_Discard(ctx, "x");
	struct qsb *m = QCL_Rel_CliCtx(&ctx);
	QSB_destroy(&m);
	Lck_Lock(&qcl_mtx);
	qcl_active_set(NULL);
	Lck_Unlock(&qcl_mtx);
	EXPECT_EQ(200u, qcl_cmd("qcl.state boot 0").status);
	EXPECT_STREQ("cooling", qcl_temp(boot)->name);
	test_dir late;
	EXPECT_EQ(nullptr, add_dir(boot, &late, "late", NULL));
	EXPECT_EQ(f->be, QTAILQ_FIRST(&boot->director_list)->dir);
	// b1 and c1 were deleted and "late" was refused, which leaves be1 as the only entry.
	EXPECT_EQ(nullptr, QTAILQ_NEXT(QTAILQ_FIRST(&boot->director_list),
	    list));
	EXPECT_EQ("", late.seen);
	// Lets the program reach cold, so that TearDown() can unload it.
	QRT_QCL_Allow_Discard(&fx->holds[0]);
}

TEST_F(Loaded, LookupOnlyFromInitAndFini)
{
	ASSERT_EQ(200u, load("p", "good", "0auto").status);
	struct qrt_ctx *ctx = QCL_Get_CliCtx(1);
	ctx->qcl = qcl_named("p");
	// The lookup depends on the method being run, and a CLI context is not in one by itself, so it
	// is set by hand.
	ctx->method = QCL_MET_INIT;
	QCL_BACKEND d = QRT_LookupDirector(ctx, "be1");
	EXPECT_EQ(qcl_counts(qcl_named("p"))->be, d);
	// The whole name has to match; a prefix is not enough.
	EXPECT_EQ(nullptr, QRT_LookupDirector(ctx, "be"));
	struct qsb *m = QCL_Rel_CliCtx(&ctx);
	QSB_destroy(&m);
}

/*--------------------------------------------------------------------
 * Panic dump.
 */

TEST(LoadedPanic, ProgramWithTwoSourcesAndTwoInstances)
{
	static const char *names[] = { "main.qcl", "inc.qcl" };
	static const char *bodies[] = { "a", "b" };
	// Made-up addresses: the dump prints them but must not follow them.
	void *obj1 = reinterpret_cast<void *>(0x1234);
	void *obj2 = reinterpret_cast<void *>(0xabcd);
	// Each entry points to the variable holding the instance, and the dump shows that variable's
	// value. The NULL entry ends the table.
	const struct qpi_ii ii[] = {
		{ &obj1, "o1" }, { &obj2, "o2" }, { NULL, NULL }
	};
	struct QCL_conf conf;
	struct qcl qcl;

	memset(&conf, 0, sizeof conf);
	conf.magic = QCL_CONF_MAGIC;
	conf.syntax = 41;
	conf.nsrc = 2;
	conf.srcname = names;
	conf.srcbody = bodies;
	conf.instance_info = ii;
	QINIT_OBJ(&qcl, QCL_MAGIC);
	qcl.conf = &conf;
	qcl.loaded_name = const_cast<char *>("boot");
	qcl.busy = 3;
	strcpy(qcl.state, "auto");
	qcl.temp = QCL_TEMP_WARM;

	struct qsb *sb = QSB_new_auto();
	QCL_Panic(sb, "qcl", &qcl);
	QSB_finish(sb);
	char want[1024];
	// The pointers are formatted with %p here as well, so the expected text follows the platform's
	// own way of writing them.
	snprintf(want, sizeof want,
	    "qcl[qcl] = %p {\n"
	    "  name = \"boot\",\n"
	    "  busy = 3,\n"
	    "  discard = 0,\n"
	    "  state = auto,\n"
	    "  temp = warm,\n"
	    "  conf = %p {\n"
	    "    syntax = \"41\",\n"
	    "    srcname = {\n"
	    "      [0] = \"main.qcl\",\n"
	    "      [1] = \"inc.qcl\",\n"
	    "    },\n"
	    "    instances = {\n"
	    "      \"o1\" = %p,\n"
	    "      \"o2\" = %p,\n"
	    "    },\n"
	    "  },\n"
	    "},\n", (void *)&qcl, (void *)&conf, obj1, obj2);
	EXPECT_STREQ(want, QSB_data(sb));

	// A missing program is one line.
	QSB_clear(sb);
	QCL_Panic(sb, "qcl0", NULL);
	QSB_finish(sb);
	EXPECT_STREQ("qcl[qcl0] = NULL\n", QSB_data(sb));
	QSB_destroy(&sb);
}

} // namespace
