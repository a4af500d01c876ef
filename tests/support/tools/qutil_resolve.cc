// qutil resolve: shows what the resolver makes of address texts.
#include <cstdio>

#include "qsa.h"
#include "qss.h"
#include "qtcp.h"
#include "qutil.h"

// Passes the arguments to the resolver in turn, printing an address and port per callback, and
// stops at the first failure.
static int
print_cb(void *priv, const struct suckaddr *sua)
{
	char abuf[64], pbuf[16];

	(void)priv;
	QTCP_name(sua, abuf, sizeof abuf, pbuf, sizeof pbuf);
	printf("%s %s\n", abuf, pbuf);
	return (0);
}

static int
cmd_resolve(int argc, char **argv)
{
	const char *err;
	int i;

	if (argc < 2) {
		fprintf(stderr, "usage: qutil resolve <address>...\n");
		return (2);
	}
	for (i = 1; i < argc; i++) {
		if (QSS_resolver(argv[i], NULL, print_cb, NULL, &err) < 0) {
			// Flushed first, so addresses already found precede the error when both streams share
			// a destination.
			fflush(stdout);
			fprintf(stderr, "%s: %s\n", argv[i], err);
			return (1);
		}
	}
	return (0);
}

QUTIL_COMMAND("resolve", "<address>...", cmd_resolve);
