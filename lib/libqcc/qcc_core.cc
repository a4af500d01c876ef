/* The compiler instance and the services every part of the compiler calls:
 * memory that lives as long as the instance, generated output, token moves
 * and expectations, and the one printer of source locations. */
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qct.h"
#include "qfil.h"
#include "qcc_compile.h"

/* Every TlAlloc block starts with this link; aligned for any field. */
struct tlmem {
	// Links the blocks newest first from tl->mem; QCC_Free walks this chain to release them.
	struct tlmem	*next;
	// Callers hold the address of data, not of the block, so a pointer from TlAlloc must not be
	// passed to free().
	alignas(16) char data[];
};

struct qcc *
QCC_New(void)
{
	struct qcc *tl;

	// The empty parentheses zero the whole record, so fields not set below, such as mem, fe and
	// err, start as null or 0.
	tl = new struct qcc();
	tl->magic = QCC_MAGIC;
	tl->syntax = 41;
	QTAILQ_INIT(&tl->tokens);
	QTAILQ_INIT(&tl->sources);
	QTAILQ_INIT(&tl->sym_objects);
	QTAILQ_INIT(&tl->sym_qmods);
	QTAILQ_INIT(&tl->qmod_objects);
	QTAILQ_INIT(&tl->inifin);
	QTAILQ_INIT(&tl->imports);
	QTAILQ_INIT(&tl->all_imports);
	tl->sb = QSB_new_auto();
	tl->fh = QSB_new_auto();
	tl->symtab = QSB_new_auto();
	QMISSING_NN(tl->sb);
	QMISSING_NN(tl->fh);
	QMISSING_NN(tl->symtab);
	tl->fb = QSB_new_auto();
	QMISSING_NN(tl->fb);
	// The front end sets the paths from the parameters.
	QFIL_setpath(&tl->qcl_path, ".");
	QFIL_setpath(&tl->qmod_path, ".");
	tl->units = new std::vector<struct source *>;
	tl->hdr_emitted = new std::unordered_set<const struct symbol *>;
	tl->finis = new std::vector<qcc_fini_f *>;
	return (tl);
}

// Frees a node after its children, which is why the loop needs the SAFE form: each child is gone
// before the next step. Symbols are not freed here, only the rname and lname copies of those with
// heap_names set.
static void
free_symtab(struct symtab *st)
{
	struct symtab *st2, *st3;
	struct symbol *sym;

	QTAILQ_FOREACH_SAFE(st2, &st->children, list, st3)
		free_symtab(st2);
	QTAILQ_FOREACH(sym, &st->symbols, list) {
		if (sym->heap_names) {
			free((void *)(uintptr_t)sym->rname);
			free((void *)(uintptr_t)sym->lname);
		}
	}
	free(st->name);
	free(st);
}

// Takes the instance apart in dependency order and clears the caller's pointer first. Teardowns
// run while everything still exists, and TlAlloc memory goes after the tables, units and buffers,
// because records living in it are still read until then.
void
QCC_Free(struct qcc **ptl)
{
	struct qcc *tl;
	struct tlmem *m, *m2;
	struct inifin *ifp, *ifp2;

	QCHECK_NN(ptl);
	tl = *ptl;
	*ptl = NULL;
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	// A teardown must not join a new one through qcc_AddFini: growing the vector could invalidate
	// the iterators of this loop.
	for (auto f = tl->finis->rbegin(); f != tl->finis->rend(); f++)
		(*f)(tl);
	delete tl->finis;
	for (struct symtab *st : tl->syms)
		if (st != NULL)
			free_symtab(st);
	for (struct source *sp : *tl->units) {
		free(sp->name);
		free(sp->freeme);
		free(sp);
	}
	delete tl->units;
	delete tl->hdr_emitted;
	// The inifin records are TlAlloc blocks, so only their four buffers are destroyed here; the
	// records go with the memory below.
	QTAILQ_FOREACH_SAFE(ifp, &tl->inifin, list, ifp2) {
		QSB_destroy(&ifp->ini);
		QSB_destroy(&ifp->fin);
		QSB_destroy(&ifp->final);
		QSB_destroy(&ifp->event);
	}
	for (m = (struct tlmem *)tl->mem; m != NULL; m = m2) {
		// The link is inside the block, so it has to be read before the block is freed.
		m2 = m->next;
		free(m);
	}
	QSB_destroy(&tl->sb);
	QSB_destroy(&tl->fh);
	QSB_destroy(&tl->symtab);
	QSB_destroy(&tl->fb);
	QFIL_freepath(&tl->qcl_path);
	QFIL_freepath(&tl->qmod_path);
	tl->magic = 0;
	delete tl;
}

void
qcc_AddFini(struct qcc *tl, qcc_fini_f *func)
{

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(func);
	// A linear search keeps each function on the list once, at the place of its first offer, and
	// that place decides when QCC_Free calls it.
	for (qcc_fini_f *f : *tl->finis)
		if (f == func)
			return;
	tl->finis->push_back(func);
}

/*--------------------------------------------------------------------*/

void *
TlAlloc(struct qcc *tl, size_t len)
{
	struct tlmem *m;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	// calloc is part of the contract: TlDup and TlDupTok count on zeroed bytes. A len of 0 still
	// gives a valid pointer, but no byte to use.
	m = (struct tlmem *)calloc(1, sizeof *m + len);
	QMISSING_NN(m);
	m->next = (struct tlmem *)tl->mem;
	tl->mem = m;
	return (m->data);
}

char *
TlDup(struct qcc *tl, const char *s)
{
	char *p;
	size_t l;

	QCHECK_NN(s);
	l = strlen(s);
	// The extra byte is never written, as the zeroed block already ends the string.
	p = (char *)TlAlloc(tl, l + 1);
	memcpy(p, s, l);
	return (p);
}

char *
TlDupTok(struct qcc *tl, const struct token *t)
{
	char *p;

	QCHECK_NN(t);
	// Token text is a range without a NUL, so its length comes from the pointers: a three-byte
	// name takes four bytes here.
	p = (char *)TlAlloc(tl, (size_t)(t->e - t->b) + 1);
	memcpy(p, t->b, (size_t)(t->e - t->b));
	return (p);
}

/*--------------------------------------------------------------------*/

void
Fh(struct qcc *tl, int indent, const char *fmt, ...)
{
	va_list ap;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	if (indent)
		QSB_printf(tl->fh, "%*.*s", tl->hindent, tl->hindent, "");
	va_start(ap, fmt);
	QSB_vprintf(tl->fh, fmt, ap);
	va_end(ap);
}

struct inifin *
New_IniFin(struct qcc *tl)
{
	struct inifin *p;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	p = (struct inifin *)TlAlloc(tl, sizeof *p);
	p->magic = QCC_INIFIN_MAGIC;
	p->ini = QSB_new_auto();
	p->fin = QSB_new_auto();
	p->final = QSB_new_auto();
	p->event = QSB_new_auto();
	QMISSING_NN(p->ini);
	QMISSING_NN(p->fin);
	QMISSING_NN(p->final);
	QMISSING_NN(p->event);
	// Numbers start at 1 and records join at the tail, so the list stays in rising order of n.
	p->n = ++tl->ninifin;
	QTAILQ_INSERT_TAIL(&tl->inifin, p, list);
	return (p);
}

/*--------------------------------------------------------------------*/

const char *
qcc_TokName(unsigned tok)
{
	// One slot for each byte value, holding quote, character, quote and a NUL. The storage is
	// static, so the returned name outlives the call and must not be freed.
	static char one[256][4];

	switch (tok) {
	case T_INC: return ("'++'");
	case T_DEC: return ("'--'");
	case T_CAND: return ("'&&'");
	case T_COR: return ("'||'");
	case T_LEQ: return ("'<='");
	case T_GEQ: return ("'>='");
	case T_EQ: return ("'=='");
	case T_NEQ: return ("'!='");
	case T_NOMATCH: return ("'!~'");
	case T_INCR: return ("'+='");
	case T_DECR: return ("'-='");
	case T_MUL: return ("'*='");
	case T_DIV: return ("'/='");
	case T_SHL: return ("'<<'");
	case T_SHR: return ("'>>'");
	case ID: return ("ID");
	case CNUM: return ("CNUM");
	case FNUM: return ("FNUM");
	case CSTR: return ("CSTR");
	case CSRC: return ("CSRC");
	case EOI: return ("EOI");
	default:
		break;
	}
	// Named kinds start at 256, so a value reaching this point has to be a punctuation byte; a new
	// kind without a case above would stop here.
	QCHECK(tok < 256);
	if (one[tok][0] == '\0') {
		one[tok][0] = '\'';
		one[tok][1] = (char)tok;
		one[tok][2] = '\'';
	}
	return (one[tok]);
}

// Gives null when t is the last token, so callers looking ahead must test the result.
struct token *
qcc_PeekTokenFrom(const struct qcc *tl, const struct token *t)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(t);
	return (QTAILQ_NEXT(t, list));
}

struct token *
qcc_PeekToken(const struct qcc *tl)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	return (qcc_PeekTokenFrom(tl, tl->t));
}

void
qcc_NextToken(struct qcc *tl)
{
	struct token *t;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(tl->t);
	t = QTAILQ_NEXT(tl->t, list);
	// On running out, tl->t stays on the last token and is still valid to read. There is no
	// location to print, so err is set by hand instead of by qcc_ErrWhere.
	if (t == NULL) {
		QSB_cat(tl->sb, "Ran out of input, something is missing or "
		    "maybe unbalanced parenthesis\n");
		tl->err = 1;
		return;
	}
	tl->t = t;
}

int
qcc_IdIs(const struct token *t, const char *p)
{
	size_t l;

	QCHECK_NN(t);
	QCHECK_NN(p);
	if (t->tok != ID)
		return (0);
	l = strlen(p);
	// Lengths are compared first, so "back" does not match a token "backend", and memcmp stays
	// inside the token's text.
	return ((size_t)(t->e - t->b) == l && !memcmp(t->b, p, l));
}

int
qcc__Expect(struct qcc *tl, unsigned tok, unsigned line)
{
	const struct token *prev;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	if (tl->t->tok == tok)
		return (0);
	QSB_printf(tl->sb, "Expected %s got ", qcc_TokName(tok));
	qcc_ErrToken(tl, tl->t);
	QSB_putc(tl->sb, '\n');
#ifndef NDEBUG
	/* Which check of the compiler refused it: for its developers. */
	QSB_printf(tl->sb, "(program line %u)\n", line);
#else
	(void)line;
#endif
	/* A missing token is noticed at the next one: when that is on a later
	 * line, say where the text before the gap ends. */
	prev = QTAILQ_PREV(tl->t, tokenhead, list);
	// The hint is left out when the previous token comes from another unit, since line numbers of
	// two units cannot be compared.
	if (prev != NULL && prev->src == tl->t->src && prev->line < tl->t->line) {
		QSB_cat(tl->sb, "(after '");
		qcc_ErrToken(tl, prev);
		QSB_printf(tl->sb, "' at Line %u Pos %u)\n", prev->line,
		    prev->pos);
	}
	QSB_cat(tl->sb, "at\n");
	qcc_ErrWhere(tl, tl->t);
	return (-1);
}

int
qcc__ExpectSkip(struct qcc *tl, unsigned tok, unsigned line)
{
	// The err test comes first so that the message already in tl->sb is not followed by others
	// caused by the same fault.
	if (tl->err || qcc__Expect(tl, tok, line))
		return (-1);
	qcc_NextToken(tl);
	// A 0 means the token matched; if stepping past it ran out of input, that shows in tl->err.
	return (0);
}

void
qcc_ExpectVid(struct qcc *tl, const char *what)
{
	const char *bad;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	if (qcc_Expect(tl, ID))
		return;
	// The result points at the offending character, or is null for an acceptable name. This
	// function returns nothing, so callers learn of a bad name from tl->err.
	bad = QCT_invalid_name(tl->t->b, tl->t->e);
	if (bad == NULL)
		return;
	QSB_printf(tl->sb, "Name of %s, '", what);
	qcc_ErrToken(tl, tl->t);
	QSB_printf(tl->sb, "', contains illegal character '%c'\n", *bad);
	qcc_ErrWhere(tl, tl->t);
}

/*--------------------------------------------------------------------*/

void
qcc_ErrToken(const struct qcc *tl, const struct token *t)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(t);
	// These two kinds get a fixed wording in place of their text, which keeps a whole inline C
	// block out of the message.
	if (t->tok == EOI)
		QSB_cat(tl->sb, "end of input");
	else if (t->tok == CSRC)
		QSB_cat(tl->sb, "C{ ... }C");
	else
		QSB_bcat(tl->sb, t->b, t->e - t->b);
}

void
qcc_PrintTokens(const struct qcc *tl, const struct token *first,
    const struct token *last)
{
	const struct token *t, *prev = NULL;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(first);
	QCHECK_NN(last);
	// Follows the compiler's token list, so last must come at or after first, or printing runs on
	// to the end of the list.
	for (t = first; t != NULL; t = QTAILQ_NEXT(t, list)) {
		// Tokens written apart in the source stay apart here.
		if (prev != NULL && (prev->src != t->src || prev->e != t->b))
			QSB_putc(tl->sb, ' ');
		QSB_bcat(tl->sb, t->b, t->e - t->b);
		if (t == last)
			break;
		prev = t;
	}
}

void
qcc_Warn(struct qcc *tl)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	tl->warn = 1;
}

/*
 * "(<unit> Line <n> Pos <m>)", the source line, and a marker line with '-'
 * up to the range and '#' under it (on the first line of the range). Tabs
 * stay tabs in the marker so it lines up however the terminal shows them.
 */
void
qcc_ErrWhere2(struct qcc *tl, const struct token *t1, const struct token *t2)
{
	const struct source *sp;
	const char *b, *l, *le, *p, *re;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(t1);
	sp = t1->src;
	QCHECK_OBJ_NN(sp, QCC_SOURCE_MAGIC);
	// An offset equal to the unit's length is accepted, so a token at the very end can still be
	// located.
	QCHECK(t1->off <= (size_t)(sp->e - sp->b));
	// Offsets, not t1->b: a token may carry text made elsewhere.
	b = sp->b + t1->off;
	for (l = b; l > sp->b && l[-1] != '\n'; l--)
		continue;
	for (le = b; le < sp->e && *le != '\n'; le++)
		continue;
	re = b + (t1->e - t1->b);
	// The range is stretched to t2 only when t2 lies in the same unit and not before t1; otherwise
	// t1 alone is marked.
	if (t2 != NULL && t2 != t1 && t2->src == sp && t2->off >= t1->off)
		re = sp->b + t2->off + (t2->e - t2->b);
	// Only one source line is printed, so a range running over several lines is cut at the end of
	// the first.
	if (re > le)
		re = le;

	QSB_printf(tl->sb, "(%s Line %u Pos %u)\n", sp->name, t1->line,
	    t1->pos);
	QSB_bcat(tl->sb, l, le - l);
	QSB_putc(tl->sb, '\n');
	for (p = l; p < b; p++)
		QSB_putc(tl->sb, *p == '\t' ? '\t' : '-');
	// Writes at least one '#', even for an empty range at the end of a line. For "set x = 1;" with
	// t1 on x and t2 on 1, the marker is four '-' and five '#'.
	do
		QSB_putc(tl->sb, '#');
	while (++p < re);
	QSB_putc(tl->sb, '\n');
	// A warning covers one location: the flag is used up here, and the next location printed sets
	// err unless qcc_Warn is called again.
	if (tl->warn)
		tl->warn = 0;
	else
		tl->err = 1;
}

void
qcc_ErrWhere(struct qcc *tl, const struct token *t)
{
	qcc_ErrWhere2(tl, t, t);
}
