/* The qtc module: what test programs need from inside a daemon. They wait
 * on the test driver's socket barriers, provoke panics, sleep, push
 * workspaces to their limits and look inside them, compute structure
 * sizes, build PROXY headers, and write or replay shared-log records.
 * Nothing here is meant for production use. */
#define _GNU_SOURCE

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qas.h"
#include "qbo.h"
#include "qreq.h"
#include "qsa.h"
#include "qsb.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qws.h"

#include "qmod_qtc_if.h"

static void
qtc_log(const struct qrt_ctx *ctx, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

/* A Debug record in the context's log, or straight into the shared log
 * with no transaction where the context has none (qcl_init, qcl_fini). */
static void
qtc_log(const struct qrt_ctx *ctx, const char *fmt, ...)
{
	static const qxid_t noxid = { 0 };
	va_list ap;

	va_start(ap, fmt);
	if (ctx->qsl != NULL)
		QSLbv(ctx->qsl, SLT_Debug, fmt, ap);
	else
		QSLv(SLT_Debug, noxid, fmt, ap);
	va_end(ap);
}

/*--------------------------------------------------------------------
 * Barriers: the driver's barrier closes every connection once all its
 * participants are there; reading end of file is the one success.
 */

void
qmod_barrier_sync(const struct qrt_ctx *ctx, QCL_STRING addr,
    QCL_DURATION tmo)
{
	const char *err = NULL;
	char buf[32];
	ssize_t sz;
	int sock, i;

	QRT_CHECK_CTX(ctx);
	QCHECK(addr != NULL && *addr != '\0');
	QCHECK(tmo >= 0.0);

	qtc_log(ctx, "barrier_sync(\"%s\")", addr);
	sock = QTCP_open(addr, NULL, 0., &err);
	if (sock < 0) {
		QRT_fail(ctx, "Barrier connection failed: %s", err);
		return;
	}
	sz = QTCP_read(sock, buf, sizeof buf, tmo);
	i = errno;
	QCHECK(close(sock) == 0);
	if (sz < 0)
		QRT_fail(ctx, "Barrier read failed: %s (errno=%d)",
		    strerror(i), i);
	else if (sz > 0)
		QRT_fail(ctx, "Barrier unexpected data (%zdB)", sz);
}

/*--------------------------------------------------------------------
 * Values a program cannot otherwise write.
 */

QCL_BACKEND
qmod_no_backend(const struct qrt_ctx *ctx)
{
	QRT_CHECK_CTX(ctx);
	return (NULL);
}

QCL_STEVEDORE
qmod_no_stevedore(const struct qrt_ctx *ctx)
{
	QRT_CHECK_CTX(ctx);
	return (NULL);
}

QCL_IP
qmod_no_ip(const struct qrt_ctx *ctx)
{
	QRT_CHECK_CTX(ctx);
	return (NULL);
}

/*--------------------------------------------------------------------
 * A panic whose reason is the program's text, and sleeping.
 */

void
qmod_panic(const struct qrt_ctx *ctx, QCL_STRANDS str)
{
	const char *b;

	QRT_CHECK_CTX(ctx);
	b = QRT_StrandsWS(ctx->ws, "PANIC:", str);
	QAS_Fail("QCL", "", 0, b != NULL ? b : "PANIC:", QAS_QCL);
}

void
qmod_sleep(const struct qrt_ctx *ctx, QCL_DURATION t)
{
	QRT_CHECK_CTX(ctx);
	QTIM_sleep(t);
}

/*--------------------------------------------------------------------
 * Workspaces.
 */

/* One mark for the whole process: a test that takes a snapshot and resets
 * to it must not interleave with another task doing the same. */
static uintptr_t qtc_ws_snapshot;

static struct ws *
qtc_ws_find(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	struct sess *sp;

	if (which == qmod_enum_client)
		return (ctx->ws);
	if (which == qmod_enum_backend) {
		QCHECK(ctx->bo != NULL && ctx->bo->magic == RERAZAD_MAGIC);
		return (ctx->bo->ws);
	}
	if (which == qmod_enum_session) {
		if (ctx->req != NULL) {
			QCHECK(ctx->req->magic == REQ_MAGIC);
			sp = ctx->req->sp;
		} else {
			QCHECK(ctx->bo != NULL &&
			    ctx->bo->magic == RERAZAD_MAGIC);
			sp = ctx->bo->sp;
		}
		QCHECK(sp != NULL && sp->magic == SESS_MAGIC);
		return (sp->ws);
	}
	if (which == qmod_enum_thread) {
		if (ctx->req != NULL) {
			QCHECK(ctx->req->magic == REQ_MAGIC);
			QCHECK(ctx->req->wrk != NULL);
			return (ctx->req->wrk->aws);
		}
		QCHECK(ctx->bo != NULL && ctx->bo->magic == RERAZAD_MAGIC);
		QCHECK(ctx->bo->wrk != NULL);
		return (ctx->bo->wrk->aws);
	}
	QWRONG("qtc_ws_find Illegal enum");
}

/* The workspace of which, checked; NULL when the context has none. */
static struct ws *
qtc_ws(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	struct ws *ws;

	QRT_CHECK_CTX(ctx);
	ws = qtc_ws_find(ctx, which);
	if (ws != NULL)
		WS_Assert(ws);
	return (ws);
}

/* Free bytes: all of them reserved and handed back at once. */
static unsigned
qtc_ws_free(struct ws *ws)
{
	unsigned u;

	u = WS_ReserveAll(ws);
	WS_Release(ws, 0);
	return (u);
}

/* A size below 1 means all free space but |size| bytes; 0 when what is
 * left is no size at all. */
static QCL_INT
qtc_ws_size(struct ws *ws, QCL_INT size)
{
	if (size < 0)
		size += qtc_ws_free(ws);
	return (size <= 0 ? 0 : size);
}

void
qmod_workspace_alloc(const struct qrt_ctx *ctx, QCL_ENUM which,
    QCL_INT size)
{
	struct ws *ws;
	void *p;

	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return;
	size = qtc_ws_size(ws, size);
	if (size == 0) {
		QRT_fail(ctx, "Attempted negative WS allocation");
		return;
	}
	p = size > (QCL_INT)UINT32_MAX ? NULL : WS_Alloc(ws, (unsigned)size);
	if (p == NULL) {
		WS_MarkOverflow(ws);
		QRT_fail(ctx, "qtc.workspace_alloc");
		return;
	}
	memset(p, 0, (size_t)size);
}

QCL_BYTES
qmod_workspace_reserve(const struct qrt_ctx *ctx, QCL_ENUM which,
    QCL_INT size)
{
	struct ws *ws;
	unsigned r;

	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return (0);
	size = qtc_ws_size(ws, size);
	if (size == 0) {
		QRT_fail(ctx, "Attempted negative WS reservation");
		return (0);
	}
	if (size > (QCL_INT)UINT32_MAX)
		return (0);
	r = WS_ReserveSize(ws, (unsigned)size);
	if (r == 0)
		return (0);
	memset(ws->f, 0, r);
	WS_Release(ws, 0);
	return ((QCL_BYTES)r);
}

QCL_INT
qmod_workspace_free(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	struct ws *ws;

	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return (-1);
	return ((QCL_INT)qtc_ws_free(ws));
}

void
qmod_workspace_snapshot(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	struct ws *ws;

	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return;
	qtc_ws_snapshot = WS_Snapshot(ws);
}

void
qmod_workspace_reset(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	struct ws *ws;

	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return;
	WS_Reset(ws, qtc_ws_snapshot);
}

void
qmod_workspace_overflow(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	struct ws *ws;

	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return;
	WS_MarkOverflow(ws);
}

QCL_BOOL
qmod_workspace_overflowed(const struct qrt_ctx *ctx, QCL_ENUM which)
{
	struct ws *ws;

	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return (0);
	return (WS_Overflowed(ws) != 0);
}

#define QTC_DUMP_MAX	1024

QCL_BLOB
qmod_workspace_dump(const struct qrt_ctx *ctx, QCL_ENUM which,
    QCL_ENUM where, QCL_BYTES off, QCL_BYTES len)
{
	unsigned char buf[QTC_DUMP_MAX];
	const char *err;
	struct ws *ws;
	size_t r;
	void *p;

	QCHECK(where != NULL);
	ws = qtc_ws(ctx, which);
	if (ws == NULL)
		return (NULL);
	if (len > QTC_DUMP_MAX) {
		QRT_fail(ctx, "workspace_dump: max length is %jd",
		    (intmax_t)QTC_DUMP_MAX);
		return (NULL);
	}
	if (off < 0 || len < 0) {
		QRT_fail(ctx, "workspace_dump: off limit");
		return (NULL);
	}
	r = WS_Dump(ws, *where, (size_t)off, buf, (size_t)len);
	if (r == 0) {
		switch (errno) {
		case EINVAL:
			QWRONG(where);
		case EAGAIN:
			err = "NULL";
			break;
		case EFAULT:
			err = "off limit";
			break;
		default:
			err = "unknown error";
			break;
		}
		QRT_fail(ctx, "workspace_dump: %s", err);
		return (NULL);
	}
	p = WS_Copy(ctx->ws, buf, (int)r);
	if (p == NULL) {
		QRT_fail(ctx, "workspace_dump: copy failed");
		return (NULL);
	}
	return (QRT_blob(ctx, "workspace_dump", p, r, 0xd000d000));
}

/*--------------------------------------------------------------------
 * Structure sizes on x86-64: one letter per member.
 */

QCL_INT
qmod_typesize(const struct qrt_ctx *ctx, QCL_STRING s)
{
	size_t i = 0, sz, largest = 1;
	const char *p;

	QRT_CHECK_CTX(ctx);
	if (s == NULL || *s == '\0')
		return (-1);
	for (p = s; *p != '\0'; p++) {
		switch (*p) {
		case 'c': sz = 1; break;
		case 's': sz = 2; break;
		case 'f': case 'i': case 'u': sz = 4; break;
		case 'd': case 'j': case 'l': case 'o': case 'p': case 'z':
			sz = 8; break;
		default:
			return (-1);
		}
		if (i % sz != 0)
			i += sz - i % sz;
		i += sz;
		if (sz > largest)
			largest = sz;
	}
	if (i % largest != 0)
		i += largest - i % largest;
	return ((QCL_INT)i);
}

/*--------------------------------------------------------------------
 * PROXY headers as this instance writes them to its backends.
 */

QCL_BLOB
qmod_proxy_header(const struct qrt_ctx *ctx, QCL_ENUM qenum, QCL_IP client,
    QCL_IP server, QCL_STRING authority)
{
	const unsigned char *ap;
	struct qsb *qsb;
	void *h;
	size_t l;
	int version, fc, fs;

	QRT_CHECK_CTX(ctx);
	if (qenum == qmod_enum_v1)
		version = 1;
	else if (qenum == qmod_enum_v2)
		version = 2;
	else
		QWRONG("qtc.proxy_header Illegal enum");
	/* The encoder asserts on these; here they come from a program. */
	fc = client == NULL ? -1 : QSA_GetPtr(client, &ap);
	fs = server == NULL ? -1 : QSA_GetPtr(server, &ap);
	if (fc < 0 || fc != fs) {
		QRT_fail(ctx, "proxy_header: client and server must be"
		    " addresses of one family");
		return (NULL);
	}
	qsb = QSB_new_auto();
	QCHECK(qsb != NULL);
	QRT_Format_Proxy(qsb, version, client, server, authority);
	l = (size_t)QSB_len(qsb);
	h = WS_Copy(ctx->ws, QSB_data(qsb), (int)l);
	QSB_destroy(&qsb);
	if (h == NULL) {
		QRT_fail(ctx, "proxy_header: out of workspace");
		return (NULL);
	}
	return (QRT_blob(ctx, "proxy_header", h, l, 0xc8f34f78));
}

/*--------------------------------------------------------------------
 * Shared-log records, written or replayed from the driver's log output.
 */

struct qtc_tag {
	const char		*name;
	enum QSL_tag_e		tag;
};

/* Every tag number, by name; numbers without a tag sort last. */
static struct qtc_tag qsl_tag2enum[256];

static int
qtc_tag_cmp(const void *a, const void *b)
{
	const struct qtc_tag *ta = a, *tb = b;

	if (ta->name == NULL && tb->name == NULL)
		return (0);
	if (ta->name == NULL)
		return (1);
	if (tb->name == NULL)
		return (-1);
	return (strcmp(ta->name, tb->name));
}

static void __attribute__((__constructor__))
qtc_tags_init(void)
{
	unsigned u;

	for (u = 0; u < 256; u++) {
		qsl_tag2enum[u].name = NULL;
		qsl_tag2enum[u].tag = (enum QSL_tag_e)u;
	}
#define QTC_TAG(n, v, f, m)	qsl_tag2enum[v].name = #n;
	QSL_TAGS(QTC_TAG)
#undef QTC_TAG
	qsort(qsl_tag2enum, 256, sizeof qsl_tag2enum[0], qtc_tag_cmp);
}

/* The tag of that name, or -1. */
static int
qtc_tag(const char *name)
{
	unsigned lo = 0, hi = 256, mid;
	int c;

	while (lo < hi) {
		mid = lo + (hi - lo) / 2;
		if (qsl_tag2enum[mid].name == NULL) {
			hi = mid;
			continue;
		}
		c = strcmp(name, qsl_tag2enum[mid].name);
		if (c == 0)
			return ((int)qsl_tag2enum[mid].tag);
		if (c < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	return (-1);
}

static void
qtc_qsl(const struct qrt_ctx *ctx, QCL_INT id, const char *tag_s,
    int backend, const struct strands *s)
{
	qxid_t qxid;
	int tag;

	tag = qtc_tag(tag_s);
	if (tag < 0) {
		QRT_fail(ctx, "No such tag: %s", tag_s);
		return;
	}
	if (id < 0 || id > 999999999999999LL) {
		QRT_fail(ctx, "id out of bounds");
		return;
	}
	qxid.qxid = (uint64_t)id |
	    (backend ? QXID_BACKENDMARKER : QXID_CLIENTMARKER);
	QSLs((enum QSL_tag_e)tag, qxid, s);
}

void
qmod_qsl(const struct qrt_ctx *ctx, QCL_INT id, QCL_STRING tag_s,
    QCL_ENUM side, QCL_STRANDS s)
{
	int backend;

	QRT_CHECK_CTX(ctx);
	if (side == qmod_enum_c)
		backend = 0;
	else if (side == qmod_enum_b)
		backend = 1;
	else
		QWRONG("qtc.qsl Illegal enum");
	qtc_qsl(ctx, id, tag_s == NULL ? "" : tag_s, backend, s);
}

#define QTC_BLANK(c)	((c) == ' ' || (c) == '\t' || (c) == '\r' || \
			    (c) == '\n')

/* One line of the driver's log output: [* ... qsl|] id tag side payload.
 * Lines that do not have that shape are skipped. */
static void
qtc_replay_line(const struct qrt_ctx *ctx, const char *line)
{
	const char *p = line, *tag_b, *tag_e, *pay;
	char tag[64];
	struct strands s;
	QCL_INT id = 0;
	int backend, digits = 0;

	if (*p == '*') {
		p = strstr(p, "qsl|");
		if (p == NULL)
			return;
		p += 4;
	}
	while (QTC_BLANK(*p))
		p++;
	for (; *p >= '0' && *p <= '9'; p++, digits++) {
		if (id > 999999999999999LL) {
			QRT_fail(ctx, "id out of bounds");
			return;
		}
		id = id * 10 + (*p - '0');
	}
	if (digits == 0)
		return;
	while (QTC_BLANK(*p))
		p++;
	tag_b = p;
	while (*p != '\0' && !QTC_BLANK(*p))
		p++;
	tag_e = p;
	while (QTC_BLANK(*p))
		p++;
	if (*p == 'c')
		backend = 0;
	else if (*p == 'b')
		backend = 1;
	else
		return;
	while (*p != '\0' && !QTC_BLANK(*p))
		p++;
	while (*p == ' ' || *p == '\t')
		p++;
	pay = p;
	p += strcspn(p, "\r\n");
	if ((size_t)(tag_e - tag_b) >= sizeof tag) {
		QRT_fail(ctx, "No such tag: %.*s", (int)(tag_e - tag_b),
		    tag_b);
		return;
	}
	memcpy(tag, tag_b, (size_t)(tag_e - tag_b));
	tag[tag_e - tag_b] = '\0';
	s.n = 1;
	s.p = &pay;
	/* The line is ours: cut the payload where it ends. */
	*(char *)(uintptr_t)p = '\0';
	qtc_qsl(ctx, id, tag, backend, pay == p ? qrt_null_strands : &s);
}

void
qmod_qsl_replay(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	struct qsb qsb[1];
	const char *p, *q;
	uintptr_t sn;
	int i;

	QRT_CHECK_CTX(ctx);
	if (s == NULL || s->n == 0)
		return;
	sn = WS_Snapshot(ctx->ws);
	WS_QSB_new(qsb, ctx->ws);
	for (i = 0; i < s->n; i++) {
		p = s->p[i];
		if (p == NULL || *p == '\0')
			continue;
		while ((q = strpbrk(p, "\r\n")) != NULL) {
			QSB_bcat(qsb, p, q - p);
			if (QSB_finish(qsb) != 0)
				break;
			qtc_replay_line(ctx, QSB_data(qsb));
			QSB_clear(qsb);
			p = q + 1;
		}
		if (q == NULL)
			QSB_cat(qsb, p);
		if (QSB_error(qsb))
			break;
	}
	if (QSB_finish(qsb) != 0) {
		QRT_fail(ctx, "out of workspace");
	} else if (QSB_len(qsb) > 0) {
		qtc_replay_line(ctx, QSB_data(qsb));
	}
	(void)WS_QSB_finish(qsb, ctx->ws, NULL);
	WS_Reset(ctx->ws, sn);
}
