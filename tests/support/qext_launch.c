/* A test extension that spoils the worker's start, as the environment
 * variable QEXT_LAUNCH says: "greet=<status>" answers the manager with that
 * status in place of the worker's greeting, then waits to be killed;
 * "sleep=<seconds>" holds the worker back before it can greet; "deaf=<seconds>"
 * does the same with SIGQUIT ignored.  Without the variable it does nothing. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qmgt.h"

__attribute__((constructor)) static void
qext_launch(void)
{
	const char *v = getenv("QEXT_LAUNCH");
	char buf[64];
	int n;

	if (v == NULL)
		return;
	if (!strncmp(v, "greet=", 6)) {
		n = snprintf(buf, sizeof buf, "%-3d %-8d\n%s\n", atoi(v + 6),
		    5, "bogus");
		if (n > 0 && write(heritage.cli_fd, buf, (size_t)n) != n)
			_exit(3);
		(void)sleep(30);
		_exit(0);
	}
	if (!strncmp(v, "deaf=", 5))
		(void)signal(SIGQUIT, SIG_IGN);
	if (!strncmp(v, "sleep=", 6) || !strncmp(v, "deaf=", 5))
		(void)sleep((unsigned)atoi(strchr(v, '=') + 1));
}
