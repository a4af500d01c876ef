// The log query language: lexer, parser with positioned error messages,
// and evaluation of the compiled tree against a transaction set.

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "qas.h"
#include "qbm.h"
#include "qnum.h"
#include "qre.h"
#include "qsb.h"
#include "qsl_priv.h"

// Compiles query text into a tree of tests and evaluates the tree against a null-terminated array
// of transactions. The lexer fills a token vector, a recursive descent parser walks it and builds
// qex nodes, and qslq_exec evaluates them by reading records through the transactions' cursors.
// The parsing functions share one qxp: reporting an error sets its err flag, the callers look at
// the flag before going on, and the partial tree is freed at the end. Evaluation returns a
// negative value on a read error, otherwise 0 or 1.
#define QXP_MAGIC		0x59C7F6ACU
#define QEX_MAGIC		0xC7DB792DU
#define QEX_LHS_MAGIC		0x1AD3D78DU
#define QEX_RHS_MAGIC		0x3F109965U
#define QSLQ_QUERY_MAGIC	0x122322A5U

// Token codes: single characters stand for themselves.
#define T_EOI		128
// Named codes start at 128, above ASCII, so a code below that is its own character. The default
// case of qxp_tname relies on this split.
#define T_AND		129
#define T_EQ		130
#define T_GEQ		131
#define T_LEQ		132
#define T_NEQ		133
#define T_NOMATCH	134
#define T_NOT		135
#define T_OR		136
#define T_SEQ		137
#define T_SNEQ		138
#define T_TRUE		139
#define T_VAL		140
#define T_QXID		141

// The names tokens have in messages.
static const char *
qxp_tname(int tok)
{
	// Each character has its own slot, so the returned pointers stay valid and two names can
	// appear in one message. The fourth byte stays zero and ends the string.
	static char one[256][4];

	switch (tok) {
	case T_EOI:	return ("EOI");
	case T_AND:	return ("and");
	case T_EQ:	return ("==");
	case T_GEQ:	return (">=");
	case T_LEQ:	return ("<=");
	case T_NEQ:	return ("!=");
	case T_NOMATCH:	return ("!~");
	case T_NOT:	return ("not");
	case T_OR:	return ("or");
	case T_SEQ:	return ("eq");
	case T_SNEQ:	return ("ne");
	case T_TRUE:	return ("T_TRUE");
	case T_VAL:	return ("VAL");
	case T_QXID:	return ("qxid");
	default:
		QCHECK(tok > 0 && tok < 128);
		one[tok][0] = '\'';
		one[tok][1] = (char)tok;
		one[tok][2] = '\'';
		return (one[tok]);
	}
}

// Longest first, so "<=" wins over "<".
static const struct {
	const char	*text;
	int		tok;
} qxp_fixed[] = {
	{"qxid", T_QXID}, {"and", T_AND}, {"not", T_NOT}, {"==", T_EQ},
	{">=", T_GEQ}, {"<=", T_LEQ}, {"!=", T_NEQ}, {"!~", T_NOMATCH},
	{"or", T_OR}, {"eq", T_SEQ}, {"ne", T_SNEQ}, {"(", '('}, {")", ')'},
	{",", ','}, {":", ':'}, {"<", '<'}, {">", '>'}, {"[", '['},
	{"]", ']'}, {"{", '{'}, {"}", '}'}, {"~", '~'},
};

// Tells which value field of a qex_rhs is in use. The first constant is 0, which is what calloc
// leaves.
enum qex_rhs_e {
	QEX__UNSET,
	QEX_INT,
	QEX_FLOAT,
	QEX_STRING,
	QEX_REGEX
};

// The left side of a test: which records it looks at and which part of each it compares.
struct qex_lhs {
	unsigned	magic;
	struct qbitmap	tags;
	char		*prefix;
	size_t		prefixlen;
	// Counts from 1; 0 means the whole value.
	int		field;
	// The level to compare with, or -1 for no limit, as 0 is a valid level.
	int		level;
	// 1 accepts the level and above, -1 the level and below, 0 only the level itself.
	int		level_pm;
	// The number of tag patterns given, not the number of tags they matched.
	unsigned	taglist;
	// How often qxid was named. When nonzero, the test compares transaction ids and reads no
	// records.
	unsigned	qxid;
};

struct qex_rhs {
	unsigned	magic;
	enum qex_rhs_e	type;
	int64_t		val_int;
	double		val_float;
	// Set for strings and also for regular expressions.
	char		*val_string;
	size_t		val_stringlen;
	qre_t		*val_regex;
};

// A node of the tree, which owns all it points to. In a finished tree T_AND and T_OR use a and b,
// T_NOT uses only a, and the other nodes are leaves with an lhs and, except for T_TRUE, an rhs.
struct qex {
	unsigned	magic;
	int		tok;
	// Bit 0 makes string comparison ignore case. Each node carries a copy because the parser's
	// state is gone by evaluation.
	unsigned	options;
	struct qex	*a;
	struct qex	*b;
	struct qex_lhs	*lhs;
	struct qex_rhs	*rhs;
};

struct qslq_query {
	unsigned	magic;
	struct qex	*qex;
};

// The pointers refer to the query text itself, which must outlive the token. The string dec is
// filled only for T_VAL and has quotes and escapes removed.
struct qxp_token {
	int		tok;
	const char	*b;
	const char	*e;
	std::string	dec;
};

// State shared by the lexer and the parser for one query.
struct qxp {
	unsigned			magic;
	const char			*b;
	const char			*e;
	std::vector<qxp_token>		tokens;
	// Index of the current token; qxp_next keeps it inside the vector.
	size_t				t;
	unsigned			qex_options;
	unsigned			re_options;
	struct qsb			*sb;
	int				err;
};

// Includes the glob star, signs and the dot, so that a tag glob, a level such as 3+ or a number
// such as -1.5 lexes as one word.
static int
qxp_wordchar(int c)
{
	return (isalnum(c) || c == '*' || c == '+' || c == '-' || c == '.' ||
	    c == '_');
}

/*--------------------------------------------------------------------
 * Errors: the message, then where in the query.
 */

static void
qxp_ErrWhere(struct qxp *qp, const char *tb, const char *te, int offset)
{
	const char *p;
	unsigned pos;

	// Positions count from 1: a token 6 bytes into the query with offset 2 is reported as position
	// 9.
	pos = (unsigned)(tb - qp->b) + 1;
	if (offset > 0)
		pos += (unsigned)offset;
	(void)QSB_printf(qp->sb, "(Pos %u)\n", pos);
	// Newlines and tabs become blanks, so the query stays on one line and the marks below line up
	// with it.
	for (p = qp->b; p < qp->e; p++)
		(void)QSB_putc(qp->sb, isspace((unsigned char)*p) ? ' ' : *p);
	(void)QSB_putc(qp->sb, '\n');
	// Dashes stand outside the token, hashes inside it, and a caret at the offset. A negative
	// offset gives no caret.
	for (p = qp->b; p < qp->e; p++) {
		if (p < tb || p >= te)
			(void)QSB_putc(qp->sb, '-');
		else if (offset >= 0 && p == tb + offset)
			(void)QSB_putc(qp->sb, '^');
		else
			(void)QSB_putc(qp->sb, '#');
	}
	(void)QSB_cat(qp->sb, "\n\n");
	qp->err = 1;
}

static void __attribute__((__format__(__printf__, 3, 4)))
qxp_Error(struct qxp *qp, int offset, const char *fmt, ...)
{
	const qxp_token &t = qp->tokens[qp->t];
	va_list ap;

	va_start(ap, fmt);
	(void)QSB_vprintf(qp->sb, fmt, ap);
	va_end(ap);
	qxp_ErrWhere(qp, t.b, t.e, offset);
}

// The current token's text for "'%.*s'" messages.
#define QXP_TXT(qp)	(int)(qp->tokens[qp->t].e - qp->tokens[qp->t].b), \
			qp->tokens[qp->t].b

/*--------------------------------------------------------------------
 * Lexer
 */

static void
qxp_add(struct qxp *qp, int tok, const char *b, const char *e)
{
	qxp_token t;

	t.tok = tok;
	t.b = b;
	t.e = e;
	qp->tokens.push_back(t);
}

static void
qxp_Lexer(struct qxp *qp)
{
	const char *p = qp->b, *q;
	size_t l;
	unsigned u;
	char quote;
	std::string dec;

	while (p < qp->e && !qp->err) {
		if (*p == ' ' || *p == '\t') {
			p++;
			continue;
		}
		if (*p == '\\' && p + 1 < qp->e && p[1] == '\n') {
			p += 2;
			continue;
		}
		// Stops in front of the newline, so a line that ends in a comment still yields its T_EOI.
		if (*p == '#') {
			while (p < qp->e && *p != '\n')
				p++;
			continue;
		}
		// A newline ends an expression. The parser later joins the lines with "or".
		if (*p == '\n') {
			qxp_add(qp, T_EOI, p, p + 1);
			p++;
			continue;
		}
		for (u = 0; u < sizeof qxp_fixed / sizeof *qxp_fixed; u++) {
			l = strlen(qxp_fixed[u].text);
			if ((size_t)(qp->e - p) < l ||
			    memcmp(p, qxp_fixed[u].text, l))
				continue;
			// An operator spelled in letters must not be the start of a longer word: "order" is a
			// value, not "or" and "der". Symbols need no such gap, so "<5" is two tokens.
			if (isalnum((unsigned char)p[l - 1]) &&
			    p + l < qp->e && qxp_wordchar((unsigned char)p[l]))
				continue;
			break;
		}
		if (u < sizeof qxp_fixed / sizeof *qxp_fixed) {
			qxp_add(qp, qxp_fixed[u].tok, p, p + l);
			p += l;
			continue;
		}
		if (*p == '"' || *p == '\'') {
			quote = *p;
			dec.clear();
			for (q = p + 1; q < qp->e && *q != quote; q++) {
				if (*q == '\n')
					break;
				// A backslash takes the next character as it stands, so an escaped quote does not
				// end the string and \n gives a plain n.
				if (*q == '\\') {
					q++;
					if (q >= qp->e || *q == '\n')
						break;
				}
				dec.push_back(*q);
			}
			// The loop also stops at a newline or at the end of the text, so only a matching quote
			// here means the string was closed.
			if (q >= qp->e || *q != quote) {
				(void)QSB_cat(qp->sb, "Unterminated string ");
				qxp_ErrWhere(qp, p, q < qp->e ? q + 1 : q,
				    (int)(q - p));
				return;
			}
			qxp_add(qp, T_VAL, p, q + 1);
			qp->tokens.back().dec = dec;
			p = q + 1;
			continue;
		}
		if (qxp_wordchar((unsigned char)*p)) {
			for (q = p; q < qp->e && qxp_wordchar((unsigned char)*q);
			    q++)
				continue;
			qxp_add(qp, T_VAL, p, q);
			qp->tokens.back().dec.assign(p, (size_t)(q - p));
			p = q;
			continue;
		}
		(void)QSB_cat(qp->sb, "Syntax error ");
		qxp_ErrWhere(qp, p, p + 1, 0);
		return;
	}
	// The last token is an empty T_EOI at the end of the text. qxp_expect uses its position to
	// tell the end of input from a newline.
	qxp_add(qp, T_EOI, qp->e, qp->e);
}

/*--------------------------------------------------------------------
 * Parser
 */

static int
qxp_tok(const struct qxp *qp)
{
	return (qp->tokens[qp->t].tok);
}

static void
qxp_next(struct qxp *qp)
{
	// Stays on the final T_EOI instead of stepping past it, so the current token can be read at
	// any time.
	if (qp->t + 1 < qp->tokens.size())
		qp->t++;
}

static int
qxp_expect(struct qxp *qp, int tok)
{
	// Only looks at the token; on success the caller steps over it.
	if (qxp_tok(qp) == tok)
		return (1);
	if (qxp_tok(qp) == T_EOI && qp->tokens[qp->t].b == qp->e)
		qxp_Error(qp, -1, "Expected %s got end of input ",
		    qxp_tname(tok));
	else
		qxp_Error(qp, -1, "Expected %s got '%.*s' ", qxp_tname(tok),
		    QXP_TXT(qp));
	return (0);
}

static struct qex *
qex_new(struct qxp *qp, int tok)
{
	struct qex *x = static_cast<struct qex *>(calloc(1, sizeof *x));

	QCHECK_NN(x);
	x->magic = QEX_MAGIC;
	x->tok = tok;
	x->options = qp->qex_options;
	return (x);
}

// Clears the caller's pointer and accepts null, so a tree left half built by a parse error can be
// freed the same way as a finished one.
extern "C" void
qex_Free(struct qex **px)
{
	struct qex *x = *px;

	*px = NULL;
	if (x == NULL)
		return;
	QCHECK(x->magic == QEX_MAGIC);
	qex_Free(&x->a);
	qex_Free(&x->b);
	if (x->lhs != NULL) {
		qbm_fini(&x->lhs->tags);
		free(x->lhs->prefix);
		free(x->lhs);
	}
	if (x->rhs != NULL) {
		free(x->rhs->val_string);
		if (x->rhs->val_regex != NULL)
			QRE_free(&x->rhs->val_regex);
		free(x->rhs);
	}
	x->magic = 0;
	free(x);
}

static void
qxp_tagset(int tag, void *priv)
{
	qbm_set(static_cast<struct qbitmap *>(priv), (unsigned)tag);
}

// An integer with base prefixes and nothing else after it but blanks.
static int
qxp_int(const std::string &s, int64_t *v, const char **rest)
{
	char *ep;

	// strtoll sets errno on overflow but does not clear it on success. Base 0 reads 0x10 as 16 and
	// 010 as 8.
	errno = 0;
	*v = strtoll(s.c_str(), &ep, 0);
	*rest = ep;
	// Text after the number is no failure here. The caller judges it through rest: a level may
	// find a sign there, a field must find the end.
	return (ep != s.c_str() && errno == 0);
}

static void
qxp_level(struct qxp *qp, struct qex_lhs *lhs)
{
	const char *rest;
	int64_t v;

	qxp_next(qp);	// {
	if (qxp_tok(qp) != T_VAL) {
		qxp_Error(qp, -1, "Expected integer got '%.*s' ",
		    QXP_TXT(qp));
		return;
	}
	if (!qxp_int(qp->tokens[qp->t].dec, &v, &rest)) {
		qxp_Error(qp, -1, "Expected integer got '%.*s' ",
		    QXP_TXT(qp));
		return;
	}
	// Zero is allowed, and the upper limit keeps the cast to int exact.
	if (v < 0 || v > INT32_MAX) {
		qxp_Error(qp, -1, "Expected positive integer ");
		return;
	}
	lhs->level = (int)v;
	lhs->level_pm = 0;
	// The sign belongs to the same word: "3+" gives 3 with rest at the plus, which means level 3
	// and above.
	if (*rest == '+') {
		lhs->level_pm = 1;
		rest++;
	} else if (*rest == '-') {
		lhs->level_pm = -1;
		rest++;
	}
	if (*rest != '\0') {
		qxp_Error(qp, -1, "Syntax error in level limit ");
		return;
	}
	qxp_next(qp);
	if (qxp_expect(qp, '}'))
		qxp_next(qp);
}

static void
qxp_field(struct qxp *qp, struct qex_lhs *lhs)
{
	const char *rest;
	int64_t v;

	qxp_next(qp);	// [
	if (qxp_tok(qp) != T_VAL) {
		qxp_Error(qp, -1, "Expected integer got '%.*s' ",
		    QXP_TXT(qp));
		return;
	}
	// Fields count from 1, so zero is refused along with trailing text.
	if (!qxp_int(qp->tokens[qp->t].dec, &v, &rest) || *rest != '\0' ||
	    v <= 0 || v > INT32_MAX) {
		qxp_Error(qp, -1, "Expected positive integer ");
		return;
	}
	lhs->field = (int)v;
	qxp_next(qp);
	if (qxp_expect(qp, ']'))
		qxp_next(qp);
}

// Reads an optional {level}, a comma list of tags or qxid, an optional :prefix and an optional
// [field], in that order. It returns the lhs after an error too, so that the caller can attach it
// to a node to be freed.
static struct qex_lhs *
qxp_lhs(struct qxp *qp)
{
	struct qex_lhs *lhs;
	int i;

	lhs = static_cast<struct qex_lhs *>(calloc(1, sizeof *lhs));
	QCHECK_NN(lhs);
	lhs->magic = QEX_LHS_MAGIC;
	lhs->level = -1;
	lhs->level_pm = 0;
	qbm_set(&lhs->tags, 1023);
	qbm_clear(&lhs->tags, 1023);
	if (qxp_tok(qp) == '{')
		qxp_level(qp, lhs);
	while (!qp->err) {
		if (qxp_tok(qp) == T_QXID) {
			lhs->qxid++;
		} else if (qxp_tok(qp) == T_VAL) {
			// Each pattern sets bits in the same bitmap, so a list selects the union of its
			// patterns.
			i = QSL_Glob2Tags(qp->tokens[qp->t].dec.c_str(), -1,
			    qxp_tagset, &lhs->tags);
			if (i == -1)
				qxp_Error(qp, -1, "Tag name matches zero tags ");
			else if (i == -2)
				qxp_Error(qp, -1, "Tag name is ambiguous ");
			else if (i < 0)
				qxp_Error(qp, -1, "Syntax error in tag name ");
			if (qp->err)
				break;
			lhs->taglist++;
		} else {
			qxp_Error(qp, -1, "Expected QSL tag name got '%.*s' ",
			    QXP_TXT(qp));
			break;
		}
		qxp_next(qp);
		if (qxp_tok(qp) != ',')
			break;
		qxp_next(qp);
	}
	if (!qp->err && qxp_tok(qp) == ':') {
		qxp_next(qp);
		if (qxp_tok(qp) != T_VAL) {
			qxp_Error(qp, -1, "Expected string got '%.*s' ",
			    QXP_TXT(qp));
		} else {
			lhs->prefix = strdup(qp->tokens[qp->t].dec.c_str());
			QCHECK_NN(lhs->prefix);
			lhs->prefixlen = strlen(lhs->prefix);
			qxp_next(qp);
		}
	}
	if (!qp->err && qxp_tok(qp) == '[')
		qxp_field(qp, lhs);
	// A transaction id belongs to no record, so qxid must stand alone, without tags, level, prefix
	// or field.
	if (!qp->err && lhs->qxid > 0 && (lhs->qxid > 1 || lhs->taglist > 0 ||
	    lhs->level >= 0 || lhs->prefix != NULL || lhs->field > 0))
		qxp_Error(qp, -1, "Unexpected taglist selection for qxid ");
	return (lhs);
}

static void
qxp_number(struct qxp *qp, struct qex_rhs *rhs)
{
	const std::string &s = qp->tokens[qp->t].dec;
	const char *rest;

	if (qxp_tok(qp) != T_VAL) {
		qxp_Error(qp, -1, "Expected number got '%.*s' ", QXP_TXT(qp));
		return;
	}
	// The dot decides the type: 1.5 is compared as a double, 15 as an integer. Without a dot 1e3
	// is refused, because the integer stops at the e.
	if (s.find('.') != std::string::npos) {
		rhs->type = QEX_FLOAT;
		rhs->val_float = QNUM(s.c_str());
		if (isnan(rhs->val_float))
			qxp_Error(qp, -1, "Floating point parse error ");
		return;
	}
	rhs->type = QEX_INT;
	if (!qxp_int(s, &rhs->val_int, &rest)) {
		qxp_Error(qp, -1, "Integer parse error ");
		return;
	}
	// Blanks can follow the digits only in a quoted value.
	while (isspace((unsigned char)*rest))
		rest++;
	if (*rest != '\0')
		qxp_Error(qp, -1, "Integer parse error ");
}

static struct qex *
qxp_test(struct qxp *qp)
{
	struct qex_lhs *lhs;
	struct qex_rhs *rhs;
	struct qex *x;
	const char *rest;
	int tok, err, off;

	lhs = qxp_lhs(qp);
	// The node takes the lhs before the error check, so a failed parse frees it with the tree.
	x = qex_new(qp, T_TRUE);
	x->lhs = lhs;
	if (qp->err)
		return (x);
	tok = qxp_tok(qp);
	// Without an operator the test stays T_TRUE with no rhs and asks only whether such a record
	// exists. A qxid always needs an operator.
	if (lhs->qxid == 0 && (tok == T_EOI || tok == T_AND || tok == T_OR ||
	    tok == ')'))
		return (x);
	rhs = static_cast<struct qex_rhs *>(calloc(1, sizeof *rhs));
	QCHECK_NN(rhs);
	rhs->magic = QEX_RHS_MAGIC;
	x->rhs = rhs;
	if (lhs->qxid > 0) {
		if (tok != '<' && tok != '>' && tok != T_EQ && tok != T_GEQ &&
		    tok != T_LEQ && tok != T_NEQ) {
			qxp_Error(qp, -1, "Expected qxid operator got '%.*s' ",
			    QXP_TXT(qp));
			return (x);
		}
		x->tok = tok;
		qxp_next(qp);
		rhs->type = QEX_INT;
		if (qxp_tok(qp) != T_VAL ||
		    !qxp_int(qp->tokens[qp->t].dec, &rhs->val_int, &rest) ||
		    *rest != '\0') {
			qxp_Error(qp, 0, "Expected integer got '%.*s' ",
			    QXP_TXT(qp));
			return (x);
		}
		qxp_next(qp);
		return (x);
	}
	x->tok = tok;
	switch (tok) {
	case '<':
	case '>':
	case T_EQ:
	case T_GEQ:
	case T_LEQ:
	case T_NEQ:
		qxp_next(qp);
		qxp_number(qp, rhs);
		break;
	case T_SEQ:
	case T_SNEQ:
		qxp_next(qp);
		if (qxp_tok(qp) != T_VAL) {
			qxp_Error(qp, -1, "Expected string got '%.*s' ",
			    QXP_TXT(qp));
			break;
		}
		// The length is kept without the final NUL, which is copied only so the tree printer can
		// use %s.
		rhs->type = QEX_STRING;
		rhs->val_stringlen = qp->tokens[qp->t].dec.size();
		rhs->val_string = static_cast<char *>(
		    malloc(rhs->val_stringlen + 1));
		QCHECK_NN(rhs->val_string);
		memcpy(rhs->val_string, qp->tokens[qp->t].dec.c_str(),
		    rhs->val_stringlen + 1);
		break;
	case '~':
	case T_NOMATCH:
		qxp_next(qp);
		if (qxp_tok(qp) != T_VAL) {
			qxp_Error(qp, -1,
			    "Expected regular expression got '%.*s' ",
			    QXP_TXT(qp));
			break;
		}
		rhs->type = QEX_REGEX;
		// Kept only so the tree printer can show the expression.
		rhs->val_string = strdup(qp->tokens[qp->t].dec.c_str());
		QCHECK_NN(rhs->val_string);
		rhs->val_stringlen = strlen(rhs->val_string);
		// Compiled once here and reused for each record the query is run on.
		rhs->val_regex = QRE_compile(qp->tokens[qp->t].dec.c_str(),
		    qp->re_options, &err, &off, 1);
		if (rhs->val_regex == NULL) {
			(void)QSB_cat(qp->sb, "Regular expression error: ");
			(void)QRE_error(qp->sb, err);
			(void)QSB_putc(qp->sb, ' ');
			qxp_ErrWhere(qp, qp->tokens[qp->t].b,
			    qp->tokens[qp->t].e, off);
		}
		break;
	default:
		qxp_Error(qp, -1, "Expected operator got '%.*s' ",
		    QXP_TXT(qp));
		return (x);
	}
	// Steps over the value. After an error the offending token stays current.
	if (!qp->err)
		qxp_next(qp);
	return (x);
}

// Declared ahead because a group in parentheses starts again at the loosest operator.
static struct qex *qxp_or(struct qxp *qp);

static struct qex *
qxp_group(struct qxp *qp)
{
	struct qex *x;

	if (qxp_tok(qp) != '(')
		return (qxp_test(qp));
	qxp_next(qp);
	x = qxp_or(qp);
	if (!qp->err && qxp_expect(qp, ')'))
		qxp_next(qp);
	return (x);
}

// "not" binds tighter than "and" and takes a single test or group, so "not not x" is a syntax
// error while "not (not x)" parses.
static struct qex *
qxp_not(struct qxp *qp)
{
	struct qex *x;

	if (qxp_tok(qp) != T_NOT)
		return (qxp_group(qp));
	qxp_next(qp);
	x = qex_new(qp, T_NOT);
	x->a = qxp_group(qp);
	return (x);
}

static struct qex *
qxp_and(struct qxp *qp)
{
	struct qex *x, *y;

	x = qxp_not(qp);
	while (!qp->err && qxp_tok(qp) == T_AND) {
		qxp_next(qp);
		y = qex_new(qp, T_AND);
		// The left side is attached before the right side is parsed, so a failure there still
		// leaves one tree to free. The loop nests to the left: "a and b and c" becomes (a and b)
		// and c.
		y->a = x;
		y->b = qxp_not(qp);
		x = y;
	}
	return (x);
}

// The loosest operator: "a or b and c" becomes a or (b and c).
static struct qex *
qxp_or(struct qxp *qp)
{
	struct qex *x, *y;

	x = qxp_and(qp);
	while (!qp->err && qxp_tok(qp) == T_OR) {
		qxp_next(qp);
		y = qex_new(qp, T_OR);
		y->a = x;
		y->b = qxp_and(qp);
		x = y;
	}
	return (x);
}

/*--------------------------------------------------------------------
 * Debug printers: what the lexer and the parser made of a query.
 */

static void
qxp_PrintTokens(const struct qxp *qp, FILE *fp)
{
	(void)fprintf(fp, "Token list:\n");
	(void)fprintf(fp, "  %-5s %-20s %s\n", "TOK", "SUBSTR", "DECODED");
	// A token's text has no NUL of its own, so it is printed by its length.
	for (const qxp_token &t : qp->tokens) {
		(void)fprintf(fp, "  %-5s %-20.*s", qxp_tname(t.tok),
		    (int)(t.e - t.b), t.b);
		if (t.tok == T_VAL)
			(void)fprintf(fp, " '%s'", t.dec.c_str());
		(void)fputc('\n', fp);
	}
	(void)fputc('\n', fp);
}

// Prints a node and then its children, each level indented two columns further.
static void
qex_print(const struct qex *x, FILE *fp, int indent)
{
	const struct qex_lhs *lhs;
	const struct qex_rhs *rhs;
	const char *sep = "";
	unsigned u;

	QCHECK(x->magic == QEX_MAGIC);
	(void)fprintf(fp, "%*s%s", indent, "", qxp_tname(x->tok));
	if ((lhs = x->lhs) != NULL) {
		(void)fprintf(fp, " lhs=");
		if (lhs->level >= 0)
			(void)fprintf(fp, "{%d%s}", lhs->level,
			    lhs->level_pm < 0 ? "-" :
			    lhs->level_pm > 0 ? "+" : "");
		(void)fputc('(', fp);
		for (u = 0; u < 256; u++) {
			if (!qbm_test(&lhs->tags, u) || QSL_tags[u] == NULL)
				continue;
			(void)fprintf(fp, "%s%s", sep, QSL_tags[u]);
			sep = ",";
		}
		(void)fputc(')', fp);
		if (lhs->prefix != NULL)
			(void)fprintf(fp, ":%s", lhs->prefix);
		if (lhs->field > 0)
			(void)fprintf(fp, "[%d]", lhs->field);
	}
	if ((rhs = x->rhs) != NULL) {
		(void)fprintf(fp, " rhs=");
		switch (rhs->type) {
		case QEX_INT:
			(void)fprintf(fp, "INT(%jd)", (intmax_t)rhs->val_int);
			break;
		case QEX_FLOAT:
			(void)fprintf(fp, "FLOAT(%f)", rhs->val_float);
			break;
		case QEX_STRING:
			(void)fprintf(fp, "STRING(%s)", rhs->val_string);
			break;
		case QEX_REGEX:
			(void)fprintf(fp, "REGEX(%s)", rhs->val_string);
			break;
		default:
			QWRONG("rhs type");
		}
	}
	(void)fputc('\n', fp);
	if (x->a != NULL)
		qex_print(x->a, fp, indent + 2);
	if (x->b != NULL)
		qex_print(x->b, fp, indent + 2);
}

extern "C" void
qex_PrintTree(const struct qex *x, FILE *fp)
{
	QCHECK_NN(x);
	QCHECK_NN(fp);
	(void)fprintf(fp, "QEX tree:\n");
	qex_print(x, fp, 2);
}

// Returns a tree the caller frees with qex_Free, or null. Null with nothing added to sb means the
// text held no expression, only blanks, comments or newlines. The tree keeps its own copies of
// strings, so the text need not outlive the call.
extern "C" struct qex *
qex_NewTrace(const char *text, struct qsb *sb, unsigned options, FILE *trace)
{
	struct qex *x = NULL, *l, *y;
	struct qxp qp;

	QCHECK_NN(text);
	QCHECK_NN(sb);
	qp.magic = QXP_MAGIC;
	qp.b = text;
	qp.e = text + strlen(text);
	qp.t = 0;
	qp.qex_options = options;
	// Bit 0 of the options covers regular expressions here and string comparison through the
	// nodes.
	qp.re_options = (options & 1) ? QRE_CASELESS : 0;
	qp.sb = sb;
	qp.err = 0;
	qxp_Lexer(&qp);
	if (qp.err)
		return (NULL);
	if (trace != NULL)
		qxp_PrintTokens(&qp, trace);
	// Parses one expression for each line and joins them with T_OR; empty lines are stepped over.
	while (!qp.err && qp.t < qp.tokens.size()) {
		if (qxp_tok(&qp) == T_EOI) {
			if (qp.t + 1 == qp.tokens.size())
				break;
			qxp_next(&qp);
			continue;
		}
		l = qxp_or(&qp);
		// An expression has to reach the end of its line, so leftover tokens are an error.
		if (!qp.err && qxp_expect(&qp, T_EOI)) {
			if (x == NULL) {
				x = l;
			} else {
				y = qex_new(&qp, T_OR);
				y->a = x;
				y->b = l;
				x = y;
			}
			// The tree now belongs to x, so the free below does nothing. After an error l is still
			// set and is freed there.
			l = NULL;
		}
		qex_Free(&l);
	}
	if (qp.err) {
		qex_Free(&x);
		return (NULL);
	}
	if (trace != NULL && x != NULL)
		qex_PrintTree(x, trace);
	return (x);
}

extern "C" struct qex *
qex_New(const char *text, struct qsb *sb, unsigned options)
{
#ifndef NDEBUG
	// Builds without NDEBUG write the tokens and the tree of each query to stderr.
	return (qex_NewTrace(text, sb, options, stderr));
#else
	return (qex_NewTrace(text, sb, options, NULL));
#endif
}

/*--------------------------------------------------------------------
 * Evaluation
 */

// The value a record test looks at: after the prefix, the field, without
// a text's final NUL.  0 when the record does not count.
static int
qex_value(const struct qex_lhs *lhs, const uint32_t *p, const char **pb,
    const char **pe)
{
	const char *b = QSL_DATA(p), *e = b + QSL_LEN(p), *q;
	int n;

	if (b < e && e[-1] == '\0')
		e--;
	if (lhs->prefix != NULL) {
		// The value must be longer than the prefix, which keeps the look at the colon inside it.
		// Prefix "host" on "Host: a b" leaves "a b", and field 2 of that is "b".
		if ((size_t)(e - b) <= lhs->prefixlen ||
		    strncasecmp(b, lhs->prefix, lhs->prefixlen) ||
		    b[lhs->prefixlen] != ':')
			return (0);
		b += lhs->prefixlen + 1;
		while (b < e && isspace((unsigned char)*b))
			b++;
	}
	if (lhs->field > 0) {
		for (n = 1; ; n++) {
			while (b < e && isspace((unsigned char)*b))
				b++;
			if (b >= e)
				return (0);
			// A quoted field may hold blanks and is returned without its quotes. If the closing
			// quote is absent or has other text right after it, the record does not count.
			if (*b == '"') {
				q = static_cast<const char *>(memchr(b + 1, '"',
				    (size_t)(e - b - 1)));
				if (q == NULL)
					return (0);
				if (q + 1 < e && !isspace((unsigned char)q[1]))
					return (0);
				if (n == lhs->field) {
					*pb = b + 1;
					*pe = q;
					return (1);
				}
				b = q + 1;
				continue;
			}
			for (q = b; q < e && !isspace((unsigned char)*q); q++)
				continue;
			if (n == lhs->field) {
				*pb = b;
				*pe = q;
				return (1);
			}
			b = q;
		}
	}
	*pb = b;
	*pe = e;
	return (1);
}

template <class T> static int
qex_cmp(int tok, T a, T b)
{
	switch (tok) {
	case '<':	return (a < b);
	case '>':	return (a > b);
	case T_EQ:	return (a == b);
	case T_GEQ:	return (a >= b);
	case T_LEQ:	return (a <= b);
	case T_NEQ:	return (a != b);
	default:	QWRONG("comparison"); return (0);
	}
}

static int
qex_test_value(const struct qex *x, const char *b, const char *e)
{
	const struct qex_rhs *rhs = x->rhs;
	char buf[64];
	const char *p, *err = NULL;
	size_t l = (size_t)(e - b);
	double d;
	int r;

	switch (rhs->type) {
	case QEX_INT:
	case QEX_FLOAT:
		if (l == 0)
			return (0);
		// The parsers read to a NUL; records need not hold one.
		if (l >= sizeof buf)
			l = sizeof buf - 1;
		memcpy(buf, b, l);
		buf[l] = '\0';
		p = buf;
		if (rhs->type == QEX_INT)
			d = SF_Parse_Number(&p, 0, &err);
		else
			d = SF_Parse_Decimal(&p, 0, &err);
		// A value that is not a number fails the test whatever the operator, so != is not true for
		// it either.
		if (err != NULL || isnan(d))
			return (0);
		if (rhs->type == QEX_INT)
			return (qex_cmp<int64_t>(x->tok, (int64_t)d,
			    rhs->val_int));
		return (qex_cmp<double>(x->tok, d, rhs->val_float));
	case QEX_STRING:
		// Lengths are compared first, so neither buffer is read past its end and a mere prefix is
		// not equal.
		r = l == rhs->val_stringlen && ((x->options & 1) ?
		    !strncasecmp(b, rhs->val_string, l) :
		    !memcmp(b, rhs->val_string, l));
		return (x->tok == T_SEQ ? r : !r);
	case QEX_REGEX:
		// An empty value is an empty subject, not "up to a NUL".
		r = QRE_match(rhs->val_regex, l == 0 ? "" : b, l, 0, NULL);
		if (x->tok == '~')
			return (r != QRE_ERROR_NOMATCH);
		return (r == QRE_ERROR_NOMATCH);
	default:
		QWRONG("rhs type");
		return (0);
	}
}

// For level 2, {2} accepts only 2, {2+} accepts 2 and above, and {2-} accepts 2 and below.
static int
qex_level_ok(const struct qex_lhs *lhs, int level)
{
	if (lhs->level < 0)
		return (1);
	if (lhs->level_pm > 0)
		return (level >= lhs->level);
	if (lhs->level_pm < 0)
		return (level <= lhs->level);
	return (level == lhs->level);
}

// True as soon as one selected record passes, after rewinding each cursor it reads. So != , ne and
// !~ ask for one record that differs, while "not" before a test asks that no record pass.
static int
qex_record_test(const struct qex *x, struct QSL_transaction * const pt[])
{
	const struct QSL_transaction *t;
	const char *b, *e;
	const uint32_t *p;
	int i;

	for (; (t = *pt) != NULL; pt++) {
		if (!qex_level_ok(x->lhs, t->level))
			continue;
		(void)QSL_ResetCursor(t->c);
		while (1) {
			i = QSL_Next(t->c);
			if (i < 0)
				return (i);
			if (i == 0)
				break;
			p = t->c->rec.ptr;
			if (!qbm_test(&x->lhs->tags, QSL_TAG(p)))
				continue;
			if (!qex_value(x->lhs, p, &b, &e))
				continue;
			if (x->rhs == NULL)
				return (1);
			if (qex_test_value(x, b, e))
				return (1);
		}
	}
	return (0);
}

static int
qslq_exec(const struct qex *x, struct QSL_transaction * const pt[])
{
	int r;

	QCHECK(x->magic == QEX_MAGIC);
	switch (x->tok) {
	case T_AND:
		r = qslq_exec(x->a, pt);
		// Stops on false and on an error alike, without running the right side.
		if (r <= 0)
			return (r);
		return (qslq_exec(x->b, pt));
	case T_OR:
		r = qslq_exec(x->a, pt);
		// A negative result also counts as nonzero here, so an error is returned and not hidden by
		// the right side.
		if (r != 0)
			return (r);
		return (qslq_exec(x->b, pt));
	case T_NOT:
		r = qslq_exec(x->a, pt);
		// Checked first, because negating an error would turn it into 0.
		if (r < 0)
			return (r);
		return (!r);
	default:
		break;
	}
	if (x->lhs->qxid > 0) {
		// One transaction whose id passes is enough.
		for (; *pt != NULL; pt++)
			if (qex_cmp<int64_t>(x->tok, (*pt)->qxid,
			    x->rhs->val_int))
				return (1);
		return (0);
	}
	return (qex_record_test(x, pt));
}

extern "C" struct qslq_query *
qslq_newquery(struct QSL_data *qsl, enum QSL_grouping_e grouping,
    const char *text)
{
	struct qslq_query *q;
	struct qsb *sb;
	struct qex *x;

	(void)grouping;
	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	sb = QSB_new_auto();
	QCHECK_NN(sb);
	x = qex_New(text, sb, qsl->C_opt ? 1 : 0);
	// The buffer must be finished before its text is read, and read before it is destroyed.
	QCHECK_Z(QSB_finish(sb));
	if (x == NULL) {
		(void)qsl_diag(qsl, "%s", QSB_data(sb));
		QSB_destroy(&sb);
		return (NULL);
	}
	QSB_destroy(&sb);
	q = static_cast<struct qslq_query *>(calloc(1, sizeof *q));
	QCHECK_NN(q);
	q->magic = QSLQ_QUERY_MAGIC;
	q->qex = x;
	return (q);
}

extern "C" int
qslq_runquery(const struct qslq_query *q, struct QSL_transaction * const pt[])
{
	int r;

	QCHECK(q != NULL && q->magic == QSLQ_QUERY_MAGIC);
	r = qslq_exec(q->qex, pt);
	// Evaluation leaves the cursors wherever it stopped. Rewinding them lets the caller print or
	// write the set from its first record.
	for (; *pt != NULL; pt++)
		(void)QSL_ResetCursor((*pt)->c);
	return (r);
}

// Frees the query with its tree, clears the caller's pointer and accepts a null query.
extern "C" void
qslq_deletequery(struct qslq_query **pq)
{
	struct qslq_query *q = *pq;

	*pq = NULL;
	if (q == NULL)
		return;
	QCHECK(q->magic == QSLQ_QUERY_MAGIC);
	qex_Free(&q->qex);
	q->magic = 0;
	free(q);
}
