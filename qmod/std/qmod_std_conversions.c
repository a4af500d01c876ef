/* The std module's conversions between the language's types, with and
 * without fallbacks, the IP conversion and time formatting.
 *
 * A conversion with an argument record takes exactly one source; when the
 * source is rejected it answers with the fallback if the caller gave one,
 * unchecked, or else fails the call and answers 0. */
#define _GNU_SOURCE

#include <errno.h>
#include <math.h>
#include <netdb.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "qas.h"
#include "qnum.h"
#include "qsa.h"
#include "qss.h"
#include "qtim.h"
#include "qws.h"

#include "qmod_std_if.h"

/* The largest integer a double holds exactly: 2^53 - 1. */
#define STD_MAX_EXACT	9007199254740991.0
/* Fifteen nines, the limit in either direction. It lies below 2^53, so a double holds it exactly
   and the range tests against it are exact. */
#define STD_INT_MAX	999999999999999.0

/* Exactly one source: 1; else the call fails and 0. */
static int
std_one_source(const struct qrt_ctx *ctx, const char *func, int n)
{
	/* n is the sum of the callers' valid flags, each reduced to 0 or 1 by the double negation. On
	   a wrong count the callers return 0 at once, even where a fallback was given. */
	if (n == 1)
		return (1);
	QRT_fail(ctx, "std.%s: %s arguments", func,
	    n == 0 ? "not enough" : "too many");
	return (0);
}

/* A finite value within the integer range, truncated; else 0 and *ok 0. */
static QCL_INT
std_trunc_int(double v, int *ok)
{
	/* NaN needs its own test because it compares false with everything; infinity fails the range
	   test. The truncated value is what is tested, so 999999999999999.5 still passes as
	   999999999999999. */
	if (isnan(v) || fabs(trunc(v)) > STD_INT_MAX) {
		*ok = 0;
		return (0);
	}
	/* The cast comes after the range test, since converting a double that the integer type cannot
	   hold is undefined. The caller must set *ok to 1 beforehand, as success leaves it alone. */
	return ((QCL_INT)trunc(v));
}

QCL_DURATION
qmod_duration(const struct qrt_ctx *ctx, struct arg_std_duration *a)
{
	double r;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(a);
	if (!std_one_source(ctx, "duration",
	    !!a->valid_s + !!a->valid_real + !!a->valid_integer))
		return (0);
	/* Numbers are taken as seconds unchanged, so text is the one source that can reach the
	   fallback. */
	if (a->valid_real)
		return (a->real);
	if (a->valid_integer)
		return ((QCL_DURATION)a->integer);
	r = QNUM_duration(a->s);
	/* NaN is the parser's sign of rejection, which leaves 0 usable as a genuine result. */
	if (!isnan(r))
		return (r);
	if (a->valid_fallback)
		return (a->fallback);
	QRT_fail(ctx, "std.duration: conversion failed");
	return (0);
}

QCL_BYTES
qmod_bytes(const struct qrt_ctx *ctx, struct arg_std_bytes *a)
{
	uint64_t v;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(a);
	if (!std_one_source(ctx, "bytes",
	    !!a->valid_s + !!a->valid_real + !!a->valid_integer))
		return (0);
	if (a->valid_s) {
		/* The parser fills 64 bits, but sizes from 2^53 up are turned down, the same limit the
		   REAL branch applies through STD_MAX_EXACT. */
		if (QNUM_2bytes(a->s, &v, 0) == NULL &&
		    v < ((uint64_t)1 << 53))
			return ((QCL_BYTES)v);
	} else if (a->valid_real) {
		/* The sign is tested before truncation: 1.9 gives 1, but -0.5 is rejected although it
		   would truncate to 0. */
		if (!isnan(a->real) && a->real >= 0 &&
		    trunc(a->real) <= STD_MAX_EXACT)
			return ((QCL_BYTES)trunc(a->real));
	} else if (a->integer >= 0)
		return (a->integer);
	/* Each rejected source falls through to here, including a negative integer. */
	if (a->valid_fallback)
		return (a->fallback);
	QRT_fail(ctx, "std.bytes: conversion failed");
	return (0);
}

QCL_INT
qmod_integer(const struct qrt_ctx *ctx, struct arg_std_integer *a)
{
	const char *p, *err = NULL;
	double r;
	QCL_INT v;
	int ok = 1;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(a);
	if (!std_one_source(ctx, "integer", !!a->valid_s + !!a->valid_bool +
	    !!a->valid_bytes + !!a->valid_duration + !!a->valid_real +
	    !!a->valid_time))
		return (0);
	/* BOOL and BYTES need no parsing or truncation and return before the fallback is considered. */
	if (a->valid_bool)
		return (a->bool ? 1 : 0);
	if (a->valid_bytes)
		return (a->bytes);
	if (a->valid_s) {
		ok = 0;
		if (a->s != NULL) {
			p = a->s;
			/* A parse counts as good when errno is still 0 afterwards, so a value left by an
			   earlier call has to be cleared first. */
			errno = 0;
			r = SF_Parse_Number(&p, 0, &err);
			/* The whole text must be used up and the number must be integral: "12" and "12.0" give
			   12, while "12x" and "12.5" are rejected. */
			if (errno == 0 && *p == '\0' && r == trunc(r))
				return ((QCL_INT)r);
			/* The parser itself was content and the text failed the tests above, so there is no
			   parser message to report and the plain failure text is used. */
			if (errno == 0)
				err = NULL;
		}
	} else {
		/* One source is known to be set, so what is neither a duration nor a REAL here must be a
		   time. All three drop the fraction: 2.9 becomes 2 and -2.9 becomes -2. */
		if (a->valid_duration)
			v = std_trunc_int(a->duration, &ok);
		else if (a->valid_real)
			v = std_trunc_int(a->real, &ok);
		else
			v = std_trunc_int(a->time, &ok);
		if (ok)
			return (v);
	}
	if (a->valid_fallback)
		return (a->fallback);
	if (err != NULL)
		QRT_fail(ctx, "std.integer: conversion failed: %s", err);
	else
		QRT_fail(ctx, "std.integer: conversion failed");
	return (0);
}

QCL_REAL
qmod_real(const struct qrt_ctx *ctx, struct arg_std_real *a)
{
	const char *p, *err = NULL;
	double r;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(a);
	if (!std_one_source(ctx, "real", !!a->valid_s + !!a->valid_integer +
	    !!a->valid_bool + !!a->valid_bytes + !!a->valid_duration +
	    !!a->valid_time))
		return (0);
	if (a->valid_integer)
		return ((QCL_REAL)a->integer);
	if (a->valid_bool)
		return (a->bool ? 1.0 : 0.0);
	if (a->valid_bytes)
		return ((QCL_REAL)a->bytes);
	if (a->valid_duration)
		return (a->duration);
	if (a->valid_time)
		return (a->time);
	/* Text is the one source left here; the typed ones have returned. A NULL string is treated
	   like text that does not parse. */
	if (a->s != NULL) {
		p = a->s;
		errno = 0;
		r = SF_Parse_Decimal(&p, 0, &err);
		/* Leftover text rejects the number: "1.5" gives 1.5, but "1.5s" goes on to the fallback. */
		if (errno == 0 && *p == '\0')
			return (r);
		if (errno == 0)
			err = NULL;
	}
	if (a->valid_fallback)
		return (a->fallback);
	if (err != NULL)
		QRT_fail(ctx, "std.real: conversion failed: %s", err);
	else
		QRT_fail(ctx, "std.real: conversion failed");
	return (0);
}

QCL_TIME
qmod_time(const struct qrt_ctx *ctx, struct arg_std_time *a)
{
	double r;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(a);
	if (!std_one_source(ctx, "time",
	    !!a->valid_s + !!a->valid_real + !!a->valid_integer))
		return (0);
	if (a->valid_integer)
		return ((QCL_TIME)a->integer);
	if (a->valid_real)
		return (a->real);
	if (a->s != NULL) {
		/* A date format is tried first and a plain number of seconds second. 0 means no date was
		   recognised. */
		r = QTIM_parse(a->s);
		if (r != 0)
			return (r);
		r = QNUM(a->s);
		/* The number must be above zero, so the text "0" ends at the fallback although the INT 0
		   is accepted above. NaN fails this comparison as well. */
		if (r > 0)
			return (r);
	}
	if (a->valid_fallback)
		return (a->fallback);
	QRT_fail(ctx, "std.time: conversion failed");
	return (0);
}

/*--------------------------------------------------------------------
 * Conversions between REAL, TIME and INT with a fallback.
 */

QCL_INT
qmod_real2integer(const struct qrt_ctx *ctx, QCL_REAL r, QCL_INT i)
{
	QRT_CHECK_CTX(ctx);
	if (!QRT_REAL_is_valid(r))
		return (i);
	/* The rounded value is what gets checked, as rounding can carry a number over the limit.
	   Unlike qmod_integer this rounds: 2.9 gives 3. */
	if (!QRT_INT_is_valid((QCL_INT)round(r)))
		return (i);
	return ((QCL_INT)round(r));
}

QCL_INT
qmod_time2integer(const struct qrt_ctx *ctx, QCL_TIME t, QCL_INT i)
{
	QRT_CHECK_CTX(ctx);
	/* 999999999999999.5 rounds up to 1000000000000000, past the limit, and gives i. The finite
	   test comes first because a NaN would slip through the comparison. */
	if (!isfinite(t) || fabs(round(t)) > STD_INT_MAX)
		return (i);
	return ((QCL_INT)round(t));
}

QCL_TIME
qmod_real2time(const struct qrt_ctx *ctx, QCL_REAL r, QCL_TIME t)
{
	QRT_CHECK_CTX(ctx);
	/* NaN and both infinities are replaced by the fallback; other values pass unchanged, with no
	   range limit. */
	return (isfinite(r) ? r : t);
}

QCL_REAL
qmod_time2real(const struct qrt_ctx *ctx, QCL_TIME t, QCL_REAL r)
{
	QRT_CHECK_CTX(ctx);
	return (isfinite(t) ? t : r);
}

/*--------------------------------------------------------------------
 * Addresses. Without resolve the text must be numeric: a worker thread
 * never waits for a name server unless the program asks for it.
 */

QCL_IP
qmod_ip(const struct qrt_ctx *ctx, struct arg_std_ip *a)
{
	QCL_IP fb = bogo_ip;
	struct suckaddr *r;
	uintptr_t sn;
	void *room;

	QRT_CHECK_CTX(ctx);
	QCHECK_NN(a);
	/* The fallback is checked before the text is looked at, so a bad one fails the call even when
	   the conversion would have worked. */
	if (a->valid_fallback) {
		if (a->fallback == NULL || !QSA_Sane(a->fallback)) {
			QRT_fail(ctx, "std.ip: invalid fallback");
			return (fb);
		}
		fb = a->fallback;
	}
	/* The mark is taken before the allocation so that a failed conversion can return the address
	   space. On success the space is kept, since the result is built in it. */
	sn = WS_Snapshot(ctx->ws);
	room = WS_Alloc(ctx->ws, (unsigned)qsa_suckaddr_len);
	if (room == NULL) {
		QRT_fail(ctx, "std.ip: insufficient workspace");
		return (fb);
	}
	if (a->s != NULL) {
		/* The port defaults to 80 when p is absent or NULL. Without resolve both parts must be
		   numeric, so a service name such as "http" is rejected like a host name. */
		r = QSS_ResolveFirst(room, a->s,
		    a->valid_p && a->p != NULL ? a->p : "80", AF_UNSPEC,
		    SOCK_STREAM,
		    a->resolve ? 0 : AI_NUMERICHOST | AI_NUMERICSERV);
		if (r != NULL)
			return (r);
	}
	WS_Reset(ctx->ws, sn);
	/* A given fallback makes a failed conversion a normal result; without one the call fails and
	   fb is still bogo_ip, so the caller does not get NULL. */
	if (!a->valid_fallback)
		QRT_fail(ctx, "std.ip: conversion failed");
	return (fb);
}

/*--------------------------------------------------------------------
 * Time formatting, in UTC.
 */

QCL_STRING
qmod_strftime(const struct qrt_ctx *ctx, QCL_TIME t, QCL_STRING fmt)
{
	struct tm tm;
	time_t tt;
	unsigned room;
	size_t n;
	char *b;

	QRT_CHECK_CTX(ctx);
	/* A time beyond what time_t holds cannot be broken down either. */
	if (fmt == NULL || !(fabs(t) < 9.2e18))
		return ("");
	/* The cast drops the fraction towards zero: 1.9 becomes 1 and -0.5 becomes 0. NaN was turned
	   away by the negated comparison above. */
	tt = (time_t)t;
	/* A time can fit time_t and still have a year too large for struct tm, which gmtime_r reports
	   with NULL. */
	if (gmtime_r(&tt, &tm) == NULL)
		return ("");
	room = WS_ReserveAll(ctx->ws);
	b = WS_Reservation(ctx->ws);
	n = room > 0 ? strftime(b, room, fmt, &tm) : 0;
	/* strftime returns 0 both for an empty result and for one that does not fit, so either gives
	   an empty string and the reservation is dropped. */
	if (n == 0) {
		WS_Release(ctx->ws, 0);
		return ("");
	}
	/* n leaves out the terminator, so one more byte is kept for it. */
	WS_Release(ctx->ws, (unsigned)n + 1);
	return (b);
}
