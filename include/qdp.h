/*
 * Code: bin/quorland/cache/cache_deliver_proc.cc
 *
 * Delivery-processor chains: a response body pushed from the object
 * through transforming processors to the transport's writer. */
#ifndef QDP_H
#define QDP_H

#include <stdint.h>
#include <sys/types.h>

#include "qqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct boc;
struct objcore;
struct qdp_ctx;
struct qrt_ctx;
struct qsb;
struct qsl_log;
struct req;
struct worker;
struct ws;

enum qdp_action {
	QDP_NULL = 0,
	QDP_FLUSH = 1,
	QDP_END = 2
};

typedef int qdp_init_f(const struct qrt_ctx *ctx, struct qdp_ctx *qdc,
    void **priv, struct objcore *oc);
typedef int qdp_bytes_f(struct qdp_ctx *qdc, enum qdp_action act,
    void **priv, const void *ptr, ssize_t len);
typedef int qdp_fini_f(struct qdp_ctx *qdc, void **priv);

/* The constant description of one processor kind. */
struct qdp {
	const char		*name;
	qdp_init_f		*init;
	qdp_bytes_f		*bytes;
	qdp_fini_f		*fini;
	const void		*priv1;
};

/* One processor in one chain, on the workspace it was pushed with. */
struct qdp_entry {
	uint32_t		magic;
#define QDP_ENTRY_MAGIC		0x353eb781
	enum qdp_action		end;
	const struct qdp	*qdp;
	void			*priv;
	QTAILQ_ENTRY(qdp_entry)	list;
	uint64_t		calls;
	uint64_t		bytes_in;
};

QTAILQ_HEAD(qdp_entry_s, qdp_entry);

/* One chain; the first pushed entry gets the bytes first. retval only
 * ever moves to a lower non-zero value. */
struct qdp_ctx {
	uint32_t		magic;
#define QDP_CTX_MAGIC		0xee501df7
	int			retval;
	uint64_t		bytes_done;
	struct qdp_entry_s	qdp;
	struct qdp_entry	*nxt;
	struct worker		*wrk;
	struct qsl_log		*qsl;
	struct req		*req;
};

/* Accepts a chain's memory, the delivering worker, the log to write to and
 * the request (or null while a stored object is walked); starts it empty. */
void QDP_Init(struct qdp_ctx *qdc, struct worker *wrk, struct qsl_log *qsl,
    struct req *req);

/* Accepts a chain; it must be empty (closed or never used). */
void QDP_Fini(const struct qdp_ctx *qdc);

/* Accepts a runtime context, a chain, the workspace for the entry, a
 * description and the processor's private pointer; returns the chain's
 * result if already non-zero, -1 when the workspace is exhausted, a
 * negative init result, else 0 (also when the processor declined). */
int QDP_Push(const struct qrt_ctx *ctx, struct qdp_ctx *qdc, struct ws *ws,
    const struct qdp *qdp, void *priv);

/* Accepts a chain, an action and bytes (none only with QDP_FLUSH or
 * QDP_END); hands them to the next processor. Returns the chain's result:
 * 0, or the lowest non-zero result any processor gave. */
int QDP_bytes(struct qdp_ctx *qdc, enum qdp_action act, const void *ptr,
    ssize_t len);

/* Accepts a chain and an object; pushes the stored body through it, the
 * last piece marked as end. Returns 0 when all went through (or a
 * processor had enough), non-zero on failure. */
int QDP_DeliverObj(struct qdp_ctx *qdc, struct objcore *oc);

/* Accepts a chain, an object or null and its busy state or null; finishes
 * every processor (one QdpAcct record each), hands the object to
 * HSH_Cancel and returns the bytes that entered the last processor. The
 * caller's busy-state reference stays the caller's to drop. */
uint64_t QDP_Close(struct qdp_ctx *qdc, struct objcore *oc, struct boc *boc);

/* Accepts a panic buffer and a chain; prints the chain into the panic
 * text. */
void QDP_Panic(struct qsb *qsb, const struct qdp_ctx *qdc);

#ifdef __cplusplus
}
#endif

#endif /* QDP_H */
