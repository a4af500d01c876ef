/*
 * Code: bin/quorland/cache/cache_{ws,ws_common}.cc
 *
 * Workspaces: per-transaction scratch memory carved from a block that the
 * owner hands in and drops as a whole; one interface, arena or heap emulator. */
#ifndef QWS_H_INCLUDED
#define QWS_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qas.h"
#include "qws-t.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qsb;

/* Sets ws up over len bytes of space (8-aligned; the arena needs at least 9
 * bytes, the emulator 32) with an id of 1 to 3 characters. */
void WS_Init(struct ws *ws, const char *id, void *space, unsigned len);
/* Checks the invariants; a violation ends in the assertion reporter. */
void WS_Assert(const struct ws *ws);

/* Copies the id without the overflow mark into buf[4]. */
void WS_Id(const struct ws *ws, void *buf);
/* Marks the workspace overflowed; the mark stays until WS_Rollback. */
void WS_MarkOverflow(struct ws *ws);
/* Non-zero once the workspace has overflowed. */
int WS_Overflowed(const struct ws *ws);

/* bytes (> 0) rounded up to 8 in the arena; null and the overflow mark when
 * they do not fit.  No reservation may be open. */
void *WS_Alloc(struct ws *ws, unsigned bytes);
/* A copy of len bytes of str (-1: the text with its NUL); null and the
 * overflow mark when it does not fit. */
void *WS_Copy(struct ws *ws, const void *str, int len);
/* Formatted text kept on the workspace; null and the overflow mark when the
 * text and its NUL do not fit. */
char *WS_Printf(struct ws *ws, const char *fmt, ...)
    __attribute__((__format__(__printf__, 2, 3)));

/* A position for WS_Reset/WS_Rollback: the overflow mark when overflowed. */
uintptr_t WS_Snapshot(struct ws *ws);
/* Returns to a snapshot; the overflow mark of the workspace is kept. */
void WS_Reset(struct ws *ws, uintptr_t mark);
/* Clears the overflow mark and returns to a snapshot (0: the start). */
void WS_Rollback(struct ws *ws, uintptr_t mark);

/* Reserves all free space; returns its size (0 when full). */
unsigned WS_ReserveAll(struct ws *ws);
/* Reserves exactly bytes (> 0) and returns it, or 0 and the overflow mark
 * without reserving when they do not fit. */
unsigned WS_ReserveSize(struct ws *ws, unsigned bytes);
/* Ends the reservation keeping its first bytes (rounded up to 8 in the
 * arena); 0 keeps nothing. */
void WS_Release(struct ws *ws, unsigned bytes);
/* Ends the reservation keeping everything before ptr. */
void WS_ReleaseP(struct ws *ws, const char *ptr);
/* Offset of the open reservation from the start of the workspace. */
unsigned WS_ReservationOffset(const struct ws *ws);

/* Non-zero when [ptr, ptr + len) is allocated (len < 0: the text with its
 * NUL); ptr must not point into free space. */
int WS_Allocated(const struct ws *ws, const void *ptr, ssize_t len);
/* The allocated memory at off from the start, len bytes of which must be
 * allocated. */
void *WS_AtOffset(const struct ws *ws, unsigned off, unsigned len);

/* Readies the workspace for the next request: the "req" workspace is rolled
 * back and [b, e) moved to the start of a reservation of all free space;
 * other workspaces only reserve (b and e null).  Returns the bytes moved. */
unsigned WS_ReqPipeline(struct ws *ws, const void *b, const void *e);

/* Starts a string buffer over all free space (a 2-byte dummy when there is
 * none or the workspace has overflowed).  Keeps the reservation open. */
void WS_QSB_new(struct qsb *qsb, struct ws *ws);
/* Ends it: the text kept on the workspace with its length in *szp, or null
 * (and *szp 0) with the workspace marked overflowed. */
char *WS_QSB_finish(struct qsb *qsb, struct ws *ws, size_t *szp);

/* Copies up to len bytes from off past the point where ('s', 'f' or 'r')
 * into buf and pads the rest; returns the bytes copied, or 0 with errno
 * EINVAL (bad where), EAGAIN (no such point) or EFAULT (off past the end). */
size_t WS_Dump(const struct ws *ws, char where, size_t off, void *buf,
    size_t len);
/* Writes the workspace into a panic report. */
void WS_Panic(struct qsb *qsb, const struct ws *ws);

/* Start of the open reservation. */
static inline void *
WS_Reservation(const struct ws *ws)
{
	QCHECK_NN(ws->r);
	QCHECK_NN(ws->f);
	return (ws->f);
}

/* Non-zero while a reservation is open. */
static inline int
WS_IsReserved(const struct ws *ws)
{
	return (ws->r != NULL);
}

#ifdef __cplusplus
}
#endif

#endif /* QWS_H_INCLUDED */
