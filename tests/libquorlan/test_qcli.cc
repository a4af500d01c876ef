// Tests for the CLI reply framing (writer and reader over socket pairs) and
// the authentication response, checked against libsodium's SHA-256.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qcli.h"

namespace {

// Exercises the CLI reply framing over a Unix stream socket pair, and the authentication response
// over a temporary file. Replies go in at fd[0], through QCLI_WriteResult or as raw bytes from
// send(), and come out at fd[1], where read_reply() folds the results of QCLI_ReadResult into a
// Reply for comparison. Closing the write end marks the end of the stream. The response tests put
// a secret in an unlinked file and compare the answer with sodium_response(), which computes the
// same digest separately.
struct Pair {
	int fd[2];
	Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
	~Pair() { closew(); closer(); }
	void closew() { if (fd[0] >= 0) close(fd[0]); fd[0] = -1; }
	void closer() { if (fd[1] >= 0) close(fd[1]); fd[1] = -1; }
	void send(const std::string &s) {
		ASSERT_EQ((ssize_t)s.size(), write(fd[0], s.data(), s.size()));
	}
	// Closes the write end first, because the loop ends only when read() sees end of file.
	std::string recv_all() {
		std::string s;
		char buf[4096];
		ssize_t n;
		closew();
		while ((n = read(fd[1], buf, sizeof buf)) > 0)
			s.append(buf, (size_t)n);
		return (s);
	}
};

struct Reply {
	int rc;
	unsigned status;
	std::string body;
	bool body_null;
};

Reply
read_reply(int fd, double tmo)
{
	Reply r;
	// A junk non-null start value: body_null and the free() below rely on QCLI_ReadResult storing
	// a pointer, or NULL, on failure as well as success.
	char *p = (char *)0x1;

	r.status = 0;
	r.rc = QCLI_ReadResult(fd, &r.status, &p, tmo);
	r.body_null = (p == NULL);
	if (p != NULL)
		r.body = p;
	free(p);
	return (r);
}

TEST(QcliWrite, ExactBytes)
{
	// A header is 13 bytes: three status digits, a space, the length left-aligned in eight columns
	// and a newline. The body and one more newline follow, so "Ready" takes 13 + 5 + 1 = 19 bytes.
	static const struct {
		unsigned status;
		const char *body;
		std::string wire;
	} cases[] = {
		{ 200, "Ready", std::string("200 5       \nReady\n", 19) },
		{ 200, "", std::string("200 0       \n\n", 14) },
		{ 107, "a\nb\n", std::string("107 4       \na\nb\n\n", 18) },
		{ 999, "x", std::string("999 1       \nx\n", 15) },
	};
	for (const auto &c : cases) {
		Pair p;
		EXPECT_EQ(0, QCLI_WriteResult(p.fd[0], c.status, c.body));
		EXPECT_EQ(c.wire, p.recv_all()) << c.body;
	}
}

TEST(QcliWrite, LengthOfEightDigits)
{
	std::string body(12345678, 'q');
	Pair p;
	// The body outgrows the socket buffer, so writing and reading in one thread would block for
	// good.
	std::thread t([&] {
		EXPECT_EQ(0, QCLI_WriteResult(p.fd[0], 201, body.c_str()));
	});
	Reply r = read_reply(p.fd[1], 10.0);
	t.join();
	EXPECT_EQ(0, r.rc);
	EXPECT_EQ(201u, r.status);
	EXPECT_EQ(body, r.body);
}

TEST(QcliWriteDeathTest, BadStatus)
{
	EXPECT_DEATH(QCLI_WriteResult(1, 99, "x"), "status >= 100");
	EXPECT_DEATH(QCLI_WriteResult(1, 1000, "x"), "status <= 999");
}

TEST(QcliWrite, PeerGoneIsReportedNotFatal)
{
	Pair p;
	// By default SIGPIPE would kill the process on a write to a closed peer; ignored, it turns
	// into a failed write and a return of 1.
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);

	p.closer();
	EXPECT_EQ(1, QCLI_WriteResult(p.fd[0], 200, "hello"));
	signal(SIGPIPE, old);
}

// Empty but needed: a caught signal interrupts a blocked write, while an ignored one does not and
// SIGALRM's default action ends the process.
static void
on_alarm(int)
{
}

// A blocking write interrupted by a signal after part of a big reply must
// still deliver the whole reply.
TEST(QcliWrite, SignalsDoNotTearReplies)
{
	struct sigaction sa, osa;
	struct itimerval it, oit;
	std::string body(3 << 20, 'z');
	Pair p;
	int wrc = -1;

	// Marks the start of each 4096-byte block with a letter, so a lost or repeated block shows up
	// in the comparison.
	for (size_t i = 0; i < body.size(); i += 4096)
		body[i] = (char)('a' + (i / 4096) % 26);
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_alarm;	// no SA_RESTART: writes come back short
	ASSERT_EQ(0, sigaction(SIGALRM, &sa, &osa));
	memset(&it, 0, sizeof it);
	it.it_interval.tv_usec = 500;
	it.it_value.tv_usec = 500;
	ASSERT_EQ(0, setitimer(ITIMER_REAL, &it, &oit));

	std::thread t([&] {
		// Block SIGALRM here so that it interrupts the writer.
		sigset_t ss;
		sigemptyset(&ss);
		sigaddset(&ss, SIGALRM);
		pthread_sigmask(SIG_BLOCK, &ss, NULL);
		Reply r;
		// Leaves the writer time to fill the socket and block; at one alarm per 500 microseconds,
		// about 100 arrive meanwhile.
		usleep(50000);
		r = read_reply(p.fd[1], 10.0);
		EXPECT_EQ(0, r.rc);
		EXPECT_EQ(200u, r.status);
		EXPECT_TRUE(r.body == body) << r.body.size();
	});
	wrc = QCLI_WriteResult(p.fd[0], 200, body.c_str());
	t.join();
	// Disarm the timer before restoring the old action, or a late SIGALRM could end the process.
	memset(&it, 0, sizeof it);
	setitimer(ITIMER_REAL, &it, NULL);
	sigaction(SIGALRM, &osa, NULL);
	EXPECT_EQ(0, wrc);
}

TEST(QcliRead, RoundTrips)
{
	static const char *bodies[] = {
		"Ready", "", "line1\nline2\n", "\n", "200 5       \n",
	};
	for (const char *b : bodies) {
		Pair p;
		ASSERT_EQ(0, QCLI_WriteResult(p.fd[0], 300, b));
		Reply r = read_reply(p.fd[1], 1.0);
		EXPECT_EQ(0, r.rc);
		EXPECT_EQ(300u, r.status);
		EXPECT_FALSE(r.body_null);
		EXPECT_EQ(std::string(b), r.body);
	}
}

TEST(QcliRead, NullStatusAndBodyPointers)
{
	Pair p;
	unsigned st = 0;

	ASSERT_EQ(0, QCLI_WriteResult(p.fd[0], 201, "first"));
	ASSERT_EQ(0, QCLI_WriteResult(p.fd[0], 202, "second"));
	// Without a body pointer the reader must still consume the body and its newline, or the second
	// header would start in the wrong place.
	EXPECT_EQ(0, QCLI_ReadResult(p.fd[1], NULL, NULL, 1.0));
	EXPECT_EQ(0, QCLI_ReadResult(p.fd[1], &st, NULL, 1.0));
	EXPECT_EQ(202u, st);
	p.closew();
	EXPECT_EQ(400, QCLI_ReadResult(p.fd[1], &st, NULL, 1.0));
	EXPECT_EQ(400u, st);
}

TEST(QcliRead, MalformedInput)
{
	static const char hdr[] = "CLI communication error (hdr)";
	static const char body[] = "CLI communication error (body)";
	static const struct {
		std::string in;
		const char *err;
	} cases[] = {
		{ "200 -1      \n", hdr },
		{ "200 +5      \nhello\n", hdr },
		{ "2000 5      \nhello\n", hdr },
		{ "200 5       Xhello\n", hdr },
		{ "200 5      \nhello\n", hdr },
		{ "200 5       ", hdr },
		{ "", hdr },
		{ "-20 5       \nhello\n", hdr },
		{ " 20 5       \nhello\n", hdr },
		{ "20a 5       \nhello\n", hdr },
		{ "200  5      \nhello\n", hdr },
		{ "200         \n\n", hdr },
		{ "200 5 5     \nhello\n", hdr },
		{ "200 0x5     \nhello\n", hdr },
		{ "200 4294967295\n", hdr },
		{ "200 99999999X", hdr },
		{ "200 5\n      \nhello\n", hdr },
		{ std::string("200 5\0      \nhello\n", 19), hdr },
		{ "200 5       \n", body },
		{ "200 5       \nhel", body },
		{ "200 5       \nhello", body },
		{ "200 5       \nhelloX", body },
		{ "200 0       \nX", body },
		{ "200 99999999\nshort\n", body },
	};
	for (const auto &c : cases) {
		Pair p;
		p.send(c.in);
		p.closew();
		Reply r = read_reply(p.fd[1], 1.0);
		EXPECT_EQ(400, r.rc) << c.in;
		EXPECT_EQ(400u, r.status) << c.in;
		EXPECT_EQ(std::string(c.err), r.body) << c.in;
	}
}

TEST(QcliRead, TimeoutRestartsForEveryRead)
{
	{
		// One stall longer than the time-out fails.
		Pair p;
		std::thread t([&] {
			p.send("200 5       \n");
			// Twice the reader's 0.5 seconds. fd[1] stays open until after the join, so the late
			// write still succeeds.
			usleep(1000000);
			p.send("hello\n");
		});
		Reply r = read_reply(p.fd[1], 0.5);
		t.join();
		EXPECT_EQ(400, r.rc);
		EXPECT_EQ("CLI communication error (body)", r.body);
	}
	{
		// Several shorter stalls in one piece each get the full time.
		Pair p;
		// The stalls add up to 1.2 seconds, but each is only 0.4; the first one splits the header,
		// the others the body.
		std::thread t([&] {
			p.send("200 1");
			usleep(400000);
			p.send("1      \nhel");
			usleep(400000);
			p.send("lo wor");
			usleep(400000);
			p.send("ld\n");
		});
		Reply r = read_reply(p.fd[1], 0.5);
		t.join();
		EXPECT_EQ(0, r.rc);
		EXPECT_EQ(200u, r.status);
		EXPECT_EQ("hello world", r.body);
	}
}

static std::string
sodium_response(const std::string &challenge, const std::string &secret)
{
	unsigned char d[crypto_hash_sha256_BYTES];
	char hex[2 * crypto_hash_sha256_BYTES + 1];
	// The digest covers the first 32 challenge bytes and a newline, the secret, then the same 33
	// bytes again.
	std::string m = challenge.substr(0, 32) + "\n" + secret +
	    challenge.substr(0, 32) + "\n";

	crypto_hash_sha256(d, (const unsigned char *)m.data(), m.size());
	sodium_bin2hex(hex, sizeof hex, d, sizeof d);
	return (hex);
}

TEST(QcliAuth, ResponseMatchesSha256)
{
	static const char *secrets[] = {
		"", "s3cret\n", "no newline", "\0binary\377\n",
	};
	const std::string challenge = "abcdefghijklmnopqrstuvwxyzabcdef\n";
	char tmpl[] = "/tmp/qcli_secret_XXXXXX";
	char resp[CLI_AUTH_RESPONSE_LEN + 1];
	int fd;

	ASSERT_EQ(0, sodium_init() < 0);
	fd = mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	unlink(tmpl);
	for (size_t i = 0; i < sizeof secrets / sizeof *secrets; i++) {
		std::string s = secrets[i];
		// As a C string this entry stops at its leading NUL, so it is rebuilt with its real length
		// of nine bytes.
		if (i == 3)
			s = std::string("\0binary\377\n", 9);
		std::string big;
		ASSERT_EQ(0, ftruncate(fd, 0));
		ASSERT_EQ((ssize_t)s.size(), pwrite(fd, s.data(), s.size(), 0));
		ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
		// Covers the last byte too, so the terminating NUL has to come from QCLI_AuthResponse.
		memset(resp, 'X', sizeof resp);
		QCLI_AuthResponse(fd, challenge.c_str(), resp);
		EXPECT_EQ(sodium_response(challenge, s), std::string(resp)) << i;
	}
	// Only the first 32 bytes of the challenge count.
	ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
	QCLI_AuthResponse(fd, "abcdefghijklmnopqrstuvwxyzabcdefTRAILING", resp);
	EXPECT_EQ(sodium_response(challenge, std::string("\0binary\377\n", 9)),
	    std::string(resp));
	close(fd);
}

// Secrets past one read of the buffer, and the bound: a secret longer
// than max is refused whole (and what was read of it is no answer).
TEST(QcliAuth, LongSecretsAndTheBound)
{
	static const struct {
		size_t	len;
		size_t	max;
		int	ret;
	} cases[] = {
		{ 4096, 4096, 0 },
		{ 4097, SIZE_MAX, 0 },
		{ 10000, 10000, 0 },
		{ 10001, 10000, -1 },
		{ 5000, 4096, -1 },
	};
	const std::string challenge = "abcdefghijklmnopqrstuvwxyzabcdef\n";
	char tmpl[] = "/tmp/qcli_secret_XXXXXX";
	char resp[CLI_AUTH_RESPONSE_LEN + 1];
	int fd;

	ASSERT_EQ(0, sodium_init() < 0);
	fd = mkstemp(tmpl);
	ASSERT_GE(fd, 0);
	unlink(tmpl);
	for (const auto &c : cases) {
		std::string s(c.len, '\0');
		// The period 23 does not divide 4096 (byte 4096 is 'c', not 'a'), so a block read twice or
		// out of order changes the digest.
		for (size_t i = 0; i < c.len; i++)
			s[i] = (char)('a' + i % 23);
		ASSERT_EQ(0, ftruncate(fd, 0));
		ASSERT_EQ((ssize_t)s.size(), pwrite(fd, s.data(), s.size(), 0));
		ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
		memset(resp, 'X', sizeof resp);
		// A refused secret must leave resp untouched, and the comparison with a row of X needs a
		// terminator.
		resp[CLI_AUTH_RESPONSE_LEN] = '\0';
		EXPECT_EQ(c.ret, QCLI_AuthResponseMax(fd, c.max,
		    challenge.c_str(), resp)) << c.len;
		if (c.ret == 0)
			EXPECT_EQ(sodium_response(challenge, s),
			    std::string(resp)) << c.len;
		else
			EXPECT_EQ(std::string(CLI_AUTH_RESPONSE_LEN, 'X'),
			    std::string(resp)) << c.len;
	}
	close(fd);
}

}  // namespace
