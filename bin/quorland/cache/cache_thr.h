// Worker-internal side of the per-thread state: the process's one alternate
// signal stack, which the fatal-signal set-up maps and THR_Init installs.
#pragma once

#include <signal.h>

// ss_sp stays null until the worker has mapped a signal stack.
extern stack_t altstack;
