// Expressions by operator and conversion rule, in the methods that may or
// may not use what they read; ACL entries through a fed resolver; the
// behaviours the compiler's features switch.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "qsa.h"
#include "qss.h"
#include "qcc_check_test.h"

/* The type of text as an expression in method, or the first line of the
 * diagnostic that refuses it there. */
static std::string
type_of(const char *text, const char *method)
{
	// Gives the expressions a backend b1 and an ACL a1 to name. They are parsed first, as a source
	// of their own, so that an error in the tested text cannot be mistaken for one in here.
	static const char decls[] =
	    "qcl 4.1;\n"
	    "backend b1 { .host = \"127.0.0.1\"; }\n"
	    "acl a1 { \"10.0.0.0\"/8; }\n";
	struct qcc *tl = QCC_New();
	struct qcc_front *fe;
	struct proc *p;
	struct expr *e = NULL;
	const struct qcc_method_def *md = NULL;
	struct token *last;
	std::string r;

	for (unsigned u = 0; u < qcc_nmethods; u++)
		if (!strcmp(qcc_methods[u].name, method))
			md = &qcc_methods[u];
	// A method name missing from the table stops the run here, before md->bit is read below.
	QCHECK_NN(md);
	qcc_FrontTables(tl);
	// Expressions such as storage.s0.happy need this name to exist before they are parsed.
	qcc_stevedore(tl, "s0");
	qcc_lex_source(tl, qcc_new_source(decls, "test", "decls"), 1);
	QCHECK(!tl->err);
	qcc_Parse(tl);
	QCHECK(!tl->err);
	// Both sources end up in one token list. The end of the declarations is remembered so that
	// parsing can start at the token after it, the first of the expression.
	last = QTAILQ_LAST(&tl->tokens, tokenhead);
	qcc_lex_source(tl, qcc_new_source(text, "test", "expr"), 1);
	if (!tl->err) {
		fe = qcc_Front(tl);
		// A hand-made proc takes the place of a sub's body, so that what the expression reads is
		// recorded on it. Both lists start out empty, so their tail pointers must point at the
		// list heads for the first append to work.
		p = (struct proc *)TlAlloc(tl, sizeof *p);
		p->magic = QCC_PROC_MAGIC;
		p->utail = &p->uses;
		p->ctail = &p->calls;
		fe->proc = p;
		tl->t = QTAILQ_NEXT(last, list);
		// VOID asks for no particular type, so the expression keeps its own: 1 + 2.5 comes back as
		// REAL.
		qcc_Expr(tl, &e, VOID);
		// A valid expression may end before the text does. For "1 2" the parser stops at the 2,
		// which is not the end of input.
		if (!tl->err && tl->t->tok != EOI)
			r = "trailing tokens";
		else if (!tl->err)
			r = e->fmt->name;
		// A use is allowed in the methods whose bits are in its mask. Reading beresp.ttl parses
		// without error in any sub, and is refused here when the bit of qcl_recv is missing. The
		// message then replaces the type found above.
		for (const struct procuse *pu = p->uses; !tl->err &&
		    pu != NULL; pu = pu->next)
			if (!(pu->mask & md->bit))
				r = std::string(pu->what) + " in method '" +
				    method + "'";
	}
	if (tl->err) {
		// The buffer has to be finished before its text can be read. Only the first line is kept,
		// since the lines after it would tie the table to more than the message.
		QCHECK(QSB_finish(tl->sb) == 0);
		r = QSB_data(tl->sb);
		r = r.substr(0, r.find('\n'));
	}
	QCC_Free(&tl);
	return (r);
}

TEST(QccTypes, OperatorsAndConversions)
{
	// Order and type both matter in these rows. A DURATION scales by a number from either side,
	// but cannot be divided by another DURATION. A STRING on the left turns + into joining, so "a"
	// + 1 passes while 1 KB + 1 does not. Constants are folded before the checks: 3 - 3 is seen as
	// a zero divisor, and 9007199254740992 * 1024 is 2^53 * 2^10 = 2^63, one more than a signed
	// 64-bit integer holds.
	static const struct {
		const char *expr, *method, *want;
	} cases[] = {
		{ "1 + 2 * 3", "qcl_recv", "INT" },
		{ "1 + 2.5", "qcl_recv", "REAL" },
		{ "7 % 2", "qcl_recv", "INT" },
		{ "7.0 % 2", "qcl_recv",
		    "Operator % not possible on types REAL and INT" },
		{ "10s + 1m", "qcl_recv", "DURATION" },
		{ "10ms", "qcl_recv", "DURATION" },
		{ "-5s", "qcl_recv", "DURATION" },
		{ "-(1s + 1s)", "qcl_recv", "DURATION" },
		{ "10s * 2", "qcl_recv", "DURATION" },
		{ "2 * 10s", "qcl_recv", "DURATION" },
		{ "10s / 2.5", "qcl_recv", "DURATION" },
		{ "10s / 2s", "qcl_recv",
		    "Operator / not possible on types DURATION and DURATION" },
		{ "10s + 1", "qcl_recv",
		    "Operator + not possible on types DURATION and INT" },
		{ "now + 1s", "qcl_recv", "TIME" },
		{ "now - req.time", "qcl_recv", "DURATION" },
		{ "now + now", "qcl_recv",
		    "Operator + not possible on types TIME and TIME" },
		{ "1.5 KB + 1 B", "qcl_recv", "BYTES" },
		{ "2 KB * 3", "qcl_recv", "BYTES" },
		{ "1 KB + 1", "qcl_recv",
		    "Operator + not possible on types BYTES and INT" },
		{ "\"a\" + 1", "qcl_recv", "STRING" },
		{ "\"t=\" + now + \" d=\" + 1s", "qcl_recv", "STRING" },
		{ "req.url + client.ip", "qcl_recv", "STRING" },
		{ "\"a\" + req.http.x", "qcl_recv", "STRING" },
		{ "\"a\" + req", "qcl_recv", "Cannot convert HTTP to STRING" },
		{ "-\"a\"", "qcl_recv", "Operator - not possible on type STRING" },
		{ "1 == 1.0", "qcl_recv", "BOOL" },
		{ "req.url == \"/\"", "qcl_recv", "BOOL" },
		{ "req.http.a != req.http.b", "qcl_recv", "BOOL" },
		{ "req.http.a == 1", "qcl_recv", "BOOL" },
		{ "client.ip == server.ip", "qcl_recv", "BOOL" },
		{ "req.backend_hint == b1", "qcl_recv", "BOOL" },
		{ "true != false", "qcl_recv", "BOOL" },
		{ "1 < 2s", "qcl_recv",
		    "Comparison of different types: INT '<' DURATION" },
		{ "\"a\" < \"b\"", "qcl_recv",
		    "Operator < not possible on type STRING" },
		{ "now == now", "qcl_recv",
		    "Operator == not possible on type TIME" },
		{ "now > req.time", "qcl_recv", "BOOL" },
		{ "1 KB <= 2 KB", "qcl_recv", "BOOL" },
		{ "1 < 2 < 3", "qcl_recv",
		    "Comparisons cannot be chained; use parentheses and '&&'" },
		{ "req.url ~ \"^/a\" + \"b\"", "qcl_recv", "BOOL" },
		{ "client.ip ~ a1", "qcl_recv", "BOOL" },
		{ "client.ip !~ \"^10\\\\.\"", "qcl_recv", "BOOL" },
		{ "req.url ~ req.url", "qcl_recv",
		    "Expected a regular expression (a string literal) after '~'" },
		{ "req.url ~ \"(\"", "qcl_recv", "Regexp compilation error:" },
		{ "!req.url", "qcl_recv", "BOOL" },
		{ "req.http.a && 1 || now", "qcl_recv", "BOOL" },
		{ "!req", "qcl_recv", "Expression has type HTTP, expected BOOL" },
		{ "1 / 0", "qcl_recv", "Constant division by zero" },
		{ "req.xid % (3 - 3)", "qcl_recv", "Constant division by zero" },
		{ "1.0 / 0", "qcl_recv", "Constant division by zero" },
		{ "9007199254740992 * 1024", "qcl_recv", "Constant INT overflow" },
		{ "storage.s0.free_space", "qcl_init", "BYTES" },
		{ "storage.s0.happy", "qcl_recv", "BOOL" },
		{ "storage.s0.nosuch", "qcl_recv",
		    "Unknown method 'nosuch' of type STEVEDORE" },
		{ "b1.resolve()", "qcl_recv", "BACKEND" },
		{ "req.url.upper()", "qcl_recv", "STRING" },
		{ "(req.url + \"x\").lower()", "qcl_recv", "STRING" },
		{ "req.url.upper", "qcl_recv", "Expected '(' got end of input" },
		{ "beresp.ttl", "qcl_recv",
		    "'beresp.ttl' cannot be read in method 'qcl_recv'" },
		{ "beresp.ttl", "qcl_backend_error", "DURATION" },
		{ "req.hash", "qcl_deliver", "BLOB" },
		{ "req.hash", "qcl_recv",
		    "'req.hash' cannot be read in method 'qcl_recv'" },
		{ "now", "qcl_fini", "TIME" },
		{ "client.ip", "qcl_init",
		    "'client.ip' cannot be read in method 'qcl_init'" },
		{ "bereq.body", "qcl_backend_fetch",
		    "Variable 'bereq.body' cannot be read." },
		{ "req.http", "qcl_recv",
		    "Symbol 'req.http' type (none) cannot be used in expression." },
		{ "req.nosuch", "qcl_recv", "Symbol not found: 'req.nosuch'" },
		{ "resp.do_esi", "qcl_deliver", "BOOL" },
		{ "1 2", "qcl_recv", "trailing tokens" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(type_of(c.expr, c.method), c.want)
		    << c.expr << " in " << c.method;
}

/*--------------------------------------------------------------------*/

static int
fed_resolver(const char *addr, const char *def_port, qss_resolved_f *func,
    void *priv, const char **err)
{
	// The port is in network byte order, high byte first: 0, 80 is port 80.
	unsigned char a4[4], a6[16], port[2] = { 0, 80 };
	// Shared by both addresses of two.example. The second overwrites the first once the callback
	// for the first has returned.
	char buf[qsa_suckaddr_len * 2];
	int r;

	if (!strcmp(addr, "two.example")) {
		QCHECK(inet_pton(AF_INET, "192.0.2.7", a4) == 1);
		QCHECK(inet_pton(AF_INET6, "2001:db8::7", a6) == 1);
		// A nonzero answer from the callback ends the feed before the IPv6 address and is handed
		// back to the caller.
		r = func(priv, QSA_BuildFAP(buf, AF_INET, a4, 4, port, 2));
		if (r == 0)
			r = func(priv, QSA_BuildFAP(buf, AF_INET6, a6, 16,
			    port, 2));
		return (r);
	}
	if (!strcmp(addr, "none.example")) {
		*err = "Name or service not known";
		// The text left in *err becomes the tail of the compiler's "could not be resolved"
		// message.
		return (-1);
	}
	// Apart from the two names above, the rows hold literal addresses, so the real resolver has no
	// name to look up and the test does not depend on the network.
	return (QSS_resolver(addr, def_port, func, priv, err));
}

/* "[!]address/prefix" of each entry of the ACL a, then "|" and the
 * warnings, or the first line of the error. */
static std::string
acl_of(const char *entries)
{
	// The qcl_recv is there to use the ACL. With err_unref set below, an unused one would fail the
	// check before its entries could be compared.
	std::string prog = std::string("qcl 4.1;\nbackend default none;\n"
	    "acl a {\n") + entries + "}\nsub qcl_recv {\n\tif (client.ip ~ a) "
	    "{ return (pass); }\n}\n";
	// The resolver is a global shared by the whole test binary. It is put back right after the
	// check, before anything is read from the result.
	qcc_resolver_f *old = qcc_resolver;
	std::string list;
	struct qcc *tl = QCC_New();
	struct source *sp;

	qcc_resolver = fed_resolver;
	qcc_FrontTables(tl);
	tl->err_unref = 1;
	sp = qcc_new_source(prog.c_str(), "test", "acl");
	(void)qcc_CheckSource(tl, sp);
	qcc_resolver = old;
	QCHECK(QSB_finish(tl->sb) == 0);
	if (tl->err) {
		// The buffer holds the warnings first, up to warn_end, and the error after them. Skipping
		// that many bytes leaves the error at the front.
		list = QSB_data(tl->sb) + tl->fe->warn_end;
		list = list.substr(0, list.find('\n'));
	} else {
		for (const struct qcc_acl_entry *ae = tl->fe->acls->entries;
		    ae != NULL; ae = ae->next)
			list += std::string(ae->neg ? "!" : "") + ae->text +
			    "/" + std::to_string(ae->mask) + " ";
		list += "|";
		std::string w(QSB_data(tl->sb), tl->fe->warn_end);
		// Each match adds the text between "Warning: ", which is 9 characters long, and the end of
		// its line. Stepping p by one is enough for the next search to miss the match just
		// handled.
		for (size_t p = 0; (p = w.find("Warning: ", p)) !=
		    std::string::npos; p++)
			list += " " + w.substr(p + 9, w.find('\n', p) - p - 9);
	}
	QCC_Free(&tl);
	return (list);
}

TEST(QccAcl, Entries)
{
	// A prefix on a name applies to both addresses it resolves to. For two.example with /24, the
	// IPv6 address 2001:db8::7 keeps its first three bytes, 20 01 0d, and becomes 2001:d00::. An
	// address without quotes is read as a number first, which is why the last row complains about
	// 10.0.
	static const struct {
		const char *entries, *want;
	} cases[] = {
		{ "\"127.0.0.1\";", "127.0.0.1/32 |" },
		{ "\"10.0.0.0\"/8; !\"10.1.0.0\"/16;", "10.0.0.0/8 !10.1.0.0/16 |" },
		{ "\"::1\"; \"fd00::\"/8;", "::1/128 fd00::/8 |" },
		{ "\"two.example\";", "192.0.2.7/32 2001:db8::7/128 |" },
		{ "\"two.example\"/24;", "192.0.2.0/24 2001:d00::/24 |"
		    " 192.0.2.7/24 has host bits set beyond its prefix; using"
		    " 192.0.2.0/24 2001:db8::7/24 has host bits set beyond its"
		    " prefix; using 2001:d00::/24" },
		{ "\"10.1.2.3\"/8;", "10.0.0.0/8 | 10.1.2.3/8 has host bits "
		    "set beyond its prefix; using 10.0.0.0/8" },
		{ "\"0.0.0.0\"/0;", "0.0.0.0/0 |" },
		{ "\"10.0.0.0\"/33;",
		    "Prefix /33 is too long for an IPv4 address" },
		{ "\"none.example\";", "ACL entry \"none.example\" could not be "
		    "resolved: Name or service not known" },
		{ "\"10.0.0.1\"", "Expected ';' got }" },
		{ "10.0.0.1;", "Expected CSTR got 10.0" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(acl_of(c.entries), c.want) << c.entries;
}

/*--------------------------------------------------------------------*/

TEST(QccFeatures, UnusedIsAWarningWithoutErrUnref)
{
	// Nothing refers to the spare backend, the sub, the probe or the ACL, so all four are unused.
	static const char prog[] = "qcl 4.1;\nbackend default none;\n"
	    "backend spare { .host = \"127.0.0.1\"; }\n"
	    "sub helper { }\nprobe p { .url = \"/\"; }\n"
	    "acl nobody { \"192.0.2.1\"; }\n";
	CheckResult r;

	// The callback changes the compiler's settings for this one check, here turning unused objects
	// from errors into warnings.
	r = check_text(prog, "t", [](struct qcc *tl) { tl->err_unref = 0; });
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.error, "");
	// One per object.
	EXPECT_NE(r.warnings.find("Warning: Unused sub 'helper'"),
	    std::string::npos) << r.warnings;
	EXPECT_NE(r.warnings.find("Warning: Unused acl 'nobody'"),
	    std::string::npos);
	EXPECT_NE(r.warnings.find("Warning: Unused probe 'p'"),
	    std::string::npos);
	EXPECT_NE(r.warnings.find("Warning: Unused backend 'spare'"),
	    std::string::npos);
	// The same text without the callback now fails. By name, helper sorts before nobody, p and
	// spare.
	r = check_text(prog, "t");
	EXPECT_EQ(r.rc, -1);
	// The first in name order stops the check.
	EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
	    "Unused sub 'helper', defined:");
}

TEST(QccFeatures, InlineC)
{
	// Holds inline C both at the top level and inside a sub, so the second check passes only if
	// the setting admits it in both places.
	static const char prog[] = "qcl 4.1;\nbackend default none;\n"
	    "C{ #include <stdio.h> }C\nsub qcl_recv { C{ (void)0; }C }\n";

	EXPECT_EQ(check_text(prog, "t").rc, -1);
	EXPECT_EQ(check_text(prog, "t", [](struct qcc *tl) {
	    tl->allow_inline_c = 1; }).rc, 0);
}

TEST(QccFeatures, Labels)
{
	// A label named like a variable is not declared, and the name
	// keeps meaning the variable.
	CheckResult r = check_text("qcl 4.1;\nbackend default none;\n"
	    "sub qcl_recv { return (qcl(now)); }\n", "t",
	    [](struct qcc *tl) { qcc_Label(tl, "now"); });
	EXPECT_EQ(r.rc, -1);
	EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
	    "Symbol 'now' has wrong type (var), expected qcl:");
	// No variable is called l2, so this label is declared and can be returned.
	r = check_text("qcl 4.1;\nbackend default none;\n"
	    "sub qcl_recv { return (qcl(l2)); }\n", "t",
	    [](struct qcc *tl) { qcc_Label(tl, "l2"); });
	EXPECT_EQ(r.rc, 0) << r.error;
}

TEST(QccFeatures, DefaultDirector)
{
	struct qcc *tl = QCC_New();
	// The backend named default is declared second, which shows that the name wins over the order.
	// Setting a as the hint keeps it from being reported as unused.
	static const char prog[] = "qcl 4.1;\n"
	    "backend a { .host = \"127.0.0.1\"; }\n"
	    "backend default { .host = \"127.0.0.1\"; .port = \"81\"; }\n"
	    "sub qcl_recv { set req.backend_hint = a; }\n";

	qcc_FrontTables(tl);
	tl->err_unref = 1;
	ASSERT_EQ(qcc_CheckSource(tl, qcc_new_source(prog, "t", "t")), 0);
	ASSERT_NE(tl->fe->default_director, nullptr);
	EXPECT_STREQ(tl->fe->default_director->name, "default");
	QCC_Free(&tl);
	// Without one named default, the first one declared.
	CheckResult r = check_text("qcl 4.1;\n"
	    "backend first { .host = \"127.0.0.1\"; }\n"
	    "backend second { .host = \"127.0.0.1\"; .port = \"81\"; }\n",
	    "t");
	// The choice is seen indirectly here. Neither backend is named in a sub, and "first" would
	// come first in name order, so a complaint about "second" means that "first" counts as used by
	// being the default.
	EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
	    "Unused backend 'second', defined:");
}

/* Deep nesting is refused with a diagnostic, not a crash; a long chain of
 * elsif is no nesting at all. */
TEST(QccFeatures, Nesting)
{
	// 100000 levels would exhaust the stack of a parser that recursed without a limit.
	std::string prog = "qcl 4.1;\nbackend default none;\n"
	    "sub qcl_recv {\n\tset req.http.x = " + std::string(100000, '(') +
	    "1" + std::string(100000, ')') + ";\n}\n";
	CheckResult r = check_text(prog, "t");
	EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
	    "Nested more than 256 levels deep");
	// A run of unary operators nests without any parentheses, and has to meet the same limit.
	prog = "qcl 4.1;\nbackend default none;\nsub qcl_recv {\n\tset "
	    "req.http.x = " + std::string(100000, '!') + "true;\n}\n";
	r = check_text(prog, "t");
	EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
	    "Nested more than 256 levels deep");
	prog = "qcl 4.1;\nbackend default none;\nsub qcl_recv {\n";
	// The blocks are never closed. The limit is reached long before the parser could get to the
	// missing braces.
	for (int i = 0; i < 1000; i++)
		prog += "if (true) {\n";
	r = check_text(prog, "t");
	EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
	    "Nested more than 256 levels deep");
	prog = "qcl 4.1;\nbackend default none;\nsub qcl_recv {\n"
	    "\tif (req.restarts == 0) { }\n";
	// Adds 19999 branches to one if statement, far beyond 256, and the check must still pass.
	for (int i = 1; i < 20000; i++)
		prog += "\telsif (req.restarts == " + std::to_string(i) +
		    ") { set req.http.x = \"" + std::to_string(i) + "\"; }\n";
	prog += "}\n";
	r = check_text(prog, "t");
	// The message is cut to 200 characters because the source it may quote is huge.
	EXPECT_EQ(r.rc, 0) << r.error.substr(0, 200);
}

/*--------------------------------------------------------------------*/

/* The expressions of the program's first qcl_recv statement's calls. */
TEST(QccCalls, ArgumentsAreCheckedExpressions)
{
	// The second argument is given by name, and adds a value known only at run time, so it cannot
	// be folded into a constant.
	static const char prog[] = "qcl 4.1;\nimport example as ex;\n"
	    "backend default none;\n"
	    "sub qcl_recv {\n"
	    "\tset req.http.x = ex.pick(\"a\", n = 2 + req.restarts);\n"
	    "}\n";
	struct qcc *tl = QCC_New();
	const struct stmt *st;
	const struct expr *e;

	tl->err_unref = 1;
	// The import is resolved while checking, so the module directory has to be set before
	// qcc_CheckSource.
	QFIL_setpath(&tl->qmod_path,
	    (std::string(QUORLAN_BINARY_DIR) + "/qmod/.libs").c_str());
	qcc_FrontTables(tl);
	ASSERT_EQ(qcc_CheckSource(tl, qcc_new_source(prog, "t", "t")), 0)
	    << QSB_data(tl->sb);
	// The program has one sub with one statement, so the first proc's body is the set statement
	// itself.
	st = tl->fe->procs->body;
	ASSERT_EQ(st->op, SO_SET);
	e = st->e;
	ASSERT_EQ(e->op, EO_CALL);
	EXPECT_EQ(e->fmt, STRING);
	EXPECT_STREQ(e->sym->name, "pick");
	// The binder's C call names the arguments, which stay expressions.
	EXPECT_NE(strstr(e->cexpr, "\v{0}"), nullptr) << e->cexpr;
	// The number in the braces is the argument's index in xargs: {0} is "a" and {1} is 2 +
	// req.restarts.
	EXPECT_NE(strstr(e->cexpr, "\v{1}"), nullptr) << e->cexpr;
	ASSERT_EQ(tl->fe->nxargs, 2U);
	EXPECT_EQ(tl->fe->xargs[0]->op, EO_CONST);
	EXPECT_STREQ(tl->fe->xargs[0]->str, "a");
	EXPECT_EQ(tl->fe->xargs[1]->op, EO_ARITH);
	EXPECT_EQ(tl->fe->xargs[1]->fmt, INT);
	QCC_Free(&tl);

	// Arguments convert as any value does, and are refused the same way.
	CheckResult r = check_text("qcl 4.1;\nimport example;\n"
	    "backend default none;\nsub qcl_recv {\n"
	    "\tset req.http.x = example.hello(req);\n}\n", "t");
	EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
	    "Cannot convert HTTP to STRING");
	// The TIME argument is accepted where the HTTP one above was refused, because a TIME converts
	// to STRING.
	r = check_text("qcl 4.1;\nimport example;\n"
	    "backend default none;\nsub qcl_recv {\n"
	    "\tset req.http.x = example.hello(now + 1s) + example.events("
	    "DISCARD);\n}\n", "t");
	EXPECT_EQ(r.rc, 0) << r.error;
}

/* Methods of an instance resolve below the object its "new" named, so
 * under an import's other name too. */
TEST(QccCalls, InstanceMethodsUnderAnAlias)
{
	for (const char *imp : { "import example;", "import example as ex;" }) {
		// The object must be made through the name the import gave the module.
		std::string obj = strstr(imp, " as ") ? "ex.obj" : "example.obj";
		CheckResult r = check_text(std::string("qcl 4.1;\n") + imp +
		    "\nbackend default none;\nsub qcl_init {\n\tnew g = " +
		    obj + "(\"hi\");\n}\nsub qcl_recv {\n\tset req.http.x = "
		    "g.greeting() + g.calls();\n}\n", "t");
		EXPECT_EQ(r.rc, 0) << imp << "\n" << r.error;
		r = check_text(std::string("qcl 4.1;\n") + imp +
		    "\nbackend default none;\nsub qcl_init {\n\tnew g = " +
		    obj + "();\n}\nsub qcl_recv {\n\tset req.http.x = "
		    "g.nosuch();\n}\n", "t");
		// The message names the type as example.obj under the alias as well, so one expected text
		// serves both imports.
		EXPECT_EQ(r.error.substr(0, r.error.find('\n')),
		    "Unknown method 'nosuch' of type example.obj") << imp;
	}
}
