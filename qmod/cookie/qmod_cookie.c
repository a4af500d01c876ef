/* The cookie module: a Cookie request header taken apart into name/value
 * pairs, inspected, changed, filtered and put back together.
 *
 * The pairs belong to the running task. Its list record is the one thing
 * on the heap (freed when the task ends); entries and every text live on
 * the task's workspace and vanish with it.
 *
 * Setting a pair looks for its name first, so parsing a header costs the
 * square of its pairs: a hostile header of about 1,000 pairs in 8 KB takes
 * about half a million name comparisons, which is accepted. */
#define _GNU_SOURCE

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qqueue.h"
#include "qsl.h"
#include "qws.h"

#include "qmod_cookie_if.h"

struct cookie {
	unsigned		magic;
#define QMOD_COOKIE_ENTRY_MAGIC	0x3BB41543U
	char			*name;
	char			*value;
	QTAILQ_ENTRY(cookie)	list;
};

struct qmod_cookie {
	unsigned		magic;
#define QMOD_COOKIE_MAGIC	0x4EE5FB2EU
	QTAILQ_HEAD(, cookie)	cookielist;
};

static void
cookie_log(const struct qrt_ctx *ctx, enum QSL_tag_e tag, const char *fmt,
    ...) __attribute__((__format__(__printf__, 3, 4)));

static void
cookie_log(const struct qrt_ctx *ctx, enum QSL_tag_e tag, const char *fmt,
    ...)
{
	static const qxid_t noxid = { 0 };
	va_list ap;

	va_start(ap, fmt);
	if (ctx->qsl != NULL)
		QSLbv(ctx->qsl, tag, fmt, ap);
	else
		QSLv(tag, noxid, fmt, ap);
	va_end(ap);
}

static void
cobj_free(const struct qrt_ctx *ctx, void *priv)
{
	struct qmod_cookie *vc = priv;

	(void)ctx;
	QCHECK(vc != NULL && vc->magic == QMOD_COOKIE_MAGIC);
	vc->magic = 0;
	free(vc);
}

static const struct qmod_priv_methods cookie_cobj_priv_methods[1] = {{
	.magic = QMOD_PRIV_METHODS_MAGIC,
	.type = "qmod_cookie_cobj",
	.fini = cobj_free,
}};

/* The task's list, made on first use. A task whose workspace could not
 * even hold the slot fails the call. */
static struct qmod_cookie *
cobj_get(const struct qrt_ctx *ctx, struct qmod_priv *priv)
{
	struct qmod_cookie *vc;

	QRT_CHECK_CTX(ctx);
	if (priv == NULL) {
		QRT_fail(ctx, "cookie: no task slot (out of workspace?)");
		return (NULL);
	}
	if (priv->priv != NULL) {
		vc = priv->priv;
		QCHECK(vc->magic == QMOD_COOKIE_MAGIC);
		return (vc);
	}
	vc = calloc(1, sizeof *vc);
	QMISSING_NN(vc);
	vc->magic = QMOD_COOKIE_MAGIC;
	QTAILQ_INIT(&vc->cookielist);
	priv->priv = vc;
	priv->methods = cookie_cobj_priv_methods;
	return (vc);
}

static char *
ws_strndup(struct ws *ws, const char *s, size_t len)
{
	char *p;

	if (len >= (1U << 31))
		return (NULL);
	p = WS_Alloc(ws, (unsigned)len + 1);
	if (p == NULL)
		return (NULL);
	memcpy(p, s, len);
	p[len] = '\0';
	return (p);
}

static struct cookie *
cookie_find(struct qmod_cookie *vc, const char *name, size_t nlen)
{
	struct cookie *c;

	QTAILQ_FOREACH(c, &vc->cookielist, list) {
		QCHECK(c->magic == QMOD_COOKIE_ENTRY_MAGIC);
		if (!strncmp(c->name, name, nlen) && c->name[nlen] == '\0')
			return (c);
	}
	return (NULL);
}

static void
cookie_set(const struct qrt_ctx *ctx, struct qmod_cookie *vc,
    const char *name, size_t nlen, const char *value, size_t vlen)
{
	struct cookie *c;
	char *v;

	if (nlen == 0 || vlen == 0)
		return;
	c = cookie_find(vc, name, nlen);
	if (c != NULL) {
		v = ws_strndup(ctx->ws, value, vlen);
		if (v == NULL) {
			cookie_log(ctx, SLT_Error,
			    "cookie: Workspace overflow in set()");
			return;
		}
		c->value = v;
		return;
	}
	c = WS_Alloc(ctx->ws, sizeof *c);
	if (c == NULL) {
		QRT_fail(ctx, "Out of workspace for QMOD_COOKIE_ENTRY_MAGIC");
		return;
	}
	memset(c, 0, sizeof *c);
	c->magic = QMOD_COOKIE_ENTRY_MAGIC;
	c->name = ws_strndup(ctx->ws, name, nlen);
	c->value = c->name != NULL ? ws_strndup(ctx->ws, value, vlen) : NULL;
	if (c->value == NULL) {
		cookie_log(ctx, SLT_Error,
		    "cookie: unable to get storage for cookie");
		return;
	}
	QTAILQ_INSERT_TAIL(&vc->cookielist, c, list);
}

void
qmod_set(const struct qrt_ctx *ctx, struct qmod_priv *task, QCL_STRING name,
    QCL_STRING value)
{
	struct qmod_cookie *vc;

	vc = cobj_get(ctx, task);
	if (vc == NULL || name == NULL || value == NULL)
		return;
	cookie_set(ctx, vc, name, strlen(name), value, strlen(value));
}

/* Literal: a name runs from the first non-blank to the next "=", blanks
 * and ";" included; a value to the next ";" or the end, blanks included.
 * An empty value adds nothing, a repeated name replaces the value in
 * place. */
void
qmod_parse(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_STRING cookieheader)
{
	struct qmod_cookie *vc;
	const char *p, *sep, *v, *e;
	int i = 0;

	vc = cobj_get(ctx, task);
	if (vc == NULL)
		return;
	if (cookieheader == NULL || *cookieheader == '\0') {
		cookie_log(ctx, SLT_Debug, "cookie: nothing to parse");
		return;
	}
	QTAILQ_INIT(&vc->cookielist);
	p = cookieheader;
	while (*p != '\0') {
		while (isspace((unsigned char)*p))
			p++;
		sep = strchr(p, '=');
		if (sep == NULL)
			break;
		v = sep + 1;
		e = strchr(v, ';');
		if (e == NULL)
			e = v + strlen(v);
		cookie_set(ctx, vc, p, (size_t)(sep - p), v, (size_t)(e - v));
		i++;
		if (*e != ';')
			break;
		p = e + 1;
	}
	cookie_log(ctx, SLT_Debug, "cookie: parsed %i cookies.", i);
}

QCL_BOOL
qmod_isset(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_STRING name)
{
	struct qmod_cookie *vc;

	vc = cobj_get(ctx, task);
	if (vc == NULL || name == NULL || *name == '\0')
		return (0);
	return (cookie_find(vc, name, strlen(name)) != NULL);
}

QCL_STRING
qmod_get(const struct qrt_ctx *ctx, struct qmod_priv *task, QCL_STRING name)
{
	struct qmod_cookie *vc;
	struct cookie *c;

	vc = cobj_get(ctx, task);
	if (vc == NULL || name == NULL || *name == '\0')
		return (NULL);
	c = cookie_find(vc, name, strlen(name));
	return (c != NULL ? c->value : NULL);
}

QCL_STRING
qmod_get_re(const struct qrt_ctx *ctx, struct qmod_priv *task, QCL_REGEX re)
{
	struct qmod_cookie *vc;
	struct cookie *c;

	vc = cobj_get(ctx, task);
	if (vc == NULL)
		return (NULL);
	QTAILQ_FOREACH(c, &vc->cookielist, list) {
		QCHECK(c->magic == QMOD_COOKIE_ENTRY_MAGIC);
		cookie_log(ctx, SLT_Debug, "cookie: checking %s", c->name);
		if (QRT_re_match(ctx, c->name, re))
			return (c->value);
	}
	return (NULL);
}

void
qmod_delete(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_STRING name)
{
	struct qmod_cookie *vc;
	struct cookie *c;

	vc = cobj_get(ctx, task);
	if (vc == NULL || name == NULL || *name == '\0')
		return;
	c = cookie_find(vc, name, strlen(name));
	if (c != NULL)
		QTAILQ_REMOVE(&vc->cookielist, c, list);
}

void
qmod_clean(const struct qrt_ctx *ctx, struct qmod_priv *task)
{
	struct qmod_cookie *vc;

	vc = cobj_get(ctx, task);
	if (vc != NULL)
		QTAILQ_INIT(&vc->cookielist);
}

/* Whether name is an item of a comma-separated list: blanks before an
 * item are skipped, blanks after it belong to it, empty items match
 * nothing. Scanned in place: the list costs no memory. */
static int
cookie_listed(const char *list, const char *name)
{
	const char *p = list, *e;
	size_t nl = strlen(name);

	if (list == NULL)
		return (0);
	while (*p != '\0') {
		while (isspace((unsigned char)*p))
			p++;
		if (*p == ',') {
			p++;
			continue;
		}
		if (*p == '\0')
			break;
		e = strchr(p, ',');
		if (e == NULL)
			e = p + strlen(p);
		if ((size_t)(e - p) == nl && !memcmp(p, name, nl))
			return (1);
		p = e;
	}
	return (0);
}

static void
cookie_keep_filter(const struct qrt_ctx *ctx, struct qmod_priv *task,
    const char *list, int whitelist)
{
	struct qmod_cookie *vc;
	struct cookie *c, *c2;

	vc = cobj_get(ctx, task);
	if (vc == NULL)
		return;
	QTAILQ_FOREACH_SAFE(c, &vc->cookielist, list, c2) {
		QCHECK(c->magic == QMOD_COOKIE_ENTRY_MAGIC);
		if (cookie_listed(list, c->name) != whitelist)
			QTAILQ_REMOVE(&vc->cookielist, c, list);
	}
}

void
qmod_keep(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_STRING whitelist_s)
{
	cookie_keep_filter(ctx, task, whitelist_s, 1);
}

void
qmod_filter(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_STRING blacklist_s)
{
	cookie_keep_filter(ctx, task, blacklist_s, 0);
}

/* A match that fails the call stops the walk: the list keeps what the
 * failed call had not yet decided about. */
static void
cookie_keep_filter_re(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_REGEX re, int whitelist)
{
	struct qmod_cookie *vc;
	struct cookie *c, *c2;
	int m;

	vc = cobj_get(ctx, task);
	if (vc == NULL)
		return;
	QTAILQ_FOREACH_SAFE(c, &vc->cookielist, list, c2) {
		QCHECK(c->magic == QMOD_COOKIE_ENTRY_MAGIC);
		m = QRT_re_match(ctx, c->name, re) ? 1 : 0;
		if (QRT_handled(ctx) == QCL_RET_FAIL)
			return;
		if (m == whitelist)
			continue;
		cookie_log(ctx, SLT_Debug, whitelist ?
		    "Removing cookie %s (value: %s)" :
		    "Removing matching cookie %s (value: %s)",
		    c->name, c->value);
		QTAILQ_REMOVE(&vc->cookielist, c, list);
	}
}

void
qmod_keep_re(const struct qrt_ctx *ctx, struct qmod_priv *task, QCL_REGEX re)
{
	cookie_keep_filter_re(ctx, task, re, 1);
}

void
qmod_filter_re(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_REGEX re)
{
	cookie_keep_filter_re(ctx, task, re, 0);
}

QCL_STRING
qmod_get_string(const struct qrt_ctx *ctx, struct qmod_priv *task)
{
	struct qmod_cookie *vc;
	struct cookie *c;
	size_t nl, vl, need;
	unsigned room;
	char *b, *p, *e;

	vc = cobj_get(ctx, task);
	if (vc == NULL)
		return (NULL);
	if (QTAILQ_EMPTY(&vc->cookielist))
		return ("");
	room = WS_ReserveAll(ctx->ws);
	b = WS_Reservation(ctx->ws);
	e = b + room;
	p = b;
	QTAILQ_FOREACH(c, &vc->cookielist, list) {
		QCHECK(c->magic == QMOD_COOKIE_ENTRY_MAGIC);
		nl = strlen(c->name);
		vl = strlen(c->value);
		need = (p == b ? 0 : 2) + nl + 1 + vl;
		if ((size_t)(e - p) < need + 1) {
			WS_Release(ctx->ws, 0);
			WS_MarkOverflow(ctx->ws);
			cookie_log(ctx, SLT_Error, "cookie: Workspace overflow");
			return (NULL);
		}
		if (p != b) {
			*p++ = ';';
			*p++ = ' ';
		}
		memcpy(p, c->name, nl);
		p += nl;
		*p++ = '=';
		memcpy(p, c->value, vl);
		p += vl;
	}
	*p = '\0';
	WS_Release(ctx->ws, (unsigned)(p - b) + 1);
	return (b);
}

QCL_STRING
qmod_format_date(const struct qrt_ctx *ctx, struct qmod_priv *task,
    QCL_TIME ts, QCL_DURATION duration)
{
	(void)task;
	QRT_CHECK_CTX(ctx);
	return (QRT_TIME_string(ctx, ts + duration));
}
