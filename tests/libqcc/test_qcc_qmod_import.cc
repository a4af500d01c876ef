// The import statement: finding a module file along qmod_path or through
// "from", the errors of each step, shared and repeated imports, extension
// files, and the texts an import emits.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qjsn.h"
#include "qmod_fixture.h"

namespace {

// The location lines the front end prints for a range of TEXT.
std::string
at(const std::string &text, size_t pos, size_t len)
{
	// The offset counts from 0 and the printed position from 1: for "import std;" at(t, 7, 3)
	// gives "Pos 8", seven dashes and three '#' below "std".
	std::string s = "(input Line 1 Pos " + std::to_string(pos + 1) +
	    ")\n" + text + "\n" + std::string(pos, '-') +
	    std::string(len, '#') + "\n";
	return (s);
}

// A module with the single function f. Another id makes it another build of the same module.
std::string
std_desc(const std::string &id = "5e")
{
	return (qmod_desc("std", "[\"$FUNC\", \"f\", " + qmod_spec("std", "f") +
	    "]", id));
}

TEST(QccQmodImport, SearchPath)
{
	QmodDir d1, d2;
	// Has the right name but no marker, so it is found and then fails to be read.
	d1.put("libqmod_std.so", "an object without a description");
	d2.put("libqmod_std.so", qmod_file(std_desc()));
	{
		// The first file of that name ends the search.
		QmodT q(d1);
		// With the unreadable file first the import fails, although a sound one comes later in the
		// path; the next block turns the order round.
		QFIL_setpath(&q.tl->qmod_path,
		    (d1.path + ":" + d2.path).c_str());
		const std::string t = "import std;";
		q.run(t);
		EXPECT_EQ(q.err(), "Could not open QMOD std\n\tFile name: " +
		    d1.path + "/libqmod_std.so\n\tError: No QMOD JSON found\n" +
		    at(t, 7, 3));
	}
	{
		QmodT q(d1);
		QFIL_setpath(&q.tl->qmod_path,
		    (d2.path + ":" + d1.path).c_str());
		q.run("import std;");
		EXPECT_EQ(q.err(), "");
		EXPECT_EQ(q.tl->err, 0);
		EXPECT_NE(q.sym("std.f", SYM_FUNC), nullptr);
	}
	{
		QmodT q(d1);
		const std::string t = "import nosuch;";
		q.run(t);
		EXPECT_EQ(q.err(), "Could not find QMOD nosuch\n" +
		    at(t, 7, 6));
		// The record made for the failed import was freed and is not left on the list.
		EXPECT_TRUE(QTAILQ_EMPTY(&q.tl->all_imports));
	}
}

struct ErrCase {
	const char	*what;
	std::string	text;
	// Empty when the statement must succeed.
	std::string	err;
};

TEST(QccQmodImport, StatementErrors)
{
	QmodDir d;
	d.put("libqmod_std.so", qmod_file(std_desc()));
	d.put("libqmod_debug.so", qmod_file(qmod_desc("debug", "", "77")));
	// The file name says "wrong" but the description inside says "right"; the two have to agree.
	d.put("libqmod_wrong.so", qmod_file(qmod_desc("right")));
	d.put("libqmod_old.so", qmod_file("[" + qmod_head("old", "1", "19", "2",
	    "x") + ", [\"$CPROTO\", \"x\"]]"));
	const std::string nm(246, 'n');
	// The marked range differs by error. A clash of names marks the whole second statement, 20
	// characters from offset 12, while the others mark one word: the "to" at offset 11, or the
	// path with its quotes at offset 16. Importing the same module twice under one name is no
	// error.
	const ErrCase cases[] = {
		{ "twice", "import std; import std;", "" },
		{ "another as std", "import std; import debug as std;",
		    "Another module already imported as std.\n" +
		    at("import std; import debug as std;", 12, 20) },
		{ "wrong file", "import wrong;", at("import wrong;", 7, 5) +
		    "Wrong file for QMOD wrong\n\tFile name: " + d.path +
		    "/libqmod_wrong.so\n\tContains qmod \"right\"\n" },
		{ "abi", "import old;", "Incompatible QMOD old\n"
		    "\tFile name: " + d.path + "/libqmod_old.so\n"
		    "\tQMOD wants ABI version 19.2\n"
		    "\tquorland provides ABI version 19.0\n" +
		    at("import old;", 7, 3) },
		{ "name too long", "import " + nm + ";", "QMOD name too long\n" +
		    at("import " + nm + ";", 7, 246) },
		{ "not from", "import std to \"x\";",
		    "Expected 'from path ...'\n" + at("import std to \"x\";",
		    11, 2) },
		{ "unsafe", "import std from \"a/b\";",
		    "'import ... from path ...' is unsafe.\nAt:\"a/b\"" +
		    at("import std from \"a/b\";", 16, 5) },
		{ "no ;", "import std from \"x\" x",
		    "Expected ';' got x\n" },
		{ "no name", "import ;", "Expected ID got ;\n" },
	};

	for (const auto &c : cases) {
		QmodT q(d);
		q.run(c.text);
		// The rest of an Expect report depends on the build.
		if (c.err.find(" got ") != std::string::npos) {
			// Compares only as many characters as the row gives, up to the token that was found.
			EXPECT_EQ(q.err().substr(0, c.err.size()), c.err)
			    << c.what;
		} else {
			EXPECT_EQ(q.err(), c.err) << c.what;
		}
		EXPECT_EQ(q.tl->err, c.err.empty() ? 0 : 1) << c.what;
	}
}

TEST(QccQmodImport, SharedModuleEmitsOnce)
{
	QmodDir d;
	d.put("libqmod_std.so", qmod_file(std_desc()));
	QmodT q(d);

	// Covers the three ways to meet the module: the first import, one under another name and a
	// plain repetition.
	q.run("import std; import std as s2; import std;");
	ASSERT_EQ(q.err(), "");
	EXPECT_NE(q.sym("s2.f", SYM_FUNC), nullptr);
	const struct symbol *a = q.sym("std", SYM_QMOD);
	const struct symbol *b = q.sym("s2", SYM_QMOD);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// Both names lead to the same record and the same specification, so a call through either uses
	// the same function table.
	EXPECT_EQ(a->import, b->import);
	EXPECT_EQ(a->eval_priv, b->eval_priv);
	// The second symbol is called s2 but remembers the module's real name, which the generated
	// code is built on.
	EXPECT_STREQ(b->qmod_name, "std");
	EXPECT_EQ(q.tl->qmod_count, 1u);
	// One record lives on: the shared and repeated ones were freed.
	int n = 0;
	const struct qmod_import *im;
	// Walks all_imports, which would also show records that were made but not listed.
	QTAILQ_FOREACH(im, &q.tl->all_imports, all_list)
		n++;
	EXPECT_EQ(n, 1);
	// First and last match are at the same place, so there is no second entry; the init call is
	// checked in the same way.
	EXPECT_EQ(q.symtab().find("\"dir\""), q.symtab().rfind("\"dir\""));
	EXPECT_EQ(q.part("init").find("QPI_Qmod_Init"),
	    q.part("init").rfind("QPI_Qmod_Init"));
}

// The importer joins the instance's teardown at its first import, once;
// the teardowns run latest first, each while the instance is whole.
std::vector<std::string> fini_log;

// The log entry gives the order of the teardowns and, by ":empty", whether the import records were
// gone when this one ran.
void
fini_a(struct qcc *tl)
{
	fini_log.push_back(QTAILQ_EMPTY(&tl->all_imports) ? "a:empty" : "a");
}

void
fini_b(struct qcc *tl)
{
	fini_log.push_back(QTAILQ_EMPTY(&tl->all_imports) ? "b:empty" : "b");
}

TEST(QccQmodImport, TeardownJoinedAtFirstImport)
{
	QmodDir d;
	d.put("libqmod_std.so", qmod_file(std_desc()));
	// The log is global because the callbacks get nothing but the instance, so it may hold entries
	// from before.
	fini_log.clear();
	{
		// The block ends the life of q, and with it the teardowns run before the log is compared.
		QmodT q(d);
		EXPECT_TRUE(q.tl->finis->empty());
		q.run("import std; import std as s2;");
		ASSERT_EQ(q.err(), "");
		// Two import statements, but the importer has joined only once.
		EXPECT_EQ(q.tl->finis->size(), 1u);
		qcc_AddFini(q.tl, fini_a);
		qcc_AddFini(q.tl, fini_b);
		// fini_a is known already, so this neither adds an entry nor moves the old one. The count
		// stays at three with the importer's own, and b still runs before a.
		qcc_AddFini(q.tl, fini_a);
		EXPECT_EQ(q.tl->finis->size(), 3u);
	}
	// b, then a, both before the importer freed its records.
	EXPECT_EQ(fini_log, (std::vector<std::string>{ "b", "a" }));
}

TEST(QccQmodImport, From)
{
	QmodDir d;
	std::string fn = d.put("sub/libqmod_std.so", qmod_file(std_desc()));
	d.put("odd/name.so", qmod_file(std_desc()));
	// A path that ends in '/' is a directory, to which the usual file name is added. Otherwise the
	// path is the file itself, and its name need not follow the libqmod_ pattern.
	const char *texts[] = {
		"import std from \"%s/sub/\";",
		"import std from \"%s/sub/libqmod_std.so\";",
		"import std from \"%s/odd/name.so\";",
	};
	const std::string files[] = {
		fn, fn, d.path + "/odd/name.so",
	};
	char buf[2048];

	for (int i = 0; i < 3; i++) {
		QmodT q(d);
		// These paths contain '/', which is refused without this setting.
		q.tl->unsafe_path = 1;
		snprintf(buf, sizeof buf, texts[i], d.path.c_str());
		q.run(buf);
		ASSERT_EQ(q.err(), "") << buf;
		EXPECT_STREQ(q.sym("std", SYM_QMOD)->import->path,
		    files[i].c_str());
	}
	{
		// A name without '/' is fine without unsafe paths, and is
		// looked for along qmod_path.
		d.put("name.so", qmod_file(std_desc()));
		QmodT q(d);
		q.run("import std from \"name.so\";");
		ASSERT_EQ(q.err(), "");
		EXPECT_EQ(std::string(q.sym("std", SYM_QMOD)->import->path),
		    d.path + "/name.so");
	}
	{
		// 1100 characters exceed the limit of 1023 bytes, and the length is reported instead of a
		// file that is not found.
		QmodT q(d);
		q.tl->unsafe_path = 1;
		std::string t = "import std from \"" + std::string(1100, 'x') +
		    "\";";
		q.run(t);
		EXPECT_EQ(q.err().substr(0, 40),
		    "QMOD file name too long (1023 bytes at m");
	}
}

// Paths that hold '"' and '\' stay one JSON string and one C string.
TEST(QccQmodImport, PathsAreEscaped)
{
	QmodDir d;
	d.put("we\"ird\\dir/libqmod_std.so", qmod_file(std_desc()));
	QmodT q(d);
	q.tl->unsafe_path = 1;

	// Written as a long string, since a plain one would end at the quote inside the path.
	q.run("import std from {\"" + d.path + "/we\"ird\\dir/\"};");
	ASSERT_EQ(q.err(), "");
	std::string st = "[{}" + q.symtab() + "]";
	const char *e = nullptr;
	struct qjsn *qj = qjsn_parse(st.c_str(), &e);
	ASSERT_NE(qj, nullptr) << e << "\n" << st;
	// The module's entry comes after the "{}" that was put in front, so it is the last child.
	const struct qjsn_val *v = QTAILQ_LAST(&qj->value->children,
	    qjsn_vals);
	// The reader has undone the escapes, so the value must equal the real path.
	EXPECT_STREQ(qjsn_child(v, "file")->value,
	    (d.path + "/we\"ird\\dir/libqmod_std.so").c_str());
	// The cache name is made of the module's name and file id; the odd path does not enter into
	// it.
	EXPECT_STREQ(qjsn_child(v, "dst")->value,
	    "./qmod_cache/_qmod_std.5e");
	// Frees the tree that v points into, so it comes after the last use of v.
	qjsn_delete(&qj);
	// In the C string the quote appears as \" and the backslash as two.
	EXPECT_NE(q.part("init").find("\t    \"" + d.path +
	    "/we\\\"ird\\\\dir/libqmod_std.so\",\n"), std::string::npos)
	    << q.part("init");
}

TEST(QccQmodImport, ExtensionRecords)
{
	QmodDir d;
	d.put("qext_cache/x", qmod_file(std_desc("e1")));
	d.put("qext_cache/plain", "an extension without a module\n");
	d.put("build/.keep", "");
	ASSERT_EQ(chdir((d.path + "/build").c_str()), 0);
	// The search path leads to an empty directory, so a module can only come from the extension
	// file.
	QmodDir empty;
	QmodT q(empty);

	// An extension without a module is no error and leaves no record: the list below holds only
	// the one from "x".
	qcc_ImportQext(q.tl, "../qext_cache/plain");
	qcc_ImportQext(q.tl, "../qext_cache/x");
	ASSERT_EQ(q.err(), "");
	ASSERT_EQ(q.tl->err, 0);
	const struct qmod_import *im = QTAILQ_FIRST(&q.tl->imports);
	ASSERT_NE(im, nullptr);
	EXPECT_EQ(QTAILQ_NEXT(im, list), nullptr);
	// The "../" of the call has become "./" in the record, and the generated code uses that form.
	EXPECT_STREQ(im->path, "./qext_cache/x");
	EXPECT_EQ(im->from_qext, 1);
	// Set until an import statement takes the record; the extension file alone makes no symbol.
	EXPECT_EQ(im->unimported_qext, 1);

	q.run("import std;");
	ASSERT_EQ(q.err(), "");
	EXPECT_EQ(im->unimported_qext, 0);
	// The statement took over the waiting record and made no new one.
	EXPECT_EQ(q.sym("std", SYM_QMOD)->import, im);
	EXPECT_EQ(q.part("init"), "\tif (QPI_Qmod_Init(ctx,\n"
	    "\t    &QGC_qmod_std,\n\t    0,\n\t    &Qmod_std_Func,\n"
	    "\t    sizeof(Qmod_std_Func),\n\t    \"std\",\n"
	    "\t    \"./qext_cache/x\",\n\t    \"e1\",\n"
	    "\t    \"./qext_cache/x\"\n\t    ))\n\t\treturn(1);\n");
	EXPECT_NE(q.symtab().find("\t\"qext\": true,\n"), std::string::npos);

	// Claimed once: a second statement looks along qmod_path.
	q.run("import std as s2;");
	// Compares 26 characters, up to the start of the location line.
	EXPECT_EQ(q.err().substr(0, 26), "Could not find QMOD std\n(i");
	ASSERT_EQ(chdir("/"), 0);
}

TEST(QccQmodImport, BadExtension)
{
	QmodDir d;
	// The marker is there but the $QMOD stanza has only its tag. Unlike a file without a marker,
	// which is passed over, this is an error.
	std::string fn = d.put("x", qmod_file("[[\"$QMOD\"]]"));
	QmodT q(d);

	qcc_ImportQext(q.tl, fn.c_str());
	EXPECT_EQ(q.err(), "QMOD " + fn + ": bad metadata\n\t(Malformed $QMOD "
	    "stanza)\n\tFile name: " + fn + "\n");
	// The error flag is raised here, which the check alone does not do, and the record is freed.
	EXPECT_EQ(q.tl->err, 1);
	EXPECT_TRUE(QTAILQ_EMPTY(&q.tl->all_imports));
}

}  // namespace
