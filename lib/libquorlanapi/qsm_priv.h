// What the library's readers learn of a segment beyond its payload: where
// it lies, and whether its file still holds what the index promised.
#ifndef QSM_PRIV_H
#define QSM_PRIV_H

struct qsm;
struct qsm_fantom;
struct qsm_guard;

/* The guard of the mapping holding a mapped segment (its cluster's for a
 * member), or null when it is not mapped or the handle is dead. */
const struct qsm_guard *qsm_seg_guard(struct qsm *vd, struct qsm_fantom *vf);

/* The segment file's path for messages, on the heap; "(gone)" for a dead
 * handle. */
char *qsm_seg_path(struct qsm *vd, struct qsm_fantom *vf);

/* Nonzero when the last mapping of the segment failed because its file
 * holds fewer bytes than its index line lists: the instance never leaves
 * it so, someone shrank it. */
int qsm_seg_short(struct qsm *vd, struct qsm_fantom *vf);

#endif
