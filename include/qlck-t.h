/*
 * Code: none
 *
 * Counted locks, their types: the handle a protected structure embeds. */
#ifndef QLCK_T_H
#define QLCK_T_H

/* Fields, tables and values are aligned by hand (docs/style.md). */
/* clang-format off */

/* The handle embedded in the protected structure; priv is null while the
 * lock does not exist. */
struct lock {
	void		*priv;
};

/* clang-format on */

#endif /* QLCK_T_H */
