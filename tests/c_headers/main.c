/* Includes every public header as C99 and calls into the library from C. */
#include <stdio.h>
#include <string.h>

#include "all_headers.h"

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
	printf("ok\n");
	return (0);
}
