/* Source units: reading program files along the search path and lexing a
 * unit into the token list with its include statements expanded. */
#include <errno.h>
#include <glob.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qfil.h"
#include "qcc_compile.h"

// Turns program text into source units and merges the tokens of a unit, and of the files it
// includes, into the single list tl->tokens. A unit borrows its text: b and e point into the
// caller's buffer, which must outlive them, while the name is copied. For a file found along
// qcl_path, freeme records that buffer. qcc_lex_source and qcc_include call each other through
// include_one, so an included file's tokens land exactly where the include statement stood.
struct source *
qcc_new_source(const char *text, const char *kind, const char *name)
{
	struct source *sp;

	QCHECK_NN(text);
	QCHECK_NN(kind);
	QCHECK_NN(name);
	sp = (struct source *)calloc(1, sizeof *sp);
	QMISSING_NN(sp);
	sp->magic = QCC_SOURCE_MAGIC;
	sp->kind = kind;
	sp->name = strdup(name);
	QMISSING_NN(sp->name);
	sp->b = text;
	sp->e = strchr(text, '\0');
	QTAILQ_INIT(&sp->src_tokens);
	return (sp);
}

struct source *
qcc_file_source(struct qcc *tl, const char *fn)
{
	struct source *sp;
	char *f = NULL, *fnp = NULL, *cand;
	int e;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(fn);
	// Without unsafe_path no name may hold a '/'. That also stops "./" includes, which qcc_include
	// has turned into absolute names by now.
	if (!tl->unsafe_path && strchr(fn, '/') != NULL) {
		QSB_printf(tl->sb, "QCL filename '%s' is unsafe.\n", fn);
		tl->err = 1;
		return (NULL);
	}
	if (QFIL_searchpath(tl->qcl_path, NULL, &f, fn, &fnp) != 0 ||
	    f == NULL) {
		// Saved first, since the formatting calls below may change errno.
		e = errno;
		QSB_printf(tl->sb, "Cannot read file '%s' (%s)\n",
		    fnp != NULL ? fnp : fn, strerror(e));
		if (*fn != '/') {
			cand = QFIL_candidates(tl->qcl_path, fn);
			QSB_printf(tl->sb, "(relative names are looked up along"
			    " qcl_path: %s; give an absolute path, or"
			    " param.set qcl_path ...)\n", cand);
			free(cand);
		}
		free(fnp);
		free(f);
		tl->err = 1;
		return (NULL);
	}
	sp = qcc_new_source(f, "file", fnp);
	// The unit keeps f, whose bytes it points into; fnp can go because qcc_new_source copied it.
	sp->freeme = f;
	free(fnp);
	return (sp);
}

/* Reads and lexes one included file; 0, or -1 after an error. */
static int
include_one(struct qcc *tl, struct source *parent, const struct token *ts,
    const char *fn)
{
	struct source *sp;

	sp = qcc_file_source(tl, fn);
	if (sp == NULL)
		return (-1);
	// Must be set before lexing: qcc_lex_source follows the parent links to detect recursion.
	sp->parent = parent;
	sp->parent_tok = ts;
	qcc_lex_source(tl, sp, 0);
	return (tl->err ? -1 : 0);
}

/* An include statement at t; the token after its ';', or null after an
 * error. Every error inside one names the include's string last. */
static struct token *
qcc_include(struct qcc *tl, struct source *sp, struct token *t)
{
	struct token *tn, *ts;
	char *fn;
	const char *p;
	int glob_it = 0, r, i;
	glob_t g;

	tn = QTAILQ_NEXT(t, src_list);
	while (1) {
		r = qcc_IsFlagRaw(tl, tn, QTAILQ_NEXT(tn, src_list));
		if (tl->err)
			return (NULL);
		if (r < 0)
			break;
		tn = QTAILQ_NEXT(tn, src_list);
		if (!qcc_IdIs(tn, "glob")) {
			QSB_cat(tl->sb, "Unknown include flag:\n");
			qcc_ErrWhere(tl, tn);
			return (NULL);
		}
		glob_it = r;
		tn = QTAILQ_NEXT(tn, src_list);
	}
	if (tn->tok != CSTR) {
		QSB_cat(tl->sb, "include not followed by string constant.\n");
		qcc_ErrWhere(tl, tn);
		return (NULL);
	}
	ts = tn;
	tn = QTAILQ_NEXT(tn, src_list);
	if (tn->tok != ';') {
		QSB_cat(tl->sb, "include <string> not followed by "
		    "semicolon.\n");
		qcc_ErrWhere(tl, ts);
		return (NULL);
	}

	p = ts->dec;
	if (!strncmp(p, "./", 2)) {
		if (sp->name[0] != '/') {
			QSB_cat(tl->sb, "include \"./xxxxx\"; needs absolute "
			    "filename of including file.\n");
			qcc_ErrWhere(tl, ts);
			return (NULL);
		}
		// The including unit's directory, then the name less its '.'.
		const char *slash = strrchr(sp->name, '/');
		// For "./sub.qcl" in "/etc/main.qcl", dl is 4 and nl is 8: "/etc" and "/sub.qcl" join to
		// "/etc/sub.qcl". Neither memcpy writes the terminator, so the thirteenth byte relies on
		// TlAlloc giving zeroed memory.
		size_t dl = (size_t)(slash - sp->name);
		size_t nl = strlen(p + 1);
		fn = (char *)TlAlloc(tl, dl + nl + 1);
		memcpy(fn, sp->name, dl);
		memcpy(fn + dl, p + 1, nl);
	} else {
		fn = TlDup(tl, p);
	}

	if (!glob_it) {
		if (include_one(tl, sp, ts, fn) < 0) {
			qcc_ErrWhere(tl, ts);
			return (NULL);
		}
		// This is the ';' token itself; qcc_lex_source steps past it.
		return (tn);
	}
	memset(&g, 0, sizeof g);
	// With no flags glob sorts its matches, so the files are included in name order.
	i = glob(fn, 0, NULL, &g);
	if (i != 0) {
		if (i == GLOB_NOMATCH)
			QSB_cat(tl->sb, "glob pattern matched no files.\n");
		else
			QSB_printf(tl->sb, "glob(3) expansion failed (%d)\n",
			    i);
		globfree(&g);
		qcc_ErrWhere(tl, ts);
		return (NULL);
	}
	for (size_t u = 0; u < g.gl_pathc; u++) {
		if (include_one(tl, sp, ts, g.gl_pathv[u]) < 0) {
			globfree(&g);
			qcc_ErrWhere(tl, ts);
			return (NULL);
		}
	}
	globfree(&g);
	return (tn);
}

void
qcc_lex_source(struct qcc *tl, struct source *sp, int eoi)
{
	const struct source *sp1;
	struct token *t, *tn;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_OBJ_NN(sp, QCC_SOURCE_MAGIC);
	tl->units->push_back(sp);

	// Only ancestors count: a unit may include the same file twice in a row, but a file that
	// includes itself, directly or through others, is refused.
	for (sp1 = sp->parent; sp1 != NULL; sp1 = sp1->parent) {
		if (!strcmp(sp1->name, sp->name) &&
		    !strcmp(sp1->kind, sp->kind)) {
			QSB_printf(tl->sb, "Recursive use of %s \"%s\"\n\n",
			    sp->kind, sp->name);
			tl->err = 1;
			return;
		}
	}

	QTAILQ_INSERT_TAIL(&tl->sources, sp, list);
	sp->idx = tl->nsources++;
	qcc_Lexer(tl, sp);
	if (tl->err)
		return;

	// Tokens carry two links: src_list keeps the unit's own order, list the merged one. Appending
	// to tl->tokens therefore leaves this walk intact, and the tokens of an include statement
	// never reach the merged list.
	for (t = QTAILQ_FIRST(&sp->src_tokens); t != NULL; t = tn) {
		tn = QTAILQ_NEXT(t, src_list);
		if (!eoi && t->tok == EOI)
			break;
		if (!qcc_IdIs(t, "include")) {
			QTAILQ_INSERT_TAIL(&tl->tokens, t, list);
			continue;
		}
		t = qcc_include(tl, sp, t);
		if (t == NULL || tl->err)
			return;
		tn = QTAILQ_NEXT(t, src_list);
	}
}
