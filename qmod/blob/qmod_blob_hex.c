/* Hex: two digits a byte, high nibble first. Decoding takes either case,
 * and an odd number of digits reads as if a "0" led them. */
#include <errno.h>
#include <stdint.h>

#include "qas.h"

#include "qmod_blob.h"

/* Turns bytes into hex digits, and digits spread over several strands back into bytes. Encoding
   reads the digit tables, which the percent codec indexes too, and decoding looks up each
   character with blob_hexval. The _l functions give a buffer size that is enough for a given input
   length. Both directions return the count of bytes written, without adding a NUL, or -1 with
   errno set. */
const char blob_hexdigits[2][17] = {
	"0123456789abcdef", "0123456789ABCDEF"
};


int
blob_hexval(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return (c - '0');
	if (c >= 'a' && c <= 'f')
		return (c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return (c - 'A' + 10);
	return (-1);
}

size_t
hex_decode_l(size_t l)
{
	return ((l + 1) / 2);
}

size_t
hex_encode_l(size_t l)
{
	return (2 * l + 1);
}

ssize_t
hex_encode(enum encoding enc, enum case_e kase, char *buf, size_t buflen,
    const char *inbuf, size_t inlength)
{
	const unsigned char *in = (const unsigned char *)inbuf;
	const char *alpha = blob_hexdigits[kase == UPPER];
	char *p = buf;
	size_t u;

	QCHECK(enc == HEX);
	if (in == NULL || inlength == 0)
		return (0);
	if (buflen < hex_encode_l(inlength)) {
		errno = ENOMEM;
		return (-1);
	}
	for (u = 0; u < inlength; u++) {
		*p++ = alpha[in[u] >> 4];
		*p++ = alpha[in[u] & 0x0f];
	}
	return (p - buf);
}

/* Every character must be a digit, even those beyond the length limit. */
ssize_t
hex_decode(enum encoding dec, char *buf, size_t buflen, ssize_t inlen,
    QCL_STRANDS strings)
{
	const unsigned char *s;
	size_t len = 0, used = 0;
	char *p = buf;
	int hi = -1, v, i;

	QCHECK(dec == HEX);
	QCHECK_NN(strings);
	/* This pass checks and counts before anything is written, so a bad digit or a short buffer
	   leaves buf untouched. */
	for (i = 0; i < strings->n; i++) {
		s = (const unsigned char *)strings->p[i];
		if (s == NULL)
			continue;
		for (; *s != '\0'; s++, len++)
			if (blob_hexval(*s) < 0) {
				errno = EINVAL;
				return (-1);
			}
	}
	if (inlen >= 0 && (size_t)inlen < len)
		len = (size_t)inlen;
	if (len == 0)
		return (0);
	if (buflen < (len + 1) / 2) {
		errno = ENOMEM;
		return (-1);
	}
	/* A zero high nibble fills in for the missing digit: "abc" gives 0x0a, 0xbc. hi outlives a
	   strand, so a pair may be split between two. */
	if (len & 1)
		hi = 0;
	for (i = 0; used < len && i < strings->n; i++) {
		s = (const unsigned char *)strings->p[i];
		if (s == NULL)
			continue;
		for (; *s != '\0' && used < len; s++, used++) {
			v = blob_hexval(*s);
			if (hi < 0) {
				hi = v;
				continue;
			}
			*p++ = (char)((hi << 4) | v);
			hi = -1;
		}
	}
	return (p - buf);
}
