// std.querysort against a Python reference of the order (querysort_ref.py)
// over fixed rows and random queries with high bytes, runs of "&", a
// trailing "&" and "#"; URLs it must return as they are; a workspace too
// small for the table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "py_oracle.h"
#include "qmod_env.h"
#include "std_cxx.h"

namespace {

std::vector<std::string>
reference(const std::vector<std::string> &urls)
{
	std::string all;
	for (const std::string &u : urls)
		all += u + "\n";
	return (py_oracle(py_script("tests/qmod/std/querysort_ref.py"), all));
}

void
against_reference(const std::vector<std::string> &urls)
{
	std::vector<std::string> want = reference(urls);
	ASSERT_EQ(urls.size(), want.size());
	for (size_t i = 0; i < urls.size(); i++) {
		qmod_env env;
		const char *got = qmod_querysort(&env.ctx, urls[i].c_str());
		ASSERT_NE(nullptr, got);
		EXPECT_EQ(want[i], got) << "url " << i << ": " << urls[i];
		EXPECT_FALSE(WS_Overflowed(env.req->ws));
	}
}

TEST(StdQuerysort, Rows)
{
	against_reference({
		"/p?b=2&&a=1&",
		"/p?b&a",
		"/p?a=1&a",
		"/p?a&a=1",
		"/p?ab&a&abc&",
		"/p?&&&",
		"/p?&",
		"/p?z#frag&a",
		"/p?x=\xff&x=\x7f&x=\x80&x=~",
		"/p?\xc3\xa9=1&e=1&E=1",
		"/p?b=1?c=2&a=3",
		"?b&a",
		"/p?c=3&b=2&a=1&b=1&c=3",
		"/p?==&=&&=",
	});
}

// Random queries over a small alphabet, so prefixes, equal parameters and
// runs of "&" are common.
TEST(StdQuerysort, RandomAgainstPython)
{
	static const char alpha[] = "ab=&&#?~%\x7f\x80\xc3\xff";
	std::mt19937 rng(4711);
	std::vector<std::string> urls;

	for (int i = 0; i < 5000; i++) {
		std::string u = (rng() & 1) ? "/path" : "";
		u += "?";
		size_t len = rng() % 40;
		for (size_t k = 0; k < len; k++)
			u += alpha[rng() % (sizeof alpha - 1)];
		if (rng() % 4 == 0)
			u += "&";
		urls.push_back(u);
	}
	against_reference(urls);
}

TEST(StdQuerysort, Unchanged)
{
	qmod_env env;
	static const char *same[] = { "/p?x=1", "/p", "/p?", "", "/p&a?b",
	    "/p?a=b#c" };

	for (const char *u : same)
		EXPECT_EQ(u, qmod_querysort(&env.ctx, u)) << u;
	EXPECT_EQ(nullptr, qmod_querysort(&env.ctx, NULL));
	EXPECT_FALSE(WS_Overflowed(env.req->ws));
}

TEST(StdQuerysort, WorkspaceTooSmall)
{
	static const char url[] = "/p?d&c&b&a";
	static const struct {
		unsigned room;
		const char *want;
	} rows[] = {
		// No room for the copy.
		{ 8, url },
		// The copy, but a table of two parameters only.
		{ 16 + 32, url },
		// The copy and a table of four parameters.
		{ 16 + 64, "/p?a&b&c&d" },
	};

	for (const auto &r : rows) {
		qmod_env env;
		ASSERT_EQ(r.room, env.squeeze(r.room));
		const char *got = qmod_querysort(&env.ctx, url);
		EXPECT_STREQ(r.want, got) << r.room;
		EXPECT_EQ(got == url, WS_Overflowed(env.req->ws) != 0)
		    << r.room;
	}
}

}  // namespace
