// Test hooks of the response-step stand-in in stubs_resp.cc.
#ifndef STUBS_RESP_H
#define STUBS_RESP_H

extern unsigned STUB_resp_deliver_calls;
extern unsigned STUB_resp_synth_calls;
// What Resp_Setup_Deliver returns.
extern int STUB_resp_deliver_result;

#endif /* STUBS_RESP_H */
