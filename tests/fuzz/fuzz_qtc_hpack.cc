// Fuzz target: header blocks a peer sends to the test driver's HPACK
// decoder; every field it accepts must survive encoding and decoding
// again, raw and Huffman.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qas.h"
#include "qtc_hpk.h"

// Decodes the input as one header block until the decoder reports the end or an error. Each field
// it yields goes through round_trip, which encodes and decodes it once raw and once with Huffman
// and compares lengths and bytes.
static void
round_trip(const struct hpk_hdr *h)
{
	// Huffman codes reach 30 bits, so a literal of 65536 bytes grows to at most 245760, under the
	// 262144 here.
	static std::vector<uint8_t> buf(1 << 18);
	struct hpk_ctx *ctx = HPK_NewCtx(4096);
	struct hpk_hdr e = *h, d;
	struct hpk_iter *it;
	int len;

	for (int huff = 0; huff < 2; huff++) {
		e.t = hpk_not;
		e.i = 0;
		e.key.huff = e.value.huff = huff;
		it = HPK_NewIter(ctx, buf.data(), (int)buf.size());
		// hpk_more, as buf has room left; the decoder below gets just len bytes and must report
		// hpk_done.
		QCHECK(HPK_EncHdr(it, &e) == hpk_more);
		len = gethpk_iterLen(it);
		HPK_FreeIter(it);
		it = HPK_NewIter(ctx, buf.data(), len);
		QCHECK(HPK_DecHdr(it, &d) == hpk_done);
		QCHECK(d.key.len == h->key.len && d.value.len == h->value.len);
		QCHECK(!memcmp(d.key.ptr, h->key.ptr, (size_t)d.key.len));
		QCHECK(!memcmp(d.value.ptr, h->value.ptr, (size_t)d.value.len));
		HPK_FreeHdr(&d);
		HPK_FreeIter(it);
	}
	HPK_FreeCtx(ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> block(data, data + size);
	struct hpk_ctx *ctx;
	struct hpk_iter *it;
	struct hpk_hdr h;
	enum hpk_result r;

	if (size == 0 || size > (1 << 16))
		return (0);
	ctx = HPK_NewCtx(256);
	it = HPK_NewIter(ctx, block.data(), (int)block.size());
	do {
		r = HPK_DecHdr(it, &h);
		// The last field can come with hpk_done, so only hpk_err is left out.
		if (r != hpk_err && h.key.ptr != nullptr) {
			round_trip(&h);
			HPK_FreeHdr(&h);
		}
	} while (r == hpk_more);
	QCHECK(HPK_GetTblSize(ctx) <= HPK_GetTblMaxSize(ctx));
	HPK_FreeIter(it);
	HPK_FreeCtx(ctx);
	return (0);
}
