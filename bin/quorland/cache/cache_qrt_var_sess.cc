// The session's variables: its own time-outs, which override the
// parameters of the same names until unset (NaN), and its transaction id.
#include <math.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "qas.h"
#include "qrt.h"
#include "qrt_vars.h"
#include "qses.h"
#include "qtim.h"

#include "cache/cache_par.h"
#include "cache/cache_qrt_var.h"

// A session's value may not stray outside its parameter's own range:
// 0 up to max (0: no upper bound).
static int
var_sess_check(const struct qrt_ctx *ctx, const char *var, qtim_dur v,
    qtim_dur max)
{
	if (!qrt_var_duration_ok(ctx, var, v, 0))
		return (-1);
	if (max > 0 && v > max) {
		QRT_fail(ctx, "%s (%.3f) out of range 0..%.0f", var, v, max);
		return (-1);
	}
	return (0);
}

// The socket's send time-out follows idle_send_timeout at once, as the
// acceptor set it from the parameter.
static void
var_sess_sndtimeo(const struct sess *sp, qtim_dur d)
{
	struct timeval tv;

	if (sp->fd < 0)
		return;
	tv = QTIM_timeval_sock(d);
	// A closed or reset connection refuses this; its session ends anyway.
	(void)setsockopt(sp->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// X(field and parameter, largest value or 0, sets the socket's option)
#define SESS_TIMEOUTS(X)						\
	X(timeout_idle, 3600, 0)					\
	X(timeout_linger, 0, 0)						\
	X(send_timeout, 0, 0)						\
	X(idle_send_timeout, 3600, 1)

#define SESS_TIMEOUT_FUNCS(f, max, sockopt)				\
QCL_DURATION								\
QRT_r_sess_##f(const struct qrt_ctx *ctx)				\
{									\
	struct sess *sp = qrt_var_sess(ctx);				\
									\
	return (isnan(sp->f) ? PAR(f) : sp->f);				\
}									\
									\
void									\
QRT_l_sess_##f(const struct qrt_ctx *ctx, QCL_DURATION v)		\
{									\
	struct sess *sp = qrt_var_sess(ctx);				\
									\
	if (var_sess_check(ctx, "sess." #f, v, max))			\
		return;							\
	sp->f = v;							\
	if (sockopt)							\
		var_sess_sndtimeo(sp, v);				\
}									\
									\
void									\
QRT_u_sess_##f(const struct qrt_ctx *ctx)				\
{									\
	struct sess *sp = qrt_var_sess(ctx);				\
									\
	sp->f = NAN;							\
	if (sockopt)							\
		var_sess_sndtimeo(sp, PAR(f));				\
}

SESS_TIMEOUTS(SESS_TIMEOUT_FUNCS)
#undef SESS_TIMEOUT_FUNCS

QCL_INT
QRT_r_sess_xid(const struct qrt_ctx *ctx)
{
	return ((QCL_INT)QXID_Ident(qrt_var_sess(ctx)->qxid));
}
