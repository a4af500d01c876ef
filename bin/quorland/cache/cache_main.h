// The worker process's entry and its process-wide state: start-up in fixed
// order, the fatal-signal handler, shut-down, the worker's debug commands.
#pragma once

#include <stddef.h>

#include "qlck.h"

struct QCLS;
struct worker;

// The worker's CLI server and the lock held while a command runs.
extern struct QCLS *cache_cls;
extern struct lock cli_mtx;

// Seconds to wait between the end of the CLI connection and shut-down.
extern double shutdown_delay;

// Called once in the forked worker with the sigsegv_handler parameter
// (non-zero: install the fatal-signal handler on an alternate stack) and the
// thread_pool_stack parameter. Starts every subsystem, serves the CLI until
// the manager closes it, shuts down, writes "Child dies" to standard output,
// flushes standard output and error and ends the process with _exit(0):
// static destructors must not run while worker threads live.
[[noreturn]] void child_main(int sigmagic, size_t altstksz);

// The suffix the fatal-signal handler appends for a fault at addr on a
// thread whose request runs on wrk: the stack-overflow hint when addr lies
// within [end - 2 * stacksize, end + stacksize] for end just past wrk,
// else "". wrk may be null.
const char *child_sigsegv_hint(const void *addr, const struct worker *wrk,
    size_t stacksize);
