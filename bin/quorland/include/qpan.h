/*
 * Code: bin/quorland/cache/cache_panic.cc
 *
 * Panic reports: the hook that writes a failing worker's state into the
 * manager's panic segment, and the dump heads every structure dump uses. */
#ifndef QPAN_H_INCLUDED
#define QPAN_H_INCLUDED

#include <stdint.h>

#include "qas.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;
struct http;
struct http_conn;
struct objcore;
struct req;
struct rerazad;
struct sess;
struct worker;

/* Prints the name from fmt and its arguments and opens the dump of ptr,
 * whose first 32 bits must be magic (named smagic).  block: a newline after
 * the head and the indentation raised by 2; track: a structure printed
 * before is not printed again.  Returns 0 when the caller is to print the
 * fields and close the block (indentation -2, "},\n"); -1 for a null
 * pointer, -2 for one already dumped, -3 for a wrong magic: then the caller
 * prints nothing more for it. */
int PAN__DumpStruct(struct qsb *qsb, int block, int track, const void *ptr,
    const char *smagic, unsigned magic, const char *fmt, ...)
    __attribute__((__format__(__printf__, 7, 8)));

/* Closes a block PAN__DumpStruct opened (or any "{\n" block raised by 2):
 * indentation -2 and "},\n". */
void PAN_CloseStruct(struct qsb *qsb);

/* The dumps other modules write into a report, one slot each.  Each module
 * registers its dumper at its start-up (PAN_AddDumper), as it registers its
 * CLI commands, so the reporter calls none of them by name.  The slots
 * without an object (from PAN_DUMP_QMODS on) close the report in the order
 * of this list, whatever the order they were registered in. */
enum pan_dump {
	PAN_DUMP_WS,		/* ptr: struct ws */
	PAN_DUMP_DIRECTOR,	/* ptr: struct director; label */
	PAN_DUMP_QDP,		/* ptr: struct qdp_ctx */
	PAN_DUMP_QCL,		/* ptr: struct qcl; label */
	PAN_DUMP_QPI,		/* ptr: struct wrk_qpi; aux: struct qcl */
	PAN_DUMP_PRIVS,		/* ptr: struct qrt_privs */
	PAN_DUMP_QMODS,		/* the loaded modules */
	PAN_DUMP_POOLS,		/* the thread pools */
	PAN_DUMP__MAX
};

/* Writes one structure (ptr, with aux and label where its slot above names
 * them) into qsb. */
typedef void pan_dumper_f(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label);

/* Sets the dumper of one slot; setting it again replaces it (start-up code
 * may run more than once in a test process).  A slot never set is left out
 * of the report.  Called before anything can fail, during start-up. */
void PAN_AddDumper(enum pan_dump what, pan_dumper_f *func);

/* Registrations of modules whose dumpers are needed before, or without,
 * their start-up: the workspaces (cache_ws_common.cc) and delivery chains
 * (cache_deliver_proc.cc), registered by the worker's start-up right after
 * PAN_Init, and the configuration runtime (cache_qcl.cc, also part of
 * QCL_Init). */
void WS_PanInit(void);
void QDP_PanInit(void);
void QCL_PanInit(void);

/* Worker start-up, once, after CLI_Init and with heritage.panic_str and
 * heritage.panic_str_len set: makes the panic lock, installs pan_ic as
 * QAS_Fail_Func, sets the panic buffer up over heritage.panic_str (left
 * holding an empty text) and registers "debug.panic.worker".  Failures
 * assert. */
void PAN_Init(void);

/* The assertion hook: writes the report of a failure (function, file,
 * line, condition text, kind) into the panic buffer and aborts.  Never
 * returns. */
void pan_ic(const char *func, const char *file, int line, const char *cond,
    enum qas_e kind) __attribute__((__noreturn__));

/* Dumpers: each writes one structure (or " = NULL", the repeat mark or the
 * magic mismatch) into qsb.  pan_http and pan_objcore take the label that
 * goes into the head's brackets. */
void pan_req(struct qsb *qsb, const struct req *req);
void pan_busyobj(struct qsb *qsb, const struct rerazad *bo);
void pan_sess(struct qsb *qsb, const struct sess *sp);
void pan_wrk(struct qsb *qsb, const struct worker *wrk);
void pan_http(struct qsb *qsb, const char *label, const struct http *h);
void pan_htc(struct qsb *qsb, const struct http_conn *htc);
void pan_objcore(struct qsb *qsb, const char *typ, const struct objcore *oc);

#ifdef __cplusplus
}
#endif

#endif /* QPAN_H_INCLUDED */
