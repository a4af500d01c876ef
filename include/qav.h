/*
 * Code: lib/libquorlan/qav.cc
 *
 * Argument vectors: splits a line into words with shell-like quoting and
 * backslash escapes, and decodes single escapes or whole spans of them. */
#ifndef QAV_H
#define QAV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Flags for QAV_ParseTxt and QAV_Parse. */
#define ARGS_COMMENT	1	/* "#" at the start of a word ends the line */
#define ARGS_COMMA	2	/* a comma outside quotes separates words */
#define ARGS_NOESC	4	/* backslashes and quotes are ordinary bytes */

/* Accepts a span from b (not NULL) to e (NULL: to the NUL), an optional
 * count out and flags. Returns a malloc'ed vector: entry 0 is NULL on
 * success or a constant error text, then the words (each malloc'ed), then
 * NULL; the count (entry 0 included) is stored only on success. Returns
 * NULL when the first array cannot be allocated. Free with QAV_Free. */
char **QAV_ParseTxt(const char *b, const char *e, int *argc, int flag);

/* QAV_ParseTxt over a NUL-terminated text. */
char **QAV_Parse(const char *s, int *argc, int flag);

/* Accepts a vector from QAV_ParseTxt (NULL allowed); frees the words and
 * the array, never entry 0. */
void QAV_Free(char **argv);

/* Accepts a pointer to a backslash inside a NUL-terminated text and a
 * pointer to one output byte (NULL allowed). Decodes the escape there and
 * returns the bytes it takes (2 to 4), or 0 for an invalid sequence; the
 * output byte, if given, receives the decoded byte, or 0 when invalid. */
int QAV_BackSlash(const char *s, char *res);

/* Accepts a span from b to e (NULL: to the NUL); returns a malloc'ed copy
 * with every escape decoded and a NUL appended, or NULL: errno EINVAL for an
 * invalid escape, else memory is short. */
char *QAV_BackSlashDecode(const char *b, const char *e);

#ifdef __cplusplus
}
#endif

#endif /* QAV_H */
