// Growable bit sets: tag sets of the log readers, health flags of directors.

#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qbm.h"

static void
qbm_grow(struct qbitmap *bm, unsigned n)
{
	uint32_t nbits, *w;

	// The next multiple of 1024 above n, so bit n fits.
	nbits = (n / 1024 + 1) * 1024;
	QCHECK(nbits > n);
	w = static_cast<uint32_t *>(calloc(nbits / 32, sizeof *w));
	QCHECK_NN(w);
	if (bm->bits != NULL && bm->nbits > 0)
		memcpy(w, bm->bits, (bm->nbits + 31) / 32 * sizeof *w);
	if (bm->flags & QBITMAP_FL_MALLOC_BITS)
		free(bm->bits);
	bm->bits = w;
	bm->nbits = nbits;
	bm->flags |= QBITMAP_FL_MALLOC_BITS;
}

extern "C" void
qbm_set(struct qbitmap *bm, unsigned n)
{
	QCHECK_NN(bm);
	if (n >= bm->nbits)
		qbm_grow(bm, n);
	bm->bits[n / 32] |= 1U << (n % 32);
}

extern "C" void
qbm_clear(struct qbitmap *bm, unsigned n)
{
	QCHECK_NN(bm);
	if (n < bm->nbits)
		bm->bits[n / 32] &= ~(1U << (n % 32));
}

extern "C" int
qbm_test(const struct qbitmap *bm, unsigned n)
{
	QCHECK_NN(bm);
	if (n >= bm->nbits)
		return (0);
	return ((bm->bits[n / 32] >> (n % 32)) & 1);
}

extern "C" void
qbm_fini(struct qbitmap *bm)
{
	QCHECK_NN(bm);
	if (bm->flags & QBITMAP_FL_MALLOC_BITS)
		free(bm->bits);
	bm->bits = NULL;
	bm->nbits = 0;
	bm->flags &= ~QBITMAP_FL_MALLOC_BITS;
}
