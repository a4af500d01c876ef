// The critbit hash: a crit-bit tree over the digests, searched without
// locks and changed under one lock. Retired nodes and heads are freed by a
// cleaner thread only after a cool-off period, so a search that is still
// walking them never touches freed memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qas.h"
#include "qhsh.h"
#include "qlck.h"
#include "qsc.h"
#include "qtim.h"
#include "qwrk.h"

#include "cache/cache_par.h"
#include "hash/hash_critbit.h"

// A tagged word: 0, a leaf (head | HCB_BIT_NODE) or an inner node
// (hcb_y | HCB_BIT_Y).
#define HCB_BIT_NODE		((uintptr_t)1 << 0)
#define HCB_BIT_Y		((uintptr_t)1 << 1)

struct hcb_y {
	uint32_t		magic;
#define HCB_Y_MAGIC		0x125c4bd2
	uint16_t		critbit;
	uint8_t			ptr;
	uint8_t			bitmask;
	uintptr_t		leaf[2];
	struct {
		struct hcb_y	*sle_next;
	}			list;
};

struct hcb_root {
	uintptr_t		origo;
};

int hcb_no_cleaner_thread;

static struct hcb_root hcb_root;
static uint8_t hcb_bittbl[256];
static struct lock hcb_mtx;
static pthread_t hcb_cleaner_thr;

// Retired nodes and heads: cool ones may still be read by a search that
// started before their removal, dead ones have cooled off a full period.
static struct hcb_y *cool_y, *dead_y;
static QTAILQ_HEAD(, objhead) cool_h = QTAILQ_HEAD_INITIALIZER(cool_h);
static QTAILQ_HEAD(, objhead) dead_h = QTAILQ_HEAD_INITIALIZER(dead_h);

// Words are read by lock-free searches: loads acquire, and a node or leaf
// is complete before the store that links it releases it.
static inline uintptr_t
hcb_load(const uintptr_t *p)
{
	return (__atomic_load_n(p, __ATOMIC_ACQUIRE));
}

static inline void
hcb_store(uintptr_t *p, uintptr_t v)
{
	__atomic_store_n(p, v, __ATOMIC_RELEASE);
}

static unsigned
hcb_bits(uint8_t x, uint8_t y)
{
	return (hcb_bittbl[x ^ y]);
}

static void
hcb_build_bittbl(void)
{
	unsigned x, y;

	y = 0;
	for (x = 0; x < 8; x++)
		for (; y < (1U << x); y++)
			hcb_bittbl[y] = (uint8_t)(8 - x);
	for (; y < 256; y++)
		hcb_bittbl[y] = 0;
	// Leading zero bits of x ^ y, as the insertion needs them.
	QCHECK(hcb_bits(0x34, 0x34) == 8);
	QCHECK(hcb_bits(0xaa, 0x55) == 0);
	QCHECK(hcb_bits(0x01, 0x22) == 2);
	QCHECK(hcb_bits(0x10, 0x0b) == 3);
}

static inline int
hcb_is_y(uintptr_t u)
{
	return (u & HCB_BIT_Y);
}

static inline uintptr_t
hcb_r_node(const struct objhead *n)
{
	QCHECK(!((uintptr_t)n & (HCB_BIT_NODE | HCB_BIT_Y)));
	return (HCB_BIT_NODE | (uintptr_t)n);
}

static inline struct objhead *
hcb_l_node(uintptr_t n)
{
	QCHECK(n & HCB_BIT_NODE);
	QCHECK(!(n & HCB_BIT_Y));
	return ((struct objhead *)(n & ~HCB_BIT_NODE));
}

static inline uintptr_t
hcb_r_y(const struct hcb_y *y)
{
	QCHECK(!((uintptr_t)y & (HCB_BIT_NODE | HCB_BIT_Y)));
	return (HCB_BIT_Y | (uintptr_t)y);
}

static inline struct hcb_y *
hcb_l_y(uintptr_t y)
{
	QCHECK(!(y & HCB_BIT_NODE));
	QCHECK(y & HCB_BIT_Y);
	return ((struct hcb_y *)(y & ~HCB_BIT_Y));
}

static inline unsigned
hcb_side(const struct hcb_y *y, const uint8_t *digest)
{
	return ((digest[y->ptr] & y->bitmask) != 0);
}

// Without a spare (or with an empty one) only searches, safe without any
// lock; with one, inserts the digest under hcb_mtx when it is new.
static struct objhead *
hcb_insert(const struct worker *wrk, struct hcb_root *root,
    const uint8_t *digest, struct objhead **poh)
{
	struct hcb_y *y, *y2;
	struct objhead *oh, *oh2;
	struct worker_priv *wpriv;
	uintptr_t *p, pv;
	unsigned s, s2, u;
	int spare;

	spare = (poh != NULL && *poh != NULL);
	if (spare)
		Lck_AssertOwned(&hcb_mtx);

	p = &root->origo;
	pv = hcb_load(p);
	if (pv == 0) {
		if (!spare)
			return (NULL);
		QTAKE_OBJ_NN(oh2, poh, OBJHEAD_MAGIC);
		memcpy(oh2->digest, digest, sizeof oh2->digest);
		hcb_store(p, hcb_r_node(oh2));
		return (oh2);
	}

	while (hcb_is_y(pv)) {
		y = hcb_l_y(pv);
		QCHECK_OBJ(y, HCB_Y_MAGIC);
		QCHECK(y->ptr < 32U);
		p = &y->leaf[hcb_side(y, digest)];
		pv = hcb_load(p);
	}

	if (pv == 0) {
		// A deletion emptied the word under a lock-free search.
		QCHECK(!spare);
		return (NULL);
	}

	oh = hcb_l_node(pv);
	QCHECK_OBJ(oh, OBJHEAD_MAGIC);
	if (!memcmp(oh->digest, digest, sizeof oh->digest))
		return (oh);
	if (!spare)
		return (NULL);

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	wpriv = wrk->wpriv;
	QCHECK_OBJ_NN(wpriv, WORKER_PRIV_MAGIC);
	y2 = static_cast<struct hcb_y *>(wpriv->nhashpriv);
	QCHECK_OBJ_NN(y2, HCB_Y_MAGIC);
	wpriv->nhashpriv = NULL;

	for (u = 0; digest[u] == oh->digest[u]; u++)
		QCHECK(u < 32U - 1);
	y2->ptr = (uint8_t)u;
	s = hcb_bits(digest[u], oh->digest[u]);
	QCHECK(s < 8);
	y2->bitmask = (uint8_t)(0x80 >> s);
	y2->critbit = (uint16_t)(u * 8 + s);
	s2 = hcb_side(y2, digest);

	QTAKE_OBJ_NN(oh2, poh, OBJHEAD_MAGIC);
	memcpy(oh2->digest, digest, sizeof oh2->digest);
	y2->leaf[s2] = hcb_r_node(oh2);

	p = &root->origo;
	pv = hcb_load(p);
	while (hcb_is_y(pv)) {
		y = hcb_l_y(pv);
		QCHECK_OBJ(y, HCB_Y_MAGIC);
		QCHECK(y->critbit != y2->critbit);
		if (y->critbit > y2->critbit)
			break;
		p = &y->leaf[hcb_side(y, digest)];
		pv = hcb_load(p);
	}
	y2->leaf[1 - s2] = pv;
	hcb_store(p, hcb_r_y(y2));
	return (oh2);
}

// Under hcb_mtx: unlinks a head whose count reached 0. The node it hung
// from is retired, not freed: searches may still be reading it.
static void
hcb_delete(struct hcb_root *r, const struct objhead *oh)
{
	struct hcb_y *y;
	uintptr_t *p, pv;
	unsigned s;

	Lck_AssertOwned(&hcb_mtx);
	p = &r->origo;
	pv = hcb_load(p);
	if (pv == hcb_r_node(oh)) {
		hcb_store(p, 0);
		return;
	}
	while (1) {
		y = hcb_l_y(pv);
		QCHECK_OBJ(y, HCB_Y_MAGIC);
		s = hcb_side(y, oh->digest);
		if (y->leaf[s] == hcb_r_node(oh)) {
			hcb_store(p, y->leaf[1 - s]);
			y->list.sle_next = cool_y;
			cool_y = y;
			return;
		}
		p = &y->leaf[s];
		pv = hcb_load(p);
	}
}

void
hcb_clean_pass(struct worker *wrk)
{
	struct hcb_y *y;
	struct objhead *oh;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	while ((y = dead_y) != NULL) {
		QCHECK_OBJ(y, HCB_Y_MAGIC);
		dead_y = y->list.sle_next;
		QFINI_OBJ(y);
		free(y);
	}
	while ((oh = QTAILQ_FIRST(&dead_h)) != NULL) {
		QCHECK_OBJ(oh, OBJHEAD_MAGIC);
		QTAILQ_REMOVE(&dead_h, oh, _u.n.u_n_hoh_list);
		HSH_DeleteObjHead(wrk, oh);
	}
	Lck_Lock(&hcb_mtx);
	dead_y = cool_y;
	cool_y = NULL;
	QTAILQ_CONCAT(&dead_h, &cool_h, _u.n.u_n_hoh_list);
	Lck_Unlock(&hcb_mtx);
}

// Runs for the life of the worker.
static void *
hcb_cleaner(struct worker *wrk, void *priv)
{
	(void)priv;
	while (1) {
		hcb_clean_pass(wrk);
		Pool_Sumstat(wrk);
		QTIM_sleep(PAR(critbit_cooloff));
	}
	return (NULL);
}

static void
hcb_start(void)
{
	Lck_New(&hcb_mtx, lck_hcb);
	hcb_root.origo = 0;
	hcb_build_bittbl();
	if (!hcb_no_cleaner_thread)
		WRK_BgThread(&hcb_cleaner_thr, "hcb-cleaner", hcb_cleaner,
		    NULL);
}

static void
hcb_prep(struct worker *wrk)
{
	struct hcb_y *y;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_OBJ_NN(wrk->wpriv, WORKER_PRIV_MAGIC);
	if (wrk->wpriv->nhashpriv == NULL) {
		y = static_cast<struct hcb_y *>(calloc(1, sizeof *y));
		QCHECK_NN(y);
		y->magic = HCB_Y_MAGIC;
		wrk->wpriv->nhashpriv = y;
	}
}

static int
hcb_deref(struct worker *wrk, struct objhead *oh)
{
	int r;

	(void)wrk;
	QCHECK_OBJ_NN(oh, OBJHEAD_MAGIC);
	Lck_AssertOwned(&oh->mtx);
	QCHECK(oh_refcnt(oh) > 0);
	r = oh_refcnt_add(oh, -1);
	if (r == 0) {
		// The one place hcb_mtx is taken under a head lock.
		Lck_Lock(&hcb_mtx);
		hcb_delete(&hcb_root, oh);
		QTAILQ_INSERT_TAIL(&cool_h, oh, _u.n.u_n_hoh_list);
		Lck_Unlock(&hcb_mtx);
	}
	Lck_Unlock(&oh->mtx);
	return (r);
}

static struct objhead *
hcb_lookup(struct worker *wrk, const void *digest, struct objhead **noh)
{
	const uint8_t *d = static_cast<const uint8_t *>(digest);
	struct objhead *oh;
	int spare;

	QCHECK_OBJ_NN(wrk, WORKER_MAGIC);
	QCHECK_NN(digest);
	spare = (noh != NULL && *noh != NULL);
	if (spare) {
		QCHECK_OBJ(*noh, OBJHEAD_MAGIC);
		QCHECK(oh_refcnt(*noh) == 1);
	}

	wrk->stats->hcb_nolock++;
	oh = hcb_insert(wrk, &hcb_root, d, NULL);
	if (oh != NULL) {
		Lck_Lock(&oh->mtx);
		// A count of 0: the head is being retired; go the locked
		// way, which no longer finds it.
		if (oh_refcnt(oh) != 0) {
			(void)oh_refcnt_add(oh, 1);
			return (oh);
		}
		Lck_Unlock(&oh->mtx);
	}

	while (1) {
		if (spare)
			QCHECK_OBJ_NN(static_cast<struct hcb_y *>(
			    wrk->wpriv->nhashpriv), HCB_Y_MAGIC);
		Lck_Lock(&hcb_mtx);
		(void)__atomic_fetch_add(&QSC_C_main->hcb_lock, 1,
		    __ATOMIC_RELAXED);
		oh = hcb_insert(wrk, &hcb_root, d, noh);
		Lck_Unlock(&hcb_mtx);
		if (oh == NULL)
			return (NULL);
		Lck_Lock(&oh->mtx);
		if (spare && *noh == NULL) {
			QCHECK(oh_refcnt(oh) > 0);
			(void)__atomic_fetch_add(&QSC_C_main->hcb_insert, 1,
			    __ATOMIC_RELAXED);
			return (oh);
		}
		if (oh_refcnt(oh) != 0) {
			(void)oh_refcnt_add(oh, 1);
			return (oh);
		}
		Lck_Unlock(&oh->mtx);
	}
}

const struct hash_slinger hcb_slinger = {
	.magic =	SLINGER_MAGIC,
	.name =		"critbit",
	.start =	hcb_start,
	.prep =		hcb_prep,
	.lookup =	hcb_lookup,
	.deref =	hcb_deref,
};
