/* Percent-encoding: the unreserved bytes as they are, every other byte as
 * "%" and two hex digits. Decoding leaves "+" alone. */
#include <errno.h>
#include <stdint.h>

#include "qas.h"

#include "qmod_blob.h"


/* Writes percent-escapes and reads them back. Encoding sorts bytes with url_unreserved and takes
   its digits from blob_hexdigits; decoding is a three-state machine that gets digit values from
   blob_hexval. Both check the space left before they write, so a failed call may leave partial
   output in buf. Neither writes a NUL. */
static int
url_unreserved(unsigned char c)
{
	return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	    (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
	    c == '~');
}

size_t
url_decode_l(size_t l)
{
	return (l);
}

/* In the worst case each byte becomes three, plus one for a NUL. */
size_t
url_encode_l(size_t l)
{
	return (3 * l + 1);
}

/* Keeps a byte free for the caller's NUL. */
ssize_t
url_encode(enum encoding enc, enum case_e kase, char *buf, size_t buflen,
    const char *inbuf, size_t inlength)
{
	const unsigned char *in = (const unsigned char *)inbuf;
	const char *alpha = blob_hexdigits[kase == UPPER];
	char *p = buf;
	const char *end;
	size_t u;

	QCHECK(enc == URL);
	if (in == NULL || inlength == 0)
		return (0);
	if (buflen == 0) {
		errno = ENOMEM;
		return (-1);
	}
	end = buf + buflen - 1;
	for (u = 0; u < inlength; u++) {
		if (url_unreserved(in[u])) {
			if (end - p < 1)
				goto nomem;
			*p++ = (char)in[u];
			continue;
		}
		/* An escape goes in whole or not at all: with buflen 4, one space fits as "%20" and end -
		   p is then 0. */
		if (end - p < 3)
			goto nomem;
		*p++ = '%';
		*p++ = alpha[in[u] >> 4];
		*p++ = alpha[in[u] & 0x0f];
	}
	return (p - buf);

nomem:
	errno = ENOMEM;
	return (-1);
}

enum url_state {
	NORMAL,
	PERCENT,
	FIRSTNIB
};

ssize_t
url_decode(enum encoding dec, char *buf, size_t buflen, ssize_t inlen,
    QCL_STRANDS strings)
{
	/* The state outlives a strand, so "%4" followed by "1" decodes to "A". */
	enum url_state state = NORMAL;
	const unsigned char *s;
	const char *end = buf + buflen;
	char *p = buf;
	size_t left;
	int hi = 0, v, i;

	QCHECK(dec == URL);
	QCHECK_NN(strings);
	if (inlen == 0)
		return (0);
	left = inlen < 0 ? SIZE_MAX : (size_t)inlen;
	for (i = 0; left > 0 && i < strings->n; i++) {
		s = (const unsigned char *)strings->p[i];
		if (s == NULL)
			continue;
		for (; *s != '\0' && left > 0; s++, left--) {
			switch (state) {
			case NORMAL:
				if (*s == '%') {
					state = PERCENT;
					continue;
				}
				if (p >= end)
					goto nomem;
				*p++ = (char)*s;
				break;
			case PERCENT:
				hi = blob_hexval(*s);
				if (hi < 0)
					goto illegal;
				state = FIRSTNIB;
				break;
			case FIRSTNIB:
				v = blob_hexval(*s);
				if (v < 0)
					goto illegal;
				if (p >= end)
					goto nomem;
				*p++ = (char)((hi << 4) | v);
				state = NORMAL;
				break;
			}
		}
	}
	/* Input that stops inside an escape is an error, also when inlen cuts it: "%41" with inlen 2
	   ends in FIRSTNIB. */
	if (state != NORMAL)
		goto illegal;
	return (p - buf);

illegal:
	errno = EINVAL;
	return (-1);
nomem:
	errno = ENOMEM;
	return (-1);
}
