/* Backend connection pools as the worker's start-up and the backend layer
 * use them. */
#ifndef QCP_H
#define QCP_H

#ifdef __cplusplus
extern "C" {
#endif

struct pfd;
struct worker;

/* Start-up: creates the connection-pool lock. */
void QCP_Init(void);

/* Accepts a worker and the address of a used connection handle, which it
 * clears; parks the connection in the current pool's waiter for reuse, or
 * closes it when the waiter refuses it. */
void QCP_Recycle(struct worker *wrk, struct pfd **pfdp);

#ifdef __cplusplus
}
#endif

#endif /* QCP_H */
