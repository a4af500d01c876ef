/* qsltags: prints the reference of the shared log's record tags as a
 * definition list, sorted by name; it links nothing but the C library. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qsl_tags.h"

struct SLT {
	uint32_t	tag;
	uint32_t	flags;
	const char	*name;
	const char	*sdesc;
	const char	*ldesc;
};

#define NTAGS	256

/* Tag numbers by name, so that the descriptions land on their own row and
 * a description of a tag the table lacks does not compile. */
enum tag_nr {
#define TAG_NR(n, v, f, m)	TAG_##n = v,
	QSL_TAGS(TAG_NR)
#undef TAG_NR
};

static const struct SLT tag_rows[NTAGS] = {
#define TAG_ROW(n, v, f, m)	[v] = { v, f, #n, NULL, NULL },
	QSL_TAGS(TAG_ROW)
#undef TAG_ROW
};

struct tag_doc {
	const char	*sdesc;
	const char	*ldesc;
};

static const struct tag_doc tag_docs[NTAGS] = {
#define TAG_DOC(n, s, l)	[TAG_##n] = { s, l },
	QSL_TAG_DOCS(TAG_DOC)
#undef TAG_DOC
};

static struct SLT tags[NTAGS];

static int
ptag_cmp(const void *a, const void *b)
{
	const struct SLT * const *pa = a, * const *pb = b;

	if ((*pa)->name != NULL && (*pb)->name != NULL)
		return (strcmp((*pa)->name, (*pb)->name));
	if ((*pa)->name != NULL)
		return (-1);
	if ((*pb)->name != NULL)
		return (1);
	return (0);
}

/* Writes s with a tab in front of its first character and of every
 * character that follows a newline. */
static void
print_indented(const char *s)
{
	int bol = 1;

	for (; *s != '\0'; s++) {
		if (bol)
			putchar('\t');
		putchar(*s);
		bol = (*s == '\n');
	}
}

int
main(void)
{
	const struct SLT *ptags[NTAGS];
	const struct SLT *t;
	unsigned u;

	for (u = 0; u < NTAGS; u++) {
		tags[u] = tag_rows[u];
		tags[u].sdesc = tag_docs[u].sdesc;
		tags[u].ldesc = tag_docs[u].ldesc;
		ptags[u] = &tags[u];
	}
	qsort(ptags, NTAGS, sizeof ptags[0], ptag_cmp);

	for (u = 0; u < NTAGS; u++) {
		t = ptags[u];
		if (t->name == NULL || *t->name == '\0' ||
		    (t->flags & QSL_TAGF_NOWRITE))
			continue;
		printf("%s", t->name);
		if (t->sdesc != NULL && *t->sdesc != '\0')
			printf(" - %s", t->sdesc);
		putchar('\n');
		if (t->ldesc != NULL && *t->ldesc != '\0')
			print_indented(t->ldesc);
		printf("\n\n");
	}
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("qsltags: stdout");
		return (1);
	}
	return (0);
}
