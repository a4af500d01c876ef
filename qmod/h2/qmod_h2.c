/* The h2 module: whether the request came over HTTP/2, and the session's
 * rapid-reset settings, which a program may read and change for its own
 * connection.  The session's receive thread reads these fields without the
 * lock, so every access here is atomic; changes are made under the lock,
 * and only when the value really changes. */
#include <math.h>
#include <stdint.h>

#include "qas.h"
#include "qh2-t.h"
#include "qlck.h"
#include "qreq.h"
#include "qses.h"

#include "qmod_h2_if.h"

static double
ld_d(const double *p)
{
	double v;

	__atomic_load(p, &v, __ATOMIC_RELAXED);
	return (v);
}

static void
st_d(double *p, double v)
{
	__atomic_store(p, &v, __ATOMIC_RELAXED);
}

#define LD_I(f)		__atomic_load_n(&(f), __ATOMIC_RELAXED)
#define ST_I(f, v)	__atomic_store_n(&(f), (v), __ATOMIC_RELAXED)

static struct h2_sess *
h2_get(const struct qrt_ctx *ctx)
{
	struct h2_sess *h2;
	uintptr_t *up;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->req, REQ_MAGIC);
	if (ctx->req->transport != &HTTP2_transport)
		return (NULL);
	QCHECK(SES_Get_proto_priv(ctx->req->sp, &up) == 0);
	QCHECK_NN(up);
	h2 = (struct h2_sess *)*up;
	QCHECK_OBJ_NN(h2, H2_SESS_MAGIC);
	return (h2);
}

/* Equal values, NaN never equal to anything. */
static int
h2_same_dur(double a, double b)
{
	return (!isnan(a) && !isnan(b) && a == b);
}

/* A new value under the lock: the budget starts again, full. */
static void
h2_reset_budget(struct h2_sess *h2, const struct qrt_ctx *ctx, int64_t lim)
{
	st_d(&h2->rst_budget, (double)lim);
	st_d(&h2->last_rst, ctx->now);
}

QCL_BOOL
qmod_is(const struct qrt_ctx *ctx)
{
	return (h2_get(ctx) != NULL);
}

QCL_DURATION
qmod_rapid_reset(const struct qrt_ctx *ctx, struct arg_h2_rapid_reset *a)
{
	struct h2_sess *h2 = h2_get(ctx);
	double r;

	if (h2 == NULL)
		return (-1);
	r = ld_d(&h2->rapid_reset);
	if (!a->valid_threshold || h2_same_dur(r, a->threshold))
		return (r);
	Lck_Lock(&h2->sess->mtx);
	r = ld_d(&h2->rapid_reset);
	if (!h2_same_dur(r, a->threshold)) {
		st_d(&h2->rapid_reset, a->threshold);
		h2_reset_budget(h2, ctx, LD_I(h2->rapid_reset_limit));
	}
	Lck_Unlock(&h2->sess->mtx);
	return (r);
}

QCL_INT
qmod_rapid_reset_limit(const struct qrt_ctx *ctx,
    struct arg_h2_rapid_reset_limit *a)
{
	struct h2_sess *h2 = h2_get(ctx);
	int64_t r;

	if (h2 == NULL)
		return (-1);
	r = LD_I(h2->rapid_reset_limit);
	if (!a->valid_number || r == a->number)
		return (r);
	Lck_Lock(&h2->sess->mtx);
	r = LD_I(h2->rapid_reset_limit);
	if (r != a->number) {
		ST_I(h2->rapid_reset_limit, a->number);
		h2_reset_budget(h2, ctx, a->number);
	}
	Lck_Unlock(&h2->sess->mtx);
	return (r);
}

QCL_DURATION
qmod_rapid_reset_period(const struct qrt_ctx *ctx,
    struct arg_h2_rapid_reset_period *a)
{
	struct h2_sess *h2 = h2_get(ctx);
	double r;

	if (h2 == NULL)
		return (-1);
	r = ld_d(&h2->rapid_reset_period);
	if (!a->valid_duration || h2_same_dur(r, a->duration))
		return (r);
	Lck_Lock(&h2->sess->mtx);
	r = ld_d(&h2->rapid_reset_period);
	if (!h2_same_dur(r, a->duration)) {
		st_d(&h2->rapid_reset_period, a->duration);
		h2_reset_budget(h2, ctx, LD_I(h2->rapid_reset_limit));
	}
	Lck_Unlock(&h2->sess->mtx);
	return (r);
}

QCL_REAL
qmod_rapid_reset_budget(const struct qrt_ctx *ctx)
{
	struct h2_sess *h2 = h2_get(ctx);

	if (h2 == NULL)
		return (-1);
	return (ld_d(&h2->rst_budget));
}
