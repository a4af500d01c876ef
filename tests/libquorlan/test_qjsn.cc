// Tests of the JSON reader: what it accepts and how it shows it, what it
// refuses and with which text, string decoding, lookups and deep nesting.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qjsn.h"

namespace {

std::string
dump(const struct qjsn *doc)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	EXPECT_NE(f, nullptr);
	qjsn_dump(doc, f);
	// Closing the stream brings buf and len up to date, so it must come before they are read. The
	// buffer then belongs to this function, which frees it.
	fclose(f);
	std::string s(buf, len);
	free(buf);
	return (s);
}

// Parses text; returns the dump, or "ERR " and the error text.
std::string
parse_dump(const std::string &text)
{
	// Starts as a non-null text so that the check after a successful parse proves the parser
	// itself set err to null.
	const char *err = "not cleared";
	// The end is passed explicitly, so text may hold NUL bytes that a C string could not carry.
	struct qjsn *doc = qjsn_parse_end(text.data(), text.data() + text.size(),
	    &err);
	if (doc == nullptr)
		return (std::string("ERR ") + (err ? err : "(null)"));
	EXPECT_EQ(err, nullptr);
	std::string s = dump(doc);
	qjsn_delete(&doc);
	EXPECT_EQ(doc, nullptr);
	return (s);
}

TEST(QjsnParse, Accepted)
{
	// Numbers keep their source spelling, and repeated names all stay, in order. A text of 19
	// characters is shown whole; one of 20 is cut to its first ten plus the count left out, and 24
	// digits therefore end in #14.
	struct {
		const char *text, *want;
	} cases[] = {
		{"42", "{number} <42>\n"},
		{"-0.1", "{number} <-0.1>\n"},
		{"[-0]", "{array}\n  {number} <-0>\n"},
		{"[123e65]", "{array}\n  {number} <123e65>\n"},
		{"[1E-2]", "{array}\n  {number} <1E-2>\n"},
		{"[20e1]", "{array}\n  {number} <20e1>\n"},
		{"[1E22]", "{array}\n  {number} <1E22>\n"},
		{"[0.5e+7,-12]", "{array}\n  {number} <0.5e+7>\n  {number} <-12>\n"},
		{" \t\r\n[ ] \n", "{array}\n"},
		{"\n{\t}\r", "{object}\n"},
		{"{\"a\":1,\"a\":2}",
		    "{object}\n  [\"a\"]: {number} <1>\n  [\"a\"]: {number} <2>\n"},
		{"{\"\":true}", "{object}\n  [\"\"]: {true}\n"},
		{"[true,false,null]", "{array}\n  {true}\n  {false}\n  {null}\n"},
		{"{ \"k\" : [ {}, [ ], \"s\" ] , \"n\":null }",
		    "{object}\n  [\"k\"]: {array}\n    {object}\n    {array}\n"
		    "    {string} <s>\n  [\"n\"]: {null}\n"},
		{"\"0123456789012345678\"", "{string} <0123456789012345678>\n"},
		{"\"01234567890123456789\"", "{string} <0123456789[...#10]>\n"},
		{"[123456789012345678901234]",
		    "{array}\n  {number} <1234567890[...#14]>\n"},
		{"{\"a\":{\"b\":{\"c\":[1]}}}",
		    "{object}\n  [\"a\"]: {object}\n    [\"b\"]: {object}\n"
		    "      [\"c\"]: {array}\n        {number} <1>\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_dump(c.text), c.want) << c.text;
}

TEST(QjsnParse, Refused)
{
	// The error tells what the parser wanted at the point where it stopped. In [0x42] the 0 is
	// already a complete number, so the x fails as a missing comma; in [1,] the comma calls for
	// another value. An unclosed [1 also reports the comma, not the bracket.
	struct {
		const char *text, *want;
	} cases[] = {
		{"", "Unrecognized value"},
		{"  ", "Unrecognized value"},
		{"[-01]", "Bad number"},
		{"[012]", "Bad number"},
		{"[1.]", "Bad number"},
		{"[1.e5]", "Bad number"},
		{"[1e]", "Bad number"},
		{"[1e+]", "Bad number"},
		{"[-]", "Bad number"},
		{"[.123]", "Unrecognized value"},
		{"[+1]", "Unrecognized value"},
		{"[0x42]", "Expected ',' not found."},
		{"[Infinity]", "Unrecognized value"},
		{"[NaN]", "Unrecognized value"},
		{"[1,]", "Unrecognized value"},
		{"[,1]", "Unrecognized value"},
		{"[1,,2]", "Unrecognized value"},
		{"[True]", "Unrecognized value"},
		{"[nul]", "Unrecognized value"},
		{"[truex]", "Expected ',' not found."},
		{"[1]x", "Garbage after value"},
		{"1 2", "Garbage after value"},
		{"{}#", "Garbage after value"},
		{"{\"a\":1,}", "Expected '\"' not found."},
		{"{'a':1}", "Expected '\"' not found."},
		{"{a:1}", "Expected '\"' not found."},
		{"{", "Expected '\"' not found."},
		{"{\"a\" 1}", "Expected ':' not found."},
		{"{\"a\":}", "Unrecognized value"},
		{"{\"a\":1 \"b\":2}", "Expected ',' not found."},
		{"{\"a\":1]", "Expected ',' not found."},
		{"[1}", "Expected ',' not found."},
		{"[1", "Expected ',' not found."},
		{"[", "Unrecognized value"},
		{"\"abc", "Unterminated string"},
		{"\"abc\\", "Unterminated string"},
		{"{\"ab", "Unterminated string"},
		{"\"a\tb\"", "Unescaped control char in string"},
		{"\"a\nb\"", "Unescaped control char in string"},
		{"\"\\x\"", "Bad string escape"},
		{"\"\\U0041\"", "Bad string escape"},
		{"\"\\u12\"", "Illegal \\uXXXX sequence"},
		{"\"\\u12g4\"", "Illegal \\uXXXX sequence"},
		{"\"\\uD801\\u1\"", "Illegal \\uXXXX sequence"},
		{"\"\\uDFAA\"", "Lone second UTF-16 Surrogate"},
		{"\"\\uDC00\"", "Lone second UTF-16 Surrogate"},
		{"\"\\uD801x\"", "Expected '\\\\' not found."},
		{"\"\\uD801\"", "Expected '\\\\' not found."},
		{"\"\\uD801\\n\"", "Expected 'u' not found."},
		{"\"\\uD801\\u0041\"", "Bad UTF-16 Surrogate pair"},
		{"\"\\uD801\\uD801\"", "Bad UTF-16 Surrogate pair"},
		{"\"\\uD801\\uE000\"", "Bad UTF-16 Surrogate pair"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_dump(c.text), std::string("ERR ") + c.want)
		    << c.text;

	// A NUL inside the given range is not the end of the input.
	EXPECT_EQ(parse_dump(std::string("1\0", 2)), "ERR Garbage after value");
	// The length is given because a std::string built from the bare literal would stop at the NUL.
	EXPECT_EQ(parse_dump(std::string("[1\0]", 4)),
	    "ERR Expected ',' not found.");
	EXPECT_EQ(parse_dump(std::string("\"a\0\"", 4)),
	    "ERR Unescaped control char in string");
}

TEST(QjsnParse, StringDecoding)
{
	struct {
		const char *text;
		// A std::string, not a char pointer, because one expected result contains a NUL.
		std::string want;
	} cases[] = {
		{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
		{"\"\\u0041\\u00e9\\u20AC\"", "A\xc3\xa9\xe2\x82\xac"},
		{"\"\\u007f\\u0080\\u07FF\\u0800\"",
		    "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80"},
		{"\"\\uD801\\uDC37\"", "\xf0\x90\x90\xb7"},
		{"\"\\udbff\\udfff\"", "\xf4\x8f\xbf\xbf"},
		{"\"\\uFFFF\"", "\xef\xbf\xbf"},
		{"\"a\\u0000b\"", std::string("a\0b", 3)},
		{"\"caf\xc3\xa9 \x7f\xff\"", "caf\xc3\xa9 \x7f\xff"},
		{"\"\"", ""},
	};
	for (const auto &c : cases) {
		const char *err;
		struct qjsn *doc = qjsn_parse(c.text, &err);
		ASSERT_NE(doc, nullptr) << c.text << ": " << err;
		const struct qjsn_val *v = doc->value;
		ASSERT_TRUE(qjsn_is_string(v));
		// The length has to come from value_e, since a decoded string may contain NULs.
		EXPECT_EQ(std::string(v->value, (size_t)(v->value_e - v->value)),
		    c.want) << c.text;
		// value_e points at a terminating NUL, so a string without inner NULs also works as a C
		// string.
		EXPECT_EQ(*v->value_e, '\0');
		qjsn_delete(&doc);
	}
}

TEST(QjsnParse, NamesNumbersAndChildren)
{
	const char *err;
	struct qjsn *doc = qjsn_parse(
	    "{\"a\":1,\"a\\u0000z\":\"x\",\"a\":2,\"n\":1E22,\"l\":[7]}", &err);
	ASSERT_NE(doc, nullptr) << err;
	const struct qjsn_val *root = doc->value;

	// With a repeated name the lookup returns the first member, here the 1 and not the 2.
	const struct qjsn_val *a = qjsn_child(root, "a");
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a->value, "1");
	// Only strings are shown with an end pointer; a number's text is simply NUL-terminated and
	// value_e stays null.
	EXPECT_EQ(a->value_e, nullptr);
	EXPECT_EQ(a->name_e - a->name, 1);

	// The escaped NUL stays inside the name; the lookup stops at it.
	const struct qjsn_val *second = QTAILQ_NEXT(a, list);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(std::string(second->name, (size_t)(second->name_e -
	    second->name)), std::string("a\0z", 3));

	const struct qjsn_val *n = qjsn_child(root, "n");
	ASSERT_TRUE(qjsn_is_number(n));
	EXPECT_STREQ(n->value, "1E22");
	EXPECT_EQ(qjsn_child(root, "missing"), nullptr);

	const struct qjsn_val *l = qjsn_child(root, "l");
	ASSERT_TRUE(qjsn_is_array(l));
	// Array elements have null names, so a lookup by name in an array finds nothing.
	EXPECT_EQ(qjsn_child(l, "a"), nullptr);
	EXPECT_EQ(QTAILQ_FIRST(&l->children)->name, nullptr);
	qjsn_delete(&doc);
}

// Index 0 is the first child; past the last, and on a scalar, null.
TEST(QjsnParse, NthChild)
{
	const char *err;
	struct qjsn *doc = qjsn_parse("[\"a\",{\"k\":1,\"m\":2},[],3]", &err);
	ASSERT_NE(doc, nullptr) << err;
	const struct qjsn_val *root = doc->value;
	// The parent in a row may itself come from qjsn_nth. Object members count in source order like
	// array elements, so index 1 of the object is its m, with value 2.
	const struct {
		const struct qjsn_val	*val;
		unsigned		n;
		const char		*want;	// the value, or null for none
	} rows[] = {
		{ root, 0, "a" },
		{ root, 3, "3" },
		{ root, 4, nullptr },
		{ root, ~0U, nullptr },
		{ qjsn_nth(root, 1), 1, "2" },
		{ qjsn_nth(root, 2), 0, nullptr },
		{ qjsn_nth(root, 0), 0, nullptr },
	};
	for (const auto &r : rows) {
		const struct qjsn_val *v = qjsn_nth(r.val, r.n);
		if (r.want == nullptr) {
			EXPECT_EQ(v, nullptr) << r.n;
		} else {
			// ASSERT rather than EXPECT, because the next line dereferences v.
			ASSERT_NE(v, nullptr) << r.n;
			EXPECT_STREQ(v->value, r.want) << r.n;
		}
	}
	EXPECT_STREQ(qjsn_nth(qjsn_nth(root, 1), 1)->name, "m");
	qjsn_delete(&doc);
}

// The tree below a value prints as that part of the whole document's dump.
TEST(QjsnParse, DumpOfOneValue)
{
	const char *err;
	struct qjsn *doc = qjsn_parse("{\"a\":[1,{\"b\":null}],\"c\":\"x\"}",
	    &err);
	ASSERT_NE(doc, nullptr) << err;
	const std::string whole = dump(doc);
	::testing::internal::CaptureStdout();
	// This call takes no stream and prints to standard output, hence the capture around it.
	qjsn_dump_val(qjsn_child(doc->value, "a"));
	// Text still in the stdio buffer would be missing from the capture, so it is flushed before
	// the capture is read.
	fflush(stdout);
	const std::string part = ::testing::internal::GetCapturedStdout();
	EXPECT_NE(part.find("1"), std::string::npos) << part;
	EXPECT_NE(part.find("b"), std::string::npos) << part;
	// The x belongs to the sibling c; finding it would mean the dump ran on past the chosen value.
	EXPECT_EQ(part.find("\"x\""), std::string::npos) << part;
	EXPECT_EQ(part.find("x"), std::string::npos) << part;
	// The array, its number, the object and its null.
	EXPECT_EQ(std::count(part.begin(), part.end(), '\n'), 4) << part;
	qjsn_delete(&doc);
}

TEST(QjsnParse, TypePredicates)
{
	const char *err;
	struct qjsn *doc = qjsn_parse("[{},[],1,\"s\",true,false,null]", &err);
	ASSERT_NE(doc, nullptr);
	// The document's elements, this table and the one below share one order, so index i picks the
	// matching predicate and type. A new type has to go into all three at the same place.
	int (*const is[])(const struct qjsn_val *) = {
		qjsn_is_object, qjsn_is_array, qjsn_is_number, qjsn_is_string,
		qjsn_is_true, qjsn_is_false, qjsn_is_null,
	};
	const char *const types[] = {
		QJSN_OBJECT, QJSN_ARRAY, QJSN_NUMBER, QJSN_STRING, QJSN_TRUE,
		QJSN_FALSE, QJSN_NULL,
	};
	const struct qjsn_val *v;
	int i = 0;
	QTAILQ_FOREACH(v, &doc->value->children, list) {
		// Comparing two char pointers with EXPECT_EQ compares addresses: type must be the shared
		// constant itself, not merely an equal text.
		EXPECT_EQ(v->type, types[i]);
		// Each value goes through all seven predicates. Its own must return exactly 1, as the
		// result is compared with a bool, and the other six 0.
		for (int j = 0; j < 7; j++)
			EXPECT_EQ(is[j](v), i == j) << i << " " << j;
		i++;
	}
	// Catches a list that came out too short, which the loop alone would not notice.
	EXPECT_EQ(i, 7);
	// The predicates accept a null value and answer 0, so a lookup result can be passed to them
	// directly.
	for (int j = 0; j < 7; j++)
		EXPECT_EQ(is[j](nullptr), 0);
	EXPECT_STREQ(QJSN_OBJECT, "object");
	EXPECT_STREQ(QJSN_NULL, "null");
	qjsn_delete(&doc);
}

TEST(QjsnParse, MisuseIsAFailedCheck)
{
	// In this style the test binary is run anew for each death check instead of continuing from a
	// bare fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const char *err;
	// The second argument is a pattern looked for in the dying process's error output, here the
	// name of the argument that was refused.
	EXPECT_DEATH(qjsn_parse(nullptr, &err), "from");
	EXPECT_DEATH(qjsn_parse("1", nullptr), "err");
	EXPECT_DEATH(qjsn_child(nullptr, "a"), "val");
	// The deaths happen in child processes, so this document outlives them and still has to be
	// deleted at the end.
	struct qjsn *doc = qjsn_parse("{}", &err);
	EXPECT_DEATH(qjsn_child(doc->value, nullptr), "key");
	EXPECT_DEATH(qjsn_dump(doc, nullptr), "stream");
	qjsn_delete(&doc);
}

// Deep input on a thread with a worker-sized stack.
struct Deep {
	// The input, set together with do_dump before the thread starts; the other fields are filled
	// in by the thread and read after the join.
	std::string text;
	std::string err;
	int ok = 0;
	// Number of values on the path of first children, counting the root and a final scalar.
	size_t depth = 0;
	std::string dump_tail;
	size_t dump_lines = 0;
	bool do_dump = false;
};

// Thread body. It makes no test assertions but leaves its findings in the Deep it was given, for
// the test to check after the join.
void *
deep_run(void *priv)
{
	Deep *d = (Deep *)priv;
	const char *err = nullptr;
	struct qjsn *doc = qjsn_parse(d->text.c_str(), &err);
	if (doc == nullptr) {
		d->err = err;
		return (nullptr);
	}
	d->ok = 1;
	// Walks down with a loop, as recursion here would itself use up the small stack. A scalar or
	// an empty container has no first child and ends the walk.
	for (const struct qjsn_val *v = doc->value; v != nullptr;
	    v = QTAILQ_FIRST(&v->children))
		d->depth++;
	if (d->do_dump) {
		char *buf = nullptr;
		size_t len = 0;
		FILE *f = open_memstream(&buf, &len);
		qjsn_dump(doc, f);
		fclose(f);
		for (size_t i = 0; i < len; i++)
			d->dump_lines += buf[i] == '\n';
		std::string s(buf, len);
		// The search starts before the final newline and so finds the one that ends the line
		// before. With a single line it finds none, and npos + 1 wraps to 0, which takes the whole
		// text.
		size_t p = s.rfind('\n', len - 2);
		d->dump_tail = s.substr(p + 1);
		free(buf);
	}
	qjsn_delete(&doc);
	return (nullptr);
}

void
run_small_stack(Deep *d)
{
	pthread_attr_t attr;
	pthread_t thr;
	ASSERT_EQ(pthread_attr_init(&attr), 0);
	// 80 KiB shared among 100000 levels is less than one byte each, so a parser, walk or delete
	// that recursed per level would overflow.
	ASSERT_EQ(pthread_attr_setstacksize(&attr, 80 * 1024), 0);
	ASSERT_EQ(pthread_create(&thr, &attr, deep_run, d), 0);
	// The Deep lives on the test's stack, so the thread must have ended before this returns; the
	// join also makes its results visible here.
	ASSERT_EQ(pthread_join(thr, nullptr), 0);
	pthread_attr_destroy(&attr);
}

TEST(QjsnDeep, NestingCostsNoStack)
{
	const size_t n = 100000;
	Deep open_only;
	// After the last bracket a value is due and the input ends, so the error is about the value.
	// In the next case the 1 supplies it, and the comma is missed instead.
	open_only.text = std::string(n, '[');
	run_small_stack(&open_only);
	EXPECT_EQ(open_only.ok, 0);
	EXPECT_EQ(open_only.err, "Unrecognized value");

	Deep unclosed;
	unclosed.text = std::string(n, '[') + "1";
	run_small_stack(&unclosed);
	EXPECT_EQ(unclosed.err, "Expected ',' not found.");

	Deep closed;
	closed.text = std::string(n, '[') + std::string(n, ']');
	run_small_stack(&closed);
	EXPECT_EQ(closed.ok, 1);
	// The innermost array is empty, so the path holds just the n arrays.
	EXPECT_EQ(closed.depth, n);

	Deep objs;
	for (size_t i = 0; i < n; i++)
		objs.text += "{\"k\":";
	objs.text += "0" + std::string(n, '}');
	run_small_stack(&objs);
	EXPECT_EQ(objs.ok, 1);
	// One more than the n objects, for the number 0 at the bottom.
	EXPECT_EQ(objs.depth, n + 1);

	// The dump's output grows with the square of the depth; a few
	// thousand levels still outgrow any recursion on this stack.
	const size_t m = 5000;
	Deep dumped;
	dumped.text = std::string(m, '[') + "\"end\"" + std::string(m, ']');
	dumped.do_dump = true;
	run_small_stack(&dumped);
	EXPECT_EQ(dumped.ok, 1);
	// One line for each array and one for the string.
	EXPECT_EQ(dumped.dump_lines, m + 1);
	// The string lies below m arrays, so its line is indented by 2 * m spaces.
	EXPECT_EQ(dumped.dump_tail, std::string(2 * m, ' ') + "{string} <end>\n");
}

}  // namespace
