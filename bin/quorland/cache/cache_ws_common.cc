// Workspace functions written against the interface alone, so that the arena
// and the heap emulator share them.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qfmt.h"
#include "qpan.h"
#include "qsb.h"
#include "cache/cache_ws_priv.h"

const char ws_snap_overflowed = 0;

void
WS_Id(const struct ws *ws, void *buf)
{
	WS_Assert(ws);
	QCHECK_NN(buf);
	memcpy(buf, ws->id, sizeof ws->id);
	((char *)buf)[0] |= 0x20;
}

void
WS_MarkOverflow(struct ws *ws)
{
	QCHECK_OBJ_NN(ws, WS_MAGIC);
	ws->id[0] &= ~0x20;
}

static void
ws_ClearOverflow(struct ws *ws)
{
	QCHECK_OBJ_NN(ws, WS_MAGIC);
	ws->id[0] |= 0x20;
}

int
WS_Overflowed(const struct ws *ws)
{
	QCHECK_OBJ_NN(ws, WS_MAGIC);
	QCHECK(ws->id[0] != '\0');
	return (!(ws->id[0] & 0x20));
}

void
WS_Rollback(struct ws *ws, uintptr_t mark)
{
	WS_Assert(ws);
	if (mark == 0)
		mark = (uintptr_t)ws->s;
	ws_ClearOverflow(ws);
	WS_Reset(ws, mark);
}

char *
WS_Printf(struct ws *ws, const char *fmt, ...)
{
	va_list ap;

	WS_Assert(ws);
	unsigned u = WS_ReserveAll(ws);
	char *p = (char *)WS_Reservation(ws);
	va_start(ap, fmt);
	int n = QFMT_vsnprintf(p, u, fmt, ap);
	va_end(ap);
	// The NUL has to fit too.
	if (n >= 0 && (unsigned)n < u) {
		WS_Release(ws, (unsigned)n + 1);
		return (p);
	}
	WS_Release(ws, 0);
	WS_MarkOverflow(ws);
	return (NULL);
}

// Stands in for the workspace when there is nothing to give; text written
// into it is thrown away at the finish. Per thread, so that threads that
// overflow at the same time do not write one buffer together.
static thread_local char bogus[2];

void
WS_QSB_new(struct qsb *qsb, struct ws *ws)
{
	QCHECK_NN(qsb);
	unsigned u = WS_ReserveAll(ws);
	if (WS_Overflowed(ws) || u <= 1) {
		QSB_init(qsb, bogus, sizeof bogus);
		return;
	}
	QCHECK(QSB_init(qsb, WS_Reservation(ws), u) == qsb);
}

char *
WS_QSB_finish(struct qsb *qsb, struct ws *ws, size_t *szp)
{
	QCHECK_NN(qsb);
	WS_Assert(ws);
	if (QSB_finish(qsb) == 0 && QSB_data(qsb) == WS_Reservation(ws)) {
		char *p = QSB_data(qsb);
		size_t l = (size_t)QSB_len(qsb);
		WS_Release(ws, (unsigned)l + 1);
		if (szp != NULL)
			*szp = l;
		QSB_fini(qsb);
		return (p);
	}
	WS_MarkOverflow(ws);
	QSB_fini(qsb);
	WS_Release(ws, 0);
	if (szp != NULL)
		*szp = 0;
	return (NULL);
}

/*--------------------------------------------------------------------
 * The panic report's common part.
 */

int
ws_panic_head(struct qsb *qsb, const struct ws *ws)
{
	if (PAN__DumpStruct(qsb, 1, 1, ws, "WS_MAGIC", WS_MAGIC, "ws") != 0)
		return (-1);
	if (ws->id[0] != '\0' && !(ws->id[0] & 0x20))
		QSB_cat(qsb, "OVERFLOWED ");
	// A damaged id need not hold its NUL.
	QSB_printf(qsb, "id = \"%.4s\",\n", ws->id);
	return (0);
}

void
ws_panic_ptr(struct qsb *qsb, const char *base, const char *p)
{
	if (p != NULL && base != NULL && p >= base)
		QSB_printf(qsb, ", +%ld", (long)(p - base));
	else
		QSB_printf(qsb, ", %p", (const void *)p);
}

static void
ws_pan_dump(struct qsb *qsb, const void *ptr, const void *aux,
    const char *label)
{
	(void)aux;
	(void)label;
	WS_Panic(qsb, static_cast<const struct ws *>(ptr));
}

void
WS_PanInit(void)
{
	PAN_AddDumper(PAN_DUMP_WS, ws_pan_dump);
}
