/*
 * Code: lib/libquorlan/qesc.cc
 *
 * Text for a terminal: what a log record, a counter's name or a CLI answer
 * holds goes out with its control characters escaped as "\xHH", so no byte
 * from a segment or a peer moves the cursor, recolours or retitles the
 * screen; printable ASCII and whole UTF-8 characters go out as they are. */
#ifndef QESC_H
#define QESC_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Control characters a caller lets through as they are, one bit by code. */
#define QESC_KEEP_TAB	(1U << 9)
#define QESC_KEEP_NL	(1U << 10)

/* The length of the leading run of p[0..len) that goes out as it is:
 * printable ASCII, the C0 controls whose bits are in keep, and whole UTF-8
 * sequences of characters other than the C1 controls (U+0080 to U+009F).
 * Anything else (the other C0 controls, DEL, a C1 control, a byte of no
 * valid sequence) ends the run. */
size_t QESC_Span(const void *p, size_t len, unsigned keep);

/* Writes p[0..len) to f, every byte outside such runs as "\xHH" (lower-case
 * hex). 0, or EOF when writing fails. */
int QESC_Fwrite(FILE *f, const void *p, size_t len, unsigned keep);

/* The number of bytes QESC_Fwrite writes for the same text. */
size_t QESC_Len(const void *p, size_t len, unsigned keep);

struct qsb;

/* As QESC_Fwrite, onto a string buffer: 0, or -1 once it has overflowed. */
int QESC_Bcat(struct qsb *sb, const void *p, size_t len, unsigned keep);

#ifdef __cplusplus
}
#endif

#endif /* QESC_H */
