// The backend response's variables: its status line and headers, the
// backend that answered, how the body is to be processed and stored, and
// the lifetimes of the object being fetched. The response and the object
// are the fetch's own until it publishes the object, after the methods
// that may change them.
#include <float.h>
#include <string.h>

#include "qas.h"
#include "qbo.h"
#include "qdi.h"
#include "qhttp.h"
#include "qobj.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qsl.h"
#include "qstv.h"
#include "qws.h"

#include "cache/cache_qrt_var.h"

static struct rerazad *
var_bo(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
	return (ctx->bo);
}

static struct http *
var_beresp(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->http_beresp, HTTP_MAGIC);
	return (ctx->http_beresp);
}

// The object the fetch fills.
static struct objcore *
var_oc(const struct qrt_ctx *ctx)
{
	struct rerazad *bo = var_bo(ctx);

	QCHECK_OBJ_NN(bo->fetch_objcore, OBJCORE_MAGIC);
	return (bo->fetch_objcore);
}

QCL_HTTP
QRT_r_beresp(const struct qrt_ctx *ctx)
{
	return (var_beresp(ctx));
}

/*--------------------------------------------------------------------
 * The status line and the headers.
 */

QCL_INT
QRT_r_beresp_status(const struct qrt_ctx *ctx)
{
	return (http_GetStatus(var_beresp(ctx)));
}

// The reason becomes the standard one of the new code; a program that
// wants its own sets beresp.reason afterwards.
void
QRT_l_beresp_status(const struct qrt_ctx *ctx, QCL_INT v)
{
	struct http *hp = var_beresp(ctx);

	if (qrt_var_status_ok(ctx, "beresp.status", v))
		http_SetStatus(hp, (uint16_t)v, NULL);
}

// The reason may be empty, the protocol may not.
QRT_VAR_HTTP_FIELD(beresp, proto, var_beresp, HTTP_HDR_PROTO, 1)
QRT_VAR_HTTP_FIELD(beresp, reason, var_beresp, HTTP_HDR_REASON, 0)

// Content-Length and Transfer-Encoding frame the body being read.
void
QRT_u_beresp_http(const struct qrt_ctx *ctx)
{
	http_UnsetAllButFraming(var_beresp(ctx));
}

// The synthetic body of backend_error.
void
QRT_l_beresp_body(const struct qrt_ctx *ctx, enum lbody_e type,
    QCL_BODY body)
{
	qrt_var_body(ctx, type, body);
}

// Set when the response head arrived; a response made up by backend_error
// without one is made at the call's time.
QCL_TIME
QRT_r_beresp_time(const struct qrt_ctx *ctx)
{
	struct rerazad *bo = var_bo(ctx);

	return (bo->t_resp != 0 ? bo->t_resp : ctx->now);
}

/*--------------------------------------------------------------------
 * The backend that answered: the leaf the requested director resolved to.
 * None when backend_error runs without one.
 */

QCL_BACKEND
QRT_r_beresp_backend(const struct qrt_ctx *ctx)
{
	return (var_bo(ctx)->director_resp);
}

QCL_STRING
QRT_r_beresp_backend_name(const struct qrt_ctx *ctx)
{
	const struct director *d = var_bo(ctx)->director_resp;

	if (d == NULL)
		return (NULL);
	QCHECK_OBJ(d, DIRECTOR_MAGIC);
	return (d->qcl_name);
}

// Only while the connection is held: a rollback ends it.
QCL_IP
QRT_r_beresp_backend_ip(const struct qrt_ctx *ctx)
{
	struct rerazad *bo = var_bo(ctx);

	if (bo->director_resp == NULL || bo->director_state == DIR_S_NULL)
		return (NULL);
	return (QDI_GetIP(bo));
}

/*--------------------------------------------------------------------
 * How the body is processed.
 */

#define BERESP_FLAGS(X)							\
	X(do_esi)							\
	X(do_gzip)							\
	X(do_gunzip)							\
	X(do_stream)

#define BERESP_FLAG_FUNCS(f)						\
QCL_BOOL								\
QRT_r_beresp_##f(const struct qrt_ctx *ctx)				\
{									\
	return (var_bo(ctx)->f);					\
}									\
									\
void									\
QRT_l_beresp_##f(const struct qrt_ctx *ctx, QCL_BOOL v)		\
{									\
	var_bo(ctx)->f = v ? 1 : 0;					\
}

BERESP_FLAGS(BERESP_FLAG_FUNCS)
#undef BERESP_FLAG_FUNCS

QCL_BOOL
QRT_r_beresp_was_304(const struct qrt_ctx *ctx)
{
	return (var_bo(ctx)->was_304);
}

QCL_BOOL
QRT_r_beresp_uncacheable(const struct qrt_ctx *ctx)
{
	return (var_bo(ctx)->uncacheable);
}

static void qrt_log_lifetimes(const struct qrt_ctx *, const struct objcore *);

// A pass fills a private object, which only an uncacheable fetch may: it
// stays uncacheable whatever the program says. A change is logged as the
// lifetimes are, so that the last TTL record tells what becomes of the
// object.
void
QRT_l_beresp_uncacheable(const struct qrt_ctx *ctx, QCL_BOOL v)
{
	struct rerazad *bo = var_bo(ctx);

	if (!v && bo->uncacheable &&
	    (oc_flags(var_oc(ctx)) & OC_F_PRIVATE)) {
		QSLb(ctx->qsl, SLT_Error,
		    "beresp.uncacheable stays true: the fetch is a pass");
		return;
	}
	if ((bo->uncacheable != 0) == (v != 0))
		return;
	bo->uncacheable = v ? 1 : 0;
	qrt_log_lifetimes(ctx, var_oc(ctx));
}

// How far a streamed uncacheable fetch may run ahead of its client; 0 is
// no limit.
QCL_BYTES
QRT_r_beresp_transit_buffer(const struct qrt_ctx *ctx)
{
	struct objcore *oc = var_oc(ctx);

	QCHECK_OBJ_NN(oc->boc, BOC_MAGIC);
	return ((QCL_BYTES)oc->boc->transit_buffer);
}

void
QRT_l_beresp_transit_buffer(const struct qrt_ctx *ctx, QCL_BYTES v)
{
	struct objcore *oc = var_oc(ctx);

	QCHECK_OBJ_NN(oc->boc, BOC_MAGIC);
	if (v < 0) {
		QRT_fail(ctx, "beresp.transit_buffer (%jd) is negative",
		    (intmax_t)v);
		return;
	}
	oc->boc->transit_buffer = (uint64_t)v;
}

/*--------------------------------------------------------------------
 * Where the object is stored.
 */

QCL_STEVEDORE
QRT_r_beresp_storage(const struct qrt_ctx *ctx)
{
	return (var_bo(ctx)->storage);
}

void
QRT_l_beresp_storage(const struct qrt_ctx *ctx, QCL_STEVEDORE v)
{
	var_bo(ctx)->storage = v;
}

QCL_STRING
QRT_r_beresp_storage_hint(const struct qrt_ctx *ctx)
{
	const struct stevedore *stv = var_bo(ctx)->storage;

	return (stv != NULL ? stv->ident : NULL);
}

// A store by its name; a name no store has is only a hint not taken. The
// joined name is given back to the workspace once looked up.
void
QRT_l_beresp_storage_hint(const struct qrt_ctx *ctx, const char *pfx,
    QCL_STRANDS s)
{
	struct rerazad *bo = var_bo(ctx);
	struct stevedore *stv = NULL;
	uintptr_t sn;
	const char *b;

	sn = WS_Snapshot(bo->ws);
	b = QRT_StrandsWS(bo->ws, pfx, s);
	if (b == NULL) {
		WS_MarkOverflow(bo->ws);
		return;
	}
	while (STV__iter(&stv))
		if (!strcmp(stv->ident, b))
			break;
	if (stv != NULL)
		bo->storage = stv;
	else
		QSLb(ctx->qsl, SLT_Error,
		    "beresp.storage_hint: no storage named \"%s\"", b);
	WS_Reset(bo->ws, sn);
}

/*--------------------------------------------------------------------
 * The object's lifetimes. ttl counts from the object's origin, which an
 * Age header puts in the past: the program reads and writes what is left
 * from the call on, as obj.ttl shows it. A negative ttl keeps the object
 * out of the cache; grace and keep only lengthen its life.
 */

// The object keeps its lifetimes as floats: a duration beyond their range
// would be stored as an infinity, and -inf + inf makes the expiry time NaN,
// which no ordering of the expiry heap survives.
static float
qrt_lifetime(QCL_DURATION v)
{
	if (v > FLT_MAX)
		return (FLT_MAX);
	if (v < -FLT_MAX)
		return (-FLT_MAX);
	return ((float)v);
}

// What the program made of the lifetimes, in the record the header rules
// and return(pass(d)) write too: ttl (from the origin), grace, keep, the
// origin and whether the object is to be cached.
static void
qrt_log_lifetimes(const struct qrt_ctx *ctx, const struct objcore *oc)
{
	QSLb(ctx->qsl, SLT_TTL, "QCL %.0f %.0f %.0f %.0f %s",
	    (double)oc->ttl, (double)oc->grace, (double)oc->keep,
	    oc->t_origin, var_bo(ctx)->uncacheable ? "uncacheable" : "cacheable");
}

QCL_DURATION
QRT_r_beresp_ttl(const struct qrt_ctx *ctx)
{
	struct objcore *oc = var_oc(ctx);

	return (oc->ttl - (ctx->now - oc->t_origin));
}

void
QRT_l_beresp_ttl(const struct qrt_ctx *ctx, QCL_DURATION v)
{
	struct objcore *oc = var_oc(ctx);

	if (!qrt_var_duration_ok(ctx, "beresp.ttl", v, 1))
		return;
	oc->ttl = qrt_lifetime(v + (ctx->now - oc->t_origin));
	qrt_log_lifetimes(ctx, oc);
}

#define BERESP_LIFETIMES(X)						\
	X(grace)							\
	X(keep)

#define BERESP_LIFETIME_FUNCS(f)					\
QCL_DURATION								\
QRT_r_beresp_##f(const struct qrt_ctx *ctx)				\
{									\
	return (var_oc(ctx)->f);					\
}									\
									\
void									\
QRT_l_beresp_##f(const struct qrt_ctx *ctx, QCL_DURATION v)		\
{									\
	struct objcore *oc = var_oc(ctx);				\
									\
	if (!qrt_var_duration_ok(ctx, "beresp." #f, v, 0))		\
		return;							\
	oc->f = qrt_lifetime(v);					\
	qrt_log_lifetimes(ctx, oc);					\
}

BERESP_LIFETIMES(BERESP_LIFETIME_FUNCS)
#undef BERESP_LIFETIME_FUNCS

QCL_DURATION
QRT_r_beresp_age(const struct qrt_ctx *ctx)
{
	return (ctx->now - var_oc(ctx)->t_origin);
}
