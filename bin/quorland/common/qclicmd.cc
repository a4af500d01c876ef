// The CLI command descriptors, defined once from the table in qclicmd.h for
// the manager and the worker alike.
#include "qclicmd.h"

#define QCLICMD_DEF(sym, req, syn, hlp, doc, mn, mx)			\
	const struct cli_cmd_desc CLICMD_##sym[1] = {{			\
		req, syn, hlp, doc, mn, mx }};
QCLICMD_LIST(QCLICMD_DEF)
#undef QCLICMD_DEF

#define QCLICMD_REF(sym, req, syn, hlp, doc, mn, mx) CLICMD_##sym,
const struct cli_cmd_desc * const QCLICMD_all[QCLICMD_N + 1] = {
	QCLICMD_LIST(QCLICMD_REF)
	nullptr
};
#undef QCLICMD_REF

#define QCLICMD_ONE(sym, req, syn, hlp, doc, mn, mx) + 1
static_assert(0 QCLICMD_LIST(QCLICMD_ONE) == QCLICMD_N,
    "QCLICMD_N must count the table's rows");
#undef QCLICMD_ONE
