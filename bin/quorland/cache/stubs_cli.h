// Test hook of the worker CLI: hands the command tables that CLI_AddFuncs
// kept (no worker CLI server made in this process) to a test's server.
#ifndef STUB_CLI_H
#define STUB_CLI_H

struct QCLS;
struct cli_proto;

// Keeps p (once, however often it comes) and adds it to the attached
// server, if any. CLI_AddFuncs calls it while the worker has no server.
void STUB_CLI_Keep(struct cli_proto *p);

// Adds every table kept so far to cs at level 0; tables registered later go
// there as well. Null stops that (the tables stay linked in the old server
// until it is destroyed). A table is linked into one server at a time.
void STUB_CLI_Attach(struct QCLS *cs);

// Number of distinct tables kept.
unsigned STUB_CLI_Tables(void);

#endif // STUB_CLI_H
