// Compiler utilities: regular expressions, addresses, literals, flags,
// field lists and storage variables.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qre.h"
#include "qsa.h"
#include "qss.h"
#include "qcc_test.h"

// Two expressions are compiled from one source, so the test also shows where the cursor ends and
// how the unique counter, the name buffer and the collected output grow from one call to the next.
TEST(QccUtils, RegexpLiterals)
{
	QccT q;
	struct qsb *names = QSB_new_auto();

	ASSERT_TRUE(q.src("\"^a\" + \"b$\" ; \"^a\" \"x\""));
	qcc_regexp(q.tl, names);
	ASSERT_EQ(q.tl->err, 0) << q.err();
	// The cursor rests on the last string joined, not past it, so the caller must step over it;
	// two steps here pass "b$" and then the semicolon.
	EXPECT_EQ(q.cur(), "\"b$\"");
	qcc_NextToken(q.tl);
	qcc_NextToken(q.tl);
	qcc_regexp(q.tl, names);
	ASSERT_EQ(q.tl->err, 0) << q.err();
	// Without a plus sign "x" is not joined, so the second expression is just "^a" and the cursor
	// has not moved.
	EXPECT_EQ(q.cur(), "\"^a\"");
	// Both calls append to the same buffer with no separator. It has not been finished yet, so the
	// text is taken by length and not as a C string.
	EXPECT_EQ(std::string(QSB_data(names), (size_t)QSB_len(names)),
	    "QGC_re_0QGC_re_1");
	QSB_destroy(&names);
	EXPECT_EQ(q.fh(), "static struct qre *QGC_re_0;\n"
	    "static struct qre *QGC_re_1;\n");
	struct inifin *ifp = QTAILQ_FIRST(&q.tl->inifin);
	ASSERT_NE(ifp, nullptr);
	// The ini and fin buffers must be finished before their data can be compared as terminated
	// strings.
	QSB_finish(ifp->ini);
	QSB_finish(ifp->fin);
	// The first entry belongs to the first expression, and the pattern in it is the joined text of
	// both literals.
	EXPECT_STREQ(QSB_data(ifp->ini), "\tQPI_re_init(&QGC_re_0, \"^ab$\");");
	EXPECT_STREQ(QSB_data(ifp->fin), "\t\tQPI_re_fini(QGC_re_0);");
	EXPECT_EQ(q.tl->unique, 2u);
}

TEST(QccUtils, RegexpErrors)
{
	QccT q;
	struct qsb *pcre = QSB_new_auto();
	int err = 0, off = 0;

	// The expected reason is taken from the regexp library itself, so the test does not depend on
	// the wording of the installed release.
	ASSERT_EQ(QRE_compile("(", 0, &err, &off, 0), nullptr);
	QRE_error(pcre, err);
	std::string why(QSB_data(pcre), (size_t)QSB_len(pcre));
	QSB_destroy(&pcre);

	ASSERT_TRUE(q.src("\"a\" + \"(\""));
	qcc_regexp(q.tl, nullptr);
	// The nine marks span the whole expression "a" + "(" from its first token to its last, because
	// the pattern that failed is the joined one.
	EXPECT_EQ(q.err(), "Regexp compilation error:\n\n" + why + "\n\n"
	    "(input Line 1 Pos 1)\n\"a\" + \"(\"\n#########\n");
	// A pattern that does not compile uses up no number and leaves no declaration behind.
	EXPECT_EQ(q.tl->unique, 0u);
	EXPECT_EQ(q.fh(), "");

	QccT q2;
	ASSERT_TRUE(q2.src("\"a\" + b"));
	qcc_regexp(q2.tl, nullptr);
	// rfind with position 0 can match at the start alone, so this is a prefix test; the same idiom
	// is used throughout these tests.
	EXPECT_EQ(q2.err().rfind("Expected CSTR got b\n", 0), 0u) << q2.err();
}

namespace {

// A resolver that answers from a fixed list of "family address port".
std::vector<std::string> fed;
// When set, the resolver fails with this text and the address list is not looked at.
const char *fed_err;

// Ignores the host and service asked for and hands each listed address to func in list order. The
// address object lives in a loop-local buffer, so func must copy whatever it wants to keep.
int
fed_resolver(const char *, const char *, qss_resolved_f *func, void *priv,
    const char **err)
{
	*err = fed_err;
	if (fed_err != nullptr)
		return (-1);
	for (const auto &a : fed) {
		alignas(8) unsigned char buf[128];
		// Sixteen bytes hold an address of either family; IPv4 fills the first four, which is why
		// the length passed below depends on fam.
		unsigned char ab[16];
		char host[64];
		unsigned port;
		int fam = a[0] == '6' ? AF_INET6 : AF_INET;
		// The offset 2 skips the family digit and the space; 63 characters plus the terminator
		// fill host exactly.
		QCHECK(sscanf(a.c_str() + 2, "%63s %u", host, &port) == 2);
		QCHECK(inet_pton(fam, host, ab) == 1);
		// The port goes in network byte order, high byte first: 80 becomes 0, 80.
		unsigned char pb[2] = { (unsigned char)(port >> 8),
		    (unsigned char)port };
		QCHECK(QSA_BuildFAP(buf, fam, ab, fam == AF_INET ? 4 : 16, pb,
		    2) != nullptr);
		func(priv, (const struct suckaddr *)buf);
	}
	return (0);
}

// The words a constant must hold for the address: its object's bytes.
std::string
words(int fam, const char *host, unsigned port)
{
	// The object is built the same way as in fed_resolver, so its bytes can be compared with those
	// the compiler writes out.
	alignas(8) unsigned char buf[128];
	unsigned char ab[16];
	unsigned char pb[2] = { (unsigned char)(port >> 8),
	    (unsigned char)port };
	unsigned long long w;
	char x[64];
	std::string s;

	QCHECK(inet_pton(fam, host, ab) == 1);
	QCHECK(QSA_BuildFAP(buf, fam, ab, fam == AF_INET ? 4 : 16, pb, 2)
	    != nullptr);
	for (size_t i = 0; i < qsa_suckaddr_len / 8; i++) {
		// The copy keeps the host's byte order, so an integer constant with this value has the
		// same bytes in memory as the object.
		memcpy(&w, buf + 8 * i, 8);
		// The separator precedes each word but the first, so the text ends without a comma or
		// newline. The longest piece is 2 + 4 + 2 + 16 + 3 = 27 characters, well within x.
		snprintf(x, sizeof x, "%s    0x%016llxULL", i ? ",\n" : "", w);
		s += x;
	}
	return (s);
}

}  // namespace

TEST(QccUtils, ResolveSockaddr)
{
	static const struct {
		std::vector<std::string>	addrs;
		const char			*err;
		// 1 allows a single address of either family, 2 allows one of each. Two IPv4 addresses are
		// therefore too many even with 2, and a repeated address counts twice.
		int				max;
		const char			*want_err;	// prefix
		// Whether each family's result is set. In the rows with too many addresses v4 is still
		// set, so a non-null result does not mean success.
		bool				v4, v6;
	} cases[] = {
		{ { "4 127.0.0.1 80" }, nullptr, 1, "", true, false },
		{ { "4 127.0.0.1 80", "6 ::1 80" }, nullptr, 2, "", true, true },
		{ { "4 10.0.0.1 80", "4 10.0.0.1 80" }, nullptr, 1,
		    "Backend host h1: resolves to too many addresses.\nOnly one "
		    "IPv4 or IPv6 are allowed.\nPlease specify which exact "
		    "address you want to use, we found all of these:\n"
		    "\t10.0.0.1:80\n\t10.0.0.1:80\n(input", true, false },
		{ { "4 10.0.0.1 80", "4 10.0.0.2 80" }, nullptr, 2,
		    "Backend host h1: resolves to too many addresses.\nOnly one "
		    "IPv4 and one IPv6 are allowed.\n", true, false },
		{ {}, nullptr, 1, "Backend host 'h1': resolves to neither IPv4 "
		    "nor IPv6 addresses.\n(input", false, false },
		{ {}, "Name or service not known", 1, "Backend host 'h1' could "
		    "not be resolved to an IP address:\n\tName or service not "
		    "known\n(Sorry if that error message is gibberish.)\n(input",
		    false, false },
	};
	// The resolver is a global hook, so the previous one is kept here and put back at the end.
	qcc_resolver_f *saved = qcc_resolver;
	qcc_resolver = fed_resolver;
	for (const auto &c : cases) {
		QccT q;
		const char *v4 = nullptr, *v4a = nullptr, *v6 = nullptr;
		const char *v6a = nullptr, *pa = nullptr;
		fed = c.addrs;
		fed_err = c.err;
		ASSERT_TRUE(q.src("h1"));
		Resolve_Sockaddr(q.tl, "h1", "80", &v4, &v4a, &v6, &v6a, &pa,
		    c.max, q.tl->t, "Backend host");
		EXPECT_EQ(q.err().rfind(c.want_err, 0), 0u) << q.err();
		// An empty prefix matches any text, so for the good rows it is this check that proves
		// there was no error.
		EXPECT_EQ(q.tl->err, *c.want_err != '\0');
		EXPECT_EQ(v4 != nullptr, c.v4);
		EXPECT_EQ(v6 != nullptr, c.v6);
	}
	// The constants carry the address objects' bytes.
	QccT q;
	const char *v4 = nullptr, *v4a = nullptr, *v6 = nullptr;
	const char *v6a = nullptr, *pa = nullptr;
	fed = { "4 127.0.0.1 80", "6 ::1 80" };
	fed_err = nullptr;
	ASSERT_TRUE(q.src("h1"));
	// Starting from 7 shows that the constants take their numbers from the shared counter:
	// suckaddr_7, then suckaddr_8.
	q.tl->unique = 7;
	// The host passed differs from the token h1, which shows that the comment written above each
	// constant quotes the argument and not the source.
	Resolve_Sockaddr(q.tl, "localhost", "80", &v4, &v4a, &v6, &v6a, &pa, 2,
	    q.tl->t, "Backend host");
	ASSERT_EQ(q.tl->err, 0) << q.err();
	EXPECT_STREQ(v4, "(const void*)suckaddr_7");
	EXPECT_STREQ(v6, "(const void*)suckaddr_8");
	EXPECT_STREQ(v4a, "127.0.0.1");
	EXPECT_STREQ(v6a, "::1");
	EXPECT_STREQ(pa, "80");
	EXPECT_EQ(q.fh(),
	    "\n/* \"localhost\" -> 127.0.0.1 */\n"
	    "static const unsigned long long suckaddr_7[4] = {\n" +
	    words(AF_INET, "127.0.0.1", 80) + "\n};\n"
	    "\n/* \"localhost\" -> ::1 */\n"
	    "static const unsigned long long suckaddr_8[4] = {\n" +
	    words(AF_INET6, "::1", 80) + "\n};\n");
	qcc_resolver = saved;
}

TEST(QccUtils, NumberLiterals)
{
	{
		QccT q;
		double d = -1;
		ASSERT_TRUE(q.src("10 ms 1.5h 10 fortnights"));
		qcc_Duration(q.tl, &d);
		// The unit may stand apart from the number or touch it: 10 ms is 0.01 seconds and 1.5h is
		// 1.5 x 3600 = 5400.
		EXPECT_DOUBLE_EQ(d, 0.01);
		qcc_Duration(q.tl, &d);
		EXPECT_DOUBLE_EQ(d, 5400);
		EXPECT_EQ(q.tl->err, 0);
		qcc_Duration(q.tl, &d);
		// With an unknown unit the bare number is still stored, so a caller has to look at err
		// before using the result.
		EXPECT_DOUBLE_EQ(d, 10);
		EXPECT_EQ(q.err().rfind("Unknown duration unit fortnights\n"
		    "Legal duration units are 'ms', 's', 'm', 'h', 'd', 'w' "
		    "and 'y'\n(input Line 1 Pos 15)\n", 0), 0u) << q.err();
	}
	static const struct {
		const char	*src;
		int64_t		val;
		const char	*err;	// prefix, "" when none
	} uints[] = {
		{ "42", 42, "" },
		{ "0", 0, "" },
		{ "=-1", 0, "UINT cannot be negative\n(input Line 1 Pos 2)" },
		{ "1.5", 0, "Expected CNUM got 1.5\n" },
		{ "x", 0, "Expected CNUM got x\n" },
		{ "99999999999999999999", 0, "UINT too large\n" },
	};
	for (const auto &c : uints) {
		QccT q;
		ASSERT_TRUE(q.src(c.src));
		// One row begins with an equals sign; stepping over it leaves the minus sign current, at
		// the Pos 2 its message names.
		if (q.tl->t->tok == '=')
			qcc_NextToken(q.tl);
		// Each error row gives 0, the same as the valid literal "0"; err is what tells them apart.
		EXPECT_EQ(qcc_UintVal(q.tl), c.val) << c.src;
		EXPECT_EQ(q.err().rfind(c.err, 0), 0u) << q.err();
		EXPECT_EQ(q.tl->err, *c.err != '\0') << c.src;
	}
	static const struct {
		const char	*src;
		int64_t		val;
		const char	*err;
	} bytes[] = {
		{ "1.5 KB", 1536, "" },
		{ "1.5KB", 1536, "" },
		{ "10 b", 10, "" },
		{ "2 MB", 2 << 20, "" },
		{ "3 ;", -1, "Expected BYTES unit (B, KB, MB...) got ;\n" },
		{ "3 XB", -1, "Unknown BYTES unit of measurement ([KMGTP][B]) "
		    "XB\n(input" },
		{ "1.5 B", -1, "Fractional BYTES not allowed B\n" },
		{ "KB", -1, "Expected CNUM got KB\n" },
	};
	for (const auto &c : bytes) {
		QccT q;
		// The failing rows expect this starting value of -1 to be there still after the call.
		// Units are powers of 1024, so 1.5 KB is 1536.
		int64_t v = -1;
		ASSERT_TRUE(q.src(c.src));
		qcc_ByteVal(q.tl, &v);
		EXPECT_EQ(v, c.val) << c.src;
		EXPECT_EQ(q.err().rfind(c.err, 0), 0u) << q.err();
		// On success the unit has been consumed along with the number, whether or not a space
		// stood between them.
		if (*c.err == '\0') {
			EXPECT_EQ(q.cur(), "EOI") << c.src;
		}
	}
}

TEST(QccUtils, BoolLiterals)
{
	QccT q;
	static const int yes = 1;

	// The symbols are made by hand because qcc_BoolVal finds its words in the symbol table. The
	// value of "true" comes through eval_priv; "false" gets none here and must read as 0.
	QCC_MkSym(q.tl, "true", SYM_MAIN, SYM_VAR, 0, 99)->type = BOOL;
	struct symbol *t = qcc_SymFind(q.tl, SYM_MAIN, "true", SYM_VAR, 0, 99);
	t->eval_priv = &yes;
	QCC_MkSym(q.tl, "false", SYM_MAIN, SYM_VAR, 0, 99)->type = BOOL;
	QCC_MkSym(q.tl, "s", SYM_MAIN, SYM_VAR, 0, 99)->type = STRING;
	ASSERT_TRUE(q.src("true false"));
	EXPECT_EQ(qcc_BoolVal(q.tl), 1);
	EXPECT_EQ(qcc_BoolVal(q.tl), 0);
	EXPECT_EQ(q.tl->err, 0);
	// A symbol of another type, an unknown name and a number all fail. Each returns 0 just as
	// "false" does, so the error has to be checked.
	for (const char *bad : { "s", "maybe", "1" }) {
		QccT q2;
		QCC_MkSym(q2.tl, "s", SYM_MAIN, SYM_VAR, 0, 99)->type = STRING;
		ASSERT_TRUE(q2.src(bad));
		EXPECT_EQ(qcc_BoolVal(q2.tl), 0);
		EXPECT_EQ(q2.err().rfind("Expected \"true\" or \"false\"\n"
		    "(input Line 1 Pos 1)", 0), 0u) << q2.err();
	}
}

TEST(QccUtils, Flags)
{
	static const struct {
		const char	*src;
		// 1 for a plus, 0 for a minus, and -1 when there is no flag, with or without an error.
		int		r;
		const char	*err;
		// The token current after the call: the sign is consumed when a flag is found and left in
		// place otherwise.
		const char	*after;
	} cases[] = {
		{ "+glob", 1, "", "glob" },
		{ "-glob", 0, "", "glob" },
		{ "+ glob", -1, "Expected a flag at:\n(input Line 1 Pos 1)\n",
		    "+" },
		{ "*", -1, "", "*" },
	};
	for (const auto &c : cases) {
		QccT q;
		ASSERT_TRUE(q.src(c.src));
		EXPECT_EQ(qcc_IsFlag(q.tl), c.r) << c.src;
		EXPECT_EQ(q.err().rfind(c.err, 0), 0u) << q.err();
		EXPECT_EQ(q.tl->err, *c.err != '\0') << c.src;
		EXPECT_EQ(q.cur(), c.after) << c.src;
	}
	// The prefix is matched without regard to case, must include the underscore and must stand at
	// the very start.
	EXPECT_TRUE(qcc_Has_qcl_prefix("qcl_"));
	EXPECT_TRUE(qcc_Has_qcl_prefix("QcL_x"));
	EXPECT_FALSE(qcc_Has_qcl_prefix("qcl"));
	EXPECT_FALSE(qcc_Has_qcl_prefix("qclx"));
	EXPECT_FALSE(qcc_Has_qcl_prefix("_qcl_"));
	// A null end means up to the terminator. The copy belongs to the caller, who frees it.
	char *p = qcc_Dup_be("abc", nullptr);
	EXPECT_STREQ(p, "abc");
	free(p);
	const char *s = "abcdef";
	// The end is exclusive: offsets 1 to 3 give the two characters "bc".
	p = qcc_Dup_be(s + 1, s + 3);
	EXPECT_STREQ(p, "bc");
	free(p);
}

TEST(QccUtils, Fields)
{
	QccT q;
	// An exclamation mark makes a field mandatory and a question mark optional; the null pointer
	// ends the list.
	struct fld_spec *fs = qcc_FldSpec(q.tl, "!host", "?port", "!probe",
	    "?timeout", nullptr);
	struct token *t;

	ASSERT_TRUE(q.src(".port = 1;\n.port = 2;"));
	qcc_IsField(q.tl, &t, fs);
	EXPECT_EQ(q.tl->err, 0);
	// The dot, the name and the equals sign are consumed, which leaves the value as the current
	// token.
	EXPECT_EQ(q.cur(), "1");
	qcc_NextToken(q.tl);
	qcc_NextToken(q.tl);
	qcc_IsField(q.tl, &t, fs);
	// The specification remembers the token of the first definition, which is how the message can
	// point at both places.
	EXPECT_EQ(q.err(), "Field port redefined at:\n(input Line 2 Pos 2)\n"
	    ".port = 2;\n-####\n\nFirst defined at:\n(input Line 1 Pos 2)\n"
	    ".port = 1;\n-####\n");
	q.clear();
	qcc_FieldsOk(q.tl, fs);
	// Clearing the errors does not reset the specification. Port was seen and timeout is optional,
	// so the two mandatory fields are reported, in list order and both in one call.
	EXPECT_EQ(q.err(), "Mandatory field 'host' missing.\n"
	    "Mandatory field 'probe' missing.\n");
	EXPECT_EQ(q.tl->err, 1);

	QccT q2;
	fs = qcc_FldSpec(q2.tl, "!host", nullptr);
	ASSERT_TRUE(q2.src(".hots = 1;"));
	qcc_IsField(q2.tl, &t, fs);
	EXPECT_EQ(q2.err(), "Unknown field: hots at\n(input Line 1 Pos 2)\n"
	    ".hots = 1;\n-####\n");
	QccT q3;
	fs = qcc_FldSpec(q3.tl, "!host", nullptr);
	ASSERT_TRUE(q3.src(".host = 1;"));
	qcc_IsField(q3.tl, &t, fs);
	qcc_FieldsOk(q3.tl, fs);
	EXPECT_EQ(q3.tl->err, 0);
	// The name token handed back through t is also what marks the field as found, and with it set
	// qcc_FieldsOk has nothing to report.
	EXPECT_EQ(fs[0].found, t);
}

TEST(QccUtils, StorageVariables)
{
	QccT q;

	qcc_Type_Init(q.tl);
	qcc_stevedore(q.tl, "s0");
	ASSERT_EQ(q.tl->err, 0);
	ASSERT_TRUE(q.src("storage.s0"));
	const struct symbol *s = QCC_SymbolGet(q.tl, SYM_MAIN, SYM_NONE,
	    SYMTAB_EXISTING, XREF_REF);
	ASSERT_NE(s, nullptr) << q.err();
	EXPECT_EQ(s->type, STEVEDORE);
	EXPECT_EQ(s->kind, SYM_VAR);
	// The symbol carries the C expression that reads the store, with the name quoted inside it.
	EXPECT_STREQ(s->rname, "QRT_stevedore(\"s0\")");
	// With every bit of the mask set, no method is barred from reading the store.
	EXPECT_EQ(s->r_methods, 0xffffffffu);
	EXPECT_EQ(s->eval, qcc_Eval_Var);
	// Its methods are those of the type.
	ASSERT_TRUE(q.src("happy"));
	// The type's method is looked up by the name at the cursor, hence the fresh source holding
	// just that word.
	EXPECT_NE(QCC_TypeSymbol(q.tl, SYM_METHOD, s->type), nullptr);

	// The wrapper QRT_stevedore("") adds 17 characters, so 1006 give an expression of 1023, or
	// 1024 with its terminator; one character more is refused.
	std::string longest(1006, 's');
	qcc_stevedore(q.tl, longest.c_str());
	EXPECT_EQ(q.tl->err, 0);
	std::string too_long(1007, 's');
	qcc_stevedore(q.tl, too_long.c_str());
	EXPECT_EQ(q.tl->err, 1);
	EXPECT_NE(q.err(), "");
}
