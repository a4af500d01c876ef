// Tests of the management CLI: the -x cli dump, the manager's own commands,
// forwarding to a worker channel answered by a thread, the -I file checks,
// the -M reconnection rhythm and the -T listener's rest when out of files.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qav.h"
#include "qcli.h"
#include "qclicmd.h"
#include "qcls.h"
#include "qev.h"
#include "qsb.h"
#include "qtim.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"

#include "support/test_wait.h"

namespace {

// The manager's CLI server with the parameter commands, as start-up leaves
// it (every test runs in a process of its own).
void
init_manager(void)
{
	static struct cli cli;
	static unsigned limit = 32768;

	signal(SIGPIPE, SIG_IGN);
	mgt_evb = QEV_New();
	ASSERT_NE(mgt_evb, nullptr);
	mgt_cli_init_cls();
	// A ticking timer keeps every pass of the loop short.
	struct qev *e = QEV_Alloc();
	ASSERT_NE(e, nullptr);
	e->timeout = 0.02;
	e->callback = [](struct qev *, int) { return (0); };
	ASSERT_EQ(QEV_Start(mgt_evb, e), 0);
	cli.magic = CLI_MAGIC;
	cli.sb = QSB_new_auto();
	cli.limit = &limit;
	cli.result = CLIS_OK;
	MCF_InitParams(&cli);
	ASSERT_EQ(QSB_finish(cli.sb), 0);
	ASSERT_EQ(cli.result, CLIS_OK) << QSB_data(cli.sb);
}

// Runs event-loop passes until fd has input or the time is up.
bool
pump_until_readable(int fd, double tmo)
{
	struct pollfd pfd;
	double end = QTIM_mono() + tmo;

	while (QTIM_mono() < end) {
		pfd.fd = fd;
		pfd.events = POLLIN;
		pfd.revents = 0;
		if (poll(&pfd, 1, 0) == 1)
			return (true);
		(void)QEV_Once(mgt_evb);
	}
	return (false);
}

// A pre-authenticated session on a socket pair, the test holding the far
// end.
class Session {
public:
	explicit Session(int auth = 1) {
		QCHECK_Z(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_));
		mgt_cli_setup(fd_[0], fd_[0], auth, "test", nullptr, nullptr);
		greeting_ = reply(&greet_status_);
	}
	~Session() { (void)close(fd_[1]); }

	std::string reply(unsigned *status) {
		char *p = nullptr;

		EXPECT_TRUE(pump_until_readable(fd_[1], 5.0));
		EXPECT_EQ(QCLI_ReadResult(fd_[1], status, &p, 5.0), 0);
		std::string r(p != nullptr ? p : "");
		free(p);
		return (r);
	}

	std::string cmd(const std::string &line, unsigned *status) {
		std::string l = line + "\n";

		EXPECT_EQ(write(fd_[1], l.data(), l.size()), (ssize_t)l.size());
		return (reply(status));
	}

	int fd() const { return (fd_[1]); }
	std::string greeting_;
	unsigned greet_status_ = 0;

private:
	int fd_[2];
};

// The worker's end of the CLI channel: greets with "Ready", then answers
// each command line with the next canned reply and keeps the lines.
class FakeWorker {
public:
	struct Reply {
		unsigned	status;
		std::string	body;
	};

	// The command lines received are appended to *lines, to be read
	// once the worker is gone.
	FakeWorker(std::vector<Reply> replies, std::vector<std::string> *lines)
	    : replies_(std::move(replies)), lines_(lines) {
		QCHECK_Z(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_));
		thr_ = std::thread([this] { run(); });
		EXPECT_EQ(mgt_cli_start_child(fd_[0], 5.0), 200U);
	}
	~FakeWorker() {
		mgt_cli_stop_child();
		(void)shutdown(fd_[0], SHUT_RDWR);
		thr_.join();
		(void)close(fd_[0]);
	}
	// Closes the worker's end at once.
	void hang_up() {
		(void)shutdown(fd_[1], SHUT_RDWR);
	}
private:
	void run() {
		std::string line;
		size_t n = 0;
		char c;

		QCHECK_Z(QCLI_WriteResult(fd_[1], 200, "Ready"));
		while (read(fd_[1], &c, 1) == 1) {
			line += c;
			if (c != '\n')
				continue;
			if (lines_ != nullptr)
				lines_->push_back(line);
			line.clear();
			if (n < replies_.size()) {
				// Status 0: the body goes out as raw bytes.
				if (replies_[n].status == 0)
					(void)write(fd_[1],
					    replies_[n].body.data(),
					    replies_[n].body.size());
				else
					(void)QCLI_WriteResult(fd_[1],
					    replies_[n].status,
					    replies_[n].body.c_str());
				n++;
			}
		}
		(void)close(fd_[1]);
	}

	std::vector<Reply> replies_;
	std::vector<std::string> *lines_;
	int fd_[2];
	std::thread thr_;
};

const char NO_CHILD[] = "Unknown request in manager process "
    "(child not running).\nType 'help' for more info.";

std::vector<std::string>
words(const std::string &line)
{
	std::vector<std::string> r;
	char **av;

	av = QAV_Parse(line.c_str(), nullptr, 0);
	EXPECT_NE(av, nullptr);
	EXPECT_EQ(av[0], nullptr) << av[0];
	for (int i = 1; av[i] != nullptr; i++)
		r.push_back(av[i]);
	QAV_Free(av);
	return (r);
}

} // namespace

/*--------------------------------------------------------------------
 * -x cli
 */

TEST(MgtCliDump, TwentyNineSortedEntriesWithExactBlocks)
{
	// Independent of the table: the requests the dump must show.
	const std::vector<std::string> want = {
		"auth", "backend.list", "backend.set_health", "ban",
		"ban.list", "banner", "help", "panic.clear", "panic.show",
		"param.reset", "param.set", "param.show", "pid", "ping",
		"qcl.deps", "qcl.discard", "qcl.inline", "qcl.label",
		"qcl.list", "qcl.load", "qcl.show", "qcl.state", "qcl.symtab",
		"qcl.use", "quit", "start", "status", "stop", "storage.list",
	};
	std::vector<std::string> got, anchors;
	std::string out;
	size_t p = 0, q;

	testing::internal::CaptureStdout();
	mgt_DumpRstCli();
	out = testing::internal::GetCapturedStdout();

	while ((p = out.find(".. _ref_cli_", p)) != std::string::npos) {
		q = out.find(":\n\n", p);
		ASSERT_NE(q, std::string::npos);
		got.push_back(out.substr(p + 12, q - p - 12));
		p = q;
	}
	for (std::string w : want) {
		for (auto &c : w)
			if (c == '.')
				c = '_';
		anchors.push_back(w);
	}
	EXPECT_EQ(got, anchors);

	EXPECT_NE(out.find(
	    ".. _ref_cli_qcl_state:\n\n"
	    "qcl.state <configname> auto|cold|warm\n"
	    + std::string(37, '~') + "\n"
	    "    Force the state of the named configuration.\n"
	    "\n"
	    ".. _ref_cli_qcl_symtab:\n"), std::string::npos) << out;
	EXPECT_NE(out.find(
	    ".. _ref_cli_ban:\n\n"
	    "ban <field> <operator> <arg> [&& <field> <oper> <arg> ...]\n"
	    + std::string(58, '~') + "\n"
	    "  Mark obsolete all objects where all the conditions match.\n"
	    "\n"
	    "  See BANS in quorland(8) for the fields and operators.\n"
	    "\n"
	    ".. _ref_cli_ban_list:\n"), std::string::npos) << out;
	// The first entry starts the output; a plain entry has no notes.
	EXPECT_EQ(out.rfind(".. _ref_cli_auth:\n\nauth <response>\n"
	    "~~~~~~~~~~~~~~~\n  Authenticate.\n\n.. _ref_cli_backend_list:", 0),
	    0U) << out;
	EXPECT_EQ(out.find("debug"), std::string::npos);
}

/*--------------------------------------------------------------------
 * The manager's own commands.
 */

TEST(MgtCli, BannerGreetingAndHelpWithoutWorker)
{
	unsigned st;

	init_manager();
	qident = QSB_new_auto();
	QSB_cat(qident, ",Plat,1.2,arch");
	ASSERT_EQ(QSB_finish(qident), 0);

	Session s;
	const std::string banner =
	    "-----------------------------\n"
	    "Quorlan Cache CLI 1.0\n"
	    "-----------------------------\n"
	    "Plat,1.2,arch\n" + std::string(VCS_String("V")) + "\n"
	    "\n"
	    "Type 'help' for command list.\n"
	    "Type 'quit' to close CLI session.\n"
	    "Type 'start' to launch worker process.\n";
	EXPECT_EQ(s.greet_status_, 200U);
	EXPECT_EQ(s.greeting_, banner);
	EXPECT_EQ(s.cmd("banner", &st), banner);
	EXPECT_EQ(st, 200U);

	// Debug commands stay out of the plain listing; the wildcard is not
	// listed at all.
	EXPECT_EQ(s.cmd("help", &st),
	    "auth <response>\n"
	    "banner\n"
	    "help [-j|<command>]\n"
	    "param.reset [-j] <param>\n"
	    "param.set [-j] <param> <value>\n"
	    "param.show [-l|-j] [<param>|changed]\n"
	    "ping [-j] [<timestamp>]\n"
	    "quit\n");
	EXPECT_EQ(st, 200U);
	EXPECT_EQ(s.cmd("help -d", &st), "debug.panic.master\n");

	// Without a secret file there is nothing to authenticate against.
	EXPECT_EQ(s.cmd("auth abc", &st), "Secret file not configured\n");
	EXPECT_EQ(st, 300U);
}

TEST(MgtCli, ForwardingWithoutWorkerIsUnknown)
{
	unsigned st;

	init_manager();
	Session s;
	for (const char *c : { "backend.list", "status -j", "ban a b c",
	    "start" }) {
		EXPECT_EQ(s.cmd(c, &st), NO_CHILD) << c;
		EXPECT_EQ(st, 101U) << c;
	}
	EXPECT_EQ(mch_cli_fail_count, 0U);

	char *resp = (char *)1;
	EXPECT_EQ(mgt_cli_askchild(&st, &resp, "ping\n"), 300);
	EXPECT_EQ(st, 300U);
	EXPECT_EQ(resp, nullptr);
}

TEST(MgtCliDeathTest, PanicMasterEndsThroughTheAssertionReporter)
{
	init_manager();
	EXPECT_DEATH({
		Session s;
		unsigned st;
		(void)s.cmd("debug.panic.master", &st);
	}, "Condition\\(\\(strcmp\\(\"\", \"You asked for it\"\\)\\) == 0\\)");
}

/*--------------------------------------------------------------------
 * Forwarding to the worker.
 */

TEST(MgtCli, ForwardedWordsArriveQuotedAndRepliesPassThrough)
{
	std::vector<std::string> lines;
	unsigned st;

	init_manager();
	Session s;
	{
		FakeWorker w({
		    { 200, "one\ntwo" },
		    { 106, "bad value" },
		    { 200, "worker help" },
		    { 201, "cut" },
		}, &lines);
		EXPECT_EQ(s.cmd("backend.list -p \"a b\" \"\"", &st),
		    "one\ntwo");
		EXPECT_EQ(st, 200U);
		EXPECT_EQ(s.cmd("ban req.url ~ \"q\\\"x\\\\y\\tz\"", &st),
		    "bad value");
		EXPECT_EQ(st, 106U);
		// With a worker, help is the worker's.
		EXPECT_EQ(s.cmd("help", &st), "worker help");
		EXPECT_EQ(st, 200U);

		char *resp = nullptr;
		EXPECT_EQ(mgt_cli_askchild(&st, &resp, "qcl.use %s\n", "x"),
		    0);
		EXPECT_EQ(st, 201U);
		ASSERT_NE(resp, nullptr);
		EXPECT_STREQ(resp, "cut");
		free(resp);
	}
	ASSERT_EQ(lines.size(), 4U);
	EXPECT_EQ(lines[0], "\"backend.list\" \"-p\" \"a b\" \"\" \n");
	EXPECT_EQ(words(lines[0]), (std::vector<std::string>{
	    "backend.list", "-p", "a b", "" }));
	EXPECT_EQ(words(lines[1]), (std::vector<std::string>{
	    "ban", "req.url", "~", "q\"x\\y\tz" }));
	EXPECT_EQ(lines[2], "\"help\" \n");
	EXPECT_EQ(lines[3], "qcl.use x\n");
	EXPECT_EQ(mch_cli_fail_count, 0U);

	// Without the worker, help is the manager's again.
	EXPECT_EQ(s.cmd("help ping", &st),
	    "ping [-j] [<timestamp>]\nKeep connection alive.\n");
}

TEST(MgtCli, ClosedChannelIsACommunicationError)
{
	unsigned st;

	init_manager();
	Session s;
	FakeWorker w({}, nullptr);
	w.hang_up();
	EXPECT_EQ(s.cmd("backend.list", &st), "CLI communication error");
	EXPECT_EQ(st, 400U);
	EXPECT_EQ(mch_cli_fail_count, 1U);

	char *resp = nullptr;
	EXPECT_EQ(mgt_cli_askchild(&st, &resp, "ping\n"), 400);
	EXPECT_EQ(st, 400U);
	ASSERT_NE(resp, nullptr);
	EXPECT_STREQ(resp, "CLI communication error");
	free(resp);
	EXPECT_EQ(mch_cli_fail_count, 2U);
}

TEST(MgtCli, RepliesWithoutAValidStatusAreCommunicationErrors)
{
	unsigned st;

	init_manager();
	mgt_param.cli_timeout = 0.5;
	Session s;
	FakeWorker w({
	    { 0, "000 2       \nhi\n" },
	    { 0, "099 0       \n\n" },
	    { 0, "999 2       \nok\n" },
	}, nullptr);
	for (int i = 0; i < 2; i++) {
		std::string r = s.cmd("ban.list", &st);
		EXPECT_EQ(st, 400U) << i << " " << r;
		EXPECT_EQ(r.rfind("CLI communication error", 0), 0U) << r;
		EXPECT_EQ(mch_cli_fail_count, (unsigned)i + 1);
	}
	EXPECT_EQ(s.cmd("ban.list", &st), "ok");
	EXPECT_EQ(st, 999U);
}

TEST(MgtCli, SilentWorkerTimesOut)
{
	unsigned st;
	double t0;

	init_manager();
	mgt_param.cli_timeout = 0.3;
	Session s;
	FakeWorker w({}, nullptr);
	t0 = QTIM_mono();
	(void)s.cmd("ban.list", &st);
	EXPECT_EQ(st, 400U);
	EXPECT_LT(QTIM_mono() - t0, TEST_WAIT_MIN);
	EXPECT_EQ(mch_cli_fail_count, 1U);
}

/*--------------------------------------------------------------------
 * The -I file.
 */

namespace {

int I_closed;

int
I_close(void *priv)
{
	(void)priv;
	I_closed = 1;
	return (0);
}

// Runs the text as the -I file; returns when the file has been read.
void
run_I_file(const std::string &text)
{
	char tmpl[] = "/tmp/mgtcli_I_XXXXXX";
	int fd;

	fd = mkstemp(tmpl);
	QCHECK(fd >= 0);
	QCHECK(write(fd, text.data(), text.size()) == (ssize_t)text.size());
	QCHECK(lseek(fd, 0, SEEK_SET) == 0);
	(void)unlink(tmpl);
	I_closed = 0;
	mgt_cli_setup(fd, dup(2), 1, "-I file", I_close, stderr);
	while (!I_closed)
		(void)QEV_Once(mgt_evb);
}

} // namespace

TEST(MgtCliIFile, GoodFileAndTolerantCommandsRunToTheEnd)
{
	init_manager();
	testing::internal::CaptureStderr();
	run_I_file("param.set default_ttl 77\n"
	    "-param.set no_such_param 1\n"
	    "-backend.list\n"
	    "param.set default_grace 5\n");
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(mgt_param.default_ttl, 77.0);
	EXPECT_EQ(mgt_param.default_grace, 5.0);
	EXPECT_NE(err.find("> param.set default_ttl 77\n"
	    "200 0       \n\n"
	    "> -param.set no_such_param 1\n"
	    "106 "), std::string::npos) << err;
	EXPECT_EQ(err.find("Error:"), std::string::npos) << err;
}

TEST(MgtCliIFileDeathTest, FailingCommandStopsStartUp)
{
	init_manager();
	EXPECT_EXIT(run_I_file("ping\nparam.set no_such_param 1\nping\n"),
	    testing::ExitedWithCode(2),
	    "> param.set no_such_param 1\n"
	    "Error: -I file CLI command failed \\(106\\)\n"
	    "Unknown parameter \"no_such_param\"\\.\n"
	    "\\(-\\? gives usage\\)\n$");
}

TEST(MgtCliIFileDeathTest, UnclosedHereDocumentStopsStartUp)
{
	init_manager();
	EXPECT_EXIT(run_I_file("ping\nparam.set cc_command << EOF\nfoo\n"),
	    testing::ExitedWithCode(2),
	    "Error: -I file had incomplete CLI command at the end\n"
	    "\\(-\\? gives usage\\)\n$");
}

/*--------------------------------------------------------------------
 * -M
 */

namespace {

int
closed_port(void)
{
	struct sockaddr_in sin;
	socklen_t l = sizeof sin;
	int s, port;

	// A port just released by a bound socket that never listened.
	s = socket(AF_INET, SOCK_STREAM, 0);
	QCHECK(s >= 0);
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	QCHECK_Z(bind(s, (struct sockaddr *)&sin, sizeof sin));
	QCHECK_Z(getsockname(s, (struct sockaddr *)&sin, &l));
	port = ntohs(sin.sin_port);
	(void)close(s);
	return (port);
}

void
pump_for(double secs)
{
	double end = QTIM_mono() + secs;

	while (QTIM_mono() < end) {
		if (QEV_Once(mgt_evb) == 0)
			usleep(1000);
	}
}

size_t
count(const std::string &hay, const std::string &needle)
{
	size_t n = 0, p = 0;

	while ((p = hay.find(needle, p)) != std::string::npos) {
		n++;
		p += needle.size();
	}
	return (n);
}

} // namespace

TEST(MgtCliMaster, RefusedConnectsBackOffByOneSecond)
{
	std::string arg;

	init_manager();
	arg = "127.0.0.1:" + std::to_string(closed_port());
	testing::internal::CaptureStderr();
	mgt_cli_master(arg.c_str());
	// The poker takes its interval from the last failure but one:
	// attempts at 0.1, 0.2 and 1.3 s, the next not before 3.4 s.
	pump_for(2.6);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(count(err, "Info: Could not connect to CLI-master: "
	    "Connection refused\n"), 3U) << err;
}

TEST(MgtCliMaster, ReconnectsAfterTheMasterCloses)
{
	struct sockaddr_in sin;
	socklen_t l = sizeof sin;
	unsigned st;
	char *p;
	int ls, c;

	init_manager();
	ls = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(ls, 0);
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(ls, (struct sockaddr *)&sin, sizeof sin), 0);
	ASSERT_EQ(listen(ls, 4), 0);
	ASSERT_EQ(getsockname(ls, (struct sockaddr *)&sin, &l), 0);
	mgt_cli_master(("127.0.0.1:" +
	    std::to_string(ntohs(sin.sin_port))).c_str());

	for (int round = 0; round < 2; round++) {
		ASSERT_TRUE(pump_until_readable(ls, 3.0)) << round;
		c = accept(ls, nullptr, nullptr);
		ASSERT_GE(c, 0);
		// No secret file: the master gets the banner straight away.
		ASSERT_TRUE(pump_until_readable(c, 3.0));
		p = nullptr;
		EXPECT_EQ(QCLI_ReadResult(c, &st, &p, 3.0), 0);
		EXPECT_EQ(st, 200U);
		EXPECT_NE(std::string(p).find("Quorlan Cache CLI 1.0"),
		    std::string::npos);
		free(p);
		EXPECT_EQ(write(c, "ping\n", 5), 5);
		ASSERT_TRUE(pump_until_readable(c, 3.0));
		p = nullptr;
		EXPECT_EQ(QCLI_ReadResult(c, &st, &p, 3.0), 0);
		EXPECT_EQ(std::string(p).rfind("PONG ", 0), 0U) << p;
		free(p);
		(void)close(c);
	}
	(void)close(ls);
}

/*--------------------------------------------------------------------
 * -T
 */

namespace {

char seg_dir[] = "/tmp/mgtcli_seg_XXXXXX";

void
seg_dir_remove(void)
{
	(void)chdir("/");
	(void)rmdir(seg_dir);
}

// The "none" jail and the manager's segments in a private working
// directory, removed at exit (after the segments, registered later).
void
init_jail_and_segments(void)
{
	ASSERT_NE(mkdtemp(seg_dir), nullptr);
	ASSERT_EQ(chdir(seg_dir), 0);
	ASSERT_EQ(atexit(seg_dir_remove), 0);
	heritage.mgt_pid = (long)getpid();
	qident = QSB_new_auto();
	QJ_Init("none");
	mgt_SHM_Init();
}

// The port of the one listening socket this process holds.
int
telnet_port(void)
{
	struct sockaddr_in sin;
	socklen_t l;
	int fd, v;

	for (fd = 3; fd < 1024; fd++) {
		l = sizeof v;
		if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &l) || !v)
			continue;
		l = sizeof sin;
		QCHECK_Z(getsockname(fd, (struct sockaddr *)&sin, &l));
		return (ntohs(sin.sin_port));
	}
	return (-1);
}

} // namespace

TEST(MgtCliTelnet, OutOfDescriptorsRestsInsteadOfSpinning)
{
	struct sockaddr_in sin;
	struct rlimit rl, low;
	unsigned st;
	char *p = nullptr;
	int c, port, fd, passes;
	double end;

	init_manager();
	init_jail_and_segments();
	mgt_cli_telnet("127.0.0.1:0");
	port = telnet_port();
	ASSERT_GT(port, 0);

	c = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(c, 0);
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(connect(c, (struct sockaddr *)&sin, sizeof sin), 0);

	// No descriptor left for accept(2): the lowest free one is the limit.
	for (fd = 0; fcntl(fd, F_GETFD) >= 0; fd++)
		continue;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	low = rl;
	low.rlim_cur = (rlim_t)fd;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

	// A pending connection keeps the listener readable; spinning on it
	// would run thousands of passes, resting only the ticker's and a few
	// accept attempts.
	passes = 0;
	end = QTIM_mono() + 0.5;
	while (QTIM_mono() < end) {
		(void)QEV_Once(mgt_evb);
		passes++;
	}
	EXPECT_LT(passes, 100);

	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	ASSERT_TRUE(pump_until_readable(c, 1.0));
	EXPECT_EQ(QCLI_ReadResult(c, &st, &p, 1.0), 0);
	EXPECT_EQ(st, 200U);
	free(p);
	(void)close(c);
}

TEST(MgtCliTelnet, NoDescriptorForTheChallengeRefusesOnlyThatSession)
{
	char path[] = "/tmp/mgtcli_secret_XXXXXX";
	struct sockaddr_in sin;
	struct rlimit rl, low;
	unsigned st;
	char *p = nullptr;
	int c, port, fd;

	init_manager();
	init_jail_and_segments();
	fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "secret\n", 7), 7);
	(void)close(fd);
	mgt_cli_secret(path, nullptr);
	mgt_cli_telnet("127.0.0.1:0");
	port = telnet_port();
	ASSERT_GT(port, 0);
	memset(&sin, 0, sizeof sin);
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

	c = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(c, 0);
	ASSERT_EQ(connect(c, (struct sockaddr *)&sin, sizeof sin), 0);
	testing::internal::CaptureStderr();
	// accept(2) gets the last descriptor; the random source gets none.
	for (fd = 0; fcntl(fd, F_GETFD) >= 0; fd++)
		continue;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	low = rl;
	low.rlim_cur = (rlim_t)fd + 1;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	bool closed = pump_until_readable(c, 2.0);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
	std::string err = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(closed);
	char b;
	EXPECT_EQ(read(c, &b, 1), 0);		// closed, not greeted
	(void)close(c);
	EXPECT_NE(err.find("Error: CLI telnet 127.0.0.1 "), std::string::npos)
	    << err;
	EXPECT_NE(err.find(" refused: no challenge (Too many open files)\n"),
	    std::string::npos) << err;

	c = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(c, 0);
	ASSERT_EQ(connect(c, (struct sockaddr *)&sin, sizeof sin), 0);
	ASSERT_TRUE(pump_until_readable(c, 2.0));
	EXPECT_EQ(QCLI_ReadResult(c, &st, &p, 1.0), 0);
	EXPECT_EQ(st, 107U);
	free(p);
	(void)close(c);
	(void)unlink(path);
}
