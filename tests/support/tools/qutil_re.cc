// qutil regsub: substitution with the regular-expression wrapper from the
// command line, for tests and by hand.
#include <cstdio>
#include <cstring>

#include "qas.h"
#include "qre.h"
#include "qsb.h"
#include "qutil.h"

// Compiles the pattern, substitutes in the subject and prints either the result or the error text
// from one string buffer.
static int
regsub_main(int argc, char **argv)
{
	struct qsb *sb;
	qre_t *re;
	int all = 0, err, erroff, rc;

	if (argc > 1 && !strcmp(argv[1], "-g")) {
		all = 1;
		// Dropping -g leaves the pattern at argv[1] in both forms.
		argc--;
		argv++;
	}
	if (argc != 4) {
		fprintf(stderr, "usage: qutil regsub [-g] <pattern> <replacement> <subject>\n");
		return (2);
	}
	sb = QSB_new_auto();
	QMISSING_NN(sb);
	re = QRE_compile(argv[1], 0, &err, &erroff, 1);
	if (re == NULL) {
		QSB_printf(sb, "pattern error at offset %d: ", erroff);
		QRE_error(sb, err);
		QSB_finish(sb);
		fprintf(stderr, "%s\n", QSB_data(sb));
		QSB_destroy(&sb);
		return (1);
	}
	rc = QRE_sub(re, argv[3], argv[2], sb, NULL, all);
	// No match counts as success: the subject is printed unchanged and the exit status is 0.
	if (rc == QRE_ERROR_NOMATCH) {
		QSB_cat(sb, argv[3]);
	} else if (rc < 0) {
		// Discards partial output, so stderr gets the error text alone.
		QSB_clear(sb);
		QRE_error(sb, rc);
	}
	QSB_finish(sb);
	fprintf(rc < 0 && rc != QRE_ERROR_NOMATCH ? stderr : stdout, "%s\n",
	    QSB_data(sb));
	QSB_destroy(&sb);
	QRE_free(&re);
	return (rc < 0 && rc != QRE_ERROR_NOMATCH ? 1 : 0);
}

QUTIL_COMMAND("regsub", "[-g] <pattern> <replacement> <subject>", regsub_main);
