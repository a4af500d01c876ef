/* The shard director's record, its locks and the choice of a host for a
 * key: the ring position, the walk to further hosts and the ramp-up and
 * warmup shares. */
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "qbm.h"
#include "qrnd.h"
#include "qws.h"
#include "qmod_directors_shard_dir.h"

/* One host as the pick sees it: its index in the director's backend array and the time of its last
   health change, as QRT_Healthy reported it. A hostid of UINT_MAX marks an entry not filled yet,
   since 0 is a valid index. */
struct shard_be_info {
	unsigned		hostid;
	unsigned		healthy;
	qtim_real		changed;
};

/* The state of one walk round the ring, kept from one shard_next call to the next. idx is a ring
   position, not a host; last is the host taken most recently, previous the one taken before it or
   a healthy host passed over. */
struct shard_state {
	const struct qrt_ctx	*ctx;
	struct sharddir		*shardd;
	unsigned		idx;
	struct qbitmap		picklist;
	unsigned		pickcount;
	struct shard_be_info	previous;
	struct shard_be_info	last;
};

/* Members up to which the visited-host set lives on the stack. */
#define SHARD_PICK_STACK_BITS	1024

/* The zeroed record has no backends and no ring, so sharddir_pick_be returns NULL until both
   exist. The parameter set is kept by pointer, not copied. */
void
sharddir_new(struct sharddir **sharddp, const char *name,
    const struct qmod_directors_shard_param *param)
{
	struct sharddir *shardd;

	QCHECK_NN(sharddp);
	QCHECK(*sharddp == NULL);
	QCHECK_NN(name);
	shardd = calloc(1, sizeof *shardd);
	QMISSING_NN(shardd);
	shardd->magic = SHARDDIR_MAGIC;
	/* A copy: the object's name may not outlive its caller. */
	shardd->name = strdup(name);
	QMISSING_NN(shardd->name);
	shardd->param = param;
	QPTOK(pthread_rwlock_init(&shardd->mtx, NULL));
	*sharddp = shardd;
}

/* Takes no lock, so nobody else may still be using the director. The registration is embedded in
   the record and has to go before the record is freed. */
void
sharddir_delete(struct sharddir **sharddp)
{
	struct sharddir *shardd;

	QCHECK_NN(sharddp);
	shardd = *sharddp;
	*sharddp = NULL;
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	qmod_dir_unregister(&shardd->reg);
	shardcfg_delete(shardd);
	QPTOK(pthread_rwlock_destroy(&shardd->mtx));
	free(shardd->name);
	shardd->magic = 0;
	free(shardd);
}

/* The write lock waits for picks in progress, which read the backends under the read lock. The
   record, its name and its lock stay until sharddir_delete. */
void
sharddir_release(struct sharddir *shardd)
{
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	sharddir_wrlock(shardd);
	shardcfg_backend_clear(shardd);
	sharddir_unlock(shardd);
}

/* Swaps the pointer atomically without taking the lock, so sharddir_param sees either the old set
   or the new one. The set has to stay valid for as long as the director refers to it. */
void
sharddir_set_param(struct sharddir *shardd,
    const struct qmod_directors_shard_param *param)
{
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	__atomic_store_n(&shardd->param, param, __ATOMIC_RELAXED);
}

const struct qmod_directors_shard_param *
sharddir_param(const struct sharddir *shardd)
{
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	return (__atomic_load_n(&shardd->param, __ATOMIC_RELAXED));
}

void
sharddir_debug(struct sharddir *shardd, uint32_t flags)
{
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	__atomic_store_n(&shardd->debug_flags, flags, __ATOMIC_RELAXED);
}

void
sharddir_rdlock(struct sharddir *shardd)
{
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	QPTOK(pthread_rwlock_rdlock(&shardd->mtx));
}

void
sharddir_wrlock(struct sharddir *shardd)
{
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	QPTOK(pthread_rwlock_wrlock(&shardd->mtx));
}

void
sharddir_unlock(struct sharddir *shardd)
{
	QCHECK_OBJ_NN(shardd, SHARDDIR_MAGIC);
	QPTOK(pthread_rwlock_unlock(&shardd->mtx));
}

/* Stops at the first healthy host, so *changed is the latest change among the hosts asked up to
   there, not among all of them. Without backends both the result and *changed are 0. */
QCL_BOOL
sharddir_any_healthy(const struct qrt_ctx *ctx, struct sharddir *shardd,
    qtim_real *changed)
{
	unsigned u;
	qtim_real c;
	QCL_BOOL r = 0;

	sharddir_rdlock(shardd);
	if (changed != NULL)
		*changed = 0;
	for (u = 0; u < shardd->n_backend; u++) {
		c = 0;
		r = QRT_Healthy(ctx, shardd->backend[u].backend, &c);
		if (changed != NULL && c > *changed)
			*changed = c;
		if (r)
			break;
	}
	sharddir_unlock(shardd);
	return (r);
}

int
sharddir_reaches(QCL_BACKEND target, struct sharddir *shardd)
{
	unsigned u;
	int hit = 0;

	sharddir_rdlock(shardd);
	for (u = 0; u < shardd->n_backend && !hit; u++)
		hit = qmod_dir_reaches(target, shardd->backend[u].backend);
	sharddir_unlock(shardd);
	return (hit);
}

/* The ring position of a key; a key above the last point stays on the
 * last point: peers configured alike map it the same way. */
static unsigned
shard_lookup(const struct sharddir *shardd, uint32_t key)
{
	unsigned n = shardd->n_points, low = 0, high = n, i;
	const struct shard_circlepoint *c = shardd->hashcircle;

	/* With no points, n - 1 below would wrap round and the ring would be read out of bounds. */
	QCHECK(n > 0 && n < UINT32_MAX);
	for (;;) {
		/* The halving needs the points in ascending order. With points 10, 20, 30 and key 15, i is
		   1 and 20 is too high, so high becomes 1; then i is 0, 15 lies between 10 and 20, and
		   position 1 is returned. */
		i = (low + high) / 2;
		if (c[i].point == key)
			return (i);
		if (i == n - 1)
			return (n - 1);
		/* Reading i + 1 stays in bounds because the last position has returned above. */
		if (c[i].point < key && key <= c[i + 1].point)
			return (i + 1);
		if (c[i].point > key) {
			if (i == 0)
				return (0);
			high = i;
		} else {
			low = i;
		}
	}
}

static void
shard_be_set(struct shard_be_info *bi, unsigned host, qtim_real changed)
{
	bi->hostid = host;
	bi->healthy = 1;
	bi->changed = changed;
}

/* The next host from the current ring position on that was not visited
 * yet: skip acceptable hosts are passed over first; -1 for none. */
static int
shard_next(struct shard_state *state, QCL_INT skip, int check_health)
{
	struct sharddir *shardd = state->shardd;
	unsigned h;
	qtim_real changed;
	QCL_BOOL ok;

	if (state->pickcount >= shardd->n_backend)
		return (-1);
	for (;;) {
		h = shardd->hashcircle[state->idx].host;
		/* A host may own many ring points; the bitmap makes it count, and be asked for its health,
		   once per pick. */
		if (!qbm_test(&state->picklist, h)) {
			qbm_set(&state->picklist, h);
			state->pickcount++;
			QCHECK_NN(shardd->backend[h].backend);
			changed = 0;
			ok = QRT_Healthy(state->ctx, shardd->backend[h].backend,
			    &changed);
			if (ok || !check_health) {
				/* idx stays on the taken point. The next call finds that host already marked and
				   moves on by itself. */
				if (skip == 0) {
					if (state->last.hostid != UINT_MAX)
						state->previous = state->last;
					shard_be_set(&state->last, h, changed);
					return ((int)h);
				}
				if (ok)
					shard_be_set(&state->previous, h,
					    changed);
				skip--;
			}
		}
		/* The walk wraps from the last point to the first. It ends without a host only when
		   pickcount reaches n_backend, so each backend needs at least one point on the ring. */
		if (++state->idx == shardd->n_points)
			state->idx = 0;
		if (state->pickcount >= shardd->n_backend)
			return (-1);
	}
}

static void
shard_debug(const char *fmt, ...) QRT__PRINTF(1, 2);

static void
shard_debug(const char *fmt, ...)
{
	qxid_t none = { 0 };
	va_list ap;

	va_start(ap, fmt);
	QSLv(SLT_Debug, none, fmt, ap);
	va_end(ap);
}

/* Holds the read lock from the ring lookup to the final choice, so that host indexes, ring and
   backend array stay consistent with each other. */
QCL_BACKEND
sharddir_pick_be(const struct qrt_ctx *ctx, struct sharddir *shardd,
    uint32_t key, QCL_INT alt, QCL_REAL warmup, QCL_BOOL rampup,
    QCL_ENUM healthy)
{
	uint32_t words[SHARD_PICK_STACK_BITS / 32];
	struct shard_state state;
	QCL_BACKEND be = NULL;
	uintptr_t snap = 0;
	int on_ws = 0;
	unsigned nbits;
	qtim_real pr, ar, d, e;
	double r;
	uint32_t dbg;
	int chosen = 0;

	QCHECK_OBJ_NN(ctx, QRT_CTX_MAGIC);
	QCHECK(healthy == qmod_enum_CHOSEN || healthy == qmod_enum_IGNORE ||
	    healthy == qmod_enum_ALL);
	sharddir_rdlock(shardd);
	if (shardd->n_backend == 0 || shardd->hashcircle == NULL) {
		sharddir_log(ctx->qsl, SLT_Error, "qmod_directors: shard %s: %s",
		    shardd->name, "no backends");
		sharddir_unlock(shardd);
		return (NULL);
	}
	QCHECK_NN(ctx->qsl);

	memset(&state, 0, sizeof state);
	state.ctx = ctx;
	state.shardd = shardd;
	state.previous.hostid = UINT_MAX;
	state.last.hostid = UINT_MAX;
	/* Rounds up to whole 32-bit words: 1030 backends need 1056 bits, which is 132 bytes. */
	nbits = (shardd->n_backend + 31) & ~31U;
	if (nbits <= SHARD_PICK_STACK_BITS) {
		memset(words, 0, sizeof words);
		state.picklist.bits = words;
		state.picklist.nbits = SHARD_PICK_STACK_BITS;
	} else {
		/* Worker stacks are small: the workspace holds the set for
		 * as long as the pick runs. */
		QCHECK_NN(ctx->ws);
		snap = WS_Snapshot(ctx->ws);
		on_ws = 1;
		state.picklist.bits = WS_Alloc(ctx->ws, nbits / 8);
		if (state.picklist.bits == NULL) {
			sharddir_log(ctx->qsl, SLT_Error,
			    "qmod_directors: shard %s: %s", shardd->name,
			    "no workspace for the pick");
			WS_Reset(ctx->ws, snap);
			sharddir_unlock(shardd);
			return (NULL);
		}
		/* Leftover bits would make hosts look visited and drop them from the walk. */
		memset(state.picklist.bits, 0, nbits / 8);
		state.picklist.nbits = nbits;
	}

	/* alt is forced into 0 to n_backend - 1: with 3 backends, 5 becomes 2 and -1 becomes 0. The
	   pick goes on with the adjusted value. */
	if (alt < 0) {
		sharddir_log(ctx->qsl, SLT_Error, "qmod_directors: shard %s: "
		    "invalid negative parameter alt=%ld, set to 0",
		    shardd->name, (long)alt);
		alt = 0;
	} else if (alt > (QCL_INT)shardd->n_backend - 1) {
		sharddir_log(ctx->qsl, SLT_Error, "qmod_directors: shard %s: "
		    "parameter alt=%ld limited to %ld", shardd->name,
		    (long)alt, (long)shardd->n_backend - 1);
		alt = shardd->n_backend - 1;
	}

	dbg = __atomic_load_n(&shardd->debug_flags, __ATOMIC_RELAXED);
	state.idx = shard_lookup(shardd, key);
	if (dbg & SHARDD_DEBUG_LOOKUP)
		shard_debug("qmod_directors: shard: lookup key %x idx %u "
		    "host %u", key, state.idx,
		    shardd->hashcircle[state.idx].host);

	/* Passes over alt hosts: alt - 1 by skip, plus the one this call takes. ALL counts healthy
	   hosts only, the other modes count down hosts too. With host 0 down, 1 and 2 up in ring order
	   and alt 1, CHOSEN passes over 0 and gets 1, while ALL passes over 1 and gets 2. */
	if (alt > 0 && shard_next(&state, alt - 1,
	    healthy == qmod_enum_ALL) < 0) {
		/* The hosts ran out while skipping: the last healthy one passed over serves instead, or
		   NULL if there was none. */
		if (state.previous.hostid != UINT_MAX)
			be = shardd->backend[state.previous.hostid].backend;
		goto done;
	}
	if (shard_next(&state, 0, healthy != qmod_enum_IGNORE) < 0) {
		if (state.previous.hostid != UINT_MAX)
			be = shardd->backend[state.previous.hostid].backend;
		goto done;
	}
	be = shardd->backend[state.last.hostid].backend;

	/* -1 asks for the director's own warmup ratio. */
	if (warmup == -1)
		warmup = shardd->warmup;
	if (alt > 0 || healthy == qmod_enum_IGNORE ||
	    (!rampup && warmup == 0))
		goto done;
	/* Looks for the next healthy host as the alternative; without one the first choice stands.
	   Success shifts the entries: previous is now the chosen host and last the alternative. */
	if (shard_next(&state, 0, 1) < 0)
		goto done;
	QCHECK(state.previous.hostid != state.last.hostid);
	QCHECK(be == shardd->backend[state.previous.hostid].backend);

	if (dbg & SHARDD_DEBUG_RAMPWARM) {
		shard_debug("qmod_directors: shard: chosen host %u rampup %f "
		    "changed %f", state.previous.hostid,
		    shardcfg_get_rampup(shardd, state.previous.hostid),
		    ctx->now - state.previous.changed);
		shard_debug("qmod_directors: shard: alt host %u rampup %f "
		    "changed %f", state.last.hostid,
		    shardcfg_get_rampup(shardd, state.last.hostid),
		    ctx->now - state.last.changed);
	}

	pr = shardcfg_get_rampup(shardd, state.previous.hostid);
	ar = shardcfg_get_rampup(shardd, state.last.hostid);
	d = ctx->now - state.previous.changed;
	e = ctx->now - state.last.changed;
	/* The chosen host is still ramping up while its last health change is more recent than its
	   rampup period. It is kept anyway if rampup is off or the alternative is ramping up as well;
	   warmup plays no part in this branch. */
	if (pr > d) {
		if (!rampup || ar > e) {
			chosen = 1;
		} else {
			/* The host's share grows with its time since the change: with a period of 30 and 10
			   seconds gone, it is kept when r is below 1/3. */
			r = QRND_RandomTestableDouble();
			chosen = d > r * pr;
		}
	} else if (warmup == 0) {
		chosen = 1;
	} else {
		/* warmup is the share sent to the alternative: at 0.1 the chosen host is kept when r is
		   above 0.1. */
		r = QRND_RandomTestableDouble();
		chosen = r > warmup;
	}
	if (!chosen)
		be = shardd->backend[state.last.hostid].backend;

  done:
	/* Each exit after the visited set is in place comes through here, so the workspace is reset
	   and the lock released exactly once. */
	if (on_ws)
		WS_Reset(ctx->ws, snap);
	sharddir_unlock(shardd);
	return (be);
}
