// The ESI parser's rate over 16 MiB of markup as a ratio to a memchr scan
// for '<' over the same bytes, both measured in this run, whole and in
// 4 KiB pieces as a fetch hands them over; and "QZZ" splicing the gzip
// member of 1 MiB of text into a parent's delivery (whose end copies what
// it gets) as a ratio to copying the member's bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>

#include "qdp.h"
#include "qep.h"
#include "qgz_z.h"
#include "qmgt.h"
#include "qreq.h"
#include "qrt.h"
#include "qsb.h"
#include "qsl.h"
#include "qwrk.h"
#include "qws.h"

#include "cache/cache_esi.h"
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

/*--------------------------------------------------------------------
 * "QZZ" against memcpy.
 */

constexpr size_t ZSIZE = 1u << 20;
constexpr size_t PIECE = 64u << 10;

// The end of the parent's chain: copies what it is handed, as a writer
// would, so that both sides of the ratio copy the member once.
struct copy_sink {
	std::string	dst;
	size_t		sent;
};

int
copy_bytes(struct qdp_ctx *qdc, enum qdp_action act, void **priv,
    const void *ptr, ssize_t len)
{
	auto *cs = static_cast<copy_sink *>(*priv);

	(void)qdc;
	(void)act;
	if (len > 0 && cs->sent + (size_t)len <= cs->dst.size())
		memcpy(&cs->dst[cs->sent], ptr, (size_t)len);
	cs->sent += (size_t)len;
	return (0);
}

const struct qdp copy_qdp = { "copy", NULL, copy_bytes, NULL, NULL };

struct zmember {
	std::string	bytes;
	uint64_t	start, last, stop;
};

zmember
make_member(void)
{
	std::mt19937 rng(41);
	std::string plain;
	zmember m;
	z_stream zs;

	while (plain.size() < ZSIZE)
		plain += std::to_string(rng() % 100000) + " ";
	plain.resize(ZSIZE);
	m.bytes.assign(ZSIZE + 4096, '\0');
	memset(&zs, 0, sizeof zs);
	if (z_deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, 0) != Z_OK)
		abort();
	zs.next_in = (const unsigned char *)plain.data();
	zs.avail_in = (unsigned)plain.size();
	zs.next_out = (unsigned char *)m.bytes.data();
	zs.avail_out = (unsigned)m.bytes.size();
	if (z_deflate(&zs, Z_FINISH) != Z_STREAM_END)
		abort();
	m.bytes.resize(zs.total_out);
	m.start = zs.start_bit;
	m.last = zs.last_bit;
	m.stop = zs.stop_bit;
	(void)z_deflateEnd(&zs);
	return (m);
}

// One splice of the stored member, handed over in 64 KiB pieces.
double
splice(const zmember &m, struct ecx *ecx, copy_sink *cs)
{
	struct qed_foo foo;
	void *priv = &foo;
	double t0 = now();

	memset(&foo, 0, sizeof foo);
	foo.magic = QED_FOO_MAGIC;
	foo.ecx = ecx;
	foo.start = m.start;
	foo.last = m.last;
	foo.stop = m.stop;
	foo.olen = m.bytes.size();
	cs->sent = 0;
	for (size_t o = 0; o < m.bytes.size(); o += PIECE)
		(void)qed_gzgz.bytes(NULL, QDP_NULL, &priv, m.bytes.data() + o,
		    (ssize_t)std::min(PIECE, m.bytes.size() - o));
	(void)qed_gzgz.fini(NULL, &priv);
	return (now() - t0);
}

double
copy(const zmember &m, std::string &dst)
{
	double t0 = now();

	for (size_t o = 0; o < m.bytes.size(); o += PIECE)
		memcpy(&dst[o], m.bytes.data() + o,
		    std::min(PIECE, m.bytes.size() - o));
	return (now() - t0);
}

void
bench_qzz(void)
{
	static struct worker wrk;
	static struct req preq;
	static struct qdp_ctx qdc;
	static uint32_t logmem[4096];
	static struct qsl_log qsl;
	alignas(16) static char wsmem[4096];
	struct ws ws[1];
	struct qrt_ctx ctx;
	struct ecx ecx;
	copy_sink cs;
	double best_z = 1e9, best_m = 1e9;

	zmember m = make_member();
	std::string dst(m.bytes.size(), '\0');
	cs.dst.assign(m.bytes.size() + 64, '\0');
	cs.sent = 0;
	QSL_Setup(&qsl, logmem, sizeof logmem);
	wrk.magic = WORKER_MAGIC;
	preq.magic = REQ_MAGIC;
	preq.qdc = &qdc;
	QDP_Init(&qdc, &wrk, &qsl, NULL);
	WS_Init(ws, "qzz", wsmem, sizeof wsmem);
	memset(&ctx, 0, sizeof ctx);
	ctx.magic = QRT_CTX_MAGIC;
	if (QDP_Push(&ctx, &qdc, ws, &copy_qdp, &cs))
		abort();
	memset(&ecx, 0, sizeof ecx);
	ecx.magic = ECX_MAGIC;
	ecx.preq = &preq;
	ecx.isgzip = 1;
	for (int i = 0; i < 200; i++) {
		best_z = std::min(best_z, splice(m, &ecx, &cs));
		best_m = std::min(best_m, copy(m, dst));
	}
	double mib = (double)m.bytes.size() / (1 << 20);
	printf("memcpy of the member     %8.1f MiB/s (%zu bytes)\n",
	    mib / best_m, m.bytes.size());
	printf("QZZ splice               %8.1f MiB/s  ratio %.3f"
	    " (%zu bytes sent)\n", mib / best_z, best_m / best_z, cs.sent);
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
	bench_qzz();
	return (0);
}
