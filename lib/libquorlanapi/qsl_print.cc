// Printing records and transaction sets, and writing them to log files.

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "qas.h"
#include "qesc.h"
#include "qsig.h"
#include "qsl_priv.h"

// Prints log records as text or writes them raw to a log file, one at a time or by draining a
// cursor or a transaction set. The whole-cursor entry points share one loop that steps, filters
// and hands each matching record to an output function. Transaction sets have loops of their own,
// which also look at the signal flags before each step. An output function that returns nonzero
// ends its loop, and the caller gets that value. A null output handle stands for stdout.
static FILE *
qsl_fo(void *fo)
{
	return (fo == NULL ? stdout : static_cast<FILE *>(fo));
}

// A tag without a name gives an empty string, because a null must not reach the callers' %s.
static const char *
qsl_tagname(unsigned tag)
{
	return (QSL_tags[tag] != NULL ? QSL_tags[tag] : "");
}

// The payload by its tag's kind; only a failed plain payload is an error.
static int
qsl_payload(FILE *fo, const uint32_t *p)
{
	unsigned tag = QSL_TAG(p), len = QSL_LEN(p), u;
	const unsigned char *d = (const unsigned char *)QSL_DATA(p);

	// Bytes outside the range from space to tilde become a percent sign and two hex digits, so a
	// newline comes out as %0a and cannot split the line.
	if (QSL_tagflags[tag] & QSL_TAGF_UNSAFE) {
		if (fputc('"', fo) == EOF)
			return (0);
		for (u = 0; u < len; u++) {
			if (d[u] >= ' ' && d[u] <= '~') {
				if (fputc(d[u], fo) == EOF)
					return (0);
			} else if (fprintf(fo, "%%%02x", d[u]) < 0) {
				return (0);
			}
		}
		(void)fputs("\"\n", fo);
		return (0);
	}
	if (QSL_tagflags[tag] & QSL_TAGF_BINARY) {
		if (fputc('[', fo) == EOF)
			return (0);
		for (u = 0; u < len; u++)
			if (fprintf(fo, "%02x", d[u]) < 0)
				return (0);
		(void)fputs("]\n", fo);
		return (0);
	}
	// The text up to its NUL, as ever, but a control character from a
	// peer or a program neither ends the record's line nor reaches the
	// terminal.
	if (QESC_Fwrite(fo, d, strnlen((const char *)d, len), QESC_KEEP_TAB) ||
	    fputc('\n', fo) == EOF)
		return (qsl_e_write);
	return (0);
}

extern "C" int
QSL_Print(const struct QSL_data *qsl, const struct QSL_cursor *c, void *fo)
{
	const uint32_t *p;
	FILE *f = qsl_fo(fo);

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	// A null cursor, or one that stands on no record, prints nothing and counts as success.
	if (c == NULL || (p = c->rec.ptr) == NULL)
		return (0);
	if (fprintf(f, "%10" PRIu64 " %-14s %c ", QSL_IDENT(p),
	    qsl_tagname(QSL_TAG(p)), QSL_CLIENT(p) ? 'c' :
	    QSL_BACKEND(p) ? 'b' : '-') < 0)
		return (qsl_e_write);
	return (qsl_payload(f, p));
}

extern "C" int
QSL_PrintTerse(const struct QSL_data *qsl, const struct QSL_cursor *c,
    void *fo)
{
	const uint32_t *p;
	FILE *f = qsl_fo(fo);

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (c == NULL || (p = c->rec.ptr) == NULL)
		return (0);
	if (fprintf(f, "%-14s ", qsl_tagname(QSL_TAG(p))) < 0)
		return (qsl_e_write);
	return (qsl_payload(f, p));
}

// QSL_Print and QSL_Write both have this shape, which lets qsl_all drive either.
typedef int qsl_out_f(const struct QSL_data *, const struct QSL_cursor *,
    void *);

static int
qsl_all(struct QSL_data *qsl, const struct QSL_cursor *c, void *fo,
    qsl_out_f *out)
{
	int i;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (c == NULL)
		return (0);
	while (1) {
		i = QSL_Next(c);
		// Everything but qsl_more ends the loop and goes back unchanged, so the caller can tell a
		// normal end from an error.
		if (i != qsl_more)
			return (i);
		if (!QSL_Match(qsl, c))
			continue;
		i = out(qsl, c, fo);
		if (i)
			return (i);
	}
}

extern "C" int
QSL_PrintAll(struct QSL_data *qsl, const struct QSL_cursor *c, void *fo)
{
	return (qsl_all(qsl, c, fo, QSL_Print));
}

// Whether a set's transaction is shown under -b, -c and -E.
static int
qsl_shown(const struct QSL_data *qsl, const struct QSL_transaction *t)
{
	// With neither -b nor -c there is no restriction. Once one is set, types other than bereq, req
	// and raw are hidden.
	if (!qsl->b_opt && !qsl->c_opt)
		return (1);
	switch (t->type) {
	case QSL_t_bereq:
		return (qsl->b_opt);
	case QSL_t_raw:
		return (1);
	case QSL_t_req:
		if (!qsl->c_opt)
			return (0);
		// An ESI subrequest needs -E as well as -c.
		return (t->reason != QSL_r_esi || qsl->E_opt);
	default:
		return (0);
	}
}

extern "C" int
QSL_PrintTransactions(struct QSL_data *qsl,
    struct QSL_transaction * const pt[], void *fo)
{
	const struct QSL_transaction *t;
	FILE *f = qsl_fo(fo);
	int i, delim = 0, v;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (pt == NULL)
		return (0);
	v = qsl->v_opt;
	for (; (t = *pt) != NULL; pt++) {
		if (!qsl_shown(qsl, t))
			continue;
		// Level 0 gets no heading. Level 2 prints two stars padded to three columns, and level 5
		// prints *5*, so both take four columns with the blank.
		if (t->level > 0) {
			if (t->level > 3)
				i = fprintf(f, "*%1.1d* ", t->level);
			else
				i = fprintf(f, "%-3.*s ", t->level, "***");
			// With v set the padding matches what QSL_Print puts around the tag: 11 columns for
			// the ident and its blank, 2 for the side letter and its blank. A type out of range
			// takes name 0.
			if (i < 0 || fprintf(f, "%*.s%-14s %*.s%-10" PRIu64
			    "\n", v ? 11 : 0, "", QSL_transactions[t->type <
			    QSL_t__MAX ? t->type : 0], v ? 2 : 0, "",
			    (uint64_t)t->qxid) < 0)
				return (qsl_e_write);
			delim = 1;
		}
		while (1) {
			// A stop asked for ends the set here: a record's
			// write it interrupted would block again at the next.
			if (QSIG_term || QSIG_int)
				return (qsl_e_eof);
			i = QSL_Next(t->c);
			if (i < 0)
				return (i);
			if (i == 0)
				break;
			if (!QSL_Match(qsl, t->c))
				continue;
			if (t->level > 3)
				i = fprintf(f, "-%1.1d- ", t->level);
			else if (t->level > 0)
				i = fprintf(f, "%-3.*s ", t->level, "---");
			// At level 0 nothing was printed above, and i still holds the positive result of
			// QSL_Next, so this passes.
			if (i < 0)
				return (qsl_e_write);
			if (t->level == 0 || v)
				i = QSL_Print(qsl, t->c, f);
			else
				i = QSL_PrintTerse(qsl, t->c, f);
			if (i)
				return (i);
		}
	}
	// The closing blank line is written only if some transaction got a heading.
	if (delim && fputc('\n', f) == EOF)
		return (qsl_e_write);
	return (0);
}

/*--------------------------------------------------------------------
 * Log files
 */

extern "C" FILE *
QSL_WriteOpen(struct QSL_data *qsl, const char *name, int append, int unbuf)
{
	FILE *f;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	QCHECK_NN(name);
	if (!strcmp(name, "-"))
		f = stdout;
	else
		f = fopen(name, append ? "a" : "w");
	if (f == NULL) {
		(void)qsl_diag(qsl, "%s", strerror(errno));
		return (NULL);
	}
	// Buffering has to be set before other operations on a newly opened stream, so this precedes
	// the seek and the id.
	if (unbuf)
		(void)setvbuf(f, NULL, _IONBF, 0);
	// The position after an append open is not reliably the end until a seek, and the test below
	// needs the file's real length.
	if (append && f != stdout)
		(void)fseek(f, 0, SEEK_END);
	// The id goes only at the start of a file, so appending to a log that has content does not
	// repeat it. Stdout gets it on each call.
	if (f == stdout || ftell(f) == 0) {
		if (fwrite(qsl_file_id, 1, sizeof qsl_file_id, f) !=
		    sizeof qsl_file_id) {
			(void)qsl_diag(qsl, "%s", strerror(errno));
			if (f != stdout)
				(void)fclose(f);
			return (NULL);
		}
	}
	return (f);
}

extern "C" int
QSL_Write(const struct QSL_data *qsl, const struct QSL_cursor *c, void *fo)
{
	const uint32_t *p;
	size_t w;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (c == NULL || (p = c->rec.ptr) == NULL)
		return (0);
	// A batch taken whole is written whole: its records follow it.
	w = qsl_recwords(p);
	// The count is in 32-bit words, not bytes, and a short count is a write error.
	if (fwrite(p, sizeof *p, w, qsl_fo(fo)) != w)
		return (qsl_e_write);
	return (0);
}

extern "C" int
QSL_WriteAll(struct QSL_data *qsl, const struct QSL_cursor *c, void *fo)
{
	return (qsl_all(qsl, c, fo, QSL_Write));
}

extern "C" int
QSL_WriteTransactions(struct QSL_data *qsl,
    struct QSL_transaction * const pt[], void *fo)
{
	const struct QSL_transaction *t;
	int i;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (pt == NULL)
		return (0);
	// Reads on from where each cursor stands and does not rewind it first.
	for (; (t = *pt) != NULL; pt++) {
		while (1) {
			// A stop asked for ends the set here: a record's
			// write it interrupted would block again at the next.
			if (QSIG_term || QSIG_int)
				return (qsl_e_eof);
			i = QSL_Next(t->c);
			if (i < 0)
				return (i);
			if (i == 0)
				break;
			if (!QSL_Match(qsl, t->c))
				continue;
			i = QSL_Write(qsl, t->c, fo);
			if (i)
				return (i);
		}
	}
	return (0);
}
