// The compile pipeline with the real shell and C compiler: cc_command's
// escapes, the output of each step in the reply, what stays in the working
// directory after success, failure and qcl_keep.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qcc.h"
#include "qcli.h"
#include "qmgt.h"
#include "qrthdr.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "mgt/mgt_qcl.h"
#include "tmpdir.h"

namespace {

// Each test loads small programs through the manager and checks the status, the reply text and
// what is left on disk. The fixture gives every test a fresh temporary directory and makes it the
// working directory, because program directories are created relative to it. `param` and `load`
// both go through `run`, which lends the manager a throwaway CLI session and hands back its result
// as a `Reply`. Tests steer the build by setting `cc_command`, often to a plain `cp` of a
// ready-made object from this fixtures path, so that a chosen step fails or succeeds.
const std::string fixtures =
    std::string(QUORLAN_BINARY_DIR) + "/tests/qcl/fixtures/";

struct Reply {
	unsigned	status;
	std::string	body;
};

// Names in dir, sorted; "." and ".." left out.
std::vector<std::string>
ls(const std::string &dir)
{
	std::vector<std::string> r;
	struct dirent *de;
	DIR *d;

	d = opendir(dir.c_str());
	// A directory that cannot be opened yields the same empty list as an empty one.
	if (d == nullptr)
		return (r);
	while ((de = readdir(d)) != nullptr)
		if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
			r.push_back(de->d_name);
	closedir(d);
	// readdir promises no order, and the tests compare whole lists.
	std::sort(r.begin(), r.end());
	return (r);
}

class Pipeline : public ::testing::Test {
protected:
	// The parameters must be initialised before `param` can change one, and the chdir must precede
	// any load so that `qcl_dirs` looks where programs are built.
	void SetUp() override {
		dir_ = tmpdir("qcc_pipeline");
		ASSERT_EQ(chdir(dir_.c_str()), 0);
		heritage.mgt_pid = (long)getpid();
		QCC_QCL_Range(&heritage.min_qcl_version,
		    &heritage.max_qcl_version);
		mgt_cli_init_cls();
		Reply r = run([](struct cli *c) { MCF_InitParams(c); });
		ASSERT_EQ(r.status, 200U) << r.body;
		param("debug", "+qtc_mode");
		mgt_BuildQident();
		QJ_Init("none");
	}
	// Programs are deleted while the working directory is still `dir_`, since their file names are
	// relative. The process then moves out before the directory is removed.
	void TearDown() override {
		mgt_qcl_delete_all();
		ASSERT_EQ(chdir("/"), 0);
		rm_rf(dir_);
	}

	// The session lives on this stack frame, limit included, so fn must not keep the pointer. The
	// body is copied out before its buffer is destroyed.
	template <class F> Reply run(F fn) {
		struct cli c;
		unsigned limit = 32768;
		Reply r;

		memset(&c, 0, sizeof c);
		c.magic = CLI_MAGIC;
		c.sb = QSB_new_auto();
		c.limit = &limit;
		c.result = CLIS_OK;
		fn(&c);
		(void)QSB_finish(c.sb);
		r.status = c.result;
		r.body = QSB_data(c.sb);
		QSB_destroy(&c.sb);
		return (r);
	}

	void param(const char *name, const char *val) {
		Reply r = run([&](struct cli *c) {
			MCF_ParamSet(c, name, val);
		});
		EXPECT_EQ(r.status, 200U) << name << ": " << r.body;
	}

	Reply load(const char *name, const char *src) {
		// A copy, as the daemon's callers hand over: the test load
		// wipes the text it was given.
		std::string text(src);

		return (run([&](struct cli *c) {
			(void)mgt_new_qcl(c, name, text.c_str(),
			    "<qcl.inline>", nullptr, 0);
		}));
	}

	// The program directories in the working directory.
	std::vector<std::string> qcl_dirs() {
		std::vector<std::string> r;

		for (const auto &n : ls(dir_))
			if (n.compare(0, 4, "qcl_") == 0)
				r.push_back(n);
		return (r);
	}

	std::string dir_;
};

TEST_F(Pipeline, CcCommandExpansion)
{
	char *cwd = getcwd(nullptr, 0);
	ASSERT_NE(cwd, nullptr);
	const std::string def = mgt_cc_cmd_def, warn = mgt_cc_warn;
	std::string def_x = def;

	// The expected text is built independently of mgt_cc_expand. Each replace handles one
	// occurrence, and throws if the default lacks that escape.
	def_x.replace(def_x.find("%w"), 2, warn);
	def_x.replace(def_x.find("%o"), 2, "qgc.so");
	def_x.replace(def_x.find("%s"), 2, "qgc.c");
	struct {
		const char	*cmd;
		std::string	want;
	} t[] = {
		{ "cc %s -o %o", "cc qgc.c -o qgc.so" },
		{ "[%w]", "[" + warn + "]" },
		{ "%d", def_x },
		{ "%D", def_x },
		{ "sleep 0; %d", "sleep 0; " + def_x },
		{ "cd %n", std::string("cd ") + cwd },
		{ "100%% sure", "100% sure" },
		{ "trailing %", "trailing %" },
		{ "%x and %", "%x and %" },
		{ "", "" },
	};
	// The table holds std::string copies by now, so the buffer from getcwd can go.
	free(cwd);
	for (const auto &c : t) {
		struct qsb *sb = QSB_new_auto();

		EXPECT_EQ(mgt_cc_expand(sb, c.cmd), nullptr) << c.cmd;
		EXPECT_EQ(std::string(QSB_data(sb)), c.want) << c.cmd;
		QSB_destroy(&sb);
	}

	// The default may not use "%D" itself.
	free(mgt_cc_cmd_def);
	// Allocated with strdup because the variable's value is released with free. Both "%D" and "%d"
	// now reach the nested "%D".
	mgt_cc_cmd_def = strdup("cc %D");
	for (const char *cmd : { "x %D", "x %d" }) {
		struct qsb *sb = QSB_new_auto();
		EXPECT_STREQ(mgt_cc_expand(sb, cmd), "recursive expansion")
		    << cmd;
		QSB_destroy(&sb);
	}
}

TEST_F(Pipeline, DefaultCommandBuildsAndKeepsOnlyTheObject)
{
	// The default, and the default where an operator puts it in a
	// command of their own.
	for (const char *cc : { (const char *)nullptr, "sleep 0; %d",
	    "%D" }) {
		const char *what = cc != nullptr ? cc : "(default)";

		// The null entry comes first, so the built-in default is tried before any round sets the
		// parameter.
		if (cc != nullptr)
			param("cc_command", cc);
		Reply r = load("ok", "qcl 4.1;\n");
		EXPECT_EQ(r.status, 200U) << what;
		EXPECT_EQ(r.body, "") << what;
		struct qclprog *qp = mcf_qcl_byname("ok");
		ASSERT_NE(qp, nullptr) << what;
		ASSERT_NE(qp->fname, nullptr);
		std::vector<std::string> d = qcl_dirs();
		ASSERT_EQ(d.size(), 1U);
		EXPECT_EQ(std::string(qp->fname), d[0] + "/qgc.so");
		EXPECT_EQ(d[0].compare(0, 7, "qcl_ok."), 0) << d[0];
		EXPECT_EQ(ls(dir_ + "/" + d[0]),
		    std::vector<std::string>({"qgc.so"}));
		// Frees the name "ok" and the directory for the next round, which expects exactly one.
		mgt_qcl_delete_all();
		EXPECT_TRUE(qcl_dirs().empty());
	}
}

TEST_F(Pipeline, FailuresReportAndLeaveNothing)
{
	std::string lines, cmd = "i=0; while [ $i -lt 15 ]; do i=$((i+1)); "
	    "echo line$i; done; exit 1";

	for (int i = 1; i <= 10; i++)
		lines += "line" + std::to_string(i) + "\n";
	// One row per way to fail. The loop prints 15 lines, of which 10 are shown and 15 - 10 = 5
	// counted as truncated. The cp succeeds, so that row gets past the C compiler and fails at
	// dlopen. In the last row $$ is the shell's own pid, so it dies by signal instead of exiting.
	struct {
		std::string	cc;
		const char	*src;
		std::string	want;
	} t[] = {
		{ cmd, "", "Message from C-compiler:\n" + lines +
		    "[5 lines truncated]\n"
		    "Running C-compiler failed, exited with 1\n" },
		{ "%D", "x\n#standin fail broken on purpose\n",
		    "Message from QCC-compiler:\nbroken on purpose\n"
		    "Running QCC-compiler failed, exited with 2\n" },
		{ "exec cp " + fixtures + "qcl_no_desc.so %o", "",
		    "Message from dlopen:\nCompiled QCL lacks metadata.\n"
		    "Running dlopen failed, exited with 1\n" },
		{ "kill -9 $$", "",
		    "Running C-compiler failed, signal 9\n" },
	};
	for (const auto &c : t) {
		param("cc_command", c.cc.c_str());
		Reply r = load("bad", c.src);
		EXPECT_EQ(r.status, 106U) << c.cc;
		EXPECT_EQ(r.body, c.want + "QCL compilation failed") << c.cc;
		EXPECT_EQ(mcf_qcl_byname("bad"), nullptr);
		EXPECT_TRUE(qcl_dirs().empty()) << c.cc;
	}

	// A default that expands "%D" again.
	free(mgt_cc_cmd_def);
	// The command `true` would succeed if run, so the failure can only come from the expansion.
	mgt_cc_cmd_def = strdup("true %D");
	param("cc_command", "%D");
	Reply r = load("bad", "");
	EXPECT_EQ(r.body, "Message from C-compiler:\n"
	    "cc_command: recursive expansion\n"
	    "Running C-compiler failed, exited with 1\n"
	    "QCL compilation failed");
	EXPECT_TRUE(qcl_dirs().empty());
}

TEST_F(Pipeline, QclKeepKeepsTheFiles)
{
	param("debug", "+qcl_keep");
	param("cc_command", "exit 1");
	Reply r = load("kept", "");
	EXPECT_EQ(r.status, 106U);
	std::vector<std::string> d = qcl_dirs();
	ASSERT_EQ(d.size(), 1U);
	// qgc.so is there although "exit 1" wrote nothing, so it exists before the command runs.
	EXPECT_EQ(ls(dir_ + "/" + d[0]),
	    std::vector<std::string>({"qgc.c", "qgc.so", "qgc.sym"}));

	// A kept program keeps its files when it goes.
	param("cc_command", ("exec cp " + fixtures + "qcl_minimal.so %o").c_str());
	r = load("ok", "");
	EXPECT_EQ(r.status, 200U) << r.body;
	mgt_qcl_delete_all();
	// One directory from the failed load and one from the deleted program.
	EXPECT_EQ(qcl_dirs().size(), 2U);
}

TEST_F(Pipeline, DumpFlagShowsTheSourceAndKeepsNothing)
{
	std::string big = "#standin symtab [\"" + std::string(40000, 'x') +
	    "\"]";

	param("cc_command", ("exec cp " + fixtures + "qcl_minimal.so %o").c_str());
	Reply r = run([&](struct cli *c) {
		mgt_qcl_startup(c, big.c_str(), "dump", "<-b argument>", 1);
	});
	EXPECT_EQ(r.status, 200U);
	// The source, then the symbol file, whole, beyond the reply limit.
	EXPECT_EQ(r.body.compare(0, strlen(qrt_embedded_header),
	    qrt_embedded_header), 0);
	EXPECT_NE(r.body.find("const struct QCL_conf QCL_conf = {"),
	    std::string::npos);
	// substr(16) drops "#standin symtab " and leaves the JSON text, 40004 bytes, which alone
	// exceeds the 32768 limit set in `run`.
	std::string tail = "/* EXTERNAL SYMBOL TABLE\n" + big.substr(16) +
	    "*/\n";
	ASSERT_GT(r.body.size(), tail.size());
	EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
	EXPECT_GT(r.body.size(), 2 * 32768U);
	EXPECT_EQ(mcf_qcl_byname("dump"), nullptr);
	EXPECT_EQ(mgt_has_qcl(), std::string("No QCL loaded"));
	EXPECT_TRUE(qcl_dirs().empty());
}

TEST_F(Pipeline, StartupProgramsBecomeActive)
{
	param("cc_command", ("exec cp " + fixtures + "qcl_minimal.so %o").c_str());
	// Without a name, programs are numbered boot0, boot1 in load order, and the later one takes
	// over as active.
	Reply r = run([](struct cli *c) {
		mgt_qcl_startup(c, "", nullptr, "<-f>", 0);
		mgt_qcl_startup(c, "", nullptr, "<-f>", 0);
	});
	EXPECT_EQ(r.status, 200U) << r.body;
	EXPECT_NE(mcf_qcl_byname("boot0"), nullptr);
	ASSERT_NE(mcf_qcl_byname("boot1"), nullptr);
	EXPECT_EQ(mgt_qcl_active, mcf_qcl_byname("boot1"));
	EXPECT_EQ(mgt_has_qcl(), nullptr);
}

} // namespace
