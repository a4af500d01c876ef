// Signal counters: the only work done inside a client's signal handlers.

#include "qsig.h"

volatile sig_atomic_t QSIG_int;
volatile sig_atomic_t QSIG_hup;
volatile sig_atomic_t QSIG_term;
volatile sig_atomic_t QSIG_usr1;

#define QSIG_LIST(X)		\
	X(int, SIGINT)		\
	X(hup, SIGHUP)		\
	X(term, SIGTERM)	\
	X(usr1, SIGUSR1)

#define QSIG_FUNCS(name, signo)						\
void QSIG_Got_##name(int sig)						\
{									\
	(void)sig;							\
	/* sig_atomic_t has no atomic increment; one writer per	*/	\
	/* signal is what the handlers are for. */			\
	QSIG_##name = QSIG_##name + 1;					\
}									\
void QSIG_Arm_##name(void)						\
{									\
	(void)signal(signo, QSIG_Got_##name);				\
}

extern "C" {
QSIG_LIST(QSIG_FUNCS)
}
