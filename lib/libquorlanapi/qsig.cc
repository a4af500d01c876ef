// Signal counters: the only work done inside a client's signal handlers.

#include <string.h>

#include "qsig.h"

volatile sig_atomic_t QSIG_int;
volatile sig_atomic_t QSIG_hup;
volatile sig_atomic_t QSIG_term;
volatile sig_atomic_t QSIG_usr1;

// The stops (SIGINT, SIGTERM) interrupt a blocked call, a write to a pipe
// nobody reads among them, so that the program sees them at once; the
// others let the call go on, as a rotation (SIGHUP) must not cost output.
#define QSIG_LIST(X)			\
	X(int, SIGINT, 0)		\
	X(hup, SIGHUP, SA_RESTART)	\
	X(term, SIGTERM, 0)		\
	X(usr1, SIGUSR1, SA_RESTART)

#define QSIG_FUNCS(name, signo, flags)					\
void QSIG_Got_##name(int sig)						\
{									\
	(void)sig;							\
	/* sig_atomic_t has no atomic increment; one writer per	*/	\
	/* signal is what the handlers are for. */			\
	QSIG_##name = QSIG_##name + 1;					\
}									\
void QSIG_Arm_##name(void)						\
{									\
	struct sigaction sa;						\
									\
	memset(&sa, 0, sizeof sa);					\
	sa.sa_handler = QSIG_Got_##name;				\
	(void)sigemptyset(&sa.sa_mask);					\
	sa.sa_flags = (flags);						\
	(void)sigaction(signo, &sa, NULL);				\
}

extern "C" {
QSIG_LIST(QSIG_FUNCS)
}
