// Tests of the string buffer: quoting against exact texts and independent
// decoders (python3's json, a C compiler), fixed-buffer overflow without
// allocation, indentation, reuse and writing to a descriptor.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qsb.h"
#include "support/heap_scan.h"

#if __has_include("qav.h")
#include "qav.h"
#define HAVE_QAV 1
#endif

// Counts allocations while armed, so the fixed buffer can be shown to never
// allocate. Sanitizers bring their own allocator, which this cannot wrap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNT_MALLOC 0
#else
#define COUNT_MALLOC 1
static volatile int malloc_armed;
static volatile int malloc_calls;
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *
malloc(size_t n)
{
	if (malloc_armed)
		malloc_calls = malloc_calls + 1;
	return (__libc_malloc(n));
}
extern "C" void *
realloc(void *p, size_t n)
{
	if (malloc_armed)
		malloc_calls = malloc_calls + 1;
	return (__libc_realloc(p, n));
}
extern "C" void *
calloc(size_t a, size_t b)
{
	if (malloc_armed)
		malloc_calls = malloc_calls + 1;
	return (__libc_calloc(a, b));
}
#endif

namespace {

std::string
B(const char *s, size_t n)
{
	return (std::string(s, n));
}

std::string
quoted(const std::string &in, int how, const char *pfx = nullptr)
{
	struct qsb *sb = QSB_new_auto();
	EXPECT_NE(sb, nullptr);
	if (pfx != nullptr)
		QSB_quote_pfx(sb, pfx, in.data(), (ssize_t)in.size(), how);
	else
		QSB_quote(sb, in.data(), (ssize_t)in.size(), how);
	EXPECT_EQ(QSB_finish(sb), 0);
	std::string r(QSB_data(sb), (size_t)QSB_len(sb));
	EXPECT_EQ(strlen(QSB_data(sb)), r.size());
	QSB_destroy(&sb);
	EXPECT_EQ(sb, nullptr);
	return (r);
}

TEST(QsbQuote, Table)
{
	static const std::string S = B("\0\n~\x7f\xff", 5);
	static const struct {
		std::string in;
		int how;
		const char *pfx;
		std::string want;
	} cases[] = {
	    // plain
	    {S, 0, nullptr, "\\000\\n~\\177\\377"},
	    {"a b\"c\\d?", 0, nullptr, "a b\\\"c\\\\d?"},
	    {"\t\r", 0, nullptr, "\\011\\015"},
	    {"", 0, nullptr, ""},
	    {"ab", 0, "> ", "> ab"},
	    // NONL: real line breaks, one line end at the close
	    {"a\nb", QSB_QUOTE_NONL, nullptr, "a\nb\n"},
	    {"a\n", QSB_QUOTE_NONL, nullptr, "a\n"},
	    {"a\nb\x01", QSB_QUOTE_NONL, "> ", "> a\n> b\\001\n"},
	    {"\"\\", QSB_QUOTE_NONL, nullptr, "\\\"\\\\\n"},
	    // JSON
	    {B("\x01\"\\\n\x7f\xff~ ?", 9), QSB_QUOTE_JSON, nullptr,
		"\\u0001\\\"\\\\\\n\x7f\xff~ ?"},
	    {B("\0\x1f", 2), QSB_QUOTE_JSON, nullptr, "\\u0000\\u001f"},
	    {"a\nb", QSB_QUOTE_JSON | QSB_QUOTE_NONL, nullptr, "a\\nb\n"},
	    // HEX
	    {B("\0\0\0", 3), QSB_QUOTE_HEX, nullptr, "0x0...0"},
	    {B("\0\xab\x10", 3), QSB_QUOTE_HEX, nullptr, "0x00ab10"},
	    {"\n", QSB_QUOTE_HEX | QSB_QUOTE_NONL, "p:", "p:0x0a\n"},
	    // CSTR
	    {"a?b\"c\\", QSB_QUOTE_CSTR, nullptr, "\"a\\?b\\\"c\\\\\""},
	    {S, QSB_QUOTE_CSTR, nullptr, "\"\\000\\n\"\n\"~\\177\\377\""},
	    {"ab\n", QSB_QUOTE_CSTR, nullptr, "\"ab\\n\"\n"},
	    {"a\nb", QSB_QUOTE_CSTR, "\t", "\t\"a\\n\"\n\t\"b\""},
	    {"", QSB_QUOTE_CSTR, nullptr, "\"\""},
	    {"x", QSB_QUOTE_CSTR | QSB_QUOTE_NONL, nullptr, "\"x\"\n"},
	    {B("\x01" "a\x02g", 4), QSB_QUOTE_CSTR | QSB_QUOTE_ESCHEX, nullptr,
		"\"\\x01\"\"a\\x02g\""},
	    // ESCHEX
	    {B("\0\xff" "A", 3), QSB_QUOTE_ESCHEX, nullptr, "\\x00\\xffA"},
	    // UNSAFE: line breaks, quotes and backslashes left bare
	    {"x\"\\\n\x01y", QSB_QUOTE_UNSAFE | QSB_QUOTE_ESCHEX, "| ",
		"| x\"\\\n| \\x01y\n"},
	    {"a\n\nb\n", QSB_QUOTE_UNSAFE, "| ", "| a\n| \n| b\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(quoted(c.in, c.how, c.pfx), c.want)
		    << "how " << c.how << " in " << ::testing::PrintToString(c.in);

	// len -1 quotes up to the NUL.
	struct qsb *sb = QSB_new_auto();
	QSB_quote(sb, "a\"b\0c", -1, 0);
	QSB_finish(sb);
	EXPECT_STREQ(QSB_data(sb), "a\\\"b");
	QSB_destroy(&sb);
}

std::vector<std::string>
random_strings(unsigned seed, int count, const char *bias)
{
	std::mt19937 rng(seed);
	std::vector<std::string> v;
	size_t nb = strlen(bias);

	for (int i = 0; i < count; i++) {
		std::string s;
		int len = (int)(rng() % 40);
		for (int j = 0; j < len; j++) {
			// Half the bytes from the troublesome set.
			if (rng() % 2)
				s += bias[rng() % nb];
			else
				s += (char)(rng() % 256);
		}
		v.push_back(s);
	}
	return (v);
}

struct TmpDir {
	std::string path;
	TmpDir()
	{
		char t[] = "/tmp/test_qsb.XXXXXX";
		EXPECT_NE(mkdtemp(t), nullptr);
		path = t;
	}
	~TmpDir()
	{
		std::string cmd = "rm -rf '" + path + "'";
		(void)system(cmd.c_str());
	}
};

std::string
run(const std::string &cmd)
{
	std::string out;
	FILE *f = popen(cmd.c_str(), "r");
	if (f == nullptr)
		return ("popen failed");
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	int st = pclose(f);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
		out += "\n[exit " + std::to_string(st) + "]";
	return (out);
}

std::string
hex(const std::string &s)
{
	static const char d[] = "0123456789abcdef";
	std::string r;
	for (unsigned char c : s) {
		r += d[c >> 4];
		r += d[c & 15];
	}
	return (r);
}

TEST(QsbQuote, JsonDecodesWithPython)
{
	TmpDir tmp;
	auto v = random_strings(1, 400, "\"\\\n\r\t\x01\x1f\x7f\x80\xff?a ");
	v.push_back("");
	v.push_back("caf\xc3\xa9 \xe2\x82\xac");	// UTF-8 passes through
	std::ofstream f(tmp.path + "/in.txt", std::ios::binary);
	for (const auto &s : v)
		f << hex(s) << '\t' << '"' << quoted(s, QSB_QUOTE_JSON) << '"' << '\n';
	f.close();
	// Bytes from 127 up are kept raw, so read the file as latin-1: each
	// byte is one code point, and strict json rejects raw control bytes.
	std::string py =
	    "import json,sys\n"
	    "n=0\n"
	    "for ln in open(sys.argv[1],encoding='latin-1').read().split('\\n')[:-1]:\n"
	    "    h,j=ln.split('\\t',1)\n"
	    "    got=json.loads(j).encode('latin-1')\n"
	    "    if got!=bytes.fromhex(h): print('mismatch',h,repr(j)); sys.exit(1)\n"
	    "    n+=1\n"
	    "print('ok',n)\n";
	std::ofstream(tmp.path + "/check.py") << py;
	EXPECT_EQ(run("python3 " + tmp.path + "/check.py " + tmp.path + "/in.txt"),
	    "ok " + std::to_string(v.size()) + "\n");
}

TEST(QsbQuote, CstrCompilesBackToTheBytes)
{
	TmpDir tmp;
	static const int hows[] = {
	    QSB_QUOTE_CSTR,
	    QSB_QUOTE_CSTR | QSB_QUOTE_ESCHEX,
	    QSB_QUOTE_CSTR | QSB_QUOTE_NONL,
	};
	auto v = random_strings(2, 300, "?\?=/'(!<>-\"\\\n0123456789abcdefABCDEF\x01\xff");
	v.push_back("?\?=?\?/?\?'?\?(");
	v.push_back("");
	std::string prog = "#include <stdio.h>\n", body, want;
	int i = 0;
	for (const auto &s : v) {
		int how = hows[i % 3];
		prog += "static const char s" + std::to_string(i) + "[] =\n";
		prog += quoted(s, how, "  ") + ";\n";
		body += "\tfwrite(s" + std::to_string(i) + ", 1, sizeof s" +
		    std::to_string(i) + " - 1, stdout);\n";
		want += s;
		i++;
	}
	prog += "int main(void)\n{\n" + body + "\treturn (0);\n}\n";
	std::ofstream(tmp.path + "/p.c", std::ios::binary) << prog;
	// Strict C99 keeps trigraphs live, which is what "\?" guards against.
	std::string cc = run("cc -std=c99 -pedantic -Wall -Werror -o " +
	    tmp.path + "/p " + tmp.path + "/p.c 2>&1");
	ASSERT_EQ(cc, "");
	std::string got = run(tmp.path + "/p");
	EXPECT_EQ(hex(got), hex(want));
}

#ifdef HAVE_QAV
TEST(QsbQuote, PlainReadsBackThroughArgumentVectors)
{
	auto v = random_strings(3, 300, "\"\\\n\r\t\x01\xff? ~");
	for (int eschex = 0; eschex < 2; eschex++) {
		for (const auto &s : v) {
			std::string line = "\"" +
			    quoted(s, eschex ? QSB_QUOTE_ESCHEX : 0) + "\"";
			char **av = QAV_Parse(line.c_str(), nullptr, 0);
			ASSERT_NE(av, nullptr);
			ASSERT_EQ(av[0], nullptr) << line << ": " << av[0];
			ASSERT_NE(av[1], nullptr) << line;
			// A NUL byte ends the parsed text; compare that far.
			std::string s0(s.c_str());
			EXPECT_EQ(std::string(av[1]), s0) << line;
			EXPECT_EQ(av[2], nullptr);
			QAV_Free(av);
		}
	}
}
#endif

TEST(QsbFixed, OverflowDropsTextWithoutAllocating)
{
	char buf[16];
	struct qsb sb;

	memset(buf, 'Z', sizeof buf);
	ASSERT_EQ(QSB_init(&sb, buf, sizeof buf), &sb);
#if COUNT_MALLOC
	malloc_calls = 0;
	malloc_armed = 1;
#endif
	EXPECT_EQ(QSB_cat(&sb, "0123456789"), 0);
	EXPECT_EQ(QSB_printf(&sb, "%s", "abcd"), 0);		// 14 + NUL fits
	EXPECT_EQ(QSB_printf(&sb, "%d%s", 12, "x"), -1);	// 17 does not
	EXPECT_NE(QSB_error(&sb), 0);
	EXPECT_EQ(QSB_len(&sb), 14);
	EXPECT_EQ(QSB_cat(&sb, "y"), -1);		// in error: nothing more
	EXPECT_EQ(QSB_putc(&sb, 'y'), -1);
	EXPECT_EQ(QSB_bcat(&sb, "y", 1), -1);
	QSB_quote(&sb, "y", 1, 0);
	EXPECT_EQ(QSB_finish(&sb), -1);
	EXPECT_EQ(errno, ENOMEM);
#if COUNT_MALLOC
	malloc_armed = 0;
	EXPECT_EQ(malloc_calls, 0);
	// The counter itself sees the library's allocations.
	malloc_armed = 1;
	struct qsb *hsb = QSB_new_auto();
	malloc_armed = 0;
	EXPECT_GE(malloc_calls, 1);
	QSB_destroy(&hsb);
#endif
	EXPECT_EQ(QSB_data(&sb), buf);
	EXPECT_EQ(std::string(buf, 15), B("0123456789abcd\0", 15));

	// Exact fit, then one byte over, through each append.
	static const struct {
		const char *what;
		int (*app)(struct qsb *);
	} over[] = {
	    {"cat", [](struct qsb *s) { return (QSB_cat(s, "x")); }},
	    {"putc", [](struct qsb *s) { return (QSB_putc(s, 'x')); }},
	    {"bcat", [](struct qsb *s) { return (QSB_bcat(s, "x", 1)); }},
	    {"printf", [](struct qsb *s) { return (QSB_printf(s, "%c", 'x')); }},
	};
	for (const auto &o : over) {
		QSB_clear(&sb);
		EXPECT_EQ(QSB_error(&sb), 0);
		EXPECT_EQ(QSB_cat(&sb, "0123456789abcd"), 0);
		EXPECT_EQ(o.app(&sb), 0) << o.what;
		EXPECT_EQ(QSB_len(&sb), 15);
		EXPECT_EQ(o.app(&sb), -1) << o.what;
		EXPECT_EQ(QSB_finish(&sb), -1);
		EXPECT_STREQ(QSB_data(&sb), "0123456789abcdx");
	}

	// A quote that runs over leaves nothing of itself behind.
	QSB_clear(&sb);
	QSB_cat(&sb, "ab");
	QSB_quote(&sb, "\x01\x02\x03\x04", 4, 0);
	EXPECT_NE(QSB_error(&sb), 0);
	EXPECT_STREQ(QSB_data(&sb), "ab");
	EXPECT_EQ(QSB_len(&sb), 2);

	// Indentation that no longer fits is an overflow too.
	QSB_clear(&sb);
	QSB_indent(&sb, 8);
	EXPECT_EQ(QSB_printf(&sb, "a\n"), 0);
	EXPECT_EQ(QSB_printf(&sb, "b"), -1);
	EXPECT_STREQ(QSB_data(&sb), "        a\n");

	// Reuse after the error.
	QSB_clear(&sb);
	EXPECT_EQ(QSB_error(&sb), 0);
	EXPECT_EQ(QSB_printf(&sb, "%s-%d", "ok", 7), 0);
	EXPECT_EQ(QSB_finish(&sb), 0);
	EXPECT_STREQ(QSB_data(&sb), "ok-7");
	QSB_fini(&sb);
	EXPECT_STREQ(buf, "ok-7");		// the caller's memory stays
}

TEST(QsbIndent, LinesBegunLater)
{
	char fbuf[256];
	struct qsb fsb;
	struct qsb *hsb = QSB_new_auto();
	struct qsb *sbs[] = {QSB_init(&fsb, fbuf, sizeof fbuf), hsb};

	for (struct qsb *sb : sbs) {
		QSB_cat(sb, "{\n");
		QSB_indent(sb, 2);
		QSB_cat(sb, "a\nb");
		QSB_printf(sb, "%s\n%d\n", "c", 5);
		QSB_indent(sb, 8);
		QSB_putc(sb, 'd');
		QSB_putc(sb, '\n');
		QSB_quote(sb, "e\nf", -1, QSB_QUOTE_NONL);
		QSB_indent(sb, -10);
		QSB_bcat(sb, "}\n", 2);
		EXPECT_EQ(QSB_finish(sb), 0);
		EXPECT_STREQ(QSB_data(sb),
		    "{\n  a\n  bc\n  5\n          d\n          e\n          f\n}\n");
		QSB_clear(sb);
		QSB_indent(sb, -2);
		EXPECT_NE(QSB_error(sb), 0);
	}
	QSB_fini(&fsb);

	// A heap buffer grows while the indentation spreads a long text out.
	QSB_clear(hsb);
	QSB_indent(hsb, 4);
	std::string text, want;
	for (int i = 0; i < 5000; i++) {
		text += "line" + std::to_string(i) + "\n";
		want += "    line" + std::to_string(i) + "\n";
	}
	EXPECT_EQ(QSB_printf(hsb, "%s", text.c_str()), 0);
	EXPECT_EQ(QSB_finish(hsb), 0);
	EXPECT_EQ(std::string(QSB_data(hsb)), want);
	EXPECT_EQ(QSB_len(hsb), (ssize_t)want.size());
	QSB_destroy(&hsb);
}

TEST(QsbHeap, GrowsAndReuses)
{
	struct qsb *sb = QSB_new_auto();
	std::string want;

	ASSERT_NE(sb, nullptr);
	for (int i = 0; i < 20000; i++) {
		QSB_printf(sb, "%d,", i);
		QSB_putc(sb, 'x');
		want += std::to_string(i) + ",x";
	}
	EXPECT_EQ(QSB_len(sb), (ssize_t)want.size());
	EXPECT_EQ(QSB_finish(sb), 0);
	EXPECT_EQ(std::string(QSB_data(sb)), want);
	QSB_clear(sb);
	EXPECT_EQ(QSB_len(sb), 0);
	EXPECT_STREQ(QSB_data(sb), "");
	QSB_cat(sb, "again");
	EXPECT_EQ(QSB_finish(sb), 0);
	EXPECT_STREQ(QSB_data(sb), "again");
	QSB_destroy(&sb);
}

// The manager's answers may quote what only root was to read, and every
// process it forks carries its heap: text the buffer let go of, as it grew,
// was cleared or was destroyed, is nowhere in the heap.
TEST(QsbHeap, LeavesNoCopyBehind)
{
	unsigned char mark[32];

	for (size_t i = 0; i < sizeof mark; i++)
		mark[i] = (unsigned char)(0x5a ^ (i * 151) ^ (unsigned)getpid());
	int before = heap_holds(mark, sizeof mark);
	if (before < 0)
		GTEST_SKIP() << "no main heap to read (a sanitizer's allocator)";
	ASSERT_EQ(before, 0);
	for (int destroy = 0; destroy < 2; destroy++) {
		struct qsb *sb = QSB_new_auto();

		ASSERT_NE(sb, nullptr);
		// past the bytes a free or an empty text writes over
		ASSERT_EQ(QSB_cat(sb, "a line of the answer before the one "
		    "that quotes: "), 0);
		ASSERT_EQ(QSB_bcat(sb, mark, sizeof mark), 0);
		// from 128 bytes to 8 KiB: six copies on the way
		for (int i = 0; i < 500; i++)
			ASSERT_EQ(QSB_cat(sb, "0123456789abcdef"), 0);
		if (heap_holds(mark, sizeof mark) != 1) {
			QSB_destroy(&sb);
			GTEST_SKIP() << "the allocator keeps blocks outside the "
			    "main heap (a sanitizer build)";
		}
		if (destroy) {
			QSB_destroy(&sb);
		} else {
			QSB_clear(sb);
			EXPECT_STREQ(QSB_data(sb), "");
		}
		EXPECT_EQ(heap_holds(mark, sizeof mark), 0)
		    << (destroy ? "destroyed" : "cleared");
		if (!destroy)
			QSB_destroy(&sb);
	}
}

TEST(QsbFile, ToPipe)
{
	int pfd[2];
	struct qsb *sb = QSB_new_auto();
	std::string want, got;

	for (int i = 0; i < 30000; i++) {
		QSB_printf(sb, "%08d\n", i);
		want += std::string(8 - std::min<size_t>(8, std::to_string(i).size()), '0') +
		    std::to_string(i) + "\n";
	}
	ASSERT_EQ(QSB_finish(sb), 0);
	ASSERT_EQ(pipe(pfd), 0);
	// More than a pipe holds: the reader must drain while it writes.
	std::thread reader([&] {
		char b[8192];
		ssize_t n;
		while ((n = read(pfd[0], b, sizeof b)) > 0)
			got.append(b, (size_t)n);
	});
	EXPECT_EQ(QSB_tofile(sb, pfd[1]), 0);
	close(pfd[1]);
	reader.join();
	close(pfd[0]);
	EXPECT_EQ(got, want);

	// A reader that went away is a failure, not success.
	ASSERT_EQ(pipe(pfd), 0);
	close(pfd[0]);
	void (*old)(int) = signal(SIGPIPE, SIG_IGN);
	EXPECT_EQ(QSB_tofile(sb, pfd[1]), -1);
	EXPECT_EQ(errno, EPIPE);
	signal(SIGPIPE, old);
	close(pfd[1]);
	QSB_destroy(&sb);
}

}  // namespace
