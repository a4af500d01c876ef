// Number parsing: structured-field numbers, durations, byte sizes and plain
// unsigned integers in a span. Stateless; errors go out through errno.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "qas.h"
#include "qct.h"
#include "qnum.h"

// Distinct arrays, not literals: the compiler may fold equal literals into
// one object, and callers tell the two "Invalid number" texts apart by address.
static const char err_no_digits[] = "Invalid number";
static const char err_invalid_num[] = "Invalid number";
static const char err_fatnum[] = "Too many digits";
static const char err_unknown_bytes[] =
    "Unknown BYTES unit of measurement ([KMGTP][B])";
static const char err_fractional_bytes[] = "Fractional BYTES not allowed";

const char *const QNUM_err_no_digits = err_no_digits;
const char *const QNUM_err_invalid_num = err_invalid_num;
const char *const QNUM_err_fatnum = err_fatnum;
const char *const QNUM_err_unknown_bytes = err_unknown_bytes;
const char *const QNUM_err_fractional_bytes = err_fractional_bytes;

static_assert(sizeof(ssize_t) == sizeof(int64_t),
    "QNUM_uint answers up to the largest signed 64-bit value in a ssize_t");

#define BAIL(txt) do {							\
	*errtxt = (txt);						\
	errno = EINVAL;							\
	return (0);							\
} while (0)

static int64_t
sf_parse_int(const char **ipp, const char **errtxt, int *sign, int maxdig)
{
	int64_t retval = 0;
	int ndig = 0;

	QCHECK_NN(ipp);
	QCHECK_NN(*ipp);
	QCHECK_NN(errtxt);
	QCHECK_NN(sign);
	*errtxt = NULL;
	errno = 0;
	*sign = 1;
	while (qct_is(**ipp, QCT_CLS_BLANK))
		(*ipp)++;
	if (**ipp == '-') {
		*sign = -1;
		(*ipp)++;
	}
	if (!qct_is(**ipp, QCT_CLS_DIGIT))
		BAIL(err_no_digits);
	while (qct_is(**ipp, QCT_CLS_DIGIT)) {
		if (ndig == maxdig) {
			// The caller may still use the leading digits.
			*errtxt = err_fatnum;
			errno = EINVAL;
			return (retval);
		}
		retval = retval * 10 + (**ipp - '0');
		ndig++;
		(*ipp)++;
	}
	while (qct_is(**ipp, QCT_CLS_BLANK))
		(*ipp)++;
	return (retval);
}

int64_t
SF_Parse_Integer(const char **ipp, const char **errtxt)
{
	const char *dummy;
	int64_t retval;
	int sign;

	if (errtxt == NULL)
		errtxt = &dummy;
	retval = sf_parse_int(ipp, errtxt, &sign, 15);
	return (retval * sign);
}

double
SF_Parse_Number(const char **ipp, int strict, const char **errtxt)
{
	double retval;
	unsigned frac = 0, ndig;
	int sign;

	QCHECK_NN(errtxt);
	retval = (double)sf_parse_int(ipp, errtxt, &sign, 15);
	if (strict && errno)
		return (0);
	if (**ipp != '.')
		return (retval * sign);
	if (retval > QNUM_DECIMAL_MAX)
		BAIL(err_fatnum);
	// A missing integer part passes only as ".5", never as a bare ".".
	if (*errtxt != NULL && !qct_is((*ipp)[1], QCT_CLS_DIGIT))
		BAIL(*errtxt);
	*errtxt = NULL;
	errno = 0;
	(*ipp)++;
	for (ndig = 0; ndig < 3 && qct_is(**ipp, QCT_CLS_DIGIT); ndig++) {
		frac = frac * 10 + (unsigned)(**ipp - '0');
		(*ipp)++;
	}
	if (strict && ndig == 0)
		BAIL(err_invalid_num);
	if (strict && qct_is(**ipp, QCT_CLS_DIGIT))
		BAIL(err_fatnum);
	while (qct_is(**ipp, QCT_CLS_DIGIT))
		(*ipp)++;
	// One division instead of summed tenths keeps the fraction exact to
	// the last bit, so "12.345" reads as the double nearest to 12.345.
	if (ndig > 0)
		retval += frac / (ndig == 1 ? 10. : ndig == 2 ? 100. : 1000.);
	while (qct_is(**ipp, QCT_CLS_BLANK))
		(*ipp)++;
	return (retval * sign);
}

double
SF_Parse_Decimal(const char **ipp, int strict, const char **errtxt)
{
	double retval;

	retval = SF_Parse_Number(ipp, strict, errtxt);
	if (errno)
		return (retval);
	if (retval < -QNUM_DECIMAL_MAX || retval > QNUM_DECIMAL_MAX)
		BAIL(err_fatnum);
	return (retval);
}

double
QNUM(const char *p)
{
	const char *err;
	double r;

	QCHECK_NN(p);
	r = SF_Parse_Number(&p, 0, &err);
	if (errno || *p != '\0')
		return (NAN);
	return (r);
}

double
QNUM_duration_unit(double r, const char *b, const char *e)
{
	double sc;

	QCHECK_NN(b);
	if (e == NULL)
		e = strchr(b, '\0');
	while (b < e && qct_is(*b, QCT_CLS_BLANK))
		b++;
	if (b >= e)
		return (NAN);

	switch (*b++) {
	case 's':
		sc = 1.0;
		break;
	case 'm':
		if (b < e && *b == 's') {
			sc = 1e-3;
			b++;
		} else
			sc = 60.0;
		break;
	case 'h':
		sc = 60.0 * 60.0;
		break;
	case 'd':
		sc = 60.0 * 60.0 * 24.0;
		break;
	case 'w':
		sc = 60.0 * 60.0 * 24.0 * 7.0;
		break;
	case 'y':
		sc = 60.0 * 60.0 * 24.0 * 365.0;
		break;
	default:
		return (NAN);
	}

	while (b < e && qct_is(*b, QCT_CLS_BLANK))
		b++;
	if (b < e)
		return (NAN);
	return (r * sc);
}

double
QNUM_duration(const char *p)
{
	const char *err;
	double r;

	if (p == NULL)
		return (NAN);
	r = SF_Parse_Number(&p, 0, &err);
	if (errno)
		return (NAN);
	return (QNUM_duration_unit(r, p, NULL));
}

// True when v truncates to a value a signed 64-bit integer holds; false for
// NaN as well. Both bounds are exact doubles; 2^63 itself is out of range.
static inline bool
fits_int64(double v)
{
	return (v >= -0x1p63 && v < 0x1p63);
}

int64_t
QNUM_bytes_unit(double r, const char *b, const char *e, uint64_t rel,
    const char **errtxt)
{
	double sc = 1.0;

	QCHECK_NN(b);
	QCHECK_NN(errtxt);
	*errtxt = NULL;
	errno = 0;

	if (e == NULL)
		e = strchr(b, '\0');
	while (b < e && qct_is(*b, QCT_CLS_BLANK))
		b++;

	if (b >= e) {
		if (!fits_int64(r))
			BAIL(err_fatnum);
		if (std::trunc(r) != r) {
			*errtxt = err_fractional_bytes;
			errno = EINVAL;
		}
		return ((int64_t)r);
	}

	if (rel != 0 && *b == '%') {
		r = r * (double)rel * 0.01;
		b++;
	} else {
		switch (*b) {
		case 'b': case 'B':
			if (std::trunc(r) != r)
				BAIL(err_fractional_bytes);
			b++;
			break;
		case 'k': case 'K': sc = 0x1p10; break;
		case 'm': case 'M': sc = 0x1p20; break;
		case 'g': case 'G': sc = 0x1p30; break;
		case 't': case 'T': sc = 0x1p40; break;
		case 'p': case 'P': sc = 0x1p50; break;
		default:
			BAIL(err_unknown_bytes);
		}
		if (sc != 1.0) {
			r *= sc;
			b++;
			if (b < e && (*b == 'b' || *b == 'B'))
				b++;
		}
	}
	while (b < e && qct_is(*b, QCT_CLS_BLANK))
		b++;
	if (b < e)
		BAIL(err_unknown_bytes);
	// Converting an out-of-range double is undefined: "99999P" must not
	// come back as whatever the hardware makes of 1.1e20.
	if (!fits_int64(r))
		BAIL(err_fatnum);
	return ((int64_t)r);
}

const char *
QNUM_2bytes(const char *p, uint64_t *r, uint64_t rel)
{
	const char *errtxt;
	double fval;
	int64_t v;

	QCHECK_NN(r);
	if (p == NULL || *p == '\0')
		return (err_invalid_num);

	fval = SF_Parse_Number(&p, 1, &errtxt);
	if (errno)
		return (errtxt);
	if (fval < 0)
		return (err_invalid_num);

	v = QNUM_bytes_unit(fval, p, NULL, rel, &errtxt);
	if (errno)
		return (errtxt);
	*r = (uint64_t)v;
	return (NULL);
}

// Digit values for '0' .. 'f'; -1 marks bytes that are no digit in any base.
static constexpr signed char hex_table[] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9,			// 0-9
	-1, -1, -1, -1, -1, -1, -1,			// :;<=>?@
	10, 11, 12, 13, 14, 15,				// A-F
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,		// G-P
	-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,		// Q-Z
	-1, -1, -1, -1, -1, -1,				// [\]^_`
	10, 11, 12, 13, 14, 15,				// a-f
};
static_assert(sizeof hex_table == 'f' - '0' + 1);

static inline int
digit_value(char c)
{
	if (c < '0' || c > 'f')
		return (-1);
	return (hex_table[c - '0']);
}

static ssize_t
qnum_fromtxt(const char *b, const char *e, const char **p, unsigned base)
{
	int64_t u = 0;
	int d;

	QCHECK_NN(b);
	QCHECK_NN(p);
	if (e == NULL)
		e = strchr(b, '\0');
	*p = b;
	if (b >= e)
		return (-1);
	d = digit_value(*b);
	if (d < 0 || (unsigned)d >= base)
		return (-1);
	for (; b < e; b++) {
		d = digit_value(*b);
		if (d < 0 || (unsigned)d >= base)
			break;
		if (u > (INT64_MAX - d) / (int64_t)base) {
			*p = b;
			return (-2);
		}
		u = u * base + d;
	}
	*p = b;
	return ((ssize_t)u);
}

ssize_t
QNUM_uint(const char *b, const char *e, const char **p)
{
	return (qnum_fromtxt(b, e, p, 10));
}

ssize_t
QNUM_hex(const char *b, const char *e, const char **p)
{
	return (qnum_fromtxt(b, e, p, 16));
}
