// Tests for the CLI server: registration, line assembly, here-documents,
// dispatch rules, the reply limit and session closing, driven over socket
// pairs with fake commands.
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qav.h"
#include "qcli.h"
#include "qcls.h"
#include "qsb.h"
#include "qte.h"

namespace {

// Runs CLI server sessions on one end of a socket pair and checks the framed replies at the other.
// The Server fixture registers fake commands at levels 0 and 16 and opens one session; ask() then
// writes a line, polls the server once and reads one reply into a Got. Handlers write through
// QCLI_Out, while the hooks and the close callback record what they see in globals that SetUp
// resets. Command rows are linked into the server, so they must stay in place until QCLS_Destroy.
// The last test needs no server: it feeds quoted text back through the argument parser.
struct Got {
	unsigned status;
	std::string body;
	bool operator==(const Got &o) const {
		return (status == o.status && body == o.body);
	}
};

// Length of a time stamp "<digits>.<three digits>" at pos, else 0.
size_t
stamp_len(const std::string &s, size_t pos)
{
	size_t i = pos;

	while (i < s.size() && isdigit((unsigned char)s[i]))
		i++;
	// The dot and three digits need four bytes from i: "12.345" gives i = 2 and a length of 6,
	// while "12.34" is too short and gives 0. The size check also keeps the reads below inside the
	// string.
	if (i == pos || i + 4 > s.size() || s[i] != '.')
		return (0);
	for (size_t j = i + 1; j < i + 4; j++)
		if (!isdigit((unsigned char)s[j]))
			return (0);
	return (i + 4 - pos);
}

// True when s is head, a time stamp, then tail; the stamp's value in *t.
bool
stamped(const std::string &s, const std::string &head, const std::string &tail,
    double *t)
{
	size_t n;

	if (s.compare(0, head.size(), head) != 0)
		return (false);
	n = stamp_len(s, head.size());
	// Whatever follows the stamp must equal tail exactly, so extra text fails; *t is stored only
	// on success.
	if (n == 0 || s.substr(head.size() + n) != tail)
		return (false);
	*t = atof(s.c_str() + head.size());
	return (true);
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Got; a
// failed comparison then prints the status and body.
std::ostream &
operator<<(std::ostream &os, const Got &g)
{
	return (os << g.status << " \"" << g.body << "\"");
}

// Prints every argument in brackets, so the split is visible.
void
f_args(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	// av[0] is the parser's error slot and av[1] the command name, so arguments start at 2 and run
	// to the NULL.
	for (int i = 2; av[i] != NULL; i++)
		QCLI_Out(cli, "[%s]", av[i]);
}

// Answers with the row's priv string, which tells a test which registered row was dispatched.
void
f_tag(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	QCLI_Out(cli, "%s", (const char *)priv);
}

// Sits in the JSON slot; the prefix shows that "-j" chose this handler and not the text one.
void
f_json_tag(struct cli *cli, const char * const *av, void *priv)
{
	(void)av;
	QCLI_Out(cli, "json:%s", (const char *)priv);
}

// Writes the number of bytes in its argument in one call.
void
f_fill(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	std::string s(strtoul(av[2], NULL, 10), 'f');
	QCLI_Out(cli, "%s", s.c_str());
}

// Overflows in two calls, then sets the status named in its argument.
void
f_setres(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	// Ten bytes past the live limit, so the first call truncates whatever limit the test has set;
	// the second shows that further output leaves the truncated state in place.
	std::string s(*cli->limit + 10, 's');
	QCLI_Out(cli, "%s", s.c_str());
	QCLI_Out(cli, "more");
	EXPECT_EQ(CLIS_TRUNCATED, cli->result);
	EXPECT_EQ(1, QCLI_Overflow(cli));
	// ReplyLimit checks both outcomes: setting 200 does not undo the truncation and goes out as
	// 201, while 300 or 512 replaces it.
	QCLI_SetResult(cli, (unsigned)atoi(av[2]));
}

void
f_wild(struct cli *cli, const char * const *av, void *priv)
{
	(void)priv;
	QCLI_Out(cli, "wild %zu", strlen(av[1]));
}

// The two numbers that end a descriptor are the least and greatest argument counts; -1 sets no
// upper bound, as "args" with twenty arguments shows.
cli_cmd_desc d_ping = { "ping", "ping [-j]", "Ping.", "", 0, 1 };
cli_cmd_desc d_help = { "help", "help [-a|-d] [cmd]", "Help.", "", 0, 2 };
cli_cmd_desc d_quit = { "quit", "quit", "Quit.", "", 0, 0 };
cli_cmd_desc d_args = { "args", "args ...", "Arguments.", "", 0, -1 };
cli_cmd_desc d_one = { "one", "one <x>", "One.", "", 1, 1 };
cli_cmd_desc d_onej = { "onej", "onej <x>", "One, JSON too.", "", 1, 1 };
cli_cmd_desc d_dbg = { "debug.x", "debug.x", "Debug.", "", 0, 0 };
cli_cmd_desc d_fill = { "fill", "fill <n>", "Fill.", "", 1, 1 };
cli_cmd_desc d_setres = { "setres", "setres <n>", "Set result.", "", 1, 1 };
cli_cmd_desc d_nofunc = { "nofunc", "nofunc", "No handler.", "", 0, 0 };
cli_cmd_desc d_wild = { "*", "*", "Anything.", "", 0, -1 };
cli_cmd_desc d_secret = { "secret", "secret", "Level 16.", "", 0, 0 };

unsigned after_status;
std::string after_reply;
int after_calls, before_calls, close_calls;
bool before_writes;

void
hook_before(struct cli *cli)
{
	before_calls++;
	if (before_writes)
		QCLI_Out(cli, "from before hook");
}

// Copies the reply text, so a test can still look at it after the session has closed.
void
hook_after(struct cli *cli)
{
	after_calls++;
	after_status = cli->result;
	after_reply = QSB_data(cli->sb);
}

// Counts closings and returns the int behind priv, or 0 without one; QCLS_Poll passes a negative
// value on to its caller.
int
on_close(void *priv)
{
	close_calls++;
	return (priv == NULL ? 0 : *(int *)priv);
}

// Owns the server and our end of the pair. fd[1] belongs to the session once QCLS_AddFd has it and
// is closed along with it, so tests close only fd[0].
struct Server : public ::testing::Test {
	struct QCLS *cs = NULL;
	volatile unsigned limit = 1000;
	struct cli *cli = NULL;
	int fd[2] = { -1, -1 };	// fd[0] ours, fd[1] the session's
	bool closed = false;

	std::vector<cli_proto> t0, t16;

	void SetUp() override {
		after_calls = before_calls = close_calls = 0;
		before_writes = false;
		after_status = 0;
		after_reply.clear();
		// A row holds the descriptor, a flag string, the text handler, the JSON handler and priv;
		// a NULL handler answers 102. The "d" flag keeps a command out of the plain help list, and
		// a row with a NULL descriptor ends the table.
		t0 = {
			{ &d_ping, "", QCLS_func_ping, QCLS_func_ping_json, NULL, 0, {} },
			{ &d_help, "", QCLS_func_help, QCLS_func_help_json, NULL, 0, {} },
			{ &d_quit, "", QCLS_func_close, NULL, NULL, 0, {} },
			{ &d_args, "", f_args, NULL, NULL, 0, {} },
			{ &d_one, "", f_tag, NULL, (void *)"one", 0, {} },
			{ &d_onej, "", f_tag, f_json_tag, (void *)"onej", 0, {} },
			{ &d_dbg, "d", f_tag, NULL, (void *)"dbg", 0, {} },
			{ &d_fill, "", f_fill, NULL, NULL, 0, {} },
			{ &d_setres, "", f_setres, NULL, NULL, 0, {} },
			{ &d_nofunc, "", NULL, NULL, NULL, 0, {} },
			{ NULL, NULL, NULL, NULL, NULL, 0, {} },
		};
		t16 = {
			{ &d_secret, "", f_tag, NULL, (void *)"secret", 0, {} },
			{ NULL, NULL, NULL, NULL, NULL, 0, {} },
		};
		cs = QCLS_New(NULL);
		QCLS_SetLimit(cs, &limit);
		QCLS_SetHooks(cs, hook_before, hook_after);
		QCLS_AddFunc(cs, 0, t0.data());
		QCLS_AddFunc(cs, 16, t16.data());
		ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
		cli = QCLS_AddFd(cs, fd[1], fd[1], on_close, NULL);
		ASSERT_NE(nullptr, cli);
		// Level 16 opens both tables. Tests that set auth to 0 lose "secret" and get the tighter
		// rules on line length, here-documents and unknown commands.
		cli->auth = 16;
	}
	void TearDown() override {
		QCLS_Destroy(&cs);
		EXPECT_EQ(nullptr, cs);
		close(fd[0]);
	}

	void send(const std::string &s) {
		ASSERT_EQ((ssize_t)s.size(), write(fd[0], s.data(), s.size()));
	}
	// Lets the server read once; true while the session stays open.
	bool poll_once() {
		int r = QCLS_Poll(cs, cli, 1000);
		if (r == 1)
			closed = true;
		// Negative results count as failures here, so the test whose close callback returns -5
		// calls QCLS_Poll directly.
		EXPECT_TRUE(r == 0 || r == 1) << r;
		return (r == 0);
	}
	Got reply() {
		Got g;
		char *p = NULL;
		EXPECT_EQ(0, QCLI_ReadResult(fd[0], &g.status, &p, 2.0));
		if (p != NULL)
			g.body = p;
		free(p);
		return (g);
	}
	// One poll is enough only while the line arrives in one write and the reply fits the socket
	// buffer; the tests with large replies loop instead.
	Got ask(const std::string &line) {
		send(line);
		poll_once();
		return (reply());
	}
	// End of file also makes poll() report the descriptor, so this holds only while the session is
	// open and silent.
	bool nothing_pending() {
		struct pollfd pfd = { fd[0], POLLIN, 0 };
		return (poll(&pfd, 1, 0) == 0);
	}
	// An unread reply byte makes read() return 1, so this also proves that nothing more was sent.
	// It blocks if the session is still open.
	bool peer_closed() {
		char c;
		return (read(fd[0], &c, 1) == 0);
	}
};

TEST_F(Server, DispatchRules)
{
	// One leading dash is skipped, so "-one" runs "one", but "--one" leaves "-one", which does not
	// start with a lower-case letter. "-j" counts only right after the command: "onej -j a" takes
	// the JSON handler with one argument, while "onej a -j" has two plain arguments, one too many.
	static const struct {
		const char *line;
		Got want;
	} cases[] = {
		{ "one x\n", { 200, "one" } },
		{ "-one x\n", { 200, "one" } },
		{ "--one x\n", { 101, "All commands are in lower-case.\n" } },
		{ "One x\n", { 101, "All commands are in lower-case.\n" } },
		{ "1x\n", { 101, "All commands are in lower-case.\n" } },
		{ "-\n", { 100, "Empty CLI command.\n" } },
		{ "\"\"\n", { 101, "All commands are in lower-case.\n" } },
		{ "one \"x\n", { 100, "Syntax Error: Missing '\"'\n" } },
		{ "one a\\q\n", { 100, "Syntax Error: Invalid backslash sequence\n" } },
		{ "nosuch\n", { 101, "Unknown request.\nType 'help' for more info.\n" } },
		{ "one\n", { 104, "Too few parameters\n" } },
		{ "one a b\n", { 105, "Too many parameters\n" } },
		{ "one -j a\n", { 102, "JSON unimplemented\n" } },
		{ "onej -j a\n", { 200, "json:onej" } },
		{ "onej -j\n", { 104, "Too few parameters\n" } },
		{ "onej -j a b\n", { 105, "Too many parameters\n" } },
		{ "onej a -j\n", { 105, "Too many parameters\n" } },
		{ "nofunc\n", { 102, "Unimplemented\n" } },
		{ "args\n", { 200, "" } },
		{ "args 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n",
		  { 200, "[1][2][3][4][5][6][7][8][9][10][11][12][13][14][15]"
		    "[16][17][18][19][20]" } },
		{ "args \"a b\" c\\td\n", { 200, "[a b][c\td]" } },
		{ "secret\n", { 200, "secret" } },
		{ "ping x y\n", { 105, "Too many parameters\n" } },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.want, ask(c.line)) << c.line;
		EXPECT_FALSE(closed) << c.line;
		// The after hook saw the reply as it went out.
		EXPECT_EQ(c.want.status, after_status) << c.line;
		EXPECT_EQ(c.want.body, after_reply) << c.line;
	}
	// The before hook runs once for each line, those refused for syntax or an unknown name
	// included.
	EXPECT_EQ((int)(sizeof cases / sizeof *cases), before_calls);
	EXPECT_TRUE(nothing_pending());
}

TEST_F(Server, PingAndJsonPing)
{
	// What the before hook writes is dropped once the command is found.
	before_writes = true;
	Got g = ask("ping\n");
	EXPECT_EQ(200u, g.status);
	long t = (long)time(NULL);
	double pt;
	// "PONG <seconds> 1.0": seconds as a whole number.
	ASSERT_TRUE(g.body.size() > 9 && g.body.compare(0, 5, "PONG ") == 0 &&
	    g.body.compare(g.body.size() - 4, 4, " 1.0") == 0) << g.body;
	// Drops "PONG " (5 bytes) and " 1.0" (4 bytes): a 19-byte body leaves a 10-digit time.
	std::string secs = g.body.substr(5, g.body.size() - 9);
	EXPECT_EQ(std::string::npos, secs.find_first_not_of("0123456789")) << g.body;
	EXPECT_NEAR(t, atol(secs.c_str()), 2);

	g = ask("ping -j\n");
	EXPECT_EQ(200u, g.status);
	ASSERT_TRUE(stamped(g.body, "[ 2, [\"ping\", \"-j\"], ",
	    ", \"PONG\"\n\n]\n", &pt)) << g.body;
	EXPECT_NEAR((double)t, pt, 2.0);
}

TEST_F(Server, RegistrationOrderAndReplacement)
{
	static cli_cmd_desc d_aa = { "aa", "aa-new", "AA", "", 0, 0 };
	static cli_cmd_desc d_ping2 = { "ping", "ping-2", "Ping 2.", "", 0, 0 };
	static cli_cmd_desc d_zz = { "zz", "zz", "ZZ", "", 0, 0 };
	// Rows are linked into the server, so they must outlive it (TearDown).
	static cli_proto more[] = {
		{ &d_zz, "", f_tag, NULL, (void *)"zz", 0, {} },
		{ &d_ping2, "", f_tag, NULL, (void *)"second ping", 0, {} },
		{ &d_aa, "", f_tag, NULL, (void *)"aa", 0, {} },
		{ NULL, NULL, NULL, NULL, NULL, 0, {} },
	};

	// The rows come in as zz, ping, aa, yet help lists them by name, and the new "ping" takes the
	// place of the old one.
	QCLS_AddFunc(cs, 0, more);
	EXPECT_EQ((Got{ 200, "second ping" }), ask("ping\n"));
	EXPECT_EQ((Got{ 200,
	    "aa-new\nargs ...\nfill <n>\nhelp [-a|-d] [cmd]\nnofunc\n"
	    "one <x>\nonej <x>\nping-2\nquit\nsecret\nsetres <n>\nzz\n" }),
	    ask("help\n"));
	// Plain help leaves out commands flagged "d", -d lists only those and -a lists both. Naming a
	// command shows it whatever its flag.
	EXPECT_EQ((Got{ 200, "debug.x\n" }), ask("help -d\n"));
	EXPECT_EQ((Got{ 200,
	    "aa-new\nargs ...\ndebug.x\nfill <n>\nhelp [-a|-d] [cmd]\nnofunc\n"
	    "one <x>\nonej <x>\nping-2\nquit\nsecret\nsetres <n>\nzz\n" }),
	    ask("help -a\n"));
	EXPECT_EQ((Got{ 200, "debug.x\nDebug.\n" }), ask("help debug.x\n"));
	EXPECT_EQ((Got{ 200, "ping-2\nPing 2.\n" }), ask("help -a ping\n"));
	EXPECT_EQ((Got{ 101, "Unknown flag\n" }), ask("help -x\n"));
	EXPECT_EQ((Got{ 101, "Unknown request.\nType 'help' for more info.\n" }),
	    ask("help nosuch\n"));

	// A new server on this one as its model takes the whole list.
	struct QCLS *cs2 = QCLS_New(cs);
	int sp[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
	QCLS_SetLimit(cs2, &limit);
	struct cli *cli2 = QCLS_AddFd(cs2, sp[1], sp[1], NULL, NULL);
	ASSERT_EQ(4, write(sp[0], "zz\n\n", 4));
	EXPECT_EQ(0, QCLS_Poll(cs2, cli2, 1000));
	unsigned st;
	char *p = NULL;
	EXPECT_EQ(0, QCLI_ReadResult(sp[0], &st, &p, 1.0));
	EXPECT_EQ(200u, st);
	EXPECT_STREQ("zz", p);
	free(p);
	QCLS_Destroy(&cs2);
	close(sp[0]);
	// The new server took the list over instead of copying it, so this one no longer knows "zz".
	EXPECT_EQ((Got{ 101, "Unknown request.\nType 'help' for more info.\n" }),
	    ask("zz\n"));
}

TEST_F(Server, LevelsAndUnauthenticatedSessions)
{
	cli->auth = 0;
	EXPECT_EQ((Got{ 200, "one" }), ask("one x\n"));
	EXPECT_EQ((Got{ 200, "help [-a|-d] [cmd]\nHelp.\n" }), ask("help help\n"));
	// Level-16 commands are invisible, also to help.
	Got g = ask("help\n");
	EXPECT_EQ(std::string::npos, g.body.find("secret"));
	EXPECT_EQ((Got{ 101, "Unknown request.\nType 'help' for more info.\n" }),
	    ask("secret\n"));
	// Without authentication an unknown command closes the session after its reply; at level 16
	// the same reply leaves it open, as DispatchRules shows.
	EXPECT_TRUE(closed);
	EXPECT_TRUE(peer_closed());
	EXPECT_EQ(1, close_calls);
}

TEST_F(Server, UnauthenticatedHereDocumentIsNotStarted)
{
	cli->auth = 0;
	// Without authentication "<<" is an ordinary argument, so the reply comes at once instead of
	// waiting for a body.
	EXPECT_EQ((Got{ 200, "[x][<<][EOF]" }), ask("args x << EOF\n"));
	EXPECT_FALSE(closed);
}

TEST_F(Server, UnauthenticatedLineLimit)
{
	static cli_cmd_desc dw = d_wild;
	static cli_proto wild[] = {
		{ &dw, "", f_wild, NULL, NULL, 0, {} },
		{ NULL, NULL, NULL, NULL, NULL, 0, {} },
	};
	// The "*" row takes names that no other row has; without it the long line would be unknown and
	// close the session.
	QCLS_AddFunc(cs, 0, wild);
	cli->auth = 0;
	send(std::string(100, 'a') + "\n");
	EXPECT_TRUE(poll_once());
	// Eighty bytes ran, the 81st was dropped, the other 19 form a line.
	EXPECT_EQ((Got{ 200, "wild 80" }), reply());
	EXPECT_EQ((Got{ 200, "wild 19" }), reply());

	cli->auth = 16;
	EXPECT_EQ((Got{ 200, "wild 300" }), ask(std::string(300, 'b') + "\n"));
}

TEST_F(Server, UnauthenticatedLongLineIsCutAndClosed)
{
	cli->auth = 0;
	// No newline is sent: reaching the limit is enough to end the line. With no "*" row the cut
	// command is unknown, which closes the session after one reply.
	send(std::string(100, 'a'));
	EXPECT_FALSE(poll_once());
	EXPECT_EQ((Got{ 101, "Unknown request.\nType 'help' for more info.\n" }),
	    reply());
	EXPECT_TRUE(peer_closed());
}

TEST_F(Server, LineEndsAndBlankLines)
{
	// CR and LF each end a line, so CRLF adds an empty one. Empty and white-space lines get no
	// reply and do not reach the before hook, which leaves four commands.
	send("one a\rone b\none c\r\n\n\n \t\r\none d\n");
	EXPECT_TRUE(poll_once());
	for (int i = 0; i < 4; i++)
		EXPECT_EQ((Got{ 200, "one" }), reply());
	EXPECT_TRUE(nothing_pending());
	EXPECT_EQ(4, before_calls);
}

TEST_F(Server, HereDocuments)
{
	// The end word may close any line, so "fooEOF" gives "foo". Matching never steps back: in
	// "EEOF" the second E breaks the match begun by the first and does not start a new one, so
	// that line stays in the body. The "<<" and its word are replaced by the body, which becomes
	// the command itself when nothing stands before it. An empty word starts no here-document.
	static const struct {
		std::string in;
		Got want;
	} cases[] = {
		{ "args x << EOF\nline1\nline2\nEOF\n", { 200, "[x][line1\nline2\n]" } },
		{ "args << EOF\nfooEOF\n", { 200, "[foo]" } },
		{ "args << EOF\nEOFx\nEOF\n", { 200, "[EOFx\n]" } },
		{ "args << EOF\nEEOF\rEOF\r", { 200, "[EEOF\r]" } },
		{ "args << EOF\nEOEOF\nEOF\n", { 200, "[EOEOF\n]" } },
		{ "args << EOF\nEOF\n", { 200, "[]" } },
		{ "args << EOF\n  \"q\" \\n\nEOF\n", { 200, "[  \"q\" \\n\n]" } },
		{ "args a \"<<\" END\nbodyEND\r", { 200, "[a][body]" } },
		{ "args << \"\"\n", { 200, "[<<][]" } },
		{ "<< EOF\nxEOF\n",
		  { 101, "Unknown request.\nType 'help' for more info.\n" } },
		{ "<< EOF\nargsEOF\n", { 200, "" } },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.want, ask(c.in)) << c.in;
		EXPECT_TRUE(nothing_pending()) << c.in;
	}
	// The body may arrive in pieces over several polls.
	send("args << EOF\npart");
	EXPECT_TRUE(poll_once());
	// The end word is split as well, so the match position must survive from one poll to the next.
	send("1\nEO");
	EXPECT_TRUE(poll_once());
	EXPECT_TRUE(nothing_pending());
	send("F\n");
	EXPECT_TRUE(poll_once());
	EXPECT_EQ((Got{ 200, "[part1\n]" }), reply());
}

TEST_F(Server, NulBytesRefuseTheLine)
{
	// Explicit lengths keep the NUL bytes in the input. The here-document is read to its end word
	// and refused once; were its remaining lines run as commands, their replies would upset the
	// next case.
	static const struct {
		std::string in;
		Got want;
	} cases[] = {
		{ std::string("one a\0b\n", 8), { 100, "NUL byte in command\n" } },
		{ std::string("\0one\n", 5), { 100, "NUL byte in command\n" } },
		{ std::string("one\0\n", 5), { 100, "NUL byte in command\n" } },
		{ std::string("args << EOF\na\0b\nEOF\n", 20),
		  { 100, "NUL byte in command\n" } },
		// The next line is clean again.
		{ "args a\n", { 200, "[a]" } },
		{ "args << EOF\nab\nEOF\n", { 200, "[ab\n]" } },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, ask(c.in)) << c.in.size();
	EXPECT_FALSE(closed);
}

// Reads whatever is there now, without waiting.
static std::string
drain(int fd)
{
	std::string got;
	char buf[65536];
	ssize_t n;

	// Ends both on end of file (0) and on an empty socket (-1).
	while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
		got.append(buf, (size_t)n);
	return (got);
}

TEST_F(Server, RepliesWaitForTheirReader)
{
	const size_t big = 1 << 20;
	int sz = 4096, want_fd = -1;
	std::string got;

	// The limit must exceed the 1 MiB reply or it would be truncated, and the small buffers make
	// sure that it cannot go out in one poll.
	limit = 2 << 20;
	ASSERT_EQ(0, setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz));
	ASSERT_EQ(0, setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz));
	send("fill " + std::to_string(big) + "\none x\nargs y\n");
	// The big reply does not fit: the session waits for its reader and
	// runs nothing else meanwhile.
	EXPECT_TRUE(poll_once());
	EXPECT_EQ(unsigned(POLLOUT), QCLS_Want(cs, cli, &want_fd));
	EXPECT_EQ(fd[1], want_fd);
	EXPECT_EQ(1, before_calls);
	EXPECT_EQ(0, QCLS_Poll(cs, cli, 0));
	EXPECT_EQ(1, before_calls);

	// Reading lets it go on, in order.
	for (int i = 0; i < 100000 && !closed; i++) {
		got += drain(fd[0]);
		// Each short reply is 13 + 3 + 1 = 17 bytes, so the whole stream is 13 + 1048576 + 1 + 34
		// = 1048624 bytes.
		if (got.size() >= CLI_LINE0_LEN + big + 1 + 2 * 17)
			break;
		EXPECT_EQ(0, QCLS_Poll(cs, cli, 1000));
	}
	got += drain(fd[0]);
	ASSERT_EQ(CLI_LINE0_LEN + big + 1 + 2 * 17, got.size());
	EXPECT_EQ("200 " + std::to_string(big) + " \n", got.substr(0, 13));
	EXPECT_EQ(std::string(big, 'f') + "\n", got.substr(13, big + 1));
	EXPECT_EQ("200 3       \none\n200 3       \n[y]\n",
	    got.substr(13 + big + 1));
	// With the output gone the session waits for input again.
	EXPECT_EQ(unsigned(POLLIN), QCLS_Want(cs, cli, &want_fd));
	EXPECT_EQ(3, before_calls);
}

TEST_F(Server, ReaderThatStallsIsClosed)
{
	// Static because a lambda that captures nothing can reach it; it is reset below, so running
	// the test again in one process starts from zero.
	static int stalls;
	volatile double tmo = 0.2;
	int sz = 4096;

	stalls = 0;
	QCLS_SetOutputTimeout(cs, &tmo, [](struct cli *c) {
		EXPECT_EQ(CLI_MAGIC, c->magic);
		stalls++;
	});
	limit = 2 << 20;
	ASSERT_EQ(0, setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz));
	ASSERT_EQ(0, setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz));
	send("fill 1048576\n");
	EXPECT_TRUE(poll_once());
	// Nothing read: the time runs out and the session goes, once.
	int r = 0;
	for (int i = 0; i < 1000 && r == 0; i++)
		r = QCLS_Poll(cs, cli, 1000);
	EXPECT_EQ(1, r);
	EXPECT_EQ(1, stalls);
	EXPECT_EQ(1, close_calls);
	closed = true;
	// Part of the reply went out before the stall. It has to be drained first, as peer_closed()
	// needs end of file as its very next read.
	EXPECT_FALSE(drain(fd[0]).empty());
	EXPECT_TRUE(peer_closed());
}

TEST_F(Server, ReplyLimit)
{
	limit = 100;
	// A reply of exactly the limit is whole: "fill 100" gives 200 and 100 bytes. One byte more is
	// cut to the limit minus one, so "fill 101" gives 201 and 99 bytes.
	static const struct {
		const char *line;
		unsigned status;
		size_t len;
	} cases[] = {
		{ "fill 200\n", 201, 99 },
		{ "fill 100\n", 200, 100 },
		{ "fill 101\n", 201, 99 },
		{ "fill 99\n", 200, 99 },
		{ "setres 200\n", 201, 99 },
		{ "setres 300\n", 300, 99 },
		// Statuses without a name travel as they are, up to 999.
		{ "setres 512\n", 512, 99 },
		{ "setres 999\n", 999, 99 },
	};
	for (const auto &c : cases) {
		Got g = ask(c.line);
		EXPECT_EQ(c.status, g.status) << c.line;
		EXPECT_EQ(c.len, g.body.size()) << c.line;
	}
	// The limit is read live through the pointer.
	limit = 10;
	Got g = ask("fill 20\n");
	EXPECT_EQ((Got{ 201, "fffffffff" }), g);
}

TEST_F(Server, QuitClosesAfterReply)
{
	int rc = -5;
	QCLS_Destroy(&cs);
	close(fd[0]);
	// Destroying the fixture's server closed its session and counted a call, so start again from
	// zero.
	close_calls = 0;
	cs = QCLS_New(NULL);
	QCLS_SetLimit(cs, &limit);
	QCLS_AddFunc(cs, 0, t0.data());
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
	cli = QCLS_AddFd(cs, fd[1], fd[1], on_close, &rc);
	cli->auth = 16;
	send("quit\none x\n");
	// The close callback's negative result comes back from the poll.
	EXPECT_EQ(-5, QCLS_Poll(cs, cli, 1000));
	EXPECT_EQ((Got{ 500, "Closing CLI connection" }), reply());
	EXPECT_TRUE(peer_closed());
	EXPECT_EQ(1, close_calls);
	// The session behind cli is gone by now. QCLS_Poll answers -1 with errno 0, and the 5 set here
	// proves that it cleared errno itself.
	errno = 5;
	EXPECT_EQ(-1, QCLS_Poll(cs, cli, 0));
	EXPECT_EQ(0, errno);
}

// A reply that ends the session goes out whole before the close, however
// many rounds its reader needs for it.
TEST_F(Server, ClosingReplyLargerThanTheSocketGoesOutWhole)
{
	static cli_cmd_desc d_bye = { "bye", "bye <n>", "Fill, then close.",
	    "", 1, 1 };
	// Rows are linked into the server, so they must outlive it (TearDown).
	static cli_proto t[] = {
		{ &d_bye, "", [](struct cli *c, const char * const *av,
		    void *priv) {
			f_fill(c, av, priv);
			QCLI_SetResult(c, CLIS_CLOSE);
		  }, NULL, NULL, 0, {} },
		{ NULL, NULL, NULL, NULL, NULL, 0, {} },
	};
	const size_t big = 1 << 20;
	const size_t want = CLI_LINE0_LEN + big + 1;
	int sz = 4096, r = 0;
	std::string got;

	QCLS_AddFunc(cs, 0, t);
	limit = 2 << 20;
	ASSERT_EQ(0, setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz));
	ASSERT_EQ(0, setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz));
	send("bye " + std::to_string(big) + "\none x\n");
	// The poll returns 0 while part of the reply is still waiting and 1 once the session has
	// closed. Draining in each round makes room for the next piece.
	for (int i = 0; i < 100000 && r == 0; i++) {
		r = QCLS_Poll(cs, cli, 1000);
		got += drain(fd[0]);
	}
	EXPECT_EQ(1, r);
	closed = true;
	got += drain(fd[0]);
	ASSERT_EQ(want, got.size());
	EXPECT_EQ("500 " + std::to_string(big) + " \n", got.substr(0, 13));
	EXPECT_EQ(std::string(big, 'f') + "\n", got.substr(13));
	// Nothing after it: the command behind it never ran.
	EXPECT_TRUE(peer_closed());
	EXPECT_EQ(1, close_calls);
}

TEST_F(Server, PeerClosingMidLine)
{
	send("one x");
	EXPECT_TRUE(poll_once());
	EXPECT_EQ(0, after_calls);
	// Shuts only our sending side, so the session sees end of file while we can still read what it
	// does.
	shutdown(fd[0], SHUT_WR);
	EXPECT_FALSE(poll_once());
	EXPECT_EQ(1, after_calls);
	// The unfinished line is never run: the before hook stays silent and the after hook alone is
	// told, with status 201.
	EXPECT_EQ(201u, after_status);
	EXPECT_EQ(0, before_calls);
	EXPECT_TRUE(peer_closed());	// nothing was sent
	EXPECT_EQ(1, close_calls);
}

TEST_F(Server, PeerClosingMidHereDocument)
{
	send("args << EOF\nbody\n");
	EXPECT_TRUE(poll_once());
	shutdown(fd[0], SHUT_WR);
	EXPECT_FALSE(poll_once());
	EXPECT_EQ(1, after_calls);
	EXPECT_EQ(201u, after_status);
	EXPECT_TRUE(peer_closed());
}

TEST_F(Server, PipedCommandsRunBeforeHangUp)
{
	int pfd[2];

	ASSERT_EQ(0, pipe(pfd));
	// This session reads from a pipe and writes to a duplicate of fd[1], so its closing leaves the
	// fixture session's own descriptor open.
	struct cli *c2 = QCLS_AddFd(cs, pfd[0], dup(fd[1]), on_close, NULL);
	c2->auth = 16;
	ASSERT_EQ(18, write(pfd[1], "one a\none b\none c\n", 18));
	close(pfd[1]);
	// All three commands run in the first poll; the closed pipe is noticed only by the next one,
	// which returns 1.
	EXPECT_EQ(0, QCLS_Poll(cs, c2, 1000));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ((Got{ 200, "one" }), reply());
	EXPECT_EQ(1, QCLS_Poll(cs, c2, 1000));
	EXPECT_EQ(1, close_calls);
}

TEST_F(Server, DestroyClosesSessions)
{
	int sp[2];
	ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
	QCLS_AddFd(cs, sp[1], sp[1], on_close, NULL);
	QCLS_Destroy(&cs);
	// One call for the fixture's session and one for the session added here.
	EXPECT_EQ(2, close_calls);
	char c;
	EXPECT_EQ(0, read(sp[0], &c, 1));
	close(sp[0]);
	EXPECT_TRUE(peer_closed());
	// TearDown destroys cs again, so it gets a live server.
	cs = QCLS_New(NULL);
}

TEST_F(Server, HelpJson)
{
	// At about 160 bytes an entry, the list would be cut at the fixture's limit of 1000.
	limit = 100000;
	cli->auth = 0;
	Got g = ask("help -j\n");
	EXPECT_EQ(200u, g.status);
	double ht;
	size_t nl = g.body.find(",\n");
	ASSERT_NE(std::string::npos, nl) << g.body;
	// The first ",\n" ends the opening line, so the stamp is checked on that line alone.
	EXPECT_TRUE(stamped(g.body.substr(0, nl + 2), "[ 2, [\"help\", \"-j\"], ",
	    ",\n", &ht)) << g.body;
	EXPECT_NE(std::string::npos, g.body.find(
	    "    {\n"
	    "    \"request\": \"onej\",\n"
	    "    \"syntax\": \"onej <x>\",\n"
	    "    \"help\": \"One, JSON too.\",\n"
	    "    \"minarg\": 1,\n"
	    "    \"maxarg\": 1,\n"
	    "    \"flags\": \"\",\n"
	    "    \"json\": true\n"
	    "  }")) << g.body;
	EXPECT_NE(std::string::npos, g.body.find("\"request\": \"debug.x\""));
	EXPECT_EQ(std::string::npos, g.body.find("secret"));
	EXPECT_EQ("  }\n]\n", g.body.substr(g.body.size() - 6));
}

void
f_table(struct cli *cli, const char * const *av, void *priv)
{
	struct qte *t = (struct qte *)priv;
	(void)av;
	EXPECT_EQ(0, QTE_format(t, QCLI_QTE_format, cli));
}

// Has the callback signature that QTE_format expects, but collects into a plain string buffer,
// giving a rendering that no CLI session touched.
int
sb_format(void *priv, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	QSB_vprintf((struct qsb *)priv, fmt, ap);
	va_end(ap);
	return (0);
}

TEST_F(Server, TextTableIntoReply)
{
	static cli_cmd_desc d_tab = { "table", "table", "Table.", "", 0, 0 };
	struct qte *t = QTE_new(3, 80);
	ASSERT_NE(nullptr, t);
	QTE_printf(t, "name\tvalue\tunit\n");
	QTE_printf(t, "a\t1\ts\n");
	QTE_printf(t, "longer name\t12345\tbytes\n");
	ASSERT_EQ(0, QTE_finish(t));
	static cli_proto tab[] = {
		{ &d_tab, "", f_table, NULL, NULL, 0, {} },
		{ NULL, NULL, NULL, NULL, NULL, 0, {} },
	};
	// The table exists only at run time, so its pointer is filled in before the row is registered.
	tab[0].priv = t;
	QCLS_AddFunc(cs, 0, tab);

	struct qsb *sb = QSB_new_auto();
	ASSERT_EQ(0, QTE_format(t, sb_format, sb));
	ASSERT_EQ(0, QSB_finish(sb));
	std::string want = QSB_data(sb);
	QSB_destroy(&sb);
	EXPECT_NE(std::string::npos, want.find("longer name"));
	EXPECT_EQ((Got{ 200, want }), ask("table\n"));
	// The row still points to t, so no "table" command may be sent after this.
	QTE_destroy(&t);
}

}  // namespace

// A quoted text is printable ASCII on one line, and between double quotes
// reads back through the CLI's own argument parser as one argument equal to
// the text, whatever bytes it holds.
TEST(QcliQuote, ReadsBackAsOneArgument)
{
	static const char *const texts[] = {
		"plain", "", "two words", "a\"quote", "back\\slash",
		"new\nline", "tab\tand\rcr", "\x01\x7f", "\xc3\xa9t\xc3\xa9",
		"# not a comment", "trailing\\",
	};
	for (const char *t : texts) {
		struct cli c = {};
		c.magic = CLI_MAGIC;
		c.sb = QSB_new_auto();
		ASSERT_NE(c.sb, nullptr);
		QCLI_Quote(&c, t);
		ASSERT_EQ(0, QSB_finish(c.sb));
		const std::string q = QSB_data(c.sb);
		for (unsigned char ch : q)
			EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << q;
		int ac = 0;
		// The parser takes the quoted text between double quotes, as a user would type it. Its
		// count includes the error slot av[0], so one argument gives 2.
		char **av = QAV_Parse(("\"" + q + "\"").c_str(), &ac, 0);
		ASSERT_NE(av, nullptr);
		EXPECT_EQ(av[0], nullptr) << q << ": " << av[0];
		EXPECT_EQ(ac, 2) << q;
		// av[1] is looked at only when the count shows that it is an argument.
		if (ac == 2) {
			EXPECT_STREQ(av[1], t) << q;
		}
		QAV_Free(av);
		QSB_destroy(&c.sb);
	}
}

