// HTTP/1 head parsing as ratios to one memchr pass over the same bytes,
// measured in the same run: a typical 600-byte head with 12 headers, and
// heads that arrive one byte per read, where the completeness test must go
// on from where it stopped instead of scanning the head again each time.
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "qhtc.h"
#include "qhttp.h"
#include "qhttp1.h"
#include "qmgt.h"
#include "qsl.h"
#include "qws.h"

namespace {

constexpr unsigned WSLEN = 256 * 1024;
constexpr unsigned NHD = 1024;

struct params par;

struct bed {
	struct ws	ws[1];
	struct qsl_log	qsl[1];
	struct http_conn htc[1];
	void		*wsmem;
	void		*qslmem;
	void		*blk;
	struct http	*hp;

	bed() {
		par.qsl_reclen = 255;
		par.qsl_buffer = 1024 * 1024;
		par.http_req_hdr_len = 8192;
		par.http_req_size = 64 * 1024;
		par.http_max_hdr = 64;
		cache_param = &par;
		wsmem = aligned_alloc(8, WSLEN);
		WS_Init(ws, "req", wsmem, WSLEN);
		qslmem = aligned_alloc(8, par.qsl_buffer);
		QSL_Setup(qsl, qslmem, par.qsl_buffer);
		qsl->wid.qxid = 1 | QXID_CLIENTMARKER;
		unsigned l = HTTP_estimate(NHD);
		blk = aligned_alloc(8, l);
		hp = HTTP_create(blk, NHD, l);
		memset(htc, 0, sizeof htc);
		htc->magic = HTTP_CONN_MAGIC;
	}

	~bed() {
		free(wsmem);
		free(qslmem);
		free(blk);
	}

	// A fresh receive buffer holding the first n bytes of s.
	char *load(const std::string &s, size_t n) {
		htc->pipeline_b = htc->pipeline_e = nullptr;
		htc->priv = nullptr;
		HTC_RxInit(htc, ws);
		memcpy(htc->rxbuf_b, s.data(), s.size());
		htc->rxbuf_e = htc->rxbuf_b + n;
		qsl->wlp = qsl->wlb;
		qsl->wlr = 0;
		return (htc->rxbuf_b);
	}

	void dissect() {
		WS_ReleaseP(ws, htc->rxbuf_e);
		HTTP_Setup(hp, ws, qsl, SLT_ReqMethod);
		if (HTTP1_DissectRequest(htc, hp) != 0)
			abort();
	}
};

std::string
head(size_t target, unsigned nhdr)
{
	std::string s = "GET /assets/app/main.js?v=20240101 HTTP/1.1\r\n";
	std::string v(target / (nhdr + 1) - 16, 'v');
	for (unsigned i = 0; i < nhdr; i++)
		s += "X-Header-" + std::to_string(i) + ": " + v + "\r\n";
	if (s.size() + 11 < target)
		s += "X-Pad: " + std::string(target - s.size() - 11, 'p') +
		    "\r\n";
	return (s + "\r\n");
}

double
memchr_pass(const std::string &s, int rounds)
{
	auto t0 = std::chrono::steady_clock::now();
	for (int r = 0; r < rounds; r++) {
		const void *p = memchr(s.data(), '\0', s.size());
		benchmark::DoNotOptimize(p);
		benchmark::ClobberMemory();
	}
	auto t1 = std::chrono::steady_clock::now();
	return (std::chrono::duration<double>(t1 - t0).count());
}

// Completeness test and dissection of a head that is all there.
void
BM_dissect_600_12(benchmark::State &state)
{
	bed b;
	std::string s = head(600, 12);
	const int rounds = 2000;
	double t_op = 0, t_base = 0;

	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (int r = 0; r < rounds; r++) {
			b.load(s, s.size());
			if (HTTP1_Complete(b.htc) != HTC_S_COMPLETE)
				abort();
			b.dissect();
		}
		auto t1 = std::chrono::steady_clock::now();
		t_op += std::chrono::duration<double>(t1 - t0).count();
		t_base += memchr_pass(s, rounds);
	}
	state.counters["bytes"] = (double)s.size();
	state.counters["dissect_vs_memchr"] = t_op / t_base;
}

// A head that arrives one byte per read: the completeness test runs after
// every byte, then the dissector once.  With a kept resume point the whole
// costs a constant number of passes whatever the size; `rescan` clears the
// point before each call, so the cost grows with the square of the size.
void
BM_trickled(benchmark::State &state)
{
	bed b;
	std::string s = head((size_t)state.range(0),
	    (unsigned)(state.range(0) / 100));
	bool rescan = state.range(1) != 0;
	double t_op = 0, t_base = 0;
	int rounds = 0;

	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		char *p = b.load(s, 0);
		enum htc_status_e hs = HTC_S_MORE;
		for (size_t n = 1; n <= s.size(); n++) {
			b.htc->rxbuf_e = p + n;
			if (rescan)
				b.htc->priv = nullptr;
			hs = HTTP1_Complete(b.htc);
			if (hs == HTC_S_COMPLETE)
				break;
		}
		if (hs != HTC_S_COMPLETE)
			abort();
		b.dissect();
		auto t1 = std::chrono::steady_clock::now();
		t_op += std::chrono::duration<double>(t1 - t0).count();
		rounds++;
	}
	t_base = memchr_pass(s, rounds * 20) / 20;
	state.counters["bytes"] = (double)s.size();
	state.counters["trickled_vs_memchr"] = t_op / t_base;
}

}  // namespace

BENCHMARK(BM_dissect_600_12)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_trickled)->Unit(benchmark::kMillisecond)
    ->ArgNames({"bytes", "rescan"})
    ->Args({8192, 0})->Args({32768, 0})
    ->Args({8192, 1})->Args({32768, 1})
    ->Iterations(5);
