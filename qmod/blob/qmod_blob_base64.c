/* The four base64 variants: the standard alphabet, the URL-safe one with
 * and without padding, and the cookie-friendly one with "-~" and "_". */
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"

#include "qmod_blob.h"

/* Both marks lie above the digit values 0 to 63 and stay positive where char is signed. */
#define B64_ILL		127
#define B64_PAD		126

struct b64_alphabet {
	const char	*b64;
	/* Maps an input byte to its value or a mark; valid only after b64_init(). */
	char		i64[256];
	/* 0 means no padding; no byte then maps to B64_PAD, so "=" is illegal in BASE64URLNOPAD. */
	char		padding;
};

static struct b64_alphabet b64_alphabet[__MAX_ENCODING] = {
	[BASE64] = { .b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
	    "abcdefghijklmnopqrstuvwxyz0123456789+/", .padding = '=' },
	[BASE64URL] = { .b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
	    "abcdefghijklmnopqrstuvwxyz0123456789-_", .padding = '=' },
	[BASE64URLNOPAD] = { .b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
	    "abcdefghijklmnopqrstuvwxyz0123456789-_", .padding = 0 },
	[BASE64CF] = { .b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
	    "abcdefghijklmnopqrstuvwxyz0123456789-~", .padding = '_' },
};

/* The reverse tables, made once when the module is loaded. */
__attribute__((__constructor__))
static void
b64_init(void)
{
	struct b64_alphabet *a;
	int e, i;

	/* Relies on the four base64 encodings being consecutive in the enum. */
	for (e = BASE64; e <= BASE64CF; e++) {
		a = &b64_alphabet[e];
		memset(a->i64, B64_ILL, sizeof a->i64);
		for (i = 0; i < 64; i++)
			a->i64[(unsigned char)a->b64[i]] = (char)i;
		if (a->padding)
			a->i64[(unsigned char)a->padding] = B64_PAD;
	}
}

/* An upper bound: "aGk=" gives 3 though it holds 2 bytes. */
size_t
base64_decode_l(size_t l)
{
	return ((l * 3) / 4);
}

/* Rounds up to whole groups of four plus the NUL: 1 to 3 bytes need 5, 4 bytes need 9. */
size_t
base64_encode_l(size_t l)
{
	return ((((l * 4) / 3 + 3) & ~(size_t)3) + 1);
}

/* The 4 covers both the rounded-down division and the NUL: one byte gives 5, for two characters
   and a NUL. */
size_t
base64nopad_encode_l(size_t l)
{
	return ((l * 4) / 3 + 4);
}

ssize_t
base64_encode(enum encoding enc, enum case_e kase, char *buf, size_t buflen,
    const char *inbuf, size_t inlength)
{
	const struct b64_alphabet *alpha;
	const unsigned char *in = (const unsigned char *)inbuf;
	char *p = buf;
	size_t need;

	(void)kase;
	QCHECK(enc >= BASE64 && enc <= BASE64CF);
	alpha = &b64_alphabet[enc];
	if (in == NULL || inlength == 0)
		return (0);
	/* Checked once for the whole output, so the writes below need no bounds test. */
	need = enc == BASE64URLNOPAD ? base64nopad_encode_l(inlength) :
	    base64_encode_l(inlength);
	if (buflen < need) {
		errno = ENOMEM;
		return (-1);
	}
	for (; inlength >= 3; inlength -= 3, in += 3) {
		*p++ = alpha->b64[in[0] >> 2];
		*p++ = alpha->b64[((in[0] & 3) << 4) | (in[1] >> 4)];
		*p++ = alpha->b64[((in[1] & 15) << 2) | (in[2] >> 6)];
		*p++ = alpha->b64[in[2] & 63];
	}
	/* Leftover bits are filled with zeros: "A" (65) gives 16 and 16, "QQ", then "==" if the
	   variant pads. */
	if (inlength == 1) {
		*p++ = alpha->b64[in[0] >> 2];
		*p++ = alpha->b64[(in[0] & 3) << 4];
		if (alpha->padding) {
			*p++ = alpha->padding;
			*p++ = alpha->padding;
		}
	} else if (inlength == 2) {
		*p++ = alpha->b64[in[0] >> 2];
		*p++ = alpha->b64[((in[0] & 3) << 4) | (in[1] >> 4)];
		*p++ = alpha->b64[(in[1] & 15) << 2];
		if (alpha->padding)
			*p++ = alpha->padding;
	}
	return (p - buf);
}

static int
b64_put(char **pp, const char *end, unsigned char c)
{
	if (*pp >= end) {
		errno = ENOMEM;
		return (-1);
	}
	*(*pp)++ = (char)c;
	return (0);
}

/* A quantum closed by padding ends the input: nothing may follow it, and
 * no other character may follow a padding character, in the same piece or
 * a later one. */
ssize_t
base64_decode(enum encoding dec, char *buf, size_t buflen, ssize_t inlen,
    QCL_STRANDS strings)
{
	const struct b64_alphabet *alpha;
	const unsigned char *s;
	const char *end = buf + buflen;
	char *p = buf;
	uint32_t u = 0;
	/* n counts the characters of the current quantum, padding included, and term the padding
	   alone. Both, like u, carry over between pieces, so "QU" and "JD" decode as "QUJD". */
	unsigned n = 0, term = 0;
	size_t left;
	int c, i;

	QCHECK(dec >= BASE64 && dec <= BASE64CF);
	QCHECK_NN(strings);
	alpha = &b64_alphabet[dec];
	if (inlen == 0)
		return (0);
	left = inlen < 0 ? SIZE_MAX : (size_t)inlen;

	for (i = 0; left > 0 && i < strings->n; i++) {
		s = (const unsigned char *)strings->p[i];
		if (s == NULL || *s == '\0')
			continue;
		if (term)
			goto illegal;
		for (; *s != '\0' && left > 0; s++, left--) {
			c = alpha->i64[*s];
			/* A quantum of four data characters resets n, so n is 4 only after one closed by
			   padding. */
			if (c == B64_ILL || n == 4)
				goto illegal;
			/* Padding shifts in zeros too, which leaves the tail below only absent characters to
			   make up for. */
			u <<= 6;
			n++;
			if (c == B64_PAD) {
				term++;
				continue;
			}
			if (term)
				goto illegal;
			u |= (uint32_t)c;
			if (n < 4)
				continue;
			if (b64_put(&p, end, (u >> 16) & 0xff) ||
			    b64_put(&p, end, (u >> 8) & 0xff) ||
			    b64_put(&p, end, u & 0xff))
				return (-1);
			n = 0;
			u = 0;
		}
	}
	if (n == 0)
		return (p - buf);
	/* A single data character holds 6 bits, too few for a byte. */
	if (n - term < 2)
		goto illegal;
	/* Aligns an unpadded tail: "QQ" gives 1040, shifted by 12, whose top byte is 65. "QQ=="
	   arrives already aligned. */
	u <<= 6 * (4 - n);
	if (b64_put(&p, end, (u >> 16) & 0xff))
		return (-1);
	/* Only three data characters carry a second byte. */
	if (n - term == 3 && b64_put(&p, end, (u >> 8) & 0xff))
		return (-1);
	return (p - buf);

illegal:
	errno = EINVAL;
	return (-1);
}
