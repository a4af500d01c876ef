/* The compiler's value types, the methods three of them carry, and the
 * runtime descriptors that name each type's C representation. */
#include <stdio.h>
#include <string.h>


#include "qas.h"
#include "qrt_type.h"
#include "qcc_compile.h"

// Turns the type table qcc_types.tbl into the compiler's view of each value type, expanding it
// once for the type structs, once for the list that lookups walk, and once for the exported
// runtime descriptors. The method tables pair a method name with a C text template. qcc_Type_Init
// enters them in the symbol table as "TYPE.method", with the table row kept in eval_priv.
// QCC_Type_EvalMethod later takes that row back from the symbol and returns its template.
static const struct qcc_method backend_methods[] = {
	{ QCC_METHOD_MAGIC, BACKEND, "resolve",
	    "QRT_DirectorResolve(ctx, \v1)", 1 },
	{ QCC_METHOD_MAGIC, NULL, NULL, NULL, 0 },
};

static const struct qcc_method stevedore_methods[] = {
	{ QCC_METHOD_MAGIC, BYTES, "free_space",
	    "QRT_stevedore_free_space(\v1)", 0 },
	{ QCC_METHOD_MAGIC, BYTES, "used_space",
	    "QRT_stevedore_used_space(\v1)", 0 },
	{ QCC_METHOD_MAGIC, BOOL, "happy",
	    "QRT_stevedore_happy(\v1)", 0 },
	{ QCC_METHOD_MAGIC, NULL, NULL, NULL, 0 },
};

static const struct qcc_method strings_methods[] = {
	{ QCC_METHOD_MAGIC, STRING, "upper",
	    "QRT_UpperLowerStrands(ctx, \vT, 1)", 1 },
	{ QCC_METHOD_MAGIC, STRING, "lower",
	    "QRT_UpperLowerStrands(ctx, \vT, 0)", 1 },
	{ QCC_METHOD_MAGIC, NULL, NULL, NULL, 0 },
};

// The one-element array lets the bare type name decay to a pointer. The variadic tail swallows the
// columns that only the last expansion reads.
#define QCC_TYPE(nm, pfx, tostr, mul, sf, bf, ni, meth, ...)		\
	const struct type nm[1] = {{ QCC_TYPE_MAGIC, #nm, meth, pfx, tostr,	\
	    mul, sf, bf, ni }};
#include "qcc_types.tbl"
#undef QCC_TYPE

static const qcc_type_t all_types[] = {
#define QCC_TYPE(nm, ...) nm,
#include "qcc_types.tbl"
#undef QCC_TYPE
};

const qcc_type_t *
QCC_Types(unsigned *n)
{
	QCHECK_NN(n);
	*n = sizeof all_types / sizeof all_types[0];
	return (all_types);
}

qcc_type_t
QCC_Type(const char *p)
{
	QCHECK_NN(p);
	for (qcc_type_t t : all_types)
		if (!strcmp(t->name, p))
			return (t);
	return (NULL);
}

static void
qcc_type_init(struct qcc *tl, qcc_type_t fmt)
{
	const struct qcc_method *vm;
	struct symbol *sym;
	char buf[80];

	sym = QCC_MkSym(tl, fmt->name, SYM_TYPE, SYM_NONE, 40, 41);
	QCHECK_NN(sym);
	if (tl->err)
		return;
	// A type without methods has a NULL table; otherwise the row with a NULL type ends the walk.
	for (vm = fmt->methods; vm != NULL && vm->type != NULL; vm++) {
		QCHECK(vm->magic == QCC_METHOD_MAGIC);
		QCHECK(snprintf(buf, sizeof buf, "%s.%s", fmt->name,
		    vm->name) < (int)sizeof buf);
		sym = QCC_MkSym(tl, buf, SYM_TYPE, SYM_METHOD, 40, 41);
		QCHECK_NN(sym);
		sym->type = vm->type;
		sym->eval = qcc_Eval_TypeMethod;
		sym->eval_priv = vm;
		if (tl->err)
			return;
	}
}

void
qcc_Type_Init(struct qcc *tl)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	// A type given a method table must also be listed here, or its methods never become symbols.
	for (qcc_type_t t : { BACKEND, STEVEDORE, STRINGS }) {
		qcc_type_init(tl, t);
		if (tl->err)
			return;
	}
}

const char *
QCC_Type_EvalMethod(struct qcc *tl, const struct symbol *sym)
{
	const struct qcc_method *vm;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(sym, QCC_SYMBOL_MAGIC);
	QCHECK(sym->kind == SYM_METHOD);
	vm = (const struct qcc_method *)sym->eval_priv;
	QCHECK_OBJ_NN(vm, QCC_METHOD_MAGIC);

	qcc_NextToken(tl);
	// With func set the call needs empty parentheses, as in "x.resolve()"; "x.happy" takes none.
	if (vm->func) {
		if (qcc_ExpectSkip(tl, '('))
			return (NULL);
		if (qcc_ExpectSkip(tl, ')'))
			return (NULL);
	}
	return (vm->impl);
}

/* The exported descriptors; the daemon links this unit whole so modules
 * find them. */
#define QCC_RT_RT(nm, ln, ct, sz)					\
	extern "C" const struct qrt_type QCL_TYPE_##nm[1] = {{		\
	    QRT_TYPE_MAGIC, ln, #nm, ct, sz }};
// The rt column picks RT or NORT by token pasting; NORT rows export nothing.
#define QCC_RT_NORT(nm, ln, ct, sz)
#define QCC_TYPE(nm, pfx, tostr, mul, sf, bf, ni, meth, rt, ln, ct, sz)	\
	QCC_RT_##rt(nm, ln, ct, sz)
#include "qcc_types.tbl"
#undef QCC_TYPE
#undef QCC_RT_RT
#undef QCC_RT_NORT
