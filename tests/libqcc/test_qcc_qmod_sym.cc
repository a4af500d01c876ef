// Module symbols: functions, objects, methods and aliases with their
// restrictions, the object type named by the module, and "new".
#include <gtest/gtest.h>

#include <string>

#include "qmod_fixture.h"

namespace {

// The name goes in twice, once for the entry and once inside its specification, both from the same
// f so that the two cannot differ.
std::string
func(const std::string &mod, const std::string &f, const char *ret = "VOID")
{
	return ("[\"$FUNC\", \"" + f + "\", " + qmod_spec(mod, f, ret) + "]");
}

// Scopes come with their own quotes and commas, since they land between the brackets unchanged. An
// empty string gives an empty list, which is not the same as no restriction: r.none gets mask 0,
// not 0x7ffe.
std::string
restrict(const std::string &scopes)
{
	return ("[\"$RESTRICT\", [" + scopes + "]]");
}

TEST(QccQmodSym, Restrictions)
{
	QmodDir d;
	// A $RESTRICT applies to the entry directly before it. The $EVENT between "apart" and its
	// restriction breaks that link, so r.apart keeps the full mask 0x7ffe although "client" is
	// listed.
	d.put("libqmod_r.so", qmod_file(qmod_desc("r",
	    func("r", "adj") + ", " +
	    restrict("\"client\", \"qcl_backend_fetch\"") + ", " +
	    func("r", "none") + ", " + restrict("") + ", " +
	    func("r", "apart") + ", [\"$EVENT\", \"Qmod_r_Func.ev\"], " +
	    restrict("\"client\"") + ", " +
	    func("r", "hk") + ", " + restrict("\"housekeeping\"") + ", " +
	    func("r", "be", "INT") + ", " + restrict("\"backend\", \"qcl_recv\""))));
	QmodT q(d);

	q.run("import r;");
	ASSERT_EQ(q.err(), "");
	// Listed scopes are ORed together. For r.be, "backend" gives 0x1c00, as for the backend method
	// in ObjectsUnderAnAlias, and "qcl_recv" adds 0x2, which makes 0x1c02.
	const struct {
		const char	*name;
		unsigned	mask;
	} want[] = {
		{ "r.adj", 0x7fe }, { "r.none", 0 }, { "r.apart", 0x7ffe },
		{ "r.hk", 0x6000 }, { "r.be", 0x1c02 },
	};
	for (const auto &w : want) {
		const struct symbol *s = q.sym(w.name, SYM_FUNC);
		ASSERT_NE(s, nullptr) << w.name;
		EXPECT_EQ(s->r_methods, w.mask) << w.name;
		EXPECT_STREQ(s->qmod_name, "r");
		EXPECT_EQ(s->action, qcc_Act_Call);
		EXPECT_EQ(s->eval, qcc_Eval_SymFunc);
	}
	EXPECT_EQ(q.sym("r.be", SYM_FUNC)->type, INT);
	EXPECT_EQ(q.sym("r.adj", SYM_FUNC)->type, VOID);

	QmodDir d2;
	d2.put("libqmod_bad.so", qmod_file(qmod_desc("bad",
	    func("bad", "f") + ", " + restrict("\"client\", \"qcl_foo\"") +
	    ", " + func("bad", "g"))));
	QmodT q2(d2);
	q2.run("import bad;");
	EXPECT_EQ(q2.err(), "Error in qmod \"bad\", invalid scope for "
	    "$Restrict: qcl_foo\n");
	EXPECT_EQ(q2.tl->err, 1);
	// The walk stopped at the error; nothing was emitted.
	EXPECT_EQ(q2.sym("bad.g", SYM_FUNC), nullptr);
	EXPECT_EQ(q2.fh(), "");
}

// null_ok is pasted between the braces of the object's flags, so it must be empty or whole JSON
// members such as "NULL_OK": true. The $RESTRICT follows the backend method and limits that one
// only; add_backend keeps the full mask.
std::string
directors(const char *null_ok = "")
{
	const std::string m = "[\"$METHOD\", \"add_backend\", " +
	    qmod_spec("directors", "round_robin_add_backend", "VOID",
	    "[\"BACKEND\", \"b\", null, null, false]") + "]";
	return (qmod_desc("directors", "[\"$OBJ\", \"round_robin\", {" +
	    std::string(null_ok) + "}, \"struct qmod_directors_rr\", "
	    "[\"$INIT\", " + qmod_spec("directors", "round_robin__init") +
	    "], [\"$FINI\", " + qmod_spec("directors", "round_robin__fini") +
	    "], " + m + ", [\"$METHOD\", \"backend\", " +
	    qmod_spec("directors", "round_robin_backend", "BACKEND") +
	    "], " + restrict("\"backend\"") + ", "
	    "[\"$ALIAS\", \"be\", \"backend\"]]"));
}

TEST(QccQmodSym, ObjectsUnderAnAlias)
{
	QmodDir d;
	d.put("libqmod_directors.so", qmod_file(directors()));
	QmodT q(d);

	q.run("import directors as d;");
	ASSERT_EQ(q.err(), "");
	const struct symbol *o = q.sym("d.round_robin", SYM_OBJECT);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->r_methods, 0x2000u);
	// The import alias renames the symbols only. Type name and qmod_name keep the module's own
	// name.
	EXPECT_STREQ(o->type->name, "directors.round_robin");
	EXPECT_EQ(o->type->magic, QCC_TYPE_MAGIC);
	EXPECT_STREQ(o->qmod_name, "directors");
	const struct symbol *m = q.sym("d.round_robin.add_backend",
	    SYM_METHOD);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->r_methods, 0x7ffeu);
	m = q.sym("d.round_robin.backend", SYM_METHOD);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->r_methods, 0x1c00u);
	EXPECT_EQ(m->type, BACKEND);
	EXPECT_EQ(q.sym("directors.round_robin", SYM_OBJECT), nullptr);
	const struct symbol *a = q.sym("d.round_robin.be", SYM_ALIAS);
	ASSERT_NE(a, nullptr);
	// The target is stored as a full symbol name, import alias included, not as the bare "backend"
	// of the description.
	EXPECT_STREQ((const char *)a->eval_priv, "d.round_robin.backend");
	const struct qcc_qmod_obj *qo = QTAILQ_FIRST(&q.tl->qmod_objects);
	ASSERT_NE(qo, nullptr);
	EXPECT_EQ(qo->magic, QCC_QMOD_OBJ_MAGIC);
	// The symbol's type points into this record, so the record has to live as long as the symbols
	// that use the type.
	EXPECT_EQ(&qo->type, o->type);
}

TEST(QccQmodSym, New)
{
	QmodDir d;
	d.put("libqmod_directors.so", qmod_file(directors()));
	QmodT q(d);

	q.run("import directors as d; new o = d.round_robin(); "
	    "new p = d.round_robin();");
	ASSERT_EQ(q.err(), "");
	const struct symbol *o = q.sym("o", SYM_INSTANCE);
	ASSERT_NE(o, nullptr);
	EXPECT_STREQ(o->rname, "qo_o");
	EXPECT_STREQ(o->type->name, "directors.round_robin");
	EXPECT_EQ(o->noref, 1u);
	EXPECT_EQ(o->action, qcc_Act_Obj);
	EXPECT_STREQ(o->qmod_name, "directors");
	ASSERT_NE(o->def_e, nullptr);
	EXPECT_EQ(std::string(o->def_e->b, 3), "new");
	// Each instance becomes a static pointer, qo_ plus its name. The init call gets the address of
	// that pointer, and the instance name as a string.
	EXPECT_NE(q.fh().find("\nstatic struct qmod_directors_rr *qo_o;\n\n"
	    "static struct qmod_directors_rr *qo_p;\n\n"), std::string::npos);
	EXPECT_EQ(q.fb(), "\tQmod_directors_Func.f_round_robin__init(ctx, "
	    "&qo_o, \"o\");\n\tQmod_directors_Func.f_round_robin__init(ctx, "
	    "&qo_p, \"p\");\n");
	// The pointer is tested first, so fini is not called for an instance that is still null.
	EXPECT_NE(q.part("fini").find("\t\tif (qo_o)\n\t\t\t\t"
	    "Qmod_directors_Func.f_round_robin__fini(&qo_o);\n"),
	    std::string::npos);
	// Instances whose object may stay empty are not listed.
	EXPECT_EQ(QTAILQ_FIRST(&q.tl->sym_objects), o);

	QmodDir d2;
	d2.put("libqmod_directors.so", qmod_file(directors(
	    "\"NULL_OK\": true")));
	QmodT q2(d2);
	q2.run("import directors; new o = directors.round_robin();");
	ASSERT_EQ(q2.err(), "");
	EXPECT_TRUE(QTAILQ_EMPTY(&q2.tl->sym_objects));
}

TEST(QccQmodSym, NewErrors)
{
	QmodDir d;
	d.put("libqmod_directors.so", qmod_file(directors()));
	// err is a prefix of the message: entries ending in a newline pin the whole first line, the
	// others leave the rest of it open.
	const struct {
		const char	*text;
		const char	*err;
	} cases[] = {
		{ "new o = d.nothing();", "Symbol not found: 'd.nothing'" },
		{ "new o = d.round_robin(1);", "Too many arguments\n" },
		{ "new o = d.round_robin() x",
		    "Expected ';' got x\n" },
		{ "new o = d.round_robin(); new o = d.round_robin();",
		    "Instance 'o' redefined.\n" },
		{ "new \"o\" = d.round_robin();", "Expected ID got \"o\"" },
		{ "new o d.round_robin();", "Expected '=' got d.round_robin" },
	};

	for (const auto &c : cases) {
		// A fresh instance for each case, so that the error of one does not show up in the next.
		QmodT q(d);
		q.run(std::string("import directors as d; ") + c.text);
		EXPECT_EQ(q.err().substr(0, strlen(c.err)), c.err) << c.text
		    << "\n" << q.err();
		EXPECT_EQ(q.tl->err, 1) << c.text;
	}
}

}  // namespace
