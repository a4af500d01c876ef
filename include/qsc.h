/*
 * Code: bin/quorland/common/qsc*.cc
 *
 * Counter segments: the shared "Stat"/"StatDoc" layout other programs read,
 * the counter blocks of the eight built-in sets and the functions making them. */
#ifndef QSC_H
#define QSC_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "qsc-t.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsmw_cluster;
struct qsc_seg;

/* Counter lock hooks around QRT_QSC_Alloc/Destroy; no-ops until the worker
 * installs its counter mutex. Taken before the segment writer's lock. */
typedef void qsc_lock_f(void);
extern qsc_lock_f *qsc_lock;
extern qsc_lock_f *qsc_unlock;

/* The worker's main block and the manager's block, once created. */
extern struct QSC_main *QSC_C_main;
extern struct QSC_mgt *QSC_C_mgt;

/* Accepts a named cluster or null, the address for the handle or null, the
 * set's NAME constant, the block size, the set's JSON text (a static object:
 * its address is the doc_id) and its size with the NUL, and the ident format
 * (copied literally: pass "%s" with an ident) and its arguments. Returns the
 * zeroed, visible block; every failure asserts. */
void *QRT_QSC_Alloc(struct qsmw_cluster *qc, struct qsc_seg **psg,
    const char *nm, size_t size, const char *json, size_t json_size,
    const char *fmt, va_list va);

/* Accepts the same NAME pointer the block was made with and its handle;
 * removes the block and, with its last user, the description. */
void QRT_QSC_Destroy(const char *nm, struct qsc_seg *sg);

/* Accepts a handle of a ready block; hides it from readers (ready 2). */
void QRT_QSC_Hide(struct qsc_seg *sg);

/* Accepts a handle of a ready block; shows it to readers again (ready 1). */
void QRT_QSC_Reveal(struct qsc_seg *sg);

/* Accepts a block size; returns the bytes its segment takes. */
size_t QRT_QSC_Overhead(size_t size);

/* Generated per set (a module declares its own set the same way): New
 * returns the typed block (ident format as for QRT_QSC_Alloc; no format
 * attribute, since the empty ident "" is the usual one); Destroy takes the
 * handle's address and clears it. */
#define QSC_DECLARE_SET(set)						\
struct QSC_##set *QSC_##set##_New(struct qsmw_cluster *qc,		\
    struct qsc_seg **psg, const char *fmt, ...);			\
void QSC_##set##_Destroy(struct qsc_seg **psg)

QSC_DECLARE_SET(main);
QSC_DECLARE_SET(mgt);
QSC_DECLARE_SET(mempool);
QSC_DECLARE_SET(sma);
QSC_DECLARE_SET(smu);
QSC_DECLARE_SET(smf);
QSC_DECLARE_SET(qbe);
QSC_DECLARE_SET(lck);

/* Adds every counter of the per-thread block into the main block. */
void QSC_main_Summ_wrk(struct QSC_main *dst, const struct QSC_main_wrk *src);
/* Adds the second per-thread block into the first. */
void QSC_main_Summ_wrk_wrk(struct QSC_main_wrk *dst,
    const struct QSC_main_wrk *src);
/* Adds the per-pool block's counters into the main block. */
void QSC_main_Summ_pool(struct QSC_main *dst, const struct QSC_main_pool *src);

#ifdef __cplusplus
}
#endif

#endif /* QSC_H */
