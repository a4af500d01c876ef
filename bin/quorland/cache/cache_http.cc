// HTTP header sets: laying them out, binding, copying and filtering them,
// the first line and status, and adding, finding, merging and removing headers.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cache/cache_http_priv.h"
#include "qas.h"
#include "qfmt.h"
#include "qct.h"
#include "qhttp.h"
#include "qsc.h"
#include "qsl.h"
#include "qws.h"

// Keeps an HTTP message as an array of text slots: first-line parts below HTTP_HDR_FIRST, headers
// from there up to nhd, with a flag byte beside each slot. Slots hold pointers, so copying and
// filtering a set share the text, while text that has to be built comes from the bound workspace.
// HTTP_create lays out the memory, and HTTP_Setup or HTTP_Clone must bind a workspace before
// headers are built in it. When slots or workspace run out while adding or merging, the workspace
// is marked overflowed and the loss is logged if a log is bound.
const struct body_status BS_NONE[1] = {{"none", 0, 0, 1}};
const struct body_status BS_ERROR[1] = {{"error", 1, -1, 0}};
const struct body_status BS_CHUNKED[1] = {{"chunked", 2, 1, 0}};
const struct body_status BS_LENGTH[1] = {{"length", 3, 1, 1}};
const struct body_status BS_EOF[1] = {{"eof", 4, 1, 0}};
const struct body_status BS_TAKEN[1] = {{"taken", 5, 0, 0}};
const struct body_status BS_CACHED[1] = {{"cached", 6, 2, 1}};

// One list feeds both the lookup table and the compile-time check, so the two cannot drift apart.
// A new row must go in numeric order and the expected count in http_msg_sorted must be raised with
// it.
#define HTTP_STATUS_TABLE(X)						\
	X(100, "Continue")						\
	X(101, "Switching Protocols")					\
	X(102, "Processing")						\
	X(103, "Early Hints")						\
	X(200, "OK")							\
	X(201, "Created")						\
	X(202, "Accepted")						\
	X(203, "Non-Authoritative Information")				\
	X(204, "No Content")						\
	X(205, "Reset Content")						\
	X(206, "Partial Content")					\
	X(207, "Multi-Status")						\
	X(208, "Already Reported")					\
	X(226, "IM Used")						\
	X(300, "Multiple Choices")					\
	X(301, "Moved Permanently")					\
	X(302, "Found")							\
	X(303, "See Other")						\
	X(304, "Not Modified")						\
	X(305, "Use Proxy")						\
	X(306, "(Unused)")						\
	X(307, "Temporary Redirect")					\
	X(308, "Permanent Redirect")					\
	X(400, "Bad Request")						\
	X(401, "Unauthorized")						\
	X(402, "Payment Required")					\
	X(403, "Forbidden")						\
	X(404, "Not Found")						\
	X(405, "Method Not Allowed")					\
	X(406, "Not Acceptable")					\
	X(407, "Proxy Authentication Required")				\
	X(408, "Request Timeout")					\
	X(409, "Conflict")						\
	X(410, "Gone")							\
	X(411, "Length Required")					\
	X(412, "Precondition Failed")					\
	X(413, "Request Entity Too Large")				\
	X(414, "Request-URI Too Long")					\
	X(415, "Unsupported Media Type")				\
	X(416, "Requested Range Not Satisfiable")			\
	X(417, "Expectation Failed")					\
	X(421, "Misdirected Request")					\
	X(422, "Unprocessable Entity")					\
	X(423, "Locked")						\
	X(424, "Failed Dependency")					\
	X(425, "Too Early")						\
	X(426, "Upgrade Required")					\
	X(428, "Precondition Required")					\
	X(429, "Too Many Requests")					\
	X(431, "Request Header Fields Too Large")			\
	X(451, "Unavailable For Legal Reasons")				\
	X(500, "Internal Server Error")					\
	X(501, "Not Implemented")					\
	X(502, "Bad Gateway")						\
	X(503, "Service Unavailable")					\
	X(504, "Gateway Timeout")					\
	X(505, "HTTP Version Not Supported")				\
	X(506, "Variant Also Negotiates")				\
	X(507, "Insufficient Storage")					\
	X(508, "Loop Detected")						\
	X(510, "Not Extended")						\
	X(511, "Network Authentication Required")

#define HTTP_STATUS_ROW(n, t)	{n, #n, t},
// The closing row with number 0 is where a failed search in http_Status2Reason may land; no valid
// status equals 0, so landing there reads as not found.
const struct http_msg http_msg[] = {
	HTTP_STATUS_TABLE(HTTP_STATUS_ROW)
	{0, NULL, NULL}
};

// The binary search in http_Status2Reason depends on strictly rising numbers, so a misplaced or
// duplicate row has to stop the build rather than make lookups miss.
static constexpr bool
http_msg_sorted()
{
	constexpr unsigned nbr[] = {
#define HTTP_STATUS_NBR(n, t)	n,
		HTTP_STATUS_TABLE(HTTP_STATUS_NBR)
	};
	for (size_t u = 1; u < sizeof nbr / sizeof nbr[0]; u++)
		if (nbr[u - 1] >= nbr[u] || nbr[u] < 100 || nbr[u] > 999)
			return (false);
	return (sizeof nbr / sizeof nbr[0] == 62);
}
static_assert(http_msg_sorted(), "status rows: 62, sorted, three digits");

/*--------------------------------------------------------------------*/

static inline size_t
tlen(const txt &t)
{
	return ((size_t)(t.e - t.b));
}

// A hdr_t starts with a length byte, followed by the name with its colon and a NUL. For "Host:"
// the byte is 5, hdr[5] is the colon and the text starts at hdr + 1. The length counts the colon,
// so adding it to a slot's start lands just past the name.
size_t
http_hdr_len(hdr_t hdr)
{
	QCHECK_NN(hdr);
	size_t l = (unsigned char)hdr[0];
	QCHECK(l > 0);
	QCHECK(l == strlen(hdr + 1));
	QCHECK(hdr[l] == ':');
	return (l);
}

// The log buffer's id must say whose side the record belongs to.
static void
http_log_check(const struct qsl_log *qsl)
{
	QCHECK(qsl->wid.qxid & (QXID_CLIENTMARKER | QXID_BACKENDMARKER));
}

// The log tag is logtag plus an offset. With off at 0, a first-line slot uses its own index and
// all headers share HTTP_HDR_FIRST; a nonzero off overrides that, as http_drop_slots does for
// removals.
void
http_log_slot(const struct http *hp, unsigned u, unsigned off)
{
	if (hp->qsl == NULL)
		return;
	http_log_check(hp->qsl);
	if (off == 0)
		off = u < HTTP_HDR_FIRST ? u : HTTP_HDR_FIRST;
	QCHECK_NN(hp->hd[u].b);
	QSLbt(hp->qsl, (enum QSL_tag_e)(hp->logtag + off), hp->hd[u].b,
	    hp->hd[u].e);
}

// The loss is counted and the workspace marked even without a log, so callers can still detect the
// failure through the workspace. Only the two log records depend on qsl.
void
http_lostv(const struct http *hp, const char *fmt, va_list ap)
{
	char id[4];

	if (QSC_C_main != NULL)
		(void)__atomic_fetch_add(&QSC_C_main->losthdr, 1,
		    __ATOMIC_RELAXED);
	WS_Id(hp->ws, id);
	WS_MarkOverflow(hp->ws);
	if (hp->qsl == NULL)
		return;
	http_log_check(hp->qsl);
	QSLb(hp->qsl, SLT_Error, "out of workspace (%s)", id);
	QSLbv(hp->qsl, SLT_LostHeader, fmt, ap);
}

void
http_lost(const struct http *hp, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	http_lostv(hp, fmt, ap);
	va_end(ap);
}

// The length test must come first, since it keeps the colon probe inside the text. For "Host:" l
// is 5, so byte 4 must be the colon before four letters are compared without regard to case;
// "Hostname: x" fails at the probe.
static inline int
slot_is(const txt &t, hdr_t hdr, size_t l)
{
	return (tlen(t) >= l && t.b[l - 1] == ':' &&
	    !qct_caselencmp(t.b, hdr + 1, (ssize_t)l - 1));
}

// First header slot carrying the name (l is its length with the colon).
static unsigned
http_findhdr(const struct http *hp, hdr_t hdr, size_t l)
{
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		QCHECK_NN(hp->hd[u].b);
		if (slot_is(hp->hd[u], hdr, l))
			return (u);
	}
	// Slot 0 belongs to the first line, so 0 can safely mean that no header matched.
	return (0);
}

// The flag byte is cleared with each new text, so a mark left by the slot's former content cannot
// make http_IsFiltered drop the new one.
static void
http_set_slot(struct http *hp, unsigned u, const char *b, const char *e)
{
	hp->hd[u].b = b;
	hp->hd[u].e = e;
	hp->hdf[u] = 0;
}

/*--------------------------------------------------------------------*/

uint16_t
HTTP_Slots(unsigned max_hdr) noexcept
{
	unsigned n = max_hdr + HTTP_OWN_RESERVE;

	// Slot counts are kept in 16 bits, so a larger sum is capped instead of being cut to its low
	// bits.
	return ((uint16_t)(n > UINT16_MAX ? UINT16_MAX : n));
}

// Each slot needs one txt and one flag byte, and the total is rounded up to a multiple of 8: 250
// bytes become 256, while 256 stays as it is. HTTP_create insists on exactly this size.
unsigned
HTTP_estimate(unsigned nhttp) noexcept
{
	return ((unsigned)((sizeof(struct http) +
	    nhttp * (sizeof(txt) + 1) + 7) & ~(size_t)7));
}

// One block holds the struct, then the slot array, then the flag bytes. The caller owns the
// memory, and nhttp must be the count that was given to HTTP_estimate.
struct http *
HTTP_create(void *p, uint16_t nhttp, unsigned len) noexcept
{
	QCHECK_NN(p);
	QCHECK(len == HTTP_estimate(nhttp));
	memset(p, 0, len);
	struct http *hp = static_cast<struct http *>(p);
	hp->magic = HTTP_MAGIC;
	hp->hd = reinterpret_cast<txt *>(hp + 1);
	hp->shd = nhttp;
	hp->hdf = reinterpret_cast<unsigned char *>(hp->hd + nhttp);
	return (hp);
}

// Magic, shd and the two array pointers survive, so the same memory can be set up again without
// HTTP_create.
void
http_Teardown(struct http *hp) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(hp->shd > 0);
	hp->nhd = 0;
	hp->logtag = (enum QSL_tag_e)0;
	hp->qsl = NULL;
	hp->ws = NULL;
	hp->status = 0;
	hp->protover = 0;
	memset(hp->hd, 0, sizeof *hp->hd * hp->shd);
	memset(hp->hdf, 0, sizeof *hp->hdf * hp->shd);
}

void
HTTP_Setup(struct http *hp, struct ws *ws, struct qsl_log *qsl,
    enum QSL_tag_e whence) noexcept
{
	http_Teardown(hp);
	// The first-line slots count as present from the start though their texts are still NULL,
	// which lets http_SetH accept them and makes the first added header land at HTTP_HDR_FIRST.
	hp->nhd = HTTP_HDR_FIRST;
	hp->logtag = whence;
	hp->ws = ws;
	hp->qsl = qsl;
}

// Only pointers are copied, so the texts must outlive both sets. The destination keeps its own log
// and workspace; HTTP_Clone takes over those of the source too.
void
HTTP_Dup(struct http *to, const struct http *fm) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_OBJ_NN(fm, HTTP_MAGIC);
	QCHECK(fm->nhd <= to->shd);
	if (fm->nhd > 0) {
		memcpy(to->hd, fm->hd, fm->nhd * sizeof *to->hd);
		memcpy(to->hdf, fm->hdf, fm->nhd * sizeof *to->hdf);
	}
	to->nhd = fm->nhd;
	to->logtag = fm->logtag;
	to->status = fm->status;
	to->protover = fm->protover;
}

void
HTTP_Clone(struct http *to, const struct http *fm) noexcept
{
	HTTP_Dup(to, fm);
	to->qsl = fm->qsl;
	to->ws = fm->ws;
}

void
http_FilterReq(struct http *to, const struct http *fm, unsigned how) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_OBJ_NN(fm, HTTP_MAGIC);
	QCHECK(to->shd >= HTTP_HDR_FIRST);
	for (unsigned u = HTTP_HDR_METHOD; u <= HTTP_HDR_PROTO; u++) {
		QCHECK_NN(fm->hd[u].b);
		to->hd[u] = fm->hd[u];
		to->hdf[u] = fm->hdf[u];
		http_log_slot(to, u, 0);
	}
	to->protover = fm->protover;
	to->status = fm->status;
	to->nhd = HTTP_HDR_FIRST;
	for (unsigned u = HTTP_HDR_FIRST; u < fm->nhd; u++) {
		QCHECK_NN(fm->hd[u].b);
		if (http_IsFiltered(fm, u, how))
			continue;
		// Running out of slots here is an assertion failure, not a lost header, so the destination
		// must be sized for every header that passes the filter.
		QCHECK(to->nhd < to->shd);
		http_set_slot(to, to->nhd, fm->hd[u].b, fm->hd[u].e);
		http_log_slot(to, to->nhd, 0);
		to->nhd++;
	}
}

// Afterwards the texts lie in the set's own workspace, so the set no longer depends on the storage
// they came from. If a copy fails the loop stops, leaving the earlier slots moved and the rest
// still pointing to their old storage.
void
http_CopyHome(const struct http *hp) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	for (unsigned u = 0; u < hp->nhd; u++) {
		if (hp->hd[u].b == NULL) {
			QCHECK(u < HTTP_HDR_FIRST);
			continue;
		}
		size_t l = tlen(hp->hd[u]);
		// The extra byte is the terminating NUL, which must be in the workspace as well because
		// callers read slot texts as C strings.
		if (WS_Allocated(hp->ws, hp->hd[u].b, (ssize_t)l + 1))
			continue;
		char *p = static_cast<char *>(
		    WS_Copy(hp->ws, hp->hd[u].b, (int)l + 1));
		if (p == NULL) {
			http_lost(hp, "%s", hp->hd[u].b);
			return;
		}
		hp->hd[u].b = p;
		hp->hd[u].e = p + l;
	}
}

/*--------------------------------------------------------------------*/

void
http_SetH(struct http *to, unsigned n, const char *fm) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK(n < to->nhd);
	QCHECK_NN(fm);
	http_set_slot(to, n, fm, strchr(fm, '\0'));
	http_log_slot(to, n, 0);
	if (n == HTTP_HDR_PROTO)
		http_Proto(to);
}

void
http_ForceField(struct http *to, unsigned n, const char *t) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK(n == HTTP_HDR_METHOD || n == HTTP_HDR_PROTO);
	QCHECK_NN(t);
	const txt &s = to->hd[n];
	if (s.b == NULL || tlen(s) != strlen(t) || memcmp(s.b, t, tlen(s)))
		http_SetH(to, n, t);
}

void
http_Proto(struct http *to) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	const char *fm = to->hd[HTTP_HDR_PROTO].b;
	// Clearing first means a missing or malformed protocol leaves 0 rather than an old version.
	// "HTTP/1.1" is exactly 8 bytes and yields 10 * 1 + 1, or 11.
	to->protover = 0;
	if (fm == NULL || tlen(to->hd[HTTP_HDR_PROTO]) != 8)
		return;
	if (qct_caselencmp(fm, "HTTP/", 5) || !qct_is(fm[5], QCT_CLS_DIGIT) ||
	    fm[6] != '.' || !qct_is(fm[7], QCT_CLS_DIGIT))
		return;
	to->protover = (uint8_t)(10 * (fm[5] - '0') + (fm[7] - '0'));
}

const char *
http_GetMethod(const struct http *hp) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK_NN(hp->hd[HTTP_HDR_METHOD].b);
	return (hp->hd[HTTP_HDR_METHOD].b);
}

const char *
http_Status2Reason(unsigned status, const char **sstr) noexcept
{
	// Values above 999 carry extra information in the higher digits, and only the last three
	// select a row: 1404 looks up 404. For an unlisted code *sstr is left untouched, which
	// http_SetStatus relies on by presetting it to NULL.
	status %= 1000;
	QCHECK(status >= 100);
	// Sorted and short: a binary search is cheap and branch-light.
	size_t lo = 0, hi = sizeof http_msg / sizeof http_msg[0] - 1;
	while (lo < hi) {
		size_t mid = (lo + hi) / 2;
		if (http_msg[mid].nbr < status)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (http_msg[lo].nbr == status) {
		if (sstr != NULL)
			*sstr = http_msg[lo].status;
		return (http_msg[lo].txt);
	}
	return ("Unknown HTTP Status");
}

void
http_SetStatus(struct http *to, uint16_t status, const char *reason) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	// The full value is kept, while the status text uses only the last three digits: 1404 is
	// stored as 1404 but shown as "404". http_GetStatus returns the former and http_IsStatus
	// compares the latter.
	to->status = status;
	unsigned code = status % 1000U;
	QCHECK(code >= 100);
	const char *sstr = NULL;
	const char *r = http_Status2Reason(code, &sstr);
	if (reason == NULL)
		reason = r;
	if (sstr != NULL) {
		http_SetH(to, HTTP_HDR_STATUS, sstr);
	} else {
		// An unlisted code has no static text, and buf dies with this block, so the slot needs a
		// workspace copy.
		char buf[4];
		snprintf(buf, sizeof buf, "%03u", code);
		const char *p =
		    static_cast<const char *>(WS_Copy(to->ws, buf, -1));
		if (p == NULL)
			http_lost(to, "%s", buf);
		else
			http_SetH(to, HTTP_HDR_STATUS, p);
	}
	http_SetH(to, HTTP_HDR_REASON, reason);
}

void
http_PutResponse(struct http *to, const char *proto, uint16_t status,
    const char *reason) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	if (proto != NULL)
		http_SetH(to, HTTP_HDR_PROTO, proto);
	http_SetStatus(to, status, reason);
}

uint16_t
http_GetStatus(const struct http *hp) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	return (hp->status);
}

int
http_IsStatus(const struct http *hp, int val) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK(val >= 100 && val <= 999);
	return (val == (int)(hp->status % 1000));
}

/*--------------------------------------------------------------------*/

int
http_GetHdr(const struct http *hp, hdr_t hdr, const char **ptr) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	size_t l = http_hdr_len(hdr);
	unsigned u = http_findhdr(hp, hdr, l);
	if (u == 0) {
		if (ptr != NULL)
			*ptr = NULL;
		return (0);
	}
	if (ptr != NULL) {
		const char *p = hp->hd[u].b + l;
		while (p < hp->hd[u].e && qct_is(*p, QCT_CLS_BLANK))
			p++;
		*ptr = p;
	}
	return (1);
}

int
http_HdrIs(const struct http *hp, hdr_t hdr, const char *val) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	QCHECK_NN(val);
	size_t l = http_hdr_len(hdr);
	unsigned u = http_findhdr(hp, hdr, l);
	if (u == 0)
		return (0);
	const char *p = hp->hd[u].b + l;
	while (p < hp->hd[u].e && qct_is(*p, QCT_CLS_BLANK))
		p++;
	size_t n = (size_t)(hp->hd[u].e - p);
	// Comparing lengths first rules out a mere prefix match; the value itself is compared without
	// regard to case.
	return (n == strlen(val) && !qct_caselencmp(p, val, (ssize_t)n));
}

unsigned
http_CountHdr(const struct http *hp, hdr_t hdr) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	size_t l = http_hdr_len(hdr);
	unsigned n = 0;
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		QCHECK_NN(hp->hd[u].b);
		if (slot_is(hp->hd[u], hdr, l))
			n++;
	}
	return (n);
}

int
http_IsHdr(const txt *hh, hdr_t hdr) noexcept
{
	QCHECK_NN(hh);
	size_t l = http_hdr_len(hdr);
	return (hh->b != NULL && slot_is(*hh, hdr, l));
}

// The slot points straight at hdr, so the caller must keep that string alive and unchanged.
void
http_SetHeader(struct http *to, const char *hdr) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_NN(hdr);
	if (to->nhd >= to->shd) {
		http_lost(to, "%s", hdr);
		return;
	}
	http_set_slot(to, to->nhd, hdr, strchr(hdr, '\0'));
	http_log_slot(to, to->nhd, 0);
	to->nhd++;
}

void
http_PrintfHeader(struct http *to, const char *fmt, ...) noexcept
{
	va_list ap, ap2;

	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_NN(fmt);
	va_start(ap, fmt);
	// The first formatting attempt uses up ap, so the loss path needs its own copy of the
	// arguments.
	va_copy(ap2, ap);
	unsigned l = WS_ReserveAll(to->ws);
	int n = -1;
	char *p = NULL;
	if (l > 0 && to->nhd < to->shd) {
		p = static_cast<char *>(WS_Reservation(to->ws));
		n = QFMT_vsnprintf(p, l, fmt, ap);
	}
	// n excludes the NUL, so the text fits only when n + 1 bytes do. The preset -1 sends a full
	// slot array or an empty reservation down the same loss path.
	if (n < 0 || (unsigned)n + 1 > l) {
		WS_Release(to->ws, 0);
		// The log writer formats the lost text itself, so it is whole
		// even though the workspace could not hold it.
		http_lostv(to, fmt, ap2);
	} else {
		WS_Release(to->ws, (unsigned)n + 1);
		http_set_slot(to, to->nhd, p, p + n);
		http_log_slot(to, to->nhd, 0);
		to->nhd++;
	}
	va_end(ap2);
	va_end(ap);
}

// Despite its name, fmt is copied literally as the header's prefix and the date is written right
// behind it, so it must bring its own colon and space.
void
http_TimeHeader(struct http *to, const char *fmt, qtim_real now) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_NN(fmt);
	if (to->nhd >= to->shd) {
		http_lost(to, "%s", fmt);
		return;
	}
	size_t l = strlen(fmt);
	char *p = static_cast<char *>(WS_Alloc(to->ws, (unsigned)l + 30));
	if (p == NULL) {
		http_lost(to, "%s", fmt);
		return;
	}
	static_assert(QTIM_FORMAT_SIZE <= 30, "an HTTP date fits 30 bytes");
	memcpy(p, fmt, l);
	QTIM_format(now, p + l);
	http_set_slot(to, to->nhd, p, strchr(p, '\0'));
	http_log_slot(to, to->nhd, 0);
	to->nhd++;
}

// The header "name: a" or "name: a, b" (b not NULL), as http_PrintfHeader
// makes it from "%s %s" or "%s %s, %s", without reading a format: every
// request adds a few of these.
static void
http_join_header(struct http *to, hdr_t hdr, const char *a, const char *b)
{
	size_t ln, la, lb, n;
	unsigned l;
	char *p = NULL;

	ln = strlen(hdr + 1);
	la = strlen(a);
	lb = b != NULL ? strlen(b) : 0;
	// n excludes the NUL. For "Via:" with "a" and "b" it is 4 + 1 + 1 + 2 + 1, or 9, the length of
	// "Via: a, b", and 10 bytes are kept.
	n = ln + 1 + la + (b != NULL ? 2 + lb : 0);
	l = WS_ReserveAll(to->ws);
	if (l > 0 && to->nhd < to->shd && n + 1 <= l) {
		p = static_cast<char *>(WS_Reservation(to->ws));
		memcpy(p, hdr + 1, ln);
		p[ln] = ' ';
		memcpy(p + ln + 1, a, la);
		if (b != NULL) {
			memcpy(p + ln + 1 + la, ", ", 2);
			memcpy(p + ln + 3 + la, b, lb);
		}
		p[n] = '\0';
		WS_Release(to->ws, (unsigned)n + 1);
		http_set_slot(to, to->nhd, p, p + n);
		http_log_slot(to, to->nhd, 0);
		to->nhd++;
		return;
	}
	WS_Release(to->ws, 0);
	if (b != NULL)
		http_lost(to, "%s %s, %s", hdr + 1, a, b);
	else
		http_lost(to, "%s %s", hdr + 1, a);
}

void
http_ForceHeader(struct http *to, hdr_t hdr, const char *val) noexcept
{
	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_NN(val);
	// A header that already has this value is left in place, which saves workspace and log
	// records. The test looks at the first match only.
	if (http_HdrIs(to, hdr, val))
		return;
	http_Unset(to, hdr);
	http_join_header(to, hdr, val, NULL);
}

void
http_AppendHeader(struct http *to, hdr_t hdr, const char *val) noexcept
{
	const char *old;

	QCHECK_OBJ_NN(to, HTTP_MAGIC);
	QCHECK_NN(val);
	// Merging duplicates first leaves one header to extend; otherwise http_Unset would discard the
	// values of the later ones.
	http_CollectHdr(to, hdr);
	if (http_GetHdr(to, hdr, &old)) {
		// The old text stays where it is: texts are never freed.
		http_Unset(to, hdr);
		http_join_header(to, hdr, old, val);
	} else {
		http_join_header(to, hdr, val, NULL);
	}
}

// Removes the header slots drop picks, each logged as unset; the others
// keep their order.
template <class F>
static void
http_drop_slots(struct http *hp, F drop)
{
	// v is the next slot to keep and never passes u, so moving entries down in place cannot
	// overwrite one not yet examined. Flag bytes must move along with their texts.
	unsigned v = HTTP_HDR_FIRST;
	for (unsigned u = HTTP_HDR_FIRST; u < hp->nhd; u++) {
		QCHECK_NN(hp->hd[u].b);
		if (drop(hp->hd[u])) {
			http_log_slot(hp, u, 6);
			continue;
		}
		if (v != u) {
			hp->hd[v] = hp->hd[u];
			hp->hdf[v] = hp->hdf[u];
		}
		v++;
	}
	hp->nhd = (uint16_t)v;
}

void
http_Unset(struct http *hp, hdr_t hdr) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	size_t l = http_hdr_len(hdr);
	http_drop_slots(hp, [&](const txt &t) { return (slot_is(t, hdr, l)); });
}

void
http_UnsetAllButFraming(struct http *hp) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	size_t lcl = http_hdr_len(H_Content_Length);
	size_t lte = http_hdr_len(H_Transfer_Encoding);
	http_drop_slots(hp, [&](const txt &t) {
		return (!slot_is(t, H_Content_Length, lcl) &&
		    !slot_is(t, H_Transfer_Encoding, lte));
	});
}

void
http_CollectHdr(struct http *hp, hdr_t hdr) noexcept
{
	http_CollectHdrSep(hp, hdr, NULL);
}

/*
 * The merged text is built first and the slots are compacted only once it
 * fit: a merge that runs out of workspace leaves slots, flag bytes and nhd
 * as they were, so no header is lost or shown twice.
 */
void
http_CollectHdrSep(struct http *hp, hdr_t hdr, const char *sep) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	size_t l = http_hdr_len(hdr);
	if (WS_Overflowed(hp->ws))
		return;
	if (sep == NULL || *sep == '\0')
		sep = ", ";
	size_t ls = strlen(sep);
	unsigned f = http_findhdr(hp, hdr, l);
	// With no match, or with the first match in the last slot, there is nothing to merge and no
	// workspace is touched.
	if (f == 0 || f == (unsigned)hp->nhd - 1)
		return;

	char *b = NULL;
	size_t avail = 0, ml = 0;
	for (unsigned u = f + 1; u < hp->nhd; u++) {
		QCHECK_NN(hp->hd[u].b);
		if (!slot_is(hp->hd[u], hdr, l))
			continue;
		// The reservation is made only when a second match turns up, so a header that occurs once
		// costs nothing.
		if (b == NULL) {
			avail = WS_ReserveAll(hp->ws);
			size_t x = tlen(hp->hd[f]);
			if (x + 1 > avail)
				goto lost;
			b = static_cast<char *>(WS_Reservation(hp->ws));
			memcpy(b, hp->hd[f].b, x);
			ml = x;
		}
		const char *v = hp->hd[u].b + l;
		while (v < hp->hd[u].e && qct_is(*v, QCT_CLS_BLANK))
			v++;
		size_t x = (size_t)(hp->hd[u].e - v);
		// The sum covers the text so far, the separator, the value and the NUL. Merging "Accept:
		// a" with "Accept: b" needs 9 + 2 + 1 + 1, or 13 bytes, and gives "Accept: a, b".
		if (ml + ls + x + 1 > avail)
			goto lost;
		memcpy(b + ml, sep, ls);
		memcpy(b + ml + ls, v, x);
		ml += ls + x;
	}
	if (b == NULL)
		return;
	b[ml] = '\0';

	{
		unsigned w = f + 1;
		for (unsigned u = f + 1; u < hp->nhd; u++) {
			if (slot_is(hp->hd[u], hdr, l))
				continue;
			if (w != u) {
				hp->hd[w] = hp->hd[u];
				hp->hdf[w] = hp->hdf[u];
			}
			w++;
		}
		hp->nhd = (uint16_t)w;
	}
	// The first match keeps its position and flag byte and takes over the merged text; releasing
	// ml + 1 bytes then makes that text permanent.
	hp->hd[f].b = b;
	hp->hd[f].e = b + ml;
	WS_Release(hp->ws, (unsigned)ml + 1);
	return;

lost:
	WS_Release(hp->ws, 0);
	http_lost(hp, "%s", hdr + 1);
}

// A slot's own HDF_FILTERED mark wins whatever how says, even for first-line slots. Otherwise a
// header is dropped when its name's flags share a bit with how; unknown names and texts without a
// colon pass.
int
http_IsFiltered(const struct http *fm, unsigned u, unsigned how) noexcept
{
	QCHECK_OBJ_NN(fm, HTTP_MAGIC);
	QCHECK(u < fm->shd);
	if (fm->hdf[u] & HDF_FILTERED)
		return (1);
	if (u < HTTP_HDR_FIRST)
		return (0);
	const txt &t = fm->hd[u];
	QCHECK_NN(t.b);
	const char *e = static_cast<const char *>(memchr(t.b, ':', tlen(t)));
	if (e == NULL)
		return (0);
	const struct http_hdrflg *f = http_hdr_flags(t.b, e);
	return (f != NULL && (f->flag & how) != 0);
}

void
http_QSL_log(const struct http *hp) noexcept
{
	QCHECK_OBJ_NN(hp, HTTP_MAGIC);
	for (unsigned u = 0; u < hp->nhd; u++)
		if (hp->hd[u].b != NULL)
			http_log_slot(hp, u, 0);
}
