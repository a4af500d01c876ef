// Costs of the runtime's services as ratios to a baseline measured in the
// same run: an ACL match on 10,000 rows against a linear scan of the same
// rows, setting a header against copying its line with memcpy, and finding
// a module's task slot against std::map::find.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "qpi.h"
#include "qrt.h"
#include "qsa.h"

#include "support/qcl/qrt_env.h"
#include "support/qcl/qrt_http.h"

namespace {

// A store to a volatile cannot be removed, so results that end up here keep the timed work alive.
// The loops add to the plain acc instead, which is cheaper, and main stores it here at the end.
volatile unsigned sink;
unsigned acc;

double
per_op(std::chrono::steady_clock::time_point t0, long n)
{
	std::chrono::duration<double, std::nano> d =
	    std::chrono::steady_clock::now() - t0;
	return (d.count() / (double)n);
}

// The same comparison the search makes, row after row.
unsigned
linear_scan(const uint8_t *tbl, unsigned n, const unsigned char *a)
{
	// Each row takes 20 bytes: the result in r[0], the number of whole bytes to compare in r[1], a
	// mask for one further partial byte in r[2], a tag that must be 2 in r[3], and the address
	// from r[4] on. The first matching row wins, and 0 means no match.
	for (unsigned i = 0; i < n; i++) {
		const uint8_t *r = tbl + 20 * i;
		if (r[3] != 2 || memcmp(a, r + 4, r[1]) != 0)
			continue;
		// A zero mask means the prefix ends on a byte boundary. For a /20, r[1] would be 2 and
		// r[2] 0xf0: an address byte a[2] of 0x17 is masked to 0x10 and compared with r[6].
		if (r[2] != 0 && (a[r[1]] & r[2]) != r[4 + r[1]])
			continue;
		return (r[0]);
	}
	return (0);
}

double
acl_ratio(qrt_env &env)
{
	const unsigned N = 10000;
	std::vector<uint8_t> tbl(20 * N, 0);
	std::vector<struct suckaddr *> probes;
	std::mt19937 rng(7);

	// 10,000 disjoint /24s in increasing order.
	for (unsigned i = 0; i < N; i++) {
		uint8_t *r = &tbl[20 * i];
		uint32_t net = (10U << 24) | ((i * 3) << 8);
		r[0] = 1;
		r[1] = 3;
		r[3] = 2;
		r[4] = (uint8_t)(net >> 24);
		r[5] = (uint8_t)(net >> 16);
		r[6] = (uint8_t)(net >> 8);
	}
	for (int i = 0; i < 1024; i++) {
		struct sockaddr_in s4;
		memset(&s4, 0, sizeof s4);
		s4.sin_family = AF_INET;
		s4.sin_addr.s_addr = htonl((10U << 24) |
		    (uint32_t)(rng() % (N * 3 * 256)));
		probes.push_back(QSA_Malloc(
		    reinterpret_cast<struct sockaddr *>(&s4), sizeof s4));
	}
	struct qrt_ctx ctx = env.req_ctx();
	const long rounds = 200;
	unsigned hits = 0;

	auto t0 = std::chrono::steady_clock::now();
	for (long r = 0; r < rounds; r++)
		for (struct suckaddr *p : probes)
			hits += QPI_acl_table(&ctx, p, N, 20, tbl.data(), NULL,
			    "none");
	double t_acl = per_op(t0, rounds * (long)probes.size());
	unsigned hits2 = 0;
	t0 = std::chrono::steady_clock::now();
	for (long r = 0; r < rounds; r++)
		for (struct suckaddr *p : probes) {
			const unsigned char *a;
			(void)QSA_GetPtr(p, &a);
			// The address is fetched from the probe inside the timed loop, so the baseline also
			// pays for unpacking it.
			hits2 += linear_scan(tbl.data(), N, a);
		}
	double t_lin = per_op(t0, rounds * (long)probes.size());
	// Every row's result is 1, so both sums count hits, and they must agree for the ratio to
	// compare equal work.
	if (hits != hits2)
		abort();
	sink = hits;
	for (struct suckaddr *p : probes)
		free(p);
	printf("acl match, 10000 rows: %.1f ns; linear scan: %.1f ns\n",
	    t_acl, t_lin);
	return (t_acl / t_lin);
}

double
sethdr_ratio(qrt_env &env)
{
	// The leading octal 014 is 12, the length of "X-Forwarded:" with its colon.
	static const char name[] = "\014X-Forwarded:";
	static const struct gethdr_s hs = { HDR_REQ, name };
	static const char *parts[] = { "192.0.2.1", ", ", "198.51.100.7" };
	static const struct strands s = { 3, parts };
	const char line[] = "X-Forwarded: 192.0.2.1, 198.51.100.7";
	char buf[sizeof line];
	const long rounds = 2000000;

	qrt_http req(env.req->ws, NULL, SLT_ReqMethod);
	struct qrt_ctx ctx = env.req_ctx();
	ctx.http_req = req.hp;
	// Taken after the request record is set up on this workspace, so that each reset drops only
	// what one QRT_SetHdr call allocated.
	uintptr_t snap = WS_Snapshot(env.req->ws);

	auto t0 = std::chrono::steady_clock::now();
	for (long r = 0; r < rounds; r++) {
		QRT_SetHdr(&ctx, &hs, NULL, &s);
		WS_Reset(env.req->ws, snap);
	}
	double t_set = per_op(t0, rounds);
	t0 = std::chrono::steady_clock::now();
	for (long r = 0; r < rounds; r++) {
		memcpy(buf, line, sizeof line);
		// Reading a byte at a changing position makes the copy's result needed, so the memcpy
		// cannot be dropped.
		acc += (unsigned char)buf[r % sizeof line];
	}
	double t_cpy = per_op(t0, rounds);
	printf("QRT_SetHdr: %.1f ns; memcpy of the line: %.1f ns\n", t_set,
	    t_cpy);
	return (t_set / t_cpy);
}

double
priv_ratio(qrt_env &env)
{
	// Only the addresses matter: sixteen adjacent bytes give sixteen distinct keys, and the
	// contents are never read.
	static const char ids[16] = {};
	std::map<uintptr_t, struct qmod_priv> m;
	const long rounds = 4000000;

	struct qrt_ctx ctx = env.req_ctx();
	QCL_TaskEnter(env.req->privs);
	// Creates all sixteen slots and map entries ahead of the timing, so the loops measure hits
	// only. It also lets the map loop use the result of find without checking for end.
	for (int i = 0; i < 16; i++) {
		(void)QRT_priv_task(&ctx, &ids[i]);
		m[(uintptr_t)&ids[i]] = {};
	}
	auto t0 = std::chrono::steady_clock::now();
	// r & 15 cycles through the sixteen keys, so no single lookup is repeated back to back.
	for (long r = 0; r < rounds; r++)
		acc += QRT_priv_task(&ctx, &ids[r & 15])->len == 0;
	double t_priv = per_op(t0, rounds);
	t0 = std::chrono::steady_clock::now();
	for (long r = 0; r < rounds; r++)
		acc += m.find((uintptr_t)&ids[r & 15])->second.len == 0;
	double t_map = per_op(t0, rounds);
	printf("QRT_priv_task hit: %.1f ns; std::map::find: %.1f ns\n",
	    t_priv, t_map);
	// Pairs with QCL_TaskEnter above and must come after the last use of the slots.
	QCL_TaskLeave(&ctx, env.req->privs);
	return (t_priv / t_map);
}

}  // namespace

int
main(void)
{
	qrt_env env;

	env.req->http = NULL;
	env.req->resp = NULL;
	double a = acl_ratio(env);
	double h = sethdr_ratio(env);
	double p = priv_ratio(env);
	printf("ratio acl_match_10000_rows/linear_scan: %.4f\n", a);
	printf("ratio QRT_SetHdr/memcpy_line: %.2f\n", h);
	printf("ratio QRT_priv_task_hit/std_map_find: %.2f\n", p);
	sink = acc;
	return (0);
}
