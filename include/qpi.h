/*
 * Code: bin/quorland/cache/cache_{qcl_ref,qrt_acl,qrt_qmod,qrt_qpi,qrt_re}.cc
 *
 * The private interface that only compiled programs call: the worker's call
 * state, trace records, subroutine bookkeeping, assertions and the panic
 * dump of the call state. Generated programs embed this text.
 *
 * Rules for generated code:
 * - A method sets its handling once, with one of the returns the method
 *   allows (QRT_handling), and then returns.
 * - After every call that can fail, the code tests ctx->qpi->handling and
 *   leaves the method or subroutine when it is set.
 * - A subroutine called with QSUB_CHECK writes its result, computed with
 *   QPI_Call_Check, and does nothing else; otherwise it brackets its body
 *   with QPI_Call_Begin and QPI_Call_End.
 * - QCL_conf is the only data symbol a program exports.
 */
#ifndef QPI_H
#define QPI_H

#include <stddef.h>
#include <stdint.h>

#include "qrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One row of a program's source-reference table. */
struct qpi_ref {
	uint32_t		magic;
#define QPI_REF_MAGIC		0xd955f567
	uint32_t		source;
	uint32_t		offset;
	uint32_t		line;
	uint32_t		pos;
	const char		*token;
};

#if defined(__x86_64__)
QRT__LAYOUT(qpi_ref_size, sizeof(struct qpi_ref) == 32);
#endif

/* Size in bytes of the call state a worker thread reserves for
 * QPI_wrk_init. */
extern const size_t qpi_wrk_len;

/* Accepts a worker and len (>= qpi_wrk_len) bytes at space; clears them,
 * sets the magic and makes them the worker's qpi. */
void QPI_wrk_init(struct worker *wrk, void *space, size_t len);

/* Accepts a context and a row of the program's reference table; writes a
 * QCL_trace record for it. */
void QPI_trace(const struct qrt_ctx *ctx, unsigned u);

/* Accepts a context at the end of the fini code: an ok handling becomes 0,
 * a failure stays. */
void QPI_qcl_fini(const struct qrt_ctx *ctx);

/* Accepts a context and the name of a loaded program or label; returns it
 * with one more reference from programs that name it. */
QCL_QCL QPI_qcl_get(const struct qrt_ctx *ctx, const char *name);
/* Accepts a context and a program from QPI_qcl_get, or null (nothing
 * happens); drops that reference. */
void QPI_qcl_rel(const struct qrt_ctx *ctx, QCL_QCL qcl);
/* Accepts a context of a client request and a program or label; switches
 * the request to it, unless the request restarted or switched before. */
void QPI_qcl_select(const struct qrt_ctx *ctx, QCL_QCL qcl);

/* The assertion reporter of compiled code; does not return. */
void QPI_Fail(const char *func, const char *file, int line, const char *cond)
    QRT__NORETURN;

/* Accepts a context with a subroutine bitmap, the program's descriptor, the
 * methods a subroutine may be called from and its number; says whether it
 * may be called now. */
enum qcl_func_fail_e QPI_Call_Check(const struct qrt_ctx *ctx,
    const struct QCL_conf *conf, unsigned methods, unsigned n);
/* Accepts a context with a subroutine bitmap and a subroutine number below
 * its capacity; marks the subroutine active. */
void QPI_Call_Begin(const struct qrt_ctx *ctx, unsigned n);
/* Accepts a context with a subroutine bitmap and a number; marks it
 * inactive. */
void QPI_Call_End(const struct qrt_ctx *ctx, unsigned n);

/* The search over a compiled ACL table (see struct qrt_acl): the result
 * byte of the matching row, or 0. texts (one per row) or null; final is
 * logged when no row matches and texts are given. */
QCL_BOOL QPI_acl_table(const struct qrt_ctx *ctx, QCL_IP ip, unsigned n,
    unsigned m, const uint8_t *tbl, const char * const *texts,
    const char *final);
/* Writes a QCL_acl record. */
void QPI_acl_log(const struct qrt_ctx *ctx, const char *msg);

/* Load time: compiles a pattern the compiler accepted into *slot. */
void QPI_re_init(struct qre **slot, const char *pattern);
/* Discard time: frees it (null allowed). */
void QPI_re_fini(struct qre *re);

struct qmod;

/* LOAD, CLI thread: opens the module file fn (once for all programs),
 * checks its descriptor against the name, file id and ABI and copies its
 * function table of len bytes to ptr; *hdl gets the module. 0, or 1 after
 * writing why into the context's message buffer. */
int QPI_Qmod_Init(const struct qrt_ctx *ctx, struct qmod **hdl, unsigned nbr,
    void *ptr, int len, const char *nm, const char *path,
    const char *file_id, const char *fn);
/* DISCARD, CLI thread: lets go of the module in *hdl and clears it; an
 * empty slot (an import that never completed) is left alone. Generated
 * code undoes only the LOAD steps that completed, latest first, and runs a
 * fini method only where its init ran. */
void QPI_Qmod_Unload(const struct qrt_ctx *ctx, struct qmod **hdl);

/* Accepts a panic buffer, a worker's call state and the program it runs
 * in (or null); prints the call state into the panic text. */
void QPI_Panic(struct qsb *qsb, const struct wrk_qpi *qpi,
    const struct qcl *qcl);

#ifdef __cplusplus
}
#endif

#endif /* QPI_H */
