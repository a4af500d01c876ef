// The purge module in-process: outside qcl_hit and qcl_miss both purges
// fail the call with the runtime's message and purge nothing.
#include <gtest/gtest.h>

#include "qmod_env.h"

extern "C" {
#include "qmod_purge_if.h"
}

namespace {

TEST(Purge, RefusedOutsideHitAndMiss)
{
	static const unsigned methods[] = {
		QCL_MET_RECV, QCL_MET_DELIVER, QCL_MET_PASS,
	};

	for (unsigned m : methods) {
		SCOPED_TRACE(m);
		qmod_env e;
		e.ctx.method = m;
		EXPECT_EQ(0, qmod_hard(&e.ctx));
		EXPECT_EQ("purge can only happen in qcl_hit{} or qcl_miss{}",
		    e.failure());
		EXPECT_EQ(0, qmod_soft(&e.ctx, 0, 10, -1));
		EXPECT_EQ("purge can only happen in qcl_hit{} or qcl_miss{}",
		    e.failure());
	}
}

}  // namespace
