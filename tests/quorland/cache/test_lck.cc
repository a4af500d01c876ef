// Counted locks: class counters as other programs read them, the witness
// trace in the shared log, condition waits, misuse; and per-thread state.
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qlck.h"
#include "qmgt.h"
#include "qsc.h"
#include "qsl.h"
#include "qthr.h"
#include "qtim.h"
#include "support/qsl_env.h"

// Runs once before the first test, so the tests can use shared classes such as lck_cli without any
// setup of their own. A death test child that starts the program again passes through here too.
class LckEnv : public ::testing::Environment {
public:
	void SetUp() override {
		THR_InitKeys();
		qsl_test_init();
		LCK_Init();
	}
};
// Registered during static initialisation, ahead of the test run. The framework owns the object
// and deletes it, so nothing here may free it.
static auto *lck_env = ::testing::AddGlobalTestEnvironment(new LckEnv);

// Bits are numbered from the high end of each byte: bit 10 is in byte 10 >> 3 = 1 under mask 0x80
// >> 2 = 0x20. The load and the store are separate steps, so only one thread at a time may change
// bits.
static void
set_dbg(unsigned bit, bool on)
{
	uint8_t *p = &qsl_test_params.debug_bits[bit >> 3];
	uint8_t m = (uint8_t)(0x80U >> (bit & 7));
	uint8_t v = __atomic_load_n(p, __ATOMIC_RELAXED);

	__atomic_store_n(p, on ? (uint8_t)(v | m) : (uint8_t)(v & ~m),
	    __ATOMIC_RELAXED);
}

// Clears the bits on leaving the scope, also when an ASSERT returns early, so that no debug
// setting leaks into the next test.
struct DbgOff {
	~DbgOff() { set_dbg(DBG_WITNESS, false); set_dbg(DBG_LCK, false); }
};

// Counters as the test-side reader finds them in the segment files.
static std::map<std::string, uint64_t>
read_counters(void)
{
	std::string cmd = "python3 '" QUORLAN_SOURCE_DIR
	    "/tests/support/qsm_reader.py' counters '" + qsl_test_dir + "'";
	std::map<std::string, uint64_t> m;
	char name[256];
	unsigned long long v;
	FILE *f = popen(cmd.c_str(), "r");

	if (f == NULL)
		abort();
	// The width of 255 leaves room for the NUL in the buffer. The loop ends at the first line that
	// isn't a name and a number.
	while (fscanf(f, "%255s %llu", name, &v) == 2)
		m[name] = v;
	// pclose waits for the reader and gives its exit status, so a failed reader is reported rather
	// than taken for a segment without counters.
	EXPECT_EQ(pclose(f), 0);
	return (m);
}

// Witness records written after the latest mark.
static std::vector<std::string>
witness_since(const std::string &mark)
{
	std::vector<std::string> out;
	qsl_view v = qsl_read();
	size_t i;

	EXPECT_EQ(v.status, "");
	// Searches from the newest record back. When it stops, i is one past the mark, so a mark at
	// index 4 gives i = 5, the first record to look at; i = 0 means that no mark was found.
	for (i = v.recs.size(); i > 0; i--)
		if (v.recs[i - 1].data == mark + '\0')
			break;
	EXPECT_GT(i, 0u) << "mark not found";
	for (; i < v.recs.size(); i++) {
		const qsl_rec &r = v.recs[i];
		if (r.tag != SLT_Witness)
			continue;
		EXPECT_EQ(r.id, 0u);
		// Text records carry their NUL inside the length.
		EXPECT_FALSE(r.data.empty());
		EXPECT_EQ(r.data.back(), '\0');
		out.push_back(r.data.substr(0, r.data.size() - 1));
	}
	return (out);
}

// Reading the whole ring takes a while: mark where a scenario starts.
static std::string
nrecs(void)
{
	static const qxid_t id = { 42 };
	// Numbers the marks, so a mark left in the ring by an earlier scenario is not mistaken for
	// this one.
	static int n;
	std::string m = "lck-test-mark " + std::to_string(++n);

	QSL(SLT_Error, id, "%s", m.c_str());
	return (m);
}

/*--------------------------------------------------------------------*/

TEST(Lck, ClassesAreTheTwentyOneAsReadersSeeThem)
{
	static const char *const names[] = {
		"ban", "rerazad", "cli", "director", "exp", "hcb", "lru",
		"mempool", "objhdr", "perpool", "pipestat", "probe", "sess",
		"conn_pool", "qbe", "qcapace", "qcl", "qxid", "waiter", "wq",
		"wstat",
	};
	static const char *const fields[] = {
		"creat", "destroy", "locks", "dbg_busy", "dbg_try_fail",
	};
	std::map<std::string, uint64_t> m = read_counters();
	size_t n = 0;

	// With position 0, rfind can match only at the very start, so this is a prefix test that adds
	// 0 or 1.
	for (auto &kv : m)
		n += kv.first.rfind("LCK.", 0) == 0;
	// 21 classes with 5 fields make 105 counters. Together with the check of each name below, this
	// rules out extra classes and fields as well as missing ones.
	EXPECT_EQ(n, 21u * 5u);
	for (const char *c : names)
		for (const char *f : fields)
			EXPECT_EQ(m.count(std::string("LCK.") + c + "." + f),
			    1u) << c << "." << f;
}

// A class made for a while (a storage's) shows its counters to readers
// while it lives, and destroying it takes them away and clears the handle.
TEST(Lck, ClassMadeAndDestroyed)
{
	struct qsc_seg *sg = nullptr;
	struct QSC_lck *cls = Lck_CreateClass(&sg, "tmpclass");
	struct lock l = {};

	ASSERT_NE(cls, nullptr);
	ASSERT_NE(sg, nullptr);
	Lck_New(&l, cls);
	Lck_Lock(&l);
	Lck_Unlock(&l);
	// The lock goes before its class does. The counters are then read while the class still lives,
	// so creat and destroy are both 1.
	Lck_Delete(&l);
	std::map<std::string, uint64_t> m = read_counters();
	// Has to come before the lookups with [], which would insert a missing key and make count
	// return 1.
	EXPECT_EQ(m.count("LCK.tmpclass.locks"), 1u);
	EXPECT_EQ(m["LCK.tmpclass.creat"], 1u);
	EXPECT_EQ(m["LCK.tmpclass.destroy"], 1u);
	EXPECT_EQ(m["LCK.tmpclass.locks"], 1u);

	Lck_DestroyClass(&sg);
	EXPECT_EQ(sg, nullptr);
	m = read_counters();
	EXPECT_EQ(m.count("LCK.tmpclass.locks"), 0u);
	// A lasting class is still listed, so the absence just checked doesn't come from an empty
	// reading.
	EXPECT_EQ(m.count("LCK.cli.locks"), 1u);
}

// The counts are absolute, not differences, so nothing earlier in this process may have used
// lck_cli or locked an lck_ban lock. The Witness tests do the latter and must run later; the death
// tests work in child processes.
TEST(Lck, CountersOfLocksAndTrylocks)
{
	struct lock l = {}, dummy = {};
	std::map<std::string, uint64_t> m;
	DbgOff off;

	Lck_New(&l, lck_cli);
	Lck_New(&dummy, lck_cli);
	Lck_Delete(&dummy);
	EXPECT_EQ(dummy.priv, nullptr);

	Lck_Lock(&l);
	EXPECT_TRUE(Lck__Held(&l));
	EXPECT_TRUE(Lck__Owned(&l));
	// A failed try from another thread counts nothing without the bit...
	std::thread([&] { EXPECT_EQ(Lck_Trylock(&l), EBUSY); }).join();
	// ...and dbg_try_fail with it.
	set_dbg(DBG_LCK, true);
	std::thread([&] {
		EXPECT_EQ(Lck_Trylock(&l), EBUSY);
		EXPECT_TRUE(Lck__Held(&l));
		EXPECT_FALSE(Lck__Owned(&l));
	}).join();
	set_dbg(DBG_LCK, false);
	Lck_Unlock(&l);
	// Only Held is asked here, because Owned asserts when the lock is free.
	EXPECT_FALSE(Lck__Held(&l));
	EXPECT_EQ(Lck_Trylock(&l), 0);
	Lck_Unlock(&l);

	m = read_counters();
	EXPECT_EQ(m["LCK.cli.creat"], 2u);
	EXPECT_EQ(m["LCK.cli.destroy"], 1u);
	// One is the plain lock and one the successful try; the two failed tries add nothing.
	EXPECT_EQ(m["LCK.cli.locks"], 2u);
	EXPECT_EQ(m["LCK.cli.dbg_try_fail"], 1u);
	EXPECT_EQ(m["LCK.cli.dbg_busy"], 0u);
	EXPECT_EQ(m["LCK.ban.locks"], 0u);
	Lck_Delete(&l);
}

// Taking a lock that another thread holds counts dbg_busy, but only with
// the lck bit, and only once the lock is obtained.
TEST(Lck, ContentionIsCountedWithTheLckBit)
{
	for (bool bit : {false, true}) {
		struct lock l = {};
		std::atomic<int> stage{0};
		DbgOff off;

		Lck_New(&l, lck_wq);
		// Taken as a base, since the class is shared and the loop runs twice.
		uint64_t busy0 = lck_wq->dbg_busy, locks0 = lck_wq->locks;
		set_dbg(DBG_LCK, bit);
		std::thread t([&] {
			Lck_Lock(&l);
			stage = 1;
			usleep(100 * 1000);
			// By now the main thread should be blocked on the lock, having had 100 ms to get
			// there. The counter must not have moved yet, as the wait is counted only after the
			// lock is obtained.
			EXPECT_EQ(lck_wq->dbg_busy, busy0);
			Lck_Unlock(&l);
		});
		while (stage == 0)
			usleep(1000);
		// Reached once the other thread holds the lock, so this call has to wait for it.
		Lck_Lock(&l);
		EXPECT_TRUE(Lck__Owned(&l));
		Lck_Unlock(&l);
		t.join();
		EXPECT_EQ(lck_wq->dbg_busy, busy0 + (bit ? 1 : 0));
		EXPECT_EQ(lck_wq->locks, locks0 + 2);
		Lck_Delete(&l);
	}
}

/*--------------------------------------------------------------------*/

static struct lock wa, wb;
static int line_a, line_b, line_try;

// Each line number is recorded on the line right above its call, and the + 1 depends on that.
// Putting anything between the two, even a comment, makes the expected trace entries wrong.
static void
take_a_then_b(void)
{
	line_a = __LINE__ + 1;
	Lck_Lock(&wa);
	line_b = __LINE__ + 1;
	Lck_Lock(&wb);
}

// A function of its own, so the trace shows a different function name for the try. The call must
// stay directly below the assignment here as well.
static void
try_a(void)
{
	line_try = __LINE__ + 1;
	EXPECT_EQ(Lck_Trylock(&wa), EBUSY);
}

// Builds one trace entry as the log writes it: lock name, function and line, joined by commas
// without blanks.
static std::string
entry(const char *name, const char *func, int line)
{
	return (std::string(name) + "," + func + "," + std::to_string(line));
}

// Gives both locks fixed names that the trace can be compared with. They are static and made anew
// for each test, which works because deleting a lock clears its priv, and creation insists on that
// being null.
class Witness : public ::testing::Test {
protected:
	void SetUp() override {
		Lck__New(&wa, lck_ban, "lck_A");
		Lck__New(&wb, lck_ban, "lck_B");
		set_dbg(DBG_WITNESS, true);
	}
	void TearDown() override {
		set_dbg(DBG_WITNESS, false);
		Lck_Delete(&wa);
		Lck_Delete(&wb);
	}
};

// Taking the first lock writes nothing, since there is no order to report yet. The second writes
// the whole chain, oldest first, and releasing in reverse order stays silent.
TEST_F(Witness, InOrderReleaseWritesOneRecord)
{
	std::string n0 = nrecs();

	// Each scenario on a fresh thread: the chain belongs to the thread.
	std::thread([] {
		take_a_then_b();
		Lck_Unlock(&wb);
		Lck_Unlock(&wa);
	}).join();
	std::vector<std::string> w = witness_since(n0);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0], " " + entry("lck_A", "take_a_then_b", line_a) +
	    " " + entry("lck_B", "take_a_then_b", line_b));
}

TEST_F(Witness, ReleasingTheFirstLockFirstIsReported)
{
	std::string n0 = nrecs();

	std::thread([] {
		take_a_then_b();
		Lck_Unlock(&wa);
		Lck_Unlock(&wb);
	}).join();
	std::string ea = entry("lck_A", "take_a_then_b", line_a);
	std::string eb = entry("lck_B", "take_a_then_b", line_b);
	std::vector<std::string> w = witness_since(n0);
	ASSERT_EQ(w.size(), 3u);
	// In an unlock record the entry after @ is the newest in the chain, and the brackets hold what
	// is left below it. Releasing A from the chain A, B therefore names B's entry first and A's
	// inside the brackets.
	EXPECT_EQ(w[0], " " + ea + " " + eb);
	EXPECT_EQ(w[1], "Unlock lck_A @ " + eb + " < " + ea + ">");
	// The chain lost B's entry instead of A's, so B's release is off too.
	EXPECT_EQ(w[2], "Unlock lck_B @ " + ea + " <>");
}

TEST_F(Witness, FailedTrylockStaysInTheChain)
{
	std::atomic<int> stage{0};
	std::string n0;

	std::thread holder([&] {
		// The holder takes its lock with tracing off; the main thread waits for stage 1 before it
		// turns tracing on again.
		set_dbg(DBG_WITNESS, false);
		Lck_Lock(&wa);
		stage = 1;
		while (stage != 2)
			usleep(1000);
		Lck_Unlock(&wa);
	});
	while (stage != 1)
		usleep(1000);
	set_dbg(DBG_WITNESS, true);
	n0 = nrecs();
	int lb = 0;
	std::thread([&] {
		// The same one-line distance applies here. The call sits in a lambda, so the function name
		// in its entry is "operator()".
		lb = __LINE__ + 1;
		Lck_Lock(&wb);
		try_a();
		Lck_Unlock(&wb);
	}).join();
	stage = 2;
	// Joined before the log is read, so a record written by the holder's release would be seen and
	// would break the count of two.
	holder.join();
	std::string eb = entry("lck_B", "operator()", lb);
	// The question mark after the name sets a try apart from a lock that was obtained.
	std::string et = entry("lck_A?", "try_a", line_try);
	std::vector<std::string> w = witness_since(n0);
	ASSERT_EQ(w.size(), 2u);
	EXPECT_EQ(w[0], " " + eb + " " + et);
	EXPECT_EQ(w[1], "Unlock lck_B @ " + et + " < " + eb + ">");
}

// A thread holding more locks than the text has room for: records stay
// within 1024 bytes and keep the newest entries.
TEST_F(Witness, LongChainsDropTheOldestEntries)
{
	static const int N = 40;
	std::vector<std::string> names;
	std::vector<struct lock> locks(N);
	std::string n0;

	// Records would otherwise be cut to the log's record length first.
	__atomic_store_n(&qsl_test_params.qsl_reclen, 4096u, __ATOMIC_RELAXED);
	n0 = nrecs();

	// Each name has 35 or 36 characters, and an entry with function and line has about 50. Forty
	// of them need some 2000, well over the 1024 allowed. The number at the end keeps names apart
	// when the letters repeat after 26.
	for (int i = 0; i < N; i++)
		names.push_back("lck_" + std::string(30, 'a' + i % 26) +
		    std::to_string(i));
	for (int i = 0; i < N; i++)
		Lck__New(&locks[i], lck_ban, names[i].c_str());
	std::thread([&] {
		for (int i = 0; i < N; i++)
			Lck_Lock(&locks[i]);
		// Newest first, so that the releases write no records of their own.
		for (int i = N - 1; i >= 0; i--)
			Lck_Unlock(&locks[i]);
	}).join();
	std::vector<std::string> w = witness_since(n0);
	// Every lock after the first writes one record, 39 in all, and w[38] is the one written with
	// all forty held.
	ASSERT_GE(w.size(), (size_t)N - 1);
	const std::string &last = w[N - 2];
	EXPECT_LT(last.size(), 1024u);
	// At most one entry's worth of room may stay unused, so dropping more of the old entries than
	// needed fails here.
	EXPECT_GT(last.size(), 1024u - 80u);
	EXPECT_EQ(last[0], ' ');
	EXPECT_NE(last.find(" " + names[N - 1] + ","), std::string::npos);
	EXPECT_NE(last.find(" " + names[N - 2] + ","), std::string::npos);
	EXPECT_EQ(last.find(" " + names[0] + ","), std::string::npos);
	for (const std::string &s : w)
		EXPECT_LT(s.size(), 1024u);
	for (int i = 0; i < N; i++)
		Lck_Delete(&locks[i]);
}

/*--------------------------------------------------------------------*/

TEST(LckCond, PastDeadlineTimesOutHoldingTheLock)
{
	struct lock l = {};
	pthread_cond_t c = PTHREAD_COND_INITIALIZER;

	Lck_New(&l, lck_exp);
	Lck_Lock(&l);
	// Read after the lock was taken, so the later comparison covers just the two waits.
	uint64_t locks0 = lck_exp->locks;
	double t0 = QTIM_mono();
	// The deadline is an absolute time on the real clock. The elapsed time is measured on the
	// monotonic one, so that a clock change doesn't disturb the check.
	EXPECT_EQ(Lck_CondWaitUntil(&c, &l, QTIM_real() - 10), ETIMEDOUT);
	EXPECT_LT(QTIM_mono() - t0, 0.5);
	EXPECT_TRUE(Lck__Owned(&l));

	// A zero time-out still waits about a millisecond.
	t0 = QTIM_mono();
	EXPECT_EQ(Lck_CondWaitTimeout(&c, &l, 0), ETIMEDOUT);
	EXPECT_GE(QTIM_mono() - t0, 0.001);
	EXPECT_LT(QTIM_mono() - t0, 0.5);
	EXPECT_TRUE(Lck__Owned(&l));
	// Re-taking the mutex in a wait is not a lock operation.
	EXPECT_EQ(lck_exp->locks, locks0);
	Lck_Unlock(&l);
	Lck_Delete(&l);
	pthread_cond_destroy(&c);
}

TEST(LckCond, SignalledWaitsReturnZeroToTheWaiter)
{
	for (int kind = 0; kind < 3; kind++) {
		struct lock l = {};
		pthread_cond_t c = PTHREAD_COND_INITIALIZER;
		// Plain variables are enough, as both threads touch them only while holding the lock.
		bool flag = false, waiting = false;
		int r = -1;

		Lck_New(&l, lck_exp);
		std::thread t([&] {
			Lck_Lock(&l);
			waiting = true;
			while (!flag) {
				// The three kinds of wait must behave alike when signalled. INFINITY is accepted
				// as no time-out, although finite values above 3600 assert. The loop around them
				// covers wakeups without a signal.
				if (kind == 0)
					r = Lck_CondWait(&c, &l);
				else if (kind == 1)
					r = Lck_CondWaitTimeout(&c, &l,
					    INFINITY);
				else
					r = Lck_CondWaitUntil(&c, &l,
					    QTIM_real() + 30);
				EXPECT_TRUE(Lck__Owned(&l));
			}
			Lck_Unlock(&l);
		});
		// The waiter gives the lock up only inside its wait.
		while (1) {
			Lck_Lock(&l);
			// The waiter sets this under the lock and keeps the lock until it waits. Seeing it
			// true with the lock in hand means the waiter is inside its wait, so the signal can't
			// come too early.
			if (waiting)
				break;
			Lck_Unlock(&l);
			usleep(1000);
		}
		flag = true;
		pthread_cond_signal(&c);
		Lck_Unlock(&l);
		t.join();
		// r started at -1 and is read after the join, so a waiter that never waited would fail
		// here.
		EXPECT_EQ(r, 0) << kind;
		Lck_Delete(&l);
		pthread_cond_destroy(&c);
	}
}

/*--------------------------------------------------------------------*/

struct misuse {
	const char *what;
	std::function<void(struct lock *, pthread_cond_t *)> f;
	// Matched against what the child writes to stderr, so it ties the death to the intended
	// assertion and not to some other crash.
	const char *regex;
};

static void
run_misuse(const misuse &m)
{
	struct lock l = {};
	pthread_cond_t c = PTHREAD_COND_INITIALIZER;

	// Set before the misuse, because a child that dies in an assertion never reaches the code
	// after it.
	QAS_Fail_Func = qsl_test_rm_dir;
	Lck_New(&l, lck_cli);
	m.f(&l, &c);
	// Reached only if the misuse was let through; the child then fails to die and the test reports
	// it.
	fprintf(stderr, "survived\n");
}

TEST(LckDeathTest, MisuseAsserts)
{
	// The child starts the program afresh instead of continuing from a fork, which is more
	// reliable when threads are in use.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	static const std::vector<misuse> cases = {
		{ "timeout above 3600 s", [](struct lock *l, pthread_cond_t *c) {
			Lck_Lock(l);
			Lck_CondWaitTimeout(c, l, 3600.5);
		}, "timeout <= 3600" },
		{ "negative timeout", [](struct lock *l, pthread_cond_t *c) {
			Lck_Lock(l);
			Lck_CondWaitTimeout(c, l, -0.5);
		}, "timeout >= 0" },
		{ "relative deadline", [](struct lock *l, pthread_cond_t *c) {
			Lck_Lock(l);
			Lck_CondWaitUntil(c, l, 5.0);
		}, "when > 1e9" },
		{ "wait without the lock", [](struct lock *l, pthread_cond_t *c) {
			Lck_CondWait(c, l);
		}, "held\\) != 0" },
		{ "lock twice", [](struct lock *l, pthread_cond_t *) {
			Lck_Lock(l);
			Lck_Lock(l);
		}, "pthread_mutex_lock.* failed" },
		{ "lock twice, lck bit", [](struct lock *l, pthread_cond_t *) {
			set_dbg(DBG_LCK, true);
			Lck_Lock(l);
			Lck_Lock(l);
		}, "pthread_mutex_lock.* failed" },
		{ "unlock unheld", [](struct lock *l, pthread_cond_t *) {
			Lck_Unlock(l);
		}, "caller_owns" },
		{ "unlock another's", [](struct lock *l, pthread_cond_t *) {
			// The thread ends without unlocking, so the lock is held but not by the caller. The
			// join makes sure that it was taken first.
			std::thread([l] { Lck_Lock(l); }).join();
			Lck_Unlock(l);
		}, "caller_owns" },
		{ "owned check of a free lock", [](struct lock *l,
		    pthread_cond_t *) {
			(void)Lck__Owned(l);
		}, "get_held" },
		{ "create twice", [](struct lock *l, pthread_cond_t *) {
			// run_misuse has already created the lock, so this is the second creation.
			Lck_New(l, lck_cli);
		}, "lck->priv == NULL" },
		{ "delete held", [](struct lock *l, pthread_cond_t *) {
			Lck_Lock(l);
			Lck_Delete(l);
		}, "get_held" },
		{ "delete missing", [](struct lock *l, pthread_cond_t *) {
			// The first delete is valid and clears priv; the second must then assert.
			Lck_Delete(l);
			Lck_Delete(l);
		}, "lck->priv" },
	};
	for (const misuse &m : cases) {
		SCOPED_TRACE(m.what);
		EXPECT_DEATH(run_misuse(m), m.regex);
	}
}

/*--------------------------------------------------------------------*/

// The thread-local values are per thread, and the name reaches the system.
TEST(Thr, ValuesArePerThread)
{
	static const char nm[] = "cache-test";
	char sys[16];
	// Only the addresses serve, as three distinct values to be handed back; nothing reads through
	// the cast pointers.
	int dummy[3];

	THR_Init();		// no signal stack: nothing to install
	THR_SetName(nm);
	THR_SetWorker(reinterpret_cast<struct worker *>(&dummy[0]));
	THR_SetRequest(reinterpret_cast<struct req *>(&dummy[1]));
	THR_SetRerazad(reinterpret_cast<struct rerazad *>(&dummy[2]));
	// Compares pointers, not text: the name is kept by address, so the string has to outlive its
	// use, which is why the names are static.
	EXPECT_EQ(THR_GetName(), nm);
	ASSERT_EQ(pthread_getname_np(pthread_self(), sys, sizeof sys), 0);
	EXPECT_STREQ(sys, "cache-test");
	EXPECT_EQ((void *)THR_GetWorker(), (void *)&dummy[0]);
	EXPECT_EQ((void *)THR_GetRequest(), (void *)(&dummy[1]));
	EXPECT_EQ((void *)THR_GetRerazad(), (void *)(&dummy[2]));
	std::thread([] {
		EXPECT_EQ(THR_GetName(), nullptr);
		EXPECT_EQ(THR_GetWorker(), nullptr);
		EXPECT_EQ(THR_GetRequest(), nullptr);
		EXPECT_EQ(THR_GetRerazad(), nullptr);
	}).join();

	// A name the system refuses is still kept for the panic report.
	static const char longnm[] = "a-name-of-twenty-chars";
	// Linux allows 15 characters and a NUL for a thread name, and this one has 22.
	THR_SetName(longnm);
	EXPECT_EQ(THR_GetName(), longnm);
	THR_SetRequest(NULL);
	EXPECT_EQ(THR_GetRequest(), nullptr);

	pthread_mutex_t m;
	ASSERT_EQ(pthread_mutex_init(&m, &mtxattr_errorcheck), 0);
	ASSERT_EQ(pthread_mutex_lock(&m), 0);
	// With the error-checking attribute a second lock by the same thread returns EDEADLK, where a
	// plain mutex could block forever.
	EXPECT_EQ(pthread_mutex_lock(&m), EDEADLK);
	ASSERT_EQ(pthread_mutex_unlock(&m), 0);
	pthread_mutex_destroy(&m);
}
