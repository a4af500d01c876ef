// The type table, the type namespace, type methods and the exported
// runtime descriptors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <type_traits>

#include "qrt.h"
#include "qrt_type.h"
#include "qcc_test.h"

namespace {

// collect only appends, so a test has to clear this before a walk.
std::vector<std::string> names;

void
collect(struct qcc *, const struct symbol *sym)
{
	struct qsb *sb = QSB_new_auto();

	QCC_SymName(sb, sym);
	// An entry is the full name and the version range, such as "STRINGS.lower 40..41".
	names.emplace_back(std::string(QSB_data(sb), (size_t)QSB_len(sb)) +
	    " " + std::to_string(sym->lorev) + ".." +
	    std::to_string(sym->hirev));
	QSB_destroy(&sb);
}

}  // namespace

TEST(QccTypes, LookupIsExact)
{
	// STRING is a prefix of STRINGS, and STRIN of both, so a comparison that stops at the shorter
	// length would give a false match here.
	EXPECT_EQ(QCC_Type("STRING"), STRING);
	EXPECT_EQ(QCC_Type("STRINGS"), STRINGS);
	EXPECT_NE(QCC_Type("STRING"), QCC_Type("STRINGS"));
	EXPECT_EQ(QCC_Type("string"), nullptr);
	EXPECT_EQ(QCC_Type("Void"), nullptr);
	EXPECT_EQ(QCC_Type("STRIN"), nullptr);
	unsigned n;
	// Getting the same entry back for each name also shows that no two of the 24 types share one.
	const qcc_type_t *all = QCC_Types(&n);
	EXPECT_EQ(n, 24u);
	for (unsigned i = 0; i < n; i++)
		EXPECT_EQ(QCC_Type(all[i]->name), all[i]);
}

TEST(QccTypes, TypeNamespaceHoldsExactlyTheMethodTypes)
{
	QccT q;

	qcc_Type_Init(q.tl);
	ASSERT_EQ(q.tl->err, 0);
	names.clear();
	QCC_WalkSymbols(q.tl, collect, SYM_TYPE, SYM_NONE);
	EXPECT_EQ(names, (std::vector<std::string>{
	    "BACKEND 40..41", "BACKEND.resolve 40..41",
	    "STEVEDORE 40..41", "STEVEDORE.free_space 40..41",
	    "STEVEDORE.happy 40..41", "STEVEDORE.used_space 40..41",
	    "STRINGS 40..41", "STRINGS.lower 40..41",
	    "STRINGS.upper 40..41" }));
	// Setting up the types leaves the main namespace without even a root node.
	EXPECT_EQ(q.tl->syms[QCC_NAMESPACE_MAIN], nullptr);
}

// "x.upper()" style references: the type symbol for the token after the
// dot, then the method's template.
TEST(QccTypes, MethodReferences)
{
	// rest shows how much is consumed. upper, lower and resolve read their empty parentheses;
	// happy and free_space are taken as bare names, so after "happy()" the "(" is still current.
	// impl is compared as it stands, with its \v sequences unexpanded.
	static const struct {
		qcc_type_t	type;
		const char	*src;
		const char	*impl;		// null: an error
		const char	*rest;		// current token afterwards
	} cases[] = {
		{ STRINGS, "upper()", "QRT_UpperLowerStrands(ctx, \vT, 1)",
		    "EOI" },
		{ STRINGS, "lower ( ) ;", "QRT_UpperLowerStrands(ctx, \vT, 0)",
		    ";" },
		{ STRINGS, "upper;", nullptr, ";" },
		{ STRINGS, "upper(x)", nullptr, "x" },
		{ STEVEDORE, "happy()", "QRT_stevedore_happy(\v1)", "(" },
		{ STEVEDORE, "free_space", "QRT_stevedore_free_space(\v1)",
		    "EOI" },
		{ BACKEND, "resolve()", "QRT_DirectorResolve(ctx, \v1)",
		    "EOI" },
	};
	for (const auto &c : cases) {
		QccT q;
		qcc_Type_Init(q.tl);
		ASSERT_TRUE(q.src(c.src));
		const struct symbol *sym = QCC_TypeSymbol(q.tl, SYM_METHOD,
		    c.type);
		ASSERT_NE(sym, nullptr) << c.src;
		// The current token must still be the start of src; had the lookup moved on, it would be
		// whatever follows the name.
		EXPECT_EQ(q.cur(), std::string(c.src).substr(0,
		    q.cur().size())) << "TypeSymbol consumes nothing";
		const char *impl = QCC_Type_EvalMethod(q.tl, sym);
		if (c.impl == nullptr) {
			EXPECT_EQ(impl, nullptr) << c.src;
			EXPECT_EQ(q.err().rfind("Expected ", 0), 0u) << c.src;
			EXPECT_EQ(q.tl->err, 1);
		} else {
			ASSERT_NE(impl, nullptr) << c.src << q.err();
			EXPECT_STREQ(impl, c.impl);
			EXPECT_EQ(q.err(), "");
		}
		EXPECT_EQ(q.cur(), c.rest) << c.src;
	}
	QccT q;
	qcc_Type_Init(q.tl);
	ASSERT_TRUE(q.src("nothing"));
	// An unknown method is no error at this point: null, no message, and the token left in place,
	// so the caller decides what to do.
	EXPECT_EQ(QCC_TypeSymbol(q.tl, SYM_METHOD, STRINGS), nullptr);
	EXPECT_EQ(q.cur(), "nothing");
	EXPECT_EQ(q.err(), "");
}

TEST(QccTypes, ExpectErrorText)
{
	QccT q;

	qcc_Type_Init(q.tl);
	ASSERT_TRUE(q.src("upper;"));
	const struct symbol *sym = QCC_TypeSymbol(q.tl, SYM_METHOD, STRINGS);
	ASSERT_NE(sym, nullptr);
	EXPECT_EQ(QCC_Type_EvalMethod(q.tl, sym), nullptr);
	std::string e = q.err();
	EXPECT_EQ(e.substr(0, e.find('\n')), "Expected '(' got ;");
	// The semicolon is the sixth character, after the five of "upper", hence Pos 6 and five
	// dashes.
	EXPECT_NE(e.find("(input Line 1 Pos 6)\nupper;\n-----#\n"),
	    std::string::npos) << e;
}

TEST(QccTypes, RuntimeDescriptorsMatchTheTypes)
{
	// Must keep the order of QCC_Types, because the loop pairs the two lists by position. STRINGS
	// has no entry and is skipped, which leaves 23 of 24. A new type with a descriptor needs its
	// row at the matching place, and the counts here raised.
	static const struct qrt_type *const rt[] = {
		QCL_TYPE_ACL, QCL_TYPE_BACKEND, QCL_TYPE_BLOB, QCL_TYPE_BODY,
		QCL_TYPE_BOOL, QCL_TYPE_BYTES, QCL_TYPE_DURATION,
		QCL_TYPE_ENUM, QCL_TYPE_HEADER, QCL_TYPE_HTTP,
		QCL_TYPE_INSTANCE, QCL_TYPE_INT, QCL_TYPE_IP, QCL_TYPE_PROBE,
		QCL_TYPE_REAL, QCL_TYPE_REGEX, QCL_TYPE_STEVEDORE,
		QCL_TYPE_STRANDS, QCL_TYPE_STRING, QCL_TYPE_SUB,
		QCL_TYPE_TIME, QCL_TYPE_QCL, QCL_TYPE_VOID,
	};
	unsigned n, j = 0;
	const qcc_type_t *all = QCC_Types(&n);

	for (unsigned i = 0; i < n; i++) {
		if (all[i] == STRINGS)
			continue;
		// Stops the test before it reads past rt when the type table has grown.
		ASSERT_LT(j, sizeof rt / sizeof rt[0]);
		const struct qrt_type *r = rt[j++];
		EXPECT_EQ(r->magic, 0xa943bc32u);
		EXPECT_STREQ(r->uname, all[i]->name);
		std::string l(all[i]->name);
		for (char &c : l)
			c = (char)tolower((unsigned char)c);
		EXPECT_EQ(l, r->lname);
		// Comparing the two truth values checks both directions: size 0 for void, and for nothing
		// else.
		EXPECT_EQ(r->szof == 0, !strcmp(r->ctype, "void")) << r->uname;
	}
	EXPECT_EQ(j, 23u);
	EXPECT_STREQ(QCL_TYPE_IP->ctype, "const struct suckaddr *");
	EXPECT_EQ(QCL_TYPE_BOOL->szof, 4u);
}

namespace {

// sizeof(void) is not standard C++, so void counts as 0. This has to be a template: only there
// does "if constexpr" leave the branch not taken uninstantiated.
template <typename T>
constexpr size_t
c_size()
{
	if constexpr (std::is_void_v<T>)
		return (0);
	else
		return (sizeof(T));
}

}  // namespace

// Every descriptor's size is that of the shared C interface's typedef.
TEST(QccTypes, DescriptorSizesMatchTheCInterface)
{
	// Counts the checks that were really expanded, so a table that yields too few of them cannot
	// pass unnoticed.
	unsigned n = 0;
#define QCC_RT_RT(nm)							\
	EXPECT_EQ(QCL_TYPE_##nm->szof, c_size<QCL_##nm>()) << #nm;	\
	n++;
#define QCC_RT_NORT(nm)
// The rt column is pasted onto QCC_RT_, so a row with RT turns into a size check and one with NORT
// into nothing. The include places the resulting statements in the body of this test.
#define QCC_TYPE(nm, pfx, tostr, mul, sf, bf, ni, meth, rt, ...) QCC_RT_##rt(nm)
#include "qcc_types.tbl"
#undef QCC_TYPE
#undef QCC_RT_RT
#undef QCC_RT_NORT
	EXPECT_EQ(n, 23u);
}
