/* The debug module: a fixture for tests of the module interface. This file
 * holds its logging, its event function with the "DEBUG" counter set, and
 * the module-level slot functions; the objects are in the other files. */
#include <stdarg.h>
#include <stddef.h>

#include "qas.h"

#include "qmod_debug.h"

void
mylog(struct qsl_log *qsl, enum QSL_tag_e tag, const char *fmt, ...)
{
	static const qxid_t noxid = { 0 };
	va_list ap;

	va_start(ap, fmt);
	if (qsl != NULL)
		QSLbv(qsl, tag, fmt, ap);
	else
		QSLv(tag, noxid, fmt, ap);
	va_end(ap);
}

/* Programs importing the module share one counter set: made at the first
 * LOAD, gone with the last DISCARD. Events come from the CLI thread one at
 * a time. */
static unsigned debug_loads;
static struct qsc_seg *debug_qsc_seg;
static struct QSC_debug *debug_qsc;

int
xyzzy_event(const struct qrt_ctx *ctx, struct qmod_priv *priv,
    enum qcl_event_e ev)
{
	QRT_CHECK_CTX(ctx);
	QCHECK(priv != NULL);
	switch (ev) {
	case QCL_EVENT_LOAD:
		if (debug_loads++ == 0) {
			debug_qsc = QSC_debug_New(NULL, &debug_qsc_seg, "");
			QCHECK(debug_qsc != NULL);
		}
		break;
	case QCL_EVENT_DISCARD:
		QCHECK(debug_loads > 0);
		if (--debug_loads == 0) {
			QSC_debug_Destroy(&debug_qsc_seg);
			debug_qsc = NULL;
		}
		break;
	default:
		break;
	}
	return (0);
}

/* A call slot lives for one call: it must be empty each time. */
void
xyzzy_test_priv_call(const struct qrt_ctx *ctx, struct qmod_priv *priv)
{
	static const char mark[] = "test_priv_call";

	QRT_CHECK_CTX(ctx);
	QCHECK(priv != NULL);
	if (priv->priv == NULL) {
		priv->priv = (void *)(uintptr_t)mark;
		priv->methods = NULL;
	} else {
		QCHECK(priv->priv == mark);
	}
}

/* The program's slot keeps what the first call stored. */
void
xyzzy_test_priv_qcl(const struct qrt_ctx *ctx, struct qmod_priv *priv)
{
	static const char mark[] = "test_priv_qcl";

	QRT_CHECK_CTX(ctx);
	QCHECK(priv != NULL);
	if (priv->priv == NULL)
		priv->priv = (void *)(uintptr_t)mark;
	QCHECK(priv->priv == mark);
}
