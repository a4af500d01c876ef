/*
 * Code: lib/libquorlanapi/qsm.cc
 *
 * Segment reader: finds a running instance's shared-memory segments by its
 * working directory, follows both indexes and maps segments read-only. */
#ifndef QSM_H
#define QSM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qsm;

/*
 * A caller's handle on one segment, usually on its stack.  priv: the
 * reader's serial at the last resolution (high half) and the entry's
 * serial (low half); priv2: the entry.  b and e bound the payload while it
 * is mapped through this handle.
 */
struct qsm_fantom {
	uint64_t	priv;
	uintptr_t	priv2;
	void		*b;
	void		*e;
	const char	*category;
	const char	*ident;		/* may be null */
};

#define QSM_PRIV_LOW(p)		((uint32_t)((p) & 0xffffffffU))
#define QSM_PRIV_HIGH(p)	((uint32_t)((p) >> 32))

/* Validity tokens: QSM_StillValid returns the address of one. */
struct qsm_valid {
	const char	*name;
};
extern const struct qsm_valid QSM_valid[1];
extern const struct qsm_valid QSM_invalid[1];

/* Status bits of QSM_Status; a changed bit comes only with its restarted. */
#define QSM_S_MGT_RUNNING	0x2U
#define QSM_S_MGT_CHANGED	0x4U
#define QSM_S_MGT_RESTARTED	0x8U
#define QSM_S_WRK_RUNNING	0x200U
#define QSM_S_WRK_CHANGED	0x400U
#define QSM_S_WRK_RESTARTED	0x800U

/* A new reader (patience 5 s); aborts when memory is exhausted. */
struct qsm *QSM_New(void);

/* Option 'n' (instance name) or 't' (attach patience in seconds, or
 * "off"); a null argument does nothing.  1, or -1 with the error text. */
int QSM_Arg(struct qsm *vd, char opt, const char *arg);

/* Waits until the manager publishes its segments, writing a dot a second
 * to progress_fd (-1: none).  Once per reader.  0, or -1 with the text. */
int QSM_Attach(struct qsm *vd, int progress_fd);

/* Re-checks the working directory and re-reads the indexes; status bits. */
unsigned QSM_Status(struct qsm *vd);

/* Iteration over every segment: the manager's first, then the worker's. */
void QSM__iter0(const struct qsm *vd, struct qsm_fantom *vf);
/* 1 with the next segment in *vf, 0 at the end, -1 on a lost handle. */
int QSM__itern(struct qsm *vd, struct qsm_fantom *vf);

#define QSM_FOREACH(vf, vd)						\
	for (QSM__iter0((vd), (vf)); QSM__itern((vd), (vf)) > 0;)

/* First segment of the category (and ident, unless null): 1, or 0 with
 * the handle zeroed. */
int QSM_Get(struct qsm *vd, struct qsm_fantom *vf, const char *category,
    const char *ident);

/* Maps the segment read-only and sets vf->b and vf->e; 0 or -1. */
int QSM_Map(struct qsm *vd, struct qsm_fantom *vf);

/* Drops the mapping handed out through vf (which must be mapped); 0 or -1. */
int QSM_Unmap(struct qsm *vd, struct qsm_fantom *vf);

/* QSM_valid while the segment is listed, else QSM_invalid. */
const struct qsm_valid *QSM_StillValid(struct qsm *vd,
    struct qsm_fantom *vf);

/* A malloc'ed copy of the first matching segment's payload, followed by a
 * NUL byte (not counted in the payload), or null. */
void *QSM_Dup(struct qsm *vd, const char *category, const char *ident);

/* As QSM_Dup, for a text that steers the caller (where to connect, what
 * to read with its rights): taken only when the segment's file, its
 * directory and that directory's index belong to root or to the caller's
 * effective user and neither group nor others may write them.  1 with
 * the NUL-terminated copy in *pp, 0 when there is no such segment, -1
 * with the error text (the reason) when there is one not taken. */
int QSM_DupTrusted(struct qsm *vd, const char *category, const char *ident,
    char **pp);

/* Why the last QSM_Status did not read an index (a link, a FIFO, no file
 * an instance writes: the reader's own words, naming it), or null. */
const char *QSM_Refused(const struct qsm *vd);

/* The last error text, or "No QSM error". */
const char *QSM_Error(const struct qsm *vd);

/* Forgets the error text. */
void QSM_ResetError(struct qsm *vd);

/* Unmaps and frees everything; clears *pvd. */
void QSM_Destroy(struct qsm **pvd);

#ifdef __cplusplus
}
#endif

#endif /* QSM_H */
