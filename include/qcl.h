/*
 * Code: bin/quorland/cache/cache_{qcl,qcl_dir,qcl_ref,qrt_callin,qrt_filter,qrt_priv}.cc
 *
 * Loaded configuration programs as the worker uses them: start-up, CLI
 * housekeeping, references, task scopes, contexts, method call-ins and
 * panic printing. */
#ifndef QCL_H
#define QCL_H

#ifdef __cplusplus
extern "C" {
#endif

struct cli;
struct director;
struct qcl;
struct qrt_ctx;
struct qrt_privs;
struct qrt_backend_probe;
struct qsb;
struct req;
struct rerazad;
struct worker;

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

/* Accepts the path of a compiled program; 0 when it would load (it is
 * closed again), else -1 after printing why on standard error. */
int QCL_TestLoad(const char *fn);

/* Accepts a program that is not cold and holds a busy reference; adds
 * another. */
void QCL_Ref(struct qcl *qcl);
/* Accepts the address of a busy reference (or of null) and a program,
 * label or null (the active one); moves the reference there, following a
 * label to its program. */
void QCL_Update(struct qcl **qclp, struct qcl *qcl);
/* Accepts the address of a busy reference (or of null); points it at the
 * active program, waiting while none is active. */
void QCL_Refresh(struct qcl **qclp);
/* Accepts a worker and the address of its task's busy reference; keeps it
 * in the worker's cache when it is the active program, else drops it. */
void QCL_Recache(struct worker *wrk, struct qcl **qclp);

/* Accepts the address of a configuration pointer; clears it and drops one
 * busy reference (which must exist). */
void QCL_Rel(struct qcl **qclp);

/* Accepts an empty task-private tree; starts its task scope. */
void QCL_TaskEnter(struct qrt_privs *privs);

/* Accepts a context and a task-private tree; runs the cleanups of its
 * slots and empties it. */
void QCL_TaskLeave(const struct qrt_ctx *ctx, struct qrt_privs *privs);

/* Accepts a program; its loaded name. */
const char *QCL_Name(const struct qcl *qcl);
/* Accepts a program; the director its default-director variable holds. */
const struct director *QCL_DefaultDirector(const struct qcl *qcl);
/* Accepts a program; its default probe, or null. */
const struct qrt_backend_probe *QCL_DefaultProbe(const struct qcl *qcl);

/* Called with the CLI, a director and the caller's pointer; a negative
 * result stops the walk. */
typedef int qcl_iterdir_f(struct cli *cli, struct director *d, void *priv);
/* CLI thread: accepts a CLI, a pattern ("name", "*" or null for the active
 * program's directors, "prog.name" for every program's), a function and
 * its pointer; calls it for every director that matches, under the
 * programs' lock. Returns the negative result that stopped it, else the
 * count of directors found plus the results. */
int QCL_IterDirector(struct cli *cli, const char *pat, qcl_iterdir_f *func,
    void *priv);

/* Accepts a context with its magic set and the rest cleared, and a
 * request; fills the context from the request. */
void QCL_Req2Ctx(struct qrt_ctx *ctx, struct req *req);

/* Accepts a context with its magic set and the rest cleared, and a fetch
 * with its worker; fills the context from the fetch. */
void QCL_Bo2Ctx(struct qrt_ctx *ctx, struct rerazad *bo);

/* Accepts a panic buffer, a label ("qcl", "qcl0") and a configuration or
 * null; prints the configuration under the label. */
void QCL_Panic(struct qsb *qsb, const char *label, const struct qcl *qcl);

/* Accepts one method bit; returns its upper-case name, or null for any
 * value that is not exactly one method bit. */
const char *QCL_Method_Name(unsigned method);

/* Accepts a return code; returns its lower-case name, or null for 0 and
 * for codes above 15. */
const char *QCL_Return_Name(unsigned code);

/* The call-ins, one per method: each accepts the program, the worker, the
 * request and the fetch (either may be null as the method needs) and the
 * method's own argument; runs the method and leaves its handling, one of
 * the method's allowed returns, in the worker's call state. */
void QCL_recv_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_pipe_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_pass_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_hash_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_purge_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_miss_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_hit_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_deliver_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_synth_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_backend_fetch_method(struct qcl *qcl, struct worker *wrk,
    struct req *req, struct rerazad *bo, void *specific);
void QCL_backend_response_method(struct qcl *qcl, struct worker *wrk,
    struct req *req, struct rerazad *bo, void *specific);
void QCL_backend_error_method(struct qcl *qcl, struct worker *wrk,
    struct req *req, struct rerazad *bo, void *specific);
void QCL_init_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);
void QCL_fini_method(struct qcl *qcl, struct worker *wrk, struct req *req,
    struct rerazad *bo, void *specific);

#ifdef __cplusplus
}
#endif

#endif /* QCL_H */
