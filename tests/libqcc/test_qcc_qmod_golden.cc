// What importing the example module emits, byte for byte: load, event and
// unload code, the header text, and the symbol-table entry, which must read
// as JSON once closed into an array the way the front end closes it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qmod_fixture.h"

namespace {

std::string
slurp(const std::string &fn)
{
	// Binary mode keeps the bytes as they are, since this also reads the shared object that a test
	// copies.
	std::ifstream f(fn, std::ios::binary);
	std::stringstream ss;

	ss << f.rdbuf();
	// Inserting the buffer works past the stream's own state, so good() is false here when the
	// file could not be opened.
	EXPECT_TRUE(f.good()) << fn;
	return (ss.str());
}

struct Example : QmodT {
	std::string		libs;
	// The module's file id as read from the built library. It can change with the build, so the
	// expected texts are put together from it.
	std::string		id;

	explicit Example(const QmodDir &d) : QmodT(d)
	{
		// Replaces the search path set up by the base, so that the module from the build tree is
		// found and not one in the temporary directory.
		libs = std::string(QUORLAN_BINARY_DIR) + "/qmod/.libs";
		QFIL_setpath(&tl->qmod_path, libs.c_str());
	}

	void
	import(const std::string &text)
	{
		run(text);
		// ASSERT returns from the function it stands in, which must therefore be void. A failure
		// here ends import() but not the test that called it.
		ASSERT_EQ(err(), "");
		const struct qmod_import *im = QTAILQ_FIRST(&tl->imports);
		ASSERT_NE(im, nullptr);
		id = im->file_id;
	}
};

TEST(QccQmodGolden, Example)
{
	QmodDir d;
	Example q(d);

	q.import("import example as ex;");
	// The texts below all contain the id, so with a malformed one they could not be judged.
	ASSERT_EQ(q.id.size(), 64u);
	EXPECT_EQ(q.id.find_first_not_of("0123456789abcdef"),
	    std::string::npos);
	const std::string path = q.libs + "/libqmod_example.so";
	// The order matters: the load event is called through Qmod_example_Func, the table whose
	// address and size are handed to QPI_Qmod_Init first. A failure of either one makes the
	// generated code return 1.
	EXPECT_EQ(q.part("init"),
	    "\tif (QPI_Qmod_Init(ctx,\n"
	    "\t    &QGC_qmod_example,\n"
	    "\t    0,\n"
	    "\t    &Qmod_example_Func,\n"
	    "\t    sizeof(Qmod_example_Func),\n"
	    "\t    \"example\",\n"
	    "\t    \"" + path + "\",\n"
	    "\t    \"" + q.id + "\",\n"
	    "\t    \"./qmod_cache/_qmod_example." + q.id + "\"\n"
	    "\t    ))\n"
	    "\t\treturn(1);\n"
	    "\tif (Qmod_example_Func.event(ctx, &qmod_priv_example, "
	    "QCL_EVENT_LOAD))\n"
	    "\t\treturn(1);\n");
	// The module's private slot is finished before the discard event, whose result is dropped
	// because nothing can be refused at that point.
	EXPECT_EQ(q.part("fini"),
	    "\t\tQRT_priv_fini(ctx, &qmod_priv_example);\n"
	    "\t\t(void)Qmod_example_Func.event(ctx, &qmod_priv_example,\n"
	    "\t\t\t    QCL_EVENT_DISCARD);\n");
	// Unloading has a part of its own, apart from the discard event, which still needs the
	// module's code.
	EXPECT_EQ(q.part("final"),
	    "\t\tQPI_Qmod_Unload(ctx, &QGC_qmod_example);\n");
	EXPECT_EQ(q.part("event"),
	    "Qmod_example_Func.event(ctx, &qmod_priv_example, ev)\n");
	// The header is compared with a file in the source tree, so a change to the example's
	// interface or to the emitted declarations needs that file changed too.
	EXPECT_EQ(q.fh(), slurp(std::string(QUORLAN_SOURCE_DIR) +
	    "/tests/libqcc/golden/qmod_example.header"));
	// The entry starts with a comma because it is appended behind others.
	EXPECT_EQ(q.symtab(),
	    ",\n    {\n"
	    "\t\"dir\": \"import\",\n"
	    "\t\"type\": \"$QMOD\",\n"
	    "\t\"name\": \"example\",\n"
	    "\t\"qext\": false,\n"
	    "\t\"file\": \"" + path + "\",\n"
	    "\t\"dst\": \"./qmod_cache/_qmod_example." + q.id + "\"\n"
	    "    }");
	EXPECT_EQ(q.tl->qmod_count, 1u);

	// An independent reader of the closed array.
	std::string fn = d.put("symtab.json", "[{}" + q.symtab() + "]");
	// The "{}" in front gives the leading comma an element to follow, which makes the module's
	// entry d[1]. A text that is not JSON or a failed assertion gives Python a nonzero exit
	// status.
	std::string cmd = "python3 -c 'import json,sys; d=json.load(open("
	    "sys.argv[1])); assert d[1][\"name\"] == \"example\"; "
	    "assert d[1][\"qext\"] is False' " + fn;
	EXPECT_EQ(system(cmd.c_str()), 0);
}

// The variant a module found in an extension file gets.
TEST(QccQmodGolden, ExampleFromExtension)
{
	QmodDir d;
	Example q(d);
	std::string lib = slurp(q.libs + "/libqmod_example.so");

	d.put("qext_cache/example.so", lib);
	// The file is only there to make the directory w exist.
	d.put("w/.keep", "");
	// The extension is named relative to the working directory, by "../qext_cache/".
	ASSERT_EQ(chdir((d.path + "/w").c_str()), 0);
	// Must come before the import statement, which then takes this record instead of searching for
	// a file.
	qcc_ImportQext(q.tl, "../qext_cache/example.so");
	q.import("import example;");
	// The working directory belongs to the whole process, so it is moved out of the temporary tree
	// for the tests that follow.
	ASSERT_EQ(chdir("/"), 0);
	// Keeps the init call alone. The search starts at 1 to pass over the "if" at offset 0 and
	// stops at the one of the load event. File and cache name are the same path here, as the
	// extension's file is used where it is.
	EXPECT_EQ(q.part("init").substr(0, q.part("init").find("\tif (Q", 1)),
	    "\tif (QPI_Qmod_Init(ctx,\n"
	    "\t    &QGC_qmod_example,\n"
	    "\t    0,\n"
	    "\t    &Qmod_example_Func,\n"
	    "\t    sizeof(Qmod_example_Func),\n"
	    "\t    \"example\",\n"
	    "\t    \"./qext_cache/example.so\",\n"
	    "\t    \"" + q.id + "\",\n"
	    "\t    \"./qext_cache/example.so\"\n"
	    "\t    ))\n"
	    "\t\treturn(1);\n");
	EXPECT_NE(q.symtab().find("\t\"qext\": true,\n\t\"file\": "
	    "\"./qext_cache/example.so\",\n"), std::string::npos);
}

}  // namespace
