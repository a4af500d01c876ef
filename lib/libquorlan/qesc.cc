// Control characters of outside text escaped for a terminal; printable
// ASCII and UTF-8 kept as they are.

#include <stdio.h>

#include "qesc.h"
#include "qsb.h"

// The length of a UTF-8 sequence of a character a terminal prints at p
// (RFC 3629's well-formed sequences less the C1 controls), else 0.
static size_t
qesc_utf8(const unsigned char *p, size_t n)
{
	unsigned c = p[0], lo = 0x80, hi = 0xbf;
	size_t l, i;

	if (c < 0xc2 || c > 0xf4)
		return (0);
	if (c < 0xe0) {
		// U+0080 to U+009F: C1 controls, a CSI among them
		if (n < 2 || p[1] < (c == 0xc2 ? 0xa0 : 0x80) || p[1] > 0xbf)
			return (0);
		return (2);
	}
	if (c == 0xe0)
		lo = 0xa0;		// no overlong forms
	else if (c == 0xed)
		hi = 0x9f;		// no surrogates
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;		// nothing above U+10FFFF
	l = c < 0xf0 ? 3 : 4;
	if (n < l || p[1] < lo || p[1] > hi)
		return (0);
	for (i = 2; i < l; i++)
		if ((p[i] & 0xc0) != 0x80)
			return (0);
	return (l);
}

size_t
QESC_Span(const void *v, size_t len, unsigned keep)
{
	const unsigned char *p = static_cast<const unsigned char *>(v);
	size_t i = 0, l;
	unsigned c;

	while (i < len) {
		c = p[i];
		if ((c >= 0x20 && c < 0x7f) || (c < 0x20 && (keep >> c) & 1)) {
			i++;
			continue;
		}
		if (c < 0x80 || (l = qesc_utf8(p + i, len - i)) == 0)
			break;
		i += l;
	}
	return (i);
}

int
QESC_Fwrite(FILE *f, const void *v, size_t len, unsigned keep)
{
	const unsigned char *p = static_cast<const unsigned char *>(v);
	size_t n;

	while (len > 0) {
		n = QESC_Span(p, len, keep);
		if (n > 0 && fwrite(p, 1, n, f) != n)
			return (EOF);
		p += n;
		len -= n;
		if (len == 0)
			break;
		if (fprintf(f, "\\x%02x", *p) < 0)
			return (EOF);
		p++;
		len--;
	}
	return (0);
}

size_t
QESC_Len(const void *v, size_t len, unsigned keep)
{
	const unsigned char *p = static_cast<const unsigned char *>(v);
	size_t n, r = 0;

	while (len > 0) {
		n = QESC_Span(p, len, keep);
		r += n;
		p += n;
		len -= n;
		if (len == 0)
			break;
		r += 4;
		p++;
		len--;
	}
	return (r);
}

int
QESC_Bcat(struct qsb *sb, const void *v, size_t len, unsigned keep)
{
	const unsigned char *p = static_cast<const unsigned char *>(v);
	size_t n;

	while (len > 0) {
		n = QESC_Span(p, len, keep);
		if (n > 0 && QSB_bcat(sb, p, (ssize_t)n))
			return (-1);
		p += n;
		len -= n;
		if (len == 0)
			break;
		if (QSB_printf(sb, "\\x%02x", *p))
			return (-1);
		p++;
		len--;
	}
	return (0);
}
