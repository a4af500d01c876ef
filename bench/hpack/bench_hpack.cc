// Decoding the header blocks of a browser's requests on one connection
// (indexed fields and Huffman strings, as libnghttp2's deflater writes
// them): our decoder against libnghttp2's inflater in the same run; prints
// each one's time per block and the ratio.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "qas.h"
#include "qhd.h"
#include "qht.h"

namespace {

// Builds request header lists, encodes them with a single libnghttp2 deflater and times two
// decoders on the resulting blocks. HPACK blocks may refer to table entries added by earlier
// blocks, so encoder and decoders must take them in the same order, with one table for the whole
// sequence. The decoders' byte totals are compared before the timing and again at exit.
typedef std::vector<std::pair<std::string, std::string>> hlist;

// A page and the resources it pulls, as a browser asks for them.
std::vector<hlist>
browser_requests()
{
	std::vector<hlist> v;
	const char *paths[] = {"/", "/static/app.css", "/static/app.js",
	    "/img/logo.svg", "/img/hero.jpg", "/api/v1/session",
	    "/fonts/text.woff2", "/favicon.ico"};

	// Four rounds of eight paths give 32 lists. Round 0 uses bare paths, later ones add a query
	// such as "/static/app.js?v=2", so paths stay distinct while most other fields repeat and can
	// be indexed.
	for (int round = 0; round < 4; round++) {
		for (const char *p : paths) {
			hlist h = {
			    {":method", "GET"}, {":scheme", "https"},
			    {":authority", "www.example.com"},
			    {":path", std::string(p) + (round ? "?v=" +
				std::to_string(round) : "")},
			    {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) "
				"AppleWebKit/537.36 (KHTML, like Gecko) "
				"Chrome/120.0.0.0 Safari/537.36"},
			    {"accept", strstr(p, "img") ? "image/avif,image/"
				"webp,image/apng,image/*,*/*;q=0.8" :
				"text/html,application/xhtml+xml,application/"
				"xml;q=0.9,*/*;q=0.8"},
			    {"accept-encoding", "gzip, deflate, br"},
			    {"accept-language", "en-GB,en;q=0.9"},
			    {"referer", "https://www.example.com/"},
			    {"cookie", "session=8f2d0c9e4b7a61f3; theme=dark; "
				"consent=1"},
			    {"sec-fetch-mode", "navigate"},
			};
			v.push_back(h);
		}
	}
	return (v);
}

std::vector<std::vector<uint8_t>>
encode(const std::vector<hlist> &reqs)
{
	std::vector<std::vector<uint8_t>> out;
	nghttp2_hd_deflater *def;

	QCHECK(nghttp2_hd_deflate_new(&def, 4096) == 0);
	for (const hlist &h : reqs) {
		std::vector<nghttp2_nv> nva;
		// The entries point into the strings of h without copying, so h must outlive the deflate
		// call.
		for (const auto &p : h)
			nva.push_back({(uint8_t *)p.first.data(),
			    (uint8_t *)p.second.data(), p.first.size(),
			    p.second.size(), NGHTTP2_NV_FLAG_NONE});
		std::vector<uint8_t> b(nghttp2_hd_deflate_bound(def, nva.data(),
		    nva.size()));
		ssize_t l = nghttp2_hd_deflate_hd(def, b.data(), b.size(),
		    nva.data(), nva.size());
		QCHECK(l > 0);
		// The buffer was sized to an upper bound; cut it to the bytes written, since the decoders
		// take its size as the block's end.
		b.resize(l);
		out.push_back(b);
	}
	nghttp2_hd_deflate_del(def);
	return (out);
}

// One connection's blocks with our decoder; returns the bytes decoded.
size_t
ours(const std::vector<std::vector<uint8_t>> &blocks)
{
	struct qht_table t;
	struct qhd_decode d;
	char out[8192];
	size_t total = 0, iu, ou;
	int r;

	// Same table size as the deflater's, so that entries are evicted in step. The table spans all
	// blocks, while the decode state restarts with each.
	QCHECK(QHT_Init(&t, 4096) == 0);
	for (const auto &b : blocks) {
		QHD_Init(&d);
		iu = 0;
		do {
			// Resetting ou reuses out from its start on each call, while iu keeps the position in
			// the block.
			ou = 0;
			r = QHD_Decode(&d, &t, b.data(), b.size(), &iu, out,
			    sizeof out, &ou);
			total += ou;
		} while (r > QHD_MORE);
		QCHECK(r == QHD_OK);
	}
	QHT_Fini(&t);
	return (total);
}

size_t
theirs(const std::vector<std::vector<uint8_t>> &blocks)
{
	nghttp2_hd_inflater *inf;
	nghttp2_nv nv;
	size_t total = 0;
	int flags;

	QCHECK(nghttp2_hd_inflate_new(&inf) == 0);
	for (const auto &b : blocks) {
		const uint8_t *p = b.data();
		size_t left = b.size();
		for (;;) {
			flags = 0;
			// The final argument 1 says the whole block is present. A call emits at most one
			// field, hence the loop until the FINAL flag.
			ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, p,
			    left, 1);
			QCHECK(n >= 0);
			p += n;
			left -= n;
			if (flags & NGHTTP2_HD_INFLATE_EMIT)
				total += nv.namelen + nv.valuelen;
			if (flags & NGHTTP2_HD_INFLATE_FINAL) {
				nghttp2_hd_inflate_end_headers(inf);
				break;
			}
		}
	}
	nghttp2_hd_inflate_del(inf);
	return (total);
}

template <typename F>
double
best_ns_per_block(F fn, const std::vector<std::vector<uint8_t>> &blocks,
    size_t &check)
{
	double best = 1e300;

	for (int run = 0; run < 7; run++) {
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < 300; i++)
			check += fn(blocks);
		auto t1 = std::chrono::steady_clock::now();
		// One run decodes 300 x 32 = 9600 blocks, so 9.6 ms would be 1000 ns per block.
		double ns = std::chrono::duration<double, std::nano>(t1 -
		    t0).count() / (300.0 * blocks.size());
		best = std::min(best, ns);
	}
	return (best);
}

}  // namespace

int
main()
{
	std::vector<std::vector<uint8_t>> blocks = encode(browser_requests());
	size_t a = 0, b = 0, bytes = 0;

	for (const auto &blk : blocks)
		bytes += blk.size();
	// both give the same number of name and value bytes
	QCHECK(ours(blocks) == theirs(blocks));
	double tn = best_ns_per_block(theirs, blocks, b);
	double to = best_ns_per_block(ours, blocks, a);
	printf("HPACK decoding, %zu browser request blocks (%zu bytes) on one "
	    "connection, best of 7 runs\n", blocks.size(), bytes);
	printf("  libnghttp2 inflater  %8.1f ns/block\n", tn);
	printf("  quorlan decoder      %8.1f ns/block\n", to);
	printf("  ratio quorlan/libnghttp2: %.2f\n", to / tn);
	// Each total covers 7 x 300 passes over the same blocks, so they must match.
	return (a == b ? 0 : 1);
}
