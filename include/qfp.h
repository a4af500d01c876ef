/*
 * Code: bin/quorland/cache/cache_fetch_proc.cc
 *
 * Fetch-processor chains: the body of a backend response or a client
 * request pulled through stacked processors, the transport's reader at the
 * bottom. */
#ifndef QFP_H
#define QFP_H

#include <stdint.h>
#include <sys/types.h>

#include "qqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct http;
struct objcore;
struct qfp_ctx;
struct qfp_entry;
struct qrt_ctx;
struct worker;

enum qfp_status {
	QFP_ERROR = -1,
	QFP_OK = 0,
	QFP_END = 1,
	QFP_NULL = 2
};

typedef enum qfp_status qfp_init_f(const struct qrt_ctx *ctx,
    struct qfp_ctx *qc, struct qfp_entry *qfe);
typedef enum qfp_status qfp_pull_f(struct qfp_ctx *qc, struct qfp_entry *qfe,
    void *ptr, ssize_t *len);
typedef void qfp_fini_f(struct qfp_ctx *qc, struct qfp_entry *qfe);

/* The constant description of one processor kind. */
struct qfp {
	const char		*name;
	qfp_init_f		*init;
	qfp_pull_f		*pull;
	qfp_fini_f		*fini;
	const void		*priv1;
};

/* One processor in one chain, on the message's workspace. */
struct qfp_entry {
	uint32_t		magic;
#define QFP_ENTRY_MAGIC		0xbe32a027
	enum qfp_status		closed;
	const struct qfp	*qfp;
	void			*priv1;
	ssize_t			priv2;
	QTAILQ_ENTRY(qfp_entry)	list;
	uint64_t		calls;
	uint64_t		bytes_out;
};

QTAILQ_HEAD(qfp_entry_s, qfp_entry);

/* One chain; the last pushed entry is at the head of the list. */
struct qfp_ctx {
	uint32_t		magic;
#define QFP_CTX_MAGIC		0x61d9d3e5
	int			failed;
	struct http		*req;
	struct http		*resp;
	struct worker		*wrk;
	struct objcore		*oc;
	struct qfp_entry_s	qfp;
	struct qfp_entry	*qfp_nxt;
	uint32_t		obj_flags;
	/* The first error's text, cut to fit, for whoever consumed the body
	 * and reports on its own log why it broke off. */
	char			error[64];
};

/* Start-up: registers "debug.fragfetch". */
void QFP_Init(void);

/* Accepts a chain's memory and the worker that runs it; makes it empty:
 * no messages, no object, no entries, not failed. */
void QFP_Setup(struct qfp_ctx *qc, struct worker *wrk);

/* Accepts a runtime context and a chain with its resp set; opens every
 * processor from the bottom up. Returns 0, or -1 after closing the chain
 * when one failed to open. */
int QFP_Open(const struct qrt_ctx *ctx, struct qfp_ctx *qc);

/* Accepts a chain, a buffer and its length, which it sets to the bytes
 * delivered; pulls from the next processor down. Returns QFP_OK, QFP_END
 * or QFP_ERROR. */
enum qfp_status QFP_Suck(struct qfp_ctx *qc, void *ptr, ssize_t *len);

/* Accepts a chain; finishes every processor top down (one QfpAcct record
 * each) and returns the bytes the bottom one delivered. */
uint64_t QFP_Close(struct qfp_ctx *qc);

/* Accepts a chain whose object is set, the size wanted (0: the storage's
 * default) and where to store the space; QFP_OK with both set, else the
 * chain's error with *sz 0 and *ptr null. */
enum qfp_status QFP_GetStorage(struct qfp_ctx *qc, ssize_t *sz,
    uint8_t **ptr);

/* Accepts a chain, the bytes written into the space last obtained and the
 * status of the pull that filled it (QFP_END: the last extension); commits
 * them to the object. */
void QFP_Extend(const struct qfp_ctx *qc, ssize_t sz, enum qfp_status st);

/* Accepts a chain and a description; inserts the processor at the head and
 * returns its entry with priv1 and priv2 empty, or null when the workspace
 * is exhausted. */
struct qfp_entry *QFP_Push(struct qfp_ctx *qc, const struct qfp *qfp);

/* Accepts a chain and a printf format with its arguments; unless the chain
 * already failed, logs the text as FetchError and keeps it in error; marks
 * the chain failed and returns QFP_ERROR. */
enum qfp_status QFP_Error(struct qfp_ctx *qc, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif /* QFP_H */
