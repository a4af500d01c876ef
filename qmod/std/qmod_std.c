/* The std module's everyday functions: case, random numbers, logging, files,
 * headers, health, addresses, timestamps, bans, patterns and the clock.
 * Everything a call returns lives on the calling task's workspace or in
 * memory that outlives the task (the environment, the caller's own text). */
#define _GNU_SOURCE

#include <ctype.h>
#include <fnmatch.h>
#include <math.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>

#include "qas.h"
#include "qbo.h"
#include "qhttp.h"
#include "qreq.h"
#include "qrnd.h"
#include "qsa.h"
#include "qses.h"
#include "qsl.h"
#include "qtcp.h"
#include "qws.h"

#include "qmod_std_if.h"

/*--------------------------------------------------------------------
 * Case.
 */

/* Writes straight into one reservation: the joined text is never built
 * twice. */
static QCL_STRING
std_case(const struct qrt_ctx *ctx, QCL_STRANDS s, int up)
{
	unsigned room;
	char *b, *e, *p;
	const unsigned char *q;
	int i;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(s);
	/* The whole free space is reserved because the joined length isn't known yet. Each path out
	   below has to release it once, or the workspace stays reserved. */
	room = WS_ReserveAll(ctx->ws);
	b = WS_Reservation(ctx->ws);
	/* e is one past the last usable byte. With no room at all p equals e, both loops are skipped
	   and the call ends as an overflow. */
	e = b + room;
	p = b;
	for (i = 0; i < s->n && p < e; i++) {
		q = (const unsigned char *)s->p[i];
		if (q == NULL)
			continue;
		/* A byte above 0x7f goes in as unsigned char: as a plain,
		 * signed char it would be negative. */
		for (; *q != '\0' && p < e; q++)
			*p++ = (char)(up ? toupper(*q) : tolower(*q));
	}
	/* A byte must be left for the terminator: with 4 bytes of room "abc" fits and "abcd" does not.
	   No strands, or just NULL ones, give an empty string rather than NULL. */
	if (p < e) {
		*p = '\0';
		WS_Release(ctx->ws, (unsigned)(p - b) + 1);
		return (b);
	}
	/* A cut-off text is not handed out: the workspace is marked, the reservation is given back
	   whole and the caller gets NULL. */
	WS_MarkOverflow(ctx->ws);
	WS_Release(ctx->ws, 0);
	return (NULL);
}

QCL_STRING
qmod_toupper(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	return (std_case(ctx, s, 1));
}

QCL_STRING
qmod_tolower(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	return (std_case(ctx, s, 0));
}

/*--------------------------------------------------------------------
 * Numbers and the clock.
 */

QCL_REAL
qmod_random(const struct qrt_ctx *ctx, QCL_REAL lo, QCL_REAL hi)
{
	QRT_CHECK_CTX(ctx);
	/* The draw is stretched linearly over the range: 0.25 between 10 and 20 gives 12.5. A lo above
	   hi simply runs the other way. */
	return (lo + (hi - lo) * QRND_RandomTestableDouble());
}

QCL_REAL
qmod_round(const struct qrt_ctx *ctx, QCL_REAL r)
{
	QRT_CHECK_CTX(ctx);
	/* Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. */
	return (round(r));
}

QCL_TIME
qmod_now(const struct qrt_ctx *ctx)
{
	QRT_CHECK_CTX(ctx);
	return (QTIM_real());
}

QCL_DURATION
qmod_timed_call(const struct qrt_ctx *ctx, QCL_SUB sub)
{
	qtim_mono t0;

	QRT_CHECK_CTX(ctx);
	/* The monotonic clock is used so that setting the wall clock while sub runs does not distort
	   the result. */
	t0 = QTIM_mono();
	QRT_call(ctx, sub);
	return (QTIM_mono() - t0);
}

QCL_BOOL
qmod_syntax(const struct qrt_ctx *ctx, QCL_REAL r)
{
	QRT_CHECK_CTX(ctx);
	/* ctx->syntax is compared as ten times the version number, so 4.1 is tested as 41. Rounding
	   absorbs the binary error of the product, which could otherwise land just beside the integer. */
	return (round(r * 10) <= ctx->syntax);
}

/*--------------------------------------------------------------------
 * Logging.
 */

void
qmod_log(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	static const qxid_t noxid = { 0 };

	QRT_CHECK_CTX(ctx);
	/* Without a log in the context the record goes straight to the shared log under a zero id. */
	if (ctx->qsl != NULL)
		QSLbs(ctx->qsl, SLT_QCL_Log, s);
	else
		QSLs(SLT_QCL_Log, noxid, s);
}

void
qmod_syslog(const struct qrt_ctx *ctx, QCL_INT fac, QCL_STRANDS s)
{
	uintptr_t sn;
	const char *p;

	QRT_CHECK_CTX(ctx);
	/* The joined text is needed just for the syslog call, so the workspace goes back to this mark
	   afterwards. The reset must stay behind the call, as p points into that space. */
	sn = WS_Snapshot(ctx->ws);
	p = QRT_StrandsWS(ctx->ws, NULL, s);
	/* The text is passed as an argument, not as the format, so a percent sign in it is printed as
	   it is. When joining fails, nothing is logged. */
	if (p != NULL)
		syslog((int)fac, "%s", p);
	WS_Reset(ctx->ws, sn);
}

void
qmod_timestamp(const struct qrt_ctx *ctx, QCL_STRING label)
{
	struct qsl_log *log;
	qtim_real now, *first, *prev;

	QRT_CHECK_CTX(ctx);
	if (label == NULL || *label == '\0')
		return;
	/* A client request takes precedence over a backend fetch. With neither there are no times to
	   measure from, and the call does nothing. */
	if (ctx->req != NULL) {
		QCHECK(ctx->req->magic == REQ_MAGIC);
		log = ctx->req->qsl;
		first = &ctx->req->t_first;
		prev = &ctx->req->t_prev;
	} else if (ctx->bo != NULL) {
		QCHECK(ctx->bo->magic == RERAZAD_MAGIC);
		log = ctx->bo->qsl;
		first = &ctx->bo->t_first;
		prev = &ctx->bo->t_prev;
	} else
		return;
	now = QTIM_real();
	/* The first stamp of a task with no start time becomes its own origin, so both differences
	   come out as zero instead of being counted from 0 or NaN. */
	if (isnan(*first) || *first == 0) {
		*first = now;
		*prev = now;
	}
	/* prev goes in by address, so the callee can move it on to now for the next stamp, while the
	   start is passed by value. */
	QSLb_ts(log, label, *first, prev, now);
}

/*--------------------------------------------------------------------
 * Files, the environment and texts.
 */

QCL_BOOL
qmod_file_exists(const struct qrt_ctx *ctx, QCL_STRING file_name)
{
	struct stat st;

	QRT_CHECK_CTX(ctx);
	if (file_name == NULL)
		return (0);
	/* Success of stat is the whole test: a directory counts as existing, a symbolic link is
	   followed, and a path that can't be searched reads as absent. */
	return (stat(file_name, &st) == 0);
}

QCL_STRING
qmod_getenv(const struct qrt_ctx *ctx, QCL_STRING name)
{
	QRT_CHECK_CTX(ctx);
	if (name == NULL || *name == '\0')
		return (NULL);
	return (getenv(name));
}

QCL_STRING
qmod_strstr(const struct qrt_ctx *ctx, QCL_STRING s1, QCL_STRING s2)
{
	QRT_CHECK_CTX(ctx);
	if (s1 == NULL || s2 == NULL)
		return (NULL);
	/* The result is the tail of s1 from the match on, not a copy: "foobar" and "ob" give "obar".
	   It is valid as long as s1 is, and an empty s2 gives s1 itself. */
	return (strstr(s1, s2));
}

QCL_BOOL
qmod_fnmatch(const struct qrt_ctx *ctx, QCL_STRING pattern,
    QCL_STRING subject, QCL_BOOL pathname, QCL_BOOL noescape,
    QCL_BOOL period)
{
	int flags = 0;

	QRT_CHECK_CTX(ctx);
	if (pattern == NULL) {
		QRT_fail(ctx, "std.fnmatch(): pattern is NULL");
		return (0);
	}
	if (subject == NULL) {
		QRT_fail(ctx, "std.fnmatch(): subject is NULL");
		return (0);
	}
	/* With pathname set a slash is matched just by a slash in the pattern, noescape makes a
	   backslash an ordinary character, and period demands an explicit match for a leading dot. */
	if (pathname)
		flags |= FNM_PATHNAME;
	if (noescape)
		flags |= FNM_NOESCAPE;
	if (period)
		flags |= FNM_PERIOD;
	return (fnmatch(pattern, subject, flags) != FNM_NOMATCH);
}

/*--------------------------------------------------------------------
 * Messages, backends and addresses.
 */

void
qmod_collect(const struct qrt_ctx *ctx, QCL_HEADER hdr, QCL_STRING sep)
{
	struct http *hp;

	QRT_CHECK_CTX(ctx);
	if (hdr == NULL) {
		QRT_fail(ctx, "std.collect(): header argument is NULL");
		return;
	}
	/* hdr->where names the message the header belongs to. NULL means this context has no such
	   message, which fails the call. */
	hp = QRT_selecthttp(ctx, hdr->where);
	if (hp == NULL) {
		QRT_fail(ctx, "std.collect(): header argument "
		    "can not be used here");
		return;
	}
	http_CollectHdrSep(hp, hdr->what, sep);
}

QCL_BOOL
qmod_healthy(const struct qrt_ctx *ctx, QCL_BACKEND be)
{
	QRT_CHECK_CTX(ctx);
	/* No backend counts as sick, so a program can test an unset one without a check of its own. */
	if (be == NULL)
		return (0);
	return (QRT_Healthy(ctx, be, NULL));
}

QCL_INT
qmod_port(const struct qrt_ctx *ctx, QCL_IP ip)
{
	QRT_CHECK_CTX(ctx);
	if (ip == NULL)
		return (0);
	return (QSA_Port(ip));
}

void
qmod_rollback(const struct qrt_ctx *ctx, QCL_HTTP hp)
{
	QRT_CHECK_CTX(ctx);
	QRT_Rollback(ctx, hp);
}

QCL_BOOL
qmod_cache_req_body(const struct qrt_ctx *ctx, QCL_BYTES size)
{
	QRT_CHECK_CTX(ctx);
	if (size < 0)
		size = 0;
	/* Zero is a success too, and just a negative result gives false. */
	return (QRT_CacheReqBody(ctx, size) >= 0);
}

void
qmod_late_100_continue(const struct qrt_ctx *ctx, QCL_BOOL late)
{
	QRT_CHECK_CTX(ctx);
	/* This asserts rather than failing the call: a context without a client request stops the
	   process. */
	QCHECK(ctx->req != NULL && ctx->req->magic == REQ_MAGIC);
	/* The flag is touched just when the request still wants a 100 response; otherwise late has no
	   effect. */
	if (ctx->req->want100cont)
		ctx->req->late100cont = late ? 1 : 0;
}

void
qmod_set_ip_tos(const struct qrt_ctx *ctx, QCL_INT tos)
{
	struct suckaddr *sa;
	/* setsockopt reads an int through the pointer, so the wider QCL_INT is narrowed first. */
	int itos = (int)tos;
	int r;

	QRT_CHECK_CTX(ctx);
	QCHECK(ctx->req != NULL && ctx->req->magic == REQ_MAGIC);
	QCHECK(ctx->req->sp != NULL && ctx->req->sp->magic == SESS_MAGIC);
	QCHECK_Z(SES_Get_local_addr(ctx->req->sp, &sa));
	/* Sessions without an IP endpoint carry the placeholder. */
	if (QSA_Compare(sa, bogo_ip) == 0)
		return;
	/* The option depends on the address family: IPv6 sets its traffic class at its own protocol
	   level in place of the IPv4 type of service. */
	switch (QSA_Get_Proto(sa)) {
	case PF_INET:
		r = setsockopt(ctx->req->sp->fd, IPPROTO_IP, IP_TOS,
		    &itos, sizeof itos);
		break;
	case PF_INET6:
		r = setsockopt(ctx->req->sp->fd, IPPROTO_IPV6, IPV6_TCLASS,
		    &itos, sizeof itos);
		break;
	default:
		QWRONG("std.set_ip_tos: address family");
	}
	QCHECK(QTCP_Check(r));
}

/*--------------------------------------------------------------------
 * Bans. The slot keeps the last error of the task; a task that never
 * fails a ban never makes one.
 */

static const char std_ban_id[] = "std.ban";

QCL_BOOL
qmod_ban(const struct qrt_ctx *ctx, QCL_STRING s)
{
	struct qmod_priv *priv;
	const char *err;

	QRT_CHECK_CTX(ctx);
	err = QRT_ban_string(ctx, s);
	/* This lookup does not create a slot. Creation waits until there is an error to keep, so a
	   successful ban in a task without a slot returns early. */
	priv = QRT_priv_task_get(ctx, std_ban_id);
	if (err == NULL && priv == NULL)
		return (1);
	if (priv == NULL)
		priv = QRT_priv_task(ctx, std_ban_id);
	if (priv == NULL) {
		QRT_fail(ctx, "std.ban(): no priv_task (out of workspace?)");
		return (0);
	}
	/* NULL is stored on success as well, which wipes an earlier error: after a failed and then a
	   good ban, qmod_ban_error answers with an empty string. */
	priv->priv = (void *)(uintptr_t)err;
	return (err == NULL);
}

QCL_STRING
qmod_ban_error(const struct qrt_ctx *ctx)
{
	struct qmod_priv *priv;

	QRT_CHECK_CTX(ctx);
	priv = QRT_priv_task_get(ctx, std_ban_id);
	/* No slot and a slot cleared by a later success look the same to the program: an empty string,
	   not NULL. */
	if (priv == NULL || priv->priv == NULL)
		return ("");
	return (priv->priv);
}
