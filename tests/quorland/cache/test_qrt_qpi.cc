// The per-call state: handling set once, the first failure reported once,
// trace records, the subroutine bitmap, and the call state's panic dump.
#include <stdio.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "qpi.h"
#include "qrt.h"
#include "qsb.h"

#include "support/qcl/qrt_env.h"

namespace {

// Setting a valid code once works; each further row breaks one rule and must abort. The code has
// to lie above 0 and below QCL_RET_MAX, may not be QCL_RET_FAIL, and may be set only while
// handling is still 0.
TEST(QrtHandling, SetOnceWithAReturnOtherThanFail)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();

	EXPECT_EQ(0u, QRT_handled(&ctx));
	QRT_handling(&ctx, QCL_RET_QCL);
	EXPECT_EQ(QCL_RET_QCL, QRT_handled(&ctx));

	// The first three rows start from handling 0, so the code itself is what trips the assertion.
	// The last two offer a valid code on top of an earlier one and show that a recorded failure
	// cannot be overwritten either.
	static const struct {
		unsigned	before;
		unsigned	code;
		const char	*dies;
	} t[] = {
		{ 0, 0, "code > 0 && code < QCL_RET_MAX" },
		{ 0, QCL_RET_FAIL, "code != QCL_RET_FAIL" },
		{ 0, QCL_RET_MAX, "code > 0 && code < QCL_RET_MAX" },
		{ QCL_RET_HASH, QCL_RET_PASS, "ctx->qpi->handling == 0" },
		{ QCL_RET_FAIL, QCL_RET_PASS, "ctx->qpi->handling == 0" },
	};
	for (const auto &r : t) {
		// Each row sets the starting state anew. The death test runs its statement in a child
		// process, so the call leaves nothing behind here.
		env.qpi.handling = r.before;
		EXPECT_DEATH(QRT_handling(&ctx, r.code), r.dies) << r.code;
	}
}

TEST(QrtFail, FirstFailureIsTheOneReported)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();

	QRT_fail(&ctx, "first %s", "error");
	// Handling is already QCL_RET_FAIL at this point, so this call returns quietly and adds no log
	// record.
	QRT_fail(&ctx, "second %d", 2);
	EXPECT_EQ(QCL_RET_FAIL, QRT_handled(&ctx));
	std::vector<qrt_logrec> want = {{ SLT_QCL_Error, "first error" }};
	EXPECT_EQ(want, qrt_buffered(env.req->qsl));

	// A handling already set: failing now is a broken program.
	env.qpi.handling = QCL_RET_OK;
	EXPECT_DEATH(QRT_fail(&ctx, "late"), "ctx->qpi->handling == 0");
	env.qpi.handling = 0;
	// Handling goes back to 0 first, so the newline in the format is the only rule broken here.
	EXPECT_DEATH(QRT_fail(&ctx, "two\nlines"),
	    "strchr\\(fmt, '\\\\n'\\) == NULL");
}

TEST(QrtFail, WithoutLogGoesToTheMessageBuffer)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	char buf[128];
	struct qsb sb;

	QSB_init(&sb, buf, sizeof buf);
	// With no log the text goes to ctx.msg, and there a newline ends it: "text 5\n", while the log
	// record in the test above has none.
	ctx.qsl = nullptr;
	ctx.msg = &sb;
	QRT_fail(&ctx, "text %u", 5U);
	QRT_fail(&ctx, "lost");
	ASSERT_EQ(0, QSB_finish(&sb));
	EXPECT_STREQ("text 5\n", QSB_data(&sb));
	EXPECT_TRUE(qrt_buffered(env.req->qsl).empty());
	EXPECT_EQ(QCL_RET_FAIL, env.qpi.handling);

	ctx.msg = nullptr;
	// Without this reset the call would count as a repeated failure, and those are dropped as
	// "lost" was. The pattern below escapes the two bars because a bare | means alternation in a
	// regular expression.
	env.qpi.handling = 0;
	EXPECT_DEATH(QRT_fail(&ctx, "nowhere"),
	    "ctx->qsl != NULL \\|\\| ctx->msg != NULL");
}

// The end of a program accepts two states: QCL_RET_OK is cleared to 0 for the next use, and
// QCL_RET_FAIL is left for the caller to see. Handling that was never set aborts.
TEST(QpiFini, OkBecomesZeroFailStays)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();

	env.qpi.handling = QCL_RET_OK;
	QPI_qcl_fini(&ctx);
	EXPECT_EQ(0u, env.qpi.handling);
	env.qpi.handling = QCL_RET_FAIL;
	QPI_qcl_fini(&ctx);
	EXPECT_EQ(QCL_RET_FAIL, env.qpi.handling);
	env.qpi.handling = 0;
	EXPECT_DEATH(QPI_qcl_fini(&ctx), "ctx->qpi->handling == QCL_RET_OK");
}

// After the magic come source, offset, line, position and token. A trace record prints the index
// of the row and then source.line.position, so row 1 gives "1 1.3.5"; offset and token do not
// appear in it.
const struct qpi_ref trace_refs[] = {
	{ QPI_REF_MAGIC, 0, 10, 1, 11, "return" },
	{ QPI_REF_MAGIC, 1, 20, 3, 5, "set" },
};

TEST(QpiTrace, RecordNamesProgramReferenceAndPosition)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();

	env.conf.nref = 2;
	env.conf.ref = trace_refs;
	// This call only stores the flag; the next two write the records, in call order and not in
	// table order.
	QRT_trace(&ctx, 1);
	EXPECT_EQ(1u, env.qpi.trace);
	QPI_trace(&ctx, 1);
	QPI_trace(&ctx, 0);
	std::vector<qrt_logrec> want = {
		{ SLT_QCL_trace, "prog 1 1.3.5" },
		{ SLT_QCL_trace, "prog 0 0.1.11" },
	};
	EXPECT_EQ(want, qrt_buffered(env.req->qsl));
	// With nref at 2 the valid indexes are 0 and 1, so 2 is the first to abort.
	EXPECT_DEATH(QPI_trace(&ctx, 2), "u < conf->nref");

	// Without a log buffer the record is outside any transaction.
	strcpy(env.name, "cliprog");
	ctx.qsl = nullptr;
	QPI_trace(&ctx, 1);
	// The record now has to be found in the log read back as a whole, where others may stand
	// beside it. The loop therefore picks by tag and by the 12 bytes of "cliprog 1 1.".
	qsl_view v = qsl_read();
	bool found = false;
	for (const auto &r : v.recs) {
		if (r.tag != SLT_QCL_trace ||
		    r.data.compare(0, 12, "cliprog 1 1.") != 0)
			continue;
		// Going through c_str() cuts the data at its first NUL, so a terminator stored with the
		// record does not upset the comparison.
		EXPECT_EQ(std::string("cliprog 1 1.3.5"),
		    std::string(r.data.c_str()));
		EXPECT_EQ(0u, r.id);
		found = true;
	}
	EXPECT_TRUE(found) << v.status;
}

TEST(QpiCall, CheckBeginEnd)
{
	qrt_env env;
	struct qrt_ctx ctx = env.req_ctx();
	uint32_t words[2] = { 0, 0 };
	// 64 bits in two 32-bit words. Subroutine 40 is bit 40 - 32 = 8 of words[1], the value checked
	// after the call begins.
	struct qbitmap bm = { 0, words, 64 };

	ctx.called = &bm;
	ctx.method = QCL_MET_MISS;
	QPI_Call_Begin(&ctx, 40);
	EXPECT_EQ(1U << 8, words[1]);

	static const struct {
		unsigned		methods;
		unsigned		n;
		enum qcl_func_fail_e	want;
	} t[] = {
		{ QCL_MET_MISS, 40, QSUB_E_RECURSE },
		{ QCL_MET_MISS | QCL_MET_HIT, 40, QSUB_E_RECURSE },
		{ QCL_MET_MISS, 39, QSUB_E_OK },
		{ QCL_MET_MISS, 41, QSUB_E_OK },
		// The method is checked first, even for an active one.
		{ QCL_MET_HIT, 40, QSUB_E_METHOD },
		{ QCL_MET_HIT, 3, QSUB_E_METHOD },
		// Beyond the bitmap: nothing is active there.
		{ QCL_MET_MISS, 64, QSUB_E_OK },
		{ QCL_MET_MISS, 1000, QSUB_E_OK },
	};
	for (const auto &r : t)
		EXPECT_EQ(r.want, QPI_Call_Check(&ctx, &env.conf, r.methods,
		    r.n)) << r.methods << " " << r.n;

	// Ending a number beyond the bitmap is harmless, whereas beginning one aborts, as the 64 below
	// shows. The word being 0 afterwards also proves that the checks of 39 and 41 set no bits.
	QPI_Call_End(&ctx, 40);
	QPI_Call_End(&ctx, 5000);
	EXPECT_EQ(0u, words[1]);
	EXPECT_EQ(QSUB_E_OK, QPI_Call_Check(&ctx, &env.conf, QCL_MET_MISS, 40));

	EXPECT_DEATH(QPI_Call_Begin(&ctx, 64), "n < b->nbits");
	ctx.called = nullptr;
	EXPECT_DEATH(QPI_Call_Begin(&ctx, 0), "\\(b\\) != 0");
	EXPECT_DEATH((void)QPI_Call_Check(&ctx, &env.conf, QCL_MET_MISS, 0),
	    "\\(b\\) != 0");
}

// The arguments are function, file, line and condition, and all four must appear in the message.
TEST(QpiFail, ReportsAnAssertion)
{
	EXPECT_DEATH(QPI_Fail("qcl_recv", "qgc.c", 12, "x > 1"),
	    "Assert error in qcl_recv\\(\\), qgc.c line 12:\n"
	    "  Condition\\(x > 1\\) not true.");
}

/*--------------------------------------------------------------------
 * Panic dump.
 */

std::string
ptr_text(const void *p)
{
	// Addresses differ from run to run, so expected texts cannot hold them literally and are
	// completed with this one.
	char b[32];

	snprintf(b, sizeof b, "%p", p);
	return (b);
}

TEST(QpiPanic, Goldens)
{
	// From offset 15 a line of 100 bytes: 18, 80 digits and 2.
	static const std::string snippet = "set req.http.x = \"" +
	    std::string("0123456789").append(70, '7') + "\";";
	// The prefix is 15 bytes long, so offset 15 is the "s" of "set" and the position counted from
	// 1 is 16.
	static const std::string long_line = "sub qcl_recv { " + snippet;
	static const char *srcbodies[] = {
		"qcl 4.1;\nbackend b none;\n",
		nullptr,
		long_line.c_str(),
	};
	static const char *srcnames[] = { "main.qcl", "inc.qcl", "long.qcl" };
	// One reference for each way the dump can go. Row 0 points at the second line of main.qcl,
	// since "qcl 4.1;\n" is 9 bytes. Row 1 names a source past nsrc, row 2 one without a body, row
	// 3 an offset past the 25 bytes of its body; these three fall back to the token. Row 4 is cut
	// after 40 bytes, and row 5 has a wrong magic.
	static const struct qpi_ref refs[] = {
		{ QPI_REF_MAGIC, 0, 9, 2, 1, "backend" },
		{ QPI_REF_MAGIC, 7, 3, 4, 5, "tok" },
		{ QPI_REF_MAGIC, 1, 0, 1, 1, "x" },
		{ QPI_REF_MAGIC, 0, 99, 9, 9, "y" },
		{ QPI_REF_MAGIC, 2, 15, 1, 16, "set" },
		{ 0x12345678, 0, 0, 0, 0, "bad" },
	};
	ASSERT_EQ(100u, snippet.size());
	static const struct {
		unsigned	handling;
		unsigned	ref;
		// False passes a null program, and then nref is unknown and printed as "?".
		bool		program;
		// The text between the opening and closing lines, with @REF standing for the address of
		// the reference.
		std::string	body;
	} t[] = {
		{ 0, 0, false,
		  "  handling (QCL::return) = 0x0 (none),\n"
		  "  ref = 0, nref = ?,\n" },
		{ 99, 6, true,
		  "  handling (QCL::return) = 0x63 (*invalid*),\n"
		  "  ref = 6 *invalid*, nref = 6\n" },
		{ QCL_RET_HASH, 0, true,
		  "  handling (QCL::return) = 0x6 (hash),\n"
		  "  ref = 0,\n"
		  "  qpi_ref = @REF {\n"
		  "    source = 0 (\"main.qcl\"),\n"
		  "    offset = 9,\n"
		  "    line = 2,\n"
		  "    pos = 1,\n"
		  "    src = \"backend b none;\"\n"
		  "  },\n" },
		{ QCL_RET_FAIL, 1, true,
		  "  handling (QCL::return) = 0x4 (fail),\n"
		  "  ref = 1,\n"
		  "  qpi_ref = @REF {\n"
		  "    source = 7 *invalid*,\n"
		  "    offset = 3,\n"
		  "    line = 4,\n"
		  "    pos = 5,\n"
		  "    token = \"tok\"\n"
		  "  },\n" },
		{ QCL_RET_OK, 2, true,
		  "  handling (QCL::return) = 0x8 (ok),\n"
		  "  ref = 2,\n"
		  "  qpi_ref = @REF {\n"
		  "    source = 1 (\"inc.qcl\"),\n"
		  "    offset = 0,\n"
		  "    line = 1,\n"
		  "    pos = 1,\n"
		  "    token = \"x\"\n"
		  "  },\n" },
		{ QCL_RET_OK, 3, true,
		  "  handling (QCL::return) = 0x8 (ok),\n"
		  "  ref = 3,\n"
		  "  qpi_ref = @REF {\n"
		  "    source = 0 (\"main.qcl\"),\n"
		  "    offset = 99,\n"
		  "    line = 9,\n"
		  "    pos = 9,\n"
		  "    token = \"y\"\n"
		  "  },\n" },
		{ QCL_RET_QCL, 4, true,
		  "  handling (QCL::return) = 0xf (qcl),\n"
		  "  ref = 4,\n"
		  "  qpi_ref = @REF {\n"
		  "    source = 2 (\"long.qcl\"),\n"
		  "    offset = 15,\n"
		  "    line = 1,\n"
		  "    pos = 16,\n"
		  "    src = \"set req.http.x = \\\"0123456789777777777777[...]\"\n"
		  "  },\n" },
		{ QCL_RET_OK, 5, true,
		  "  handling (QCL::return) = 0x8 (ok),\n"
		  "  ref = 5,\n"
		  "  qpi_ref = @REF {\n"
		  "    .magic = 0x12345678 EXPECTED: QPI_REF_MAGIC=0xd955f567\n"
		  "  }\n" },
	};
	// Each row needs a record at an address of its own: the dump remembers what it has printed,
	// even across buffers, and a reused record would give only the "Already dumped" form.
	static struct wrk_qpi qpis[sizeof t / sizeof t[0]];
	qrt_env env;
	static char buf[4096];

	env.conf.nref = 6;
	env.conf.ref = refs;
	env.conf.nsrc = 3;
	env.conf.srcname = srcnames;
	env.conf.srcbody = srcbodies;
	for (size_t i = 0; i < sizeof t / sizeof t[0]; i++) {
		const auto &r = t[i];
		struct qsb sb;
		struct wrk_qpi *qpi = &qpis[i];

		QINIT_OBJ(qpi, WRK_QPI_MAGIC);
		qpi->handling = r.handling;
		qpi->ref = r.ref;
		QSB_init(&sb, buf, sizeof buf);
		QPI_Panic(&sb, qpi, r.program ? &env.qcl : nullptr);
		ASSERT_EQ(0, QSB_finish(&sb));
		std::string body = r.body;
		// The row with ref 6 has no @REF in its text, so refs[6], one past the end, is never
		// evaluated.
		size_t at = body.find("@REF");
		if (at != std::string::npos)
			body.replace(at, 4, ptr_text(&refs[r.ref]));
		EXPECT_EQ("qpi = " + ptr_text(qpi) + " {\n" + body + "},\n",
		    std::string(QSB_data(&sb))) << i;
	}

	// A repeat, a null and a wrong record print nothing more.
	struct qsb sb;
	QSB_init(&sb, buf, sizeof buf);
	QPI_Panic(&sb, &qpis[0], nullptr);
	QPI_Panic(&sb, nullptr, nullptr);
	ASSERT_EQ(0, QSB_finish(&sb));
	EXPECT_EQ("qpi = " + ptr_text(&qpis[0]) + " {\n"
	    "  [Already dumped, see above]\n},\nqpi = NULL\n",
	    std::string(QSB_data(&sb)));
}

} // namespace
