// qutil's subcommand registry: every qutil_*.cc file adds its commands with
// QUTIL_COMMAND at static initialisation.
#pragma once

struct qutil_cmd {
	const char *name;
	const char *usage;	// arguments, shown by "qutil -h"
	int (*func)(int argc, char **argv);	// argv[0] is the subcommand
};

int qutil_register(const qutil_cmd &cmd);

#define QUTIL_CAT2(a, b) a##b
#define QUTIL_CAT(a, b) QUTIL_CAT2(a, b)
#define QUTIL_COMMAND(name, usage, func) \
	static const int QUTIL_CAT(qutil_reg_, __LINE__) = qutil_register({name, usage, func})
