// Stand-in for directors, backends, connection pools and probes; replaced by the backend layer.
// Nothing is ever fetched: there are no directors to ask.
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

void
QDI_Init(void)
{
}

void
QDI_Panic(const struct director *d, struct qsb *qsb, const char *nm)
{
	(void)d;
	(void)qsb;
	(void)nm;
}

const struct qdi_ahealth QDI_AH_DELETED[1] = {{ "deleted", 0 }};
const struct qdi_ahealth QDI_AH_AUTO[1] = {{ "auto", -1 }};
const struct qdi_ahealth QDI_AH_SICK[1] = {{ "sick", 0 }};
const struct qdi_ahealth QDI_AH_HEALTHY[1] = {{ "healthy", 1 }};

void
QDI_Event(const struct director *d, enum qcl_event_e ev)
{
	const struct qdi_methods *m;

	QCHECK_OBJ_NN(d, DIRECTOR_MAGIC);
	QCHECK_NN(d->qdir);
	m = d->qdir->methods;
	QCHECK_OBJ_NN(m, QDI_METHODS_MAGIC);
	if (m->event != NULL)
		m->event(d, ev);
}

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
