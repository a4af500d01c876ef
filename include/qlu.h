/*
 * Code: lib/libquorlan/qlu.cc
 *
 * Line splitter: cuts a byte stream (a descriptor or fed chunks) into lines
 * for a callback. */
#ifndef QLU_H
#define QLU_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qlu;

/* Gets one line from begin to end, without its terminator; *end is NUL.
 * Returns 0 to go on, anything else to stop the splitter with that value. */
typedef int qlu_f(void *priv, const char *begin, const char *end);

/* A splitter with a buffer of bufsize bytes (8192 when 0, else at least 2);
 * lines of up to bufsize - 1 bytes arrive whole, longer ones in pieces of
 * that size. Null if memory is short. */
struct qlu *QLU_New(qlu_f *func, void *priv, size_t bufsize);

/* Splits len (above 0) bytes at p. 0, or the callback's stop value. */
int QLU_Feed(struct qlu *l, const void *p, size_t len);

/* One read from fd, then the lines. -2 at end of file, -1 when read fails
 * (errno set), else 0 or the callback's stop value. */
int QLU_Fd(struct qlu *l, int fd);

/* Splits fd with a temporary splitter until QLU_Fd gives non-zero, and
 * returns that value (-2 at end of input). */
int QLU_File(int fd, qlu_f *func, void *priv, size_t bufsize);

/* Forgets buffered input. */
void QLU_Reset(struct qlu *l);

/* Frees the splitter and sets *pl to null. */
void QLU_Destroy(struct qlu **pl);

#ifdef __cplusplus
}
#endif

#endif /* QLU_H */
