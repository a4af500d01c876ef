// The manager's utilities: the "[name=]value" splitter, choice lookup and the
// routing of complaints by loudness.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qav.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

namespace {

// Feeds the manager's argument splitter, its choice lookup, its complaint routing and its identity
// string with fixed inputs, and compares exact results. Refusals end the process, so child_stderr
// runs them in a forked child and hands back the exit status and what was written to standard
// error. MGT_NamedArg checks heritage.mgt_pid, so tests set it to the calling process first, and a
// child has to set it again. Buffers that the helpers return belong to the caller, who frees them.
struct named_ok {
	const char			*spec;
	const char			*name;	// null: none
	std::vector<std::string>	words;
};

const named_ok named_ok_rows[] = {
	{ "malloc", nullptr, { "malloc" } },
	{ "malloc,1G", nullptr, { "malloc", "1G" } },
	{ "foo=malloc,1G", "foo", { "malloc", "1G" } },
	{ "a_b-9=file,/tmp/x,2g", "a_b-9", { "file", "/tmp/x", "2g" } },
	// A comma before the first '=' means there is no name.
	{ "file,/tmp/a=b", nullptr, { "file", "/tmp/a=b" } },
	{ "x=y=z", "x", { "y=z" } },
	{ "n=\"a,b\",c", "n", { "a,b", "c" } },
};

TEST(MgtNamedArg, Splits)
{
	heritage.mgt_pid = (long)getpid();
	for (const named_ok &r : named_ok_rows) {
		// Starts as junk so that a spec without a name shows whether the pointer is really set to
		// null.
		const char *name = "junk";
		char **av = MGT_NamedArg(r.spec, &name, "-s");
		ASSERT_NE(av, nullptr) << r.spec;
		EXPECT_EQ(av[0], nullptr) << r.spec;
		if (r.name == nullptr)
			EXPECT_EQ(name, nullptr) << r.spec;
		else
			EXPECT_STREQ(name, r.name) << r.spec;
		std::vector<std::string> got;
		// Slot 0 is kept null, so the words start at index 1 and run to the closing null.
		for (char **p = av + 1; *p != nullptr; p++)
			got.emplace_back(*p);
		EXPECT_EQ(got, r.words) << r.spec;
		// The name is a separate allocation of the caller's; for a spec without one, free takes
		// the null.
		free((void *)(uintptr_t)name);
		QAV_Free(av);
	}
}

struct named_bad {
	const char	*spec;
	const char	*err;		// exact standard error
};

const named_bad named_bad_rows[] = {
	{ "1x=malloc", "Error: invalid -s name \"1x\"=[...]\n(-? gives usage)\n" },
	{ "a.b=malloc", "Error: invalid -s name \"a.b\"=[...]\n(-? gives usage)\n" },
	{ "=malloc", "Error: invalid -s name \"\"=[...]\n(-? gives usage)\n" },
	{ "foo=", "Error: Empty named -s argument \"foo=\"\n(-? gives usage)\n" },
	{ "foo=\"abc", "Error: Missing '\"'\n(-? gives usage)\n" },
	{ "\"abc", "Error: Missing '\"'\n(-? gives usage)\n" },
};

// Runs fn in a child and returns its exit status and standard error.
template <class F> static std::pair<int, std::string>
child_stderr(F fn)
{
	int pfd[2];
	std::string out;
	char buf[512];
	ssize_t n;
	int st;

	if (pipe(pfd))
		abort();
	// Pending output would otherwise be copied into the child and could be written a second time
	// there.
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0) {
		close(pfd[0]);
		dup2(pfd[1], 2);
		fn();
		// Tells that fn returned, which a refusal must not do; 99 cannot be mistaken for the
		// expected status 2.
		_exit(99);
	}
	// The parent must drop its write end, or read would wait for ever for the end of the stream.
	close(pfd[1]);
	// Drained before waitpid, so a child with much to say cannot block on a full pipe.
	while ((n = read(pfd[0], buf, sizeof buf)) > 0)
		out.append(buf, n);
	close(pfd[0]);
	waitpid(pid, &st, 0);
	return { WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), out };
}

TEST(MgtNamedArg, RefusesWithUsageAndExit2)
{
	heritage.mgt_pid = (long)getpid();
	for (const named_bad &r : named_bad_rows) {
		auto res = child_stderr([&] {
			const char *name;
			// The child has a new pid, so the parent's value no longer fits.
			heritage.mgt_pid = (long)getpid();
			(void)MGT_NamedArg(r.spec, &name, "-s");
		});
		EXPECT_EQ(res.first, 2) << r.spec;
		EXPECT_EQ(res.second, r.err) << r.spec;
	}
}

TEST(MgtNamedArgDeath, OnlyInTheManager)
{
	// Not our pid + 1: the death test's child is often given exactly that.
	heritage.mgt_pid = 0;
	const char *name;
	EXPECT_DEATH((void)MGT_NamedArg("a=b", &name, "-s"), "mgt_pid");
	heritage.mgt_pid = (long)getpid();
}

const int one = 1, two = 2;
const struct choice pick_tbl[] = {
	{ "epoll", &one },
	{ "poll", &two },
	{ nullptr, nullptr },
};

TEST(MgtPick, ExactNames)
{
	// The lookup returns the table's own pointer, so addresses are compared.
	EXPECT_EQ(MGT_Pick(pick_tbl, "epoll", "waiter"), &one);
	EXPECT_EQ(MGT_Pick(pick_tbl, "poll", "waiter"), &two);
	// One near miss each: case, a prefix, an extra letter, nothing, a leading blank.
	const char *bad[] = { "Poll", "pol", "polll", "", " poll" };
	for (const char *b : bad) {
		auto res = child_stderr([&] {
			(void)MGT_Pick(pick_tbl, b, "waiter");
		});
		EXPECT_EQ(res.first, 2) << b;
		EXPECT_EQ(res.second, std::string("Error: Unknown waiter method \"") +
		    b + "\"\n(-? gives usage)\n") << b;
	}
}

struct complain_row {
	const char	*loud;
	int		to_stderr;	// complain_to_stderr
	unsigned	cli_traffic;	// syslog_cli_traffic
	const char	*err;		// exact standard error
};

TEST(MgtComplain, RoutesByLoudness)
{
	const complain_row rows[] = {
		{ C_ERR, 0, 0, "Error: m 7\n" },
		{ C_INFO, 0, 0, "Info: m 7\n" },
		{ C_SECURITY, 0, 0, "Security: m 7\n" },
		{ C_DEBUG, 0, 0, "" },
		{ C_DEBUG, 1, 0, "Debug: m 7\n" },
		{ C_CLI, 1, 0, "" },
		{ C_CLI, 1, 1, "" },
		{ C_ERR, 1, 1, "Error: m 7\n" },
	};
	for (const complain_row &r : rows) {
		auto res = child_stderr([&] {
			// syslog is not the subject here.
			mgt_param.debug_bits[DBG_QTC_MODE >> 3] |=
			    0x80U >> (DBG_QTC_MODE & 7);
			complain_to_stderr = r.to_stderr;
			mgt_param.syslog_cli_traffic = r.cli_traffic;
			MGT_Complain(r.loud, "m %d", 7);
			// Leaves with 0, so a 99 would mean that this line was not reached.
			_exit(0);
		});
		EXPECT_EQ(res.first, 0) << r.loud;
		EXPECT_EQ(res.second, r.err) << r.loud << r.to_stderr;
	}
}

TEST(MgtComplainDeath, UnknownLoudness)
{
	// A separate array with an address of its own: reading like a loudness is not enough, the
	// caller must pass one of the C_ constants.
	static const char other[] = "Error:";
	EXPECT_DEATH(MGT_Complain(other, "x"), "loudness");
}

TEST(MgtIdent, FromUname)
{
	mgt_BuildQident();
	ASSERT_EQ(QSB_finish(qident), 0);
	std::string s(QSB_data(qident));
	char *h = mgt_HostName();
	char buf[1024];
	ASSERT_EQ(gethostname(buf, sizeof buf), 0);
	EXPECT_STREQ(h, buf);
	free(h);
	// ",sysname,release,machine": three comma-led pieces.
	ASSERT_EQ(s.rfind(",Linux,", 0), 0u) << s;
	EXPECT_EQ(std::count(s.begin(), s.end(), ','), 3) << s;
}

} // namespace
