// Source units: files along the search path, includes with "./" names and
// globs, and the refusal of recursive and unsafe includes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qfil.h"
#include "qcc_test.h"

namespace {

// A scratch directory that lives as long as the object. The destructor deletes the whole tree, so
// tests hand it on by reference; a copy would delete the files when it went out of scope.
struct Dir {
	std::string path;

	Dir()
	{
		// mkdtemp replaces the six X in place, so the template has to be a writable array and not
		// a string literal.
		char t[] = "/tmp/qcc_source.XXXXXX";
		QCHECK(mkdtemp(t) != nullptr);
		path = t;
	}
	~Dir() { std::filesystem::remove_all(path); }

	// Makes missing parent directories, so "sub/y.qcl" needs no preparation, and overwrites an
	// existing file, which Globs relies on for top.qcl. Returns the absolute name.
	std::string
	put(const std::string &name, const std::string &text) const
	{
		std::string p = path + "/" + name;
		std::filesystem::create_directories(
		    std::filesystem::path(p).parent_path());
		// The temporary stream is closed at the end of this statement, so the text is written out
		// before the name is returned.
		std::ofstream(p) << text;
		return (p);
	}
};

struct Src : QccT {
	explicit Src(const Dir &d, int unsafe = 1)
	{
		QFIL_setpath(&tl->qcl_path, d.path.c_str());
		tl->unsafe_path = (unsigned)unsafe;
	}

	// Reads and lexes a top unit; the texts of the tokens, by spaces.
	std::string
	lex(const std::string &fn)
	{
		// On null the caller gets an empty string and finds the reason in err().
		struct source *sp = qcc_file_source(tl, fn.c_str());
		std::string s;
		const struct token *t;

		if (sp == nullptr)
			return ("");
		// Tokens of included units go into the same list, so the loop below sees one flat sequence
		// with a single EOI at its end.
		qcc_lex_source(tl, sp, 1);
		QTAILQ_FOREACH(t, &tl->tokens, list) {
			if (!s.empty())
				s += ' ';
			s += t->tok == EOI ? "EOI" :
			    std::string(t->b, (size_t)(t->e - t->b));
		}
		return (s);
	}
};

}  // namespace

TEST(QccSource, IncludesAreExpandedInPlace)
{
	Dir d;
	// Plain names are found along the search path, "./" names from the directory of the including
	// file. So "./z.qcl" in sub/y.qcl means sub/z.qcl; resolved against main.qcl it would not be
	// found.
	std::string top = d.put("main.qcl",
	    "a;\ninclude \"x.qcl\";\nb;\ninclude \"./sub/y.qcl\";\nc;\n");
	d.put("x.qcl", "x1 x2\n");
	d.put("sub/y.qcl", "y1; include \"./z.qcl\";\n");
	d.put("sub/z.qcl", "z1\n");
	Src q(d);

	// The include keyword, its string and its semicolon all vanish: x2 is followed directly by b.
	EXPECT_EQ(q.lex(top), "a ; x1 x2 b ; y1 ; z1 c ; EOI") << q.err();
	EXPECT_EQ(q.tl->err, 0);
	// Units are numbered from 0 as they are opened, so the last of the four has idx 3.
	EXPECT_EQ(q.tl->nsources, 4u);
	const struct source *sp = QTAILQ_LAST(&q.tl->sources, sourcehead);
	EXPECT_EQ(std::string(sp->name), d.path + "/sub/z.qcl");
	EXPECT_STREQ(sp->kind, "file");
	EXPECT_EQ(sp->idx, 3u);
	ASSERT_NE(sp->parent, nullptr);
	EXPECT_EQ(std::string(sp->parent->name), d.path + "/sub/y.qcl");
	// dec is the string without its quotes, but still with the "./" as written.
	EXPECT_EQ(std::string(sp->parent_tok->dec), "./z.qcl");
}

TEST(QccSource, RecursionIsRefused)
{
	Dir d;
	d.put("self.qcl", "include \"self.qcl\";\n");
	d.put("a.qcl", "include \"b.qcl\";\n");
	d.put("b.qcl", "\ninclude \"a.qcl\";\n");
	// Same file name in another directory is another unit.
	d.put("o/a.qcl", "include \"./n/a.qcl\";\n");
	d.put("o/n/a.qcl", "ok\n");
	{
		Src q(d);
		q.lex(d.path + "/self.qcl");
		// The mark covers the string token: "include " is eight characters, hence Pos 9 and eight
		// dashes, and self.qcl with its quotes is ten wide.
		EXPECT_EQ(q.err(), "Recursive use of file \"" + d.path +
		    "/self.qcl\"\n\n(" + d.path + "/self.qcl Line 1 Pos 9)\n"
		    "include \"self.qcl\";\n--------##########\n");
	}
	{
		Src q(d);
		q.lex(d.path + "/a.qcl");
		// The chain is listed from the innermost include outwards: b.qcl first, then a.qcl, which
		// pulled it in.
		EXPECT_EQ(q.err(), "Recursive use of file \"" + d.path +
		    "/a.qcl\"\n\n(" + d.path + "/b.qcl Line 2 Pos 9)\n"
		    "include \"a.qcl\";\n--------#######\n(" + d.path +
		    "/a.qcl Line 1 Pos 9)\ninclude \"b.qcl\";\n"
		    "--------#######\n");
	}
	{
		Src q(d);
		EXPECT_EQ(q.lex(d.path + "/o/a.qcl"), "ok EOI") << q.err();
	}
}

TEST(QccSource, RelativeNames)
{
	Dir d;
	d.put("sub.qcl", "s\n");
	{
		Src q(d);
		std::string text = "include \"./sub.qcl\";";
		// The text is kept in q.texts and the pointer taken from there, so it stays valid while q
		// is in use. The unit's name has no directory part, which leaves nothing to resolve "./"
		// against.
		q.texts.push_back(text);
		struct source *sp = qcc_new_source(q.texts.back().c_str(),
		    "file", "main.qcl");
		qcc_lex_source(q.tl, sp, 1);
		EXPECT_EQ(q.err(), "include \"./xxxxx\"; needs absolute filename "
		    "of including file.\n(main.qcl Line 1 Pos 9)\n"
		    "include \"./sub.qcl\";\n--------###########\n");
	}
	{
		Src q(d);
		std::string top = d.put("main.qcl", "include \"./sub.qcl\";\n");
		EXPECT_EQ(q.lex(top), "s EOI") << q.err();
	}
	{
		// Resolved to a name with '/', which safe paths refuse.
		Src q(d, 0);
		q.texts.push_back("include \"./sub.qcl\";");
		struct source *sp = qcc_new_source(q.texts.back().c_str(),
		    "file", (d.path + "/main.qcl").c_str());
		qcc_lex_source(q.tl, sp, 1);
		// With position 0, rfind can match only at the start, so a result of 0 means that the
		// message begins with this text.
		EXPECT_EQ(q.err().rfind("QCL filename '" + d.path + "/sub.qcl' "
		    "is unsafe.\n(", 0), 0u) << q.err();
	}
	{
		Src q(d, 0);
		// The file exists, so the refusal is due to its name alone.
		d.put("sub/x.qcl", "x\n");
		q.texts.push_back("include \"sub/x.qcl\";");
		qcc_lex_source(q.tl, qcc_new_source(q.texts.back().c_str(),
		    "file", "top"), 1);
		EXPECT_EQ(q.err(), "QCL filename 'sub/x.qcl' is unsafe.\n"
		    "(top Line 1 Pos 9)\ninclude \"sub/x.qcl\";\n"
		    "--------###########\n");
	}
	{
		Src q(d);
		EXPECT_EQ(q.lex("missing.qcl"), "");
		// A relative name: where it was looked for, and what to do.
		EXPECT_EQ(q.err(), "Cannot read file 'missing.qcl' (No such "
		    "file or directory)\n(relative names are looked up along "
		    "qcl_path: " + d.path + "/missing.qcl; give an absolute "
		    "path, or param.set qcl_path ...)\n");
		EXPECT_EQ(q.tl->err, 1);
	}
}

TEST(QccSource, Globs)
{
	Dir d;
	// Created out of order, so that "a b c" in the results shows sorting.
	d.put("conf.d/b.qcl", "b\n");
	d.put("conf.d/a.qcl", "a\n");
	d.put("conf.d/c.qcl", "c\n");
	d.put("conf.d/*.qcl", "star\n");
	// stmt is a format that takes the directory. With an empty err the tokens are compared,
	// otherwise the message prefix and the error count. Of two opposite flags the last wins:
	// "+glob -glob" opens the file literally named "*.qcl".
	static const struct {
		const char	*stmt;
		const char	*tokens;
		const char	*err;		// prefix
	} cases[] = {
		{ "include +glob \"%s/conf.d/*.qcl\";", "*star a b c x EOI", "" },
		{ "include +glob \"%s/conf.d/[abc].qcl\";", "a b c x EOI", "" },
		{ "include +glob \"%s/conf.d/*.none\";", "",
		    "glob pattern matched no files.\n(" },
		{ "include +glob -glob \"%s/conf.d/*.qcl\";", "star x EOI", "" },
		{ "include -glob \"%s/conf.d/a.qcl\";", "a x EOI", "" },
		{ "include +nope \"%s/conf.d/a.qcl\";", "",
		    "Unknown include flag:\n(" },
		{ "include + glob \"%s/conf.d/a.qcl\";", "",
		    "Expected a flag at:\n(" },
		{ "include \"%s/conf.d/a.qcl\"\nx", "",
		    "include <string> not followed by semicolon.\n(" },
		{ "include x;", "", "include not followed by string constant.\n(" },
	};
	for (const auto &c : cases) {
		char buf[512];
		snprintf(buf, sizeof buf, c.stmt, d.path.c_str());
		// The appended x shows whether lexing goes on after the include.
		std::string top = d.put("top.qcl", std::string(buf) + " x\n");
		Src q(d);
		std::string toks = q.lex(top);
		if (*c.err == '\0') {
			// "*star": the file literally named "*.qcl" sorts first.
			std::string want = c.tokens;
			if (want.rfind("*star ", 0) == 0)
				want = "star " + want.substr(6);
			EXPECT_EQ(toks, want) << buf << q.err();
			EXPECT_EQ(q.tl->err, 0) << buf;
		} else {
			EXPECT_EQ(q.err().rfind(c.err, 0), 0u) << buf << "\n" <<
			    q.err();
			EXPECT_EQ(q.tl->err, 1) << buf;
		}
	}
	// The semicolon message points at the string.
	std::string top = d.put("semi.qcl", "include \"a.qcl\"\n");
	// No token follows the string here, so there is only the string itself to point at.
	Src q(d);
	q.lex(top);
	EXPECT_EQ(q.err(), "include <string> not followed by semicolon.\n(" +
	    d.path + "/semi.qcl Line 1 Pos 9)\ninclude \"a.qcl\"\n"
	    "--------#######\n");
}
