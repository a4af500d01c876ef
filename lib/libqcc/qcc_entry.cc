/* The compiler as the manager's compile step drives it (qcc.h): set up an
 * instance, then compile one program with its includes, imports and the
 * built-in program into C source and a symbol file. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qcc.h"
#include "qcc_emit.h"

/* Types, language variables and the front end's own names come first:
 * storages, labels and extensions are declared among them. */
static void
tables(struct qcc *tl)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	if (tl->tables_done)
		return;
	tl->tables_done = 1;
	qcc_FrontTables(tl);
}

void
QCC_Builtin_QCL(struct qcc *tl, const char *str)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(str);
	tl->builtin = str;
}

void
QCC_QCL_path(struct qcc *tl, const char *path)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QFIL_setpath(&tl->qcl_path, path != NULL ? path : "");
}

void
QCC_QMOD_path(struct qcc *tl, const char *path)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QFIL_setpath(&tl->qmod_path, path != NULL ? path : "");
}

void
QCC_Opt_err_unref(struct qcc *tl, unsigned u)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	tl->err_unref = u ? 1 : 0;
}

void
QCC_Opt_allow_inline_c(struct qcc *tl, unsigned u)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	tl->allow_inline_c = u ? 1 : 0;
}

void
QCC_Opt_unsafe_path(struct qcc *tl, unsigned u)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	tl->unsafe_path = u ? 1 : 0;
}

void
QCC_QEXT(struct qcc *tl, const char *path)
{
	QCHECK_NN(path);
	tables(tl);
	qcc_ImportQext(tl, path);
}

void
QCC_Predef(struct qcc *tl, const char *type, const char *name)
{
	QCHECK_NN(type);
	QCHECK_NN(name);
	tables(tl);
	if (!strcmp(type, "QCL_STEVEDORE")) {
		qcc_stevedore(tl, name);
	} else if (!strcmp(type, "QCL_QCL")) {
		qcc_Label(tl, name);
	} else {
		QSB_printf(tl->sb, "Unknown kind of predefined name '%s' (%s)\n",
		    name, type);
		tl->err = 1;
	}
}

static int
write_file(struct qcc *tl, const char *fn, const struct qsb *sb)
{
	FILE *f;
	int ok;

	f = fopen(fn, "w");
	if (f == NULL) {
		QSB_printf(tl->sb, "Cannot write '%s': %s\n", fn,
		    strerror(errno));
		return (-1);
	}
	ok = fwrite(QSB_data(sb), 1, (size_t)QSB_len(sb), f) ==
	    (size_t)QSB_len(sb);
	if (fclose(f) != 0)
		ok = 0;
	if (!ok) {
		QSB_printf(tl->sb, "Cannot write '%s': %s\n", fn,
		    strerror(errno));
		(void)unlink(fn);
		return (-1);
	}
	return (0);
}

static int
compile(struct qcc *tl, const char *qclsrc, const char *qclsrcfile,
    struct qsb *c, struct qsb *sym)
{
	struct source *sp, *bp;

	if (tl->err)
		return (-1);
	if (qclsrc != NULL)
		sp = qcc_new_source(qclsrc, "file", qclsrcfile);
	else
		sp = qcc_file_source(tl, qclsrcfile);
	if (sp == NULL || tl->err)
		return (-1);
	// The built-in program's bodies follow the program's own.
	qcc_lex_source(tl, sp, tl->builtin == NULL);
	if (tl->err)
		return (-1);
	if (tl->builtin != NULL) {
		bp = qcc_new_source(tl->builtin, "builtin", "<builtin>");
		qcc_lex_source(tl, bp, 1);
		if (tl->err)
			return (-1);
	}
	qcc_Parse(tl);
	if (tl->err)
		return (-1);
	qcc_CheckProgram(tl);
	if (tl->err)
		return (-1);
	return (qcc_Emit(tl, c, sym));
}

int
QCC_Compile(struct qcc *tl, struct qsb **sb, const char *qclsrc,
    const char *qclsrcfile, const char *ofile, const char *jfile)
{
	struct qsb *c, *sym;
	int r;

	QCHECK_NN(sb);
	QCHECK_NN(qclsrcfile);
	QCHECK_NN(ofile);
	QCHECK_NN(jfile);
	tables(tl);
	if (*sb == NULL) {
		*sb = QSB_new_auto();
		QMISSING_NN(*sb);
	}
	c = QSB_new_auto();
	sym = QSB_new_auto();
	QMISSING_NN(c);
	QMISSING_NN(sym);
	r = compile(tl, qclsrc, qclsrcfile, c, sym);
	if (r == 0 && write_file(tl, ofile, c) != 0)
		r = -1;
	if (r == 0 && write_file(tl, jfile, sym) != 0) {
		(void)unlink(ofile);
		r = -1;
	}
	QSB_destroy(&c);
	QSB_destroy(&sym);
	QCHECK(QSB_finish(tl->sb) == 0);
	QSB_bcat(*sb, QSB_data(tl->sb), QSB_len(tl->sb));
	return (r == 0 ? 0 : 1);
}
