/*
 * Code: bin/quorland/cache/cache_gzip.cc
 *
 * Gzip streams of the worker: one stream of the gzip layer with its log,
 * identification, bounce buffer and results, as the gzip fetch and
 * delivery processors and the ESI processors use them. */
#ifndef QGZ_H
#define QGZ_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qfp_ctx;
struct qsl_log;
struct qgz;

enum qgzret_e {
	QGZ_ERROR = -1,
	QGZ_OK = 0,		/* progress */
	QGZ_END = 1,		/* the member's end reached */
	QGZ_STUCK = 2		/* no progress possible */
};

/* Flush of a compressing step. */
enum qgz_flag {
	QGZ_NORMAL = 0,
	QGZ_ALIGN = 1,		/* output complete and byte-aligned */
	QGZ_RESET = 2,		/* as QGZ_ALIGN, and no reference back */
	QGZ_FINISH = 3		/* the final block and the trailer */
};

enum qgz_ua_e {
	QUA_UPDATE = 0,
	QUA_END_GZIP = 1,
	QUA_END_GUNZIP = 2
};

/* Accepts a log and an identification text that outlives the stream;
 * returns a compressing stream at gzip_level and gzip_memlevel and counts
 * n_gzip. Failure asserts. */
struct qgz *QGZ_NewGzip(struct qsl_log *qsl, const char *id);

/* Accepts a stream whose input is used up and a window; sets the input. */
void QGZ_Ibuf(struct qgz *vg, const void *ptr, ssize_t len);
/* Accepts a stream; 1 when no input is left. */
int QGZ_IbufEmpty(const struct qgz *vg);
/* Accepts a stream and a window; sets the output. */
void QGZ_Obuf(struct qgz *vg, void *ptr, ssize_t len);
/* Accepts a stream; 1 when the output window is full. */
int QGZ_ObufFull(const struct qgz *vg);

/* Accepts a stream with room for output and where to put the bytes this
 * step produced (null and 0 unless QGZ_OK or QGZ_END); one inflate step. */
enum qgzret_e QGZ_Gunzip(struct qgz *vg, const void **pptr, ssize_t *plen);
/* The same for one deflate step with the flag's flush. */
enum qgzret_e QGZ_Gzip(struct qgz *vg, const void **pptr, ssize_t *plen,
    enum qgz_flag flag);

/* Accepts a fetch chain with its object and worker, a stream and a mode;
 * writes the bit offsets (and, ending, the length) into OA_GZIPBITS when
 * they moved or the stream ends. */
void QGZ_UpdateObj(const struct qfp_ctx *vc, struct qgz *vg,
    enum qgz_ua_e mode);

/* Accepts the address of a stream, which it clears; logs its Gzip record,
 * ends and frees it. QGZ_END when the member was complete, QGZ_OK when it
 * was not, QGZ_STUCK or QGZ_ERROR from the layer's end call. */
enum qgzret_e QGZ_Destroy(struct qgz **vgp);

#ifdef __cplusplus
}
#endif

#endif /* QGZ_H */
