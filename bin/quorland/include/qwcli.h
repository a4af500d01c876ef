/*
 * Code: bin/quorland/cache/cache_cli.cc
 *
 * The worker's CLI as its subsystems see it: registering command tables
 * during start-up, and the check that code runs on the CLI thread. */
#ifndef QWCLI_H
#define QWCLI_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cli_proto;

/* The worker's main thread, on which every CLI command runs. */
extern pthread_t cli_thread;

/* Creates the worker's CLI server from the manager's (heritage.cls), with
 * its hooks, reply limit and built-in commands; records the calling thread
 * as cli_thread. Once, at start-up; failures assert. */
void CLI_Init(void);

/* Accepts a command table ended by a row without descriptor, which must
 * outlive the worker; adds it to the worker's CLI at authentication level
 * 0, replacing inherited commands of the same name. Start-up only: after
 * CLI_Run has begun it asserts. Before CLI_Init (programs that run parts of
 * the worker without its CLI) the table is kept for a test's server. */
void CLI_AddFuncs(struct cli_proto *p);

/* Sets the work every command begins with, under the CLI lock, before the
 * command runs (the configurations' housekeeping); a later call replaces
 * it. Start-up only, as CLI_AddFuncs. */
void CLI_SetPoll(void (*func)(void));

struct QCLS;

/* Adds every table CLI_AddFuncs kept so far to cs at level 0; tables
 * registered later go there as well. Null stops that (the tables stay
 * linked in the old server until it is destroyed). A table is linked into
 * one server at a time. */
void CLI_AttachKept(struct QCLS *cs);

/* Number of distinct tables kept. */
unsigned CLI_KeptTables(void);

/* Greets the manager with 200 "Ready" on heritage.cli_fd and serves that
 * connection until it ends; returns then. */
void CLI_Run(void);

/* Returns non-zero when the calling thread is cli_thread. */
static inline int
IS_CLI(void)
{
	return (pthread_equal(pthread_self(), cli_thread));
}

#ifdef __cplusplus
}
#endif

#endif /* QWCLI_H */
