/* The symbol table: a case-insensitive tree of dotted names per namespace,
 * the symbols hung on its nodes, and the lookups, declarations, handle
 * names and walks the compiler makes through it. */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qct.h"
#include "qcc_compile.h"

// Keeps one tree per namespace, in which a node is one component of a dotted name and holds
// symbols that differ in kind or in the range of syntax revisions they cover. Names become nodes
// through qcc_symtab_str, and qcc_sym_in_tab picks the symbol on a node; the declarations, the
// token-driven lookup in QCC_SymbolGet and the handle functions are built on these two.
// Namespaces, kinds, modes and cross-reference types are one-element arrays, so their names act as
// pointers and are compared by address. A namespace needs its root, made by the first QCC_MkSym in
// it, before QCC_SymbolGet or QCC_WalkSymbols may use it.
const struct qcc_namespace SYM_MAIN[1] = {{ QCC_NAMESPACE_MAGIC, "main",
    QCC_NAMESPACE_MAIN }};
const struct qcc_namespace SYM_TYPE[1] = {{ QCC_NAMESPACE_MAGIC, "type",
    QCC_NAMESPACE_TYPE }};

#define QCC_KIND_DEF(u, l) const struct kind SYM_##u[1] = \
	{{ QCC_KIND_MAGIC, l }};
QCC_KINDS(QCC_KIND_DEF)
#undef QCC_KIND_DEF

const struct symmode SYMTAB_NOERR[1] = {{ "sym_noerror", 1, 0 }};
// The text opens the not-found message, and the two flags are noerr and partial. This mode has the
// same flags as SYMTAB_EXISTING; QCC_SymbolGet tells it apart by address alone.
const struct symmode SYMTAB_CREATE[1] = {{ "sym_create", 0, 0 }};
const struct symmode SYMTAB_EXISTING[1] = {{ "Symbol not found", 0, 0 }};
const struct symmode SYMTAB_PARTIAL[1] = {{ "Symbol not found", 0, 1 }};
const struct symmode SYMTAB_PARTIAL_NOERR[1] = {{ "Symbol not found", 1, 1 }};

const struct symxref XREF_NONE[1] = {{ "xref_none" }};
const struct symxref XREF_DEF[1] = {{ "xref_def" }};
const struct symxref XREF_REF[1] = {{ "xref_ref" }};

// The text at b need not be terminated, so it is copied by length. The root is the one node with
// no parent.
static struct symtab *
new_symtab(struct symtab *parent, const char *b, size_t l)
{
	struct symtab *st;

	st = (struct symtab *)calloc(1, sizeof *st);
	QMISSING_NN(st);
	st->magic = QCC_SYMTAB_MAGIC;
	st->name = qcc_Dup_be(b, b + l);
	st->nlen = (unsigned)l;
	st->parent = parent;
	QTAILQ_INIT(&st->children);
	QTAILQ_INIT(&st->symbols);
	return (st);
}

/* The child of st named by b..b+l, made where it sorts if missing. */
static struct symtab *
symtab_child(struct symtab *st, const char *b, size_t l)
{
	struct symtab *st2, *st3;
	int i;

	// Children stay sorted without regard to case, so the search can stop at the first one not
	// below the name. Looking for "req" among "bereq" and "request", it passes "bereq", then finds
	// "request" equal over 3 bytes but 7 long, and puts the new node before it.
	QTAILQ_FOREACH(st2, &st->children, list) {
		QCHECK_OBJ_NN(st2, QCC_SYMTAB_MAGIC);
		i = strncasecmp(st2->name, b, l);
		if (i < 0)
			continue;
		if (i == 0 && st2->nlen == l)
			return (st2);
		st3 = new_symtab(st, b, l);
		QTAILQ_INSERT_BEFORE(st2, st3, list);
		return (st3);
	}
	st3 = new_symtab(st, b, l);
	QTAILQ_INSERT_TAIL(&st->children, st3, list);
	return (st3);
}

/* The node of a name below st: an identifier's text is split at each '.',
 * a string constant's is one component. */
static struct symtab *
qcc_symtab_str(struct symtab *st, const char *b, const char *e,
    unsigned tok)
{
	const char *q;

	QCHECK_OBJ_NN(st, QCC_SYMTAB_MAGIC);
	QCHECK_NN(b);
	if (e == NULL)
		e = strchr(b, '\0');
	// A quoted name may hold dots of its own, so it must not be split.
	if (tok == CSTR)
		return (symtab_child(st, b, (size_t)(e - b)));
	QCHECK(tok == ID);
	// "req.http.host" descends three levels. Missing nodes are made on the way, even for a mere
	// lookup, so a node without symbols is normal.
	while (1) {
		q = (const char *)memchr(b, '.', (size_t)(e - b));
		if (q == NULL)
			q = e;
		st = symtab_child(st, b, (size_t)(q - b));
		if (q == e)
			return (st);
		b = q + 1;
	}
}

// Appends, which matters because qcc_sym_in_tab returns the first match and consults only a
// parent's first symbol for a wildcard. The name is shared with the node, not copied. Fields not
// set here must start as zero, since later code tests def_b, lname and wildcard for null.
static struct symbol *
new_symbol(struct qcc *tl, struct symtab *st, const struct kind *kind,
    int lorev, int hirev)
{
	struct symbol *sym;

	sym = (struct symbol *)TlAlloc(tl, sizeof *sym);
	sym->magic = QCC_SYMBOL_MAGIC;
	sym->name = st->name;
	sym->symtab = st;
	sym->kind = kind;
	sym->type = VOID;
	sym->lorev = lorev;
	sym->hirev = hirev;
	QTAILQ_INSERT_TAIL(&st->symbols, sym, list);
	return (sym);
}

/* The symbol of node st for kind and lo..hi; a wildcard on the parent's
 * first symbol makes one when none matches, unless wild is 0. */
static struct symbol *
qcc_sym_in_tab(struct qcc *tl, struct symtab *st, const struct kind *kind,
    int lo, int hi, int wild)
{
	struct symbol *sym, *psym;

	QCHECK_OBJ_NN(st, QCC_SYMTAB_MAGIC);
	QTAILQ_FOREACH(sym, &st->symbols, list) {
		QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
		// Skips symbols whose range does not overlap the one asked for: one for 40..40 is passed
		// over when lo and hi are both 41.
		if (sym->lorev > hi || sym->hirev < lo)
			continue;
		// A wildcard symbol answers for whatever kind was asked.
		if (sym->wildcard != NULL)
			return (sym);
		if (kind == SYM_NONE) {
			if (sym->kind != SYM_NONE)
				return (sym);
			continue;
		}
		// Above syntax 40 a name has one meaning, so the first symbol in range is returned even if
		// its kind is wrong, and QCC_SymbolGet reports the mismatch. At 40 the kind must agree,
		// which lets a backend and a sub share a name; "default" is exempt from that.
		if (tl->syntax > 40 || !strcmp(sym->name, "default") ||
		    sym->kind == kind)
			return (sym);
	}
	if (!wild || st->parent == NULL)
		return (NULL);
	psym = QTAILQ_FIRST(&st->parent->symbols);
	if (psym == NULL || psym->wildcard == NULL)
		return (NULL);
	sym = new_symbol(tl, st, kind, lo, hi);
	// The hook fills in a symbol that is already on the node, and it stays there if the hook
	// fails. An error that was already standing gives null here as well.
	psym->wildcard(tl, psym, sym);
	if (tl->err)
		return (NULL);
	return (sym);
}

// Roots are made on demand, with an empty name that sym_name leaves out.
static struct symtab *
ns_root(struct qcc *tl, const struct qcc_namespace *ns)
{
	QCHECK_OBJ_NN(ns, QCC_NAMESPACE_MAGIC);
	QCHECK(ns->id >= 0 && ns->id < QCC_NAMESPACE__MAX);
	if (tl->syms[ns->id] == NULL)
		tl->syms[ns->id] = new_symtab(NULL, "", 0);
	return (tl->syms[ns->id]);
}

// Passes wild as 0, so asking for a name never makes a wildcard symbol. Null if the namespace has
// no root yet.
struct symbol *
qcc_SymFind(struct qcc *tl, const struct qcc_namespace *ns, const char *name,
    const struct kind *kind, int lorev, int hirev)
{
	struct symtab *st;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(kind, QCC_KIND_MAGIC);
	st = tl->syms[ns->id];
	if (st == NULL)
		return (NULL);
	st = qcc_symtab_str(st, name, NULL, ID);
	return (qcc_sym_in_tab(tl, st, kind, lorev, hirev, 0));
}

/*--------------------------------------------------------------------*/

struct symbol *
QCC_SymbolGet(struct qcc *tl, const struct qcc_namespace *ns,
    const struct kind *kind, const struct symmode *e,
    const struct symxref *x)
{
	struct symtab *st, *st2 = NULL;
	struct symbol *sym = NULL, *s2;
	struct token *t0, *tn, *tn1, *tn2, *tb = NULL, *tlast;
	const char *a;
	int err0;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(ns, QCC_NAMESPACE_MAGIC);
	QCHECK_OBJ_NN(kind, QCC_KIND_MAGIC);
	QCHECK_NN(e);
	QCHECK_NN(x);
	QCHECK_NN(tl->t);
	QCHECK(tl->t->tok == ID);
	t0 = tl->t;

	// The length is tested first because qcc_Has_qcl_prefix gets only the start of the token. Subs
	// are exempt.
	if (e == SYMTAB_CREATE && kind != SYM_SUB && tl->syntax > 40 &&
	    t0->e - t0->b >= 4 && qcc_Has_qcl_prefix(t0->b)) {
		QSB_cat(tl->sb, "Symbols named 'qcl_*' are reserved.\nAt:");
		qcc_ErrWhere(tl, t0);
		return (NULL);
	}

	st = tl->syms[ns->id];
	QCHECK_OBJ_NN(st, QCC_SYMTAB_MAGIC);
	tn = t0;
	// Goes one node deeper per name token. st is the node reached so far, while sym, st2 and tb
	// hold the deepest symbol met, its node and its token. For foo.bar.baz with only foo known,
	// the walk ends with st at baz and st2 at foo; st2 == st thus means that the whole name has a
	// symbol.
	while (1) {
		if (tn->tok == CSTR && tl->syntax <= 40) {
			QSB_cat(tl->sb, "Quoted headers are available for "
			    "QCL >= 4.1.\nAt:");
			qcc_ErrWhere(tl, tn);
			return (NULL);
		}
		if (tn->tok == CSTR)
			st = qcc_symtab_str(st, tn->dec, NULL, CSTR);
		else
			st = qcc_symtab_str(st, tn->b, tn->e, ID);
		// Lets a wildcard hook see which token it is being asked about; QCC_MkSym, which has no
		// tokens, leaves it null.
		tl->t_walk = tn;
		err0 = tl->err;
		s2 = qcc_sym_in_tab(tl, st, kind, tl->syntax, tl->syntax, 1);
		tl->t_walk = NULL;
		// A wildcard that refused the name has said why.
		if (tl->err && !err0)
			return (NULL);
		if (s2 != NULL) {
			sym = s2;
			st2 = st;
			tb = tn;
		}
		tn1 = QTAILQ_NEXT(tn, list);
		if (tn1 == NULL || tn1->tok != '.')
			break;
		tn2 = QTAILQ_NEXT(tn1, list);
		if (tn2 == NULL)
			break;
		// A string may follow the dot only below a wildcard symbol; otherwise the name ends before
		// that dot.
		if (tn2->tok == ID ||
		    (tn2->tok == CSTR && sym != NULL && sym->wildcard != NULL)) {
			tn = tn2;
			continue;
		}
		break;
	}
	tlast = tn;

	if (sym != NULL && sym->kind == SYM_ALIAS) {
		QCHECK(ns == SYM_MAIN);
		a = (const char *)sym->eval_priv;
		QCHECK_NN(a);
		// An alias stores its target's name, which is looked up here over the alias's own
		// revisions. tb and tlast still mark the tokens as written, so the right number of them is
		// consumed.
		s2 = qcc_sym_in_tab(tl, qcc_symtab_str(tl->syms[ns->id], a,
		    NULL, ID), SYM_NONE, sym->lorev, sym->hirev, 0);
		QCHECK_NN(s2);
		// An alias named in full stands for its target in full.
		if (st2 == st)
			st = s2->symtab;
		st2 = s2->symtab;
		sym = s2;
	}

	// A module's symbol may not stand for a longer name: an unknown member must be reported as not
	// found. The switch drops noerr too.
	if (sym != NULL && sym->kind == SYM_QMOD && e->partial)
		e = SYMTAB_EXISTING;

	if (sym != NULL && e->partial) {
		if (tl->err)
			return (sym);
		// Continues right after the part that matched: for foo.bar with only foo known, at the
		// '.'.
		tl->t = QTAILQ_NEXT(tb, list);
	} else if (sym != NULL && st2 == st) {
		if (tl->err)
			return (sym);
		tl->t = QTAILQ_NEXT(tlast, list);
	} else if (tl->err) {
		return (NULL);
	} else if (e->noerr) {
		// tl->t has not moved, so the caller can try the same name again, as QCC_HandleSymbol does
		// with SYMTAB_CREATE.
		return (NULL);
	} else if (e == SYMTAB_CREATE) {
		// Goes on the deepest node, and covers only the syntax in force.
		sym = new_symbol(tl, st, kind, tl->syntax, tl->syntax);
		tl->t = QTAILQ_NEXT(tlast, list);
	} else {
		tl->t = tlast;
		qcc_NextToken(tl);
		if (tl->err)
			return (NULL);
		QSB_printf(tl->sb, "%s: '", e->name);
		qcc_PrintTokens(tl, t0, tlast);
		QSB_cat(tl->sb, "'");
		// Searches again over both syntaxes to explain a name that exists only in the other one.
		// For a symbol with range 41..99 used under syntax 40, the hint reads "(Only available
		// when 4.1 <= QCL syntax)"; an upper bound is printed only if it is 41 or less.
		s2 = qcc_sym_in_tab(tl, st, kind, 40, 41, 0);
		if (s2 != NULL && s2->kind != SYM_OBJECT &&
		    s2->kind != SYM_INSTANCE) {
			QSB_cat(tl->sb, " (Only available when");
			if (s2->lorev >= 40)
				QSB_printf(tl->sb, " %.1f <=",
				    .1 * s2->lorev);
			QSB_cat(tl->sb, " QCL syntax");
			if (s2->hirev <= 41)
				QSB_printf(tl->sb, " <= %.1f",
				    .1 * s2->hirev);
			QSB_cat(tl->sb, ")");
		}
		QSB_cat(tl->sb, "\nAt: ");
		qcc_ErrWhere2(tl, t0, tlast);
		return (NULL);
	}
	QCHECK_NN(tl->t);

	// Reached when qcc_sym_in_tab returned a symbol of another kind. tl->t is already past the
	// name, so the token before it is the last one to show. This is reported even in the noerr
	// modes.
	if (kind != SYM_NONE && kind != sym->kind) {
		tn = QTAILQ_PREV(tl->t, tokenhead, list);
		QSB_cat(tl->sb, "Symbol '");
		qcc_PrintTokens(tl, t0, tn);
		QSB_printf(tl->sb, "' has wrong type (%s), expected %s:",
		    sym->kind->name, kind->name);
		QSB_cat(tl->sb, "\nAt: ");
		qcc_ErrWhere2(tl, t0, tn);
		if (sym->def_b != NULL) {
			QSB_cat(tl->sb, "Symbol was defined here: ");
			qcc_ErrWhere(tl, sym->def_b);
		} else if (sym->ref_b != NULL) {
			QSB_cat(tl->sb, "Symbol was declared here: ");
			qcc_ErrWhere(tl, sym->ref_b);
		} else {
			QSB_cat(tl->sb, "Symbol was builtin\n");
		}
		return (NULL);
	}
	// def_b and ref_b keep the first place seen, for messages; the counters go up each time.
	if (x == XREF_DEF) {
		if (sym->def_b == NULL)
			sym->def_b = t0;
		sym->ndef++;
	} else if (x == XREF_REF) {
		if (sym->ref_b == NULL)
			sym->ref_b = t0;
		sym->nref++;
	} else {
		QCHECK(x == XREF_NONE);
	}
	return (sym);
}

/*--------------------------------------------------------------------*/

struct symbol *
QCC_MkSym(struct qcc *tl, const char *name, const struct qcc_namespace *ns,
    const struct kind *kind, int lorev, int hirev)
{
	struct symtab *st;
	struct symbol *sym;
	const struct symbol *parent;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(name);
	QCHECK_OBJ_NN(kind, QCC_KIND_MAGIC);
	QCHECK(lorev <= hirev);

	st = qcc_symtab_str(ns_root(tl, ns), name, NULL, ID);
	QCHECK_NN(st);
	tl->t_walk = NULL;
	sym = qcc_sym_in_tab(tl, st, kind, lorev, hirev, 1);
	if (sym != NULL) {
		// Only a variable that a wildcard parent just made may
		// answer a built-in declaration.
		QCHECK(sym->kind == SYM_VAR);
		// A variable made by a wildcard keeps the wildcard's symbol in eval_priv.
		parent = (const struct symbol *)sym->eval_priv;
		QCHECK_OBJ_NN(parent, QCC_SYMBOL_MAGIC);
		QCHECK(parent->wildcard != NULL);
		QCHECK(parent->type == sym->type);
		return (sym);
	}
	sym = new_symbol(tl, st, kind, lorev, hirev);
	sym->noref = 1;
	return (sym);
}

// The target must be declared first and must not be an alias itself, because QCC_SymbolGet follows
// only one step. The alias takes over the target's revision range, and the target's symbol is
// returned, not the alias's.
struct symbol *
QCC_MkSymAlias(struct qcc *tl, const char *alias, const char *name)
{
	struct symbol *sym_s, *sym_a;
	struct symtab *st;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(alias);
	QCHECK_NN(name);
	st = tl->syms[QCC_NAMESPACE_MAIN];
	QCHECK_OBJ_NN(st, QCC_SYMTAB_MAGIC);
	st = qcc_symtab_str(st, name, NULL, ID);
	sym_s = qcc_sym_in_tab(tl, st, SYM_NONE, 40, 41, 0);
	QCHECK_NN(sym_s);
	QCHECK(sym_s->kind != SYM_ALIAS);
	sym_a = QCC_MkSym(tl, alias, SYM_MAIN, SYM_ALIAS, sym_s->lorev,
	    sym_s->hirev);
	QCHECK_NN(sym_a);
	sym_a->eval_priv = TlDup(tl, name);
	return (sym_s);
}

/*--------------------------------------------------------------------*/

const struct kind *
QCC_HandleKind(qcc_type_t fmt)
{
	QCHECK_OBJ_NN(fmt, QCC_TYPE_MAGIC);
	if (fmt == ACL)		return (SYM_ACL);
	if (fmt == BACKEND)	return (SYM_BACKEND);
	if (fmt == PROBE)	return (SYM_PROBE);
	if (fmt == STEVEDORE)	return (SYM_STEVEDORE);
	if (fmt == SUB)		return (SYM_SUB);
	if (fmt == INSTANCE)	return (SYM_INSTANCE);
	// A type with a global prefix must have its kind listed above; a new handle type missing there
	// stops here.
	QCHECK(fmt->global_pfx == NULL);
	return (SYM_NONE);
}

// Letters and digits pass through and other bytes become their hex code between underscores, so
// "my-be" gives "my_2d_be". An empty name is refused.
void
QCC_PrintCName(struct qsb *sb, const char *b, const char *e)
{
	QCHECK_NN(sb);
	QCHECK_NN(b);
	if (e == NULL)
		e = strchr(b, '\0');
	QCHECK(b < e);
	for (; b < e; b++) {
		if (qct_is(*b, QCT_CLS_ALPHA | QCT_CLS_DIGIT))
			QSB_putc(sb, *b);
		else
			QSB_printf(sb, "_%02x_", (int)(signed char)*b);
	}
}

// Gives a handle its C names. A forward reference and the later definition may both come here: the
// second call only checks that type and kind agree. For a sub foo whose type has the prefix P,
// lname is "P_foo" and rname "sub_P_foo"; for other handles the two are equal.
void
QCC_GlobalSymbol(struct symbol *sym, qcc_type_t type)
{
	struct qsb *sb;
	const char *bad;

	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	QCHECK_OBJ_NN(type, QCC_TYPE_MAGIC);
	QCHECK_NN(type->global_pfx);

	if (sym->lname != NULL) {
		QCHECK(sym->rname != NULL);
		QCHECK(sym->type == type);
		QCHECK(sym->kind == QCC_HandleKind(type));
		return;
	}

	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QSB_printf(sb, "%s_", type->global_pfx);
	QCC_PrintCName(sb, sym->name, NULL);
	QCHECK(QSB_finish(sb) == 0);
	sym->lname = strdup(QSB_data(sb));
	QMISSING_NN(sym->lname);
	if (type == SUB)
		QSB_clear(sb), QSB_printf(sb, "sub_%s", sym->lname);
	else
		QSB_clear(sb), QSB_cat(sb, sym->lname);
	QCHECK(QSB_finish(sb) == 0);
	sym->rname = strdup(QSB_data(sb));
	QMISSING_NN(sym->rname);
	QSB_destroy(&sb);
	// Marks both names as strdup memory, unlike the rname that qcc_stevedore takes from TlDup.
	sym->heap_names = 1;

	sym->type = type;
	sym->kind = QCC_HandleKind(sym->type);
	if (sym->kind == SYM_NONE)
		QWRONG("Wrong kind of global symbol");
	bad = QCT_invalid_name(sym->rname, NULL);
	QCHECK(bad == NULL);
	sym->r_methods |= 0x7ffe;
	sym->eval = type == SUB ? qcc_Eval_Sub : qcc_Eval_Handle;
}

// Takes the name at the current token as the definition of a handle. The three conflict cases
// return the symbol they found, not null, so a non-null result alone does not mean success.
struct symbol *
QCC_HandleSymbol(struct qcc *tl, qcc_type_t fmt)
{
	struct symbol *sym;
	const struct kind *kind;
	struct token *t;
	const char *p;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(fmt, QCC_TYPE_MAGIC);
	QCHECK_NN(fmt->global_pfx);
	kind = QCC_HandleKind(fmt);
	QCHECK(kind != SYM_NONE);

	t = tl->t;
	// Asks for any kind, so that a clash with a different sort of symbol is found and can be
	// described.
	sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_NOERR, XREF_NONE);
	if (sym != NULL && sym->def_b != NULL && kind == sym->kind) {
		p = kind->name;
		QSB_printf(tl->sb, "%c%s '%.*s' redefined.\n",
		    qct_is(*p, QCT_CLS_LOWER) ? *p - 'a' + 'A' : *p, p + 1,
		    (int)(t->e - t->b), t->b);
		qcc_ErrWhere(tl, t);
		QSB_cat(tl->sb, "First definition:\n");
		qcc_ErrWhere(tl, sym->def_b);
		return (sym);
	} else if (sym != NULL && sym->def_b != NULL) {
		QSB_printf(tl->sb, "Name '%.*s' already defined.\n",
		    (int)(t->e - t->b), t->b);
		qcc_ErrWhere(tl, t);
		QSB_cat(tl->sb, "First definition:\n");
		qcc_ErrWhere(tl, sym->def_b);
		return (sym);
	} else if (sym != NULL && sym->kind != kind) {
		QSB_printf(tl->sb, "Name %.*s must have type '%s'.\n",
		    (int)(t->e - t->b), t->b, sym->kind->name);
		qcc_ErrWhere(tl, t);
		return (sym);
	}
	// The quiet lookup left tl->t at the name, so this reads the same tokens again.
	if (sym == NULL)
		sym = QCC_SymbolGet(tl, SYM_MAIN, kind, SYMTAB_CREATE,
		    XREF_NONE);
	if (sym == NULL)
		return (NULL);
	// A symbol that was so far only referenced also gets here: it has no def_b and has not been
	// counted as defined. Both lookups above pass XREF_NONE, so the definition is recorded here
	// once.
	QCHECK(sym->ndef == 0);
	QCC_GlobalSymbol(sym, fmt);
	sym->ndef = 1;
	if (sym->def_b == NULL)
		sym->def_b = t;
	return (sym);
}

/*--------------------------------------------------------------------*/

static void
sym_name(struct qsb *sb, const struct symtab *st)
{
	if (st->parent == NULL)
		return;
	// The dot is left out directly below the root, so the recursion writes "req", ".http" and
	// ".host" rather than a leading dot.
	if (st->parent->parent != NULL) {
		sym_name(sb, st->parent);
		QSB_putc(sb, '.');
	}
	QSB_bcat(sb, st->name, st->nlen);
}

void
QCC_SymName(struct qsb *sb, const struct symbol *sym)
{
	QCHECK_NN(sb);
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	QCHECK_OBJ_NN(sym->symtab, QCC_SYMTAB_MAGIC);
	sym_name(sb, sym->symtab);
}

// Looks up a member of a type by making one name of both: type STRING and the token len ask for
// "STRING.len". Type names that contain a dot are searched in SYM_MAIN, others in SYM_TYPE. Null
// if there is no such member.
struct symbol *
QCC_TypeSymbol(struct qcc *tl, const struct kind *kind, qcc_type_t type)
{
	struct token t[1], *t0;
	struct symbol *sym;
	struct qsb *sb;
	char *p;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(type, QCC_TYPE_MAGIC);
	QCHECK_NN(tl->t);
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QSB_printf(sb, "%s.%.*s", type->name, (int)(tl->t->e - tl->t->b),
	    tl->t->b);
	QCHECK(QSB_finish(sb) == 0);
	p = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);

	t0 = tl->t;
	*t = *t0;
	t->tok = ID;
	t->b = p;
	t->e = strchr(p, '\0');
	tl->t = t;
	// XREF_NONE is required here: any other choice could store the address of t, which lives on
	// this stack frame, in the symbol.
	sym = QCC_SymbolGet(tl, strchr(type->name, '.') != NULL ? SYM_MAIN :
	    SYM_TYPE, kind, SYMTAB_NOERR, XREF_NONE);
	// Restored whatever the outcome, so the caller still stands at the member's name.
	tl->t = t0;
	return (sym);
}

// Visits a node's symbols before its children, and the children in sorted order, so the order of
// calls does not depend on the order of declaration between nodes. SYM_NONE selects all kinds. The
// walk ends as soon as the callback sets tl->err.
static void
walk_symbols(struct qcc *tl, symwalk_f *func, const struct kind *kind,
    const struct symtab *root)
{
	const struct symbol *sym;
	const struct symtab *st, *prev = NULL;

	QTAILQ_FOREACH(sym, &root->symbols, list) {
		if (kind == SYM_NONE || kind == sym->kind)
			func(tl, sym);
		if (tl->err)
			return;
	}
	QTAILQ_FOREACH(st, &root->children, list) {
		QCHECK_OBJ_NN(st, QCC_SYMTAB_MAGIC);
		// Checks the order that symtab_child maintains and its search depends on.
		if (prev != NULL)
			QCHECK(strcasecmp(prev->name, st->name) <= 0);
		walk_symbols(tl, func, kind, st);
		if (tl->err)
			return;
		prev = st;
	}
}

void
QCC_WalkSymbols(struct qcc *tl, symwalk_f *func,
    const struct qcc_namespace *ns, const struct kind *kind)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(func);
	QCHECK_OBJ_NN(ns, QCC_NAMESPACE_MAGIC);
	QCHECK_OBJ_NN(kind, QCC_KIND_MAGIC);
	QCHECK_OBJ_NN(tl->syms[ns->id], QCC_SYMTAB_MAGIC);
	walk_symbols(tl, func, kind, tl->syms[ns->id]);
}
