/* Identity: the bytes as they are. */
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"

#include "qmod_blob.h"

/* Copies bytes unchanged in both directions, with decoding joining the strands end to end. The
   lengths returned exclude a NUL, which neither direction writes, though encoding demands room for
   one. */
size_t
id_decode_l(size_t l)
{
	return (l);
}

size_t
id_encode_l(size_t l)
{
	return (l + 1);
}

ssize_t
id_encode(enum encoding enc, enum case_e kase, char *buf, size_t buflen,
    const char *in, size_t inlength)
{
	(void)kase;
	QCHECK(enc == IDENTITY);
	if (in == NULL || inlength == 0)
		return (0);
	if (buflen < inlength + 1) {
		errno = ENOMEM;
		return (-1);
	}
	memcpy(buf, in, inlength);
	return ((ssize_t)inlength);
}

ssize_t
id_decode(enum encoding dec, char *buf, size_t buflen, ssize_t inlen,
    QCL_STRANDS strings)
{
	size_t left, len, room = buflen;
	char *p = buf;
	int i;

	QCHECK(dec == IDENTITY);
	QCHECK_NN(strings);
	left = inlen < 0 ? SIZE_MAX : (size_t)inlen;
	for (i = 0; left > 0 && i < strings->n; i++) {
		if (strings->p[i] == NULL)
			continue;
		len = strlen(strings->p[i]);
		/* inlen limits the joined input, not each strand: with 5, "abc" and "def" give "abcde". */
		if (len > left)
			len = left;
		/* Strands copied before this failure stay in buf. */
		if (len > room) {
			errno = ENOMEM;
			return (-1);
		}
		memcpy(p, strings->p[i], len);
		p += len;
		room -= len;
		left -= len;
	}
	return (p - buf);
}
