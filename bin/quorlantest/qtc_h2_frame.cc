// Frames of the test driver's HTTP/2 emulation: headers, names and the
// checks a received payload passes before the emulation acts on it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qtc_h2_frame.h"

// Writes and reads the fixed frame header and takes a received payload apart by frame type. A
// reader fills size, type, flags and stream with h2_frame_read_head, stores the payload bytes in
// the same struct and then calls h2_frame_parse, which compares the two lengths before it indexes
// the payload. Types that carry a fragment go on to frame_fragment, which leaves an offset and a
// length into the payload and copies nothing. A failure comes back as text held in the caller's
// err string; a null return means the frame passed.
const char *
h2_type_name(unsigned type)
{
	switch (type) {
#define H2_T(n, N, w) case n: return (#N);
	H2_FRAME_TYPES(H2_T)
#undef H2_T
	default: return ("UNKNOWN");
	}
}

const char *
h2_error_name(uint32_t err)
{
	switch (err) {
#define H2_E(n, N) case n: return (#N);
	H2_ERRORS(H2_E)
#undef H2_E
	default: return (nullptr);
	}
}

// Names are matched first and in exact case, then the text is read as a number in C notation, so
// CANCEL, 8 and 0x8 all give 8. The result is wider than a code, so -1 cannot be mistaken for
// 0xffffffff. Empty text and a leading minus are refused before strtoull, which would turn them
// into 0 or a wrapped value.
int64_t
h2_error_parse(const char *text)
{
	unsigned long long v;
	char *e;

#define H2_E(n, N) if (!strcmp(text, #N)) return (n);
	H2_ERRORS(H2_E)
#undef H2_E
	if (*text == '\0' || *text == '-')
		return (-1);
	v = strtoull(text, &e, 0);
	if (*e != '\0' || v > UINT32_MAX)
		return (-1);
	return ((int64_t)v);
}

static uint32_t
be32(const uint8_t *p)
{
	// Without the casts, a byte of 0x80 or more shifted by 24 as an int would reach the sign bit.
	return ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
	    (uint32_t)p[2] << 8 | p[3]);
}

void
h2_frame_head(uint8_t *out, uint32_t len, unsigned type, unsigned flags,
    uint32_t stream)
{
	// The length has 24 bits, high byte first, so 16384 goes out as 00 40 00 and higher bits of
	// len are dropped.
	out[0] = (uint8_t)(len >> 16);
	out[1] = (uint8_t)(len >> 8);
	out[2] = (uint8_t)len;
	out[3] = (uint8_t)type;
	out[4] = (uint8_t)flags;
	out[5] = (uint8_t)(stream >> 24 & 0x7f);
	out[6] = (uint8_t)(stream >> 16);
	out[7] = (uint8_t)(stream >> 8);
	out[8] = (uint8_t)stream;
}

void
h2_frame_read_head(const uint8_t *in, struct h2_frame *f)
{
	f->size = (uint32_t)in[0] << 16 | (uint32_t)in[1] << 8 | in[2];
	f->type = in[3];
	f->flags = in[4];
	f->stream = be32(in + 5) & 0x7fffffff;
}

static const char *
bad(std::string &err, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

static const char *
bad(std::string &err, const char *fmt, ...)
{
	char buf[160];
	va_list ap;

	va_start(ap, fmt);
	(void)vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	// The returned pointer is err's own buffer and lasts until err is changed or destroyed. Text
	// past 159 characters has been cut by vsnprintf.
	err = buf;
	return (err.c_str());
}

// Padding and priority fields ahead of the fragment, then the padding at
// its end.
static const char *
frame_fragment(struct h2_frame *f, std::string &err, int prio, int promise)
{
	// A 20-byte HEADERS payload with both flags and a pad length of 4 moves off to 1 and then to
	// 6, so need is 10 and the fragment is the 10 bytes from offset 6.
	const uint8_t *p = (const uint8_t *)f->payload.data();
	size_t off = 0, need;

	f->padlen = 0;
	if (f->flags & H2_F_PADDED) {
		if (f->size < 1)
			return (bad(err, "%s frame PADDED without a pad length",
			    h2_type_name(f->type)));
		f->padlen = p[0];
		off = 1;
	}
	if (prio) {
		if (f->size < off + 5)
			return (bad(err, "%s frame with PRIORITY too short "
			    "(%u bytes)", h2_type_name(f->type), f->size));
		f->has_prio = 1;
		f->ex = p[off] >> 7;
		f->dep = be32(p + off) & 0x7fffffff;
		// The byte holds 0 to 255 and stands for a weight of 1 to 256.
		f->weight = (unsigned)p[off + 4] + 1;
		off += 5;
	}
	if (promise) {
		if (f->size < off + 4)
			return (bad(err, "PUSH_PROMISE frame too short (%u "
			    "bytes)", f->size));
		f->promised = be32(p + off) & 0x7fffffff;
		off += 4;
	}
	need = off + f->padlen;
	// Equality is allowed and leaves an empty fragment. The test also keeps the subtraction for
	// body_len from wrapping.
	if (need > f->size)
		return (bad(err, "%s frame with %u bytes of padding in a "
		    "payload of %u bytes", h2_type_name(f->type), f->padlen,
		    f->size));
	f->body_off = off;
	f->body_len = f->size - need;
	return (nullptr);
}

const char *
h2_frame_parse(struct h2_frame *f, std::string &err)
{
	const uint8_t *p = (const uint8_t *)f->payload.data();
	const char *name = h2_type_name(f->type);
	uint32_t id, v;

	// The checks below test f->size alone, so the payload has to hold exactly that many bytes.
	if (f->payload.size() != f->size)
		return (bad(err, "%s frame of %u bytes carries %zu", name,
		    f->size, f->payload.size()));
	switch (f->type) {
	case H2_T_DATA:
	case H2_T_HEADERS:
	case H2_T_PUSH_PROMISE:
		if (f->stream == 0)
			return (bad(err, "%s frame on stream 0", name));
		return (frame_fragment(f, err,
		    f->type == H2_T_HEADERS && (f->flags & H2_F_PRIORITY),
		    f->type == H2_T_PUSH_PROMISE));
	case H2_T_CONTINUATION:
		if (f->stream == 0)
			return (bad(err, "%s frame on stream 0", name));
		f->body_off = 0;
		f->body_len = f->size;
		return (nullptr);
	case H2_T_PRIORITY:
		if (f->stream == 0)
			return (bad(err, "%s frame on stream 0", name));
		if (f->size != 5)
			return (bad(err, "PRIORITY frame of %u bytes, not 5",
			    f->size));
		f->has_prio = 1;
		f->ex = p[0] >> 7;
		f->dep = be32(p) & 0x7fffffff;
		f->weight = (unsigned)p[4] + 1;
		return (nullptr);
	case H2_T_RST_STREAM:
		if (f->stream == 0)
			return (bad(err, "%s frame on stream 0", name));
		if (f->size != 4)
			return (bad(err, "RST_STREAM frame of %u bytes, not 4",
			    f->size));
		f->err = be32(p);
		return (nullptr);
	case H2_T_SETTINGS:
		if (f->stream != 0)
			return (bad(err, "SETTINGS frame on stream %u",
			    f->stream));
		if ((f->flags & H2_F_ACK) && f->size != 0)
			return (bad(err, "SETTINGS ACK frame of %u bytes",
			    f->size));
		if (f->size % 6)
			return (bad(err, "SETTINGS frame of %u bytes, not a "
			    "multiple of 6", f->size));
		// A setting that appears twice keeps its later value. Settings read before a bad one stay
		// in f even though the call fails.
		for (uint32_t o = 0; o < f->size; o += 6) {
			id = (uint32_t)p[o] << 8 | p[o + 1];
			v = be32(p + o + 2);
			// Unknown settings are ignored, as a peer must.
			if (id == 0 || id >= H2_NSETTINGS)
				continue;
			if (id == 0x2 && v > 1)
				return (bad(err, "SETTINGS_ENABLE_PUSH of %u",
				    v));
			if (id == 0x4 && v > 0x7fffffff)
				return (bad(err, "SETTINGS_INITIAL_WINDOW_SIZE "
				    "of %u", v));
			if (id == 0x5 && (v < 16384 || v > 16777215))
				return (bad(err, "SETTINGS_MAX_FRAME_SIZE of %u",
				    v));
			f->set[id] = v;
			f->has_set[id] = 1;
		}
		return (nullptr);
	case H2_T_PING:
		if (f->stream != 0)
			return (bad(err, "PING frame on stream %u", f->stream));
		if (f->size != 8)
			return (bad(err, "PING frame of %u bytes, not 8",
			    f->size));
		return (nullptr);
	case H2_T_GOAWAY:
		if (f->stream != 0)
			return (bad(err, "GOAWAY frame on stream %u",
			    f->stream));
		if (f->size < 8)
			return (bad(err, "GOAWAY frame of %u bytes, below 8",
			    f->size));
		f->laststream = be32(p) & 0x7fffffff;
		f->err = be32(p + 4);
		f->body_off = 8;
		// Whatever follows the two fixed words is left as the body, which may be empty.
		f->body_len = f->size - 8;
		return (nullptr);
	case H2_T_WINDOW_UPDATE:
		if (f->size != 4)
			return (bad(err, "WINDOW_UPDATE frame of %u bytes, not "
			    "4", f->size));
		f->incr = be32(p) & 0x7fffffff;
		if (f->incr == 0)
			return (bad(err, "WINDOW_UPDATE of 0 on stream %u",
			    f->stream));
		return (nullptr);
	default:
		// Unknown types are taken whole, for rxframe.
		return (nullptr);
	}
}
