// Workspace arena: a bump allocator inside the owner's block, rounded to 8
// bytes, with a canary behind the usable end. The default implementation.
#ifndef QUORLAN_WS_EMU

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "qpan.h"
#include "qsb.h"
#include "cache/cache_ws_priv.h"

// Hands out memory from one caller-supplied block by moving a few pointers. The used part runs
// from s to f, the free part from f to e, and r is set only while a reservation is open. An
// allocation moves f up at once; a reservation lends out the space above f, and the release
// decides how much of it stays. Space comes back only by resetting f to an earlier snapshot. A
// request that does not fit gets null or 0 and marks the workspace as overflowed, which lasts
// until a rollback.
void
WS_Assert(const struct ws *ws)
{
	QCHECK_NN(ws);
	// Plain differences: the record comes before the checks, so the
	// pointers may be out of order here.
	WS_DEBUG("WS(%s, %p) = {%p %zu %zu %zu}", ws->id, (const void *)ws,
	    (void *)ws->s, (size_t)(ws->f - ws->s),
	    ws->r == NULL ? (size_t)0 : (size_t)(ws->r - ws->f),
	    (size_t)(ws->e - ws->s));
	QCHECK_OBJ(ws, WS_MAGIC);
	QCHECK_NN(ws->s);
	QCHECK(WS_PAOK(ws->s));
	QCHECK_NN(ws->e);
	QCHECK(WS_PAOK(ws->e));
	QCHECK(ws->s < ws->e);
	QCHECK(ws->f >= ws->s);
	QCHECK(ws->f <= ws->e);
	QCHECK(WS_PAOK(ws->f));
	// Unlike f, r need not be 8-byte aligned: WS_ReserveSize puts it exactly the requested number
	// of bytes above f.
	if (ws->r) {
		QCHECK(ws->r >= ws->f);
		QCHECK(ws->r <= ws->e);
	}
	QCHECK(*ws->e == WS_REDZONE_END);
}

void
WS_Init(struct ws *ws, const char *id, void *space, unsigned len)
{
	QCHECK_NN(ws);
	QCHECK_NN(id);
	WS_DEBUG("WS_Init(%s, %p, %p, %u)", id, (void *)ws, space, len);
	QCHECK_NN(space);
	QCHECK(WS_PAOK(space));
	// A zero length would wrap the usable size to nearly 4 GiB.
	QCHECK(len > 0);
	memset(ws, 0, sizeof *ws);
	ws->magic = WS_MAGIC;
	ws->s = ws->f = (char *)space;
	// Subtracting 1 before rounding down keeps at least one byte behind e for the canary: 100
	// gives 96 usable bytes and 4 of canary, 64 gives 56 and 8. A len of 1 to 8 gives 0, and the
	// closing WS_Assert then fails on s < e.
	unsigned u = (len - 1) & ~7U;
	ws->e = ws->s + u;
	memset(ws->e, WS_REDZONE_END, len - u);
	// Bit 0x20 of the first id character, set in lower-case letters, doubles as the overflow flag:
	// cleared means overflowed. An id that starts without it would look overflowed from birth.
	QCHECK(id[0] & 0x20);
	QCHECK(strlen(id) + 1 <= sizeof ws->id);
	strcpy(ws->id, id);
	WS_Assert(ws);
}

// The unlogged allocation under WS_Alloc and WS_Copy.
static void *
ws_alloc(struct ws *ws, size_t bytes, size_t *rounded)
{
	// 64-bit rounding: a u32 near 4 GiB must not round to 0 and "fit".
	*rounded = WS_RUP8(bytes);
	// A failed request leaves f alone, so a smaller one may still succeed later, but the overflow
	// mark stays. With 16 bytes free, 17 rounds to 24 and fails.
	if (*rounded > pdiff(ws->f, ws->e)) {
		WS_MarkOverflow(ws);
		return (NULL);
	}
	char *p = ws->f;
	ws->f += *rounded;
	return (p);
}

void *
WS_Alloc(struct ws *ws, unsigned bytes)
{
	size_t rounded;

	WS_Assert(ws);
	QCHECK(bytes > 0);
	QCHECK(ws->r == NULL);
	void *p = ws_alloc(ws, bytes, &rounded);
	WS_DEBUG("WS_Alloc(%s, %p, %u) = %p", ws->id, (void *)ws,
	    (unsigned)rounded, p);
	WS_Assert(ws);
	return (p);
}

void *
WS_Copy(struct ws *ws, const void *str, int len)
{
	size_t rounded;

	WS_Assert(ws);
	QCHECK(ws->r == NULL);
	QCHECK_NN(str);
	size_t l = len == -1 ? strlen((const char *)str) + 1 : (size_t)len;
	// The cast above turns a negative len other than -1 into a huge size; this check stops that,
	// and 0, before the size is used.
	QCHECK(len == -1 || len > 0);
	void *p = ws_alloc(ws, l, &rounded);
	if (p != NULL)
		memcpy(p, str, l);
	WS_DEBUG("WS_Copy(%s, %p, %d) = %p", ws->id, (void *)ws, len, p);
	WS_Assert(ws);
	return (p);
}

uintptr_t
WS_Snapshot(struct ws *ws)
{
	WS_Assert(ws);
	QCHECK(ws->r == NULL);
	if (WS_Overflowed(ws)) {
		WS_DEBUG("WS_Snapshot(%s, %p) = overflowed", ws->id,
		    (void *)ws);
		return (WS_SNAP_OVERFLOWED);
	}
	WS_DEBUG("WS_Snapshot(%s, %p) = %p", ws->id, (void *)ws,
	    (void *)ws->f);
	return ((uintptr_t)ws->f);
}

void
WS_Reset(struct ws *ws, uintptr_t mark)
{
	WS_Assert(ws);
	QCHECK(mark != 0);
	if (mark == WS_SNAP_OVERFLOWED) {
		WS_DEBUG("WS_Reset(%s, %p, overflowed)", ws->id, (void *)ws);
		// Resetting to an overflow snapshot moves nothing and keeps the mark. WS_Rollback clears
		// the mark before it calls here, so it must not be given such a snapshot.
		QCHECK(WS_Overflowed(ws));
		return;
	}
	WS_DEBUG("WS_Reset(%s, %p, %p)", ws->id, (void *)ws, (void *)mark);
	QCHECK(ws->r == NULL);
	QCHECK(mark >= (uintptr_t)ws->s);
	QCHECK(mark <= (uintptr_t)ws->e);
	ws->f = ws->s + (mark - (uintptr_t)ws->s);
	WS_Assert(ws);
}

unsigned
WS_ReserveAll(struct ws *ws)
{
	WS_Assert(ws);
	QCHECK(ws->r == NULL);
	// On a full workspace this returns 0 but still opens an empty reservation, which has to be
	// released. WS_ReserveSize differs: its 0 means that nothing was opened and nothing may be
	// released.
	ws->r = ws->e;
	unsigned b = (unsigned)pdiff(ws->f, ws->r);
	WS_DEBUG("WS_ReserveAll(%s, %p) = %u", ws->id, (void *)ws, b);
	WS_Assert(ws);
	return (b);
}

unsigned
WS_ReserveSize(struct ws *ws, unsigned bytes)
{
	WS_Assert(ws);
	QCHECK(ws->r == NULL);
	QCHECK(bytes > 0);
	unsigned avail = (unsigned)pdiff(ws->f, ws->e);
	if (bytes > avail) {
		WS_MarkOverflow(ws);
		WS_DEBUG("WS_ReserveSize(%s, %p, %u/%u) = %u", ws->id,
		    (void *)ws, bytes, avail, 0U);
		WS_Assert(ws);
		return (0);
	}
	ws->r = ws->f + bytes;
	WS_DEBUG("WS_ReserveSize(%s, %p, %u/%u) = %u", ws->id, (void *)ws,
	    bytes, avail, bytes);
	WS_Assert(ws);
	return (bytes);
}

// Ends the reservation; the caller has checked that bytes lie inside it.
static void
ws_release(struct ws *ws, size_t bytes)
{
	// Rounding can carry f past an unaligned r, but not past e, because f and e are both multiples
	// of 8. Releasing 13 bytes moves f by 16; releasing 0 gives everything back.
	ws->f += WS_RUP8(bytes);
	ws->r = NULL;
}

void
WS_Release(struct ws *ws, unsigned bytes)
{
	WS_Assert(ws);
	QCHECK(bytes <= pdiff(ws->f, ws->e));
	QCHECK(ws->r != NULL);
	QCHECK(bytes <= pdiff(ws->f, ws->r));
	WS_DEBUG("WS_Release(%s, %p, %u)", ws->id, (void *)ws, bytes);
	ws_release(ws, bytes);
	WS_Assert(ws);
}

void
WS_ReleaseP(struct ws *ws, const char *ptr)
{
	WS_Assert(ws);
	QCHECK(ws->r != NULL);
	QCHECK(ptr >= ws->f);
	QCHECK(ptr <= ws->r);
	WS_DEBUG("WS_ReleaseP(%s, %p, %p (%zd))", ws->id, (void *)ws,
	    (const void *)ptr, (ssize_t)(ptr - ws->f));
	ws_release(ws, pdiff(ws->f, ptr));
	WS_Assert(ws);
}

unsigned
WS_ReservationOffset(const struct ws *ws)
{
	QCHECK_NN(ws);
	QCHECK(ws->r != NULL);
	return ((unsigned)pdiff(ws->s, ws->f));
}

int
WS_Allocated(const struct ws *ws, const void *ptr, ssize_t len)
{
	WS_Assert(ws);
	QCHECK_NN(ptr);
	uintptr_t p = (uintptr_t)ptr;
	if (len < 0)
		len = (ssize_t)strlen((const char *)ptr) + 1;
	// A pointer into the free part is a use of memory already given back.
	QCHECK(!(p > (uintptr_t)ws->f && p <= (uintptr_t)ws->e));
	return (p >= (uintptr_t)ws->s && p <= (uintptr_t)ws->f &&
	    (uintptr_t)len <= (uintptr_t)ws->f - p);
}

void *
WS_AtOffset(const struct ws *ws, unsigned off, unsigned len)
{
	WS_Assert(ws);
	QCHECK(off <= pdiff(ws->s, ws->e));
	char *p = ws->s + off;
	QCHECK(WS_Allocated(ws, p, len));
	return (p);
}

unsigned
WS_ReqPipeline(struct ws *ws, const void *b, const void *e)
{
	WS_Assert(ws);
	// The comparison ignores case because an overflow turns "req" into "Req".
	if (strcasecmp(ws->id, "req") == 0)
		WS_Rollback(ws, 0);
	else
		QCHECK(b == NULL);
	unsigned u = WS_ReserveAll(ws);
	if (b == NULL) {
		QCHECK(e == NULL);
		return (0);
	}
	QCHECK_NN(e);
	size_t l = pdiff(b, e);
	QCHECK(l <= u);
	// The carried bytes may lie in the very space just rolled back.
	memmove(ws->f, b, l);
	return ((unsigned)l);
}

size_t
WS_Dump(const struct ws *ws, char where, size_t off, void *buf, size_t len)
{
	const char *p;

	WS_Assert(ws);
	QCHECK_NN(buf);
	QCHECK(len != 0);
	switch (where) {
	case 's': p = ws->s; break;
	case 'f': p = ws->f; break;
	case 'r': p = ws->r; break;
	default:
		errno = EINVAL;
		return (0);
	}
	if (p == NULL) {
		errno = EAGAIN;
		return (0);
	}
	size_t avail = pdiff(p, ws->e);
	if (off >= avail) {
		errno = EFAULT;
		return (0);
	}
	// With 16 bytes from p to e, off 10 and len 20, 6 bytes are copied and the other 14 filled;
	// the result counts only the 6.
	avail -= off;
	size_t n = len < avail ? len : avail;
	memcpy(buf, p + off, n);
	if (n < len)
		memset((char *)buf + n, WS_REDZONE_END, len - n);
	return (n);
}

void
WS_Panic(struct qsb *qsb, const struct ws *ws)
{
	// No WS_Assert here, so that a workspace with inconsistent pointers can still be printed.
	if (ws_panic_head(qsb, ws) != 0)
		return;
	QSB_printf(qsb, "{s, f, r, e} = {%p", (void *)ws->s);
	ws_panic_ptr(qsb, ws->s, ws->f);
	ws_panic_ptr(qsb, ws->s, ws->r);
	ws_panic_ptr(qsb, ws->s, ws->e);
	QSB_cat(qsb, "},\n");
	PAN_CloseStruct(qsb);
}

#endif
