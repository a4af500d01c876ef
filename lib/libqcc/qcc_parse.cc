/* The parser: the version line, top-level declarations, subroutines and
 * their statements. Names of backends, probes, ACLs and subs may be used
 * before they are declared; the checks after parsing settle them. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qcc_tree.h"

/* The method bits and the returns each allows, by return code. */
#define R(x)	(1U << (x))
// Each code is both an index into qcc_return_names and the bit that R() sets in a method's
// returns, so the two orders must match and a new code needs a place in both. The codes run from
// 1, RET_ABANDON, to 15, RET_QCL; 0 is left free to mean that no action was found.
enum {
	RET_ABANDON = 1, RET_DELIVER, RET_ERROR, RET_FAIL, RET_FETCH,
	RET_HASH, RET_LOOKUP, RET_OK, RET_PASS, RET_PIPE, RET_PURGE,
	RET_RESTART, RET_RETRY, RET_SYNTH, RET_QCL,
};

// Each row gives a name, the method's own bit and the set of returns it allows, as R() bits. For
// qcl_hash 0x0090 is bits 4 and 7, so it allows fail and lookup. The method bits together make
// 0x7ffe, the value that stands for every method in the masks below; a new row would change that
// sum.
const struct qcc_method_def qcc_methods[] = {
	{ "qcl_recv", 0x0002, 0xde50 },
	{ "qcl_pipe", 0x0004, 0x4410 },
	{ "qcl_pass", 0x0008, 0x5030 },
	{ "qcl_hash", 0x0010, 0x0090 },
	{ "qcl_purge", 0x0020, 0x5010 },
	{ "qcl_miss", 0x0040, 0x5230 },
	{ "qcl_hit", 0x0080, 0x5214 },
	{ "qcl_deliver", 0x0100, 0x5014 },
	{ "qcl_synth", 0x0200, 0x1014 },
	{ "qcl_backend_fetch", 0x0400, 0x003a },
	{ "qcl_backend_response", 0x0800, 0x221e },
	{ "qcl_backend_error", 0x1000, 0x2016 },
	{ "qcl_init", 0x2000, 0x0110 },
	{ "qcl_fini", 0x4000, 0x0100 },
};
const unsigned qcc_nmethods = sizeof qcc_methods / sizeof qcc_methods[0];

// Entry 0 is null because no return has code 0, so loops over the names start at 1.
const char * const qcc_return_names[16] = {
	NULL, "abandon", "deliver", "error", "fail", "fetch", "hash",
	"lookup", "ok", "pass", "pipe", "purge", "restart", "retry", "synth",
	"qcl",
};

// Matches one whole method bit. A mask of several bits, or 0, equals no row and gives null.
const struct qcc_method_def *
qcc_MethodByBit(unsigned bit)
{
	for (unsigned u = 0; u < qcc_nmethods; u++)
		if (qcc_methods[u].bit == bit)
			return (&qcc_methods[u]);
	return (NULL);
}

// Gives 0 for a token that names no action; stmt_return turns that into its error message.
unsigned
qcc_ReturnCode(const struct token *t)
{
	for (unsigned u = 1; u < 16; u++)
		if (qcc_IdIs(t, qcc_return_names[u]))
			return (u);
	return (0);
}

/* The methods in which return code r is allowed. */
static unsigned
return_mask(unsigned r)
{
	// Turns the table round, from returns by method to methods by return. For RET_LOOKUP, code 7,
	// R() is 0x80; only qcl_hash has that bit in its returns, so the result is 0x0010.
	unsigned m = 0;

	for (unsigned u = 0; u < qcc_nmethods; u++)
		if (qcc_methods[u].returns & R(r))
			m |= qcc_methods[u].bit;
	return (m);
}

/*--------------------------------------------------------------------*/

struct qcc_front *
qcc_Front(struct qcc *tl)
{
	struct qcc_front *fe;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	// The state is made on the first call and the same one is handed out afterwards, so any
	// function here may ask for it without caring who came first.
	if (tl->fe != NULL)
		return (tl->fe);
	fe = (struct qcc_front *)TlAlloc(tl, sizeof *fe);
	fe->magic = QCC_FRONT_MAGIC;
	// While a list is empty its tail points at the head pointer itself, so the first append fills
	// the head and needs no special case.
	fe->ptail = &fe->procs;
	fe->btail = &fe->backends;
	fe->prtail = &fe->probes;
	fe->atail = &fe->acls;
	tl->fe = fe;
	return (fe);
}

// Counts one level deeper and sets ok while the depth is within QCC_NEST_MAX. It cannot stop the
// caller, which must test ok before it parses on, as qcc_Compound does. With an error already
// pending it adds no second message.
qcc_nest::qcc_nest(struct qcc *tl)
{
	fe = qcc_Front(tl);
	ok = ++fe->depth <= QCC_NEST_MAX;
	if (!ok && !tl->err) {
		QSB_printf(tl->sb, "Nested more than %d levels deep\n",
		    QCC_NEST_MAX);
		qcc_ErrWhere(tl, tl->t);
	}
}

// To be called once a warning's text is complete: the present length of the message buffer is kept
// as the end of the warnings, so whatever is added later lies beyond warn_end.
void
qcc_WarnDone(struct qcc *tl)
{
	struct qcc_front *fe = qcc_Front(tl);

	fe->nwarn++;
	fe->warn_end = (size_t)QSB_len(tl->sb);
}

// Notes for the sub being parsed that tokens t1 to t2 are allowed only in the methods of mask,
// with the message to give otherwise. Nothing is judged here, because a custom sub does not yet
// know which methods will call it. A null t2 means the use is the single token t1.
void
qcc_AddUse(struct qcc *tl, const struct token *t1, const struct token *t2,
    unsigned mask, const char *fmt, ...)
{
	struct proc *p = qcc_Front(tl)->proc;
	struct procuse *pu;
	struct qsb *sb;
	va_list ap;

	// Outside a sub body there is no proc to charge the use to, so it is dropped.
	if (p == NULL)
		return;
	pu = (struct procuse *)TlAlloc(tl, sizeof *pu);
	pu->t1 = t1;
	pu->t2 = t2 != NULL ? t2 : t1;
	pu->mask = mask;
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	va_start(ap, fmt);
	QSB_vprintf(sb, fmt, ap);
	va_end(ap);
	QCHECK(QSB_finish(sb) == 0);
	// The text is formatted now and copied into the instance's memory, so the record does not
	// depend on the temporary buffer or on the caller's arguments.
	pu->what = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
	*p->utail = pu;
	// Appending at the tail keeps the uses in source order.
	p->utail = &pu->next;
}

// Records one call from the sub being parsed to sym. Repeated calls to the same sub each get a
// record with their own token.
void
qcc_AddCall(struct qcc *tl, struct symbol *sym, const struct token *t)
{
	struct proc *p = qcc_Front(tl)->proc;
	struct proccall *pc;

	if (p == NULL)
		return;
	pc = (struct proccall *)TlAlloc(tl, sizeof *pc);
	pc->sym = sym;
	pc->t = t;
	*p->ctail = pc;
	p->ctail = &pc->next;
}

// Resolves a name that may be declared further down: the symbol is created when it is not there
// yet and the mention counts as a reference. Returns null when the token is no name or the lookup
// failed.
struct symbol *
qcc_HandleRef(struct qcc *tl, qcc_type_t fmt)
{
	struct symbol *sym;
	const struct kind *kind;

	kind = QCC_HandleKind(fmt);
	QCHECK(kind != SYM_NONE);
	if (qcc_Expect(tl, ID))
		return (NULL);
	sym = QCC_SymbolGet(tl, SYM_MAIN, kind, SYMTAB_CREATE, XREF_REF);
	if (sym == NULL || tl->err)
		return (NULL);
	// A null lname means the symbol has not been made global yet; the first mention does it and
	// later ones leave it alone.
	if (sym->lname == NULL)
		QCC_GlobalSymbol(sym, fmt);
	return (sym);
}

static struct stmt *
new_stmt(struct qcc *tl, enum qcc_sop op, const struct token *t)
{
	struct stmt *st;

	st = (struct stmt *)TlAlloc(tl, sizeof *st);
	st->magic = QCC_STMT_MAGIC;
	st->op = op;
	st->t = t;
	return (st);
}

/* The token before the current one: the last of what was just parsed. */
static const struct token *
prev_token(const struct qcc *tl)
{
	const struct token *t = QTAILQ_PREV(tl->t, tokenhead, list);

	// At the head of the token list nothing comes before, so the current token stands in.
	return (t != NULL ? t : tl->t);
}

static struct symbol *
action_sym(struct qcc *tl, const char *name)
{
	// 40 and 41 are the language versions times ten, as in tl->syntax, so the search covers both
	// versions.
	return (qcc_SymFind(tl, SYM_MAIN, name, SYM_ACTION, 40, 41));
}

/*--------------------------------------------------------------------
 * Statements.
 */

typedef void stmt_f(struct qcc *, const struct token *, struct stmt **);

static void
var_what(struct qsb *sb, const struct symbol *sym)
{
	QSB_putc(sb, '\'');
	QCC_SymName(sb, sym);
	QSB_putc(sb, '\'');
}

// Gives the symbol's printed name as a string in the instance's memory, for messages formatted
// with %s.
static const char *
sym_str(struct qcc *tl, const struct symbol *sym)
{
	struct qsb *sb;
	const char *p;

	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QCC_SymName(sb, sym);
	QCHECK(QSB_finish(sb) == 0);
	p = TlDup(tl, QSB_data(sb));
	QSB_destroy(&sb);
	return (p);
}

/* A variable to change, named at the current token. */
static struct symbol *
target(struct qcc *tl, const char *verb, unsigned mask_of_sym)
{
	struct symbol *sym;
	const struct token *t0 = tl->t;

	(void)mask_of_sym;
	if (qcc_Expect(tl, ID))
		return (NULL);
	sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_VAR, SYMTAB_EXISTING,
	    XREF_NONE);
	if (sym == NULL || tl->err)
		return (NULL);
	(void)verb;
	(void)t0;
	return (sym);
}

// Checks the variable, then the operator, then the type, and only then parses the value, so that a
// message points at the first thing that is wrong. The value is parsed against the variable's
// type, which is why the name must be resolved first.
static void
stmt_set(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	struct symbol *sym;
	const struct token *t0 = tl->t;
	struct stmt *st;
	qcc_type_t fmt;
	unsigned op;

	sym = target(tl, "set", 0);
	if (sym == NULL)
		return;
	// w_methods is the set of methods in which the variable may be set. Zero means nowhere and is
	// an error at once; any other value becomes a use, to be held against the methods the sub runs
	// in.
	if (sym->w_methods == 0) {
		QSB_cat(tl->sb, "Variable ");
		var_what(tl->sb, sym);
		QSB_cat(tl->sb, " is read only.\n");
		qcc_ErrWhere(tl, t0);
		return;
	}
	qcc_AddUse(tl, t0, t0, sym->w_methods, "'%s' cannot be set",
	    sym_str(tl, sym));
	op = tl->t->tok;
	if (op != '=' && op != T_INCR) {
		QSB_cat(tl->sb, "Expected '=' or '+=' got ");
		qcc_ErrToken(tl, tl->t);
		QSB_cat(tl->sb, "\n");
		qcc_ErrWhere(tl, tl->t);
		return;
	}
	// A header takes its value from a string expression, so from here on it follows the STRING
	// rules, += included.
	fmt = sym->type;
	if (fmt == HEADER)
		fmt = STRING;
	if (op == T_INCR && !(fmt == STRING || fmt == BODY ||
	    fmt == INT || fmt == REAL || fmt == DURATION || fmt == BYTES)) {
		QSB_printf(tl->sb, "Operator += not possible on type %s\n",
		    sym->type->name);
		qcc_ErrWhere(tl, tl->t);
		return;
	}
	if (op == T_INCR && fmt != BODY) {
		// Adding reads the variable first.
		if (sym->r_methods == 0) {
			QSB_cat(tl->sb, "Variable ");
			var_what(tl->sb, sym);
			QSB_cat(tl->sb, " cannot be read.\n");
			qcc_ErrWhere(tl, t0);
			return;
		}
		// A += thus leaves two uses on the same token, one for setting and one for reading, and a
		// method must allow both.
		qcc_AddUse(tl, t0, t0, sym->r_methods, "'%s' cannot be read",
		    sym_str(tl, sym));
	}
	qcc_NextToken(tl);
	if (tl->err)
		return;
	st = new_stmt(tl, SO_SET, tk);
	st->sym = sym;
	st->tok = op;
	qcc_Expr(tl, &st->e, fmt);
	if (tl->err)
		return;
	qcc_ExpectSkip(tl, ';');
	*ps = st;
}

/* "<family>.http" alone, the whole header set: its row is no variable of
 * its own but carries the set's unset text. Null for any other name. */
static struct symbol *
whole_set(struct qcc *tl)
{
	struct token *t0 = tl->t;
	const struct token *t1;
	struct symbol *sym;

	// Six bytes is the shortest match, one byte of family and ".http". The length is tested first
	// because the comparison reads the five bytes before the token's end.
	if (t0->tok != ID || t0->e - t0->b < 6 ||
	    memcmp(t0->e - 5, ".http", 5))
		return (NULL);
	// Only a name directly followed by ';' can mean the whole set.
	t1 = QTAILQ_NEXT(t0, list);
	if (t1 == NULL || t1->tok != ';')
		return (NULL);
	sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_EXISTING,
	    XREF_NONE);
	if (sym == NULL || tl->err)
		return (NULL);
	if (sym->wildcard == NULL) {
		// Something else of that name: the usual lookup says what.
		tl->t = t0;
		return (NULL);
	}
	return (sym);
}

static void
stmt_unset(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	struct symbol *sym;
	const struct token *t0 = tl->t;
	struct stmt *st;

	// The whole header set is tried first, since its name is no variable and target() would refuse
	// it. When whole_set gave null because of an error, the second lookup is skipped and that
	// error stands.
	sym = whole_set(tl);
	if (sym == NULL && !tl->err)
		sym = target(tl, "unset", 0);
	if (sym == NULL)
		return;
	if (sym->u_methods == 0) {
		QSB_cat(tl->sb, "Variable ");
		var_what(tl->sb, sym);
		QSB_cat(tl->sb, " cannot be unset.\n");
		qcc_ErrWhere(tl, t0);
		return;
	}
	qcc_AddUse(tl, t0, t0, sym->u_methods, "'%s' cannot be unset",
	    sym_str(tl, sym));
	st = new_stmt(tl, SO_UNSET, tk);
	st->sym = sym;
	qcc_ExpectSkip(tl, ';');
	*ps = st;
}

static void
stmt_call(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	struct symbol *sym;
	const struct token *t0 = tl->t;
	struct stmt *st;

	sym = qcc_HandleRef(tl, SUB);
	if (sym == NULL)
		return;
	// The call is recorded besides the statement, so the calls between subs can be followed
	// without walking the statement trees.
	qcc_AddCall(tl, sym, t0);
	st = new_stmt(tl, SO_CALL, tk);
	st->sym = sym;
	qcc_ExpectSkip(tl, ';');
	*ps = st;
}

/* "(status[, reason])" of synth and error. */
static void
status_args(struct qcc *tl, struct stmt *st)
{
	// The status goes into e and the reason, if a comma follows, into e2.
	qcc_ExpectSkip(tl, '(');
	if (tl->err)
		return;
	qcc_Expr(tl, &st->e, INT);
	if (tl->err)
		return;
	if (tl->t->tok == ',') {
		qcc_NextToken(tl);
		if (tl->err)
			return;
		qcc_Expr(tl, &st->e2, STRING);
		if (tl->err)
			return;
	}
	qcc_ExpectSkip(tl, ')');
}

static void
stmt_return(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	struct stmt *st;
	const struct token *tr;
	struct proc *p = qcc_Front(tl)->proc;
	unsigned r, mask;

	st = new_stmt(tl, SO_RETURN, tk);
	// A bare return hands control back to the calling sub, and a method has no such caller.
	// p->method is set before the body is parsed, so the test works from the first statement on.
	if (tl->t->tok == ';') {
		if (p != NULL && p->method != 0) {
			QSB_cat(tl->sb, "A method must return an action: "
			    "'return;' is only for custom subs\n");
			qcc_ErrWhere(tl, tk);
			return;
		}
		qcc_NextToken(tl);
		*ps = st;
		return;
	}
	qcc_ExpectSkip(tl, '(');
	if (tl->err)
		return;
	tr = tl->t;
	r = qcc_ReturnCode(tr);
	if (r == 0) {
		QSB_cat(tl->sb, "Expected return action name.\n");
		qcc_ErrWhere(tl, tr);
		return;
	}
	qcc_NextToken(tl);
	if (tl->err)
		return;
	st->ret = r;
	mask = return_mask(r);
	switch (r) {
	case RET_SYNTH:
	case RET_ERROR:
		status_args(tl, st);
		break;
	// Plain "pass" keeps the full mask. With a duration, as in return(pass(10s)), the mask for
	// pass is 0x08c2 (recv, miss, hit and backend_response) and the step below cuts it to 0x0800,
	// backend_response.
	case RET_PASS:
		if (tl->t->tok != '(')
			break;
		qcc_NextToken(tl);
		if (tl->err)
			return;
		qcc_Expr(tl, &st->e2, DURATION);
		qcc_ExpectSkip(tl, ')');
		// Only a fetch can remember the pass.
		mask &= 0x800;
		break;
	case RET_QCL:
		qcc_ExpectSkip(tl, '(');
		if (tl->err)
			return;
		if (qcc_Expect(tl, ID))
			return;
		// The label must already exist; qcc_Label declares it before the program is parsed.
		st->sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_QCL,
		    SYMTAB_EXISTING, XREF_REF);
		if (tl->err)
			return;
		qcc_ExpectSkip(tl, ')');
		break;
	default:
		break;
	}
	if (tl->err)
		return;
	// This has to come before the closing parenthesis is skipped: the current token is then that
	// ')' and the one before it ends the action. In return(synth(404)) the use covers
	// "synth(404)".
	qcc_AddUse(tl, tr, prev_token(tl), mask, "return(%s) is not allowed",
	    qcc_return_names[r]);
	qcc_ExpectSkip(tl, ')');
	qcc_ExpectSkip(tl, ';');
	if (tl->err)
		return;
	*ps = st;
}

/* new, synthetic, hash_data, ban: the use is allowed by the action's mask. */
static void
action_use(struct qcc *tl, const struct token *tk, const struct symbol *sym)
{
	// A token is a stretch of the source without a terminating NUL, so its length is passed along.
	qcc_AddUse(tl, tk, tk, sym->action_mask, "'%.*s' cannot be used",
	    (int)(tk->e - tk->b), tk->b);
}

// Parses "(E);" for the actions with one argument. The statement reaches *ps only when all of it
// was read without error.
static void
stmt_arg1(struct qcc *tl, const struct token *tk, struct stmt **ps,
    enum qcc_sop op, qcc_type_t fmt)
{
	struct stmt *st;

	st = new_stmt(tl, op, tk);
	qcc_ExpectSkip(tl, '(');
	if (tl->err)
		return;
	qcc_Expr(tl, &st->e, fmt);
	if (tl->err)
		return;
	qcc_ExpectSkip(tl, ')');
	qcc_ExpectSkip(tl, ';');
	if (!tl->err)
		*ps = st;
}

static void
stmt_synthetic(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	stmt_arg1(tl, tk, ps, SO_SYNTHETIC, BODY);
}

static void
stmt_hash_data(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	stmt_arg1(tl, tk, ps, SO_HASHDATA, STRING);
}

static void
stmt_ban(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	stmt_arg1(tl, tk, ps, SO_BAN, STRING);
}

static void
stmt_new(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	struct stmt *st;
	// The tokens of "new inst = mod.obj(...)" are looked at ahead, because the action below
	// consumes them and the names are still needed after it.
	struct token *t_inst = tl->t, *t_obj = NULL, *t;
	struct symbol *inst, *obj, *sym;
	struct expr *ctor;
	size_t fb0;

	// The object's name, for the instance's methods.
	t = qcc_PeekTokenFrom(tl, t_inst);
	if (t != NULL && t->tok == '=')
		t_obj = qcc_PeekTokenFrom(tl, t);
	sym = action_sym(tl, "new");
	QCHECK_NN(sym);
	QCHECK_NN(sym->action);
	// The action writes the constructor call into tl->fb behind what is there already. The length
	// taken now marks where the new text begins, so only that part is copied into the expression.
	fb0 = (size_t)QSB_len(tl->fb);
	sym->action(tl, (struct token *)(uintptr_t)tk, sym);
	if (tl->err)
		return;
	// The constructor call the action wrote, for the code emitter.
	QCHECK(QSB_finish(tl->fb) == 0);
	ctor = qcc_NewExpr(tl, EO_CALL, VOID, tk, tk);
	ctor->cexpr = TlDup(tl, QSB_data(tl->fb) + fb0);
	inst = NULL;
	if (t_inst->tok == ID)
		inst = qcc_SymFind(tl, SYM_MAIN, TlDupTok(tl, t_inst),
		    SYM_INSTANCE, tl->syntax, tl->syntax);
	if (inst != NULL && t_obj != NULL && t_obj->tok == ID) {
		// QCC_SymbolGet reads the name at the current token, so tl->t is moved back to the
		// object's name for one lookup and then restored to where the statement ended. A name that
		// is not found leaves objsym as it is, without an error.
		t = tl->t;
		tl->t = t_obj;
		obj = QCC_SymbolGet(tl, SYM_MAIN, SYM_OBJECT, SYMTAB_NOERR,
		    XREF_NONE);
		tl->t = t;
		if (obj != NULL)
			inst->objsym = obj;
	}
	st = new_stmt(tl, SO_NEW, tk);
	st->sym = inst;
	st->e = ctor;
	*ps = st;
}

// Calls a function as a statement, which is allowed only for VOID because a value would be lost.
// The finished expression is handed back through last_expr, where stmt_name picks it up.
void
qcc_Act_Call(struct qcc *tl, struct token *t, struct symbol *sym)
{
	struct expr *e = NULL;

	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	if (sym->type != VOID) {
		QSB_cat(tl->sb, "Function '");
		QCC_SymName(tl->sb, sym);
		QSB_printf(tl->sb, "' returns %s: use its value or assign "
		    "it; it cannot stand as a statement.\n", sym->type->name);
		qcc_ErrWhere(tl, t);
		return;
	}
	// The function's name token is offered through the shared state only while eval runs, and is
	// taken away again even when eval failed.
	qcc_Front(tl)->t_name = t;
	sym->eval(tl, &e, VOID, sym);
	qcc_Front(tl)->t_name = NULL;
	if (tl->err)
		return;
	qcc_Front(tl)->last_expr = e;
}

void
qcc_Act_Obj(struct qcc *tl, struct token *t, struct symbol *sym)
{
	struct expr *e = NULL;

	(void)sym;
	// Goes back to the first token of the statement and parses it all as an expression of any
	// type; only the result shows whether it was VOID.
	tl->t = t;
	qcc_Expr(tl, &e, NULL);
	if (tl->err)
		return;
	if (e->fmt != VOID) {
		QSB_printf(tl->sb, "This call returns %s: use its value or "
		    "assign it; it cannot stand as a statement.\n",
		    e->fmt->name);
		qcc_ErrWhere2(tl, e->t1, e->t2);
		return;
	}
	qcc_Front(tl)->last_expr = e;
}

/* A statement that begins with a name: an action, a call, or a method of
 * an instance. */
static void
stmt_name(struct qcc *tl, struct stmt **ps)
{
	struct token *t0 = tl->t;
	struct symbol *sym;
	struct stmt *st;

	// The first two lookups are quiet, since a miss may still turn out to be an instance's method.
	// When both fail, the lookup is repeated with errors on, just to get its message; the check
	// after it holds that there is one.
	sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL_NOERR,
	    XREF_NONE);
	if (tl->err)
		return;
	if (sym == NULL && memchr(t0->b, '.', (size_t)(t0->e - t0->b))) {
		// "inst.method(...)": the instance's own name.
		tl->t = t0;
		sym = qcc_InstancePrefix(tl);
		if (tl->err)
			return;
	}
	if (sym == NULL) {
		tl->t = t0;
		(void)QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_PARTIAL,
		    XREF_NONE);
		QCHECK(tl->err);
		return;
	}
	if (sym->kind == SYM_ACTION) {
		QCHECK_NN(sym->eval_priv);
		// 0x7ffe holds every method bit, so such an action can be used anywhere and needs no
		// record.
		if (sym->action_mask != 0x7ffe)
			action_use(tl, t0, sym);
		((stmt_f *)(uintptr_t)sym->eval_priv)(tl, t0, ps);
		return;
	}
	if (sym->kind == SYM_FUNC) {
		// The lookup above was made with XREF_NONE, so the reference is counted here, and the
		// first one's token is kept.
		sym->nref++;
		if (sym->ref_b == NULL)
			sym->ref_b = t0;
		// Cleared so that an expression left by an earlier statement cannot be taken for this
		// one's.
		qcc_Front(tl)->last_expr = NULL;
		qcc_Act_Call(tl, t0, sym);
	} else if (sym->kind == SYM_INSTANCE || tl->t->tok == '.') {
		// A method of an instance or of a value.
		qcc_Front(tl)->last_expr = NULL;
		qcc_Act_Obj(tl, t0, sym);
	} else {
		QSB_cat(tl->sb, "Symbol '");
		QCC_SymName(tl->sb, sym);
		QSB_printf(tl->sb, "' (%s) cannot start a statement.\n",
		    sym->kind->name);
		qcc_ErrWhere2(tl, t0, prev_token(tl));
		return;
	}
	if (tl->err)
		return;
	st = new_stmt(tl, SO_EXPR, t0);
	st->e = qcc_Front(tl)->last_expr;
	qcc_ExpectSkip(tl, ';');
	if (!tl->err)
		*ps = st;
}

/* "if (E) {...}" and its "elsif", "elseif", "else if" and "else" parts;
 * each further condition is an "if" in the "else" of the one before,
 * made in a loop, so a long chain costs no stack. */
static void
stmt_if(struct qcc *tl, const struct token *tk, struct stmt **ps)
{
	struct stmt *st, **tail;
	const struct token *t;

	while (1) {
		// The node is linked before its condition is parsed, and the next round's ps is this
		// node's orelse. "if (a) {} elsif (b) {} else {}" becomes an SO_IF for a whose orelse is
		// an SO_IF for b, whose orelse holds the statements of the last part.
		st = new_stmt(tl, SO_IF, tk);
		*ps = st;
		qcc_ExpectSkip(tl, '(');
		if (tl->err)
			return;
		qcc_Expr(tl, &st->e, BOOL);
		if (tl->err)
			return;
		qcc_ExpectSkip(tl, ')');
		if (tl->err)
			return;
		tail = &st->body;
		qcc_Compound(tl, &tail);
		if (tl->err)
			return;
		t = tl->t;
		ps = &st->orelse;
		if (qcc_IdIs(t, "elsif") || qcc_IdIs(t, "elseif")) {
			tk = t;
			qcc_NextToken(tl);
			if (tl->err)
				return;
			continue;
		}
		if (!qcc_IdIs(t, "else"))
			return;
		qcc_NextToken(tl);
		if (tl->err)
			return;
		// "else if" is two tokens. Both are consumed, so the next round starts at the parenthesis
		// just as after "elsif".
		if (qcc_IdIs(tl->t, "if")) {
			tk = tl->t;
			qcc_NextToken(tl);
			if (tl->err)
				return;
			continue;
		}
		tail = &st->orelse;
		qcc_Compound(tl, &tail);
		return;
	}
}

static void
stmt_inline_c(struct qcc *tl, struct stmt **ps)
{
	// The whole block of C is a single CSRC token; the statement refers to it and the parser steps
	// over it.
	if (!tl->allow_inline_c) {
		QSB_cat(tl->sb, "Inline-C not allowed (the allow_inline_c "
		    "feature is off)\n");
		qcc_ErrWhere(tl, tl->t);
		return;
	}
	*ps = new_stmt(tl, SO_INLINEC, tl->t);
	qcc_NextToken(tl);
}

/* "{ statement... }", statements appended at *tail. */
void
qcc_Compound(struct qcc *tl, struct stmt ***tail)
{
	// The caller's tail pointer is moved along with each statement, so a later call with the same
	// tail goes on where this one stopped. That is how several bodies of one method join into one
	// list.
	struct stmt *st;
	const struct token *t;
	qcc_nest nest(tl);

	if (!nest.ok)
		return;
	qcc_ExpectSkip(tl, '{');
	while (!tl->err) {
		st = NULL;
		t = tl->t;
		switch (t->tok) {
		case '}':
			qcc_NextToken(tl);
			return;
		// Stray semicolons are accepted and make no statement.
		case ';':
			qcc_NextToken(tl);
			continue;
		case CSRC:
			stmt_inline_c(tl, &st);
			break;
		case EOI:
			QSB_cat(tl->sb, "End of input while in compound "
			    "statement\n");
			qcc_ErrWhere(tl, t);
			return;
		case ID:
			if (qcc_IdIs(t, "if")) {
				qcc_NextToken(tl);
				if (!tl->err)
					stmt_if(tl, t, &st);
			} else {
				stmt_name(tl, &st);
			}
			break;
		default:
			QSB_cat(tl->sb, "Syntax error, expected a statement "
			    "got ");
			qcc_ErrToken(tl, t);
			QSB_cat(tl->sb, "\n");
			qcc_ErrWhere(tl, t);
			return;
		}
		// After an error the statement may be half built, so it is not linked.
		if (tl->err)
			return;
		if (st != NULL) {
			**tail = st;
			*tail = &st->next;
		}
	}
}

/*--------------------------------------------------------------------
 * Subroutines.
 */

static const struct qcc_method_def *
method_named(const struct token *t)
{
	for (unsigned u = 0; u < qcc_nmethods; u++)
		if (qcc_IdIs(t, qcc_methods[u].name))
			return (&qcc_methods[u]);
	return (NULL);
}

static void
parse_sub(struct qcc *tl)
{
	struct qcc_front *fe = qcc_Front(tl);
	const struct qcc_method_def *md;
	struct token *tn;
	struct symbol *sym;
	struct proc *p;

	qcc_NextToken(tl);
	if (tl->err)
		return;
	qcc_ExpectVid(tl, "subroutine");
	if (tl->err)
		return;
	tn = tl->t;
	md = method_named(tn);
	// Names with the qcl prefix are reserved for the methods in the table, so a misspelt method is
	// an error here rather than a custom sub that is never called. The length is tested before the
	// prefix is read.
	if (md == NULL && tn->e - tn->b >= 4 && qcc_Has_qcl_prefix(tn->b)) {
		QSB_cat(tl->sb, "Unknown method '");
		qcc_ErrToken(tl, tn);
		QSB_cat(tl->sb, "'\nAt: ");
		qcc_ErrWhere(tl, tn);
		return;
	}
	sym = NULL;
	if (md != NULL) {
		// A method may have several bodies: later ones add to it.
		sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_SUB, SYMTAB_NOERR,
		    XREF_NONE);
		if (tl->err)
			return;
		// A proc with a name has been defined before, so this body is added to it. Otherwise the
		// parser goes back to the name and the ordinary declaration below handles it as a first
		// definition.
		if (sym != NULL && sym->proc != NULL &&
		    sym->proc->name != NULL) {
			sym->ndef++;
		} else {
			tl->t = tn;
			sym = NULL;
		}
	}
	if (sym == NULL) {
		sym = QCC_HandleSymbol(tl, SUB);
		if (sym == NULL || tl->err)
			return;
	}
	p = sym->proc;
	if (p == NULL) {
		p = (struct proc *)TlAlloc(tl, sizeof *p);
		p->magic = QCC_PROC_MAGIC;
		p->sym = sym;
		p->tail = &p->body;
		p->utail = &p->uses;
		p->ctail = &p->calls;
		// Subs are numbered from 0 in the order in which their procs are made, which is also the
		// order of the list.
		p->n = fe->nprocs++;
		*fe->ptail = p;
		fe->ptail = &p->next;
		sym->proc = p;
	}
	// With several bodies, the name token stays that of the first.
	if (p->name == NULL)
		p->name = tn;
	if (md != NULL) {
		// Must be set before the body is parsed, because stmt_return uses it to refuse a bare
		// return.
		p->method = md->bit;
		sym->noref = 1;
	}
	// fe->proc is set only while a body is parsed; qcc_AddUse and qcc_AddCall charge their records
	// to it.
	fe->proc = p;
	qcc_Compound(tl, &p->tail);
	fe->proc = NULL;
}

/*--------------------------------------------------------------------
 * The program.
 */

static int
version(struct qcc *tl, int *v)
{
	double d;

	if (tl->t->tok != FNUM && tl->t->tok != CNUM) {
		QSB_cat(tl->sb, "Expected a QCL version (4.0 or 4.1) got ");
		qcc_ErrToken(tl, tl->t);
		QSB_cat(tl->sb, "\n");
		qcc_ErrWhere(tl, tl->t);
		return (-1);
	}
	// The version is kept times ten as an integer: 4.1 becomes 41, while 4.05 gives 40.5 and is
	// refused.
	d = tl->t->num * 10.0;
	if (d != 40.0 && d != 41.0) {
		QSB_cat(tl->sb, "QCL version ");
		qcc_ErrToken(tl, tl->t);
		QSB_cat(tl->sb, " not supported (4.0 or 4.1).\n");
		qcc_ErrWhere(tl, tl->t);
		return (-1);
	}
	*v = (int)d;
	qcc_NextToken(tl);
	qcc_ExpectSkip(tl, ';');
	return (tl->err ? -1 : 0);
}

static void
parse_version(struct qcc *tl)
{
	const struct token *t0 = tl->t;
	int v;

	if (!qcc_IdIs(t0, "qcl")) {
		QSB_cat(tl->sb, "The program must begin with its QCL version,"
		    " 'qcl 4.0;' or 'qcl 4.1;'\n");
		qcc_ErrWhere(tl, t0);
		return;
	}
	qcc_NextToken(tl);
	if (tl->err || version(tl, &v))
		return;
	// Set before any declaration is parsed, since symbol lookups depend on it.
	tl->syntax = v;
	qcc_Front(tl)->t_version = t0;
}

/* "qcl 4.x;" of an included unit: no newer than the program. */
static void
parse_later_version(struct qcc *tl)
{
	const struct token *t0 = tl->t, *tv;
	int v;

	qcc_NextToken(tl);
	if (tl->err)
		return;
	tv = tl->t;
	if (version(tl, &v))
		return;
	// A unit marked 4.1 in a 4.0 program fails, as 41 is above 40. A 4.0 unit in a 4.1 program
	// passes, and tl->syntax stays at 41.
	if (v > tl->syntax) {
		QSB_printf(tl->sb, "QCL version %.1f is above the program's "
		    "version %.1f\n", v / 10.0, tl->syntax / 10.0);
		qcc_ErrWhere2(tl, t0, tv);
	}
}

static void
top_inline_c(struct qcc *tl)
{
	struct stmt *st = NULL;

	// Only the feature check and the step over the token matter here; the statement node is not
	// kept.
	stmt_inline_c(tl, &st);
}

void
qcc_Parse(struct qcc *tl)
{
	const struct token *t;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	(void)qcc_Front(tl);
	tl->t = QTAILQ_FIRST(&tl->tokens);
	QCHECK_NN(tl->t);
	// The version comes first and only once in this role; a "qcl" met in the loop below belongs to
	// an included unit. Each branch of the loop must move past what it parsed or report an error,
	// or the loop would not end.
	parse_version(tl);
	while (!tl->err) {
		t = tl->t;
		if (t->tok == EOI)
			return;
		if (t->tok == CSRC) {
			top_inline_c(tl);
			continue;
		}
		if (qcc_IdIs(t, "sub"))
			parse_sub(tl);
		else if (qcc_IdIs(t, "backend"))
			qcc_ParseBackend(tl);
		else if (qcc_IdIs(t, "probe"))
			qcc_ParseProbe(tl);
		else if (qcc_IdIs(t, "acl"))
			qcc_ParseAcl(tl);
		else if (qcc_IdIs(t, "import"))
			qcc_ParseImport(tl);
		else if (qcc_IdIs(t, "qcl"))
			parse_later_version(tl);
		else {
			QSB_cat(tl->sb, "Expected one of\n\t'acl', 'backend',"
			    " 'import', 'probe', 'sub'\nFound: ");
			qcc_ErrToken(tl, t);
			QSB_cat(tl->sb, " at\n");
			qcc_ErrWhere(tl, t);
		}
	}
}

/*--------------------------------------------------------------------
 * The front end's own symbols.
 */

static void
mk_action(struct qcc *tl, const char *name, stmt_f *f, unsigned mask,
    sym_act_f *act)
{
	struct symbol *sym;

	// The parse function travels in eval_priv, from where stmt_name calls it. The range 0 to 99
	// takes in both language versions.
	sym = QCC_MkSym(tl, name, SYM_MAIN, SYM_ACTION, 0, 99);
	sym->eval_priv = (const void *)(uintptr_t)f;
	sym->action_mask = mask;
	sym->action = act;
}

void
qcc_Front_Init(struct qcc *tl)
{
	(void)qcc_Front(tl);
	qcc_Front_Init_Bool(tl);
	qcc_Front_Init_Regsub(tl);
	mk_action(tl, "set", stmt_set, 0x7ffe, NULL);
	mk_action(tl, "unset", stmt_unset, 0x7ffe, NULL);
	mk_action(tl, "call", stmt_call, 0x7ffe, NULL);
	mk_action(tl, "return", stmt_return, 0x7ffe, NULL);
	// The masks are sums of method bits: 0x2000 is qcl_init, 0x1200 is qcl_backend_error and
	// qcl_synth, and 0x0010 is qcl_hash. Only "new" has an action of its own, which stmt_new runs.
	mk_action(tl, "new", stmt_new, 0x2000, qcc_Act_New);
	mk_action(tl, "synthetic", stmt_synthetic, 0x1200, NULL);
	mk_action(tl, "hash_data", stmt_hash_data, 0x0010, NULL);
	mk_action(tl, "ban", stmt_ban, 0x7ffe, NULL);
}

void
qcc_Label(struct qcc *tl, const char *name)
{
	struct symbol *sym;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	// A label named like a name the language has is left out.
	if (qcc_SymFind(tl, SYM_MAIN, name, SYM_NONE, 40, 41) != NULL)
		return;
	// SYM_QCL is the kind that return(qcl(name)) looks up.
	sym = QCC_MkSym(tl, name, SYM_MAIN, SYM_QCL, 40, 41);
	sym->type = QCL;
}
