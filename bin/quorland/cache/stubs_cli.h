// Test hook of the worker-CLI stand-in: hands the command tables kept by
// CLI_AddFuncs to a CLI server that a test or harness owns.
#ifndef STUBS_CLI_H
#define STUBS_CLI_H

struct QCLS;

// Adds every table kept so far to cs at level 0; tables registered later go
// there as well. Null stops that (the tables stay linked in the old server
// until it is destroyed). A table is linked into one server at a time.
void STUBS_CLI_Attach(struct QCLS *cs);

// Number of distinct tables kept.
unsigned STUBS_CLI_Tables(void);

#endif // STUBS_CLI_H
