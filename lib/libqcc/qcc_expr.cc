/* Expressions: parsing by precedence, the typing rules of the operators,
 * conversions to what the context expects, constant folding, and the
 * callbacks the symbol tables store for values. */
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qnum.h"
#include "qcc_tree.h"

// Parses by recursive descent: each level calls the tighter-binding one, then handles its own
// operators, from expr_or down through expr_and, expr_not, compare, add, mul and unary_minus to
// primary. Names become symbols, whose eval callback builds the node; the name's token and a
// method's receiver reach the callback through fields of qcc_Front. A node carries its type, the
// token span used in messages and, if constant, its value. The wanted type is mostly a hint on the
// way down, and to_fmt does the conversion. Errors travel in tl->err, which callers test before
// they use a result.
struct expr *
qcc_NewExpr(struct qcc *tl, enum qcc_eop op, qcc_type_t fmt,
    const struct token *t1, const struct token *t2)
{
	struct expr *e;

	e = (struct expr *)TlAlloc(tl, sizeof *e);
	e->magic = QCC_EXPR_MAGIC;
	e->op = op;
	e->fmt = fmt;
	e->t1 = t1;
	e->t2 = t2 != NULL ? t2 : t1;
	return (e);
}

/* Room for one more in a list of expressions; the old room stays in the
 * instance's memory, so the list doubles to keep the total linear. */
static void
grow(struct qcc *tl, struct expr ***list, unsigned n, unsigned *room)
{
	struct expr **na;

	// Room goes 0, 4, 8, 16: adding the fifth entry allocates eight slots and copies four.
	if (n < *room)
		return;
	*room = *room == 0 ? 4 : *room * 2;
	na = (struct expr **)TlAlloc(tl, *room * sizeof *na);
	// The first time round the list may still be null, which memcpy must not be given even for
	// zero bytes.
	if (n > 0)
		memcpy(na, *list, n * sizeof *na);
	*list = na;
}

// The caller keeps no claim on the array's address: adding an argument may move it, so e->args has
// to be read afresh afterwards.
void
qcc_ExprAddArg(struct qcc *tl, struct expr *e, struct expr *a)
{
	QCHECK_OBJ_NN(e, QCC_EXPR_MAGIC);
	QCHECK_OBJ_NN(a, QCC_EXPR_MAGIC);
	grow(tl, &e->args, e->nargs, &e->aargs);
	e->args[e->nargs++] = a;
}

/* The token before the current one: the last of what was just parsed. */
static const struct token *
prev_tok(const struct qcc *tl)
{
	const struct token *t = QTAILQ_PREV(tl->t, tokenhead, list);

	// At the very first token there is nothing before it, so the current one stands in and callers
	// always get a token to point at.
	return (t != NULL ? t : tl->t);
}

/*--------------------------------------------------------------------
 * Types.
 */

static int
is_num(qcc_type_t t)
{
	return (t == INT || t == REAL);
}

static int
is_stringish(qcc_type_t t)
{
	return (t == STRING || t == STRANDS);
}

static int
has_string_form(qcc_type_t t)
{
	return (t->stringform || t->tostring != NULL);
}

// Lists the types without a truth value, so a type added to the language counts as having one
// until it is named here.
static int
has_truth(qcc_type_t t)
{
	return (t != HTTP && t != BODY && t != VOID && t != SUB &&
	    t != REGEX && t != QCL && t != STRINGS);
}

static void
type_error(struct qcc *tl, const struct expr *e, qcc_type_t fmt)
{
	QSB_printf(tl->sb, "Expression has type %s, expected %s\n",
	    e->fmt->name, fmt->name);
	qcc_ErrWhere2(tl, e->t1, e->t2);
}

// The new node takes over the operand's span, so messages about a converted value still point at
// what was written.
static struct expr *
wrap(struct qcc *tl, enum qcc_eop op, qcc_type_t fmt, struct expr *e0)
{
	struct expr *e;

	e = qcc_NewExpr(tl, op, fmt, e0->t1, e0->t2);
	e->e[0] = e0;
	return (e);
}

/* Converts *e to what a context of type fmt takes; false after an error. */
static int
to_fmt(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct expr *e0 = *e;

	QCHECK_OBJ_NN(e0, QCC_EXPR_MAGIC);
	// A null or VOID fmt means that the context takes the value as it is.
	if (fmt == NULL || fmt == VOID || e0->fmt == fmt)
		return (1);
	// STRING and STRANDS pass for each other unchanged here; a caller that needs the parts, such
	// as qcc_Expr_Arg, makes the join itself. Other types need a tostring conversion.
	if (is_stringish(fmt) || fmt == BODY) {
		if (fmt == BODY && e0->fmt == BLOB)
			return (1);
		if (is_stringish(e0->fmt))
			return (1);
		if (e0->fmt->tostring != NULL) {
			*e = wrap(tl, EO_TOSTRING, STRING, e0);
			return (1);
		}
		QSB_printf(tl->sb, "Cannot convert %s to STRING\n",
		    e0->fmt->name);
		qcc_ErrWhere2(tl, e0->t1, e0->t2);
		return (0);
	}
	if (fmt == BOOL) {
		if (!has_truth(e0->fmt)) {
			type_error(tl, e0, fmt);
			return (0);
		}
		*e = wrap(tl, EO_TOBOOL, BOOL, e0);
		return (1);
	}
	// The one numeric conversion. It keeps the constant and its value, while REAL to INT falls
	// through to the type error.
	if (fmt == REAL && e0->fmt == INT) {
		*e = wrap(tl, EO_TOREAL, REAL, e0);
		(*e)->constant = e0->constant;
		(*e)->num = e0->num;
		return (1);
	}
	type_error(tl, e0, fmt);
	return (0);
}

/*--------------------------------------------------------------------
 * Literals.
 */

static int
is_duration_unit(const struct token *t)
{
	return (t != NULL && t->tok == ID &&
	    !isnan(QNUM_duration_unit(1.0, t->b, t->e)));
}

static int
is_bytes_unit(const struct token *t)
{
	const char *err = NULL;

	if (t == NULL || t->tok != ID)
		return (0);
	// Successful calls do not reset errno, so an old value would make a valid unit look unknown.
	errno = 0;
	(void)QNUM_bytes_unit(1.0, t->b, t->e, 0, &err);
	return (errno == 0 && err == NULL);
}

// A number followed by a unit name takes both tokens and becomes a DURATION or BYTES. Durations
// are tried first, so a unit that both tables accept would count as a duration.
static void
number(struct qcc *tl, struct expr **e)
{
	struct token *t0 = tl->t, *tu;
	double d;
	int64_t b;

	tu = qcc_PeekToken(tl);
	if (is_duration_unit(tu)) {
		qcc_Duration(tl, &d);
		if (tl->err)
			return;
		*e = qcc_NewExpr(tl, EO_CONST, DURATION, t0, prev_tok(tl));
		(*e)->num = d;
	} else if (is_bytes_unit(tu)) {
		qcc_ByteVal(tl, &b);
		if (tl->err)
			return;
		*e = qcc_NewExpr(tl, EO_CONST, BYTES, t0, prev_tok(tl));
		(*e)->num = (double)b;
	} else if (t0->tok == FNUM) {
		*e = qcc_NewExpr(tl, EO_CONST, REAL, t0, t0);
		(*e)->num = t0->num;
		qcc_NextToken(tl);
	} else {
		// Written as a negated comparison so that a NaN is refused too.
		if (!(fabs(t0->num) < 0x1p63)) {
			QSB_cat(tl->sb, "INT literal out of range\n");
			qcc_ErrWhere(tl, t0);
			return;
		}
		*e = qcc_NewExpr(tl, EO_CONST, INT, t0, t0);
		(*e)->num = t0->num;
		qcc_NextToken(tl);
	}
	(*e)->constant = 1;
}

/*--------------------------------------------------------------------
 * Names: variables, handles, functions, type and object methods.
 */

/* Splits the identifier t at its last dot into "a.b", "." and "c", in
 * place in the token list. */
static void
split_last(struct qcc *tl, struct token *t)
{
	const char *d;
	struct token *td, *tn;

	for (d = t->e - 1; d > t->b && *d != '.'; d--)
		continue;
	// There must be a dot with text on both sides of it, so callers pass only names that still
	// have one to split.
	QCHECK(d > t->b && d + 1 < t->e);
	td = (struct token *)TlAlloc(tl, sizeof *td);
	tn = (struct token *)TlAlloc(tl, sizeof *tn);
	*td = *t;
	*tn = *t;
	td->tok = '.';
	td->b = d;
	td->e = d + 1;
	td->off = t->off + (size_t)(d - t->b);
	td->pos = t->pos + (unsigned)(d - t->b);
	td->dec = NULL;
	tn->tok = ID;
	tn->b = d + 1;
	tn->off = td->off + 1;
	tn->pos = td->pos + 1;
	tn->dec = NULL;
	// Cut only now: tn got its end from the copy of t, which had to be taken while t still reached
	// to the end of the name.
	t->e = d;
	QTAILQ_INSERT_AFTER(&tl->tokens, t, td, list);
	QTAILQ_INSERT_AFTER(&tl->tokens, td, tn, list);
}

/* Whether values of this symbol have methods written after a dot. */
static int
has_methods(const struct symbol *sym)
{
	if (sym->kind == SYM_INSTANCE || is_stringish(sym->type))
		return (1);
	return (sym->type != NULL && sym->type->methods != NULL);
}

/*
 * The lexer keeps a dotted name in one token, so "storage.s0.happy" and
 * "inst.method" arrive whole. When no symbol has the whole name but a
 * prefix names a value with methods, the rest is split off as method names.
 */
static void
split_methods(struct qcc *tl)
{
	struct token *t0 = tl->t, tt;
	const struct symbol *sym;
	const char *d;

	// Goes from the last dot to the first, so the longest prefix that names a value with methods
	// wins. The whole name itself is not tried here.
	for (d = t0->e - 1; d > t0->b; d--) {
		if (*d != '.')
			continue;
		// The lookup works on the current token, so a shortened copy takes its place for the call.
		// Restoring t0 undoes whatever the lookup did to the position.
		tt = *t0;
		tt.e = d;
		tl->t = &tt;
		sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_NOERR,
		    XREF_NONE);
		tl->t = t0;
		if (tl->err)
			return;
		if (sym == NULL || !has_methods(sym))
			continue;
		// Each round cuts one name off the end and inserts it directly after t0, which keeps the
		// order. With "x" the value in "x.a.b", the first round gives "x.a" "." "b" and the second
		// "x" "." "a" "." "b".
		while (t0->e > d)
			split_last(tl, t0);
		return;
	}
}

// Splits before it looks anything up, while name() tries the whole name first. Returns null after
// an error or when no symbol is found, the latter without a message.
struct symbol *
qcc_InstancePrefix(struct qcc *tl)
{
	split_methods(tl);
	if (tl->err)
		return (NULL);
	return (QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL_NOERR,
	    XREF_NONE));
}

/* The method of an instance named at the current token, found below the
 * object symbol its "new" statement named (so under an import alias too). */
static struct symbol *
instance_method(struct qcc *tl, const struct symbol *inst)
{
	struct token tt, *t0 = tl->t;
	struct symbol *sym;
	struct qsb *sb;
	char *p;

	if (inst->objsym == NULL)
		return (QCC_TypeSymbol(tl, SYM_METHOD, inst->type));
	// Looks up the object's full name with the method added: for an instance of "dir.rr" and the
	// method "add", the name is "dir.rr.add". The text is copied to the instance's memory, as sb
	// is gone before the lookup.
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QCC_SymName(sb, inst->objsym);
	QSB_putc(sb, '.');
	QSB_bcat(sb, t0->b, t0->e - t0->b);
	QCHECK(QSB_finish(sb) == 0);
	p = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
	tt = *t0;
	tt.b = p;
	tt.e = strchr(p, '\0');
	tl->t = &tt;
	sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_METHOD, SYMTAB_NOERR,
	    XREF_NONE);
	tl->t = t0;
	return (sym);
}

static void
sym_text(struct qsb *sb, const struct symbol *sym)
{
	QCC_SymName(sb, sym);
}

/* Methods written after a value: ".name" and ".name()". */
static void
methods(struct qcc *tl, struct expr **e)
{
	struct symbol *sym;
	struct expr *e0;
	const struct token *tm;

	// Loops so that methods can follow methods: each round takes the previous result as its
	// operand, so in "x.a.b" the node for b holds the one for a, which holds x.
	while (!tl->err && tl->t->tok == '.') {
		e0 = *e;
		qcc_NextToken(tl);
		if (tl->err)
			return;
		if (qcc_Expect(tl, ID))
			return;
		tm = tl->t;
		// An instance looks in its own object's methods and not in those of its type, so this test
		// has to come first.
		if (e0->op == EO_SYM && e0->sym->kind == SYM_INSTANCE)
			sym = instance_method(tl, e0->sym);
		else if (is_stringish(e0->fmt))
			sym = QCC_TypeSymbol(tl, SYM_METHOD, STRINGS);
		else
			sym = QCC_TypeSymbol(tl, SYM_METHOD, e0->fmt);
		if (sym == NULL) {
			QSB_printf(tl->sb, "Unknown method '%.*s' of type "
			    "%s\n", (int)(tm->e - tm->b), tm->b,
			    e0->fmt->name);
			qcc_ErrWhere(tl, tm);
			return;
		}
		QCHECK_NN(sym->eval);
		*e = NULL;
		if (e0->op == EO_SYM && e0->sym->kind == SYM_INSTANCE) {
			// The binder starts at the argument list.
			qcc_Front(tl)->receiver = e0->sym;
			qcc_NextToken(tl);
			if (tl->err)
				return;
		}
		// Set after the step above, since for an instance the method's name is no longer the
		// current token when the callback runs.
		qcc_Front(tl)->t_name = tm;
		sym->eval(tl, e, VOID, sym);
		qcc_Front(tl)->t_name = NULL;
		// Cleared before the error test, so that neither field leaks into the next name evaluated.
		qcc_Front(tl)->receiver = NULL;
		if (tl->err)
			return;
		// The callback knows nothing of the value before the dot; it is attached here, and the
		// span is widened to begin at it.
		QCHECK_OBJ_NN(*e, QCC_EXPR_MAGIC);
		(*e)->e[0] = e0;
		(*e)->t1 = e0->t1;
	}
}

/* A name in an expression: a symbol's value, with its methods. */
static void
name(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct token *t0 = tl->t;
	struct symbol *sym;
	struct qsb *sb;

	sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL_NOERR,
	    XREF_REF);
	if (tl->err)
		return;
	// Only a dotted name that is unknown as a whole is split, so a symbol whose full name contains
	// dots wins over a method of a shorter one.
	if (sym == NULL && memchr(t0->b, '.', (size_t)(t0->e - t0->b))) {
		split_methods(tl);
		if (tl->err)
			return;
		sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE,
		    SYMTAB_PARTIAL_NOERR, XREF_REF);
		if (tl->err)
			return;
	}
	// Where a handle type is wanted, an unknown name may still be declared further down, so
	// qcc_HandleRef gets to resolve it before it counts as an error.
	if (sym == NULL && fmt != NULL && fmt->global_pfx != NULL &&
	    fmt != SUB && fmt != INSTANCE) {
		sym = qcc_HandleRef(tl, fmt);
		if (sym == NULL)
			return;
	}
	if (sym == NULL) {
		// Once more with the message.
		(void)QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL,
		    XREF_NONE);
		QCHECK(tl->err);
		return;
	}
	// Symbols without an eval callback and wildcard symbols can be found by name but have no value
	// to give.
	if (sym->eval == NULL || sym->wildcard != NULL) {
		sb = tl->sb;
		QSB_cat(sb, "Symbol '");
		sym_text(sb, sym);
		QSB_printf(sb, "' type (%s) cannot be used in expression.\n",
		    sym->kind->name);
		qcc_ErrWhere2(tl, t0, prev_tok(tl));
		if (sym->def_b != NULL) {
			QSB_cat(sb, "That symbol was defined here:\n");
			qcc_ErrWhere(tl, sym->def_b);
		}
		return;
	}
	if (sym->kind == SYM_FUNC && sym->type == VOID) {
		QSB_cat(tl->sb, "Function '");
		sym_text(tl->sb, sym);
		QSB_cat(tl->sb, "' returns no value and cannot be used in "
		    "an expression.\n");
		qcc_ErrWhere2(tl, t0, prev_tok(tl));
		return;
	}
	// The callbacks see the first token of the name as the current one
	// minus what the lookup consumed; they start after it.
	*e = NULL;
	qcc_Front(tl)->t_name = t0;
	sym->eval(tl, e, fmt, sym);
	qcc_Front(tl)->t_name = NULL;
	if (tl->err)
		return;
	QCHECK_OBJ_NN(*e, QCC_EXPR_MAGIC);
	if ((*e)->t1 == NULL)
		(*e)->t1 = t0;
	// Runs here because primary() returns straight after name() and skips its own call.
	methods(tl, e);
}

/*--------------------------------------------------------------------
 * The callbacks of symbols.
 */

/* The first token of the name a callback evaluates. */
static const struct token *
name_tok(struct qcc *tl)
{
	// Callbacks must fetch this before they parse arguments: a name inside the arguments goes
	// through name() as well, which leaves t_name null.
	const struct qcc_front *fe = qcc_Front(tl);

	return (fe->t_name != NULL ? fe->t_name : prev_tok(tl));
}

static void
name_what(struct qsb *sb, const struct symbol *sym)
{
	QSB_putc(sb, '\'');
	QCC_SymName(sb, sym);
	QSB_putc(sb, '\'');
}

void
qcc_Eval_Var(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	const struct token *t0 = name_tok(tl);
	struct qsb *sb;

	(void)fmt;
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	// An empty mask means that no method may read the variable, so it fails at once. Otherwise
	// qcc_AddUse gets the mask together with the span and the message.
	if (sym->r_methods == 0) {
		QSB_cat(tl->sb, "Variable ");
		name_what(tl->sb, sym);
		QSB_cat(tl->sb, " cannot be read.\n");
		qcc_ErrWhere2(tl, t0, prev_tok(tl));
		return;
	}
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	name_what(sb, sym);
	QCHECK(QSB_finish(sb) == 0);
	qcc_AddUse(tl, t0, prev_tok(tl), sym->r_methods, "%s cannot be read",
	    QSB_data(sb));
	QSB_destroy(&sb);
	*e = qcc_NewExpr(tl, EO_SYM, sym->type, t0, prev_tok(tl));
	(*e)->sym = sym;
}

void
qcc_Eval_ProtectedHeader(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	qcc_Eval_Var(tl, e, fmt, sym);
}

// Unlike qcc_Eval_Var this records no use, so a handle can be named without regard to r_methods.
void
qcc_Eval_Handle(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	const struct token *t0 = name_tok(tl);

	(void)fmt;
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	*e = qcc_NewExpr(tl, EO_SYM, sym->type, t0, prev_tok(tl));
	(*e)->sym = sym;
}

void
qcc_Eval_Sub(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	const struct token *t0 = name_tok(tl);

	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	// A subroutine passed as a value may be called from anywhere it
	// goes, so it counts as called from here.
	if (fmt == SUB)
		qcc_AddCall(tl, (struct symbol *)(uintptr_t)sym, t0);
	qcc_Eval_Handle(tl, e, fmt, sym);
}

void
qcc_Eval_TypeMethod(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	// Taken from the current token and not from name_tok(): for a type's method, methods() leaves
	// the method's name current.
	const struct token *t0 = tl->t;
	const char *impl;

	(void)fmt;
	impl = QCC_Type_EvalMethod(tl, sym);
	if (tl->err || impl == NULL)
		return;
	*e = qcc_NewExpr(tl, EO_METHOD, sym->type, t0, prev_tok(tl));
	(*e)->sym = sym;
	(*e)->cexpr = impl;
}

// Builds the call as C text in sb, with marks in place of the arguments, and keeps a copy of it in
// the node. For an object's method the instance set by methods() goes to qcc_Eval_Func in place of
// the function's own symbol.
void
qcc_Eval_SymFunc(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	struct qcc_front *fe = qcc_Front(tl);
	const struct token *t0 = name_tok(tl);
	const struct symbol *recv = fe->receiver;
	struct qsb *sb;

	(void)fmt;
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	// Cleared before the arguments are parsed, or a function called inside them would take this
	// receiver for its own.
	fe->receiver = NULL;
	if (sym->kind == SYM_METHOD && recv == NULL) {
		QSB_cat(tl->sb, "Method '");
		QCC_SymName(tl->sb, sym);
		QSB_cat(tl->sb, "' is called on an instance made with 'new'\n");
		qcc_ErrWhere2(tl, t0, prev_tok(tl));
		return;
	}
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QSB_putc(sb, '\'');
	QCC_SymName(sb, sym);
	QSB_cat(sb, "()'");
	QCHECK(QSB_finish(sb) == 0);
	qcc_AddUse(tl, t0, tl->t, sym->r_methods, "%s cannot be called",
	    QSB_data(sb));
	// The buffer held the quoted name for the message until here; from now on it collects the C
	// text of the call.
	QSB_clear(sb);
	qcc_Eval_Func(tl, (const struct qjsn_val *)sym->eval_priv, NULL,
	    recv != NULL ? recv : sym, sb);
	if (tl->err) {
		QSB_destroy(&sb);
		return;
	}
	QCHECK(QSB_finish(sb) == 0);
	*e = qcc_NewExpr(tl, EO_CALL, sym->type, t0, prev_tok(tl));
	(*e)->sym = sym;
	(*e)->cexpr = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
}

static void concat_add(struct qcc *tl, struct expr *c, struct expr *a);

void
qcc_Expr_Arg(struct qcc *tl, qcc_type_t fmt, struct qsb *sb)
{
	struct qcc_front *fe = qcc_Front(tl);
	struct expr *e;

	QCHECK_NN(sb);
	qcc_Expr(tl, &e, fmt);
	if (tl->err)
		return;
	if (fmt == STRANDS && e->fmt != STRANDS) {
		// The callee takes the parts: a join of one or more.
		struct expr *c = qcc_NewExpr(tl, EO_CONCAT, STRANDS, e->t1,
		    e->t2);
		concat_add(tl, c, e);
		e = c;
	}
	// The text gets only a mark with the index of the expression. The index is taken after
	// parsing, so inner arguments come first: starting from an empty list, f(g(x), y) numbers x 0,
	// g(x) 1 and y 2, and the text for f holds marks 1 and 2.
	grow(tl, &fe->xargs, fe->nxargs, &fe->axargs);
	fe->xargs[fe->nxargs] = e;
	QSB_printf(sb, "\v{%u}", fe->nxargs++);
}

/* true and false. */
static void
eval_bool(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	(void)fmt;
	*e = qcc_NewExpr(tl, EO_CONST, BOOL, prev_tok(tl), prev_tok(tl));
	(*e)->constant = 1;
	(*e)->num = sym->eval_priv != NULL ? 1 : 0;
}

/* regsub(text, "pattern", replacement) and regsuball(...): the pattern is
 * a literal, compiled once with the program like the one of '~'. */
static void
eval_regsub(struct qcc *tl, struct expr **e, qcc_type_t fmt,
    const struct symbol *sym)
{
	const struct token *t0 = name_tok(tl);
	struct qsb *sb;

	(void)fmt;
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	// The 0 or 1 tells the runtime call which of the two functions was written.
	QSB_printf(sb, "QRT_regsub(ctx, %d, ", sym->eval_priv != NULL);
	qcc_ExpectSkip(tl, '(');
	if (!tl->err)
		qcc_Expr_Arg(tl, STRING, sb);
	if (!tl->err)
		qcc_ExpectSkip(tl, ',');
	if (!tl->err && tl->t->tok != CSTR) {
		QSB_printf(tl->sb, "Expected a regular expression (a string "
		    "literal) as the second argument of '%s'\n", sym->name);
		qcc_ErrWhere(tl, tl->t);
	}
	if (!tl->err) {
		QSB_cat(sb, ", ");
		qcc_regexp(tl, sb);
	}
	if (!tl->err) {
		// qcc_regexp stops on the last string of the pattern, so that token still has to be
		// passed; match() does the same.
		qcc_NextToken(tl);
		qcc_ExpectSkip(tl, ',');
	}
	if (!tl->err) {
		QSB_cat(sb, ", ");
		qcc_Expr_Arg(tl, STRING, sb);
	}
	if (!tl->err)
		qcc_ExpectSkip(tl, ')');
	// Each step above is skipped once an error is set, so this one place frees the buffer for them
	// all.
	if (tl->err) {
		QSB_destroy(&sb);
		return;
	}
	QSB_putc(sb, ')');
	QCHECK(QSB_finish(sb) == 0);
	*e = qcc_NewExpr(tl, EO_CALL, STRING, t0, prev_tok(tl));
	(*e)->sym = sym;
	(*e)->cexpr = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
}

void
qcc_Front_Init_Regsub(struct qcc *tl)
{
	struct symbol *sym;

	sym = QCC_MkSym(tl, "regsub", SYM_MAIN, SYM_FUNC, 0, 99);
	sym->type = STRING;
	sym->eval = eval_regsub;
	sym->eval_priv = NULL;
	sym->r_methods = ~0U;
	sym = QCC_MkSym(tl, "regsuball", SYM_MAIN, SYM_FUNC, 0, 99);
	sym->type = STRING;
	sym->eval = eval_regsub;
	// Only whether the pointer is null matters to eval_regsub; the symbol is simply a handy
	// non-null value.
	sym->eval_priv = sym;
	sym->r_methods = ~0U;
}

// The two constants are ordinary symbols found by the normal lookup. A non-null eval_priv makes
// eval_bool give 1, null gives 0.
void
qcc_Front_Init_Bool(struct qcc *tl)
{
	struct symbol *sym;

	sym = QCC_MkSym(tl, "true", SYM_MAIN, SYM_VAR, 0, 99);
	sym->type = BOOL;
	sym->eval = eval_bool;
	sym->eval_priv = sym;
	sym->r_methods = ~0U;
	sym = QCC_MkSym(tl, "false", SYM_MAIN, SYM_VAR, 0, 99);
	sym->type = BOOL;
	sym->eval = eval_bool;
	sym->eval_priv = NULL;
	sym->r_methods = ~0U;
}

/*--------------------------------------------------------------------
 * Precedence, from the highest.
 */

static void expr_or(struct qcc *tl, struct expr **e, qcc_type_t fmt);

static void
primary(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct token *t0 = tl->t;

	*e = NULL;
	switch (t0->tok) {
	case '(':
		qcc_NextToken(tl);
		if (tl->err)
			return;
		// Restarts at the loosest level with the same hint, so the parentheses may hold any
		// expression. They leave no node of their own; the span is only widened to include them.
		expr_or(tl, e, fmt);
		if (tl->err)
			return;
		if (qcc_Expect(tl, ')'))
			return;
		(*e)->t1 = t0;
		(*e)->t2 = tl->t;
		qcc_NextToken(tl);
		break;
	case CNUM:
	case FNUM:
		number(tl, e);
		break;
	case CSTR:
		*e = qcc_NewExpr(tl, EO_CONST, STRING, t0, t0);
		(*e)->constant = 1;
		(*e)->str = t0->dec;
		qcc_NextToken(tl);
		break;
	case ID:
		name(tl, e, fmt);
		return;
	default:
		QSB_cat(tl->sb, "Unknown token ");
		qcc_ErrToken(tl, t0);
		QSB_cat(tl->sb, " when looking for expression\n");
		qcc_ErrWhere(tl, t0);
		return;
	}
	// Literals and parenthesised expressions can be followed by methods as well.
	if (!tl->err && *e != NULL)
		methods(tl, e);
}

static void
unary_minus(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct token *t0 = tl->t;
	struct expr *e0;
	qcc_nest nest(tl);

	// Parentheses come back here through primary(), so this one guard covers both them and runs of
	// '-'.
	if (!nest.ok)
		return;
	if (t0->tok != '-') {
		primary(tl, e, fmt);
		return;
	}
	qcc_NextToken(tl);
	if (tl->err)
		return;
	// Calls itself and not mul(), so the sign binds tighter than any binary operator: -a * b is
	// (-a) * b, and --5 folds to 5.
	unary_minus(tl, &e0, fmt);
	if (tl->err)
		return;
	if (!is_num(e0->fmt) && e0->fmt != DURATION) {
		QSB_printf(tl->sb, "Operator - not possible on type %s\n",
		    e0->fmt->name);
		qcc_ErrWhere2(tl, t0, e0->t2);
		return;
	}
	*e = qcc_NewExpr(tl, EO_NEG, e0->fmt, t0, e0->t2);
	(*e)->e[0] = e0;
	(*e)->constant = e0->constant;
	(*e)->num = -e0->num;
}

/* The type of a op b for arithmetic, or null if there is none. */
static qcc_type_t
arith_type(unsigned op, qcc_type_t a, qcc_type_t b)
{
	switch (op) {
	case '+':
	case '-':
		if (is_num(a) && is_num(b))
			return (a == INT && b == INT ? INT : REAL);
		if (a == DURATION && b == DURATION)
			return (DURATION);
		if (a == BYTES && b == BYTES)
			return (BYTES);
		// The time has to be on the left: DURATION + TIME has no type.
		if (a == TIME && b == DURATION)
			return (TIME);
		if (op == '-' && a == TIME && b == TIME)
			return (DURATION);
		return (NULL);
	case '*':
		if (is_num(a) && is_num(b))
			return (a == INT && b == INT ? INT : REAL);
		// Scaling works with the number on either side for '*', but '/' below takes it only as the
		// divisor, so a duration divided by a duration has no type.
		if ((a == DURATION || a == BYTES) && is_num(b))
			return (a);
		if (is_num(a) && (b == DURATION || b == BYTES))
			return (b);
		return (NULL);
	case '/':
		if (is_num(a) && is_num(b))
			return (a == INT && b == INT ? INT : REAL);
		if ((a == DURATION || a == BYTES) && is_num(b))
			return (a);
		return (NULL);
	case '%':
		if (a == INT && b == INT)
			return (INT);
		return (NULL);
	default:
		QWRONG("arithmetic operator");
	}
}

/* Folds constant operands; false after an error. */
static int
fold(struct qcc *tl, struct expr *e)
{
	const struct expr *a = e->e[0], *b = e->e[1];
	double r;

	// Tested before the operands are known to be both constant, so x / 0 is refused even when x is
	// a variable.
	if ((e->tok == '/' || e->tok == '%') && b->constant && b->num == 0) {
		QSB_cat(tl->sb, "Constant division by zero\n");
		qcc_ErrWhere2(tl, e->t1, e->t2);
		return (0);
	}
	// Not an error: the operation is left to run time and the node stays non-constant.
	if (!a->constant || !b->constant)
		return (1);
	switch (e->tok) {
	case '+': r = a->num + b->num; break;
	case '-': r = a->num - b->num; break;
	case '*': r = a->num * b->num; break;
	case '/':
		r = a->num / b->num;
		// Drops the fraction as integer division in C does: 7 / 2 gives 3 and -7 / 2 gives -3,
		// while 7 / 2.0 has type REAL and stays 3.5.
		if (e->fmt == INT || e->fmt == BYTES)
			r = trunc(r);
		break;
	// fmod takes the sign of the left operand, like '%' in C: -7 % 3 is -1.
	case '%': r = fmod(a->num, b->num); break;
	default: QWRONG("arithmetic operator");
	}
	if ((e->fmt == INT || e->fmt == BYTES) && !(fabs(r) < 0x1p63)) {
		QSB_printf(tl->sb, "Constant %s overflow\n", e->fmt->name);
		qcc_ErrWhere2(tl, e->t1, e->t2);
		return (0);
	}
	e->constant = 1;
	e->num = r;
	return (1);
}

static void
arith_error(struct qcc *tl, unsigned op, const struct expr *a,
    const struct expr *b)
{
	QSB_printf(tl->sb, "Operator %c not possible on types %s and %s\n",
	    (char)op, a->fmt->name, b->fmt->name);
	qcc_ErrWhere2(tl, a->t1, b->t2);
}

static void
mul(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct expr *a, *b;
	unsigned op;
	qcc_type_t rt;

	unary_minus(tl, e, fmt);
	// Each result becomes the left operand of the next round, so operators group to the left: 7 /
	// 2 * 2 folds to 3 first and then to 6.
	while (!tl->err && (tl->t->tok == '*' || tl->t->tok == '/' ||
	    tl->t->tok == '%')) {
		op = tl->t->tok;
		a = *e;
		qcc_NextToken(tl);
		if (tl->err)
			return;
		unary_minus(tl, &b, fmt);
		if (tl->err)
			return;
		rt = arith_type(op, a->fmt, b->fmt);
		if (rt == NULL) {
			arith_error(tl, op, a, b);
			return;
		}
		*e = qcc_NewExpr(tl, EO_ARITH, rt, a->t1, b->t2);
		(*e)->tok = op;
		(*e)->e[0] = a;
		(*e)->e[1] = b;
		if (!fold(tl, *e))
			return;
	}
}

/* Appends a to a concatenation, flattening nested ones. */
static void
concat_add(struct qcc *tl, struct expr *c, struct expr *a)
{
	// Copying the parts over keeps a join one level deep, however it was grouped in the source, so
	// "a" + ("b" + "c") ends up as one node with three arguments.
	if (a->op == EO_CONCAT) {
		for (unsigned u = 0; u < a->nargs; u++)
			qcc_ExprAddArg(tl, c, a->args[u]);
		return;
	}
	if (!is_stringish(a->fmt))
		a = wrap(tl, EO_TOSTRING, STRING, a);
	qcc_ExprAddArg(tl, c, a);
}

static void
add(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct expr *a, *b, *c;
	unsigned op;
	qcc_type_t rt;

	mul(tl, e, fmt);
	while (!tl->err && (tl->t->tok == '+' || tl->t->tok == '-')) {
		op = tl->t->tok;
		a = *e;
		qcc_NextToken(tl);
		if (tl->err)
			return;
		mul(tl, &b, fmt);
		if (tl->err)
			return;
		// Arithmetic is tried before joining, and strictly from left to right. In 1 + 2 + "a" the
		// numbers are added first, giving the parts 3 and "a"; in "a" + 1 + 2 the left side is
		// already a string, giving "a", 1 and 2.
		rt = arith_type(op, a->fmt, b->fmt);
		if (rt != NULL) {
			*e = qcc_NewExpr(tl, EO_ARITH, rt, a->t1, b->t2);
			(*e)->tok = op;
			(*e)->e[0] = a;
			(*e)->e[1] = b;
			if (!fold(tl, *e))
				return;
			continue;
		}
		// Otherwise '+' joins strings: where one side is a string or
		// a string is wanted, and both sides have a string form.
		if (op == '+' && (is_stringish(a->fmt) ||
		    is_stringish(b->fmt) || a->op == EO_CONCAT ||
		    (fmt != NULL && (is_stringish(fmt) || fmt == BODY ||
		    fmt == HEADER))) && has_string_form(a->fmt) &&
		    has_string_form(b->fmt)) {
			c = qcc_NewExpr(tl, EO_CONCAT, STRING, a->t1, b->t2);
			concat_add(tl, c, a);
			concat_add(tl, c, b);
			*e = c;
			continue;
		}
		// Reached when one side is a string but the other has no string form; the message names
		// the side that cannot be converted.
		if (op == '+' && (is_stringish(a->fmt) || is_stringish(b->fmt))) {
			QSB_printf(tl->sb, "Cannot convert %s to STRING\n",
			    (has_string_form(a->fmt) ? b : a)->fmt->name);
			qcc_ErrWhere2(tl, a->t1, b->t2);
			return;
		}
		arith_error(tl, op, a, b);
		return;
	}
}

static int
is_cmp(unsigned tok)
{
	return (tok == T_EQ || tok == T_NEQ || tok == '<' || tok == T_LEQ ||
	    tok == '>' || tok == T_GEQ || tok == '~' || tok == T_NOMATCH);
}

// Has to cover each token that is_cmp accepts, since anything else is a fatal error here.
static const char *
tok_text(unsigned tok)
{
	switch (tok) {
	case T_EQ: return ("==");
	case T_NEQ: return ("!=");
	case T_LEQ: return ("<=");
	case T_GEQ: return (">=");
	case T_NOMATCH: return ("!~");
	case '<': return ("<");
	case '>': return (">");
	case '~': return ("~");
	default: QWRONG("comparison");
	}
}

// TIME is missing, though ord_type has it: times can be ordered but not tested for equality.
// Strings are the opposite case.
static int
eq_type(qcc_type_t t)
{
	return (t == STRING || t == STRANDS || t == INT || t == REAL ||
	    t == DURATION || t == BYTES || t == BOOL || t == IP ||
	    t == BACKEND);
}

static int
ord_type(qcc_type_t t)
{
	return (t == INT || t == REAL || t == DURATION || t == BYTES ||
	    t == TIME);
}

static void
match(struct qcc *tl, struct expr **e, unsigned op)
{
	struct expr *a = *e, *b;
	struct symbol *acl;
	const struct token *t0;
	struct qsb *sb;

	qcc_NextToken(tl);
	if (tl->err)
		return;
	t0 = tl->t;
	// An address followed by a name is an ACL test, and the ACL may be declared later. An address
	// followed by a string literal goes on below and is matched as text.
	if (a->fmt == IP && t0->tok == ID) {
		acl = qcc_HandleRef(tl, ACL);
		if (acl == NULL)
			return;
		b = qcc_NewExpr(tl, EO_SYM, ACL, t0, t0);
		b->sym = acl;
		*e = qcc_NewExpr(tl, EO_ACLMATCH, BOOL, a->t1, t0);
		(*e)->e[0] = a;
		(*e)->e[1] = b;
		(*e)->tok = op;
		(*e)->neg = op == T_NOMATCH;
		// Returns without the qcc_NextToken that the regex branch needs, because qcc_HandleRef has
		// already moved past the name.
		return;
	} else {
		if (t0->tok != CSTR) {
			QSB_printf(tl->sb, "Expected a regular expression "
			    "(a string literal) after '%s'%s\n", tok_text(op),
			    a->fmt == IP ? " or an ACL name" : "");
			qcc_ErrWhere(tl, t0);
			return;
		}
		if (!to_fmt(tl, &a, STRING))
			return;
		sb = QSB_new_auto();
		QMISSING_NN(sb);
		qcc_regexp(tl, sb);
		if (tl->err) {
			QSB_destroy(&sb);
			return;
		}
		QCHECK(QSB_finish(sb) == 0);
		b = qcc_NewExpr(tl, EO_REGEX, REGEX, t0, tl->t);
		b->cname = TlDup(tl, QSB_data(sb));
		QSB_destroy(&sb);
		// The pattern is the strings from t0 to the current token.
		sb = QSB_new_auto();
		QMISSING_NN(sb);
		for (const struct token *t = t0; ; t = QTAILQ_NEXT(t, list)) {
			if (t->tok == CSTR)
				QSB_cat(sb, t->dec);
			// Tested after the append, so that the last string is included. The strings "ab" and
			// "cd" give "abcd", and tokens between them that are not strings are skipped.
			if (t == tl->t)
				break;
		}
		QCHECK(QSB_finish(sb) == 0);
		b->str = TlDup(tl, QSB_data(sb));
		QSB_destroy(&sb);
		*e = qcc_NewExpr(tl, EO_MATCH, BOOL, a->t1, tl->t);
	}
	qcc_NextToken(tl);
	(*e)->e[0] = a;
	(*e)->e[1] = b;
	(*e)->tok = op;
	(*e)->neg = op == T_NOMATCH;
}

static void
compare(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct expr *a, *b;
	unsigned op;
	const struct token *top;
	qcc_type_t hint;

	add(tl, e, fmt);
	if (tl->err || !is_cmp(tl->t->tok))
		return;
	top = tl->t;
	op = top->tok;
	a = *e;
	if (op == '~' || op == T_NOMATCH) {
		match(tl, e, op);
	} else {
		qcc_NextToken(tl);
		if (tl->err)
			return;
		// A handle on the left lets the right name one declared later.
		hint = a->fmt->global_pfx != NULL ? a->fmt : NULL;
		// With STRING as the hint, add() joins the right side's parts even if none of them is a
		// string, as it would on the left of a string context.
		if (hint == NULL && (is_stringish(a->fmt) || a->fmt == HEADER))
			hint = STRING;
		add(tl, &b, hint);
		if (tl->err)
			return;
		// Strings and headers compare with anything that has a
		// string form.
		if ((op == T_EQ || op == T_NEQ) &&
		    (is_stringish(a->fmt) || a->fmt == HEADER ||
		    is_stringish(b->fmt) || b->fmt == HEADER) &&
		    has_string_form(a->fmt) && has_string_form(b->fmt)) {
			if (!to_fmt(tl, &a, STRING) || !to_fmt(tl, &b, STRING))
				return;
		} else if (is_num(a->fmt) && is_num(b->fmt)) {
			// Only a mixed pair is converted: in 1 < 1.5 the 1 becomes REAL, while two INTs are
			// compared as INT.
			if (a->fmt != b->fmt) {
				if (!to_fmt(tl, &a, REAL) ||
				    !to_fmt(tl, &b, REAL))
					return;
			}
		}
		// A STRING and a STRANDS may still meet here, as to_fmt passes either one unchanged, so
		// that pair is let through.
		if (a->fmt != b->fmt && !(is_stringish(a->fmt) &&
		    is_stringish(b->fmt))) {
			QSB_printf(tl->sb, "Comparison of different types: "
			    "%s '%s' %s\n", a->fmt->name, tok_text(op),
			    b->fmt->name);
			qcc_ErrWhere2(tl, a->t1, b->t2);
			return;
		}
		if ((op == T_EQ || op == T_NEQ) ? !eq_type(a->fmt) :
		    !ord_type(a->fmt)) {
			QSB_printf(tl->sb, "Operator %s not possible on type "
			    "%s\n", tok_text(op), a->fmt->name);
			qcc_ErrWhere2(tl, a->t1, b->t2);
			return;
		}
		*e = qcc_NewExpr(tl, EO_CMP, BOOL, a->t1, b->t2);
		(*e)->tok = op;
		(*e)->e[0] = a;
		(*e)->e[1] = b;
	}
	if (tl->err)
		return;
	// There is no loop at this level, so a second comparison operator would otherwise be left for
	// the caller to stumble over. A comparison in parentheses has ended at its ')' and can be an
	// operand: (a == b) == c gets past this test.
	if (is_cmp(tl->t->tok)) {
		QSB_cat(tl->sb, "Comparisons cannot be chained; use "
		    "parentheses and '&&'\n");
		qcc_ErrWhere(tl, tl->t);
	}
}

static void
expr_not(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct token *t0 = tl->t;
	struct expr *e0;
	qcc_nest nest(tl);

	if (!nest.ok)
		return;
	if (t0->tok != '!') {
		compare(tl, e, fmt);
		return;
	}
	qcc_NextToken(tl);
	if (tl->err)
		return;
	// The operand is a whole comparison, so '!' binds looser than in C: !a == b means !(a == b).
	expr_not(tl, &e0, BOOL);
	if (tl->err || !to_fmt(tl, &e0, BOOL))
		return;
	*e = qcc_NewExpr(tl, EO_NOT, BOOL, t0, e0->t2);
	(*e)->e[0] = e0;
}

static void
expr_and(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct expr *a, *b;

	expr_not(tl, e, fmt);
	while (!tl->err && tl->t->tok == T_CAND) {
		a = *e;
		// Converted only once an '&&' has been seen, so a lone operand keeps its own type;
		// otherwise a plain string expression would come out as BOOL. In later rounds the left
		// side is already BOOL and is not wrapped again.
		if (!to_fmt(tl, &a, BOOL))
			return;
		qcc_NextToken(tl);
		if (tl->err)
			return;
		expr_not(tl, &b, BOOL);
		if (tl->err || !to_fmt(tl, &b, BOOL))
			return;
		*e = qcc_NewExpr(tl, EO_AND, BOOL, a->t1, b->t2);
		(*e)->e[0] = a;
		(*e)->e[1] = b;
	}
}

static void
expr_or(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	struct expr *a, *b;

	expr_and(tl, e, fmt);
	// The right side is a full expr_and, so a || b && c is a || (b && c), and repeated '||' groups
	// to the left.
	while (!tl->err && tl->t->tok == T_COR) {
		a = *e;
		if (!to_fmt(tl, &a, BOOL))
			return;
		qcc_NextToken(tl);
		if (tl->err)
			return;
		expr_and(tl, &b, BOOL);
		if (tl->err || !to_fmt(tl, &b, BOOL))
			return;
		*e = qcc_NewExpr(tl, EO_OR, BOOL, a->t1, b->t2);
		(*e)->e[0] = a;
		(*e)->e[1] = b;
	}
}

// On success the current token is the first one after the expression. After an error *e is null,
// so callers have to test tl->err before they use it.
void
qcc_Expr(struct qcc *tl, struct expr **e, qcc_type_t fmt)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(e);
	*e = NULL;
	expr_or(tl, e, fmt);
	if (tl->err) {
		*e = NULL;
		return;
	}
	QCHECK_OBJ_NN(*e, QCC_EXPR_MAGIC);
	// The levels below may return another type than the hint asked for; this is where fmt is
	// enforced for the whole expression.
	if (!to_fmt(tl, e, fmt))
		*e = NULL;
}
