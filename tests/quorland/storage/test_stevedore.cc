// Stores: malloc accounting under a limit, the debug store, -s arguments
// and their errors, the round-robin choice, the accessors of compiled
// programs, and backing files of file-based stores.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qhsh.h"
#include "qobj.h"
#include "qrt.h"
#include "qsb.h"
#include "qstv.h"
#include "qwcli.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "storage/storage.h"
#include "support/obj_fixture.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counts heap calls of the thread that asks, to show a refusal makes none.
extern "C" void *__libc_malloc(size_t);
// Both variables are thread-local, so allocations made by other threads while a test counts leave
// its figure alone.
static thread_local bool heap_counting;
static thread_local long heap_calls;
extern "C" void *
malloc(size_t n)
{
	if (heap_counting)
		heap_calls++;
	// Forwards to the C library's own entry point, since calling malloc() here would recurse
	// without end.
	return (__libc_malloc(n));
}
#define HEAP_COUNTED 1
#endif

namespace {

// Each test gets a fresh worker environment, and the parameters are set before its body runs.
class Stv : public ::testing::Test {
protected:
	objenv_wrk ew;
	// Must stay declared below ew: members are initialised in declaration order, and this one
	// reads ew.wrk.
	struct worker *wrk = ew.wrk;

	void SetUp() override {
		objfix_params();
	}
};

// Fills a 1 MiB store to the last byte, then asks for one more. 500000 + 500000 + 48576 = 1048576,
// so the third request fits only if the limit is counted in exact bytes, with no overhead charged.
TEST_F(Stv, MallocLimitIsExact)
{
	struct stevedore *stv = objenv_store("malloc", "lim", { "1M" });
	const struct QSC_sma *st = objfix_stats(stv);
	const int64_t L = 1048576;
	std::vector<struct storage *> v;

	EXPECT_EQ(L, QRT_stevedore_free_space(stv));
	EXPECT_EQ(0, QRT_stevedore_used_space(stv));
	EXPECT_EQ((uint64_t)L, st->g_space);
	for (size_t n : { (size_t)500000, (size_t)500000, (size_t)48576 }) {
		v.push_back(stv->sml_alloc(stv, n));
		ASSERT_NE(nullptr, v.back());
		EXPECT_EQ(n, v.back()->space);
	}
	EXPECT_EQ(0, QRT_stevedore_free_space(stv));
	EXPECT_EQ(L, QRT_stevedore_used_space(stv));
	EXPECT_EQ(0u, st->g_space);

	// Taken just before the refused request, so that the checks below see the change made by that
	// single call.
	uint64_t req = st->c_req, fail = st->c_fail;
#ifdef HEAP_COUNTED
	heap_counting = true;
	heap_calls = 0;
#endif
	EXPECT_EQ(nullptr, stv->sml_alloc(stv, 1));
#ifdef HEAP_COUNTED
	heap_counting = false;
	// The limit has to be tested before memory is asked for. A version that allocates first and
	// gives back on overrun would return null as well, but would fail here.
	EXPECT_EQ(0, heap_calls);
#endif
	EXPECT_EQ(req + 1, st->c_req);
	EXPECT_EQ(fail + 1, st->c_fail);
	EXPECT_EQ(3u, st->g_alloc);
	// The refusal must leave the gauges as they were: three allocations and a full store.
	EXPECT_EQ((uint64_t)L, st->g_bytes);

	for (struct storage *s : v)
		stv->sml_free(s);
	EXPECT_EQ(0u, st->g_alloc);
	EXPECT_EQ(0u, st->g_bytes);
	// c_bytes and c_freed are running totals. After the gauges are back at zero both stand at the
	// full limit, which also shows that the refused byte was not added to either.
	EXPECT_EQ((uint64_t)L, st->c_freed);
	EXPECT_EQ((uint64_t)L, st->c_bytes);
	EXPECT_EQ((uint64_t)L, st->g_space);
	EXPECT_EQ(L, QRT_stevedore_free_space(stv));

	// Without a limit the free space counts down from the no-limit mark.
	struct stevedore *un = objenv_store("malloc", "unl", { "" });
	struct storage *s = un->sml_alloc(un, 1000);
	ASSERT_NE(nullptr, s);
	EXPECT_EQ(999999999999999LL - 1000, QRT_stevedore_free_space(un));
	EXPECT_EQ(1000, QRT_stevedore_used_space(un));
	un->sml_free(s);
	EXPECT_EQ(1u, QRT_stevedore_happy(un));
}

// Eight threads compete for 2 MiB and free nothing until all have been joined. The sizes they hold
// can therefore be summed without a lock and compared with the store's own figures.
TEST_F(Stv, MallocLimitHoldsUnderThreads)
{
	struct stevedore *stv = objenv_store("malloc", "thr", { "2M" });
	const struct QSC_sma *st = objfix_stats(stv);
	// Sized before the threads start and never resized while they run. Each thread appends only to
	// held[t], so the outer vector needs no lock.
	std::vector<std::vector<struct storage *>> held(8);
	std::atomic<uint64_t> tried{0};
	std::vector<std::thread> thr;

	// The index is captured by value because the loop variable moves on while the thread runs;
	// everything else is shared by reference.
	for (unsigned t = 0; t < held.size(); t++)
		thr.emplace_back([&, t] {
			// A fixed seed per thread gives each the same sequence of sizes on every run, though
			// the interleaving still varies.
			std::mt19937 rng(t + 1);
			// Counts misses in total, not in a row. A large request may be refused while a later
			// small one still fits, so each thread goes on pressing against the limit after its
			// first refusal.
			unsigned misses = 0;
			while (misses < 50) {
				size_t n = 1 + rng() % 40000;
				struct storage *s = stv->sml_alloc(stv, n);
				tried++;
				if (s == NULL) {
					misses++;
					continue;
				}
				QCHECK(s->space == n);
				held[t].push_back(s);
			}
		});
	for (auto &t : thr)
		t.join();
	uint64_t sum = 0, n = 0;
	for (const auto &h : held)
		for (const struct storage *s : h) {
			sum += s->space;
			n++;
		}
	// Going over the limit here would mean that two threads had both passed the limit test on the
	// same free space.
	EXPECT_LE(sum, 2u * 1048576u);
	EXPECT_EQ((int64_t)sum, QRT_stevedore_used_space(stv));
	EXPECT_EQ(sum, st->g_bytes);
	EXPECT_EQ(n, st->g_alloc);
	// Every attempt counts as a request, whether it succeeds or not; those that gave no storage
	// must equal the failures.
	EXPECT_EQ(tried.load(), st->c_req);
	EXPECT_EQ(tried.load() - n, st->c_fail);
	for (const auto &h : held)
		for (struct storage *s : h)
			stv->sml_free(s);
	EXPECT_EQ(0, QRT_stevedore_used_space(stv));
}

// The debug store prints its delays while it is being made, so stderr is captured around its
// creation. The arguments mix debug options with a size, and the size must still arrive as a 10
// MiB limit.
TEST_F(Stv, DebugStore)
{
	testing::internal::CaptureStderr();
	struct stevedore *stv = objenv_store("debug", "dbg",
	    { "lessspace", "dopen=1s", "10M" });
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ("-sdebug init delay 0.000000s\n"
	    "-sdebug open delay in init 1.000000s\n"
	    "-sdebug open delay 1.000000s\n", err);
	EXPECT_STREQ("debug", stv->name);
	EXPECT_STREQ("dbg", stv->ident);
	EXPECT_EQ(10 * 1048576, QRT_stevedore_free_space(stv));
	// With lessspace the store needs an object method table of its own, not the shared
	// SML_methods.
	EXPECT_NE(&SML_methods, stv->methods);

	struct objcore *oc = objenv_private(wrk, stv);
	uint8_t *p;
	// One byte less than asked for is expected back: 16384 in, 16383 out. Callers of ObjGetSpace()
	// have to use the returned size.
	ssize_t sz = 16384;
	ASSERT_EQ(1, ObjGetSpace(wrk, oc, &sz, &p));
	EXPECT_EQ(16383, sz);
	HSH_DerefBoc(wrk, oc);
	// The busy reference was dropped above, so this one is the last and 0 references remain.
	EXPECT_EQ(0, HSH_DerefObjCore(wrk, &oc, 0));

	// A delay that does not parse is no delay.
	testing::internal::CaptureStderr();
	(void)objenv_store("debug", "dbg2", { "dinit=soon", "dopen=0s" });
	// The unreadable delay is printed as "nan" followed by the unit, which gives "nans" in the
	// text below.
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ("-sdebug init delay nans\n"
	    "-sdebug open delay in init 0.000000s\n"
	    "-sdebug open delay 0.000000s\n", err);
}

// A null store is valid input to these accessors: they answer with a null name or zero instead of
// failing.
TEST_F(Stv, AccessorsWithoutAStore)
{
	EXPECT_EQ(nullptr, QRT_STEVEDORE_string(NULL));
	EXPECT_EQ(0, QRT_stevedore_free_space(NULL));
	EXPECT_EQ(0, QRT_stevedore_used_space(NULL));
	EXPECT_EQ(0u, QRT_stevedore_happy(NULL));
}

TEST_F(Stv, TransientBuffers)
{
	struct stevedore *stv = objenv_store("malloc", "buf", { "1M" });
	const struct QSC_sma *st = objfix_stats(stv);

	EXPECT_EQ(nullptr, STV_AllocBuf(wrk, stv, 0));
	struct stv_buffer *b = STV_AllocBuf(wrk, stv, 1000);
	ASSERT_NE(nullptr, b);
	EXPECT_EQ(0u, (uintptr_t)b & 7);
	// The buffer's header lies in the same allocation as its data: 32 + 1000 = 1032 bytes. The
	// data pointer checked below therefore starts 32 bytes into the handle.
	EXPECT_EQ(1032u, st->g_bytes);
	size_t sz = 0;
	char *p = static_cast<char *>(STV_GetBufPtr(b, &sz));
	EXPECT_EQ(1000u, sz);
	EXPECT_EQ((char *)b + 32, p);
	memset(p, 'x', sz);
	STV_FreeBuf(wrk, &b);
	// Freeing takes the address of the handle and clears it, so the caller keeps no stale pointer.
	EXPECT_EQ(nullptr, b);
	EXPECT_EQ(0u, st->g_bytes);
	// More than the store holds: none.
	EXPECT_EQ(nullptr, STV_AllocBuf(wrk, stv, 2 * 1048576));
	// A store without buffers has none; a handle without its magic is
	// a broken invariant.
	struct stevedore nobuf;
	// Works on a byte copy, so that clearing the hook does not touch the real store, which is used
	// again below.
	memcpy(&nobuf, stv, sizeof nobuf);
	nobuf.allocbuf = NULL;
	EXPECT_EQ(nullptr, STV_AllocBuf(wrk, &nobuf, 100));
	b = STV_AllocBuf(wrk, stv, 64);
	ASSERT_NE(nullptr, b);
	struct stv_buffer *copy = b;
	STV_FreeBuf(wrk, &b);
	// b was cleared by the call above, so this second release passes a null handle and must abort.
	EXPECT_DEATH(STV_FreeBuf(wrk, &b), "");
	EXPECT_DEATH(STV_GetBufPtr(copy, NULL), "");
}

/*--------------------------------------------------------------------
 * -s arguments, in a process of their own each (the store lists are the
 * process's).
 */

static void
mgr_setup(void)
{
	heritage.mgt_pid = (long)getpid();
	// Made only once per process, as the StvFile fixture calls this function for each of its
	// tests.
	if (qident == NULL)
		qident = QSB_new_auto();
}

// Runs in a child process. Status 0 is reached only when every argument was accepted; a rejected
// one ends the process with status 2 inside STV_Config() or STV_Init().
[[noreturn]] static void
config_and_init(const std::vector<const char *> &specs)
{
	mgr_setup();
	for (const char *s : specs)
		STV_Config(s);
	STV_Init();
	exit(0);
}

TEST_F(Stv, ArgumentErrors)
{
	// Each msg is a regular expression matched against the child's stderr; those with both ^ and $
	// fix the whole output. An unnamed store takes the identifier s0, which is why a later
	// "s0=debug" collides with a plain "malloc". The sizes probe the 1 MiB minimum from below:
	// 1048575 is one byte short, and 1023k is 1047552 bytes.
	static const struct {
		std::vector<const char *>	specs;
		const char			*msg;
	} tab[] = {
		{ { "" }, "^Error: -s argument lacks strategy \\{malloc, file, "
		    "\\.\\.\\.\\}\n\\(-\\? gives usage\\)\n$" },
		{ { "foo=malloc", "foo=malloc,1G" }, "^Error: \\(-s "
		    "foo=malloc,1G\\) 'foo' is already defined\n\\(-\\? gives "
		    "usage\\)\n$" },
		{ { "malloc", "s0=debug" }, "'s0' is already defined" },
		{ { "bogus,1" }, "^Error: Unknown stevedore method \"bogus\"\n"
		    "\\(-\\? gives usage\\)\n$" },
		{ { "Transient=file" }, "^Error: \\(-sfile\\) path is mandatory\n"
		    "\\(-\\? gives usage\\)\n$" },
		{ { "malloc,1M,2M" }, "^Error: \\(-smalloc\\) too many "
		    "arguments\n\\(-\\? gives usage\\)\n$" },
		{ { "malloc,12Q" }, "^Error: \\(-smalloc\\) size \"12Q\": "
		    "[^\n]+\n\\(-\\? gives usage\\)\n$" },
		{ { "malloc,1048575" }, "^Error: \\(-smalloc\\) size "
		    "\"1048575\": too small, did you forget to specify M or "
		    "G\\?\n\\(-\\? gives usage\\)\n$" },
		{ { "x=default,1023k" }, "\\(-smalloc\\) size \"1023k\": too "
		    "small" },
		{ { "debug,lessspace,1M,2M" }, "\\(-sdebug\\) too many "
		    "arguments" },
		{ { "debug,dopen=0s,1k" }, "\\(-sdebug\\) size \"1k\": too "
		    "small" },
	};
	// The first argument labels a failing row, so each row here needs at least one.
	for (const auto &t : tab)
		EXPECT_EXIT(config_and_init(t.specs),
		    ::testing::ExitedWithCode(2), t.msg) << t.specs[0];

	// What is accepted: 1M is the smallest limit.
	EXPECT_EXIT(config_and_init({ "malloc,1M", "a=default", "b=debug",
	    "Transient=malloc,1G" }), ::testing::ExitedWithCode(0), "");
}

// Queues the arguments and Transient, makes and opens the stores as the
// worker does, then checks what STV_next and the accessors give.
[[noreturn]] static void
next_sequence(const std::vector<const char *> &specs,
    const std::vector<std::string> &want)
{
	mgr_setup();
	for (const char *s : specs)
		STV_Config(s);
	STV_Config("Transient=default");
	STV_Init();
	// Makes this thread the CLI thread before the stores are opened, as no separate one runs in
	// this process.
	cli_thread = pthread_self();
	mgt_stv_h2_rxbuf = strdup("Transient");
	STV_open();
	// Most rows ask for more names than there are stores, so that the wrap back to the first one
	// is tested too.
	for (const std::string &w : want) {
		struct stevedore *stv = STV_next();
		if (w != stv->ident) {
			fprintf(stderr, "got %s, wanted %s\n", stv->ident,
			    w.c_str());
			exit(1);
		}
	}
	// The buffer store must have been looked up by the name set above. Status 3 tells this failure
	// from a wrong sequence, which exits with 1.
	if (stv_h2_rxbuf == NULL || strcmp(stv_h2_rxbuf->ident, "Transient"))
		exit(3);
	exit(0);
}

TEST_F(Stv, RoundRobinSkipsTransient)
{
	// Only unnamed stores use up a number: in the second row "debug" comes second but is s0. With
	// no arguments Transient is the sole store, and is then handed out after all.
	static const struct {
		std::vector<const char *>	specs;
		std::vector<std::string>	want;
	} tab[] = {
		{ { "malloc", "malloc" }, { "s0", "s1", "s0", "s1", "s0" } },
		{ { "a=malloc", "debug", "c=default" },
		    { "a", "s0", "c", "a", "s0", "c" } },
		{ {}, { "Transient", "Transient", "Transient" } },
		{ { "foo=malloc,10M" }, { "foo", "foo" } },
	};
	// Labelled by the first wanted name, because specs may be empty.
	for (const auto &t : tab)
		EXPECT_EXIT(next_sequence(t.specs, t.want),
		    ::testing::ExitedWithCode(0), "") << t.want[0];
}

// Ban notices and the ban list reach every store that takes them, in list
// order, with the bytes as given; stores without the hook are passed over
// and a notice's answer is non-zero when any store's is.
static std::vector<std::string> ban_seen;
// When set, ban_info() reports a refusal for store s1 and for no other.
static int ban_refuse_ident_s1;

static std::string
ban_row(const struct stevedore *stv, const char *what, const uint8_t *b,
    uint32_t len)
{
	// Built from the length, not up to a NUL, so a notice of 3 bytes out of "ban-bytes" is
	// recorded as "ban".
	return (std::string(stv->ident) + " " + what + " " +
	    std::string((const char *)b, len));
}

static int
ban_info(const struct stevedore *stv, enum baninfo ev, const uint8_t *b,
    uint32_t len)
{
	ban_seen.push_back(ban_row(stv, ev == BI_NEW ? "new" : "drop", b, len));
	return (ban_refuse_ident_s1 && !strcmp(stv->ident, "s1") ? 1 : 0);
}

static void
ban_export(const struct stevedore *stv, const uint8_t *b, uint32_t len)
{
	ban_seen.push_back(ban_row(stv, "export", b, len));
}

[[noreturn]] static void
ban_fan_out(void)
{
	struct stevedore *stv;
	// The array ends in a NUL that the lengths passed below leave out: 9 for the whole text, 3 for
	// its start.
	const uint8_t ban[] = "ban-bytes";
	const uint8_t list[] = "list";

	mgr_setup();
	STV_Config("malloc");
	STV_Config("quiet=malloc");
	STV_Config("malloc");
	STV_Config("Transient=default");
	STV_Init();
	// The hooks can be set only after STV_Init() has built the list. They are written for every
	// store, so the outcome does not depend on what the store type came with.
	QTAILQ_FOREACH(stv, &stevedores, list) {
		bool hooked = strcmp(stv->ident, "quiet") != 0;
		stv->baninfo = hooked ? ban_info : NULL;
		stv->banexport = hooked ? ban_export : NULL;
	}

	QCHECK(STV_BanInfoNew(ban, 3) == 0);
	QCHECK(STV_BanInfoDrop(ban, 9) == 0);
	ban_refuse_ident_s1 = 1;
	// s1 refuses, but Transient comes after it in the list and must still be told; the wanted rows
	// below include it for this round.
	QCHECK(STV_BanInfoNew(ban, 9) == 1);
	QCHECK(STV_BanInfoDrop(ban, 9) == 1);
	STV_BanExport(list, 4);

	// Five calls to three hooked stores give 15 rows, grouped by call and then in list order. The
	// store "quiet" must appear in none.
	std::vector<std::string> want;
	for (const char *what : { "new ban", "drop ban-bytes", "new ban-bytes",
	    "drop ban-bytes", "export list" })
		for (const char *who : { "s0", "s1", "Transient" })
			want.push_back(std::string(who) + " " + what);
	if (ban_seen != want) {
		for (const std::string &r : ban_seen)
			fprintf(stderr, "seen: %s\n", r.c_str());
		exit(1);
	}
	exit(0);
}

TEST_F(Stv, BanNoticesReachEveryStoreThatTakesThem)
{
	EXPECT_EXIT(ban_fan_out(), ::testing::ExitedWithCode(0), "");
}

// Names are what compiled programs see: "storage." and the identifier, at
// whatever length.
[[noreturn]] static void
names_and_accessors(const std::string &longname)
{
	std::string spec = longname + "=malloc,1M";

	mgr_setup();
	STV_Config("malloc");
	STV_Config(spec.c_str());
	STV_Config("Transient=default");
	STV_Init();
	cli_thread = pthread_self();
	mgt_stv_h2_rxbuf = strdup(longname.c_str());
	STV_open();
	QCHECK(QRT_Stv("s0") == 1);
	QCHECK(QRT_Stv("Transient") == 1);
	// The second store was given a name, so no number was used for it and s1 does not exist.
	QCHECK(QRT_Stv("s1") == 0);
	QCHECK(QRT_Stv(longname.c_str()) == 1);
	QCL_STEVEDORE stv = QRT_stevedore(longname.c_str());
	QCHECK(stv != NULL && stv == stv_h2_rxbuf);
	// One side is a std::string, so this compares text; the next check has two C strings and needs
	// strcmp().
	QCHECK(QRT_STEVEDORE_string(stv) == "storage." + longname);
	QCHECK(!strcmp(QRT_STEVEDORE_string(QRT_stevedore("s0")),
	    "storage.s0"));
	QCHECK(QRT_stevedore("nope") == NULL);
	QCHECK(QRT_stevedore_free_space(stv) == 1048576);
	QCHECK(QRT_stevedore_happy(stv) == 1);
	exit(0);
}

TEST_F(Stv, NamesAndAccessors)
{
	EXPECT_EXIT(names_and_accessors("big"), ::testing::ExitedWithCode(0),
	    "");
	// An identifier of 2000 characters opens like any other.
	EXPECT_EXIT(names_and_accessors(std::string(2000, 'n')),
	    ::testing::ExitedWithCode(0), "");
}

/*--------------------------------------------------------------------
 * Backing files.
 */

class StvFile : public ::testing::Test {
protected:
	std::string dir;

	void SetUp() override {
		// A writable array, since mkdtemp() replaces the X characters in place.
		char tmpl[] = "/tmp/stv_file.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		mgr_setup();
		// The jail is set up once per process, while SetUp() runs for each test.
		static bool jail;
		if (!jail) {
			QJ_Init("none");
			jail = true;
		}
	}
	void TearDown() override {
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(0, system(cmd.c_str()));
	}
};

// The return value tells how the file came about: 1 for created, 0 for found, 2 for an unlinked
// file made inside a directory.
TEST_F(StvFile, GetFile)
{
	std::string fn = dir + "/store";
	const char *used = nullptr;
	struct stat st;
	int fd = -1;

	// Created: mode 0600.
	EXPECT_EQ(1, STV_GetFile(fn.c_str(), &fd, &used, "-sfile"));
	ASSERT_GE(fd, 0);
	EXPECT_STREQ(fn.c_str(), used);
	ASSERT_EQ(0, stat(fn.c_str(), &st));
	EXPECT_EQ(0600u, st.st_mode & 0777);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	close(fd);

	// There already.
	EXPECT_EQ(0, STV_GetFile(fn.c_str(), &fd, &used, "-sfile"));
	EXPECT_STREQ(fn.c_str(), used);
	close(fd);

	// A directory: a file in it that has no name any more.
	EXPECT_EQ(2, STV_GetFile(dir.c_str(), &fd, &used, "-sfile"));
	// Copied, so that its parts can be checked apart from the pointer, which is freed at the end.
	// "/quorlan." has 9 characters and mkstemp() fills in 6 more, hence the 15 below.
	std::string u = used;
	EXPECT_EQ(dir + "/quorlan.", u.substr(0, dir.size() + 9));
	EXPECT_EQ(dir.size() + 15, u.size());
	// The name is gone but the descriptor still works: stat() by path fails, while fstat() shows a
	// regular file with no links.
	EXPECT_NE(0, stat(used, &st));
	ASSERT_EQ(0, fstat(fd, &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(0u, st.st_nlink);
	close(fd);
	// The made-up name is the caller's to free.
	free(const_cast<char *>(used));
}

TEST_F(StvFile, Errors)
{
	const char *used;
	int fd;

	static const struct {
		std::string	path;
		std::string	msg;
	} tab[] = {
		{ "/nonexistent-dir-xyz/f", "^Error: \\(-sfile\\) "
		    "\"/nonexistent-dir-xyz/f\" does not exist and could not "
		    "be created\n\\(-\\? gives usage\\)\n$" },
		{ "/dev/null", "^Error: \\(-sfile\\) \"/dev/null\" is neither "
		    "file nor directory\n\\(-\\? gives usage\\)\n$" },
	};
	for (const auto &t : tab)
		EXPECT_EXIT(STV_GetFile(t.path.c_str(), &fd, &used, "-sfile"),
		    ::testing::ExitedWithCode(2), t.msg) << t.path;

	// A directory with a path just short of the system's limit, so that
	// the name of a file in it is too long: refused like any mkstemp
	// failure.
	std::string deep = dir;
	while (deep.size() < 4085) {
		// What is left for this component after its slash, capped at 200 to stay within the limit
		// on a single name. From a 20-character dir, twenty steps of 201 reach 4040 and the last
		// adds a slash and 44 characters, giving exactly 4085. The 15 characters of a file name
		// then make 4100, past Linux's 4096.
		size_t n = 4085 - deep.size() - 1;
		deep += "/";
		deep.append(n > 200 ? 200 : n, 'd');
		ASSERT_EQ(0, mkdir(deep.c_str(), 0700)) << deep.size();
	}
	EXPECT_EXIT(STV_GetFile(deep.c_str(), &fd, &used, "-sfile"),
	    ::testing::ExitedWithCode(2), "^Error: \\(-sfile\\) \"" + deep +
	    "\" mkstemp\\(" + deep + "/quorlan\\.[A-Za-z0-9]{6}\\) failed \\(File "
	    "name too long\\)\n\\(-\\? gives usage\\)\n$");
}

TEST_F(StvFile, FileSize)
{
	std::string fn = dir + "/store";
	const char *used;
	// Passed by address because STV_FileSize() may raise it; it is set again before each later
	// use.
	unsigned gran = 4096;
	int fd;

	ASSERT_EQ(1, STV_GetFile(fn.c_str(), &fd, &used, "-sfile"));
	EXPECT_EQ(104857600u, STV_FileSize(fd, "100M", &gran, "-sfile"));
	EXPECT_GE(gran, 4096u);
	// Rounded down to the granularity.
	gran = 1 << 20;
	// 3700k is 3788800 bytes, about 3.6 MiB, so a granularity of 1 MiB leaves 3 MiB.
	EXPECT_EQ((uintmax_t)3 << 20, STV_FileSize(fd, "3700k", &gran,
	    "-sfile"));

	static const struct {
		const char	*size;
		const char	*msg;
	} tab[] = {
		{ "512k", "^Error: \\(-sfile\\) size \"512k\": too small, did "
		    "you forget to specify M or G\\?\n\\(-\\? gives usage\\)\n$" },
		{ "10%", "^Error: \\(-sfile\\) size \"10%\": [^\n]+\n" },
		{ "banana", "^Error: \\(-sfile\\) size \"banana\": " },
		{ "1P", "^Error: \\(-sfile\\) size \"1P\": larger than file "
		    "system\n" },
		// The file is still empty.
		{ "", "^Error: \\(-sfile\\) no size specified\n" },
	};
	// Each child ends inside the call, and the parent's file stays empty throughout, as the last
	// row requires.
	for (const auto &t : tab) {
		gran = 4096;
		EXPECT_EXIT(STV_FileSize(fd, t.size, &gran, "-sfile"),
		    ::testing::ExitedWithCode(2), t.msg) << t.size;
	}
	// Without a size text, the file's own size.
	ASSERT_EQ(0, ftruncate(fd, 5 << 20));
	// 5 MiB is a multiple of 4096, so the file's size comes back without rounding.
	gran = 4096;
	EXPECT_EQ((uintmax_t)5 << 20, STV_FileSize(fd, NULL, &gran, "-sfile"));
	close(fd);
}

}  // namespace
