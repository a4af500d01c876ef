/* The blob module's encodings: one row of four operations per encoding,
 * shared by the language functions and the blob object. */
#ifndef QMOD_BLOB_H
#define QMOD_BLOB_H

#include <stddef.h>
#include <sys/types.h>

#include "qrt.h"

enum encoding {
	_INVALID = 0,
	BASE64 = 1,
	BASE64URL = 2,
	BASE64URLNOPAD = 3,
	BASE64CF = 4,
	HEX = 5,
	IDENTITY = 6,
	URL = 7,
	__MAX_ENCODING = 8
};

enum case_e {
	LOWER = 0,
	UPPER = 1,
	DEFAULT = 2
};

/* Blobs this module makes carry this type. */
#define QMOD_BLOB_TYPE		0xfade4faaU

/* Largest number of bytes a text of that length decodes to, and the room
 * the encoded text of that many bytes needs with its NUL. */
typedef size_t blob_len_f(size_t);

/* Decodes the non-empty pieces into buf, consuming at most inlen input
 * characters (-1: all). Bytes written, or -1 with errno EINVAL (illegal
 * input) or ENOMEM (buflen too small). */
typedef ssize_t blob_decode_f(enum encoding dec, char *buf, size_t buflen,
    ssize_t inlen, QCL_STRANDS strings);

/* Encodes inlen bytes into buf without the NUL, leaving room for it.
 * Characters written, 0 for no bytes, or -1 when buflen is too small. */
typedef ssize_t blob_encode_f(enum encoding enc, enum case_e kase, char *buf,
    size_t buflen, const char *in, size_t inlen);

struct qmod_blob_fptr {
	blob_len_f	*decode_l;
	blob_decode_f	*decode;
	blob_len_f	*encode_l;
	blob_encode_f	*encode;
};

blob_len_f base64_decode_l, base64_encode_l, base64nopad_encode_l;
blob_decode_f base64_decode;
blob_encode_f base64_encode;

blob_len_f hex_decode_l, hex_encode_l;
blob_decode_f hex_decode;
blob_encode_f hex_encode;

blob_len_f url_decode_l, url_encode_l;
blob_decode_f url_decode;
blob_encode_f url_encode;

blob_len_f id_decode_l, id_encode_l;
blob_decode_f id_decode;
blob_encode_f id_encode;

/* The digits of HEX and URL: [0] lower case, [1] upper case. */
extern const char blob_hexdigits[2][17];

/* The value of a hex digit, -1 for any other byte. */
int blob_hexval(unsigned char c);

#endif /* QMOD_BLOB_H */
