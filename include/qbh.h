/*
 * Code: lib/libquorlan/qbh.cc
 *
 * Binary heap of element pointers ordered by the caller's test; every
 * element learns its position, so owners remove or re-sort it directly. */
#ifndef QBH_H
#define QBH_H

#ifdef __cplusplus
extern "C" {
#endif

struct qbh;

/* Non-zero when a belongs above b. */
typedef int qbh_cmp_t(void *priv, const void *a, const void *b);
/* Tells an element its new position; QBH_NOIDX when it left the heap. */
typedef void qbh_update_t(void *priv, void *a, unsigned u);

#define QBH_NOIDX	0

/* A new empty heap with both callbacks; null when the record cannot be
 * allocated. */
struct qbh *QBH_new(void *priv, qbh_cmp_t *cmp, qbh_update_t *update);

/* Frees an empty heap and clears the caller's pointer. */
void QBH_destroy(struct qbh **bhp);

/* Adds a non-null element. */
void QBH_insert(struct qbh *bh, void *p);

/* The root element, or null when the heap is empty. */
void *QBH_root(const struct qbh *bh);

/* Removes the element at position idx (1 <= idx < next). */
void QBH_delete(struct qbh *bh, unsigned idx);

/* Restores the order after the element at idx changed its key. */
void QBH_reorder(struct qbh *bh, unsigned idx);

/* Inspection for tests: the position rules (no children: both 0xffffffff),
 * and the number of slots in allocated rows. */
void QBH__child(const struct qbh *bh, unsigned u, unsigned *a, unsigned *b);
unsigned QBH__parent(const struct qbh *bh, unsigned u);
unsigned QBH__length(const struct qbh *bh);

#ifdef __cplusplus
}
#endif

#endif /* QBH_H */
