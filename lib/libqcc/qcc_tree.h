/* The checked program: declarations, subroutines with their statements, and
 * typed expressions, as the parser builds them and the checks leave them for
 * the code emitter. Every node lives in the instance's memory (TlAlloc). */
#ifndef QCC_TREE_H
#define QCC_TREE_H

#include "qcc_compile.h"

/*--------------------------------------------------------------------
 * Expressions. Each node carries its type; constants carry their value.
 */
enum qcc_eop {
	EO_CONST,	/* literal: str for STRING, num for the numbers, BOOL */
	EO_SYM,		/* a variable, handle or label: sym */
	EO_METHOD,	/* type method of e[0]: cexpr is its template */
	EO_CALL,	/* module function or object method: sym; cexpr the
			 * C call from the binder, whose arguments are "\v{n}",
			 * the front end's argument n; e[0] the instance */
	EO_REGEX,	/* regular-expression literal: str pattern, cname */
	EO_ARITH,	/* e[0] tok e[1], tok one of + - * / % */
	EO_NEG,		/* -e[0] */
	EO_CONCAT,	/* args, each a string form, joined without separator */
	EO_TOSTRING,	/* e[0] through its type's tostring template */
	EO_TOBOOL,	/* e[0] as a condition */
	EO_TOREAL,	/* e[0], an INT, as REAL */
	EO_CMP,		/* e[0] tok e[1], tok one of == != < <= > >= */
	EO_MATCH,	/* e[0] ~ e[1] (EO_REGEX); neg for !~ */
	EO_ACLMATCH,	/* e[0] ~ e[1] (an ACL); neg for !~ */
	EO_NOT,
	EO_AND,
	EO_OR,
};

struct expr {
	unsigned		magic;
#define QCC_EXPR_MAGIC		0x5e6f21a4
	enum qcc_eop		op;
	qcc_type_t		fmt;
	unsigned		tok;
	unsigned		neg;
	int			constant;
	double			num;
	const char		*str;
	const char		*cname;
	const char		*cexpr;
	const struct symbol	*sym;
	struct expr		*e[2];
	struct expr		**args;
	unsigned		nargs;
	unsigned		aargs;	/* room in args */
	const struct token	*t1;
	const struct token	*t2;
};

/* A new node of op and type over the tokens t1..t2. */
struct expr *qcc_NewExpr(struct qcc *tl, enum qcc_eop op, qcc_type_t fmt,
    const struct token *t1, const struct token *t2);
void qcc_ExprAddArg(struct qcc *tl, struct expr *e, struct expr *a);

/*
 * Parses the expression at the current token and converts it to fmt:
 * STRING (and STRANDS) takes any value with a string form, BOOL any value
 * with a truth value, BODY strings and blobs, VOID whatever the expression
 * is. On error the result is null and the error flag set.
 */
void qcc_Expr(struct qcc *tl, struct expr **e, qcc_type_t fmt);
/* At a dotted name whose whole has no symbol: splits off the method names
 * of an instance or value, and returns the symbol of what is left. */
struct symbol *qcc_InstancePrefix(struct qcc *tl);

/*--------------------------------------------------------------------
 * Statements.
 */
enum qcc_sop {
	SO_SET,		/* sym = e; tok '=' or T_INCR */
	SO_UNSET,	/* sym */
	SO_CALL,	/* call sym */
	SO_IF,		/* e, body, orelse */
	SO_RETURN,	/* ret (0 for a bare return), e status, e2 reason or
			 * duration, sym label */
	SO_NEW,		/* new sym = ... (the action made the code) */
	SO_SYNTHETIC,	/* e */
	SO_HASHDATA,	/* e */
	SO_BAN,		/* e */
	SO_EXPR,	/* a call statement: e */
	SO_INLINEC,	/* t */
};

struct stmt {
	unsigned		magic;
#define QCC_STMT_MAGIC		0x2d9b4c17
	enum qcc_sop		op;
	unsigned		tok;
	unsigned		ret;
	const struct token	*t;
	const struct symbol	*sym;
	struct expr		*e;
	struct expr		*e2;
	struct stmt		*body;
	struct stmt		*orelse;
	struct stmt		*next;
};

/*--------------------------------------------------------------------
 * Subroutines. A method collects every definition's statements in source
 * order. Each use of something a method may forbid is remembered with the
 * methods that allow it, and each call with its token, so the checks can
 * follow every chain from a method once everything is declared.
 */
struct procuse {
	const struct token	*t1;
	const struct token	*t2;
	unsigned		mask;
	const char		*what;	/* "'x' cannot be set" */
	struct procuse		*next;
};

struct proccall {
	struct symbol		*sym;
	const struct token	*t;
	struct proccall		*next;
};

struct proc {
	unsigned		magic;
#define QCC_PROC_MAGIC		0x71c0e5b3
	struct symbol		*sym;
	unsigned		method;	/* its QCL_MET_ bit; 0 for a custom sub */
	const struct token	*name;	/* name token of the first definition */
	struct stmt		*body;
	struct stmt		**tail;
	struct procuse		*uses;
	struct procuse		**utail;
	struct proccall		*calls;
	struct proccall		**ctail;
	unsigned		active;	/* on the walk's stack */
	unsigned		done;	/* walked */
	unsigned		n;	/* number in definition order */
	unsigned		mark;	/* method bit of the last mask walk */
	struct proc		*next;
};

/* The fourteen methods: name, bit and allowed returns (1 << code). */
struct qcc_method_def {
	const char		*name;
	unsigned		bit;
	unsigned		returns;
};
extern const struct qcc_method_def qcc_methods[];
extern const unsigned qcc_nmethods;
/* The method whose bit this is, or null. */
const struct qcc_method_def *qcc_MethodByBit(unsigned bit);

/* Return codes, 1 to 15, by name; 0 if none. */
unsigned qcc_ReturnCode(const struct token *t);
extern const char * const qcc_return_names[16];

/*--------------------------------------------------------------------
 * Declarations.
 */
struct qcc_probe {
	unsigned		magic;
#define QCC_PROBE_MAGIC		0x0d7a3e61
	struct symbol		*sym;	/* null for one written inside a backend */
	const struct token	*t;
	const char		*url;
	const char		*request;
	double			timeout;	/* NaN: not given */
	double			interval;
	unsigned		exp_status;
	unsigned		window;
	unsigned		threshold;
	unsigned		initial;	/* ~0U: not given */
	unsigned		exp_close;
	struct qcc_probe	*next;
};

struct qcc_backend {
	unsigned		magic;
#define QCC_BACKEND_MAGIC	0x4bd5a0c8
	struct symbol		*sym;
	const struct token	*t;
	unsigned		none;	/* "backend N none;" */
	const char		*host;	/* as written, without the port */
	const char		*port;
	const char		*path;
	const char		*ipv4;	/* address constants, or null */
	const char		*ipv4_ascii;
	const char		*ipv6;
	const char		*ipv6_ascii;
	const char		*hosthdr;
	const char		*authority;
	double			connect_timeout;	/* NaN: not given */
	double			first_byte_timeout;
	double			between_bytes_timeout;
	unsigned		max_connections;
	unsigned		proxy_header;
	const char		*preamble;	/* the bytes, plen of them */
	size_t			plen;
	struct symbol		*probe;	/* a named probe */
	struct qcc_probe	*probe_inline;
	struct symbol		*via;
	const struct token	*t_via;
	struct qcc_backend	*next;
};

struct qcc_acl_entry {
	unsigned		family;	/* AF_INET or AF_INET6 */
	unsigned char		addr[16];
	unsigned		mask;	/* prefix length in bits */
	unsigned		neg;
	const struct token	*t;
	const char		*text;	/* the entry as written, for logs */
	struct qcc_acl_entry	*next;
};

struct qcc_acl {
	unsigned		magic;
#define QCC_ACL_MAGIC		0x6c2f9b07
	struct symbol		*sym;
	const struct token	*t;
	unsigned		log;
	struct qcc_acl_entry	*entries;
	struct qcc_acl_entry	**etail;
	struct qcc_acl		*next;
};

/*--------------------------------------------------------------------
 * The front end's state in the instance.
 */
struct qcc_front {
	unsigned		magic;
#define QCC_FRONT_MAGIC		0x3f8e11d2
	struct proc		*proc;		/* being parsed */
	struct proc		*procs;		/* every sub, in order */
	struct proc		**ptail;
	unsigned		nprocs;
	struct qcc_backend	*backends;
	struct qcc_backend	**btail;
	struct qcc_probe	*probes;
	struct qcc_probe	**prtail;
	struct qcc_acl		*acls;
	struct qcc_acl		**atail;
	struct symbol		*default_director;	/* or null */
	struct symbol		*default_probe;		/* or null */
	const struct token	*t_version;
	const struct token	*t_name;	/* name being evaluated */
	struct expr		*last_expr;	/* of a call statement */
	/* Arguments of calls: the binder's C texts name them "\v{n}". */
	struct expr		**xargs;
	unsigned		nxargs;
	unsigned		axargs;
	const struct symbol	*receiver;	/* instance of a method call */
	unsigned		depth;		/* nesting of what is parsed */
	unsigned		nwarn;
	size_t			warn_end;	/* sb length after the last
						 * warning */
};

/* The front end of an instance, made at the first call. */
struct qcc_front *qcc_Front(struct qcc *tl);

/* Nesting of expressions and blocks, bounded so that no program can run
 * the parser out of stack: a guard held while one level is parsed. */
#define QCC_NEST_MAX	256
struct qcc_nest {
	struct qcc_front	*fe;
	bool			ok;
	qcc_nest(struct qcc *tl);
	~qcc_nest() { fe->depth--; }
	qcc_nest(const qcc_nest &) = delete;
	qcc_nest &operator=(const qcc_nest &) = delete;
};

/* Ends a warning just written: counted, and the text so far is warnings. */
void qcc_WarnDone(struct qcc *tl);

/* Remembers a use in the sub being parsed; outside a sub, nothing. */
void qcc_AddUse(struct qcc *tl, const struct token *t1,
    const struct token *t2, unsigned mask, const char *fmt, ...)
    __attribute__((__format__(__printf__, 5, 6)));
void qcc_AddCall(struct qcc *tl, struct symbol *sym, const struct token *t);

/* A handle named at the current token, declared later if need be. */
struct symbol *qcc_HandleRef(struct qcc *tl, qcc_type_t fmt);

/* Parsing: the whole token list; declarations; statements. */
void qcc_Parse(struct qcc *tl);
void qcc_ParseBackend(struct qcc *tl);
void qcc_ParseProbe(struct qcc *tl);
void qcc_ParseAcl(struct qcc *tl);
void qcc_Compound(struct qcc *tl, struct stmt ***tail);

/* After parsing: references, default director, via loops, method masks
 * along call chains, recursion and unreferenced objects. */
void qcc_CheckProgram(struct qcc *tl);

/* The built-in symbols of the front end (true, false, the statements). */
void qcc_Front_Init(struct qcc *tl);
void qcc_Front_Init_Bool(struct qcc *tl);
void qcc_Front_Init_Regsub(struct qcc *tl);
/* A label the manager knows, as a symbol of kind qcl. */
void qcc_Label(struct qcc *tl, const char *name);

/* Types, language variables and the front end's own symbols; storages and
 * labels are declared after this. */
void qcc_FrontTables(struct qcc *tl);
/* qcc_FrontTables once per instance, before the first name is declared. */
void qcc_Tables(struct qcc *tl);

/* The whole front end over one unit: tables, lexing, parsing, checks.
 * 0 when the program is accepted; diagnostics are in tl->sb. */
int qcc_CheckSource(struct qcc *tl, struct source *sp);

#endif /* QCC_TREE_H */
