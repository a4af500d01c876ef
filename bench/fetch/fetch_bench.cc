// What a fetch costs per byte: a 100 MiB canned body fetched into malloc
// storage and delivered to a writer that discards it, against a memcpy of
// the same bytes measured in the same run. Prints the ratio; a report, not
// a test.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/fetch_bed.h"

static const size_t LEN = 100U << 20;
static const int ROUNDS = 5;

static int
discard(void *priv, unsigned, const void *p, ssize_t l)
{
	// Touch the bytes as a writer would, without keeping them.
	*static_cast<uint64_t *>(priv) += l > 0 ?
	    static_cast<const uint8_t *>(p)[l - 1] + (uint64_t)l : 0;
	return (0);
}

int
main(void)
{
	fb_start({}, "s0=malloc,512m");
	fb_worker w;
	uint8_t *src = static_cast<uint8_t *>(malloc(LEN));
	uint8_t *dst = static_cast<uint8_t *>(malloc(LEN));
	double best_cp = 1e9, best_fresh = 1e9, best_fetch = 1e9;
	uint64_t sink = 0;

	QCHECK_NN(src);
	QCHECK_NN(dst);
	canned_fill(src, 0, LEN);
	memset(dst, 0, LEN);
	for (int r = 0; r < ROUNDS; r++) {
		qtim_mono t0 = QTIM_mono();
		memcpy(dst, src, LEN);
		qtim_mono t1 = QTIM_mono();
		sink += dst[r * 4099];
		if (t1 - t0 < best_cp)
			best_cp = t1 - t0;
		// Storage is new memory each time: so is this copy's target.
		uint8_t *fresh = static_cast<uint8_t *>(malloc(LEN));
		QCHECK_NN(fresh);
		t0 = QTIM_mono();
		memcpy(fresh, src, LEN);
		t1 = QTIM_mono();
		sink += fresh[r * 4099];
		free(fresh);
		if (t1 - t0 < best_fresh)
			best_fresh = t1 - t0;
	}
	for (int r = 0; r < ROUNDS; r++) {
		fb_client c(w.wrk, "/len/" + std::to_string(LEN) + "?" +
		    std::to_string(r));
		struct objcore *oc = nullptr, *boc = nullptr;
		qtim_mono t0 = QTIM_mono();
		QCHECK(HSH_Lookup(c.req, &oc, &boc) == HSH_MISS);
		QBF_Fetch(w.wrk, c.req, boc, nullptr, QBF_NORMAL);
		uint64_t got = 0;
		(void)ObjIterate(w.wrk, boc, &got, discard, 0);
		qtim_mono t1 = QTIM_mono();
		QCHECK(ObjGetLen(w.wrk, boc) == LEN);
		HSH_Kill(boc);
		(void)HSH_DerefObjCore(w.wrk, &boc, 0);
		sink += got;
		if (t1 - t0 < best_fetch)
			best_fetch = t1 - t0;
	}
	printf("fetch of 100 MiB into malloc storage, delivered: %.3f s "
	    "(best of %d)\n", best_fetch, ROUNDS);
	printf("memcpy of 100 MiB into a warm buffer: %.3f s, into new "
	    "memory: %.3f s (best of %d)\n", best_cp, best_fresh, ROUNDS);
	printf("ratio fetch/memcpy: %.2f (warm buffer), %.2f (new memory)\n",
	    best_fetch / best_cp, best_fetch / best_fresh);
	if (sink == 0)
		printf("(nothing delivered)\n");
	free(src);
	free(dst);
	(void)fflush(stdout);
	_exit(0);
}
