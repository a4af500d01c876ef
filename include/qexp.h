/* Object expiry as the worker's start-up and shut-down drive it. */
#ifndef QEXP_H
#define QEXP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up: creates the expiry state and starts the "cache-exp" thread. */
void EXP_Init(void);

/* Stops the expiry thread and joins it; a failed join is fatal. */
void EXP_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* QEXP_H */
