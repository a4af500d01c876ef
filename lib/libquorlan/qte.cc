// Text table: measures tab-separated lines as they are appended and writes
// them back with aligned columns (CLI list replies).
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "qas.h"
#include "qsb.h"
#include "qte.h"

struct qte *
QTE_new(int maxfields, int width)
{
	struct qte *t;

	QCHECK(maxfields > 0);
	QCHECK(width > 0);
	t = (struct qte *)calloc(1, sizeof *t);
	if (t == NULL)
		return (NULL);
	t->magic = QTE_MAGIC;
	t->f_maxsz = (int *)calloc((size_t)maxfields, sizeof *t->f_maxsz);
	t->qsb = QSB_new_auto();
	if (t->f_maxsz == NULL || t->qsb == NULL) {
		if (t->qsb != NULL)
			QSB_destroy(&t->qsb);
		free(t->f_maxsz);
		free(t);
		return (NULL);
	}
	t->f_maxcnt = maxfields;
	t->o_sz = width;
	return (t);
}

void
QTE_destroy(struct qte **pt)
{
	struct qte *t;

	QTAKE_OBJ_NN(t, pt, QTE_MAGIC);
	QSB_destroy(&t->qsb);
	free(t->f_maxsz);
	QFINI_OBJ(t);
	free(t);
}

// Line and field starts are judged by the byte before, exactly as
// QTE_format judges them, so measuring and writing agree.
static inline int
line_start(const char *base, const char *p)
{
	return (p == base || p[-1] == '\n');
}

static inline int
field_start(const char *base, const char *p)
{
	return (p == base || p[-1] == '\n' || p[-1] == '\t');
}

static int
qte_update(struct qte *t)
{
	const char *base, *p, *e;

	if (QSB_error(t->qsb)) {
		t->o_sep = -1;
		return (-1);
	}
	// The text is not finished yet, so it is read through the record.
	base = t->qsb->s_buf;
	p = base + t->c_off;
	e = base + QSB_len(t->qsb);
	for (; p < e; p++) {
		if (t->f_off < 0) {
			if (*p == '\n')
				t->f_off = 0;
			continue;
		}
		if (*p == ' ' && line_start(base, p)) {
			t->f_off = -1;
			continue;
		}
		if (*p == '\v' && field_start(base, p))
			continue;
		if (*p != '\t' && *p != '\n') {
			t->f_sz++;
			t->l_sz++;
			continue;
		}
		if (t->f_sz > t->f_maxsz[t->f_off])
			t->f_maxsz[t->f_off] = t->f_sz;
		t->f_sz = 0;
		if (*p == '\t') {
			if (t->f_off + 1 >= t->f_maxcnt) {
				t->c_off = (int)(p - base);
				t->o_sep = -1;
				errno = EOVERFLOW;
				return (-1);
			}
			t->f_off++;
			continue;
		}
		if (t->f_off + 1 > t->f_cnt)
			t->f_cnt = t->f_off + 1;
		if (t->l_sz > t->l_maxsz)
			t->l_maxsz = t->l_sz;
		t->l_sz = 0;
		t->f_off = 0;
	}
	t->c_off = (int)(e - base);
	return (0);
}

// Appends are refused once in error; after QTE_finish they are a bug.
static int
qte_appendable(const struct qte *t)
{
	QCHECK_OBJ_NN(t, QTE_MAGIC);
	if (t->o_sep < 0)
		return (0);
	QCHECK(t->o_sep == 0);
	return (1);
}

int
QTE_putc(struct qte *t, char c)
{
	QCHECK(c != '\0');
	if (!qte_appendable(t))
		return (-1);
	(void)QSB_putc(t->qsb, c);
	return (qte_update(t));
}

int
QTE_cat(struct qte *t, const char *s)
{
	QCHECK_NN(s);
	if (!qte_appendable(t))
		return (-1);
	(void)QSB_cat(t->qsb, s);
	return (qte_update(t));
}

int
QTE_printf(struct qte *t, const char *fmt, ...)
{
	va_list ap;

	QCHECK_NN(fmt);
	if (!qte_appendable(t))
		return (-1);
	va_start(ap, fmt);
	(void)QSB_vprintf(t->qsb, fmt, ap);
	va_end(ap);
	return (qte_update(t));
}

int
QTE_finish(struct qte *t)
{
	int sep;

	if (!qte_appendable(t))
		return (-1);
	if (QSB_finish(t->qsb)) {
		t->o_sep = -1;
		return (-1);
	}
	if (t->f_cnt == 0) {
		t->o_sep = INT_MAX;
		return (0);
	}
	sep = (t->o_sz - t->l_maxsz) / t->f_cnt;
	if (sep < 1)
		sep = 1;
	if (sep > 3)
		sep = 3;
	t->o_sep = sep;
	return (0);
}

int
QTE_format(const struct qte *t, qte_format_f *func, void *priv)
{
	const char *base, *p, *b, *fs;
	int sep, f, w, right;

	QCHECK_OBJ_NN(t, QTE_MAGIC);
	QCHECK_NN(func);
	if (t->o_sep <= 0)
		return (-1);
	// Without a complete line there is no separation worth the name.
	sep = t->o_sep == INT_MAX ? 1 : t->o_sep;
	base = QSB_data(t->qsb);
	b = fs = base;		// pending run; start of the current field
	f = 0;
	right = 0;
	for (p = base; *p != '\0'; p++) {
		if (*p == '\v' && field_start(base, p)) {
			// Right-aligned text needs its padding in front, so
			// what is pending goes out first.
			if (func(priv, "%.*s", (int)(p - b), b) < 0)
				return (-1);
			right = 1;
			b = fs = p + 1;
			continue;
		}
		if (*p == ' ' && line_start(base, p)) {
			p += strcspn(p, "\n");
			if (*p == '\0')
				break;
			fs = p + 1;
			continue;
		}
		if (*p == '\n') {
			f = 0;
			right = 0;
			fs = p + 1;
			continue;
		}
		if (*p != '\t')
			continue;
		QCHECK(f < t->f_maxcnt);
		w = (int)(p - fs);
		if (right) {
			if (func(priv, "%*s%.*s%*s", t->f_maxsz[f] - w, "",
			    (int)(p - b), b, sep, "") < 0)
				return (-1);
		} else {
			if (func(priv, "%.*s%*s", (int)(p - b), b,
			    sep + t->f_maxsz[f] - w, "") < 0)
				return (-1);
		}
		f++;
		right = 0;
		b = fs = p + 1;
	}
	if (func(priv, "%s", b) < 0)
		return (-1);
	return (0);
}
