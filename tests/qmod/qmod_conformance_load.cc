// The worker's side of conformance: the module opened by the runtime's own
// QPI_Qmod_Init on the CLI thread, as a program's load code calls it, which
// accepts its descriptor and copies its table; then unloaded again.
#include <string.h>

#include <string>
#include <vector>

#include "support/qcl/qcl_env.h"
#include "qmod_conformance.h"

int
qmod_conformance_load(const char *name, const char *lib,
    const struct qmod_data *qd)
{
	static struct qcl prog;
	struct qrt_ctx *ctx;
	struct qmod *hdl = NULL;
	struct qsb *msg;
	std::vector<char> table((size_t)qd->func_len);
	uint64_t before;
	int rc, bad = 0;

	qcl_env_init();
	prog.magic = QCL_MAGIC;
	QTAILQ_INIT(&prog.filters);
	before = qcl_counter(&QSC_main::qmods);

	ctx = QCL_Get_CliCtx(1);
	ctx->qcl = &prog;
	rc = QPI_Qmod_Init(ctx, &hdl, 1, table.data(), qd->func_len, name,
	    lib, qd->file_id, lib);
	msg = QCL_Rel_CliCtx(&ctx);
	if (rc != 0 || hdl == NULL) {
		fprintf(stderr, "FAIL QPI_Qmod_Init refused %s: %s\n", lib,
		    msg != NULL ? QSB_data(msg) : "");
		bad++;
	} else if (memcmp(table.data(), qd->func, table.size())) {
		fprintf(stderr, "FAIL the copied table differs\n");
		bad++;
	} else if (qcl_counter(&QSC_main::qmods) != before + 1) {
		fprintf(stderr, "FAIL the qmods counter did not count it\n");
		bad++;
	}
	if (msg != NULL)
		QSB_destroy(&msg);
	if (hdl != NULL) {
		ctx = QCL_Get_CliCtx(0);
		ctx->qcl = &prog;
		QCL_TaskEnter(&cli_task_privs);
		QPI_Qmod_Unload(ctx, &hdl);
		QCL_TaskLeave(ctx, &cli_task_privs);
		(void)QCL_Rel_CliCtx(&ctx);
		if (qcl_counter(&QSC_main::qmods) != before) {
			fprintf(stderr, "FAIL unloading left it counted\n");
			bad++;
		}
	}
	return (bad);
}
