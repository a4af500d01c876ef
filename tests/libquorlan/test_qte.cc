// Text table: measured widths, separation and the exact aligned output.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "qte.h"

namespace {

int
to_string(void *priv, const char *fmt, ...)
{
	auto *s = static_cast<std::string *>(priv);
	char buf[1024];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if (n < 0 || n >= (int)sizeof buf)
		return (-1);
	s->append(buf, (size_t)n);
	return (n);
}

int
refuse(void *, const char *, ...)
{
	return (-1);
}

std::string
render(int fields, int width, const char *text, int *sep = nullptr)
{
	struct qte *t = QTE_new(fields, width);
	std::string out;

	EXPECT_NE(t, nullptr);
	EXPECT_EQ(QTE_cat(t, text), 0);
	EXPECT_EQ(QTE_finish(t), 0);
	if (sep != nullptr)
		*sep = t->o_sep;
	EXPECT_EQ(QTE_format(t, to_string, &out), 0);
	QTE_destroy(&t);
	EXPECT_EQ(t, nullptr);
	return (out);
}

TEST(Qte, AlignedColumns)
{
	struct qte *t = QTE_new(3, 20);
	std::string out;

	ASSERT_NE(t, nullptr);
	EXPECT_EQ(QTE_printf(t, "%s\t%s\t%s\n", "name", "ref", "comment"), 0);
	EXPECT_EQ(QTE_printf(t, "%s\t\v%d\t%s\n", "foo", 1, "the foo"), 0);
	EXPECT_EQ(QTE_printf(t, "%s\t\v%d\t%s\n", "bar", 10, "the bars"), 0);
	// Appended a byte at a time, measuring must come out the same.
	for (const char *p = "baz\t\v0\t\n"; *p; p++)
		EXPECT_EQ(QTE_putc(t, *p), 0);
	EXPECT_EQ(QTE_cat(t, "qux\t\v-1\tno eol"), 0);
	EXPECT_EQ(QTE_format(t, to_string, &out), -1);	// not finished
	EXPECT_EQ(QTE_finish(t), 0);
	EXPECT_EQ(t->o_sep, 2);
	EXPECT_EQ(t->f_cnt, 3);
	EXPECT_EQ(t->f_maxsz[0], 4);
	EXPECT_EQ(t->f_maxsz[1], 3);
	EXPECT_EQ(t->f_maxsz[2], 8);
	EXPECT_EQ(QTE_format(t, to_string, &out), 0);
	EXPECT_EQ(out, "name  ref  comment\n"
	    "foo     1  the foo\n"
	    "bar    10  the bars\n"
	    "baz     0  \n"
	    "qux    -1  no eol");
	EXPECT_EQ(QTE_format(t, refuse, nullptr), -1);
	QTE_destroy(&t);
}

TEST(Qte, Cases)
{
	static const struct {
		int fields, width;
		const char *in;
		int sep;
		const char *out;
	} cases[] = {
		// A pass-through line is copied and widens nothing.
		{ 2, 10, "a\tb\n  a very long pass-through line\ncc\td\n", 3,
		  "a    b\n  a very long pass-through line\ncc   d\n" },
		{ 2, 10, " only pass-through\n", INT_MAX,
		  " only pass-through\n" },
		// Separation is at least 1 and at most 3.
		{ 2, 4, "aaaa\tbbbb\nc\td\n", 1, "aaaa bbbb\nc    d\n" },
		{ 2, 200, "a\tb\n", 3, "a   b\n" },
		// Right-aligned first fields on later lines: the pending text
		// goes out as it is, no extra line feed.
		{ 2, 20, "x\ty\n\v10\tz\n\v2\tw\n", 3,
		  "x    y\n10   z\n 2   w\n" },
		// No complete line: written with a separation of 1.
		{ 2, 20, "a\tbb", INT_MAX, "a bb" },
		{ 2, 20, "", INT_MAX, "" },
		// A vertical tab inside a field is text.
		{ 2, 20, "a\vb\tc\nd\te\n", 3, "a\vb   c\nd     e\n" },
	};

	for (const auto &c : cases) {
		int sep = 0;

		EXPECT_EQ(render(c.fields, c.width, c.in, &sep), c.out)
		    << "input: " << c.in;
		EXPECT_EQ(sep, c.sep) << "input: " << c.in;
	}
}

TEST(Qte, TooManyFields)
{
	struct qte *t = QTE_new(3, 80);
	std::string out;

	ASSERT_NE(t, nullptr);
	EXPECT_EQ(QTE_cat(t, "a\tb\tc\n"), 0);
	errno = 0;
	EXPECT_EQ(QTE_cat(t, "a\tb\tc\td\n"), -1);
	EXPECT_EQ(errno, EOVERFLOW);
	EXPECT_EQ(QTE_cat(t, "x\n"), -1);
	EXPECT_EQ(QTE_putc(t, 'x'), -1);
	EXPECT_EQ(QTE_finish(t), -1);
	EXPECT_EQ(QTE_format(t, to_string, &out), -1);
	EXPECT_EQ(out, "");
	QTE_destroy(&t);
}

}  // namespace
