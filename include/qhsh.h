/* The object index as the worker's start-up and its threads use it: the
 * hash back-end's installation and the clean-up of a thread's spares. */
#ifndef QHSH_H
#define QHSH_H

#ifdef __cplusplus
extern "C" {
#endif

struct hash_slinger;
struct worker;

/* Accepts the back-end the manager chose (heritage.hash); installs it,
 * starts it and creates the private object head. Once, at start-up. */
void HSH_Init(const struct hash_slinger *slinger);

/* Accepts a worker whose thread is ending; frees the spare object core,
 * object head and back-end node it holds. */
void HSH_Cleanup(const struct worker *wrk);

#ifdef __cplusplus
}
#endif

#endif /* QHSH_H */
