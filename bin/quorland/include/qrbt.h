/*
 * Code: none
 *
 * An intrusive red-black tree: the links live in the elements, the head is
 * one pointer, and nothing is ever allocated. QRBT_GENERATE makes the
 * functions for one kind of element and one comparison; C99 and C++. */
#ifndef QRBT_H
#define QRBT_H

#include <stddef.h>

#if defined(__GNUC__) || defined(__clang__)
/* QRBT_GENERATE emits the whole set of functions, usually static through attr, while a source file
   may call only some of them. This attribute keeps GCC and Clang from warning about the rest; with
   other compilers it expands to nothing. */
#  define QRBT__UNUSED	__attribute__((__unused__))
#else
#  define QRBT__UNUSED
#endif

/* Two rules hold between calls: a red element has no red child, and every path from the root down
   to a missing child passes the same number of black elements. Together they bound the depth at
   2*log2(n+1), so 1000 elements need at most 19 levels. INSERT ends by painting the root black. */
#define QRBT_BLACK	0
/* INSERT links a new element in red, which leaves every path's black count alone; only a red
   parent then needs repair. Inserting 1, 2, 3: 3 lands red under red 2, and 1 has no left child,
   so 2 turns black, 1 turns red and a left rotation about 1 puts 2 on top of red 1 and 3. For the
   same reason REMOVE is done at once when the element unlinked was red. */
#define QRBT_RED	1

/* The tag given as name must be the one passed to QRBT_GENERATE, since the generated functions
   take a struct name pointer and carry name as their prefix. A zeroed head is already an empty
   tree. Nothing here locks, so callers must serialize changes against other changes and against
   lookups. */
#define QRBT_HEAD(name, type)						\
struct name {								\
	struct type *rbh_root;						\
}

/* An element needs one such member for each tree it is in at the same time. INSERT sets all four
   fields, so they need no preparation, but REMOVE leaves the old values in the element it takes
   out. While linked, the element must stay at its address and keep the key that cmp reads.
   Removing an element with two children relinks its successor rather than copying contents, so
   pointers to other elements stay valid. */
#define QRBT_ENTRY(type)						\
struct {								\
	struct type *rbe_left;						\
	struct type *rbe_right;						\
	struct type *rbe_parent;					\
	int rbe_color;							\
}

/* Only forgets the elements: none is visited or freed, and their links keep their old values.
   Whoever owns them must still be able to reach them another way. */
#define QRBT_INIT(head)		do { (head)->rbh_root = NULL; } while (0)
/* The top element, not the smallest, and null for an empty tree. Rotations may change it on any
   INSERT or REMOVE: after inserting 1, 2, 3 it is 2, while MIN gives 1. */
#define QRBT_ROOT(head)		((head)->rbh_root)
/* Holds again after the last REMOVE, which stores the missing child as the root. No element count
   is kept, so a size needs a full walk. */
#define QRBT_EMPTY(head)	((head)->rbh_root == NULL)

/* Elements below this link sort before e. Like the three macros after it, it dereferences e
   without a null test and can be assigned to; f is the name of the QRBT_ENTRY member. */
#define QRBT_LEFT(e, f)		((e)->f.rbe_left)
/* Elements below this link sort after e; equal keys never occur because INSERT refuses them. NEXT
   takes the leftmost element below it, or without a right child climbs until it leaves a left
   subtree. */
#define QRBT_RIGHT(e, f)	((e)->f.rbe_right)
/* Null only in the root, which is how rotations and REMOVE know to update rbh_root instead of a
   parent's link. A missing child has no parent link to read, so REMOVE tracks the parent of x
   separately in xp. */
#define QRBT_PARENT(e, f)	((e)->f.rbe_parent)
/* Valid only for a non-null e; use QRBT_ISRED where a child may be missing. REMOVE reads the color
   of y before y takes over z's entry, because the color lost from y's old place decides whether
   rebalancing is needed. */
#define QRBT_COLOR(e, f)	((e)->f.rbe_color)
/* A missing child counts as black. */
#define QRBT_ISRED(e, f)	((e) != NULL && QRBT_COLOR(e, f) == QRBT_RED)

/* Visits elements in ascending cmp order and leaves x null unless the body breaks out. The step
   reads the links of x after the body ran, so the body must not remove or free x; a loop that does
   so has to fetch NEXT first. An element inserted by the body is visited only if it sorts after x. */
#define QRBT_FOREACH(x, name, head)					\
	for ((x) = name##_QRBT_MIN(head); (x) != NULL;			\
	    (x) = name##_QRBT_NEXT(x))

/* Declares the functions QRBT_GENERATE defines, with the same attribute. */
#define QRBT_PROTOTYPE(name, type, attr)				\
attr struct type *name##_QRBT_INSERT(struct name *, struct type *);	\
attr struct type *name##_QRBT_FIND(const struct name *,		\
    const struct type *);						\
attr void name##_QRBT_REMOVE(struct name *, struct type *);		\
attr struct type *name##_QRBT_MIN(const struct name *);		\
attr struct type *name##_QRBT_NEXT(const struct type *)

/*
 * cmp(a, b) is negative, zero or positive as a sorts before, with or after
 * b. INSERT returns the element already there with an equal key (and
 * leaves the tree as it was), else null. FIND takes an element that only
 * needs its key filled in. REMOVE takes an element of the tree.
 */
#define QRBT_GENERATE(name, type, field, cmp, attr)			\
									\
static QRBT__UNUSED void						\
name##_QRBT_ROTL(struct name *head, struct type *x)			\
{									\
	struct type *y = QRBT_RIGHT(x, field);				\
									\
	QRBT_RIGHT(x, field) = QRBT_LEFT(y, field);			\
	if (QRBT_LEFT(y, field) != NULL)				\
		QRBT_PARENT(QRBT_LEFT(y, field), field) = x;		\
	QRBT_PARENT(y, field) = QRBT_PARENT(x, field);			\
	if (QRBT_PARENT(x, field) == NULL)				\
		head->rbh_root = y;					\
	else if (x == QRBT_LEFT(QRBT_PARENT(x, field), field))		\
		QRBT_LEFT(QRBT_PARENT(x, field), field) = y;		\
	else								\
		QRBT_RIGHT(QRBT_PARENT(x, field), field) = y;		\
	QRBT_LEFT(y, field) = x;					\
	QRBT_PARENT(x, field) = y;					\
}									\
									\
static QRBT__UNUSED void						\
name##_QRBT_ROTR(struct name *head, struct type *x)			\
{									\
	struct type *y = QRBT_LEFT(x, field);				\
									\
	QRBT_LEFT(x, field) = QRBT_RIGHT(y, field);			\
	if (QRBT_RIGHT(y, field) != NULL)				\
		QRBT_PARENT(QRBT_RIGHT(y, field), field) = x;		\
	QRBT_PARENT(y, field) = QRBT_PARENT(x, field);			\
	if (QRBT_PARENT(x, field) == NULL)				\
		head->rbh_root = y;					\
	else if (x == QRBT_RIGHT(QRBT_PARENT(x, field), field))		\
		QRBT_RIGHT(QRBT_PARENT(x, field), field) = y;		\
	else								\
		QRBT_LEFT(QRBT_PARENT(x, field), field) = y;		\
	QRBT_RIGHT(y, field) = x;					\
	QRBT_PARENT(x, field) = y;					\
}									\
									\
attr QRBT__UNUSED struct type *					\
name##_QRBT_INSERT(struct name *head, struct type *z)			\
{									\
	struct type *x = head->rbh_root, *y = NULL, *p, *g, *u;		\
	int c = 0;							\
									\
	while (x != NULL) {						\
		y = x;							\
		c = cmp(z, x);						\
		if (c < 0)						\
			x = QRBT_LEFT(x, field);			\
		else if (c > 0)						\
			x = QRBT_RIGHT(x, field);			\
		else							\
			return (x);					\
	}								\
	QRBT_PARENT(z, field) = y;					\
	QRBT_LEFT(z, field) = NULL;					\
	QRBT_RIGHT(z, field) = NULL;					\
	QRBT_COLOR(z, field) = QRBT_RED;				\
	if (y == NULL)							\
		head->rbh_root = z;					\
	else if (c < 0)							\
		QRBT_LEFT(y, field) = z;				\
	else								\
		QRBT_RIGHT(y, field) = z;				\
	while ((p = QRBT_PARENT(z, field)) != NULL &&			\
	    QRBT_COLOR(p, field) == QRBT_RED) {				\
		/* A red parent is never the root: g exists. */		\
		g = QRBT_PARENT(p, field);				\
		if (p == QRBT_LEFT(g, field)) {				\
			u = QRBT_RIGHT(g, field);			\
			if (QRBT_ISRED(u, field)) {			\
				QRBT_COLOR(p, field) = QRBT_BLACK;	\
				QRBT_COLOR(u, field) = QRBT_BLACK;	\
				QRBT_COLOR(g, field) = QRBT_RED;	\
				z = g;					\
				continue;				\
			}						\
			if (z == QRBT_RIGHT(p, field)) {		\
				name##_QRBT_ROTL(head, p);		\
				z = p;					\
				p = QRBT_PARENT(z, field);		\
			}						\
			QRBT_COLOR(p, field) = QRBT_BLACK;		\
			QRBT_COLOR(g, field) = QRBT_RED;		\
			name##_QRBT_ROTR(head, g);			\
		} else {						\
			u = QRBT_LEFT(g, field);			\
			if (QRBT_ISRED(u, field)) {			\
				QRBT_COLOR(p, field) = QRBT_BLACK;	\
				QRBT_COLOR(u, field) = QRBT_BLACK;	\
				QRBT_COLOR(g, field) = QRBT_RED;	\
				z = g;					\
				continue;				\
			}						\
			if (z == QRBT_LEFT(p, field)) {			\
				name##_QRBT_ROTR(head, p);		\
				z = p;					\
				p = QRBT_PARENT(z, field);		\
			}						\
			QRBT_COLOR(p, field) = QRBT_BLACK;		\
			QRBT_COLOR(g, field) = QRBT_RED;		\
			name##_QRBT_ROTL(head, g);			\
		}							\
	}								\
	QRBT_COLOR(head->rbh_root, field) = QRBT_BLACK;			\
	return (NULL);							\
}									\
									\
attr QRBT__UNUSED struct type *					\
name##_QRBT_FIND(const struct name *head, const struct type *key)	\
{									\
	struct type *x = head->rbh_root;				\
	int c;								\
									\
	while (x != NULL) {						\
		c = cmp(key, x);					\
		if (c < 0)						\
			x = QRBT_LEFT(x, field);			\
		else if (c > 0)						\
			x = QRBT_RIGHT(x, field);			\
		else							\
			return (x);					\
	}								\
	return (NULL);							\
}									\
									\
attr QRBT__UNUSED struct type *					\
name##_QRBT_MIN(const struct name *head)				\
{									\
	struct type *x = head->rbh_root;				\
									\
	if (x == NULL)							\
		return (NULL);						\
	while (QRBT_LEFT(x, field) != NULL)				\
		x = QRBT_LEFT(x, field);				\
	return (x);							\
}									\
									\
attr QRBT__UNUSED struct type *					\
name##_QRBT_NEXT(const struct type *e)					\
{									\
	struct type *x, *p;						\
									\
	if (QRBT_RIGHT(e, field) != NULL) {				\
		x = QRBT_RIGHT(e, field);				\
		while (QRBT_LEFT(x, field) != NULL)			\
			x = QRBT_LEFT(x, field);			\
		return (x);						\
	}								\
	p = QRBT_PARENT(e, field);					\
	while (p != NULL && e == QRBT_RIGHT(p, field)) {		\
		e = p;							\
		p = QRBT_PARENT(p, field);				\
	}								\
	return (p);							\
}									\
									\
attr QRBT__UNUSED void						\
name##_QRBT_REMOVE(struct name *head, struct type *z)			\
{									\
	struct type *x, *xp, *y, *w;					\
	int ycolor;							\
									\
	if (QRBT_LEFT(z, field) == NULL || QRBT_RIGHT(z, field) == NULL)	\
		y = z;							\
	else {								\
		y = QRBT_RIGHT(z, field);				\
		while (QRBT_LEFT(y, field) != NULL)			\
			y = QRBT_LEFT(y, field);			\
	}								\
	/* y, with at most one child x, leaves its place. */		\
	x = QRBT_LEFT(y, field) != NULL ? QRBT_LEFT(y, field) :		\
	    QRBT_RIGHT(y, field);					\
	xp = QRBT_PARENT(y, field);					\
	if (x != NULL)							\
		QRBT_PARENT(x, field) = xp;				\
	if (xp == NULL)							\
		head->rbh_root = x;					\
	else if (y == QRBT_LEFT(xp, field))				\
		QRBT_LEFT(xp, field) = x;				\
	else								\
		QRBT_RIGHT(xp, field) = x;				\
	ycolor = QRBT_COLOR(y, field);					\
	if (y != z) {							\
		/* y takes z's place, links and color. */		\
		if (xp == z)						\
			xp = y;						\
		(y)->field = (z)->field;				\
		if (QRBT_PARENT(z, field) == NULL)			\
			head->rbh_root = y;				\
		else if (z == QRBT_LEFT(QRBT_PARENT(z, field), field))	\
			QRBT_LEFT(QRBT_PARENT(z, field), field) = y;	\
		else							\
			QRBT_RIGHT(QRBT_PARENT(z, field), field) = y;	\
		if (QRBT_LEFT(y, field) != NULL)			\
			QRBT_PARENT(QRBT_LEFT(y, field), field) = y;	\
		if (QRBT_RIGHT(y, field) != NULL)			\
			QRBT_PARENT(QRBT_RIGHT(y, field), field) = y;	\
	}								\
	if (ycolor == QRBT_RED)						\
		return;							\
	/* One black is missing on the paths through x. */		\
	while (x != head->rbh_root && !QRBT_ISRED(x, field)) {		\
		if (x == QRBT_LEFT(xp, field)) {			\
			w = QRBT_RIGHT(xp, field);			\
			if (QRBT_ISRED(w, field)) {			\
				QRBT_COLOR(w, field) = QRBT_BLACK;	\
				QRBT_COLOR(xp, field) = QRBT_RED;	\
				name##_QRBT_ROTL(head, xp);		\
				w = QRBT_RIGHT(xp, field);		\
			}						\
			if (!QRBT_ISRED(QRBT_LEFT(w, field), field) &&	\
			    !QRBT_ISRED(QRBT_RIGHT(w, field), field)) {	\
				QRBT_COLOR(w, field) = QRBT_RED;	\
				x = xp;					\
				xp = QRBT_PARENT(x, field);		\
				continue;				\
			}						\
			if (!QRBT_ISRED(QRBT_RIGHT(w, field), field)) {	\
				QRBT_COLOR(QRBT_LEFT(w, field), field) =	\
				    QRBT_BLACK;				\
				QRBT_COLOR(w, field) = QRBT_RED;	\
				name##_QRBT_ROTR(head, w);		\
				w = QRBT_RIGHT(xp, field);		\
			}						\
			QRBT_COLOR(w, field) = QRBT_COLOR(xp, field);	\
			QRBT_COLOR(xp, field) = QRBT_BLACK;		\
			QRBT_COLOR(QRBT_RIGHT(w, field), field) =	\
			    QRBT_BLACK;					\
			name##_QRBT_ROTL(head, xp);			\
		} else {						\
			w = QRBT_LEFT(xp, field);			\
			if (QRBT_ISRED(w, field)) {			\
				QRBT_COLOR(w, field) = QRBT_BLACK;	\
				QRBT_COLOR(xp, field) = QRBT_RED;	\
				name##_QRBT_ROTR(head, xp);		\
				w = QRBT_LEFT(xp, field);		\
			}						\
			if (!QRBT_ISRED(QRBT_LEFT(w, field), field) &&	\
			    !QRBT_ISRED(QRBT_RIGHT(w, field), field)) {	\
				QRBT_COLOR(w, field) = QRBT_RED;	\
				x = xp;					\
				xp = QRBT_PARENT(x, field);		\
				continue;				\
			}						\
			if (!QRBT_ISRED(QRBT_LEFT(w, field), field)) {	\
				QRBT_COLOR(QRBT_RIGHT(w, field), field) =	\
				    QRBT_BLACK;				\
				QRBT_COLOR(w, field) = QRBT_RED;	\
				name##_QRBT_ROTL(head, w);		\
				w = QRBT_LEFT(xp, field);		\
			}						\
			QRBT_COLOR(w, field) = QRBT_COLOR(xp, field);	\
			QRBT_COLOR(xp, field) = QRBT_BLACK;		\
			QRBT_COLOR(QRBT_LEFT(w, field), field) =	\
			    QRBT_BLACK;					\
			name##_QRBT_ROTR(head, xp);			\
		}							\
		x = head->rbh_root;					\
		break;							\
	}								\
	if (x != NULL)							\
		QRBT_COLOR(x, field) = QRBT_BLACK;			\
}									\
struct name##_qrbt_generated

#endif /* QRBT_H */
