/*
 * Code: lib/libquorlan/qre.cc
 *
 * Regular expressions: compiling, matching, capture groups, substitution and
 * quoting behind one handle, so callers never see the engine's own types. */
#ifndef QRE_H
#define QRE_H

#include <stddef.h>
#include <stdint.h>

#include "qtxt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

#define QRE_MAGIC		0xe83097dcU
/* The value of `re` in an exported block: the compiled code follows the header. */
#define QRE_PACKED_RE		((void *)~(uintptr_t)0)
/* Bytes of the handle, and of the header in front of an exported block. */
#define QRE_HDR_SIZE		24

/* Compile option: match letters of either case. */
#define QRE_CASELESS		8
/* Match result: the subject does not match. */
#define QRE_ERROR_NOMATCH	(-1)

/*
 * The handle. In the exported form the same 24 bytes are followed by the
 * compiled code, `re` is QRE_PACKED_RE and `re_ctx` is null; such a block
 * may be copied as bytes and used where a handle is expected.
 */
struct qre {
	uint32_t	magic;
	void		*re;		/* the engine's compiled code */
	void		*re_ctx;	/* the engine's match context */
};
typedef struct qre qre_t;

/* Match and depth limits, with the engine's meaning. */
struct qre_limits {
	unsigned	match;
	unsigned	depth;
};

/* Compiles a NUL-terminated pattern with the options, JIT-compiled when jit is
 * non-zero (a JIT failure falls back to interpretation). Returns the handle, or
 * null with the engine's error code in *err and the offset in *erroffset
 * (-48 when memory is short). */
qre_t *QRE_compile(const char *pattern, unsigned options, int *err,
    int *erroffset, int jit);

/* Appends the text for an error code to qsb. Returns 0, or -1 after appending
 * "unknown pcre2 error code (%d)" for a code the engine does not know. */
int QRE_error(struct qsb *qsb, int err);

/* Matches the subject (length 0: up to its NUL) with the options and the
 * limits (null: none). Returns the
 * engine's result: >= 0 matched, QRE_ERROR_NOMATCH, or another error code. */
int QRE_match(const qre_t *code, const char *subject, size_t length,
    unsigned options, const struct qre_limits *lim);

/* As QRE_match, and fills groups[0..] (count > 0) with the spans of group 0
 * up to the smaller of count and the pattern's groups plus one; an unset group
 * is an empty span. Returns the number filled on a match, else the result. */
int QRE_capture(const qre_t *code, const char *subject, size_t length,
    unsigned options, txt *groups, size_t count, const struct qre_limits *lim);

/* Appends to qsb the NUL-terminated subject with its first match (every match
 * when all is non-zero) replaced by the replacement, where \0 to \9 stand for
 * groups and a backslash takes the next character literally. Returns 1, or
 * the engine's negative result (no match: nothing appended). */
int QRE_sub(const qre_t *code, const char *subject, const char *replacement,
    struct qsb *qsb, const struct qre_limits *lim, int all);

/* Returns a new malloc'ed exported block (free with QRE_free) and its total
 * size in *size, or null when memory is short. */
qre_t *QRE_export(const qre_t *code, size_t *size);

/* Returns the engine's compiled code behind a handle of either form. */
const void *QRE_unpack(const qre_t *code);

/* Appends text (null: nothing) quoted so that a pattern matches it literally. */
void QRE_quote(struct qsb *qsb, const char *text);

/* Frees a handle of either form and clears *code. */
void QRE_free(qre_t **code);

#ifdef __cplusplus
}
#endif

#endif /* QRE_H */
