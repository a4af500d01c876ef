// Well-known header names with their class flags and the perfect hash that
// finds them, and the packed head a cached object stores and gives back.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cache/cache_http_priv.h"
#include "qas.h"
#include "qct.h"
#include "qhttp.h"
#include "qmgt.h"
#include "qobj.h"
#include "qsl.h"
#include "qwrk.h"

// The length escape of each row is checked here, so it cannot drift from
// the name it stands for.
#define HDR_DEF(id, len, name, fl)					\
	static_assert(len[0] == sizeof(name) && sizeof(len) == 2,	\
	    "length byte of " name);					\
	extern const char H_##id[] = len name ":";
// Hashes header names to class flags with tables built at compile time, and turns a struct http
// into one flat byte string and back. A packed head is a two-byte count, a two-byte status, then
// NUL-terminated protocol, status text, reason and headers, closed by an empty string. HTTP_Encode
// writes that layout into a buffer sized by http_EstimateWS; HTTP_Decode, the lookups and
// HTTP_Merge walk it in place. HTTP_Init checks the hash tables against the header list at
// start-up.
HTTP_HDR_TABLE(HDR_DEF)
#undef HDR_DEF

extern const char H__Proto[] = "\007:proto:";
// Octal 010 is 8, the bytes of ":status:" with both colons. The leading colon is what
// HTTP_GetHdrPack tests to tell these names from real headers.
extern const char H__Status[] = "\010:status:";
extern const char H__Reason[] = "\010:reason:";

namespace {

struct asso_tbl {
	unsigned char v[256];
};

constexpr asso_tbl
mk_asso()
{
	asso_tbl a{};
	// A byte that gets no value of its own below adds the whole table size, so a key using it
	// lands out of range and the lookup misses.
	for (unsigned u = 0; u < 256; u++)
		a.v[u] = HTTP_HDRFLG_SIZE;
	constexpr struct {
		char c;
		unsigned char v;
	} letters[] = {
		{'a', 5}, {'c', 20}, {'d', 0}, {'e', 0}, {'f', 5}, {'g', 10},
		{'h', 5}, {'i', 5}, {'k', 0}, {'l', 15}, {'m', 0}, {'n', 20},
		{'p', 40}, {'r', 0}, {'s', 35}, {'t', 10}, {'u', 20},
		{'v', 55}, {'w', 45}, {'x', 0}, {'y', 0},
	};
	for (const auto &l : letters) {
		a.v[(unsigned char)l.c] = l.v;
		a.v[(unsigned char)(l.c - 'a' + 'A')] = l.v;
	}
	a.v[(unsigned char)'5'] = 0;
	return (a);
}

constexpr asso_tbl asso = mk_asso();

template <size_t N>
constexpr unsigned
hdr_key(const char (&name)[N])
{
	// N counts the literal's NUL, so N - 1 is the length and N - 2 the index of the last letter.
	// "Content-Length" gives 14 + 20 for C + 5 for h = 39.
	return ((unsigned)(N - 1) + asso.v[(unsigned char)name[0]] +
	    asso.v[(unsigned char)name[N - 2]]);
}

struct flg_tbl {
	const char *hdr[HTTP_HDRFLG_SIZE];
	unsigned flag[HTTP_HDRFLG_SIZE];
};

constexpr flg_tbl
mk_flg()
{
	flg_tbl t{};
// A throw reached during constant evaluation stops the build, so a new header that collides or
// falls outside the table cannot compile until the letter values are changed.
#define HDR_SLOT(id, len, name, fl)					\
	if (hdr_key(name) >= HTTP_HDRFLG_SIZE || t.hdr[hdr_key(name)])	\
		throw "header key out of range or taken twice";		\
	t.hdr[hdr_key(name)] = H_##id;					\
	t.flag[hdr_key(name)] = fl;
	HTTP_HDR_TABLE(HDR_SLOT)
#undef HDR_SLOT
	return (t);
}

constexpr flg_tbl flg = mk_flg();

constexpr unsigned
hdr_count()
{
	unsigned n = 0;
#define HDR_ONE(id, len, name, fl)	n++;
	HTTP_HDR_TABLE(HDR_ONE)
#undef HDR_ONE
	return (n);
}
static_assert(hdr_count() == HTTP_HDR_COUNT, "52 well-known headers");

}  // namespace

#define R4(i)	asso.v[i], asso.v[i + 1], asso.v[i + 2], asso.v[i + 3]
#define R16(i)	R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i)	R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
extern const unsigned char http_asso_values[256] = {
	R64(0), R64(64), R64(128), R64(192)
};
#undef R4
#undef R16
#undef R64

#define F1(i)	{flg.hdr[i], flg.flag[i]}
#define F4(i)	F1(i), F1(i + 1), F1(i + 2), F1(i + 3)
#define F16(i)	F4(i), F4(i + 4), F4(i + 8), F4(i + 12)
extern const struct http_hdrflg http_hdrflg[HTTP_HDRFLG_SIZE] = {
	F16(0), F16(16), F16(32), F16(48), F16(64)
};
#undef F1
#undef F4
#undef F16

static char *via_hdr;

const struct http_hdrflg *
http_hdr_flags(const char *b, const char *e) noexcept
{
	if (b == NULL || e == NULL || e < b)
		return (NULL);
	size_t n = (size_t)(e - b);
	if (n < 2 || n > 19)
		return (NULL);
	unsigned u = (unsigned)n + http_asso_values[(unsigned char)b[0]] +
	    http_asso_values[(unsigned char)e[-1]];
	if (u >= HTTP_HDRFLG_SIZE)
		return (NULL);
	const struct http_hdrflg *f = &http_hdrflg[u];
	// The stored length byte counts the colon, hence n + 1. An empty slot is a miss, and the byte
	// comparison settles different names of one length that share a key.
	if (f->hdr == NULL || (unsigned char)f->hdr[0] != n + 1 ||
	    qct_caselencmp(f->hdr + 1, b, (ssize_t)n))
		return (NULL);
	return (f);
}

void
HTTP_Init(void) noexcept
{
#define HDR_CHECK(id, len, name, fl)	do {				\
	QCHECK(http_hdr_len(H_##id) == sizeof(name));			\
	const struct http_hdrflg *f =					\
	    http_hdr_flags(H_##id + 1, H_##id + sizeof(name));		\
	QCHECK(f != NULL && f->hdr == H_##id && f->flag == (fl));	\
} while (0);
	HTTP_HDR_TABLE(HDR_CHECK)
#undef HDR_CHECK
	const char *id = heritage.identity != NULL ? heritage.identity : "";
	// A repeated call replaces the string, so pointers handed out earlier by http_ViaHeader go
	// stale.
	free(via_hdr);
	via_hdr = NULL;
	QCHECK(asprintf(&via_hdr, "1.1 %s (Quorlan/7.5)", id) > 0);
	QCHECK_NN(via_hdr);
}

const char *
http_ViaHeader(void) noexcept
{
	return (via_hdr);
}

/*--------------------------------------------------------------------*/

static inline unsigned
be16dec(const uint8_t *p)
{
	return ((unsigned)p[0] << 8 | p[1]);
}

static inline void
be16enc(uint8_t *p, unsigned v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
}

unsigned
http_EstimateWS(const struct http *fm, unsigned how) noexcept
{
	QCHECK_OBJ_NN(fm, HTTP_MAGIC);
	// Four bytes of count and status, one NUL per field and one for the closing empty string,
	// rounded up to 8. Fields "HTTP/1.1", "200" and "OK" need 4 + 9 + 4 + 3 + 1 = 21, so 24.
	size_t l = 4;
	for (unsigned u = HTTP_HDR_PROTO; u < fm->nhd; u++) {
		if (http_IsFiltered(fm, u, how))
			continue;
		l += (size_t)(fm->hd[u].e - fm->hd[u].b) + 1;
	}
	l += 1;
	return ((unsigned)((l + 7) & ~(size_t)7));
}

// Pass the same how as to http_EstimateWS: a different filter could keep more fields than the
// buffer holds and trip the check.
void
HTTP_Encode(const struct http *fm, uint8_t *p0, unsigned len,
    unsigned how) noexcept
{
	QCHECK_OBJ_NN(fm, HTTP_MAGIC);
	QCHECK_NN(p0);
	QCHECK(len >= 5);
	QCHECK(fm->nhd <= fm->shd);
	uint8_t *p = p0 + 4;
	const uint8_t *e = p0 + len - 1;	// the final empty field
	unsigned n = 0;

	be16enc(p0 + 2, fm->status);
	for (unsigned u = HTTP_HDR_PROTO; u < fm->nhd; u++) {
		QCHECK_NN(fm->hd[u].b);
		if (http_IsFiltered(fm, u, how))
			continue;
		size_t w = (size_t)(fm->hd[u].e - fm->hd[u].b);
		// e is the last byte of the buffer, so each field with its NUL must end before it and the
		// closing NUL has a place.
		QCHECK(w + 1 <= (size_t)(e - p));
		http_log_slot(fm, u, 0);
		memcpy(p, fm->hd[u].b, w);
		p[w] = '\0';
		p += w + 1;
		n++;
	}
	*p = '\0';
	be16enc(p0, n + 3);
}

int
HTTP_Decode(struct http *to, const uint8_t *fm) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_NN(to->qsl);
	QCHECK_NN(fm);
	unsigned n = be16dec(fm);
	if (n > to->shd) {
		QSLb(to->qsl, SLT_Error,
		    "Too many headers to Decode object (%u vs. %u)", n,
		    (unsigned)to->shd);
		return (-1);
	}
	to->status = (uint16_t)be16dec(fm + 2);
	const char *p = reinterpret_cast<const char *>(fm + 4);
	to->hd[HTTP_HDR_METHOD] = txt{NULL, NULL};
	to->hd[HTTP_HDR_URL] = txt{NULL, NULL};
	to->hdf[HTTP_HDR_METHOD] = 0;
	to->hdf[HTTP_HDR_URL] = 0;
	for (to->nhd = HTTP_HDR_PROTO; *p != '\0'; to->nhd++) {
		if (to->nhd >= to->shd) {
			QSLb(to->qsl, SLT_Error,
			    "Too many headers to Decode object (%u vs. %u)",
			    n, (unsigned)to->shd);
			return (-1);
		}
		const char *e = strchr(p, '\0');
		// Slots point into the packed bytes without a copy, so those bytes must outlive the use of
		// to.
		to->hd[to->nhd] = txt{p, e};
		to->hdf[to->nhd] = 0;
		http_log_slot(to, to->nhd, 0);
		p = e + 1;
	}
	return (0);
}

static const char *
pack_get(struct worker *wrk, struct objcore *oc)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	const char *p = static_cast<const char *>(
	    ObjGetAttr(wrk, oc, OA_HEADERS, NULL));
	QCHECK_NN(p);
	return (p);
}

static inline const char *
next_field(const char *p)
{
	return (strchr(p, '\0') + 1);
}

uint16_t
HTTP_GetStatusPack(struct worker *wrk, struct objcore *oc) noexcept
{
	const char *p = pack_get(wrk, oc);
	return ((uint16_t)be16dec(reinterpret_cast<const uint8_t *>(p) + 2));
}

// Start with *p null; each call then moves to the next header and returns 0 at the closing empty
// string. Calling again after 0 would step past the end of the pack.
int
HTTP_IterHdrPack(struct worker *wrk, struct objcore *oc, const char **p)
    noexcept
{
	QCHECK_NN(p);
	if (*p == NULL) {
		// protocol, status text, then the reason the caller steps off
		*p = next_field(next_field(pack_get(wrk, oc) + 4));
	}
	*p = next_field(*p);
	return (**p != '\0');
}

const char *
HTTP_GetHdrPack(struct worker *wrk, struct objcore *oc, hdr_t hdr) noexcept
{
	size_t l = http_hdr_len(hdr);
	if (hdr[1] == ':') {
		const char *p = pack_get(wrk, oc) + 4;
		if (!strcmp(hdr, H__Proto))
			return (p);
		p = next_field(p);
		if (!strcmp(hdr, H__Status))
			return (p);
		p = next_field(p);
		if (!strcmp(hdr, H__Reason))
			return (p);
		QWRONG("Unknown magic packed header");
	}
	const char *p = NULL;
	while (HTTP_IterHdrPack(wrk, oc, &p)) {
		// l includes the colon, so "Age:" cannot match "Agent:". The first match wins, and an
		// empty value gives an empty string rather than null.
		if (qct_caselencmp(p, hdr + 1, (ssize_t)l))
			continue;
		p += l;
		while (qct_is(*p, QCT_CLS_LWS))
			p++;
		return (p);
	}
	return (NULL);
}

// The stale fields are counted first: a merge that would leave the fresh
// response more fields than a backend may send (the reserve is for the
// daemon's own) changes nothing and fails, so no object is built that
// cannot be read back and delivered whole.
int
HTTP_Merge(struct worker *wrk, struct objcore *oc, struct http *to) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	const uint8_t *pk = reinterpret_cast<const uint8_t *>(pack_get(wrk, oc));
	// The field count before anything is added: stale headers are compared with fresh ones only,
	// so two stale fields of one name both survive.
	unsigned m = to->nhd;
	auto in_fresh = [&](const char *p) {
		const char *c = strchr(p, ':');
		QCHECK_NN(c);
		size_t l = (size_t)(c - p) + 1;
		for (unsigned u = HTTP_HDR_FIRST; u < m; u++) {
			const txt &t = to->hd[u];
			if ((size_t)(t.e - t.b) >= l && t.b[l - 1] == ':' &&
			    !qct_caselencmp(t.b, p, (ssize_t)l - 1))
				return (true);
		}
		return (false);
	};
	unsigned room = to->shd > HTTP_OWN_RESERVE ?
	    to->shd - HTTP_OWN_RESERVE : 0;
	unsigned n = m;
	const char *p = NULL;
	while (HTTP_IterHdrPack(wrk, oc, &p))
		if (!in_fresh(p))
			n++;
	// With 20 fresh fields and room for 30, ten stale ones still fit and an eleventh refuses the
	// merge.
	if (n > room)
		return (-1);

	to->status = (uint16_t)be16dec(pk + 2);
	p = reinterpret_cast<const char *>(pk + 4);
	for (unsigned u = HTTP_HDR_PROTO; u <= HTTP_HDR_REASON; u++) {
		http_SetH(to, u, p);
		p = next_field(p);
	}
	p = NULL;
	while (HTTP_IterHdrPack(wrk, oc, &p))
		if (!in_fresh(p))
			http_SetHeader(to, p);
	return (0);
}
