/* The runtime records' layout as plain C sees it through the embedded
 * interface text, for the C++ side to compare with its own. */
#include <stddef.h>

#include "qrt_embedded.h"
#include "qrt_fields.h"
#include "qrt_layout.h"

#define QRT_LAYOUT_ROW(s, f)						\
	{ #s, #f, offsetof(struct s, f), sizeof(((struct s *)0)->f),	\
	  sizeof(struct s) },

static const struct qrt_layout_row qrt_layout_rows[] = {
	QRT_FIELDS(QRT_LAYOUT_ROW)
};

const struct qrt_layout_row *
qrt_layout_c(size_t *n)
{
	*n = sizeof qrt_layout_rows / sizeof qrt_layout_rows[0];
	return (qrt_layout_rows);
}
