// The malloc back-end's state, shared with the debug back-end built on it.
#ifndef STORAGE_MALLOC_H_INCLUDED
#define STORAGE_MALLOC_H_INCLUDED

#include <stdint.h>

#include "qlck.h"
#include "qsc.h"

struct stevedore;

// The limit of a store without one.
#define SMA_NO_LIMIT	((int64_t)999999999999999LL)

struct sma_sc {
	uint32_t		magic;
#define SMA_SC_MAGIC		0x1ac8a345
	struct lock		sma_mtx;
	int64_t			sma_max;
	int64_t			sma_alloc;
	struct QSC_sma		*stats;
	struct qsc_seg		*qsc_seg;
};

void sma_init(struct stevedore *parent, int ac, char * const *av);
void sma_open(struct stevedore *st);

#endif // STORAGE_MALLOC_H_INCLUDED
