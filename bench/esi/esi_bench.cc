// The ESI parser's rate over 16 MiB of markup as a ratio to a memchr scan
// for '<' over the same bytes, both measured in this run, whole and in
// 4 KiB pieces as a fetch hands them over.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>

#include "qep.h"
#include "qmgt.h"
#include "qsb.h"
#include "qws.h"

#include "cache/cache_par.h"

namespace {

constexpr size_t SIZE = 16u << 20;

double
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ((double)ts.tv_sec + ts.tv_nsec * 1e-9);
}

// Pages of ordinary markup with an include, a comment and a remove now
// and then.
std::string
page(void)
{
	std::mt19937 rng(45);
	std::string s;

	while (s.size() < SIZE) {
		switch (rng() % 8) {
		case 0: s += "<esi:include src=\"/frag/" +
		    std::to_string(rng() % 100) + "\"/>"; break;
		case 1: s += "<!-- a comment about nothing -->"; break;
		case 2: s += "<esi:remove><a href=\"/x\">x</a></esi:remove>";
			break;
		default:
			s += "<div class=\"c" + std::to_string(rng() % 10) +
			    "\">Some text of an ordinary page, " +
			    std::to_string(rng()) + "</div>\n";
		}
	}
	s.resize(SIZE);
	return (s);
}

double
parse(const std::string &b, size_t piece, size_t *len)
{
	alignas(16) static char wsmem[8192];
	struct ws ws[1];
	double t0 = now();

	WS_Init(ws, "eb", wsmem, sizeof wsmem);
	struct qep_state *qep = QEP_New(ws, NULL, "/", NULL, NULL, NULL);
	for (size_t o = 0; o < b.size(); o += piece)
		QEP_Parse(qep, b.data() + o,
		    (ssize_t)std::min(piece, b.size() - o));
	struct qsb *qsb = QEP_Finish(qep);
	double t = now() - t0;
	*len = qsb != NULL ? (size_t)QSB_len(qsb) : 0;
	if (qsb != NULL)
		QSB_destroy(&qsb);
	return (t);
}

double
scan(const std::string &b, size_t *n)
{
	double t0 = now();
	const char *p = b.data(), *e = p + b.size();

	*n = 0;
	while ((p = (const char *)memchr(p, '<', (size_t)(e - p))) != NULL) {
		(*n)++;
		p++;
	}
	return (now() - t0);
}

} // namespace

int
main(void)
{
	static struct params par;
	std::string b = page();
	size_t len = 0, n = 0;
	double best_p = 1e9, best_c = 1e9, best_s = 1e9;

	par.http_req_size = 32768;
	cache_param = &par;
	for (int i = 0; i < 5; i++) {
		best_s = std::min(best_s, scan(b, &n));
		best_p = std::min(best_p, parse(b, b.size(), &len));
		best_c = std::min(best_c, parse(b, 4096, &len));
	}
	printf("memchr scan for '<'      %8.1f MiB/s (%zu tags)\n",
	    16 / best_s, n);
	printf("parser, whole            %8.1f MiB/s  ratio %.3f"
	    " (stream %zu bytes)\n", 16 / best_p, best_s / best_p, len);
	printf("parser, 4 KiB pieces     %8.1f MiB/s  ratio %.3f\n",
	    16 / best_c, best_s / best_c);
	return (0);
}
