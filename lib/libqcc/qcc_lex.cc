/* The QCL lexer: splits one source unit into tokens that keep their unit,
 * byte offset, line and column. */
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qct.h"
#include "qcc_compile.h"

namespace {

struct lexer {
	struct qcc	*tl;
	struct source	*sp;
	const char	*p;		/* next byte */
	const char	*lbeg;		/* start of the current line */
	unsigned	line;
	const struct token *last;	/* last token made */
	unsigned	ntok;
};

// Two-byte operators, longest match first.
constexpr struct {
	char		s[3];
	unsigned	tok;
} ops2[] = {
	{ "++", T_INC }, { "--", T_DEC }, { "&&", T_CAND }, { "||", T_COR },
	{ "<=", T_LEQ }, { ">=", T_GEQ }, { "==", T_EQ }, { "!=", T_NEQ },
	{ "!~", T_NOMATCH }, { "+=", T_INCR }, { "-=", T_DECR },
	{ "*=", T_MUL }, { "/=", T_DIV }, { "<<", T_SHL }, { ">>", T_SHR },
};
constexpr char ops1[] = "!%&()*+,-./;<=>{|}~";

inline bool
is_name(int c)
{
	return (qct_is(c, QCT_CLS_ALPHA | QCT_CLS_DIGIT) || c == '_' ||
	    c == '-');
}

inline bool
is_digit(int c)
{
	return (qct_is(c, QCT_CLS_DIGIT));
}

struct token *
add_token(struct lexer *lx, unsigned tok, const char *b, const char *e)
{
	struct token *t;

	t = (struct token *)TlAlloc(lx->tl, sizeof *t);
	t->tok = tok;
	t->b = b;
	t->e = e;
	t->src = lx->sp;
	t->off = (size_t)(b - lx->sp->b);
	t->line = lx->line;
	t->pos = (unsigned)(b - lx->lbeg) + 1;
	t->cnt = ++lx->ntok;
	QTAILQ_INSERT_TAIL(&lx->sp->src_tokens, t, src_list);
	lx->last = t;
	return (t);
}

/* A token that only carries a position, for lexer errors. */
void
lex_error(struct lexer *lx, const char *at, const char *msg)
{
	struct token t;

	memset(&t, 0, sizeof t);
	t.tok = EOI;
	t.b = at;
	t.e = at + 1 <= lx->sp->e ? at + 1 : at;
	t.src = lx->sp;
	t.off = (size_t)(at - lx->sp->b);
	t.line = lx->line;
	t.pos = (unsigned)(at - lx->lbeg) + 1;
	QSB_cat(lx->tl->sb, msg);
	qcc_ErrWhere(lx->tl, &t);
}

/* Moves over b..e, counting lines. */
void
skip_to(struct lexer *lx, const char *e)
{
	for (; lx->p < e; lx->p++) {
		if (*lx->p == '\n') {
			lx->line++;
			lx->lbeg = lx->p + 1;
		}
	}
}

/* Whether a '-' here begins a negative number: directly before a digit,
 * where an operand is expected. */
bool
neg_number(const struct lexer *lx)
{
	const struct token *t = lx->last;

	if (lx->p + 1 >= lx->sp->e || !is_digit(lx->p[1]) || t == NULL)
		return (false);
	switch (t->tok) {
	case ID: case CNUM: case FNUM: case CSTR: case CSRC: case EOI:
	case ')': case '}': case ';': case '.': case '{':
		return (false);
	default:
		return (true);
	}
}

}  // namespace

void
qcc_Lexer(struct qcc *tl, struct source *sp)
{
	struct lexer lx[1];
	const char *p, *q, *e;
	struct token *t;
	char *dec, *num;
	unsigned u;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(sp, QCC_SOURCE_MAGIC);
	lx->tl = tl;
	lx->sp = sp;
	lx->p = sp->b;
	lx->lbeg = sp->b;
	lx->line = 1;
	lx->last = NULL;
	lx->ntok = 0;
	e = sp->e;

	while (lx->p < e) {
		p = lx->p;
		if (qct_isspace(*p)) {
			skip_to(lx, p + 1);
			continue;
		}
		// Comments: '#' and '//' to the end of the line, '/* */'.
		if (*p == '#' || (*p == '/' && p + 1 < e && p[1] == '/')) {
			q = (const char *)memchr(p, '\n', (size_t)(e - p));
			skip_to(lx, q != NULL ? q : e);
			continue;
		}
		if (*p == '/' && p + 1 < e && p[1] == '*') {
			q = (const char *)memmem(p + 2, (size_t)(e - p - 2),
			    "*/", 2);
			if (q == NULL) {
				lex_error(lx, p, "Unterminated /* ... */ "
				    "comment, starting at\n");
				return;
			}
			skip_to(lx, q + 2);
			continue;
		}
		// Inline C: one token from "C{" to the first "}C".
		if (*p == 'C' && p + 1 < e && p[1] == '{') {
			q = (const char *)memmem(p + 2, (size_t)(e - p - 2),
			    "}C", 2);
			if (q == NULL) {
				lex_error(lx, p, "Unterminated inline C "
				    "source, starting at\n");
				return;
			}
			add_token(lx, CSRC, p, q + 2);
			skip_to(lx, q + 2);
			continue;
		}
		// Long strings: '{"' to the first '"}', across lines.
		if (*p == '{' && p + 1 < e && p[1] == '"') {
			q = (const char *)memmem(p + 2, (size_t)(e - p - 2),
			    "\"}", 2);
			if (q == NULL) {
				lex_error(lx, p, "Unterminated long-string, "
				    "starting at\n");
				return;
			}
			t = add_token(lx, CSTR, p, q + 2);
			dec = (char *)TlAlloc(tl, (size_t)(q - p) - 1);
			memcpy(dec, p + 2, (size_t)(q - p) - 2);
			t->dec = dec;
			skip_to(lx, q + 2);
			continue;
		}
		// Short strings: one line, no escapes.
		if (*p == '"') {
			for (q = p + 1; q < e && *q != '"' && *q != '\n' &&
			    *q != '\r'; q++)
				continue;
			if (q >= e || *q != '"') {
				lex_error(lx, p, "Unterminated string at\n");
				return;
			}
			t = add_token(lx, CSTR, p, q + 1);
			dec = (char *)TlAlloc(tl, (size_t)(q - p));
			memcpy(dec, p + 1, (size_t)(q - p - 1));
			t->dec = dec;
			skip_to(lx, q + 1);
			continue;
		}
		// Numbers: digits, an optional fraction, and a sign where an
		// operand is expected.
		if (is_digit(*p) || (*p == '-' && neg_number(lx))) {
			q = p + 1;
			while (q < e && is_digit(*q))
				q++;
			u = CNUM;
			if (q + 1 < e && *q == '.' && is_digit(q[1])) {
				u = FNUM;
				q++;
				while (q < e && is_digit(*q))
					q++;
			}
			t = add_token(lx, u, p, q);
			num = qcc_Dup_be(p, q);
			t->num = strtod(num, NULL);
			free(num);
			skip_to(lx, q);
			continue;
		}
		// Names: a letter, then name bytes and dots that a name byte
		// follows.
		if (qct_is(*p, QCT_CLS_ALPHA)) {
			q = p + 1;
			while (q < e && (is_name(*q) ||
			    (*q == '.' && q + 1 < e && is_name(q[1]))))
				q++;
			add_token(lx, ID, p, q);
			skip_to(lx, q);
			continue;
		}
		u = 0;
		for (const auto &o : ops2) {
			if (p + 1 < e && p[0] == o.s[0] && p[1] == o.s[1]) {
				u = o.tok;
				break;
			}
		}
		if (u != 0) {
			add_token(lx, u, p, p + 2);
			skip_to(lx, p + 2);
			continue;
		}
		if (*p != '\0' && strchr(ops1, *p) != NULL) {
			add_token(lx, (unsigned char)*p, p, p + 1);
			skip_to(lx, p + 1);
			continue;
		}
		lex_error(lx, p, "Syntax error at\n");
		return;
	}
	add_token(lx, EOI, e, e);
}
