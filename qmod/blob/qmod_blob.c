/* The blob module: blobs decoded from text and encoded to text, compared,
 * measured and cut, and blob objects that decode their text once, when
 * the program loads, and keep every encoded form they are asked for.
 *
 * Results of the functions live on the task's workspace; decoding writes
 * straight into one reservation, so decoded bytes are never copied. */
#define _GNU_SOURCE

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qws.h"

#include "qmod_blob.h"
#include "qmod_blob_if.h"

/* Rows are indexed by enum encoding. A call goes from parse_encoding() to its row, where the
   length functions size buffers and the other two do the work, taking the encoding again because
   the base64 rows share their code. The pointers are called without a NULL check, so a new
   encoding needs a full row as well as a branch in parse_encoding(). */
static const struct qmod_blob_fptr func[__MAX_ENCODING] = {
	[_INVALID] = { NULL, NULL, NULL, NULL },
	[BASE64] = { base64_decode_l, base64_decode, base64_encode_l,
	    base64_encode },
	[BASE64URL] = { base64_decode_l, base64_decode, base64_encode_l,
	    base64_encode },
	[BASE64URLNOPAD] = { base64_decode_l, base64_decode,
	    base64nopad_encode_l, base64_encode },
	[BASE64CF] = { base64_decode_l, base64_decode, base64_encode_l,
	    base64_encode },
	[HEX] = { hex_decode_l, hex_decode, hex_encode_l, hex_encode },
	[IDENTITY] = { id_decode_l, id_decode, id_encode_l, id_encode },
	[URL] = { url_decode_l, url_decode, url_encode_l, url_encode },
};

/* A cached text of no characters: shared, never freed. */
static char empty[1] = { '\0' };

struct qmod_blob_blob {
	unsigned		magic;
#define QMOD_BLOB_BLOB_MAGIC	0xfade4fa9U
	/* Handed out by address, so it must stay unchanged from the end of the constructor until the
	   object goes. */
	struct qrt_blob		blob;
	/* Owns the decoded bytes that blob points to; NULL while the blob is empty. */
	void			*freeptr;
	/* By encoding and case row (0: LOWER and DEFAULT, 1: UPPER); set
	 * once under lock, read without it. */
	char			*encoding[__MAX_ENCODING][2];
	/* Serialises the filling of encoding[]; readers that find an entry set never take it. */
	pthread_mutex_t		lock;
};

/* Enum arguments are the module's own constants, known by address. */
static enum encoding
parse_encoding(QCL_ENUM e)
{
	if (e == qmod_enum_BASE64)
		return (BASE64);
	if (e == qmod_enum_BASE64URL)
		return (BASE64URL);
	if (e == qmod_enum_BASE64URLNOPAD)
		return (BASE64URLNOPAD);
	if (e == qmod_enum_BASE64CF)
		return (BASE64CF);
	if (e == qmod_enum_HEX)
		return (HEX);
	if (e == qmod_enum_IDENTITY)
		return (IDENTITY);
	if (e == qmod_enum_URL)
		return (URL);
	QWRONG("illegal encoding enum");
}

/* DEFAULT stays distinct from LOWER here because check_case() refuses an explicit LOWER for
   encodings without a case; it is folded into LOWER only afterwards. */
static enum case_e
parse_case(QCL_ENUM e)
{
	if (e == qmod_enum_LOWER)
		return (LOWER);
	if (e == qmod_enum_UPPER)
		return (UPPER);
	if (e == qmod_enum_DEFAULT)
		return (DEFAULT);
	QWRONG("illegal case enum");
}

static const char *const encoding_name[__MAX_ENCODING] = {
	[BASE64] = "BASE64", [BASE64URL] = "BASE64URL",
	[BASE64URLNOPAD] = "BASE64URLNOPAD", [BASE64CF] = "BASE64CF",
	[HEX] = "HEX", [IDENTITY] = "IDENTITY", [URL] = "URL",
};

static const char *const case_name[] = {
	[LOWER] = "LOWER", [UPPER] = "UPPER", [DEFAULT] = "DEFAULT",
};

/* HEX and URL take any case, the others only DEFAULT. */
static int
check_case(const struct qrt_ctx *ctx, enum encoding enc, enum case_e kase)
{
	if (kase == DEFAULT || enc == HEX || enc == URL)
		return (1);
	QRT_fail(ctx, "qmod blob error: case %s is illegal with encoding %s",
	    case_name[kase], encoding_name[enc]);
	return (0);
}

/* Sums all pieces and ignores any length limit, so the result is an upper bound for sizing: "ab",
   NULL, "cde" give 5. */
static size_t
strands_len(QCL_STRANDS s)
{
	size_t l = 0;
	int i;

	QCHECK_NN(s);
	for (i = 0; i < s->n; i++)
		if (s->p[i] != NULL)
			l += strlen(s->p[i]);
	return (l);
}

/* The first piece, quoted in messages; a missing one as "". */
static const char *
first_piece(QCL_STRANDS s)
{
	if (s == NULL || s->n == 0 || s->p[0] == NULL)
		return ("");
	return (s->p[0]);
}

/* Picks the message from errno as the decoder left it, so callers clear errno before decoding and
   nothing in between may change it. */
static void
err_decode(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	switch (errno) {
	case EINVAL:
		QRT_fail(ctx, "qmod blob error: cannot decode, illegal "
		    "encoding beginning with \"%s\"", first_piece(s));
		break;
	case ENOMEM:
		QRT_fail(ctx, "qmod blob error: cannot decode, out of space");
		break;
	/* Also catches a decoder that failed without setting errno, which is still 0 then. */
	default:
		QWRONG("blob decode: unexpected errno");
	}
}

/* The blob's text on the workspace; DEFAULT reads as LOWER. */
static QCL_STRING
encode(const struct qrt_ctx *ctx, enum encoding enc, enum case_e kase,
    QCL_BLOB b)
{
	unsigned room;
	ssize_t len;
	char *buf;

	if (b == NULL)
		return (NULL);
	/* The final length is unknown, so all remaining space is reserved and the encoder checks the
	   room; each path below must release the reservation. */
	room = WS_ReserveAll(ctx->ws);
	buf = WS_Reservation(ctx->ws);
	len = func[enc].encode(enc, kase == DEFAULT ? LOWER : kase, buf, room,
	    b->blob, b->len);
	if (len < 0) {
		WS_Release(ctx->ws, 0);
		QRT_fail(ctx, "qmod blob error: cannot encode, out of space");
		return (NULL);
	}
	/* An empty blob gives "", which callers can tell from the NULL of a missing blob or an error. */
	if (len == 0) {
		WS_Release(ctx->ws, 0);
		return ("");
	}
	/* The comparison is strict because the NUL goes to buf[len], which must still lie inside the
	   reservation. */
	QCHECK((size_t)len < room);
	buf[len] = '\0';
	/* Keeps the text and its NUL, so 4 characters hold on to 5 bytes. */
	WS_Release(ctx->ws, (unsigned)len + 1);
	return (buf);
}

/*--------------------------------------------------------------------
 * Functions.
 */

QCL_BLOB
qmod_decode(const struct qrt_ctx *ctx, QCL_ENUM decs, QCL_INT length,
    QCL_STRANDS strings)
{
	enum encoding dec;
	unsigned room;
	ssize_t len;
	char *buf;

	QRT_CHECK_CTX(ctx);
	dec = parse_encoding(decs);
	room = WS_ReserveAll(ctx->ws);
	buf = WS_Reservation(ctx->ws);
	errno = 0;
	/* A length of 0 or less means no limit and becomes -1, since a decoder takes 0 as "read
	   nothing"; 6 stops after six input characters. */
	len = func[dec].decode(dec, buf, room, length <= 0 ? -1 :
	    (ssize_t)length, strings);
	if (len < 0) {
		WS_Release(ctx->ws, 0);
		err_decode(ctx, strings);
		return (NULL);
	}
	/* With no bytes kept there is nothing to point at, so the shared null blob is returned. */
	if (len == 0) {
		WS_Release(ctx->ws, 0);
		return (qrt_null_blob);
	}
	/* No NUL is added: a blob carries its length. */
	WS_Release(ctx->ws, (unsigned)len);
	return (QRT_blob(ctx, "blob.decode", buf, (size_t)len,
	    QMOD_BLOB_TYPE));
}

QCL_STRING
qmod_encode(const struct qrt_ctx *ctx, QCL_ENUM encs, QCL_ENUM case_s,
    QCL_BLOB b)
{
	enum encoding enc;
	enum case_e kase;

	QRT_CHECK_CTX(ctx);
	enc = parse_encoding(encs);
	kase = parse_case(case_s);
	if (!check_case(ctx, enc, kase))
		return (NULL);
	return (encode(ctx, enc, kase, b));
}

/* The decoded bytes stay on the workspace until the task ends. */
QCL_STRING
qmod_transcode(const struct qrt_ctx *ctx, QCL_ENUM decs, QCL_ENUM encs,
    QCL_ENUM case_s, QCL_INT length, QCL_STRANDS strings)
{
	enum encoding dec, enc;
	enum case_e kase;
	struct qrt_blob b;
	uintptr_t sn;
	size_t size;
	ssize_t len;
	char *buf;

	QRT_CHECK_CTX(ctx);
	dec = parse_encoding(decs);
	enc = parse_encoding(encs);
	kase = parse_case(case_s);
	if (!check_case(ctx, enc, kase))
		return (NULL);
	size = func[dec].decode_l(strands_len(strings));
	if (size == 0)
		return ("");
	/* Taken before the allocation, so that the paths which don't need the decoded bytes can give
	   them back. */
	sn = WS_Snapshot(ctx->ws);
	/* This is an allocation and not a reservation because encode() reserves the rest of the
	   workspace while still reading these bytes. Sizes of 2 GiB and more are refused before the
	   cast to unsigned could cut them. */
	buf = size < (1U << 31) ? WS_Alloc(ctx->ws, (unsigned)size) : NULL;
	if (buf == NULL) {
		QRT_fail(ctx, "qmod blob error: cannot decode, out of space");
		return (NULL);
	}
	errno = 0;
	len = func[dec].decode(dec, buf, size, length <= 0 ? -1 :
	    (ssize_t)length, strings);
	if (len < 0) {
		WS_Reset(ctx->ws, sn);
		err_decode(ctx, strings);
		return (NULL);
	}
	/* The same encoding in and out: the text, now known to be legal. */
	if (length <= 0 && dec == enc && enc != HEX && enc != URL) {
		/* Decoding served only as the check here. HEX and URL don't take this path because the
		   requested case may differ from the input's, nor does a limited length, as only part of
		   the text was decoded. */
		WS_Reset(ctx->ws, sn);
		return (QRT_STRANDS_string(ctx, strings));
	}
	b.type = QMOD_BLOB_TYPE;
	b.len = (size_t)len;
	b.blob = buf;
	return (encode(ctx, enc, kase, &b));
}

/* Compares identity, not content: two blobs decoded separately from one text are equal but not the
   same. Two NULL blobs are the same. */
QCL_BOOL
qmod_same(const struct qrt_ctx *ctx, QCL_BLOB b1, QCL_BLOB b2)
{
	QRT_CHECK_CTX(ctx);
	if (b1 == b2)
		return (1);
	if (b1 == NULL || b2 == NULL)
		return (0);
	return (b1->len == b2->len && b1->blob == b2->blob);
}

QCL_BOOL
qmod_equal(const struct qrt_ctx *ctx, QCL_BLOB b1, QCL_BLOB b2)
{
	QRT_CHECK_CTX(ctx);
	if (b1 == b2)
		return (1);
	if (b1 == NULL || b2 == NULL || b1->len != b2->len)
		return (0);
	/* Also settles two blobs that both have no data pointer, before memcmp() could be given NULL. */
	if (b1->blob == b2->blob)
		return (1);
	if (b1->blob == NULL || b2->blob == NULL)
		return (0);
	return (memcmp(b1->blob, b2->blob, b1->len) == 0);
}

QCL_INT
qmod_length(const struct qrt_ctx *ctx, QCL_BLOB b)
{
	QRT_CHECK_CTX(ctx);
	return (b == NULL ? 0 : (QCL_INT)b->len);
}

/* BYTES is signed: a negative size or offset would point before the blob
 * and is refused with the size message. */
QCL_BLOB
qmod_sub(const struct qrt_ctx *ctx, QCL_BLOB b, QCL_BYTES n, QCL_BYTES off)
{
	QRT_CHECK_CTX(ctx);
	if (b == NULL || b->len == 0 || b->blob == NULL) {
		QRT_fail(ctx, "qmod blob error: blob is empty in blob.sub()");
		return (NULL);
	}
	/* Negative values are refused first, which keeps the unsigned casts exact. With a length of
	   10, size 4 fits at offset 6 (sum 10) but not at offset 7 (sum 11). */
	if (n < 0 || off < 0 || (uint64_t)off > b->len ||
	    (uint64_t)n > b->len || (uint64_t)off + (uint64_t)n > b->len) {
		QRT_fail(ctx, "qmod blob error: size %jd from offset %jd "
		    "requires more bytes than blob length %zd in blob.sub()",
		    (intmax_t)n, (intmax_t)off, (ssize_t)b->len);
		return (NULL);
	}
	/* Size 0 is legal even at an offset equal to the length, where no byte is left to point at. */
	if (n == 0)
		return (qrt_null_blob);
	return (QRT_blob(ctx, "blob.sub", (const char *)b->blob + off,
	    (size_t)n, b->type));
}

/*--------------------------------------------------------------------
 * Objects.
 */

void
qmod_blob__init(const struct qrt_ctx *ctx, struct qmod_blob_blob **blobp,
    const char *qcl_name, QCL_ENUM decs, QCL_STRANDS strings)
{
	struct qmod_blob_blob *b;
	enum encoding dec;
	size_t size;
	ssize_t len;
	char *buf;

	QRT_CHECK_CTX(ctx);
	QCHECK(blobp != NULL && *blobp == NULL);
	QCHECK_NN(qcl_name);
	dec = parse_encoding(decs);
	/* Zeroed memory matters: a NULL in encoding[] means "not computed yet". */
	b = calloc(1, sizeof *b);
	if (b == NULL) {
		QRT_fail(ctx, "qmod blob error: cannot create blob %s, "
		    "out of space", qcl_name);
		return;
	}
	b->magic = QMOD_BLOB_BLOB_MAGIC;
	QPTOK(pthread_mutex_init(&b->lock, NULL));
	/* From here the object is valid and empty. It is handed out before the decoding, so a failure
	   below still leaves something that qmod_blob__fini() can take apart. */
	b->blob.type = QMOD_BLOB_TYPE;
	*blobp = b;

	size = func[dec].decode_l(strands_len(strings));
	if (size == 0)
		return;
	/* Sized for the worst case and not shrunk: base64 "aGk=" gets 3 bytes and uses 2. */
	buf = malloc(size);
	if (buf == NULL) {
		QRT_fail(ctx, "qmod blob error: cannot create blob %s, "
		    "out of space", qcl_name);
		return;
	}
	errno = 0;
	len = func[dec].decode(dec, buf, size, -1, strings);
	if (len < 0) {
		/* The buffer holds the largest possible result, so running out of room can't be the cause;
		   errno is checked before free() is called. */
		QCHECK(errno == EINVAL);
		free(buf);
		QRT_fail(ctx, "qmod blob error: cannot create blob %s, "
		    "illegal encoding beginning with \"%s\"", qcl_name,
		    first_piece(strings));
		return;
	}
	if (len == 0) {
		free(buf);
		/* Replaces the whole struct, type included; freeptr stays NULL, as the buffer is already
		   gone. */
		b->blob = *qrt_null_blob;
		return;
	}
	b->freeptr = buf;
	b->blob.blob = buf;
	b->blob.len = (size_t)len;
}

/* Takes no lock, so no other thread may still be using the object, its blob or the encoded texts,
   which all go with it. */
void
qmod_blob__fini(struct qmod_blob_blob **blobp)
{
	struct qmod_blob_blob *b;
	int i, j;

	QCHECK_NN(blobp);
	b = *blobp;
	if (b == NULL)
		return;
	*blobp = NULL;
	QCHECK(b->magic == QMOD_BLOB_BLOB_MAGIC);
	free(b->freeptr);
	/* Unset entries are NULL, which free() accepts, but the shared empty text is static and must
	   be skipped. */
	for (i = 0; i < __MAX_ENCODING; i++)
		for (j = 0; j < 2; j++)
			if (b->encoding[i][j] != empty)
				free(b->encoding[i][j]);
	QPTOK(pthread_mutex_destroy(&b->lock));
	b->magic = 0;
	free(b);
}

QCL_BLOB
qmod_blob_get(const struct qrt_ctx *ctx, struct qmod_blob_blob *b)
{
	QRT_CHECK_CTX(ctx);
	QCHECK(b != NULL && b->magic == QMOD_BLOB_BLOB_MAGIC);
	return (&b->blob);
}

/* Computed once per encoding and case row, then handed out without a copy
 * or a lock: the entry is published with a release store and read with an
 * acquire load, and never changes until the object goes. */
QCL_STRING
qmod_blob_encode(const struct qrt_ctx *ctx, struct qmod_blob_blob *b,
    QCL_ENUM encs, QCL_ENUM case_s)
{
	enum encoding enc;
	enum case_e kase;
	char *s, *buf;
	ssize_t len;
	size_t room;
	int row;

	QRT_CHECK_CTX(ctx);
	QCHECK(b != NULL && b->magic == QMOD_BLOB_BLOB_MAGIC);
	enc = parse_encoding(encs);
	kase = parse_case(case_s);
	if (!check_case(ctx, enc, kase))
		return (NULL);
	if (b->blob.len == 0)
		return ("");
	/* Folded only after check_case(), which has to see DEFAULT. Encodings that take no case thus
	   always use row 0. */
	if (kase == DEFAULT)
		kase = LOWER;
	row = kase == UPPER;

	/* The acquire load makes the characters visible along with the pointer. */
	s = __atomic_load_n(&b->encoding[enc][row], __ATOMIC_ACQUIRE);
	if (s != NULL)
		return (s);

	QPTOK(pthread_mutex_lock(&b->lock));
	/* Looked up again because another thread may have filled the entry while this one waited;
	   replacing it would leak a text already handed out. */
	s = b->encoding[enc][row];
	if (s == NULL) {
		room = func[enc].encode_l(b->blob.len);
		/* On the heap, not the workspace, because the text must outlive the task. */
		buf = malloc(room);
		if (buf == NULL) {
			/* The entry stays NULL, so a later call tries again. */
			QPTOK(pthread_mutex_unlock(&b->lock));
			QRT_fail(ctx,
			    "qmod blob error: cannot encode, out of space");
			return (NULL);
		}
		len = func[enc].encode(enc, kase, buf, room, b->blob.blob,
		    b->blob.len);
		QCHECK(len >= 0 && (size_t)len < room);
		/* NULL would read as "not computed", so an empty result is recorded with the shared text. */
		if (len == 0) {
			free(buf);
			s = empty;
		} else {
			buf[len] = '\0';
			s = buf;
		}
		/* Stored only once the text and its NUL are complete, since readers without the lock may
		   use it at once. */
		__atomic_store_n(&b->encoding[enc][row], s, __ATOMIC_RELEASE);
	}
	QPTOK(pthread_mutex_unlock(&b->lock));
	return (s);
}
