/*
 * Code: lib/libquorlan/qnum.cc
 *
 * Number parsing for the whole system: structured-field integers and
 * decimals, general numbers, durations and byte sizes with units, and plain
 * unsigned decimal or hexadecimal integers inside a text span. */
#ifndef QNUM_H
#define QNUM_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The error texts the parsers hand out. They are compared by identity: the
 * two "Invalid number" texts are distinct objects, so a caller can tell a
 * number without digits (QNUM_err_no_digits) from other malformed numbers
 * (QNUM_err_invalid_num).
 */
extern const char *const QNUM_err_no_digits;		/* "Invalid number" */
extern const char *const QNUM_err_invalid_num;		/* "Invalid number" */
extern const char *const QNUM_err_fatnum;		/* "Too many digits" */
extern const char *const QNUM_err_unknown_bytes;
extern const char *const QNUM_err_fractional_bytes;

/* Largest magnitude of a decimal value. */
#define QNUM_DECIMAL_MAX	999999999999.999

/* Accepts the address of a text cursor and an optional error-text pointer.
 * Reads blanks, an optional "-", 1 to 15 digits and trailing blanks,
 * advancing the cursor; returns the value. On error errno is EINVAL and the
 * error text is set; on success errno is 0 and the error text NULL. */
int64_t SF_Parse_Integer(const char **ipp, const char **errtxt);

/* Accepts the address of a text cursor, a strict flag and the address of an
 * error text (not NULL). Reads an integer as above, optionally "." and up to
 * three fraction digits, and trailing blanks; returns the number. Errors as
 * for SF_Parse_Integer. */
double SF_Parse_Number(const char **ipp, int strict, const char **errtxt);

/* As SF_Parse_Number, but a value beyond +-QNUM_DECIMAL_MAX is an error
 * ("Too many digits"). */
double SF_Parse_Decimal(const char **ipp, int strict, const char **errtxt);

/* Accepts a text; returns the number it holds (blanks around it allowed),
 * or NaN when it is not one number. */
double QNUM(const char *p);

/* Accepts a text (NULL allowed); returns a number followed by a duration
 * unit (ms, s, m, h, d, w, y) in seconds, or NaN. */
double QNUM_duration(const char *p);

/* Accepts a value and a unit text from b to e (NULL: to its NUL); returns
 * the value scaled by the unit (blanks around it allowed), or NaN. */
double QNUM_duration_unit(double r, const char *b, const char *e);

/* Accepts a value, a unit text from b to e (NULL: to its NUL), a reference
 * for "%" (0: none) and the address of an error text; returns the value
 * scaled by the byte unit (B, K, M, G, T, P or %). On error returns 0 (the
 * truncated value when only a fraction is wrong), sets errno to EINVAL and
 * the error text; a result outside the signed 64-bit range is
 * "Too many digits". */
int64_t QNUM_bytes_unit(double r, const char *b, const char *e, uint64_t rel,
    const char **errtxt);

/* Accepts a text, the address of the result and a reference for "%" (0:
 * none); stores a non-negative byte size and returns NULL, or returns an
 * error text and leaves the result alone. */
const char *QNUM_2bytes(const char *p, uint64_t *r, uint64_t rel);

/* Accept a span from b to e (NULL: to its NUL) and the address of a stop
 * pointer; read an unsigned decimal (QNUM_uint) or hexadecimal (QNUM_hex)
 * integer. Return the value with the stop at the first unused character,
 * -1 without a digit (stop at b) or -2 beyond the largest signed 64-bit
 * value (stop at the digit that would overflow). */
ssize_t QNUM_uint(const char *b, const char *e, const char **p);
ssize_t QNUM_hex(const char *b, const char *e, const char **p);

#ifdef __cplusplus
}
#endif

#endif /* QNUM_H */
