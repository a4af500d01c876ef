/* The debug module's helpers shared by its files. */
#ifndef QMOD_DEBUG_H
#define QMOD_DEBUG_H

#include "qsl.h"

#include "qmod_debug_if.h"

/* A record into the log buffer, or straight into the shared log with no
 * transaction when there is none (qcl_init, qcl_fini). */
void mylog(struct qsl_log *qsl, enum QSL_tag_e tag, const char *fmt, ...)
    __attribute__((__format__(__printf__, 3, 4)));

/* The "DEBUG" counter set. */
struct qsc_seg;
struct qsmw_cluster;
struct QSC_debug {
	uint64_t	count;
};
struct QSC_debug *QSC_debug_New(struct qsmw_cluster *qc,
    struct qsc_seg **psg, const char *fmt, ...);
void QSC_debug_Destroy(struct qsc_seg **psg);

/* The description of the set, its size with the NUL. */
extern const char QSC_debug_json[];
extern const size_t QSC_debug_json_size;

#endif /* QMOD_DEBUG_H */
