/* The language variables: their declarations with types, versions, C texts
 * and method masks, and the symbols made for headers below the six header
 * sets. */
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qct.h"
#include "qcc_compile.h"

const struct qcc_var_row qcc_var_rows[] = {
#define QCC_VAR(nm, ty, lo, hi, r, w, u, hs, pr) \
	{ nm, ty, lo, hi, r, w, u, hs, pr },
#include "qcc_vars.tbl"
#undef QCC_VAR
};
const unsigned qcc_var_nrows = sizeof qcc_var_rows / sizeof qcc_var_rows[0];

/* "QRT_<x>_<name with '_' for '.'><tail>" in the instance's memory. */
static const char *
var_text(struct qcc *tl, const char *x, const char *name, const char *tail)
{
	struct qsb *sb;
	const char *p;

	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QSB_printf(sb, "QRT_%s_", x);
	for (p = name; *p != '\0'; p++)
		QSB_putc(sb, *p == '.' ? '_' : *p);
	QSB_cat(sb, tail);
	QCHECK(QSB_finish(sb) == 0);
	p = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
	return (p);
}

void
qcc_Var_Init(struct qcc *tl)
{
	const struct qcc_var_row *vr;
	struct symbol *sym;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	for (vr = qcc_var_rows; vr < qcc_var_rows + qcc_var_nrows; vr++) {
		sym = QCC_MkSym(tl, vr->name, SYM_MAIN,
		    vr->hdrset != NULL ? SYM_NONE : SYM_VAR,
		    vr->lorev, vr->hirev);
		QCHECK_NN(sym);
		sym->type = vr->type;
		sym->eval = vr->protect ? qcc_Eval_ProtectedHeader :
		    qcc_Eval_Var;
		sym->r_methods = vr->r_methods;
		sym->w_methods = vr->w_methods;
		sym->u_methods = vr->u_methods;
		if (vr->protect)
			continue;	/* the wildcard gave the texts */
		if (vr->hdrset != NULL) {
			sym->wildcard = qcc_Var_Wildcard;
			sym->rname = vr->hdrset;
			sym->lname = vr->hdrset;
		} else {
			if (vr->r_methods)
				sym->rname = var_text(tl, "r", vr->name,
				    "(ctx)");
			if (vr->w_methods)
				sym->lname = var_text(tl, "l", vr->name,
				    "(ctx, ");
		}
		if (vr->u_methods)
			sym->uname = var_text(tl, "u", vr->name, "(ctx)");
	}
}

/*--------------------------------------------------------------------
 * Headers below a header set. A name must be a token of at most 250 bytes:
 * from 4.1 a quoted component may hold any byte and would otherwise reach
 * the wire as written.
 */

#define QCC_HDR_MAX	250

static int
hdr_name_ok(const char *b, size_t l)
{
	if (l == 0 || l > QCC_HDR_MAX)
		return (0);
	for (size_t i = 0; i < l; i++)
		if (!qct_is(b[i], QCT_CLS_TOKEN))
			return (0);
	return (1);
}

/* "qgc_hdr_<set less HDR_, lower case>_<C name of the header>" */
static void
hdr_cname(struct qsb *sb, const struct symbol *parent, const char *name)
{
	const char *p;

	QCHECK(!strncmp(parent->rname, "HDR_", 4));
	QSB_cat(sb, "qgc_hdr_");
	for (p = parent->rname + 4; *p != '\0'; p++)
		QSB_putc(sb, qct_lowertab[*p & 0xff]);
	QSB_putc(sb, '_');
	QCC_PrintCName(sb, name, NULL);
}

void
qcc_Var_Wildcard(struct qcc *tl, struct symbol *parent, struct symbol *sym)
{
	struct qsb *sb;
	const struct symtab *st;
	char *cn;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(parent, QCC_SYMBOL_MAGIC);
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	st = sym->symtab;
	QCHECK_OBJ_NN(st, QCC_SYMTAB_MAGIC);

	if (!hdr_name_ok(st->name, st->nlen)) {
		QSB_cat(tl->sb, "Invalid header name\nAt: ");
		if (tl->t_walk != NULL)
			qcc_ErrWhere(tl, tl->t_walk);
		else
			tl->err = 1;
		return;
	}

	sym->kind = SYM_VAR;
	sym->eval = qcc_Eval_Var;
	sym->eval_priv = parent;
	sym->type = parent->type;
	sym->r_methods = parent->r_methods;
	sym->w_methods = parent->w_methods;
	sym->u_methods = parent->u_methods;

	sb = QSB_new_auto();
	QMISSING_NN(sb);
	hdr_cname(sb, parent, st->name);
	QCHECK(QSB_finish(sb) == 0);
	cn = TlDup(tl, QSB_data(sb));
	sym->rname = cn;
	QSB_clear(sb);
	QSB_printf(sb, "QRT_SetHdr(ctx, %s, ", cn);
	QCHECK(QSB_finish(sb) == 0);
	sym->lname = TlDup(tl, QSB_data(sb));
	QSB_clear(sb);
	QSB_printf(sb, "QRT_UnsetHdr(ctx, %s)", cn);
	QCHECK(QSB_finish(sb) == 0);
	sym->uname = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
}

/* The constant is written where code first uses the header: the protected
 * headers exist in every program, and C rejects unused static constants
 * under -Wall. An array of one, so its name is the pointer the texts use. */
void
qcc_Var_HeaderUse(struct qcc *tl, const struct symbol *sym)
{
	const struct symbol *parent;
	const struct symtab *st;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	QCHECK(sym->kind == SYM_VAR && sym->type == HEADER);
	parent = (const struct symbol *)sym->eval_priv;
	QCHECK_OBJ_NN(parent, QCC_SYMBOL_MAGIC);
	QCHECK(parent->wildcard == qcc_Var_Wildcard);
	st = sym->symtab;
	QCHECK(hdr_name_ok(st->name, st->nlen));
	if (!tl->hdr_emitted->insert(sym).second)
		return;
	Fh(tl, 0, "static const struct gethdr_s %s[1] = {{ %s, \"\\%03o%s:\" }};\n",
	    sym->rname, parent->rname, st->nlen + 1, st->name);
}
