// A pool's session parts: its request and session memory pools, its waiter
// and its slot in the live-session count. Kept apart from the session code so
// that a program can build pools without them (the pool tests do).
#include <stdio.h>

#include "qas.h"
#include "qmgt.h"
#include "qmpl.h"
#include "qses.h"
#include "qwaiter.h"
#include "qwrk.h"

#include "cache/cache_pool.h"

/*--------------------------------------------------------------------
 * Per-pool parts.
 */

void
SES_NewPool(struct pool *pp, unsigned pool_no)
{
	char nb[12];

	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	QCHECK(snprintf(nb, sizeof nb, "req%u", pool_no) <= MPL_NAME_MAX);
	pp->mpl_req = MPL_New(nb, &cache_param->pool_req,
	    &cache_param->workspace_client);
	QCHECK(snprintf(nb, sizeof nb, "sess%u", pool_no) <= MPL_NAME_MAX);
	pp->mpl_sess = MPL_New(nb, &cache_param->pool_sess,
	    &cache_param->workspace_session);
	pp->waiter = Waiter_New();
	SES_PoolAdd(pp);
}

void
SES_DestroyPool(struct pool *pp)
{

	QCHECK_OBJ_NN(pp, POOL_MAGIC);
	SES_PoolDel(pp);
	MPL_Destroy(&pp->mpl_req);
	MPL_Destroy(&pp->mpl_sess);
	Waiter_Destroy(&pp->waiter);
}

const struct pool_part SES_pool_part = {
	.made =		SES_NewPool,
	.reap =		SES_DestroyPool,
};
