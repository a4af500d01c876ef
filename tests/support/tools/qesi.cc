// qesi: the ESI parser's instruction stream for a body, one instruction a
// line, so the parser can be held against streams written by hand.
//
//   qesi [-x] [-c N] [-z [-o FILE]] [-u URL] [-f FEATURE]... [FILE]
//
//   -x          the stream as hexadecimal bytes instead
//   -c N        feed the body in pieces of N bytes (default: whole)
//   -z          compress the body as the parser settles it (the gzip
//               callback); lengths are then compressed byte counts
//   -o FILE     with -z, write the compressed body there
//   -u URL      the backend URL relative includes are resolved against
//   -f FEATURE  turn on an esi_* feature
//
// Lines: "!" (gzip'd), "A 8" / "a 23" (deliver / skip, the letter giving
// the width), "Q 5 0123abcd" (plain length and CRC-32 of the run before),
// "I \"host part\" \"url\"" (or "i" with onerror="continue").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qas.h"
#include "qep.h"
#include "qgz_z.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qsb.h"
#include "qws.h"

#include "cache/cache_par.h"

namespace {

struct params qesi_par;

struct zcb {
	const std::string	*in;
	size_t			off;
	std::string		out;
	z_stream		zs;
};

ssize_t
qesi_gzip(struct qfp_ctx *vc, void *priv, ssize_t l, enum qgz_flag flag)
{
	static const int fl[] = { Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH,
	    Z_FINISH };
	auto *z = static_cast<zcb *>(priv);
	unsigned char buf[65536];
	int i;

	(void)vc;
	if (l == 0 && flag == QGZ_NORMAL)
		return ((ssize_t)z->out.size());
	z->zs.next_in = (const unsigned char *)z->in->data() + z->off;
	z->zs.avail_in = (unsigned)l;
	do {
		z->zs.next_out = buf;
		z->zs.avail_out = sizeof buf;
		i = z_deflate(&z->zs, fl[flag]);
		QCHECK(i == Z_OK || i == Z_STREAM_END || i == Z_BUF_ERROR);
		z->out.append((const char *)buf, sizeof buf - z->zs.avail_out);
	} while (z->zs.avail_in > 0 || z->zs.avail_out == 0);
	z->off += (size_t)l;
	return ((ssize_t)z->out.size());
}

void
qesi_text(const uint8_t *p, const uint8_t *e)
{
	putchar('"');
	for (; p < e; p++) {
		if (*p == '"' || *p == '\\')
			printf("\\%c", *p);
		else if (*p < 0x20 || *p >= 0x7f)
			printf("\\x%02x", *p);
		else
			putchar(*p);
	}
	putchar('"');
}

int
qesi_print(const uint8_t *p, const uint8_t *e)
{
	const uint8_t *q, *r;
	ssize_t l;

	while (p < e) {
		switch (*p) {
		case '!':
			puts("!");
			p++;
			break;
		case 'A': case 'B': case 'H': case 'a': case 'b': case 'h':
		case 'Q': case 'R': case 'X':
			{
			int c = *p;
			l = QEP_DecodeLen(&p, e);
			if (l < 0)
				return (1);
			printf("%c %zd", c, l);
			if (c == 'Q' || c == 'R' || c == 'X') {
				if (e - p < 4)
					return (1);
				printf(" %02x%02x%02x%02x", p[0], p[1], p[2],
				    p[3]);
				p += 4;
			}
			putchar('\n');
			}
			break;
		case 'I': case 'i':
			putchar(*p);
			putchar(' ');
			q = static_cast<const uint8_t *>(memchr(p + 1, 0,
			    (size_t)(e - p - 1)));
			if (q == NULL)
				return (1);
			qesi_text(p + 1, q);
			putchar(' ');
			r = static_cast<const uint8_t *>(memchr(q + 1, 0,
			    (size_t)(e - q - 1)));
			if (r == NULL)
				return (1);
			qesi_text(q + 1, r);
			putchar('\n');
			p = r + 1;
			break;
		default:
			return (1);
		}
	}
	return (0);
}

int
qesi_feature(const char *name)
{
	static const struct { const char *n; unsigned bit; } f[] = {
		{ "esi_remove_bom", FEATURE_ESI_REMOVE_BOM },
		{ "esi_disable_xml_check", FEATURE_ESI_DISABLE_XML_CHECK },
		{ "esi_ignore_other_elements",
		  FEATURE_ESI_IGNORE_OTHER_ELEMENTS },
		{ "esi_ignore_https", FEATURE_ESI_IGNORE_HTTPS },
	};

	for (auto &x : f)
		if (!strcmp(x.n, name)) {
			qesi_par.feature_bits[x.bit >> 3] |=
			    (uint8_t)(0x80U >> (x.bit & 7));
			return (0);
		}
	return (-1);
}

} // namespace

int
main(int argc, char **argv)
{
	const char *url = "/", *ofile = NULL;
	int ch, hex = 0, gz = 0;
	size_t piece = 0;
	std::string in;
	char buf[65536];
	ssize_t n;
	FILE *f = stdin;
	zcb z{};

	memset(&qesi_par, 0, sizeof qesi_par);
	qesi_par.http_req_size = 32768;
	cache_param = &qesi_par;
	while ((ch = getopt(argc, argv, "xc:zo:u:f:")) != -1) {
		switch (ch) {
		case 'x': hex = 1; break;
		case 'c': piece = strtoul(optarg, NULL, 0); break;
		case 'z': gz = 1; break;
		case 'o': ofile = optarg; break;
		case 'u': url = optarg; break;
		case 'f':
			if (qesi_feature(optarg) == 0)
				break;
			fprintf(stderr, "qesi: unknown feature %s\n", optarg);
			return (2);
		default:
			fprintf(stderr, "usage: qesi [-x] [-c N] [-z [-o FILE]]"
			    " [-u URL] [-f FEATURE]... [FILE]\n");
			return (2);
		}
	}
	if (optind < argc && (f = fopen(argv[optind], "rb")) == NULL) {
		perror(argv[optind]);
		return (1);
	}
	while ((n = (ssize_t)fread(buf, 1, sizeof buf, f)) > 0)
		in.append(buf, (size_t)n);
	if (piece == 0)
		piece = in.size() > 0 ? in.size() : 1;

	static char wsmem[16384] __attribute__((aligned(16)));
	struct ws ws[1];
	WS_Init(ws, "qe", wsmem, sizeof wsmem);
	z.in = &in;
	if (gz)
		QCHECK(z_deflateInit2(&z.zs, 6, Z_DEFLATED, 31, 8, 0) == Z_OK);
	struct qep_state *qep = QEP_New(ws, NULL, url, NULL,
	    gz ? qesi_gzip : NULL, &z);
	QCHECK_NN(qep);
	for (size_t o = 0; o < in.size(); o += piece)
		QEP_Parse(qep, in.data() + o,
		    (ssize_t)std::min(piece, in.size() - o));
	struct qsb *qsb = QEP_Finish(qep);
	if (gz) {
		(void)z_deflateEnd(&z.zs);
		if (ofile != NULL) {
			FILE *o = fopen(ofile, "wb");
			if (o == NULL || fwrite(z.out.data(), 1, z.out.size(),
			    o) != z.out.size() || fclose(o) != 0) {
				perror(ofile);
				return (1);
			}
		}
	}
	if (qsb == NULL)
		return (0);
	const uint8_t *p = (const uint8_t *)QSB_data(qsb);
	const uint8_t *e = p + QSB_len(qsb);
	int r = 0;
	if (hex) {
		for (const uint8_t *q = p; q < e; q++)
			printf("%s%02x", q == p ? "" : " ", *q);
		putchar('\n');
	} else {
		r = qesi_print(p, e);
	}
	QSB_destroy(&qsb);
	return (r);
}
