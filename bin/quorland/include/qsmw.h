/*
 * Code: bin/quorland/common/qsmw.cc
 *
 * Shared-memory segment writer: publishes byte ranges of mapped cluster files
 * in one directory per process and announces them in the "_.index" file. */
#ifndef QSMW_H
#define QSMW_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsmw;
struct qsmw_cluster;

/* The index file's name in every segment directory. */
#define QSMW_INDEX_NAME		"_.index"
/* Offset of the first segment inside a named cluster. */
#define QSMW_CLUSTER_HEAD	16

/* Hooks around every public function; no-ops until the worker installs its
 * segment-writer mutex (the manager: its rights on its own directory).
 * Callers holding the counter lock take it first. */
typedef void qsmw_lock_f(void);
extern qsmw_lock_f *qsmw_lock;
extern qsmw_lock_f *qsmw_unlock;

/* Where the writer reports a failure it lives with (an index it had to
 * write whole again, or could not): a line on standard error until the
 * process installs its own. */
typedef void qsmw_complain_f(const char *msg);
extern qsmw_complain_f *qsmw_complain;

/* Accepts a directory descriptor (> 0, owned by the writer from now on), the
 * file mode (> 0) and the index name; starts a fresh index holding only the
 * head line. Returns the writer; every failure asserts. */
struct qsmw *QSMW_New(int dirfd, int mode, const char *idx);

/* Accepts the address of a writer pointer, which it clears; withdraws every
 * segment, removes the index and closes the directory. Cluster mappings and
 * files stay, since their users may still write to them. */
void QSMW_Destroy(struct qsmw **pqsmw);

/* Accepts a writer, a named cluster or null (a file of its own), a category,
 * a payload size and the id as a format with its arguments. Returns the
 * zero-filled segment of the size rounded up to 8; every failure asserts. */
void *QSMW_Allocv(struct qsmw *qsmw, struct qsmw_cluster *qc,
    const char *category, size_t payload, const char *fmt, va_list va);

/* printf-style form of QSMW_Allocv. */
void *QSMW_Allocf(struct qsmw *qsmw, struct qsmw_cluster *qc,
    const char *category, size_t payload, const char *fmt, ...)
    __attribute__((__format__(__printf__, 5, 6)));

/* Accepts a writer and the address of a segment pointer it returned, which it
 * clears; withdraws the segment and drops the cluster with its last segment. */
void QSMW_Free(struct qsmw *qsmw, void **pptr);

/* Accepts a writer, a payload size and a file-name prefix; returns a named
 * cluster of size + 16 bytes rounded up to the page, announced in the index,
 * holding one reference for the caller. */
struct qsmw_cluster *QSMW_NewCluster(struct qsmw *qsmw, size_t size,
    const char *prefix);

/* Accepts a writer and the address of a named cluster pointer, which it
 * clears; drops the caller's reference and the cluster with the last one. */
void QSMW_DestroyCluster(struct qsmw *qsmw, struct qsmw_cluster **pqc);

#ifdef __cplusplus
}
#endif

#endif /* QSMW_H */
