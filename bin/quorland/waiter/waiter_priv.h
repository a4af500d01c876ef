// What the waiter implementations share with the waiter core: the waiter
// record and the deadline heap operations.
#ifndef WAITER_PRIV_H
#define WAITER_PRIV_H

#include "qqueue.h"
#include "qwaiter.h"

struct qbh;

struct waiter {
	unsigned			magic;
#define WAITER_MAGIC			0x17c399db
	const struct waiter_impl	*impl;
	QTAILQ_ENTRY(waiter)		list;
	QTAILQ_HEAD(, waited)		waithead;
	void				*priv;
	struct qbh			*heap;
	// Records handed over and not yet called back, wherever they are
	// (an implementation's pipe, its heap, a running callback).
	unsigned			nheld;
};

// Accepts a record that is not in the heap; inserts it.
void Wait_HeapInsert(const struct waiter *w, struct waited *wp);
// Returns 1 when the record was in the heap and is now out of it, else 0.
int Wait_HeapDelete(const struct waiter *w, struct waited *wp);
// Returns the earliest deadline and (when wpp is given) its record, or 0.0
// and null when the heap is empty.
qtim_real Wait_HeapDue(const struct waiter *w, struct waited **wpp);
// Accepts a record out of the heap; calls it back with the event and time.
void Wait_Call(const struct waiter *w, struct waited *wp,
    enum wait_event ev, qtim_real now);

// Deadline of a record.
static inline qtim_real
Wait_When(const struct waited *wp)
{
	return (wp->idle + wp->tmo);
}

#endif
