// The gzip layer over the system's zlib: every call is zlib's own on a
// stream of its own, so the bytes written are zlib's; beside it a tracker
// follows the deflate blocks of the member to keep the three bit offsets.
// This is the one place that includes <zlib.h>: the public record is
// mirrored here, field for field, since the two never meet.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// Input is never written to.
#define ZLIB_CONST
#include <zlib.h>

struct z_internal_state;

namespace {

// The public record as include/qgz_z.h declares it.
struct qgz_zrec {
	const unsigned char	*next_in;
	unsigned		avail_in;
	unsigned long		total_in;
	unsigned char		*next_out;
	unsigned		avail_out;
	unsigned long		total_out;
	const char		*msg;
	struct z_internal_state	*state;
	void			*(*zalloc)(void *, unsigned, unsigned);
	void			(*zfree)(void *, void *);
	void			*opaque;
	int			data_type;
	unsigned long		adler;
	unsigned long		reserved;
	unsigned long		start_bit;
	unsigned long		stop_bit;
	unsigned long		last_bit;
};

#define QGZ_SAME(f, off) \
	static_assert(offsetof(qgz_zrec, f) == (off), #f); \
	static_assert(offsetof(::z_stream, f) == (off), #f " in zlib")
QGZ_SAME(next_in, 0);
QGZ_SAME(avail_in, 8);
QGZ_SAME(total_in, 16);
QGZ_SAME(next_out, 24);
QGZ_SAME(avail_out, 32);
QGZ_SAME(total_out, 40);
QGZ_SAME(msg, 48);
QGZ_SAME(state, 56);
QGZ_SAME(zalloc, 64);
QGZ_SAME(zfree, 72);
QGZ_SAME(opaque, 80);
QGZ_SAME(data_type, 88);
QGZ_SAME(adler, 96);
QGZ_SAME(reserved, 104);
#undef QGZ_SAME
static_assert(sizeof(::z_stream) == 112, "zlib's record");
static_assert(offsetof(qgz_zrec, start_bit) == 112, "start_bit");
static_assert(offsetof(qgz_zrec, stop_bit) == 120, "stop_bit");
static_assert(offsetof(qgz_zrec, last_bit) == 128, "last_bit");
static_assert(sizeof(qgz_zrec) == 136, "record size");

constexpr const char QGZ_VERSION[] = "1.3";
// Where deflate's output is inflated to and thrown away.
constexpr unsigned QGZ_SCRATCH = 32 * 1024;

// Block boundaries seen by an inflater that stops at each of them.
struct qgz_track {
	unsigned long long	consumed;	// bytes taken since init
	unsigned long		start_bit;
	unsigned long		stop_bit;
	unsigned long		last_bit;
	unsigned long		next_block;	// where the block read now began
	int			header_done;
};

} // namespace

struct z_internal_state {
	int			deflating;
	int			lost;		// the shadow failed: offsets stop
	::z_stream		zs;
	::z_stream		shadow;
	qgz_track		trk;
	unsigned char		*scratch;
};

namespace {

void *
qgz_alloc(const qgz_zrec *s, size_t sz)
{
	void *p;

	if (s->zalloc == NULL)
		return (calloc(1, sz));
	p = s->zalloc(s->opaque, 1, (unsigned)sz);
	if (p != NULL)
		memset(p, 0, sz);
	return (p);
}

void
qgz_free(const qgz_zrec *s, void *p)
{
	if (p == NULL)
		return;
	if (s->zfree == NULL)
		free(p);
	else
		s->zfree(s->opaque, p);
}

void
qgz_track_init(qgz_track *t, int windowBits)
{
	memset(t, 0, sizeof *t);
	// A raw stream has no header to stop after: its first block is at 0.
	if (windowBits < 0)
		t->header_done = 1;
}

// After every inflate call, whatever it returned: an inflater asked to
// stop at blocks sets bit 128 of data_type exactly when it stopped at a
// boundary (after the header, or after a block's end code), bit 64 while
// the block just read is the final one, and the low bits to the bits of
// the last byte taken that are not used yet.
void
qgz_track_step(qgz_track *t, const ::z_stream *zs, unsigned in_before)
{
	unsigned long pos;

	t->consumed += in_before - zs->avail_in;
	if (!(zs->data_type & 128))
		return;
	pos = (unsigned long)(8 * t->consumed - (unsigned)(zs->data_type & 7));
	if (!t->header_done) {
		t->header_done = 1;
		t->start_bit = pos;
		t->next_block = pos;
	} else if (zs->data_type & 64) {
		t->last_bit = t->next_block;
		t->stop_bit = pos;
	} else {
		t->next_block = pos;
	}
}

void
qgz_put_bits(qgz_zrec *s, const qgz_track *t)
{
	s->start_bit = t->start_bit;
	s->stop_bit = t->stop_bit;
	s->last_bit = t->last_bit;
}

void
qgz_sync_in(const qgz_zrec *s, ::z_stream *zs)
{
	zs->next_in = s->next_in;
	zs->avail_in = s->avail_in;
	zs->total_in = s->total_in;
	zs->next_out = s->next_out;
	zs->avail_out = s->avail_out;
	zs->total_out = s->total_out;
	zs->data_type = s->data_type;
}

void
qgz_sync_out(qgz_zrec *s, const ::z_stream *zs)
{
	s->next_in = zs->next_in;
	s->avail_in = zs->avail_in;
	s->total_in = zs->total_in;
	s->next_out = zs->next_out;
	s->avail_out = zs->avail_out;
	s->total_out = zs->total_out;
	s->msg = zs->msg;
	s->data_type = zs->data_type;
	s->adler = zs->adler;
}

int
qgz_check_init(qgz_zrec *s, const char *version, int stream_size)
{
	if (version == NULL || strcmp(version, QGZ_VERSION) != 0 ||
	    stream_size != (int)sizeof(qgz_zrec))
		return (Z_VERSION_ERROR);
	if (s == NULL)
		return (Z_STREAM_ERROR);
	s->state = NULL;
	s->msg = NULL;
	s->total_in = s->total_out = 0;
	s->start_bit = s->stop_bit = s->last_bit = 0;
	return (Z_OK);
}

struct z_internal_state *
qgz_state(qgz_zrec *s, int deflating)
{
	if (s == NULL || s->state == NULL || s->state->deflating != deflating)
		return (NULL);
	return (s->state);
}

// One inflate call that stops at blocks, with the tracker told.
int
qgz_inflate_step(::z_stream *zs, qgz_track *t, int flush)
{
	unsigned in = zs->avail_in;
	int r;

	r = inflate(zs, flush);
	qgz_track_step(t, zs, in);
	return (r);
}

// Inflates what deflate just wrote, to learn its blocks; the output goes.
void
qgz_shadow(struct z_internal_state *st, const unsigned char *p, unsigned len)
{
	::z_stream *sh = &st->shadow;
	int r;

	if (st->lost)
		return;
	sh->next_in = p;
	sh->avail_in = len;
	for (;;) {
		sh->next_out = st->scratch;
		sh->avail_out = QGZ_SCRATCH;
		r = qgz_inflate_step(sh, &st->trk, Z_BLOCK);
		if (r == Z_STREAM_END || r == Z_BUF_ERROR)
			break;
		if (r != Z_OK) {
			st->lost = 1;
			break;
		}
		// A full scratch may hide a block's end still in the bits.
		if (sh->avail_in == 0 && sh->avail_out != 0)
			break;
	}
}

} // namespace

extern "C" {

int
z_inflateInit2_(qgz_zrec *s, int windowBits, const char *version,
    int stream_size)
{
	struct z_internal_state *st;
	int r;

	r = qgz_check_init(s, version, stream_size);
	if (r != Z_OK)
		return (r);
	st = static_cast<struct z_internal_state *>(qgz_alloc(s, sizeof *st));
	if (st == NULL)
		return (Z_MEM_ERROR);
	st->zs.zalloc = s->zalloc;
	st->zs.zfree = s->zfree;
	st->zs.opaque = s->opaque;
	r = inflateInit2(&st->zs, windowBits);
	if (r != Z_OK) {
		s->msg = st->zs.msg;
		qgz_free(s, st);
		return (r);
	}
	qgz_track_init(&st->trk, windowBits);
	s->state = st;
	s->adler = st->zs.adler;
	return (Z_OK);
}

int
z_deflateInit2_(qgz_zrec *s, int level, int method, int windowBits,
    int memLevel, int strategy, const char *version, int stream_size)
{
	struct z_internal_state *st;
	int r, shadow_bits;

	r = qgz_check_init(s, version, stream_size);
	if (r != Z_OK)
		return (r);
	st = static_cast<struct z_internal_state *>(qgz_alloc(s, sizeof *st));
	if (st == NULL)
		return (Z_MEM_ERROR);
	st->deflating = 1;
	st->zs.zalloc = st->shadow.zalloc = s->zalloc;
	st->zs.zfree = st->shadow.zfree = s->zfree;
	st->zs.opaque = st->shadow.opaque = s->opaque;
	r = deflateInit2(&st->zs, level, method, windowBits, memLevel,
	    strategy);
	if (r != Z_OK) {
		s->msg = st->zs.msg;
		qgz_free(s, st);
		return (r);
	}
	// The largest window reads any window deflate may choose.
	shadow_bits = windowBits < 0 ? -15 : windowBits > 15 ? 31 : 15;
	st->scratch = static_cast<unsigned char *>(qgz_alloc(s, QGZ_SCRATCH));
	if (st->scratch == NULL ||
	    inflateInit2(&st->shadow, shadow_bits) != Z_OK) {
		(void)deflateEnd(&st->zs);
		qgz_free(s, st->scratch);
		qgz_free(s, st);
		return (Z_MEM_ERROR);
	}
	qgz_track_init(&st->trk, shadow_bits);
	s->state = st;
	s->adler = st->zs.adler;
	return (Z_OK);
}

int
z_inflate(qgz_zrec *s, int flush)
{
	struct z_internal_state *st = qgz_state(s, 0);
	::z_stream *zs;
	unsigned in, out;
	int r;

	if (st == NULL)
		return (Z_STREAM_ERROR);
	zs = &st->zs;
	qgz_sync_in(s, zs);
	in = zs->avail_in;
	out = zs->avail_out;
	if (flush == Z_BLOCK || flush == Z_TREES) {
		r = qgz_inflate_step(zs, &st->trk, flush);
	} else {
		// Block by block: inflate ends its step at each boundary,
		// where the tracker learns it, and goes on from there, also
		// with the output full, as far as zlib's own step would (an
		// end code and the trailer need no room).
		for (;;) {
			r = qgz_inflate_step(zs, &st->trk, Z_BLOCK);
			if (r != Z_OK || zs->avail_in == 0 ||
			    !(zs->data_type & 128))
				break;
		}
		if (r == Z_BUF_ERROR &&
		    (in != zs->avail_in || out != zs->avail_out))
			r = Z_OK;
		if (r == Z_OK && flush == Z_FINISH)
			r = Z_BUF_ERROR;
	}
	qgz_sync_out(s, zs);
	qgz_put_bits(s, &st->trk);
	return (r);
}

int
z_deflate(qgz_zrec *s, int flush)
{
	struct z_internal_state *st = qgz_state(s, 1);
	::z_stream *zs;
	unsigned char *o;
	int r;

	if (st == NULL)
		return (Z_STREAM_ERROR);
	zs = &st->zs;
	qgz_sync_in(s, zs);
	o = zs->next_out;
	r = deflate(zs, flush);
	if (o != NULL && zs->next_out != o)
		qgz_shadow(st, o, (unsigned)(zs->next_out - o));
	qgz_sync_out(s, zs);
	qgz_put_bits(s, &st->trk);
	return (r);
}

int
z_inflateEnd(qgz_zrec *s)
{
	struct z_internal_state *st = qgz_state(s, 0);
	int r;

	if (st == NULL)
		return (Z_STREAM_ERROR);
	r = inflateEnd(&st->zs);
	qgz_free(s, st);
	s->state = NULL;
	return (r);
}

int
z_deflateEnd(qgz_zrec *s)
{
	struct z_internal_state *st = qgz_state(s, 1);
	int r;

	if (st == NULL)
		return (Z_STREAM_ERROR);
	r = deflateEnd(&st->zs);
	s->msg = st->zs.msg;
	(void)inflateEnd(&st->shadow);
	qgz_free(s, st->scratch);
	qgz_free(s, st);
	s->state = NULL;
	return (r);
}

unsigned long
z_crc32(unsigned long crc, const unsigned char *buf, unsigned len)
{
	return (crc32(crc, buf, len));
}

unsigned long
z_crc32_combine(unsigned long crc1, unsigned long crc2, long len2)
{
	return (crc32_combine(crc1, crc2, len2));
}

} // extern "C"
