// Binary heap laid out so that a parent and its children usually share a
// memory page: large heaps touch about one page per log2(page) levels.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "qas.h"
#include "qbh.h"

// Keeps caller-owned pointers ordered by the cmp callback, with the foremost one in slot 1.
// Insertion fills the first free slot and moves the item up; deletion puts the last item in the
// hole and lets it move either way. Both walk the slot numbers from child() and parent(), which
// must stay inverses of each other. The update callback reports each new position, because
// deletion and reordering take an index. Slots live in rows of 65536 pointers, so growth never
// copies them.
#define ROOT_IDX	1
#define ROW_SHIFT	16
#define ROW_WIDTH	(1U << ROW_SHIFT)

struct qbh {
	unsigned		magic;
#define QBH_MAGIC		0xf581581a
	void			*priv;
	qbh_cmp_t		*cmp;
	qbh_update_t		*update;
	void			***array;
	// Capacity of the row table, not the number of rows allocated; entries without a row are NULL.
	unsigned		rows;
	unsigned		length;
	// First free slot: live items fill 1 to next - 1, so a value of ROOT_IDX means empty.
	unsigned		next;
	// Counted in pointers, not bytes: 4096-byte pages and 8-byte pointers give 512, mask 511 and
	// shift 9.
	unsigned		page_size;
	unsigned		page_mask;
	unsigned		page_shift;
};

#define ROW(bh, n)	((bh)->array[(n) >> ROW_SHIFT])
#define A(bh, n)	ROW(bh, n)[(n) & (ROW_WIDTH - 1)]

// With 512-slot pages, slot 5 has children 10 and 11, slot 256 has 512 and 513, and slot 512 has
// only 514, returned twice.
static void
child(const struct qbh *bh, unsigned u, unsigned *a, unsigned *b)
{
	uint64_t uu;

	if (u > bh->page_mask && (u & (bh->page_mask - 1)) == 0) {
		// Page offsets 0 and 1 continue their parent's chain inside the page.
		*a = *b = u + 2;
	} else if (u & (bh->page_size >> 1)) {
		// The bottom half of a page: children start a page of their own.
		uu = (((u & ~bh->page_mask) >> 1) | (u & (bh->page_mask >> 1))) + 1;
		uu <<= bh->page_shift;
		// A child beyond 32 bits becomes the highest index, which is never below next, so
		// trickledown() takes the slot for a leaf.
		if (uu > 0xffffffffULL) {
			*a = *b = 0xffffffffU;
			return;
		}
		*a = (unsigned)uu;
		*b = *a + 1;
	} else {
		*a = u + (u & bh->page_mask);
		*b = *a + 1;
	}
}

static unsigned
parent(const struct qbh *bh, unsigned u)
{
	unsigned po, v;

	po = u & bh->page_mask;
	if (u < bh->page_size || po > 3)
		return ((u & ~bh->page_mask) | (po >> 1));
	if (po < 2) {
		v = (u - bh->page_size) >> bh->page_shift;
		// Doubles the page-number bits to free the bit set below: slot 131584 gives v = 256, then
		// 512, and finally parent 768.
		v += v & ~(bh->page_mask >> 1);
		return (v | (bh->page_size >> 1));
	}
	return (u - 2);
}

void
QBH__child(const struct qbh *bh, unsigned u, unsigned *a, unsigned *b)
{
	QCHECK_OBJ_NN(bh, QBH_MAGIC);
	QCHECK_NN(a);
	QCHECK_NN(b);
	child(bh, u, a, b);
}

unsigned
QBH__parent(const struct qbh *bh, unsigned u)
{
	QCHECK_OBJ_NN(bh, QBH_MAGIC);
	QCHECK(u > ROOT_IDX);
	return (parent(bh, u));
}

unsigned
QBH__length(const struct qbh *bh)
{
	QCHECK_OBJ_NN(bh, QBH_MAGIC);
	return (bh->length);
}

static void
addrow(struct qbh *bh)
{
	unsigned u, n;
	void ***p;

	if ((bh->length >> ROW_SHIFT) >= bh->rows) {
		n = bh->rows * 2;
		QCHECK(n > bh->rows);
		p = static_cast<void ***>(realloc(bh->array, n * sizeof *p));
		QCHECK_NN(p);
		bh->array = p;
		// addrow() and QBH_destroy() both take NULL to mean that no row is there.
		for (u = bh->rows; u < n; u++)
			bh->array[u] = NULL;
		bh->rows = n;
	}
	QCHECK(ROW(bh, bh->length) == NULL);
	ROW(bh, bh->length) =
	    static_cast<void **>(malloc(sizeof **bh->array * ROW_WIDTH));
	QCHECK_NN(ROW(bh, bh->length));
	bh->length += ROW_WIDTH;
}

struct qbh *
QBH_new(void *priv, qbh_cmp_t *cmp, qbh_update_t *update)
{
	struct qbh *bh;
	long ps;
	unsigned u;

	QCHECK_NN(cmp);
	QCHECK_NN(update);
	bh = static_cast<struct qbh *>(calloc(1, sizeof *bh));
	if (bh == NULL)
		return (NULL);
	bh->magic = QBH_MAGIC;
	bh->priv = priv;
	bh->cmp = cmp;
	bh->update = update;

	ps = sysconf(_SC_PAGESIZE);
	QCHECK(ps > 0);
	bh->page_size = (unsigned)ps / sizeof(void *);
	bh->page_mask = bh->page_size - 1;
	QCHECK(bh->page_size >= 8);
	QCHECK(!(bh->page_size & bh->page_mask));
	QCHECK(bh->page_size <= ROW_WIDTH);
	for (u = 1; (1U << u) != bh->page_size; u++)
		continue;
	bh->page_shift = u;

	bh->rows = 16;
	bh->array = static_cast<void ***>(calloc(bh->rows, sizeof *bh->array));
	QCHECK_NN(bh->array);
	addrow(bh);
	// Rows come from malloc() unzeroed; this makes QBH_root() return NULL on an empty heap.
	A(bh, ROOT_IDX) = NULL;
	bh->next = ROOT_IDX;
	return (bh);
}

void
QBH_destroy(struct qbh **bhp)
{
	struct qbh *bh;
	unsigned u;

	QTAKE_OBJ_NN(bh, bhp, QBH_MAGIC);
	QCHECK(bh->next == ROOT_IDX);
	for (u = 0; u < bh->rows; u++) {
		if (bh->array[u] == NULL)
			break;
		free(bh->array[u]);
	}
	free(bh->array);
	QFINI_OBJ(bh);
	free(bh);
}

static void
swap(const struct qbh *bh, unsigned u, unsigned v)
{
	void *p;

	p = A(bh, u);
	A(bh, u) = A(bh, v);
	A(bh, v) = p;
	bh->update(bh->priv, A(bh, u), u);
	bh->update(bh->priv, A(bh, v), v);
}

// Returns the slot where the item came to rest, from which QBH_delete() and QBH_reorder() go on
// downwards.
static unsigned
trickleup(const struct qbh *bh, unsigned u)
{
	unsigned v;

	while (u > ROOT_IDX) {
		v = parent(bh, u);
		QCHECK(v < u);
		QCHECK(v >= ROOT_IDX);
		QCHECK_NN(A(bh, v));
		if (!bh->cmp(bh->priv, A(bh, u), A(bh, v)))
			break;
		swap(bh, u, v);
		u = v;
	}
	return (u);
}

static unsigned
trickledown(const struct qbh *bh, unsigned u)
{
	unsigned v1, v2;

	for (;;) {
		child(bh, u, &v1, &v2);
		QCHECK(v1 > 0);
		QCHECK(v2 > 0);
		QCHECK(v1 <= v2);
		// v1 is the lower child, so if it is not live, neither is v2.
		if (v1 >= bh->next)
			return (u);
		QCHECK_NN(A(bh, v1));
		if (v2 != v1 && v2 < bh->next) {
			QCHECK_NN(A(bh, v2));
			if (bh->cmp(bh->priv, A(bh, v2), A(bh, v1)))
				v1 = v2;
		}
		QCHECK(v1 > u);
		if (bh->cmp(bh->priv, A(bh, u), A(bh, v1)))
			return (u);
		swap(bh, u, v1);
		u = v1;
	}
}

void
QBH_insert(struct qbh *bh, void *p)
{
	unsigned u;

	QCHECK_OBJ_NN(bh, QBH_MAGIC);
	QCHECK_NN(p);
	QCHECK(bh->length >= bh->next);
	QCHECK(bh->next < 0xffffffffU);
	if (bh->length == bh->next)
		addrow(bh);
	QCHECK(bh->length > bh->next);
	u = bh->next++;
	A(bh, u) = p;
	bh->update(bh->priv, p, u);
	(void)trickleup(bh, u);
}

void *
QBH_root(const struct qbh *bh)
{
	QCHECK_OBJ_NN(bh, QBH_MAGIC);
	return (A(bh, ROOT_IDX));
}

void
QBH_delete(struct qbh *bh, unsigned idx)
{
	QCHECK_OBJ_NN(bh, QBH_MAGIC);
	QCHECK(bh->next > ROOT_IDX);
	QCHECK(idx >= ROOT_IDX);
	QCHECK(idx < bh->next);
	QCHECK_NN(A(bh, idx));
	bh->update(bh->priv, A(bh, idx), QBH_NOIDX);
	if (idx == --bh->next) {
		A(bh, bh->next) = NULL;
		return;
	}
	// The last item may come from another branch and belong above the hole's parent, so it is
	// tried upwards before downwards.
	A(bh, idx) = A(bh, bh->next);
	A(bh, bh->next) = NULL;
	bh->update(bh->priv, A(bh, idx), idx);
	idx = trickleup(bh, idx);
	QCHECK(idx < bh->next);
	(void)trickledown(bh, idx);

	// One spare row of hysteresis, so a heap hovering at a row boundary
	// does not allocate and free over and over.
	if (bh->next + 2 * ROW_WIDTH <= bh->length) {
		// For example, with three rows (196608 slots) the last is freed once next is at most
		// 65536, leaving two.
		free(ROW(bh, bh->length - 1));
		ROW(bh, bh->length - 1) = NULL;
		bh->length -= ROW_WIDTH;
	}
}

void
QBH_reorder(struct qbh *bh, unsigned idx)
{
	QCHECK_OBJ_NN(bh, QBH_MAGIC);
	QCHECK(idx >= ROOT_IDX);
	QCHECK(idx < bh->next);
	QCHECK_NN(A(bh, idx));
	// The changed item may now belong in either direction, so both are tried.
	idx = trickleup(bh, idx);
	(void)trickledown(bh, idx);
}
