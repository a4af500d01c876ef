/* The compiler as the manager's compile step drives it (qcc.h): set up an
 * instance, then compile one program with its includes, imports and the
 * built-in program into C source and a symbol file. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qcc.h"
#include "qcc_emit.h"

// Takes one program through lexing, parsing, checking and emitting, with the C source and symbol
// text held in memory buffers until all stages are through. A stage runs only if the one before it
// left no error, so a program that does not compile leaves both output files unopened. Messages
// gather in tl->sb throughout and are copied to the caller's buffer at the end, whatever the
// result.
static int
write_file(struct qcc *tl, const char *fn, const struct qsb *sb)
{
	FILE *f;
	int ok;

	f = fopen(fn, "w");
	if (f == NULL) {
		QSB_printf(tl->sb, "Cannot write '%s': %s\n", fn,
		    strerror(errno));
		return (-1);
	}
	ok = fwrite(QSB_data(sb), 1, (size_t)QSB_len(sb), f) ==
	    (size_t)QSB_len(sb);
	// Buffered data may fail to reach the disk only at the close, so its result counts as well.
	if (fclose(f) != 0)
		ok = 0;
	if (!ok) {
		QSB_printf(tl->sb, "Cannot write '%s': %s\n", fn,
		    strerror(errno));
		(void)unlink(fn);
		return (-1);
	}
	return (0);
}

static int
compile(struct qcc *tl, const char *qclsrc, const char *qclsrcfile,
    struct qsb *c, struct qsb *sym)
{
	struct source *sp, *bp;

	if (tl->err)
		return (-1);
	if (qclsrc != NULL)
		sp = qcc_new_source(qclsrc, "file", qclsrcfile);
	else
		sp = qcc_file_source(tl, qclsrcfile);
	if (sp == NULL || tl->err)
		return (-1);
	// The built-in program's bodies follow the program's own.
	qcc_lex_source(tl, sp, tl->builtin == NULL);
	if (tl->err)
		return (-1);
	if (tl->builtin != NULL) {
		// The last argument is 1 for whichever source comes last: this one, or the program's own
		// when there is no built-in.
		bp = qcc_new_source(tl->builtin, "builtin", "<builtin>");
		qcc_lex_source(tl, bp, 1);
		if (tl->err)
			return (-1);
	}
	qcc_Parse(tl);
	if (tl->err)
		return (-1);
	qcc_CheckProgram(tl);
	if (tl->err)
		return (-1);
	return (qcc_Emit(tl, c, sym));
}

int
QCC_Compile(struct qcc *tl, struct qsb **sb, const char *qclsrc,
    const char *qclsrcfile, const char *ofile, const char *jfile)
{
	struct qsb *c, *sym;
	int r;

	QCHECK_NN(sb);
	QCHECK_NN(qclsrcfile);
	QCHECK_NN(ofile);
	QCHECK_NN(jfile);
	qcc_Tables(tl);
	if (*sb == NULL) {
		*sb = QSB_new_auto();
		QMISSING_NN(*sb);
	}
	c = QSB_new_auto();
	sym = QSB_new_auto();
	QMISSING_NN(c);
	QMISSING_NN(sym);
	r = compile(tl, qclsrc, qclsrcfile, c, sym);
	if (r == 0 && write_file(tl, ofile, c) != 0)
		r = -1;
	// The two files belong together: without the symbol file, the C file just written is removed.
	if (r == 0 && write_file(tl, jfile, sym) != 0) {
		(void)unlink(ofile);
		r = -1;
	}
	QSB_destroy(&c);
	QSB_destroy(&sym);
	QCHECK(QSB_finish(tl->sb) == 0);
	QSB_bcat(*sb, QSB_data(tl->sb), QSB_len(tl->sb));
	return (r == 0 ? 0 : 1);
}
