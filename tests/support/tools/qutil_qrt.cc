// qutil qrt-header: prints the runtime interface that generated programs embed.
#include <cstdio>

#include "qrthdr.h"
#include "qutil.h"

static int
qrt_header(int argc, char **)
{
	if (argc != 1) {
		fprintf(stderr, "usage: qutil qrt-header\n");
		return (2);
	}
	if (fputs(qrt_embedded_header, stdout) == EOF || fflush(stdout) != 0)
		return (1);
	return (0);
}

QUTIL_COMMAND("qrt-header", "", qrt_header);
