// The field coder of the test driver's HPACK layer: integers with an
// N-bit prefix, raw and Huffman strings, and the four representations.
#include <cstdlib>
#include <cstring>

#include "qtc_hpk.h"
#include "qtc.h"

// Decodes and encodes HPACK header fields in a caller's buffer, one item per call. An iterator
// walks the buffer and points at the table context the fields refer to. Coding steps report
// hpk_done when the buffer is used up exactly, hpk_more when bytes remain and hpk_err for broken
// input or lack of room; where another part must follow, hpk_done counts as an error too. A field
// with incremental indexing enters the table after it has been coded in full. The Huffman tree is
// shared by all iterators and must exist before a Huffman string is decoded, which creating a
// context ensures.
struct hpk_iter {
	uint32_t		magic;
#define HPK_ITER_MAGIC		0x9b3e1df2
	struct hpk_ctx		*ctx;
	uint8_t			*orig;
	uint8_t			*buf;
	uint8_t			*end;
	// A field came before: a size update now must end the block.
	int			fields;
};

/* The Huffman decoder: a binary tree over the code, built from the code
 * table once. A node's child is another node (> 0), a symbol (-1 - sym), or
 * 0 where no code goes. */
static int huff_tree[2 * 257][2];

// Runs inside the one-time load of the code table, hence the plain accessor: the one that uses
// pthread_once would wait on itself. A code is walked from its top bit, with nodes made as needed,
// and its last bit stores the symbol as -1 - sym, so symbol 0 becomes -1 and EOS, 256, becomes
// -257. A second run would trip the check for a free leaf.
void
hpk_tbl_init(void)
{
	const struct hpk_sym *code = hpk_huff_code_table();
	int nodes = 1, n, b, *c;

	for (int sym = 0; sym < 257; sym++) {
		n = 0;
		for (int k = code[sym].len - 1; k >= 0; k--) {
			b = (code[sym].code >> k) & 1;
			c = &huff_tree[n][b];
			if (k == 0) {
				QCHECK(*c == 0);
				*c = -1 - sym;
				break;
			}
			if (*c == 0) {
				QCHECK(nodes < 2 * 257);
				*c = nodes++;
			}
			// A symbol found here would mean that one code is the beginning of another.
			QCHECK(*c > 0);
			n = *c;
		}
	}
}

static enum hpk_result
by_position(const struct hpk_iter *iter)
{
	return (iter->buf == iter->end ? hpk_done : hpk_more);
}

struct hpk_iter *
HPK_NewIter(struct hpk_ctx *ctx, void *buf, int size)
{
	struct hpk_iter *iter;

	QCHECK_NN(ctx);
	QCHECK_NN(buf);
	QCHECK(size > 0);
	// The iterator borrows ctx and buf, so both must outlive it; HPK_FreeIter releases the
	// iterator alone.
	iter = static_cast<struct hpk_iter *>(calloc(1, sizeof *iter));
	QCHECK_NN(iter);
	iter->magic = HPK_ITER_MAGIC;
	iter->ctx = ctx;
	iter->orig = iter->buf = static_cast<uint8_t *>(buf);
	iter->end = iter->buf + size;
	return (iter);
}

void
HPK_FreeIter(struct hpk_iter *iter)
{
	QCHECK(iter != nullptr && iter->magic == HPK_ITER_MAGIC);
	iter->magic = 0;
	free(iter);
}

int
gethpk_iterLen(const struct hpk_iter *iter)
{
	return ((int)(iter->buf - iter->orig));
}

void
HPK_FreeHdr(struct hpk_hdr *h)
{
	free(h->key.ptr);
	free(h->value.ptr);
	// Cleared so that a second call frees nothing.
	h->key.ptr = nullptr;
	h->value.ptr = nullptr;
}

/* Integers --------------------------------------------------------------*/

static enum hpk_result
num_decode(uint32_t *result, struct hpk_iter *iter, int n)
{
	// With n of 5 the mask is 31, and the bytes 1f a9 01 give 31 + 41 + (1 << 7) = 200: the groups
	// of seven bits come lowest first.
	uint32_t mask = (1U << n) - 1;
	uint64_t v;
	int shift = 0;
	uint8_t b;

	QCHECK(iter->buf < iter->end);
	v = *iter->buf++ & mask;
	if (v == mask) {
		do {
			// The shifts run 0, 7, 14, 21 and 28, so a sixth continuation byte is refused. The
			// 64-bit sum cannot overflow before the range check below.
			if (iter->buf >= iter->end || shift > 28)
				return (hpk_err);
			b = *iter->buf++;
			v += (uint64_t)(b & 0x7f) << shift;
			shift += 7;
		} while (b & 0x80);
		if (v > UINT32_MAX)
			return (hpk_err);
	}
	*result = (uint32_t)v;
	return (by_position(iter));
}

static enum hpk_result
num_encode(struct hpk_iter *iter, int n, uint32_t num)
{
	// The caller has put the pattern bits above the prefix into the current byte; they are kept
	// and the low n bits are replaced.
	uint32_t mask = (1U << n) - 1;

	QCHECK(iter->buf < iter->end);
	*iter->buf &= (uint8_t)~mask;
	// A value equal to the mask takes the long form with a following 0 byte, since a full prefix
	// announces more bytes.
	if (num < mask) {
		*iter->buf++ |= (uint8_t)num;
		return (by_position(iter));
	}
	if (iter->end - iter->buf < 2)
		return (hpk_err);
	*iter->buf++ |= (uint8_t)mask;
	num -= mask;
	while (num >= 128) {
		if (iter->buf >= iter->end)
			return (hpk_err);
		*iter->buf++ = (uint8_t)(0x80 | (num & 0x7f));
		num >>= 7;
	}
	if (iter->buf >= iter->end)
		return (hpk_err);
	*iter->buf++ = (uint8_t)num;
	return (by_position(iter));
}

/* Strings ---------------------------------------------------------------*/

// Decodes len Huffman-coded bytes into a heap text; NULL when the code is
// broken: an EOS, a partial code that is not padding (at most seven
// one-bits), or nothing decoded.
static char *
huff_decode(const uint8_t *p, uint32_t len, int *olen)
{
	char *out;
	int node = 0, nbits = 0, ones = 1, n = 0, b, c;

	// Codes have at least 5 bits, which tbl_load checks, so 10 bytes give at most 16 symbols.
	out = static_cast<char *>(malloc((size_t)len * 8 / 5 + 1));
	QCHECK_NN(out);
	for (uint32_t u = 0; u < len; u++) {
		for (int k = 7; k >= 0; k--) {
			b = (p[u] >> k) & 1;
			c = huff_tree[node][b];
			nbits++;
			// nbits and ones describe the code in progress and restart after a symbol, so at the
			// end they tell whether the leftover bits are padding.
			ones &= b;
			if (c == 0 || c == -1 - 256) {
				free(out);
				return (nullptr);
			}
			if (c > 0) {
				node = c;
				continue;
			}
			out[n++] = (char)(-1 - c);
			node = 0;
			nbits = 0;
			ones = 1;
		}
	}
	if ((nbits > 0 && (nbits > 7 || !ones)) || n == 0) {
		free(out);
		return (nullptr);
	}
	out = static_cast<char *>(realloc(out, (size_t)n + 1));
	QCHECK_NN(out);
	out[n] = '\0';
	*olen = n;
	return (out);
}

static enum hpk_result
str_decode(struct hpk_iter *iter, struct hpk_txt *t)
{
	uint32_t num;
	int huff;

	QCHECK(iter->buf < iter->end);
	// Taken before num_decode moves past the byte that holds the flag.
	huff = (*iter->buf & 0x80) != 0;
	if (num_decode(&num, iter, 7) == hpk_err)
		return (hpk_err);
	// Tested before the length is used to allocate or copy.
	if (num > (uint32_t)(iter->end - iter->buf))
		return (hpk_err);
	t->huff = huff;
	// An empty string, raw or Huffman, is valid anywhere in a block.
	if (num == 0) {
		t->ptr = strdup("");
		QCHECK_NN(t->ptr);
		t->len = 0;
		return (by_position(iter));
	}
	if (huff) {
		t->ptr = huff_decode(iter->buf, num, &t->len);
		if (t->ptr == nullptr)
			return (hpk_err);
	} else {
		t->ptr = static_cast<char *>(malloc((size_t)num + 1));
		QCHECK_NN(t->ptr);
		memcpy(t->ptr, iter->buf, num);
		t->ptr[num] = '\0';
		t->len = (int)num;
	}
	iter->buf += num;
	return (by_position(iter));
}

static enum hpk_result
str_encode(struct hpk_iter *iter, const struct hpk_txt *t)
{
	const struct hpk_sym *code = hpk_huff_code();
	const uint8_t *p = reinterpret_cast<const uint8_t *>(t->ptr);
	uint64_t acc = 0, bits = 0;
	uint32_t len;
	int nb = 0;

	if (iter->buf >= iter->end)
		return (hpk_err);
	// The length goes out ahead of the data, so the code bits are summed first: 17 bits take (17 +
	// 7) / 8 = 3 bytes.
	if (t->huff) {
		for (int u = 0; u < t->len; u++)
			bits += code[p[u]].len;
		len = (uint32_t)((bits + 7) / 8);
		*iter->buf = 0x80;
	} else {
		len = (uint32_t)t->len;
		*iter->buf = 0;
	}
	if (num_encode(iter, 7, len) == hpk_err)
		return (hpk_err);
	if ((uint32_t)(iter->end - iter->buf) < len)
		return (hpk_err);
	if (!t->huff) {
		memcpy(iter->buf, p, len);
		iter->buf += len;
		return (by_position(iter));
	}
	for (int u = 0; u < t->len; u++) {
		// At most 7 bits remain from the symbol before and a code adds at most 30, so acc has
		// room.
		acc = (acc << code[p[u]].len) | code[p[u]].code;
		nb += code[p[u]].len;
		while (nb >= 8) {
			nb -= 8;
			*iter->buf++ = (uint8_t)(acc >> nb);
		}
		acc &= (1ULL << nb) - 1;
	}
	// The last byte is filled up with one-bits: 3 leftover bits move up by 5 and 0x1f is set below
	// them.
	if (nb > 0)
		*iter->buf++ = (uint8_t)((acc << (8 - nb)) |
		    ((1U << (8 - nb)) - 1));
	return (by_position(iter));
}

/* Fields ----------------------------------------------------------------*/

static enum hpk_result
copy_txt(struct hpk_txt *dst, const struct hpk_txt *src)
{
	// By length: a value may hold NULs.
	dst->ptr = static_cast<char *>(malloc((size_t)src->len + 1));
	QCHECK_NN(dst->ptr);
	memcpy(dst->ptr, src->ptr, (size_t)src->len);
	dst->ptr[src->len] = '\0';
	dst->len = src->len;
	dst->huff = 0;
	return (hpk_done);
}

enum hpk_result
HPK_DecHdr(struct hpk_iter *iter, struct hpk_hdr *h)
{
	const struct hpk_hdr *e;
	enum hpk_result r;
	uint32_t num;
	int pfx;

	QCHECK(iter != nullptr && iter->magic == HPK_ITER_MAGIC);
	QCHECK(iter->buf < iter->end);
	// A size update yields no field, so it returns with h zeroed and its texts null.
	memset(h, 0, sizeof *h);
	if ((*iter->buf & 0xe0) != 0x20)
		iter->fields++;
	if (*iter->buf & 0x80) {
		h->t = hpk_idx;
		r = num_decode(&num, iter, 7);
		// Index 0 is refused here because HPK_GetHdr would return the static table's placeholder
		// for it.
		if (r == hpk_err || num == 0)
			return (hpk_err);
		e = HPK_GetHdr(iter->ctx, num);
		if (e == nullptr)
			return (hpk_err);
		h->i = num;
		(void)copy_txt(&h->key, &e->key);
		(void)copy_txt(&h->value, &e->value);
		return (r);
	}
	if ((*iter->buf & 0xe0) == 0x20) {
		// RFC 7541 4.2 puts size updates at the start of the first
		// block after a settings change; scripts also send one as the
		// last item of a block.
		r = num_decode(&num, iter, 5);
		if (r == hpk_err || (r == hpk_more && iter->fields > 0))
			return (hpk_err);
		(void)HPK_ResizeTbl(iter->ctx, num);
		return (r);
	}
	if ((*iter->buf & 0xc0) == 0x40) {
		h->t = hpk_inc;
		pfx = 6;
	} else {
		// Both higher patterns are ruled out by now, so this bit alone separates the two literal
		// forms that stay out of the table.
		h->t = (*iter->buf & 0x10) ? hpk_never : hpk_not;
		pfx = 4;
	}
	// A name or a value must follow, so a buffer that ends here is an error.
	if (num_decode(&num, iter, pfx) != hpk_more)
		return (hpk_err);
	h->i = num;
	if (num != 0) {
		e = HPK_GetHdr(iter->ctx, num);
		if (e == nullptr)
			return (hpk_err);
		(void)copy_txt(&h->key, &e->key);
	} else if (str_decode(iter, &h->key) != hpk_more) {
		HPK_FreeHdr(h);
		return (hpk_err);
	}
	r = str_decode(iter, &h->value);
	if (r == hpk_err) {
		HPK_FreeHdr(h);
		return (hpk_err);
	}
	if (h->t == hpk_inc)
		push_header(iter->ctx, h);
	return (r);
}

static enum hpk_result
enc_size(struct hpk_iter *iter, uint32_t maxsize)
{
	if (iter->buf >= iter->end)
		return (hpk_err);
	*iter->buf = 0x20;
	return (num_encode(iter, 5, maxsize));
}

// Has to come before a block's first field. Reading the change clears it in the table, so a second
// call writes nothing until the limit changes again. A limit of 4096 cut to 0 and put back to 4096
// gives two updates, 0 and then 4096.
enum hpk_result
HPK_EncPending(struct hpk_iter *iter)
{
	enum hpk_result r = hpk_more;
	uint32_t low, now;

	QCHECK(iter != nullptr && iter->magic == HPK_ITER_MAGIC);
	if (!hpk_tbl_pending(iter->ctx, &low, &now))
		return (hpk_more);
	// The smallest limit since the last block first when the limit
	// rose again, so the peer's decoder evicts what ours did.
	if (low < now)
		r = enc_size(iter, low);
	if (r == hpk_more)
		r = enc_size(iter, now);
	return (r);
}

enum hpk_result
HPK_EncHdr(struct hpk_iter *iter, const struct hpk_hdr *h)
{
	enum hpk_result r;
	int pfx;

	QCHECK(iter != nullptr && iter->magic == HPK_ITER_MAGIC);
	if (iter->buf >= iter->end)
		return (hpk_err);
	switch (h->t) {
	case hpk_idx:
		*iter->buf = 0x80;
		r = num_encode(iter, 7, h->i);
		QCHECK(r != hpk_err);
		return (r);
	case hpk_inc:
		*iter->buf = 0x40;
		pfx = 6;
		break;
	case hpk_not:
		*iter->buf = 0x00;
		pfx = 4;
		break;
	case hpk_never:
		*iter->buf = 0x10;
		pfx = 4;
		break;
	default:
		QINCOMPLETE();
	}
	if (h->i != 0) {
		if (num_encode(iter, pfx, h->i) != hpk_more)
			return (hpk_err);
	} else {
		// A prefix of 0 announces a literal name, and the pattern byte set above already has it.
		iter->buf++;
		if (iter->buf >= iter->end || str_encode(iter, &h->key) !=
		    hpk_more)
			return (hpk_err);
	}
	r = str_encode(iter, &h->value);
	if (r == hpk_err)
		return (hpk_err);
	// Reached after the value has fitted, so a failed encoding leaves the table as it was.
	if (h->t == hpk_inc)
		push_header(iter->ctx, h);
	return (r);
}
