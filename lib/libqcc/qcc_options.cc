/* The compiler's options and predefined names as the manager sets them on
 * an instance before it compiles (qcc.h). */
#include <string.h>

#include "qas.h"
#include "qfil.h"
#include "qcc.h"
#include "qcc_emit.h"

/* Types, language variables and the front end's own names come first:
 * storages, labels and extensions are declared among them. */
void
qcc_Tables(struct qcc *tl)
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
	qcc_Tables(tl);
	qcc_ImportQext(tl, path);
}

void
QCC_Predef(struct qcc *tl, const char *type, const char *name)
{
	QCHECK_NN(type);
	QCHECK_NN(name);
	qcc_Tables(tl);
	if (!strcmp(type, "QCL_STEVEDORE")) {
		qcc_stevedore(tl, name);
	} else if (!strcmp(type, "QCL_QCL")) {
		qcc_Label(tl, name);
	} else {
		QSB_printf(tl->sb,
		    "Unknown kind of predefined name '%s' (%s)\n", name, type);
		tl->err = 1;
	}
}
