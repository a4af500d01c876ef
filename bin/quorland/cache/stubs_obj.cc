// Stand-in for bans and expiry; replaced by the ban and expiry modules.
// No bans, no expiry thread; a core is never on a ban.
#include <stddef.h>

#include "qas.h"
#include "qban.h"
#include "qexp.h"
#include "qobj.h"

void
BAN_Init(void)
{
}

void
BAN_Compile(void)
{
}

void
BAN_Shutdown(void)
{
}

void
BAN_DestroyObj(struct objcore *oc)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	oc->ban = NULL;
}

void
EXP_Init(void)
{
}

void
EXP_Shutdown(void)
{
}
