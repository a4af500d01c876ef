// Fuzz target for filter lists: any bytes as a list over the built-in and
// a few more registered names, stacked onto a fetch chain whose entries go
// on a small workspace.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "qas.h"
#include "qcl.h"
#include "qfp.h"
#include "qhttp.h"
#include "qrt.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_filter.h"

namespace {

alignas(8) char wsmem[1024];
alignas(8) uint64_t blk[512];
enum qfp_status
f_pull(struct qfp_ctx *qc, struct qfp_entry *qfe, void *ptr, ssize_t *len)
{
	(void)qc;
	(void)qfe;
	(void)ptr;
	(void)len;
	return (QFP_ERROR);
}

const struct qfp f_a = { "a", NULL, f_pull, NULL, NULL };
const struct qfp f_long = { "a_rather_long_filter_name", NULL, f_pull, NULL,
    NULL };

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool once;
	struct worker wrk;
	struct qfp_ctx qfc;
	struct ws ws[1];
	struct http *hp;

	if (!once) {
		once = true;
		QCL_QRT_Init();
		QCHECK(QRT_AddFilter(NULL, &f_a, NULL) == NULL);
		QCHECK(QRT_AddFilter(NULL, &f_long, NULL) == NULL);
	}
	std::string list(reinterpret_cast<const char *>(data), size);

	WS_Init(ws, "bo", wsmem, sizeof wsmem);
	QCHECK(HTTP_estimate(8) <= sizeof blk);
	hp = HTTP_create(blk, 8, HTTP_estimate(8));
	HTTP_Setup(hp, ws, NULL, SLT_BerespMethod);
	memset(&wrk, 0, sizeof wrk);
	wrk.magic = WORKER_MAGIC;
	memset(&qfc, 0, sizeof qfc);
	qfc.magic = QFP_CTX_MAGIC;
	qfc.wrk = &wrk;
	qfc.resp = hp;
	QTAILQ_INIT(&qfc.qfp);
	int r = QCL_StackQFP(&qfc, NULL, list.c_str());
	QCHECK(r == 0 || r == -1);
	QCHECK((r == -1) == (qfc.failed != 0));
	return (0);
}
