// The ESI parser. It never rewrites a body byte: markup goes away by being
// skipped and include elements become include instructions, so the body
// can be stored as it came (or compressed in step with the parse) and the
// delivery walks the instructions over the stored bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qct.h"
#include "qep.h"
#include "qfp.h"
#include "qgz_z.h"
#include "qhttp.h"
#include "qsb.h"
#include "qsc.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"

namespace {

enum qep_st {
	QEP_START, QEP_BOM, QEP_TESTXML, QEP_NOTXML, QEP_NEXTTAG,
	QEP_STARTTAG, QEP_MATCH, QEP_MATCHBUF, QEP_NOTMYTAG, QEP_COMMENT,
	QEP_COMMENTESI, QEP_CDATA, QEP_UNTIL, QEP_ESITAG, QEP_ESIENDTAG,
	QEP_ESIINCLUDE, QEP_ESIREMOVE, QEP_ESICOMMENT, QEP_ESIBOGON,
	QEP_INTAG, QEP_TAGERROR, QEP_ATTR, QEP_SKIPATTR, QEP_ATTRGETVAL,
	QEP_ATTRDELIM, QEP_ATTRVAL, QEP_NSTATES
};

enum qep_mark { VERBATIM = 0, SKIP = 1 };

enum dowhat { DO_ATTR, DO_TAG };

struct qep_match {
	const char	*word;
	enum qep_st	next;
};

const struct qep_match qep_match_bom[] = {
	{ "\xef\xbb\xbf", QEP_START },
	{ NULL, QEP_BOM },
};

const struct qep_match qep_match_starttag[] = {
	{ "!--esi", QEP_COMMENTESI },
	{ "!---->", QEP_NEXTTAG },
	{ "!--", QEP_COMMENT },
	{ "/esi:", QEP_ESIENDTAG },
	{ "esi:", QEP_ESITAG },
	{ "![CDATA[", QEP_CDATA },
	{ NULL, QEP_NOTMYTAG },
};

const struct qep_match qep_match_esi[] = {
	{ "include", QEP_ESIINCLUDE },
	{ "remove", QEP_ESIREMOVE },
	{ "comment", QEP_ESICOMMENT },
	{ NULL, QEP_ESIBOGON },
};

const struct qep_match qep_match_attr_include[] = {
	{ "src=", QEP_ATTRGETVAL },
	{ "onerror=", QEP_ATTRGETVAL },
	{ NULL, QEP_SKIPATTR },
};

} // namespace

typedef void qep_dostuff_f(struct qep_state *, enum dowhat);

struct qep_state {
	uint32_t		magic;
#define QEP_MAGIC		0x55cb9b82

	// What the parse makes and for whom: the instruction stream, the
	// page's URL (relative sources resolve against it), the fetch
	// processor context handed to the callback, and the log that takes
	// errors and warnings (null in the tools).
	struct qsb		*qsb;
	const char		*url;
	struct qfp_ctx		*vc;
	struct qsl_log		*qsl;

	// Where the body's bytes go as they are marked: the gzip callback
	// (dogzip), or qep_cb_count standing in for it, with its total in
	// cb_x.
	int			dogzip;
	qep_callback_t		*cb;
	void			*cb_priv;
	ssize_t			cb_x;

	// The state machine: its state, "no byte parsed yet", whether any ESI
	// markup was seen (without it the body gets no instructions), and
	// whether an <esi:remove> is open.
	enum qep_st		state;
	unsigned		startup;
	unsigned		esi_found;
	unsigned		remove;

	// Marking. ver_p is the first byte of the current chunk not marked
	// yet; last_mark the mark of the run being gathered, of which o_wait
	// bytes went to the callback since the last instruction, which ended
	// at the callback's offset o_last. o_pending bytes at the end of the
	// previous chunk still wait for their mark (crcp is their CRC). crc
	// and o_crc are the CRC and length of the run's verbatim bytes, which
	// a gzip'd body's instructions carry; o_total counts the bytes the
	// instructions cover. The nm_ counters count the marks, for a look
	// from a debugger.
	ssize_t			o_wait;
	ssize_t			o_pending;
	ssize_t			o_total;
	uint32_t		crc;
	ssize_t			o_crc;
	uint32_t		crcp;
	ssize_t			o_last;
	const char		*ver_p;
	enum qep_mark		last_mark;
	unsigned		nm_skip, nm_verbatim, nm_pending;

	// The tag being read: the table its next word is matched against,
	// that word's bytes while a chunk boundary splits it (tag, tag_i),
	// the row it matched; whether it is an end tag, ends in "/>", may
	// take an attribute next, is an ESI element's (whose bytes are
	// skipped), and the element's handler.
	const struct qep_match	*match;
	char			tag[8];
	int			tag_i;
	const struct qep_match	*match_hit;
	unsigned		endtag;
	unsigned		emptytag;
	unsigned		canattr;
	int			in_esi_tag;
	qep_dostuff_f		*dostuff;

	// Attributes: the table of those the element takes, the value being
	// read and its delimiter (' ' for an unquoted value).
	const struct qep_match	*attr;
	struct qsb		*attr_qsb;
	int			attr_delim;

	// The <esi:include> being read: its src= value and whether its
	// onerror= says "continue".
	struct qsb		*include_src;
	unsigned		include_continue;

	// Searches that span chunks: for the end of a comment or CDATA
	// section (until, how far it matched in until_p, the state after it
	// in until_s), and for the "-->" that closes "<!--esi", whose content
	// is parsed as markup (esicmt, esicmt_p alike).
	const char		*until;
	const char		*until_p;
	enum qep_st		until_s;
	const char		*esicmt;
	const char		*esicmt_p;
};

namespace {

void
qep_bump(int warn)
{
	if (QSC_C_main == NULL)
		return;
	(void)__atomic_fetch_add(warn ? &QSC_C_main->esi_warnings :
	    &QSC_C_main->esi_errors, 1, __ATOMIC_RELAXED);
}

void
qep_error(struct qep_state *qep, const char *msg)
{
	qep_bump(0);
	if (qep->qsl != NULL)
		QSLb(qep->qsl, SLT_ESI_xmlerror, "ERR after %zd %s",
		    qep->o_last, msg);
}

void
qep_warn(struct qep_state *qep, const char *msg)
{
	qep_bump(1);
	if (qep->qsl != NULL)
		QSLb(qep->qsl, SLT_ESI_xmlerror, "WARN after %zd %s",
		    qep->o_last, msg);
}

ssize_t
qep_cb_count(struct qfp_ctx *vc, void *priv, ssize_t l, enum qgz_flag flag)
{
	struct qep_state *qep;

	(void)vc;
	(void)flag;
	QCAST_OBJ_NN(qep, static_cast<struct qep_state *>(priv), QEP_MAGIC);
	QCHECK(l >= 0);
	qep->cb_x += l;
	return (qep->cb_x);
}

void
qep_emit_len(struct qep_state *qep, ssize_t l, int base)
{
	uint8_t buf[9];
	int w;

	QCHECK(l > 0);
	if (l <= 255)
		w = 1;
	else if (l <= 65535)
		w = 2;
	else
		w = 8;
	buf[0] = (uint8_t)(base | w);
	for (int i = w; i >= 1; i--, l >>= 8)
		buf[i] = (uint8_t)(l & 0xff);
	QSB_bcat(qep->qsb, buf, w + 1);
}

void
qep_emit_common(struct qep_state *qep, ssize_t l, enum qep_mark mark)
{
	uint8_t c[4];

	QCHECK(l >= 0);
	if (l == 0)
		return;
	if (mark == SKIP) {
		qep_emit_len(qep, l, QEP_SKIP);
	} else {
		qep_emit_len(qep, l, QEP_VERBATIM);
		if (qep->dogzip) {
			QCHECK(qep->o_crc > 0);
			qep_emit_len(qep, qep->o_crc, QEP_CRC);
			c[0] = (uint8_t)(qep->crc >> 24);
			c[1] = (uint8_t)(qep->crc >> 16);
			c[2] = (uint8_t)(qep->crc >> 8);
			c[3] = (uint8_t)qep->crc;
			QSB_bcat(qep->qsb, c, 4);
		}
	}
	qep->o_total += l;
	qep->crc = (uint32_t)z_crc32(0, NULL, 0);
	qep->o_crc = 0;
}

void
qep_mark_common(struct qep_state *qep, const char *p, enum qep_mark mark)
{
	ssize_t l, lcb;

	QCHECK_OBJ_NN(qep, QEP_MAGIC);
	QCHECK(p >= qep->ver_p);
	if (mark == qep->last_mark && p == qep->ver_p &&
	    qep->o_pending == 0)
		return;
	if (mark != qep->last_mark && (qep->o_wait > 0 || qep->startup)) {
		lcb = qep->cb(qep->vc, qep->cb_priv, 0,
		    mark == VERBATIM ? QGZ_RESET : QGZ_ALIGN);
		qep_emit_common(qep, lcb - qep->o_last, qep->last_mark);
		qep->o_last = lcb;
		qep->o_wait = 0;
	}
	if (qep->o_pending > 0) {
		(void)qep->cb(qep->vc, qep->cb_priv, qep->o_pending,
		    QGZ_NORMAL);
		if (qep->dogzip) {
			if (qep->o_crc == 0)
				qep->crc = qep->crcp;
			else
				qep->crc = (uint32_t)z_crc32_combine(qep->crc,
				    qep->crcp, qep->o_pending);
		}
		qep->o_crc += qep->o_pending;
		qep->o_wait += qep->o_pending;
		qep->crcp = (uint32_t)z_crc32(0, NULL, 0);
		qep->o_pending = 0;
	}
	l = p - qep->ver_p;
	if (qep->dogzip && l > 0)
		qep->crc = (uint32_t)z_crc32(qep->crc,
		    (const unsigned char *)qep->ver_p, (unsigned)l);
	qep->o_wait += l;
	qep->o_crc += l;
	qep->ver_p = p;
	qep->last_mark = mark;
	if (l > 0)
		(void)qep->cb(qep->vc, qep->cb_priv, l, QGZ_NORMAL);
}

void
qep_mark_verbatim(struct qep_state *qep, const char *p)
{
	qep_mark_common(qep, p, VERBATIM);
	qep->nm_verbatim++;
}

void
qep_mark_skip(struct qep_state *qep, const char *p)
{
	qep_mark_common(qep, p, SKIP);
	qep->nm_skip++;
}

void
qep_drop(struct qsb **sbp)
{
	if (*sbp != NULL)
		QSB_destroy(sbp);
}

// A full match returns its row, a row without a word when nothing
// matched; null while the bytes run out before a word is decided.
const struct qep_match *
qep_match(const struct qep_match *mt, const char *p, const char *e)
{
	for (; mt->word != NULL; mt++) {
		const char *q = mt->word, *r = p;

		QCHECK(strlen(q) <= 8);
		while (*q != '\0' && r < e && *q == *r) {
			q++;
			r++;
		}
		if (*q == '\0')
			return (mt);
		if (r == e)
			return (NULL);
	}
	return (mt);
}

int
qep_white(int c)
{
	return (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}

int
qep_blank(int c)
{
	return (c == ' ' || c == '\t');
}

/*--------------------------------------------------------------------
 * Element handlers.
 */

void
qep_dostuff_comment(struct qep_state *qep, enum dowhat what)
{
	if (what == DO_TAG && !qep->emptytag)
		qep_error(qep, "ESI 1.0 <esi:comment> needs final '/'");
}

void
qep_dostuff_remove(struct qep_state *qep, enum dowhat what)
{
	if (what != DO_TAG)
		return;
	if (qep->emptytag)
		qep_error(qep, "ESI 1.0 <esi:remove/> not legal");
	else if (!qep->endtag) {
		if (qep->remove)
			qep_error(qep, "ESI 1.0 <esi:remove> already open");
		else
			qep->remove = 1;
	} else {
		if (!qep->remove)
			qep_error(qep, "ESI 1.0 <esi:remove> not open");
		else
			qep->remove = 0;
	}
}

// Entities are decoded as the URL is copied; any other '&' stays.
void
qep_copy_url(struct qsb *qsb, const char *p, const char *e)
{
	static const struct { const char *ent; char c; } ents[] = {
		{ "&lt;", '<' }, { "&gt;", '>' }, { "&amp;", '&' },
		{ "&quot;", '"' }, { "&apos;", '\'' },
	};

	while (p < e) {
		const char *q = (const char *)memchr(p, '&', (size_t)(e - p));
		if (q == NULL)
			q = e;
		QSB_bcat(qsb, p, q - p);
		p = q;
		if (p == e)
			break;
		size_t i;
		for (i = 0; i < sizeof ents / sizeof ents[0]; i++) {
			size_t n = strlen(ents[i].ent);
			if ((size_t)(e - p) >= n && !memcmp(p, ents[i].ent, n))
				break;
		}
		if (i < sizeof ents / sizeof ents[0]) {
			QSB_putc(qsb, ents[i].c);
			p += strlen(ents[i].ent);
		} else {
			QSB_putc(qsb, '&');
			p++;
		}
	}
}

void
qep_dostuff_include(struct qep_state *qep, enum dowhat what)
{
	const char *p, *q, *h, *e;
	ssize_t l;

	if (what == DO_ATTR) {
		QCHECK_NN(qep->attr_qsb);
		if (qep->match_hit->word[0] == 's') {
			if (qep->include_src != NULL) {
				qep_error(qep, "ESI 1.0 <esi:include> has "
				    "multiple src= attributes");
				qep->state = QEP_TAGERROR;
				qep_drop(&qep->attr_qsb);
				qep_drop(&qep->include_src);
				return;
			}
			// White space would cut the URL, and a control byte
			// (a NUL above all) would end it early in the stream
			// and turn what follows into instruction codes.
			p = QSB_data(qep->attr_qsb);
			e = p + QSB_len(qep->attr_qsb);
			for (; p < e; p++)
				if ((uint8_t)*p < 0x20 || *p == 0x7f ||
				    qep_white(*p))
					break;
			if (p < e) {
				qep_error(qep, "ESI 1.0 <esi:include> has "
				    "whitespace in src= attribute");
				qep->state = QEP_TAGERROR;
				qep_drop(&qep->attr_qsb);
				qep_drop(&qep->include_src);
				return;
			}
			qep->include_src = qep->attr_qsb;
			qep->attr_qsb = NULL;
			return;
		}
		qep->include_continue =
		    !strcmp(QSB_data(qep->attr_qsb), "continue");
		qep_drop(&qep->attr_qsb);
		return;
	}

	if (!qep->emptytag)
		qep_warn(qep, "ESI 1.0 <esi:include> lacks final '/'");
	if (qep->include_src == NULL) {
		qep_error(qep, "ESI 1.0 <esi:include> lacks src attr");
		return;
	}
	char code = qep->include_continue ? QEP_INCLUDE_CONT : QEP_INCLUDE;
	p = QSB_data(qep->include_src);
	l = QSB_len(qep->include_src);
	e = p + l;
	h = NULL;
	if (l >= 8 && !memcmp(p, "http://", 7)) {
		h = p + 7;
	} else if (l >= 9 && !memcmp(p, "https://", 8)) {
		if (!FEATURE(FEATURE_ESI_IGNORE_HTTPS)) {
			qep_warn(qep, "ESI 1.0 <esi:include> with https:// "
			    "ignored");
			qep_drop(&qep->include_src);
			qep->include_continue = 0;
			return;
		}
		qep_warn(qep, "ESI 1.0 <esi:include> https:// treated as "
		    "http://");
		h = p + 8;
	}
	if (h != NULL) {
		q = (const char *)memchr(h, '/', (size_t)(e - h));
		if (q == NULL) {
			qep_error(qep, "ESI 1.0 <esi:include> invalid src= URL");
			qep_drop(&qep->include_src);
			qep->include_continue = 0;
			return;
		}
		QSB_putc(qep->qsb, code);
		QSB_printf(qep->qsb, "Host: %.*s%c", (int)(q - h), h, 0);
		p = q;
	} else if (*p == '/') {
		QSB_putc(qep->qsb, code);
		QSB_putc(qep->qsb, 0);
	} else {
		QSB_putc(qep->qsb, code);
		QSB_putc(qep->qsb, 0);
		const char *u = qep->url, *s = u, *slash = NULL;
		while (*s != '\0' && *s != '?') {
			if (*s == '/')
				slash = s;
			s++;
		}
		if (slash != NULL)
			QSB_bcat(qep->qsb, u, slash - u);
		else
			QSB_bcat(qep->qsb, u, s - u + (*s == '?'));
		QSB_putc(qep->qsb, '/');
	}
	qep_copy_url(qep->qsb, p, e);
	QSB_putc(qep->qsb, 0);
	qep_drop(&qep->include_src);
	qep->include_continue = 0;
}

/*--------------------------------------------------------------------
 * The state machine. qep_step dispatches on the state; a state with more
 * to do has a qep_st_ function of its own, which reads from p (up to e),
 * sets the next state and returns where it stopped.
 */

// Searches for word across chunks, then goes on in QEP_NEXTTAG.
void
qep_until(struct qep_state *qep, const char *word)
{
	qep->until = qep->until_p = word;
	qep->until_s = QEP_NEXTTAG;
	qep->state = QEP_UNTIL;
}

// Leading white space, then the '<' that makes the body XML.
const char *
qep_st_testxml(struct qep_state *qep, const char *p, const char *e)
{
	while (p < e && qep_white(*p))
		p++;
	qep_mark_verbatim(qep, p);
	if (p == e)
		return (p);
	if (*p == '<') {
		qep->state = QEP_STARTTAG;
		return (p + 1);
	}
	if (qep->qsl != NULL)
		QSLb(qep->qsl, SLT_ESI_xmlerror, "%s",
		    (uint8_t)*p == 0xef ?
		    "No ESI processing, first char not '<' but BOM."
		    " (See feature esi_remove_bom)" :
		    "No ESI processing, first char not '<'."
		    " (See feature esi_disable_xml_check)");
	qep->state = QEP_NOTXML;
	return (p);
}

// Text up to the next tag, watching for the "-->" that closes an open
// "<!--esi".
const char *
qep_st_nexttag(struct qep_state *qep, const char *p, const char *e)
{
	const char *q;

	qep->emptytag = 0;
	qep->attr = NULL;
	qep->dostuff = NULL;
	while (p < e) {
		if (*p == '<') {
			if (!qep->remove)
				qep_mark_verbatim(qep, p);
			if (qep->esicmt != NULL)
				qep->esicmt_p = qep->esicmt;
			qep->state = QEP_STARTTAG;
			return (p + 1);
		}
		if (qep->esicmt_p == NULL) {
			q = (const char *)memchr(p, '<', (size_t)(e - p));
			p = q != NULL ? q : e;
			continue;
		}
		if (*p == *qep->esicmt_p) {
			if (qep->esicmt_p == qep->esicmt && !qep->remove)
				qep_mark_verbatim(qep, p);
			p++;
			if (*++qep->esicmt_p == '\0') {
				qep->esi_found = 1;
				qep->esicmt = NULL;
				qep->esicmt_p = NULL;
				qep_mark_skip(qep, p);
			}
		} else {
			qep->esicmt_p = qep->esicmt;
			p++;
		}
	}
	if (!qep->remove && (qep->esicmt_p == NULL ||
	    qep->esicmt_p == qep->esicmt))
		qep_mark_verbatim(qep, e);
	return (e);
}

// A word of qep->match in the chunk; its bytes are kept when the chunk
// ends before it is decided.
const char *
qep_st_match(struct qep_state *qep, const char *p, const char *e)
{
	const struct qep_match *hit;

	QCHECK_NN(qep->match);
	hit = qep_match(qep->match, p, e);
	if (hit == NULL) {
		QCHECK(e - p <= 8);
		memcpy(qep->tag, p, (size_t)(e - p));
		qep->tag_i = (int)(e - p);
		qep->state = QEP_MATCHBUF;
		return (e);
	}
	qep->match_hit = hit;
	if (hit->word != NULL)
		p += strlen(hit->word);
	qep->match = NULL;
	qep->tag_i = 0;
	qep->state = hit->next;
	return (p);
}

// The word of qep->match that the kept bytes began, with the next chunk.
const char *
qep_st_matchbuf(struct qep_state *qep, const char *p, const char *e)
{
	const struct qep_match *hit;
	const char *q;
	int n;

	QCHECK_NN(qep->match);
	n = (int)(e - p);
	if (n > 8 - qep->tag_i)
		n = 8 - qep->tag_i;
	memcpy(qep->tag + qep->tag_i, p, (size_t)n);
	hit = qep_match(qep->match, qep->tag, qep->tag + qep->tag_i + n);
	if (hit == NULL) {
		qep->tag_i += n;
		QCHECK(p + n == e);
		return (e);
	}
	qep->match_hit = hit;
	if (hit->word != NULL && (int)strlen(hit->word) < qep->tag_i) {
		// "!--" won after bytes kept for a longer word: they were read
		// already and open the comment's search.
		QCHECK(hit->next == QEP_COMMENT);
		qep->esicmt = NULL;
		qep->esicmt_p = NULL;
		qep_until(qep, "-->");
		for (q = qep->tag + strlen(hit->word);
		    q < qep->tag + qep->tag_i; q++) {
			if (*q == *qep->until_p)
				qep->until_p++;
			else
				qep->until_p = qep->until;
			QCHECK(*qep->until_p != '\0');
		}
		qep->match = NULL;
		qep->tag_i = 0;
		return (p);
	}
	if (hit->word != NULL)
		p += (ssize_t)strlen(hit->word) - qep->tag_i;
	qep->match = NULL;
	qep->tag_i = 0;
	qep->state = hit->next;
	return (p);
}

// Another element than ESI's: passed over to its '>'.
const char *
qep_st_notmytag(struct qep_state *qep, const char *p, const char *e)
{
	const char *q;

	if (FEATURE(FEATURE_ESI_IGNORE_OTHER_ELEMENTS)) {
		qep->state = QEP_NEXTTAG;
		return (p + 1);
	}
	qep->tag_i = 0;
	q = (const char *)memchr(p, '>', (size_t)(e - p));
	if (q != NULL) {
		qep->state = QEP_NEXTTAG;
		return (q + 1);
	}
	if (!qep->remove)
		qep_mark_verbatim(qep, e);
	return (e);
}

// The rest of a comment or CDATA section, up to qep->until.
const char *
qep_st_until(struct qep_state *qep, const char *p, const char *e)
{
	while (p < e) {
		if (*p == *qep->until_p) {
			p++;
			if (*++qep->until_p == '\0') {
				qep->state = qep->until_s;
				return (p);
			}
		} else {
			qep->until_p = qep->until;
			p++;
		}
	}
	if (!qep->remove)
		qep_mark_verbatim(qep, e);
	return (e);
}

// The element name after "esi:" has been matched: the element's handler,
// or the error that leaves the tag.
void
qep_st_esi_element(struct qep_state *qep)
{
	switch (qep->state) {
	case QEP_ESIINCLUDE:
		if (qep->remove) {
			qep_error(qep, "ESI 1.0 <esi:include> element nested "
			    "in <esi:remove>");
			qep->state = QEP_TAGERROR;
		} else if (qep->endtag) {
			qep_error(qep, "ESI 1.0 </esi:include> illegal "
			    "end-tag");
			qep->state = QEP_TAGERROR;
		} else {
			qep->dostuff = qep_dostuff_include;
			qep->attr = qep_match_attr_include;
			qep->state = QEP_INTAG;
		}
		break;
	case QEP_ESIREMOVE:
		qep->dostuff = qep_dostuff_remove;
		qep->state = QEP_INTAG;
		break;
	case QEP_ESICOMMENT:
		if (qep->remove) {
			qep_error(qep, "ESI 1.0 <esi:comment> element nested "
			    "in <esi:remove>");
			qep->state = QEP_TAGERROR;
		} else if (qep->endtag) {
			qep_error(qep, "ESI 1.0 </esi:comment> illegal "
			    "end-tag");
			qep->state = QEP_TAGERROR;
		} else {
			qep->dostuff = qep_dostuff_comment;
			qep->state = QEP_INTAG;
		}
		break;
	case QEP_ESIBOGON:
		qep_error(qep, "ESI 1.0 <esi:bogus> element");
		qep->state = QEP_TAGERROR;
		break;
	default:
		QWRONG("QEP element state");
	}
}

// Inside an ESI element's tag, between attributes: its end, "/>", or the
// start of an attribute.
const char *
qep_st_intag(struct qep_state *qep, const char *p, const char *e)
{
	qep->tag_i = 0;
	while (p < e) {
		int c = (uint8_t)*p;
		if (qep_white(c) && !qep->emptytag) {
			qep->canattr = 1;
			p++;
			continue;
		}
		if (c == '/' && !qep->emptytag) {
			qep->emptytag = 1;
			qep->canattr = 0;
			p++;
			continue;
		}
		if (c == '>') {
			p++;
			qep_mark_skip(qep, p);
			QCHECK_NN(qep->dostuff);
			qep->dostuff(qep, DO_TAG);
			qep->in_esi_tag = 0;
			qep->state = QEP_NEXTTAG;
			return (p);
		}
		if (qep->emptytag) {
			qep_error(qep, "XML 1.0 '>' does not follow '/' "
			    "in tag");
			qep->state = QEP_TAGERROR;
			return (p);
		}
		if (qep->canattr && qct_is(c, QCT_CLS_XMLSTART)) {
			qep->state = QEP_ATTR;
			return (p);
		}
		qep_error(qep, "XML 1.0 Illegal attribute start char");
		qep->state = QEP_TAGERROR;
		return (p);
	}
	return (e);
}

// The name of an attribute the element does not take, up to its '='.
const char *
qep_st_skipattr(struct qep_state *qep, const char *p, const char *e)
{
	while (p < e) {
		int c = (uint8_t)*p;
		if (qct_is(c, QCT_CLS_XMLSTART | QCT_CLS_XMLNAME)) {
			p++;
			continue;
		}
		if (c == '=') {
			qep->state = QEP_ATTRDELIM;
			return (p + 1);
		}
		if (c == '>' || c == '/' || qep_blank(c)) {
			qep->state = QEP_INTAG;
			return (p);
		}
		qep_error(qep, "XML 1.0 Illegal attr char");
		qep->state = QEP_TAGERROR;
		return (p);
	}
	return (e);
}

// The quote that opens an attribute's value, if any.
const char *
qep_st_attrdelim(struct qep_state *qep, const char *p)
{
	if (*p == '"' || *p == '\'') {
		qep->attr_delim = *p++;
	} else if (qep_blank(*p)) {
		qep_error(qep, "XML 1.0 Illegal attribute delimiter");
		qep->state = QEP_TAGERROR;
		return (p);
	} else {
		qep->attr_delim = ' ';
	}
	qep->state = QEP_ATTRVAL;
	return (p);
}

// An attribute's value, kept when the element takes the attribute and
// handed to its handler at the closing delimiter.
const char *
qep_st_attrval(struct qep_state *qep, const char *p, const char *e)
{
	const char *q;

	q = p;
	while (q < e && *q != '>' && (qep->attr_delim == ' ' ?
	    !qep_blank(*q) : *q != qep->attr_delim))
		q++;
	if (qep->attr_qsb != NULL) {
		QSB_bcat(qep->attr_qsb, p, q - p);
		// A value with no end would grow with the body.
		if (QSB_len(qep->attr_qsb) > (ssize_t)PAR(http_req_size)) {
			qep_error(qep, "ESI 1.0 attribute value too long");
			qep->attr_delim = 0;
			qep_drop(&qep->attr_qsb);
			qep->state = QEP_TAGERROR;
			return (q);
		}
	}
	if (q == e)
		return (e);
	if (*q == '>') {
		qep_error(qep, "XML 1.0 Missing end attribute delimiter");
		qep->attr_delim = 0;
		qep_drop(&qep->attr_qsb);
		qep->state = QEP_TAGERROR;
		return (q);
	}
	qep->state = QEP_INTAG;
	qep->attr_delim = 0;
	if (qep->attr_qsb != NULL) {
		QCHECK(QSB_finish(qep->attr_qsb) == 0);
		QCHECK_NN(qep->dostuff);
		qep->dostuff(qep, DO_ATTR);
		qep_drop(&qep->attr_qsb);
	}
	return (q + 1);
}

// A tag found wrong: skipped to its '>'.
const char *
qep_st_tagerror(struct qep_state *qep, const char *p, const char *e)
{
	const char *q;

	q = (const char *)memchr(p, '>', (size_t)(e - p));
	if (q == NULL)
		return (e);
	p = q + 1;
	qep_mark_skip(qep, p);
	qep->in_esi_tag = 0;
	qep_drop(&qep->attr_qsb);
	qep->state = QEP_NEXTTAG;
	return (p);
}

// One step of the state machine from p; returns where it stopped.
const char *
qep_step(struct qep_state *qep, const char *p, const char *e)
{
	switch (qep->state) {
	case QEP_START:
		if (FEATURE(FEATURE_ESI_REMOVE_BOM) && (uint8_t)*p == 0xef) {
			qep->match = qep_match_bom;
			qep->state = QEP_MATCH;
		} else {
			qep->state = QEP_BOM;
		}
		return (p);
	case QEP_BOM:
		qep_mark_skip(qep, p);
		qep->state = FEATURE(FEATURE_ESI_DISABLE_XML_CHECK) ?
		    QEP_NEXTTAG : QEP_TESTXML;
		return (p);
	case QEP_TESTXML:
		return (qep_st_testxml(qep, p, e));
	case QEP_NOTXML:
		qep_mark_verbatim(qep, e);
		return (e);
	case QEP_NEXTTAG:
		return (qep_st_nexttag(qep, p, e));
	case QEP_STARTTAG:
		qep->endtag = 0;
		qep->match = qep_match_starttag;
		qep->state = QEP_MATCH;
		return (p);
	case QEP_MATCH:
		return (qep_st_match(qep, p, e));
	case QEP_MATCHBUF:
		return (qep_st_matchbuf(qep, p, e));
	case QEP_NOTMYTAG:
		return (qep_st_notmytag(qep, p, e));
	case QEP_COMMENT:
		qep->esicmt = NULL;
		qep->esicmt_p = NULL;
		qep_until(qep, "-->");
		return (p);
	case QEP_CDATA:
		qep_until(qep, "]]>");
		return (p);
	case QEP_UNTIL:
		return (qep_st_until(qep, p, e));
	case QEP_COMMENTESI:
		if (qep->remove)
			qep_error(qep, "ESI 1.0 Nested <!--esi element in "
			    "<esi:remove>");
		qep->esicmt = qep->esicmt_p = "-->";
		qep_mark_skip(qep, p);
		qep->state = QEP_NEXTTAG;
		return (p);
	case QEP_ESIENDTAG:
		qep->endtag = 1;
		qep->state = QEP_ESITAG;
		return (p);
	case QEP_ESITAG:
		qep->in_esi_tag = 1;
		qep->esi_found = 1;
		qep_mark_skip(qep, p);
		qep->match = qep_match_esi;
		qep->state = QEP_MATCH;
		return (p);
	case QEP_ESIINCLUDE:
	case QEP_ESIREMOVE:
	case QEP_ESICOMMENT:
	case QEP_ESIBOGON:
		qep_st_esi_element(qep);
		return (p);
	case QEP_INTAG:
		return (qep_st_intag(qep, p, e));
	case QEP_ATTR:
		if (qep->attr != NULL) {
			qep->match = qep->attr;
			qep->state = QEP_MATCH;
			return (p);
		}
		qep->state = QEP_SKIPATTR;
		return (p + 1);
	case QEP_SKIPATTR:
		return (qep_st_skipattr(qep, p, e));
	case QEP_ATTRGETVAL:
		qep_drop(&qep->attr_qsb);
		qep->attr_qsb = QSB_new_auto();
		QCHECK_NN(qep->attr_qsb);
		qep->state = QEP_ATTRDELIM;
		return (p);
	case QEP_ATTRDELIM:
		return (qep_st_attrdelim(qep, p));
	case QEP_ATTRVAL:
		return (qep_st_attrval(qep, p, e));
	case QEP_TAGERROR:
		return (qep_st_tagerror(qep, p, e));
	default:
		QWRONG("QEP state");
	}
}

} // namespace

struct qep_state *
QEP_New(struct ws *ws, struct qsl_log *qsl, const char *url,
    struct qfp_ctx *vc, qep_callback_t *cb, void *cb_priv)
{
	struct qep_state *qep;

	qep = static_cast<struct qep_state *>(WS_Alloc(ws, sizeof *qep));
	if (qep == NULL) {
		if (qsl != NULL)
			QSLb(qsl, SLT_Error, "QEP_Init() workspace overflow");
		return (NULL);
	}
	memset(qep, 0, sizeof *qep);
	qep->magic = QEP_MAGIC;
	qep->qsb = QSB_new_auto();
	QCHECK_NN(qep->qsb);
	qep->url = url != NULL ? url : "";
	qep->vc = vc;
	qep->qsl = qsl;
	qep->crc = qep->crcp = (uint32_t)z_crc32(0, NULL, 0);
	if (cb != NULL) {
		qep->dogzip = 1;
		QSB_putc(qep->qsb, QEP_GZIPED);
		qep->cb = cb;
		qep->cb_priv = cb_priv;
	} else {
		qep->cb = qep_cb_count;
		qep->cb_priv = qep;
	}
	qep->state = QEP_START;
	qep->startup = 1;
	return (qep);
}

struct qep_state *
QEP_Init(struct qfp_ctx *vc, const struct http *req, qep_callback_t *cb,
    void *cb_priv)
{
	QCHECK_OBJ_NN(vc, QFP_CTX_MAGIC);
	QCHECK_OBJ_NN(vc->resp, HTTP_MAGIC);
	QCHECK_OBJ_NN(req, HTTP_MAGIC);
	return (QEP_New(vc->resp->ws, vc->wrk != NULL ? vc->wrk->qsl : NULL,
	    req->hd[HTTP_HDR_URL].b, vc, cb, cb_priv));
}

void
QEP_Parse(struct qep_state *qep, const char *p, ssize_t l)
{
	const char *e;

	QCHECK_OBJ_NN(qep, QEP_MAGIC);
	QCHECK(l > 0);
	e = p + l;
	qep->ver_p = p;
	if (qep->startup) {
		qep->last_mark = SKIP;
		qep_mark_verbatim(qep, p);
		qep->startup = 0;
	}
	while (p < e) {
		QCHECK(qep->state < QEP_NSTATES);
		p = qep_step(qep, p, e);
		QCHECK(p >= qep->ver_p && p <= e);
	}
	if (qep->ver_p < e) {
		if (qep->in_esi_tag || qep->remove) {
			qep_mark_skip(qep, e);
		} else {
			l = e - qep->ver_p;
			if (qep->dogzip)
				qep->crcp = (uint32_t)z_crc32(qep->crcp,
				    (const unsigned char *)qep->ver_p,
				    (unsigned)l);
			qep->o_pending += l;
			qep->nm_pending++;
			qep->ver_p = e;
		}
	}
}

struct qsb *
QEP_Finish(struct qep_state *qep)
{
	struct qsb *qsb;
	ssize_t lcb;

	QCHECK_OBJ_NN(qep, QEP_MAGIC);
	qep_drop(&qep->include_src);
	qep_drop(&qep->attr_qsb);
	if (qep->state != QEP_START && qep->state != QEP_BOM &&
	    qep->state != QEP_TESTXML && qep->state != QEP_NOTXML &&
	    qep->state != QEP_NEXTTAG)
		qep_error(qep, "QEP ended inside a tag");
	if (qep->startup) {
		// Nothing came: the stream still needs its opening flush.
		qep->startup = 0;
		lcb = qep->cb(qep->vc, qep->cb_priv, 0, QGZ_RESET);
		qep_emit_common(qep, lcb - qep->o_last, SKIP);
		qep->o_last = lcb;
		qep->last_mark = VERBATIM;
	}
	if (qep->o_pending > 0)
		qep_mark_common(qep, qep->ver_p, qep->last_mark);
	if (qep->o_wait > 0) {
		lcb = qep->cb(qep->vc, qep->cb_priv, 0, QGZ_ALIGN);
		qep_emit_common(qep, lcb - qep->o_last, qep->last_mark);
		qep->o_last = lcb;
		qep->o_wait = 0;
	}
	(void)qep->cb(qep->vc, qep->cb_priv, 0, QGZ_FINISH);
	qsb = qep->qsb;
	qep->qsb = NULL;
	QCHECK(QSB_finish(qsb) == 0);
	qep->magic = 0;
	if (qep->esi_found && QSB_len(qsb) > qep->dogzip)
		return (qsb);
	QSB_destroy(&qsb);
	return (NULL);
}

ssize_t
QEP_DecodeLen(const uint8_t **pp, const uint8_t *e)
{
	const uint8_t *p = *pp;
	int w = *p & 0x0f;
	ssize_t l = 0;

	if (w != 1 && w != 2 && w != 8)
		return (-1);
	if (e - p < w + 1)
		return (-1);
	for (int i = 1; i <= w; i++)
		l = (l << 8) | p[i];
	if (l <= 0)
		return (-1);
	*pp = p + w + 1;
	return (l);
}
