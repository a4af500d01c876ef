// Helpers shared by the header-set and the stored-head modules of the
// HTTP message code; not part of the C interface.
#ifndef CACHE_HTTP_PRIV_H_INCLUDED
#define CACHE_HTTP_PRIV_H_INCLUDED

#include <stdarg.h>
#include <stddef.h>

#include "qhttp.h"

// Length byte of a name, checked against the text and its colon.
size_t http_hdr_len(hdr_t hdr);
// Logs slot u under the family base + off (0: the slot's own tag).
void http_log_slot(const struct http *hp, unsigned u, unsigned off);
// The lost-header report: losthdr, Error, overflow mark, LostHeader.
void http_lost(const struct http *hp, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));
void http_lostv(const struct http *hp, const char *fmt, va_list ap)
    __attribute__((__format__(__printf__, 2, 0)));

#endif
