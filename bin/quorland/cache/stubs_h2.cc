// Stand-ins for the HTTP/2 hand-overs until HTTP/2 sessions land: they act
// as HTTP/1 does with HTTP/2 switched off, so the connection stays with it.
#include <stdint.h>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qh2.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"

#include "http1/cache_http1.h"

// The preface: closed with nothing written, then cleaned up as HTTP/1 does.
void
H2_PU_Sess(struct worker *wrk, struct sess *sp, struct req *req)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	SES_Close(sp, SC_REQ_HTTP20);
	http1_setstate(sp, H1CLEANUP);
	wrk->task.func = http1_req;
	wrk->task.priv = req;
}

// The upgrade: the request goes on as HTTP/1 from where the session loop
// would have taken it.
void
H2_OU_Sess(struct worker *wrk, struct sess *sp, struct req *req)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(sp, SESS_MAGIC);
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	QCHECK(req->err_code == H2_OU_MARKER);
	req->err_code = 0;
	QSLb(req->qsl, SLT_Debug, "H2 upgrade attempt");
	QCHECK(req->req_step == R_STP_TRANSPORT);
	QCL_TaskEnter(req->privs);
	QCL_TaskEnter(req->top->privs);
	http1_setstate(sp, H1PROC);
	wrk->task.func = http1_req;
	wrk->task.priv = req;
}
