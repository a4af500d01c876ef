// The baseline half of the gzip benchmark (gzip_plain.cc): stock zlib,
// whole buffers at a time. Apart from gzip_bench.cc because the layer's
// header and zlib's define the same names.
#ifndef GZIP_PLAIN_H
#define GZIP_PLAIN_H

#include <stddef.h>

// Accepts input, an output buffer and a level; one gzip member, its size
// (0 when it does not fit).
size_t gzip_plain_deflate(const unsigned char *in, size_t len,
    unsigned char *out, size_t cap, int level);
// Accepts a member and an output buffer; the inflated size (0 on error).
size_t gzip_plain_inflate(const unsigned char *in, size_t len,
    unsigned char *out, size_t cap);

#endif // GZIP_PLAIN_H
