/* The code emitter: the C program of a checked QCL program. Its layout:
 * the runtime's interface, the header text the other parts wrote (header
 * constants, regular expressions, addresses, modules), the source tables,
 * declarations, ACLs, backends, the subroutines and methods, the load,
 * discard and event functions, and the one exported descriptor QCL_conf.
 *
 * Rules the generated code keeps: after every call that can fail it tests
 * the handling and leaves (a subroutine through QPI_Call_End); every value
 * is computed before anything is changed with it; strings travel as
 * strands and are joined only where a callee takes one string. */
#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "qas.h"
#include "qct.h"
#include "qrthdr.h"
#include "qrt.h"
#include "qcc_emit.h"

namespace {

struct emit {
	struct qcc		*tl;
	struct qsb		*code;		/* subroutines and methods */
	struct qsb		*pre;		/* helpers, declarations */
	// A token's index here is both the number a statement stores in ctx->qpi->ref and its row in
	// qgc_ref, so entries must not be removed or reordered.
	std::vector<const struct token *>	refs;
	std::set<const struct symbol *>		labels;
	// The set answers "seen before?", and this vector keeps the order of first use. Walking the
	// set instead would order labels by address and could change the output from run to run.
	std::vector<const struct symbol *>	label_order;
	// H_ bits, set while expressions are written and read by helpers(). The bodies must therefore
	// be generated before the head of the program.
	unsigned		helpers;
	const char		*leave;		/* "return;" or the goto */
	// Number of the next temporary. It restarts for each function, not for each block, so nested
	// blocks do not reuse a name.
	unsigned		ntmp;
};

#define H_IDIV		0x01
#define H_RDIV		0x02
#define H_MATCH		0x04
#define H_ACLMATCH	0x08
#define H_IMOD		0x10

std::string
qsb_str(struct qsb *sb)
{
	// Takes over the buffer and destroys it. The caller's own pointer is not cleared and must not
	// be used again. Copying by length keeps zero bytes in the text.
	QCHECK(QSB_finish(sb) == 0);
	std::string s(QSB_data(sb), (size_t)QSB_len(sb));
	QSB_destroy(&sb);
	return (s);
}

struct qsb *
new_sb(void)
{
	struct qsb *sb = QSB_new_auto();

	QMISSING_NN(sb);
	return (sb);
}

// A C literal for p, quotes included, or the bare word NULL, so that a field left unset becomes a
// null pointer in the C program. A length is passed where the data may hold zero bytes, as a
// preamble can.
std::string
cstr(const char *p, ssize_t len = -1)
{
	if (p == NULL)
		return ("NULL");
	struct qsb *sb = new_sb();
	QSB_quote(sb, p, len, QSB_QUOTE_CSTR);
	return (qsb_str(sb));
}

std::string
jstr(const char *p)
{
	struct qsb *sb = new_sb();

	std::string r(1, '"');

	QSB_quote(sb, p, -1, QSB_QUOTE_JSON);
	/* Appended rather than "\"" + ...: g++ 12 at -O3 warns about that
	 * concatenation (-Wrestrict) where none can happen. */
	r += qsb_str(sb);
	r += '"';
	return (r);
}

std::string
cname(const char *pfx, const char *name)
{
	struct qsb *sb = new_sb();

	QSB_cat(sb, pfx);
	QCC_PrintCName(sb, name, NULL);
	return (qsb_str(sb));
}

std::string
fmt(const char *f, ...) __attribute__((__format__(__printf__, 1, 2)));

// Returns the text by value. Passing x.c_str() of such a temporary is valid only until the end of
// the full expression, which is why these calls are nested inside one statement; keeping the
// pointer for later would leave it dangling.
std::string
fmt(const char *f, ...)
{
	struct qsb *sb = new_sb();
	va_list ap;

	va_start(ap, f);
	QSB_vprintf(sb, f, ap);
	va_end(ap);
	return (qsb_str(sb));
}

std::string
upper(const char *p)
{
	std::string s;

	for (; *p != '\0'; p++)
		s += (char)toupper((unsigned char)*p);
	return (s);
}

// A numeric constant as a C expression. The outer parentheses and casts fix its grouping and type:
// 5 printed with %.17g is "5", an int in C, and 5 / 2 would be 2 without the cast to double.
std::string
num_text(qcc_type_t t, double d)
{
	if (t == INT || t == BYTES)
		return (fmt("((int64_t)%lldLL)", (long long)d));
	if (t == BOOL)
		return (d != 0 ? "1" : "0");
	// printf would write "nan" or "inf" for these, which are not C constants.
	if (isnan(d))
		return ("__builtin_nan(\"\")");
	if (isinf(d))
		return (d > 0 ? "__builtin_inf()" : "(-__builtin_inf())");
	// 17 significant digits are enough for a double to survive the way through text: 0.1 is
	// written as 0.10000000000000001 and reads back as the same value.
	return (fmt("((double)%.17g)", d));
}

/*--------------------------------------------------------------------
 * Expressions.
 */

std::string ex(struct emit *em, const struct expr *e);
// ex and ex_strands call each other, and expand calls both, so they are declared ahead of their
// users.
std::string ex_strands(struct emit *em, const struct expr *e);

// Types are compared by identity. One without a line here ends in QWRONG, so a new type that can
// be held in a temporary or be a result needs its entry.
const char *
ctype(qcc_type_t t)
{
	if (t == INT) return ("QCL_INT");
	if (t == BYTES) return ("QCL_BYTES");
	if (t == REAL) return ("QCL_REAL");
	if (t == DURATION) return ("QCL_DURATION");
	if (t == TIME) return ("QCL_TIME");
	if (t == BOOL) return ("QCL_BOOL");
	if (t == STRING) return ("QCL_STRING");
	if (t == STRANDS) return ("QCL_STRANDS");
	if (t == IP) return ("QCL_IP");
	if (t == BACKEND) return ("QCL_BACKEND");
	if (t == BLOB) return ("QCL_BLOB");
	if (t == HEADER) return ("QCL_HEADER");
	if (t == HTTP) return ("QCL_HTTP");
	if (t == STEVEDORE) return ("QCL_STEVEDORE");
	if (t == PROBE) return ("QCL_PROBE");
	if (t == ACL) return ("QCL_ACL");
	if (t == SUB) return ("QCL_SUB");
	if (t == REGEX) return ("QCL_REGEX");
	if (t == ENUM) return ("QCL_ENUM");
	if (t == BODY) return ("QCL_BODY");
	if (t == QCL) return ("QCL_QCL");
	QWRONG("C type of a value");
}

/* A label's variable, remembered for the load code and the symbol file. */
std::string
label_var(struct emit *em, const struct symbol *sym)
{
	// insert() returns true in .second the first time only, so a label used five times is listed
	// once. emit_labels later builds the same variable name to declare it.
	if (em->labels.insert(sym).second)
		em->label_order.push_back(sym);
	return (cname("qgc_qcl_", sym->name));
}

std::string
sym_value(struct emit *em, const struct symbol *sym)
{
	if (sym->kind == SYM_QCL)
		return (label_var(em, sym));
	if (sym->kind == SYM_SUB) {
		// A sub has two C names: lname is its qcl_sub record, used here as a value, and rname is
		// the function, which a call statement uses.
		QCHECK_NN(sym->lname);
		return (sym->lname);
	}
	// Reports the use of the header variable. Some callers throw away the text returned by this
	// function and call it just for this step.
	if (sym->kind == SYM_VAR && sym->type == HEADER &&
	    sym->eval_priv != NULL)
		qcc_Var_HeaderUse(em->tl, sym);
	QCHECK_NN(sym->rname);
	return (sym->rname);
}

/* A type's template with \v1 (the operand) and \vT (its strands). */
std::string
expand(struct emit *em, const char *tpl, const struct expr *e0)
{
	// The operand is generated anew for every marker, so a template that names \v1 twice evaluates
	// it twice. Newlines and the \v+ and \v- marks concern layout and are dropped.
	std::string s;

	for (const char *p = tpl; *p != '\0'; p++) {
		if (*p == '\n')
			continue;
		if (*p != '\v') {
			s += *p;
			continue;
		}
		p++;
		switch (*p) {
		case '1': s += ex(em, e0); break;
		case 'T': s += ex_strands(em, e0); break;
		case '+':
		case '-': break;
		// Also reached when \v is the last character, so the loop cannot run past the end of the
		// template.
		default: QWRONG("template escape");
		}
	}
	return (s);
}

const char *
cmp_op(unsigned tok)
{
	switch (tok) {
	case T_EQ: return ("==");
	case T_NEQ: return ("!=");
	case T_LEQ: return ("<=");
	case T_GEQ: return (">=");
	case '<': return ("<");
	case '>': return (">");
	default: QWRONG("comparison");
	}
}

int
int_like(qcc_type_t t)
{
	return (t == INT || t == BYTES);
}

std::string
arith(struct emit *em, const struct expr *e)
{
	const struct expr *a = e->e[0], *b = e->e[1];
	std::string sa = ex(em, a), sb = ex(em, b);

	switch (e->tok) {
	case '/':
		// Two integers divide as integers, so 7 / 2 is 3; with a REAL on either side the double
		// helper is used and 7 / 2.0 is 3.5. Both helpers fail the request on a zero divisor,
		// which the check after the statement then sees.
		if (int_like(a->fmt) && int_like(b->fmt)) {
			em->helpers |= H_IDIV;
			return (fmt("((%s)qgc_idiv(ctx, %s, %s))", ctype(e->fmt),
			    sa.c_str(), sb.c_str()));
		}
		em->helpers |= H_RDIV;
		return (fmt("((%s)qgc_rdiv(ctx, (double)%s, (double)%s))",
		    ctype(e->fmt), sa.c_str(), sb.c_str()));
	case '%':
		em->helpers |= H_IMOD;
		return (fmt("qgc_imod(ctx, %s, %s)", sa.c_str(), sb.c_str()));
	case '+':
	case '-':
	case '*':
		// The parentheses keep the tree's grouping whatever C's precedence is: a - (b - c) comes
		// out with the inner difference in its own pair. The cast brings the result back to the
		// type the checker gave it.
		return (fmt("((%s)(%s %c %s))", ctype(e->fmt), sa.c_str(),
		    (char)e->tok, sb.c_str()));
	default:
		QWRONG("arithmetic operator");
	}
}

std::string
tobool(struct emit *em, const struct expr *e0)
{
	qcc_type_t t = e0->fmt;

	if (t == BOOL)
		return (ex(em, e0));
	// A header is true when it is present, even if its text is empty. Strings and other pointer
	// values follow the same idea at the end of the function, where just NULL is false.
	if (t == HEADER)
		return (fmt("(QRT_GetHdr(ctx, %s) != NULL)",
		    ex(em, e0).c_str()));
	if (t == STRANDS)
		return (fmt("QRT_Strands2Bool(%s)", ex(em, e0).c_str()));
	if (t == INT || t == BYTES || t == REAL || t == DURATION || t == TIME)
		return (fmt("(%s != 0)", ex(em, e0).c_str()));
	return (fmt("(%s != NULL)", ex(em, e0).c_str()));
}

std::string
compare(struct emit *em, const struct expr *e)
{
	const struct expr *a = e->e[0], *b = e->e[1];
	std::string sa = ex(em, a), sb = ex(em, b);

	// Strings and addresses are compared by a runtime function whose result is tested against 0
	// with the same operator, so a < b becomes QRT_strcmp(a, b) < 0. Types not handled here or
	// below use the C operator directly, which for pointers means identity.
	if (a->fmt == STRING || a->fmt == STRANDS)
		return (fmt("(QRT_strcmp(%s, %s) %s 0)", sa.c_str(),
		    sb.c_str(), cmp_op(e->tok)));
	if (a->fmt == IP)
		return (fmt("(QRT_ipcmp(ctx, %s, %s) %s 0)", sa.c_str(),
		    sb.c_str(), cmp_op(e->tok)));
	return (fmt("(%s %s %s)", sa.c_str(), cmp_op(e->tok), sb.c_str()));
}

std::string
call_expr(struct emit *em, const struct expr *e)
{
	const struct qcc_front *fe = qcc_Front(em->tl);
	std::string s;
	const char *p;
	char *q;
	unsigned long n;

	// The binder's C call names the front end's arguments "\v{n}".
	QCHECK_NN(e->cexpr);
	// Text is copied until a marker turns up. In "f(ctx, \v{2})" the marker is replaced by the
	// code of fe->xargs[2], giving f(ctx, followed by that argument and the closing parenthesis.
	for (p = e->cexpr; *p != '\0'; p++) {
		if (*p != '\v') {
			s += *p;
			continue;
		}
		QCHECK(p[1] == '{');
		n = strtoul(p + 2, &q, 10);
		QCHECK(*q == '}');
		QCHECK(n < fe->nxargs);
		s += ex(em, fe->xargs[n]);
		// q is at the closing brace; the loop's p++ then steps over it.
		p = q;
	}
	return (s);
}

std::string
ex(struct emit *em, const struct expr *e)
{
	QCHECK_OBJ_NN(e, QCC_EXPR_MAGIC);
	// An expression folded to a constant is written as its number, and its operands produce no
	// code at all, hence no helper bits either. Strings are left out because their value is not in
	// num.
	if (e->constant && e->op != EO_CONST && e->fmt != STRING)
		return (num_text(e->fmt, e->num));
	switch (e->op) {
	case EO_CONST:
		if (e->fmt == STRING)
			return (cstr(e->str));
		return (num_text(e->fmt, e->num));
	case EO_SYM:
		return (sym_value(em, e->sym));
	// cexpr is a template here, with the object as its operand, whereas a call uses the \v{n} form
	// handled by call_expr.
	case EO_METHOD:
		return (expand(em, e->cexpr, e->e[0]));
	case EO_CALL:
		return (call_expr(em, e));
	case EO_REGEX:
		return (e->cname);
	case EO_ARITH:
		return (arith(em, e));
	case EO_NEG:
		// A negative constant cannot run into this minus sign as "--", because num_text puts its
		// number inside parentheses.
		return (fmt("(-%s)", ex(em, e->e[0]).c_str()));
	case EO_CONCAT:
		// Kept as strands where the receiver takes them; otherwise the parts are joined into one
		// string at run time.
		if (e->fmt == STRANDS)
			return (ex_strands(em, e));
		return (fmt("QRT_STRANDS_string(ctx, %s)",
		    ex_strands(em, e).c_str()));
	case EO_TOSTRING:
		if (e->e[0]->fmt == STRING)
			return (ex(em, e->e[0]));
		QCHECK_NN(e->e[0]->fmt->tostring);
		// An empty template means that the value can serve as a string without conversion.
		if (*e->e[0]->fmt->tostring == '\0')
			return (ex(em, e->e[0]));
		return (expand(em, e->e[0]->fmt->tostring, e->e[0]));
	case EO_TOBOOL:
		return (tobool(em, e->e[0]));
	case EO_TOREAL:
		return (fmt("((double)%s)", ex(em, e->e[0]).c_str()));
	case EO_CMP:
		return (compare(em, e));
	case EO_MATCH:
		// An unset text does not match, even a pattern that matches
		// the empty text.
		em->helpers |= H_MATCH;
		// The negation stands outside the helper. An unset text gives 0 from qgc_match, so !~ on
		// it is true.
		return (fmt("(%sqgc_match(ctx, %s, %s))", e->neg ? "!" : "",
		    ex(em, e->e[0]).c_str(), ex(em, e->e[1]).c_str()));
	case EO_ACLMATCH:
		em->helpers |= H_ACLMATCH;
		// The operands change places: the address is e[0] and the ACL e[1], but the helper takes
		// the ACL first. As with a match, an unset address makes the negated form true.
		return (fmt("(%sqgc_aclmatch(ctx, %s, %s))", e->neg ? "!" : "",
		    ex(em, e->e[1]).c_str(), ex(em, e->e[0]).c_str()));
	case EO_NOT:
		return (fmt("(!%s)", ex(em, e->e[0]).c_str()));
	case EO_AND:
		// C's own && and || are used, so the right side, with its calls and possible failures, is
		// not run when the left side decides.
		return (fmt("(%s && %s)", ex(em, e->e[0]).c_str(),
		    ex(em, e->e[1]).c_str()));
	case EO_OR:
		return (fmt("(%s || %s)", ex(em, e->e[0]).c_str(),
		    ex(em, e->e[1]).c_str()));
	default:
		QWRONG("expression");
	}
}

/* A string expression as strands: the parts of a join, or one part. */
std::string
ex_strands(struct emit *em, const struct expr *e)
{
	std::string parts;
	unsigned n = 1;

	QCHECK_OBJ_NN(e, QCC_EXPR_MAGIC);
	// A value that is strands already is passed on as it is; wrapping it would put a strands
	// pointer where a string is expected.
	if (e->fmt == STRANDS && e->op != EO_CONCAT)
		return (ex(em, e));
	if (e->op == EO_CONCAT) {
		n = e->nargs;
		// The parts are written with ex, not as strands, so they must be strings by now. The count
		// n has to match the number of parts, as it sizes the array.
		for (unsigned u = 0; u < n; u++) {
			if (u > 0)
				parts += ",\n\t    ";
			parts += ex(em, e->args[u]);
		}
	} else if (e->fmt == STRING) {
		parts = ex(em, e);
	} else {
		QCHECK_NN(e->fmt->tostring);
		parts = *e->fmt->tostring == '\0' ? ex(em, e) :
		    expand(em, e->fmt->tostring, e);
	}
	// "a" joined with x becomes &(struct strands){2, (const char *[2]){"a", x}}. In C such a
	// literal lives until the end of the enclosing block, so the pointer must be used in the block
	// where it was made.
	return (fmt("&(struct strands){%u, (const char *[%u]){%s}}", n, n,
	    parts.c_str()));
}

/*--------------------------------------------------------------------
 * Statements.
 */

void
out(struct emit *em, int ind, const char *f, ...)
    __attribute__((__format__(__printf__, 3, 4)));

void
out(struct emit *em, int ind, const char *f, ...)
{
	va_list ap;

	for (int i = 0; i < ind; i++)
		QSB_putc(em->code, '\t');
	va_start(ap, f);
	QSB_vprintf(em->code, f, ap);
	va_end(ap);
}

// Written after each step that may fail. em->leave has to be one complete statement, since it is
// the whole body of the generated if.
void
check(struct emit *em, int ind)
{
	out(em, ind, "if (ctx->qpi->handling)\n");
	out(em, ind + 1, "%s\n", em->leave);
}

void
ref(struct emit *em, int ind, const struct token *t)
{
	// The index is taken before the token is added, so the first statement gets 0. ref is set
	// before the statement's own code runs, so that the runtime can tell where it is.
	unsigned n = (unsigned)em->refs.size();

	em->refs.push_back(t);
	out(em, ind, "ctx->qpi->ref = %u;\n", n);
	out(em, ind, "if (ctx->qpi->trace)\n");
	out(em, ind + 1, "QPI_trace(ctx, %u);\n", n);
}

std::string
tmp(struct emit *em)
{
	return (fmt("v%u", em->ntmp++));
}

// Statements nest: stmt_if needs stmts for its branches, and stmts gets back to stmt_if through
// stmt_one.
void stmts(struct emit *em, const struct stmt *st, int ind);

void
stmt_set(struct emit *em, const struct stmt *st, int ind)
{
	const struct symbol *sym = st->sym;
	std::string v, pfx = "NULL";
	// For += the old value is read first, the new one is computed into a temporary and checked,
	// and only then is the setter called. A failing expression thus leaves the target as it was.
	int add = st->tok == T_INCR;

	if (sym->type == HEADER || sym->type == STRING) {
		// The setter takes a prefix and strands. For += the prefix is the current text, saved in
		// its own temporary; a plain assignment passes NULL.
		if (add) {
			pfx = tmp(em);
			out(em, ind, "QCL_STRING %s = %s;\n", pfx.c_str(),
			    sym->type == HEADER ? fmt("QRT_GetHdr(ctx, %s)",
			    sym_value(em, sym).c_str()).c_str() :
			    sym->rname);
		}
		v = tmp(em);
		out(em, ind, "QCL_STRANDS %s = %s;\n", v.c_str(),
		    ex_strands(em, st->e).c_str());
		check(em, ind);
		// A plain assignment has not gone through sym_value yet, so the use of the header is
		// reported here; the returned text is not needed.
		if (sym->type == HEADER)
			(void)sym_value(em, sym);
		// lname is an unfinished call that ends after its leading arguments. The code here adds
		// the remaining ones and the closing parenthesis.
		out(em, ind, "%s%s, %s);\n", sym->lname, pfx.c_str(),
		    v.c_str());
	} else if (sym->type == BODY) {
		v = tmp(em);
		// A body has separate operations for blobs and for text, and for setting and adding. The
		// operation's name is passed as an argument of the same setter.
		if (st->e->fmt == BLOB) {
			out(em, ind, "QCL_BLOB %s = %s;\n", v.c_str(),
			    ex(em, st->e).c_str());
			check(em, ind);
			out(em, ind, "%s%s, %s);\n", sym->lname,
			    add ? "LBODY_ADD_BLOB" : "LBODY_SET_BLOB",
			    v.c_str());
		} else {
			out(em, ind, "QCL_STRANDS %s = %s;\n", v.c_str(),
			    ex_strands(em, st->e).c_str());
			check(em, ind);
			out(em, ind, "%s%s, %s);\n", sym->lname,
			    add ? "LBODY_ADD_STRING" : "LBODY_SET_STRING",
			    v.c_str());
		}
	} else {
		v = tmp(em);
		if (add)
			out(em, ind, "%s %s = (%s)(%s + %s);\n",
			    ctype(sym->type), v.c_str(), ctype(sym->type),
			    sym->rname, ex(em, st->e).c_str());
		else
			out(em, ind, "%s %s = %s;\n", ctype(sym->type),
			    v.c_str(), ex(em, st->e).c_str());
		check(em, ind);
		out(em, ind, "%s%s);\n", sym->lname, v.c_str());
	}
	check(em, ind);
}

void
stmt_return(struct emit *em, const struct stmt *st, int ind)
{
	std::string a, b;

	// A bare return ends this function without setting a handling, so a calling sub carries on
	// after its call.
	if (st->ret == 0) {
		out(em, ind, "%s\n", em->leave);
		return;
	}
	if (st->e != NULL || st->e2 != NULL) {
		if (st->ret == QCL_RET_SYNTH || st->ret == QCL_RET_ERROR) {
			a = tmp(em);
			b = tmp(em);
			// Either argument may be missing: the status is then 0 and the reason NULL.
			out(em, ind, "QCL_INT %s = %s;\n", a.c_str(),
			    st->e != NULL ? ex(em, st->e).c_str() : "0");
			out(em, ind, "QCL_STRING %s = %s;\n", b.c_str(),
			    st->e2 != NULL ? ex(em, st->e2).c_str() : "NULL");
			check(em, ind);
			out(em, ind, "QRT_synth(ctx, %s, %s);\n", a.c_str(),
			    b.c_str());
		} else {
			// The one other return with an argument here is pass with a duration, which is kept in
			// e2 and not in e.
			QCHECK(st->ret == QCL_RET_PASS);
			a = tmp(em);
			out(em, ind, "QCL_DURATION %s = %s;\n", a.c_str(),
			    ex(em, st->e2).c_str());
			check(em, ind);
			out(em, ind, "QRT_hit_for_pass(ctx, %s);\n", a.c_str());
		}
		check(em, ind);
	} else if (st->ret == QCL_RET_QCL) {
		QCHECK_NN(st->sym);
		out(em, ind, "QPI_qcl_select(ctx, %s);\n",
		    label_var(em, st->sym).c_str());
		check(em, ind);
	}
	// The message travels as an argument of "%s", so a percent sign in a file name is not taken as
	// a format. It is written "%%s" because out() itself formats the line.
	if (st->ret == QCL_RET_FAIL) {
		// A failure is reported, and the handling set, by QRT_fail.
		out(em, ind, "QRT_fail(ctx, \"%%s\", %s);\n",
		    cstr(fmt("return (fail) at %s line %u", st->t->src->name,
		    st->t->line).c_str()).c_str());
	} else {
		// The constant's name is built from the table: "deliver" becomes QCL_RET_DELIVER. The
		// function then leaves without testing the handling, as it has just been set.
		out(em, ind, "QRT_handling(ctx, QCL_RET_%s);\n",
		    upper(qcc_return_names[st->ret]).c_str());
	}
	out(em, ind, "%s\n", em->leave);
}

void
stmt_if(struct emit *em, const struct stmt *st, int ind)
{
	// The condition goes into a variable so that the handling can be tested before either branch
	// runs. A failed division in the condition must not lead into the else part.
	std::string c = tmp(em);

	out(em, ind, "QCL_BOOL %s = %s;\n", c.c_str(), ex(em, st->e).c_str());
	check(em, ind);
	out(em, ind, "if (%s) {\n", c.c_str());
	stmts(em, st->body, ind + 1);
	if (st->orelse != NULL) {
		out(em, ind, "} else {\n");
		stmts(em, st->orelse, ind + 1);
	}
	out(em, ind, "}\n");
}

void
stmt_one(struct emit *em, const struct stmt *st, int ind)
{
	std::string v;

	// Each statement gets a block of its own, which bounds the life of its temporaries and of the
	// strands literals they point to.
	out(em, ind, "{\n");
	ind++;
	ref(em, ind, st->t);
	switch (st->op) {
	case SO_SET:
		stmt_set(em, st, ind);
		break;
	case SO_UNSET:
		(void)sym_value(em, st->sym);
		// uname is a finished call that lacks just its semicolon, unlike lname, which is left open
		// for a value.
		out(em, ind, "%s;\n", st->sym->uname);
		check(em, ind);
		break;
	case SO_CALL:
		out(em, ind, "%s(ctx, QSUB_STATIC, NULL);\n", st->sym->rname);
		// A callee that set a handling ends the caller as well, so return (pass) deep in a chain
		// of subs unwinds all of it.
		check(em, ind);
		break;
	case SO_IF:
		stmt_if(em, st, ind);
		break;
	case SO_RETURN:
		stmt_return(em, st, ind);
		break;
	case SO_NEW:
		// The constructor call as the module's binder wrote it.
		if (st->e != NULL && st->e->cexpr[0] != '\0') {
			// The text is written without indentation, and no semicolon is added, so it has to
			// bring its own.
			out(em, 0, "%s", ex(em, st->e).c_str());
			check(em, ind);
		}
		break;
	case SO_SYNTHETIC:
		v = tmp(em);
		if (st->e->fmt == BLOB) {
			out(em, ind, "QCL_BLOB %s = %s;\n", v.c_str(),
			    ex(em, st->e).c_str());
			check(em, ind);
			out(em, ind, "QRT_synth_blob(ctx, %s);\n", v.c_str());
		} else {
			out(em, ind, "QCL_STRANDS %s = %s;\n", v.c_str(),
			    ex_strands(em, st->e).c_str());
			check(em, ind);
			out(em, ind, "QRT_synth_strands(ctx, %s);\n",
			    v.c_str());
		}
		check(em, ind);
		break;
	case SO_HASHDATA:
	case SO_BAN:
		v = tmp(em);
		out(em, ind, "QCL_STRANDS %s = %s;\n", v.c_str(),
		    ex_strands(em, st->e).c_str());
		check(em, ind);
		if (st->op == SO_HASHDATA)
			out(em, ind, "QRT_hashdata(ctx, %s);\n", v.c_str());
		else
			out(em, ind, "(void)QRT_ban_string(ctx, "
			    "QRT_STRANDS_string(ctx, %s));\n", v.c_str());
		check(em, ind);
		break;
	case SO_EXPR:
		// Without an expression the statement leaves just its source reference. Otherwise the call
		// is made for its effect and its value is dropped.
		if (st->e != NULL) {
			out(em, ind, "%s;\n", ex(em, st->e).c_str());
			check(em, ind);
		}
		break;
	case SO_INLINEC:
		// Cuts two characters from each end of the token, the opening and closing marks: for C{ x;
		// }C the text " x; " is copied. Its length is therefore the token's less 4.
		QSB_bcat(em->code, st->t->b + 2, st->t->e - st->t->b - 4);
		QSB_putc(em->code, '\n');
		break;
	default:
		QWRONG("statement");
	}
	out(em, ind - 1, "}\n");
}

void
stmts(struct emit *em, const struct stmt *st, int ind)
{
	for (; st != NULL; st = st->next)
		stmt_one(em, st, ind);
}

/*--------------------------------------------------------------------
 * Subroutines: what a sub and its callees allow, then the functions.
 */

unsigned
sub_methods(const struct proc *p, std::vector<unsigned> &memo,
    std::vector<char> &done)
{
	// Starts with bits 1 to 14 set and can only lose bits. If a sub uses something allowed in
	// 0x0006 and calls a sub that yields 0x000a, the result is 0x0002.
	unsigned m = 0x7ffe;

	// done is kept apart from memo because 0 is a valid result. It is set after the callees are
	// visited, so the recursion needs a call graph without cycles.
	if (done[p->n])
		return (memo[p->n]);
	for (const struct procuse *pu = p->uses; pu != NULL; pu = pu->next)
		m &= pu->mask;
	for (const struct proccall *pc = p->calls; pc != NULL; pc = pc->next)
		if (pc->sym->proc != NULL)
			m &= sub_methods(pc->sym->proc, memo, done);
	done[p->n] = 1;
	memo[p->n] = m;
	return (m);
}

} // namespace

/*--------------------------------------------------------------------
 * The program.
 */

namespace {

// The order must match qcc_methods, as emit_conf uses one index for both. emit_load and
// emit_discard also rely on it, taking init at 12 and fini at 13.
const char *const method_slots[] = {
	"recv", "pipe", "pass", "hash", "purge", "miss", "hit", "deliver",
	"synth", "backend_fetch", "backend_response", "backend_error",
	"init", "fini",
};

void
helpers(struct emit *em, struct qsb *c)
{
	// INT64_MIN / -1 overflows in C, so it is refused along with zero and reported with the same
	// message.
	if (em->helpers & H_IDIV)
		QSB_cat(c,
		    "\nstatic inline int64_t\n"
		    "qgc_idiv(const struct qrt_ctx *ctx, int64_t a, int64_t b)\n"
		    "{\n"
		    "\tif (b == 0 || (b == -1 && a == INT64_MIN)) {\n"
		    "\t\tQRT_fail(ctx, \"Division by zero\");\n"
		    "\t\treturn (0);\n"
		    "\t}\n"
		    "\treturn (a / b);\n"
		    "}\n");
	// A remainder by -1 is 0 for any number, and INT64_MIN % -1 is undefined in C, so 0 is
	// returned without dividing. Only a zero divisor fails.
	if (em->helpers & H_IMOD)
		QSB_cat(c,
		    "\nstatic inline int64_t\n"
		    "qgc_imod(const struct qrt_ctx *ctx, int64_t a, int64_t b)\n"
		    "{\n"
		    "\tif (b == 0 || b == -1) {\n"
		    "\t\tif (b == 0)\n"
		    "\t\t\tQRT_fail(ctx, \"Division by zero\");\n"
		    "\t\treturn (0);\n"
		    "\t}\n"
		    "\treturn (a % b);\n"
		    "}\n");
	// C would yield an infinity or NaN here; the helper turns the case into a failure like the
	// integer ones. The test also catches -0.0.
	if (em->helpers & H_RDIV)
		QSB_cat(c,
		    "\nstatic inline double\n"
		    "qgc_rdiv(const struct qrt_ctx *ctx, double a, double b)\n"
		    "{\n"
		    "\tif (b == 0.0) {\n"
		    "\t\tQRT_fail(ctx, \"Division by zero\");\n"
		    "\t\treturn (0.0);\n"
		    "\t}\n"
		    "\treturn (a / b);\n"
		    "}\n");
	if (em->helpers & H_MATCH)
		QSB_cat(c,
		    "\nstatic inline QCL_BOOL\n"
		    "qgc_match(const struct qrt_ctx *ctx, QCL_STRING s, "
		    "QCL_REGEX re)\n"
		    "{\n"
		    "\treturn (s != NULL && QRT_re_match(ctx, s, re));\n"
		    "}\n");
	if (em->helpers & H_ACLMATCH)
		QSB_cat(c,
		    "\nstatic inline QCL_BOOL\n"
		    "qgc_aclmatch(const struct qrt_ctx *ctx, QCL_ACL acl, "
		    "QCL_IP ip)\n"
		    "{\n"
		    "\treturn (ip != NULL && QRT_acl_match(ctx, acl, ip));\n"
		    "}\n");
}

std::string
dur(double d)
{
	// A duration that was not given is written as -1.0, which sets it apart from a real 0.
	if (isnan(d))
		return ("-1.0");
	return (num_text(DURATION, d));
}

std::string
probe_def(struct emit *em, const struct qcc_probe *pr, const std::string &nm)
{
	(void)em;
	// Durations not given are written as 0.0 here, not as the -1.0 of dur(). The other numbers go
	// out as parsed, so a missing threshold or window is 0 and a missing .initial is 4294967295.
	return (fmt("\nstatic const struct qrt_backend_probe %s[1] QGC_UNUSED = {{\n"
	    "\t.magic = QRT_BACKEND_PROBE_MAGIC,\n"
	    "\t.url = %s,\n"
	    "\t.request = %s,\n"
	    "\t.timeout = %s,\n"
	    "\t.interval = %s,\n"
	    "\t.exp_status = %uU,\n"
	    "\t.window = %uU,\n"
	    "\t.threshold = %uU,\n"
	    "\t.initial = %uU,\n"
	    "\t.exp_close = %uU,\n"
	    "}};\n", nm.c_str(), cstr(pr->url).c_str(),
	    cstr(pr->request).c_str(),
	    isnan(pr->timeout) ? "0.0" : dur(pr->timeout).c_str(),
	    isnan(pr->interval) ? "0.0" : dur(pr->interval).c_str(),
	    pr->exp_status, pr->window, pr->threshold, pr->initial,
	    pr->exp_close));
}

struct qcc_backend *
backend_of(struct qcc_front *fe, const struct symbol *sym)
{
	for (struct qcc_backend *be = fe->backends; be != NULL; be = be->next)
		if (be->sym == sym)
			return (be);
	return (NULL);
}

// Adds the load step of a backend after that of the backend it goes through, because
// QRT_new_backend receives the value of the via variable at load time. If a is written first and
// goes via b, b's record still comes before a's.
void
backend_ini(struct emit *em, struct qcc_front *fe, struct qcc_backend *be,
    std::set<const struct qcc_backend *> &done)
{
	struct qcc_backend *via = NULL;
	struct inifin *ifp;

	// Marked as done before the recursion, so that a chain of via leading back to itself ends
	// here.
	if (!done.insert(be).second || be->none)
		return;
	if (be->via != NULL) {
		via = backend_of(fe, be->via);
		if (via != NULL)
			backend_ini(em, fe, via, done);
	}
	ifp = New_IniFin(em->tl);
	QSB_printf(ifp->ini,
	    "\t%s =\n\t    QRT_new_backend(ctx, %s_def, %s);\n"
	    "\tif (%s == NULL)\n\t\treturn (1);\n"
	    "\tQRT_StaticDirector(%s);",
	    be->sym->rname, be->sym->rname,
	    be->via != NULL ? be->via->rname : "NULL",
	    be->sym->rname, be->sym->rname);
	// No fin: the director's DISCARD event deletes the backend.
}

void
backends(struct emit *em, struct qcc_front *fe, struct qsb *c)
{
	std::set<const struct qcc_backend *> done;
	std::string pr, pn;
	unsigned n = 0;

	// Named probes come first, since the definitions below refer to them and C wants them
	// declared. Those without a symbol are written next to their backend.
	for (struct qcc_probe *p = fe->probes; p != NULL; p = p->next) {
		if (p->sym == NULL)
			continue;
		QSB_cat(c, probe_def(em, p, p->sym->rname).c_str());
	}
	// n counts the "none" backends too, as continue still runs n++. It serves to give the inline
	// probes distinct names.
	for (struct qcc_backend *be = fe->backends; be != NULL;
	    be = be->next, n++) {
		QSB_printf(c, "\nstatic QCL_BACKEND %s QGC_UNUSED;\n",
		    be->sym->rname);
		if (be->none)
			continue;
		// The order of choice is the backend's own block, then a probe named by it, then the
		// default probe, then none.
		if (be->probe_inline != NULL) {
			pn = fmt("qgc_probe__backend_%u", n);
			QSB_cat(c, probe_def(em, be->probe_inline,
			    pn).c_str());
			pr = pn;
		} else if (be->probe != NULL) {
			pr = be->probe->rname;
		} else if (fe->default_probe != NULL) {
			pr = fe->default_probe->rname;
		} else {
			pr = "NULL";
		}
		if (be->preamble != NULL)
			QSB_printf(c, "\nstatic const struct qrt_blob "
			    "%s_preamble[1] = {{\n\t.type = 0,\n\t.len = %zu,\n"
			    "\t.blob = %s,\n}};\n", be->sym->rname, be->plen,
			    cstr(be->preamble, (ssize_t)be->plen).c_str());
		// The addresses are C expressions and are written bare, while the path is text and needs
		// cstr. Either kind may be absent and becomes NULL.
		QSB_printf(c, "\nstatic const struct qrt_endpoint "
		    "%s_ep[1] = {{\n"
		    "\t.magic = QRT_ENDPOINT_MAGIC,\n"
		    "\t.ipv4 = %s,\n\t.ipv6 = %s,\n\t.uds_path = %s,\n"
		    "\t.preamble = %s,\n}};\n", be->sym->rname,
		    be->ipv4 != NULL ? be->ipv4 : "NULL",
		    be->ipv6 != NULL ? be->ipv6 : "NULL",
		    cstr(be->path).c_str(),
		    be->preamble != NULL ? fmt("%s_preamble",
		    be->sym->rname).c_str() : "NULL");
		// The Host header falls back to .host. A backend with .path and no .hosthdr has neither,
		// and cstr writes NULL.
		QSB_printf(c, "\nstatic const struct qrt_backend %s_def[1] = {{\n"
		    "\t.magic = QRT_BACKEND_MAGIC,\n"
		    "\t.endpoint = %s_ep,\n"
		    "\t.qcl_name = %s,\n"
		    "\t.hosthdr = %s,\n"
		    "\t.authority = %s,\n"
		    "\t.connect_timeout = %s,\n"
		    "\t.first_byte_timeout = %s,\n"
		    "\t.between_bytes_timeout = %s,\n"
		    "\t.max_connections = %uU,\n"
		    "\t.proxy_header = %uU,\n"
		    "\t.probe = %s,\n"
		    "}};\n", be->sym->rname, be->sym->rname,
		    cstr(be->sym->name).c_str(),
		    cstr(be->hosthdr != NULL ? be->hosthdr :
		    be->host).c_str(), cstr(be->authority).c_str(),
		    dur(be->connect_timeout).c_str(),
		    dur(be->first_byte_timeout).c_str(),
		    dur(be->between_bytes_timeout).c_str(),
		    be->max_connections, be->proxy_header, pr.c_str());
	}
	// The load steps go into records that emit_load writes out later, not into c. This must
	// therefore run before emit_load.
	for (struct qcc_backend *be = fe->backends; be != NULL; be = be->next)
		backend_ini(em, fe, be, done);
}

void
acls(struct emit *em, struct qcc_front *fe, struct qsb *c)
{
	std::vector<struct qcc_acl_row> rows;
	const char *nm;

	(void)em;
	for (struct qcc_acl *acl = fe->acls; acl != NULL; acl = acl->next) {
		nm = acl->sym->rname;
		qcc_AclRows(acl->entries, rows);
		QSB_printf(c, "\n/* acl %s */\n", acl->sym->name);
		// C has no arrays of size zero, so an empty ACL gets no table, and the match function
		// below must not mention one.
		if (!rows.empty()) {
			QSB_printf(c, "static const uint8_t %s_tbl[%zu][20] = "
			    "{\n", nm, rows.size());
			for (const struct qcc_acl_row &r : rows) {
				QSB_cat(c, "\t{");
				for (unsigned i = 0; i < 20; i++)
					QSB_printf(c, "%s0x%02x",
					    i ? ", " : "", r.b[i]);
				QSB_cat(c, "},\n");
			}
			QSB_cat(c, "};\n");
		}
		if (acl->log && !rows.empty()) {
			QSB_printf(c, "static const char * const %s_txt[%zu] = "
			    "{\n", nm, rows.size());
			for (const struct qcc_acl_row &r : rows)
				QSB_printf(c, "\t%s,\n", cstr(fmt(
				    "%s %s \"%s%s/%u\"", r.entry->neg ?
				    "NEG_MATCH" : "MATCH", acl->sym->name,
				    r.entry->neg ? "!" : "", r.entry->text,
				    r.entry->mask).c_str()).c_str());
			QSB_cat(c, "};\n");
		}
		QSB_printf(c, "\nstatic int\n%s_match(const struct qrt_ctx *ctx,"
		    " const struct suckaddr *sua)\n{\n", nm);
		// An empty ACL matches nothing. With +log it still reports the miss; the void casts keep
		// unused parameters from causing warnings.
		if (rows.empty()) {
			QSB_cat(c, "\t(void)sua;\n");
			if (acl->log)
				QSB_printf(c, "\tQPI_acl_log(ctx, %s);\n",
				    cstr(fmt("NO_MATCH %s",
				    acl->sym->name).c_str()).c_str());
			else
				QSB_cat(c, "\t(void)ctx;\n");
			QSB_cat(c, "\treturn (0);\n}\n");
		} else {
			// The text array exists only for an ACL with +log, so the argument is either its name,
			// put together from two parts, or NULL.
			QSB_printf(c, "\treturn (QPI_acl_table(ctx, sua, %zuU, "
			    "20U, %s_tbl[0], %s%s, %s));\n}\n", rows.size(),
			    nm, acl->log ? nm : "NULL",
			    acl->log ? "_txt" : "",
			    cstr(fmt("NO_MATCH %s",
			    acl->sym->name).c_str()).c_str());
		}
		QSB_printf(c, "\nstatic const struct qrt_acl %s[1] QGC_UNUSED = {{\n"
		    "\t.magic = QRT_ACL_MAGIC,\n\t.match = %s_match,\n"
		    "\t.name = %s,\n}};\n", nm, nm,
		    cstr(acl->sym->name).c_str());
	}
}

void
proc_fn(struct emit *em, const struct proc *p, unsigned nsub, unsigned mask)
{
	const char *fn = p->sym->rname;

	out(em, 0, "\nstatic void\n%s(const struct qrt_ctx *ctx, "
	    "enum qcl_func_call_e call,\n    enum qcl_func_fail_e *failp)\n{\n",
	    fn);
	// Temporaries are local to a function, so numbering can restart.
	em->ntmp = 0;
	if (p->method != 0) {
		// Methods do not mark themselves: a program without custom
		// subs never touches the workspace for its bitmap.
		out(em, 1, "(void)call;\n");
		out(em, 1, "(void)failp;\n");
		em->leave = "return;";
		stmts(em, p->body, 1);
		out(em, 0, "}\n");
		return;
	}
	// A call with QSUB_CHECK just asks whether the sub may be called here. The answer goes to
	// failp, and the body does not run.
	out(em, 1, "if (call == QSUB_CHECK) {\n");
	out(em, 2, "*failp = QPI_Call_Check(ctx, &QCL_conf, 0x%04xU, %uU);\n",
	    mask, nsub);
	out(em, 2, "return;\n");
	out(em, 1, "}\n");
	out(em, 1, "QPI_Call_Begin(ctx, %uU);\n", nsub);
	// Leaving by goto takes every exit of the body through QPI_Call_End, which pairs with the
	// QPI_Call_Begin above.
	em->leave = "goto qgc_out;";
	stmts(em, p->body, 1);
	// Keeps the label in use when no statement of the body jumps to it; the compiler would warn
	// about it otherwise.
	out(em, 1, "goto qgc_out;\n");
	out(em, 0, "qgc_out:\n");
	out(em, 1, "QPI_Call_End(ctx, %uU);\n", nsub);
	out(em, 0, "}\n");
}

void
symtab_json(struct emit *em, struct qsb *sym)
{
	struct qcc *tl = em->tl;

	// No comma follows this first record, so the text in tl->symtab has to begin its records with
	// one, as the labels below do.
	QSB_printf(sym, "[\n    {\n\t\"dir\": \"program\",\n"
	    "\t\"syntax\": %d\n    }", tl->syntax);
	QCHECK(QSB_finish(tl->symtab) == 0);
	QSB_bcat(sym, QSB_data(tl->symtab), QSB_len(tl->symtab));
	// Labels are recorded while code is generated, so the symbol text can be completed only after
	// the subs have been emitted.
	for (const struct symbol *s : em->label_order)
		QSB_printf(sym, ",\n    {\n\t\"dir\": \"import\",\n"
		    "\t\"type\": \"$QCL\",\n\t\"name\": %s\n    }",
		    jstr(s->name).c_str());
	QSB_cat(sym, "\n]\n");
}

void
emit_subs(struct emit *em, const struct qcc_front *fe,
    const std::vector<unsigned> &subno, std::vector<unsigned> &memo,
    std::vector<char> &done)
{
	// Declarations of every sub, then the dynamic call records.
	for (const struct proc *p = fe->procs; p != NULL; p = p->next)
		QSB_printf(em->pre, "static qcl_func_f %s;\n", p->sym->rname);
	// The records come after the declarations because they hold the functions' addresses, and
	// before the bodies, which may use the records as values.
	for (const struct proc *p = fe->procs; p != NULL; p = p->next) {
		if (p->method != 0)
			continue;
		QSB_printf(em->pre, "\nstatic const struct qcl_sub %s[1] "
		    "QGC_UNUSED = {{\n"
		    "\t.magic = QCL_SUB_MAGIC,\n\t.methods = 0x%04xU,\n"
		    "\t.name = %s,\n\t.qcl_conf = &QCL_conf,\n\t.func = %s,\n"
		    "\t.n = %uU,\n}};\n", p->sym->lname,
		    sub_methods(p, memo, done), cstr(p->sym->name).c_str(),
		    p->sym->rname, subno[p->n]);
	}
	// For a method the number and mask are 0, and proc_fn does not look at them.
	for (const struct proc *p = fe->procs; p != NULL; p = p->next)
		proc_fn(em, p, p->method ? 0 : subno[p->n],
		    p->method ? 0 : sub_methods(p, memo, done));
}

void
emit_labels(struct emit *em)
{
	struct inifin *ifp;

	// Labels the code named: held while the program is loaded.
	for (const struct symbol *s : em->label_order) {
		std::string v = cname("qgc_qcl_", s->name);
		QSB_printf(em->pre, "static QCL_QCL %s;\n", v.c_str());
		// The label is fetched in load and released in discard. This has to follow emit_subs,
		// which finds the labels, and precede emit_code, which closes em->pre.
		ifp = New_IniFin(em->tl);
		QSB_printf(ifp->ini, "\t%s = QPI_qcl_get(ctx, %s);", v.c_str(),
		    cstr(s->name).c_str());
		QSB_printf(ifp->fin, "\t\tQPI_qcl_rel(ctx, %s);\n\t\t%s = NULL;",
		    v.c_str(), v.c_str());
	}
}

void
emit_head(struct emit *em, struct qsb *c)
{
	struct qcc *tl = em->tl;

	// The C program.
	QSB_cat(c, qrt_embedded_header);
	// QCL_conf is defined at the very end, but sub records and call checks take its address
	// earlier, hence the extern declaration.
	QSB_cat(c, "\n\n/* The generated program. */\n"
	    "#define QGC_UNUSED __attribute__((__unused__))\n\n"
	    "extern const struct QCL_conf QCL_conf;\n\n");
	// Finishing the buffer closes it, so whatever adds header text has to be done by now. This is
	// one reason why the subs are generated before the head is written.
	QCHECK(QSB_finish(tl->fh) == 0);
	QSB_bcat(c, QSB_data(tl->fh), QSB_len(tl->fh));
	helpers(em, c);
}

void
emit_sources(const struct qcc *tl, struct qsb *c)
{
	const struct source *sp;

	// Sources, main unit first and the built-in program last.
	QSB_printf(c, "\nstatic const char *qgc_srcname[%u] = {\n",
	    tl->nsources);
	// Names and bodies are written from the same list in the same order, so one index serves both
	// arrays.
	QTAILQ_FOREACH(sp, &tl->sources, list)
		QSB_printf(c, "\t%s,\n", cstr(sp->name).c_str());
	QSB_printf(c, "};\n\nstatic const char *qgc_srcbody[%u] = {\n",
	    tl->nsources);
	QTAILQ_FOREACH(sp, &tl->sources, list) {
		QSB_printf(c, "\t/* %s */\n", sp->name);
		QSB_quote_pfx(c, "\t", sp->b, sp->e - sp->b, QSB_QUOTE_CSTR);
		QSB_cat(c, ",\n");
	}
	QSB_cat(c, "};\n");
}

void
emit_refs(const struct emit *em, struct qsb *c)
{
	// Source references, one per statement.
	QSB_printf(c, "\nstatic const struct qpi_ref qgc_ref[%zu] = {\n",
	    em->refs.empty() ? (size_t)1 : em->refs.size());
	// A token's text is a range without a terminator, so it is copied into a string before cstr,
	// which reads up to the terminating zero.
	for (const struct token *t : em->refs)
		QSB_printf(c, "\t{ QPI_REF_MAGIC, %uU, %zuU, %uU, %uU, %s },\n",
		    t->src->idx, t->off, t->line, t->pos,
		    cstr(std::string(t->b, (size_t)(t->e - t->b)).c_str())
		    .c_str());
	// The array needs at least one row to be valid C. QCL_conf still gives nref as 0 in that case.
	if (em->refs.empty())
		QSB_cat(c, "\t{ QPI_REF_MAGIC, 0U, 0U, 0U, 0U, \"\" },\n");
	QSB_cat(c, "};\n");
}

void
emit_code(struct emit *em, struct qcc_front *fe, struct qsb *c)
{
	// The order follows C's need to see a name before its use: ACLs and backends, then the
	// declarations in em->pre, then the functions that use them.
	acls(em, fe, c);
	backends(em, fe, c);
	// QCL_conf stores the address of a director variable, so even "no backend" needs a variable to
	// point at.
	if (fe->default_director == NULL)
		QSB_cat(c, "\n/* No backend: the default director is null. */\n"
		    "static QCL_BACKEND qgc_no_director;\n");

	QCHECK(QSB_finish(em->pre) == 0);
	QSB_cat(c, "\n");
	QSB_bcat(c, QSB_data(em->pre), QSB_len(em->pre));
	QCHECK(QSB_finish(em->code) == 0);
	QSB_bcat(c, QSB_data(em->code), QSB_len(em->code));
}

void
emit_load(struct qcc *tl, const struct proc * const *methods,
    struct qsb *c)
{
	struct inifin *ifp;
	struct symbol *os;

	// Load: the records in order, counting the completed ones, the init
	// method, then every object must exist.
	QSB_cat(c, "\n/* Completed load steps, and whether qcl_init ran. */\n"
	    "static unsigned qgc_inis;\nstatic unsigned qgc_init_ran;\n"
	    "\nstatic int\nqgc_load(const struct qrt_ctx *ctx)\n{\n");
	QTAILQ_FOREACH(ifp, &tl->inifin, list) {
		QCHECK(QSB_finish(ifp->ini) == 0);
		// A record without load code still moves the count, so that its discard code will run.
		if (QSB_len(ifp->ini) == 0) {
			QSB_printf(c, "\tqgc_inis = %uU;\n", ifp->n);
			continue;
		}
		// The step's code returns on failure before the count is raised. If step 3 fails, qgc_inis
		// is still at the step before, and discard leaves step 3 alone.
		QSB_printf(c, "\t/* %u */\n", ifp->n);
		QSB_bcat(c, QSB_data(ifp->ini), QSB_len(ifp->ini));
		QSB_printf(c, "\n\tqgc_inis = %uU;\n", ifp->n);
	}
	// The flag is set before init runs, so fini is called at discard even when init failed
	// halfway. The handling is tested once, after QPI_qcl_fini.
	QSB_printf(c, "\tqgc_init_ran = 1;\n"
	    "\t%s(ctx, QSUB_STATIC, NULL);\n"
	    "\tQPI_qcl_fini(ctx);\n"
	    "\tif (ctx->qpi->handling == QCL_RET_FAIL)\n"
	    "\t\treturn (1);\n", methods[12]->sym->rname);
	// Init may return before it reaches a constructor, so each object variable is checked and a
	// null one fails the load by name.
	QTAILQ_FOREACH(os, &tl->sym_objects, sideways)
		QSB_printf(c, "\tif (%s == NULL) {\n"
		    "\t\tQRT_fail(ctx, \"Object %s not initialized\");\n"
		    "\t\treturn (1);\n\t}\n", os->rname, os->name);
	QSB_cat(c, "\treturn (0);\n}\n");
}

void
emit_discard(struct qcc *tl, const struct proc * const *methods,
    struct qsb *c)
{
	struct inifin *ifp;

	// Discard: undoes only what the load did, latest first.
	QSB_printf(c, "\nstatic int\nqgc_discard(const struct qrt_ctx *ctx)\n"
	    "{\n"
	    "\tif (qgc_init_ran) {\n"
	    "\t\t%s(ctx, QSUB_STATIC, NULL);\n"
	    "\t\tQPI_qcl_fini(ctx);\n"
	    "\t}\n", methods[13]->sym->rname);
	// Later steps may depend on earlier ones, as a backend does on its via, so they are undone in
	// reverse. The test on qgc_inis skips steps that did not complete.
	QTAILQ_FOREACH_REVERSE(ifp, &tl->inifin, inifinhead, list) {
		QCHECK(QSB_finish(ifp->fin) == 0);
		if (QSB_len(ifp->fin) == 0)
			continue;
		QSB_printf(c, "\tif (qgc_inis >= %uU) {\n", ifp->n);
		QSB_bcat(c, QSB_data(ifp->fin), QSB_len(ifp->fin));
		QSB_cat(c, "\n\t}\n");
	}
	// A second pass, so that the final code of a record runs after the fin code of all records,
	// not just after its own.
	QTAILQ_FOREACH_REVERSE(ifp, &tl->inifin, inifinhead, list) {
		QCHECK(QSB_finish(ifp->final) == 0);
		if (QSB_len(ifp->final) == 0)
			continue;
		QSB_printf(c, "\tif (qgc_inis >= %uU) {\n", ifp->n);
		QSB_bcat(c, QSB_data(ifp->final), QSB_len(ifp->final));
		QSB_cat(c, "\n\t}\n");
	}
	// Resetting both keeps a second discard from repeating the work, and lets a new load start its
	// count afresh.
	QSB_cat(c, "\tqgc_inis = 0;\n\tqgc_init_ran = 0;\n\treturn (0);\n}\n");
}

void
emit_events(struct qcc *tl, struct qsb *c)
{
	struct inifin *ifp;

	// Events: warm in order up to the first failure, cold in reverse.
	QSB_cat(c, "\nstatic int\nqgc_event(const struct qrt_ctx *ctx, "
	    "enum qcl_event_e ev)\n{\n"
	    "\tint r = 0;\n\n"
	    "\tswitch (ev) {\n"
	    "\tcase QCL_EVENT_LOAD:\n\t\treturn (qgc_load(ctx));\n"
	    "\tcase QCL_EVENT_DISCARD:\n\t\treturn (qgc_discard(ctx));\n"
	    "\tcase QCL_EVENT_WARM:\n");
	QTAILQ_FOREACH(ifp, &tl->inifin, list) {
		QCHECK(QSB_finish(ifp->event) == 0);
		if (QSB_len(ifp->event) == 0)
			continue;
		// The event text is an expression without a semicolon. Once one returns non-zero, r stops
		// the later ones and becomes the result.
		QSB_cat(c, "\t\tif (r == 0)\n\t\t\tr = ");
		QSB_bcat(c, QSB_data(ifp->event), QSB_len(ifp->event));
		QSB_cat(c, ";\n");
	}
	QSB_cat(c, "\t\treturn (r);\n\tcase QCL_EVENT_COLD:\n");
	// The buffers were finished in the loop for warm, so they are read here as they are. Results
	// are discarded, as cold returns 0 in any case.
	QTAILQ_FOREACH_REVERSE(ifp, &tl->inifin, inifinhead, list) {
		if (QSB_len(ifp->event) == 0)
			continue;
		QSB_cat(c, "\t\t(void)");
		QSB_bcat(c, QSB_data(ifp->event), QSB_len(ifp->event));
		QSB_cat(c, ";\n");
	}
	QSB_cat(c, "\t\treturn (0);\n\tdefault:\n\t\t(void)ctx;\n"
	    "\t\treturn (1);\n\t}\n}\n");
}

void
emit_conf(struct qcc *tl, const struct qcc_front *fe,
    const struct emit *em, const struct proc * const *methods, unsigned nsub,
    struct qsb *c)
{
	struct symbol *os;
	unsigned u;

	// Object instances, ending at the first null row.
	QSB_cat(c, "\nstatic const struct qpi_ii qgc_instances[] = {\n");
	// The row holds the address of the object's variable, since the object itself is not created
	// until load.
	QTAILQ_FOREACH(os, &tl->sym_objects, sideways)
		QSB_printf(c, "\t{ &%s, %s },\n", os->rname,
		    cstr(os->name).c_str());
	QSB_cat(c, "\t{ NULL, NULL }\n};\n");

	// default_director is the address of a variable, because the backend is created at load; the
	// probe is a static array and is named directly. The %d values get their U suffix from the
	// format.
	QSB_printf(c, "\nconst struct QCL_conf QCL_conf = {\n"
	    "\t.magic = QCL_CONF_MAGIC,\n"
	    "\t.syntax = %dU,\n"
	    "\t.default_director = &%s,\n"
	    "\t.default_probe = %s,\n"
	    "\t.nref = %zuU,\n"
	    "\t.ref = qgc_ref,\n"
	    "\t.nsrc = %uU,\n"
	    "\t.nsub = %uU,\n"
	    "\t.srcname = qgc_srcname,\n"
	    "\t.srcbody = qgc_srcbody,\n"
	    "\t.nqmod = %u,\n"
	    "\t.instance_info = qgc_instances,\n"
	    "\t.event_qcl = qgc_event,\n",
	    tl->syntax,
	    fe->default_director != NULL ? fe->default_director->rname :
	    "qgc_no_director",
	    fe->default_probe != NULL ? fe->default_probe->rname : "NULL",
	    em->refs.size(), tl->nsources, nsub, tl->qmod_count);
	// Both tables are read with the same index, so the name of a slot and the method's function
	// belong together. qcc_Emit has made sure that no entry is null.
	for (u = 0; u < qcc_nmethods; u++)
		QSB_printf(c, "\t.%s_func = %s,\n", method_slots[u],
		    methods[u]->sym->rname);
	QSB_cat(c, "};\n");
}

void
instance_cb(struct qcc *tl, const struct symbol *sym)
{
	(void)tl;
	(void)sym;
}

} // namespace

int
qcc_Emit(struct qcc *tl, struct qsb *c, struct qsb *sym)
{
	// Returns 0 with c and sym finished. If a method has no body it returns -1 before anything is
	// written to c or sym. The caller must pass a program checked without errors.
	struct qcc_front *fe = qcc_Front(tl);
	struct emit em;
	const struct proc *methods[14] = {};
	// Sized by the number of procs and indexed by p->n, which must therefore be below nprocs.
	std::vector<unsigned> memo(fe->nprocs);
	std::vector<char> done(fe->nprocs);
	std::vector<unsigned> subno(fe->nprocs);
	unsigned nsub = 0, u;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK(!tl->err);
	(void)instance_cb;
	em.tl = tl;
	em.code = new_sb();
	em.pre = new_sb();
	em.helpers = 0;
	em.leave = "return;";
	em.ntmp = 0;

	// Custom subs are numbered from 0 in definition order.
	for (const struct proc *p = fe->procs; p != NULL; p = p->next) {
		if (p->method != 0) {
			// The method's place is found by its bit, not by the order in the source, so methods[]
			// lines up with qcc_methods.
			for (u = 0; u < qcc_nmethods; u++)
				if (qcc_methods[u].bit == p->method)
					methods[u] = p;
			continue;
		}
		// Methods take no number: with recv, a, b in the list, a gets 0 and b gets 1. At the end
		// nsub is the count stored in QCL_conf.
		subno[p->n] = nsub++;
	}
	for (u = 0; u < qcc_nmethods; u++) {
		if (methods[u] == NULL) {
			QSB_printf(tl->sb, "Method '%s' has no body "
			    "(is the built-in program missing?)\n",
			    qcc_methods[u].name);
			// The message is about the whole program and has no token to point at, so err is set
			// directly. Both buffers are released here because the normal end is not reached.
			tl->err = 1;
			QSB_destroy(&em.code);
			QSB_destroy(&em.pre);
			return (-1);
		}
	}

	// The subs come first although their text appears late in the program. Generating them fills
	// refs, labels and helper bits, which the steps after this one write out.
	emit_subs(&em, fe, subno, memo, done);
	emit_labels(&em);
	emit_head(&em, c);
	emit_sources(tl, c);
	emit_refs(&em, c);
	emit_code(&em, fe, c);
	// The load, discard and event functions walk tl->inifin, so the records added for labels and
	// backends must be in the list by now.
	emit_load(tl, methods, c);
	emit_discard(tl, methods, c);
	emit_events(tl, c);
	emit_conf(tl, fe, &em, methods, nsub, c);
	symtab_json(&em, sym);
	QSB_destroy(&em.code);
	QSB_destroy(&em.pre);
	QCHECK(QSB_finish(c) == 0);
	QCHECK(QSB_finish(sym) == 0);
	return (tl->err ? -1 : 0);
}
