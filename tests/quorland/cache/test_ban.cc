// The ban list: evaluation against a stored object and a request, the
// check at lookup (with a ban committed or the core moved while it runs),
// the CLI's ban and ban.list, lookups racing the lurker, and regular
// expressions that outlive their builder or hit the engine's limits.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "qcls.h"
#include "qre.h"

#include "ban_fixture.h"
#include "qwcli.h"

namespace {

// How many OBJ_EV_BAN events each core got.
struct ban_events {
	// The callback runs on whichever thread raises the event. In the race test both the test's
	// lookups and the lurker thread can move cores, so the list is locked on append and on count.
	pthread_mutex_t			mtx = PTHREAD_MUTEX_INITIALIZER;
	std::vector<struct objcore *>	ocs;
	uintptr_t			handle;

	ban_events() {
		// The address of this object is the callback's private pointer, so an instance must stay
		// where it was built while it is subscribed.
		handle = ObjSubscribeEvents(cb, this, OBJ_EV_BAN);
	}
	// The destructor body runs before the members are destroyed, so the subscription ends while
	// the vector and the mutex still exist.
	~ban_events() {
		ObjUnsubscribeEvents(&handle);
	}
	static void cb(struct worker *, void *priv, struct objcore *oc,
	    unsigned events) {
		auto *e = static_cast<ban_events *>(priv);

		QCHECK(events == OBJ_EV_BAN);
		pthread_mutex_lock(&e->mtx);
		e->ocs.push_back(oc);
		pthread_mutex_unlock(&e->mtx);
	}
	// Compares addresses and never follows them, so asking about a freed core is harmless, but a
	// new core at a reused address would inherit the old one's events.
	unsigned count(const struct objcore *oc) {
		unsigned n = 0;

		pthread_mutex_lock(&mtx);
		for (auto *x : ocs)
			n += x == oc;
		pthread_mutex_unlock(&mtx);
		return (n);
	}
};

class BanList : public ::testing::Test {
protected:
	// Members are initialised in this order, so ban_env() has run before the worker is made and
	// the events are subscribed.
	struct stevedore *stv = ban_env();
	hsh_wrk w;
	ban_events ev;

	void SetUp() override {
		// A regex test runs under the program's limits, as in the
		// daemon (their defaults).
		qsl_test_params.qre_limits.match = 10000;
		qsl_test_params.qre_limits.depth = 20;
		ban_settle(w.wrk);
	}
	// Runs also after a failed ASSERT has left a test early, so neither a hook nor the JIT switch
	// leaks into the next test.
	void TearDown() override {
		ban_check_hook = nullptr;
		qsl_test_params.pcre2_jit_compilation = 0;
	}
	void drop(struct objcore **ocp) {
		ban_drop(w.wrk, ocp);
	}
};

/*--------------------------------------------------------------------
 * Evaluation.
 */

TEST_F(BanList, Evaluate)
{
	double now = QTIM_real();
	ban_req r(w.wrk, 10, now, "/abc");
	// Made 100 s ago with a ttl of 7200 s, a grace of 10 s and no keep. The ttl rows below rest on
	// this: 7200 - 100 = 7100 s left, which is above 1h (3600) but below 2h (7200).
	struct objcore *oc = ban_obj(w.wrk, r.req, stv, 200,
	    {"X-A: 1", "Content-Type: text/html"}, 11, now - 100, 7200, 10,
	    0);
	struct row {
		std::vector<std::string> ban;
		const char	*url;
		std::vector<std::string> hdrs;
		int		match;
		// How many tests ran before the answer was known. Evaluation stops at the first test that
		// fails: "/b" fails the url test and counts 1, while "/abc" passes it and goes on to the
		// status, which counts 2.
		unsigned	tests;
	} rows[] = {
		{ {"req.url", "~", "^/a", "&&", "obj.status", "==", "200"},
		  "/abc", {}, 1, 2 },
		{ {"req.url", "~", "^/a", "&&", "obj.status", "==", "200"},
		  "/b", {}, 0, 1 },
		{ {"req.url", "==", "/abc", "&&", "req.url", "!=", "/abc"},
		  "/abc", {}, 0, 2 },
		// An absent header differs from anything, and matches no
		// expression either way.
		{ {"req.http.X", "!=", "y"}, "/", {}, 1, 1 },
		{ {"req.http.X", "!~", "y"}, "/", {}, 0, 1 },
		{ {"req.http.X", "~", "y"}, "/", {}, 0, 1 },
		{ {"req.http.X", "==", "y"}, "/", {"X: y"}, 1, 1 },
		{ {"req.http.X", "!~", "^z"}, "/", {"X: y"}, 1, 1 },
		{ {"req.http.x", "==", "y"}, "/", {"X: y"}, 1, 1 },
		{ {"obj.status", "==", "200"}, "/", {}, 1, 1 },
		{ {"obj.status", "!=", "200"}, "/", {}, 0, 1 },
		{ {"obj.status", "~", "^2"}, "/", {}, 1, 1 },
		{ {"obj.status", "==", "20"}, "/", {}, 0, 1 },
		{ {"obj.http.X-A", "==", "1"}, "/", {}, 1, 1 },
		{ {"obj.http.X-A", "!=", "1"}, "/", {}, 0, 1 },
		{ {"obj.http.Content-Type", "~", "html$"}, "/", {}, 1, 1 },
		{ {"obj.http.Missing", "!=", "x"}, "/", {}, 1, 1 },
		{ {"obj.http.Missing", "==", "x"}, "/", {}, 0, 1 },
		{ {"obj.http.Missing", "~", "."}, "/", {}, 0, 1 },
		{ {"obj.http.Missing", "!~", "."}, "/", {}, 0, 1 },
		// Time left at the ban's time: about 7100 s.
		{ {"obj.ttl", ">", "1h"}, "/", {}, 1, 1 },
		{ {"obj.ttl", ">", "2h"}, "/", {}, 0, 1 },
		{ {"obj.ttl", "<=", "2h"}, "/", {}, 1, 1 },
		// Age at the ban's time: about 100 s.
		{ {"obj.age", ">", "1m"}, "/", {}, 1, 1 },
		{ {"obj.age", ">=", "1h"}, "/", {}, 0, 1 },
		{ {"obj.age", "<", "1h"}, "/", {}, 1, 1 },
		{ {"obj.grace", "==", "10s"}, "/", {}, 1, 1 },
		{ {"obj.grace", "!=", "10s"}, "/", {}, 0, 1 },
		{ {"obj.keep", "<=", "0s"}, "/", {}, 1, 1 },
		{ {"obj.keep", ">", "0s"}, "/", {}, 0, 1 },
	};
	for (const row &x : rows) {
		SCOPED_TRACE(x.ban[0] + " " + x.ban[1] + " " + x.ban[2] +
		    " on " + x.url);
		// A fresh request for each row, so the error log checked at the end holds nothing from an
		// earlier row.
		ban_req q(w.wrk, 10, now, x.url, x.hdrs);
		// The ban really joins the list. The first two rows have the same text, and a duplicate
		// can complete the older ban, but each row evaluates its own newest ban before the next
		// one is added.
		struct ban *b = ban_must(x.ban);
		unsigned tests = 0;
		// The length of the tests is passed apart from the record, because completing a ban cuts
		// the record's own length field down to its 16-byte head.
		EXPECT_EQ(x.match, ban_evaluate(w.wrk, b->spec, b->tests_len,
		    oc, q.req->http, &tests, q.req->qsl));
		EXPECT_EQ(x.tests, tests);
		EXPECT_TRUE(q.log(SLT_Error).empty());
	}
	drop(&oc);
}

// A pattern from outside that runs into the engine's match limit: the
// test does not match, either way, and the request's log says why.
TEST_F(BanList, RegexMatchErrorDoesNotMatch)
{
	double now = QTIM_real();
	// A run of 40 letters splits into pieces of one and two in 165580141 ways, and the closing "!"
	// makes each of them fail at the "$". A backtracking matcher therefore runs into the limits
	// long before it can answer "no match".
	std::string url = "/" + std::string(40, 'a') + "!";
	ban_req r(w.wrk, 20, now, url.c_str());
	struct objcore *oc = ban_obj(w.wrk, r.req, stv, 200, {}, 21);

	for (const char *op : { "~", "!~" }) {
		SCOPED_TRACE(op);
		struct ban *b = ban_must({"req.url", op, "^/(a|aa)+$"});
		struct ban_test bt;
		// The tests start right behind the fixed head. Decoding the first one gives the stored
		// form of the expression, the same bytes the evaluation uses.
		const uint8_t *p = b->spec + BANS_HEAD_LEN;
		ban_iter(&p, &bt);
		// What the engine says under the limits a ban test runs with.
		struct qre_limits lim = qsl_test_params.qre_limits;
		// The error code depends on which limit is reached first, so it is taken from the engine
		// here and not written down as a constant.
		int rv = QRE_match(static_cast<const qre_t *>(bt.arg2_spec),
		    url.c_str(), url.size(), 0, &lim);
		// A match is above this value and an ordinary "no match" is equal to it. Only something
		// lower is an engine error, and without one the checks below would prove nothing.
		ASSERT_LT(rv, QRE_ERROR_NOMATCH);

		unsigned tests = 0;
		// Rewinds the request's log, so the second operator's round sees its own record only.
		r.req->qsl->wlp = r.req->qsl->wlb;
		EXPECT_EQ(0, ban_evaluate(w.wrk, b->spec, b->tests_len, oc,
		    r.req->http, &tests, r.req->qsl));
		EXPECT_EQ((std::vector<std::string>{
		    "ban: regex match error " + std::to_string(rv)}),
		    r.log(SLT_Error));
	}
	drop(&oc);
}

// The builder's expression is interpreted code in the ban record: a
// JIT'd one would point at code freed with the builder.
TEST_F(BanList, RegexOutlivesItsBuilderWithJitOn)
{
	// Must be set before the ban is built, since the expression is compiled while the test is
	// added.
	qsl_test_params.pcre2_jit_compilation = 1;
	double now = QTIM_real();
	ban_req r(w.wrk, 30, now, "/jitit");
	struct objcore *oc = ban_obj(w.wrk, r.req, stv, 200, {}, 31);
	struct ban *b = ban_must({"req.url", "~", "^/j(it)+$"});
	unsigned tests = 0;

	EXPECT_EQ(1, ban_evaluate(w.wrk, b->spec, b->tests_len, oc,
	    r.req->http, &tests, r.req->qsl));
	// The same ban and request again with another url: "/jitit" has "it" twice and matches, "/jx"
	// lacks the one "it" the pattern demands.
	r.url("/jx");
	EXPECT_EQ(0, ban_evaluate(w.wrk, b->spec, b->tests_len, oc,
	    r.req->http, &tests, r.req->qsl));
	drop(&oc);
}

/*--------------------------------------------------------------------
 * At lookup.
 */

TEST_F(BanList, LookupBansOrMovesUp)
{
	double now = QTIM_real();
	ban_req r1(w.wrk, 40, now, "/other");
	ban_req r2(w.wrk, 41, now, "/news/today");
	struct objcore *o1 = ban_obj(w.wrk, r1.req, stv, 200, {}, 401);
	struct objcore *o2 = ban_obj(w.wrk, r2.req, stv, 200, {}, 402);
	struct objcore *oc, *boc;
	// The counters are global and carry over from other tests, so the checks compare against this
	// copy.
	struct QSC_main c0 = *QSC_C_main;

	struct ban *b = ban_must({"req.url", "~", "^/news", "&&",
	    "obj.status", "==", "200"});
	// The object was stored before the ban was added, so it must sit on an older one, or the
	// lookup would have nothing to test.
	ASSERT_NE(b, o1->ban);

	// Not banned: a hit, moved onto the newest ban.
	EXPECT_EQ(HSH_HIT, HSH_Lookup(r1.req, &oc, &boc));
	EXPECT_EQ(o1, oc);
	EXPECT_EQ(b, o1->ban);
	EXPECT_EQ(1u, ev.count(o1));
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	// On the newest already: nothing tested.
	EXPECT_EQ(HSH_HIT, HSH_Lookup(r1.req, &oc, &boc));
	(void)HSH_DerefObjCore(w.wrk, &oc, 0);
	// Two lookups but one ban tested: the first lookup moved the core onto b, which left the
	// second with no newer ban to look at.
	EXPECT_EQ(c0.bans_tested + 1, QSC_C_main->bans_tested);

	// Banned: a miss, the version dying, the lookup's log says so.
	EXPECT_EQ(HSH_MISS, HSH_Lookup(r2.req, &oc, &boc));
	EXPECT_EQ(nullptr, oc);
	(void)HSH_DerefObjCore(w.wrk, &boc, 0);
	EXPECT_TRUE(oc_flags(o2) & OC_F_DYING);
	EXPECT_EQ((std::vector<std::string>{"402 banned lookup"}),
	    r2.log(SLT_ExpBan));
	// A killed core is not moved to another ban, so it raises no event.
	EXPECT_EQ(0u, ev.count(o2));
	EXPECT_EQ(c0.bans_tested + 2, QSC_C_main->bans_tested);
	// The url test fails for "/other" after 1 test, while "/news/today" passes it and goes on to
	// the status, which makes 2 more: 3 in all.
	EXPECT_EQ(c0.bans_tests_tested + 3, QSC_C_main->bans_tests_tested);
	EXPECT_EQ(c0.bans_obj_killed + 1, QSC_C_main->bans_obj_killed);
	drop(&o1);
	drop(&o2);
}

// What happens between the check's first look at the list and its end:
// a ban committed meanwhile is not skipped, and a core the lurker moved
// meanwhile only ever goes up.
struct hook_case {
	const char	*name;
	// The core's ban b, a ban bm above it and the newest b0 when the
	// check starts; the hook may commit more.
	void		(*hook)(struct objcore *oc);
	int		second_hit;	// the lookup after
	int		events;		// OBJ_EV_BAN from the first lookup
	int		on;		// where the core ends: 0 b0, 2 b2
};

// The hooks are lambdas without captures, as a plain function pointer needs, so they share bans
// with the test through these globals.
struct ban *hook_bm, *hook_b0, *hook_b2;

// Each case puts an object on ban b, adds two bans that do not match it, and lets the hook change
// the list in the middle of the first lookup. A second lookup without the hook then shows whether
// the core was left on the right ban.
TEST_F(BanList, LookupWhileTheListChanges)
{
	static const hook_case cases[] = {
		{ "a matching ban committed", [](struct objcore *) {
			// This ban matches the object but comes after the check began. The core must stop at
			// b0: if it were put on b2, the next lookup would take b2 as tested and wrongly hit.
			hook_b2 = ban_must({"obj.status", "==", "200"});
		  }, 0, 1, 0 },
		{ "moved above by the lurker", [](struct objcore *oc) {
			// The core is now above the ban the check will finish with. Putting it back on b0
			// would undo the move, so the lookup leaves it and raises no event.
			hook_b2 = ban_must({"obj.status", "==", "999"});
			Lck_Lock(&ban_mtx);
			ban_move_core(oc, hook_b2);
			Lck_Unlock(&ban_mtx);
		  }, 1, 0, 2 },
		{ "moved up below the newest", [](struct objcore *oc) {
			// No new ban in this case. The core is moved only part of the way, to bm, and the
			// lookup still has to take it on to b0.
			hook_b2 = nullptr;
			Lck_Lock(&ban_mtx);
			ban_move_core(oc, hook_bm);
			Lck_Unlock(&ban_mtx);
		  }, 1, 1, 0 },
	};
	unsigned d = 50;
	for (const hook_case &c : cases) {
		SCOPED_TRACE(c.name);
		// A freed core's address comes back.
		ev.ocs.clear();
		double now = QTIM_real();
		ban_req r(w.wrk, d, now, "/h");
		struct objcore *o = ban_obj(w.wrk, r.req, stv, 200, {}, d);
		struct objcore *oc, *boc;
		d++;
		struct ban *b = o->ban;
		// Neither 998 nor 997 equals the object's status 200, so only a ban from the hook can kill
		// it.
		hook_bm = ban_must({"obj.status", "==", "998"});
		hook_b0 = ban_must({"obj.status", "==", "997"});

		ban_check_hook = c.hook;
		EXPECT_EQ(HSH_HIT, HSH_Lookup(r.req, &oc, &boc));
		// Cleared before the second lookup, or the hook would change the list once more.
		ban_check_hook = nullptr;
		(void)HSH_DerefObjCore(w.wrk, &oc, 0);
		EXPECT_EQ(c.on == 0 ? hook_b0 : hook_b2, o->ban);
		EXPECT_EQ((unsigned)c.events, ev.count(o));
		// Every reference follows the core.
		Lck_Lock(&ban_mtx);
		// The test's object was the only core on b. With its references at 0, 0 and 1, none was
		// left behind on a ban it passed and none was counted twice.
		EXPECT_EQ(0, ban_refs(b));
		EXPECT_EQ(0, ban_refs(hook_bm));
		EXPECT_EQ(1, ban_refs(o->ban));
		Lck_Unlock(&ban_mtx);

		int hit = HSH_Lookup(r.req, &oc, &boc) == HSH_HIT;
		EXPECT_EQ(c.second_hit, hit);
		// A hit hands back a reference in oc, a miss a new busy core in boc. Whichever was
		// returned has to be released.
		if (hit) {
			(void)HSH_DerefObjCore(w.wrk, &oc, 0);
		} else {
			(void)HSH_DerefObjCore(w.wrk, &boc, 0);
			// The number was advanced after the object was made, so d - 1 is this object's.
			EXPECT_EQ((std::vector<std::string>{
			    std::to_string(d - 1) + " banned lookup"}),
			    r.log(SLT_ExpBan));
		}
		drop(&o);
	}
}

// Lookups test bans while the lurker completes them, which shortens their
// length field: none of these bans matches, so nothing may die.
TEST_F(BanList, LookupsRaceTheLurker)
{
	const unsigned nobj = 40, rounds = 30;
	double now = QTIM_real();
	std::vector<std::unique_ptr<ban_req>> reqs;
	std::vector<struct objcore *> ocs;
	struct QSC_main c0 = *QSC_C_main;

	for (unsigned u = 0; u < nobj; u++) {
		reqs.push_back(std::make_unique<ban_req>(w.wrk, 100 + u, now,
		    "/race"));
		ocs.push_back(ban_obj(w.wrk, reqs.back()->req, stv, 200, {},
		    100 + u));
	}
	for (unsigned n = 0; n < rounds; n++) {
		// The objects have status 200, so 900 to 902 cannot match. Both tests look at object
		// fields only, which lets the lurker complete these bans; a test on the request would
		// leave them to the lookups.
		for (unsigned k = 0; k < 3; k++)
			(void)ban_must({"obj.status", "==",
			    std::to_string(900 + k), "&&", "obj.http.X",
			    "!=", "y"});
		// The thread makes its own worker, because w is in use by the lookups below at the same
		// time.
		std::thread lurker([] {
			hsh_wrk lw;

			(void)ban_lurker_work(lw.wrk, lw.wrk->qsl);
		});
		for (unsigned u = 0; u < nobj; u++) {
			struct objcore *oc, *boc;

			ASSERT_EQ(HSH_HIT, HSH_Lookup(reqs[u]->req, &oc,
			    &boc));
			(void)HSH_DerefObjCore(w.wrk, &oc, 0);
		}
		// Joined in each round, so there is one lurker at a time and the next bans are added with
		// none running.
		lurker.join();
	}
	Lck_Lock(&ban_mtx);
	EXPECT_EQ(c0.bans_obj_killed, QSC_C_main->bans_obj_killed);
	EXPECT_EQ(c0.bans_lurker_obj_killed,
	    QSC_C_main->bans_lurker_obj_killed);
	Lck_Unlock(&ban_mtx);
	for (auto *oc : ocs) {
		EXPECT_FALSE(oc_flags(oc) & OC_F_DYING);
		drop(&oc);
	}
}

/*--------------------------------------------------------------------
 * The CLI.
 */

struct cli_reply {
	unsigned	status;
	std::string	body;
};

// Runs commands through a CLI server on a socket pair: the test writes to and reads from fd[0],
// the server is given fd[1]. There is no second thread, so run() itself polls the server between
// sending and reading.
class BanCli : public BanList {
protected:
	struct QCLS	*cs = nullptr;
	struct cli	*cli = nullptr;
	int		fd[2] = { -1, -1 };

	void SetUp() override {
		// Passed by address, so it is static and outlives the call.
		static volatile unsigned limit = 65536;

		BanList::SetUp();
		cs = QCLS_New(NULL);
		QCLS_SetLimit(cs, &limit);
		CLI_AttachKept(cs);
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
		cli = QCLS_AddFd(cs, fd[1], fd[1], NULL, NULL);
		// Raises the session's level directly, as no authentication exchange takes place here.
		cli->auth = 255;
	}
	void TearDown() override {
		// The listing tests switch this flag on, and it would change the output of later ones.
		hsh_debug(DBG_LURKER, false);
		// Detached before the server is destroyed, so the CLI code is not left with a pointer to
		// it.
		CLI_AttachKept(NULL);
		QCLS_Destroy(&cs);
		close(fd[0]);
		BanList::TearDown();
	}
	cli_reply run(const std::string &cmd) {
		std::string line = cmd + "\n";
		unsigned st = 0;
		char *p = nullptr;

		QCHECK(write(fd[0], line.data(), line.size()) ==
		    (ssize_t)line.size());
		(void)QCLS_Poll(cs, cli, 1000);
		// The result text is allocated by the reader and freed below after it has been copied. A
		// reply without text becomes an empty string.
		QCHECK(QCLI_ReadResult(fd[0], &st, &p, 60.0) == 0);
		cli_reply r{ st, p != nullptr ? p : "" };
		free(p);
		return (r);
	}
	// Cuts the result at 511 characters, so long expected texts are put together from several
	// calls.
	static std::string fmt(const char *f, ...)
	    __attribute__((__format__(__printf__, 1, 2))) {
		char buf[512];
		va_list ap;

		va_start(ap, f);
		vsnprintf(buf, sizeof buf, f, ap);
		va_end(ap);
		return (buf);
	}
};

TEST_F(BanCli, BanArguments)
{
	// One character more than the longest header name the builder accepts, which is 126.
	std::string h127(127, 'h');
	struct row {
		std::string	cmd;
		unsigned	status;
		std::string	body;
	} rows[] = {
		{ "ban req.url ~ ^/ok", 200, "" },
		{ "ban req.url ~ ^/a && obj.status == 200", 200, "" },
		{ "ban a b", 104, "" },
		{ "ban a b c d", 106, "Wrong number of arguments" },
		{ "ban a == b || c == d", 106, "Found \"||\" expected &&" },
		{ "ban obj.ttl ~ 1h", 106,
		  "expected conditional (==, !=, >, >=, < or <=) got \"~\"" },
		{ "ban req.http." + h127 + " == x", 106,
		  "Header name too long: \"req.http." + h127 + "\"" },
		{ "ban req.url == a && nope == b", 106,
		  "Unknown or unsupported field \"nope\"" },
		{ "ban obj.ttl > 999999999999999y", 106,
		  "Duration out of range: \"999999999999999y\"" },
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.cmd);
		uint64_t added = ban_counter(&QSC_C_main->bans_added);
		cli_reply x = run(r.cmd);
		EXPECT_EQ(r.status, x.status);
		// With too few arguments the reply has status 104, and its text is not compared.
		if (r.status != 104) {
			EXPECT_EQ(r.body, x.body);
		}
		// A refused command adds nothing, even when its first test was valid, as in "req.url == a
		// && nope == b".
		EXPECT_EQ(added + (r.status == 200 ? 1 : 0),
		    ban_counter(&QSC_C_main->bans_added));
	}
}

TEST_F(BanCli, ListText)
{
	struct ban *b0 = ban_start_load();
	double now = QTIM_real();
	ban_req r(w.wrk, 60, now, "/l");
	struct objcore *oc = ban_obj(w.wrk, r.req, stv, 200, {}, 61);
	// The listing must show one reference on the oldest ban, so the object has to be on b0 and not
	// on a later one.
	ASSERT_EQ(b0, oc->ban);
	struct ban *b1 = ban_must({"obj.keep", ">", "1.5s"});
	struct ban *b2 = ban_must({"req.url", "~", "^/len", "&&",
	    "req.http.X-Y", "!=", "a\"b"});

	cli_reply x = run("ban.list");
	EXPECT_EQ(200u, x.status);
	// Newest first: time, references, "C" when completed, then the tests. A completed ban has no
	// tests to show, and a duration is printed in normal form, so 1.5s becomes 1.500s.
	EXPECT_EQ("Present bans:\n" +
	    fmt("%10.6f     0 -  req.url ~ ^/len && req.http.X-Y != a\"b\n",
	    ban_time(b2->spec)) +
	    fmt("%10.6f     0 -  obj.keep > 1.500s\n", ban_time(b1->spec)) +
	    fmt("%10.6f     1 C  \n", ban_time(b0->spec)), x.body);

	hsh_debug(DBG_LURKER, true);
	x = run("ban.list");
	EXPECT_EQ(200u, x.status);
	// With the debug flag on, a ban also shows whether it tests the request or the object, its
	// address, and the cores on it. The flags of b0 come from whatever ban was made earlier, so
	// they are read and not assumed.
	EXPECT_EQ("Present bans:\n" +
	    fmt("%10.6f     0 -R- %p   req.url ~ ^/len && "
	    "req.http.X-Y != a\"b\n", ban_time(b2->spec), b2) +
	    fmt("%10.6f     0 --O %p   obj.keep > 1.500s\n",
	    ban_time(b1->spec), b1) +
	    fmt("%10.6f     1 C%s%s %p   \n", ban_time(b0->spec),
	    b0->flags & BAN_F_REQ ? "R" : "-",
	    b0->flags & BAN_F_OBJ ? "O" : "-", b0) +
	    fmt("  oc = %p\n", oc), x.body);
	drop(&oc);
}

TEST_F(BanCli, ListJson)
{
	struct ban *b0 = ban_start_load();
	double now = QTIM_real();
	ban_req r(w.wrk, 70, now, "/j");
	struct objcore *oc = ban_obj(w.wrk, r.req, stv, 200, {}, 71);
	struct ban *b1 = ban_must({"obj.status", "==", "404"});
	// The quote and the backslash both need escaping in JSON, so a listing that copied them raw
	// would fail to parse or come back changed.
	struct ban *b2 = ban_must({"req.http.X", "~", "a\"b\\.c"});

	for (bool lurker : { false, true }) {
		SCOPED_TRACE(lurker);
		hsh_debug(DBG_LURKER, lurker);
		cli_reply x = run("ban.list -j");
		ASSERT_EQ(200u, x.status);
		std::string path = qsl_test_dir + "/bans.json";
		// The temporary stream is closed at the end of this statement, so the whole file is
		// written before Python opens it.
		std::ofstream(path) << x.body;
		// The script stands in single quotes for the shell and so must not contain one itself.
		// Error output is merged in, which puts a failed assertion's message into the compared
		// text.
		std::string cmd = "python3 -c '"
		    "import json, sys\n"
		    "d = json.load(open(sys.argv[1]))\n"
		    "assert d[0] == 2 and d[1] == [\"ban.list\", \"-j\"], d\n"
		    "assert isinstance(d[2], float)\n"
		    "for b in d[3:]:\n"
		    "  print(\"%.6f\" % b[\"time\"], b[\"refs\"], "
		    "b[\"completed\"], repr(b[\"spec\"]), "
		    "b.get(\"req_tests\"), b.get(\"obj_tests\"), "
		    "b.get(\"pointer\"), b.get(\"objcores\"))\n"
		    "' " + path + " 2>&1";
		std::string out;
		char buf[512];
		FILE *f = popen(cmd.c_str(), "r");
		ASSERT_NE(nullptr, f);
		while (fgets(buf, sizeof buf, f) != NULL)
			out += buf;
		// Python exits with a non-zero status when the JSON does not parse or an assertion fails.
		EXPECT_EQ(0, pclose(f));
		std::string want;
		// Without the debug flag the last four keys are absent and print as None. Python's repr
		// doubles the backslash, which is why the expected text holds two of them.
		if (!lurker)
			want = fmt("%.6f 0 False 'req.http.X ~ a\"b\\\\.c' None "
			    "None None None\n", ban_time(b2->spec)) +
			    fmt("%.6f 0 False 'obj.status == 404' None None "
			    "None None\n", ban_time(b1->spec)) +
			    fmt("%.6f 1 True '' None None None None\n",
			    ban_time(b0->spec));
		else
			want = fmt("%.6f 0 False 'req.http.X ~ a\"b\\\\.c' True "
			    "False %p []\n", ban_time(b2->spec), b2) +
			    fmt("%.6f 0 False 'obj.status == 404' False True "
			    "%p []\n", ban_time(b1->spec), b1) +
			    fmt("%.6f 1 True '' %s %s %p ['%p']\n",
			    ban_time(b0->spec),
			    b0->flags & BAN_F_REQ ? "True" : "False",
			    b0->flags & BAN_F_OBJ ? "True" : "False", b0, oc);
		EXPECT_EQ(want, out);
	}
	drop(&oc);
}

}  // namespace
