// Stand-in for the client response steps; replaced by the response builders of request processing.
// It records the calls and answers what a test set.
#include "qas.h"
#include "qreq.h"

#include "cache/stubs_resp.h"

unsigned STUB_resp_deliver_calls;
unsigned STUB_resp_synth_calls;
int STUB_resp_deliver_result;

int
Resp_Setup_Deliver(struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	STUB_resp_deliver_calls++;
	return (STUB_resp_deliver_result);
}

void
Resp_Setup_Synth(struct req *req)
{
	QCHECK_OBJ_NN(req, REQ_MAGIC);
	STUB_resp_synth_calls++;
}
