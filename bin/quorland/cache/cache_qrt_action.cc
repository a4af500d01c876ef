// What compiled code does to the request or fetch rather than to a value:
// synthetic status and body, hit-for-pass, rollbacks, bans and the time.
#include <stdint.h>
#include <string.h>

#include "qas.h"
#include "qav.h"
#include "qban.h"
#include "qbo.h"
#include "qhsh.h"
#include "qhttp.h"
#include "qobj.h"
#include "qrb.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qsl.h"
#include "qws.h"

// A request in the context takes precedence over a fetch when both are present. A code that fails
// one of the checks goes to QRT_fail and returns before either err_code or err_reason is written,
// so the earlier values stay in place.
void
QRT_synth(const struct qrt_ctx *ctx, QCL_INT code, QCL_STRING reason)
{
	const char *w;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK(ctx->req != NULL || ctx->bo != NULL);
	w = ctx->req != NULL ? "synth" : "error";
	if (code < 0) {
		QRT_fail(ctx, "return(%s()) status code (%jd) is negative", w,
		    (intmax_t)code);
		return;
	}
	if (code > 65535) {
		QRT_fail(ctx, "return(%s()) status code (%jd) > 65535", w,
		    (intmax_t)code);
		return;
	}
	// Only the last three digits have to form a usable status, so larger codes may carry something
	// extra in front: 1404 leaves 404 and passes, while 2099 leaves 99 and is refused. The whole
	// code is what gets stored, and the limit of 65535 above keeps the later cast to uint16_t from
	// losing bits.
	if (code % 1000 < 100) {
		QRT_fail(ctx, "illegal return(%s()) status code (%jd) (..0##)",
		    w, (intmax_t)code);
		return;
	}
	if (reason != NULL) {
		// The reason must outlive the method.
		if (!WS_Allocated(ctx->ws, reason, -1)) {
			reason = static_cast<const char *>(
			    WS_Copy(ctx->ws, reason, -1));
			if (reason == NULL) {
				QRT_fail(ctx, "Workspace overflow");
				return;
			}
		}
	} else {
		// Without a reason the standard text is looked up by the same three digits, so 1404 gets
		// the text for 404.
		reason = http_Status2Reason((unsigned)(code % 1000), NULL);
	}
	if (ctx->req != NULL) {
		QCHECK_OBJ(ctx->req, REQ_MAGIC);
		ctx->req->err_code = (uint16_t)code;
		ctx->req->err_reason = reason;
	} else {
		QCHECK_OBJ(ctx->bo, RERAZAD_MAGIC);
		ctx->bo->err_code = (uint16_t)code;
		ctx->bo->err_reason = reason;
	}
}

// The buffer for a synthetic body arrives through ctx->specific, which other methods use for other
// things, such as the hash digest. The magic check therefore stops a call from a method whose
// caller did not pass a string buffer there.
static struct qsb *
qrt_synth_body(const struct qrt_ctx *ctx)
{
	struct qsb *qsb;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCAST_OBJ_NN(qsb, static_cast<struct qsb *>(ctx->specific),
	    QSB_MAGIC);
	return (qsb);
}

void
QRT_synth_strands(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	struct qsb *qsb = qrt_synth_body(ctx);

	QCHECK_NN(s);
	// A null part shows up in the body as the text "(null)" instead of ending the output or being
	// dropped.
	for (int i = 0; i < s->n; i++)
		QSB_cat(qsb, s->p[i] != NULL ? s->p[i] : "(null)");
}

void
QRT_synth_page(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	QRT_synth_strands(ctx, s);
}

void
QRT_synth_blob(const struct qrt_ctx *ctx, QCL_BLOB b)
{
	struct qsb *qsb = qrt_synth_body(ctx);

	// Null and empty blobs add nothing. The length is passed on, so the data may contain NUL
	// bytes, unlike the string parts above.
	if (b != NULL && b->blob != NULL && b->len > 0)
		QSB_bcat(qsb, b->blob, (ssize_t)b->len);
}

void
QRT_hashdata(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	// The hash method's digest.
	QCHECK_NN(ctx->specific);
	QCHECK_NN(s);
	for (int i = 0; i < s->n; i++)
		HSH_AddString(ctx->req, ctx->specific, s->p[i]);
	// The end of the group: parts split differently hash differently.
	HSH_AddString(ctx->req, ctx->specific, NULL);
}

QCL_TIME
QRT_r_now(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	return (ctx->now);
}

void
QRT_hit_for_pass(const struct qrt_ctx *ctx, QCL_DURATION d)
{
	struct objcore *oc;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// Without a fetch there is no new object to mark, so the duration is noted in the log and
	// dropped. This is not a failure, and the method's own result stands.
	if (ctx->bo == NULL) {
		QSLb(ctx->qsl, SLT_Error,
		    "Note: Ignoring DURATION argument to return(pass);");
		return;
	}
	QCHECK_OBJ(ctx->bo, RERAZAD_MAGIC);
	oc = ctx->bo->fetch_objcore;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	// With grace and keep at zero, the marker's lifetime is the ttl alone. A duration of 120 is
	// logged as "HFP 120 0 0", followed by the object's origin time and "uncacheable".
	oc->ttl = (float)d;
	oc->grace = 0;
	oc->keep = 0;
	QSLb(ctx->qsl, SLT_TTL, "HFP %.0f %.0f %.0f %.0f uncacheable",
	    (double)oc->ttl, 0., 0., oc->t_origin);
}

// The side to roll back is chosen by pointer identity: hp must be the very object held in
// ctx->http_req or ctx->http_bereq. Another header object, such as the response's, ends in QWRONG.
void
QRT_Rollback(const struct qrt_ctx *ctx, QCL_HTTP hp)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(hp);
	if (ctx->method == QCL_MET_PIPE) {
		QRT_fail(ctx, "Cannot rollback in qcl_pipe {}");
		return;
	}
	if (hp == ctx->http_req) {
		QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
		Req_Rollback(ctx);
		// These two methods also work on a response, so it is set up again, and only after the
		// request itself has been rolled back. A nonzero result from the deliver setup trips an
		// assertion and is not reported to the program.
		if (ctx->method == QCL_MET_DELIVER)
			QCHECK_Z(Resp_Setup_Deliver(ctx->req));
		if (ctx->method == QCL_MET_SYNTH)
			Resp_Setup_Synth(ctx->req);
	} else if (hp == ctx->http_bereq) {
		QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
		Bereq_Rollback(ctx);
	} else {
		QWRONG("QRT_Rollback 'hp' invalid");
	}
}

QCL_BYTES
QRT_CacheReqBody(const struct qrt_ctx *ctx, QCL_BYTES maxsize)
{
	static const char err[] = "req.body can only be cached in qcl_recv{}";

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// Not a failure of the call: the method goes on without the body.
	if (ctx->method != QCL_MET_RECV) {
		// A context carries either a log or a message buffer; the error goes to the log if there
		// is one, otherwise to the buffer as a line of its own.
		if (ctx->qsl != NULL) {
			QSLb(ctx->qsl, SLT_QCL_Error, "%s", err);
		} else {
			QCHECK_OBJ_NN(ctx->msg, QSB_MAGIC);
			QSB_printf(ctx->msg, "%s\n", err);
		}
		return (-1);
	}
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	return ((QCL_BYTES)QRB_Cache(ctx->req, (ssize_t)maxsize));
}

QCL_INT
QRT_purge(const struct qrt_ctx *ctx, QCL_DURATION ttl, QCL_DURATION grace,
    QCL_DURATION keep)
{
	struct objcore *oc;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	// Methods are single bits, so one mask tests for both. Elsewhere the call fails and returns 0,
	// which the caller cannot tell from the count alone.
	if ((ctx->method & (QCL_MET_HIT | QCL_MET_MISS)) == 0) {
		QRT_fail(ctx,
		    "purge can only happen in qcl_hit{} or qcl_miss{}");
		return (0);
	}
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	QCHECK_OBJ_NN(ctx->req->wrk, WORKER_MAGIC);
	// The request's own object only serves to reach its objhead, which is what HSH_Purge is given,
	// together with the request's start time and the three new lifetimes.
	oc = ctx->req->objcore;
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	return ((QCL_INT)HSH_Purge(ctx->req->wrk, oc->objhead,
	    ctx->req->t_req, ttl, grace, keep));
}

/*--------------------------------------------------------------------
 * Bans.
 */

// The init code's context has no log, only the message of the load.
static const char *
qrt_ban_error(const struct qrt_ctx *ctx, const char *err)
{
	QCHECK_NN(err);
	if (ctx->qsl != NULL) {
		QSLb(ctx->qsl, SLT_QCL_Error, "ban(): %s", err);
	} else {
		QCHECK_OBJ_NN(ctx->msg, QSB_MAGIC);
		QSB_printf(ctx->msg, "ban(): %s\n", err);
	}
	return (err);
}

// A builder's text belongs to the builder, which goes before we return.
static const char *
qrt_ban_copy(const struct qrt_ctx *ctx, const char *err)
{
	const char *r;

	r = static_cast<const char *>(WS_Copy(ctx->ws, err, -1));
	return (r != NULL ? r : "Unknown error (workspace overflow)");
}

// Parses a ban expression into tests on one builder and commits it as a whole. Returns null on
// success, otherwise the error text, which has also been logged. A failure at a late condition
// leaves no partial ban, since the builder is abandoned.
QCL_STRING
QRT_ban_string(const struct qrt_ctx *ctx, QCL_STRING text)
{
	struct ban_proto *bp;
	const char *err = NULL;
	char **av;
	int i;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	if (text == NULL)
		return (qrt_ban_error(ctx, "Null argument"));
	bp = BAN_Build();
	if (bp == NULL)
		return (qrt_ban_error(ctx, "Out of Memory"));
	av = QAV_Parse(text, NULL, ARGS_NOESC);
	if (av == NULL) {
		BAN_Abandon(bp);
		return (qrt_ban_error(ctx, "Out of Memory"));
	}
	if (av[0] != NULL) {
		err = av[0];
		goto out;
	}
	// Words start at index 1, in groups of three plus a joining "&&". For "req.url ~ /a &&
	// obj.status == 404" the first pass uses 1 to 3 and finds "&&" at 4, the second uses 5 to 7
	// and commits at the null in 8. The null tests run in index order so that none reads past the
	// end. A trailing "&&" gives the "No ban conditions" message.
	for (i = 1; ; i += 4) {
		if (av[i] == NULL) {
			err = "No ban conditions found.";
			break;
		}
		if (av[i + 1] == NULL) {
			err = "Expected comparison operator.";
			break;
		}
		if (av[i + 2] == NULL) {
			err = "Expected second operand.";
			break;
		}
		err = BAN_AddTest(bp, av[i], av[i + 1], av[i + 2]);
		if (err != NULL) {
			err = qrt_ban_copy(ctx, err);
			break;
		}
		if (av[i + 3] == NULL) {
			err = BAN_Commit(bp);
			if (err == NULL) {
				// A committed builder is no longer ours; clearing the pointer keeps the common
				// exit from abandoning it.
				bp = NULL;
				break;
			}
			err = qrt_ban_copy(ctx, err);
			break;
		}
		if (strcmp(av[i + 3], "&&")) {
			err = WS_Printf(ctx->ws,
			    "Expected && between conditions, found \"%s\"",
			    av[i + 3]);
			if (err == NULL)
				err = "Expected && between conditions "
				    "(workspace overflow)";
			break;
		}
	}
out:
	if (bp != NULL)
		BAN_Abandon(bp);
	if (err != NULL)
		(void)qrt_ban_error(ctx, err);
	QAV_Free(av);
	return (err);
}
