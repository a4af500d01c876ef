// The log handle: diagnostics, the log tools' common options, tag names,
// globs and lists, and the record filter built from them.

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qbm.h"
#include "qesc.h"
#include "qnum.h"
#include "qre.h"
#include "qsb.h"
#include "qsl_priv.h"

// Builds the log handle from command-line options and decides with it which records are shown.
// QSL_Arg stores simple flags itself and passes the rest to a parser: tag options end as bits in
// qbm_supress, expressions as entries on the select or suppress list, and QSL_Match asks the lists
// first and the bits last. Tag lists are resolved by QSL_List2Tags through QSL_Glob2Tags to
// QSL_Name2Tag, whose negative codes qsl_list_error turns into messages. The handle keeps the
// latest message for QSL_Error. Option order matters, since -C affects only the expressions that
// follow it.
static constexpr bool
qsl_tags_in_order()
{
	constexpr int nums[] = {
#define QSL_TAG_NUM(n, v, f, m)	v,
		QSL_TAGS(QSL_TAG_NUM)
#undef QSL_TAG_NUM
	};
	for (unsigned u = 0; u < sizeof nums / sizeof *nums; u++)
		if (nums[u] != (int)u + 1)
			return (false);
	return (true);
}
// The tables below are filled by position, so a missing or swapped row would give later tags the
// wrong names and flags; this stops the build instead.
static_assert(qsl_tags_in_order(), "log tags numbered 1, 2, 3... in order");

extern "C" {

// Rows of the tag table are numbered 1, 2, 3... in order, so plain
// positional tables hold them at their numbers.
const char * const QSL_tags[256] = {
	NULL,
#define QSL_TAG_NAME(n, v, f, m)	#n,
	QSL_TAGS(QSL_TAG_NAME)
#undef QSL_TAG_NAME
};

// Slots after the last row stay 0 here and NULL in QSL_tags, which is why loops over all 256
// numbers test the name first.
const unsigned QSL_tagflags[256] = {
	0,
#define QSL_TAG_FLAGS(n, v, f, m)	f,
	QSL_TAGS(QSL_TAG_FLAGS)
#undef QSL_TAG_FLAGS
};

// QSLQ_Name2Grouping returns the position in this table, so the order of the names is part of the
// interface.
const char * const QSLQ_grouping[QSL_g__MAX] = {
	"raw", "qxid", "request", "session",
};

const char * const QSL_transactions[QSL_t__MAX] = {
	"<< Unknown  >>", "<< Session  >>", "<< Request  >>",
	"<< BeReq    >>", "<< Record   >>",
};

}

extern "C" struct QSL_data *
QSL_New(void)
{
	struct QSL_data *qsl;

	qsl = static_cast<struct QSL_data *>(calloc(1, sizeof *qsl));
	if (qsl == NULL)
		return (NULL);
	qsl->magic = QSL_MAGIC;
	// 1024 bits at creation, so the tag bits never move.
	qbm_set(&qsl->qbm_supress, 1023);
	qbm_clear(&qsl->qbm_supress, 1023);
	QTAILQ_INIT(&qsl->qslf_select);
	QTAILQ_INIT(&qsl->qslf_suppress);
	qsl->L_opt = 1000;
	qsl->T_opt = 120.;
	return (qsl);
}

static void
qslf_free_list(struct qslf_list *l)
{
	struct qslf *f;

	while ((f = QTAILQ_FIRST(l)) != NULL) {
		QTAILQ_REMOVE(l, f, list);
		// NULL tags mean that the expression applies to every tag.
		if (f->tags != NULL) {
			qbm_fini(f->tags);
			free(f->tags);
		}
		QRE_free(&f->re);
		f->magic = 0;
		free(f);
	}
}

extern "C" void
QSL_Delete(struct QSL_data *qsl)
{
	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	qbm_fini(&qsl->qbm_supress);
	qslf_free_list(&qsl->qslf_select);
	qslf_free_list(&qsl->qslf_suppress);
	if (qsl->diag != NULL)
		QSB_destroy(&qsl->diag);
	qsl->magic = 0;
	free(qsl);
}

// The text belongs to the handle: the next diagnostic overwrites it and QSL_ResetError frees it.
// NULL means there is none.
extern "C" const char *
QSL_Error(const struct QSL_data *qsl)
{
	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	return (qsl->diag == NULL ? NULL : QSB_data(qsl->diag));
}

extern "C" void
QSL_ResetError(struct QSL_data *qsl)
{
	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (qsl->diag != NULL)
		QSB_destroy(&qsl->diag);
	qsl->broken = 0;
}

static void
qsl_vdiag(struct QSL_data *qsl, const char *fmt, va_list ap)
{
	struct qsb *qsb;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (qsl->diag == NULL) {
		qsl->diag = QSB_new_auto();
		QCHECK_NN(qsl->diag);
	}
	QSB_clear(qsl->diag);
	// Names and texts in it come from segments and files others write:
	// the tools print it to root's terminal.
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	(void)QSB_vprintf(qsb, fmt, ap);
	// The message is formatted in a scratch buffer first, so that the escaping covers the
	// arguments as well as the fixed text.
	QCHECK_Z(QSB_finish(qsb));
	(void)QESC_Bcat(qsl->diag, QSB_data(qsb), (size_t)QSB_len(qsb),
	    QESC_KEEP_TAB | QESC_KEEP_NL);
	QSB_destroy(&qsb);
	QCHECK_Z(QSB_finish(qsl->diag));
	// An ordinary diagnostic clears the mark; qsl_broken sets it only after this call, or it would
	// be lost.
	qsl->broken = 0;
}

// The constant -1 lets an option parser report an error and fail in a single return statement.
extern "C" int
qsl_diag(struct QSL_data *qsl, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	qsl_vdiag(qsl, fmt, ap);
	va_end(ap);
	return (-1);
}

int
qsl_broken(struct QSL_data *qsl, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	qsl_vdiag(qsl, fmt, ap);
	va_end(ap);
	qsl->broken = 1;
	return (-1);
}

/*--------------------------------------------------------------------
 * Names, globs and lists
 */

static int
qsl_name2(const char * const *names, int n, const char *name, int l)
{
	// found is -1 for no match, an index for one prefix match and -2 from the second on. The
	// search continues after a prefix match because a full match wins wherever it stands: with
	// "Link" and "LinkX" in the table, "lin" gives -2 but "link" gives the index of "Link". Case
	// is ignored.
	int i, found = -1;

	if (l < 0)
		l = (int)strlen(name);
	for (i = 0; i < n; i++) {
		if (names[i] == NULL || strncasecmp(name, names[i], (size_t)l))
			continue;
		if (names[i][l] == '\0')
			return (i);
		found = found == -1 ? i : -2;
	}
	return (found);
}

extern "C" int
QSL_Name2Tag(const char *name, int l)
{
	return (qsl_name2(QSL_tags, 256, name, l));
}

extern "C" int
QSLQ_Name2Grouping(const char *name, int l)
{
	return (qsl_name2(QSLQ_grouping, QSL_g__MAX, name, l));
}

// Returns the number of tags found, or -1 for no match, -2 for an ambiguous name and -3 for a
// second '*'. Without a star the text is a name that may be shortened; with one, the parts around
// it must match the start and end of a tag name. A NULL func only counts.
extern "C" int
QSL_Glob2Tags(const char *glob, int l, QSL_tagfind_f *func, void *priv)
{
	const char *star, *sfx;
	size_t lp, ls, ln;
	int i, r = 0;

	QCHECK_NN(glob);
	if (l < 0)
		l = (int)strlen(glob);
	if (l == 0)
		return (-1);
	star = static_cast<const char *>(memchr(glob, '*', (size_t)l));
	if (star == NULL) {
		i = QSL_Name2Tag(glob, l);
		if (i < 0)
			return (i);
		if (func != NULL)
			func(i, priv);
		return (1);
	}
	sfx = star + 1;
	lp = (size_t)(star - glob);
	ls = (size_t)(glob + l - sfx);
	if (memchr(sfx, '*', ls) != NULL)
		return (-3);
	for (i = 0; i < 256; i++) {
		if (QSL_tags[i] == NULL)
			continue;
		ln = strlen(QSL_tags[i]);
		// The length test keeps prefix and suffix from overlapping: "ab*ba" needs 4 characters and
		// so does not match "aba".
		if (ln < lp + ls || strncasecmp(QSL_tags[i], glob, lp) ||
		    strncasecmp(QSL_tags[i] + ln - ls, sfx, ls))
			continue;
		if (func != NULL)
			func(i, priv);
		r++;
	}
	return (r == 0 ? -1 : r);
}

// Empty elements are skipped, so "A,,B" equals "A,B", but a list with nothing else in it gives -1.
// A bad element ends the walk at once, when func has already been called for the tags before it. A
// tag named twice is counted twice.
extern "C" int
QSL_List2Tags(const char *list, int l, QSL_tagfind_f *func, void *priv)
{
	const char *p, *q, *e;
	int i, r = 0;

	QCHECK_NN(list);
	if (l < 0)
		l = (int)strlen(list);
	e = list + l;
	for (p = list; p < e; p = q + 1) {
		q = static_cast<const char *>(memchr(p, ',', (size_t)(e - p)));
		if (q == NULL)
			q = e;
		if (q == p)
			continue;
		i = QSL_Glob2Tags(p, (int)(q - p), func, priv);
		if (i < 0)
			return (i);
		r += i;
	}
	return (r == 0 ? -1 : r);
}

/*--------------------------------------------------------------------
 * Options
 */

static void
qsl_tag_set(int tag, void *priv)
{
	qbm_set(static_cast<struct qbitmap *>(priv), (unsigned)tag);
}

static void
qsl_tag_clr(int tag, void *priv)
{
	qbm_clear(static_cast<struct qbitmap *>(priv), (unsigned)tag);
}

// The text is printed with l as its precision, because in -I and -X the tag list is followed by a
// colon and the expression, not by a terminating zero.
static int
qsl_list_error(struct QSL_data *qsl, int opt, const char *list, int l,
    int i)
{
	switch (i) {
	case -1:
		return (qsl_diag(qsl, "-%c: \"%*.*s\" matches zero tags",
		    opt, l, l, list));
	case -2:
		return (qsl_diag(qsl, "-%c: \"%*.*s\" is ambiguous", opt, l,
		    l, list));
	default:
		return (qsl_diag(qsl, "-%c: Syntax error in \"%*.*s\"", opt,
		    l, l, list));
	}
}

// If the first of these options is -i or -I, all tags are suppressed to begin with, so that only
// what is asked for appears. If it is -x or -X, everything stays visible except what is excluded.
static void
qsl_first_select(struct QSL_data *qsl, int opt)
{
	if (!(qsl->flags & QSL_F_TAGSEL) && (opt == 'i' || opt == 'I'))
		for (unsigned u = 0; u < 256; u++)
			qbm_set(&qsl->qbm_supress, u);
	qsl->flags |= QSL_F_TAGSEL;
}

static int
qsl_ix_arg(struct QSL_data *qsl, int opt, const char *arg)
{
	int i;

	qsl_first_select(qsl, opt);
	// Later options act on the bits left by earlier ones: -i A,B followed by -x B leaves only A
	// visible.
	i = QSL_List2Tags(arg, -1, opt == 'x' ? qsl_tag_set : qsl_tag_clr,
	    &qsl->qbm_supress);
	if (i < 0)
		return (qsl_list_error(qsl, opt, arg, (int)strlen(arg), i));
	return (1);
}

static int
qsl_IX_arg(struct QSL_data *qsl, int opt, const char *arg)
{
	struct qbitmap *tags = NULL;
	const char *colon, *expr = arg;
	struct qslf *f;
	struct qsb sb[1];
	char buf[128];
	qre_t *re;
	int i, err, off;

	qsl_first_select(qsl, opt);
	// The first colon ends the tag list, so an expression that contains a colon needs a list in
	// front: "*:a:b" looks for "a:b" in all tags.
	colon = strchr(arg, ':');
	if (colon != NULL) {
		tags = static_cast<struct qbitmap *>(calloc(1, sizeof *tags));
		QCHECK_NN(tags);
		qbm_set(tags, 1023);
		qbm_clear(tags, 1023);
		i = QSL_List2Tags(arg, (int)(colon - arg), qsl_tag_set, tags);
		if (i < 0) {
			qbm_fini(tags);
			free(tags);
			return (qsl_list_error(qsl, opt, arg,
			    (int)(colon - arg), i));
		}
		expr = colon + 1;
	}
	re = QRE_compile(expr, qsl->C_opt ? QRE_CASELESS : 0, &err, &off, 1);
	if (re == NULL) {
		QSB_init(sb, buf, sizeof buf);
		(void)QRE_error(sb, err);
		(void)QSB_finish(sb);
		if (tags != NULL) {
			qbm_fini(tags);
			free(tags);
		}
		return (qsl_diag(qsl, "-%c: Regex error at position %d (%s)",
		    opt, off, QSB_data(sb)));
	}
	f = static_cast<struct qslf *>(calloc(1, sizeof *f));
	QCHECK_NN(f);
	f->magic = QSLF_MAGIC;
	// The entry now owns tags and re, and qslf_free_list releases both.
	f->tags = tags;
	f->re = re;
	if (opt == 'I')
		QTAILQ_INSERT_TAIL(&qsl->qslf_select, f, list);
	else
		QTAILQ_INSERT_TAIL(&qsl->qslf_suppress, f, list);
	return (1);
}

// A count with base prefixes and trailing blanks: 0 when the text is
// not one.
static int
qsl_count(const char *arg, long *v, char **ep)
{
	errno = 0;
	*v = strtol(arg, ep, 0);
	if (*ep == arg)
		return (0);
	return (1);
}

static int
qsl_L_arg(struct QSL_data *qsl, const char *arg)
{
	char *ep;
	long l;

	if (!qsl_count(arg, &l, &ep))
		return (qsl_diag(qsl, "-L: Syntax error"));
	while (isspace((unsigned char)*ep))
		ep++;
	if (*ep != '\0')
		return (qsl_diag(qsl, "-L: Syntax error"));
	// Checked while still a long, since the cast to int below could change a larger value.
	if (l < 1 || l > INT_MAX)
		return (qsl_diag(qsl, "-L: Range error"));
	qsl->L_opt = (int)l;
	return (1);
}

static int
qsl_R_arg(struct QSL_data *qsl, const char *arg)
{
	char buf[32];
	char *ep;
	double d;
	long l;

	if (!qsl_count(arg, &l, &ep))
		return (qsl_diag(qsl, "-R: Syntax error"));
	// strtol returns LONG_MAX or LONG_MIN on overflow; testing for them covers platforms where
	// long is no wider than int.
	if (l == LONG_MAX || l == LONG_MIN || l < 1 || l > INT_MAX)
		return (qsl_diag(qsl, "-R: Range error"));
	qsl->R_opt_l = (int)l;
	if (*ep == '\0') {
		qsl->R_opt_p = 1.0;
		return (1);
	}
	// The limit matches buf: 30 characters, the "1" that may be put in front and the terminating
	// zero make 32 bytes.
	if (*ep != '/' || ep[1] == '\0' || strlen(ep + 1) > 30)
		return (qsl_diag(qsl, "-R: Syntax error"));
	ep++;
	buf[0] = '\0';
	// The period may be a bare unit: "10/m" becomes "1m", while the "5m" of "10/5m" is taken as it
	// is.
	if (!isdigit((unsigned char)*ep))
		strcpy(buf, "1");
	strcat(buf, ep);
	d = QNUM_duration(buf);
	if (isnan(d) || d <= 0)
		return (qsl_diag(qsl, "-R: Syntax error: Invalid duration"));
	qsl->R_opt_p = d;
	return (1);
}

static int
qsl_T_arg(struct QSL_data *qsl, const char *arg)
{
	double d = QNUM(arg);

	// This test is needed separately, because NaN compares false with everything and would slip
	// through d < 0.
	if (isnan(d))
		return (qsl_diag(qsl, "-T: Syntax error"));
	if (d < 0)
		return (qsl_diag(qsl, "-T: Range error"));
	qsl->T_opt = d;
	return (1);
}

// Returns 1 when the option was taken, a negative value when its argument was refused, with the
// reason in QSL_Error, and 0 for a letter not handled here, which the calling tool may then try
// itself.
extern "C" int
QSL_Arg(struct QSL_data *qsl, int opt, const char *arg)
{
	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	switch (opt) {
	case 'b':
		qsl->b_opt = 1;
		return (1);
	case 'c':
		qsl->c_opt = 1;
		return (1);
	case 'C':
		qsl->C_opt = 1;
		return (1);
	case 'E':
		qsl->E_opt = 1;
		qsl->c_opt = 1;
		return (1);
	case 'v':
		qsl->v_opt = 1;
		return (1);
	case 'i':
	case 'x':
		QCHECK_NN(arg);
		return (qsl_ix_arg(qsl, opt, arg));
	case 'I':
	case 'X':
		QCHECK_NN(arg);
		return (qsl_IX_arg(qsl, opt, arg));
	case 'L':
		QCHECK_NN(arg);
		return (qsl_L_arg(qsl, arg));
	case 'R':
		QCHECK_NN(arg);
		return (qsl_R_arg(qsl, arg));
	case 'T':
		QCHECK_NN(arg);
		return (qsl_T_arg(qsl, arg));
	default:
		return (0);
	}
}

/*--------------------------------------------------------------------
 * The record filter
 */

// The payload as a subject: an empty one must not send the matcher
// looking for a NUL past the record.
static int
qslf_match(const struct qslf *f, const uint32_t *p)
{
	unsigned len = QSL_LEN(p);

	if (len == 0)
		return (QRE_match(f->re, "", 0, 0, NULL) >= 0);
	return (QRE_match(f->re, QSL_DATA(p), len, 0, NULL) >= 0);
}

extern "C" int
QSL_Match(struct QSL_data *qsl, const struct QSL_cursor *c)
{
	const struct qslf *f;
	const uint32_t *p;
	unsigned tag;

	QCHECK_OBJ_NN(qsl, QSL_MAGIC);
	if (c == NULL || (p = c->rec.ptr) == NULL)
		return (0);
	tag = QSL_TAG(p);
	if (tag == 0 || tag > 253)
		return (0);
	// Each side is filtered only when the other was not requested. With both -b and -c neither
	// test applies, so records belonging to neither side pass as well.
	if (qsl->c_opt && !qsl->b_opt && !QSL_CLIENT(p))
		return (0);
	if (qsl->b_opt && !qsl->c_opt && !QSL_BACKEND(p))
		return (0);
	// Select entries come first, so a record matched by both -I and -X is shown, even if its tag
	// is suppressed.
	QTAILQ_FOREACH(f, &qsl->qslf_select, list)
		if ((f->tags == NULL || qbm_test(f->tags, tag)) &&
		    qslf_match(f, p))
			return (1);
	QTAILQ_FOREACH(f, &qsl->qslf_suppress, list)
		if ((f->tags == NULL || qbm_test(f->tags, tag)) &&
		    qslf_match(f, p))
			return (0);
	// No expression matched, so the tag's own bit decides.
	return (!qbm_test(&qsl->qbm_supress, tag));
}
