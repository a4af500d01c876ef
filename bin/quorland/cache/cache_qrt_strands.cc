// String values of the language: strands joined, compared, hashed and
// case-changed, the other value types turned into text, and blobs; results
// live on the context's workspace and are copied only when they must be.
#include <inttypes.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qenc.h"
#include "qpi.h"
#include "qrt.h"
#include "qsb.h"
#include "qsha256.h"
#include "qtcp.h"
#include "qtim.h"
#include "qws.h"

// Turns the language's values into text and works on strands, which are arrays of string parts
// treated as one string. Results go to the workspace, while an input that already serves is
// returned as it is, so callers must not assume a fresh copy. Most functions that take a context
// report trouble with QRT_fail, while the plain joins return null and leave the report to their
// caller. Parts may be null or empty, and how the text is split makes no difference to joining,
// comparing or hashing.
const struct qrt_blob qrt_null_blob[1] = {{
	QRT_NULL_BLOB_TYPE, 0, NULL
}};

const struct strands qrt_null_strands[1] = {{ 0, NULL }};

// Null and "" count alike here; QRT_Strands2Bool deliberately has a different test.
static inline bool
part_empty(const char *p)
{
	return (p == NULL || *p == '\0');
}

/*--------------------------------------------------------------------
 * Joining.
 */

struct strands *
QRT_AllocStrandsWS(struct ws *ws, int count)
{
	struct strands *s;
	const char **p = NULL;

	QCHECK(count >= 0);
	s = static_cast<struct strands *>(WS_Alloc(ws, sizeof *s));
	if (s == NULL)
		return (NULL);
	// The slots of p are not filled here: the caller must set all count of them before the strands
	// are used. With a count of 0, p stays null.
	if (count > 0) {
		p = static_cast<const char **>(WS_Alloc(ws,
		    (unsigned)count * sizeof *p));
		if (p == NULL)
			return (NULL);
	}
	s->n = count;
	s->p = p;
	return (s);
}

// Joins into a caller's buffer of dl bytes and returns the position just after the NUL, or null if
// the text does not fit. "ab" and "c" in 4 bytes return d + 4.
char *
QRT_Strands(char *d, size_t dl, const struct strands *s)
{
	char *b = d, *e = d + dl;
	size_t l;

	QCHECK_NN(d);
	QCHECK_NN(s);
	QCHECK(dl > 0);
	for (int i = 0; i < s->n; i++) {
		if (part_empty(s->p[i]))
			continue;
		l = strlen(s->p[i]);
		// Using >= keeps one byte free for the NUL.
		if (l >= (size_t)(e - b))
			return (NULL);
		memcpy(b, s->p[i], l);
		b += l;
	}
	*b++ = '\0';
	return (b);
}

const char *
QRT_StrandsWS(struct ws *ws, const char *prefix, const struct strands *s)
{
	struct qsb qsb[1];
	int i, j;

	QCHECK_NN(s);
	for (i = 0; i < s->n; i++)
		if (!part_empty(s->p[i]))
			break;

	// No part has text, so the prefix alone is the result, copied only if it is not on this
	// workspace already.
	if (i == s->n) {
		if (prefix == NULL)
			return ("");
		if (WS_Allocated(ws, prefix, -1))
			return (prefix);
		return (static_cast<const char *>(WS_Copy(ws, prefix, -1)));
	}

	// A single non-empty part that is already on the workspace is returned without copying; a
	// second one, found by the inner loop, forces the join.
	if (prefix == NULL && WS_Allocated(ws, s->p[i], -1)) {
		for (j = i + 1; j < s->n; j++)
			if (!part_empty(s->p[j]))
				break;
		if (j == s->n)
			return (s->p[i]);
	}

	WS_QSB_new(qsb, ws);
	if (prefix != NULL)
		QSB_cat(qsb, prefix);
	for (j = i; j < s->n; j++)
		if (!part_empty(s->p[j]))
			QSB_cat(qsb, s->p[j]);
	// Null here means the workspace had no room for the text.
	return (WS_QSB_finish(qsb, ws, NULL));
}

QCL_STRING
QRT_STRANDS_string(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	const char *p;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	p = QRT_StrandsWS(ctx->ws, NULL, s);
	if (p == NULL)
		QRT_fail(ctx, "Workspace overflow");
	return (p);
}

// Changes ASCII letters only. The text is written to the reserved workspace while it is scanned,
// and that copy is dropped if it turns out not to be needed.
QCL_STRING
QRT_UpperLowerStrands(const struct qrt_ctx *ctx, QCL_STRANDS s, int up)
{
	const char *only = NULL;
	char *start, *b, *e, c;
	bool copy = false, dropped = false;
	unsigned u;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(s);
	u = WS_ReserveAll(ctx->ws);
	start = b = static_cast<char *>(WS_Reservation(ctx->ws));
	// The last byte is kept for the NUL.
	e = u > 0 ? start + u - 1 : start;

	for (int i = 0; i < s->n; i++) {
		const char *p = s->p[i];

		if (part_empty(p))
			continue;
		if (only != NULL)
			copy = true;
		else
			only = p;
		for (; *p != '\0'; p++) {
			c = *p;
			if (up && c >= 'a' && c <= 'z')
				c = (char)(c - 'a' + 'A');
			else if (!up && c >= 'A' && c <= 'Z')
				c = (char)(c - 'A' + 'a');
			if (c != *p)
				copy = true;
			if (b < e)
				*b++ = c;
			else
				dropped = true;
			// Running out of room matters only once a copy is required: a long single part that
			// needs no change still succeeds, with its own pointer as the result.
			if (copy && dropped) {
				WS_Release(ctx->ws, 0);
				QRT_fail(ctx, "Workspace overflow");
				return (NULL);
			}
		}
	}
	if (!copy) {
		WS_Release(ctx->ws, 0);
		return (only);
	}
	*b = '\0';
	// Keeps just the text and its NUL and gives back the rest of the reservation.
	WS_ReleaseP(ctx->ws, b + 1);
	return (start);
}

/*--------------------------------------------------------------------
 * Inspecting.
 */

// Walks the non-empty parts of a strands one byte at a time.
struct strands_cursor {
	const struct strands	*s;
	int			i;
	const char		*p;

	// Starting before part 0 with no pointer makes the first next() step into the first part by
	// the same loop that skips empty ones.
	explicit strands_cursor(const struct strands *sp) : s(sp), i(-1),
	    p(nullptr) {}

	// The next byte, or -1 at the end.
	int next() {
		while (p == nullptr || *p == '\0') {
			if (++i >= s->n)
				return (-1);
			p = s->p[i];
		}
		return ((signed char)*p++);
	}
};

// The parts are compared as one text: "ab", "c" equals "a", "bc". A text that is a prefix of the
// other sorts first.
int
QRT_CompareStrands(QCL_STRANDS a, QCL_STRANDS b)
{
	QCHECK_NN(a);
	QCHECK_NN(b);
	strands_cursor ca(a), cb(b);

	for (;;) {
		int x = ca.next(), y = cb.next();

		if (x == -1 && y == -1)
			return (0);
		if (x == -1)
			return (-1);
		if (y == -1)
			return (1);
		if (x != y)
			return (x - y);
	}
}

// True as soon as one part is not null, even if it is ""; only null parts, or none, give false.
QCL_BOOL
QRT_Strands2Bool(QCL_STRANDS s)
{
	QCHECK_NN(s);
	for (int i = 0; i < s->n; i++)
		if (s->p[i] != NULL)
			return (1);
	return (0);
}

uint32_t
QRT_HashStrands32(QCL_STRANDS s)
{
	QSHA256Context sha;
	unsigned char d[QSHA256_LEN];

	QCHECK_NN(s);
	QSHA256_Init(&sha);
	for (int i = 0; i < s->n; i++)
		if (!part_empty(s->p[i]))
			QSHA256_Update(&sha, s->p[i], strlen(s->p[i]));
	QSHA256_Final(d, &sha);
	// Takes the last four digest bytes, least significant first, independent of the host's byte
	// order: 01 02 03 04 gives 0x04030201.
	return ((uint32_t)d[QSHA256_LEN - 4] |
	    (uint32_t)d[QSHA256_LEN - 3] << 8 |
	    (uint32_t)d[QSHA256_LEN - 2] << 16 |
	    (uint32_t)d[QSHA256_LEN - 1] << 24);
}

// Null is unequal to everything, another null included, so the result is no use for sorting when
// either side may be null.
int
QRT_strcmp(const char *a, const char *b)
{
	if (a == NULL || b == NULL)
		return (1);
	return (strcmp(a, b));
}

void
QRT_memmove(void *dst, const void *src, unsigned len)
{
	memmove(dst, src, len);
}

/*--------------------------------------------------------------------
 * Values as text.
 */

#define QRT_INT_MAX	999999999999999LL
// Twelve digits before the point and three after, the same fifteen digits in all as the limit for
// INT.
#define QRT_REAL_MAX	999999999999.999

QCL_BOOL
QRT_INT_is_valid(QCL_INT v)
{
	return (v >= -QRT_INT_MAX && v <= QRT_INT_MAX);
}

QCL_STRING
QRT_INT_string(const struct qrt_ctx *ctx, QCL_INT v)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// An out-of-range value fails the call, yet its text is still produced and returned.
	if (!QRT_INT_is_valid(v))
		QRT_fail(ctx, "INT overflow converting to string (0x%jx)",
		    (uintmax_t)v);
	return (WS_Printf(ctx->ws, "%jd", (intmax_t)v));
}

QCL_BOOL
QRT_REAL_is_valid(QCL_REAL v)
{
	// Infinities fall outside the two bounds.
	return (!isnan(v) && v >= -QRT_REAL_MAX && v <= QRT_REAL_MAX);
}

QCL_STRING
QRT_REAL_string(const struct qrt_ctx *ctx, QCL_REAL v)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (!QRT_REAL_is_valid(v))
		QRT_fail(ctx, "REAL overflow converting to string (%e)", v);
	return (WS_Printf(ctx->ws, "%.3f", v));
}

QCL_STRING
QRT_TIME_string(const struct qrt_ctx *ctx, QCL_TIME t)
{
	char *p;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	p = static_cast<char *>(WS_Alloc(ctx->ws, QTIM_FORMAT_SIZE));
	if (p == NULL) {
		QRT_fail(ctx, "Workspace overflow");
		return (NULL);
	}
	QTIM_format(t, p);
	// An empty buffer is how QTIM_format shows that the time could not be written.
	if (*p == '\0') {
		QRT_fail(ctx, "Unformatable QCL_TIME");
		return (NULL);
	}
	return (p);
}

QCL_STRING
QRT_BACKEND_string(QCL_BACKEND d)
{
	if (d == NULL)
		return (NULL);
	QCHECK_OBJ(d, DIRECTOR_MAGIC);
	// This is the director's own string, not a copy, so it lives no longer than the director.
	return (d->qcl_name);
}

QCL_STRING
QRT_BOOL_string(QCL_BOOL b)
{
	return (b ? "true" : "false");
}

// The text is Base64 between colons: the bytes "foo" become ":Zm9v:", the empty blob "::", and a
// null blob stays null.
QCL_STRING
QRT_BLOB_string(const struct qrt_ctx *ctx, QCL_BLOB b)
{
	struct qsb qsb[1];

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (b == NULL)
		return (NULL);
	WS_QSB_new(qsb, ctx->ws);
	QSB_putc(qsb, ':');
	// The empty blob has no bytes to point at.
	if (b->len > 0)
		QENC_Encode_Base64(qsb, b->blob, b->len);
	QSB_putc(qsb, ':');
	return (WS_QSB_finish(qsb, ctx->ws, NULL));
}

QCL_STRING
QRT_IP_string(const struct qrt_ctx *ctx, QCL_IP ip)
{
	char buf[64];

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (ip == NULL) {
		QRT_fail(ctx, "%s: Illegal IP", __func__);
		return (NULL);
	}
	QTCP_name(ip, buf, sizeof buf, NULL, 0);
	// buf is on the stack, so the text has to be copied to outlive this function.
	return (static_cast<const char *>(WS_Copy(ctx->ws, buf, -1)));
}

/*--------------------------------------------------------------------
 * Blobs.
 */

QCL_BLOB
QRT_blob(const struct qrt_ctx *ctx, const char *err, const void *p,
    size_t len, unsigned type)
{
	struct qrt_blob *b;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// Empty input takes no workspace and yields the shared constant, so the type passed in is not
	// kept.
	if (p == NULL || len == 0)
		return (qrt_null_blob);
	b = static_cast<struct qrt_blob *>(WS_Alloc(ctx->ws, sizeof *b));
	if (b == NULL) {
		QRT_fail(ctx, "Workspace overflow (%s)", err);
		return (NULL);
	}
	b->type = type;
	b->len = len;
	// Only the descriptor is allocated; the bytes are not copied and must stay valid as long as
	// the blob is used.
	b->blob = p;
	return (b);
}
