/* Module symbols: the functions, objects, methods and aliases an imported
 * module's description declares, with their method restrictions, and the
 * "new" statement that makes an instance of a module object. */
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qjsn.h"
#include "qcc_compile.h"

// Turns a module's parsed description into compiler symbols and compiles the statement that
// instantiates one of its objects. qcc_QmodSymbols walks a list of stanzas and hands each to the
// helper for its tag; obj_sym calls it again on the new object, so methods hang below their
// object. Symbols keep pointers into the description, which therefore has to outlive them.
// qcc_Act_New later reads the object's entries through the same pointer and generates the instance
// pointer, the constructor call and the finalizer. The table below maps scope words to method
// bits, with groups as unions: "backend" is 0x0400 | 0x0800 | 0x1000 = 0x1c00.
static const struct {
	const char	*name;
	unsigned	bits;
} qmod_scopes[] = {
	{ "qcl_recv",			0x0002 },
	{ "qcl_pipe",			0x0004 },
	{ "qcl_pass",			0x0008 },
	{ "qcl_hash",			0x0010 },
	{ "qcl_purge",			0x0020 },
	{ "qcl_miss",			0x0040 },
	{ "qcl_hit",			0x0080 },
	{ "qcl_deliver",		0x0100 },
	{ "qcl_synth",			0x0200 },
	{ "qcl_backend_fetch",		0x0400 },
	{ "qcl_backend_response",	0x0800 },
	{ "qcl_backend_error",		0x1000 },
	{ "qcl_init",			0x2000 },
	{ "qcl_fini",			0x4000 },
	{ "backend",			0x1c00 },
	{ "client",			0x03fe },
	{ "housekeeping",		0x6000 },
};

// The union of the bits in qmod_scopes; a new method bit there has to be added here too, or
// unrestricted functions will lack it. The object mask below is the qcl_init bit alone.
#define QMOD_ALL_METHODS	0x7ffe
#define QMOD_OBJ_METHODS	0x2000

/* "<parent's full name>.<name>", living as long as the instance. */
static char *
child_name(struct qcc *tl, const struct symbol *parent, const char *name)
{
	struct qsb *sb;
	char *p;

	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QCC_SymName(sb, parent);
	QSB_printf(sb, ".%s", name);
	QCHECK(QSB_finish(sb) == 0);
	p = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
	return (p);
}

/* The method bits of a "$RESTRICT" stanza's scope list; -1 after an
 * error. */
static int
restrict_bits(struct qcc *tl, const struct symbol *sym,
    const struct qjsn_val *list)
{
	const struct qjsn_val *v;
	unsigned bits = 0, u;

	QCHECK(qjsn_is_array(list));
	QTAILQ_FOREACH(v, &list->children, list) {
		QCHECK(qjsn_is_string(v));
		for (u = 0; u < sizeof qmod_scopes / sizeof qmod_scopes[0];
		    u++)
			if (!strcmp(qmod_scopes[u].name, v->value))
				break;
		// The search ran off the end of the table, so the word is unknown. Setting tl->err is what
		// stops the walk in qcc_QmodSymbols.
		if (u == sizeof qmod_scopes / sizeof qmod_scopes[0]) {
			QSB_printf(tl->sb, "Error in qmod \"%s\", invalid "
			    "scope for $Restrict: %s\n", sym->qmod_name,
			    v->value);
			tl->err = 1;
			return (-1);
		}
		// Scopes accumulate: "client" with "qcl_init" gives 0x03fe | 0x2000 = 0x23fe. An empty
		// list gives 0, which is not an error. No bit reaches the sign, so -1 stays distinct.
		bits |= qmod_scopes[u].bits;
	}
	return ((int)bits);
}

static void
func_sym(struct qcc *tl, struct symbol *parent, const struct qjsn_val *v,
    int method)
{
	const struct qjsn_val *nm, *spec, *next;
	struct symbol *sym;
	qcc_type_t t;
	int bits;

	nm = qjsn_nth(v, 1);
	spec = qjsn_nth(v, 2);
	sym = QCC_MkSym(tl, child_name(tl, parent, nm->value), SYM_MAIN,
	    method ? SYM_METHOD : SYM_FUNC, 40, 41);
	QCHECK_NN(sym);
	if (method)
		sym->extra = parent->rname;
	QCHECK(qjsn_is_array(spec));
	sym->action = qcc_Act_Call;
	sym->eval = qcc_Eval_SymFunc;
	// The argument specification, in the layout qcc_Eval_Func reads: return type, C name, argument
	// record name, then the arguments.
	sym->eval_priv = spec;
	sym->qmod_name = parent->qmod_name;
	QCHECK(qjsn_is_array(qjsn_nth(spec, 0)));
	QCHECK(qjsn_is_string(qjsn_nth(qjsn_nth(spec, 0), 0)));
	t = QCC_Type(qjsn_nth(qjsn_nth(spec, 0), 0)->value);
	QCHECK_NN(t);
	sym->type = t;
	sym->r_methods = QMOD_ALL_METHODS;
	// A restriction applies only to the stanza directly before it, so looking one entry ahead is
	// enough. Without one, the full mask set above stands.
	next = QTAILQ_NEXT(v, list);
	if (next != NULL && qjsn_is_array(next) &&
	    qjsn_is_string(qjsn_nth(next, 0)) &&
	    !strcmp(qjsn_nth(next, 0)->value, "$RESTRICT")) {
		bits = restrict_bits(tl, sym, qjsn_nth(next, 1));
		if (bits >= 0)
			sym->r_methods = (unsigned)bits;
	}
}

static void
obj_sym(struct qcc *tl, struct symbol *parent, const struct qjsn_val *v)
{
	const struct qjsn_val *nm;
	struct symbol *sym;
	struct qcc_qmod_obj *obj;
	size_t l;

	nm = qjsn_nth(v, 1);
	sym = QCC_MkSym(tl, child_name(tl, parent, nm->value), SYM_MAIN,
	    SYM_OBJECT, 40, 41);
	QCHECK_NN(sym);
	// Points at the name string inside the object's stanza, not at the stanza, so that the entries
	// after it can be reached as list siblings.
	sym->eval_priv = nm;
	sym->r_methods = QMOD_OBJ_METHODS;
	sym->qmod_name = parent->qmod_name;

	// The type is the module's, not the alias's: instances of one
	// module object imported under two names are of one type.
	obj = (struct qcc_qmod_obj *)TlAlloc(tl, sizeof *obj);
	obj->magic = QCC_QMOD_OBJ_MAGIC;
	// The 2 is for the dot and the terminating NUL: names of 3 and 5 characters need 10 bytes, and
	// snprintf then returns 9.
	l = strlen(parent->qmod_name) + strlen(nm->value) + 2;
	obj->name = (char *)TlAlloc(tl, l);
	QCHECK(snprintf(obj->name, l, "%s.%s", parent->qmod_name,
	    nm->value) == (int)l - 1);
	obj->type.magic = QCC_TYPE_MAGIC;
	obj->type.name = obj->name;
	QTAILQ_INSERT_TAIL(&tl->qmod_objects, obj, list);
	sym->type = &obj->type;

	// Must come last: the nested walk starts from eval_priv, and the methods copy qmod_name from
	// this symbol.
	qcc_QmodSymbols(tl, sym);
}

// Both names are qualified with the same parent, so an alias stays within its own module or
// object.
static void
alias_sym(struct qcc *tl, struct symbol *parent, const struct qjsn_val *v)
{
	struct symbol *sym;

	QCHECK(qjsn_is_string(qjsn_nth(v, 2)));
	sym = QCC_MkSymAlias(tl, child_name(tl, parent, qjsn_nth(v, 1)->value),
	    child_name(tl, parent, qjsn_nth(v, 2)->value));
	QCHECK_NN(sym);
	QCHECK(sym->kind == SYM_FUNC || sym->kind == SYM_METHOD);
}

void
qcc_QmodSymbols(struct qcc *tl, struct symbol *sym)
{
	const struct qjsn_val *v, *tag, *nm;
	const struct qjsn *qj;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	if (sym->kind == SYM_QMOD) {
		qj = (const struct qjsn *)sym->eval_priv;
		QCHECK_OBJ_NN(qj, QJSN_MAGIC);
		v = QTAILQ_FIRST(&qj->value->children);
	} else {
		QCHECK(sym->kind == SYM_OBJECT);
		v = (const struct qjsn_val *)sym->eval_priv;
		QCHECK_OBJ_NN(v, QJSN_VAL_MAGIC);
	}
	for (; v != NULL && !tl->err; v = QTAILQ_NEXT(v, list)) {
		// An object's list also holds its name, flags and C type, which are not stanzas.
		if (!qjsn_is_array(v))
			continue;
		tag = qjsn_nth(v, 0);
		QCHECK(qjsn_is_string(tag));
		nm = qjsn_nth(v, 1);
		QCHECK_NN(nm);
		// Skips stanzas whose second element is not a name, such as "$INIT" with its
		// specification, or the "$RESTRICT" list that func_sym has already consumed.
		if (!qjsn_is_string(nm))
			continue;
		if (!strcmp(tag->value, "$FUNC"))
			func_sym(tl, sym, v, 0);
		else if (!strcmp(tag->value, "$METHOD"))
			func_sym(tl, sym, v, 1);
		else if (!strcmp(tag->value, "$OBJ"))
			obj_sym(tl, sym, v);
		else if (!strcmp(tag->value, "$ALIAS"))
			alias_sym(tl, sym, v);
	}
}

/*--------------------------------------------------------------------
 * new <instance> = <module>.<object>(<arguments>);
 */

void
qcc_Act_New(struct qcc *tl, struct token *t, struct symbol *sym)
{
	struct symbol *isym, *osym;
	const struct qjsn_val *nm, *flags, *ctype, *ini, *fini, *ok;
	struct inifin *ifp;
	struct qsb *extra;

	(void)t;
	(void)sym;
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	qcc_ExpectVid(tl, "QCL object");
	if (tl->err)
		return;
	isym = QCC_HandleSymbol(tl, INSTANCE);
	if (tl->err || isym == NULL)
		return;
	isym->noref = 1;
	isym->action = qcc_Act_Obj;

	if (qcc_ExpectSkip(tl, '='))
		return;
	if (tl->err)
		return;
	if (qcc_Expect(tl, ID))
		return;
	osym = QCC_SymbolGet(tl, SYM_MAIN, SYM_OBJECT, SYMTAB_EXISTING,
	    XREF_NONE);
	if (tl->err || osym == NULL)
		return;

	// The instance takes over the object's type and description, which are known only now that the
	// right-hand side is resolved.
	isym->type = osym->type;
	isym->eval_priv = osym->eval_priv;
	isym->qmod_name = osym->qmod_name;

	nm = (const struct qjsn_val *)osym->eval_priv;
	QCHECK_OBJ_NN(nm, QJSN_VAL_MAGIC);
	// From here the object's entries are read by position: name, flags, C type, "$INIT", "$FINI".
	// The checks stop the compiler if a description departs from that order.
	flags = QTAILQ_NEXT(nm, list);
	QCHECK(qjsn_is_object(flags));
	ok = qjsn_child(flags, "NULL_OK");
	if (ok == NULL || !qjsn_is_true(ok))
		QTAILQ_INSERT_TAIL(&tl->sym_objects, isym, sideways);

	ctype = QTAILQ_NEXT(flags, list);
	QCHECK(qjsn_is_string(ctype));
	Fh(tl, 0, "static %s *%s;\n\n", ctype->value, isym->rname);

	ini = QTAILQ_NEXT(ctype, list);
	QCHECK(qjsn_is_array(ini));
	QCHECK(!strcmp(qjsn_nth(ini, 0)->value, "$INIT"));
	// Leading constructor arguments after ctx: the address of the instance pointer, for the
	// constructor to fill in, and the instance's QCL name.
	extra = QSB_new_auto();
	QMISSING_NN(extra);
	QSB_printf(extra, "&%s, \"%s\"", isym->rname, isym->name);
	QCHECK(QSB_finish(extra) == 0);
	QSB_cat(tl->fb, "\t");
	// Passes the object's symbol, not the instance's, so private task and top slots in the
	// constructor are keyed to the module.
	qcc_Eval_Func(tl, qjsn_nth(ini, 1), QSB_data(extra), osym, tl->fb);
	QSB_destroy(&extra);
	if (tl->err)
		return;
	QSB_cat(tl->fb, ";\n");

	if (qcc_ExpectSkip(tl, ';'))
		return;
	if (tl->err)
		return;
	isym->def_e = tl->t;

	fini = QTAILQ_NEXT(ini, list);
	QCHECK(qjsn_is_array(fini));
	QCHECK(!strcmp(qjsn_nth(fini, 0)->value, "$FINI"));
	// The static pointer starts out NULL, so the generated test skips the finalizer for an
	// instance that was never constructed. The finalizer gets the pointer's address, as the
	// constructor did.
	ifp = New_IniFin(tl);
	QSB_printf(ifp->fin, "\t\tif (%s)\n", isym->rname);
	QSB_printf(ifp->fin, "\t\t\t\t%s(&%s);",
	    qjsn_nth(qjsn_nth(fini, 1), 1)->value, isym->rname);
}
