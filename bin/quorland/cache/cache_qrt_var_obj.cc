// The object a hit or a delivery serves (the request's object core): its
// times, as the expiry reads them, its hits, storage and stored head.
// obj.ttl is what is left of the time to live at the call, so a program
// sees the same figure whether the object is young or old; grace and keep
// are the object's own.
#include "qas.h"
#include "qhttp.h"
#include "qobj.h"
#include "qreq.h"
#include "qrt.h"
#include "qrt_vars.h"

static struct objcore *
var_obj(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	QCHECK_OBJ_NN(ctx->req->objcore, OBJCORE_MAGIC);
	return (ctx->req->objcore);
}

QCL_DURATION
QRT_r_obj_ttl(const struct qrt_ctx *ctx)
{
	struct objcore *oc = var_obj(ctx);

	return (oc->ttl - (ctx->now - oc->t_origin));
}

QCL_DURATION
QRT_r_obj_grace(const struct qrt_ctx *ctx)
{
	return (var_obj(ctx)->grace);
}

QCL_DURATION
QRT_r_obj_keep(const struct qrt_ctx *ctx)
{
	return (var_obj(ctx)->keep);
}

QCL_DURATION
QRT_r_obj_age(const struct qrt_ctx *ctx)
{
	return (ctx->now - var_obj(ctx)->t_origin);
}

QCL_TIME
QRT_r_obj_time(const struct qrt_ctx *ctx)
{
	return (var_obj(ctx)->t_origin);
}

QCL_INT
QRT_r_obj_hits(const struct qrt_ctx *ctx)
{
	// Other requests count hits on the same object meanwhile.
	return ((QCL_INT)__atomic_load_n(&var_obj(ctx)->hits,
	    __ATOMIC_RELAXED));
}

QCL_STEVEDORE
QRT_r_obj_storage(const struct qrt_ctx *ctx)
{
	return (var_obj(ctx)->stobj->stevedore);
}

QCL_BOOL
QRT_r_obj_can_esi(const struct qrt_ctx *ctx)
{
	struct objcore *oc = var_obj(ctx);

	return (ObjHasAttr(ctx->req->wrk, oc, OA_ESIDATA));
}

// Served by a pass, or by a hit-for-miss or hit-for-pass object.
QCL_BOOL
QRT_r_obj_uncacheable(const struct qrt_ctx *ctx)
{
	return ((var_obj(ctx)->flags &
	    (OC_F_PRIVATE | OC_F_HFM | OC_F_HFP)) != 0);
}

QCL_INT
QRT_r_obj_status(const struct qrt_ctx *ctx)
{
	struct objcore *oc = var_obj(ctx);

	return (HTTP_GetStatusPack(ctx->req->wrk, oc));
}

QCL_STRING
QRT_r_obj_proto(const struct qrt_ctx *ctx)
{
	struct objcore *oc = var_obj(ctx);

	return (HTTP_GetHdrPack(ctx->req->wrk, oc, H__Proto));
}

QCL_STRING
QRT_r_obj_reason(const struct qrt_ctx *ctx)
{
	struct objcore *oc = var_obj(ctx);

	return (HTTP_GetHdrPack(ctx->req->wrk, oc, H__Reason));
}
