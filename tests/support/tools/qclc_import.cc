// qclc import: compiles import and new statements alone and prints the C
// texts they emit, the symbol-table entries and the symbols they declare.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qcc_compile.h"
#include "qcc_tree.h"

// Compiles the statements of one TEXT argument in a fresh compiler state until the end of input or
// an error, then prints the buffers that parsing filled. Diagnostics go to standard error before
// the error check, so warnings show even when the run succeeds. A buffer has to be finished before
// its text is read, so printing waits until parsing is over. Status 2 makes the caller print the
// usage text, and 1 means the statements did not compile.
int qclc_import(int argc, char **argv);

// name, kind, type and read mask by tabs; an alias adds its target.
static void
import_sym(struct qcc *, const struct symbol *sym)
{
	struct qsb *sb;

	if (sym->kind != SYM_QMOD && sym->kind != SYM_FUNC &&
	    sym->kind != SYM_METHOD && sym->kind != SYM_OBJECT &&
	    sym->kind != SYM_ALIAS && sym->kind != SYM_INSTANCE)
		return;
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	QCC_SymName(sb, sym);
	QSB_printf(sb, "\t%s\t%s\t%#x", sym->kind->name,
	    sym->type != NULL ? sym->type->name : "-", sym->r_methods);
	if (sym->kind == SYM_ALIAS)
		QSB_printf(sb, "\t%s", (const char *)sym->eval_priv);
	QSB_putc(sb, '\n');
	QCHECK(QSB_finish(sb) == 0);
	fputs(QSB_data(sb), stdout);
	QSB_destroy(&sb);
}

// Finishes sb itself, so a caller that reuses the buffer must clear it before writing again. An
// empty buffer still gets its heading.
static void
section(const char *name, struct qsb *sb)
{
	QCHECK(QSB_finish(sb) == 0);
	printf("/* %s */\n", name);
	fputs(QSB_data(sb), stdout);
	if (QSB_len(sb) > 0 && QSB_data(sb)[QSB_len(sb) - 1] != '\n')
		putchar('\n');
}

// The C text with each call argument ("\v{n}", the checked expression the
// code emitter writes) shown as its source text.
static void
body(struct qcc *tl)
{
	const struct qcc_front *fe = qcc_Front(tl);
	const struct expr *e;
	const char *p, *q;
	struct qsb *sb;
	unsigned n;

	QCHECK(QSB_finish(tl->fb) == 0);
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	// p marks the start of the text not yet copied. If arguments 0 and 1 were written as a and b +
	// 1, "f(\v{0}, \v{1})" comes out as "f(a, b + 1)", because the copy runs from the start of the
	// first token to the end of the last.
	for (p = QSB_data(tl->fb); (q = strstr(p, "\v{")) != NULL; ) {
		QSB_bcat(sb, p, q - p);
		n = (unsigned)strtoul(q + 2, NULL, 10);
		QCHECK(n < fe->nxargs);
		e = fe->xargs[n];
		QSB_bcat(sb, e->t1->b, e->t2->e - e->t1->b);
		p = strchr(q, '}') + 1;
	}
	QSB_cat(sb, p);
	section("body", sb);
	QSB_destroy(&sb);
}

static struct qsb *
part_of(const struct inifin *ifp, const char *part)
{
	if (!strcmp(part, "init"))
		return (ifp->ini);
	if (!strcmp(part, "fini"))
		return (ifp->fin);
	if (!strcmp(part, "final"))
		return (ifp->final);
	// Any name but the three above ends up here, so a new part needs its own test.
	return (ifp->event);
}

int
qclc_import(int argc, char **argv)
{
	struct qcc *tl;
	struct inifin *ifp;
	struct token *t;
	struct qsb *sb, *s;
	int c;

	// Created before the options are read because -p stores its path in it, so both usage exits
	// have to free it.
	tl = QCC_New();
	while ((c = getopt(argc, argv, "p:")) != -1) {
		if (c != 'p') {
			QCC_Free(&tl);
			return (2);
		}
		QFIL_setpath(&tl->qmod_path, optarg);
	}
	if (optind + 1 != argc) {
		QCC_Free(&tl);
		return (2);
	}
	qcc_Type_Init(tl);
	qcc_Var_Init(tl);
	qcc_Front_Init_Bool(tl);
	qcc_lex_source(tl, qcc_new_source(argv[optind], "argument", "TEXT"),
	    1);
	tl->t = QTAILQ_FIRST(&tl->tokens);
	while (!tl->err && tl->t->tok != EOI) {
		if (qcc_IdIs(tl->t, "import")) {
			qcc_ParseImport(tl);
			continue;
		}
		if (qcc_IdIs(tl->t, "new")) {
			t = tl->t;
			qcc_NextToken(tl);
			if (!tl->err)
				qcc_Act_New(tl, t, NULL);
			continue;
		}
		// No token is consumed here; the recorded error is what ends the loop.
		QSB_cat(tl->sb, "Expected 'import' or 'new' got ");
		qcc_ErrToken(tl, tl->t);
		QSB_cat(tl->sb, "\n");
		qcc_ErrWhere(tl, tl->t);
	}
	QCHECK(QSB_finish(tl->sb) == 0);
	fputs(QSB_data(tl->sb), stderr);
	if (tl->err) {
		QCC_Free(&tl);
		return (1);
	}

	section("header", tl->fh);
	body(tl);
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	for (const char *part : { "init", "fini", "final", "event" }) {
		// The round before left the buffer finished, so it is cleared for the next part.
		QSB_clear(sb);
		QTAILQ_FOREACH(ifp, &tl->inifin, list) {
			s = part_of(ifp, part);
			QCHECK(QSB_finish(s) == 0);
			if (QSB_len(s) > 0)
				QSB_printf(sb, "%s\n", QSB_data(s));
		}
		section(part, sb);
	}
	// The front end closes the entries into an array the same way.
	QSB_clear(sb);
	QCHECK(QSB_finish(tl->symtab) == 0);
	QSB_printf(sb, "[{}%s\n]\n", QSB_data(tl->symtab));
	section("symtab", sb);
	QSB_destroy(&sb);
	printf("/* symbols */\n");
	QCC_WalkSymbols(tl, import_sym, SYM_MAIN, SYM_NONE);
	QCC_Free(&tl);
	return (0);
}
