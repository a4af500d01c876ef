// Costs of stored-head packing and of the backend request copy, each as a
// ratio to a memcpy of the same bytes timed in the same run.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "qhttp.h"
#include "qmgt.h"
#include "qsl.h"
#include "qws.h"

namespace {

// Both sides of each ratio repeat their work this many times per benchmark iteration, so the count
// cancels out and can change without shifting what the ratio means.
const int rounds = 20000;

struct params par;

// A message record on its own block, bound to a workspace and a log buffer
// whose records are dropped after every round (as a flush would).
struct bed {
	// The element types give the raw buffers their alignment. The workspace gets 8192 * 8 = 64
	// KiB, and the log buffer 16384 * 4 = 65536 bytes, the same size the constructor puts in
	// par.qsl_buffer; keep the two in step.
	std::vector<uint64_t>	wsmem = std::vector<uint64_t>(8192);
	std::vector<uint32_t>	logmem = std::vector<uint32_t>(16384);
	std::vector<uint64_t>	blk[2];
	struct ws		ws;
	struct qsl_log		qsl;

	// Fills the file-wide par and points cache_param at it before the workspace and log are set
	// up. Every bed writes the same values, so a second benchmark in the process starts from the
	// same parameters.
	bed(uint64_t qxid) {
		par.qsl_reclen = 255;
		par.qsl_buffer = 64 * 1024;
		par.http_max_hdr = 64;
		cache_param = &par;
		WS_Init(&ws, "bch", wsmem.data(), wsmem.size() * 8);
		QSL_Setup(&qsl, logmem.data(), logmem.size() * 4);
		qsl.wid.qxid = qxid;
	}

	// Builds a record in slot i, with the 64 header slots that http_max_hdr also names. The record
	// lives inside blk[i], so it ends with the bed, and another call with the same i would
	// overwrite it; the benchmarks use 0 for the source and 1 for the target. The block holds l /
	// 8 words, which covers l bytes only when l is a multiple of 8.
	struct http *mk(unsigned i, enum QSL_tag_e tag) {
		unsigned l = HTTP_estimate(64);
		blk[i].assign(l / 8, 0);
		struct http *h = HTTP_create(blk[i].data(), 64, l);
		HTTP_Setup(h, &ws, &qsl, tag);
		return (h);
	}

	// Moves the write position back to the start of the buffer and forgets the pending records
	// without writing them anywhere. Called once per round, it keeps the records of 20000 rounds
	// from piling up in the 64 KiB buffer.
	void drop_log() {
		qsl.wlp = qsl.wlb;
		qsl.wlr = 0;
	}
};

// Every one of them is stored: none is hop-by-hop or a per-copy header.
const char * const resp_hdrs[15] = {
	"Date: Sun, 09 Sep 2001 01:46:40 GMT",
	"Server: origin/2.4",
	"Content-Type: text/html; charset=utf-8",
	"Content-Length: 18342",
	"Cache-Control: public, max-age=600, stale-while-revalidate=30",
	"Last-Modified: Sat, 08 Sep 2001 20:00:00 GMT",
	"ETag: \"5b9c1-47a6-4f1e\"",
	"Vary: Accept-Encoding",
	"Content-Encoding: gzip",
	"Content-Language: en-GB",
	"Access-Control-Allow-Origin: *",
	"X-Cache-Tags: article, front",
	"X-Request-Id: 7d3f0c2e-91aa-4b51-a0c4-3f2d1e6b9a10",
	"Set-Cookie: sid=a81f3c; Path=/; HttpOnly",
	"Expires: Sun, 09 Sep 2001 01:56:40 GMT",
};

// Seven of these twelve are expected to reach the fetch copy: Host, User-Agent, Accept,
// Accept-Language, Accept-Encoding, Cookie and X-Forwarded-For. The count test at the end of
// BM_filter_req_vs_memcpy depends on that, so change both together.
const char * const req_hdrs[12] = {
	"Host: www.example.test",
	"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/2010",
	"Accept: text/html,application/xhtml+xml,application/xml;q=0.9",
	"Accept-Language: en-GB,en;q=0.7",
	"Accept-Encoding: gzip, deflate, br",
	"Connection: keep-alive",
	"Cookie: sid=a81f3c; theme=dark",
	"Cache-Control: max-age=0",
	"If-None-Match: \"5b9c1-47a6-4f1e\"",
	"If-Modified-Since: Sat, 08 Sep 2001 20:00:00 GMT",
	"Range: bytes=0-1023",
	"X-Forwarded-For: 192.0.2.17",
};

double
secs(std::chrono::steady_clock::time_point a,
    std::chrono::steady_clock::time_point b)
{
	return (std::chrono::duration<double>(b - a).count());
}

// The memcpy baseline over n bytes, `rounds` times.
double
memcpy_time(const char *src, char *dst, size_t n)
{
	auto t0 = std::chrono::steady_clock::now();
	for (int r = 0; r < rounds; r++) {
		// Every round copies the same bytes to the same place, so the compiler could drop or merge
		// the copies. Exposing both pointers and clobbering memory forces each one to be carried
		// out.
		benchmark::DoNotOptimize(src);
		memcpy(dst, src, n);
		benchmark::DoNotOptimize(dst);
		benchmark::ClobberMemory();
	}
	return (secs(t0, std::chrono::steady_clock::now()));
}

void
BM_encode_decode_vs_memcpy(benchmark::State &state)
{
	bed b(7 | QXID_BACKENDMARKER);
	struct http *fm = b.mk(0, SLT_BerespMethod);
	http_PutResponse(fm, "HTTP/1.1", 200, NULL);
	for (const char *h : resp_hdrs)
		http_SetHeader(fm, h);
	fm->logtag = SLT_ObjMethod;
	struct http *to = b.mk(1, SLT_RespMethod);
	// The records logged while the heads were built are dropped here, so that the first timed
	// round starts with an empty buffer like the later ones.
	b.drop_log();

	// The size is estimated under the same flag that HTTP_Encode gets below. A different flag
	// could select other headers, and the estimate would no longer fit what is packed.
	unsigned len = http_EstimateWS(fm, HDRFLG_OBJ_INSERT);
	std::vector<uint64_t> pk(len / 8), copy(len / 8);
	double t_pack = 0, t_copy = 0;

	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			// One round is a full trip: pack the head, set up the target afresh, then unpack into
			// it. Setting up the target each time gives every decode the same starting state.
			HTTP_Encode(fm, reinterpret_cast<uint8_t *>(pk.data()),
			    len, HDRFLG_OBJ_INSERT);
			HTTP_Setup(to, &b.ws, &b.qsl, SLT_RespMethod);
			if (HTTP_Decode(to,
			    reinterpret_cast<const uint8_t *>(pk.data())) != 0)
				abort();
			benchmark::DoNotOptimize(to->nhd);
			b.drop_log();
		}
		t_pack += secs(t0, std::chrono::steady_clock::now());
		// Copies the packed head itself, right after the timed rounds, so both times cover len
		// bytes and are taken under similar machine conditions.
		t_copy += memcpy_time(reinterpret_cast<char *>(pk.data()),
		    reinterpret_cast<char *>(copy.data()), len);
	}
	// All 15 stored headers must have survived the trip; a ratio from a head that lost some would
	// mean nothing. The test sits outside the timed part.
	if (to->nhd != HTTP_HDR_FIRST + 15)
		abort();
	state.counters["packed_bytes"] = len;
	state.counters["encode_decode_vs_memcpy"] = t_pack / t_copy;
}

void
BM_filter_req_vs_memcpy(benchmark::State &state)
{
	bed b(9 | QXID_BACKENDMARKER);
	struct http *fm = b.mk(0, SLT_ReqMethod);
	http_SetH(fm, HTTP_HDR_METHOD, "GET");
	http_SetH(fm, HTTP_HDR_URL, "/articles/2001/09/index.html?page=2");
	http_SetH(fm, HTTP_HDR_PROTO, "HTTP/1.1");
	for (const char *h : req_hdrs)
		http_SetHeader(fm, h);
	struct http *to = b.mk(1, SLT_BereqMethod);
	b.drop_log();

	// The bytes of the head's texts, each with its NUL.
	size_t n = 0;
	// Starts at slot 0 so that the method, URL and protocol count as well, and skips slots that
	// hold no text. The end pointer excludes the NUL, hence the extra one: "GET" adds 4.
	for (unsigned u = 0; u < fm->nhd; u++)
		if (fm->hd[u].b != NULL)
			n += (size_t)(fm->hd[u].e - fm->hd[u].b) + 1;
	// The baseline needs only the right number of bytes, not the texts themselves, so it copies
	// one contiguous block of n bytes.
	std::vector<char> src(n, 'x'), dst(n);
	double t_filter = 0, t_copy = 0;

	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			HTTP_Setup(to, &b.ws, &b.qsl, SLT_BereqMethod);
			http_FilterReq(to, fm, HDRFLG_BEREQ_FETCH);
			benchmark::DoNotOptimize(to->nhd);
			b.drop_log();
		}
		t_filter += secs(t0, std::chrono::steady_clock::now());
		t_copy += memcpy_time(src.data(), dst.data(), n);
	}
	// Connection, Cache-Control, the two conditionals and Range stay
	// behind on a fetch.
	if (to->nhd != HTTP_HDR_FIRST + 7)
		abort();
	state.counters["head_bytes"] = (double)n;
	state.counters["filter_req_vs_memcpy"] = t_filter / t_copy;
}

}  // namespace

// The iteration count is fixed because each iteration already does 20000 rounds per side, 100000
// in all.
BENCHMARK(BM_encode_decode_vs_memcpy)->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_filter_req_vs_memcpy)->Unit(benchmark::kMillisecond)
    ->Iterations(5);
