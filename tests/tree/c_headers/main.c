/* Includes every public header as C99 and calls into the library from C. */
#include <stdio.h>
#include <string.h>

#include "all_headers.h"

struct cq_elem {
	int v;
	QTAILQ_ENTRY(cq_elem) list;
};
QTAILQ_HEAD(cq_head, cq_elem);

/* The fixed string buffer as the panic reporter and generated programs use
 * it, and the list macros' backward steps, from plain C. */
static int
c_users(void)
{
	char buf[64];
	struct qsb sb;
	struct cq_head h = QTAILQ_HEAD_INITIALIZER(h);
	struct cq_elem e[3], *ep;
	int i, sum = 0;

	if (QSB_init(&sb, buf, sizeof buf) != &sb)
		return (1);
	QSB_printf(&sb, "%s=%d;", "n", 42);
	QSB_quote(&sb, "a\"b", -1, QSB_QUOTE_CSTR);
	if (QSB_finish(&sb) != 0 || strcmp(QSB_data(&sb), "n=42;\"a\\\"b\"") != 0 ||
	    QSB_len(&sb) != 11) {
		fprintf(stderr, "bad qsb text: %s\n", buf);
		return (1);
	}
	QSB_fini(&sb);

	for (i = 0; i < 3; i++) {
		e[i].v = i + 1;
		QTAILQ_INSERT_TAIL(&h, &e[i], list);
	}
	QTAILQ_FOREACH_REVERSE(ep, &h, cq_head, list)
		sum = sum * 10 + ep->v;
	if (sum != 321 || QTAILQ_LAST(&h, cq_head) != &e[2])
		return (1);
	return (0);
}

int
main(void)
{
	const char *v = VCS_String("V");

	if (strncmp(v, "quorlan-7.5.0 revision ", 23) != 0 || strlen(v) != 23 + 40) {
		fprintf(stderr, "bad version text: %s\n", v);
		return (1);
	}
	if (QAS_errtxt(2) == NULL)
		return (1);
	if (c_users() != 0)
		return (1);
	printf("ok\n");
	return (0);
}
