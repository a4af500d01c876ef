/* Cached objects as the rest of the worker sees them: the object core, the
 * busy-object state of an object being fetched, attributes and flags. */
#ifndef QOBJ_H
#define QOBJ_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include "qobj-t.h"

#include "qlck.h"
#include "qqueue.h"
#include "qtim.h"

#ifdef __cplusplus
extern "C" {
#endif

struct objcore;
struct worker;

/*--------------------------------------------------------------------
 * Functions.
 */

/* Worker start-up, before the pools: empties the event subscriber list and
 * creates its lock; failures assert. */
void ObjInit(void);

/* Accepts a worker, a core, an attribute and where to store its length (or
 * null); returns the attribute's bytes, valid while the caller holds the
 * core, or null when the object has no such attribute. */
const void *ObjGetAttr(struct worker *wrk, struct objcore *oc,
    enum obj_attr attr, ssize_t *len);

/* Accepts a worker, a core, an attribute and where to store its value;
 * returns 0 when the attribute exists and was decoded, non-zero otherwise. */
int ObjGetDouble(struct worker *wrk, struct objcore *oc, enum obj_attr attr,
    double *d);

/* Accepts a worker, a core, the callback's argument, the callback and the
 * final flag (the storage may free what was delivered); returns the
 * callback's first non-zero result, else the storage's. */
int ObjIterate(struct worker *wrk, struct objcore *oc, void *priv,
    objiterate_f *func, int final);

#ifdef __cplusplus
}
#endif

#endif /* QOBJ_H */
