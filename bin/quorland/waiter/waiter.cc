// The waiter core: the choice of implementation, the waiter record with its
// deadline heap, and the hand-over of records to the implementation.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qas.h"
#include "qbh.h"
#include "waiter/waiter_priv.h"

const struct waiter_impl *waiter;

static inline void
wait_held_add(struct waiter *w, int d)
{
	if (d > 0)
		std::atomic_ref<unsigned>(w->nheld).fetch_add(1,
		    std::memory_order_acq_rel);
	else
		QCHECK(std::atomic_ref<unsigned>(w->nheld).fetch_sub(1,
		    std::memory_order_acq_rel) > 0);
}

unsigned
Wait_Held(const struct waiter *w)
{
	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	return (std::atomic_ref<unsigned>(const_cast<unsigned &>(w->nheld))
	    .load(std::memory_order_acquire));
}

// Record a goes above b when its deadline is strictly earlier.
static int
waited_cmp(void *priv, const void *a, const void *b)
{
	const struct waited *aa, *bb;

	(void)priv;
	aa = static_cast<const struct waited *>(a);
	bb = static_cast<const struct waited *>(b);
	QCHECK_OBJ_NN(aa, WAITED_MAGIC);
	QCHECK_OBJ_NN(bb, WAITED_MAGIC);
	return (Wait_When(aa) < Wait_When(bb));
}

static void
waited_update(void *priv, void *p, unsigned u)
{
	struct waited *pp;

	(void)priv;
	pp = static_cast<struct waited *>(p);
	QCHECK_OBJ_NN(pp, WAITED_MAGIC);
	pp->idx = u;
}

void
Wait_HeapInsert(const struct waiter *w, struct waited *wp)
{
	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	QCHECK_OBJ_NN(wp, WAITED_MAGIC);
	QCHECK(wp->idx == QBH_NOIDX);
	QBH_insert(w->heap, wp);
}

int
Wait_HeapDelete(const struct waiter *w, struct waited *wp)
{
	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	QCHECK_OBJ_NN(wp, WAITED_MAGIC);
	if (wp->idx == QBH_NOIDX)
		return (0);
	QBH_delete(w->heap, wp->idx);
	QCHECK(wp->idx == QBH_NOIDX);
	return (1);
}

qtim_real
Wait_HeapDue(const struct waiter *w, struct waited **wpp)
{
	struct waited *wp;

	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	wp = static_cast<struct waited *>(QBH_root(w->heap));
	if (wpp != NULL)
		*wpp = wp;
	if (wp == NULL)
		return (0.0);
	QCHECK_OBJ(wp, WAITED_MAGIC);
	return (Wait_When(wp));
}

void
Wait_Call(const struct waiter *w, struct waited *wp, enum wait_event ev,
    qtim_real now)
{
	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	QCHECK_OBJ_NN(wp, WAITED_MAGIC);
	QCHECK_NN(wp->func);
	QCHECK(wp->idx == QBH_NOIDX);
	wp->func(wp, ev, now);
	// Counted down only once the callback is over, so that whoever waits
	// for none held never pulls the waiter out from under a callback.
	wait_held_add(const_cast<struct waiter *>(w), -1);
}

int
Wait_Enter(struct waiter *w, struct waited *wp)
{
	int i;

	QCHECK_OBJ_NN(w, WAITER_MAGIC);
	QCHECK_OBJ_NN(wp, WAITED_MAGIC);
	QCHECK(wp->fd > 0);
	QCHECK_NN(wp->func);
	wp->idx = QBH_NOIDX;
	// Counted first: the callback may come before enter returns.
	wait_held_add(w, 1);
	i = w->impl->enter(w->priv, wp);
	if (i != 0)
		wait_held_add(w, -1);
	return (i);
}

const char *
Waiter_GetName(void)
{
	if (waiter != NULL)
		return (waiter->name);
	return ("(No Waiter?)");
}

struct waiter *
Waiter_New(void)
{
	const struct waiter_impl *impl = waiter;
	struct waiter *w;

	QCHECK_NN(impl);
	QCHECK_NN(impl->name);
	QCHECK_NN(impl->init);
	QCHECK_NN(impl->enter);
	QCHECK_NN(impl->fini);

	static_assert(sizeof(struct waiter) % 8 == 0,
	    "the private area follows the record and holds pointers");
	w = static_cast<struct waiter *>(
	    calloc(1, sizeof *w + impl->size));
	QCHECK_NN(w);
	w->magic = WAITER_MAGIC;
	w->priv = static_cast<void *>(w + 1);
	w->impl = impl;
	QTAILQ_INIT(&w->waithead);
	w->heap = QBH_new(w, waited_cmp, waited_update);
	QCHECK_NN(w->heap);
	impl->init(w);
	return (w);
}

void
Waiter_Destroy(struct waiter **wp)
{
	struct waiter *w;

	QTAKE_OBJ_NN(w, wp, WAITER_MAGIC);
	// The heap belongs to the waiter's thread until fini has stopped it;
	// only then can it be inspected without racing that thread.
	w->impl->fini(w);
	QCHECK(QBH_root(w->heap) == NULL);
	QCHECK(Wait_Held(w) == 0);
	QBH_destroy(&w->heap);
	w->magic = 0;
	free(w);
}
