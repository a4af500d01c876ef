// The symbol tree: name order and case, lookups with their version hints,
// wildcards, partial names, handles, aliases, C names and walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qcc_test.h"

namespace {

// Filled by collect, whose signature has no argument for a result. Only walk should be called by
// tests, as it empties the list first.
std::vector<std::string> walked;

void
collect(struct qcc *, const struct symbol *sym)
{
	struct qsb *sb = QSB_new_auto();

	QCC_SymName(sb, sym);
	walked.emplace_back(QSB_data(sb), (size_t)QSB_len(sb));
	QSB_destroy(&sb);
}

// Gives the full dotted names below ns in walk order; a kind other than SYM_NONE narrows the list.
// The result is a copy, so it survives the next call.
std::vector<std::string>
walk(struct qcc *tl, const struct qcc_namespace *ns,
    const struct kind *kind = SYM_NONE)
{
	walked.clear();
	QCC_WalkSymbols(tl, collect, ns, kind);
	return (walked);
}

// Lists the direct child nodes whether or not they carry a symbol, while walk gives only those
// with one. Comparing the two shows nodes that a failed lookup left behind.
std::vector<std::string>
children(const struct symtab *st)
{
	std::vector<std::string> v;
	const struct symtab *c;

	QTAILQ_FOREACH(c, &st->children, list)
		v.emplace_back(c->name);
	return (v);
}

// A fresh instance with the types and language variables declared.
struct Tables : QccT {
	// Tests that use plain QccT start without these tables and make the few symbols they need
	// themselves.
	explicit Tables(int syntax) : QccT(syntax)
	{
		qcc_Type_Init(tl);
		qcc_Var_Init(tl);
	}
};

}  // namespace

TEST(QccSymb, ChildrenSortCaseInsensitivelyAndKeepFirstSpelling)
{
	QccT q;

	// Created out of order. "a" sorts before the longer "ab", and "B" comes last although its byte
	// value is below that of "a": case is ignored in comparing but kept in the name.
	QCC_MkSym(q.tl, "x.ab", SYM_MAIN, SYM_VAR, 0, 99);
	QCC_MkSym(q.tl, "x.a", SYM_MAIN, SYM_VAR, 0, 99);
	QCC_MkSym(q.tl, "x.B", SYM_MAIN, SYM_VAR, 0, 99);
	const struct symtab *x = QTAILQ_FIRST(&q.tl->syms[0]->children);
	EXPECT_EQ(children(x), (std::vector<std::string>{ "a", "ab", "B" }));
	EXPECT_EQ(walk(q.tl, SYM_MAIN),
	    (std::vector<std::string>{ "x.a", "x.ab", "x.B" }));
}

TEST(QccSymb, NamesAreCaseInsensitive)
{
	Tables q(41);
	// This lookup does not count as a reference, so nref below is just the four with XREF_REF.
	const struct symbol *want = qcc_SymFind(q.tl, SYM_MAIN, "req.url",
	    SYM_VAR, 41, 41);

	ASSERT_NE(want, nullptr);
	for (const char *n : { "req.url", "REQ.url", "req.URL", "ReQ.UrL" }) {
		ASSERT_TRUE(q.src(n));
		EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE,
		    SYMTAB_EXISTING, XREF_REF), want) << n;
		EXPECT_EQ(q.tl->t->tok, EOI) << n;
	}
	EXPECT_EQ(want->nref, 4u);
	// Only the last part of the dotted name, in the table's spelling, whatever case the source
	// used.
	EXPECT_STREQ(want->name, "url");
}

TEST(QccSymb, FailedLookupsLeaveEmptyNodesThatWalksPass)
{
	QccT q;

	QCC_MkSym(q.tl, "a", SYM_MAIN, SYM_VAR, 0, 99);
	ASSERT_TRUE(q.src("x.y.z"));
	// SYMTAB_NOERR makes the miss silent, but the search still adds a node for "x". Code that goes
	// over the nodes must allow for ones without a symbol.
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_NOERR,
	    XREF_NONE), nullptr);
	EXPECT_EQ(q.err(), "");
	EXPECT_EQ(children(q.tl->syms[0]),
	    (std::vector<std::string>{ "a", "x" }));
	EXPECT_EQ(walk(q.tl, SYM_MAIN), (std::vector<std::string>{ "a" }));
}

// Exact lookups and their whole diagnostics, location included.
TEST(QccSymb, LookupDiagnostics)
{
	// A name that exists for another syntax gets a hint with the range, 41 printed as 4.1 and an
	// open end left out. A name without any such entry gets no hint.
	static const struct {
		int		syntax;
		const char	*name;
		const char	*want;
	} cases[] = {
		{ 41, "req.esi",
		    "Symbol not found: 'req.esi' (Only available when QCL "
		    "syntax <= 4.0)\nAt: (input Line 1 Pos 1)\nreq.esi\n"
		    "#######\n" },
		{ 40, "local.endpoint",
		    "Symbol not found: 'local.endpoint' (Only available when "
		    "4.1 <= QCL syntax)\nAt: (input Line 1 Pos 1)\n"
		    "local.endpoint\n##############\n" },
		{ 40, "resp.do_esi",
		    "Symbol not found: 'resp.do_esi' (Only available when "
		    "4.1 <= QCL syntax)\nAt: (input Line 1 Pos 1)\n"
		    "resp.do_esi\n###########\n" },
		{ 41, "  req.nothing",
		    "Symbol not found: 'req.nothing'\nAt: (input Line 1 Pos 3)"
		    "\n  req.nothing\n--###########\n" },
		{ 40, "req.http.\"X-Foo\"",
		    "Quoted headers are available for QCL >= 4.1.\nAt:(input "
		    "Line 1 Pos 10)\nreq.http.\"X-Foo\"\n---------#######\n" },
	};
	// The mark starts at the failing token, counted from 1: two blanks put req.nothing at Pos 3,
	// and the nine characters of "req.http." put the quoted part at Pos 10.
	for (const auto &c : cases) {
		Tables q(c.syntax);
		ASSERT_TRUE(q.src(c.name));
		EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE,
		    SYMTAB_EXISTING, XREF_REF), nullptr) << c.name;
		EXPECT_EQ(q.err(), c.want) << c.name;
		EXPECT_EQ(q.tl->err, 1) << c.name;
	}
}

TEST(QccSymb, HeadersComeFromTheWildcard)
{
	static const struct {
		int		syntax;
		const char	*name;
	} cases[] = {
		{ 41, "req.http.X-Foo" },
		{ 40, "req.http.X-Foo" },
		{ 41, "req.http.\"X-Foo\"" },
		{ 41, "req.http.x-foo" },
	};
	for (const auto &c : cases) {
		Tables q(c.syntax);
		ASSERT_TRUE(q.src(c.name));
		const struct symbol *sym = QCC_SymbolGet(q.tl, SYM_MAIN,
		    SYM_NONE, SYMTAB_EXISTING, XREF_REF);
		ASSERT_NE(sym, nullptr) << c.name << q.err();
		EXPECT_EQ(q.tl->t->tok, EOI);
		EXPECT_EQ(sym->kind, SYM_VAR);
		EXPECT_EQ(sym->type, HEADER);
		// The header's symbol is made by the lookup, and eval_priv leads back to the wildcard it
		// came from.
		const struct symbol *parent =
		    (const struct symbol *)sym->eval_priv;
		ASSERT_NE(parent, nullptr);
		EXPECT_STREQ(parent->rname, "HDR_REQ");
		EXPECT_EQ(sym->r_methods, 0x3feu);
		EXPECT_EQ(sym->u_methods, 0x3feu);
		// Follows the syntax of the compile that asked for the header, 40 or 41.
		EXPECT_EQ(sym->lorev, c.syntax);
	}
	// The second spelling finds the symbol the first one made.
	Tables q(41);
	ASSERT_TRUE(q.src("req.http.X-Foo"));
	const struct symbol *a = QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE,
	    SYMTAB_EXISTING, XREF_REF);
	ASSERT_TRUE(q.src("req.http.\"x-FOO\""));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_EXISTING,
	    XREF_REF), a);
	// The C name keeps the spelling seen first, with "-" (0x2d) written as _2d_.
	EXPECT_STREQ(a->rname, "qgc_hdr_req_X_2d_Foo");
}

TEST(QccSymb, PartialLookups)
{
	Tables q(41);
	struct symbol *std_sym = QCC_MkSym(q.tl, "std", SYM_MAIN, SYM_QMOD,
	    40, 41);

	// A module name only matches as a whole name.
	ASSERT_TRUE(q.src("std.nonexistent"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL,
	    XREF_REF), nullptr);
	EXPECT_EQ(q.err().rfind("Symbol not found: 'std.nonexistent'\nAt: ",
	    0), 0u) << q.err();
	// Drops the reported error, so that the next checks see only their own.
	q.clear();
	ASSERT_TRUE(q.src("std"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL,
	    XREF_REF), std_sym);

	// The rest of a name after the last token with a symbol stays unread.
	struct symbol *f = QCC_MkSym(q.tl, "f", SYM_MAIN, SYM_FUNC, 40, 41);
	// The blanks make separate tokens, so the lookup can stop between them: "f" has a symbol, and
	// the first dot becomes the current token.
	ASSERT_TRUE(q.src("f . more . names"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL,
	    XREF_REF), f);
	EXPECT_EQ(q.cur(), ".");

	// A prefix inside one dotted token is never a candidate.
	ASSERT_TRUE(q.src("req.url.more"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE,
	    SYMTAB_PARTIAL_NOERR, XREF_REF), nullptr);
	EXPECT_EQ(q.cur(), "req.url.more");
	EXPECT_EQ(q.err(), "");
}

TEST(QccSymb, WrongKindTellsWhereTheSymbolCameFrom)
{
	Tables q(41);

	ASSERT_TRUE(q.src("req.url"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_BACKEND, SYMTAB_EXISTING,
	    XREF_REF), nullptr);
	EXPECT_EQ(q.err(), "Symbol 'req.url' has wrong type (var), expected "
	    "backend:\nAt: (input Line 1 Pos 1)\nreq.url\n#######\n"
	    "Symbol was builtin\n");

	q.clear();
	// The second argument names the source, so the message shows which position is the use ("two")
	// and which the definition ("one").
	ASSERT_TRUE(q.src("b1", "one"));
	ASSERT_NE(QCC_HandleSymbol(q.tl, BACKEND), nullptr);
	ASSERT_TRUE(q.src("b1", "two"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_ACL, SYMTAB_EXISTING,
	    XREF_REF), nullptr);
	EXPECT_EQ(q.err(), "Symbol 'b1' has wrong type (backend), expected "
	    "acl:\nAt: (two Line 1 Pos 1)\nb1\n##\nSymbol was defined here: "
	    "(one Line 1 Pos 1)\nb1\n##\n");
}

TEST(QccSymb, ReservedPrefixAndHandles)
{
	// The prefix test ignores case and needs the underscore: QCL_p is refused, qclx passes.
	// Subroutines are exempt, so qcl_recv can be defined, and syntax 40 does not refuse the prefix
	// for a backend.
	static const struct {
		int		syntax;
		qcc_type_t	type;
		const char	*name;
		bool		ok;
	} cases[] = {
		{ 41, SUB, "qcl_recv", true },
		{ 41, BACKEND, "Qcl_x", false },
		{ 40, BACKEND, "Qcl_x", true },
		{ 41, PROBE, "QCL_p", false },
		{ 41, BACKEND, "qclx", true },
	};
	for (const auto &c : cases) {
		QccT q(c.syntax);
		// Gives the main namespace a first symbol; until one is made there, its root pointer is
		// null.
		QCC_MkSym(q.tl, "x", SYM_MAIN, SYM_VAR, 0, 99);
		ASSERT_TRUE(q.src(c.name));
		const struct symbol *sym = QCC_HandleSymbol(q.tl, c.type);
		EXPECT_EQ(sym != nullptr, c.ok) << c.name << c.syntax;
		if (c.ok)
			continue;
		EXPECT_EQ(q.err(), "Symbols named 'qcl_*' are reserved.\nAt:"
		    "(input Line 1 Pos 1)\n" + std::string(c.name) + "\n" +
		    std::string(strlen(c.name), '#') + "\n");
	}
}

TEST(QccSymb, HandleRedefinitions)
{
	QccT q(41);

	QCC_MkSym(q.tl, "x", SYM_MAIN, SYM_VAR, 0, 99);
	ASSERT_TRUE(q.src("b1", "one"));
	const struct symbol *b1 = QCC_HandleSymbol(q.tl, BACKEND);
	ASSERT_NE(b1, nullptr);
	EXPECT_STREQ(b1->rname, "qgc_backend_b1");
	EXPECT_STREQ(b1->lname, "qgc_backend_b1");
	EXPECT_EQ(b1->kind, SYM_BACKEND);
	EXPECT_EQ(b1->r_methods, 0x7ffeu);
	EXPECT_EQ(b1->eval, qcc_Eval_Handle);

	ASSERT_TRUE(q.src("b1", "two"));
	// An error does not make the result null: the existing symbol comes back, so callers have to
	// look at tl->err and not at the pointer.
	EXPECT_EQ(QCC_HandleSymbol(q.tl, BACKEND), b1);
	EXPECT_EQ(q.err(), "Backend 'b1' redefined.\n(two Line 1 Pos 1)\nb1\n"
	    "##\nFirst definition:\n(one Line 1 Pos 1)\nb1\n##\n");
	q.clear();
	ASSERT_TRUE(q.src("b1", "three"));
	// With another type the wording changes from "redefined" to "already defined". The position is
	// still "one", since the failed attempt did not replace the first definition.
	EXPECT_EQ(QCC_HandleSymbol(q.tl, PROBE), b1);
	EXPECT_EQ(q.err(), "Name 'b1' already defined.\n(three Line 1 Pos 1)"
	    "\nb1\n##\nFirst definition:\n(one Line 1 Pos 1)\nb1\n##\n");
	q.clear();
	// Declared, not yet defined, of another kind.
	ASSERT_TRUE(q.src("x"));
	EXPECT_NE(QCC_HandleSymbol(q.tl, ACL), nullptr);
	EXPECT_EQ(q.err(), "Name x must have type 'var'.\n(input Line 1 Pos 1)"
	    "\nx\n#\n");

	q.clear();
	ASSERT_TRUE(q.src("s"));
	const struct symbol *s = QCC_HandleSymbol(q.tl, SUB);
	ASSERT_NE(s, nullptr);
	// A subroutine has two C names: lname is QGC_function_ plus the name, and rname puts sub_
	// before that. For the backend above, both are the same.
	EXPECT_STREQ(s->lname, "QGC_function_s");
	EXPECT_STREQ(s->rname, "sub_QGC_function_s");
	EXPECT_EQ(s->eval, qcc_Eval_Sub);
	ASSERT_TRUE(q.src("my-be"));
	const struct symbol *be = QCC_HandleSymbol(q.tl, BACKEND);
	ASSERT_NE(be, nullptr);
	// Only the user's part is encoded; the underscores of the prefix stay.
	EXPECT_STREQ(be->rname, "qgc_backend_my_2d_be");
}

TEST(QccSymb, CNames)
{
	// Letters and digits pass, other bytes become their hex value between underscores. The
	// underscore is encoded too, so "a.b" gives a_2e_b while "a_2e_b" would give a_5f_2e_5f_b, and
	// the two cannot clash.
	static const struct {
		const char	*in;
		const char	*out;
	} cases[] = {
		{ "a.b", "a_2e_b" },
		{ "b-1", "b_2d_1" },
		{ "my_be", "my_5f_be" },
		{ "\xe9t\xe9", "_ffffffe9_t_ffffffe9_" },
		{ "AZaz09", "AZaz09" },
		{ " ", "_20_" },
	};
	// The byte 0xe9 is -23 as a signed char and prints as ffffffe9 once widened to a 32-bit int,
	// hence the eight digits.
	for (const auto &c : cases) {
		struct qsb *sb = QSB_new_auto();
		QCC_PrintCName(sb, c.in, NULL);
		EXPECT_EQ(std::string(QSB_data(sb), (size_t)QSB_len(sb)),
		    c.out);
		QSB_destroy(&sb);
	}
	struct qsb *sb = QSB_new_auto();
	const char *ab = "ab";
	// An end pointer is exclusive, so only "a" is printed; a null end means up to the terminating
	// zero.
	QCC_PrintCName(sb, ab, ab + 1);
	EXPECT_EQ(std::string(QSB_data(sb), (size_t)QSB_len(sb)), "a");
	QSB_destroy(&sb);
}

TEST(QccSymb, AliasesStandForTheirTarget)
{
	Tables q(41);
	const struct symbol *url = qcc_SymFind(q.tl, SYM_MAIN, "req.url",
	    SYM_VAR, 41, 41);

	// Creation and later lookups both give the target's symbol, so callers need no special case
	// for an alias.
	EXPECT_EQ(QCC_MkSymAlias(q.tl, "u", "req.url"), url);
	ASSERT_TRUE(q.src("u"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_EXISTING,
	    XREF_REF), url) << q.err();
	ASSERT_TRUE(q.src("U"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL,
	    XREF_REF), url) << q.err();
}

TEST(QccSymb, CreateAndCrossReferences)
{
	QccT q(41);

	QCC_MkSym(q.tl, "x", SYM_MAIN, SYM_VAR, 0, 99);
	ASSERT_TRUE(q.src("n.m"));
	// A symbol made by SYMTAB_CREATE is valid for the current syntax only, hence 41 for both lorev
	// and hirev, and starts with type VOID.
	struct symbol *sym = QCC_SymbolGet(q.tl, SYM_MAIN, SYM_SUB,
	    SYMTAB_CREATE, XREF_DEF);
	ASSERT_NE(sym, nullptr);
	EXPECT_EQ(sym->lorev, 41);
	EXPECT_EQ(sym->hirev, 41);
	EXPECT_EQ(sym->type, VOID);
	EXPECT_EQ(sym->ndef, 1u);
	// Every XREF_DEF lookup raises ndef, but def_b stays at the first defining token.
	const struct token *def = sym->def_b;
	ASSERT_TRUE(q.src("N.M"));
	EXPECT_EQ(QCC_SymbolGet(q.tl, SYM_MAIN, SYM_SUB, SYMTAB_EXISTING,
	    XREF_DEF), sym);
	EXPECT_EQ(sym->ndef, 2u);
	EXPECT_EQ(sym->def_b, def);
	EXPECT_EQ(sym->nref, 0u);
	EXPECT_EQ(walk(q.tl, SYM_MAIN, SYM_SUB),
	    (std::vector<std::string>{ "n.m" }));
}
