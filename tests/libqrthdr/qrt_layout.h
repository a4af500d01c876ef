/* One field of a runtime record as a C compiler lays it out. */
#ifndef QRT_LAYOUT_H
#define QRT_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qrt_layout_row {
	const char	*rec;
	const char	*field;
	size_t		offset;
	size_t		size;
	size_t		rec_size;
};

/* Every field of the generated list, as the C unit sees it. */
const struct qrt_layout_row *qrt_layout_c(size_t *n);

#ifdef __cplusplus
}
#endif

#endif /* QRT_LAYOUT_H */
