// printf for the conversions that log records and headers use on every
// request.  The C library's vsnprintf spends most of its time setting up a
// stream and, for a double, in multi-precision arithmetic; this formats
// straight into the caller's buffer.  Whatever it does not know is left to
// vsnprintf from the start, so the output never differs.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cfenv>
#include <sys/types.h>

#include "qfmt.h"

const char QFMT_digit_pairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233"
    "34353637383940414243444546474849505152535455565758596061626364656667"
    "6869707172737475767778798081828384858687888990919293949596979899";

namespace {

// The text so far: characters past cap are counted, not stored.
struct qfmt_out {
	char	*buf;
	size_t	cap;	// characters that may be stored, the NUL excluded
	size_t	n;	// characters produced
};

inline void
put(qfmt_out &o, const char *s, size_t l)
{
	size_t k;

	if (o.n < o.cap) {
		k = o.cap - o.n < l ? o.cap - o.n : l;
		// Most pieces are a few bytes: no call for them.
		if (k <= 16) {
			for (size_t i = 0; i < k; i++)
				o.buf[o.n + i] = s[i];
		} else {
			memcpy(o.buf + o.n, s, k);
		}
	}
	o.n += l;
}

inline void
fill(qfmt_out &o, char c, size_t l)
{
	if (o.n < o.cap) {
		size_t k = o.cap - o.n < l ? o.cap - o.n : l;
		memset(o.buf + o.n, c, k);
	}
	o.n += l;
}

// Decimal digits of v ending at e; returns where they start.
inline char *
utoa10(char *e, uint64_t v)
{
	while (v >= 100) {
		unsigned i = (unsigned)(v % 100) * 2;
		v /= 100;
		*--e = QFMT_digit_pairs[i + 1];
		*--e = QFMT_digit_pairs[i];
	}
	if (v >= 10) {
		*--e = QFMT_digit_pairs[v * 2 + 1];
		*--e = QFMT_digit_pairs[v * 2];
	} else {
		*--e = (char)('0' + v);
	}
	return (e);
}

inline char *
utoa16(char *e, uint64_t v, bool upper)
{
	const char *dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";

	do {
		*--e = dig[v & 15];
		v >>= 4;
	} while (v != 0);
	return (e);
}

struct qfmt_spec {
	bool	left;		// "-"
	bool	zero;		// "0"
	int	width;
	int	prec;		// -1: none given
};

// Sign, then zeros or digits as printf places them within the width.
void
put_number(qfmt_out &o, const qfmt_spec &sp, const char *sign, size_t sl,
    const char *dig, size_t dl, size_t prec_zeros)
{
	size_t body = sl + prec_zeros + dl;
	size_t w = sp.width > 0 ? (size_t)sp.width : 0;
	size_t padn = w > body ? w - body : 0;

	if (padn == 0 && prec_zeros == 0) {
		put(o, sign, sl);
		put(o, dig, dl);
		return;
	}
	if (padn > 0 && !sp.left && !sp.zero)
		fill(o, ' ', padn);
	put(o, sign, sl);
	if (padn > 0 && !sp.left && sp.zero)
		fill(o, '0', padn);
	fill(o, '0', prec_zeros);
	put(o, dig, dl);
	if (padn > 0 && sp.left)
		fill(o, ' ', padn);
}

const uint64_t qfmt_pow10[10] = {
	1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
	10000000ULL, 100000000ULL, 1000000000ULL
};

// %f of a finite value below 2^63 with up to nine fraction digits, rounded
// as the C library rounds in the default mode: the exact binary value to
// the nearest, ties to even.  False where it cannot.
bool
put_fixed(qfmt_out &o, const qfmt_spec &sp, double v)
{
	uint64_t bits, m, ip, fp, frac, p10;
	unsigned __int128 nn, q, r, half;
	int ex, sh, prec;
	char tmp[48], *e, *b;

	prec = sp.prec < 0 ? 6 : sp.prec;
	if (prec > 9)
		return (false);
	p10 = qfmt_pow10[prec];
	memcpy(&bits, &v, sizeof bits);
	ex = (int)((bits >> 52) & 0x7ff);
	// Not finite, or too big for the integer arithmetic below.
	if (ex >= 1023 + 63)
		return (false);
	m = bits & ((1ULL << 52) - 1);
	if (ex == 0)
		ex = 1;
	else
		m |= 1ULL << 52;
	ex -= 1075;
	// |v| = m × 2^ex: the whole part, then the fraction bits times 10^prec
	// (at most 83 bits) rounded back to an integer.
	if (ex >= 0) {
		ip = m << ex;
		fp = 0;
	} else {
		sh = -ex;
		if (sh >= 64) {
			ip = 0;
			frac = m;
		} else {
			ip = m >> sh;
			frac = m & ((1ULL << sh) - 1);
		}
		nn = (unsigned __int128)frac * p10;
		if (sh >= 127) {
			// Below 2^-44: rounds to zero.
			fp = 0;
		} else {
			q = nn >> sh;
			r = nn - (q << sh);
			half = (unsigned __int128)1 << (sh - 1);
			if (r > half || (r == half &&
			    (((uint64_t)q | (p10 == 1 ? ip : 0)) & 1) != 0))
				q++;
			fp = (uint64_t)q;
			if (fp == p10) {
				fp = 0;
				ip++;
			}
		}
	}

	e = tmp + sizeof tmp;
	if (prec > 0) {
		for (int i = 0; i < prec; i++) {
			*--e = (char)('0' + fp % 10);
			fp /= 10;
		}
		*--e = '.';
	}
	b = utoa10(e, ip);
	put_number(o, sp, "-", (bits >> 63) ? 1 : 0, b,
	    (size_t)(tmp + sizeof tmp - b), 0);
	return (true);
}

enum qfmt_len { L_NONE, L_HH, L_H, L_L, L_LL, L_J, L_Z, L_T };

// The whole text, or false where the C library has to make it.
bool
qfmt_fast(qfmt_out &o, const char *fmt, va_list ap)
{
	const char *p = fmt, *s;
	qfmt_spec sp;
	qfmt_len len;
	char tmp[32], *e, *b;
	uint64_t u;
	int64_t d;
	int round_checked = 0;
	size_t l;
	char c;

	for (;;) {
		s = p;
		while (*p != '\0' && *p != '%')
			p++;
		if (p > s)
			put(o, s, (size_t)(p - s));
		if (*p == '\0')
			return (true);
		p++;
		if (*p == '%') {
			put(o, "%", 1);
			p++;
			continue;
		}

		sp.left = sp.zero = false;
		sp.width = 0;
		sp.prec = -1;
		for (;; p++) {
			if (*p == '-')
				sp.left = true;
			else if (*p == '0')
				sp.zero = true;
			else
				break;
		}
		if (*p == '*') {
			sp.width = va_arg(ap, int);
			if (sp.width < 0) {
				if (sp.width == INT_MIN)
					return (false);
				sp.left = true;
				sp.width = -sp.width;
			}
			p++;
		} else {
			while (*p >= '0' && *p <= '9') {
				if (sp.width > 99999)
					return (false);
				sp.width = sp.width * 10 + (*p++ - '0');
			}
			// An argument position.
			if (*p == '$')
				return (false);
		}
		if (*p == '.') {
			p++;
			if (*p == '*') {
				sp.prec = va_arg(ap, int);
				if (sp.prec < 0)
					sp.prec = -1;
				p++;
			} else {
				sp.prec = 0;
				while (*p >= '0' && *p <= '9') {
					if (sp.prec > 99999)
						return (false);
					sp.prec = sp.prec * 10 + (*p++ - '0');
				}
			}
		}
		if (sp.left)
			sp.zero = false;

		len = L_NONE;
		switch (*p) {
		case 'h':
			len = p[1] == 'h' ? L_HH : L_H;
			p += len == L_HH ? 2 : 1;
			break;
		case 'l':
			len = p[1] == 'l' ? L_LL : L_L;
			p += len == L_LL ? 2 : 1;
			break;
		case 'j': len = L_J; p++; break;
		case 'z': len = L_Z; p++; break;
		case 't': len = L_T; p++; break;
		default: break;
		}

		c = *p++;
		switch (c) {
		case 'd':
		case 'i':
			switch (len) {
			case L_HH: d = (signed char)va_arg(ap, int); break;
			case L_H: d = (short)va_arg(ap, int); break;
			case L_NONE: d = va_arg(ap, int); break;
			case L_L: d = va_arg(ap, long); break;
			case L_LL: d = va_arg(ap, long long); break;
			case L_J: d = va_arg(ap, intmax_t); break;
			case L_Z: d = va_arg(ap, ssize_t); break;
			case L_T: d = va_arg(ap, ptrdiff_t); break;
			default: return (false);
			}
			u = d < 0 ? 0 - (uint64_t)d : (uint64_t)d;
			goto integer;
		case 'u':
		case 'x':
		case 'X':
			switch (len) {
			case L_HH: u = (unsigned char)va_arg(ap, unsigned); break;
			case L_H: u = (unsigned short)va_arg(ap, unsigned); break;
			case L_NONE: u = va_arg(ap, unsigned); break;
			case L_L: u = va_arg(ap, unsigned long); break;
			case L_LL: u = va_arg(ap, unsigned long long); break;
			case L_J: u = va_arg(ap, uintmax_t); break;
			case L_Z: u = va_arg(ap, size_t); break;
			case L_T: u = (uint64_t)va_arg(ap, ptrdiff_t); break;
			default: return (false);
			}
			d = 0;
		integer:
			e = tmp + sizeof tmp;
			if (sp.prec == 0 && u == 0)
				b = e;
			else if (c == 'x' || c == 'X')
				b = utoa16(e, u, c == 'X');
			else
				b = utoa10(e, u);
			l = (size_t)(e - b);
			if (sp.prec >= 0)
				sp.zero = false;
			put_number(o, sp, "-", d < 0 ? 1 : 0, b, l,
			    sp.prec > 0 && (size_t)sp.prec > l ?
			    (size_t)sp.prec - l : 0);
			break;
		case 's':
			if (len != L_NONE || sp.zero)
				return (false);
			s = va_arg(ap, const char *);
			// printf's stand-in for a null pointer depends on the
			// precision.
			if (s == NULL)
				return (false);
			l = sp.prec < 0 ? strlen(s) : strnlen(s, (size_t)sp.prec);
			sp.prec = -1;
			put_number(o, sp, "", 0, s, l, 0);
			break;
		case 'c':
			if (len != L_NONE || sp.zero || sp.prec >= 0)
				return (false);
			tmp[0] = (char)(unsigned char)va_arg(ap, int);
			put_number(o, sp, "", 0, tmp, 1, 0);
			break;
		case 'f':
			if (len != L_NONE && len != L_L)
				return (false);
			if (round_checked == 0)
				round_checked = fegetround() == FE_TONEAREST ?
				    1 : -1;
			if (round_checked < 0)
				return (false);
			if (!put_fixed(o, sp, va_arg(ap, double)))
				return (false);
			break;
		default:
			return (false);
		}
	}
}

} // namespace

int
QFMT_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	qfmt_out o;
	va_list aq;
	bool ok;

	o.buf = buf;
	o.cap = size > 0 ? size - 1 : 0;
	o.n = 0;
	va_copy(aq, ap);
	ok = qfmt_fast(o, fmt, aq);
	va_end(aq);
	if (!ok || o.n > INT_MAX)
		return (vsnprintf(buf, size, fmt, ap));
	if (size > 0)
		buf[o.n < o.cap ? o.n : o.cap] = '\0';
	return ((int)o.n);
}

int
QFMT_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = QFMT_vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	return (n);
}
