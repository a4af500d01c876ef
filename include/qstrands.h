/*
 * Code: none
 *
 * String pieces: the unjoined parts of a concatenation that compiled
 * configuration code builds without copying, and that the log joins. */
#ifndef QSTRANDS_H_INCLUDED
#define QSTRANDS_H_INCLUDED

#ifdef __cplusplus
extern "C" {
#endif

/*
 * n parts in order; any part may be null or empty, and users skip those when
 * they join, hash or compare.  A list with n of 0 or less is empty.
 */
struct strands {
	int		n;
	const char	**p;
};

#ifdef __cplusplus
}
#endif

#endif /* QSTRANDS_H_INCLUDED */
