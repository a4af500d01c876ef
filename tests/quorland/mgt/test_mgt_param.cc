// Tests of the parameter engine: start-up washing, the param.* commands,
// table faults, the keepalive clamp, the block copy and the dump.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qas.h"
#include "qcli.h"
#include "qcls.h"
#include "qsb.h"
#include "qsl_tags.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

namespace {

// Returns the same static object on every call, with its text buffer cleared and its result back
// to CLIS_OK. Output of an earlier use must therefore be read before the next call, and a caller
// runs QSB_finish on the buffer before it reads QSB_data.
struct cli *
startup_cli(void)
{
	// Static because the static cli keeps a pointer to it after the function has returned.
	static volatile unsigned limit = 32768;
	static struct cli cli;

	// Static storage starts zeroed, so a zero magic marks the first call; the buffer is allocated
	// just that once.
	if (cli.magic == 0) {
		cli.magic = CLI_MAGIC;
		cli.sb = QSB_new_auto();
		cli.limit = &limit;
	}
	QSB_clear(cli.sb);
	cli.result = CLIS_OK;
	return (&cli);
}

// Each test runs in its own process, so initialise once per process.
void
init_params(void)
{
	static bool done;
	struct cli *cli;

	if (done)
		return;
	// Set before the work starts, because a failing ASSERT below returns from this function at
	// once. A failed start-up is then reported once and not run a second time on half-filled
	// tables.
	done = true;
	mgt_cls = QCLS_New(nullptr);
	ASSERT_NE(mgt_cls, nullptr);
	cli = startup_cli();
	MCF_InitParams(cli);
	(void)QSB_finish(cli->sb);
	ASSERT_EQ(cli->result, CLIS_OK) << QSB_data(cli->sb);
	// Start-up must be silent as well as successful, so text left in the buffer fails the check
	// and is printed with it.
	ASSERT_EQ(QSB_len(cli->sb), 0) << QSB_data(cli->sb);
	QCLS_SetLimit(mgt_cls, &mgt_param.cli_limit);
}

// One authenticated CLI session on a socket pair.
class Session {
public:
	// The server side gets fd_[0] for both input and output, while the test plays the client on
	// fd_[1]. The parameters come first, since init_params creates the mgt_cls that the session is
	// added to.
	Session() {
		init_params();
		QCHECK_Z(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_));
		sess_ = QCLS_AddFd(mgt_cls, fd_[0], fd_[0], nullptr, nullptr);
		QCHECK_NN(sess_);
		// Set directly on the session, so tests can send param commands without an authentication
		// exchange.
		sess_->auth = 16;
	}
	// Closes the client end only; fd_[0] was handed to QCLS_AddFd and is not closed here.
	~Session() { (void)close(fd_[1]); }

	// Client and server share one thread, so the order is fixed: the line is written, one poll
	// lets the server handle it, and only then is the reply read. Polling before the write would
	// find no command to serve. The checks are EXPECT because ASSERT cannot be used in a function
	// that returns a value.
	std::string cmd(const std::string &line, unsigned *status) {
		std::string l = line + "\n";
		char *p = nullptr;

		EXPECT_EQ(write(fd_[1], l.data(), l.size()), (ssize_t)l.size());
		EXPECT_EQ(QCLS_Poll(mgt_cls, sess_, 5000), 0);
		EXPECT_EQ(QCLI_ReadResult(fd_[1], status, &p, 5.0), 0);
		// If no reply came, p is still null, and constructing a std::string from null is
		// undefined, so an empty string stands in. The reply text is heap memory that this
		// function must free.
		std::string r(p != nullptr ? p : "");
		free(p);
		return (r);
	}

	// Sends the command and expects the status; returns the body.
	std::string ok(const std::string &line, unsigned want = 200) {
		// Starting from 0 keeps a reply that never sets the status from passing as 200.
		unsigned st = 0;
		std::string r = cmd(line, &st);
		EXPECT_EQ(st, want) << line << "\n" << r;
		return (r);
	}

private:
	int fd_[2];
	struct cli *sess_;
};

// A final newline adds no empty element, so "a\nb\n" gives two entries and the size equals the
// number of printed lines. An empty string gives an empty vector.
std::vector<std::string>
lines(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream is(s);
	std::string l;

	while (std::getline(is, l))
		v.push_back(l);
	return (v);
}

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened fails
// the EXPECT and yields an empty string, so the caller's comparison runs on and normally fails
// too.
std::string
golden(const char *name)
{
	std::string path = std::string(QUORLAN_SOURCE_DIR) +
	    "/tests/quorland/mgt/golden/" + name;
	std::ifstream f(path, std::ios::binary);
	EXPECT_TRUE(f.good()) << path;
	std::stringstream ss;
	ss << f.rdbuf();
	return (ss.str());
}

// Runs a shell command, returns its standard output and exit status.
std::string
run(const std::string &cmdline, int *status)
{
	// The status handed back is the raw value from pclose, so a non-zero exit code has to be taken
	// out with WIFEXITED and WEXITSTATUS. popen captures standard output alone; callers that check
	// error text put 2>&1 in the command.
	std::string out;
	char buf[4096];
	FILE *f;
	size_t n;

	f = popen(cmdline.c_str(), "r");
	QCHECK_NN(f);
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	*status = pclose(f);
	return (out);
}

std::string
param_cli(void)
{
	return (std::string(QUORLAN_BINARY_DIR) + "/tests/mgt/param_cli");
}

} // namespace

/*--------------------------------------------------------------------*/

TEST(ParamEngine, ShowListsEveryRowSortedAtItsDefault)
{
	Session s;
	std::vector<std::string> v, names;

	v = lines(s.ok("param.show"));
	ASSERT_EQ(v.size(), 120u);
	for (const std::string &l : v) {
		names.push_back(l.substr(0, l.find(' ')));
		// Names are padded to a 30-character column, so index 29 is a space on each row. For
		// accept_filter that means 13 letters and 17 spaces before the "-" that replaces its
		// value.
		EXPECT_EQ(l[29], ' ') << l;
		if (names.back() == "accept_filter")
			EXPECT_EQ(l, std::string("accept_filter") +
			    std::string(30 - 13, ' ') + "-");
		else
			EXPECT_NE(l.find(" (default)"), std::string::npos)
			    << l;
	}
	EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
	// adjacent_find sees only neighbours, so it proves the names unique because the check above
	// has shown them sorted.
	EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) ==
	    names.end());
	// These names can be used in commands, as the Aliases test does for three of them, but the
	// short listing must leave them out.
	for (const char *a : {"deprecated_dummy", "qcc_err_unref",
	    "qcc_allow_inline_c", "qcc_unsafe_path"})
		EXPECT_EQ(std::count(names.begin(), names.end(), a), 0) << a;

	// No parameter has been touched yet, so the plain listing is empty. The JSON reply still
	// carries its head, hence the search for a "name" key instead of a comparison with an empty
	// string.
	EXPECT_EQ(s.ok("param.show changed"), "");
	EXPECT_EQ(s.ok("param.show -j changed").find("\"name\""),
	    std::string::npos);
}

TEST(ParamEngine, SetShowsRenderedValueAndPublishesNothingWithoutWorker)
{
	Session s;

	EXPECT_EQ(s.ok("param.set default_ttl 1m"), "");
	std::string r = s.ok("param.show default_ttl");
	// Cuts the reply at the first blank line and keeps one newline, which leaves the value block
	// and drops the description after it.
	EXPECT_EQ(r.substr(0, r.find("\n\n") + 1),
	    "default_ttl\n"
	    "        Value is: 60.000 [seconds]\n"
	    "        Default is: 120.000\n"
	    "        Minimum is: 0.000\n");
	std::string shortline;
	for (const std::string &l : lines(s.ok("param.show")))
		if (l.compare(0, 12, "default_ttl ") == 0)
			shortline = l;
	// The 11 letters of the name and 19 spaces fill the 30-character column. The "(default)" mark
	// is gone because 60 differs from the default of 120.
	EXPECT_EQ(shortline, "default_ttl" + std::string(19, ' ') +
	    "60.000 [seconds]");
	EXPECT_EQ(mgt_param.default_ttl, 60.0);
	EXPECT_EQ(s.ok("param.show changed"), shortline + "\n");
	// The set changed mgt_param alone; with no worker there is no shared block, and the command
	// must cope with the null pointer.
	EXPECT_EQ(heritage.param, nullptr);

	EXPECT_EQ(s.ok("param.reset default_ttl"), "");
	EXPECT_EQ(mgt_param.default_ttl, 120.0);
	EXPECT_EQ(s.ok("param.show changed"), "");
}

TEST(ParamEngine, ErrorStatuses)
{
	Session s;
	struct parspec *pp;

	struct {
		const char	*cmd;
		unsigned	status;
		const char	*body;
	} cases[] = {
		{ "param.set nosuch 1", 106, "Unknown parameter \"nosuch\"." },
		{ "param.reset nosuch", 106, "Unknown parameter \"nosuch\"." },
		{ "param.show nosuch", 106, "Unknown parameter \"nosuch\"." },
		{ "param.show -j nosuch", 106, "Unknown parameter \"nosuch\"." },
		{ "param.set accept_filter on", 300,
		  "parameter \"accept_filter\" is not available on this platform." },
		{ "param.show -j -l", 106, "-l not permitted with param.show -j" },
		{ "param.show default_ttl cli_limit", 105, "Too many parameters" },
		{ "param.set default_ttl 2x", 106,
		  "Invalid duration unit (2x)\n"
		  "\n(attempting to set param 'default_ttl' to '2x')" },
		{ "param.set tcp_fastopen on", 200, "" },
	};
	// The cases run in order on one session. The refused ones must leave the session usable for
	// the next, and the last one is a set that succeeds.
	for (const auto &c : cases) {
		unsigned st = 0;
		std::string r = s.cmd(c.cmd, &st);
		EXPECT_EQ(st, c.status) << c.cmd;
		EXPECT_EQ(r, c.body) << c.cmd;
	}

	// Protection, of the row itself and through an alias.
	struct cli *cli = startup_cli();
	// Two names in one comma-separated list: one is set directly below, the other is reached
	// through its alias.
	MCF_ParamProtect(cli, "default_ttl,qcc_feature");
	EXPECT_EQ(cli->result, CLIS_OK);
	EXPECT_EQ(s.ok("param.set default_ttl 1", 107),
	    "parameter \"default_ttl\" is protected.");
	// The message names qcc_feature and not the alias that was typed, which shows that the
	// protection is looked up on the target row.
	EXPECT_EQ(s.ok("param.set qcc_err_unref off", 107),
	    "parameter \"qcc_feature\" is protected.");
	EXPECT_NE(s.ok("param.show -l default_ttl").find(
	    "NB: This parameter is protected and can not be changed."),
	    std::string::npos);
	EXPECT_NE(s.ok("param.show -j default_ttl").find("\"protected\""),
	    std::string::npos);

	cli = startup_cli();
	// The list is worked through from left to right and stops at the unknown name. cli_limit
	// before it stays protected, while cli_timeout after it is never reached; earlier names are
	// not rolled back.
	MCF_ParamProtect(cli, "cli_limit,nosuch,cli_timeout");
	(void)QSB_finish(cli->sb);
	EXPECT_EQ(cli->result, CLIS_PARAM);
	EXPECT_STREQ(QSB_data(cli->sb), "Unknown parameter nosuch");
	pp = mcf_findpar("cli_limit");
	ASSERT_NE(pp, nullptr);
	EXPECT_TRUE(pp->flags & PROTECTED);
	pp = mcf_findpar("cli_timeout");
	ASSERT_NE(pp, nullptr);
	EXPECT_FALSE(pp->flags & PROTECTED);

	cli = startup_cli();
	// The quote before b is never closed, so the list itself cannot be parsed and the call fails
	// with CLIS_PARAM.
	MCF_ParamProtect(cli, "a,\"b");
	EXPECT_EQ(cli->result, CLIS_PARAM);
}

TEST(ParamEngine, MustReloadNote)
{
	Session s;

	// No worker runs, so MUST_RESTART rows say nothing.
	EXPECT_EQ(s.ok("param.set listen_depth 10"), "");
	// Unlike a MUST_RESTART row, this one reports its note without a worker. The note starts with
	// a newline, which is part of the expected text.
	EXPECT_EQ(s.ok("param.set cc_warnings -Wall"),
	    "\nChange will take effect when QCL script is reloaded");
}

TEST(ParamEngine, Aliases)
{
	Session s;
	std::string r;

	r = s.ok("param.show qcc_err_unref");
	// The heading is the name that was asked for, while the value shown is that of the target,
	// qcc_feature.
	EXPECT_EQ(r.substr(0, r.find("\n\n") + 1),
	    "qcc_err_unref\n"
	    "        Value is: none,+err_unref,+unsafe_path\n"
	    "        Alias of: qcc_feature\n");
	EXPECT_EQ(s.ok("param.set deprecated_dummy +lck"), "");
	// DBG_LCK is 18, and bits count from the top of each byte: 18 / 8 selects byte 2, and 0x80 >>
	// (18 % 8) is 0x80 >> 2, which is 0x20. The set went through an alias, yet it lands in the
	// debug bits.
	EXPECT_EQ(mgt_param.debug_bits[2], 0x20);
	// Resetting an alias resets its target.
	EXPECT_EQ(s.ok("param.reset deprecated_dummy"), "");
	EXPECT_EQ(mgt_param.debug_bits[2], 0);
	r = s.ok("param.show -j qcc_unsafe_path");
	EXPECT_NE(r.find("\"alias\": \"qcc_feature\""), std::string::npos) << r;
}

TEST(ParamEngine, DefaultBitBytes)
{
	init_params();
	EXPECT_EQ(mgt_param.feature_bits[0], 0x00);
	// 0x12 is 0x10 | 0x02, the bits at 3 and 6 from the top of byte 1, so features 11 and 14 are
	// on by default.
	EXPECT_EQ(mgt_param.feature_bits[1], 0x12);
	// Or-ing the three bytes gives zero only if all of them are zero; three bytes cover the 19
	// debug bits.
	EXPECT_EQ(mgt_param.debug_bits[0] | mgt_param.debug_bits[1] |
	    mgt_param.debug_bits[2], 0);
	EXPECT_EQ(mgt_param.qsl_mask[0], 0x40);
	EXPECT_EQ(mgt_param.qcc_feature_bits[0], 0xa0);
	EXPECT_TRUE(QMGT_feature(&mgt_param, FEATURE_VALIDATE_HEADERS));
	EXPECT_TRUE(QMGT_feature(&mgt_param, FEATURE_QCL_REQ_RESET));
	EXPECT_FALSE(QMGT_feature(&mgt_param, FEATURE_BUSY_STATS_RATE));
	// The numbers are pinned because they are bit positions: inserting a feature earlier in the
	// list would shift the later ones and change the bytes checked above.
	EXPECT_EQ(FEATURE_VALIDATE_HEADERS, 11);
	EXPECT_EQ(FEATURE_BUSY_STATS_RATE, 12);
	EXPECT_EQ(FEATURE_TRACE, 13);
	EXPECT_EQ(DBG_LCK, 18);
	EXPECT_EQ(DBG__COUNT, 19);
	EXPECT_EQ(FEATURE__COUNT, 15);
}

// The default qsl_mask text and the log-tag table's own column agree.
TEST(ParamEngine, DefaultQslMaskMatchesTagTable)
{
	// Built from the tag table alone, in the layout of the real mask, so that the two can be
	// compared as raw memory.
	uint8_t want[sizeof mgt_param.qsl_mask] = {};

	init_params();
// Expanded once per row of QSL_TAGS. A non-zero last column sets the tag's bit, counted from the
// top of the byte: tag 1 gives 0x80 >> 1, or 0x40, in byte 0.
#define TAG_MASKED(n, v, f, m)						\
	if (m)								\
		want[(v) / 8] |= (uint8_t)(0x80 >> ((v) % 8));
	QSL_TAGS(TAG_MASKED)
#undef TAG_MASKED
	EXPECT_EQ(memcmp(want, mgt_param.qsl_mask, sizeof want), 0);
	EXPECT_TRUE(QMGT_qsl_masked(&mgt_param, SLT_Debug));
	EXPECT_FALSE(QMGT_qsl_masked(&mgt_param, SLT_Error));
}

TEST(ParamEngine, WashedLimitsAndPlatformDefaults)
{
	struct parspec *pp;
	char buf[64];
	unsigned st;

	init_params();
	// A nullptr limit means the row has none; EXPECT_STREQ accepts null and matches it only with
	// null. Some limits follow other rows: the minimum of thread_pool_max is the default of
	// thread_pool_min, and the reverse holds for the maximum. For the log sizes the gap is 12
	// bytes each way: 255 + 12 is 267, and 16k less 12 is 16372.
	struct {
		const char	*name;
		const char	*def;
		const char	*min;
		const char	*max;
	} cases[] = {
		{ "thread_pool_max", "5000", "100", nullptr },
		{ "thread_pool_min", "100", "5", "5000" },
		{ "thread_pool_reserve", "0", nullptr, "95" },
		{ "thread_pools", "2", "1", "32" },
		{ "qsl_buffer", "16k", "267", nullptr },
		{ "qsl_reclen", "255b", "16b", "16372b" },
		{ "default_ttl", "120.000", "0.000", nullptr },
		{ "accept_filter", "off", nullptr, nullptr },
		{ "pool_req", "10,100,10", nullptr, nullptr },
		{ "cli_timeout", "60.000", "0.000", nullptr },
		{ "compile_timeout", "120.000", "0.100", "300.000" },
	};
	for (const auto &c : cases) {
		pp = mcf_findpar(c.name);
		ASSERT_NE(pp, nullptr) << c.name;
		EXPECT_STREQ(pp->def, c.def) << c.name;
		EXPECT_STREQ(pp->min, c.min) << c.name;
		EXPECT_STREQ(pp->max, c.max) << c.name;
	}
	// The stack minimum is the system's, whatever form it is shown in.
	long stk = sysconf(_SC_THREAD_STACK_MIN);
	// The built-in 81920 gives way only where the system demands more, so the expected default
	// depends on the machine.
	EXPECT_EQ(mgt_param.wthread_stacksize,
	    std::max<ssize_t>(81920, stk));
	Session s;
	// The b suffix gives the size in bytes, so the two tries are exactly one byte apart. stk - 1
	// is refused and stk is accepted, which makes the minimum inclusive.
	snprintf(buf, sizeof buf, "param.set thread_pool_stack %ldb", stk - 1);
	EXPECT_EQ(s.cmd(buf, &st).compare(0, 17, "Must be at least "), 0);
	EXPECT_EQ(st, 106u);
	snprintf(buf, sizeof buf, "param.set thread_pool_stack %ldb", stk);
	EXPECT_EQ(s.ok(buf), "");
	EXPECT_EQ(mgt_param.wthread_stacksize, stk);
	EXPECT_STREQ(mgt_cc_cmd_def, mgt_cc_cmd);
}

TEST(ParamEngine, JsonReplies)
{
	Session s;
	std::string r;

	r = s.ok("param.reset -j default_ttl");
	// Mask the time stamp of the JSON head.
	size_t b = r.find("], ");
	// If "], " is missing, b is npos and b + 3 wraps around to 2. The search still returns, and
	// the ASSERT on b below then ends the test before the replace.
	size_t e = r.find(",", b + 3);
	ASSERT_NE(b, std::string::npos);
	ASSERT_NE(e, std::string::npos);
	// The first character that is neither a digit nor a dot must be the comma at e, so the masked
	// part is known to be a plain number before it is overwritten.
	EXPECT_EQ(r.find_first_not_of("0123456789.", b + 3), e) << r;
	r.replace(b + 3, e - b - 3, "TIME");
	EXPECT_EQ(r, golden("show_j_default_ttl.json"));

	// Mend: a 32-bit field never wraps.
	r = s.ok("param.set -j thread_pool_max unlimited");
	// 4294967295 is 2^32 - 1, the largest value the field can hold, and is what "unlimited" is
	// stored as.
	EXPECT_NE(r.find("\"value\": 4294967295,"), std::string::npos) << r;
	r = s.ok("param.show -j pool_req");
	EXPECT_NE(r.find("    \"value\": {\n"
	    "            \"min_pool\": 10,\n"), std::string::npos) << r;
}

TEST(ParamEngine, LongShowGolden)
{
	Session s;

	EXPECT_EQ(s.ok("param.show -l first_byte_timeout"),
	    golden("show_l_first_byte_timeout.txt"));
	// Naming a parameter selects the long form even without -l, so these replies are held against
	// long-form files too.
	EXPECT_EQ(s.ok("param.show debug"), golden("show_l_debug.txt"));
	EXPECT_EQ(s.ok("param.show feature"), golden("show_l_feature.txt"));
	EXPECT_EQ(s.ok("param.show qsl_mask"), golden("show_l_qsl_mask.txt"));
	EXPECT_EQ(s.ok("param.show accept_filter"),
	    "accept_filter\n"
	    "        Not available\n"
	    "\n"
	    "\n"
	    "\n"
	    "        NB: This parameter depends on a feature which is not available\n"
	    "        on this platform.\n\n");
}

TEST(ParamEngine, DumpGolden)
{
	std::string out, entry;
	size_t b, e;

	init_params();
	testing::internal::CaptureStdout();
	MCF_DumpRstParam();
	// The dump may still sit in the stdio buffer, so it is flushed before the capture ends;
	// otherwise its tail could be missing from out.
	fflush(stdout);
	out = testing::internal::GetCapturedStdout();
	ASSERT_EQ(out.compare(0, 73, "\n.. The following is the autogenerated"
	    " output from quorland -x parameter\n"), 0);
	size_t n = 0;
	// Each search starts one character past the last match; starting at b itself would find the
	// same label for ever.
	for (b = out.find(".. _ref_param_"); b != std::string::npos;
	    b = out.find(".. _ref_param_", b + 1))
		n++;
	// Three more than the 120 rows of param.show, which fits the three qcc_ aliases being
	// documented here while deprecated_dummy is left out, as the next check requires.
	EXPECT_EQ(n, 123u);
	EXPECT_EQ(out.find("_ref_param_deprecated_dummy"), std::string::npos);
	for (const char *nm : {"tcp_keepalive_time", "thread_pool_reserve",
	    "cc_warnings", "qcc_feature"}) {
		// The colon closes the label, so a longer name with the same beginning cannot be taken for
		// this one.
		b = out.find(std::string(".. _ref_param_") + nm + ":");
		ASSERT_NE(b, std::string::npos);
		e = out.find(".. _ref_param_", b + 1);
		// An entry runs up to the next label. For the last entry e is npos, and substr then simply
		// stops at the end of the text.
		entry += out.substr(b, e - b);
	}
	EXPECT_EQ(entry, golden("dump_entries.rst"));
}

/*--------------------------------------------------------------------
 * Table faults end the program with status 4.
 */

static struct parspec *
fixture_row(const char *name, const char *descr)
{
	// One static table, cleared and refilled on each call, so a result is good only until the next
	// call. No length is passed along with it; the third row stays zeroed to end the table.
	static struct parspec tbl[3];

	memset(tbl, 0, sizeof tbl);
	tbl[0].name = "fixture_a";
	tbl[0].func = tweak_uint;
	tbl[0].priv = &mgt_param.max_qcl;
	tbl[0].def = "1";
	tbl[0].descr = "A fixture row.";
	// The first row is sound, so a fault comes from this second row: its description, or its name
	// clashing with an existing one.
	tbl[1].name = name;
	tbl[1].func = tweak_uint;
	tbl[1].priv = &mgt_param.max_qcl;
	tbl[1].def = "1";
	tbl[1].descr = descr;
	return (tbl);
}

// EXPECT_EXIT runs its statement in a child process. Rows added there never reach the parent,
// which is why fixture_a can be added again in each case without counting as a duplicate.
TEST(ParamTableDeathTest, Faults)
{
	EXPECT_EXIT(mcf_add_params(fixture_row("fixture_b", "Trailing. ")),
	    testing::ExitedWithCode(4),
	    "^Param->descr has trailing space: fixture_b\n$");
	EXPECT_EXIT(mcf_add_params(fixture_row("fixture_b", "Newline.\n")),
	    testing::ExitedWithCode(4),
	    "^Param->descr has trailing space: fixture_b\n$");
	EXPECT_EXIT(mcf_add_params(fixture_row("fixture_a", "Again.")),
	    testing::ExitedWithCode(4), "^Duplicate param: fixture_a\n$");
	EXPECT_EXIT({
		init_params();
		mcf_add_params(fixture_row("default_ttl", "Clash."));
	    }, testing::ExitedWithCode(4), "Duplicate param: default_ttl\n$");

	struct cli *cli = startup_cli();
	// A line that starts with a tab is a table line and needs a second tab between its columns.
	// The first such line has one, the "broken line" does not, and the message quotes it.
	EXPECT_EXIT(mcf_wrap(cli, "Words.\n\tone\ttwo\n\tbroken line\nEnd"),
	    testing::ExitedWithCode(4),
	    "^LINE with just one TAB: <\tbroken line>\n$");
	// The faulty text was wrapped in the child, so the parent's buffer is still empty and now
	// holds just this output.
	mcf_wrap(cli, "Words.\n\tone\ttwo");
	(void)QSB_finish(cli->sb);
	EXPECT_STREQ(QSB_data(cli->sb),
	    "        Words.\n"
	    "           one                 two");
}

/*--------------------------------------------------------------------
 * Probed keepalive defaults are clamped into the rows' limits.
 */

TEST(ParamKeepalive, ClampedProbes)
{
	init_params();
	// Each call overwrites the row's default, so the order of the cases does not matter. Values
	// above the maximum are cut to it, as 10800 to 7200 and 127 to 100; values within the limits
	// are kept, as 30; zero and negative probes count as no answer and take the fallback, as 0 and
	// -1 give 600.
	struct {
		const char	*name;
		int		probed;
		unsigned	fallback;
		const char	*def;
	} cases[] = {
		{ "tcp_keepalive_time", 10800, 600, "7200" },
		{ "tcp_keepalive_time", 7200, 600, "7200" },
		{ "tcp_keepalive_time", 30, 600, "30" },
		{ "tcp_keepalive_time", 0, 600, "600" },
		{ "tcp_keepalive_time", -1, 600, "600" },
		{ "tcp_keepalive_probes", 127, 5, "100" },
		{ "tcp_keepalive_probes", 9, 5, "9" },
		{ "tcp_keepalive_probes", 0, 5, "5" },
		{ "tcp_keepalive_intvl", 32767, 5, "100" },
		{ "tcp_keepalive_intvl", 75, 5, "75" },
	};
	for (const auto &c : cases) {
		mcf_keepalive_default(c.name, c.probed, c.fallback);
		EXPECT_STREQ(mcf_findpar(c.name)->def, c.def)
		    << c.name << " " << c.probed;
	}
}

// An installed tree moved to another prefix: entries below the configured
// prefix follow it, others (an /etc beside /usr) stay.
TEST(ParamInstallPaths, Relocated)
{
	// The list is split at colons and each entry is judged by itself, so one list can hold moved
	// and unmoved entries. Empty entries survive: "/usr/local/a::/usr/local/b" keeps its double
	// colon.
	static const struct {
		const char	*list, *from, *to, *want;
	} cases[] = {
		{ "/usr/local/lib/quorlan/qmods", "/usr/local", "/opt/q",
		    "/opt/q/lib/quorlan/qmods" },
		{ "/usr/local/etc/quorlan:/usr/local/share/quorlan/qcl",
		    "/usr/local", "/tmp/p", "/tmp/p/etc/quorlan:/tmp/p/share/"
		    "quorlan/qcl" },
		{ "/etc/quorlan:/usr/share/quorlan/qcl", "/usr", "/opt/q",
		    "/etc/quorlan:/opt/q/share/quorlan/qcl" },
		// A prefix is a whole directory name, not a text prefix.
		{ "/usr/localx/lib", "/usr/local", "/opt/q", "/usr/localx/lib" },
		{ "/usr/local/lib", "/usr/local", "/usr/local",
		    "/usr/local/lib" },
		{ "", "/usr/local", "/opt/q", "" },
		{ "/usr/local/a::/usr/local/b", "/usr/local", "/q", "/q/a::/q/b" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(MCF_RelocatePath(c.list, c.from, c.to), c.want)
		    << c.list << " " << c.from << " -> " << c.to;
}

TEST(ParamKeepalive, TunedNamespace)
{
	int st;
	std::string out;

	// A trial run shows whether a network namespace can be created here. The comma operator
	// guarantees that run has stored st before it is tested.
	if (run("unshare -n true 2>/dev/null", &st), st != 0)
		GTEST_SKIP() << "unshare -n not permitted";
	// The kernel settings are written inside a new network namespace, so the host keeps its own.
	// The program has to run in that same shell to probe the changed values; 10800 and 127 must
	// then come out clamped to 7200 and 100.
	out = run("unshare -n sh -c 'echo 10800 > "
	    "/proc/sys/net/ipv4/tcp_keepalive_time && "
	    "echo 127 > /proc/sys/net/ipv4/tcp_keepalive_probes && "
	    "printf \"param.show tcp_keepalive_time\\nparam.show "
	    "tcp_keepalive_probes\\n\" | " + param_cli() + "' 2>&1", &st);
	ASSERT_EQ(st, 0) << out;
	EXPECT_NE(out.find("Value is: 7200.000 [seconds] (default)"),
	    std::string::npos) << out;
	EXPECT_NE(out.find("Value is: 100 [probes] (default)"),
	    std::string::npos) << out;
}

/*--------------------------------------------------------------------
 * The block copy: a concurrent reader never sees a torn word.
 */

TEST(ParamBlock, CopyUnderConcurrentReader)
{
	static struct params a, b, shared;
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, reads{0};
	const size_t nw = sizeof(struct params) / 8;

	// The two patterns differ in every byte, so a word put together from parts of both equals
	// neither and is counted as bad.
	memset(&a, 0x11, sizeof a);
	memset(&b, 0xee, sizeof b);
	a.qre_limits.match = 1;
	// Must come before the reader starts: shared begins as zeros, which match neither pattern and
	// would be counted as torn words.
	MCF_CopyParams(&shared, &a);
	std::thread reader([&] {
		const uint64_t *w = reinterpret_cast<const uint64_t *>(&shared);
		const uint64_t *wa = reinterpret_cast<const uint64_t *>(&a);
		const uint64_t *wb = reinterpret_cast<const uint64_t *>(&b);
		while (!stop.load()) {
			for (size_t u = 0; u < nw; u++) {
				// A relaxed load is enough, since the promise covers single words only. A pass may
				// see some words from a and others from b, and the check accepts that.
				uint64_t v = __atomic_load_n(&w[u],
				    __ATOMIC_RELAXED);
				if (v != wa[u] && v != wb[u])
					bad++;
			}
			reads++;
		}
	});
	// Runs at least 20000 copies and then goes on until the reader has finished 100 passes.
	// Without the second condition a reader thread that starts late could see no copying at all
	// and the test would prove nothing.
	for (int i = 0; i < 20000 || reads.load() < 100; i++)
		MCF_CopyParams(&shared, (i & 1) ? &a : &b);
	// Must precede the join, as the reader loops until it sees this flag.
	stop = true;
	reader.join();
	EXPECT_EQ(bad.load(), 0);
	// The reader compares whole 8-byte words while copies are running; this last copy and memcmp
	// check the full block, at rest, against a known source.
	MCF_CopyParams(&shared, &a);
	EXPECT_EQ(memcmp(&shared, &a, sizeof a), 0);
}

/*--------------------------------------------------------------------
 * The test program, as operators and scripts drive it.
 */

TEST(ParamCli, StartupAndCommands)
{
	int st;
	std::string out;

	out = run("printf 'param.set default_ttl 1m\\nparam.show default_ttl\\n'"
	    " | " + param_cli(), &st);
	EXPECT_EQ(st, 0);
	// The reply to the set: status 200, length 0 padded to eight characters, an empty body with
	// its newline, then the status of the next reply.
	EXPECT_NE(out.find("200 0       \n\n200"), std::string::npos) << out;
	EXPECT_NE(out.find("\ndefault_ttl\n        Value is: 60.000 [seconds]\n"),
	    std::string::npos) << out;

	// Mend: qsl_reclen stays below what a log record can carry.
	out = run(param_cli() + " -p qsl_buffer=1M -p qsl_reclen=100k"
	    " </dev/null 2>&1", &st);
	// qsl_buffer is raised to 1M first, so the buffer size no longer limits qsl_reclen. What
	// refuses 100k is then the fixed ceiling of 65535.
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << out;
	EXPECT_EQ(out.compare(0, 7, "Error:\n"), 0) << out;
	EXPECT_EQ(out.compare(7, 26, "Must be no more than 65535"), 0) << out;

	out = run(param_cli() + " -p nosuch </dev/null 2>&1", &st);
	EXPECT_EQ(out, "Error: \t-p lacks '='\n");
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);

	out = run(param_cli() + " -r default_ttl -p default_ttl=1 "
	    "</dev/null 2>&1", &st);
	// The -r option protects the row, so the -p for the same name is refused and start-up ends
	// with status 2.
	EXPECT_EQ(out, "Error:\nparameter \"default_ttl\" is protected.\n");
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
}

TEST(ParamCli, JsonListing)
{
	int st;
	std::string out;

	// tail drops the CLI status line so that pure JSON reaches python, and [3:] skips the head
	// elements before the parameter objects. cli_limit is set to 1M to leave room for the whole
	// listing, since a cut reply would not parse.
	out = run("printf 'param.show -j\\n' | " + param_cli() +
	    " -p cli_limit=1M | tail -n +2 | python3 -c 'import json,sys; "
	    "d=json.load(sys.stdin)[3:]; print(len(d), [o[\"name\"] for o in d"
	    " if not o[\"implemented\"]], sorted(o[\"name\"] for o in d) == "
	    "[o[\"name\"] for o in d])'", &st);
	// The status of a pipeline is that of its last command, so this says that python parsed the
	// listing, not how param_cli ended.
	EXPECT_EQ(st, 0);
	EXPECT_EQ(out, "120 ['accept_filter'] True\n");
}
