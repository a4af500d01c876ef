// Test hook of the backend-request rollback stand-in in stubs_bereq.cc.
#ifndef STUBS_BEREQ_H
#define STUBS_BEREQ_H

extern unsigned STUB_bereq_rollback_calls;

#endif /* STUBS_BEREQ_H */
