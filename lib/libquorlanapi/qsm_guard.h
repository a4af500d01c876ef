// Mappings of files that another user may shrink under the reader.
#ifndef QSM_GUARD_H
#define QSM_GUARD_H

#include <stddef.h>

struct qsm_guard;

/* Watches the mapping [b, b + len) from now until qsm_guard_del: a load
 * from a page the file no longer holds finds zeros instead of raising
 * SIGBUS, and the mapping is marked shrunk.  Call it after mmap; the first
 * call installs a SIGBUS handler that passes faults elsewhere on to the
 * handler before it.  Never null. */
struct qsm_guard *qsm_guard_add(void *b, size_t len);

/* Stops watching; call it before munmap.  Clears *pg; null is nothing. */
void qsm_guard_del(struct qsm_guard **pg);

/* Nonzero once the file shrank under the mapping: what it read since may be
 * zeros in place of the file's bytes. */
int qsm_guard_shrunk(const struct qsm_guard *g);

#endif
