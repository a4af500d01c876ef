/* Compiler utilities: regular-expression, boolean, duration, unsigned and
 * byte-size literals, "+name" flags, and the field lists of declarations. */
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "qas.h"
#include "qnum.h"
#include "qre.h"
#include "qcc_compile.h"

// Parses literals, flags and field lists from the compiler's current token, tl->t, writing error
// text to tl->sb. Most parsers step past what they accept, but qcc_regexp stays on the last string
// of its pattern. It also emits code, so that the generated program sets up the regexp at start
// and releases it at the end. For declarations, qcc_FldSpec builds the list of allowed fields,
// qcc_IsField marks each one as it is met, and qcc_FieldsOk then checks that the mandatory ones
// came.
void
qcc_regexp(struct qcc *tl, struct qsb *sb)
{
	struct token *t0;
	struct qsb *pat;
	struct inifin *ifp;
	qre_t *re;
	int err = 0, eoff = 0;
	char buf[32];

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK(tl->t->tok == CSTR);
	t0 = tl->t;
	pat = QSB_new_auto();
	QMISSING_NN(pat);
	QSB_cat(pat, t0->dec);
	// Joins strings written with '+', so "a" + "b" compiles as the one pattern ab. Peeking keeps
	// tl->t on the last string when no '+' follows.
	while (qcc_PeekToken(tl) != NULL && qcc_PeekToken(tl)->tok == '+') {
		qcc_NextToken(tl);
		qcc_NextToken(tl);
		if (qcc_Expect(tl, CSTR)) {
			QSB_destroy(&pat);
			return;
		}
		QSB_cat(pat, tl->t->dec);
	}
	QCHECK(QSB_finish(pat) == 0);

	// Compiled only to report a bad pattern now; the result is freed at once, and the generated
	// program gets the pattern text instead.
	re = QRE_compile(QSB_data(pat), 0, &err, &eoff, 0);
	if (re == NULL) {
		QSB_cat(tl->sb, "Regexp compilation error:\n\n");
		QCHECK(QRE_error(tl->sb, err) == 0);
		QSB_cat(tl->sb, "\n\n");
		qcc_ErrWhere2(tl, t0, tl->t);
		QSB_destroy(&pat);
		return;
	}
	QRE_free(&re);

	// The counter gives each regexp its own variable name. Seven letters, at most ten digits and
	// the NUL fit easily in 32 bytes.
	QCHECK(snprintf(buf, sizeof buf, "QGC_re_%u", tl->unique++) <
	    (int)sizeof buf);
	// The caller may pass NULL when it has no use for the name; the declaration and setup code are
	// emitted all the same.
	if (sb != NULL)
		QSB_cat(sb, buf);
	Fh(tl, 0, "static struct qre *%s;\n", buf);
	ifp = New_IniFin(tl);
	QSB_printf(ifp->ini, "\tQPI_re_init(&%s, ", buf);
	QSB_quote(ifp->ini, QSB_data(pat), -1, QSB_QUOTE_CSTR);
	QSB_cat(ifp->ini, ");");
	QSB_printf(ifp->fin, "\t\tQPI_re_fini(%s);", buf);
	QSB_destroy(&pat);
}

/*--------------------------------------------------------------------*/

int
qcc_BoolVal(struct qcc *tl)
{
	const struct symbol *sym;
	struct token *t;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	t = tl->t;
	if (t->tok == ID) {
		// SYMTAB_NOERR leaves an unknown name to the message below, which says what was expected.
		sym = QCC_SymbolGet(tl, SYM_MAIN, SYM_NONE, SYMTAB_NOERR,
		    XREF_NONE);
		// For a BOOL symbol, a non-NULL eval_priv means true and NULL means false.
		if (sym != NULL && sym->type == BOOL)
			return (sym->eval_priv != NULL ? 1 : 0);
		// Goes back to the identifier, so the error points at it wherever the lookup left off.
		tl->t = t;
	}
	QSB_cat(tl->sb, "Expected \"true\" or \"false\"\n");
	qcc_ErrWhere(tl, tl->t);
	// The same value as a real false, so the result alone does not show a failure.
	return (0);
}

double
qcc_DurationUnit(struct qcc *tl)
{
	double sc;
	struct token *t;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	t = tl->t;
	QCHECK(t->tok == ID);
	// Converting 1.0 yields the unit's bare multiplier, which qcc_Duration applies to the number;
	// NaN marks an unknown unit.
	sc = QNUM_duration_unit(1.0, t->b, t->e);
	if (isnan(sc)) {
		QSB_cat(tl->sb, "Unknown duration unit ");
		qcc_ErrToken(tl, t);
		QSB_printf(tl->sb, "\n%s\n", "Legal duration units are 'ms', "
		    "'s', 'm', 'h', 'd', 'w' and 'y'");
		qcc_ErrWhere(tl, t);
		return (1.0);
	}
	qcc_NextToken(tl);
	return (sc);
}

/* A number token (integer or decimal), consumed; its value. */
static double
number(struct qcc *tl)
{
	double d;

	// A decimal is taken as it is; whatever else must be an integer token, or qcc_Expect
	// complains.
	if (tl->t->tok != FNUM)
		qcc_Expect(tl, CNUM);
	if (tl->err)
		return (0);
	d = tl->t->num;
	qcc_NextToken(tl);
	return (d);
}

void
qcc_Duration(struct qcc *tl, double *d)
{
	double v, sc;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(d);
	v = number(tl);
	if (tl->err)
		return;
	if (qcc_Expect(tl, ID))
		return;
	sc = qcc_DurationUnit(tl);
	*d = v * sc;
}

int64_t
qcc_UintVal(struct qcc *tl)
{
	double d;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	if (qcc_Expect(tl, CNUM))
		return (0);
	d = round(tl->t->num);
	if (d < 0) {
		QSB_cat(tl->sb, "UINT cannot be negative\n");
		qcc_ErrWhere(tl, tl->t);
		return (0);
	}
	// Beyond the signed 64-bit range the conversion is undefined.
	if (!(d < 0x1p63)) {
		QSB_cat(tl->sb, "UINT too large\n");
		qcc_ErrWhere(tl, tl->t);
		return (0);
	}
	// Consumed only after the range checks, so that their errors still point at the number.
	qcc_NextToken(tl);
	return ((int64_t)d);
}

// Stores the size in *d only on success; after an error *d keeps its old value.
void
qcc_ByteVal(struct qcc *tl, int64_t *d)
{
	double v;
	int64_t r;
	const char *errtxt;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(d);
	v = number(tl);
	if (tl->err)
		return;
	// The unit is mandatory: a bare 10 is refused, even when bytes are meant.
	if (tl->t->tok != ID) {
		QSB_cat(tl->sb, "Expected BYTES unit (B, KB, MB...) got ");
		qcc_ErrToken(tl, tl->t);
		QSB_cat(tl->sb, "\n");
		qcc_ErrWhere(tl, tl->t);
		return;
	}
	r = QNUM_bytes_unit(v, tl->t->b, tl->t->e, 0, &errtxt);
	if (errno != 0 || errtxt != NULL) {
		QSB_printf(tl->sb, "%s ", errtxt != NULL ? errtxt :
		    "Invalid BYTES");
		qcc_ErrToken(tl, tl->t);
		QSB_cat(tl->sb, "\n");
		qcc_ErrWhere(tl, tl->t);
		return;
	}
	qcc_NextToken(tl);
	*d = r;
}

/*--------------------------------------------------------------------*/

int
qcc_IsFlagRaw(struct qcc *tl, const struct token *t1, const struct token *t2)
{
	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(t1);
	// No sign means no flag, so this -1 comes without a message; a sign standing apart from its
	// name gets one below.
	if (t1->tok != '-' && t1->tok != '+')
		return (-1);
	// The name must touch the sign: with '+' at offset 10 it has to start at 11, so "+ name" is
	// refused.
	if (t2 != NULL && t2->src == t1->src && t2->off == t1->off + 1)
		return (t1->tok == '+' ? 1 : 0);
	QSB_cat(tl->sb, "Expected a flag at:\n");
	qcc_ErrWhere(tl, t1);
	return (-1);
}

int
qcc_IsFlag(struct qcc *tl)
{
	const struct token *t2;
	int r;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	t2 = qcc_PeekToken(tl);
	if (t2 == NULL)
		return (-1);
	r = qcc_IsFlagRaw(tl, tl->t, t2);
	// Steps from the sign to the name, but only for a real flag; otherwise the position is
	// unchanged.
	if (r >= 0)
		qcc_NextToken(tl);
	return (r);
}

// Copies the bytes from b up to but not including e, or up to the NUL when e is NULL. The copy is
// malloc'd and the caller must free it.
char *
qcc_Dup_be(const char *b, const char *e)
{
	size_t l;
	char *p;

	QCHECK_NN(b);
	if (e == NULL)
		e = strchr(b, '\0');
	QCHECK(e >= b);
	l = (size_t)(e - b);
	p = (char *)malloc(l + 1);
	QMISSING_NN(p);
	memcpy(p, b, l);
	p[l] = '\0';
	return (p);
}

int
qcc_Has_qcl_prefix(const char *b)
{
	QCHECK_NN(b);
	// Each test runs only if the one before matched, so a string shorter than the prefix is not
	// read past its NUL.
	return ((b[0] == 'q' || b[0] == 'Q') &&
	    (b[1] == 'c' || b[1] == 'C') &&
	    (b[2] == 'l' || b[2] == 'L') &&
	    b[3] == '_');
}

/*--------------------------------------------------------------------*/

#define QCC_FLD_MAX	99

// Takes names up to a closing NULL, at most 99. Each starts with a marker character, where '!'
// makes the field mandatory. Only the pointers are kept, so the strings must outlive the list.
struct fld_spec *
qcc_FldSpec(struct qcc *tl, const char *first, ...)
{
	const char *names[QCC_FLD_MAX];
	struct fld_spec *f;
	const char *p;
	va_list ap;
	unsigned n = 0;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	va_start(ap, first);
	for (p = first; p != NULL; p = va_arg(ap, const char *)) {
		QCHECK(n < QCC_FLD_MAX);
		names[n++] = p;
	}
	va_end(ap);
	// The extra entry ends the list. Its NULL name, and the NULL found pointers, rely on TlAlloc
	// returning zeroed memory.
	f = (struct fld_spec *)TlAlloc(tl, (n + 1) * sizeof *f);
	for (unsigned i = 0; i < n; i++)
		f[i].name = names[i];
	return (f);
}

// Reads ".name =" and leaves tl->t at the value, with the name's token in *t for the caller to
// choose by.
void
qcc_IsField(struct qcc *tl, struct token **t, struct fld_spec *fs)
{
	struct token *t_field;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(t);
	QCHECK_NN(fs);
	if (qcc_ExpectSkip(tl, '.'))
		return;
	if (tl->err)
		return;
	if (qcc_Expect(tl, ID))
		return;
	t_field = tl->t;
	*t = t_field;
	qcc_NextToken(tl);
	if (tl->err)
		return;
	if (qcc_ExpectSkip(tl, '='))
		return;
	if (tl->err)
		return;

	for (; fs->name != NULL; fs++) {
		// Skips the marker, so "!host" in the list matches host in the source.
		if (!qcc_IdIs(t_field, fs->name + 1))
			continue;
		if (fs->found == NULL) {
			// Remembers where the field was first set, so a second setting can show both places.
			fs->found = t_field;
			return;
		}
		QSB_cat(tl->sb, "Field ");
		qcc_ErrToken(tl, t_field);
		QSB_cat(tl->sb, " redefined at:\n");
		qcc_ErrWhere(tl, t_field);
		QSB_cat(tl->sb, "\nFirst defined at:\n");
		qcc_ErrWhere(tl, fs->found);
		return;
	}
	QSB_cat(tl->sb, "Unknown field: ");
	qcc_ErrToken(tl, t_field);
	QSB_cat(tl->sb, " at\n");
	qcc_ErrWhere(tl, t_field);
}

void
qcc_FieldsOk(struct qcc *tl, const struct fld_spec *fs)
{
	int missing = 0;

	QCHECK_OBJ_NN(tl, QCC_MAGIC);
	QCHECK_NN(fs);
	// Goes through the whole list before failing, so one run names every missing field.
	for (; fs->name != NULL; fs++) {
		if (*fs->name == '!' && fs->found == NULL) {
			QSB_printf(tl->sb, "Mandatory field '%s' missing.\n",
			    fs->name + 1);
			missing = 1;
		}
	}
	if (missing)
		tl->err = 1;
}
