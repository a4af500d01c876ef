// Regular expressions of compiled programs: compiled at load, matched and
// substituted under the live match and depth limits.
#include <stddef.h>

#include "qas.h"
#include "qpi.h"
#include "qre.h"
#include "qrt.h"
#include "qsb.h"
#include "qws.h"

#include "cache/cache_par.h"

// Read at every match, so a changed parameter counts at once.
static struct qre_limits
qrt_re_limits(void)
{
	struct qre_limits lim;

	lim.match = PAR(qre_limits.match);
	lim.depth = PAR(qre_limits.depth);
	return (lim);
}

void
QPI_re_init(struct qre **slot, const char *pattern)
{
	qre_t *re;
	int err, off;

	QCHECK_NN(slot);
	QCHECK_NN(pattern);
	// The compiler accepted the pattern.
	re = QRE_compile(pattern, 0, &err, &off,
	    PAR(pcre2_jit_compilation) ? 1 : 0);
	QCHECK_NN(re);
	*slot = re;
}

void
QPI_re_fini(struct qre *re)
{
	if (re != NULL)
		QRE_free(&re);
}

QCL_BOOL
QRT_re_match(const struct qrt_ctx *ctx, QCL_STRING s, QCL_REGEX re)
{
	struct qre_limits lim = qrt_re_limits();
	char buf[128];
	struct qsb qsb[1];
	int i;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(re);
	i = QRE_match(re, s != NULL ? s : "", 0, 0, &lim);
	if (i >= 0)
		return (1);
	if (i == QRE_ERROR_NOMATCH)
		return (0);
	QCHECK_NN(QSB_init(qsb, buf, sizeof buf));
	(void)QRE_error(qsb, i);
	(void)QSB_finish(qsb);
	QRT_fail(ctx, "Regexp matching failed: %s", QSB_data(qsb));
	QSB_fini(qsb);
	return (0);
}

QCL_STRING
QRT_regsub(const struct qrt_ctx *ctx, int all, QCL_STRING str, QCL_REGEX re,
    QCL_STRING sub)
{
	struct qre_limits lim = qrt_re_limits();
	struct qsb qsb[1];
	const char *res;
	uintptr_t snap;
	size_t len;
	int i;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK_NN(re);
	if (str == NULL)
		str = "";
	if (sub == NULL)
		sub = "";
	snap = WS_Snapshot(ctx->ws);
	WS_QSB_new(qsb, ctx->ws);
	i = QRE_sub(re, str, sub, qsb, &lim, all);
	res = WS_QSB_finish(qsb, ctx->ws, &len);
	if (i < QRE_ERROR_NOMATCH)
		QRT_fail(ctx, "regsub: Regexp matching returned %d", i);
	else if (res == NULL)
		QRT_fail(ctx, "regsub: Out of workspace");
	else if (i > 0)
		return (res);
	// Nothing replaced: the workspace goes back to where it was.
	WS_Reset(ctx->ws, snap);
	return (str);
}
