// Gzip bodies of the HTTP emulation, through the tree's gzip layer:
// compressing bodies to send (with a chosen level, in several deflate
// blocks, and a check of the final bit position) and inflating received
// ones in place.
#include <cstdlib>
#include <cstring>

#include "qgz_z.h"
#include "qtc_http.h"

// Turns script options into gzip bodies and gzip bodies back into plain ones. Both directions run
// zlib-style streams over a stack buffer of this size, gather the output in a qsb and copy the
// finished result into the caller's body, updating its length and the text copy in hp->bodylen.
// Options that set a level or an expected residual store it in the http record, so they must come
// before the option that builds the body. Holder objects release streams and buffers when a fatal
// log unwinds the thread.
#define GZ_PIECE	8192

// Ends a stream still open when a failing thread unwinds.
struct gz_holder {
	// Set to null by the normal path just before it ends the stream itself, so that the stream is
	// not ended twice.
	z_stream	*vz;
	bool		inflate;
	~gz_holder() {
		if (vz != nullptr)
			(void)(inflate ? z_inflateEnd(vz) : z_deflateEnd(vz));
	}
};

// Positions are shown as bits, then as whole bytes and leftover bits: a stopbit of 83 prints as 83
// 10/3.
static void
qtc_report_gz_bits(struct qtclog *vl, const z_stream *vz)
{
	qtc_log(vl, 4, "startbit = %ju %ju/%ju", (uintmax_t)vz->start_bit,
	    (uintmax_t)vz->start_bit >> 3, (uintmax_t)vz->start_bit & 7);
	qtc_log(vl, 4, "lastbit = %ju %ju/%ju", (uintmax_t)vz->last_bit,
	    (uintmax_t)vz->last_bit >> 3, (uintmax_t)vz->last_bit & 7);
	qtc_log(vl, 4, "stopbit = %ju %ju/%ju", (uintmax_t)vz->stop_bit,
	    (uintmax_t)vz->stop_bit >> 3, (uintmax_t)vz->stop_bit & 7);
}

// Feeds len bytes with the flush mode, collecting the output in qsb.
static int
qtc_gzip_chunk(z_stream *vz, struct qsb *qsb, const void *in, size_t len,
    int flush)
{
	unsigned char buf[GZ_PIECE];
	int i;

	vz->next_in = static_cast<const unsigned char *>(in);
	vz->avail_in = (unsigned)len;
	// Z_OK may mean that more output is waiting, so deflate is called until it reports something
	// else. With Z_BLOCK that is Z_BUF_ERROR once nothing is left to do, with Z_FINISH it is
	// Z_STREAM_END.
	do {
		vz->next_out = buf;
		vz->avail_out = sizeof buf;
		i = z_deflate(vz, flush);
		QSB_bcat(qsb, buf, (ssize_t)(sizeof buf - vz->avail_out));
	} while (i == Z_OK || vz->avail_in > 0);
	vz->next_out = nullptr;
	vz->avail_out = 0;
	vz->next_in = nullptr;
	QCHECK(vz->avail_in == 0);
	return (i);
}

static void
qtc_gzip(struct http *hp, const char *input, char **body, long *bodylen,
    int fragment)
{
	struct qsb *qsb;
	z_stream vz;
	size_t l;
	int i, residual;

	memset(&vz, 0, sizeof vz);
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	qtc_qsb_holder qh{ qsb };
	l = strlen(input);
	// Window bits of 31 are 15 for the largest window plus 16 for a gzip wrapper instead of a zlib
	// one.
	QCHECK(Z_OK == z_deflateInit2(&vz, hp->gziplevel, Z_DEFLATED, 31, 9,
	    Z_DEFAULT_STRATEGY));
	gz_holder gh{ &vz, false };
	// Several deflate blocks, so that lastbit lies beyond startbit.
	while (fragment && l > 3) {
		// Takes a third of what is left until at most 3 bytes remain: 9 bytes go in as 3, 2 and 1,
		// and the last 3 go to the Z_FINISH call.
		i = qtc_gzip_chunk(&vz, qsb, input, l / 3, Z_BLOCK);
		if (i != Z_OK && i != Z_BUF_ERROR) {
			qtc_log(hp->vl, hp->fatal,
			    "Gzip error = %d (%s) in:%jd out:%jd len:%zd",
			    i, vz.msg != nullptr ? vz.msg : "", (intmax_t)vz.total_in,
			    (intmax_t)vz.total_out, l);
			return;
		}
		input += l / 3;
		l -= l / 3;
	}
	i = qtc_gzip_chunk(&vz, qsb, input, l, Z_FINISH);
	if (i != Z_STREAM_END) {
		qtc_log(hp->vl, hp->fatal,
		    "Gzip error = %d (%s) in:%jd out:%jd len:%zd",
		    i, vz.msg != nullptr ? vz.msg : "", (intmax_t)vz.total_in, (intmax_t)vz.total_out,
		    l);
		return;
	}
	QCHECK_Z(QSB_finish(qsb));
	qtc_report_gz_bits(hp->vl, &vz);
	// The bit within the last byte where the deflate data stop, 0 to 7. A negative
	// hp->gzipresidual turns the comparison off.
	residual = (int)(vz.stop_bit & 7);
	gh.vz = nullptr;
	QCHECK(Z_OK == z_deflateEnd(&vz));
	if (hp->gzipresidual >= 0 && hp->gzipresidual != residual)
		qtc_log(hp->vl, hp->fatal,
		    "Wrong gzip residual got %d wanted %d",
		    residual, hp->gzipresidual);
	// The old body is replaced by a heap block one byte longer than the data, for a closing NUL
	// that bodylen does not count.
	free(*body);
	*bodylen = (long)QSB_len(qsb);
	*body = static_cast<char *>(malloc((size_t)*bodylen + 1));
	QCHECK_NN(*body);
	memcpy(*body, QSB_data(qsb), (size_t)*bodylen);
	(*body)[*bodylen] = '\0';
	qtc_log(hp->vl, 3, "new bodylen %ld", *bodylen);
	qtc_dump(hp->vl, 4, "body", *body, (int)*bodylen);
	i = snprintf(hp->bodylen, sizeof hp->bodylen, "%ld", *bodylen);
	QCHECK(i > 0 && (size_t)i < sizeof hp->bodylen);
}

// Returns 0 when the word is not one of its options, 1 when a setting was stored and 2 when a new
// body was made.
int
qtc_gzip_cmd(struct http *hp, char *const *argv, char **body, long *bodylen)
{
	char *b;

	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK_NN(argv);
	QCHECK_NN(body);
	QCHECK_NN(bodylen);
	if (!strcmp(*argv, "-gzipresidual")) {
		QCHECK(argv[1] != nullptr);
		hp->gzipresidual = (int)strtoul(argv[1], nullptr, 0);
		return (1);
	}
	if (!strcmp(*argv, "-gziplevel")) {
		QCHECK(argv[1] != nullptr);
		hp->gziplevel = (int)strtoul(argv[1], nullptr, 0);
		return (1);
	}
	if (!strcmp(*argv, "-gzipbody")) {
		QCHECK(argv[1] != nullptr);
		qtc_gzip(hp, argv[1], body, bodylen, 0);
		return (2);
	}
	if (!strcmp(*argv, "-gziplen")) {
		QCHECK(argv[1] != nullptr);
		b = synth_body(argv[1], 1);
		qtc_free_holder bh{ &b };
		qtc_gzip(hp, b, body, bodylen, 1);
		return (2);
	}
	return (0);
}

// Inflates in into a finished buffer. A member cut short leaves inflate
// without progress: that ends the loop instead of spinning.
static struct qsb *
qtc_gunzip_qsb(struct qtclog *vl, int fatal, const char *in, size_t len)
{
	unsigned char buf[GZ_PIECE];
	struct qsb *qsb;
	z_stream vz;
	unsigned long before;
	int i;

	memset(&vz, 0, sizeof vz);
	qsb = QSB_new_auto();
	QCHECK_NN(qsb);
	qtc_qsb_holder qh{ qsb };
	QCHECK(Z_OK == z_inflateInit2(&vz, 31));
	gz_holder gh{ &vz, true };
	vz.next_in = reinterpret_cast<const unsigned char *>(in);
	vz.avail_in = (unsigned)len;
	// Z_BUF_ERROR is also what Z_FINISH gives when buf is full, so it ends the loop just when
	// neither total moved.
	do {
		vz.next_out = buf;
		vz.avail_out = sizeof buf;
		before = vz.total_in + vz.total_out;
		i = z_inflate(&vz, Z_FINISH);
		QSB_bcat(qsb, buf, (ssize_t)(sizeof buf - vz.avail_out));
	} while ((i == Z_OK || i == Z_BUF_ERROR) &&
	    vz.total_in + vz.total_out != before);
	if (i != Z_STREAM_END)
		qtc_log(vl, fatal,
		    "Gunzip error = %d (%s) in:%jd out:%jd len:%zd",
		    i, vz.msg != nullptr ? vz.msg : "", (intmax_t)vz.total_in, (intmax_t)vz.total_out,
		    len);
	QCHECK_Z(QSB_finish(qsb));
	qtc_report_gz_bits(vl, &vz);
	gh.vz = nullptr;
	QCHECK(Z_OK == z_inflateEnd(&vz));
	// Ownership passes to the caller; the holder must not free the buffer.
	qh.qsb = nullptr;
	return (qsb);
}

void
qtc_gunzip(struct http *hp, char *body, long *bodyl)
{
	struct qsb *qsb;
	char *in;
	long l;

	QCHECK_NN(body);
	if (*bodyl < 2 || (unsigned char)body[0] != 0x1f ||
	    (unsigned char)body[1] != 0x8b)
		qtc_log(hp->vl, hp->fatal, "Gunzip error: body lacks gzip magic");
	in = static_cast<char *>(malloc((size_t)*bodyl + 1));
	QCHECK_NN(in);
	// The compressed bytes are copied aside because the inflated ones overwrite body.
	qtc_free_holder ih{ &in };
	memcpy(in, body, (size_t)*bodyl);
	qsb = qtc_gunzip_qsb(hp->vl, hp->fatal, in, (size_t)*bodyl);
	qtc_qsb_holder qh{ qsb };
	l = (long)QSB_len(qsb);
	// The result goes where the received body was: it must fit there.
	if (l >= hp->rx_e - body) {
		qtc_log(hp->vl, hp->fatal, "Gunzip error: body too large");
		return;
	}
	memcpy(body, QSB_data(qsb), (size_t)l);
	body[l] = '\0';
	*bodyl = l;
	qtc_log(hp->vl, 3, "new bodylen %ld", *bodyl);
	qtc_dump(hp->vl, 4, "body", body, (int)*bodyl);
	l = snprintf(hp->bodylen, sizeof hp->bodylen, "%ld", *bodyl);
	QCHECK(l > 0 && (size_t)l < sizeof hp->bodylen);
}

void
cmd_http_gunzip(char *const *av, void *priv, struct qtclog *vl)
{
	struct http *hp;

	(void)vl;
	QCAST_OBJ_NN(hp, static_cast<struct http *>(priv), HTTP_MAGIC);
	QCHECK(av[1] == nullptr);
	QCHECK_NN(hp->body);
	qtc_gunzip(hp, hp->body, &hp->bodyl);
}
