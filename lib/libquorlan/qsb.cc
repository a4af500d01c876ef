// String buffer: appending, formatting, quoting and indentation over a fixed
// caller buffer (which never allocates) or a growing heap buffer.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qas.h"
#include "qct.h"
#include "qsb.h"

#define QSB_MINSIZE	128

// The panic report builds its text in a fixed buffer from a fatal-signal
// context, so nothing on the fixed path may call malloc.
static int
qsb_room(struct qsb *sb, ssize_t need)
{
	ssize_t want, nsize;
	char *nbuf;

	if (sb->s_error != 0)
		return (-1);
	if (need < 0 || need > SSIZE_MAX - sb->s_len - 1) {
		sb->s_error = ENOMEM;
		return (-1);
	}
	want = sb->s_len + need + 1;
	if (want <= sb->s_size)
		return (0);
	if (!(sb->s_flags & QSB_F_AUTOEXTEND)) {
		sb->s_error = ENOMEM;
		return (-1);
	}
	nsize = sb->s_size < QSB_MINSIZE ? QSB_MINSIZE : sb->s_size;
	while (nsize < want) {
		if (nsize > SSIZE_MAX / 2) {
			nsize = want;
			break;
		}
		nsize *= 2;
	}
	// A copy and a wipe, not realloc: the text may be what only its
	// writer was to read (the manager's answers quote programs and start
	// files), and memory freed with it in is carried by every fork.
	nbuf = static_cast<char *>(malloc((size_t)nsize));
	if (nbuf == nullptr) {
		sb->s_error = ENOMEM;
		return (-1);
	}
	// all of it, as realloc would: a formatted text may lie past s_len
	memcpy(nbuf, sb->s_buf, (size_t)sb->s_size);
	explicit_bzero(sb->s_buf, (size_t)sb->s_size);
	free(sb->s_buf);
	sb->s_buf = nbuf;
	sb->s_size = nsize;
	sb->s_flags |= QSB_F_DYNBUF;
	return (0);
}

static inline bool
qsb_at_bol(const struct qsb *sb)
{
	return (sb->s_len == 0 || sb->s_buf[sb->s_len - 1] == '\n');
}

// Number of lines that p[0..n) begins in the buffer: each needs indentation.
static ssize_t
qsb_linestarts(const struct qsb *sb, const char *p, ssize_t n)
{
	ssize_t i, k = 0;

	if (n <= 0)
		return (0);
	if (qsb_at_bol(sb))
		k++;
	for (i = 0; i < n - 1; i++)
		if (p[i] == '\n')
			k++;
	return (k);
}

// Appends all of p[0..n) with indentation, or nothing at all.
static int
qsb_put(struct qsb *sb, const char *p, ssize_t n)
{
	ssize_t i, k;
	char *d;

	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	if (sb->s_error != 0)
		return (-1);
	QCHECK(n >= 0);
	sb->s_flags &= ~QSB_F_FINISHED;
	if (n == 0)
		return (0);
	k = sb->s_indent > 0 ? qsb_linestarts(sb, p, n) : 0;
	if (k > (SSIZE_MAX - n) / (sb->s_indent > 0 ? sb->s_indent : 1)) {
		sb->s_error = ENOMEM;
		return (-1);
	}
	if (qsb_room(sb, n + k * sb->s_indent) != 0)
		return (-1);
	d = sb->s_buf + sb->s_len;
	if (k == 0) {
		memcpy(d, p, (size_t)n);
		d += n;
	} else {
		for (i = 0; i < n; i++) {
			if ((i == 0 && qsb_at_bol(sb)) ||
			    (i > 0 && p[i - 1] == '\n')) {
				memset(d, ' ', (size_t)sb->s_indent);
				d += sb->s_indent;
			}
			*d++ = p[i];
		}
	}
	*d = '\0';
	sb->s_len = d - sb->s_buf;
	return (0);
}

struct qsb *
QSB_new_auto(void)
{
	struct qsb *sb;

	sb = static_cast<struct qsb *>(malloc(sizeof *sb));
	if (sb == nullptr)
		return (nullptr);
	QINIT_OBJ(sb, QSB_MAGIC);
	sb->s_buf = static_cast<char *>(malloc(QSB_MINSIZE));
	if (sb->s_buf == nullptr) {
		free(sb);
		return (nullptr);
	}
	sb->s_size = QSB_MINSIZE;
	sb->s_buf[0] = '\0';
	sb->s_flags = QSB_F_AUTOEXTEND | QSB_F_DYNBUF | QSB_F_DYNSTRUCT;
	return (sb);
}

struct qsb *
QSB_init(struct qsb *sb, void *buf, ssize_t size)
{
	QCHECK_NN(sb);
	QCHECK_NN(buf);
	QCHECK(size >= 1);
	QINIT_OBJ(sb, QSB_MAGIC);
	sb->s_buf = static_cast<char *>(buf);
	sb->s_size = size;
	sb->s_buf[0] = '\0';
	return (sb);
}

int
QSB_cat(struct qsb *sb, const char *text)
{
	QCHECK_NN(text);
	return (qsb_put(sb, text, (ssize_t)strlen(text)));
}

int
QSB_bcat(struct qsb *sb, const void *p, ssize_t len)
{
	QCHECK(len >= 0);
	if (len > 0)
		QCHECK_NN(p);
	return (qsb_put(sb, static_cast<const char *>(p), len));
}

int
QSB_putc(struct qsb *sb, int c)
{
	char ch = (char)c;

	return (qsb_put(sb, &ch, 1));
}

int
QSB_vprintf(struct qsb *sb, const char *fmt, va_list ap)
{
	va_list aq;
	ssize_t avail, n, k, i, ind, base;
	char *s, *d;
	int r;

	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	QCHECK_NN(fmt);
	if (sb->s_error != 0)
		return (-1);
	sb->s_flags &= ~QSB_F_FINISHED;
	base = sb->s_len;
	// Format straight into the free tail: no scratch buffer on any path.
	avail = sb->s_size - base;
	va_copy(aq, ap);
	r = vsnprintf(sb->s_buf + base, (size_t)avail, fmt, aq);
	va_end(aq);
	if (r < 0) {
		sb->s_buf[base] = '\0';
		sb->s_error = errno != 0 ? errno : EINVAL;
		return (-1);
	}
	n = r;
	if (n >= avail) {
		sb->s_buf[base] = '\0';
		if (qsb_room(sb, n) != 0)
			return (-1);
		va_copy(aq, ap);
		r = vsnprintf(sb->s_buf + base, (size_t)(n + 1), fmt, aq);
		va_end(aq);
		QCHECK(r == n);
	}
	ind = sb->s_indent;
	k = ind > 0 ? qsb_linestarts(sb, sb->s_buf + base, n) : 0;
	if (k == 0) {
		sb->s_len = base + n;
		return (0);
	}
	// Spread the text out from the back to make room for the indentation.
	if (k > (SSIZE_MAX - n) / ind || qsb_room(sb, n + k * ind) != 0) {
		sb->s_error = ENOMEM;
		sb->s_buf[base] = '\0';
		return (-1);
	}
	s = sb->s_buf + base;
	d = s + n + k * ind;
	*d = '\0';
	for (i = n - 1; i >= 0; i--) {
		*--d = s[i];
		if ((i == 0 && qsb_at_bol(sb)) || (i > 0 && s[i - 1] == '\n')) {
			d -= ind;
			memset(d, ' ', (size_t)ind);
		}
	}
	QCHECK(d == s);
	sb->s_len = base + n + k * ind;
	return (0);
}

int
QSB_printf(struct qsb *sb, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = QSB_vprintf(sb, fmt, ap);
	va_end(ap);
	return (r);
}

static const char qsb_hexdig[] = "0123456789abcdef";

// One quoting pass; the caller rolls back if the buffer fell into error.
static void
qsb_quote(struct qsb *sb, const char *pfx, const unsigned char *p,
    ssize_t len, int how)
{
	const unsigned char *q, *e = p + len;
	bool breaks, bol = false;
	char esc[8];
	unsigned w;

	if (len == 0) {
		if (how & QSB_QUOTE_CSTR) {
			(void)QSB_cat(sb, pfx);
			(void)QSB_cat(sb, "\"\"");
			if (how & QSB_QUOTE_NONL)
				(void)QSB_putc(sb, '\n');
		}
		return;
	}
	(void)QSB_cat(sb, pfx);
	if (how & QSB_QUOTE_HEX) {
		for (w = 0, q = p; q < e; q++)
			w |= *q;
		if (w == 0) {
			(void)QSB_cat(sb, "0x0...0");
		} else {
			(void)QSB_cat(sb, "0x");
			for (q = p; q < e; q++) {
				esc[0] = qsb_hexdig[*q >> 4];
				esc[1] = qsb_hexdig[*q & 0xf];
				(void)QSB_bcat(sb, esc, 2);
			}
		}
		if (how & QSB_QUOTE_NONL)
			(void)QSB_putc(sb, '\n');
		return;
	}

	// Input newlines become real line breaks, except where the output
	// must stay one string (JSON) or a C literal (which breaks its own).
	breaks = (how & (QSB_QUOTE_NONL | QSB_QUOTE_UNSAFE)) &&
	    !(how & (QSB_QUOTE_JSON | QSB_QUOTE_CSTR));
	if (how & QSB_QUOTE_CSTR)
		(void)QSB_putc(sb, '"');
	for (q = p; q < e; q++) {
		if (bol) {
			(void)QSB_cat(sb, pfx);
			bol = false;
		}
		switch (*q) {
		case '\n':
			if (how & QSB_QUOTE_CSTR) {
				(void)QSB_cat(sb, "\\n\"\n");
				// Open the next piece only if a line follows.
				if (q + 1 < e) {
					(void)QSB_cat(sb, pfx);
					(void)QSB_putc(sb, '"');
				} else {
					bol = true;
				}
			} else if (breaks) {
				(void)QSB_putc(sb, '\n');
				bol = true;
			} else {
				(void)QSB_cat(sb, "\\n");
			}
			continue;
		case '"':
		case '\\':
			// Escaped so the output reads back (argument vectors,
			// JSON, C) unchanged; test dumps keep them bare.
			if (!(how & QSB_QUOTE_UNSAFE) ||
			    (how & (QSB_QUOTE_JSON | QSB_QUOTE_CSTR)))
				(void)QSB_putc(sb, '\\');
			(void)QSB_putc(sb, *q);
			continue;
		case '?':
			// Keeps trigraphs out of generated C.
			if (how & QSB_QUOTE_CSTR)
				(void)QSB_putc(sb, '\\');
			(void)QSB_putc(sb, '?');
			continue;
		default:
			break;
		}
		if (*q >= 0x20 && *q < 0x7f) {
			(void)QSB_putc(sb, *q);
		} else if (how & QSB_QUOTE_JSON) {
			if (*q >= 0x7f) {
				(void)QSB_putc(sb, *q);
			} else {
				(void)snprintf(esc, sizeof esc, "\\u%04x", *q);
				(void)QSB_cat(sb, esc);
			}
		} else if (how & QSB_QUOTE_ESCHEX) {
			esc[0] = '\\';
			esc[1] = 'x';
			esc[2] = qsb_hexdig[*q >> 4];
			esc[3] = qsb_hexdig[*q & 0xf];
			(void)QSB_bcat(sb, esc, 4);
			// A C hex escape swallows every hex digit after it.
			if ((how & QSB_QUOTE_CSTR) && q + 1 < e &&
			    qct_is(q[1], QCT_CLS_HEX))
				(void)QSB_cat(sb, "\"\"");
		} else {
			esc[0] = '\\';
			esc[1] = (char)('0' + (*q >> 6));
			esc[2] = (char)('0' + ((*q >> 3) & 7));
			esc[3] = (char)('0' + (*q & 7));
			(void)QSB_bcat(sb, esc, 4);
		}
	}
	if ((how & QSB_QUOTE_CSTR) && !bol)
		(void)QSB_putc(sb, '"');
	if ((how & (QSB_QUOTE_NONL | QSB_QUOTE_UNSAFE)) && !bol)
		(void)QSB_putc(sb, '\n');
}

void
QSB_quote_pfx(struct qsb *sb, const char *prefix, const void *p, ssize_t len,
    int how)
{
	ssize_t base;

	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	if (prefix == nullptr)
		prefix = "";
	if (len == -1) {
		QCHECK_NN(p);
		len = (ssize_t)strlen(static_cast<const char *>(p));
	}
	QCHECK(len >= 0);
	if (len > 0)
		QCHECK_NN(p);
	if (sb->s_error != 0)
		return;
	base = sb->s_len;
	qsb_quote(sb, prefix, static_cast<const unsigned char *>(p), len, how);
	if (sb->s_error != 0) {
		// Keep only whole appends in the buffer.
		sb->s_len = base;
		sb->s_buf[base] = '\0';
	}
}

void
QSB_quote(struct qsb *sb, const void *p, ssize_t len, int how)
{
	QSB_quote_pfx(sb, "", p, len, how);
}

void
QSB_indent(struct qsb *sb, int delta)
{
	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	if (sb->s_error != 0)
		return;
	// An unbalanced dumper must not end a panic report in a second panic.
	if ((delta < 0 && sb->s_indent + delta < 0) ||
	    (delta > 0 && sb->s_indent > INT_MAX - delta))
		sb->s_error = EINVAL;
	else
		sb->s_indent += delta;
}

int
QSB_finish(struct qsb *sb)
{
	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	sb->s_buf[sb->s_len] = '\0';
	sb->s_flags |= QSB_F_FINISHED;
	if (sb->s_error != 0) {
		errno = sb->s_error;
		return (-1);
	}
	return (0);
}

char *
QSB_data(const struct qsb *sb)
{
	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	return (sb->s_buf);
}

ssize_t
QSB_len(const struct qsb *sb)
{
	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	return (sb->s_len);
}

int
QSB_error(const struct qsb *sb)
{
	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	return (sb->s_error);
}

void
QSB_clear(struct qsb *sb)
{
	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	// what it held goes, not only its length
	explicit_bzero(sb->s_buf, (size_t)sb->s_len);
	sb->s_len = 0;
	sb->s_buf[0] = '\0';
	sb->s_error = 0;
	sb->s_indent = 0;
	sb->s_flags &= ~QSB_F_FINISHED;
}

int
QSB_tofile(const struct qsb *sb, int fd)
{
	const char *p;
	ssize_t left, w;

	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	p = sb->s_buf;
	left = sb->s_len;
	while (left > 0) {
		w = write(fd, p, (size_t)left);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			if (w == 0)
				errno = EIO;
			return (-1);
		}
		p += w;
		left -= w;
	}
	return (0);
}

void
QSB_fini(struct qsb *sb)
{
	QCHECK_OBJ_NN(sb, QSB_MAGIC);
	if (sb->s_flags & QSB_F_DYNBUF) {
		explicit_bzero(sb->s_buf, (size_t)sb->s_size);
		free(sb->s_buf);
	}
	// The struct may be the caller's memory: zero it, do not free it.
	int dyn = sb->s_flags & QSB_F_DYNSTRUCT;
	QFINI_OBJ(sb);
	sb->s_flags = dyn;
}

void
QSB_destroy(struct qsb **psb)
{
	struct qsb *sb;

	QTAKE_OBJ_NN(sb, psb, QSB_MAGIC);
	QCHECK(sb->s_flags & QSB_F_DYNSTRUCT);
	QSB_fini(sb);
	free(sb);
}
