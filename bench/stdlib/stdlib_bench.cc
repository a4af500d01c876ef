// Costs of the std, blob and cookie modules as ratios to a baseline over
// the same bytes, measured in the same run: base64 decoding of 64 KiB
// against memcpy, std.querysort of a URL with 20 parameters and
// cookie.parse of a header with 20 pairs against strlen.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "qmod_env.h"

extern "C" {
#define bool bool_
#include "qmod_std_if.h"
#undef bool
#include "qmod_blob_if.h"
#include "qmod_cookie_if.h"
}

namespace {

// What the measured calls give, kept so that none of them is left out.
size_t sink;
volatile size_t sink_out;

double
per_op(std::chrono::steady_clock::time_point t0, long n)
{
	std::chrono::duration<double, std::nano> d =
	    std::chrono::steady_clock::now() - t0;
	return (d.count() / (double)n);
}

// Best of five runs of rounds calls, in ns per call.
template <typename F>
double
best(long rounds, F f)
{
	double b = 1e30;
	for (int run = 0; run < 5; run++) {
		auto t0 = std::chrono::steady_clock::now();
		for (long i = 0; i < rounds; i++)
			f();
		double t = per_op(t0, rounds);
		if (t < b)
			b = t;
	}
	return (b);
}

// A context whose workspace holds size bytes, emptied between calls.
struct big_ctx {
	qmod_env env;
	std::vector<uint64_t> mem;
	struct ws ws[1];
	struct qrt_ctx ctx;
	uintptr_t start;

	explicit big_ctx(unsigned size) : mem(size / 8) {
		WS_Init(ws, "req", mem.data(), size);
		ctx = env.ctx;
		ctx.ws = ws;
		start = WS_Snapshot(ws);
	}
	void reset() { WS_Reset(ws, start); }
};

double
base64_ratio()
{
	std::mt19937 rng(1);
	std::string raw(64 * 1024, '\0');
	for (char &c : raw)
		c = (char)rng();
	big_ctx b(256 * 1024);
	struct qrt_blob in = { 0, raw.size(), raw.data() };
	std::string text = qmod_encode(&b.ctx, qmod_enum_BASE64,
	    qmod_enum_DEFAULT, &in);
	b.reset();
	const char *p[1] = { text.c_str() };
	struct strands s = { 1, p };
	std::vector<char> dst(raw.size());

	double dec = best(200, [&]() {
		QCL_BLOB r = qmod_decode(&b.ctx, qmod_enum_BASE64, 0, &s);
		sink += r->len;
		b.reset();
	});
	double cpy = best(200, [&]() {
		memcpy(dst.data(), text.data(), dst.size());
		sink += (size_t)dst[dst.size() / 2];
	});
	return (dec / cpy);
}

double
querysort_ratio()
{
	std::string url = "/some/path?";
	std::mt19937 rng(2);
	for (int i = 0; i < 20; i++) {
		if (i > 0)
			url += "&";
		url += "param" + std::to_string(rng() % 1000) + "=" +
		    std::to_string(rng());
	}
	big_ctx b(16 * 1024);

	double qs = best(100000, [&]() {
		sink += strlen(qmod_querysort(&b.ctx, url.c_str()));
		b.reset();
	});
	double sl = best(100000, [&]() {
		sink += strlen(url.c_str() + (sink & 1));
	});
	return (qs / sl);
}

double
cookie_ratio()
{
	std::string h;
	std::mt19937 rng(3);
	for (int i = 0; i < 20; i++) {
		if (i > 0)
			h += "; ";
		h += "cookie" + std::to_string(i) + "=" +
		    std::to_string(rng());
	}
	big_ctx b(16 * 1024);
	struct qmod_priv *slot = QRT_priv_task(&b.ctx, "bench");
	uintptr_t after_slot = WS_Snapshot(b.ws);
	qmod_parse(&b.ctx, slot, h.c_str());

	double cp = best(100000, [&]() {
		qmod_parse(&b.ctx, slot, h.c_str());
		WS_Reset(b.ws, after_slot);
	});
	double sl = best(100000, [&]() {
		sink += strlen(h.c_str() + (sink & 1));
	});
	QCL_TaskLeave(&b.ctx, b.env.req->privs);
	return (cp / sl);
}

}  // namespace

int
main()
{
	printf("base64 decode of 64 KiB / memcpy of the text:  %8.1f\n",
	    base64_ratio());
	printf("std.querysort of 20 parameters / strlen:       %8.1f\n",
	    querysort_ratio());
	printf("cookie.parse of 20 pairs / strlen:             %8.1f\n",
	    cookie_ratio());
	sink_out = sink;
	return (0);
}
