/* The call binder: a module function's specification and the argument list
 * of a call give the C call through the program's copy of the module's
 * function table. Positional arguments come first, then "name = value";
 * private slots are supplied here, never by the caller. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qjsn.h"
#include "qcc_compile.h"

namespace {

struct qcc_arg {
	const char		*type;
	const char		*name;
	const char		*dflt;		/* QCL literal text, or null */
	const struct qjsn_val	*enums;		/* words, or null */
	bool			optional;
	bool			priv;
	bool			given;
	std::string		text;		/* C text of the value */
};

std::string
qsb_str(struct qsb *sb)
{
	return (std::string(QSB_data(sb), (size_t)QSB_len(sb)));
}

/* An enum word as the table's pointer to it, or false when the word is
 * not one of the argument's. */
bool
enum_text(const std::string &table, const struct qjsn_val *words,
    const char *b, size_t l, std::string &out)
{
	const struct qjsn_val *w;

	QTAILQ_FOREACH(w, &words->children, list) {
		if (strlen(w->value) == l && !memcmp(w->value, b, l)) {
			out = table + ".enum_" + w->value;
			return (true);
		}
	}
	return (false);
}

void
enum_error(struct qcc *tl, const struct qcc_arg &a)
{
	const struct qjsn_val *w;
	const char *sep = "";

	QSB_printf(tl->sb, "Wrong enum value for argument '%s'. Expected "
	    "one of:\n\t", a.name);
	QTAILQ_FOREACH(w, &a.enums->children, list) {
		QSB_printf(tl->sb, "%s%s", sep, w->value);
		sep = ", ";
	}
	QSB_cat(tl->sb, "\n");
}

/* The value of an argument at the current token. */
void
arg_value(struct qcc *tl, const std::string &table, struct qcc_arg &a)
{
	struct qsb *sb;

	if (a.enums != NULL) {
		if (qcc_Expect(tl, ID))
			return;
		if (!enum_text(table, a.enums, tl->t->b,
		    (size_t)(tl->t->e - tl->t->b), a.text)) {
			enum_error(tl, a);
			qcc_ErrWhere(tl, tl->t);
			return;
		}
		qcc_NextToken(tl);
		return;
	}
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	qcc_Expr_Arg(tl, QCC_Type(a.type), sb);
	QCHECK(QSB_finish(sb) == 0);
	a.text = qsb_str(sb);
	QSB_destroy(&sb);
}

/* A default is QCL text of its own: lexed as a unit and compiled as a
 * value of the argument's type. */
void
default_value(struct qcc *tl, const std::string &table, struct qcc_arg &a,
    const struct token *at)
{
	struct token *save, *last;
	struct source *sp;

	if (a.enums != NULL) {
		if (!enum_text(table, a.enums, a.dflt, strlen(a.dflt),
		    a.text)) {
			enum_error(tl, a);
			QSB_printf(tl->sb, "(default of the module)\n");
			qcc_ErrWhere(tl, at);
		}
		return;
	}
	save = tl->t;
	last = QTAILQ_LAST(&tl->tokens, tokenhead);
	sp = qcc_new_source(TlDup(tl, a.dflt), "default", a.name);
	qcc_lex_source(tl, sp, 1);
	if (tl->err) {
		tl->t = save;
		return;
	}
	tl->t = last != NULL ? QTAILQ_NEXT(last, list) :
	    QTAILQ_FIRST(&tl->tokens);
	arg_value(tl, table, a);
	if (!tl->err && tl->t->tok != EOI) {
		QSB_printf(tl->sb, "Default of argument '%s' is not one "
		    "value\n", a.name);
		qcc_ErrWhere(tl, tl->t);
	}
	tl->t = save;
}

/* What the generated code passes for a private slot. */
std::string
priv_text(struct qcc *tl, const struct qcc_arg &a, const struct symbol *sym)
{
	struct inifin *ifp;
	std::string key;
	unsigned n;

	if (!strcmp(a.type, "PRIV_CALL")) {
		n = tl->unique++;
		Fh(tl, 0, "static struct qmod_priv qmod_priv_call_%u;\n", n);
		ifp = New_IniFin(tl);
		QSB_printf(ifp->fin, "\t\tQRT_priv_fini(ctx, "
		    "&qmod_priv_call_%u);", n);
		return ("&qmod_priv_call_" + std::to_string(n));
	}
	QCHECK_NN(sym->qmod_name);
	if (!strcmp(a.type, "PRIV_QCL"))
		return (std::string("&qmod_priv_") + sym->qmod_name);
	// Task and top slots of a method belong to its instance, those of
	// functions to the module.
	if (sym->kind == SYM_INSTANCE)
		key = std::string("&") + sym->rname;
	else
		key = std::string("&qmod_priv_") + sym->qmod_name;
	if (!strcmp(a.type, "PRIV_TASK"))
		return ("QRT_priv_task(ctx, " + key + ")");
	QCHECK(!strcmp(a.type, "PRIV_TOP"));
	return ("QRT_priv_top(ctx, " + key + ")");
}

}  // namespace

void
qcc_Eval_Func(struct qcc *tl, const struct qjsn_val *spec, const char *extra,
    const struct symbol *sym, struct qsb *sb)
{
	const struct qjsn_val *v, *cn, *rec;
	std::vector<qcc_arg> args;
	std::string table, call;
	const struct token *t0;
	size_t u, pos = 0;
	bool named = false;
	const char *sep;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(spec, QJSN_VAL_MAGIC);
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	QCHECK_NN(sb);
	cn = qjsn_nth(spec, 1);
	rec = qjsn_nth(spec, 2);
	QCHECK(qjsn_is_string(cn) && qjsn_is_string(rec));
	table.assign(cn->value, strcspn(cn->value, "."));

	for (v = qjsn_nth(spec, 3); v != NULL; v = QTAILQ_NEXT(v, list)) {
		qcc_arg a;
		a.type = qjsn_nth(v, 0)->value;
		a.name = qjsn_nth(v, 1)->value;
		a.dflt = qjsn_is_string(qjsn_nth(v, 2)) ? qjsn_nth(v, 2)->value : NULL;
		a.enums = qjsn_is_array(qjsn_nth(v, 3)) ? qjsn_nth(v, 3) : NULL;
		a.optional = qjsn_is_true(qjsn_nth(v, 4));
		a.priv = qcc_Qmod_IsPriv(a.type) != 0;
		a.given = false;
		args.push_back(a);
	}

	t0 = tl->t;
	if (qcc_ExpectSkip(tl, '('))
		return;
	if (tl->err)
		return;
	while (tl->t->tok != ')') {
		qcc_arg *ap = NULL;
		struct token *tn = qcc_PeekToken(tl);

		if (tl->t->tok == ID && tn != NULL && tn->tok == '=') {
			named = true;
			for (auto &a : args)
				if (!a.priv && strlen(a.name) ==
				    (size_t)(tl->t->e - tl->t->b) &&
				    !memcmp(a.name, tl->t->b,
				    (size_t)(tl->t->e - tl->t->b)))
					ap = &a;
			if (ap == NULL) {
				QSB_cat(tl->sb, "Unknown argument '");
				qcc_ErrToken(tl, tl->t);
				QSB_cat(tl->sb, "'\n");
				qcc_ErrWhere(tl, tl->t);
				return;
			}
			if (ap->given) {
				QSB_printf(tl->sb, "Argument '%s' already "
				    "used\n", ap->name);
				qcc_ErrWhere(tl, tl->t);
				return;
			}
			qcc_NextToken(tl);
			qcc_NextToken(tl);
			if (tl->err)
				return;
		} else {
			if (named) {
				QSB_cat(tl->sb, "Positional argument after "
				    "named arguments\n");
				qcc_ErrWhere(tl, tl->t);
				return;
			}
			while (pos < args.size() && args[pos].priv)
				pos++;
			if (pos == args.size()) {
				QSB_cat(tl->sb, "Too many arguments\n");
				qcc_ErrWhere(tl, tl->t);
				return;
			}
			ap = &args[pos++];
		}
		arg_value(tl, table, *ap);
		if (tl->err)
			return;
		ap->given = true;
		if (tl->t->tok != ',')
			break;
		qcc_NextToken(tl);
		if (tl->err)
			return;
	}
	if (qcc_Expect(tl, ')'))
		return;

	for (auto &a : args) {
		if (a.priv) {
			a.text = priv_text(tl, a, sym);
			a.given = true;
		} else if (!a.given && a.dflt != NULL) {
			default_value(tl, table, a, tl->t);
			if (tl->err)
				return;
			a.given = true;
		} else if (!a.given && !a.optional) {
			QSB_printf(tl->sb, "Argument '%s' missing\n", a.name);
			qcc_ErrWhere2(tl, t0, tl->t);
			return;
		}
	}
	qcc_NextToken(tl);
	if (tl->err)
		return;

	call = std::string(cn->value) + "(ctx";
	if (extra != NULL)
		call += std::string(", ") + extra;
	else if (sym->kind == SYM_INSTANCE)
		call += std::string(", ") + sym->rname;
	if (*rec->value != '\0') {
		call += std::string(", &(") + rec->value + "){";
		sep = " ";
		for (auto &a : args) {
			if (!a.optional)
				continue;
			call += std::string(sep) + ".valid_" + a.name +
			    " = " + (a.given ? "1" : "0");
			sep = ", ";
		}
		for (auto &a : args) {
			if (!a.given)
				continue;
			call += std::string(sep) + "." + a.name + " = " +
			    a.text;
			sep = ", ";
		}
		call += " }";
	} else {
		for (u = 0; u < args.size(); u++) {
			// Only an argument record can leave one out.
			QCHECK(args[u].given);
			call += ", " + args[u].text;
		}
	}
	call += ")";
	QSB_cat(sb, call.c_str());
}
