// qclc: a developer's driver of the QCL compiler. "lex" prints the tokens
// of a file with its includes expanded, "sym" resolves names as an
// expression does, "vars" prints the language variables, "check" parses
// and checks a whole program, "import" compiles import and new
// statements alone (qclc_import.cc), and "compile" makes the calls of
// the manager's compile step, writing qgc.c and qgc.sym into a
// directory.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qvcs.h"
#include "qcc.h"
#include "qcc_compile.h"
#include "qcc_tree.h"

#include <string>
#include <vector>

// The defaults of the qcl_path parameter and of the qcc_feature bits.
static const char default_qcl_path[] =
    "/usr/local/etc/quorlan:/usr/local/share/quorlan/qcl";
static const char default_qmod_path[] = "/usr/local/lib/quorlan/qmods";

static int
usage(void)
{
	fprintf(stderr,
	    "usage: qclc lex [-p path] FILE\n"
	    "       qclc sym [-s 40|41] NAME...\n"
	    "       qclc vars\n"
	    "       qclc check [-s stv]... [-l label]... [-p qcl_path] "
	    "[-m qmod_path] (-f FILE | -e TEXT)\n"
	    "       qclc import [-p qmod_path] TEXT\n"
	    "       qclc compile [-s stv]... [-l label]... [-p qcl_path] "
	    "[-m qmod_path] (-f FILE | -e TEXT) -o DIR\n");
	return (2);
}

static struct qcc *
new_qcc(void)
{
	struct qcc *tl = QCC_New();

	tl->unsafe_path = 1;
	QFIL_setpath(&tl->qcl_path, default_qcl_path);
	return (tl);
}

static int
fail(struct qcc **ptl)
{
	QCHECK(QSB_finish((*ptl)->sb) == 0);
	fputs(QSB_data((*ptl)->sb), stdout);
	QCC_Free(ptl);
	return (1);
}

static const char *
opt(const char *s)
{
	return (s != NULL ? s : "-");
}

// name, kind, type, versions, the three masks and the three texts, by tabs.
static void
print_sym(const struct symbol *sym)
{
	struct qsb *sb = QSB_new_auto();

	QMISSING_NN(sb);
	QCC_SymName(sb, sym);
	QSB_printf(sb, "\t%s\t%s\t%d..%d\t%#x\t%#x\t%#x\t%s\t%s\t%s\n",
	    sym->kind->name, sym->type->name, sym->lorev, sym->hirev,
	    sym->r_methods, sym->w_methods, sym->u_methods,
	    opt(sym->rname), opt(sym->lname), opt(sym->uname));
	QCHECK(QSB_finish(sb) == 0);
	fputs(QSB_data(sb), stdout);
	QSB_destroy(&sb);
}

static int
cmd_lex(int argc, char **argv)
{
	struct qcc *tl;
	struct source *sp;
	const struct token *t;
	const char *path = default_qcl_path;
	struct qsb *sb;
	int c;

	while ((c = getopt(argc, argv, "p:")) != -1) {
		if (c != 'p')
			return (usage());
		path = optarg;
	}
	if (optind + 1 != argc)
		return (usage());
	tl = new_qcc();
	QFIL_setpath(&tl->qcl_path, path);
	sp = qcc_file_source(tl, argv[optind]);
	if (sp == NULL)
		return (fail(&tl));
	qcc_lex_source(tl, sp, 1);
	if (tl->err)
		return (fail(&tl));
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QTAILQ_FOREACH(t, &tl->tokens, list) {
		QSB_printf(sb, "%s:%u:%u\t%s\t", t->src->name, t->line, t->pos,
		    qcc_TokName(t->tok));
		if (t->tok == CSTR || t->tok == CSRC)
			QSB_quote(sb, t->b, t->e - t->b, 0);
		else
			QSB_bcat(sb, t->b, t->e - t->b);
		QSB_putc(sb, '\n');
	}
	QCHECK(QSB_finish(sb) == 0);
	fputs(QSB_data(sb), stdout);
	QSB_destroy(&sb);
	QCC_Free(&tl);
	return (0);
}

static int
cmd_sym(int argc, char **argv)
{
	struct qcc *tl;
	struct source *sp;
	struct token *last;
	const struct symbol *sym;
	char name[32];
	int c, syntax = 41;

	while ((c = getopt(argc, argv, "s:")) != -1) {
		if (c != 's')
			return (usage());
		if (strcmp(optarg, "40") && strcmp(optarg, "41"))
			return (usage());
		syntax = atoi(optarg);
	}
	if (optind >= argc)
		return (usage());
	tl = new_qcc();
	tl->syntax = syntax;
	qcc_Type_Init(tl);
	qcc_Var_Init(tl);
	for (int i = optind; i < argc; i++) {
		snprintf(name, sizeof name, "argument %d", i - optind + 1);
		sp = qcc_new_source(argv[i], "argument", name);
		last = QTAILQ_LAST(&tl->tokens, tokenhead);
		qcc_lex_source(tl, sp, 1);
		if (tl->err)
			return (fail(&tl));
		tl->t = last != NULL ? QTAILQ_NEXT(last, list) :
		    QTAILQ_FIRST(&tl->tokens);
		if (tl->t->tok != ID) {
			QSB_cat(tl->sb, "Expected a name at\n");
			qcc_ErrWhere(tl, tl->t);
			return (fail(&tl));
		}
		sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL,
		    XREF_REF);
		if (sym == NULL || tl->err)
			return (fail(&tl));
		print_sym(sym);
	}
	QCC_Free(&tl);
	return (0);
}

static int
cmd_vars(int argc, char **argv)
{
	struct qcc *tl;
	const struct qcc_var_row *vr;
	const struct symbol *sym;

	(void)argv;
	if (argc != 1)
		return (usage());
	tl = new_qcc();
	qcc_Type_Init(tl);
	qcc_Var_Init(tl);
	for (vr = qcc_var_rows; vr < qcc_var_rows + qcc_var_nrows; vr++) {
		sym = qcc_SymFind(tl, SYM_MAIN, vr->name,
		    vr->hdrset != NULL ? SYM_NONE : SYM_VAR, vr->lorev,
		    vr->hirev);
		QCHECK_NN(sym);
		print_sym(sym);
	}
	QCC_Free(&tl);
	return (0);
}

// What check and compile are given: the program (a file's contents or
// the -e text), the storages and labels it may name, the search paths and,
// for compile, the output directory.
struct prog_args {
	std::vector<const char *> stvs, labels;
	const char *qcl_path = default_qcl_path, *qmod_path = default_qmod_path;
	const char *file = NULL, *text = NULL, *dir = NULL;
	char *buf = NULL;		// the file's contents, the caller's
};

// 0, or the exit status: usage, or 1 with the file not read.
static int
prog_getopt(int argc, char **argv, struct prog_args *a, bool want_dir)
{
	int c;

	while ((c = getopt(argc, argv, want_dir ? "s:l:p:m:f:e:o:" :
	    "s:l:p:m:f:e:")) != -1) {
		switch (c) {
		case 's': a->stvs.push_back(optarg); break;
		case 'l': a->labels.push_back(optarg); break;
		case 'p': a->qcl_path = optarg; break;
		case 'm': a->qmod_path = optarg; break;
		case 'f': a->file = optarg; break;
		case 'e': a->text = optarg; break;
		case 'o': a->dir = optarg; break;
		default: return (usage());
		}
	}
	if (optind != argc || (a->file == NULL) == (a->text == NULL) ||
	    (want_dir && a->dir == NULL))
		return (usage());
	if (a->file != NULL) {
		a->buf = QFIL_readfile(NULL, a->file, NULL);
		if (a->buf == NULL) {
			printf("Cannot read file '%s' (%s)\n", a->file,
			    strerror(errno));
			return (1);
		}
		a->text = a->buf;
	}
	return (0);
}

// Exit 0 with the warnings on standard error, or 1 with the warnings there
// and the error that stopped the check on standard output.
static int
cmd_check(int argc, char **argv)
{
	struct prog_args a;
	struct qcc *tl;
	struct source *sp;
	size_t w;
	int r;

	r = prog_getopt(argc, argv, &a, false);
	if (r != 0)
		return (r);
	tl = QCC_New();
	// The manager's defaults: unused objects are errors, paths with '/'
	// are allowed, inline C is not.
	tl->unsafe_path = 1;
	tl->err_unref = 1;
	QFIL_setpath(&tl->qcl_path, a.qcl_path);
	QFIL_setpath(&tl->qmod_path, a.qmod_path);
	qcc_FrontTables(tl);
	for (const char *s : a.stvs)
		qcc_stevedore(tl, s);
	for (const char *l : a.labels)
		qcc_Label(tl, l);
	sp = qcc_new_source(a.text, a.file != NULL ? "file" : "argument",
	    a.file != NULL ? a.file : "<-e argument>");
	sp->freeme = a.buf;
	r = qcc_CheckSource(tl, sp);
	QCHECK(QSB_finish(tl->sb) == 0);
	w = tl->fe != NULL ? tl->fe->warn_end : 0;
	if (r == 0) {
		fputs(QSB_data(tl->sb), stderr);
	} else {
		fwrite(QSB_data(tl->sb), 1, w, stderr);
		fputs(QSB_data(tl->sb) + w, stdout);
	}
	QCC_Free(&tl);
	return (r == 0 ? 0 : 1);
}
int qclc_import(int argc, char **argv);

// The compile step's calls: exit 0 with the warnings on standard error, or
// 1 with the diagnostics on standard output and nothing written.
static int
cmd_compile(int argc, char **argv)
{
	struct prog_args a;
	std::string cfile, sfile;
	struct qcc *tl;
	struct qsb *sb = NULL;
	int r;

	r = prog_getopt(argc, argv, &a, true);
	if (r != 0)
		return (r);
	cfile = std::string(a.dir) + "/qgc.c";
	sfile = std::string(a.dir) + "/qgc.sym";
	tl = QCC_New();
	QCC_Builtin_QCL(tl, builtin_qcl);
	QCC_QCL_path(tl, a.qcl_path);
	QCC_QMOD_path(tl, a.qmod_path);
	// The manager's defaults of the three features.
	QCC_Opt_err_unref(tl, 1);
	QCC_Opt_allow_inline_c(tl, 0);
	QCC_Opt_unsafe_path(tl, 1);
	for (const char *s : a.stvs)
		QCC_Predef(tl, "QCL_STEVEDORE", s);
	for (const char *l : a.labels)
		QCC_Predef(tl, "QCL_QCL", l);
	r = QCC_Compile(tl, &sb, a.text,
	    a.file != NULL ? a.file : "<-e argument>",
	    cfile.c_str(), sfile.c_str());
	QCHECK(QSB_finish(sb) == 0);
	fputs(QSB_data(sb), r == 0 ? stderr : stdout);
	QSB_destroy(&sb);
	QCC_Free(&tl);
	free(a.buf);
	return (r == 0 ? 0 : 1);
}

int
main(int argc, char **argv)
{
	int c;

	VCS_LongOptions(argc, argv, "", "qclc", [] { (void)usage(); });
	if (argc < 2)
		return (usage());
	argc--;
	argv++;
	if (!strcmp(argv[0], "lex"))
		return (cmd_lex(argc, argv));
	if (!strcmp(argv[0], "sym"))
		return (cmd_sym(argc, argv));
	if (!strcmp(argv[0], "vars"))
		return (cmd_vars(argc, argv));
	if (!strcmp(argv[0], "check"))
		return (cmd_check(argc, argv));
	if (!strcmp(argv[0], "import")) {
		c = qclc_import(argc, argv);
		return (c == 2 ? usage() : c);
	}
	if (!strcmp(argv[0], "compile"))
		return (cmd_compile(argc, argv));
	return (usage());
}
