// Stand-in for HTTP/2 sessions and the response encoder; replaced by HTTP/2.
// The hand-overs act as HTTP/1 does with HTTP/2 switched off, so the
// connection stays with it, and the transport's sessions are parked as
// HTTP/1 ones.
#include <stdint.h>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qh2.h"
#include "qreq.h"
#include "qses.h"
#include "qsl.h"
#include "qwrk.h"

#include "http1/http1.h"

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

/*--------------------------------------------------------------------
 * The transport: nothing hands a connection to it yet, and what would is
 * parked as HTTP/1.
 */

static void
h2_standin_new_session(struct worker *wrk, void *arg)
{
	struct req *req;
	struct sess *sp;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCAST_OBJ_NN(req, (struct req *)arg, REQ_MAGIC);
	QCAST_OBJ_NN(sp, req->sp, SESS_MAGIC);
	Req_Release(req);
	SES_Wait(sp, &HTTP1_transport);
}

struct transport HTTP2_transport = {
	.magic =		TRANSPORT_MAGIC,
	.number =		0,
	.proto_ident =		NULL,
	.name =			"HTTP/2",
	.new_session =		h2_standin_new_session,
	.unwait =		NULL,
	.req_fail =		NULL,
	.req_body =		NULL,
	.deliver =		NULL,
	.sess_panic =		NULL,
	.req_panic =		NULL,
	.reembark =		NULL,
	.poll =			NULL,
	.minimal_response =	NULL,
	.list =			{},
};

// The response encoder's index: nothing encodes yet.
void
Q2D_Init(void)
{
}
