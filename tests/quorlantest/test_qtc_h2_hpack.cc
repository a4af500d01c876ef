// The driver's HPACK layer against the examples of RFC 7541 (integers,
// the request and response sequences with their dynamic tables), Huffman
// coding of every byte, table sizes, malformed blocks, empty strings, and
// python3-hpack as an outside peer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qtc_hpk.h"

namespace {

// Drives the HPACK encoder, decoder and dynamic table directly, with blocks written as hex text. A
// field describes one header in encoder terms, make_hdr lends its strings to the library's struct,
// and the encode and decode helpers run a short-lived iterator over a context. The context holds
// the dynamic table and outlives the iterators, so the order in which blocks pass through it
// decides what later indices mean. The last test trades blocks with a Python process and is built
// only when QTC_HPACK_PEER is defined.
std::vector<uint8_t>
unhex(const char *h)
{
	std::vector<uint8_t> v;

	// Digits go in whole pairs, and a space may stand only between pairs: "3fe101 82" gives the
	// four bytes 3f e1 01 82. The step inside the loop passes the second digit of the pair.
	for (; h[0] != '\0'; h++) {
		if (h[0] == ' ')
			continue;
		v.push_back((uint8_t)strtoul(std::string(h, 2).c_str(),
		    nullptr, 16));
		h++;
	}
	return (v);
}

std::string
hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[3];

	for (size_t u = 0; u < n; u++) {
		snprintf(b, sizeof b, "%02x", p[u]);
		s += b;
	}
	return (s);
}

// t is the representation to encode. i is a table index, or 0 for a name given in key; key is
// ignored when i is set, and an hpk_idx field takes both name and value from the table. The
// strings own the bytes that make_hdr points at.
struct field {
	enum hpk_indexed	t;
	uint32_t		i;
	std::string		key;
	std::string		value;
};

// Copies no text: the result points into f, so f must live as long as the header is used. Lengths
// are set apart from the pointers, which lets values hold NUL bytes. With an index, the name
// pointer stays null from the zero initialisation.
struct hpk_hdr
make_hdr(const field &f, int huff)
{
	struct hpk_hdr h = {};

	h.t = f.t;
	h.i = f.i;
	if (f.t != hpk_idx && f.i == 0) {
		h.key.ptr = const_cast<char *>(f.key.c_str());
		h.key.len = (int)f.key.size();
		h.key.huff = huff;
	}
	h.value.ptr = const_cast<char *>(f.value.c_str());
	h.value.len = (int)f.value.size();
	h.value.huff = huff;
	return (h);
}

// Decodes a whole block; the fields as (name, value), or an error.
bool
decode_block(struct hpk_ctx *ctx, std::vector<uint8_t> b,
    std::vector<std::pair<std::string, std::string>> *out)
{
	struct hpk_iter *it = HPK_NewIter(ctx, b.data(), (int)b.size());
	struct hpk_hdr h;
	enum hpk_result r;

	// hpk_more means that an item was read and bytes remain, hpk_done that the block ended with
	// this item. An error leaves the loop before the header is used or freed, and the fields
	// gathered until then stay in out.
	do {
		r = HPK_DecHdr(it, &h);
		if (r == hpk_err)
			break;
		// A table size update can come back as an item of its own with no name, so it adds nothing
		// to out. A field with an empty name has a non-null pointer and is kept.
		if (h.key.ptr != nullptr)
			out->emplace_back(std::string(h.key.ptr, h.key.len),
			    std::string(h.value.ptr, h.value.len));
		HPK_FreeHdr(&h);
	} while (r == hpk_more);
	HPK_FreeIter(it);
	return (r == hpk_done);
}

// Decodes the first item alone, so the result tells whether the block ended there: hpk_done for
// "2a", hpk_more for "2a82". value may be null and is left untouched on an error.
enum hpk_result
decode_one(struct hpk_ctx *ctx, const char *hx, std::string *value = nullptr)
{
	std::vector<uint8_t> b = unhex(hx);
	struct hpk_iter *it = HPK_NewIter(ctx, b.data(), (int)b.size());
	struct hpk_hdr h;
	enum hpk_result r = HPK_DecHdr(it, &h);

	if (r != hpk_err && value != nullptr)
		*value = std::string(h.value.ptr, h.value.len);
	if (r != hpk_err)
		HPK_FreeHdr(&h);
	HPK_FreeIter(it);
	return (r);
}

// Encodes into a buffer of size bytes (at most 4096).
std::string
encode_fields(struct hpk_ctx *ctx, const std::vector<field> &fs, int huff,
    enum hpk_result *last, int size = 4096)
{
	uint8_t buf[4096];
	struct hpk_iter *it = HPK_NewIter(ctx, buf, size);
	struct hpk_hdr h;
	std::string r;

	// The fields go through one iterator, so later ones land right behind earlier ones. last keeps
	// the result of the final call: hpk_more while the buffer has room left, hpk_done when it is
	// exactly full.
	for (const auto &f : fs) {
		h = make_hdr(f, huff);
		*last = HPK_EncHdr(it, &h);
		if (*last == hpk_err)
			break;
	}
	r = hex(buf, (size_t)gethpk_iterLen(it));
	HPK_FreeIter(it);
	return (r);
}

// The dynamic table, newest first, as "name: value".
std::vector<std::string>
table_of(struct hpk_ctx *ctx)
{
	std::vector<std::string> v;

	// Dynamic entries are numbered from 62, after the 61 of the static table; index 62 is the
	// newest. The check after the loop makes sure that the index behind the oldest entry finds
	// nothing.
	for (uint32_t u = 62; u < 62 + HPK_GetTblLength(ctx); u++)
		v.push_back(std::string(tbl_get_key(ctx, u)) + ": " +
		    tbl_get_value(ctx, u));
	EXPECT_EQ(nullptr, HPK_GetHdr(ctx, 62 + HPK_GetTblLength(ctx)));
	return (v);
}

struct block {
	const char			*hex;
	std::vector<field>		fields;
	std::vector<std::string>	table;
	uint32_t			size;
};

// These strings stand before the tables that copy them: objects at namespace scope are set up in
// the order of their definitions, so a table placed above them would copy strings not yet built.
const std::string date21 = "Mon, 21 Oct 2013 20:13:21 GMT";
const std::string date22 = "Mon, 21 Oct 2013 20:13:22 GMT";
const std::string loc = "https://www.example.com";
const std::string cookie =
    "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";

// Index 62 shifts as entries arrive. Block 1 adds :authority, block 2 finds it at 62 and then adds
// cache-control, and block 3 must therefore ask for 63.
const std::vector<std::vector<field>> request_fields = {
	{ { hpk_idx, 2, "", "" }, { hpk_idx, 6, "", "" },
	  { hpk_idx, 4, "", "" }, { hpk_inc, 1, "", "www.example.com" } },
	{ { hpk_idx, 2, "", "" }, { hpk_idx, 6, "", "" },
	  { hpk_idx, 4, "", "" }, { hpk_idx, 62, "", "" },
	  { hpk_inc, 24, "", "no-cache" } },
	{ { hpk_idx, 2, "", "" }, { hpk_idx, 7, "", "" },
	  { hpk_idx, 5, "", "" }, { hpk_idx, 63, "", "" },
	  { hpk_inc, 0, "custom-key", "custom-value" } },
};
const std::vector<std::vector<std::string>> request_tables = {
	{ ":authority: www.example.com" },
	{ "cache-control: no-cache", ":authority: www.example.com" },
	{ "custom-key: custom-value", "cache-control: no-cache",
	  ":authority: www.example.com" },
};
// With a limit of 256 the first block fills the table to 222 octets. Adding :status 307, which
// counts 7 + 3 + 32 = 42, would make 264, so :status 302 is evicted and the others shift by one:
// cache-control is then 65, the date 64 and the location 63.
const std::vector<std::vector<field>> response_fields = {
	{ { hpk_inc, 8, "", "302" }, { hpk_inc, 24, "", "private" },
	  { hpk_inc, 33, "", date21 }, { hpk_inc, 46, "", loc } },
	{ { hpk_inc, 8, "", "307" }, { hpk_idx, 65, "", "" },
	  { hpk_idx, 64, "", "" }, { hpk_idx, 63, "", "" } },
	{ { hpk_idx, 8, "", "" }, { hpk_idx, 65, "", "" },
	  { hpk_inc, 33, "", date22 }, { hpk_idx, 64, "", "" },
	  { hpk_inc, 26, "", "gzip" }, { hpk_inc, 55, "", cookie } },
};
const std::vector<std::vector<std::string>> response_tables = {
	{ "location: " + loc, "date: " + date21, "cache-control: private",
	  ":status: 302" },
	{ ":status: 307", "location: " + loc, "date: " + date21,
	  "cache-control: private" },
	{ "set-cookie: " + cookie, "content-encoding: gzip",
	  "date: " + date22 },
};

typedef std::vector<std::pair<std::string, std::string>> hlist;
const std::vector<hlist> request_lists = {
	{ { ":method", "GET" }, { ":scheme", "http" }, { ":path", "/" },
	  { ":authority", "www.example.com" } },
	{ { ":method", "GET" }, { ":scheme", "http" }, { ":path", "/" },
	  { ":authority", "www.example.com" },
	  { "cache-control", "no-cache" } },
	{ { ":method", "GET" }, { ":scheme", "https" },
	  { ":path", "/index.html" }, { ":authority", "www.example.com" },
	  { "custom-key", "custom-value" } },
};
const std::vector<hlist> response_lists = {
	{ { ":status", "302" }, { "cache-control", "private" },
	  { "date", date21 }, { "location", loc } },
	{ { ":status", "307" }, { "cache-control", "private" },
	  { "date", date21 }, { "location", loc } },
	{ { ":status", "200" }, { "cache-control", "private" },
	  { "date", date22 }, { "location", loc },
	  { "content-encoding", "gzip" }, { "set-cookie", cookie } },
};

// sizes holds the table size after each block. It is the same with and without Huffman coding, as
// the table counts the plain lengths of name and value plus 32 per entry: 57 is 10 + 15 + 32 for
// :authority.
const struct {
	const char	*name;
	uint32_t	maxsize;
	int		huff;
	const char	*blocks[3];
	uint32_t	sizes[3];
	bool		requests;
} sequences[] = {
	{ "C.3 requests", 4096, 0, {
	  "828684410f7777772e6578616d706c652e636f6d",
	  "828684be58086e6f2d6361636865",
	  "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565" },
	  { 57, 110, 164 }, true },
	{ "C.4 requests, Huffman", 4096, 1, {
	  "828684418cf1e3c2e5f23a6ba0ab90f4ff",
	  "828684be5886a8eb10649cbf",
	  "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf" },
	  { 57, 110, 164 }, true },
	{ "C.5 responses, eviction", 256, 0, {
	  "4803333032580770726976617465611d4d6f6e2c203231204f63742032303133"
	  "2032303a31333a323120474d546e1768747470733a2f2f7777772e6578616d70"
	  "6c652e636f6d",
	  "4803333037c1c0bf",
	  "88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d"
	  "54c05a04677a69707738666f6f3d4153444a4b48514b425a584f5157454f5049"
	  "5541585157454f49553b206d61782d6167653d333630303b2076657273696f6e"
	  "3d31" },
	  { 222, 222, 215 }, false },
	{ "C.6 responses, Huffman, eviction", 256, 1, {
	  "488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a6"
	  "2d1bff6e919d29ad171863c78f0b97c8e9ae82ae43d3",
	  "4883640effc1c0bf",
	  "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab"
	  "77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f"
	  "9587316065c003ed4ee5b1063d5007" },
	  { 222, 222, 215 }, false },
};

TEST(QtcHpack, RfcSequences)
{
	for (const auto &s : sequences) {
		SCOPED_TRACE(s.name);
		const auto &fields = s.requests ? request_fields :
		    response_fields;
		const auto &tables = s.requests ? request_tables :
		    response_tables;
		// Each direction has its own context, kept over all three blocks, because the second and
		// third blocks refer to entries that earlier ones added.
		struct hpk_ctx *dec = HPK_NewCtx(s.maxsize);
		struct hpk_ctx *enc = HPK_NewCtx(s.maxsize);

		for (int b = 0; b < 3; b++) {
			SCOPED_TRACE(b);
			std::vector<std::pair<std::string, std::string>> got;
			enum hpk_result last;

			EXPECT_EQ(s.blocks[b],
			    encode_fields(enc, fields[b], s.huff, &last));
			EXPECT_EQ(hpk_more, last);
			EXPECT_EQ(tables[b], table_of(enc));
			EXPECT_EQ(s.sizes[b], HPK_GetTblSize(enc));

			ASSERT_TRUE(decode_block(dec, unhex(s.blocks[b]),
			    &got));
			EXPECT_EQ((s.requests ? request_lists :
			    response_lists)[b], got);
			EXPECT_EQ(tables[b], table_of(dec));
			EXPECT_EQ(s.sizes[b], HPK_GetTblSize(dec));
		}
		HPK_FreeCtx(dec);
		HPK_FreeCtx(enc);
	}
}

TEST(QtcHpack, Integers)
{
	struct hpk_ctx *ctx = HPK_NewCtx(4096);
	// The prefix of a size update holds five bits, so 31 means that more bytes follow: 3f 9a 0a is
	// 31 + 26 + 10 * 128 = 1337. The largest 32-bit number is accepted although the context was
	// made for 4096; one more than that overflows and is an error.
	static const struct {
		const char	*hex;
		enum hpk_result	r;
		uint32_t	max;
	} cases[] = {
		// The integer examples with a 5-bit prefix, as size updates.
		{ "2a", hpk_done, 10 },
		{ "3f00", hpk_done, 31 },
		{ "3f9a0a", hpk_done, 1337 },
		{ "3fe0ffffff0f", hpk_done, 0xffffffffU },
		{ "3fe1ffffff0f", hpk_err, 0 },
		{ "3fffffffffff01", hpk_err, 0 },
		{ "3f9a", hpk_err, 0 },
		// A size update that starts a block, a field after it.
		{ "2a82", hpk_more, 10 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.hex);
		// Back to 7, a size that no case expects, so that a limit left by the case before cannot
		// pass for this one's.
		HPK_ResizeTbl(ctx, 7);
		EXPECT_EQ(c.r, decode_one(ctx, c.hex));
		if (c.r != hpk_err) {
			EXPECT_EQ(c.max, HPK_GetTblMaxSize(ctx));
		}
	}
	HPK_FreeCtx(ctx);

	// An index of 1337 with the 7-bit prefix of an indexed field.
	ctx = HPK_NewCtx(0);
	enum hpk_result last;
	// 1337 - 127 = 1210 goes out in groups of seven bits, low group first: 0x3a with the
	// continuation bit gives ba, then 9. The encoder writes the index although a table of size 0
	// has no such entry.
	EXPECT_EQ("ffba09", encode_fields(ctx, { { hpk_idx, 1337, "", "" } },
	    0, &last));
	EXPECT_EQ("ff00", encode_fields(ctx, { { hpk_idx, 127, "", "" } },
	    0, &last));
	HPK_FreeCtx(ctx);
}

// Size updates where RFC 7541 4.2 puts them, at the start of a block (two:
// the smallest limit since the last block, then the new one), and as the
// last item, which scripts send; between two fields they are an error.
TEST(QtcHpack, SizeUpdatesReceived)
{
	static const struct {
		const char	*name;
		const char	*hex;
		bool		ok;
		uint32_t	max;
		size_t		nfields;
		uint32_t	entries;
	} cases[] = {
		{ "at the start", "3fe101 82", true, 256, 1, 1 },
		{ "two at the start", "20 3fe11f 82 84", true, 4096, 2, 0 },
		{ "alone", "3f9a0a", true, 1337, 0, 1 },
		{ "last", "82 20", true, 0, 1, 0 },
		{ "first and last", "3fe101 82 20", true, 0, 1, 0 },
		{ "between fields", "82 20 84", false, 0, 0, 0 },
		{ "two after a field", "82 20 20", false, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct hpk_ctx *ctx = HPK_NewCtx(4096);
		hlist got;
		// An entry of 34 octets, which a limit of 0 evicts.
		EXPECT_EQ(hpk_done, decode_one(ctx, "4001610161"));
		// The entry survives a limit of 256 or 1337. A limit of 0 drops it for good: after "20
		// 3fe11f" the table may hold 4096 octets again but is empty.
		EXPECT_EQ(c.ok, decode_block(ctx, unhex(c.hex), &got));
		if (c.ok) {
			EXPECT_EQ(c.max, HPK_GetTblMaxSize(ctx));
			EXPECT_EQ(c.nfields, got.size());
			EXPECT_EQ(c.entries, HPK_GetTblLength(ctx));
		}
		HPK_FreeCtx(ctx);
	}
}

// The updates an encoder owes its peer after the peer's settings changed
// its limit: none for the same limit, the lowest first when it rose again,
// and once only.
TEST(QtcHpack, SizeUpdatesSent)
{
	static const struct {
		const char		*name;
		std::vector<uint32_t>	limits;
		const char		*hex;
	} cases[] = {
		{ "unchanged", { 4096 }, "" },
		{ "lowered", { 256 }, "3fe101" },
		{ "to 0", { 0 }, "20" },
		{ "raised", { 8192 }, "3fe13f" },
		{ "lowered, then raised", { 100, 0, 4096 }, "20 3fe11f" },
		{ "lowered, then back", { 100, 4096 }, "3f45 3fe11f" },
	};
	uint8_t buf[16];

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct hpk_ctx *ctx = HPK_NewCtx(4096);
		for (uint32_t l : c.limits)
			HPK_LimitTbl(ctx, l);
		// The second round shows that an update is written once: with nothing pending no byte is
		// written, and the result is hpk_more all the same, since room is left.
		for (int round = 0; round < 2; round++) {
			struct hpk_iter *it = HPK_NewIter(ctx, buf, sizeof buf);
			EXPECT_EQ(hpk_more, HPK_EncPending(it));
			std::string want = round ? "" : c.hex;
			want.erase(std::remove(want.begin(), want.end(), ' '),
			    want.end());
			EXPECT_EQ(want, hex(buf, (size_t)gethpk_iterLen(it)));
			HPK_FreeIter(it);
		}
		EXPECT_EQ(c.limits.back(), HPK_GetTblMaxSize(ctx));
		HPK_FreeCtx(ctx);
	}
}

TEST(QtcHpack, HuffmanEveryByte)
{
	struct hpk_ctx *ctx = HPK_NewCtx(4096);
	std::string all;
	uint8_t buf[4096];
	struct hpk_hdr h, d;

	for (int c = 0; c < 256; c++)
		all += (char)c;
	for (int rot = 0; rot < 8; rot++) {
		std::string v = all.substr((size_t)rot) + all.substr(0,
		    (size_t)rot);
		field f = { hpk_not, 0, "bytes", v };
		h = make_hdr(f, 1);
		struct hpk_iter *it = HPK_NewIter(ctx, buf, sizeof buf);
		ASSERT_EQ(hpk_more, HPK_EncHdr(it, &h));
		int len = gethpk_iterLen(it);
		HPK_FreeIter(it);
		ASSERT_EQ(0x80, buf[1] & 0x80);
		// Giving the decoder just the bytes that were written makes hpk_done prove that it read
		// all of them.
		it = HPK_NewIter(ctx, buf, len);
		ASSERT_EQ(hpk_done, HPK_DecHdr(it, &d));
		EXPECT_EQ(1, d.value.huff);
		EXPECT_EQ(v, std::string(d.value.ptr, d.value.len));
		EXPECT_STREQ("bytes", d.key.ptr);
		HPK_FreeHdr(&d);
		HPK_FreeIter(it);
	}
	HPK_FreeCtx(ctx);
}

TEST(QtcHpack, TableSizes)
{
	struct hpk_ctx *ctx = HPK_NewCtx(64);
	// make_hdr points into the fields: they outlive each push.
	field small = { hpk_inc, 0, "a", "b" };
	field big = { hpk_inc, 0, std::string(20, 'n'), std::string(18, 'v') };
	field named = { hpk_inc, 0, "x-long-name", "1" };
	field byref = { hpk_inc, 62, "", "22" };
	struct hpk_hdr h;

	// 70 octets into a table of 64: the table empties, nothing is added.
	h = make_hdr(small, 0);
	push_header(ctx, &h);
	EXPECT_EQ(34U, HPK_GetTblSize(ctx));
	h = make_hdr(big, 0);
	push_header(ctx, &h);
	EXPECT_EQ(0U, HPK_GetTblLength(ctx));
	EXPECT_EQ(0U, HPK_GetTblSize(ctx));

	// The name of an entry that is evicted to make room stays intact.
	h = make_hdr(named, 0);
	push_header(ctx, &h);
	h = make_hdr(byref, 0);
	// 44 + 45 = 89 octets exceed 64, so adding this entry evicts the very one its name comes from.
	// The name check fails if the name is read only after that entry is gone.
	push_header(ctx, &h);
	EXPECT_EQ(1U, HPK_GetTblLength(ctx));
	EXPECT_STREQ("x-long-name", tbl_get_key(ctx, 62));
	EXPECT_STREQ("22", tbl_get_value(ctx, 62));

	HPK_ResizeTbl(ctx, 4096);
	for (int i = 0; i < 5; i++) {
		field f = { hpk_inc, 1, "", std::to_string(i) };
		h = make_hdr(f, 0);
		push_header(ctx, &h);
	}
	EXPECT_EQ(6U, HPK_GetTblLength(ctx));
	EXPECT_STREQ("4", tbl_get_value(ctx, 62));
	// An entry of :authority with a one-digit value counts 10 + 1 + 32 = 43, so exactly the two
	// newest fit, 4 at 62 and 3 at 63.
	HPK_ResizeTbl(ctx, 2 * 43);
	EXPECT_EQ(2U, HPK_GetTblLength(ctx));
	EXPECT_STREQ("3", tbl_get_value(ctx, 63));
	EXPECT_EQ(hpk_done, HPK_ResizeTbl(ctx, 0));
	EXPECT_EQ(0U, HPK_GetTblLength(ctx));
	field last = { hpk_inc, 1, "", "x" };
	h = make_hdr(last, 0);
	push_header(ctx, &h);
	EXPECT_EQ(0U, HPK_GetTblLength(ctx));
	HPK_FreeCtx(ctx);
}

TEST(QtcHpack, IndexedValueWithNul)
{
	struct hpk_ctx *ctx = HPK_NewCtx(4096);
	// The length is given because a literal alone would end at the NUL.
	field f = { hpk_inc, 0, "x-bin", std::string("a\0bc", 4) };
	struct hpk_hdr h = make_hdr(f, 0);
	std::string v;

	push_header(ctx, &h);
	EXPECT_EQ(hpk_done, decode_one(ctx, "be", &v));
	EXPECT_EQ(f.value, v);
	HPK_FreeCtx(ctx);
}

TEST(QtcHpack, Malformed)
{
	struct hpk_ctx *ctx = HPK_NewCtx(4096);
	// The letter a has the code 00011, so 1f ff ff is that letter and 19 one-bits, where padding
	// may have at most seven. ff is eight bits of padding with no letter, and 00 is the code 00000
	// with three zero bits after it, while padding has to be ones.
	static const struct {
		const char	*name;
		const char	*hex;
	} cases[] = {
		{ "index 0", "80" },
		{ "index past the dynamic table", "be" },
		{ "name index past the table", "7e0161" },
		{ "a name index ends the block", "41" },
		{ "string longer than the block", "0005616263" },
		{ "a literal name ends the block", "0003616263" },
		{ "Huffman ending in 19 one-bits of a longer code",
		  "000161831fffff" },
		{ "Huffman of padding only", "00016181ff" },
		{ "Huffman EOS", "00016184ffffffff" },
		{ "Huffman padding of zero bits", "0001618100" },
		{ "integer running past the block", "0f" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(hpk_err, decode_one(ctx, c.hex));
	}
	// The cases share one context, so this also shows that blocks that fail while asking for a new
	// entry, such as 41 or 7e0161, leave none behind.
	EXPECT_EQ(0U, HPK_GetTblLength(ctx));
	HPK_FreeCtx(ctx);
}

TEST(QtcHpack, EmptyStrings)
{
	struct hpk_ctx *ctx = HPK_NewCtx(4096);
	std::string v = "x";
	static const struct {
		const char	*name;
		const char	*hex;
		enum hpk_result	r;
	} cases[] = {
		{ "empty value ends the block", "0100", hpk_done },
		{ "empty Huffman value ends the block", "0180", hpk_done },
		{ "empty name, then a value", "1000016b", hpk_done },
		{ "empty value, then more", "010082", hpk_more },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.r, decode_one(ctx, c.hex, &v));
	}

	// What the encoder writes for empty texts, raw or Huffman, it reads
	// back, and Huffman results follow the position too.
	for (int huff = 0; huff < 2; huff++) {
		enum hpk_result last;
		// The size of 5 is exactly what the two fields need, three bytes for the empty name and
		// value and two for index 1 with an empty value, so the encoder ends with hpk_done and not
		// hpk_more.
		std::string b = encode_fields(ctx,
		    { { hpk_not, 0, "", "" }, { hpk_not, 1, "", "" } }, huff,
		    &last, 5);
		EXPECT_EQ(huff ? "0080800180" : "0000000100", b);
		EXPECT_EQ(hpk_done, last);
		std::vector<std::pair<std::string, std::string>> got;
		EXPECT_TRUE(decode_block(ctx, unhex(b.c_str()), &got));
		ASSERT_EQ(2U, got.size());
		EXPECT_EQ("", got[0].first);
		EXPECT_EQ(":authority", got[1].first);
		EXPECT_EQ("", got[1].second);
	}
	HPK_FreeCtx(ctx);
}

#ifdef QTC_HPACK_PEER
// A directory of the test's own for the files it trades with the peer,
// removed with them however the test ends.
struct scratch_dir {
	std::string path;

	scratch_dir() {
		std::string t = ::testing::TempDir() + "qtc_hpack.XXXXXX";

		if (mkdtemp(t.data()) != nullptr)
			path = t;
	}
	~scratch_dir() {
		// With an error code, remove_all does not throw on a file system error, which would end
		// the program from inside a destructor.
		std::error_code ec;

		if (!path.empty())
			std::filesystem::remove_all(path, ec);
	}
};

// One connection's worth of header lists, encoded by us with a mix of
// representations and decoded by python3-hpack, and the other way round;
// on the way the table limit changes as settings would change it, and each
// encoder tells the other's decoder at the start of its next block.
TEST(QtcHpack, PythonPeer)
{
	// Before list N the limit becomes SIZE; two at one list: the lower
	// one is signalled first.
	static const std::vector<std::pair<int, uint32_t>> limits = {
		{ 250, 256 }, { 500, 0 }, { 501, 8192 }, { 750, 100 },
		{ 750, 4096 },
	};
	static const char *const pool[] = { "x-pool", "cache-control",
	    "set-cookie", "x-a" };
	// The fixed seed gives the same lists in every run, so a failure can be repeated. Adding or
	// moving a draw changes those that follow.
	std::mt19937 rnd(53);
	std::vector<hlist> lists;
	scratch_dir tmp;
	ASSERT_FALSE(tmp.path.empty()) << strerror(errno);
	std::string dir = tmp.path;
	std::string lf = dir + "/hpk_lists", of = dir + "/hpk_ours",
	    tf = dir + "/hpk_theirs", mf = dir + "/hpk_limits";
	struct hpk_ctx *enc = HPK_NewCtx(4096), *dec = HPK_NewCtx(4096);
	FILE *fl = fopen(lf.c_str(), "w"), *fo = fopen(of.c_str(), "w");

	ASSERT_NE(nullptr, fl);
	ASSERT_NE(nullptr, fo);
	for (int n = 0; n < 1000; n++) {
		hlist l;
		int nf = 1 + (int)(rnd() % 8);
		int huff = (int)(rnd() % 2);
		std::string b;
		enum hpk_result last;

		for (const auto &lm : limits)
			if (lm.first == n)
				HPK_LimitTbl(enc, lm.second);
		{
			// The updates go into b before the first field. Two updates of a 32-bit size need at
			// most six bytes each, so 16 leave room.
			uint8_t pb[16];
			struct hpk_iter *it = HPK_NewIter(enc, pb, sizeof pb);
			ASSERT_EQ(hpk_more, HPK_EncPending(it));
			b = hex(pb, (size_t)gethpk_iterLen(it));
			HPK_FreeIter(it);
		}
		// Field by field: a field added to the table moves the
		// indices the next one looks up.
		for (int k = 0; k < nf; k++) {
			std::string name, value;
			if (rnd() % 3 == 0) {
				name = pool[rnd() % 4];
			} else {
				int len = 1 + (int)(rnd() % 12);
				for (int u = 0; u < len; u++)
					name += "abcdefghijklmnopqrstuvwxyz0123456789-"[rnd() % 37];
			}
			int vlen = (int)(rnd() % 6 == 0 ? 0 : rnd() % 40);
			if (rnd() % 3 == 0)
				value = "v" + std::to_string(rnd() % 4);
			else
				for (int u = 0; u < vlen; u++)
					value += (char)(rnd() % 256);
			l.emplace_back(name, value);
			// The cast counts on the three literal representations having the enum values 2 to 4.
			// i stays 0, so a literal has its name written out even when a table holds that name.
			field f = { (enum hpk_indexed)(2 + rnd() % 3), 0, name,
			    value };
			// A field that the dynamic table already holds is sent by index instead. The loop goes
			// on after a match, so the oldest of several equal entries, with the highest index, is
			// used.
			for (uint32_t u = 62; u < 62 + HPK_GetTblLength(enc); u++) {
				const struct hpk_hdr *e = HPK_GetHdr(enc, u);
				// Values may hold NULs: compare by length.
				if (name == std::string(e->key.ptr, e->key.len) &&
				    value == std::string(e->value.ptr,
				    e->value.len))
					f = { hpk_idx, u, "", "" };
			}
			b += encode_fields(enc, { f }, huff, &last);
			ASSERT_EQ(hpk_more, last);
		}
		fprintf(fo, "%s\n", b.c_str());
		// Names and values are written as hex, since values can hold any byte, including the
		// space, colon and newline that separate the items here.
		for (size_t k = 0; k < l.size(); k++)
			fprintf(fl, "%s%s:%s", k ? " " : "",
			    hex((const uint8_t *)l[k].first.data(),
			    l[k].first.size()).c_str(),
			    hex((const uint8_t *)l[k].second.data(),
			    l[k].second.size()).c_str());
		fprintf(fl, "\n");
		lists.push_back(l);
	}
	// Closing writes out what is still buffered; the peer must find both files complete.
	ASSERT_EQ(0, fclose(fl));
	ASSERT_EQ(0, fclose(fo));
	FILE *fm = fopen(mf.c_str(), "w");
	ASSERT_NE(nullptr, fm);
	for (const auto &lm : limits)
		fprintf(fm, "%d %u\n", lm.first, lm.second);
	ASSERT_EQ(0, fclose(fm));

	std::string cmd = std::string(QTC_PYTHON3) + " " + QTC_HPACK_PEER +
	    " " + lf + " " + of + " " + tf + " " + mf;
	ASSERT_EQ(0, system(cmd.c_str())) << cmd;

	FILE *ft = fopen(tf.c_str(), "r");
	char line[1 << 16];
	size_t n = 0;
	ASSERT_NE(nullptr, ft);
	while (fgets(line, sizeof line, ft) != nullptr) {
		hlist got;
		line[strcspn(line, "\n")] = '\0';
		ASSERT_LT(n, lists.size());
		// dec keeps its table over all lines, so after one bad block the following ones could not
		// be judged.
		ASSERT_TRUE(decode_block(dec, unhex(line), &got)) << n;
		EXPECT_EQ(lists[n], got) << n;
		n++;
	}
	// Catches a peer that stopped early: the loop alone would pass with fewer lines, even with
	// none.
	EXPECT_EQ(lists.size(), n);
	// The peer's last size updates were for 100, then 4096.
	EXPECT_EQ(4096U, HPK_GetTblMaxSize(dec));
	(void)fclose(ft);
	HPK_FreeCtx(enc);
	HPK_FreeCtx(dec);
}
#endif

} // namespace
