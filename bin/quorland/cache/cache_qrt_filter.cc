// Filters: fetch and delivery processors registered by name, globally at
// start and per program by its modules; the default lists, the two list
// variables, and turning a list into a stack of processors.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qas.h"
#include "qbo.h"
#include "qcl.h"
#include "qct.h"
#include "qdp.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qobj.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qsl.h"
#include "qwcli.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_filter.h"
#include "cache/cache_par.h"
#include "cache/cache_qcl.h"

// Filled before worker threads run, never shrinks.
static struct qfilter_head qrt_filters = QTAILQ_HEAD_INITIALIZER(qrt_filters);

/*--------------------------------------------------------------------
 * Registries.
 */

// Duplicates are found ignoring case, so that a list cannot name two
// filters that differ only in case.
static const char *
qfilter_dup(const struct qfilter_head *head, const struct qfp *qfp,
    const struct qdp *qdp, const char *name)
{
	const struct qfilter *f;

	QTAILQ_FOREACH(f, head, list) {
		QCHECK_OBJ(f, QFILTER_MAGIC);
		// Fetch and delivery processors are compared only with their own kind, so "esi" and
		// "gunzip" can each exist once for fetch and once for delivery.
		if (qfp != NULL && f->qfp != NULL) {
			if (f->qfp == qfp)
				return ("QFP already registered");
			if (!strcasecmp(f->name, name))
				return ("QFP name already used");
		}
		if (qdp != NULL && f->qdp != NULL) {
			if (f->qdp == qdp)
				return ("QDP already registered");
			if (!strcasecmp(f->name, name))
				return ("QDP name already used");
		}
	}
	return (NULL);
}

// Gives the one name a registration goes by. A pair must agree on it apart from case, and the
// fetch processor's spelling is then the one kept, which matters because lookups compare exact
// bytes.
static const char *
qfilter_name(const struct qfp *qfp, const struct qdp *qdp)
{
	QCHECK(qfp != NULL || qdp != NULL);
	if (qfp != NULL)
		QCHECK_NN(qfp->name);
	if (qdp != NULL)
		QCHECK_NN(qdp->name);
	if (qfp != NULL && qdp != NULL)
		QCHECK(!strcasecmp(qfp->name, qdp->name));
	return (qfp != NULL ? qfp->name : qdp->name);
}

// Without a context the filter becomes global; with one it joins that program's own list, which
// needs the CLI thread. Returns null on success or the reason for refusal, which is also passed to
// QRT_fail when there is a context.
const char *
QRT_AddFilter(const struct qrt_ctx *ctx, const struct qfp *qfp,
    const struct qdp *qdp)
{
	struct qfilter_head *head = &qrt_filters;
	struct qfilter *f;
	const char *name, *err;

	name = qfilter_name(qfp, qdp);
	// The global list is searched in both cases, so a program cannot shadow a built-in filter. The
	// program's list is searched only after that.
	err = qfilter_dup(&qrt_filters, qfp, qdp, name);
	if (err != NULL) {
		if (ctx != NULL)
			QRT_fail(ctx, "%s: %s (global)", name, err);
		return (err);
	}
	if (ctx != NULL) {
		QCHECK_OBJ(ctx, QRT_CTX_MAGIC);
		QCHECK(IS_CLI());
		QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
		head = &ctx->qcl->filters;
		err = qfilter_dup(head, qfp, qdp, name);
		if (err != NULL) {
			QRT_fail(ctx, "%s: %s (per-qcl)", name, err);
			return (err);
		}
	}
	f = static_cast<struct qfilter *>(calloc(1, sizeof *f));
	QMISSING_NN(f);
	f->magic = QFILTER_MAGIC;
	f->qfp = qfp;
	f->qdp = qdp;
	// The entry keeps the pointers, not copies, so the processors and their names must live as
	// long as the registration.
	f->name = name;
	f->nlen = (int)strlen(name);
	QTAILQ_INSERT_TAIL(head, f, list);
	return (NULL);
}

void
QRT_AddQFP(const struct qrt_ctx *ctx, const struct qfp *qfp)
{
	QCHECK_NN(qfp);
	// Unlike QRT_AddFilter, this gives the caller no error to handle: a duplicate trips the
	// assertion.
	QCHECK(QRT_AddFilter(ctx, qfp, NULL) == NULL);
}

void
QRT_AddQDP(const struct qrt_ctx *ctx, const struct qdp *qdp)
{
	QCHECK_NN(qdp);
	QCHECK(QRT_AddFilter(ctx, NULL, qdp) == NULL);
}

// Works on the program's own list only; global filters cannot be removed this way.
void
QRT_RemoveFilter(const struct qrt_ctx *ctx, const struct qfp *qfp,
    const struct qdp *qdp)
{
	struct qfilter *f;
	const char *name;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK(IS_CLI());
	QCHECK_OBJ_NN(ctx->qcl, QCL_MAGIC);
	name = qfilter_name(qfp, qdp);
	QTAILQ_FOREACH(f, &ctx->qcl->filters, list) {
		QCHECK_OBJ(f, QFILTER_MAGIC);
		// Both pointers must match, so a pair added together has to be removed together. Naming
		// just one half of it finds nothing and ends in QWRONG.
		if (f->qfp == qfp && f->qdp == qdp)
			break;
	}
	if (f == NULL)
		QWRONG("Removing a filter that is not registered");
	QCHECK(!strcasecmp(f->name, name));
	QTAILQ_REMOVE(&ctx->qcl->filters, f, list);
	QFINI_OBJ(f);
	free(f);
}

void
QRT_RemoveQFP(const struct qrt_ctx *ctx, const struct qfp *qfp)
{
	QCHECK_NN(qfp);
	QRT_RemoveFilter(ctx, qfp, NULL);
}

void
QRT_RemoveQDP(const struct qrt_ctx *ctx, const struct qdp *qdp)
{
	QCHECK_NN(qdp);
	QRT_RemoveFilter(ctx, NULL, qdp);
}

void
QCL_QRT_Init(void)
{
	static const struct qfp * const qfps[] = {
		&QFP_testgunzip, &QFP_gunzip, &QFP_gzip, &QFP_esi,
		&QFP_esi_gzip,
	};
	static const struct qdp * const qdps[] = {
		&QDP_esi, &QDP_gunzip, &QDP_range,
	};

	// With a null context these go to the global list, and a clash among the built-in filters
	// stops the start.
	for (const struct qfp *qfp : qfps)
		QCHECK(QRT_AddFilter(NULL, qfp, NULL) == NULL);
	for (const struct qdp *qdp : qdps)
		QCHECK(QRT_AddFilter(NULL, NULL, qdp) == NULL);
}

/*--------------------------------------------------------------------
 * Lists.
 */

static inline int
qfilter_sep(char c)
{
	return (qct_is(c, QCT_CLS_LWS | QCT_CLS_VT));
}

static const struct qfilter *
qfilter_lookup(const struct qfilter_head *head, const char *b, size_t len,
    int want_qdp)
{
	const struct qfilter *f;

	QTAILQ_FOREACH(f, head, list) {
		QCHECK_OBJ(f, QFILTER_MAGIC);
		// An entry lacking the wanted kind is passed over even if its name fits, because the same
		// name may belong to a later entry of the right kind.
		if (want_qdp ? f->qdp == NULL : f->qfp == NULL)
			continue;
		// The name is a slice of the list without its own NUL, so the length is compared before
		// the bytes. In " gunzip esi" the first slice has length 6, and "gunzip" matches while
		// "gzip" does not. Case counts here, unlike in the duplicate check.
		if ((size_t)f->nlen == len && !memcmp(f->name, b, len))
			return (f);
	}
	return (NULL);
}

// Moves *cur to the next name and returns its filter, past it; null at the
// end of the list (*cur at its NUL) or for a name not registered (*cur at
// that name).
static const struct qfilter *
qfilter_next(const char **cur, const struct qcl *qcl, int want_qdp)
{
	const struct qfilter *f;
	const char *b, *e;

	b = *cur;
	while (*b != '\0' && qfilter_sep(*b))
		b++;
	*cur = b;
	if (*b == '\0')
		return (NULL);
	for (e = b; *e != '\0' && !qfilter_sep(*e); e++)
		continue;
	// Global filters are tried first, then the program's, if there is a program.
	f = qfilter_lookup(&qrt_filters, b, (size_t)(e - b), want_qdp);
	if (f == NULL && qcl != NULL) {
		QCHECK_OBJ(qcl, QCL_MAGIC);
		f = qfilter_lookup(&qcl->filters, b, (size_t)(e - b),
		    want_qdp);
	}
	// On failure the cursor stays at the unknown name. That lets callers tell a bad name from the
	// end of the list, and quote the rest of the list in the error.
	if (f != NULL)
		*cur = e;
	return (f);
}

// Pushes the fetch processors in list order. Returns 0 when the whole list was used, including an
// empty one, and otherwise -1 or what QFP_Error gives. Processors pushed before a failure are not
// taken off here.
int
QCL_StackQFP(struct qfp_ctx *qc, const struct qcl *qcl, const char *fl)
{
	const struct qfilter *f;
	const char *p;

	QCHECK_OBJ_NN(qc, QFP_CTX_MAGIC);
	QCHECK_NN(fl);
	QCHECK_OBJ_NN(qc->wrk, WORKER_MAGIC);
	if (qc->wrk->qsl != NULL)
		QSLb(qc->wrk->qsl, SLT_Filters, "%s", fl);
	for (p = fl; ; ) {
		f = qfilter_next(&p, qcl, 0);
		if (f == NULL)
			break;
		if (QFP_Push(qc, f->qfp) == NULL)
			return (-1);
	}
	if (*p == '\0')
		return (0);
	return (QFP_Error(qc, "Filter '...%s' not found", p));
}

// The delivery counterpart of QCL_StackQFP, with the same handling of the list. Pushing needs a
// runtime context, so one is built on the stack from the request.
int
QCL_StackQDP(struct req *req, const struct qcl *qcl, const char *fl)
{
	const struct qfilter *f;
	struct qrt_ctx ctx;
	const char *p;

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK_NN(fl);
	QSLb(req->qsl, SLT_Filters, "%s", fl);
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	// This also resets handling in the worker's call state, so a method's result must have been
	// read before the stack is built.
	QCL_Req2Ctx(&ctx, req);
	for (p = fl; ; ) {
		f = qfilter_next(&p, qcl, 1);
		if (f == NULL)
			break;
		if (QDP_Push(&ctx, req->qdc, req->ws, f->qdp, NULL) != 0)
			return (-1);
	}
	if (*p == '\0')
		return (0);
	QSLb(req->qsl, SLT_Error, "Filter '...%s' not found", p);
	return (-1);
}

/*--------------------------------------------------------------------
 * Default lists.
 */

static const char *
qfilter_finish(struct qsb *qsb, struct ws *ws)
{
	const char *s;
	size_t sz;

	// When the workspace cannot hold the list, the result is an empty string and not null, since
	// the stacking functions insist on a non-null list.
	s = WS_QSB_finish(qsb, ws, &sz);
	return (s != NULL ? s : "");
}

// Works out the default fetch list from the body's encoding and the fetch's do_gzip, do_gunzip and
// do_esi flags. It only reads the flags, so it can be called again, and changing a flag changes
// the next answer.
const char *
QBF_Get_Filter_List(struct rerazad *bo)
{
	struct qsb qsb[1];
	const char *p;
	unsigned do_gzip, do_gunzip, is_gzip = 0, is_other = 0;

	QCHECK_OBJ_NN(bo, RERAZAD_MAGIC);
	if (bo->htc == NULL || bo->htc->body_status == BS_NONE ||
	    bo->htc->content_length == 0)
		return ("");
	do_gzip = bo->do_gzip;
	do_gunzip = bo->do_gunzip;
	// Local copies are cleared, leaving the fetch's own flags as the program set them.
	if (!PAR(http_gzip_support))
		do_gzip = do_gunzip = 0;
	if (http_GetHdr(bo->beresp, H_Content_Encoding, &p)) {
		if (!strcasecmp(p, "gzip"))
			is_gzip = 1;
		else
			is_other = 1;
	}

	WS_QSB_new(qsb, bo->ws);
	if (is_gzip) {
		if (do_gunzip) {
			QSB_cat(qsb, " gunzip");
			if (bo->do_esi)
				QSB_cat(qsb, " esi");
		} else if (bo->do_esi) {
			// ESI parsing needs plain text, so a gzip body is unpacked first and packed again
			// while parsing. With do_gunzip set as well, the branch above gives " gunzip esi" and
			// the result stays unpacked.
			QSB_cat(qsb, " gunzip esi_gzip");
		} else {
			QSB_cat(qsb, " testgunzip");
		}
	} else if (is_other) {
		// A body in some other encoding is neither packed nor unpacked, whatever the gzip flags
		// say; only ESI is still honoured.
		if (bo->do_esi)
			QSB_cat(qsb, " esi");
	} else if (bo->do_esi) {
		QSB_cat(qsb, do_gzip ? " esi_gzip" : " esi");
	} else if (do_gzip) {
		QSB_cat(qsb, " gzip");
	}
	return (qfilter_finish(qsb, bo->ws));
}

// Works out the default delivery list. The three tests are independent, so a gzip object for a
// client that does not take gzip, asked for with a Range header and status 200, gives " gunzip
// range".
const char *
resp_Get_Filter_List(struct req *req)
{
	struct qsb qsb[1];

	QCHECK_OBJ_NN(req, REQ_MAGIC);
	WS_QSB_new(qsb, req->ws);
	if (!req->disable_esi && req->objcore != NULL &&
	    ObjHasAttr(req->wrk, req->objcore, OA_ESIDATA))
		QSB_cat(qsb, " esi");
	if (PAR(http_gzip_support) && req->objcore != NULL &&
	    ObjCheckFlag(req->wrk, req->objcore, OF_GZIPED) &&
	    !RFC2616_Req_Gzip(req->http))
		QSB_cat(qsb, " gunzip");
	if (PAR(http_range_support) && http_IsStatus(req->resp, 200) &&
	    http_GetHdr(req->http, H_Range, NULL))
		QSB_cat(qsb, " range");
	return (qfilter_finish(qsb, req->ws));
}

/*--------------------------------------------------------------------
 * beresp.filters and resp.filters.
 */

QCL_STRING
QRT_r_beresp_filters(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
	// A list set by the program wins, and as the test is for null, even an empty one counts as
	// set. Otherwise the default is computed anew on every read, using workspace each time.
	if (ctx->bo->qfp_filter_list != NULL)
		return (ctx->bo->qfp_filter_list);
	return (QBF_Get_Filter_List(ctx->bo));
}

void
QRT_l_beresp_filters(const struct qrt_ctx *ctx, const char *prefix,
    QCL_STRANDS s)
{
	const char *b;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
	b = QRT_StrandsWS(ctx->bo->ws, prefix, s);
	// On overflow the previous list stays in force and the workspace is marked, so the loss is
	// noticed later and the method itself runs on.
	if (b == NULL) {
		WS_MarkOverflow(ctx->bo->ws);
		return;
	}
	ctx->bo->qfp_filter_list = b;
}

QCL_STRING
QRT_r_resp_filters(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	if (ctx->req->qdp_filter_list != NULL)
		return (ctx->req->qdp_filter_list);
	return (resp_Get_Filter_List(ctx->req));
}

void
QRT_l_resp_filters(const struct qrt_ctx *ctx, const char *prefix,
    QCL_STRANDS s)
{
	const char *b;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	// Built on the request's workspace so that the list lasts beyond the method that sets it,
	// until delivery uses it.
	b = QRT_StrandsWS(ctx->req->ws, prefix, s);
	if (b == NULL) {
		WS_MarkOverflow(ctx->req->ws);
		return;
	}
	ctx->req->qdp_filter_list = b;
}
