// The language variables: the whole table against the golden typed from the
// documented tables, version and method cases, and header names.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qrt.h"
#include "qcc_test.h"

namespace {

// Returns all that the command writes to standard output. If it cannot be started the result is
// empty, which cannot pass for the golden text because that is checked to be non-empty.
std::string
run(const std::string &cmd)
{
	std::string out;
	char buf[4096];
	size_t n;
	FILE *f = popen(cmd.c_str(), "r");

	if (f == nullptr)
		return ("");
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	pclose(f);
	return (out);
}

// Null means either that the source was not accepted or that the name did not resolve; in the
// second case the reason is in q.err(). The lookup takes the name from the tokens of q, so each
// call replaces the source.
const struct symbol *
lookup(QccT &q, const char *name)
{
	if (!q.src(name))
		return (nullptr);
	return (QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_EXISTING,
	    XREF_REF));
}

// The base class sets up the compiler for the given syntax first, and the variable table is then
// filled in for that version.
struct Vars : QccT {
	explicit Vars(int syntax) : QccT(syntax) { qcc_Var_Init(tl); }
};

}  // namespace

TEST(QccVars, TableEqualsTheGolden)
{
	std::ifstream f(std::string(QUORLAN_SOURCE_DIR) +
	    "/tests/libqcc/vars.golden");
	std::stringstream golden;

	golden << f.rdbuf();
	// Without this check a missing golden file and a command that printed nothing would compare as
	// equal.
	ASSERT_FALSE(golden.str().empty());
	std::string out = run(std::string(QUORLAN_BINARY_DIR) +
	    "/bin/qclc vars");
	EXPECT_EQ(out, golden.str());
	// A new table row changes both this count and the golden file.
	EXPECT_EQ(qcc_var_nrows, 122u);
}

// Which row a name resolves to in each version, and its masks there.
TEST(QccVars, VersionsAndMasks)
{
	static const struct {
		int		syntax;
		const char	*name;
		bool		found;
		// Masks of the methods in which the variable may be read, written and unset; 0 means in
		// none. For example, req.proto has the read mask 0x3fe in both versions, but in 41 its
		// write mask drops to 0.
		unsigned	r, w, u;
	} cases[] = {
		{ 41, "req.proto", true, 0x3fe, 0, 0 },
		{ 40, "req.proto", true, 0x3fe, 0x3fe, 0 },
		{ 41, "beresp.proto", true, 0x1800, 0, 0 },
		{ 40, "beresp.proto", true, 0x1800, 0x1800, 0 },
		{ 41, "req.hash", true, 0x1e8, 0, 0 },
		{ 41, "bereq.body", true, 0, 0, 0x400 },
		{ 41, "beresp.body", true, 0, 0x1000, 0 },
		{ 41, "resp.body", true, 0, 0x200, 0 },
		{ 41, "bereq.task_deadline", true, 0x4, 0x4, 0x4 },
		{ 41, "now", true, 0x7ffe, 0, 0 },
		{ 41, "server.hostname", true, 0x7ffe, 0, 0 },
		{ 41, "server.identity", true, 0x7ffe, 0, 0 },
		{ 41, "client.ip", true, 0x1ffe, 0, 0 },
		{ 41, "req.http.content-length", true, 0x3fe, 0, 0 },
		{ 41, "beresp.http.transfer-encoding", true, 0x1800, 0, 0 },
		{ 40, "req.esi", true, 0x3fe, 0x3fe, 0 },
		{ 41, "req.esi", false, 0, 0, 0 },
		{ 41, "resp.do_esi", true, 0x300, 0x300, 0 },
		{ 40, "resp.do_esi", false, 0, 0, 0 },
		{ 40, "beresp.backend.ip", true, 0x800, 0, 0 },
		{ 41, "beresp.backend.ip", false, 0, 0, 0 },
		{ 41, "sess.xid", true, 0x1ffe, 0, 0 },
		{ 40, "sess.xid", false, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		// The syntax decides which rows are present, so each case needs a table of its own.
		Vars q(c.syntax);
		const struct symbol *sym = lookup(q, c.name);
		EXPECT_EQ(sym != nullptr, c.found) << c.name << c.syntax;
		if (sym == nullptr) {
			// A name that exists in another version alone is refused with a hint about versions,
			// not as a plain unknown name.
			EXPECT_NE(q.err().find("(Only available when"),
			    std::string::npos) << q.err();
			continue;
		}
		EXPECT_EQ(sym->r_methods, c.r) << c.name;
		EXPECT_EQ(sym->w_methods, c.w) << c.name;
		EXPECT_EQ(sym->u_methods, c.u) << c.name;
	}
	Vars q(41);
	// The lookups from here tie the bare numbers above to named methods. The mask of client.ip is
	// 0x1ffe and that of now is 0x7ffe, so the two bits by which they differ, 0x6000, are those of
	// INIT and FINI.
	const struct symbol *h = lookup(q, "req.hash");
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(h->r_methods & QCL_MET_DELIVER);
	EXPECT_FALSE(h->r_methods & QCL_MET_RECV);
	h = lookup(q, "client.ip");
	EXPECT_FALSE(h->r_methods & (QCL_MET_INIT | QCL_MET_FINI));
	h = lookup(q, "now");
	EXPECT_TRUE(h->r_methods & QCL_MET_INIT);
	EXPECT_TRUE(h->r_methods & QCL_MET_FINI);
}

TEST(QccVars, Texts)
{
	Vars q(40);
	const struct symbol *s;

	s = lookup(q, "beresp.backend.ip");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s->rname, "QRT_r_beresp_backend_ip(ctx)");
	// A variable that cannot be written or unset has null texts for those uses.
	EXPECT_EQ(s->lname, nullptr);
	EXPECT_EQ(s->uname, nullptr);
	EXPECT_EQ(s->eval, qcc_Eval_Var);
	s = lookup(q, "req.url");
	// The text for writing stops after the context argument, since the value and the closing
	// parenthesis have to follow it.
	EXPECT_STREQ(s->lname, "QRT_l_req_url(ctx, ");
	s = lookup(q, "sess.timeout_idle");
	EXPECT_STREQ(s->uname, "QRT_u_sess_timeout_idle(ctx)");
	s = lookup(q, "req_top.http");
	// The bare prefix is not a variable: it has no kind, its texts name the header set, and its
	// wildcard function serves the names below it.
	EXPECT_EQ(s->kind, SYM_NONE);
	EXPECT_STREQ(s->rname, "HDR_REQ_TOP");
	EXPECT_STREQ(s->lname, "HDR_REQ_TOP");
	EXPECT_EQ(s->uname, nullptr);
	EXPECT_EQ(s->wildcard, qcc_Var_Wildcard);
	s = lookup(q, "resp.http.Content-Length");
	// The symbol found has the lower-case spelling although the source is capitalised, so names
	// are matched without regard to case. The hyphen, character 0x2d, becomes _2d_ to make a valid
	// C name.
	EXPECT_EQ(s->eval, qcc_Eval_ProtectedHeader);
	EXPECT_STREQ(s->rname, "qgc_hdr_resp_content_2d_length");
}

TEST(QccVars, HeaderNames)
{
	static const struct {
		// Quoting lets characters reach the header check that a bare name could not contain.
		const char	*name;
		bool		ok;
	} cases[] = {
		{ "req.http.\"a b\"", false },
		{ "req.http.{\"a\rb\"}", false },
		{ "req.http.\"\"", false },
		{ "req.http.\"a:b\"", false },
		{ "req.http.\"!#$%&'*+-.^_`|~\"", true },
		{ "req.http.\"\xe9\"", false },
	};
	for (const auto &c : cases) {
		Vars q(41);
		const struct symbol *s = lookup(q, c.name);
		EXPECT_EQ(s != nullptr, c.ok) << c.name;
		if (!c.ok) {
			// "req.http." is nine characters long, so the error points at column 10, where the
			// quoted part begins.
			EXPECT_EQ(q.err().rfind("Invalid header name\nAt: (input "
			    "Line 1 Pos 10)\n", 0), 0u) << q.err();
		}
	}
	// The longest name accepted has 250 characters; the pair pins both sides of the limit.
	for (size_t l : { 250, 251 }) {
		Vars q(41);
		std::string n = "req.http.\"" + std::string(l, 'h') + "\"";
		EXPECT_EQ(lookup(q, n.c_str()) != nullptr, l == 250) << l;
	}
}

TEST(QccVars, HeaderConstantOncePerSymbol)
{
	Vars q(41);
	const struct symbol *a = lookup(q, "req.http.X-Foo");
	const struct symbol *b = lookup(q, "bereq.http.x-foo");

	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// Resolving a header writes nothing; its constant appears at the first use.
	EXPECT_EQ(q.fh(), "");
	qcc_Var_HeaderUse(q.tl, a);
	// Another spelling finds the same symbol, so this second use adds no constant.
	qcc_Var_HeaderUse(q.tl, lookup(q, "REQ.HTTP.x-foo"));
	qcc_Var_HeaderUse(q.tl, b);
	// The constant keeps the spelling seen first. Its leading octal byte counts the name and the
	// colon: "X-Foo:" is six characters. The bereq header is a separate symbol and gets its own
	// constant.
	EXPECT_EQ(q.fh(),
	    "static const struct gethdr_s qgc_hdr_req_X_2d_Foo[1] = "
	    "{{ HDR_REQ, \"\\006X-Foo:\" }};\n"
	    "static const struct gethdr_s qgc_hdr_bereq_x_2d_foo[1] = "
	    "{{ HDR_BEREQ, \"\\006x-foo:\" }};\n");
	EXPECT_STREQ(a->lname, "QRT_SetHdr(ctx, qgc_hdr_req_X_2d_Foo, ");
	EXPECT_STREQ(a->uname, "QRT_UnsetHdr(ctx, qgc_hdr_req_X_2d_Foo)");
	EXPECT_EQ(b->r_methods, 0x1c04u);
}
