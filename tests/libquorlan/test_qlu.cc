// Line splitter: terminators, held incomplete lines, lines longer than the
// buffer, stop values and end of input.
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qlu.h"

namespace {

struct collect {
	std::vector<std::string> lines;
	std::string stop_at;	// a line that stops the splitter with 7
	bool ends_ok = true;	// every end pointed at a NUL after begin
};

int
collect_line(void *priv, const char *b, const char *e)
{
	auto *c = static_cast<collect *>(priv);

	if (e < b || *e != '\0' || std::string(b).size() != (size_t)(e - b))
		c->ends_ok = false;
	c->lines.emplace_back(b, e);
	if (!c->stop_at.empty() && c->lines.back() == c->stop_at)
		return (7);
	return (0);
}

int
feed(struct qlu *l, const std::string &s)
{
	return (QLU_Feed(l, s.data(), s.size()));
}

using V = std::vector<std::string>;

// Long lines shown by length and byte, so a failure stays readable.
std::vector<std::string>
shape(const std::vector<std::string> &v)
{
	std::vector<std::string> r;

	for (const auto &s : v)
		r.push_back(s.size() > 16 && s.find_first_not_of(s[0]) ==
		    std::string::npos ? std::to_string(s.size()) + "*" + s[0] : s);
	return (r);
}

TEST(Qlu, TerminatorsAndHeldRest)
{
	collect c;
	struct qlu *l = QLU_New(collect_line, &c, 0);

	ASSERT_NE(l, nullptr);
	EXPECT_EQ(feed(l, "a\nb\r\nc"), 0);
	EXPECT_EQ(c.lines, (V{"a", "b", ""}));
	EXPECT_EQ(feed(l, "d"), 0);
	EXPECT_EQ(c.lines.size(), 3u);
	EXPECT_EQ(feed(l, "\r"), 0);
	EXPECT_EQ(c.lines, (V{"a", "b", "", "cd"}));
	EXPECT_TRUE(c.ends_ok);

	// Reset forgets what is held.
	EXPECT_EQ(feed(l, "junk"), 0);
	QLU_Reset(l);
	EXPECT_EQ(feed(l, "x\n"), 0);
	EXPECT_EQ(c.lines.back(), "x");
	QLU_Destroy(&l);
	EXPECT_EQ(l, nullptr);
}

TEST(Qlu, NulEndsTheScan)
{
	collect c;
	struct qlu *l = QLU_New(collect_line, &c, 64);

	ASSERT_NE(l, nullptr);
	EXPECT_EQ(QLU_Feed(l, "x\0y\nz\n", 6), 0);
	EXPECT_TRUE(c.lines.empty());
	EXPECT_EQ(feed(l, "w\n"), 0);
	EXPECT_EQ(c.lines, (V{"xw"}));
	QLU_Destroy(&l);
}

TEST(Qlu, StopValueKeepsTheRest)
{
	collect c;
	struct qlu *l = QLU_New(collect_line, &c, 64);

	ASSERT_NE(l, nullptr);
	c.stop_at = "b";
	EXPECT_EQ(feed(l, "a\nb\nc\nd"), 7);
	EXPECT_EQ(c.lines, (V{"a", "b"}));
	c.stop_at.clear();
	EXPECT_EQ(feed(l, "\n"), 0);
	EXPECT_EQ(c.lines, (V{"a", "b", "c", "d"}));
	QLU_Destroy(&l);
}

// The default buffer holds lines of up to 8191 bytes; longer ones arrive cut
// and splitting goes on (feeding cannot get stuck on a full buffer).
TEST(Qlu, LongLinesArriveCut)
{
	collect c;
	struct qlu *l = QLU_New(collect_line, &c, 0);

	ASSERT_NE(l, nullptr);
	EXPECT_EQ(feed(l, std::string(8191, 'a') + "\n"), 0);
	EXPECT_EQ(feed(l, std::string(8191, 'a')), 0);
	EXPECT_EQ(feed(l, "\n"), 0);
	EXPECT_EQ(shape(c.lines), (V{"8191*a", "8191*a"}));
	c.lines.clear();
	EXPECT_EQ(feed(l, std::string(20000, 'b') + "\nok\n"), 0);
	EXPECT_EQ(shape(c.lines), (V{"8191*b", "8191*b", "3618*b", "ok"}));
	EXPECT_TRUE(c.ends_ok);
	QLU_Destroy(&l);

	// The terminator right after a cut ends nothing more; the pieces put
	// together give the line.
	static const struct { const char *in; V out; } cases[] = {
		{ "abcdefg\nh", {"abc", "def", "g"} },
		{ "abc\nd\n", {"abc", "d"} },
		{ "abcdef\r\nx\n", {"abc", "def", "", "x"} },
		{ "abc\n\nx\n", {"abc", "", "x"} },
	};
	for (const auto &k : cases) {
		struct qlu *s = QLU_New(collect_line, &c, 4);
		ASSERT_NE(s, nullptr);
		c.lines.clear();
		for (const char *p = k.in; *p; p++)	// byte by byte
			EXPECT_EQ(QLU_Feed(s, p, 1), 0);
		EXPECT_EQ(c.lines, k.out) << k.in;
		QLU_Destroy(&s);
	}
}

// A 10 000-byte line through an 8192-byte splitter on a pipe: the first
// 8191 bytes arrive as a cut line, and end of input comes only at the
// writer's close, never from a full buffer.
TEST(Qlu, FdEndOfInputOnlyAtEof)
{
	collect c;
	struct qlu *l = QLU_New(collect_line, &c, 8192);
	std::string big(10000, 'x');
	int p[2], i, n = 0;

	ASSERT_NE(l, nullptr);
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], big.data(), big.size()), (ssize_t)big.size());
	ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
	while ((i = QLU_Fd(l, p[0])) == 0 && n < 100)
		n++;
	// Drained, writer still open: the pipe says "try again", not EOF.
	EXPECT_EQ(i, -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(shape(c.lines), (V{"8191*x"}));
	ASSERT_EQ(write(p[1], "\nend\n", 5), 5);
	ASSERT_EQ(close(p[1]), 0);
	while ((i = QLU_Fd(l, p[0])) == 0)
		continue;
	EXPECT_EQ(i, -2);
	EXPECT_EQ(shape(c.lines), (V{"8191*x", "1809*x", "end"}));
	close(p[0]);
	QLU_Destroy(&l);
}

TEST(Qlu, FileRunsToEndOrStop)
{
	collect c;
	int p[2];

	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "one\ntwo\nthree\ntail", 18), 18);
	ASSERT_EQ(close(p[1]), 0);
	EXPECT_EQ(QLU_File(p[0], collect_line, &c, 1024), -2);
	EXPECT_EQ(c.lines, (V{"one", "two", "three"}));
	close(p[0]);

	c.lines.clear();
	c.stop_at = "two";
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "one\ntwo\nthree\n", 14), 14);
	EXPECT_EQ(QLU_File(p[0], collect_line, &c, 0), 7);
	EXPECT_EQ(c.lines, (V{"one", "two"}));
	close(p[0]);
	close(p[1]);

	// A read error is -1 with errno from read.
	int fd = dup(0);
	ASSERT_GE(fd, 0);
	close(fd);
	errno = 0;
	EXPECT_EQ(QLU_File(fd, collect_line, &c, 0), -1);
	EXPECT_EQ(errno, EBADF);
}

}  // namespace
