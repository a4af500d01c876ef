// Malloc storage: every segment is one heap block, and the total stays
// under an optional limit; also the kind behind "default" and Transient.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qlck.h"
#include "qnum.h"
#include "qsc.h"
#include "qstv.h"

#include "storage/storage.h"
#include "storage/storage_malloc.h"

// Created when the first malloc store opens.
static struct QSC_lck *lck_sma;

struct sma {
	uint32_t		magic;
#define SMA_MAGIC		0x69ae9bb9
	struct storage		s;
	size_t			sz;
	struct sma_sc		*sc;
};

static void
sma_usage_exit(void)
{
	fputs("(-? gives usage)\n", stderr);
	exit(2);
}

// g_space is maintained for limited stores only, so every change to it has to ask this first.
static int
sma_limited(const struct sma_sc *sc)
{
	return (sc->sma_max != SMA_NO_LIMIT);
}

// Charges the size to the store, allocates with the lock released, and takes the charge back if
// the heap refuses. With a limit of 1048576 and 1000000 bytes in use, 48576 more still fit and
// 48577 do not. Meanwhile other threads see the charge, so one may be refused over space that is
// given back a moment later.
static struct storage *
sma_alloc(const struct stevedore *st, size_t size)
{
	struct sma_sc *sma_sc;
	struct sma *sma = NULL;
	void *p;

	QCAST_OBJ_NN(sma_sc, static_cast<struct sma_sc *>(st->priv),
	    SMA_SC_MAGIC);
	Lck_Lock(&sma_sc->sma_mtx);
	sma_sc->stats->c_req++;
	// Checked and reserved in one step, so that threads together never
	// go past the limit.
	if (size > (uint64_t)(sma_sc->sma_max - sma_sc->sma_alloc)) {
		sma_sc->stats->c_fail++;
		Lck_Unlock(&sma_sc->sma_mtx);
		return (NULL);
	}
	sma_sc->sma_alloc += (int64_t)size;
	sma_sc->stats->c_bytes += size;
	sma_sc->stats->g_alloc++;
	sma_sc->stats->g_bytes += size;
	if (sma_limited(sma_sc))
		sma_sc->stats->g_space -= size;
	Lck_Unlock(&sma_sc->sma_mtx);

	p = malloc(size);
	if (p != NULL) {
		sma = static_cast<struct sma *>(calloc(1, sizeof *sma));
		if (sma == NULL)
			free(p);
	}
	// Undoes each figure raised above except c_req: the request was made, and now counts as failed
	// too.
	if (sma == NULL) {
		Lck_Lock(&sma_sc->sma_mtx);
		sma_sc->stats->c_fail++;
		sma_sc->sma_alloc -= (int64_t)size;
		sma_sc->stats->c_bytes -= size;
		sma_sc->stats->g_alloc--;
		sma_sc->stats->g_bytes -= size;
		if (sma_limited(sma_sc))
			sma_sc->stats->g_space += size;
		Lck_Unlock(&sma_sc->sma_mtx);
		return (NULL);
	}
	sma->magic = SMA_MAGIC;
	sma->sz = size;
	sma->sc = sma_sc;
	sma->s.magic = STORAGE_MAGIC;
	sma->s.priv = sma;
	sma->s.ptr = static_cast<unsigned char *>(p);
	sma->s.len = 0;
	sma->s.space = (uint32_t)size;
	return (&sma->s);
}

static void
sma_free(struct storage *s)
{
	struct sma_sc *sma_sc;
	struct sma *sma;

	QCHECK_OBJ_NN(s, STORAGE_MAGIC);
	QCAST_OBJ_NN(sma, static_cast<struct sma *>(s->priv), SMA_MAGIC);
	sma_sc = sma->sc;
	QCHECK_OBJ_NN(sma_sc, SMA_SC_MAGIC);
	// A segment must come back with the space it was given: shrinking s.space on the way would
	// part it from the size charged.
	QCHECK(sma->sz == sma->s.space);

	Lck_Lock(&sma_sc->sma_mtx);
	sma_sc->sma_alloc -= (int64_t)sma->sz;
	sma_sc->stats->g_alloc--;
	sma_sc->stats->g_bytes -= sma->sz;
	sma_sc->stats->c_freed += sma->sz;
	if (sma_limited(sma_sc))
		sma_sc->stats->g_space += sma->sz;
	Lck_Unlock(&sma_sc->sma_mtx);
	// Data and bookkeeping are separate blocks, so both are freed; s lies inside sma and is gone
	// after this.
	free(sma->s.ptr);
	*(volatile uint32_t *)&sma->magic = 0;
	free(sma);
}

static int64_t
sma_used_space(const struct stevedore *st)
{
	struct sma_sc *sma_sc;

	QCAST_OBJ_NN(sma_sc, static_cast<struct sma_sc *>(st->priv),
	    SMA_SC_MAGIC);
	return (sma_sc->sma_alloc);
}

// Without a limit this is SMA_NO_LIMIT less the bytes in use, which says nothing about the memory
// really left.
static int64_t
sma_free_space(const struct stevedore *st)
{
	struct sma_sc *sma_sc;

	QCAST_OBJ_NN(sma_sc, static_cast<struct sma_sc *>(st->priv),
	    SMA_SC_MAGIC);
	return (sma_sc->sma_max - sma_sc->sma_alloc);
}

// Sets up priv with the limit alone; lock, statistics and LRU list wait for sma_open. No argument
// or an empty one means no limit. smd_init relies on nothing here keeping a pointer into av.
void
sma_init(struct stevedore *parent, int ac, char * const *av)
{
	const char *e;
	uint64_t u;
	struct sma_sc *sc;

	QCHECK_OBJ_NN(parent, STEVEDORE_MAGIC);
	QCHECK(ac >= 0);
	sc = static_cast<struct sma_sc *>(calloc(1, sizeof *sc));
	QCHECK_NN(sc);
	sc->magic = SMA_SC_MAGIC;
	sc->sma_max = SMA_NO_LIMIT;
	parent->priv = sc;

	QCHECK(av[ac] == NULL);
	if (ac > 1) {
		fprintf(stderr, "Error: (-s%s) too many arguments\n",
		    parent->name);
		sma_usage_exit();
	}
	if (ac == 0 || *av[0] == '\0')
		return;

	e = QNUM_2bytes(av[0], &u, 0);
	if (e != NULL) {
		fprintf(stderr, "Error: (-s%s) size \"%s\": %s\n",
		    parent->name, av[0], e);
		sma_usage_exit();
	}
	if (u < 1024 * 1024) {
		fprintf(stderr, "Error: (-s%s) size \"%s\": too small, did you "
		    "forget to specify M or G?\n", parent->name, av[0]);
		sma_usage_exit();
	}
	sc->sma_max = (int64_t)u;
}

// Needs the priv that sma_init made. The lock class is created once and shared by later stores,
// debug ones included, while the lock, the statistics and the LRU list belong to this store.
void
sma_open(struct stevedore *st)
{
	struct sma_sc *sma_sc;

	QCAST_OBJ_NN(sma_sc, static_cast<struct sma_sc *>(st->priv),
	    SMA_SC_MAGIC);
	st->lru = LRU_Alloc();
	if (lck_sma == NULL)
		lck_sma = Lck_CreateClass(NULL, "sma");
	Lck_New(&sma_sc->sma_mtx, lck_sma);
	sma_sc->stats = QSC_sma_New(NULL, &sma_sc->qsc_seg, "%s", st->ident);
	QCHECK_NN(sma_sc->stats);
	// Starts at the full limit and then moves against g_bytes, so that the two add up to sma_max.
	if (sma_limited(sma_sc))
		sma_sc->stats->g_space = (uint64_t)sma_sc->sma_max;
}

const struct stevedore sma_stevedore = {
	.magic		= STEVEDORE_MAGIC,
	.name		= "malloc",
	.init		= sma_init,
	.open		= sma_open,
	.allocobj	= SML_allocobj,
	.panic		= SML_panic,
	.allocbuf	= SML_AllocBuf,
	.freebuf	= SML_FreeBuf,
	.sml_alloc	= sma_alloc,
	.sml_free	= sma_free,
	.methods	= &SML_methods,
	.var_free_space	= sma_free_space,
	.var_used_space	= sma_used_space,
	.list		= {},
};
