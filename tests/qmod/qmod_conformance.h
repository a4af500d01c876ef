// The parts of the conformance program that need the runtime linked in.
#ifndef QMOD_CONFORMANCE_H
#define QMOD_CONFORMANCE_H

struct qmod_data;

// Loads the module with the runtime's QPI_Qmod_Init and unloads it; the
// number of failures, each written to standard error.
int qmod_conformance_load(const char *name, const char *lib,
    const struct qmod_data *qd);

#endif
