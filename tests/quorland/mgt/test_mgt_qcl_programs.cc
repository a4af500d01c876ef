// QCL program management in the manager, driven through its CLI commands
// with a fake compile step, a fake worker channel (the lines it was sent,
// scripted replies) and a clock the test sets.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "qas.h"
#include "qcli.h"
#include "qcls.h"
#include "qev.h"
#include "qjsn.h"
#include "qmgt.h"
#include "qsb.h"

#include "mgt/mgt.h"
#include "mgt/mgt_param.h"
#include "mgt/mgt_qcl.h"

namespace {

struct Reply {
	unsigned	status;
	std::string	body;
};

// What the fakes saw and answer.
std::vector<std::string> sent;			// lines to the worker
std::vector<std::pair<std::string, Reply>> script;	// prefix -> reply
std::vector<std::string> compiled;		// names compiled
std::map<std::string, std::string> symtabs;	// name -> symbol file
bool worker_runs;
double clock_now = 1000.0;

int
fake_ask(unsigned *status, char **resp, const char *fmt, ...)
{
	char *p;
	va_list ap;
	Reply r{200, ""};

	va_start(ap, fmt);
	QCHECK(vasprintf(&p, fmt, ap) > 0);
	va_end(ap);
	std::string line(p);
	free(p);
	sent.push_back(line);
	for (const auto &s : script)
		if (line.compare(0, s.first.size(), s.first) == 0) {
			r = s.second;
			break;
		}
	*status = r.status;
	if (resp != nullptr) {
		*resp = strdup(r.body.c_str());
		QCHECK_NN(*resp);
	}
	return (r.status == CLIS_OK || r.status == CLIS_TRUNCATED ? 0 :
	    (int)r.status);
}

char *
fake_compile(struct cli *cli, struct qclprog *qp, const char *name,
    const char *src, const char *fn, int C_flag)
{
	char *p;

	(void)fn;
	(void)C_flag;
	compiled.push_back(name);
	auto it = symtabs.find(name);
	if ((src != nullptr && !strcmp(src, "fail")) ||
	    (it != symtabs.end() &&
	    mgt_qcl_symtab(cli, qp, it->second.c_str()))) {
		QCLI_Out(cli, "QCL compilation failed");
		QCLI_SetResult(cli, CLIS_PARAM);
		return (nullptr);
	}
	QCHECK(asprintf(&p, "qcl_%s.1/qgc.so", name) > 0);
	return (p);
}

int fake_running(void) { return (worker_runs); }
double fake_mono(void) { return (clock_now); }

// A symbol file that uses the labels named.
std::string
uses(std::vector<std::string> labels)
{
	std::string s = "[";
	const char *sep = "";

	for (const auto &l : labels) {
		s += sep;
		s += "{\"dir\": \"import\", \"type\": \"$QCL\", \"name\": \"" +
		    l + "\"}";
		sep = ", ";
	}
	return (s + "]");
}

class QclPrograms : public ::testing::Test {
protected:
	void SetUp() override {
		static struct cli scli;
		static unsigned limit = 32768;

		heritage.mgt_pid = (long)getpid();
		mgt_evb = QEV_New();
		ASSERT_NE(mgt_evb, nullptr);
		mgt_cli_init_cls();
		scli.magic = CLI_MAGIC;
		scli.sb = QSB_new_auto();
		scli.limit = &limit;
		scli.result = CLIS_OK;
		MCF_InitParams(&scli);
		ASSERT_EQ(QSB_finish(scli.sb), 0);
		ASSERT_EQ(scli.result, CLIS_OK) << QSB_data(scli.sb);
		// No syslog; the fake programs have no files to remove.
		param("debug", "+qtc_mode,+qcl_keep");
		mgt_BuildQident();
		QJ_Init("none");
		mgt_qcl_ops.compile = fake_compile;
		mgt_qcl_ops.running = fake_running;
		mgt_qcl_ops.ask = fake_ask;
		mgt_qcl_ops.mono = fake_mono;
		mgt_qcl_init();
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0);
		cli_ = QCLS_AddFd(mgt_cls, fd_[0], fd_[0], nullptr, nullptr);
		ASSERT_NE(cli_, nullptr);
		cli_->auth = 16;
	}
	void TearDown() override {
		(void)close(fd_[1]);
	}

	void param(const char *name, const char *val) {
		struct cli c;
		unsigned limit = 32768;

		memset(&c, 0, sizeof c);
		c.magic = CLI_MAGIC;
		c.sb = QSB_new_auto();
		c.limit = &limit;
		c.result = CLIS_OK;
		MCF_ParamSet(&c, name, val);
		(void)QSB_finish(c.sb);
		EXPECT_EQ(c.result, CLIS_OK) << QSB_data(c.sb);
		QSB_destroy(&c.sb);
	}

	Reply cmd(const std::string &line) {
		std::string l = line + "\n";
		Reply r{0, ""};
		char *p = nullptr;

		EXPECT_EQ(write(fd_[1], l.data(), l.size()), (ssize_t)l.size());
		EXPECT_EQ(QCLS_Poll(mgt_cls, cli_, 10000), 0);
		EXPECT_EQ(QCLI_ReadResult(fd_[1], &r.status, &p, 10.0), 0);
		r.body = p != nullptr ? p : "";
		free(p);
		return (r);
	}

	// Runs a command that must succeed.
	void ok(const std::string &line) {
		Reply r = cmd(line);
		EXPECT_EQ(r.status, 200U) << line << ": " << r.body;
	}

	// Loads a program, using the labels named.
	void load(const std::string &name,
	    std::vector<std::string> labels = {}) {
		if (!labels.empty())
			symtabs[name] = uses(labels);
		ok("qcl.inline " + name + " src");
	}

	static struct qclprog *rec(const char *name) {
		return (mcf_qcl_byname(name));
	}

	int fd_[2];
	struct cli *cli_;
};

TEST_F(QclPrograms, NamesAreCheckedAndUnique)
{
	struct {
		const char	*line;
		unsigned	status;
		const char	*body;
	} t[] = {
		{ "qcl.inline 1a src", 106,
		    "Illegal character in QCL name ('1')" },
		{ "qcl.inline a.b src", 106,
		    "Illegal character in QCL name ('.')" },
		{ "qcl.inline \"a\\x01\" src", 106,
		    "Illegal character in QCL name (0x01)" },
		{ "qcl.inline \"a\\xe9\" src", 106,
		    "Illegal character in QCL name (0xe9)" },
		{ "qcl.load \"\" f", 106, "Empty QCL name" },
		{ "qcl.inline a-b_9 src", 200, "QCL compiled.\n" },
		{ "qcl.inline a-b_9 src", 106, "Already a QCL named a-b_9" },
		{ "qcl.label l1 a-b_9", 200, "" },
		{ "qcl.load l1 f", 106, "Already a QCL named l1" },
		{ "qcl.use 1a", 106, "Illegal character in QCL name ('1')" },
		{ "qcl.use nope", 106, "No QCL named nope known\n" },
		{ "qcl.state nope warm", 106, "No QCL named nope known\n" },
		{ "qcl.inline b src sleepy", 106,
		    "State must be one of auto, cold or warm." },
	};
	for (const auto &c : t) {
		Reply r = cmd(c.line);
		EXPECT_EQ(r.status, c.status) << c.line;
		EXPECT_EQ(r.body, c.body) << c.line;
	}
	EXPECT_EQ(compiled, std::vector<std::string>({"a-b_9"}));
	EXPECT_EQ(qcl_count, 1);
}

TEST_F(QclPrograms, MaxQclHandling)
{
	param("max_qcl", "2");

	// 0: the limit is ignored.
	param("max_qcl_handling", "0");
	load("p1");
	load("p2");
	EXPECT_EQ(cmd("qcl.inline p3 src").body, "QCL compiled.\n");

	// 1: beyond the limit with three warning lines.
	param("max_qcl_handling", "1");
	EXPECT_EQ(cmd("qcl.inline p4 src").body,
	    "4 QCLs loaded\nRemember to qcl.discard the old/unused QCLs.\n"
	    "(See max_qcl and max_qcl_handling parameters)QCL compiled.\n");

	// 2: refused before compiling; labels do not count.
	param("max_qcl_handling", "2");
	ok("qcl.discard p3 p4");
	ok("qcl.label l1 p1");
	ok("qcl.label l2 p2");
	compiled.clear();
	Reply r = cmd("qcl.inline p5 src");
	EXPECT_EQ(r.status, 300U);
	EXPECT_EQ(r.body, "Too many (2) QCLs already loaded\n"
	    "(See max_qcl and max_qcl_handling parameters)");
	EXPECT_TRUE(compiled.empty());
	EXPECT_EQ(rec("p5"), nullptr);
	ok("qcl.discard p2 l2");
	load("p5");
}

TEST_F(QclPrograms, UseStateAndLabelRefusals)
{
	load("a");
	load("b");
	ok("qcl.inline c src cold");
	ok("qcl.use a");
	ok("qcl.label l1 b");
	struct {
		const char	*line;
		unsigned	status;
		const char	*body;
	} t[] = {
		{ "qcl.use c", 300,
		    "QCL 'c' is cold - set to auto or warm first" },
		{ "qcl.state a cold", 300, "Cannot set the active QCL cold." },
		{ "qcl.state b cold", 300, "A labeled QCL cannot be set cold" },
		{ "qcl.state l1 warm", 106, "Labels are always warm" },
		{ "qcl.state b tepid", 106,
		    "State must be one of auto, cold or warm." },
		{ "qcl.label a b", 106, "a is not a label" },
		{ "qcl.label l2 l1", 300, "QCL labels cannot point to labels" },
		{ "qcl.label l2 c", 300,
		    "QCL 'c' is cold - set to auto or warm first" },
		{ "qcl.label l2 nope", 106, "No QCL named nope known\n" },
		{ "qcl.use a", 200, "" },
		{ "qcl.use l1", 200, "QCL 'l1' now active" },
	};
	for (const auto &c : t) {
		Reply r = cmd(c.line);
		EXPECT_EQ(r.status, c.status) << c.line;
		EXPECT_EQ(r.body, c.body) << c.line;
	}
	EXPECT_EQ(mgt_qcl_active, rec("l1"));
	// A cold program warmed by state may then be labelled.
	ok("qcl.state c auto");
	EXPECT_EQ(rec("c")->warm, 0U);
	ok("qcl.label l2 c");
	EXPECT_EQ(rec("c")->warm, 1U);
	EXPECT_EQ(rec("c")->state, QCL_STATE_AUTO);
}

TEST_F(QclPrograms, LabelLoopShowsItsPath)
{
	load("a");
	ok("qcl.label l1 a");
	load("b", {"l1"});
	ok("qcl.label l2 b");
	load("c", {"l2"});
	// l1 -> c would close c -> l2 -> b -> l1.
	Reply r = cmd("qcl.label l1 c");
	EXPECT_EQ(r.status, 106U);
	EXPECT_EQ(r.body, "Qcl b uses Label l1\n"
	    "Label l2 points to qcl b\n"
	    "Qcl c uses Label l2\n"
	    "Pointing label l1 at c would create a loop");
	// Repointing l1 at a itself, or somewhere harmless, is fine.
	ok("qcl.label l1 a");
	load("d");
	ok("qcl.label l1 d");
	EXPECT_EQ(QTAILQ_FIRST(&rec("l1")->dfrom)->to, rec("d"));
	EXPECT_EQ(rec("a")->nto, 0);
	EXPECT_EQ(rec("d")->nto, 1);
}

TEST_F(QclPrograms, Discard)
{
	load("a");
	load("b");
	ok("qcl.use a");
	ok("qcl.label l1 b");
	for (const char *u : {"u1", "u2", "u3", "u4", "u5", "u6"})
		load(u, {"l1"});

	// The active program, and a pattern that matches nothing, stop the
	// whole command.
	struct {
		const char	*line;
		unsigned	status;
		const char	*body;
	} t[] = {
		{ "qcl.discard u6 a", 300, "Cannot discard active QCL program a\n" },
		{ "qcl.discard u6 zz*", 106, "No QCL name matches zz*\n" },
		{ "qcl.discard l1", 300,
		    "Cannot discard QCL label l1, other QCLs depend on it:\n"
		    "\tu1\n\tu2\n\tu3\n\tu4\n\tu5\n\t[...]" },
		{ "qcl.discard b", 300,
		    "Cannot discard labeled QCL program b:\n\tl1\n" },
	};
	for (const auto &c : t) {
		Reply r = cmd(c.line);
		EXPECT_EQ(r.status, c.status) << c.line;
		EXPECT_EQ(r.body, c.body) << c.line;
		EXPECT_NE(rec("u6"), nullptr) << c.line;
	}

	// The label with all its users: users first, then the label.
	worker_runs = true;
	sent.clear();
	ok("qcl.discard l1 u?");
	worker_runs = false;
	std::vector<std::string> want;
	for (const char *u : {"u1", "u2", "u3", "u4", "u5", "u6"}) {
		want.push_back(std::string("qcl.state ") + u + " 0cold\n");
		want.push_back(std::string("qcl.discard ") + u + "\n");
	}
	want.push_back("qcl.discard l1\n");
	EXPECT_EQ(sent, want);
	EXPECT_EQ(rec("l1"), nullptr);
	EXPECT_EQ(rec("b")->nto, 0);
	EXPECT_EQ(qcl_count, 2);
	// Now b goes alone; the empty list matches nothing.
	ok("qcl.discard b");
	Reply r = cmd("qcl.discard b");
	EXPECT_EQ(r.status, 106U);
	EXPECT_EQ(r.body, "No QCL name matches b\n");
}

TEST_F(QclPrograms, WorkerRefusals)
{
	load("a");
	ok("qcl.use a");
	worker_runs = true;

	// A refused load leaves no record.
	script = {{"qcl.load b ", {300, "no room"}}};
	Reply r = cmd("qcl.inline b src");
	EXPECT_EQ(r.status, 300U);
	EXPECT_EQ(r.body, "no room");
	EXPECT_EQ(rec("b"), nullptr);
	EXPECT_EQ(qcl_count, 1);

	// A refused state keeps the old one.
	script = {};
	ok("qcl.inline c src");
	EXPECT_EQ(sent.back(), "qcl.load c qcl_c.1/qgc.so 1auto\n");
	script = {{"qcl.state c 1warm", {300, "too hot"}}};
	r = cmd("qcl.state c warm");
	EXPECT_EQ(r.status, 300U);
	EXPECT_EQ(r.body, "too hot");
	EXPECT_EQ(rec("c")->state, QCL_STATE_AUTO);

	// A refused use keeps the active program.
	script = {{"qcl.use c", {106, "not today"}}};
	r = cmd("qcl.use c");
	EXPECT_EQ(r.status, 106U);
	EXPECT_EQ(r.body, "not today");
	EXPECT_EQ(mgt_qcl_active, rec("a"));
	EXPECT_EQ(sent.back(), "qcl.use c\n");

	// A refused label keeps the manager's new target.
	script = {{"qcl.label", {300, "busy"}}};
	r = cmd("qcl.label l1 c");
	EXPECT_EQ(r.status, 300U);
	EXPECT_EQ(QTAILQ_FIRST(&rec("l1")->dfrom)->to, rec("c"));
}

TEST_F(QclPrograms, PushOrder)
{
	unsigned status = 0;
	char *text = nullptr;

	load("p1");
	ok("qcl.label l1 p1");
	ok("qcl.inline p3 src cold");
	ok("qcl.state p3 warm");
	ok("qcl.label l1 p3");		// l1 now depends on a later record
	load("p4", {"l1"});
	ok("qcl.use p1");
	ok("qcl.inline p5 src cold");

	EXPECT_EQ(mgt_push_qcls(nullptr, &status, &text), 0);
	EXPECT_EQ(text, nullptr);
	EXPECT_EQ(sent, std::vector<std::string>({
	    "qcl.load \"p1\" qcl_p1.1/qgc.so 1auto\n",
	    "qcl.load \"p3\" qcl_p3.1/qgc.so 1warm\n",
	    "qcl.load \"p5\" qcl_p5.1/qgc.so 0cold\n",
	    "qcl.label l1 p3\n",
	    "qcl.load \"p4\" qcl_p4.1/qgc.so 1auto\n",
	    "qcl.use \"p1\"\n",
	}));

	// The first failure ends the push.
	sent.clear();
	script = {{"qcl.load \"p5\"", {106, "broken"}}};
	EXPECT_EQ(mgt_push_qcls(nullptr, &status, &text), 1);
	EXPECT_EQ(status, 106U);
	ASSERT_NE(text, nullptr);
	EXPECT_STREQ(text, "broken");
	free(text);
	EXPECT_EQ(sent.size(), 3U);
}

TEST_F(QclPrograms, PokerCoolsIdleAutoProgramsOnly)
{
	const double cd = 600.0;

	load("act");
	ok("qcl.use act");
	load("idle");
	ok("qcl.inline w src warm");
	ok("qcl.inline c src cold");
	load("tgt");
	ok("qcl.label l1 tgt");
	load("user", {"l1"});

	// Each phase of the poker's ticks against the moment "idle" was left
	// alone: it cools between 1 and 1.45 cool-down times later.
	for (double phase : {0.0, 0.1, 0.33, 0.44}) {
		worker_runs = false;
		ok("qcl.use idle");
		ok("qcl.use act");		// idle stamped at clock_now
		const double t0 = clock_now;
		worker_runs = true;
		sent.clear();
		double cooled = 0;
		for (int k = 0; k < 10 && cooled == 0; k++) {
			clock_now = t0 + (phase + .45 * k) * cd;
			mgt_qcl_poke();
			if (rec("idle")->warm == 0)
				cooled = clock_now;
		}
		EXPECT_GT(cooled - t0, cd) << phase;
		EXPECT_LE(cooled - t0, 1.45 * cd) << phase;
		EXPECT_EQ(sent, std::vector<std::string>(
		    {"qcl.state idle 0auto\n"})) << phase;
		clock_now += cd;
	}

	// Hours later nothing else changed by itself.
	for (int k = 0; k < 40; k++) {
		clock_now += .45 * cd;
		mgt_qcl_poke();
	}
	EXPECT_EQ(rec("act")->warm, 1U);
	EXPECT_EQ(rec("w")->warm, 1U);
	EXPECT_EQ(rec("c")->warm, 0U);
	EXPECT_EQ(rec("tgt")->warm, 1U);
	EXPECT_EQ(rec("user")->warm, 1U);
	EXPECT_EQ(rec("l1")->warm, 1U);

	// Without its user the target still has its label.
	ok("qcl.discard user");
	clock_now += 10 * cd;
	mgt_qcl_poke();
	EXPECT_EQ(rec("tgt")->warm, 1U);

	// Without the label it cools; a refused cooling is logged and
	// leaves the temperature.
	ok("qcl.discard l1");
	script = {{"qcl.state", {300, "held"}}};
	clock_now += 2 * cd;
	mgt_qcl_poke();
	EXPECT_EQ(rec("tgt")->warm, 1U);
	EXPECT_EQ(sent.back(), "qcl.state tgt 0auto\n");
}

TEST_F(QclPrograms, SymbolFileNamesLabelsOnly)
{
	load("a");
	ok("qcl.label l1 a");
	// A program or a missing record is not a label; the program itself
	// is not one either.
	for (const char *n : {"a", "nope", "x"}) {
		symtabs["x"] = uses({n});
		Reply r = cmd("qcl.inline x src");
		EXPECT_EQ(r.status, 106U) << n;
		EXPECT_NE(r.body.find("Symtab parse error: $QCL does not "
		    "name a label\n"), std::string::npos) << r.body;
		EXPECT_EQ(rec("x"), nullptr);
	}
	EXPECT_EQ(rec("a")->nto, 1);
	symtabs["x"] = uses({"l1"});
	ok("qcl.inline x src");
	EXPECT_EQ(rec("l1")->nto, 1);
	EXPECT_EQ(QTAILQ_FIRST(&rec("x")->dfrom)->vj,
	    QTAILQ_FIRST(&rec("x")->symtab->value->children));
}

} // namespace
