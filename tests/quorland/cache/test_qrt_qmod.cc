// Modules in the worker: the descriptor checks with their exact messages,
// one record shared by every import of a file, the unload that cycles the
// CLI task's slots, programs whose imports fail half-way, and the panic
// dump; driven on the CLI thread with the fixture module and programs.
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "qas.h"
#include "qmod.h"
#include "qmod_abi.h"
#include "qrbt.h"
#include "qvcs_rev.h"

#include "support/qcl/fixtures/qmod_fixture.h"
#include "support/qcl/qcl_env.h"

namespace {

std::string
qmod_path(const std::string &variant)
{
	return (std::string(QCL_FIXTURE_DIR) + "/libqmod_fixture" +
	    (variant.empty() ? "" : "_" + variant) + ".so");
}

bool
is_mapped(const std::string &fn)
{
	void *h = dlopen(fn.c_str(), RTLD_NOW | RTLD_NOLOAD);

	if (h == NULL)
		return (false);
	dlclose(h);
	return (true);
}

// The program whose load code runs.
struct qcl *
fake_program(void)
{
	static struct qcl q;

	if (q.magic == 0) {
		q.magic = QCL_MAGIC;
		QTAILQ_INIT(&q.filters);
	}
	return (&q);
}

struct qrt_ctx *
cli_ctx(int msg)
{
	struct qrt_ctx *ctx = QCL_Get_CliCtx(msg);

	ctx->qcl = fake_program();
	return (ctx);
}

// One import as generated load code makes it, with the CLI thread's
// context; the message buffer's text comes back.
struct import {
	struct qmod *hdl = nullptr;
	struct qmod_fixture_funcs f = {};
	int rc = -1;
	std::string msg;

	void init(const std::string &fn, const std::string &path,
	    const char *file_id = QMOD_FIXTURE_FILE_ID,
	    const std::string &nm = "fixture", unsigned nbr = 1) {
		struct qrt_ctx *ctx = cli_ctx(1);
		rc = QPI_Qmod_Init(ctx, &hdl, nbr, &f, (int)sizeof f,
		    nm.c_str(), path.empty() ? nullptr : path.c_str(),
		    file_id, fn.c_str());
		struct qsb *m = QCL_Rel_CliCtx(&ctx);
		msg = QSB_data(m);
		QSB_destroy(&m);
	}

	void unload() {
		struct qrt_ctx *ctx = cli_ctx(0);
		QCL_TaskEnter(&cli_task_privs);
		QPI_Qmod_Unload(ctx, &hdl);
		QCL_TaskLeave(ctx, &cli_task_privs);
		(void)QCL_Rel_CliCtx(&ctx);
	}
};

class Qmod : public ::testing::Test {
protected:
	void SetUp() override { qcl_env_init(); }
	void TearDown() override {
		QCL_Poll();
		EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
	}
};

TEST(QmodAbi, IsTheVersionAndThisBuildsRevision)
{
	std::string abi = QMOD_ABI_STRING;

	ASSERT_EQ(abi.size(), 14u + 40u);
	EXPECT_EQ(abi.substr(0, 14), "Quorlan 7.5.0 ");
	EXPECT_EQ(abi.substr(14), QVCS_REVISION);
	// Not the banner text, which names the package differently.
	EXPECT_NE(abi, VCS_String("V"));
}

TEST_F(Qmod, DescriptorsThatDoNotFitLeaveNothingBehind)
{
	const std::string not_same =
	    "This is no longer the same file seen by the QCL-compiler.\n";
	const std::string mangled = "QMOD data is mangled.\n";
	const std::string longname(260, 'n');
	struct row {
		std::string	variant;
		const char	*file_id;
		std::string	nm;
		std::string	why;
	} rows[] = {
		{ "v19_1", QMOD_FIXTURE_FILE_ID, "fixture", mangled },
		{ "v0_3", QMOD_FIXTURE_FILE_ID, "fixture", mangled },
		{ "foreign_abi", QMOD_FIXTURE_FILE_ID, "fixture", mangled },
		{ "proto", QMOD_FIXTURE_FILE_ID, "fixture", mangled },
		{ "file_id_other", QMOD_FIXTURE_FILE_ID, "fixture", not_same },
		{ "", "fixture-00000000", "fixture", not_same },
		// Another module's name finds no descriptor in this file.
		{ "", QMOD_FIXTURE_FILE_ID, "other", not_same },
		// "Qmod_%s_Data" does not fit 256 bytes.
		{ "", QMOD_FIXTURE_FILE_ID, longname, mangled },
	};
	uint64_t before = qcl_counter(&QSC_main::qmods);

	for (const row &r : rows) {
		SCOPED_TRACE(r.variant + " " + r.file_id + " " +
		    r.nm.substr(0, 10));
		std::string fn = qmod_path(r.variant);
		import im;

		im.init(fn, "/qmods/fixture.so", r.file_id, r.nm);
		EXPECT_EQ(1, im.rc);
		EXPECT_EQ(nullptr, im.hdl);
		EXPECT_EQ(im.msg, "Loading qmod " + r.nm + " from " + fn +
		    " (/qmods/fixture.so):\n" + r.why);
		EXPECT_FALSE(is_mapped(fn));
		EXPECT_EQ(before, qcl_counter(&QSC_main::qmods));
	}

	// A file that does not open, and a missing module path.
	import im;
	std::string fn = qsl_test_dir + "/no_such_module.so";
	im.init(fn, "");
	EXPECT_EQ(1, im.rc);
	EXPECT_EQ(0u, im.msg.find("Loading qmod fixture from " + fn +
	    " ((null)):\ndlopen() failed: " + fn)) << im.msg;
	EXPECT_EQ('\n', im.msg.back());
	EXPECT_EQ(before, qcl_counter(&QSC_main::qmods));
}

TEST_F(Qmod, ImportsOfOneFileShareOneRecord)
{
	uint64_t before = qcl_counter(&QSC_main::qmods);
	std::string fn = qmod_path("");
	import a, b;
	struct qsb *qsb;

	ASSERT_FALSE(is_mapped(fn));
	a.init(fn, "/first/path.so", QMOD_FIXTURE_FILE_ID, "fixture", 3);
	ASSERT_EQ(0, a.rc) << a.msg;
	EXPECT_EQ("", a.msg);
	EXPECT_NE(nullptr, a.f.event);
	EXPECT_NE(nullptr, a.f.task);
	b.init(fn, "/second/path.so", QMOD_FIXTURE_FILE_ID, "fixture", 7);
	ASSERT_EQ(0, b.rc) << b.msg;
	EXPECT_EQ(a.hdl, b.hdl);
	EXPECT_EQ(0, memcmp(&a.f, &b.f, sizeof a.f));
	EXPECT_EQ(before + 1, qcl_counter(&QSC_main::qmods));

	// The first importer's path stays; the ABI string is the module's.
	qsb = QSB_new_auto();
	QMOD_Panic(qsb);
	ASSERT_EQ(0, QSB_finish(qsb));
	char addr[32];
	snprintf(addr, sizeof addr, "%p", static_cast<void *>(a.hdl));
	EXPECT_EQ(std::string("qmods = {\n  fixture = {") + addr + ", " +
	    QMOD_ABI_STRING + ", 0.0},\n},\n", QSB_data(qsb));
	QSB_destroy(&qsb);

	a.unload();
	EXPECT_EQ(nullptr, a.hdl);
	EXPECT_TRUE(is_mapped(fn));
	EXPECT_EQ(before + 1, qcl_counter(&QSC_main::qmods));
	b.unload();
	EXPECT_FALSE(is_mapped(fn));
	EXPECT_EQ(before, qcl_counter(&QSC_main::qmods));

	qsb = QSB_new_auto();
	QMOD_Panic(qsb);
	ASSERT_EQ(0, QSB_finish(qsb));
	EXPECT_STREQ("qmods = {\n},\n", QSB_data(qsb));
	QSB_destroy(&qsb);

	// The (19, 0) form needs no ABI string; the dump says "(null)".
	import c;
	c.init(qmod_path("v19_0"), "");
	ASSERT_EQ(0, c.rc) << c.msg;
	qsb = QSB_new_auto();
	QMOD_Panic(qsb);
	ASSERT_EQ(0, QSB_finish(qsb));
	EXPECT_NE(std::string(QSB_data(qsb)).find(", (null), 19.0},\n"),
	    std::string::npos) << QSB_data(qsb);
	QSB_destroy(&qsb);
	c.unload();
	EXPECT_EQ(before, qcl_counter(&QSC_main::qmods));
}

TEST_F(Qmod, UnloadRunsTheSlotsLeftWhileTheModuleIsThere)
{
	std::string fn = qmod_path("");
	import a;
	unsigned *fini;

	a.init(fn, fn);
	ASSERT_EQ(0, a.rc) << a.msg;
	void *h = dlopen(fn.c_str(), RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(nullptr, h);
	// Kept open here so that the count can be read after the unload.
	fini = static_cast<unsigned *>(dlsym(h, "qmod_fixture_fini_calls"));
	ASSERT_NE(nullptr, fini);
	unsigned before = *fini;

	struct qrt_ctx *ctx = cli_ctx(0);
	QCL_TaskEnter(&cli_task_privs);
	a.f.task(ctx);
	EXPECT_EQ(before, *fini);
	QPI_Qmod_Unload(ctx, &a.hdl);
	// Cleaned up by the unload, before the module went.
	EXPECT_EQ(before + 1, *fini);
	EXPECT_TRUE(QRBT_EMPTY(&cli_task_privs));
	QCL_TaskLeave(ctx, &cli_task_privs);
	(void)QCL_Rel_CliCtx(&ctx);
	EXPECT_EQ(before + 1, *fini);
	dlclose(h);
	EXPECT_FALSE(is_mapped(fn));

	// An import that never completed is left alone.
	struct qmod *none = nullptr;
	ctx = cli_ctx(0);
	QPI_Qmod_Unload(ctx, &none);
	(void)QCL_Rel_CliCtx(&ctx);
}

TEST_F(Qmod, ModuleFileReplacedAfterCompilation)
{
	std::string fn = qsl_test_dir + "/_qmod_fixture.so";
	std::string cmd = "cp " + qmod_path("") + " " + fn;
	ASSERT_EQ(0, system(cmd.c_str()));
	import a;
	a.init(fn, "/src/fixture.so");
	ASSERT_EQ(0, a.rc) << a.msg;
	a.unload();

	// The compiler saw the first build; this is another.
	cmd = "cp " + qmod_path("file_id_other") + " " + fn + ".new && mv " +
	    fn + ".new " + fn;
	ASSERT_EQ(0, system(cmd.c_str()));
	import b;
	b.init(fn, "/src/fixture.so");
	EXPECT_EQ(1, b.rc);
	EXPECT_EQ("Loading qmod fixture from " + fn + " (/src/fixture.so):\n"
	    "This is no longer the same file seen by the QCL-compiler.\n",
	    b.msg);
	unlink(fn.c_str());
}

// Programs that import the module: two share it, and a load whose second
// import fails undoes the first, whichever way its discard is written.
TEST_F(Qmod, ProgramsImportAndDiscard)
{
	uint64_t before = qcl_counter(&QSC_main::qmods);
	std::string fn = qmod_path("");
	qcl_reply r;

	r = qcl_cmd("qcl.load a " + qcl_fixture_path("import_a") + " 1auto");
	ASSERT_EQ(200u, r.status) << r.body;
	r = qcl_cmd("qcl.load b " + qcl_fixture_path("import_b") + " 1auto");
	ASSERT_EQ(200u, r.status) << r.body;
	EXPECT_EQ(before + 1, qcl_counter(&QSC_main::qmods));
	// Each program registered the module's filter in its own registry.
	EXPECT_FALSE(QTAILQ_EMPTY(&qcl_named("a")->filters));
	EXPECT_FALSE(QTAILQ_EMPTY(&qcl_named("b")->filters));

	qcl_cmd("qcl.state a 0auto");
	qcl_cmd("qcl.discard a");
	QCL_Poll();
	EXPECT_TRUE(is_mapped(fn));
	EXPECT_EQ(before + 1, qcl_counter(&QSC_main::qmods));
	qcl_cmd("qcl.state b 0auto");
	qcl_cmd("qcl.discard b");
	QCL_Poll();
	EXPECT_FALSE(is_mapped(fn));
	EXPECT_EQ(before, qcl_counter(&QSC_main::qmods));

	for (const char *v : { "import_bad", "import_bad_all" }) {
		SCOPED_TRACE(v);
		r = qcl_cmd(std::string("qcl.load c ") + qcl_fixture_path(v) +
		    " 1auto");
		EXPECT_EQ(300u, r.status);
		EXPECT_EQ(0u, r.body.find("QCL \"c\" Failed initialization\n"
		    "Message:\n\tLoading qmod fixture from " +
		    qmod_path("v19_1"))) << r.body;
		EXPECT_NE(std::string::npos,
		    r.body.find("QMOD data is mangled.")) << r.body;
		EXPECT_EQ(nullptr, qcl_named("c"));
		EXPECT_FALSE(is_mapped(fn));
		EXPECT_FALSE(is_mapped(qmod_path("v19_1")));
		EXPECT_EQ(before, qcl_counter(&QSC_main::qmods));
	}
}

}  // namespace
