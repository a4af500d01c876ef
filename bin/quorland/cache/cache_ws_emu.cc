// Workspace emulator: the arena's accounting over a virtual size, but every
// allocation is a heap block of its own, so memory checkers see each bound.
#ifdef QUORLAN_WS_EMU

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qpan.h"
#include "qqueue.h"
#include "qsb.h"
#include "cache/cache_ws_priv.h"

// Keeps the books of a bump allocator over virtual offsets while the bytes live in separate heap
// blocks. The owner's block holds only a list head; each allocation appends a record with its
// offset, exact length and block, and the last record tells where the next one starts. The
// workspace's f and r are null except during a reservation, when they frame the last record's
// block. A snapshot is the address of the newest block, and a reset frees records from the tail
// until it meets that address. The consistency check walks the whole list, so its cost grows with
// the number of allocations.
struct ws_alloc {
	uint32_t			magic;
#define WS_ALLOC_MAGIC			0x22e7fd05
	uint32_t			off;
	uint32_t			len;
	char				*ptr;
	QTAILQ_ENTRY(ws_alloc)		list;
};

QTAILQ_HEAD(ws_alloc_head, ws_alloc);

// Kept in the first 32 bytes of the owner's block.
struct ws_emu {
	uint32_t			magic;
#define WS_EMU_MAGIC			0x1c89b6ab
	// The virtual size, equal to e - s. Offsets and lengths in the list are measured against it,
	// not against real memory.
	uint32_t			len;
	struct ws			*ws;
	struct ws_alloc_head		head;
};

// With 8-byte pointers this is 4 + 4 + 8 and 16 for the two pointers of the list head. A new field
// would break the build here.
static_assert(sizeof(struct ws_emu) == 32, "ws_emu fills 32 bytes");

static struct ws_emu *
ws_emu(const struct ws *ws)
{
	struct ws_emu *we;

	QCAST_OBJ_NN(we, (struct ws_emu *)(void *)ws->s, WS_EMU_MAGIC);
	return (we);
}

// The virtual offset where the next allocation starts.
static uint64_t
ws_next_off(const struct ws_emu *we)
{
	const struct ws_alloc *wa = QTAILQ_LAST(&we->head, ws_alloc_head);
	if (wa == NULL)
		return (0);
	return (wa->off + WS_RUP8(wa->len));
}

void
WS_Assert(const struct ws *ws)
{
	QCHECK_NN(ws);
	if (ws_debugging()) {
		size_t used = 0, rsv = 0;
		// This log line comes before the checks below, so the list is read only once both magic
		// numbers match.
		if (ws->magic == WS_MAGIC && ws->s != NULL &&
		    ((const struct ws_emu *)(const void *)ws->s)->magic ==
		    WS_EMU_MAGIC) {
			const struct ws_emu *we = ws_emu(ws);
			const struct ws_alloc *wa =
			    QTAILQ_LAST(&we->head, ws_alloc_head);
			if (ws->r != NULL && wa != NULL) {
				used = wa->off;
				rsv = wa->len;
			} else {
				used = ws_next_off(we);
			}
		}
		WRK_Log(SLT_Debug, "WS(%p) = (%s, %p %zu %zu %zu)",
		    (const void *)ws, ws->id, (void *)ws->s, used, rsv,
		    (size_t)(ws->e - ws->s));
	}
	QCHECK_OBJ(ws, WS_MAGIC);
	QCHECK_NN(ws->s);
	QCHECK(WS_PAOK(ws->s));
	QCHECK_NN(ws->e);
	QCHECK(WS_PAOK(ws->e));
	QCHECK(ws->s < ws->e);
	const struct ws_emu *we = ws_emu(ws);
	QCHECK(we->len == pdiff(ws->s, ws->e));

	// The offset the next record must have. Records follow each other with nothing but the padding
	// to 8 bytes between them: a 13-byte record at 16 puts the next one at 32.
	uint64_t sum = 0;
	const struct ws_alloc *wa;
	QTAILQ_FOREACH(wa, &we->head, list) {
		QCHECK_OBJ(wa, WS_ALLOC_MAGIC);
		QCHECK(wa->off == sum);
		sum += WS_RUP8(wa->len);
		QCHECK(wa->off + (uint64_t)wa->len <= we->len);
		if (QTAILQ_NEXT(wa, list) == NULL && ws->r != NULL) {
			// An empty reservation has no block to point at, so f and r both stand at e. Only an
			// open reservation may have a record of length 0.
			if (wa->len == 0) {
				QCHECK(wa->ptr == NULL);
				QCHECK(ws->f == ws->e);
				QCHECK(ws->r == ws->e);
			} else {
				QCHECK_NN(wa->ptr);
				QCHECK(ws->f == wa->ptr);
				QCHECK(ws->r == ws->f + wa->len);
			}
			continue;
		}
		QCHECK(wa->len > 0);
		QCHECK_NN(wa->ptr);
	}
	if (ws->r == NULL) {
		QCHECK(ws->f == NULL);
	} else {
		// A reservation is always the last record.
		QCHECK(!QTAILQ_EMPTY(&we->head));
	}
}

void
WS_Init(struct ws *ws, const char *id, void *space, unsigned len)
{
	QCHECK_NN(ws);
	QCHECK_NN(id);
	WS_DEBUG("WS_Init(%p, \"%s\", %p, %u)", (void *)ws, id, space, len);
	QCHECK_NN(space);
	QCHECK(WS_PAOK(space));
	QCHECK(len >= sizeof(struct ws_emu));
	memset(ws, 0, sizeof *ws);
	ws->magic = WS_MAGIC;
	// Same rounding as in the arena, so both offer the same space: 100 gives 96. The list head is
	// not charged against it, and no canary is written, since allocations do not live in this
	// block.
	unsigned u = (len - 1) & ~7U;
	ws->s = (char *)space;
	ws->e = ws->s + u;
	QCHECK(id[0] & 0x20);
	QCHECK(strlen(id) + 1 <= sizeof ws->id);
	strcpy(ws->id, id);

	struct ws_emu *we = (struct ws_emu *)space;
	memset(we, 0, sizeof *we);
	we->magic = WS_EMU_MAGIC;
	we->len = u;
	QTAILQ_INIT(&we->head);
	WS_Assert(ws);
}

// Appends a record of bytes (0: all that is left) at the next offset, with a
// heap block of exactly that size. Null and the overflow mark when the
// virtual space is short.
static struct ws_alloc *
ws_emu_alloc(struct ws *ws, unsigned bytes)
{
	QCHECK(ws->r == NULL);
	QCHECK(ws->f == NULL);
	struct ws_emu *we = ws_emu(ws);
	uint64_t off = ws_next_off(we);
	// The sum is 64 bits wide, so a size near 4 GiB cannot wrap and seem to fit. Testing the
	// unrounded size is enough because offset and virtual size are multiples of 8: with 96 in all
	// and 88 used, 8 fits and 9 does not.
	if (off > we->len || off + bytes > we->len) {
		WS_MarkOverflow(ws);
		return (NULL);
	}
	if (bytes == 0)
		bytes = (unsigned)(we->len - off);
	struct ws_alloc *wa = (struct ws_alloc *)calloc(1, sizeof *wa);
	QCHECK_NN(wa);
	wa->magic = WS_ALLOC_MAGIC;
	wa->off = (uint32_t)off;
	wa->len = bytes;
	// The length is still 0 here only when the rest was asked for and nothing was left. Such a
	// record keeps a null ptr.
	if (bytes > 0) {
		wa->ptr = (char *)malloc(bytes);
		QCHECK_NN(wa->ptr);
	}
	QTAILQ_INSERT_TAIL(&we->head, wa, list);
	return (wa);
}

static void
ws_emu_free(struct ws_emu *we, struct ws_alloc *wa)
{
	QTAILQ_REMOVE(&we->head, wa, list);
	free(wa->ptr);
	QFINI_OBJ(wa);
	free(wa);
}

void *
WS_Alloc(struct ws *ws, unsigned bytes)
{
	WS_Assert(ws);
	QCHECK(bytes > 0);
	struct ws_alloc *wa = ws_emu_alloc(ws, bytes);
	void *p = wa == NULL ? NULL : wa->ptr;
	WS_DEBUG("WS_Alloc(%p, %u) = %p", (void *)ws, bytes, p);
	WS_Assert(ws);
	return (p);
}

void *
WS_Copy(struct ws *ws, const void *str, int len)
{
	WS_Assert(ws);
	QCHECK(ws->r == NULL);
	QCHECK_NN(str);
	size_t l = len == -1 ? strlen((const char *)str) + 1 : (size_t)len;
	QCHECK(len == -1 || len > 0);
	// A text longer than any workspace cannot fit; the arena says so too.
	if (l > ws_emu(ws)->len) {
		WS_MarkOverflow(ws);
		WS_DEBUG("WS_Copy(%p, %d) = %p", (void *)ws, len, (void *)0);
		return (NULL);
	}
	// The cast loses nothing, because l was held against the 32-bit virtual size above.
	struct ws_alloc *wa = ws_emu_alloc(ws, (unsigned)l);
	void *p = NULL;
	if (wa != NULL) {
		memcpy(wa->ptr, str, l);
		p = wa->ptr;
	}
	WS_DEBUG("WS_Copy(%p, %d) = %p", (void *)ws, len, p);
	WS_Assert(ws);
	return (p);
}

uintptr_t
WS_Snapshot(struct ws *ws)
{
	WS_Assert(ws);
	QCHECK(ws->r == NULL);
	if (WS_Overflowed(ws)) {
		WS_DEBUG("WS_Snapshot(%p) = overflowed", (void *)ws);
		return (WS_SNAP_OVERFLOWED);
	}
	struct ws_alloc *wa = QTAILQ_LAST(&ws_emu(ws)->head, ws_alloc_head);
	// The mark names the newest block, which a later reset keeps along with everything before it.
	// An empty list has no block, so s stands for the very start.
	void *p = wa == NULL ? (void *)ws->s : (void *)wa->ptr;
	WS_DEBUG("WS_Snapshot(%p) = %p", (void *)ws, p);
	return ((uintptr_t)p);
}

void
WS_Reset(struct ws *ws, uintptr_t mark)
{
	WS_Assert(ws);
	QCHECK(mark != 0);
	if (mark == WS_SNAP_OVERFLOWED) {
		WS_DEBUG("WS_Reset(%p, overflowed)", (void *)ws);
		QCHECK(WS_Overflowed(ws));
		return;
	}
	WS_DEBUG("WS_Reset(%p, %p)", (void *)ws, (void *)mark);
	QCHECK(ws->r == NULL);
	struct ws_emu *we = ws_emu(ws);
	struct ws_alloc *wa;
	// Frees the newest record first. If the marked block is already gone, the loop empties the
	// list and the check below fails, unless the mark is s, which asks for exactly that.
	while ((wa = QTAILQ_LAST(&we->head, ws_alloc_head)) != NULL &&
	    (uintptr_t)wa->ptr != mark)
		ws_emu_free(we, wa);
	if (wa == NULL)
		QCHECK(mark == (uintptr_t)ws->s);
	WS_Assert(ws);
}

// Makes the last record the reservation.
static unsigned
ws_emu_reserve(struct ws *ws, struct ws_alloc *wa)
{
	// Both pointers must be non-null even for an empty reservation, since a non-null r is what
	// shows that one is open.
	if (wa->len == 0) {
		ws->f = ws->r = ws->e;
		return (0);
	}
	ws->f = wa->ptr;
	ws->r = ws->f + wa->len;
	return (wa->len);
}

unsigned
WS_ReserveAll(struct ws *ws)
{
	WS_Assert(ws);
	struct ws_alloc *wa = ws_emu_alloc(ws, 0);
	// Asking for "the rest" never overflows: at worst the rest is empty.
	QCHECK_NN(wa);
	unsigned b = ws_emu_reserve(ws, wa);
	WS_DEBUG("WS_ReserveAll(%p) = %u", (void *)ws, b);
	WS_Assert(ws);
	return (b);
}

unsigned
WS_ReserveSize(struct ws *ws, unsigned bytes)
{
	WS_Assert(ws);
	QCHECK(ws->r == NULL);
	QCHECK(bytes > 0);
	struct ws_emu *we = ws_emu(ws);
	// Taken before the allocation, which moves the next offset; avail serves only the log line.
	uint64_t off = ws_next_off(we);
	unsigned avail = off < we->len ? (unsigned)(we->len - off) : 0;
	struct ws_alloc *wa = ws_emu_alloc(ws, bytes);
	unsigned b = 0;
	if (wa != NULL) {
		QCHECK(wa->len == bytes);
		QCHECK_NN(wa->ptr);
		b = ws_emu_reserve(ws, wa);
	}
	WS_DEBUG("WS_ReserveSize(%p, %u/%u) = %u", (void *)ws, bytes, avail,
	    b);
	WS_Assert(ws);
	return (b);
}

static void
ws_emu_release(struct ws *ws, unsigned bytes)
{
	QCHECK_NN(ws->f);
	QCHECK_NN(ws->r);
	struct ws_emu *we = ws_emu(ws);
	struct ws_alloc *wa = QTAILQ_LAST(&we->head, ws_alloc_head);
	QCHECK_NN(wa);
	QCHECK(bytes <= wa->len);
	ws->f = ws->r = NULL;
	// Releasing nothing drops the record altogether, as WS_Assert accepts no empty record outside
	// a reservation. Otherwise only the length shrinks: the block is not reallocated, so pointers
	// into it stay good. Releasing 13 bytes of a reservation at offset 0 puts the next record at
	// 16.
	if (bytes == 0)
		ws_emu_free(we, wa);
	else
		wa->len = bytes;
}

void
WS_Release(struct ws *ws, unsigned bytes)
{
	WS_Assert(ws);
	WS_DEBUG("WS_Release(%p, %u)", (void *)ws, bytes);
	ws_emu_release(ws, bytes);
	WS_Assert(ws);
}

void
WS_ReleaseP(struct ws *ws, const char *ptr)
{
	WS_Assert(ws);
	QCHECK(ws->r != NULL);
	QCHECK(ptr >= ws->f);
	QCHECK(ptr <= ws->r);
	unsigned l = (unsigned)pdiff(ws->f, ptr);
	WS_DEBUG("WS_ReleaseP(%p, %p (%u))", (void *)ws, (const void *)ptr, l);
	ws_emu_release(ws, l);
	WS_Assert(ws);
}

unsigned
WS_ReservationOffset(const struct ws *ws)
{
	WS_Assert(ws);
	QCHECK_NN(ws->f);
	QCHECK_NN(ws->r);
	const struct ws_alloc *wa =
	    QTAILQ_LAST(&ws_emu(ws)->head, ws_alloc_head);
	QCHECK_NN(wa);
	return (wa->off);
}

int
WS_Allocated(const struct ws *ws, const void *ptr, ssize_t len)
{
	WS_Assert(ws);
	QCHECK_NN(ptr);
	uintptr_t p = (uintptr_t)ptr;
	if (len < 0)
		len = (ssize_t)strlen((const char *)ptr) + 1;
	// A pointer into the open reservation, its end included, counts as allocated whatever len is.
	if (ws->r != NULL && p >= (uintptr_t)ws->f && p <= (uintptr_t)ws->r)
		return (1);
	const struct ws_alloc *wa;
	QTAILQ_FOREACH(wa, &ws_emu(ws)->head, list) {
		uintptr_t b = (uintptr_t)wa->ptr;
		// The upper bound is tested before the subtraction, which therefore cannot wrap. The end
		// of a block is accepted with a len of 0.
		if (wa->ptr != NULL && p >= b && p <= b + wa->len &&
		    (uintptr_t)len <= b + wa->len - p)
			return (1);
	}
	return (0);
}

// Finds a record by its exact starting offset, such as the one WS_ReservationOffset returned. An
// offset into the middle of an allocation is refused here, while the arena accepts it.
void *
WS_AtOffset(const struct ws *ws, unsigned off, unsigned len)
{
	WS_Assert(ws);
	const struct ws_alloc *wa;
	QTAILQ_FOREACH(wa, &ws_emu(ws)->head, list)
		if (wa->off == off)
			break;
	// The loop variable is null once the walk has passed the last record.
	if (wa == NULL)
		QWRONG("invalid offset");
	QCHECK(wa->len >= len);
	return (wa->ptr);
}

unsigned
WS_ReqPipeline(struct ws *ws, const void *b, const void *e)
{
	WS_Assert(ws);
	QCHECK(ws->f == NULL);
	QCHECK(ws->r == NULL);
	if (strcasecmp(ws->id, "req") != 0) {
		QCHECK(b == NULL);
		QCHECK(e == NULL);
		(void)WS_ReserveAll(ws);
		return (0);
	}
	if (b == NULL) {
		QCHECK(e == NULL);
		WS_Rollback(ws, 0);
		(void)WS_ReserveAll(ws);
		return (0);
	}
	struct ws_emu *we = ws_emu(ws);
	// Built off the list: the bytes may lie in a block the rollback frees.
	struct ws_alloc *wa = (struct ws_alloc *)calloc(1, sizeof *wa);
	QCHECK_NN(wa);
	wa->magic = WS_ALLOC_MAGIC;
	// The block spans the whole virtual size, just as reserving everything after a full rollback
	// would give; only the first l bytes are filled.
	wa->len = we->len;
	wa->ptr = (char *)malloc(wa->len);
	QCHECK_NN(wa->ptr);
	QCHECK_NN(e);
	size_t l = pdiff(b, e);
	QCHECK(l <= we->len);
	memcpy(wa->ptr, b, l);
	// The list must be emptied before the new record is linked: that record claims offset 0 and
	// the full length, and linked any earlier it would be freed here as well.
	WS_Rollback(ws, 0);
	wa->off = 0;
	QTAILQ_INSERT_TAIL(&we->head, wa, list);
	(void)ws_emu_reserve(ws, wa);
	WS_Assert(ws);
	return ((unsigned)l);
}

// The blocks are not contiguous: the bytes from a virtual offset are those
// of the blocks in list order, starting inside the block that holds it and
// skipping the padding between blocks.
size_t
WS_Dump(const struct ws *ws, char where, size_t off, void *buf, size_t len)
{
	uint64_t base;

	WS_Assert(ws);
	QCHECK_NN(buf);
	QCHECK(len != 0);
	struct ws_emu *we = ws_emu(ws);
	const struct ws_alloc *last = QTAILQ_LAST(&we->head, ws_alloc_head);
	switch (where) {
	case 's':
		base = 0;
		break;
	case 'f':
	case 'r':
		if (ws->f == NULL) {
			errno = EAGAIN;
			return (0);
		}
		QCHECK_NN(last);
		// For 'r' the base is the end of the reservation's exact length. When that reaches the
		// virtual end, nothing lies behind it and the test below answers EFAULT.
		base = last->off + (where == 'r' ? last->len : 0);
		break;
	default:
		errno = EINVAL;
		return (0);
	}
	if (base >= we->len || off >= we->len - base) {
		errno = EFAULT;
		return (0);
	}
	uint64_t v = base + off;
	size_t n = 0;
	const struct ws_alloc *wa;
	QTAILQ_FOREACH(wa, &we->head, list) {
		if (n == len)
			break;
		if (wa->ptr == NULL || v >= wa->off + (uint64_t)wa->len)
			continue;
		// Take blocks of 5 bytes at 0 and 8 bytes at 8, read from 's' with off 3 and len 6. The
		// first gives 2 bytes after a skip of 3 and leaves v at 5; the second starts beyond v, so
		// nothing is skipped and it gives 4.
		size_t skip = v > wa->off ? (size_t)(v - wa->off) : 0;
		size_t k = wa->len - skip;
		if (k > len - n)
			k = len - n;
		memcpy((char *)buf + n, wa->ptr + skip, k);
		n += k;
		v = wa->off + (uint64_t)wa->len;
	}
	if (n < len)
		memset((char *)buf + n, 0xa5, len - n);
	return (n);
}

void
WS_Panic(struct qsb *qsb, const struct ws *ws)
{
	if (ws_panic_head(qsb, ws) != 0)
		return;
	QSB_printf(qsb, "{s, e} = {%p", (void *)ws->s);
	ws_panic_ptr(qsb, ws->s, ws->e);
	QSB_cat(qsb, "},\n");
	QSB_printf(qsb, "{f, r} = {%p", (void *)ws->f);
	ws_panic_ptr(qsb, ws->f, ws->r);
	QSB_cat(qsb, "},\n");
	// A plain cast instead of ws_emu(), whose check would fail in the middle of the report if the
	// list head were damaged.
	const struct ws_emu *we = (const struct ws_emu *)(const void *)ws->s;
	if (PAN__DumpStruct(qsb, 1, 0, we, "WS_EMU_MAGIC", WS_EMU_MAGIC,
	    "ws_emu") == 0) {
		QSB_printf(qsb, "len = %u,\n", we->len);
		const struct ws_alloc *wa;
		QTAILQ_FOREACH(wa, &we->head, list) {
			// Stops at the first record the dumper refuses, because the list link inside it may be
			// damaged too.
			if (PAN__DumpStruct(qsb, 0, 0, wa, "WS_ALLOC_MAGIC",
			    WS_ALLOC_MAGIC, "ws_alloc") != 0)
				break;
			QSB_printf(qsb, "off, len, ptr} = {%u, %u, %p}\n",
			    wa->off, wa->len, (void *)wa->ptr);
		}
		PAN_CloseStruct(qsb);
	}
	PAN_CloseStruct(qsb);
}

#endif
