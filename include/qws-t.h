/*
 * Code: none
 *
 * Workspaces, their types: the record an owner embeds. */
#ifndef QWS_T_H
#define QWS_T_H

/* Fields, tables and values are aligned by hand (docs/style.md). */
/* clang-format off */

#include <stdint.h>

/*
 * Embedded in its owner.  The 0x20 bit of id[0] is the overflow mark, set
 * while the workspace has not overflowed, so an overflowed "req" reads "Req".
 * Arena: [s, f) is allocated, [f, r) the open reservation, e the usable end
 * with a 0x15 canary behind it.  Emulator: f and r bound the reservation's
 * heap block (both null without one) and e - s is the virtual size.
 */
struct ws {
	uint32_t	magic;
#define WS_MAGIC		0x35fac554
	char		id[4];
	char		*s;
	char		*f;
	char		*r;
	char		*e;
};

#define WS_REDZONE_END		0x15

/* clang-format on */

#endif /* QWS_T_H */
