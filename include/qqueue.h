/*
 * Code: none
 *
 * Intrusive doubly-linked lists: a tail queue (QTAILQ_*) and a plain list
 * (QLIST_*) whose links live inside the elements, so queuing never allocates. */
#ifndef QQUEUE_H
#define QQUEUE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Tail queue. The head holds the first element and a pointer to the last
 * element's next-pointer; each entry holds its next element and a pointer to
 * the previous element's next-pointer (or the head's first-pointer). The
 * layout of the head and of an entry is the same, which lets LAST and PREV
 * step backwards through the pointer-to-pointer without knowing the element
 * type: that is why those take the head's struct name.
 */
#define QTAILQ_HEAD(name, type)						\
struct name {								\
	struct type *tqh_first;						\
	struct type **tqh_last;						\
}

#define QTAILQ_HEAD_INITIALIZER(head)					\
	{ NULL, &(head).tqh_first }

#define QTAILQ_ENTRY(type)						\
struct {								\
	struct type *tqe_next;						\
	struct type **tqe_prev;						\
}

#define QTAILQ_INIT(head) do {						\
	(head)->tqh_first = NULL;					\
	(head)->tqh_last = &(head)->tqh_first;				\
} while (0)

#define QTAILQ_EMPTY(head)	((head)->tqh_first == NULL)
#define QTAILQ_FIRST(head)	((head)->tqh_first)
#define QTAILQ_NEXT(elm, field)	((elm)->field.tqe_next)

/* tqh_last points at the last element's tqe_next, whose struct is laid out
 * like a head: its second word is that element's tqe_prev. */
#define QTAILQ_LAST(head, headname)					\
	(*(((struct headname *)(void *)((head)->tqh_last))->tqh_last))
#define QTAILQ_PREV(elm, headname, field)				\
	(*(((struct headname *)(void *)((elm)->field.tqe_prev))->tqh_last))

#define QTAILQ_INSERT_HEAD(head, elm, field) do {			\
	if (((elm)->field.tqe_next = (head)->tqh_first) != NULL)	\
		(head)->tqh_first->field.tqe_prev =			\
		    &(elm)->field.tqe_next;				\
	else								\
		(head)->tqh_last = &(elm)->field.tqe_next;		\
	(head)->tqh_first = (elm);					\
	(elm)->field.tqe_prev = &(head)->tqh_first;			\
} while (0)

#define QTAILQ_INSERT_TAIL(head, elm, field) do {			\
	(elm)->field.tqe_next = NULL;					\
	(elm)->field.tqe_prev = (head)->tqh_last;			\
	*(head)->tqh_last = (elm);					\
	(head)->tqh_last = &(elm)->field.tqe_next;			\
} while (0)

#define QTAILQ_INSERT_AFTER(head, listelm, elm, field) do {		\
	if (((elm)->field.tqe_next = (listelm)->field.tqe_next) != NULL)\
		(elm)->field.tqe_next->field.tqe_prev =			\
		    &(elm)->field.tqe_next;				\
	else								\
		(head)->tqh_last = &(elm)->field.tqe_next;		\
	(listelm)->field.tqe_next = (elm);				\
	(elm)->field.tqe_prev = &(listelm)->field.tqe_next;		\
} while (0)

#define QTAILQ_INSERT_BEFORE(listelm, elm, field) do {			\
	(elm)->field.tqe_prev = (listelm)->field.tqe_prev;		\
	(elm)->field.tqe_next = (listelm);				\
	*(listelm)->field.tqe_prev = (elm);				\
	(listelm)->field.tqe_prev = &(elm)->field.tqe_next;		\
} while (0)

/* The removed element's links are left dangling-free (null) so a second
 * removal or a stale traversal faults at once instead of corrupting. */
#define QTAILQ_REMOVE(head, elm, field) do {				\
	if ((elm)->field.tqe_next != NULL)				\
		(elm)->field.tqe_next->field.tqe_prev =			\
		    (elm)->field.tqe_prev;				\
	else								\
		(head)->tqh_last = (elm)->field.tqe_prev;		\
	*(elm)->field.tqe_prev = (elm)->field.tqe_next;			\
	(elm)->field.tqe_next = NULL;					\
	(elm)->field.tqe_prev = NULL;					\
} while (0)

#define QTAILQ_FOREACH(var, head, field)				\
	for ((var) = QTAILQ_FIRST(head);				\
	    (var) != NULL;						\
	    (var) = QTAILQ_NEXT(var, field))

/* Allows removing (or freeing) var inside the loop. */
#define QTAILQ_FOREACH_SAFE(var, head, field, tvar)			\
	for ((var) = QTAILQ_FIRST(head);				\
	    (var) != NULL && ((tvar) = QTAILQ_NEXT(var, field), 1);	\
	    (var) = (tvar))

#define QTAILQ_FOREACH_REVERSE(var, head, headname, field)		\
	for ((var) = QTAILQ_LAST(head, headname);			\
	    (var) != NULL;						\
	    (var) = QTAILQ_PREV(var, headname, field))

#define QTAILQ_FOREACH_REVERSE_SAFE(var, head, headname, field, tvar)	\
	for ((var) = QTAILQ_LAST(head, headname);			\
	    (var) != NULL &&						\
	    ((tvar) = QTAILQ_PREV(var, headname, field), 1);		\
	    (var) = (tvar))

/* Moves every element of head2 to the end of head1; head2 ends empty. */
#define QTAILQ_CONCAT(head1, head2, field) do {				\
	if (!QTAILQ_EMPTY(head2)) {					\
		*(head1)->tqh_last = (head2)->tqh_first;		\
		(head2)->tqh_first->field.tqe_prev = (head1)->tqh_last;	\
		(head1)->tqh_last = (head2)->tqh_last;			\
		QTAILQ_INIT(head2);					\
	}								\
} while (0)

/* Exchanges the contents of two heads of the same kind; type is the element
 * struct name (needed for the temporaries, as C99 has no typeof). */
#define QTAILQ_SWAP(head1, head2, type, field) do {			\
	struct type *qq_swap_first = (head1)->tqh_first;		\
	struct type **qq_swap_last = (head1)->tqh_last;			\
	(head1)->tqh_first = (head2)->tqh_first;			\
	(head1)->tqh_last = (head2)->tqh_last;				\
	(head2)->tqh_first = qq_swap_first;				\
	(head2)->tqh_last = qq_swap_last;				\
	if ((qq_swap_first = (head1)->tqh_first) != NULL)		\
		qq_swap_first->field.tqe_prev = &(head1)->tqh_first;	\
	else								\
		(head1)->tqh_last = &(head1)->tqh_first;		\
	if ((qq_swap_first = (head2)->tqh_first) != NULL)		\
		qq_swap_first->field.tqe_prev = &(head2)->tqh_first;	\
	else								\
		(head2)->tqh_last = &(head2)->tqh_first;		\
} while (0)

/*
 * List: a head with only a first-pointer, entries linked forward with a
 * pointer back to the previous next-pointer, so removal needs no head.
 */
#define QLIST_HEAD(name, type)						\
struct name {								\
	struct type *lh_first;						\
}

#define QLIST_HEAD_INITIALIZER(head)					\
	{ NULL }

#define QLIST_ENTRY(type)						\
struct {								\
	struct type *le_next;						\
	struct type **le_prev;						\
}

#define QLIST_INIT(head) do {						\
	(head)->lh_first = NULL;					\
} while (0)

#define QLIST_EMPTY(head)	((head)->lh_first == NULL)
#define QLIST_FIRST(head)	((head)->lh_first)
#define QLIST_NEXT(elm, field)	((elm)->field.le_next)

#define QLIST_INSERT_HEAD(head, elm, field) do {			\
	if (((elm)->field.le_next = (head)->lh_first) != NULL)		\
		(head)->lh_first->field.le_prev = &(elm)->field.le_next;\
	(head)->lh_first = (elm);					\
	(elm)->field.le_prev = &(head)->lh_first;			\
} while (0)

#define QLIST_INSERT_AFTER(listelm, elm, field) do {			\
	if (((elm)->field.le_next = (listelm)->field.le_next) != NULL)	\
		(listelm)->field.le_next->field.le_prev =		\
		    &(elm)->field.le_next;				\
	(listelm)->field.le_next = (elm);				\
	(elm)->field.le_prev = &(listelm)->field.le_next;		\
} while (0)

#define QLIST_INSERT_BEFORE(listelm, elm, field) do {			\
	(elm)->field.le_prev = (listelm)->field.le_prev;		\
	(elm)->field.le_next = (listelm);				\
	*(listelm)->field.le_prev = (elm);				\
	(listelm)->field.le_prev = &(elm)->field.le_next;		\
} while (0)

#define QLIST_REMOVE(elm, field) do {					\
	if ((elm)->field.le_next != NULL)				\
		(elm)->field.le_next->field.le_prev =			\
		    (elm)->field.le_prev;				\
	*(elm)->field.le_prev = (elm)->field.le_next;			\
	(elm)->field.le_next = NULL;					\
	(elm)->field.le_prev = NULL;					\
} while (0)

#define QLIST_FOREACH(var, head, field)					\
	for ((var) = QLIST_FIRST(head);					\
	    (var) != NULL;						\
	    (var) = QLIST_NEXT(var, field))

#define QLIST_FOREACH_SAFE(var, head, field, tvar)			\
	for ((var) = QLIST_FIRST(head);					\
	    (var) != NULL && ((tvar) = QLIST_NEXT(var, field), 1);	\
	    (var) = (tvar))

#ifdef __cplusplus
}
#endif

#endif /* QQUEUE_H */
