/* The QCL compiler's shared records: the compiler instance, tokens, source
 * units, the symbol tree, types, and the operations its parts call. */
#ifndef QCC_COMPILE_H
#define QCC_COMPILE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <unordered_set>
#include <vector>

#include "qqueue.h"
#include "qsb.h"
#include "qss.h"
#include "qcc.h"

struct qfil_path;
struct qcc;
struct symbol;
struct expr;
struct proc;
struct qmod_import;
struct qcc_qmod_obj;
struct qjsn;
struct qjsn_val;

/*--------------------------------------------------------------------
 * Tokens. One-byte punctuation is its own byte value; the rest follow.
 */
enum qcc_tok : unsigned {
	T_INC = 256,	/* ++ */
	T_DEC,		/* -- */
	T_CAND,		/* && */
	T_COR,		/* || */
	T_LEQ,		/* <= */
	T_GEQ,		/* >= */
	T_EQ,		/* == */
	T_NEQ,		/* != */
	T_NOMATCH,	/* !~ */
	T_INCR,		/* += */
	T_DECR,		/* -= */
	T_MUL,		/* *= */
	T_DIV,		/* /= */
	T_SHL,		/* << */
	T_SHR,		/* >> */
	ID,		/* name, possibly dotted */
	CNUM,		/* integer */
	FNUM,		/* decimal with a fraction */
	CSTR,		/* "..." or {"..."} */
	CSRC,		/* C{ ... }C */
	EOI,		/* end of a unit */
};

/* Name of a token kind for messages: "ID", "CSTR", "'('"... */
const char *qcc_TokName(unsigned tok);

struct source;

struct token {
	unsigned		tok;
	const char		*b;
	const char		*e;
	struct source		*src;
	QTAILQ_ENTRY(token)	list;		/* the compiler's token list */
	QTAILQ_ENTRY(token)	src_list;	/* the unit's own tokens */
	unsigned		cnt;
	char			*dec;		/* decoded text of a CSTR */
	double			num;		/* value of CNUM and FNUM */
	size_t			off;		/* byte offset in the unit */
	unsigned		line;		/* 1-based */
	unsigned		pos;		/* 1-based column, in bytes */
};
QTAILQ_HEAD(tokenhead, token);

/*--------------------------------------------------------------------
 * Source units.
 */
struct source {
	unsigned		magic;
#define QCC_SOURCE_MAGIC	0xf756fe82
	QTAILQ_ENTRY(source)	list;
	const char		*kind;
	char			*name;
	const char		*b;
	const char		*e;
	unsigned		idx;
	struct source		*parent;
	const struct token	*parent_tok;
	struct tokenhead	src_tokens;
	char			*freeme;	/* text owned by the unit */
};

/* A unit over text (up to its NUL; not copied), of a kind, with a name. */
struct source *qcc_new_source(const char *text, const char *kind,
    const char *name);
/* Reads a file along qcl_path; the unit, or null after an error. */
struct source *qcc_file_source(struct qcc *tl, const char *fn);
/* Lexes a unit (the instance owns it from here on) and appends its tokens,
 * includes expanded, to the token list; eoi keeps the end-of-input token. */
void qcc_lex_source(struct qcc *tl, struct source *sp, int eoi);

/*--------------------------------------------------------------------
 * Types.
 */
struct type;
typedef const struct type *qcc_type_t;

struct qcc_method {
	unsigned		magic;
#define QCC_METHOD_MAGIC	0x594108cd
	qcc_type_t		type;
	const char		*name;
	const char		*impl;
	int			func;
};

struct type {
	unsigned		magic;
#define QCC_TYPE_MAGIC		0xfae932d9
	const char		*name;
	const struct qcc_method	*methods;
	const char		*global_pfx;
	const char		*tostring;
	qcc_type_t		multype;
	int			stringform;
	int			bodyform;
	int			noindent;
};

#define QCC_TYPE(nm, ...) extern const struct type nm[1];
#include "qcc_types.tbl"
#undef QCC_TYPE

/* The type of that exact name, or null. */
qcc_type_t QCC_Type(const char *name);
/* Every type, in table order; n receives the count. */
const qcc_type_t *QCC_Types(unsigned *n);
void qcc_Type_Init(struct qcc *tl);
const char *QCC_Type_EvalMethod(struct qcc *tl, const struct symbol *sym);

/*--------------------------------------------------------------------
 * Symbols.
 */
struct qcc_namespace {
	unsigned		magic;
#define QCC_NAMESPACE_MAGIC	0x27b842f4
	const char		*name;
	int			id;
};
#define QCC_NAMESPACE_MAIN	0
#define QCC_NAMESPACE_TYPE	1
#define QCC_NAMESPACE__MAX	2
extern const struct qcc_namespace SYM_MAIN[1];
extern const struct qcc_namespace SYM_TYPE[1];

struct kind {
	unsigned		magic;
#define QCC_KIND_MAGIC		0xfad72443
	const char		*name;
};
#define QCC_KINDS(X) \
	X(NONE, "none") X(RESERVED, "reserved") X(ALIAS, "alias") \
	X(ACL, "acl") X(ACTION, "action") X(BACKEND, "backend") \
	X(FUNC, "func") X(INSTANCE, "instance") X(METHOD, "method") \
	X(OBJECT, "object") X(PROBE, "probe") X(STEVEDORE, "stevedore") \
	X(SUB, "sub") X(VAR, "var") X(QCL, "qcl") X(QMOD, "qmod")
#define QCC_KIND_DECL(u, l) extern const struct kind SYM_##u[1];
QCC_KINDS(QCC_KIND_DECL)
#undef QCC_KIND_DECL

struct symmode {
	const char		*name;
	unsigned		noerr;
	unsigned		partial;
};
extern const struct symmode SYMTAB_NOERR[1];
extern const struct symmode SYMTAB_CREATE[1];
extern const struct symmode SYMTAB_EXISTING[1];
extern const struct symmode SYMTAB_PARTIAL[1];
extern const struct symmode SYMTAB_PARTIAL_NOERR[1];

struct symxref {
	const char		*name;
};
extern const struct symxref XREF_NONE[1];
extern const struct symxref XREF_DEF[1];
extern const struct symxref XREF_REF[1];

typedef void sym_wildcard_t(struct qcc *, struct symbol *parent,
    struct symbol *sym);
typedef void sym_act_f(struct qcc *, struct token *, struct symbol *);
typedef void sym_expr_t(struct qcc *, struct expr **, qcc_type_t,
    const struct symbol *);
typedef void symwalk_f(struct qcc *, const struct symbol *);

struct symtab;
QTAILQ_HEAD(symtabhead, symtab);
QTAILQ_HEAD(symbolhead, symbol);

struct symtab {
	unsigned		magic;
#define QCC_SYMTAB_MAGIC	0x084d9c8a
	unsigned		nlen;
	char			*name;
	struct symtab		*parent;
	QTAILQ_ENTRY(symtab)	list;
	struct symtabhead	children;
	struct symbolhead	symbols;
};

struct symbol {
	unsigned		magic;
#define QCC_SYMBOL_MAGIC	0x3368c9fb
	QTAILQ_ENTRY(symbol)	list;
	QTAILQ_ENTRY(symbol)	sideways;
	const char		*name;
	int			lorev;
	int			hirev;
	struct symtab		*symtab;
	const char		*qmod_name;
	sym_wildcard_t		*wildcard;
	const struct kind	*kind;
	sym_act_f		*action;
	unsigned		action_mask;
	const struct token	*def_b;
	const struct token	*def_e;
	const struct token	*ref_b;
	qcc_type_t		type;
	sym_expr_t		*eval;
	const void		*eval_priv;
	struct proc		*proc;
	unsigned		noref;
	unsigned		nref;
	unsigned		ndef;
	const char		*extra;
	struct qmod_import	*import;
	const char		*rname;
	unsigned		r_methods;
	const char		*lname;
	unsigned		w_methods;
	const char		*uname;
	unsigned		u_methods;
	/* Ours: rname and lname are heap copies freed with the instance. */
	unsigned		heap_names;
	/* Ours: of an instance, the object symbol its "new" named, whose
	 * full name its methods are declared below. */
	const struct symbol	*objsym;
};

struct symbol *QCC_SymbolGet(struct qcc *tl, const struct qcc_namespace *ns,
    const struct kind *kind, const struct symmode *e,
    const struct symxref *x);
struct symbol *QCC_MkSym(struct qcc *tl, const char *name,
    const struct qcc_namespace *ns, const struct kind *kind, int lorev,
    int hirev);
struct symbol *QCC_MkSymAlias(struct qcc *tl, const char *alias,
    const char *name);
const struct kind *QCC_HandleKind(qcc_type_t fmt);
void QCC_GlobalSymbol(struct symbol *sym, qcc_type_t type);
struct symbol *QCC_HandleSymbol(struct qcc *tl, qcc_type_t fmt);
void QCC_PrintCName(struct qsb *sb, const char *b, const char *e);
void QCC_SymName(struct qsb *sb, const struct symbol *sym);
struct symbol *QCC_TypeSymbol(struct qcc *tl, const struct kind *kind,
    qcc_type_t type);
void QCC_WalkSymbols(struct qcc *tl, symwalk_f *func,
    const struct qcc_namespace *ns, const struct kind *kind);
/* Ours: the symbol of that dotted name matched over lorev..hirev without
 * asking a wildcard, or null; the nodes on the path are made as by any
 * lookup. */
struct symbol *qcc_SymFind(struct qcc *tl, const struct qcc_namespace *ns,
    const char *name, const struct kind *kind, int lorev, int hirev);

/*--------------------------------------------------------------------
 * Language variables: one table, in declaration order.
 */
struct qcc_var_row {
	const char		*name;
	qcc_type_t		type;
	int			lorev;
	int			hirev;
	unsigned		r_methods;
	unsigned		w_methods;
	unsigned		u_methods;
	const char		*hdrset;	/* wildcard parents: the set */
	int			protect;	/* protected headers */
};
extern const struct qcc_var_row qcc_var_rows[];
extern const unsigned qcc_var_nrows;

void qcc_Var_Init(struct qcc *tl);
sym_wildcard_t qcc_Var_Wildcard;
/* Emits the header constant of a header symbol at its first use. */
void qcc_Var_HeaderUse(struct qcc *tl, const struct symbol *sym);

/*--------------------------------------------------------------------
 * Literals, flags, fields, addresses and storages.
 */
struct fld_spec {
	const char		*name;
	struct token		*found;
};

void qcc_regexp(struct qcc *tl, struct qsb *sb);
void Resolve_Sockaddr(struct qcc *tl, const char *host, const char *port,
    const char **ipv4, const char **ipv4_ascii, const char **ipv6,
    const char **ipv6_ascii, const char **p_ascii, int maxips,
    const struct token *t_err, const char *errid);
/* The resolver Resolve_Sockaddr asks; tests put a fixed one here. */
typedef int qcc_resolver_f(const char *addr, const char *def_port,
    qss_resolved_f *func, void *priv, const char **err);
extern qcc_resolver_f *qcc_resolver;
int qcc_BoolVal(struct qcc *tl);
double qcc_DurationUnit(struct qcc *tl);
void qcc_Duration(struct qcc *tl, double *d);
int64_t qcc_UintVal(struct qcc *tl);
void qcc_ByteVal(struct qcc *tl, int64_t *d);
int qcc_IsFlagRaw(struct qcc *tl, const struct token *t1,
    const struct token *t2);
int qcc_IsFlag(struct qcc *tl);
char *qcc_Dup_be(const char *b, const char *e);
int qcc_Has_qcl_prefix(const char *b);
struct fld_spec *qcc_FldSpec(struct qcc *tl, const char *first, ...);
void qcc_IsField(struct qcc *tl, struct token **t, struct fld_spec *fs);
void qcc_FieldsOk(struct qcc *tl, const struct fld_spec *fs);
void qcc_stevedore(struct qcc *tl, const char *name);

/*--------------------------------------------------------------------
 * The compiler instance.
 */
struct inifin {
	unsigned		magic;
#define QCC_INIFIN_MAGIC	0x583c274c
	unsigned		n;
	struct qsb		*ini;
	struct qsb		*fin;
	struct qsb		*final;
	struct qsb		*event;
	QTAILQ_ENTRY(inifin)	list;
};
QTAILQ_HEAD(inifinhead, inifin);
QTAILQ_HEAD(sourcehead, source);
QTAILQ_HEAD(qmodobjhead, qcc_qmod_obj);
QTAILQ_HEAD(qmodimporthead, qmod_import);

/* Called back by QCC_Free for a part of the compiler that keeps records of
 * its own in the instance. */
typedef void qcc_fini_f(struct qcc *tl);

struct qcc {
	unsigned		magic;
#define QCC_MAGIC		0x24ad719d
	int			syntax;
	struct qfil_path	*qcl_path;
	struct qfil_path	*qmod_path;
	unsigned		unsafe_path;
	struct symtab		*syms[QCC_NAMESPACE__MAX];
	struct tokenhead	tokens;
	struct sourcehead	sources;
	unsigned		nsources;
	struct token		*t;
	struct qsb		*symtab;
	struct qsb		*sb;
	int			err;
	struct symbolhead	sym_objects;
	struct symbolhead	sym_qmods;
	struct qmodobjhead	qmod_objects;
	unsigned		unique;
	unsigned		qmod_count;

	/* Ours. */
	struct qsb		*fh;		/* generated header text */
	int			hindent;
	struct inifinhead	inifin;
	unsigned		ninifin;
	int			warn;		/* next location is a warning */
	const struct token	*t_walk;	/* token a lookup is walking */
	void			*mem;		/* TlAlloc blocks */
	std::vector<struct source *>	*units;
	std::unordered_set<const struct symbol *>	*hdr_emitted;
	struct qcc_front	*fe;		/* the parser's state */
	unsigned		err_unref;	/* unused objects are errors */
	unsigned		allow_inline_c;
	struct qmodimporthead	imports;	/* accepted descriptions */
	struct qmodimporthead	all_imports;	/* every record alive */
	struct qsb		*fb;		/* body being compiled */
	const char		*builtin;	/* the built-in program */
	unsigned		tables_done;	/* types, variables, actions */
	std::vector<qcc_fini_f *>	*finis;	/* teardowns joined */
};

/* A new instance with empty tables and paths, syntax 41, safe paths. */
struct qcc *QCC_New(void);
void QCC_Free(struct qcc **ptl);
/* Joins func to the instance's teardown, once however often it is offered;
 * QCC_Free calls the teardowns latest first, before it frees the symbols,
 * sources and memory of the instance. */
void qcc_AddFini(struct qcc *tl, qcc_fini_f *func);

/* Zeroed memory and copies living as long as the instance. */
void *TlAlloc(struct qcc *tl, size_t len);
char *TlDup(struct qcc *tl, const char *s);
char *TlDupTok(struct qcc *tl, const struct token *t);

/* Generated output. */
void Fh(struct qcc *tl, int indent, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));
struct inifin *New_IniFin(struct qcc *tl);

/* Tokens. */
void qcc_Lexer(struct qcc *tl, struct source *sp);
void qcc_NextToken(struct qcc *tl);
struct token *qcc_PeekToken(const struct qcc *tl);
struct token *qcc_PeekTokenFrom(const struct qcc *tl, const struct token *t);
/* 0 when the current token is tok; else reports it, sets tl->err and
 * returns -1. */
int qcc__Expect(struct qcc *tl, unsigned tok, unsigned line);
#define qcc_Expect(tl, tok) qcc__Expect(tl, tok, __LINE__)
/* As qcc_Expect, then steps past the token; -1 without a word when tl->err
 * is already set, so that a run of them reports the first fault only. */
int qcc__ExpectSkip(struct qcc *tl, unsigned tok, unsigned line);
#define qcc_ExpectSkip(tl, tok) qcc__ExpectSkip(tl, tok, __LINE__)
void qcc_ExpectVid(struct qcc *tl, const char *what);
int qcc_IdIs(const struct token *t, const char *p);

/* Errors. */
void qcc_ErrWhere(struct qcc *tl, const struct token *t);
void qcc_ErrWhere2(struct qcc *tl, const struct token *t1,
    const struct token *t2);
void qcc_ErrToken(const struct qcc *tl, const struct token *t);
void qcc_PrintTokens(const struct qcc *tl, const struct token *first,
    const struct token *last);
void qcc_Warn(struct qcc *tl);

/* Callbacks the front end fills. */
sym_expr_t qcc_Eval_Var;
sym_expr_t qcc_Eval_ProtectedHeader;
sym_expr_t qcc_Eval_Handle;
sym_expr_t qcc_Eval_Sub;
sym_expr_t qcc_Eval_TypeMethod;
sym_expr_t qcc_Eval_SymFunc;
sym_act_f qcc_Act_Call;
sym_act_f qcc_Act_Obj;

/* The front end's expression entry as call arguments use it: compiles the
 * expression at the current token as a value of type fmt, appends its C
 * text to sb and moves past it; errors go the usual way. */
void qcc_Expr_Arg(struct qcc *tl, qcc_type_t fmt, struct qsb *sb);

/*--------------------------------------------------------------------
 * Module imports and their symbols.
 */

/* One import statement or extension file and its module description. */
struct qmod_import {
	unsigned		magic;
#define QCC_QMOD_IMPORT_MAGIC	0x31803a5d
	const char		*err;
	struct qsb		*json;
	char			*path;
	QTAILQ_ENTRY(qmod_import) list;
	int			from_qext;
	int			unimported_qext;
	double			qmod_syntax;
	const char		*name;
	const char		*func_name;
	const char		*file_id;
	const char		*abi;
	unsigned		major;
	unsigned		minor;
	struct symbol		*sym;
	const struct token	*t_mod;
	struct qjsn		*qj;
	int			n_alias;
	int			n_cproto;
	int			n_event;
	int			n_func;
	int			n_method;
	int			n_obj;
	int			n_qmod;
	int			n_restrict;
	/* Ours. */
	QTAILQ_ENTRY(qmod_import) all_list;	/* the instance's all_imports */
	int			listed;		/* in the instance's imports */
};

/* An object type of an imported module ("<module>.<object>"). */
struct qcc_qmod_obj {
	unsigned		magic;
#define QCC_QMOD_OBJ_MAGIC	0x349885f8
	char			*name;
	struct type		type;
	QTAILQ_ENTRY(qcc_qmod_obj) list;
};

/* Module names are C identifiers this long at most, so that the descriptor's
 * symbol name fits the worker's 256-byte buffer. */
#define QCC_QMOD_NAME_MAX	245

/* The build's module ABI string ("Quorlan <version> <revision>"). */
const char *QCC_QmodAbi(void);

/* Compiles one import statement; the current token is "import". */
void qcc_ParseImport(struct qcc *tl);
/* Offers the module in an extension file (name relative to the compile
 * directory, "../..."); a file without a description is passed over. */
void qcc_ImportQext(struct qcc *tl, const char *filename);
/* Reads the description out of a module file: 0, or -1 with im->err set. */
int qcc_Extract_JSON(struct qmod_import *im, const char *filename);
/* Checks a description and lists it in the instance's imports: 0 or -1. */
int qcc_QmodLoad(struct qcc *tl, struct qmod_import *im);
/* 1 for the argument types that name a private slot, not a value. */
int qcc_Qmod_IsPriv(const char *type);
/* Frees a record that no symbol refers to. */
/* A new import record on the instance's list, freed with the instance. */
struct qmod_import *qcc_qim_new(struct qcc *tl);
void qcc_qim_destroy(struct qcc *tl, struct qmod_import **pim);

/* Declares the symbols of an import symbol or of a module object symbol. */
void qcc_QmodSymbols(struct qcc *tl, struct symbol *sym);
/* The statement "new <instance> = <module>.<object>(...);"; the current
 * token is the instance name. */
sym_act_f qcc_Act_New;

/*
 * The call binder. Reads the argument list "( ... )" at the current token
 * against the function specification spec of a module function, method,
 * constructor or of an instance's method, and appends the C call to sb:
 * "<table>.<f>(ctx[, extra], arguments)". sym is the symbol called: a
 * function or object (slots keyed per module), or an instance, whose
 * methods key their task slots per instance and whose rname is the
 * leading argument when extra is null.
 */
void qcc_Eval_Func(struct qcc *tl, const struct qjsn_val *spec,
    const char *extra, const struct symbol *sym, struct qsb *sb);

#endif /* QCC_COMPILE_H */
