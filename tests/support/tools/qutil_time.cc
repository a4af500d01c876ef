// qutil date and parse-date: HTTP dates written and read from the command line.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qtim.h"
#include "qutil.h"

// Converts a time number to an HTTP date and back, one command for each direction.
static int
cmd_date(int argc, char **argv)
{
	char buf[QTIM_FORMAT_SIZE];
	char *end;
	double t;

	if (argc != 2) {
		fprintf(stderr, "usage: qutil date <time>\n");
		return (2);
	}
	errno = 0;
	t = strtod(argv[1], &end);
	// An unmoved end means no number was read, and a leftover character rejects "12x". strtod
	// accepts "nan", so that needs its own test.
	if (end == argv[1] || *end != '\0' || std::isnan(t)) {
		fprintf(stderr, "qutil date: not a number: \"%s\"\n", argv[1]);
		return (2);
	}
	QTIM_format(t, buf);
	printf("%s\n", buf);
	return (0);
}

static int
cmd_parse_date(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: qutil parse-date <text>\n");
		return (2);
	}
	printf("%.0f\n", QTIM_parse(argv[1]));
	return (0);
}

QUTIL_COMMAND("date", "<time>", cmd_date);
QUTIL_COMMAND("parse-date", "<text>", cmd_parse_date);
