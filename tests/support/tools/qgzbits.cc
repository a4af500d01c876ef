// qgzbits: the gzip layer's bit offsets of a member, by hand and for the
// tests. Inflates a member (a file, or standard input) through the layer
// and prints where its first block, its last block and its deflate data
// end; with -c compresses standard input instead, the member to standard
// output and the lines to standard error.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qgz_z.h"

namespace {

// Reads the whole input into memory, then runs it through a single z_stream, either inflating or,
// with -c, deflating it, and prints the bit offsets the stream has recorded. They are printed only
// after the stream has reached its end, and before it is torn down. When compressing, standard
// output carries the member, so the offsets go to standard error. Bad arguments exit with status 2
// from inside usage, which never returns; its callers rely on that. Failures while reading or
// coding give status 1.
void
usage(void)
{
	fprintf(stderr,
	    "usage: qgzbits [-p PIECE] [-o WINDOW] [FILE]\n"
	    "       qgzbits -c LEVEL [-m MEMLEVEL] [-o WINDOW] [-s PLAN]\n"
	    "  -p PIECE   hand the input to the layer PIECE bytes at a time\n"
	    "  -o WINDOW  output window of WINDOW bytes\n"
	    "  -s PLAN    comma-separated N or N/FLUSH: feed N bytes, then\n"
	    "             flush (0, 2, 3, 4, 5); the rest is finished\n");
	exit(2);
}

bool
read_all(FILE *f, std::string &out)
{
	char buf[65536];
	size_t n;

	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		out.append(buf, n);
	// fread returns 0 both at the end and on an error, so only the stream's error flag tells them
	// apart.
	return (!ferror(f));
}

void
print_bits(FILE *f, const z_stream *zs)
{
	const unsigned long v[3] = { zs->start_bit, zs->last_bit,
	    zs->stop_bit };
	const char *n[3] = { "startbit", "lastbit", "stopbit" };

	// Offset 83 prints as "83 10/3": ten whole bytes and three bits.
	for (int i = 0; i < 3; i++)
		fprintf(f, "%s = %ju %ju/%ju\n", n[i], (uintmax_t)v[i],
		    (uintmax_t)(v[i] >> 3), (uintmax_t)(v[i] & 7));
}

unsigned long
number(const char *s, unsigned long lo, unsigned long hi)
{
	char *e;
	unsigned long v;

	// strtoul reports overflow only through errno, so it is cleared first. A text such as "-1"
	// wraps to a huge value and fails the upper bound.
	errno = 0;
	v = strtoul(s, &e, 10);
	if (errno != 0 || *s == '\0' || *e != '\0' || v < lo || v > hi)
		usage();
	return (v);
}

int
inflate_member(const std::string &in, size_t piece, size_t window)
{
	std::vector<unsigned char> out(window);
	z_stream zs;
	size_t off = 0;
	int r = Z_OK;

	memset(&zs, 0, sizeof zs);
	// 31 is zlib's largest window, 15 bits, plus 16 to accept only the gzip format.
	if (z_inflateInit2(&zs, 31) != Z_OK) {
		fprintf(stderr, "qgzbits: inflate init failed\n");
		return (1);
	}
	for (;;) {
		// The next piece is handed over once the last is used up: 10 bytes with a piece of 4 go in
		// as 4, 4 and 2.
		if (zs.avail_in == 0 && off < in.size()) {
			size_t l = in.size() - off;
			if (l > piece)
				l = piece;
			zs.next_in = (const unsigned char *)in.data() + off;
			zs.avail_in = (unsigned)l;
			off += l;
		}
		// The window is reused each round and its contents dropped, as only the offsets matter.
		zs.next_out = out.data();
		zs.avail_out = (unsigned)window;
		r = z_inflate(&zs, Z_NO_FLUSH);
		if (r == Z_STREAM_END || (r != Z_OK && r != Z_BUF_ERROR))
			break;
		// Z_BUF_ERROR just means no progress was possible, which more input can cure. With all
		// input handed over, the member is cut short.
		if (r == Z_BUF_ERROR && off == in.size())
			break;
	}
	if (r != Z_STREAM_END) {
		fprintf(stderr, "qgzbits: not a complete gzip member: %d (%s)\n",
		    r, zs.msg != NULL ? zs.msg : "(null)");
		(void)z_inflateEnd(&zs);
		return (1);
	}
	print_bits(stdout, &zs);
	(void)z_inflateEnd(&zs);
	return (0);
}

// Every call of deflate as zlib's users make them: until the output
// window is left with room (or, finishing, until the member is out).
int
deflate_call(z_stream *zs, int flush, std::vector<unsigned char> &out)
{
	int r;

	// A full window may mean more output is pending. With a window of 100 and 250 bytes due, the
	// calls yield 100, 100 and 50; had 200 been due, a third call would find nothing to do, so
	// Z_BUF_ERROR is accepted.
	do {
		zs->next_out = out.data();
		zs->avail_out = (unsigned)out.size();
		r = z_deflate(zs, flush);
		if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
			return (r);
		fwrite(out.data(), 1, out.size() - zs->avail_out, stdout);
	} while (zs->avail_out == 0 || (flush == Z_FINISH &&
	    r != Z_STREAM_END));
	return (Z_OK);
}

int
deflate_member(const std::string &in, int level, int memlevel,
    const char *plan, size_t window)
{
	std::vector<unsigned char> out(window);
	z_stream zs;
	size_t off = 0;
	int r = Z_OK;

	memset(&zs, 0, sizeof zs);
	if (z_deflateInit2(&zs, level, Z_DEFLATED, 31, memlevel,
	    Z_DEFAULT_STRATEGY) != Z_OK) {
		fprintf(stderr, "qgzbits: deflate init failed\n");
		return (1);
	}
	// For 200 bytes of input, "100/2,50" feeds 100 bytes, flushes with 2, feeds 50 more without a
	// flush, and leaves the last 50 to be finished below.
	for (const char *p = plan; p != NULL && *p != '\0' && r == Z_OK; ) {
		char *e;
		unsigned long n = strtoul(p, &e, 10), fl = 0;

		if (*e == '/')
			fl = strtoul(e + 1, &e, 10);
		if (*e == ',')
			e++;
		else if (*e != '\0')
			usage();
		// A step beyond the end of the input is cut to what is left, possibly nothing, but its
		// flush still happens.
		if (n > in.size() - off)
			n = in.size() - off;
		zs.next_in = (const unsigned char *)in.data() + off;
		zs.avail_in = (unsigned)n;
		off += n;
		r = deflate_call(&zs, Z_NO_FLUSH, out);
		if (r == Z_OK && fl != 0)
			r = deflate_call(&zs, (int)fl, out);
		p = e;
	}
	if (r == Z_OK) {
		zs.next_in = (const unsigned char *)in.data() + off;
		zs.avail_in = (unsigned)(in.size() - off);
		r = deflate_call(&zs, Z_NO_FLUSH, out);
	}
	if (r == Z_OK)
		r = deflate_call(&zs, Z_FINISH, out);
	fflush(stdout);
	if (r != Z_OK) {
		fprintf(stderr, "qgzbits: deflate failed: %d\n", r);
		(void)z_deflateEnd(&zs);
		return (1);
	}
	print_bits(stderr, &zs);
	(void)z_deflateEnd(&zs);
	return (0);
}

} // namespace

int
main(int argc, char **argv)
{
	// -2 marks that -c was not given; number admits only 0 to 9, so no level can match it.
	long level = -2, memlevel = 8;
	size_t piece = 65536, window = 65536;
	const char *plan = NULL;
	std::string in;
	FILE *f = stdin;
	int c;

	while ((c = getopt(argc, argv, "c:m:o:p:s:")) != -1) {
		switch (c) {
		case 'c': level = (long)number(optarg, 0, 9); break;
		case 'm': memlevel = (long)number(optarg, 1, 9); break;
		// The upper bound keeps the later casts to unsigned from losing bits, and the lower one
		// ensures that each round has room to work.
		case 'o': window = number(optarg, 1, 1UL << 24); break;
		case 'p': piece = number(optarg, 1, 1UL << 24); break;
		case 's': plan = optarg; break;
		default: usage();
		}
	}
	argc -= optind;
	argv += optind;
	if (argc > 1 || (level != -2 && argc > 0))
		usage();
	if (argc == 1 && (f = fopen(argv[0], "rb")) == NULL) {
		fprintf(stderr, "qgzbits: %s: %s\n", argv[0], strerror(errno));
		return (1);
	}
	if (!read_all(f, in)) {
		fprintf(stderr, "qgzbits: read error\n");
		return (1);
	}
	if (level != -2)
		return (deflate_member(in, (int)level, (int)memlevel, plan,
		    window));
	return (inflate_member(in, piece, window));
}
