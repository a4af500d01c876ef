// Stand-in for bans; replaced by the ban modules. A core is never banned
// and one placeholder ban holds every published core.
#include <stddef.h>

#include "qas.h"
#include "qban.h"
#include "qobj.h"

// Never dereferenced: only its address is used.
static struct ban *const stub_ban = reinterpret_cast<struct ban *>(
    const_cast<char *>("stub ban"));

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
BAN_NewObjCore(struct objcore *oc)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc->ban == NULL);
	oc->ban = stub_ban;
}

void
BAN_RefBan(struct objcore *oc, struct ban *ban)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc->ban == NULL);
	QCHECK_NN(ban);
	oc->ban = ban;
}

int
BAN_CheckObject(struct worker *wrk, struct objcore *oc, struct req *req)
{
	(void)wrk;
	(void)oc;
	(void)req;
	return (0);
}
