// Stand-in for the backend request's rollback; replaced by the backend fetch state machine.
// It records the calls.
#include "qas.h"
#include "qbo.h"
#include "qrt.h"

#include "cache/stubs_bereq.h"

unsigned STUB_bereq_rollback_calls;

void
Bereq_Rollback(const struct qrt_ctx *ctx)
{
	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_OBJ_NN(ctx->bo, RERAZAD_MAGIC);
	STUB_bereq_rollback_calls++;
}
