/*
 * Code: bin/quorland/cache/cache_{http,http_hdr,http_vp,rfc2616}.cc
 *
 * HTTP messages: the header-set record every request and response head is
 * held in, the well-known header names and the packed form of stored heads. */
#ifndef QHTTP_H_INCLUDED
#define QHTTP_H_INCLUDED

#include <stdint.h>
#include <sys/types.h>

#include "qhttp-t.h"

#include "qsl_tags.h"
#include "qtim.h"
#include "qtxt.h"

#ifdef __cplusplus
extern "C" {
#define QHTTP_NOEXCEPT	noexcept
#else
#define QHTTP_NOEXCEPT
#endif

struct qsl_log;
struct ws;
struct worker;
struct objcore;

/* Body framing descriptors, compared by address. */
extern const struct body_status BS_NONE[1];
extern const struct body_status BS_ERROR[1];
extern const struct body_status BS_CHUNKED[1];
extern const struct body_status BS_LENGTH[1];
extern const struct body_status BS_EOF[1];
extern const struct body_status BS_TAKEN[1];
extern const struct body_status BS_CACHED[1];

/* Status reasons, sorted by code and ended by a row with code 0. */
extern const struct http_msg http_msg[];

/* The class-flag hash table and its association values. */
extern const struct http_hdrflg http_hdrflg[HTTP_HDRFLG_SIZE];
extern const unsigned char http_asso_values[256];

#define QHTTP__HDR(id, len, name, fl)	extern const char H_##id[];
HTTP_HDR_TABLE(QHTTP__HDR)
#undef QHTTP__HDR

/* First-line pseudo names of a stored head, for HTTP_GetHdrPack. */
extern const char H__Proto[];
extern const char H__Status[];
extern const char H__Reason[];

/*--------------------------------------------------------------------
 * Creation, binding and copying
 */

/* Accepts the most header lines a peer may send (http_max_hdr); returns
 * the slots a header set needs for them and the fields the daemon adds
 * (HTTP_OWN_RESERVE), at most 65535. */
uint16_t HTTP_Slots(unsigned max_hdr) QHTTP_NOEXCEPT;
/* Accepts a slot count; returns the size of the block HTTP_create needs. */
unsigned HTTP_estimate(unsigned nhttp) QHTTP_NOEXCEPT;
/* Accepts a block, a slot count and the block's length (which must equal
 * HTTP_estimate); returns the record laid out at the block's start. */
struct http *HTTP_create(void *p, uint16_t nhttp, unsigned len)
    QHTTP_NOEXCEPT;
/* Accepts a record, its workspace, log buffer (or null) and log-tag base;
 * clears and binds it with nhd at HTTP_HDR_FIRST. */
void HTTP_Setup(struct http *hp, struct ws *ws, struct qsl_log *qsl,
    enum QSL_tag_e whence) QHTTP_NOEXCEPT;
/* Accepts a record; clears every field but magic, shd, hd and hdf. */
void http_Teardown(struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a destination and a source; copies slots, flag bytes, nhd,
 * logtag, status and protover. */
void HTTP_Dup(struct http *to, const struct http *fm) QHTTP_NOEXCEPT;
/* HTTP_Dup plus the log buffer and workspace binding. */
void HTTP_Clone(struct http *to, const struct http *fm) QHTTP_NOEXCEPT;
/* Accepts a destination, a request and a class mask; copies the first line
 * and the headers the mask lets through, sharing the texts. */
void http_FilterReq(struct http *to, const struct http *fm, unsigned how)
    QHTTP_NOEXCEPT;
/* Accepts a record; copies every text outside its workspace into it. */
void http_CopyHome(const struct http *hp) QHTTP_NOEXCEPT;

/*--------------------------------------------------------------------
 * First line and status
 */

/* Accepts a record, a slot below nhd and a NUL-terminated text; sets and
 * logs the slot (slot 2 recomputes protover). */
void http_SetH(struct http *to, unsigned n, const char *fm) QHTTP_NOEXCEPT;
/* Accepts a record, HTTP_HDR_METHOD or HTTP_HDR_PROTO and a text; sets the
 * slot when it is empty or differs. */
void http_ForceField(struct http *to, unsigned n, const char *t)
    QHTTP_NOEXCEPT;
/* Accepts a record; sets protover from the protocol slot. */
void http_Proto(struct http *to) QHTTP_NOEXCEPT;
/* Accepts a record; returns its (non-empty) method text. */
const char *http_GetMethod(const struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a status (code = status % 1000, at least 100) and an optional out
 * pointer; returns the reason and the three-digit text through the pointer,
 * or "Unknown HTTP Status" leaving the pointer untouched. */
const char *http_Status2Reason(unsigned status, const char **sstr)
    QHTTP_NOEXCEPT;
/* Accepts a record, a status and a reason or null; sets status, slot 3
 * and slot 4. */
void http_SetStatus(struct http *to, uint16_t status, const char *reason)
    QHTTP_NOEXCEPT;
/* Accepts a record, a protocol or null, a status and a reason or null. */
void http_PutResponse(struct http *to, const char *proto, uint16_t status,
    const char *reason) QHTTP_NOEXCEPT;
/* Accepts a record; returns its status. */
uint16_t http_GetStatus(const struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a record and a value in 100..999; returns 1 when status % 1000
 * equals it. */
int http_IsStatus(const struct http *hp, int val) QHTTP_NOEXCEPT;

/*--------------------------------------------------------------------
 * Headers
 */

/* Accepts a record, a name and an optional out pointer; returns 1 with the
 * value (blanks skipped) of the first such header, else 0 and null. */
int http_GetHdr(const struct http *hp, hdr_t hdr, const char **ptr)
    QHTTP_NOEXCEPT;
/* Accepts a record, a name and a value; returns 1 when the header's whole
 * value equals the value, ignoring ASCII case. */
int http_HdrIs(const struct http *hp, hdr_t hdr, const char *val)
    QHTTP_NOEXCEPT;
/* Accepts a record and a name; returns how many headers carry it. */
unsigned http_CountHdr(const struct http *hp, hdr_t hdr) QHTTP_NOEXCEPT;
/* Accepts a text and a name; returns 1 when the text starts with the name
 * and its colon, ignoring ASCII case. */
int http_IsHdr(const txt *hh, hdr_t hdr) QHTTP_NOEXCEPT;
/* Accepts a record and a whole header line; appends it (a full record makes
 * the lost-header report instead). */
void http_SetHeader(struct http *to, const char *hdr) QHTTP_NOEXCEPT;
/* Accepts a record, a format and its arguments; appends the formatted
 * header, built on the workspace. */
void http_PrintfHeader(struct http *to, const char *fmt, ...) QHTTP_NOEXCEPT
    __attribute__((__format__(__printf__, 2, 3)));
/* Accepts a record, a prefix such as "Date: " and a time; appends the
 * prefix followed by the time as an HTTP date. */
void http_TimeHeader(struct http *to, const char *fmt, qtim_real now)
    QHTTP_NOEXCEPT;
/* Accepts a record, a name and a value; unless the header already has the
 * value, replaces every header of the name by "Name: value". */
void http_ForceHeader(struct http *to, hdr_t hdr, const char *val)
    QHTTP_NOEXCEPT;
/* Accepts a record, a name and a value; folds the header's duplicates and
 * appends ", value" to it, or adds it. */
void http_AppendHeader(struct http *to, hdr_t hdr, const char *val)
    QHTTP_NOEXCEPT;
/* Accepts a record and a name; removes every header of the name. */
void http_Unset(struct http *hp, hdr_t hdr) QHTTP_NOEXCEPT;
/* Accepts a record; removes every header but Content-Length and
 * Transfer-Encoding, which frame the body. */
void http_UnsetAllButFraming(struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a record and a name; merges its headers into the first with
 * ", ". */
void http_CollectHdr(struct http *hp, hdr_t hdr) QHTTP_NOEXCEPT;
/* Accepts a record, a name and a separator (null or empty: ", "); merges
 * the headers of the name into the first.  Out of workspace: the
 * lost-header report and the record unchanged. */
void http_CollectHdrSep(struct http *hp, hdr_t hdr, const char *sep)
    QHTTP_NOEXCEPT;
/* Accepts a record, a slot and a class mask; returns 1 when the slot is
 * marked filtered or names a header whose class flags meet the mask. */
int http_IsFiltered(const struct http *hp, unsigned u, unsigned how)
    QHTTP_NOEXCEPT;
/* Returns the Via value built by HTTP_Init. */
const char *http_ViaHeader(void) QHTTP_NOEXCEPT;
/* Accepts a record; logs every non-empty slot under its family tag. */
void http_QSL_log(const struct http *hp) QHTTP_NOEXCEPT;

/*--------------------------------------------------------------------
 * Well-known headers and stored heads
 */

/* Worker start-up: checks the class-flag table and builds the Via value. */
void HTTP_Init(void) QHTTP_NOEXCEPT;
/* Accepts a name [b, e) without its colon; returns its table entry or
 * null. */
const struct http_hdrflg *http_hdr_flags(const char *b, const char *e)
    QHTTP_NOEXCEPT;
/* Accepts a message and a class mask; returns the bytes HTTP_Encode
 * writes, rounded up to 8. */
unsigned http_EstimateWS(const struct http *fm, unsigned how) QHTTP_NOEXCEPT;
/* Accepts a message, a destination of len (>= 5) bytes and a class mask;
 * writes the packed head. */
void HTTP_Encode(const struct http *fm, uint8_t *p0, unsigned len,
    unsigned how) QHTTP_NOEXCEPT;
/* Accepts a message with a log buffer and a packed head; returns 0, or -1
 * (with an Error record) when the message is too small. */
int HTTP_Decode(struct http *to, const uint8_t *fm) QHTTP_NOEXCEPT;
/* Accepts a worker and an object core with OA_HEADERS; returns the stored
 * status. */
uint16_t HTTP_GetStatusPack(struct worker *wrk, struct objcore *oc)
    QHTTP_NOEXCEPT;
/* Accepts a worker, a core and a cursor (null to start); advances it and
 * returns 1 on a stored header, 0 at the end. */
int HTTP_IterHdrPack(struct worker *wrk, struct objcore *oc, const char **p)
    QHTTP_NOEXCEPT;
/* Accepts a worker, a core and a name (or a pseudo name H__*); returns the
 * stored value or null. */
const char *HTTP_GetHdrPack(struct worker *wrk, struct objcore *oc,
    hdr_t hdr) QHTTP_NOEXCEPT;
/* Accepts a worker, a core and a fresh response; takes the stored first
 * line and adds the stored headers the response lacks. Returns 0, or -1
 * with the response unchanged when the merged fields would not fit in the
 * slots a backend response may fill. */
int HTTP_Merge(struct worker *wrk, struct objcore *oc, struct http *to)
    QHTTP_NOEXCEPT;

/*--------------------------------------------------------------------
 * Header value parsing and caching rules: declared below by their module.
 */

/* ---- Header value parsing (cache_http_vp.cc) ---- */

struct stream_close;

/* Accepts a record, a name, a token and optional out pointers; returns 1
 * when an element of the comma-separated header is the token (quoted
 * byte-exact, else case-insensitive), with begin and end of what follows it
 * in the element (both null when nothing does), else 0 and nulls. */
int http_GetHdrToken(const struct http *hp, hdr_t hdr, const char *token,
    const char **pb, const char **pe) QHTTP_NOEXCEPT;
/* Accepts a record, a name and a token; returns the token's q value: 0 when
 * it is absent, 1 when it has no q parameter. */
double http_GetHdrQ(const struct http *hp, hdr_t hdr, const char *token)
    QHTTP_NOEXCEPT;
/* Accepts a record, a name, a token and an optional out pointer; returns
 * the token search's result, with the text after the token's "=" (to the
 * end of the header value) or null through the pointer. */
int http_GetHdrField(const struct http *hp, hdr_t hdr, const char *token,
    const char **ptr) QHTTP_NOEXCEPT;
/* Accepts a record; returns Content-Length, -1 when absent, -2 when
 * malformed. */
/* Whether [b, e) is uri-host [":" port]; empty counts. */
int http_IsAuthority(const char *b, const char *e) QHTTP_NOEXCEPT;

ssize_t http_GetContentLength(const struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a record and optional out pointers; returns the complete length
 * of a bytes Content-Range with its first and last byte (-1 for "*"); -1
 * when absent, of another unit or with complete length "*"; -2 when
 * malformed or inconsistent. */
ssize_t http_GetContentRange(const struct http *hp, ssize_t *lo,
    ssize_t *hi) QHTTP_NOEXCEPT;
/* Accepts a record, optional out pointers and the object length (negative:
 * not known); returns null with the range (both -1 without a Range header)
 * or a constant error text. */
const char *http_GetRange(const struct http *hp, ssize_t *lo, ssize_t *hi,
    ssize_t len) QHTTP_NOEXCEPT;
/* Accepts a record and SC_REQ_CLOSE or SC_RESP_CLOSE; merges Connection,
 * marks the headers it names filtered and returns the close reason (or
 * SC_RX_BAD when it names a well-known end-to-end header). A "close" token
 * is never undone by a later "keep-alive"; HTTP/1.0 with Transfer-Encoding
 * always closes (SC_REQ_HTTP10). */
const struct stream_close *http_DoConnection(struct http *hp,
    const struct stream_close *sc_close) QHTTP_NOEXCEPT;

/* ---- Caching rules (cache_rfc2616.cc) ---- */

struct rerazad;
struct req;

/* Accepts a fetch context with its backend response and object core, the
 * time now (not 0 or NaN) and four out pointers; sets origin time, ttl,
 * grace and keep and logs the TTL record (not for a private object). */
void RFC2616_Ttl(struct rerazad *bo, qtim_real now, qtim_real *t_origin,
    float *ttl, float *grace, float *keep) QHTTP_NOEXCEPT;
/* Accepts a request message; returns 1 when the client accepts gzip. */
unsigned RFC2616_Req_Gzip(const struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a client request with its response; returns 1 when the 200
 * response may be answered with a 304. */
int RFC2616_Do_Cond(const struct req *req) QHTTP_NOEXCEPT;
/* Accepts a message; turns a strong ETag into a weak one. */
void RFC2616_Weaken_Etag(struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a message; makes Vary name Accept-Encoding. */
void RFC2616_Vary_AE(struct http *hp) QHTTP_NOEXCEPT;
/* Accepts a message or null, a worker or null and a core or null; returns
 * the Last-Modified text when it is a strong validator, else null. */
const char *RFC2616_Strong_LM(const struct http *hp, struct worker *wrk,
    struct objcore *oc) QHTTP_NOEXCEPT;

/* ---- end of header value parsing and caching rules ---- */

#ifdef __cplusplus
}
#endif

#endif /* QHTTP_H_INCLUDED */
