// The h2 module on a request of an HTTP/2 session filled by hand: what the
// setters return and when they start the rapid-reset budget again, and -1
// for every function but h2.is on an HTTP/1 request.
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include "qh2-t.h"
#include "qlck.h"
#include "qses.h"

#include "qmod_env.h"

extern "C" {
#include "qmod_h2_if.h"
}

namespace {

struct h2_env : qmod_env {
	struct h2_sess		h2;
	alignas(8) char		smem[512];

	h2_env() {
		uintptr_t *up;
		unsigned sz;

		if (lck_sess == NULL)
			LCK_Init();
		memset(sp.sattr, 0xff, sizeof sp.sattr);
		WS_Init(sp.ws, "ses", smem, sizeof smem);
		Lck_New(&sp.mtx, lck_sess);
		memset(&h2, 0, sizeof h2);
		h2.magic = H2_SESS_MAGIC;
		h2.sess = &sp;
		h2.rapid_reset = 1.0;
		h2.rapid_reset_limit = 100;
		h2.rapid_reset_period = 60.0;
		h2.rst_budget = 42.5;
		h2.last_rst = 7.0;
		QCHECK(SES_Reserve_proto_priv(&sp, &up, &sz) == 1);
		*up = reinterpret_cast<uintptr_t>(&h2);
		req->transport = &HTTP2_transport;
		ctx.now = 5000.0;
	}
	~h2_env() { Lck_Delete(&sp.mtx); }
};

TEST(QmodH2, is)
{
	h2_env e;

	EXPECT_TRUE(qmod_is(&e.ctx));
	EXPECT_EQ(42.5, qmod_rapid_reset_budget(&e.ctx));
}

// Without an argument or with the same value: the value, nothing reset.
// With another value (NaN always is one): the old value, the new one
// stored, a full budget from now.
TEST(QmodH2, setters)
{
	struct row {
		const char	*what;
		int		which;	// 0 threshold, 1 limit, 2 period
		int		valid;
		double		arg;
		double		ret;
		double		after;
		double		budget;
		double		last;
	} rows[] = {
		{ "threshold unset", 0, 0, 3.0, 1.0, 1.0, 42.5, 7.0 },
		{ "threshold same", 0, 1, 1.0, 1.0, 1.0, 42.5, 7.0 },
		{ "threshold new", 0, 1, 2.0, 1.0, 2.0, 100, 5000.0 },
		{ "threshold NaN", 0, 1, NAN, 1.0, NAN, 100, 5000.0 },
		{ "limit unset", 1, 0, 5, 100, 100, 42.5, 7.0 },
		{ "limit same", 1, 1, 100, 100, 100, 42.5, 7.0 },
		{ "limit new", 1, 1, 5, 100, 5, 5, 5000.0 },
		{ "period same", 2, 1, 60.0, 60.0, 60.0, 42.5, 7.0 },
		{ "period new", 2, 1, 10.0, 60.0, 10.0, 100, 5000.0 },
	};

	for (auto &r : rows) {
		h2_env e;
		double ret, after;

		if (r.which == 0) {
			struct arg_h2_rapid_reset a = {};
			a.valid_threshold = (char)r.valid;
			a.threshold = r.arg;
			ret = qmod_rapid_reset(&e.ctx, &a);
			after = e.h2.rapid_reset;
		} else if (r.which == 1) {
			struct arg_h2_rapid_reset_limit a = {};
			a.valid_number = (char)r.valid;
			a.number = (QCL_INT)r.arg;
			ret = (double)qmod_rapid_reset_limit(&e.ctx, &a);
			after = (double)e.h2.rapid_reset_limit;
		} else {
			struct arg_h2_rapid_reset_period a = {};
			a.valid_duration = (char)r.valid;
			a.duration = r.arg;
			ret = qmod_rapid_reset_period(&e.ctx, &a);
			after = e.h2.rapid_reset_period;
		}
		EXPECT_EQ(r.ret, ret) << r.what;
		if (isnan(r.after))
			EXPECT_TRUE(isnan(after)) << r.what;
		else
			EXPECT_EQ(r.after, after) << r.what;
		EXPECT_EQ(r.budget, e.h2.rst_budget) << r.what;
		EXPECT_EQ(r.last, e.h2.last_rst) << r.what;
	}
}

TEST(QmodH2, http1)
{
	h2_env e;
	struct arg_h2_rapid_reset a = {};
	struct arg_h2_rapid_reset_limit b = {};
	struct arg_h2_rapid_reset_period c = {};

	e.req->transport = &HTTP1_transport;
	a.valid_threshold = 1;
	a.threshold = 3;
	EXPECT_FALSE(qmod_is(&e.ctx));
	EXPECT_EQ(-1, qmod_rapid_reset(&e.ctx, &a));
	EXPECT_EQ(-1, qmod_rapid_reset_limit(&e.ctx, &b));
	EXPECT_EQ(-1, qmod_rapid_reset_period(&e.ctx, &c));
	EXPECT_EQ(-1, qmod_rapid_reset_budget(&e.ctx));
	EXPECT_EQ(1.0, e.h2.rapid_reset);
}

}  // namespace
