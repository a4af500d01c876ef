// HTTP/2 stream records by id: the open-addressing index a connection
// finds a frame's stream in.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "qas.h"
#include "qcl.h"
#include "qcnt.h"
#include "qfp.h"
#include "qhtc.h"
#include "qhttp.h"
#include "qlck.h"
#include "qmgt.h"
#include "qreq.h"
#include "qsb.h"
#include "qsc.h"
#include "qses.h"
#include "qsl.h"
#include "qstv.h"
#include "qthr.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_par.h"
#include "http2/http2.h"


// A frame names its stream by id: a client with many streams open (or
// many bodies trickling in) must not cost a walk over all their records,
// each on a workspace of its own, for every frame. Client stream ids are
// odd and rise, so the id's half, spread by a multiplier, is the hash.
static uint32_t
h2_stidx_home(const struct h2_stidx *idx, uint32_t id)
{
	return ((uint32_t)((id >> 1) * 0x9e3779b1U) >> (32 - idx->bits));
}

static void
h2_stidx_place(struct h2_stidx *idx, uint32_t id, struct h2_req *r2)
{
	uint32_t mask = (1U << idx->bits) - 1, i;

	for (i = h2_stidx_home(idx, id); idx->slot[i].r2 != NULL;
	    i = (i + 1) & mask)
		QCHECK(idx->slot[i].id != id);
	idx->slot[i].id = id;
	idx->slot[i].r2 = r2;
}

void
h2_stidx_put(struct h2_stidx *idx, struct h2_req *r2)
{
	struct h2_stslot *old = idx->slot;
	uint32_t u, n_old = idx->slot != NULL ? 1U << idx->bits : 0;

	QCHECK_OBJ_NN(r2, H2_REQ_MAGIC);
	if (old == NULL || (idx->n + 1) * 2 > n_old) {
		idx->bits = old == NULL ? 4 : idx->bits + 1;
		QCHECK(idx->bits < 32);
		idx->slot = static_cast<struct h2_stslot *>(
		    calloc(1U << idx->bits, sizeof *idx->slot));
		QMISSING_NN(idx->slot);
		for (u = 0; u < n_old; u++)
			if (old[u].r2 != NULL)
				h2_stidx_place(idx, old[u].id, old[u].r2);
		free(old);
	}
	h2_stidx_place(idx, r2->stream, r2);
	idx->n++;
}

struct h2_req *
h2_stidx_get(const struct h2_stidx *idx, uint32_t stream)
{
	uint32_t mask, i;

	if (idx->slot == NULL)
		return (NULL);
	mask = (1U << idx->bits) - 1;
	for (i = h2_stidx_home(idx, stream); idx->slot[i].r2 != NULL;
	    i = (i + 1) & mask)
		if (idx->slot[i].id == stream)
			return (idx->slot[i].r2);
	return (NULL);
}

// Taken out, and the slots after it that probed past it moved back, so
// that no lookup stops short at the hole.
void
h2_stidx_del(struct h2_stidx *idx, const struct h2_req *r2)
{
	uint32_t mask, i, j, k;

	QCHECK_NN(idx->slot);
	mask = (1U << idx->bits) - 1;
	for (i = h2_stidx_home(idx, r2->stream); idx->slot[i].r2 != r2;
	    i = (i + 1) & mask)
		QCHECK_NN(idx->slot[i].r2);
	for (j = i;;) {
		j = (j + 1) & mask;
		if (idx->slot[j].r2 == NULL)
			break;
		k = h2_stidx_home(idx, idx->slot[j].id);
		// j stays where it is when its home lies in (i, j]
		if (i <= j ? (i < k && k <= j) : (i < k || k <= j))
			continue;
		idx->slot[i] = idx->slot[j];
		i = j;
	}
	idx->slot[i].id = 0;
	idx->slot[i].r2 = NULL;
	QCHECK(idx->n > 0);
	idx->n--;
}

void
h2_stidx_fini(struct h2_stidx *idx)
{
	QCHECK_Z(idx->n);
	free(idx->slot);
	idx->slot = NULL;
	idx->bits = 0;
}
