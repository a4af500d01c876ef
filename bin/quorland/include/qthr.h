/*
 * Code: bin/quorland/cache/cache_thr.cc
 *
 * Per-thread state of the worker: the thread's name, worker, request and
 * backend fetch, the shared error-checking mutex attribute and the keys. */
#ifndef QTHR_H
#define QTHR_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

struct req;
struct rerazad;
struct worker;

/* Error-checking; every mutex the worker creates after start-up uses it. */
extern pthread_mutexattr_t mtxattr_errorcheck;

/* The six thread-specific keys, created in this order by THR_InitKeys. */
extern pthread_key_t req_key;
extern pthread_key_t bo_key;
extern pthread_key_t wrk_key;
extern pthread_key_t witness_key;	/* destructor frees the witness text */
extern pthread_key_t name_key;
extern pthread_key_t panic_key;

/* Called once at worker start-up, before any other thread exists: sets up
 * mtxattr_errorcheck and creates the keys. Every failure asserts. */
void THR_InitKeys(void);

/* Accepts the request the calling thread works on, or null. */
void THR_SetRequest(const struct req *req);
/* Returns the calling thread's request, or null. */
struct req *THR_GetRequest(void);

/* Accepts the backend fetch context the calling thread works on, or null. */
void THR_SetRerazad(const struct rerazad *bo);
/* Returns the calling thread's backend fetch context, or null. */
struct rerazad *THR_GetRerazad(void);

/* Accepts the calling thread's worker, or null. */
void THR_SetWorker(const struct worker *wrk);
/* Returns the calling thread's worker, or null. */
struct worker *THR_GetWorker(void);

/* Accepts a name that outlives the thread (a literal or a long-lived
 * record's field); also gives it to the system thread (which refuses names
 * over 15 bytes; that result is ignored). */
void THR_SetName(const char *name);
/* Returns the calling thread's name, or null when it has none. */
const char *THR_GetName(void);

/* First call of every thread the worker starts: once the process has its
 * alternate signal stack, gives the thread one of its own of the same size
 * (freed when the thread ends).  Failures assert. */
void THR_Init(void);

#ifdef __cplusplus
}
#endif

#endif /* QTHR_H */
