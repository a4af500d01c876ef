/* Loaded configuration programs as the worker uses them: start-up, CLI
 * housekeeping, references, task scopes, contexts and panic printing. */
#ifndef QCL_H
#define QCL_H

#ifdef __cplusplus
extern "C" {
#endif

struct qcl;
struct qrt_ctx;
struct qrt_privs;
struct qsb;
struct req;

/* Start-up: needs workspace_client non-zero; sets up the CLI thread's
 * workspace, registers the configuration commands, creates the lock and
 * the CLI log buffer. */
void QCL_Init(void);

/* Start-up: registers the built-in fetch and delivery filters; a failed
 * registration is fatal. */
void QCL_QRT_Init(void);

/* CLI thread, before every command: cools, discards and unloads programs
 * as they become ready for it. */
void QCL_Poll(void);

/* Accepts the address of a configuration pointer; clears it and drops one
 * busy reference (which must exist). */
void QCL_Rel(struct qcl **qclp);

/* Accepts an empty task-private tree; starts its task scope. */
void QCL_TaskEnter(struct qrt_privs *privs);

/* Accepts a context with its magic set and the rest cleared, and a
 * request; fills the context from the request. */
void QCL_Req2Ctx(struct qrt_ctx *ctx, struct req *req);

/* Accepts a panic buffer, a label ("qcl", "qcl0") and a configuration or
 * null; prints the configuration under the label. */
void QCL_Panic(struct qsb *qsb, const char *label, const struct qcl *qcl);

/* Accepts one method bit; returns its upper-case name, or null for any
 * value that is not exactly one method bit. */
const char *QCL_Method_Name(unsigned method);

#ifdef __cplusplus
}
#endif

#endif /* QCL_H */
