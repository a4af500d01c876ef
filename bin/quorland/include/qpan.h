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
