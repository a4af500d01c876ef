// File storage: a file mapped shared into the worker, in pieces when one
// mapping of the whole cannot be had, and carved into chunks of whole
// granules. Free chunks wait in buckets by size, each in file-offset order
// so that allocations favour the start of the file; a release joins the
// chunk with free neighbours.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "qas.h"
#include "qfil.h"
#include "qlck.h"
#include "qnum.h"
#include "qsc.h"
#include "qstv.h"

#include "mgt/mgt.h"
#include "storage/storage.h"
#include "storage/storage_file.h"

// Turns one backing file into storage segments. smf_init parses the arguments, gets the file and
// allocates its space; smf_open then maps it and gives each mapped piece to new_smf, which enters
// it as a used chunk and releases it, so that joining and filing happen in free_smf alone. After
// that, smf_alloc and smf_free wrap alloc_smf and free_smf in the store's lock and keep the
// statistics. Whenever the lock is free, a chunk is on the order list, sorted by address, and also
// on either the used list or one free bucket, as alloc and flist tell.
#define SMF_CTX			"-sfile"
// The first piece tried is below this; pieces halve from there.
#define SMF_FIRST_FAIL		((uintmax_t)1 << 30)
// Fewer granules than this mapped is not worth running with.
#define SMF_MIN_PAGES		128

smf_mmap_f *smf_mmap = mmap;

// Created when the first file store opens.
static struct QSC_lck *lck_smf;

static void
smf_usage_exit(void)
{
	fputs("(-? gives usage)\n", stderr);
	exit(2);
}

/*--------------------------------------------------------------------
 * Buckets, lock held.
 */

static unsigned
smf_bucket(const struct smf_sc *sc, off_t size)
{
	// With granules of 4096, 8192 bytes belong in bucket 2, while 131072 bytes, 32 granules,
	// already belong in the last bucket, 32.
	uint64_t b = (uint64_t)size / sc->pagesize;

	return (b >= SMF_NBUCKET - 1 ? SMF_NBUCKET - 1 : (unsigned)b);
}

// A chunk of exactly 32 granules shares the last bucket but still counts as a fragment; large
// starts at 33.
static int
smf_is_large(const struct smf_sc *sc, off_t size)
{
	return ((uint64_t)size / sc->pagesize > SMF_NBUCKET - 1);
}

// Files a free chunk ahead of the first one with a higher offset. Its size must be final by now,
// because the bucket and the gauge follow from it and remfree works both out again.
static void
insfree(struct smf_sc *sc, struct smf *sp)
{
	struct smf *sp2;
	unsigned b;
	off_t least;

	QCHECK_OBJ_NN(sc, SMF_SC_MAGIC);
	QCHECK_OBJ_NN(sp, SMF_MAGIC);
	Lck_AssertHeld(&sc->mtx);
	Lck_AssertOwned(&sc->mtx);
	QCHECK(sp->alloc == 0);
	QCHECK(sp->flist == NULL);
	QCHECK(sp->size > 0 && sp->size % sc->pagesize == 0);
	b = smf_bucket(sc, sp->size);
	if (smf_is_large(sc, sp->size))
		sc->stats->g_smf_large++;
	else
		sc->stats->g_smf_frag++;
	sp->flist = &sc->free[b];
	least = (off_t)b * sc->pagesize;
	QTAILQ_FOREACH(sp2, sp->flist, status) {
		QCHECK(sp2->alloc == 0);
		QCHECK(sp2->flist == sp->flist);
		QCHECK(sp2->size >= least);
		if (sp2->offset > sp->offset)
			break;
	}
	if (sp2 == NULL)
		QTAILQ_INSERT_TAIL(sp->flist, sp, status);
	else
		QTAILQ_INSERT_BEFORE(sp2, sp, status);
}

// Must run before a free chunk changes size: bucket and gauge are found from the size, and a
// changed one would fail the flist check or lower the wrong gauge.
static void
remfree(const struct smf_sc *sc, struct smf *sp)
{
	QCHECK_OBJ_NN(sc, SMF_SC_MAGIC);
	QCHECK_OBJ_NN(sp, SMF_MAGIC);
	Lck_AssertHeld(&sc->mtx);
	Lck_AssertOwned(&sc->mtx);
	QCHECK(sp->alloc == 0);
	QCHECK(sp->flist == &sc->free[smf_bucket(sc, sp->size)]);
	if (smf_is_large(sc, sp->size))
		sc->stats->g_smf_large--;
	else
		sc->stats->g_smf_frag--;
	QTAILQ_REMOVE(sp->flist, sp, status);
	sp->flist = NULL;
}

/*--------------------------------------------------------------------
 * Chunks, lock held.
 */

static struct smf *
alloc_smf(struct smf_sc *sc, off_t bytes)
{
	struct smf *sp = NULL, *sp2;
	uint64_t n;
	unsigned b;

	QCHECK(bytes > 0 && bytes % sc->pagesize == 0);
	n = (uint64_t)bytes / sc->pagesize;
	if (n < SMF_NBUCKET - 1) {
		// Chunks in one of these buckets are all the same size, so the first hit is the tightest
		// fit at its lowest offset. A request for 3 granules that finds buckets 3 and 4 empty
		// takes a chunk of 5 and leaves 2.
		for (b = (unsigned)n; b < SMF_NBUCKET - 1; b++) {
			sp = QTAILQ_FIRST(&sc->free[b]);
			if (sp != NULL)
				break;
		}
	}
	// Reached by large requests and by small ones that found nothing above. The last bucket mixes
	// sizes, so it is walked for the first chunk that is big enough.
	if (sp == NULL) {
		QTAILQ_FOREACH(sp, &sc->free[SMF_NBUCKET - 1], status)
			if (sp->size >= bytes)
				break;
	}
	if (sp == NULL)
		return (NULL);
	QCHECK(sp->size >= bytes);

	remfree(sc, sp);
	if (sp->size == bytes) {
		sp->alloc = 1;
		QTAILQ_INSERT_TAIL(&sc->used, sp, status);
		return (sp);
	}

	// The front goes out, the rest stays free.
	sp2 = static_cast<struct smf *>(malloc(sizeof *sp2));
	QCHECK_NN(sp2);
	sc->stats->g_smf++;
	*sp2 = *sp;
	// The copy brought magic, sc, ptr and offset along, and a null flist thanks to remfree. Its
	// list links are stale until the inserts below set them.
	sp2->size = bytes;
	sp2->alloc = 1;
	sp->size -= bytes;
	sp->ptr += bytes;
	sp->offset += bytes;
	// The part handed out has the lower addresses, so it goes before sp; free_smf finds neighbours
	// only if order stays sorted.
	QTAILQ_INSERT_BEFORE(sp, sp2, order);
	QTAILQ_INSERT_TAIL(&sc->used, sp2, status);
	insfree(sc, sp);
	return (sp2);
}

// Joins only what is adjacent in memory as well as in the file: pieces
// mapped apart stay apart.
static void
free_smf(struct smf *sp)
{
	struct smf *sp2;
	struct smf_sc *sc;

	QCHECK_OBJ_NN(sp, SMF_MAGIC);
	sc = sp->sc;
	QCHECK_OBJ_NN(sc, SMF_SC_MAGIC);
	QCHECK(sp->alloc != 0);
	QCHECK(sp->size > 0 && sp->size % sc->pagesize == 0);
	QTAILQ_REMOVE(&sc->used, sp, status);
	sp->alloc = 0;

	sp2 = QTAILQ_NEXT(sp, order);
	if (sp2 != NULL && sp2->alloc == 0 &&
	    sp2->ptr == sp->ptr + sp->size &&
	    sp2->offset == sp->offset + sp->size) {
		sp->size += sp2->size;
		QTAILQ_REMOVE(&sc->order, sp2, order);
		remfree(sc, sp2);
		QFINI_OBJ(sp2);
		free(sp2);
		sc->stats->g_smf--;
	}

	// By now sp may have absorbed its successor, so one release can turn three chunks into one.
	// Here the lower chunk survives and sp is freed, which is why callers must not touch sp after
	// free_smf.
	sp2 = QTAILQ_PREV(sp, smfhead, order);
	if (sp2 != NULL && sp2->alloc == 0 &&
	    sp2->ptr + sp2->size == sp->ptr &&
	    sp2->offset + sp2->size == sp->offset) {
		remfree(sc, sp2);
		sp2->size += sp->size;
		QTAILQ_REMOVE(&sc->order, sp, order);
		QFINI_OBJ(sp);
		free(sp);
		sc->stats->g_smf--;
		sp = sp2;
	}

	insfree(sc, sp);
}

// Successive pieces can land at unrelated addresses, so the place in order is searched by address
// and not by file offset. The chunk starts as used because free_smf insists on that; it then joins
// pieces that happen to adjoin.
static void
new_smf(struct smf_sc *sc, unsigned char *ptr, off_t off, size_t len)
{
	struct smf *sp, *sp2;

	QCHECK(len % sc->pagesize == 0);
	sp = static_cast<struct smf *>(calloc(1, sizeof *sp));
	QCHECK_NN(sp);
	sp->magic = SMF_MAGIC;
	sp->s.magic = STORAGE_MAGIC;
	sc->stats->g_smf++;
	sp->sc = sc;
	sp->size = (off_t)len;
	sp->ptr = ptr;
	sp->offset = off;
	sp->alloc = 1;

	QTAILQ_FOREACH(sp2, &sc->order, order) {
		if (sp->ptr < sp2->ptr) {
			QTAILQ_INSERT_BEFORE(sp2, sp, order);
			break;
		}
	}
	if (sp2 == NULL)
		QTAILQ_INSERT_TAIL(&sc->order, sp, order);
	QTAILQ_INSERT_HEAD(&sc->used, sp, status);
	free_smf(sp);
}

/*--------------------------------------------------------------------
 * Mapping the file, halving a piece that cannot be mapped.
 */

static const int smf_advice[] = {
	MADV_NORMAL,
	MADV_RANDOM,
	MADV_SEQUENTIAL,
};

// Maps the range in one go or splits it in two. The whole recursion shares fail, the size from
// which mapping is no longer tried, and each failure lowers it. A 4 GiB file starts with fail at 1
// GiB, so it is halved three times and mapped as eight pieces of 512 MiB; should one of those
// fail, it and the ones after it are halved again.
static void
smf_open_chunk(struct smf_sc *sc, off_t sz, off_t off, off_t *fail,
    off_t *sum)
{
	void *p;
	off_t h;

	QCHECK(sz > 0);
	QCHECK(sz % sc->pagesize == 0);
	QCHECK(off % sc->pagesize == 0);

	// A failure below 128 granules ends all further attempts. What is mapped already stays, and
	// smf_open decides whether the sum will do.
	if (*fail < (off_t)sc->pagesize * SMF_MIN_PAGES)
		return;

	if (sz < *fail && (uintmax_t)sz < SIZE_MAX) {
		p = smf_mmap(NULL, (size_t)sz, PROT_READ | PROT_WRITE,
		    MAP_SHARED, sc->fd, off);
		if (p != MAP_FAILED) {
			(void)madvise(p, (size_t)sz, smf_advice[sc->advice]);
			*sum += sz;
			new_smf(sc, static_cast<unsigned char *>(p), off,
			    (size_t)sz);
			return;
		}
		*fail = sz;
	}

	// A single granule has no halves: it is left unmapped.
	if (sz == (off_t)sc->pagesize)
		return;
	// Rounding the first half down and giving the second the remainder keeps both in whole
	// granules without losing any: 5 granules split into 2 and 3.
	h = sz / 2;
	h -= h % sc->pagesize;
	smf_open_chunk(sc, h, off, fail, sum);
	smf_open_chunk(sc, sz - h, off + h, fail, sum);
}

/*--------------------------------------------------------------------
 * The stevedore.
 */

void
smf_init(struct stevedore *parent, int ac, char * const *av)
{
	const char *size = NULL, *fn, *r;
	struct smf_sc *sc;
	unsigned u, pagesize;
	uint64_t g;
	uintmax_t sz;
	// An index into smf_advice; random unless the fourth argument says otherwise.
	int advice = 1;

	QCHECK_OBJ_NN(parent, STEVEDORE_MAGIC);
	QCHECK(ac >= 0);
	QCHECK(av[ac] == NULL);

	// The arguments are path, size, granularity and advice, in that order. An empty string in any
	// but the first keeps the default.
	if (ac > 4) {
		fprintf(stderr, "Error: (" SMF_CTX ") too many arguments\n");
		smf_usage_exit();
	}
	fn = ac > 0 ? av[0] : NULL;
	if (fn == NULL || *fn == '\0') {
		fprintf(stderr, "Error: (" SMF_CTX ") path is mandatory\n");
		smf_usage_exit();
	}
	if (ac > 1 && *av[1] != '\0')
		size = av[1];

	// Sizes are rounded by masking and chunks start at mmap offsets: a
	// granularity must be a power of two and at least a system page.
	pagesize = (unsigned)getpagesize();
	if (ac > 2 && *av[2] != '\0') {
		r = QNUM_2bytes(av[2], &g, 0);
		if (r != NULL) {
			fprintf(stderr, "Error: (" SMF_CTX
			    ") granularity \"%s\": %s\n", av[2], r);
			smf_usage_exit();
		}
		// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 6144 & 6143 is
		// 4096.
		if (g == 0 || (g & (g - 1)) != 0) {
			fprintf(stderr, "Error: (" SMF_CTX
			    ") granularity \"%s\": not a power of two\n",
			    av[2]);
			smf_usage_exit();
		}
		if (g > SMF_FIRST_FAIL) {
			fprintf(stderr, "Error: (" SMF_CTX
			    ") granularity \"%s\": too large\n", av[2]);
			smf_usage_exit();
		}
		// A value below the system page is accepted without effect: 1024 leaves pagesize at 4096
		// where pages are that big.
		if (g > pagesize)
			pagesize = (unsigned)g;
	}
	if (ac > 3 && *av[3] != '\0') {
		if (!strcmp(av[3], "normal"))
			advice = 0;
		else if (!strcmp(av[3], "random"))
			advice = 1;
		else if (!strcmp(av[3], "sequential"))
			advice = 2;
		else {
			fprintf(stderr, "Error: (-s file) invalid advice: "
			    "\"%s\"", av[3]);
			smf_usage_exit();
		}
	}

	sc = static_cast<struct smf_sc *>(calloc(1, sizeof *sc));
	QCHECK_NN(sc);
	sc->magic = SMF_SC_MAGIC;
	sc->advice = advice;
	sc->pagesize = pagesize;
	QTAILQ_INIT(&sc->order);
	for (u = 0; u < SMF_NBUCKET; u++)
		QTAILQ_INIT(&sc->free[u]);
	QTAILQ_INIT(&sc->used);
	parent->priv = sc;

	// A path given is the caller's; a temporary file's name is ours.
	if (STV_GetFile(fn, &sc->fd, &sc->filename, SMF_CTX) != 2) {
		sc->filename = strdup(fn);
		QCHECK_NN(sc->filename);
	}
	MCH_Fd_Inherit(sc->fd, "storage_file");
	// May raise sc->pagesize to the file system's block size, so nothing may be measured in
	// granules before this.
	sz = STV_FileSize(sc->fd, size, &sc->pagesize, SMF_CTX);
	sc->filesize = sz;
	if (QFIL_allocate(sc->fd, (off_t)sz, 0)) {
		fprintf(stderr, "Error: (" SMF_CTX ") allocation error: %s\n",
		    strerror(errno));
		smf_usage_exit();
	}
}

void
smf_open(struct stevedore *st)
{
	struct smf_sc *sc;
	off_t fail = (off_t)SMF_FIRST_FAIL, sum = 0;
	uintmax_t min;

	QCHECK_OBJ_NN(st, STEVEDORE_MAGIC);
	QCAST_OBJ_NN(sc, static_cast<struct smf_sc *>(st->priv), SMF_SC_MAGIC);
	st->lru = LRU_Alloc();
	if (lck_smf == NULL)
		lck_smf = Lck_CreateClass(NULL, "smf");
	sc->stats = QSC_smf_New(NULL, &sc->qsc_seg, "%s", st->ident);
	QCHECK_NN(sc->stats);
	Lck_New(&sc->mtx, lck_smf);
	// insfree and remfree check that the lock is held, so mapping takes it too.
	Lck_Lock(&sc->mtx);
	if (sc->filesize > 0)
		smf_open_chunk(sc, (off_t)sc->filesize, 0, &fail, &sum);
	Lck_Unlock(&sc->mtx);
	if (sum < (off_t)sc->pagesize * SMF_MIN_PAGES) {
		// Rounded up to whole megabytes: 128 granules of 4096 bytes are 512 KiB, reported as 1 MB.
		min = ((uintmax_t)sc->pagesize * SMF_MIN_PAGES +
		    (1024 * 1024 - 1)) >> 20;
		fprintf(stderr, "Error: " SMF_CTX " too small for this "
		    "architecture, minimum size is %jd MB\n", (intmax_t)min);
		smf_usage_exit();
	}
	printf("SMF.%s mmap'ed %ju bytes of %ju\n", st->ident,
	    (uintmax_t)sum, (uintmax_t)sc->filesize);
	(void)fflush(stdout);
	// What could not be mapped cannot be handed out either.
	sc->stats->g_space += (uint64_t)sum;
}

// Rounds the request up to whole granules, so the segment can have more space than asked for: 5000
// bytes become 8192 with granules of 4096. Returns null if no single free chunk is large enough,
// even when g_space says that much is free in total.
static struct storage *
smf_alloc(const struct stevedore *st, size_t size)
{
	struct smf_sc *sc;
	struct smf *sp;

	QCAST_OBJ_NN(sc, static_cast<struct smf_sc *>(st->priv), SMF_SC_MAGIC);
	QCHECK(size > 0);
	QCHECK(size <= SML_MAX_SEGMENT);
	size += sc->pagesize - 1;
	size &= ~((size_t)sc->pagesize - 1);
	Lck_Lock(&sc->mtx);
	sc->stats->c_req++;
	sp = alloc_smf(sc, (off_t)size);
	if (sp == NULL) {
		sc->stats->c_fail++;
		Lck_Unlock(&sc->mtx);
		return (NULL);
	}
	sc->stats->c_bytes += size;
	sc->stats->g_alloc++;
	sc->stats->g_bytes += size;
	sc->stats->g_space -= size;
	Lck_Unlock(&sc->mtx);

	QCHECK(sp->size == (off_t)size);
	QCHECK(size <= UINT32_MAX);
	sp->s.magic = STORAGE_MAGIC;
	sp->s.priv = sp;
	sp->s.ptr = sp->ptr;
	sp->s.len = 0;
	sp->s.space = (uint32_t)size;
	return (&sp->s);
}

static void
smf_free(struct storage *s)
{
	struct smf *sp;
	struct smf_sc *sc;

	QCHECK_OBJ_NN(s, STORAGE_MAGIC);
	QCAST_OBJ_NN(sp, static_cast<struct smf *>(s->priv), SMF_MAGIC);
	sc = sp->sc;
	QCHECK_OBJ_NN(sc, SMF_SC_MAGIC);
	Lck_Lock(&sc->mtx);
	// The statistics come first because free_smf may enlarge sp or merge it into its predecessor
	// and free it.
	sc->stats->c_freed += (uint64_t)sp->size;
	sc->stats->g_space += (uint64_t)sp->size;
	sc->stats->g_bytes -= (uint64_t)sp->size;
	sc->stats->g_alloc--;
	free_smf(sp);
	Lck_Unlock(&sc->mtx);
}

const struct stevedore smf_stevedore = {
	.magic		= STEVEDORE_MAGIC,
	.name		= "file",
	.init		= smf_init,
	.open		= smf_open,
	.allocobj	= SML_allocobj,
	.panic		= SML_panic,
	.allocbuf	= SML_AllocBuf,
	.freebuf	= SML_FreeBuf,
	.sml_alloc	= smf_alloc,
	.sml_free	= smf_free,
	.methods	= &SML_methods,
	.list		= {},
};
