// Programs the compiler writes, run in the worker: compiled from QCL,
// built with the daemon's default compiler command, loaded, warmed, cooled
// and discarded by the worker's program commands, and their qcl_recv run on
// a request holding real HTTP objects.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "qcc.h"
#include "qcc_compile.h"

#include "support/qcl/qcl_cc.h"
#include "support/qcl/qcl_env.h"
#include "support/qcl/qrt_env.h"
#include "support/qcl/qrt_http.h"

namespace {

// Everything a program of these tests does on a request, steered by the
// request's own headers, and the module's event counts on request.
const char base_qcl[] = R"(qcl 4.1;
import example;
backend default none;

sub qcl_init {
	new greeter = example.obj("hi there");
	call check_greeter;
}

# Fails the load unless the object was made as asked.
sub check_greeter {
	if (greeter.greeting() != "hi there") {
		return (fail);
	}
}

sub tag {
	set req.http.X-Tagged = "yes";
	if (req.http.X-Early) {
		return;
	}
	set req.http.X-Late = "yes";
}

sub boom {
	set req.http.X-Before = "1";
	if (example.fail("on purpose")) {
		set req.http.X-Inside = "1";
	}
	set req.http.X-After = "1";
}

sub qcl_recv {
	if (req.http.X-Events) {
		set req.http.X-Events = example.events(LOAD) + " " +
		    example.events(WARM) + " " + example.events(COLD) + " " +
		    example.events(DISCARD);
		return (hash);
	}
	set req.http.X-Join = req.http.A + "-" + req.http.B + "!";
	set req.http.X-Add = "one";
	set req.http.X-Add += "two";
	unset req.http.X-Drop;
	if (req.http.Host ~ "^www\.(ex.mple)\.com$") {
		set req.http.X-Match = "1";
	}
	call tag;
	if (req.http.X-Boom) {
		call boom;
		set req.http.X-After-Boom = "1";
	}
	if (req.http.X-Synth) {
		return (synth(404, "Nope " + req.http.X-Synth));
	}
	set req.http.X-Greeting = greeter.greeting();
	return (hash);
}
)";

// The same with a label it may switch to.
const std::string labelled_qcl = std::string(base_qcl) + R"(
sub qcl_recv {
	if (req.http.X-Label) {
		return (qcl(l1));
	}
}
)";

// A program whose qcl_init fails in a subroutine, after its module is
// loaded and its object made.
const char failing_init_qcl[] = R"(qcl 4.1;
import example;
backend default none;

sub qcl_init {
	new greeter = example.obj("hi");
	call refuse;
}

sub refuse {
	if (greeter.greeting() == "hi") {
		return (fail);
	}
}
)";

std::string
slurp(const std::string &fn)
{
	std::ifstream f(fn);
	std::stringstream ss;

	ss << f.rdbuf();
	return (ss.str());
}

class EmitRun : public ::testing::Test {
protected:
	std::string dir;
	unsigned nprog = 0;

	void SetUp() override {
		char tmpl[] = "/tmp/qcc_emit_run.XXXXXX";

		qcl_env_init();
		qsl_test_params.qre_limits.match = 10000;
		qsl_test_params.qre_limits.depth = 10000;
		ASSERT_NE(nullptr, mkdtemp(tmpl));
		dir = tmpl;
		// Programs find their module copies below the directory the
		// worker runs in.
		ASSERT_EQ(0, chdir(dir.c_str()));
		ASSERT_EQ(0, mkdir("qmod_cache", 0755));
	}

	void TearDown() override {
		qcl_discard_all();
		EXPECT_TRUE(QTAILQ_EMPTY(&qcl_head));
		EXPECT_EQ(0, chdir("/"));
		if (!dir.empty() && !HasFailure())
			(void)system(("rm -rf '" + dir + "'").c_str());
	}

	// Compiles and builds the program as the manager would and copies
	// the modules its symbol file names to where it loads them from;
	// the shared object's path, or "" with a failure.
	std::string build(const std::string &src,
	    const std::vector<std::string> &labels = {}) {
		std::string d = dir + "/p" + std::to_string(nprog++);
		struct qsb *sb = NULL;
		struct qcc *tl;
		int r;

		if (mkdir(d.c_str(), 0755) != 0) {
			ADD_FAILURE() << "mkdir " << d;
			return ("");
		}
		tl = QCC_New();
		QCC_Builtin_QCL(tl, builtin_qcl);
		QCC_QCL_path(tl, "");
		QCC_QMOD_path(tl, QUORLAN_BINARY_DIR "/qmod/.libs");
		QCC_Opt_err_unref(tl, 1);
		QCC_Opt_allow_inline_c(tl, 0);
		QCC_Opt_unsafe_path(tl, 1);
		for (const std::string &l : labels)
			QCC_Predef(tl, "QCL_QCL", l.c_str());
		r = QCC_Compile(tl, &sb, src.c_str(), "test.qcl",
		    (d + "/qgc.c").c_str(), (d + "/qgc.sym").c_str());
		QCHECK(QSB_finish(sb) == 0);
		std::string msg = QSB_data(sb);
		QSB_destroy(&sb);
		QCC_Free(&tl);
		if (r != 0) {
			ADD_FAILURE() << "compile: " << msg;
			return ("");
		}
		std::string cmd = "cd '" + d + "' && " +
		    expand_cc_command("qgc.c", "qgc.so") + " > cc.log 2>&1";
		if (system(cmd.c_str()) != 0) {
			ADD_FAILURE() << cmd << "\n" << slurp(d + "/cc.log");
			return ("");
		}
		copy_modules(d + "/qgc.sym");
		return (d + "/qgc.so");
	}

	// The manager's part: each imported module file to its destination.
	void copy_modules(const std::string &symfile) {
		cJSON *a = cJSON_Parse(slurp(symfile).c_str());
		const cJSON *e;

		ASSERT_NE(nullptr, a) << symfile;
		cJSON_ArrayForEach(e, a) {
			const cJSON *t = cJSON_GetObjectItem(e, "type");
			if (!cJSON_IsString(t) ||
			    strcmp(t->valuestring, "$QMOD"))
				continue;
			const char *f = cJSON_GetObjectItem(e, "file")->valuestring;
			const char *dst = cJSON_GetObjectItem(e, "dst")->valuestring;
			if (access(dst, F_OK) == 0)
				continue;
			std::string cmd = std::string("cp '") + f + "' '" + dst + "'";
			EXPECT_EQ(0, system(cmd.c_str())) << cmd;
		}
		cJSON_Delete(a);
	}

	static void ok(const std::string &line) {
		qcl_reply r = qcl_cmd(line);
		EXPECT_EQ(200u, r.status) << line << ": " << r.body;
	}
};

// One request through a program's qcl_recv: its headers before and after,
// what the call left and what it logged.
struct recv_run {
	qrt_env env;
	alignas(8) char mem[8192];
	struct ws ws[1];
	std::unique_ptr<qrt_http> http;

	recv_run(struct qcl *qcl, const std::vector<std::string> &hdrs,
	    int trace) {
		env.req->qsl->wid.qxid = QXID_CLIENTMARKER | 1001;
		WS_Init(ws, "req", mem, sizeof mem);
		http = std::make_unique<qrt_http>(ws, env.req->qsl,
		    SLT_ReqMethod);
		for (const std::string &h : hdrs)
			http_SetHeader(http->hp, h.c_str());
		env.req->http = http->hp;
		env.req->qcl = qcl;
		env.req->trace = trace;
		env.req->qsl->wlp = env.req->qsl->wlb;
		QCL_recv_method(qcl, &env.wrk, env.req.get(), nullptr,
		    nullptr);
	}

	unsigned handling() const { return (env.qpi.handling); }

	std::map<std::string, std::string> headers() const {
		std::map<std::string, std::string> m;

		for (unsigned u = HTTP_HDR_FIRST; u < http->hp->nhd; u++) {
			std::string h(http->hp->hd[u].b, http->hp->hd[u].e);
			size_t c = h.find(':');
			std::string v = h.substr(c + 1);
			v.erase(0, v.find_first_not_of(' '));
			m[h.substr(0, c)] = v;
		}
		return (m);
	}

	std::vector<qrt_logrec> records(unsigned tag) const {
		std::vector<qrt_logrec> v;

		for (const qrt_logrec &l : qrt_buffered(env.req->qsl))
			if (l.tag == tag)
				v.push_back(l);
		return (v);
	}
};

TEST_F(EmitRun, RecvRunsOnTheRequestsHeaders)
{
	std::string so = build(base_qcl);
	ASSERT_NE("", so);
	ok("qcl.load p " + so + " 1auto");
	ok("qcl.use p");
	struct qcl *p = qcl_named("p");
	ASSERT_NE(nullptr, p);

	using hmap = std::map<std::string, std::string>;
	const hmap plain = {
		{ "A", "a" }, { "B", "b" }, { "Host", "www.example.com" },
		{ "X-Join", "a-b!" }, { "X-Add", "onetwo" },
		{ "X-Match", "1" }, { "X-Tagged", "yes" }, { "X-Late", "yes" },
		{ "X-Greeting", "hi there" },
	};
	struct row {
		const char			*what;
		std::vector<std::string>	hdrs;
		unsigned			handling;
		hmap				add;	// over the plain ones
		std::vector<std::string>	absent;
	} rows[] = {
		{ "plain", { "A: a", "B: b", "Host: www.example.com",
		    "X-Drop: gone" }, QCL_RET_HASH, {}, { "X-Drop" } },
		// An unset header joins as nothing; a non-matching host.
		{ "unset parts", { "B: b", "Host: www.example.org" },
		  QCL_RET_HASH, { { "Host", "www.example.org" },
		  { "X-Join", "-b!" } }, { "A", "X-Match" } },
		{ "return from a sub", { "A: a", "B: b",
		    "Host: www.example.com", "X-Early: 1" }, QCL_RET_HASH,
		  { { "X-Early", "1" } }, { "X-Late" } },
		// The failing call stops the sub and the method.
		{ "failing module call", { "A: a", "B: b",
		    "Host: www.example.com", "X-Boom: 1" }, QCL_RET_FAIL,
		  { { "X-Boom", "1" }, { "X-Before", "1" } },
		  { "X-Inside", "X-After", "X-After-Boom", "X-Greeting" } },
		{ "synth", { "A: a", "B: b", "Host: www.example.com",
		    "X-Synth: here" }, QCL_RET_SYNTH,
		  { { "X-Synth", "here" } }, { "X-Greeting" } },
	};

	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		recv_run run(p, r.hdrs, 0);
		EXPECT_EQ(r.handling, run.handling());
		hmap want = plain;
		for (const auto &kv : r.add)
			want[kv.first] = kv.second;
		for (const std::string &a : r.absent)
			want.erase(a);
		EXPECT_EQ(want, run.headers());
		EXPECT_EQ(0u, run.records(SLT_QCL_trace).size());
		std::vector<qrt_logrec> err = run.records(SLT_QCL_Error);
		if (r.handling == QCL_RET_FAIL) {
			ASSERT_EQ(1u, err.size());
			EXPECT_EQ("example.fail: on purpose", err[0].text);
		} else {
			EXPECT_EQ(0u, err.size()) << err[0].text;
		}
		if (r.handling == QCL_RET_SYNTH) {
			EXPECT_EQ(404, run.env.req->err_code);
			ASSERT_NE(nullptr, run.env.req->err_reason);
			EXPECT_STREQ("Nope here", run.env.req->err_reason);
		}
	}
}

TEST_F(EmitRun, TraceRecordsOnlyWithTraceOn)
{
	std::string so = build(base_qcl);
	ASSERT_NE("", so);
	ok("qcl.load p " + so + " 1auto");
	struct qcl *p = qcl_named("p");
	ASSERT_NE(nullptr, p);
	const std::vector<std::string> hdrs = { "A: a", "B: b",
	    "X-Early: 1" };

	recv_run off(p, hdrs, 0);
	recv_run on(p, hdrs, 1);
	EXPECT_EQ(QCL_RET_HASH, off.handling());
	EXPECT_EQ(QCL_RET_HASH, on.handling());
	EXPECT_EQ(off.headers(), on.headers());
	EXPECT_EQ(0u, off.records(SLT_QCL_trace).size());
	// One record per statement run, in the order they ran, each naming
	// the program, the statement's row and its place in the source.
	std::vector<std::string> want;
	for (const char *stmt : { "if (req.http.X-Events)",
	    "set req.http.X-Join", "set req.http.X-Add = ",
	    "set req.http.X-Add +=", "unset req.http.X-Drop",
	    "if (req.http.Host ~", "call tag;", "set req.http.X-Tagged",
	    "if (req.http.X-Early)", "\t\treturn;", "if (req.http.X-Boom)",
	    "if (req.http.X-Synth)", "set req.http.X-Greeting",
	    "return (hash);\n}" }) {
		const char *at = strstr(base_qcl, stmt);
		ASSERT_NE(nullptr, at) << stmt;
		unsigned line = 1, col = 1;
		for (const char *c = base_qcl; c < at; c++) {
			if (*c == '\n') {
				line++;
				col = 1;
			} else {
				col++;
			}
		}
		// Tabs count one column; the statement starts after them.
		while (*at == '\t') {
			at++;
			col++;
		}
		want.push_back("0." + std::to_string(line) + "." +
		    std::to_string(col));
	}
	std::vector<std::string> have;
	for (const qrt_logrec &l : on.records(SLT_QCL_trace)) {
		EXPECT_EQ(0u, l.text.find("p ")) << l.text;
		have.push_back(l.text.substr(l.text.rfind(' ') + 1));
	}
	EXPECT_EQ(want, have);
	std::vector<qrt_logrec> ret = on.records(SLT_QCL_return);
	ASSERT_EQ(1u, ret.size());
	EXPECT_EQ("hash", ret[0].text);
}

// A program holding a label, an object of the module, a regex and an init
// sub goes through every temperature; the module sees each event once.
// Another program importing the same module reads the counts.
TEST_F(EmitRun, LifeCycleCountsEachEventOnce)
{
	std::string reader = build(base_qcl);
	std::string subject = build(labelled_qcl, { "l1" });
	std::string failing = build(failing_init_qcl);
	ASSERT_NE("", reader);
	ASSERT_NE("", subject);
	ASSERT_NE("", failing);

	ok("qcl.load r " + reader + " 1auto");
	ok("qcl.use r");
	ok("qcl.label l1 r");
	struct qcl *r = qcl_named("r");
	ASSERT_NE(nullptr, r);

	auto counts = [r]() {
		recv_run run(r, { "X-Events: ?" }, 0);
		EXPECT_EQ(QCL_RET_HASH, run.handling());
		return (run.headers()["X-Events"]);
	};
	struct step {
		std::string	cmd;
		unsigned	status;
		const char	*events;	// LOAD WARM COLD DISCARD after
		unsigned	label_refs;	// programs holding l1 after
	} steps[] = {
		{ "", 200, "1 1 0 0", 0 },
		{ "qcl.load s " + subject + " 1auto", 200, "2 2 0 0", 1 },
		{ "qcl.state s 0cold", 200, "2 2 1 0", 1 },
		{ "qcl.state s 1warm", 200, "2 3 1 0", 1 },
		{ "qcl.state s 0cold", 200, "2 3 2 0", 1 },
		{ "qcl.discard s", 200, "2 3 2 1", 0 },
		// A failing init unloads what the load made, once.
		{ "qcl.load f " + failing + " 1auto", 300, "3 3 2 2", 0 },
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.cmd);
		if (!s.cmd.empty()) {
			qcl_reply rep = qcl_cmd(s.cmd);
			EXPECT_EQ(s.status, rep.status) << rep.body;
		}
		QCL_Poll();
		EXPECT_EQ(s.events, counts());
		struct qcl *l1 = qcl_named("l1");
		ASSERT_NE(nullptr, l1);
		EXPECT_EQ(s.label_refs, l1->nrefs);
	}
	EXPECT_EQ(nullptr, qcl_named("s"));
	EXPECT_EQ(nullptr, qcl_named("f"));
}

} // namespace
