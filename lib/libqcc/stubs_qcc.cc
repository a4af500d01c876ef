/* Stand-ins for QMOD import (the import statement, "new" and the call
 * binder); the QMOD import code replaces them. They refuse what they meet. */
#include "qas.h"
#include "qcc_compile.h"

void
qcc_ParseImport(struct qcc *tl)
{
	QSB_cat(tl->sb, "QMOD import is not available yet\n");
	qcc_ErrWhere(tl, tl->t);
}

void
qcc_Act_New(struct qcc *tl, struct token *t, struct symbol *sym)
{
	(void)sym;
	QSB_cat(tl->sb, "QMOD objects are not available yet\n");
	qcc_ErrWhere(tl, t);
}

// Nothing declares module symbols yet, so nothing calls it.
void qcc_Eval_Func(struct qcc *, const struct qjsn_val *, const char *,
    const struct symbol *, struct qsb *) { QINCOMPLETE(); }
