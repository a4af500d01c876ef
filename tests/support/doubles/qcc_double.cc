/* The compile pipeline's test double (the library qcc_double): linked in
 * place of the compiler's entry point QCC_Compile, it compiles every program
 * into the same minimal C program.  Of the source it heeds only lines beginning "#standin":
 *	fail <text>			the compilation fails with the text
 *	label <name>			the program uses a label
 *	import <name> <file> <id>	the program imports a module file
 *	symtab <text>			the text is the whole symbol file */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "qas.h"
#include "qcc.h"
#include "qcc_compile.h"
#include "qfil.h"
#include "qrthdr.h"
#include "qsb.h"

/* The minimal program's body, generated from the fixture of that name. */
extern "C" const char qcc_double_minimal[];

/* Writes len bytes to fn in the current directory; 0 or -1 with a message. */
static int
double_write(struct qsb *sb, const char *fn, const char *p, size_t len)
{
	if (QFIL_writefile(NULL, fn, p, len) < 0) {
		QSB_printf(sb, "Cannot write %s: %s\n", fn, strerror(errno));
		return (-1);
	}
	return (0);
}

int
QCC_Compile(struct qcc *tl, struct qsb **sbp, const char *qclsrc,
    const char *qclsrcfile, const char *ofile, const char *jfile)
{
	struct source *sp = NULL;
	struct qsb *sb, *sym, *c;
	const char *p, *e, *w, *own = NULL;
	size_t l;
	int r = 0;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(sbp);
	QCHECK_NN(qclsrcfile);
	QCHECK_NN(ofile);
	QCHECK_NN(jfile);
	if (*sbp == NULL)
		*sbp = QSB_new_auto();
	sb = *sbp;
	QCHECK_NN(sb);

	if (qclsrc == NULL) {
		sp = qcc_file_source(tl, qclsrcfile);
		QCHECK_Z(QSB_finish(tl->sb));
		QSB_cat(sb, QSB_data(tl->sb));
		QSB_clear(tl->sb);
		if (sp == NULL)
			return (1);
		qclsrc = sp->b;
	}

	sym = QSB_new_auto();
	QCHECK_NN(sym);
	for (p = qclsrc; *p != '\0'; p = *e != '\0' ? e + 1 : e) {
		e = strchr(p, '\n');
		if (e == NULL)
			e = strchr(p, '\0');
		if (strncmp(p, "#standin ", 9))
			continue;
		w = p + 9;
		l = (size_t)(e - w);
		if (l >= 5 && !strncmp(w, "fail ", 5)) {
			QSB_printf(sb, "%.*s\n", (int)(l - 5), w + 5);
			r = 1;
			break;
		} else if (l >= 6 && !strncmp(w, "label ", 6)) {
			QSB_printf(sym, ",\n    {\n\t\"dir\": \"import\",\n"
			    "\t\"type\": \"$QCL\",\n\t\"name\": \"%.*s\"\n    }",
			    (int)(l - 6), w + 6);
		} else if (l >= 7 && !strncmp(w, "import ", 7)) {
			char n[256], f[1024], i[256];

			if (sscanf(w + 7, "%255s %1023s %255s", n, f, i) != 3) {
				QSB_cat(sb, "#standin import needs <name> "
				    "<file> <id>\n");
				r = 1;
				break;
			}
			QSB_printf(sym, ",\n    {\n\t\"dir\": \"import\",\n"
			    "\t\"type\": \"$QMOD\",\n\t\"name\": \"%s\",\n"
			    "\t\"qext\": false,\n\t\"file\": \"%s\",\n"
			    "\t\"dst\": \"./qmod_cache/_qmod_%s.%s\"\n    }",
			    n, f, n, i);
		} else if (l >= 7 && !strncmp(w, "symtab ", 7)) {
			own = w + 7;
			QSB_clear(sym);
			QSB_bcat(sym, own, (ssize_t)(e - own));
		}
	}
	QCHECK_Z(QSB_finish(sym));

	if (r == 0) {
		c = QSB_new_auto();
		QCHECK_NN(c);
		QSB_cat(c, qrt_embedded_header);
		QSB_cat(c, qcc_double_minimal);
		QCHECK_Z(QSB_finish(c));
		if (double_write(sb, ofile, QSB_data(c), (size_t)QSB_len(c)))
			r = 1;
		QSB_destroy(&c);
	}
	if (r == 0 && own != NULL) {
		if (double_write(sb, jfile, QSB_data(sym),
		    (size_t)QSB_len(sym)))
			r = 1;
	} else if (r == 0) {
		c = QSB_new_auto();
		QCHECK_NN(c);
		// The entries start with ",\n"; the array starts with one less.
		if (QSB_len(sym) > 0)
			QSB_printf(c, "[%s\n]\n", QSB_data(sym) + 1);
		else
			QSB_cat(c, "[]");
		QCHECK_Z(QSB_finish(c));
		if (double_write(sb, jfile, QSB_data(c), (size_t)QSB_len(c)))
			r = 1;
		QSB_destroy(&c);
	}
	QSB_destroy(&sym);
	return (r);
}
