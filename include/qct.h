/*
 * Code: lib/libquorlan/qct.cc
 *
 * Character classes: the one byte-class table every parser consults, the
 * case-folding table, and the comparisons and name check built on them. */
#ifndef QCT_H
#define QCT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qas.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QCT_CLS_BLANK		0x0001U	/* HT SP */
#define QCT_CLS_CRLF		0x0002U	/* LF CR */
#define QCT_CLS_CTL		0x0004U	/* 0x00-0x1f, 0x7f */
#define QCT_CLS_ALPHA		0x0008U	/* A-Z a-z */
#define QCT_CLS_SEP		0x0010U	/* ()<>@,;:\"/[]?={} (not SP, HT) */
#define QCT_CLS_DIGIT		0x0020U	/* 0-9 */
#define QCT_CLS_HEX		0x0040U	/* 0-9 A-F a-f */
#define QCT_CLS_XMLSTART	0x0080U	/* : A-Z _ a-z, Latin-1 letters */
#define QCT_CLS_XMLNAME		0x0100U	/* - . 0-9 0xb7 */
#define QCT_CLS_TPUNCT		0x0200U	/* !#$%&'*+-.^_`|~ */
#define QCT_CLS_IDPUNCT		0x0400U	/* - _ */
#define QCT_CLS_B64		0x0800U	/* A-Z a-z 0-9 + / = */
#define QCT_CLS_VT		0x1000U	/* VT */
#define QCT_CLS_UPPER		0x2000U	/* A-Z */
#define QCT_CLS_LOWER		0x4000U	/* a-z */

#define QCT_CLS_LWS	(QCT_CLS_BLANK | QCT_CLS_CRLF)
#define QCT_CLS_TOKEN	(QCT_CLS_ALPHA | QCT_CLS_DIGIT | QCT_CLS_TPUNCT)
#define QCT_CLS_IDENT	(QCT_CLS_ALPHA | QCT_CLS_DIGIT | QCT_CLS_IDPUNCT)

/* Class masks by byte value. */
extern const uint16_t qct_typtab[256];
/* Byte value to its lower-case equivalent (ASCII letters only). */
extern const uint8_t qct_lowertab[256];

/* Accepts a name as begin and end, or begin and NULL for a NUL-terminated
 * text; the name must not be empty. Returns NULL when the name is a letter
 * followed by letters, digits, '-' and '_', else its first offending byte. */
const char *QCT_invalid_name(const char *b, const char *e);

/* Accepts a byte (only the low 8 bits count) and a class mask; returns
 * non-zero when the byte belongs to any class of the mask. */
static inline int
qct_is(int c, uint16_t mask)
{
	return (qct_typtab[c & 0xff] & mask);
}

/* Accepts a byte; non-zero for the six ASCII white-space bytes (SP, HT, LF,
 * VT, FF, CR), whatever the locale says. */
static inline int
qct_isspace(int c)
{
	return ((c & 0xff) == '\f' ||
	    qct_is(c, QCT_CLS_LWS | QCT_CLS_VT));
}

/* Accepts a byte; returns its value as a hexadecimal digit (0 to 15), or -1
 * when it is none. */
static inline int
qct_hexval(int c)
{
	if (!qct_is(c, QCT_CLS_HEX))
		return (-1);
	if (qct_is(c, QCT_CLS_DIGIT))
		return ((c & 0xff) - '0');
	return (qct_lowertab[c & 0xff] - 'a' + 10);
}

/* Accepts two NUL-terminated texts; returns 0 when they are equal without
 * regard to case, else the difference of the first differing folded bytes,
 * or 1 when the second ends first and -1 when the first ends first. */
static inline int
qct_casecmp(const char *a, const char *b)
{
	const unsigned char *pa = (const unsigned char *)a;
	const unsigned char *pb = (const unsigned char *)b;
	int d;

	for (;; pa++, pb++) {
		if (*pa == '\0')
			return (*pb == '\0' ? 0 : -1);
		if (*pb == '\0')
			return (1);
		d = (int)qct_lowertab[*pa] - (int)qct_lowertab[*pb];
		if (d != 0)
			return (d);
	}
}

/* Accepts two texts and a length of at least 0; compares as qct_casecmp
 * over at most that many bytes and returns 0 when those agree. */
static inline int
qct_caselencmp(const char *a, const char *b, ssize_t len)
{
	const unsigned char *pa = (const unsigned char *)a;
	const unsigned char *pb = (const unsigned char *)b;
	int d;

	QCHECK(len >= 0);
	for (; len > 0; len--, pa++, pb++) {
		if (*pa == '\0')
			return (*pb == '\0' ? 0 : -1);
		if (*pb == '\0')
			return (1);
		d = (int)qct_lowertab[*pa] - (int)qct_lowertab[*pb];
		if (d != 0)
			return (d);
	}
	return (0);
}

/* Accepts a position and the end of its buffer (p <= e); returns 2 at CR LF
 * (both within the buffer), 1 at a lone LF, else 0. */
static inline int
qct_iscrlf(const char *p, const char *e)
{
	QCHECK(p <= e);
	if (p == e)
		return (0);
	if (*p == '\n')
		return (1);
	if (*p == '\r' && e - p >= 2 && p[1] == '\n')
		return (2);
	return (0);
}

#ifdef __cplusplus
}
#endif

#endif /* QCT_H */
