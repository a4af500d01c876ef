// The call binder: argument lists against function specifications, with
// positional and named arguments, defaults, enum words, optional arguments
// in their record and the four kinds of private slot.
#include <gtest/gtest.h>

#include <string>

#include "qmod_fixture.h"

namespace {

// An argument is listed as type, name, default, enum words and whether it is optional. Function f
// names an argument record, so its call passes a struct literal; g and h have an empty one and
// take their arguments directly. The optional argument is in f, since it needs the record's valid_
// field.
const char binder_desc[] = "["
    "[\"$FUNC\", \"f\", [[\"STRING\"], \"Qmod_b_Func.f_f\", \"struct arg_b_f\","
    " [\"STRING\", \"s\", null, null, false],"
    " [\"INT\", \"n\", \"7\", null, false],"
    " [\"ENUM\", \"e\", \"B\", [\"A\", \"B\"], false],"
    " [\"STRING\", \"o\", null, null, true],"
    " [\"PRIV_CALL\", \"pc\", null, null, false],"
    " [\"PRIV_QCL\", \"pq\", null, null, false],"
    " [\"PRIV_TASK\", \"pt\", null, null, false],"
    " [\"PRIV_TOP\", \"pp\", null, null, false]]],"
    "[\"$FUNC\", \"g\", [[\"INT\"], \"Qmod_b_Func.f_g\", \"\","
    " [\"INT\", \"a\", null, null, false],"
    " [\"ENUM\", \"e\", \"A\", [\"A\", \"B\"], false],"
    " [\"PRIV_TASK\", \"t\", null, null, false]]],"
    "[\"$FUNC\", \"h\", [[\"VOID\"], \"Qmod_b_Func.f_h\", \"\","
    " [\"DURATION\", \"d\", \"1.5s\", null, false],"
    " [\"BOOL\", \"y\", \"true\", null, false],"
    " [\"REAL\", \"r\", \"0.25\", null, false],"
    " [\"BYTES\", \"z\", \"1 KB\", null, false],"
    " [\"STRANDS\", \"x\", \"\\\"a\\\"\", null, false]]],"
    "[\"$OBJ\", \"obj\", {}, \"struct b_obj\","
    " [\"$INIT\", [[\"VOID\"], \"Qmod_b_Func.f_obj__init\", \"\"]],"
    " [\"$FINI\", [[\"VOID\"], \"Qmod_b_Func.f_obj__fini\", \"\"]],"
    " [\"$METHOD\", \"m\", [[\"INT\"], \"Qmod_b_Func.f_obj_m\", \"\","
    " [\"PRIV_TASK\", \"t\", null, null, false],"
    " [\"PRIV_TOP\", \"p\", null, null, false]]]]]";

struct Binder : QmodT {
	explicit Binder(const QmodDir &d) : QmodT(d) {}

	// The C call for "name(args)", or the diagnostic's first line.
	std::string
	call(const char *name, const std::string &list)
	{
		const struct symbol *sym;
		struct qsb *sb;
		std::string r;

		// The local variable hides the member function of the same name, hence the this->.
		sym = this->sym(name);
		if (sym == nullptr)
			return ("no symbol");
		// The source is the argument list alone, so the binder starts at what should be the '(';
		// the row "1)" shows its complaint when it is not. Both early returns come before the
		// buffer exists.
		if (!src(list))
			return (err());
		sb = QSB_new_auto();
		qcc_Eval_Func(tl, (const struct qjsn_val *)sym->eval_priv,
		    nullptr, sym, sb);
		if (tl->err) {
			// The lines after the first quote the source position, which the table leaves out. The
			// text is copied before clear() resets the error, and the reset lets the same instance
			// serve the next row.
			r = err();
			r = r.substr(0, r.find('\n'));
			clear();
		} else {
			// A bound call has used up the closing ')', so nothing but the end may be left.
			EXPECT_EQ(tl->t->tok, EOI) << list;
			r = args(std::string(QSB_data(sb),
			    (size_t)QSB_len(sb)));
		}
		QSB_destroy(&sb);
		return (r);
	}
};

TEST(QccQmodCall, Arguments)
{
	QmodDir d;
	// Cuts the outer brackets off, as qmod_desc takes the stanzas as a bare list. sizeof counts
	// the terminating zero too: for "[x]" it is 4, and 4 - 3 leaves the one character between the
	// brackets.
	std::string desc = qmod_desc("b", std::string(binder_desc + 1,
	    sizeof binder_desc - 3));
	d.put("libqmod_b.so", qmod_file(desc));
	Binder q(d);
	// The instance i is there for the method call after the table.
	q.run("import b; new i = b.obj();");
	ASSERT_EQ(q.err(), "");

	const std::string g = "Qmod_b_Func.f_g(ctx, ";
	// The last parenthesis closes the call of f_g, not that of QRT_priv_task.
	const std::string task = "QRT_priv_task(ctx, &qmod_priv_b))";
	const std::string rec = "Qmod_b_Func.f_f(ctx, &(struct arg_b_f){ ";
	// The QCL slot is the module's own variable by address, while the task and top slots are
	// looked up through ctx when the call runs. The .pc field stays out of this text because its
	// number differs from call to call.
	const std::string slots = ", .pq = &qmod_priv_b, "
	    ".pt = QRT_priv_task(ctx, &qmod_priv_b), "
	    ".pp = QRT_priv_top(ctx, &qmod_priv_b) })";
	// The rows share one instance, and slots for PRIV_CALL are numbered as calls are bound, so the
	// first b.f row gets qmod_priv_call_0 and the second qmod_priv_call_1; another b.f row before
	// them would shift both. Arguments come out in the order of the specification: "(e = B, a =
	// 2)" gives 2 before enum_B. Private slots are filled by the binder and are no arguments to
	// the caller, so "t = 1" is unknown and a third value for g is one too many. An optional
	// argument left out gives .valid_o = 0 and no .o field.
	const struct {
		const char	*name;
		const char	*args;
		std::string	want;
	} cases[] = {
		{ "b.g", "(1)", g + "1, Qmod_b_Func.enum_A, " + task },
		{ "b.g", "(1, B)", g + "1, Qmod_b_Func.enum_B, " + task },
		{ "b.g", "(e = B, a = 2)", g + "2, Qmod_b_Func.enum_B, " +
		    task },
		{ "b.g", "(3, e = A)", g + "3, Qmod_b_Func.enum_A, " + task },
		{ "b.g", "()", "Argument 'a' missing" },
		{ "b.g", "(a = 1, 2)",
		    "Positional argument after named arguments" },
		{ "b.g", "(1, C)", "Wrong enum value for argument 'e'. "
		    "Expected one of:" },
		{ "b.g", "(1, \"A\")", "Expected ID got \"A\"" },
		{ "b.g", "(x = 1)", "Unknown argument 'x'" },
		{ "b.g", "(t = 1)", "Unknown argument 't'" },
		{ "b.g", "(1, A, 3)", "Too many arguments" },
		{ "b.g", "(a = 1, a = 2)", "Argument 'a' already used" },
		{ "b.g", "(\"one\")",
		    "Expression has type STRING, expected INT" },
		{ "b.g", "(1", "Expected ')' got end of input" },
		{ "b.g", "1)", "Expected '(' got 1" },
		{ "b.f", "(\"x\")", rec + ".valid_o = 0, .s = \"x\", .n = 7, "
		    ".e = Qmod_b_Func.enum_B, .pc = &qmod_priv_call_0" + slots },
		{ "b.f", "(\"x\", o = \"y\", n = 2, e = A)", rec +
		    ".valid_o = 1, .s = \"x\", .n = 2, .e = Qmod_b_Func.enum_A, "
		    ".o = \"y\", .pc = &qmod_priv_call_1" + slots },
		// Defaults are the description's own QCL text.
		{ "b.h", "()", "Qmod_b_Func.f_h(ctx, 1.5s, true, 0.25, 1 KB, "
		    "\"a\")" },
		{ "b.h", "(2m, false)", "Qmod_b_Func.f_h(ctx, 2m, false, 0.25, "
		    "1 KB, \"a\")" },
	};

	for (const auto &c : cases)
		EXPECT_EQ(q.call(c.name, c.args), c.want) << c.name << c.args;

	// Slots of a method belong to the instance.
	const struct symbol *i = q.sym("i", SYM_INSTANCE);
	// The method is found under its type, b.obj, as the specification is shared by the instances
	// of that type.
	const struct symbol *m = q.sym("b.obj.m", SYM_METHOD);
	ASSERT_NE(i, nullptr);
	ASSERT_NE(m, nullptr);
	// Fresh tokens are needed, since the rows above have consumed theirs.
	ASSERT_TRUE(q.src("()"));
	struct qsb *sb = QSB_new_auto();
	// The specification comes from the method but the symbol is the instance's. That is what puts
	// qo_i in as first argument and makes &qo_i the key of both slots, where a plain function has
	// &qmod_priv_b.
	qcc_Eval_Func(q.tl, (const struct qjsn_val *)m->eval_priv, nullptr, i,
	    sb);
	EXPECT_EQ(std::string(QSB_data(sb), (size_t)QSB_len(sb)),
	    "Qmod_b_Func.f_obj_m(ctx, qo_i, QRT_priv_task(ctx, &qo_i), "
	    "QRT_priv_top(ctx, &qo_i))");
	QSB_destroy(&sb);

	// Each call site's own slot, finished when the program goes.
	EXPECT_NE(q.fh().find("static struct qmod_priv qmod_priv_call_0;\n"
	    "static struct qmod_priv qmod_priv_call_1;\n"), std::string::npos);
	// Both slots handed out by the table are released, in the order in which they were numbered.
	EXPECT_NE(q.part("fini").find("\t\tQRT_priv_fini(ctx, "
	    "&qmod_priv_call_0);\n\t\tQRT_priv_fini(ctx, "
	    "&qmod_priv_call_1);\n"), std::string::npos);
}

}  // namespace
