/*
 * Code: lib/libquorlan/qenc.cc
 *
 * Base64 in the standard RFC 4648 alphabet with "=" padding, written into
 * and read from string buffers (blobs turned into strings). */
#ifndef QENC_H
#define QENC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

/* Accepts a buffer and len bytes at src (both never null); appends their
 * encoding without line breaks, stopping if the buffer goes into error. */
void QENC_Encode_Base64(struct qsb *sb, const void *src, size_t len);

/* Accepts a buffer and the text from b to e (to the NUL when e is null, else
 * e not before b); appends the decoded bytes. Returns null when the whole text
 * decoded, else a pointer into the text where decoding stopped; bytes decoded
 * before that stay in the buffer. */
const char *QENC_Decode_Base64(struct qsb *sb, const char *b, const char *e);

#ifdef __cplusplus
}
#endif

#endif /* QENC_H */
