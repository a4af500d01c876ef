/* The storage.<name> variables of the storages the manager declares. */
#include <stdio.h>
#include <string.h>

#include "qas.h"
#include "qcc_compile.h"

/* Both texts fit 1023 bytes: "storage." and "QRT_stevedore(\"\")" around
 * the name. */
#define QCC_STV_NAME_MAX	1006

void
qcc_stevedore(struct qcc *tl, const char *stv_name)
{
	struct symbol *sym;
	char buf[1024];
	size_t l;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(stv_name);
	l = strlen(stv_name);
	if (l == 0 || l > QCC_STV_NAME_MAX) {
		QSB_printf(tl->sb, "Storage name of %zu bytes: it must have "
		    "1 to %d.\n", l, QCC_STV_NAME_MAX);
		tl->err = 1;
		return;
	}
	QCHECK(snprintf(buf, sizeof buf, "storage.%s", stv_name) <
	    (int)sizeof buf);
	sym = QCC_MkSym(tl, buf, SYM_MAIN, SYM_VAR, 40, 41);
	QCHECK_NN(sym);
	sym->type = STEVEDORE;
	sym->eval = qcc_Eval_Var;
	QCHECK(snprintf(buf, sizeof buf, "QRT_stevedore(\"%s\")", stv_name) <
	    (int)sizeof buf);
	sym->rname = TlDup(tl, buf);
	sym->r_methods = ~0U;
}
