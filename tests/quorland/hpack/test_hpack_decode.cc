// The HPACK decoder against the RFC's examples (fields, table entries and
// sizes), fed whole, cut at every byte and through a one-byte output span,
// and against a table of malformed blocks whose errors must stick.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qhd.h"
#include "qht.h"

#include "../../support/hpack_list.h"

namespace {

// Hex text is turned into bytes and decoded, and the resulting fields, dynamic table entries and
// table size are compared with expected values. Rows of appendix_c go through run_case, which
// keeps one table for the blocks of a row, because later blocks refer to entries that earlier ones
// stored. The other decoding tests use short blocks with a fresh table for each row, with no
// table, or with direct QHD_Decode calls. In those direct calls iu and ou carry the input and
// output positions from one call to the next, and the decoder struct carries a half-read field.
typedef std::vector<std::pair<std::string, std::string>> pairs;

std::vector<uint8_t>
unhex(const std::string &s)
{
	std::vector<uint8_t> v;

	// Comparing u + 1 with the size avoids an unsigned wrap on an empty string, and drops a last
	// digit that has no partner.
	for (size_t u = 0; u + 1 < s.size(); u += 2)
		v.push_back((uint8_t)std::stoul(s.substr(u, 2), nullptr, 16));
	return (v);
}

// Lists the dynamic table, newest entry first. HPACK's static entries take indexes 1 to 61, so
// dynamic ones start at 62, and the first index without a name ends the walk.
pairs
entries(const struct qht_table *t)
{
	const char *n, *v;
	size_t nl, vl;
	pairs p;

	for (uint32_t i = 62; (n = QHT_LookupName(t, i, &nl)) != NULL; i++) {
		v = QHT_LookupValue(t, i, &vl);
		EXPECT_NE(v, nullptr);
		p.emplace_back(std::string(n, nl), std::string(v, vl));
	}
	return (p);
}

struct c_block {
	const char		*hex;
	// The third member of a field is true for a literal marked never to be indexed, as in C.2.3,
	// whose first byte is 0x10.
	std::vector<hpack_field> fields;
	// The whole dynamic table expected after this block, not just what the block added.
	pairs			table;
	// Sum over the entries of name length, value length and 32: custom-key with custom-header
	// gives 10 + 13 + 32 = 55.
	uint32_t		size;
};

struct c_case {
	const char		*name;
	// Table limit in bytes. The rows with 256 are tight enough to force evictions; those with 4096
	// are not.
	uint32_t		protomax;
	std::vector<c_block>	blocks;
};

// These strings must stay above the lists that copy them, since objects at namespace scope are
// initialised in the order they are defined.
const std::string date21 = "Mon, 21 Oct 2013 20:13:21 GMT";
const std::string date22 = "Mon, 21 Oct 2013 20:13:22 GMT";
const std::string cookie =
    "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
const std::string www = "https://www.example.com";

const std::vector<hpack_field> req1 = {
	{":method", "GET", false}, {":scheme", "http", false},
	{":path", "/", false}, {":authority", "www.example.com", false}};
const std::vector<hpack_field> req2 = {
	{":method", "GET", false}, {":scheme", "http", false},
	{":path", "/", false}, {":authority", "www.example.com", false},
	{"cache-control", "no-cache", false}};
const std::vector<hpack_field> req3 = {
	{":method", "GET", false}, {":scheme", "https", false},
	{":path", "/index.html", false},
	{":authority", "www.example.com", false},
	{"custom-key", "custom-value", false}};
// Only :authority is stored, because the block gives the other three fields by static index.
const pairs req1_t = {{":authority", "www.example.com"}};
const pairs req2_t = {{"cache-control", "no-cache"},
	{":authority", "www.example.com"}};
const pairs req3_t = {{"custom-key", "custom-value"},
	{"cache-control", "no-cache"}, {":authority", "www.example.com"}};

const std::vector<hpack_field> resp1 = {
	{":status", "302", false}, {"cache-control", "private", false},
	{"date", date21, false}, {"location", www, false}};
const std::vector<hpack_field> resp2 = {
	{":status", "307", false}, {"cache-control", "private", false},
	{"date", date21, false}, {"location", www, false}};
const std::vector<hpack_field> resp3 = {
	{":status", "200", false}, {"cache-control", "private", false},
	{"date", date22, false}, {"location", www, false},
	{"content-encoding", "gzip", false}, {"set-cookie", cookie, false}};
const pairs resp1_t = {{"location", www}, {"date", date21},
	{"cache-control", "private"}, {":status", "302"}};
// Adding the 42 bytes of ":status: 307" to 222 would make 264, over the limit of 256, so the
// oldest entry, ":status: 302", goes and the size is 222 again.
const pairs resp2_t = {{":status", "307"}, {"location", www},
	{"date", date21}, {"cache-control", "private"}};
// Three insertions evict four entries. The new date (65) pushes out cache-control,
// content-encoding (52) pushes out the old date, and set-cookie (98) pushes out location and then
// :status, since 222 + 98 - 63 is 257, still one too many. What stays is 98 + 52 + 65 = 215.
const pairs resp3_t = {{"set-cookie", cookie}, {"content-encoding", "gzip"},
	{"date", date22}};

// C.4 and C.6 carry the fields of C.3 and C.5 in Huffman-coded strings. They share the expected
// lists and sizes because the table counts decoded lengths.
const std::vector<c_case> appendix_c = {
	{"C.2.1", 4096, {{"400a637573746f6d2d6b65790d637573746f6d2d68656164"
	    "6572", {{"custom-key", "custom-header", false}},
	    {{"custom-key", "custom-header"}}, 55}}},
	{"C.2.2", 4096, {{"040c2f73616d706c652f70617468",
	    {{":path", "/sample/path", false}}, {}, 0}}},
	{"C.2.3", 4096, {{"100870617373776f726406736563726574",
	    {{"password", "secret", true}}, {}, 0}}},
	{"C.2.4", 4096, {{"82", {{":method", "GET", false}}, {}, 0}}},
	{"C.3", 4096, {
	    {"828684410f7777772e6578616d706c652e636f6d", req1, req1_t, 57},
	    {"828684be58086e6f2d6361636865", req2, req2_t, 110},
	    {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565",
		req3, req3_t, 164}}},
	{"C.4", 4096, {
	    {"828684418cf1e3c2e5f23a6ba0ab90f4ff", req1, req1_t, 57},
	    {"828684be5886a8eb10649cbf", req2, req2_t, 110},
	    {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", req3, req3_t,
		164}}},
	{"C.5", 256, {
	    {"4803333032580770726976617465611d4d6f6e2c203231204f63742032303133"
		"2032303a31333a323120474d546e1768747470733a2f2f7777772e6578616d"
		"706c652e636f6d", resp1, resp1_t, 222},
	    {"4803333037c1c0bf", resp2, resp2_t, 222},
	    {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d"
		"54c05a04677a69707738666f6f3d4153444a4b48514b425a584f5157454f50"
		"495541585157454f49553b206d61782d6167653d333630303b207665727369"
		"6f6e3d31", resp3, resp3_t, 215}}},
	{"C.6", 256, {
	    {"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a6"
		"2d1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3", resp1, resp1_t,
		222},
	    {"4883640effc1c0bf", resp2, resp2_t, 222},
	    {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab"
		"77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb529"
		"1f9587316065c003ed4ee5b1063d5007", resp3, resp3_t, 215}}},
};

// How a block is fed: whole, cut once at byte `cut`, or through one byte.
struct feed {
	size_t span;
	std::vector<size_t> cuts;
};

void
run_case(const c_case &c, const feed &f, const std::string &how)
{
	// Must outlive the loop: in C.3 the second block's 0xbe is index 62, the :authority entry
	// stored by the first block.
	struct qht_table t;
	struct qhd_decode d;
	std::vector<hpack_field> got;

	ASSERT_EQ(QHT_Init(&t, c.protomax), 0);
	for (size_t b = 0; b < c.blocks.size(); b++) {
		const c_block &blk = c.blocks[b];
		std::vector<uint8_t> in = unhex(blk.hex);
		std::vector<size_t> cuts;

		// Cuts are chosen for the longest block of the case, so a shorter block drops those beyond
		// its end and is then fed whole.
		for (size_t x : f.cuts)
			if (x <= in.size())
				cuts.push_back(x);
		SCOPED_TRACE(std::string(c.name) + " block " +
		    std::to_string(b + 1) + " " + how);
		EXPECT_EQ(hpack_decode_list(&d, &t, in.data(), in.size(), got,
		    f.span, cuts), QHD_OK);
		EXPECT_EQ(got, blk.fields);
		EXPECT_EQ(entries(&t), blk.table);
		EXPECT_EQ(QHT_HpackSize(&t), blk.size);
	}
	QHT_Fini(&t);
}

TEST(HpackDecode, AppendixC)
{
	for (const c_case &c : appendix_c) {
		run_case(c, {4096, {}}, "whole");
		run_case(c, {1, {}}, "one-byte output");
		// Two hex digits make a byte. The blocks of C.3 have 20, 14 and 29 bytes, so cuts run from
		// 0 to 29, including one before the first byte and one after the last.
		size_t longest = 0;
		for (const c_block &b : c.blocks)
			longest = std::max(longest, strlen(b.hex) / 2);
		for (size_t cut = 0; cut <= longest; cut++)
			run_case(c, {4096, {cut}}, "cut at " +
			    std::to_string(cut));
	}
}

// A cut block: the first piece ends in MORE, or with the field it
// completed; the second delivers the rest.
TEST(HpackDecode, FirstPieceResults)
{
	std::vector<uint8_t> in = unhex("828684410f7777772e6578616d706c652e636f6d");
	struct qht_table t;
	struct qhd_decode d;
	char out[64];
	size_t iu, ou;

	ASSERT_EQ(QHT_Init(&t, 4096), 0);
	QHD_Init(&d);
	// Neither position is reset during the next three calls, so out gathers the name and the value
	// side by side.
	iu = ou = 0;
	// ":method: GET" needs its name and its value
	EXPECT_EQ(QHD_Decode(&d, &t, in.data(), 1, &iu, out, sizeof out, &ou),
	    QHD_NAME);
	EXPECT_EQ(std::string(out, ou), ":method");
	EXPECT_EQ(QHD_Decode(&d, &t, in.data(), 1, &iu, out, sizeof out, &ou),
	    QHD_VALUE);
	EXPECT_EQ(std::string(out, ou), ":methodGET");
	// Input that ends on a field boundary gives QHD_OK, not QHD_MORE, and the same decoder goes on
	// below without another QHD_Init.
	EXPECT_EQ(QHD_Decode(&d, &t, in.data(), 1, &iu, out, sizeof out, &ou),
	    QHD_OK);
	// cut inside the authority's value
	ou = 0;
	int r;
	// The length counts from the start of the block: with iu at 1, a length of 8 offers seven new
	// bytes, the last three being the "www" of a 15-byte value. Results above QHD_MORE hand over a
	// piece, so the loop ends at QHD_MORE or anything below it.
	while ((r = QHD_Decode(&d, &t, in.data(), 8, &iu, out, sizeof out,
	    &ou)) > QHD_MORE)
		;
	EXPECT_EQ(r, QHD_MORE);
	EXPECT_EQ(iu, 8u);
	EXPECT_EQ(std::string(out, ou), ":schemehttp:path/:authoritywww");
	ou = 0;
	// The name was handed over with the first piece, so only the other 12 bytes of the value come
	// now.
	EXPECT_EQ(QHD_Decode(&d, &t, in.data(), in.size(), &iu, out, sizeof out,
	    &ou), QHD_VALUE);
	EXPECT_EQ(std::string(out, ou), ".example.com");
	EXPECT_EQ(QHD_Decode(&d, &t, in.data(), in.size(), &iu, out, sizeof out,
	    &ou), QHD_OK);
	QHT_Fini(&t);
}

// Integers of the RFC as dynamic table size updates (5-bit prefix), and
// the largest ones the decoder takes.
TEST(HpackDecode, Integers)
{
	struct row {
		const char *hex;
		int ret;
		// The limit in force afterwards; a refused update leaves it at 4096. For 3f9a0a the prefix
		// gives 31, 0x9a adds 26 and 0x0a adds 10 * 128, which makes 1337.
		uint32_t maxsize;
	} rows[] = {
		{"2a", QHD_OK, 10},		// 10 in one byte
		{"3f9a0a", QHD_OK, 1337},	// 1337 with two continuations
		{"3f00", QHD_OK, 31},		// a zero continuation
		{"3fe11f", QHD_OK, 4096},	// the protocol maximum itself
		{"3fe21f", QHD_ERR_UPD, 4096},	// one above it
		// five continuations, the fifth with its three low bits set:
		// 2^31 + 30 is read whole, and is no valid size
		{"3fffffffff07", QHD_ERR_UPD, 4096},
	};
	struct qht_table t;
	struct qhd_decode d;
	std::vector<hpack_field> f;

	for (const row &r : rows) {
		std::vector<uint8_t> in = unhex(r.hex);
		SCOPED_TRACE(r.hex);
		ASSERT_EQ(QHT_Init(&t, 4096), 0);
		EXPECT_EQ(hpack_decode_list(&d, &t, in.data(), in.size(), f),
		    r.ret);
		EXPECT_EQ(t.maxsize, r.maxsize);
		// A size update is not a field, so the list stays empty even when the update is accepted.
		EXPECT_TRUE(f.empty());
		QHT_Fini(&t);
	}
}

TEST(HpackDecode, Errors)
{
	struct row {
		const char *what;
		const char *hex;
		// When false, the block is decoded with NULL in place of the table.
		bool table;
		int ret;
	} rows[] = {
		{"indexed field 0", "80", true, QHD_ERR_IDX},
		{"one past the static table, empty dynamic", "be", true,
		    QHD_ERR_IDX},
		{"one past the dynamic table", "400161016282bf", true,
		    QHD_ERR_IDX},
		{"indexed name one past the table", "7e0161", true,
		    QHD_ERR_IDX},
		{"dynamic index without a table", "be", false, QHD_ERR_IDX},
		{"fifth continuation with 0x08", "3fffffffff08", true,
		    QHD_ERR_INT},
		{"fifth continuation with 0x40", "3fffffffff40", true,
		    QHD_ERR_INT},
		{"sixth continuation", "3fffffffff8700", true, QHD_ERR_INT},
		{"size update above the maximum", "3fe21f", true,
		    QHD_ERR_UPD},
		{"size update without a table", "20", false, QHD_ERR_UPD},
		{"end-of-string code inside a string", "0084ffffffff", true,
		    QHD_ERR_HUF},
		{"padding of eight ones", "0081ff", true, QHD_ERR_HUF},
		{"'a' and eight ones", "00821fff", true, QHD_ERR_HUF},
		{"padding with a zero bit", "00811e", true, QHD_ERR_HUF},
		{"code cut at the string's end", "0081fe", true, QHD_ERR_HUF},
		{"value padding with a zero bit", "00811f811e", true,
		    QHD_ERR_HUF},
		{"field that ends inside its value", "00011f05", true,
		    QHD_MORE},
	};
	struct qht_table t;
	struct qhd_decode d;
	std::vector<hpack_field> f;

	for (const row &r : rows) {
		std::vector<uint8_t> in = unhex(r.hex);
		SCOPED_TRACE(r.what);
		ASSERT_EQ(QHT_Init(&t, 4096), 0);
		EXPECT_EQ(hpack_decode_list(&d, r.table ? &t : NULL, in.data(),
		    in.size(), f), r.ret);
		// Errors are negative. The last row's QHD_MORE only asks for more input, so the sticky
		// check does not apply to it.
		if (r.ret < 0) {
			// sticky: nothing more is read, whatever follows
			char out[8];
			size_t iu = 0, ou = 0;
			// On its own 0x82 is a valid ":method: GET", so only the remembered error can make the
			// decoder refuse it.
			static const uint8_t good[] = {0x82};

			// The table is passed here even for rows decoded without one, and the earlier error
			// must still come back.
			EXPECT_EQ(QHD_Decode(&d, &t, good, 1, &iu, out,
			    sizeof out, &ou), r.ret);
			EXPECT_EQ(iu, 0u);
			EXPECT_EQ(ou, 0u);
		}
		QHT_Fini(&t);
	}
}

TEST(HpackDecode, Texts)
{
	EXPECT_STREQ(QHD_Error(QHD_ERR_IDX), "QHD_ERR_IDX (Invalid table index)");
	EXPECT_STREQ(QHD_Error(QHD_ERR_UPD), "QHD_ERR_UPD (Spurious update)");
	EXPECT_STREQ(QHD_Error(QHD_MORE), "QHD_MORE (Feed me)");
	EXPECT_STREQ(QHD_Error(QHD_VALUE_SEC),
	    "QHD_VALUE_SEC (Value never index)");
	EXPECT_STREQ(QHD_Error(QHD_AGAIN), "QHD_AGAIN (Call again)");
	// Numbers without a text of their own yield a fixed string, not NULL.
	EXPECT_STREQ(QHD_Error(-7), "QHD_UNKNOWN");
	EXPECT_STREQ(QHD_Error(8), "QHD_UNKNOWN");
}

// Without a table only static indexes resolve; literals still decode.
TEST(HpackDecode, NoTable)
{
	// 0x82 is a static index. The literal "a: b" after 0x40 asks to be stored, but there is no
	// table to hold it, so the closing 0xbe, index 62, fails.
	std::vector<uint8_t> in = unhex("824001610162be");
	struct qhd_decode d;
	std::vector<hpack_field> f;

	EXPECT_EQ(hpack_decode_list(&d, NULL, in.data(), in.size(), f),
	    QHD_ERR_IDX);
	// Fields completed before the error remain in the list.
	std::vector<hpack_field> want = {{":method", "GET", false},
	    {"a", "b", false}};
	EXPECT_EQ(f, want);
}

}  // namespace
