/*
 * Code: lib/libquorlan/qte.cc
 *
 * Text table: collects tab-separated lines and writes them back with
 * aligned columns. */
#ifndef QTE_H
#define QTE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

#define QTE_MAGIC 0xedf42b97

struct qte {
	uint32_t	magic;
	struct qsb	*qsb;		/* the collected text */
	int		c_off;		/* bytes of the text measured */
	int		l_sz;		/* width of the current line so far */
	int		l_maxsz;	/* widest complete line */
	int		o_sz;		/* output width wanted */
	int		o_sep;		/* 0 collecting, -1 error, >0 finished */
	int		f_off;		/* current field; -1 in a pass-through */
	int		f_sz;		/* width of the current field so far */
	int		f_cnt;		/* most fields in a complete line */
	int		f_maxcnt;	/* fields allowed */
	int		*f_maxsz;	/* f_maxcnt widest closed fields */
};

/* printf-like writer of the formatted table; negative means failure. */
typedef int qte_format_f(void *priv, const char *fmt, ...);

/* A table of at most maxfields fields a line for an output width of width
 * bytes (both positive). Null if memory is short. */
struct qte *QTE_new(int maxfields, int width);

/* Append text (tab ends a field, line feed a line; a leading vertical tab
 * right-aligns a field, a leading space makes a line pass through). 0, or -1
 * if the table is in error (EOVERFLOW: more than maxfields fields). */
int QTE_putc(struct qte *t, char c);
int QTE_cat(struct qte *t, const char *s);
int QTE_printf(struct qte *t, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

/* Ends the input and fixes the column separation. 0, or -1 if in error. */
int QTE_finish(struct qte *t);

/* Writes the aligned table through func. 0, or -1 if the table is not
 * finished, is in error, or func returned a negative value. */
int QTE_format(const struct qte *t, qte_format_f *func, void *priv);

/* Frees the table and sets *pt to null. */
void QTE_destroy(struct qte **pt);

#ifdef __cplusplus
}
#endif

#endif /* QTE_H */
