// Workspace internals shared by the arena, the heap emulator and the code
// written against their common interface.
#ifndef CACHE_WS_PRIV_H_INCLUDED
#define CACHE_WS_PRIV_H_INCLUDED

#include <stdint.h>

#include "qmgt.h"
#include "qsl.h"
#include "qws.h"

#define WS_PAOK(p)	((((uintptr_t)(p)) & 7) == 0)
// Its address is the snapshot of an overflowed workspace: never a position
// inside one.
extern const char ws_snap_overflowed;
#define WS_SNAP_OVERFLOWED	((uintptr_t)&ws_snap_overflowed)

#define WS_RUP8(n)	((((uint64_t)(n)) + 7) & ~(uint64_t)7)

// The parameter block may change under us: one relaxed load per field, and
// none at all before the worker has mapped it.
static inline int
ws_debugging(void)
{
	struct params *pp = __atomic_load_n(&cache_param, __ATOMIC_RELAXED);
	if (pp == NULL)
		return (0);
	return ((int)QMGT_debug(pp, DBG_WORKSPACE));
}

#define WS_DEBUG(...) do {						\
	if (ws_debugging())						\
		WRK_Log(SLT_Debug, __VA_ARGS__);			\
} while (0)

struct qsb;

// The panic report's first lines for either implementation: the record
// head and the id, with the overflow mark. Non-zero when ws cannot be
// shown (the dumper has said why).
int ws_panic_head(struct qsb *qsb, const struct ws *ws);
// ", +offset" when p lies at or above base, else ", <pointer>".
void ws_panic_ptr(struct qsb *qsb, const char *base, const char *p);

#endif
