// Stock zlib without the layer, whole buffers at a time: the baseline the
// gzip benchmark measures the layer against.
#include <stddef.h>
#include <string.h>

#define ZLIB_CONST
#include <zlib.h>

#include "gzip_plain.h"

// Each call sets up its own zlib stream, runs it once over the entire input with Z_FINISH and
// tears it down, so nothing carries over between calls.
size_t
gzip_plain_deflate(const unsigned char *in, size_t len, unsigned char *out,
    size_t cap, int level)
{
	z_stream zs;
	size_t n;

	memset(&zs, 0, sizeof zs);
	if (deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY)
	    != Z_OK)
		return (0);
	zs.next_in = in;
	zs.avail_in = (unsigned)len;
	zs.next_out = out;
	zs.avail_out = (unsigned)cap;
	// Only Z_STREAM_END counts as success: an output buffer that fills up first gives 0, not the
	// size of a truncated member.
	n = deflate(&zs, Z_FINISH) == Z_STREAM_END ? zs.total_out : 0;
	(void)deflateEnd(&zs);
	return (n);
}

size_t
gzip_plain_inflate(const unsigned char *in, size_t len, unsigned char *out,
    size_t cap)
{
	z_stream zs;
	size_t n;

	memset(&zs, 0, sizeof zs);
	if (inflateInit2(&zs, 31) != Z_OK)
		return (0);
	zs.next_in = in;
	zs.avail_in = (unsigned)len;
	zs.next_out = out;
	zs.avail_out = (unsigned)cap;
	n = inflate(&zs, Z_FINISH) == Z_STREAM_END ? zs.total_out : 0;
	(void)inflateEnd(&zs);
	return (n);
}
