// The worker's one way to read a live parameter: the manager rewrites the
// parameter block while workers run, so every read is one relaxed load.
#pragma once

#include <stdint.h>

#include "qas.h"
#include "qmgt.h"

// The value of one field of the live block, read once; a caller that needs
// it twice keeps the copy, so both uses agree.
template <typename T>
static inline T
par_load(const T &field)
{
	T v;

	__atomic_load(&field, &v, __ATOMIC_RELAXED);
	return (v);
}

// A field of the live block by name: PAR(send_timeout).
#define PAR(f)		par_load(cache_param->f)

// Bit no (a DBG_*, FEATURE_* or EXPERIMENT_* number) of one of the bit
// fields of the live block; 0 or 1.
static inline int
par_bit(const uint8_t *bits, unsigned no)
{
	return ((int)QMGT_bit(bits, no));
}

// Debug bit no (a DBG_* number); 0 before the worker has its parameters,
// since locks, which report through debug bits, are taken before that.
static inline int
par_debug(unsigned no)
{
	const struct params *pp = cache_param;

	return (pp != NULL && par_bit(pp->debug_bits, no));
}

#define DO_DEBUG(no)		par_debug(no)
#define FEATURE(no)		par_bit(cache_param->feature_bits, (no))
#define EXPERIMENT(no)		par_bit(cache_param->experimental_bits, (no))
