// Memory pools: blocks handed out and taken back under a short lock, while a
// guard thread allocates ahead of demand and frees surplus, old and
// outgrown blocks, so that callers never allocate or free on the hot path.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(QUORLAN_SANITIZE_ADDRESS)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>

#include "qas.h"
#include "qlck.h"
#include "qmpl.h"
#include "qqueue.h"
#include "qsc.h"
#include "qthr.h"
#include "qtim.h"

struct memitem {
	unsigned			magic;
#define MEMITEM_MAGIC			0x42e55401
	unsigned			size;
	QTAILQ_ENTRY(memitem)		list;
	qtim_real			touched;
};
static_assert(sizeof(struct memitem) == MPL_HEADER,
    "the header keeps the usable memory 16-byte aligned");

QTAILQ_HEAD(memhead_s, memitem);

struct mempool {
	unsigned			magic;
#define MEMPOOL_MAGIC			0x37a75a8d
	char				name[4 + MPL_NAME_MAX + 1];
	struct memhead_s		list;
	struct memhead_s		surplus;
	struct lock			mtx;
	volatile struct poolparam	*param;
	volatile unsigned		*cur_size;
	uint64_t			live;
	struct qsc_seg			*qsc_seg;
	struct QSC_mempool		*qsc;
	unsigned			n_pool;
	// Blocks on the surplus list, so the guard can look without the lock.
	unsigned			n_surplus;
	pthread_t			thread;
	qtim_real			t_now;
	int				self_destruct;
};

// Fields the guard reads without the lock, and parameters the manager may
// rewrite at any time: single relaxed loads and stores, never torn.
template <class T>
static inline T
rd(const volatile T *p)
{
	return (std::atomic_ref<T>(*const_cast<T *>(p)).load(
	    std::memory_order_relaxed));
}

template <class T>
static inline void
wr(T *p, T v)
{
	std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
}

static void
set_npool(struct mempool *mpl, unsigned n)
{
	wr(&mpl->n_pool, n);
	mpl->qsc->pool = n;
}

/*--------------------------------------------------------------------
 * Large blocks (a request's or a fetch's workspace) come straight from the
 * kernel, page-aligned, and clearing one hands its pages back instead of
 * writing zeros over them: the pages read as zero when next touched. So a
 * block that waits in the pool, or one of the many a burst of connections
 * leaves behind, holds a page rather than its whole size, and a request
 * that used a few kilobytes of its workspace is not charged for the rest.
 */

static const size_t mpl_map_min = 64 * 1024;

static size_t
mpl_pagesize(void)
{
	static const size_t pg = (size_t)sysconf(_SC_PAGESIZE);

	return (pg);
}

static int
mpl_mapped(unsigned s)
{
	return (s >= mpl_map_min);
}

static size_t
mpl_maplen(unsigned s)
{
	size_t pg = mpl_pagesize();

	return (((size_t)s + pg - 1) / pg * pg);
}

// Zeroes the usable bytes of a block. A large block's pages that were
// never touched (or were handed back) read as zero already: only those in
// memory are written over, as long as they are few; a block that held more
// hands them back instead, so that a big request does not leave its pages
// to every later user of the block.
static const size_t mpl_keep_pages = 8;

static void
mpl_clear(struct memitem *mi)
{
	unsigned char vec[64];
	size_t pg, len, off, n, i, chunk, nres;
	char *base;

	if (!mpl_mapped(mi->size)) {
		memset(mi + 1, 0, mi->size - sizeof *mi);
		return;
	}
	pg = mpl_pagesize();
	base = reinterpret_cast<char *>(mi);
	len = mpl_maplen(mi->size);
	n = len / pg;
	nres = 0;
	// The first look covers a whole block of up to 64 pages, so the
	// clearing below asks again only for larger ones.
	for (off = 0; off < n; off += chunk) {
		chunk = n - off < sizeof vec ? n - off : sizeof vec;
		QCHECK_Z(mincore(base + off * pg, chunk * pg, vec));
		for (i = 0; i < chunk; i++)
			nres += vec[i] & 1;
		if (nres > mpl_keep_pages)
			break;
	}
	if (nres > mpl_keep_pages) {
		memset(mi + 1, 0, pg - sizeof *mi);
		QCHECK_Z(madvise(base + pg, len - pg, MADV_DONTNEED));
		return;
	}
	for (off = 0; off < n; off += chunk) {
		chunk = n - off < sizeof vec ? n - off : sizeof vec;
		if (n > sizeof vec)
			QCHECK_Z(mincore(base + off * pg, chunk * pg, vec));
		for (i = 0; i < chunk; i++) {
			if (!(vec[i] & 1))
				continue;
			if (off + i == 0)
				memset(mi + 1, 0, pg - sizeof *mi);
			else
				memset(base + (off + i) * pg, 0, pg);
		}
	}
}

// A block's header, at p, of size s; a mapped one of len bytes is made
// known to the leak check.
static struct memitem *
mpl_mark(void *p, unsigned s, size_t len)
{
	struct memitem *mi = static_cast<struct memitem *>(p);

#if defined(QUORLAN_SANITIZE_ADDRESS)
	// The leak check scans the heap, not mappings of our own: a request's
	// buffers held only from its block would be reported as leaked
	// whenever the check ran while it was out.
	if (len > 0)
		__lsan_register_root_region(p, len);
#else
	(void)len;
#endif
	mi->magic = MEMITEM_MAGIC;
	mi->size = s;
	return (mi);
}

// The size of the blocks allocated last; set outside the pool lock, by
// callers and the guard alike.
static void
mpl_sized(const struct mempool *mpl, unsigned s)
{
	wr(&mpl->qsc->sz_wanted, (uint64_t)s);
	wr(&mpl->qsc->sz_actual, (uint64_t)(s - sizeof(struct memitem)));
}

static struct memitem *
mpl_alloc(const struct mempool *mpl)
{
	struct memitem *mi;
	unsigned s;
	void *p;

	s = rd(mpl->cur_size);
	// A block must at least hold its header.
	QCHECK(s > sizeof *mi);
	if (mpl_mapped(s)) {
		p = mmap(NULL, mpl_maplen(s), PROT_READ | PROT_WRITE,
		    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		QCHECK(p != MAP_FAILED);
		mi = mpl_mark(p, s, mpl_maplen(s));
	} else {
		p = calloc(1, s);
		QCHECK_NN(p);
		mi = mpl_mark(p, s, 0);
	}
	mpl_sized(mpl, s);
	return (mi);
}

// A pool that has run dry maps its large blocks a run at a time: every
// mapping takes the process's address-space lock for writing, which page
// faults and thread creation wait for, so that a burst of requests (an
// HTTP/2 client opens a hundred at once) mapping one block each holds up
// the whole worker. The blocks of a run stay separate mappings to the rest
// of the pool: each is freed, and its pages handed back, on its own.
static const unsigned mpl_run = 16;

static struct memitem *
mpl_alloc_run(struct mempool *mpl)
{
	struct memitem *mi, *first;
	unsigned s, u;
	size_t len;
	char *p;

	s = rd(mpl->cur_size);
	if (!mpl_mapped(s))
		return (mpl_alloc(mpl));
	QCHECK(s > sizeof *mi);
	len = mpl_maplen(s);
	p = static_cast<char *>(mmap(NULL, len * mpl_run,
	    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	QCHECK(p != MAP_FAILED);
	mpl_sized(mpl, s);
	first = mpl_mark(p, s, len);
	Lck_Lock(&mpl->mtx);
	for (u = 1; u < mpl_run; u++) {
		mi = mpl_mark(p + u * len, s, len);
		mi->touched = rd(&mpl->t_now);
		QTAILQ_INSERT_TAIL(&mpl->list, mi, list);
	}
	set_npool(mpl, mpl->n_pool + mpl_run - 1);
	Lck_Unlock(&mpl->mtx);
	return (first);
}

static void
mpl_free_item(struct memitem *mi)
{
	QCHECK_OBJ_NN(mi, MEMITEM_MAGIC);
	mi->magic = 0;
	if (mpl_mapped(mi->size)) {
#if defined(QUORLAN_SANITIZE_ADDRESS)
		__lsan_unregister_root_region(mi, mpl_maplen(mi->size));
#endif
		QCHECK_Z(munmap(mi, mpl_maplen(mi->size)));
	}
	else
		free(mi);
}

static struct memitem *
mpl_take_first(struct memhead_s *h)
{
	struct memitem *mi = QTAILQ_FIRST(h);

	QCHECK_OBJ_NN(mi, MEMITEM_MAGIC);
	QTAILQ_REMOVE(h, mi, list);
	return (mi);
}

static void
mpl_to_surplus(struct mempool *mpl, struct memitem *mi)
{
	QTAILQ_INSERT_HEAD(&mpl->surplus, mi, list);
	wr(&mpl->n_surplus, mpl->n_surplus + 1);
}

/*--------------------------------------------------------------------*/

static void
mpl_dismantle(struct mempool *mpl, struct memitem *mi)
{
	QCHECK_Z(mpl->live);
	if (mi != NULL)
		mpl_free_item(mi);
	while (!QTAILQ_EMPTY(&mpl->list)) {
		mi = mpl_take_first(&mpl->list);
		set_npool(mpl, mpl->n_pool - 1);
		mpl_free_item(mi);
	}
	while (!QTAILQ_EMPTY(&mpl->surplus)) {
		mi = mpl_take_first(&mpl->surplus);
		wr(&mpl->n_surplus, mpl->n_surplus - 1);
		mpl_free_item(mi);
	}
	QSC_mempool_Destroy(&mpl->qsc_seg);
	mpl->qsc = NULL;
	Lck_Unlock(&mpl->mtx);
	Lck_Delete(&mpl->mtx);
	QFINI_OBJ(mpl);
	free(mpl);
}

// One block is added or freed per pass, and the lock is only ever tried:
// callers of MPL_Get and MPL_Free never wait for the guard.
static void *
mpl_guard(void *priv)
{
	struct mempool *mpl;
	struct memitem *mi = NULL, *freeme;
	qtim_real last = 0, t_now;
	qtim_dur slp = 0.15;
	unsigned n_pool, minp, maxp, cur;
	double age;

	QCAST_OBJ_NN(mpl, static_cast<struct mempool *>(priv), MEMPOOL_MAGIC);
	THR_Init();
	THR_SetName(mpl->name);

	while (1) {
		QTIM_sleep(slp);
		slp = 0.814;
		t_now = QTIM_real();
		wr(&mpl->t_now, t_now);

		n_pool = rd(&mpl->n_pool);
		minp = rd(&mpl->param->min_pool);
		maxp = rd(&mpl->param->max_pool);
		age = rd(&mpl->param->max_age);
		cur = rd(mpl->cur_size);

		if (mi != NULL && (n_pool > maxp || mi->size < cur)) {
			mpl_free_item(mi);
			mi = NULL;
		}
		if (mi == NULL && n_pool < minp)
			mi = mpl_alloc(mpl);

		if (!(n_pool < minp && mi != NULL) && n_pool <= maxp &&
		    rd(&mpl->n_surplus) == 0 && !(t_now > last + age / 10.) &&
		    !rd(&mpl->self_destruct))
			continue;

		if (Lck_Trylock(&mpl->mtx)) {
			slp = 0.314;
			continue;
		}

		if (mpl->self_destruct) {
			mpl_dismantle(mpl, mi);
			return (NULL);
		}

		// The lists may have changed since the look above.
		minp = rd(&mpl->param->min_pool);
		maxp = rd(&mpl->param->max_pool);
		cur = rd(mpl->cur_size);
		freeme = NULL;
		slp = 0.314;
		bool more = true;	// go on to the surplus and age checks

		if (mpl->n_pool < minp && mi != NULL && mi->size >= cur) {
			mi->touched = t_now;
			QTAILQ_INSERT_HEAD(&mpl->list, mi, list);
			set_npool(mpl, mpl->n_pool + 1);
			mi = NULL;
			slp = 0.01;
			if (mpl->n_pool > maxp) {
				freeme = mpl_take_first(&mpl->list);
				set_npool(mpl, mpl->n_pool - 1);
				mpl->qsc->surplus++;
				more = false;
			}
		} else if (mpl->n_pool < minp && mi != NULL) {
			freeme = mi;
			mi = NULL;
			more = false;
		} else if (mpl->n_pool > maxp) {
			if (mi != NULL) {
				freeme = mi;
				mi = NULL;
			} else {
				freeme = mpl_take_first(&mpl->list);
				set_npool(mpl, mpl->n_pool - 1);
				mpl->qsc->surplus++;
				slp = 0.01;
			}
			more = false;
		} else if (mi != NULL) {
			freeme = mi;
			mi = NULL;
			more = false;
		}

		if (more && !QTAILQ_EMPTY(&mpl->surplus)) {
			freeme = mpl_take_first(&mpl->surplus);
			wr(&mpl->n_surplus, mpl->n_surplus - 1);
			slp = 0.01;
		} else if (more && mpl->n_pool > minp) {
			struct memitem *old =
			    QTAILQ_LAST(&mpl->list, memhead_s);

			QCHECK_OBJ_NN(old, MEMITEM_MAGIC);
			if (t_now > old->touched + rd(&mpl->param->max_age)) {
				QTAILQ_REMOVE(&mpl->list, old, list);
				set_npool(mpl, mpl->n_pool - 1);
				mpl->qsc->timeout++;
				freeme = old;
				slp = 0.01;
			} else
				last = t_now;
		}
		if (mpl->n_pool <= minp)
			last = t_now;
		Lck_Unlock(&mpl->mtx);
		if (freeme != NULL)
			mpl_free_item(freeme);
	}
}

/*--------------------------------------------------------------------*/

struct mempool *
MPL_New(const char *name, volatile struct poolparam *pp,
    volatile unsigned *cur_size)
{
	struct mempool *mpl;

	QCHECK_NN(name);
	QCHECK_NN(pp);
	QCHECK_NN(cur_size);
	QCHECK(strlen(name) <= MPL_NAME_MAX);
	mpl = static_cast<struct mempool *>(calloc(1, sizeof *mpl));
	QCHECK_NN(mpl);
	mpl->magic = MEMPOOL_MAGIC;
	(void)snprintf(mpl->name, sizeof mpl->name, "MPL_%s", name);
	mpl->param = pp;
	mpl->cur_size = cur_size;
	// Blocks returned before the guard's first pass would otherwise be
	// stamped with time 0 and freed at once as timed out.
	mpl->t_now = QTIM_real();
	QTAILQ_INIT(&mpl->list);
	QTAILQ_INIT(&mpl->surplus);
	Lck_New(&mpl->mtx, lck_mempool);
	mpl->qsc = QSC_mempool_New(NULL, &mpl->qsc_seg, "%s", name);
	QCHECK_NN(mpl->qsc);
	QPTOK(pthread_create(&mpl->thread, NULL, mpl_guard, mpl));
	QPTOK(pthread_detach(mpl->thread));
	return (mpl);
}

void
MPL_Destroy(struct mempool **mpp)
{
	struct mempool *mpl;

	QTAKE_OBJ_NN(mpl, mpp, MEMPOOL_MAGIC);
	Lck_Lock(&mpl->mtx);
	QCHECK_Z(mpl->live);
	wr(&mpl->self_destruct, 1);
	Lck_Unlock(&mpl->mtx);
}

void *
MPL_Get(struct mempool *mpl, unsigned *size)
{
	struct memitem *mi = NULL;
	unsigned cur;

	QCHECK_OBJ_NN(mpl, MEMPOOL_MAGIC);
	QCHECK_NN(size);

	Lck_Lock(&mpl->mtx);
	mpl->qsc->allocs++;
	mpl->live++;
	mpl->qsc->live = mpl->live;
	cur = rd(mpl->cur_size);
	while (!QTAILQ_EMPTY(&mpl->list)) {
		mi = mpl_take_first(&mpl->list);
		set_npool(mpl, mpl->n_pool - 1);
		if (mi->size >= cur) {
			mpl->qsc->recycle++;
			break;
		}
		mpl->qsc->toosmall++;
		mpl_to_surplus(mpl, mi);
		mi = NULL;
	}
	if (mi == NULL)
		mpl->qsc->randry++;
	Lck_Unlock(&mpl->mtx);

	if (mi == NULL)
		mi = mpl_alloc_run(mpl);
	*size = mi->size - sizeof *mi;
	return (mi + 1);
}

void
MPL_Free(struct mempool *mpl, void *item)
{
	struct memitem *mi;

	QCHECK_OBJ_NN(mpl, MEMPOOL_MAGIC);
	MPL_AssertSane(item);
	mi = static_cast<struct memitem *>(item) - 1;
	mpl_clear(mi);

	Lck_Lock(&mpl->mtx);
	// More frees than gets would put a block on a list twice.
	QCHECK(mpl->live > 0);
	mpl->qsc->frees++;
	mpl->live--;
	mpl->qsc->live = mpl->live;
	if (mi->size < rd(mpl->cur_size)) {
		mpl->qsc->toosmall++;
		mpl_to_surplus(mpl, mi);
	} else {
		mi->touched = rd(&mpl->t_now);
		QTAILQ_INSERT_HEAD(&mpl->list, mi, list);
		set_npool(mpl, mpl->n_pool + 1);
	}
	Lck_Unlock(&mpl->mtx);
}

void
MPL_AssertSane(const void *item)
{
	const struct memitem *mi;

	QCHECK_NN(item);
	mi = static_cast<const struct memitem *>(item) - 1;
	QCHECK_OBJ(mi, MEMITEM_MAGIC);
}
