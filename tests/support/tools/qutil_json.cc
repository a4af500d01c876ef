// qutil json: parses one JSON text and prints its tree, or the parser's error.
#include <cstdio>

#include "qjsn.h"
#include "qutil.h"

static int
json_main(int argc, char **argv)
{
	struct qjsn *doc;
	const char *err;

	if (argc != 2) {
		fprintf(stderr, "usage: qutil json <text>\n");
		return (2);
	}
	doc = qjsn_parse(argv[1], &err);
	if (doc == NULL) {
		printf("%s\n", err);
		return (1);
	}
	qjsn_dump(doc, stdout);
	qjsn_delete(&doc);
	return (0);
}

QUTIL_COMMAND("json", "<text>", json_main);
