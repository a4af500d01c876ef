/*
 * Code: lib/libqgz/qgz_z.cc
 *
 * The gzip layer: deflate, inflate and CRC-32 with the calls and values of
 * zlib, every name prefixed z_, and a stream record that also says where
 * the deflate blocks of the member read or written lie. */
#ifndef QGZ_Z_H
#define QGZ_Z_H

#ifdef __cplusplus
extern "C" {
#endif

/* What init checks: the record's size and this version text. */
#define Z_LAYER_VERSION		"1.3"

#define Z_NO_FLUSH		0
#define Z_PARTIAL_FLUSH		1
#define Z_SYNC_FLUSH		2
#define Z_FULL_FLUSH		3
#define Z_FINISH		4
#define Z_BLOCK			5
#define Z_TREES			6

#define Z_OK			0
#define Z_STREAM_END		1
#define Z_NEED_DICT		2
#define Z_ERRNO			(-1)
#define Z_STREAM_ERROR		(-2)
#define Z_DATA_ERROR		(-3)
#define Z_MEM_ERROR		(-4)
#define Z_BUF_ERROR		(-5)
#define Z_VERSION_ERROR		(-6)

#define Z_NO_COMPRESSION	0
#define Z_BEST_SPEED		1
#define Z_BEST_COMPRESSION	9
#define Z_DEFAULT_COMPRESSION	(-1)

#define Z_FILTERED		1
#define Z_HUFFMAN_ONLY		2
#define Z_RLE			3
#define Z_FIXED			4
#define Z_DEFAULT_STRATEGY	0

#define Z_BINARY		0
#define Z_TEXT			1
#define Z_UNKNOWN		2

#define Z_DEFLATED		8
#define Z_NULL			0

typedef void *(*z_alloc_func)(void *opaque, unsigned items, unsigned size);
typedef void (*z_free_func)(void *opaque, void *address);

struct z_internal_state;

/* zlib's record, field for field, then the three bit offsets, counted
 * from the member's first byte: the first deflate block, the end of the
 * deflate data (the trailer starts at the next byte boundary) and the
 * final block's first bit. 0 until known. */
typedef struct z_stream_s {
	const unsigned char	*next_in;
	unsigned		avail_in;
	unsigned long		total_in;
	unsigned char		*next_out;
	unsigned		avail_out;
	unsigned long		total_out;
	const char		*msg;
	struct z_internal_state	*state;
	z_alloc_func		zalloc;
	z_free_func		zfree;
	void			*opaque;
	int			data_type;
	unsigned long		adler;
	unsigned long		reserved;
	unsigned long		start_bit;
	unsigned long		stop_bit;
	unsigned long		last_bit;
} z_stream;

typedef z_stream *z_streamp;

#if defined(__cplusplus)
static_assert(sizeof(z_stream) == 136, "z_stream is 136 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(z_stream) == 136, "z_stream is 136 bytes");
#else
typedef char z_stream_is_136_bytes[sizeof(z_stream) == 136 ? 1 : -1];
#endif

/* Accepts a zeroed record (zalloc, zfree, opaque may be set), zlib's
 * window bits (31: one gzip member), Z_LAYER_VERSION and the record's
 * size; Z_OK, Z_VERSION_ERROR for another version or size, else zlib's
 * error. */
int z_inflateInit2_(z_streamp strm, int windowBits, const char *version,
    int stream_size);
/* As zlib's deflateInit2_, with the same checks as z_inflateInit2_. */
int z_deflateInit2_(z_streamp strm, int level, int method, int windowBits,
    int memLevel, int strategy, const char *version, int stream_size);

#define z_inflateInit2(strm, windowBits) \
	z_inflateInit2_((strm), (windowBits), Z_LAYER_VERSION, \
	    (int)sizeof(z_stream))
#define z_deflateInit2(strm, level, method, windowBits, memLevel, strategy) \
	z_deflateInit2_((strm), (level), (method), (windowBits), \
	    (memLevel), (strategy), Z_LAYER_VERSION, (int)sizeof(z_stream))

/* Accepts an initialised record and a flush value; Z_OK after progress,
 * Z_STREAM_END once the member ended (also on later calls), Z_BUF_ERROR
 * without progress, else an error described by msg (which may be null).
 * Windows, totals and the three offsets move on. */
int z_inflate(z_streamp strm, int flush);
/* Accepts an initialised record and a flush value (Z_NO_FLUSH,
 * Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_FINISH, ...); writes exactly the bytes
 * zlib writes for the same calls. Results as zlib's deflate. */
int z_deflate(z_streamp strm, int flush);
/* Accepts an initialised record; frees its state. Z_OK, or zlib's error. */
int z_inflateEnd(z_streamp strm);
int z_deflateEnd(z_streamp strm);

/* CRC-32 of gzip over len more bytes; crc 0 with no bytes gives the
 * initial value. */
unsigned long z_crc32(unsigned long crc, const unsigned char *buf,
    unsigned len);
/* The CRC-32 of two parts in sequence from theirs and the second's
 * length. */
unsigned long z_crc32_combine(unsigned long crc1, unsigned long crc2,
    long len2);

#ifdef __cplusplus
}
#endif

#endif /* QGZ_Z_H */
