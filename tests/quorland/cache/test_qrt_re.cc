// Regular expressions of programs: compiled at load with or without JIT,
// matched and substituted under the limits of the moment, and a
// substitution that replaces nothing costs no workspace.
#include <gtest/gtest.h>

#include <string>

#include "qre.h"

#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"

namespace {

class Re : public ::testing::Test, public ::testing::WithParamInterface<int> {
protected:
	qrt_env env;
	struct qre *re = nullptr;

	void SetUp() override {
		qcl_env_init();
		qsl_test_params.pcre2_jit_compilation = (unsigned)GetParam();
		qsl_test_params.qre_limits.match = 10000;
		qsl_test_params.qre_limits.depth = 10000;
	}
	void TearDown() override { QPI_re_fini(re); }
};

TEST_P(Re, Match)
{
	struct qrt_ctx ctx = env.req_ctx();

	QPI_re_init(&re, "^(ab)*$");
	EXPECT_EQ(1u, QRT_re_match(&ctx, "abab", re));
	EXPECT_EQ(0u, QRT_re_match(&ctx, "aba", re));
	// A null text is the empty text.
	EXPECT_EQ(1u, QRT_re_match(&ctx, NULL, re));
	EXPECT_EQ(0u, ctx.qpi->handling);
	QPI_re_fini(re);
	QPI_re_init(&re, "x");
	EXPECT_EQ(0u, QRT_re_match(&ctx, NULL, re));
	QPI_re_fini(nullptr);
}

TEST_P(Re, LimitsReadAtEachMatch)
{
	struct qrt_ctx ctx = env.req_ctx();
	const std::string s = std::string(24, 'a') + "b";

	QPI_re_init(&re, "^(a+)+$");
	EXPECT_EQ(0u, QRT_re_match(&ctx, s.c_str(), re));
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	std::vector<qrt_logrec> recs = qrt_buffered(env.req->qsl);
	ASSERT_EQ(1u, recs.size());
	EXPECT_EQ(SLT_QCL_Error, recs[0].tag);
	EXPECT_EQ(0u, recs[0].text.find("Regexp matching failed: "));
	EXPECT_NE(std::string::npos, recs[0].text.find("limit"));

	// Raised, the same match completes.
	ctx.qpi->handling = 0;
	qsl_test_params.qre_limits.match = 100000000;
	qsl_test_params.qre_limits.depth = 100000000;
	EXPECT_EQ(0u, QRT_re_match(&ctx, "aaab", re));
	EXPECT_EQ(1u, QRT_re_match(&ctx, "aaaa", re));
	EXPECT_EQ(0u, ctx.qpi->handling);
}

TEST_P(Re, Regsub)
{
	struct qrt_ctx ctx = env.req_ctx();
	const char *in = "/a/b/a";

	QPI_re_init(&re, "a");
	uintptr_t snap = WS_Snapshot(env.req->ws);
	// Nothing replaced: the very input, and the workspace as it was.
	const char *nomatch = "/x/y";
	EXPECT_EQ(nomatch, QRT_regsub(&ctx, 1, nomatch, re, "z"));
	EXPECT_EQ(snap, WS_Snapshot(env.req->ws));
	EXPECT_STREQ("", QRT_regsub(&ctx, 0, NULL, re, "z"));
	EXPECT_EQ(snap, WS_Snapshot(env.req->ws));

	const char *one = QRT_regsub(&ctx, 0, in, re, "<\\0>");
	EXPECT_STREQ("/<a>/b/a", one);
	EXPECT_TRUE(WS_Allocated(env.req->ws, one, -1));
	EXPECT_STREQ("//b/", QRT_regsub(&ctx, 1, in, re, NULL));
	EXPECT_EQ(0u, ctx.qpi->handling);

	// No room for the result: the call fails, the input comes back.
	unsigned u = WS_ReserveAll(env.req->ws);
	WS_Release(env.req->ws, u - 8);
	EXPECT_EQ(in, QRT_regsub(&ctx, 1, in, re, "0123456789"));
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	EXPECT_EQ((qrt_logrec{SLT_QCL_Error, "regsub: Out of workspace"}),
	    qrt_buffered(env.req->qsl).back());
}

TEST_P(Re, RegsubMatchError)
{
	struct qrt_ctx ctx = env.req_ctx();
	const std::string s = std::string(24, 'a') + "b";

	QPI_re_init(&re, "(a+)+$");
	qsl_test_params.qre_limits.match = 10;
	uintptr_t snap = WS_Snapshot(env.req->ws);
	EXPECT_EQ(s.c_str(), QRT_regsub(&ctx, 0, s.c_str(), re, "x"));
	EXPECT_EQ(QCL_RET_FAIL, ctx.qpi->handling);
	EXPECT_EQ(snap, WS_Snapshot(env.req->ws));
	std::vector<qrt_logrec> recs = qrt_buffered(env.req->qsl);
	ASSERT_EQ(1u, recs.size());
	EXPECT_EQ(0u, recs[0].text.find("regsub: Regexp matching returned -"))
	    << recs[0].text;
}

INSTANTIATE_TEST_SUITE_P(Jit, Re, ::testing::Values(0, 1));

}  // namespace
