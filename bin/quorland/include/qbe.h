/*
 * Code: bin/quorland/cache/cache_backend.cc
 *
 * Backends as the worker's start-up prepares them. */
#ifndef QBE_H
#define QBE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up: creates the backends lock. */
void QBE_InitCfg(void);

#ifdef __cplusplus
}
#endif

#endif /* QBE_H */
