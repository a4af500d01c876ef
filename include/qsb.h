/*
 * Code: lib/libquorlan/qsb.cc
 *
 * String buffer: the text buffer every program builds messages, CLI replies,
 * JSON, panic reports and generated source in; fixed or growing. */
#ifndef QSB_H
#define QSB_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QSB_MAGIC 0x4a82dd8a

/* Public so users can embed it; touch the fields only through QSB_*. */
struct qsb {
	uint32_t	magic;
	int		s_error;	/* errno value of the first failed append */
	char		*s_buf;
	ssize_t		s_size;		/* bytes available, the NUL included */
	ssize_t		s_len;		/* text length, the NUL excluded */
	int		s_flags;	/* QSB_F_* */
	int		s_indent;	/* spaces at the start of each new line */
};

/* s_flags bits. */
#define QSB_F_AUTOEXTEND	0x0001	/* s_buf grows (heap buffer) */
#define QSB_F_DYNBUF		0x0002	/* s_buf came from malloc */
#define QSB_F_DYNSTRUCT		0x0004	/* the struct itself came from malloc */
#define QSB_F_FINISHED		0x0008

/* Quote flags for QSB_quote and QSB_quote_pfx; 0 is the plain form. */
#define QSB_QUOTE_NONL		0x01
#define QSB_QUOTE_JSON		0x02
#define QSB_QUOTE_HEX		0x04
#define QSB_QUOTE_CSTR		0x08
#define QSB_QUOTE_UNSAFE	0x10
#define QSB_QUOTE_ESCHEX	0x20

/* A heap buffer that grows without limit; null if memory is short. */
struct qsb *QSB_new_auto(void);
/* A fixed buffer over the caller's buf of size bytes (at least 1); never
 * allocates. Text that does not fit with its NUL is dropped and the buffer
 * is then in error. Returns sb. */
struct qsb *QSB_init(struct qsb *sb, void *buf, ssize_t size);

/* Appends a NUL-terminated text; 0, or -1 once the buffer is in error. */
int QSB_cat(struct qsb *sb, const char *text);
/* Appends len bytes; 0, or -1 once the buffer is in error. */
int QSB_bcat(struct qsb *sb, const void *p, ssize_t len);
/* Appends one byte; 0, or -1 once the buffer is in error. */
int QSB_putc(struct qsb *sb, int c);
/* Appends formatted text; 0, or -1 once the buffer is in error. */
int QSB_printf(struct qsb *sb, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));
/* As QSB_printf with a va_list; 0, or -1 once the buffer is in error. */
int QSB_vprintf(struct qsb *sb, const char *fmt, va_list ap)
    __attribute__((__format__(__printf__, 2, 0)));

/* Appends len bytes of p (up to the NUL when len is -1) quoted by the
 * QSB_QUOTE_* flags in how. On overflow nothing of it stays. */
void QSB_quote(struct qsb *sb, const void *p, ssize_t len, int how);
/* As QSB_quote, starting every output line with prefix. */
void QSB_quote_pfx(struct qsb *sb, const char *prefix, const void *p,
    ssize_t len, int how);

/* Changes the indentation by delta spaces for lines begun later; going
 * below 0 puts the buffer in error instead. */
void QSB_indent(struct qsb *sb, int delta);

/* NUL-terminates the text; 0, or -1 (errno set) if in error. */
int QSB_finish(struct qsb *sb);
/* The text; for a fixed buffer the start of the caller's memory. */
char *QSB_data(const struct qsb *sb);
/* Length of the text without the NUL, also before finishing. */
ssize_t QSB_len(const struct qsb *sb);
/* Non-zero (an errno value) once an append failed. */
int QSB_error(const struct qsb *sb);
/* Empties the buffer, finished or not, for reuse: text (wiped), error and
 * indentation are reset. A growing buffer leaves no copy of its text in
 * memory it frees, nor does QSB_fini or QSB_destroy. */
void QSB_clear(struct qsb *sb);
/* Writes the whole text to fd; 0 when all of it was written, else -1 with
 * errno set. */
int QSB_tofile(const struct qsb *sb, int fd);
/* Ends a buffer without freeing the caller's memory (a heap-grown text
 * buffer is freed). */
void QSB_fini(struct qsb *sb);
/* Frees a buffer from QSB_new_auto and sets *psb to null. */
void QSB_destroy(struct qsb **psb);

#ifdef __cplusplus
}
#endif

#endif /* QSB_H */
