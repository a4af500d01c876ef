// Worker-internal side of the per-thread state: the process's one alternate
// signal stack, which the fatal-signal set-up maps and THR_Init installs.
#pragma once

#include <signal.h>

// ss_sp stays null until the worker has mapped a signal stack.
extern stack_t altstack;

// The calling thread's stack as it was when the thread named itself. The
// panic report prints it, and asking the C library then would allocate.
struct thr_stack {
	int	valid;
	int	guard_valid;
	size_t	guard;
	void	*addr;
	size_t	size;
};

const struct thr_stack *THR_GetStack(void);
// Notes the calling thread's stack now, if not yet noted.
void THR_NoteStack(void);
