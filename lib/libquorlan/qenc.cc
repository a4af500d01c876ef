// Base64 (RFC 4648 section 4) into and out of string buffers; the decoder is
// strict, so every accepted text is the one canonical encoding of its bytes.
#include <array>
#include <cstdint>
#include <cstring>

#include "qas.h"
#include "qenc.h"
#include "qsb.h"

// Turns bytes into base64 text and back, appending the result to a caller's string buffer. The
// decoding table is derived from this alphabet at compile time, so both directions follow one
// definition. The encoder takes three bytes at a time and pads the rest; the decoder works
// character by character, carrying unused bits over to the next one.
static constexpr char base64_enc[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#define QENC_INVALID	64

static constexpr std::array<unsigned char, 256>
make_dec()
{
	std::array<unsigned char, 256> t{};

	for (auto &v : t)
		v = QENC_INVALID;
	for (unsigned i = 0; i < 64; i++)
		t[(unsigned char)base64_enc[i]] = (unsigned char)i;
	// Padding must pass the decoder's invalid-character test, which runs before '=' is handled.
	t['='] = 0;
	return (t);
}

static constexpr std::array<unsigned char, 256> base64_dec = make_dec();

static_assert(sizeof base64_enc == 65);

void
QENC_Encode_Base64(struct qsb *sb, const void *src, size_t len)
{
	const unsigned char *p;
	char out[4];
	uint32_t v;

	QCHECK_NN(sb);
	QCHECK_NN(src);
	p = static_cast<const unsigned char *>(src);
	for (; len >= 3; len -= 3, p += 3) {
		v = ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
		out[0] = base64_enc[(v >> 18) & 0x3f];
		out[1] = base64_enc[(v >> 12) & 0x3f];
		out[2] = base64_enc[(v >> 6) & 0x3f];
		out[3] = base64_enc[v & 0x3f];
		if (QSB_bcat(sb, out, 4))
			return;
	}
	if (len == 0)
		return;
	// One or two bytes remain, and the missing low bits stay zero: "Ma" becomes "TWE=".
	v = (uint32_t)p[0] << 16;
	if (len == 2)
		v |= (uint32_t)p[1] << 8;
	out[0] = base64_enc[(v >> 18) & 0x3f];
	out[1] = base64_enc[(v >> 12) & 0x3f];
	out[2] = (len == 2) ? base64_enc[(v >> 6) & 0x3f] : '=';
	out[3] = '=';
	(void)QSB_bcat(sb, out, 4);
}

// Returns NULL on success, else a pointer to where the text goes wrong, or e if it ends inside a
// group of four. Bytes decoded before the error stay in sb.
const char *
QENC_Decode_Base64(struct qsb *sb, const char *b, const char *e)
{
	const char *p;
	unsigned n = 0, pad = 0, carry = 0, d;
	unsigned char c;

	QCHECK_NN(sb);
	QCHECK_NN(b);
	if (e == NULL)
		e = b + strlen(b);
	QCHECK(e >= b);

	for (p = b; p < e; p++) {
		d = base64_dec[(unsigned char)*p];
		if (d == QENC_INVALID)
			return (p);
		if (*p == '=') {
			if (n < 2)
				return (p);
			// Bits left over would be silently lost: not canonical.
			if (carry != 0)
				return (p - 1);
			pad++;
			if (++n == 4)
				n = 0;
			continue;
		}
		if (pad > 0)
			return (p - 1);
		// For "TWFu" the values 19, 22, 5, 46 give (19 << 2) | 1 = 77, then (6 << 4) | 1 = 97,
		// then (1 << 6) | 46 = 110: "Man".
		switch (n) {
		case 0:
			carry = d;
			n = 1;
			continue;
		case 1:
			c = (unsigned char)((carry << 2) | (d >> 4));
			carry = d & 0xf;
			break;
		case 2:
			c = (unsigned char)((carry << 4) | (d >> 2));
			carry = d & 0x3;
			break;
		default:
			c = (unsigned char)((carry << 6) | d);
			carry = 0;
			break;
		}
		(void)QSB_bcat(sb, &c, 1);
		if (++n == 4)
			n = 0;
	}
	if (n != 0)
		return (e);
	return (NULL);
}
