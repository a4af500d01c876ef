/*
 * Code: lib/libquorlanapi/qsig.cc
 *
 * Signal counters of the client programs: handlers only count, and the
 * programs poll the counters from their main loops. */
#ifndef QSIG_H
#define QSIG_H

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Zero at start; each handler adds one.  Never reset: compare with the
 * value last acted upon to see a new signal. */
extern volatile sig_atomic_t QSIG_int;
extern volatile sig_atomic_t QSIG_hup;
extern volatile sig_atomic_t QSIG_term;
extern volatile sig_atomic_t QSIG_usr1;

/* Signal handlers: each adds one to its counter. */
void QSIG_Got_int(int sig);
void QSIG_Got_hup(int sig);
void QSIG_Got_term(int sig);
void QSIG_Got_usr1(int sig);

/* Install the matching handler for SIGINT, SIGHUP, SIGTERM or SIGUSR1. */
void QSIG_Arm_int(void);
void QSIG_Arm_hup(void);
void QSIG_Arm_term(void);
void QSIG_Arm_usr1(void);

#ifdef __cplusplus
}
#endif

#endif /* QSIG_H */
