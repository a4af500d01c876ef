// The gzip layer against stock zlib on the same 16 MiB: deflate at the
// worker's default level and inflate, each as a ratio of the layer's rate
// to zlib's, measured in this run. Bit tracking costs an extra inflate on
// the deflate side and block-sized steps on the inflate side. Then a
// delivery-gunzip hit of 4 MiB of the text against a plain hit of it.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "qgz_z.h"

#include "gzip_deliver.h"
#include "gzip_plain.h"

namespace {

constexpr size_t SIZE = 16u << 20;

double
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ((double)ts.tv_sec + ts.tv_nsec * 1e-9);
}

size_t
layer_deflate(const std::string &in, std::vector<unsigned char> &out)
{
	z_stream zs;
	size_t n;

	memset(&zs, 0, sizeof zs);
	(void)z_deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
	zs.next_in = (const unsigned char *)in.data();
	zs.avail_in = (unsigned)in.size();
	zs.next_out = out.data();
	zs.avail_out = (unsigned)out.size();
	n = z_deflate(&zs, Z_FINISH) == Z_STREAM_END ? zs.total_out : 0;
	(void)z_deflateEnd(&zs);
	return (n);
}

size_t
layer_inflate(const unsigned char *in, size_t len,
    std::vector<unsigned char> &out)
{
	z_stream zs;
	size_t n;

	memset(&zs, 0, sizeof zs);
	(void)z_inflateInit2(&zs, 31);
	zs.next_in = in;
	zs.avail_in = (unsigned)len;
	zs.next_out = out.data();
	zs.avail_out = (unsigned)out.size();
	n = z_inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END ? zs.total_out : 0;
	(void)z_inflateEnd(&zs);
	return (n);
}

// The best of a few runs, in seconds.
template <typename F> double
best(F f)
{
	double b = 1e9;

	for (int i = 0; i < 3; i++) {
		double t = now();
		f();
		t = now() - t;
		if (t < b)
			b = t;
	}
	return (b);
}

} // namespace

int
main(void)
{
	std::mt19937 rng(16);
	std::string in;
	std::vector<unsigned char> gz(SIZE + SIZE / 8), back(SIZE);
	size_t n = 0, m = 0;

	while (in.size() < SIZE)
		in += std::to_string(rng() % 1000000) +
		    (rng() % 5 ? " " : "\n");
	in.resize(SIZE);

	double zd = best([&] { n = gzip_plain_deflate(
	    (const unsigned char *)in.data(), in.size(), gz.data(), gz.size(),
	    6); });
	double ld = best([&] { m = layer_deflate(in, gz); });
	if (n == 0 || n != m) {
		fprintf(stderr, "gzip_bench: deflate sizes differ: %zu %zu\n",
		    n, m);
		return (1);
	}
	double zi = best([&] { m = gzip_plain_inflate(gz.data(), n,
	    back.data(), back.size()); });
	double li = best([&] { m = layer_inflate(gz.data(), n, back); });
	if (m != SIZE || memcmp(back.data(), in.data(), SIZE) != 0) {
		fprintf(stderr, "gzip_bench: inflate gave other bytes\n");
		return (1);
	}
	printf("16 MiB of text, %zu bytes gzip'd at level 6\n", n);
	printf("deflate: layer rate / zlib rate = %.2f\n", zd / ld);
	printf("inflate: layer rate / zlib rate = %.2f\n", zi / li);
	return (gzip_deliver_report(in.substr(0, 4u << 20)));
}
