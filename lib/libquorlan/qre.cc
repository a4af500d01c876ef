/* Regular expressions over the 8-bit engine: one handle per pattern, shared
 * read-only by every thread that matches it; all mutable match state is per thread. */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qre.h"
#include "qsb.h"

static_assert(QRE_CASELESS == PCRE2_CASELESS);
static_assert(QRE_ERROR_NOMATCH == PCRE2_ERROR_NOMATCH);
/* The exported block's header is the handle itself: these offsets are stored bytes. */
static_assert(sizeof(struct qre) == QRE_HDR_SIZE);
static_assert(offsetof(struct qre, magic) == 0);
static_assert(offsetof(struct qre, re) == 8);
static_assert(offsetof(struct qre, re_ctx) == 16);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "the exported block stores the magic little-endian");

/* Groups QRE_sub looks at: \0 to \9. */
#define QRE_SUB_GROUPS 10

/* Where unset groups point: an empty text that is never null. */
static const char qre_empty[] = "";

/*
 * Match data and a limits context of this thread. Many threads match one
 * handle at once, so nothing a match writes may live in the handle; keeping
 * these per thread also spares an allocation per match.
 */
struct qre_tls {
	pcre2_match_data	*md = nullptr;
	uint32_t		md_pairs = 0;
	pcre2_match_context	*lim_ctx = nullptr;

	~qre_tls()
	{
		pcre2_match_data_free(md);
		pcre2_match_context_free(lim_ctx);
	}
};
static thread_local struct qre_tls qre_mine;

static pcre2_match_data *
qre_md(uint32_t pairs)
{
	if (qre_mine.md == nullptr || qre_mine.md_pairs < pairs) {
		if (pairs < QRE_SUB_GROUPS)
			pairs = QRE_SUB_GROUPS;
		pcre2_match_data_free(qre_mine.md);
		qre_mine.md = pcre2_match_data_create(pairs, NULL);
		QMISSING_NN(qre_mine.md);
		qre_mine.md_pairs = pcre2_get_ovector_count(qre_mine.md);
	}
	return (qre_mine.md);
}

static pcre2_match_context *
qre_lim_ctx(const struct qre_limits *lim)
{
	if (qre_mine.lim_ctx == nullptr) {
		qre_mine.lim_ctx = pcre2_match_context_create(NULL);
		QMISSING_NN(qre_mine.lim_ctx);
	}
	QCHECK_Z(pcre2_set_match_limit(qre_mine.lim_ctx, lim->match));
	QCHECK_Z(pcre2_set_depth_limit(qre_mine.lim_ctx, lim->depth));
	return (qre_mine.lim_ctx);
}

static int
qre_packed(const qre_t *code)
{
	QCHECK_OBJ_NN(code, QRE_MAGIC);
	if (code->re != QRE_PACKED_RE) {
		QCHECK_NN(code->re);
		QCHECK_NN(code->re_ctx);
		return (0);
	}
	QCHECK(code->re_ctx == NULL);
	return (1);
}

static const pcre2_code *
qre_code(const qre_t *code)
{
	if (qre_packed(code))
		return ((const pcre2_code *)((const char *)code + QRE_HDR_SIZE));
	return ((const pcre2_code *)code->re);
}

/*
 * The one match that QRE_match, QRE_capture and QRE_sub share. Fills up to
 * count groups when groups is given and stores how many in *nfilled.
 */
static int
qre_exec(const qre_t *code, const char *subject, size_t length, size_t offset,
    uint32_t options, txt *groups, size_t count, size_t *nfilled,
    const struct qre_limits *lim)
{
	const pcre2_code *re;
	pcre2_match_context *ctx;
	pcre2_match_data *md;
	PCRE2_SIZE *ov;
	uint32_t ncap, npairs, u;
	size_t n;
	int rc;

	QCHECK_NN(subject);
	re = qre_code(code);
	if (code->re == QRE_PACKED_RE) {
		/* A copied block may carry the original's JIT code, which is
		 * freed with the original: only ever interpret it. Stored
		 * patterns come from outside, so the limits bind them too. */
		ctx = lim != NULL ? qre_lim_ctx(lim) : NULL;
		options |= PCRE2_NO_JIT;
	} else if (lim != NULL) {
		ctx = qre_lim_ctx(lim);
	} else {
		ctx = (pcre2_match_context *)code->re_ctx;
	}

	QCHECK_Z(pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &ncap));
	md = qre_md(ncap + 1);
	ov = pcre2_get_ovector_pointer(md);
	npairs = pcre2_get_ovector_count(md);
	for (u = 0; u < 2 * npairs; u++)
		ov[u] = PCRE2_UNSET;

	rc = pcre2_match(re, (PCRE2_SPTR)subject, length, offset, options, md,
	    ctx);

	if (groups != NULL) {
		QCHECK(count > 0);
		n = count;
		if (n > (size_t)ncap + 1)
			n = (size_t)ncap + 1;
		for (size_t i = 0; i < n; i++) {
			if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] == PCRE2_UNSET) {
				groups[i].b = qre_empty;
				groups[i].e = qre_empty;
			} else {
				groups[i].b = subject + ov[2 * i];
				groups[i].e = subject + ov[2 * i + 1];
			}
		}
		QCHECK_NN(nfilled);
		*nfilled = n;
	}
	return (rc);
}

qre_t *
QRE_compile(const char *pattern, unsigned options, int *err, int *erroffset,
    int jit)
{
	qre_t *code;
	PCRE2_SIZE off = 0;

	QCHECK_NN(pattern);
	QCHECK_NN(err);
	QCHECK_NN(erroffset);
	*err = 0;
	*erroffset = -1;

	code = (qre_t *)malloc(sizeof *code);
	if (code == NULL) {
		*err = PCRE2_ERROR_NOMEMORY;
		return (NULL);
	}
	QINIT_OBJ(code, QRE_MAGIC);
	code->re = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED,
	    options, err, &off, NULL);
	*erroffset = (int)off;
	if (code->re == NULL) {
		QFINI_OBJ(code);
		free(code);
		return (NULL);
	}
	code->re_ctx = pcre2_match_context_create(NULL);
	if (code->re_ctx == NULL) {
		*err = PCRE2_ERROR_NOMEMORY;
		pcre2_code_free((pcre2_code *)code->re);
		QFINI_OBJ(code);
		free(code);
		return (NULL);
	}
	if (jit)
		(void)pcre2_jit_compile((pcre2_code *)code->re,
		    PCRE2_JIT_COMPLETE);
	return (code);
}

int
QRE_error(struct qsb *qsb, int err)
{
	char buf[128];
	int rc;

	rc = pcre2_get_error_message(err, (PCRE2_UCHAR *)buf, sizeof buf);
	if (rc == PCRE2_ERROR_BADDATA) {
		QSB_printf(qsb, "unknown pcre2 error code (%d)", err);
		return (-1);
	}
	QSB_cat(qsb, buf);
	return (0);
}

int
QRE_match(const qre_t *code, const char *subject, size_t length,
    unsigned options, const struct qre_limits *lim)
{
	QCHECK_NN(subject);
	if (length == 0)
		length = strlen(subject);
	return (qre_exec(code, subject, length, 0, options, NULL, 0, NULL,
	    lim));
}

int
QRE_capture(const qre_t *code, const char *subject, size_t length,
    unsigned options, txt *groups, size_t count, const struct qre_limits *lim)
{
	size_t n = 0;
	int rc;

	QCHECK_NN(subject);
	QCHECK_NN(groups);
	QCHECK(count > 0);
	if (length == 0)
		length = strlen(subject);
	rc = qre_exec(code, subject, length, 0, options, groups, count, &n,
	    lim);
	if (rc > 0)
		return ((int)n);
	return (rc);
}

static void
qre_replace(struct qsb *qsb, const char *r, const txt *g, size_t ng)
{
	const char *run;
	unsigned n;

	for (run = r; *r != '\0'; r++) {
		if (*r != '\\')
			continue;
		if (r > run)
			QSB_bcat(qsb, run, r - run);
		if (r[1] == '\0') {
			/* A lone backslash at the end stays. */
			run = r;
			break;
		}
		r++;
		if (*r >= '0' && *r <= '9') {
			n = (unsigned)(*r - '0');
			if (n < ng && g[n].e > g[n].b)
				QSB_bcat(qsb, g[n].b, g[n].e - g[n].b);
			run = r + 1;
		} else {
			run = r;
		}
	}
	if (*run != '\0')
		QSB_cat(qsb, run);
}

int
QRE_sub(const qre_t *code, const char *subject, const char *replacement,
    struct qsb *qsb, const struct qre_limits *lim, int all)
{
	txt g[QRE_SUB_GROUPS];
	const char *off;
	size_t len, ng = 0;
	int rc;

	QCHECK_NN(subject);
	QCHECK_NN(replacement);
	len = strlen(subject);
	rc = qre_exec(code, subject, len, 0, 0, g, QRE_SUB_GROUPS, &ng, lim);
	if (rc < 0)
		return (rc);
	off = subject;
	for (;;) {
		if (g[0].b > off)
			QSB_bcat(qsb, off, g[0].b - off);
		qre_replace(qsb, replacement, g, ng);
		if (g[0].e > off)
			off = g[0].e;
		if (!all)
			break;
		rc = qre_exec(code, subject, len, (size_t)(off - subject),
		    PCRE2_NOTEMPTY, g, QRE_SUB_GROUPS, &ng, lim);
		if (rc == PCRE2_ERROR_NOMATCH)
			break;
		if (rc < 0)
			return (rc);
		/* Only non-empty matches are accepted here; one that does not
		 * advance would loop forever. */
		if (g[0].e <= off)
			break;
	}
	QSB_cat(qsb, off);
	return (1);
}

qre_t *
QRE_export(const qre_t *code, size_t *size)
{
	const pcre2_code *re;
	size_t sz = 0;
	qre_t *blk;

	QCHECK_NN(size);
	re = qre_code(code);
	QCHECK_Z(pcre2_pattern_info(re, PCRE2_INFO_SIZE, &sz));
	blk = (qre_t *)malloc(QRE_HDR_SIZE + sz);
	if (blk == NULL)
		return (NULL);
	memset(blk, 0, QRE_HDR_SIZE);
	blk->magic = QRE_MAGIC;
	blk->re = QRE_PACKED_RE;
	blk->re_ctx = NULL;
	memcpy((char *)blk + QRE_HDR_SIZE, re, sz);
	*size = QRE_HDR_SIZE + sz;
	return (blk);
}

const void *
QRE_unpack(const qre_t *code)
{
	return (qre_code(code));
}

void
QRE_quote(struct qsb *qsb, const char *text)
{
	const char *q;

	if (text == NULL)
		return;
	/* \E would end the quoting early: close it before each one and write
	 * the backslash and the E outside. */
	while ((q = strstr(text, "\\E")) != NULL) {
		QSB_cat(qsb, "\\Q");
		QSB_bcat(qsb, text, q - text);
		QSB_cat(qsb, "\\\\EE");
		text = q + 2;
	}
	if (*text != '\0') {
		QSB_cat(qsb, "\\Q");
		QSB_cat(qsb, text);
		QSB_cat(qsb, "\\E");
	}
}

void
QRE_free(qre_t **pcode)
{
	qre_t *code;

	QTAKE_OBJ_NN(code, pcode, QRE_MAGIC);
	if (qre_packed(code)) {
		code->magic = 0;
		free(code);
		return;
	}
	pcre2_match_context_free((pcre2_match_context *)code->re_ctx);
	pcre2_code_free((pcre2_code *)code->re);
	QFINI_OBJ(code);
	free(code);
}
