// Module files for import tests: a directory of files that hold a module
// description behind its marker, the way a built module does, without being
// shared objects (the compiler never loads them).
#ifndef QMOD_FIXTURE_H
#define QMOD_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qfil.h"
#include "qcc_test.h"
#include "qcc_tree.h"

struct QmodDir {
	std::string			path;

	QmodDir()
	{
		char t[] = "/tmp/qcc_qmod.XXXXXX";

		QCHECK(mkdtemp(t) != nullptr);
		path = t;
	}
	~QmodDir() { std::filesystem::remove_all(path); }
	QmodDir(const QmodDir &) = delete;
	QmodDir &operator=(const QmodDir &) = delete;

	// Writes bytes to path/name (directories made); returns the path.
	std::string
	put(const std::string &name, const std::string &bytes) const
	{
		std::string fn = path + "/" + name;

		std::filesystem::create_directories(
		    std::filesystem::path(fn).parent_path());
		std::ofstream f(fn, std::ios::binary);
		f << bytes;
		QCHECK(f.good());
		return (fn);
	}
};

// Marker, description, end byte; some bytes around them as in an object.
inline std::string
qmod_file(const std::string &json)
{
	return (std::string("\x7f" "ELF junk ") + "QMOD_JSON_SPEC\x02" + json +
	    "\x03" + std::string("\0tail", 5));
}

// The "$QMOD" stanza with the build's ABI string.
inline std::string
qmod_head(const std::string &name, const std::string &id = "1d",
    const std::string &major = "0", const std::string &minor = "0",
    const char *abi = nullptr)
{
	return ("[\"$QMOD\", \"1.0\", \"" + name + "\", \"Qmod_" + name +
	    "_Func\", \"" + id + "\", \"" +
	    std::string(abi != nullptr ? abi : QCC_QmodAbi()) + "\", \"" +
	    major + "\", \"" + minor + "\"]");
}

// A whole description: head, one "$CPROTO", then the stanzas given.
inline std::string
qmod_desc(const std::string &name, const std::string &stanzas = "",
    const std::string &id = "1d")
{
	return ("[" + qmod_head(name, id) + ", [\"$CPROTO\", \"/* " + name +
	    " */\"]" + (stanzas.empty() ? "" : ", " + stanzas) + "]");
}

// A function specification returning ret without arguments.
inline std::string
qmod_spec(const std::string &mod, const std::string &f,
    const std::string &ret = "VOID", const std::string &args = "")
{
	return ("[[\"" + ret + "\"], \"Qmod_" + mod + "_Func.f_" + f +
	    "\", \"\"" + (args.empty() ? "" : ", " + args) + "]");
}

// A compiler instance whose module path is the directory's.
struct QmodT : QccT {
	explicit QmodT(const QmodDir &d)
	{
		QFIL_setpath(&tl->qmod_path, d.path.c_str());
		qcc_Type_Init(tl);
		qcc_Var_Init(tl);
		qcc_Front_Init_Bool(tl);
	}

	// Lexes text and runs each import and new statement in it.
	void
	run(const std::string &text)
	{
		struct token *t;

		ASSERT_TRUE(src(text)) << err();
		while (!tl->err && tl->t->tok != EOI) {
			if (qcc_IdIs(tl->t, "new")) {
				t = tl->t;
				qcc_NextToken(tl);
				qcc_Act_New(tl, t, nullptr);
				continue;
			}
			ASSERT_TRUE(qcc_IdIs(tl->t, "import")) << cur();
			qcc_ParseImport(tl);
		}
	}

	std::string
	symtab() const
	{
		return (std::string(QSB_data(tl->symtab),
		    (size_t)QSB_len(tl->symtab)));
	}

	std::string
	fb()
	{
		return (args(std::string(QSB_data(tl->fb),
		    (size_t)QSB_len(tl->fb))));
	}

	// The texts of one part of every init/fini record, each with "\n".
	std::string
	part(const char *which) const
	{
		const struct inifin *ifp;
		std::string s;
		const struct qsb *sb;

		QTAILQ_FOREACH(ifp, &tl->inifin, list) {
			sb = !strcmp(which, "init") ? ifp->ini :
			    !strcmp(which, "fini") ? ifp->fin :
			    !strcmp(which, "final") ? ifp->final : ifp->event;
			if (QSB_len(sb) > 0)
				s += std::string(QSB_data(sb),
				    (size_t)QSB_len(sb)) + "\n";
		}
		return (s);
	}

	// C text with each argument the binder named ("\v{n}") shown as
	// the source text of its expression.
	std::string
	args(const std::string &c)
	{
		const struct qcc_front *fe = qcc_Front(tl);
		std::string r;
		size_t i = 0, j;

		while ((j = c.find("\v{", i)) != std::string::npos) {
			r += c.substr(i, j - i);
			unsigned n = (unsigned)atoi(c.c_str() + j + 2);
			EXPECT_LT(n, fe->nxargs);
			if (n >= fe->nxargs)
				return (c);
			const struct expr *e = fe->xargs[n];
			r += std::string(e->t1->b, (size_t)(e->t2->e - e->t1->b));
			i = c.find('}', j) + 1;
		}
		return (r + c.substr(i));
	}

	const struct symbol *
	sym(const char *name, const struct kind *kind = SYM_NONE)
	{
		return (qcc_SymFind(tl, SYM_MAIN, name, kind, 40, 41));
	}
};

#endif
