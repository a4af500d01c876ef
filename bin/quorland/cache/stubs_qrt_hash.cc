/* Stand-in for hash_data() of the hash method; the request actions replace it.
 * It fails the call, so a program's hash method leaves with fail. */
#include "qrt.h"

void
QRT_hashdata(const struct qrt_ctx *ctx, QCL_STRANDS s)
{
	(void)s;
	QRT_fail(ctx, "hash_data(): not available yet");
}
