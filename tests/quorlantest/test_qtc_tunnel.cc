// Tunnels over loopback sockets: a paused relay lets through exactly the
// pieces its script names, and commands refused in the wrong state fail
// without leaving the tunnel's lock held.
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "qtc_harness.h"
#include "qtcp.h"

using namespace qtc_harness;

namespace {

class QtcTunnel : public ::testing::Test {
protected:
	void SetUp() override {
		setup();
		qtc_error = 0;
		qtc_stop = 0;
		if (default_listen_addr == nullptr)
			default_listen_addr = strdup("127.0.0.1:0");
		const char *err;
		target_ = QTCP_listen_on("127.0.0.1:0", "0", 1, &err);
		ASSERT_GE(target_, 0);
		char a[64];
		QTCP_myname(target_, a, sizeof a, tport_, sizeof tport_);
	}
	void TearDown() override {
		// The reset waits for every tunnel; it must not hang.
		qtc_stop = 1;
		cmd_tunnel(nullptr, nullptr, nullptr);
		qtc_stop = 0;
		qtc_error = 0;
		if (target_ >= 0)
			(void)close(target_);
	}

	// tunnel NAME -connect TARGET -listen 127.0.0.1:0 SCRIPT START
	void tunnel(const char *name, const char *script, const char *start) {
		std::string connect = std::string("127.0.0.1:") + tport_;
		const char *av[] = { "tunnel", name, "-connect",
		    connect.c_str(), "-listen", "127.0.0.1:0", script, start,
		    nullptr };
		cmd_tunnel(const_cast<char **>(av), nullptr, vltop);
	}
	void wait(const char *name) {
		const char *av[] = { "tunnel", name, "-wait", nullptr };
		cmd_tunnel(const_cast<char **>(av), nullptr, vltop);
	}
	// A client of the tunnel and the target's end of the relay.
	void connect(const char *name, int *client, int *server) {
		struct qsb *port;
		const char *err;
		std::string m = std::string("${") + name + "_addr}:${" +
		    name + "_port}";

		port = macro_expand(vltop, m.c_str());
		ASSERT_NE(nullptr, port);
		*client = QTCP_open(QSB_data(port), nullptr, 10., &err);
		QSB_destroy(&port);
		ASSERT_GE(*client, 0);
		*server = accept(target_, nullptr, nullptr);
		ASSERT_GE(*server, 0);
	}

	int target_ = -1;
	char tport_[16] = "";
};

std::string
read_exactly(int fd, size_t n)
{
	std::string s;
	char buf[256];
	ssize_t i;

	while (s.size() < n) {
		i = read(fd, buf, std::min(sizeof buf, n - s.size()));
		if (i <= 0)
			break;
		s.append(buf, (size_t)i);
	}
	return (s);
}

// The relay's lines in order, without the rest of the log.
std::string
relay_lines(const std::string &log, const char *name)
{
	std::string out, tag = std::string(" ") + name + " ";
	size_t b = 0, e;

	while ((e = log.find('\n', b)) != std::string::npos) {
		std::string line = log.substr(b, e - b);
		if (line.find(tag) != std::string::npos &&
		    (line.find("Sending") != std::string::npos ||
		    line.find("Receiving") != std::string::npos))
			out += line.substr(line.find_first_not_of(' ',
			    line.find(tag) + tag.size())) + "\n";
		b = e + 1;
	}
	return (out);
}

TEST_F(QtcTunnel, PausedRelayGivesExactPieces)
{
	const std::string req(30, 'q'), resp(40, 'r');
	LogMark mark;
	int c, s;

	tunnel("t1", "send 10\nrecv 20\n", "-start+pause");
	connect("t1", &c, &s);
	ASSERT_EQ(30, write(c, req.data(), req.size()));
	EXPECT_EQ(req.substr(0, 10), read_exactly(s, 10));
	ASSERT_EQ(40, write(s, resp.data(), resp.size()));
	EXPECT_EQ(resp.substr(0, 20), read_exactly(c, 20));
	// The rest flows once the script has ended.
	EXPECT_EQ(req.substr(10), read_exactly(s, 20));
	EXPECT_EQ(resp.substr(20), read_exactly(c, 20));
	(void)close(c);
	wait("t1");
	(void)close(s);
	EXPECT_EQ(0, qtc_error.load());

	std::string lines = relay_lines(mark.text(), "t1");
	// The first two pieces are the script's, in its order.
	EXPECT_EQ(0u, lines.find("Sending 10 bytes\nReceiving 20 bytes\n"))
	    << lines;
	EXPECT_NE(std::string::npos, lines.find("Sending 20 bytes"));
	EXPECT_NE(std::string::npos, lines.find("Receiving 20 bytes",
	    lines.find("Receiving 20 bytes") + 1)) << lines;
}

TEST_F(QtcTunnel, LargeWritesGoInPiecesOfAtMost1024)
{
	const std::string req(3000, 'x');
	LogMark mark;
	int c, s;

	tunnel("t2", "send 2500\n", "-start+pause");
	connect("t2", &c, &s);
	ASSERT_EQ(3000, write(c, req.data(), req.size()));
	EXPECT_EQ(req, read_exactly(s, 3000));
	(void)close(c);
	wait("t2");
	(void)close(s);

	std::string lines = relay_lines(mark.text(), "t2");
	EXPECT_EQ(0u, lines.find("Sending 1024 bytes\nSending 1024 bytes\n"
	    "Sending 452 bytes\n")) << lines;
}

// Each refused command names the state; the reset in TearDown then finds
// the tunnel's lock free (it would hang otherwise).
TEST_F(QtcTunnel, CommandsInTheWrongState)
{
	static const struct {
		const char	*script;
		const char	*start;
		const char	*msg;
	} cases[] = {
		{ "send 5\n", "-start", "Tunnel still running" },
		{ "recv 5\n", "-start", "Tunnel still running" },
		{ "pause\npause\n", "-start", "Tunnel already paused" },
		{ "resume\n", "-start", "Tunnel already running" },
	};
	int n = 0;

	for (const auto &k : cases) {
		SCOPED_TRACE(k.script);
		std::string name = "tw" + std::to_string(n++);
		LogMark mark;
		int c, s;

		tunnel(name.c_str(), k.script, k.start);
		connect(name.c_str(), &c, &s);
		// The failing script ends its thread; the relay ends with
		// the client.
		while (qtc_error == 0)
			usleep(1000);
		(void)close(c);
		qtc_stop = 1;
		cmd_tunnel(nullptr, nullptr, nullptr);
		qtc_stop = 0;
		qtc_error = 0;
		(void)close(s);
		EXPECT_NE(std::string::npos, mark.text().find(k.msg))
		    << mark.text();
	}
}

TEST_F(QtcTunnel, WaitBeforeStartAndSockMacro)
{
	const char *av[] = { "tunnel", "t9", "-listen", "127.0.0.1:0",
	    "{}", nullptr };
	struct qsb *sock;
	LogMark mark;

	cmd_tunnel(const_cast<char **>(av), nullptr, vltop);
	EXPECT_FALSE(run_actor([&](struct qtclog *) { wait("t9"); }));
	EXPECT_NE(std::string::npos, mark.text().find("Tunnel not -started"));

	tunnel("t8", "", "-start");
	sock = macro_expand(vltop, "${t8_sock}");
	ASSERT_NE(nullptr, sock);
	// Address and port with a blank between them.
	EXPECT_EQ(0, strncmp(QSB_data(sock), "127.0.0.1 ", 10))
	    << QSB_data(sock);
	QSB_destroy(&sock);
	int c, s;
	connect("t8", &c, &s);
	(void)close(c);
	wait("t8");
	(void)close(s);
}

} // namespace
