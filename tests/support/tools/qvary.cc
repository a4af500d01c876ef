// qvary: the Vary record the daemon builds for a Vary value and a set of
// backend request headers, printed as hexadecimal bytes, so that other
// encoders can be held against it.
//
//   qvary VARY-VALUE [HEADER-LINE ...]   one record; exit 1 with the error
//   qvary -                              one case per line of standard input:
//                                        fields separated by tabs, the Vary
//                                        value first; one output line each
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/vary_bed.h"

static struct params qvary_par;

static int
qvary_one(const std::vector<std::string> &args, std::string &out)
{
	vary_bed bed;
	std::string rec, err;
	int r;

	for (size_t u = 1; u < args.size(); u++)
		bed.bereq(args[u]);
	bed.vary(args[0]);
	r = bed.create(rec, err);
	out.clear();
	if (r < 0) {
		out = err;
		return (1);
	}
	for (size_t u = 0; u < rec.size(); u++) {
		char b[4];

		snprintf(b, sizeof b, "%s%02x", u ? " " : "",
		    (unsigned)(unsigned char)rec[u]);
		out += b;
	}
	return (0);
}

int
main(int argc, char **argv)
{
	std::vector<std::string> args;
	std::string line, out;
	int r;

	if (argc < 2) {
		fprintf(stderr, "usage: qvary VARY-VALUE [HEADER-LINE ...]\n"
		    "       qvary -\n");
		return (2);
	}
	vary_bed::init(&qvary_par);
	if (argc == 2 && !strcmp(argv[1], "-")) {
		while (std::getline(std::cin, line)) {
			args.clear();
			size_t b = 0, e;
			do {
				e = line.find('\t', b);
				args.push_back(line.substr(b, e == std::string::npos ?
				    std::string::npos : e - b));
				b = e + 1;
			} while (e != std::string::npos);
			r = qvary_one(args, out);
			printf("%s%s\n", r ? "ERR " : "", out.c_str());
		}
		return (0);
	}
	for (int i = 1; i < argc; i++)
		args.push_back(argv[i]);
	r = qvary_one(args, out);
	printf("%s\n", out.c_str());
	return (r);
}
