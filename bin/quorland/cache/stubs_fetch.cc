// Stand-in for backends; replaced by the backend layer.
// Nothing is ever fetched: there are no backends to ask.
#include <stdarg.h>
#include <stddef.h>
#include <string.h>

#include "qas.h"
#include "qhttp.h"
#include "qobj.h"
#include "qws.h"
#include "qbo.h"
#include "qdi.h"
#include "qdp.h"
#include "qfp.h"
#include "qsl.h"
#include "qwrk.h"

#include "cache/cache_qcl.h"

/* Backends of compiled programs: a director of a stand-in kind that nothing
 * can fetch through, deleted by its program's DISCARD as a backend is. */
static void
stub_backend_event(QCL_BACKEND d, enum qcl_event_e ev)
{
	if (ev == QCL_EVENT_DISCARD)
		QRT_DelDirector(&d);
}

static const struct qdi_methods stub_backend_methods[1] = {{
	QDI_METHODS_MAGIC, "backend", NULL, NULL, NULL, NULL, NULL, NULL,
	stub_backend_event, NULL, NULL, NULL, NULL
}};

QCL_BACKEND
QRT_new_backend(const struct qrt_ctx *ctx, const struct qrt_backend *def,
    QCL_BACKEND via)
{
	(void)via;
	QCHECK_OBJ_NN(def, QRT_BACKEND_MAGIC);
	QCHECK_OBJ_NN(def->endpoint, QRT_ENDPOINT_MAGIC);
	return (QRT_AddDirector(ctx, stub_backend_methods, NULL, "%s",
	    def->qcl_name));
}
