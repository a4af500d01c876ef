// The runtime interface that generated programs embed: it builds into a
// shared object on its own under the daemon's default compiler command and
// under strict C99, and plain C lays every record out as the worker does.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qcl.h"
#include "qpi.h"
#include "qrt.h"
#include "qrt_fields.h"
#include "qrt_layout.h"
#include "qrthdr.h"
#include "support/qcl/qrt_env.h"
#include "support/qcl/qcl_cc.h"

namespace {

// A program as the compiler would emit it: the interface, then a method, a
// subroutine and the descriptor.
const char program_body[] = R"(
extern const struct QCL_conf QCL_conf;

static const char *srcname[] = { "<test>" };
static const char *srcbody[] = { "sub qcl_recv { return (hash); }\n" };
static const struct qpi_ref refs[] = {
	{ QPI_REF_MAGIC, 0, 15, 1, 16, "return" },
};

static void
sub_x(const struct qrt_ctx *ctx, enum qcl_func_call_e mode,
    enum qcl_func_fail_e *failp)
{
	if (mode == QSUB_CHECK) {
		*failp = QPI_Call_Check(ctx, &QCL_conf, QCL_MET_RECV, 0);
		return;
	}
	QPI_Call_Begin(ctx, 0);
	QPI_Call_End(ctx, 0);
}

static const struct qcl_sub qcl_sub_x = {
	QCL_SUB_MAGIC, QCL_MET_RECV, "x", &QCL_conf, sub_x, 0, 0, 0
};

static void
qcl_recv(const struct qrt_ctx *ctx, enum qcl_func_call_e mode,
    enum qcl_func_fail_e *failp)
{
	(void)mode;
	(void)failp;
	ctx->qpi->ref = 0;
	if (ctx->qpi->trace)
		QPI_trace(ctx, 0);
	QRT_call(ctx, &qcl_sub_x);
	if (ctx->qpi->handling)
		return;
	QRT_handling(ctx, QCL_RET_HASH);
}

static int
qcl_event(const struct qrt_ctx *ctx, enum qcl_event_e ev)
{
	(void)ctx;
	return (ev == QCL_EVENT_LOAD ? 0 : 0);
}

const struct QCL_conf QCL_conf = {
	.magic = QCL_CONF_MAGIC,
	.syntax = 41,
	.nref = 1,
	.ref = refs,
	.nsrc = 1,
	.nsub = 1,
	.srcname = srcname,
	.srcbody = srcbody,
	.event_qcl = qcl_event,
	.recv_func = qcl_recv,
};
)";

// Gives each test a fresh directory in which the embedded interface and the sample program are
// compiled. A test calls build first, which leaves qgc.so there, and then loads that object to
// look at it or run it.
class EmbeddedHeader : public ::testing::Test {
protected:
	// Stays empty until the directory exists, which is how TearDown knows whether there is
	// something to remove.
	std::string dir;

	void SetUp() override {
		// A writable array, because mkdtemp replaces the X characters in place.
		char tmpl[] = "/tmp/qrthdr.XXXXXX";
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
	}
	void TearDown() override {
		// TearDown also runs after a failed SetUp, and then there is no directory to delete.
		if (!dir.empty())
			(void)system(("rm -rf '" + dir + "'").c_str());
	}

	// Builds the program in the empty directory; returns the shell status.
	int build(const std::string &cmd_of_src_out) {
		// The temporary stream is destroyed at the end of this statement, so the file is complete
		// and closed before the compiler starts.
		std::ofstream(dir + "/qgc.c") << qrt_embedded_header << program_body;
		// Changing into the directory first lets commands use the plain names qgc.c and qgc.so,
		// and the compiler's messages go to a log beside them.
		std::string cmd = "cd '" + dir + "' && " + cmd_of_src_out +
		    " > cc.log 2>&1";
		int st = system(cmd.c_str());
		if (st != 0) {
			std::ifstream log(dir + "/cc.log");
			// The extra parentheses keep this from being parsed as a function declaration.
			std::string l((std::istreambuf_iterator<char>(log)),
			    std::istreambuf_iterator<char>());
			// This failure does not stop the test by itself; callers assert on the returned status
			// so that they do not go on to load a missing object.
			ADD_FAILURE() << cmd << "\n" << l;
		}
		return (st);
	}

	// The descriptor as the worker reads it from the built object.
	void check_descriptor() {
		// Lazy binding is enough because just the descriptor's data are read and no function of
		// the program is called.
		void *dlh = dlopen((dir + "/qgc.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
		ASSERT_NE(nullptr, dlh) << dlerror();
		auto *conf = static_cast<const struct QCL_conf *>(
		    dlsym(dlh, "QCL_conf"));
		ASSERT_NE(nullptr, conf);
		EXPECT_EQ(QCL_CONF_MAGIC, conf->magic);
		EXPECT_EQ(41u, conf->syntax);
		EXPECT_EQ(1u, conf->nsub);
		// Fatal, because the first reference is read next.
		ASSERT_EQ(1u, conf->nref);
		EXPECT_EQ(QPI_REF_MAGIC, conf->ref[0].magic);
		EXPECT_EQ(16u, conf->ref[0].pos);
		EXPECT_STREQ("return", conf->ref[0].token);
		EXPECT_STREQ("<test>", conf->srcname[0]);
		EXPECT_NE(nullptr, conf->recv_func);
		EXPECT_NE(nullptr, conf->event_qcl);
		// The sample's initialiser leaves these members out, so C sets them to null; a value here
		// would mean the two sides disagree on the layout.
		EXPECT_EQ(nullptr, conf->pipe_func);
		EXPECT_EQ(nullptr, conf->fini_func);
		// Unloading comes last since conf points into the object.
		EXPECT_EQ(0, dlclose(dlh));
	}
};

TEST_F(EmbeddedHeader, BuildsWithTheDefaultCompilerCommand)
{
	ASSERT_EQ(0, build(expand_cc_command("qgc.c", "qgc.so")));
	check_descriptor();
}

// Loaded with every symbol bound at once, as the worker loads programs, and
// entered through the call-in: its trace, subroutine and return arrive.
TEST_F(EmbeddedHeader, CompiledProgramRunsThroughTheCallIn)
{
	ASSERT_EQ(0, build(expand_cc_command("qgc.c", "qgc.so")));
	// Binding everything now makes the load fail if the program refers to a runtime function that
	// this test binary does not provide.
	void *dlh = dlopen((dir + "/qgc.so").c_str(), RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(nullptr, dlh) << dlerror();
	auto *conf = static_cast<const struct QCL_conf *>(dlsym(dlh, "QCL_conf"));
	ASSERT_NE(nullptr, conf);

	qrt_env env;
	env.qcl.conf = conf;
	// The sample records its position just when trace is set, and the expected log below depends
	// on that.
	env.req->trace = 1;
	QCL_recv_method(&env.qcl, &env.wrk, env.req.get(), nullptr, nullptr);
	// The subroutine leaves handling unset, so the method carries on past the call to its own
	// return of hash.
	EXPECT_EQ(QCL_RET_HASH, env.qpi.handling);
	std::vector<qrt_logrec> want = {
		{ SLT_QCL_call, "RECV" },
		{ SLT_QCL_trace, "prog 0 0.1.16" },
		{ SLT_QCL_return, "hash" },
	};
	EXPECT_EQ(want, qrt_buffered(env.req->qsl));
	EXPECT_EQ(0u, env.stats.qcl_fail);
	EXPECT_EQ(0, dlclose(dlh));
}

TEST_F(EmbeddedHeader, BuildsAsStrictC99)
{
	// With -Werror a single warning in the embedded text or the sample fails the build.
	ASSERT_EQ(0, build("gcc -std=c99 -Wall -Wextra -Werror -fpic -shared "
	    "-o qgc.so qgc.c"));
	check_descriptor();
}

TEST(EmbeddedHeaderText, HasNoLocalIncludes)
{
	// The program is compiled in a directory that holds no headers, so a quoted include left in
	// the text could not be found there.
	EXPECT_EQ(nullptr, strstr(qrt_embedded_header, "#include \""));
	EXPECT_NE(nullptr, strstr(qrt_embedded_header, "typedef double qtim_real;"));
	EXPECT_NE(nullptr, strstr(qrt_embedded_header, "struct QCL_conf {"));
	// One copy of each header, not two.
	const char *p = strstr(qrt_embedded_header, "#define QRT_H");
	// Fatal, because the search for a second copy starts from this pointer; it begins one
	// character on so as not to find the same copy again.
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(nullptr, strstr(p + 1, "#define QRT_H"));
}

// Must stay the same as the macro in the C unit, as the two tables are compared row by row. sizeof
// does not evaluate its operand, so the null pointer is not followed.
#define QRT_LAYOUT_ROW(s, f)						\
	{ #s, #f, offsetof(struct s, f), sizeof(((struct s *)0)->f),	\
	  sizeof(struct s) },

TEST(RecordLayout, CAndCxxAgreeOnEveryField)
{
	static const struct qrt_layout_row cxx[] = {
		QRT_FIELDS(QRT_LAYOUT_ROW)
	};
	size_t n;
	const struct qrt_layout_row *c = qrt_layout_c(&n);

	// Both tables must have the same length before one index can serve for both.
	ASSERT_EQ(sizeof cxx / sizeof cxx[0], n);
	// Guards against a field list that has come out nearly empty, with which the loop would pass
	// while checking next to nothing.
	ASSERT_GT(n, 100u);
	for (size_t i = 0; i < n; i++) {
		// The names are compared first, so that a difference in offset or size is known to concern
		// the same field.
		EXPECT_STREQ(cxx[i].rec, c[i].rec);
		EXPECT_STREQ(cxx[i].field, c[i].field);
		EXPECT_EQ(cxx[i].offset, c[i].offset)
		    << cxx[i].rec << "." << cxx[i].field;
		EXPECT_EQ(cxx[i].size, c[i].size)
		    << cxx[i].rec << "." << cxx[i].field;
		EXPECT_EQ(cxx[i].rec_size, c[i].rec_size) << cxx[i].rec;
	}
}

// The offsets the descriptor and context are fixed at, field by field.
TEST(RecordLayout, FixedOffsets)
{
	// The comparison above cannot notice a change that C and C++ both follow; these fixed numbers
	// can. For example, fini_func at 192 is an eight-byte pointer and the last member, which gives
	// QCL_conf its 200 bytes.
	static const struct {
		const char	*what;
		size_t		have;
		size_t		want;
	} t[] = {
		{ "qrt_ctx", sizeof(struct qrt_ctx), 144 },
		{ "qrt_ctx.qpi", offsetof(struct qrt_ctx, qpi), 16 },
		{ "qrt_ctx.bo", offsetof(struct qrt_ctx, bo), 96 },
		{ "qrt_ctx.now", offsetof(struct qrt_ctx, now), 120 },
		{ "qrt_ctx.specific", offsetof(struct qrt_ctx, specific), 128 },
		{ "qrt_ctx.called", offsetof(struct qrt_ctx, called), 136 },
		{ "QCL_conf", sizeof(struct QCL_conf), 200 },
		{ "QCL_conf.nref", offsetof(struct QCL_conf, nref), 24 },
		{ "QCL_conf.nsub", offsetof(struct QCL_conf, nsub), 44 },
		{ "QCL_conf.nqmod", offsetof(struct QCL_conf, nqmod), 64 },
		{ "QCL_conf.event_qcl", offsetof(struct QCL_conf, event_qcl), 80 },
		{ "QCL_conf.recv_func", offsetof(struct QCL_conf, recv_func), 88 },
		{ "QCL_conf.fini_func", offsetof(struct QCL_conf, fini_func), 192 },
		{ "wrk_qpi", sizeof(struct wrk_qpi), 16 },
		{ "qpi_wrk_len", qpi_wrk_len, 16 },
		{ "qpi_ref", sizeof(struct qpi_ref), 32 },
		{ "qpi_ref.token", offsetof(struct qpi_ref, token), 24 },
		{ "qcl_sub", sizeof(struct qcl_sub), 48 },
		{ "qcl_sub.n", offsetof(struct qcl_sub, n), 32 },
		{ "qbitmap", sizeof(struct qbitmap), 24 },
		{ "qmod_data", sizeof(struct qmod_data), 72 },
		{ "qmod_data.func_len", offsetof(struct qmod_data, func_len), 40 },
		{ "qmod_data.abi", offsetof(struct qmod_data, abi), 64 },
	};
	for (const auto &r : t)
		EXPECT_EQ(r.want, r.have) << r.what;
}

} // namespace
