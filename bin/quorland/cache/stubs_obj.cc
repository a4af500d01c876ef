// Stand-in for bans and expiry; replaced by the ban and expiry modules.
// No bans, no expiry thread: a core is never banned, one placeholder ban
// holds every published core, and expiry's reference is taken and dropped
// at once with the same flag rules as the expiry thread's inbox.
#include <math.h>
#include <pthread.h>
#include <stddef.h>

#include "qas.h"
#include "qban.h"
#include "qexp.h"
#include "qhsh.h"
#include "qobj.h"
#include "qthr.h"
#include "qwrk.h"

// Never dereferenced: only its address is used.
static struct ban *const stub_ban = reinterpret_cast<struct ban *>(
    const_cast<char *>("stub ban"));
static pthread_mutex_t stub_exp_mtx = PTHREAD_MUTEX_INITIALIZER;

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

void
EXP_Init(void)
{
}

void
EXP_Shutdown(void)
{
}

void
EXP_RefNewObjcore(struct objcore *oc)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	Lck_AssertOwned(&oc->objhead->mtx);
	QCHECK(oc->exp_flags == 0);
	QCHECK(oc->refcnt >= 1);
	QPTOK(pthread_mutex_lock(&stub_exp_mtx));
	oc->exp_flags = OC_EF_NEW | OC_EF_REFD;
	QPTOK(pthread_mutex_unlock(&stub_exp_mtx));
	oc_refcnt_store(oc, oc->refcnt + 1);
}

// Expiry lets go of its reference.
static void
stub_exp_drop(struct worker *wrk, struct objcore *oc)
{
	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK(oc_refcnt(oc) >= 2);
	(void)HSH_DerefObjCore(wrk, &oc, 0);
}

void
EXP_Insert(struct worker *wrk, struct objcore *oc)
{
	int drop = 0;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(!(oc_flags(oc) & OC_F_BUSY));
	QPTOK(pthread_mutex_lock(&stub_exp_mtx));
	if (oc->exp_flags & OC_EF_REFD) {
		QCHECK(oc->exp_flags & OC_EF_NEW);
		if (oc->exp_flags & OC_EF_REMOVE) {
			oc->exp_flags = 0;
			drop = 1;
		} else {
			oc->exp_flags &= ~OC_EF_NEW;
		}
	}
	QPTOK(pthread_mutex_unlock(&stub_exp_mtx));
	if (drop)
		stub_exp_drop(wrk, oc);
}

void
EXP_Remove(struct objcore *oc, const struct objcore *new_oc)
{
	int drop = 0;

	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK_OBJ_ORNULL(new_oc, OBJCORE_MAGIC);
	QPTOK(pthread_mutex_lock(&stub_exp_mtx));
	if (oc->exp_flags & OC_EF_NEW) {
		oc->exp_flags |= OC_EF_REMOVE;
	} else if (oc->exp_flags & OC_EF_REFD) {
		oc->exp_flags = 0;
		drop = 1;
	}
	QPTOK(pthread_mutex_unlock(&stub_exp_mtx));
	if (drop)
		stub_exp_drop(THR_GetWorker(), oc);
}

void
EXP_Rearm(struct objcore *oc, qtim_real now, qtim_dur ttl, qtim_dur grace,
    qtim_dur keep)
{
	QCHECK_OBJ_NN(oc, OBJCORE_MAGIC);
	QCHECK(oc_refcnt(oc) > 0);
	// Lookups read the values under the head lock.
	Lck_Lock(&oc->objhead->mtx);
	QPTOK(pthread_mutex_lock(&stub_exp_mtx));
	if (oc->exp_flags & OC_EF_REFD) {
		if (!isnan(ttl))
			oc->ttl = (float)(now + ttl - oc->t_origin);
		if (!isnan(grace))
			oc->grace = (float)grace;
		if (!isnan(keep))
			oc->keep = (float)keep;
	}
	QPTOK(pthread_mutex_unlock(&stub_exp_mtx));
	Lck_Unlock(&oc->objhead->mtx);
}
