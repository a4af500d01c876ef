/*
 * Code: none
 *
 * HTTP messages, their records: the header-set record every request and
 * response head is held in, body framing, status reasons and the table of
 * well-known header names. */
#ifndef QHTTP_T_H_INCLUDED
#define QHTTP_T_H_INCLUDED

#include <stdint.h>

#include "qsl_tags.h"
#include "qtxt.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsl_log;
struct ws;
struct worker;
struct objcore;

/*
 * The well-known headers: X(identifier, "\length", "Name", class flags).
 * The length escape is the name's length plus one (for the colon); the
 * definitions check it at compile time.  One table: the H_* constants, the
 * class-flag hash table and the tests are all made from it.
 */
#define HTTP_HDR_TABLE(X)						\
	X(Accept,		"\007", "Accept",		0x00)	\
	X(Accept_Charset,	"\017", "Accept-Charset",	0x00)	\
	X(Accept_Encoding,	"\020", "Accept-Encoding",	0x00)	\
	X(Accept_Language,	"\020", "Accept-Language",	0x00)	\
	X(Accept_Ranges,	"\016", "Accept-Ranges",	0x07)	\
	X(Age,			"\004", "Age",			0x0c)	\
	X(Allow,		"\006", "Allow",		0x00)	\
	X(Authorization,	"\016", "Authorization",	0x00)	\
	X(Cache_Control,	"\016", "Cache-Control",	0x02)	\
	X(Connection,		"\013", "Connection",		0x1f)	\
	X(Content_Encoding,	"\021", "Content-Encoding",	0x00)	\
	X(Content_Language,	"\021", "Content-Language",	0x00)	\
	X(Content_Length,	"\017", "Content-Length",	0x00)	\
	X(Content_Location,	"\021", "Content-Location",	0x00)	\
	X(Content_MD5,		"\014", "Content-MD5",		0x00)	\
	X(Content_Range,	"\016", "Content-Range",	0x06)	\
	X(Content_Type,		"\015", "Content-Type",		0x00)	\
	X(Cookie,		"\007", "Cookie",		0x00)	\
	X(Date,			"\005", "Date",			0x00)	\
	X(ETag,			"\005", "ETag",			0x00)	\
	X(Expect,		"\007", "Expect",		0x00)	\
	X(Expires,		"\010", "Expires",		0x00)	\
	X(From,			"\005", "From",			0x00)	\
	X(Host,			"\005", "Host",			0x00)	\
	X(HTTP2_Settings,	"\017", "HTTP2-Settings",	0x1f)	\
	X(If_Match,		"\011", "If-Match",		0x02)	\
	X(If_Modified_Since,	"\022", "If-Modified-Since",	0x02)	\
	X(If_None_Match,	"\016", "If-None-Match",	0x02)	\
	X(If_Range,		"\011", "If-Range",		0x02)	\
	X(If_Unmodified_Since,	"\024", "If-Unmodified-Since",	0x02)	\
	X(Keep_Alive,		"\013", "Keep-Alive",		0x1f)	\
	X(Last_Modified,	"\016", "Last-Modified",	0x00)	\
	X(Location,		"\011", "Location",		0x00)	\
	X(Max_Forwards,		"\015", "Max-Forwards",		0x00)	\
	X(Pragma,		"\007", "Pragma",		0x00)	\
	X(Proxy_Authenticate,	"\023", "Proxy-Authenticate",	0x06)	\
	X(Proxy_Authorization,	"\024", "Proxy-Authorization",	0x06)	\
	X(Range,		"\006", "Range",		0x06)	\
	X(Referer,		"\010", "Referer",		0x00)	\
	X(Retry_After,		"\014", "Retry-After",		0x00)	\
	X(Server,		"\007", "Server",		0x00)	\
	X(Set_Cookie,		"\013", "Set-Cookie",		0x00)	\
	X(TE,			"\003", "TE",			0x0f)	\
	X(Trailer,		"\010", "Trailer",		0x0f)	\
	X(Transfer_Encoding,	"\022", "Transfer-Encoding",	0x1f)	\
	X(Upgrade,		"\010", "Upgrade",		0x1f)	\
	X(User_Agent,		"\013", "User-Agent",		0x00)	\
	X(Vary,			"\005", "Vary",			0x00)	\
	X(Via,			"\004", "Via",			0x00)	\
	X(Warning,		"\010", "Warning",		0x00)	\
	X(WWW_Authenticate,	"\021", "WWW-Authenticate",	0x00)	\
	X(X_Forwarded_For,	"\020", "X-Forwarded-For",	0x00)

#define HTTP_HDR_COUNT		52

/* Class flags: a header is dropped from a copy whose mask they intersect. */
#define HDRFLG_BEREQ_PASS	0x01U
#define HDRFLG_BEREQ_FETCH	0x02U
#define HDRFLG_OBJ_INSERT	0x04U
#define HDRFLG_OBJ_PASS		0x08U
#define HDRFLG_CONN_SPECIFIC	0x10U

/* Entries of the class-flag hash table. */
#define HTTP_HDRFLG_SIZE	80

/* Flag byte bit: the header was named by the message's Connection header. */
#define HDF_FILTERED		0x01U

/* Slots of the first line; headers start at HTTP_HDR_FIRST. */
#define HTTP_HDR_METHOD		0
#define HTTP_HDR_URL		1
#define HTTP_HDR_PROTO		2
#define HTTP_HDR_STATUS		3
#define HTTP_HDR_REASON		4
#define HTTP_HDR_FIRST		5

/*
 * A header name: byte 0 is the length of the name with its colon, then the
 * name, the colon and a NUL ("\005Date:").
 */
typedef const char *hdr_t;

/*
 * The fields the daemon may add to a message itself, beyond those its peer
 * sent: REQ on the request side (the client's request, the backend
 * request), RESP on the response side (the backend response, the object's
 * headers, the client's response).  http_max_hdr bounds what a peer sends;
 * every header set has room for the longer of the two lists on top, so a
 * message the parser admits always has room for what is added to it.
 */
#define HTTP_OWN_FIELDS(REQ, RESP)					\
	REQ(Host)		/* absolute-form target, backend default */ \
	REQ(X-Forwarded-For)	/* client address */			\
	REQ(Via)		/* this hop */				\
	REQ(Accept-Encoding)	/* gzip asked of the backend */		\
	REQ(Content-Length)	/* a cached request body */		\
	REQ(Transfer-Encoding)	/* a body streamed chunked */		\
	REQ(If-Modified-Since)	/* revalidation */			\
	REQ(If-None-Match)	/* revalidation */			\
	REQ(X-Quorlan)		/* transaction id */			\
	REQ(Connection)		/* pipe: close */			\
	REQ(Expect)		/* pipe: 100-continue */		\
	REQ(X-HRS-defense)	/* the defence record */		\
	REQ(X-HRS-defense-hmac)	/* its digest */			\
	REQ(scheme)		/* HTTP/2 :scheme, beside the peer's */	\
	RESP(Date)		/* missing from the backend, errors */	\
	RESP(Server)		/* error objects */			\
	RESP(ETag)		/* weakened by gzip */			\
	RESP(Vary)		/* Accept-Encoding */			\
	RESP(Content-Encoding)	/* gzip */				\
	RESP(X-Quorlan)		/* transaction ids */			\
	RESP(Age)		/* delivery */				\
	RESP(Via)		/* this hop */				\
	RESP(Accept-Ranges)	/* delivery */				\
	RESP(Content-Range)	/* a range */				\
	RESP(Content-Length)	/* delivery, synthetic bodies */	\
	RESP(Transfer-Encoding)	/* delivery, chunked */			\
	RESP(Connection)	/* delivery */

#define HTTP_OWN__ONE(name)	+ 1
#define HTTP_OWN__NONE(name)
enum http_own_count {
	HTTP_OWN_REQ = 0 HTTP_OWN_FIELDS(HTTP_OWN__ONE, HTTP_OWN__NONE),
	HTTP_OWN_RESP = 0 HTTP_OWN_FIELDS(HTTP_OWN__NONE, HTTP_OWN__ONE),
	/* Slots every header set has beyond http_max_hdr. */
	HTTP_OWN_RESERVE = HTTP_OWN_REQ > HTTP_OWN_RESP ? HTTP_OWN_REQ :
	    HTTP_OWN_RESP
};

/* A header set.  Laid out by HTTP_create in one caller block: the record,
 * shd slots, shd flag bytes padded to a multiple of 8. */
struct http {
	uint32_t		magic;
#define HTTP_MAGIC		0x6428b5c9
	uint16_t		shd;
	txt			*hd;
	unsigned char		*hdf;
	uint16_t		nhd;
	enum QSL_tag_e		logtag;
	struct qsl_log		*qsl;
	struct ws		*ws;
	uint16_t		status;
	uint8_t			protover;
};

/* Body framing descriptors; the seven BS_* are compared by address. */
struct body_status {
	const char		*name;
	int			nbr;
	int			avail;
	int			length_known;
};

/* Status reasons, sorted by code and ended by a row with code 0. */
struct http_msg {
	unsigned		nbr;
	const char		*status;
	const char		*txt;
};

/* An entry of the class-flag table: the name or null, and its flags. */
struct http_hdrflg {
	const char		*hdr;
	unsigned		flag;
};

#ifdef __cplusplus
}
#endif

#endif /* QHTTP_T_H_INCLUDED */
