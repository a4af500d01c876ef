// The gzip layer's inflate on any bytes, handed over in pieces the input
// chooses: never a crash or a read out of bounds, and for a member that
// ends, offsets in order and the same as a whole-member inflate finds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qgz_z.h"

namespace {

unsigned char out[4096];

// Inflates data in pieces of sizes taken in turn from plan (a piece of 0
// bytes counts as 1); the last result, the offsets in zs.
int
run(z_stream *zs, const uint8_t *data, size_t len, const uint8_t *plan,
    size_t nplan)
{
	size_t off = 0, k = 0;
	int r = Z_OK;

	memset(zs, 0, sizeof *zs);
	if (z_inflateInit2(zs, 31) != Z_OK)
		abort();
	for (;;) {
		if (zs->avail_in == 0 && off < len) {
			size_t l = nplan ? plan[k++ % nplan] : len;
			if (l == 0)
				l = 1;
			if (l > len - off)
				l = len - off;
			zs->next_in = data + off;
			zs->avail_in = (unsigned)l;
			off += l;
		}
		zs->next_out = out;
		zs->avail_out = (unsigned)(nplan ? 1 + plan[k % nplan] * 16 :
		    sizeof out);
		r = z_inflate(zs, Z_NO_FLUSH);
		if (r != Z_OK && !(r == Z_BUF_ERROR && off < len))
			break;
		if (r == Z_OK && off == len && zs->avail_in == 0 &&
		    zs->avail_out != 0)
			continue;
	}
	return (r);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	z_stream a, b;
	size_t nplan;
	int ra, rb;

	if (size < 1)
		return (0);
	nplan = data[0] % 8;
	if (size < 1 + nplan)
		return (0);
	const uint8_t *plan = data + 1, *m = data + 1 + nplan;
	size_t len = size - 1 - nplan;

	ra = run(&a, m, len, plan, nplan);
	rb = run(&b, m, len, nullptr, 0);
	if (ra != rb && (ra == Z_STREAM_END || rb == Z_STREAM_END))
		abort();
	if (ra == Z_STREAM_END) {
		if (!(0 < a.start_bit && a.start_bit <= a.last_bit &&
		    a.last_bit < a.stop_bit && a.stop_bit < 8 * len))
			abort();
		if (a.start_bit != b.start_bit || a.last_bit != b.last_bit ||
		    a.stop_bit != b.stop_bit || a.total_out != b.total_out)
			abort();
	}
	(void)z_inflateEnd(&a);
	(void)z_inflateEnd(&b);
	return (0);
}
