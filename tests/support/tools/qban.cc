// qban: the ban record the daemon's builder makes from field,
// operator and argument triples, printed as hexadecimal bytes (or, with
// -r, rendered as ban.list shows it), so that other encoders can be held
// against it.
//
//   qban [-t TIME] [-r] FIELD OPER ARG [&& FIELD OPER ARG ...]
//        one ban record; a builder error is printed, exit 1
//   qban [-t TIME] [-r] -
//        one ban per line of standard input, its words separated by tabs;
//        one output line each, an error as "ERR <text>"
//
// -t fixes the time written into the ban record (seconds, a double).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "qban.h"
#include "qlck.h"
#include "qsb.h"

#include "support/qsl_env.h"
#include "cache/cache_ban.h"

static double qban_time = NAN;
static int qban_render;

static void
be_double(uint8_t *dst, double d)
{
	uint64_t u;

	memcpy(&u, &d, sizeof u);
	for (int i = 7; i >= 0; i--) {
		dst[i] = (uint8_t)u;
		u >>= 8;
	}
}

static int
qban_one(const std::vector<std::string> &words, std::string &out)
{
	std::vector<std::string> w;
	struct ban_proto *bp;
	const char *err = NULL;
	struct ban *b;
	struct qsb *sb;

	out.clear();
	for (size_t u = 0; u < words.size(); u++)
		if (!(u % 4 == 3 && words[u] == "&&"))
			w.push_back(words[u]);
	if (w.empty() || w.size() % 3 != 0) {
		out = "usage: triples of field, operator and argument";
		return (2);
	}
	bp = BAN_Build();
	QCHECK_NN(bp);
	for (size_t u = 0; u < w.size() && err == NULL; u += 3)
		err = BAN_AddTest(bp, w[u].c_str(), w[u + 1].c_str(),
		    w[u + 2].c_str());
	if (err == NULL)
		err = BAN_Commit(bp);
	if (err != NULL) {
		out = err;
		BAN_Abandon(bp);
		return (1);
	}
	b = ban_start_load();
	if (!isnan(qban_time))
		be_double(b->spec + BANS_TIMESTAMP, qban_time);
	if (qban_render) {
		sb = QSB_new_auto();
		QCHECK_NN(sb);
		ban_render(sb, b->spec, b->tests_len, 0);
		QCHECK_Z(QSB_finish(sb));
		out = QSB_data(sb);
		QSB_destroy(&sb);
		return (0);
	}
	for (unsigned u = 0; u < ban_len(b->spec); u++) {
		char x[4];

		snprintf(x, sizeof x, "%s%02x", u ? " " : "", b->spec[u]);
		out += x;
	}
	return (0);
}

int
main(int argc, char **argv)
{
	std::vector<std::string> args;
	std::string line, out;
	char *end;
	int c, r;

	while ((c = getopt(argc, argv, "+rt:")) != -1) {
		switch (c) {
		case 'r':
			qban_render = 1;
			break;
		case 't':
			qban_time = strtod(optarg, &end);
			if (*end != '\0' || end == optarg) {
				fprintf(stderr, "qban: bad time %s\n", optarg);
				return (2);
			}
			break;
		default:
			fprintf(stderr, "usage: qban [-t TIME] [-r] FIELD OPER "
			    "ARG [&& ...]\n       qban [-t TIME] [-r] -\n");
			return (2);
		}
	}
	qsl_test_init();
	LCK_Init();
	BAN_Init();
	if (argc - optind == 1 && !strcmp(argv[optind], "-")) {
		while (std::getline(std::cin, line)) {
			std::vector<std::string> words;
			size_t b = 0, e;
			do {
				e = line.find('\t', b);
				words.push_back(line.substr(b,
				    e == std::string::npos ? std::string::npos :
				    e - b));
				b = e + 1;
			} while (e != std::string::npos);
			r = qban_one(words, out);
			printf("%s%s\n", r ? "ERR " : "", out.c_str());
		}
		return (0);
	}
	for (int i = optind; i < argc; i++)
		args.push_back(argv[i]);
	r = qban_one(args, out);
	printf("%s\n", out.c_str());
	return (r);
}
