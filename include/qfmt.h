/*
 * Code: lib/libquorlan/qfmt.cc
 *
 * printf formatting at the cost of the few conversions the request path
 * uses: the same bytes and the same result as the C library's vsnprintf,
 * which still formats whatever this code does not know. */
#ifndef QFMT_H
#define QFMT_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* As vsnprintf: at most size - 1 characters and a NUL go to buf (nothing
 * when size is 0); returns the length of the whole text, or a negative
 * number where vsnprintf fails.  Handled here: "%%", and d i u x X c s f
 * with the flags "-" and "0", a width, a precision (digits or "*") and the
 * lengths hh h l ll j z t; f up to nine fraction digits of a finite value
 * below 2^63.  Anything else goes to vsnprintf whole. */
int QFMT_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((__format__(__printf__, 3, 0)));
int QFMT_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

/* "00" "01" ... "99": the two digits of n at 2 * n. */
extern const char QFMT_digit_pairs[201];

#ifdef __cplusplus
}
#endif

#endif
