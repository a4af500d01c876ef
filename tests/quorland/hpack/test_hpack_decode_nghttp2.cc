// The HPACK decoder against an independent implementation: libnghttp2's
// deflater encodes random header lists (Huffman strings, indexing, never
// indexed fields, table size changes between blocks) and our decoder must
// give back each list, with the deflater's table size after every block;
// libnghttp2's inflater decodes the same blocks as a second opinion.
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "qhd.h"
#include "qht.h"

#include "../../support/hpack_list.h"

namespace {

struct field {
	std::string name, value;
	bool noindex;
};

std::string
token(std::mt19937 &rng, size_t len)
{
	static const char tchar[] = "abcdefghijklmnopqrstuvwxyz0123456789"
	    "!#$%&'*+-.^_`|~";
	std::string s(len, 'a');

	for (char &c : s)
		c = tchar[rng() % (sizeof tchar - 1)];
	return (s);
}

std::string
bytes(std::mt19937 &rng, size_t len)
{
	std::string s(len, '\0');
	int kind = rng() % 3;

	// printable text (Huffman pays), any bytes, or a repeated byte
	for (char &c : s)
		c = (char)(kind == 0 ? 0x20 + rng() % 95 : kind == 1 ?
		    rng() % 256 : 'a');
	return (s);
}

std::vector<field>
random_list(std::mt19937 &rng)
{
	std::vector<field> l(rng() % 12);

	for (field &f : l) {
		unsigned r = rng() % 100;
		if (r < 40) {
			f.name = qht_static_table[1 + rng() % QHT_STATIC_LEN].name;
		} else {
			f.name = token(rng, 1 + (r < 42 ? rng() % 300 :
			    rng() % 20));
		}
		size_t vl = rng() % 1000 < 3 ? 4097 + rng() % 2000 :
		    rng() % 100 < 20 ? rng() % 301 : rng() % 30;
		f.value = bytes(rng, vl);
		// a value from the static table now and then
		if (r < 10 && f.name == ":method")
			f.value = "GET";
		f.noindex = rng() % 100 < 5;
	}
	return (l);
}

std::vector<hpack_field>
inflate(nghttp2_hd_inflater *inf, const std::vector<uint8_t> &blk)
{
	std::vector<hpack_field> out;
	const uint8_t *p = blk.data();
	size_t left = blk.size();
	nghttp2_nv nv;
	int flags;

	for (;;) {
		flags = 0;
		ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, p, left, 1);
		EXPECT_GE(n, 0);
		if (n < 0)
			break;
		p += n;
		left -= n;
		if (flags & NGHTTP2_HD_INFLATE_EMIT)
			out.push_back({std::string((const char *)nv.name,
			    nv.namelen), std::string((const char *)nv.value,
			    nv.valuelen), false});
		if (flags & NGHTTP2_HD_INFLATE_FINAL) {
			nghttp2_hd_inflate_end_headers(inf);
			break;
		}
		if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0)
			break;
	}
	return (out);
}

TEST(HpackNghttp2, RandomLists)
{
	const unsigned seed = 7541;
	const uint32_t sizes[] = {4096, 256, 0};
	std::mt19937 rng(seed);
	nghttp2_hd_deflater *def;
	nghttp2_hd_inflater *inf;
	struct qht_table t;
	struct qhd_decode d;
	std::vector<hpack_field> got;
	uint32_t size = 4096;

	ASSERT_EQ(nghttp2_hd_deflate_new(&def, 4096), 0);
	ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
	ASSERT_EQ(QHT_Init(&t, size), 0);
	for (unsigned n = 0; n < 100000; n++) {
		SCOPED_TRACE("seed " + std::to_string(seed) + ", list " +
		    std::to_string(n));
		if (rng() % 100 == 0) {
			// the table size this side advertises changes; the
			// deflater announces it at the next block
			size = sizes[rng() % 3];
			ASSERT_EQ(QHT_SetProtoMax(&t, size), 0);
			ASSERT_EQ(nghttp2_hd_deflate_change_table_size(def,
			    size), 0);
			ASSERT_EQ(nghttp2_hd_inflate_change_table_size(inf,
			    size), 0);
		}
		std::vector<field> l = random_list(rng);
		std::vector<nghttp2_nv> nva;
		for (field &f : l)
			nva.push_back({(uint8_t *)f.name.data(),
			    (uint8_t *)f.value.data(), f.name.size(),
			    f.value.size(), (uint8_t)(f.noindex ?
			    NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
		std::vector<uint8_t> blk(nghttp2_hd_deflate_bound(def,
		    nva.data(), nva.size()));
		ssize_t bl = nghttp2_hd_deflate_hd(def, blk.data(), blk.size(),
		    nva.data(), nva.size());
		ASSERT_GE(bl, 0);
		blk.resize(bl);

		// fed whole, or cut in pieces through a small output span
		std::vector<size_t> cuts;
		size_t span = 4096;
		if (n % 4 == 1 && bl > 0) {
			for (int c = 0; c < 3; c++)
				cuts.push_back(rng() % (bl + 1));
			std::sort(cuts.begin(), cuts.end());
			span = 1 + rng() % 16;
		}
		ASSERT_EQ(hpack_decode_list(&d, &t, blk.data(), blk.size(), got,
		    span, cuts), QHD_OK);
		ASSERT_EQ(got.size(), l.size());
		for (size_t u = 0; u < l.size(); u++) {
			ASSERT_EQ(got[u].name, l[u].name) << "field " << u;
			ASSERT_EQ(got[u].value, l[u].value) << "field " << u;
			if (l[u].noindex) {
				ASSERT_TRUE(got[u].sec) << "field " << u;
			}
		}
		ASSERT_EQ(QHT_HpackSize(&t),
		    nghttp2_hd_deflate_get_dynamic_table_size(def));

		std::vector<hpack_field> theirs = inflate(inf, blk);
		ASSERT_EQ(theirs.size(), l.size());
		for (size_t u = 0; u < l.size(); u++)
			ASSERT_EQ(theirs[u].value, got[u].value);
	}
	QHT_Fini(&t);
	nghttp2_hd_inflate_del(inf);
	nghttp2_hd_deflate_del(def);
}

}  // namespace
