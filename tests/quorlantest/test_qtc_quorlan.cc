// Counter expectations over a made-up counter list: MAIN names without
// a '.', counter against counter, "!", gauges, unknown operators and
// counters, and the walk's own errors; and the shell quoting of paths.
#include <string>
#include <vector>

#include "qtc_harness.h"
#include "qtc_quorlan.h"

using namespace qtc_harness;

namespace {

// What walk() copies into a QSC_point. The value is passed by address, so the counter has to
// outlive the walk.
struct counter {
	const char	*name;
	const char	*ctype;
	int		semantics;
	uint64_t	val;
};

// The order matters: "cache_*" fits both cache counters, and the table expects the value 1 of the
// first. The gauge g_neg holds -5 as a huge unsigned number, which has to read as 0, and dbl is
// there to be passed over for its type.
const std::vector<counter> counters = {
	{ "MAIN.cache_hit", "uint64_t", 'c', 1 },
	{ "MAIN.cache_miss", "uint64_t", 'c', 3 },
	{ "MAIN.g_neg", "uint64_t", 'g', (uint64_t)-5 },
	{ "MAIN.dbl", "double", 'c', 1 },
	{ "SMA.s0.c_req", "uint64_t", 'c', 5 },
};

// When set, walk() reports this text as its error once it has been through the list.
const char *walk_error;

// Stands in for the real counter source. A result other than 0 from func stops the walk and is
// handed back unchanged; the error comes only after the last counter, so a walk stopped early does
// not report it.
int
walk(void *priv, QSC_iter_f *func, void *fpriv, const char **err)
{
	const auto *list = static_cast<const std::vector<counter> *>(priv);
	// One point is filled again for each counter, so its fields hold only during the call to func.
	struct QSC_point pt{};
	int r;

	for (const auto &c : *list) {
		pt.ptr = &c.val;
		pt.name = c.name;
		pt.ctype = c.ctype;
		pt.semantics = c.semantics;
		r = func(fpriv, &pt);
		if (r != 0)
			return (r);
	}
	if (walk_error != nullptr) {
		*err = walk_error;
		return (-1);
	}
	return (0);
}

class QtcQuorlan : public ::testing::Test {
protected:
	void SetUp() override {
		setup();
		qtc_error = 0;
		qtc_stop = 0;
		// The error test leaves this set, and any walk to the end of the list in a later test
		// would then fail.
		walk_error = nullptr;
	}
};

TEST_F(QtcQuorlan, CounterExpectations)
{
	static const struct {
		std::vector<const char *> av;
		bool		passes;
		// How many words quorlan_expect() took: three for a comparison, one for a "!name".
		int		used;
		const char	*logged;
	} cases[] = {
		{ { "cache_hit", "==", "1" }, true, 3,
		  "as expected: cache_hit (1) == 1 (1)" },
		{ { "MAIN.cache_hit", "==", "1" }, true, 3,
		  "as expected: MAIN.cache_hit (1) == 1 (1)" },
		{ { "cache_hit", "==", "2" }, false, 0,
		  "Not true: cache_hit (1) == 2 (2)" },
		{ { "cache_hit", "<", "cache_miss" }, true, 3,
		  "as expected: cache_hit (1) < cache_miss (3)" },
		{ { "cache_miss", "<=", "cache_hit" }, false, 0,
		  "Not true: cache_miss (3) <= cache_hit (1)" },
		{ { "cache_*", ">=", "0x1" }, true, 3,
		  "as expected: cache_* (1) >= 0x1 (1)" },
		{ { "cache_hit", "!=", "0" }, true, 3, nullptr },
		{ { "cache_miss", ">", "2" }, true, 3, nullptr },
		// A name without '.' is a MAIN counter only.
		{ { "c_req", "==", "5" }, false, 0,
		  "stats field c_req unknown" },
		{ { "SMA.s0.c_req", "==", "5" }, true, 3, nullptr },
		// A gauge below zero reads 0; only uint64_t counters count.
		{ { "g_neg", "==", "0" }, true, 3, nullptr },
		{ { "dbl", "==", "1" }, false, 0, "stats field dbl unknown" },
		{ { "nosuch", "==", "0" }, false, 0,
		  "stats field nosuch unknown" },
		// The largest number is no number: a counter of that name.
		{ { "cache_hit", "<", "18446744073709551615" }, false, 0,
		  "stats field 18446744073709551615 unknown" },
		{ { "cache_hit", "~", "1" }, false, 0,
		  "comparison ~ unknown" },
		{ { "!nosuch" }, true, 1, "not found (as expected): nosuch" },
		{ { "!cache_hit" }, false, 0,
		  "Found (not expected): cache_hit" },
	};

	for (const auto &c : cases) {
		// The words are passed like an argv, as non-const pointers with a null pointer at the end.
		std::vector<char *> av;
		for (const char *a : c.av)
			av.push_back(const_cast<char *>(a));
		av.push_back(nullptr);
		SCOPED_TRACE(c.av[0]);
		LogMark mark;
		struct stat_src src{ walk,
		    const_cast<std::vector<counter> *>(&counters), 0, 0. };
		// Stays 0 when the expectation fails, because the thread ends inside quorlan_expect() and
		// the assignment is not reached.
		int used = 0;

		EXPECT_EQ(c.passes, run_actor([&](struct qtclog *vl) {
			used = quorlan_expect(vl, av.data(), &src);
		}));
		EXPECT_EQ(c.used, used);
		if (c.logged != nullptr) {
			EXPECT_NE(std::string::npos,
			    mark.text().find(c.logged)) << mark.text();
		}
	}
}

TEST_F(QtcQuorlan, WalkErrorAfterTheLastAttempt)
{
	// The name is in no counter, so the walk runs to its end and meets the error, which is then
	// logged in place of an unknown field.
	const char *av[] = { "nosuch", "==", "1", nullptr };
	struct stat_src src{ walk,
	    const_cast<std::vector<counter> *>(&counters), 0, 0. };
	LogMark mark;

	walk_error = "segment gone";
	EXPECT_FALSE(run_actor([&](struct qtclog *vl) {
		(void)quorlan_expect(vl, const_cast<char **>(av), &src);
	}));
	EXPECT_NE(std::string::npos,
	    mark.text().find("QSM error: segment gone")) << mark.text();
}

// A path reaches the shell as one word, whatever it holds.
TEST_F(QtcQuorlan, ShellQuotingAgainstTheShell)
{
	// Each path would change if the shell took it apart: a blank splits words, a quote ends a
	// quoted string so that ";" starts a new command, and $( ) and backquotes run what they hold.
	static const char *paths[] = {
		"/tmp/plain",
		"/tmp/with blank",
		"/tmp/it's; rm -rf /nothing",
		"/tmp/$(echo x)`y`\\z\"q",
		"''",
	};

	for (const char *p : paths) {
		struct qsb *q = QSB_new_auto();
		// printf %s adds nothing to its argument. Without quoting, "/tmp/with blank" would be two
		// arguments and come back as "/tmp/withblank".
		std::string cmd = "printf %s ";
		char buf[256];
		size_t n;
		FILE *f;

		quorlan_shell_quote(q, p);
		// The buffer must be finished before its data is read, and the text is copied into cmd
		// before the buffer is destroyed.
		ASSERT_EQ(0, QSB_finish(q));
		cmd += QSB_data(q);
		QSB_destroy(&q);
		f = popen(cmd.c_str(), "r");
		ASSERT_NE(nullptr, f);
		// Leaves a byte for the NUL; the paths are far shorter than the 255 bytes read.
		n = fread(buf, 1, sizeof buf - 1, f);
		buf[n] = '\0';
		// A command line the shell cannot parse shows up here as an exit status other than 0.
		EXPECT_EQ(0, pclose(f));
		EXPECT_STREQ(p, buf);
	}
}

} // namespace
